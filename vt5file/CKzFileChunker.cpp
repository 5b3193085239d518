#include "vt5file/CKzFileChunker.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <cstring>
#include <thread>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

namespace {

// The longest an open keeps looking at a file while a tag write-back holds
// it (see readOpenMap): as long as a write-back waits for its turn.
constexpr std::chrono::milliseconds kWriterWait{10000};

const unsigned char kZeros[kBlock] = {};

// A chunk's data up to this length comes in one read with its header.
constexpr u64 kDataWithHeader = u64(256) << 10;

// The most bytes of chunks held for the close that are kept for their
// magics' writes (see finishHeld): those of a thousand tags of a block.
constexpr u64 kHeldBytesMost = u64(4) << 20;

// Bytes of the header block(s) of a chunk: header, name field, first part.
struct ChunkLayout {
    u64 nameField; // name + padding zeros
    u64 head;      // 16 + name field + first part, the first part ending on a block boundary when present
};

ChunkLayout layoutFor(u64 nameLength, u64 length1, u64 length2)
{
    ChunkLayout l;
    // The padding puts the end of the first part (and so the start of the
    // second) on a block boundary. A chunk without any data gets none. A
    // second part without a first part is padded too, so it still starts
    // exactly where a reader looks for the data.
    u64 z = 0;
    if (length1 + length2 > 0)
        z = (kBlock - (16 + nameLength + length1) % kBlock) % kBlock;
    l.nameField = nameLength + z;
    l.head = 16 + l.nameField + length1;
    return l;
}

// A chunk's name as it is stored: the caller's own bytes when they end in
// "!" already (the usual case; nothing is copied), else a copy in scratch
// with the "!" added.
bool storedName(const char* name, std::string& scratch, std::string_view& out)
{
    if (!name)
        return false;
    const std::string_view given(name);
    if (!given.empty() && given.back() == '!') {
        out = given;
        return true;
    }
    scratch.reserve(given.size() + 1);
    scratch.assign(given);
    scratch.push_back('!');
    out = scratch;
    return true;
}

} // namespace

CKzFileChunker::CKzFileChunker()
    : m_bFinalized(false), m_bOpen(false), m_bMapMissing(false), m_StreamHeader{}, m_uStreamOffset(0),
      m_uStreamWritePos(0), m_uStreamDeclared(0), m_uStreamReceived(0), m_uiPending(0), m_bStreaming(false),
      m_bStreamReplaces(false), m_StreamReplaced{0, 0}, m_uWritePos(0), m_uSize(0), m_bSizeKnown(false),
      m_bMapHandedOver(false), m_uScannedSize(0)
{
}

CKzFileChunker::CKzFileChunker(const CKzFileChunker& other)
    : m_Map(other.m_Map), m_Wrapper(other.m_Wrapper), m_bFinalized(other.m_bFinalized), m_bOpen(other.m_bOpen),
      m_bMapMissing(other.m_bMapMissing), m_StreamHeader{}, m_uStreamOffset(0), m_uStreamWritePos(0),
      m_uStreamDeclared(0), m_uStreamReceived(0), m_uiPending(0), m_bStreaming(false), m_bStreamReplaces(false),
      m_StreamReplaced{0, 0}, m_uWritePos(other.m_uWritePos),
      m_uSize(other.m_uSize), m_bSizeKnown(other.m_bSizeKnown),
      m_bMapHandedOver(other.m_bMapHandedOver || (other.m_bOpen && !other.m_Wrapper.GetReadOnly())),
      m_uScannedSize(0), m_uFileEnd(other.m_uFileEnd), m_uSizeLimit(other.m_uSizeLimit),
      m_bSizeLimitKnown(other.m_bSizeLimitKnown), m_uAppendStart(other.m_uAppendStart),
      m_uOpenMapEnd(other.m_uOpenMapEnd)
{
}

// Memory only: the stream belongs to whichever copy is finalized.
CKzFileChunker::~CKzFileChunker() = default;

bool CKzFileChunker::normalizeName(const char* name, std::string& out)
{
    if (!name)
        return false;
    out.assign(name);
    if (out.empty() || out.back() != '!')
        out.push_back('!');
    return true;
}

bool CKzFileChunker::writableName(std::string_view name)
{
    // A name must come back unchanged from a written map: one "!" at the end,
    // short enough for the map reader, and not mistaken for the map's end.
    if (name.size() > kMaxName)
        return false;
    if (name.find('!') != name.size() - 1)
        return false;
    if (name.compare(0, 31, kMapSignature, 31) == 0)
        return false;
    return true;
}

bool CKzFileChunker::GetMapMember(const char* name, SKzChunkMapMember& member) const
{
    if (!name)
        return false;
    return m_Map.get(name, member);
}

// ---------------------------------------------------------------------------
// Opening and closing

int CKzFileChunker::Initialize_File(const wchar_t* path, bool bReadOnly, bool bExisting, CKzStringA& version)
{
    // A stream recorded by this container is replaced, not closed: a copy
    // handed over from a writer may still be using it.
    m_bSizeLimitKnown = false;
    m_bGrowByZeros = false;
    int r;
    try {
        r = m_Wrapper.Initialize(path, bReadOnly, bExisting);
    } catch (const std::bad_alloc&) {
        r = KZ_ERR_OUT_OF_MEMORY;  // the path could not be converted
    }
    if (r != KZ_OK) {
        m_bOpen = false;
        return r == KZ_ERR_INVALID_ARG || r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    }
    return initialize_low(bReadOnly, bExisting, version);
}

int CKzFileChunker::Initialize_Memory(CKzByteArray& data, bool bReadOnly, bool bExisting, CKzStringA& version)
{
    m_bSizeLimitKnown = false;
    m_bGrowByZeros = false;
    m_Wrapper.Initialize(data, bReadOnly, bExisting);
    return initialize_low(bReadOnly, bExisting, version);
}

int CKzFileChunker::Initialize_Descriptor(int fd, bool bReadOnly, bool bExisting, CKzStringA& version)
{
    m_bSizeLimitKnown = false;
    m_bGrowByZeros = false;
    const int r = m_Wrapper.Initialize(fd, bReadOnly);
    if (r != KZ_OK) {
        m_bOpen = false;
        return r == KZ_ERR_INVALID_ARG ? r : KZ_ERR_FAILED;
    }
    return initialize_low(bReadOnly, bExisting, version);
}

int CKzFileChunker::readSize(u64& size)
{
    // A read-only stream's size is asked once: reading a chunk then costs
    // one positioned read and nothing else.
    if (m_bSizeKnown) {
        size = m_uSize;
        return KZ_OK;
    }
    // A container writing a file knows its length: it gave the file that
    // length itself (a copy handed to a reader does not: the writer goes on).
    if (m_uFileEnd != 0 && !m_Wrapper.GetReadOnly() && !m_Wrapper.IsMemory() && !m_bMapHandedOver) {
        size = m_uFileEnd;
        return KZ_OK;
    }
    const int r = m_Wrapper.GetSize(&size);
    // A map handed over by a writer describes a file that is still growing:
    // its size is asked anew at every read.
    if (r == KZ_OK && m_Wrapper.GetReadOnly() && !m_Wrapper.IsMemory() && !m_bMapHandedOver) {
        m_uSize = size;
        m_bSizeKnown = true;
    }
    return r;
}

