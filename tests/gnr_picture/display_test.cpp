// Display conversion: true colour through LUTs, composition of components,
// spectral statistics arguments and the resampling dispatch's own rules.
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzPicMemAPI.h"
#include "gnr_picture/SKzLut.h"
#include "gnr_picture/internal/KzPicKernelFamilies.h"
#include "picmem_test_support.h"

#include "gnr_picture/KzSpectral.h"
#include "gnr_picture/KzStretch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace display_test {

namespace {

using pict::Pic;

// Frees the LUT through SKzLut::Free when the scope ends, including when an ASSERT leaves the test
// early.
struct LutGuard {
    SKzLut lut;
    ~LutGuard() { SKzLut::Free(lut); }
};

// Fills every entry of a LUT's block with a recognisable pattern.
void FillTable(SKzLut& lut, uint32_t seed)
{
    // The block's base depends on the layout: a one-in, one-out LUT is a flat table, a one-in LUT
    // with more outputs an array of row pointers, and a many-in LUT one such array per component;
    // the fill writes TableBlockBytes bytes from the first row on.
    const size_t bytes = SKzLut::TableBlockBytes(lut);
    uint8_t* block;
    if (lut.uiInComp <= 1 && lut.uiOutComp <= 1)
        block = static_cast<uint8_t*>(lut.pLut);
    else if (lut.uiInComp <= 1)
        block = static_cast<uint8_t**>(lut.pLut)[0];
    else
        block = static_cast<uint8_t***>(lut.pLut)[0][0];
    // The multiply, shift and xor give neighbouring entries, and tables of different seeds,
    // different values, so a wrong row or component shows in the output.
    for (size_t i = 0; i < bytes; ++i)
        block[i] = uint8_t(i * 2654435761u >> 13 ^ seed);
}

// Returns the output entry for input value v: one-input LUTs have a single row array and ignore
// comp, the others are indexed by component first.
const uint8_t* Row8(const SKzLut& lut, unsigned comp, unsigned v)
{
    if (lut.uiInComp <= 1)
        return static_cast<uint8_t* const*>(lut.pLut)[v];
    return static_cast<uint8_t* const* const*>(lut.pLut)[comp][v];
}

// Screen blend of two 8-bit values: a + b - a * b / 255 stays in 0..255 and never falls below
// either input; 128 with 128 gives 256 - 64 = 192.
unsigned Screen(unsigned a, unsigned b) { return a + b - a * b / 255; }

TEST(Display, OneComponentThroughColourLutByBothRoads)
{
    // 12-bit one-component picture into 8-bit true colour with a 1-in/3-out
    // LUT: with only component 0 visible the extraction road, with the full
    // mask of a new LUT the value-mapping road; both paint entry v.
    for (bool single : {true, false}) {
        SKzPicBuf src, dst;
        CKzPicBufAPI::Init(&src);
        CKzPicBufAPI::Init(&dst);
        // The 12-bit source values (x * 211 + y * 977) & 4095 are spread over the whole range, so
        // LUT entries far apart are read.
        ASSERT_EQ(CKzPicBufAPI::Reinit(&src, 19, 4, 0, 12, 1, false), 0);
        ASSERT_EQ(CKzPicBufAPI::Reinit(&dst, 19, 4, 0, 8, 3, true), 0);
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 19; ++x)
                reinterpret_cast<uint16_t*>(src.pData + y * src.uiWidthBytes)[x] = uint16_t((x * 211 + y * 977) & 4095);
        LutGuard g;
        ASSERT_EQ(SKzLut::AllocColor(g.lut, 12, 8), 0);
        FillTable(g.lut, 5);
        // The single case shows only component 0; the other keeps the mask a new LUT comes with.
        if (single) {
            g.lut.maskComp.Reset();
            g.lut.maskComp.Set(0, true);
        }
        ASSERT_EQ(CKzPicBufAPI::ApplyLuts(&dst, &src, &g.lut), 0) << single;
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 19; ++x) {
                const unsigned v = reinterpret_cast<uint16_t*>(src.pData + y * src.uiWidthBytes)[x];
                // Each destination pixel's three bytes must equal the LUT row of its source value;
                // the pixel at x 1, y 1 holds 1188 and so selects row 1188.
                EXPECT_EQ(std::memcmp(dst.pData + y * dst.uiWidthBytes + x * 3, Row8(g.lut, 0, v), 3), 0)
                    << single << " " << x << "," << y;
            }
        // Freed by hand, since these pictures have no guard.
        CKzPicBufAPI::Free(&src);
        CKzPicBufAPI::Free(&dst);
    }
}

