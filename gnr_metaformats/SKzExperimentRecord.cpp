// The event log: time-ordered insertion, lookups, merges and both persisted forms.
#include "gnr_metaformats/SKzExperimentEvent.h"
#include "gnr_metaformats/KzExperimentCommon.h"
#include "gnr_system/CKzAlloc.h"

#include <cstring>

typedef SKzExperimentEvent Ev;

namespace {

// Growth unit of every event array. The array always holds at least capacityFor(uiCount) slots,
// for example 64 for 1 to 64 events, 128 for 65 and none for 0. AddEvent relies on this and
// reallocates only when the count sits on a block boundary.
const u32 kBlock = 64;

// Capacity of a log of n events: n rounded up to whole blocks.
u64 capacityFor(u64 n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A function-local static, built on first use, that marks a node as a saved record.
// LoadFromVariant rejects any node whose run type differs from it.
const CKzVariantRunType& recordRunType()
{
    static const CKzVariantRunType t("RKzExperimentRecord");
    return t;
}

// Run type that the pFirstEvent child must carry. The writer replaces a child of any other type,
// and the loader rejects one.
const CKzVariantRunType& listRunType()
{
    static const CKzVariantRunType t("CKzListVariant");
    return t;
}

// Puts a slot into the zero, null state that the code gives every event before copying into it or
// freeing it.
void makeEmpty(Ev& e) { Ev::Init(e, 0, Ev::eMeaningUnknown, nullptr, nullptr, 0); }

// Merge of dst and src into a new array; src events copied or moved.
int mergeInto(SKzExperimentRecord& dst, SKzExperimentRecord& src, bool move)
{
    // A null array counts as 0 events whatever uiCount holds.
    const u32 nd = dst.pFirstEvent ? dst.uiCount : 0;
    const u32 ns = src.pFirstEvent ? src.uiCount : 0;
    const u64 total = (u64)nd + ns;
    // A total beyond 32 bits fails before anything is allocated or changed.
    if (total > 0xFFFFFFFFull) return KZ_ERR_OUT_OF_MEMORY;
    // An empty source leaves dst untouched, including its array and ID counter.
    if (ns == 0) return KZ_OK;
    // The new array is sized in whole blocks to keep the capacity invariant that AddEvent relies
    // on.
    Ev* out = (Ev*)CKzAlloc::Alloc(1, capacityFor(total) * sizeof(Ev));
    if (!out) return KZ_ERR_OUT_OF_MEMORY;
    if (!move) {
        // The copies are made first, in place: a copy that fails releases the
        // others and leaves both logs as they were.
        for (u32 c = 0; c < ns; ++c) {
            makeEmpty(out[nd + c]);
            if (KzExperimentEventCopy(out[nd + c], src.pFirstEvent[c]) != KZ_OK) {
                // Frees every copy made so far, including the failed slot, and then the array.
                // Neither log has been changed at this point.
                for (u32 f = 0; f <= c; ++f) Ev::Free(out[nd + f]);
                CKzAlloc::Free(out);
                return KZ_ERR_OUT_OF_MEMORY;
            }
        }
    }
    // The copies wait at nd + j; the merge writes slot k = i + j <= nd + j,
    // so it never overwrites a copy it has not taken yet.
    u32 i = 0, j = 0, k = 0, id = dst.uiLastID;
    // Takes the next source event and gives it a fresh ID continuing from dst.uiLastID, while dst
    // events keep their IDs. In move mode the bytes come straight from src's array, so ownership
    // passes without copying. In copy mode they come from the parked copy, and the memcpy is
    // skipped when the target slot is that copy's own slot.
    auto takeSrc = [&]() {
        Ev& d = out[k++];
        const Ev& from = move ? src.pFirstEvent[j] : out[nd + j];
        if (&d != &from) std::memcpy((void*)&d, (const void*)&from, sizeof(Ev));
        d.uiID = ++id;
        ++j;
    };
    while (i < nd && j < ns) {
        // On equal times the dst event goes first. Example: dst times [1,3] and src times [2,3]
        // with uiLastID 5 give d1, s2 (ID 6), d3, s3 (ID 7), and uiLastID becomes 7.
        if (!(dst.pFirstEvent[i].dTime > src.pFirstEvent[j].dTime))
            std::memcpy((void*)&out[k++], (const void*)&dst.pFirstEvent[i++], sizeof(Ev));
        else
            takeSrc();
    }
    while (i < nd) std::memcpy((void*)&out[k++], (const void*)&dst.pFirstEvent[i++], sizeof(Ev));
    while (j < ns) takeSrc();
    // dst's old array is released without Ev::Free, because its events now live bitwise in out.
    CKzAlloc::Free(dst.pFirstEvent);
    dst.pFirstEvent = out;
    dst.uiCount = (u32)total;
    dst.uiLastID = id;
    if (move) {
        // In move mode src's events are owned by dst now, so only the array is released and src is
        // left empty with its ID counter reset.
        CKzAlloc::Free(src.pFirstEvent);
        src.pFirstEvent = nullptr;
        src.uiCount = 0;
        src.uiLastID = 0;
    }
    return KZ_OK;
}

} // namespace

SKzExperimentRecord::SKzExperimentRecord() : uiCount(0), uiLastID(0), pFirstEvent(nullptr) {}

SKzExperimentRecord::~SKzExperimentRecord() { Free(*this); }

// Events are freed only when an array exists. Resetting uiLastID makes the next AddEvent hand out
// ID 1 again.
void SKzExperimentRecord::Free(SKzExperimentRecord& r)
{
    if (r.pFirstEvent)
        for (u32 i = 0; i < r.uiCount; ++i) Ev::Free(r.pFirstEvent[i]);
    CKzAlloc::Free(r.pFirstEvent);
    r.pFirstEvent = nullptr;
    r.uiCount = 0;
    r.uiLastID = 0;
}

// Returns the new event's ID, or 0 if nothing was added. On success the copy is inserted in time
// order and *index, when given, receives its position.
kz_uint32 SKzExperimentRecord::AddEvent(SKzExperimentRecord& r, const SKzExperimentEvent& e, kz_uint32* index)
{
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    // A log already holding the 32-bit maximum of events accepts no more.
    if (n == 0xFFFFFFFFu) return 0;
    u32 pos = 0;
    if (n > 0) {
        const Ev* ev = r.pFirstEvent;
        // Fast path: a new event that is not earlier than the last one is appended. Otherwise a
        // binary search finds the first event that does not precede it, where precedes means an
        // earlier time, or the same time with a smaller ID than e.uiID.
        if (!(e.dTime < ev[n - 1].dTime)) {
            pos = n;
        } else {
            // The last event is known not to precede the new one.
            u32 lo = 0, hi = n - 1;
            while (lo < hi) {
                const u32 mid = lo + (hi - lo) / 2;
                const bool precedes = ev[mid].dTime < e.dTime || (ev[mid].dTime == e.dTime && ev[mid].uiID < e.uiID);
                if (precedes) lo = mid + 1;
                else hi = mid;
            }
            // Example: times [1,2,2,5] and a new event at time 2 with uiID 0 give pos 1, before
            // both existing events at time 2.
            pos = lo;
        }
    }
    // The copy is made before the log changes (e may even be one of its
    // events).
    Ev copy;
    makeEmpty(copy);
    copy.uiReserved[0] = copy.uiReserved[1] = 0;
    // A failed copy returns 0 with the log unchanged.
    if (KzExperimentEventCopy(copy, e) != KZ_OK) return 0;
    // On a block boundary, including an empty log with no array, the array grows to the next whole
    // block.
    if (n % kBlock == 0) {
        void* p = CKzAlloc::ReAlloc(r.pFirstEvent, (size_t)capacityFor((u64)n + 1) * sizeof(Ev), 0);
        if (!p) {
            Ev::Free(copy);
            return 0;
        }
        r.pFirstEvent = (Ev*)p;
    }
    Ev* ev = r.pFirstEvent;
    if (pos < n) std::memmove((void*)(ev + pos + 1), (const void*)(ev + pos), (size_t)(n - pos) * sizeof(Ev));
    // The bitwise copy hands the copy's ownership to the slot, so the local copy is not freed
    // afterwards.
    std::memcpy((void*)&ev[pos], (const void*)&copy, sizeof(Ev));
    const u32 id = r.uiLastID + 1;
    ev[pos].uiID = id;
    r.uiCount = n + 1;
    r.uiLastID = id;
    if (index) *index = pos;
    return id;
}

// Linear scan, because the array is ordered by time and not by ID.
bool SKzExperimentRecord::FindEvent(SKzExperimentRecord& r, kz_uint32 id, kz_uint32* index)
{
    if (r.pFirstEvent)
        for (u32 i = 0; i < r.uiCount; ++i)
            if (r.pFirstEvent[i].uiID == id) {
                if (index) *index = i;
                return true;
            }
    return false;
}

// Returns the event's position on success. With e null it only locates the event.
int SKzExperimentRecord::GetEvent(SKzExperimentRecord& r, kz_uint32 id, SKzExperimentEvent* e)
{
    u32 i;
    if (!FindEvent(r, id, &i)) return KZ_ERR_NOT_FOUND;
    if (e && KzExperimentEventCopy(*e, r.pFirstEvent[i]) != KZ_OK) return KZ_ERR_OUT_OF_MEMORY;
    return (int)i;
}

// The event keeps its position after the copy. The time searches see the log in order only if the
// new dTime still lies between its neighbours.
int SKzExperimentRecord::SetEvent(SKzExperimentRecord& r, kz_uint32 id, const SKzExperimentEvent& e)
{
    u32 i;
    if (!FindEvent(r, id, &i)) return KZ_ERR_NOT_FOUND;
    return KzExperimentEventCopy(r.pFirstEvent[i], e);
}

// The array keeps its capacity. uiLastID is reset only when the log becomes empty, so IDs are not
// reused while any event remains.
int SKzExperimentRecord::RemoveEvent(SKzExperimentRecord& r, kz_uint32 id)
{
    u32 i;
    if (!FindEvent(r, id, &i)) return KZ_ERR_NOT_FOUND;
    Ev::Free(r.pFirstEvent[i]);
    std::memmove((void*)(r.pFirstEvent + i), (const void*)(r.pFirstEvent + i + 1),
                 (size_t)(r.uiCount - i - 1) * sizeof(Ev));
    --r.uiCount;
    if (r.uiCount == 0) r.uiLastID = 0;
    return KZ_OK;
}

// Lower bound on time, clamped to the last index. Example: times [1,3,5] give 2 for t=4, 2 for t=9
// and 0 for t=0. An empty log also returns 0.
kz_uint32 SKzExperimentRecord::FindFirst(SKzExperimentRecord& r, double t)
{
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    if (n == 0) return 0;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (r.pFirstEvent[mid].dTime < t) lo = mid + 1;
        else hi = mid;
    }
    return lo < n ? lo : n - 1;
}

