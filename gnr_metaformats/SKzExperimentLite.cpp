// Experiment levels in the lite-variant form. The reader asks for the keys of
// a level in the order the writer stores them, so each lookup finds its record
// at the cursor.
//
// Memory: the writer's blob refuses every record once it could not grow, so
// the writing goes on and the result is read from the writer at the end; a
// std::bad_alloc on the way spoils the blob as well. The reader throws
// std::bad_alloc from every step that cannot get its memory; what it has read
// hangs in the tree from the moment it exists, so resetting the level
// releases all of it.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/KzExperimentInternal.h"
#include "gnr_system/CKzAlloc.h"

#include <vector>

using namespace kzexp;

namespace {

// Lite levels a nested experiment level needs below the current one (its
// element level and the list level holding it, or the per-period nesting).
const int kChildDepth = 2;
const int kPeriodChildDepth = 5;

// These declarations let the level and loop helpers below call each other recursively: writeLoop
// reaches writeLevel for period children, readNETime reaches loadLevel, and the autofocus routines
// are defined further down in a second anonymous namespace.
int loadLevel(SKzExperiment& lv, CKzLiteVariantR& r, LoadBudget& budget);
void writeLevel(CKzLiteVariantW& w, const SKzExperiment& lv);
void readAutoFocus(AutoFocus& af, CKzLiteVariantR& r);
void writeAutoFocus(CKzLiteVariantW& w, const AutoFocus& af);

// True when entering the given number of further levels keeps the reader within MAX_DEPTH. For
// example, at depth MAX_DEPTH-2 a request for 2 levels passes and a request for 3 fails. The check
// bounds the recursion through nested experiment levels before any child level is entered.
bool roomFor(CKzLiteVariantR& r, int levels) { return r.GetLevelDepth() + levels <= CKzLiteVariantR::MAX_DEPTH; }

// Stores n flags as one byte-array record with one byte per flag, 1 for true and 0 for false; for
// example {true, false, true} becomes the bytes 1, 0, 1.
void writeFlags(CKzLiteVariantW& w, const bool* f, u32 n, const wchar_t* name)
{
    // A std::bad_alloc thrown by this vector reaches the try block of the public writer, which
    // spoils the writer's blob.
    std::vector<unsigned char> bytes(n);
    for (u32 i = 0; i < n; ++i) bytes[i] = f[i] ? 1 : 0;
    const unsigned long size = n;
    w.Set(bytes.data(), size, name);
}

// Stored flag bytes for n items: exactly n flags, or none when fewer bytes are
// stored (every item valid).
bool* flagsFrom(const CKzByteArray& bytes, u32 n)
{
    // Only the first n bytes are used, so 5 stored bytes for n = 3 give 3 flags, while 2 stored
    // bytes for n = 3 give null. With n = 0 the result is null whatever is stored.
    if (n == 0 || bytes.GetSize() < n) return nullptr;
    // The caller's field owns the array once it is assigned, so a later throw still leaves it in
    // the tree, where resetting the level releases it.
    bool* f = NewArray<bool>(n);
    if (!f) NoMemory();
    for (u32 i = 0; i < n; ++i) f[i] = bytes.GetData()[i] != 0;
    return f;
}

void writeAutoFocusLevel(CKzLiteVariantW& w, const wchar_t* name, const AutoFocus& af)
{
    // When the level cannot begin, nothing is written and LevelEnd is skipped, which keeps every
    // LevelBegin matched by exactly one LevelEnd.
    if (w.LevelBegin(name) != KZ_OK) return;
    writeAutoFocus(w, af);
    w.LevelEnd();
}

void readAutoFocusLevel(CKzLiteVariantR& r, const wchar_t* name, AutoFocus& af)
{
    // When there is no such level at the cursor, the autofocus is nulled rather than left holding
    // older values.
    if (!Enter(r, name)) {
        AutoFocus::SetToNull(af);
        return;
    }
    readAutoFocus(af, r);
    r.LevelEnd();
}

// The scalar fields and then both fixed strings are stored, in the exact order that readLIDesc
// asks for them.
void writeLIDesc(CKzLiteVariantW& w, const wchar_t* name, const LIDesc& d)
{
    if (w.LevelBegin(name) != KZ_OK) return;
    wchar_t text[256];
    w.Set((int)d.iMethod, L"iMethod");
    w.Set((int)d.iXFields, L"iXFields");
    w.Set((int)d.iYFields, L"iYFields");
    w.Set(d.dXmm, L"dXmm");
    w.Set(d.dYmm, L"dYmm");
    w.Set(d.bStitch, L"bStitch");
    w.Set(d.bValid, L"bValid");
    w.Set(d.bControlShutter, L"bControlShutter");
    w.Set(d.dOverlap, L"dOverlap");
    w.Set((unsigned)d.uiOrder, L"uiOrder");
    w.Set((unsigned)d.uiStitchingChannel, L"uiStitchingChannel");
    SetFixed(text, 256, d.sPattern);
    w.Set(text, L"sPattern");
    SetFixed(text, 256, d.sCamera);
    w.Set(text, L"sCamera");
    w.LevelEnd();
}

// Keys are read in the order writeLIDesc wrote them. A missing key takes its default: for example,
// 2 x 2 fields, a 15.0 overlap, stitching on, and an order with all bits set.
void readLIDesc(CKzLiteVariantR& r, LIDesc& d)
{
    d.iMethod = r.Get(L"iMethod", 0);
    d.iXFields = r.Get(L"iXFields", 2);
    d.iYFields = r.Get(L"iYFields", 2);
    d.dXmm = r.Get(L"dXmm", 0.0);
    d.dYmm = r.Get(L"dYmm", 0.0);
    d.bStitch = r.Get(L"bStitch", true);
    d.bValid = r.Get(L"bValid", true);
    d.bControlShutter = r.Get(L"bControlShutter", true);
    d.dOverlap = r.Get(L"dOverlap", 15.0);
    d.uiOrder = r.Get(L"uiOrder", 0xFFFFFFFFu);
    d.uiStitchingChannel = r.Get(L"uiStitchingChannel", 0u);
    ReadFixed(r, L"sPattern", d.sPattern);
    ReadFixed(r, L"sCamera", d.sCamera);
}

// ---- loops ------------------------------------------------------------------------------

void writePeriod(CKzLiteVariantW& w, const TimeLoop& p)
{
    // Writes one period's keys into the current element. The two autofocus levels come after the
    // scalars because readPeriod meets them in that position.
    wchar_t name[256];
    w.Set((unsigned)p.uiCount, L"uiCount");
    w.Set(p.dStart, L"dStart");
    w.Set(p.dPeriod, L"dPeriod");
    w.Set(p.dDuration, L"dDuration");
    w.Set((unsigned)p.uiGroup, L"uiGroup");
    w.Set((unsigned)p.uiStimulationCount, L"uiStimulationCount");
    w.Set(p.bDurationPref, L"bDurationPref");
    w.Set((unsigned)p.uiLoopType, L"uiLoopType");
    w.Set(p.dMaxPeriodDiff, L"dMaxPeriodDiff");
    w.Set(p.dMinPeriodDiff, L"dMinPeriodDiff");
    w.Set(p.dAvgPeriodDiff, L"dAvgPeriodDiff");
    SetFixed(name, 256, p.wsPhaseName);
    w.Set(name, L"wsPhaseName");
    writeAutoFocusLevel(w, L"sAutoFocusBeforeCapture", p.sAutoFocusBeforeCapture);
    writeAutoFocusLevel(w, L"sAutoFocusBeforePeriod", p.sAutoFocusBeforePeriod);
}

// Reads the keys of one period in the same order writePeriod stores them. Any key that is absent
// keeps the default given here.
void readPeriod(CKzLiteVariantR& r, TimeLoop& p)
{
    p.uiCount = r.Get(L"uiCount", 0u);
    p.dStart = r.Get(L"dStart", 0.0);
    p.dPeriod = r.Get(L"dPeriod", 0.0);
    p.dDuration = r.Get(L"dDuration", 0.0);
    p.uiGroup = r.Get(L"uiGroup", 0u);
    p.uiStimulationCount = r.Get(L"uiStimulationCount", 0u);
    p.bDurationPref = r.Get(L"bDurationPref", false);
    p.uiLoopType = r.Get(L"uiLoopType", 0u);
    p.dMaxPeriodDiff = r.Get(L"dMaxPeriodDiff", 0.0);
    p.dMinPeriodDiff = r.Get(L"dMinPeriodDiff", 0.0);
    p.dAvgPeriodDiff = r.Get(L"dAvgPeriodDiff", 0.0);
    ReadFixed(r, L"wsPhaseName", p.wsPhaseName);
    readAutoFocusLevel(r, L"sAutoFocusBeforeCapture", p.sAutoFocusBeforeCapture);
    readAutoFocusLevel(r, L"sAutoFocusBeforePeriod", p.sAutoFocusBeforePeriod);
}

// Counts the non-null child slots, and gives 0 for a null array. For example, the slots [a, null,
// b] with n = 3 give 2.
u32 liveChildren(SKzExperiment* const* a, u32 n)
{
    u32 k = 0;
    if (a)
        for (u32 i = 0; i < n; ++i) k += a[i] != nullptr;
    return k;
}

// Writes the loop parameters for the level's type. Each branch uses the key order that the
// matching branch of readLoop reads. Any type without a branch here, such as the grid and custom
// loops, stores only the shared uiCount.
void writeLoop(CKzLiteVariantW& w, const SKzExperiment& lv)
{
    const SKzExperiment::ULoopPars& u = lv.uLoopPars;
    switch (lv.eType) {
    case SKzExperiment::eExpTimeLoop: {
        const TimeLoop& t = u.sTimeLoop;
        w.Set((unsigned)t.uiCount, L"uiCount");
        w.Set(t.dStart, L"dStart");
        w.Set(t.dPeriod, L"dPeriod");
        w.Set(t.dDuration, L"dDuration");
        w.Set(t.bDurationPref, L"bDurationPref");
        w.Set(t.dMaxPeriodDiff, L"dMaxPeriodDiff");
        w.Set(t.dMinPeriodDiff, L"dMinPeriodDiff");
        w.Set(t.dAvgPeriodDiff, L"dAvgPeriodDiff");
        writeAutoFocusLevel(w, L"sAutoFocusBeforeCapture", t.sAutoFocusBeforeCapture);
        break;
    }
    case SKzExperiment::eExpXYPosLoop: {
        const XYPosLoop& l = u.sXYPosLoop;
        wchar_t dev[128];
        w.Set((unsigned)l.uiCount, L"uiCount");
        w.Set(l.bRelativeXY, L"bRelativeXY");
        w.Set(l.dReferenceX, L"dReferenceX");
        w.Set(l.dReferenceY, L"dReferenceY");
        w.Set(l.bRedefineAfterHZK, L"bRedefineAfterHZK");
        w.Set(l.bRedefineAfterAutoFocus, L"bRedefineAfterAutoFocus");
        w.Set(l.bKeepHZKOn, L"bKeepHZKOn");
        w.Set(l.bSplitMultipoints, L"bSplitMultipoints");
        w.Set(l.bUseZ, L"bUseZ");
        SetFixed(dev, 128, l.sZDevice);
        w.Set(dev, L"sZDevice");
        // The key is stored as "sAFBefore", which is the name that readXYPos enters.
        writeAutoFocusLevel(w, L"sAFBefore", l.sAutoFocusBeforeCapture);
        // One unnamed element is stored per position. A missing array contributes 0.0 or an empty
        // name, so uiCount elements are attempted.
        if (w.LevelBegin(L"Points") == KZ_OK) {
            for (u32 i = 0; i < l.uiCount; ++i) {
                // A failed element is skipped. The reader leaves that position at zero and moves
                // on.
                if (w.LevelBegin(nullptr) != KZ_OK) continue;
                w.Set(l.dHZKOffset ? l.dHZKOffset[i] : 0.0, L"dHZKOffset");
                w.Set(l.dPosX ? l.dPosX[i] : 0.0, L"dPosX");
                w.Set(l.dPosY ? l.dPosY[i] : 0.0, L"dPosY");
                w.Set(l.dPosZ ? l.dPosZ[i] : 0.0, L"dPosZ");
                // The name is stored under "dPosName", which is the same key readXYPos asks for.
                w.Set(l.pPosName ? l.pPosName[i].GetString() : L"", L"dPosName");
                w.LevelEnd();
            }
            w.LevelEnd();
        }
        break;
    }
    case SKzExperiment::eExpZStackLoop: {
        const ZStackLoop& z = u.sZStackLoop;
        wchar_t text[500];
        w.Set((unsigned)z.uiCount, L"uiCount");
        w.Set(z.bAbsolute, L"bAbsolute");
        w.Set(z.bTriggeredPiezo, L"bTriggeredPiezo");
        w.Set(z.bZInverted, L"bZInverted");
        w.Set(z.dReferencePosition, L"dReferencePosition");
        w.Set(z.dTIRFPosition, L"dTIRFPosition");
        w.Set(z.dTIRFHZKOffset, L"dTIRFHZKOffset");
        w.Set(z.bTIRF, L"bTIRF");
        w.Set(z.dZHigh, L"dZHigh");
        w.Set(z.dZHome, L"dZHome");
        w.Set(z.dZLow, L"dZLow");
        // dZLow goes out twice in a row, and readZStack reads both records so that its cursor
        // passes the second one before dZStep.
        w.Set(z.dZLow, L"dZLow");
        w.Set(z.dZStep, L"dZStep");
        w.Set((int)z.iType, L"iType");
        SetFixed(text, 500, z.sCommandAfterCapture);
        w.Set(text, L"wsCommandAfterCapture");
        SetFixed(text, 500, z.sCommandBeforeCapture);
        w.Set(text, L"wsCommandBeforeCapture");
        // The buffer holds 500 characters, but the Z device is limited to 128 here.
        SetFixed(text, 128, z.sZDevice);
        w.Set(text, L"wsZDevice");
        break;
    }
    // Spectral loops are written by SpectWrite, and read back by SpectRead from readLoop.
    case SKzExperiment::eExpSpectLoop: SpectWrite(w, u.sSpectLoop); break;
    case SKzExperiment::eExpNETimeLoop: {
        const NETimeLoop& l = u.sNETimeLoop;
        const u32 n = l.uiPeriodCount;
        w.Set((unsigned)l.uiCount, L"uiCount");
        w.Set((unsigned)n, L"uiPeriodCount");
        // The period lists are written only when there is at least one period. readNETime looks
        // for them only after it has allocated that many periods.
        if (n > 0) {
            if (w.LevelBegin(L"pPeriod") == KZ_OK) {
                // When pPeriod is null, each period is written from a cleared TimeLoop with
                // bDurationPref false, so the list still has n elements.
                TimeLoop cleared;
                ClearPeriod(cleared);
                cleared.bDurationPref = false;
                for (u32 p = 0; p < n; ++p) {
                    if (w.LevelBegin(nullptr) != KZ_OK) continue;
                    writePeriod(w, l.pPeriod ? l.pPeriod[p] : cleared);
                    w.LevelEnd();
                }
                w.LevelEnd();
            }
            // Each command list holds one unnamed text per period. The after-list comes first,
            // which is the order the reader's loop uses.
            if (l.szCommandAfterPeriod && w.LevelBegin(L"wsCommandAfterPeriod") == KZ_OK) {
                for (u32 p = 0; p < n; ++p) w.Set(l.szCommandAfterPeriod[p].GetString(), nullptr);
                w.LevelEnd();
            }
            if (l.szCommandBeforePeriod && w.LevelBegin(L"wsCommandBeforePeriod") == KZ_OK) {
                for (u32 p = 0; p < n; ++p) w.Set(l.szCommandBeforePeriod[p].GetString(), nullptr);
                w.LevelEnd();
            }
            if (l.pPeriodValid) writeFlags(w, l.pPeriodValid, n, L"pPeriodValid");
            // Each period element stores its count of non-null children and, when that count is
            // not zero, a ppNextLevelEx list. In that list every child sits in an unnamed element
            // wrapped in "SKzExperiment", which loadLevel enters on reading.
            if (l.pSubLoops && w.LevelBegin(L"pSubLoops") == KZ_OK) {
                for (u32 p = 0; p < n; ++p) {
                    if (w.LevelBegin(nullptr) != KZ_OK) continue;
                    const SubLoops& s = l.pSubLoops[p];
                    const u32 k = liveChildren(s.ppNextLevelEx, s.uiNextLevelCount);
                    w.Set((unsigned)k, L"uiNextLevelCount");
                    if (k > 0 && w.LevelBegin(L"ppNextLevelEx") == KZ_OK) {
                        for (u32 i = 0; i < s.uiNextLevelCount; ++i) {
                            if (!s.ppNextLevelEx[i] || w.LevelBegin(nullptr) != KZ_OK) continue;
                            // A period's child sits in its own "SKzExperiment" level.
                            if (w.LevelBegin(L"SKzExperiment") == KZ_OK) {
                                writeLevel(w, *s.ppNextLevelEx[i]);
                                w.LevelEnd();
                            }
                            w.LevelEnd();
                        }
                        w.LevelEnd();
                    }
                    w.LevelEnd();
                }
                w.LevelEnd();
            }
        }
        writeAutoFocusLevel(w, L"sAutoFocusBeforeCapture", l.sAutoFocusBeforeCapture);
        writeAutoFocusLevel(w, L"sAutoFocusBeforePeriod", l.sAutoFocusBeforePeriod);
        break;
    }
    // uiCount from ULoopPars is the count field that the reader's default branch reads back.
    default: w.Set((unsigned)u.uiCount, L"uiCount"); break;
    }
}

// Reads up to max children from the entered list level into a new child
// array (slots, count) holding only the children read; null and 0 when none.
// The array and each child belong to the owner of slots and count from the
// moment they exist.
template <class F>
void readChildren(CKzLiteVariantR& r, u32 max, SKzExperiment**& slots, u32& count, F readOne)
{
    // The outputs are set to null and 0 first, so an empty list or an early return leaves no old
    // pointers behind.
    slots = nullptr;
    count = 0;
    // n is the record count that CountRecords gives with max as its limit, so the array is never
    // sized beyond the stored count.
    const u32 n = CountRecords(r, max, false);
    if (n == 0) return;
    slots = NewChildArray(n);
    if (!slots) NoMemory();
    for (u32 i = 0; i < n; ++i) {
        if (EnterCurrent(r)) {
            SKzExperiment* c = nullptr;
            if (SKzExperiment::Alloc(&c) != KZ_OK) NoMemory();
            // The child enters the array before it is read, so a std::bad_alloc inside readOne
            // still leaves it reachable for ResetLevel.
            slots[count++] = c;
            // A rejected child is taken out again and freed. For example, with 3 records where the
            // second is rejected, count ends at 2, holding the first and third children in slots 0
            // and 1.
            if (!readOne(*c)) {
                slots[--count] = nullptr;
                SKzExperiment::FreeRecursive(c);
            }
            r.LevelEnd();
        }
        // When NextValue fails, the list ends and the children read so far are kept.
        if (r.NextValue() != KZ_OK) break;
    }
    // If no child was kept, the array is freed, so an empty result is always null and 0.
    if (count == 0) {
        CKzAlloc::Free(slots);
        slots = nullptr;
    }
}

// Every pointer is reset before anything is allocated, so a refused budget or a throw part way
// through never leaves pointers to memory the loop does not own.
void readNETime(CKzLiteVariantR& r, NETimeLoop& l, LoadBudget& budget)
{
    l.uiCount = (u32)r.Get(L"uiCount", 0);
    const u32 stored = r.Get(L"uiPeriodCount", 0u);
    l.uiPeriodCount = 0;
    l.pPeriod = nullptr;
    l.pSubLoops = nullptr;
    l.szCommandBeforePeriod = l.szCommandAfterPeriod = nullptr;
    l.pPeriodValid = nullptr;
    // budget.Take refuses item counts that are too large. In that case no periods are made, and
    // the budget remembers the refusal for guardedRead.
    if (stored > 0 && budget.Take(stored, kPeriodItemBytes)) {
        // Every stored period, cleared where no element describes it. The
        // loop owns each array as soon as it exists.
        l.pPeriod = NewArray<TimeLoop>(stored);
        l.szCommandBeforePeriod = NewArray<CKzStringW>(stored);
        l.szCommandAfterPeriod = NewArray<CKzStringW>(stored);
        // The three arrays are checked together. Any that did get allocated are already stored in
        // the loop, so ResetLevel releases them after NoMemory.
        if (!l.pPeriod || !l.szCommandBeforePeriod || !l.szCommandAfterPeriod) NoMemory();
        l.uiPeriodCount = stored;
        // Periods are cleared before reading, so a period without its own element keeps the
        // cleared values.
        for (u32 p = 0; p < stored; ++p) ClearPeriod(l.pPeriod[p]);
        if (Enter(r, L"pPeriod")) {
            // Reading stops at the stored count or at the end of the list, so extra elements are
            // ignored.
            for (u32 p = 0; p < stored && r.IsNextValue(); ++p) {
                if (EnterCurrent(r)) {
                    readPeriod(r, l.pPeriod[p]);
                    r.LevelEnd();
                }
                if (r.NextValue() != KZ_OK) break;
            }
            r.LevelEnd();
        }
    }
    // Without periods no time point is counted.
    if (l.uiPeriodCount == 0 && stored > 0) l.uiCount = 0;
    const u32 n = l.uiPeriodCount;
    if (n > 0) {
        // The first pass (which = 0) reads the after-period commands and the second reads the
        // before-period commands, matching writeLoop's order.
        for (int which = 0; which < 2; ++which) {
            CKzStringW* cmds = which ? l.szCommandBeforePeriod : l.szCommandAfterPeriod;
            if (!Enter(r, which ? L"wsCommandBeforePeriod" : L"wsCommandAfterPeriod")) continue;
            for (u32 p = 0; p < n && r.IsNextValue(); ++p) {
                ReadCurrentText(r, cmds[p]);
                if (r.NextValue() != KZ_OK) break;
            }
            r.LevelEnd();
        }
        CKzByteArray bytes(0);
        // If the stored flags are fewer than n, flagsFrom gives null.
        if (ReadBytes(r, L"pPeriodValid", bytes)) l.pPeriodValid = flagsFrom(bytes, n);
        if (Enter(r, L"pSubLoops")) {
            // The sub loop array exists whenever the level is present, even when depth leaves no
            // room for its children.
            l.pSubLoops = NewArray<SubLoops>(n);
            if (!l.pSubLoops) NoMemory();
            // Reading period children recurses through loadLevel, readLevel and readNETime, so the
            // depth is checked before any child level is entered.
            if (roomFor(r, kPeriodChildDepth)) {
                for (u32 p = 0; p < n && r.IsNextValue(); ++p) {
                    if (EnterCurrent(r)) {
                        const u32 k = r.Get(L"uiNextLevelCount", 0u);
                        if (k > 0 && Enter(r, L"ppNextLevelEx")) {
                            SubLoops& s = l.pSubLoops[p];
                            // The stored child count k is the upper limit passed to readChildren.
                            readChildren(r, k, s.ppNextLevelEx, s.uiNextLevelCount, [&](SKzExperiment& c) {
                                // A period child without its own level is dropped.
                                return loadLevel(c, r, budget) == KZ_OK;
                            });
                            r.LevelEnd();
                        }
                        r.LevelEnd();
                    }
                    if (r.NextValue() != KZ_OK) break;
                }
            }
            r.LevelEnd();
        }
    }
    readAutoFocusLevel(r, L"sAutoFocusBeforeCapture", l.sAutoFocusBeforeCapture);
    readAutoFocusLevel(r, L"sAutoFocusBeforePeriod", l.sAutoFocusBeforePeriod);
}

// Keys are read in writeLoop's order. The stored count is only used after the budget allows it,
// and all item arrays are reset to null before that.
void readXYPos(CKzLiteVariantR& r, XYPosLoop& l, LoadBudget& budget)
{
    const u32 stored = (u32)r.Get(L"uiCount", 0);
    l.bRelativeXY = r.Get(L"bRelativeXY", false);
    l.dReferenceX = r.Get(L"dReferenceX", 0.0);
    l.dReferenceY = r.Get(L"dReferenceY", 0.0);
    l.bRedefineAfterHZK = r.Get(L"bRedefineAfterHZK", false);
    l.bRedefineAfterAutoFocus = r.Get(L"bRedefineAfterAutoFocus", false);
    l.bKeepHZKOn = r.Get(L"bKeepHZKOn", false);
    l.bSplitMultipoints = r.Get(L"bSplitMultipoints", false);
    l.bUseZ = r.Get(L"bUseZ", false);
    ReadFixed(r, L"sZDevice", l.sZDevice);
    // Unlike readAutoFocusLevel, a missing "sAFBefore" leaves the autofocus untouched.
    if (Enter(r, L"sAFBefore")) {
        readAutoFocus(l.sAutoFocusBeforeCapture, r);
        r.LevelEnd();
    }
    l.uiCount = 0;
    l.dPosX = l.dPosY = l.dPosZ = l.dHZKOffset = nullptr;
    l.pPosName = nullptr;
    if (stored == 0 || !budget.Take(stored, kXYPosItemBytes)) return;
    // Every stored position, zeros where no element describes it.
    if (!NewItemArrays(l, stored)) NoMemory();
    l.uiCount = stored;
    // If the Points level is absent, stored positions without elements keep the arrays as
    // NewItemArrays made them.
    if (!Enter(r, L"Points")) return;
    for (u32 i = 0; i < stored && r.IsNextValue(); ++i) {
        if (EnterCurrent(r)) {
            l.dHZKOffset[i] = r.Get(L"dHZKOffset", 0.0);
            l.dPosX[i] = r.Get(L"dPosX", 0.0);
            l.dPosY[i] = r.Get(L"dPosY", 0.0);
            l.dPosZ[i] = r.Get(L"dPosZ", 0.0);
            ReadText(r, L"dPosName", l.pPosName[i]);
            r.LevelEnd();
        }
        if (r.NextValue() != KZ_OK) break;
    }
    r.LevelEnd();
}

// The grid stores its count only: its items get zero rows, columns and Z.
void readXYDiscr(CKzLiteVariantR& r, XYDiscrLoop& l, LoadBudget& budget)
{
    // Only uiCount is stored for the grid, which is what the writer's default branch writes.
    const u32 stored = r.Get(L"uiCount", 0u);
    l.uiCount = 0;
    l.bUseZ = false;
    l.uiRow = l.uiCol = nullptr;
    l.dPosZ = nullptr;
    if (stored == 0 || !budget.Take(stored, kXYDiscrItemBytes)) return;
    if (!NewItemArrays(l, stored)) NoMemory();
    l.uiCount = stored;
}

// Keys are read in the order writeLoop stores them. Absent keys take these defaults, notably
// bAbsolute true and dTIRFHZKOffset -1.0.
void readZStack(CKzLiteVariantR& r, ZStackLoop& z)
{
    z.uiCount = (u32)r.Get(L"uiCount", 0);
    z.bAbsolute = r.Get(L"bAbsolute", true);
    z.bTriggeredPiezo = r.Get(L"bTriggeredPiezo", false);
    z.bZInverted = r.Get(L"bZInverted", false);
    z.dReferencePosition = r.Get(L"dReferencePosition", 0.0);
    z.dTIRFPosition = r.Get(L"dTIRFPosition", 0.0);
    z.dTIRFHZKOffset = r.Get(L"dTIRFHZKOffset", -1.0);
    z.bTIRF = r.Get(L"bTIRF", false);
    z.dZHigh = r.Get(L"dZHigh", 0.0);
    z.dZHome = r.Get(L"dZHome", 0.0);
    z.dZLow = r.Get(L"dZLow", 0.0);
    // The form stores the low end twice; the second record is read as well.
    z.dZLow = r.Get(L"dZLow", z.dZLow);
    z.dZStep = r.Get(L"dZStep", 0.0);
    z.iType = r.Get(L"iType", 0);
    ReadFixed(r, L"wsCommandAfterCapture", z.sCommandAfterCapture);
    ReadFixed(r, L"wsCommandBeforeCapture", z.sCommandBeforeCapture);
    ReadFixed(r, L"wsZDevice", z.sZDevice);
}

// lv.eType is read by readLevel before this call, so the switch picks the branch that matches how
// the loop was written.
void readLoop(CKzLiteVariantR& r, SKzExperiment& lv, LoadBudget& budget)
{
    SKzExperiment::ULoopPars& u = lv.uLoopPars;
    switch (lv.eType) {
    case SKzExperiment::eExpTimeLoop: {
        TimeLoop& t = u.sTimeLoop;
        // The time loop is cleared first, so any field that has no stored key keeps its cleared
        // value.
        ClearPeriod(t);
        t.uiCount = (u32)r.Get(L"uiCount", 0);
        t.dStart = r.Get(L"dStart", 0.0);
        t.dPeriod = r.Get(L"dPeriod", 0.0);
        t.dDuration = r.Get(L"dDuration", 0.0);
        t.bDurationPref = r.Get(L"bDurationPref", false);
        t.dMaxPeriodDiff = r.Get(L"dMaxPeriodDiff", 0.0);
        t.dMinPeriodDiff = r.Get(L"dMinPeriodDiff", 0.0);
        t.dAvgPeriodDiff = r.Get(L"dAvgPeriodDiff", 0.0);
        ReadFixed(r, L"wsPhaseName", t.wsPhaseName);
        readAutoFocusLevel(r, L"sAutoFocusBeforeCapture", t.sAutoFocusBeforeCapture);
        break;
    }
    case SKzExperiment::eExpXYPosLoop: readXYPos(r, u.sXYPosLoop, budget); break;
    case SKzExperiment::eExpXYDiscrLoop: readXYDiscr(r, u.sXYDiscrLoop, budget); break;
    case SKzExperiment::eExpZStackLoop: readZStack(r, u.sZStackLoop); break;
    case SKzExperiment::eExpSpectLoop: SpectRead(r, u.sSpectLoop, budget); break;
    case SKzExperiment::eExpCustomLoop:
        u.sCustomLoop.uiCount = r.Get(L"uiCount", 0u);
        // The description is not stored, so every custom loop read gets a new empty string.
        u.sCustomLoop.wsDescription = new (std::nothrow) CKzStringW();
        if (!u.sCustomLoop.wsDescription) NoMemory();
        break;
    case SKzExperiment::eExpNETimeLoop: readNETime(r, u.sNETimeLoop, budget); break;
    default: u.uiCount = r.Get(L"uiCount", 0u); break;
    }
}

} // namespace

