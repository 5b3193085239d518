// Constants and little-endian helpers shared by the chunk container's sources.
#pragma once

#include <cstring>

#include "gnr_system/kz_base.h"

namespace vt5_chunk_detail {

constexpr u64 kBlock = 4096;
constexpr u32 kMagic = 0x0ABECEDAu;
// The magic of a chunk still being written (bytes DA CE BE F5): its header
// goes out first with this mark and its real lengths, and the real magic
// replaces the mark once every other byte of the chunk is in the file. A
// scan steps over such a chunk whole, so that nothing inside it is taken
// for a chunk. It shares its first three bytes with the real magic, so one
// search finds both.
constexpr u32 kUnfinishedMagic = 0xF5BECEDAu;
constexpr const char kSignatureName[] = "VT5 FILE SIGNATURE CHUNK NAME01!";
constexpr const char kMapName[] = "VT5 FILEMAP SIGNATURE NAME 0001!";
constexpr const char kMapSignature[] = "VT5 CHUNK MAP SIGNATURE 0000001!";
constexpr size_t kNameFieldSig = 32;
constexpr size_t kSignatureChunkRead = 112; // header, name and version bytes of the signature chunk
constexpr size_t kVersionBytes = 64;
constexpr size_t kTrailer = 40;
// Longest chunk name a map can give back (the map reader stops at 511
// characters before the "!"); longer names are refused when written.
constexpr size_t kMaxName = 511;
// A name field is the name plus less than one block of zeros; anything far
// larger in a header is damage, never a reason to allocate.
constexpr u64 kMaxNameField = 65536;
// How much of a name field is examined for the name.
constexpr size_t kNameProbe = 1024;
// Chunk data must stay below 4 GiB (a u64 field, but every reader of the
// format takes 32-bit lengths).
constexpr u64 kMaxData = 0xFFFFFFFFull;

inline u64 roundUp(u64 v) { return (v + kBlock - 1) / kBlock * kBlock; }

inline void put32(unsigned char* p, u32 v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, u64 v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline u32 get32(const unsigned char* p)
{
    u32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
inline u64 get64(const unsigned char* p)
{
    u64 v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Searches the file's bytes from `from` for chunk magics (complete or
// marked) at positions before `limit`: `read(pos, buf, n)` reads n bytes at
// pos (false when it cannot), in windows of `window` bytes doubling up to
// `maxWindow` (the size of `buf`). `candidate(at, h, end)` gets each hit at
// file offset `at`, with `h` its bytes in the window, which ends at `end`;
// it returns true to stop there. Every byte position counts, also where
// the four magic bytes straddle two reads (the next read starts three bytes
// back). KZ_OK when a candidate was taken, 1 when none was, KZ_ERR_FAILED
// when a read failed.
template <class Read, class Candidate>
int ScanForMagic(u64 from, u64 limit, u64 size, unsigned char* buf, size_t window, size_t maxWindow, Read&& read,
                 Candidate&& candidate)
{
    if (limit > size)
        limit = size;
    u64 pos = from;
    while (pos < limit && size - pos >= 16) {
        // Candidates start before limit; their four magic bytes may reach
        // three bytes past it.
        u64 avail = size - pos;
        if (avail > limit - pos + 3)
            avail = limit - pos + 3;
        const size_t got = avail < window ? static_cast<size_t>(avail) : window;
        if (window < maxWindow)
            window *= 2;
        if (!read(pos, buf, got))
            return KZ_ERR_FAILED;
        const unsigned char* p = buf;
        const unsigned char* end = p + got;
        while (end - p >= 4) {
            const void* hit = std::memchr(p, 0xDA, static_cast<size_t>(end - p - 3));
            if (!hit)
                break;
            const unsigned char* h = static_cast<const unsigned char*>(hit);
            if (h[1] == 0xCE && h[2] == 0xBE && (h[3] == 0x0A || h[3] == 0xF5) &&
                candidate(pos + static_cast<u64>(h - buf), h, end))
                return KZ_OK;
            p = h + 1;
        }
        if (pos + got >= size || got < 4)
            break;
        pos += got - 3;
    }
    return 1;
}

} // namespace vt5_chunk_detail
