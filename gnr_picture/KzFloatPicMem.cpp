/*
 * Implements the CKzFloatPicMemAPI float-picture routines over blocks of interleaved components: a
 * row holds width*comps floats, and a row's start comes from FRowOf with the given stride. Most
 * strided entry points share one pattern: derive the row count with RowsOf(width, count), return
 * KZ_OK when there is nothing to do, return KZ_ERR_FAILED for a null pointer, then walk rows.
 * Elementwise arithmetic passes a lambda through Binary or Unary into Map3 or Map2, run inside
 * KzRunIsa. The in-place and statistics routines instead take strideless packed blocks of
 * width*height*comps floats. Conversions move 8-bit or 16-bit integer samples into floats, and
 * back with clamping and rounding.
 */
#pragma GCC optimize("O3", "fp-contract=off")
// Raw float picture memory: copies, arithmetic, statistics and conversions.
// Sample loops run once per row over contiguous floats, compiled for the
// widest vector instruction set (KzRunIsa); products and sums are never fused
// so that results equal a plain single-precision computation everywhere.

#include "gnr_picture/KzFloatPicMem.h"

#include "gnr_picture/KzKernelCommon.h"
#include "gnr_picture/KzKernelsC.h"
#include "gnr_picture/internal/KzFloatInternal.h"
#include "gnr_system/CKzAlloc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using kzf::FRowOf;
using kzf::RowsOf;

// d[i] = f(a[i], b[i]) over every row of three blocks.
template <class F>
KZ_ALWAYS_INLINE void Map3(float* d, unsigned ds, const float* a, unsigned as, const float* b, unsigned bs,
                           size_t n, size_t rows, F f)
{
    // Each row is addressed again through its own stride, so the three blocks may use different
    // row pitches; within a row the n values are contiguous, with components interleaved.
    for (size_t r = 0; r < rows; ++r) {
        float* dr = FRowOf(d, ds, r);
        const float* ar = FRowOf(a, as, r);
        const float* br = FRowOf(b, bs, r);
        for (size_t i = 0; i < n; ++i)
            dr[i] = f(ar[i], br[i]);
    }
}

// d[i] = f(s[i]) over every row of two blocks.
template <class F>
KZ_ALWAYS_INLINE void Map2(float* d, unsigned ds, const float* s, unsigned ss, size_t n, size_t rows, F f)
{
    for (size_t r = 0; r < rows; ++r) {
        float* dr = FRowOf(d, ds, r);
        const float* sr = FRowOf(s, ss, r);
        for (size_t i = 0; i < n; ++i)
            dr[i] = f(sr[i]);
    }
}

// Shared driver for the two-operand operations. Empty work (zero rows or zero components) returns
// KZ_OK before the null checks, so null buffers are accepted when nothing would be touched.
template <class F>
kz_result Binary(float* dst, unsigned ds, float* a, unsigned as, float* b, unsigned bs, unsigned comps,
                 unsigned width, unsigned long count, F f)
{
    const size_t rows = RowsOf(width, count);
    if (rows == 0 || comps == 0)
        return KZ_OK;
    if (!dst || !a || !b)
        return KZ_ERR_FAILED;
    // Widened to size_t before multiplying so a large width times comps cannot wrap in unsigned
    // arithmetic; for example, width 640 with 3 components gives 1920 floats per row.
    const size_t n = size_t(width) * comps;
    // The ISA tag is ignored. Map3 and the operation lambda are forced inline into this lambda, so
    // the row loop itself is compiled inside KzRunIsa's variant.
    KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA { Map3(dst, ds, a, as, b, bs, n, rows, f); });
    return KZ_OK;
}

// Single-source counterpart of Binary, with the same empty-work and null rules.
template <class F>
kz_result Unary(float* dst, unsigned ds, float* s, unsigned ss, unsigned comps, unsigned width,
                unsigned long count, F f)
{
    const size_t rows = RowsOf(width, count);
    if (rows == 0 || comps == 0)
        return KZ_OK;
    if (!dst || !s)
        return KZ_ERR_FAILED;
    const size_t n = size_t(width) * comps;
    KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA { Map2(dst, ds, s, ss, n, rows, f); });
    return KZ_OK;
}

