// Rebuilding the chunk map of a file whose writer stopped before finishing
// it, or whose map is damaged.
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
#include "vt5file/KzVT5Names.h"
#include "vt5file/CKzVT5InputFile.h"
#include "vt5file/IKzImageFile.h"

#include <zlib.h>

using namespace vt5_chunk_detail;


namespace {

bool SizeAgrees(const SKzChunkMapMember& entry, const SKzChunkHeader& header)
{
    // A writer's map gives the data length, a rebuilt one the whole chunk's.
    return entry.uiSize == header.uiDataLength || entry.uiSize == 16 + header.uiNameLength + header.uiDataLength;
}

// Puts a container's map aside while another map is read into its place,
// and back afterwards, also when memory runs out on the way.
struct MapAside {
    CKzFileChunkerMap& map;
    CKzFileChunkerMap saved;
    explicit MapAside(CKzFileChunkerMap& m) : map(m) { saved.swap(map); }
    ~MapAside() { map.swap(saved); }
    MapAside(const MapAside&) = delete;
    MapAside& operator=(const MapAside&) = delete;
};

// What `read` (a read of a map into `map`) gives, taken into `out`, with
// `map` as it was before.
template <class Read>
int ReadMapAside(CKzFileChunkerMap& map, CKzFileChunkerMap& out, Read&& read)
{
    MapAside aside(map);
    const int r = read();
    out.swap(map);
    return r;
}

}  // namespace

struct KZ_HIDDEN CKzFileChunker::RepairChunk {
    std::string name;
    u64 at;
    SKzChunkHeader header;
    bool kept;                // as the map an open takes names it
    SKzChunkMapMember entry;  // that entry
};

struct KZ_HIDDEN CKzFileChunker::RepairWalk {
    // A header on the chain, or on a chain found after a break.
    struct Link {
        u64 at;
        u64 end;  // end of the data; the end of the file when pastEnd
        SKzChunkHeader header;
        std::string name;
        unsigned chain;  // 0 from the signature, one more after each break
        bool pastEnd;
        bool complete() const { return header.uiMagic == kMagic && !pastEnd; }
        u64 whole() const { return end - at; }
    };
    // What a map the repair trusts gives a chunk: its place and extent.
    struct Extent {
        u64 at, end;
        std::string name;
    };

    RepairWalk(CKzFileChunker& container, u64 fileSize) : c(container), size(fileSize) {}

    // Walks the file and decides what a new map names. 0, -9 when the file
    // cannot be read, -3 when memory runs out.
    int run();

    CKzFileChunker& c;
    const u64 size;
    std::vector<Link> links;
    unsigned chains = 1;
    // Per chain after the first: where the chain before it broke.
    std::vector<u64> breaks{0};
    // What a new map names, in file order.
    std::vector<RepairChunk> filed;
    // Where a new map goes: after every complete chunk, also those left out.
    u64 resume = 0;
    // Left out, and what the repair could not tell.
    SRepairReport report;
    // The file ends in a map that names exactly what would be filed.
    bool exact = false;
    // That map.
    ChunkMap endMap;

private:
    static constexpr size_t kNone = ~size_t(0);
    enum Why { kClaim, kBroken, kMapped, kTooLong };

    int walk();
    int findLink(u64 from, u64 limit, bool completeOnly, ChainLink& link);
    int scanClaims();
    int trust();
    void addMap(const ChunkMap& map);
    // Reads and parses the map chunk of link `m`: every map the walk reads
    // goes through here.
    int readMapAt(const Link& m, ChunkMap& map);
    int select();
    // Complete chunks inside filed frames longer than a frame may be.
    int tooLong();
    size_t linkAt(u64 at) const;
    size_t linkAround(u64 at) const;
    // The extent a trusted map gives another chunk around at (at lies
    // strictly inside it), or kNone.
    size_t extentAround(u64 at) const;
    // The map the file ends in, when it does (ends), into endMap.
    int readEndMap(bool& ends);
    void leaveOut(Why why, const std::string& claimant, u64 claimantAt, const Link* claim, const std::string& name,
                  u64 at, u64 whole);

    std::vector<unsigned char> m_window;
    std::vector<Extent> m_extents;
    std::vector<char> m_vouched;
    // The map an open takes, when it takes one.
    ChunkMap m_openMap;
    bool m_opened = false;
};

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

int CKzFileChunker::CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress)
{
    return CreateMissingChunkMap(chunkFn, user, progress, nullptr);
}

