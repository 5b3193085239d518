// More dispatch cells: depth changes between every pair of {8, 12, 16, 20,
// 24} bits, histogram counting, and value mapping / extraction through LUTs,
// each against a scalar computation or the code the cell must give.
#include "gnr_picture/CKzPicMemAPI.h"
#include "gnr_picture/SKzLut.h"
#include "gnr_picture/internal/KzPicKernelFamilies.h"
#include "picmem_test_support.h"

#include <string>
#include <vector>

namespace picmem_cells2_test {

namespace {

using pict::Pic;

// Of these depths only 8, 12 and 16 satisfy Int16, so the 20- and 24-bit cells exercise the
// refusal paths of every kernel that is limited to 16 bits.
constexpr unsigned kBits[] = {8, 12, 16, 20, 24};
constexpr unsigned kComps[] = {1, 3, 4, 5};
// Each call gets the width kW and the total pixel count kW * kH, which is 92 here.
constexpr unsigned kW = 23, kH = 4;

// This is true exactly for 8..16 bits, so Int16(12) is true and Int16(20) is false.
bool Int16(unsigned b) { return b == 8 || (b >= 9 && b <= 16); }

TEST(PicMemCells, DepthByShiftsAndContainerChange)
{
    // When the build flag for these kernels is false, the whole test is skipped rather than
    // failed.
    if (!kKzPicHaveDepth)
        GTEST_SKIP() << "depth kernels not built yet";
    for (unsigned sb : kBits)
        for (unsigned db : kBits)
            for (unsigned comps : kComps) {
                SCOPED_TRACE(std::to_string(sb) + "->" + std::to_string(db) + " bits, " + std::to_string(comps));
                // `want` starts as a byte copy of `dst`, so bytes the call must not touch, and a
                // refused call, compare equal.
                Pic src(kW, kH, comps, sb, sb + comps), dst(kW, kH, comps, db, 50 + db), want = dst;
                // Shifts: equal depths copy; 8 and 9..16 in either direction.
                int code = 0;
                // Equal depths always copy, even at 24 bits, but differing depths are refused with
                // -2 unless both lie in 8..16. So 12->20 gives -2, while 20->20 and 8->16 give 0.
                if (sb != db && !(Int16(sb) && Int16(db)))
                    code = -2;
                if (code == 0)
                    for (unsigned r = 0; r < kH; ++r)
                        for (unsigned i = 0; i < kW * comps; ++i) {
                            const uint64_t v = src.get(r, i);
                            // Widening shifts left and narrowing shifts right. For example, 8->12
                            // turns 0xAB into 0xAB0, and 16->8 turns 0x1234 into 0x12.
                            want.put(r, i, db >= sb ? v << (db - sb) : v >> (sb - db));
                        }
                EXPECT_EQ(CKzPicMemAPI::ConvertBitDepthViaShifts(dst.data(), db, dst.stride, src.data(), sb, src.stride,
                                                                 comps, kW, kW * kH),
                          code);
                // When the cell is refused, `want` is left untouched, so this also checks that
                // nothing was written.
                EXPECT_TRUE(pict::SameBytes(dst, want));
                // Container change: the value moves unscaled, cut to the
                // destination container.
                Pic dst2(kW, kH, comps, db, 90 + db), want2 = dst2;
                // ChangeBitDepth is expected to return 0 for every pair of depths, 20 and 24
                // included, with no scaling.
                for (unsigned r = 0; r < kH; ++r)
                    for (unsigned i = 0; i < kW * comps; ++i)
                        want2.put(r, i, src.get(r, i));  // put keeps the container's low bytes
                EXPECT_EQ(CKzPicMemAPI::ChangeBitDepth(dst2.data(), db, dst2.stride, src.data(), sb, src.stride, comps,
                                                       kW, kW * kH),
                          0);
                EXPECT_TRUE(pict::SameBytes(dst2, want2));
            }
}

// Each sample is counted in its component's histogram, and GetHistogramEx also counts per-pixel
// means.
TEST(PicMemCells, HistogramCounting)
{
    // When the build flag for the histogram kernels is false, the test is skipped.
    if (!kKzPicHaveHisto)
        GTEST_SKIP() << "histogram kernels not built yet";
    for (unsigned bits : kBits)
        for (unsigned comps : kComps) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(comps) + " comps");
            Pic src(kW, kH, comps, bits, bits * 3 + comps);
            // The bin count is capped at 1 << 16 for 20 and 24 bits. Those cells are refused, so
            // the cap only sizes the buffers. 12 bits gives 4096 bins.
            const size_t bins = size_t(1) << (bits > 16 ? 16 : bits);
            std::vector<std::vector<uint32_t>> h(comps, std::vector<uint32_t>(bins, 0)), want = h;
            // The call receives one row pointer per component, and each pointer aims at that
            // component's vector in `h`.
            std::vector<void*> rows(comps);
            for (unsigned k = 0; k < comps; ++k)
                rows[k] = h[k].data();
            const int code = Int16(bits) ? 0 : -2;
            if (code == 0)
                for (unsigned r = 0; r < kH; ++r)
                    for (unsigned i = 0; i < kW * comps; ++i)
                        ++want[i % comps][src.get(r, i)];
            EXPECT_EQ(CKzPicMemAPI::GetHistogram(rows.data(), 4, src.data(), src.stride, comps, bits, kW, kW * kH), code);
            EXPECT_EQ(h, want);
            // With the intensity: one component counts there; several count
            // the integer mean of the pixel there too.
            std::vector<uint32_t> inten(bins, 0), wantInten(bins, 0);
            // The per-component histograms are cleared so that the later comparison with `want`
            // checks only the counts from the GetHistogramEx call.
            for (auto& v : h)
                std::fill(v.begin(), v.end(), 0);
            if (code == 0)
                for (unsigned r = 0; r < kH; ++r)
                    for (unsigned x = 0; x < kW; ++x) {
                        uint64_t s = 0;
                        for (unsigned k = 0; k < comps; ++k)
                            s += src.get(r, x * comps + k);
                        // The mean truncates. For example, samples 10, 11 and 13 sum to 34, and 34
                        // / 3 gives bin 11. With one component, the sample is its own bin.
                        ++wantInten[s / comps];
                    }
            EXPECT_EQ(CKzPicMemAPI::GetHistogramEx(rows.data(), inten.data(), 4, src.data(), src.stride, comps, bits, 1,
                                                   1, kW, kW * kH),
                      code);
            EXPECT_EQ(inten, wantInten);
            // The per-component histograms from the Ex call are compared only for more than one
            // component; with one component, only the intensity histogram is checked.
            if (code == 0 && comps > 1)
                EXPECT_EQ(h, want);
        }
}

