// Tone-curve builders: reference tables, the stated examples, layouts and
// refusals.
#include "gnr_picture/CKzHistoAPI.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/SKzLut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace lut_tone_test {

#include "lut_reference.inc"

namespace {

// Frees the LUT when the test ends, even after a failed ASSERT.
struct LutGuard {
    SKzLut lut;
    ~LutGuard() { SKzLut::Free(lut); }
};

// Maps the reference tables' kind numbers to the builders, 0 through 5. Any other value falls
// through to the exponential builder.
kz_result Build(SKzLut& lut, int kind, u8 comp, int x0, int y0, int x1, int y1, double g)
{
    switch (kind) {
    case 0: return SKzLut::CreateLinearTable(lut, comp, x0, y0, x1, y1);
    case 1: return SKzLut::CreateLinearTable2(lut, comp, x0, y0, x1, y1);
    case 2: return SKzLut::CreateGammaTable(lut, comp, x0, y0, x1, y1, g);
    case 3: return SKzLut::CreateGammaTable2(lut, comp, x0, y0, x1, y1, g);
    case 4: return SKzLut::CreateLogaritmicTable_1_1(lut, comp, x0, y0, x1, y1);
    default: return SKzLut::CreateExpTable_1_1(lut, comp, x0, y0, x1, y1);
    }
}

// Reads a flat table (one input, one output): 16-bit words when uiOutBpc is above 8, bytes
// otherwise, widened to u32 either way.
std::vector<u32> FlatValues(const SKzLut& lut)
{
    const size_t n = size_t(1) << lut.uiInBpc;
    std::vector<u32> out(n);
    for (size_t v = 0; v < n; ++v)
        out[v] = lut.uiOutBpc > 8 ? static_cast<const u16*>(lut.pLut)[v] : static_cast<const u8*>(lut.pLut)[v];
    return out;
}

// Uses the FNV-1a offset basis and prime, but folds each 32-bit entry in whole rather than byte by
// byte, so the reference hashes match only values hashed the same way.
u64 Fnv(const std::vector<u32>& values)
{
    u64 h = 0xcbf29ce484222325ull;
    for (u32 x : values)
        h = (h ^ x) * 0x100000001b3ull;
    return h;
}

TEST(LutTone, EveryEntryMatchesReference)
{
    // Each reference row gives a shape, a window and a gamma, plus the first, middle and last
    // entries and a hash of the whole table.
    for (const RefTone& c : kRefTones) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " bits " << c.inBits << "/" << c.outBits << " window "
                                        << c.x0 << "," << c.y0 << " - " << c.x1 << "," << c.y1 << " g " << c.gamma);
        LutGuard g;
        ASSERT_EQ(SKzLut::AllocSingle(g.lut, u8(c.inBits), u8(c.outBits)), 0);
        ASSERT_EQ(Build(g.lut, c.kind, 0, c.x0, c.y0, c.x1, c.y1, c.gamma), 0);
        const std::vector<u32> t = FlatValues(g.lut);
        EXPECT_EQ(t.front(), c.first);
        // The middle entry is number n/2; for example, entry 128 for an 8-bit input.
        EXPECT_EQ(t[t.size() / 2], c.mid);
        EXPECT_EQ(t.back(), c.last);
        EXPECT_EQ(Fnv(t), c.hash);
    }
}

