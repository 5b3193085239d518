/*
 * Exercises the RLE picture buffer API: Init, Reinit and Free field handling, Copy and the
 * equality checks, object walks and id lookups, walks over damaged records, pixel and visible hit
 * tests, the distance-measuring hit test, and entry points that must leave a picture as it was.
 * Pic ties Init to construction and Free to destruction. Square builds Obj descriptions that
 * MakePainted, from the shared support header, packs into a picture. Every test builds its own
 * pictures, so no state passes between them.
 */
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "rle_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace rle_structure_test {

using namespace rletest;
using API = CKzRLEPicBufAPI;

namespace {

// Owns one picture for a scope: Init runs with the custom-data byte count and painted flag, and
// Free runs on destruction, so tests never free a Pic themselves.
struct Pic {
    SKzRLEPicBuf p{};
    explicit Pic(bool painted = true, unsigned custom = 0) { API::Init(&p, custom, painted); }
    ~Pic() { API::Free(&p); }
};

// Square of side n at (x0, y0) with an optional missing pixel.
Obj Square(uint32_t id, uint32_t x0, uint32_t y0, uint32_t n, int holeX = -1, int holeY = -1)
{
    // The box is inclusive, so right = x0 + n - 1: n = 3 at x0 = 5 spans columns 5..7.
    Obj o{id, int32_t(x0), int32_t(y0), int32_t(x0 + n - 1), int32_t(y0 + n - 1), 0, {}};
    for (uint32_t y = y0; y < y0 + n; ++y) {
        Row row{y, {}};
        // The default holeY of -1 never equals a row, since y cast to int is never negative. On
        // the hole row the span splits around holeX: x0 = 0, n = 5, holeX = 2 gives runs {0, 2}
        // and {3, 5 - 2 - 1 = 2}.
        if (int(y) == holeY)
            row.runs = {{x0, uint32_t(holeX) - x0}, {uint32_t(holeX) + 1, x0 + n - uint32_t(holeX) - 1}};
        else
            row.runs = {{x0, n}};
        o.rows.push_back(row);
    }
    return o;
}

} // namespace

TEST(RleStructure, InitSetsEveryFieldAndFreeKeepsShape)
{
    SKzRLEPicBuf p;
    // Filling the struct with 0xAB first shows that Init writes each checked field itself rather
    // than relying on zeroed memory.
    std::memset(&p, 0xAB, sizeof p);
    API::Init(&p, 12, false);
    EXPECT_EQ(+p.uiWidth, 0u);
    EXPECT_EQ(+p.uiObjectCount, 0u);
    EXPECT_EQ(+p.uiCustomDataBytes, 12u);
    EXPECT_FALSE(p.bPainted);
    EXPECT_EQ(+p.pRuns, nullptr);
    EXPECT_EQ(+p.pRowIndex, nullptr);
    EXPECT_EQ(+p.pObjects, nullptr);
    // Init gives the legacy word this fixed non-zero value.
    EXPECT_EQ(+p.uiLegacyWord, 0xFF000000u);
    API::Reinit(&p, 7, 5);
    ASSERT_NE(+p.pRowIndex, nullptr);
    // Sets count 3 and first 9 on row 4, so the next Reinit can be seen keeping existing rows.
    p.pRowIndex[4] = {3, 9};
    API::Reinit(&p, 7, 8); // rows kept, new rows zero
    EXPECT_EQ(p.pRowIndex[4].uiCount, 3u);
    EXPECT_EQ(p.pRowIndex[4].uiFirst, 9u);
    // Rows 5..7 are new after growing from 5 to 8 rows; the two fields are summed, so either one
    // being non-zero fails.
    for (int y = 5; y < 8; ++y) EXPECT_EQ(p.pRowIndex[y].uiCount + p.pRowIndex[y].uiFirst, 0u);
    API::Free(&p);
    // Free drops the row index but keeps width, height and the painted flag, so a freed picture
    // keeps its shape.
    EXPECT_EQ(+p.pRowIndex, nullptr);
    EXPECT_EQ(+p.uiWidth, 7u);
    EXPECT_EQ(+p.uiHeight, 8u);
    EXPECT_FALSE(p.bPainted);
    // Null pictures are accepted, and a walk over a null picture yields null.
    API::Init(nullptr, 0, true);
    API::Reinit(nullptr, 1, 1);
    API::Free(nullptr);
    EXPECT_EQ(API::GetNextRLEObject(nullptr, nullptr), nullptr);
}