// Element count of a packed block with no row padding. The size_t cast comes first so the triple
// product is not computed in 32 bits.
size_t PackedCount(unsigned width, unsigned height, unsigned comps)
{
    return size_t(width) * height * comps;
}

} // namespace

// ---------------------------------------------------------------------------
// Copies, sets, components
// ---------------------------------------------------------------------------

kz_result CKzFloatPicMemAPI::Copy(float* dst, unsigned dstStride, float* src, unsigned srcStride, unsigned comps,
                                  unsigned width, unsigned long count)
{
    // There is no comps check here; zero components is passed on to copyfloat.
    if (RowsOf(width, count) == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    return copyfloat(dst, dstStride, src, srcStride, comps, width, count);
}

kz_result CKzFloatPicMemAPI::SetValue(float* dst, unsigned comps, unsigned dstStride, const float* values,
                                      unsigned width, unsigned long count)
{
    if (RowsOf(width, count) == 0)
        return KZ_OK;
    if (!dst || !values)
        return KZ_ERR_FAILED;
    return set_Nxfloat(dst, comps, dstStride, values, width, count);
}

kz_result CKzFloatPicMemAPI::SetComponentValue(float* dst, unsigned comps, unsigned dstStride, unsigned index,
                                               float value, unsigned width, unsigned long count)
{
    if (RowsOf(width, count) == 0)
        return KZ_OK;
    if (!dst)
        return KZ_ERR_FAILED;
    return setcomponent_Nxfloat(dst, comps, dstStride, index, value, width, count);
}

kz_result CKzFloatPicMemAPI::ExtractComponent(float* dst, unsigned dstStride, float* src, unsigned srcComps,
                                              unsigned srcStride, unsigned index, unsigned width,
                                              unsigned long count)
{
    if (RowsOf(width, count) == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    // A one-component source read at index 0 is a plain block copy, so the faster copyfloat path
    // is taken. Otherwise the chosen component is written into a one-component destination at
    // index 0.
    if (srcComps == 1 && index == 0)
        return copyfloat(dst, dstStride, src, srcStride, 1, width, count);
    return copycomponent_Nxfloat_to_Nxfloat(dst, 1, dstStride, 0, src, srcComps, srcStride, index, width, count);
}

kz_result CKzFloatPicMemAPI::CopyComponent(float* dst, unsigned dstComps, unsigned dstStride, unsigned dstIndex,
                                           float* src, unsigned srcComps, unsigned srcStride, unsigned srcIndex,
                                           unsigned width, unsigned long count)
{
    if (RowsOf(width, count) == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    // When both sides hold a single component at index 0, the copy is a straight float copy.
    if (srcComps == 1 && dstComps == 1 && srcIndex == 0 && dstIndex == 0)
        return copyfloat(dst, dstStride, src, srcStride, 1, width, count);
    return copycomponent_Nxfloat_to_Nxfloat(dst, dstComps, dstStride, dstIndex, src, srcComps, srcStride, srcIndex,
                                            width, count);
}

kz_result CKzFloatPicMemAPI::ExtractComponentRange(float* dst, unsigned dstStride, unsigned dstComps,
                                                   unsigned dstFirst, float* src, unsigned srcComps,
                                                   unsigned srcStride, unsigned first, unsigned last,
                                                   unsigned width, unsigned long count)
{
    const size_t rows = RowsOf(width, count);
    if (rows == 0)
        return KZ_OK;
    // Checks the inclusive source range first..last and that it fits in the destination from
    // dstFirst. The sum is taken in u64 so it cannot wrap. Example: srcComps 4, first 1, last 2
    // gives k = 2, so dstFirst 1 needs dstComps of at least 3. The range is not checked when there
    // are no rows.
    if (first > last || last >= srcComps || u64(dstFirst) + (last - first + 1) > dstComps)
        return KZ_ERR_INVALID_ARG;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    const size_t k = size_t(last) - first + 1;
    for (size_t r = 0; r < rows; ++r) {
        float* d = FRowOf(dst, dstStride, r) + dstFirst;
        const float* s = FRowOf(src, srcStride, r) + first;
        // Pixels are handled one at a time, k floats each. memmove lets a pixel's source and
        // destination ranges overlap when both blocks share memory.
        for (size_t x = 0; x < width; ++x)
            std::memmove(d + x * dstComps, s + x * srcComps, k * sizeof(float));
    }
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::ExpandComponent(float* dst, unsigned dstComps, unsigned dstStride, float* src,
                                             unsigned srcStride, unsigned width, unsigned long count)
{
    const size_t rows = RowsOf(width, count);
    if (rows == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    // Expanding to one component is the same as copying the single source component.
    if (dstComps == 1)
        return Copy(dst, dstStride, src, srcStride, 1, width, count);
    const size_t nc = dstComps;
    KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
        for (size_t r = 0; r < rows; ++r) {
            float* d = FRowOf(dst, dstStride, r);
            const float* s = FRowOf(src, srcStride, r);
            // The common three-component case is written out. Other counts use the generic loop,
            // where each output pixel gets nc copies of the source value; a value of 0.5 with nc 4
            // gives 0.5, 0.5, 0.5, 0.5.
            if (nc == 3) {
                for (size_t x = 0; x < width; ++x) {
                    const float v = s[x];
                    d[3 * x] = v;
                    d[3 * x + 1] = v;
                    d[3 * x + 2] = v;
                }
            } else {
                for (size_t x = 0; x < width; ++x)
                    for (size_t k = 0; k < nc; ++k)
                        d[x * nc + k] = s[x];
            }
        }
    });
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::Collapse2Intesity(float* dst, unsigned dstStride, float* src, unsigned srcStride,
                                               unsigned comps, unsigned width, unsigned long count)
{
    const size_t rows = RowsOf(width, count);
    if (rows == 0 || comps == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    // The reciprocal is computed once, and each pixel's float sum is multiplied by it. Example
    // with comps 3 and values 0.3, 0.6, 0.9: the sum is 1.8, times 1/3. This multiply can differ
    // in the last bit from dividing by 3.
    const float inv = 1.0f / float(comps);
    const size_t nc = comps;
    for (size_t r = 0; r < rows; ++r) {
        float* d = FRowOf(dst, dstStride, r);
        const float* s = FRowOf(src, srcStride, r);
        for (size_t x = 0; x < width; ++x) {
            float sum = 0.0f;
            for (size_t k = 0; k < nc; ++k)
                sum += s[x * nc + k];
            d[x] = sum * inv;
        }
    }
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

kz_result CKzFloatPicMemAPI::AddFloatnFloat(float* dst, unsigned dstStride, float* a, unsigned aStride, float* b,
                                            unsigned bStride, unsigned comps, unsigned width, unsigned long count)
{
    return Binary(dst, dstStride, a, aStride, b, bStride, comps, width, count,
                  [](float x, float y) KZ_INLINE_LAMBDA { return x + y; });
}

kz_result CKzFloatPicMemAPI::SubFloatnFloat(float* dst, unsigned dstStride, float* a, unsigned aStride, float* b,
                                            unsigned bStride, unsigned comps, unsigned width, unsigned long count)
{
    return Binary(dst, dstStride, a, aStride, b, bStride, comps, width, count,
                  [](float x, float y) KZ_INLINE_LAMBDA { return x - y; });
}

kz_result CKzFloatPicMemAPI::MultiFloatnFloat(float* dst, unsigned dstStride, float* a, unsigned aStride,
                                              float* b, unsigned bStride, unsigned comps, unsigned width,
                                              unsigned long count)
{
    return Binary(dst, dstStride, a, aStride, b, bStride, comps, width, count,
                  [](float x, float y) KZ_INLINE_LAMBDA { return x * y; });
}

kz_result CKzFloatPicMemAPI::DivFloatnFloat(float* dst, unsigned dstStride, float* a, unsigned aStride, float* b,
                                            unsigned bStride, unsigned comps, unsigned width, unsigned long count)
{
    // A divisor that is zero or NaN (y != y holds only for NaN) produces 0 instead of an infinity
    // or NaN. A NaN numerator with a nonzero divisor still gives NaN.
    return Binary(dst, dstStride, a, aStride, b, bStride, comps, width, count,
                  [](float x, float y) KZ_INLINE_LAMBDA { return (y == 0.0f || y != y) ? 0.0f : x / y; });
}

kz_result CKzFloatPicMemAPI::AddFloatnConst(float* dst, unsigned dstStride, float* src, unsigned srcStride,
                                            float c, unsigned comps, unsigned width, unsigned long count)
{
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return x + c; });
}

kz_result CKzFloatPicMemAPI::MultiFloatnConst(float* dst, unsigned dstStride, float* src, unsigned srcStride,
                                              float c, unsigned comps, unsigned width, unsigned long count)
{
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return x * c; });
}

kz_result CKzFloatPicMemAPI::SubConstnFloat(float* dst, unsigned dstStride, float c, float* src,
                                            unsigned srcStride, unsigned comps, unsigned width, unsigned long count)
{
    // The operands are reversed compared with SubFloatnFloat: each sample becomes c minus the
    // sample.
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return c - x; });
}

