// The repair's plan: which chunks a new map files and which it leaves out.
//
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
//   (a tag holding a whole file, its header damaged);
// - a frame longer than the attributes allow is filed as it is, and the
//   complete chunks its damaged length swallowed are told.
// Every complete chunk not filed is told, with its offset, and can be had
// back into a new file (the report's salvage path), never into this one.
// The map an open takes is the file as hosts saw it: each chunk it reads is
// kept as it reads, unless it lies inside another chunk of the file (bytes a
// host wrote, which then give way to the chain's chunk of that name). A
// chunk it reads from a place the repair may not file (inside a claimed
// extent) leaves the repair unable to tell: it then writes nothing. The file
// is never cut before a complete chunk, also one left out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/CKzFileChunkerRepairWalk.h"
#include "vt5file/KzVT5Names.h"
#include "vt5file/CKzVT5InputFile.h"
#include "vt5file/IKzImageFile.h"

#include <zlib.h>

using namespace vt5_chunk_detail;
using namespace vt5_repair_detail;

int CKzFileChunker::RepairWalk::run()
{
    int r = walk();
    if (r != KZ_OK)
        return r;
    bool ends = false;
    r = readEndMap(ends);
    if (r != KZ_OK)
        return r;
    for (const Link& l : links)
        if (l.complete())
            resume = std::max(resume, roundUp(l.end));
    r = scanClaims();
    if (r != KZ_OK)
        return r;
    r = trust();
    if (r != KZ_OK)
        return r;
    r = select();
    if (r != KZ_OK)
        return r;
    r = tooLong();
    if (r != KZ_OK)
        return r;
    exact = ends && mapNamesExactly(endMap, filed);
    return KZ_OK;
}

int CKzFileChunker::RepairWalk::walk()
{
    u64 from = 0;
    for (;;) {
        const unsigned chain = chains - 1;
        const u64 stop = c.walkChain(from, size, [&](const ChainLink& l) {
            links.push_back(Link{l.at, l.end, l.header, l.name, chain, l.pastEnd});
            return true;
        });
        if (stop >= size)
            return KZ_OK;
        // The chain breaks here: the next header further on starts another.
        // Headers whose lengths reach past the end count (they claim the
        // rest of the file), so that a cut chunk is never stepped into.
        ChainLink next;
        const int r = findLink(stop + 1, size, false, next);
        if (r < 0)
            return KZ_ERR_FAILED;
        if (r > 0)
            return KZ_OK;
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
                        });
}

