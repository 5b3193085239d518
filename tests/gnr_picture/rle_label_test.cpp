/*
 * Tests labelling pictures into painted run-length objects. Results are checked against hand-built
 * blobs and, on random masks, against an independent flood fill in both 4- and 8-connectivity.
 * Also tested are painting objects back into pictures of several depths, grouping by sample value,
 * 1-bit input, and the compressed saved form against reference bytes made outside this code. Img
 * wraps an SKzPicBuf with sample access chosen by depth. FloodLabels numbers components in raster
 * order of their first pixel, so the labeller's ids must follow the same order. ExpectMatchesFlood
 * paints the labelled picture and compares every pixel.
 */
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "rle_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <cstring>
#include <vector>

namespace rle_label_test {

#include "rle_zlib_reference.inc"

using namespace rletest;
using API = CKzRLEPicBufAPI;

namespace {

// Owns one SKzRLEPicBuf for a test's scope, freed on destruction.
struct Pic {
    SKzRLEPicBuf p{};
    explicit Pic(bool painted = true, unsigned custom = 0) { API::Init(&p, custom, painted); }
    ~Pic() { API::Free(&p); }
};

// Owns a one-component picture of the given size and depth, freed on destruction.
struct Img {
    SKzPicBuf p{};
    Img(unsigned w, unsigned h, unsigned bits)
    {
        CKzPicBufAPI::Init(&p);
        EXPECT_EQ(CKzPicBufAPI::Reinit(&p, w, h, 0, bits, 1, true), KZ_OK);
    }
    ~Img() { CKzPicBufAPI::Free(&p); }
    // The element width follows uiBpc: bytes up to 8 bits, 16-bit words up to 16, so 12-bit
    // samples sit in words, else 32-bit words.
    unsigned Get(unsigned x, unsigned y) const
    {
        const u8* row = p.pData + size_t(y) * p.uiWidthBytes;
        if (p.uiBpc <= 8) return row[x];
        if (p.uiBpc <= 16) return reinterpret_cast<const u16*>(row)[x];
        return reinterpret_cast<const u32*>(row)[x];
    }
    // v is cut to the element width: in an 8-bit picture 258 is stored as 2.
    void Set(unsigned x, unsigned y, unsigned v)
    {
        u8* row = p.pData + size_t(y) * p.uiWidthBytes;
        if (p.uiBpc <= 8)
            row[x] = u8(v);
        else if (p.uiBpc <= 16)
            reinterpret_cast<u16*>(row)[x] = u16(v);
        else
            reinterpret_cast<u32*>(row)[x] = v;
    }
};

// The width comes from the first row's length. Each digit sets its value, and '.' leaves the
// sample unset.
Img FromText(const std::vector<const char*>& rows, unsigned bits = 8)
{
    Img img(unsigned(std::strlen(rows[0])), unsigned(rows.size()), bits);
    for (unsigned y = 0; y < rows.size(); ++y)
        for (unsigned x = 0; rows[y][x]; ++x)
            if (rows[y][x] != '.') img.Set(x, y, unsigned(rows[y][x] - '0'));
    return img;
}

// Independent labeller: breadth-first flood fill, components numbered in raster
// order of their first pixel.
std::vector<unsigned> FloodLabels(const Img& img, bool conn8, unsigned* count)
{
    const unsigned w = img.p.uiWidth, h = img.p.uiHeight;
    // Labels are stored row-major, and 0 marks background or not yet reached.
    std::vector<unsigned> lab(size_t(w) * h, 0);
    std::vector<std::pair<unsigned, unsigned>> stack;
    unsigned next = 0;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) {
            if (!img.Get(x, y) || lab[size_t(y) * w + x]) continue;
            // A new component is started only at an unlabelled non-zero pixel met in raster order,
            // which gives the raster numbering of first pixels.
            lab[size_t(y) * w + x] = ++next;
            stack.push_back({x, y});
            // Pixels are labelled when pushed, not when popped, so no pixel enters the stack
            // twice.
            while (!stack.empty()) {
                auto [cx, cy] = stack.back();
                stack.pop_back();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (!dx && !dy) continue;
                        // 4-connectivity skips the four diagonal neighbours.
                        if (!conn8 && dx && dy) continue;
                        // Computed as long so that a neighbour left of column 0 or above row 0 is
                        // negative, not a wrapped unsigned value.
                        const long nx = long(cx) + dx, ny = long(cy) + dy;
                        if (nx < 0 || ny < 0 || nx >= long(w) || ny >= long(h)) continue;
                        if (!img.Get(unsigned(nx), unsigned(ny)) || lab[size_t(ny) * w + nx]) continue;
                        lab[size_t(ny) * w + nx] = next;
                        stack.push_back({unsigned(nx), unsigned(ny)});
                    }
            }
        }
    *count = next;
    return lab;
}

