// Every allocation of the LUT parameters' forms is failed in turn
// (tests/numerics/failing_allocator.h): the variant form, its XML text and
// the lite forms of every parameter class, saved and loaded, the compatible
// copy, copies and assignments, and the automatic contrast of the older
// parameters. At each failure point the call either reports it (-3, or
// std::bad_alloc from a constructor or an assignment) keeping nothing, or
// gives exactly what an unhindered run gives; nothing leaks either way.
#include "../numerics/failing_allocator.h"

#include "gnr_picture/CKzLutParam.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/SKzLut.h"
#include "gnr_picture/SKzLutParam.h"
#include "gnr_system/CKzLiteVariant.h"
#include "gnr_system/CKzSerializerXMLString.h"
#include "gnr_system/CKzVariant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <vector>

namespace lutparam_alloc_sweep {

namespace {

using Spectral = SKzLutParam::SKzLUTDataSpectral;

// Both codes are positive, so neither can be mistaken for 0 or for the negative codes the calls
// return.
constexpr int kThrew = 1000;       // std::bad_alloc reached the caller
// A save that returned 0 while its writer had refused records. The sweep treats it as a failure
// with the wrong code.
constexpr int kSilentLoss = 1001;  // a save returned 0 with records refused

// One form: run() (armed) makes its output and keeps it only when it returns
// 0; same() says whether the kept output equals the unhindered one; drop()
// releases it.
struct Case {
    const char* name;
    std::function<int()> run;
    std::function<bool()> same;
    std::function<void()> drop;
};

// Turns std::bad_alloc into kThrew, so a thrown failure is checked like a returned one. Other
// exceptions pass through.
int Guarded(const std::function<int()>& f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kThrew;
    }
}

void SweepCase(const Case& c)
{
    // The first run and its drop happen before arming, so structures built on first use are not
    // counted among the unhindered run's allocations or failure points.
    SCOPED_TRACE(c.name);
    // Warm-up (lazily built registries), then the unhindered run: its output
    // and the blocks that output holds.
    ASSERT_EQ(Guarded(c.run), 0);
    c.drop();
    // Counting run: its tally gives the number of allocation events and the blocks its output
    // keeps alive (t0.live).
    failalloc::Arm(0);
    const int r0 = Guarded(c.run);
    const failalloc::Tally t0 = failalloc::Disarm();
    ASSERT_EQ(r0, 0);
    ASSERT_TRUE(c.same());
    c.drop();
    // With no allocation events there would be no failure points, and the sweep would prove
    // nothing.
    ASSERT_GT(t0.events, 0);

    long reported = 0;
    // The run is repeated with allocation failures placed in turn at points chosen by
    // kLargeStride. After each run, the callback gets the result, the tally and the failure point.
    const long runs = failalloc::SweepEvery(
        failalloc::kLargeStride, [&] { return Guarded(c.run); },
        [&](int r, const failalloc::Tally& t, long n) {
            // A run that still returns 0 must match the unhindered output and hold no more live
            // blocks than it did.
            if (r == 0) {
                EXPECT_TRUE(c.same()) << "failure point " << n << ": success with other output";
                // Never more than the unhindered output holds (an empty name
                // may do without its block).
                EXPECT_LE(t.live, t0.live) << "failure point " << n;
            } else {
                // Any other result must come from a real failed allocation: -3 or a thrown
                // bad_alloc, with no blocks left alive.
                ++reported;
                EXPECT_TRUE(t.failed) << "failure point " << n;
                EXPECT_TRUE(r == KZ_ERR_OUT_OF_MEMORY || r == kThrew) << "failure point " << n << ": result " << r;
                EXPECT_EQ(t.live, 0) << "failure point " << n << ": a failed call keeps blocks";
            }
            // Drop after every run, so the next run starts with nothing kept and its live count
            // covers only its own output.
            c.drop();
        });
    // At least one failure must have been reported, so that every case checks the error path as
    // well as the success path.
    EXPECT_GE(runs, 1);
    EXPECT_GE(reported, 1);
}

// ---- the older parameters ------------------------------------------------------

bool SameParam(const SKzLutParam& a, const SKzLutParam& b)
{
    // Exact comparison of every member the forms carry, floating ones included, since a form must
    // reproduce the values it saved.
    if (a.uiGradient != b.uiGradient || a.uiOutside != b.uiOutside || a.uiMinSrc != b.uiMinSrc ||
        a.uiMaxSrc != b.uiMaxSrc || a.dGammaSrc != b.dGammaSrc || a.uiMinDst != b.uiMinDst ||
        a.uiMaxDst != b.uiMaxDst || a.bFloatSrc != b.bFloatSrc || a.fMinSrc != b.fMinSrc || a.fMaxSrc != b.fMaxSrc ||
        a.bColorOverExp != b.bColorOverExp || a.uiOverExpColor != b.uiOverExpColor ||
        a.bColorUnderExp != b.bColorUnderExp || a.uiUnderExpColor != b.uiUnderExpColor ||
        a.uiColorSpace != b.uiColorSpace || a.uiRepresentation != b.uiRepresentation ||
        a.uiLutComponentCount != b.uiLutComponentCount)
        return false;
    // All kMaxComponents slots are compared, including those past the component count.
    for (unsigned i = 0; i < SKzLutParam::kMaxComponents; ++i) {
        const SKzCompLutParam& x = a.sCompLutParam[i];
        const SKzCompLutParam& y = b.sCompLutParam[i];
        if (x.uiMinSrc != y.uiMinSrc || x.uiMaxSrc != y.uiMaxSrc || x.dGammaSrc != y.dGammaSrc ||
            x.uiMinDst != y.uiMinDst || x.uiMaxDst != y.uiMaxDst || x.uiGroup != y.uiGroup || x.fMinSrc != y.fMinSrc ||
            x.fMaxSrc != y.fMaxSrc)
            return false;
    }
    const Spectral& s = a.sLutDataSpectral;
    const Spectral& t = b.sLutDataSpectral;
    // Custom colours are compared for presence only here; their values are compared per group
    // below.
    if (s.uiLength != t.uiLength || s.uiGroupCount != t.uiGroupCount || s.uiCompCount != t.uiCompCount ||
        s.uiSpectralColorMode != t.uiSpectralColorMode || !s.puiColorCustom != !t.puiColorCustom)
        return false;
    // Modes 0 and 3 each hold a single pointed-to value, which both records must have.
    for (int m : {0, 3}) {
        if (!s.pdOffset[m] || !t.pdOffset[m] || !s.pdGain[m] || !t.pdGain[m]) return false;
        if (*s.pdOffset[m] != *t.pdOffset[m] || *s.pdGain[m] != *t.pdGain[m]) return false;
    }
    // Modes 1 and 2 hold one offset and one gain per group, compared for each of uiLength groups
    // when custom colours exist.
    for (unsigned i = 0; s.puiColorCustom && i < s.uiLength; ++i) {
        if (s.puiColorCustom[i] != t.puiColorCustom[i] || s.puiColorGroup[i] != t.puiColorGroup[i]) return false;
        for (int m : {1, 2})
            if (s.pdOffset[m][i] != t.pdOffset[m][i] || s.pdGain[m][i] != t.pdGain[m][i]) return false;
    }
    return true;
}

// Six spectral channels in four groups with values in every member the forms
// carry. grouped: the channels form the four groups (0, 0, 1, 1, 2, 3);
// otherwise they form three runs, which a compatible copy regroups.
std::unique_ptr<SKzLutParam> MakeParam(bool grouped)
{
    // Heap-allocated, so each case's reference has a fixed address the sweep's comparisons can
    // hold on to.
    auto p = std::make_unique<SKzLutParam>();
    p->uiGradient = 3, p->uiOutside = 2;
    p->uiMinSrc = 100, p->uiMaxSrc = 60000, p->dGammaSrc = 0.7;
    p->uiMinDst = 5, p->uiMaxDst = 65000;
    // From the compatible copy below, Init's arguments are colour space, representation, LUT
    // component count and spectral component count.
    p->Init(2, 1, 6, 6);
    p->bColorOverExp = true, p->uiOverExpColor = 0x00123456;
    p->bColorUnderExp = true, p->uiUnderExpColor = 0x00FF00FF;
    Spectral& s = p->sLutDataSpectral;
    s.uiSpectralColorMode = 2;
    s.uiGroupCount = 4;
    // Four groups: each per-group array gets four entries. EXPECT is used because ASSERT cannot
    // return from a function that returns a value.
    EXPECT_EQ(s.Realloc(4), 0);
    for (u32 i = 0; i < 4; ++i) {
        // Different values in every group, so a shifted or dropped group changes the comparison.
        s.puiColorGroup[i] = 0x01000000u * i + 0x1234 * (i + 1);
        s.puiColorCustom[i] = 0x00FF0000u >> i;
        s.pdGain[1][i] = 1.5 + i, s.pdOffset[1][i] = -3.0 * i;
        s.pdGain[2][i] = 0.25 * i, s.pdOffset[2][i] = 10.0 + i;
    }
    *s.pdGain[0] = 2.5, *s.pdOffset[3] = 7.0;
    // Grouped gives 0, 0, 1, 1, 2, 3 (four groups). Otherwise the last channel joins group 2,
    // giving three runs against a group count of four.
    const u32 groups[6] = {0, 0, 1, 1, 2, grouped ? 3u : 2u};
    // Seven component slots; the seventh, past the six channels, gets group 0.
    for (u32 i = 0; i < 7; ++i) {
        SKzCompLutParam& c = p->sCompLutParam[i];
        c.uiMinSrc = u16(100 * i), c.uiMaxSrc = u16(65535 - i), c.dGammaSrc = 1.0 + i / 8.0;
        c.uiMinDst = u16(i), c.uiMaxDst = u16(60000 + i), c.uiGroup = i < 6 ? groups[i] : 0;
    }
    return p;
}

// Where the sweeps of the older parameters keep what a call made.
struct Kept {
    std::unique_ptr<CKzVariant> tree;
    std::unique_ptr<CKzStringW> text;
    std::unique_ptr<SKzLutParam> param;

