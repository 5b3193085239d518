// Conversions between the host records and the library's records, checked
// field by field in both directions against values set by hand here. Record
// offsets are taken from the published layout, not from the header, so a
// field written to the wrong place shows.
#include "w32_qorfilesdk/KzQorConversions.h"

#include "gnr_metaformats/CKzExperimentAPI.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_metaformats/meta_test_support.h"
#include "vt5file/IKzImageFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace records_conversions_test {

using kzmt::W;

namespace {

// Takes a fixed-length wide-character field up to its first terminator, or all n characters when
// none is present; wcsnlen caps the scan so an unterminated field is never read past its end.
std::wstring Field(const wchar_t* f, size_t n) { return std::wstring(f, wcsnlen(f, n)); }

// A record filled with a byte pattern, so untouched bytes can be told apart.
template <class R>
std::unique_ptr<R> Filled(unsigned char byte)
{
    // The record is built on the heap and then every byte is overwritten, so any field the
    // conversion leaves alone reads back as the repeated pattern, for example 0xCDCDCDCD for a
    // 32-bit field filled with 0xCD.
    std::unique_ptr<R> r(new R);
    std::memset(r.get(), byte, sizeof(R));
    return r;
}

// Points at a wide-character field by raw byte offset, so fields are located by the offsets
// written in the tests rather than by the header's member names.
template <class R>
const wchar_t* At(const R& r, size_t offset)
{
    return reinterpret_cast<const wchar_t*>(reinterpret_cast<const char*>(&r) + offset);
}
// Copies the 8 bytes with memcpy instead of casting, so an offset that is not 8-byte aligned can
// still be read.
template <class R>
double DoubleAt(const R& r, size_t offset)
{
    double d;
    std::memcpy(&d, reinterpret_cast<const char*>(&r) + offset, 8);
    return d;
}
// Reads 4 bytes at a byte offset in the same way as DoubleAt, with no alignment requirement.
template <class R>
u32 U32At(const R& r, size_t offset)
{
    u32 v;
    std::memcpy(&v, reinterpret_cast<const char*>(&r) + offset, 4);
    return v;
}

// Repeats unit and then trims to exactly count characters. For example, Repeat(L"ZYXWV", 12) grows
// to 15 characters and is cut to L"ZYXWVZYXWVZY".
std::wstring Repeat(const wchar_t* unit, size_t count)
{
    std::wstring s;
    while (s.size() < count) s += unit;
    s.resize(count);
    return s;
}

// ---- attributes -------------------------------------------------------------------

TEST(RecordsAttributes, LibraryToHostEveryField)
{
    // Every attribute gets a distinct value, so a field copied into the wrong slot shows up as a
    // mismatch.
    SKzImageAttributes a{};
    a.uiWidth = 640;
    a.uiWidthBytes = 1282;
    a.uiHeight = 480;
    a.uiComp = 3;
    a.uiBpcInMemory = 16;
    a.uiBpcSignificant = 12;
    a.ePixelType = 2;
    a.uiSequenceCount = 77;
    a.uiTileWidth = 64;
    a.uiTileHeight = 32;
    a.eCompression = 2;
    a.dCompressionParam = 0.25;
    // The record is pre-filled with 0xCD, so a field the conversion skips still holds 0xCDCDCDCD
    // and fails the comparison below.
    auto r = Filled<_QORATTRIBUTES>(0xCD);
    ASSERT_EQ(0, ConvertGetAttributes(*r, a));
    // Eleven consecutive 32-bit slots in record order. The pixel type has no slot, and the last
    // slot is the quality: a compression parameter of 0.25 becomes 25.
    const u32 expected[11] = {640, 1282, 480, 3, 16, 12, 77, 64, 32, 2, 25};
    // Slot i sits at byte 4*i, so the slots run from offset 0 up to 40.
    for (int i = 0; i < 11; ++i) EXPECT_EQ(expected[i], U32At(*r, 4 * i)) << "field at " << 4 * i;
}

TEST(RecordsAttributes, QualityRoundsHalfUpWithoutUndefinedConversions)
{
    // The quality is the parameter times 100, rounded half up. For example, 0.857 gives 85.7 and
    // rounds to 86, 0.854 gives 85, 0.995 gives 99.5 and rounds to 100, and 0.005 gives 1. NaN and
    // negative values give 0, and 1e300 clamps to INT_MAX.
    struct Case {
        double param;
        u32 quality;
    } cases[] = {
        {0.5, 50}, {0.857, 86}, {0.854, 85}, {0.995, 100}, {0.0, 0}, {0.004, 0}, {0.005, 1},
        {NAN, 0},  {1e300, (u32)INT_MAX}, {-1e300, 0}, {-0.5, 0}, {-0.006, 0},
    };
    // Each case starts from a zeroed record. The return code is not checked here; only the quality
    // is.
    for (const Case& c : cases) {
        SKzImageAttributes a{};
        a.dCompressionParam = c.param;
        // Zero-initialised, so only uiQuality matters for the check.
        _QORATTRIBUTES r{};
        ConvertGetAttributes(r, a);
        EXPECT_EQ(c.quality, r.uiQuality) << "parameter " << c.param;
    }
}

TEST(RecordsAttributes, HostToLibraryEveryField)
{
    _QORATTRIBUTES r;
    // The eleven slots in record order. Tile width 99 and height 98 are set on purpose so it can
    // be seen that they are not taken. Compression is 0 and quality is 50.
    const u32 v[11] = {320, 960, 200, 3, 8, 8, 12, 99, 98, 0, 50};
    // Only the first 44 bytes are written, which relies on those eleven slots leading the record.
    std::memcpy(&r, v, sizeof v);
    SKzImageAttributes a{};
    // The library record is filled with 0xEE, so every expected value below has to be written by
    // the conversion.
    std::memset(&a, 0xEE, sizeof a);
    // The library record holds no value of its own for any member checked below.
    ASSERT_EQ(0, ConvertSetAttributes(a, r));
    EXPECT_EQ(320u, a.uiWidth);
    EXPECT_EQ(960u, a.uiWidthBytes);
    EXPECT_EQ(200u, a.uiHeight);
    EXPECT_EQ(3u, a.uiComp);
    EXPECT_EQ(8, a.uiBpcInMemory);
    EXPECT_EQ(8, a.uiBpcSignificant);
    // The pixel type is derived by the conversion, since the host slots carry none.
    EXPECT_EQ(1, a.ePixelType);
    EXPECT_EQ(12u, a.uiSequenceCount);
    EXPECT_EQ(0u, a.uiTileWidth);   // tiles are never taken from a host
    EXPECT_EQ(0u, a.uiTileHeight);
    EXPECT_EQ(0, a.eCompression);
    // A quality of 50 comes back as the parameter 50 / 100 = 0.5.
    EXPECT_DOUBLE_EQ(0.5, a.dCompressionParam);

    // Depths beyond 8 bits saturate instead of wrapping to a plausible value.
    r.uiBpcInMemory = 264;
    r.uiBpcSignificant = 256;
    // A nonzero compression passes through unchanged, and quality 86 maps to 0.86.
    r.uiCompression = 2;
    r.uiQuality = 86;
    ConvertSetAttributes(a, r);
    EXPECT_EQ(255, a.uiBpcInMemory);
    EXPECT_EQ(255, a.uiBpcSignificant);
    EXPECT_EQ(2, a.eCompression);
    EXPECT_DOUBLE_EQ(0.86, a.dCompressionParam);
}

// ---- text information --------------------------------------------------------------

TEST(RecordsTextInfo, EveryItemLandsInItsFieldCutToItsLength)
{
    // Published offsets and lengths of the fifteen fields.
    const size_t offsets[15] = {0x0,    0x400,  0x800,  0xC00,  0x1000, 0x1400, 0x5400, 0x9400,
                                0x9800, 0x9C00, 0xA000, 0xA400, 0xA800, 0xAC00, 0xB000};
    // Each 256-character field spans 0x400 bytes between offsets, four bytes per character. The
    // two 4096-character fields each span 0x4000 bytes.
    const size_t lengths[15] = {256, 256, 256, 256, 256, 4096, 4096, 256, 256, 256, 256, 256, 256, 256, 256};
    SKzImageTextInfo info;
    std::vector<std::wstring> texts(15);
    for (int k = 0; k < 15; ++k) texts[k] = L"item " + std::to_wstring(k);
    // 300 characters go into a 256-character field: 255 are kept and the last slot holds the
    // terminator.
    texts[0] = Repeat(L"abcdefghij", 300);    // cut to 255
    // 300 characters fit whole in a 4096-character field.
    texts[5] = Repeat(L"0123456789", 300);    // whole
    // 5000 characters go into a 4096-character field, leaving 4095 plus a terminator.
    texts[6] = Repeat(L"ZYXWV", 5000);        // cut to 4095
    // A text exactly as long as its field still loses one character, so the terminator fits.
    texts[14] = Repeat(L"v", 256);            // exactly the field: cut to 255
    // The text info holds only pointers into texts, so texts must stay alive until the conversion
    // has run.
    for (int k = 0; k < 15; ++k) info.wsText[k] = texts[k].c_str();

    // The 0xAB fill means the terminator checked below must come from the conversion and cannot be
    // a leftover zero.
    auto r = Filled<_QORTEXTINFO>(0xAB);
    ASSERT_EQ(0, ConvertGetTextinfo(*r, info));
    for (int k = 0; k < 15; ++k) {
        // For every field, the expected text is the first length − 1 characters, or the whole text
        // when it is shorter.
        const std::wstring expect = texts[k].substr(0, lengths[k] - 1);
        EXPECT_EQ(expect, Field(At(*r, offsets[k]), lengths[k])) << "item " << k;
        // The terminator must sit directly after the kept text, inside the field.
        EXPECT_EQ(L'\0', At(*r, offsets[k])[expect.size()]) << "item " << k << " unterminated";
    }
    // Confirms that item 5 kept all 300 characters rather than being cut to the 256-character size
    // of its neighbours.
    EXPECT_EQ(300u, Field(At(*r, 0x1400), 4096).size());
}

TEST(RecordsTextInfo, HostTextIsNeverTaken)
{
    SKzImageTextInfo info;
    for (int k = 0; k < 15; ++k) info.wsText[k] = L"kept";
    auto r = Filled<_QORTEXTINFO>(0);
    // All other items are empty strings from the zero fill; item 3 gets a non-empty value so there
    // is something that could be copied.
    r->wsItem3[0] = L'x';
    // The conversion reports success but changes no library text.
    EXPECT_EQ(0, ConvertSetTextinfo(info, *r));
    for (int k = 0; k < 15; ++k) EXPECT_EQ(L"kept", W(info.wsText[k]));
}

// ---- metadata -----------------------------------------------------------------------

// A metadata record of two planes: plane 0 fluorescent with a probe and a
// filter path, plane 1 without filters; one sample setting with an
// optical-configuration name.
void TwoPlanes(SKzPictureMetadata& md)
{
    // Every scalar gets a distinct value, so a field written to a wrong offset is caught by value.
    md.dTimeAbsolute = 2460000.25;
    md.dAngle = 12.5;
    md.dTemperK = 300.5;
    md.dCalibration = 0.325;
    md.bCalibrated = true;
    md.dAspect = 1.25;
    // 2700 characters, so the host side has to cut the objective name to 255.
    md.wsObjectiveName = Repeat(L"Plan Apo ", 300).c_str();
    md.dObjectiveMag = 63;
    md.dObjectiveNA = 1.4;
    md.dRefractIndex1 = 1.518;
    md.dRefractIndex2 = 1.33;
    md.dZoom = 1.5;
    md.dProjectiveMag = 0.63;
    SKzPicturePlanes& ps = md.sPicturePlanes;
    // Planes left over from construction are released before the two new planes are allocated.
    SKzPicturePlanes::Free(ps);
    ASSERT_EQ(0, SKzPicturePlanes::Alloc(ps, 2, 1));
    ps.uiCompCount = 2;
    ps.eRepresentation = 2;
    SKzPicturePlaneDesc& p0 = ps.pPlanes[0];
    p0.uiCompCount = 1;
    // Plane 0 is green, and its modality mask 0x201 is checked again as a 64-bit value in the old
    // record.
    p0.uiColor = 0x0000FF00;
    p0.uiModalityMask = 0x201;
    p0.sDescription = L"GFP";
    CKzStringW dye(L"EGFP");
    // The probe's excitation band is 470–495 and its emission band 510–540. Filter 1 passes
    // excitation at 460–490 and filter 2 passes emission at 500–550.
    CKzOpticalFilterSpectrum exc = kzmt::Band(470, 495), em = kzmt::Band(510, 540);
    p0.pFluorescentProbe = CKzFluorescentProbe(dye, 0x00FF00, exc, em);
    CKzOpticalFilter f[2] = {kzmt::Filter(1, kzmt::Band(460, 490), CKzOpticalFilterSpectrum()),
                             kzmt::Filter(2, CKzOpticalFilterSpectrum(), kzmt::Band(500, 550))};
    p0.pFilterPath = CKzOpticalFilterPath(f, 2);
    SKzPicturePlaneDesc& p1 = ps.pPlanes[1];
    p1.uiCompCount = 1;
    p1.uiColor = 0x000000FF;
    p1.uiModalityMask = 0x2;
    // 400 characters, so the host side has to cut the description to 255.
    p1.sDescription = Repeat(L"N", 400).c_str();
    // The test expects this optical-configuration name on both planes of the host record.
    ASSERT_EQ(0, SKzPicturePlanes::SetPlaneOCName(ps, 0, 4, CKzStringW(L"FITC cube")));
}

TEST(RecordsMetadata, DescriptionLibraryToHostEveryField)
{
    kzmt::PinLocale();
    SKzPictureMetadata md;
    TwoPlanes(md);
    // The 0x5A fill makes skipped fields visible as 0x5A5A5A5A.
    auto r = Filled<_QORMETADATA_DESC>(0x5A);
    ASSERT_EQ(0, QorApiSupport_MetadataDesc_QorToApi(md, *r));
    // Four doubles come first at offsets 0x00 to 0x18: time, angle, calibration and aspect. The
    // description record has no temperature slot.
    EXPECT_EQ(2460000.25, DoubleAt(*r, 0x000));
    EXPECT_EQ(12.5, DoubleAt(*r, 0x008));
    EXPECT_EQ(0.325, DoubleAt(*r, 0x010));
    EXPECT_EQ(1.25, DoubleAt(*r, 0x018));
    // The objective name starts at 0x20 and spans 256 characters, up to 0x420. The 2700-character
    // name is cut to 255.
    EXPECT_EQ(Repeat(L"Plan Apo ", 255), Field(At(*r, 0x020), 256));
    EXPECT_EQ(L'\0', At(*r, 0x020)[255]);
    EXPECT_EQ(63.0, DoubleAt(*r, 0x420));
    EXPECT_EQ(1.4, DoubleAt(*r, 0x428));
    EXPECT_EQ(1.518, DoubleAt(*r, 0x430));
    EXPECT_EQ(1.33, DoubleAt(*r, 0x438));
    // This slot lies between the second refractive index and the zoom. The conversion leaves it
    // untouched, so it keeps the fill pattern.
    EXPECT_EQ(0x5A5A5A5Au, U32At(*r, 0x440));   // not written
    EXPECT_EQ(1.5, DoubleAt(*r, 0x448));
    EXPECT_EQ(0.63, DoubleAt(*r, 0x450));
    // The three 32-bit slots at 0x458, 0x45C and 0x460 hold the representation, the plane count
    // and the component count. All three are 2 in TwoPlanes, so these checks cannot tell their
    // order apart.
    EXPECT_EQ(2u, U32At(*r, 0x458));
    EXPECT_EQ(2u, U32At(*r, 0x45C));
    EXPECT_EQ(2u, U32At(*r, 0x460));
    // Each plane takes 0x810 bytes: 4 for the component count, 4 for the colour, 0x400 for the
    // name, 0x400 for the configuration name and 8 for the emission wavelength.
    const size_t p0 = 0x468, p1 = 0x468 + 0x810;
    EXPECT_EQ(1u, U32At(*r, p0));
    EXPECT_EQ(0x0000FF00u, U32At(*r, p0 + 4));
    EXPECT_EQ(L"GFP", Field(At(*r, p0 + 8), 256));
    EXPECT_EQ(L"FITC cube", Field(At(*r, p0 + 0x408), 256));
    // The probe's 510–540 band and filter 2's 500–550 band both have their middle at 525.
    EXPECT_EQ(525.0, DoubleAt(*r, p0 + 0x808));   // middle of the emission band
    EXPECT_EQ(Repeat(L"N", 255), Field(At(*r, p1 + 8), 256));
    EXPECT_EQ(L"FITC cube", Field(At(*r, p1 + 0x408), 256));   // both planes use sample setting 0
    // Plane 1 has no filter path, so its wavelength is reported as −1.
    EXPECT_EQ(-1.0, DoubleAt(*r, p1 + 0x808));   // no filter: unknown
    // The third plane slot still holds the fill, so only the counted planes are written.
    EXPECT_EQ(0x5A5A5A5Au, U32At(*r, 0x468 + 2 * 0x810));   // planes past the count untouched
}

TEST(RecordsMetadata, CalibrationFlagFollowsEachRecordsRule)
{
    struct Case {
        double calibration;
        bool descCalibrated, oldCalibrated;
    } cases[] = {{0.0, false, false}, {-0.5, false, true}, {0.2, true, true}};
    for (const Case& c : cases) {
        _QORMETADATA_DESC* d = new _QORMETADATA_DESC();
        // The raw pointer is handed straight to a unique_ptr, so the record is freed even if an
        // ASSERT below returns early.
        std::unique_ptr<_QORMETADATA_DESC> dOwn(d);
        std::unique_ptr<_QORMETADATA> o(new _QORMETADATA());
        d->dCalibration = c.calibration;
        o->dCalibration = c.calibration;
        SKzPictureMetadata a, b;
        // Each flag starts as the opposite of its expected value, so the conversion must actually
        // write it.
        a.bCalibrated = !c.descCalibrated;
        b.bCalibrated = !c.oldCalibrated;
        ASSERT_EQ(0, QorApiSupport_MetadataDesc_ApiToQor(*d, a));
        ASSERT_EQ(0, QorApiSupport_Metadata_ApiToQor(*o, b));
        EXPECT_EQ(c.descCalibrated, a.bCalibrated) << c.calibration;
        EXPECT_EQ(c.oldCalibrated, b.bCalibrated) << c.calibration;
        EXPECT_EQ(c.calibration, a.dCalibration);
        EXPECT_EQ(c.calibration, b.dCalibration);
    }
    // Towards the host an uncalibrated record reports 0 whatever it holds.
    SKzPictureMetadata md;
    // The library holds 0.7, but with the flag false both host records must report 0.
    md.dCalibration = 0.7;
    md.bCalibrated = false;
    std::unique_ptr<_QORMETADATA_DESC> d(new _QORMETADATA_DESC());
    std::unique_ptr<_QORMETADATA> o(new _QORMETADATA());
    QorApiSupport_MetadataDesc_QorToApi(md, *d);
    QorApiSupport_Metadata_QorToApi(md, *o);
    EXPECT_EQ(0.0, d->dCalibration);
    EXPECT_EQ(0.0, o->dCalibration);
}

TEST(RecordsMetadata, DescriptionHostToLibraryEveryField)
{
    // Zero fill, so every value the test expects was either set below or comes from the
    // conversion.
    auto r = Filled<_QORMETADATA_DESC>(0);
    r->dTimeAbsolute = 2459000.5;
    r->dAngle = -3;
    r->dCalibration = 0.1;
    r->dAspect = 0.9;
    // All 256 characters are set with no terminator; the library side is expected to keep all 256.
    for (int i = 0; i < 256; ++i) r->wsObjectiveName[i] = L'O';   // no terminator
    r->dObjectiveMag = 40;
    r->dObjectiveNA = 0.95;
    r->dRefractIndex1 = 1.0;
    r->dRefractIndex2 = 1.1;
    // The reserved slot is set to a nonzero value. No library member is checked against it.
    r->dReserved = 123;
    r->dZoom = 2;
    r->dProjectiveMag = 1;
    r->uiRepresentation = 2;
    r->uiPlaneCount = 2;
    r->uiCompCount = 4;
    r->sPlanes[0].uiCompCount = 1;
    r->sPlanes[0].uiColor = 0xFF;
    wcscpy(r->sPlanes[0].wsName, L"DAPI");
    // A configuration name is supplied but not kept. The rebuilt planes end up with one default
    // sample setting and an empty name.
    wcscpy(r->sPlanes[0].wsOCName, L"ignored");
    r->sPlanes[0].dEmissionWavelength = 520.0;
    r->sPlanes[1].uiCompCount = 3;
    r->sPlanes[1].uiColor = 0xFFFFFF;
    wcscpy(r->sPlanes[1].wsName, L"RGB");
    r->sPlanes[1].dEmissionWavelength = -1.0;

    // The library metadata starts from TwoPlanes, so each field the record carries has to be
    // overwritten.
    SKzPictureMetadata md;
    TwoPlanes(md);
    // dXPos and dTemperK are changed away from their TwoPlanes values, so keeping them proves the
    // description record leaves them alone.
    md.dXPos = 17;   // members the record does not carry keep their values
    md.dTemperK = 280;
    ASSERT_EQ(0, QorApiSupport_MetadataDesc_ApiToQor(*r, md));
    EXPECT_EQ(2459000.5, md.dTimeAbsolute);
    EXPECT_EQ(-3.0, md.dAngle);
    EXPECT_EQ(0.1, md.dCalibration);
    EXPECT_TRUE(md.bCalibrated);
    EXPECT_EQ(0.9, md.dAspect);
    EXPECT_EQ(Repeat(L"O", 256), W(md.wsObjectiveName));
    EXPECT_EQ(40.0, md.dObjectiveMag);
    EXPECT_EQ(0.95, md.dObjectiveNA);
    EXPECT_EQ(1.0, md.dRefractIndex1);
    EXPECT_EQ(1.1, md.dRefractIndex2);
    EXPECT_EQ(2.0, md.dZoom);
    EXPECT_EQ(1.0, md.dProjectiveMag);
    EXPECT_EQ(17.0, md.dXPos);
    EXPECT_EQ(280.0, md.dTemperK);
    const SKzPicturePlanes& ps = md.sPicturePlanes;
    EXPECT_EQ(2u, ps.eRepresentation);
    EXPECT_EQ(2u, ps.uiCount);
    EXPECT_EQ(4u, ps.uiCompCount);
    // The host planes are rebuilt from scratch: one sample setting, and no configuration name
    // survives.
    EXPECT_EQ(1u, ps.uiSampleCount);   // one default sample setting: names are not kept
    EXPECT_EQ(L"", W(SKzPicturePlanes::GetPlaneOCName(ps, 0, 0)));

    const SKzPicturePlaneDesc& a = ps.pPlanes[0];
    EXPECT_EQ(1u, a.uiCompCount);
    EXPECT_EQ(0xFFu, a.uiColor);
    EXPECT_EQ(L"DAPI", W(a.sDescription));
    // The EGFP probe and the filters from TwoPlanes are gone. Plane 0 now carries a default
    // plane's modality mask and an empty probe, so planes are replaced, not merged.
    EXPECT_EQ(MODALITY_FLUORESCENCE, a.uiModalityMask);   // a default plane's mask and probe
    EXPECT_EQ(0u, a.pFluorescentProbe.m_EmissionSpectrum.GetCount());
    // The single 520 nm wavelength becomes one emission filter. Its colour comes from the plane's
    // colour, and its emission spectrum is a single point at 520.
    ASSERT_EQ(1u, a.pFilterPath.GetCount());
    const CKzOpticalFilter& f = *a.pFilterPath[0];
    EXPECT_EQ(L"Emission", W(f.m_sName));
    EXPECT_EQ(2u, (unsigned)f.m_ePlacement);
    EXPECT_EQ(0u, (unsigned)f.m_eNature);
    EXPECT_EQ(1u, (unsigned)f.m_eSpctType);
    EXPECT_EQ(0xFFu, f.m_uiColor);
    EXPECT_TRUE(kzmt::SameSpectrum(CKzOpticalFilterSpectrum(), f.m_ExcitationSpectrum));
    EXPECT_TRUE(kzmt::SameSpectrum(kzmt::Spec({{1, 520.0, 0.0}}), f.m_EmissionSpectrum));
    EXPECT_TRUE(kzmt::SameSpectrum(CKzOpticalFilterSpectrum(), f.m_MirrorSpectrum));

    const SKzPicturePlaneDesc& b = ps.pPlanes[1];
    EXPECT_EQ(3u, b.uiCompCount);
    EXPECT_EQ(L"RGB", W(b.sDescription));
    // An emission wavelength of −1 adds no filter, so plane 1 has an empty path.
    EXPECT_EQ(0u, b.pFilterPath.GetCount());   // unknown emission: no filter at -1 nm

    // And back: the plane whose path holds the measured point reports it.
    auto back = Filled<_QORMETADATA_DESC>(0);
    QorApiSupport_MetadataDesc_QorToApi(md, *back);
    EXPECT_EQ(520.0, back->sPlanes[0].dEmissionWavelength);
    EXPECT_EQ(-1.0, back->sPlanes[1].dEmissionWavelength);
}

// Plane counts against the 256 planes a record holds, in both directions and
// for both records. Host -> library keeps the count (the planes beyond the
// record stay default); library -> host keeps its cap of 256; a count no
// picture can have is refused, leaving the metadata as it was.
TEST(RecordsMetadata, PlaneCountsAroundTheRecordsCapacity)
{
    // Counts up to 65536 are accepted even beyond the record's 256 planes. Anything above 65536
    // returns −9.
    struct Case {
        u32 count;
        int rc;
    } toLibrary[] = {{0, 0}, {1, 0}, {255, 0}, {256, 0}, {257, 0}, {300, 0}, {65536, 0}, {65537, -9}, {0xFFFFFFFFu, -9}};
    // Both records live on the heap and are reused across every case. Only the counts and angles
    // change between cases.
    std::unique_ptr<_QORMETADATA_DESC> d(new _QORMETADATA_DESC());
    std::unique_ptr<_QORMETADATA> o(new _QORMETADATA());
    // Each record plane i is named "p" followed by i, so the last converted plane can be
    // identified by name.
    for (u32 i = 0; i < QOR_MAX_PLANES; ++i) {
        const std::wstring name = L"p" + std::to_wstring(i);
        wcscpy(d->sPlanes[i].wsName, name.c_str());
        wcscpy(o->sPlanes[i].wsName, name.c_str());
        d->sPlanes[i].uiCompCount = o->sPlanes[i].uiCompCount = 1;
        d->sPlanes[i].dEmissionWavelength = 520.0;
        o->sPlanes[i].uiModalityMask = 0x1;
    }
    for (const Case& c : toLibrary) {
        // Each count is run once through the description record and once through the older record.
        for (int old = 0; old < 2; ++old) {
            SCOPED_TRACE(testing::Message() << "count " << c.count << (old ? " (old record)" : " (description)"));
            d->uiPlaneCount = o->uiPlaneCount = c.count;
            // The records carry 99 while TwoPlanes sets 12.5. A successful conversion must show
            // 99, and a refused one must leave 12.5.
            d->dAngle = o->dAngle = 99;
            SKzPictureMetadata md;
            TwoPlanes(md);
            const int rc = old ? QorApiSupport_Metadata_ApiToQor(*o, md) : QorApiSupport_MetadataDesc_ApiToQor(*d, md);
            ASSERT_EQ(c.rc, rc);
            const SKzPicturePlanes& ps = md.sPicturePlanes;
            if (rc != 0) {
                EXPECT_EQ(12.5, md.dAngle);
                ASSERT_EQ(2u, ps.uiCount);
                EXPECT_EQ(L"GFP", W(ps.pPlanes[0].sDescription));
                continue;
            }
            EXPECT_EQ(99.0, md.dAngle);
            ASSERT_EQ(c.count, ps.uiCount);
            // A count of 0 leaves no plane array at all, not an empty one.
            ASSERT_EQ(c.count == 0, ps.pPlanes == nullptr);
            // Only min(count, 256) planes come from the record. For example, a count of 300 fills
            // planes 0 to 255 from the record and leaves planes 256 to 299 default.
            const u32 converted = c.count < QOR_MAX_PLANES ? c.count : (u32)QOR_MAX_PLANES;
            if (converted > 0) {
                EXPECT_EQ(L"p" + std::to_wstring(converted - 1), W(ps.pPlanes[converted - 1].sDescription));
                EXPECT_EQ(1u, ps.pPlanes[converted - 1].uiCompCount);
            }
            // Planes beyond the record's 256 are there, default.
            for (u32 i = QOR_MAX_PLANES; i < c.count && i < QOR_MAX_PLANES + 2; ++i) {
                // A default-constructed plane serves as the reference for what an unfilled plane
                // looks like.
                const SKzPicturePlaneDesc fresh;
                EXPECT_EQ(L"", W(ps.pPlanes[i].sDescription)) << i;
                EXPECT_EQ(fresh.uiCompCount, ps.pPlanes[i].uiCompCount) << i;
                EXPECT_EQ(fresh.uiModalityMask, ps.pPlanes[i].uiModalityMask) << i;
                EXPECT_EQ(0u, ps.pPlanes[i].pFilterPath.GetCount()) << i;
            }
            EXPECT_EQ(1u, ps.uiSampleCount);
        }
    }

    // Library -> host: at most 256 planes are counted and written.
    const u32 toHost[] = {0, 2, 256, 257, 300};
    for (u32 count : toHost) {
        SCOPED_TRACE(testing::Message() << "library planes " << count);
        SKzPictureMetadata md;
        SKzPicturePlanes& ps = md.sPicturePlanes;
        // Allocates exactly count library planes, named "q" followed by their index. Zero planes
        // is included among the cases.
        ASSERT_EQ(0, SKzPicturePlanes::Alloc(ps, count, 1));
        for (u32 i = 0; i < count; ++i) ps.pPlanes[i].sDescription = (L"q" + std::to_wstring(i)).c_str();
        auto r = Filled<_QORMETADATA_DESC>(0x11);
        std::unique_ptr<_QORMETADATA> old(new _QORMETADATA());
        ASSERT_EQ(0, QorApiSupport_MetadataDesc_QorToApi(md, *r));
        ASSERT_EQ(0, QorApiSupport_Metadata_QorToApi(md, *old));
        // Both host records cap the count at 256. For example, 300 library planes yield a count of
        // 256 with the last written name "q255".
        const u32 expected = count < QOR_MAX_PLANES ? count : (u32)QOR_MAX_PLANES;
        EXPECT_EQ(expected, r->uiPlaneCount);
        EXPECT_EQ(expected, old->uiPlaneCount);
        if (expected > 0) {
            const std::wstring last = L"q" + std::to_wstring(expected - 1);
            EXPECT_EQ(last, Field(r->sPlanes[expected - 1].wsName, 256));
            EXPECT_EQ(last, Field(old->sPlanes[expected - 1].wsName, 256));
        }
        // When fewer than 256 planes are written, the next slot must still hold the 0x11 fill.
        if (expected < QOR_MAX_PLANES) EXPECT_EQ(0x11111111u, r->sPlanes[expected].uiCompCount);
    }

    // A plane count without a plane array converts no plane.
    SKzPictureMetadata md;
    SKzPicturePlanes& ps = md.sPicturePlanes;
    SKzPicturePlanes::Free(ps);
    // A count of 5 with no plane array; the conversion writes no plane.
    ps.uiCount = 5;
    auto e = Filled<_QORMETADATA_DESC>(0x22);
    QorApiSupport_MetadataDesc_QorToApi(md, *e);
    EXPECT_EQ(0x22222222u, e->sPlanes[0].uiCompCount);
    // The count goes back to 0 so md no longer claims planes it has no array for.
    ps.uiCount = 0;
}

TEST(RecordsMetadata, OldRecordLibraryToHostProbeAndFilters)
{
    SKzPictureMetadata md;
    TwoPlanes(md);
    std::unique_ptr<_QORMETADATA> r(new _QORMETADATA());
    // Every byte is set to 0x33, so skipped slots read 0x33333333.
    std::memset(r.get(), 0x33, sizeof *r);
    ASSERT_EQ(0, QorApiSupport_Metadata_QorToApi(md, *r));
    EXPECT_EQ(2460000.25, DoubleAt(*r, 0x000));
    EXPECT_EQ(12.5, DoubleAt(*r, 0x008));
    // The older record has a temperature slot at 0x10, which shifts every later field 8 bytes past
    // its place in the description record.
    EXPECT_EQ(300.5, DoubleAt(*r, 0x010));
    EXPECT_EQ(0.325, DoubleAt(*r, 0x018));
    EXPECT_EQ(1.25, DoubleAt(*r, 0x020));
    EXPECT_EQ(Repeat(L"Plan Apo ", 255), Field(At(*r, 0x028), 256));
    EXPECT_EQ(63.0, DoubleAt(*r, 0x428));
    EXPECT_EQ(1.4, DoubleAt(*r, 0x430));
    EXPECT_EQ(1.518, DoubleAt(*r, 0x438));
    EXPECT_EQ(1.33, DoubleAt(*r, 0x440));
    // The reserved slot is not written and keeps the fill.
    EXPECT_EQ(0x33333333u, U32At(*r, 0x448));
    EXPECT_EQ(1.5, DoubleAt(*r, 0x450));
    EXPECT_EQ(0.63, DoubleAt(*r, 0x458));
    EXPECT_EQ(2u, U32At(*r, 0x460));
    EXPECT_EQ(2u, U32At(*r, 0x464));
    EXPECT_EQ(2u, U32At(*r, 0x468));
    // Each plane takes 0x860 bytes: 4 for the component count, 4 for the colour, an 8-byte
    // modality mask, two 0x400-byte names, and ten wavelength doubles.
    const size_t p0 = 0x470, p1 = 0x470 + 0x860;
    EXPECT_EQ(1u, U32At(*r, p0));
    EXPECT_EQ(0x0000FF00u, U32At(*r, p0 + 4));
    // The modality mask is 64 bits wide in this record, so it is copied out with memcpy.
    u64 mask;
    std::memcpy(&mask, reinterpret_cast<const char*>(r.get()) + p0 + 8, 8);
    EXPECT_EQ(0x201u, mask);
    EXPECT_EQ(L"GFP", Field(At(*r, p0 + 0x10), 256));
    EXPECT_EQ(L"FITC cube", Field(At(*r, p0 + 0x410), 256));
    // The ten wavelengths are the probe's excitation peak, start and end, the probe's emission
    // peak, start and end, then the excitation filter's low and high edges and the emission
    // filter's low and high edges. Each peak is the middle of its band: (470 + 495) / 2 = 482.5
    // and (510 + 540) / 2 = 525.
    const double plane0[10] = {482.5, 470, 495, 525, 510, 540, 460, 490, 500, 550};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(plane0[i], DoubleAt(*r, p0 + 0x810 + 8 * i)) << "wavelength " << i;
    // Plane 1: no probe, no filter: every wavelength unknown.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(-1.0, DoubleAt(*r, p1 + 0x810 + 8 * i)) << "wavelength " << i;
    std::memcpy(&mask, reinterpret_cast<const char*>(r.get()) + p1 + 8, 8);
    EXPECT_EQ(0x2u, mask);
}

TEST(RecordsMetadata, OldPlaneHostToLibraryFiltersAndProbe)
{
    struct Case {
        const char* name;
        // In these cases a band becomes a filter or probe band only when both of its edges are
        // positive; 0 or −1 on either edge leaves it out. A probe peak of 0 does not stop the
        // probe bands, as the last case shows.
        double w[10];   // probe exc peak/start/end, em peak/start/end, filter exc low/high, em low/high
        // Bit 0 set means an excitation filter is expected and bit 1 set means an emission filter;
        // the path holds them in that order.
        unsigned filters;           // 1 excitation, 2 emission, 3 both
        bool probeReplaced, probeExcitation, probeEmission;
    } cases[] = {
        {"excitation filter only", {-1, -1, -1, -1, -1, -1, 460, 490, 0, 0}, 1, false, false, false},
        {"both filters", {-1, -1, -1, -1, -1, -1, 460, 490, 500, 550}, 3, false, false, false},
        {"emission edge unknown", {-1, -1, -1, -1, -1, -1, -1, -1, 500, -1}, 0, false, false, false},
        {"probe excitation only", {480, 470, 495, -1, -1, -1, 0, 0, 0, 0}, 0, true, true, false},
        {"probe both bands", {0, 470, 495, 0, 510, 540, 0, 0, 510, 540}, 2, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<_QORPICTUREPLANE> r(new _QORPICTUREPLANE());
        r->uiCompCount = 1;
        r->uiColor = 0x00ABCDEF;
        r->uiModalityMask = 0x10001;
        // 256 characters with no terminator; the library keeps all 256.
        for (int i = 0; i < 256; ++i) r->wsName[i] = L'n';   // unterminated
        // The ten wavelengths are written through one pointer, which relies on them being
        // consecutive doubles starting at the probe's excitation peak.
        double* w = &r->dProbeExcitationPeak;
        for (int i = 0; i < 10; ++i) w[i] = c.w[i];
        SKzPicturePlaneDesc p;
        CKzStringW keep(L"Keep");
        CKzOpticalFilterSpectrum ke = kzmt::Line(400), km = kzmt::Line(450);
        p.pFluorescentProbe = CKzFluorescentProbe(keep, 7, ke, km);
        // The library plane starts with a preset probe and a single preset filter. The filter path
        // is always rebuilt, while the probe is kept unless the record gives it a band.
        p.pFilterPath = CKzOpticalFilterPath(kzmt::Filter(6, kzmt::Line(1), kzmt::Line(2)));
        ASSERT_EQ(0, QorApiSupport_PicturePlane_ApiToQor(p, *r));
        EXPECT_EQ(1u, p.uiCompCount);
        EXPECT_EQ(0x00ABCDEFu, p.uiColor);
        EXPECT_EQ(0x10001u, p.uiModalityMask);
        EXPECT_EQ(Repeat(L"n", 256), W(p.sDescription));

        // The expected filter count is the number of set bits in filters. For example, 3 gives two
        // filters and 0 leaves the preset filter replaced by an empty path.
        const unsigned count = (c.filters & 1) + ((c.filters >> 1) & 1);
        ASSERT_EQ(count, p.pFilterPath.GetCount());
        unsigned k = 0;
        if (c.filters & 1) {
            const CKzOpticalFilter& f = *p.pFilterPath[k++];
            EXPECT_EQ(L"Excitation", W(f.m_sName));
            EXPECT_EQ(1u, (unsigned)f.m_ePlacement);
            EXPECT_EQ(0u, (unsigned)f.m_eNature);
            EXPECT_EQ(1u, (unsigned)f.m_eSpctType);
            EXPECT_EQ(0x00ABCDEFu, f.m_uiColor);
            // The excitation filter is a two-point spectrum made from the record's low and high
            // edges.
            EXPECT_TRUE(kzmt::SameSpectrum(kzmt::Spec({{2, c.w[6], 0}, {3, c.w[7], 0}}), f.m_ExcitationSpectrum));
            EXPECT_EQ(0u, f.m_EmissionSpectrum.GetCount());
            EXPECT_EQ(0u, f.m_MirrorSpectrum.GetCount());
        }
        if (c.filters & 2) {
            const CKzOpticalFilter& f = *p.pFilterPath[k++];
            EXPECT_EQ(L"Emission", W(f.m_sName));
            EXPECT_EQ(2u, (unsigned)f.m_ePlacement);
            EXPECT_EQ(1u, (unsigned)f.m_eSpctType);
            EXPECT_EQ(0u, f.m_ExcitationSpectrum.GetCount());
            EXPECT_TRUE(kzmt::SameSpectrum(kzmt::Spec({{2, c.w[8], 0}, {3, c.w[9], 0}}), f.m_EmissionSpectrum));
            EXPECT_EQ(0u, f.m_MirrorSpectrum.GetCount());
        }

        const CKzFluorescentProbe& probe = p.pFluorescentProbe;
        // With no usable probe band, the preset probe keeps its name and its emission line at 450.
        if (!c.probeReplaced) {
            EXPECT_EQ(L"Keep", W(probe.m_sName));
            EXPECT_TRUE(kzmt::SameSpectrum(kzmt::Line(450), probe.m_EmissionSpectrum));
            continue;
        }
        // A replaced probe is named "Dye" and takes the plane's colour. Only the bands whose edges
        // are both positive are filled.
        EXPECT_EQ(L"Dye", W(probe.m_sName));
        EXPECT_EQ(0x00ABCDEFu, probe.m_uiColor);
        EXPECT_TRUE(kzmt::SameSpectrum(c.probeExcitation ? kzmt::Spec({{2, c.w[1], 0}, {3, c.w[2], 0}})
                                                         : CKzOpticalFilterSpectrum(),
                                       probe.m_ExcitationSpectrum));
        EXPECT_TRUE(kzmt::SameSpectrum(c.probeEmission ? kzmt::Spec({{2, c.w[4], 0}, {3, c.w[5], 0}})
                                                       : CKzOpticalFilterSpectrum(),
                                       probe.m_EmissionSpectrum));
    }
}

TEST(RecordsMetadata, OldRecordHostToLibraryCarriesTemperatureAndPlanes)
{
    std::unique_ptr<_QORMETADATA> r(new _QORMETADATA());
    r->dTimeAbsolute = 1.5;
    r->dTemperK = 310.0;
    r->dCalibration = 0.5;
    wcscpy(r->wsObjectiveName, L"20x");
    r->uiPlaneCount = 1;
    r->uiCompCount = 1;
    r->sPlanes[0].uiCompCount = 1;
    r->sPlanes[0].uiModalityMask = 0x1;
    wcscpy(r->sPlanes[0].wsName, L"Cy5");
    // Only the emission filter edges are set, so the plane gets exactly one filter.
    r->sPlanes[0].dFilterEmissionLow = 660;
    r->sPlanes[0].dFilterEmissionHigh = 700;
    SKzPictureMetadata md;
    ASSERT_EQ(0, QorApiSupport_Metadata_ApiToQor(*r, md));
    EXPECT_EQ(1.5, md.dTimeAbsolute);
    EXPECT_EQ(310.0, md.dTemperK);
    EXPECT_EQ(L"20x", W(md.wsObjectiveName));
    ASSERT_EQ(1u, md.sPicturePlanes.uiCount);
    EXPECT_EQ(1u, md.sPicturePlanes.pPlanes[0].uiModalityMask);
    EXPECT_EQ(L"Cy5", W(md.sPicturePlanes.pPlanes[0].sDescription));
    ASSERT_EQ(1u, md.sPicturePlanes.pPlanes[0].pFilterPath.GetCount());
    // And back to the description record: the emission band's middle.
    std::unique_ptr<_QORMETADATA_DESC> d(new _QORMETADATA_DESC());
    QorApiSupport_MetadataDesc_QorToApi(md, *d);
    // The description record reports the middle of the 660–700 band: (660 + 700) / 2 = 680.
    EXPECT_EQ(680.0, d->sPlanes[0].dEmissionWavelength);
}

// ---- experiment ------------------------------------------------------------------------

typedef SKzExperiment::EKzExperimentType EType;

// A chain of levels, outermost first; each level's count given.
struct LevelSpec {
    // Loop kind of this level; the value below is read only for time loops (period) and Z loops
    // (step).
    EType type;
    u32 count;
    double value;   // time period or Z step
};

// Builds one level per spec. Each is passed to AddExperimentLevel with its index as the depth, so
// the chain runs outermost first and root ends up at the first level.
SKzExperiment* Chain(const std::vector<LevelSpec>& levels)
{
    SKzExperiment* root = nullptr;
    for (size_t i = 0; i < levels.size(); ++i) {
        SKzExperiment* lv = nullptr;
        EXPECT_EQ(0, SKzExperiment::Alloc(&lv));
        const LevelSpec& s = levels[i];
        // The non-equidistant time loop gets two periods: the first with the spec's count and the
        // second with 4. Its host size is their sum, for example 3 + 4 = 7.
        if (s.type == SKzExperiment::eExpNETimeLoop) {
            EXPECT_EQ(0, SKzExperiment::Init(*lv, s.type, false, 0, 2, 0, 1));
            lv->uLoopPars.sNETimeLoop.pPeriod[0].uiCount = s.count;
            lv->uLoopPars.sNETimeLoop.pPeriod[1].uiCount = 4;
        } else {
            EXPECT_EQ(0, SKzExperiment::Init(*lv, s.type, false, s.count, 0, 0, 1));
        }
        if (s.type == SKzExperiment::eExpTimeLoop) lv->uLoopPars.sTimeLoop.dPeriod = s.value;
        if (s.type == SKzExperiment::eExpZStackLoop) lv->uLoopPars.sZStackLoop.dZStep = s.value;
        EXPECT_EQ(0, CKzExperimentAPI::AddExperimentLevel(root, lv, (u32)i));
    }
    return root;
}

// Deleter that releases a whole level chain through FreeRecursive, so Tree can own a root.
struct TreeFree {
    void operator()(SKzExperiment* e) const { SKzExperiment::FreeRecursive(e); }
};
typedef std::unique_ptr<SKzExperiment, TreeFree> Tree;

TEST(RecordsExperiment, LevelsToHostSkipSpectralLoops)
{
    // Nine levels go in. The spectral level is dropped, so eight host entries come out.
    Tree tree(Chain({{SKzExperiment::eExpTimeLoop, 10, 250.0},
                     {SKzExperiment::eExpSpectLoop, 3, 0},
                     {SKzExperiment::eExpXYPosLoop, 4, 0},
                     {SKzExperiment::eExpXYDiscrLoop, 6, 0},
                     {SKzExperiment::eExpNETimeLoop, 3, 0},
                     {SKzExperiment::eExpManualTimeLoop, 2, 0},
                     {SKzExperiment::eExpPolarLoop, 5, 0},
                     {SKzExperiment::eExpCustomLoop, 8, 0},
                     {SKzExperiment::eExpZStackLoop, 7, 0.5}}));
    ASSERT_TRUE(tree);
    // A valid-item flag array makes the XY loop count only its valid items.
    SKzExperiment* xy = tree->ppNextLevelEx[0]->ppNextLevelEx[0];
    ASSERT_EQ(SKzExperiment::eExpXYPosLoop, xy->eType);
    // With one of its four items marked invalid, the XY loop reports a size of 3.
    xy->pItemValid = new bool[4]{true, false, true, true};

    auto r = Filled<_QOREXPERIMENT>(0x77);
    ASSERT_EQ(0, QorApiSupport_Experiment_QorToApi(*tree, *r));
    struct Entry {
        u32 type, size;
        double value;
    } expected[] = {{0, 10, 250.0}, {1, 3, 0}, {1, 6, 0}, {0, 7, 0}, {0, 2, 0}, {3, 5, 0}, {3, 8, 0}, {2, 7, 0.5}};
    // The level count is at offset 0. Entries start at offset 8 and take 16 bytes each: type,
    // size, then a double value.
    ASSERT_EQ(8u, U32At(*r, 0));
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(expected[i].type, U32At(*r, 8 + 16 * i)) << "level " << i;
        EXPECT_EQ(expected[i].size, U32At(*r, 12 + 16 * i)) << "level " << i;
        EXPECT_EQ(expected[i].value, DoubleAt(*r, 16 + 16 * i)) << "level " << i;
    }
    // A ninth entry slot would start at 8 + 16*8 = 136; it still holds the fill.
    EXPECT_EQ(0x77777777u, U32At(*r, 8 + 16 * 8));   // nothing past the levels

    // One level on its own, and no tree at all.
    std::unique_ptr<_QOREXPERIMENTLEVEL> one(QorApiSupport_ExperimentLevel_QorToApi(tree.get()));
    ASSERT_TRUE(one);
    EXPECT_EQ(0u, one->uiType);
    EXPECT_EQ(10u, one->uiSize);
    EXPECT_EQ(250.0, one->dValue);
    // With no tree, the call succeeds and writes a level count of 0.
    EXPECT_EQ(0, QorApiSupport_Experiment_QorToApi(nullptr, *r));
    EXPECT_EQ(0u, r->uiLevelCount);
}

TEST(RecordsExperiment, TimeOverSpectralOverZGivesTwoEntries)
{
    Tree tree(Chain({{SKzExperiment::eExpTimeLoop, 4, 1000.0},
                     {SKzExperiment::eExpSpectLoop, 2, 0},
                     {SKzExperiment::eExpZStackLoop, 9, 0.25}}));
    _QOREXPERIMENT r{};
    ASSERT_EQ(0, QorApiSupport_Experiment_QorToApi(*tree, r));
    // The spectral loop in the middle is skipped, so the Z loop becomes entry 1.
    ASSERT_EQ(2u, r.uiLevelCount);
    EXPECT_EQ(0u, r.sLevels[0].uiType);
    EXPECT_EQ(2u, r.sLevels[1].uiType);
    EXPECT_EQ(9u, r.sLevels[1].uiSize);
    EXPECT_EQ(0.25, r.sLevels[1].dValue);
}

TEST(RecordsExperiment, MoreLevelsThanTheRecordHoldsGiveNone)
{
    // 257 time levels, one more than the record's 256 entries.
    std::vector<LevelSpec> levels(257, LevelSpec{SKzExperiment::eExpTimeLoop, 1, 1.0});
    Tree tree(Chain(levels));
    auto r = Filled<_QOREXPERIMENT>(0x44);
    // Refused with −9, and the count is written as 0 over the fill.
    EXPECT_EQ(-9, QorApiSupport_Experiment_QorToApi(*tree, *r));
    EXPECT_EQ(0u, r->uiLevelCount);
    // 256 non-spectral levels with spectral ones between still fit.
    levels.resize(256);
    // 257 levels in total, but only 256 are non-spectral. The limit applies to host entries, not
    // to tree depth.
    levels.insert(levels.begin() + 10, LevelSpec{SKzExperiment::eExpSpectLoop, 1, 0});
    Tree fits(Chain(levels));
    EXPECT_EQ(0, QorApiSupport_Experiment_QorToApi(*fits, *r));
    EXPECT_EQ(256u, r->uiLevelCount);
}

TEST(RecordsExperiment, HostLevelsBuildAChainOutermostFirst)
{
    _QOREXPERIMENT r{};
    r.uiLevelCount = 3;
    // Types 0, 1 and 2 become a time loop, an XY position loop and a Z loop, in this order from
    // the outside in.
    r.sLevels[0] = {0, 10, 100.0};
    r.sLevels[1] = {1, 4, 123.0};
    r.sLevels[2] = {2, 5, 0.5};
    SKzExperiment* root = nullptr;
    ASSERT_EQ(0, QorApiSupport_Experiment_ApiToQor(r, root));
    Tree own(root);
    ASSERT_TRUE(root);
    EXPECT_EQ(3u, CKzExperimentAPI::GetExperimentCount(root));

    EXPECT_EQ(SKzExperiment::eExpTimeLoop, root->eType);
    const SKzExperiment::SKzExpTimeLoop& t = root->uLoopPars.sTimeLoop;
    EXPECT_EQ(10u, t.uiCount);
    EXPECT_EQ(100.0, t.dPeriod);
    EXPECT_EQ(0.0, t.dStart);
    // The duration is the period times (count − 1): 100 × 9 = 900.
    EXPECT_EQ(900.0, t.dDuration);
    EXPECT_EQ(10u, CKzExperimentAPI::GetLoopSize(root));

    const SKzExperiment* xy = CKzExperimentAPI::GetNextLevelExperiment(root, 0);
    ASSERT_TRUE(xy);
    EXPECT_EQ(SKzExperiment::eExpXYPosLoop, xy->eType);
    EXPECT_EQ(4u, CKzExperimentAPI::GetLoopSize(xy));

    const SKzExperiment* z = CKzExperimentAPI::GetNextLevelExperiment(xy, 0);
    ASSERT_TRUE(z);
    EXPECT_EQ(SKzExperiment::eExpZStackLoop, z->eType);
    const SKzExperiment::SKzExpZStackLoop& zs = z->uLoopPars.sZStackLoop;
    EXPECT_EQ(5u, zs.uiCount);
    EXPECT_EQ(2, zs.iType);
    // The Z range is centred on 0 and spans the step times (count − 1): 0.5 × 4 = 2, giving −1 to
    // 1.
    EXPECT_EQ(0.5, zs.dZStep);
    EXPECT_EQ(-1.0, zs.dZLow);
    EXPECT_EQ(1.0, zs.dZHigh);
    EXPECT_EQ(0.0, zs.dZHome);
    // Total images are the product of the loop sizes: 10 × 4 × 5 = 200.
    EXPECT_EQ(200u, CKzExperimentAPI::GetAllImagesCount(root));

    // And back: the same entries (the XY level reports no value).
    _QOREXPERIMENT back{};
    ASSERT_EQ(0, QorApiSupport_Experiment_QorToApi(*root, back));
    ASSERT_EQ(3u, back.uiLevelCount);
    // The XY entry's value of 123 is not kept; it comes back as 0.
    EXPECT_EQ(0.0, back.sLevels[1].dValue);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.sLevels[i].uiType, back.sLevels[i].uiType);
        EXPECT_EQ(r.sLevels[i].uiSize, back.sLevels[i].uiSize);
    }
    EXPECT_EQ(100.0, back.sLevels[0].dValue);
    EXPECT_EQ(0.5, back.sLevels[2].dValue);
}

