// Constants and little-endian helpers shared by the chunk container's sources,
// and the reading of a map chunk's end, which the reader of a map and the
// judgement of a file's state share.
#pragma once

#include <algorithm>
#include <cstring>

#include "gnr_system/kz_base.h"
#include "vt5file/CKzFileChunker.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// The end of a map chunk's data, read alike by the reader of a map and by
// the judgement of one that does not read (CKzFileChunkerOpenMap.cpp,
// CKzFileChunkerCutShort.cpp).

// A map chunk's header and name field, which come before its data.
constexpr u64 kMapHead = 16 + kNameFieldSig;
// What ends a map chunk's data: the signature and the map's offset, which
// end the entries, fewer than a block of zeros, and the same 40 bytes again.
constexpr u64 kMapTail = kTrailer + (kBlock - 1) + kTrailer;

#if defined(__x86_64__)
// Of the n bytes at p, how many at their end are zeros, counted 256 bytes
// at a time (a multiple of 256; the rest is the caller's to count).
inline __attribute__((target("avx2"))) u64 ZeroTailAvx2(const unsigned char* p, u64 n)
{
    u64 zeros = 0;
    for (; zeros + 256 <= n; zeros += 256) {
        const __m256i* q = reinterpret_cast<const __m256i*>(p + n - zeros - 256);
        const __m256i v =
            _mm256_or_si256(_mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q), _mm256_loadu_si256(q + 1)),
                                            _mm256_or_si256(_mm256_loadu_si256(q + 2), _mm256_loadu_si256(q + 3))),
                            _mm256_or_si256(_mm256_or_si256(_mm256_loadu_si256(q + 4), _mm256_loadu_si256(q + 5)),
                                            _mm256_or_si256(_mm256_loadu_si256(q + 6), _mm256_loadu_si256(q + 7))));
        if (!_mm256_testz_si256(v, v))
            break;
    }
    return zeros;
}
#endif

inline bool Marks(const unsigned char* p, u64 at)
{
    return std::memcmp(p, kMapSignature, 32) == 0 && get64(p + 32) == at;
}

// True when the last `length` bytes of a map's data (all of it when
// shorter than kMapTail) hold the end of its entries as a map at `at`
// writes it: the signature and `at`, then fewer than a block of bytes
// (zeros as written), then 40 bytes. Neither those bytes nor the last 40
// are looked at: damage there leaves the map whole. *markEnd (when given)
// receives where in the tail the mark found ends.
inline bool EntriesEndFits(const unsigned char* tail, u64 length, u64 at, u64* markEnd = nullptr)
{
    if (length < 2 * kTrailer)
        return false;
    // The usual map: its padding is zeros, counted back from its last 40
    // bytes, less the offset's own high zero bytes, which lie just before
    // them. Counted 256 bytes a step where the processor has 32-byte
    // vectors, else a word at a time: a small map is mostly padding, and
    // this is on the path of every open (a write-back makes two).
    const u64 before = length - kTrailer;
    u64 zeros = 0;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2"))
        zeros = ZeroTailAvx2(tail, before);
#endif
    for (u64 w[4]; zeros + 32 <= before; zeros += 32) {
        std::memcpy(w, tail + before - zeros - 32, 32);
        if (w[0] | w[1] | w[2] | w[3])
            break;
    }
    while (zeros < before && tail[before - 1 - zeros] == 0)
        ++zeros;
    const u64 high = at ? static_cast<u64>(__builtin_clzll(at)) / 8 : 8;
    if (zeros >= high) {
        const u64 padding = zeros - high;
        if (padding < kBlock && length >= 2 * kTrailer + padding &&
            Marks(tail + length - 2 * kTrailer - padding, at)) {
            if (markEnd)
                *markEnd = length - kTrailer - padding;
            return true;
        }
    }
    // A byte of the padding that is not zero: the end mark is looked for
    // wherever fewer than a block of bytes can lie between it and the last
    // 40 bytes.
    const u64 latest = length - 2 * kTrailer;
    const unsigned char* p = tail + (latest > kBlock - 1 ? latest - (kBlock - 1) : 0);
    const unsigned char* const stop = tail + latest + 1;
    while (p < stop) {
        const void* v = std::memchr(p, kMapSignature[0], static_cast<size_t>(stop - p));
        if (!v)
            return false;
        p = static_cast<const unsigned char*>(v);
        if (Marks(p, at)) {
            if (markEnd)
                *markEnd = static_cast<u64>(p - tail) + kTrailer;
            return true;
        }
        ++p;
    }
    return false;
}

// Reads the last bytes of the data of the map chunk at `at` with n bytes
// of data (kMapTail of them, or all when fewer) into last, as far as the
// file of fileSize bytes holds them; those past its end read as zeros.
// Their count, 0 when the read failed.
inline u64 ReadMapTail(CKzFileMemoWrapper& file, u64 at, u64 n, u64 fileSize, unsigned char* last)
{
    const u64 tail = n < kMapTail ? n : kMapTail;
    // A data length past anything a map can be (damage) puts the end
    // nowhere in the file.
    const u64 from = n <= kMaxData && at <= fileSize ? at + kMapHead + (n - tail) : fileSize;
    const u64 present = from >= fileSize ? 0 : std::min(tail, fileSize - from);
    std::memset(last + present, 0, static_cast<size_t>(tail - present));
    size_t got = 0;
    if (present &&
        (file.ReadAt(from, last, static_cast<size_t>(present), nullptr, 0, &got) != KZ_OK || got != present))
        return 0;
    return tail;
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