TEST(Display, TrueColourWithoutLutAndWithNothingVisible)
{
    Pic src3(9, 3, 3, 12, 1), src1(9, 3, 1, 12, 2), src8(9, 3, 1, 8, 3), dst(9, 3, 3, 8, 4);
    // Without a LUT, 12-bit samples are shifted right by 4 to 8 bits; a one-component source is
    // copied into all three outputs (index i / 3), and an 8-bit one passes unchanged.
    ASSERT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src3.data(), 3, 12, src3.stride, 9, 27, nullptr), 0);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned i = 0; i < 27; ++i)
            ASSERT_EQ(dst.get(r, i), src3.get(r, i) >> 4);
    ASSERT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src1.data(), 1, 12, src1.stride, 9, 27, nullptr), 0);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned i = 0; i < 27; ++i)
            ASSERT_EQ(dst.get(r, i), src1.get(r, i / 3) >> 4);
    ASSERT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src8.data(), 1, 8, src8.stride, 9, 27, nullptr), 0);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned i = 0; i < 27; ++i)
            ASSERT_EQ(dst.get(r, i), src8.get(r, i / 3));
    Pic two(9, 3, 2, 8, 5);
    // Two components have no true-colour rule without a LUT, so the call returns -4.
    EXPECT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, two.data(), 2, 8, two.stride, 9, 27, nullptr), -4);
    // A mask with no visible component: black, 0.
    LutGuard g;
    // A LUT whose mask shows no component paints every sample 0 and still returns 0.
    ASSERT_EQ(SKzLut::Alloc(g.lut, 12, 3, 8, 3), 0);
    g.lut.maskComp.Reset();
    ASSERT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src3.data(), 3, 12, src3.stride, 9, 27, &g.lut), 0);
    for (unsigned r = 0; r < 3; ++r)
        for (unsigned i = 0; i < 27; ++i)
            ASSERT_EQ(dst.get(r, i), 0u);
    // The one visible component lies past the picture's components.
    g.lut.maskComp.Set(7, true);
    // Component 7 is visible but the picture has only three, so the call returns -4.
    EXPECT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src3.data(), 3, 12, src3.stride, 9, 27, &g.lut),
              -4);
    // Output bits other than 8.
    LutGuard w;
    // A LUT with 12-bit outputs is refused with -4.
    ASSERT_EQ(SKzLut::Alloc(w.lut, 12, 3, 12, 3), 0);
    EXPECT_EQ(CKzPicMemAPI::ConvertToTrueColor(dst.data(), dst.stride, src3.data(), 3, 12, src3.stride, 9, 27, &w.lut),
              -4);
}

// Composition of 1..7 components (8 and 12 bits) into true colour against
// screen blending of the visible components' colours in component order.
TEST(Display, CompositionAgainstScreenBlend)
{
    // The expectation builds each pixel from black, screen-blending the LUT colour of each visible
    // component in component order; a one-component picture ignores the mask. The partial case
    // shows only the even components 0, 2, 4 and 6.
    if (!kKzPicHaveCompose)
        GTEST_SKIP() << "composition kernels not built yet";
    for (unsigned bits : {8u, 12u})
        for (unsigned comps : {1u, 2u, 3u, 4u, 6u, 7u})
            for (bool partial : {false, true}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(comps) + " comps" +
                             (partial ? ", partial mask" : ""));
                Pic src(13, 3, comps, bits, comps * 7 + bits), dst(13, 3, 3, 8, 99);
                LutGuard g;
                ASSERT_EQ(SKzLut::Alloc(g.lut, u8(bits), u8(comps), 8, 3), 0);
                FillTable(g.lut, comps);
                // With one component the mask stays full, since the expectation ignores it there
                // anyway.
                if (partial && comps > 1) {
                    g.lut.maskComp.Reset();
                    for (unsigned k = 0; k < comps; k += 2)
                        g.lut.maskComp.Set(k, true);
                }
                // want starts as a copy of dst, so bytes the composition does not write, such as
                // row padding, are equal in both.
                Pic want = dst;
                for (unsigned r = 0; r < 3; ++r)
                    for (unsigned x = 0; x < 13; ++x) {
                        unsigned c[3] = {0, 0, 0};
                        for (unsigned k = 0; k < comps; ++k) {
                            if (comps > 1 && !g.lut.maskComp.Get(k))
                                continue;
                            const uint8_t* e = Row8(g.lut, k, unsigned(src.get(r, x * comps + k)));
                            for (int ch = 0; ch < 3; ++ch)
                                c[ch] = Screen(c[ch], e[ch]);
                        }
                        for (int ch = 0; ch < 3; ++ch)
                            want.put(r, x * 3 + ch, c[ch]);
                    }
                ASSERT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), comps, bits,
                                                          src.stride, &g.lut, 13, 39),
                          0);
                EXPECT_TRUE(pict::SameBytes(dst, want));
            }
}

