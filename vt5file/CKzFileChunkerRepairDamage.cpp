// The repair's judgements of damaged headers: bytes no cut-short write
// leaves where the chain breaks or stops, and a close's tags under the
// unfinished mark (kept, told); a header on the chain a map names whose
// name or lengths are damaged within its block, a header lowered by whole
// blocks that a map gives its longer length (told, filed under no name,
// its bytes kept); a chunk whose data length swallowed the map written
// after it, which names it with its writer's length (told as that map
// named it, on every run); and the chunks the newest map names that no
// complete header reads now. What the new map files from what is left is
// decided in CKzFileChunkerRepairPlan.cpp.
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

int CKzFileChunker::RepairWalk::keepDamaged()
{
    // After its last chunk a writer of this library leaves only what a
    // write cut short leaves: a chunk under the unfinished mark larger than
    // a block (one of a block goes down in one write, with the real magic),
    // zeros the file grew by, a header the file was cut in. A chunk of one
    // block under the mark, or a header whose magic is neither the real one,
    // the mark nor zeros (its writer finished it, a byte changed since), is
    // damage: its bytes are the only copy of what they hold, the repair
    // cannot read them, and they stay. A map's (its name, or one a byte or
    // so away) are kept untold (a map is no chunk left out: the new map
    // takes its place); any other is told.
    const auto keep = [&](const std::string& name, u64 at, u64 length, u64 to, SRepairChunk::EUnread what) {
        resume = std::max(resume, to);
        m_keptFrom = std::min(m_keptFrom, at);
        if (name == kMapName || nearlyTheSame(name, kMapName) ||
            std::any_of(report.aUnread.begin(), report.aUnread.end(),
                        [&](const SRepairChunk& u) { return u.uiOffset == at; }))
            return;
        SRepairChunk chunk;
        chunk.sName = name;
        chunk.uiOffset = at;
        chunk.uiSize = length;
        // The newest map names none of these (findUnread told those).
        chunk.eUnread = what;
        report.aUnread.push_back(std::move(chunk));
    };
    // (A repair's own room chunk may be a block: its move puts it down.)
    // What a write cut short before its map left after the last map is no
    // damage: the open and a write-back's open take the map before it.
    // A close holds its tags under the mark, whatever their size, until it
    // has synced them: one of them under the mark is a close that never
    // finished, and is told. So is a larger one that a complete chunk
    // follows on its chain: its writer went on past it, which a writer
    // killed inside a chunk does not. A frame is not told so: the format's
    // frames go down as they come, and a power loss may take any of them,
    // which the frames that read tell.
    const SRepairFrames* frames = GetRepairFrames();
    const auto isFrame = [&](const std::string& name) {
        return frames && frames->szPrefix && *frames->szPrefix && std::string_view(name).starts_with(frames->szPrefix);
    };
    std::vector<bool> followed(links.size(), false);
    for (size_t i = links.size(); i-- > 1;)
        if (links[i - 1].chain == links[i].chain)
            followed[i - 1] = followed[i] || (links[i].complete() && links[i].at < m_cutFrom);
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (l.header.uiMagic != kUnfinishedMagic || l.pastEnd || l.name == kRoomName || l.at >= m_cutFrom)
            continue;
        const bool larger = l.end - l.at > kBlock;
        // A mark a repair put there itself is kept and told as that repair
        // told it, with the bytes the file held.
        const u64 held = markedHeld(i);
        if (larger && !held &&
            (!followed[i] || isFrame(l.name) || l.name == kMapName || nearlyTheSame(l.name, kMapName) ||
             std::any_of(report.aUnread.begin(), report.aUnread.end(),
                         [&](const SRepairChunk& u) { return u.uiOffset == l.at; })))
            continue;
        keep(l.name, l.at, held ? held : l.header.uiDataLength, roundUp(l.end), SRepairChunk::eUnfinished);
        if (held && !report.aUnread.empty() && report.aUnread.back().uiOffset == l.at)
            report.aUnread.back().bMarkedByRepair = true;
    }
    // Where the chain breaks, the bytes up to the next chain's first header
    // are the damaged one's; where it stops, the rest of the file is.
    std::vector<std::pair<u64, u64>> places;
    for (size_t k = 1; k < breaks.size(); ++k) {
        const auto first = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.chain == k; });
        places.emplace_back(breaks[k], first != links.end() ? first->at : roundUp(size));
    }
    if (m_stop < size)
        places.emplace_back(m_stop, roundUp(size));
    for (const auto& [at, to] : places) {
        if (at >= size || size - at < 16 || at >= m_cutFrom)
            continue;
        unsigned char h[16 + kMaxName + 1];
        const size_t want = static_cast<size_t>(std::min<u64>(sizeof h, size - at));
        size_t got = 0;
        if (c.m_Wrapper.ReadAt(at, h, want, nullptr, 0, &got) != KZ_OK || got != want)
            return KZ_ERR_FAILED;
        const u32 magic = get32(h);
        if (magic == kMagic || magic == kUnfinishedMagic || magic == 0)
            continue;
        // Only a header but for its magic: other bytes where a chain breaks
        // (what a repair's move of an older version left) are no chunk.
        put32(h, kMagic);
        size_t length = 0;
        if (c.linkTest(h, got, at, size, length) != 1)
            continue;
        keep(std::string(reinterpret_cast<const char*>(h + 16), length), at, get64(h + 8), to,
             SRepairChunk::eNotNamed);
    }
    return KZ_OK;
}

