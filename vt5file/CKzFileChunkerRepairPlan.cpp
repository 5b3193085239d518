// The repair's plan: which chunks a new map files and which it leaves out.
// Here the walk of the chain, the maps it trusts, the choice among copies
// of a name, and where the new map goes; the judgements it takes from
// others live apart: damaged headers (CKzFileChunkerRepairDamage.cpp),
// what follows the last map that reads (CKzFileChunkerRepairLater.cpp),
// headers that claim past the end and the repair's marks of them
// (CKzFileChunkerRepairClaims.cpp). What a write of this library cut short
// leaves is no judgement of the plan's own: it asks the rule of a file's
// state (CKzFileChunkerCutShort.cpp), which the open asks too: whether a
// map's entries and the mark that ends them are there (judgeMap, through
// wholeMapAt), what follows the last map that reads (judgeRest, through
// judgeTail), and whether the zeros after a map that ended the file are a
// map's write past the end that a power loss took (lostMapWrite). The
// rules they follow together:
//
// What is a chunk of the file is decided by the chain of headers from the
// signature (CKzFileChunkerChain.cpp), never by what bytes look like:
// - a complete header on the chain (the real magic, its chunk within the
//   file) is a chunk of the file; nothing inside its extent ever is (a tag
//   may hold a whole VT5 file, maps and all);
// - a header that carries the not-complete mark, or whose lengths reach past
//   the end of the file, is stepped over whole: the bytes it claims are
//   never filed and never vouch for anything;
// - a header whose name field reaches past the end of the file claims the
//   rest of it, as one whose data does;
// - a map's own mark ends its last block: a map whose header's lengths end
//   it elsewhere (a damaged data length) ends at that mark, as the open
//   steps over it, and the chain goes on from there;
// - where no header lies where the chain leads (a damaged header, a cut
//   file) the chain breaks; the walk searches on for the next header and
//   goes on from there. A chunk found after a break is filed only when a
//   trusted map names it at its offset (the final attributes, the later
//   copies of tags: a finished file's map names them); then it replaces
//   one of the same name found before it;
// - the trusted maps are the one an open takes and the maps on the chain
//   that lie outside what those give other chunks; the extent a trusted map
//   gives a chunk is that chunk's, whatever its header says now, so a
//   chunk inside it that no trusted map names where it lies is not filed
//   (a tag holding a whole file, its header damaged). Only where the chain
//   breaks (a damaged header) or a header of the entry's name lies does an
//   entry give an extent: one that leads into another chunk, or to another
//   name's header, is a damaged entry, and the chain's chunk stays;
// - a header on an unbroken chain may be damaged within its block: a name
//   byte (the map names it under a name a byte or so away, no map gives
//   the header's name that place, and the map gives that name to another
//   chunk of it, or that name's earlier copy is one a map names, or two
//   maps name it so), or a length that keeps the chunk's end in its block (a
//   padded name field whose first part no longer ends on a block boundary,
//   or an entry's length that does where the header's does not). Such a
//   chunk the newest map names is told and not filed under any name, and
//   its bytes stay;
// - a header whose length a map gives longer, by blocks (lowered by whole
//   blocks, its end still lies on a boundary, and the chain may run on into
//   its own data), where the header's length leads to no chunk of the file
//   and the entry's to a header: told, whichever map says so (a repair's
//   map names it no more, the maps before it still do), never filed under
//   any length, its bytes kept;
// - a chunk told as one that does not read is filed under no length: an
//   older copy of its name, where there is one, is filed in its place, but
//   for a host's own value (a tag, as the caller tells them apart): beside
//   the newest state's other values its older value is a state no close
//   acknowledged, and it is left out. A host never takes a value out of its
//   state, so one some map names that the newest map does not was left out
//   so by a repair: told again, nothing of it filed; and one no map names
//   at all, before a map that reads, is a cut write-back's;
// - what no write of this library leaves where the chain breaks or stops
//   (a header whose magic is neither the real one, the unfinished mark nor
//   zeros; a chunk of one block under the unfinished mark, which its writer
//   puts down in one write with its magic) is kept, and told unless it is a
//   map's; so is a host's tag (or its list) a close left under the mark
//   (it holds them so, whatever their size, until it has synced them): of
//   one block, or larger with a complete chunk after it on its chain (a
//   writer killed while it wrote a chunk wrote nothing after it). Filed, a
//   list would name a tag whose bytes the file does not vouch for;
// - the newest map on the chain that reads is the state the file's writers
//   left, also when an open passes it over (a damaged entry, a damaged
//   trailer): its entries choose among copies of a name, and a damaged one
//   is mended from the chain. A later copy of a filed name that no map
//   names (a write-back cut before its map) is told; an older one is not;
// - what follows the last map on the chain that reads is judged by the one
//   rule the open and a write-back's open judge it by (judgeRest): where it
//   is what a write cut short leaves, that map is the file's state, and no
//   chunk of the write is filed (a later copy of a name, a new name: told
//   as a write-back's cut before its map, their bytes kept; a run after
//   this one knows them as a stretch between two maps where no map names
//   any chunk where it lies); the rest of it (a chunk under the unfinished
//   mark, zeros) is no damage to keep, but for a torn map the file was not
//   grown past (no append's, which a write-back's open does not cut
//   either): it stays, the new map goes after it, and it is told. Where it
//   is a later state (bytes no such write leaves), every byte of it stays,
//   the new map goes after it, and it is told;
// - a frame longer than its own bytes (the raw frame, or its zlib stream,
//   as the format describes frames) is filed as it is, and the complete
//   chunks its damaged length swallowed are told;
// - a header with the real magic whose lengths reach past the end of the
//   file (a copy cut inside its chunk, a damaged length) claims every place
//   after it: the new map goes after that claim, never inside it, and the
//   header takes the unfinished mark, so that the zeros between are no
//   chunk's bytes on any later run (markClaims); so also where the file
//   keeps no map. The repair's stamp inside the claims names the marks as
//   its own: a run after a repair stopped before its map plans as that
//   repair did (findStamp), a later run tells each such chunk as the
//   repair marked it, with the bytes the file held.
// Every complete chunk not filed is told, with its offset, and can be had
// back into a new file (the report's salvage path), never into this one.
// The map an open takes is the file as hosts saw it: each chunk it reads is
// kept as it reads, unless it lies inside another chunk of the file (bytes a
// host wrote, which then give way to the chain's chunk of that name). A
// chunk it reads from a place the repair may not file (inside a claimed
// extent) leaves the repair unable to tell: it then writes nothing. The file
// is never cut before a complete chunk, also one left out, nor before a
// chunk the newest map names whose header no longer reads (told), nor
// before the file's last map when its entries and end mark are there, nor
// before the last byte of a later state after the last map. What
// the repair writes over is its own: where the chain from the signature
// breaks and nothing but maps it reads and supersedes lies past the break,
// the new map goes at the break, over them (a map past a break is one the
// chain does not reach, and a write-back cut short after it would fall back
// to a map before the break); and what a repair stopped in its map's move
// left after the last chunk it filed (its room chunk, the map's copies)
// gives way to the new map, which finishes that move.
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

