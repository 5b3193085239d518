// Parallel tasks: lookup, time-ordered insertion, copies and both persisted forms.
#include "gnr_metaformats/SKzParallelExperiment.h"
#include "gnr_metaformats/KzExperimentCommon.h"
#include "gnr_system/CKzAlloc.h"

#include <cstring>

using kzexp::AppendTo;
using kzexp::DblEq;
using kzexp::SetFixed;

typedef SKzParallelExperiment::SKzParallelEvent PEvent;
typedef SKzParallelExperiment::SKzParallelTask PTask;

// Trigger ID 0 marks an event started by its time. FindEvent and AddEvent order only such events
// by time, and the time search skips events with any other trigger.
const kz_uint32 SKzParallelExperiment::ID_TASK_STIMULATION = 0;
const kz_uint32 SKzParallelExperiment::ID_TRIGGER_NONE = 0;
const kz_uint32 SKzParallelExperiment::ID_TRIGGER_STIMULATION_MANUAL = 101;
const kz_uint32 SKzParallelExperiment::ID_TRIGGER_CUSTOM = 1000;

namespace {

// Compares field by field for IsEqual: the three times go through DblEq, the command through
// FixedEqual on the fixed buffers, and the counts and IDs compare exactly.
bool eventEqual(const PEvent& a, const PEvent& b)
{
    return DblEq(a.dTimeStart, b.dTimeStart) && DblEq(a.dTimeDuration, b.dTimeDuration) &&
           DblEq(a.dTimeStep, b.dTimeStep) && a.uiCount == b.uiCount && a.uiTriggerID == b.uiTriggerID &&
           kzexp::FixedEqual(a.sCommand, b.sCommand) && a.uiROIs == b.uiROIs;
}

// A missing member (null) and an undefined one count alike, so both leave the target field
// unchanged.
bool present(const CKzVariant* v) { return v && !v->IsUndefined(); }


// Fills an event from one variant record, touching only the fields present in it; absent fields
// keep what the event array already held.
void eventFromVariant(PEvent& ev, const CKzVariant& n)
{
    const CKzVariant* p;
    if (present(p = n.SearchFixedOneLevel(L"dTimeStart"))) ev.dTimeStart = p->GetDouble();
    if (present(p = n.SearchFixedOneLevel(L"dTimeDuration"))) ev.dTimeDuration = p->GetDouble();
    if (present(p = n.SearchFixedOneLevel(L"dTimeStep"))) ev.dTimeStep = p->GetDouble();
    if (present(p = n.SearchFixedOneLevel(L"uiCount"))) ev.uiCount = p->GetKz_uint32();
    if (present(p = n.SearchFixedOneLevel(L"uiTriggerID"))) ev.uiTriggerID = p->GetKz_uint32();
    if (present(p = n.SearchFixedOneLevel(L"sCommand"))) {
        CKzStringW s = p->GetCKzStringW();
        // An empty stored command is not written, so the buffer keeps its earlier content; a
        // longer one is bounded to the 256-character buffer.
        if (!s.IsEmpty()) SetFixed(ev.sCommand, 256, s.GetString());
    }
    if (present(p = n.SearchFixedOneLevel(L"uiROIs"))) ev.uiROIs = p->GetKz_uint32();
}

} // namespace

SKzParallelExperiment::SKzParallelExperiment() : uiTaskCount(0), pTasks(nullptr) {}

SKzParallelExperiment::~SKzParallelExperiment() { Clear(*this); }

// Frees each task's event block before the task array, because the events are reachable only
// through the tasks; the object is left empty and reusable.
int SKzParallelExperiment::Clear(SKzParallelExperiment& e)
{
    // The per-task loop runs only when the array exists, so a null array with a stale count is
    // never walked.
    if (e.pTasks)
        for (u32 i = 0; i < e.uiTaskCount; ++i) CKzAlloc::Free(e.pTasks[i].pEvents);
    CKzAlloc::Free(e.pTasks);
    e.pTasks = nullptr;
    e.uiTaskCount = 0;
    return KZ_OK;
}

