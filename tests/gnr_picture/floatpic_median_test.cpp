// The 3 x 3 float median bit for bit against a plain selection over the
// in-picture window in the order of compareh with -0 below +0 and every NaN
// on top (a NaN median is the quiet NaN 0x7FFFFFFF): every instruction set,
// widths around the vector width, one and two components, apart and in place.
#include "floatpic_support.h"

#include "gnr_picture/KzKernelCommon.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace floatpic_median_test {

using namespace floatpic_test;
using F = CKzFloatPicBufAPI;

namespace {

struct IsaRestore {
    ~IsaRestore() { KzIsaLimit().store(int(KzIsa::Avx512)); }
};

uint32_t Bits(float f)
{
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

float FromBits(uint32_t b)
{
    float f;
    std::memcpy(&f, &b, 4);
    return f;
}

// Ascending key of the total order the median works in.
uint32_t Key(float f)
{
    if (f != f)
        return 0xFFFFFFFFu;
    const uint32_t b = Bits(f);
    return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

uint32_t Expected(FPic& src, unsigned x, unsigned y, unsigned k)
{
    std::vector<std::pair<uint32_t, float>> win;
    for (int m = std::max(0, int(y) - 1); m <= std::min(int(src->uiHeight) - 1, int(y) + 1); ++m)
        for (int j = std::max(0, int(x) - 1); j <= std::min(int(src->uiWidth) - 1, int(x) + 1); ++j) {
            const float v = src.at(unsigned(j), unsigned(m), k);
            win.push_back({Key(v), v});
        }
    std::sort(win.begin(), win.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const float med = win[win.size() / 2].second;
    return med != med ? 0x7FFFFFFFu : Bits(med);
}

TEST(FloatPicMedian, ThreeByThreeMatchesTheSelectionBitForBit)
{
    IsaRestore restore;
    // Special values weighted in: both zeros, infinities, NaNs of either sign
    // and other payloads, the invalid marker, denormals, ties.
    const uint32_t specials[] = {0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u, 0xFFC00001u,
                                 0x7F800001u, 0xFF7FFFFFu, 0x00000001u, 0x80000001u, 0x3F800000u, 0xBF800000u};
    const struct {
        unsigned w, h, comps;
    } shapes[] = {{3, 3, 1},  {4, 3, 1},  {3, 7, 1},  {15, 4, 1}, {16, 5, 1},  {17, 6, 1},
                  {31, 9, 1}, {32, 8, 1}, {33, 3, 1}, {47, 10, 1}, {64, 4, 1}, {50, 7, 2}};
    uint32_t seed = 99;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (const auto& s : shapes)
        for (int mix = 0; mix < 2; ++mix) {
            FPic src(s.w, s.h, s.comps);
            for (unsigned y = 0; y < s.h; ++y)
                for (unsigned x = 0; x < s.w; ++x)
                    for (unsigned k = 0; k < s.comps; ++k) {
                        const uint32_t r = next();
                        // mix 0: small integers (many ties); mix 1: a third specials.
                        src.at(x, y, k) = mix == 0 ? float(int(r >> 28) - 8)
                                          : (r >> 8) % 3 == 0 ? FromBits(specials[(r >> 12) % 12])
                                                              : FromBits(next());
                    }
            for (KzIsa isa : {KzIsa::Base, KzIsa::Avx2, KzIsa::Avx512}) {
                SCOPED_TRACE(testing::Message() << s.w << " x " << s.h << " x " << s.comps << " mix " << mix
                                                << " isa " << int(isa));
                KzIsaLimit().store(int(isa));
                FPic out(s.w, s.h, s.comps), same(s.w, s.h, s.comps);
                std::memcpy(same->pData, src->pData, size_t(s.w) * s.h * s.comps * 4);
                ASSERT_EQ(F::MedianFilter(out.get(), src.get(), 3), 0);
                ASSERT_EQ(F::MedianFilter(same.get(), same.get(), 3), 0);
                for (unsigned y = 0; y < s.h; ++y)
                    for (unsigned x = 0; x < s.w; ++x)
                        for (unsigned k = 0; k < s.comps; ++k) {
                            const uint32_t e = Expected(src, x, y, k);
                            ASSERT_EQ(Bits(out.at(x, y, k)), e) << "at " << x << "," << y << "," << k;
                            ASSERT_EQ(Bits(same.at(x, y, k)), e) << "in place at " << x << "," << y << "," << k;
                        }
            }
        }
}

// A frame large enough for streaming stores (8 MiB and more) gives the same
// samples as the selection, in place as well.
TEST(FloatPicMedian, LargeFrameMatchesTheSelection)
{
    const unsigned w = 1037, h = 2050;
    FPic src(w, h, 1), out(w, h, 1), same(w, h, 1);
    uint32_t seed = 5;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            src.at(x, y) = (seed >> 24) == 7 ? -0.0f : float(int(seed >> 20) - 2048) * 0.25f;
        }
    std::memcpy(same->pData, src->pData, size_t(w) * h * 4);
    ASSERT_EQ(F::MedianFilter(out.get(), src.get(), 3), 0);
    ASSERT_EQ(F::MedianFilter(same.get(), same.get(), 3), 0);
    for (unsigned y = 0; y < h; y += (y < 3 || y + 4 > h) ? 1 : 7)
        for (unsigned x = 0; x < w; ++x) {
            const uint32_t e = Expected(src, x, y, 0);
            ASSERT_EQ(Bits(out.at(x, y)), e) << "at " << x << "," << y;
            ASSERT_EQ(Bits(same.at(x, y)), e) << "in place at " << x << "," << y;
        }
}

} // namespace

namespace {

// A picture view of n = w x h x comps packed floats at p (owned elsewhere).
SKzFloatPicBuf View(float* p, unsigned w, unsigned h, unsigned comps)
{
    SKzFloatPicBuf v{};
    v.uiWidth = w;
    v.uiHeight = h;
    v.uiComp = comps;
    v.uiBpc = 32;
    v.uiWidthBytes = w * comps * 4;
    v.uiSize = h * v.uiWidthBytes;
    v.pData = p;
    return v;
}

// Source and destination in one buffer, the destination shifted by a number
// of floats against the source: the same block filters in place, blocks that
// overlap otherwise are refused with -4 and nothing written, blocks that only
// touch are filtered as apart. Every window size path (the 3 x 3 network,
// the 5 x 5 network, the general selection), one and two components.
TEST(FloatPicMedian, OverlappingBlocksAreRefused)
{
    const unsigned w = 6, h = 5;
    for (unsigned comps : {1u, 2u})
        for (unsigned size : {3u, 4u, 5u}) {
            const long n = long(w) * h * comps, row = long(w) * comps;
            const struct {
                const char* what;
                long shift;  // destination start - source start, in floats
                int result;
            } cases[] = {
                {"same block", 0, 0},        {"one float on", 1, -4},     {"one float back", -1, -4},
                {"one row on", row, -4},     {"one row back", -row, -4},  {"last sample shared", n - 1, -4},
                {"first sample shared", -(n - 1), -4}, {"touching after", n, 0}, {"touching before", -n, 0},
            };
            std::vector<float> samples(static_cast<size_t>(n));
            uint32_t seed = 7 + size + comps;
            for (float& v : samples) {
                seed = seed * 1664525u + 1013904223u;
                v = float(int(seed >> 26) - 32);
            }
            // Out of place, in a buffer of its own: the samples each case must give.
            std::vector<float> expected(static_cast<size_t>(n));
            SKzFloatPicBuf s0 = View(samples.data(), w, h, comps), e0 = View(expected.data(), w, h, comps);
            ASSERT_EQ(F::MedianFilter(&e0, &s0, size), 0);
            ASSERT_NE(expected, samples);
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << c.what << ", size " << size << ", " << comps << " components");
                std::vector<float> buf(static_cast<size_t>(3 * n), 1000.0f);
                const long srcAt = n, dstAt = n + c.shift;
                std::copy(samples.begin(), samples.end(), buf.begin() + srcAt);
                const std::vector<float> before = buf;
                SKzFloatPicBuf src = View(buf.data() + srcAt, w, h, comps);
                SKzFloatPicBuf dst = View(buf.data() + dstAt, w, h, comps);
                ASSERT_EQ(F::MedianFilter(&dst, &src, size), c.result);
                if (c.result != 0) {
                    EXPECT_EQ(buf, before);
                    continue;
                }
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buf.begin() + dstAt));
                if (c.shift != 0)  // apart: the source is read only
                    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), buf.begin() + srcAt));
            }
        }
}

// The per-component median of a block may be written into the block itself,
// at any place: the medians are those of the block as it was.
TEST(FloatPicMedian, ComponentMediansIntoTheirOwnBlock)
{
    const unsigned w = 3, h = 3, comps = 3;
    const size_t n = size_t(w) * h * comps;
    std::vector<float> block(n);
    for (size_t i = 0; i < n; ++i) block[i] = float((i * 7) % 11) + float(i % comps) * 100.0f;
    std::vector<float> want(comps);
    std::vector<float> copy = block;
    ASSERT_EQ(CKzFloatPicMemAPI::MedianComp(want.data(), copy.data(), w, h, comps), 0);
    for (size_t at : {size_t(0), size_t(1), size_t(2), size_t(4), n - comps}) {
        SCOPED_TRACE(at);
        std::vector<float> b = block;
        ASSERT_EQ(CKzFloatPicMemAPI::MedianComp(b.data() + at, b.data(), w, h, comps), 0);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), b.begin() + long(at)));
    }
}

} // namespace

}  // namespace floatpic_median_test
