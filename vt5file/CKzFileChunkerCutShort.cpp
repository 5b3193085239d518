// The rule of a file's state, in one place, so that the open, a
// write-back's open and the repair cannot disagree on it: whether a map's
// write was whole, torn by a cut-short write, or damaged since (judgeMap,
// JudgeMapEnd); whether a map's mark names its own place (mapEndsAsItsOwn);
// whether a map lost a block of its write (mapLostABlock, endMapLostABlock)
// or the whole of a write past the end (lostMapWrite); and what lies after
// a map: what a cut-short write left, or a later state (judgeRest,
// judgeLostHeader, findMapNaming).
//
// A map that does not read is judged by judgeMap: where its entries end,
// zeros (or the mark's first bytes then zeros) are a write torn before its
// end (the file grew by those zeros), and the map before it is the file's
// state; the mark there, or any other bytes (the mark garbled, however
// many of its bytes changed), were written: that map was the file's state,
// which the open cannot show (a code, never an older state in its place)
// and the repair keeps. But a map which holds a whole block of zeros,
// with nothing but zeros after it, is torn too: a
// power loss took that block of its write, whatever reached the disk of
// the blocks after it.
//
// A write of this library may be cut short (a kill, a power loss, a write
// the system refused). The writers' own order of writes and syncs, which
// is what a cut-short write can leave:
//  - A tag write-back appends to a finished file. Its open cuts off what a
//    write-back cut short before left after the map it takes, and where
//    there was anything to cut, syncs: no chunk of its own reaches the
//    disk among bytes of the older write's that a power loss kept because
//    the cut was lost (nothing would tell the two writes apart). Then, for
//    each tag and last for the list of tags: the file grows ahead (never
//    by less than a block past the chunk), and the chunk goes down in one
//    positioned write; a chunk of more than one block carries the
//    unfinished mark until a second write of its four magic bytes. Then a
//    sync. Then the map, as a chunk the same way (one block in one write
//    with its magic; a larger one under the mark, then its magic), the
//    file cut after it, and a sync. Under a file-size limit the file grows
//    no further than the limit, so a map that reaches it ends the file with
//    no zeros after it.
//  - The close of an acquisition has written its frames and chunks the
//    same way (into a temporary that takes the path once it is whole, or
//    into the path itself where none was there), but for the host's tags
//    and their list, which the close writes first, each under the
//    unfinished mark whatever its size (one block included) and its magic
//    not yet; then its attributes and times as above. It syncs, puts the
//    magics of the tags and the list in place, syncs, writes its map, cuts
//    the file after it and syncs again. So a tag's magic reaches the disk
//    only after all of its bytes: a power loss before the close returned
//    leaves a tag whole or under the mark. Such a close appends to no map
//    (its file is new): what it leaves is the repair's to tell, not a
//    later state after a map.
//  - The repair writes past the end of the file. Where anything lies after
//    the last whole chunk, it first puts over the block there a chunk of
//    one block under the unfinished mark (its room), whose lengths reach
//    past the end of the file. Past the end go the chunks it adds, each as
//    a write-back appends one, then a sync, then its map (in one write with
//    its magic where it adds nothing, which the file's end cuts short;
//    otherwise into the zeros it grew by, then the cut), and a sync. Then
//    the same chunks and map again at the room, all but the room's block
//    first and that block last, a sync, the cut after the copy and a sync.
// Killed, such a writer leaves after the last map it finished exactly the
// writes up to the kill, the last of them perhaps in part; a power loss
// leaves, of the writes since the last sync, any of their blocks as written
// or as zeros, in any mix, and may undo a cut since then (a write-back's
// open syncs its cut before it writes past it). So what may follow the
// last map a writer finished is:
//  - chunks of the chain, whole, each header as its writer lays it out;
//    one of them under the unfinished mark (its magic never reached the
//    disk, or the repair's room, which leads to what the repair wrote past
//    it);
//  - a block of zeros where a chunk's header went (a power loss took the
//    block): the chain cannot be followed past it, since a chunk's data may
//    hold anything, a whole file with its maps included, and nothing inside
//    it is read as a chunk. What lies after such a block is taken for the
//    rest of the writes since the last sync where it ends as they do (in
//    the zeros the file grew by, or in the map whose header that block
//    held), unless a map there that names its own place reads whole and
//    names that very chunk, or is one the chain from that block leads to
//    (a chunk no map names, an older map or a superseded copy, lost as it
//    shows itself): a later state, written after that chunk was synced;
//  - at most one map not finished: under the unfinished mark (any size but
//    a map's single block, which goes in one write), torn before its end
//    (zeros from the tear on, or the mark's first bytes then zeros, or a
//    name of an entry torn in its write), cut by the end of the file (the
//    repair's write past the end), or holding a whole block of zeros (a
//    block of its write the power loss took);
//  - then zeros to the end of the file; among them, right after a map
//    that ended the file, the bytes of a map written past the end in one
//    write (the repair's, where it adds nothing) that a power loss took
//    though it kept the file's growth: zeros from that map's end, as long
//    as such a map at most (lostMapWrite). The repair plans such a file as
//    it was before that write.
// Anything else there (a map whose end was written, a mark of other bytes,
// a header not as its writer lays it out or claiming past the end of the
// file, a whole chunk that ends the file, bytes that are neither chunk nor
// zeros) was written since and does not read: a later state, which no
// older map stands in for. The whole rest of the file is judged, however
// many chunks it holds; each byte of it is read at most once or twice (a
// header per chunk, the zeros after the chain, the bytes after a lost
// header, a map's blocks).
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/internal/CKzFileChunkerRepairWalk.h"