// Paints the labelled picture into a 32-bit picture and compares with the flood fill.
void ExpectMatchesFlood(const Img& mask, bool conn8)
{
    Pic rle;
    // The labeller takes the neighbourhood as 8 or 4.
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, const_cast<SKzPicBuf*>(&mask.p), conn8 ? 8u : 4u), KZ_OK);
    unsigned count = 0;
    auto want = FloodLabels(mask, conn8, &count);
    EXPECT_EQ(+rle.p.uiObjectCount, count);
    Img out(mask.p.uiWidth, mask.p.uiHeight, 32);
    // Painting with value 0 writes each object's id, so the picture equals the flood labels only
    // if ids follow the same raster order.
    ASSERT_EQ(API::ConvertRLEToPicBuf(&out.p, &rle.p, 0), KZ_OK);
    size_t bad = 0;
    for (unsigned y = 0; y < mask.p.uiHeight; ++y)
        for (unsigned x = 0; x < mask.p.uiWidth; ++x)
            bad += out.Get(x, y) != want[size_t(y) * mask.p.uiWidth + x];
    EXPECT_EQ(bad, 0u);
    // Every object's box is the extent of its runs, with a row per y.
    for (SKzRLEObject* o = API::GetNextRLEObject(&rle.p, nullptr); o; o = API::GetNextRLEObject(&rle.p, o))
        EXPECT_EQ(+o->uiRowCount, unsigned(o->iBottom - o->iTop + 1));
}

} // namespace

// (0,0) and (1,1) touch at a corner. Columns 3 and 5 rise from row 3's run 3..5 as the arms of the
// U.
TEST(RleLabel, KnownMaskSerialisesToHandBuiltBytes)
{
    // Two pixels touching at a corner, a U whose arms join lower down, and a 12-bit sample.
    Img mask = FromText({
        "1.....",
        ".1.1.1",
        "...1.1",
        "...111",
    });
    Pic rle;
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, &mask.p, 8), KZ_OK);
    // Under 8-connectivity the corner pair is object 1, with box 0..1 by 0..1. The U is object 2,
    // with box 3..5 by 1..3.
    const auto want = Blob(3, 6, 4,
                           {{1, 0, 0, 1, 1, 0, {{0, {{0, 1}}}, {1, {{1, 1}}}}},
                            {2, 3, 1, 5, 3, 0, {{1, {{3, 1}, {5, 1}}}, {2, {{3, 1}, {5, 1}}}, {3, {{3, 3}}}}}});
    std::vector<uint8_t> got(API::SaveToMemory(&rle.p, nullptr));
    API::SaveToMemory(&rle.p, got.data());
    EXPECT_EQ(got, want);

    // With 4-connectivity the corner pair splits; ids follow the first pixel.
    Pic four;
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&four.p, &mask.p, 4), KZ_OK);
    const auto want4 = Blob(3, 6, 4,
                            {{1, 0, 0, 0, 0, 0, {{0, {{0, 1}}}}},
                             {2, 1, 1, 1, 1, 0, {{1, {{1, 1}}}}},
                             {3, 3, 1, 5, 3, 0, {{1, {{3, 1}, {5, 1}}}, {2, {{3, 1}, {5, 1}}}, {3, {{3, 3}}}}}});
    // The vector is resized to the second blob's size before filling.
    got.assign(API::SaveToMemory(&four.p, nullptr), 0);
    API::SaveToMemory(&four.p, got.data());
    EXPECT_EQ(got, want4);
}

