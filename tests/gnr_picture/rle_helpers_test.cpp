/*
 * Tests the lower-level helpers behind run-length labelling. These are building one object record
 * from a 1-bit picture and measuring runs of equal values in a sample row. Also tested are
 * appending runs to per-label object blocks that grow, and the qsort comparators for runs and for
 * relation pairs. Records are compared byte for byte with Record from the support header, so field
 * layout and sizes are checked as well as contents.
 */
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "rle_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>

#include <vector>

namespace rle_helpers_test {

using namespace rletest;
using API = CKzRLEPicBufAPI;

TEST(RleHelpers, WholeBitPictureAsOneObject)
{
    struct Case {
        const char* name;
        // pixels lists the set pixels of a 10x7 1-bit picture.
        std::vector<std::pair<unsigned, unsigned>> pixels; // (x, y)
        std::vector<uint8_t> want;
    };
    // With no pixel the box keeps its starting extent: left and top at INT_MAX, right and bottom
    // at INT_MIN.
    const Obj empty{0, 2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1, 0, {}};
    const Case cases[] = {
        {"rows 2 and 5 only", {{3, 2}, {4, 2}, {7, 2}, {1, 5}},
         Record({0, 1, 2, 7, 5, 0, {{2, {{3, 2}, {7, 1}}}, {5, {{1, 1}}}}})},
        {"no pixels", {}, Record(empty)},
        {"last column", {{9, 0}}, Record({0, 9, 0, 9, 0, 0, {{0, {{9, 1}}}}})},
    };
    // obj is passed back into each call and freed once after the loop.
    SKzRLEObject* obj = nullptr;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes(2 * 7, 0);
        // 10 wide and 7 high, with a stride of 2 bytes per row, enough for 10 bits.
        SKzBinPicBuf bin{10, 7, 2, unsigned(bytes.size()), bytes.data()};
        // Bits are most significant first: x=9 falls in byte 1 with mask 0x80>>1 = 0x40.
        for (auto [x, y] : c.pixels) bytes[y * 2 + x / 8] |= uint8_t(0x80 >> (x % 8));
        ASSERT_EQ(API::ConvertBinPicBufToRLEObject(&obj, &bin), KZ_OK); // reuses the block
        const uint8_t* p = reinterpret_cast<const uint8_t*>(obj);
        // Only the record's first want.size() bytes are compared, and uiSize must equal that
        // record size.
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.want.size()), c.want);
        EXPECT_EQ(+obj->uiSize, c.want.size());
    }
    CKzAlloc::Free(obj);
    // 64 columns need 8 bytes per row, but the stride is 2, so the call is refused.
    SKzBinPicBuf bad{64, 4, 2, 8, nullptr};
    std::vector<uint8_t> few(8);
    bad.pData = few.data();
    EXPECT_EQ(API::ConvertBinPicBufToRLEObject(&obj, &bad), KZ_ERR_FAILED); // stride too small
    EXPECT_EQ(API::ConvertBinPicBufToRLEObject(nullptr, &bad), KZ_ERR_FAILED);
}

