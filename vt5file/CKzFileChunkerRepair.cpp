// The repair of a file's chunk map in place: the plan (CKzFileChunkerRepairPlan.cpp)
// decides what the new map files; this writes it, or hands it to the
// salvaged copy (CKzFileChunkerSalvage.cpp), which never writes the file.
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

#include <zlib.h>

using namespace vt5_chunk_detail;
using namespace vt5_repair_detail;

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
    if (salvage)
        return plan.salvage(salvageTo, told);
    // A map that would name nothing but the signature while chunks are
    // left out makes nothing more readable: the file stays as it was.
    if (!told.aUndecided.empty() || plan.barren())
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
    int r = writeMapAndCut();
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
