// Optical filters, filter paths and fluorescent probes: placements, derived
// wavelengths and both stored forms, with golden texts of one path.
#include "meta_test_support.h"

#include "gnr_system/KzWavelengthColor.h"

#include <limits>
#include <vector>

namespace filter_test {

using namespace kzmt;

namespace {

// Quiet NaN used as a wavelength and as a weight, to check that searches and the excitation
// selection neither throw nor pick such a point.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fixture shared by every test here; SetUp runs PinLocale before each test body, so all
// number-to-text formatting checked below happens after that call.
class Optics : public ::testing::Test {
protected:
    void SetUp() override { PinLocale(); }
};

// ---- filters ------------------------------------------------------------------

TEST_F(Optics, NewFilterDefaults)
{
    // A default filter is expected to have empty names, placement 1, nature 0, spectrum type 7,
    // colour 0 and three empty spectra; the golden texts below rely on these same defaults for
    // fields they do not set.
    CKzOpticalFilter f;
    EXPECT_EQ(L"", W(f.m_sName));
    EXPECT_EQ(L"", W(f.m_sUserName));
    EXPECT_EQ(1u, (unsigned)f.GetPlacement());
    EXPECT_EQ(0u, (unsigned)f.m_eNature);
    EXPECT_EQ(7u, (unsigned)f.m_eSpctType);
    EXPECT_EQ(0u, f.m_uiColor);
    EXPECT_EQ(0u, f.m_ExcitationSpectrum.GetCount() + f.m_EmissionSpectrum.GetCount() + f.m_MirrorSpectrum.GetCount());

    CKzStringW name(L"FF01");
    CKzOpticalFilterSpectrum a = Band(450, 490), b = Line(520), c = Band(495, 800);
    CKzOpticalFilter g(name, CKzOpticalFilter::eOFPlacementCombined, (CKzOpticalFilter::EKzOpticalFilterNature)2,
                       (CKzOpticalFilter::EKzOpticalFilterSpctType)1, 0x123456, a, b, c);
    EXPECT_EQ(L"FF01", W(g.m_sName));
    EXPECT_EQ(L"FF01", W(g.m_sUserName));
    EXPECT_EQ(2u, (unsigned)g.m_eNature);
    EXPECT_EQ(1u, (unsigned)g.m_eSpctType);
    EXPECT_EQ(0x123456u, g.m_uiColor);
    EXPECT_TRUE(SameSpectrum(c, g.m_MirrorSpectrum));
    // SetName returns 0 and changes only m_sName, so the user name keeps the value from
    // construction.
    EXPECT_EQ(0, g.SetName(L"other"));
    EXPECT_EQ(L"other", W(g.m_sName));
    EXPECT_EQ(L"FF01", W(g.m_sUserName));
}

// Each placement exposes a fixed set of spectra: the getters return the member's address when the
// placement has that spectrum and nullptr otherwise.
TEST_F(Optics, SpectraCountByPlacement)
{
    // Expected spectra per placement: 1 and 4 have excitation only, 2 emission only, 3 all three,
    // 6 excitation and emission; 0, 5 and 7 have none.
    struct Case {
        unsigned placement;
        bool exc, em, mirror;
    } cases[] = {{1, true, false, false}, {2, false, true, false}, {3, true, true, true}, {4, true, false, false},
                 {6, true, true, false},  {0, false, false, false}, {5, false, false, false}, {7, false, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.placement);
        CKzOpticalFilter f = Filter(c.placement, Band(1, 2), Band(3, 4));
        // The const overloads are checked against the same table, so both getter sets must agree.
        const CKzOpticalFilter& cf = f;
        EXPECT_EQ(c.exc ? &f.m_ExcitationSpectrum : nullptr, f.GetExcitationSpectrum());
        EXPECT_EQ(c.em ? &f.m_EmissionSpectrum : nullptr, f.GetEmissionSpectrum());
        EXPECT_EQ(c.mirror ? &f.m_MirrorSpectrum : nullptr, f.GetMirrorSpectrum());
        EXPECT_EQ(c.exc ? &f.m_ExcitationSpectrum : nullptr, cf.GetExcitationSpectrum());
        EXPECT_EQ(c.em ? &f.m_EmissionSpectrum : nullptr, cf.GetEmissionSpectrum());
        EXPECT_EQ(c.mirror ? &f.m_MirrorSpectrum : nullptr, cf.GetMirrorSpectrum());
    }
}

// SetPlacement accepts only a switch between excitation (1) and emission (2), and it carries the
// spectrum across instead of leaving it in the old member.
TEST_F(Optics, SetPlacementMovesOnlyBetweenExcitationAndEmission)
{
    CKzOpticalFilter f;
    f.m_ExcitationSpectrum = Band(450, 490);
    // From placement 1 to emission: returns 0, placement becomes 2 and the old excitation band now
    // sits in m_EmissionSpectrum.
    EXPECT_EQ(0, f.SetPlacement(CKzOpticalFilter::eOFPlacementEmission));
    EXPECT_EQ(2u, (unsigned)f.GetPlacement());
    EXPECT_TRUE(SameSpectrum(Band(450, 490), f.m_EmissionSpectrum));
    f.m_EmissionSpectrum = Line(520);
    EXPECT_EQ(0, f.SetPlacement(CKzOpticalFilter::eOFPlacementExcitation));
    EXPECT_TRUE(SameSpectrum(Line(520), f.m_ExcitationSpectrum));
    // Every other target returns -4 and leaves the placement at 1; this includes 1 itself, so
    // asking for the current placement is also refused.
    for (unsigned p : {1u, 3u, 4u, 6u, 0u, 99u}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(-4, f.SetPlacement((CKzOpticalFilter::EKzOpticalFilterPlacement)p));
        EXPECT_EQ(1u, (unsigned)f.GetPlacement());
    }
    // The field is written directly to reach placement 3; from there even the emission target is
    // refused, so a switch needs a source placement of 1 or 2 as well as a target of 1 or 2.
    f.m_ePlacement = CKzOpticalFilter::eOFPlacementCombined;
    EXPECT_EQ(-4, f.SetPlacement(CKzOpticalFilter::eOFPlacementEmission));
    EXPECT_EQ(3u, (unsigned)f.GetPlacement());
}

// Copy construction, self-assignment and assignment into a default filter must all keep every
// field, including the mirror spectrum added after construction.
TEST_F(Optics, FilterCopiesAndSelfAssignment)
{
    CKzOpticalFilter f = Filter(3, Band(450, 490), Line(520), L"Cube");
    f.m_MirrorSpectrum = Band(495, 900);
    CKzOpticalFilter g(f);
    EXPECT_TRUE(SameFilter(f, g));
    CKzOpticalFilter& self = f;
    f = self;
    EXPECT_TRUE(SameFilter(g, f));
    CKzOpticalFilter h;
    h = f;
    EXPECT_TRUE(SameFilter(g, h));
}

// ---- paths: derived wavelengths ------------------------------------------------------

struct WlCase {
    // Label passed to SCOPED_TRACE so a failure names its case.
    const char* name;
    std::vector<CKzOpticalFilter> filters;
    // Expected emission low, high and mean wavelength for the path.
    double lowEm, highEm, meanEm;
    const wchar_t* text;   // null: the caller's text stays
    // Expected excitation low, high and mean; in the "placement 4" case only the mean is non-zero.
    double lowEx, highEx, meanEx;
};

// Runs the path's derived-wavelength getters and its emission text over each case, with the
// filters in the order listed.
TEST_F(Optics, PathDerivedWavelengths)
{
    // Empty spectrum used for the side a filter does not use.
    CKzOpticalFilterSpectrum none;
    // Three type-1 points peaking at 520; used alone as the emission, it gives zero wavelengths
    // and no text.
    CKzOpticalFilterSpectrum measured = Spec({{1, 500, 0.1}, {1, 520, 0.9}, {1, 560, 0.2}});
    // Worked example for the first case: emission Band(500, 550) gives low 500, high 550, mean
    // (500 + 550) / 2 = 525 and text "500.0 - 550.0"; excitation Band(450, 490) gives mean 470. A
    // backwards band keeps sorted bounds but its text follows the written order. A later emission
    // line (610) wins over an earlier band. A placement-3 point at -10 sets low and high but
    // leaves the mean at 0 and the text unchanged.
    WlCase cases[] = {
        {"excitation and emission bands", {Filter(1, Band(450, 490), none), Filter(2, none, Band(500, 550))},
         500, 550, 525, L"500.0 - 550.0", 450, 490, 470},
        {"placement 6 line outranks an emission band", {Filter(2, none, Band(500, 550)), Filter(6, Line(405), Line(405))},
         405, 405, 405, L"405.0", 405, 405, 405},
        {"emission band written backwards", {Filter(2, none, Spec({{2, 550, 1}, {3, 500, 1}}))},
         500, 550, 525, L"550.0 - 500.0", 0, 0, 0},
        {"emission point before emission band", {Filter(2, none, Band(500, 550)), Filter(2, none, Line(610))},
         610, 610, 610, L"610.0", 0, 0, 0},
        {"combined element", {Filter(3, Band(540, 580), Band(600, 650))}, 600, 650, 625, L"600.0 - 650.0", 540, 580, 560},
        {"combined point needs a positive range for text and mean", {Filter(3, none, Spec({{4, -10, 1}}))},
         -10, -10, 0, nullptr, 0, 0, 0},
        {"measured emission, no excitation", {Filter(2, none, measured)}, 0, 0, 0, nullptr, 0, 0, 0},
        {"measured emission with symbolic excitation falls to the sums",
         {Filter(1, Band(450, 490), none), Filter(2, none, measured), Filter(3, none, Band(400, 600))},
         400, 600, 500, L"400.0 - 600.0", 450, 490, 470},
        {"sums: emission above the excitation cut-off",
         {Filter(1, Band(450, 490), none), Filter(3, Spec({{9, 1, 1}, {9, 2, 1}, {9, 3, 1}}),
                                                   Spec({{2, 420, 1}, {3, 440, 1}, {2, 500, 1}, {3, 540, 1}, {4, 600, 1}}))},
         500, 540, 520, L"500.0 - 540.0", 450, 490, 470},
        {"sums: a line above the cut-off",
         {Filter(1, Band(450, 490), none), Filter(3, none, Spec({{2, 420, 1}, {3, 440, 1}, {4, 600, 1}}))},
         600, 600, 600, L"600.0", 450, 490, 470},
        {"sums: a final band start", {Filter(1, Line(488), none), Filter(3, none, Spec({{3, 400, 1}, {4, 410, 1}, {2, 500, 1}}))},
         500, 500, 500, L"500.0", 488, 488, 488},
        {"empty path", {}, 0, 0, 0, nullptr, 0, 0, 0},
        {"excitation point, placement 4 only in the mean", {Filter(4, Spec({{4, 561, 1}}), none)},
         0, 0, 0, nullptr, 0, 0, 561},
    };
    // In the "sums" cases the emission is taken above the excitation high bound: with excitation
    // 450-490, the band 420-440 is skipped and 500-540 is chosen. A lone line above the bound
    // (600) is taken next. A final band start with no end (500) is taken as a single point, while
    // the 410 line below 488 is ignored.
    for (WlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The path is built from a pointer and a count; for the empty case the vector's data()
        // with count 0 must give an empty path.
        CKzOpticalFilterPath p(c.filters.data(), (unsigned)c.filters.size());
        EXPECT_EQ(c.lowEm, p.GetLowEmissionWavelength());
        EXPECT_EQ(c.highEm, p.GetHightEmissionWavelength());
        EXPECT_EQ(c.meanEm, p.GetMeanEmissionWavelength());
        // The text is pre-filled so the cases with a null expected text can show that the
        // description leaves the caller's string untouched.
        CKzStringW text(L"unchanged");
        p.GetEmissionWavelengthDescription(text);
        EXPECT_EQ(c.text ? c.text : L"unchanged", W(text));
        EXPECT_EQ(c.lowEx, p.GetLowExcitationWavelength());
        EXPECT_EQ(c.highEx, p.GetHightExcitationWavelength());
        EXPECT_EQ(c.meanEx, p.GetMeanExcitationWavelength());
    }
}

// Checks how the mean excitation wavelength combines several filters and weights them by
// transmission values.
TEST_F(Optics, MeanExcitationWeighsTheFilters)
{
    // Empty spectrum for the emission side of the excitation filters.
    CKzOpticalFilterSpectrum none;
    struct Case {
        const char* name;
        std::vector<CKzOpticalFilter> filters;
        // Expected mean. Worked example for the first case: (400 × 1 + 500 × 3) / 4 = 475.
        double mean;
    } cases[] = {
        {"weighted by the first point's value",
         {Filter(1, Spec({{4, 400, 1}}), none), Filter(4, Spec({{4, 500, 3}}), none)}, (400 * 1 + 500 * 3) / 4.0},
        {"band middle", {Filter(3, Spec({{2, 440, 2}, {3, 460, 2}}), none), Filter(1, Spec({{4, 550, 2}}), none)}, 500},
        {"two points not a band: the first", {Filter(1, Spec({{4, 405, 1}, {4, 488, 1}}), none)}, 405},
        {"placement 6 single point first", {Filter(1, Line(405), none), Filter(6, Line(640), none)}, 640},
        {"zero weights: first filter's w", {Filter(1, Spec({{4, 405, 0}}), none), Filter(1, Spec({{4, 488, 0}}), none)}, 405},
        {"zero weights, first filter emission only", {Filter(2, none, Line(600)), Filter(1, Spec({{4, 488, 0}}), none)}, 0},
        {"three lines: first if it is a line", {Filter(1, Spec({{4, 405, 0}, {4, 488, 0}, {4, 561, 0}}), none)}, 405},
        {"three points, first not a line", {Filter(1, Spec({{2, 405, 0}, {3, 488, 0}, {4, 561, 0}}), none)}, 0},
        {"NaN weight", {Filter(1, Spec({{4, 405, kNaN}}), none)}, 405},
    };
    // Other cases: a placement-3 band 440-460 counts as its middle 450 with weight 2, so (450 × 2
    // + 550 × 2) / 4 = 500. Two lines that do not form a band give the first, 405. A placement-6
    // single point (640) overrides the earlier filter. With all weights zero the first filter's
    // value is used, or 0 when that filter has only emission. A NaN weight still yields 405.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKzOpticalFilterPath p(c.filters.data(), (unsigned)c.filters.size());
        EXPECT_EQ(c.mean, p.GetMeanExcitationWavelength());
    }
}

// Feeds NaN wavelengths and descending point orders into every placement; the results are not
// compared, so the test only requires that each getter returns and that the path still holds 5
// filters.
TEST_F(Optics, PathSearchesStayWithinHostileSpectra)
{
    // NaN and descending wavelengths through every search: bounded, no throw.
    CKzOpticalFilterSpectrum nan = Spec({{2, kNaN, 1}, {3, kNaN, 1}}), desc = Spec({{3, 600, 1}, {2, 500, 1}, {4, 400, 1}});
    // A single band-start point with no matching end.
    CKzOpticalFilterSpectrum lone = Spec({{2, 500, 1}});
    // Each bad spectrum appears on both sides and under placements 1, 3, 6, 2 and 4, so each
    // placement's search meets NaN, descending and unpaired input.
    std::vector<CKzOpticalFilter> f = {Filter(1, nan, desc), Filter(3, desc, nan), Filter(6, lone, lone),
                                       Filter(2, desc, lone), Filter(4, nan, nan)};
    CKzOpticalFilterPath p(f.data(), (unsigned)f.size());
    CKzStringW t;
    p.GetEmissionWavelengthDescription(t);
    (void)p.GetMeanEmissionWavelength();
    (void)p.GetLowEmissionWavelength();
    (void)p.GetHightEmissionWavelength();
    (void)p.GetMeanExcitationWavelength();
    (void)p.GetLowExcitationWavelength();
    (void)p.GetHightExcitationWavelength();
    // The count is the only checked value: five filters in, five out.
    EXPECT_EQ(5u, p.GetCount());
}

// Builds paths with the one-, two- and three-filter constructors and with a pointer and count,
// then checks that copies and assignments keep the storage as expected.
TEST_F(Optics, PathConstructionAndAssignment)
{
    CKzOpticalFilterSpectrum none;
    CKzOpticalFilter a = Filter(1, Band(450, 490), none, L"A"), b = Filter(2, none, Line(520), L"B"),
                     c = Filter(3, Line(1), Line(2), L"C");
    // A null pointer with count 5 gives an empty path, so the count is ignored when there is no
    // array.
    CKzOpticalFilterPath p1(a), p2(a, b), p3(a, b, c), p0(nullptr, 5);
    EXPECT_EQ(1u, p1.GetCount());
    EXPECT_EQ(2u, p2.GetCount());
    ASSERT_EQ(3u, p3.GetCount());
    EXPECT_EQ(0u, p0.GetCount());
    EXPECT_EQ(nullptr, p0.GetFilterPointer());
    // Indexing at or past the count returns nullptr instead of failing.
    EXPECT_EQ(nullptr, p3[3]);
    EXPECT_EQ(L"C", W(p3[2]->m_sName));
    // The filters are held in one contiguous block: p3[1] is the block pointer plus one.
    EXPECT_EQ(p3.GetFilterPointer() + 1, p3[1]);

    // The description is set so that copies and self-assignment can be seen to keep it.
    p3.m_sDescr = L"three";
    CKzOpticalFilter* before = p3.GetFilterPointer();
    CKzOpticalFilterPath q(p3);
    EXPECT_TRUE(SamePath(p3, q));
    q[0]->m_sName = L"changed";
    p3 = q;   // same count: filters assigned in place
    // The block address is unchanged, so an equal-count assignment reuses the storage and copies
    // the changed name into it.
    EXPECT_EQ(before, p3.GetFilterPointer());
    EXPECT_EQ(L"changed", W(p3[0]->m_sName));
    p3 = p1;   // other count: rebuilt
    EXPECT_TRUE(SamePath(p1, p3));
    CKzOpticalFilterPath& self = q;
    // Self-assignment must keep the three filters and the description.
    q = self;
    EXPECT_EQ(3u, q.GetCount());
    EXPECT_EQ(L"three", W(q.m_sDescr));
    // Assigning a default path empties the target.
    p3 = CKzOpticalFilterPath();
    EXPECT_EQ(0u, p3.GetCount());
}

// ---- persistence ----------------------------------------------------------------

CKzOpticalFilterPath ThreeFilterPath()
{
    // The excitation filter gets a user name and a colour that differ from the defaults, so a
    // loader that drops either field fails SameFilter.
    CKzOpticalFilter ex = Filter(1, Band(450, 490), CKzOpticalFilterSpectrum(), L"Ex 470/40");
    ex.m_sUserName = L"Excitation";
    ex.m_uiColor = 0xFF8000;
    // The cube (placement 3) gets excitation, measured emission and, next line, a mirror spectrum,
    // so all three spectrum slots are exercised.
    CKzOpticalFilter cube = Filter(3, Band(460, 480), Spec({{1, 500, 0.1}, {1, 525, 0.95}, {1, 560, 0.05}}), L"Cube");
    cube.m_MirrorSpectrum = Spec({{3, 495, 1}});
    // Non-default nature here and spectrum type 1 on the emission filter, so both enum fields are
    // round-tripped with values other than 0 and 7.
    cube.m_eNature = (CKzOpticalFilter::EKzOpticalFilterNature)5;
    CKzOpticalFilter em = Filter(2, CKzOpticalFilterSpectrum(), Band(500, 550), L"Em 525/50");
    em.m_eSpctType = (CKzOpticalFilter::EKzOpticalFilterSpctType)1;
    CKzOpticalFilterPath p(ex, cube, em);
    // The description contains a non-ASCII character, so both stored forms must carry it through
    // unchanged.
    p.m_sDescr = L"GFP path \u00e9";
    return p;
}

// Saves and loads one filter and whole paths in the variant form (through ThroughXml) and in the
// lite form, and compares the results field by field.
TEST_F(Optics, RecordsSurviveBothFormsFieldByField)
{
    CKzOpticalFilterPath path = ThreeFilterPath();
    {
        SCOPED_TRACE("filter with three spectra");
        // Index 1 is the cube, the only filter whose three spectra are all set.
        const CKzOpticalFilter& f = *path[1];
        CKzVariant node(CKzListVariant(), L"f");
        EXPECT_EQ(0, CKzOpticalFilter::SaveToVariant(node, f));
        CKzOpticalFilter x, l;
        // The load reads the node after ThroughXml has processed it, not the node as saved.
        EXPECT_EQ(0, CKzOpticalFilter::LoadFromVariant(x, ThroughXml(node)));
        EXPECT_TRUE(SameFilter(f, x));
        // LiteRoundTrip takes a writer callback and a reader callback; the load result is checked
        // inside the reader.
        LiteRoundTrip([&](CKzLiteVariantW& w) { EXPECT_EQ(0, CKzOpticalFilter::SaveToLiteVariant(w, f)); },
                      [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzOpticalFilter::LoadFromLiteVariant(l, r)); });
        EXPECT_TRUE(SameFilter(f, l));
    }
    // The full path and a heap-allocated empty path are each round-tripped; the empty one is
    // deleted at the end of its pass.
    for (const CKzOpticalFilterPath* p : {&path, new CKzOpticalFilterPath()}) {
        SCOPED_TRACE(p->GetCount());
        CKzVariant node(CKzListVariant(), L"p");
        EXPECT_EQ(0, CKzOpticalFilterPath::SaveToVariant(node, *p));
        // Both targets start with one filter, so a load of the empty path has to shrink them to
        // zero rather than keep what was there.
        CKzOpticalFilterPath x(*path[0]), l(*path[0]);
        EXPECT_EQ(0, CKzOpticalFilterPath::LoadFromVariant(x, ThroughXml(node)));
        EXPECT_TRUE(SamePath(*p, x));
        LiteRoundTrip([&](CKzLiteVariantW& w) { EXPECT_EQ(0, CKzOpticalFilterPath::SaveToLiteVariant(w, *p)); },
                      [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzOpticalFilterPath::LoadFromLiteVariant(l, r)); });
        EXPECT_TRUE(SamePath(*p, l));
        if (p != &path) delete p;
    }
    {
        // The names-only writer stores no placement, which the reader checks, and the loaded
        // filter gets both the name and the user name.
        SCOPED_TRACE("names only");
        CKzOpticalFilter n;
        LiteRoundTrip([&](CKzLiteVariantW& w) { EXPECT_EQ(0, CKzOpticalFilter::SaveUserNameToLiteVariant(w, *path[0])); },
                      [&](CKzLiteVariantR& r) {
                          EXPECT_FALSE(r.IsValueSet(L"m_ePlacement"));
                          EXPECT_EQ(0, CKzOpticalFilter::LoadUserNameFromLiteVariant(n, r));
                      });
        EXPECT_EQ(L"Ex 470/40", W(n.m_sName));
        EXPECT_EQ(L"Excitation", W(n.m_sUserName));
    }
}

