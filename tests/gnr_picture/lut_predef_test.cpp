// Predefined palettes: exported tables, registry, look-ups and palette LUTs.
#include "gnr_picture/CKzPredefLUTs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace lut_predef_test {

#include "lut_reference.inc"

namespace {

// Owns a LUT for one test scope and frees it in the destructor, so the LUT is released even when
// an ASSERT leaves the test early.
struct LutGuard {
    SKzLut lut;
    ~LutGuard() { SKzLut::Free(lut); }
};

// Fills the palette registry; tests call it again and again because a repeated call must return 0
// and leave the registry as it was.
void Init() { ASSERT_EQ(SKzLut::InitPredefLuts(), 0); }

// Indexed by palette id. Slot 0 (Default) holds no exported table and id 12 (Rainbow Dark) has no
// slot, so only ids 1 to 11 can be compared with these pointers.
const u8* ExportedTables[] = {nullptr,          CA_Rainbow_Luts, CA_Iron_Luts,   GreenFire_Luts,
                              GreenFireBlue_Luts, RedFire_Luts,    RedHot_Luts,    MagentaHot_Luts,
                              Brown_Luts,       LemonHot_Luts,   YellowPale_Luts, CA_RainbowContrast_Luts};

TEST(LutPredefThreads, ConcurrentInitFillsOnce)
{
    std::vector<std::thread> threads;
    // Starts at -1, so a thread that never stored its result fails the check below.
    std::vector<int> results(8, -1);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] { results[size_t(t)] = SKzLut::InitPredefLuts(); });
    for (auto& th : threads)
        th.join();
    for (int r : results)
        EXPECT_EQ(r, 0);
    // Eight racing first fills must still leave exactly the 13 palettes, not a doubled or partial
    // list.
    EXPECT_EQ(SKzLut::GetPredefLutsCount(), 13u);
}

TEST(LutPredef, RegistryNamesIdsAndTables)
{
    Init();
    // Keeps the table pointers from the first fill, so the test can show that the second call
    // leaves every entry's table where it was.
    const std::vector<const u8*> before = [] {
        std::vector<const u8*> t;
        for (auto* e : SKzLut::vecPredefLuts)
            t.push_back(e->pTable);
        return t;
    }();
    Init();  // a second call changes nothing
    ASSERT_EQ(SKzLut::GetPredefLutsCount(), 13u);
    const wchar_t* names[] = {L"Default",   L"Rainbow",     L"Iron",        L"Green Fire",       L"Green Fire Blue",
                              L"Red Fire",  L"Red Hot",     L"Magenta Hot", L"Brown",            L"Lemon Hot",
                              L"Yellow Pale", L"Rainbow Contrast", L"Rainbow Dark"};
    for (u32 i = 0; i < 13; ++i) {
        SCOPED_TRACE(i);
        const auto* e = SKzLut::vecPredefLuts[i];
        // Registry position and palette id agree, so an id can serve as an index into
        // vecPredefLuts.
        EXPECT_EQ(int(e->eId), int(i));
        EXPECT_EQ(e->pTable, before[i]);
        CKzStringW name;
        ASSERT_EQ(SKzLut::GetPredefLutDescr(name, i), 0);
        EXPECT_EQ(std::wstring(name), names[i]);
        if (i >= 1 && i <= 11)
            EXPECT_EQ(e->pTable, ExportedTables[i]);  // the registry points at the exported tables
        else
            EXPECT_NE(e->pTable, nullptr);
        // No registry entry may share the custom palette's table, which the custom round-trip test
        // below relies on.
        EXPECT_NE(e->pTable, Custom_Luts);
    }
}