// The stated examples on flat 8-bit tables: {entry, value} pairs.
TEST(LutTone, StatedExamples)
{
    struct Example {
        int kind, x0, y0, x1, y1;
        double g;
        std::vector<std::pair<int, u32>> entries;
    };
    // Entries of the linear ramp are consistent with truncation: entry 128 gives 64 * 255 / 128 =
    // 127.5, stored as 127, and entry 65 gives 1.99, stored as 1. The second linear form and the
    // second gamma form zero everything outside their windows. The linear form lets x1 go to 0
    // while the gamma form keeps 255 at x1.
    const Example examples[] = {
        {0, 64, 0, 192, 255, 1, {{0, 0}, {63, 0}, {64, 0}, {65, 1}, {128, 127}, {191, 253}, {192, 255}, {255, 255}}},
        {1, 64, 0, 192, 255, 1, {{63, 0}, {191, 253}, {192, 0}, {255, 0}}},
        // The gamma-1 drop: at x1 = 255 the ramp is the identity, which the
        // rounded reciprocal turns into 32 at 33.
        {2, 0, 0, 255, 255, 1, {{33, 32}, {34, 34}}},
        {3, 10, 0, 20, 255, 1, {{9, 0}, {0, 0}, {20, 255}, {21, 0}, {255, 0}}},
        {4, 0, 0, 256, 255, 1, {{0, 0}, {1, 31}, {2, 50}, {100, 212}, {254, 254}, {255, 254}}},
        {5, 0, 0, 256, 255, 1, {{0, 0}, {4, 0}, {100, 7}, {200, 76}, {255, 255}}},
        {5, 0, 9, 256, 9, 1, {{0, 0}, {100, 0}, {255, 0}}},  // y1 = y0: ramp entries 0
    };
    for (const Example& e : examples) {
        SCOPED_TRACE(e.kind);
        LutGuard g;
        // Every example uses a flat 8-bit to 8-bit table, built for component 0.
        ASSERT_EQ(SKzLut::AllocSingle(g.lut, 8, 8), 0);
        ASSERT_EQ(Build(g.lut, e.kind, 0, e.x0, e.y0, e.x1, e.y1, e.g), 0);
        const std::vector<u32> t = FlatValues(g.lut);
        for (auto [entry, value] : e.entries)
            EXPECT_EQ(t[size_t(entry)], value) << "entry " << entry;
    }
    // The 256-wide gamma window gives 32 at 34 by the formula.
    LutGuard g;
    // The same identity window widened to 256, to contrast with the gamma example whose x1 is 255.
    ASSERT_EQ(SKzLut::AllocSingle(g.lut, 8, 8), 0);
    ASSERT_EQ(SKzLut::CreateGammaTable(g.lut, 0, 0, 0, 256, 255, 1.0), 0);
    EXPECT_EQ(FlatValues(g.lut)[34], 32u);
}

TEST(LutTone, RefusalsLeaveTheTableUnchanged)
{
    struct Refusal {
        int kind;
        u8 inBits, inComps, outBits, outComps, comp;
        int x0, x1;
    };
    // The cases are: empty or reversed windows; logarithmic and exponential builders on three
    // outputs; component indices 4 and 100 on four inputs; the linear builder and the second gamma
    // form with comp 255 on four inputs; two inputs by two outputs; a 24-bit output; and a
    // zero-width logarithmic window. Each must return -4.
    const Refusal cases[] = {
        {0, 8, 1, 8, 1, 0, 50, 50},  {1, 8, 1, 8, 1, 0, 60, 50},   {2, 8, 1, 8, 1, 0, 5, 5},
        {3, 8, 1, 8, 1, 0, 9, 2},    {4, 8, 1, 8, 3, 0, 0, 256},   {5, 8, 1, 8, 3, 255, 0, 256},
        {2, 8, 4, 8, 1, 4, 0, 256},  {2, 8, 4, 8, 1, 100, 0, 256}, {0, 8, 4, 8, 1, 0, 0, 256},
        {3, 8, 4, 8, 1, 255, 0, 256}, {0, 8, 2, 8, 2, 0, 0, 256},  {2, 8, 1, 24, 1, 0, 0, 256},
        {4, 8, 1, 8, 1, 0, 0, 0},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << " " << int(c.inComps) << "x" << int(c.outComps) << " comp "
                                        << int(c.comp));
        LutGuard g;
        ASSERT_EQ(SKzLut::Alloc(g.lut, c.inBits, c.inComps, c.outBits, c.outComps), 0);
        const size_t bytes = SKzLut::TableBlockBytes(g.lut);
        // The data block's start in each of the three layouts Alloc makes. TableBlockBytes gives
        // its length.
        u8* block = c.inComps > 1 ? static_cast<u8***>(g.lut.pLut)[0][0]
                    : c.outComps > 1 ? static_cast<u8**>(g.lut.pLut)[0]
                                     : static_cast<u8*>(g.lut.pLut);
        // A 0x5A fill, so that any byte a refusing builder writes shows up.
        std::memset(block, 0x5A, bytes);
        EXPECT_EQ(Build(g.lut, c.kind, c.comp, c.x0, 0, c.x1, 255, 1.0), -4);
        for (size_t i = 0; i < bytes; ++i)
            ASSERT_EQ(block[i], 0x5A) << i;
    }
    SKzLut empty;  // no table
    // The shape fields are set but pLut is null, so the builder has no table to write.
    empty.uiInBpc = 8, empty.uiInComp = 1, empty.uiOutBpc = 8, empty.uiOutComp = 1;
    EXPECT_EQ(SKzLut::CreateLinearTable(empty, 0, 0, 0, 256, 255), -4);
}