// One-component values through a LUT into 1, 3, 4 or 5 components, and one
// component of a picture through a LUT into 8-bit pictures.
TEST(PicMemCells, MappingAndExtractionThroughLuts)
{
    // When the build flag for the LUT kernels is false, the test is skipped.
    if (!kKzPicHaveLutMap)
        GTEST_SKIP() << "LUT mapping kernels not built yet";
    for (unsigned bits : kBits)
        for (unsigned comps : kComps) {
            SCOPED_TRACE(std::to_string(bits) + " bits, " + std::to_string(comps) + " comps");
            // The table depth is capped at 16, so the 20- and 24-bit cells allocate a 65536-entry
            // table.
            const u8 lb = u8(bits > 16 ? 16 : bits);
            Pic src(kW, kH, 1, bits, bits + comps * 5);
            // Map: destination of the same depth, entry k of row v.
            SKzLut lut;
            // The arguments give input bits, input components, output bits and output components.
            // This table maps one 1-component value to `comps` output samples.
            ASSERT_EQ(SKzLut::Alloc(lut, lb, 1, lb, u8(comps)), 0);
            // sb is the bytes per output sample (1 for 8 bits, 2 for 12 or 16), e is the bytes per
            // entry, and n is the entry count. For example, 12 bits with 3 components gives sb 2,
            // e 6 and n 4096.
            const size_t sb = (lb + 7) / 8, e = comps * sb, n = size_t(1) << lb;
            // A one-component table is used flat. Otherwise pLut is an array of row pointers, and
            // the fill below treats the n * e bytes starting at row 0 as one block.
            uint8_t* block = comps == 1 ? static_cast<uint8_t*>(lut.pLut) : static_cast<uint8_t**>(lut.pLut)[0];
            for (size_t i = 0; i < n * e; ++i)
                block[i] = uint8_t(i * 37 + 11);
            // The table claims the picture's depth, which differs from the allocation depth only
            // for 20 and 24 bits. Both fields are set back to lb before Free.
            lut.uiInBpc = lut.uiOutBpc = u8(bits);
            Pic dst(kW, kH, comps, bits, 7), want = dst;
            const int code = Int16(bits) ? 0 : -2;
            if (code == 0)
                for (unsigned r = 0; r < kH; ++r)
                    for (unsigned x = 0; x < kW; ++x)
                        for (unsigned k = 0; k < comps; ++k) {
                            uint64_t v = 0;
                            // Value v's entry starts at byte v * e, and component k starts sb
                            // bytes later per component. Its sb raw bytes are copied into the low
                            // bytes of v.
                            std::memcpy(&v, block + src.get(r, x) * e + k * sb, sb);
                            want.put(r, x * comps + k, v);
                        }
            EXPECT_EQ(CKzPicMemAPI::MapValueToComponents(dst.data(), comps, bits, dst.stride, src.data(), bits,
                                                         src.stride, &lut, kW, kW * kH),
                      code);
            EXPECT_TRUE(pict::SameBytes(dst, want));
            lut.uiInBpc = lut.uiOutBpc = lb;
            SKzLut::Free(lut);

            // Extract: the last component of a `comps`-component picture
            // through a flat table into a one-component 8-bit picture.
            Pic multi(kW, kH, comps, bits, 3 * bits + comps), one(kW, kH, 1, 8, 5), wantOne = one;
            SKzLut flat;
            // This allocates a flat table of n entries with 8-bit outputs.
            ASSERT_EQ(SKzLut::AllocSingle(flat, lb, 8), 0);
            for (size_t v = 0; v < n; ++v)
                static_cast<uint8_t*>(flat.pLut)[v] = uint8_t(v * 13 + 1);
            flat.uiInBpc = u8(bits);
            if (code == 0)
                for (unsigned r = 0; r < kH; ++r)
                    for (unsigned x = 0; x < kW; ++x)
                        wantOne.put(r, x, uint8_t(multi.get(r, x * comps + comps - 1) * 13 + 1));
            EXPECT_EQ(CKzPicMemAPI::ExtractComponentViaLuts(one.data(), 1, 8, one.stride, multi.data(), comps, bits,
                                                            multi.stride, comps - 1, &flat, kW, kW * kH),
                      code);
            EXPECT_TRUE(pict::SameBytes(one, wantOne));
            // The allocation depth is restored before Free, mirroring the map case.
            flat.uiInBpc = lb;
            SKzLut::Free(flat);
        }
}