// Golden fragments, written from the record tables.
std::string XU(const char* n, const char* v) { return std::string("<") + n + " runtype=\"kz_uint32\" value=\"" + v + "\"/>"; }
// The X helpers build the expected variant-form XML tags: a self-closing value tag with its
// runtype, an opening list tag (XL) and a closing tag (XE).
std::string XD(const char* n, const char* v) { return std::string("<") + n + " runtype=\"double\" value=\"" + v + "\"/>"; }
std::string XS(const char* n, const char* v) { return std::string("<") + n + " runtype=\"CKzStringW\" value=\"" + v + "\"/>"; }
std::string XB(const char* n, const char* v) { return std::string("<") + n + " runtype=\"bool\" value=\"" + v + "\"/>"; }
// Opening tag of a list element; the runtype names the record kind, for example RKzOpticalFilter.
std::string XL(const char* n, const char* rt) { return std::string("<") + n + " runtype=\"" + rt + "\">"; }
std::string XE(const char* n) { return std::string("</") + n + ">"; }

// Wide-string forms of the same tags for the lite output; LL always uses the CKzListVariant
// runtype.
std::wstring LU(const wchar_t* n, const wchar_t* v) { return std::wstring(L"<") + n + L" runtype=\"kz_uint32\" value=\"" + v + L"\"/>"; }
std::wstring LD(const wchar_t* n, const wchar_t* v) { return std::wstring(L"<") + n + L" runtype=\"double\" value=\"" + v + L"\"/>"; }
std::wstring LS(const wchar_t* n, const wchar_t* v) { return std::wstring(L"<") + n + L" runtype=\"CKzStringW\" value=\"" + v + L"\"/>"; }
std::wstring LB(const wchar_t* n, const wchar_t* v) { return std::wstring(L"<") + n + L" runtype=\"bool\" value=\"" + v + L"\"/>"; }
std::wstring LL(const wchar_t* n) { return std::wstring(L"<") + n + L" runtype=\"CKzListVariant\">"; }
std::wstring LE(const wchar_t* n) { return std::wstring(L"</") + n + L">"; }