    // Releases whatever each kind of output holds, so the tally sees no live blocks after a drop.
    void Drop()
    {
        tree.reset();
        text.reset();
        param.reset();
    }
    // Keeps the record only on success, so a failed run leaves nothing behind.
    int Keep(std::unique_ptr<SKzLutParam>& q, int rc)
    {
        if (rc == 0) param = std::move(q);
        return rc;
    }
    // Holds want by address, so want must outlive the returned function. The result is false while
    // nothing is kept.
    std::function<bool()> SameParamAs(const SKzLutParam& want)
    {
        return [this, w = &want] { return param && SameParam(*param, *w); };
    }
};

TEST(LutParamAllocationSweep, VariantAndXmlFormsOfTheOlderParameters)
{
    const std::unique_ptr<SKzLutParam> P = MakeParam(true);

    // Unhindered outputs.
    CKzVariant refTree;
    // Unhindered outputs: a tree, XML text from a named tree, and records loaded from the tree and
    // from the parsed text, which must agree.
    ASSERT_EQ(SKzLutParam::SaveToVariant(refTree, *P), 0);
    CKzVariant named;
    named.SetName(CKzStringW(L"lut"));
    ASSERT_EQ(SKzLutParam::SaveToVariant(named, *P), 0);
    CKzStringW refText;
    ASSERT_EQ(CKzSerializerXMLString::VariantToDocument(refText, named), 0);
    // Emptied so the XML case below can refill the same named variant on every run.
    named.MakeNull();
    auto fromTree = std::make_unique<SKzLutParam>();
    ASSERT_EQ(SKzLutParam::LoadFromVariant(*fromTree, refTree), 0);
    auto fromText = std::make_unique<SKzLutParam>();
    {
        CKzVariant back;
        ASSERT_EQ(CKzSerializerXMLString::VariantFromXML(back, refText), 0);
        ASSERT_EQ(SKzLutParam::LoadFromVariant(*fromText, back), 0);
    }
    ASSERT_TRUE(SameParam(*fromTree, *fromText));

    Kept k;
    auto drop = [&] { k.Drop(); };
    const Case cases[] = {
        {"variant save",
         [&] {
             // A fresh tree per run, so a failed save's partial tree is freed by the unique_ptr on
             // return.
             auto v = std::make_unique<CKzVariant>();
             const int rc = SKzLutParam::SaveToVariant(*v, *P);
             if (rc == 0) k.tree = std::move(v);
             return rc;
         },
         [&] { return k.tree && *k.tree == refTree; }, drop},
        {"variant load",
         [&] {
             auto q = std::make_unique<SKzLutParam>();
             // Each load fills a fresh record, so a failed load cannot leave anything behind in a
             // previous one.
             return k.Keep(q, SKzLutParam::LoadFromVariant(*q, refTree));
         },
         k.SameParamAs(*fromTree), drop},
        {"XML text save",
         [&] {
             // The tree is emptied however the call ends (bad_alloc may pass).
             struct Emptied {
                 // Empties the named tree on return or on a throw, so a failed run leaves nothing
                 // in it.
                 CKzVariant& v;
                 ~Emptied() { v.MakeNull(); }
             } emptied{named};
             int rc = SKzLutParam::SaveToVariant(named, *P);
             if (rc == 0) {
                 auto t = std::make_unique<CKzStringW>();
                 rc = CKzSerializerXMLString::VariantToDocument(*t, named);
                 if (rc == 0) k.text = std::move(t);
             }
             return rc;
         },
         [&] { return k.text && k.text->GetLength() == refText.GetLength() && *k.text == refText; }, drop},
        {"XML text load",
         [&] {
             auto v = std::make_unique<CKzVariant>();
             // A failed parse returns before any record is made.
             int rc = CKzSerializerXMLString::VariantFromXML(*v, refText);
             if (rc != 0) return rc;
             auto q = std::make_unique<SKzLutParam>();
             return k.Keep(q, SKzLutParam::LoadFromVariant(*q, *v));
         },
         k.SameParamAs(*fromText), drop},
    };
    for (const Case& c : cases) SweepCase(c);
}

TEST(LutParamAllocationSweep, CopiesOfTheOlderParameters)
{
    const std::unique_ptr<SKzLutParam> P = MakeParam(true), loose = MakeParam(false);
    // A record of the source's shape (or of five channels) that takes the
    // source by a compatible copy.
    auto compatible = [](const SKzLutParam& from, bool sameShape, std::unique_ptr<SKzLutParam>& out) {
        // Built with the source's shape, or with five spectral components for the other-shape
        // case.
        auto d = std::make_unique<SKzLutParam>();
        d->Init(from.uiColorSpace, from.uiRepresentation, from.uiLutComponentCount,
                sameShape ? from.sLutDataSpectral.uiCompCount : 5);
        // A value the source does not have, showing whether the copy overwrites the gradient; the
        // other-shape reference keeps it.
        d->uiGradient = 9;
        const int rc = d->CompatibleCopy(from);
        if (rc == 0) out = std::move(d);
        return rc;
    };
    std::unique_ptr<SKzLutParam> refCompat, refRegrouped, refOwnGroups;
    ASSERT_EQ(compatible(*P, true, refCompat), 0);
    ASSERT_EQ(compatible(*loose, true, refRegrouped), 0);
    ASSERT_EQ(compatible(*P, false, refOwnGroups), 0);
    ASSERT_EQ(refRegrouped->sLutDataSpectral.uiGroupCount, 3u);  // regrouped after the copy
    ASSERT_EQ(refOwnGroups->sLutDataSpectral.uiLength, 3u);      // not copied; its own channels regrouped
    ASSERT_EQ(refOwnGroups->uiGradient, 9u);

    Kept k;
    auto drop = [&] { k.Drop(); };
    const Case cases[] = {
        {"compatible copy", [&] { return compatible(*P, true, k.param); }, k.SameParamAs(*refCompat), drop},
        {"compatible copy that regroups", [&] { return compatible(*loose, true, k.param); },
         k.SameParamAs(*refRegrouped), drop},
        {"compatible copy of another shape", [&] { return compatible(*P, false, k.param); },
         k.SameParamAs(*refOwnGroups), drop},
        {"copy",
         [&] {
             // Copy construction reports a failure only by throwing, which Guarded turns into
             // kThrew.
             k.param = std::make_unique<SKzLutParam>(*P);
             return 0;
         },
         k.SameParamAs(*P), drop},
        {"assignment over other groups",
         [&] {
             auto q = std::make_unique<SKzLutParam>();
             // Two groups first, so the assignment has to replace arrays of a different size.
             if (const int rc = q->sLutDataSpectral.Realloc(2)) return rc;
             *q = *P;
             return k.Keep(q, 0);
         },
         k.SameParamAs(*P), drop},
    };
    for (const Case& c : cases) SweepCase(c);
}

// The spectral classes made from the older parameters, whose channels are
// regrouped on the way (three runs against a count of four).
TEST(LutParamAllocationSweep, ConversionsToTheSpectralClasses)
{
    const std::unique_ptr<SKzLutParam> loose = MakeParam(false);
    // Group sizes passed to both conversions; the loose record's three runs are regrouped on the
    // way.
    unsigned sizes[4] = {2, 2, 2, 1};  // three spectral channels, one ordinary
    // Each run converts a fresh copy of the loose record, so no run depends on what an earlier run
    // did.
    auto custom = [&](std::unique_ptr<CKzLutParamSpectralCustomColor>& out) {
        auto src = std::make_unique<SKzLutParam>(*loose);
        auto d = std::make_unique<CKzLutParamSpectralCustomColor>();
        const int rc =
            CKzPicBufAPI::ConvertOldLutParamToLutSpectralCustomColor(d.get(), src.get(), 3, 4, 7, sizes, 12);
        if (rc == 0) out = std::move(d);
        return rc;
    };
    auto grouped = [&](std::unique_ptr<CKzLutParamSpectralGrouped>& out) {
        auto src = std::make_unique<SKzLutParam>(*loose);
        auto d = std::make_unique<CKzLutParamSpectralGrouped>();
        const int rc =
            CKzPicBufAPI::ConvertOldLutParamToLutSpectralGrouped(d.get(), src.get(), 3, 4, 7, sizes, 12);
        if (rc == 0) out = std::move(d);
        return rc;
    };
    std::unique_ptr<CKzLutParamSpectralCustomColor> refCustom, keptCustom;
    std::unique_ptr<CKzLutParamSpectralGrouped> refGrouped, keptGrouped;
    ASSERT_EQ(custom(refCustom), 0);
    ASSERT_EQ(grouped(refGrouped), 0);
    // The regrouping leaves three nodes and three groups.
    ASSERT_EQ(refCustom->GetNodeCount(), 3u);
    ASSERT_EQ(refGrouped->GetGroupCount(), 3u);
    auto drop = [&] {
        keptCustom.reset();
        keptGrouped.reset();
    };
    const Case cases[] = {
        {"custom colours", [&] { return custom(keptCustom); },
         [&] { return keptCustom && keptCustom->CompareWith(*refCustom); }, drop},
        {"grouped", [&] { return grouped(keptGrouped); },
         [&] { return keptGrouped && keptGrouped->CompareWith(*refGrouped); }, drop},
    };
    for (const Case& c : cases) SweepCase(c);
}

TEST(LutParamAllocationSweep, RatioDescriptionSave)
{
    SKzRatioDesc d;
    d.uiNumer = 2, d.uiDenom = 5, d.uiNumOffset = 7, d.dMin = 0.25, d.dMax = 4.0;
    CKzVariant ref;
    // Reference tree for the ratio description.
    ASSERT_EQ(SKzLutParam::SaveToVariant(ref, d), 0);
    std::unique_ptr<CKzVariant> tree;
    SweepCase({"ratio save",
               [&] {
                   auto v = std::make_unique<CKzVariant>();
                   const int rc = SKzLutParam::SaveToVariant(*v, d);
                   if (rc == 0) tree = std::move(v);
                   return rc;
               },
               [&] { return tree && *tree == ref; }, [&] { tree.reset(); }});
}

TEST(LutParamAllocationSweep, AutomaticContrastOfTheOlderParameters)
{
    SKzPicBuf pic{};
    CKzPicBufAPI::Init(&pic);
    // The pixel loop writes 9 * 3 = 27 16-bit words per row, three samples per pixel.
    ASSERT_EQ(CKzPicBufAPI::Reinit(&pic, 9, 7, 0, 12, 3, true), 0);
    for (unsigned y = 0; y < 7; ++y) {
        u16* row = reinterpret_cast<u16*>(pic.pData + size_t(y) * pic.uiWidthBytes);
        // Samples range over 900..1200, following (37x + 11y) mod 301.
        for (unsigned x = 0; x < 27; ++x) row[x] = u16(900 + (x * 37 + y * 11) % 301);
    }
    const std::unique_ptr<SKzLutParam> P = MakeParam(true);
    auto ref = std::make_unique<SKzLutParam>(*P);
    // The reference is taken from a copy of P; it must differ from P, or the check would not show
    // the call did anything.
    ASSERT_EQ(CKzPicBufAPI::GetAutoContrast(ref.get(), nullptr, &pic, 0.5, 0.5, false, false), 0);
    ASSERT_FALSE(SameParam(*ref, *P));
    std::unique_ptr<SKzLutParam> param;
    SweepCase({"automatic contrast",
               [&] {
                   // A fresh copy of P each run, so one run's result never feeds the next.
                   auto q = std::make_unique<SKzLutParam>(*P);
                   const int rc = CKzPicBufAPI::GetAutoContrast(q.get(), nullptr, &pic, 0.5, 0.5, false, false);
                   if (rc == 0) param = std::move(q);
                   return rc;
               },
               [&] { return param && SameParam(*param, *ref); }, [&] { param.reset(); }});

    // The same cuts made into linear tables (no parameters): one input, three
    // 12-bit outputs, so the table is one block of 4096 entries of 6 bytes.
    struct Table {
        SKzLut lut;
        ~Table() { SKzLut::Free(lut); }
        std::vector<u8> Bytes() const
        {
            // Any other shape gives an empty vector, so same() fails.
            if (!lut.pLut || lut.uiInComp != 1 || lut.uiOutComp != 3 || lut.uiOutBpc != 12) return {};
            // Row pointer 0 is the start of the single block: 4096 entries of three 12-bit outputs
            // at 2 bytes each.
            const u8* block = static_cast<u8* const*>(lut.pLut)[0];
            return std::vector<u8>(block, block + 4096 * 6);
        }
    };
    Table refTable;
    // A null parameter record and a LUT: the cuts are written into linear tables instead.
    ASSERT_EQ(CKzPicBufAPI::GetAutoContrast(nullptr, &refTable.lut, &pic, 0.5, 0.5, false, false), 0);
    const std::vector<u8> want = refTable.Bytes();
    ASSERT_EQ(want.size(), 4096u * 6);
    std::unique_ptr<Table> table;
    SweepCase({"automatic contrast into tables",
               [&] {
                   auto t = std::make_unique<Table>();
                   const int rc = CKzPicBufAPI::GetAutoContrast(nullptr, &t->lut, &pic, 0.5, 0.5, false, false);
                   if (rc == 0) table = std::move(t);
                   return rc;
               },
               [&] { return table && table->Bytes() == want; }, [&] { table.reset(); }});
    // Freed by hand after the sweeps; a failed ASSERT above leaves it allocated.
    CKzPicBufAPI::Free(&pic);
}

// ---- the parameter classes: lite forms, copies, assignments ----------------------

// The save, the load, the copy, an assignment over another shape and the
// shaping constructor of one class. obj is the saved object; shape() makes an
// object of another shape (a shaping constructor); equal(a, b) compares
// everything the class keeps.
template <class T, class Shape, class Equal>
void SweepClass(const char* name, const T& obj, Shape shape, Equal equal)
{
    SCOPED_TRACE(name);
    CKzLiteVariantR reader;
    {
        // The writer lives only long enough to finalise its data into reader.
        CKzLiteVariantW w;
        ASSERT_EQ(obj.SaveToLiteVariant(w), 0);
        ASSERT_NE(w.Finalize(reader), nullptr);
    }
    // Copies the saved bytes, so the lite-save case can compare each run's output against them.
    const std::vector<u8> blob(reader.GetData(), reader.GetData() + reader.GetSize());
    T loadedRef;  // the members the form does not hold keep their defaults
    ASSERT_EQ(loadedRef.LoadFromLiteVariant(reader), 0);
    // The other-shaped object must differ from obj; otherwise the assignment and shaping cases
    // would pass trivially.
    const std::unique_ptr<T> shaped = shape();
    ASSERT_FALSE(equal(*shaped, obj));

    std::unique_ptr<CKzLiteVariantR> saved;
    std::unique_ptr<T> kept;
    auto drop = [&] {
        saved.reset();
        kept.reset();
    };
    // Builds same() for a wanted object held by address. kept and equal are captured by reference
    // and must outlive the cases.
    auto sameAs = [&](const T& want) { return [&kept, &equal, w = &want] { return kept && equal(*kept, *w); }; };
    const Case cases[] = {
        {"lite save",
         [&] {
             CKzLiteVariantW w;
             const int rc = obj.SaveToLiteVariant(w);
             // The writer failed even though the save reported 0. kSilentLoss is neither 0 nor -3,
             // so the sweep flags it.
             if (rc == 0 && w.HasFailed()) return kSilentLoss;
             if (rc != 0) return rc;
             auto r = std::make_unique<CKzLiteVariantR>();
             // A failed Finalize is counted as -3.
             if (!w.Finalize(*r)) return int(KZ_ERR_OUT_OF_MEMORY);  // the writer's own report
             saved = std::move(r);
             return 0;
         },
         [&] {
             return saved && saved->GetSize() == blob.size() &&
                    std::memcmp(saved->GetData(), blob.data(), blob.size()) == 0;
         },
         drop},
        {"lite load",
         [&] {
             // Reset before each run, so every load reads the same saved bytes.
             reader.Reset();
             auto o = std::make_unique<T>();
             const int rc = o->LoadFromLiteVariant(reader);
             if (rc == 0) kept = std::move(o);
             return rc;
         },
         sameAs(loadedRef), drop},
        {"copy",
         [&] {
             kept = std::make_unique<T>(obj);
             return 0;
         },
         sameAs(obj), drop},
        {"assignment over another shape",
         [&] {
             // Assigning over an object of another shape must replace its storage, not just fill
             // it.
             auto o = shape();
             *o = obj;
             kept = std::move(o);
             return 0;
         },
         sameAs(obj), drop},
        {"shaping constructor",
         [&] {
             // The shaping constructor alone, compared with the object made before the sweep.
             kept = shape();
             return 0;
         },
         sameAs(*shaped), drop},
    };
    for (const Case& c : cases) SweepCase(c);
}

TEST(LutParamAllocationSweep, ParameterClassesReportEveryFailure)
{
    unsigned sizes[3] = {2, 2, 1};
    unsigned other[4] = {1, 1, 1, 1};

    CKzLutParamMCH mch(3, 5, sizes, 12);
    // Setters move each object away from its constructed values, so the loads and copies carry
    // members that are not defaults.
    mch.SetMin(0, 10), mch.SetMax(1, 3000), mch.SetGamma(2, 0.6);
    mch.SetGradient(4), mch.SetOutside(CKzLutParamMCH::eLutOutsideLow);
    SweepClass(
        "multichannel", mch, [&] { return std::make_unique<CKzLutParamMCH>(4, 4, other, 8); },
        [](const CKzLutParamMCH& a, const CKzLutParamMCH& b) { return a.CompareWith(b); });

    CKzLutParamRGB rgb(10);
    rgb.SetMin(0, 7), rgb.SetMax(2, 900), rgb.SetMaxDst(1, 800), rgb.SetGamma(1, 1.7);
    SweepClass(
        "RGB", rgb, [] { return std::make_unique<CKzLutParamRGB>(12); },
        [](const CKzLutParamRGB& a, const CKzLutParamRGB& b) { return a.CompareWith(b); });

    CKzLutParamSpectralTrueColor tc(2, 3, 5, sizes, 10);
    tc.SetGain(1, 2.0), tc.SetOffset(0, 5.0), tc.SetGamma(0.5), tc.SetGradient(4);
    SweepClass(
        "spectral true colour", tc,
        [&] { return std::make_unique<CKzLutParamSpectralTrueColor>(1, 4, 4, other, 8); },
        [](const CKzLutParamSpectralTrueColor& a, const CKzLutParamSpectralTrueColor& b) {
            return a.CompareWith(b);
        });

    CKzLutParamSpectralCustomColor cc(2, 2, 3, 5, sizes, 8);
    cc.SetColor(0, 0x112233), cc.SetColor(1, 0xFF445566u), cc.SetGain(2, 3.0);
    SweepClass(
        "spectral custom colours", cc,
        [&] { return std::make_unique<CKzLutParamSpectralCustomColor>(1, 2, 4, 4, other, 8); },
        [](const CKzLutParamSpectralCustomColor& a, const CKzLutParamSpectralCustomColor& b) {
            return a.CompareWith(b);
        });

    // Group sizes for the grouped class, against a single group of one in the other shape.
    unsigned groupSizes[2] = {1, 3};
    unsigned oneGroup[1] = {1};
    CKzLutParamSpectralGrouped gr(2, groupSizes, 2, 3, 5, sizes, 16);
    gr.SetColor(1, 0xFF00AA00u), gr.SetOffset(2, -2.5);
    SweepClass(
        "spectral grouped", gr,
        [&] { return std::make_unique<CKzLutParamSpectralGrouped>(1, oneGroup, 2, 4, 4, other, 8); },
        [](const CKzLutParamSpectralGrouped& a, const CKzLutParamSpectralGrouped& b) { return a.CompareWith(b); });
}

}  // namespace

}  // namespace lutparam_alloc_sweep
