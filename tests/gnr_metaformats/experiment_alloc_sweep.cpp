// Every allocation of a save, a load and a copy of an experiment tree and of
// an event log fails in turn (tests/numerics/failing_allocator.h), in each
// stored form: lite blob, variant tree, and the variant tree's XML text. No
// call ends the process; each one either reports the memory failure (-3, or
// std::bad_alloc where the member lets it pass) and leaves nothing behind but
// an empty result, or gives exactly what an undisturbed run gives. Nothing
// leaks either way.
#include "../numerics/failing_allocator.h"

#include "experiment_variant_support.h"
#include "gnr_metaformats/CKzExperimentAPI.h"
#include "gnr_metaformats/SKzExperimentEvent.h"
#include "gnr_system/CKzLiteVariant.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace experiment_alloc_sweep {

using namespace varianttest;

namespace {

const int kNoMemory = -3;

// ---- the fixture ---------------------------------------------------------------------
// A time loop with item flags, a parallel task, recorded values and a
// stitching description over XY positions, a Z stack and a spectral loop
// with its channel set.
Tree smallTree()
{
    Exp* time = level(Exp::eExpTimeLoop, 3, true);
    setCommon(*time, 0);
    auto& t = time->uLoopPars.sTimeLoop;
    t.dPeriod = 500;
    t.dDuration = 1500;
    std::wcscpy(t.wsPhaseName, L"phase");
    t.uiGroup = 2;
    setAF(t.sAutoFocusBeforeCapture, 1);
    time->pItemValid[1] = false;
    time->pLargeImage = new Exp::SKzLIDesc[2]();
    time->pLargeImage[0].iXFields = 3;
    std::wcscpy(time->pLargeImage[0].sPattern, L"tile_%d");
    std::wcscpy(time->pLargeImage[1].sCamera, L"right");
    time->pRecordedData = new SKzRecordedData();
    time->pRecordedData->VectorRD_Other.resize(1);
    time->pRecordedData->VectorRD_Other[0].wsRDKey = L"Z";
    time->pRecordedData->VectorRD_Other[0].wsRDDescription = L"stage z";
    time->pRecordedData->VectorRD_AngIn.resize(1);
    time->pRecordedData->VectorRD_AngIn[0].wsRDKey = L"AI0";

    Exp* xy = level(Exp::eExpXYPosLoop, 2, true);
    setCommon(*xy, 1);
    auto& p = xy->uLoopPars.sXYPosLoop;
    for (u32 i = 0; i < 2; ++i) {
        p.dPosX[i] = 100.5 + i;
        p.dPosY[i] = -20 - i;
        p.dPosZ[i] = 3 * i;
        p.dHZKOffset[i] = 0.25;
        p.pPosName[i] = i ? L"second" : L"first";
    }
    p.bUseZ = true;
    std::wcscpy(p.sZDevice, L"zdev");

    Exp* z = level(Exp::eExpZStackLoop, 3);
    auto& s = z->uLoopPars.sZStackLoop;
    s.dZLow = -3;
    s.dZHigh = 3;
    s.dZStep = 3;
    std::wcscpy(s.sZDevice, L"piezo");
    std::wcscpy(s.sCommandBeforeCapture, L"before");

    Exp* spect = level(Exp::eExpSpectLoop, 2, true);
    auto& l = spect->uLoopPars.sSpectLoop;
    const wchar_t* names[] = {L"DAPI", L"FITC"};
    for (u32 i = 0; i < 2; ++i) {
        l.pPlanes->pPlanes[i].uiCompCount = 1;
        l.pPlanes->pPlanes[i].uiColor = 0x0000FF00u >> (8 * i);
        l.pPlanes->pPlanes[i].sDescription = names[i];
        l.pZStackPos[i] = (kz_int32)i;
        l.szCommandBeforeCapture[i] = names[i];
        setAF(l.pAutoFocus[i], (int)i);
    }
    l.pPlanes->uiCompCount = 2;
    l.bMergeCameras = true;

    attach(z, {spect});
    attach(xy, {z});
    attach(time, {xy});
    return Tree(time);
}

// The other loops, for the forms that are cheap to sweep: a non-equidistant
// time loop whose second period has a level of its own, over an XY grid
// and a polar loop.
Tree periodTree()
{
    Exp* ne = level(Exp::eExpNETimeLoop, 3, false, 2);
    auto& n = ne->uLoopPars.sNETimeLoop;
    n.pPeriod[0].uiCount = 2;
    n.pPeriod[1].uiCount = 1;
    std::wcscpy(n.pPeriod[1].wsPhaseName, L"slow");
    n.szCommandBeforePeriod[0] = L"before";
    n.szCommandAfterPeriod[1] = L"after";
    n.pPeriodValid[0] = true;
    n.pSubLoops = new Exp::SKzExpNETimeLoop::SKzSubLoopsDefinition[2];
    Exp* custom = level(Exp::eExpCustomLoop, 2);
    *custom->uLoopPars.sCustomLoop.wsDescription = L"custom";
    n.pSubLoops[1].uiNextLevelCount = 1;
    n.pSubLoops[1].ppNextLevelEx = (Exp**)CKzAlloc::Alloc(1, sizeof(Exp*));
    n.pSubLoops[1].ppNextLevelEx[0] = custom;
    Exp* grid = level(Exp::eExpXYDiscrLoop, 2, true);
    grid->uLoopPars.sXYDiscrLoop.uiRow[1] = 1;
    grid->uLoopPars.sXYDiscrLoop.uiCol[1] = 4;
    Exp* polar = level(Exp::eExpPolarLoop, 2);
    polar->uLoopPars.sPolarLoop.dAngleFinish = 90;
    attach(grid, {polar});
    attach(ne, {grid});
    return Tree(ne);
}

struct Fixture {
    const char* name;
    Tree (*make)();
};
const Fixture kTrees[] = {{"loops with a channel set", smallTree}, {"periods and their levels", periodTree}};

// ---- the forms, with what they take and give --------------------------------------------

using Bytes = std::vector<unsigned char>;

// Members that let std::bad_alloc pass (the log loaders, the XML text
// form): the test turns it into the code.
template <class F>
int caught(F f)
{
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return kNoMemory;
    }
}

