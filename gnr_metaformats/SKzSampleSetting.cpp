/*
 * Holds one sample's settings: optical-configuration names keyed by bit masks, a spec text,
 * exposure, mode, scan-area bytes, a camera-to-stage matrix, a relay zoom, and two opaque objects
 * for camera and device. The opaque objects are reached only through the host-installed handler
 * tables sGrabberHandlers and sDeviceHandlers. The objects are created only in the constructor, so
 * the handlers must be in place before any setting is built. Copy, comparison and both persisted
 * forms run the handlers for those objects and combine their results with the members' own.
 * TranslateSettings moves camera values between SKzCameraSetting and the camera object at fixed
 * byte offsets. kzmeta::Guard turns exhausted memory into -3.
 */
#include "gnr_metaformats/SKzSampleSetting.h"
#include "gnr_metaformats/KzMetaInternal.h"
#include "gnr_metaformats/SKzCameraSetting.h"
#include "gnr_system/CKzDateTime.h"
#include "gnr_system/CKzVariantText.h"

#include <cstring>
#include <cwchar>
#include <string>

// Zero-initialised at load time (no dynamic initialiser), so a host may fill
// them from its own static constructors.
SKzSettingsHandlers SKzSampleSetting::sGrabberHandlers;
SKzSettingsHandlers SKzSampleSetting::sDeviceHandlers;

namespace {

// Layout of the camera object's first part (byte offsets, 32-bit wide characters).
const size_t kUniqueName = 0, kUniqueNameLen = 64;
// With 4-byte characters, each field ends where the next begins: 0 + 64*4 = 256, 256 + 128*4 =
// 768, and 768 + 64*4 = 1024.
const size_t kUserName = 256, kUserNameLen = 128;
const size_t kEmptyText = 768, kEmptyTextLen = 64;
const size_t kJulianDay = 1024;
const size_t kBlock1Name = 1040, kBlock1Data = 1328;
const size_t kBlock2Name = 1952, kBlock2Data = 2240;
const size_t kFormatNameLen = 64;
// Within a format data block.
const size_t kPxlX = 0, kPxlY = 4, kChipX = 8, kChipY = 12, kBinX = 32, kBinY = 40, kRect = 48;

// The last field written, the second block's 16-byte rectangle, must end within the smallest
// camera object the host provides.
static_assert(kBlock2Data + kRect + 16 <= KZ_CAMERA_OBJECT_MIN_BYTES, "camera layout");

u8* Bytes(void* object) { return static_cast<u8*>(object); }
const u8* Bytes(const void* object) { return static_cast<const u8*>(object); }

// Bounded wide copy: pads with zeros, leaves a text that fills the field unterminated.
void PutText(void* object, size_t offset, size_t len, const CKzStringW& text)
{
    // A negative length counts as an empty text.
    const size_t n = text.GetLength() < 0 ? 0 : static_cast<size_t>(text.GetLength());
    for (size_t i = 0; i < len; ++i) {
        const wchar_t c = i < n ? text.GetString()[i] : L'\0';
        // Each character is copied bytewise, so no alignment of the object's bytes is assumed.
        std::memcpy(Bytes(object) + offset + i * sizeof(wchar_t), &c, sizeof(wchar_t));
    }
}

// A text field read up to its terminator or its end, whichever comes first;
// std::bad_alloc when the text cannot be had.
CKzStringW GetText(const void* object, size_t offset, size_t len)
{
    std::wstring t;
    for (size_t i = 0; i < len; ++i) {
        wchar_t c;
        std::memcpy(&c, Bytes(object) + offset + i * sizeof(wchar_t), sizeof(wchar_t));
        if (c == L'\0') break;
        t.push_back(c);
    }
    // The length is passed explicitly rather than relying on a terminator.
    return CKzStringW(t.c_str(), static_cast<int>(t.size()));
}

template <class T> void Put(void* object, size_t offset, T v) { std::memcpy(Bytes(object) + offset, &v, sizeof(T)); }
// Like Put, this reads through memcpy so unaligned offsets are fine.
template <class T> T Get(const void* object, size_t offset)
{
    T v;
    std::memcpy(&v, Bytes(object) + offset, sizeof(T));
    return v;
}

} // namespace

