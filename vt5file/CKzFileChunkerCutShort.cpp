// What a write of this library leaves in a file when it is cut short (a
// kill, a power loss, a write the system refused), judged in one place for
// the open, a write-back's open and the repair.
//
// A writer that appends to a finished file (a tag write-back) puts its
// chunks after the file's map and its own map last. It grows the file ahead
// of each chunk (so a chunk is followed by at least a block of zeros until
// the next one or the map is written), puts a chunk of one block down in one
// write with its real magic, and a larger one under the unfinished mark
// until every other byte of it is in place. Cut short, it leaves after the
// last map it finished exactly this:
//  - chunks of the chain, whole, each header as its writer lays it out, the
//    last of them followed by the zeros the file grew by;
//  - then at most the chunk it was writing: one under the unfinished mark
//    (any size but a map's single block, which goes in one write), or its
//    map torn before its end (zeros from the tear on, or the mark's first
//    bytes then zeros, or a name of an entry torn in its write);
//  - then zeros to the end of the file.
// Anything else there (a map whose end was written, a mark of other bytes,
// a header not as its writer lays it out or claiming past the end of the
// file, a whole chunk that ends the file, bytes that are neither chunk nor
// zeros) was written since and does not read: a later state, which no
// older map stands in for. The whole rest of the file is judged, however
// many chunks it holds; each byte of it is read at most once (a header per
// chunk, the zeros after the chain).
#include "vt5file/CKzFileChunker.h"

#include <algorithm>

#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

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
            rest.grown = link.pastEnd || roundUp(link.end) < fileSize;
            return zerosFrom(link.pastEnd ? fileSize : roundUp(link.end), pos);
        }
        if (map) {
            // A map after the one taken is that map's successor: only one
            // whose write was torn before its end leaves the state before it.
            MapEnd judged = MapEnd::kNone;
            const int r = judgeMap(pos, fileSize, kMaxData, judged);
            if (r != KZ_OK)
                return r;
            if (judged != MapEnd::kTorn)
                return later(pos);
            // judgeMap found zeros from the tear to the end of the file.
            rest.cutShort = true;
            rest.laterAt = fileSize;
            rest.grown = !link.pastEnd && roundUp(link.end) < fileSize;
            return KZ_OK;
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
    // (a map named otherwise, or a file cut since).
    if (pos >= fileSize)
        return later(lastWhole);
    rest.grown = true;
    return zerosFrom(pos, pos);
}