kz_result CKzFloatPicMemAPI::DivConstnFloat(float* dst, unsigned dstStride, float c, float* src,
                                            unsigned srcStride, unsigned comps, unsigned width, unsigned long count)
{
    // Mirrors DivFloatnFloat with the sample as the divisor: a zero or NaN sample gives 0.
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return (x == 0.0f || x != x) ? 0.0f : c / x; });
}

kz_result CKzFloatPicMemAPI::MinFloatnConst(float* dst, unsigned dstStride, float* src, unsigned srcStride,
                                            float c, unsigned comps, unsigned width, unsigned long count)
{
    // A NaN sample fails x < c, so it is replaced by c. MaxFloatnConst below does the same, since
    // x > c is also false for NaN.
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return x < c ? x : c; });
}

kz_result CKzFloatPicMemAPI::MaxFloatnConst(float* dst, unsigned dstStride, float* src, unsigned srcStride,
                                            float c, unsigned comps, unsigned width, unsigned long count)
{
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [c](float x) KZ_INLINE_LAMBDA { return x > c ? x : c; });
}

kz_result CKzFloatPicMemAPI::Abs(float* dst, unsigned dstStride, float* src, unsigned srcStride, unsigned comps,
                                 unsigned width, unsigned long count)
{
    return Unary(dst, dstStride, src, srcStride, comps, width, count,
                 [](float x) KZ_INLINE_LAMBDA { return std::fabs(x); });
}

