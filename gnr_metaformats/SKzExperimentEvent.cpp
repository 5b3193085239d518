// Experiment events: life cycle, meaning tables and both persisted forms.
// Texts and stimulation descriptions are copied before anything of the
// event changes, so an operation that runs out of memory leaves the event as
// it was.
#include "gnr_metaformats/SKzExperimentEvent.h"
#include "gnr_metaformats/KzExperimentCommon.h"

#include <cmath>
#include <cwchar>
#include <new>

using kzexp::AppendTo;
using kzexp::Member;
using kzexp::NamedValue;
using kzexp::NoMemory;
using kzexp::PassOnMemory;

namespace {

// One shared empty text fills the unused table slots and answers out-of-range meanings.
const wchar_t kEmpty[] = L"";

// Null in, null out. The copy includes the terminator (n + 1 characters) and is null when the
// nothrow allocation fails.
wchar_t* dupText(const wchar_t* s)
{
    if (!s) return nullptr;
    const size_t n = std::wcslen(s);
    wchar_t* d = new (std::nothrow) wchar_t[n + 1];
    if (d) std::wmemcpy(d, s, n + 1);
    return d;
}

// Own copies of two texts (null stays null); false, nothing made, when
// memory runs out.
bool dupBoth(const wchar_t* a, const wchar_t* b, wchar_t*& da, wchar_t*& db)
{
    da = dupText(a);
    db = dupText(b);
    // Only a failed copy of a non-null text counts; a null source legitimately yields null.
    if ((a && !da) || (b && !db)) {
        delete[] da;
        delete[] db;
        da = db = nullptr;
        return false;
    }
    return true;
}

// An own copy of a loaded text; an empty one stays none.
wchar_t* dupNonEmpty(const wchar_t* s)
{
    // Null and empty texts both load as null, so an event saved with an empty text comes back with
    // none. NoMemory is called when the copy fails.
    if (!s || !*s) return nullptr;
    wchar_t* d = dupText(s);
    if (!d) NoMemory();
    return d;
}

// A stored meaning as loaded: the older user meanings 2 to 5 become the
// current user meanings 33 to 36, so hosts that select user events by the
// current meanings see them.
SKzExperimentEvent::EMeaning loadedMeaning(kz_uint32 m)
{
    // Example: a stored 4 becomes 4 + (eMeaningUser1 - eMeaningUser1Old), the same offset that
    // maps 2 onto 33. Every other value passes through unchanged, even one beyond the text and
    // color tables.
    if (m >= SKzExperimentEvent::eMeaningUser1Old && m <= SKzExperimentEvent::eMeaningUser4Old)
        m += SKzExperimentEvent::eMeaningUser1 - SKzExperimentEvent::eMeaningUser1Old;
    return (SKzExperimentEvent::EMeaning)m;
}

// Indexed by stimulation type; KzExperimentEventStimulationText guards the index against its six
// entries.
const wchar_t* const kStimText[6] = {L"Stim. None",     L"Stim. Sequential", L"Stim. Parallel",
                                     L"Stim. Manual",   L"Stim. Begin",      L"Stim. End"};

const CKzVariantRunType& eventRunType()
{
    // Built once on first use and shared by save and load, which compare run types against it.
    static const CKzVariantRunType t("RKzExperimentEvent");
    return t;
}

} // namespace

// Indexed by meaning. Both lookup functions below bound the index by its 52 entries, and the slots
// without text hold kEmpty.
const wchar_t* const SKzExperimentEvent::_pDescription[52] = {
    L"Unknown",
    L"Autofocus",
    L"User 1 old",
    L"User 2 old",
    L"User 3 old",
    L"User 4 old",
    L"Unknown",
    L"Command Executed",
    L"Unknown",
    L"Experiment Paused",
    L"Experiment Resumed",
    L"Experiment Stopped by User",
    L"Unknown",
    L"Next Phase Moved by User",
    L"Experiment Paused for Refocusing",
    L"Stimulation",
    L"External Stimulation",
    kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,   // 17 to 24
    kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty,   // 25 to 32
    L"User 1",
    L"User 2",
    L"User 3",
    L"User 4",
    L"User 5",
    L"User 6",
    L"User 7",
    L"User 8",
    L"Before Capture",
    L"After Capture",
    kEmpty,
    L"No Acquisition Phase Start",
    L"No Acquisition Phase End",
    L"Hardware Error",
    L"Q-STORM",
    L"Incubation Info",
    L"Incubation Error",
    L"Interactive Finish",
    L"Pause Experiment",
};

