// Every allocation of a host's use of the C interface fails in turn
// (tests/numerics/failing_allocator.h): opening a file with every part and
// reading all of it back, and writing files through both write paths. At
// every failure point no exception reaches the host and nothing leaks; an
// open either fails (handle 0) or each read gives its failure code or
// exactly what an unhindered run reads; a write either reports a failure
// from one of its calls, or the file reads back as the unhindered run's
// does; and a failed append still takes its frame index, so the frames
// after it stay where the host put them.
#include "../numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/handle_test_support.h"

namespace {

constexpr u32 kW = 8, kH = 6, kFrames = 4, kLayers = 2;
constexpr u32 kFrameBytes = kW * kH;  // 8-bit, one component: the stride is the row
constexpr int kEventIds = 3;          // the fixture holds events 1 and 2
constexpr int kFormItems = 2;
constexpr int kTagBytes = 64;
constexpr int kNoMemory = KZ_ERR_OUT_OF_MEMORY;

// Everything a host reads from a file, in storage of fixed size: reading
// allocates nothing on the test's side while the allocator fails.
struct Readback {
    int open;
    int attrCode;
    QORATTRIBUTES attr;
    int mdCode;
    QORMETADATA_DESC md;
    int textCode;
    QORTEXTINFO text;
    int expCode;
    QOREXPERIMENT exp;
    int frameCode[kFrames];
    double info[kFrames][4];
    unsigned char frame[kFrames][kFrameBytes];
    int rectCode;
    double rectInfo[4];
    unsigned char rect[kFrameBytes];
    int stageCode;
    double stage[3];
    int eventCode[kEventIds];
    QORUSEREVENT event[kEventIds];
    int tagCode;
    QORFILECUSTOMDATASET tags;  // pData nulled after the call
    unsigned char tagBytes[QOR_MAX_CUSTOMDATA][kTagBytes];
    int descCode;
    QORBINARIES desc;
    int layerCode[kFrames][kLayers];
    unsigned char layer[kFrames][kLayers][kFrameBytes];
    int formCount;
    int formCode[kFormItems][3];
    wchar_t formName[kFormItems][256], formDesc[kFormItems][256], formText[kFormItems][256];
    int formType[kFormItems];
    u32 formFlags[kFormItems];
    double formNumber[kFormItems];
    int formLength[kFormItems];
    int closeCode;
};

QORPICTURE Over(unsigned char* bytes, u32 w, u32 h)
{
    QORPICTURE p;
    std::memset(&p, 0, sizeof p);
    p.uiWidth = w;
    p.uiHeight = h;
    p.uiBpc = 8;
    p.uiComp = 1;
    p.uiWidthBytes = w;
    p.uiSize = (u64)w * h;
    p.pData = bytes;
    return p;
}

// Opens path and reads everything back, then closes.
void ReadAll(const wchar_t* path, Readback& r)
{
    std::memset(&r, 0, sizeof r);
    r.open = Qor_FileOpenForRead(path);
    if (!r.open)
        return;
    const int h = r.open;
    r.attrCode = Qor_FileGetAttributes(h, &r.attr);
    r.mdCode = Qor_FileGetMetadata(h, &r.md);
    r.textCode = Qor_FileGetTextinfo(h, &r.text);
    r.expCode = Qor_FileGetExperiment(h, &r.exp);
    for (u32 f = 0; f < kFrames; ++f) {
        QORPICTURE p = Over(r.frame[f], kW, kH);
        r.frameCode[f] = Qor_FileGetImageData(h, f, &p, r.info[f]);
    }
    r.rectCode = Qor_FileGetImageRectData(h, 1, kW / 2, kH / 2, 0, 0, kW / 2, kH / 2, r.rect, kW / 2, 0, r.rectInfo);
    {
        const int frames[1] = {2};
        const uint32_t px[1] = {3}, py[1] = {4};
        r.stageCode = Qor_GetStageCoordinates(h, 1, frames, px, py, &r.stage[0], &r.stage[1], &r.stage[2]);
    }
    for (int i = 0; i < kEventIds; ++i) {
        int id = i + 1;
        r.eventCode[i] = Qor_GetNextUserEvent(h, &id, &r.event[i]);
    }
    for (int i = 0; i < QOR_MAX_CUSTOMDATA; ++i) {
        r.tags.sData[i].pData = r.tagBytes[i];
        r.tags.sData[i].uiSize = kTagBytes;
    }
    r.tagCode = Qor_FileGetCustomData(h, &r.tags);
    for (int i = 0; i < QOR_MAX_CUSTOMDATA; ++i)
        r.tags.sData[i].pData = nullptr;
    r.descCode = Qor_FileGetBinaryDescriptors(h, &r.desc);
    for (u32 f = 0; f < kFrames; ++f)
        for (u32 l = 0; l < kLayers; ++l) {
            QORPICTURE p = Over(r.layer[f][l], kW, kH);
            r.layerCode[f][l] = Qor_FileGetBinary(h, f, (int)l, &p);
        }
    r.formCount = Qor_GetCustomDataCount(h);
    for (int i = 0; i < kFormItems; ++i) {
        r.formCode[i][0] = Qor_GetCustomDataInfo(h, i, r.formName[i], r.formDesc[i], &r.formType[i], &r.formFlags[i]);
        r.formCode[i][1] = Qor_GetCustomDataDouble(h, i, &r.formNumber[i]);
        r.formLength[i] = 256;
        r.formCode[i][2] = Qor_GetCustomDataString(h, i, r.formText[i], &r.formLength[i]);
    }
    r.closeCode = Qor_FileClose(h);
}

template <class T>
bool SameBytes(const T& a, const T& b)
{
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Where a swept read differs from the reference other than by a failure
// code; empty when it does not. A failed open is a valid outcome.
std::string ReadDifferences(const Readback& got, const Readback& ref)
{
    if (!got.open)
        return "";
    std::ostringstream out;
    const auto part = [&](const char* name, int code, int refCode, bool same) {
        if (code == kNoMemory)
            return;
        if (code != refCode)
            out << name << " gave " << code << " (unhindered " << refCode << "); ";
        else if (!same)
            out << name << " gave other data; ";
    };
    part("Qor_FileGetAttributes", got.attrCode, ref.attrCode, SameBytes(got.attr, ref.attr));
    part("Qor_FileGetMetadata", got.mdCode, ref.mdCode, SameBytes(got.md, ref.md));
    part("Qor_FileGetTextinfo", got.textCode, ref.textCode, SameBytes(got.text, ref.text));
    part("Qor_FileGetExperiment", got.expCode, ref.expCode, SameBytes(got.exp, ref.exp));
    for (u32 f = 0; f < kFrames; ++f)
        part(("Qor_FileGetImageData " + std::to_string(f)).c_str(), got.frameCode[f], ref.frameCode[f],
             SameBytes(got.frame[f], ref.frame[f]) && SameBytes(got.info[f], ref.info[f]));
    part("Qor_FileGetImageRectData", got.rectCode, ref.rectCode,
         SameBytes(got.rect, ref.rect) && SameBytes(got.rectInfo, ref.rectInfo));
    part("Qor_GetStageCoordinates", got.stageCode, ref.stageCode, SameBytes(got.stage, ref.stage));
    for (int i = 0; i < kEventIds; ++i)
        part(("Qor_GetNextUserEvent " + std::to_string(i + 1)).c_str(), got.eventCode[i], ref.eventCode[i],
             SameBytes(got.event[i], ref.event[i]));
    part("Qor_FileGetCustomData", got.tagCode, ref.tagCode,
         SameBytes(got.tags, ref.tags) && SameBytes(got.tagBytes, ref.tagBytes));
    part("Qor_FileGetBinaryDescriptors", got.descCode, ref.descCode, SameBytes(got.desc, ref.desc));
    for (u32 f = 0; f < kFrames; ++f)
        for (u32 l = 0; l < kLayers; ++l)
            part(("Qor_FileGetBinary " + std::to_string(f) + "/" + std::to_string(l)).c_str(), got.layerCode[f][l],
                 ref.layerCode[f][l], SameBytes(got.layer[f][l], ref.layer[f][l]));
    if (got.formCount != ref.formCount)
        out << "Qor_GetCustomDataCount gave " << got.formCount << " (unhindered " << ref.formCount << "); ";
    for (int i = 0; i < kFormItems; ++i) {
        part("Qor_GetCustomDataInfo", got.formCode[i][0], ref.formCode[i][0],
             SameBytes(got.formName[i], ref.formName[i]) && SameBytes(got.formDesc[i], ref.formDesc[i]) &&
                 got.formType[i] == ref.formType[i] && got.formFlags[i] == ref.formFlags[i]);
        part("Qor_GetCustomDataDouble", got.formCode[i][1], ref.formCode[i][1],
             got.formNumber[i] == ref.formNumber[i]);
        part("Qor_GetCustomDataString", got.formCode[i][2], ref.formCode[i][2],
             SameBytes(got.formText[i], ref.formText[i]) && got.formLength[i] == ref.formLength[i]);
    }
    part("Qor_FileClose", got.closeCode, ref.closeCode, true);
    return out.str();
}

// A binary layer as a host's writer stores it: a painted run-length picture,
// compressed, as item `frame` of the layer's custom-data sequence.
void StoreLayer(IKzOutputImageFile& w, const wchar_t* tag, u32 frame, const unsigned char* mask)
{
    std::vector<unsigned char> bytes(mask, mask + kFrameBytes);
    SKzPicBuf pic;
    CKzPicBufAPI::Init(&pic);
    pic.uiWidth = kW;
    pic.uiHeight = kH;
    pic.uiWidthBytes = kW;
    pic.uiBpc = 8;
    pic.uiComp = 1;
    pic.uiSize = kFrameBytes;
    pic.pData = bytes.data();
    SKzRLEPicBuf rle;
    std::memset(&rle, 0, sizeof rle);
    CKzRLEPicBufAPI::Init(&rle, 0, true);
    CKzRLEPicBufAPI::Reinit(&rle, kW, kH);
    ASSERT_EQ(CKzRLEPicBufAPI::ConvertPicBufToPaintedRLE(&rle, &pic, 8), KZ_OK);
    unsigned long size = 0;
    void* block = CKzRLEPicBufAPI::SaveToMemoryCompress(&rle, 6, 1, &size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(w.SetCustomDataSeq(tag, frame, block, size), KZ_OK);
    CKzAlloc::Free(block);
    CKzRLEPicBufAPI::Free(&rle);
}

// A mask of the frame's size with a few objects that differ per frame and layer.
void Mask(unsigned char* out, u32 frame, u32 layer)
{
    for (u32 i = 0; i < kFrameBytes; ++i)
        out[i] = ((i * 7 + frame * 5 + layer * 3) % 11) < 4 ? 1 : 0;
}

// The read fixture: metadata (a plane, calibration, objective), an
// experiment, events, tags, texts, a custom description form, two layer
// descriptors with a layer in every frame.
void MakeReadFixture(const std::string& path, int version)
{
    ht::FileSpec spec;
    spec.version = version;
    spec.width = kW;
    spec.height = kH;
    spec.frames = kFrames;
    ht::WriteFile(path, spec);
    CKzImageFormatVT5 format;
    IKzOutputImageFile* w = nullptr;
    ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(ht::W(path).c_str()), w), KZ_OK);
    unsigned char mask[kFrameBytes];
    for (u32 f = 0; f < kFrames; ++f)
        for (u32 l = 0; l < kLayers; ++l) {
            Mask(mask, f, l);
            StoreLayer(*w, l ? L"Seq_B" : L"Seq_A", f, mask);
        }
    ASSERT_EQ(w->Finalize(), KZ_OK);
    w->Release();
}

// Checks a reference read of the fixture: every part is there.
void ExpectComplete(const Readback& ref)
{
    ASSERT_NE(ref.open, 0);
    EXPECT_EQ(ref.attrCode, 0);
    EXPECT_EQ(ref.attr.uiSequenceCount, kFrames);
    EXPECT_EQ(ref.mdCode, 0);
    EXPECT_EQ(ref.md.uiPlaneCount, 1u);
    EXPECT_EQ(std::wstring(ref.md.wsObjectiveName), L"Plan 40x");
    EXPECT_EQ(ref.textCode, 0);
    EXPECT_EQ(std::wstring(ref.text.wsItem0), L"first text");
    EXPECT_EQ(ref.expCode, 0);
    EXPECT_EQ(ref.exp.uiLevelCount, 2u);
    for (u32 f = 0; f < kFrames; ++f) {
        EXPECT_EQ(ref.frameCode[f], 0) << f;
        EXPECT_EQ(ref.frame[f][0], f + 1) << f;
    }
    EXPECT_EQ(ref.eventCode[0], 0);
    EXPECT_EQ(ref.eventCode[1], 0);
    EXPECT_EQ(ref.eventCode[2], KZ_ERR_NOT_FOUND);
    EXPECT_EQ(ref.tagCode, 0);
    EXPECT_EQ(ref.tags.uiCount, 2u);
    EXPECT_EQ(ref.descCode, 0);
    EXPECT_EQ(ref.desc.uiCount, kLayers);
    for (u32 f = 0; f < kFrames; ++f)
        for (u32 l = 0; l < kLayers; ++l)
            EXPECT_EQ(ref.layerCode[f][l], 0) << f << "/" << l;
    EXPECT_EQ(ref.formCount, kFormItems);
    EXPECT_EQ(ref.closeCode, 0);
}

// The failure points that went wrong, as one test failure.
void ReportFaults(const std::vector<std::string>& faults)
{
    if (faults.empty())
        return;
    std::string text = std::to_string(faults.size()) + " failure points went wrong, among them:\n";
    for (size_t i = 0; i < faults.size() && i < 30; ++i)
        text += faults[i] + "\n";
    ADD_FAILURE() << text;
}

// One sweep over open, read everything, close of a fixture.
void SweepRead(const std::string& path, long stride)
{
    const std::wstring wpath = ht::W(path);
    auto ref = std::make_unique<Readback>();
    auto got = std::make_unique<Readback>();
    // The format registry and other process-wide state are made once.
    ReadAll(wpath.c_str(), *ref);
    ReadAll(wpath.c_str(), *ref);
    ExpectComplete(*ref);

    failalloc::Arm(0);
    ReadAll(wpath.c_str(), *ref);
    const failalloc::Tally base = failalloc::Disarm();
    EXPECT_EQ(base.live, 0) << "an unhindered open and close keeps memory";

    std::vector<std::string> faults;
    long opened = 0;
    const long runs = failalloc::SweepEvery(
        stride, [&] { ReadAll(wpath.c_str(), *got); return 0; },
        [&](int, const failalloc::Tally& t, long n) {
            std::string d = ReadDifferences(*got, *ref);
            if (t.live != base.live)
                d += "leaks " + std::to_string(t.live - base.live) + " blocks; ";
            if (!d.empty())
                faults.push_back("failure point " + std::to_string(n) + ": " + d);
            opened += got->open != 0;
        });
    EXPECT_GT(runs, 50);
    EXPECT_GT(opened, 0) << "no failure point after the open";
    ReportFaults(faults);
}

// ---------------------------------------------------------------------------
// Writing

// What a host hands to a write path, made before the allocator fails.
struct HostData {
    unsigned char frame[kFrames][kFrameBytes];
    unsigned char mask[kFrames][kLayers][kFrameBytes];
    QORPICTURE picture[kFrames];
    QORPICTURE layers[kFrames][kLayers];
    QORMETADATA_DESC description;
    QORBINARIES binaries;