namespace {

// What the format says of its frames; set once, when the library loads.
std::atomic<const CKzFileChunker::SRepairFrames*> g_repairFrames{nullptr};

} // namespace

void CKzFileChunker::SetRepairFrames(const SRepairFrames* frames)
{
    g_repairFrames.store(frames);
}

const CKzFileChunker::SRepairFrames* CKzFileChunker::GetRepairFrames()
{
    return g_repairFrames.load();
}

int CKzFileChunker::RepairWalk::run()
{
    // Where the file's trailer says its map starts.
    unsigned char trailer[kTrailer];
    size_t got = 0;
    if (size >= kTrailer && c.m_Wrapper.ReadAt(size - kTrailer, trailer, kTrailer, nullptr, 0, &got) == KZ_OK &&
        got == kTrailer && std::memcmp(trailer, kMapSignature, 32) == 0)
        m_trailerAt = get64(trailer + 32);
    int r = walk();
    if (r != KZ_OK)
        return r;
    // Where the chain stops before the end of a file that ends in no
    // trailer, the rest may be a map's write past the end that a power loss
    // took after it kept the file's growth (the rule's lostMapWrite): then
    // the file is planned as it was before that write (walked again,
    // asStopped, that long).
    if (!asStopped && m_trailerAt == ~u64(0) && m_stop < size && c.lostMapWrite(m_stop, size)) {
        stopped.at = m_stop;
        replan = true;
        return KZ_OK;
    }
    r = findStamp();
    if (r != KZ_OK)
        return r;
    bool ends = false;
    r = readEndMap(ends);
    if (r != KZ_OK)
        return r;
    r = findLeftovers();
    if (r != KZ_OK)
        return r;
    for (size_t i = 0; i < links.size() && i < m_leftoverFrom; ++i)
        if (const Link& l = links[i]; l.complete()) {
            resume = std::max(resume, roundUp(l.end));
            if (l.chain == 0)
                m_resumeOnChain = std::max(m_resumeOnChain, roundUp(l.end));
            else if (l.name != kMapName)
                m_onlyMapsPast = false;
        }
    r = scanClaims();
    if (r != KZ_OK)
        return r;
    r = trust();
    if (r != KZ_OK)
        return r;
    r = judgeLastMap();
    if (r != KZ_OK)
        return r;
    findDamagedMaps();
    findDamagedHeaders();
    r = findSwallowedMaps();
    if (r != KZ_OK)
        return r;
    // What does not read is known before anything is chosen: it is filed
    // under no length.
    findUnread();
    findUnreadHostValues();
    // A chunk the caller found the format cannot use is one that does not
    // read: told, kept, and an older copy of its name chosen below.
    if (refused != ~u64(0)) {
        const size_t i = linkAt(refused);
        if (i != kNone && links[i].complete() && !m_unreadable[i])
            tellUnread(i, SRepairChunk::eRefused);
    }
    // What follows the last map that reads is judged before anything is
    // kept or chosen: a cut write's chunks are filed under no name, and
    // its leftovers are no damage to keep.
    r = judgeTail();
    if (r != KZ_OK)
        return r;
    r = findCutWrites();
    if (r != KZ_OK)
        return r;
    findCutHostValues();
    r = keepDamaged();
    if (r != KZ_OK)
        return r;
    r = select();
    if (r != KZ_OK)
        return r;
    r = tooLong();
    if (r != KZ_OK)
        return r;
    // The chain from the signature breaks, and past the break lie only maps
    // and what no complete header claims: what a map's move back leaves
    // when it stops between its second copy and its first (the chain ran
    // from the second copy into the old bytes before the first). A map the
    // file ends in is then not on the chain from the signature: a
    // write-back cut short later would fall back to a map before the
    // break. The new map goes where the chain breaks, over those maps (it
    // names what they name), so that the chain reaches it; and a file so
    // is never taken for right. Only over what the repair may take for its
    // own leftovers, though: maps it reads whose every entry it files as
    // they name it. A map past the break that does not read, or that names
    // a chunk the new map does not file there (a chunk whose header is
    // damaged: no complete header of its name reads where the map says),
    // holds bytes the repair cannot read, and they stay.
    bool bridge = chains > 1 && m_onlyMapsPast &&
                        std::all_of(filed.begin(), filed.end(),
                                    [&](const RepairChunk& f) { return f.at < m_resumeOnChain; }) &&
                        std::none_of(report.aUnread.begin(), report.aUnread.end(),
                                     [&](const SRepairChunk& u) { return u.uiOffset >= m_resumeOnChain; }) &&
                        !m_keptLastMap && m_keptFrom == ~u64(0) && mapsPastAreSuperseded() &&
                        wholeMapAt(breaks[1], nullptr) == kNoMark;
    // A later state after the last map that reads stays, and nothing is
    // moved over it.
    if (m_laterFrom != ~u64(0)) {
        bridge = false;
        keepLater();
    }
    if (bridge)
        resume = m_resumeOnChain;
    markClaims(bridge);
    exact = ends && !bridge && m_leftoverFrom == kNone && mapNamesExactly(endMap, filed);
    // A repair that stamped the file finished once each header it marks
    // carries the mark and a map that reads lies after its stamp (it went
    // after every claim): its map, or a later writer's. Otherwise what lies
    // after the stamp is that repair's own work, and the file is planned
    // again as that repair planned it, which writes what it would have.
    if (!asStopped && stopped.at != ~u64(0)) {
        bool finished = std::all_of(stopped.marks.begin(), stopped.marks.end(), [&](u64 at) {
            const size_t i = linkAt(at);
            return i != kNone && links[i].header.uiMagic == kUnfinishedMagic;
        });
        bool mapAfter = false;
        for (size_t i = 0; i < links.size() && i < m_mapReads.size(); ++i)
            mapAfter = mapAfter || (m_mapReads[i] && links[i].at > stopped.at);
        replan = !(finished && mapAfter);
    }
    return KZ_OK;
}