bool CKzFileChunker::RepairWalk::breaksAt(u64 at) const
{
    return std::find(breaks.begin() + 1, breaks.end(), at) != breaks.end();
}

bool CKzFileChunker::RepairWalk::leadsOn(size_t i, const ChunkMap& map) const
{
    const Link& l = links[i];
    const u64 next = roundUp(l.end);
    if (next >= size)
        return true;
    if (i + 1 >= links.size() || links[i + 1].at != next || links[i + 1].chain != l.chain)
        return false;
    const Link& n = links[i + 1];
    SKzChunkMapMember m;
    return n.name == kMapName || (map.get(n.name, m) && m.uiOffset == n.at);
}

int CKzFileChunker::RepairWalk::wholeLengths(const ChunkMap& map) const
{
    // A writer's map gives data lengths; a repair's gives the whole chunk's
    // length for what it filed anew. Entries that agree with their header
    // only so tell the map's way (two are enough to know).
    int whole = 0;
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (whole >= 2 || name == kMapName || e.uiOffset >= size)
            return;
        const size_t i = linkAt(e.uiOffset);
        if (i == kNone || !links[i].complete() || links[i].name != name)
            return;
        const SKzChunkHeader& h = links[i].header;
        if (e.uiSize != h.uiDataLength && e.uiSize == 16 + static_cast<u64>(h.uiNameLength) + h.uiDataLength)
            ++whole;
    });
    return whole;
}

bool CKzFileChunker::RepairWalk::shortened(size_t i, const SKzChunkMapMember& e, const ChunkMap& map,
                                          u64 mapAt, int& wholeLengths)
{
    const Link& l = links[i];
    if (!l.complete() || l.name == kMapName || e.uiOffset != l.at || e.uiSize == l.header.uiDataLength)
        return false;
    // A map gives a chunk's data length, or (a repair's) the whole chunk's.
    // Where the entry is the whole chunk's length by the header, it may as
    // well be the data length of a header lowered by the block its padded
    // name field fills: then only the data length is the entry's other
    // reading. Else the smaller reading too ends past the block where the
    // header's chunk ends, inside the file.
    const u64 head = 16 + static_cast<u64>(l.header.uiNameLength);
    const u64 room = size - l.at;
    const u64 next = roundUp(l.end);
    const bool whole = e.uiSize == head + l.header.uiDataLength;
    if (!whole && (e.uiSize > room || roundUp(l.at + e.uiSize) <= next))
        return false;
    // The entry reads so in a map that gives whole lengths: another entry
    // than this one agrees with its header only so.
    if (whole) {
        if (wholeLengths < 0)
            wholeLengths = this->wholeLengths(map);
        if (wholeLengths > 1)
            return false;
    }
    // The header's length is borne out where it leads to the end of the
    // file, to this map or the one the trailer names, to a chunk this map
    // names where it lies (the entry's length is then the damaged one), or
    // to a map of this file (its mark names where it lies: a map inside a
    // tag's data names another offset).
    if (next >= size || next == mapAt || next == m_trailerAt || next == m_keptMapAt)
        return false;
    const size_t n = linkAt(next);
    const bool mapThere = n != kNone && links[n].complete() && links[n].name == kMapName;
    // Asked as the open asks it of an entry that agrees only as the whole
    // chunk's length (wholeLengthBorneOut).
    const bool mapReads = mapThere && c.mapEndsAsItsOwn(next, size, links[n].header.uiDataLength);
    // An entry that agrees as the whole length is gainsaid only where the
    // header leads to no header at all, or to a map that is not this
    // file's: the file a tag holds, its map last.
    if (whole && n != kNone && !(mapThere && !mapReads))
        return false;
    SKzChunkMapMember m;
    if (n != kNone && links[n].chain == l.chain && links[n].complete() &&
        (mapThere ? mapReads : map.get(links[n].name, m) && m.uiOffset == next))
        return false;
    // The entry's length is where a header starts right after it, or where
    // the file ends.
    const u64 asData = head <= room && e.uiSize <= room - head ? head + e.uiSize : ~u64(0);
    for (const u64 length : {whole ? ~u64(0) : e.uiSize, asData}) {
        if (length == ~u64(0))
            continue;
        const u64 end = roundUp(l.at + length);
        if (end >= size || linkAt(end) != kNone)
            return true;
    }
    return false;
}

