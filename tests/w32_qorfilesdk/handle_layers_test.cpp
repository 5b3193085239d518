// Binary layers through handles: descriptors from the C record and back,
// layers stored with the frames and read again as labelled pictures.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "gnr_system/CKzAlloc.h"
#include "w32_qorfilesdk/CKzBinaryMetadata.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/handle_test_support.h"

namespace handle_layers_test {

using namespace ht;

namespace {

// The short alias keeps the static handle calls readable.
typedef SKzQorFileHandle H;

// Labels of the set pixels, 8-connected, numbered 1, 2, ... in raster order
// of each object's first pixel: an independent flood fill.
std::vector<u32> Label8(const std::vector<u8>& mask, u32 w, u32 h)
{
    // Each pixel is labelled when it is queued, not when it is popped, so it enters the queue only
    // once and is never given two labels.
    std::vector<u32> label(mask.size(), 0);
    u32 next = 0;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            // Because the outer scan is in raster order, an object's number is fixed by its first
            // pixel in raster order. Pixels of an object that was already filled are skipped.
            if (!mask[y * w + x] || label[y * w + x])
                continue;
            ++next;
            std::deque<std::pair<u32, u32>> todo{{x, y}};
            label[y * w + x] = next;
            while (!todo.empty()) {
                const auto [cx, cy] = todo.front();
                todo.pop_front();
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        // The coordinates are widened to signed long so that a step of -1 at x = 0
                        // or y = 0 gives -1 instead of wrapping around to a huge unsigned value.
                        const long nx = (long)cx + dx, ny = (long)cy + dy;
                        if (nx < 0 || ny < 0 || nx >= (long)w || ny >= (long)h)
                            continue;
                        const size_t at = (size_t)ny * w + (size_t)nx;
                        if (mask[at] && !label[at]) {
                            label[at] = next;
                            todo.push_back({(u32)nx, (u32)ny});
                        }
                    }
            }
        }
    return label;
}

// A host picture over memory of the test.
QORPICTURE Picture(std::vector<u8>& bytes, u32 w, u32 h, u32 bits, u32 comp, u32 stride)
{
    // The picture points into the caller's vector, so that vector must outlive the picture and
    // must not reallocate while it is used. Size is stride times height.
    QORPICTURE p;
    std::memset(&p, 0, sizeof(p));
    p.uiWidth = w;
    p.uiHeight = h;
    p.uiBpc = bits;
    p.uiComp = comp;
    p.uiWidthBytes = stride;
    p.uiSize = (u64)stride * h;
    bytes.assign((size_t)p.uiSize, 0);
    p.pData = bytes.data();
    return p;
}

QORBINARIES Descriptors(std::vector<std::pair<std::wstring, std::wstring>> entries)
{
    QORBINARIES b;
    std::memset(&b, 0, sizeof(b));
    // Colours are set to 0x10 + index, so each entry can be told apart when it is read back.
    b.uiCount = (uint32_t)entries.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        std::wcscpy(b.sBinaries[i].wsName, entries[i].first.c_str());
        std::wcscpy(b.sBinaries[i].wsComponentName, entries[i].second.c_str());
        b.sBinaries[i].uiColor = 0x10 + (u32)i;
    }
    return b;
}

}  // namespace

