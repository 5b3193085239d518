// Shape operations on painted run-length objects: complement within the box, hole
// filling (a run-by-run flood of the background from the box's border), outline
// projections, and the cut of a whole picture to a rectangle. Everything stays in
// runs; the only per-pixel memory is the reach map of the hole filling.
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_picture/internal/KzRLEWalk.h"
#include "gnr_system/CKzAlloc.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

// Records are built as a header of this size followed by their row records; every record size and
// every lastRow computed below counts from it.
constexpr u32 kHeader = sizeof(SKzRLEObject);
// A flood stack entry is one row head followed by exactly one run, so RunsOf on an entry yields
// the run being flooded, and entries are strided by this combined size.
constexpr u64 kStackEntry = sizeof(SKzRowSegment) + sizeof(SKzSegment);

struct Span {
    u32 y, x, len;
};

// Byte arithmetic is needed because an entry is longer than an SKzRowSegment: plain stack[i] would
// land inside the previous entry's run.
SKzRowSegment* StackAt(SKzRowSegment* stack, u64 i)
{
    return reinterpret_cast<SKzRowSegment*>(reinterpret_cast<u8*>(stack) + i * kStackEntry);
}

// A row's runs start right after its head; this holds for rows inside records and for stack
// entries alike.
const SKzSegment* RunsOf(const SKzRowSegment* row) { return reinterpret_cast<const SKzSegment*>(row + 1); }

// Box extent in 64 bits; false for an empty box.
bool BoxOf(const SKzRLEObject* obj, i64* w, i64* h)
{
    *w = i64(obj->iRight) - obj->iLeft + 1;
    *h = i64(obj->iBottom) - obj->iTop + 1;
    // The 64-bit sums keep a box from INT32_MIN to INT32_MAX at a width of 2^32 instead of
    // wrapping; right below left gives zero or less and reports empty.
    return *w > 0 && *h > 0;
}