bool CKzFileChunker::RepairWalk::entryAsWritten(const Link& l, const SKzChunkMapMember& e)
{
    // The entry and the header disagree on the chunk's length. Where the
    // header's name field is padded and the entry's length, not the
    // header's, ends a chunk of one part on a block boundary, the entry is
    // what its writer wrote and the header's length is damaged.
    // A frame is a chunk of two parts: its first part alone says whether
    // its lengths are as written, its data length need not end a block.
    const u64 field = l.header.uiNameLength;
    const SRepairFrames* frames = GetRepairFrames();
    if (l.name.size() >= field ||
        (frames && frames->szPrefix && std::string_view(l.name).starts_with(frames->szPrefix)))
        return false;
    const u64 head = 16 + field;
    const auto onBoundary = [&](u64 data) { return (head + data) % kBlock == 0; };
    if (onBoundary(l.header.uiDataLength))
        return false;
    return onBoundary(e.uiSize) || (e.uiSize >= head && onBoundary(e.uiSize - head));
}

bool CKzFileChunker::RepairWalk::swallowsNamed(const Link& l, const ChunkMap& map)
{
    // The same map names a chunk inside what the header claims, and a whole
    // header of that chunk is there: the claim is what is damaged (a data
    // length raised by whole blocks still ends on a boundary).
    bool inside = false;
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (inside || name == kMapName || e.uiOffset <= l.at || e.uiOffset >= l.end)
            return;
        SKzChunkHeader h;
        std::string found;
        inside = c.validHeaderAt(e.uiOffset, size, h, found) && h.uiMagic == kMagic && found == name &&
                 SizeAgrees(e, h);
    });
    if (inside)
        return true;
    // Or the entry's length leads to a complete header inside the claim (a
    // chunk no map names there, an older copy): the two lengths disagree
    // and the entry's is the one the chain bears out. Neither is taken
    // then; the chunk is told.
    SKzChunkMapMember entry{0, 0};
    if (!map.get(l.name, entry) || entry.uiOffset != l.at)
        return false;
    const u64 head = 16 + static_cast<u64>(l.header.uiNameLength);
    for (const u64 end : {entry.uiSize <= ~u64(0) - l.at - head ? l.at + head + entry.uiSize : ~u64(0),
                          entry.uiSize <= ~u64(0) - l.at ? l.at + entry.uiSize : ~u64(0)}) {
        if (end == ~u64(0) || end <= l.at)
            continue;
        const u64 next = roundUp(end);
        SKzChunkHeader h;
        std::string found;
        if (next > l.at && next < l.end && c.validHeaderAt(next, size, h, found) && h.uiMagic == kMagic)
            return true;
    }
    return false;
}