// Compares the exact saved texts of a two-filter path against tags built from the record tables,
// once in each stored form.
TEST_F(Optics, PathGoldenTexts)
{
    // Colour 255 and user names that differ from the names make each field visible in the expected
    // text.
    CKzOpticalFilter ex = Filter(1, Band(450, 490), CKzOpticalFilterSpectrum(), L"Ex");
    ex.m_sUserName = L"Excite";
    ex.m_uiColor = 255;
    CKzOpticalFilter em = Filter(2, CKzOpticalFilterSpectrum(), Line(520), L"Em");
    em.m_sUserName = L"Emit";
    em.m_eNature = (CKzOpticalFilter::EKzOpticalFilterNature)3;
    em.m_eSpctType = (CKzOpticalFilter::EKzOpticalFilterSpctType)1;
    CKzOpticalFilterPath path(ex, em);
    path.m_sDescr = L"Cy5 path";

    // In the variant form an empty spectrum still writes uiCount 0 and one zeroed Point0 inside
    // pPoint, followed by bPoints false.
    const std::string emptyX = XU("uiCount", "0") + XL("pPoint", "CKzListVariant") + XL("Point0", "RKzOFSpectrumPoint") +
                               XU("eType", "0") + XD("dWavelength", "0") + XD("dTValue", "0") + XE("Point0") +
                               XE("pPoint") + XB("bPoints", "false");
    // Each filter is written as a "no_name" child of m_pFilter, with m_sUserName before m_sName;
    // Band(450, 490) is written as two points of eType 2 and 3, and Line(520) as one point of
    // eType 4.
    const std::string xml =
        XL("path", "RKzOpticalFilterPath") + XS("m_sDescr", "Cy5 path") + XU("m_uiCount", "2") +
        XL("m_pFilter", "CKzListVariant") +
        /* filter 0, unnamed */ XL("no_name", "RKzOpticalFilter") + XS("m_sUserName", "Excite") + XS("m_sName", "Ex") +
        XU("m_ePlacement", "1") + XU("m_eNature", "0") + XU("m_eSpctType", "7") + XU("m_uiColor", "255") +
        XL("m_ExcitationSpectrum", "RKzOpticalFilterSpectrum") + XU("uiCount", "2") + XL("pPoint", "CKzListVariant") +
        XL("Point0", "RKzOFSpectrumPoint") + XU("eType", "2") + XD("dWavelength", "450") + XD("dTValue", "1") +
        XE("Point0") + XL("Point1", "RKzOFSpectrumPoint") + XU("eType", "3") + XD("dWavelength", "490") +
        XD("dTValue", "1") + XE("Point1") + XE("pPoint") + XB("bPoints", "false") + XE("m_ExcitationSpectrum") +
        XL("m_EmissionSpectrum", "RKzOpticalFilterSpectrum") + emptyX + XE("m_EmissionSpectrum") +
        XL("m_MirrorSpectrum", "RKzOpticalFilterSpectrum") + emptyX + XE("m_MirrorSpectrum") + XE("no_name") +
        /* filter 1, unnamed */ XL("no_name", "RKzOpticalFilter") + XS("m_sUserName", "Emit") + XS("m_sName", "Em") +
        XU("m_ePlacement", "2") + XU("m_eNature", "3") + XU("m_eSpctType", "1") + XU("m_uiColor", "0") +
        XL("m_ExcitationSpectrum", "RKzOpticalFilterSpectrum") + emptyX + XE("m_ExcitationSpectrum") +
        XL("m_EmissionSpectrum", "RKzOpticalFilterSpectrum") + XU("uiCount", "1") + XL("pPoint", "CKzListVariant") +
        XL("Point0", "RKzOFSpectrumPoint") + XU("eType", "4") + XD("dWavelength", "520") + XD("dTValue", "1") +
        XE("Point0") + XE("pPoint") + XB("bPoints", "false") + XE("m_EmissionSpectrum") +
        XL("m_MirrorSpectrum", "RKzOpticalFilterSpectrum") + emptyX + XE("m_MirrorSpectrum") + XE("no_name") +
        XE("m_pFilter") + XE("path");
    // The node's own name "path" becomes the outer tag.
    CKzVariant node(CKzListVariant(), L"path");
    CKzOpticalFilterPath::SaveToVariant(node, path);
    // Xml(node) must match byte for byte, so any change in field order or number formatting breaks
    // this check.
    EXPECT_EQ(xml, Xml(node));

    // In the lite form an empty spectrum writes an empty pPoint level, with no Point0 and no
    // doubles.
    const std::wstring emptyL = LU(L"uiCount", L"0") + LL(L"pPoint") + LE(L"pPoint") + LB(L"bPoints", L"false");
    // Lite doubles carry fifteen decimals, so 1 becomes "1.000000000000000" and 450 becomes
    // "450.000000000000000".
    const std::wstring one = L"1.000000000000000";
    const std::wstring lite =
        LL(L"path") + LS(L"m_sDescr", L"Cy5 path") + LU(L"m_uiCount", L"2") + LL(L"m_pFilter") +
        LL(L"no_name") + LS(L"m_sUserName", L"Excite") + LS(L"m_sName", L"Ex") + LU(L"m_ePlacement", L"1") +
        LU(L"m_eNature", L"0") + LU(L"m_eSpctType", L"7") + LU(L"m_uiColor", L"255") + LL(L"m_ExcitationSpectrum") +
        LU(L"uiCount", L"2") + LL(L"pPoint") + LL(L"Point0") + LU(L"eType", L"2") +
        LD(L"dWavelength", L"450.000000000000000") + LD(L"dTValue", one.c_str()) + LE(L"Point0") + LL(L"Point1") +
        LU(L"eType", L"3") + LD(L"dWavelength", L"490.000000000000000") + LD(L"dTValue", one.c_str()) + LE(L"Point1") +
        LE(L"pPoint") + LB(L"bPoints", L"false") + LE(L"m_ExcitationSpectrum") + LL(L"m_EmissionSpectrum") + emptyL +
        LE(L"m_EmissionSpectrum") + LL(L"m_MirrorSpectrum") + emptyL + LE(L"m_MirrorSpectrum") + LE(L"no_name") +
        LL(L"no_name") + LS(L"m_sUserName", L"Emit") + LS(L"m_sName", L"Em") + LU(L"m_ePlacement", L"2") +
        LU(L"m_eNature", L"3") + LU(L"m_eSpctType", L"1") + LU(L"m_uiColor", L"0") + LL(L"m_ExcitationSpectrum") +
        emptyL + LE(L"m_ExcitationSpectrum") + LL(L"m_EmissionSpectrum") + LU(L"uiCount", L"1") + LL(L"pPoint") +
        LL(L"Point0") + LU(L"eType", L"4") + LD(L"dWavelength", L"520.000000000000000") + LD(L"dTValue", one.c_str()) +
        LE(L"Point0") + LE(L"pPoint") + LB(L"bPoints", L"false") + LE(L"m_EmissionSpectrum") +
        LL(L"m_MirrorSpectrum") + emptyL + LE(L"m_MirrorSpectrum") + LE(L"no_name") + LE(L"m_pFilter") + LE(L"path");
    // LiteTag wraps whatever the writer produces in a level named "path".
    EXPECT_EQ(lite, LiteTag(L"path", [&](CKzLiteVariantW& w) { CKzOpticalFilterPath::SaveToLiteVariant(w, path); }));

    // An empty path writes no filter level.
    EXPECT_EQ(LL(L"p") + LS(L"m_sDescr", L"") + LU(L"m_uiCount", L"0") + LE(L"p"),
              LiteTag(L"p", [](CKzLiteVariantW& w) { CKzOpticalFilterPath::SaveToLiteVariant(w, CKzOpticalFilterPath()); }));
}

