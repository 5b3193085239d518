// Editing the object set of painted run-length pictures.
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "rle_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace rle_edit_test {

using namespace rletest;
using API = CKzRLEPicBufAPI;

namespace {

// Owns one run-length picture for a scope: Init sets how many custom bytes each object carries and
// whether the picture is in painted (object) form, and the destructor frees it. Every case builds
// its own Pic, so no edit leaks into the next case.
struct Pic {
    SKzRLEPicBuf p{};
    explicit Pic(bool painted = true, unsigned custom = 0) { API::Init(&p, custom, painted); }
    ~Pic() { API::Free(&p); }
};

// Object i: a one-pixel object at (i, i) with the given id and state.
Obj Dot(uint32_t id, uint32_t state, uint32_t at)
{
    // Fields in Obj order: id, left, top, right, bottom, state, rows. Dot(12, 5, 2), for example,
    // gives id 12 with the box (2,2)-(2,2), state 5, and one row at y 2 holding one run of length
    // 1 from x 2.
    return {id, int32_t(at), int32_t(at), int32_t(at), int32_t(at), state, {{at, {{at, 1}}}}};
}

// Pairs the id with the state so that whole object lists compare in a single EXPECT_EQ; the
// operator is what std::vector equality needs.
struct Seen {
    uint32_t id, state;
    bool operator==(const Seen& o) const { return id == o.id && state == o.state; }
};

// Lists objects in block order: GetNextRLEObject is first called with nullptr, then with the
// previous record, until it returns null.
std::vector<Seen> Objects(const SKzRLEPicBuf& p)
{
    std::vector<Seen> v;
    for (SKzRLEObject* o = API::GetNextRLEObject(&p, nullptr); o; o = API::GetNextRLEObject(&p, o))
        v.push_back({o->uiId, o->uiState});
    return v;
}

// The counters agree with the block: the serialised form of the picture must load
// (the loader checks every size and offset) and come back equal.
void ExpectConsistent(SKzRLEPicBuf* p)
{
    // Called first without a buffer to learn the size of the blob, then again to fill it.
    const unsigned long n = API::SaveToMemory(p, nullptr);
    std::vector<uint8_t> blob(n);
    API::SaveToMemory(p, blob.data());
    // The copy takes the same custom byte count as the source, so the loaded records are read with
    // the same layout.
    Pic back(true, p->uiCustomDataBytes);
    ASSERT_EQ(API::LoadFromMemory(&back.p, blob.data(), blob.size()), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&back.p, p));
    // Walks the records. The sizes must add up to uiDataBytes, and uiLastObjectOffset must be the
    // start of the last record, which is the sum of all sizes before it. With five 52-byte dots
    // that gives 260 and 208; with zero or one object it must be 0.
    uint64_t sum = 0, last = 0;
    uint32_t count = 0;
    for (SKzRLEObject* o = API::GetNextRLEObject(p, nullptr); o; o = API::GetNextRLEObject(p, o)) {
        last = sum;
        sum += o->uiSize;
        ++count;
    }
    EXPECT_EQ(count, +p->uiObjectCount);
    EXPECT_EQ(sum, +p->uiDataBytes);
    EXPECT_EQ(count > 1 ? last : 0, +p->uiLastObjectOffset);
}

// Five dots with ids 10 to 14 at (0,0) to (4,4) in a 10 x 10 picture, each with the given state.
// The ASSERT only leaves this helper.
void MakeFive(Pic& pic, const uint32_t (&states)[5], uint32_t custom = 0)
{
    std::vector<Obj> objs;
    for (uint32_t i = 0; i < 5; ++i) objs.push_back(Dot(10 + i, states[i], i));
    MakePainted(&pic.p, 10, 10, objs, custom);
    ASSERT_EQ(+pic.p.uiObjectCount, 5u);
}

} // namespace