// ---------------------------------------------------------------------------
// In place, tightly packed
// ---------------------------------------------------------------------------

kz_result CKzFloatPicMemAPI::MultiplybyFloat(float* block, float factor, unsigned width, unsigned height,
                                             unsigned comps)
{
    // Operates in place on a packed block with no stride. The __restrict pointer tells the
    // compiler no other pointer aliases the block inside the loop.
    const size_t n = PackedCount(width, height, comps);
    if (n == 0)
        return KZ_OK;
    if (!block)
        return KZ_ERR_FAILED;
    KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
        float* __restrict p = block;
        for (size_t i = 0; i < n; ++i)
            p[i] *= factor;
    });
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::Logarithm(float* block, unsigned width, unsigned height, unsigned comps)
{
    const size_t n = PackedCount(width, height, comps);
    if (n == 0)
        return KZ_OK;
    if (!block)
        return KZ_ERR_FAILED;
    // This runs as a plain loop outside KzRunIsa. Zero and NaN samples are left unchanged, and
    // negative samples use their magnitude, so -e becomes 1.
    for (size_t i = 0; i < n; ++i) {
        const float v = block[i];
        if (v != 0.0f && v == v)
            block[i] = std::log(std::fabs(v));
    }
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::Inversion(float* block, unsigned width, unsigned height, unsigned comps)
{
    const size_t n = PackedCount(width, height, comps);
    if (n == 0)
        return KZ_OK;
    if (!block)
        return KZ_ERR_FAILED;
    KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
        float* __restrict p = block;
        for (size_t i = 0; i < n; ++i) {
            const float v = p[i];
            // Zero and NaN are kept as they are instead of becoming infinity or NaN; for example,
            // 4 becomes 0.25.
            p[i] = (v != 0.0f && v == v) ? 1.0f / v : v;
        }
    });
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Statistics, tightly packed
// ---------------------------------------------------------------------------