// Checks how many filters each loader creates when the stored count and the stored filters
// disagree.
TEST_F(Optics, PathLoadersFollowThePresentFilters)
{
    CKzOpticalFilterPath path = ThreeFilterPath();
    // Variant: the children decide, "m_uiCount" does not.
    CKzVariant node(CKzListVariant(), L"p");
    // An empty path is saved and its count is then overwritten with 3; the loader still produces 0
    // filters and clears the 3 that got held.
    CKzOpticalFilterPath::SaveToVariant(node, CKzOpticalFilterPath());
    node[L"m_uiCount"] = 3u;
    CKzOpticalFilterPath got(path);
    EXPECT_EQ(0, CKzOpticalFilterPath::LoadFromVariant(got, node));
    EXPECT_EQ(0u, got.GetCount());
    CKzOpticalFilterPath::SaveToVariant(node, path);
    // A count of 0xFFFFFFFF is ignored: three children are present, so three filters are loaded.
    node[L"m_uiCount"] = 0xFFFFFFFFu;
    // Child 1 is replaced by an integer. It still counts as a filter slot, loads as a default
    // filter, and filter 2 is unaffected.
    node[L"m_pFilter"][1] = CKzVariant(7);   // a child that is no filter stays a default filter
    EXPECT_EQ(0, CKzOpticalFilterPath::LoadFromVariant(got, node));
    ASSERT_EQ(3u, got.GetCount());
    EXPECT_TRUE(SameFilter(CKzOpticalFilter(), *got[1]));
    EXPECT_TRUE(SameFilter(*path[2], *got[2]));
    // A bare list node makes both loaders return -4, and the path keeps its three filters
    // afterwards.
    CKzVariant wrong(CKzListVariant(), L"x");
    EXPECT_EQ(-4, CKzOpticalFilterPath::LoadFromVariant(got, wrong));
    EXPECT_EQ(-4, CKzOpticalFilter::LoadFromVariant(*got[0], wrong));
    EXPECT_EQ(3u, got.GetCount());

    // Lite: the smaller of "m_uiCount" and the filter levels present.
    struct Case {
        const char* name;
        unsigned stored;
        // A value of -1 means no "m_pFilter" level is written, which gives 0 filters.
        int levels;   // -1: no "m_pFilter" level
        unsigned expected;
    } cases[] = {{"huge count", 0xFFFFFFFFu, 2, 2}, {"count below levels", 1, 3, 1}, {"no level", 5, -1, 0},
                 {"zero count", 0, 2, 0}, {"empty level", 3, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each target starts as a copy of the three-filter path, so any shrinking shows in the
        // count.
        CKzOpticalFilterPath l(path);
        LiteRoundTrip(
            [&](CKzLiteVariantW& w) {
                w.Set(L"d", L"m_sDescr");
                w.Set(c.stored, L"m_uiCount");
                if (c.levels < 0) return;
                w.LevelBegin(L"m_pFilter");
                for (int i = 0; i < c.levels; ++i) {
                    // Each filter goes in its own unnamed level, in path order.
                    w.LevelBegin(L"");
                    CKzOpticalFilter::SaveToLiteVariant(w, *path[(unsigned)i]);
                    w.LevelEnd();
                }
                w.LevelEnd();
            },
            [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzOpticalFilterPath::LoadFromLiteVariant(l, r)); });
        ASSERT_EQ(c.expected, l.GetCount());
        for (unsigned i = 0; i < c.expected; ++i) EXPECT_TRUE(SameFilter(*path[i], *l[i]));
        // The description is read in every case, even when no filter level exists.
        EXPECT_EQ(L"d", W(l.m_sDescr));
    }

    // A filter level without spectra keeps the spectra it had.
    CKzOpticalFilter f = *path[1];
    // A level that holds only m_sName sets the name, clears the user name to "" and placement to
    // 0, but leaves the spectra as they were, as the mirror check shows.
    LiteRoundTrip([](CKzLiteVariantW& w) { w.Set(L"N", L"m_sName"); },
                  [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzOpticalFilter::LoadFromLiteVariant(f, r)); });
    EXPECT_EQ(L"N", W(f.m_sName));
    EXPECT_EQ(L"", W(f.m_sUserName));
    EXPECT_EQ(0u, (unsigned)f.m_ePlacement);
    EXPECT_TRUE(SameSpectrum(path[1]->m_MirrorSpectrum, f.m_MirrorSpectrum));
}

