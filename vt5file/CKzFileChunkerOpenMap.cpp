// The map chunk, read in one place: by the open that finds the map at the
// end of the file, by the open that takes the newest map on the chain of
// headers (CKzFileChunkerChain.cpp) when the file does not end in one, and
// by the repair. And what a writable open may cut after such a map.
//
// A map is judged by one rule wherever it is found: its entries and the
// mark that ends them (the map signature and the map's own offset) are the
// file's state. The bytes between that mark and the map's last 40 bytes
// (zeros as written) and those 40 bytes (its own copy of the file's
// trailer) are not looked at: damage there, or a file cut after the mark
// that took some or all of them, leaves the map whole. A map that does not
// read, and what follows the map an open takes, are judged by the rule of
// a file's state, which stands whole in CKzFileChunkerCutShort.cpp; the
// end of a map's data is read alike by both (CKzFileChunkerInternal.h).
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "vt5file/CKzFileChunkerInternal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace vt5_chunk_detail;

namespace {

// A map whose chunk is the end of the file comes in with its header in one
// read when it is at most this long.
constexpr u64 kMapAtOnce = u64(1) << 20;
// A map's entries are read from the file in pieces, each checked before the
// next is read: the first of this size, then each step reads up to kGrowth
// times what was read before (few reads for a real map, little read of one
// whose entries stop).
constexpr u64 kFirstPiece = u64(64) << 10;
constexpr u64 kGrowth = 8;
// The length a map's header claims is no measure of what the file holds
// (a map the trailer names ends the file, but the file may be a few blocks
// of data and a hole of gigabytes). A map of up to this length goes
// straight into one allocation of its length, no piece copied again: a
// bounded allocation, whatever the file holds, and the system is not asked
// (its look for holes walks the pages of a file in memory, which costs
// more than a few percent of such an open). A longer one does so only where
// the system tells that the file's data hold every byte of its entries (no
// hole among them; memory backing holds them all). Otherwise, or where the
// system cannot tell, the room grows with the pieces: never more than what
// was read and found to be entries, plus the next piece. A map the trailer
// names longer than this is first looked at where its entries start: a
// hole there is refused after one small read.
constexpr u64 kLongMap = u64(8) << 20;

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

// Of the four fields of a map chunk's header (magic, name field length,
// data length, name), how many differ from those of the map whose data
// runs `room` bytes to the end of the file.
int WrongFields(const unsigned char* head, u64 room)
{
    return int(get32(head) != kMagic) + int(get32(head + 4) != kNameFieldSig) + int(get64(head + 8) != room) +
           int(std::memcmp(head + 16, kMapName, kNameFieldSig) != 0);
}

// Checks data[from, have), as far as it lies before stop, for what entries
// always hold: a "!" in every 528 bytes (an entry is a name of at most 511
// characters, its "!", and 16 bytes), one such window looked at in every
// block. A hole of the file (which reads as zeros) fails at its first
// block. `from` moves to the first window not looked at yet.
bool EntriesPlausible(const char* data, u64 have, u64 stop, u64& from)
{
    constexpr u64 kWindow = kMaxName + 1 + 16;
    for (; from < stop && have - from >= kWindow; from += kBlock) {
        // A "!" lies among the first bytes of a window of entries: looked
        // for 16 bytes a step in place, without a call per window.
        const char* const w = data + from;
        bool bang = false;
#if defined(__x86_64__)
        static_assert(kWindow % 16 == 0, "the window is whole steps of 16 bytes");
        const __m128i mark = _mm_set1_epi8('!');
        for (u64 i = 0; i < kWindow && !bang; i += 16)
            bang = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i)), mark)) != 0;
#else
        bang = std::memchr(w, '!', kWindow) != nullptr;
#endif
        if (!bang)
            return false;
    }
    return true;
}

} // namespace