TEST(LutTone, ComponentSelection)
{
    // Row-pointer LUT with three outputs: comp 1 fills the middle column only;
    // comp 3 and 255 fill every column.
    for (u8 comp : {u8(0), u8(1), u8(2), u8(3), u8(255)}) {
        SCOPED_TRACE(int(comp));
        LutGuard g;
        // Three 16-bit outputs per row, so rows are 6 bytes and entry v, column c is word 3v + c
        // of the block.
        ASSERT_EQ(SKzLut::AllocColor(g.lut, 8, 16), 0);
        u16* block = reinterpret_cast<u16*>(static_cast<u8**>(g.lut.pLut)[0]);
        std::fill(block, block + 3 * 256, u16(0xABCD));
        // The window 0..256 onto 0..256 gives the identity, so each filled word equals v.
        ASSERT_EQ(SKzLut::CreateLinearTable(g.lut, comp, 0, 0, 256, 256), 0);
        for (int v = 0; v < 256; ++v)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(block[3 * v + c], (comp >= 3 || comp == c) ? u16(v) : u16(0xABCD)) << v << " " << c;
    }
    // Per-component, one output: comp 255 fills all four tables, comp 2 one.
    for (u8 comp : {u8(2), u8(255)}) {
        LutGuard g;
        ASSERT_EQ(SKzLut::Alloc(g.lut, 8, 4, 8, 1), 0);
        u8*** comps = static_cast<u8***>(g.lut.pLut);
        // Gamma 2 over 0..255 maps 128 to 255 * (128/255)^2 = 64.25, stored as 64, and 255 to 255.
        // Tables of components not chosen keep Alloc's zeros.
        ASSERT_EQ(SKzLut::CreateGammaTable(g.lut, comp, 0, 0, 255, 255, 2.0), 0);
        for (int k = 0; k < 4; ++k) {
            const bool filled = comp == 255 || comp == k;
            EXPECT_EQ(comps[k][255][0], filled ? 255 : 0) << k;
            EXPECT_EQ(comps[k][128][0], filled ? 64 : 0) << k;
        }
    }
}

TEST(LutTone, WideLinearRampClampsToOutputRange)
{
    // Equal 16-bit depths: the ramp may reach 65536, which a word would store
    // as 0; it is held at 65535.
    LutGuard g;
    ASSERT_EQ(SKzLut::AllocSingle(g.lut, 16, 16), 0);
    // The output window is about twice the input window, so entry 1000 maps to 2000.
    ASSERT_EQ(SKzLut::CreateLinearTable(g.lut, 0, 0, 0, 65535, 65536 * 2), 0);
    const std::vector<u32> t = FlatValues(g.lut);
    EXPECT_EQ(t[65534], 65535u);
    EXPECT_EQ(t[65535], 65536u & 0xFFFF);  // the above region stores y1's low word
    EXPECT_EQ(t[1000], 2000u);
}

// Lays out comps rows of counter << bits bytes, one after another in counts. pHistData is the
// start of counts, so it coincides with row 0, and the histogram points into counts and rows
// rather than copying them.
SKzHisto MakeHisto(std::vector<u64>& counts, std::vector<void*>& rows, u32 bits, u32 comps, u32 counter)
{
    SKzHisto h{};
    h.pHistData = counts.data();
    rows.resize(comps);
    for (u32 c = 0; c < comps; ++c)
        rows[c] = reinterpret_cast<u8*>(counts.data()) + size_t(c) * (size_t(counter) << bits);
    h.ppHistRows = rows.data();
    h.uiCounterSize = counter;
    h.uiHistComp = comps;
    h.uiHistBpc = bits;
    return h;
}