void CKzFileChunker::RepairWalk::leaveOut(Why why, const std::string& claimant, u64 claimantAt, const Link* claim,
                                          const std::string& name, u64 at, u64 whole)
{
    // One group per claiming chunk (or break), in the order met.
    SRepairLeftOut* group = nullptr;
    for (SRepairLeftOut& g : report.aLeftOut)
        if (g.uiOffset == claimantAt && g.bBroken == (why == kBroken) && g.bMapped == (why == kMapped) &&
            g.bTooLong == (why == kTooLong) && (why != kClaim || g.sName == claimant))
            group = &g;
    if (!group) {
        SRepairLeftOut g;
        g.sName = claimant;
        g.uiOffset = claimantAt;
        g.bBroken = why == kBroken;
        g.bMapped = why == kMapped;
        g.bTooLong = why == kTooLong;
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
    // its own.
    for (const Link& l : links) {
        if (l.complete())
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
    // link is, its own trailer before its entries.
    if (!m.complete())
        return KZ_ERR_FAILED;
    return c.readMapChunk(m.at, size, false, map);
}

void CKzFileChunker::RepairWalk::addMap(const ChunkMap& map)
{
    // A trusted map vouches for the chunks its entries name at their
    // offsets with their sizes, and gives each entry its extent: bytes in
    // there are that chunk's, whatever its header says now. A damaged
    // header gives the extent from the map alone: at least the name and
    // the entry's size, up to the block where the next chunk may start.
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (e.uiOffset >= size)
            return;
        const size_t i = linkAt(e.uiOffset);
        const bool named = i != kNone && links[i].name == name;
        if (named && links[i].complete() && SizeAgrees(e, links[i].header)) {
            m_vouched[i] = 1;
            m_extents.push_back(Extent{e.uiOffset, links[i].end, std::string(name)});
            return;
        }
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

int CKzFileChunker::RepairWalk::trust()
{
    // The map an open takes is the file as hosts saw it; then the maps on
    // the chain, the last first, each unless it lies inside what a map
    // trusted before gives another chunk (a map inside a tag is the tag's).
    m_vouched.assign(links.size(), 0);
    const int opened = ReadMapAside(c.m_Map, m_openMap, [this] { return c.readOpenMap(); });
    if (opened == KZ_ERR_OUT_OF_MEMORY)
        return opened;
    m_opened = opened == KZ_OK;
    if (m_opened)
        addMap(m_openMap);
    for (auto it = links.rbegin(); it != links.rend(); ++it) {
        if (!it->complete() || it->name != kMapName || extentAround(it->at) != kNone)
            continue;
        ChunkMap map;
        const int r = readMapAt(*it, map);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        if (r == KZ_OK)
            addMap(map);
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

    // What the open reads stays as it reads.
    if (m_opened) {
        m_openMap.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            // The chunk a read of this entry finds (a read resynchronises
            // to the next chunk when the entry is off); none: it does not read.
            SKzChunkHeader header;
            std::string found;
            u64 at = 0;
            if (c.locateChunk(e.uiOffset, size, header, found, at) != KZ_OK || found != name)
                return;
            const size_t i = linkAt(at);
            if (i != kNone && links[i].complete() && inside[i] == kNone) {
                const bool kept = at == e.uiOffset && SizeAgrees(e, links[i].header);
                chosen.insert_or_assign(std::string_view(links[i].name), Choice{i, kept, e});
                return;
            }
            // Inside a chunk of the file: a host's bytes, which give way to
            // the chain's chunk of that name.
            const size_t around = i != kNone ? i : linkAround(at);
            if (around != kNone && (links[around].complete() || inside[around] != kNone) && chosen.count(name))
                return;
            report.aUndecided.emplace_back(name);
        });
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
    // map takes its place).
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (!excluded[i] || taken[i] || l.name == kMapName)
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

int CKzFileChunker::RepairWalk::tooLong()
{
    // A frame's length follows from the attributes: the time and one frame
    // (raw), or no more than the largest deflated stream of one frame. A
    // filed frame longer than that has a damaged length, which may have
    // swallowed complete chunks after it: those are told.
    static constexpr std::string_view kFramePrefix = vt5names::kFrame;
    bool frames = false;
    for (const RepairChunk& f : filed)
        frames = frames || std::string_view(f.name).substr(0, kFramePrefix.size()) == kFramePrefix;
    if (!frames)
        return KZ_OK;
    SKzImageAttributes a;
    std::memset(&a, 0, sizeof a);
    a.ePixelType = 1;
    ChunkMap scratch;
    int r = KZ_ERR_FAILED;
    {
        MapAside aside(c.m_Map);
        for (const RepairChunk& f : filed)
            if (f.name == vt5names::kAttributesLV || f.name == vt5names::kAttributes)
                c.m_Map.set(f.name, SKzChunkMapMember{f.at, 16 + f.header.uiNameLength + f.header.uiDataLength});
        SKzChunkMapMember m;
        if (c.m_Map.get(vt5names::kAttributesLV, m))
            r = CKzVT5InputFile_V03::ReadLiteAttributes(c, a);
        else if (c.m_Map.get(vt5names::kAttributes, m))
            r = CKzVT5InputFile_V02::ReadXmlAttributes(c, a);
        c.m_bSizeKnown = false;
    }
    if (r == KZ_ERR_OUT_OF_MEMORY)
        return r;
    const u64 frame = static_cast<u64>(a.uiWidthBytes) * a.uiHeight;
    if (r != KZ_OK || frame == 0)
        return KZ_OK;  // nothing known of the frames' length
    const u64 allowed = 8 + (a.eCompression != 0 ? frame
                                                 : static_cast<u64>(compressBound(static_cast<uLong>(frame))));
    for (const RepairChunk& f : filed) {
        if (std::string_view(f.name).substr(0, kFramePrefix.size()) != kFramePrefix ||
            f.header.uiDataLength <= allowed)
            continue;
        const u64 from = f.at + 16 + f.header.uiNameLength + allowed;
        const u64 limit = f.at + 16 + f.header.uiNameLength + f.header.uiDataLength;
        const size_t i = linkAt(f.at);
        ChainLink found;
        for (u64 pos = from; pos < limit;) {
            const int got = findLink(pos, limit, true, found);
            if (got < 0)
                return KZ_ERR_FAILED;
            if (got > 0)
                break;
            if (found.name != kMapName)
                leaveOut(kTooLong, f.name, f.at, i != kNone ? &links[i] : nullptr, found.name, found.at,
                         found.end - found.at);
            pos = found.end;
        }
    }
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