// Scans linearly in array order, so with duplicate IDs the first task wins.
int SKzParallelExperiment::FindTask(const SKzParallelExperiment& e, kz_uint32 id, kz_uint32* index)
{
    if (e.pTasks)
        for (u32 i = 0; i < e.uiTaskCount; ++i)
            if (e.pTasks[i].uiTaskID == id) {
                if (index) *index = i;
                return KZ_OK;
            }
    return KZ_ERR_NOT_FOUND;
}

// Picks one of two modes from start. If the event at start is time-started and later than t, it
// walks back from start-1 to the nearest event of any kind whose start is not after t and returns
// the index after it, or 0. Otherwise (including any negative start) it scans forward from
// start+1, or from 0, for the first time-started event at or after t.
int SKzParallelExperiment::FindEvent(const SKzParallelTask& task, double t, kz_uint32* index, int start)
{
    const u32 n = task.pEvents ? task.uiEventCount : 0;
    if (n == 0) return KZ_ERR_NOT_FOUND;
    const PEvent* ev = task.pEvents;
    // For example, with time-started events at 0, 5, 10, start=2 and t=7: ev[2] starts at 10 > 7,
    // and the walk back stops at index 1 because 5 is not after 7, so the result is 2.
    if (start >= 0 && (u32)start < n && ev[start].uiTriggerID == ID_TRIGGER_NONE && ev[start].dTimeStart > t) {
        u32 found = 0;
        for (int i = start - 1; i >= 0; --i)
            if (!(ev[i].dTimeStart > t)) {
                found = (u32)i + 1;
                break;
            }
        if (index) *index = found;
        return KZ_OK;
    }
    // The forward scan with times 0, 5, 10, start=-1 and t=5 gives index 1, because an event at
    // exactly t already counts; triggered events never match here.
    for (i64 i = start < 0 ? 0 : (i64)start + 1; i < (i64)n; ++i)
        if (ev[i].uiTriggerID == ID_TRIGGER_NONE && !(ev[i].dTimeStart < t)) {
            if (index) *index = (u32)i;
            return KZ_OK;
        }
    return KZ_ERR_NOT_FOUND;
}

// Returns the first match in array order; trigger ID 0 finds the first time-started event.
int SKzParallelExperiment::FindTriggeredEvent(const SKzParallelTask& task, kz_uint32 trigger, kz_uint32* index)
{
    if (task.pEvents)
        for (u32 i = 0; i < task.uiEventCount; ++i)
            if (task.pEvents[i].uiTriggerID == trigger) {
                if (index) *index = i;
                return KZ_OK;
            }
    return KZ_ERR_NOT_FOUND;
}

int SKzParallelExperiment::AddEvent(SKzParallelExperiment& e, kz_uint32 taskID, double start, double duration,
                                    double step, kz_uint32 count, kz_uint32 trigger, const wchar_t* command,
                                    kz_uint32 rois, kz_uint32* index)
{
    u32 ti;
    // A new task is appended with no events, and it stays in the experiment even if growing its
    // event array below fails.
    if (FindTask(e, taskID, &ti) != KZ_OK) {
        const u32 n = e.pTasks ? e.uiTaskCount : 0;
        // At the largest u32, n + 1 would wrap to 0 in 32-bit arithmetic and ask ReAlloc for zero
        // bytes, so that count is rejected first; the same guard protects the event array below.
        if (n == 0xFFFFFFFFu) return KZ_ERR_OUT_OF_MEMORY;
        // The ReAlloc result goes to a temporary, so on failure e.pTasks still points at the old
        // block.
        void* p = CKzAlloc::ReAlloc(e.pTasks, (size_t)(n + 1) * sizeof(PTask), 0);
        if (!p) return KZ_ERR_OUT_OF_MEMORY;
        e.pTasks = (PTask*)p;
        e.pTasks[n].uiTaskID = taskID;
        e.pTasks[n].uiEventCount = 0;
        e.pTasks[n].pEvents = nullptr;
        e.uiTaskCount = n + 1;
        ti = n;
    }
    // The reference is taken after any growth of the task array, because ReAlloc may move that
    // array.
    PTask& task = e.pTasks[ti];
    const u32 n = task.pEvents ? task.uiEventCount : 0;
    if (n == 0xFFFFFFFFu) return KZ_ERR_OUT_OF_MEMORY;
    void* p = CKzAlloc::ReAlloc(task.pEvents, (size_t)(n + 1) * sizeof(PEvent), 0);
    if (!p) return KZ_ERR_OUT_OF_MEMORY;
    task.pEvents = (PEvent*)p;
    // Keeps the count at the old size during the search, so FindEvent never reads the new,
    // uninitialized last slot; a null event pointer also resets the count to 0 here.
    task.uiEventCount = n;
    u32 at;
    // With time-started events at 0, 5, 10, a new start of 5 gives at=1, ahead of the existing 5;
    // a start of 12 finds nothing and goes to the end at index 3.
    if (FindEvent(task, start, &at, -1) != KZ_OK) at = n;
    // Moves events at..n-1 one slot up into the grown block; when at == n nothing moves.
    if (at < n) std::memmove(task.pEvents + at + 1, task.pEvents + at, (size_t)(n - at) * sizeof(PEvent));
    PEvent& ev = task.pEvents[at];
    ev.dTimeStart = start;
    ev.dTimeDuration = duration;
    ev.dTimeStep = step;
    ev.uiCount = count;
    ev.uiTriggerID = trigger;
    ev.uiROIs = rois;
    SetFixed(ev.sCommand, 256, command);
    // The count rises only after the new event is fully written.
    task.uiEventCount = n + 1;
    if (index) *index = at;
    return KZ_OK;
}