TEST(LutPredef, IndexBeyondRegistryIsRefusedWithoutThrowing)
{
    Init();
    CKzStringW name(L"kept");
    // Indices just past the last palette, one byte wide and all bits set; none may wrap round into
    // the registry.
    for (u32 index : {13u, 14u, 255u, 0xFFFFFFFFu}) {
        EXPECT_EQ(SKzLut::GetPredefLutDescr(name, index), -6);
        EXPECT_EQ(std::wstring(name), L"kept");
        LutGuard g;
        // A valid 8-bit colour LUT, so the -6 comes from the index alone and not from the LUT's
        // shape.
        ASSERT_EQ(SKzLut::AllocColor(g.lut, 8, 8), 0);
        EXPECT_EQ(SKzLut::CreatePredefLut(g.lut, index), -6);
    }
    // A palette without table is a grey ramp, positions and components clamped.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntryComp(13, 77, 1), 77u);
    // Palette -1 has no table either, so this reads the grey ramp, with position 300 clamped to
    // 255.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntryComp(-1, 300, 0), 255u);
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntryComp(1, 0, 7), 150u);  // comp 7 reads blue
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntryComp(1, 1000, 0), 255u);  // entry 255 of Rainbow
}

TEST(LutPredef, PalettesMatchReference)
{
    Init();
    for (int p = 0; p < 13; ++p) {
        SCOPED_TRACE(p);
        const u8* t = SKzLut::vecPredefLuts[size_t(p)]->pTable;
        // Each table holds 256 entries of three bytes, red, green and blue, so i / 3 is the entry
        // and i % 3 the channel.
        for (int i = 0; i < 768; ++i)
            ASSERT_EQ(int(t[i]), int(kRefPalettes[p][i])) << "entry " << i / 3 << " channel " << i % 3;
        for (u32 e = 0; e < 256; ++e)
            for (u32 c = 0; c < 3; ++c)
                ASSERT_EQ(CKzPredefLUTs::GetLUTEntryComp(p, e, c), kRefPalettes[p][3 * e + c]);
    }
}

// Entries the palette tables are defined by (red, green, blue).
TEST(LutPredef, StatedEntries)
{
    Init();
    struct Row {
        const u8* table;
        int entry;
        u8 r, g, b;
    };
    // Rainbow Dark and Default are not exported, so their tables come from the registry.
    const u8* dark = SKzLut::vecPredefLuts[12]->pTable;
    const u8* grey = SKzLut::vecPredefLuts[0]->pTable;
    const Row rows[] = {
        {CA_RainbowContrast_Luts, 64, 0, 255, 207}, {CA_RainbowContrast_Luts, 255, 255, 63, 255},
        {RedHot_Luts, 128, 255, 133, 0},            {YellowPale_Luts, 255, 255, 255, 204},
        {MagentaHot_Luts, 192, 255, 102, 255},      {GreenFireBlue_Luts, 64, 0, 85, 170},
        {RedFire_Luts, 0, 0, 0, 31},                {RedFire_Luts, 64, 146, 0, 210},
        {GreenFire_Luts, 64, 0, 153, 153},          {LemonHot_Luts, 192, 255, 255, 65},
        {Brown_Luts, 0, 9, 2, 2},                   {Brown_Luts, 255, 253, 246, 238},
        {CA_Iron_Luts, 128, 208, 15, 0},            {CA_Rainbow_Luts, 0, 99, 5, 150},
        {CA_Rainbow_Luts, 20, 63, 27, 174},         {CA_Rainbow_Luts, 192, 193, 155, 2},
        {dark, 0, 0, 0, 0},                         {dark, 1, 3, 1, 8},
        {dark, 10, 31, 13, 87},                     {dark, 19, 59, 25, 165},
        {dark, 20, 63, 27, 174},                    {dark, 128, 74, 210, 34},
        {grey, 77, 77, 77, 77},                     {Custom_Luts, 200, 200, 200, 200},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.entry);
        // Entry n starts at byte 3 * n; entry 20 of CA_Rainbow_Luts (bytes 60 to 62) and entry 20
        // of Rainbow Dark are both stated as 63, 27, 174.
        EXPECT_EQ(r.table[3 * r.entry], r.r);
        EXPECT_EQ(r.table[3 * r.entry + 1], r.g);
        EXPECT_EQ(r.table[3 * r.entry + 2], r.b);
    }
}

