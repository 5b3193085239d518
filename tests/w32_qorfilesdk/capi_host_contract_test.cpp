// What a host written from QorFile.h alone relies on: the frame information
// of files with and without times and metadata, the description of files
// without metadata, what files written through the interface store (texts,
// storage, metadata set late), paths as UTF-8, the codes of a close, the
// values of the custom description form, the pictures Qor_InitPicture makes,
// the unused argument of the rectangle read, and stage coordinates of frames
// whose position is unknown.
#include "capi_read_support.h"
#include "handle_test_support.h"

#include "gnr_system/CKzDateTime.h"
#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace capi_host_contract_test {

using namespace ht;

namespace {

// A picture in the file's geometry, released at the end of the scope.
struct Picture {
    // Zero-initialised so Qor_InitPicture starts from an empty record; the destructor hands the
    // samples back through Qor_DestroyPicture at the end of the scope.
    QORPICTURE p{};
    Picture(u32 w, u32 h, u32 bits, u32 comp) { Qor_InitPicture(&p, w, h, bits, comp); }
    ~Picture() { Qor_DestroyPicture(&p); }
    // Copying is refused because a copy would hold the same sample pointer, and both destructors
    // would then release one block.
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
    // The old file at the path is removed first so the handle writes a new one; the result is
    // ignored because the path may hold nothing yet.
    std::remove(path.c_str());
    const int w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    // `before` runs before any append, where settings that only count before the first frame still
    // count (see the late-metadata test); `after` runs once all frames are in.
    if (before) before(w);
    // One picture serves every frame, so all appended frames carry the same samples, whatever
    // Qor_InitPicture left in them.
    Picture pic(4, 3, 8, comp);
    // A failing ASSERT returns from this helper only: the handle stays open and the caller goes
    // on, with the failure recorded.
    for (u32 f = 0; f < frames; ++f) ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0) << f;
    if (after) after(w);
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// The result code of one frame read and its four information values, in the order time, stage X,
// Y, Z.
struct Info {
    int result;
    double v[4];
};

// The frame information both frame-reading functions give for a frame.
void ReadInfo(int h, u32 frame, Info& whole, Info& rect)
{
    // The picture is built in the file's own geometry so the whole-frame read fits it exactly.
    QORATTRIBUTES a{};
    ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
    Picture pic(a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp);
    // 99 is a value neither a file's record nor the -1 for "unknown" gives here, so an output the
    // call never wrote shows up as 99.
    for (double& d : whole.v) d = 99.0;
    for (double& d : rect.v) d = 99.0;
    whole.result = Qor_FileGetImageData(h, frame, &pic.p, whole.v);
    // A 1 x 1 rectangle at the origin is enough, since only its information is checked; it reuses
    // the picture's samples as target, with the picture's row stride, and passes 0 as the reserved
    // argument.
    rect.result = Qor_FileGetImageRectData(h, frame, a.uiWidth, a.uiHeight, 0, 0, 1, 1, pic.p.pData,
                                           pic.p.uiWidthBytes, 0, rect.v);
}

// Both functions' frame information is want (time, stage X, Y, Z).
void ExpectInfo(const Info& whole, const Info& rect, const double* want)
{
    // Exact equality is used because every wanted value is a whole number or -1, so any difference
    // is a real one.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(whole.v[i], want[i]) << "Qor_FileGetImageData info[" << i << "]";
        EXPECT_EQ(rect.v[i], want[i]) << "Qor_FileGetImageRectData info[" << i << "]";
    }
}

// A description of `planes` planes of one component each, zeroed first so every field it does not
// set is 0; with 0 planes it serves as an empty output record for Qor_FileGetMetadata.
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
        // -1 as emission wavelength, as the interface gives for an unknown value elsewhere in
        // these tests.
        d->sPlanes[i].dEmissionWavelength = -1.0;
    }
    return d;
}

// ---- frame information -------------------------------------------------------------

