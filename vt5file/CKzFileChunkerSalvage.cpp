// The salvaged copy of a damaged file: a new file with the chunks the repair
// files plus those it leaves out, and those the map an open takes reads
// where the repair may file nothing, each at its place, and a map of them.
// The file itself is never written. It judges nothing of the file's state
// itself: what is filed, left out or kept is the plan's (which asks the
// rule of a file's state, CKzFileChunkerCutShort.cpp, what a cut-short
// write leaves); the salvage copies it.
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
#include <set>
#include <string>
#include <string_view>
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

int CKzFileChunker::RepairWalk::salvage(const std::wstring& out, SRepairReport& told, ChunkFn chunkFn, void* user)
{
    // The chunks filed, and for each name met only among those left out its
    // later copy (for a later copy of a filed name that no map names: that
    // copy in the filed one's place); written to a new file, never to this
    // one. Each chunk keeps its offset, and only its bytes are copied: what
    // lay between them (damaged headers, what they claimed, older copies)
    // reads as zeros in the copy, whose chain of headers then leads from
    // chunk to chunk of its map, so that a repair finds the copy right. A
    // frame whose damaged length swallowed chunks is copied with the length
    // of its own bytes. chunkFn sees what the copy holds, and what it adds
    // goes after those chunks: a host's list of tags is mended so in the
    // copy as in the file a repair writes.
    MapAside aside(c.m_Map);
    std::vector<Piece> pieces;
    std::vector<Added> added;
    try {
        std::map<std::string_view, Piece> chosen;
        for (const RepairChunk& chunk : filed) {
            const SKzChunkHeader& h = chunk.header;
            Piece p{chunk.at, 16 + h.uiNameLength + h.uiDataLength, chunk.kept, chunk.entry, false, h, chunk.name};
            if (chunk.ownData) {
                p.patched = true;
                p.header.uiDataLength = chunk.ownData;
                p.length = 16 + h.uiNameLength + chunk.ownData;
                p.kept = false;
            }
            chosen[chunk.name] = p;
        }
        // What the map an open takes reads where the repair may file
        // nothing (inside what a damaged header claims): the copy holds it
        // where the open read it, also in place of an older copy filed, so
        // that a host reads in the copy what it read in the file.
        // A type of this function's own: the library exports no container
        // instantiated for it.
        struct Opened {
            std::string_view name;
            bool operator<(const Opened& o) const { return name < o.name; }
        };
        std::set<Opened> opened;
        if (m_opened)
            for (const std::string& name : told.aUndecided) {
                SKzChunkMapMember e;
                SKzChunkHeader header;
                std::string found;
                u64 at = 0;
                if (opened.count(Opened{name}) || !m_openMap.get(name, e) ||
                    c.locateChunk(e.uiOffset, size, header, found, at) != KZ_OK || found != name)
                    continue;
                // A complete chunk inside the file only (its lengths are
                // checked one by one: their sum may wrap).
                if (header.uiMagic != kMagic || at > size || size - at < 16 || header.uiNameLength > size - at - 16 ||
                    header.uiDataLength > size - at - 16 - header.uiNameLength)
                    continue;
                const u64 length = 16 + u64(header.uiNameLength) + header.uiDataLength;
                const bool kept = at == e.uiOffset && SizeAgrees(e, header);
                opened.insert(Opened{name});
                chosen[name] = Piece{at, length, kept, e, false, header, name};
                told.aSalvaged.push_back(SRepairChunk{name, at, length});
            }
        // A type of this function's own: the library exports no container
        // instantiated for it.
        struct Later {
            const SRepairChunk* chunk;
            bool replaces;
        };
        std::map<std::string_view, Later> extra;
        for (const SRepairLeftOut& g : told.aLeftOut)
            for (const SRepairChunk& chunk : g.aChunks) {
                if ((!g.bNewer && chosen.count(chunk.sName)) || opened.count(Opened{chunk.sName}))
                    continue;
                auto [it, fresh] = extra.try_emplace(chunk.sName, Later{&chunk, g.bNewer});
                if (!fresh && chunk.uiOffset > it->second.chunk->uiOffset)
                    it->second = Later{&chunk, it->second.replaces || g.bNewer};
            }
        for (const auto& [name, later] : extra) {
            chosen[name] = Piece{later.chunk->uiOffset, later.chunk->uiSize, false, {0, 0}, false, {0, 0, 0}, name};
            told.aSalvaged.push_back(*later.chunk);
        }
        std::sort(told.aSalvaged.begin(), told.aSalvaged.end(),
                  [](const SRepairChunk& a, const SRepairChunk& b) { return a.uiOffset < b.uiOffset; });
        for (const auto& [name, p] : chosen) {
            c.m_Map.set(name, p.kept ? p.entry : SKzChunkMapMember{p.at, p.length});
            pieces.push_back(p);
        }
        std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.at < b.at; });
        // The caller is told the pieces under its prefix, as the repair in
        // place tells the chunks it files, and says how chunkFn is used;
        // and those the repair in place files, for what it would give.
        if (!told.sFiledPrefix.empty())
            for (const RepairChunk& chunk : filed)
                if (chunk.name.compare(0, told.sFiledPrefix.size(), told.sFiledPrefix) == 0)
                    told.aRepairFiled.push_back(SRepairReport::SRepairFiled{
                        chunk.name, chunk.at, chunk.at + 16 + chunk.header.uiNameLength, chunk.header.uiDataLength});
        if (!told.sFiledPrefix.empty())
            for (const Piece& p : pieces) {
                if (p.name.compare(0, told.sFiledPrefix.size(), told.sFiledPrefix) != 0)
                    continue;
                SKzChunkHeader header;
                if (!pieceHeader(p, header))
                    return KZ_ERR_FAILED;
                told.aFiled.push_back(SRepairReport::SRepairFiled{std::string(p.name), p.at,
                                                                  p.at + 16 + header.uiNameLength,
                                                                  header.uiDataLength});
            }
        bool askOnly = false;
        if (chunkFn && told.pfnPlanned) {
            const SRepairReport::EChunkFnUse use = told.pfnPlanned(told, user);
            if (use == SRepairReport::eNotUsed)
                chunkFn = nullptr;
            askOnly = use == SRepairReport::eAskOnly;
        }
        if (chunkFn) {
            const int r = showPieces(pieces, chunkFn, user, askOnly, added);
            if (r != KZ_OK)
                return r;
        }
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return writeCopy(out, pieces, added);
}

