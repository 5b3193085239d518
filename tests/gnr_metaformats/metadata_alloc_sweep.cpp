// Every allocation of the description forms of the picture metadata model is
// failed in turn (tests/numerics/failing_allocator.h): the frame metadata
// record with its plane set, the plane set alone and the custom description,
// saved and loaded in the lite form, the variant form and the variant's XML
// text, copied, and edited through the custom description's preset calls and
// setters; the operations that build plane sets; the tagged custom data.
//
// For each failure point: the call reports the failure (-3, or std::bad_alloc
// caught here) and leaves what it worked on as its rules say, or what it made
// is exactly what an unhindered run makes; and no block outlives what the
// call made.
#include "../numerics/failing_allocator.h"

#include "gnr_metaformats/CKzCustomData.h"
#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzRangeMask.h"
#include "gnr_system/CKzSerializerXMLString.h"
#include "gnr_system/CKzVariant.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace metadata_alloc_sweep {

namespace {

using Desc = CKzCustomDescription;

// The result of a run in which std::bad_alloc reached the test.
constexpr int kThrew = 1000;
// ... from a call that reports memory failures with -3 (never accepted).
constexpr int kCallThrew = 1001;

bool Reported(int rc) { return rc == KZ_ERR_OUT_OF_MEMORY || rc == kThrew; }

std::string Bytes(const CKzLiteVariantR& r)
{
    return r.GetSize() ? std::string(reinterpret_cast<const char*>(r.GetData()), r.GetSize()) : std::string();
}

// What one armed run made: the call's code and the object it filled.
template <class T>
struct Made {
    int rc = 0;
    std::unique_ptr<T> obj;
};

// Runs fill(obj) on a fresh T; bad_alloc (also from the construction) gives kThrew.
template <class T, class Fill>
Made<T> Make(Fill&& fill)
{
    Made<T> m;
    try {
        m.obj.reset(new T());
        m.rc = fill(*m.obj);
    } catch (const std::bad_alloc&) {
        m.rc = kThrew;
    }
    return m;
}

// A copy of src made by T's copy constructor; bad_alloc gives kThrew.
template <class T>
Made<T> MakeCopy(const T& src)
{
    Made<T> m;
    try {
        m.obj.reset(new T(src));
    } catch (const std::bad_alloc&) {
        m.rc = kThrew;
    }
    return m;
}

// Hands a saved blob to out. A save that reported success with a writer
// that failed to grow leaves out empty (and so differs from the reference);
// the hand-over itself needs memory too, and reports with a null blob.
int Finish(CKzLiteVariantW& w, int rc, CKzLiteVariantR& out)
{
    const bool wasWhole = !w.HasFailed();
    if (!w.Finalize(out) && wasWhole && rc == KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    return rc;
}

// A fresh node to save into. Its default name needs memory too: a node that
// could not get it counts as a failure of the run's own preparation.
Made<CKzVariant> MakeNode(const std::function<int(CKzVariant&)>& save)
{
    Made<CKzVariant> m = Make<CKzVariant>([&](CKzVariant& v) {
        if (std::wcscmp(v.GetName().GetString(), L"no_name") != 0) throw std::bad_alloc();
        return save(v);
    });
    return m;
}

struct Verdict {
    long n;
    int rc;
    bool same;  // the object's form equals the reference
    bool kept;  // after a reported failure: the object is left as it should be
    long leaked;
};

// Sweeps make() over every stride-th failure point. form() turns what a run
// made into comparable text (unarmed); what() names the sweep. A run that
// reports the failure must leave its object as leftAfterFailure (if given)
// accepts. After each run, `after` (if any) restores shared inputs.
// Returns the failing runs.
template <class T, class MakeFn>
long SweepForm(const char* what, long stride, MakeFn make, const std::function<std::string(const T&)>& form,
               const std::string& reference, const std::function<bool(const T&)>& leftAfterFailure = {},
               const std::function<void()>& after = {})
{
    std::vector<Verdict> verdicts;
    verdicts.reserve(1 << 16);
    long reported = 0;
    const long runs = failalloc::SweepEvery(
        stride, [&] { return make(); },
        [&](Made<T>& m, const failalloc::Tally& t, long n) {
            Verdict v{n, m.rc, false, true, 0};
            if (m.rc == 0 && m.obj) v.same = form(*m.obj) == reference;
            if (Reported(m.rc) && m.obj && leftAfterFailure) v.kept = leftAfterFailure(*m.obj);
            // Count what releasing the object gives back: together with the
            // run's balance, nothing may remain.
            failalloc::Arm(0);
            m.obj.reset();
            const failalloc::Tally f = failalloc::Disarm();
            v.leaked = t.live + f.live;
            if (after) after();
            if (verdicts.size() < verdicts.capacity()) verdicts.push_back(v);
        });
    for (const Verdict& v : verdicts) {
        if (Reported(v.rc)) {
            ++reported;
            EXPECT_TRUE(v.kept) << what << ": failure point " << v.n << " reported " << v.rc
                                << " but left a half-made result";
        } else
            EXPECT_TRUE(v.rc == 0 && v.same) << what << ": failure point " << v.n << " returned " << v.rc
                                             << " with other output";
        EXPECT_EQ(0, v.leaked) << what << ": failure point " << v.n << " (result " << v.rc << ")";
    }
    EXPECT_GT(runs, 0) << what;
    EXPECT_GT(reported, 0) << what;
    return runs;
}

// Sweeps a lite save into a fresh writer: the blob it finalises is exactly
// the reference, or the save reports the failure.
long SweepLiteSave(const char* what, const std::function<int(CKzLiteVariantW&)>& save, const std::string& reference)
{
    return SweepForm<CKzLiteVariantR>(
        what, failalloc::kLargeStride,
        [&] {
            return Make<CKzLiteVariantR>([&](CKzLiteVariantR& out) {
                CKzLiteVariantW w;
                return Finish(w, save(w), out);
            });
        },
        [](const CKzLiteVariantR& r) { return Bytes(r); }, reference);
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

void Pin()
{
    setlocale(LC_NUMERIC, "C");
    setlocale(LC_CTYPE, "C");
}

CKzOpticalFilterSpectrum Band(double from, double to)
{
    CKzOpticalFilterSpectrum s;
    SKzOFSpectrumPoint a{SKzOFSpectrumPoint::eOFPointBandStart, from, 0.9};
    SKzOFSpectrumPoint b{SKzOFSpectrumPoint::eOFPointBandEnd, to, 0.9};
    s.AddPoint(a);
    s.AddPoint(b);
    return s;
}

CKzOpticalFilter Filter(const wchar_t* name, CKzOpticalFilter::EKzOpticalFilterPlacement placement, double from,
                        double to)
{
    CKzStringW n(name);
    CKzOpticalFilterSpectrum ex = Band(from, to), em = Band(from + 50, to + 60), mirror(from + 30, SKzOFSpectrumPoint::eOFPointLine);
    return CKzOpticalFilter(n, placement, CKzOpticalFilter::eOFNatureUnknown, CKzOpticalFilter::eOFSpctTypeDefault,
                            0x00FF8040u, ex, em, mirror);
}

// Two planes (a colour plane after a mono one) over two sample settings,
// with probes, filter paths, names, physical variables and a custom text.
void FillMetadata(SKzPictureMetadata& md)
{
    md.dTimeAbsolute = 2460123.25;
    md.dTimeMSec = 1234.5;
    md.dXPos = 10.5;
    md.dYPos = -20.25;
    md.uiRow = 3;
    md.uiCol = 4;
    md.dZPos = 7.75;
    md.bZPosAbsolute = true;
    md.dAngle = 90;
    md.dTemperK = 310.15;
    SKzPictureMetadata::SetCalibration(md, 0.125, 1.0, L"Plan Apo 60x", 1.0, 1.0, 1.0, 2.0);
    md.dObjectiveMag = 60;
    md.dObjectiveNA = 1.4;
    md.dRefractIndex1 = 1.515;
    md.dRefractIndex2 = 1.33;
    md.wsCustomData = L"custom text";
    md.ePictureXAxis = 2;
    md.ePictureYAxis = 3;
    md.dTimeAxisCalibration = 0.5;
    md.dZAxisCalibration = 0.25;
    md.dStgLgCT12 = 0.5;
    md.pPhysicalVar = new SKzPhysicalVar[2];
    md.uiPhysicalVarCount = 2;
    md.pPhysicalVar[0].wsName = L"Pressure";
    md.pPhysicalVar[0].uiIntepretation = 1;
    md.pPhysicalVar[0].dValue = 101.3;
    md.pPhysicalVar[1].wsName = L"Humidity";
    md.pPhysicalVar[1].dValue = 45;

    SKzPicturePlanes& s = md.sPicturePlanes;
    ASSERT_EQ(0, SKzPicturePlanes::Alloc(s, 2, 2));
    s.uiCompCount = 4;
    s.sDescription = L"a channel and a colour plane";
    s.eRepresentation = 2;
    for (unsigned i = 0; i < 2; ++i) {
        SKzPicturePlaneDesc& d = s.pPlanes[i];
        d.uiCompCount = i ? 3 : 1;
        d.uiSampleIndex = i;
        d.uiModalityMask = i ? 0x102 : 0x201;
        d.uiColor = 0x102030u * (i + 1);
        d.sDescription = i ? L"Colour" : L"FITC";
        d.dAcqTime = 12.5 * (i + 1);
        d.dPinholeDiameter = 1.5;
        d.iChannelSeriesIndex = static_cast<int>(i);
        d.dObjCalibration1to1 = 6.45;
        d.sizeObjFullChip = {1392, 1040};
        CKzStringW probe(L"Alexa 488");
        d.pFluorescentProbe = CKzFluorescentProbe(probe, 0x00FF00u, 495u, 519u);
        if (i == 0)
            d.pFilterPath = CKzOpticalFilterPath(Filter(L"Ex", CKzOpticalFilter::eOFPlacementExcitation, 470, 490),
                                                 Filter(L"Em", CKzOpticalFilter::eOFPlacementEmission, 500, 550));
        else
            d.pFilterPath = CKzOpticalFilterPath(Filter(L"BF", CKzOpticalFilter::eOFPlacementSingle, 400, 700));
        d.pFilterPath.m_sDescr = L"path";
    }
    for (unsigned k = 0; k < 2; ++k) {
        SKzSampleSetting& q = s.pSamples[k];
        SKzSampleSetting::SetOCName(q, 1, CKzStringW(k ? L"BF" : L"FITC"));
        SKzSampleSetting::SetOCName(q, 4, CKzStringW(L"Ex 488"));
        q.sSpecSettings = L"spectral";
        q.dExposureTime = 100.0 * (k + 1);
        const unsigned char scan[6] = {1, 2, 3, 4, 5, 6};
        q.baScanArea.SetData(scan, sizeof scan, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        q.matCameraToStage.SetIdentity();
        q.dRelayLensZoom = 1.5;
    }
}

std::string LiteForm(const std::function<int(CKzLiteVariantW&)>& save)
{
    CKzLiteVariantW w;
    EXPECT_EQ(0, save(w));
    CKzLiteVariantR r;
    w.Finalize(r);
    return Bytes(r);
}

std::string XmlOf(const CKzVariant& v)
{
    CKzStringA s;
    CKzSerializerXMLString::VariantToXML_UTF8(s, v);
    return std::string(s.GetString(), static_cast<size_t>(s.GetLength()));
}

int SaveMd(CKzLiteVariantW& w, const SKzPictureMetadata& md) { return SKzPictureMetadata::SaveToLiteVariant(w, md); }

// The metadata record's lite form: what every load and copy is compared by.
std::string MdForm(const SKzPictureMetadata& md)
{
    return LiteForm([&](CKzLiteVariantW& w) { return SaveMd(w, md); });
}

// A lite blob handed to a sweep as its input.
struct Blob {
    CKzLiteVariantR r;
    explicit Blob(const std::function<int(CKzLiteVariantW&)>& save)
    {
        CKzLiteVariantW w;
        EXPECT_EQ(0, save(w));
        w.Finalize(r);
    }
};

// The lite form of a lone plane set: a root level "R" holding its records.
int SavePlanesInLevel(CKzLiteVariantW& w, const SKzPicturePlanes& s)
{
    if (w.LevelBegin(L"R") != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    const int rc = SKzPicturePlanes::SaveToLiteVariant(w, s);
    const int end = w.LevelEnd();
    return rc ? rc : end;
}

std::string PlanesForm(const SKzPicturePlanes& s)
{
    return LiteForm([&](CKzLiteVariantW& w) { return SavePlanesInLevel(w, s); });
}

// A metadata record that a failed copy or load left: it cannot pass for a
// frame description, for it holds no planes and no physical variables.
bool HoldsNoPlanes(const SKzPictureMetadata& md)
{
    return md.sPicturePlanes.uiCount == 0 && !md.sPicturePlanes.pPlanes && md.sPicturePlanes.uiSampleCount == 0 &&
           !md.sPicturePlanes.pSamples && md.uiPhysicalVarCount == 0 && !md.pPhysicalVar;
}

// Plane sets are released by their holder: a swept object carries one.
struct Holder {
    SKzPicturePlanes s;
    ~Holder() { SKzPicturePlanes::Free(s); }
};

class MetadataSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        Pin();
        FillMetadata(md);
    }
    SKzPictureMetadata md;
};

TEST_F(MetadataSweep, LiteFormSavesAndLoadsWholeOrReportsIt)
{
    const std::string reference = MdForm(md);
    ASSERT_GT(reference.size(), 1000u);
    SweepLiteSave("metadata lite save", [&](CKzLiteVariantW& w) { return SaveMd(w, md); }, reference);

    Blob in([&](CKzLiteVariantW& w) { return SaveMd(w, md); });
    {
        // The reader keeps its last text: one unhindered load sizes it.
        SKzPictureMetadata warm;
        ASSERT_EQ(0, SKzPictureMetadata::LoadFromLiteVariant(warm, in.r));
        ASSERT_EQ(reference, MdForm(warm));
        in.r.Reset();
    }
    SweepForm<SKzPictureMetadata>(
        "metadata lite load", failalloc::kLargeStride,
        [&] {
            return Make<SKzPictureMetadata>(
                [&](SKzPictureMetadata& out) { return SKzPictureMetadata::LoadFromLiteVariant(out, in.r); });
        },
        MdForm, reference, HoldsNoPlanes, [&] { in.r.Reset(); });
}

TEST_F(MetadataSweep, VariantFormSavesAndLoadsWholeOrReportsIt)
{
    CKzVariant node;
    ASSERT_EQ(0, SKzPictureMetadata::SaveToVariant(node, md));
    const std::string xml = XmlOf(node);
    SweepForm<CKzVariant>(
        "metadata variant save", failalloc::kLargeStride,
        [&] { return MakeNode([&](CKzVariant& v) { return SKzPictureMetadata::SaveToVariant(v, md); }); },
        XmlOf, xml);

    SKzPictureMetadata back;
    ASSERT_EQ(0, SKzPictureMetadata::LoadFromVariant(back, node));
    const std::string reference = MdForm(back);
    SweepForm<SKzPictureMetadata>(
        "metadata variant load", failalloc::kLargeStride,
        [&] {
            return Make<SKzPictureMetadata>(
                [&](SKzPictureMetadata& out) { return SKzPictureMetadata::LoadFromVariant(out, node); });
        },
        MdForm, reference, HoldsNoPlanes);
}

TEST_F(MetadataSweep, XmlFormSavesAndLoadsWholeOrReportsIt)
{
    CKzVariant node;
    ASSERT_EQ(0, SKzPictureMetadata::SaveToVariant(node, md));
    CKzStringA doc;
    ASSERT_EQ(0, CKzSerializerXMLString::VariantToDocument_UTF8(doc, node));
    const std::string text(doc.GetString(), static_cast<size_t>(doc.GetLength()));
    SweepForm<CKzStringA>(
        "metadata XML save", failalloc::kLargeStride,
        [&] {
            return Make<CKzStringA>([&](CKzStringA& out) {
                CKzVariant v;
                const int rc = SKzPictureMetadata::SaveToVariant(v, md);
                return rc ? rc : CKzSerializerXMLString::VariantToDocument_UTF8(out, v);
            });
        },
        [](const CKzStringA& s) { return std::string(s.GetString(), static_cast<size_t>(s.GetLength())); }, text);

    SKzPictureMetadata back;
    {
        CKzVariant parsed;
        ASSERT_EQ(0, CKzSerializerXMLString::VariantFromXML_UTF8(parsed, doc));
        ASSERT_EQ(0, SKzPictureMetadata::LoadFromVariant(back, parsed));
    }
    const std::string reference = MdForm(back);
    SweepForm<SKzPictureMetadata>(
        "metadata XML load", failalloc::kLargeStride,
        [&] {
            return Make<SKzPictureMetadata>([&](SKzPictureMetadata& out) {
                CKzVariant parsed;
                const int rc = CKzSerializerXMLString::VariantFromXML_UTF8(parsed, doc);
                return rc ? rc : SKzPictureMetadata::LoadFromVariant(out, parsed);
            });
        },
        MdForm, reference, HoldsNoPlanes);
}

TEST_F(MetadataSweep, CopiesAreWholeOrReported)
{
    const std::string reference = MdForm(md);
    SweepForm<SKzPictureMetadata>(
        "metadata Copy", failalloc::kLargeStride,
        [&] {
            return Make<SKzPictureMetadata>([&](SKzPictureMetadata& out) { return SKzPictureMetadata::Copy(out, md); });
        },
        MdForm, reference, HoldsNoPlanes);
    // A copy over a record with arrays of the same counts reuses them.
    SKzPictureMetadata other;
    FillMetadata(other);
    other.sPicturePlanes.pPlanes[1].sDescription = L"other";
    SweepForm<SKzPictureMetadata>(
        "metadata Copy over a record", failalloc::kLargeStride,
        [&] {
            return Make<SKzPictureMetadata>([&](SKzPictureMetadata& out) {
                const int rc = SKzPictureMetadata::Copy(out, other);
                return rc ? rc : SKzPictureMetadata::Copy(out, md);
            });
        },
        MdForm, reference, HoldsNoPlanes);
    // The copy constructor throws rather than make an incomplete copy.
    SweepForm<SKzPictureMetadata>(
        "metadata copy constructor", failalloc::kLargeStride, [&] { return MakeCopy(md); }, MdForm, reference);
}

TEST_F(MetadataSweep, PlaneSetAloneInBothForms)
{
    const SKzPicturePlanes& s = md.sPicturePlanes;
    const std::string reference = PlanesForm(s);
    auto form = [](const Holder& h) { return PlanesForm(h.s); };
    // A failed load or copy leaves the set empty (it was empty before).
    auto empty = [](const Holder& h) {
        return h.s.uiCount == 0 && !h.s.pPlanes && h.s.uiSampleCount == 0 && !h.s.pSamples;
    };
    SweepLiteSave("plane set lite save", [&](CKzLiteVariantW& w) { return SavePlanesInLevel(w, s); }, reference);

    Blob in([&](CKzLiteVariantW& w) { return SavePlanesInLevel(w, s); });
    auto load = [&](Holder& h) {
        if (in.r.LevelBegin(L"R") != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
        const int rc = SKzPicturePlanes::LoadFromLiteVariant(h.s, in.r);
        in.r.LevelEnd();
        return rc;
    };
    {
        Holder warm;
        ASSERT_EQ(0, load(warm));
        ASSERT_EQ(reference, PlanesForm(warm.s));
        in.r.Reset();
    }
    SweepForm<Holder>(
        "plane set lite load", failalloc::kLargeStride, [&] { return Make<Holder>(load); }, form, reference, empty,
        [&] { in.r.Reset(); });

    CKzVariant node;
    ASSERT_EQ(0, SKzPicturePlanes::SaveToVariant(node, s));
    SweepForm<CKzVariant>(
        "plane set variant save", failalloc::kLargeStride,
        [&] { return MakeNode([&](CKzVariant& v) { return SKzPicturePlanes::SaveToVariant(v, s); }); },
        XmlOf, XmlOf(node));
    Holder back;
    ASSERT_EQ(0, SKzPicturePlanes::LoadFromVariant(back.s, node));
    SweepForm<Holder>(
        "plane set variant load", failalloc::kLargeStride,
        [&] { return Make<Holder>([&](Holder& h) { return SKzPicturePlanes::LoadFromVariant(h.s, node); }); }, form,
        PlanesForm(back.s), empty);
    SweepForm<Holder>(
        "plane set Copy", failalloc::kLargeStride,
        [&] { return Make<Holder>([&](Holder& h) { return SKzPicturePlanes::Copy(h.s, s); }); }, form, reference,
        empty);
}

// The operations that build plane sets from plane sets: each on a copy of the
// fixture's set, whole, or reported with the set as it was (an operation
// answering a plane count reports by leaving the count unchanged).
TEST_F(MetadataSweep, PlaneSetOperationsAreWholeOrLeaveTheSet)
{
    const SKzPicturePlanes& src = md.sPicturePlanes;
    const std::string original = PlanesForm(src);
    CKzRangeMask tail(4, 1, 3, 1);  // the colour plane's components
    CKzRangeMask split(4, 0, 2, 1);  // the mono plane and part of the colour plane
    const unsigned order[2] = {1, 0};
    // Each op: its result as a code (0, -3, or another code the reference gives too).
    struct Case {
        const char* name;
        std::function<int(SKzPicturePlanes&)> op;
        bool keepsSet;  // a failure leaves the set as it was
    } cases[] = {
        {"Copy of the first planes", [&](SKzPicturePlanes& s) { return SKzPicturePlanes::Copy(s, src, 1); }, true},
        {"CopyPlane", [&](SKzPicturePlanes& s) { return SKzPicturePlanes::CopyPlane(s, 0, src, 1); }, false},
        {"AddPlane", [&](SKzPicturePlanes& s) { return SKzPicturePlanes::AddPlane(s, src, 1); }, true},
        {"MergePlanes",
         [&](SKzPicturePlanes& s) {
             SKzPicturePlanes& other = const_cast<SKzPicturePlanes&>(src);
             return SKzPicturePlanes::MergePlanes(s, other, true) == 4 ? 0 : KZ_ERR_OUT_OF_MEMORY;
         },
         true},
        {"MergePlanes by mask",
         [&](SKzPicturePlanes& s) {
             SKzPicturePlanes& other = const_cast<SKzPicturePlanes&>(src);
             return SKzPicturePlanes::MergePlanes(s, other, split, true) == 5 ? 0 : KZ_ERR_OUT_OF_MEMORY;
         },
         true},
        {"ExtractPlanesEx",
         [&](SKzPicturePlanes& s) {
             SKzPicturePlanes& other = const_cast<SKzPicturePlanes&>(src);
             return SKzPicturePlanes::ExtractPlanesEx(s, other, tail, true) == 1 ? 0 : KZ_ERR_OUT_OF_MEMORY;
         },
         true},
        {"ExpandRGBPlanes",
         [&](SKzPicturePlanes& s) {
             SKzPicturePlanes& other = const_cast<SKzPicturePlanes&>(src);
             return SKzPicturePlanes::ExpandRGBPlanes(s, other, tail) == 4 ? 0 : KZ_ERR_OUT_OF_MEMORY;
         },
         true},
        {"ExtractReorderedPlanes",
         [&](SKzPicturePlanes& s) {
             return SKzPicturePlanes::ExtractReorderedPlanes(s, const_cast<SKzPicturePlanes&>(src), order, false);
         },
         true},
        {"MakeRGB", [&](SKzPicturePlanes& s) { return SKzPicturePlanes::MakeRGB(s); }, true},
    };
    for (const Case& c : cases) {
        Holder expected;
        ASSERT_EQ(0, SKzPicturePlanes::Copy(expected.s, src)) << c.name;
        ASSERT_EQ(0, c.op(expected.s)) << c.name;
        SweepForm<Holder>(
            c.name, 1,
            [&] {
                return Make<Holder>([&](Holder& h) {
                    const int rc = SKzPicturePlanes::Copy(h.s, src);
                    return rc ? rc : c.op(h.s);
                });
            },
            [](const Holder& h) { return PlanesForm(h.s); }, PlanesForm(expected.s),
            [&](const Holder& h) {
                // The copy it starts from may have failed: then the set is empty.
                return !c.keepsSet || PlanesForm(h.s) == original || (h.s.uiCount == 0 && !h.s.pPlanes);
            });
    }
}

// ---------------------------------------------------------------------------
// Custom description
// ---------------------------------------------------------------------------

// One item of every class, with presets and labels.
Desc SampleForm()
{
    Desc f;
    f.SetName(L"Acquisition form");
    Desc::CKzLabel check(L"Checked", 1);
    check.SetID(11);
    check.SetDescription(L"Was the sample checked?");
    f << check;
    Desc::CKzNumber gain(L"Gain", 2.5, L"dB");
    gain.SetNumberFormat(Desc::CKzItem::eKzExponent, 2);
    f << gain;
    f << Desc::CKzText(L"Operator", L"somebody");
    f << Desc::CKzLongText(L"Notes", L"a longer text about the sample and what was done");
    CKzStringW labels[3] = {L"low", L"medium", L"high"};
    f << Desc::CKzSelection(L"Level", 1, 3, labels);
    f << Desc::CKzDate(L"Prepared", CKzDateTime(1600000000000LL));
    EXPECT_EQ(0, f.StorePreset(0, L"Morning"));
    for (auto* i : f) i->SetNumber(3);
    EXPECT_EQ(0, f.StorePreset(1, L"Evening"));
    return f;
}

int SaveDesc(CKzLiteVariantW& w, const Desc& f) { return f.SaveToLiteVariant(w); }

std::string DescForm(const Desc& f)
{
    return LiteForm([&](CKzLiteVariantW& w) { return SaveDesc(w, f); });
}

// The form's stored level with one more entry of a class this library does
// not know, whose first record is a text level.
int SaveWithUnknown(CKzLiteVariantW& w, const Desc& f)
{
    if (w.LevelBegin(L"CKzCustomDescription") != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    w.Set(f.GetName(), L"sName");
    w.LevelBegin(L"vData");
    for (const Desc::CKzItem* i : f) i->SaveToLiteVariant(w);
    w.LevelBegin(L"CKzHostText");
    Desc::CKzText(L"Host", L"kept as written").SaveToLiteVariant(w);
    w.Set(7, L"iHostOnly");
    w.LevelEnd();
    w.LevelEnd();
    w.LevelEnd();
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

TEST(CustomDescriptionSweep, LiteFormSavesAndLoadsWholeOrReportsIt)
{
    Pin();
    const Desc form = SampleForm();
    const std::string reference = DescForm(form);
    SweepLiteSave("custom description save", [&](CKzLiteVariantW& w) { return SaveDesc(w, form); }, reference);

    Blob in([&](CKzLiteVariantW& w) { return SaveWithUnknown(w, form); });
    std::string loaded;
    {
        Desc warm;
        ASSERT_EQ(0, warm.LoadFromLiteVariant(in.r));
        ASSERT_EQ(form.size() + 1, warm.size());
        loaded = DescForm(warm);
        in.r.Reset();
    }
    SweepForm<Desc>(
        "custom description load", failalloc::kLargeStride,
        [&] { return Make<Desc>([&](Desc& d) { return d.LoadFromLiteVariant(in.r); }); }, DescForm, loaded,
        [](const Desc& d) { return d.size() == 0 && *d.GetName() == 0; }, [&] { in.r.Reset(); });
}

TEST(CustomDescriptionSweep, CopiesAreWholeOrThrow)
{
    Pin();
    const Desc form = SampleForm();
    const std::string reference = DescForm(form);
    SweepForm<Desc>(
        "custom description copy constructor", failalloc::kLargeStride, [&] { return MakeCopy(form); }, DescForm,
        reference);
    // Assignment over a form with items: whole, or the target as it was.
    SweepForm<Desc>(
        "custom description assignment", failalloc::kLargeStride,
        [&] {
            return Make<Desc>([&](Desc& d) {
                d << Desc::CKzText(L"Old", L"old text");
                d = form;
                return 0;
            });
        },
        DescForm, reference,
        [](const Desc& d) { return d.size() == 0 || (d.size() == 1 && std::wcscmp(d[0].GetName(), L"Old") == 0); });
}

// Every item of d as in one of two forms: the call changed it wholly or not at all.
bool EachItemAsIn(const Desc& d, const Desc& before, const Desc& after)
{
    if (d.size() != before.size() || d.size() != after.size()) return false;
    if (std::wcscmp(d.GetName(), before.GetName()) != 0 && std::wcscmp(d.GetName(), after.GetName()) != 0)
        return false;
    for (size_t k = 0; k < d.size(); ++k) {
        const Desc::CKzItem& i = d[k];
        if (i.Compare(&before[k], false) != 0 && i.Compare(&after[k], false) != 0) return false;
    }
    return true;
}

bool Either(const wchar_t* text, const wchar_t* a, const wchar_t* b)
{
    return std::wcscmp(text, a) == 0 || std::wcscmp(text, b) == 0;
}

TEST(CustomDescriptionSweep, PresetCallsAndSettersAreWholeOrReported)
{
    Pin();
    const Desc form = SampleForm();
    const std::string original = DescForm(form);
    const Desc::CKzText elsewhere(L"Source", L"a text from another form");
    // What a reported failure leaves.
    enum Left {
        kItemWise,  // each item changed wholly or not at all
        kFields,    // each field the setters of item 2 touch set wholly or left
        kAsItWas,   // the form as it was (a call that changes one field)
    };
    // The item at k as the class the fixture put there (null for a copy that
    // came out short).
    auto item = [](Desc& d, size_t k) { return k < d.size() ? *(d.begin() + (long)k) : nullptr; };
    struct Case {
        const char* name;
        std::function<int(Desc&)> call;
        Left left;
    } cases[] = {
        {"StorePreset", [](Desc& d) { return d.StorePreset(2, L"Night shift"); }, kItemWise},
        {"SwapPreset", [](Desc& d) { return d.SwapPreset(0, 1); }, kItemWise},
        {"RenamePreset", [](Desc& d) { return d.RenamePreset(1, L"Late evening"); }, kItemWise},
        {"SetName", [](Desc& d) { return d.SetName(L"A new name for the form"); }, kItemWise},
        {"item setters",
         [](Desc& d) {
             if (d.size() < 3) return -99;   // an incomplete copy
             Desc::CKzItem* i = *(d.begin() + 2);
             int rc = i->SetName(L"Operator on duty");
             if (rc == 0) rc = i->SetDescription(L"who ran the acquisition");
             if (rc == 0) rc = i->SetText(L"somebody else entirely");
             return rc;
         },
         kFields},
        {"SetUnit",
         [&](Desc& d) {
             auto* n = dynamic_cast<Desc::CKzNumber*>(item(d, 1));
             return n ? n->SetUnit(L"decibel over a milliwatt") : -99;
         },
         kAsItWas},
        {"SetSelectionLabel past the labels",
         [&](Desc& d) {
             auto* l = dynamic_cast<Desc::CKzSelection*>(item(d, 4));
             return l ? l->SetSelectionLabel(6, L"beyond every level") : -99;
         },
         kAsItWas},
        {"SetNumber of a text",
         [&](Desc& d) {
             Desc::CKzItem* t = item(d, 2);
             return t ? t->SetNumber(4242.0) : -99;
         },
         kAsItWas},
        {"SetValue of a text from another form's",
         [&](Desc& d) {
             Desc::CKzItem* t = item(d, 2);
             return t ? t->SetValue(&elsewhere) : -99;
         },
         kAsItWas},
        {"SetText of a date",
         [&](Desc& d) {
             Desc::CKzItem* t = item(d, 5);
             return t ? t->SetText(L"2021-03-04 05:06:07") : -99;
         },
         kAsItWas},
    };
    for (const Case& c : cases) {
        Desc expected(form);
        ASSERT_EQ(0, c.call(expected)) << c.name;
        ASSERT_TRUE(original != DescForm(expected)) << c.name;  // the call changes the form
        std::function<bool(const Desc&)> kept = [&](const Desc& d) { return EachItemAsIn(d, form, expected); };
        if (c.left == kFields)
            kept = [&](const Desc& d) {
                // Each setter sets its field wholly or leaves it.
                const Desc::CKzItem& i = d[2];
                return Either(i.GetName(), form[2].GetName(), expected[2].GetName()) &&
                       Either(i.GetDescription(), form[2].GetDescription(), expected[2].GetDescription()) &&
                       Either(i.GetText(), form[2].GetText(), expected[2].GetText());
            };
        else if (c.left == kAsItWas)
            kept = [&](const Desc& d) { return DescForm(d) == original; };
        SweepForm<Desc>(
            c.name, 1,
            [&] {
                Made<Desc> m = MakeCopy(form);
                if (!m.obj) return m;
                // These calls report with -3: std::bad_alloc must not pass.
                try {
                    m.rc = c.call(*m.obj);
                } catch (const std::bad_alloc&) {
                    m.rc = kCallThrew;
                }
                return m;
            },
            DescForm, DescForm(expected), kept);
    }
}

// ---------------------------------------------------------------------------
// Tagged custom data
// ---------------------------------------------------------------------------

using CD = CKzCustomData;

// Every tag with its description, unit and values.
std::string DataForm(const CD& d)
{
    std::wstring t;
    for (unsigned k = 0; k < d.GetCustomDataCount(); ++k) {
        CD::EKzCustomDataType type;
        CKzStringW name, desc, unit;
        bool vector = false;
        d.GetCustomDataDescription(k, &type, &name, &desc, &unit, &vector);
        t += std::wstring(name.GetString()) + L"|" + desc.GetString() + L"|" + unit.GetString() + L"|" +
             std::to_wstring(type) + L"|";
        const unsigned n = d.GetCount(name.GetString());
        for (unsigned i = 0; i < (vector ? n : 1); ++i) {
            CKzStringW text;
            int iv = 0;
            double dv = 0;
            if (vector) {
                d.Get(name.GetString(), i, &text);
                d.Get(name.GetString(), i, &iv);
                d.Get(name.GetString(), i, &dv);
            } else {
                d.Get(name.GetString(), &text);
                d.Get(name.GetString(), &iv);
                d.Get(name.GetString(), &dv);
            }
            t += std::wstring(text.GetString()) + L"," + std::to_wstring(iv) + L"," + std::to_wstring(dv) + L";";
        }
        t += L"\n";
    }
    return std::string(reinterpret_cast<const char*>(t.data()), t.size() * sizeof(wchar_t));
}

void FillData(CD& d)
{
    ASSERT_EQ(0, d.AddInt(L"Camera_Gain", L"gain of the camera", L"dB", false));
    ASSERT_EQ(0, d.Set(L"Camera_Gain", 12));
    ASSERT_EQ(0, d.AddDouble(L"Temperature", L"stage temperature", L"K", true));
    for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(0, d.Set(L"Temperature", i, 300.5 + i));
    ASSERT_EQ(0, d.AddString(L"Operator", L"who acquired", nullptr, false));
    ASSERT_EQ(0, d.Set(L"Operator", L"somebody"));
    ASSERT_EQ(0, d.AddString(L"Wells", L"well of each frame", nullptr, true));
    for (unsigned i = 0; i < 3; ++i) ASSERT_EQ(0, d.Set(L"Wells", i, i ? L"B2" : L"A1"));
}

TEST(CustomDataSweep, DescriptionCopiesAndMergesAreWholeOrReported)
{
    Pin();
    CD data;
    FillData(data);
    CKzVariant node;
    ASSERT_EQ(0, data.SaveToVariant(node));
    SweepForm<CKzVariant>(
        "custom data description save", 1,
        [&] { return MakeNode([&](CKzVariant& v) { return data.SaveToVariant(v); }); }, XmlOf, XmlOf(node));
    CD described;
    ASSERT_EQ(0, described.LoadFromVariant(node));
    SweepForm<CD>(
        "custom data description load", 1,
        [&] { return Make<CD>([&](CD& d) { return d.LoadFromVariant(node); }); }, DataForm, DataForm(described),
        [](const CD& d) { return d.GetCustomDataCount() == 0; });
    SweepForm<CD>(
        "custom data copy constructor", 1, [&] { return MakeCopy(data); }, DataForm, DataForm(data));
    // Merging a store into an empty one and then into itself, and taking
    // every second element of the result.
    auto merge = [&](CD& d) {
        const int rc = d.AddCustomData(&data);
        return rc ? rc : d.AddCustomData(&d);
    };
    CD merged;
    ASSERT_EQ(0, merge(merged));
    SweepForm<CD>(
        "custom data merge", 1, [&] { return Make<CD>(merge); }, DataForm, DataForm(merged));
    CKzRangeMask every2(6, 0, 5, 2);
    CD slice;
    ASSERT_EQ(0, merged.GetSlice(slice, every2));
    SweepForm<CD>(
        "custom data slice", 1, [&] { return Make<CD>([&](CD& d) { return merged.GetSlice(d, every2); }); },
        DataForm, DataForm(slice));
}

}  // namespace
}  // namespace metadata_alloc_sweep
