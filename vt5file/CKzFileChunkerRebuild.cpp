// Rebuilding the chunk map of a file whose writer stopped before finishing it.
#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <vector>
#include <new>
#include <string>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

struct KZ_HIDDEN CKzFileChunker::RepairChunk {
    std::string name;
    u64 at;
    SKzChunkHeader header;
    bool kept;                // an entry of the old map that checks out
    SKzChunkMapMember entry;  // that entry
};

int CKzFileChunker::CreateMissingChunkMap(ChunkFn chunkFn, void* user, ProgressFn progress)
{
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

    // A file whose map names exactly the complete chunks it holds is left
    // as it is, and so is the container. The whole file is walked for that
    // (the repair runs only when asked), with positioned reads that leave
    // the stream alone; the file's map is read beside the container's own.
    CKzStringA version;
    const int valid = checkValidFile(version);
    ChunkMap old;
    std::vector<RepairChunk> found;
    if (valid == KZ_OK) {
        ChunkMap own;
        own.swap(m_Map);
        bool right = false;
        int status = KZ_OK;
        try {
            u64 size = 0;
            const bool read = readChunkMap() == KZ_OK;
            old.swap(m_Map);
            if (m_Wrapper.GetSize(&size) != KZ_OK) {
                status = KZ_ERR_FAILED;
            } else {
                const bool finished = endsInMap(size);
                u64 resume = 0;
                status = walkChunks(old, size, finished, found, resume);
                right = status == KZ_OK && read && finished && mapNamesExactly(old, found);
            }
        } catch (const std::bad_alloc&) {
            status = KZ_ERR_OUT_OF_MEMORY;
        }
        if (status == KZ_ERR_OUT_OF_MEMORY) {
            m_Map.swap(own);
            return status;
        }
        if (right) {
            // A container that found no map when it opened takes the one
            // the file has now (mended since); any other keeps its own.
            if (m_bMapMissing) {
                m_Map.swap(old);
                m_bMapMissing = false;
                m_bSizeKnown = false;
            } else {
                m_Map.swap(own);
            }
            return KZ_ERR_FAILED;
        }
        // Missing, wrong or incomplete: rebuilt below.
    }

    // Bytes a writer handed over are kept before the file is examined.
    if (!m_Wrapper.GetReadOnly())
        closeStream();
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;

    // The scan runs on a read-only stream, so nothing it meets can change the file.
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
    u64 resume = 0;
    try {
        const int walked = walkChunks(old, size, endsInMap(size), found, resume);
        if (walked != KZ_OK)
            return walked;
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }

    m_Map.clear();
    CKzByteArray data(kBlock);
    for (const RepairChunk& c : found) {
        const SKzChunkHeader& header = c.header;
        const u64 end = c.at + 16 + header.uiNameLength + header.uiDataLength;
        // A chunk too large to be read whole is filed without being shown.
        if (chunkFn && header.uiDataLength <= kMaxData) {
            const int r = readData(c.at, header, data);
            if (r != KZ_OK) {
                m_Map.clear();
                return r;
            }
            CKzStringA chunkName(c.name.c_str(), 0);
            SKzChunkHeader seen = header;
            chunkFn(seen, chunkName, data, user);
        }
        // A name written twice: the later copy is the current one, as in a
        // map the writer would have written. An entry of the old map that
        // checks out is kept as it was.
        m_Map.set(c.name, c.kept ? c.entry : SKzChunkMapMember{c.at, end - c.at});
        if (progress && progress(std::min(static_cast<double>(end) / static_cast<double>(size), 1.0), nullptr))
            return KZ_ERR_TRUNCATED;
    }

    // What follows the last chunk found is overwritten by the new map.
    if (reopen(false) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    m_uWritePos = resume;
    if (resume > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    int r = truncateAt(resume);
    if (r != KZ_OK)
        return r;

    if (chunkFn) {
        CKzByteArray extra(kBlock);
        for (int n = 0; n < INT_MAX; ++n) {
            SKzChunkHeader scratch{0, 0, 0};
            CKzStringA name;
            name.Format("##ADD_NEW_CHUNKS##%i", n);
            const int answer = chunkFn(scratch, name, extra, user);
            if (answer == KZ_ERR_TRUNCATED)
                break;
            if (answer == KZ_OK) {
                r = SetChunk(extra, name.GetString());
                if (r != KZ_OK)
                    return r;
            }
        }
    }

    m_bMapMissing = false;
    r = writeChunkMap();
    if (r != KZ_OK)
        return r;
    if (reopen(true) != KZ_OK) {
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    if (progress)
        progress(1.0, nullptr);
    return KZ_OK;
}


bool CKzFileChunker::endsInMap(u64 fileSize)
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
    return validHeaderAt(get64(trailer + 32), fileSize, header, name) && header.uiMagic == kMagic &&
           name == kMapName;
}

int CKzFileChunker::walkChunks(const ChunkMap& old, u64 fileSize, bool finished, std::vector<RepairChunk>& found,
                               u64& resume)
{
    found.clear();
    resume = 0;
    // The chunks the old map vouches for: a header at the entry's offset
    // with the entry's name and a length the entry agrees with. Nothing
    // inside such a chunk is taken for a chunk of the file, also when its
    // magic is damaged; only a complete one is kept.
    struct Vouched {
        u64 at, end;
        std::string_view name;
        SKzChunkMapMember entry;
        SKzChunkHeader header;
        bool complete;
    };
    std::vector<Vouched> vouched;
    old.forEachDescending([&](std::string_view name, const SKzChunkMapMember& m) {
        if (name.empty() || name.size() > kMaxName + 1 || m.uiOffset > fileSize ||
            fileSize - m.uiOffset < 16 + name.size())
            return;
        unsigned char head[16 + kMaxName + 2];
        const size_t want = 16 + name.size() + 1 <= fileSize - m.uiOffset ? 16 + name.size() + 1 : 16 + name.size();
        size_t got = 0;
        if (m_Wrapper.ReadAt(m.uiOffset, head, want, nullptr, 0, &got) != KZ_OK || got != want)
            return;
        const u32 magic = get32(head);
        const u64 field = get32(head + 4), length = get64(head + 8);
        // The magic is not asked for: a damaged one still marks where the chunk is.
        if (field < name.size() || field > kMaxNameField || std::memcmp(head + 16, name.data(), name.size()) != 0 ||
            (field > name.size() && (want == 16 + name.size() || head[16 + name.size()] != 0)))
            return;
        const u64 rest = fileSize - m.uiOffset - 16;
        if (field > rest || length > rest - field)
            return;
        if (m.uiSize != length && m.uiSize != 16 + field + length)
            return;
        vouched.push_back({m.uiOffset, m.uiOffset + 16 + field + length, name, m,
                           SKzChunkHeader{magic, static_cast<u32>(field), length}, magic == kMagic});
    });
    std::sort(vouched.begin(), vouched.end(), [](const Vouched& a, const Vouched& b) { return a.at < b.at; });
    // An entry that leads inside a chunk vouched for before it is no chunk
    // of the file (a host's data may hold a whole container).
    {
        size_t kept = 0;
        u64 reach = 0;
        for (size_t i = 0; i < vouched.size(); ++i) {
            if (kept && vouched[i].at < reach)
                continue;
            reach = vouched[i].end;
            vouched[kept++] = vouched[i];
        }
        vouched.resize(kept);
    }

    u64 pos = 0;
    size_t next = 0;
    while (pos < fileSize) {
        while (next < vouched.size() && vouched[next].at < pos)
            ++next;
        const bool before = next < vouched.size();
        const u64 limit = before ? vouched[next].at : fileSize;
        if (pos < limit) {
            SKzChunkHeader header;
            std::string name;
            u64 at = 0;
            const int r = scanForChunk(pos, limit, fileSize, header, name, at);
            if (r < 0)
                return KZ_ERR_FAILED;
            if (r == 0) {
                const u64 rest = fileSize - at - 16;
                const bool fits = header.uiNameLength <= rest && header.uiDataLength <= rest - header.uiNameLength;
                const u64 end = fits ? at + 16 + header.uiNameLength + header.uiDataLength : fileSize;
                if (fits && end <= limit) {
                    if (header.uiMagic == kMagic) {
                        found.push_back({std::move(name), at, header, false, SKzChunkMapMember{0, 0}});
                        resume = roundUp(end);
                    }
                    // An unfinished chunk is stepped over whole: what its
                    // body holds is no chunk of this file.
                    pos = std::min(roundUp(end), limit);
                    continue;
                }
                if (header.uiMagic == kUnfinishedMagic && !fits && !before && !finished)
                    break;  // its writer died: the rest of the file is that chunk
                // Lengths that cross a chunk the map vouches for, or a mark
                // in a file that was finished: damage. The scan goes on
                // past this header, and the chunks after it stay.
                pos = at + 1;
                continue;
            }
            if (!before)
                break;
            pos = limit;
        }
        const Vouched& v = vouched[next++];
        if (v.complete)
            found.push_back({std::string(v.name), v.at, v.header, true, v.entry});
        // Never cut: a new map goes after every chunk vouched for.
        pos = roundUp(v.end);
        resume = pos;
    }
    return KZ_OK;
}

bool CKzFileChunker::mapNamesExactly(const ChunkMap& map, const std::vector<RepairChunk>& found)
{
    // The current copy of each name found (the later one), against the map:
    // the same offset and a size that agrees. The map's own chunk is no
    // entry of a map; the signature chunk need not be one.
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
        const SKzChunkHeader& h = it->second->header;
        exact = it->second->at == m.uiOffset &&
                (m.uiSize == h.uiDataLength || m.uiSize == 16 + h.uiNameLength + h.uiDataLength);
        ++named;
    });
    if (!exact)
        return false;
    const size_t signature = current.count(std::string_view(kSignatureName));
    SKzChunkMapMember sig;
    const bool sigNamed = map.get(kSignatureName, sig);
    return named + (signature && !sigNamed ? 1 : 0) == current.size();
}