TEST(Display, CompositionRefusals)
{
    // The LUT has five input components but the picture four, which gives -4, as a null LUT does.
    Pic src(8, 2, 4, 8, 1), dst(8, 2, 3, 8, 2);
    LutGuard g;
    ASSERT_EQ(SKzLut::Alloc(g.lut, 8, 5, 8, 3), 0);
    EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), 4, 8, src.stride, &g.lut, 8, 16),
              -4);
    EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), 4, 8, src.stride, nullptr, 8, 16),
              -4);
    LutGuard big;
    ASSERT_EQ(SKzLut::Alloc(big.lut, 8, 200, 8, 3), 0);
    // 200 components, 8 pixels a row and 2 rows: rows of 1600 bytes.
    std::vector<uint8_t> wide(200 * 8 * 2);
    // Two hundred components are more than the composition handles: -2.
    EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, wide.data(), 200, 8, 1600, &big.lut, 8, 16),
              -2);
    LutGuard four;
    ASSERT_EQ(SKzLut::Alloc(four.lut, 8, 4, 8, 4), 0);
    EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 4, 8, dst.stride, src.data(), 4, 8, src.stride, &four.lut, 8, 16),
              -2);  // only true colour from 8-bit tables
    double out[3];
    unsigned colours[4] = {};
    unsigned short flags[4] = {};
    // A null source gives -9; 200 components give -2, and in the Ex form so does a 20-bit depth.
    EXPECT_EQ(CKzPicMemAPI::SpetralGetMaxRGB(out, nullptr, 8, 8, 4, 0, 0, colours, flags, 1.0), -9);
    EXPECT_EQ(CKzPicMemAPI::SpetralGetMaxRGB(out, wide.data(), 8, 8, 200, 8, 16, colours, flags, 1.0), -2);
    EXPECT_EQ(CKzPicMemAPI::SpetralGetMaxRGBEx(out, wide.data(), 8, 20, 4, 8, 16, &g.lut), -2);
}

TEST(Display, ExposureMarkingPaintsTheColour)
{
    if (!kKzPicHaveCompose)
        GTEST_SKIP() << "composition kernels not built yet";
    LutGuard g;
    ASSERT_EQ(SKzLut::Alloc(g.lut, 8, 3, 8, 3), 0);
    FillTable(g.lut, 1);
    // The over-exposure colour is allocated zeroed at kExpColorBytes and set to 10, 20, 30.
    g.lut.pOverExpColor = static_cast<SKzLutExpColor*>(std::calloc(1, SKzLut::kExpColorBytes));
    *g.lut.pOverExpColor = {10, 20, 30, 0};
    // Pixel 0 has 255, the 8-bit maximum, in its second component, so it must come out in the
    // over-exposure colour.
    uint8_t src[6] = {5, 255, 6, 5, 7, 6}, dst[6] = {};
    ASSERT_EQ(CKzPicMemAPI::MapComponentsMToN(dst, 3, 8, 6, src, 3, 8, 6, &g.lut, 2, 2), 0);
    EXPECT_EQ(dst[0], 10);
    EXPECT_EQ(dst[1], 20);
    EXPECT_EQ(dst[2], 30);
}

TEST(Display, StretchArguments)
{
    Pic src(40, 30, 3, 8, 1), dst(20, 10, 3, 8, 2);
    // Every refused or empty call below must leave dst as it is here.
    const Pic before = dst;
    using M = CKzPicMemAPI::EKzPicStretchMode;
    // The source pointer is already at the rectangle's top-left pixel, 3 bytes a pixel, while l
    // and t give the same corner again in picture coordinates.
    auto stretch = [&](unsigned dw, unsigned dh, unsigned l, unsigned t, unsigned w, unsigned h, int mode) {
        return CKzPicMemAPI::Stretch(dst.data(), 3, dst.stride, 8, dw, dh, src.data() + t * src.stride + l * 3,
                                     src.stride, 40, 30, l, t, w, h, M(mode));
    };
    // A zero destination width or height returns 0.
    EXPECT_EQ(stretch(0, 10, 0, 0, 40, 30, 0), 0);
    EXPECT_EQ(stretch(20, 0, 0, 0, 40, 30, 2), 0);
    // l 1 with w 40 ends at column 41 of a 40-wide picture.
    EXPECT_EQ(stretch(20, 10, 1, 0, 40, 30, 0), -4);  // past the right edge
    // t 25 with h 10 ends at row 35 of 30.
    EXPECT_EQ(stretch(20, 10, 0, 25, 10, 10, 3), -4);  // past the bottom
    // A zero-width source rectangle is refused with -4.
    EXPECT_EQ(stretch(20, 10, 0, 0, 0, 30, 0), -4);
    EXPECT_TRUE(pict::SameBytes(dst, before));
    // A 20-bit depth has no kernel: -2.
    EXPECT_EQ(CKzPicMemAPI::Stretch(dst.data(), 3, dst.stride, 20, 20, 10, src.data(), src.stride, 40, 30, 0, 0, 40, 30,
                                    M(0)),
              -2);
    for (int mode : {0, 1, 2, 3, 4, 5, 7}) {
        const int r = stretch(20, 10, 0, 0, 40, 30, mode);
        // Modes 2 to 5 always return 0; the others, 0, 1 and 7 here, return 0 only when the
        // nearest-neighbour kernels are built and -2 otherwise.
        const bool quick = mode != 2 && mode != 3 && mode != 4 && mode != 5;
        EXPECT_EQ(r, (quick ? kKzPicHaveQuickStretch : true) ? 0 : -2) << mode;
    }
    SKzPicBuf a{}, b{};
    a.uiBpc = 8;
    b.uiBpc = 12;
    // Empty descriptors whose depths differ are refused with -9.
    EXPECT_EQ(CKzPicBufAPI::Stretch(&a, &b, 0), -9);
}

