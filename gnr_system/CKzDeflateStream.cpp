#include "gnr_system/CKzDeflateStream.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// zlib's state from the library's allocator (zlib's own default is the same
// malloc, reached from inside zlib).
voidpf DeflateStateAlloc(voidpf, uInt items, uInt size)
{
    if (size != 0 && items > (uInt)-1 / size)
        return Z_NULL;
    return std::malloc((size_t)items * size);
}

void DeflateStateFree(voidpf, voidpf block) { std::free(block); }

}  // namespace

CKzDeflateStream::~CKzDeflateStream() { release(); }

void CKzDeflateStream::release()
{
    if (m_pStream) {
        deflateEnd(m_pStream);
        delete m_pStream;
        m_pStream = nullptr;
    }
}

int CKzDeflateStream::Compress(unsigned char* out, unsigned long* outLen, const unsigned char* in,
                               unsigned long size, int level)
{
    if (m_pStream && level != m_iLevel)
        release();
    if (!m_pStream) {
        z_stream* zs = new (std::nothrow) z_stream;
        if (!zs) return Z_MEM_ERROR;
        std::memset(zs, 0, sizeof *zs);
        zs->zalloc = &DeflateStateAlloc;
        zs->zfree = &DeflateStateFree;
        // compress2's set-up: deflateInit takes zlib's default window,
        // memory level and strategy.
        if (const int rc = deflateInit(zs, level); rc != Z_OK) {
            delete zs;
            return rc;
        }
        m_pStream = zs;
        m_iLevel = level;
        m_bDirty = false;
    } else if (m_bDirty) {
        // Back to the state deflateInit left, parameters kept.
        if (const int rc = deflateReset(m_pStream); rc != Z_OK) return rc;
    }
    m_bDirty = true;
    // compress2's own loop, so that the stream is cut into the same calls.
    z_stream& zs = *m_pStream;
    const uInt most = (uInt)-1;
    uLong left = *outLen;
    *outLen = 0;
    zs.next_out = out;
    zs.avail_out = 0;
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = 0;
    int rc;
    do {
        if (zs.avail_out == 0) {
            zs.avail_out = left > (uLong)most ? most : (uInt)left;
            left -= zs.avail_out;
        }
        if (zs.avail_in == 0) {
            zs.avail_in = size > (uLong)most ? most : (uInt)size;
            size -= zs.avail_in;
        }
        rc = deflate(&zs, size ? Z_NO_FLUSH : Z_FINISH);
    } while (rc == Z_OK);
    *outLen = zs.total_out;
    return rc == Z_STREAM_END ? Z_OK : rc;
}