TEST(HandleLayers, DescriptorsFromTheRecordGetDefaultTagsOrdersAndStates)
{
    const std::string path = TempName("desc");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    QORBINARIES b = Descriptors({{L"Cells", L""}, {L"Nuclei", L"DAPI"}, {L"Spots", L""}});
    EXPECT_EQ(H::FileSetBinaryDescriptors(w, &b), 0);
    const CKzBinaryMetadata* d = H::GetHandle(w)->m_pBinaryMetadata;
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->GetItemCount(), 3u);
    for (u32 i = 0; i < 3; ++i) {
        const CKzBinaryMetadata::SKzBinaryItem* it = d->GetItem(i);
        // Default tags are numbered index + 1 and the component order equals the index. Only the
        // entry with a component name ("DAPI") gets state 0x80000.
        EXPECT_EQ(std::wstring(it->strFileTag.GetString()), L"RleZipBinarySequence_" + std::to_wstring(i + 1) + L"_v1");
        EXPECT_EQ(it->uiCompOrder, i);
        EXPECT_EQ(it->uiState, i == 1 ? 0x80000u : 0u);
        EXPECT_EQ(it->uiColor, 0x10u + i);
    }
    // An index past the count gives null.
    EXPECT_EQ(d->GetItem(3), nullptr);

    // Too many entries, a null record, a read handle: nothing changes.
    QORBINARIES many = b;
    // A count of 33 is refused and the earlier three descriptors stay in place.
    many.uiCount = 33;
    EXPECT_EQ(H::FileSetBinaryDescriptors(w, &many), KZ_ERR_FAILED);
    EXPECT_EQ(H::FileSetBinaryDescriptors(w, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(H::GetHandle(w)->m_pBinaryMetadata->GetItemCount(), 3u);
    // Handle 0 is not a live handle and reports not found.
    EXPECT_EQ(H::FileSetBinaryDescriptors(0, &b), KZ_ERR_NOT_FOUND);

    // A name filling its whole field is read up to the field's end.
    QORBINARIES full = Descriptors({{L"", L""}});
    // The name fills every slot of the field with no terminator; the stored name is still exactly
    // QOR_TEXT_LENGTH characters long.
    std::wmemset(full.sBinaries[0].wsName, L'N', QOR_TEXT_LENGTH);
    EXPECT_EQ(H::FileSetBinaryDescriptors(w, &full), 0);
    EXPECT_EQ(H::GetHandle(w)->m_pBinaryMetadata->GetItem(0)->strName.GetLength(), QOR_TEXT_LENGTH);
    H::Close(w);
}

TEST(HandleLayers, AddItemKeepsAGivenFileTag)
{
    CKzBinaryMetadata d;
    CKzBinaryMetadata::SKzBinaryItem a, b;
    // AddItem takes the item by reference: an empty tag is filled in as the default and written
    // back into the caller's item, a given tag is kept, and the return value is the new index.
    CKzBinaryMetadata::InitItem(a);
    CKzBinaryMetadata::InitItem(b);
    b.strFileTag = L"Mine";
    EXPECT_EQ(d.AddItem(a), 0);
    EXPECT_EQ(std::wstring(a.strFileTag.GetString()), L"RleZipBinarySequence_1_v1");  // written into the item
    EXPECT_EQ(d.AddItem(b), 1);
    EXPECT_EQ(std::wstring(d.GetItem(1)->strFileTag.GetString()), L"Mine");
}

TEST(HandleLayers, ObjectsComeBackNumberedInRasterOrderOfTheirFirstPixel)
{
    // The odd width and height keep rows from lining up with the padded stride of 40.
    const u32 W_ = 37, H_ = 23;
    const std::string path = TempName("layers");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    QORBINARIES b = Descriptors({{L"Blobs", L""}, {L"Other", L"C1"}});
    ASSERT_EQ(H::FileSetBinaryDescriptors(w, &b), 0);
    SKzQorFileHandle* rec = H::GetHandle(w);
    // The descriptors are saved to the output file before any frame or layer is written.
    ASSERT_EQ(rec->m_pBinaryMetadata->SaveToOutputFile(rec->m_pOutputFile), 0);

    // Frame 0: hand-made shapes (diagonal touching, a ring, a U whose arms
    // meet below, single pixels); frames 1..5: random masks; layer 1 of
    // frame 5 only.
    std::vector<std::vector<u8>> masks;
    {
        // Frame 0 yields six objects, numbered in raster order of their first pixels: (0,0) is 1,
        // (30,0) is 2, the ring at (10,3) is 3, the lone pixel (12,5) is 4, the U at (20,12) is 5
        // and (36,22) is 6.
        std::vector<u8> m(W_ * H_, 0);
        auto set = [&](u32 x, u32 y) { m[y * W_ + x] = 1; };
        set(0, 0);
        set(1, 1);
        set(2, 2);  // one object by diagonals
        for (u32 x = 10; x < 16; ++x) {
            set(x, 3);
            set(x, 8);
        }
        for (u32 y = 3; y < 9; ++y) {
            set(10, y);
            set(15, y);
        }
        set(12, 5);  // inside the ring: its own object
        // The U's arms start at (20,12) and (26,12). The scan meets (20,12) first, and the fill
        // reaches the other arm through row 20, so both arms get one label.
        for (u32 y = 12; y < 20; ++y) {
            set(20, y);
            set(26, y);
        }
        for (u32 x = 20; x <= 26; ++x)
            set(x, 20);  // a U: first pixels of both arms on row 12, one object
        set(36, 22);
        set(30, 0);
        masks.push_back(m);
    }
    // A fixed seed makes the random masks the same on every run; each pixel is set with a chance
    // of one in four.
    std::mt19937 rng(5);
    for (int f = 1; f < 6; ++f) {
        std::vector<u8> m(W_ * H_);
        for (auto& v : m)
            v = (rng() % 4) == 0;
        masks.push_back(m);
    }
    WriteFrames(w, W_, H_, (u32)masks.size());
    for (u32 f = 0; f < masks.size(); ++f) {
        std::vector<u8> bytes;
        // 8-bit picture with a padded stride; any non-zero value is set.
        QORPICTURE p = Picture(bytes, W_, H_, 8, 1, 40);
        for (u32 y = 0; y < H_; ++y)
            for (u32 x = 0; x < W_; ++x)
                bytes[y * 40 + x] = masks[f][y * W_ + x] ? (u8)(1 + (x * 7 + y) % 200) : 0;
        EXPECT_EQ(H::FileSetBinary(w, f, 0, &p), 0) << f;
        if (f == 5)
            EXPECT_EQ(H::FileSetBinary(w, f, 1, &p), 0);
    }
    std::vector<u8> dummy;
    QORPICTURE p = Picture(dummy, W_, H_, 8, 1, 40);
    // Only two descriptors exist, so layer 2 is refused; a null picture and a three-component
    // picture are refused too.
    EXPECT_EQ(H::FileSetBinary(w, 0, 2, &p), KZ_ERR_FAILED);  // no such descriptor
    EXPECT_EQ(H::FileSetBinary(w, 0, 0, nullptr), KZ_ERR_FAILED);
    QORPICTURE three = Picture(dummy, W_, H_, 8, 3, 120);
    EXPECT_EQ(H::FileSetBinary(w, 0, 0, &three), KZ_ERR_FAILED);
    // Handle 0 gives not found rather than failed.
    EXPECT_EQ(H::FileSetBinary(0, 0, 0, &p), KZ_ERR_NOT_FOUND);
    EXPECT_EQ(H::Close(w), 0);

    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    QORBINARIES back;
    // Every byte is pre-filled with 0x33, so any field the read leaves unwritten would show.
    std::memset(&back, 0x33, sizeof(back));
    EXPECT_EQ(Qor_FileGetBinaryDescriptors(g.h, &back), 0);
    ASSERT_EQ(back.uiCount, 2u);
    EXPECT_EQ(std::wstring(back.sBinaries[1].wsName), L"Other");
    EXPECT_EQ(std::wstring(back.sBinaries[1].wsComponentName), L"C1");
    EXPECT_EQ(back.sBinaries[1].uiColor, 0x11u);

    for (u32 f = 0; f < masks.size(); ++f) {
        const std::vector<u32> expected = Label8(masks[f], W_, H_);
        for (u32 bits : {8u, 16u}) {
            std::vector<u8> bytes;
            // The 16-bit picture needs 80 bytes per row, twice the 8-bit stride; its labels are
            // read back as little-endian pairs of bytes.
            const u32 stride = bits == 8 ? 40 : 80;
            QORPICTURE out = Picture(bytes, W_, H_, bits, 1, stride);
            // Pre-filling with 0xCD proves that background pixels are written as 0 and not merely
            // left alone.
            std::memset(bytes.data(), 0xCD, bytes.size());
            ASSERT_EQ(Qor_FileGetBinary(g.h, f, 0, &out), 0) << f;
            for (u32 y = 0; y < H_; ++y)
                for (u32 x = 0; x < W_; ++x) {
                    const u32 got = bits == 8 ? bytes[y * stride + x]
                                              : (u32)(bytes[y * stride + 2 * x] | bytes[y * stride + 2 * x + 1] << 8);
                    ASSERT_EQ(got, expected[y * W_ + x]) << "frame " << f << " at " << x << "," << y;
                }
        }
    }
    // Frame 0's hand-made shapes make six objects.
    const std::vector<u32> first = Label8(masks[0], W_, H_);
    EXPECT_EQ(*std::max_element(first.begin(), first.end()), 6u);

    // Layer 1 exists for frame 5 only.
    std::vector<u8> bytes;
    QORPICTURE out = Picture(bytes, W_, H_, 8, 1, 40);
    // Frame 5 is the only frame with a layer 1.
    EXPECT_EQ(Qor_FileGetBinary(g.h, 5, 1, &out), 0);
    std::memset(bytes.data(), 0xCD, bytes.size());
    EXPECT_EQ(Qor_FileGetBinary(g.h, 4, 1, &out), KZ_ERR_NOT_FOUND);
    // A missing layer leaves the picture's bytes untouched.
    EXPECT_EQ(bytes[0], 0xCD);  // untouched
}

TEST(HandleLayers, ReadingRefusesUnusablePicturesAndLayerIndexes)
{
    const std::string path = TempName("layerargs");
    const int w = OpenWriteHandle(path);
    ASSERT_NE(w, 0);
    QORBINARIES b = Descriptors({{L"Mask", L""}});
    ASSERT_EQ(H::FileSetBinaryDescriptors(w, &b), 0);
    SKzQorFileHandle* rec = H::GetHandle(w);
    rec->m_pBinaryMetadata->SaveToOutputFile(rec->m_pOutputFile);
    WriteFrames(w, 8, 8, 1);
    std::vector<u8> src;
    QORPICTURE p = Picture(src, 8, 8, 8, 1, 8);
    // Byte 9 is pixel (1,1), a single object that is read back as label 1.
    src[9] = 1;
    ASSERT_EQ(H::FileSetBinary(w, 0, 0, &p), 0);
    ASSERT_EQ(H::Close(w), 0);

    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    std::vector<u8> bytes;
    QORPICTURE ok = Picture(bytes, 8, 8, 8, 1, 8);
    EXPECT_EQ(Qor_FileGetBinary(g.h, 0, 0, &ok), 0);
    EXPECT_EQ(bytes[9], 1);
    // Each case changes exactly one thing in the working picture or the layer index. For example,
    // a size of 63 falls one byte short of the 8 rows of 8 bytes.
    const struct {
        const char* what;
        int layer;
        QORPICTURE pic;
        bool null;
        int result;
    } cases[] = {
        {"negative layer", -1, ok, false, KZ_ERR_FAILED},
        {"layer past the descriptors", 1, ok, false, KZ_ERR_FAILED},
        {"null picture", 0, ok, true, KZ_ERR_FAILED},
        {"no samples", 0, [&] { QORPICTURE q = ok; q.pData = nullptr; return q; }(), false, KZ_ERR_FAILED},
        {"three components", 0, [&] { QORPICTURE q = ok; q.uiComp = 3; return q; }(), false, KZ_ERR_FAILED},
        {"smaller than the layer", 0, [&] { QORPICTURE q = ok; q.uiHeight = 7; return q; }(), false, KZ_ERR_FAILED},
        {"size short of the rows", 0, [&] { QORPICTURE q = ok; q.uiSize = 63; return q; }(), false, KZ_ERR_FAILED},
        {"depth 0", 0, [&] { QORPICTURE q = ok; q.uiBpc = 0; return q; }(), false, KZ_ERR_FAILED},
        {"depth 264", 0, [&] { QORPICTURE q = ok; q.uiBpc = 264; return q; }(), false, KZ_ERR_FAILED},
    };
    for (const auto& c : cases) {
        QORPICTURE q = c.pic;
        EXPECT_EQ(Qor_FileGetBinary(g.h, 0, c.layer, c.null ? nullptr : &q), c.result) << c.what;
    }
    EXPECT_EQ(Qor_FileGetBinary(0, 0, 0, &ok), KZ_ERR_NOT_FOUND);
    EXPECT_EQ(Qor_FileGetBinaryDescriptors(0, nullptr), KZ_ERR_INVALID_ARG);
    QORBINARIES d;
    // Even for an unknown handle, the count is reset to 0.
    d.uiCount = 9;
    EXPECT_EQ(Qor_FileGetBinaryDescriptors(0, &d), KZ_ERR_NOT_FOUND);
    EXPECT_EQ(d.uiCount, 0u);
}

TEST(HandleLayers, DamagedLayerBlockGivesTheLoadFailureAndLeavesThePicture)
{
    // A descriptor whose layer item holds bytes that do not inflate.
    CKzBinaryMetadata desc;
    CKzBinaryMetadata::SKzBinaryItem item;
    CKzBinaryMetadata::InitItem(item);
    item.strName = L"Broken";
    desc.AddItem(item);
    CKzVariant root;
    desc.SaveToVariant(root);
    const std::string path = TempName("damaged");
    FileSpec spec;
    spec.frames = 1;
    spec.descriptors = false;
    WriteFile(path, spec);
    {
        CKzImageFormatVT5 format;
        IKzOutputImageFile* wr = nullptr;
        ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(path).c_str()), wr), 0);
        ASSERT_EQ(wr->SetCustomDataVar(L"BinaryMetadata_v1", &root), 0);
        // These bytes do not inflate as layer data, so loading the layer for frame 0 fails.
        const unsigned char junk[] = {200, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7};
        ASSERT_EQ(wr->SetCustomDataSeq(L"RleZipBinarySequence_1_v1", 0, junk, sizeof(junk)), 0);
        // The file is finalized before the writer is released.
        wr->Finalize();
        wr->Release();
    }
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    std::vector<u8> bytes;
    QORPICTURE out = Picture(bytes, 8, 6, 8, 1, 8);
    std::memset(bytes.data(), 0x5C, bytes.size());
    const int r = Qor_FileGetBinary(g.h, 0, 0, &out);
    // The failure is a load error, distinct from "not found", and the picture keeps its 0x5C fill.
    EXPECT_LT(r, 0);
    EXPECT_NE(r, KZ_ERR_NOT_FOUND);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](u8 v) { return v == 0x5C; }));
}

