// The chain of chunk headers: the signature chunk at offset 0, then each
// header's lengths lead to the block where the next header starts. And the
// map an open takes from it when the file does not end in a map.
//
// What is a chunk of the file is decided by this chain, never by what bytes
// look like: a chunk's data (a host's tag, a frame) may hold anything, a
// whole VT5 file with its own headers and map included. Bytes inside the
// extent that a header on the chain claims are never taken for a chunk.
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

int CKzFileChunker::linkTest(const unsigned char* h, size_t avail, u64 at, u64 fileSize, size_t& nameLength)
{
    if (avail < 16 || at > fileSize || fileSize - at < 16)
        return 0;
    const u32 magic = get32(h);
    const u64 field = get32(h + 4);
    if ((magic != kMagic && magic != kUnfinishedMagic) || field == 0)
        return 0;
    // A name field far larger than any name is damage; when it reaches past
    // the end of the file the header still claims the rest of the file (a
    // flipped bit in a header the chain leads to), so it is stepped over
    // whole instead of being taken for a break.
    const u64 rest = fileSize - at - 16;
    if (field > kMaxNameField && field <= rest)
        return 0;
    // The name: the field's text up to its first zero, ending in "!". The
    // file may end inside the field: then its text runs to the end.
    const size_t have = avail - 16;
    const bool fileEnds = static_cast<u64>(have) >= rest;
    const size_t probe = static_cast<size_t>(std::min<u64>(std::min<u64>(field, have), kMaxName + 1));
    const unsigned char* name = h + 16;
    const void* zero = std::memchr(name, 0, probe);
    const size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - name) : probe;
    if (!zero && len < field) {
        if (probe == kMaxName + 1)
            return 0;  // longer than any name
        if (!(fileEnds && probe == have))
            return -1;  // the bytes given end inside the name
    }
    if (len == 0 || len > kMaxName + 1 || name[len - 1] != '!')
        return 0;
    nameLength = len;
    return 1;
}

bool CKzFileChunker::readLinkAt(u64 at, u64 fileSize, ChainLink& link)
{
    if (at > fileSize || fileSize - at < 16)
        return false;
    // Header and the start of the name field in one read: a name is at most
    // kMaxName characters and its "!".
    unsigned char buf[16 + kMaxName + 1];
    const u64 room = fileSize - at;
    const size_t want = room < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, buf, want, nullptr, 0, &got) != KZ_OK || got < 16)
        return false;
    size_t len = 0;
    if (linkTest(buf, got, at, fileSize, len) != 1)
        return false;
    const u32 magic = get32(buf);
    const u64 field = get32(buf + 4), length = get64(buf + 8);
    link.at = at;
    link.header = SKzChunkHeader{magic, static_cast<u32>(field), length};
    link.name.assign(reinterpret_cast<const char*>(buf + 16), len);
    // The extent may reach past the end of the file (a writer cut short, a
    // file cut, a damaged length or name field): such a header claims the
    // rest of the file.
    const u64 rest = fileSize - at - 16;
    link.pastEnd = field > rest || length > rest - field;
    link.end = link.pastEnd ? fileSize : at + 16 + field + length;
    return true;
}

u64 CKzFileChunker::walkChain(u64 from, u64 fileSize, const std::function<bool(const ChainLink&)>& visit)
{
    ChainLink link;
    u64 pos = from;
    // Every link takes at least one block, so the walk ends.
    while (pos < fileSize) {
        if (!readLinkAt(pos, fileSize, link))
            return pos;  // the chain breaks here
        if (!visit(link) || link.pastEnd)
            return link.pastEnd ? fileSize : roundUp(link.end);
        pos = roundUp(link.end);
    }
    return pos;
}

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