int CKzFileChunker::RepairWalk::walk()
{
    u64 from = 0;
    for (;;) {
        const unsigned chain = chains - 1;
        // A map's own mark ends its last block: one whose header's lengths
        // end it elsewhere (a damaged data length) ends where that mark
        // shows, as the open steps over such an older map (unnamedExtentEnd):
        // the chain goes on from there, so that the chunk after it (a later
        // map names it) is not taken for the map's bytes.
        u64 mapEnd = 0;
        const auto leadsOn = [&](u64 at) {
            ChainLink next;
            return at >= size || c.readLinkAt(at, size, next);
        };
        const u64 stop = c.walkChain(from, size, [&](const ChainLink& l) {
            links.push_back(Link{l.at, l.end, l.header, l.name, chain, l.pastEnd});
            if (l.name != kMapName || l.header.uiMagic != kMagic || l.pastEnd || l.end % kBlock == 0)
                return true;
            const u64 end = c.unnamedExtentEnd(l.at, size, size, leadsOn);
            if (end == 0 || end >= roundUp(l.end))
                return true;
            links.back().end = end;
            mapEnd = end;
            return false;
        });
        if (mapEnd != 0) {
            if (mapEnd >= size)
                return KZ_OK;
            from = mapEnd;
            continue;
        }
        if (stop >= size)
            return KZ_OK;
        // The chain breaks here: the next header further on starts another.
        // Headers whose lengths reach past the end count (they claim the
        // rest of the file), so that a cut chunk is never stepped into.
        ChainLink next;
        const int r = findLink(stop + 1, size, false, next);
        if (r < 0)
            return KZ_ERR_FAILED;
        if (r > 0) {
            m_stop = stop;
            return KZ_OK;
        }
        from = next.at;
        breaks.push_back(stop);
        ++chains;
    }
}

int CKzFileChunker::RepairWalk::findLink(u64 from, u64 limit, bool completeOnly, ChainLink& link)
{
    static constexpr size_t kWindow = 65536;
    if (m_window.empty())
        m_window.resize(kWindow);
    const auto read = [this](u64 pos, unsigned char* to, size_t n) {
        size_t got = 0;
        return c.m_Wrapper.ReadAt(pos, to, n, nullptr, 0, &got) == KZ_OK && got == n;
    };
    // The holes of a sparse file are stepped over, not read: the search
    // costs what the file's data does, not its length.
    HoleSkip skip(c.m_Wrapper);
    return ScanForMagic(from, limit, size, m_window.data(), kWindow, kWindow, read,
                        [&](u64 cand, const unsigned char* h, const unsigned char* end) {
                            // Most false candidates fail right here, on the bytes
                            // the window holds (the chain's own test): a hostile
                            // file full of magic numbers costs no read per byte.
                            if (completeOnly && h[3] != 0x0A)
                                return false;
                            size_t len = 0;
                            if (end - h >= 16 &&
                                linkTest(h, static_cast<size_t>(end - h), cand, size, len) == 0)
                                return false;
                            return c.readLinkAt(cand, size, link) &&
                                   (!completeOnly || (link.header.uiMagic == kMagic && !link.pastEnd));
                        },
                        skip);
}

void CKzFileChunker::RepairWalk::leaveOut(Why why, const std::string& claimant, u64 claimantAt, const Link* claim,
                                          const std::string& name, u64 at, u64 whole)
{
    // One group per claiming chunk (or break), in the order met.
    SRepairLeftOut* group = nullptr;
    for (SRepairLeftOut& g : report.aLeftOut)
        if (g.uiOffset == claimantAt && g.bBroken == (why == kBroken) && g.bMapped == (why == kMapped) &&
            g.bTooLong == (why == kTooLong) && g.bNewer == (why == kNewer) &&
            (why != kClaim || g.sName == claimant))
            group = &g;
    if (!group) {
        SRepairLeftOut g;
        g.sName = claimant;
        g.uiOffset = claimantAt;
        g.bBroken = why == kBroken;
        g.bMapped = why == kMapped;
        g.bTooLong = why == kTooLong;
        g.bNewer = why == kNewer;
        if (claim) {
            g.bUnfinished = claim->header.uiMagic == kUnfinishedMagic;
            g.bPastEnd = claim->pastEnd;
        }
        report.aLeftOut.push_back(std::move(g));
        group = &report.aLeftOut.back();
    }
    SRepairChunk chunk;
    chunk.sName = name;
    chunk.uiOffset = at;
    chunk.uiSize = whole;
    group->aChunks.push_back(std::move(chunk));
    ++group->uiChunks;
    ++report.uiLeftOut;
}

int CKzFileChunker::RepairWalk::scanClaims()
{
    // What a marked or cut header claims is searched for complete chunks:
    // none of them is filed, but the file is not cut before them, and they
    // are told. Inside one found, nothing more is looked for: its data is
    // its own. What a stopped repair's own room chunk claims (its copies
    // of a map, or what lay after the last complete chunk) is not searched:
    // the new map takes its place.
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (l.complete() || (m_leftoverFrom != kNone && i >= m_leftoverFrom))
            continue;
        const u64 limit = l.pastEnd ? size : l.end;
        u64 pos = l.at + 1;
        ChainLink found;
        for (;;) {
            const int r = findLink(pos, limit, true, found);
            if (r < 0)
                return KZ_ERR_FAILED;
            if (r > 0)
                break;
            resume = std::max(resume, roundUp(found.end));
            if (l.chain == 0)
                m_resumeOnChain = std::max(m_resumeOnChain, roundUp(found.end));
            else if (found.name != kMapName)
                m_onlyMapsPast = false;
            // A map is no chunk left out: the new map takes its place (a
            // repair before this one may have put it there).
            if (found.name != kMapName)
                leaveOut(kClaim, l.name, l.at, &l, found.name, found.at, found.end - found.at);
            pos = found.end;
        }
    }
    return KZ_OK;
}

size_t CKzFileChunker::RepairWalk::linkAt(u64 at) const
{
    const auto it =
        std::lower_bound(links.begin(), links.end(), at, [](const Link& l, u64 v) { return l.at < v; });
    return it != links.end() && it->at == at ? static_cast<size_t>(it - links.begin()) : kNone;
}

size_t CKzFileChunker::RepairWalk::linkAround(u64 at) const
{
    // The link whose extent holds at (links never overlap).
    const auto it =
        std::upper_bound(links.begin(), links.end(), at, [](u64 v, const Link& l) { return v < l.at; });
    if (it == links.begin())
        return kNone;
    const Link& l = *std::prev(it);
    return at < l.end ? static_cast<size_t>(std::prev(it) - links.begin()) : kNone;
}