TEST(HandleLayers, FileWithoutDescriptorsReportsNone)
{
    FileSpec spec;
    spec.frames = 2;
    spec.descriptors = false;
    const std::string path = TempName("nodesc");
    WriteFile(path, spec);
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    QORBINARIES d;
    d.uiCount = 5;
    EXPECT_EQ(Qor_FileGetBinaryDescriptors(g.h, &d), 0);
    EXPECT_EQ(d.uiCount, 0u);
    std::vector<u8> bytes;
    QORPICTURE out = Picture(bytes, 8, 6, 8, 1, 8);
    // Without descriptors there is no layer 0 at all, which gives failed rather than not found.
    EXPECT_EQ(Qor_FileGetBinary(g.h, 0, 0, &out), KZ_ERR_FAILED);
}

TEST(HandleLayers, MoreDescriptorsThanTheRecordHoldsGiveNone)
{
    CKzBinaryMetadata desc;
    for (int i = 0; i < 33; ++i) {
        CKzBinaryMetadata::SKzBinaryItem item;
        CKzBinaryMetadata::InitItem(item);
        desc.AddItem(item);
    }
    CKzVariant root;
    desc.SaveToVariant(root);
    FileSpec spec;
    spec.frames = 1;
    spec.descriptors = false;
    const std::string path = TempName("manydesc");
    WriteFile(path, spec);
    {
        CKzImageFormatVT5 format;
        IKzOutputImageFile* wr = nullptr;
        ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(path).c_str()), wr), 0);
        ASSERT_EQ(wr->SetCustomDataVar(L"BinaryMetadata_v1", &root), 0);
        wr->Finalize();
        wr->Release();
    }
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    // The handle loads all 33 descriptors, but the C record refuses to export them: the count
    // becomes 0 and the rest of the record keeps its 0x44 fill.
    EXPECT_EQ(H::GetHandle(g.h)->m_pBinaryMetadata->GetItemCount(), 33u);
    QORBINARIES d;
    std::memset(&d, 0x44, sizeof(d));
    EXPECT_EQ(Qor_FileGetBinaryDescriptors(g.h, &d), KZ_ERR_FAILED);
    EXPECT_EQ(d.uiCount, 0u);
    EXPECT_EQ(d.sBinaries[0].uiColor, 0x44444444u);
}

