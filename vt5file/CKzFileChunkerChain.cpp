// The chain of chunk headers: the signature chunk at offset 0, then each
// header's lengths lead to the block where the next header starts.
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

bool CKzFileChunker::readLinkAt(u64 at, u64 fileSize, ChainLink& link, unsigned char* seen)
{
    if (seen)
        std::memset(seen, 0, kSeenBytes);
    if (at > fileSize || fileSize - at < 16)
        return false;
    // Header and the start of the name field in one read: a name is at most
    // kMaxName characters and its "!".
    unsigned char buf[16 + kMaxName + 1];
    static_assert(sizeof buf >= kSeenBytes, "the bytes seen are among those read");
    const u64 room = fileSize - at;
    const size_t want = room < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, buf, want, nullptr, 0, &got) != KZ_OK)
        return false;
    if (seen)
        std::memcpy(seen, buf, std::min(got, kSeenBytes));
    if (got < 16)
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

bool CKzFileChunker::chainLeadsTo(u64 from, u64 mapAt, u64 fileSize, const ChunkMap& map, u64& named)
{
    named = 0;
    if (from >= mapAt || mapAt >= fileSize)
        return false;
    // The places the map names from `from` up to the map, in file order.
    struct Place {
        u64 at;
        u64 size;
        std::string_view name;
    };
    std::vector<Place> places;
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& m) {
        if (m.uiOffset >= from && m.uiOffset < mapAt)
            places.push_back(Place{m.uiOffset, m.uiSize, name});
    });
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) { return a.at < b.at; });
    const auto placeAt = [&places](u64 at) -> const Place* {
        const auto it = std::lower_bound(places.begin(), places.end(), at,
                                         [](const Place& p, u64 v) { return p.at < v; });
        return it != places.end() && it->at == at ? &*it : nullptr;
    };
    ChainLink link;
    // A place the chain may go on from: the map, a place it names, or a
    // header that reads.
    const auto leadsOn = [&](u64 at) { return at == mapAt || placeAt(at) || readLinkAt(at, fileSize, link); };
    u64 pos = from;
    while (pos < mapAt) {
        const Place* place = placeAt(pos);
        // A header that reads is the chain's word for its own extent, unless
        // the map names that place otherwise (its name, or lengths that do
        // not agree with its entry as a read by name judges them: damage).
        if (readLinkAt(pos, fileSize, link) && !link.pastEnd &&
            (!place || (link.name == place->name &&
                        headerAgrees(pos, fileSize, link.name, SKzChunkMapMember{pos, place->size}, link.header)))) {
            if (link.header.uiMagic == kMagic)
                named += link.name.size() + 16;
            pos = roundUp(link.end);
            continue;
        }
        if (!place) {
            // A chunk no later map names whose header is damaged: an older
            // map (no map names a map) or a superseded copy. Its extent is
            // vouched for only where it shows itself: an older map's own
            // copy of the trailer (the map signature and its own offset)
            // ends its last block; a chunk of one block that is all zeros
            // (its block lost) ends with that block. The chain goes on
            // from there, as every place it steps to does.
            const u64 end = unnamedExtentEnd(pos, mapAt, fileSize, leadsOn);
            if (end == 0)
                return false;
            pos = end;
            continue;
        }
        if (place->size > kMaxData)
            return false;
        // A damaged chunk the map names: its entry gives its data length (a
        // writer's map) or its whole length (a rebuilt one), and its name.
        // The name field is the name and less than a block of zeros: where
        // the header's field says so (damage elsewhere in the header) it
        // fixes the extent; otherwise the chunk ends in one of two blocks.
        // The next place taken is the first of these that holds a header,
        // is named by the map, or is the map.
        unsigned char h[16] = {};
        size_t got = 0;
        if (m_Wrapper.ReadAt(pos, h, sizeof h, nullptr, 0, &got) != KZ_OK || got != sizeof h)
            return false;
        const u64 field = get32(h + 4), length = get64(h + 8);
        const u64 d = place->size, n = place->name.size();
        u64 next[3] = {};
        size_t count = 0;
        const auto add = [&](u64 v) {
            if (v > pos && v <= mapAt && std::find(next, next + count, v) == next + count)
                next[count++] = v;
        };
        if (field >= n && field - n < kBlock) {
            const bool whole = d >= 16 + field && d - 16 - field == length;
            if (whole)
                add(roundUp(pos + d));
            add(roundUp(pos + 16 + field + d));
            if (!whole && d >= 16 + field)
                add(roundUp(pos + d));
        } else {
            const u64 least = roundUp(pos + 16 + n + d);
            add(least);
            add(least + kBlock);
            if (d >= 16 + n)
                add(roundUp(pos + d));
        }
        named += n + 16;
        u64 taken = 0;
        for (size_t i = 0; i < count && !taken; ++i)
            if (leadsOn(next[i]))
                taken = next[i];
        if (!taken)
            return false;
        pos = taken;
    }
    return pos == mapAt;
}

u64 CKzFileChunker::unnamedExtentEnd(u64 at, u64 before, u64 fileSize, const std::function<bool(u64)>& leadsOn)
{
    if (at % kBlock != 0 || at >= before || before > fileSize)
        return 0;
    // A block of zeros where a header goes, and nothing else of the chunk.
    bool zeros = false;
    if (before - at >= kBlock && m_Wrapper.IsZeroRange(at, at + kBlock, zeros) == KZ_OK && zeros &&
        leadsOn(at + kBlock))
        return at + kBlock;
    // A map at `at` names at most one chunk per block before it: its last
    // block lies no further than such entries and its end take. Its block
    // ends are looked at in growing reads, each reading the 40 bytes
    // before a block's end with the blocks between.
    const u64 most = (at / kBlock + 1) * (kMaxName + 1 + 16) + kMapTail;
    const u64 limit = std::min(before, roundUp(at + kMapHead + std::min(most, kMaxData)));
    constexpr u64 kMostRead = u64(64) << 10;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kMostRead + kTrailer]);
    if (!buf)
        return 0;
    u64 piece = kBlock;
    for (u64 first = at + kBlock; first <= limit;) {
        const u64 last = std::min(limit, first + piece - kBlock);
        const u64 from = first - kTrailer;
        const size_t want = static_cast<size_t>(last - from);
        size_t got = 0;
        if (m_Wrapper.ReadAt(from, nullptr, 0, buf.get(), want, &got) != KZ_OK || got != want)
            return 0;
        for (u64 e = first; e <= last; e += kBlock)
            if (Marks(buf.get() + (e - kTrailer - from), at))
                return leadsOn(e) ? e : 0;
        first = last + kBlock;
        piece = std::min(piece * 2, kMostRead);
    }
    return 0;
}