using namespace vt5_chunk_detail;

namespace {

// The first piece of a map's data a judgement reads with its header.
constexpr u64 kFirstJudged = 512;

// The bytes at p that can begin an entry's name: neither zero nor its "!".
u64 NameRun(const unsigned char* p)
{
    u64 n = 0;
    while (n < kMaxName && p[n] != 0 && p[n] != '!')
        ++n;
    return n;
}

// What the bytes at one place of a map's entries are: an entry, the end
// of the entries, or not known before more bytes are read.
enum class EntryAt { kEntry, kEnd, kMore };

// The one parse of a map's entries, for the judgement of a map (judgeMap,
// from its reads) and the search for a map after a lost header
// (findMapNaming, from its stream): the place at p in the data of a map
// chunk at `mapAt`, with `avail` bytes there to look at, of the `left`
// bytes the parse may still look at (the data, read as zeros past the end
// of the file). An entry is a name of at most 511 characters and its "!",
// then the offset of a chunk before the map and a size that keeps that
// chunk before it, its name after `previous` (the entry before, when not
// null) in a writer's descending order: its name's length with the "!"
// and its member go out. The mark, or a name that begins as the map
// signature does (a mark damaged after its first 31 bytes), ends the
// entries, as does anything else: garbage where the mark goes is taken for
// no entry, so the mark's place is found however it is damaged. kMore only
// where the bytes not there yet decide.
EntryAt ParseEntry(const unsigned char* p, u64 avail, u64 left, u64 mapAt, const std::string_view* previous,
                   size_t& nameLength, SKzChunkMapMember& member)
{
    if (left >= 31) {
        const u64 sig = std::min<u64>(avail, 31);
        if (std::memcmp(p, kMapSignature, static_cast<size_t>(sig)) == 0)
            return sig == 31 ? EntryAt::kEnd : EntryAt::kMore;
    }
    const u64 longest = std::min<u64>(left, kMaxName + 1);
    const u64 seen = std::min(avail, longest);
    u64 bang = 0;
    while (bang < seen && p[bang] != '!' && p[bang] != 0)
        ++bang;
    if (bang == seen)
        return seen < longest ? EntryAt::kMore : EntryAt::kEnd;
    if (bang == 0 || p[bang] != '!' || left - bang - 1 < 16)
        return EntryAt::kEnd;
    if (avail - bang - 1 < 16)
        return EntryAt::kMore;
    const std::string_view name(reinterpret_cast<const char*>(p), static_cast<size_t>(bang + 1));
    const SKzChunkMapMember m{get64(p + bang + 1), get64(p + bang + 9)};
    if (m.uiOffset >= mapAt || m.uiSize > mapAt - m.uiOffset || (previous && !(name < *previous)))
        return EntryAt::kEnd;
    nameLength = static_cast<size_t>(bang + 1);
    member = m;
    return EntryAt::kEntry;
}

} // namespace