bool CKzFileChunker::RepairWalk::pieceHeader(const Piece& p, SKzChunkHeader& header)
{
    header = p.header;
    if (header.uiMagic != 0)
        return true;
    // A chunk left out: its header, as the walk found it complete.
    ChainLink link;
    if (!c.readLinkAt(p.at, size, link) || link.pastEnd || link.header.uiMagic != kMagic || link.name != p.name)
        return false;
    header = link.header;
    return true;
}

int CKzFileChunker::RepairWalk::showPieces(const std::vector<Piece>& pieces, ChunkFn chunkFn, void* user,
                                           bool askOnly, std::vector<Added>& added)
{
    // As the repair in place shows the chunks it files: each read whole,
    // one at a time; a chunk too large to be read whole is not shown.
    CKzByteArray data(kBlock);
    const size_t shown = askOnly ? 0 : pieces.size();
    for (size_t i = 0; i < shown; ++i) {
        const Piece& p = pieces[i];
        SKzChunkHeader header;
        if (!pieceHeader(p, header))
            return KZ_ERR_FAILED;
        if (header.uiDataLength > kMaxData)
            continue;
        const int r = c.readData(p.at, header, data);
        if (r != KZ_OK)
            return r;
        CKzStringA name(std::string(p.name).c_str(), 0);
        chunkFn(header, name, data, user);
    }
    // Then the chunks it adds, until it says there are no more.
    CKzByteArray extra(kBlock);
    for (int n = 0; n < INT_MAX; ++n) {
        Added a;
        const int answer = askAddedChunk(chunkFn, user, n, a.name, extra);
        if (answer == KZ_ERR_TRUNCATED)
            break;
        if (answer == 1)
            continue;
        if (answer != KZ_OK)
            return answer;
        a.data.assign(extra.GetData(), extra.GetData() + extra.GetSize());
        added.push_back(std::move(a));
    }
    return KZ_OK;
}