TEST(Display, StretchDisplayArguments)
{
    Pic src(40, 30, 3, 8, 1), dst(20, 10, 3, 8, 2);
    const uint8_t bg[3] = {1, 2, 3};
    using M = CKzPicMemAPI::EKzPicStretchMode;
    // The lambda passes the window's first pixel as the source, with the window's corner and size
    // and the picture's 40 by 30 size beside it; the horizontal scroll is fixed at 0 and the
    // background has one byte per component.
    auto show = [&](unsigned zw, unsigned zh, unsigned sy, unsigned wl, unsigned wt, unsigned ww, unsigned wh, int mode) {
        return CKzPicMemAPI::StretchDisplayEx(dst.data(), 20, 10, 3, dst.stride, 8, zw, zh, 0, sy,
                                              src.data() + wt * src.stride + wl * 3, wl, wt, ww, wh, 40, 30, src.stride,
                                              M(mode), const_cast<uint8_t*>(bg));
    };
    const Pic before = dst;
    // A zero zoomed width or height gives -9.
    EXPECT_EQ(show(80, 0, 0, 0, 0, 40, 30, 0), -9);
    EXPECT_EQ(show(0, 60, 0, 0, 0, 40, 30, 2), -9);
    // wl 5 + ww 40 = 45 exceeds the 40 columns; below, wt 10 + wh 30 = 40 exceeds the 30 rows:
    // both give -4.
    EXPECT_EQ(show(80, 60, 0, 5, 0, 40, 30, 0), -4);  // window past the picture
    EXPECT_EQ(show(80, 60, 0, 0, 10, 10, 30, 3), -4);
    EXPECT_TRUE(pict::SameBytes(dst, before));
    // Scrolled below the last row: only background, 0.
    ASSERT_EQ(show(80, 60, 70, 0, 0, 40, 30, 2), 0);
    for (unsigned r = 0; r < 10; ++r)
        for (unsigned x = 0; x < 20; ++x)
            for (unsigned k = 0; k < 3; ++k)
                ASSERT_EQ(dst.get(r, x * 3 + k), bg[k]);
    EXPECT_EQ(show(80, 60, 0, 0, 0, 40, 30, 2), 0);
    // Mode 0 needs the nearest-neighbour kernels; without them it gives -2.
    EXPECT_EQ(show(80, 60, 0, 0, 0, 40, 30, 0), kKzPicHaveQuickStretch ? 0 : -2);
}

// The filtered modes compose the two passes by hand here: margin rows of the
// widened support above and below the rectangle or the rows in view.
template <class T>
void FilteredByHand(Pic& want, const Pic& src, unsigned dw, unsigned dh, unsigned l, unsigned t, unsigned w,
                    unsigned h, bool useBell)
{
    // The bell filter has support 3 and the triangle 2. When shrinking (h > dh) the support widens
    // by the ratio: h 21 into dh 11 with the bell gives ceil(3 * 21 / 11) = ceil(5.73) = 6 rows.
    const unsigned D = useBell ? 3 : 2, c = src.comps;
    auto f = useBell ? bell : triangle;
    const unsigned E = h > dh ? unsigned(std::ceil(D * (double(h) / dh))) : D;
    // Margins are clipped to the picture: with t 4, h 21 of 30 rows and E 6, above is 4, below
    // min(6, 5) = 5 and G = 30 rows.
    const unsigned above = std::min(E, t), below = std::min(E, src.height - t - h), G = h + above + below;
    // The intermediate holds dw pixels for each of G rows with no row padding; both passes use
    // that stride.
    std::vector<T> mid(size_t(dw) * c * G);
    // The horizontal pass starts at row t - above, column l, so it covers the margins as well.
    T* s = reinterpret_cast<T*>(const_cast<uint8_t*>(src.bytes.data()) + size_t(t - above) * src.stride) + l * c;
    ASSERT_EQ(stretch_generic_horz<T>(mid.data(), c, unsigned(dw * c * sizeof(T)), src.bits, dw, G, s, src.stride,
                                      src.width, src.height, l, t - above, w, G, f, D),
              0);
    // The vertical pass reads from row above of the intermediate with t = above, so it sees the
    // margin rows above the rectangle and the G - above - h rows below.
    ASSERT_EQ(stretch_generic_vert<T>(reinterpret_cast<T*>(want.data()), c, want.stride, src.bits, dw, dh,
                                      mid.data() + size_t(above) * dw * c, unsigned(dw * c * sizeof(T)), G, 0, above,
                                      dw, h, f, D),
              0);
}