// baScanArea starts at 1024, and the matrix is 2 by 2.
SKzSampleSetting::SKzSampleSetting()
    : dExposureTime(0.0), pCameraSetting(nullptr), uiModeFQ(1), pDeviceSetting(nullptr), baScanArea(1024),
      matCameraToStage(2, 2), dRelayLensZoom(1.0)
{
    // A sample setting without its matrix would copy and store as another one.
    if (!matCameraToStage.IsValid()) throw std::bad_alloc();
    // Requiring pfnDestroy next to pfnCreate means an object is only ever created when the
    // destructor can release it.
    if (sGrabberHandlers.pfnCreate && sGrabberHandlers.pfnDestroy) pCameraSetting = sGrabberHandlers.pfnCreate();
    if (sDeviceHandlers.pfnCreate && sDeviceHandlers.pfnDestroy) pDeviceSetting = sDeviceHandlers.pfnCreate();
}

SKzSampleSetting::~SKzSampleSetting()
{
    // An object is freed only through its own table's pfnDestroy.
    if (pCameraSetting && sGrabberHandlers.pfnDestroy) sGrabberHandlers.pfnDestroy(pCameraSetting);
    if (pDeviceSetting && sDeviceHandlers.pfnDestroy) sDeviceHandlers.pfnDestroy(pDeviceSetting);
}

int SKzSampleSetting::Copy(SKzSampleSetting& dst, SKzSampleSetting& src)
{
    if (&dst == &src) return KZ_OK;
    // Every member that needs memory may throw std::bad_alloc: whichever it
    // is, the copy reports -3 and its caller discards the half-made setting.
    return kzmeta::Guard([&] {
        // The matrix is copied only when both matrices are valid and share a shape. Otherwise dst
        // keeps its own matrix unchanged.
        dst.sOpticalConfigs = src.sOpticalConfigs;
        dst.sSpecSettings = src.sSpecSettings;
        dst.dExposureTime = src.dExposureTime;
        dst.uiModeFQ = src.uiModeFQ;
        if (!kzmeta::SetBytes(dst.baScanArea, src.baScanArea)) return KZ_ERR_OUT_OF_MEMORY;
        dst.dRelayLensZoom = src.dRelayLensZoom;
        // Matrices of one shape take the same block size: the copy is made in place.
        if (dst.matCameraToStage.IsValid() && src.matCameraToStage.IsValid() &&
            dst.matCameraToStage.Rows() == src.matCameraToStage.Rows() &&
            dst.matCameraToStage.Columns() == src.matCameraToStage.Columns() &&
            !kzmeta::SetMatrix(dst.matCameraToStage, src.matCameraToStage))
            return KZ_ERR_OUT_OF_MEMORY;
        // Nothing is copied for an object unless the handler and both objects exist. A nonzero
        // camera result stops the copy before the device object.
        if (sGrabberHandlers.pfnCopy && dst.pCameraSetting && src.pCameraSetting) {
            const int r = sGrabberHandlers.pfnCopy(dst.pCameraSetting, src.pCameraSetting);
            if (r != 0) return r;
        }
        if (sDeviceHandlers.pfnCopy && dst.pDeviceSetting && src.pDeviceSetting)
            return sDeviceHandlers.pfnCopy(dst.pDeviceSetting, src.pDeviceSetting);
        return KZ_OK;
    });
}

int SKzSampleSetting::CopyArray(SKzSampleSetting* dst, SKzSampleSetting* src, unsigned n)
{
    // Null arrays are an error only when n is nonzero.
    if (!dst || !src) return n ? KZ_ERR_INVALID_ARG : KZ_OK;
    for (unsigned i = 0; i < n; ++i) {
        // On failure, the earlier elements are already copied and the later ones are untouched.
        const int r = Copy(dst[i], src[i]);
        if (r != 0) return r;
    }
    return KZ_OK;
}