TEST(LutTone, Equalising)
{
    // 256 u64 give room for 256 eight-byte counters; four-byte counters use only the first half.
    std::vector<u64> counts(256, 0);
    std::vector<void*> rows;
    auto* c32 = reinterpret_cast<u32*>(counts.data());
    // All 1000 counts go to one bin, number 100.
    c32[100] = 1000;
    SKzHisto h = MakeHisto(counts, rows, 8, 1, 4);
    LutGuard g;
    ASSERT_EQ(SKzLut::AllocSingle(g.lut, 8, 8), 0);
    // Entries that the equaliser leaves alone stay 0x77.
    std::memset(g.lut.pLut, 0x77, 256);
    // With one occupied bin, the test expects entries 0..100 to become 0, entries 101..254 to be
    // left untouched, and entry 255 to become 255.
    ASSERT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, 0, &h), 0);
    std::vector<u32> t = FlatValues(g.lut);
    for (int v = 0; v <= 100; ++v)
        EXPECT_EQ(t[size_t(v)], 0u) << v;
    for (int v = 101; v <= 254; ++v)
        EXPECT_EQ(t[size_t(v)], 0x77u) << v;
    EXPECT_EQ(t[255], 255u);

    // Two equal bins with 64-bit counters, into column 1 of a colour LUT.
    std::vector<u64> c64(3 * 256, 0);
    // Row 1 begins at element 256; each of bins 10 and 200 gets 2^40 counts, beyond any 32-bit
    // counter.
    c64[256 + 10] = 1ull << 40;
    c64[256 + 200] = 1ull << 40;
    SKzHisto h3 = MakeHisto(c64, rows, 8, 3, 8);
    LutGuard col;
    ASSERT_EQ(SKzLut::AllocColor(col.lut, 8, 8), 0);
    // comp 1 reads histogram row 1 and writes column 1. The expected column is 0 through bin 10,
    // 128 from 11 to 200, and 255 at the end.
    ASSERT_EQ(SKzLut::CreateEqualizingTable_1_1(col.lut, 1, &h3), 0);
    u8** r = static_cast<u8**>(col.lut.pLut);
    EXPECT_EQ(r[10][1], 0);
    EXPECT_EQ(r[11][1], 128);
    EXPECT_EQ(r[200][1], 128);
    EXPECT_EQ(r[255][1], 255);
    EXPECT_EQ(r[11][0], 0);  // other columns untouched
    // Column 3 does not exist in a three-output LUT.
    EXPECT_EQ(SKzLut::CreateEqualizingTable_1_1(col.lut, 3, &h3), -4);

    // No counts: identity.
    std::vector<u64> none(256, 0);
    // All counts zero: the expected result is the identity map.
    SKzHisto h0 = MakeHisto(none, rows, 8, 1, 8);
    ASSERT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, 0, &h0), 0);
    t = FlatValues(g.lut);
    for (u32 v = 0; v < 256; ++v)
        ASSERT_EQ(t[v], v);

    // Refusals.
    LutGuard wide;
    ASSERT_EQ(SKzLut::AllocSingle(wide.lut, 12, 12), 0);
    // A 12-bit LUT with an 8-bit histogram is refused, as are a null histogram and a counter size
    // of 2.
    EXPECT_EQ(SKzLut::CreateEqualizingTable_1_1(wide.lut, 0, &h), -4);  // 8-bit histogram
    EXPECT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, 0, nullptr), -4);
    SKzHisto bad = h;
    bad.uiCounterSize = 2;
    EXPECT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, 0, &bad), -4);
}

TEST(LutTone, EqualisingMatchesReference)
{
    for (const RefEqualiser& c : kRefEqualiser) {
        SCOPED_TRACE(testing::Message() << "bits " << c.bits << " counter " << c.counterSize << " bins " << c.count);
        const size_t n = size_t(1) << c.bits;
        std::vector<u64> counts(n, 0);  // room for 8-byte counters; 4-byte ones use half
        u32* c32 = reinterpret_cast<u32*>(counts.data());
        for (unsigned k = 0; k < c.count; ++k) {
            // kRefEqBins holds pairs of bin and count; this case's pairs start at index c.first.
            const u64 bin = kRefEqBins[2 * (c.first + k)], value = kRefEqBins[2 * (c.first + k) + 1];
            if (c.counterSize == 8)
                counts[bin] = value;
            else
                c32[bin] = u32(value);
        }
        std::vector<void*> rows;
        SKzHisto h = MakeHisto(counts, rows, u32(c.bits), 1, u32(c.counterSize));
        LutGuard g;
        ASSERT_EQ(SKzLut::AllocSingle(g.lut, u8(c.bits), u8(c.bits)), 0);
        // Entries deeper than 8 bits are 16-bit words, so the prefill is kept to 16 bits.
        const u32 mask = c.bits > 8 ? 0xFFFF : 0xFF;
        for (size_t v = 0; v < n; ++v) {
            // A varied prefill, (37v + 11) masked; entries the equaliser does not write stay
            // predictable and still count in the hash.
            const u32 fill = (u32(v) * 37 + 11) & mask;
            if (c.bits > 8)
                static_cast<u16*>(g.lut.pLut)[v] = u16(fill);
            else
                static_cast<u8*>(g.lut.pLut)[v] = u8(fill);
        }
        ASSERT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, 0, &h), 0);
        const std::vector<u32> t = FlatValues(g.lut);
        EXPECT_EQ(t[n / 2], c.mid);
        EXPECT_EQ(t.back(), c.last);
        EXPECT_EQ(Fnv(t), c.hash);
    }
}