template <class T>
void FilteredDisplayByHand(Pic& want, const Pic& src, unsigned dw, unsigned dh, unsigned zw, unsigned zh,
                           unsigned sx, unsigned sy, unsigned wl, unsigned wt, unsigned ww, unsigned wh, void* bg,
                           bool useBell)
{
    const unsigned D = useBell ? 3 : 2, c = src.comps;
    auto f = useBell ? bell : triangle;
    // r is the number of source rows per zoomed row; the first source row in view is floor(sy * r)
    // and the view needs ceil(dh * r) rows, cut at the picture's bottom.
    const double r = double(src.height) / zh;
    const long first = long(std::floor(sy * r));
    long m = long(std::ceil(dh * r));
    if (first + m > long(src.height))
        m = long(src.height) - first;
    // With zoom 80 by 60 at sy 3 over 30 rows, r is 0.5, first floor(1.5) = 1 and m ceil(5.5) = 6;
    // the bell's E 3 gives above min(3, 1) = 1 and below 3, a band from row 0 to row 10.
    const long E = r > 1 ? long(std::ceil(D * r)) : long(D);
    const long above = std::min(E, first), below = std::min(E, long(src.height) - first - m);
    // The band spans destination columns sx to sx + dw and the source rows both passes use.
    CKzRectBase<int> band{int(sx), int(first - above), int(sx + dw), int(first + m + below)};
    // The intermediate's stride is rounded up to a multiple of 4 bytes: 17 pixels of 3 bytes, 51
    // bytes, become 52.
    const unsigned midStride = unsigned((dw * c * sizeof(T) + 3) & ~size_t(3));
    std::vector<uint8_t> mid(size_t(midStride) * unsigned(band.bottom - band.top));
    T* s = reinterpret_cast<T*>(const_cast<uint8_t*>(src.bytes.data()));
    // The horizontal pass gets the picture's origin with the window's corner and size, and writes
    // the band into mid.
    ASSERT_EQ(stretch_generic_display_horz_ex<T>(reinterpret_cast<T*>(mid.data()), dw, dh, c, midStride, src.bits, zw,
                                                 zh, sx, sy, s, wl, wt, ww, wh, src.width, src.height, src.stride, f,
                                                 D, &band, bg),
              0);
    // The vertical pass reads the same band from mid through the same stride and writes the final
    // rows.
    ASSERT_EQ(stretch_generic_display_vert<T>(reinterpret_cast<T*>(want.data()), dw, dh, c, want.stride, src.bits,
                                              zw, zh, sx, sy, reinterpret_cast<T*>(mid.data()), src.width,
                                              src.height, midStride, f, D, &band, false),
              0);
}