// The blob a writer finalises into a reader; the reader's copy of it may
// fail as well, which Finalize reports with no blob.
int finalized(CKzLiteVariantW& w, int result, CKzLiteVariantR& out)
{
    const void* blob = w.Finalize(out);
    return result == 0 && !blob ? kNoMemory : result;
}

Bytes bytesOf(const CKzLiteVariantR& r) { return Bytes(r.GetData(), r.GetData() + r.GetSize()); }

Bytes liteBytes(const Exp& e)
{
    CKzLiteVariantW w;
    EXPECT_EQ(0, Exp::SaveToLiteVariant(w, e));
    CKzLiteVariantR r;
    w.Finalize(r);
    return bytesOf(r);
}

std::wstring xmlOf(const CKzVariant& v)
{
    CKzStringW text;
    EXPECT_EQ(0, CKzSerializerXMLString::VariantToDocument(text, v));
    return text.GetString();
}

std::wstring variantXml(const Exp& e)
{
    CKzVariant v;
    v.EnableTypeChange(true);
    EXPECT_EQ(0, Exp::SaveToVariant(v, e));
    return xmlOf(v);
}

// A save that returned 0 although its writer could not take every record.
const int kSilentLoss = 1001;

// The two ways into the lite form: the whole record (its own level), and the
// level's contents inside a level the caller opened, as a version-3 file
// stores and reads its experiment. A write's own result is judged before the
// caller closes the level (which reports a spoilt writer again).
struct LiteEntry {
    const char* name;
    int (*write)(CKzLiteVariantW& w, const Exp& e);
    int (*read)(Exp& level, CKzLiteVariantR& r);
};

int judged(const CKzLiteVariantW& w, int result)
{
    return result == 0 && w.HasFailed() ? kSilentLoss : result;
}

const LiteEntry kLiteEntries[] = {
    {"SaveToLiteVariant / LoadFromLiteVariant",
     [](CKzLiteVariantW& w, const Exp& e) { return judged(w, Exp::SaveToLiteVariant(w, e)); },
     [](Exp& level, CKzLiteVariantR& r) { return Exp::LoadFromLiteVariant(level, r); }},
    {"WriteToLiteVariant / ReadFromLiteVariant",
     [](CKzLiteVariantW& w, const Exp& e) {
         if (const int begun = w.LevelBegin(L"SKzExperiment"); begun != 0) return begun;
         const int written = judged(w, Exp::WriteToLiteVariant(w, e));
         const int ended = w.LevelEnd();
         return written != 0 ? written : ended;
     },
     [](Exp& level, CKzLiteVariantR& r) {
         if (const int entered = r.LevelBegin(L"SKzExperiment"); entered != 0) return entered;
         const int read = Exp::ReadFromLiteVariant(level, r);
         r.LevelEnd();
         return read;
     }},
};