int SKzParallelExperiment::RemoveEvent(SKzParallelExperiment& e, kz_uint32 taskID, kz_uint32 i)
{
    u32 ti;
    if (FindTask(e, taskID, &ti) != KZ_OK) return KZ_ERR_NOT_FOUND;
    PTask& task = e.pTasks[ti];
    if (!task.pEvents || i >= task.uiEventCount) return KZ_ERR_NOT_FOUND;
    // Closes the gap; removing the last event moves zero bytes. The block keeps its size and only
    // the count shrinks.
    std::memmove(task.pEvents + i, task.pEvents + i + 1, (size_t)(task.uiEventCount - i - 1) * sizeof(PEvent));
    --task.uiEventCount;
    return KZ_OK;
}

int SKzParallelExperiment::RemoveTask(SKzParallelExperiment& e, kz_uint32 taskID)
{
    u32 ti;
    if (FindTask(e, taskID, &ti) != KZ_OK) return KZ_ERR_NOT_FOUND;
    CKzAlloc::Free(e.pTasks[ti].pEvents);
    // Shifts later tasks down in their order; the task array itself is not shrunk.
    std::memmove(e.pTasks + ti, e.pTasks + ti + 1, (size_t)(e.uiTaskCount - ti - 1) * sizeof(PTask));
    --e.uiTaskCount;
    return KZ_OK;
}

int SKzParallelExperiment::Copy(SKzParallelExperiment& dst, const SKzParallelExperiment& src)
{
    // The self check must come first, because Clear(dst) would otherwise free the source.
    if (&dst == &src) return KZ_OK;
    Clear(dst);
    const u32 n = src.pTasks ? src.uiTaskCount : 0;
    if (n == 0) return KZ_OK;
    // The task count is set only after this allocation succeeds, so a failure here leaves dst
    // cleared.
    dst.pTasks = (PTask*)CKzAlloc::Alloc(1, (size_t)n * sizeof(PTask));
    if (!dst.pTasks) return KZ_ERR_OUT_OF_MEMORY;
    dst.uiTaskCount = n;
    int r = KZ_OK;
    for (u32 i = 0; i < n; ++i) {
        const PTask& s = src.pTasks[i];
        PTask& d = dst.pTasks[i];
        d.uiTaskID = s.uiTaskID;
        const u32 m = s.pEvents ? s.uiEventCount : 0;
        if (m == 0) continue;
        d.pEvents = (PEvent*)CKzAlloc::Alloc(1, (size_t)m * sizeof(PEvent));
        // A failed event allocation is recorded, and copying goes on with the next task, so the
        // other tasks are still copied while the result is -3.
        if (!d.pEvents) {
            r = KZ_ERR_OUT_OF_MEMORY;
            continue;
        }
        d.uiEventCount = m;
        for (u32 j = 0; j < m; ++j) {
            d.pEvents[j] = s.pEvents[j];
            // The struct copy has already moved the buffer; SetFixed rewrites it bounded to 256
            // characters.
            SetFixed(d.pEvents[j].sCommand, 256, s.pEvents[j].sCommand);
        }
    }
    return r;
}

