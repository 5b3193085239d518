// The repair's judgement of what follows the last map that reads: a write
// cut short before its map (its chunks no part of the file, told), or a
// later state whose every byte is kept and told (judgeTail, keepLater); and
// the chunks of write-backs cut before their maps, also those an earlier
// run kept between two maps (findCutWrites). Which of the two the rest of
// the file is, the rule of a file's state decides, as it does for the open
// (judgeRest, CKzFileChunkerCutShort.cpp), and so does whether a map's
// entries and mark are there where a chain breaks or stops (judgeMap,
// through wholeMapAt); decided here is only what of a later state the new
// map would not file, and so is kept, and which kept chunks an earlier
// run's map names none of.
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

int CKzFileChunker::RepairWalk::judgeTail()
{
    // The last map on the chain from the signature that reads: what follows
    // it is judged as the open and a write-back's open judge it, so that the
    // three cannot disagree on what the file holds. A last map kept for its
    // entries and mark (judgeLastMap) is the newest state itself; an empty
    // map the file goes on after is none (a container cut short while being
    // filled), as for the open.
    m_cutAt.assign(links.size(), 0);
    if (m_keptLastMap)
        return KZ_OK;
    size_t last = kNone;
    for (size_t i = links.size(); i-- > 0;)
        if (links[i].chain == 0 && m_mapReads[i]) {
            last = i;
            break;
        }
    if (last == kNone)
        return KZ_OK;
    const u64 from = roundUp(links[last].end);
    if (from >= size)
        return KZ_OK;
    RestOfFile rest;
    int r = c.judgeRest(from, size, rest);
    if (r != KZ_OK)
        return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    // Planned as a stopped repair planned: a header it marked since is
    // judged as before its mark, a header with the real magic that claims
    // past the end (a later state from there on).
    if (asStopped && rest.cutShort && rest.lastLinkAt != ~u64(0) &&
        std::find(stopped.marks.begin(), stopped.marks.end(), rest.lastLinkAt) != stopped.marks.end()) {
        const size_t i = linkAt(rest.lastLinkAt);
        if (i != kNone && links[i].pastEnd) {
            rest.cutShort = false;
            rest.laterAt = rest.lastLinkAt;
        }
    }
    if (rest.cutShort) {
        // A write cut short before its map: the map before it is the file's
        // state, and its chunks are none of it.
        m_cutFrom = from;
        // Its map torn, and the file not grown past it: no append of this
        // library left that (it grows the file ahead of its map), but some
        // other writer cut short, or a map damaged in a file cut after it,
        // whose mark the damage left as a torn one's. A write-back's open
        // cuts none of it; nor does the repair write over it: its bytes
        // stay, the new map goes after them, and they are told.
        if (!rest.grown && rest.lastLinkAt != ~u64(0)) {
            const size_t i = linkAt(rest.lastLinkAt);
            if (i != kNone && links[i].header.uiMagic == kMagic && links[i].name == kMapName && !m_mapReads[i])
                m_laterFrom = links[i].at;
        }
        return KZ_OK;
    }
    report.uiLaterAt = rest.laterAt;
    // A later state that does not read. What of it the new map would not
    // file is lost unless kept: a chunk under the unfinished mark or whose
    // lengths reach past the end of the file, and bytes that are neither
    // chunk nor zeros where a chain breaks or stops. (Its complete chunks
    // are filed or told as any others.)
    u64 lost = ~u64(0);
    const auto other = [&](u64 at, u64 to, bool& found) {
        bool zeros = true;
        const int z = at < to ? c.m_Wrapper.IsZeroRange(at, to, zeros) : KZ_OK;
        found = !zeros;
        return z;
    };
    for (const Link& l : links)
        if (l.at >= rest.laterAt && !l.complete()) {
            lost = l.at;
            break;
        }
    // (A map's entries and mark where the chain breaks or stops are a map
    // whose header is damaged, which judgeLastMap keeps: no later state.)
    for (size_t k = 1; k < breaks.size(); ++k) {
        if (breaks[k] < rest.laterAt || breaks[k] >= lost || wholeMapAt(breaks[k], nullptr) != kNoMark)
            continue;
        const auto first = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.chain == k; });
        bool found = false;
        if (other(breaks[k], first != links.end() ? first->at : size, found) != KZ_OK)
            return KZ_ERR_FAILED;
        if (found)
            lost = breaks[k];
    }
    if (m_stop < size && m_stop >= rest.laterAt && m_stop < lost && wholeMapAt(m_stop, nullptr) == kNoMark) {
        bool found = false;
        if (other(m_stop, size, found) != KZ_OK)
            return KZ_ERR_FAILED;
        if (found)
            lost = m_stop;
    }
    if (lost == ~u64(0))
        return KZ_OK;
    // The map the open takes names a chunk past it: the state the file
    // shows reaches over it, and it is damage inside that state (a chunk
    // told as one that does not read), not a later one.
    if (m_opened) {
        bool past = false;
        m_openMap.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            past = past || (e.uiOffset > lost && name != kMapName);
        });
        if (past)
            return KZ_OK;
    }
    // Past a break only maps naming what the last map on the chain names,
    // each where it does: what a map's move stopped by an older repair
    // leaves (the bytes between are what lay there before it), not a later
    // state; the new map goes at the break (run()).
    if (chains > 1 && m_onlyMapsPast) {
        ChunkMap mine;
        r = readMapAt(links[last], mine);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        const auto same = [](const ChunkMap& a, const ChunkMap& b) {
            if (a.size() != b.size())
                return false;
            bool equal = true;
            a.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
                SKzChunkMapMember o;
                equal = equal && b.get(name, o) && o.uiOffset == e.uiOffset && o.uiSize == e.uiSize;
            });
            return equal;
        };
        bool moved = r == KZ_OK;
        for (const Link& l : links) {
            if (!moved || l.chain == 0 || !l.complete() || l.name != kMapName)
                continue;
            ChunkMap past;
            r = readMapAt(l, past);
            if (r == KZ_ERR_OUT_OF_MEMORY)
                return r;
            moved = r == KZ_OK && same(mine, past);
        }
        if (moved)
            return KZ_OK;
    }
    // Kept and told (run()).
    m_laterFrom = lost;
    return KZ_OK;
}