// ---- autofocus ---------------------------------------------------------------------------

namespace {

// The plane keys form their own "aFocusPlane" level, written in the middle of the record and read
// at the same place by readAutoFocus.
void writeAutoFocus(CKzLiteVariantW& w, const AutoFocus& af)
{
    w.Set((unsigned)af.eType, L"eType");
    w.Set(af.dStep, L"dStep");
    w.Set(af.dRange, L"dRange");
    w.Set(af.dPrecision, L"dPrecision");
    w.Set(af.dSpeed, L"dSpeed");
    if (w.LevelBegin(L"aFocusPlane") == KZ_OK) {
        // At most 6 coefficients are stored; for example, uiValues 9 writes 6 values.
        const u32 n = af.aFocusPlane.uiValues < 6 ? af.aFocusPlane.uiValues : 6;
        w.Set((int)af.aFocusPlane.iDegree, L"iDegree");
        w.Set((unsigned)n, L"uiValues");
        if (w.LevelBegin(L"pCoeff") == KZ_OK) {
            for (u32 i = 0; i < n; ++i) w.Set(af.aFocusPlane.pCoeff[i], nullptr);
            w.LevelEnd();
        }
        w.LevelEnd();
    }
    w.Set((unsigned)af.uiFlags, L"uiFlags");
    w.Set((int)af.iFocusCriterion, L"iFocusCriterion");
    wchar_t drive[64];
    SetFixed(drive, 64, af.sZDrive);
    w.Set(drive, L"sZDrive");
}

// The plane is zeroed first, so a missing "aFocusPlane" level gives degree 0 and no coefficients.
void readAutoFocus(AutoFocus& af, CKzLiteVariantR& r)
{
    af.eType = r.Get(L"eType", 0u);
    af.dStep = r.Get(L"dStep", 0.0);
    af.dRange = r.Get(L"dRange", 0.0);
    af.dPrecision = r.Get(L"dPrecision", 0.0);
    af.dSpeed = r.Get(L"dSpeed", 0.0);
    af.aFocusPlane.iDegree = 0;
    af.aFocusPlane.uiValues = 0;
    for (double& c : af.aFocusPlane.pCoeff) c = 0;
    if (Enter(r, L"aFocusPlane")) {
        af.aFocusPlane.iDegree = r.Get(L"iDegree", 0);
        u32 n = r.Get(L"uiValues", 0u);
        // The same cap of 6 as the writer keeps the index inside pCoeff.
        if (n > 6) n = 6;
        af.aFocusPlane.uiValues = n;
        if (Enter(r, L"pCoeff")) {
            // When fewer coefficients are stored than uiValues, the remaining ones stay 0.
            for (u32 i = 0; i < n && r.IsNextValue(); ++i) {
                af.aFocusPlane.pCoeff[i] = r.GetCurrentValue(0.0);
                if (r.NextValue() != KZ_OK) break;
            }
            r.LevelEnd();
        }
        r.LevelEnd();
    }
    af.uiFlags = r.Get(L"uiFlags", 0u);
    af.iFocusCriterion = r.Get(L"iFocusCriterion", 0);
    ReadFixed(r, L"sZDrive", af.sZDrive);
}

} // namespace