// Puts a blob into a reader made inside the call: its copy of the bytes is
// one of the allocations that may fail.
int readerOver(CKzLiteVariantR& r, const Bytes& blob)
{
    if (r.SetData(blob.data(), (unsigned long)blob.size(), CKzByteArray::eModeOpReplace,
                  CKzByteArray::eModeAllocExact) != 0)
        return kNoMemory;
    r.Reset();
    return 0;
}

int loadLite(Exp& level, const Bytes& blob, const LiteEntry& entry = kLiteEntries[0])
{
    CKzLiteVariantR r;
    if (const int made = readerOver(r, blob); made != 0) return made;
    return entry.read(level, r);
}

// The parse is the variants' part: a node it cannot make may pass as
// std::bad_alloc.
int loadXml(Exp& level, const CKzStringW& text)
{
    std::unique_ptr<CKzVariant> v;
    const int parsed = caught([&] {
        v.reset(new CKzVariant());
        v->EnableTypeChange(true);
        return CKzSerializerXMLString::VariantFromXML(*v, text);
    });
    if (parsed != 0) return parsed;
    return Exp::LoadFromVariant(level, *v);
}

// What a level holds, as strictly as the forms can tell: the comparison of
// the model, the lite blob and the variant form's text.
bool sameTree(const Exp& a, const Exp& b)
{
    return Exp::IsEqual(a, b, true, true) && liteBytes(a) == liteBytes(b) && variantXml(a) == variantXml(b);
}

// A level holding nothing, as a loader or copy that failed must leave it.
bool isFresh(const Exp& e)
{
    const Exp fresh;
    return e.eType == Exp::eExpNone && !e.ppNextLevelEx && e.uiNextLevelCount == 0 && !e.pItemValid &&
           !e.pLargeImage && !e.pNIExperiment && !e.pRecordedData && !e.sParallelExperiment.pTasks &&
           liteBytes(e) == liteBytes(fresh);
}

// Runs call at every stride-th failure point and checks the outcome of each:
// a failure code with `failedOk` true, or success with `sameOk` true; what
// lives after the call is as much as after an undisturbed run, or nothing
// when the call failed. `reset` clears the outputs for the next run.
struct Outcome {
    long runs = 0;
    long failures = 0;
};

Outcome sweep(long stride, const std::function<int()>& call, const std::function<bool()>& failedOk,
              const std::function<bool()>& sameOk, const std::function<void()>& reset)
{
    // The undisturbed run, counted: the reference for what may stay alive.
    reset();
    failalloc::Arm(0);
    const int ref = call();
    const failalloc::Tally refTally = failalloc::Disarm();
    EXPECT_EQ(ref, 0);
    EXPECT_TRUE(sameOk());
    reset();
    Outcome o;
    o.runs = failalloc::SweepEvery(
        stride, call,
        [&](int r, const failalloc::Tally& t, long n) {
            if (r == kNoMemory) {
                ++o.failures;
                EXPECT_TRUE(failedOk()) << "failure point " << n;
                EXPECT_EQ(t.live, 0) << "failure point " << n;
            } else {
                EXPECT_EQ(r, 0) << "failure point " << n;
                EXPECT_TRUE(sameOk()) << "failure point " << n;
                EXPECT_EQ(t.live, refTally.live) << "failure point " << n;
            }
            reset();
        });
    EXPECT_GT(o.failures, 0);
    return o;
}

// A lite save into a fresh writer: the blob it finalises is the reference,
// or the save reports the failure and hands over no blob.
Outcome sweepLiteSave(long stride, const std::function<int(CKzLiteVariantW&)>& save, const Bytes& ref)
{
    CKzLiteVariantR out;
    return sweep(
        stride,
        [&] {
            CKzLiteVariantW w;
            return finalized(w, save(w), out);
        },
        [&] { return out.GetSize() == 0; }, [&] { return bytesOf(out) == ref; }, [&] { out.Clear(); });
}