int CKzFileChunker::readMapChunk(u64 at, u64 fileSize, bool atEnd, ChunkMap& map, u64 most, MapCheck* check)
{
    if (check)
        *check = MapCheck();
    // A map that ends the file holds its mark and its last 40 bytes; one
    // found on the chain, at least its mark (a file cut after it).
    if (at > fileSize || fileSize - at < kMapHead + (atEnd ? 2 * kTrailer : kTrailer))
        return KZ_ERR_FAILED;
    const u64 room = fileSize - at - kMapHead;
    unsigned char head[kMapHead];
    size_t got = 0;
    // The header of a map that ends the file is known: its data runs to the
    // end. Only a map with that very header is taken; one field of it wrong
    // (damage) still leaves the map's end to be looked for, for the caller
    // to tell a map written whole from none.
    int wrong = 0;
    u64 markEnd = 0;
    const auto ends = [&](const unsigned char* tail, u64 length) {
        const bool found = EntriesEndFits(tail, length, at, &markEnd);
        // A map that still carries the unfinished mark is being written (a
        // write-back that has not put its magic in place yet, the file
        // ending where the map does until then) or was cut short so: the
        // map before it is the file's state, as for any chunk not finished.
        if (check)
            check->ended = found && get32(head) != kUnfinishedMagic;
        return found && wrong == 0;
    };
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
        const u64 tail = room < kMapTail ? room : kMapTail;
        wrong = WrongFields(head, room);
        if (wrong > 1 || !ends(reinterpret_cast<unsigned char*>(data.get()) + (room - tail), tail))
            return KZ_ERR_FAILED;
        return map.parse(std::move(data), room);
    }
    // Otherwise nothing of the data is read, and nothing allocated for it,
    // before its header and its end check out: a damaged or crafted header
    // may claim up to 4 GiB over a hole of the file. Nor is a map longer
    // than the caller's bound (what the chunks before it can name).
    if (m_Wrapper.ReadAt(at, head, kMapHead, nullptr, 0, &got) != KZ_OK || got != kMapHead)
        return KZ_ERR_FAILED;
    u64 n = 0;
    if (atEnd) {
        wrong = WrongFields(head, room);
        n = wrong <= 1 && room <= kMaxData ? room : 0;
    } else {
        // A map whose chunk runs past the end of the file (a file cut
        // after the map was written) is still whole when the cut spared
        // the mark: what went is padding and the map's copy of the
        // trailer, which are not looked at. Its last bytes read as zeros.
        n = MapLength(head, kMaxData);
    }
    if (n == 0 || n > most)
        return KZ_ERR_FAILED;
    unsigned char last[kMapTail];
    const u64 tail = ReadMapTail(m_Wrapper, at, n, fileSize, last);
    if (tail == 0 || !ends(last, tail))
        return KZ_ERR_FAILED;
    if (n > room && markEnd > (room > n - tail ? room - (n - tail) : 0))
        return KZ_ERR_FAILED;  // the cut took the mark, or part of it
    // The entries, in growing pieces, each checked before the next is read:
    // entries that stop being entries (a hole reads as zeros) end the read,
    // at most kGrowth times what was entries before them.
    const u64 rest = n - tail;
    // A long map the trailer names is first judged where its entries start,
    // as its first piece would be: a hole there (a file grown with zeros, a
    // crafted header) is refused at the cost of one small read.
    if (atEnd && n > kLongMap) {
        char start[kMaxName + 1 + 16];
        if (m_Wrapper.ReadAt(at + kMapHead, nullptr, 0, start, sizeof start, &got) != KZ_OK || got != sizeof start)
            return KZ_ERR_FAILED;
        if (!std::memchr(start, '!', sizeof start))
            return KZ_ERR_FAILED;
    }
    // One allocation where the file's data hold the entries, else room that
    // grows with what was read (see kLongMap).
    bool held = n <= kLongMap;
    if (!held && rest > kFirstPiece) {
        u64 dataAt = 0, dataEnd = 0;
        held = m_Wrapper.FindData(at + kMapHead, dataAt, dataEnd) == KZ_OK && dataAt == at + kMapHead &&
               dataEnd != ~u64(0) && dataEnd - dataAt >= rest;
    }
    std::unique_ptr<char[]> data;
    u64 allocated = 0, have = 0, checked = 0;
    for (;;) {
        const u64 piece = std::min(rest - have, std::max(kFirstPiece, (kGrowth - 1) * have));
        // The last piece's room takes the map's end too.
        const u64 need = have + piece == rest ? n : have + piece;
        if (need > allocated) {
            const u64 size = held ? n : need;
            std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
            if (!grown)
                return KZ_ERR_OUT_OF_MEMORY;
            if (have)
                std::memcpy(grown.get(), data.get(), static_cast<size_t>(have));
            data = std::move(grown);
            allocated = size;
        }
        if (piece && (m_Wrapper.ReadAt(at + kMapHead + have, nullptr, 0, data.get() + have, static_cast<size_t>(piece),
                                       &got) != KZ_OK ||
                      got != piece))
            return KZ_ERR_FAILED;
        have += piece;
        if (!EntriesPlausible(data.get(), have, rest, checked))
            return KZ_ERR_FAILED;
        if (have == rest)
            break;
    }
    std::memcpy(data.get() + rest, last, static_cast<size_t>(tail));
    return map.parse(std::move(data), n);
}