TEST(LutPredef, LutEntryPackingMatchesReference)
{
    Init();
    for (const RefLutEntry& c : kRefLutEntries) {
        SCOPED_TRACE(testing::Message() << c.n << " " << c.value << "/" << c.range << " max " << c.max);
        // Each reference row gives palette n, a position value out of range, the packed 24-bit
        // colour, and the colour scaled to max by the four-argument form.
        EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(c.n, c.value, c.range), c.packed);
        EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(c.n, c.value, c.range, c.max), c.scaled);
    }
}

TEST(LutPredef, LutEntryExamples)
{
    Init();
    // Entry 0 of Rainbow is 99, 5, 150, packed with red in the high byte as 0x63, 0x05, 0x96.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(1, 0, 256), 0x630596u);
    // Position 100 * 256 / 1000 = 25.6 falls to entry 25 of the grey ramp, which is 0x19 in each
    // channel.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(0, 100, 1000), 0x191919u);
    // With a maximum of 65536 each channel takes 16 bits, and 255 becomes 0xFF00, with red again
    // highest.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(0, 255, 256, 65536), 0xFF00FF00FF00ull);
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(1, 0, 256, 256), 0x630596ull);
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(0, 5, 0), 0u);  // range 0: entry 0
    // Far beyond 2^24 the position must not wrap round in 32 bits.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(0, 0x01000000u, 0x01000001u), 0xFFFFFFu);
    // 0x80000000 * 256 / 0xFFFFFFFF is a little over 128, giving entry 128 of the grey ramp, 0x80
    // per channel.
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntry(0, 0x80000000u, 0xFFFFFFFFu), 0x808080u);
}

TEST(LutPredef, CreatePredefLutFillsBlueGreenRed)
{
    Init();
    struct Case {
        u8 inBits;
        bool byId;
        u32 index;
    };
    // c.index also selects the reference palette, so ePredefLutIron and ePredefLutBrown must equal
    // their registry positions; input widths run from 1 to 16 bits.
    const Case cases[] = {{8, true, SKzLut::ePredefLutIron}, {8, false, 2}, {12, false, 12}, {1, false, 1},
                          {16, true, SKzLut::ePredefLutBrown}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.inBits) << " " << c.index);
        LutGuard g;
        ASSERT_EQ(SKzLut::AllocColor(g.lut, c.inBits, 8), 0);
        const int r = c.byId ? SKzLut::CreatePredefLutEx(g.lut, SKzLut::EKzPredefLut(c.index))
                             : SKzLut::CreatePredefLut(g.lut, c.index);
        ASSERT_EQ(r, 0);
        const size_t n = size_t(1) << c.inBits;
        u8** rows = static_cast<u8**>(g.lut.pLut);
        for (size_t v = 0; v < n; ++v) {
            // Input v maps to entry v * 256 / n; at 12 bits v = 4095 gives 255, and at 1 bit v = 1
            // gives 128.
            const size_t e = v * 256 / n;
            const u8* ref = &kRefPalettes[c.index][3 * e];
            // Each LUT row holds blue, green and red, the reverse of the palette's byte order.
            ASSERT_EQ(rows[v][0], ref[2]) << v;
            ASSERT_EQ(rows[v][1], ref[1]) << v;
            ASSERT_EQ(rows[v][2], ref[0]) << v;
        }
    }
    LutGuard g;
    ASSERT_EQ(SKzLut::AllocColor(g.lut, 8, 8), 0);
    ASSERT_EQ(SKzLut::CreatePredefLutEx(g.lut, SKzLut::ePredefLutIron), 0);
    const u8* e0 = static_cast<u8**>(g.lut.pLut)[0];
    const u8* e255 = static_cast<u8**>(g.lut.pLut)[255];
    EXPECT_EQ((std::vector<u8>{e0[0], e0[1], e0[2]}), (std::vector<u8>{0, 0, 40}));
    EXPECT_EQ((std::vector<u8>{e255[0], e255[1], e255[2]}), (std::vector<u8>{255, 255, 255}));
}

