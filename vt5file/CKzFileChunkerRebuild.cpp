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
// - where no header lies where the chain leads (a damaged header, a cut
//   file) the chain breaks; the walk searches on for the next header and
//   goes on from there. A chunk found after a break replaces one of the same
//   name found before it only when a map on the chain names it at its offset
//   (the final attributes, the later copies of tags: a finished file's map
//   names them).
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
    };

    RepairWalk(CKzFileChunker& container, u64 fileSize) : c(container), size(fileSize) {}

    // Walks the file and decides what a new map names. 0, -9 when the file
    // cannot be read, -3 when memory runs out.
    int run();

    CKzFileChunker& c;
    const u64 size;
    std::vector<Link> links;
    unsigned chains = 1;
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

    int walk();
    int findLink(u64 from, u64 limit, bool completeOnly, ChainLink& link);
    int scanClaims();
    int vouch(std::vector<char>& vouched);
    int select();
    size_t linkAt(u64 at) const;
    size_t linkAround(u64 at) const;
    // The map the file ends in, when it does (ends), into endMap.
    int readEndMap(bool& ends);

    std::vector<unsigned char> m_window;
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
    r = select();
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
                            // Most false candidates fail on their lengths, seen right here.
                            bool plausible = !completeOnly || h[3] == 0x0A;
                            if (plausible && end - h >= 16) {
                                const u64 field = get32(h + 4), length = get64(h + 8);
                                plausible = field != 0 && field <= kMaxNameField;
                                if (plausible && completeOnly) {
                                    const u64 rest = size - cand - 16;
                                    plausible = field <= rest && length <= rest - field;
                                }
                                // The name, where the window holds it: its text up to
                                // the first zero ends in "!". A hostile file full of
                                // magic numbers then costs no read per byte.
                                if (plausible) {
                                    const u64 room = static_cast<u64>(end - h) - 16;
                                    const size_t probe =
                                        static_cast<size_t>(std::min<u64>(field, std::min<u64>(room, kMaxName + 1)));
                                    const void* zero = std::memchr(h + 16, 0, probe);
                                    const size_t len = zero ? static_cast<size_t>(
                                                                  static_cast<const unsigned char*>(zero) - (h + 16))
                                                            : probe;
                                    if (zero || len == field)
                                        plausible = len != 0 && h[16 + len - 1] == '!';
                                    else if (probe == kMaxName + 1)
                                        plausible = false;  // longer than any name
                                }
                            }
                            return plausible && c.readLinkAt(cand, size, link) &&
                                   (!completeOnly || (link.header.uiMagic == kMagic && !link.pastEnd));
                        });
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
        u64 pos = l.at + 1, count = 0;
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
                ++count;
            pos = found.end;
        }
        if (count) {
            SRepairLeftOut out;
            out.sName = l.name;
            out.uiOffset = l.at;
            out.bUnfinished = l.header.uiMagic == kUnfinishedMagic;
            out.bPastEnd = l.pastEnd;
            out.uiChunks = count;
            report.aLeftOut.push_back(std::move(out));
            report.uiLeftOut += count;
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

int CKzFileChunker::RepairWalk::vouch(std::vector<char>& vouched)
{
    // Each complete map on the chain vouches for the chunks its entries
    // name at their offsets with their sizes. Read one after the other.
    vouched.assign(links.size(), 0);
    for (const Link& m : links) {
        if (!m.complete() || m.name != kMapName)
            continue;
        const u64 n = m.header.uiDataLength;
        if (n == 0 || n > kMaxData)
            continue;
        std::unique_ptr<char[]> data(new (std::nothrow) char[n]);
        if (!data)
            return KZ_ERR_OUT_OF_MEMORY;
        size_t got = 0;
        if (c.m_Wrapper.ReadAt(m.at + 16 + m.header.uiNameLength, nullptr, 0, data.get(), static_cast<size_t>(n),
                               &got) != KZ_OK ||
            got != n)
            continue;
        ChunkMap map;
        const int parsed = map.parse(std::move(data), n);
        if (parsed == KZ_ERR_OUT_OF_MEMORY)
            return parsed;
        map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            const size_t i = linkAt(e.uiOffset);
            if (i != kNone && links[i].complete() && links[i].name == name && SizeAgrees(e, links[i].header))
                vouched[i] = 1;
        });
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
    std::vector<char> vouched;
    if (chains > 1) {
        const int r = vouch(vouched);
        if (r != KZ_OK)
            return r;
    }
    // Along the chain the later copy of a name is the current one, as in a
    // map its writer would have written. After a break only a copy a map
    // vouches for replaces one found before.
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (!l.complete())
            continue;
        const auto [it, fresh] = chosen.try_emplace(std::string_view(l.name), Choice{i, false, {0, 0}});
        if (!fresh && (links[it->second.link].chain == l.chain || vouched[i]))
            it->second.link = i;
    }

    // What the open reads stays as it reads.
    ChunkMap before;
    const int opened = ReadMapAside(c.m_Map, before, [this] { return c.readOpenMap(); });
    if (opened == KZ_ERR_OUT_OF_MEMORY)
        return opened;
    if (opened == KZ_OK) {
        before.forEachDescending([&](std::string_view name, const SKzChunkMapMember& e) {
            // The chunk a read of this entry finds (a read resynchronises
            // to the next chunk when the entry is off); none: it does not read.
            SKzChunkHeader header;
            std::string found;
            u64 at = 0;
            if (c.locateChunk(e.uiOffset, size, header, found, at) != KZ_OK || found != name)
                return;
            const size_t i = linkAt(at);
            if (i != kNone && links[i].complete()) {
                const bool kept = at == e.uiOffset && SizeAgrees(e, links[i].header);
                chosen.insert_or_assign(std::string_view(links[i].name), Choice{i, kept, e});
                return;
            }
            // Inside a chunk of the file: a host's bytes, which give way to
            // the chain's chunk of that name.
            const size_t around = linkAround(at);
            if (around != kNone && links[around].complete() && chosen.count(name))
                return;
            report.aUndecided.emplace_back(name);
        });
    }

    filed.reserve(chosen.size());
    for (const auto& [name, choice] : chosen) {
        const Link& l = links[choice.link];
        filed.push_back(RepairChunk{l.name, l.at, l.header, choice.kept, choice.entry});
    }
    std::sort(filed.begin(), filed.end(), [](const RepairChunk& a, const RepairChunk& b) { return a.at < b.at; });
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
    told = SRepairReport();
    if (!m_bOpen || m_bFinalized)
        return KZ_ERR_FAILED;
    // A container handed a writer's map reads a file that is still being
    // written: not ours to mend.
    if (m_Wrapper.GetReadOnly() && !m_bMapMissing && m_bMapHandedOver)
        return KZ_ERR_FAILED;
    const bool memory = m_Wrapper.IsMemory();
    const std::wstring path = m_Wrapper.GetFileName();
    CKzByteArray* array = m_Wrapper.GetArray();

    auto reopen = [&](bool bReadOnly) -> int {
        m_bSizeKnown = false;
        if (memory)
            return array ? m_Wrapper.Initialize(*array, bReadOnly, true) : KZ_ERR_FAILED;
        m_Wrapper.Finalize();
        return m_Wrapper.Initialize(path.c_str(), bReadOnly, true);
    };
    auto undecided = [](const SRepairReport& r) { return r.uiLeftOut != 0 || !r.aUndecided.empty(); };

    // A file whose map names exactly the complete chunks it holds is left
    // as it is, and so is the container; so is a file where the repair
    // cannot tell what to file. The whole file is walked for that (the
    // repair runs only when asked), with positioned reads that leave the
    // stream alone.
    CKzStringA version;
    const int valid = checkValidFile(version);
    if (valid == KZ_OK) {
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
                told = std::move(plan.report);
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
    told = plan.report;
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

    // What follows the last complete chunk is overwritten by the new map.
    if (reopen(false) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    m_uWritePos = plan.resume;
    if (plan.resume > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    int r = truncateAt(plan.resume);
    if (r != KZ_OK)
        return r;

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
                r = SetChunk(extra, name.GetString());
                if (r != KZ_OK)
                    return r;
            }
        }
    }

    // The chunks reach the disk before the map that names them, and the map
    // and the folder before the repair reports anything done: a power loss
    // then leaves the file as it was or as it became. A sync that fails
    // leaves the container read-only, so that no map follows unsynced.
    auto failed = [&](int code) {
        if (reopen(true) != KZ_OK)
            m_bOpen = false;
        return code;
    };
    r = m_Wrapper.Sync();
    if (r != KZ_OK)
        return failed(r);
    m_bMapMissing = false;
    r = writeChunkMap();
    if (r != KZ_OK)
        return r;
    r = m_Wrapper.Sync();
    // The repair changed the file's size, and a host renames what it
    // repaired: the folder's entries follow the file to the disk.
    if (r == KZ_OK && !memory) {
        CKzStringA narrow;
        r = CKzStringUtils::WtoUTF8(path.c_str(), narrow) ? m_Wrapper.SyncFolderOf(narrow.GetString())
                                                            : KZ_ERR_FILE_WRITE;
    }
    if (r != KZ_OK)
        return failed(r);
    if (reopen(true) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    told.bWritten = true;
    if (progress)
        progress(1.0, nullptr);
    return undecided(told) ? KZ_ERR_AMBIGUOUS : KZ_OK;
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
