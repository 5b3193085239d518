/*
 * Tests conversions between painted run-length pictures, which hold objects with ids, boxes and
 * per-row runs, and non-painted ones, which hold a flat run list plus a row index giving each
 * row's first run and count. Tests cover both directions, into another picture and in place.
 * Pictures are built with the rletest helpers (MakePainted, Obj, Blob) or row by row with the line
 * adders. They are checked by their run list, their row index, their object count, or the bytes
 * SaveToMemory writes. The Pic wrapper calls Init on construction and Free on destruction, so each
 * picture is released even when an ASSERT leaves a test early. Several cases check that a refused
 * conversion leaves both source and destination as they were.
 */
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "rle_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace rle_forms_test {

using namespace rletest;
using API = CKzRLEPicBufAPI;

namespace {

// Owns one SKzRLEPicBuf for a test's scope. painted picks the form; custom is handed to Init
// unchanged.
struct Pic {
    SKzRLEPicBuf p{};
    explicit Pic(bool painted = true, unsigned custom = 0) { API::Init(&p, custom, painted); }
    ~Pic() { API::Free(&p); }
};

// One run as row, first column and length; operator== lets gtest compare whole run vectors.
struct RunT {
    uint32_t y, x, len;
    bool operator==(const RunT& o) const { return y == o.y && x == o.x && len == o.len; }
};

// Copies pRuns[0..uiRunCount) in stored order, so equality with an expected vector checks the
// order as well as the runs.
std::vector<RunT> RunsOf(const SKzRLEPicBuf& p)
{
    std::vector<RunT> v;
    for (uint32_t i = 0; i < p.uiRunCount; ++i) v.push_back({p.pRuns[i].uiY, p.pRuns[i].uiX, p.pRuns[i].uiLength});
    return v;
}

} // namespace

TEST(RleForms, LineAdders)
{
    // line holds six samples, where any non-zero sample is set; want lists the runs expected for
    // row 0.
    struct Case {
        const char* name;
        std::vector<uint8_t> line;
        std::vector<RunT> want;
    } cases[] = {
        {"two runs, last reaches the end", {0, 1, 1, 0, 1, 1}, {{0, 1, 2}, {0, 4, 2}}},
        {"last column only", {0, 0, 0, 0, 0, 9}, {{0, 5, 1}}},
        {"full", {1, 1, 1, 1, 1, 1}, {{0, 0, 6}}},
        {"empty", {0, 0, 0, 0, 0, 0}, {}},
    };
    // Each case adds its line as row 0 from bytes and again as row 2 from 16-bit words, leaving
    // row 1 empty in between.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pic p(false);
        // A fresh 6x3 picture each time, so the row index has three rows and the run list starts
        // empty.
        API::Reinit(&p.p, 6, 3);
        auto line = c.line;
        ASSERT_EQ(addLine8ToNonPaintedRLE(&p.p, 0, line.data()), KZ_OK);
        EXPECT_EQ(RunsOf(p.p), c.want);
        EXPECT_EQ(p.p.pRowIndex[0].uiCount, c.want.size());
        // Set samples become 0x1000, whose low byte is zero, so the 16-bit adder finds them only
        // by reading the whole word.
        std::vector<uint16_t> wide(c.line.begin(), c.line.end());
        for (auto& s : wide) s = s ? 0x1000 : 0;
        ASSERT_EQ(addLine16ToNonPaintedRLE(&p.p, 2, wide.data()), KZ_OK);
        // Rows 0 and 2 hold the same runs, e.g. 2 + 2 = 4 for the first case.
        EXPECT_EQ(+p.p.uiRunCount, 2 * c.want.size());
        // Row 1 adds nothing, so row 2's runs start right after row 0's: for the first case
        // uiFirst is 2. The empty case has no runs to point at and is skipped.
        if (!c.want.empty()) EXPECT_EQ(p.p.pRowIndex[2].uiFirst, c.want.size());
    }
    // {1,0,1,0,0,0} gives two runs of length 1, at columns 0 and 2.
    Pic p(false);
    API::Reinit(&p.p, 6, 3);
    std::vector<uint8_t> line{1, 0, 1, 0, 0, 0};
    EXPECT_EQ(addLine8ToNonPaintedRLE(&p.p, 1, line.data()), KZ_OK);
    EXPECT_EQ(addLine8ToNonPaintedRLE(&p.p, 1, line.data()), KZ_ERR_FAILED); // again
    EXPECT_EQ(addLine8ToNonPaintedRLE(&p.p, 0, line.data()), KZ_ERR_FAILED); // out of order
    EXPECT_EQ(addLine8ToNonPaintedRLE(&p.p, 3, line.data()), KZ_ERR_FAILED); // out of range
    // Only the first add took effect: the three refused adds appended no runs.
    EXPECT_EQ(+p.p.uiRunCount, 2u);
    // Many runs: the list grows past its first block.
    Pic big(false);
    // Every even column of a 2000-wide row is set, so each row gives 1000 runs of length 1 and two
    // rows give 2000.
    API::Reinit(&big.p, 2000, 2);
    std::vector<uint8_t> comb(2000);
    for (size_t i = 0; i < comb.size(); i += 2) comb[i] = 1;
    ASSERT_EQ(addLine8ToNonPaintedRLE(&big.p, 0, comb.data()), KZ_OK);
    ASSERT_EQ(addLine8ToNonPaintedRLE(&big.p, 1, comb.data()), KZ_OK);
    EXPECT_EQ(+big.p.uiRunCount, 2000u);
    // The last run is row 1's final one, at column 1998.
    EXPECT_EQ(big.p.pRuns[1999].uiX, 1998u);
    // The capacity holds at least 16 bytes for each of the 2000 runs.
    EXPECT_GE(+big.p.uiRunBytes, 2000u * 16);
}

