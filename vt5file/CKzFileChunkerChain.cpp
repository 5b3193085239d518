// The chain of chunk headers: the signature chunk at offset 0, then each
// header's lengths lead to the block where the next header starts.
//
// What is a chunk of the file is decided by this chain, never by what bytes
// look like: a chunk's data (a host's tag, a frame) may hold anything, a
// whole VT5 file with its own headers and map included. Bytes inside the
// extent that a header on the chain claims are never taken for a chunk.
#include "vt5file/CKzFileChunker.h"

#include <cstring>

#include "vt5file/CKzFileChunkerInternal.h"

using namespace vt5_chunk_detail;

bool CKzFileChunker::readLinkAt(u64 at, u64 fileSize, ChainLink& link)
{
    if (at > fileSize || fileSize - at < 16)
        return false;
    // Header and the start of the name field in one read: a name is at most
    // kMaxName characters and its "!".
    unsigned char buf[16 + kMaxName + 1];
    const u64 room = fileSize - at;
    const size_t want = room < sizeof buf ? static_cast<size_t>(room) : sizeof buf;
    size_t got = 0;
    if (m_Wrapper.ReadAt(at, buf, want, nullptr, 0, &got) != KZ_OK || got < 16)
        return false;
    const u32 magic = get32(buf);
    const u64 field = get32(buf + 4), length = get64(buf + 8);
    if ((magic != kMagic && magic != kUnfinishedMagic) || field == 0 || field > kMaxNameField)
        return false;
    // The name: the field's text up to its first zero, ending in "!". A
    // field whose name part lies past the bytes read is no chunk's.
    const size_t probe = field < got - 16 ? static_cast<size_t>(field) : got - 16;
    const void* zero = std::memchr(buf + 16, 0, probe);
    const size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - (buf + 16)) : probe;
    if (!zero && len < field)
        return false;
    if (len == 0 || len > kMaxName + 1 || buf[16 + len - 1] != '!')
        return false;
    link.at = at;
    link.header = SKzChunkHeader{magic, static_cast<u32>(field), length};
    link.name.assign(reinterpret_cast<const char*>(buf + 16), len);
    // The extent may reach past the end of the file (a writer cut short, a
    // file cut, a damaged length): such a header claims the rest of the file.
    const u64 rest = fileSize - at - 16;
    link.pastEnd = field > rest || length > rest - field;
    link.end = link.pastEnd ? fileSize : at + 16 + field + length;
    return true;
}

int CKzFileChunker::walkChain(u64 from, u64 fileSize, const std::function<bool(const ChainLink&)>& visit,
                              u64& stop)
{
    ChainLink link;
    u64 pos = from;
    // Every link takes at least one block, so the walk ends.
    while (pos < fileSize) {
        if (!readLinkAt(pos, fileSize, link)) {
            stop = pos;  // the chain breaks here
            return KZ_OK;
        }
        if (!visit(link) || link.pastEnd) {
            stop = link.pastEnd ? fileSize : roundUp(link.end);
            return KZ_OK;
        }
        pos = roundUp(link.end);
    }
    stop = pos;
    return KZ_OK;
}