TEST(RleLabel, SizesDepthsAndValues)
{
    struct Case {
        const char* name;
        unsigned bits, value, presetW, presetH;
        bool byValue;
        unsigned objects, width, height;
        kz_result rc;
    } cases[] = {
        {"non-zero 8 bit", 8, 0, 0, 0, false, 2, 6, 3, KZ_OK},
        {"12 bit read as words", 12, 0, 0, 0, false, 2, 6, 3, KZ_OK},
        {"value 2 only", 8, 2, 0, 0, true, 1, 6, 3, KZ_OK},
        {"value above the byte", 8, 258, 0, 0, true, 0, 6, 3, KZ_OK},
        {"16-bit value", 16, 0x1234, 0, 0, true, 1, 6, 3, KZ_OK},
        {"preset smaller", 8, 0, 3, 2, false, 1, 3, 2, KZ_OK},
        {"preset larger", 8, 0, 10, 10, false, 2, 6, 3, KZ_OK},
        {"deeper than 16", 32, 0, 0, 0, false, 0, 0, 0, KZ_ERR_NOT_SUPPORTED},
    };
    // Pixels set: (0,0)=1, (1,0)=1 or 0x1234 above 8 bits, and (4,2)=2. Non-zero labelling finds
    // two objects, the pair in row 0 and the lone (4,2).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Img img(6, 3, c.bits);
        img.Set(0, 0, 1);
        img.Set(1, 0, c.bits > 8 ? 0x1234 : 1);
        img.Set(4, 2, 2);
        Pic rle;
        // The preset size limits labelling when smaller, e.g. 3x2 leaves (4,2) out and gives one
        // object. A larger preset is replaced by the picture's 6x3.
        API::Reinit(&rle.p, c.presetW, c.presetH);
        const kz_result rc = c.byValue ? API::ConvertPicBufToPaintedRLE(&rle.p, &img.p, c.value, 8)
                                       : API::ConvertPicBufToPaintedRLE(&rle.p, &img.p, 8);
        EXPECT_EQ(rc, c.rc);
        if (rc != KZ_OK) continue;
        EXPECT_EQ(+rle.p.uiObjectCount, c.objects);
        EXPECT_EQ(+rle.p.uiWidth, c.width);
        EXPECT_EQ(+rle.p.uiHeight, c.height);
        EXPECT_TRUE(rle.p.bPainted);
    }
    Img two(2, 2, 8);
    // Two components per pixel are refused.
    two.p.uiComp = 2;
    Pic rle;
    EXPECT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, &two.p, 8), KZ_ERR_FAILED);
    EXPECT_EQ(API::ConvertPicBufToPaintedRLE(nullptr, &two.p, 8), KZ_ERR_FAILED);
    EXPECT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, nullptr, 8), KZ_ERR_FAILED);
}

TEST(RleLabel, RandomMasksMatchFloodFill)
{
    std::mt19937 rng(12345);
    struct Case {
        unsigned w, h, percent;
    } cases[] = {{1, 1, 100}, {37, 23, 30}, {64, 64, 55}, {200, 3, 50}, {3, 200, 50}};
    for (const Case& c : cases)
        for (bool conn8 : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.percent << "% conn8=" << conn8);
            Img mask(c.w, c.h, 8);
            for (unsigned y = 0; y < c.h; ++y)
                for (unsigned x = 0; x < c.w; ++x)
                    if (rng() % 100 < c.percent) mask.Set(x, y, 1 + rng() % 200);
            ExpectMatchesFlood(mask, conn8);
        }
}

TEST(RleLabel, MaskWithManyRunsMatchesFloodFill)
{
    // Salt and pepper: well over 131072 runs.
    std::mt19937 rng(7);
    Img mask(1024, 600, 8);
    for (unsigned y = 0; y < 600; ++y)
        for (unsigned x = 0; x < 1024; ++x) mask.Set(x, y, rng() & 1);
    size_t runs = 0;
    // A run starts at each set pixel whose left neighbour is clear or that sits in column 0.
    for (unsigned y = 0; y < 600; ++y)
        for (unsigned x = 0; x < 1024; ++x) runs += mask.Get(x, y) != 0 && (x == 0 || mask.Get(x - 1, y) == 0);
    ASSERT_GT(runs, size_t(131072));
    Pic rle;
    API::Reinit(&rle.p, 0, 0);
    ExpectMatchesFlood(mask, true);
    ExpectMatchesFlood(mask, false);
}

