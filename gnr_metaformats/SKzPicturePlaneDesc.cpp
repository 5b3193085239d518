/*
 * Implements the per-channel description: array allocation and copying, queries and rules on the
 * modality mask, its short text, the mapping to and from the legacy modality number, and saving
 * and loading in the variant and lite forms. Loading accepts three run types of the variant form;
 * the older ones store the legacy number, which is turned into a mask, and lack fields that are
 * then given defaults. The save and load methods hand the probe and filter path to their own
 * classes through the helpers in the anonymous namespace. Validate replaces a mask that breaks the
 * rules after every load except one of the oldest variant version. The Old savers write one plane
 * of a plane set in the legacy form, with the legacy number instead of the mask and, for plane 0
 * only, the set's device and camera settings.
 */
#include "gnr_metaformats/SKzPicturePlaneDesc.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_metaformats/SKzCameraSetting.h"
#include "gnr_metaformats/SKzPicturePlanes.h"

#include <cwchar>
#include <new>

// A fresh description is one fluorescence component with sample index 0, a zero chip size, and
// pinhole and channel series at -1; AllocArray gives every element these values.
SKzPicturePlaneDesc::SKzPicturePlaneDesc()
    : uiCompCount(1), uiSampleIndex(0), dObjCalibration1to1(0.0), sizeObjFullChip{0, 0},
      uiModalityMask(MODALITY_FLUORESCENCE), dLampVoltage(0.0), dFadingCorr(0.0), uiColor(0xFFFFFF),
      dAcqTime(0.0), dPinholeDiameter(-1.0), iChannelSeriesIndex(-1)
{
}

SKzPicturePlaneDesc::~SKzPicturePlaneDesc() {}