size_t CKzFileChunker::RepairWalk::extentAround(u64 at) const
{
    // Few maps, each naming what it names once: a plain search.
    size_t best = kNone;
    for (size_t i = 0; i < m_extents.size(); ++i) {
        const Extent& e = m_extents[i];
        if (e.at < at && at < e.end && (best == kNone || e.end - e.at > m_extents[best].end - m_extents[best].at))
            best = i;
    }
    return best;
}

int CKzFileChunker::RepairWalk::readMapAt(const Link& m, ChunkMap& map)
{
    // A map is read and checked as an open reads one: its header where the
    // link is, the mark that ends its entries (its own last 40 bytes, where
    // a cut or a stray write lands first, may be damaged).
    if (!m.complete())
        return KZ_ERR_FAILED;
    return c.readMapChunk(m.at, size, false, map);
}

void CKzFileChunker::RepairWalk::addMap(const ChunkMap& map, u64 mapAt)
{
    // A trusted map vouches for the chunks its entries name at their
    // offsets with their sizes, and gives each entry its extent: bytes in
    // there are that chunk's, whatever its header says now. A damaged
    // header gives the extent from the map alone: at least the name and
    // the entry's size, up to the block where the next chunk may start.
    int wholeLengths = -1;  // wholeLengths(map), asked once when needed
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (e.uiOffset >= size)
            return;
        const size_t i = linkAt(e.uiOffset);
        const bool named = i != kNone && links[i].name == name;
        // A header whose length was lowered (by whole blocks its end stays
        // on a boundary, and the chain may run on into its own data, a
        // file it holds and that file's map): its extent is the entry's,
        // and it is told (findUnread), never filed.
        const bool shorter = named && shortened(i, e, map, mapAt, wholeLengths);
        if (shorter && std::none_of(m_shortened.begin(), m_shortened.end(),
                                    [&](const auto& s) { return s.first == i; }))
            m_shortened.emplace_back(i, e);
        if (!shorter && named && links[i].complete() && SizeAgrees(e, links[i].header)) {
            m_vouched[i] = 1;
            m_extents.push_back(Extent{e.uiOffset, links[i].end, std::string(name)});
            return;
        }
        // An entry that leads to no header of its name (an offset or a name
        // damaged), where the chain holds another header or runs on through
        // the place, is damage, not an extent: the chain's chunk of that
        // name stays. Only a header damaged itself (the chain breaks right
        // there) leaves the map alone to say what lies there.
        if (!named && !breaksAt(e.uiOffset))
            return;
        // A complete header of the name whose lengths lead on to a chunk
        // the same map names where it lies: the entry's size is the damage.
        if (!shorter && named && links[i].complete() && leadsOn(i, map))
            return;
        const u64 field =
            named && links[i].header.uiNameLength <= kMaxNameField ? links[i].header.uiNameLength : name.size();
        const u64 room = size - e.uiOffset;
        const u64 least = 16 + field;
        // An extent past the end of the file is no map's word on anything.
        if (least > room || e.uiSize > room - least)
            return;
        m_extents.push_back(Extent{e.uiOffset, std::min(roundUp(e.uiOffset + least + e.uiSize), size),
                                   std::string(name)});
    });
}

bool CKzFileChunker::RepairWalk::openNamed(const std::string& prefix,
                                           std::vector<SRepairReport::SRepairFiled>& out) const
{
    if (!m_opened)
        return false;
    m_openMap.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            out.push_back(SRepairReport::SRepairFiled{std::string(name), e.uiOffset, 0, 0});
    });
    return true;
}

int CKzFileChunker::RepairWalk::trust()
{
    // The map an open takes is the file as hosts saw it; then the maps on
    // the chain, the last first, each unless it lies inside what a map
    // trusted before gives another chunk (a map inside a tag is the tag's).
    m_vouched.assign(links.size(), 0);
    m_mapReads.assign(links.size(), 0);
    // Planned as a stopped repair planned: the map an open took then, of
    // the file as long as it was.
    u64 length = size;
    const int opened =
        ReadMapAside(c.m_Map, m_openMap, [&] { return c.readOpenMap(asStopped ? &length : nullptr); });
    if (opened == KZ_ERR_OUT_OF_MEMORY)
        return opened;
    m_opened = opened == KZ_OK;
    m_namedHere.assign(links.size(), 0);
    if (m_opened) {
        addMap(m_openMap, kOpenMap);
        markNames(m_openMap, kOpenMap);
    }
    bool newestSeen = false;
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (!it->complete() || it->name != kMapName || extentAround(it->at) != kNone)
            continue;
        ChunkMap map;
        const int r = readMapAt(*it, map);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        if (r != KZ_OK)
            continue;
        // (A map of nothing but the signature and maps, which the file goes
        // on after, is no state: a container cut short while being filled.)
        bool names = false;
        map.forEachDescending([&](std::string_view name, const SKzChunkMapMember&) {
            names = names || (name != kMapName && name != kSignatureName);
        });
        if (names || it == links.rbegin())
            m_mapReads[static_cast<size_t>(links.rend() - it) - 1] = 1;
        addMap(map, it->at);
        markNames(map, it->at);
        if (hostsOwn)
            map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
                if (hostsOwn(name) && m_hostNamed.find(name) == m_hostNamed.end())
                    m_hostNamed.emplace(std::string(name), e);
            });
        // The newest map that reads is the state the file's writers left,
        // also when the open passed it over: a damaged entry is mended from
        // the chain, and is no reason to go back to an older state.
        if (!newestSeen && (!m_opened || (c.m_uOpenMapEnd != 0 && it->at >= c.m_uOpenMapEnd))) {
            m_newest.swap(map);
            m_hasNewest = true;
            m_newestAt = it->at;
        }
        newestSeen = true;
    }
    return KZ_OK;
}