void CKzFileChunker::RepairWalk::markNames(const ChunkMap& map, u64 mapAt)
{
    map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (name == kMapName || e.uiOffset >= size)
            return;
        const size_t i = linkAt(e.uiOffset);
        if (i == kNone)
            return;
        if (links[i].name == name) {
            m_namedHere[i] = 1;
            return;
        }
        // Only a name a byte or so away from the header's: one of the two
        // names is damaged.
        if (!nearlyTheSame(links[i].name, name))
            return;
        SKzChunkMapMember elsewhere;
        if (!map.get(links[i].name, elsewhere)) {
            m_otherName.push_back(OtherName{i, std::string(name), mapAt, false});
            return;
        }
        // The same map names the header's name elsewhere. Where a chunk of
        // that name lies there, the map names two chunks, each under its
        // own name, and the chain holds that name twice: this header's name
        // is the damaged one (a frame's name changed into another frame's).
        // Else the entry is what is damaged (an offset that leads to
        // another chunk).
        if (elsewhere.uiOffset == e.uiOffset)
            return;
        const size_t j = linkAt(elsewhere.uiOffset);
        if (j != kNone && links[j].complete() && links[j].name == links[i].name)
            m_otherName.push_back(OtherName{i, std::string(name), mapAt, true});
    });
}

void CKzFileChunker::RepairWalk::findDamagedMaps()
{
    // A map whose name is damaged, a byte or so away from the map's, is a
    // map wherever it lies on the chain: a run keeps it and puts its own map
    // after it, and a writer's map, a write-back's, later ones. No map names
    // it under that name (a "!" in it would end the entry there), so that no
    // run files it and the map after it stays right. Its chunk holds a map's
    // entries and the mark naming its own offset; only a name so near the
    // map's is looked at, and only within its own chunk.
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (!m_damagedMap[i] && l.complete() && nearlyTheSame(l.name, kMapName) &&
            wholeMapAt(l.at, nullptr, l.end) != kNoMark)
            m_damagedMap[i] = 1;
    }
}

void CKzFileChunker::RepairWalk::findDamagedHeaders()
{
    // A header on an unbroken chain can still be damaged within its block:
    // a name byte, or a length that keeps the chunk's end in the same
    // block. The newest map then names a chunk there that no longer reads
    // as its writer left it. Its bytes are the only copy of what the map
    // says is there: they are neither filed (under the entry's name or the
    // one the header shows now) nor written over, and the entry is told.
    // An entry that leads to a chunk the same map names at that place is
    // a damaged entry instead: the chain's chunk of its name is filed.
    m_unreadable.assign(links.size(), 0);
    for (const auto& [i, e] : m_shortened)
        m_unreadable[i] = 1;
    const ChunkMap* newest = newestMap();
    if (newest)
        markNames(*newest, m_hasNewest ? m_newestAt : kOpenMap);
    // A header a map names where it lies whose padded name field no longer
    // ends its first part on a block boundary: its lengths are damaged, its
    // bytes are no chunk to file (also after a run that filed around it).
    for (size_t i = 0; i < links.size(); ++i)
        if (m_namedHere[i] && links[i].complete() && links[i].name != kMapName &&
            !c.headerAsWritten(links[i].at, size, links[i].name, links[i].header))
            m_unreadable[i] = 1;
    // A header whose name no map gives its place, where a map names it
    // under a name a byte or so away: the header's name or the entry's is
    // damaged. The entry's name is the real one, and the header's name
    // damaged, where
    // - the map gives the header's name to another chunk of that name: a
    //   second chunk under one name, which no writer leaves where its map
    //   names both;
    // - another copy of the entry's name on the chain is one a map names
    //   where it lies (an earlier write of the same chunk);
    // - two of the file's maps name it under the entry's name: the state
    //   writers left twice, which a header that disagrees with both does
    //   not mend.
    // This holds also after a run that filed around it (its map names the
    // header there under neither name), so that a later run files nothing
    // under the damaged name either. Else the entry's name is taken for the
    // damage, and the chain's chunk is filed under its own name.
    std::vector<std::string_view> named;
    bool sorted = false;
    // Each link with each name it is given, and the maps that give it so.
    std::sort(m_otherName.begin(), m_otherName.end(), [](const OtherName& a, const OtherName& b) {
        return std::tie(a.link, a.name, a.mapAt) < std::tie(b.link, b.name, b.mapAt);
    });
    for (size_t k = 0; k < m_otherName.size();) {
        const size_t i = m_otherName[k].link;
        const std::string& name = m_otherName[k].name;
        bool second = false;
        unsigned maps = 0;
        for (u64 last = kOpenMap; k < m_otherName.size() && m_otherName[k].link == i && m_otherName[k].name == name;
             ++k) {
            const OtherName& o = m_otherName[k];
            second = second || o.second;
            // The map an open takes is one the walk reads where it lies.
            if (o.mapAt != kOpenMap && o.mapAt != last)
                ++maps;
            last = o.mapAt;
        }
        if (m_namedHere[i] || !links[i].complete() || links[i].name == kMapName)
            continue;
        if (!second && maps < 2 && !sorted) {
            sorted = true;
            for (size_t j = 0; j < links.size(); ++j)
                if (m_namedHere[j] && links[j].complete())
                    named.emplace_back(links[j].name);
            std::sort(named.begin(), named.end());
        }
        // A header's name no map can give back (a "!" inside it) is the
        // damaged one, whatever else names it: filed under it, it would
        // break every map written after.
        if (second || maps >= 2 || !writableName(links[i].name) ||
            std::binary_search(named.begin(), named.end(), std::string_view(name)))
            m_unreadable[i] = 1;
    }
    // Such a name is never filed, also where no map names the chunk at all
    // (a writer's chunk cut before its map, a file without one): every map
    // written after would break at it, and every run write one again.
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].complete() && links[i].name != kMapName && !m_damagedMap[i] && !writableName(links[i].name))
            m_unreadable[i] = 1;
    if (!newest)
        return;
    newest->forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
        if (name == kMapName || e.uiOffset >= size)
            return;
        const size_t i = linkAt(e.uiOffset);
        if (i == kNone || !links[i].complete() || links[i].name == kMapName)
            return;
        const Link& l = links[i];
        // Another name there, and a padded name field that is not, are
        // judged above; here the entry's length against the header's.
        if (l.name != name || SizeAgrees(e, l.header) || !(entryAsWritten(l, e) || swallowsNamed(l, *newest)))
            return;
        m_unreadable[i] = 1;
    });
}

