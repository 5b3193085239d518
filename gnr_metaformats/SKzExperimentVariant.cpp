// Experiment levels in the variant form, the tree that version-2 files keep
// as XML text. Structure nodes are written by giving them their run type and
// assigning members by name; a run type no host registered keeps the members
// in the order they are assigned. Readers look members up by name, so a
// missing member reads as 0, false or empty; loops keep their stored counts,
// zeros where list elements are missing, within the loaders' array bound.
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_metaformats/KzExperimentInternal.h"
#include "gnr_metaformats/KzExperimentNav.h"
#include "gnr_metaformats/SKzPicturePlaneDesc.h"
#include "gnr_metaformats/SKzPicturePlanes.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzVariant.h"

#include <cwchar>
#include <new>
#include <string>
#include <vector>

using namespace kzexp;

// ---- checked variant calls (shared with the event and side records) --------------------

namespace {

bool nameChar(wchar_t c, bool first)
{
    // Only ASCII letters and underscore may start a name; later positions also take digits, '-'
    // and '.'.
    const bool letter = (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
    if (first) return letter || c == L'_';
    return letter || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == L'_';
}

} // namespace

bool kzexp::SameNodeName(const wchar_t* stored, const wchar_t* raw)
{
    // A null stored name never matches. A null or empty raw name must have been stored as
    // "no_name".
    if (!stored) return false;
    if (!raw || !*raw) return std::wcscmp(stored, L"no_name") == 0;
    size_t i = 0;
    // Each character of raw that is not allowed at its position must appear as '_'. For example,
    // raw "3d pos" must be stored as "_d_pos". The loop stops at the first difference, including a
    // stored name that ends early.
    for (; raw[i]; ++i)
        if (stored[i] != (nameChar(raw[i], i == 0) ? raw[i] : L'_')) return false;
    return stored[i] == 0;
}

void kzexp::CheckName(const CKzVariant& node, const wchar_t* raw)
{
    // A node that did not keep the expected name is reported through NoMemory, the same as a
    // failed allocation. The shared undefined variant is skipped, because writes to it are
    // dropped.
    if (!node.IsSharedUndef() && !SameNodeName(node.GetName().GetString(), raw)) NoMemory();
}

void kzexp::NameNode(CKzVariant& node, const wchar_t* raw)
{
    // Naming and checking go together, so a name that could not be set is never left behind
    // unnoticed.
    node.SetName(MakeText(raw));
    CheckName(node, raw);
}

CKzVariant& kzexp::Member(CKzVariant& node, const wchar_t* name)
{
    // The lookup gives the existing member, a member it makes, or the shared undefined variant; a
    // found member must carry the requested name.
    CKzVariant& m = node[name];
    if (!m.IsSharedUndef()) {
        CheckName(m, name);
        return m;
    }
    // Only a structure no host registered makes its members on lookup; there
    // the shared undefined variant means the member could not be made. A
    // registered sample without the member drops the value, as it always has.
    const CKzVariantRunType& rt = node.GetRunType();
    if (!node.IsSharedUndef() && node.GetCount() >= 0 && rt.IsStructure() &&
        CKzVariant::GetRunTypeSample(rt).IsUndefined())
        NoMemory();
    return m;
}

CKzVariant& kzexp::AppendTo(CKzVariant& list, const CKzVariant& v)
{
    // The element must match v in definedness and in name; otherwise the append is treated as a
    // failed allocation.
    CKzVariant& e = list.Append(v);
    // Writes through the shared undefined variant are dropped by design.
    if (list.IsSharedUndef()) return e;
    if (e.IsSharedUndef() || e.IsUndefined() != v.IsUndefined() || e.GetName() != v.GetName()) NoMemory();
    return e;
}

namespace {

// Run-type names written by the savers and checked by the loaders; a node with another run type is
// not read as that record.
const char* const kLevelRT = "RKzExperiment";
const char* const kTimeRT = "RKzExperiment.RKzExpTimeLoop";
const char* const kAutoFocusRT = "RKzExperiment.RKzExpAutoFocus";
const char* const kLIDescRT = "RKzExperiment.RKzLIDesc";

// Types without a run type here have no loop node: writeLoop leaves their node empty, readLoop
// reads nothing for them, and loadLevel reads no item flags for them.
const char* loopRunType(u32 type)
{
    switch (type) {
    case SKzExperiment::eExpTimeLoop: return kTimeRT;
    case SKzExperiment::eExpXYPosLoop: return "RKzExperiment.RKzExpXYPosLoop";
    case SKzExperiment::eExpXYDiscrLoop: return "RKzExperiment.RKzExpXYDiscrLoop";
    case SKzExperiment::eExpZStackLoop: return "RKzExperiment.RKzExpZStackLoop";
    case SKzExperiment::eExpPolarLoop: return "RKzExperiment.RKzExpPolarLoop";
    case SKzExperiment::eExpSpectLoop: return "RKzExperiment.RKzExpSpectLoop";
    case SKzExperiment::eExpCustomLoop: return "RKzExperiment.RKzExpCustomLoop";
    case SKzExperiment::eExpNETimeLoop: return "RKzExperiment.RKzExpNETimeLoop";
    default: return nullptr;
    }
}

// Prints the diagnostic with the given line and changes no result.
void failure(int line) { KZ_PrintFailure("gnr_metaformats/ExperimentAPI", line); }

bool isRunType(const CKzVariant& v, const char* rt) { return v.GetRunType() == CKzVariantRunType(rt); }

// Gives a node a run type with type changes allowed for the call only.
int giveRunType(CKzVariant& node, const char* rt)
{
    // The previous setting is restored after the call, so later assignments to the node are
    // restricted exactly as before.
    const bool old = node.EnableTypeChange(true);
    const int r = node.SetRunType(CKzVariantRunType(rt));
    node.EnableTypeChange(old);
    return r;
}

// Element names: "%03u" of the index, or "item_%05u".
struct IndexName {
    wchar_t text[24];
    // The width is only a minimum. For example, 7 gives "007" or "item_00007", and 1234 gives
    // "1234".
    IndexName(u32 i, bool item) { std::swprintf(text, 24, item ? L"item_%05u" : L"%03u", (unsigned)i); }
};

// ---- writing -------------------------------------------------------------------------------

// The member `name`, made an empty plain list whatever the sample held.
CKzVariant& listOf(CKzVariant& node, const wchar_t* name)
{
    CKzVariant& m = Member(node, name);
    // Assigning an empty list replaces whatever the member held, so no content of a registered
    // sample survives into the list.
    m = CKzListVariant();
    return m;
}

template <class T>
void put(CKzVariant& node, const wchar_t* name, const T& value)
{
    // Goes through Member, so a member that cannot be made fails the save instead of being
    // dropped, except where a registered sample lacks the member.
    Member(node, name) = value;
}

// A double stored as it is (NaN included).
void setDouble(CKzVariant& node, const wchar_t* name, double x) { Member(node, name) = CKzVariant(x); }

// An undefined element named from `raw` appended to a list; the element to
// write into.
CKzVariant& appendEmpty(CKzVariant& list, const wchar_t* raw)
{
    // The new element is undefined and named before it is appended, so AppendTo can check the name
    // it ends up with.
    CKzVariant e;
    NameNode(e, raw);
    return AppendTo(list, e);
}

template <size_t N>
CKzStringW fixedText(const wchar_t (&a)[N])
{
    wchar_t t[N];
    // The fixed array passes through a local buffer of the same size by SetFixed before it becomes
    // text.
    SetFixed(t, N, a);
    return MakeText(t);
}

// The measurement-probe text as 32-bit little-endian characters with the
// terminator.
void putProbeBytes(CKzVariant& node, const CKzStringW& s)
{
    // n counts the terminator, and the loop stops one short of it, so the last four bytes stay
    // zero from the vector's initialisation. For example, "AB" becomes 12 bytes: 41 00 00 00 42 00
    // 00 00 00 00 00 00.
    const size_t n = (size_t)s.GetLength() + 1;
    std::vector<unsigned char> p(n * 4);
    const wchar_t* w = s.GetString();
    for (size_t i = 0; i + 1 < n; ++i) {
        const u32 c = (u32)w[i];
        p[4 * i] = (unsigned char)c;
        p[4 * i + 1] = (unsigned char)(c >> 8);
        p[4 * i + 2] = (unsigned char)(c >> 16);
        p[4 * i + 3] = (unsigned char)(c >> 24);
    }
    const CKzByteArray bytes(p.data(), (unsigned long)p.size(), 0);
    // A byte array shorter than requested means its memory was not obtained.
    if (bytes.GetSize() != p.size()) NoMemory();
    CKzVariant& m = Member(node, L"aMeasProbesBase64");
    m = bytes;
    // Byte arrays copy without reporting a failure.
    if (!m.IsSharedUndef()) {
        const CKzVariantData* d = m.GetData();
        if (!d || d->GetRunType() != CKzVariantDataCKzByteArray::m_runType ||
            static_cast<const CKzVariantDataCKzByteArray*>(d)->m_value.GetSize() != p.size())
            NoMemory();
    }
}

// A side record that failed for memory fails the level; other failures
// print the Failure diagnostic and the writing goes on.
void sideResult(int rc, int line)
{
    // Only memory failures reach the caller through PassOnMemory; any other non-OK result just
    // prints the diagnostic.
    if (PassOnMemory(rc) != KZ_OK) failure(line);
}

void writeAutoFocusMember(CKzVariant& node, const wchar_t* name, const AutoFocus& af)
{
    sideResult(AutoFocus::SaveToVariant(Member(node, name), af), __LINE__);
}

// The keys shared by a time loop and each period of a non-equidistant loop; readTimeKeys reads the
// same names back.
void writeTimeKeys(CKzVariant& n, const TimeLoop& t)
{
    put(n, L"uiCount", (unsigned)t.uiCount);
    setDouble(n, L"dStart", t.dStart);
    setDouble(n, L"dPeriod", t.dPeriod);
    setDouble(n, L"dDuration", t.dDuration);
    setDouble(n, L"dMinPeriodDiff", t.dMinPeriodDiff);
    setDouble(n, L"dMaxPeriodDiff", t.dMaxPeriodDiff);
    setDouble(n, L"dAvgPeriodDiff", t.dAvgPeriodDiff);
    put(n, L"wsPhaseName", fixedText(t.wsPhaseName));
    put(n, L"uiLoopType", (unsigned)t.uiLoopType);
    put(n, L"uiGroup", (unsigned)t.uiGroup);
    put(n, L"uiStimulationCount", (unsigned)t.uiStimulationCount);
    put(n, L"bDurationPref", t.bDurationPref);
}

void writeLIDesc(CKzVariant& n, const LIDesc& d)
{
    put(n, L"iMethod", (int)d.iMethod);
    put(n, L"iXFields", (int)d.iXFields);
    put(n, L"iYFields", (int)d.iYFields);
    setDouble(n, L"dXmm", d.dXmm);
    setDouble(n, L"dYmm", d.dYmm);
    // Both flags are stored as 0 or 1 integers, and readLIDesc reads them as numbers above zero.
    put(n, L"bStitch", (int)(d.bStitch ? 1 : 0));
    put(n, L"bValid", (int)(d.bValid ? 1 : 0));
    put(n, L"bControlShutter", d.bControlShutter);
    setDouble(n, L"dOverlap", d.dOverlap);
    put(n, L"uiOrder", (unsigned)d.uiOrder);
    put(n, L"uiStitchingChannel", (unsigned)d.uiStitchingChannel);
    put(n, L"sPattern", fixedText(d.sPattern));
    put(n, L"sCamera", fixedText(d.sCamera));
}

int saveTree(CKzVariant& node, const SKzExperiment& lv, int depth);

// Writes parallel lists with one element per period, each named "%03u" from its index, so the
// reader can match them up by position. Each period gets a sub-loop element even when it has no
// children, keeping those elements in line with the periods.
void writeNETime(CKzVariant& n, const NETimeLoop& l, int depth)
{
    put(n, L"uiCount", (unsigned)l.uiCount);
    put(n, L"uiPeriodCount", (unsigned)l.uiPeriodCount);
    writeAutoFocusMember(n, L"sAutoFocusBeforePeriod", l.sAutoFocusBeforePeriod);
    writeAutoFocusMember(n, L"sAutoFocusBeforeCapture", l.sAutoFocusBeforeCapture);
    // Periods exist only with their records.
    const u32 np = l.pPeriod ? l.uiPeriodCount : 0;
    CKzVariant& periods = listOf(n, L"pPeriod");
    CKzVariant& before = listOf(n, L"szCommandBeforePeriod");
    CKzVariant& after = listOf(n, L"szCommandAfterPeriod");
    CKzVariant& valid = listOf(n, L"pPeriodValid");
    CKzVariant* sub = l.pSubLoops ? &listOf(n, L"pSubLoops") : nullptr;
    for (u32 p = 0; p < np; ++p) {
        const IndexName name(p, false);
        CKzVariant period(CKzVariantRunType(kTimeRT), MakeText(name.text));
        CheckName(period, name.text);
        writeTimeKeys(period, l.pPeriod[p]);
        AppendTo(periods, period);
        // A missing command array writes empty text, and missing validity flags write true, so
        // every list holds np elements.
        AppendTo(before, NamedValue(l.szCommandBeforePeriod ? l.szCommandBeforePeriod[p] : CKzStringW(), name.text));
        AppendTo(after, NamedValue(l.szCommandAfterPeriod ? l.szCommandAfterPeriod[p] : CKzStringW(), name.text));
        AppendTo(valid, NamedValue(l.pPeriodValid ? l.pPeriodValid[p] : true, name.text));
        if (!sub) continue;
        CKzVariant& el = appendEmpty(*sub, name.text);
        const SubLoops& s = l.pSubLoops[p];
        // Null children are skipped, so a period's element can hold fewer levels than
        // uiNextLevelCount.
        if (!s.ppNextLevelEx) continue;
        for (u32 i = 0; i < s.uiNextLevelCount; ++i) {
            if (!s.ppNextLevelEx[i]) continue;
            // A child that fails to save only prints the diagnostic and the other children are
            // still written; saveTree limits the depth.
            sideResult(saveTree(appendEmpty(el, L""), *s.ppNextLevelEx[i], depth + 1), __LINE__);
        }
    }
}

void writeXYPos(CKzVariant& n, const XYPosLoop& l)
{
    // The count is written even when arrays are missing; the reader then keeps zeros for the
    // absent lists.
    put(n, L"uiCount", (unsigned)l.uiCount);
    // The order of these pointers must match the names below, since the lists are paired by
    // position.
    const double* arrays[] = {l.dPosX, l.dPosY, l.dPosZ, l.dHZKOffset};
    const wchar_t* names[] = {L"dPosX", L"dPosY", L"dPosZ", L"dHZKOffset"};
    // A list is written only with its array.
    for (int a = 0; a < 4; ++a) {
        if (!arrays[a]) continue;
        CKzVariant& list = listOf(n, names[a]);
        for (u32 i = 0; i < l.uiCount; ++i) AppendTo(list, NamedValue(arrays[a][i], IndexName(i, true).text));
    }
    if (l.pPosName) {
        CKzVariant& list = listOf(n, L"pPosName");
        for (u32 i = 0; i < l.uiCount; ++i) AppendTo(list, NamedValue(l.pPosName[i], IndexName(i, true).text));
    }
    put(n, L"bUseZ", l.bUseZ);
    put(n, L"bRelativeXY", l.bRelativeXY);
    setDouble(n, L"dReferenceX", l.dReferenceX);
    setDouble(n, L"dReferenceY", l.dReferenceY);
    put(n, L"bRedefineAfterHZK", l.bRedefineAfterHZK);
    put(n, L"bRedefineAfterAutoFocus", l.bRedefineAfterAutoFocus);
    put(n, L"bKeepHZKOn", l.bKeepHZKOn);
    put(n, L"bSplitMultipoints", l.bSplitMultipoints);
    put(n, L"sZDevice", fixedText(l.sZDevice));
    writeAutoFocusMember(n, L"sAutoFocusBeforeCapture", l.sAutoFocusBeforeCapture);
}

void writeXYDiscr(CKzVariant& n, const XYDiscrLoop& l)
{
    put(n, L"uiCount", (unsigned)l.uiCount);
    // Row and column elements are named "item_%05u", but the Z elements use "%03u"; readXYDiscr
    // reads all three by position, so the names do not affect loading.
    if (l.uiRow) {
        CKzVariant& list = listOf(n, L"uiRow");
        for (u32 i = 0; i < l.uiCount; ++i) AppendTo(list, NamedValue((unsigned)l.uiRow[i], IndexName(i, true).text));
    }
    if (l.uiCol) {
        CKzVariant& list = listOf(n, L"uiCol");
        for (u32 i = 0; i < l.uiCount; ++i) AppendTo(list, NamedValue((unsigned)l.uiCol[i], IndexName(i, true).text));
    }
    put(n, L"bUseZ", l.bUseZ);
    if (l.dPosZ) {
        CKzVariant& list = listOf(n, L"dPosZ");
        for (u32 i = 0; i < l.uiCount; ++i) AppendTo(list, NamedValue(l.dPosZ[i], IndexName(i, false).text));
    }
}

void writeZStack(CKzVariant& n, const ZStackLoop& z)
{
    put(n, L"uiCount", (unsigned)z.uiCount);
    setDouble(n, L"dZLow", z.dZLow);
    setDouble(n, L"dZLowHZKOffset", z.dZLowHZKOffset);
    setDouble(n, L"dZHigh", z.dZHigh);
    setDouble(n, L"dZHighHZKOffset", z.dZHighHZKOffset);
    setDouble(n, L"dZHome", z.dZHome);
    setDouble(n, L"dZStep", z.dZStep);
    put(n, L"bTriggeredPiezo", z.bTriggeredPiezo);
    put(n, L"iType", (int)z.iType);
    put(n, L"bAbsolute", z.bAbsolute);
    put(n, L"bZInverted", z.bZInverted);
    setDouble(n, L"dReferencePosition", z.dReferencePosition);
    setDouble(n, L"dTIRFPosition", z.dTIRFPosition);
    setDouble(n, L"dTIRFHZKOffset", z.dTIRFHZKOffset);
    put(n, L"bTIRF", z.bTIRF);
    put(n, L"sZDevice", fixedText(z.sZDevice));
    put(n, L"sCommandBeforeCapture", fixedText(z.sCommandBeforeCapture));
    put(n, L"sCommandAfterCapture", fixedText(z.sCommandAfterCapture));
}

// The merge flag is written as an integer, and readSpect reads it with i32Of.
void writeSpect(CKzVariant& n, const SpectLoop& l)
{
    put(n, L"uiCount", (unsigned)l.uiCount);
    put(n, L"bMergeCameras", (int)(l.bMergeCameras ? 1 : 0));
    // Without a set only the count and the merge flag are stored, and readSpect then takes the
    // older form with that count.
    if (!l.pPlanes) return;
    const SKzPicturePlanes& set = *l.pPlanes;
    // The set is written whole, and each plane is also written as an older description in
    // "pPlaneDesc", the list the older-form reader fills its planes from.
    sideResult(SKzPicturePlanes::SaveToVariant(Member(n, L"pPlanes"), set), __LINE__);
    const u32 np = set.pPlanes ? set.uiCount : 0;
    CKzVariant& descs = listOf(n, L"pPlaneDesc");
    CKzVariant& afs = listOf(n, L"pAutoFocus");
    CKzVariant& before = listOf(n, L"szCommandBeforeCapture");
    CKzVariant& after = listOf(n, L"szCommandAfterCapture");
    CKzVariant& zpos = listOf(n, L"pZStackPos");
    AutoFocus cleared;
    AutoFocus::SetToNull(cleared);
    // The lists run over the plane count, not uiCount; planes past uiCount get a cleared
    // autofocus, empty commands and z position 0.
    for (u32 i = 0; i < np; ++i) {
        const IndexName name(i, false);
        const bool in = i < l.uiCount;
        sideResult(SKzPicturePlaneDesc::SaveToVariantOld(appendEmpty(descs, name.text), set, i), __LINE__);
        sideResult(AutoFocus::SaveToVariant(appendEmpty(afs, name.text), in && l.pAutoFocus ? l.pAutoFocus[i] : cleared),
                   __LINE__);
        AppendTo(before,
                 NamedValue(in && l.szCommandBeforeCapture ? l.szCommandBeforeCapture[i] : CKzStringW(), name.text));
        AppendTo(after, NamedValue(in && l.szCommandAfterCapture ? l.szCommandAfterCapture[i] : CKzStringW(), name.text));
        AppendTo(zpos, NamedValue((int)(in && l.pZStackPos ? l.pZStackPos[i] : 0), name.text));
    }
}

void writeLoop(CKzVariant& loop, const SKzExperiment& lv, int depth)
{
    const char* rt = loopRunType(lv.eType);
    // Manual time loops and unknown types keep an empty loop node.
    if (!rt) return;
    // The run type is set before any member, so Member makes the members of that structure.
    giveRunType(loop, rt);
    const SKzExperiment::ULoopPars& u = lv.uLoopPars;
    switch (lv.eType) {
    case SKzExperiment::eExpTimeLoop:
        writeTimeKeys(loop, u.sTimeLoop);
        writeAutoFocusMember(loop, L"sAutoFocusBeforePeriod", u.sTimeLoop.sAutoFocusBeforePeriod);
        writeAutoFocusMember(loop, L"sAutoFocusBeforeCapture", u.sTimeLoop.sAutoFocusBeforeCapture);
        break;
    case SKzExperiment::eExpNETimeLoop: writeNETime(loop, u.sNETimeLoop, depth); break;
    case SKzExperiment::eExpXYPosLoop: writeXYPos(loop, u.sXYPosLoop); break;
    case SKzExperiment::eExpXYDiscrLoop: writeXYDiscr(loop, u.sXYDiscrLoop); break;
    case SKzExperiment::eExpZStackLoop: writeZStack(loop, u.sZStackLoop); break;
    case SKzExperiment::eExpPolarLoop:
        put(loop, L"uiCount", (unsigned)u.sPolarLoop.uiCount);
        setDouble(loop, L"dAngleStart", u.sPolarLoop.dAngleStart);
        setDouble(loop, L"dAngleFinish", u.sPolarLoop.dAngleFinish);
        put(loop, L"bSceneRotates", u.sPolarLoop.bSceneRotates);
        break;
    case SKzExperiment::eExpSpectLoop: writeSpect(loop, u.sSpectLoop); break;
    case SKzExperiment::eExpCustomLoop:
        put(loop, L"uiCount", (unsigned)u.sCustomLoop.uiCount);
        put(loop, L"wsDescription", u.sCustomLoop.wsDescription ? *u.sCustomLoop.wsDescription : CKzStringW());
        break;
    default: break;
    }
}

int saveLevel(CKzVariant& node, const SKzExperiment& lv, int depth)
{
    // The node is cleared to null and retyped with type changes allowed for this step only; a run
    // type that cannot be set ends the save before any member is written.
    const bool old = node.EnableTypeChange(true);
    node.MakeNull();
    const int given = node.SetRunType(CKzVariantRunType(kLevelRT));
    node.EnableTypeChange(old);
    if (given != KZ_OK) return given;

    put(node, L"eType", (unsigned)lv.eType);
    put(node, L"wsApplicationDesc", lv.wsApplicationDesc);
    put(node, L"wsUserDesc", lv.wsUserDesc);
    putProbeBytes(node, lv.aMeasProbesBase64);
    put(node, L"wsCameraName", lv.wsCameraName);
    // The flags list is always present; it holds one flag per loop item when flags exist, and is
    // empty otherwise.
    CKzVariant& flags = listOf(node, L"pItemValid");
    if (lv.pItemValid)
        for (u32 i = 0; i < lv.uLoopPars.uiCount; ++i)
            AppendTo(flags, NamedValue(lv.pItemValid[i], IndexName(i, false).text));
    CKzVariant& pars = listOf(node, L"uLoopPars");
    // The loop node is the only element of "uLoopPars"; loadLevel reads element 0.
    writeLoop(appendEmpty(pars, L""), lv, depth);
    put(node, L"wsCommandBeforeLoop", lv.wsCommandBeforeLoop);
    put(node, L"wsCommandBeforeCapture", lv.wsCommandBeforeCapture);
    put(node, L"wsCommandAfterCapture", lv.wsCommandAfterCapture);
    put(node, L"wsCommandAfterLoop", lv.wsCommandAfterLoop);
    put(node, L"bControlShutter", lv.bControlShutter);
    put(node, L"bControlLight", lv.bControlLight);
    put(node, L"bUseHZK", lv.bUseHZK);
    put(node, L"bUseHWSequencer", lv.bUseHWSequencer);
    put(node, L"bUseWqRecipe", lv.bUseWqRecipe);
    put(node, L"bUseIntenzityCorrection", lv.bUseIntenzityCorrection);
    CKzVariant& large = listOf(node, L"pLargeImage");
    CKzVariant& largeEx = listOf(node, L"pLargeImageEx");
    // The large-image descriptions go to two lists with one element each, and both lists stay
    // empty when there is no description array.
    if (lv.pLargeImage) {
        CKzVariant d;
        CheckName(d, L"");
        giveRunType(d, kLIDescRT);
        writeLIDesc(d, lv.pLargeImage[0]);
        AppendTo(large, d);
        writeLIDesc(d, lv.pLargeImage[1]);
        AppendTo(largeEx, d);
    }
    if (lv.pNIExperiment) {
        // Side records end the save on a non-OK result here, unlike those written through
        // sideResult.
        const int r = PassOnMemory(SKzExperimentNI::SaveToVariant(listOf(node, L"pNIExperiment"), *lv.pNIExperiment));
        if (r != KZ_OK) return r;
    }
    if (lv.pRecordedData) {
        const int r =
            PassOnMemory(SKzRecordedData::SaveToVariant(listOf(node, L"pRecordedData"), *lv.pRecordedData));
        if (r != KZ_OK) return r;
    }
    const int r = PassOnMemory(AutoFocus::SaveToVariant(Member(node, L"sAutoFocusBeforeLoop"), lv.sAutoFocusBeforeLoop));
    if (r != KZ_OK) return r;
    return PassOnMemory(SKzParallelExperiment::SaveToVariant(Member(node, L"sParallelExperiment"), lv.sParallelExperiment));
}

int saveTree(CKzVariant& node, const SKzExperiment& lv, int depth)
{
    // The depth check comes first, so a level at kMaxTreeDepth or deeper writes nothing and
    // reports KZ_ERR_FAILED.
    if (depth >= kMaxTreeDepth) return KZ_ERR_FAILED;
    int r = saveLevel(node, lv, depth);
    if (r != KZ_OK) return r;
    // Repeat count and children are added only by the tree save; the single-level save stops after
    // saveLevel.
    put(node, L"uiRepeatCount", (unsigned)lv.uiRepeatCount);
    CKzVariant& kids = listOf(node, L"ppNextLevelEx");
    if (lv.ppNextLevelEx)
        for (u32 i = 0; i < lv.uiNextLevelCount; ++i) {
            if (!lv.ppNextLevelEx[i]) continue;
            // Any failing child ends the whole save with its result, unlike sub-loop children of a
            // non-equidistant time loop, which only print the diagnostic.
            r = PassOnMemory(saveTree(appendEmpty(kids, L""), *lv.ppNextLevelEx[i], depth + 1));
            if (r != KZ_OK) return r;
        }
    return KZ_OK;
}

// ---- reading -------------------------------------------------------------------------------

u32 u32Of(const CKzVariant& v)
{
    // A value that cannot be read as an unsigned 32-bit number, a missing one included, reads as
    // 0.
    bool ok = false;
    const u32 x = v.GetKz_uint32(&ok);
    return ok ? x : 0;
}

kz_int32 i32Of(const CKzVariant& v) { return VarI32(v); }

double dblOf(const CKzVariant& v)
{
    bool ok = false;
    const double x = v.GetDouble(&ok);
    return ok ? x : 0.0;
}

bool boolOf(const CKzVariant& v)
{
    bool ok = false;
    const bool b = v.GetBool(&ok);
    // Unreadable values read as false, never as an error.
    return ok && b;
}

// A text member; lists and missing members read as empty.
CKzStringW textOf(const CKzVariant& v)
{
    // A count of 0 or more marks a list, so lists read as empty text, like missing members.
    if (v.IsUndefined() || v.GetCount() >= 0) return CKzStringW();
    bool ok = false;
    CKzStringW s = v.GetCKzStringW(&ok);
    return ok ? s : CKzStringW();
}

template <size_t N>
void readFixed(wchar_t (&dst)[N], const CKzVariant& v)
{
    const CKzStringW s = textOf(v);
    SetFixed(dst, N, s.GetString());
}

// The measurement-probe text from 32-bit characters: at most size / 4 of
// them, up to the first zero.
CKzStringW probeText(const CKzVariant& v)
{
    // For example, 12 bytes 41 00 00 00 42 00 00 00 00 00 00 00 read as "AB". A 10-byte array
    // gives n = 2, and its last two bytes are ignored.
    if (v.IsUndefined() || v.GetCount() >= 0) return CKzStringW();
    // The bytes are read where they are: a copy of a byte array that cannot
    // get its memory comes out empty without a word.
    const CKzVariantData* d = v.GetData();
    // A stored byte array is read in place; any other type goes through a conversion, whose
    // failure gives empty text.
    const bool direct = d->GetRunType() == CKzVariantDataCKzByteArray::m_runType;
    bool ok = direct;
    const CKzByteArray converted = direct ? CKzByteArray(0) : v.GetCKzByteArray(&ok);
    const CKzByteArray& b = direct ? static_cast<const CKzVariantDataCKzByteArray*>(d)->m_value : converted;
    const u64 n = ok && b.GetData() ? (u64)b.GetSize() / 4 : 0;
    if (n == 0) return CKzStringW();
    std::wstring w;
    const unsigned char* p = b.GetData();
    for (u64 i = 0; i < n; ++i) {
        const u32 c = (u32)p[4 * i] | (u32)p[4 * i + 1] << 8 | (u32)p[4 * i + 2] << 16 | (u32)p[4 * i + 3] << 24;
        if (c == 0) break;
        w.push_back((wchar_t)c);
    }
    return MakeText(w.c_str());
}

// Element count of a list member; -1 when missing or a scalar.
kz_int64 countOf(const CKzVariant& v) { return v.GetCount(); }

void readAutoFocus(AutoFocus& af, const CKzVariant& n);

void readAutoFocusMember(AutoFocus& af, const CKzVariant& node)
{
    // Any result other than KZ_OK after PassOnMemory prints the diagnostic and leaves the
    // autofocus cleared; the level goes on loading.
    if (PassOnMemory(AutoFocus::LoadFromVariant(af, node)) != KZ_OK) {
        failure(__LINE__);
        AutoFocus::SetToNull(af);
    }
}

void checkLoopRunType(const CKzVariant& loop, u32 type)
{
    // Read all the same.
    if (!isRunType(loop, loopRunType(type))) failure(__LINE__);
}

void readTimeKeys(TimeLoop& t, const CKzVariant& n)
{
    // Missing members read as 0, false or empty text, so a bare node yields a cleared period.
    t.uiCount = u32Of(n[L"uiCount"]);
    t.dStart = dblOf(n[L"dStart"]);
    t.dPeriod = dblOf(n[L"dPeriod"]);
    t.dDuration = dblOf(n[L"dDuration"]);
    t.dMinPeriodDiff = dblOf(n[L"dMinPeriodDiff"]);
    t.dMaxPeriodDiff = dblOf(n[L"dMaxPeriodDiff"]);
    t.dAvgPeriodDiff = dblOf(n[L"dAvgPeriodDiff"]);
    readFixed(t.wsPhaseName, n[L"wsPhaseName"]);
    t.uiLoopType = u32Of(n[L"uiLoopType"]);
    t.uiGroup = u32Of(n[L"uiGroup"]);
    t.uiStimulationCount = u32Of(n[L"uiStimulationCount"]);
    t.bDurationPref = boolOf(n[L"bDurationPref"]);
}

void readLIDesc(LIDesc& d, const CKzVariant& n)
{
    d.iMethod = i32Of(n[L"iMethod"]);
    d.iXFields = i32Of(n[L"iXFields"]);
    d.iYFields = i32Of(n[L"iYFields"]);
    d.dXmm = dblOf(n[L"dXmm"]);
    d.dYmm = dblOf(n[L"dYmm"]);
    // Any number above zero sets the flag; the writer stores 0 or 1.
    d.bStitch = dblOf(n[L"bStitch"]) > 0;
    d.bValid = dblOf(n[L"bValid"]) > 0;
    d.bControlShutter = boolOf(n[L"bControlShutter"]);
    d.dOverlap = dblOf(n[L"dOverlap"]);
    d.uiOrder = u32Of(n[L"uiOrder"]);
    d.uiStitchingChannel = u32Of(n[L"uiStitchingChannel"]);
    readFixed(d.sPattern, n[L"sPattern"]);
    readFixed(d.sCamera, n[L"sCamera"]);
}

int loadTree(SKzExperiment& lv, const CKzVariant& node, int depth, LoadBudget& budget);

// Loads every level node of a list into a new child array (slots, count)
// holding only the levels that loaded; null and 0 when none did (or the tree
// is too deep). The array and each child belong to the owner of slots and
// count from the moment they exist, so a load that fails for memory leaves
// nothing behind that the owner does not release.
void loadChildren(const CKzVariant& list, int depth, SKzExperiment**& slots, u32& count, bool levelsOnly,
                  LoadBudget& budget)
{
    slots = nullptr;
    count = 0;
    const kz_int64 n = countOf(list);
    // Children at depth + 1 or deeper than the limit are not loaded at all, matching the depth
    // check in saveTree.
    if (n < 1 || depth + 1 >= kMaxTreeDepth) return;
    // The array is sized for every element, even when some are skipped or fail to load.
    slots = NewChildArray((u64)n);
    if (!slots) NoMemory();
    for (kz_int64 i = 0; i < n; ++i) {
        const CKzVariant& c = list[(int)i];
        // Child lists of a level accept only level nodes; sub-loop lists pass every element, and
        // loadLevel rejects the ones of another run type.
        if (levelsOnly && !isRunType(c, kLevelRT)) continue;
        SKzExperiment* x = nullptr;
        if (SKzExperiment::Alloc(&x) != KZ_OK) NoMemory();
        // The child is stored before it loads, so it is already owned by slots if the load throws;
        // a non-OK result takes the slot back and frees the child.
        slots[count++] = x;
        if (loadTree(*x, c, depth + 1, budget) != KZ_OK) {
            slots[--count] = nullptr;
            SKzExperiment::FreeRecursive(x);
        }
    }
    if (count == 0) {
        CKzAlloc::Free(slots);
        slots = nullptr;
    }
}

void readNETime(NETimeLoop& l, const CKzVariant& n, int depth, LoadBudget& budget)
{
    l.uiCount = u32Of(n[L"uiCount"]);
    // The stored period count sizes the arrays; uiCount is recomputed from the periods at the end.
    const u32 stored = u32Of(n[L"uiPeriodCount"]);
    l.uiPeriodCount = 0;
    readAutoFocusMember(l.sAutoFocusBeforePeriod, n[L"sAutoFocusBeforePeriod"]);
    readAutoFocusMember(l.sAutoFocusBeforeCapture, n[L"sAutoFocusBeforeCapture"]);
    l.pPeriod = nullptr;
    l.pSubLoops = nullptr;
    l.szCommandBeforePeriod = l.szCommandAfterPeriod = nullptr;
    l.pPeriodValid = nullptr;
    const CKzVariant& periods = n[L"pPeriod"];
    const CKzVariant& before = n[L"szCommandBeforePeriod"];
    const CKzVariant& after = n[L"szCommandAfterPeriod"];
    // Every stored period; one whose elements are missing is cleared, with
    // empty commands.
    const kz_int64 np = stored;
    // A zero count, or a refusal by the budget, leaves no periods and count 0; loadLevel notices
    // the refusal through budget.refused.
    if (np < 1 || !budget.Take(stored, kPeriodItemBytes)) {
        l.uiCount = l.uiPeriodCount = 0;
        return;
    }
    // The loop owns each array as soon as it exists.
    l.pPeriod = NewArray<TimeLoop>((u64)np);
    l.szCommandBeforePeriod = NewArray<CKzStringW>((u64)np);
    l.szCommandAfterPeriod = NewArray<CKzStringW>((u64)np);
    l.pPeriodValid = NewArray<bool>((u64)np);
    l.pSubLoops = NewArray<SubLoops>((u64)np);
    if (!l.pPeriod || !l.szCommandBeforePeriod || !l.szCommandAfterPeriod || !l.pPeriodValid || !l.pSubLoops)
        NoMemory();
    const u32 count = (u32)np;
    l.uiPeriodCount = count;
    // Period flags are all there or none are (every period valid).
    const CKzVariant& valid = n[L"pPeriodValid"];
    // Fewer flags than periods means none are used, and every period is valid.
    const bool haveFlags = countOf(valid) >= np;
    const CKzVariant& sub = n[L"pSubLoops"];
    const kz_int64 ns = countOf(sub), nPeriods = countOf(periods), nBefore = countOf(before),
                   nAfter = countOf(after);
    u64 total = 0;
    bool anyChild = false;
    for (u32 p = 0; p < count; ++p) {
        TimeLoop& t = l.pPeriod[p];
        ClearPeriod(t);
        if ((kz_int64)p < nPeriods) readTimeKeys(t, periods[(int)p]);
        if ((kz_int64)p < nBefore) l.szCommandBeforePeriod[p] = textOf(before[(int)p]);
        if ((kz_int64)p < nAfter) l.szCommandAfterPeriod[p] = textOf(after[(int)p]);
        l.pPeriodValid[p] = haveFlags ? boolOf(valid[(int)p]) : true;
        // Only valid periods add to the loop's item count. For example, periods of 5, 3 and 4 with
        // flags {true, false, true} give uiCount 9.
        if (l.pPeriodValid[p]) total = SatAdd(total, t.uiCount);
        if ((kz_int64)p < ns) {
            SubLoops& s = l.pSubLoops[p];
            loadChildren(sub[(int)p], depth, s.ppNextLevelEx, s.uiNextLevelCount, false, budget);
            anyChild = anyChild || s.ppNextLevelEx;
        }
    }
    // Sub-loop slots are kept only when at least one period loaded a child.
    if (!anyChild) {
        delete[] l.pSubLoops;
        l.pSubLoops = nullptr;
    }
    l.uiCount = (u32)total;
}

void readXYPos(XYPosLoop& l, const CKzVariant& n, LoadBudget& budget)
{
    const u32 stored = u32Of(n[L"uiCount"]);
    const wchar_t* names[] = {L"dPosX", L"dPosY", L"dPosZ", L"dHZKOffset"};
    const CKzVariant* lists[4];
    kz_int64 counts[4];
    // Starts at the largest 64-bit value, so any list, or a missing one with count -1, lowers it.
    kz_int64 smallest = 0x7FFFFFFFFFFFFFFF;
    for (int a = 0; a < 4; ++a) {
        lists[a] = &n[names[a]];
        counts[a] = countOf(*lists[a]);
        if (counts[a] < smallest) smallest = counts[a];
    }
    // Every list must be at least as long as the stored count; a missing list gives -1 and the
    // diagnostic. Reading goes on either way.
    if (smallest != (kz_int64)stored) failure(__LINE__);
    l.dPosX = l.dPosY = l.dPosZ = l.dHZKOffset = nullptr;
    l.pPosName = nullptr;
    l.uiCount = 0;
    // Every stored position, zeros and empty names where elements are missing.
    if (stored > 0 && budget.Take(stored, kXYPosItemBytes)) {
        if (!NewItemArrays(l, stored)) NoMemory();
        double* arrays[] = {l.dPosX, l.dPosY, l.dPosZ, l.dHZKOffset};
        const CKzVariant& posNames = n[L"pPosName"];
        const kz_int64 nNames = countOf(posNames);
        for (u32 i = 0; i < stored; ++i) {
            for (int a = 0; a < 4; ++a)
                if ((kz_int64)i < counts[a]) arrays[a][i] = dblOf((*lists[a])[(int)i]);
            if ((kz_int64)i < nNames) l.pPosName[i] = textOf(posNames[(int)i]);
        }
        l.uiCount = stored;
    }
    l.bUseZ = boolOf(n[L"bUseZ"]);
    l.bRelativeXY = boolOf(n[L"bRelativeXY"]);
    l.dReferenceX = dblOf(n[L"dReferenceX"]);
    l.dReferenceY = dblOf(n[L"dReferenceY"]);
    l.bRedefineAfterHZK = boolOf(n[L"bRedefineAfterHZK"]);
    l.bRedefineAfterAutoFocus = boolOf(n[L"bRedefineAfterAutoFocus"]);
    l.bKeepHZKOn = boolOf(n[L"bKeepHZKOn"]);
    l.bSplitMultipoints = boolOf(n[L"bSplitMultipoints"]);
    readFixed(l.sZDevice, n[L"sZDevice"]);
    readAutoFocusMember(l.sAutoFocusBeforeCapture, n[L"sAutoFocusBeforeCapture"]);
}

void readXYDiscr(XYDiscrLoop& l, const CKzVariant& n, LoadBudget& budget)
{
    const u32 stored = u32Of(n[L"uiCount"]);
    const CKzVariant& rows = n[L"uiRow"];
    const CKzVariant& cols = n[L"uiCol"];
    const CKzVariant& zs = n[L"dPosZ"];
    const kz_int64 cr = countOf(rows), cc = countOf(cols), cz = countOf(zs);
    // Only the row and column lists are compared with the count; a short Z list is not reported.
    if ((cr < cc ? cr : cc) != (kz_int64)stored) failure(__LINE__);
    l.uiRow = l.uiCol = nullptr;
    l.dPosZ = nullptr;
    l.uiCount = 0;
    // The Z flag is read before the early return, so it is kept even when no items load.
    l.bUseZ = boolOf(n[L"bUseZ"]);
    // Every stored item, zeros where elements are missing.
    if (stored == 0 || !budget.Take(stored, kXYDiscrItemBytes)) return;
    if (!NewItemArrays(l, stored)) NoMemory();
    for (u32 i = 0; i < stored; ++i) {
        if ((kz_int64)i < cr) l.uiRow[i] = u32Of(rows[(int)i]);
        if ((kz_int64)i < cc) l.uiCol[i] = u32Of(cols[(int)i]);
        if ((kz_int64)i < cz) l.dPosZ[i] = dblOf(zs[(int)i]);
    }
    l.uiCount = stored;
}

void readZStack(ZStackLoop& z, const CKzVariant& n)
{
    z.uiCount = u32Of(n[L"uiCount"]);
    z.dZLow = dblOf(n[L"dZLow"]);
    z.dZLowHZKOffset = dblOf(n[L"dZLowHZKOffset"]);
    z.dZHigh = dblOf(n[L"dZHigh"]);
    z.dZHighHZKOffset = dblOf(n[L"dZHighHZKOffset"]);
    z.dZHome = dblOf(n[L"dZHome"]);
    z.dZStep = dblOf(n[L"dZStep"]);
    z.bTriggeredPiezo = boolOf(n[L"bTriggeredPiezo"]);
    z.iType = i32Of(n[L"iType"]);
    z.bAbsolute = boolOf(n[L"bAbsolute"]);
    z.bZInverted = boolOf(n[L"bZInverted"]);
    z.dReferencePosition = dblOf(n[L"dReferencePosition"]);
    z.dTIRFPosition = dblOf(n[L"dTIRFPosition"]);
    z.dTIRFHZKOffset = dblOf(n[L"dTIRFHZKOffset"]);
    z.bTIRF = boolOf(n[L"bTIRF"]);
    readFixed(z.sZDevice, n[L"sZDevice"]);
    readFixed(z.sCommandBeforeCapture, n[L"sCommandBeforeCapture"]);
    readFixed(z.sCommandAfterCapture, n[L"sCommandAfterCapture"]);
}

u32 compSum(const SKzPicturePlanes& set, u32 planes)
{
    // For example, planes with 2, 1 and 3 components and planes = 2 give 3.
    u64 sum = 0;
    for (u32 i = 0; i < planes; ++i) sum = SatAdd(sum, set.pPlanes[i].uiCompCount);
    return (u32)sum;
}

void readSpect(SpectLoop& l, const CKzVariant& n, LoadBudget& budget)
{
    l.uiCount = 0;
    l.pAutoFocus = nullptr;
    l.pZStackPos = nullptr;
    l.szCommandBeforeCapture = l.szCommandAfterCapture = nullptr;
    // The flag is read as a number, as writeSpect stores it; any non-zero value sets it.
    l.bMergeCameras = i32Of(n[L"bMergeCameras"]) != 0;
    l.pPlanes = new (std::nothrow) SKzPicturePlanes();
    if (!l.pPlanes) NoMemory();
    SKzPicturePlanes& set = *l.pPlanes;
    const CKzVariant& planes = n[L"pPlanes"];
    const CKzVariant& descs = n[L"pPlaneDesc"];
    bool older = false;
    // The current form is taken only when "pPlanes" exists and counts at least one plane;
    // otherwise the level's own "uiCount" gives the plane count.
    if (!planes.IsUndefined() && u32Of(planes[L"uiCount"]) != 0) {
        PassOnMemory(SKzPicturePlanes::LoadFromVariant(set, planes));
        // As many planes as elements were stored; they count towards the
        // bound of the whole tree all the same.
        if (set.pPlanes && !budget.Take(set.uiCount, kChannelItemBytes)) SKzPicturePlanes::Free(set);
    } else {
        // Older files describe each channel in "pPlaneDesc": the stored count
        // of default planes, each filled from its element where one is stored.
        older = true;
        const u32 g = u32Of(n[L"uiCount"]);
        // Each older plane gets one sample; a refusal or a failed allocation leaves the set empty,
        // and the early return below follows.
        if (g > 0 && budget.Take(g, kChannelItemBytes) && PassOnMemory(SKzPicturePlanes::Alloc(set, g, 1)) != KZ_OK)
            SKzPicturePlanes::Free(set);
    }
    const kz_int64 nd = countOf(descs);
    const u32 np = set.pPlanes ? set.uiCount : 0;
    const CKzVariant& afs = n[L"pAutoFocus"];
    const kz_int64 na = countOf(afs);
    // The current form reads no more channels than autofocus records are
    // stored; the older form keeps its count.
    u32 f = np;
    // For example, four planes with three autofocus elements give three channels. A missing
    // autofocus list (count -1) keeps all four.
    if (!older && na >= 0 && na < (kz_int64)f) f = (u32)na;
    // Without channels the loop keeps no set, no arrays, count 0 and a cleared merge flag.
    if (f == 0) {
        SKzPicturePlanes::Free(set);
        delete l.pPlanes;
        l.pPlanes = nullptr;
        l.bMergeCameras = false;
        return;
    }
    // The loop owns each array as soon as it exists.
    l.pAutoFocus = NewArray<AutoFocus>(f);
    l.pZStackPos = NewArray<kz_int32>(f);
    l.szCommandBeforeCapture = NewArray<CKzStringW>(f);
    l.szCommandAfterCapture = NewArray<CKzStringW>(f);
    if (!l.pAutoFocus || !l.pZStackPos || !l.szCommandBeforeCapture || !l.szCommandAfterCapture) NoMemory();
    const CKzVariant& before = n[L"szCommandBeforeCapture"];
    const CKzVariant& after = n[L"szCommandAfterCapture"];
    const CKzVariant& zpos = n[L"pZStackPos"];
    for (u32 i = 0; i < f; ++i) {
        if (older) {
            // A description that fails to load only prints the diagnostic; the plane keeps its
            // default values.
            if ((kz_int64)i < nd &&
                PassOnMemory(SKzPicturePlaneDesc::LoadFromVariant(set.pPlanes[i], descs[(int)i])) != KZ_OK)
                failure(__LINE__);
            set.pPlanes[i].uiSampleIndex = i;
        }
        if ((kz_int64)i < na)
            readAutoFocusMember(l.pAutoFocus[i], afs[(int)i]);
        else
            AutoFocus::SetToNull(l.pAutoFocus[i]);
        // These lists are read without a count check; an element that is not there reads as empty
        // text through textOf.
        l.szCommandBeforeCapture[i] = textOf(before[(int)i]);
        l.szCommandAfterCapture[i] = textOf(after[(int)i]);
        l.pZStackPos[i] = i32Of(zpos[(int)i]);
    }
    // Older planes each stand for their own channel; a set cut short by the
    // autofocus list counts the components of the planes it keeps.
    if (older || f < np) set.uiCompCount = compSum(set, f);
    // Both counts follow f, so the set and the per-channel arrays agree on the number of channels.
    set.uiCount = f;
    l.uiCount = f;
}

void readLoop(SKzExperiment& lv, const CKzVariant& loop, int depth, LoadBudget& budget)
{
    SKzExperiment::ULoopPars& u = lv.uLoopPars;
    const u32 type = lv.eType;
    // Types without a loop run type keep their parameters untouched.
    if (!loopRunType(type)) return;
    // A loop node of another run type only prints the diagnostic; its members are still read by
    // name.
    checkLoopRunType(loop, type);
    switch (type) {
    case SKzExperiment::eExpTimeLoop:
        // The period is cleared before its keys are read, so members the keys do not cover start
        // from cleared values.
        ClearPeriod(u.sTimeLoop);
        readTimeKeys(u.sTimeLoop, loop);
        readAutoFocusMember(u.sTimeLoop.sAutoFocusBeforePeriod, loop[L"sAutoFocusBeforePeriod"]);
        readAutoFocusMember(u.sTimeLoop.sAutoFocusBeforeCapture, loop[L"sAutoFocusBeforeCapture"]);
        break;
    case SKzExperiment::eExpNETimeLoop: readNETime(u.sNETimeLoop, loop, depth, budget); break;
    case SKzExperiment::eExpXYPosLoop: readXYPos(u.sXYPosLoop, loop, budget); break;
    case SKzExperiment::eExpXYDiscrLoop: readXYDiscr(u.sXYDiscrLoop, loop, budget); break;
    case SKzExperiment::eExpZStackLoop: readZStack(u.sZStackLoop, loop); break;
    case SKzExperiment::eExpPolarLoop:
        u.sPolarLoop.uiCount = u32Of(loop[L"uiCount"]);
        u.sPolarLoop.dAngleStart = dblOf(loop[L"dAngleStart"]);
        u.sPolarLoop.dAngleFinish = dblOf(loop[L"dAngleFinish"]);
        u.sPolarLoop.bSceneRotates = boolOf(loop[L"bSceneRotates"]);
        break;
    case SKzExperiment::eExpSpectLoop: readSpect(u.sSpectLoop, loop, budget); break;
    case SKzExperiment::eExpCustomLoop:
        u.sCustomLoop.uiCount = u32Of(loop[L"uiCount"]);
        // The description is always allocated; a missing member gives empty text.
        u.sCustomLoop.wsDescription = new (std::nothrow) CKzStringW(textOf(loop[L"wsDescription"]));
        if (!u.sCustomLoop.wsDescription) NoMemory();
        break;
    default: break;
    }
}

// A side record stored as a list: a non-empty list is read, a missing or
// empty one means none, anything else changes nothing.
enum class Side { Read, None, Keep };
Side sideOf(const CKzVariant& v)
{
    // For example, a count of 2 gives Read, an empty list or an undefined member gives None, and a
    // defined scalar (count -1) gives Keep.
    const kz_int64 c = countOf(v);
    if (c > 0) return Side::Read;
    if (c == 0 || v.IsUndefined()) return Side::None;
    return Side::Keep;
}

int loadLevel(SKzExperiment& lv, const CKzVariant& node, int depth, LoadBudget& budget)
{
    // The run type is checked before anything in lv changes, so a wrong node leaves the level as
    // it was.
    if (!isRunType(node, kLevelRT)) {
        // Formatted for a debugger only; the code says it all.
        CKzStringW message;
        message.Format(L"Wrong variant runtype('%S'), expected 'RKzExperiment'.", node.GetRunType().GetNameA());
        return KZ_ERR_INVALID_ARG;
    }
    lv.eType = (SKzExperiment::EKzExperimentType)u32Of(node[L"eType"]);
    lv.wsApplicationDesc = textOf(node[L"wsApplicationDesc"]);
    lv.wsUserDesc = textOf(node[L"wsUserDesc"]);
    lv.aMeasProbesBase64 = probeText(node[L"aMeasProbesBase64"]);
    lv.wsCameraName = textOf(node[L"wsCameraName"]);
    // The refusal count is remembered so that a refusal during this level's loop can be told apart
    // from refusals elsewhere in the tree.
    const u32 refused = budget.refused;
    readLoop(lv, node[L"uLoopPars"][0], depth, budget);
    // A damaged level ends here, its loop without items.
    if (budget.refused != refused) return KZ_ERR_FAILED;
    // Item flags are exactly the item count, or none (every item valid).
    const CKzVariant& flags = node[L"pItemValid"];
    // For a non-equidistant time loop this is the item count summed over its valid periods in
    // readNETime.
    const u32 items = loopRunType(lv.eType) ? lv.uLoopPars.uiCount : 0;
    // A list with more flags than items is read up to the item count; with fewer, pItemValid is
    // left as it was.
    if (items > 0 && countOf(flags) >= (kz_int64)items) {
        lv.pItemValid = NewArray<bool>(items);
        if (!lv.pItemValid) NoMemory();
        for (u32 i = 0; i < items; ++i) lv.pItemValid[i] = boolOf(flags[(int)i]);
    }
    int r = PassOnMemory(AutoFocus::LoadFromVariant(lv.sAutoFocusBeforeLoop, node[L"sAutoFocusBeforeLoop"]));
    if (r != KZ_OK) return r;
    r = PassOnMemory(SKzParallelExperiment::LoadFromVariant(lv.sParallelExperiment, node[L"sParallelExperiment"]));
    if (r != KZ_OK) return r;
    lv.wsCommandBeforeLoop = textOf(node[L"wsCommandBeforeLoop"]);
    lv.wsCommandBeforeCapture = textOf(node[L"wsCommandBeforeCapture"]);
    lv.wsCommandAfterCapture = textOf(node[L"wsCommandAfterCapture"]);
    lv.wsCommandAfterLoop = textOf(node[L"wsCommandAfterLoop"]);
    lv.bControlShutter = boolOf(node[L"bControlShutter"]);
    lv.bControlLight = boolOf(node[L"bControlLight"]);
    lv.bUseHZK = boolOf(node[L"bUseHZK"]);
    lv.bUseHWSequencer = boolOf(node[L"bUseHWSequencer"]);
    lv.bUseWqRecipe = boolOf(node[L"bUseWqRecipe"]);
    lv.bUseIntenzityCorrection = boolOf(node[L"bUseIntenzityCorrection"]);

    const CKzVariant& large = node[L"pLargeImage"];
    switch (sideOf(large)) {
    case Side::Read:
        // An existing array is reused. The second description is read only when "pLargeImageEx"
        // has elements; otherwise it keeps its previous contents.
        if (!lv.pLargeImage) lv.pLargeImage = NewArray<LIDesc>(2);
        if (!lv.pLargeImage) NoMemory();
        readLIDesc(lv.pLargeImage[0], large[0]);
        if (countOf(node[L"pLargeImageEx"]) > 0) readLIDesc(lv.pLargeImage[1], node[L"pLargeImageEx"][0]);
        break;
    case Side::None:
        delete[] lv.pLargeImage;
        lv.pLargeImage = nullptr;
        break;
    case Side::Keep: break;
    }
    const CKzVariant& ni = node[L"pNIExperiment"];
    switch (sideOf(ni)) {
    case Side::Read:
        // Other failures of the side records are not the level's.
        if (!lv.pNIExperiment) lv.pNIExperiment = new (std::nothrow) SKzExperimentNI();
        if (!lv.pNIExperiment) NoMemory();
        PassOnMemory(SKzExperimentNI::LoadFromVariant(*lv.pNIExperiment, ni));
        break;
    case Side::None:
        delete lv.pNIExperiment;
        lv.pNIExperiment = nullptr;
        break;
    case Side::Keep: break;
    }
    const CKzVariant& rec = node[L"pRecordedData"];
    switch (sideOf(rec)) {
    case Side::Read:
        if (!lv.pRecordedData) lv.pRecordedData = new (std::nothrow) SKzRecordedData();
        if (!lv.pRecordedData) NoMemory();
        PassOnMemory(SKzRecordedData::LoadFromVariant(*lv.pRecordedData, rec));
        break;
    case Side::None:
        delete lv.pRecordedData;
        lv.pRecordedData = nullptr;
        break;
    case Side::Keep: break;
    }
    return KZ_OK;
}

void freeChildren(SKzExperiment& lv)
{
    // Each child is freed with its own subtree, and the array and count are reset, so the level
    // can take a new child list.
    if (lv.ppNextLevelEx)
        for (u32 i = 0; i < lv.uiNextLevelCount; ++i) SKzExperiment::FreeRecursive(lv.ppNextLevelEx[i]);
    CKzAlloc::Free(lv.ppNextLevelEx);
    lv.ppNextLevelEx = nullptr;
    lv.uiNextLevelCount = 0;
}

int loadTree(SKzExperiment& lv, const CKzVariant& node, int depth, LoadBudget& budget)
{
    const int r = loadLevel(lv, node, depth, budget);
    if (r != KZ_OK) return r;
    // The repeat count is read only after the level itself loaded.
    lv.uiRepeatCount = u32Of(node[L"uiRepeatCount"]);
    // Earlier children are released before the new ones load, so a reload replaces them instead of
    // adding to them.
    freeChildren(lv);
    loadChildren(node[L"ppNextLevelEx"], depth, lv.ppNextLevelEx, lv.uiNextLevelCount, true, budget);
    return KZ_OK;
}

// A damaged level anywhere in the tree (a count past the array bound) makes
// the load -9; such a child is left out like any child that fails to load.
int withBudget(int result, const LoadBudget& budget)
{
    // Results other than KZ_OK pass through unchanged.
    return result == KZ_OK && budget.refused ? KZ_ERR_FAILED : result;
}

} // namespace

// ---- autofocus ---------------------------------------------------------------------------

int SKzExperiment::SKzExpAutoFocus::SaveToVariant(CKzVariant& n, const SKzExpAutoFocus& af)
{
    try {
        // The autofocus record fails when its run type cannot be set, before any member is
        // written.
        const int r = giveRunType(n, kAutoFocusRT);
        if (r != KZ_OK) return r;
        put(n, L"eType", (unsigned)af.eType);
        setDouble(n, L"dStep", af.dStep);
        setDouble(n, L"dRange", af.dRange);
        setDouble(n, L"dPrecision", af.dPrecision);
        setDouble(n, L"dSpeed", af.dSpeed);
        CKzVariant& plane = listOf(n, L"aFocusPlane");
        // At most six coefficients are written. For example, uiValues 9 stores uiValues 6 and six
        // coefficients; readAutoFocus applies the same cap.
        const u32 values = af.aFocusPlane.uiValues < 6 ? af.aFocusPlane.uiValues : 6;
        AppendTo(plane, NamedValue((int)af.aFocusPlane.iDegree, L"iDegree"));
        AppendTo(plane, NamedValue((unsigned)values, L"uiValues"));
        // The focus plane is a list of three named elements, and the coefficients are a nested
        // list inside it.
        CKzVariant& coeff = AppendTo(plane, NamedValue(CKzListVariant(), L"pCoeff"));
        for (u32 i = 0; i < values; ++i) AppendTo(coeff, NamedValue(af.aFocusPlane.pCoeff[i], L""));
        put(n, L"uiFlags", (unsigned)af.uiFlags);
        put(n, L"iFocusCriterion", (int)af.iFocusCriterion);
        put(n, L"sZDrive", fixedText(af.sZDrive));
    } catch (const std::bad_alloc&) {
        // A record cut short is not left behind as if written.
        n.MakeNull();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzExperiment::SKzExpAutoFocus::LoadFromVariant(SKzExpAutoFocus& af, const CKzVariant& n)
{
    try {
        // A node of another run type returns KZ_ERR_INVALID_ARG and leaves af untouched.
        if (!isRunType(n, kAutoFocusRT)) return KZ_ERR_INVALID_ARG;
        readAutoFocus(af, n);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

namespace {

void readAutoFocus(AutoFocus& af, const CKzVariant& n)
{
    af.eType = u32Of(n[L"eType"]);
    af.dStep = dblOf(n[L"dStep"]);
    af.dRange = dblOf(n[L"dRange"]);
    af.dPrecision = dblOf(n[L"dPrecision"]);
    af.dSpeed = dblOf(n[L"dSpeed"]);
    // The focus plane is cleared first, so a missing plane reads as degree 0 with no values and
    // all coefficients zero.
    af.aFocusPlane.iDegree = 0;
    af.aFocusPlane.uiValues = 0;
    for (double& c : af.aFocusPlane.pCoeff) c = 0;
    const CKzVariant& plane = n[L"aFocusPlane"];
    if (!plane.IsUndefined()) {
        af.aFocusPlane.iDegree = i32Of(plane[L"iDegree"]);
        u32 values = u32Of(plane[L"uiValues"]);
        if (values > 6) values = 6;
        af.aFocusPlane.uiValues = values;
        const CKzVariant& coeff = plane[L"pCoeff"];
        // A missing coefficient list leaves the coefficients at zero, while the capped value count
        // is still kept.
        if (!coeff.IsUndefined())
            for (u32 i = 0; i < values; ++i) af.aFocusPlane.pCoeff[i] = dblOf(coeff[(int)i]);
    }
    af.uiFlags = u32Of(n[L"uiFlags"]);
    af.iFocusCriterion = i32Of(n[L"iFocusCriterion"]);
    readFixed(af.sZDrive, n[L"sZDrive"]);
}

} // namespace

// ---- level ------------------------------------------------------------------------------
// A save that runs out of memory leaves the node undefined; a load that does
// leaves the level as a fresh one (everything it had read released).

int SKzExperiment::SaveToVariantOld(CKzVariant& node, const SKzExperiment& level)
{
    try {
        // Writes one level without its repeat count or children; those are added only by the tree
        // save.
        return saveLevel(node, level, 0);
    } catch (const std::bad_alloc&) {
        node.MakeNull();
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

int SKzExperiment::SaveToVariant(CKzVariant& node, const SKzExperiment& level)
{
    try {
        return saveTree(node, level, 0);
    } catch (const std::bad_alloc&) {
        node.MakeNull();
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

int SKzExperiment::LoadFromVariantOld(SKzExperiment& level, const CKzVariant& node)
{
    try {
        LoadBudget budget;
        // Loads one level only; the level's children and repeat count are not touched.
        return withBudget(loadLevel(level, node, 0, budget), budget);
    } catch (const std::bad_alloc&) {
        ResetLevel(level);
        return KZ_ERR_OUT_OF_MEMORY;
    }
}

int SKzExperiment::LoadFromVariant(SKzExperiment& level, const CKzVariant& node)
{
    try {
        // A fresh budget for each call makes the bound cover the whole tree of this one load.
        LoadBudget budget;
        return withBudget(loadTree(level, node, 0, budget), budget);
    } catch (const std::bad_alloc&) {
        ResetLevel(level);
        return KZ_ERR_OUT_OF_MEMORY;
    }
}