int SKzPicturePlaneDesc::AllocArray(SKzPicturePlaneDesc*& p, unsigned n)
{
    // n of 0 gives a null array and success, so a set without planes needs no block.
    if (n == 0) {
        p = nullptr;
        return KZ_OK;
    }
    // nothrow covers only a failed allocation; the catch also turns anything an element
    // constructor throws into -3, and p is written only once the whole array exists.
    try {
        SKzPicturePlaneDesc* a = new (std::nothrow) SKzPicturePlaneDesc[n];
        if (!a) return KZ_ERR_OUT_OF_MEMORY;
        p = a;
        return KZ_OK;
    } catch (...) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

// delete[] of null does nothing, so the null array AllocArray gives for 0 can be passed here.
void SKzPicturePlaneDesc::FreeArray(SKzPicturePlaneDesc*& p) { delete[] p; }

int SKzPicturePlaneDesc::Copy(SKzPicturePlaneDesc& dst, SKzPicturePlaneDesc& src)
{
    // Copying a description onto itself returns at once, before the probe and path are assigned to
    // themselves.
    if (&dst == &src) return KZ_OK;
    // The probe and the path take their spectra first: without the memory
    // for them nothing else is copied. The members after them are copied
    // without new blocks (strings share their text).
    const int r = kzmeta::Guard([&] {
        dst.pFluorescentProbe = src.pFluorescentProbe;
        dst.pFilterPath = src.pFilterPath;
        return KZ_OK;
    });
    // On a failure the plain members below keep dst's old values.
    if (r != KZ_OK) return r;
    dst.uiCompCount = src.uiCompCount;
    dst.uiSampleIndex = src.uiSampleIndex;
    dst.dObjCalibration1to1 = src.dObjCalibration1to1;
    dst.sizeObjFullChip = src.sizeObjFullChip;
    dst.uiModalityMask = src.uiModalityMask;
    dst.dLampVoltage = src.dLampVoltage;
    dst.dFadingCorr = src.dFadingCorr;
    dst.uiColor = src.uiColor;
    dst.sDescription = src.sDescription;
    dst.dAcqTime = src.dAcqTime;
    dst.dPinholeDiameter = src.dPinholeDiameter;
    dst.iChannelSeriesIndex = src.iChannelSeriesIndex;
    return KZ_OK;
}

int SKzPicturePlaneDesc::CopyArray(SKzPicturePlaneDesc* dst, SKzPicturePlaneDesc* src, unsigned n)
{
    // Null arrays are accepted only with n of 0; otherwise the result is the invalid-argument
    // error.
    if (!dst || !src) return n ? KZ_ERR_INVALID_ARG : KZ_OK;
    // Stops at the first element whose copy fails and returns its result; elements before it are
    // already copied, those after keep their old values.
    for (unsigned i = 0; i < n; ++i) {
        const int r = Copy(dst[i], src[i]);
        if (r != KZ_OK) return r;
    }
    return KZ_OK;
}

bool SKzPicturePlaneDesc::IsEqual(const SKzPicturePlaneDesc& a, const SKzPicturePlaneDesc& b)
{
    // Probe, path, times, lamp voltage and calibration are not compared, so planes from different
    // acquisitions with the same set-up count as equal.
    return a.uiCompCount == b.uiCompCount && a.uiModalityMask == b.uiModalityMask && a.uiColor == b.uiColor &&
           a.sDescription.Equals(b.sDescription);
}

// Only the fluorescence bit is tested: 0x101 gives true, 0x2 false.
bool SKzPicturePlaneDesc::IsModalityMonochrome(unsigned long mask) { return (mask & MODALITY_FLUORESCENCE) != 0; }
bool SKzPicturePlaneDesc::IsFlorescence() const { return (uiModalityMask & MODALITY_FLUORESCENCE) != 0; }
bool SKzPicturePlaneDesc::IsBrightfield() const { return (uiModalityMask & MODALITY_BRIGHTFIELD) != 0; }
bool SKzPicturePlaneDesc::IsFromCamera() const { return (uiModalityMask & MODALITY_CAMERA) != 0; }
// 0x3E00 is the union of the five confocal source bits, laser scan (0x200) to DSD (0x2000); the
// camera bit 0x100 is outside it, so 0x101 is not confocal.
bool SKzPicturePlaneDesc::IsFromConfocal() const { return (uiModalityMask & 0x3E00ull) != 0; }
bool SKzPicturePlaneDesc::IsSpectral() const { return (uiModalityMask & MODALITY_SPECTRAL) != 0; }
bool SKzPicturePlaneDesc::IsTD() const
{
    // Mask 0x2 with one component counts as TD; the same mask with three components does not
    // unless the TD bit is set.
    return (uiModalityMask & MODALITY_TD) != 0 || ((uiModalityMask & MODALITY_BRIGHTFIELD) != 0 && uiCompCount == 1);
}
bool SKzPicturePlaneDesc::IsVirtualFilter() const { return (uiModalityMask & MODALITY_VIRTUAL_FILTER) != 0; }
bool SKzPicturePlaneDesc::IsAUX() const { return (uiModalityMask & MODALITY_AUX) != 0; }
bool SKzPicturePlaneDesc::IsModalityChangeAllowed() const
{
    // Only plain fluorescence or brightfield, each alone or with the camera bit 0x100, allows a
    // change; any contrast, confocal or detector bit forbids it.
    return uiModalityMask == 0x1 || uiModalityMask == 0x2 || uiModalityMask == 0x101 || uiModalityMask == 0x102;
}

namespace {

// v & (v - 1) clears the lowest set bit, so the result is zero for 0 and for a single bit: 0x200
// passes, 0x300 does not.
bool SingleBitOrZero(kz_uint64 v) { return (v & (v - 1)) == 0; }

} // namespace

bool SKzPicturePlaneDesc::IsModalityMaskValid(unsigned long mask)
{
    const kz_uint64 m = mask;
    // Groups: light (fluorescence, brightfield), contrast (phase, DIC), source (camera and the
    // five confocal bits), detector (spectral, both QIRA, TD, NDD, virtual filter, AUX).
    const kz_uint64 light = m & 0x3, contrast = m & 0x30, source = m & 0x3F00, detector = m & 0x27E00000ull;
    // Exactly one of fluorescence and brightfield must be set: mask 0 and mask 0x3 both fail here.
    if (light != 0x1 && light != 0x2) return false;
    if (contrast == 0x30) return false;
    if (!SingleBitOrZero(source)) return false;
    if (!SingleBitOrZero(detector)) return false;
    // PMT (0x100000) together with GaAsP (0x8000000) is refused. Example: 0x201 and 0x10201 pass
    // every test.
    if ((m & 0x8100000ull) == 0x8100000ull) return false;
    return true;
}

kz_uint64 SKzPicturePlaneDesc::TranslateModalityToMask(EModality e)
{
    // Values outside 1..12, eModalityNone included, fall to the default 0x101. Both 9 and 11 give
    // 0x800201, which TranslateMaskToModality returns as 11.
    switch (static_cast<unsigned>(e)) {
    case 1: return 0x102;
    case 2: return 0x201;
    case 3: return 0x401;
    case 4: return 0x801;
    case 5: return 0x10201;
    case 6: return 0x11;
    case 7: return 0x21;
    case 8: return 0x200201;
    case 9: return 0x800201;
    case 10: return 0x400201;
    case 11: return 0x800201;
    case 12: return 0x2000;
    default: return 0x101;
    }
}

SKzPicturePlaneDesc::EModality SKzPicturePlaneDesc::TranslateMaskToModality(unsigned long mask)
{
    const kz_uint64 m = mask;
    // Tests run from the detector and multiphoton bits to the light bits and the first match wins:
    // 0x10201 (case 5) also has the laser-scan bit 0x200 but returns MultiPhoton here.
    if (m & 0x10000) return eModalityMultiPhoton;
    if (m & 0x200000) return eModalitySpectral;
    if (m & 0x400000) return eModalityQiraIF;
    if (m & 0x800000) return eModalityQiraNF;
    if (m & 0x400) return eModalitySpinningDiskConfocal;
    if (m & 0x1800) return eModalitySweptFieldConfocal;
    // A source bit without the camera bit, tested after spinning disk and swept field: 0x201
    // returns LaserScanConfocal, while 0x101 falls through every test to None.
    if ((m & 0x3F00) && !(m & 0x100)) return eModalityLaserScanConfocal;
    if (m & 0x10) return eModalityPhaseContrast;
    if (m & 0x20) return eModalityDIC;
    // 0x102, the mask of case 1, returns BrightfieldCamera here.
    if (m & 0x2) return eModalityBrightfieldCamera;
    if (m & 0x2000) return eModalityDSDConfocal;
    return eModalityNone;
}

CKzStringW SKzPicturePlaneDesc::PlaneModalityHumanReadableShort(unsigned long suppress) const
{
    const kz_uint64 m = uiModalityMask;
    const wchar_t* first = nullptr;
    // The switch tests all of 0x3F00, camera bit included, so a confocal bit combined with the
    // camera bit matches no case and gives no leading text.
    if (m & 0x3E00) {
        switch (m & 0x3F00) {
        case 0x200: first = L"Laser Scan Confocal"; break;
        case 0x400: first = L"Spin Disk Confocal"; break;
        case 0x800: first = L"Swept Field Confocal (Slit)"; break;
        case 0x1000: first = L"Swept Field Confocal (Pinholes)"; break;
        case 0x2000: first = L"DSD Confocal"; break;
        default: break;
        }
    } else if ((m & static_cast<kz_uint64>(suppress)) == 0) {
        if ((m & 0x3) == 0x1) first = L"Widefield Fluorescence";
        else if ((m & 0x3) == 0x2) first = L"Brightfield";
    }
    // std::bad_alloc rather than a text with items missing.
    CKzStringW t;
    if (first) kzmeta::SetTextOrThrow(t, first);
    // The separator is added only after existing text, so the first item never starts with a
    // comma.
    auto add = [&t](const wchar_t* item) {
        if (!t.IsEmpty()) t += L", ";
        t += item;
    };
    if ((m & 0x30) == 0x10) add(L"Phase Contrast");
    else if ((m & 0x30) == 0x20) add(L"DI Contrast");
    static const struct {
        kz_uint64 bit;
        const wchar_t* text;
    } items[] = {{MODALITY_MULTIPHOTON, L"Multi Photon"}, {MODALITY_SPECTRAL, L"SD"}, {MODALITY_QIRA_IF, L"QIRA IF"},
                 {MODALITY_QIRA_NF, L"QIRA NF"}, {MODALITY_TD, L"TD"}, {MODALITY_NDD, L"NDD"},
                 {MODALITY_VIRTUAL_FILTER, L"VF"}, {MODALITY_PMT, L"PMT"}, {MODALITY_GAASP, L"GaAsP"},
                 {MODALITY_REMAINDER, L"Remainder"}, {MODALITY_AUX, L"AUX"}, {MODALITY_TIRF, L"TIRF"},
                 {MODALITY_STRUCTURED_ILLUMINATION, L"Structured Illumination"}};
    // Items follow table order, not bit order: 0x10201 gives "Laser Scan Confocal, Multi Photon".
    for (const auto& it : items)
        if (m & it.bit) add(it.text);
    return t;
}

namespace {

void Validate(SKzPicturePlaneDesc& d)
{
    // Only an invalid mask is replaced, and every other bit is dropped: three components become
    // brightfield 0x2, any other count fluorescence 0x1; 0x31 with one component becomes 0x1.
    if (!SKzPicturePlaneDesc::IsModalityMaskValid(static_cast<unsigned long>(d.uiModalityMask)))
        d.uiModalityMask = d.uiCompCount == 3 ? 0x2 : 0x1;
}

// -3 when memory ran out; another failure prints the failure line and loading goes on.
int LoadProbeAndPath(SKzPicturePlaneDesc& d, const CKzVariant& node)
{
    int r = CKzFluorescentProbe::LoadFromVariant(d.pFluorescentProbe, node[L"pFluorescentProbe"]);
    // Out of memory stops at once, before the filter path is read; any other failure is only
    // printed.
    if (r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (r != KZ_OK) kzmeta::MetaFailure(__LINE__);
    r = CKzOpticalFilterPath::LoadFromVariant(d.pFilterPath, node[L"pFilterPath"]);
    if (r == KZ_ERR_OUT_OF_MEMORY) return r;
    if (r != KZ_OK) kzmeta::MetaFailure(__LINE__);
    return KZ_OK;
}

// The probe and the path of a plane into the variant node being written.
void SaveProbeAndPath(kzmeta::NodeWriter& out, const SKzPicturePlaneDesc& d)
{
    // A member that cannot be made is skipped without a printed failure, and the next one is still
    // tried.
    CKzVariant* m = out.Member(L"pFluorescentProbe");
    if (m && out.Nested(CKzFluorescentProbe::SaveToVariant(*m, d.pFluorescentProbe)) != KZ_OK)
        kzmeta::MetaFailure(__LINE__);
    m = out.Member(L"pFilterPath");
    if (m && out.Nested(CKzOpticalFilterPath::SaveToVariant(*m, d.pFilterPath)) != KZ_OK)
        kzmeta::MetaFailure(__LINE__);
}

// The probe and the path of a plane into the lite level being written; the
// result of the last of them (the legacy result of these forms).
int SaveProbeAndPathLite(kzmeta::LiteWriter& out, const SKzPicturePlaneDesc& d)
{
    int result = KZ_OK;
    // If Begin fails the level is not written and result keeps its former value; with both levels
    // written the path's result replaces the probe's.
    if (out.Begin(L"pFluorescentProbe")) {
        result = out.Note(CKzFluorescentProbe::SaveToVariantNew(out.W(), d.pFluorescentProbe));
        out.End();
    }
    if (out.Begin(L"pFilterPath")) {
        result = out.Note(CKzOpticalFilterPath::SaveToLiteVariant(out.W(), d.pFilterPath));
        out.End();
    }
    return result;
}

} // namespace

int SKzPicturePlaneDesc::SaveToVariant(CKzVariant& node, const SKzPicturePlaneDesc& d)
{
    return kzmeta::Guard([&] {
        // The newest run type, so a record saved here loads through the version 1.2 branch with
        // every field.
        kzmeta::NodeWriter out(node, "RKzPicturePlaneDescV1_2");
        out.Put(L"uiCompCount", static_cast<unsigned int>(d.uiCompCount));
        out.Put(L"uiSampleIndex", static_cast<unsigned int>(d.uiSampleIndex));
        out.Put(L"uiModalityMask", static_cast<unsigned long>(d.uiModalityMask));
        SaveProbeAndPath(out, d);
        out.Put(L"dLampVoltage", d.dLampVoltage);
        out.Put(L"dFadingCorr", d.dFadingCorr);
        out.Put(L"uiColor", static_cast<unsigned int>(d.uiColor));
        out.Put(L"sDescription", d.sDescription);
        out.Put(L"dAcqTime", d.dAcqTime);
        out.Put(L"dPinholeDiameter", d.dPinholeDiameter);
        out.Put(L"iChannelSeriesIndex", static_cast<int>(d.iChannelSeriesIndex));
        out.Put(L"dObjCalibration1to1", d.dObjCalibration1to1);
        out.Put(L"sizeObjFullChip.cx", static_cast<int>(d.sizeObjFullChip.cx));
        out.Put(L"sizeObjFullChip.cy", static_cast<int>(d.sizeObjFullChip.cy));
        return out.Result();
    });
}

int SKzPicturePlaneDesc::LoadFromVariant(SKzPicturePlaneDesc& d, const CKzVariant& node)
{
    const bool v0 = kzmeta::IsRunType(node, "RKzPicturePlaneDesc");
    const bool v1 = kzmeta::IsRunType(node, "RKzPicturePlaneDescV1_1");
    const bool v2 = kzmeta::IsRunType(node, "RKzPicturePlaneDescV1_2");
    // Any other run type returns before the record is touched.
    if (!v0 && !v1 && !v2) return KZ_ERR_INVALID_ARG;
    d.uiCompCount = node[L"uiCompCount"].GetKz_uint32();
    // Only version 1.2 stores the mask; older versions store the legacy number, so eModality 2
    // becomes 0x201.
    if (v2) {
        d.uiSampleIndex = node[L"uiSampleIndex"].GetKz_uint32();
        d.uiModalityMask = node[L"uiModalityMask"].GetKz_uint64();
    } else {
        d.uiModalityMask = TranslateModalityToMask(static_cast<EModality>(node[L"eModality"].GetKz_uint32()));
    }
    // LoadProbeAndPath returns only -3 or success; at this return the component count and mask are
    // already overwritten.
    if (LoadProbeAndPath(d, node) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    d.dLampVoltage = node[L"dLampVoltage"].GetDouble();
    d.dFadingCorr = node[L"dFadingCorr"].GetDouble();
    d.uiColor = node[L"uiColor"].GetKz_uint32();
    d.sDescription = node[L"sDescription"].GetCKzStringW();
    // Fields the oldest version lacks get -1 and sample 0; dObjCalibration1to1 and sizeObjFullChip
    // keep what d held before.
    if (v0) {
        d.iChannelSeriesIndex = -1;
        d.uiSampleIndex = 0;
        d.dAcqTime = -1.0;
        d.dPinholeDiameter = -1.0;
        return KZ_OK;   // the oldest version keeps its mask unvalidated
    }
    d.dAcqTime = node[L"dAcqTime"].GetDouble();
    // Version 1.1 has the acquisition time and calibration but no pinhole, channel series or
    // sample index.
    if (v1) {
        d.dPinholeDiameter = -1.0;
        d.iChannelSeriesIndex = -1;
        d.uiSampleIndex = 0;
    } else {
        d.dPinholeDiameter = node[L"dPinholeDiameter"].GetDouble();
        d.iChannelSeriesIndex = node[L"iChannelSeriesIndex"].GetKz_int32();
    }
    d.dObjCalibration1to1 = node[L"dObjCalibration1to1"].GetDouble();
    d.sizeObjFullChip.cx = node[L"sizeObjFullChip.cx"].GetKz_int32();
    d.sizeObjFullChip.cy = node[L"sizeObjFullChip.cy"].GetKz_int32();
    Validate(d);
    return KZ_OK;
}

int SKzPicturePlaneDesc::SaveToLiteVariant(CKzLiteVariantW& w, const SKzPicturePlaneDesc& d)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteWriter out(w);
        out.Set(static_cast<unsigned int>(d.uiCompCount), L"uiCompCount");
        out.Set(static_cast<unsigned int>(d.uiSampleIndex), L"uiSampleIndex");
        out.Set(static_cast<unsigned long>(d.uiModalityMask), L"uiModalityMask");
        // The probe and path result is kept while the writer goes on with the later members.
        const int result = SaveProbeAndPathLite(out, d);
        out.Set(d.dLampVoltage, L"dLampVoltage");
        out.Set(d.dFadingCorr, L"dFadingCorr");
        out.Set(static_cast<unsigned int>(d.uiColor), L"uiColor");
        out.Set(d.sDescription.GetString(), L"sDescription");
        out.Set(d.dAcqTime, L"dAcqTime");
        out.Set(d.dPinholeDiameter, L"dPinholeDiameter");
        out.Set(static_cast<int>(d.iChannelSeriesIndex), L"iChannelSeriesIndex");
        out.Set(d.dObjCalibration1to1, L"dObjCalibration1to1");
        out.Set(static_cast<int>(d.sizeObjFullChip.cx), L"sizeObjFullChip.cx");
        out.Set(static_cast<int>(d.sizeObjFullChip.cy), L"sizeObjFullChip.cy");
        // A failure of the writer itself is reported before the probe and path result.
        return out.Result() != KZ_OK ? out.Result() : result;
    });
}