TEST(RecordsExperiment, EmptyLoopsSpanNothing)
{
    struct Case {
        _QOREXPERIMENTLEVEL entry;
        double duration, low, high;
    } cases[] = {{{0, 0, 100.0}, 0.0, 0, 0}, {{0, 1, 100.0}, 0.0, 0, 0}, {{2, 0, 2.0}, 0, 0.0, 0.0},
                 {{2, 1, 2.0}, 0, 0.0, 0.0}, {{2, 4, 2.0}, 0, -3.0, 3.0}};
    for (const Case& c : cases) {
        SKzExperiment* lv = nullptr;
        ASSERT_EQ(0, QorApiSupport_ExperimentLevel_ApiToQor(c.entry, lv));
        Tree own(lv);
        if (c.entry.uiType == 0) {
            EXPECT_EQ(c.duration, lv->uLoopPars.sTimeLoop.dDuration) << c.entry.uiSize;
        } else {
            EXPECT_EQ(c.low, lv->uLoopPars.sZStackLoop.dZLow) << c.entry.uiSize;
            EXPECT_EQ(c.high, lv->uLoopPars.sZStackLoop.dZHigh) << c.entry.uiSize;
        }
    }
}

TEST(RecordsExperiment, HostRecordFailures)
{
    // A non-null, suitably aligned pointer value that no conversion can produce, so the checks can
    // see that root was left in place.
    SKzExperiment* const sentinel = reinterpret_cast<SKzExperiment*>(alignof(SKzExperiment));
    // No levels: root untouched.
    _QOREXPERIMENT r{};
    SKzExperiment* root = sentinel;
    EXPECT_EQ(0, QorApiSupport_Experiment_ApiToQor(r, root));
    EXPECT_EQ(sentinel, root);
    // More levels than the record holds: refused before anything is read.
    r.uiLevelCount = 257;
    // 257 levels are refused with −9 before any level is read, and root keeps its value.
    EXPECT_EQ(-9, QorApiSupport_Experiment_ApiToQor(r, root));
    EXPECT_EQ(sentinel, root);
    // An unknown type at a later level releases what was built.
    r.uiLevelCount = 3;
    r.sLevels[0] = {0, 2, 10.0};
    r.sLevels[1] = {2, 3, 1.0};
    // Type 3 is written towards the host for polar and custom loops, but it is refused when it
    // comes from the host.
    r.sLevels[2] = {3, 1, 0.0};
    root = nullptr;
    // The failure at the third level returns −4, and the two levels already built are released,
    // leaving root null.
    EXPECT_EQ(-4, QorApiSupport_Experiment_ApiToQor(r, root));
    EXPECT_EQ(nullptr, root);
    // An unknown type for one level leaves the level alone.
    SKzExperiment* lv = nullptr;
    EXPECT_EQ(-4, QorApiSupport_ExperimentLevel_ApiToQor(r.sLevels[2], lv));
    EXPECT_EQ(nullptr, lv);
    // A host XY count that would need gigabytes of positions is refused.
    _QOREXPERIMENTLEVEL huge{1, 0xFFFFFFFFu, 0};
    EXPECT_EQ(-4, QorApiSupport_ExperimentLevel_ApiToQor(huge, lv));
    EXPECT_EQ(nullptr, lv);
    // A huge time loop needs no per-item memory.
    _QOREXPERIMENTLEVEL longTime{0, 0xFFFFFFFFu, 1.0};
    // The same count is accepted for a time loop, since a time loop needs no per-item storage.
    ASSERT_EQ(0, QorApiSupport_ExperimentLevel_ApiToQor(longTime, lv));
    Tree own(lv);
    EXPECT_EQ(0xFFFFFFFFu, CKzExperimentAPI::GetLoopSize(lv));
    // The duration is (0xFFFFFFFF − 1) × 1.0 = 4294967294.
    EXPECT_EQ(4294967294.0, lv->uLoopPars.sTimeLoop.dDuration);
}

TEST(RecordsExperiment, ExistingRootIsRebuiltInPlace)
{
    // The root's old subtree is released (the sanitizer build checks it).
    SKzExperiment* root = Chain({{SKzExperiment::eExpXYPosLoop, 3, 0}, {SKzExperiment::eExpZStackLoop, 2, 1.0}});
    // The pointer is kept so the test can check that the rebuilt tree still starts at the same
    // root object.
    SKzExperiment* const same = root;
    _QOREXPERIMENT r{};
    r.uiLevelCount = 2;
    r.sLevels[0] = {0, 6, 50.0};
    r.sLevels[1] = {1, 2, 0};
    ASSERT_EQ(0, QorApiSupport_Experiment_ApiToQor(r, root));
    Tree own(root);
    EXPECT_EQ(same, root);
    EXPECT_EQ(SKzExperiment::eExpTimeLoop, root->eType);
    EXPECT_EQ(2u, CKzExperimentAPI::GetExperimentCount(root));
    // The root now holds a 6-item time loop over a 2-item XY loop: 6 × 2 = 12 images.
    EXPECT_EQ(12u, CKzExperimentAPI::GetAllImagesCount(root));
}

} // namespace
}  // namespace records_conversions_test