kz_result CKzFloatPicMemAPI::MinComp(float* dst, float* block, unsigned width, unsigned height, unsigned comps)
{
    // Component k of pixel i lives at i*comps+k. The minima are seeded with 1e20f, so an empty
    // block reports 1e20f, and samples above 1e20f never replace the seed.
    if (comps == 0)
        return KZ_OK;
    if (!dst)
        return KZ_ERR_FAILED;
    const size_t px = size_t(width) * height;
    for (unsigned k = 0; k < comps; ++k)
        dst[k] = 1e20f;
    if (px == 0)
        return KZ_OK;
    if (!block)
        return KZ_ERR_FAILED;
    for (size_t i = 0; i < px; ++i)
        for (unsigned k = 0; k < comps; ++k) {
            const float v = block[i * comps + k];
            // The v != v test lets a NaN sample overwrite the running minimum. After that, no
            // ordinary value compares below it, so the result for that component stays NaN unless
            // another NaN comes later.
            if (v < dst[k] || v != v)
                dst[k] = v;
        }
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::MaxComp(float* dst, float* block, unsigned width, unsigned height, unsigned comps)
{
    if (comps == 0)
        return KZ_OK;
    if (!dst)
        return KZ_ERR_FAILED;
    const size_t px = size_t(width) * height;
    // Seeded with -1e20f, which is also what an empty block reports. Only a strict v > dst[k]
    // replaces it, so a NaN sample is never picked.
    for (unsigned k = 0; k < comps; ++k)
        dst[k] = -1e20f;
    if (px == 0)
        return KZ_OK;
    if (!block)
        return KZ_ERR_FAILED;
    for (size_t i = 0; i < px; ++i)
        for (unsigned k = 0; k < comps; ++k) {
            const float v = block[i * comps + k];
            if (v > dst[k])
                dst[k] = v;
        }
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::MeanComp(float* dst, float* block, unsigned width, unsigned height, unsigned comps)
{
    const size_t px = size_t(width) * height;
    if (comps == 0 || px == 0)
        return KZ_OK;
    if (!dst || !block)
        return KZ_ERR_FAILED;
    // Each component is summed in double to limit rounding over many pixels, then multiplied by
    // 1/px. Example: samples 1, 2, 3, 4 give 10 * 0.25 = 2.5.
    const double inv = 1.0 / double(px);
    for (unsigned k = 0; k < comps; ++k) {
        double sum = 0;
        for (size_t i = 0; i < px; ++i)
            sum += block[i * comps + k];
        dst[k] = float(sum * inv);
    }
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::DeviationComp(float* dst, float* mean, float* block, unsigned width, unsigned height,
                                           unsigned comps)
{
    const size_t px = size_t(width) * height;
    if (comps == 0 || px == 0)
        return KZ_OK;
    if (!dst || !mean || !block)
        return KZ_ERR_FAILED;
    // The caller supplies the per-component means, for example from MeanComp. Squared differences
    // are summed in double.
    for (unsigned k = 0; k < comps; ++k) {
        double sum = 0;
        const double m = mean[k];
        for (size_t i = 0; i < px; ++i) {
            const double d = block[i * comps + k] - m;
            sum += d * d;
        }
        // Divides by px-1, which gives the sample deviation. Example: samples 1 and 3 with mean 2
        // give a sum of 2, divided by 1, so the result is sqrt(2), about 1.414.
        dst[k] = float(std::sqrt(sum / double(px - 1)));
    }
    return KZ_OK;
}

// A comparator with the qsort signature built on kzf::FloatLess. It never returns 0; samples that
// are not less compare as 1.
int CKzFloatPicMemAPI::compare(const void* a, const void* b)
{
    return kzf::FloatLess(*static_cast<const float*>(a), *static_cast<const float*>(b)) ? -1 : 1;
}

kz_result CKzFloatPicMemAPI::MedianComp(float* dst, float* block, unsigned width, unsigned height, unsigned comps)
{
    const size_t px = size_t(width) * height;
    if (comps == 0 || px == 0)
        return KZ_OK;
    if (!dst || !block)
        return KZ_ERR_FAILED;
    // The medians are kept after the gathered samples and written once every
    // sample is read, so dst may lie inside the block.
    float* scratch = static_cast<float*>(CKzAlloc::Alloc(0, (px + comps) * sizeof(float)));
    if (!scratch)
        return KZ_ERR_OUT_OF_MEMORY;
    // The medians area starts right after the px gathered samples, matching the px + comps floats
    // that were allocated.
    float* medians = scratch + px;
    for (unsigned k = 0; k < comps; ++k) {
        for (size_t i = 0; i < px; ++i)
            scratch[i] = block[i * comps + k];
        // nth_element partly orders the copy so that index px/2 holds the value a full sort would
        // put there. For an even count this is the upper middle value: sorted 1, 2, 3, 4 gives 3.
        std::nth_element(scratch, scratch + px / 2, scratch + px, kzf::FloatLess);
        medians[k] = scratch[px / 2];
    }
    // Copied out only after every component is gathered, which the note above relies on.
    std::memcpy(dst, medians, size_t(comps) * sizeof(float));
    CKzAlloc::Free(scratch);
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Ranges
// ---------------------------------------------------------------------------

kz_result CKzFloatPicMemAPI::GetFloatMinMax(float* src, unsigned srcStride, unsigned comps, unsigned width,
                                            unsigned long count, float* min, float* max)
{
    // The running extremes start at the largest finite float and its negative, and these are what
    // an empty picture reports.
    float lo = 3.4028235e38f, hi = -3.4028235e38f;
    const size_t rows = RowsOf(width, count);
    if (rows != 0 && comps != 0) {
        if (!src)
            return KZ_ERR_FAILED;
        const size_t n = size_t(width) * comps;
        KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
            for (size_t r = 0; r < rows; ++r) {
                const float* s = FRowOf(src, srcStride, r);
                // The row's reduction runs on locals instead of the captured lo and hi. A NaN
                // sample fails both comparisons, so it never becomes the minimum or maximum.
                float l = lo, h = hi;
                for (size_t i = 0; i < n; ++i) {
                    const float v = s[i];
                    l = v < l ? v : l;
                    h = v > h ? v : h;
                }
                lo = l;
                hi = h;
            }
        });
    }
    // Either output pointer may be null, and that bound is then skipped.
    if (min)
        *min = lo;
    if (max)
        *max = hi;
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::GetFloatMinMaxInComps(float* src, unsigned srcStride, unsigned comps, unsigned width,
                                                   unsigned long count, float* mins, float* maxs)
{
    // Zero components returns before the output pointers are checked. The seeds are written before
    // the row check, so an empty picture reports the largest finite float as each minimum and its
    // negative as each maximum.
    if (comps == 0)
        return KZ_OK;
    if (!mins || !maxs)
        return KZ_ERR_FAILED;
    for (unsigned k = 0; k < comps; ++k) {
        mins[k] = 3.4028235e38f;
        maxs[k] = -3.4028235e38f;
    }
    const size_t rows = RowsOf(width, count);
    if (rows == 0)
        return KZ_OK;
    if (!src)
        return KZ_ERR_FAILED;
    for (size_t r = 0; r < rows; ++r) {
        const float* s = FRowOf(src, srcStride, r);
        for (size_t x = 0; x < width; ++x)
            for (unsigned k = 0; k < comps; ++k) {
                const float v = s[x * comps + k];
                if (v < mins[k])
                    mins[k] = v;
                if (v > maxs[k])
                    maxs[k] = v;
            }
    }
    return KZ_OK;
}

// ---------------------------------------------------------------------------
// Conversions
// ---------------------------------------------------------------------------

namespace {

template <class T>
KZ_ALWAYS_INLINE void IntRowsToFloat(float* dst, unsigned ds, const void* src, unsigned ss, size_t n, size_t rows)
{
    for (size_t r = 0; r < rows; ++r) {
        float* __restrict d = FRowOf(dst, ds, r);
        // The integer source row is stepped in bytes through a u8 pointer, so srcStride counts
        // bytes on this side. Values are converted unscaled; a 16-bit sample of 1000 becomes
        // 1000.0f.
        const T* __restrict s = reinterpret_cast<const T*>(static_cast<const u8*>(src) + r * size_t(ss));
        for (size_t i = 0; i < n; ++i)
            d[i] = float(s[i]);
    }
}

template <class T>
KZ_ALWAYS_INLINE void FloatRowsToInt(void* dst, unsigned ds, const float* src, unsigned ss, size_t n, size_t rows,
                                     float fMin, float scale, float top)
{
    // trunc(v + 0.5) of a v clamped to 0..M, in single precision: the
    // integer part plus one where the fraction (exact) reaches 0.5. It equals
    // the sum taken in double and truncated.
    for (size_t r = 0; r < rows; ++r) {
        // The integer destination row is likewise advanced by dstStride bytes.
        T* __restrict d = reinterpret_cast<T*>(static_cast<u8*>(dst) + r * size_t(ds));
        const float* __restrict s = FRowOf(src, ss, r);
        for (size_t i = 0; i < n; ++i) {
            float v = (s[i] - fMin) * scale;
            v = v > 0.0f ? v : 0.0f;  // NaN gives 0
            v = v < top ? v : top;
            // v is already clamped to 0..top, and top is at most 65535, so the int32 truncation is
            // exact and frac is the exact fractional part.
            const int32_t t = int32_t(v);
            const float frac = v - float(t);
            // Example: v = 2.5 gives t = 2 and frac 0.5, so the result is 3; v = 2.49 gives 2.
            d[i] = T(t + (frac >= 0.5f ? 1 : 0));
        }
    }
}

} // namespace

kz_result CKzFloatPicMemAPI::ConvertPictureToFloat(float* dst, unsigned dstStride, void* src, unsigned srcStride,
                                                   unsigned bits, unsigned comps, unsigned width, unsigned height)
{
    // Depths outside 1..16 return KZ_ERR_NOT_SUPPORTED here, while ConvertFloatToPicture returns
    // KZ_ERR_FAILED for them. Here height is the row count, not a value passed through RowsOf.
    if (bits == 0 || bits > 16)
        return KZ_ERR_NOT_SUPPORTED;
    if (width == 0 || height == 0 || comps == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    const size_t n = size_t(width) * comps;
    // Depths up to 8 bits are read as one byte per sample; 9 to 16 bits as two bytes.
    if (bits <= 8)
        KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA { IntRowsToFloat<u8>(dst, dstStride, src, srcStride, n, height); });
    else
        KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA { IntRowsToFloat<u16>(dst, dstStride, src, srcStride, n, height); });
    return KZ_OK;
}

kz_result CKzFloatPicMemAPI::ConvertFloatToPicture(void* dst, unsigned bits, unsigned dstStride, float* src,
                                                   float fMin, float fMax, bool stretch, unsigned srcStride,
                                                   unsigned comps, unsigned width, unsigned height)
{
    if (bits == 0 || bits > 16)
        return KZ_ERR_FAILED;
    if (width == 0 || height == 0 || comps == 0)
        return KZ_OK;
    if (!dst || !src)
        return KZ_ERR_FAILED;
    // M is the largest code for the depth: 255 for 8 bits and 65535 for 16.
    const unsigned M = (1u << bits) - 1u;
    // With stretch, fMin..fMax maps onto 0..M. For 8 bits, fMin 0 and fMax 1 give scale 255, so a
    // sample of 0.5 becomes 127.5 and rounds to 128. Without stretch only fMin is subtracted: fMin
    // 10 and a sample of 300 give 290, clamped to 255.
    const float scale = stretch ? float(M) / (fMax - fMin) : 1.0f;
    const size_t n = size_t(width) * comps;
    // M is at most 65535, so it is exact as a float and serves as the clamp ceiling.
    const float top = float(M);
    if (bits <= 8)
        KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
            FloatRowsToInt<u8>(dst, dstStride, src, srcStride, n, height, fMin, scale, top);
        });
    else
        KzRunIsa([&](KzIsa) KZ_INLINE_LAMBDA {
            FloatRowsToInt<u16>(dst, dstStride, src, srcStride, n, height, fMin, scale, top);
        });
    return KZ_OK;
}