int SKzPicturePlaneDesc::LoadFromLiteVariant(SKzPicturePlaneDesc& d, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        kzmeta::LiteReader in(r);
        // Missing values take the defaults given; a record with neither a mask nor eModality gets
        // fluorescence 0x1.
        d.uiCompCount = r.Get(L"uiCompCount", 0u);
        d.uiSampleIndex = r.Get(L"uiSampleIndex", 0u);
        // A stored legacy eModality wins over a stored mask.
        if (r.IsValueSet(L"eModality"))
            d.uiModalityMask = TranslateModalityToMask(static_cast<EModality>(r.Get(L"eModality", 0u)));
        else
            d.uiModalityMask = r.Get(L"uiModalityMask", 1ul);
        if (in.Enter(L"pFluorescentProbe")) {
            if (in.Note(CKzFluorescentProbe::LoadFromVariantNew(d.pFluorescentProbe, r)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
            in.Leave();
        }
        // Once the probe has failed, the filter path is not read.
        if (!in.Failed() && in.Enter(L"pFilterPath")) {
            if (in.Note(CKzOpticalFilterPath::LoadFromLiteVariant(d.pFilterPath, r)) != KZ_OK)
                kzmeta::MetaFailure(__LINE__);
            in.Leave();
        }
        // On this return the component count, sample index and mask are already set, the later
        // members keep their old values, and no validation runs.
        if (in.Failed()) return in.Result();
        d.dLampVoltage = r.Get(L"dLampVoltage", 0.0);
        d.dFadingCorr = r.Get(L"dFadingCorr", 0.0);
        d.uiColor = r.Get(L"uiColor", 0u);
        in.Text(d.sDescription, L"sDescription", L"");
        d.dAcqTime = r.Get(L"dAcqTime", 0.0);
        d.dPinholeDiameter = r.Get(L"dPinholeDiameter", -1.0);
        d.iChannelSeriesIndex = r.Get(L"iChannelSeriesIndex", -1);
        d.dObjCalibration1to1 = r.Get(L"dObjCalibration1to1", 0.0);
        d.sizeObjFullChip.cx = r.Get(L"sizeObjFullChip.cx", 0);
        d.sizeObjFullChip.cy = r.Get(L"sizeObjFullChip.cy", 0);
        // Unlike the oldest variant version, every lite load is validated.
        Validate(d);
        return in.Result();
    });
}

