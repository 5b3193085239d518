// Edge cases of channel composition, exposure marking and bit unpacking,
// and hostile inputs (samples above the depth, many components, odd gains,
// offsets past a byte, pictures that end where their allocation ends).
#include "gnr_picture/KzKernelsCompose.h"
#include "gnr_picture/internal/KzKernelsComposeInternal.h"
#include "gnr_system/CKzRangeMask.h"

#include "compose_test_support.h"
#include "kernel_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace kernels_compose_test {

using namespace kzc_test;

namespace {

using Rgb = std::array<int, 3>;  // blue, green, red

// Colour of value v in component k's table: given by a function; every other
// row gets a fixed filler so a wrong row shows.
using ColourFn = std::function<Rgb(size_t k, size_t v)>;

// Builds an n-component table of the given row count from f, asking f once per channel; the index
// c picks blue, green or red from the returned triple, and layout is passed to CompLut unchanged.
template <class T>
CompLut<T> MakeLut(size_t n, size_t rows, const ColourFn& f, int layout = 0)
{
    // The lambda's parameters are component t, value v and channel c, matching the order ColourFn
    // takes its first two.
    return CompLut<T>(n, rows, layout, [&](size_t t, size_t v, int c) { return f(t, v)[c]; });
}

// One row of pixels, each pixel n samples.
template <class T>
std::vector<T> Row(std::initializer_list<std::initializer_list<int>> pixels)
{
    // Flattens the pixels in order, so Row<uint8_t>({{1, 2}, {3, 4}}) gives 1, 2, 3, 4; each int
    // is cast to T with no range check.
    std::vector<T> s;
    for (const auto& p : pixels)
        for (int v : p)
            s.push_back(T(v));
    return s;
}

// Pixel i of a three-byte-per-pixel row: bytes 3i, 3i + 1 and 3i + 2, in blue, green, red order.
Rgb Px(const std::vector<uint8_t>& d, size_t i) { return {d[3 * i], d[3 * i + 1], d[3 * i + 2]}; }

// Colours used below: component k, value v.
Rgb Col(size_t k, size_t v) { return {int((v * 7 + k * 31 + 3) & 0xFF), int((v * 13 + k * 5 + 1) & 0xFF), int((v + k * 57) & 0xFF)}; }

// Screen blend of two bytes with truncating division, the reference for every expected colour
// below: S(128, 128) = 256 - 16384 / 255 = 256 - 64 = 192. S(0, b) = b, so blending into black
// leaves a colour unchanged.
int S(int a, int b) { return a + b - a * b / 255; }

}  // namespace

// ---------------------------------------------------------------------------
// Screen-blend table and blends
// ---------------------------------------------------------------------------

TEST(ScreenMap, EqualsTheFormulaEverywhere)
{
    // Checks all 65536 entries of g_pMap, indexed as a * 256 + b, against the truncating screen
    // formula.
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b)
            ASSERT_EQ(g_pMap[a * 256 + b], a + b - (a * b) / 255) << a << ", " << b;
    // Spot values, each tested in both index orders: 100 with 200 gives 300 - 20000 / 255 = 300 -
    // 78 = 222, and either operand at 255 gives 255.
    struct { int a, b, want; } cases[] = {{0, 77, 77}, {255, 3, 255}, {128, 128, 192}, {100, 200, 222}, {77, 0, 77},
                                          {3, 255, 255}, {255, 255, 255}, {0, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(g_pMap[c.a * 256 + c.b], c.want) << c.a << ", " << c.b;
        EXPECT_EQ(g_pMap[c.b * 256 + c.a], c.want) << c.b << ", " << c.a;
    }
}

// Blends of the composition, each seen through a two-component member with
// a table whose colour for value v is v on every channel.
TEST(ComposeBlends, BlendValuesOfTheSixteenBitMembers)
{
    // wantB is the screen of a and b with top M = 2^bits - 1 and truncating division, read from
    // channels 0 and 2 of the two-component member. wantR is read from channel 1 of the any-count
    // member, and -1 skips that member. At 16 bits, 50000 with 50000 gives 100000 - 2500000000 /
    // 65535 = 100000 - 38147 = 61853.
    struct Case { unsigned bits; int a, b, wantB, wantR; } cases[] = {
        {12, 2048, 2048, 3072, 2048}, {12, 4095, 77, 4095, -1}, {12, 0, 1234, 1234, 1234},
        {16, 65535, 65535, 65535, 65535}, {16, 65535, 40000, 65535, -1}, {16, 50000, 50000, 61853, 50000},
        {12, 100, 25, -1, 75}, {12, 1000, 4000, -1, 3000}, {12, 3, 2, -1, 3}, {12, 0, 500, 500, 500},
        {12, 4095, 4095, 4095, 4095}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.a << " with " << c.b);
        // 2^bits rows, so every sample up to the depth has its own row.
        const size_t rows = size_t(1) << c.bits;
        // Colour v on every channel makes each output word the blend of the raw samples
        // themselves.
        auto lut = MakeLut<uint16_t>(2, rows, [](size_t, size_t v) { return Rgb{int(v), int(v), int(v)}; });
        const std::vector<uint16_t> src = {uint16_t(c.a), uint16_t(c.b)};
        // Mask 0b11: both components visible.
        const unsigned long full = 3;
        // Runs the body once per instruction set the helper selects, so every path must give the
        // same words.
        kzt::ForEachIsa([&] {
            std::vector<uint16_t> d(3, 0xEEEE);
            if (c.wantB >= 0) {
                // A destination stride of 6 bytes holds one three-word pixel and a source stride
                // of 4 bytes holds two words; this member takes the depth after the source stride.
                ASSERT_EQ(mapcomp_2x16_3x16(d.data(), 6, src.data(), 4, c.bits, lut.get(), &full, 1, 1), 0);
                EXPECT_EQ(d[0], c.wantB);
                EXPECT_EQ(d[2], c.wantB);
            }
            if (c.wantR >= 0) {
                // The any-count member takes the component count 2 before the source stride 4 and
                // the depth.
                ASSERT_EQ(mapcomp_Nx16_3x16(d.data(), 6, src.data(), 2, 4, c.bits, lut.get(), &full, 1, 1), 0);
                EXPECT_EQ(d[1], c.wantR);
            }
        });
    }
}