// ---- probes -------------------------------------------------------------------

TEST_F(Optics, ProbeConstructors)
{
    // A default probe has colour 0xFFFFFF and is not valid.
    CKzFluorescentProbe d;
    EXPECT_EQ(0xFFFFFFu, d.m_uiColor);
    EXPECT_FALSE(d.IsValid());

    CKzStringW name(L"GFP");
    // The (name, excitation, emission) constructor turns both wavelengths into lines and takes its
    // colour from KZ_RGBFromWavelength at the emission wavelength, 520.
    CKzFluorescentProbe p(name, 488, 520);
    unsigned c520 = 0;
    KZ_RGBFromWavelength(&c520, 520);
    EXPECT_EQ(c520, p.m_uiColor);
    EXPECT_TRUE(SameSpectrum(Line(488), *p.GetExcitationSpectrum()));
    EXPECT_TRUE(SameSpectrum(Line(520), *p.GetEmissionSpectrum()));
    EXPECT_EQ(488, p.GetExcitationWavelength());
    EXPECT_EQ(520, p.GetEmissionWavelength());
    EXPECT_TRUE(p.IsValid());
    double peak = 0, lo = 0, hi = 0;
    // For a line, the peak is the line's own wavelength, and so is the low FWHM bound, as the
    // excitation check (lo == 488) shows.
    EXPECT_EQ(0, p.GetEmissionPeakAndFwhm(peak, lo, hi));
    EXPECT_EQ(520, peak);
    EXPECT_EQ(0, p.GetExcitationPeakAndFwhm(peak, lo, hi));
    EXPECT_EQ(488, lo);

    // The overload with an explicit colour stores that colour instead of deriving one.
    CKzFluorescentProbe q(name, 0x00FF00, 561, 600);
    EXPECT_EQ(0x00FF00u, q.m_uiColor);
    CKzOpticalFilterSpectrum ex = Band(470, 490), em = Band(500, 550);
    // With spectra given, the emission wavelength of Band(500, 550) is its middle, 525.
    CKzFluorescentProbe r(name, 7, ex, em);
    EXPECT_TRUE(SameSpectrum(em, r.m_EmissionSpectrum));
    EXPECT_EQ(525, r.GetEmissionWavelength());

    CKzFluorescentProbe s(r);
    EXPECT_TRUE(SameProbe(r, s));
    CKzFluorescentProbe& self = s;
    s = self;
    EXPECT_TRUE(SameProbe(r, s));
    // Deleting the emission spectrum clears its bPoints and makes the copy invalid, while r stays
    // valid, so the copy does not share spectra with r.
    EXPECT_EQ(0, s.DeleteEmissionSpectrum());
    EXPECT_FALSE(s.IsValid());
    EXPECT_FALSE(s.m_EmissionSpectrum.bPoints);
    EXPECT_TRUE(r.IsValid());
}