// The variant form saved into a node made inside the call (type changes
// enabled if typeChange) and turned into its XML text: the reference text,
// or the failure reported.
Outcome sweepXmlSave(long stride, const std::function<int(CKzVariant&)>& save, bool typeChange,
                     const std::wstring& ref)
{
    CKzStringW text;
    return sweep(
        stride,
        [&] {
            std::unique_ptr<CKzVariant> v;
            const int made = caught([&] {
                v.reset(new CKzVariant());
                if (typeChange) v->EnableTypeChange(true);
                return 0;
            });
            if (made != 0) return made;
            const int saved = save(*v);
            if (saved != 0) return saved;
            return caught([&] { return CKzSerializerXMLString::VariantToDocument(text, *v); });
        },
        [&] { return true; }, [&] { return ref == text.GetString(); }, [&] { text = CKzStringW(); });
}

// A load into a fresh level: the expected tree, or the failure reported with
// the level still fresh.
Outcome sweepLoad(const std::function<int(Exp&)>& load, const Exp& expected)
{
    Tree loaded;
    return sweep(
        failalloc::kLargeStride, [&] { return load(*loaded); }, [&] { return isFresh(*loaded); },
        [&] { return sameTree(*loaded, expected); }, [&] { loaded.reset(new Exp()); });
}

// ---- the event log ------------------------------------------------------------------------

typedef SKzExperimentEvent Ev;
typedef SKzExperimentRecord Log;

void fillLog(Log& log)
{
    const struct {
        double t;
        Ev::EMeaning m;
        const wchar_t* desc;
        const wchar_t* data;
    } rows[] = {{2.5, Ev::eMeaningUser1, L"bookmark", L"payload"},
                {0.5, Ev::eMeaningStimulation, L"stim", nullptr},
                {7.0, Ev::eMeaningCommandExecuted, nullptr, L"cmd"}};
    for (const auto& row : rows) {
        Ev e;
        ASSERT_EQ(0, Ev::Init(e, row.t, row.m, row.desc, row.data, 0));
        e.uiReserved[0] = e.uiReserved[1] = 0;
        if (row.m == Ev::eMeaningStimulation) {
            ASSERT_EQ(0, Ev::SetStimulation(e, Ev::eStimParallel, 1, 4));
            e.dTime2 = 0.75;
        }
        EXPECT_NE(0u, Log::AddEvent(log, e, nullptr));
        Ev::Free(e);
    }
}

bool sameText(const wchar_t* a, const wchar_t* b)
{
    if (!a || !b) return a == b;
    return std::wcscmp(a, b) == 0;
}

bool sameLog(const Log& a, const Log& b)
{
    if (a.uiCount != b.uiCount || a.uiLastID != b.uiLastID) return false;
    for (u32 i = 0; i < a.uiCount; ++i) {
        const Ev &x = a.pFirstEvent[i], &y = b.pFirstEvent[i];
        if (x.dTime != y.dTime || x.dTime2 != y.dTime2 || x.eMeaning != y.eMeaning || x.uiID != y.uiID ||
            !sameText(x.wsDescription, y.wsDescription) || !sameText(x.wsData, y.wsData) ||
            !x.pStimulation != !y.pStimulation)
            return false;
        if (x.pStimulation && (x.pStimulation->eType != y.pStimulation->eType ||
                               x.pStimulation->uiLoopIdx != y.pStimulation->uiLoopIdx ||
                               x.pStimulation->uiPosition != y.pStimulation->uiPosition))
            return false;
    }
    return true;
}

// The log's stored forms, from undisturbed saves.
struct LogForms {
    CKzVariant node;
    std::wstring xml;
    Bytes lite;
};

void saveForms(const Log& log, LogForms& f)
{
    ASSERT_EQ(0, Log::SaveToVariant(f.node, log));
    f.xml = xmlOf(f.node);
    CKzLiteVariantW w;
    ASSERT_EQ(0, Log::SaveToLiteVariant(w, log));
    CKzLiteVariantR r;
    w.Finalize(r);
    f.lite = bytesOf(r);
}

} // namespace

// ---------------------------------------------------------------------------
// The experiment
// ---------------------------------------------------------------------------

TEST(ExperimentAllocationSweep, LiteFormWrittenWholeOrReportedAndSpoilt)
{
    for (const LiteEntry& entry : kLiteEntries) {
        for (const Fixture& f : kTrees) {
            SCOPED_TRACE(std::string(entry.name) + ", " + f.name);
            const Tree tree = f.make();
            sweepLiteSave(
                failalloc::kLargeStride, [&](CKzLiteVariantW& w) { return entry.write(w, *tree); }, liteBytes(*tree));
        }
    }
}