int CKzFileChunker::CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress, SRepairReport* report)
{
    SRepairReport scratch;
    SRepairReport& told = report ? *report : scratch;
    const std::wstring salvageTo = told.wsSalvageTo;
    told = SRepairReport();
    told.wsSalvageTo = salvageTo;
    const bool salvage = !salvageTo.empty();
    if (!m_bOpen || m_bFinalized)
        return KZ_ERR_FAILED;
    // A container handed a writer's map reads a file that is still being
    // written: not ours to mend.
    if (m_Wrapper.GetReadOnly() && !m_bMapMissing && m_bMapHandedOver)
        return KZ_ERR_FAILED;
    const bool memory = m_Wrapper.IsMemory();
    if (salvage && memory)
        return KZ_ERR_FAILED;
    const std::wstring path = m_Wrapper.GetFileName();
    CKzByteArray* array = m_Wrapper.GetArray();

    auto reopen = [&](bool bReadOnly) -> int {
        m_bSizeKnown = false;
        m_uFileEnd = 0;
        if (memory)
            return array ? m_Wrapper.Initialize(*array, bReadOnly, true) : KZ_ERR_FAILED;
        m_Wrapper.Finalize();
        return m_Wrapper.Initialize(path.c_str(), bReadOnly, true);
    };
    auto undecided = [](const SRepairReport& r) { return r.uiLeftOut != 0 || !r.aUndecided.empty(); };
    auto keep = [&](RepairWalk& plan) {
        const std::wstring to = told.wsSalvageTo;
        told = std::move(plan.report);
        told.wsSalvageTo = to;
    };

    // A file whose map names exactly the complete chunks it holds is left
    // as it is, and so is the container; so is a file where the repair
    // cannot tell what to file. The whole file is walked for that (the
    // repair runs only when asked), with positioned reads that leave the
    // stream alone.
    CKzStringA version;
    const int valid = checkValidFile(version);
    if (valid == KZ_OK && !salvage) {
        u64 size = 0;
        if (m_Wrapper.GetSize(&size) == KZ_OK) {
            RepairWalk plan(*this, size);
            int status;
            try {
                status = plan.run();
            } catch (const std::bad_alloc&) {
                status = KZ_ERR_OUT_OF_MEMORY;
            }
            if (status == KZ_ERR_OUT_OF_MEMORY)
                return status;
            if (status == KZ_OK && (plan.exact || !plan.report.aUndecided.empty())) {
                // A container that found no map when it opened takes the
                // one the file has now (mended since); any other keeps its own.
                if (plan.exact && m_bMapMissing) {
                    m_Map.swap(plan.endMap);
                    m_bMapMissing = false;
                    m_bSizeKnown = false;
                }
                const bool right = plan.exact;
                keep(plan);
                told.bMapRight = right;
                return undecided(told) ? KZ_ERR_AMBIGUOUS : KZ_ERR_FAILED;
            }
        }
        // Missing, wrong or incomplete: rebuilt below.
    }

    // Bytes a writer handed over are kept before the file is examined.
    if (!m_Wrapper.GetReadOnly())
        closeStream();
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;

    // The walk runs on a read-only stream, so nothing it meets can change the file.
    if (reopen(true) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    // Without its signature the file is not ours to repair.
    if (valid != KZ_OK || checkValidFile(version) != KZ_OK)
        return KZ_ERR_FAILED;
    u64 size = 0;
    if (m_Wrapper.GetSize(&size) != KZ_OK)
        return KZ_ERR_FAILED;
    // Walked again: closing a writer's stream may have changed the file.
    RepairWalk plan(*this, size);
    try {
        const int walked = plan.run();
        if (walked != KZ_OK)
            return walked;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    keep(plan);
    if (salvage) {
        // The chunks filed, and for each name met only among those left
        // out its later copy; written to a new file, never to this one.
        MapAside aside(m_Map);
        try {
            for (const RepairChunk& chunk : plan.filed)
                m_Map.set(chunk.name, chunk.kept ? chunk.entry
                                                 : SKzChunkMapMember{chunk.at, 16 + chunk.header.uiNameLength +
                                                                                   chunk.header.uiDataLength});
            // A type of this function's own: the library exports no
            // container instantiated for it.
            struct Later {
                const SRepairChunk* chunk;
            };
            std::map<std::string_view, Later> extra;
            for (const SRepairLeftOut& g : told.aLeftOut)
                for (const SRepairChunk& chunk : g.aChunks) {
                    SKzChunkMapMember m;
                    if (m_Map.get(chunk.sName, m))
                        continue;
                    auto [it, fresh] = extra.try_emplace(chunk.sName, Later{&chunk});
                    if (!fresh && chunk.uiOffset > it->second.chunk->uiOffset)
                        it->second.chunk = &chunk;
                }
            for (const auto& [name, later] : extra) {
                m_Map.set(name, SKzChunkMapMember{later.chunk->uiOffset, later.chunk->uiSize});
                told.aSalvaged.push_back(*later.chunk);
            }
            std::sort(told.aSalvaged.begin(), told.aSalvaged.end(),
                      [](const SRepairChunk& a, const SRepairChunk& b) { return a.uiOffset < b.uiOffset; });
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        return writeSalvage(salvageTo, plan.resume);
    }
    if (!told.aUndecided.empty())
        return KZ_ERR_AMBIGUOUS;

    m_Map.clear();
    CKzByteArray data(kBlock);
    for (const RepairChunk& chunk : plan.filed) {
        const SKzChunkHeader& header = chunk.header;
        const u64 end = chunk.at + 16 + header.uiNameLength + header.uiDataLength;
        // A chunk too large to be read whole is filed without being shown.
        if (chunkFn && header.uiDataLength <= kMaxData) {
            const int r = readData(chunk.at, header, data);
            if (r != KZ_OK) {
                m_Map.clear();
                return r;
            }
            CKzStringA chunkName(chunk.name.c_str(), 0);
            SKzChunkHeader seen = header;
            chunkFn(seen, chunkName, data, user);
        }
        m_Map.set(chunk.name, chunk.kept ? chunk.entry : SKzChunkMapMember{chunk.at, end - chunk.at});
        if (progress && progress(std::min(static_cast<double>(end) / static_cast<double>(size), 1.0), nullptr))
            return KZ_ERR_TRUNCATED;
    }

    // Opened for writing only now: a file that may not be written fails
    // here, untouched.
    if (reopen(false) != KZ_OK) {
        if (reopen(true) != KZ_OK)
            m_bOpen = false;
        return KZ_ERR_FILE_OPEN;
    }
    bool written = false;
    const int r = writeRepairedMap(plan.resume, chunkFn, user, written);
    told.bWritten = written;
    // Read-only again whatever happened: no map follows unsynced.
    if (reopen(true) != KZ_OK) {
        m_bOpen = false;
        return r != KZ_OK ? r : KZ_ERR_FAILED;
    }
    if (r != KZ_OK)
        return r;
    m_bMapMissing = false;
    if (progress)
        progress(1.0, nullptr);
    return undecided(told) ? KZ_ERR_AMBIGUOUS : KZ_OK;
}

int CKzFileChunker::writeRepairedMap(u64 resume, ChunkFn chunkFn, void* user, bool& written)
{
    // The new map goes past the end of the file first: until it is whole
    // and on the disk nothing of the file is overwritten, and a failure
    // (no room, a file-size limit, an I/O error) cuts the file back to its
    // old length, byte for byte as it was. Only then is it moved back over
    // what follows the last complete chunk (no chunk's bytes: the walk put
    // resume after every one), and the file cut after it.
    written = false;
    u64 old = 0;
    if (m_Wrapper.GetSize(&old) != KZ_OK)
        return KZ_ERR_FILE_SIZE;
    const u64 at = roundUp(std::max(old, resume));
    if (at > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    auto undo = [&](int code) {
        // Cut back, also when a refused write left part of itself.
        m_Wrapper.Truncate(old);
        m_uFileEnd = 0;
        return code;
    };
    const unsigned failures = m_uWriteFailures;
    auto writeFailure = [&](int code) {
        // A refused write or growth is told as the file's: the usual cause is no room.
        return code == KZ_ERR_OUT_OF_MEMORY ? code
               : code == KZ_ERR_FAILED || m_uWriteFailures != failures ? KZ_ERR_FILE_WRITE
                                                                      : code;
    };
    m_uWritePos = at;
    m_uFileEnd = 0;
    bool added = false;
    if (chunkFn) {
        CKzByteArray extra(kBlock);
        for (int n = 0; n < INT_MAX; ++n) {
            SKzChunkHeader scratchHeader{0, 0, 0};
            CKzStringA name;
            name.Format("##ADD_NEW_CHUNKS##%i", n);
            const int answer = chunkFn(scratchHeader, name, extra, user);
            if (answer == KZ_ERR_TRUNCATED)
                break;
            if (answer == KZ_OK) {
                const int r = SetChunk(extra, name.GetString());
                if (r != KZ_OK)
                    return undo(writeFailure(r));
                added = true;
            }
        }
    }
    // The chunks reach the disk before the map that names them, and the map
    // and the folder before the repair reports anything done: a power loss
    // then leaves the file as it was or as it became.
    // (The chunks a killed writer left may not be on the disk yet.)
    if (m_Wrapper.Sync() != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    const u64 mapAt = m_uWritePos;
    // The map in memory stays the one written: its own chunk is no entry of it.
    SKzChunkMapMember oldMap;
    const bool hadMap = m_Map.get(kMapName, oldMap);
    const auto restore = [&] {
        if (hadMap)
            m_Map.set(kMapName, oldMap);
        else
            m_Map.erase(kMapName);
    };
    int r = writeChunkMap();
    restore();
    if (r != KZ_OK)
        return undo(writeFailure(r));
    if (m_Wrapper.Sync() != KZ_OK)
        return undo(KZ_ERR_FILE_WRITE);
    written = true;
    // Added chunks stay where they are, and the map after them. The move
    // ends in a sync of its own; the map that stays at the end is synced.
    r = KZ_OK;
    if (!added && resume < mapAt && moveMapBack(mapAt, resume))
        r = m_Wrapper.Sync();
    restore();
    // The repair changed the file's size, and a host renames what it
    // repaired: the folder's entries follow the file to the disk.
    if (r == KZ_OK && !m_Wrapper.IsMemory()) {
        CKzStringA narrow;
        r = CKzStringUtils::WtoUTF8(m_Wrapper.GetFileName(), narrow) ? m_Wrapper.SyncFolderOf(narrow.GetString())
                                                                    : KZ_ERR_FILE_WRITE;
    }
    return r == KZ_OK ? KZ_OK : KZ_ERR_FILE_WRITE;
}

bool CKzFileChunker::moveMapBack(u64 from, u64 to)
{
    u64 end = 0;
    if (to >= from || m_Wrapper.GetSize(&end) != KZ_OK || end <= from)
        return false;
    // The same entries make a map as long as the one at the end, which must
    // stay whole (the file's map) until the moved one is on the disk.
    if (to + (end - from) > from)
        return false;
    m_uWritePos = to;
    return writeMapChunk() == KZ_OK && m_Wrapper.Sync() == KZ_OK && truncateAt(m_uWritePos) == KZ_OK;
}

int CKzFileChunker::writeSalvage(const std::wstring& out, u64 length)
{
    // A new file only: never this one, never one that exists.
    CKzStringA narrow;
    if (!CKzStringUtils::WtoUTF8(out.c_str(), narrow))
        return KZ_ERR_INVALID_ARG;
    const int fd = ::open(narrow.GetString(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno == EEXIST ? KZ_ERR_INVALID_ARG : KZ_ERR_FILE_OPEN;
    CKzFileMemoWrapper copy;
    if (copy.Initialize(fd, false) != KZ_OK) {
        ::unlink(narrow.GetString());
        return KZ_ERR_FILE_OPEN;
    }
    int r = KZ_OK;
    {
        // The file's bytes up to the end of its last complete chunk.
        static constexpr size_t kPiece = 1 << 20;
        std::vector<unsigned char> buf;
        try {
            buf.resize(kPiece);
        } catch (const std::bad_alloc&) {
            r = KZ_ERR_OUT_OF_MEMORY;
        }
        for (u64 pos = 0; r == KZ_OK && pos < length;) {
            const size_t n = static_cast<size_t>(std::min<u64>(kPiece, length - pos));
            size_t got = 0, put = 0;
            if (m_Wrapper.ReadAt(pos, buf.data(), n, nullptr, 0, &got) != KZ_OK || got != n) {
                r = KZ_ERR_FILE_READ;
                break;
            }
            const struct iovec piece = {buf.data(), n};
            if (copy.WriteAt(pos, &piece, 1, &put) != KZ_OK || put != n)
                r = KZ_ERR_FILE_WRITE;
            pos += n;
        }
    }
    // The map goes through this container's own writer, on the copy.
    CKzFileMemoWrapper original = m_Wrapper;
    m_Wrapper = copy;
    const u64 writePos = m_uWritePos, fileEnd = m_uFileEnd;
    const bool sizeKnown = m_bSizeKnown;
    m_uWritePos = roundUp(length);
    m_uFileEnd = 0;
    if (r == KZ_OK) {
        r = writeChunkMap();
        if (r != KZ_OK && r != KZ_ERR_OUT_OF_MEMORY)
            r = KZ_ERR_FILE_WRITE;
    }
    if (r == KZ_OK && m_Wrapper.Sync() != KZ_OK)
        r = KZ_ERR_FILE_WRITE;
    if (r == KZ_OK && m_Wrapper.SyncFolderOf(narrow.GetString()) != KZ_OK)
        r = KZ_ERR_FILE_WRITE;
    m_Wrapper = original;
    m_uWritePos = writePos;
    m_uFileEnd = fileEnd;
    m_bSizeKnown = sizeKnown;
    forgetScans();
    if (copy.Finalize() != KZ_OK && r == KZ_OK)
        r = KZ_ERR_FILE_CLOSE;
    if (r != KZ_OK)
        ::unlink(narrow.GetString());
    return r;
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