int CKzFileChunker::RepairWalk::select()
{
    struct Choice {
        size_t link;
        bool kept;
        SKzChunkMapMember entry;
    };
    std::map<std::string_view, Choice> chosen;
    // Why a complete chunk is not filed: inside what a trusted map gives
    // another chunk (the extent), or after a break where no map names it.
    std::vector<size_t> inside(links.size(), kNone);
    std::vector<char> excluded(links.size(), 0);
    // Along the chain the later copy of a name is the current one, as in a
    // map its writer would have written. After a break only a copy a map
    // vouches for is filed, and it replaces one found before.
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (!l.complete())
            continue;
        // The copies of a map a stopped repair wrote give way to the new
        // one; a map with a damaged name is no chunk.
        if (i >= m_leftoverFrom || m_damagedMap[i] || m_unreadable[i] || m_cutAt[i]) {
            excluded[i] = 1;
            continue;
        }
        // A chunk a trusted map names where it is stays a chunk, also inside
        // what a damaged entry of a map gives another.
        inside[i] = m_vouched[i] ? kNone : extentAround(l.at);
        if (inside[i] != kNone || (l.chain > 0 && !m_vouched[i])) {
            excluded[i] = 1;
            continue;
        }
        const auto [it, fresh] = chosen.try_emplace(std::string_view(l.name), Choice{i, false, {0, 0}});
        if (!fresh)
            it->second.link = i;
    }

    // What a map reads: the chunk a read of each entry finds (a read
    // resynchronises to the next chunk when the entry is off). An entry
    // that reads no chunk of its name is damage, mended from the chain.
    const auto take = [&](const ChunkMap& map, bool opened) {
        map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            SKzChunkHeader header;
            std::string found;
            u64 at = 0;
            if (c.locateChunk(e.uiOffset, size, header, found, at) != KZ_OK || found != name)
                return;
            const size_t i = linkAt(at);
            // A damaged header's bytes are filed under no name, nor a chunk
            // of a write-back cut before its map.
            if (i != kNone && (m_unreadable[i] || m_cutAt[i]))
                return;
            if (i != kNone && links[i].complete() && inside[i] == kNone) {
                const bool kept = at == e.uiOffset && SizeAgrees(e, links[i].header);
                chosen.insert_or_assign(std::string_view(links[i].name), Choice{i, kept, e});
                return;
            }
            // Inside a chunk of the file: a host's bytes, which give way to
            // the chain's chunk of that name.
            const size_t around = i != kNone ? i : linkAround(at);
            if (!opened ||
                (around != kNone && (links[around].complete() || inside[around] != kNone) && chosen.count(name)))
                return;
            report.aUndecided.emplace_back(name);
        });
    };
    // What the open reads stays as it reads; then the newest map, when the
    // open passed it over, gives the state the file's writers left.
    if (m_opened)
        take(m_openMap, true);
    if (m_hasNewest)
        take(m_newest, false);
    // A host's own value (a tag) whose newest copy does not read where the
    // newest map names it gets no older copy in its place: that older value
    // beside the values the newest state set with it is a state no close
    // acknowledged. It is filed under no name, and the older copy is not
    // told (a superseded copy, as any other). So on every run: the copy a
    // repair left out so is told again (findUnreadHostValues).
    if (hostsOwn)
        for (const SRepairChunk& u : report.aUnread)
            if (u.eUnread == SRepairChunk::eNamed && hostsOwn(u.sName)) {
                const auto it = chosen.find(std::string_view(u.sName));
                if (it != chosen.end() && links[it->second.link].at < u.uiOffset)
                    chosen.erase(it);
            }

    std::vector<char> taken(links.size(), 0);
    filed.reserve(chosen.size());
    for (const auto& [name, choice] : chosen) {
        const Link& l = links[choice.link];
        taken[choice.link] = 1;
        filed.push_back(RepairChunk{l.name, l.at, l.header, choice.kept, choice.entry});
    }
    std::sort(filed.begin(), filed.end(), [](const RepairChunk& a, const RepairChunk& b) { return a.at < b.at; });

    // Told: every complete chunk left out this way (a map is none: the new
    // map takes its place), but an older copy of a name whose later copy
    // is filed, which a writer's map would not name either.
    const auto filedAt = [&](const std::string& name) -> u64 {
        const auto it = chosen.find(std::string_view(name));
        return it == chosen.end() ? 0 : links[it->second.link].at;
    };
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (taken[i] || l.name == kMapName || !l.complete() || m_damagedMap[i] || m_unreadable[i])
            continue;
        if (m_cutAt[i]) {
            // A write-back's chunk that its map never named: a later copy
            // of a name filed, or a name no map names (told together, from
            // where that write-back began). Neither is part of the file.
            const u64 at = filedAt(l.name);
            if (at != 0 && at < l.at)
                leaveOut(kNewer, l.name, at, nullptr, l.name, l.at, l.whole());
            else
                leaveOut(kNewer, std::string(), m_cutAt[i], nullptr, l.name, l.at, l.whole());
            continue;
        }
        if (!excluded[i]) {
            // A later copy of a filed name that no map names: the newest
            // state a map vouches for stays, and this one is told.
            const u64 at = filedAt(l.name);
            if (at != 0 && at < l.at)
                leaveOut(kNewer, l.name, at, nullptr, l.name, l.at, l.whole());
            continue;
        }
        if (inside[i] == kNone && filedAt(l.name) > l.at)
            continue;
        if (inside[i] != kNone) {
            const Extent& e = m_extents[inside[i]];
            leaveOut(kMapped, e.name, e.at, nullptr, l.name, l.at, l.whole());
        } else {
            const u64 at = breaks[l.chain];
            // A trusted map may name the chunk whose header broke the chain.
            std::string claimant;
            for (const Extent& e : m_extents)
                if (e.at == at)
                    claimant = e.name;
            leaveOut(kBroken, claimant, at, nullptr, l.name, l.at, l.whole());
        }
    }
    return KZ_OK;
}

void CKzFileChunker::RepairWalk::findUnreadHostValues()
{
    // A host never takes a value out of its state: one a map names that the
    // newest map does not is one a repair left out, its copy where the last
    // map that names it puts it not reading (that repair's map is the newest
    // now). Told again as that repair told it, with that map's size, so that
    // every later run tells what the first did; its bytes stay where they
    // lie, before that map, and so before where any new map goes.
    const ChunkMap* newest = newestMap();
    if (!hostsOwn || !newest)
        return;
    SKzChunkMapMember e;
    for (const auto& [name, last] : m_hostNamed) {
        const u64 at = last.uiOffset;
        if (newest->get(name, e) || at >= size ||
            std::any_of(report.aUnread.begin(), report.aUnread.end(),
                        [at](const SRepairChunk& u) { return u.uiOffset == at; }))
            continue;
        const size_t i = linkAt(last.uiOffset);
        if (i != kNone && !m_unreadable[i] && links[i].complete() && links[i].name == name &&
            SizeAgrees(last, links[i].header))
            continue;
        SRepairChunk chunk;
        chunk.sName = name;
        chunk.uiOffset = last.uiOffset;
        chunk.uiSize = last.uiSize;
        chunk.eUnread = SRepairChunk::eNamed;
        report.aUnread.push_back(std::move(chunk));
        if (i != kNone)
            m_unreadable[i] = 1;
    }
}