TEST(RleLabel, RoundTripThroughCompressedBlob)
{
    std::mt19937 rng(99);
    Img mask(300, 200, 8);
    for (unsigned y = 0; y < 200; ++y)
        for (unsigned x = 0; x < 300; ++x) mask.Set(x, y, (rng() % 100) < 40 ? 255 : 0);
    Pic rle;
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, &mask.p, 8), KZ_OK);
    // Receives the compressed block's length.
    unsigned long len = 0;
    void* z = API::SaveToMemoryCompress(&rle.p, 6, 1, &len);
    ASSERT_NE(z, nullptr);
    Pic back;
    // The destination is given the source's 300x200 size before loading.
    API::Reinit(&back.p, 300, 200);
    EXPECT_EQ(API::LoadFromMemoryUncompress(&back.p, 1, z, len), KZ_OK);
    CKzAlloc::Free(z);
    EXPECT_TRUE(API::IsEqual(&rle.p, &back.p));
    unsigned count = 0;
    auto want = FloodLabels(mask, true, &count);
    // More than 300 components means ids beyond 255, so the labels are painted into a 16-bit
    // picture.
    ASSERT_GT(count, 300u);
    Img out(300, 200, 16);
    ASSERT_EQ(API::ConvertRLEToPicBuf(&out.p, &back.p), KZ_OK);
    size_t bad = 0;
    for (unsigned y = 0; y < 200; ++y)
        for (unsigned x = 0; x < 300; ++x) bad += out.Get(x, y) != want[size_t(y) * 300 + x];
    EXPECT_EQ(bad, 0u);
}

TEST(RleLabel, PaintingValuesAndChecks)
{
    // Objects 1, 2, 0, 256 and 257 each one pixel of row 0.
    Pic rle;
    // Ids 0, 256 and 257 sit beside ordinary ids, to show how each depth paints ids that do not
    // fit or are zero.
    MakePainted(&rle.p, 5, 1,
                {{1, 0, 0, 0, 0, 0, {{0, {{0, 1}}}}},
                 {2, 1, 0, 1, 0, 0, {{0, {{1, 1}}}}},
                 {0, 2, 0, 2, 0, 0, {{0, {{2, 1}}}}},
                 {256, 3, 0, 3, 0, 0, {{0, {{3, 1}}}}},
                 {257, 4, 0, 4, 0, 0, {{0, {{4, 1}}}}}});
    ASSERT_EQ(+rle.p.uiObjectCount, 5u);
    struct Case {
        unsigned bits, value;
        unsigned want[5];
    } cases[] = {
        {8, 0, {1, 2, 255, 255, 1}},
        {12, 0, {1, 2, 4095, 256, 257}},
        {32, 0, {1, 2, 0xFFFFFFFFu, 256, 257}},
        {8, 7, {7, 7, 7, 7, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Img out(6, 2, c.bits);
        // (5,1) lies outside every object, so finding 0 there shows the picture is cleared before
        // painting.
        out.Set(5, 1, 3); // cleared first
        ASSERT_EQ(API::ConvertRLEToPicBuf(&out.p, &rle.p, c.value), KZ_OK);
        for (unsigned x = 0; x < 5; ++x) EXPECT_EQ(out.Get(x, 0), c.want[x]) << x;
        EXPECT_EQ(out.Get(5, 1), 0u);
    }
    // The picture is 4 wide, narrower than the 5-wide run picture: the call is refused and the
    // sample at (0,0) stays 9.
    Img narrow(4, 1, 8);
    narrow.Set(0, 0, 9);
    EXPECT_EQ(API::ConvertRLEToPicBuf(&narrow.p, &rle.p, 0), KZ_ERR_FAILED);
    EXPECT_EQ(narrow.Get(0, 0), 9u);
    EXPECT_EQ(API::ConvertRLEToPicBuf(nullptr, &rle.p, 0), KZ_ERR_FAILED);
    // A run reaching past the picture (box and size claim less) is clipped.
    Pic wide;
    // The run starts at column 1 with length 1000, in a 3-wide picture.
    MakePainted(&wide.p, 3, 1, {{1, 0, 0, 1000, 0, 0, {{0, {{1, 1000}}}}}});
    ASSERT_EQ(+wide.p.uiObjectCount, 1u);
    Img small(3, 1, 8);
    ASSERT_EQ(API::ConvertRLEToPicBuf(&small.p, &wide.p, 0), KZ_OK);
    EXPECT_EQ(small.Get(0, 0), 0u);
    EXPECT_EQ(small.Get(2, 0), 1u);
    // Non-painted runs: depth's all-ones, 24 bits above 16.
    Pic np(false);
    API::Reinit(&np.p, 4, 1);
    np.p.pRuns = static_cast<SKzRLERun*>(CKzAlloc::Alloc(1, sizeof(SKzRLERun)));
    // One run in row 0 at column 1 with length 2, so columns 1 and 2 are set and column 3 is not.
    np.p.pRuns[0] = {0, 0, 1, 2};
    np.p.uiRunCount = 1;
    struct NpCase {
        unsigned bits, want;
    } npCases[] = {{12, 4095}, {32, 16777215}, {8, 255}};
    for (const NpCase& c : npCases) {
        Img out(4, 1, c.bits);
        ASSERT_EQ(API::ConvertRLEToPicBuf(&out.p, &np.p, 0), KZ_OK);
        EXPECT_EQ(out.Get(1, 0), c.want);
        EXPECT_EQ(out.Get(2, 0), c.want);
        EXPECT_EQ(out.Get(3, 0), 0u);
    }
}

TEST(RleLabel, GroupingByValue)
{
    struct Case {
        unsigned bits;
        unsigned lo, hi;
    } cases[] = {{8, 3, 7}, {16, 300, 7000}, {32, 70000, 0x80000000u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        Img img(6, 3, c.bits);
        img.Set(0, 0, c.hi); // two separate blobs of the higher value
        img.Set(5, 2, c.hi);
        img.Set(2, 1, c.lo);
        img.Set(3, 1, c.lo);
        // Without the value grouping, this pixel and the two low pixels would form one 8-connected
        // component.
        img.Set(4, 1, c.hi); // touches the lower value: still its own object
        Pic rle;
        ASSERT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &img.p), KZ_OK);
        // Pixels are grouped by value, not by contact: the three separate high pixels form one
        // object. The low value gets id 1 and the high value id 2, although a high pixel comes
        // first in raster order.
        const auto want = Blob(3, 6, 3,
                               {{1, 2, 1, 3, 1, 0, {{1, {{2, 2}}}}},
                                {2, 0, 0, 5, 2, 0, {{0, {{0, 1}}}, {1, {{4, 1}}}, {2, {{5, 1}}}}}});
        std::vector<uint8_t> got(API::SaveToMemory(&rle.p, nullptr));
        API::SaveToMemory(&rle.p, got.data());
        EXPECT_EQ(got, want);
    }
    // This overload gives no objects for 12-bit samples but still returns KZ_OK and sets the
    // width.
    Img twelve(4, 4, 12);
    twelve.Set(1, 1, 5);
    Pic rle;
    ASSERT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &twelve.p), KZ_OK);
    EXPECT_EQ(+rle.p.uiObjectCount, 0u);
    EXPECT_EQ(+rle.p.uiWidth, 4u);
    EXPECT_EQ(API::ConvertIndexedPicBufToPaintedRLE(nullptr, &twelve.p), KZ_ERR_FAILED);
}