// Tasks are paired by ID, so their order may differ between a and b, but events must match in the
// same order.
bool SKzParallelExperiment::IsEqual(const SKzParallelExperiment& a, const SKzParallelExperiment& b)
{
    const u32 na = a.pTasks ? a.uiTaskCount : 0, nb = b.pTasks ? b.uiTaskCount : 0;
    if (na != nb) return false;
    for (u32 i = 0; i < na; ++i) {
        const PTask& ta = a.pTasks[i];
        u32 j;
        // With duplicate IDs in b, FindTask always returns the first of them.
        if (FindTask(b, ta.uiTaskID, &j) != KZ_OK) return false;
        const PTask& tb = b.pTasks[j];
        const u32 ma = ta.pEvents ? ta.uiEventCount : 0, mb = tb.pEvents ? tb.uiEventCount : 0;
        if (ma != mb) return false;
        for (u32 k = 0; k < ma; ++k)
            if (!eventEqual(ta.pEvents[k], tb.pEvents[k])) return false;
    }
    return true;
}

int SKzParallelExperiment::SaveToVariant(CKzVariant& v, const SKzParallelExperiment& e)
{
    // Type changes are allowed only while the node is reset and rebuilt, and the previous setting
    // is restored on both the normal and the out-of-memory path.
    const bool old = v.EnableTypeChange(true);
    int r = KZ_OK;
    try {
        v.MakeNull();
        v = CKzListVariant();
        kzexp::NameNode(v, L"sParallelExperiment");
        const u32 n = e.pTasks ? e.uiTaskCount : 0;
        // An empty experiment writes only the named node; LoadFromVariant finds no uiTaskCount
        // there and returns an empty experiment.
        if (n) {
            AppendTo(v, kzexp::NamedValue((unsigned)n, L"uiTaskCount"));
            CKzVariant& tasks = AppendTo(v, kzexp::NamedValue(CKzListVariant(), L"pTasks"));
            for (u32 i = 0; i < n; ++i) {
                const PTask& t = e.pTasks[i];
                // Task and event records are unnamed list entries that the loader finds by
                // position.
                CKzVariant& tn = AppendTo(tasks, kzexp::NamedValue(CKzListVariant(), L""));
                AppendTo(tn, kzexp::NamedValue((unsigned)t.uiTaskID, L"uiTaskID"));
                const u32 m = t.pEvents ? t.uiEventCount : 0;
                AppendTo(tn, kzexp::NamedValue((unsigned)m, L"uiEventCount"));
                CKzVariant& evs = AppendTo(tn, kzexp::NamedValue(CKzListVariant(), L"pEvents"));
                for (u32 j = 0; j < m; ++j) {
                    const PEvent& ev = t.pEvents[j];
                    CKzVariant& en = AppendTo(evs, kzexp::NamedValue(CKzListVariant(), L""));
                    AppendTo(en, kzexp::NamedValue(ev.dTimeStart, L"dTimeStart"));
                    AppendTo(en, kzexp::NamedValue(ev.dTimeDuration, L"dTimeDuration"));
                    AppendTo(en, kzexp::NamedValue(ev.dTimeStep, L"dTimeStep"));
                    AppendTo(en, kzexp::NamedValue((unsigned)ev.uiCount, L"uiCount"));
                    AppendTo(en, kzexp::NamedValue((unsigned)ev.uiTriggerID, L"uiTriggerID"));
                    wchar_t cmd[256];
                    // The command goes through a local buffer bounded to 256 characters before
                    // MakeText.
                    SetFixed(cmd, 256, ev.sCommand);
                    AppendTo(en, kzexp::NamedValue(kzexp::MakeText(cmd), L"sCommand"));
                    AppendTo(en, kzexp::NamedValue((unsigned)ev.uiROIs, L"uiROIs"));
                }
            }
        }
    } catch (const std::bad_alloc&) {
        // An allocation failure stops writing where it was, which leaves a partial node.
        r = KZ_ERR_OUT_OF_MEMORY;
    }
    v.EnableTypeChange(old);
    return r;
}

