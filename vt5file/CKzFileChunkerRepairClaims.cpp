// The repair's claims: headers with the real magic whose lengths reach past
// the end of the file, which the repair marks (the new map after their
// claims), or leaves the file as it was for (a claim too far, or too near
// for its stamp); and the stamp by which a later run knows those marks for
// the repair's own, finishes a repair stopped after it, and tells what
// each marked chunk held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/internal/CKzFileChunkerRepairWalk.h"

#include <zlib.h>

using namespace vt5_chunk_detail;
using namespace vt5_repair_detail;

bool CKzFileChunker::RepairWalk::stampIn(const Link& l, Stopped& found)
{
    // A claim past the end ends the file with the stamp, where it is there
    // (the repair wrote nothing after it yet). A marked chunk the file
    // grew past holds it before the zeros that fill the rest of its claim
    // (holes, where the file system keeps them).
    const u64 from = l.at + 16;
    u64 end = std::min(l.pastEnd ? size : l.end, size);
    if (end <= from)
        return false;
    if (!l.pastEnd && endOfBytes(from, end, end) != KZ_OK)
        return false;
    static constexpr u64 kName = sizeof kStampName - 1;
    if (end - from < StampLength(1))
        return false;
    unsigned char tail[8 + kName];
    size_t got = 0;
    if (c.m_Wrapper.ReadAt(end - sizeof tail, tail, sizeof tail, nullptr, 0, &got) != KZ_OK || got != sizeof tail ||
        std::memcmp(tail + 8, kStampName, kName) != 0)
        return false;
    const u64 count = get64(tail);
    if (count == 0 || count > kStampMarksMost || end - from < StampLength(count))
        return false;
    const u64 at = end - StampLength(count);
    std::vector<unsigned char> offsets(static_cast<size_t>(8 * count));
    if (c.m_Wrapper.ReadAt(at, offsets.data(), offsets.size(), nullptr, 0, &got) != KZ_OK || got != offsets.size())
        return false;
    found = Stopped();
    bool named = false;
    for (u64 k = 0; k < count; ++k) {
        const u64 o = get64(offsets.data() + 8 * k);
        if (o >= at)
            return false;
        named = named || o == l.at;
        found.marks.push_back(o);
    }
    found.at = at;
    return named;
}

int CKzFileChunker::RepairWalk::findStamp()
{
    m_markedHeld.clear();
    if (asStopped) {
        // Planned as that repair planned: a header it marked since reads
        // as before (it claims past the file's end as it did then).
        for (const u64 at : stopped.marks) {
            const size_t i = linkAt(at);
            if (i != kNone && links[i].pastEnd && links[i].header.uiMagic == kUnfinishedMagic)
                links[i].header.uiMagic = kMagic;
        }
        return KZ_OK;
    }
    // Only headers that claim past the end, or carry the unfinished mark
    // over more than a block, can be a repair's marks: a few at most.
    try {
        for (size_t i = 0; i < links.size(); ++i) {
            const Link& l = links[i];
            const u32 magic = l.header.uiMagic;
            const bool claims = l.pastEnd && (magic == kMagic || magic == kUnfinishedMagic);
            const bool marked = !l.pastEnd && magic == kUnfinishedMagic && l.whole() > kBlock && l.name != kRoomName;
            if (!claims && !marked)
                continue;
            Stopped found;
            if (!stampIn(l, found) || (stopped.at != ~u64(0) && found.at != stopped.at))
                continue;
            m_markedHeld.emplace_back(i, found.at - l.at);
            if (stopped.at == ~u64(0))
                stopped = std::move(found);
        }
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

void CKzFileChunker::RepairWalk::markClaims(bool bridge)
{
    // A header with the real magic whose lengths reach past the end of the
    // file (a copy cut inside its chunk, a damaged length) claims every
    // place after it: a map put there lies inside that claim (the chain of
    // a later run steps over it), and one put after the claim makes the
    // chunk whole with zeros the file never held (a later run, or its
    // salvage, would take them for the chunk's bytes). Where the new map
    // goes after such a header, the header takes the unfinished mark (the
    // one byte a write of this library puts down last), so that every run
    // after steps over the claim and files nothing of it, and the map goes
    // after the claim. A map's header is left as it is (judgeLastMap keeps
    // such a map for its entries; no read takes its bytes for a chunk's).
    // So too where the file keeps no map: a real magic is no kill's
    // leftover (a close holds its tags under the unfinished mark until it
    // has synced them), and the new map, which would go where the claim
    // begins, goes after it, where the header names what a writer of this
    // library writes (not a map whose name a damaged length runs on past
    // its end). Only what the new map takes the place of (a stopped
    // repair's leftovers, maps past a break it bridges) is left.
    // A claim that reaches further past the end than the file's own length
    // (or 1 MiB, where that is more) would make the file that much longer
    // (a damaged length byte, a crafted header): nothing is written, as for
    // one so near the end that the repair's stamp cannot lie inside it.
    static constexpr u64 kLeast = u64(1) << 20;
    const u64 bound = std::max(size, kLeast);
    u64 nearest = ~u64(0);
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        const bool leftover = m_leftoverFrom != kNone && i >= m_leftoverFrom;
        if (l.header.uiMagic != kMagic || !l.pastEnd ||
            (l.at >= resume && (bridge || leftover || l.chain != 0 || !c.writableName(l.name))) ||
            l.name == kMapName || nearlyTheSame(l.name, kMapName) || l.at == m_keptMapAt ||
            (i < m_damagedMap.size() && m_damagedMap[i]))
            continue;
        const u64 field = l.header.uiNameLength, data = l.header.uiDataLength;
        if (field > kMaxNameField || data > kMaxData || l.at + 16 + field + data - size > bound) {
            report.bClaimTooFar = true;
            continue;
        }
        const u64 claim = l.at + 16 + field + data;
        nearest = std::min(nearest, claim);
        SRepairChunk marked;
        marked.sName = l.name;
        marked.uiOffset = l.at;
        marked.uiSize = size - l.at;
        report.aMarked.push_back(std::move(marked));
        resume = std::max(resume, roundUp(claim));
    }
    // The stamp lies right after the file's last byte, inside every claim.
    if (!report.aMarked.empty() &&
        (report.aMarked.size() > kStampMarksMost || nearest - size <= StampLength(report.aMarked.size())))
        report.bClaimTooFar = true;
}