CKzFileChunker::MapEnd CKzFileChunker::JudgeMapEnd(const unsigned char* p, u64 from, u64 fileSize, u64 at,
                                                    std::string_view previous, u64* tear)
{
    static_assert(kMarkWindow == kMaxName + 1 + kTrailer + kBlock, "a name, its \"!\", the mark, a block");
    unsigned char mark[kTrailer];
    std::memcpy(mark, kMapSignature, 32);
    put64(mark + 32, at);
    const auto zeros = [p](u64 begin, u64 end) {
        for (u64 i = begin; i < end; ++i)
            if (p[i] != 0)
                return false;
        return true;
    };
    size_t same = 0;
    while (same < kTrailer && p[same] == mark[same])
        ++same;
    if (same == kTrailer)
        return MapEnd::kWhole;
    // A write torn before the end of the map leaves zeros where the rest of
    // it goes (the file grew by them, or ends there): after the mark's first
    // bytes, or, where the tear came inside the entries, after the first
    // bytes of the next entry's name (which sorts before the entry before
    // it), to the end of that block. Any other bytes there
    // were written, and changed since: a garbled mark is damage, however
    // many of its bytes changed.
    if (zeros(same, kTrailer)) {
        if (tear)
            *tear = from + same;
        return MapEnd::kTorn;
    }
    // The tear may fall at any byte: an open beside the write sees the
    // bytes copied so far, then the zeros the file grew by. Inside the next
    // entry: its name's first bytes, or its name, its "!" and the first of
    // its 16 bytes of offset and size.
    const u64 name = NameRun(p);
    const std::string_view start(reinterpret_cast<const char*>(p), static_cast<size_t>(name));
    u64 torn = name;
    if (name > 0 && p[name] == '!') {
        torn = name + 1;
        for (u64 i = name + 1; i < name + 17; ++i)
            if (p[i] != 0)
                torn = i + 1;
    }
    // What its 16 bytes show (those not written yet read as zeros) names a
    // chunk before the map, as every entry does: a mark whose first bytes
    // changed into a name is followed by the map's own offset.
    if (name > 0 && p[name] == '!') {
        const u64 offset = get64(p + name + 1), size = get64(p + name + 9);
        if (offset >= at || size > at - offset)
            return MapEnd::kDamaged;
    }
    if (name > 0 && (previous.empty() || start < previous) &&
        zeros(torn, std::max<u64>(torn + kTrailer, roundUp(from + torn + 1) - from))) {
        if (tear)
            *tear = from + torn;
        return MapEnd::kTorn;
    }
    return MapEnd::kDamaged;
}