int SKzPicturePlaneDesc::SaveToLiteVariantOld(CKzLiteVariantW& w, const SKzPicturePlanes& s, unsigned i)
{
    // The bounds check runs before Guard: an index of uiCount or more, or a set without planes,
    // gives the failure code with nothing written.
    if (i >= s.uiCount || !s.pPlanes) return KZ_ERR_FAILED;
    return kzmeta::Guard([&] {
        const SKzPicturePlaneDesc& d = s.pPlanes[i];
        const SKzSampleSetting* ss = s.GetPlaneSettings(i);
        kzmeta::LiteWriter out(w);
        out.Set(static_cast<unsigned int>(d.uiCompCount), L"uiCompCount");
        out.Set(SKzPicturePlanes::GetPlaneOCName(s, i, 0).GetString(), L"sOpticalConfigName");
        // Only plane 0 carries the device setting, and only when the set has one and a lite save
        // handler is present.
        if (i == 0 && ss && ss->pDeviceSetting && SKzSampleSetting::sDeviceHandlers.pfnSaveToLiteVariant) {
            if (out.Begin(L"sOpticalConfigFull")) {
                auto save = SKzSampleSetting::sDeviceHandlers.DeviceSaveToLiteVariant();
                out.Note(save(w, ss->pDeviceSetting, 0));
                out.End();
            }
        }
        // The legacy number replaces the mask and keeps only one modality: 0x111 is written as
        // eModalityPhaseContrast.
        out.Set(static_cast<unsigned int>(TranslateMaskToModality(static_cast<unsigned long>(d.uiModalityMask))),
                L"eModality");
        const int result = SaveProbeAndPathLite(out, d);
        // The level is opened before TranslateSettings runs, so a failed translation leaves an
        // empty sCameraSetting level.
        if (i == 0 && ss) {
            if (out.Begin(L"sCameraSetting")) {
                SKzCameraSetting cam;
                if (out.Note(SKzSampleSetting::TranslateSettings(*ss, cam)) == KZ_OK)
                    out.Note(SKzCameraSetting::SaveToLiteVariant(w, cam));
                out.End();
            }
        }
        out.Set(d.dLampVoltage, L"dLampVoltage");
        out.Set(d.dFadingCorr, L"dFadingCorr");
        out.Set(static_cast<unsigned int>(d.uiColor), L"uiColor");
        out.Set(d.sDescription.GetString(), L"sDescription");
        out.Set(d.dAcqTime, L"dAcqTime");
        out.Set(d.dObjCalibration1to1, L"dObjCalibration1to1");
        out.Set(static_cast<int>(d.sizeObjFullChip.cx), L"sizeObjFullChip.cx");
        out.Set(static_cast<int>(d.sizeObjFullChip.cy), L"sizeObjFullChip.cy");
        // This form writes neither the sample index, the pinhole nor the channel series.
        return out.Result() != KZ_OK ? out.Result() : result;
    });
}