TEST(RleEdit, Deletions)
{
    // Ids 11, 12 and 14 get state 5; ids 10 and 13 get state 0.
    const uint32_t states[5] = {0, 5, 5, 0, 5};
    // act performs one edit, rc is the result it must give, and ids are the objects that must
    // remain. A refused edit must leave all five.
    struct Case {
        const char* name;
        kz_result (*act)(SKzRLEPicBuf*);
        kz_result rc;
        std::vector<uint32_t> ids; // remaining, in block order
    } cases[] = {
        {"by status", [](SKzRLEPicBuf* p) { return API::DeleteObjectsWithStatus(p, 5); }, KZ_OK, {10, 13}},
        {"status compares the whole word", [](SKzRLEPicBuf* p) { return API::DeleteObjectsWithStatus(p, 4); }, KZ_OK,
         {10, 11, 12, 13, 14}},
        {"list 1 2 4",
         [](SKzRLEPicBuf* p) {
             // Indices 1, 2 and 4 are ids 11, 12 and 14, which leaves 10 and 13. The "whole word"
             // case above shows that state 4 removes nothing, even though 5 has the 4 bit set.
             unsigned idx[] = {1, 2, 4};
             return API::DeleteObject(p, idx, 3);
         },
         KZ_OK, {10, 13}},
        {"list 0 1 2 3 4",
         [](SKzRLEPicBuf* p) {
             // Every index removes every object; the picture must still save and load when empty.
             unsigned idx[] = {0, 1, 2, 3, 4};
             return API::DeleteObject(p, idx, 5);
         },
         KZ_OK, {}},
        {"list 0 3",
         [](SKzRLEPicBuf* p) {
             // Indices 0 and 3 remove ids 10 and 13.
             unsigned idx[] = {0, 3};
             return API::DeleteObject(p, idx, 2);
         },
         KZ_OK, {11, 12, 14}},
        {"list not ascending",
         [](SKzRLEPicBuf* p) {
             // A list that is not strictly ascending is refused as a whole; nothing is deleted.
             unsigned idx[] = {2, 1};
             return API::DeleteObject(p, idx, 2);
         },
         KZ_ERR_INVALID_ARG, {10, 11, 12, 13, 14}},
        {"list repeats",
         [](SKzRLEPicBuf* p) {
             // A repeated index counts as not ascending and is refused.
             unsigned idx[] = {1, 1};
             return API::DeleteObject(p, idx, 2);
         },
         KZ_ERR_INVALID_ARG, {10, 11, 12, 13, 14}},
        {"list out of range",
         [](SKzRLEPicBuf* p) {
             // Index 3 is valid, but 5 equals the count, so the whole list is refused and id 13
             // stays.
             unsigned idx[] = {3, 5};
             return API::DeleteObject(p, idx, 2);
         },
         KZ_ERR_INVALID_ARG, {10, 11, 12, 13, 14}},
        {"last by position", [](SKzRLEPicBuf* p) { return API::DeleteObject(p, 4u); }, KZ_OK, {10, 11, 12, 13}},
        {"first by position", [](SKzRLEPicBuf* p) { return API::DeleteObject(p, 0u); }, KZ_OK, {11, 12, 13, 14}},
        {"position = count", [](SKzRLEPicBuf* p) { return API::DeleteObject(p, 5u); }, KZ_ERR_FAILED,
         {10, 11, 12, 13, 14}},
        {"by id", [](SKzRLEPicBuf* p) { return API::DeleteObjectWithID(p, 12); }, KZ_OK, {10, 11, 13, 14}},
        {"absent id", [](SKzRLEPicBuf* p) { return API::DeleteObjectWithID(p, 99); }, KZ_ERR_FAILED,
         {10, 11, 12, 13, 14}},
        {"range middle",
         [](SKzRLEPicBuf* p) {
             // Builds the offset table while walking: entry i is the start of record i, and entry
             // 5 holds the sentinel. Deleting 2 objects from index 1 removes ids 11 and 12.
             unsigned off[6];
             uint32_t i = 0, at = 0;
             for (SKzRLEObject* o = API::GetNextRLEObject(p, nullptr); o; o = API::GetNextRLEObject(p, o))
                 off[i++] = at, at += o->uiSize;
             off[5] = 0xFFFFFFFFu;
             return API::DeleteObject(p, 1, 2, off);
         },
         KZ_OK, {10, 13, 14}},
        {"range to the end",
         [](SKzRLEPicBuf* p) {
             // The same table written out by hand: each dot record is 52 bytes. Starting at index
             // 3 with count 2 reaches exactly the end.
             unsigned off[6] = {0, 52, 104, 156, 208, 0xFFFFFFFFu};
             return API::DeleteObject(p, 3, 2, off);
         },
         KZ_OK, {10, 11, 12}},
        {"range beyond the count (index + count wraps in 32 bits)",
         [](SKzRLEPicBuf* p) {
             // 2 + 0xFFFFFFFF wraps to 1 in 32 bits. The range must still be seen as past the
             // count and refused, not taken as a short range.
             unsigned off[6] = {0, 52, 104, 156, 208, 0xFFFFFFFFu};
             return API::DeleteObject(p, 2, 0xFFFFFFFFu, off);
         },
         KZ_ERR_FAILED, {10, 11, 12, 13, 14}},
        {"stale offset table",
         [](SKzRLEPicBuf* p) {
             // Entry 1 says 40 where the record really starts at 52. The table disagrees with the
             // block, so the call fails and changes nothing.
             unsigned off[6] = {0, 40, 104, 156, 208, 0xFFFFFFFFu};
             return API::DeleteObject(p, 1, 1, off);
         },
         KZ_ERR_FAILED, {10, 11, 12, 13, 14}},
    };
    // Each case starts from a fresh five-dot picture. Consistency is checked after refusals as
    // well as after deletions.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pic pic;
        MakeFive(pic, states);
        EXPECT_EQ(c.act(&pic.p), c.rc);
        std::vector<uint32_t> ids;
        for (const Seen& s : Objects(pic.p)) ids.push_back(s.id);
        EXPECT_EQ(ids, c.ids);
        ExpectConsistent(&pic.p);
    }

    // With custom bytes the records move whole, custom bytes included.
    Pic custom(true, 6);
    // Six custom bytes per object. Byte 5 of each object's custom area is tagged 0xA0 + i, so the
    // tag shows which record it travelled with.
    MakeFive(custom, states, 6);
    for (uint32_t i = 0; i < 5; ++i) {
        auto* data = static_cast<uint8_t*>(API::FindObjectsCustomDataByObjectID(&custom.p, 10 + i));
        ASSERT_NE(data, nullptr);
        data[5] = uint8_t(0xA0 + i);
    }
    // States 5 remove ids 11, 12 and 14. Id 13 moves from index 3 to index 1 and must still carry
    // 0xA3.
    ASSERT_EQ(API::DeleteObjectsWithStatus(&custom.p, 5), KZ_OK);
    EXPECT_EQ(static_cast<uint8_t*>(API::FindObjectsCustomDataByObjectID(&custom.p, 13))[5], 0xA3);
    ExpectConsistent(&custom.p);

    // The only object, and a picture not in painted form.
    Pic one;
    // Deleting the only object must bring all three counters back to 0; after that, id 1 is absent
    // and the delete fails.
    MakePainted(&one.p, 4, 4, {Dot(1, 0, 0)});
    EXPECT_EQ(API::DeleteObject(&one.p, 0u), KZ_OK);
    EXPECT_EQ(+one.p.uiObjectCount, 0u);
    EXPECT_EQ(+one.p.uiDataBytes, 0u);
    EXPECT_EQ(+one.p.uiLastObjectOffset, 0u);
    EXPECT_EQ(API::DeleteObjectWithID(&one.p, 1), KZ_ERR_FAILED);
    // A non-painted picture refuses both the status delete and the list delete.
    Pic np(false);
    unsigned idx[] = {0};
    EXPECT_EQ(API::DeleteObjectsWithStatus(&np.p, 0), KZ_ERR_FAILED);
    EXPECT_EQ(API::DeleteObject(&np.p, idx, 1), KZ_ERR_FAILED);
}