TEST(RleStructure, CopyAndEquality)
{
    Pic a, b, np(false), np2(false);
    MakePainted(&a.p, 20, 10, {Square(1, 1, 1, 2), Square(2, 5, 5, 3)}, 4);
    ASSERT_EQ(+a.p.uiObjectCount, 2u);
    EXPECT_EQ(API::Copy(&b.p, &a.p), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&a.p, &b.p));
    // The copy owns its own object block, so the byte flip below cannot reach a.
    EXPECT_NE(+b.p.pObjects, +a.p.pObjects);
    // Changing a single bit inside the copy's object block must break equality, so IsEqual
    // compares the record bytes.
    reinterpret_cast<uint8_t*>(b.p.pObjects)[40] ^= 1; // one changed byte
    EXPECT_FALSE(API::IsEqual(&a.p, &b.p));
    // Copying a picture onto itself must keep its objects: the count stays 2.
    EXPECT_EQ(API::Copy(&a.p, &a.p), KZ_OK);
    EXPECT_EQ(+a.p.uiObjectCount, 2u);
    EXPECT_EQ(API::Copy(nullptr, &a.p), KZ_ERR_FAILED);
    EXPECT_EQ(API::Copy(&a.p, nullptr), KZ_ERR_FAILED);

    // Empty painted and empty non-painted pictures.
    Pic e1, e2;
    // Two painted 4x4 pictures with no objects compare equal.
    API::Reinit(&e1.p, 4, 4);
    API::Reinit(&e2.p, 4, 4);
    EXPECT_TRUE(API::IsEqual(&e1.p, &e2.p));
    API::Reinit(&np.p, 4, 3);
    // np is non-painted and 4x3, so it differs from e1 in both type and size.
    EXPECT_FALSE(API::IsEqual(&e1.p, &np.p));
    EXPECT_FALSE(API::IsEqualType(&e1.p, &np.p));
    EXPECT_FALSE(API::IsEqualSize(&e1.p, &np.p));
    // Copying an empty non-painted picture still gives a row index of the source's height, with
    // zero entries.
    EXPECT_EQ(API::Copy(&np2.p, &np.p), KZ_OK);
    EXPECT_FALSE(np2.p.bPainted);
    ASSERT_NE(+np2.p.pRowIndex, nullptr);
    EXPECT_EQ(np2.p.pRowIndex[2].uiCount, 0u);
    EXPECT_TRUE(API::IsEqual(&np.p, &np2.p));

    // Non-painted with runs.
    np.p.pRuns = static_cast<SKzRLERun*>(CKzAlloc::Alloc(1, 2 * sizeof(SKzRLERun)));
    np.p.pRuns[0] = {0, 1, 0, 2};
    np.p.pRuns[1] = {0, 2, 1, 3};
    np.p.uiRunCount = 2;
    // Row index entries are {count, first}: row 1 uses run 0 and row 2 uses run 1.
    np.p.pRowIndex[1] = {1, 0};
    np.p.pRowIndex[2] = {1, 1};
    EXPECT_FALSE(API::IsEqual(&np.p, &np2.p));
    EXPECT_EQ(API::Copy(&np2.p, &np.p), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&np.p, &np2.p));
    // Pointing row 2 at run 0 keeps the run count but breaks equality, so IsEqual also compares
    // row index entries.
    np2.p.pRowIndex[2].uiFirst = 0;
    EXPECT_FALSE(API::IsEqual(&np.p, &np2.p));

    // b takes np's type and height and loses its content, leaving no runs.
    API::ForceEqualSizeAndType(&b.p, &np.p);
    EXPECT_FALSE(b.p.bPainted);
    EXPECT_EQ(+b.p.uiHeight, 3u);
    EXPECT_EQ(+b.p.uiRunCount, 0u);
    Pic c;
    API::Reinit(&c.p, 9, 9);
    API::ForceEqualSizeAndTypeIfDestEmpty(&c.p, &np.p); // not empty: unchanged
    EXPECT_TRUE(c.p.bPainted);
    EXPECT_EQ(+c.p.uiWidth, 9u);
}