TEST(LutPredef, CreatePredefLutRefusesOtherShapes)
{
    Init();
    struct Shape {
        u8 inBits, inComps, outBits, outComps;
    };
    const Shape shapes[] = {{8, 1, 8, 1}, {8, 1, 16, 3}, {8, 2, 8, 3}, {8, 1, 8, 4}};
    for (const Shape& s : shapes) {
        LutGuard g;
        // Each shape differs from one input component with three 8-bit outputs in one respect:
        // mono output, 16-bit output, two inputs or four outputs.
        ASSERT_EQ(SKzLut::Alloc(g.lut, s.inBits, s.inComps, s.outBits, s.outComps), 0);
        // A nonzero block shows the table was allocated, so the -4 below reflects the refused
        // shape and not a missing table.
        const size_t bytes = SKzLut::TableBlockBytes(g.lut);
        EXPECT_EQ(SKzLut::CreatePredefLut(g.lut, 1), -4);
        EXPECT_EQ(SKzLut::CreatePredefLutEx(g.lut, SKzLut::ePredefLutRainbow), -4);
        EXPECT_GT(bytes, 0u);
    }
    SKzLut empty;
    empty.uiInBpc = 8, empty.uiInComp = 1, empty.uiOutBpc = 8, empty.uiOutComp = 3;  // no table
    // Even the accepted shape is refused with -4 when no table is allocated.
    EXPECT_EQ(SKzLut::CreatePredefLut(empty, 1), -4);
    LutGuard g;
    ASSERT_EQ(SKzLut::AllocColor(g.lut, 8, 8), 0);
    // Ids outside 0 to 12 give -9 through the id form, while CreatePredefLut answers a bad index
    // with -6.
    EXPECT_EQ(SKzLut::CreatePredefLutEx(g.lut, SKzLut::EKzPredefLut(13)), -9);
    EXPECT_EQ(SKzLut::CreatePredefLutEx(g.lut, SKzLut::EKzPredefLut(-1)), -9);
}

TEST(LutPredef, CustomPaletteRoundTripsAndStaysOutOfRegistry)
{
    Init();
    u8 saved[768];
    // The custom palette is global; it is saved here and restored at the end so that other tests
    // see it unchanged.
    CKzPredefLUTs::GetCustomLUTs(saved);
    u8 mine[768];
    // i * 7 + 3 wraps modulo 256; for example, i = 40 gives 283, stored as 27.
    for (int i = 0; i < 768; ++i)
        mine[i] = u8(i * 7 + 3);
    // Written through SKzLut and read back through CKzPredefLUTs, so both must reach the same
    // custom table.
    SKzLut::SetCustomLut(mine);
    u8 back[768] = {};
    CKzPredefLUTs::GetCustomLUTs(back);
    EXPECT_EQ(std::memcmp(back, mine, 768), 0);
    // Setting the custom palette must leave all 13 registered tables equal to the reference.
    for (int p = 0; p < 13; ++p)
        EXPECT_EQ(std::memcmp(SKzLut::vecPredefLuts[size_t(p)]->pTable, kRefPalettes[p], 768), 0) << p;
    CKzPredefLUTs::SetCustomLUTs(saved);
    CKzPredefLUTs::GetCustomLUTs(back);
    EXPECT_EQ(std::memcmp(back, saved, 768), 0);
    CKzPredefLUTs::SetCustomLUTs(nullptr);  // ignored
    CKzPredefLUTs::GetCustomLUTs(nullptr);
}

TEST(LutPredef, ChangingAnExportedTableChangesTheRegisteredPalette)
{
    Init();
    const u8 old = CA_Iron_Luts[3 * 10];
    // The registry holds a pointer to CA_Iron_Luts, so the look-up sees the change at once. XOR
    // with 0x55 always changes the byte, and the old value is restored because every test shares
    // this table.
    CA_Iron_Luts[3 * 10] = u8(old ^ 0x55);
    EXPECT_EQ(CKzPredefLUTs::GetLUTEntryComp(SKzLut::ePredefLutIron, 10, 0), u32(old ^ 0x55));
    CA_Iron_Luts[3 * 10] = old;
}

}  // namespace

}  // namespace lut_predef_test