int CKzFileChunker::RepairWalk::findSwallowedMaps()
{
    // A data length raised so far that the chunk's claim ends in the last
    // block of the map written after it swallows that map, and what lay
    // between (a write-back's tag after it, its list). While that map ends
    // the file it is the newest state, which names the chunk with another
    // length: the header is told as damaged (findDamagedHeaders). Once a
    // repair put its own map after the claim, the chain steps over the
    // swallowed chunks and map, and no map left names the chunk: taken
    // then for a write cut before its map, or not told at all, it would be
    // told otherwise than on the first run, and a salvage would copy it
    // with the bytes of that list and map as its value. The map is still
    // there, whole: its last 40 bytes end the chunk's last block and name
    // its place, where it reads as a map that ends there, naming the chunk
    // where it lies with the length its writer gave; and a whole chunk it
    // names lies inside the claim, or that length leads to a header inside
    // it (swallowsNamed). The header's length is then the damaged one, as
    // the run that took that map for the newest state judged: told so
    // again, with the entry's size, and never filed. (A tag that holds a
    // file holds that file's map at the tag's own offsets, never at the
    // file's.) Only a chunk no trusted map vouches for, before the last map
    // on the chain that reads, is looked at: a read of 40 bytes each, none
    // in a file no map names (a killed acquisition's).
    size_t lastMap = 0;
    for (size_t i = 0; i < links.size(); ++i)
        if (m_mapReads[i])
            lastMap = i;
    for (size_t i = 0; i < lastMap; ++i) {
        const Link& l = links[i];
        if (!l.complete() || l.name == kMapName || m_vouched[i] || m_unreadable[i] || l.whole() <= kBlock)
            continue;
        const u64 end = std::min(roundUp(l.end), size);
        u64 mapAt = 0;
        if (!c.endsInMap(end, mapAt) || mapAt <= l.at || mapAt >= l.end)
            continue;
        ChunkMap map;
        const int r = c.readMapChunk(mapAt, end, true, map);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        SKzChunkMapMember e{0, 0};
        if (r != KZ_OK || !map.get(l.name, e) || e.uiOffset != l.at || SizeAgrees(e, l.header) ||
            !swallowsNamed(l, map))
            continue;
        m_unreadable[i] = 1;
        try {
            m_swallowedMaps.emplace_back(i, e);
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
    }
    return KZ_OK;
}

void CKzFileChunker::RepairWalk::tellUnread(size_t i, SRepairChunk::EUnread what)
{
    const Link& l = links[i];
    m_unreadable[i] = 1;
    SRepairChunk chunk;
    chunk.sName = l.name;
    chunk.uiOffset = l.at;
    chunk.uiSize = l.header.uiDataLength;
    chunk.eUnread = what;
    report.aUnread.push_back(std::move(chunk));
    resume = std::max(resume, roundUp(l.end));
}

void CKzFileChunker::RepairWalk::findUnread()
{
    // A chunk under a name no map can give back that no map names where it
    // lies is told under the name its header shows; its bytes stay. One the
    // newest map names where it lies is told first, under that map's name:
    // these are chunks the newest map does not name.
    const auto tellUnnamed = [&] {
        for (size_t i = 0; i < links.size(); ++i) {
            const Link& l = links[i];
            if (!m_unreadable[i] || !l.complete() || writableName(l.name) ||
                std::any_of(report.aUnread.begin(), report.aUnread.end(),
                            [&](const SRepairChunk& u) { return u.uiOffset == l.at; }))
                continue;
            tellUnread(i, SRepairChunk::eNotNamed);
        }
    };
    // The newest map is the state the file's writers left: a chunk it names
    // where the chain has a header of that name that is no longer whole (its
    // lengths or its mark damaged), or where the chain breaks (its magic
    // damaged), cannot be filed, and its bytes are the only copy of what
    // the map says is there. An entry that leads into a chunk or to a
    // header of another name is a damaged entry instead: the chain's chunk
    // of that name is filed.
    // Told, its bytes stay: nothing is written over them, the new map goes
    // after their bytes as the map gives them (at least their header and
    // name).
    const auto tell = [&](std::string_view name, const SKzChunkMapMember& e,
                          SRepairChunk::EUnread what = SRepairChunk::eNamed) {
        if (std::any_of(report.aUnread.begin(), report.aUnread.end(),
                        [&](const SRepairChunk& u) { return u.uiOffset == e.uiOffset; }))
            return;
        SRepairChunk chunk;
        chunk.sName = std::string(name);
        chunk.uiOffset = e.uiOffset;
        chunk.uiSize = e.uiSize;
        chunk.eUnread = what;
        report.aUnread.push_back(std::move(chunk));
        const u64 room = size - e.uiOffset;
        const u64 least = 16 + name.size();
        const u64 end = least > room || e.uiSize > room - least ? size : e.uiOffset + least + e.uiSize;
        resume = std::max(resume, std::min(roundUp(end), roundUp(size)));
    };
    // A chunk told is filed under no length: the file's reader would take
    // the bytes its header gives for the value (the start of it, where the
    // length was lowered). An older copy of the name is filed instead,
    // where there is one. So on every run: a header a map gives a longer
    // length is told whichever map does (after a repair, its own map names
    // the chunk no more, the maps before it still do).
    std::vector<size_t> told;
    const ChunkMap* newest = newestMap();
    if (newest)
        newest->forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            if (name == kMapName || e.uiOffset >= size)
                return;
            const size_t i = linkAt(e.uiOffset);
            if (i != kNone) {
                // A header of another name: the entry's offset or name is the
                // damage. A complete one of this name whose lengths lead to the
                // next header on its chain (or to the end, or to the map the
                // trailer names, or to the last map kept): the entry's size is.
                const Link& l = links[i];
                const u64 next = roundUp(l.end);
                const bool leads = next >= size || next == m_trailerAt || next == m_keptMapAt ||
                                   (i + 1 < links.size() && links[i + 1].at == next && links[i + 1].chain == l.chain);
                if (!m_unreadable[i] && (l.name != name || (l.complete() && (SizeAgrees(e, l.header) || leads))))
                    return;
            } else if (!breaksAt(e.uiOffset) && e.uiOffset != m_stop) {
                return;
            }
            if (i != kNone)
                told.push_back(i);
            tell(name, e);
        });
    // A chunk whose length swallowed the map after it, as that map named it.
    for (const auto& [i, e] : m_swallowedMaps) {
        told.push_back(i);
        tell(links[i].name, e);
    }
    // A lowered header an older map gives its longer length, where the
    // newest map (a repair's) names it there no more, is told as one the
    // newest map does not name: its header damaged all the same.
    for (const auto& [i, e] : m_shortened) {
        told.push_back(i);
        SKzChunkMapMember named;
        const bool newestNames = newest && newest->get(links[i].name, named) && named.uiOffset == links[i].at;
        tell(links[i].name, e, newestNames ? SRepairChunk::eNamed : SRepairChunk::eNotNamed);
    }
    for (const size_t i : told)
        m_unreadable[i] = 1;
    tellUnnamed();
}