int SKzParallelExperiment::LoadFromVariant(SKzParallelExperiment& e, const CKzVariant& v)
{
    // Clears e first; a later failure keeps whatever tasks and events were loaded up to that
    // point.
    Clear(e);
    try {
        const CKzVariant* cnt = v.SearchFixedOneLevel(L"uiTaskCount");
        if (!present(cnt)) return KZ_OK;
        const CKzVariant* tasks = v.SearchFixedOneLevel(L"pTasks");
        // A count without a task list is rejected, and e is left empty.
        if (!tasks) return KZ_ERR_FAILED;
        u32 n = cnt->GetKz_uint32();
        const int stored = tasks->GetCount();
        if (stored <= 0) return KZ_OK;
        // Clamps to what is stored: uiTaskCount 5 with 3 entries loads 3 tasks, so the count never
        // indexes past the list.
        if (n > (u32)stored) n = (u32)stored;
        if (n == 0) return KZ_OK;
        e.pTasks = (PTask*)CKzAlloc::Alloc(1, (size_t)n * sizeof(PTask));
        if (!e.pTasks) return KZ_ERR_OUT_OF_MEMORY;
        e.uiTaskCount = n;
        for (u32 i = 0; i < n; ++i) {
            const CKzVariant* tn = tasks->IndexPtr((int)i);
            // A missing entry leaves that task slot as allocated.
            if (!tn) continue;
            PTask& t = e.pTasks[i];
            const CKzVariant* p = tn->SearchFixedOneLevel(L"uiTaskID");
            if (present(p)) t.uiTaskID = p->GetKz_uint32();
            p = tn->SearchFixedOneLevel(L"uiEventCount");
            if (!present(p)) continue;
            u32 m = p->GetKz_uint32();
            const CKzVariant* evs = tn->SearchFixedOneLevel(L"pEvents");
            const int se = evs ? evs->GetCount() : 0;
            if (se <= 0) continue;
            // Events get the same clamp: uiEventCount 4 with 2 stored entries gives 2 events.
            if (m > (u32)se) m = (u32)se;
            if (m == 0) continue;
            t.pEvents = (PEvent*)CKzAlloc::Alloc(1, (size_t)m * sizeof(PEvent));
            // Returns at once; the tasks already loaded stay and are freed by a later Clear or by
            // the destructor.
            if (!t.pEvents) return KZ_ERR_OUT_OF_MEMORY;
            t.uiEventCount = m;
            for (u32 j = 0; j < m; ++j)
                if (const CKzVariant* en = evs->IndexPtr((int)j)) eventFromVariant(t.pEvents[j], *en);
        }
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

namespace {

// Writes uiTaskCount always, then nested levels pTasks, an unnamed task, pEvents and an unnamed
// event; the event keys go out in a different order from the variant form.
void writeTasks(CKzLiteVariantW& w, const SKzParallelExperiment& e)
{
    const u32 n = e.pTasks ? e.uiTaskCount : 0;
    w.Set((unsigned)n, L"uiTaskCount");
    // A LevelBegin that fails skips its body and its matching LevelEnd, so opened and closed
    // levels stay balanced.
    if (n == 0 || w.LevelBegin(L"pTasks") != KZ_OK) return;
    for (u32 i = 0; i < n; ++i) {
        const PTask& t = e.pTasks[i];
        if (w.LevelBegin(L"") != KZ_OK) continue;
        const u32 m = t.pEvents ? t.uiEventCount : 0;
        w.Set((unsigned)t.uiTaskID, L"uiTaskID");
        w.Set((unsigned)m, L"uiEventCount");
        if (m && w.LevelBegin(L"pEvents") == KZ_OK) {
            for (u32 j = 0; j < m; ++j) {
                const PEvent& ev = t.pEvents[j];
                if (w.LevelBegin(L"") != KZ_OK) continue;
                wchar_t cmd[256];
                SetFixed(cmd, 256, ev.sCommand);
                w.Set(ev.dTimeDuration, L"dTimeDuration");
                w.Set(ev.dTimeStart, L"dTimeStart");
                w.Set(ev.dTimeStep, L"dTimeStep");
                w.Set(cmd, L"sCommand");
                w.Set((unsigned)ev.uiCount, L"uiCount");
                w.Set((unsigned)ev.uiROIs, L"uiROIs");
                w.Set((unsigned)ev.uiTriggerID, L"uiTriggerID");
                w.LevelEnd();
            }
            w.LevelEnd();
        }
        w.LevelEnd();
    }
    w.LevelEnd();
}

int readTasks(SKzParallelExperiment& e, CKzLiteVariantR& r)
{
    u32 n = r.Get(L"uiTaskCount", 0u);
    if (n == 0 || !kzexp::Enter(r, L"pTasks")) return KZ_OK;
    // The stored count passes through kzexp::CountRecords before it sizes the array.
    n = kzexp::CountRecords(r, n, false);
    int res = KZ_OK;
    if (n) {
        e.pTasks = (PTask*)CKzAlloc::Alloc(1, (size_t)n * sizeof(PTask));
        // On failure uiTaskCount stays 0, so the loop reads no tasks, but the pTasks level is
        // still left at the end.
        if (!e.pTasks) res = KZ_ERR_OUT_OF_MEMORY;
        else e.uiTaskCount = n;
    }
    for (u32 i = 0; i < e.uiTaskCount; ++i) {
        if (kzexp::EnterCurrent(r)) {
            PTask& t = e.pTasks[i];
            t.uiTaskID = r.Get(L"uiTaskID", 0u);
            u32 m = r.Get(L"uiEventCount", 0u);
            if (m && kzexp::Enter(r, L"pEvents")) {
                m = kzexp::CountRecords(r, m, false);
                if (m) t.pEvents = (PEvent*)CKzAlloc::Alloc(1, (size_t)m * sizeof(PEvent));
                // A failed event allocation leaves the event count unset, so the event loop is
                // skipped; the result becomes -3 while the other tasks are still read.
                if (m && !t.pEvents) res = KZ_ERR_OUT_OF_MEMORY;
                else t.uiEventCount = m;
                for (u32 j = 0; j < t.uiEventCount; ++j) {
                    if (kzexp::EnterCurrent(r)) {
                        PEvent& ev = t.pEvents[j];
                        ev.dTimeDuration = r.Get(L"dTimeDuration", 0.0);
                        ev.dTimeStart = r.Get(L"dTimeStart", 0.0);
                        ev.dTimeStep = r.Get(L"dTimeStep", 0.0);
                        kzexp::ReadFixed(r, L"sCommand", ev.sCommand);
                        ev.uiCount = r.Get(L"uiCount", 0u);
                        ev.uiROIs = r.Get(L"uiROIs", 0u);
                        ev.uiTriggerID = r.Get(L"uiTriggerID", 0u);
                        r.LevelEnd();
                    }
                    // Advances to the next record even when this one could not be entered, and
                    // stops when none is left.
                    if (r.NextValue() != KZ_OK) break;
                }
                r.LevelEnd();
            }
            r.LevelEnd();
        }
        if (r.NextValue() != KZ_OK) break;
    }
    r.LevelEnd();
    return res;
}

} // namespace

int SKzParallelExperiment::SaveToLiteVariant(CKzLiteVariantW& w, const SKzParallelExperiment& e)
{
    try {
        writeTasks(w, e);
    } catch (const std::bad_alloc&) {
        // Marks the writer failed, so HasFailed reports an out-of-memory case the same way as a
        // failure inside the writer.
        kzexp::SpoilWriter(w);
    }
    // The result comes only from the writer's state, so a writer that had failed before this call
    // also gives -3.
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

int SKzParallelExperiment::LoadFromLiteVariant(SKzParallelExperiment& e, CKzLiteVariantR& r)
{
    Clear(e);
    // The depth is recorded before reading, so a bad_alloc thrown inside nested levels can return
    // the reader to the level where it started.
    const int depth = r.GetLevelDepth();
    try {
        return readTasks(e, r);
    } catch (const std::bad_alloc&) {
        kzexp::LeaveTo(r, depth);
        return KZ_ERR_OUT_OF_MEMORY;
    }
}