namespace {

// A map chunk on the chain, as the search keeps it.
struct MapLink {
    u64 at;
    u64 dataLength;
    u64 entriesBefore;  // the most bytes the entries of a map here take: one per complete chunk before it
    bool endsFile;      // its data ends at the end of the file, or runs past it
};

} // namespace

bool CKzFileChunker::wholeLengthBorneOut(u64 at, u64 fileSize, const SKzChunkHeader& header)
{
    const u64 head = 16 + static_cast<u64>(header.uiNameLength);
    if (at > fileSize || head > fileSize - at || header.uiDataLength > fileSize - at - head)
        return false;
    const u64 next = roundUp(at + head + header.uiDataLength);
    if (next >= fileSize)
        return true;
    ChainLink link;
    if (!readLinkAt(next, fileSize, link)) {
        unsigned char h[16] = {};
        const size_t want = static_cast<size_t>(std::min<u64>(sizeof h, fileSize - next));
        size_t got = 0;
        return m_Wrapper.ReadAt(next, h, want, nullptr, 0, &got) == KZ_OK && got == want &&
               std::all_of(h, h + want, [](unsigned char b) { return b == 0; });
    }
    return link.name != kMapName || mapEndsAsItsOwn(next, fileSize, link.header.uiDataLength);
}

int CKzFileChunker::mapPastDamage(u64 from, u64 stop, u64 fileSize, u64 entries, int& tries, u64& mapAt,
                                  u64& named, bool& unvouched, u64 first)
{
    unvouched = false;
    const auto read = [this](u64 pos, unsigned char* to, size_t n) {
        size_t got = 0;
        return m_Wrapper.ReadAt(pos, to, n, nullptr, 0, &got) == KZ_OK && got == n;
    };
    // Judges the map chunk at `at`: taken when it reads whole and the chain
    // leads to it as it tells. False when it is not taken, or when no more
    // maps are to be judged (outcome says which).
    int outcome = 1;
    const auto judged = [&](u64 at) {
        if (tries <= 0) {
            unvouched = true;  // given up: none taken, and none vouched for
            return true;
        }
        --tries;
        // A map names one entry per chunk before it: at most those the
        // walk took and one per block since.
        const u64 most = entries + ((at - from) / kBlock + 1) * (kMaxName + 1 + 16) + kMapTail;
        ChunkMap found;
        const int m = readMapChunk(at, fileSize, false, found, most);
        if (m == KZ_ERR_OUT_OF_MEMORY) {
            outcome = m;
            return true;
        }
        if (m != KZ_OK)
            return false;
        if (!chainLeadsTo(from, at, fileSize, found, named)) {
            unvouched = true;
            return false;
        }
        // A map taken costs no try: the walk goes on past it, and the
        // next search starts after it.
        ++tries;
        mapAt = at;
        outcome = KZ_OK;
        return true;
    };
    // Where the header at `stop` still tells its lengths (its magic or its
    // name damaged), the maps on the chain after that extent are judged, in
    // file order: no byte of the chunk is read for them. Only a map the
    // chain leads to as that map tells it is taken, whatever those lengths.
    // Where those lengths lead to a chain that holds maps, no other map is
    // looked for: the bytes inside the extent they claim are the chunk's.
    bool chainOfMaps = false;
    if (stop + 16 <= fileSize) {
        unsigned char h[16];
        if (!read(stop, h, sizeof h))
            return KZ_ERR_FAILED;
        // Zeros where a header goes: the file grown ahead of a writer (only
        // zeros follow, a hole stepped over by the search below), or a
        // header lost (its block, or its first bytes, zeroed): a whole map
        // after them that names that place, and to which the chain leads
        // as its entries tell, gives the damaged chunk's extent, as for any
        // other damage of its header. Such a map already found (`first`)
        // is judged before any byte after the zeros is read.
        if (std::all_of(h, h + sizeof h, [](unsigned char c) { return c == 0; }) && first > stop &&
            first < fileSize && first % kBlock == 0 && judged(first) && outcome != 1)
            return outcome;
        const u64 field = get32(h + 4), length = get64(h + 8);
        if (field > 0 && field <= kMaxNameField && length <= kMaxData && stop + 16 + field + length < fileSize) {
            bool taken = false;
            walkChain(roundUp(stop + 16 + field + length), fileSize, [&](const ChainLink& l) {
                if (l.header.uiMagic != kMagic || l.name != kMapName)
                    return true;
                chainOfMaps = true;
                taken = judged(l.at);
                return !taken;
            });
            if (taken || chainOfMaps)
                return outcome;
        }
    }
    // Otherwise every block after `stop` is looked at for a map.
    // Reads grow from one block, so that a map close by costs little.
    static constexpr size_t kScan = 65536;
    std::unique_ptr<unsigned char[]> scan(new (std::nothrow) unsigned char[kScan]);
    if (!scan)
        return KZ_ERR_OUT_OF_MEMORY;
    HoleSkip skip(m_Wrapper);
    const int r = ScanForMagic(
        stop + 1, fileSize, fileSize, scan.get(), kBlock, kScan, read,
        [&](u64 at, const unsigned char* h, const unsigned char* end) {
            // A map is a chunk: it starts on a block, under the real magic.
            if (at % kBlock != 0 || h[3] != 0x0A)
                return false;
            unsigned char head[kMapHead];
            if (end - h >= static_cast<std::ptrdiff_t>(kMapHead))
                std::memcpy(head, h, kMapHead);
            else if (!read(at, head, kMapHead))
                return false;
            if (MapLength(head, kMaxData) == 0)
                return false;
            return judged(at);
        },
        skip);
    return r == KZ_ERR_FAILED ? r : outcome;
}