int CKzFileChunker::judgeMap(u64 at, u64 fileSize, u64 most, MapEnd& end, ChunkMap* entries)
{
    end = MapEnd::kNone;
    if (at >= fileSize)
        return KZ_OK;
    // The header, zeros past the end of the file. A map is what a writer
    // of maps leaves: one field of its header damaged still leaves a map,
    // two do not (a chunk of another kind, zeros, no header).
    unsigned char head[kMapHead] = {};
    const size_t headBytes = static_cast<size_t>(std::min<u64>(kMapHead, fileSize - at));
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, head, headBytes, nullptr, 0, &got) != KZ_OK || got != headBytes)
        return KZ_ERR_FAILED;
    const u64 length = get64(head + 8);
    const bool lengthFits = length >= 2 * kTrailer && length <= kMaxData && (kMapHead + length) % kBlock == 0;
    const int wrong = int(get32(head) != kMagic) + int(get32(head + 4) != kNameFieldSig) + int(!lengthFits) +
                      int(std::memcmp(head + 16, kMapName, kNameFieldSig) != 0);
    if (wrong > 1)
        return KZ_OK;
    // A torn map is the last thing its writer began: every byte after the
    // tear, to the end of the file, is one the write did not reach (zeros,
    // the file grown ahead of it). Bytes there, the map's own end among
    // them, were written: the map reached the file and is damaged.
    const auto tornFrom = [&](u64 tear) {
        bool zeros = true;
        if (tear < fileSize && m_Wrapper.IsZeroRange(tear, fileSize, zeros) != KZ_OK)
            return KZ_ERR_FAILED;
        end = zeros ? MapEnd::kTorn : MapEnd::kDamaged;
        return KZ_OK;
    };
    // A map that still carries the unfinished mark was never finished (the
    // open passes over such a chunk), also where the file ends with it: its
    // write extends the file to its end before its writer puts the real
    // magic in place, and an open may look in between. Its bytes are the
    // writer's, however far it got. A map of one block never carries the
    // mark: it goes down in one write, with its magic.
    if (get32(head) == kUnfinishedMagic) {
        if (lengthFits && kMapHead + length <= kBlock) {
            end = MapEnd::kDamaged;
            return KZ_OK;
        }
        return tornFrom(lengthFits ? std::min(fileSize, at + kMapHead + length) : fileSize);
    }

    // The entries, from the start of the data, parsed (ParseEntry) as far
    // as the bytes read let the parse decide; more is read in growing
    // pieces: bytes that stop being entries (a hole reads as zeros, a
    // garbled mark is no entry) end the read after at most 8 times what
    // was entries before them. Past the end of the file the data reads as
    // zeros.
    const u64 room = fileSize - at > kMapHead ? fileSize - at - kMapHead : 0;
    const u64 n = std::min<u64>({room, most, kMaxData});
    // What the parse may look at: the data, and an entry the end of the
    // file cut reads zeros.
    const u64 total = n + (n == room && n > 0 ? 16 : 0);
    struct Entry {
        u64 name, length;  // in d, with the "!"
        SKzChunkMapMember member;
    };
    std::vector<unsigned char> d;
    std::vector<Entry> found;
    const auto nameOf = [&d](const Entry& e) {
        return std::string_view(reinterpret_cast<const char*>(d.data() + e.name), static_cast<size_t>(e.length));
    };
    u64 pos = 0, have = 0;
    bool need = n > 0;
    while (need) {
        const u64 want = std::min<u64>(n, have == 0 ? kFirstJudged : have * 8);
        d.resize(static_cast<size_t>(want));
        if (m_Wrapper.ReadAt(at + kMapHead + have, nullptr, 0, d.data() + have, static_cast<size_t>(want - have),
                             &got) != KZ_OK ||
            got != want - have)
            return KZ_ERR_FAILED;
        have = want;
        if (have == n && total > n) {
            d.resize(static_cast<size_t>(total), 0);
            have = total;
        }
        need = false;
        for (;;) {
            std::string_view previous;
            if (!found.empty())
                previous = nameOf(found.back());
            size_t length = 0;
            SKzChunkMapMember member{0, 0};
            const EntryAt e = ParseEntry(d.data() + pos, have - pos, total - pos, at,
                                         found.empty() ? nullptr : &previous, length, member);
            need = e == EntryAt::kMore;
            if (e != EntryAt::kEntry)
                break;
            found.push_back(Entry{pos, length, member});
            pos += length + 16;
        }
    }

    // The bytes where the mark goes: what the parse read of them, the rest
    // from the file, zeros past its end. The end of their block only where
    // a name torn there is to be told from damage.
    std::vector<unsigned char> window(kMarkWindow, 0);
    const u64 from = at + kMapHead + pos;
    u64 filled = 0;
    const auto fill = [&](u64 upTo) {
        const u64 inData = pos < have ? std::min<u64>(have - pos, upTo) : 0;
        if (filled < inData) {
            std::memcpy(window.data() + filled, d.data() + pos + filled, static_cast<size_t>(inData - filled));
            filled = inData;
        }
        if (filled < upTo && from + filled < fileSize) {
            const size_t bytes = static_cast<size_t>(std::min<u64>(upTo - filled, fileSize - from - filled));
            if (m_Wrapper.ReadAt(from + filled, nullptr, 0, window.data() + filled, bytes, &got) != KZ_OK ||
                got != bytes)
                return false;
        }
        filled = upTo;
        return true;
    };
    if (!fill(kMaxName + 1 + kTrailer))
        return KZ_ERR_FAILED;
    // A tear inside an entry is judged by the zeros to the end of its block.
    if (NameRun(window.data()) > 0 && !fill(kMarkWindow))
        return KZ_ERR_FAILED;
    u64 tear = fileSize;
    end = JudgeMapEnd(window.data(), from, fileSize, at, found.empty() ? std::string_view() : nameOf(found.back()),
                      &tear);
    if (end == MapEnd::kTorn && tornFrom(tear) != KZ_OK)
        return KZ_ERR_FAILED;
    // A map that holds a whole block of zeros, only zeros after its extent:
    // a power loss took that block of its write (a map written whole has
    // none), the last write its writer began. Torn as well, for the open,
    // a write-back's open and the repair alike (judgeRest asks this): none
    // keeps it as the newest state or files by it what no open showed.
    if (end == MapEnd::kDamaged) {
        const u64 extentEnd = length < fileSize - at ? std::min(roundUp(at + kMapHead + length), fileSize) : fileSize;
        bool lost = false;
        if (mapLostABlock(at, extentEnd, lost) != KZ_OK)
            return KZ_ERR_FAILED;
        if (lost && tornFrom(extentEnd) != KZ_OK)
            return KZ_ERR_FAILED;
    }
    if (entries && (end == MapEnd::kWhole || end == MapEnd::kDamaged)) {
        ChunkMap map;
        for (const Entry& e : found)
            if (!map.contains(nameOf(e)))
                map.set(nameOf(e), e.member);
        entries->swap(map);
    }
    return KZ_OK;
}

bool CKzFileChunker::mapEndsAsItsOwn(u64 at, u64 fileSize, u64 dataLength)
{
    unsigned char last[kMapTail];
    const u64 tail = ReadMapTail(m_Wrapper, at, dataLength, fileSize, last);
    return tail != 0 && EntriesEndFits(last, tail, at);
}

