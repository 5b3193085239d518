// Rectangle reads (a frame viewed at a virtual size, nearest neighbour at
// pixel centres, reading only the rows needed) and component reads.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzPicMemAPI.h"
#include "gnr_system/CKzLiteVariant.h"
#include "vt5file/CKzVT5InputFile.h"
#include "vt5file/KzVT5Names.h"

namespace {

// Source index of consecutive view indexes at, at + 1, ... of a virtual axis:
// the source pixel whose span holds the centre of the view pixel, clamped to
// the last one, min(floor((at + 0.5) * size / virtualSize), size - 1), exact.
// The numerator grows by 2 * size a step, the quotient and the remainder by
// that step's own quotient and remainder, so no step divides.
class SourceWalk {
public:
    SourceWalk(u64 at, u32 size, u32 virtualSize)
        : m_den(2 * (u64)virtualSize), m_last((u64)size - 1), m_stepQ(2 * (u64)size / m_den),
          m_stepRem(2 * (u64)size % m_den)
    {
        const unsigned __int128 num = (unsigned __int128)(2 * (unsigned __int128)at + 1) * size;
        const unsigned __int128 q = num / m_den;
        m_q = q < m_last ? (u64)q : m_last;
        m_rem = (u64)(num % m_den);
    }
    u64 get() const { return m_q; }
    void next()
    {
        // Once at the last source index it stays there.
        if (m_q == m_last)
            return;
        m_q += m_stepQ;
        m_rem += m_stepRem;
        if (m_rem >= m_den) {
            m_rem -= m_den;
            ++m_q;
        }
        if (m_q > m_last)
            m_q = m_last;
    }

private:
    u64 m_den, m_last, m_stepQ, m_stepRem, m_q, m_rem;
};

template <size_t N>
inline void GatherFixed(u8* dst, const u8* row, const u64* cols, u32 width)
{
    for (u32 i = 0; i < width; ++i)
        std::memcpy(dst + (size_t)i * N, row + cols[i], N);
}

void Gather(u8* dst, const u8* row, const u64* cols, u32 width, u64 pixel)
{
    switch (pixel) {
    case 1:
        for (u32 i = 0; i < width; ++i)
            dst[i] = row[cols[i]];
        return;
    case 2: GatherFixed<2>(dst, row, cols, width); return;
    case 3: GatherFixed<3>(dst, row, cols, width); return;
    case 4: GatherFixed<4>(dst, row, cols, width); return;
    case 6: GatherFixed<6>(dst, row, cols, width); return;
    case 8: GatherFixed<8>(dst, row, cols, width); return;
    default:
        for (u32 i = 0; i < width; ++i)
            std::memcpy(dst + (size_t)(i * pixel), row + cols[i], (size_t)pixel);
    }
}

// Bounds of one pass of a rectangle read from the file: the output rows
// planned and read together, and the memory that holds source rows whose
// columns are picked afterwards (room for one row at least).
constexpr u32 kPassRows = 256;
constexpr u64 kScratchBytes = 64 * 1024;
// Row padding up to which adjacent rows that span the frame's width are read
// in one call, the padding going to a discard buffer.
constexpr u64 kMaxJoinGap = 4096;

struct RectRows {
    CKzFileChunker& chunker;
    const std::string& name;
    SKzChunkHeader& header;
    u32 srcHeight, srcWidth, srcRowBytes;
    u32 virtualHeight, y, width, height;
    u64 pixel;
    u8* out;
    u32 rowBytes;
    KzImageProgressFn progress;
    void* user;
};

// Rows of a rectangle straight from a raw frame chunk. Of each source row
// only the span from the first to the last column the rectangle shows is
// read, each needed row once; adjacent rows that span the frame's width come
// in one read. Where the columns are the span itself (the rectangle at its
// own width) the span is read into the output row; else into scratch memory
// and the columns picked from there. cols holds the sample offsets of the
// output columns in the source row; it is made relative to the span.
int ReadRectRows(const RectRows& a, std::vector<u64>& cols)
{
    const u64 c0 = cols[0];
    const u64 span = cols[a.width - 1] + a.pixel - c0;
    bool direct = true;
    for (u32 i = 0; i < a.width; ++i) {
        cols[i] -= c0;
        direct = direct && cols[i] == (u64)i * a.pixel;
    }
    const u64 gap = a.srcRowBytes - span;
    const bool joinRows = span == (u64)a.srcWidth * a.pixel && gap <= kMaxJoinGap;
    std::vector<u8> discard(joinRows ? gap : 0);
    const u64 slots = direct ? 0 : std::max<u64>(1, kScratchBytes / span);
    std::vector<u8> scratch(direct ? 0 : slots * span);
    const u32 passRows = a.progress ? 1 : kPassRows;

    struct Planned {
        u64 offset;
        size_t first, count;  // its pieces
    };
    std::vector<Planned> planned;
    std::vector<struct iovec> pieces;
    std::vector<CKzFileChunker::SRange> ranges;
    std::vector<const u8*> from(passRows);  // where each output row's span lies
    planned.reserve(passRows);
    pieces.reserve(2 * (size_t)passRows);
    ranges.reserve(passRows);

    u64 lastRow = ~0ull;  // the source row read last, and where its span lies
    const u8* lastAt = nullptr;
    SourceWalk rows(a.y, a.srcHeight, a.virtualHeight);  // at the next output row's source row
    for (u32 j0 = 0; j0 < a.height;) {
        if (a.progress && a.progress((double)j0 / (double)a.height, a.user))
            return KZ_ERR_TRUNCATED;
        planned.clear();
        pieces.clear();
        u64 used = 0;  // scratch slots taken
        if (!direct) {
            // The last row read stays only when this pass starts with it.
            if (rows.get() == lastRow) {
                if (lastAt != scratch.data())
                    std::memmove(scratch.data(), lastAt, (size_t)span);
                lastAt = scratch.data();
                used = 1;
            } else {
                lastRow = ~0ull;
            }
        }
        bool lastInPass = false;
        u32 j1 = j0;
        for (; j1 < a.height && j1 - j0 < passRows; ++j1, rows.next()) {
            const u64 r = rows.get();
            if (r != lastRow) {
                u8* dst;
                if (direct) {
                    dst = a.out + (u64)j1 * a.rowBytes;
                } else {
                    if (used == slots)
                        break;
                    dst = scratch.data() + used++ * span;
                }
                const bool join = joinRows && lastInPass && r == lastRow + 1;
                if (join) {
                    if (gap)
                        pieces.push_back({discard.data(), (size_t)gap});
                    const struct iovec& prev = pieces.back();
                    if (static_cast<u8*>(prev.iov_base) + prev.iov_len == dst)
                        pieces.back().iov_len += (size_t)span;
                    else
                        pieces.push_back({dst, (size_t)span});
                } else {
                    planned.push_back({8 + r * a.srcRowBytes + c0, pieces.size(), 0});
                    pieces.push_back({dst, (size_t)span});
                }
                planned.back().count = pieces.size() - planned.back().first;
                lastRow = r;
                lastAt = dst;
                lastInPass = true;
            }
            from[j1 - j0] = lastAt;
        }
        if (!planned.empty()) {
            ranges.clear();
            for (const Planned& p : planned)
                ranges.push_back({p.offset, pieces.data() + p.first, p.count});
            if (const int g = a.chunker.GetChunkRangesTo(a.header, ranges.data(), ranges.size(), a.name.c_str());
                g != KZ_OK)
                return g;
        }
        for (u32 j = j0; j < j1; ++j) {
            u8* dst = a.out + (u64)j * a.rowBytes;
            const u8* src = from[j - j0];
            if (!direct)
                Gather(dst, src, cols.data(), a.width, a.pixel);
            else if (src != dst)
                std::memcpy(dst, src, (size_t)span);
        }
        j0 = j1;
    }
    return KZ_OK;
}

}  // namespace