TEST(RleHelpers, RunByRunObjects)
{
    SKzPicBuf img;
    CKzPicBufAPI::Init(&img);
    ASSERT_EQ(CKzPicBufAPI::Reinit(&img, 3, 2, 0, 8, 1, true), KZ_OK);
    const uint8_t r0[] = {5, 5, 5}, r1[] = {5, 5, 7};
    std::memcpy(img.pData, r0, 3);
    std::memcpy(img.pData + img.uiWidthBytes, r1, 3);
    // Arguments are (picture, y, x), and the result is the length of the run of equal values from
    // x. Row 0 is 5,5,5, giving 3 from x=0 and 1 from x=2. Row 1 is 5,5,7, giving 2 from x=0. Row
    // 2 is outside the height and column 3 outside the width, and both give 0.
    EXPECT_EQ(find_RLE_FromPainted(&img, 0, 0), 3);
    EXPECT_EQ(find_RLE_FromPainted(&img, 0, 2), 1);
    EXPECT_EQ(find_RLE_FromPainted(&img, 1, 0), 2);
    EXPECT_EQ(find_RLE_FromPainted(&img, 2, 0), 0);
    EXPECT_EQ(find_RLE_FromPainted(&img, 0, 3), 0);
    CKzPicBufAPI::Free(&img);

    // Run with and without custom bytes, which add directly to the record size.
    for (unsigned custom : {0u, 6u}) {
        SCOPED_TRACE(custom);
        // Blocks are indexed by label, and caps holds each block's allocated size. Both start
        // empty, so the first add for a label allocates.
        SKzRLEObject* objects[4] = {};
        unsigned caps[4] = {};
        // Arguments after caps are label, y, x and length. Three runs for label 3 go into rows 0
        // and 1; objects[0] is never touched.
        ASSERT_EQ(add_RLE_item_FromPainted(objects, caps, 3, 0, 1, 2, custom), KZ_OK);
        ASSERT_EQ(add_RLE_item_FromPainted(objects, caps, 3, 0, 5, 1, custom), KZ_OK);
        ASSERT_EQ(add_RLE_item_FromPainted(objects, caps, 3, 1, 0, 4, custom), KZ_OK);
        ASSERT_NE(objects[3], nullptr);
        EXPECT_EQ(objects[0], nullptr);
        // The block holds the runs and rows only: its box fields stay zero.
        const auto want = Record({3, 0, 0, 0, 0, 0, {{0, {{1, 2}, {5, 1}}}, {1, {{0, 4}}}}}, custom);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(objects[3]);
        EXPECT_EQ(std::vector<uint8_t>(p, p + want.size()), want);
        // With custom 6 the size grows by exactly 6.
        EXPECT_EQ(+objects[3]->uiSize, 36u + 16 + 8 + 16 + custom);
        // Many runs grow the block past its first 4096 bytes.
        for (unsigned i = 0; i < 1000; ++i)
            ASSERT_EQ(add_RLE_item_FromPainted(objects, caps, 3, 2 + i, 0, 1, custom), KZ_OK);
        // The 1000 added rows 2..1001, each with one run, plus rows 0 and 1, give 1002 rows. The
        // capacity still covers the used size.
        EXPECT_EQ(+objects[3]->uiRowCount, 1002u);
        EXPECT_GE(caps[3], objects[3]->uiSize);
        CKzAlloc::Free(objects[3]);
    }
}

TEST(RleHelpers, RunOrderingsForQsort)
{
    // Fields are a first field, then y, x and length. Run 3's y of 0x80000000 is the largest
    // unsigned but negative when read as signed.
    const SKzRLERun runs[] = {{2, 1, 5, 1}, {1, 3, 0, 1}, {1, 1, 7, 1}, {2, 0x80000000u, 1, 1}, {1, 1, 2, 1}};
    struct Case {
        const char* name;
        int (*cmp)(const void*, const void*);
        std::vector<uint32_t> order; // indexes into runs
    } cases[] = {
        {"label, y, x", compfunc_Object_YX, {4, 2, 1, 0, 3}},
        {"y, x", compfunc_YX, {4, 0, 2, 1, 3}},
        {"rectangle cut: y, x", compfunc_RLE_YX, {4, 0, 2, 1, 3}},
        {"y, x signed", compfunc_YX_signed, {3, 4, 0, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SKzRLERun> v(std::begin(runs), std::end(runs));
        std::qsort(v.data(), v.size(), sizeof(SKzRLERun), c.cmp);
        for (size_t i = 0; i < v.size(); ++i) {
            const SKzRLERun& want = runs[c.order[i]];
            EXPECT_EQ(std::memcmp(&v[i], &want, sizeof want), 0) << i;
        }
        // Even an element compared with itself does not give 0.
        EXPECT_NE(c.cmp(&runs[0], &runs[0]), 0); // never "equal"
    }
    unsigned rel[][2] = {{3, 9}, {4, 2}, {7, 1}};
    // The pairs end in the order {4,2}, {7,1}, {3,9}.
    std::qsort(rel, 3, sizeof rel[0], compare_relations);
    EXPECT_EQ(rel[0][0], 4u);
    EXPECT_EQ(rel[1][0], 7u);
    EXPECT_EQ(rel[2][1], 9u);
}

}  // namespace rle_helpers_test