// Finds the last event strictly earlier than t. Example: times [1,3,5] and t=3 give index 0. An
// empty log, or a t no later than the first event's time, fails.
int SKzExperimentRecord::GetPrevious(SKzExperimentRecord& r, double t, kz_uint32* index)
{
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    u32 lo = 0, hi = n;
    while (lo < hi) {
        const u32 mid = lo + (hi - lo) / 2;
        if (r.pFirstEvent[mid].dTime < t) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return KZ_ERR_FAILED;
    if (index) *index = lo - 1;
    return KZ_OK;
}

int SKzExperimentRecord::GetNext(SKzExperimentRecord& r, double t, kz_uint32* index)
{
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    if (n == 0) return KZ_ERR_FAILED;
    u32 p = FindFirst(r, t);
    // One event lying within 0.01 of t, or earlier than t, is skipped. Example: times [3,3.001,5]
    // and t=2.995 skip the event at 3 and return the one at 3.001.
    if (r.pFirstEvent[p].dTime <= t + 0.01) ++p;
    if (p >= n) return KZ_ERR_FAILED;
    if (index) *index = p;
    return KZ_OK;
}

int SKzExperimentRecord::Copy(SKzExperimentRecord& dst, const SKzExperimentRecord& src)
{
    if (&dst == &src) return KZ_OK;
    // Copy mode only reads src. Its events are added to dst's own events rather than replacing
    // them.
    return mergeInto(dst, const_cast<SKzExperimentRecord&>(src), false);
}

int SKzExperimentRecord::Merge(SKzExperimentRecord& dst, SKzExperimentRecord& src)
{
    if (&dst == &src) return KZ_OK;
    // Moves src's events into dst, and src ends up empty.
    return mergeInto(dst, src, true);
}

namespace {

// Takes back what a load that failed for memory added: the events from
// position `from` on (the lite form appends) or the events numbered after
// `lastID` (the variant form numbers every event it adds on from there). A
// log that had no array gets none again.
void dropArray(SKzExperimentRecord& r, bool hadArray)
{
    // Releases the array only if the log had none before the load and is empty again now.
    if (!hadArray && r.uiCount == 0) {
        CKzAlloc::Free(r.pFirstEvent);
        r.pFirstEvent = nullptr;
    }
}

void dropFrom(SKzExperimentRecord& r, u32 from, u32 lastID, bool hadArray)
{
    // Frees the events from position from onward and cuts the count back to from.
    for (u32 i = from; r.pFirstEvent && i < r.uiCount; ++i) Ev::Free(r.pFirstEvent[i]);
    if (r.pFirstEvent && r.uiCount > from) r.uiCount = from;
    r.uiLastID = lastID;
    dropArray(r, hadArray);
}

void dropNumbered(SKzExperimentRecord& r, u32 lastID, u32 added, bool hadArray)
{
    u32 k = 0;
    for (u32 i = 0; r.pFirstEvent && i < r.uiCount; ++i) {
        Ev& e = r.pFirstEvent[i];
        // The unsigned wrap selects exactly IDs lastID+1 through lastID+added. Example: with
        // lastID 7 and added 3, IDs 8, 9 and 10 go, while ID 7 yields 0xFFFFFFFF and stays.
        // Survivors are compacted in their order.
        if ((u32)(e.uiID - lastID - 1) < added) {
            Ev::Free(e);
            continue;
        }
        if (k != i) std::memcpy((void*)&r.pFirstEvent[k], (const void*)&e, sizeof(Ev));
        ++k;
    }
    if (r.pFirstEvent) r.uiCount = k;
    r.uiLastID = lastID;
    dropArray(r, hadArray);
}

void writeRecord(CKzVariant& v, const SKzExperimentRecord& r)
{
    const bool old = v.EnableTypeChange(true);
    try {
        // On failure the caller's type-change setting is restored before the exception goes on.
        v.SetRunType(recordRunType());
    } catch (const std::bad_alloc&) {
        v.EnableTypeChange(old);
        throw;
    }
    v.EnableTypeChange(old);
    CKzVariant& list = kzexp::Member(v, L"pFirstEvent");
    if (list.IsSharedUndef()) return;
    // A child that is not already a list is replaced with an empty one. An existing list is
    // appended to, not cleared.
    if (list.GetRunType() != listRunType()) {
        const bool o2 = list.EnableTypeChange(true);
        list = CKzListVariant();
        list.EnableTypeChange(o2);
    }
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    CKzVariant blank;
    kzexp::CheckName(blank, L"");
    for (u32 i = 0; i < n; ++i) {
        CKzVariant& en = kzexp::AppendTo(list, blank);
        kzexp::PassOnMemory(SKzExperimentEvent::SaveToVariant(en, r.pFirstEvent[i]));
    }
}

void writeRecord(CKzLiteVariantW& w, const SKzExperimentRecord& r)
{
    // uiCount is written before the events. An element whose level cannot be begun is skipped, so
    // fewer events than uiCount may be stored.
    const u32 n = r.pFirstEvent ? r.uiCount : 0;
    w.Set((unsigned)n, L"uiCount");
    if (w.LevelBegin(L"pEvents") == KZ_OK) {
        for (u32 i = 0; i < n; ++i) {
            if (w.LevelBegin(L"") != KZ_OK) continue;
            SKzExperimentEvent::SaveToLiteVariant(w, r.pFirstEvent[i]);
            w.LevelEnd();
        }
        w.LevelEnd();
    }
}

} // namespace

// A save that runs out of memory leaves the node undefined, a writer's blob
// spoilt, and returns -3; a load that does leaves the log as it was and lets
// std::bad_alloc pass (the file readers hand their result on as "no events").
int SKzExperimentRecord::SaveToVariant(CKzVariant& v, const SKzExperimentRecord& r)
{
    try {
        writeRecord(v, r);
    } catch (const std::bad_alloc&) {
        // The node is made null on any allocation failure, discarding what was partly written.
        v.MakeNull();
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int SKzExperimentRecord::SaveToLiteVariant(CKzLiteVariantW& w, const SKzExperimentRecord& r)
{
    const int begun = w.LevelBegin(L"RKzExperimentRecord");
    // A level that fails for any reason other than memory is reported as KZ_ERR_FAILED.
    if (begun != KZ_OK) return begun == KZ_ERR_OUT_OF_MEMORY ? begun : KZ_ERR_FAILED;
    try {
        writeRecord(w, r);
    } catch (const std::bad_alloc&) {
        // The writer is spoilt and the level is still closed, so the return value reflects the
        // failure through HasFailed.
        kzexp::SpoilWriter(w);
    }
    w.LevelEnd();
    return w.HasFailed() ? KZ_ERR_OUT_OF_MEMORY : KZ_OK;
}

int SKzExperimentRecord::LoadFromVariant(SKzExperimentRecord& r, const CKzVariant& v)
{
    // Events go through AddEvent, so they are sorted by time and numbered on from the log's
    // uiLastID whatever order and IDs they were stored with.
    if (v.GetRunType() != recordRunType()) return KZ_ERR_INVALID_ARG;
    const CKzVariant* list = v.SearchFixedOneLevel(L"pFirstEvent");
    if (!list || list->GetRunType() != listRunType()) return KZ_ERR_INVALID_ARG;
    const u32 lastID = r.uiLastID;
    const bool hadArray = r.pFirstEvent != nullptr;
    u32 added = 0;
    int res = KZ_OK;
    Ev scratch;
    makeEmpty(scratch);
    scratch.uiReserved[0] = scratch.uiReserved[1] = 0;
    const int n = list->GetCount();
    for (int i = 0; i < n && res == KZ_OK; ++i) {
        const CKzVariant* c = list->IndexPtr(i);
        if (!c) continue;
        const int loaded = SKzExperimentEvent::LoadFromVariant(scratch, *c);
        // An event whose load fails for a reason other than memory is skipped. The first memory
        // failure stops the loop.
        if (loaded == KZ_ERR_OUT_OF_MEMORY) res = loaded;
        else if (loaded == KZ_OK && AddEvent(r, scratch, nullptr) == 0) res = KZ_ERR_OUT_OF_MEMORY;
        else if (loaded == KZ_OK) ++added;
        Ev::Free(scratch);
    }
    Ev::Free(scratch);
    if (res != KZ_OK) {
        // Added events are scattered among the existing ones by time, so they are removed by their
        // ID range before bad_alloc is thrown.
        dropNumbered(r, lastID, added, hadArray);
        throw std::bad_alloc();
    }
    return KZ_OK;
}

// Events are appended in stored order with their stored IDs and without sorting. uiLastID is
// raised to the highest ID loaded.
int SKzExperimentRecord::LoadFromLiteVariant(SKzExperimentRecord& r, CKzLiteVariantR& rd)
{
    if (!kzexp::Enter(rd, L"RKzExperimentRecord")) return KZ_ERR_FAILED;
    const u32 n = rd.Get(L"uiCount", 0u);
    const u32 old = r.pFirstEvent ? r.uiCount : 0;
    const u32 lastID = r.uiLastID;
    const bool hadArray = r.pFirstEvent != nullptr;
    int res = KZ_OK;
    // A uiCount of 0 means the pEvents level is never entered.
    const int entered = n ? rd.LevelBegin(L"pEvents") : KZ_ERR_FAILED;
    if (entered == KZ_ERR_OUT_OF_MEMORY) res = entered;
    if (entered == KZ_OK) {
        u32 k = kzexp::CountRecords(rd, n, true);
        // The count is capped so that the total still fits in 32 bits.
        if ((u64)old + k > 0xFFFFFFFFull) k = 0xFFFFFFFFu - old;
        if (k) {
            // A fresh zero-filled array of whole blocks; events already in
            // the log move over.
            Ev* a = (Ev*)CKzAlloc::Alloc(1, capacityFor((u64)old + k) * sizeof(Ev));
            if (!a) {
                res = KZ_ERR_OUT_OF_MEMORY;
            } else {
                // Existing events move bitwise into the new array, and the old array is freed
                // without Ev::Free.
                if (old) std::memcpy((void*)a, (const void*)r.pFirstEvent, (size_t)old * sizeof(Ev));
                CKzAlloc::Free(r.pFirstEvent);
                r.pFirstEvent = a;
                u32 i = 0;
                for (; i < k; ++i) {
                    const int in = rd.CurrentLevelBegin();
                    if (in == KZ_ERR_OUT_OF_MEMORY) res = in;
                    if (in != KZ_OK) break;
                    Ev& e = a[old + i];
                    const int loaded = SKzExperimentEvent::LoadFromLiteVariant(e, rd);
                    rd.LevelEnd();
                    if (loaded == KZ_ERR_OUT_OF_MEMORY) {
                        res = loaded;
                        break;
                    }
                    if (e.uiID > r.uiLastID) r.uiLastID = e.uiID;
                    // When no next value follows, the event just read is still counted before the
                    // loop stops.
                    if (rd.NextValue() != KZ_OK) {
                        ++i;
                        break;
                    }
                }
                r.uiCount = old + i;
            }
        }
        rd.LevelEnd();
    }
    // Leaves the record level entered by kzexp::Enter.
    rd.LevelEnd();
    if (res != KZ_OK) {
        // Everything appended by this load is dropped and the ID counter restored before bad_alloc
        // is thrown.
        dropFrom(r, old, lastID, hadArray);
        throw std::bad_alloc();
    }
    return KZ_OK;
}