// The filtered and box-reduction modes give what the kernels give when
// called directly.
TEST(Display, FilteredAndBoxStretchModesGiveTheKernelsResult)
{
    using M = CKzPicMemAPI::EKzPicStretchMode;
    // Each of 1, 3 and 4 components at 8 and 12 bits is checked: three stretch geometries in modes
    // 2, 3 and 4, a box reduction and three windowed views.
    for (unsigned comps : {1u, 3u, 4u})
        for (unsigned bits : {8u, 12u}) {
            const unsigned sb = bits > 8 ? 2 : 1;
            Pic src(40, 30, comps, bits, 5);
            struct Geo {
                unsigned dw, dh, l, t, w, h;
            };
            // Geometries: a 30 by 21 rectangle shrunk to 17 by 11, the whole 40 by 30 picture
            // enlarged to 61 by 45, and 36 by 29 into 9 by 40, narrower but taller.
            for (const Geo& g : {Geo{17, 11, 5, 4, 30, 21}, Geo{61, 45, 0, 0, 40, 30}, Geo{9, 40, 3, 1, 36, 29}})
                for (int mode : {2, 3, 4}) {
                    Pic dst(g.dw, g.dh, comps, bits, 1), want(g.dw, g.dh, comps, bits, 1);
                    // Byte offset of the rectangle's corner: t rows of the stride plus l pixels of
                    // comps samples of sb bytes each.
                    const size_t off = size_t(g.t) * src.stride + size_t(g.l) * comps * sb;
                    ASSERT_EQ(CKzPicMemAPI::Stretch(dst.data(), comps, dst.stride, bits, g.dw, g.dh, src.data() + off,
                                                    src.stride, 40, 30, g.l, g.t, g.w, g.h, M(mode)),
                              0);
                    // Modes 2 and 4 are checked against the bell, mode 3 against the triangle.
                    if (bits == 8)
                        FilteredByHand<unsigned char>(want, src, g.dw, g.dh, g.l, g.t, g.w, g.h, mode != 3);
                    else
                        FilteredByHand<unsigned short>(want, src, g.dw, g.dh, g.l, g.t, g.w, g.h, mode != 3);
                    EXPECT_TRUE(pict::SameBytes(dst, want)) << comps << " " << bits << " mode " << mode;
                }
            // Box reduction of a rectangle.
            Pic dst(7, 5, comps, bits, 1), want(7, 5, comps, bits, 1);
            // The 35 by 26 rectangle at (3, 2) is box-reduced to 7 by 5, and stretch_hybrid_mt_N
            // is given only the rectangle's first pixel, the stride and its size.
            const size_t off = size_t(2) * src.stride + size_t(3) * comps * sb;
            ASSERT_EQ(CKzPicMemAPI::Stretch(dst.data(), comps, dst.stride, bits, 7, 5, src.data() + off, src.stride,
                                            40, 30, 3, 2, 35, 26, M(5)),
                      0);
            if (bits == 8)
                ASSERT_EQ(stretch_hybrid_mt_N<unsigned char>(want.data(), want.stride, 7, 5, src.data() + off,
                                                             src.stride, 35, 26, comps, bits),
                          0);
            else
                ASSERT_EQ(stretch_hybrid_mt_N<unsigned short>(reinterpret_cast<unsigned short*>(want.data()),
                                                              want.stride, 7, 5,
                                                              reinterpret_cast<unsigned short*>(src.data() + off),
                                                              src.stride, 35, 26, comps, bits),
                          0);
            EXPECT_TRUE(pict::SameBytes(dst, want)) << comps << " " << bits << " box";

            // Windowed filtered display: zoom in, zoom out, scrolled near the edge.
            std::vector<uint8_t> bg(comps * 2, 9);
            const unsigned wl = 3, wt = 2, ww = 20, wh = 15;
            const size_t woff = size_t(wt) * src.stride + size_t(wl) * comps * sb;
            struct View {
                unsigned zw, zh, sx, sy, dw, dh;
            };
            // Views: zoom 80 by 60 scrolled to (4, 3); 23 by 13 at (1, 2), smaller than the
            // picture; and 90 by 70 at (70, 55), where the 20 by 20 destination reaches the zoom's
            // right edge and runs past its bottom.
            for (const View& v : {View{80, 60, 4, 3, 17, 11}, View{23, 13, 1, 2, 19, 9}, View{90, 70, 70, 55, 20, 20}})
                for (int mode : {2, 3}) {
                    Pic dst2(v.dw, v.dh, comps, bits, 1), want2(v.dw, v.dh, comps, bits, 1);
                    ASSERT_EQ(CKzPicMemAPI::StretchDisplayEx(dst2.data(), v.dw, v.dh, comps, dst2.stride, bits, v.zw,
                                                             v.zh, v.sx, v.sy, src.data() + woff, wl, wt, ww, wh, 40,
                                                             30, src.stride, M(mode), bg.data()),
                              0);
                    // The display dispatch gets mode 2 for the bell and 3 for the triangle.
                    if (bits == 8)
                        FilteredDisplayByHand<unsigned char>(want2, src, v.dw, v.dh, v.zw, v.zh, v.sx, v.sy, wl, wt,
                                                             ww, wh, bg.data(), mode == 2);
                    else
                        FilteredDisplayByHand<unsigned short>(want2, src, v.dw, v.dh, v.zw, v.zh, v.sx, v.sy, wl, wt,
                                                              ww, wh, bg.data(), mode == 2);
                    EXPECT_TRUE(pict::SameBytes(dst2, want2)) << comps << " " << bits << " display " << mode;
                }
        }
}