int CKzFileChunker::RepairWalk::writeCopy(const std::wstring& out, const std::vector<Piece>& pieces,
                                          const std::vector<Added>& added)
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
    // Every write of the copy goes through the container's own checked
    // writes, on the copy: none reaches past the process's file-size limit
    // (a host that leaves SIGXFSZ at its default would be ended, and the
    // copy would stay behind, half written). A write refused so fails the
    // salvage as a full volume does, and the copy is removed.
    CKzFileMemoWrapper original = c.m_Wrapper;
    c.m_Wrapper = copy;
    const u64 writePos = c.m_uWritePos, fileEnd = c.m_uFileEnd;
    const bool sizeKnown = c.m_bSizeKnown;
    c.m_uFileEnd = 0;
    int r = KZ_OK;
    u64 length = 0;
    {
        static constexpr size_t kPiece = 1 << 20;
        std::vector<unsigned char> buf;
        try {
            buf.resize(kPiece);
        } catch (const std::bad_alloc&) {
            r = KZ_ERR_OUT_OF_MEMORY;
        }
        // A hole of a sparse file inside a chunk is stepped over, not read
        // nor written: the copy's bytes there read as zeros too.
        HoleSkip skip(original);
        for (const Piece& p : pieces) {
            for (u64 pos = p.at; r == KZ_OK && pos < p.at + p.length;) {
                const size_t n = static_cast<size_t>(std::min<u64>(kPiece, p.at + p.length - pos));
                size_t got = 0;
                if (original.ReadAt(pos, buf.data(), n, nullptr, 0, &got) != KZ_OK || got != n) {
                    r = KZ_ERR_FILE_READ;
                    break;
                }
                // The mended length of a frame that swallowed chunks.
                if (pos == p.at && p.patched && n >= 16)
                    put64(buf.data() + 8, p.header.uiDataLength);
                if (c.writeAt(pos, buf.data(), n) != KZ_OK)
                    r = KZ_ERR_FILE_WRITE;
                pos += n;
                if (buf[0] == 0 && std::memcmp(buf.data(), buf.data() + 1, n - 1) == 0)
                    pos = std::max(pos, std::min(skip(pos), p.at + p.length));
            }
            length = std::max(length, p.at + p.length);
        }
    }
    // The chunks added and the map go through the container's own writer,
    // on the copy; the map names the chunks added in place of what it named
    // under their names.
    c.m_uWritePos = roundUp(length);
    c.m_uFileEnd = 0;
    for (const Added& a : added) {
        if (r != KZ_OK)
            break;
        r = c.setChunk(a.data.data(), a.data.size(), nullptr, 0, a.name);
        if (r != KZ_OK && r != KZ_ERR_OUT_OF_MEMORY)
            r = KZ_ERR_FILE_WRITE;
    }
    if (r == KZ_OK) {
        r = c.writeMapAndCut();
        if (r != KZ_OK && r != KZ_ERR_OUT_OF_MEMORY)
            r = KZ_ERR_FILE_WRITE;
    }
    if (r == KZ_OK && c.m_Wrapper.Sync() != KZ_OK)
        r = KZ_ERR_FILE_WRITE;
    if (r == KZ_OK && c.m_Wrapper.SyncFolderOf(narrow.GetString()) != KZ_OK)
        r = KZ_ERR_FILE_WRITE;
    c.m_Wrapper = original;
    c.m_uWritePos = writePos;
    c.m_uFileEnd = fileEnd;
    c.m_bSizeKnown = sizeKnown;
    c.forgetScans();
    if (copy.Finalize() != KZ_OK && r == KZ_OK)
        r = KZ_ERR_FILE_CLOSE;
    if (r != KZ_OK)
        ::unlink(narrow.GetString());
    return r;
}