int CKzFileChunker::mapLostABlock(u64 at, u64 end, bool& lost)
{
    // The map's first block holds its header and the start of its entries
    // (a name's "!" among the first bytes), which went down in the same
    // write: a map that shows them and then a whole block of zeros was
    // written in one write of which a power loss took that block. A map
    // written whole has no such block (every block of entries holds a "!",
    // its last the trailer), nor does a header over zeros that a writer of
    // maps never wrote.
    lost = false;
    if (at % kBlock != 0 || end < at + 2 * kBlock)
        return KZ_OK;
    unsigned char start[kMaxName + 1];
    size_t got = 0;
    if (m_Wrapper.ReadAt(at + 16 + kNameFieldSig, start, sizeof start, nullptr, 0, &got) != KZ_OK ||
        got != sizeof start)
        return KZ_ERR_FAILED;
    if (!std::memchr(start, '!', sizeof start))
        return KZ_OK;
    // Block by block, where the system tells, without reading a hole.
    unsigned char block[kBlock];
    for (u64 b = at + kBlock; b + kBlock <= end && !lost; b += kBlock) {
        u64 dataAt = 0, dataEnd = 0;
        const int r = m_Wrapper.FindData(b, dataAt, dataEnd);
        if (r == 1 || (r == KZ_OK && dataAt >= b + kBlock)) {
            lost = true;
            break;
        }
        if (m_Wrapper.ReadAt(b, block, kBlock, nullptr, 0, &got) != KZ_OK || got != kBlock)
            return KZ_ERR_FAILED;
        lost = std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; });
    }
    return KZ_OK;
}

bool CKzFileChunker::endMapLostABlock(u64 fileSize)
{
    // The map the trailer names, which ends the file (see mapLostABlock).
    if (fileSize < kBlock)
        return false;
    unsigned char trailer[kTrailer];
    size_t got = 0;
    if (m_Wrapper.ReadAt(fileSize - kTrailer, trailer, kTrailer, nullptr, 0, &got) != KZ_OK || got != kTrailer)
        return false;
    bool lost = false;
    return mapLostABlock(get64(trailer + 32), fileSize, lost) == KZ_OK && lost;
}

bool CKzFileChunker::endsInMap(u64 fileSize, u64& mapAt)
{
    if (fileSize < kTrailer)
        return false;
    unsigned char trailer[kTrailer];
    size_t got = 0;
    if (m_Wrapper.ReadAt(fileSize - kTrailer, trailer, kTrailer, nullptr, 0, &got) != KZ_OK || got != kTrailer ||
        std::memcmp(trailer, kMapSignature, 32) != 0)
        return false;
    SKzChunkHeader header;
    std::string name;
    mapAt = get64(trailer + 32);
    return validHeaderAt(mapAt, fileSize, header, name) && header.uiMagic == kMagic && name == kMapName;
}

bool CKzFileChunker::lostMapWrite(u64 at, u64 fileSize)
{
    // A map written past the end in one write (the repair's, where it adds
    // nothing) grows the file by its own length: a power loss that kept
    // that growth and took the write's bytes leaves zeros from the end of
    // the map that ended the file before it to the end. Only zeros as long
    // as a map like that one (twice its extent at most, a block at least):
    // more are no map's write (a file made sparse), and stay part of the
    // file.
    if (at >= fileSize || at % kBlock != 0)
        return false;
    u64 mapAt = 0;
    bool zeros = false;
    return endsInMap(at, mapAt) && mapAt < at && fileSize - at <= 2 * std::max(at - mapAt, kBlock) &&
           m_Wrapper.IsZeroRange(at, fileSize, zeros) == KZ_OK && zeros;
}

