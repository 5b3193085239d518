// What a write of this library leaves in a file when it is cut short (a
// kill, a power loss, a write the system refused), judged in one place for
// the open, a write-back's open and the repair.
//
// The writers' own order of writes and syncs, which is what a cut-short
// write can leave:
//  - A tag write-back appends to a finished file. Its open cuts off what a
//    write-back cut short before left after the map it takes. Then, for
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
//    into the path itself where none was there); it syncs, writes its map,
//    cuts the file after it and syncs again.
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
// or as zeros, in any mix. So what may follow the last map a writer
// finished is:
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
//    names that very chunk: a later state, written after that chunk was
//    synced;
//  - at most one map not finished: under the unfinished mark (any size but
//    a map's single block, which goes in one write), torn before its end
//    (zeros from the tear on, or the mark's first bytes then zeros, or a
//    name of an entry torn in its write), cut by the end of the file (the
//    repair's write past the end), or holding a whole block of zeros (a
//    block of its write the power loss took);
//  - then zeros to the end of the file.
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
#include <string_view>

#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/internal/CKzFileChunkerRepairWalk.h"

using namespace vt5_chunk_detail;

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
            // A map holding a whole block of zeros: a block of its write the
            // power loss took (a map written whole has none).
            if (judged == MapEnd::kDamaged) {
                bool lost = false;
                const int z = mapLostABlock(pos, extentEnd, lost);
                if (z != KZ_OK)
                    return z;
                if (lost) {
                    rest.grown = true;
                    return zerosFrom(extentEnd, pos);
                }
            }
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
    // names the chunk at pos is no such rest: that chunk was on the disk
    // before it (a writer syncs its chunks before its map), and was damaged
    // since.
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
    constexpr size_t kWindow = 64 << 10;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kWindow]);
    if (!buf)
        return KZ_ERR_OUT_OF_MEMORY;
    int failed = KZ_OK;
    u64 laterMap = 0;
    const auto read = [&](u64 at, unsigned char* into, size_t n) {
        size_t got = 0;
        return m_Wrapper.ReadAt(at, into, n, nullptr, 0, &got) == KZ_OK && got == n;
    };
    const auto candidate = [&](u64 at, const unsigned char*, const unsigned char*) {
        ChainLink l;
        if (at % kBlock != 0 || !readLinkAt(at, fileSize, l) || l.header.uiMagic != kMagic || l.name != kMapName)
            return false;
        MapEnd judged = MapEnd::kNone;
        ChunkMap entries;
        try {
            failed = judgeMap(at, fileSize, kMaxData, judged, &entries);
        } catch (const std::bad_alloc&) {
            failed = KZ_ERR_OUT_OF_MEMORY;
        }
        if (failed != KZ_OK)
            return true;
        if (judged != MapEnd::kWhole)
            return false;
        bool names = false;
        entries.forEachDescending([&](std::string_view, const SKzChunkMapMember& m) {
            names = names || m.uiOffset == pos;
        });
        if (names)
            laterMap = at;
        return names;
    };
    const int scanned = ScanForMagic(pos + kBlock, fileSize, fileSize, buf.get(), 4096, kWindow, read, candidate,
                                     HoleSkip<CKzFileMemoWrapper>(m_Wrapper));
    if (failed != KZ_OK)
        return failed;
    if (scanned == KZ_ERR_FAILED)
        return KZ_ERR_FAILED;
    if (laterMap != 0) {
        rest.laterAt = laterMap;
        return KZ_OK;
    }
    rest.cutShort = true;
    rest.laterAt = fileSize;
    return KZ_OK;
}