TEST(RleEdit, Adding)
{
    Pic src;
    // Both dots carry 4 custom bytes: id 3 with state 0x40 at (1,1), and id 7 with state 1 at
    // (2,2).
    MakePainted(&src.p, 10, 10, {Dot(3, 0x40, 1), Dot(7, 0x01, 2)}, 4);
    SKzRLEObject* first = API::FindObjectByIndex(&src.p, 0);
    // Tags the byte just before the custom-data pointer; the copy in the other picture must carry
    // it along.
    static_cast<uint8_t*>(API::GetCustomDataPtr(first))[-1] = 0x5A;
    // Kept apart: adding to src moves its block.
    std::vector<uint8_t> firstRec(reinterpret_cast<uint8_t*>(first), reinterpret_cast<uint8_t*>(first) + first->uiSize);

    // An empty 10 x 10 target with the same 4 custom bytes, so the record's layout fits.
    Pic pic(true, 4);
    API::Reinit(&pic.p, 10, 10);
    unsigned index = 99;
    SKzRLEObject* added = nullptr;
    // AddObject reports the new position through index and the new record through added. The copy
    // gets a fresh id.
    ASSERT_EQ(API::AddObject(&pic.p, first, &index, &added), KZ_OK);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(added->uiId, 1u); // empty picture: id 1
    EXPECT_EQ(static_cast<uint8_t*>(API::GetCustomDataPtr(added))[-1], 0x5A);
    // Only the copy is renumbered; the record passed in keeps id 3.
    EXPECT_EQ(first->uiId, 3u); // the given record is not changed
    // Adding to src itself appends at index 2 and, with ids 3 and 7 present, numbers the copy 8.
    ASSERT_EQ(API::AddObject(&src.p, first, &index), KZ_OK);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(Objects(src.p), (std::vector<Seen>{{3, 0x40}, {7, 1}, {8, 0x40}})); // ids 3 and 7: 8
    ExpectConsistent(&src.p);
    // first pointed into src's block, which the add just grew, so the saved bytes stand in for it
    // from here on.
    first = reinterpret_cast<SKzRLEObject*>(firstRec.data());

    // A record of the picture's own block: copied before the block grows.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(API::AddObjectKeepID(&src.p, src.p.pObjects, nullptr), KZ_OK);
    // 3 objects plus 20 copies of the first record. AddObjectKeepID leaves each copy with id 3,
    // including the last at index 22.
    EXPECT_EQ(+src.p.uiObjectCount, 23u);
    EXPECT_EQ(API::FindObjectByIndex(&src.p, 22)->uiId, 3u);
    ExpectConsistent(&src.p);

    // Refusals: nulls, a non-painted picture, records too short for the picture.
    Pic np(false);
    // A null picture or a null record is an invalid argument. A non-painted target fails with
    // KZ_ERR_FAILED instead.
    EXPECT_EQ(API::AddObjectKeepID(nullptr, first, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(API::AddObjectKeepID(&pic.p, nullptr, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(API::AddObject(&np.p, first, nullptr), KZ_ERR_FAILED);
    // The target takes 32 custom bytes, but the record has only 4 after its rows, so it is refused
    // and nothing is added.
    Pic bigger(true, 32);
    EXPECT_EQ(API::AddObject(&bigger.p, first, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(+bigger.p.uiObjectCount, 0u);

    // Reserved room.
    Pic room(true, 4);
    // Reserving 0 bytes leaves no block, so AddObjectNoAllocate has nowhere to write.
    EXPECT_EQ(API::PreAllocate(&room.p, 0), KZ_OK);
    EXPECT_EQ(API::AddObjectNoAllocate(&room.p, first, nullptr), KZ_ERR_FAILED); // no block yet
    // Room for exactly three copies. Each keeps id 3, and the third starts at 2 * size.
    const uint32_t size = first->uiSize;
    ASSERT_EQ(API::PreAllocate(&room.p, 3 * size), KZ_OK);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(API::AddObjectNoAllocate(&room.p, first, &added), KZ_OK) << i;
        EXPECT_EQ(added->uiId, 3u);
    }
    EXPECT_EQ(+room.p.uiLastObjectOffset, 2 * size);
    ExpectConsistent(&room.p);
    // The reserve may not shrink below the 3 * size already in use.
    EXPECT_EQ(API::PreAllocate(&room.p, 3 * size - 1), KZ_ERR_INVALID_ARG);
    // A null record fails even when there is room.
    EXPECT_EQ(API::AddObjectNoAllocate(&room.p, nullptr, nullptr), KZ_ERR_FAILED);
    // Past the room the block really has: refused, whatever the caller believes.
    unsigned long spare = 0;
    while (API::AddObjectNoAllocate(&room.p, first, nullptr) == KZ_OK) ++spare;
    // Once the reserve is used, only the slack the block really has may take more records: fewer
    // than 8. The picture must stay consistent after the last accepted add.
    EXPECT_LT(spare, 8u);
    ExpectConsistent(&room.p);
}

TEST(RleEdit, AddingClippedToThePicture)
{
    // obj is built by hand and may reach outside the 10 x 10 picture. rc and adds are the expected
    // outcome; l, t, r, b and rows describe the clipped copy. For example, the run from 0xFFFFFFFE
    // (x -2) of length 6 covers -2..3 and is clipped to 0..3, a run of 4.
    struct Case {
        const char* name;
        Obj obj;
        bool keepId;
        kz_result rc;
        bool adds;
        int32_t l, t, r, b;
        std::vector<Row> rows;
    } cases[] = {
        {"run starting left of 0", {5, -2, 0, 3, 0, 9, {{0, {{0xFFFFFFFEu, 6}}}}}, true, KZ_OK, true, 0, 0, 3, 0,
         {{0, {{0, 4}}}}},
        {"rows -1 and 0", {5, 1, -1, 2, 0, 9, {{0xFFFFFFFFu, {{1, 2}}}, {0, {{1, 2}}}}}, true, KZ_OK, true, 1, 0, 2, 0,
         {{0, {{1, 2}}}}},
        {"right and bottom cut",
         {5, 7, 7, 12, 10, 9, {{7, {{11, 1}}}, {8, {{7, 2}, {10, 3}}}, {9, {{8, 5}}}, {10, {{7, 1}}}}}, false, KZ_OK,
         true, 7, 8, 9, 9, {{8, {{7, 2}}}, {9, {{8, 2}}}}},
        {"entirely outside", {5, 10, 0, 12, 0, 0, {{0, {{10, 3}}}}}, true, KZ_OK, false, 0, 0, 0, 0, {}},
        {"outside above", {5, 0, -3, 1, -1, 0, {{0xFFFFFFFDu, {{0, 2}}}}}, true, KZ_OK, false, 0, 0, 0, 0, {}},
        {"nothing left inside", {5, -3, 0, 12, 1, 0, {{0, {{0xFFFFFFFDu, 2}, {11, 2}}}}}, true, KZ_OK, false, 0, 0, 0,
         0, {}},
        {"no rows", {5, 0, 0, 1, 1, 0, {}}, true, KZ_OK, false, 0, 0, 0, 0, {}},
        {"entirely inside", {5, 2, 2, 3, 3, 9, {{2, {{2, 2}}}, {3, {{2, 1}}}}}, true, KZ_OK, true, 2, 2, 3, 3,
         {{2, {{2, 2}}}, {3, {{2, 1}}}}},
    };
    // In "right and bottom cut", row 7 (x 11) and row 10 fall outside or are cut away, and row 8
    // keeps only its run at 7..8. Row 9's run 8..12 becomes 8..9, giving the box (7,8)-(9,9).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record may lie partly outside any picture; it is built by hand.
        std::vector<uint8_t> rec = Record(c.obj);
        auto* obj = reinterpret_cast<SKzRLEObject*>(rec.data());

        Pic pic;
        // The picture already holds ids 5 and 2. Keeping the id duplicates 5; otherwise the copy
        // gets 6, as the expected record shows.
        MakePainted(&pic.p, 10, 10, {Dot(5, 0, 9), Dot(2, 0, 8)});
        SKzRLEObject* added = nullptr;
        EXPECT_EQ(API::AddObjectCutDims(&pic.p, obj, c.keepId, &added), c.rc);
        // A copy that clips to nothing still returns KZ_OK, but adds no object.
        EXPECT_EQ(+pic.p.uiObjectCount, c.adds ? 3u : 2u);
        if (c.adds) {
            ASSERT_NE(added, nullptr);
            // FindObjectByIndex(2) is the copy. The older id-5 dot sits at index 0, so an id
            // search would not prove this.
            EXPECT_EQ(added, API::FindObjectByIndex(&pic.p, 2)); // the copy, not the first with its id
            // The expected record rebuilt from the clipped box and rows, with state 9 kept.
            // Comparing its bytes also checks uiSize and the layout.
            auto want = Record({c.keepId ? 5u : 6u, c.l, c.t, c.r, c.b, 9, c.rows});
            ASSERT_EQ(+added->uiSize, want.size());
            EXPECT_EQ(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(added),
                                           reinterpret_cast<uint8_t*>(added) + added->uiSize),
                      want);
        }
        ExpectConsistent(&pic.p);
    }

    // A picture with custom bytes: the clipped copy carries them so the block stays walkable.
    std::vector<uint8_t> rec = Record({4, -1, 0, 1, 0, 0, {{0, {{0xFFFFFFFFu, 3}}}}}, 3);
    // The record's last byte is the last of its 3 custom bytes.
    rec[rec.size() - 1] = 0x77;
    // The target wants 5 custom bytes per object, more than the record brings.
    Pic withCustom(true, 5);
    API::Reinit(&withCustom.p, 4, 4);
    SKzRLEObject* added = nullptr;
    ASSERT_EQ(API::AddObjectCutDims(&withCustom.p, reinterpret_cast<SKzRLEObject*>(rec.data()), true, &added), KZ_OK);
    ASSERT_NE(added, nullptr);
    // 36 header bytes, 16 for the single row with its clipped run of 2 pixels at 0..1, and the 5
    // custom bytes.
    EXPECT_EQ(+added->uiSize, 36u + 16u + 5u);
    const uint8_t* custom = static_cast<uint8_t*>(API::GetCustomDataPtr(added)) - 5;
    // The source's 3 custom bytes come first, ending in 0x77, then two zero bytes of padding.
    EXPECT_EQ(std::vector<uint8_t>(custom, custom + 5), (std::vector<uint8_t>{0, 0, 0x77, 0, 0}));
    ExpectConsistent(&withCustom.p);
    // A null picture is refused before the record is looked at.
    EXPECT_EQ(API::AddObjectCutDims(nullptr, added, true, nullptr), KZ_ERR_INVALID_ARG);
}

TEST(RleEdit, CopyingBetweenPictures)
{
    Pic src;
    // Id 4 appears twice, so exclusion by id must skip both records.
    MakePainted(&src.p, 10, 10, {Dot(4, 0x40, 0), Dot(9, 0x01, 1), Dot(4, 0x00, 2), Dot(6, 0x41, 3)});

    Pic all;
    API::Reinit(&all.p, 10, 10);
    // A null list with count 0 copies nothing. The non-null list with count 0 below copies
    // everything, giving a picture equal to src.
    EXPECT_EQ(API::CopyObjectsExcept(&all.p, src.p, nullptr, 0), KZ_OK); // null list: nothing
    EXPECT_EQ(+all.p.uiObjectCount, 0u);
    unsigned none[] = {0};
    EXPECT_EQ(API::CopyObjectsExcept(&all.p, src.p, none, 0), KZ_OK);
    EXPECT_TRUE(API::IsEqual(&all.p, &src.p));

    Pic except;
    unsigned ids[] = {4, 7};
    // Both id-4 objects are skipped. Id 7 is absent and is simply ignored.
    EXPECT_EQ(API::CopyObjectsExcept(&except.p, src.p, ids, 2), KZ_OK);
    EXPECT_EQ(Objects(except.p), (std::vector<Seen>{{9, 1}, {6, 0x41}}));

    Pic visible;
    // Copies the objects whose 0x40 bit is clear, which are states 0x01 and 0x00, and numbers them
    // afresh from 1.
    EXPECT_EQ(API::CopyObjectsWithStatus(&visible.p, &src.p, 0, 0x40), KZ_OK);
    EXPECT_EQ(Objects(visible.p), (std::vector<Seen>{{1, 1}, {2, 0}}));
    ExpectConsistent(&visible.p);

    // Into itself: only the objects present at the start.
    EXPECT_EQ(API::CopyObjectsWithStatus(&src.p, &src.p, 0x40, 0x40), KZ_OK);
    // Copies the two objects with 0x40 set, as ids 10 and 11 after the largest id 9. The copies
    // themselves are not copied again.
    EXPECT_EQ(Objects(src.p), (std::vector<Seen>{{4, 0x40}, {9, 1}, {4, 0}, {6, 0x41}, {10, 0x40}, {11, 0x41}}));
    ExpectConsistent(&src.p);

    Pic np(false);
    // Painted form is needed on both sides; a non-painted source or target fails.
    EXPECT_EQ(API::CopyObjectsWithStatus(&np.p, &src.p, 0, 0), KZ_ERR_FAILED);
    EXPECT_EQ(API::CopyObjectsWithStatus(&visible.p, &np.p, 0, 0), KZ_ERR_FAILED);
    EXPECT_EQ(API::CopyObjectsExcept(&np.p, src.p, none, 0), KZ_ERR_FAILED);

    // The first object takes the second one's state (1) but keeps its own id 4.
    SKzRLEObject* a = API::FindObjectByIndex(&src.p, 0);
    SKzRLEObject* b = API::FindObjectByIndex(&src.p, 1);
    API::CopyObjectAttributes(a, b);
    EXPECT_EQ(+a->uiState, 1u);
    EXPECT_EQ(+a->uiId, 4u);
}

TEST(RleEdit, RectangleTest)
{
    // want is whether the record is one filled rectangle. An 0x800 state answers false even for a
    // true block, and so do a gap row, a second run, a shifted row or no rows at all.
    struct Case {
        const char* name;
        Obj obj;
        bool want;
    } cases[] = {
        {"3 x 2 block", {1, 2, 3, 4, 4, 0, {{3, {{2, 3}}}, {4, {{2, 3}}}}}, true},
        {"3 x 2 block marked not rectangular", {1, 2, 3, 4, 4, 0x800, {{3, {{2, 3}}}, {4, {{2, 3}}}}}, false},
        {"L shape", {1, 2, 3, 4, 4, 0, {{3, {{2, 1}}}, {4, {{2, 3}}}}}, false},
        {"single pixel", {1, 0, 0, 0, 0, 0, {{0, {{0, 1}}}}}, true},
        {"row missing", {1, 0, 3, 1, 5, 0, {{3, {{0, 2}}}, {5, {{0, 2}}}}}, false},
        {"two runs in the first row", {1, 0, 0, 4, 0, 0, {{0, {{0, 2}, {3, 2}}}}}, false},
        {"two runs in a later row", {1, 0, 0, 4, 1, 0, {{0, {{0, 5}}}, {1, {{0, 2}, {3, 2}}}}}, false},
        {"shifted row", {1, 0, 0, 5, 1, 0, {{0, {{0, 5}}}, {1, {{1, 5}}}}}, false},
        {"no rows", {1, 0, 0, 0, 0, 0, {}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto rec = Record(c.obj);
        EXPECT_EQ(API::IsRectangular(reinterpret_cast<SKzRLEObject*>(rec.data())), c.want);
    }
    // A null record is not rectangular.
    EXPECT_FALSE(API::IsRectangular(nullptr));
    // A record claiming more rows than it holds is not a whole rectangle.
    auto rec = Record({1, 0, 0, 1, 1, 0, {{0, {{0, 2}}}}});
    // The row count word is raised to 2 while the record holds one row, so the check must not read
    // past the rows the record really has.
    reinterpret_cast<SKzRLEObject*>(rec.data())->uiRowCount = 2;
    EXPECT_FALSE(API::IsRectangular(reinterpret_cast<SKzRLEObject*>(rec.data())));
}

namespace {

// The pixels of a picture, every object painted 1.
std::vector<uint8_t> Pixels(const SKzRLEPicBuf& p)
{
    // Paints into an 8-bit, one-channel picture of the same size, with value 1 for every object.
    // EXPECT is used because a helper that returns a value cannot ASSERT.
    SKzPicBuf img;
    CKzPicBufAPI::Init(&img);
    EXPECT_EQ(CKzPicBufAPI::Reinit(&img, p.uiWidth, p.uiHeight, 0, 8, 1, true), KZ_OK);
    EXPECT_EQ(API::ConvertRLEToPicBuf(&img, &p, 1), KZ_OK);
    std::vector<uint8_t> v(img.pData, img.pData + img.uiSize);
    CKzPicBufAPI::Free(&img);
    return v;
}

// Fills the custom bytes of every object through the look-up hosts use and
// checks that no pixel moves and the picture still saves and loads.
void OverwriteCustomData(SKzRLEPicBuf* p)
{
    // Without custom bytes there is nothing to overwrite.
    if (!p->uiCustomDataBytes) return;
    const std::vector<uint8_t> before = Pixels(*p);
    for (SKzRLEObject* o = API::GetNextRLEObject(p, nullptr); o; o = API::GetNextRLEObject(p, o)) {
        // Looks each object up by its id and fills its custom area with 0xEE. Unchanged pixels
        // show that no custom area overlaps the rows.
        void* at = API::FindObjectsCustomDataByObjectID(p, o->uiId);
        ASSERT_NE(at, nullptr);
        std::memset(at, 0xEE, p->uiCustomDataBytes);
    }
    EXPECT_EQ(Pixels(*p), before);
    ExpectConsistent(p);
}

// Loads through the compressed form as the file engine does.
void ExpectCompressedRoundTrip(SKzRLEPicBuf* p)
{
    unsigned long n = 0;
    // The blob is allocated for the caller, and its size is written to n. It is released with
    // CKzAlloc::Free once it has been loaded.
    void* blob = API::SaveToMemoryCompress(p, 6, 1, &n);
    ASSERT_NE(blob, nullptr);
    // The target needs the source's custom byte count and size, so that IsEqual can hold.
    Pic back(true, p->uiCustomDataBytes);
    API::Reinit(&back.p, p->uiWidth, p->uiHeight);
    EXPECT_EQ(API::LoadFromMemoryUncompress(&back.p, 1, blob, n), KZ_OK);
    CKzAlloc::Free(blob);
    EXPECT_TRUE(API::IsEqual(&back.p, p));
}

} // namespace

// Objects copied between pictures whose objects carry different numbers of custom
// bytes. A copy is the source record byte for byte whenever its rows end before
// the destination's custom bytes (which are then the record's last bytes); only a
// record whose rows would reach into them is rebuilt: the same rows (and spare
// bytes), then the source's custom bytes padded with zeros. Either way the rows
// stay whole, custom data written never touch them, and the picture saves into a
// blob that loads.
TEST(RleEdit, CopiesBetweenCustomByteSizesKeepRowsApart)
{
    // Two objects: id 3 with two rows, and id 5 with state 0x40 and two runs in one row.
    const std::vector<Obj> objs = {{3, 0, 1, 3, 2, 0, {{1, {{1, 2}}}, {2, {{0, 4}}}}},
                                   {5, 2, 4, 6, 4, 0x40, {{4, {{2, 1}, {5, 2}}}}}};
    struct Case {
        uint32_t srcCustom, spare, dstCustom; // spare: bytes between the rows and the custom bytes
        bool keepIds;                         // CopyObjectsExcept; else CopyObjectsWithStatus
        // byteCopy holds exactly when srcCustom + spare is at least dstCustom. For example, 4 + 8
        // covers 12 and the record is copied whole, but 4 + 8 does not cover 16, so the record is
        // rebuilt.
        bool byteCopy;
    } cases[] = {{0, 0, 16, false, false}, {0, 0, 16, true, false},  {4, 0, 16, false, false},
                 {4, 0, 9, true, false},   {4, 8, 16, false, false}, {4, 8, 12, true, true},
                 {16, 0, 4, false, true},  {16, 0, 0, true, true},   {8, 0, 8, false, true},
                 {8, 8, 8, true, true},    {0, 0, 0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcCustom << "+" << c.spare << " -> " << c.dstCustom
                                        << (c.keepIds ? " except" : " status"));
        Pic src(true, c.srcCustom);
        API::Reinit(&src.p, 8, 6);
        // Each record gets srcCustom + spare trailing bytes. The word at byte 24 of the blob is
        // then set to srcCustom, so the loaded picture counts only the last srcCustom bytes as
        // custom data.
        std::vector<uint8_t> blob = Blob(3, 8, 6, objs, c.srcCustom + c.spare);
        std::memcpy(blob.data() + 24, &c.srcCustom, 4);
        ASSERT_EQ(API::LoadFromMemory(&src.p, blob.data(), blob.size()), KZ_OK);
        ASSERT_EQ(+src.p.uiObjectCount, 2u);
        std::vector<std::vector<uint8_t>> want;
        uint32_t i = 0;
        for (SKzRLEObject* o = API::GetNextRLEObject(&src.p, nullptr); o; o = API::GetNextRLEObject(&src.p, o), ++i) {
            uint8_t* rec = reinterpret_cast<uint8_t*>(o);
            const uint32_t size = o->uiSize, body = size - c.srcCustom;
            // Spare bytes get 0xC0 + k and custom bytes get 0x10 * (i + 1) + their position, so
            // every moved byte can be recognised.
            for (uint32_t k = body - c.spare; k < body; ++k) rec[k] = uint8_t(0xC0 + k);
            for (uint32_t k = body; k < size; ++k) rec[k] = uint8_t(0x10 * (i + 1) + k - body);
            std::vector<uint8_t> w(rec, rec + size);
            // A rebuilt copy keeps everything up to the custom bytes, then dstCustom bytes: the
            // source's own first, zeros after. The size word at byte 20 is updated to match.
            if (!c.byteCopy) {
                w.resize(body);
                for (uint32_t k = 0; k < c.dstCustom; ++k) w.push_back(k < c.srcCustom ? rec[body + k] : 0);
                const uint32_t n = uint32_t(w.size());
                std::memcpy(w.data() + 20, &n, 4);
            }
            // CopyObjectsExcept keeps ids 3 and 5; the status copy numbers them 1 and 2. Either
            // way the id is the first word.
            const uint32_t id = c.keepIds ? objs[i].id : i + 1;
            std::memcpy(w.data(), &id, 4);
            want.push_back(w);
        }

        Pic dst(true, c.dstCustom);
        API::Reinit(&dst.p, 8, 6);
        unsigned none[] = {0};
        // An empty exclusion list, and a value and mask of 0, both take every object.
        const kz_result rc = c.keepIds ? API::CopyObjectsExcept(&dst.p, src.p, none, 0)
                                       : API::CopyObjectsWithStatus(&dst.p, &src.p, 0, 0);
        ASSERT_EQ(rc, KZ_OK);
        ASSERT_EQ(+dst.p.uiObjectCount, 2u);
        i = 0;
        for (SKzRLEObject* o = API::GetNextRLEObject(&dst.p, nullptr); o; o = API::GetNextRLEObject(&dst.p, o), ++i) {
            SCOPED_TRACE(i);
            const uint8_t* rec = reinterpret_cast<const uint8_t*>(o);
            EXPECT_EQ(std::vector<uint8_t>(rec, rec + o->uiSize), want[i]);
        }
        // Whichever way the record was copied, the painted pixels must match the source.
        EXPECT_EQ(Pixels(dst.p), Pixels(src.p));
        ExpectConsistent(&dst.p);
        ExpectCompressedRoundTrip(&dst.p);
        OverwriteCustomData(&dst.p);
    }
}

// A record handed in alone carries custom bytes only after its rows: one whose
// rows reach into the bytes the picture takes as custom data, run past the
// record, or hold pixels no bounding box can describe would make a picture that
// cannot be saved and loaded, and is refused. The clipped add builds its copy
// from the pixels and pads the custom bytes instead.
TEST(RleEdit, RecordsWhoseRowsReachTheCustomBytesAreRefused)
{
    // The test picture gives 16 custom bytes to every object.
    constexpr uint32_t kCustom = 16;
    const Obj shape{9, 1, 1, 4, 2, 0, {{1, {{1, 2}}}, {2, {{1, 4}}}}};
    // Overwrites the row count word (byte 24) of a copied record.
    auto withRows = [](std::vector<uint8_t> rec, uint32_t rows) {
        std::memcpy(rec.data() + 24, &rows, 4);
        return rec;
    };
    // The second row's run starts at 0x80000000, which no signed box from 1 to 4 can describe.
    auto farOut = Record({9, 1, 1, 4, 2, 0, {{1, {{1, 2}}}, {2, {{0x80000000u, 4}}}}}, kCustom);
    struct Case {
        const char* name;
        std::vector<uint8_t> rec;
        kz_result add;    // AddObject, AddObjectKeepID, AddObjectNoAllocate
        // add is the result of the three plain adds. The clipped add rebuilds the record from its
        // pixels, so it always succeeds and adds a copy.
        bool cutAdds;     // AddObjectCutDims adds a copy (its result is 0)
    } cases[] = {
        {"no custom bytes", Record(shape, 0), KZ_ERR_INVALID_ARG, true},
        {"too few custom bytes", Record(shape, kCustom - 1), KZ_ERR_INVALID_ARG, true},
        {"its rows counted past the record", withRows(Record(shape, kCustom), 4), KZ_ERR_INVALID_ARG, true},
        {"a pixel past the signed plane", farOut, KZ_ERR_INVALID_ARG, true},
        {"whole", Record(shape, kCustom), KZ_OK, true},
        {"spare bytes before the custom bytes", Record(shape, kCustom + 8), KZ_OK, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases are const; the add calls take a non-const record, though they leave it as it
        // was.
        auto* obj = reinterpret_cast<SKzRLEObject*>(const_cast<uint8_t*>(c.rec.data()));
        for (int op = 0; op < 4; ++op) {
            SCOPED_TRACE(op);
            Pic pic(true, kCustom);
            // One dot, id 1 at (5,5), is already present, so a refusal must leave exactly that
            // one.
            MakePainted(&pic.p, 8, 6, {Dot(1, 0, 5)}, kCustom);
            // Reserves room for the record plus 64 bytes, so AddObjectNoAllocate fails only
            // because of the record's content, not for lack of space.
            ASSERT_EQ(API::PreAllocate(&pic.p, pic.p.uiDataBytes + uint32_t(c.rec.size()) + 64), KZ_OK);
            const std::vector<uint8_t> before = Pixels(pic.p);
            kz_result rc = KZ_OK;
            switch (op) {
            case 0: rc = API::AddObject(&pic.p, obj, nullptr); break;
            case 1: rc = API::AddObjectKeepID(&pic.p, obj, nullptr); break;
            case 2: rc = API::AddObjectNoAllocate(&pic.p, obj, nullptr); break;
            default: rc = API::AddObjectCutDims(&pic.p, obj, true, nullptr); break;
            }
            // Op 3 is AddObjectCutDims. A refused add must leave the pixels as they were.
            const bool adds = op == 3 ? c.cutAdds : c.add == KZ_OK;
            EXPECT_EQ(rc, op == 3 ? KZ_OK : c.add);
            EXPECT_EQ(+pic.p.uiObjectCount, adds ? 2u : 1u);
            if (!adds) EXPECT_EQ(Pixels(pic.p), before);
            // Whatever happened, the picture must save, load compressed, and take writes to its
            // custom bytes without moving a pixel.
            ExpectConsistent(&pic.p);
            ExpectCompressedRoundTrip(&pic.p);
            OverwriteCustomData(&pic.p);
        }
    }
}

}  // namespace rle_edit_test
