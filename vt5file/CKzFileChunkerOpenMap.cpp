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

using namespace vt5_chunk_detail;

namespace {

// What ends a map chunk's data: the signature and the map's offset, which
// end the entries, fewer than a block of zeros, and the same 40 bytes again.
constexpr u64 kMapHead = 16 + kNameFieldSig;
constexpr u64 kMapTail = kTrailer + (kBlock - 1) + kTrailer;
// A map whose chunk is the end of the file comes in with its header in one
// read when it is at most this long.
constexpr u64 kMapAtOnce = u64(1) << 20;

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

// True when the last `length` bytes of a map's data (all of it when
// shorter than kMapTail) end as a map at `at` ends.
bool MapTailFits(const unsigned char* tail, u64 length, u64 at)
{
    const auto marks = [&](u64 from) {
        return std::memcmp(tail + from, kMapSignature, 32) == 0 && get64(tail + from + 32) == at;
    };
    if (length < 2 * kTrailer || !marks(length - kTrailer))
        return false;
    // The padding is the zeros before the trailer, less the offset's own
    // high zero bytes, which lie just before them.
    // Counted a word at a time: a small map is mostly padding, and this is
    // on the path of every open.
    const u64 before = length - kTrailer;
    u64 zeros = 0;
    for (u64 w[4]; zeros + 32 <= before; zeros += 32) {
        std::memcpy(w, tail + before - zeros - 32, 32);
        if (w[0] | w[1] | w[2] | w[3])
            break;
    }
    while (zeros < before && tail[before - 1 - zeros] == 0)
        ++zeros;
    u64 high = 0;
    while (high < 8 && ((at >> (8 * (7 - high))) & 0xFF) == 0)
        ++high;
    if (zeros < high)
        return false;
    const u64 padding = zeros - high;
    return padding < kBlock && length >= 2 * kTrailer + padding && marks(length - 2 * kTrailer - padding);
}

} // namespace

int CKzFileChunker::readMapChunk(u64 at, u64 fileSize, bool atEnd, ChunkMap& map)
{
    if (at > fileSize || fileSize - at < kMapHead + 2 * kTrailer)
        return KZ_ERR_FAILED;
    const u64 room = fileSize - at - kMapHead;
    unsigned char head[kMapHead];
    size_t got = 0;
    // The usual open: a map that ends the file, whose bytes come in with its
    // header. The map's bytes become the arena of its names: no copy.
    if (atEnd && room <= kMapAtOnce) {
        std::unique_ptr<char[]> data(new (std::nothrow) char[room]);
        if (!data)
            return KZ_ERR_OUT_OF_MEMORY;
        if (m_Wrapper.ReadAt(at, head, kMapHead, data.get(), static_cast<size_t>(room), &got) != KZ_OK ||
            got != kMapHead + room)
            return KZ_ERR_FAILED;
        const u64 n = MapLength(head, room);
        const u64 tail = n < kMapTail ? n : kMapTail;
        if (n == 0 || !MapTailFits(reinterpret_cast<unsigned char*>(data.get()) + (n - tail), tail, at))
            return KZ_ERR_FAILED;
        return map.parse(std::move(data), n);
    }
    // Otherwise nothing of the data is read, and nothing allocated for it,
    // before its header and its end check out: a damaged or crafted header
    // may claim up to 4 GiB over a hole of the file.
    if (m_Wrapper.ReadAt(at, head, kMapHead, nullptr, 0, &got) != KZ_OK || got != kMapHead)
        return KZ_ERR_FAILED;
    const u64 n = MapLength(head, room);
    if (n == 0)
        return KZ_ERR_FAILED;
    const u64 tail = n < kMapTail ? n : kMapTail;
    unsigned char last[kMapTail];
    const u64 tailAt = at + kMapHead + (n - tail);
    if (m_Wrapper.ReadAt(tailAt, last, static_cast<size_t>(tail), nullptr, 0, &got) != KZ_OK || got != tail ||
        !MapTailFits(last, tail, at))
        return KZ_ERR_FAILED;
    std::unique_ptr<char[]> data(new (std::nothrow) char[n]);
    if (!data)
        return KZ_ERR_OUT_OF_MEMORY;
    const u64 rest = n - tail;
    if (rest && (m_Wrapper.ReadAt(at + kMapHead, nullptr, 0, data.get(), static_cast<size_t>(rest), &got) != KZ_OK ||
                 got != rest))
        return KZ_ERR_FAILED;
    std::memcpy(data.get() + rest, last, static_cast<size_t>(tail));
    return map.parse(std::move(data), n);
}

namespace {

// Maps one search reads and checks at most: the last map on the chain is
// the file's unless its entries fail, and then a few earlier ones may
// stand in (maps on the chain never overlap, so what they cost together
// stays within the file's size).
constexpr int kMaxMapsChecked = 4;

// A complete chunk on the chain, as the search keeps it: enough to check a
// map's entries against without reading its header again.
struct Kept {
    u64 at;
    u64 dataLength;
    u64 whole;    // header, name field and data
    u64 nameAt;   // in the names kept beside
    u32 nameLength;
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
    m_bChainEndsUnfinished = false;
    m_uChainStop = walkChain(0, fileSize, [&](const ChainLink& l) {
                  m_bChainEndsUnfinished = l.pastEnd && l.header.uiMagic == kUnfinishedMagic;
                  if (l.header.uiMagic != kMagic || l.pastEnd)
                      return true;  // no entry may name it
                  kept.push_back(Kept{l.at, l.header.uiDataLength, l.end - l.at, names.size(),
                                      static_cast<u32>(l.name.size())});
                  names += l.name;
                  if (l.name == kMapName)
                      maps.push_back(kept.size() - 1);
                  return true;
              });

    int checked = 0;
    for (auto m = maps.rbegin(); m != maps.rend() && checked < kMaxMapsChecked; ++m, ++checked) {
        const Kept& map = kept[*m];
        // Its header and its end are checked before its data is read.
        ChunkMap found;
        const int parsed = readMapChunk(map.at, fileSize, false, found);
        if (parsed == KZ_ERR_OUT_OF_MEMORY)
            return parsed;
        // An empty map names nothing to show: the file is left to the
        // repair (a writer that made an empty container and was cut short
        // while filling it).
        if (parsed != KZ_OK || found.empty())
            continue;
        // Every entry leads to a complete chunk on the chain before the map,
        // of its name, whose length is the entry's size: the data length
        // (a writer's map) or the whole chunk (a rebuilt map).
        const auto first = kept.begin(), last = kept.begin() + static_cast<std::ptrdiff_t>(*m);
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
        if (agrees) {
            m_Map.swap(found);
            m_uOpenMapEnd = map.at + map.whole;
            return KZ_OK;
        }
    }
    return KZ_ERR_FAILED;
}

bool CKzFileChunker::leftByCutShortAppend(u64 fileSize)
{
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