// The row records of obj that lie in its box, in strictly ascending y (others are
// ignored), with their box row.
struct BoxRow {
    // Box row, the row's y minus the box top.
    u64 r;
    const SKzRowSegment* row;
};
bool BoxRows(const SKzRLEObject* obj, i64 h, std::vector<BoxRow>& rows)
{
    rows.clear();
    // prev starts at -1, so rows above the box are dropped, and so is any row not below the last
    // kept one. Example: top 3, rows y 5, 3, 7 keep box rows 2 and 4 only.
    i64 prev = -1;
    // push_back may throw; the walk is wrapped so callers see false instead of an exception.
    try {
        kzrle::ForEachRow(obj, [&](const SKzRowSegment* row, const SKzSegment*) {
            const i64 r = i64(row->uiY) - obj->iTop;
            if (r > prev && r < h) {
                rows.push_back({u64(r), row});
                prev = r;
            }
            return true;
        });
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Complement runs of one row inside [left, right]. The row's runs are clipped to
// the box; a cursor keeps the output ascending and disjoint whatever their order.
template <class Emit>
void RowComplement(const SKzSegment* runs, u32 count, i64 left, i64 right, Emit&& emit)
{
    // pos is the first column not yet covered or emitted. Example: left 0, right 9, runs 2..4 then
    // 3..6 emit 0..1, move pos to 5 then 7, and finally emit 7..9.
    i64 pos = left;
    for (u32 k = 0; k < count; ++k) {
        if (runs[k].uiLength == 0) continue;
        const i64 a = runs[k].uiX, b = i64(runs[k].uiX) + runs[k].uiLength - 1;
        if (b < left || a > right) continue;
        if (a > pos) emit(pos, a - 1);
        if (b + 1 > pos) pos = b + 1;
    }
    if (pos <= right) emit(pos, right);
}

// Writes a standalone record (no custom bytes) of `runs` (ascending y, then x).
SKzRLEObject* MakeRecord(const std::vector<Span>& runs, u32 id, u32 state, i32 l, i32 t, i32 r, i32 b)
{
    // Rows are counted as changes of y between neighbouring runs, which matches the rows written
    // only because runs arrive grouped by y.
    u64 rows = 0;
    for (size_t i = 0; i < runs.size(); ++i)
        if (i == 0 || runs[i].y != runs[i - 1].y) ++rows;
    // Eight bytes per row head and per run; uiSize holds 32 bits, so a larger record is refused
    // with null.
    const u64 size = kHeader + 8 * rows + 8 * u64(runs.size());
    if (size > 0xFFFFFFFFull) return nullptr;
    u8* rec = static_cast<u8*>(CKzAlloc::Alloc(1, size_t(size)));
    if (!rec) return nullptr;
    // With no runs the record has zero rows and lastRow stays at the header length, the value a
    // loaded record without rows also gets.
    u64 at = kHeader, lastRow = kHeader;
    for (size_t i = 0; i < runs.size();) {
        size_t j = i;
        while (j < runs.size() && runs[j].y == runs[i].y) ++j;
        lastRow = at;
        const SKzRowSegment row{runs[i].y, u32(j - i)};
        std::memcpy(rec + at, &row, sizeof row);
        at += sizeof row;
        for (; i < j; ++i) {
            const SKzSegment seg{runs[i].x, runs[i].len};
            std::memcpy(rec + at, &seg, sizeof seg);
            at += sizeof seg;
        }
    }
    // The header is written last because its size, row count and lastRow are only known once the
    // runs are laid out.
    const SKzRLEObject hdr{id, l, t, r, b, u32(size), u32(rows), u32(lastRow), state};
    std::memcpy(rec, &hdr, sizeof hdr);
    return reinterpret_cast<SKzRLEObject*>(rec);
}

// Map range of a run in box row `row`, clipped to the map's columns; false when
// nothing of it is inside.
bool MapRange(const SKzSegment& s, u64 row, u32 left, u32 mapWidth, u64* from, u64* to)
{
    // Map columns are half-open [0, mapWidth). Example: left 10, mapWidth 5, run x 8 length 4 maps
    // to row*5+0 up to row*5+2.
    if (s.uiLength == 0 || u64(s.uiX) + s.uiLength <= left) return false;
    const u64 a = s.uiX > left ? u64(s.uiX) - left : 0;
    if (a >= mapWidth) return false;
    u64 b = u64(s.uiX) + s.uiLength - left;
    if (b > mapWidth) b = mapWidth;
    *from = row * mapWidth + a;
    *to = row * mapWidth + b;
    return true;
}

bool TestRange(const SKzSegment& s, u64 row, u32 left, u8* map, u32 mapWidth, bool mark)
{
    u64 from = 0, to = 0;
    if (!MapRange(s, row, left, mapWidth, &from, &to)) return false;
    // A range is unreached while any byte in it is still zero; marking then sets all of it, so a
    // run passes once and is pushed at most once, which bounds the stack by the run count.
    const u8* hit = static_cast<const u8*>(std::memchr(map + from, 0, size_t(to - from)));
    if (!hit) return false;
    if (mark) std::memset(map + from, 1, size_t(to - from));
    return true;
}

// No bound check: the caller must size the stack for every push it can make. Each entry is written
// as a head with run count 1 followed by the run.
void Push(SKzRowSegment* stack, unsigned* n, u32 y, const SKzSegment& seg)
{
    SKzRowSegment* slot = StackAt(stack, *n);
    const SKzRowSegment head{y, 1};
    std::memcpy(slot, &head, sizeof head);
    std::memcpy(slot + 1, &seg, sizeof seg);
    ++*n;
}

// Pushes and marks the runs of `row` (box row r) that overlap `run` and still have
// unreached pixels.
void PushOverlapping(const SKzRowSegment* row, u64 r, const SKzSegment& run, SKzRowSegment* stack, unsigned* n,
                     u32 left, u8* map, u32 mapWidth)
{
    const SKzSegment* runs = RunsOf(row);
    for (u32 k = 0; k < row->uiRunCount; ++k) {
        SKzSegment a = run, b = runs[k];
        // Runs join only when they share a column, with no diagonal step, so the background flood
        // is 4-connected.
        if (!AreSegmentsVerticallyConnected(&a, &b)) continue;
        if (TestRange(b, r, left, map, mapWidth, true)) Push(stack, n, row->uiY, b);
    }
}

// Returns a new record of the box pixels not in obj, with obj's id, state and box and no custom
// bytes, or null when memory runs out or the record would pass 32 bits. asIfEmpty ignores obj's
// rows and yields the filled box; tidyChecked marks a tidy copy so it is not checked again.
SKzRLEObject* Complement(const SKzRLEObject* obj, bool asIfEmpty, bool tidyChecked = false)
{
    if (!asIfEmpty && !tidyChecked && !kzrle::IsTidy(obj)) {
        SKzRLEObject* tidy = kzrle::TidyCopy(obj);
        if (!tidy) return nullptr;
        SKzRLEObject* out = Complement(tidy, false, true);
        CKzAlloc::Free(tidy);
        return out;
    }
    i64 w = 0, h = 0;
    // An empty box yields a record with no rows and the same box.
    if (!BoxOf(obj, &w, &h))
        return MakeRecord({}, obj->uiId, obj->uiState, obj->iLeft, obj->iTop, obj->iRight, obj->iBottom);
    std::vector<BoxRow> rows;
    // With asIfEmpty rows stays empty, so every box row becomes one run from left to right.
    if (!asIfEmpty && !BoxRows(obj, h, rows)) return nullptr;
    const i64 left = obj->iLeft, right = obj->iRight;
    // Size first (rows without a record are one whole run each), so that a box too
    // large for a record is refused before anything is written.
    u64 outRows = u64(h) - rows.size(), outRuns = outRows;
    // Example: a 3-by-2 box whose row 0 is fully covered and row 1 has no record starts at one row
    // and one run; row 0 adds nothing, so size is the header plus 16.
    for (const BoxRow& br : rows) {
        u64 k = 0;
        RowComplement(RunsOf(br.row), br.row->uiRunCount, left, right, [&](i64, i64) { ++k; });
        outRuns += k;
        outRows += k ? 1 : 0;
    }
    const u64 size = kHeader + 8 * outRows + 8 * outRuns;
    if (size > 0xFFFFFFFFull) return nullptr;
    u8* rec = static_cast<u8*>(CKzAlloc::Alloc(1, size_t(size)));
    if (!rec) return nullptr;
    u64 at = kHeader, lastRow = kHeader;
    size_t next = 0;
    // The head slot is reserved before the gaps are written and filled after; a row with no gaps
    // is rolled back, matching the sizing pass, so no empty row record is left.
    auto writeRow = [&](u32 y, const SKzSegment* runs, u32 count) {
        const u64 head = at;
        u32 k = 0;
        at += sizeof(SKzRowSegment);
        RowComplement(runs, count, left, right, [&](i64 a, i64 b) {
            const SKzSegment seg{u32(a), u32(b - a + 1)};
            std::memcpy(rec + at, &seg, sizeof seg);
            at += sizeof seg;
            ++k;
        });
        if (!k) {
            at = head;
            return;
        }
        const SKzRowSegment row{y, k};
        std::memcpy(rec + head, &row, sizeof row);
        lastRow = head;
    };
    // Every box row is visited in order; BoxRows ascend, so next only moves forward, and rows
    // without a record come out full.
    for (u64 r = 0; r < u64(h); ++r) {
        const u32 y = u32(i64(obj->iTop) + i64(r));
        if (next < rows.size() && rows[next].r == r) {
            writeRow(y, RunsOf(rows[next].row), rows[next].row->uiRunCount);
            ++next;
        } else {
            writeRow(y, nullptr, 0);
        }
    }
    const SKzRLEObject hdr{obj->uiId,  obj->iLeft,  obj->iTop,    obj->iRight, obj->iBottom,
                           u32(size), u32(outRows), u32(lastRow), obj->uiState};
    std::memcpy(rec, &hdr, sizeof hdr);
    return reinterpret_cast<SKzRLEObject*>(rec);
}

// Union-find over piece labels keeping the smaller root.
u32 Find(std::vector<u32>& parent, u32 a)
{
    // Path halving: each step points a node at its grandparent.
    while (parent[a] != a) {
        parent[a] = parent[parent[a]];
        a = parent[a];
    }
    return a;
}

void Join(std::vector<u32>& parent, u32 a, u32 b)
{
    a = Find(parent, a);
    b = Find(parent, b);
    // Equal roots are already joined. The smaller root stays root, so each root is the smallest
    // run index of its piece.
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

} // namespace

// Tidy means rows strictly ascending in y, none without runs, and runs non-empty, ascending and at
// least one column apart: runs 0..2 and 3..4 are untidy, since next is 3 and the second starts at
// 3. The lambda's false stops the walk at the first breach; an object with no rows is tidy.
bool kzrle::IsTidy(const SKzRLEObject* obj)
{
    bool tidy = true;
    i64 prevY = -1;
    kzrle::ForEachRow(obj, [&](const SKzRowSegment* row, const SKzSegment* runs) {
        if (i64(row->uiY) <= prevY || row->uiRunCount == 0) {
            tidy = false;
            return false;
        }
        prevY = row->uiY;
        i64 next = 0; // the first column the next run may start at
        for (u32 k = 0; k < row->uiRunCount; ++k) {
            if (runs[k].uiLength == 0 || (k && i64(runs[k].uiX) <= next)) {
                tidy = false;
                return false;
            }
            next = i64(runs[k].uiX) + runs[k].uiLength;
        }
        return true;
    });
    return tidy;
}

// Gathers every run of every row, passes them through SortAndJoinRuns and builds a record with
// MakeRecord, keeping id, state and box but no custom bytes; null on allocation failure.
SKzRLEObject* kzrle::TidyCopy(const SKzRLEObject* obj)
{
    std::vector<Span> runs;
    try {
        kzrle::ForEachRow(obj, [&](const SKzRowSegment* row, const SKzSegment* seg) {
            for (u32 k = 0; k < row->uiRunCount; ++k) {
                // A run may reach past 2^32 columns only in a damaged record: it is
                // cut there, and one that starts at the last column keeps nothing.
                const u64 end = std::min<u64>(u64(seg[k].uiX) + seg[k].uiLength, 0xFFFFFFFFull);
                // Example: x 0xFFFFFFFE with length 5 keeps one column.
                if (end > seg[k].uiX) runs.push_back({row->uiY, seg[k].uiX, u32(end - seg[k].uiX)});
            }
            return true;
        });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    kzrle::SortAndJoinRuns(runs);
    return MakeRecord(runs, obj->uiId, obj->uiState, obj->iLeft, obj->iTop, obj->iRight, obj->iBottom);
}

bool IdenticalSegments(SKzSegment a, SKzSegment b) { return a.uiX == b.uiX && a.uiLength == b.uiLength; }

bool NotIdenticalSegments(SKzSegment a, SKzSegment b) { return !IdenticalSegments(a, b); }

// A strict order by x, then length, usable as a sort comparator.
bool CompareSegments(SKzSegment a, SKzSegment b) { return a.uiX != b.uiX ? a.uiX < b.uiX : a.uiLength < b.uiLength; }

bool AreSegmentsVerticallyConnected(SKzSegment* a, SKzSegment* b)
{
    if (!a || !b) return false;
    // Sums in 64 bits so a run ending at column 2^32 does not wrap. Example: runs 3..4 and 5 do
    // not connect, since 5 < 3 + 2 fails.
    return u64(b->uiX) < u64(a->uiX) + a->uiLength && u64(a->uiX) < u64(b->uiX) + b->uiLength;
}

bool TestSegment(SKzSegment* run, unsigned row, unsigned left, unsigned char* map, unsigned mapWidth, bool mark)
{
    if (!run || !map) return false;
    return TestRange(*run, row, left, map, mapWidth, mark);
}

bool TestSegmentNeighbour(SKzSegment* a, SKzSegment* b, unsigned row, unsigned left, unsigned char* map,
                          unsigned mapWidth)
{
    return AreSegmentsVerticallyConnected(a, b) && TestSegment(b, row, left, map, mapWidth, true);
}

// Seeds the stack with complement runs on the box border: all runs of the top row and of the
// bottom row when those rows have records, plus each row's first run when it starts at left and
// its last when it ends at right. Marking pushes a run touching two sides only once. Returns the
// number pushed in this call.
unsigned GetBoundarySegment(SKzRLEObject* comp, SKzRowSegment* stack, unsigned* n, unsigned char* map,
                            unsigned mapWidth)
{
    if (!comp || !stack || !n || !map) return 0;
    const unsigned before = *n;
    const i64 left = comp->iLeft, right = comp->iRight;
    // The map covers the box: rows outside it are not looked at.
    const i64 boxH = i64(comp->iBottom) - comp->iTop + 1;
    // Rows outside the box height have no place in the map and are skipped.
    auto push = [&](const SKzRowSegment* row, const SKzSegment& seg) {
        const i64 r = i64(row->uiY) - comp->iTop;
        if (r < 0 || r >= boxH) return;
        if (TestRange(seg, u64(r), u32(comp->iLeft), map, mapWidth, true)) Push(stack, n, row->uiY, seg);
    };
    const SKzRowSegment* first = nullptr;
    const SKzRowSegment* last = nullptr;
    kzrle::ForEachRow(comp, [&](const SKzRowSegment* row, const SKzSegment*) {
        if (!first) first = row;
        last = row;
        return true;
    });
    // Complement rows ascend, so the first and last walked rows are the extreme ones; they count
    // only when they lie on the box's top or bottom.
    if (first && i64(first->uiY) == comp->iTop)
        for (u32 k = 0; k < first->uiRunCount; ++k) push(first, RunsOf(first)[k]);
    if (last && i64(last->uiY) == comp->iBottom)
        for (u32 k = 0; k < last->uiRunCount; ++k) push(last, RunsOf(last)[k]);
    // runs[0] and the last run are the row's outermost only because complement rows hold ascending
    // runs.
    kzrle::ForEachRow(comp, [&](const SKzRowSegment* row, const SKzSegment* runs) {
        if (row->uiRunCount == 0) return true;
        if (i64(runs[0].uiX) == left) push(row, runs[0]);
        const SKzSegment& end = runs[row->uiRunCount - 1];
        if (i64(end.uiX) + end.uiLength - 1 == right) push(row, end);
        return true;
    });
    return *n - before;
}

// Pushes the unreached runs of rows y-1 and y+1 that overlap the entry's run, walking every row of
// comp on each call.
void FindUnseenSegmentNeighbours(const SKzRowSegment* run, SKzRowSegment* stack, unsigned* n, SKzRLEObject* comp,
                                 unsigned char* map, unsigned mapWidth)
{
    if (!run || !stack || !n || !comp || !map) return;
    const SKzSegment seg = RunsOf(run)[0];
    const i64 y = run->uiY;
    const i64 boxH = i64(comp->iBottom) - comp->iTop + 1;
    kzrle::ForEachRow(comp, [&](const SKzRowSegment* row, const SKzSegment*) {
        const i64 ry = row->uiY;
        const i64 r = ry - comp->iTop;
        if ((ry == y - 1 || ry == y + 1) && r >= 0 && r < boxH)
            PushOverlapping(row, u64(r), seg, stack, n, u32(comp->iLeft), map, mapWidth);
        return true;
    });
}

// Keeps comp's runs whose whole in-map range is marked, i.e. reached by the flood, as a record
// with comp's id, state and box; runs wholly outside the map are dropped.
SKzRLEObject* MakeObjectFromSegments(SKzRLEObject* comp, unsigned char* map, unsigned mapWidth)
{
    if (!comp || !map) return nullptr;
    std::vector<Span> kept;
    const i64 boxH = i64(comp->iBottom) - comp->iTop + 1;
    try {
        kzrle::ForEachRow(comp, [&](const SKzRowSegment* row, const SKzSegment* runs) {
            const i64 r = i64(row->uiY) - comp->iTop;
            if (r < 0 || r >= boxH) return true;
            for (u32 k = 0; k < row->uiRunCount; ++k) {
                u64 from = 0, to = 0;
                if (!MapRange(runs[k], u64(r), u32(comp->iLeft), mapWidth, &from, &to)) continue;
                if (!std::memchr(map + from, 0, size_t(to - from)))
                    kept.push_back({row->uiY, runs[k].uiX, runs[k].uiLength});
            }
            return true;
        });
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return MakeRecord(kept, comp->uiId, comp->uiState, comp->iLeft, comp->iTop, comp->iRight, comp->iBottom);
}

SKzRLEObject* ObjectComplement(SKzRLEObject* obj)
{
    if (!obj) return nullptr;
    return Complement(obj, false);
}

// Returns obj plus every background pixel of its box not 4-connected to the box border, as a new
// record; null when the box is too large or memory runs out.
SKzRLEObject* RLEFillHolesOnObject(SKzRLEObject* obj)
{
    if (!obj) return nullptr;
    i64 w = 0, h = 0;
    if (!BoxOf(obj, &w, &h)) return Complement(obj, true);
    // The map width must fit u32 and its byte count size_t: a box from INT32_MIN to INT32_MAX is
    // 2^32 wide and refused.
    if (w > 0xFFFFFFFFll || u64(w) * u64(h) > u64(SIZE_MAX)) return nullptr;
    SKzRLEObject* comp = Complement(obj, false);
    if (!comp) return nullptr;
    const u32 mapWidth = u32(w);
    const u64 runCount = GetSegmentCount(comp);
    u8* map = static_cast<u8*>(CKzAlloc::Alloc(1, size_t(u64(w) * u64(h))));
    // One entry per complement run suffices because each run is pushed at most once; at least one
    // entry keeps the allocation non-empty.
    auto* stack = static_cast<SKzRowSegment*>(CKzAlloc::Alloc(0, size_t((runCount ? runCount : 1) * kStackEntry)));
    std::vector<BoxRow> rows;
    SKzRLEObject* result = nullptr;
    if (map && stack && BoxRows(comp, h, rows)) {
        unsigned n = 0;
        // Example: a 3-by-3 ring has one background run at the centre, touching no side, so no
        // seed is pushed and the result is the full box.
        if (GetBoundarySegment(comp, stack, &n, map, mapWidth) == 0) {
            // The background never reaches the border: all of it is holes.
            result = Complement(obj, true);
        } else {
            // Box row -> index in rows, for the neighbours above and below.
            std::vector<u32> index;
            try {
                index.assign(size_t(h), 0xFFFFFFFFu);
                for (size_t i = 0; i < rows.size(); ++i) index[size_t(rows[i].r)] = u32(i);
            } catch (const std::bad_alloc&) {
                index.clear();
            }
            if (!index.empty()) {
                // Only runs inside the box are ever pushed, so r stays in [0, h) and the index
                // lookups stay in range.
                while (n) {
                    SKzRowSegment* top = StackAt(stack, --n);
                    const SKzSegment seg = RunsOf(top)[0];
                    const u64 r = u64(i64(top->uiY) - comp->iTop);
                    if (r > 0 && index[size_t(r - 1)] != 0xFFFFFFFFu)
                        PushOverlapping(rows[index[size_t(r - 1)]].row, r - 1, seg, stack, &n, u32(comp->iLeft), map,
                                        mapWidth);
                    if (r + 1 < u64(h) && index[size_t(r + 1)] != 0xFFFFFFFFu)
                        PushOverlapping(rows[index[size_t(r + 1)]].row, r + 1, seg, stack, &n, u32(comp->iLeft), map,
                                        mapWidth);
                }
                // The reached background is what lies outside the object; its complement within
                // the box is the object with its holes filled.
                SKzRLEObject* outside = MakeObjectFromSegments(comp, map, mapWidth);
                if (outside) {
                    result = Complement(outside, false);
                    CKzAlloc::Free(outside);
                }
            }
        }
    }
    CKzAlloc::Free(map);
    CKzAlloc::Free(stack);
    CKzAlloc::Free(comp);
    return result;
}

unsigned GetSegmentCount(SKzRLEObject* obj)
{
    if (!obj) return 0;
    u64 count = 0;
    kzrle::ForEachRow(obj, [&](const SKzRowSegment* row, const SKzSegment*) {
        count += row->uiRunCount;
        return true;
    });
    // Totals are summed in 64 bits and truncated to unsigned on return.
    return unsigned(count);
}

// counts[0] is the number of runs; counts[1], [2], [3] count pixels whose neighbour at x+1, x, x-1
// in the previous row record is not set. Only columns below width are counted; the first row
// counts all its pixels for each shift.
void CKzRLEPicBufAPI::Projections(SKzRLEObject* obj, unsigned* counts, unsigned width)
{
    if (!counts) return;
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    if (!obj) return;
    // The counts follow the rows in order and the runs from left to right: an
    // object stored otherwise is measured as its pixels in that form.
    if (!kzrle::IsTidy(obj)) {
        SKzRLEObject* tidy = kzrle::TidyCopy(obj);
        if (!tidy) return;
        // The copy is checked again so a copy that is still untidy cannot recurse; the counts then
        // stay zero.
        if (kzrle::IsTidy(tidy)) Projections(tidy, counts, width);
        CKzAlloc::Free(tidy);
        return;
    }
    // Each row against the previous row record, run against run: the pixels of a
    // run whose neighbour (x + d) in the row above is not set.
    const SKzSegment* prev = nullptr;
    u32 prevCount = 0;
    bool first = true;
    u64 c[4] = {0, 0, 0, 0};
    // Ends are clipped to width so pixels at or past it count neither as set nor as measured.
    auto clipEnd = [&](const SKzSegment& s) -> i64 {
        const i64 e = i64(s.uiX) + s.uiLength; // one past
        return e > i64(width) ? i64(width) : e;
    };
    kzrle::ForEachRow(obj, [&](const SKzRowSegment* row, const SKzSegment* runs) {
        // Each shift's cursor restarts for every row, since it indexes the row above.
        u32 cursor[3] = {0, 0, 0};
        for (u32 k = 0; k < row->uiRunCount; ++k) {
            const i64 a = runs[k].uiX, e = clipEnd(runs[k]);
            if (e <= a) continue; // at or past the width, or empty
            ++c[0];
            const u64 len = u64(e - a);
            if (first) {
                c[1] += len;
                c[2] += len;
                c[3] += len;
                continue;
            }
            // Runs of both rows ascend: each shift keeps its own cursor into the row above.
            for (int d = 0; d < 3; ++d) {
                // Example: row above run [2,5), this run [3,7): shift 0 covers 2 of 4 pixels and
                // adds 2, shift +1 covers 1 and adds 3, shift -1 covers 3 and adds 1.
                const i64 shift = 1 - d;
                const i64 s = a + shift, t = e + shift; // [s, t)
                u32& j = cursor[d];
                while (j < prevCount && clipEnd(prev[j]) <= s) ++j;
                u64 covered = 0;
                for (u32 q = j; q < prevCount && i64(prev[q].uiX) < t; ++q) {
                    const i64 lo = std::max<i64>(s, prev[q].uiX), hi = std::min<i64>(t, clipEnd(prev[q]));
                    if (hi > lo) covered += u64(hi - lo);
                }
                c[1 + d] += covered < len ? len - covered : 0;
            }
        }
        prev = runs;
        prevCount = row->uiRunCount;
        first = false;
        return true;
    });
    for (int i = 0; i < 4; ++i) counts[i] = unsigned(c[i]);
}

// The projections of the object with its holes filled; all counts are zero when the filling fails.
void CKzRLEPicBufAPI::OuterProjections(SKzRLEObject* obj, unsigned* counts, unsigned width)
{
    if (!counts) return;
    SKzRLEObject* filled = RLEFillHolesOnObject(obj);
    if (!filled) {
        counts[0] = counts[1] = counts[2] = counts[3] = 0;
        return;
    }
    Projections(filled, counts, width);
    CKzAlloc::Free(filled);
}

void CKzRLEPicBufAPI::CropRectangle(SKzRLEPicBuf*, SKzRLEPicBuf*, int, int, unsigned, unsigned) {}

// Replaces dst's objects with the parts of src's objects inside the rectangle, each object split
// into its 8-connected pieces, one record per piece. Both pictures must be painted; dst keeps its
// objects on any failure because the block is only installed at the end.
kz_result CKzRLEPicBufAPI::CutRectangle(SKzRLEPicBuf* dst, SKzRLEPicBuf* src, unsigned x, unsigned y, unsigned w,
                                        unsigned h)
{
    if (!dst || !src || !dst->bPainted || !src->bPainted) return KZ_ERR_FAILED;
    // Bounds in 64 bits: x 0xFFFFFFF0 with w 0x20 gives x1 0x100000010 instead of wrapping below
    // x0.
    const u64 x0 = x, x1 = u64(x) + w, y0 = y, y1 = u64(y) + h; // half-open
    // New pieces take ids above the largest id in src, so they clash with none of its objects.
    u32 nextId = 0;
    kzrle::ForEachObject(src, [&](SKzRLEObject* o, u32) {
        if (o->uiId > nextId) nextId = o->uiId;
        return true;
    });
    ++nextId;
    const u32 custom = dst->uiCustomDataBytes, srcCustom = src->uiCustomDataBytes;
    // Records carry dst's custom byte count; only the bytes both sides hold are copied, and the
    // rest stay zero.
    const u32 keep = custom < srcCustom ? custom : srcCustom;

    struct Run {
        u32 y, x, len, label;
    };
    std::vector<u8> block;
    u32 objects = 0;
    u64 lastOffset = 0;
    kz_result rc = KZ_OK;
    try {
        std::vector<Run> runs;
        std::vector<u32> parent, idOf;
        kzrle::ForEachObject(src, [&](SKzRLEObject* o, u32) {
            runs.clear();
            kzrle::ForEachRow(o, [&](const SKzRowSegment* row, const SKzSegment* seg) {
                // Rows are tested against the half-open range, and runs are clipped to [x0, x1)
                // below.
                if (row->uiY < y0 || row->uiY >= y1) return true;
                for (u32 k = 0; k < row->uiRunCount; ++k) {
                    const u64 a = std::max<u64>(seg[k].uiX, x0);
                    const u64 e = std::min<u64>(u64(seg[k].uiX) + seg[k].uiLength, x1);
                    if (e > a) runs.push_back({row->uiY, u32(a), u32(e - a), 0});
                }
                return true;
            });
            // An object with nothing inside the rectangle produces no record.
            if (runs.empty()) return true;
            kzrle::SortAndJoinRuns(runs);
            // 8-connected pieces, run against the runs of the row above.
            parent.resize(runs.size());
            for (u32 i = 0; i < runs.size(); ++i) parent[i] = i;
            size_t prevBegin = 0, prevEnd = 0;
            for (size_t begin = 0; begin < runs.size();) {
                size_t end = begin;
                while (end < runs.size() && runs[end].y == runs[begin].y) ++end;
                // Joins happen only when the previous row group lies exactly one row above.
                const bool adjacent = prevEnd > prevBegin && runs[begin].y == runs[prevBegin].y + 1;
                if (adjacent) {
                    size_t j = prevBegin;
                    for (size_t i = begin; i < end; ++i) {
                        const u64 ua = runs[i].x, ue = u64(runs[i].x) + runs[i].len; // one past
                        while (j < prevEnd && u64(runs[j].x) + runs[j].len < ua) ++j;
                        // prev.x <= ue admits diagonal touching: run 5..7 joins 8..9 above and
                        // 2..4 above, but not 2..3.
                        for (size_t k = j; k < prevEnd && runs[k].x <= ue; ++k) Join(parent, u32(i), u32(k));
                    }
                }
                prevBegin = begin;
                prevEnd = end;
                begin = end;
            }
            // Ids: the piece met first keeps the object's, the others take new ones
            // in the order of their first runs.
            idOf.assign(runs.size(), 0);
            // idOf holds 1-based piece numbers, so zero marks a root not yet seen.
            std::vector<u32> order; // id of each piece, pieces in order of their first run
            std::vector<u32> pieceOf(runs.size());
            for (u32 i = 0; i < runs.size(); ++i) {
                const u32 root = Find(parent, i);
                if (!idOf[root]) {
                    order.push_back(order.empty() ? o->uiId : nextId++);
                    idOf[root] = u32(order.size());
                }
                pieceOf[i] = idOf[root] - 1;
                runs[i].label = order[pieceOf[i]];
            }
            // Runs grouped by piece, each keeping its (y, x) order: a counting sort.
            std::vector<u32> start(order.size() + 1, 0), idx(runs.size());
            // Counts shifted by one become start offsets after the prefix sum; the placing pass is
            // stable, so each piece keeps (y, x) order.
            for (u32 i = 0; i < runs.size(); ++i) ++start[pieceOf[i] + 1];
            for (size_t q = 1; q < start.size(); ++q) start[q] += start[q - 1];
            for (u32 i = 0; i < runs.size(); ++i) idx[start[pieceOf[i]]++] = i;
            // A source record's custom bytes are its last srcCustom bytes.
            const u8* srcCustomBytes = reinterpret_cast<const u8*>(o) + o->uiSize - srcCustom;
            for (size_t i = 0; i < idx.size();) {
                size_t j = i;
                while (j < idx.size() && pieceOf[idx[j]] == pieceOf[idx[i]]) ++j;
                u32 rows = 0;
                // The piece's box spans its runs in x, and from its first run's y to its last's,
                // since runs ascend by y.
                i64 l = runs[idx[i]].x, r = i64(runs[idx[i]].x) + runs[idx[i]].len - 1;
                for (size_t k = i; k < j; ++k) {
                    const Run& q = runs[idx[k]];
                    if (k == i || q.y != runs[idx[k - 1]].y) ++rows;
                    l = std::min<i64>(l, q.x);
                    r = std::max<i64>(r, i64(q.x) + q.len - 1);
                }
                const u64 size = kHeader + 8ull * rows + 8ull * (j - i) + custom;
                const u64 at = block.size();
                // The block must stay within 32-bit sizes; returning false stops the object walk
                // with rc set.
                if (at + size > 0xFFFFFFFFull) {
                    rc = KZ_ERR_OUT_OF_MEMORY;
                    return false;
                }
                // resize zero-fills, so custom bytes past keep are zero.
                block.resize(size_t(at + size), 0);
                u8* rec = block.data() + at;
                u64 p = kHeader, lastRow = kHeader;
                for (size_t k = i; k < j;) {
                    size_t m = k;
                    while (m < j && runs[idx[m]].y == runs[idx[k]].y) ++m;
                    lastRow = p;
                    const SKzRowSegment row{runs[idx[k]].y, u32(m - k)};
                    std::memcpy(rec + p, &row, sizeof row);
                    p += sizeof row;
                    for (; k < m; ++k) {
                        const SKzSegment seg{runs[idx[k]].x, runs[idx[k]].len};
                        std::memcpy(rec + p, &seg, sizeof seg);
                        p += sizeof seg;
                    }
                }
                if (keep) std::memcpy(rec + p, srcCustomBytes, keep);
                const SKzRLEObject hdr{runs[idx[i]].label, i32(l),      i32(runs[idx[i]].y), i32(r),
                                       i32(runs[idx[j - 1]].y), u32(size), rows, u32(lastRow), o->uiState};
                std::memcpy(rec, &hdr, sizeof hdr);
                // The last record written becomes the picture's last object.
                lastOffset = at;
                ++objects;
                i = j;
            }
            return true;
        });
    } catch (const std::bad_alloc&) {
        // length_error comes from a vector growing past its maximum size and is reported like a
        // failed allocation.
        return KZ_ERR_OUT_OF_MEMORY;
    } catch (const std::length_error&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    if (rc != KZ_OK) return rc;
    // The block is copied into CKzAlloc memory because pObjects is released with CKzAlloc::Free.
    u8* copy = nullptr;
    if (!block.empty()) {
        copy = static_cast<u8*>(CKzAlloc::Alloc(0, block.size()));
        if (!copy) return KZ_ERR_OUT_OF_MEMORY;
        std::memcpy(copy, block.data(), block.size());
    }
    CKzAlloc::Free(dst->pObjects);
    dst->pObjects = reinterpret_cast<SKzRLEObject*>(copy);
    dst->uiObjectCount = objects;
    dst->uiDataBytes = u32(block.size());
    // A picture with at most one object stores offset 0, as the loader does.
    dst->uiLastObjectOffset = objects > 1 ? u32(lastOffset) : 0;
    return KZ_OK;
}
