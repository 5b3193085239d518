// Constants and little-endian helpers shared by the chunk container's sources.
#pragma once

#include <cstring>

#include "gnr_system/kz_base.h"
#include "vt5file/CKzFileChunker.h"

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

// The first part of a frame chunk: the bytes before the frame, which its
// writer ends on a block boundary so that the frame starts on one.
constexpr u64 kFrameHead = 8;

// A map entry's size against a header's lengths: a writer's map gives the
// data length, a rebuilt one the whole chunk's.
inline bool SizeAgrees(const SKzChunkMapMember& entry, const SKzChunkHeader& header)
{
    return entry.uiSize == header.uiDataLength || entry.uiSize == 16 + header.uiNameLength + header.uiDataLength;
}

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
// back). A window whose bytes are all zeros may end in a hole of a sparse
// file: `skip(pos)` then gets the offset after it and answers the first
// offset from which data may lie again (pos itself when it cannot tell),
// or kNoData when none lies after pos; every byte it steps over reads as
// zero, so no magic starts there. KZ_OK when a candidate was taken, 1 when
// none was, KZ_ERR_FAILED when a read failed.
constexpr u64 kNoData = ~u64(0);
template <class Read, class Candidate, class Skip>
int ScanForMagic(u64 from, u64 limit, u64 size, unsigned char* buf, size_t window, size_t maxWindow, Read&& read,
                 Candidate&& candidate, Skip&& skip)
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
        bool hits = false;
        while (end - p >= 4) {
            const void* hit = std::memchr(p, 0xDA, static_cast<size_t>(end - p - 3));
            if (!hit)
                break;
            hits = true;
            const unsigned char* h = static_cast<const unsigned char*>(hit);
            if (h[1] == 0xCE && h[2] == 0xBE && (h[3] == 0x0A || h[3] == 0xF5) &&
                candidate(pos + static_cast<u64>(h - buf), h, end))
                return KZ_OK;
            p = h + 1;
        }
        if (pos + got >= size || got < 4)
            break;
        u64 next = pos + got - 3;
        // Zeros all through: the system is asked where data lies again
        // (once per stretch of zeros, not per window: a hole of 2^62 bytes
        // costs one look). The scan goes on at the block that data starts
        // in, never before the window's own end.
        if (!hits && buf[0] == 0 && std::memcmp(buf, buf + 1, got - 1) == 0) {
            const u64 data = skip(pos + got);
            if (data == kNoData)
                break;
            if (data / kBlock * kBlock > next)
                next = data / kBlock * kBlock;
        }
        pos = next;
    }
    return 1;
}

// The same without stepping over holes: every byte is read.
template <class Read, class Candidate>
int ScanForMagic(u64 from, u64 limit, u64 size, unsigned char* buf, size_t window, size_t maxWindow, Read&& read,
                 Candidate&& candidate)
{
    return ScanForMagic(from, limit, size, buf, window, maxWindow, read, candidate, [](u64 pos) { return pos; });
}

// The skip of a scan of a file: asks the file where its next data lies
// when the scan meets zeros, but not again inside a stretch of data it
// already knows (written zeros, or a system that keeps no holes, cost one
// look), nor at all once the system cannot tell.
template <class File>
class HoleSkip {
public:
    explicit HoleSkip(File& file) : m_file(file) {}
    u64 operator()(u64 pos)
    {
        if (!m_known || pos < m_dataEnd)
            return pos;
        u64 at = pos, end = pos;
        const int r = m_file.FindData(pos, at, end);
        if (r == 1)
            return kNoData;
        if (r != KZ_OK || at < pos) {
            m_known = false;
            return pos;
        }
        m_dataEnd = end > at ? end : at + 1;
        return at;
    }

private:
    File& m_file;
    u64 m_dataEnd = 0;
    bool m_known = true;
};

} // namespace vt5_chunk_detail