int CKzFileChunker::judgeRest(u64 from, u64 fileSize, RestOfFile& rest)
{
    rest = RestOfFile();
    rest.laterAt = from;
    // The bytes from `at` to the end are zeros: the rest was left so.
    const auto zerosFrom = [&](u64 at, u64 otherwise) {
        bool zeros = true;
        if (at < fileSize) {
            const int r = m_Wrapper.IsZeroRange(at, fileSize, zeros);
            if (r != KZ_OK)
                return r;
        }
        rest.cutShort = zeros;
        rest.laterAt = zeros ? fileSize : otherwise;
        return KZ_OK;
    };
    const auto later = [&](u64 at) {
        rest.laterAt = at;
        return KZ_OK;
    };
    if (from >= fileSize) {
        rest.cutShort = true;
        rest.laterAt = fileSize;
        return KZ_OK;
    }
    ChainLink link;
    u64 pos = from;
    u64 lastWhole = from;  // where the last whole chunk starts, when it is the link before pos
    bool unfinishedLast = false;  // the link before pos carries the unfinished mark
    bool room = false;            // the repair's room lies before pos
    // What the judgement of each place read there is kept (rest.seen),
    // so that the caller can tell a file written meanwhile.
    while (pos < fileSize && readLinkAt(pos, fileSize, link, rest.seen)) {
        rest.lastLinkAt = pos;
        const bool map = link.name == kMapName;
        if (link.header.uiMagic == kUnfinishedMagic) {
            // The chunk its writer was putting down: a map of one block
            // never carries the mark (it goes in one write).
            if (map && !link.pastEnd && link.end - link.at <= kBlock)
                return later(pos);
            // Only this library's writers put the mark on a map, and only
            // while they write it: cut short, however the file ends after it
            // (a map that reaches the file-size limit ends the file).
            if (map || link.pastEnd) {
                rest.grown = true;
                return zerosFrom(link.pastEnd ? fileSize : roundUp(link.end), pos);
            }
            // A chunk whose magic did not reach the disk before the chunks
            // after it did (a power loss), or the repair's room, past which
            // its chunks and its map follow: the chain goes on.
            room = room || link.name == vt5_repair_detail::kRoomName;
            unfinishedLast = true;
            pos = roundUp(link.end);
            continue;
        }
        unfinishedLast = false;
        if (map) {
            // A map after the one taken is that map's successor: only one
            // whose write was torn before its end leaves the state before it.
            MapEnd judged = MapEnd::kNone;
            const int r = judgeMap(pos, fileSize, kMaxData, judged);
            if (r != KZ_OK)
                return r;
            const u64 extentEnd = link.pastEnd ? fileSize : std::min(roundUp(link.end), fileSize);
            if (judged == MapEnd::kTorn) {
                // judgeMap found zeros from the tear to the end of the file.
                // A torn map that ends the file is an append's where nothing
                // else could have followed it: the repair's room leads to it,
                // or a whole block of it is zeros (its write, cut there by a
                // power loss, was as long).
                rest.cutShort = true;
                rest.laterAt = fileSize;
                rest.grown = (!link.pastEnd && roundUp(link.end) < fileSize) || room;
                if (!rest.grown) {
                    const int z = mapLostABlock(pos, extentEnd, rest.grown);
                    if (z != KZ_OK)
                        return z;
                }
                return KZ_OK;
            }
            // (A map holding a whole block of zeros, zeros after it, is
            // judged torn above: a block of its write the power loss took.)
            return later(pos);
        }
        // A writer grows the file before each chunk: none it left claims
        // past the end, and each is laid out as it writes it.
        if (link.pastEnd || !headerAsWritten(link.at, fileSize, link.name, link.header, false))
            return later(pos);
        pos = roundUp(link.end);
        lastWhole = link.at;
    }
    // The file grew a block past the last whole chunk before it was
    // written: a chunk that ends the file was not left by a cut-short write
    // (a map named otherwise, or a file cut since). One under the mark that
    // ends the file is a writer's that grows the file by writing zeros, or
    // the repair's room, which ends the file until the repair writes past it.
    if (pos >= fileSize) {
        if (!unfinishedLast)
            return later(lastWhole);
        rest.cutShort = true;
        rest.laterAt = fileSize;
        rest.grown = room;
        return KZ_OK;
    }
    rest.grown = true;
    const int r = zerosFrom(pos, pos);
    if (r != KZ_OK || rest.cutShort)
        return r;
    return judgeLostHeader(pos, fileSize, rest);
}

int CKzFileChunker::judgeLostHeader(u64 pos, u64 fileSize, RestOfFile& rest)
{
    // The chain stops at pos, and bytes that are not zeros follow. Where
    // the block at pos is zeros, a power loss took the header of a chunk
    // written since the last sync: what follows is taken for the rest of
    // those writes. Only a map that names its own place, reads whole and
    // names the chunk at pos, or to which the chain from pos leads (the
    // chunk there one no map names, as it shows itself), is no such rest:
    // that chunk was on the disk before it (a writer syncs its chunks
    // before its map), and was damaged since.
    // The writes since the last sync end in the zeros the file grew by
    // (its last block), or in the map whose header's block that is (the
    // file's trailer names pos): other bytes at the end are no such rest.
    rest.cutShort = false;
    rest.laterAt = pos;
    if (pos % kBlock != 0 || fileSize - pos <= kBlock)
        return KZ_OK;
    bool zeros = false;
    if (m_Wrapper.IsZeroRange(pos, pos + kBlock, zeros) != KZ_OK)
        return KZ_ERR_FAILED;
    if (!zeros)
        return KZ_OK;
    bool endsInZeros = false;
    if (m_Wrapper.IsZeroRange(std::max(pos + kBlock, (fileSize - 1) / kBlock * kBlock), fileSize, endsInZeros) !=
        KZ_OK)
        return KZ_ERR_FAILED;
    if (!endsInZeros) {
        unsigned char trailer[kTrailer];
        size_t got = 0;
        if (m_Wrapper.ReadAt(fileSize - kTrailer, trailer, kTrailer, nullptr, 0, &got) != KZ_OK || got != kTrailer)
            return KZ_ERR_FAILED;
        if (std::memcmp(trailer, kMapSignature, 32) != 0 || get64(trailer + 32) != pos)
            return KZ_OK;
    }
    u64 laterMap = 0, whole = 0;
    int searched = KZ_OK;
    try {
        searched = findMapNaming(pos, fileSize, laterMap, &whole);
    } catch (const std::bad_alloc&) {
        searched = KZ_ERR_OUT_OF_MEMORY;
    }
    if (searched != KZ_OK)
        return searched;
    // A whole map there that names no chunk at pos: where the chain from
    // pos leads to it (the lost chunk an older map, which no map names, or
    // a superseded copy, as it shows itself), it was written after pos
    // was synced, as every writer of maps syncs what a map follows; the
    // lost block is damage since, and that map a later state.
    if (laterMap == 0 && whole != 0) {
        ChunkMap later;
        u64 named = 0;
        const int m = readMapChunk(whole, fileSize, false, later);
        if (m == KZ_ERR_OUT_OF_MEMORY)
            return m;
        if (m == KZ_OK && chainLeadsTo(pos, whole, fileSize, later, named))
            laterMap = whole;
    }
    if (laterMap != 0) {
        rest.laterAt = laterMap;
        return KZ_OK;
    }
    rest.cutShort = true;
    rest.laterAt = fileSize;
    return KZ_OK;
}