TEST(RleStructure, WalksAndLookups)
{
    Pic p(true, 8);
    // Ids 5, 7, 5 make a duplicate id, which the cycle lookups below rely on.
    MakePainted(&p.p, 30, 30, {Square(5, 0, 0, 2), Square(7, 10, 0, 1), Square(5, 20, 0, 3)}, 8);
    ASSERT_EQ(+p.p.uiObjectCount, 3u);
    SKzRLEObject* o0 = API::GetNextRLEObject(&p.p, nullptr);
    SKzRLEObject* o1 = API::GetNextRLEObject(&p.p, o0);
    SKzRLEObject* o2 = API::GetNextRLEObject(&p.p, o1);
    ASSERT_TRUE(o0 && o1 && o2);
    EXPECT_EQ(API::GetNextRLEObject(&p.p, o2), nullptr);
    EXPECT_EQ(+o1->uiId, 7u);
    EXPECT_EQ(API::FindObjectByIndex(&p.p, 2), o2);
    EXPECT_EQ(API::FindObjectByIndex(&p.p, 3), nullptr);
    EXPECT_EQ(API::FindObjectByObjectID(&p.p, 5), o0);
    EXPECT_EQ(API::FindObjectByObjectID(&p.p, 6), nullptr);
    // The cycle lookup starts at the first match when given null, moves on from o0 to o2, wraps
    // from o2 back to o0, and returns o1 itself when o1 is the only object with id 7.
    EXPECT_EQ(API::FindObjectByObjectIDCycle(&p.p, nullptr, 5), o0);
    EXPECT_EQ(API::FindObjectByObjectIDCycle(&p.p, o0, 5), o2);
    EXPECT_EQ(API::FindObjectByObjectIDCycle(&p.p, o2, 5), o0);
    EXPECT_EQ(API::FindObjectByObjectIDCycle(&p.p, o1, 7), o1); // the only one: itself
    // The 8 custom bytes are the last 8 bytes of the record, so uiSize counts them.
    EXPECT_EQ(static_cast<uint8_t*>(API::FindObjectsCustomDataByObjectID(&p.p, 7)),
              reinterpret_cast<uint8_t*>(o1) + o1->uiSize - 8);
    EXPECT_EQ(API::GetCustomDataPtr(o1), reinterpret_cast<uint8_t*>(o1) + o1->uiSize);
    // Rows: three in the 3x3 square, the walk ends at the last.
    int rows = 0;
    // A walk starting from null visits the 3x3 square's rows in order, with y 0, 1 and 2, and
    // returns null after the last row.
    for (SKzRowSegment* r = API::GetNextRowSegment(o2, nullptr); r; r = API::GetNextRowSegment(o2, r)) {
        EXPECT_EQ(+r->uiY, uint32_t(rows));
        ++rows;
    }
    EXPECT_EQ(rows, 3);

    Pic e;
    EXPECT_EQ(API::FindObjectByIndex(&e.p, 0), nullptr);
    EXPECT_EQ(API::GetNextRLEObject(&e.p, nullptr), nullptr);
    EXPECT_EQ(API::FindObjectByObjectIDCycle(&e.p, nullptr, 1), nullptr);
    Pic nocustom;
    // Without custom bytes the custom-data lookup finds nothing.
    MakePainted(&nocustom.p, 30, 30, {Square(5, 0, 0, 2)});
    EXPECT_EQ(API::FindObjectsCustomDataByObjectID(&nocustom.p, 5), nullptr);
}