int CKzFileChunker::initialize_low(bool bReadOnly, bool bExisting, CKzStringA& version)
{
    m_bOpen = true;
    m_bSizeKnown = false;
    m_bFinalized = false;
    m_bMapMissing = false;
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;
    m_uFileEnd = 0;
    m_uAppendStart = 0;
    m_uOpenMapEnd = 0;
    m_Held.clear();
    m_HeldBytes.clear();
    // A map that could not be read for lack of memory is not a missing map:
    // the open fails with -3 and leaves the file for another try, rather
    // than send a host to repair a sound file.
    const auto fail = [this](int code) {
        m_Wrapper.Finalize();
        m_bOpen = false;
        return code;
    };
    if (bReadOnly) {
        int valid = KZ_ERR_OUT_OF_MEMORY, map = KZ_OK;
        try {
            valid = checkValidFile(version);
            // A map handed over (from a writer's container, or by
            // SetMapChunk) describes chunks the file's own map may not list yet.
            if (valid == KZ_OK && m_bMapHandedOver && !m_Map.empty())
                return KZ_OK;
            if (valid == KZ_OK)
                map = readOpenMap();
        } catch (const std::bad_alloc&) {
            if (valid != KZ_OK)
                return fail(KZ_ERR_OUT_OF_MEMORY);
            map = KZ_ERR_OUT_OF_MEMORY;
        }
        if (valid != KZ_OK)
            return fail(KZ_ERR_FAILED);
        if (map != KZ_OK)
            m_Map.clear();
        if (map == KZ_ERR_OUT_OF_MEMORY)
            return fail(map);
        if (map != KZ_OK) {
            m_bMapMissing = true;
            return KZ_ERR_NOT_FOUND;
        }
        return KZ_OK;
    }
    u64 existing = 0;
    bool knownEmpty = false;
    const bool sized = bExisting && m_Wrapper.GetSize(&existing) == KZ_OK;
    if (sized && existing == 0) {
        bExisting = false; // nothing to lose: an empty file becomes a new container
        knownEmpty = true;
    }
    if (bExisting) {
        // Appending to a file we cannot vouch for would bury its chunks:
        // refuse it and write nothing. No other writer changes the file
        // while this container opens it (see extendFor): the length asked
        // above is where its trailer is looked for, and where the chunks
        // after the map that ends it go.
        u64 size = sized ? existing : 0;
        int r;
        try {
            r = checkValidFile(version);
            if (r == KZ_OK)
                r = readOpenMap(&size);
        } catch (const std::bad_alloc&) {
            r = KZ_ERR_OUT_OF_MEMORY;
        }
        if (r == KZ_OK && m_uOpenMapEnd != 0 && m_Wrapper.GetSize(&size) != KZ_OK)
            r = KZ_ERR_FAILED;
        // A map taken further back than the end was followed by chunks of a
        // writer that never finished (no map of its reached the file): the
        // file is what the map names, and those bytes go before anything is
        // appended, so that none of them ever lies on the chain after a new
        // chunk (inside one of them a host's data may look like chunks).
        // Only what a cut-short append of this library left is cut: a file
        // that another program copies or writes in place, or one damaged,
        // keeps every byte, and nothing is appended to it.
        // A cut the system refuses is its failure, not the file's: the
        // file's end could not be set (every byte is still there).
        // The cut reaches the disk before any chunk goes past it: a power
        // loss that kept new chunks but not the cut would leave them among
        // the old ones' bytes, where no rule tells the two writes apart.
        // (A sync the system refuses counts as its write failure.)
        if (r == KZ_OK && m_uOpenMapEnd != 0 && m_uOpenMapEnd < size) {
            if (m_bRestCutShort) {
                r = truncateAt(m_uOpenMapEnd);
                if (r == KZ_OK)
                    r = sync();
                size = m_uOpenMapEnd;
            } else {
                r = KZ_ERR_FAILED;
            }
        }
        if (r != KZ_OK) {
            m_Map.clear();
            return fail(r == KZ_ERR_OUT_OF_MEMORY || r == KZ_ERR_FILE_SETEOF ? r : KZ_ERR_FAILED);
        }
        // New chunks follow the map, which ends the file, or, where the
        // file was cut after the map's end mark, its chunk's whole extent:
        // nothing goes over the map, and the chain of headers leads past it.
        m_uWritePos = std::max(roundUp(size), m_uOpenMapEnd);
        m_uFileEnd = size;
        m_uAppendStart = size;
        return KZ_OK;
    }
    // A new container starts from an empty file. A file that is empty
    // already is not truncated: file systems take truncation to zero as the
    // sign of a rewrite and flush the whole file when it is closed.
    m_Map.clear();
    u64 size = 0;
    int r = knownEmpty ? KZ_OK : m_Wrapper.GetSize(&size);
    if (r == KZ_OK && size > 0)
        r = truncateAt(0);
    if (r == KZ_OK)
        r = makeValidFile(version);
    if (r != KZ_OK) {
        m_Wrapper.Finalize();
        m_bOpen = false;
        return KZ_ERR_FAILED;
    }
    m_uWritePos = kBlock;
    m_uFileEnd = kBlock;
    return KZ_OK;
}

int CKzFileChunker::checkValidFile(CKzStringA& version)
{
    unsigned char buf[kSignatureChunkRead];
    size_t got = 0;
    if (m_Wrapper.ReadAt(0, buf, sizeof buf, nullptr, 0, &got) != KZ_OK || got != sizeof buf)
        return KZ_ERR_FAILED;
    if (get32(buf) != kMagic || get32(buf + 4) != kNameFieldSig || get64(buf + 8) != kVersionBytes ||
        std::memcmp(buf + 16, kSignatureName, kNameFieldSig) != 0)
        return KZ_ERR_FAILED;
    char text[kVersionBytes + 1];
    std::memcpy(text, buf + 48, kVersionBytes);
    text[kVersionBytes] = 0;
    version = text;
    return KZ_OK;
}

int CKzFileChunker::makeValidFile(const CKzStringA& version)
{
    unsigned char block[kBlock] = {};
    put32(block, kMagic);
    put32(block + 4, kNameFieldSig);
    put64(block + 8, kVersionBytes);
    std::memcpy(block + 16, kSignatureName, kNameFieldSig);
    const char* text = version.GetString();
    size_t n = text ? std::strlen(text) : 0;
    if (n > kVersionBytes - 1)
        n = kVersionBytes - 1;
    if (n)
        std::memcpy(block + 48, text, n);
    return writeAt(0, block, sizeof block);
}

int CKzFileChunker::closeStream()
{
    if (!m_bStreaming)
        return KZ_OK;
    int r = KZ_OK;
    if (m_uiPending) {
        // What never arrived reads as zeros: the chunk keeps its declared size.
        r = writeAt(m_uStreamWritePos, m_Staging.data(), kBlock);
        m_uiPending = 0;
    }
    if (m_uWritePos > m_uStreamWritePos && m_Wrapper.IsMemory()) {
        u64 size = 0;
        if (r == KZ_OK && m_Wrapper.GetSize(&size) == KZ_OK && size < m_uWritePos)
            r = writeZeros(size, m_uWritePos - size);
    }
    if (r == KZ_OK)
        r = finishChunk(m_uStreamOffset);
    if (r != KZ_OK)
        return dropStream();
    m_bStreaming = false;
    m_sStreamName.clear();
    return KZ_OK;
}

int CKzFileChunker::dropStream()
{
    // A broken stream is not filed (an earlier copy of its name is current
    // again); the next chunk takes its place.
    if (m_bStreamReplaces)
        m_Map.set(m_sStreamName, m_StreamReplaced);
    else
        m_Map.erase(m_sStreamName);
    m_uWritePos = m_uStreamOffset;
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;
    return KZ_ERR_FAILED;
}

int CKzFileChunker::Finalize()
{
    if (m_bFinalized || !m_bOpen)
        return KZ_OK;
    int result = KZ_OK;
    if (!m_Wrapper.GetReadOnly()) {
        result = closeStream();
        // The chunks reach the disk before the map that names them: a power
        // loss can then leave a map only over chunks that are there. When
        // they cannot be synced no map is written (the map rebuild recovers
        // the file). The magics of the chunks held go down between, once
        // their bytes are on the disk, and are synced before the map.
        int r = m_bSyncOnFinalize ? sync() : KZ_OK;
        if (r == KZ_OK)
            r = finishHeld();
        // A map that memory does not suffice for is not written; the stream
        // is closed all the same (the map rebuild recovers such a file).
        if (r == KZ_OK) {
            try {
                r = writeMapAndCut();
            } catch (const std::bad_alloc&) {
                r = KZ_ERR_OUT_OF_MEMORY;
            }
        }
        if (r == KZ_OK && m_bSyncOnFinalize)
            r = sync();
        if (result == KZ_OK)
            result = r;
    }
    const int r = m_Wrapper.Finalize();
    if (result == KZ_OK)
        result = r;
    m_bFinalized = true;
    m_bOpen = false;
    m_bMapHandedOver = false;
    return result;
}

int CKzFileChunker::Abandon()
{
    if (m_bFinalized || !m_bOpen)
        return KZ_OK;
    m_bStreaming = false;
    m_sStreamName.clear();
    m_uiPending = 0;
    const int r = m_Wrapper.Finalize();
    m_bFinalized = true;
    m_bOpen = false;
    m_bMapHandedOver = false;
    return r;
}

// ---------------------------------------------------------------------------
// Low-level writing

int CKzFileChunker::writeZeros(u64 offset, u64 length)
{
    while (length) {
        const size_t piece = length < kBlock ? static_cast<size_t>(length) : kBlock;
        const int r = writeAt(offset, kZeros, piece);
        if (r != KZ_OK)
            return r;
        offset += piece;
        length -= piece;
    }
    return KZ_OK;
}

int CKzFileChunker::writeAt(u64 offset, const void* data, size_t length)
{
    struct iovec piece = {const_cast<void*>(data), length};
    return writePieces(offset, &piece, 1);
}