// Screen blending is not associative under truncation, so this pins the fold order to component 0,
// then 1, then 2.
TEST(ComposeBlends, ScreenBlendIsAppliedInComponentOrder)
{
    // Blue bytes 5, 7, 22: (5 S 7) S 22 = 33, whereas 5 S (7 S 22) = 34.
    const int blues[3] = {5, 7, 22};
    // Red 255 stays 255 through any blend and green 0 stays 0, so only blue depends on the order.
    auto lut = MakeLut<uint8_t>(3, 256, [&](size_t k, size_t) { return Rgb{blues[k], 0, 255}; });
    const std::vector<uint8_t> src = {1, 2, 3};
    // noneAbove sets bit 40 as well as the three component bits; it must give the same colour as
    // the plain full mask, so bits at or above the component count are not read as components.
    const unsigned long full = 7, noneAbove = 0b111 | (1ul << 40);
    for (auto m : {full, noneAbove}) {
        std::vector<uint8_t> d(3, 0xEE);
        // The fixed three-component member and the any-count member must fold in the same order.
        ASSERT_EQ(mapcomp_3x8_3x8(d.data(), 3, src.data(), 3, lut.get(), &m, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (Rgb{33, 0, 255}));
        // The same destination is reused, but the any-count member overwrites all three bytes, so
        // the check still tests its own output.
        ASSERT_EQ(mapcomp_Nx8_3x8(d.data(), 3, src.data(), 3, 3, lut.get(), &m, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (Rgb{33, 0, 255}));
    }
    // Two visible components with blue 100 and 100: 161.
    auto lut2 = MakeLut<uint8_t>(2, 256, [](size_t, size_t) { return Rgb{100, 100, 100}; });
    std::vector<uint8_t> d(3);
    const unsigned long two = 3;
    // Two components at blue 100: 100 + 100 - 10000 / 255 = 200 - 39 = 161.
    ASSERT_EQ(mapcomp_2x8_3x8(d.data(), 3, src.data(), 2, lut2.get(), &two, 1, 1), 0);
    EXPECT_EQ(d[0], 161);
}

// ---------------------------------------------------------------------------
// Masks
// ---------------------------------------------------------------------------

TEST(ComposeMasks, VisibleComponentsOfTheFixedAndAnyCountMembers)
{
    // Col gives each pair of component and value a different colour, so a row read from the wrong
    // table changes the result.
    auto lut = MakeLut<uint8_t>(3, 256, Col);
    const std::vector<uint8_t> src = {10, 20, 30};
    const Rgb c0 = Col(0, 10), c1 = Col(1, 20), c2 = Col(2, 30);
    // Folds channel by channel with S, in the order the members are expected to use.
    auto blend = [](Rgb a, Rgb b) { return Rgb{S(a[0], b[0]), S(a[1], b[1]), S(a[2], b[2])}; };
    // Cases cover subsets of the three components, the empty mask (which writes black rather than
    // leaving the destination) and masks with every bit above bit 2 set, which must be ignored.
    struct Case { unsigned long mask; Rgb want; const char* what; } cases[] = {
        {0b111, blend(blend(c0, c1), c2), "all"},
        {0b101, blend(c0, c2), "0 and 2"},
        {0b010, c1, "only 1"},
        {0b000, Rgb{0, 0, 0}, "none: black"},
        {0b111 | ~0ul << 3, blend(blend(c0, c1), c2), "bits above n ignored"},
        {0b100 | ~0ul << 3, c2, "only 2, garbage above"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d(3, 0xEE);
        ASSERT_EQ(mapcomp_3x8_3x8(d.data(), 3, src.data(), 3, lut.get(), &c.mask, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), c.want);
        // Refilling the destination stops the any-count member from passing on output left by the
        // fixed member.
        std::fill(d.begin(), d.end(), 0xEE);
        ASSERT_EQ(mapcomp_Nx8_3x8(d.data(), 3, src.data(), 3, 3, lut.get(), &c.mask, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), c.want);
    }
    // One component through the any-count member: its colour, or black.
    for (unsigned long m : {1ul, 0ul, 2ul}) {
        std::vector<uint8_t> d(3, 0xEE);
        // With one component and mask bit 0 clear the result is black; mask 2 has only a bit
        // beyond the count, so it is black too.
        ASSERT_EQ(mapcomp_Nx8_3x8(d.data(), 3, src.data(), 1, 1, lut.get(), &m, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (m & 1) ? c0 : (Rgb{0, 0, 0})) << m;
    }
    // Two components: one visible gives its colour, none gives black rows.
    for (unsigned long m : {1ul, 2ul, 0ul, 4ul}) {
        std::vector<uint8_t> d(3, 0xEE);
        // Mask 4 has no bit among the two components, so it gives black like mask 0.
        ASSERT_EQ(mapcomp_2x8_3x8(d.data(), 3, src.data(), 2, lut.get(), &m, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (m == 1 ? c0 : m == 2 ? c1 : Rgb{0, 0, 0})) << m;
        std::vector<uint16_t> s16 = {10, 20};
        std::fill(d.begin(), d.end(), 0xEE);
        // The sixteen-bit two-component member at depth 9 reads samples 10 and 20 through the same
        // byte table, so it must match the eight-bit result.
        ASSERT_EQ(mapcomp_2x16_3x8(d.data(), 3, s16.data(), 9, 4, lut.get(), &m, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (m == 1 ? c0 : m == 2 ? c1 : Rgb{0, 0, 0})) << m;
    }
}

// The full-mask test of the any-count members reads exactly the words of the
// first n bits (a heap block of exactly that many words: a read past it
// fails under the sanitizers), and n = 0 reads nothing.
TEST(ComposeMasks, FullMaskTestReadsOnlyTheWordsOfTheFirstBits)
{
    // The widths straddle word boundaries (63, 64 and 65 bits, and 128 ending exactly on a word);
    // n = 130 is the only case expected to be not full.
    struct Case { unsigned n; bool full; } cases[] = {{1, true}, {63, true}, {64, true}, {65, true}, {128, true},
                                                     {130, false}, {200, true}};
    for (const auto& c : cases) {
        // Rounded-up word count: 65 bits need 2 words and 64 need 1.
        const size_t words = (c.n + 63) / 64;
        // An exact-size heap block, so any read of a further word is caught by the sanitizers.
        std::unique_ptr<unsigned long[]> w(new unsigned long[words]);
        for (size_t i = 0; i < words; ++i)
            w[i] = ~0ul;
        // The non-full case clears only bit n - 1, the last bit that counts (for n = 130, bit 1 of
        // word 2). Otherwise the bits past n in the last word are cleared, so the function must
        // not need them (for n = 200, word 3 keeps its low 8 bits).
        if (!c.full)
            w[words - 1] &= ~(1ul << ((c.n - 1) % 64));
        else if (c.n % 64)
            w[words - 1] &= (1ul << (c.n % 64)) - 1;  // nothing set past n
        EXPECT_EQ(CKzRangeMask::IsMaskFull(w.get(), c.n), c.full) << c.n;
    }
    // With n = 0 the mask pointer may be null and the mask counts as full.
    EXPECT_TRUE(CKzRangeMask::IsMaskFull(nullptr, 0));
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

TEST(ComposeRows, CountsBelowTheWidthAndPartialRows)
{
    // Every source sample is 9, so each written pixel gets the same composed colour.
    auto lut = MakeLut<uint8_t>(3, 256, Col);
    const uint32_t width = 4;
    std::vector<uint8_t> src(3 * width * 3, 9);
    const unsigned long full = 7;
    // count is a pixel count, and the rows written are count / width with any remainder dropped:
    // count 10 at width 4 writes two rows, and count 3 writes none.
    struct Case { uint32_t count; size_t rowsWritten; } cases[] = {{3, 0}, {0, 0}, {4, 1}, {10, 2}, {12, 3}};
    for (const auto& c : cases) {
        std::vector<uint8_t> d(3 * width * 3, 0xEE);
        // The strides equal the row length 3 * width, so rows are packed and the byte index alone
        // gives a byte's row.
        ASSERT_EQ(mapcomp_3x8_3x8(d.data(), 3 * width, src.data(), 3 * width, lut.get(), &full, width, c.count), 0);
        // Bytes inside the written rows must differ from 0xEE and all later bytes must keep it;
        // this relies on the colour composed from samples of 9 having no byte equal to 0xEE.
        for (size_t i = 0; i < d.size(); ++i)
            ASSERT_EQ(d[i] == 0xEE, i >= c.rowsWritten * 3 * width) << "count " << c.count << " byte " << i;
        std::fill(d.begin(), d.end(), 0xEE);
        // The marking member with null records must handle rows and partial rows the same way.
        ASSERT_EQ(mapcomp_Nx8_3x8_overexp_underexp(d.data(), 3 * width, src.data(), 3, 3 * width, lut.get(), &full,
                                                   nullptr, nullptr, width, c.count),
                  0);
        for (size_t i = 0; i < d.size(); ++i)
            ASSERT_EQ(d[i] == 0xEE, i >= c.rowsWritten * 3 * width) << "count " << c.count << " byte " << i;
    }
    // Component count 0 writes nothing, in every any-count member.
    std::vector<uint8_t> d(12, 0xEE);
    // The record's first three fields are the marker's blue, green and red and the fourth is its
    // complement flag, here 0.
    const SKzLutExpColor rec{1, 2, 3, 0};
    // Component count 0 returns 0 without writing, even with records and masks given.
    EXPECT_EQ(mapcomp_Nx8_3x8(d.data(), 12, src.data(), 0, 12, lut.get(), &full, 4, 4), 0);
    EXPECT_EQ(mapcomp_Nx8_3x8_overexp_underexp(d.data(), 12, src.data(), 0, 12, lut.get(), &full, &rec, &rec, 4, 4), 0);
    EXPECT_EQ(mapcomp_Nx8_3x8_add(d.data(), 12, src.data(), 0, 12, lut.get(), 1.0, &full, &full, 4, 4), 0);
    EXPECT_EQ(std::count(d.begin(), d.end(), 0xEE), 12);
    // The N-to-M member is refused with KZ_ERR_NOT_SUPPORTED and writes nothing.
    EXPECT_EQ(mapcomp_Nx8_Mx8(d.data(), 12, src.data(), 3, 12, lut.get(), &full, 4, 4), KZ_ERR_NOT_SUPPORTED);
    EXPECT_EQ(std::count(d.begin(), d.end(), 0xEE), 12);
}

// ---------------------------------------------------------------------------
// Add composition
// ---------------------------------------------------------------------------

TEST(ComposeAdd, WorkedExamples)
{
    // Blue bytes per component: 200, 100, 90.
    const int blues[3] = {200, 100, 90};
    // As above, red 255 and green 0 leave blue as the only channel that varies.
    auto lut = MakeLut<uint8_t>(3, 256, [&](size_t k, size_t) { return Rgb{blues[k], 0, 255}; });
    const std::vector<uint8_t> src = {1, 2, 3};
    // h is the gain scaled to a weight from 0 to 255, and q is the added components' mean blue
    // times h; the result blue is q / 255. At gain 1, h = 255 and q = 150 * 255 = 38250, giving
    // 150. At gain 0.5, h = 128 and q = 19200, giving 75. Visible components outside the add mask
    // contribute their own divided terms, as the labels show.
    struct Case { double gain; unsigned long mask, add; int blue; const char* what; } cases[] = {
        {1.0, 0b011, 0b011, 150, "two added, gain 1: q = 38250"},
        {1.0, 0b111, 0b011, 120, "third outside the add mask: 75 + 45"},
        {2.0, 0b011, 0b011, 255, "gain 2 saturates"},
        {-1.0, 0b011, 0b011, 0, "negative gain: h = 0"},
        {std::numeric_limits<double>::quiet_NaN(), 0b011, 0b011, 0, "NaN gain: h = 0"},
        {1e300, 0b011, 0b011, 255, "huge gain: saturates, no wrap"},
        {1e300, 0b111, 0b011, 127 + 45, "huge gain with another term"},
        {1.0, 0b111, 0b000, 200 / 4 + 100 / 4 + 90 / 4, "nothing added: the divided others"},
        // Component 1 is in the add mask but invisible: (200 + 90) * 255 / 2 / 255 = 145 (130 if it counted).
        {1.0, 0b101, 0b111, 145, "invisible added component ignored"},
        {std::numeric_limits<double>::infinity(), 0b011, 0b011, 255, "infinite gain saturates"},
        {-std::numeric_limits<double>::infinity(), 0b011, 0b011, 0, "minus infinity: h = 0"},
        {0.5, 0b011, 0b011, 75, "gain 0.5: h = 128, q = 19200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d(3, 0xEE);
        // A source stride of 3 holds one pixel of three samples; this member takes the component
        // count before the stride.
        ASSERT_EQ(mapcomp_Nx8_3x8_add(d.data(), 3, src.data(), 3, 3, lut.get(), c.gain, &c.mask, &c.add, 1, 1), 0);
        EXPECT_EQ(d[0], c.blue);
        // The same samples as words at depth 8 read the same table rows, so the sixteen-bit member
        // must give the same blue; it takes depth 8, stride 6 and count 3 in that order.
        std::vector<uint16_t> s16(src.begin(), src.end());
        std::fill(d.begin(), d.end(), 0xEE);
        ASSERT_EQ(mapcomp_Nx16_3x8_add(d.data(), 3, s16.data(), 8, 6, 3, lut.get(), c.gain, &c.mask, &c.add, 1, 1), 0);
        EXPECT_EQ(d[0], c.blue);
    }
    // No visible component: the destination keeps its bytes.
    const unsigned long none = 0, all = 7;
    // Unlike plain composition, which writes black, add composition with nothing visible leaves
    // the destination unchanged.
    std::vector<uint8_t> d(3, 0xEE);
    EXPECT_EQ(mapcomp_Nx8_3x8_add(d.data(), 3, src.data(), 3, 3, lut.get(), 1.0, &none, &all, 1, 1), 0);
    EXPECT_EQ(d, std::vector<uint8_t>(3, 0xEE));
}

TEST(ComposeAdd, OverExposedListedComponentsOnly)
{
    // 4096 rows, so 12-bit samples stay inside the table; every colour has blue 200.
    auto lut = MakeLut<uint8_t>(3, 4096, [](size_t, size_t) { return Rgb{200, 0, 0}; });
    // The over marker bytes, written as blue, green and red when a listed component is at the top.
    const uint8_t over[3] = {1, 2, 3};
    // Components 0 and 1 are visible and only 0 is added; component 2 is invisible, so its samples
    // never mark.
    const unsigned long mask = 0b011, add = 0b001;
    struct Case { std::vector<uint8_t> s8; std::vector<uint16_t> s16; bool marked; } cases[] = {
        {{255, 1, 1}, {4095, 1, 1}, true},      // added component at the top
        {{1, 255, 1}, {1, 4095, 1}, true},      // other listed component
        {{1, 1, 255}, {1, 1, 4095}, false},     // invisible component
        {{254, 1, 1}, {4094, 1, 1}, false},
        {{1, 1, 1}, {65535, 1, 1}, true},       // raw sample above the depth
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> d(3, 0xEE);
        // The 65535 case exists only for the sixteen-bit member, so the eight-bit calls are
        // skipped for it.
        if (c.s16[0] != 65535) {
            ASSERT_EQ(mapcomp_Nx8_3x8_add_overexp(d.data(), 3, c.s8.data(), 3, 3, lut.get(), 1.0, &mask, over, &add, 1,
                                                  1),
                      0);
            // Marked means all three bytes equal the over colour; an unmarked pixel has blue from
            // the composition.
            EXPECT_EQ(d[0] == 1 && d[1] == 2 && d[2] == 3, c.marked);
            // A null colour works as the plain add member.
            std::vector<uint8_t> plain(3), nul(3);
            // Return values are ignored here; only the bytes of the two calls are compared.
            mapcomp_Nx8_3x8_add(plain.data(), 3, c.s8.data(), 3, 3, lut.get(), 1.0, &mask, &add, 1, 1);
            mapcomp_Nx8_3x8_add_overexp(nul.data(), 3, c.s8.data(), 3, 3, lut.get(), 1.0, &mask, nullptr, &add, 1, 1);
            EXPECT_EQ(plain, nul);
        }
        std::fill(d.begin(), d.end(), 0xEE);
        // Depth 12 makes 4095 the top; 65535 lies above it and still marks.
        ASSERT_EQ(mapcomp_Nx16_3x8_add_overexp(d.data(), 3, c.s16.data(), 12, 6, 3, lut.get(), 1.0, &mask, over, &add,
                                               1, 1),
                  0);
        EXPECT_EQ(d[0] == 1 && d[1] == 2 && d[2] == 3, c.marked);
    }
}

// ---------------------------------------------------------------------------
// One blend pass
// ---------------------------------------------------------------------------

TEST(ComposeIter, BlendsIntoTheDestination)
{
    // lutA holds component 0's colours and lutB component 7's, so the second pass changes the
    // result visibly.
    auto lutA = MakeLut<uint8_t>(1, 256, Col);
    auto lutB = MakeLut<uint8_t>(1, 256, [](size_t, size_t v) { return Col(7, v); });
    // Three components per pixel; the pass reads the first sample of each.
    const std::vector<uint8_t> src = {10, 99, 99, 20, 99, 99};
    std::vector<uint8_t> d(6, 0);
    // Sample step 3, stride 6, width 2 and a count of 2 pixels: one row. The first pass over a
    // zero destination leaves each colour unchanged, since S(0, c) = c.
    ASSERT_EQ(mapcomp_Iter1x8_3x8(d.data(), 6, src.data(), 3, 6, lutA.one(), nullptr, 2, 2), 0);
    EXPECT_EQ(Px(d, 0), Col(0, 10));
    EXPECT_EQ(Px(d, 1), Col(0, 20));
    // The second pass screens into what the first left, so each channel becomes S(Col(0, 10),
    // Col(7, 10)).
    ASSERT_EQ(mapcomp_Iter1x8_3x8(d.data(), 6, src.data(), 3, 6, lutB.one(), nullptr, 2, 2), 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_EQ(d[c], S(Col(0, 10)[c], Col(7, 10)[c]));
}

// ---------------------------------------------------------------------------
// Exposure marking
// ---------------------------------------------------------------------------

namespace {

// The three forms of each count through one call: kind 0 over only, 1 under
// only, 2 both (null records allowed).
int Mark8(int count, int kind, uint8_t* d, const uint8_t* s, KzCompLut8 t, const unsigned long* m,
          const SKzLutExpColor* o, const SKzLutExpColor* u, uint32_t w)
{
    // Packed rows: the destination stride is 3w and the source stride count * w, and the width is
    // also given as the pixel count, so every call covers one row.
    const uint32_t st = 3 * w, ss = uint32_t(count) * w;
// Expanded inside a case so that every branch returns; the under-only form receives u and the
// over-only form o.
#define KZT_MARK8(cnt)                                                                                           \
    if (kind == 0)                                                                                               \
        return mapcomp_##cnt##x8_3x8_overexp(d, st, s, ss, t, m, o, w, w);                                      \
    if (kind == 1)                                                                                               \
        return mapcomp_##cnt##x8_3x8_underexp(d, st, s, ss, t, m, u, w, w);                                     \
    return mapcomp_##cnt##x8_3x8_overexp_underexp(d, st, s, ss, t, m, o, u, w, w);
    switch (count) {
    case 1:
        // The one-component members take the single table t[0] and no mask.
        if (kind == 0)
            return mapcomp_1x8_3x8_overexp(d, st, s, ss, t[0], o, w, w);
        if (kind == 1)
            return mapcomp_1x8_3x8_underexp(d, st, s, ss, t[0], u, w, w);
        return mapcomp_1x8_3x8_overexp_underexp(d, st, s, ss, t[0], o, u, w, w);
    case 2: KZT_MARK8(2)
    case 3: KZT_MARK8(3)
    case 4: KZT_MARK8(4)
    case 5: KZT_MARK8(5)
    case 6: KZT_MARK8(6)
    default: break;
    }
#undef KZT_MARK8
    // -100 marks a count that has no member here, so it cannot be mistaken for a member's own
    // result code.
    return -100;
}

}  // namespace

TEST(ComposeMarking, MarkerRuleWorkedExamples)
{
    // C_k(255) = (10 + k, 20 + k, 30 + k); other values: Col.
    auto colour = [](size_t k, size_t v) { return v == 255 ? Rgb{int(10 + k), int(20 + k), int(30 + k)} : Col(k, v); };
    auto lut = MakeLut<uint8_t>(3, 256, colour);
    // A flag of zero writes the record's own colour; a nonzero flag writes 255 minus the marking
    // component's colour at 255.
    const SKzLutExpColor overRec{1, 2, 3, 0}, underRec{4, 5, 6, 0}, overComp{1, 2, 3, 9}, underComp{4, 5, 6, 1};
    auto comp = [&](size_t k) { Rgb c = colour(k, 255); return Rgb{255 - c[0], 255 - c[1], 255 - c[2]}; };
    // Component 0 is mid-range, component 1 is at the top and component 2 is at zero.
    const std::vector<uint8_t> src = {200, 255, 0};
    // Visible components are walked in order and the first one that marks decides: with all
    // visible, component 1 at 255 marks over before component 2 at 0 is reached.
    struct Case { unsigned long mask; const SKzLutExpColor* o; const SKzLutExpColor* u; Rgb want; const char* what; } cases[] = {
        {0b111, &overRec, &underRec, {1, 2, 3}, "all visible: component 1 over"},
        {0b101, &overRec, &underRec, {4, 5, 6}, "1 invisible: component 2 under"},
        {0b001, &overRec, &underRec, Col(0, 200), "only 0 visible: its colour"},
        {0b111, &overComp, &underRec, comp(1), "complementary over"},
        {0b101, &overComp, &underComp, comp(2), "complementary under"},
        {0b101, &overComp, nullptr, Col(0, 200), "over only: component 2 at 0 composes"},
        {0b000, &overRec, &underRec, {0, 0, 0}, "none visible: black"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> d(3, 0xEE);
        ASSERT_EQ(Mark8(3, 2, d.data(), src.data(), lut.get(), &c.mask, c.o, c.u, 1), 0);
        // Two cases are checked against a recomputed colour instead of c.want. For "only 0" the
        // mask lacks component 2, so the result is Col(0, 200). For "over only" there is no under
        // record, so component 2 at 0 composes and the result is S(Col(0, 200), Col(2, 0)) on each
        // channel.
        if (std::string(c.what).rfind("only 0", 0) == 0 || std::string(c.what).rfind("over only", 0) == 0) {
            // Only component 0 visible or composing: its colour, blended with
            // component 2 when that is visible.
            Rgb want = Col(0, 200);
            if (c.mask & 4)
                for (int i = 0; i < 3; ++i)
                    want[i] = S(want[i], Col(2, 0)[i]);
            EXPECT_EQ(Px(d, 0), want);
        } else {
            EXPECT_EQ(Px(d, 0), c.want);
        }
    }
    // The complement follows each record's own flag; with both flagged the two
    // markers are the same complement.
    auto lut1 = MakeLut<uint8_t>(1, 256, colour);
    struct Flags { const SKzLutExpColor* o; const SKzLutExpColor* u; Rgb at255, at0; } flags[] = {
        {&overComp, &underRec, comp(0), {4, 5, 6}},
        {&overRec, &underComp, {1, 2, 3}, comp(0)},
        {&overComp, &underComp, comp(0), comp(0)},
    };
    for (const auto& f : flags) {
        // Sample 255 marks over, 0 marks under and 7 composes, one in each pixel.
        const std::vector<uint8_t> s = {255, 0, 7};
        std::vector<uint8_t> d(9, 0xEE);
        // Width 3 and stride 9 make one row of three pixels.
        ASSERT_EQ(mapcomp_1x8_3x8_overexp_underexp(d.data(), 9, s.data(), 3, lut1.one(), f.o, f.u, 3, 3), 0);
        EXPECT_EQ(Px(d, 0), f.at255);
        EXPECT_EQ(Px(d, 1), f.at0);
        EXPECT_EQ(Px(d, 2), Col(0, 7));
    }
}

// Every count and form: samples at 0 and 255 in each position, against a
// direct reading of the marker rule.
TEST(ComposeMarking, EveryCountAndFormFollowsTheRule)
{
    // Layout 1; the expectations below use Col(0, v) for every component, which the test relies on
    // for a table built this way.
    auto lut = MakeLut<uint8_t>(6, 256, Col, 1);
    // o writes its own colour (flag 0); u is complementary (flag 1).
    const SKzLutExpColor o{11, 22, 33, 0}, u{44, 55, 66, 1};
    // Masks: all six components, the even ones (0x15), the odd ones (0x2A) and none.
    for (int n = 1; n <= 6; ++n)
        for (int kind = 0; kind < 3; ++kind)
            for (unsigned long mask : {0x3Ful, 0x15ul, 0x2Aul, 0ul}) {
                // Pixels: all combinations of {0, 255, 128} over the n
                // components for n <= 3; a fixed set of rows otherwise.
                std::vector<uint8_t> s;
                const int vals[3] = {0, 255, 128};
                const int pixels = 27;
                // Pixel p's base-3 digits give components 0 and 1 their values from {0, 255, 128};
                // every component from 2 on takes the third digit, so the 27 pixels differ in
                // their first three components.
                for (int p = 0; p < pixels; ++p)
                    for (int k = 0; k < n; ++k)
                        s.push_back(uint8_t(vals[(p / (k == 0 ? 1 : k == 1 ? 3 : 9)) % 3 + 0 * k]));
                std::vector<uint8_t> d(3 * pixels, 0xEE);
                // The one-component members take no mask, so for n = 1 the expectation uses a mask
                // with bit 0 set.
                const unsigned long m = n == 1 ? 1 : mask;
                // The over record is passed only when kind is not 1, and the under record only
                // when kind is not 0.
                ASSERT_EQ(Mark8(n, kind, d.data(), s.data(), lut.get(), &m, kind != 1 ? &o : nullptr,
                                kind != 0 ? &u : nullptr, pixels),
                          0);
                const unsigned long low = (1ul << n) - 1;
                // full is true when every component bit is set, in which case every component
                // counts.
                const bool full = (m & low) == low;
                for (int p = 0; p < pixels; ++p) {
                    Rgb want{0, 0, 0};
                    bool any = false, marked = false;
                    // Reference rule: visible components in order. A zero with under marking on
                    // ends the walk with the complement of Col(0, 255); a 255 with over marking on
                    // ends it with o's colour; anything else folds in with S. A marker replaces
                    // whatever had been composed before it.
                    for (int k = 0; k < n && !marked; ++k) {
                        if (!(full || (m >> k) & 1))
                            continue;
                        const int v = s[p * n + k];
                        // Example: at n = 2 and kind 2, pixel 1 has samples 255 and 0; component 0
                        // marks over first, so the pixel is (11, 22, 33).
                        if (kind != 0 && v == 0) {
                            const Rgb t = Col(0, 255);
                            want = {255 - t[0], 255 - t[1], 255 - t[2]};
                            marked = true;
                        } else if (kind != 1 && v == 255) {
                            want = {11, 22, 33};
                            marked = true;
                        } else {
                            const Rgb c = Col(0, v);
                            for (int i = 0; i < 3; ++i)
                                want[i] = any ? S(want[i], c[i]) : c[i];
                            any = true;
                        }
                    }
                    if (marked) {
                        // composed colours of earlier components are discarded
                    }
                    EXPECT_EQ(Px(d, p), want) << "n " << n << " kind " << kind << " mask " << m << " pixel " << p;
                }
            }
}

TEST(ComposeMarking, NullRecordsGiveThePlainMembers)
{
    // Samples are 255 where i * 37 % 7 == 0, 0 where i * 37 % 5 == 0 and i * 11 truncated
    // otherwise, so both extremes occur in every component count.
    auto lut = MakeLut<uint8_t>(6, 256, Col);
    std::vector<uint8_t> s(6 * 40);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = uint8_t(i * 37 % 7 == 0 ? 255 : i * 37 % 5 == 0 ? 0 : i * 11);
    for (int n = 2; n <= 6; ++n)
        for (unsigned long m : {0x3Ful, 0x5ul, 0ul}) {
            // One row of 40 pixels: a destination stride of 120 bytes, with 40 as both width and
            // count.
            std::vector<uint8_t> plain(120, 0xEE);
            const uint32_t ss = uint32_t(n) * 40;
            switch (n) {
            // The plain members' return values are not checked; their bytes are the reference.
            case 2: mapcomp_2x8_3x8(plain.data(), 120, s.data(), ss, lut.get(), &m, 40, 40); break;
            case 3: mapcomp_3x8_3x8(plain.data(), 120, s.data(), ss, lut.get(), &m, 40, 40); break;
            case 4: mapcomp_4x8_3x8(plain.data(), 120, s.data(), ss, lut.get(), &m, 40, 40); break;
            case 5: mapcomp_5x8_3x8(plain.data(), 120, s.data(), ss, lut.get(), &m, 40, 40); break;
            default: mapcomp_6x8_3x8(plain.data(), 120, s.data(), ss, lut.get(), &m, 40, 40); break;
            }
            for (int kind = 0; kind < 3; ++kind) {
                std::vector<uint8_t> d(120, 0xEE);
                // With both records null, every form must write exactly the plain member's bytes.
                ASSERT_EQ(Mark8(n, kind, d.data(), s.data(), lut.get(), &m, nullptr, nullptr, 40), 0);
                EXPECT_EQ(d, plain) << n << " " << kind << " " << m;
            }
        }
}

// 9..16-bit marking: the top is 2^bits - 1, compared on the raw sample.
TEST(ComposeMarking, SixteenBitTopAndComplement)
{
    // At 12 bits, 4096 lies above the top and counts as over, as does 0x8000 at 15 bits; 4094,
    // 65534 and 510 lie just below their tops and compose.
    struct Case { unsigned bits; uint16_t sample; int want; } cases[] = {
        // want: 0 composed, 1 over marker, 2 under marker
        {12, 4095, 1}, {12, 4094, 0}, {12, 0, 2}, {12, 65535, 1}, {12, 4096, 1}, {16, 65535, 1}, {16, 65534, 0},
        {9, 511, 1}, {9, 510, 0}, {15, 32767, 1}, {15, 0x8000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bits << " bits, sample " << c.sample);
        const size_t rows = size_t(1) << c.bits;
        const size_t top = rows - 1;
        // Component k's top row is (10, 20, 30 + k); every other row comes from Col.
        auto colour = [&](size_t k, size_t v) { return v == top ? Rgb{10, 20, int(30 + k)} : Col(k, v); };
        auto lut = MakeLut<uint8_t>(2, rows, colour);
        // The under record's nonzero flag 7 selects the complement.
        const SKzLutExpColor over{1, 2, 3, 0}, under{4, 5, 6, 7};
        // Component 1's sample 5 never marks.
        const std::vector<uint16_t> s = {c.sample, 5};
        const unsigned long full = 3;
        std::vector<uint8_t> d(3, 0xEE);
        // The depth comes before the source stride 4 in this member.
        ASSERT_EQ(mapcomp_2x16_3x8_overexp_underexp(d.data(), 3, s.data(), c.bits, 4, lut.get(), &full, &over, &under,
                                                    1, 1),
                  0);
        // The under complement is 255 minus C_0(M) = (10, 20, 30), which gives (245, 235, 225); a
        // composed pixel folds Col(0, sample) with Col(1, 5).
        Rgb want;
        if (c.want == 1)
            want = {1, 2, 3};
        else if (c.want == 2)
            want = {245, 235, 225};  // complement of C_0(M)
        else
            for (int i = 0; i < 3; ++i)
                want[i] = S(Col(0, c.sample)[i], Col(1, 5)[i]);
        EXPECT_EQ(Px(d, 0), want);
        // The under-only member takes its complement from C_0(M) too.
        std::fill(d.begin(), d.end(), 0xEE);
        const std::vector<uint16_t> zero = {0, 5};
        // The one-component under-only member on sample 0 must give the same complement.
        ASSERT_EQ(mapcomp_1x16_3x8_underexp(d.data(), 3, zero.data(), c.bits, 4, lut.one(), &under, 1, 1), 0);
        EXPECT_EQ(Px(d, 0), (Rgb{245, 235, 225}));
    }
}

TEST(ComposeMarking, SixteenBitFormsAgreeWithEachOther)
{
    // 7 components, 12 bits, shared layout.
    const unsigned bits = 12;
    // Seven components sharing one table of 4096 rows for 12-bit samples.
    auto lut = MakeLut<uint8_t>(7, 4096, Col, 1);
    const uint32_t w = 33;
    std::vector<uint16_t> s(7 * w);
    // Samples are 4095 where i % 9 == 0 (over), 0 where i % 7 == 0 (under, but no under record is
    // passed) and spread over the range otherwise.
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = uint16_t(i % 9 == 0 ? 4095 : i % 7 == 0 ? 0 : i * 101 % 4096);
    // Flag 1: a complementary over marker.
    const SKzLutExpColor over{1, 2, 3, 1};
    for (unsigned long m : {0x7Ful, 0x55ul, 0ul}) {
        std::vector<uint8_t> a(3 * w, 0xEE), b(3 * w, 0x11), plain(3 * w), both(3 * w);
        // The both-forms member takes the count 7 before the source stride 14w, while the
        // over-only member on the next call takes the stride first; swapping them passes a stride
        // as the count.
        ASSERT_EQ(mapcomp_Nx16_3x8_overexp_underexp(a.data(), 3 * w, s.data(), bits, 7, 14 * w, lut.get(), &m, &over,
                                                    nullptr, w, w),
                  0);
        ASSERT_EQ(mapcomp_Nx16_3x8_overexp(b.data(), 3 * w, s.data(), bits, 14 * w, 7, lut.get(), &m, &over, w, w), 0);
        // With a null under record, the both-forms member must match the over-only member byte for
        // byte.
        EXPECT_EQ(a, b);
        mapcomp_Nx16_3x8(plain.data(), 3 * w, s.data(), bits, 14 * w, 7, lut.get(), &m, w, w);
        mapcomp_Nx16_3x8_overexp_underexp(both.data(), 3 * w, s.data(), bits, 7, 14 * w, lut.get(), &m, nullptr,
                                          nullptr, w, w);
        EXPECT_EQ(plain, both);
        // No visible component: black rows from the single-marker two-component members.
        const unsigned long none = 0;
        std::vector<uint8_t> d(3 * w, 0xEE);
        // A source stride of 4w bytes reads the first 2w words as two components per pixel; with
        // no component visible the output is black rows.
        ASSERT_EQ(mapcomp_2x16_3x8_overexp(d.data(), 3 * w, s.data(), bits, 4 * w, lut.get(), &none, &over, w, w), 0);
        EXPECT_EQ(d, std::vector<uint8_t>(3 * w, 0));
        std::fill(d.begin(), d.end(), 0xEE);
        // The under-only member is given the over record as its under record; with mask 0 it must
        // still write black rows.
        ASSERT_EQ(mapcomp_2x16_3x8_underexp(d.data(), 3 * w, s.data(), bits, 4 * w, lut.get(), &none, &over, w, w), 0);
        EXPECT_EQ(d, std::vector<uint8_t>(3 * w, 0));
    }
}

// ---------------------------------------------------------------------------
// Refusals
// ---------------------------------------------------------------------------

TEST(ComposeRefusals, ResultCodesBeforeAnythingIsWritten)
{
    // A two-row table whose blue word equals the row.
    auto lut16 = MakeLut<uint16_t>(2, 2, [](size_t, size_t v) { return Rgb{int(v), 1, 2}; });
    const std::vector<uint16_t> s = {0, 1};
    // Every mask bit is set, so only the depth can cause a refusal.
    const unsigned long full = ~0ul;
    // Depth 0 and every depth above 16 are refused with KZ_ERR_INVALID_ARG, and the destination is
    // left as it was.
    for (unsigned bits : {0u, 17u, 32u, 1000u}) {
        std::vector<uint16_t> d(3, 0xEEEE);
        EXPECT_EQ(mapcomp_2x16_3x16(d.data(), 6, s.data(), 4, bits, lut16.get(), &full, 1, 1), KZ_ERR_INVALID_ARG);
        // The six-component call has count 0 and still returns the error, so the depth is checked
        // even when there are no rows.
        EXPECT_EQ(mapcomp_6x16_3x16(d.data(), 6, s.data(), 12, bits, lut16.get(), &full, 1, 0), KZ_ERR_INVALID_ARG);
        EXPECT_EQ(d, std::vector<uint16_t>(3, 0xEEEE));
    }
    // Bits 1: B divides by M = 1 and is defined for colour words 0 and 1.
    {
        // At depth 1 the top is M = 1; samples 1 and 1 with colours (1, 1, 0) screen to 1 + 1 - 1
        // * 1 / 1 = 1 in blue and green and 0 in red.
        auto lut1 = MakeLut<uint16_t>(2, 2, [](size_t, size_t v) { return Rgb{int(v), int(v), 0}; });
        const std::vector<uint16_t> s1 = {1, 1};
        std::vector<uint16_t> d(3);
        EXPECT_EQ(mapcomp_2x16_3x16(d.data(), 6, s1.data(), 4, 1, lut1.get(), &full, 1, 1), 0);
        EXPECT_EQ(d, (std::vector<uint16_t>{1, 1, 0}));
    }
    // More than 192 components with a marker record: -2, nothing written;
    // with both records null the plain work for any count.
    for (uint32_t n : {193u, 256u, 300u}) {
        auto lut = MakeLut<uint8_t>(n, 256, Col, 1);
        std::vector<uint8_t> s8(n, 255);
        std::vector<uint16_t> s16(n, 4095);
        // n / 64 + 1 words cover every component bit: 4 words for 193 and 5 for 300.
        std::vector<unsigned long> m(n / 64 + 1, ~0ul);
        const SKzLutExpColor rec{1, 2, 3, 0};
        std::vector<uint8_t> d(3, 0xEE);
        // Each marking member refuses more than 192 components with -2 when at least one record is
        // given, and writes nothing.
        EXPECT_EQ(mapcomp_Nx8_3x8_overexp(d.data(), 3, s8.data(), n, n, lut.get(), m.data(), &rec, 1, 1), -2);
        EXPECT_EQ(mapcomp_Nx8_3x8_underexp(d.data(), 3, s8.data(), n, n, lut.get(), m.data(), &rec, 1, 1), -2);
        EXPECT_EQ(mapcomp_Nx8_3x8_overexp_underexp(d.data(), 3, s8.data(), n, n, lut.get(), m.data(), nullptr, &rec, 1, 1), -2);
        EXPECT_EQ(mapcomp_Nx16_3x8_overexp(d.data(), 3, s16.data(), 12, 2 * n, n, lut.get(), m.data(), &rec, 1, 1), -2);
        EXPECT_EQ(mapcomp_Nx16_3x8_underexp(d.data(), 3, s16.data(), 12, 2 * n, n, lut.get(), m.data(), &rec, 1, 1), -2);
        // This member takes depth 12, then the count n, then the stride 2n; it is refused with
        // only the over record given.
        EXPECT_EQ(mapcomp_Nx16_3x8_overexp_underexp(d.data(), 3, s16.data(), 12, n, 2 * n, lut.get(), m.data(), &rec,
                                                    nullptr, 1, 1),
                  -2);
        EXPECT_EQ(d, std::vector<uint8_t>(3, 0xEE));
    }
}

// ---------------------------------------------------------------------------
// Hostile inputs (meant for the sanitize preset as much as for the results)
// ---------------------------------------------------------------------------

namespace {

// Calls every 9..16-bit member that reads the depth, and every depth-taking
// entry, on frame s (n components, width w, one row). Returns each call's
// output.
struct DepthCall {
    const char* name;
    int n;  // component count the call needs (0: any)
    // One signature for all members, so the test can loop over them; each member ignores the
    // arguments it does not take.
    std::function<int(uint8_t* d8, uint16_t* d16, const uint16_t* s, unsigned bits, uint32_t n, uint32_t w,
                      KzCompLut8 t8, KzCompLut16 t16, const unsigned long* m, const SKzLutExpColor* o,
                      const SKzLutExpColor* u)>
        call;
};

// Each entry calls one member with packed strides: 3w for byte output, 6w for word output and 2nw
// (2 * cnt * w for fixed counts) for the source.
std::vector<DepthCall> DepthCalls()
{
    std::vector<DepthCall> v;
// Wraps a call expression in a lambda with the common signature and casts every parameter to void
// so members that ignore some still compile without warnings; the stringized name later chooses
// the expected result.
#define DC(name, CNT, body) v.push_back({#name, CNT, [](uint8_t* d8, uint16_t* d16, const uint16_t* s, unsigned bits, uint32_t n, uint32_t w, KzCompLut8 t8, KzCompLut16 t16, const unsigned long* m, const SKzLutExpColor* o, const SKzLutExpColor* u) { (void)d8; (void)d16; (void)t8; (void)t16; (void)o; (void)u; (void)m; (void)n; return body; }})
// Five members for each fixed count from 2 to 6; the 3x16 member takes the source stride before
// the depth.
#define DC_FIXED(cnt)                                                                                              \
    DC(KzMapCompDepth_##cnt##x16_3x8, cnt, KzMapCompDepth_##cnt##x16_3x8(d8, 3 * w, s, bits, 2 * cnt * w, t8, m, w, w)); \
    DC(mapcomp_##cnt##x16_3x8_overexp, cnt, mapcomp_##cnt##x16_3x8_overexp(d8, 3 * w, s, bits, 2 * cnt * w, t8, m, o, w, w)); \
    DC(mapcomp_##cnt##x16_3x8_underexp, cnt, mapcomp_##cnt##x16_3x8_underexp(d8, 3 * w, s, bits, 2 * cnt * w, t8, m, u, w, w)); \
    DC(mapcomp_##cnt##x16_3x8_overexp_underexp, cnt, mapcomp_##cnt##x16_3x8_overexp_underexp(d8, 3 * w, s, bits, 2 * cnt * w, t8, m, o, u, w, w)); \
    DC(mapcomp_##cnt##x16_3x16, cnt, mapcomp_##cnt##x16_3x16(d16, 6 * w, s, 2 * cnt * w, bits, t16, m, w, w));
    DC_FIXED(2) DC_FIXED(3) DC_FIXED(4) DC_FIXED(5) DC_FIXED(6)
    DC(KzMapCompDepth_1x16_3x8, 1, KzMapCompDepth_1x16_3x8(d8, 3 * w, s, bits, 2 * w, t8[0], w, w));
    DC(mapcomp_1x16_3x8_overexp, 1, mapcomp_1x16_3x8_overexp(d8, 3 * w, s, bits, 2 * w, t8[0], o, w, w));
    DC(mapcomp_1x16_3x8_underexp, 1, mapcomp_1x16_3x8_underexp(d8, 3 * w, s, bits, 2 * w, t8[0], u, w, w));
    DC(mapcomp_1x16_3x8_overexp_underexp, 1, mapcomp_1x16_3x8_overexp_underexp(d8, 3 * w, s, bits, 2 * w, t8[0], o, u, w, w));
    DC(KzMapCompDepth_1x16_3x16, 1, KzMapCompDepth_1x16_3x16(d16, 6 * w, s, 2 * w, bits, t16[0], w, w));
    DC(KzMapCompDepth_Nx16_3x8, 0, KzMapCompDepth_Nx16_3x8(d8, 3 * w, s, bits, 2 * n * w, n, t8, m, w, w));
    DC(KzMapCompDepth_Nx16_3x16, 0, KzMapCompDepth_Nx16_3x16(d16, 6 * w, s, n, 2 * n * w, bits, t16, m, w, w));
    DC(KzMapCompDepth_Nx16_3x8_add, 0, KzMapCompDepth_Nx16_3x8_add(d8, 3 * w, s, bits, 2 * n * w, n, t8, 1.0, m, m, w, w));
    // The add marking member runs with a null marker colour and the add mask equal to the
    // visibility mask.
    DC(mapcomp_Nx16_3x8_add_overexp, 0, mapcomp_Nx16_3x8_add_overexp(d8, 3 * w, s, bits, 2 * n * w, n, t8, 1.0, m, nullptr, m, w, w));
    DC(mapcomp_Nx16_3x8_overexp, 0, mapcomp_Nx16_3x8_overexp(d8, 3 * w, s, bits, 2 * n * w, n, t8, m, o, w, w));
    DC(mapcomp_Nx16_3x8_underexp, 0, mapcomp_Nx16_3x8_underexp(d8, 3 * w, s, bits, 2 * n * w, n, t8, m, u, w, w));
    DC(mapcomp_Nx16_3x8_overexp_underexp, 0, mapcomp_Nx16_3x8_overexp_underexp(d8, 3 * w, s, bits, n, 2 * n * w, t8, m, o, u, w, w));
#undef DC_FIXED
#undef DC
    return v;
}

}  // namespace

// Frames of 9..15 bits full of 0xFFFF (and other values above the depth)
// through every member that reads the depth and every depth-taking entry,
// with tables of exactly 2^bits rows: the sample is limited to the depth, so
// it takes the last row (a read past it fails under the sanitizers).
TEST(ComposeHostile, SamplesAboveTheDepthStayInsideTheTables)
{
    const uint32_t w = 5, nAny = 7;
    for (unsigned bits = 9; bits <= 15; ++bits) {
        const size_t rows = size_t(1) << bits;
        const size_t top = rows - 1;
        // Only the last row has a colour of its own, blue 40 + k; every other row gives (1, 2, 3),
        // so a result read from a lower row shows.
        auto lut8 = MakeLut<uint8_t>(nAny, rows, [&](size_t k, size_t v) {
            return v == top ? Rgb{int(40 + k), 50, 60} : Rgb{1, 2, 3};
        });
        // The word table's last row is (top, 0, top) for every component.
        auto lut16 = MakeLut<uint16_t>(nAny, rows, [&](size_t, size_t v) {
            return v == top ? Rgb{int(top), 0, int(top)} : Rgb{1, 2, 3};
        });
        // Three raw values: all ones; 2^(bits+1) | top cut to 16 bits (at 15 bits the shift falls
        // outside the word and only top is left); and the high bit together with top.
        for (const uint16_t raw : {uint16_t(0xFFFF), uint16_t((rows << 1) | top), uint16_t(0x8000 | top)}) {
            for (const auto& dc : DepthCalls()) {
                SCOPED_TRACE(testing::Message() << dc.name << ", " << bits << " bits, sample " << raw);
                const uint32_t n = dc.n ? uint32_t(dc.n) : nAny;
                // The frame ends where its allocation ends.
                Buffer src(size_t(2) * n * w);
                for (size_t i = 0; i < size_t(n) * w; ++i)
                    std::memcpy(src.data() + 2 * i, &raw, 2);
                Buffer d8(3 * w), d16(6 * w);
                const unsigned long full = ~0ul;
                const SKzLutExpColor o{200, 201, 202, 0}, u{100, 101, 102, 0};
                ASSERT_EQ(dc.call(d8.data(), d16.words(), src.words(), bits, n, w, lut8.get(), lut16.get(), &full, &o, &u),
                          0);
                const std::string name = dc.name;
                // The name picks the check. Word outputs must keep top in blue and red, since
                // S(top, top) with top M is top, and 0 in green. Over-marking members that are not
                // add must write the over record's blue 200. The other non-add members must
                // compose from the last rows. Add members match no branch, so only their memory
                // reads are tested.
                if (name.compare(name.size() - 5, 5, "_3x16") == 0) {
                    // Every component's colour is (top, 0, top): B and R keep it.
                    for (uint32_t x = 0; x < w; ++x) {
                        EXPECT_EQ(d16.words()[3 * x], top);
                        EXPECT_EQ(d16.words()[3 * x + 1], 0);
                        EXPECT_EQ(d16.words()[3 * x + 2], top);
                    }
                } else if (name.find("overexp") != std::string::npos && name.find("add") == std::string::npos) {
                    // A raw sample at or above the top is over-exposed.
                    EXPECT_EQ(d8.data()[0], 200);
                } else if (name.find("add") == std::string::npos) {
                    // Composed (under-only marking too) from the last row of each table.
                    int blue = 40, green = 50;
                    // Folds the last-row blues 40, 41, ..., 40 + n - 1 with S; green folds 50 with
                    // itself each time.
                    for (uint32_t k = 1; k < n; ++k) {
                        blue = S(blue, int(40 + k));
                        green = S(green, 50);
                    }
                    EXPECT_EQ(d8.data()[0], blue);
                    EXPECT_EQ(d8.data()[1], green);
                }
            }
        }
    }
}

// 256 and 300 components (more than an 8-bit counter and more words than
// one) through the plain, add and marking any-count members.
TEST(ComposeHostile, ManyComponents)
{
    // 256 components exceed an eight-bit counter, and 300 components span five mask words.
    for (uint32_t n : {256u, 300u}) {
        SCOPED_TRACE(n);
        const uint32_t w = 3;
        auto lut = MakeLut<uint8_t>(n, 4096, Col);
        std::vector<uint8_t> s8(size_t(n) * w);
        std::vector<uint16_t> s16(size_t(n) * w);
        for (size_t i = 0; i < s8.size(); ++i) {
            // Samples lie between 1 and 251, so no component sits at 0 or 255 and the marking
            // members compose every pixel.
            s8[i] = uint8_t(i * 29 % 251 + 1);
            s16[i] = s8[i];
        }
        // part sets bits 0, 8 and 63 of each word, so the visible components are 0, 8, 63, 64, 72,
        // 127 and so on.
        std::vector<unsigned long> full((n + 63) / 64, ~0ul), part((n + 63) / 64, 0x8000000000000101ul);
        for (const auto* m : {&full, &part}) {
            std::vector<uint8_t> want(3 * w);
            for (uint32_t x = 0; x < w; ++x) {
                bool any = false;
                // Reference fold in component order over the visible components, starting from the
                // first visible colour.
                for (uint32_t k = 0; k < n; ++k) {
                    if (!(((*m)[k / 64] >> (k % 64)) & 1))
                        continue;
                    const Rgb c = Col(k, s8[x * n + k]);
                    for (int i = 0; i < 3; ++i)
                        want[3 * x + i] = uint8_t(any ? S(want[3 * x + i], c[i]) : c[i]);
                    any = true;
                }
            }
            std::vector<uint8_t> d(3 * w, 0xEE);
            // The eight-bit any-count member takes the count n before the stride n * w.
            ASSERT_EQ(mapcomp_Nx8_3x8(d.data(), 3 * w, s8.data(), n, n * w, lut.get(), m->data(), w, w), 0);
            EXPECT_EQ(d, want);
            std::fill(d.begin(), d.end(), 0xEE);
            // At depth 12, samples of 251 or less index the same rows as the bytes, so the
            // sixteen-bit result must match.
            ASSERT_EQ(mapcomp_Nx16_3x8(d.data(), 3 * w, s16.data(), 12, 2 * n * w, n, lut.get(), m->data(), w, w), 0);
            EXPECT_EQ(d, want);
            std::fill(d.begin(), d.end(), 0xEE);
            ASSERT_EQ(mapcomp_Nx8_3x8_overexp_underexp(d.data(), 3 * w, s8.data(), n, n * w, lut.get(), m->data(),
                                                       nullptr, nullptr, w, w),
                      0);
            EXPECT_EQ(d, want);
            std::fill(d.begin(), d.end(), 0xEE);
            ASSERT_EQ(mapcomp_Nx16_3x8_overexp_underexp(d.data(), 3 * w, s16.data(), 12, n, 2 * n * w, lut.get(),
                                                        m->data(), nullptr, nullptr, w, w),
                      0);
            EXPECT_EQ(d, want);
            // Add composition: every visible component added, gain 1: the mean.
            std::vector<uint8_t> mean(3 * w);
            // The expected mean truncates: 255 * sum / cnt / 255 equals sum / cnt for these sizes,
            // and the min keeps it within a byte.
            for (uint32_t x = 0; x < w; ++x)
                for (int i = 0; i < 3; ++i) {
                    uint64_t sum = 0, cnt = 0;
                    for (uint32_t k = 0; k < n; ++k)
                        if (((*m)[k / 64] >> (k % 64)) & 1) {
                            sum += uint64_t(Col(k, s8[x * n + k])[i]);
                            ++cnt;
                        }
                    mean[3 * x + i] = uint8_t(std::min<uint64_t>(255, 255 * sum / cnt / 255));
                }
            std::fill(d.begin(), d.end(), 0xEE);
            // Gain 1 with every visible component in the add mask must give that mean on each
            // channel.
            ASSERT_EQ(mapcomp_Nx8_3x8_add(d.data(), 3 * w, s8.data(), n, n * w, lut.get(), 1.0, m->data(), full.data(),
                                          w, w),
                      0);
            EXPECT_EQ(d, mean);
            std::fill(d.begin(), d.end(), 0xEE);
            ASSERT_EQ(mapcomp_Nx16_3x8_add_overexp(d.data(), 3 * w, s16.data(), 12, 2 * n * w, n, lut.get(), 1.0,
                                                   m->data(), nullptr, full.data(), w, w),
                      0);
            EXPECT_EQ(d, mean);
        }
    }
}

// Pictures whose last row ends at the end of their allocation, with row
// bytes equal to the row length and odd widths: nothing is read or written
// past them (checked by the sanitizers), and the results match a padded run.
TEST(ComposeHostile, PicturesEndingAtTheEndOfTheirBuffer)
{
    // Widths of 1, 7, 255, 257 and 600 put row ends at varied alignments.
    for (uint32_t w : {1u, 7u, 255u, 257u, 600u}) {
        SCOPED_TRACE(w);
        const uint32_t h = 3, n = 3;
        auto lut8 = MakeLut<uint8_t>(n, 4096, Col);
        auto lut16 = MakeLut<uint16_t>(n, 4096, [](size_t k, size_t v) { return Rgb{int(v), int(k * 100), 4095}; });
        // Each buffer is allocated to exactly the picture size, so the last row ends where its
        // allocation ends.
        Buffer s8(size_t(n) * w * h), s16(size_t(2) * n * w * h), d8(size_t(3) * w * h), d16(size_t(6) * w * h);
        for (size_t i = 0; i < size_t(n) * w * h; ++i) {
            s8.data()[i] = uint8_t(i * 7 % 256);
            const uint16_t v = uint16_t(i * 7 % 4096);
            std::memcpy(s16.data() + 2 * i, &v, 2);
        }
        // part makes components 0 and 2 visible.
        const unsigned long full = 7, part = 5;
        // A complementary record, used as both the over and the under marker.
        const SKzLutExpColor rec{1, 2, 3, 1};
        for (const unsigned long* m : {&full, &part}) {
            // Count w * h covers h full rows of w pixels.
            EXPECT_EQ(mapcomp_3x8_3x8(d8.data(), 3 * w, s8.data(), n * w, lut8.get(), m, w, w * h), 0);
            EXPECT_EQ(mapcomp_Nx8_3x8(d8.data(), 3 * w, s8.data(), n, n * w, lut8.get(), m, w, w * h), 0);
            EXPECT_EQ(mapcomp_3x8_3x8_overexp_underexp(d8.data(), 3 * w, s8.data(), n * w, lut8.get(), m, &rec, &rec, w,
                                                       w * h),
                      0);
            EXPECT_EQ(mapcomp_1x8_3x8(d8.data(), 3 * w, s8.data(), w, lut8.one(), w, w * h), 0);
            EXPECT_EQ(mapcomp_Iter1x8_3x8(d8.data(), 3 * w, s8.data(), n, n * w, lut8.one(), nullptr, w, w * h), 0);
            // Passes a pointer to the record's blue byte as the over colour when its flag is set,
            // which it is here.
            EXPECT_EQ(mapcomp_Nx8_3x8_add_overexp(d8.data(), 3 * w, s8.data(), n, n * w, lut8.get(), 0.7, m, rec.flag ? &rec.blue : nullptr, m, w, w * h), 0);
            EXPECT_EQ(KzMapCompDepth_Nx16_3x8(d8.data(), 3 * w, s16.words(), 12, 2 * n * w, n, lut8.get(), m, w, w * h), 0);
            EXPECT_EQ(mapcomp_3x16_3x8_overexp(d8.data(), 3 * w, s16.words(), 12, 2 * n * w, lut8.get(), m, &rec, w, w * h), 0);
            EXPECT_EQ(mapcomp_3x16_3x16(d16.words(), 6 * w, s16.words(), 2 * n * w, 12, lut16.get(), m, w, w * h), 0);
            EXPECT_EQ(mapcomp_Nx16_3x16(d16.words(), 6 * w, s16.words(), n, 2 * n * w, 12, lut16.get(), m, w, w * h), 0);
            // Padded run of the plain member: same bytes.
            std::vector<uint8_t> padded(size_t(3 * w + 5) * h, 0xEE);
            // A destination stride of 3w + 5 leaves five untouched bytes after each row.
            mapcomp_3x16_3x8(padded.data(), 3 * w + 5, s16.words(), 12, 2 * n * w, lut8.get(), m, w, w * h);
            mapcomp_3x16_3x8(d8.data(), 3 * w, s16.words(), 12, 2 * n * w, lut8.get(), m, w, w * h);
            // Compares each row's 3w bytes at their own offsets in the two layouts.
            for (uint32_t r = 0; r < h; ++r)
                ASSERT_EQ(0, std::memcmp(padded.data() + r * (3 * w + 5), d8.data() + r * 3 * w, 3 * w)) << r;
        }
    }
}

// ---------------------------------------------------------------------------
// Bit-mask unpacking
// ---------------------------------------------------------------------------

TEST(Unpack, WorkedExamples)
{
    // Bits are read from the high bit down: pixel x uses mask 0x80 >> ((off + x) % 8) in byte (off
    // + x) / 8, so 0xA5 = 1010 0101 sets pixels 0, 2, 5 and 7. With value 200 = 0xC8, mode 1 gives
    // 0xC8 | 0x07 = 0xCF on set pixels and mode 2 gives 0xC8 & 0xF0 = 0xC0.
    struct Case { uint8_t bits0, bits1; uint32_t off, width, mode; uint8_t before; std::vector<int> want; const char* what; } cases[] = {
        {0xA5, 0x00, 0, 8, 0, 0x77, {200, 0, 200, 0, 0, 200, 0, 200}, "mode 0"},
        // Offset 3: pixel 0 is mask 0x10 of byte 0, pixel 5 the top bit of byte 1.
        {0x10, 0x80, 3, 8, 0, 0x77, {200, 0, 0, 0, 0, 200, 0, 0}, "offset 3"},
        {0x18, 0xFF, 2, 3, 0, 0x77, {0, 200, 200}, "width 3 offset 2: bits 2, 3, 4"},
        {0xA5, 0x00, 0, 8, 1, 0x07, {0xCF, 0x07, 0xCF, 0x07, 0x07, 0xCF, 0x07, 0xCF}, "mode 1: OR, clear bits keep"},
        {0xA5, 0x00, 0, 8, 2, 0xF0, {0xC0, 0, 0xC0, 0, 0, 0xC0, 0, 0xC0}, "mode 2: AND, clear bits 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t bits[2] = {c.bits0, c.bits1};
        const uint8_t value = 200;
        // Two spare bytes after the row must keep their value, showing that no more than width
        // pixels are written.
        std::vector<uint8_t> d(c.width + 2, c.before);
        // Destination stride width + 2, then the bits, the offset, a bit-row stride of 2 bytes,
        // the width, and a count equal to the width so that exactly one row is written.
        ASSERT_EQ(unpack_bin_to_1x8(d.data(), &value, c.width + 2, bits, c.off, 2, c.width, c.width, c.mode), 0);
        for (uint32_t x = 0; x < c.width; ++x)
            EXPECT_EQ(d[x], c.want[x]) << x;
        EXPECT_EQ(d[c.width], c.before);
        EXPECT_EQ(d[c.width + 1], c.before);
    }
    // Mode 2 with a 0x3C value on 0xF0 under a set bit: 0x30.
    const uint8_t one = 0x80, v3c = 0x3C;
    uint8_t px = 0xF0;
    // A set bit in mode 2 gives 0x3C & 0xF0 = 0x30.
    ASSERT_EQ(unpack_bin_to_1x8(&px, &v3c, 1, &one, 0, 1, 1, 1, 2), 0);
    EXPECT_EQ(px, 0x30);
    // Three 16-bit words 100, 200, 300 in mode 0.
    const uint16_t value3[3] = {100, 200, 300};
    // 0x40 is the second-highest bit, so only pixel 1 is set.
    const uint8_t bits = 0x40;  // pixel 1 set
    std::vector<uint16_t> d(6, 0xEEEE);
    // A destination stride of 12 bytes holds two three-word pixels; pixel 0 is clear, so mode 0
    // writes zeros there.
    ASSERT_EQ(unpack_bin_to_3x16(d.data(), value3, 12, &bits, 0, 1, 2, 2, 0), 0);
    EXPECT_EQ(d, (std::vector<uint16_t>{0, 0, 0, 100, 200, 300}));
}

TEST(Unpack, RefusalsBeforeWritingAndEmptyCounts)
{
    // Every bit is set, so any row that is written changes the destination.
    uint8_t bits[16];
    std::memset(bits, 0xFF, sizeof bits);
    // Large enough for the widest pixel value, five words for the Nx16 member.
    const uint8_t value[40] = {1, 2, 3, 4, 5, 6, 7, 8};
    using Fn = std::function<int(void*, uint32_t off, uint32_t width, uint64_t count, uint32_t mode)>;
    // Each member is wrapped with a destination stride of 64, a bit-row stride of 8 and N = 5 for
    // the any-count members.
    const std::pair<const char*, Fn> members[] = {
        {"1x8", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_1x8(d, value, 64, bits, o, 8, w, c, m); }},
        {"3x8", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_3x8(d, value, 64, bits, o, 8, w, c, m); }},
        {"4x8", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_4x8(d, value, 64, bits, o, 8, w, c, m); }},
        {"Nx8", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_Nx8(d, 5, value, 64, bits, o, 8, w, c, m); }},
        {"1x16", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_1x16(d, value, 64, bits, o, 8, w, c, m); }},
        {"3x16", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_3x16(d, value, 64, bits, o, 8, w, c, m); }},
        {"4x16", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_4x16(d, value, 64, bits, o, 8, w, c, m); }},
        {"Nx16", [&](void* d, uint32_t o, uint32_t w, uint64_t c, uint32_t m) { return unpack_bin_to_Nx16(d, 5, value, 64, bits, o, 8, w, c, m); }},
    };
    for (const auto& [name, fn] : members) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> d(64 * 2, 0xEE);
        const std::vector<uint8_t> untouched = d;
        // Modes 3 and above are refused with KZ_ERR_NOT_SUPPORTED.
        for (uint32_t mode : {3u, 4u, 0xFFFFFFFFu})
            EXPECT_EQ(fn(d.data(), 0, 4, 8, mode), KZ_ERR_NOT_SUPPORTED);
        EXPECT_EQ(fn(d.data(), 9, 4, 8, 3), KZ_ERR_NOT_SUPPORTED);  // the mode is tested first
        // Offsets from 8 up are refused; the bit offset must lie within the first byte.
        for (uint32_t off = 8; off <= 31; ++off)
            EXPECT_EQ(fn(d.data(), off, 4, 8, 0), KZ_ERR_INVALID_ARG) << off;
        EXPECT_EQ(fn(d.data(), 0xFFFFFFFFu, 4, 8, 1), KZ_ERR_INVALID_ARG);
        EXPECT_EQ(fn(d.data(), 0, 4, 3, 0), 0);  // count below the width: no row
        EXPECT_EQ(fn(d.data(), 0, 0, 8, 0), 0);  // width 0: no row
        EXPECT_EQ(d, untouched);
        // A 64-bit count: rows = count / width in 64 bits (2^32 + 3 pixels of
        // width 2^31 + 2 would be 1 row; here, 2 rows of 4 and a remainder).
        EXPECT_EQ(fn(d.data(), 0, 4, 9, 0), 0);
        // Count 9 at width 4 gives 2 rows with one pixel left over, computed as a 64-bit quotient,
        // so the destination changes.
        EXPECT_NE(d, untouched);
    }
}

// Unpacked rows ending at the end of their allocations, for every offset and
// a range of widths: exactly ceil((offset + width) / 8) bytes of each bit row
// are read and width pixels written.
TEST(Unpack, RowsEndingAtTheEndOfTheirBuffers)
{
    kzt::ForEachIsa([] {
    for (uint32_t pb : {1u, 3u, 4u, 2u, 6u, 8u, 5u, 10u})
        for (uint32_t off = 0; off < 8; ++off)
            for (uint32_t w : {1u, 7u, 8u, 9u, 17u, 64u, 67u, 200u}) {
                // bs is the exact bit-row length ceil((off + w) / 8): offset 7 with width 9 gives
                // 2 bytes.
                const uint32_t bs = (off + w + 7) / 8, rows = 3;
                // Both buffers are sized exactly, so the last bit row and the last pixel row end
                // at their allocations.
                Buffer bits(size_t(bs) * rows), d(size_t(w) * pb * rows);
                for (size_t i = 0; i < bits.bytes; ++i)
                    bits.data()[i] = uint8_t(i * 151 + 7);
                std::vector<uint8_t> value(pb);
                for (uint32_t j = 0; j < pb; ++j)
                    value[j] = uint8_t(0xA0 + j);
                for (uint32_t mode = 0; mode < 3; ++mode) {
                    // Prefilled with 0x5A, the background that mode 1 keeps under clear bits.
                    std::memset(d.data(), 0x5A, d.bytes);
                    int r;
                    // Three full rows of w pixels.
                    const uint64_t count = uint64_t(w) * rows;
                    switch (pb) {
                    case 1: r = unpack_bin_to_1x8(d.data(), value.data(), w, bits.data(), off, bs, w, count, mode); break;
                    case 3: r = unpack_bin_to_3x8(d.data(), value.data(), 3 * w, bits.data(), off, bs, w, count, mode); break;
                    case 4: r = unpack_bin_to_4x8(d.data(), value.data(), 4 * w, bits.data(), off, bs, w, count, mode); break;
                    case 5: r = unpack_bin_to_Nx8(d.data(), 5, value.data(), 5 * w, bits.data(), off, bs, w, count, mode); break;
                    case 2: r = unpack_bin_to_1x16(d.data(), value.data(), 2 * w, bits.data(), off, bs, w, count, mode); break;
                    case 6: r = unpack_bin_to_3x16(d.data(), value.data(), 6 * w, bits.data(), off, bs, w, count, mode); break;
                    case 8: r = unpack_bin_to_4x16(d.data(), value.data(), 8 * w, bits.data(), off, bs, w, count, mode); break;
                    default: r = unpack_bin_to_Nx16(d.data(), 5, value.data(), 10 * w, bits.data(), off, bs, w, count, mode); break;
                    }
                    ASSERT_EQ(r, 0);
                    for (uint32_t row = 0; row < rows; ++row)
                        for (uint32_t x = 0; x < w; ++x) {
                            const uint32_t i = off + x;
                            // Reference bit, high bit first, taken from the row's own bs-byte
                            // slice.
                            const bool b = (bits.data()[row * bs + i / 8] >> (7 - i % 8)) & 1;
                            for (uint32_t j = 0; j < pb; ++j) {
                                const uint8_t got = d.data()[(size_t(row) * w + x) * pb + j];
                                // Mode 0 writes the value or 0. Mode 1 ORs the value into 0x5A
                                // under set bits and keeps 0x5A under clear bits. Mode 2 ANDs the
                                // value with 0x5A under set bits and writes 0 under clear bits.
                                const uint8_t want = mode == 0 ? (b ? value[j] : 0)
                                                     : mode == 1 ? uint8_t(b ? (0x5A | value[j]) : 0x5A)
                                                                 : uint8_t(b ? (0x5A & value[j]) : 0);
                                ASSERT_EQ(got, want) << "pb " << pb << " off " << off << " w " << w << " mode " << mode
                                                     << " row " << row << " x " << x;
                            }
                        }
                }
            }
    });
}

}  // namespace kernels_compose_test