TEST(RleForms, PaintedToNonPaintedInterleavesRuns)
{
    Pic painted;
    // Two objects in a 12x4 picture: object 1 has runs in rows 0 and 2, object 2 in rows 0 and 3,
    // and their row-0 runs lie between each other.
    MakePainted(&painted.p, 12, 4,
                {{1, 0, 0, 9, 2, 0x40, {{0, {{0, 2}}}, {2, {{8, 2}}}}},
                 {2, 3, 0, 6, 3, 0, {{0, {{3, 1}, {5, 2}}}, {3, {{3, 4}}}}}},
                5);
    ASSERT_EQ(+painted.p.uiObjectCount, 2u);
    Pic np(false);
    ASSERT_EQ(API::ConvertRLEToNonPaintedRLE(&np.p, &painted.p), KZ_OK);
    EXPECT_FALSE(np.p.bPainted);
    EXPECT_EQ(+np.p.uiCustomDataBytes, 0u);
    // Runs of both objects merged and sorted by row, then column. Row 0 alternates owners: (0,2)
    // from object 1, then (3,1) and (5,2) from object 2.
    const std::vector<RunT> want{{0, 0, 2}, {0, 3, 1}, {0, 5, 2}, {2, 8, 2}, {3, 3, 4}};
    EXPECT_EQ(RunsOf(np.p), want);
    // Row 1 has no runs, but its uiFirst is 3, the position where its runs would start. That keeps
    // the firsts non-decreasing: 0, 3, 3, 4.
    const uint32_t counts[] = {3, 0, 1, 1}, firsts[] = {0, 3, 3, 4};
    for (int y = 0; y < 4; ++y) {
        EXPECT_EQ(np.p.pRowIndex[y].uiCount, counts[y]) << y;
        EXPECT_EQ(np.p.pRowIndex[y].uiFirst, firsts[y]) << y;
    }
    // In place gives the same.
    Pic same;
    // Copies the painted picture first so the in-place call, with the same picture as source and
    // destination, does not change the fixture.
    ASSERT_EQ(API::Copy(&same.p, &painted.p), KZ_OK);
    ASSERT_EQ(API::ConvertRLEToNonPaintedRLE(&same.p, &same.p), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&same.p, &np.p));
    // Back to painted: 8-connected components, ids in raster order.
    Pic back;
    // Labelling the merged runs finds components from the pixels, not from the old objects, so
    // object 2's two row-0 runs become separate objects.
    ASSERT_EQ(API::ConvertRLEToPaintedRLE(&back.p, &np.p), KZ_OK);
    EXPECT_TRUE(back.p.bPainted);
    EXPECT_EQ(+back.p.uiObjectCount, 5u); // (0,0) (3,0) (5,0) (8,2) (3,3): none touch
    EXPECT_FALSE(np.p.bPainted);          // source kept

    // One object to its own picture reaching from the origin.
    Obj o{7, 10, 20, 12, 25, 0, {{20, {{10, 3}}}, {25, {{11, 1}}}}};
    Pic one;
    MakePainted(&one.p, 40, 40, {o});
    Pic objPic(false);
    ASSERT_EQ(API::ConvertRLEObjectToNonPaintedRLE(&objPic.p, +one.p.pObjects), KZ_OK);
    EXPECT_EQ(+objPic.p.uiWidth, 13u);
    EXPECT_EQ(+objPic.p.uiHeight, 26u);
    EXPECT_EQ(RunsOf(objPic.p), (std::vector<RunT>{{20, 10, 3}, {25, 11, 1}}));
    EXPECT_EQ(API::ConvertRLEObjectToNonPaintedRLE(nullptr, +one.p.pObjects), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(API::ConvertRLEObjectToNonPaintedRLE(&objPic.p, nullptr), KZ_ERR_INVALID_ARG);
    // A right edge of -5 lies left of the left edge 10, so the box is invalid. The call is refused
    // and the destination keeps its earlier size.
    one.p.pObjects->iRight = -5;
    EXPECT_EQ(API::ConvertRLEObjectToNonPaintedRLE(&objPic.p, +one.p.pObjects), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(+objPic.p.uiWidth, 13u); // kept
}

TEST(RleForms, NonPaintedLabellingMatchesPictureLabelling)
{
    std::mt19937 rng(4242);
    struct Case {
        unsigned w, h, percent, bits;
    } cases[] = {{50, 40, 35, 8}, {33, 70, 60, 12}, {80, 5, 50, 8}, {10, 10, 0, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.percent << "%");
        SKzPicBuf img;
        CKzPicBufAPI::Init(&img);
        ASSERT_EQ(CKzPicBufAPI::Reinit(&img, c.w, c.h, 0, c.bits, 1, true), KZ_OK);
        for (unsigned y = 0; y < c.h; ++y) {
            if (y % 7 == 3) continue; // empty rows break components
            for (unsigned x = 0; x < c.w; ++x)
                if (rng() % 100 < c.percent) {
                    if (c.bits <= 8)
                        img.pData[size_t(y) * img.uiWidthBytes + x] = 1;
                    else
                        reinterpret_cast<uint16_t*>(img.pData + size_t(y) * img.uiWidthBytes)[x] = 0x800;
                }
        }
        Pic direct, np(false), viaPicture;
        // Labels the picture straight into painted objects with 8-connectivity, as the reference.
        ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&direct.p, &img, 8), KZ_OK);
        // ConvertPictureToRLE takes its form from the destination: the non-painted Pic gets plain
        // runs (157), and the painted one gets labelled objects equal to the direct result (159).
        ASSERT_EQ(API::ConvertPictureToRLE(&np.p, &img), KZ_OK);
        EXPECT_FALSE(np.p.bPainted);
        ASSERT_EQ(API::ConvertPictureToRLE(&viaPicture.p, &img), KZ_OK);
        EXPECT_TRUE(API::IsEqual(&direct.p, &viaPicture.p));
        // Serialising the non-painted picture stores its components.
        std::vector<uint8_t> a(API::SaveToMemory(&direct.p, nullptr)), b(API::SaveToMemory(&np.p, nullptr));
        API::SaveToMemory(&direct.p, a.data());
        API::SaveToMemory(&np.p, b.data());
        EXPECT_EQ(a, b);
        EXPECT_FALSE(np.p.bPainted);
        // The one-argument overload labels np in place.
        ASSERT_EQ(API::ConvertRLEToPaintedRLE(&np.p), KZ_OK);
        EXPECT_TRUE(API::IsEqual(&direct.p, &np.p));
        CKzPicBufAPI::Free(&img);
    }
}

