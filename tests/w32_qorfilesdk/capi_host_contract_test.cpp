// What a host written from QorFile.h alone relies on: the frame information
// of files with and without times and metadata, the description of files
// without metadata, what files written through the interface store (texts,
// storage, metadata set late), paths as UTF-8, and the codes of a close.
#include "handle_test_support.h"

#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace ht;

namespace {

// A picture in the file's geometry, released at the end of the scope.
struct Picture {
    QORPICTURE p{};
    Picture(u32 w, u32 h, u32 bits, u32 comp) { Qor_InitPicture(&p, w, h, bits, comp); }
    ~Picture() { Qor_DestroyPicture(&p); }
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
};

// A file of `frames` frames written through Qor_FileOpenForWrite, 4 x 3
// pixels of 8 bits; `before` runs on the write handle before the first
// frame, `after` after the last.
void WriteThroughInterface(const std::string& path, u32 frames, u32 comp,
                           const std::function<void(int)>& before = nullptr,
                           const std::function<void(int)>& after = nullptr)
{
    std::remove(path.c_str());
    const int w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    if (before) before(w);
    Picture pic(4, 3, 8, comp);
    for (u32 f = 0; f < frames; ++f) ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0) << f;
    if (after) after(w);
    ASSERT_EQ(Qor_FileClose(w), 0);
}

struct Info {
    int result;
    double v[4];
};

// The frame information both frame-reading functions give for a frame.
void ReadInfo(int h, u32 frame, Info& whole, Info& rect)
{
    QORATTRIBUTES a{};
    ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
    Picture pic(a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp);
    for (double& d : whole.v) d = 99.0;
    for (double& d : rect.v) d = 99.0;
    whole.result = Qor_FileGetImageData(h, frame, &pic.p, whole.v);
    rect.result = Qor_FileGetImageRectData(h, frame, a.uiWidth, a.uiHeight, 0, 0, 1, 1, pic.p.pData,
                                           pic.p.uiWidthBytes, 0, rect.v);
}

std::unique_ptr<QORMETADATA_DESC> Description(u32 planes, double calibration)
{
    auto d = std::make_unique<QORMETADATA_DESC>();
    std::memset(d.get(), 0, sizeof *d);
    d->dCalibration = calibration;
    d->dAspect = 1.0;
    d->uiPlaneCount = planes;
    d->uiCompCount = planes;
    for (u32 i = 0; i < planes; ++i) {
        d->sPlanes[i].uiCompCount = 1;
        d->sPlanes[i].dEmissionWavelength = -1.0;
    }
    return d;
}

// ---- frame information -------------------------------------------------------------