// Exposure, scan area, matrix and relay zoom do not take part. The optical tables are walked in
// key order, pairing entries by position.
bool SKzSampleSetting::Compare(const SKzSampleSetting& a, const SKzSampleSetting& b)
{
    if (a.uiModeFQ != b.uiModeFQ) return false;
    if (a.sOpticalConfigs.size() != b.sOpticalConfigs.size()) return false;
    for (auto i = a.sOpticalConfigs.begin(), j = b.sOpticalConfigs.begin(); i != a.sOpticalConfigs.end(); ++i, ++j)
        if (i->first != j->first || i->second.Compare(j->second.GetString()) != 0) return false;
    if (a.sSpecSettings.Compare(b.sSpecSettings.GetString()) != 0) return false;
    // Without a device compare handler, the device objects are ignored. With one, a single null
    // object makes the settings unequal, and two nulls are equal.
    if (sDeviceHandlers.pfnCompare) {
        if (!a.pDeviceSetting || !b.pDeviceSetting) {
            if (a.pDeviceSetting || b.pDeviceSetting) return false;
        } else if (!sDeviceHandlers.pfnCompare(a.pDeviceSetting, b.pDeviceSetting, 0)) {
            return false;
        }
    }
    if (!sGrabberHandlers.pfnCompare) return true;
    if (!a.pCameraSetting) return !b.pCameraSetting;
    if (!b.pCameraSetting) return false;
    // The grabber handler receives a's mode as its third argument.
    return sGrabberHandlers.pfnCompare(a.pCameraSetting, b.pCameraSetting, a.uiModeFQ);
}

// Key 0 gives the name with the smallest mask. Any other key gives the first name, in mask order,
// whose mask holds all of key's bits. With {3:"A", 6:"B"}, key 2 gives "A" (3&2 == 2), and key 4
// gives "B".
CKzStringW SKzSampleSetting::GetOCName(const SKzSampleSetting& s, unsigned key)
{
    if (s.sOpticalConfigs.empty()) return CKzStringW();
    if (key == 0) return s.sOpticalConfigs.begin()->second;
    for (const auto& e : s.sOpticalConfigs)
        if ((e.first & key) == key) return e.second;
    return CKzStringW();
}

CKzStringW SKzSampleSetting::GetOCNameAll(const SKzSampleSetting& s)
{
    CKzStringW t;
    for (const auto& e : s.sOpticalConfigs) {
        // std::bad_alloc rather than a list with names missing.
        const int before = t.GetLength();
        // This is the expected growth. For t = "A" and a next name "BC", grow is 2+2 = 4, so the
        // length must reach 5.
        const int grow = (before ? 2 : 0) + e.second.GetLength();
        if (!t.IsEmpty()) t += L", ";
        t += e.second;
        if (t.GetLength() != before + grow) throw std::bad_alloc();
    }
    return t;
}

namespace {
// A name of the working table (a local type keeps the container's code out of
// the exported symbols).
struct SName {
    std::wstring text;
    bool operator<(const SName& o) const { return text < o.text; }
};
} // namespace

int SKzSampleSetting::SetOCName(SKzSampleSetting& s, unsigned key, const CKzStringW& name)
{
    if (key == 0) return KZ_ERR_FAILED;
    return kzmeta::Guard([&] {
        // The new name starts with key. Each existing entry then either ORs its mask into an equal
        // name already present, is dropped if it shares a bit with key, or is kept. With {1:"A",
        // 2:"B"}, setting key 2 to "A" yields {3:"A"}: "A" absorbs mask 1, and "B" shares bit 2
        // and is dropped.
        std::map<SName, kz_uint32> work;   // ordered by name
        work[SName{std::wstring(name.GetString(), static_cast<size_t>(name.GetLength()))}] = key;
        for (const auto& e : s.sOpticalConfigs) {
            const SName n{std::wstring(e.second.GetString(), static_cast<size_t>(e.second.GetLength()))};
            auto it = work.find(n);
            if (it != work.end()) it->second |= e.first;
            else if (e.first & key) continue;
            else work[n] = e.first;
        }
        std::map<kz_uint32, CKzStringW> rebuilt;
        for (const auto& e : work) {
            // Empty names are dropped here, so an empty name just removes the names that share
            // bits with key. On {1:"A", 2:"B"}, setting key 2 to "" leaves {1:"A"}.
            if (e.first.text.empty()) continue;
            CKzStringW& n = rebuilt[e.second];
            n = CKzStringW(e.first.text.c_str(), static_cast<int>(e.first.text.size()));
            // A shorter string means its allocation failed.
            if (static_cast<size_t>(n.GetLength()) != e.first.text.size()) return KZ_ERR_OUT_OF_MEMORY;
        }
        // Nothing of s changes before the new table is whole.
        s.sOpticalConfigs.swap(rebuilt);
        return KZ_OK;
    });
}