void CKzFileChunker::RepairWalk::keepLater()
{
    // No byte of the later state is cut or written over: the new map goes
    // after it, and it is told for what it is.
    const u64 lost = m_laterFrom;
    SRepairReport::SRepairLater later;
    later.uiOffset = lost;
    later.uiSize = size - lost;
    // Up to the next chunk a chain finds after it (what else is told of
    // those is told as before).
    const auto next =
        std::upper_bound(links.begin(), links.end(), lost, [](u64 v, const Link& l) { return v < l.at; });
    if (next != links.end())
        later.uiSize = next->at - lost;
    // Bytes that are neither chunk nor zeros are told by their own bytes,
    // without the zeros before the next chunk: the first run's stretch ends
    // with the file, a later run's with the zeros up to the map the first
    // put after it, and both tell the same size.
    // (A read that fails leaves the size as far back as the zeros go.)
    if (linkAt(lost) == kNone) {
        u64 end = lost + later.uiSize;
        endOfBytes(lost, end, end);
        if (end > lost)
            later.uiSize = end - lost;
    }
    u64 keepTo = roundUp(size);
    const size_t at = linkAt(lost);
    if (at != kNone) {
        const Link& l = links[at];
        later.sName = l.name;
        later.bPastEnd = l.pastEnd;
        // A header claiming a little past the end (a copy cut inside its
        // chunk): the new map goes after the claim (nearClaimEnd), unless
        // its name field alone is longer than such a claim.
        if (l.header.uiNameLength <= kNearClaim)
            keepTo = std::max(keepTo, nearClaimEnd(l));
    }
    resume = std::max(resume, keepTo);
    // A chunk told already as one that does not read (the newest map names
    // it) is told once, by what it is: its bytes are kept all the same.
    if (std::none_of(report.aUnread.begin(), report.aUnread.end(),
                     [&](const SRepairChunk& u) { return u.uiOffset == lost; }))
        report.aLater.push_back(std::move(later));
}

int CKzFileChunker::RepairWalk::endOfBytes(u64 from, u64 end, u64& out)
{
    // Stepped back over what is zeros; a step the system cannot judge is
    // read as one that holds data.
    static constexpr u64 kStep = 65536;
    int judged = KZ_OK;
    while (end > from) {
        const u64 at = end - std::min<u64>(kStep, end - from);
        bool zeros = false;
        if (c.m_Wrapper.IsZeroRange(at, end, zeros) != KZ_OK) {
            judged = KZ_ERR_FAILED;
            break;
        }
        if (!zeros)
            break;
        end = at;
    }
    out = end;
    // Then block by block within that step, back to its last byte that is
    // not zero.
    const u64 step = end - std::min<u64>(kStep, end - from);
    unsigned char piece[kBlock];
    while (out > step) {
        const u64 at = out - std::min<u64>(sizeof piece, out - step);
        size_t got = 0;
        if (c.m_Wrapper.ReadAt(at, piece, static_cast<size_t>(out - at), nullptr, 0, &got) != KZ_OK ||
            got != out - at)
            return KZ_ERR_FAILED;
        while (out > at && piece[out - at - 1] == 0)
            --out;
        if (out > at)
            break;
    }
    return judged;
}