TEST(RleForms, DiagonalRunsSerialiseAsOneObject)
{
    // Row 0 has a run at columns 0..1. Row 1 has runs at column 2, touching the first at a corner,
    // and at column 5, apart from both.
    Pic np(false);
    API::Reinit(&np.p, 6, 2);
    std::vector<uint8_t> r0{1, 1, 0, 0, 0, 0}, r1{0, 0, 1, 0, 0, 1};
    ASSERT_EQ(addLine8ToNonPaintedRLE(&np.p, 0, r0.data()), KZ_OK);
    ASSERT_EQ(addLine8ToNonPaintedRLE(&np.p, 1, r1.data()), KZ_OK);
    std::vector<uint8_t> got(API::SaveToMemory(&np.p, nullptr));
    API::SaveToMemory(&np.p, got.data());
    // The corner contact joins the first two runs into object 1, with box columns 0..2 and rows
    // 0..1. The column-5 run alone becomes object 2.
    EXPECT_EQ(got, Blob(3, 6, 2,
                        {{1, 0, 0, 2, 1, 0, {{0, {{0, 2}}}, {1, {{2, 1}}}}},
                         {2, 5, 1, 5, 1, 0, {{1, {{5, 1}}}}}}));
}

// Heights come from files: a blob loaded without a preset size may claim up to
// 2^32 rows, and the non-painted form indexes every row. Such heights are refused
// instead of allocated, and the input is kept.
TEST(RleForms, HugeHeightsAreRefusedNotAllocated)
{
    // 2^32-1, 2^31 and 2^24+1 rows are all refused, while 4096 rows is accepted below.
    const uint32_t heights[] = {0xFFFFFFFFu, 0x80000000u, (1u << 24) + 1};
    for (uint32_t h : heights) {
        SCOPED_TRACE(h);
        auto blob = Blob(3, 8, h, {{1, 2, 5, 4, 5, 0, {{5, {{2, 3}}}}}});
        Pic painted;
        // The painted form stores only objects, so loading accepts the huge height.
        ASSERT_EQ(API::LoadFromMemory(&painted.p, blob.data(), blob.size()), KZ_OK);
        ASSERT_EQ(+painted.p.uiHeight, h);

        Pic np(false);
        // A 3x3 destination with its own row index, to check that a refused conversion leaves it
        // whole.
        API::Reinit(&np.p, 3, 3);
        EXPECT_EQ(API::ConvertRLEToNonPaintedRLE(&np.p, &painted.p), KZ_ERR_FAILED);
        EXPECT_EQ(+np.p.uiHeight, 3u);
        EXPECT_TRUE(np.p.pRowIndex != nullptr);

        // In-place refusal keeps the picture painted, with its one object.
        EXPECT_EQ(API::ConvertRLEToNonPaintedRLE(&painted.p), KZ_ERR_FAILED);
        EXPECT_TRUE(painted.p.bPainted);
        EXPECT_EQ(+painted.p.uiObjectCount, 1u);

        // A non-painted picture cannot take such a height: Reinit leaves it empty.
        Pic direct(false);
        API::Reinit(&direct.p, 4, h);
        EXPECT_EQ(+direct.p.uiHeight, 0u);
        EXPECT_TRUE(direct.p.pRowIndex == nullptr);
    }

    // One object whose box reaches far down asks for a picture of that height.
    Pic far;
    // A small object whose bottom is then moved to 0x7FFFFFFE, so its own picture would need
    // 0x7FFFFFFF rows.
    MakePainted(&far.p, 8, 8, {{1, 0, 0, 1, 0, 0, {{0, {{0, 2}}}}}});
    ASSERT_EQ(+far.p.uiObjectCount, 1u);
    far.p.pObjects->iBottom = 0x7FFFFFFE;
    Pic objPic(false);
    EXPECT_EQ(API::ConvertRLEObjectToNonPaintedRLE(&objPic.p, +far.p.pObjects), KZ_ERR_FAILED);

    // Up to the bound the conversion works.
    auto ok = Blob(3, 8, 4096, {{1, 2, 5, 4, 5, 0, {{5, {{2, 3}}}}}});
    Pic tall;
    ASSERT_EQ(API::LoadFromMemory(&tall.p, ok.data(), ok.size()), KZ_OK);
    ASSERT_EQ(API::ConvertRLEToNonPaintedRLE(&tall.p), KZ_OK);
    // The object's single run (row 5, column 2, length 3) comes through unchanged.
    EXPECT_EQ(RunsOf(tall.p), (std::vector<RunT>{{5, 2, 3}}));
}