void CKzFileChunker::RepairWalk::findCutHostValues()
{
    // A host never takes a value out of its state, and every finished
    // write's map names each value of it where it lies. A value whose name
    // no map names at all, before a map that reads, is then one a
    // write-back cut before its map wrote: a later write's map does not name
    // it (a later write-back's, or the repair's that told it so and added a
    // list after it). Filed, it would stand beside a state that never held
    // it. Told as a cut write-back's, from where that write-back began.
    if (!hostsOwn)
        return;
    size_t lastMap = kNone;
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].complete() && links[i].name == kMapName && m_mapReads[i])
            lastMap = i;
    std::vector<char> near(links.size(), 0);
    for (const OtherName& o : m_otherName)
        near[o.link] = 1;
    SKzChunkMapMember e;
    u64 began = 0;
    for (size_t i = 0; lastMap != kNone && i < lastMap; ++i) {
        const Link& l = links[i];
        if (!l.complete() || l.chain != 0)
            continue;
        if (l.name == kMapName) {
            if (m_mapReads[i])
                began = roundUp(l.end);
            continue;
        }
        if (began == 0 || m_cutAt[i] || m_namedHere[i] || near[i] || m_unreadable[i] || m_damagedMap[i] ||
            !hostsOwn(l.name) || m_hostNamed.count(l.name) || (m_opened && m_openMap.get(l.name, e)) ||
            extentAround(l.at) != kNone)
            continue;
        m_cutAt[i] = began;
    }
}

int CKzFileChunker::RepairWalk::tooLong()
{
    // A frame's own bytes end where its frame ends: after the raw frame, or
    // at the end of its zlib stream. A filed frame whose length runs on past
    // that has a damaged length, which may have swallowed complete chunks
    // after it: those are told. The format says what a frame is.
    const SRepairFrames* frames = g_repairFrames.load();
    if (!frames || !frames->szPrefix || !frames->pfnShape)
        return KZ_OK;
    const std::string_view prefix(frames->szPrefix);
    const auto isFrame = [&](const RepairChunk& f) { return std::string_view(f.name).substr(0, prefix.size()) == prefix; };
    if (prefix.empty() || std::none_of(filed.begin(), filed.end(), isFrame))
        return KZ_OK;
    SRepairFrameShape shape;
    int r = KZ_ERR_FAILED;
    {
        // The format reads what it needs through the map the repair would write.
        MapAside aside(c.m_Map);
        for (const RepairChunk& f : filed)
            c.m_Map.set(f.name, SKzChunkMapMember{f.at, 16 + f.header.uiNameLength + f.header.uiDataLength});
        try {
            r = frames->pfnShape(c, shape);
        } catch (const std::bad_alloc&) {
            r = KZ_ERR_OUT_OF_MEMORY;
        } catch (...) {
            r = KZ_ERR_FAILED;
        }
        c.m_bSizeKnown = false;
    }
    if (r == KZ_ERR_OUT_OF_MEMORY)
        return r;
    if (r != KZ_OK || shape.uiFrame == 0 || shape.uiFrame > kMaxData || shape.uiHead > kBlock)
        return KZ_OK;  // nothing known of the frames' length
    const u64 bound = shape.uiHead + (shape.bDeflated ? static_cast<u64>(compressBound(static_cast<uLong>(shape.uiFrame)))
                                                      : shape.uiFrame);
    // Whether a complete chunk starts on a block in [from, limit): chunks
    // start on blocks, so only there can one hide in a frame's data. The
    // four bytes of the magic are read on each block, and a header only
    // where they are the magic; a stream that ends in the block it starts
    // in reads nothing. KZ_OK when one does, 1 when none does,
    // KZ_ERR_FAILED when the file cannot be read.
    const auto chunkOnBlock = [this](u64 from, u64 limit) {
        for (u64 b = roundUp(from); b < limit && b < size && size - b >= 16; b += kBlock) {
            unsigned char magic[4];
            size_t got = 0;
            if (c.m_Wrapper.ReadAt(b, magic, sizeof magic, nullptr, 0, &got) != KZ_OK || got != sizeof magic)
                return KZ_ERR_FAILED;
            ChainLink l;
            if (get32(magic) == kMagic && c.readLinkAt(b, size, l) && l.header.uiMagic == kMagic && !l.pastEnd)
                return KZ_OK;
        }
        return 1;
    };
    for (RepairChunk& f : filed) {
        if (!isFrame(f) || f.header.uiDataLength <= shape.uiHead)
            continue;
        const u64 data = f.at + 16 + f.header.uiNameLength;
        const u64 length = f.header.uiDataLength;
        const u64 limit = data + length;
        u64 own = shape.uiHead + shape.uiFrame;
        if (shape.bDeflated) {
            // Within the largest stream a frame may take, the length is
            // suspect only when a complete chunk starts on a block after the
            // stream's start, and the stream is inflated only then.
            bool suspect = length > bound;
            if (!suspect) {
                const int got = chunkOnBlock(data + shape.uiHead + 1, limit);
                if (got < 0)
                    return KZ_ERR_FAILED;
                suspect = got == 0;
            }
            if (!suspect)
                continue;
            u64 used = 0;
            // A stream that does not end whole: its own bytes end at its
            // first block, and the search starts there.
            own = streamEnd(data + shape.uiHead, length - shape.uiHead, shape.uiFrame, used) ? shape.uiHead + used
                                                                                          : shape.uiHead;
        }
        if (length <= own)
            continue;
        const size_t i = linkAt(f.at);
        ChainLink found;
        for (u64 pos = data + own; pos < limit;) {
            const int got = findLink(pos, limit, true, found);
            if (got < 0)
                return KZ_ERR_FAILED;
            if (got > 0)
                break;
            if (found.name != kMapName) {
                leaveOut(kTooLong, f.name, f.at, i != kNone ? &links[i] : nullptr, found.name, found.at,
                         found.end - found.at);
                if (own > shape.uiHead || !shape.bDeflated)
                    f.ownData = own;
            }
            pos = found.end;
        }
    }
    return KZ_OK;
}