TEST(RleLabel, BitPicturesLabelLikeBytes)
{
    std::mt19937 rng(5);
    // 45 columns need 6 bytes, so the stride of 8 leaves padding bytes filled with random data
    // too.
    const unsigned w = 45, h = 17, stride = 8;
    std::vector<uint8_t> bits(size_t(stride) * h);
    for (auto& b : bits) b = uint8_t(rng());
    SKzBinPicBuf bin{w, h, stride, unsigned(bits.size()), bits.data()};
    Img bytes(w, h, 8);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            if (bits[y * stride + x / 8] & (0x80 >> (x % 8))) bytes.Set(x, y, 1);
    Pic want, got, np(false), viaForm;
    // Three routes must agree: byte labelling, direct 1-bit labelling, and 1-bit to plain runs
    // then labelled.
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&want.p, &bytes.p, 8), KZ_OK);
    ASSERT_EQ(API::ConvertBinPicBufToPaintedRLE(&got.p, &bin), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&want.p, &got.p));
    ASSERT_EQ(API::ConvertPictureToRLE(&np.p, &bin), KZ_OK);
    EXPECT_FALSE(np.p.bPainted);
    ASSERT_EQ(API::ConvertRLEToPaintedRLE(&viaForm.p, &np.p), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&want.p, &viaForm.p));
    EXPECT_EQ(API::ConvertBinPicBufToPaintedRLE(&got.p, nullptr), KZ_ERR_FAILED);
}