TEST(CapiHostContract, FrameInfoGivesMinusOneForATimeTheFileDoesNotRecord)
{
    // Written through the interface with nothing before or after the frames, so the file holds no
    // metadata of its own.
    const std::string plain = TempName("plain");     // no metadata, no times
    WriteThroughInterface(plain, 3, 1);
    const std::string timed = TempName("timed");     // metadata: times 0, 50, 100; position 11, 22, 33
    FileSpec s;
    s.frames = 3;
    s.experiment = false;
    WriteFile(timed, s);
    const std::string onebit = TempName("onebit");   // one one-bit frame: no metadata record at all
    WriteRawV3(onebit, 4, 3, 1, 8, 1, 1);

    // The cases hold references to the three path strings above, which outlive the loop; in the
    // one-bit case the time is -1 but X, Y and Z are 0, unlike the plain file where all four are
    // -1, and the past-the-end case checks only the information, not the result codes.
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
    // Each case opens and closes its own handle, so no case sees state left by another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int h = Qor_FileOpenForRead(W(c.path).c_str());
        ASSERT_NE(h, 0);
        // Zeroed here, then set to 99 inside ReadInfo before either read.
        Info whole{}, rect{};
        ReadInfo(h, c.frame, whole, rect);
        ExpectInfo(whole, rect, c.want);
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

// ---- descriptions of files without metadata ------------------------------------------

TEST(CapiHostContract, DescriptionOfAFileWithoutMetadata)
{
    // For each layout, the code Qor_FileGetMetadata gives and, when it gives 0, the plane count
    // and the components of plane 0.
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
        // Raw files of 4 x 3 pixels with the case's components, significant bits and frame count;
        // the "no frames" case gives a file of none.
        WriteRawV3(path, 4, 3, c.comp, 8, c.significant, c.frames);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        auto md = Description(0, 0.0);
        // The 0x5A pattern overwrites all that Description set, so any field the call does not
        // fill stays visibly wrong rather than zero by luck.
        std::memset(md.get(), 0x5A, sizeof *md);
        ASSERT_EQ(Qor_FileGetMetadata(h, md.get()), c.result);
        // Only a successful call is checked field by field; for the one-bit file the -13 alone is
        // the contract.
        if (c.result == 0) {
            EXPECT_EQ(md->uiPlaneCount, c.planes);
            EXPECT_EQ(md->dCalibration, 0.0);
            // A file without metadata reports calibration 0 and objective magnification -1; for
            // example three components give one plane of three, four give four planes of one.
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
        // The source is written with the VT5 format's own writer, not through the interface, so it
        // stores no texts and its reader falls back to the default templates.
        CKzImageFormatVT5 format;
        IKzOutputImageFile* w = nullptr;
        std::remove(source.c_str());
        ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(W(source).c_str()), w), KZ_OK);
        SKzImageAttributes a;
        std::memset(&a, 0, sizeof a);
        a.uiWidth = 4, a.uiHeight = 3, a.uiComp = 1, a.uiBpcInMemory = 8, a.uiBpcSignificant = 8;
        // eCompression 0 is the deflated storage that the derived file is expected to report as
        // QOR_COMPRESSION_DEFLATE below.
        a.ePixelType = 1, a.eCompression = 0, a.dCompressionParam = 0.06, a.uiSequenceCount = 2;
        ASSERT_EQ(w->SetImageAttributes(a), KZ_OK);
        Bytes frame(12, 7);
        // Two frames of 12 bytes each: 4 x 3 pixels, one 8-bit component, every sample 7.
        for (u32 f = 0; f < 2; ++f) ASSERT_EQ(w->FlushData(f, frame.data(), nullptr, nullptr), KZ_OK);
        // Finalize completes the file before the writer object is released.
        ASSERT_EQ(w->Finalize(), KZ_OK);
        w->Release();
    }
    const int src = Qor_FileOpenForRead(W(source).c_str());
    ASSERT_NE(src, 0);
    auto sourceText = std::make_unique<QORTEXTINFO>();
    ASSERT_EQ(Qor_FileGetTextinfo(src, sourceText.get()), 0);
    // Only the first character is checked: some text must be present, whatever its wording.
    ASSERT_NE(sourceText->wsItem5[0], 0);   // a default template, translated

    const std::string derived = TempName("derived");
    std::remove(derived.c_str());
    // Null for every optional argument, so the derived file takes its settings from the source
    // handle: the case table expects the source's deflated storage and its item 5 text.
    const int d = Qor_FileCreateModifiedFile(W(derived).c_str(), src, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(d, 0);
    Picture pic(4, 3, 8, 1);
    ASSERT_EQ(Qor_FileAppendImageData(d, &pic.p, nullptr), 0);
    ASSERT_EQ(Qor_FileClose(d), 0);
    // The derived handle is closed first, while its source handle is still open.
    EXPECT_EQ(Qor_FileClose(src), 0);

    const std::string fresh = TempName("fresh");
    // The fresh file has no source: raw storage and every text empty.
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
        // Item 14 is empty in both files, whichever way they were made.
        EXPECT_STREQ(text->wsItem14, L"");
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

TEST(CapiHostContract, MetadataSetAfterTheFirstFrameDoesNotReachTheFile)
{
    const std::string path = TempName("late");
    // Both calls return 0, yet only the one before the first frame reaches the file: calibration
    // 0.5 is read back, not the 0.25 set after the last frame.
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

// ---- geometry set by the host -------------------------------------------------------

// Qor_FileModifyAttributes changes the handle's geometry only before the
// first append (a skipped frame included: it stores the description), and
// only to depths a sample can have: more significant bits than bits per
// sample are refused. Refused calls change nothing. Bits of 0 come from the
// first picture, which must then have at least the significant bits set: a
// picture of fewer is refused with -4 and not stored.
TEST(CapiHostContract, GeometryChangesThatCannotTakeEffectAreRefused)
{
    // What the write handle has done before Qor_FileModifyAttributes: nothing, one real frame, or
    // one skipped (null) picture.
    enum Before { kNothing, kFrame, kSkipped };
    struct Case {
        const char* what;
        Before before;
        u32 bits, significant;
        int result;
        // The last three fields only matter when the change was taken: the depth of the first
        // picture, its append's code, and the depths the file then reports.
        u32 pictureBits;  // of the first picture, when 0 is returned
        int appended;     // what its append gives
        u32 storedBits, storedSignificant;  // when it is stored
    } cases[] = {
        {"16 bits, 12 significant", kNothing, 16, 12, 0, 16, 0, 16, 12},
        {"as many significant bits as bits", kNothing, 8, 8, 0, 8, 0, 8, 8},
        {"significant bits 0: those of the first picture", kNothing, 16, 0, 0, 16, 0, 16, 16},
        {"bits 0, 12 significant: the bits of a 16-bit first picture", kNothing, 0, 12, 0, 16, 0, 16, 12},
        {"bits 0, 12 significant: a 12-bit first picture, stored in 16 bits", kNothing, 0, 12, 0, 12, 0, 16, 12},
        {"bits 0, 12 significant: an 8-bit first picture is refused", kNothing, 0, 12, 0, 8, -4, 0, 0},
        {"bits 0 and significant bits 0: all from the first picture", kNothing, 0, 0, 0, 8, 0, 8, 8},
        {"20 significant bits of 16", kNothing, 16, 20, -4, 0, 0, 0, 0},
        {"9 significant bits of 8", kNothing, 8, 9, -4, 0, 0, 0, 0},
        {"more bits than a depth holds", kNothing, 256, 8, -4, 0, 0, 0, 0},
        {"more significant bits than a depth holds, bits 0", kNothing, 0, 256, -4, 0, 0, 0, 0},
        {"after the first frame", kFrame, 8, 8, -2, 0, 0, 0, 0},
        {"after the first frame, another depth", kFrame, 16, 12, -2, 0, 0, 0, 0},
        {"after a skipped first frame", kSkipped, 8, 8, -2, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("geometry");
        std::remove(path.c_str());
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        ASSERT_NE(w, 0);
        // A 4 x 3 picture of 8 bits in one component, used as the frame appended before the change
        // in the kFrame case.
        Picture first(4, 3, 8, 1);
        if (c.before == kFrame)
            ASSERT_EQ(Qor_FileAppendImageData(w, &first.p, nullptr), 0);
        if (c.before == kSkipped)
            ASSERT_EQ(Qor_FileAppendImageData(w, nullptr, nullptr), 0);
        // A byte copy of the handle's attribute record, taken through the handle object itself, so
        // a refused call can be shown to have changed nothing at all.
        const SKzImageAttributes was = SKzQorFileHandle::GetHandle(w)->m_Attributes;
        EXPECT_EQ(Qor_FileModifyAttributes(w, 6, 5, c.bits, c.significant), c.result);
        if (c.result != 0) {
            EXPECT_EQ(0, std::memcmp(&was, &SKzQorFileHandle::GetHandle(w)->m_Attributes, sizeof was));
            // The handle goes on with the geometry it had.
            if (c.before == kFrame)
                EXPECT_EQ(Qor_FileAppendImageData(w, &first.p, nullptr), 0);
            // The close's code is not checked: a handle that stored no frame fails its close, as
            // CloseOfAWriteHandleThatStoredNoFrame shows.
            Qor_FileClose(w);
            continue;
        }
        // The first picture after the change is 6 x 5 in the case's depth, filled with pattern 3,
        // so the stored rows can be compared byte for byte.
        capitest::PatternPicture pic(6, 5, c.pictureBits, 1);
        pic.fill(3);
        ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), c.appended);
        if (c.appended != 0) {
            // Nothing was stored: the file would hold no frame, so the close
            // fails and leaves nothing at the path.
            EXPECT_EQ(Qor_FileClose(w), -9);
            // The path must not exist at all after the failed close: stat gives non-zero.
            struct stat st;
            EXPECT_NE(stat(path.c_str(), &st), 0);
            continue;
        }
        ASSERT_EQ(Qor_FileClose(w), 0);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        QORATTRIBUTES a{};
        ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
        EXPECT_EQ(a.uiWidth, 6u);
        EXPECT_EQ(a.uiHeight, 5u);
        // Example: bits 0 and 12 significant with a 12-bit first picture store 16 bits of which 12
        // are significant.
        EXPECT_EQ(a.uiBpcInMemory, c.storedBits);
        EXPECT_EQ(a.uiBpcSignificant, c.storedSignificant);
        EXPECT_EQ(capitest::ReadRows(h, 0), pic.rows());
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
    // A read handle is no write handle.
    const std::string plain = TempName("plainread");
    WriteThroughInterface(plain, 1, 1);
    const int r = Qor_FileOpenForRead(W(plain).c_str());
    ASSERT_NE(r, 0);
    // The geometry call on a read handle gives -9 and leaves the handle usable for its close.
    EXPECT_EQ(Qor_FileModifyAttributes(r, 6, 5, 8, 8), -9);
    EXPECT_EQ(Qor_FileClose(r), 0);
}

// A derived file takes its depths from the attributes record on the same
// terms: more significant bits than bits make no handle and no file, while
// bits of 0 are those of the first picture.
TEST(CapiHostContract, DerivedFileRefusesMoreSignificantBitsThanBits)
{
    const std::string source = TempName("depthsource");
    WriteThroughInterface(source, 1, 1);
    const int src = Qor_FileOpenForRead(W(source).c_str());
    ASSERT_NE(src, 0);
    QORATTRIBUTES base{};
    ASSERT_EQ(Qor_FileGetAttributes(src, &base), 0);
    // Depth pairs and whether a handle is made: significant bits above bits, or above any depth,
    // make none.
    const struct {
        u32 bits, significant;
        bool made;
    } cases[] = {{16, 12, true}, {16, 16, true}, {8, 0, true}, {0, 12, true}, {16, 20, false}, {8, 9, false}, {0, 256, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.significant << " significant bits of " << c.bits);
        const std::string path = TempName("depthderived");
        std::remove(path.c_str());
        // A copy of the source's attributes, so only the two depths differ from what the source
        // reports.
        QORATTRIBUTES a = base;
        a.uiBpcInMemory = c.bits;
        a.uiBpcSignificant = c.significant;
        const int d = Qor_FileCreateModifiedFile(W(path).c_str(), src, &a, nullptr, nullptr, nullptr);
        EXPECT_EQ(d != 0, c.made);
        if (d)
            Qor_FileClose(d);
        struct stat st;
        // A refused creation leaves no file at the path.
        if (!c.made)
            EXPECT_NE(stat(path.c_str(), &st), 0);
    }
    EXPECT_EQ(Qor_FileClose(src), 0);
}

// Frames appended through the interface carry no time: a file derived from
// one whose frames were taken at 0, 50 and 100 ms gives frame 0 the time of
// its metadata and the others -1. Their stage positions are recorded values, tags "X" and "Y"
// of one double per frame, which Qor_GetStageCoordinates takes.
TEST(CapiHostContract, WrittenFramesHaveNoTimesAndTakeStagePositionsFromTags)
{
    const std::string source = TempName("timedsource");
    FileSpec spec;
    spec.frames = 3;
    spec.experiment = false;
    // The source's metadata records times 0, 50 and 100 ms, as in the frame-information test.
    WriteFile(source, spec);
    const int src = Qor_FileOpenForRead(W(source).c_str());
    ASSERT_NE(src, 0);
    const std::string path = TempName("positions");
    std::remove(path.c_str());
    // The source handle can be closed once the derived handle exists; the derived handle still
    // writes and closes on its own.
    const int d = Qor_FileCreateModifiedFile(W(path).c_str(), src, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(d, 0);
    EXPECT_EQ(Qor_FileClose(src), 0);
    // Three doubles per tag, one per frame: 24 bytes each, passed as sizeof the array.
    const double xs[3] = {1000.5, 1200.25, -3.0}, ys[3] = {-20.0, 40.0, 7.5};
    ASSERT_EQ(Qor_FileSetCustomDataTag(d, L"X", xs, (int)sizeof xs), 0);
    ASSERT_EQ(Qor_FileSetCustomDataTag(d, L"Y", ys, (int)sizeof ys), 0);
    Picture pic(spec.width, spec.height, 8, 1);
    for (int f = 0; f < 3; ++f) ASSERT_EQ(Qor_FileAppendImageData(d, &pic.p, nullptr), 0);
    ASSERT_EQ(Qor_FileClose(d), 0);

    const int h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    const int frames[3] = {0, 1, 2};
    // The centre pixel of each frame, where the stage coordinate equals the frame's recorded
    // position.
    const uint32_t px[3] = {spec.width / 2, spec.width / 2, spec.width / 2};
    const uint32_t py[3] = {spec.height / 2, spec.height / 2, spec.height / 2};
    double sx[3], sy[3];
    // Z is not asked for: a null pointer for its output.
    ASSERT_EQ(Qor_GetStageCoordinates(h, 3, frames, px, py, sx, sy, nullptr), 0);
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(testing::Message() << "frame " << f);
        EXPECT_EQ(sx[f], xs[f]);  // the frame's centre is its recorded position
        EXPECT_EQ(sy[f], ys[f]);
        Info whole{}, rect{};
        ReadInfo(h, (u32)f, whole, rect);
        EXPECT_EQ(whole.result, 0);
        // Frame 0 reads its metadata's time, later frames none (not 50 f).
        EXPECT_EQ(whole.v[0], f == 0 ? 0.0 : -1.0);
        EXPECT_EQ(rect.v[0], f == 0 ? 0.0 : -1.0);
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// The tags of a derived file: the source's with a null record (a name
// longer than a record's 31 characters among them), only the record's with
// one, and Qor_FileSetCustomDataTag on the new handle adds to either.
TEST(CapiHostContract, DerivedFileTagsAreTheSourcesOrTheRecords)
{
    // 40 characters, more than the 31 a record's tag name holds, so this tag can only come from
    // the source.
    const std::wstring longName(40, L'L');
    const std::string source = TempName("tagsource");
    WriteThroughInterface(source, 1, 1, [&](int w) {
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"alpha", "xyz", 3), 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"beta", "12", 2), 0);
        // All three tags are set before the first frame of the source.
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, longName.c_str(), "long", 4), 0);
    });
    const int src = Qor_FileOpenForRead(W(source).c_str());
    ASSERT_NE(src, 0);
    // A record naming one tag, "gamma", of one byte; its data points at the local array below,
    // which lives until the end of the test.
    auto gamma = std::make_unique<QORFILECUSTOMDATASET>();
    std::memset(gamma.get(), 0, sizeof *gamma);
    gamma->uiCount = 1;
    std::wcscpy(gamma->sData[0].wsTag, L"gamma");
    char g[] = "g";
    gamma->sData[0].pData = g;
    gamma->sData[0].uiSize = 1;
    auto none = std::make_unique<QORFILECUSTOMDATASET>();
    // A record of count 0: the derived file gets no tags unless set on its handle.
    std::memset(none.get(), 0, sizeof *none);

    struct Case {
        const char* what;
        const QORFILECUSTOMDATASET* record;
        bool addDelta;
        std::vector<std::wstring> tags;
    } cases[] = {
        {"no record", nullptr, false, {L"alpha", L"beta", longName}},
        {"a record of one tag", gamma.get(), false, {L"gamma"}},
        {"a record of no tags", none.get(), false, {}},
        {"no record, one tag set", nullptr, true, {L"alpha", L"beta", longName, L"delta"}},
        {"a record, one tag set", gamma.get(), true, {L"gamma", L"delta"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("tagderived");
        std::remove(path.c_str());
        const int d = Qor_FileCreateModifiedFile(W(path).c_str(), src, nullptr, nullptr, nullptr, c.record);
        ASSERT_NE(d, 0);
        // "delta" is set on the new handle after creation and is added to whichever set it started
        // with.
        if (c.addDelta)
            ASSERT_EQ(Qor_FileSetCustomDataTag(d, L"delta", "d", 1), 0);
        Picture pic(4, 3, 8, 1);
        ASSERT_EQ(Qor_FileAppendImageData(d, &pic.p, nullptr), 0);
        ASSERT_EQ(Qor_FileClose(d), 0);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        auto listed = std::make_unique<QORFILECUSTOMDATASET>();
        std::memset(listed.get(), 0, sizeof *listed);
        ASSERT_EQ(Qor_FileGetCustomData(h, listed.get()), 0);
        // The count checks that no other tag came along; each name is then checked for a non-zero
        // size.
        EXPECT_EQ(listed->uiCount, (u32)c.tags.size());
        for (const std::wstring& name : c.tags)
            EXPECT_NE(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr), 0u) << std::string(name.begin(), name.end());
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
    EXPECT_EQ(Qor_FileClose(src), 0);
}

// ---- paths and the close ------------------------------------------------------------------

TEST(CapiHostContract, PathsAreUtf8)
{
    const std::string dir = TempName("utf8dir", "");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // A path with accented letters and a character outside the Basic Multilingual Plane, given as
    // wide characters.
    const std::wstring wide = W(dir) + L"/\u00e9t\u00e9 \U0001F600.vt5";
    // The same name as the bytes UTF-8 gives for it, under which the file must be found on disk.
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
    // The file and folder are removed so later runs start from an empty temporary area.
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
             // A one-bit picture is refused, so this case too ends with no frame stored.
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
        // A close that has no frame to store fails with QOR_ERR_FAILED.
        EXPECT_EQ(Qor_FileClose(w), QOR_ERR_FAILED);
        // The failed close still releases the handle number: a second close finds it unknown.
        EXPECT_EQ(Qor_FileClose(w), QOR_ERR_NOT_FOUND);
    }
}