// The camera name fills both the unique and user name fields, the same format name goes into both
// blocks, and the day stamp is the current time. Without a camera object, KZ_ERR_NOT_FOUND is
// returned and s is untouched.
int SKzSampleSetting::TranslateSettings(const SKzCameraSetting& cam, SKzSampleSetting& s)
{
    void* o = s.pCameraSetting;
    if (!o) return KZ_ERR_NOT_FOUND;
    PutText(o, kUniqueName, kUniqueNameLen, cam.sCameraName);
    PutText(o, kUserName, kUserNameLen, cam.sCameraName);
    PutText(o, kEmptyText, kEmptyTextLen, CKzStringW());
    CKzDateTime now = CKzDateTime::UNow();
    // The zone is set to local before the Julian day number is taken.
    now.MakeTimezone(CKzDateTime::TimeZone(CKzDateTime::Local));
    Put<double>(o, kJulianDay, now.GetJulianDayNumber());
    for (size_t b = 0; b < 2; ++b) {
        PutText(o, b ? kBlock2Name : kBlock1Name, kFormatNameLen, cam.sCameraFormatName);
        const size_t d = b ? kBlock2Data : kBlock1Data;
        Put<kz_int32>(o, d + kPxlX, static_cast<kz_int32>(cam.uiCamPxlCountX));
        Put<kz_int32>(o, d + kPxlY, static_cast<kz_int32>(cam.uiCamPxlCountY));
        // Chip sizes are stored as 32-bit integers, so any fraction does not survive a round trip.
        Put<kz_int32>(o, d + kChipX, kzvariant::DoubleToI32(cam.dCamChipSizeX));
        Put<kz_int32>(o, d + kChipY, kzvariant::DoubleToI32(cam.dCamChipSizeY));
        Put<double>(o, d + kBinX, cam.dCamBinningX);
        Put<double>(o, d + kBinY, cam.dCamBinningY);
        Put<kz_int32>(o, d + kRect + 0, cam.rcCamChipSrc.left);
        Put<kz_int32>(o, d + kRect + 4, cam.rcCamChipSrc.top);
        Put<kz_int32>(o, d + kRect + 8, cam.rcCamChipSrc.right);
        Put<kz_int32>(o, d + kRect + 12, cam.rcCamChipSrc.bottom);
    }
    s.sSpecSettings = cam.sSpecSettings;
    s.dExposureTime = cam.dExposure;
    return KZ_OK;
}

int SKzSampleSetting::TranslateSettings(const SKzSampleSetting& s, SKzCameraSetting& cam)
{
    const void* o = s.pCameraSetting;
    if (!o) return KZ_ERR_NOT_FOUND;
    // Mode 1 reads the first block, and every other mode reads the second.
    const bool first = s.uiModeFQ == 1;
    CKzStringW name, format;
    try {
        name = GetText(o, kUniqueName, kUniqueNameLen);
        format = GetText(o, first ? kBlock1Name : kBlock2Name, kFormatNameLen);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;   // cam unchanged
    }
    cam.sCameraName = name;
    cam.sCameraFormatName = format;
    const size_t d = first ? kBlock1Data : kBlock2Data;
    cam.uiCamPxlCountX = static_cast<kz_uint32>(Get<kz_int32>(o, d + kPxlX));
    cam.uiCamPxlCountY = static_cast<kz_uint32>(Get<kz_int32>(o, d + kPxlY));
    // Chip sizes come back as whole numbers.
    cam.dCamChipSizeX = Get<kz_int32>(o, d + kChipX);
    cam.dCamChipSizeY = Get<kz_int32>(o, d + kChipY);
    cam.dCamBinningX = Get<double>(o, d + kBinX);
    cam.dCamBinningY = Get<double>(o, d + kBinY);
    cam.rcCamChipSrc.left = Get<kz_int32>(o, d + kRect + 0);
    cam.rcCamChipSrc.top = Get<kz_int32>(o, d + kRect + 4);
    cam.rcCamChipSrc.right = Get<kz_int32>(o, d + kRect + 8);
    cam.rcCamChipSrc.bottom = Get<kz_int32>(o, d + kRect + 12);
    cam.dExposure = s.dExposureTime;
    cam.sSpecSettings = s.sSpecSettings;
    return KZ_OK;
}