TEST(RleLabel, BuilderMakesOneObjectPerLabel)
{
    for (unsigned bits : {8u, 16u, 32u}) {
        SCOPED_TRACE(bits);
        Img img(5, 3, bits);
        img.Set(0, 0, 4);
        img.Set(4, 2, 4); // not connected: still label 4
        img.Set(1, 1, 1);
        img.Set(2, 1, 1);
        img.Set(3, 0, 9); // above maxLabel: ignored
        Pic rle(true, 4);
        // With a maximum label of 5, the builder makes one object per label 1..5.
        ASSERT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &img.p, 5), KZ_OK);
        // Labels 2, 3 and 5 have no pixels, but each still gets an object with the empty starting
        // box.
        const Obj empty2{2, 2147483647, 2147483647, -2147483647 - 1, -2147483647 - 1, 0, {}};
        Obj empty3 = empty2, empty5 = empty2;
        empty3.id = 3;
        empty5.id = 5;
        const auto want = Blob(3, 5, 3,
                               {{1, 1, 1, 2, 1, 0, {{1, {{1, 2}}}}}, empty2, empty3,
                                {4, 0, 0, 4, 2, 0, {{0, {{0, 1}}}, {2, {{4, 1}}}}}, empty5},
                               4);
        std::vector<uint8_t> got(API::SaveToMemory(&rle.p, nullptr));
        API::SaveToMemory(&rle.p, got.data());
        EXPECT_EQ(got, want);
    }
    Img img(2, 2, 8);
    Pic rle;
    // The largest label 0xFFFFFFFF is refused.
    EXPECT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &img.p, 0xFFFFFFFFu), KZ_ERR_INVALID_ARG);
    // With a null destination this overload returns KZ_OK.
    EXPECT_EQ(API::ConvertIndexedPicBufToPaintedRLE(nullptr, &img.p, 3), KZ_OK);
    Img twelve(2, 2, 12);
    // Unlike the value-grouping overload, this one refuses 12-bit samples with KZ_ERR_INVALID_ARG.
    EXPECT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &twelve.p, 3), KZ_ERR_INVALID_ARG);
    // A maximum label of 0 gives no objects but still sets the width.
    ASSERT_EQ(API::ConvertIndexedPicBufToPaintedRLE(&rle.p, &img.p, 0), KZ_OK);
    EXPECT_EQ(+rle.p.uiObjectCount, 0u);
    EXPECT_EQ(+rle.p.uiWidth, 2u);
}

// The stored and compressed forms against Python: the blob built there record by
// record, and its deflate stream from Python's zlib, which that script checks
// inflates back to the blob.
TEST(RleLabel, CompressedFormMatchesPythonZlib)
{
    Img mask = FromText({
        "1.....",
        ".1.1.1",
        "...1.1",
        "...111",
    });
    Pic rle;
    ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&rle.p, &mask.p, 8), KZ_OK);
    // Reference bytes of the saved blob, built outside this code.
    const std::vector<uint8_t> raw(kRleZlibRaw, kRleZlibRaw + sizeof kRleZlibRaw);
    std::vector<uint8_t> got(API::SaveToMemory(&rle.p, nullptr));
    API::SaveToMemory(&rle.p, got.data());
    EXPECT_EQ(got, raw);

    unsigned long len = 0;
    auto* z = static_cast<uint8_t*>(API::SaveToMemoryCompress(&rle.p, 6, 1, &len));
    ASSERT_NE(z, nullptr);
    uint32_t word = 0;
    // The compressed block starts with a 4-byte word holding the uncompressed size, read in host
    // byte order.
    std::memcpy(&word, z, 4);
    EXPECT_EQ(word, raw.size());
    // The rest of the block is the deflate stream.
    const std::vector<uint8_t> ours(z + 4, z + len);
    CKzAlloc::Free(z);
    // Deflate output is fixed for one zlib release and level: with the release the
    // reference was made with, the streams are identical, so Python inflates ours.
    if (std::strcmp(zlibVersion(), kRleZlibVersion) == 0)
        EXPECT_EQ(ours, std::vector<uint8_t>(kRleZlibStream, kRleZlibStream + sizeof kRleZlibStream));
    else
        GTEST_LOG_(INFO) << "zlib " << zlibVersion() << " differs from the reference's " << kRleZlibVersion
                         << ": stream bytes not compared";

    // Python's stream, behind the length word, loads as the labelled picture.
    std::vector<uint8_t> blob(4);
    // A block for loading is built the same way: the length word followed by the reference stream.
    word = uint32_t(raw.size());
    std::memcpy(blob.data(), &word, 4);
    blob.insert(blob.end(), kRleZlibStream, kRleZlibStream + sizeof kRleZlibStream);
    Pic back;
    ASSERT_EQ(API::LoadFromMemoryUncompress(&back.p, 1, blob.data(), blob.size()), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&back.p, &rle.p));
}

}  // namespace rle_label_test
