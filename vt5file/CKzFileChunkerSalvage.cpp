// The salvaged copy of a damaged file: a new file with the file's bytes up
// to its last complete chunk and a map of the chunks the repair files plus
// those it leaves out. The file itself is never written.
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

int CKzFileChunker::RepairWalk::salvage(const std::wstring& out, SRepairReport& told)
{
    // The chunks filed, and for each name met only among those left out its
    // later copy; written to a new file, never to this one.
    MapAside aside(c.m_Map);
    try {
        for (const RepairChunk& chunk : filed)
            c.m_Map.set(chunk.name, chunk.kept ? chunk.entry
                                               : SKzChunkMapMember{chunk.at, 16 + chunk.header.uiNameLength +
                                                                                 chunk.header.uiDataLength});
        // A type of this function's own: the library exports no container
        // instantiated for it.
        struct Later {
            const SRepairChunk* chunk;
        };
        std::map<std::string_view, Later> extra;
        for (const SRepairLeftOut& g : told.aLeftOut)
            for (const SRepairChunk& chunk : g.aChunks) {
                SKzChunkMapMember m;
                if (c.m_Map.get(chunk.sName, m))
                    continue;
                auto [it, fresh] = extra.try_emplace(chunk.sName, Later{&chunk});
                if (!fresh && chunk.uiOffset > it->second.chunk->uiOffset)
                    it->second.chunk = &chunk;
            }
        for (const auto& [name, later] : extra) {
            c.m_Map.set(name, SKzChunkMapMember{later.chunk->uiOffset, later.chunk->uiSize});
            told.aSalvaged.push_back(*later.chunk);
        }
        std::sort(told.aSalvaged.begin(), told.aSalvaged.end(),
                  [](const SRepairChunk& a, const SRepairChunk& b) { return a.uiOffset < b.uiOffset; });
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return c.writeSalvage(out, resume);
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
        r = writeMapAndCut();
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