TEST(HandleLayers, DescriptorListSurvivesItsVariantForm)
{
    CKzBinaryMetadata d;
    for (int i = 0; i < 3; ++i) {
        CKzBinaryMetadata::SKzBinaryItem item;
        CKzBinaryMetadata::InitItem(item);
        item.uiState = 0x10000u * (u32)i;
        item.uiColor = 0xABCDEFu - (u32)i;
        item.uiCompOrder = 7u + (u32)i;
        // The name mixes non-ASCII letters with the characters <, & and >, to show they survive
        // the variant form.
        item.strName = i == 1 ? L"\u00c5ngstr\u00f6m <&>" : L"n";
        item.strCompName = i == 2 ? L"comp" : L"";
        d.AddItem(item);
    }
    CKzVariant root;
    d.SaveToVariant(root);
    // The root is named BinaryMetadata_v1 and holds one child per item; each child lists its six
    // fields in the fixed order checked below.
    ASSERT_EQ(root.GetCount(), 3);
    EXPECT_EQ(std::wstring(root.GetName().GetString()), L"BinaryMetadata_v1");
    const wchar_t* order[] = {L"uiState", L"uiColor", L"uiCompOrder", L"strName", L"strFileTag", L"strCompName"};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(std::wstring(root[1][k].GetName().GetString()), order[k]);
    CKzBinaryMetadata back;
    for (int i = 0; i < root.GetCount(); ++i) {
        CKzBinaryMetadata::SKzBinaryItem item;
        CKzBinaryMetadata::LoadItemFromVariant(item, root[i]);
        back.AddItem(item);
    }
    for (u32 i = 0; i < 3; ++i) {
        const auto* a = d.GetItem(i);
        const auto* b = back.GetItem(i);
        EXPECT_EQ(a->uiState, b->uiState);
        EXPECT_EQ(a->uiColor, b->uiColor);
        EXPECT_EQ(a->uiCompOrder, b->uiCompOrder);
        EXPECT_TRUE(a->strName.Equals(b->strName));
        EXPECT_TRUE(a->strCompName.Equals(b->strCompName));
        EXPECT_TRUE(a->strFileTag.Equals(b->strFileTag));
    }
}