u32 CKzVT5InputFile_V02::rectSampleBytes(u32 bpcInMemory, i32 pixelType)
{
    if (bpcInMemory == 0)
        return 0;
    if (bpcInMemory <= 8)
        return 1;
    if (bpcInMemory <= 16)
        return 2;
    if (bpcInMemory == 32 && pixelType == 2)
        return 4;
    return 0;
}

int CKzVT5InputFile_V02::rectCopy(u32 seq, const SRectSource& src, u32 virtualWidth, u32 virtualHeight, u32 x, u32 y,
                                  u32 width, u32 height, void* buffer, u32 rowBytes, KzImageProgressFn progress,
                                  void* user)
{
    if (virtualWidth == 0 || virtualHeight == 0 || src.uiWidth == 0 || src.uiHeight == 0)
        return KZ_ERR_FAILED;
    const u64 pixel = (u64)src.uiComp * src.uiSampleBytes;
    if (pixel == 0 || (u64)rowBytes < (u64)width * pixel || (u64)src.uiWidthBytes < (u64)src.uiWidth * pixel)
        return KZ_ERR_FAILED;
    if (width == 0 || height == 0)
        return KZ_OK;
    if (!buffer)
        return KZ_ERR_INVALID_ARG;
    try {
        std::vector<u64> cols(width);
        SourceWalk cw(x, src.uiWidth, virtualWidth);
        for (u32 i = 0; i < width; ++i, cw.next())
            cols[i] = cw.get() * pixel;
        u8* out = static_cast<u8*>(buffer);
        if (src.pRows) {
            SourceWalk rows(y, src.uiHeight, virtualHeight);
            for (u32 j = 0; j < height; ++j, rows.next()) {
                if (progress && progress((double)j / (double)height, user))
                    return KZ_ERR_TRUNCATED;
                const u64 r = rows.get();
                Gather(out + (u64)j * rowBytes, src.pRows + r * src.uiWidthBytes, cols.data(), width, pixel);
            }
            return KZ_OK;
        }
        // The chunk is checked as a whole-frame read checks it: a header
        // that disagrees with the map, or a chunk that is not the time and
        // one raw frame (a deflated stream, say), is not served.
        const std::string name = frameName(seq);
        SKzChunkHeader header;
        std::memset(&header, 0, sizeof(header));
        if (const int r = frameHeader(name, header); r != KZ_OK)
            return r;
        if (header.uiDataLength != 8 + (u64)src.uiWidthBytes * src.uiHeight)
            return KZ_ERR_FAILED;
        const RectRows rows{m_Chunker, name,  header, src.uiHeight, src.uiWidth, src.uiWidthBytes, virtualHeight,
                            y,         width, height, pixel,        out,         rowBytes,         progress,
                            user};
        return ReadRectRows(rows, cols);
    } catch (const std::bad_alloc&) {
        return KZ_ERR_OUT_OF_MEMORY;
    }
    return KZ_OK;
}