// Composition of 12-bit samples holding 0xFFFF never reads past the tables.
TEST(PicMemCells, HostileSamplesThroughComposition)
{
    // Seven components goes beyond kComps, to reach composition paths that the dispatch cells do
    // not cover.
    for (unsigned comps : {1u, 3u, 7u}) {
        Pic src(17, 3, comps, 12, 1), dst(17, 3, 3, 8, 2);
        // With every byte 0xFF, each 12-bit sample reads as 0xFFFF, far above the 4095 entries the
        // table covers.
        for (auto& b : src.bytes)
            b = 0xFF;
        SKzLut lut;
        // The table takes `comps` 12-bit inputs and gives three 8-bit outputs, matching the
        // 3-component 8-bit destination.
        ASSERT_EQ(SKzLut::Alloc(lut, 12, u8(comps), 8, 3), 0);
        // The count is 51, which is 17 pixels by 3 rows.
        EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), comps, 12, src.stride, &lut,
                                                  17, 51),
                  kKzPicHaveCompose ? 0 : -2);
        // The second call attaches a zero-filled under-exposure colour, so the path that consults
        // it also runs on the out-of-range samples.
        lut.pUnderExpColor = static_cast<SKzLutExpColor*>(std::calloc(1, SKzLut::kExpColorBytes));
        EXPECT_EQ(CKzPicMemAPI::MapComponentsMToN(dst.data(), 3, 8, dst.stride, src.data(), comps, 12, src.stride, &lut,
                                                  17, 51),
                  kKzPicHaveCompose ? 0 : -2);
        SKzLut::Free(lut);
    }
}

} // namespace

}  // namespace picmem_cells2_test
