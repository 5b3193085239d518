// Bounded walks over the object block of a painted run-length picture, shared by
// the run-length sources. They never pass uiObjectCount records or uiDataBytes,
// never follow a record shorter than its header plus custom bytes, and never read
// a row past its record.
#pragma once

#include "gnr_picture/CKzRLEPicBufAPI.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace kzrle {

constexpr u32 kObjHeader = sizeof(SKzRLEObject);

// The most rows a non-painted picture may have. Its row index takes one entry per
// row, and heights come from files: without a bound a damaged header could ask
// for 32 GiB. 2^24 rows (a 128 MiB index) is far beyond any real frame.
constexpr u32 kMaxRows = 1u << 24;

// The largest coordinate a pixel may have: boxes are signed 32-bit.
constexpr u64 kMaxCoord = 0x7FFFFFFF;

// Where the counted rows of a record end, as an offset from its start, when a
// picture whose objects carry `custom` bytes can read them safely: every row and
// its runs lie inside the `size` bytes of the record before its last `custom`
// bytes, and every pixel lies in the signed 32-bit plane a bounding box can
// describe. 0 when they do not. `hdr` is the length of the record's header (36 in
// memory; longer in old blobs). Everything else is taken as stored: rows in any
// order, overlapping runs, empty rows and runs, spare bytes after the rows.
inline u64 RowsEnd(const u8* rec, u64 size, u32 hdr, u32 custom)
{
    if (size < u64(hdr) + custom) return 0;
    u32 rows;
    std::memcpy(&rows, rec + 24, 4);
    const u64 rowsEnd = size - custom;
    u64 p = hdr;
    for (u32 r = 0; r < rows; ++r) {
        if (p + 8 > rowsEnd) return 0;
        u32 y, runs;
        std::memcpy(&y, rec + p, 4);
        std::memcpy(&runs, rec + p + 4, 4);
        if (runs > (rowsEnd - p - 8) / 8) return 0;
        const u8* run = rec + p + 8;
        for (u64 k = 0; k < runs; ++k) {
            u32 x, len;
            std::memcpy(&x, run + 8 * k, 4);
            std::memcpy(&len, run + 8 * k + 4, 4);
            if (len && (y > kMaxCoord || u64(x) + len - 1 > kMaxCoord)) return 0;
        }
        p += 8 + 8 * u64(runs);
    }
    return p;
}

template <class F>
void ForEachObject(const SKzRLEPicBuf* pic, F&& f)
{
    if (!pic || !pic->pObjects) return;
    u8* base = reinterpret_cast<u8*>(pic->pObjects);
    const u64 n = pic->uiDataBytes;
    const u64 minSize = u64(kObjHeader) + pic->uiCustomDataBytes;
    u64 off = 0;
    for (u32 i = 0; i < pic->uiObjectCount; ++i) {
        if (off + kObjHeader > n) return;
        auto* obj = reinterpret_cast<SKzRLEObject*>(base + off);
        const u64 size = obj->uiSize;
        if (size < minSize || off + size > n) return;
        if (!f(obj, i)) return;
        off += size;
    }
}

template <class F>
void ForEachRow(const SKzRLEObject* obj, F&& f)
{
    const u8* base = reinterpret_cast<const u8*>(obj);
    const u64 size = obj->uiSize;
    u64 off = kObjHeader;
    for (u32 r = 0; r < obj->uiRowCount; ++r) {
        if (off + sizeof(SKzRowSegment) > size) return;
        auto* row = reinterpret_cast<const SKzRowSegment*>(base + off);
        const u64 bytes = sizeof(SKzRowSegment) + u64(row->uiRunCount) * sizeof(SKzSegment);
        if (off + bytes > size) return;
        auto* runs = reinterpret_cast<const SKzSegment*>(base + off + sizeof(SKzRowSegment));
        if (!f(row, runs)) return;
        off += bytes;
    }
}

// Puts collected runs (members y, x, len) in tidy order: rows ascending, runs
// of a row ascending (stable, so equal starts keep their order), and runs of a
// row that overlap or touch joined into one. Objects from files or hosts, and run
// lists gathered from several objects, may hold such runs; they are one stretch
// of pixels. A list that is tidy already (the usual case) costs one reading pass.
template <class R>
void SortAndJoinRuns(std::vector<R>& runs)
{
    bool tidy = true;
    for (size_t i = 1; i < runs.size() && tidy; ++i) {
        const R& a = runs[i - 1];
        const R& b = runs[i];
        tidy = a.y < b.y || (a.y == b.y && u64(b.x) > u64(a.x) + a.len);
    }
    if (tidy) return;
    auto yx = [](const R& a, const R& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; };
    if (!std::is_sorted(runs.begin(), runs.end(), yx)) std::stable_sort(runs.begin(), runs.end(), yx);
    size_t joined = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        R& last = runs[joined ? joined - 1 : 0];
        if (joined && last.y == runs[i].y && u64(runs[i].x) <= u64(last.x) + last.len) {
            // A joined run ends where the later of the two does; a length that would
            // not fit 32 bits (only damaged runs reach so far) is cut to one that does.
            const u64 end = std::max<u64>(u64(last.x) + last.len, u64(runs[i].x) + runs[i].len);
            last.len = u32(std::min<u64>(end - last.x, 0xFFFFFFFFull));
        } else {
            runs[joined++] = runs[i];
        }
    }
    runs.resize(joined);
}

// Whether obj is in the form every builder here writes: rows in strictly ascending
// y, each with at least one run, runs non-empty, ascending and apart. Objects from
// files or hosts need not be.
bool IsTidy(const SKzRLEObject* obj);

// A standalone record (CKzAlloc, no custom bytes) with obj's id, state and box and
// its pixels as tidy rows and runs; null when memory runs out. Operations that
// work on an object's outline or holes use it for objects that are not tidy.
SKzRLEObject* TidyCopy(const SKzRLEObject* obj);

} // namespace kzrle