CKzStringW SKzSampleSetting::GetCameraUniqueName() const
{
    // Empty without a camera object. GetText may throw std::bad_alloc.
    return pCameraSetting ? GetText(pCameraSetting, kUniqueName, kUniqueNameLen) : CKzStringW();
}

CKzStringW SKzSampleSetting::GetCameraUserName() const
{
    return pCameraSetting ? GetText(pCameraSetting, kUserName, kUserNameLen) : CKzStringW();
}

namespace {

// A camera object equal to the host's default one is not stored.
bool StoresCamera(const SKzSampleSetting& s, bool haveSaveEntry)
{
    const SKzSettingsHandlers& g = SKzSampleSetting::sGrabberHandlers;
    if (!s.pCameraSetting || !haveSaveEntry) return false;
    // Equality is judged by the grabber's compare handler with this setting's mode.
    if (g.pDefault && g.pfnCompare && g.pfnCompare(g.pDefault, s.pCameraSetting, s.uiModeFQ)) return false;
    return true;
}

// A nonzero device result wins. For example, device -3 with camera 5 gives -3, and device 0 with
// camera 5 gives 5.
int Combined(int device, int camera) { return device != 0 ? device : camera; }

// The matrix member: "Columns", "Rows" and, for a matrix with values, "Data".
bool MatrixSaved(const CKzVariant& m, const CKzMatrix& mat)
{
    // The product is formed in unsigned long. A 2 by 2 matrix has 4 values, so Data must hold 32
    // bytes.
    const unsigned long values = static_cast<unsigned long>(mat.Rows()) * mat.Columns();
    const bool data = mat.IsValid() && values != 0;
    if (m.GetCount() != (data ? 3 : 2)) return false;
    if (m[L"Columns"].IsUndefined() || m[L"Rows"].IsUndefined()) return false;
    if (!data) return true;
    const CKzVariant& d = m[L"Data"];
    const CKzByteArray* bytes = static_cast<const CKzByteArray*>(d.GetValueVoidPtr());
    return d.GetRunType() == CKzVariantDataCKzByteArray::m_runType && bytes && bytes->GetSize() == values * 8;
}

} // namespace

int SKzSampleSetting::SaveToVariant(CKzVariant& node, const SKzSampleSetting& s)
{
    return kzmeta::Guard([&] {
        int cam = 0, dev = 0;
        // The run type named here is the one LoadFromVariant requires.
        kzmeta::NodeWriter out(node, "RKzSampleSettings");
        if (StoresCamera(s, sGrabberHandlers.pfnSaveToVariant != nullptr)) {
            if (CKzVariant* m = out.Member(L"pCameraSetting"))
                cam = out.Note(sGrabberHandlers.pfnSaveToVariant(*m, s.pCameraSetting));
        }
        if (s.pDeviceSetting && sDeviceHandlers.pfnSaveToVariant) {
            if (CKzVariant* m = out.Member(L"pDeviceSetting"))
                dev = out.Note(sDeviceHandlers.pfnSaveToVariant(*m, s.pDeviceSetting));
        }
        CKzVariant* list = out.List(L"sOpticalConfigs");
        wchar_t name[24];
        for (const auto& e : s.sOpticalConfigs) {
            // The 24 characters hold "_" and any int. A key above INT_MAX goes out negative, as in
            // "_-2147483648", and the loader's ScanI32 plus the unsigned cast restores it.
            swprintf(name, 24, L"_%d", static_cast<int>(e.first));
            if (CKzVariant* c = out.Append(list, name)) *c = e.second;
        }
        out.Put(L"sSpecSettings", s.sSpecSettings);
        out.Put(L"dExposureTime", s.dExposureTime);
        out.Put(L"uiModeFQ", static_cast<unsigned int>(s.uiModeFQ));
        out.Put(L"baScanArea", s.baScanArea);
        if (CKzVariant* m = out.List(L"matCameraToStage")) {
            out.Note(s.matCameraToStage.SaveToVariant(*m));
            // Besides the matrix's own result, the node must have exactly the expected members, or
            // the save fails.
            if (!MatrixSaved(*m, s.matCameraToStage)) out.Fail();
        }
        out.Put(L"dRelayLensZoom", s.dRelayLensZoom);
        // A writer failure takes precedence over the handlers' results.
        return out.Failed() ? out.Result() : Combined(dev, cam);
    });
}