// Real histograms shaped by CKzHistoAPI: a one-output LUT equalises by the
// first row of the block (the combined row of several components, not the row
// of component 0); a row-pointer LUT by the row of component comp.
TEST(LutTone, EqualisingPicksTheHistogramRow)
{
    // One histogram shape per case, plus the LUT it equalises into and the component it selects.
    struct Case {
        const char* name;
        unsigned comps, counterSize, bits, outputs;
        u8 comp;
        unsigned level;  // the single occupied bin of the row that must be read
    };
    const Case cases[] = {
        {"one component, 32-bit", 1, 4, 8, 1, 0, 50},
        {"three components, combined row, 32-bit", 3, 4, 8, 1, 0, 50},
        {"three components, combined row, 64-bit", 3, 8, 8, 1, 0, 50},
        {"two components, combined row, 12 bits", 2, 4, 12, 1, 0, 1000},
        {"three components, column 2 of a colour LUT", 3, 4, 8, 3, 2, 120},
        {"three components, column 0 of a colour LUT", 3, 8, 8, 3, 0, 90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SKzHisto h;
        CKzHistoAPI::Init(&h);
        SKzPicBufDesc d{};
        d.uiWidth = d.uiHeight = 16;
        d.uiBpc = u8(c.bits);
        d.uiComp = c.comps;
        // A real histogram of a 16 by 16 picture with 32-bit or 64-bit counters, cleared before
        // the bins are placed.
        ASSERT_EQ(c.counterSize == 4 ? CKzHistoAPI::Reinit32(&h, &d) : CKzHistoAPI::Reinit64(&h, &d), 0);
        CKzHistoAPI::ResetToZero(&h);
        const size_t n = size_t(1) << c.bits;
        // Writes a count at the histogram's counter width.
        auto put = [&](void* row, size_t bin, u64 value) {
            if (c.counterSize == 4)
                static_cast<u32*>(row)[bin] = u32(value);
            else
                static_cast<u64*>(row)[bin] = value;
        };
        // Decoys elsewhere: every row but the wanted one counts at n - 10.
        put(h.pHistData, c.outputs == 1 ? c.level : n - 10, 1000);
        // Skipped for a single component, so the count written at level in the first row stays the
        // only one.
        for (unsigned k = 0; k < c.comps && c.comps > 1; ++k)
            put(h.ppHistRows[k], c.outputs > 1 && k == c.comp ? c.level : n - 10, 1000);
        LutGuard g;
        if (c.outputs == 1)
            ASSERT_EQ(SKzLut::AllocSingle(g.lut, u8(c.bits), u8(c.bits)), 0);
        else
            ASSERT_EQ(SKzLut::AllocColor(g.lut, u8(c.bits), u8(c.bits)), 0);
        // Reads entry v of the selected column, or of the flat table.
        auto entry = [&](size_t v) -> u32 {
            if (c.outputs == 1)
                return c.bits > 8 ? static_cast<const u16*>(g.lut.pLut)[v] : static_cast<const u8*>(g.lut.pLut)[v];
            return static_cast<u8**>(g.lut.pLut)[v][c.comp];
        };
        // Fill every entry with 7 so that untouched entries show.
        if (c.outputs == 1)
            std::memset(g.lut.pLut, 7, n * (c.bits > 8 ? 2 : 1));
        else
            for (size_t v = 0; v < n; ++v)
                std::memset(static_cast<u8**>(g.lut.pLut)[v], 7, 3);
        ASSERT_EQ(SKzLut::CreateEqualizingTable_1_1(g.lut, c.comp, &h), 0);
        // Bins up to and including the occupied one map to 0.
        for (size_t v = 0; v <= c.level; ++v)
            ASSERT_EQ(entry(v), 0u) << v;
        // The entry just past the occupied bin keeps the 7 fill; 12-bit entries are two bytes of 7
        // each, which is 0x0707.
        EXPECT_EQ(entry(c.level + 1), c.bits > 8 ? 0x0707u : 7u);
        // The last entry maps to the top value, n - 1.
        EXPECT_EQ(entry(n - 1), u32(n - 1));
        // Releases the histogram blocks that Reinit32 or Reinit64 allocated.
        CKzHistoAPI::Free(&h);
    }
}

}  // namespace

}  // namespace lut_tone_test