    HostData()
    {
        for (u32 k = 0; k < kFrames; ++k) {
            for (u32 i = 0; i < kFrameBytes; ++i)
                frame[k][i] = (unsigned char)((k * 37 + i * 11) % 251);
            picture[k] = Over(frame[k], kW, kH);
            for (u32 l = 0; l < kLayers; ++l) {
                Mask(mask[k][l], k + 7, l);
                layers[k][l] = Over(mask[k][l], kW, kH);
            }
        }
        std::memset(&description, 0, sizeof description);
        description.dCalibration = 0.5;
        description.dAspect = 1.0;
        std::wcscpy(description.wsObjectiveName, L"Plan 10x");
        description.dObjectiveMag = 10.0;
        description.uiPlaneCount = 1;
        description.uiCompCount = 1;
        description.sPlanes[0].uiCompCount = 1;
        description.sPlanes[0].uiColor = 0x00FF00;
        std::wcscpy(description.sPlanes[0].wsName, L"Green");
        std::memset(&binaries, 0, sizeof binaries);
        binaries.uiCount = kLayers;
        std::wcscpy(binaries.sBinaries[0].wsName, L"Nuclei");
        std::wcscpy(binaries.sBinaries[0].wsComponentName, L"Green");
        binaries.sBinaries[0].uiColor = 0x0000FF;
        std::wcscpy(binaries.sBinaries[1].wsName, L"Cells");
        binaries.sBinaries[1].uiColor = 0xFF0000;
    }
};

// The result of every call of one run of a write path.
struct WriteRun {
    int handle;
    int setup[4];
    int append[kFrames];
    int close;
    bool Failed() const
    {
        bool failed = handle == 0 || close != 0;
        for (int c : setup)
            failed = failed || c != 0;
        for (int c : append)
            failed = failed || c != 0;
        return failed;
    }
};

// A new file described through the host's calls, then its frames.
void WriteFromNothing(const wchar_t* path, HostData& host, WriteRun& run)
{
    std::memset(&run, 0, sizeof run);
    run.handle = Qor_FileOpenForWrite(path);
    if (!run.handle)
        return;
    run.setup[0] = FileSetMetadataDesc(run.handle, &host.description);
    run.setup[1] = Qor_FileModifyAttributes(run.handle, kW, kH, 8, 8);
    run.setup[2] = SKzQorFileHandle::FileSetBinaryDescriptors(run.handle, &host.binaries);
    run.setup[3] = Qor_FileSetCustomDataTag(run.handle, L"host", "abc", 3);
    for (u32 k = 0; k < kFrames; ++k)
        run.append[k] = Qor_FileAppendImageData(run.handle, &host.picture[k], host.layers[k]);
    run.close = Qor_FileClose(run.handle);
}

// A new file described after an open one, with layer descriptors.
void WriteFromSource(const wchar_t* path, int source, HostData& host, WriteRun& run)
{
    std::memset(&run, 0, sizeof run);
    run.handle = Qor_FileCreateModifiedFile(path, source, nullptr, &host.description, &host.binaries, nullptr);
    if (!run.handle)
        return;
    for (u32 k = 0; k < kFrames; ++k)
        run.append[k] = Qor_FileAppendImageData(run.handle, &host.picture[k], host.layers[k]);
    run.close = Qor_FileClose(run.handle);
}

// Where a file written in a swept run differs from what it must hold:
// everything the unhindered run's file holds when every call succeeded;
// otherwise, once the file was closed, each frame whose append succeeded
// where the host put it, with its layers.
std::string WriteDifferences(const WriteRun& run, const Readback& got, const Readback& ref, bool layersSet)
{
    if (!run.Failed()) {
        if (!got.open)
            return "every call succeeded, but the file does not open; ";
        return ReadDifferences(got, ref);
    }
    if (!run.handle || run.close != 0)
        return "";
    if (!got.open)
        return "the close succeeded, but the file does not open; ";
    std::ostringstream out;
    for (u32 k = 0; k < kFrames; ++k) {
        if (run.append[k] != 0)
            continue;
        if (got.frameCode[k] != 0 || !SameBytes(got.frame[k], ref.frame[k]))
            out << "frame " << k << " is not where the host put it; ";
        for (u32 l = 0; layersSet && l < kLayers; ++l)
            if (got.layerCode[k][l] != 0 || !SameBytes(got.layer[k][l], ref.layer[k][l]))
                out << "layer " << l << " of frame " << k << " is not where the host put it; ";
    }
    return out.str();
}

template <class Write>
void SweepWrite(const std::string& path, HostData& host, Write write, bool layersFromSetup)
{
    const std::wstring wpath = ht::W(path);
    auto ref = std::make_unique<Readback>();
    auto got = std::make_unique<Readback>();
    WriteRun run;
    std::remove(path.c_str());
    write(wpath.c_str(), run);
    std::remove(path.c_str());
    failalloc::Arm(0);
    write(wpath.c_str(), run);
    const failalloc::Tally base = failalloc::Disarm();
    ASSERT_FALSE(run.Failed()) << "an unhindered write fails";
    EXPECT_EQ(base.live, 0) << "an unhindered write keeps memory";
    ReadAll(wpath.c_str(), *ref);
    ASSERT_NE(ref->open, 0);
    for (u32 k = 0; k < kFrames; ++k) {
        EXPECT_EQ(ref->frameCode[k], 0);
        EXPECT_TRUE(SameBytes(ref->frame[k], host.frame[k])) << k;
        for (u32 l = 0; l < kLayers; ++l)
            EXPECT_EQ(ref->layerCode[k][l], 0) << k << "/" << l;
    }
    EXPECT_EQ(ref->md.uiPlaneCount, 1u);
    EXPECT_EQ(std::wstring(ref->md.wsObjectiveName), L"Plan 10x");
    EXPECT_EQ(ref->desc.uiCount, kLayers);

    std::vector<std::string> faults;
    long failedRuns = 0;
    const long runs = failalloc::Sweep(
        [&] {
            std::remove(path.c_str());
            write(wpath.c_str(), run);
            return 0;
        },
        [&](int, const failalloc::Tally& t, long n) {
            ReadAll(wpath.c_str(), *got);
            const bool layersSet = layersFromSetup ? run.setup[2] == 0 : true;
            std::string d = WriteDifferences(run, *got, *ref, layersSet);
            if (t.live != base.live)
                d += "leaks " + std::to_string(t.live - base.live) + " blocks; ";
            if (!d.empty())
                faults.push_back("failure point " + std::to_string(n) + ": " + d);
            failedRuns += run.Failed();
        });
    std::remove(path.c_str());
    EXPECT_GT(runs, 50);
    EXPECT_GT(failedRuns, 0);
    ReportFaults(faults);
}

TEST(CapiAllocationSweep, WriteNewFileFromNothing)
{
    auto host = std::make_unique<HostData>();
    SweepWrite(ht::TempName("sweep_new"), *host,
               [&](const wchar_t* path, WriteRun& run) { WriteFromNothing(path, *host, run); }, true);
}

TEST(CapiAllocationSweep, WriteModifiedFileWithLayers)
{
    const std::string source = ht::TempName("sweep_src");
    MakeReadFixture(source, 3);
    const int src = Qor_FileOpenForRead(ht::W(source).c_str());
    ASSERT_NE(src, 0);
    auto host = std::make_unique<HostData>();
    SweepWrite(ht::TempName("sweep_mod"), *host,
               [&](const wchar_t* path, WriteRun& run) { WriteFromSource(path, src, *host, run); }, false);
    EXPECT_EQ(Qor_FileClose(src), 0);
}

TEST(CapiAllocationSweep, ReadVersion3FileWithEveryPart)
{
    const std::string path = ht::TempName("sweep_v3");
    MakeReadFixture(path, 3);
    SweepRead(path, 1);
}

TEST(CapiAllocationSweep, ReadVersion2FileWithXmlDescriptions)
{
    const std::string path = ht::TempName("sweep_v2");
    MakeReadFixture(path, 2);
    SweepRead(path, failalloc::kLargeStride);
}

}  // namespace