int CKzFileChunker::findMapNaming(u64 lost, u64 fileSize, u64& found, u64* whole)
{
    if (whole)
        *whole = 0;
    // Every block after the lost one may start a map: the bytes after it
    // are read once, in order, and each map header met there is judged as
    // judgeMap judges it, from the same bytes as they pass: its entries
    // parsed from the start of its data by the parse judgeMap's reads feed
    // (ParseEntry; the data past the end of the file read as zeros), and
    // whole where the mark (the map signature and its own offset) follows
    // them. Only whole maps count, so nothing else of
    // its extent is looked at. Headers that lie close together share the
    // bytes read; nothing is read twice, however many headers a file holds.
    // Entries take a map's parse past the header of a map after it only
    // in a file of more than 128 GiB (their offsets would have to hold a
    // header's bytes): beyond kParses such parses at once, a header is
    // judged alone by judgeMap.
    found = 0;
    constexpr u64 kEntryRead = kMaxName + 1 + 16;  // what one entry of a parse looks at
    constexpr size_t kParses = 64;
    constexpr size_t kPiece = 64 << 10, kKept = 1024;
    static_assert(kKept >= kEntryRead + kTrailer, "a parse or a header waits on fewer bytes than are kept");
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kKept + kPiece + kKept]);
    if (!buf)
        return KZ_ERR_OUT_OF_MEMORY;
    struct Parse {
        u64 at;          // its header
        u64 pos;         // the next entry
        u64 end;         // where its data ends for the parse
        std::string last;  // the name of the last entry taken
        bool any = false, names = false, done = false, hit = false, whole = false;
    };
    std::vector<Parse> parses;  // in file order
    u64 bufStart = lost + kBlock, bufEnd = bufStart;
    u64 next = bufStart;  // the next block to look at for a header
    // The bytes from bufStart on are read or known to be zeros up to
    // bufEnd; past the end of the file, zeros.
    const auto bytes = [&](u64 at) { return buf.get() + (at - bufStart); };
    const auto judgeAt = [&](Parse& m) {
        while (!m.done && m.pos <= bufEnd) {
            // One entry as judgeMap parses it, once the bytes that decide
            // it are there.
            std::string_view previous(m.last);
            size_t length = 0;
            SKzChunkMapMember member{0, 0};
            const EntryAt e = ParseEntry(bytes(m.pos), std::min(m.end, bufEnd) - m.pos, m.end - m.pos, m.at,
                                         m.any ? &previous : nullptr, length, member);
            if (e == EntryAt::kMore)
                return;
            if (e == EntryAt::kEntry) {
                m.names = m.names || member.uiOffset == lost;
                m.last.assign(reinterpret_cast<const char*>(bytes(m.pos)), length);
                m.any = true;
                m.pos += length + 16;
                continue;
            }
            // The entries end at pos: whole where the mark is there.
            if (m.pos + kTrailer > bufEnd)
                return;
            m.whole = Marks(bytes(m.pos), m.at);
            m.hit = m.names && m.whole;
            m.done = true;
        }
    };
    int failed = KZ_OK;
    // Starts the judgement of the header at `at` when it is a map's, as the
    // chain reads a header (readLinkAt) and judgeMap its fields.
    const auto header = [&](u64 at) {
        const unsigned char* h = bytes(at);
        if (get32(h) != kMagic)
            return;
        size_t nameLength = 0;
        if (linkTest(h, static_cast<size_t>(std::min<u64>(16 + kMaxName + 1, fileSize - at)), at, fileSize,
                     nameLength) != 1 ||
            nameLength != kNameFieldSig || std::memcmp(h + 16, kMapName, kNameFieldSig) != 0)
            return;
        const u64 length = get64(h + 8);
        const bool lengthFits = length >= 2 * kTrailer && length <= kMaxData && (kMapHead + length) % kBlock == 0;
        const u64 room = fileSize - at > kMapHead ? fileSize - at - kMapHead : 0;
        if ((get32(h + 4) != kNameFieldSig && !lengthFits) || room == 0)
            return;  // no map (two fields wrong), or no entries and no mark in the file
        Parse m;
        m.at = at;
        if (parses.size() - static_cast<size_t>(std::count_if(parses.begin(), parses.end(),
                                                              [](const Parse& p) { return p.done; })) >= kParses) {
            MapEnd judged = MapEnd::kNone;
            ChunkMap entries;
            try {
                failed = judgeMap(at, fileSize, kMaxData, judged, &entries);
            } catch (const std::bad_alloc&) {
                failed = KZ_ERR_OUT_OF_MEMORY;
            }
            if (failed != KZ_OK)
                return;
            entries.forEachDescending([&](std::string_view, const SKzChunkMapMember& e) {
                m.names = m.names || e.uiOffset == lost;
            });
            m.whole = judged == MapEnd::kWhole;
            m.hit = m.whole && m.names;
            m.done = true;
        } else {
            const u64 n = std::min(room, kMaxData);
            m.pos = at + kMapHead;
            m.end = m.pos + n + (n == room ? 16 : 0);  // an entry the end of the file cut reads zeros
        }
        parses.push_back(std::move(m));
    };
    // What the bytes up to bufEnd decide: the headers whose first bytes are
    // there, then each parse as far as they go. True once the first map in
    // file order that reads whole and names the lost chunk is known, or
    // that none is.
    const auto judge = [&](bool final) {
        for (; next + kMapHead <= fileSize && (final || next + 16 + kMaxName + 1 <= bufEnd); next += kBlock) {
            if (next + kMapHead > bufEnd)
                break;
            header(next);
            if (failed != KZ_OK)
                return true;
        }
        for (Parse& m : parses)
            judgeAt(m);
        // A whole map that names the chunk counts once every map before it
        // is judged.
        size_t k = 0;
        for (; k < parses.size() && parses[k].done && !parses[k].hit; ++k)
            if (whole && *whole == 0 && parses[k].whole)
                *whole = parses[k].at;
        parses.erase(parses.begin(), parses.begin() + static_cast<std::ptrdiff_t>(k));
        if (!parses.empty() && parses.front().hit) {
            found = parses.front().at;
            return true;
        }
        return final;
    };
    // The rest of the file past the end is zeros: enough of them for every
    // parse and header to end.
    const auto zerosTo = [&](u64 end) {
        std::memset(bytes(bufEnd), 0, static_cast<size_t>(end - bufEnd));
        bufEnd = end;
    };
    HoleSkip<CKzFileMemoWrapper> skip(m_Wrapper);
    size_t piece = kBlock;
    for (;;) {
        // Keeps the bytes still waited on (fewer than kKept), then reads on.
        u64 keep = std::min(next, bufEnd);
        for (const Parse& m : parses)
            if (!m.done)
                keep = std::min(keep, m.pos);
        if (keep > bufStart) {
            std::memmove(buf.get(), bytes(keep), static_cast<size_t>(bufEnd - keep));
            bufStart = keep;
        }
        if (bufEnd >= fileSize) {
            zerosTo(bufEnd + kKept);
            judge(true);
            return failed;
        }
        const size_t n = static_cast<size_t>(std::min<u64>(piece, fileSize - bufEnd));
        piece = std::min(piece * 2, kPiece);
        size_t got = 0;
        unsigned char* to = bytes(bufEnd);
        if (m_Wrapper.ReadAt(bufEnd, to, n, nullptr, 0, &got) != KZ_OK || got != n)
            return KZ_ERR_FAILED;
        bufEnd += n;
        // A piece of zeros may end in a hole: the system is asked where data
        // lies again, and the zeros up to it are stepped over.
        if (n == kPiece && bufEnd < fileSize && to[0] == 0 && std::memcmp(to, to + 1, n - 1) == 0) {
            const u64 data = skip(bufEnd);
            const u64 resume = data == kNoData ? fileSize : data / kBlock * kBlock;
            if (resume >= bufEnd + kKept) {
                zerosTo(bufEnd + kKept);
                if (judge(false))
                    return failed;
                if (std::all_of(parses.begin(), parses.end(), [](const Parse& m) { return m.done; })) {
                    bufStart = bufEnd = resume;
                    next = std::max(next, resume);
                    continue;
                }
            }
        }
        if (judge(false))
            return failed;
    }
}