bool CKzFileChunker::RepairWalk::streamEnd(u64 at, u64 length, u64 frame, u64& used)
{
    // Inflated in pieces into a scratch buffer; the stream must give the
    // whole frame and no more.
    static constexpr size_t kPiece = 65536;
    std::vector<unsigned char> in(kPiece), out(kPiece);
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (inflateInit(&z) != Z_OK)
        return false;
    bool ended = false;
    u64 read = 0;
    for (;;) {
        if (z.avail_in == 0) {
            if (read >= length)
                break;
            const size_t n = static_cast<size_t>(std::min<u64>(kPiece, length - read));
            size_t got = 0;
            if (c.m_Wrapper.ReadAt(at + read, in.data(), n, nullptr, 0, &got) != KZ_OK || got != n)
                break;
            read += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(kPiece);
        const int r = inflate(&z, Z_NO_FLUSH);
        if (r == Z_STREAM_END) {
            ended = z.total_out == frame;
            break;
        }
        // No progress with input left, a damaged stream, or more than a frame.
        if ((r != Z_OK && r != Z_BUF_ERROR) || (r == Z_BUF_ERROR && z.avail_in != 0) || z.total_out > frame)
            break;
    }
    used = z.total_in;
    inflateEnd(&z);
    return ended;
}

CKzFileChunker::RepairWalk::MarkState CKzFileChunker::RepairWalk::wholeMapAt(u64 at, ChunkMap* out, u64 limit)
{
    // A map's entries and the place where they end are the state its
    // writer left, whatever its header's lengths now say and wherever the
    // file ends after them; judged as an open judges a map that does not
    // read (judgeMap): the mark whole, or other bytes where it goes (the
    // map was written, and damaged since), keep the map; zeros there (a
    // write torn before its end) do not. The entries are read no further
    // than entries of the chunks the chain holds can reach, nor past
    // `limit` (bytes past it count as zeros).
    if (m_entriesBound == 0) {
        // Computed once: the links are what the walk found.
        m_entriesBound = 2 * kTrailer + kBlock;
        for (const Link& l : links)
            m_entriesBound += l.name.size() + 16;
    }
    MapEnd judged = MapEnd::kNone;
    if (c.judgeMap(at, std::min(limit, size), m_entriesBound, judged, out) != KZ_OK)
        return kNoMark;
    return judged == MapEnd::kWhole ? kMarkWhole : judged == MapEnd::kDamaged ? kMarkDamaged : kNoMark;
}

bool CKzFileChunker::RepairWalk::checksAgainstChain(const ChunkMap& map) const
{
    // Every chunk it names is a complete header of that name at that
    // offset, whose lengths agree with the entry.
    bool checks = true;
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        const size_t i = linkAt(e.uiOffset);
        if (i == kNone || links[i].name != name || !links[i].complete() ||
            (name != kMapName && !SizeAgrees(e, links[i].header)))
            checks = false;
    });
    return checks;
}

int CKzFileChunker::RepairWalk::judgeLastMap()
{
    m_damagedMap.assign(links.size(), 0);
    // The last map of the file when no read takes it: the one the trailer
    // names (its header damaged, or the mark ending its entries), the
    // damaged header the chain stops at, or the last map on the chain, cut
    // after that mark. When its entries and mark
    // are there (the mark whole or damaged, not the zeros a torn write
    // leaves), nothing is written over it, and its entries are the newest
    // state: where they check against the chain it is the state filed,
    // else what it names that does not read is told.
    std::vector<u64> candidates;
    if (m_trailerAt < size)
        candidates.push_back(m_trailerAt);
    // Where the chain stops with nothing after it: a map whose header is
    // damaged in a file cut after its mark.
    if (m_stop < size && m_stop != m_trailerAt)
        candidates.push_back(m_stop);
    // A last chunk with the real magic whose lengths reach past the end
    // (its header damaged, or the file cut inside it): the last map header
    // inside what it claims, then that chunk itself (a map whose name is
    // damaged). One with the unfinished mark is a writer's last chunk,
    // which nothing follows. So too the first chunk after the last map on
    // the chain whose header is not as its writer left it (a length that
    // swallowed the headers after it, up to a map cut after its mark), as
    // the open judges the chain.
    size_t swallowing = kNone;
    if (!links.empty() && links.back().pastEnd && links.back().header.uiMagic == kMagic) {
        swallowing = links.size() - 1;
    } else if (std::any_of(links.begin(), links.end(), [](const Link& l) { return l.name == kMapName; })) {
        for (size_t i = links.size(); i-- > 0 && links[i].name != kMapName;)
            if (links[i].complete() && !c.headerAsWritten(links[i].at, size, links[i].name, links[i].header))
                swallowing = i;
    }
    if (swallowing != kNone) {
        const Link& last = links[swallowing];
        u64 inner = ~u64(0);
        ChainLink found;
        for (u64 pos = last.at + 1; pos < size;) {
            const int r = findLink(pos, size, false, found);
            if (r < 0)
                return KZ_ERR_FAILED;
            if (r > 0)
                break;
            if (found.name == kMapName)
                inner = found.at;
            pos = found.at + 1;
        }
        if (inner != ~u64(0) && inner != m_trailerAt)
            candidates.push_back(inner);
        if (last.pastEnd && last.at != m_trailerAt)
            candidates.push_back(last.at);
    }
    for (auto it = links.rbegin(); it != links.rend(); ++it)
        if (it->name == kMapName) {
            if (it->at != m_trailerAt)
                candidates.push_back(it->at);
            break;
        }
    // A map kept so by an earlier run, its name damaged (its chunk whole
    // since the map after it grew the file): its bytes are a map's entries
    // and the mark naming its own offset, no chunk to file.
    if (links.size() >= 2 && links.back().complete() && links.back().name == kMapName &&
        links.back().at == m_trailerAt) {
        const size_t before = links.size() - 2;
        const Link& l = links[before];
        if (l.complete() && l.name != kMapName && wholeMapAt(l.at, nullptr) != kNoMark)
            m_damagedMap[before] = 1;
    }
    for (const u64 at : candidates) {
        // What a stopped repair left (its copies of a map) gives way to
        // the new map.
        if (m_leftoverFrom != kNone && at >= links[m_leftoverFrom].at)
            continue;
        const size_t i = linkAt(at);
        if (i != kNone && links[i].complete() && links[i].name == kMapName) {
            ChunkMap map;
            const int r = readMapAt(links[i], map);
            if (r == KZ_ERR_OUT_OF_MEMORY)
                return r;
            if (r == KZ_OK)
                continue;  // a map that reads: the walk has it
        }
        ChunkMap map;
        if (wholeMapAt(at, &map) == kNoMark)
            continue;
        m_keptLastMap = true;
        m_keptMapAt = at;
        // Its chunk, whole but under a damaged name, is no chunk to file
        // either, on this run as on every later one: a map may not name it
        // (such a name need not even come back from a map: a "!" in it ends
        // the entry), and the new map, which goes after it, is then the one
        // a later run finds right.
        if (i != kNone && links[i].complete() && links[i].name != kMapName)
            m_damagedMap[i] = 1;
        resume = std::max(resume, roundUp(size));
        // Its header (damaged) may claim a little past the end of the file:
        // the new map goes after that claim (nearClaimEnd).
        if (i != kNone)
            resume = std::max(resume, nearClaimEnd(links[i]));
        m_newest.swap(map);
        m_hasNewest = true;
        m_newestAt = at;
        m_lastMapChecks = checksAgainstChain(m_newest);
        return KZ_OK;
    }
    return KZ_OK;
}

