// A deflate stream kept from one block to the next.
#pragma once

struct z_stream_s;

// Writers that deflate many small blocks one after the other (the frames of a
// file, its binary layers) keep one of these, so that zlib's state (about a
// quarter megabyte) is set up once instead of per block: no allocation, page
// faults or heap growth per block. Its output is byte for byte that of
// compress2 at the same level: the same window, memory level and strategy,
// and the input and output handed to deflate in the same pieces. zlib takes
// its state from the library's allocator. Not shared between threads; the
// destructor frees the state. Internal to the library.
class CKzDeflateStream {
public:
    CKzDeflateStream() = default;
    ~CKzDeflateStream();
    CKzDeflateStream(const CKzDeflateStream&) = delete;
    CKzDeflateStream& operator=(const CKzDeflateStream&) = delete;
    // compress2(out, outLen, in, size, level) through the kept stream: Z_OK,
    // Z_MEM_ERROR when the state cannot be had (the next call tries again),
    // or zlib's other codes.
    int Compress(unsigned char* out, unsigned long* outLen, const unsigned char* in, unsigned long size, int level);

private:
    void release();

    z_stream_s* m_pStream = nullptr;  // set up, at m_iLevel
    int m_iLevel = 0;
    bool m_bDirty = false;  // used since set up or reset
};