int CKzFileChunker::writePieces(u64 offset, const struct iovec* pieces, int count)
{
    if (m_Wrapper.GetReadOnly())
        return KZ_ERR_FAILED;
    forgetScans();
    if (offset > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    u64 total = 0;
    for (int i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    // A write past the file-size limit would raise SIGXFSZ: refused here,
    // as the system refuses it where the signal is ignored.
    if (!m_Wrapper.IsMemory() && offset + total > sizeLimit()) {
        ++m_uWriteFailures;
        return KZ_ERR_FAILED;
    }
    size_t written = 0;
    const int r = m_Wrapper.WriteAt(offset, pieces, count, &written);
    if (r == KZ_ERR_FAILED || (r == KZ_OK && written != total))
        ++m_uWriteFailures;
    if (r != KZ_OK)
        return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    return written == total ? KZ_OK : KZ_ERR_FAILED;
}

void CKzFileChunker::makeHeader(unsigned char* header, u32 magic, u64 nameField, u64 dataLength)
{
    put32(header, magic);
    put32(header + 4, static_cast<u32>(nameField));
    put64(header + 8, dataLength);
}

int CKzFileChunker::finishChunk(u64 start)
{
    // The last write of a chunk larger than a block: every other byte of it
    // is in the file, so its mark becomes the real magic.
    unsigned char magic[4];
    put32(magic, kMagic);
    return writeAt(start, magic, sizeof magic);
}

int CKzFileChunker::finishHeld()
{
    if (m_Held.empty())
        return KZ_OK;
    // In file order, each place once (a later chunk at a place is what the
    // file holds there).
    std::stable_sort(m_Held.begin(), m_Held.end(),
                     [](const HeldChunk& a, const HeldChunk& b) { return a.start < b.start; });
    size_t count = 0;
    for (const HeldChunk& h : m_Held) {
        if (count && m_Held[count - 1].start == h.start)
            m_Held[count - 1] = h;
        else
            m_Held[count++] = h;
    }
    m_Held.resize(count);
    // A write per run of chunks that follow one another: the kept bytes of
    // each but the last (a block each, as written, with the real magic),
    // then the last one's magic. A chunk whose bytes are not kept ends a
    // run. A chunk whose block is torn by a power loss then holds its
    // synced bytes under the mark or with the magic, never other bytes.
    unsigned char magic[4];
    put32(magic, kMagic);
    constexpr int kPiecesPerChunk = 4;
    struct iovec pieces[CKzFileMemoWrapper::eMaxPieces];
    for (size_t i = 0; i < count;) {
        int n = 0;
        size_t last = i;
        while (last + 1 < count && m_Held[last].head != 0 && m_Held[last + 1].start == m_Held[last].start + kBlock &&
               n + kPiecesPerChunk + 1 <= CKzFileMemoWrapper::eMaxPieces) {
            const HeldChunk& h = m_Held[last];
            unsigned char* kept = m_HeldBytes.data() + h.bytesAt;
            pieces[n++] = {kept, h.head};
            if (h.gap)
                pieces[n++] = {const_cast<unsigned char*>(kZeros), h.gap};
            if (h.data)
                pieces[n++] = {kept + h.head, h.data};
            if (h.tail)
                pieces[n++] = {const_cast<unsigned char*>(kZeros), h.tail};
            ++last;
        }
        pieces[n++] = {magic, sizeof magic};
        if (const int r = writePieces(m_Held[i].start, pieces, n); r != KZ_OK)
            return r;
        i = last + 1;
    }
    m_Held.clear();
    std::vector<unsigned char>().swap(m_HeldBytes);
    return m_bSyncOnFinalize ? sync() : KZ_OK;
}

int CKzFileChunker::setChunk(const void* part1, u64 length1, const void* part2, u64 length2,
                             std::string_view name)
{
    if (!m_bOpen || m_bFinalized || m_Wrapper.GetReadOnly())
        return KZ_ERR_FAILED;
    const u64 l1 = part1 ? length1 : 0;
    const u64 l2 = part2 ? length2 : 0;
    if (l1 > kMaxData || l2 > kMaxData || l1 + l2 > kMaxData)
        return KZ_ERR_FAILED;
    int r = closeStream();
    if (r != KZ_OK)
        return r;

    if (name.size() > kMaxName)
        return KZ_ERR_FAILED;
    const u64 start = m_uWritePos;
    const ChunkLayout lay = layoutFor(name.size(), l1, l2);
    // Header and name, then the caller's bytes and the zeros between them,
    // leave in one positioned write, with nothing copied: the padding comes
    // from a block of zeros. A chunk of one block is then complete (a kill
    // cannot split a write of one block); a larger one carries the
    // unfinished mark until a second write puts the magic in place, so a
    // writer that dies in between leaves a chunk that the map rebuild steps
    // over whole.
    const u64 whole = l2 / kBlock * kBlock;
    const u64 tail = l2 - whole;
    const u64 headEnd = 16 + lay.nameField + l1;
    const u64 extent = roundUp(headEnd) + whole + (tail ? kBlock : 0);
    const bool oneBlock = extent <= kBlock;
    // A chunk held for the close (not the map) keeps the mark until then,
    // whatever its size.
    const bool held = m_bHoldMagics && name != kMapName;
    HeldChunk kept{start, 0, 0, 0, 0, 0};
    if (held) {
        // Grown by doubling: a reserve of one more each time would copy
        // the list at every chunk.
        try {
            if (m_Held.size() == m_Held.capacity())
                m_Held.reserve(std::max<size_t>(16, 2 * m_Held.capacity()));
        } catch (const std::bad_alloc&) {
            return KZ_ERR_OUT_OF_MEMORY;
        }
        // The bytes of a chunk of one block, for its magic's write (see
        // finishHeld), within a bound; past it, or without the memory, its
        // magic goes alone.
        if (oneBlock && m_HeldBytes.size() + 16 + name.size() + l1 <= kHeldBytesMost) {
            try {
                const size_t need = m_HeldBytes.size() + 16 + name.size() + l1;
                if (m_HeldBytes.capacity() < need)
                    m_HeldBytes.reserve(std::max(need, 2 * m_HeldBytes.capacity()));
                kept = HeldChunk{start,
                                 m_HeldBytes.size(),
                                 static_cast<u32>(16 + name.size()),
                                 static_cast<u32>(lay.nameField - name.size()),
                                 static_cast<u32>(l1),
                                 static_cast<u32>(kBlock - headEnd)};
            } catch (const std::bad_alloc&) {
            }
        }
    }
    unsigned char head[16 + kMaxName + 1];
    makeHeader(head, oneBlock && !held ? kMagic : kUnfinishedMagic, lay.nameField, l1 + l2);
    std::memcpy(head + 16, name.data(), name.size());
    struct iovec pieces[CKzFileMemoWrapper::eMaxPieces];
    int n = 0;
    auto add = [&](const void* p, u64 length) {
        if (length)
            pieces[n++] = {const_cast<void*>(p), static_cast<size_t>(length)};
    };
    add(head, 16 + name.size());
    add(kZeros, lay.nameField - name.size());
    add(part1, l1);
    add(kZeros, roundUp(headEnd) - headEnd); // only a chunk without data is padded here
    add(part2, whole);
    if (tail) {
        add(static_cast<const unsigned char*>(part2) + whole, tail);
        add(kZeros, kBlock - tail);
    }
    // The map is the last chunk: the zeros after it are cut off at once.
    r = extendFor(start + extent, name);
    if (r == KZ_OK)
        r = writePieces(start, pieces, n);
    if (r == KZ_OK && !oneBlock && !held)
        r = finishChunk(start);
    if (r != KZ_OK)
        return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    if (held) {
        // Room reserved above.
        if (kept.head) {
            put32(head, kMagic);
            m_HeldBytes.insert(m_HeldBytes.end(), head, head + kept.head);
            if (l1)
                m_HeldBytes.insert(m_HeldBytes.end(), static_cast<const unsigned char*>(part1),
                                   static_cast<const unsigned char*>(part1) + l1);
        }
        m_Held.push_back(kept);
    }
    m_Map.set(name, SKzChunkMapMember{start, l1 + l2});
    m_uWritePos = start + extent;
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Writing chunks

int CKzFileChunker::SetChunk(const CKzByteArray& data, const char* name)
{
    std::string scratch;
    std::string_view n;
    if (!storedName(name, scratch, n) || !writableName(n))
        return KZ_ERR_INVALID_ARG;
    return setChunk(data.GetData(), data.GetSize(), nullptr, 0, n);
}

int CKzFileChunker::SetChunk(const void* data, unsigned int length, const char* name)
{
    std::string scratch;
    std::string_view n;
    if (!storedName(name, scratch, n) || !writableName(n))
        return KZ_ERR_INVALID_ARG;
    return setChunk(data, length, nullptr, 0, n);
}

int CKzFileChunker::SetChunk(const void* part1, unsigned int length1, const void* part2, unsigned int length2,
                             const char* name)
{
    std::string scratch;
    std::string_view n;
    if (!storedName(name, scratch, n) || !writableName(n))
        return KZ_ERR_INVALID_ARG;
    return setChunk(part1, length1, part2, length2, n);
}

int CKzFileChunker::SetChunkPart(const void* part1, unsigned int length1, const void* piece,
                                 unsigned int pieceLength, size_t length2, bool bLast, const char* name)
{
    std::string n;
    if (!normalizeName(name, n) || !writableName(n))
        return KZ_ERR_INVALID_ARG;
    if (!m_bOpen || m_bFinalized || m_Wrapper.GetReadOnly())
        return KZ_ERR_FAILED;

    if (!m_bStreaming || n != m_sStreamName) {
        const u64 l1 = part1 ? length1 : 0;
        if (static_cast<u64>(length2) > kMaxData || l1 + length2 > kMaxData)
            return KZ_ERR_FAILED;
        int r = closeStream();
        if (r != KZ_OK)
            return r;
        const u64 start = m_uWritePos;
        const ChunkLayout lay = layoutFor(n.size(), l1, length2);
        // The header goes out with the unfinished mark; the stream's end
        // puts the magic in place (see closeStream).
        m_Staging.assign(roundUp(lay.head), 0);
        makeHeader(m_StreamHeader, kMagic, lay.nameField, l1 + length2);
        makeHeader(m_Staging.data(), kUnfinishedMagic, lay.nameField, l1 + length2);
        std::memcpy(m_Staging.data() + 16, n.data(), n.size());
        if (l1)
            std::memcpy(m_Staging.data() + 16 + lay.nameField, part1, l1);
        // The whole length is declared now: the file grows past it at once.
        r = extendFor(start + m_Staging.size() + roundUp(length2), n);
        if (r == KZ_OK)
            r = writeAt(start, m_Staging.data(), m_Staging.size());
        if (r != KZ_OK)
            return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
        m_bStreamReplaces = m_Map.get(n, m_StreamReplaced);
        m_Map.set(n, SKzChunkMapMember{start, l1 + length2});
        m_bStreaming = true;
        m_sStreamName = n;
        m_uStreamOffset = start;
        m_uStreamWritePos = start + m_Staging.size();
        m_uStreamDeclared = length2;
        m_uStreamReceived = 0;
        m_uiPending = 0;
        m_uWritePos = m_uStreamWritePos + roundUp(length2);
        m_Staging.assign(kBlock, 0);
    }

    auto fail = [this]() { return dropStream(); };

    if (piece && pieceLength) {
        if (pieceLength > m_uStreamDeclared - m_uStreamReceived)
            return KZ_ERR_INVALID_ARG; // more than the chunk was declared with
        const unsigned char* src = static_cast<const unsigned char*>(piece);
        u64 left = pieceLength;
        if (m_uiPending + left >= kBlock) {
            if (m_uiPending) {
                const u64 fill = kBlock - m_uiPending;
                std::memcpy(m_Staging.data() + m_uiPending, src, fill);
                if (writeAt(m_uStreamWritePos, m_Staging.data(), kBlock) != KZ_OK)
                    return fail();
                m_uStreamWritePos += kBlock;
                src += fill;
                left -= fill;
                m_uiPending = 0;
            }
            const u64 whole = left / kBlock * kBlock;
            if (whole) {
                if (writeAt(m_uStreamWritePos, src, whole) != KZ_OK)
                    return fail();
                m_uStreamWritePos += whole;
                src += whole;
                left -= whole;
            }
            std::memset(m_Staging.data(), 0, kBlock);
            if (left)
                std::memcpy(m_Staging.data(), src, left);
            m_uiPending = static_cast<u32>(left);
        } else {
            if (m_uiPending == 0)
                std::memset(m_Staging.data(), 0, kBlock);
            std::memcpy(m_Staging.data() + m_uiPending, src, left);
            m_uiPending += static_cast<u32>(left);
        }
        m_uStreamReceived += pieceLength;
    }
    if (bLast) {
        const bool complete = m_uStreamReceived == m_uStreamDeclared;
        if (closeStream() != KZ_OK)
            return KZ_ERR_FAILED; // dropped
        if (!complete)
            return KZ_ERR_TRUNCATED; // kept, the missing bytes read as zeros
    }
    return KZ_OK;
}

// Out of line: the map's own members are internal to the library.
void CKzFileChunker::SwapMap(CKzFileChunker& other) noexcept { m_Map.swap(other.m_Map); }

int CKzFileChunker::SetMapChunk(const CKzFileChunker* other)
{
    if (!other)
        return KZ_ERR_INVALID_ARG;
    if (other != this)
        m_Map = other->m_Map;
    m_bMapHandedOver = true;
    m_bSizeKnown = false;
    return KZ_OK;
}

int CKzFileChunker::Reserve(size_t size)
{
    forgetScans();
    if (!m_bOpen || m_bFinalized || m_Wrapper.GetReadOnly())
        return KZ_ERR_FAILED;
    if (size > static_cast<size_t>(LONG_MAX))
        return KZ_ERR_INVALID_ARG;
    size_t pos = 0;
    int r = m_Wrapper.FilePosition(&pos);
    if (r != KZ_OK)
        return r;
    u64 cur = 0;
    r = m_Wrapper.GetSize(&cur);
    if (r != KZ_OK)
        return r;
    if (cur < size) {
        if (m_Wrapper.IsMemory()) {
            r = writeZeros(cur, size - cur);
        } else if (size > sizeLimit()) {
            // Room past the file-size limit is not asked for (SIGXFSZ).
            r = KZ_ERR_FILE_SETEOF;
        } else {
            r = m_Wrapper.Truncate(size);
        }
        if (r != KZ_OK)
            return r;
        m_uFileEnd = size;
    }
    return m_Wrapper.SeekFile(static_cast<long>(pos), 0);
}

int CKzFileChunker::writeMapAndCut()
{
    const int r = writeMapChunk();
    if (r != KZ_OK)
        return r;
    // The trailer is the end of the file.
    return truncateAt(m_uWritePos);
}

int CKzFileChunker::writeMapChunk(bool bPastEnd)
{
    std::vector<unsigned char> data;
    const u64 start = m_uWritePos;
    mapChunkData(start, data);
    if (!bPastEnd)
        return setChunk(data.data(), data.size(), nullptr, 0, kMapName);
    // Past the end of the file: one write, with the real magic, and no
    // growth before it. Until it is done the file ends as it did (a map
    // that ends the file stays the file's map); a kill leaves all of it or
    // nothing, and a write cut short ends the file inside it, where its
    // lengths reach past the end and no chain takes it for a whole chunk.
    if (!m_bOpen || m_bFinalized || m_Wrapper.GetReadOnly() || data.size() > kMaxData)
        return KZ_ERR_FAILED;
    u64 size = 0;
    if (m_Wrapper.GetSize(&size) != KZ_OK || size > start)
        return KZ_ERR_FAILED;
    unsigned char head[16 + kNameFieldSig];
    makeHeader(head, kMagic, kNameFieldSig, data.size());
    std::memcpy(head + 16, kMapName, kNameFieldSig);
    const struct iovec pieces[2] = {{head, sizeof head}, {data.data(), data.size()}};
    const int r = writePieces(start, pieces, 2);
    m_uFileEnd = 0;  // asked again
    if (r != KZ_OK)
        return r == KZ_ERR_OUT_OF_MEMORY ? r : KZ_ERR_FAILED;
    // The padding made header, name and data whole blocks.
    m_Map.set(kMapName, SKzChunkMapMember{start, data.size()});
    m_uWritePos = start + sizeof head + data.size();
    return KZ_OK;
}

void CKzFileChunker::mapChunkData(u64 start, std::vector<unsigned char>& data)
{
    const u64 entries = m_Map.nameBytes() + 16 * static_cast<u64>(m_Map.size());
    const u64 fixed = 16 + kNameFieldSig + entries + kTrailer + kTrailer;
    const u64 padding = (kBlock - fixed % kBlock) % kBlock;
    // Sized once and filled in place: the entries, the trailer, zeros, the trailer.
    data.resize(entries + 2 * kTrailer + padding);
    unsigned char* p = data.data();
    m_Map.forEachDescending([&](std::string_view name, const SKzChunkMapMember& m) {
        std::memcpy(p, name.data(), name.size());
        put64(p + name.size(), m.uiOffset);
        put64(p + name.size() + 8, m.uiSize);
        p += name.size() + 16;
    });
    for (int k = 0; k < 2; ++k) {
        std::memcpy(p, kMapSignature, 32);
        put64(p + 32, start);
        p += kTrailer + (k == 0 ? padding : 0);
    }
}

int CKzFileChunker::truncateAt(u64 end)
{
    forgetScans();
    if (end > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    // The length this container gave the file is its length (see extendFor).
    u64 size = m_uFileEnd;
    if ((size == 0 || m_Wrapper.IsMemory()) && m_Wrapper.GetSize(&size) != KZ_OK)
        return KZ_ERR_FAILED;
    const int r = size == end ? KZ_OK : m_Wrapper.Truncate(end);
    m_uFileEnd = r == KZ_OK ? end : 0;  // after a failure the length is asked again
    return r;
}

int CKzFileChunker::sync()
{
    const int r = m_Wrapper.Sync();
    if (r != KZ_OK)
        ++m_uWriteFailures;
    return r;
}

namespace {
// The file grows ahead by a quarter of what the container has appended,
// never by less than kAheadMin nor more than kAheadMax: a number of length
// changes that grows with the logarithm of what is written, and at most
// kAheadMax of zeros for the map's write to cut off again.
constexpr u64 kAheadMin = u64(256) << 10;
constexpr u64 kAheadMax = u64(16) << 20;
} // namespace

u64 CKzFileChunker::aheadFor(u64 need) const
{
    const u64 appended = need > m_uAppendStart ? need - m_uAppendStart : need;
    u64 ahead = appended / 4;
    ahead = ahead < kAheadMin ? kAheadMin : ahead > kAheadMax ? kAheadMax : ahead;
    const u64 most = static_cast<u64>(LONG_MAX) / kBlock * kBlock;
    return need >= most ? 0 : roundUp(need + ahead) > most ? most - need : roundUp(need + ahead) - need;
}

u64 CKzFileChunker::sizeLimit()
{
    // One question per open, at its first write: the limit of the process
    // when the writing began holds for the file.
    if (!m_bSizeLimitKnown) {
        struct rlimit limit;
        m_uSizeLimit = UINT64_MAX;
        if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            m_uSizeLimit = static_cast<u64>(limit.rlim_cur);
        m_bSizeLimitKnown = true;
    }
    return m_uSizeLimit;
}

namespace {
// Bytes a one-part chunk takes in the file: header, name field and data, in
// whole blocks.
u64 chunkExtent(u64 nameLength, u64 length) { return roundUp(16 + nameLength + length); }
// Bytes of a map chunk whose entries take `entries` bytes.
u64 mapExtent(u64 entries) { return roundUp(16 + kNameFieldSig + entries + 2 * kTrailer); }
} // namespace

int CKzFileChunker::KeepRoom(std::string_view name, u64 length)
{
    if (!KeepsRoom())
        return KZ_OK;
    const u64 extent = chunkExtent(name.size(), length);
    for (KeptRoom& k : m_Kept) {
        if (k.name == name) {
            k.held = k.held && extent <= k.extent;
            k.extent = extent;
            return KZ_OK;
        }
    }
    try {
        m_Kept.push_back(KeptRoom{std::string(name), extent, false});
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

void CKzFileChunker::FreeRoom(std::string_view name)
{
    for (size_t i = 0; i < m_Kept.size(); ++i) {
        if (m_Kept[i].name == name) {
            m_Kept.erase(m_Kept.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
    }
}

void CKzFileChunker::FreeAllRoom() { m_Kept.clear(); }

bool CKzFileChunker::RoomHeld(std::string_view name) const
{
    for (const KeptRoom& k : m_Kept)
        if (k.name == name)
            return k.held;
    return false;
}

bool CKzFileChunker::roomAfter(u64 end, std::string_view name, u64 limit)
{
    // Asked before every chunk: first against a bound that takes every name
    // for a new one (no lookups); only a chunk close to the limit counts
    // the map's entries exactly, as the close will write them.
    if (end > limit)
        return false;
    const u64 left = limit - end;
    u64 kept = 0;
    u64 entries = m_Map.countedNameBytes() + 16 * static_cast<u64>(m_Map.size());
    u64 most = entries + name.size() + 16;
    for (const KeptRoom& k : m_Kept) {
        kept += k.extent;
        most += k.name.size() + 16;
    }
    if (kept > left)
        return false;
    if (mapExtent(most) <= left - kept)
        return true;
    if (!m_Map.contains(name))
        entries += name.size() + 16;
    for (const KeptRoom& k : m_Kept)
        if (k.name != name && !m_Map.contains(k.name))
            entries += k.name.size() + 16;
    return mapExtent(entries) <= left - kept;
}

bool CKzFileChunker::Fits(const SChunkSize* chunks, size_t count)
{
    if (!m_bOpen || m_bFinalized || m_Wrapper.GetReadOnly())
        return false;
    if (m_Wrapper.IsMemory())
        return true;
    const u64 limit = sizeLimit();
    if (limit == UINT64_MAX)
        return true;
    u64 end = m_uWritePos;
    u64 entries = m_Map.countedNameBytes() + 16 * static_cast<u64>(m_Map.size());
    for (size_t i = 0; i < count; ++i) {
        if (chunks[i].length > kMaxData || chunks[i].name.size() > kMaxName)
            return false;
        end += chunkExtent(chunks[i].name.size(), chunks[i].length);
        if (!m_Map.contains(chunks[i].name))
            entries += chunks[i].name.size() + 16;
    }
    u64 kept = 0;
    for (const KeptRoom& k : m_Kept) {
        kept += k.extent;
        bool named = m_Map.contains(k.name);
        for (size_t i = 0; i < count && !named; ++i)
            named = chunks[i].name == k.name;
        if (!named)
            entries += k.name.size() + 16;
    }
    return end <= limit && kept <= limit - end && mapExtent(entries) <= limit - end - kept;
}

int CKzFileChunker::extendFor(u64 end, std::string_view name)
{
    // Until the map that names a chunk is whole, the file's last bytes are
    // zeros this container put there: an open that looks for the trailer at
    // the end never finds the last bytes of a chunk's data, which a host
    // chose (a tag may end like a map's trailer, a whole file stored as a
    // tag does), and a file cut short at any write ends in those zeros.
    // The map's write cuts them off again. The memory backing is no file
    // that another reader opens.
    if (m_Wrapper.IsMemory())
        return KZ_OK;
    // Nothing reaches past the process's file-size limit: the system would
    // raise SIGXFSZ, whose default action ends the host. Every chunk but
    // the map is followed by what the close writes (the chunks kept for,
    // see KeepRoom) and by the map, which then names this chunk too: room
    // its file needs in any case. A chunk the limit leaves without that
    // room could never be named by a map, and is refused now, as the
    // system refuses a write; the close then finds its room where the
    // chunk would have gone. That room holds the block past the chunk. The
    // map ends the file: the block of zeros past it only guards its own
    // write (a map of one block is one write, a larger one carries the
    // unfinished mark until it is whole), and is kept as far as the limit
    // leaves room.
    const bool bMap = name == kMapName;
    const u64 limit = sizeLimit();
    u64 need = end + kBlock;
    if (bMap ? end > limit : limit != UINT64_MAX && !roomAfter(end, name, limit)) {
        ++m_uWriteFailures;
        return KZ_ERR_FAILED;
    }
    // The room kept for the close was there after this chunk.
    if (!bMap && limit != UINT64_MAX)
        for (KeptRoom& k : m_Kept)
            k.held = true;
    // Where the file is grown by writing zeros, the map goes without them:
    // the zeros past it would have to be cut off, and a file system that
    // cannot set a file's length may not cut it either.
    if (bMap)
        need = m_bGrowByZeros ? end : std::min(need, limit);
    if (need <= m_uFileEnd)
        return KZ_OK;
    if (need > static_cast<u64>(LONG_MAX))
        return KZ_ERR_FAILED;
    // The length this container last gave the file is its length: no other
    // writer changes a file while a container writes it (the handle layer's
    // claims and turns see to that), so one change of length suffices. A
    // length not known yet is asked first, so that the file never shrinks.
    if (m_uFileEnd == 0) {
        u64 size = 0;
        if (m_Wrapper.GetSize(&size) != KZ_OK)
            return KZ_ERR_FAILED;
        m_uFileEnd = size;
        if (need <= size)
            return KZ_OK;
    }
    if (!m_bGrowByZeros) {
        // Room for many chunks at once, within the limit; where the system
        // refuses that much (a volume that allocates what the file grows
        // by), the room the chunk needs is asked for alone.
        u64 ahead = bMap ? 0 : aheadFor(need);
        if (ahead > limit - need)
            ahead = limit - need;
        int r = m_Wrapper.Extend(need + ahead);
        u64 length = need + ahead;
        if (r == KZ_ERR_FILE_SETEOF && ahead) {
            r = m_Wrapper.Extend(need);
            length = need;
        }
        if (r == KZ_OK) {
            m_uFileEnd = length;
            return KZ_OK;
        }
        if (r != KZ_ERR_NOT_SUPPORTED) {
            ++m_uWriteFailures;  // the file cannot take the chunk: as a write refused
            m_uFileEnd = 0;
            return KZ_ERR_FAILED;
        }
        // The file system does not set a file's length (some FUSE file
        // systems): from now on the block past each chunk is written as
        // zeros, and the file grows no further ahead than that.
        m_bGrowByZeros = true;
        if (bMap)
            need = end;
    }
    // Only the block past the chunk: the chunk's own bytes fill the rest
    // (a stretch the file does not reach yet reads as zeros till then). The
    // map's own write makes the file as long as it needs.
    const u64 from = std::max(m_uFileEnd, end);
    if (need > from && writeZeros(from, need - from) != KZ_OK) {
        m_uFileEnd = 0;
        return KZ_ERR_FAILED;  // counted by the write
    }
    m_uFileEnd = std::max(m_uFileEnd, need);
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Reading

bool CKzFileChunker::validHeaderAt(u64 offset, u64 fileSize, SKzChunkHeader& header, std::string& name)
{
    if (offset > fileSize || fileSize - offset < 16)
        return false;
    unsigned char buf[16];
    size_t got = 0;
    if (m_Wrapper.ReadAt(offset, buf, 16, nullptr, 0, &got) != KZ_OK)
        return false;
    SKzChunkHeader h{get32(buf), get32(buf + 4), get64(buf + 8)};
    // Data of 4 GiB or more is a chunk all the same (the length field is
    // 64-bit): it cannot be read whole, but a scan must step over it.
    if ((h.uiMagic != kMagic && h.uiMagic != kUnfinishedMagic) || h.uiNameLength == 0 ||
        h.uiNameLength > kMaxNameField)
        return false;
    const u64 rest = fileSize - offset - 16;
    const size_t probe = h.uiNameLength < kNameProbe ? h.uiNameLength : kNameProbe;
    // An unfinished chunk may claim more than the file holds (its writer
    // died before it reached that far); its name went out with its header.
    if (h.uiMagic == kUnfinishedMagic ? probe > rest
                                      : h.uiNameLength > rest || h.uiDataLength > rest - h.uiNameLength)
        return false;
    char field[kNameProbe];
    if (m_Wrapper.ReadAt(offset + 16, field, probe, nullptr, 0, &got) != KZ_OK)
        return false;
    const void* zero = std::memchr(field, 0, probe);
    const size_t len = zero ? static_cast<size_t>(static_cast<const char*>(zero) - field) : probe;
    if (!zero && h.uiNameLength > probe)
        return false; // no name of ours is that long
    if (len == 0 || field[len - 1] != '!')
        return false;
    name.assign(field, len);
    header = h;
    return true;
}

bool CKzFileChunker::isFrameName(std::string_view name)
{
    const SRepairFrames* frames = GetRepairFrames();
    return frames && frames->szPrefix && name.starts_with(frames->szPrefix);
}

bool CKzFileChunker::headerAsWritten(u64 at, u64 fileSize, std::string_view name, const SKzChunkHeader& header,
                                     bool byData)
{
    const u64 field = header.uiNameLength, data = header.uiDataLength;
    if (name == kSignatureName)
        return field == kNameFieldSig && data == kVersionBytes;
    if (field < name.size() || field - name.size() >= kBlock)
        return false;
    if (data == 0)
        return field == name.size();
    const u64 toBoundary = (kBlock - (16 + field) % kBlock) % kBlock;
    const bool onePart = toBoundary == data % kBlock;
    const bool frame = isFrameName(name);
    if (frame ? toBoundary == kFrameHead && data >= kFrameHead : onePart)
        return true;
    // Another layout a writer may have made (a frame in one part; a chunk
    // of another name in two parts whose first part ends within the data):
    // both stretches of zeros the writer left, after the name and after the
    // data to the end of its block, are zeros. A damaged name field length
    // that only moved the data fails there: a longer name field then holds
    // data, or the data's tail lies past the end; a shorter one leaves
    // zeros where the usual layout's name field ends, where such a chunk
    // holds its first bytes (past a frame's time).
    // A name field without zeros (a chunk not laid out on blocks at all)
    // has only the last of these to tell.
    const bool padded = field != name.size();
    if (padded && (frame ? !onePart : toBoundary > data))
        return false;
    bool read = true;  // a stretch that cannot be read judges nothing
    const auto zeros = [&](u64 from, u64 length) {
        if (length == 0)
            return true;
        unsigned char buf[kBlock];
        size_t got = 0;
        if (length >= kBlock || m_Wrapper.ReadAt(from, buf, length, nullptr, 0, &got) != KZ_OK || got != length) {
            read = false;
            return false;
        }
        return std::all_of(buf, buf + length, [](unsigned char b) { return b == 0; });
    };
    const u64 usualFirst = frame ? kFrameHead : data;
    const u64 usualField = name.size() + (kBlock - (16 + name.size() + usualFirst) % kBlock) % kBlock;
    // A frame in one part starts with its time, which may well be zeros.
    const u64 skip = frame ? kFrameHead : 0;
    const u64 end = at + 16 + field + data;
    const u64 tail = std::min(roundUp(end), fileSize);
    const bool asWritten = zeros(at + 16 + name.size(), field - name.size()) &&
                           (!padded || tail <= end || zeros(end, tail - end)) &&
                           (!byData || usualField <= field + skip ||
                            !zeros(at + 16 + field + skip, usualField - field - skip));
    return asWritten && read;
}

bool CKzFileChunker::headerAgrees(u64 at, u64 fileSize, std::string_view name, const SKzChunkMapMember& entry,
                                  const SKzChunkHeader& header)
{
    if (!SizeAgrees(entry, header) || !headerAsWritten(at, fileSize, name, header))
        return false;
    // The entry read as a writer's data length would lay the chunk out in
    // one part too only where the name field fills its block: then what
    // follows the chunk tells the two readings apart.
    const u64 head = 16 + static_cast<u64>(header.uiNameLength);
    return entry.uiSize == header.uiDataLength || (head + entry.uiSize) % kBlock != 0 ||
           wholeLengthBorneOut(at, fileSize, header);
}

namespace {
constexpr u64 kNoChunk = ~u64(0);
}

void CKzFileChunker::forgetScans()
{
    m_Scanned.clear();
    m_uScannedSize = 0;
}

int CKzFileChunker::findChunk(u64 from, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at)
{
    // A chunk its writer did not finish is stepped over whole: what its
    // body holds (a frame, a host's data, even a container's image) is no
    // chunk of this file. Each step moves forward, so this ends.
    for (;;) {
        const int r = findHeader(from, fileSize, header, name, at);
        if (r != KZ_OK || header.uiMagic == kMagic)
            return r;
        // Beyond the end of the file: the rest of the file is that chunk.
        const u64 rest = fileSize - at;
        if (16 + static_cast<u64>(header.uiNameLength) > rest ||
            header.uiDataLength > rest - 16 - header.uiNameLength)
            return KZ_ERR_FAILED;
        const u64 next = roundUp(at + 16 + header.uiNameLength + header.uiDataLength);
        if (next >= fileSize)
            return KZ_ERR_FAILED;
        from = next;
    }
}

int CKzFileChunker::findHeader(u64 from, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at)
{
    if (m_uScannedSize != fileSize) {
        m_Scanned.clear();
        m_uScannedSize = fileSize;
    }
    // A stretch scanned before that holds from gives the answer at once.
    auto next = m_Scanned.upper_bound(from);
    if (next != m_Scanned.begin()) {
        const auto held = std::prev(next);
        if (held->second == kNoChunk || from < held->second) {
            if (held->second == kNoChunk || !validHeaderAt(held->second, fileSize, header, name))
                return KZ_ERR_FAILED;
            at = held->second;
            return KZ_OK;
        }
    }
    // Otherwise scan up to the next known stretch, whose answer then holds.
    const u64 limit = next != m_Scanned.end() ? next->first : fileSize;
    const int r = scanForChunk(from, limit, fileSize, header, name, at);
    if (r < 0)
        return KZ_ERR_FAILED;
    if (r == 0) {
        if (at > from)
            m_Scanned.insert_or_assign(from, at);
        return KZ_OK;
    }
    u64 found = kNoChunk;
    if (next != m_Scanned.end()) {
        found = next->second;
        m_Scanned.erase(next);
    }
    m_Scanned.insert_or_assign(from, found);
    if (found == kNoChunk || !validHeaderAt(found, fileSize, header, name))
        return KZ_ERR_FAILED;
    at = found;
    return KZ_OK;
}

int CKzFileChunker::scanForChunk(u64 from, u64 limit, u64 fileSize, SKzChunkHeader& header, std::string& name,
                                 u64& at)
{
    // Reads grow from one block, so that a chunk found close by costs little.
    static constexpr size_t kScan = 65536;
    std::unique_ptr<unsigned char[]> scan(new unsigned char[kScan]);
    unsigned char* const buf = scan.get();
    const auto read = [this](u64 pos, unsigned char* to, size_t n) {
        size_t got = 0;
        return m_Wrapper.ReadAt(pos, to, n, nullptr, 0, &got) == KZ_OK && got == n;
    };
    // Holes of a sparse file are stepped over, not read.
    HoleSkip skip(m_Wrapper);
    return ScanForMagic(from, limit, fileSize, buf, kBlock, kScan, read,
                        [&](u64 cand, const unsigned char* h, const unsigned char* end) {
                            // Most false candidates fail on their lengths, seen right here.
                            bool plausible = true;
                            if (end - h >= 16) {
                                const u64 nf = get32(h + 4), dl = get64(h + 8);
                                const u64 rest = fileSize - cand - 16;
                                plausible = nf != 0 && nf <= kMaxNameField &&
                                            (h[3] == 0xF5 || (nf <= rest && dl <= rest - nf));
                            }
                            if (!plausible || !validHeaderAt(cand, fileSize, header, name))
                                return false;
                            at = cand;
                            return true;
                        },
                        skip);
}

int CKzFileChunker::locateChunk(u64 offset, u64 fileSize, SKzChunkHeader& header, std::string& name, u64& at)
{
    if (validHeaderAt(offset, fileSize, header, name) && header.uiMagic == kMagic) {
        at = offset;
        return KZ_OK;
    }
    return findChunk(offset, fileSize, header, name, at);
}

int CKzFileChunker::readData(u64 at, const SKzChunkHeader& header, CKzByteArray& data)
{
    const u64 n = header.uiDataLength;
    if (n > kMaxData) {
        data.SetSize(0);
        return KZ_ERR_FAILED; // reads take 32-bit lengths
    }
    if (n == 0) {
        data.SetSize(0);
        return KZ_OK;
    }
    if (data.GetAllocated() < n &&
        data.SetData(nullptr, n, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK)
        return KZ_ERR_OUT_OF_MEMORY;
    unsigned char* dst = data.GetData(n);
    size_t got = 0;
    if (m_Wrapper.ReadAt(at + 16 + header.uiNameLength, nullptr, 0, dst, n, &got) != KZ_OK || got != n) {
        data.SetSize(0);
        return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

namespace {

// What tells that a file changed while it was looked at: its length and
// the times the system gives its last change of data and of state. Not
// known for memory, or where the system does not tell.
struct FileStamp {
    bool known = false;
    struct stat st {};
};

FileStamp StampOf(int fd)
{
    FileStamp s;
    s.known = fd >= 0 && ::fstat(fd, &s.st) == 0;
    return s;
}

bool Changed(const FileStamp& a, const FileStamp& b)
{
    const auto same = [](const struct timespec& x, const struct timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.known && b.known &&
           (a.st.st_size != b.st.st_size || !same(a.st.st_mtim, b.st.st_mtim) || !same(a.st.st_ctim, b.st.st_ctim));
}

} // namespace

bool CKzFileChunker::laterSeenChanged(u64 fileSize)
{
    if (!m_bStateAfter)
        return false;
    if (m_bMovedMeanwhile)
        return true;
    unsigned char now[kSeenBytes] = {};
    const size_t want =
        m_uLaterAt < fileSize ? static_cast<size_t>(std::min<u64>(kSeenBytes, fileSize - m_uLaterAt)) : 0;
    size_t got = 0;
    if (want && m_Wrapper.ReadAt(m_uLaterAt, now, want, nullptr, 0, &got) != KZ_OK)
        return true;  // the file cut back meanwhile
    return std::memcmp(now, m_LaterSeen, kSeenBytes) != 0;
}

int CKzFileChunker::readOpenMap(u64* fileSize)
{
    // A file whose trailer names no map that ends it has a damaged trailer
    // (its map, found on the chain of chunks, is still the file's), or does
    // not end in its map: it is being appended to, or was when its writer
    // stopped (a tag write-back killed, or still running in another
    // process), and the newest map on its chain of chunks whose end reached
    // the file is the file as it was before. A failed write-back cuts the
    // file back while it is read here; the file is then looked at again at
    // its new length.
    // While a write-back holds the file (kAppendLockByte), what follows the
    // last whole map is its work in progress: the open takes that map, and
    // looks again while the writer changes the file (however often it
    // comes back) rather than count its looks, up to kWriterWait. A look
    // that fails while the writer changed nothing is counted: the damage
    // that refused it was there before the writer, and no wait mends it.
    using Clock = std::chrono::steady_clock;
    Clock::time_point deadline{};
    bool besideWriter = false;
    for (int attempt = 0, look = 0; attempt < 3; ++look) {
        m_uOpenMapEnd = 0;
        u64 length = look == 0 && fileSize ? *fileSize : 0;
        MapCheck check;
        const int r = readChunkMap(&length, &check);
        if (r == KZ_OK && fileSize)
            *fileSize = length;
        if (r == KZ_OK || r == KZ_ERR_OUT_OF_MEMORY)
            return r;
        // Asked at once (not on the way of a file that ends in its map): a
        // write-back holding the file now appends only after a map that was
        // whole when it took the byte, and the write it is making may be
        // what the trailer look met.
        const bool writer = m_Wrapper.IsAppendedTo();
        // The map the trailer names ends the file, and the mark that ends
        // its entries is there, but its header or its entries do not read:
        // it is the newest map the file has, and no older one stands in for
        // it (the chain of headers may not even lead to it, its header
        // damaged). Where the mark is not found so, or the map holds a
        // whole block of zeros (a block of its write that a power loss
        // took), the map the trailer names is judged on the chain with the
        // others. A write-back's map of more than one block is such a map
        // until its header is put in place: beside a writer the file is
        // looked at on the chain.
        if (check.ended && !endMapLostABlock(length) && !writer)
            return r;
        // A writer that created the path writes the file in place until its
        // close: it has no map of its own yet, and none further back is it.
        // Refused at once; a file that ends in its map never asks.
        if (m_Wrapper.IsClaimed())
            return r;
        // The file as the look below starts (not asked on the way of a file
        // that ends in its map).
        const FileStamp before = StampOf(m_Wrapper.GetDescriptor());
        u64 size = 0;
        if (m_Wrapper.GetSize(&size) != KZ_OK)
            return r;
        const int last = readLastGoodMap(size, writer);
        if (last == KZ_ERR_OUT_OF_MEMORY)
            return last;
        const bool writerNow = m_Wrapper.IsAppendedTo();
        if (writer || writerNow) {
            if (!besideWriter)
                deadline = Clock::now() + kWriterWait;
            besideWriter = true;
            const bool inTime = Clock::now() < deadline;
            // Taken beside a writer: the state before it, or after it where
            // its map was whole. A writer that let the file go meanwhile
            // has its map there: a fresh look meets it.
            if (last == KZ_OK && (writerNow || !inTime))
                return last;
            if (inTime) {
                if (last != KZ_OK && writerNow) {
                    // The writer wrote nothing while the file was looked
                    // at (held, or between its writes): what refused the
                    // look was there before it, damage that no wait
                    // mends. Such looks are counted; the writer's own
                    // work, which changes the file, is waited for.
                    if (!Changed(before, StampOf(m_Wrapper.GetDescriptor())))
                        ++attempt;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                continue;
            }
        } else if (last == KZ_OK) {
            return last;
        }
        // A write-back running beside this open may have put its chunks in
        // place, or cut the file back, while it was looked at (the file grew
        // ahead of them, so its length need not change): a file that changed
        // meanwhile is looked at again, a few times at most. One that did not
        // is refused after one look: what it holds does not change. The
        // system stamps a write's time before it copies the bytes, so a
        // write in progress when the open began shows in the bytes judged
        // alone: a header met where the walk found none, or other bytes now
        // at the place that refused the open.
        if (!Changed(before, StampOf(m_Wrapper.GetDescriptor())) && !laterSeenChanged(size))
            return r;
        // Once this open met a write-back, the file is one that write-backs
        // come back to: a look that one of them began and finished while it
        // was looked at is not counted either, up to kWriterWait.
        if (!besideWriter || Clock::now() >= deadline)
            ++attempt;
    }
    return KZ_ERR_FAILED;
}

int CKzFileChunker::readChunkMap(u64* fileSize, MapCheck* check)
{
    if (check)
        *check = MapCheck();
    u64 size = fileSize ? *fileSize : 0;
    if ((size == 0 && m_Wrapper.GetSize(&size) != KZ_OK) || size < kTrailer)
        return KZ_ERR_FAILED;
    if (fileSize)
        *fileSize = size;
    unsigned char trailer[kTrailer];
    size_t got = 0;
    if (m_Wrapper.ReadAt(size - kTrailer, trailer, kTrailer, nullptr, 0, &got) != KZ_OK)
        return KZ_ERR_FAILED;
    if (std::memcmp(trailer, kMapSignature, 32) != 0)
        return KZ_ERR_FAILED;
    // The map starts where the trailer says, or the file ends in no map:
    // bytes elsewhere are not searched for one (the end of a damaged or
    // crafted file may lead into a hole of gigabytes).
    return readMapChunk(get64(trailer + 32), size, true, m_Map, ~u64(0), check);
}

int CKzFileChunker::ExistChunk(const char* name)
{
    if (!name)
        return 0;
    return m_Map.contains(name) ? 1 : 0;
}

int CKzFileChunker::GetNextChunkID(CKzStringA& next, const char* name)
{
    std::string_view found;
    if (!name || !*name) {
        if (!m_Map.first(found))
            return KZ_ERR_NOT_FOUND;
    } else if (!m_Map.next(name, found)) {
        return KZ_ERR_NOT_FOUND;
    }
    next = std::string(found).c_str();
    return KZ_OK;
}

int CKzFileChunker::prepareRead(const char* name, std::string& n, SKzChunkMapMember& entry, u64& fileSize)
{
    if (!normalizeName(name, n))
        return KZ_ERR_INVALID_ARG;
    if (!m_Map.get(n, entry))
        return KZ_ERR_NOT_FOUND;
    if (!m_bOpen || !m_Wrapper.IsOpen())
        return KZ_ERR_FAILED;
    if (readSize(fileSize) != KZ_OK)
        return KZ_ERR_FAILED;
    return KZ_OK;
}

int CKzFileChunker::GetChunk(CKzByteArray& data, const char* name)
{
    std::string n;
    SKzChunkMapMember entry{0, 0};
    u64 fileSize = 0;
    if (const int r = prepareRead(name, n, entry, fileSize); r != KZ_OK)
        return r;
    const u64 off = entry.uiOffset;

    // One read for the usual layout: the map's size is the data length and
    // the name field pads header, name and data to whole blocks (true for
    // one-part chunks and for two-part chunks with block-sized second parts).
    const u64 d = entry.uiSize;
    if (d <= kMaxData && off <= fileSize) {
        const u64 head = d == 0 ? 16 + n.size() : roundUp(16 + n.size() + d) - d;
        if (head <= 2 * kBlock && head <= fileSize - off && d <= fileSize - off - head) {
            unsigned char hb[2 * kBlock];
            const auto agrees = [&] {
                const u64 nf = get32(hb + 4);
                return get32(hb) == kMagic && nf == head - 16 && get64(hb + 8) == d &&
                       std::memcmp(hb + 16, n.data(), n.size()) == 0 && (nf == n.size() || hb[16 + n.size()] == 0);
            };
            // The data of a long chunk is read once its header agrees: a
            // damaged header costs them no read (the search for the chunk
            // below reads them once).
            const bool apart = d > kDataWithHeader;
            size_t got = 0;
            bool read =
                !apart || (m_Wrapper.ReadAt(off, hb, head, nullptr, 0, &got) == KZ_OK && got == head && agrees());
            unsigned char* body = nullptr;
            if (read && d) {
                if (data.GetAllocated() < d &&
                    data.SetData(nullptr, d, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK)
                    return KZ_ERR_OUT_OF_MEMORY;
                body = data.GetData(d);
            }
            if (read && apart)
                read = m_Wrapper.ReadAt(off + head, nullptr, 0, body, d, &got) == KZ_OK && got == d;
            else if (read)
                read = m_Wrapper.ReadAt(off, hb, head, body, d, &got) == KZ_OK && agrees();
            if (read) {
                if (!d)
                    data.SetSize(0);
                return KZ_OK;
            }
        }
    }

    SKzChunkHeader header;
    std::string found;
    u64 at = 0;
    if (locateChunk(off, fileSize, header, found, at) != KZ_OK || found != n ||
        !headerAgrees(at, fileSize, n, entry, header)) {
        data.SetSize(0);
        return KZ_ERR_FAILED;
    }
    if (at != off)
        m_Map.set(n, SKzChunkMapMember{at, entry.uiSize}); // the scan corrects the entry
    return readData(at, header, data);
}

int CKzFileChunker::locatePart(SKzChunkHeader& header, u64 offset, u64 length, const char* name, u64& pos)
{
    std::string n;
    SKzChunkMapMember entry{0, 0};
    u64 fileSize = 0;
    if (const int r = prepareRead(name, n, entry, fileSize); r != KZ_OK)
        return r;
    if (header.uiMagic == 0) {
        SKzChunkHeader h;
        std::string found;
        u64 at = 0;
        if (locateChunk(entry.uiOffset, fileSize, h, found, at) != KZ_OK || found != n ||
            !headerAgrees(at, fileSize, n, entry, h))
            return KZ_ERR_FAILED;
        if (at != entry.uiOffset) {
            m_Map.set(n, SKzChunkMapMember{at, entry.uiSize}); // the scan corrects the entry
            entry.uiOffset = at;
        }
        header = h;
    }
    const u64 dl = header.uiDataLength;
    if (offset > dl || length > dl - offset)
        return KZ_ERR_FAILED;
    const u64 base = entry.uiOffset;
    if (base > fileSize || 16 + static_cast<u64>(header.uiNameLength) > fileSize - base)
        return KZ_ERR_FAILED;
    const u64 start = base + 16 + header.uiNameLength;
    if (offset > fileSize - start || length > fileSize - start - offset)
        return KZ_ERR_FAILED;
    pos = start + offset;
    return KZ_OK;
}

int CKzFileChunker::GetChunkPart(SKzChunkHeader& header, CKzByteArray& data, size_t offset, unsigned int length,
                                 const char* name)
{
    u64 pos = 0;
    if (const int r = locatePart(header, offset, length, name, pos); r != KZ_OK)
        return r;
    if (length == 0) {
        data.SetSize(0);
        return KZ_OK;
    }
    if (data.GetAllocated() < length &&
        data.SetData(nullptr, length, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) != KZ_OK)
        return KZ_ERR_OUT_OF_MEMORY;
    unsigned char* dst = data.GetData(length);
    size_t got = 0;
    if (m_Wrapper.ReadAt(pos, nullptr, 0, dst, length, &got) != KZ_OK || got != length) {
        data.SetSize(0);
        return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

int CKzFileChunker::GetChunkPartTo(SKzChunkHeader& header, void* buffer, u64 offset, u64 length, const char* name)
{
    if (!buffer && length)
        return KZ_ERR_INVALID_ARG;
    u64 pos = 0;
    if (const int r = locatePart(header, offset, length, name, pos); r != KZ_OK)
        return r;
    if (length == 0)
        return KZ_OK;
    size_t got = 0;
    if (m_Wrapper.ReadAt(pos, nullptr, 0, buffer, length, &got) != KZ_OK || got != length)
        return KZ_ERR_FAILED;
    return KZ_OK;
}

int CKzFileChunker::GetChunkRangesTo(SKzChunkHeader& header, const SRange* ranges, size_t count, const char* name)
{
    if (count && !ranges)
        return KZ_ERR_INVALID_ARG;
    // The farthest byte any range reaches, so that one lookup checks them all.
    u64 end = 0;
    for (size_t k = 0; k < count; ++k) {
        if (ranges[k].uiCount && !ranges[k].pPieces)
            return KZ_ERR_INVALID_ARG;
        u64 e = ranges[k].uiOffset;
        for (size_t i = 0; i < ranges[k].uiCount; ++i) {
            if (ranges[k].pPieces[i].iov_len > ~0ull - e)
                return KZ_ERR_FAILED;
            e += ranges[k].pPieces[i].iov_len;
        }
        end = e > end ? e : end;
    }
    u64 pos = 0;
    if (const int r = locatePart(header, 0, end, name, pos); r != KZ_OK)
        return r;
    for (size_t k = 0; k < count; ++k) {
        size_t got = 0;
        if (m_Wrapper.ReadAtV(pos + ranges[k].uiOffset, ranges[k].pPieces, ranges[k].uiCount, &got) != KZ_OK)
            return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

size_t CKzFileChunker::GetChunkNamesByPrefix(const char* prefix, std::vector<std::string>& names) const
{
    names.clear();
    const std::string p = prefix ? prefix : "";
    m_Map.forEachAscendingFrom(p, [&](std::string_view name) {
        if (name.compare(0, p.size(), p) != 0)
            return false;
        names.emplace_back(name);
        return true;
    });
    return names.size();
}
