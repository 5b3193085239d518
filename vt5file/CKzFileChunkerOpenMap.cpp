// The map chunk, read in one place: by the open that finds the map at the
// end of the file, by the open that takes the last good map on the chain of
// headers (CKzFileChunkerChain.cpp) when the file does not end in one, and
// by the repair. And what a writable open may cut after such a map.
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vt5file/CKzFileChunkerInternal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace vt5_chunk_detail;

namespace {

// What ends a map chunk's data: the signature and the map's offset, which
// end the entries, fewer than a block of zeros, and the same 40 bytes again.
constexpr u64 kMapHead = 16 + kNameFieldSig;
constexpr u64 kMapTail = kTrailer + (kBlock - 1) + kTrailer;
// A map whose chunk is the end of the file comes in with its header in one
// read when it is at most this long.
constexpr u64 kMapAtOnce = u64(1) << 20;
// A map's entries are read from the file in pieces, each checked before the
// next is read: the first of this size, then each step reads up to kGrowth
// times what was read before (few steps and copies for a real map, little
// read of one whose entries stop).
constexpr u64 kFirstPiece = u64(64) << 10;
constexpr u64 kGrowth = 8;

// The header and name field of a map chunk whose data may run `room`
// bytes: its data length, or 0 when it is no map's.
u64 MapLength(const unsigned char* head, u64 room)
{
    if (get32(head) != kMagic || get32(head + 4) != kNameFieldSig ||
        std::memcmp(head + 16, kMapName, kNameFieldSig) != 0)
        return 0;
    const u64 n = get64(head + 8);
    return n >= 2 * kTrailer && n <= room && n <= kMaxData ? n : 0;
}

#if defined(__x86_64__)
// Of the n bytes at p, how many at their end are zeros, counted 256 bytes
// at a time (a multiple of 256; the rest is the caller's to count).
__attribute__((target("avx2"))) u64 ZeroTailAvx2(const unsigned char* p, u64 n)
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

bool Marks(const unsigned char* p, u64 at)
{
    return std::memcmp(p, kMapSignature, 32) == 0 && get64(p + 32) == at;
}

// True when the last `length` bytes of a map's data (all of it when
// shorter than kMapTail) hold the end of its entries as a map at `at`
// writes it: the signature and `at`, then fewer than a block of zeros,
// then 40 bytes. Those last 40 bytes, the map's own copy of the file's
// trailer, are not looked at: damage there leaves the map whole.
bool EntriesEndFits(const unsigned char* tail, u64 length, u64 at)
{
    if (length < 2 * kTrailer)
        return false;
    // The padding is the zeros before the last 40 bytes, less the offset's
    // own high zero bytes, which lie just before them.
    // Counted 256 bytes a step where the processor has 32-byte vectors,
    // else a word at a time: a small map is mostly padding, and this is on
    // the path of every open (a write-back makes two).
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
    if (zeros < high)
        return false;
    const u64 padding = zeros - high;
    return padding < kBlock && length >= 2 * kTrailer + padding && Marks(tail + length - 2 * kTrailer - padding, at);
}

// Checks data[from, have), as far as it lies before stop, for what entries
// always hold: a "!" in every 528 bytes (an entry is a name of at most 511
// characters, its "!", and 16 bytes), a window looked at every 512 bytes.
// `from` moves to the first window not looked at yet. False at the first
// window without one (zeros, say).
bool EntriesPlausible(const char* data, u64 have, u64 stop, u64& from)
{
    constexpr u64 kWindow = kMaxName + 1 + 16, kStep = 512;
    for (; from < stop && have - from >= kWindow; from += kStep)
        if (!std::memchr(data + from, '!', kWindow))
            return false;
    return true;
}

// Reads the last bytes of the data of the map chunk at `at` with n bytes
// of data (kMapTail of them, or all when fewer) into last; their count, 0
// when the read fell short.
u64 ReadMapTail(CKzFileMemoWrapper& file, u64 at, u64 n, unsigned char* last)
{
    const u64 tail = n < kMapTail ? n : kMapTail;
    size_t got = 0;
    if (file.ReadAt(at + kMapHead + (n - tail), last, static_cast<size_t>(tail), nullptr, 0, &got) != KZ_OK ||
        got != tail)
        return 0;
    return tail;
}

} // namespace