// -3 when the writer could not take every record (its blob then refuses
// every further one).
int SKzExperiment::SKzExpAutoFocus::SaveToLiteVariant(CKzLiteVariantW& w, const SKzExpAutoFocus& af)
{
    // A std::bad_alloc spoils the writer, so HasFailed reports it and the result is taken only
    // from the writer.
    try {
        writeAutoFocus(w, af);
    } catch (const std::bad_alloc&) {
        SpoilWriter(w);
    }
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

// The depth taken before reading lets LeaveTo close every level left open by a throw. The
// autofocus is then nulled, so no partial record remains.
int SKzExperiment::SKzExpAutoFocus::LoadFromLiteVariant(SKzExpAutoFocus& af, CKzLiteVariantR& r)
{
    const int depth = r.GetLevelDepth();
    try {
        readAutoFocus(af, r);
    } catch (const std::bad_alloc&) {
        LeaveTo(r, depth);
        SetToNull(af);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

// ---- level ------------------------------------------------------------------------------

namespace {

// Writes one level's records into the current level in the order readLevel asks for them. Child
// levels are written recursively below ppNextLevelEx.
void writeLevel(CKzLiteVariantW& w, const SKzExperiment& lv)
{
    w.Set((unsigned)lv.eType, L"eType");
    w.Set(lv.wsApplicationDesc.GetString(), L"wsApplicationDesc");
    w.Set(lv.wsUserDesc.GetString(), L"wsUserDesc");
    w.Set(lv.aMeasProbesBase64.GetString(), L"aMeasProbesBase64");
    w.Set(lv.wsCameraName.GetString(), L"wsCameraName");
    // The flags are written before uLoopPars even though their count comes from it. readLevel
    // therefore keeps the bytes until the loop's count is known.
    if (lv.pItemValid) writeFlags(w, lv.pItemValid, lv.uLoopPars.uiCount, L"pItemValid");
    if (w.LevelBegin(L"uLoopPars") == KZ_OK) {
        writeLoop(w, lv);
        w.LevelEnd();
    }
    writeAutoFocusLevel(w, L"sAutoFocusBeforeLoop", lv.sAutoFocusBeforeLoop);
    if (w.LevelBegin(L"sParallelExperiment") == KZ_OK) {
        // Side records are written through their own writers. Only their results are passed
        // through PassOnMemory.
        PassOnMemory(SKzParallelExperiment::SaveToLiteVariant(w, lv.sParallelExperiment));
        w.LevelEnd();
    }
    w.Set(lv.wsCommandBeforeLoop.GetString(), L"wsCommandBeforeLoop");
    w.Set(lv.wsCommandBeforeCapture.GetString(), L"wsCommandBeforeCapture");
    w.Set(lv.wsCommandAfterCapture.GetString(), L"wsCommandAfterCapture");
    w.Set(lv.wsCommandAfterLoop.GetString(), L"wsCommandAfterLoop");
    w.Set(lv.bControlShutter, L"bControlShutter");
    w.Set(lv.bControlLight, L"bControlLight");
    w.Set(lv.bUseHZK, L"bUseHZK");
    w.Set(lv.bUseHWSequencer, L"bUseHWSequencer");
    w.Set(lv.bUseWqRecipe, L"bUseWqRecipe");
    w.Set(lv.bUseIntenzityCorrection, L"bUseIntenzityCorrection");
    // Both descriptions are written as sibling levels, and readLevel reads "pLargeImageEx" only
    // when "pLargeImage" was present.
    if (lv.pLargeImage) {
        writeLIDesc(w, L"pLargeImage", lv.pLargeImage[0]);
        writeLIDesc(w, L"pLargeImageEx", lv.pLargeImage[1]);
    }
    if (lv.pNIExperiment && w.LevelBegin(L"pNIExperiment") == KZ_OK) {
        PassOnMemory(SKzExperimentNI::SaveToLiteVariant(w, *lv.pNIExperiment));
        w.LevelEnd();
    }
    if (lv.pRecordedData && w.LevelBegin(L"pRecordedData") == KZ_OK) {
        PassOnMemory(SKzRecordedData::SaveToLiteVariant(w, *lv.pRecordedData));
        w.LevelEnd();
    }
    w.Set((unsigned)lv.uiRepeatCount, L"uiRepeatCount");
    // Null child slots are skipped; the count says how many are stored.
    const u32 k = liveChildren(lv.ppNextLevelEx, lv.uiNextLevelCount);
    w.Set((unsigned)k, L"uiNextLevelCount");
    if (k > 0 && w.LevelBegin(L"ppNextLevelEx") == KZ_OK) {
        for (u32 i = 0; i < lv.uiNextLevelCount; ++i) {
            // Unlike the period children, these elements hold the child's records directly, with
            // no "SKzExperiment" level; readLevel reads them the same way.
            if (!lv.ppNextLevelEx[i] || w.LevelBegin(nullptr) != KZ_OK) continue;
            writeLevel(w, *lv.ppNextLevelEx[i]);
            w.LevelEnd();
        }
        w.LevelEnd();
    }
}

} // namespace

// Writes the level's records into the writer's current level with no wrapping level.
// ReadFromLiteVariant is the matching reader.
int SKzExperiment::WriteToLiteVariant(CKzLiteVariantW& w, const SKzExperiment& lv)
{
    try {
        writeLevel(w, lv);
    } catch (const std::bad_alloc&) {
        SpoilWriter(w);
    }
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

int SKzExperiment::SaveToLiteVariant(CKzLiteVariantW& w, const SKzExperiment& lv)
{
    const int begun = w.LevelBegin(L"SKzExperiment");
    // If the wrapping level cannot begin, nothing is written. An out-of-memory result is kept, and
    // every other failure becomes KZ_ERR_FAILED.
    if (begun != KZ_OK) return begun == KZ_ERR_OUT_OF_MEMORY ? begun : KZ_ERR_FAILED;
    const int r = WriteToLiteVariant(w, lv);
    // LevelEnd always follows a successful begin. Its own out-of-memory result is reported only
    // when the write itself succeeded, and its other failures are not reported.
    const int ended = w.LevelEnd();
    return r != KZ_OK ? r : (ended == KZ_ERR_OUT_OF_MEMORY ? ended : KZ_OK);
}

namespace {

// eType comes first because readLoop switches on it. The remaining records follow writeLevel's
// order, and each allocation is stored in the level as soon as it exists.
void readLevel(SKzExperiment& lv, CKzLiteVariantR& r, LoadBudget& budget)
{
    lv.eType = (SKzExperiment::EKzExperimentType)r.Get(L"eType", 0u);
    ReadText(r, L"wsApplicationDesc", lv.wsApplicationDesc);
    ReadText(r, L"wsUserDesc", lv.wsUserDesc);
    ReadText(r, L"aMeasProbesBase64", lv.aMeasProbesBase64);
    ReadText(r, L"wsCameraName", lv.wsCameraName);
    CKzByteArray flags(0);
    // The flag bytes come before uLoopPars in the stored order, so they are kept here and turned
    // into flags after readLoop. For example, uiCount 4 with 4 bytes gives 4 flags, while 3 bytes
    // gives none.
    const bool haveFlags = ReadBytes(r, L"pItemValid", flags) && flags.GetSize() > 0;
    lv.uiRepeatCount = 1;
    if (Enter(r, L"uLoopPars")) {
        readLoop(r, lv, budget);
        r.LevelEnd();
    } else if (lv.eType == SKzExperiment::eExpCustomLoop) {
        lv.uLoopPars.sCustomLoop.wsDescription = new (std::nothrow) CKzStringW();
        if (!lv.uLoopPars.sCustomLoop.wsDescription) NoMemory();
    }
    // Item flags are exactly the item count, or none.
    if (haveFlags) lv.pItemValid = flagsFrom(flags, lv.uLoopPars.uiCount);
    readAutoFocusLevel(r, L"sAutoFocusBeforeLoop", lv.sAutoFocusBeforeLoop);
    if (Enter(r, L"sParallelExperiment")) {
        PassOnMemory(SKzParallelExperiment::LoadFromLiteVariant(lv.sParallelExperiment, r));
        r.LevelEnd();
    }
    ReadText(r, L"wsCommandBeforeLoop", lv.wsCommandBeforeLoop);
    ReadText(r, L"wsCommandBeforeCapture", lv.wsCommandBeforeCapture);
    ReadText(r, L"wsCommandAfterCapture", lv.wsCommandAfterCapture);
    ReadText(r, L"wsCommandAfterLoop", lv.wsCommandAfterLoop);
    lv.bControlShutter = r.Get(L"bControlShutter", false);
    lv.bControlLight = r.Get(L"bControlLight", false);
    lv.bUseHZK = r.Get(L"bUseHZK", false);
    lv.bUseHWSequencer = r.Get(L"bUseHWSequencer", false);
    lv.bUseWqRecipe = r.Get(L"bUseWqRecipe", false);
    lv.bUseIntenzityCorrection = r.Get(L"bUseIntenzityCorrection", false);
    if (Enter(r, L"pLargeImage")) {
        // An existing array is reused, so reading into a level that already has one does not
        // allocate again.
        if (!lv.pLargeImage) lv.pLargeImage = NewArray<LIDesc>(2);
        if (!lv.pLargeImage) NoMemory();
        readLIDesc(r, lv.pLargeImage[0]);
        r.LevelEnd();
        if (Enter(r, L"pLargeImageEx")) {
            readLIDesc(r, lv.pLargeImage[1]);
            r.LevelEnd();
        }
    }
    // Other failures of the side records are not the level's.
    if (Enter(r, L"pNIExperiment")) {
        // An existing object is reused and read over.
        if (!lv.pNIExperiment) lv.pNIExperiment = new (std::nothrow) SKzExperimentNI();
        if (!lv.pNIExperiment) NoMemory();
        PassOnMemory(SKzExperimentNI::LoadFromLiteVariant(*lv.pNIExperiment, r));
        r.LevelEnd();
    }
    if (Enter(r, L"pRecordedData")) {
        if (!lv.pRecordedData) lv.pRecordedData = new (std::nothrow) SKzRecordedData();
        if (!lv.pRecordedData) NoMemory();
        PassOnMemory(SKzRecordedData::LoadFromLiteVariant(*lv.pRecordedData, r));
        r.LevelEnd();
    }
    lv.uiRepeatCount = r.Get(L"uiRepeatCount", 1u);
    const u32 n = r.Get(L"uiNextLevelCount", 0u);
    // The depth check comes before ppNextLevelEx is entered, because every child recurses into
    // readLevel. The stored count n is the upper limit for readChildren.
    if (n > 0 && roomFor(r, kChildDepth) && Enter(r, L"ppNextLevelEx")) {
        readChildren(r, n, lv.ppNextLevelEx, lv.uiNextLevelCount, [&](SKzExperiment& c) {
            // readLevel never rejects, so every child element that was entered is kept.
            readLevel(c, r, budget);
            return true;
        });
        r.LevelEnd();
    }
}

// Expects an "SKzExperiment" level at the cursor. Without one, nothing is read and KZ_ERR_FAILED
// is returned.
int loadLevel(SKzExperiment& lv, CKzLiteVariantR& r, LoadBudget& budget)
{
    if (!Enter(r, L"SKzExperiment")) return KZ_ERR_FAILED;
    readLevel(lv, r, budget);
    r.LevelEnd();
    return KZ_OK;
}

// The reader leaves the levels it entered and the level is reset when
// memory ran out.
template <class F>
int guardedRead(SKzExperiment& lv, CKzLiteVariantR& r, F read)
{
    // The depth is saved so that LeaveTo can close every level left open by a throw. The budget is
    // shared by reference across the whole tree that one call reads.
    const int depth = r.GetLevelDepth();
    try {
        LoadBudget budget;
        const int res = read(budget);
        // For example, if loadLevel returns KZ_OK but some loop count was refused, the result
        // becomes KZ_ERR_FAILED. A KZ_ERR_FAILED from loadLevel itself is kept as it is.
        return res == KZ_OK && budget.refused ? KZ_ERR_FAILED : res;
    } catch (const std::bad_alloc&) {
        LeaveTo(r, depth);
        ResetLevel(lv);
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

} // namespace

// A tree with a damaged level (a count past the array bound) is read
// all the same, that level without items, and reported with -9.
int SKzExperiment::ReadFromLiteVariant(SKzExperiment& lv, CKzLiteVariantR& r)
{
    // Reads the level's records from the current level, mirroring WriteToLiteVariant.
    return guardedRead(lv, r, [&](LoadBudget& budget) {
        readLevel(lv, r, budget);
        return KZ_OK;
    });
}

int SKzExperiment::LoadFromLiteVariant(SKzExperiment& lv, CKzLiteVariantR& r)
{
    // Enters the "SKzExperiment" level first, mirroring SaveToLiteVariant.
    return guardedRead(lv, r, [&](LoadBudget& budget) { return loadLevel(lv, r, budget); });
}