int CKzFileChunker::RepairWalk::findCutWrites()
{
    // After the map the file's state ends with, a write cut short left
    // only chunks no map names: none of them is filed.
    if (m_cutFrom != ~u64(0))
        for (size_t i = 0; i < links.size(); ++i)
            if (links[i].at >= m_cutFrom && links[i].complete() && links[i].name != kMapName)
                m_cutAt[i] = m_cutFrom;
    // Such chunks an earlier run kept lie between two maps that read, the
    // later one the run's own, which names none of them. A write-back's map
    // names every chunk it wrote where it lies; a stretch where no map names
    // any chunk where it lies, and a name no map names at all, is what a
    // write-back cut before its map left (its later copies of names are
    // told as newer than the copy filed without this). The stretch may run
    // past a break in the chain: a header a power loss took in that
    // write-back's chunks, after which the run put its map past the chunks
    // found beyond it. What lies inside a chunk a map gives its extent (and
    // no map names where it lies) is that chunk's bytes, no stretch's.
    std::vector<char> near(links.size(), 0);
    for (const OtherName& o : m_otherName)
        near[o.link] = 1;
    // The map kept as the newest state for its entries and mark (its chunk
    // cut by the end of the file: a repair stopped in its map's write past
    // the end; or damaged) ends such a stretch as a map that reads does: it
    // was written after those chunks and names none of them where they lie.
    // Not one that lies inside a complete chunk (a tag's bytes).
    std::vector<size_t> candidates, stretch;
    bool afterMap = false, named = false;
    bool keptMet = !m_keptLastMap || std::any_of(links.begin(), links.end(), [&](const Link& l) {
        return l.complete() && l.at < m_keptMapAt && m_keptMapAt < l.end;
    });
    u64 began = 0;
    const auto endStretch = [&] {
        if (afterMap && !named)
            for (const size_t k : stretch)
                if (!m_cutAt[k])
                    candidates.push_back(k), m_cutAt[k] = began;
    };
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (!keptMet && l.at >= m_keptMapAt) {
            keptMet = true;
            endStretch();
            afterMap = false;
            stretch.clear();
        }
        if (!l.complete() || (l.chain != 0 && (!afterMap || (!m_vouched[i] && extentAround(l.at) != kNone))))
            continue;
        if (l.name == kMapName) {
            if (!m_mapReads[i])
                continue;
            if (l.at < m_cutFrom)
                endStretch();
            afterMap = true;
            named = false;
            stretch.clear();
            began = roundUp(l.end);
            continue;
        }
        if (!afterMap)
            continue;
        named = named || m_namedHere[i] || near[i] || m_unreadable[i] || m_damagedMap[i];
        stretch.push_back(i);
    }
    if (!keptMet && m_keptMapAt < size)
        endStretch();
    if (candidates.empty())
        return KZ_OK;
    // Only names no map names at all: the entries of each map that reads
    // are looked up among the candidates' names (sorted), so the cost is
    // that of reading the maps, which trust() paid already.
    std::sort(candidates.begin(), candidates.end(),
              [&](size_t a, size_t b) { return links[a].name < links[b].name; });
    const auto drop = [&](const ChunkMap& map) {
        map.forEachDescending([&](std::string_view name, const SKzChunkMapMember&) {
            auto it = std::lower_bound(candidates.begin(), candidates.end(), name,
                                       [&](size_t k, std::string_view n) { return links[k].name < n; });
            for (; it != candidates.end() && links[*it].name == name; ++it)
                m_cutAt[*it] = 0;
        });
    };
    if (m_opened)
        drop(m_openMap);
    if (m_hasNewest)
        drop(m_newest);
    for (size_t i = 0; i < links.size(); ++i) {
        if (!m_mapReads[i])
            continue;
        ChunkMap map;
        const int r = readMapAt(links[i], map);
        if (r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        if (r == KZ_OK)
            drop(map);
    }
    return KZ_OK;
}