// Each spectrum is used as both excitation and emission, and both getters must give the same
// wavelength.
TEST_F(Optics, ProbeWavelengthOfASpectrum)
{
    struct Case {
        const char* name;
        CKzOpticalFilterSpectrum s;
        // Expected wavelength. "Peak found": the maximum 5 lies at 510 and 520, giving 515. "No
        // half point": (500 × 3 + 510 × 5 + 521 × 1) / 9 = 507.89, rounded to 508. Two equal
        // weights at 500 and 501 give 500.5, which rounds up to 501. A single point keeps 512.5
        // unrounded.
        double w;
    } cases[] = {
        {"peak found", Spec({{1, 500, 1}, {1, 510, 5}, {1, 520, 5}, {1, 530, 2}}), 515},
        {"no half point: weighted mean rounded", Spec({{1, 500, 3}, {1, 510, 5}, {1, 521, 1}}), 508},
        {"weighted mean half rounds up", Spec({{1, 500, 1}, {1, 501, 1}}), 501},
        {"one measured point", Spec({{1, 512.5, 1}}), 512.5},
        {"band", Band(500, 550), 525},
        {"symbolic without peak: weighted", Spec({{9, 400, 1}, {9, 600, 3}}), 550},
        {"values sum to 0", Spec({{9, 400, 1}, {9, 600, -1}}), 0},
        {"huge weighted mean stays exact", Spec({{9, 1e300, 1}, {9, 1e300, 1}}), 1e300},
        {"empty", CKzOpticalFilterSpectrum(), 0},
    };
    // Symbolic points weight their wavelengths: (400 × 1 + 600 × 3) / 4 = 550. Values that sum to
    // 0 give 0. Two points at 1e300 must return exactly 1e300. An empty spectrum gives 0.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKzStringW n;
        CKzOpticalFilterSpectrum none;
        CKzFluorescentProbe p(n, 0, c.s, c.s);
        EXPECT_EQ(c.w, p.GetEmissionWavelength());
        EXPECT_EQ(c.w, p.GetExcitationWavelength());
    }
}