int CKzFileChunker::readLastGoodMap(u64 fileSize, bool besideWriter)
{
    // A writer that appends to a finished file (a tag write-back) puts its
    // new chunks and its new map after the old map. Cut short, it leaves
    // the old map and every chunk it names whole on the chain, and after
    // them only what judgeRest takes for a cut-short write's: then the old
    // map is the file as it was before. One header read per link; the maps
    // kept are the last two (a map older than the one before the newest is
    // never the state: the newest is either whole, or torn with nothing
    // after it).
    MapLink maps[2] = {};
    size_t mapCount = 0;
    u64 entries = 0;
    m_bRestCutShort = false;
    m_bStateAfter = false;
    m_bMovedMeanwhile = false;
    // The last link the walk took: where a search past a damaged chunk
    // starts its own walk.
    bool anyLink = false, lastPastEnd = false, lastDamageable = false;
    u64 lastAt = 0;
    const auto visit = [&](const ChainLink& l) {
        anyLink = true;
        lastAt = l.at;
        lastPastEnd = l.pastEnd;
        // A chunk claiming the rest of the file under the real magic: a
        // damaged length, or a later state; a map only where it is no
        // file's cut after the map's mark (its name field is not the map's,
        // or its mark is not in the file).
        lastDamageable = l.header.uiMagic == kMagic &&
                         (l.name != kMapName || (l.pastEnd && (l.header.uiNameLength != kNameFieldSig ||
                                                               !mapEndsAsItsOwn(l.at, fileSize, l.header.uiDataLength))));
        if (l.header.uiMagic != kMagic)
            return true;  // no map, and no entry may name it
        if (l.name == kMapName) {
            if (mapCount == 2)
                maps[0] = maps[1];
            maps[mapCount == 2 ? 1 : mapCount++] =
                MapLink{l.at, l.header.uiDataLength, entries, l.pastEnd || l.end == fileSize};
        }
        if (!l.pastEnd)
            entries += l.name.size() + 16;
        return true;
    };
    u64 chainStop = walkChain(0, fileSize, visit);
    const u64 firstStop = chainStop;
    // The newest map on the chain, read no longer than the chunks before it
    // can name, is judged as an open at the end of the file judges it: its
    // entries and the mark that ends them are the file's state, whatever
    // its padding, its last 40 bytes or the file's trailer say. It is taken
    // only where what follows it is what a cut-short write leaves (damage
    // there may hide a later state: the open cannot tell what the file
    // holds, and says so). Where it does not read, the map before it is
    // taken only where the newest is a write torn before its end, judged
    // with everything else that follows that one.
    // (The map is read first: where it does not read, the rest after the
    // map before it is judged once, this one included.)
    const auto judge = [&]() -> int {
        for (size_t k = mapCount; k-- > 0;) {
            const MapLink& m = maps[k];
            ChunkMap found;
            const int r = readMapChunk(m.at, fileSize, false, found, m.entriesBefore + kMapTail);
            if (r == KZ_ERR_OUT_OF_MEMORY)
                return r;
            if (r != KZ_OK)
                continue;
            RestOfFile rest;
            if (!m.endsFile && !besideWriter) {
                const int judged = judgeRest(roundUp(m.at + kMapHead + m.dataLength), fileSize, rest);
                if (judged != KZ_OK)
                    return judged;
                if (!rest.cutShort) {
                    m_bStateAfter = true;
                    // A header where the walk found none: written while the file
                    // was looked at (a write-back beside this open).
                    m_bMovedMeanwhile = rest.lastLinkAt != ~u64(0) && rest.lastLinkAt >= chainStop;
                    m_uLaterAt = rest.laterAt;
                    std::memcpy(m_LaterSeen, rest.seen, kSeenBytes);
                    return KZ_ERR_FAILED;
                }
            }
            // An empty map after which the file goes on is a container made
            // empty and cut short while being filled: no state to show.
            if (found.empty() && !m.endsFile)
                return KZ_ERR_FAILED;
            m_Map.swap(found);
            m_uOpenMapEnd = roundUp(m.at + kMapHead + m.dataLength);
            m_bRestCutShort = rest.cutShort && rest.grown;
            return KZ_OK;
        }
        return KZ_ERR_FAILED;
    };
    // Beside a writer only what follows the newest map is another's (that
    // writer's work in progress, not judged): the newest map is found as
    // for a file no writer holds, past every damaged chunk a whole map
    // after it names, before any is taken. The map the walk met before a
    // damaged chunk is one the chain has left behind, never the state.
    int first = KZ_ERR_FAILED;
    if (!besideWriter) {
        first = judge();
        if (first != KZ_ERR_FAILED)
            return first;
    }
    // Where the judgement met zeros where a header goes and a whole map
    // after them that names that place (a later state), that map is the
    // first judged past them: the bytes between are not read again.
    u64 laterMap = m_bStateAfter && m_uLaterAt > firstStop && firstStop < fileSize ? m_uLaterAt : 0;
    // The walk may have stopped at a damaged chunk (its magic, its name or
    // its lengths) before the newest map: no header where it stopped, or a
    // header that claims the rest of the file. A map after it that reads
    // whole and names that chunk, and to which the chain leads as that map
    // tells it, gives the chunk's extent: the walk goes on from that map.
    // A chunk no such map names, or bytes no chunk holds, still stop it. The
    // bytes after each stop are read once; the maps judged so are few.
    int tries = 4;
    bool resumed = false;
    // A whole map past the damage that the chain cannot be shown to lead
    // to: the newest state may be there, and the open cannot tell.
    bool unvouched = false;
    for (;;) {
        u64 stop = 0;
        if (chainStop < fileSize)
            stop = chainStop;
        else if (anyLink && lastPastEnd && lastDamageable)
            stop = lastAt;
        else
            break;
        u64 mapAt = 0, named = 0;
        const int found =
            mapPastDamage(anyLink ? lastAt : 0, stop, fileSize, entries, tries, mapAt, named, unvouched, laterMap);
        laterMap = 0;
        if (found == KZ_ERR_OUT_OF_MEMORY)
            return found;
        if (found != KZ_OK)
            break;
        unvouched = false;
        resumed = true;
        entries += named;
        chainStop = walkChain(mapAt, fileSize, visit);
    }
    // Beside a writer, a map met before such a map is one the chain may
    // have left behind: refused, never taken unjudged. (Where none lies
    // past the damage, the damage is the writer's work in progress after
    // the newest map, or what no map stands behind.)
    if (besideWriter && unvouched)
        return KZ_ERR_FAILED;
    if (!resumed)
        return besideWriter ? judge() : first;
    // Judged again with the maps past the damage; where that judgement
    // refuses without a later state of its own, the first one's stands.
    const bool stateAfter = m_bStateAfter, moved = m_bMovedMeanwhile;
    const u64 laterAt = m_uLaterAt;
    unsigned char seen[kSeenBytes];
    std::memcpy(seen, m_LaterSeen, kSeenBytes);
    m_bStateAfter = false;
    m_bMovedMeanwhile = false;
    const int second = judge();
    if (second == KZ_ERR_FAILED && !m_bStateAfter) {
        m_bStateAfter = stateAfter;
        m_bMovedMeanwhile = moved;
        m_uLaterAt = laterAt;
        std::memcpy(m_LaterSeen, seen, kSeenBytes);
    }
    return second;
}