TEST(HandleLayers, ByteArraySequenceRoundTrip)
{
    FileSpec spec;
    spec.frames = 1;
    const std::string path = TempName("seq");
    WriteFile(path, spec);
    {
        CKzImageFormatVT5 format;
        IKzOutputImageFile* wr = nullptr;
        ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(path).c_str()), wr), 0);
        CKzBinaryByteArrayMetadata seq;
        CKzByteArray a(16);
        a.SetData("one", 3, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        // An item added with false is not owned; a null pointer adds an empty item that can then
        // be filled through GetItem.
        EXPECT_EQ(seq.AddItem(&a, false), 0);
        CKzByteArray* owned = new CKzByteArray(16);
        owned->SetData("three", 5, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        EXPECT_EQ(seq.AddItem(nullptr, false), 1);
        seq.GetItem(1)->SetData("two", 3, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        // An owned item is kept as the same pointer, not as a copy.
        EXPECT_EQ(seq.AddItem(owned, true), 2);
        EXPECT_EQ(seq.GetItem(2), owned);
        EXPECT_EQ(seq.GetItem(3), nullptr);
        EXPECT_EQ(seq.SaveToOutputFile(L"Pieces", wr), 0);
        wr->Finalize();
        wr->Release();
    }
    HandleGuard g(H::OpenInputFile(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    CKzBinaryByteArrayMetadata back;
    // Asking for four items when three were saved gives a fourth item that is empty.
    EXPECT_EQ(back.LoadFromInputFile(L"Pieces", H::GetInputFile(g.h, nullptr), 4), 0);
    ASSERT_EQ(back.GetItemCount(), 4u);
    EXPECT_EQ(std::string((const char*)back.GetItem(2)->GetData(), back.GetItem(2)->GetSize()), "three");
    EXPECT_EQ(back.GetItem(3)->GetSize(), 0u);  // not stored: empty
}

// A layer is painted back into a picture of the frame's size, so only a layer
// of the frame's size is stored: the append refuses any other with -4 (the
// frame itself is stored), and reading that frame's layer finds none. The
// frame's size is the handle's, or the first picture's when the handle had
// none.
TEST(HandleLayers, AppendStoresOnlyLayersOfTheFramesSize)
{
    const std::string path = TempName("layersizes");
    // The test starts from no file at this path.
    std::remove(path.c_str());
    const int w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORBINARIES b = Descriptors({{L"Mask", L""}});
    ASSERT_EQ(H::FileSetBinaryDescriptors(w, &b), 0);
    const u32 fw = 64, fh = 48;
    const struct Case {
        const char* what;
        u32 lw, lh;
        int result;
    } cases[] = {
        {"the frame's size, geometry from this first picture", 64, 48, 0},
        {"twice the frame's size", 128, 96, -4},
        {"half the frame's size", 32, 24, -4},
        {"one column more", 65, 48, -4},
        {"one row fewer", 64, 47, -4},
        {"as wide as the frame, taller", 64, 96, -4},
        {"no pixels", 0, 0, -4},
        {"the frame's size again", 64, 48, 0},
    };
    std::vector<u8> frame((size_t)fw * fh, 9);
    std::vector<u8> bytes;
    for (u32 f = 0; f < std::size(cases); ++f) {
        const Case& c = cases[f];
        // The picture is built before the refill. Assigning the same size does not reallocate, so
        // pic.pData still points at the new values f + 1.
        QORPICTURE pic = Picture(frame, fw, fh, 8, 1, fw);
        frame.assign(frame.size(), (u8)(f + 1));
        QORPICTURE layer = Picture(bytes, c.lw, c.lh, 8, 1, c.lw);
        // An empty layer still gets a one-byte buffer, so its data pointer is not null.
        if (bytes.empty())
            bytes.assign(1, 0), layer.pData = bytes.data();
        // One object at (f, 1), inside every size but the empty one.
        if (c.lw > f && c.lh > 1)
            bytes[(size_t)c.lw + f] = 1;
        EXPECT_EQ(Qor_FileAppendImageData(w, &pic, &layer), c.result) << c.what;
    }
    ASSERT_EQ(Qor_FileClose(w), 0);

    HandleGuard g(Qor_FileOpenForRead(W(path).c_str()));
    ASSERT_NE(g.h, 0);
    QORATTRIBUTES a{};
    ASSERT_EQ(Qor_FileGetAttributes(g.h, &a), 0);
    ASSERT_EQ(a.uiSequenceCount, (u32)std::size(cases));
    for (u32 f = 0; f < std::size(cases); ++f) {
        const Case& c = cases[f];
        std::vector<u8> px;
        QORPICTURE pic = Picture(px, fw, fh, 8, 1, fw);
        double info[4];
        // The frame is stored in every case, even when its layer was refused.
        EXPECT_EQ(Qor_FileGetImageData(g.h, f, &pic, info), 0) << c.what;  // the frame is stored
        EXPECT_EQ(px[5], (u8)(f + 1)) << c.what;
        std::vector<u8> out;
        QORPICTURE back = Picture(out, fw, fh, 8, 1, fw);
        std::memset(out.data(), 0xCD, out.size());
        if (c.result != 0) {
            EXPECT_EQ(Qor_FileGetBinary(g.h, f, 0, &back), KZ_ERR_NOT_FOUND) << c.what;
            continue;
        }
        ASSERT_EQ(Qor_FileGetBinary(g.h, f, 0, &back), 0) << c.what;
        for (u32 i = 0; i < out.size(); ++i)
            ASSERT_EQ(out[i], i == fw + f ? 1 : 0) << c.what << " at " << i;
    }
}

}  // namespace handle_layers_test