// ---- frames past the end ------------------------------------------------------------------

TEST(CapiHostContract, FrameInfoOfFramesTheFileDoesNotHold)
{
    // Frame-0 metadata at time 40 ms and position 11, 22, 33; frames at 40, 90, 140 ms.
    capitest::TempPath path("times.vt5");
    SKzPictureMetadata md;
    md.dXPos = 11, md.dYPos = 22, md.dZPos = 33;
    md.dTimeMSec = 40;
    capitest::FileSpec spec;
    // 4 x 3 pixels, one 8-bit component, three frames, raw storage (2), following the argument
    // order the threads test uses.
    spec.attrs = capitest::Attrs(4, 3, 1, 8, 3, 2);
    spec.metadata = &md;
    spec.times = {40, 90, 140};
    capitest::WriteFile(path, spec);

    struct Case {
        const char* what;
        u32 frame;
        int result;
        double want[4];
    } cases[] = {
        {"a frame it holds: its own time", 1, 0, {90, 11, 22, 33}},
        {"the next index: frame 0's time", 3, QOR_ERR_NOT_FOUND, {40, 11, 22, 33}},
        {"far past the end", 1000000, QOR_ERR_NOT_FOUND, {40, 11, 22, 33}},
    };
    // One handle serves all cases, so a read past the end must not disturb a later read.
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_NE(h, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Info whole{}, rect{};
        ReadInfo(h, c.frame, whole, rect);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(rect.result, c.result);
        ExpectInfo(whole, rect, c.want);
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// ---- stored planes kept ----------------------------------------------------------------------

TEST(CapiHostContract, StoredPlanesAreKeptWhenTheirComponentsAreTheFiles)
{
    struct Case {
        const char* what;
        // The test writer stores one plane holding all the file's components; it is reported as
        // stored, named "Green".
        u32 comp;            // the file's components; the stored set: one plane of them all
        u32 planes, planeComps;
        const wchar_t* name; // of plane 0
    } cases[] = {
        {"one plane of one component", 1, 1, 1, L"Green"},
        {"one plane of two components: kept as it is", 2, 1, 2, L"Green"},
        {"one plane of three components", 3, 1, 3, L"Green"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("planes");
        FileSpec s;
        s.comp = c.comp;
        s.frames = 2;
        s.experiment = false;
        WriteFile(path, s);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        auto md = Description(0, 0.0);
        ASSERT_EQ(Qor_FileGetMetadata(h, md.get()), 0);
        EXPECT_EQ(md->uiPlaneCount, c.planes);
        EXPECT_EQ(md->uiCompCount, c.comp);
        EXPECT_EQ(md->sPlanes[0].uiCompCount, c.planeComps);
        EXPECT_STREQ(md->sPlanes[0].wsName, c.name);
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

// ---- the custom description form ---------------------------------------------------------------

TEST(CapiHostContract, CustomDescriptionTypesAndTheirNumbers)
{
    using Desc = CKzCustomDescription;
    CKzStringW labels[2] = {CKzStringW(L"3.5"), CKzStringW(L"7.5")};
    CKzDateTime date;
    // A date with a fractional day, read back as a number with the fraction cut off.
    date.Set(2459000.75);
    Desc form;
    // The seven items, in this order, are numbered 0 to 6 and their types likewise run 0 to 6.
    form << Desc::CKzItem(L"plain") << Desc::CKzLabel(L"tick", 1) << Desc::CKzNumber(L"n", -7.9, L"mm")
         << Desc::CKzText(L"t", L"12.9") << Desc::CKzSelection(L"s", 1, 2, labels)
         << Desc::CKzLongText(L"l", L"42") << Desc::CKzDate(L"d", date);

    capitest::TempPath path("form.vt5");
    capitest::FileSpec spec;
    spec.attrs = capitest::Attrs(4, 3, 1, 8, 1, 2);
    spec.form = &form;
    capitest::WriteFile(path, spec);
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_NE(h, 0);

    struct Case {
        const wchar_t* name;
        int type;
        double number;
    } cases[] = {
        {L"plain", 0, 0.0},  {L"tick", 1, 1.0}, {L"n", 2, -7.0}, {L"t", 3, 12.0},
        {L"s", 4, 7.0},      {L"l", 5, 42.0},   {L"d", 6, 2459000.0},
    };
    // One entry per form item, seven in all.
    ASSERT_EQ(Qor_GetCustomDataCount(h), (int)std::size(cases));
    for (int i = 0; i < (int)std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        wchar_t name[256];
        int type = -1;
        // The unused outputs of the info call are passed as null.
        ASSERT_EQ(Qor_GetCustomDataInfo(h, i, name, nullptr, &type, nullptr), 0);
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(type, c.type);
        double number = -99.0;
        ASSERT_EQ(Qor_GetCustomDataDouble(h, i, &number), 0);
        // The numbers are cut toward zero: -7.9 reads -7, the text "12.9" 12, selection 1 the
        // label "7.5" read as 7, and the date its whole day.
        EXPECT_EQ(number, c.number);
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// ---- pictures -----------------------------------------------------------------------------------

TEST(CapiHostContract, InitPictureDepthsAndRecordsThatAlreadyHoldSamples)
{
    struct Case {
        u32 w, h, bits, comp;
        // Expected row stride in bytes; for example 3 pixels of 9 bits take two bytes each, 6
        // bytes, rounded up to 8; 17 bits take four bytes each, 12; 33 bits eight, 24.
        u32 stride;  // 0: refused, no samples
    } cases[] = {
        {3, 2, 1, 1, 4},    // a byte per one-bit pixel
        {3, 2, 8, 1, 4},    {3, 2, 9, 1, 8},    {3, 2, 16, 1, 8},  {3, 2, 17, 1, 12},
        {3, 2, 24, 1, 12},  {3, 2, 32, 1, 12},  {3, 2, 33, 1, 24}, {3, 2, 64, 1, 24},
        {3, 2, 0, 1, 0},    {3, 2, 65, 1, 0},   {3, 2, 8, 0, 0},   {0, 2, 8, 1, 0},
        {3, 0, 8, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bits " << c.bits << " comp " << c.comp);
        QORPICTURE p;
        // Filled with a pattern so a refused call must itself set pData to null for the check
        // below to pass.
        std::memset(&p, 0x5A, sizeof p);
        const uint64_t block = Qor_InitPicture(&p, c.w, c.h, c.bits, c.comp);
        if (c.stride == 0) {
            EXPECT_EQ(block, 0u);
            EXPECT_EQ(p.pData, nullptr);
            continue;
        }
        EXPECT_EQ(p.uiWidthBytes, c.stride);
        EXPECT_EQ(p.uiSize, (uint64_t)c.stride * c.h);
        // The size Qor_InitPicture returns is the sample size rounded up to 16: stride 4 over 2
        // rows gives 8, returned as 16; stride 12 gives 24, returned as 32.
        EXPECT_EQ(block, ((uint64_t)c.stride * c.h + 15) / 16 * 16);
        EXPECT_NE(p.pData, nullptr);
        Qor_DestroyPicture(&p);
    }

    // A record that already holds samples is overwritten; its old samples
    // stay the host's to release.
    QORPICTURE p;
    ASSERT_GT(Qor_InitPicture(&p, 4, 4, 8, 1), 0u);
    // The old record is kept aside, as the host would, to release its samples after the second
    // init.
    QORPICTURE old = p;
    std::memset(old.pData, 0x77, 16);
    ASSERT_GT(Qor_InitPicture(&p, 2, 2, 16, 1), 0u);
    EXPECT_NE(p.pData, old.pData);
    // The old block still holds the 0x77 written into it: the second init neither wrote to it nor
    // released it.
    EXPECT_EQ(static_cast<unsigned char*>(old.pData)[15], 0x77);
    Qor_DestroyPicture(&old);
    Qor_DestroyPicture(&p);
    // Qor_DestroyPicture sets the record's pointer to null.
    EXPECT_EQ(p.pData, nullptr);
}

TEST(CapiHostContract, RectangleReadIgnoresItsReservedArgument)
{
    capitest::TempPath path("rect.vt5");
    capitest::FileSpec spec;
    // 6 x 4 pixels, one 8-bit component, two frames, raw storage: a row is 6 bytes, the frame 24.
    spec.attrs = capitest::Attrs(6, 4, 1, 8, 2, 2);
    capitest::WriteFile(path, spec);
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_NE(h, 0);
    std::vector<unsigned char> want(6 * 4, 0);
    double info[4];
    // The whole frame as a rectangle with reserved 0 gives the reference bytes, checked against
    // the pattern written.
    ASSERT_EQ(Qor_FileGetImageRectData(h, 1, 6, 4, 0, 0, 6, 4, want.data(), 6, 0, info), 0);
    EXPECT_EQ(want, capitest::FrameBytes(spec.attrs, 1));
    for (int reserved : {1, -1, 12345, INT_MAX, INT_MIN}) {
        // Filled with 0xEE so a byte the read leaves unwritten cannot match the reference.
        std::vector<unsigned char> got(6 * 4, 0xEE);
        EXPECT_EQ(Qor_FileGetImageRectData(h, 1, 6, 4, 0, 0, 6, 4, got.data(), 6, reserved, info), 0) << reserved;
        EXPECT_EQ(got, want) << reserved;
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// ---- stage coordinates of frames without a position ------------------------------------------------

TEST(CapiHostContract, StageCoordinatesOfFramesWithoutAPositionGetTheAlignment)
{
    // Written without metadata: the default description knows no position (-1).
    const std::string path = TempName("nopos");
    WriteThroughInterface(path, 2, 1);
    const int h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    // One point pair: source (0, 0) to destination (10, 5), a pure translation.
    const double src[1] = {0}, dstX[1] = {10}, dstY[1] = {5};
    struct Case {
        const char* what;
        int pairs;  // 0: no alignment; 1: the translation (0, 0) -> (10, 5)
        double x, y;
    } cases[] = {
        {"no alignment: 0, 0", 0, 0, 0},
        {"aligned: the alignment of 0, 0", 1, 10, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same call with 0 pairs sets no alignment.
        ASSERT_EQ(Qor_SetStageAlignment(h, c.pairs, src, src, dstX, dstY), 0);
        const int frames[2] = {0, 1};
        const uint32_t px[2] = {0, 3}, py[2] = {0, 2};
        // 99 in every output, so each value checked below was written by the call.
        double x[2] = {99, 99}, y[2] = {99, 99}, z[2] = {99, 99};
        ASSERT_EQ(Qor_GetStageCoordinates(h, 2, frames, px, py, x, y, z), 0);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(x[i], c.x);
            EXPECT_EQ(y[i], c.y);
            // Both pixels, (0, 0) of frame 0 and (3, 2) of frame 1, give the same X and Y in each
            // case.
            EXPECT_EQ(z[i], -1.0);  // the frame's Z, unknown
        }
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// ---- a write-back that fails ---------------------------------------------------------------------

TEST(CapiHostContract, CloseGivesTheCodeOfAFailedWriteBack)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> meanwhile;  // done to the file while it is open
        int result;
    } cases[] = {
        {"untouched: the tag is stored", [](const std::string&) {}, 0},
        {"replaced by another program's bytes",
         [](const std::string& p) { WriteAll(p, Bytes(10000, 'q')); }, QOR_ERR_FAILED},
        {"replaced by a folder",
         [](const std::string& p) {
             ASSERT_EQ(std::remove(p.c_str()), 0);
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
         },
         QOR_ERR_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("writeback");
        // A valid one-frame file, rewritten for every case at a new temporary name.
        WriteThroughInterface(path, 1, 1);
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        // A tag set on a read handle is kept in the handle until its close writes it to the file.
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"late", "x", 1), 0);
        c.meanwhile(path);
        // The write-back happens at the close, so its failure is the close's code.
        EXPECT_EQ(Qor_FileClose(h), c.result);
        // Even after a failed write-back the handle is released: a second close finds it unknown.
        EXPECT_EQ(Qor_FileClose(h), QOR_ERR_NOT_FOUND);
        if (c.result == 0) {
            const int again = Qor_FileOpenForRead(W(path).c_str());
            ASSERT_NE(again, 0);
            // The tag is found with its 1 byte when the file was left alone.
            EXPECT_EQ(Qor_FileGetCustomDataTag(again, L"late", nullptr), 1u);
            EXPECT_EQ(Qor_FileClose(again), 0);
        }
        // Removes the folder left by the third case; on the other paths rmdir fails, which is
        // ignored.
        rmdir(path.c_str());
    }
}

}  // namespace

}  // namespace capi_host_contract_test