TEST(CapiHostContract, FrameInfoGivesMinusOneForATimeTheFileDoesNotRecord)
{
    const std::string plain = TempName("plain");     // no metadata, no times
    WriteThroughInterface(plain, 3, 1);
    const std::string timed = TempName("timed");     // metadata: times 0, 50, 100; position 11, 22, 33
    FileSpec s;
    s.frames = 3;
    s.experiment = false;
    WriteFile(timed, s);
    const std::string onebit = TempName("onebit");   // one one-bit frame: no metadata record at all
    WriteRawV3(onebit, 4, 3, 1, 8, 1, 1);

    struct Case {
        const char* what;
        const std::string& path;
        u32 frame;
        double want[4];
    } cases[] = {
        {"written without metadata, frame 0", plain, 0, {-1, -1, -1, -1}},
        {"written without metadata, frame 2", plain, 2, {-1, -1, -1, -1}},
        {"written without metadata, past the end", plain, 3, {-1, -1, -1, -1}},
        {"times and position recorded, frame 0", timed, 0, {0, 11, 22, 33}},
        {"times and position recorded, frame 2", timed, 2, {100, 11, 22, 33}},
        {"single one-bit frame without metadata", onebit, 0, {-1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int h = Qor_FileOpenForRead(W(c.path).c_str());
        ASSERT_NE(h, 0);
        Info whole{}, rect{};
        ReadInfo(h, c.frame, whole, rect);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(whole.v[i], c.want[i]) << "Qor_FileGetImageData info[" << i << "]";
            EXPECT_EQ(rect.v[i], c.want[i]) << "Qor_FileGetImageRectData info[" << i << "]";
        }
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

// ---- descriptions of files without metadata ------------------------------------------

TEST(CapiHostContract, DescriptionOfAFileWithoutMetadata)
{
    struct Case {
        const char* what;
        u32 comp, frames;
        u8 significant;
        int result;
        u32 planes, planeComps;  // plane count, components of plane 0
    } cases[] = {
        {"one component", 1, 2, 8, 0, 1, 1},
        {"three components: one plane", 3, 1, 8, 0, 1, 3},
        {"four components: a plane each", 4, 2, 8, 0, 4, 1},
        {"no frames: no planes", 3, 0, 8, 0, 0, 0},
        {"single one-bit frame", 1, 1, 1, -13, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("nometa");
        WriteRawV3(path, 4, 3, c.comp, 8, c.significant, c.frames);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        auto md = Description(0, 0.0);
        std::memset(md.get(), 0x5A, sizeof *md);
        ASSERT_EQ(Qor_FileGetMetadata(h, md.get()), c.result);
        if (c.result == 0) {
            EXPECT_EQ(md->uiPlaneCount, c.planes);
            EXPECT_EQ(md->dCalibration, 0.0);
            EXPECT_EQ(md->dObjectiveMag, -1.0);
            if (c.planes) EXPECT_EQ(md->sPlanes[0].uiCompCount, c.planeComps);
        }
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

// ---- what files written here store -----------------------------------------------------

TEST(CapiHostContract, WrittenFilesStoreTheirTextsAndTheirSourcesStorage)
{
    // A source with deflated frames and no texts (its reader shows the
    // default templates).
    const std::string source = TempName("source");
    {
        CKzImageFormatVT5 format;
        IKzOutputImageFile* w = nullptr;
        std::remove(source.c_str());
        ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(source).c_str()), w), KZ_OK);
        SKzImageAttributes a;
        std::memset(&a, 0, sizeof a);
        a.uiWidth = 4, a.uiHeight = 3, a.uiComp = 1, a.uiBpcInMemory = 8, a.uiBpcSignificant = 8;
        a.ePixelType = 1, a.eCompression = 0, a.dCompressionParam = 0.06, a.uiSequenceCount = 2;
        ASSERT_EQ(w->SetImageAttributes(a), KZ_OK);
        Bytes frame(12, 7);
        for (u32 f = 0; f < 2; ++f) ASSERT_EQ(w->FlushData(f, frame.data(), nullptr, nullptr), KZ_OK);
        ASSERT_EQ(w->Finalize(), KZ_OK);
        w->Release();
    }
    const int src = Qor_FileOpenForRead(W(source).c_str());
    ASSERT_NE(src, 0);
    auto sourceText = std::make_unique<QORTEXTINFO>();
    ASSERT_EQ(Qor_FileGetTextinfo(src, sourceText.get()), 0);
    ASSERT_NE(sourceText->wsItem5[0], 0);   // a default template, translated

    const std::string derived = TempName("derived");
    std::remove(derived.c_str());
    const int d = Qor_FileCreateModifiedFile(W(derived).c_str(), src, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(d, 0);
    Picture pic(4, 3, 8, 1);
    ASSERT_EQ(Qor_FileAppendImageData(d, &pic.p, nullptr), 0);
    ASSERT_EQ(Qor_FileClose(d), 0);
    EXPECT_EQ(Qor_FileClose(src), 0);

    const std::string fresh = TempName("fresh");
    WriteThroughInterface(fresh, 1, 1);

    struct Case {
        const char* what;
        const std::string& path;
        u32 compression;
        bool sourceTexts;  // the source's translated texts, else all empty
    } cases[] = {
        {"derived from a deflated source without texts", derived, QOR_COMPRESSION_DEFLATE, true},
        {"written from nothing", fresh, QOR_COMPRESSION_RAW, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int h = Qor_FileOpenForRead(W(c.path).c_str());
        ASSERT_NE(h, 0);
        QORATTRIBUTES a{};
        ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
        EXPECT_EQ(a.uiCompression, c.compression);
        auto text = std::make_unique<QORTEXTINFO>();
        ASSERT_EQ(Qor_FileGetTextinfo(h, text.get()), 0);
        if (c.sourceTexts)
            EXPECT_STREQ(text->wsItem5, sourceText->wsItem5);
        else
            for (const wchar_t* item : {text->wsItem5, text->wsItem6, text->wsItem9, text->wsItem13})
                EXPECT_STREQ(item, L"");
        EXPECT_STREQ(text->wsItem14, L"");
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

TEST(CapiHostContract, MetadataSetAfterTheFirstFrameDoesNotReachTheFile)
{
    const std::string path = TempName("late");
    WriteThroughInterface(
        path, 2, 1, [](int w) { EXPECT_EQ(FileSetMetadataDesc(w, Description(1, 0.5).get()), 0); },
        [](int w) { EXPECT_EQ(FileSetMetadataDesc(w, Description(1, 0.25).get()), 0); });
    const int h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    auto md = Description(0, 0.0);
    ASSERT_EQ(Qor_FileGetMetadata(h, md.get()), 0);
    EXPECT_EQ(md->dCalibration, 0.5);
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// ---- paths and the close ------------------------------------------------------------------

TEST(CapiHostContract, PathsAreUtf8)
{
    const std::string dir = TempName("utf8dir", "");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::wstring wide = W(dir) + L"/\u00e9t\u00e9 \U0001F600.vt5";
    const std::string utf8 = dir + "/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80.vt5";
    const int w = Qor_FileOpenForWrite(wide.c_str());
    ASSERT_NE(w, 0);
    Picture pic(4, 3, 8, 1);
    ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0);
    ASSERT_EQ(Qor_FileClose(w), 0);
    struct stat st;
    EXPECT_EQ(stat(utf8.c_str(), &st), 0) << "the file is stored under the UTF-8 bytes of its name";
    const int h = Qor_FileOpenForRead(wide.c_str());
    EXPECT_NE(h, 0);
    EXPECT_EQ(Qor_FileClose(h), 0);
    // A character no UTF-8 encodes.
    const std::wstring beyond = W(dir) + L"/x" + std::wstring(1, (wchar_t)0x110000) + L".vt5";
    EXPECT_EQ(Qor_FileOpenForWrite(beyond.c_str()), 0);
    EXPECT_EQ(Qor_FileOpenForRead(beyond.c_str()), 0);
    std::remove(utf8.c_str());
    rmdir(dir.c_str());
}

TEST(CapiHostContract, CloseOfAWriteHandleThatStoredNoFrame)
{
    struct Case {
        const char* what;
        std::function<void(int)> use;
    } cases[] = {
        {"nothing appended", [](int) {}},
        {"only null pictures", [](int w) { EXPECT_EQ(Qor_FileAppendImageData(w, nullptr, nullptr), 0); }},
        {"one-bit frames", [](int w) {
             Picture pic(4, 3, 1, 1);
             EXPECT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), QOR_ERR_FAILED);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("noframe");
        std::remove(path.c_str());
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        ASSERT_NE(w, 0);
        c.use(w);
        EXPECT_EQ(Qor_FileClose(w), QOR_ERR_FAILED);
        EXPECT_EQ(Qor_FileClose(w), QOR_ERR_NOT_FOUND);
    }
}

}  // namespace