TEST(RleStructure, WalksStopAtDamagedRecords)
{
    Pic p;
    MakePainted(&p.p, 30, 30, {Square(1, 0, 0, 2), Square(2, 10, 0, 2)});
    ASSERT_EQ(+p.p.uiObjectCount, 2u);
    // A count larger than the block holds, and a record size below its header.
    p.p.uiObjectCount = 1000;
    EXPECT_EQ(API::FindObjectByIndex(&p.p, 2), nullptr);
    EXPECT_FALSE(API::HitTest(&p.p, 29, 29, nullptr, nullptr));
    SKzRLEObject* second = API::FindObjectByIndex(&p.p, 1);
    ASSERT_NE(second, nullptr);
    // A size of 4 is below the record header, so id 2 is not found, and the walk from the first
    // record ends there.
    second->uiSize = 4;
    EXPECT_EQ(API::FindObjectByObjectID(&p.p, 2), nullptr);
    EXPECT_EQ(API::GetNextRLEObject(&p.p, API::FindObjectByIndex(&p.p, 0)), nullptr);
    // With the first record's size at zero, even id 1 is not returned.
    p.p.pObjects->uiSize = 0;
    EXPECT_EQ(API::FindObjectByObjectID(&p.p, 1), nullptr);
}

TEST(RleStructure, HitTests)
{
    // Object with a skipped row: rows 0 and 2 only, box rows 0..2.
    Obj gappy{9, 0, 0, 3, 2, 0, {{0, {{0, 2}}}, {2, {{1, 3}}}}};
    Obj a = Square(1, 10, 10, 2);
    Obj b = Square(2, 10, 10, 3);
    struct Case {
        const char* name;
        uint32_t stateA, stateB;
        bool visible;
        uint32_t x, y;
        bool hit;
        unsigned index;
    };
    // In block order gappy is index 0, a is 1 and b is 2; a (2x2) and b (3x3) both start at (10,
    // 10), so they overlap on 10..11. State 0x40 is what the case names call hidden.
    const Case cases[] = {
        {"first in block order", 0, 0, false, 10, 10, true, 1},
        {"hidden still hit", 0x40, 0, false, 10, 10, true, 1},
        {"only second covers", 0, 0, false, 12, 12, true, 2},
        {"outside all", 0, 0, false, 13, 10, false, 0},
        {"visible no preference", 0, 0, true, 10, 10, true, 1},
        {"visible prefers bit 1", 0, 1, true, 11, 11, true, 2},
        {"visible first preferred", 1, 1, true, 11, 11, true, 1},
        {"visible skips hidden", 0x40, 0, true, 10, 10, true, 2},
        {"visible all hidden", 0x40, 0x40, true, 10, 10, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Obj aa = a, bb = b;
        aa.state = c.stateA;
        bb.state = c.stateB;
        Pic p;
        MakePainted(&p.p, 40, 40, {gappy, aa, bb});
        ASSERT_EQ(+p.p.uiObjectCount, 3u);
        // idx starts at 77, so a miss is shown to leave the output untouched.
        unsigned idx = 77;
        SKzRLEObject* o = nullptr;
        bool hit = c.visible ? API::HitTestVisible(&p.p, c.x, c.y, &idx, &o) : API::HitTest(&p.p, c.x, c.y, &idx, &o);
        EXPECT_EQ(hit, c.hit);
        if (c.hit) {
            EXPECT_EQ(idx, c.index);
            EXPECT_EQ(o, API::FindObjectByIndex(&p.p, c.index));
        } else {
            EXPECT_EQ(idx, 77u);
        }
    }
    // Rows are matched by their y, not by their position.
    Pic p;
    MakePainted(&p.p, 40, 40, {gappy});
    SKzRLEObject* g = API::FindObjectByIndex(&p.p, 0);
    ASSERT_NE(g, nullptr);
    struct Px {
        uint32_t x, y;
        bool in;
    } pxs[] = {{0, 0, true}, {1, 0, true}, {2, 0, false}, {1, 1, false}, {0, 2, false}, {1, 2, true}, {3, 2, true}, {4, 2, false}};
    for (const Px& q : pxs) EXPECT_EQ(API::HitTestRLEObject(g, q.x, q.y), q.in) << q.x << "," << q.y;
    EXPECT_FALSE(API::HitTestRLEObject(nullptr, 0, 0));
}

TEST(RleStructure, HitTestVisibleExMeasuresBoundaryDistance)
{
    struct Case {
        const char* name;
        Obj obj;
        double x, y, zoom;
        bool found;
        double dist;
    };
    // The square covers x 10..13. At zoom 0.5 a point 11.5 past its right edge (24.5) is still
    // found, while at zoom 4 a point 3 past it (16) is not, so the reach shrinks as zoom grows.
    // The hole rim case puts the point at the centre of the missing pixel, 0.5 from its edges.
    const Case cases[] = {
        {"corner", Square(1, 10, 10, 3), 10, 10, 1, true, 0},
        {"centre", Square(1, 10, 10, 3), 11.5, 11.5, 1, true, 1.5},
        {"beyond widened box", Square(1, 10, 10, 3), 32, 10, 1, false, 0},
        {"tiny zoom", Square(1, 10, 10, 3), 10, 10, 0.00001, false, 0},
        {"hole rim", Square(1, 0, 0, 5, 2, 2), 2.5, 2.5, 1, true, 0.5},
        {"zoomed out tolerance", Square(1, 10, 10, 3), 24.5, 10, 0.5, true, 11.5},
        {"zoomed in too far", Square(1, 10, 10, 3), 16, 10, 4, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pic p;
        MakePainted(&p.p, 40, 40, {c.obj});
        ASSERT_EQ(+p.p.uiObjectCount, 1u);
        // d starts at -1, so a miss is shown to leave the distance unwritten.
        double d = -1;
        unsigned idx = 9;
        SKzRLEObject* o = nullptr;
        EXPECT_EQ(API::HitTestVisibleEx(&p.p, c.x, c.y, c.zoom, &idx, &o, &d), c.found);
        if (c.found) {
            EXPECT_NEAR(d, c.dist, 1e-12);
            EXPECT_EQ(idx, 0u);
            EXPECT_EQ(o, +p.p.pObjects);
        } else {
            EXPECT_EQ(d, -1);
        }
    }
    // Nearer object wins; hidden ones are skipped; equal distance keeps the first.
    Obj near = Square(1, 20, 20, 2), far = Square(2, 10, 10, 3);
    Pic p;
    MakePainted(&p.p, 40, 40, {far, near});
    unsigned idx = 0;
    double d = 0;
    // The object output may be null when only the index and distance are wanted.
    EXPECT_TRUE(API::HitTestVisibleEx(&p.p, 19, 19, 1, &idx, nullptr, &d));
    EXPECT_EQ(idx, 1u);
    EXPECT_DOUBLE_EQ(d, 1.0);
    API::FindObjectByIndex(&p.p, 1)->uiState = 0x40;
    EXPECT_TRUE(API::HitTestVisibleEx(&p.p, 19, 19, 1, &idx, nullptr, &d));
    EXPECT_EQ(idx, 0u);
    EXPECT_DOUBLE_EQ(d, 6.0);
    EXPECT_FALSE(API::HitTestVisibleEx(nullptr, 1, 1, 1, nullptr, nullptr, nullptr));
}

TEST(RleStructure, KeptEntriesDoNothing)
{
    Pic p;
    MakePainted(&p.p, 10, 10, {Square(1, 0, 0, 2)});
    Pic q;
    ASSERT_EQ(API::Copy(&q.p, &p.p), KZ_OK);
    // These calls must return success or leave their count output at 5, and the picture must still
    // equal the copy taken before them.
    EXPECT_EQ(API::TraceRLE(&p.p), KZ_OK);
    API::ContourPoints(&p.p);
    API::ContourPoints(p.p.pObjects);
    unsigned long n = 5;
    API::ContourPoints(p.p.pObjects, n);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(DebugCheckRleObject(nullptr), 1);
    EXPECT_TRUE(API::IsEqual(&p.p, &q.p));
}

}  // namespace rle_structure_test