int CKzVT5InputFile_V02::GetRectData(u32 seq, u32 virtualWidth, u32 virtualHeight, u32 x, u32 y, u32 width,
                                     u32 height, void* buffer, u32 rowBytes, int, KzImageProgressFn progress,
                                     void* user)
{
    Lock lock(m_Lock);
    if (const int r = ensureLayout(); r != KZ_OK)
        return r;
    if (m_iCompression != 2)
        return KZ_ERR_NOT_SUPPORTED;
    const u32 sb = rectSampleBytes(m_Layout.uiBpcInMemory, m_Layout.ePixelType);
    if (sb == 0)
        return KZ_ERR_NOT_SUPPORTED;
    const SRectSource src{m_Layout.uiWidth, m_Layout.uiHeight, m_Layout.uiWidthBytes, m_Layout.uiComp, sb, nullptr};
    return rectCopy(seq, src, virtualWidth, virtualHeight, x, y, width, height, buffer, rowBytes, progress, user);
}

int CKzVT5InputFile_V03::GetRectData(u32 seq, u32 virtualWidth, u32 virtualHeight, u32 x, u32 y, u32 width,
                                     u32 height, void* buffer, u32 rowBytes, int unused, KzImageProgressFn progress,
                                     void* user)
{
    Lock lock(m_Lock);
    if (const int r = ensureLayout(); r != KZ_OK)
        return r;
    if (m_iCompression == 2)
        return CKzVT5InputFile_V02::GetRectData(seq, virtualWidth, virtualHeight, x, y, width, height, buffer,
                                                rowBytes, unused, progress, user);
    if (m_iCompression != 0 || width != virtualWidth || height != virtualHeight)
        return KZ_ERR_NOT_SUPPORTED;
    const u32 sb = rectSampleBytes(m_Layout.uiBpcInMemory, m_Layout.ePixelType);
    if (sb == 0)
        return KZ_ERR_NOT_SUPPORTED;

    // The whole virtual picture of a deflated frame comes from the thumbnail.
    CKzLiteVariantR lr;
    if (const int g = m_Chunker.GetChunk(lr, vt5names::Custom(vt5names::kCustomData, L"Thumbnail_V1_0").c_str());
        g != KZ_OK)
        return g == KZ_ERR_OUT_OF_MEMORY ? g : KZ_ERR_NOT_SUPPORTED;
    lr.Reset();
    if (const int e = lr.LevelBegin(L"Thumbnail"); e != KZ_OK)
        return e == KZ_ERR_OUT_OF_MEMORY ? e : KZ_ERR_NOT_SUPPORTED;
    const u32 comp = lr.Get(L"uiComp", 0u);
    const u32 bpc = lr.Get(L"uiBpc", 0u);
    const u32 wb = lr.Get(L"uiWidthBytes", 0u);
    const u32 h = lr.Get(L"uiHeight", 0u);
    const u32 w = lr.Get(L"uiWidth", 0u);
    unsigned long size = 0;
    const void* data = lr.Get(L"pData", &size);
    const u32 tsb = rectSampleBytes(bpc > 248 ? 0 : (bpc + 7) / 8 * 8, m_Layout.ePixelType);
    // A thumbnail must hold samples the caller's buffer is shaped for, and
    // all of its rows.
    if (comp != m_Layout.uiComp || tsb != sb || !data || (u64)size < (u64)h * wb)
        return KZ_ERR_NOT_SUPPORTED;
    SKzPicBuf pic;
    CKzPicBufAPI::Init(&pic);
    if (CKzPicBufAPI::Reinit(&pic, w, h, wb, bpc, comp, false) != KZ_OK || !pic.pData) {
        CKzPicBufAPI::Free(&pic);
        return KZ_ERR_OUT_OF_MEMORY;
    }
    std::memcpy(pic.pData, data, (size_t)std::min<u64>(size, pic.uiSize));
    const SRectSource src{pic.uiWidth, pic.uiHeight, pic.uiWidthBytes, pic.uiComp, tsb, pic.pData};
    const int r = rectCopy(seq, src, virtualWidth, virtualHeight, x, y, width, height, buffer, rowBytes, progress, user);
    CKzPicBufAPI::Free(&pic);
    return r;
}