int CKzFileChunker::readMapChunk(u64 at, u64 fileSize, bool atEnd, ChunkMap& map, u64 most)
{
    if (at > fileSize || fileSize - at < kMapHead + 2 * kTrailer)
        return KZ_ERR_FAILED;
    const u64 room = fileSize - at - kMapHead;
    unsigned char head[kMapHead];
    size_t got = 0;
    // The usual open: a map that ends the file, whose bytes come in with its
    // header. The map's bytes become the arena of its names: no copy.
    if (atEnd && room <= kMapAtOnce && room <= most) {
        std::unique_ptr<char[]> data(new (std::nothrow) char[room]);
        if (!data)
            return KZ_ERR_OUT_OF_MEMORY;
        if (m_Wrapper.ReadAt(at, head, kMapHead, data.get(), static_cast<size_t>(room), &got) != KZ_OK ||
            got != kMapHead + room)
            return KZ_ERR_FAILED;
        // The trailer that named the map is its last 40 bytes.
        const u64 n = MapLength(head, room);
        const u64 tail = n < kMapTail ? n : kMapTail;
        if (n != room || !EntriesEndFits(reinterpret_cast<unsigned char*>(data.get()) + (n - tail), tail, at))
            return KZ_ERR_FAILED;
        return map.parse(std::move(data), n);
    }
    // Otherwise nothing of the data is read, and nothing allocated for it,
    // before its header and its end check out: a damaged or crafted header
    // may claim up to 4 GiB over a hole of the file. Nor is a map longer
    // than the caller's bound (what the chunks before it can name).
    if (m_Wrapper.ReadAt(at, head, kMapHead, nullptr, 0, &got) != KZ_OK || got != kMapHead)
        return KZ_ERR_FAILED;
    const u64 n = MapLength(head, room);
    if (n == 0 || n > most || (atEnd && n != room))
        return KZ_ERR_FAILED;
    unsigned char last[kMapTail];
    const u64 tail = ReadMapTail(m_Wrapper, at, n, last);
    if (tail == 0 || !EntriesEndFits(last, tail, at))
        return KZ_ERR_FAILED;
    // The entries, in growing pieces, each checked before the next is read:
    // entries that stop being entries (a hole reads as zeros) end the read,
    // at most kGrowth times what was entries before them.
    const u64 rest = n - tail;
    std::unique_ptr<char[]> data;
    u64 have = 0, checked = 0;
    while (have < rest || !data) {
        const u64 piece = std::min(rest - have, std::max(kFirstPiece, (kGrowth - 1) * have));
        const u64 size = have + piece == rest ? n : have + piece;
        std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
        if (!grown)
            return KZ_ERR_OUT_OF_MEMORY;
        if (have)
            std::memcpy(grown.get(), data.get(), static_cast<size_t>(have));
        data = std::move(grown);
        if (piece && (m_Wrapper.ReadAt(at + kMapHead + have, nullptr, 0, data.get() + have, static_cast<size_t>(piece),
                                       &got) != KZ_OK ||
                      got != piece))
            return KZ_ERR_FAILED;
        have += piece;
        if (!EntriesPlausible(data.get(), have, rest, checked))
            return KZ_ERR_FAILED;
    }
    std::memcpy(data.get() + rest, last, static_cast<size_t>(tail));
    return map.parse(std::move(data), n);
}

namespace {

// Maps one search reads and checks at most: the last map on the chain is
// the file's unless its entries fail, and then a few earlier ones may
// stand in.
constexpr int kMaxMapsChecked = 4;

// A complete chunk on the chain, as the search keeps it: enough to check a
// map's entries against without reading its header again.
struct Kept {
    u64 at;
    u64 dataLength;
    u64 whole;    // header, name field and data
    u64 nameAt;   // in the names kept beside
    u32 nameLength;
    u64 entriesBefore;  // the most bytes the entries of a map here take: one per chunk kept before it
};

} // namespace