int SKzPicturePlaneDesc::SaveToVariantOld(CKzVariant& node, const SKzPicturePlanes& s, unsigned i)
{
    if (i >= s.uiCount || !s.pPlanes) return KZ_ERR_FAILED;
    return kzmeta::Guard([&] {
        const SKzPicturePlaneDesc& d = s.pPlanes[i];
        const SKzSampleSetting* ss = s.GetPlaneSettings(i);
        // Run type V1_1, which LoadFromVariant reads by its version 1.1 branch, turning eModality
        // back into a mask.
        kzmeta::NodeWriter out(node, "RKzPicturePlaneDescV1_1");
        out.Put(L"uiCompCount", static_cast<unsigned int>(d.uiCompCount));
        out.Put(L"eModality",
                static_cast<unsigned int>(TranslateMaskToModality(static_cast<unsigned long>(d.uiModalityMask))));
        out.Put(L"sOpticalConfigName", SKzPicturePlanes::GetPlaneOCName(s, i, 0));
        if (i == 0 && ss && ss->pDeviceSetting && SKzSampleSetting::sDeviceHandlers.pfnSaveToVariant) {
            if (CKzVariant* m = out.Member(L"sOpticalConfigFull"))
                out.Note(SKzSampleSetting::sDeviceHandlers.pfnSaveToVariant(*m, ss->pDeviceSetting));
        }
        if (i == 0 && ss) {
            SKzCameraSetting cam;
            // Unlike the lite form, the member is made only after TranslateSettings succeeds, so a
            // failed translation writes no sCameraSetting.
            if (out.Note(SKzSampleSetting::TranslateSettings(*ss, cam)) == KZ_OK) {
                if (CKzVariant* m = out.Member(L"sCameraSetting"))
                    out.Nested(SKzCameraSetting::SaveToVariant(*m, cam));
            }
        }
        SaveProbeAndPath(out, d);
        out.Put(L"dLampVoltage", d.dLampVoltage);
        out.Put(L"dFadingCorr", d.dFadingCorr);
        out.Put(L"uiColor", static_cast<unsigned int>(d.uiColor));
        out.Put(L"sDescription", d.sDescription);
        out.Put(L"dAcqTime", d.dAcqTime);
        return out.Result();
    });
}