// One color per meaning, with the same indexing as _pDescription. Meanings without a color hold 0,
// which is also the out-of-range answer.
const kz_uint32 SKzExperimentEvent::s_rgbBookmark[52] = {
    0x00888888, 0x00A4D498, 0x00ED1C24, 0x00F66512, 0x00F7941D, 0x00FFF200, 0x0088FFAA, 0x0066DD88,
    0x0044BB66, 0x008822FF, 0x006600DD, 0x004400BB, 0x0000DD00, 0x0000BB00, 0x00008800, 0x00E4D400,
    0,          0,          0,          0,          0,          0,          0,          0,
    0,          0,          0,          0,          0,          0,          0,          0,
    0,          0x00ED1C24, 0x00F66512, 0x00F7941D, 0x00FFF200, 0x0088FFAA, 0x0066DD88, 0x0044BB66,
    0x008822FF, 0,          0,          0,          0x008822FF, 0x006600DD, 0x00FF0000, 0x00DDDD00,
    0x00BD8686, 0x00FF0000, 0x008822FF, 0,
};

const wchar_t* KzExperimentEventMeaningText(kz_uint32 m) { return m < 52 ? SKzExperimentEvent::_pDescription[m] : kEmpty; }

kz_uint32 KzExperimentEventMeaningColor(kz_uint32 m) { return m < 52 ? SKzExperimentEvent::s_rgbBookmark[m] : 0; }

// Null beyond the table, so KzExperimentEventText falls back to the meaning text.
const wchar_t* KzExperimentEventStimulationText(kz_uint32 t) { return t < 6 ? kStimText[t] : nullptr; }

const wchar_t* KzExperimentEventText(const SKzExperimentEvent& e)
{
    if (e.eMeaning == SKzExperimentEvent::eMeaningStimulation && e.pStimulation)
        if (const wchar_t* s = KzExperimentEventStimulationText(e.pStimulation->eType)) return s;
    return KzExperimentEventMeaningText(e.eMeaning);
}