int CKzVT5InputFile_V02::GetComponentData(u32 seq, u32 component, void* buffer, u32 rowBytes, u32 components)
{
    Lock lock(m_Lock);
    if (const int r = ensureLayout(); r != KZ_OK)
        return r;
    if (!buffer || component >= m_Layout.uiComp)
        return KZ_ERR_INVALID_ARG;
    const u32 bits = m_Layout.uiBpcSignificant;
    if ((u64)m_Layout.uiWidth * m_Layout.uiComp * CKzPicBufAPI::CalcCompSize(bits) > m_Layout.uiWidthBytes)
        return KZ_ERR_FAILED;
    // The frame must be there, and plausible, before its picture is allocated.
    if (const int c = CheckFrameChunk(seq); c != KZ_OK)
        return c;
    SKzPicBuf pic;
    CKzPicBufAPI::Init(&pic);
    int r = CKzPicBufAPI::Reinit(&pic, m_Layout.uiWidth, m_Layout.uiHeight, m_Layout.uiWidthBytes, bits,
                                 m_Layout.uiComp, false);
    if (r == KZ_OK && (!pic.pData || pic.uiSize < frameBytes()))
        r = KZ_ERR_OUT_OF_MEMORY;
    if (r == KZ_OK)
        r = GetData(seq, pic.pData, nullptr, nullptr);
    if (r == KZ_OK) {
        // Bands of rows whose pixel count fits the copy's 32-bit count.
        const u32 w = m_Layout.uiWidth;
        const u32 bandRows = std::max<u32>(1, (u32)std::min<u64>(m_Layout.uiHeight, UINT_MAX / w));
        for (u32 row = 0; row < m_Layout.uiHeight && r == KZ_OK; row += bandRows) {
            const u32 rows = std::min(bandRows, m_Layout.uiHeight - row);
            u8* dst = static_cast<u8*>(buffer) + (u64)row * rowBytes;
            u8* src = pic.pData + (u64)row * m_Layout.uiWidthBytes;
            r = CKzPicMemAPI::CopyComponent(dst, components, rowBytes, 0, src, m_Layout.uiComp,
                                            m_Layout.uiWidthBytes, component, bits, w, rows * w);
        }
    }
    CKzPicBufAPI::Free(&pic);
    return r;
}