// The quick modes reach the nearest-neighbour kernels with the rectangle,
// the window origin and the member chosen by depth and component count.
TEST(Display, QuickStretchModesGiveTheKernelsResult)
{
    if (!kKzPicHaveQuickStretch)
        GTEST_SKIP() << "nearest-neighbour kernels not in this build";
    using M = CKzPicMemAPI::EKzPicStretchMode;
    for (unsigned comps : {1u, 3u, 4u})
        for (unsigned bits : {8u, 12u}) {
            // One rectangle, 30 by 21 at (5, 4), shrunk to 17 by 11 in mode 0.
            Pic src(40, 30, comps, bits, 3), dst(17, 11, comps, bits, 1), want(17, 11, comps, bits, 1);
            const unsigned l = 5, t = 4, w = 30, h = 21;
            const size_t off = size_t(t) * src.stride + size_t(l) * comps * (bits > 8 ? 2 : 1);
            ASSERT_EQ(CKzPicMemAPI::Stretch(dst.data(), comps, dst.stride, bits, 17, 11, src.data() + off, src.stride,
                                            40, 30, l, t, w, h, M(0)),
                      0);
            if (bits == 8)
                ASSERT_EQ(stretch_quick<unsigned char>(want.data(), comps, want.stride, bits, 17, 11,
                                                       src.data() + off, src.stride, 40, 30, l, t, w, h),
                          0);
            else
                ASSERT_EQ(stretch_quick<unsigned short>(reinterpret_cast<unsigned short*>(want.data()), comps,
                                                        want.stride, bits, 17, 11,
                                                        reinterpret_cast<unsigned short*>(src.data() + off),
                                                        src.stride, 40, 30, l, t, w, h),
                          0);
            EXPECT_TRUE(pict::SameBytes(dst, want)) << comps << " " << bits;

            // Windowed display: the dispatcher takes the window's first pixel.
            std::vector<uint8_t> bg(comps * 2, 9);
            const unsigned wl = 3, wt = 2, ww = 20, wh = 15;
            const size_t woff = size_t(wt) * src.stride + size_t(wl) * comps * (bits > 8 ? 2 : 1);
            ASSERT_EQ(CKzPicMemAPI::StretchDisplayEx(dst.data(), 17, 11, comps, dst.stride, bits, 80, 60, 4, 3,
                                                     src.data() + woff, wl, wt, ww, wh, 40, 30, src.stride, M(1),
                                                     bg.data()),
                      0);
            // The kernel is given the picture's origin and reaches the window through wl and wt.
            if (bits == 8)
                ASSERT_EQ(stretch_quick_display_ex<unsigned char>(want.data(), 17, 11, comps, want.stride, bits, 80, 60,
                                                                  4, 3, src.data(), wl, wt, ww, wh, 40, 30, src.stride,
                                                                  bg.data()),
                          0);
            else
                ASSERT_EQ(stretch_quick_display_ex<unsigned short>(
                              reinterpret_cast<unsigned short*>(want.data()), 17, 11, comps, want.stride, bits, 80, 60,
                              4, 3, reinterpret_cast<unsigned short*>(src.data()), wl, wt, ww, wh, 40, 30, src.stride,
                              bg.data()),
                          0);
            EXPECT_TRUE(pict::SameBytes(dst, want)) << "display " << comps << " " << bits;
        }
}

TEST(Display, PictureApplyLutsRoads)
{
    // These pictures have no guard and are freed at the end.
    SKzPicBuf a, b;
    CKzPicBufAPI::Init(&a);
    CKzPicBufAPI::Init(&b);
    ASSERT_EQ(CKzPicBufAPI::Reinit(&a, 5, 5, 0, 8, 3, true), 0);
    ASSERT_EQ(CKzPicBufAPI::Reinit(&b, 5, 4, 0, 8, 3, true), 0);
    LutGuard g;
    ASSERT_EQ(SKzLut::AllocSingle(g.lut, 8, 8), 0);
    EXPECT_EQ(CKzPicBufAPI::ApplyLuts(&a, &b, &g.lut), -4);  // sizes differ
    EXPECT_EQ(CKzPicBufAPI::ApplyLuts(nullptr, &b, &g.lut), -4);
    CKzPicBufAPI::Free(&b);
    // Both pictures are remade at 12 bits with four components.
    ASSERT_EQ(CKzPicBufAPI::Reinit(&b, 5, 5, 0, 12, 4, true), 0);
    ASSERT_EQ(CKzPicBufAPI::Reinit(&a, 5, 5, 0, 12, 4, true), 0);
    EXPECT_EQ(CKzPicBufAPI::ApplyLuts(&a, &b, nullptr), -4);
    LutGuard l12;
    ASSERT_EQ(SKzLut::AllocSingle(l12.lut, 12, 12), 0);
    // Entry 0 of the single 12-bit table is 77, so every zero sample of b maps to 77; sample 5,
    // the second component of pixel 1, shows it.
    static_cast<uint16_t*>(l12.lut.pLut)[0] = 77;
    ASSERT_EQ(CKzPicBufAPI::ApplyLuts(&a, &b, &l12.lut), 0);  // zeros through the table
    EXPECT_EQ(reinterpret_cast<uint16_t*>(a.pData)[5], 77);
    LutGuard l2;
    ASSERT_EQ(SKzLut::Alloc(l2.lut, 12, 2, 12, 1), 0);
    // A LUT with two input components for a four-component picture has no road: -2.
    EXPECT_EQ(CKzPicBufAPI::ApplyLuts(&a, &b, &l2.lut), -2);
    CKzPicBufAPI::Free(&a);
    CKzPicBufAPI::Free(&b);
}

} // namespace