// Objects side by side or overlapping give a run list whose runs touch or overlap
// within a row. Labelled back, such runs are one stretch of pixels: the result is
// the labelling of the painted mask, object for object, with no pixel counted twice.
TEST(RleForms, TouchingAndOverlappingRunsLabelLikeThePaintedMask)
{
    // Each case is a list of objects placed in a 9x5 picture. Some of them share or abut pixels.
    struct Case {
        const char* name;
        std::vector<Obj> objs;
    } cases[] = {
        {"side by side in one row", {{1, 0, 1, 2, 1, 0, {{1, {{0, 3}}}}}, {2, 3, 1, 4, 1, 0, {{1, {{3, 2}}}}}}},
        {"overlapping in one row", {{1, 0, 0, 3, 0, 0, {{0, {{0, 4}}}}}, {2, 2, 0, 5, 0, 0, {{0, {{2, 4}}}}}}},
        {"one inside the other", {{1, 0, 2, 7, 2, 0, {{2, {{0, 8}}}}}, {2, 2, 2, 3, 2, 0, {{2, {{2, 2}}}}}}},
        {"the same object twice", {{1, 1, 1, 3, 2, 0, {{1, {{1, 3}}}, {2, {{2, 1}}}}},
                                   {1, 1, 1, 3, 2, 0, {{1, {{1, 3}}}, {2, {{2, 1}}}}}}},
        {"overlap below a joined row",
         {{1, 0, 0, 3, 1, 0, {{0, {{0, 4}}}, {1, {{0, 4}}}}}, {2, 2, 1, 5, 2, 0, {{1, {{2, 4}}}, {2, {{5, 1}}}}}}},
        {"a chain of three, touching then overlapping, around a hole",
         {{1, 0, 0, 2, 3, 0, {{0, {{0, 3}}}, {1, {{0, 1}}}, {2, {{0, 1}}}, {3, {{0, 3}}}}},
          {2, 3, 0, 6, 0, 0, {{0, {{3, 4}}}}},
          {3, 5, 0, 6, 3, 0, {{0, {{5, 2}}}, {1, {{6, 1}}}, {2, {{6, 1}}}, {3, {{1, 6}}}}}}},
        {"apart by one column", {{1, 0, 0, 1, 0, 0, {{0, {{0, 2}}}}}, {2, 3, 0, 4, 0, 0, {{0, {{3, 2}}}}}}},
    };
    constexpr unsigned kW = 9, kH = 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pic painted;
        // The expected result is the painted mask. Objects are painted with 255 into an 8-bit
        // picture, where shared pixels are written once, and then labelled with 8-connectivity.
        MakePainted(&painted.p, kW, kH, c.objs);
        ASSERT_EQ(+painted.p.uiObjectCount, c.objs.size());
        SKzPicBuf mask;
        CKzPicBufAPI::Init(&mask);
        ASSERT_EQ(CKzPicBufAPI::Reinit(&mask, kW, kH, 0, 8, 1, true), KZ_OK);
        ASSERT_EQ(API::ConvertRLEToPicBuf(&mask, &painted.p, 255), KZ_OK);
        Pic want;
        ASSERT_EQ(API::ConvertPicBufToPaintedRLE(&want.p, &mask, 8), KZ_OK);
        CKzPicBufAPI::Free(&mask);

        Pic runs(false);
        // The run list may now hold touching or overlapping runs. In "overlapping in one row",
        // (0,0,4) and (0,2,4) together cover columns 0..5.
        ASSERT_EQ(API::ConvertRLEToNonPaintedRLE(&runs.p, &painted.p), KZ_OK);
        // Stored as its components.
        std::vector<uint8_t> a(API::SaveToMemory(&want.p, nullptr)), b(API::SaveToMemory(&runs.p, nullptr));
        API::SaveToMemory(&want.p, a.data());
        API::SaveToMemory(&runs.p, b.data());
        // Saving the run list labels it, so its bytes must match the labelled mask's.
        EXPECT_EQ(b, a);
        // Labelled into a new picture and in place.
        Pic copy;
        ASSERT_EQ(API::ConvertRLEToPaintedRLE(&copy.p, &runs.p), KZ_OK);
        EXPECT_TRUE(API::IsEqual(&copy.p, &want.p));
        ASSERT_EQ(API::ConvertRLEToPaintedRLE(&runs.p), KZ_OK);
        EXPECT_TRUE(API::IsEqual(&runs.p, &want.p));
        // Also runs painted → non-painted → painted in place on the same picture.
        ASSERT_EQ(API::ConvertRLEToNonPaintedRLE(&painted.p), KZ_OK);
        ASSERT_EQ(API::ConvertRLEToPaintedRLE(&painted.p), KZ_OK);
        EXPECT_TRUE(API::IsEqual(&painted.p, &want.p));
    }
}

