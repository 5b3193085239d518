// LUT record: layouts, allocation failures, reuse and copying.
#include "gnr_picture/SKzLut.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lut_test {

namespace {

// Frees the LUT when the test ends, whatever happened.
struct LutGuard {
    // Default-constructed record: no table and no owned blocks until a test allocates into it.
    SKzLut lut;
    // Runs even when a failed ASSERT leaves the test body early, so a table allocated before the
    // failure is still released.
    ~LutGuard() { SKzLut::Free(lut); }
};

// Byte-by-byte scan; gives true for n == 0 because the loop never runs.
bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// The mask that Alloc leaves behind: equal to FULL_MASK, 129 bits long, with both end bits set,
// and bit 129 (one past the size) reading false.
bool MaskIsFull(SKzLut& lut)
{
    return lut.maskComp == CKzRangeMask::FULL_MASK && lut.maskComp.GetSize() == 129 && lut.maskComp.Get(0) &&
           lut.maskComp.Get(128) && !lut.maskComp.Get(129);
}

// A fresh record has no table, zero depths and counts, no mask bits, no colour or parametric
// blocks, and iPredefLut of -1.
TEST(Lut, NewRecordIsEmpty)
{
    SKzLut lut;
    EXPECT_EQ(lut.pLut, nullptr);
    // A single sum covers all four depth and count fields.
    EXPECT_EQ(lut.uiInBpc + lut.uiInComp + lut.uiOutBpc + lut.uiOutComp, 0);
    EXPECT_EQ(lut.maskComp.GetCount(-1), 0u);
    EXPECT_EQ(lut.pOverExpColor, nullptr);
    EXPECT_EQ(lut.pUnderExpColor, nullptr);
    EXPECT_EQ(lut.pParametric, nullptr);
    EXPECT_EQ(lut.iPredefLut, -1);
    SKzLut::Free(lut);  // nothing to release
    // A second Free on an already freed record must also do nothing harmful.
    SKzLut::Free(lut);
}

// Each layout: where the rows lie, zero fill, and single-block property.
struct LayoutCase {
    u8 inBits, inComps, outBits, outComps;
};

class LutLayout : public ::testing::TestWithParam<LayoutCase> {};

// There are three layouts. With one input and one output, pLut is the data block itself. With one
// input and several outputs, it is an array of n row pointers into one block. With several inputs,
// it is an array of inComps pointers into one array of inComps*n row pointers. In every layout the
// rows sit in a single zeroed block, component after component.
TEST_P(LutLayout, RowsLieInOneZeroedBlock)
{
    const LayoutCase c = GetParam();
    LutGuard g;
    ASSERT_EQ(SKzLut::Alloc(g.lut, c.inBits, c.inComps, c.outBits, c.outComps), 0);
    // Entries per input component: 8 bits give 256, 12 bits give 4096, and 0 bits give 1.
    const size_t n = size_t(1) << c.inBits;
    // Bytes per entry: output bits rounded up to whole bytes, times the output count. For example,
    // 12 bits by 1 output is 2 bytes, and 16 bits by 5 outputs is 10 bytes.
    const size_t e = size_t(c.outComps) * ((c.outBits + 7) / 8);
    EXPECT_EQ(g.lut.uiInBpc, c.inBits);
    EXPECT_EQ(g.lut.uiOutComp, c.outComps);
    EXPECT_TRUE(MaskIsFull(g.lut));
    ASSERT_NE(g.lut.pLut, nullptr);
    // Only the data block is counted, not the pointer arrays. For the case {12, 4, 8, 3}: 4096 * 3
    // * 4 = 49152 bytes.
    EXPECT_EQ(SKzLut::TableBlockBytes(g.lut), n * e * c.inComps);
    EXPECT_FALSE(SKzLut::IsShared(g.lut));
    if (c.inComps == 1 && c.outComps == 1) {
        EXPECT_TRUE(AllZero(g.lut.pLut, n * e));
    } else if (c.inComps == 1) {
        // Single-input multi-output layout: one pointer per input value, each pointing at its row
        // of e bytes.
        auto** rows = static_cast<uint8_t**>(g.lut.pLut);
        for (size_t v = 0; v < n; ++v)
            ASSERT_EQ(rows[v], rows[0] + v * e) << v;
        EXPECT_TRUE(AllZero(rows[0], n * e));
    } else {
        // Per-component layout: comps[k][v] is the row for input value v of input component k.
        auto*** comps = static_cast<uint8_t***>(g.lut.pLut);
        uint8_t* block = comps[0][0];
        for (size_t k = 0; k < c.inComps; ++k) {
            // The row-pointer runs of the components lie one after another, n pointers apart, in
            // one array.
            ASSERT_EQ(comps[k], comps[0] + k * n);
            for (size_t v = 0; v < n; ++v)
                ASSERT_EQ(comps[k][v], block + k * n * e + v * e) << k << " " << v;
        }
        EXPECT_TRUE(AllZero(block, c.inComps * n * e));
    }
}

// The cases cover all three layouts, a 32-bit output (4-byte entries), five outputs, 12-bit
// entries padded to two bytes, and a 0-bit input with a single entry per component.
INSTANTIATE_TEST_SUITE_P(Layouts, LutLayout,
                         ::testing::Values(LayoutCase{8, 1, 8, 1}, LayoutCase{16, 1, 16, 1}, LayoutCase{12, 1, 32, 1},
                                           LayoutCase{8, 1, 8, 3}, LayoutCase{12, 1, 16, 5},
                                           LayoutCase{12, 4, 8, 3}, LayoutCase{8, 2, 12, 1},
                                           LayoutCase{0, 3, 8, 3}));

// Each refused shape returns its code and leaves no table, no colour or parametric blocks, and a
// full mask: -9 for a zero count, -4 for an input deeper than 16 bits or an output deeper than 32
// bits.
TEST(Lut, AllocRefusals)
{
    struct Case {
        u8 inBits, inComps, outBits, outComps;
        int code;
    } cases[] = {
        {8, 1, 8, 0, -9}, {8, 0, 8, 1, -9}, {17, 1, 8, 1, -4}, {8, 1, 33, 1, -4}, {255, 1, 8, 3, -4},
    };
    for (const Case& c : cases) {
        SKzLut lut;
        // A mask that is not full, so that a refusing Alloc can be seen to reset it anyway.
        lut.maskComp.Reset();
        lut.maskComp.Set(3, true);
        SKzLutExpColor fake{};
        lut.pOverExpColor = &fake;  // not released by Alloc, only forgotten
        lut.pUnderExpColor = &fake;
        // The stack object behind the colour pointers must not be touched; the checks below expect
        // Alloc to clear both pointers.
        EXPECT_EQ(SKzLut::Alloc(lut, c.inBits, c.inComps, c.outBits, c.outComps), c.code);
        EXPECT_EQ(lut.pLut, nullptr);
        EXPECT_EQ(lut.pOverExpColor, nullptr);
        EXPECT_EQ(lut.pUnderExpColor, nullptr);
        EXPECT_EQ(lut.pParametric, nullptr);
        EXPECT_TRUE(MaskIsFull(lut));
        // Free runs after the refusal; since Alloc cleared the colour pointers, it never reaches
        // the stack object.
        SKzLut::Free(lut);
    }
}

TEST(Lut, ShortcutsGiveFlatAndColourLayouts)
{
    LutGuard a, b;
    // The single shortcut gives one input and one output, so the table is flat: 4096 entries of
    // one byte each for a 12-bit input.
    ASSERT_EQ(SKzLut::AllocSingle(a.lut, 12, 8), 0);
    EXPECT_EQ(a.lut.uiInComp, 1);
    EXPECT_EQ(a.lut.uiOutComp, 1);
    EXPECT_EQ(SKzLut::TableBlockBytes(a.lut), 4096u);
    // The colour shortcut gives three outputs, so 8-bit rows are 3 bytes long and row 200 starts
    // 200 * 3 = 600 bytes in.
    ASSERT_EQ(SKzLut::AllocColor(b.lut, 8, 8), 0);
    EXPECT_EQ(b.lut.uiOutComp, 3);
    auto** rows = static_cast<uint8_t**>(b.lut.pLut);
    EXPECT_EQ(rows[200], rows[0] + 600);
}

TEST(Lut, SharedLayoutAndReuse)
{
    LutGuard g;
    ASSERT_EQ(SKzLut::Alloc(g.lut, 8, 3, 8, 3), 0);
    // Marks the last byte of the last component's table, so it can be checked whether a later call
    // keeps the contents.
    static_cast<uint8_t***>(g.lut.pLut)[2][255][2] = 7;
    // Same shape: kept with its contents.
    ASSERT_EQ(SKzLut::check_luts(g.lut, 8, 3, 8, 3), 0);
    EXPECT_EQ(static_cast<uint8_t***>(g.lut.pLut)[2][255][2], 7);
    // Another count: a zeroed table of the new shape.
    ASSERT_EQ(SKzLut::check_luts(g.lut, 8, 3, 8, 4), 0);
    // A new output count reallocates: rows are now 4 bytes and the whole 3 * 256 * 4 block is
    // zero.
    EXPECT_EQ(g.lut.uiOutComp, 4);
    EXPECT_TRUE(AllZero(static_cast<uint8_t***>(g.lut.pLut)[0][0], SKzLut::TableBlockBytes(g.lut)));
    // The spectral form replaces an unshared table by the shared one...
    g.lut.maskComp.Reset();
    g.lut.maskComp.Set(1, true);
    // Gives the record a parametric block before the spectral check.
    ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
    SKzLutParametric* par = g.lut.pParametric;
    // Converts the unshared table to the shared layout: every input component points at the same
    // row pointers, so one 256 by 4 table serves all three inputs.
    ASSERT_EQ(SKzLut::check_luts_spectral_ex(g.lut, 8, 3, 8, 4), 0);
    ASSERT_TRUE(SKzLut::IsShared(g.lut));
    auto*** comps = static_cast<uint8_t***>(g.lut.pLut);
    EXPECT_EQ(comps[0], comps[2]);
    // In the shared table, row 9 starts 9 * 4 = 36 bytes in.
    EXPECT_EQ(comps[0][9], comps[0][0] + 36);
    // One component's worth of data, 1024 bytes, instead of 3072.
    EXPECT_EQ(SKzLut::TableBlockBytes(g.lut), 256u * 4);
    // ... which Free released with the parametric block; the mask is kept.
    EXPECT_EQ(g.lut.pParametric, nullptr);
    (void)par;
    // Unlike check_luts, the spectral check does not reset the mask to full.
    EXPECT_TRUE(g.lut.maskComp.Get(1));
    EXPECT_FALSE(g.lut.maskComp.Get(0));
    // Written through component 1 and read back through component 2: both are the same memory, and
    // repeating the spectral check with the same shape keeps it.
    comps[1][5][3] = 9;
    ASSERT_EQ(SKzLut::check_luts_spectral_ex(g.lut, 8, 3, 8, 4), 0);
    EXPECT_EQ(static_cast<uint8_t***>(g.lut.pLut)[2][5][3], 9);
    // check_luts turns it back into the unshared layout.
    ASSERT_EQ(SKzLut::check_luts(g.lut, 8, 3, 8, 4), 0);
    // The unshared layout is back, and check_luts has reset the mask to full.
    EXPECT_FALSE(SKzLut::IsShared(g.lut));
    EXPECT_TRUE(MaskIsFull(g.lut));
}

TEST(Lut, OneInputLutIsKeptOnlyByTheUnsharedCheck)
{
    LutGuard g;
    // A single-input colour LUT, marked at row 1, column 0.
    ASSERT_EQ(SKzLut::AllocColor(g.lut, 8, 8), 0);
    static_cast<uint8_t**>(g.lut.pLut)[1][0] = 5;
    // Same shape: check_luts keeps the table and its contents.
    ASSERT_EQ(SKzLut::check_luts(g.lut, 8, 1, 8, 3), 0);
    EXPECT_EQ(static_cast<uint8_t**>(g.lut.pLut)[1][0], 5);
    // The spectral check reallocates even when the shape is the same, leaving zeros in place of
    // the mark.
    ASSERT_EQ(SKzLut::check_luts_spectral_ex(g.lut, 8, 1, 8, 3), 0);
    EXPECT_EQ(static_cast<uint8_t**>(g.lut.pLut)[1][0], 0);
    // The rebuilt table still has the one-input row layout, with a row stride of three outputs.
    EXPECT_EQ(static_cast<uint8_t**>(g.lut.pLut)[1], static_cast<uint8_t**>(g.lut.pLut)[0] + 3);
}

TEST(Lut, CustomSpectralKeepsParametricOnlyForTheSameCount)
{
    LutGuard g;
    // ReinitParametric sizes its block from uiInComp, so setting it to 4 first yields four records
    // with no table yet.
    g.lut.uiInComp = 4;
    ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
    SKzLutParametric* par = g.lut.pParametric;
    ASSERT_NE(par, nullptr);
    // Four inputs match the four records, so the existing parametric block is kept.
    ASSERT_EQ(SKzLut::CustomSpectralLutAlloc(g.lut, 8, 4, 8, 3), 0);
    EXPECT_EQ(g.lut.pParametric, par);
    SKzLut::Free(g.lut);
    EXPECT_EQ(g.lut.pParametric, nullptr);
    // Free kept uiInComp at 4, so this block again holds four records.
    ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
    // Five inputs: the four-record block would be read past its end.
    ASSERT_EQ(SKzLut::CustomSpectralLutAlloc(g.lut, 8, 5, 8, 3), 0);
    // Five inputs do not match the four-record block, so it is dropped rather than kept.
    EXPECT_EQ(g.lut.pParametric, nullptr);
    SKzLut::Free(g.lut);
    // After Free, zero inputs are refused with -9 and no table is made.
    EXPECT_EQ(SKzLut::CustomSpectralLutAlloc(g.lut, 8, 0, 8, 3), -9);
    EXPECT_EQ(g.lut.pLut, nullptr);
}

// Free must release the table, both colour blocks and the parametric block, while keeping the
// shape fields and iPredefLut.
TEST(Lut, FreeReleasesEverythingButKeepsCounts)
{
    SKzLut lut;
    ASSERT_EQ(SKzLut::Alloc(lut, 12, 4, 8, 3), 0);
    // Free takes these calloc'd colour blocks over along with the rest.
    lut.pOverExpColor = static_cast<SKzLutExpColor*>(std::calloc(1, SKzLut::kExpColorBytes));
    lut.pUnderExpColor = static_cast<SKzLutExpColor*>(std::calloc(1, SKzLut::kExpColorBytes));
    ASSERT_EQ(SKzLut::ReinitParametric(lut), 0);
    lut.iPredefLut = 4;
    SKzLut::Free(lut);  // the sanitizer preset reports anything left
    EXPECT_EQ(lut.pLut, nullptr);
    EXPECT_EQ(lut.pOverExpColor, nullptr);
    EXPECT_EQ(lut.pUnderExpColor, nullptr);
    EXPECT_EQ(lut.pParametric, nullptr);
    EXPECT_EQ(lut.uiInComp, 4);
    EXPECT_EQ(lut.iPredefLut, 4);
    // Free again on the released record must be harmless.
    SKzLut::Free(lut);
}

// Copy carries over the table bytes, the mask and a separate copy of the parametric block. The
// destination's colour pointer and iPredefLut are left as they were.
TEST(Lut, CopyTableMaskAndParametric)
{
    LutGuard s, d;
    ASSERT_EQ(SKzLut::Alloc(s.lut, 8, 2, 8, 3), 0);
    ASSERT_EQ(SKzLut::Alloc(d.lut, 8, 2, 8, 3), 0);
    auto*** sc = static_cast<uint8_t***>(s.lut.pLut);
    // Each byte gets k*31 + v*7 + o, so a misplaced row or column changes the value; for example,
    // k = 1, v = 2, o = 1 gives 46.
    for (int k = 0; k < 2; ++k)
        for (int v = 0; v < 256; ++v)
            for (int o = 0; o < 3; ++o)
                sc[k][v][o] = uint8_t(k * 31 + v * 7 + o);
    s.lut.maskComp.Reset();
    s.lut.maskComp.Set(1, true);
    ASSERT_EQ(SKzLut::ReinitParametric(s.lut), 0);
    // The third value lands in dGamma and the fourth in uiColor, which the checks below read back.
    s.lut.pParametric[0] = {1, 2, 3, 0x00112233};
    s.lut.pParametric[1] = {4, 5, 6, 0x00445566};
    auto* over = static_cast<SKzLutExpColor*>(std::calloc(1, SKzLut::kExpColorBytes));
    d.lut.pOverExpColor = over;
    d.lut.iPredefLut = 3;
    SKzLut::Copy(d.lut, s.lut);
    auto*** dc = static_cast<uint8_t***>(d.lut.pLut);
    // Compares all 2 * 256 * 3 = 1536 bytes of both blocks, starting at each block's first row.
    EXPECT_EQ(std::memcmp(dc[0][0], sc[0][0], 2 * 256 * 3), 0);
    EXPECT_EQ(d.lut.maskComp, s.lut.maskComp);
    ASSERT_NE(d.lut.pParametric, nullptr);
    // The destination gets its own parametric block, not the source's pointer.
    EXPECT_NE(d.lut.pParametric, s.lut.pParametric);
    EXPECT_EQ(d.lut.pParametric[1].dGamma, 6);
    EXPECT_EQ(d.lut.pParametric[1].uiColor, 0x00445566u);
    // The guard's Free on d releases this calloc'd block.
    EXPECT_EQ(d.lut.pOverExpColor, over);
    EXPECT_EQ(d.lut.iPredefLut, 3);
    // A source without a parametric block removes the destination's.
    SKzLut::FreeParametric(s.lut);
    // With no parametric block on the source, Copy frees the destination's block and clears the
    // pointer.
    SKzLut::Copy(d.lut, s.lut);
    EXPECT_EQ(d.lut.pParametric, nullptr);
}

TEST(Lut, CopyRefusesTablesThatDoNotHoldTheSource)
{
    // A shared destination holds one table; an unshared source holds three.
    LutGuard s, d, small;
    // Unshared source: three tables of 256 by 3 bytes, 2304 bytes in all.
    ASSERT_EQ(SKzLut::Alloc(s.lut, 8, 3, 8, 3), 0);
    ASSERT_EQ(SKzLut::CustomSpectralLutAlloc(d.lut, 8, 3, 8, 3), 0);
    std::memset(static_cast<uint8_t***>(s.lut.pLut)[0][0], 0xAB, 3 * 256 * 3);
    s.lut.maskComp.Reset();
    // Shared destination against an unshared source of the same counts: nothing is written, so the
    // destination's 768 bytes stay zero.
    SKzLut::Copy(d.lut, s.lut);
    EXPECT_TRUE(AllZero(static_cast<uint8_t***>(d.lut.pLut)[0][0], 256 * 3));
    EXPECT_EQ(d.lut.maskComp.GetSize(), 0u);  // untouched: never given a mask
    // Other counts, or no destination table: nothing happens.
    ASSERT_EQ(SKzLut::Alloc(small.lut, 8, 3, 8, 1), 0);
    SKzLut::Copy(small.lut, s.lut);
    // The source mask was reset to empty, so a full mask here shows that Copy did nothing.
    EXPECT_TRUE(MaskIsFull(small.lut));
    SKzLut empty;
    // A destination with no table gets none from Copy.
    SKzLut::Copy(empty, s.lut);
    EXPECT_EQ(empty.pLut, nullptr);
    // A shared source copies its single table into a shared destination.
    LutGuard s2;
    ASSERT_EQ(SKzLut::CustomSpectralLutAlloc(s2.lut, 8, 3, 8, 3), 0);
    static_cast<uint8_t***>(s2.lut.pLut)[0][255][2] = 77;
    SKzLut::Copy(d.lut, s2.lut);
    // Written through component 0 of the source and read through component 1 of the destination,
    // where all components share the one table.
    EXPECT_EQ(static_cast<uint8_t***>(d.lut.pLut)[1][255][2], 77);
}

TEST(Lut, ReinitParametricGivesOneRecordPerInput)
{
    LutGuard g;
    ASSERT_EQ(SKzLut::Alloc(g.lut, 8, 5, 8, 3), 0);
    // Five inputs give five parametric records.
    ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
    ASSERT_NE(g.lut.pParametric, nullptr);
    for (int i = 0; i < 5; ++i)  // the sanitizer preset catches a short block
        g.lut.pParametric[i].uiColor = 0x00FFFFFF;
    // A second call on a record that already has a block must succeed.
    ASSERT_EQ(SKzLut::ReinitParametric(g.lut), 0);
    SKzLut::FreeParametric(g.lut);
    EXPECT_EQ(g.lut.pParametric, nullptr);
}

} // namespace

}  // namespace lut_test