namespace {

// A LUT with a parametric block renders spectrally: the dispatch gives what
// the spectral kernel gives for the same call, and the statistics get the
// flags as the kernels take them (bytes 0 / 0xFF for 8-bit samples).
TEST(Display, SpectralRoadsReachTheKernels)
{
    if (!kKzPicHaveSpectral)
        GTEST_SKIP() << "spectral kernels not built yet";
    for (unsigned bits : {8u, 12u}) {
        SCOPED_TRACE(std::to_string(bits) + " bits");
        const unsigned comps = 5;
        // direct starts as a copy of dst, so bytes neither call writes are equal in both.
        Pic src(21, 6, comps, bits, 40 + bits), dst(21, 6, 3, 8, 1), direct = dst;
        LutGuard g;
        ASSERT_EQ(SKzLut::Alloc(g.lut, u8(bits), u8(comps), 8, 3), 0);
        // Each of the five components gets parametric values and a colour; the mask shows
        // components 0, 1, 3 and 4 and hides 2.
        ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
        const unsigned colours[comps] = {0x0000FF, 0x00FF00, 0xFF0000, 0x00FFFF, 0xFF00FF};
        for (unsigned k = 0; k < comps; ++k)
            g.lut.pParametric[k] = {double(k), 1.0 + 0.25 * k, 1.0, colours[k]};
        g.lut.maskComp.Reset();
        for (unsigned k : {0u, 1u, 3u, 4u})
            g.lut.maskComp.Set(k, true);
        ASSERT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), comps, bits, src.stride,
                                                  &g.lut, 21, 126),
                  0);
        // The 8-bit kernel is called with 8 as its depth, the 16-bit kernel with the picture's
        // depth.
        const int r = bits == 8 ? spect_render_Nx8_3x8_sse_overexp_underexp(direct.data(), direct.stride, src.data(), 8,
                                                                           src.stride, comps, &g.lut, 21, 126)
                                : spect_render_Nx16_3x8_sse_overexp_underexp(
                                      direct.data(), direct.stride, reinterpret_cast<unsigned short*>(src.data()), bits,
                                      src.stride, comps, &g.lut, 21, 126);
        ASSERT_EQ(r, 0);
        EXPECT_TRUE(pict::SameBytes(dst, direct));
        // Statistics.
        unsigned cols[comps];
        std::memcpy(cols, colours, sizeof cols);
        // The dispatcher takes 16-bit flags at both depths; the 8-bit kernel takes them as bytes,
        // 0xFF where the 16-bit flag is 0xFFFF.
        unsigned short flags[comps] = {0xFFFF, 0, 0xFFFF, 0xFFFF, 0};
        unsigned char byteFlags[comps] = {0xFF, 0, 0xFF, 0xFF, 0};
        // got and want start at different values, so an output neither call writes cannot match by
        // chance.
        double got[3] = {-1, -1, -1}, want[3] = {-2, -2, -2};
        ASSERT_EQ(CKzPicMemAPI::SpetralGetMaxRGB(got, src.data(), src.stride, bits, comps, 21, 126, cols, flags, 0.7),
                  0);
        const int r2 = bits == 8 ? spect_getmaxrgb_Nx8_sse(want, src.data(), src.stride, 8, comps, 21, 126, cols,
                                                           byteFlags, 0.7)
                                 : spect_getmaxrgb_Nx16_sse(want, reinterpret_cast<unsigned short*>(src.data()),
                                                            src.stride, bits, comps, 21, 126, cols, flags, 0.7);
        ASSERT_EQ(r2, 0);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(got[c], want[c]) << c;
        // The Ex form takes the LUT in place of colours, flags and the factor, and must match its
        // kernel the same way.
        ASSERT_EQ(CKzPicMemAPI::SpetralGetMaxRGBEx(got, src.data(), src.stride, bits, comps, 21, 126, &g.lut), 0);
        const int r3 = bits == 8 ? spect_getmaxrgbex_Nx8_sse(want, src.data(), src.stride, 8, comps, 21, 126, &g.lut)
                                 : spect_getmaxrgbex_Nx16_sse(want, reinterpret_cast<unsigned short*>(src.data()),
                                                              src.stride, bits, comps, 21, 126, &g.lut);
        ASSERT_EQ(r3, 0);
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(got[c], want[c]) << c;
    }
}

} // namespace

}  // namespace display_test