// A host's run list may hold runs past the columns a signed 32-bit box can
// describe: labelled (and so saved), they are cut there, and the blob loads.
TEST(RleForms, RunsPastTheSignedPlaneAreCutWhenLabelled)
{
    // 0xFFFFFFFF columns, beyond the largest signed 32-bit column 0x7FFFFFFF.
    Pic np(false);
    API::Reinit(&np.p, 0xFFFFFFFFu, 2);
    // Fields are taken as the other tests read them: a first field, then row, column and length.
    // The first run starts at 0x7FFFFFFC with length 8 and crosses 0x7FFFFFFF. The second starts
    // beyond it. The third is an ordinary run in row 1.
    const SKzRLERun runs[] = {{0, 0, 0x7FFFFFFCu, 8}, {0, 0, 0x80000005u, 2}, {0, 1, 0, 2}};
    // The run list is built by hand, because the line adders only take sample rows and cannot
    // reach such columns.
    auto* stored = static_cast<SKzRLERun*>(CKzAlloc::Alloc(0, sizeof runs));
    ASSERT_NE(stored, nullptr);
    std::memcpy(stored, runs, sizeof runs);
    np.p.pRuns = stored;
    np.p.uiRunCount = 3;
    // Row index entries are {count, first}: row 0 holds runs 0..1 and row 1 holds run 2.
    np.p.pRowIndex[0] = {2, 0};
    np.p.pRowIndex[1] = {1, 2};

    std::vector<uint8_t> blob(API::SaveToMemory(&np.p, nullptr));
    API::SaveToMemory(&np.p, blob.data());
    // The first run keeps columns 0x7FFFFFFC..0x7FFFFFFF, length 4, and the second run drops out
    // entirely. The row-1 run becomes object 2.
    EXPECT_EQ(blob, Blob(3, 0xFFFFFFFFu, 2,
                         {{1, 0x7FFFFFFC, 0, 0x7FFFFFFF, 0, 0, {{0, {{0x7FFFFFFCu, 4}}}}},
                          {2, 0, 1, 1, 1, 0, {{1, {{0, 2}}}}}}));
    Pic back;
    EXPECT_EQ(API::LoadFromMemory(&back.p, blob.data(), blob.size()), KZ_OK);
    EXPECT_EQ(+back.p.uiObjectCount, 2u);
}

}  // namespace rle_forms_test