// SelectExcitation returns the index of the candidate wavelength where the excitation spectrum is
// highest, or -1 when no candidate qualifies.
TEST_F(Optics, SelectExcitation)
{
    CKzStringW n;
    CKzOpticalFilterSpectrum ex = Spec({{1, 450, 0.2}, {1, 488, 0.9}, {1, 561, 0.4}, {1, 600, 0.1}}), em;
    // Flat spectrum, 0.5 at both ends, used to check how equal values are resolved.
    CKzOpticalFilterSpectrum flat = Spec({{1, 450, 0.5}, {1, 600, 0.5}});
    CKzFluorescentProbe p(n, 0, ex, em), f(n, 0, flat, em);
    struct Case {
        CKzFluorescentProbe* p;
        std::vector<double> w;
        int count;
        // Expected index. With ex, 488 (0.9) beats 561 (0.4), so the result follows 488's
        // position: 1, then 2. With the flat spectrum, 488 and 561 tie and 405 lies outside
        // 450-600, so the first in-range candidate, 1, is returned. 405 and 640 are both outside,
        // giving -1.
        int expected;
    } cases[] = {
        {&p, {405, 488, 561}, 3, 1}, {&p, {405, 561, 488}, 3, 2}, {&f, {405, 488, 561}, 3, 1}, {&p, {405, 640}, 2, -1},
        {&p, {561, 488}, 1, 0},      {&p, {488}, 0, -1},          {&p, {488}, -5, -1},       {&p, {kNaN, 600}, 2, 1},
    };
    // Only the first count entries are read: count 1 gives 0, a count of 0 or below gives -1, and
    // a NaN candidate is skipped in favour of 600.
    for (Case& c : cases) EXPECT_EQ(c.expected, c.p->SelectExcitation(c.w.data(), c.count));
    // A null array gives -1 even with a positive count.
    EXPECT_EQ(-1, p.SelectExcitation(nullptr, 3));
}