int SKzSampleSetting::LoadFromVariant(SKzSampleSetting& s, const CKzVariant& node)
{
    // A node of another run type leaves s as it is and still reports success.
    if (!kzmeta::IsRunType(node, "RKzSampleSettings")) return KZ_OK;
    return kzmeta::Guard([&] {
        int cam = 0, dev = 0;
        const CKzVariant& c = node[L"pCameraSetting"];
        if (s.pCameraSetting && sGrabberHandlers.pfnLoadFromVariant && !c.IsUndefined())
            cam = sGrabberHandlers.pfnLoadFromVariant(s.pCameraSetting, c, 0);
        const CKzVariant& d = node[L"pDeviceSetting"];
        if (s.pDeviceSetting && sDeviceHandlers.pfnLoadFromVariant && !d.IsUndefined()) {
            auto load = sDeviceHandlers.DeviceLoadFromVariant();
            dev = load(d, s.pDeviceSetting);
        }
        // Only exhausted memory from the handlers stops the load. Their other results come back at
        // the end through Combined.
        if (cam == KZ_ERR_OUT_OF_MEMORY || dev == KZ_ERR_OUT_OF_MEMORY) return KZ_ERR_OUT_OF_MEMORY;
        s.sSpecSettings = node[L"sSpecSettings"].GetCKzStringW();
        const CKzVariant& list = node[L"sOpticalConfigs"];
        const int n = list.GetCount();
        // sOpticalConfigs is not cleared first, so loaded names merge with those s already holds,
        // by the rules of SetOCName.
        for (int i = 0; i < n; ++i) {
            const CKzVariant* e = list.IndexPtr(i);
            if (!e) continue;
            const wchar_t* nm = e->GetName().GetString();
            kz_int32 key = 0;
            // A name not of the form "_<number>" gives key 0, which SetOCName rejects. That entry
            // is then skipped, since only -3 ends the load.
            if (nm[0] != L'_' || !kzvariant::ScanI32(nm + 1, key)) key = 0;
            if (SetOCName(s, static_cast<unsigned>(key), e->GetCKzStringW()) == KZ_ERR_OUT_OF_MEMORY)
                return KZ_ERR_OUT_OF_MEMORY;
        }
        s.dExposureTime = node[L"dExposureTime"].GetDouble();
        s.uiModeFQ = node[L"uiModeFQ"].GetKz_uint32();
        const CKzVariant& scan = node[L"baScanArea"];
        if (!scan.IsUndefined()) {
            // A stored byte array is copied directly, and any other value goes through
            // GetCKzByteArray.
            const CKzByteArray* held = scan.GetRunType() == CKzVariantDataCKzByteArray::m_runType
                                           ? static_cast<const CKzByteArray*>(scan.GetValueVoidPtr())
                                           : nullptr;
            if (held) {
                if (!kzmeta::SetBytes(s.baScanArea, *held)) return KZ_ERR_OUT_OF_MEMORY;
            } else {
                s.baScanArea = scan.GetCKzByteArray();
            }
        }
        // Only exhausted memory from the matrix stops the load. Its other results are ignored.
        if (s.matCameraToStage.LoadFromVariant(const_cast<CKzVariant&>(node[L"matCameraToStage"])) ==
            KZ_ERR_OUT_OF_MEMORY)
            return KZ_ERR_OUT_OF_MEMORY;
        s.dRelayLensZoom = node[L"dRelayLensZoom"].GetDouble();
        return Combined(dev, cam);
    });
}