TEST(ExperimentAllocationSweep, LiteFormReadWholeOrReportedWithAFreshLevel)
{
    for (const LiteEntry& entry : kLiteEntries) {
        for (const Fixture& f : kTrees) {
            SCOPED_TRACE(std::string(entry.name) + ", " + f.name);
            const Tree tree = f.make();
            const Bytes blob = liteBytes(*tree);
            Tree expected(new Exp());
            ASSERT_EQ(0, loadLite(*expected, blob, entry));
            sweepLoad([&](Exp& level) { return loadLite(level, blob, entry); }, *expected);
        }
    }
}

TEST(ExperimentAllocationSweep, VariantFormWrittenWholeOrReportedAndUndefined)
{
    for (const Fixture& f : kTrees) {
        SCOPED_TRACE(f.name);
        const Tree tree = f.make();
        const std::wstring ref = variantXml(*tree);
        CKzVariant out;
        out.EnableTypeChange(true);
        sweep(
            failalloc::kLargeStride, [&] { return Exp::SaveToVariant(out, *tree); },
            [&] { return out.IsUndefined(); }, [&] { return xmlOf(out) == ref; }, [&] { out.MakeNull(); });
    }
}

TEST(ExperimentAllocationSweep, VariantFormReadWholeOrReportedWithAFreshLevel)
{
    for (const Fixture& f : kTrees) {
        SCOPED_TRACE(f.name);
        const Tree tree = f.make();
        CKzVariant node;
        node.EnableTypeChange(true);
        ASSERT_EQ(0, Exp::SaveToVariant(node, *tree));
        Tree expected(new Exp());
        ASSERT_EQ(0, Exp::LoadFromVariant(*expected, node));
        sweepLoad([&](Exp& level) { return Exp::LoadFromVariant(level, node); }, *expected);
    }
}

// The version-2 path: the variant form saved and turned into its XML text,
// and the text parsed and loaded.
TEST(ExperimentAllocationSweep, XmlTextWrittenWholeOrReported)
{
    const Tree tree = smallTree();
    sweepXmlSave(
        failalloc::kLargeStride, [&](CKzVariant& v) { return Exp::SaveToVariant(v, *tree); }, true,
        variantXml(*tree));
}

TEST(ExperimentAllocationSweep, XmlTextReadWholeOrReportedWithAFreshLevel)
{
    const Tree tree = smallTree();
    const std::wstring xml = variantXml(*tree);
    const CKzStringW text(xml.c_str());
    Tree expected(new Exp());
    ASSERT_EQ(0, loadXml(*expected, text));
    ASSERT_TRUE(Exp::IsEqual(*tree, *expected, true, true));
    sweepLoad([&](Exp& level) { return loadXml(level, text); }, *expected);
}

// Deep copies into a new level and into an existing one, and the one-level
// copy, which lets std::bad_alloc pass.
struct CopyCase {
    const char* name;
    int (*copy)(std::unique_ptr<Exp, Del>& out, const Exp& src);
    bool made;       // the copy makes the level (else it fills a fresh one)
    bool oneLevel;   // the copy shares the source's children
};

const CopyCase kCopies[] = {
    {"Duplicate",
     [](Tree& out, const Exp& src) {
         Exp* c = nullptr;
         const int r = Exp::Duplicate(&c, src, true);
         out.reset(c);
         return r;
     },
     true, false},
    {"CopyRecursive", [](Tree& out, const Exp& src) { return Exp::CopyRecursive(out.get(), src, true); }, false,
     false},
    {"Copy",
     [](Tree& out, const Exp& src) {
         return caught([&] {
             Exp::Copy(*out, src);
             return 0;
         });
     },
     false, true},
};

TEST(ExperimentAllocationSweep, CopiesCompleteOrReportedWithoutATree)
{
    for (const Fixture& f : kTrees) {
        const Tree tree = f.make();
        for (const CopyCase& c : kCopies) {
            SCOPED_TRACE(std::string(f.name) + ", " + c.name);
            Tree out;
            // A one-level copy is released without the children it shares.
            auto release = [&] {
                if (c.oneLevel && out) Exp::Free(out.release());
                out.reset(c.made ? nullptr : new Exp());
            };
            sweep(
                failalloc::kLargeStride, [&] { return c.copy(out, *tree); },
                [&] { return c.made ? !out : isFresh(*out); },
                [&] {
                    if (!out) return false;
                    if (!c.oneLevel) return sameTree(*out, *tree);
                    return Exp::IsEqual(*out, *tree, true, true) && out->ppNextLevelEx[0] == tree->ppNextLevelEx[0];
                },
                release);
            release();
        }
    }
}