u64 CKzFileChunker::RepairWalk::nearClaimEnd(const Link& l) const
{
    // The new map goes after such a claim, where the chain leads, not
    // inside it. A claim far past the end holds the new map inside it for
    // good, and a later run finds that map where the trailer says.
    if (!l.pastEnd || l.header.uiDataLength > kNearClaim)
        return 0;
    const u64 claim = l.at + 16 + l.header.uiNameLength + l.header.uiDataLength;
    return claim > size && claim - size <= kNearClaim ? roundUp(claim) : 0;
}

const CKzFileChunker::ChunkMap* CKzFileChunker::RepairWalk::newestMap() const
{
    return m_hasNewest ? &m_newest : m_opened ? &m_openMap : nullptr;
}

bool CKzFileChunker::RepairWalk::mapsPastAreSuperseded()
{
    // Every complete chunk past the chain's break is a map (the caller
    // knows): each must read, and name each chunk where the new map files it.
    // Sorted by name, the first of a name kept (a map's lookup, without a
    // tree of nodes).
    std::vector<std::pair<std::string_view, size_t>> at;
    at.reserve(filed.size());
    for (size_t i = 0; i < filed.size(); ++i)
        at.emplace_back(std::string_view(filed[i].name), i);
    std::sort(at.begin(), at.end(), [](const auto& a, const auto& b) { return a < b; });
    at.erase(std::unique(at.begin(), at.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
             at.end());
    for (const Link& l : links) {
        if (l.chain == 0 || !l.complete() || l.name != kMapName)
            continue;
        ChunkMap map;
        if (readMapAt(l, map) != KZ_OK)
            return false;
        bool same = true;
        map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            if (name == kMapName)
                return;
            const auto it = std::lower_bound(at.begin(), at.end(), name,
                                             [](const auto& a, std::string_view n) { return a.first < n; });
            if (it == at.end() || it->first != name || filed[it->second].at != e.uiOffset)
                same = false;
        });
        if (!same)
            return false;
    }
    return true;
}

int CKzFileChunker::RepairWalk::findLeftovers()
{
    // A repair stopped after its map's first copy was on the disk (killed,
    // or its sync or cut refused) leaves, after the last chunk it filed, its
    // room chunk (or the copy after that chunk, and a room chunk between it
    // and the first copy), then the first copy, which ends the file and
    // names what a clean run names. A second run finishes the move: its map
    // goes where those start, as the stopped run's second copy did. The
    // room chunk is what tells them: maps alone, however alike, are a
    // writer's (one that opened the file and closed it without a change
    // leaves two equal maps side by side), and the file's.
    if (chains != 1 || links.size() < 3)
        return KZ_OK;
    const Link& last = links.back();
    // Stopped again, in the run that was to finish the move, right after
    // its own room chunk went down where the copy after the last chunk
    // lay: that chunk claims the rest of the file (its first copy was never
    // written), and what it claims (the first run's room and first copy,
    // which the open may still read) is the repairs' own.
    if (last.header.uiMagic == kUnfinishedMagic && last.pastEnd && last.name == kRoomName) {
        m_leftoverFrom = links.size() - 1;
        return KZ_OK;
    }
    if (!last.complete() || last.name != kMapName || last.end != size)
        return KZ_OK;
    ChunkMap copy;
    int r = readMapAt(last, copy);
    if (r != KZ_OK)
        return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_OK;
    const auto entriesOf = [](const ChunkMap& map) {
        std::vector<std::pair<std::string, SKzChunkMapMember>> all;
        map.forEachDescending(
            [&](std::string_view name, const SKzChunkMapMember& e) { all.emplace_back(std::string(name), e); });
        return all;
    };
    // The room chunk right before the copy the file ends in.
    const size_t roomAt = links.size() - 2;
    const Link& room = links[roomAt];
    if (room.header.uiMagic != kUnfinishedMagic || room.pastEnd || room.name != kRoomName)
        return KZ_OK;
    size_t first = roomAt;
    // The copy after the last chunk filed, right before the room chunk: it
    // names what the copy the file ends in names.
    const Link& l = links[roomAt - 1];
    if (l.complete() && l.name == kMapName && roundUp(l.end) == room.at) {
        ChunkMap earlier;
        r = readMapAt(l, earlier);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        const auto entries = entriesOf(copy);
        const auto same = entriesOf(earlier);
        if (r == KZ_OK && same.size() == entries.size() &&
            std::equal(same.begin(), same.end(), entries.begin(), [](const auto& a, const auto& b) {
                return a.first == b.first && a.second.uiOffset == b.second.uiOffset &&
                       a.second.uiSize == b.second.uiSize;
            }))
            first = roomAt - 1;
    }
    if (first == 0)
        return KZ_OK;
    m_leftoverFrom = first;
    return KZ_OK;
}

int CKzFileChunker::RepairWalk::readEndMap(bool& ends)
{
    u64 at = 0;
    ends = false;
    if (!c.endsInMap(size, at))
        return KZ_OK;
    const int r = ReadMapAside(c.m_Map, endMap, [this] { return c.readChunkMap(); });
    if (r == KZ_ERR_OUT_OF_MEMORY)
        return r;
    ends = r == KZ_OK;
    return KZ_OK;
}

bool CKzFileChunker::mapNamesExactly(const ChunkMap& map, const std::vector<RepairChunk>& found)
{
    // The chunk filed under each name, against the map: the same offset and
    // a size that agrees. The map's own chunk is no entry of a map; the
    // signature chunk need not be one.
    std::map<std::string_view, const RepairChunk*> current;
    for (const RepairChunk& c : found)
        if (c.name != kMapName)
            current[c.name] = &c;
    size_t named = 0;
    bool exact = true;
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& m) {
        if (!exact || name == kMapName)
            return;
        const auto it = current.find(name);
        if (it == current.end()) {
            exact = false;
            return;
        }
        exact = it->second->at == m.uiOffset && SizeAgrees(m, it->second->header);
        ++named;
    });
    if (!exact)
        return false;
    const size_t signature = current.count(std::string_view(kSignatureName));
    SKzChunkMapMember sig;
    const bool sigNamed = map.get(kSignatureName, sig);
    return named + (signature && !sigNamed ? 1 : 0) == current.size();
}
