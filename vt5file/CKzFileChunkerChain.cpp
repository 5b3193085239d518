// The chain of chunk headers: the signature chunk at offset 0, then each
// header's lengths lead to the block where the next header starts.
//
// What is a chunk of the file is decided by this chain, never by what bytes
// look like: a chunk's data (a host's tag, a frame) may hold anything, a
// whole VT5 file with its own headers and map included. Bytes inside the
// extent that a header on the chain claims are never taken for a chunk.
#include "vt5file/CKzFileChunker.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

int CKzFileChunker::linkTest(const unsigned char* h, size_t avail, u64 at, u64 fileSize, size_t& nameLength)
{
    if (avail < 16 || at > fileSize || fileSize - at < 16)
        return 0;
    const u32 magic = get32(h);
    const u64 field = get32(h + 4);
    if ((magic != kMagic && magic != kUnfinishedMagic) || field == 0)
        return 0;
    // A name field far larger than any name is damage; when it reaches past
    // the end of the file the header still claims the rest of the file (a
    // flipped bit in a header the chain leads to), so it is stepped over
    // whole instead of being taken for a break.
    const u64 rest = fileSize - at - 16;
    if (field > kMaxNameField && field <= rest)
        return 0;
    // The name: the field's text up to its first zero, ending in "!". The
    // file may end inside the field: then its text runs to the end.
    const size_t have = avail - 16;
    const bool fileEnds = static_cast<u64>(have) >= rest;
    const size_t probe = static_cast<size_t>(std::min<u64>(std::min<u64>(field, have), kMaxName + 1));
    const unsigned char* name = h + 16;
    const void* zero = std::memchr(name, 0, probe);
    const size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - name) : probe;
    if (!zero && len < field) {
        if (probe == kMaxName + 1)
            return 0;  // longer than any name
        if (!(fileEnds && probe == have))
            return -1;  // the bytes given end inside the name
    }
    if (len == 0 || len > kMaxName + 1 || name[len - 1] != '!')
        return 0;
    nameLength = len;
    return 1;
}

bool CKzFileChunker::readLinkAt(u64 at, u64 fileSize, ChainLink& link, unsigned char* seen)
{
    if (seen)
        std::memset(seen, 0, kSeenBytes);
    if (at > fileSize || fileSize - at < 16)
        return false;
    // Header and the start of the name field in one read: a name is at most
    // kMaxName characters and its "!".
    unsigned char buf[16 + kMaxName + 1];
    static_assert(sizeof buf >= kSeenBytes, "the bytes seen are among those read");
    const u64 room = fileSize - at;
    const size_t want = room < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, buf, want, nullptr, 0, &got) != KZ_OK)
        return false;
    if (seen)
        std::memcpy(seen, buf, std::min(got, kSeenBytes));
    if (got < 16)
        return false;
    size_t len = 0;
    if (linkTest(buf, got, at, fileSize, len) != 1)
        return false;
    const u32 magic = get32(buf);
    const u64 field = get32(buf + 4), length = get64(buf + 8);
    link.at = at;
    link.header = SKzChunkHeader{magic, static_cast<u32>(field), length};
    link.name.assign(reinterpret_cast<const char*>(buf + 16), len);
    // The extent may reach past the end of the file (a writer cut short, a
    // file cut, a damaged length or name field): such a header claims the
    // rest of the file.
    const u64 rest = fileSize - at - 16;
    link.pastEnd = field > rest || length > rest - field;
    link.end = link.pastEnd ? fileSize : at + 16 + field + length;
    return true;
}

u64 CKzFileChunker::walkChain(u64 from, u64 fileSize, const std::function<bool(const ChainLink&)>& visit)
{
    ChainLink link;
    u64 pos = from;
    // Every link takes at least one block, so the walk ends.
    while (pos < fileSize) {
        if (!readLinkAt(pos, fileSize, link))
            return pos;  // the chain breaks here
        if (!visit(link) || link.pastEnd)
            return link.pastEnd ? fileSize : roundUp(link.end);
        pos = roundUp(link.end);
    }
    return pos;
}