TEST_F(Optics, ProbeSurvivesBothForms)
{
    // The name contains <, >, & and quotes, so both stored forms must carry these characters back
    // intact.
    CKzStringW n(L"Alexa <488> & \"co\"");
    CKzOpticalFilterSpectrum ex = Spec({{1, 450, 0.2}, {1, 488, 0.9}}), em = Band(500, 550);
    CKzFluorescentProbe p(n, 0x102030, ex, em);
    CKzVariant node(CKzListVariant(), L"probe");
    EXPECT_EQ(0, CKzFluorescentProbe::SaveToVariant(node, p));
    CKzFluorescentProbe x, l;
    EXPECT_EQ(0, CKzFluorescentProbe::LoadFromVariant(x, ThroughXml(node)));
    EXPECT_TRUE(SameProbe(p, x));
    // The probe's lite form uses SaveToVariantNew and LoadFromVariantNew.
    LiteRoundTrip([&](CKzLiteVariantW& w) { EXPECT_EQ(0, CKzFluorescentProbe::SaveToVariantNew(w, p)); },
                  [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzFluorescentProbe::LoadFromVariantNew(l, r)); });
    EXPECT_TRUE(SameProbe(p, l));

    // A level without the emission spectrum keeps the one the probe had.
    CKzFluorescentProbe keep(p);
    // Only the name and an excitation level are written. The load sets the name, resets the colour
    // to 0, replaces the excitation and keeps the emission spectrum the probe had.
    LiteRoundTrip([](CKzLiteVariantW& w) {
                      w.Set(L"X", L"m_sName");
                      w.LevelBegin(L"m_ExcitationSpectrum");
                      CKzOpticalFilterSpectrum::SaveToVariantNew(w, Line(405));
                      w.LevelEnd();
                  },
                  [&](CKzLiteVariantR& r) { EXPECT_EQ(0, CKzFluorescentProbe::LoadFromVariantNew(keep, r)); });
    EXPECT_EQ(L"X", W(keep.m_sName));
    EXPECT_EQ(0u, keep.m_uiColor);
    EXPECT_TRUE(SameSpectrum(Line(405), keep.m_ExcitationSpectrum));
    EXPECT_TRUE(SameSpectrum(em, keep.m_EmissionSpectrum));

    // A bare list node returns -4, and the probe's name stays "X", so nothing is overwritten.
    CKzVariant wrong(CKzListVariant(), L"x");
    EXPECT_EQ(-4, CKzFluorescentProbe::LoadFromVariant(keep, wrong));
    EXPECT_EQ(L"X", W(keep.m_sName));
}

} // namespace
}  // namespace filter_test