int CKzFileChunker::readLastGoodMap(u64 fileSize)
{
    // A writer that appends to a finished file (a tag write-back) puts its
    // new chunks and its new map after the old map. Cut short, it leaves
    // the old map and every chunk it names whole on the chain, and after
    // them at most chunks that no map names yet, then zeros (the file grows
    // ahead of each chunk): the last map on the chain is the file as it was
    // before. One header read per link; memory for at most one kept link
    // per block of the file.
    std::vector<Kept> kept;
    std::string names;
    std::vector<size_t> maps;
    u64 entries = 0;
    bool endsInMap = false;
    m_bChainEndsUnfinished = false;
    m_uMapsAfterOpenMap = 0;
    m_uLastMapAt = m_uLastMapLength = 0;
    m_uChainStop = walkChain(0, fileSize, [&](const ChainLink& l) {
                  m_bChainEndsUnfinished = l.pastEnd && l.header.uiMagic == kUnfinishedMagic;
                  if (l.header.uiMagic != kMagic || l.pastEnd)
                      return true;  // no entry may name it
                  kept.push_back(Kept{l.at, l.header.uiDataLength, l.end - l.at, names.size(),
                                      static_cast<u32>(l.name.size()), entries});
                  entries += l.name.size() + 16;
                  names += l.name;
                  if (l.name == kMapName) {
                      maps.push_back(kept.size() - 1);
                      endsInMap = l.end == fileSize;
                  }
                  return true;
              });

    // A map, read no longer than the chunks before it can name, whose every
    // entry leads to a complete chunk on the chain before it, of its name,
    // whose length is the entry's size: the data length (a writer's map) or
    // the whole chunk (a rebuilt map).
    const auto good = [&](size_t index, ChunkMap& found) {
        const Kept& map = kept[index];
        const int parsed = readMapChunk(map.at, fileSize, false, found, map.entriesBefore + kMapTail);
        if (parsed != KZ_OK)
            return parsed;
        const auto first = kept.begin(), last = kept.begin() + static_cast<std::ptrdiff_t>(index);
        bool agrees = true;
        found.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            if (!agrees)
                return;
            const auto hit =
                std::lower_bound(first, last, e.uiOffset, [](const Kept& k, u64 at) { return k.at < at; });
            agrees = hit != last && hit->at == e.uiOffset &&
                     name == std::string_view(names.data() + hit->nameAt, hit->nameLength) &&
                     (e.uiSize == hit->dataLength || e.uiSize == hit->whole);
        });
        return agrees ? KZ_OK : KZ_ERR_FAILED;
    };

    if (!maps.empty()) {
        // The newest map on the chain is the file's state when its data is
        // whole: damage to its last 40 bytes, or to the file's trailer,
        // leaves it so. A writer cut short never leaves a complete map of
        // its own that is not the file's state, so no older map stands in
        // for one whose entries reached the file but do not check out
        // (damage to them, with or without a write-back cut short after
        // it): the open cannot tell what the file holds, and says so rather
        // than show an older state. Only a map whose end never reached the
        // file (a write torn inside it) is passed over, and an empty one
        // after which the file goes on (a writer that made an empty
        // container and was cut short while filling it).
        const Kept& map = kept[maps.back()];
        ChunkMap found;
        const int r = good(maps.back(), found);
        if (r == KZ_OK && (endsInMap || !found.empty())) {
            m_Map.swap(found);
            m_uOpenMapEnd = map.at + map.whole;
            if (!endsInMap) {
                m_uLastMapAt = map.at;
                m_uLastMapLength = map.dataLength;
            }
            return KZ_OK;
        }
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        if (r != KZ_OK) {
            unsigned char last[kMapTail];
            const u64 tail = ReadMapTail(m_Wrapper, map.at, map.dataLength, last);
            if (tail == 0 || EntriesEndFits(last, tail, map.at))
                return KZ_ERR_FAILED;
        }
    }

    int checked = 0;
    for (auto m = maps.rbegin(); m != maps.rend() && checked < kMaxMapsChecked; ++m, ++checked) {
        if (m == maps.rbegin())
            continue;  // passed over above
        ChunkMap found;
        const int r = good(*m, found);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        // An empty map names nothing to show: the file is left to the
        // repair (a writer that made an empty container and was cut short
        // while filling it).
        if (r != KZ_OK || found.empty())
            continue;
        const Kept& map = kept[*m];
        m_Map.swap(found);
        m_uOpenMapEnd = map.at + map.whole;
        m_uMapsAfterOpenMap = static_cast<u64>(m - maps.rbegin());
        const Kept& newest = kept[maps.back()];
        m_uLastMapAt = newest.at;
        m_uLastMapLength = newest.dataLength;
        return KZ_OK;
    }
    return KZ_ERR_FAILED;
}

bool CKzFileChunker::leftByCutShortAppend(u64 fileSize)
{
    // A cut-short append leaves at most its own map after the map the open
    // took, and that one only as far as a write torn inside it reached: a
    // map there whose end is in the file was written whole (a completed
    // append, whose map was damaged since), and so were several maps.
    if (m_uMapsAfterOpenMap > 1)
        return false;
    if (m_uMapsAfterOpenMap == 1) {
        unsigned char last[kMapTail];
        const u64 tail = ReadMapTail(m_Wrapper, m_uLastMapAt, m_uLastMapLength, last);
        if (tail == 0 || EntriesEndFits(last, tail, m_uLastMapAt) ||
            (tail >= kTrailer && Marks(last + tail - kTrailer, m_uLastMapAt)))
            return false;
    }
    if (m_bChainEndsUnfinished)
        return true;
    // The chain breaks where a cut-short append's next chunk was to go: the
    // file grew with zeros there, to its end, before that chunk's first
    // byte. A chain that runs to the end, or breaks at other bytes, or at
    // zeros followed by other bytes (a file written out of order, bytes
    // appended after a gap), was not left so.
    if (m_uChainStop >= fileSize)
        return false;
    bool zeros = false;
    return m_Wrapper.IsZeroRange(m_uChainStop, fileSize, zeros) == KZ_OK && zeros;
}
