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
    const u32 magic = get32(buf);
    const u64 field = get32(buf + 4), length = get64(buf + 8);
    if ((magic != kMagic && magic != kUnfinishedMagic) || field == 0 || field > kMaxNameField)
        return false;
    // The name: the field's text up to its first zero, ending in "!". A
    // field whose name part lies past the bytes read is no chunk's.
    const size_t probe = field < got - 16 ? static_cast<size_t>(field) : got - 16;
    const void* zero = std::memchr(buf + 16, 0, probe);
    const size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (buf + 16)) : probe;
    if (!zero && len < field)
        return false;
    if (len == 0 || len > kMaxName + 1 || buf[16 + len - 1] != '!')
        return false;
    link.at = at;
    link.header = SKzChunkHeader{magic, static_cast<u32>(field), length};
    link.name.assign(reinterpret_cast<const char*>(buf + 16), len);
    // The extent may reach past the end of the file (a writer cut short, a
    // file cut, a damaged length): such a header claims the rest of the file.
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
                  if (l.name == kMapName && l.header.uiNameLength == kNameFieldSig &&
                      l.header.uiDataLength > 0 && l.header.uiDataLength <= kMaxData)
                      maps.push_back(kept.size() - 1);
                  return true;
              });

    int checked = 0;
    for (auto m = maps.rbegin(); m != maps.rend() && checked < kMaxMapsChecked; ++m, ++checked) {
        const Kept& map = kept[*m];
        const u64 n = map.dataLength;
        std::unique_ptr<char[]> data(new (std::nothrow) char[n]);
        if (!data)
            return KZ_ERR_OUT_OF_MEMORY;
        size_t got = 0;
        if (m_Wrapper.ReadAt(map.at + 16 + kNameFieldSig, nullptr, 0, data.get(), static_cast<size_t>(n), &got) !=
                KZ_OK ||
            got != n)
            continue;
        ChunkMap found;
        const int parsed = found.parse(std::move(data), n);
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