// qsort-style ordering by time. NaN times sort after every number and tie with each other.
// Example: times {NaN, 2, 1} sort to {1, 2, NaN}.
int ExperimentEventCompare(const void* a, const void* b)
{
    const double x = static_cast<const SKzExperimentEvent*>(a)->dTime;
    const double y = static_cast<const SKzExperimentEvent*>(b)->dTime;
    const bool nx = std::isnan(x), ny = std::isnan(y);
    if (nx || ny) return nx == ny ? 0 : (nx ? 1 : -1);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- stimulation -------------------------------------------------------------------

int SKzExperimentEvent::SKzStimulationDescription::SaveToVariant(CKzVariant& ev, const SKzStimulationDescription* d)
{
    // A null description writes nothing. The member may not exist at all when no stimulation was
    // saved.
    if (!d) return KZ_OK;
    try {
        CKzVariant& s = Member(ev, L"pStimulation");
        // When Member yields a shared undefined value, nothing is written and the result is still
        // KZ_OK.
        if (s.IsSharedUndef()) return KZ_OK;
        // Type change is enabled just long enough to turn the member into a list, then restored to
        // its earlier setting.
        const bool old = s.EnableTypeChange(true);
        s = CKzListVariant();
        s.EnableTypeChange(old);
        AppendTo(s, NamedValue((unsigned)d->eType, L"eType"));
        AppendTo(s, NamedValue((unsigned)d->uiLoopIdx, L"uiLoopIdx"));
        AppendTo(s, NamedValue((unsigned)d->uiPosition, L"uiPosition"));
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzExperimentEvent::SKzStimulationDescription::SaveToLiteVariant(CKzLiteVariantW& w,
                                                                     const SKzStimulationDescription* d)
{
    if (!d) return KZ_OK;
    // The level "S" is written only if it could be opened. A failure anywhere is reported through
    // HasFailed rather than by each Set.
    if (w.LevelBegin(L"S") == KZ_OK) {
        w.Set((unsigned)d->eType, L"T");
        w.Set((unsigned)d->uiLoopIdx, L"L");
        w.Set((unsigned)d->uiPosition, L"P");
        w.LevelEnd();
    }
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

int SKzExperimentEvent::SKzStimulationDescription::LoadFromVariant(SKzStimulationDescription** d,
                                                                   const CKzVariant& ev)
{
    if (!d) return KZ_ERR_FAILED;
    *d = nullptr;
    const CKzVariant* s = ev.SearchFixedOneLevel(L"pStimulation");
    // A missing, undefined or empty member means no stimulation: *d stays null and the result is
    // KZ_OK.
    if (!s || s->IsUndefined() || s->GetCount() == 0) return KZ_OK;
    SKzStimulationDescription* n = new (std::nothrow) SKzStimulationDescription;
    if (!n) return KZ_ERR_OUT_OF_MEMORY;
    const CKzVariant* p = s->SearchFixedOneLevel(L"eType");
    // A missing type falls back to eStimSequential; missing indices read as 0.
    n->eType = (p && !p->IsUndefined()) ? (EStimulationType)p->GetKz_uint32() : eStimSequential;
    p = s->SearchFixedOneLevel(L"uiLoopIdx");
    n->uiLoopIdx = p ? p->GetKz_uint32() : 0;
    p = s->SearchFixedOneLevel(L"uiPosition");
    n->uiPosition = p ? p->GetKz_uint32() : 0;
    *d = n;
    return KZ_OK;
}

int SKzExperimentEvent::SKzStimulationDescription::LoadFromLiteVariant(SKzStimulationDescription** d,
                                                                       CKzLiteVariantR& r)
{
    if (!d) return KZ_ERR_FAILED;
    *d = nullptr;
    const int entered = r.LevelBegin(L"S");
    // Only running out of memory is an error; any other failure to enter "S" means the event has
    // no stimulation.
    if (entered == KZ_ERR_OUT_OF_MEMORY) return entered;
    if (entered != KZ_OK) return KZ_OK;
    SKzStimulationDescription* n = new (std::nothrow) SKzStimulationDescription;
    if (n) {
        n->eType = (EStimulationType)r.Get(L"T", 1u);
        n->uiLoopIdx = r.Get(L"L", 0u);
        n->uiPosition = r.Get(L"P", 0u);
    }
    // The level is closed even when allocation failed, so the reader's depth stays balanced for
    // the fields that follow.
    r.LevelEnd();
    *d = n;
    return n ? KZ_OK : KZ_ERR_OUT_OF_MEMORY;
}

// ---- event ----------------------------------------------------------------------------

int SKzExperimentEvent::Init(SKzExperimentEvent& e, double t, EMeaning m, const wchar_t* desc, const wchar_t* data,
                             kz_uint32 id)
{
    // Init overwrites every pointer without releasing it, so it belongs on an event that holds
    // nothing.
    e.dTime = t;
    e.dTime2 = 0;
    e.eMeaning = m;
    e.uiID = id;
    e.pStimulation = nullptr;
    // When the text copies fail, both text pointers end up null and the other fields are already
    // set.
    return dupBoth(desc, data, e.wsDescription, e.wsData) ? KZ_OK : KZ_ERR_OUT_OF_MEMORY;
}

int SKzExperimentEvent::SetDescription(SKzExperimentEvent& e, const wchar_t* desc, const wchar_t* data)
{
    // Copies first: the new texts may be the old ones.
    wchar_t *d1, *d2;
    if (!dupBoth(desc, data, d1, d2)) return KZ_ERR_OUT_OF_MEMORY;
    delete[] e.wsDescription;
    delete[] e.wsData;
    e.wsDescription = d1;
    e.wsData = d2;
    return KZ_OK;
}

int SKzExperimentEvent::SetStimulation(SKzExperimentEvent& e, EStimulationType t, kz_uint32 loop, kz_uint32 pos)
{
    // eStimNone removes the description instead of storing it.
    if (t == eStimNone) {
        delete e.pStimulation;
        e.pStimulation = nullptr;
        return KZ_OK;
    }
    // An existing description is reused, so a change of type or position allocates nothing.
    if (!e.pStimulation) {
        e.pStimulation = new (std::nothrow) SKzStimulationDescription;
        if (!e.pStimulation) return KZ_ERR_OUT_OF_MEMORY;
    }
    e.pStimulation->eType = t;
    e.pStimulation->uiLoopIdx = loop;
    e.pStimulation->uiPosition = pos;
    return KZ_OK;
}

// Leaves the event in the empty state, so Free can be called again or followed by Init.
int SKzExperimentEvent::Free(SKzExperimentEvent& e)
{
    delete e.pStimulation;
    delete[] e.wsDescription;
    delete[] e.wsData;
    e.pStimulation = nullptr;
    e.wsDescription = e.wsData = nullptr;
    e.dTime = e.dTime2 = 0;
    e.eMeaning = eMeaningUnknown;
    e.uiID = 0;
    return KZ_OK;
}

int KzExperimentEventCopy(SKzExperimentEvent& dst, const SKzExperimentEvent& o)
{
    // Without this check the old texts would be deleted before being copied, ruining a self-copy.
    if (&dst == &o) return KZ_OK;
    wchar_t *d1, *d2;
    if (!dupBoth(o.wsDescription, o.wsData, d1, d2)) return KZ_ERR_OUT_OF_MEMORY;
    SKzExperimentEvent::SKzStimulationDescription* stim = nullptr;
    if (o.pStimulation) {
        stim = new (std::nothrow) SKzExperimentEvent::SKzStimulationDescription(*o.pStimulation);
        if (!stim) {
            delete[] d1;
            delete[] d2;
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    // Every allocation has succeeded by this point, so fields change only when the whole copy can
    // complete.
    dst.dTime = o.dTime;
    dst.dTime2 = o.dTime2;
    dst.eMeaning = o.eMeaning;
    dst.uiID = o.uiID;
    dst.uiReserved[0] = o.uiReserved[0];
    dst.uiReserved[1] = o.uiReserved[1];
    delete[] dst.wsDescription;
    delete[] dst.wsData;
    delete dst.pStimulation;
    dst.wsDescription = d1;
    dst.wsData = d2;
    dst.pStimulation = stim;
    return KZ_OK;
}

SKzExperimentEvent& SKzExperimentEvent::operator=(const SKzExperimentEvent& o)
{
    // Throwing wrapper: when the copy runs out of memory, *this is left unchanged before the
    // exception.
    if (KzExperimentEventCopy(*this, o) != KZ_OK) throw std::bad_alloc();
    return *this;
}

int SKzExperimentEvent::SaveToVariant(CKzVariant& v, const SKzExperimentEvent& e)
{
    // Setting the run type needs type change enabled; the earlier setting is restored straight
    // after.
    const bool old = v.EnableTypeChange(true);
    try {
        v.SetRunType(eventRunType());
        v.EnableTypeChange(old);
        Member(v, L"dTime") = e.dTime;
        // dTime2 is written only when non-zero, which keeps the usual case small.
        if (e.dTime2 != 0) Member(v, L"dTime2") = e.dTime2;
        Member(v, L"eMeaning") = (unsigned)e.eMeaning;
        Member(v, L"wsDescription") = kzexp::MakeText(e.wsDescription);
        Member(v, L"wsData") = kzexp::MakeText(e.wsData);
        Member(v, L"uiID") = (unsigned)e.uiID;
        PassOnMemory(SKzStimulationDescription::SaveToVariant(v, e.pStimulation));
    } catch (const std::bad_alloc&) {
        // An event cut short is not left behind as if written.
        v.EnableTypeChange(old);
        v.MakeNull();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzExperimentEvent::SaveToLiteVariant(CKzLiteVariantW& w, const SKzExperimentEvent& e)
{
    try {
        w.Set(e.dTime, L"T");
        if (e.dTime2 != 0) w.Set(e.dTime2, L"T2");
        w.Set((unsigned)e.eMeaning, L"M");
        // Null texts are omitted. The loader's default L"" then turns them back into null through
        // dupNonEmpty.
        if (e.wsDescription) w.Set((const wchar_t*)e.wsDescription, L"D");
        if (e.wsData) w.Set((const wchar_t*)e.wsData, L"A");
        w.Set((unsigned)e.uiID, L"I");
        SKzStimulationDescription::SaveToLiteVariant(w, e.pStimulation);
    } catch (const std::bad_alloc&) {
        // After the catch, the writer's HasFailed state decides the result, exactly as it does for
        // a failed Set.
        kzexp::SpoilWriter(w);
    }
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

// A load that runs out of memory leaves the event holding nothing.
int SKzExperimentEvent::LoadFromVariant(SKzExperimentEvent& e, const CKzVariant& v)
{
    try {
        // A variant of another run type is rejected before any field of e is touched.
        if (v.GetRunType() != eventRunType()) return KZ_ERR_INVALID_ARG;
        e.dTime = v[L"dTime"].GetDouble();
        e.dTime2 = v[L"dTime2"].GetDouble();
        e.eMeaning = loadedMeaning(v[L"eMeaning"].GetKz_uint32());
        // Empty stored texts load as null (dupNonEmpty), matching events saved without them.
        e.wsDescription = dupNonEmpty(v[L"wsDescription"].GetCKzStringW().GetString());
        e.wsData = dupNonEmpty(v[L"wsData"].GetCKzStringW().GetString());
        e.uiID = v[L"uiID"].GetKz_uint32();
        PassOnMemory(SKzStimulationDescription::LoadFromVariant(&e.pStimulation, v));
    } catch (const std::bad_alloc&) {
        Free(e);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzExperimentEvent::LoadFromLiteVariant(SKzExperimentEvent& e, CKzLiteVariantR& r)
{
    // The depth is taken before reading, so LeaveTo can close any level the stimulation load left
    // open when memory ran out.
    const int depth = r.GetLevelDepth();
    try {
        e.dTime = r.Get(L"T", 0.0);
        e.dTime2 = r.Get(L"T2", 0.0);
        e.eMeaning = loadedMeaning(r.Get(L"M", 0u));
        // The default empty text makes a missing entry load as null.
        e.wsDescription = dupNonEmpty(r.Get(L"D", (const wchar_t*)L""));
        e.wsData = dupNonEmpty(r.Get(L"A", (const wchar_t*)L""));
        e.uiID = r.Get(L"I", 0u);
        PassOnMemory(SKzStimulationDescription::LoadFromLiteVariant(&e.pStimulation, r));
    } catch (const std::bad_alloc&) {
        kzexp::LeaveTo(r, depth);
        Free(e);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}
