// The last complete map of a file that does not end in one, and the open
// over a descriptor the caller already holds.
//
// A writer that appends to a finished file (a tag write-back) puts its new
// chunks and its new map after the old map, which ended the file. Cut short
// (killed, or the power lost) it leaves a file that ends in some of those
// chunks; the old map and every chunk it names are still whole, so the file
// is taken as it was before the append.
#include "vt5file/CKzFileChunker.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

namespace {

// The end of the file is read backwards in windows of this size: one read
// for 256 block ends.
constexpr u64 kWindow = u64(1) << 20;
// How far back from the end a map is looked for: further than any append
// of tags a write-back makes in practice, and a bound on what an open of a
// file that never had a map (a writer killed while writing its frames,
// left for the repair) reads in vain.
constexpr u64 kMaxScanBack = u64(256) << 20;
// Block ends whose 40 bytes look like a trailer but do not lead to a map
// that checks out (chunk data may hold such bytes): after this many the
// search gives up.
constexpr int kMaxCandidates = 64;

} // namespace

int CKzFileChunker::Initialize_Descriptor(int fd, bool bReadOnly, bool bExisting, CKzStringA& version)
{
    const int r = m_Wrapper.Initialize(fd, bReadOnly);
    if (r != KZ_OK) {
        m_bOpen = false;
        return r == KZ_ERR_INVALID_ARG ? r : KZ_ERR_FAILED;
    }
    return initialize_low(bReadOnly, bExisting, version);
}

int CKzFileChunker::readLastGoodMap(u64 fileSize)
{
    // Every map chunk ends on a block boundary with its trailer, whose
    // offset names the chunk's own start; the signature block comes first,
    // so a map ends at two blocks or later.
    if (fileSize < 2 * kBlock)
        return KZ_ERR_FAILED;
    std::unique_ptr<unsigned char[]> window(new (std::nothrow) unsigned char[kWindow]);
    if (!window)
        return KZ_ERR_OUT_OF_MEMORY;
    const u64 top = fileSize / kBlock * kBlock;
    const u64 floor = top > kMaxScanBack ? top - kMaxScanBack : 0;
    int candidates = 0;
    u64 end = top;
    while (end >= 2 * kBlock && end > floor) {
        const u64 lo = end - floor > kWindow ? end - kWindow : floor;
        size_t got = 0;
        if (m_Wrapper.ReadAt(lo, window.get(), static_cast<size_t>(end - lo), nullptr, 0, &got) != KZ_OK ||
            got != end - lo)
            return KZ_ERR_FAILED;
        for (u64 e = end; e >= lo + kBlock && e >= 2 * kBlock; e -= kBlock) {
            const unsigned char* t = window.get() + (e - lo) - kTrailer;
            if (std::memcmp(t, kMapSignature, 32) != 0)
                continue;
            const u64 at = get64(t + 32);
            if (at % kBlock != 0 || at < kBlock || at >= e)
                continue;
            if (++candidates > kMaxCandidates)
                return KZ_ERR_FAILED;
            // A complete map chunk that ends exactly here.
            SKzChunkHeader header;
            std::string name;
            if (!validHeaderAt(at, fileSize, header, name) || header.uiMagic != kMagic || name != kMapName ||
                header.uiNameLength != kNameFieldSig || header.uiDataLength > kMaxData ||
                at + 16 + kNameFieldSig + header.uiDataLength != e)
                continue;
            const u64 n = header.uiDataLength;
            std::unique_ptr<char[]> data(new (std::nothrow) char[n ? n : 1]);
            if (!data)
                return KZ_ERR_OUT_OF_MEMORY;
            size_t read = 0;
            if (n && (m_Wrapper.ReadAt(at + 16 + kNameFieldSig, nullptr, 0, data.get(), static_cast<size_t>(n),
                                       &read) != KZ_OK ||
                      read != n))
                continue;
            ChunkMap found;
            const int parsed = found.parse(std::move(data), n);
            if (parsed == KZ_ERR_OUT_OF_MEMORY)
                return parsed;
            // An empty map names nothing to show: the file is left to the
            // repair (a writer that made an empty container and was cut
            // short while filling it).
            if (parsed != KZ_OK || found.empty())
                continue;
            // Only a map whose every entry leads to a chunk of its name and
            // size is the file's: bytes inside a chunk's data (a host's tag
            // may hold a whole file) never are.
            m_Map.swap(found);
            if (mapAgreesWithChunks())
                return KZ_OK;
            m_Map.swap(found);
        }
        end = lo;
    }
    return KZ_ERR_FAILED;
}

bool CKzFileChunker::mapAgreesWithChunks()
{
    // Each entry must lead to a complete chunk of its name whose length is
    // the entry's size: the data length (a writer's map) or the whole
    // chunk (a rebuilt map). One header read per entry.
    u64 size = 0;
    if (m_Wrapper.GetSize(&size) != KZ_OK)
        return false;
    bool agrees = true;
    m_Map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& m) {
        if (!agrees)
            return;
        SKzChunkHeader header;
        std::string found;
        agrees = validHeaderAt(m.uiOffset, size, header, found) && header.uiMagic == kMagic && found == name &&
                 (m.uiSize == header.uiDataLength || m.uiSize == 16 + header.uiNameLength + header.uiDataLength);
    });
    return agrees;
}