int SKzSampleSetting::SaveToLiteVariant(CKzLiteVariantW& w, const SKzSampleSetting& s)
{
    return kzmeta::Guard([&] {
        int cam = 0, dev = 0;
        kzmeta::LiteWriter out(w);
        // When the level cannot be opened, the object is not written, and no End is owed.
        if (StoresCamera(s, sGrabberHandlers.pfnSaveToLiteVariant != nullptr) && out.Begin(L"pCameraSetting")) {
            cam = out.Note(sGrabberHandlers.pfnSaveToLiteVariant(w, s.pCameraSetting));
            out.End();
        }
        if (s.pDeviceSetting && sDeviceHandlers.pfnSaveToLiteVariant && out.Begin(L"pDeviceSetting")) {
            auto save = sDeviceHandlers.DeviceSaveToLiteVariant();
            dev = out.Note(save(w, s.pDeviceSetting, 0));
            out.End();
        }
        // The count precedes the items because the loader reads it first and reads no more items
        // than it states.
        out.Set(static_cast<unsigned int>(s.sOpticalConfigs.size()), L"uiOpticalConfigs");
        if (out.Begin(L"sOpticalConfigs")) {
            for (const auto& e : s.sOpticalConfigs) {
                if (!out.Begin(L"")) continue;
                out.Set(static_cast<unsigned int>(e.first), L"uiOCTypeKey");
                out.Set(e.second.GetString(), L"sOpticalConfigName");
                out.End();
            }
            out.End();
        }
        out.Set(s.sSpecSettings.GetString(), L"sSpecSettings");
        out.Set(s.dExposureTime, L"dExposureTime");
        out.Set(static_cast<unsigned int>(s.uiModeFQ), L"uiModeFQ");
        out.Set(s.baScanArea, L"baScanArea");
        if (out.Begin(L"matCameraToStage")) {
            out.Note(s.matCameraToStage.SaveToLiteVariant(w));
            out.End();
        }
        out.Set(s.dRelayLensZoom, L"dRelayLensZoom");
        return out.Result() != KZ_OK ? out.Result() : Combined(dev, cam);
    });
}

int SKzSampleSetting::LoadFromLiteVariant(SKzSampleSetting& s, CKzLiteVariantR& r)
{
    return kzmeta::Guard([&] {
        int cam = 0, dev = 0;
        kzmeta::LiteReader in(r);
        if (s.pCameraSetting && sGrabberHandlers.pfnLoadFromLiteVariant && in.Enter(L"pCameraSetting")) {
            cam = in.Note(sGrabberHandlers.pfnLoadFromLiteVariant(s.pCameraSetting, r, 0));
            in.Leave();
        }
        if (s.pDeviceSetting && sDeviceHandlers.pfnLoadFromLiteVariant && in.Enter(L"pDeviceSetting")) {
            auto load = sDeviceHandlers.DeviceLoadFromLiteVariant();
            dev = in.Note(load(r, s.pDeviceSetting));
            in.Leave();
        }
        // A count of 0 skips the list level entirely.
        const unsigned count = r.Get(L"uiOpticalConfigs", 0u);
        if (!in.Failed() && count && in.Enter(L"sOpticalConfigs")) {
            r.FirstValue();
            // The loop ends at the stored count or at the last value present, whichever comes
            // first.
            for (unsigned i = 0; i < count && r.IsNextValue() && !in.Failed(); ++i) {
                if (in.EnterCurrent()) {
                    const unsigned key = r.Get(L"uiOCTypeKey", 0u);
                    CKzStringW name;
                    in.Text(name, L"sOpticalConfigName", L"");
                    if (!in.Failed()) in.Note(SetOCName(s, key, name));
                    in.Leave();
                }
                // The reader advances whether or not the item could be entered, so one bad item
                // does not stall the loop.
                if (r.NextValue() != KZ_OK) break;
            }
            in.Leave();
        }
        // A failure so far stops the load before any scalar of s changes.
        if (in.Failed()) return in.Result();
        // The default is a separate copy of the current text, so it stays valid while
        // sSpecSettings itself is rewritten.
        in.Text(s.sSpecSettings, L"sSpecSettings", CKzStringW(s.sSpecSettings).GetString());
        // Absent values keep what s already held.
        s.dExposureTime = r.Get(L"dExposureTime", s.dExposureTime);
        s.uiModeFQ = r.Get(L"uiModeFQ", static_cast<unsigned int>(s.uiModeFQ));
        // The scan area changes only when the value is present and could be read. A failed copy
        // marks the load as failed.
        if (r.IsValueSet(L"baScanArea")) {
            CKzByteArray scan;
            if (in.Bytes(L"baScanArea", scan) && !kzmeta::SetBytes(s.baScanArea, scan)) in.Fail();
        }
        if (!in.Failed() && in.Enter(L"matCameraToStage")) {
            in.Note(s.matCameraToStage.LoadFromLiteVariant(r));
            in.Leave();
        }
        s.dRelayLensZoom = r.Get(L"dRelayLensZoom", s.dRelayLensZoom);
        return in.Failed() ? in.Result() : Combined(dev, cam);
    });
}