// Loop positions of every frame: the walk's work lists may fail, which is -3
// and never positions that differ.
TEST(ExperimentAllocationSweep, PositionsOfAFrameOrMinusThree)
{
    const Tree tree = smallTree();
    kz_uint32 levels = 0;
    ASSERT_EQ(0, CKzExperimentAPI::CalcPosFromIdx(tree.get(), 0, nullptr, &levels));
    const kz_uint32 frames = CKzExperimentAPI::GetAllImagesCount(tree.get());
    ASSERT_GT(frames, 1u);
    std::vector<kz_uint32> expected(levels), got(levels);
    for (kz_uint32 f = 0; f < frames; f += frames - 1) {
        ASSERT_EQ(0, CKzExperimentAPI::CalcPosFromIdx(tree.get(), f, expected.data(), nullptr));
        sweep(
            1, [&] { return CKzExperimentAPI::CalcPosFromIdx(tree.get(), f, got.data(), nullptr); }, [] { return true; },
            [&] { return got == expected; }, [&] { std::fill(got.begin(), got.end(), 0xFFFFFFFFu); });
    }
}

// ---------------------------------------------------------------------------
// The event log
// ---------------------------------------------------------------------------

TEST(ExperimentAllocationSweep, EventLogSavedWholeOrReported)
{
    Log log;
    fillLog(log);
    LogForms ref;
    ASSERT_NO_FATAL_FAILURE(saveForms(log, ref));

    CKzVariant node;
    sweep(
        1, [&] { return Log::SaveToVariant(node, log); }, [&] { return node.IsUndefined(); },
        [&] { return xmlOf(node) == ref.xml; }, [&] { node.MakeNull(); });

    sweepLiteSave(1, [&](CKzLiteVariantW& w) { return Log::SaveToLiteVariant(w, log); }, ref.lite);
    sweepXmlSave(1, [&](CKzVariant& v) { return Log::SaveToVariant(v, log); }, false, ref.xml);
}

TEST(ExperimentAllocationSweep, EventLogLoadedWholeOrLeftAsItWas)
{
    Log log;
    fillLog(log);
    LogForms saved;
    ASSERT_NO_FATAL_FAILURE(saveForms(log, saved));
    const CKzVariant& node = saved.node;
    const CKzStringW text(saved.xml.c_str());
    const Bytes& blob = saved.lite;

    struct Case {
        const char* name;
        std::function<int(Log&)> load;
    };
    const Case cases[] = {
        {"variant", [&](Log& l) { return caught([&] { return Log::LoadFromVariant(l, node); }); }},
        {"lite",
         [&](Log& l) {
             return caught([&] {
                 CKzLiteVariantR rd;
                 if (const int made = readerOver(rd, blob); made != 0) return made;
                 return Log::LoadFromLiteVariant(l, rd);
             });
         }},
        {"xml",
         [&](Log& l) {
             return caught([&] {
                 CKzVariant v;
                 v.EnableTypeChange(true);
                 const int parsed = CKzSerializerXMLString::VariantFromXML(v, text);
                 return parsed != 0 ? parsed : Log::LoadFromVariant(l, v);
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log expected;
        ASSERT_EQ(0, c.load(expected));
        ASSERT_EQ(3u, expected.uiCount);
        Log loaded;
        sweep(
            1, [&] { return c.load(loaded); }, [&] { return loaded.uiCount == 0 && loaded.uiLastID == 0; },
            [&] { return sameLog(loaded, expected); }, [&] { Log::Free(loaded); });
    }
}

TEST(ExperimentAllocationSweep, EventLogCopiedWholeOrLeftAsItWas)
{
    Log log;
    fillLog(log);
    Log first;
    fillLog(first);
    Log expected;
    fillLog(expected);
    ASSERT_EQ(0, Log::Copy(expected, log));
    Log copy;
    sweep(
        1, [&] { return Log::Copy(copy, log); },
        [&] {
            Log before;
            fillLog(before);
            return sameLog(copy, before);
        },
        [&] { return sameLog(copy, expected) && sameLog(log, first); },
        [&] {
            Log::Free(copy);
            fillLog(copy);
        });
}

}  // namespace experiment_alloc_sweep
