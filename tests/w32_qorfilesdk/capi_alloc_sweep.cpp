// Every allocation of a host's use of the C interface fails in turn
// (tests/numerics/failing_allocator.h): opening a file with every part and
// reading all of it back (the version-3 file also holds an experiment with
// named points, a Z stack, a large image and an input and output setup,
// recorded per-frame data and stored alignment points; the host also sets a
// stage alignment and reads aligned coordinates), and writing files through
// both write paths. At every failure point no exception reaches the host and
// nothing leaks; an open either fails (handle 0) or holds the experiment the
// unhindered open holds, and each read gives its failure code or exactly
// what an unhindered run reads; a write either reports a failure
// from one of its calls, or the file reads back as the unhindered run's
// does; and a failed append still takes its frame index, so the frames
// after it stay where the host put them.
#include "../numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "gnr_metaformats/CKzCustomDescription.h"
#include "gnr_metaformats/SKzExperiment.h"
#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_picture/CKzRLEPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/handle_test_support.h"

namespace capi_alloc_sweep {

namespace {

constexpr u32 kW = 8, kH = 6, kFrames = 4, kLayers = 2;
constexpr u32 kFrameBytes = kW * kH;  // 8-bit, one component: the stride is the row
constexpr int kEventIds = 3;          // the fixture holds events 1 and 2
constexpr int kFormItems = 4;         // version 3; version 2 holds the first two
constexpr int kTagBytes = 64;
constexpr int kTagList = 256;         // bytes of the tag-name list a host reserves
constexpr int kPointsTagBytes = 1024; // bytes a host reserves for the alignment-points tag
constexpr int kPoints = 3;            // alignment points the version-3 fixture stores
constexpr u32 kPixels = 2;            // pixels converted to stage coordinates per call
constexpr int kPairs = 5;             // most stage-alignment pairs a host sets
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
    double stage[3][kPixels];
    // Stage coordinates under an alignment of 4 pairs (exact fit) and then of
    // 5 (least squares); each set call must succeed for its read to count.
    int alignCode[2];
    int alignedCode[2];
    double aligned[2][3][kPixels];
    int pointCountCode, pointCount;
    int pointsCode, pointsFilled;
    int pointFrame[kPoints], pointX[kPoints], pointY[kPoints];
    double pointDx[kPoints], pointDy[kPoints];
    int recordedCode[4];
    int recordedInt;
    double recordedDouble[2];
    wchar_t recordedText[256];
    int multipointCode[2];
    wchar_t multipointName[2][256];
    int zHome;
    int largeCode;
    int largeX, largeY;
    double largeOverlap;
    u32 seqIndex;
    u32 coords[8];
    int listSize, listCopied;
    unsigned char list[kTagList];
    unsigned pointsTagSize, pointsTagCopied;
    unsigned char pointsTag[kPointsTagBytes];
    bool sameExperiment;  // the handle's experiment tree equals the unhindered one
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

// Stage coordinates of the fixture's pixels.
int StageOf(int h, double (&out)[3][kPixels])
{
    const int frames[kPixels] = {1, 3};
    const uint32_t px[kPixels] = {3, kW + 5}, py[kPixels] = {4, 2};
    return Qor_GetStageCoordinates(h, kPixels, frames, px, py, out[0], out[1], out[2]);
}

// Opens path and reads everything back, then closes. With `experiment`,
// also tells whether the handle holds an experiment tree equal to it.
void ReadAll(const wchar_t* path, Readback& r, const SKzExperiment* experiment = nullptr)
{
    std::memset(&r, 0, sizeof r);
    r.open = Qor_FileOpenForRead(path);
    if (!r.open)
        return;
    const int h = r.open;
    if (experiment) {
        const SKzQorFileHandle* rec = SKzQorFileHandle::GetHandle(h);
        r.sameExperiment =
            rec && rec->m_pExperiment && SKzExperiment::IsEqual(*rec->m_pExperiment, *experiment, true, true);
    }
    r.attrCode = Qor_FileGetAttributes(h, &r.attr);
    r.mdCode = Qor_FileGetMetadata(h, &r.md);
    r.textCode = Qor_FileGetTextinfo(h, &r.text);
    r.expCode = Qor_FileGetExperiment(h, &r.exp);
    for (u32 f = 0; f < kFrames; ++f) {
        QORPICTURE p = Over(r.frame[f], kW, kH);
        r.frameCode[f] = Qor_FileGetImageData(h, f, &p, r.info[f]);
    }
    r.rectCode = Qor_FileGetImageRectData(h, 1, kW / 2, kH / 2, 0, 0, kW / 2, kH / 2, r.rect, kW / 2, 0, r.rectInfo);
    r.stageCode = StageOf(h, r.stage);
    {
        const double srcX[kPairs] = {0, 10, 0, 10, 5}, srcY[kPairs] = {0, 0, 10, 10, 5};
        const double dstX[kPairs] = {-1, -12, 0, -11, -6}, dstY[kPairs] = {2, 1, -9, -8, -3.5};
        for (int k = 0; k < 2; ++k) {
            r.alignCode[k] = Qor_SetStageAlignment(h, 4 + k, srcX, srcY, dstX, dstY);
            r.alignedCode[k] = StageOf(h, r.aligned[k]);
        }
    }
    {
        r.pointCount = 0;
        r.pointCountCode = Qor_GetAlignmentPoints(h, &r.pointCount, nullptr, nullptr, nullptr, nullptr, nullptr);
        r.pointsFilled = kPoints;
        r.pointsCode = Qor_GetAlignmentPoints(h, &r.pointsFilled, r.pointFrame, r.pointX, r.pointY, r.pointDx,
                                              r.pointDy);
    }
    r.recordedCode[0] = Qor_GetRecordedDataInt(h, L"Gain", 2, &r.recordedInt);
    r.recordedCode[1] = Qor_GetRecordedDataDouble(h, L"X", 3, &r.recordedDouble[0]);
    r.recordedCode[2] = Qor_GetRecordedDataDouble(h, L"Z", 0, &r.recordedDouble[1]);
    r.recordedCode[3] = Qor_GetRecordedDataString(h, L"Note", 1, r.recordedText);
    for (u32 i = 0; i < 2; ++i)
        r.multipointCode[i] = Qor_GetMultipointName(h, i, r.multipointName[i]);
    r.zHome = Qor_GetZStackHome(h);
    r.largeCode = Qor_GetLargeImageDimensions(h, &r.largeX, &r.largeY, &r.largeOverlap);
    {
        uint32_t coords[8];
        Qor_GetCoordsFromSeqIndex(&r.exp, 3, coords);
        r.seqIndex = Qor_GetSeqIndexFromCoords(&r.exp, coords);
        std::memcpy(r.coords, coords, sizeof coords);
    }
    r.listSize = Qor_FileGetCustomData(h, (void*)nullptr);
    if (r.listSize > 0 && r.listSize <= kTagList)
        r.listCopied = Qor_FileGetCustomData(h, r.list);
    r.pointsTagSize = Qor_FileGetCustomDataTag(h, L"AlignmentPoints_v1.0", nullptr);
    if (r.pointsTagSize <= (unsigned)kPointsTagBytes)
        r.pointsTagCopied = Qor_FileGetCustomDataTag(h, L"AlignmentPoints_v1.0", r.pointsTag);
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
    for (int k = 0; k < 2; ++k) {
        part("Qor_SetStageAlignment", got.alignCode[k], ref.alignCode[k], true);
        // An alignment that could not be set leaves the previous one.
        if (got.alignCode[k] == ref.alignCode[k])
            part("Qor_GetStageCoordinates aligned", got.alignedCode[k], ref.alignedCode[k],
                 SameBytes(got.aligned[k], ref.aligned[k]));
    }
    part("Qor_GetAlignmentPoints (count)", got.pointCountCode, ref.pointCountCode,
         got.pointCount == ref.pointCount);
    part("Qor_GetAlignmentPoints", got.pointsCode, ref.pointsCode,
         got.pointsFilled == ref.pointsFilled && SameBytes(got.pointFrame, ref.pointFrame) &&
             SameBytes(got.pointX, ref.pointX) && SameBytes(got.pointY, ref.pointY) &&
             SameBytes(got.pointDx, ref.pointDx) && SameBytes(got.pointDy, ref.pointDy));
    part("Qor_GetRecordedDataInt", got.recordedCode[0], ref.recordedCode[0], got.recordedInt == ref.recordedInt);
    part("Qor_GetRecordedDataDouble X", got.recordedCode[1], ref.recordedCode[1],
         SameBytes(got.recordedDouble[0], ref.recordedDouble[0]));
    part("Qor_GetRecordedDataDouble Z", got.recordedCode[2], ref.recordedCode[2],
         SameBytes(got.recordedDouble[1], ref.recordedDouble[1]));
    part("Qor_GetRecordedDataString", got.recordedCode[3], ref.recordedCode[3],
         SameBytes(got.recordedText, ref.recordedText));
    for (int i = 0; i < 2; ++i)
        part("Qor_GetMultipointName", got.multipointCode[i], ref.multipointCode[i],
             SameBytes(got.multipointName[i], ref.multipointName[i]));
    // Calls that return an index or a size fail with -1 and 0.
    if (got.zHome != ref.zHome && got.zHome != -1)
        out << "Qor_GetZStackHome gave " << got.zHome << " (unhindered " << ref.zHome << "); ";
    part("Qor_GetLargeImageDimensions", got.largeCode, ref.largeCode,
         got.largeX == ref.largeX && got.largeY == ref.largeY && SameBytes(got.largeOverlap, ref.largeOverlap));
    if (got.expCode == 0 && (got.seqIndex != ref.seqIndex || !SameBytes(got.coords, ref.coords)))
        out << "loop coordinates differ; ";
    part("Qor_FileGetCustomData (list size)", got.listSize, ref.listSize, true);
    if (got.listSize == ref.listSize)
        part("Qor_FileGetCustomData (list)", got.listCopied, ref.listCopied, SameBytes(got.list, ref.list));
    if ((got.pointsTagSize != ref.pointsTagSize && got.pointsTagSize != 0) ||
        (got.pointsTagSize == ref.pointsTagSize && got.pointsTagCopied != 0 &&
         (got.pointsTagCopied != ref.pointsTagCopied || !SameBytes(got.pointsTag, ref.pointsTag))))
        out << "Qor_FileGetCustomDataTag gave " << got.pointsTagSize << " (unhindered " << ref.pointsTagSize << "); ";
    if (got.sameExperiment != ref.sameExperiment)
        out << "the open holds another experiment; ";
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

// The version-3 fixture's experiment: two named points over a Z stack of
// two steps, a large image, and an input and output setup on the points'
// level.
SKzExperiment* PointsOverZ()
{
    SKzExperiment* z = nullptr;
    SKzExperiment::Alloc(&z);
    SKzExperiment::Init(*z, SKzExperiment::eExpZStackLoop, false, 2, 0, 0, 1);
    z->uLoopPars.sZStackLoop.dZStep = 1.5;
    z->uLoopPars.sZStackLoop.dZHigh = 1.5;
    SKzExperiment* xy = nullptr;
    SKzExperiment::Alloc(&xy);
    SKzExperiment::Init(*xy, SKzExperiment::eExpXYPosLoop, false, 2, 0, 1, 1);
    SKzExperiment::SKzExpXYPosLoop& l = xy->uLoopPars.sXYPosLoop;
    for (u32 i = 0; i < 2; ++i) {
        l.dPosX[i] = 100.0 + 50.0 * i;
        l.dPosY[i] = -20.0 - 5.0 * i;
        l.pPosName[i] = i ? L"second point" : L"first point";
    }
    xy->ppNextLevelEx[0] = z;
    xy->pLargeImage = new SKzExperiment::SKzLIDesc[2]();
    xy->pLargeImage[0].iXFields = 3;
    xy->pLargeImage[0].iYFields = 2;
    xy->pLargeImage[0].dOverlap = 12.5;
    SKzExperimentNI* ni = new SKzExperimentNI();
    ni->bIgnoreSetup = true;
    ni->VectorNISetupInputs.resize(1);
    SKzND_NISetupInputs& in = ni->VectorNISetupInputs[0];
    std::wcscpy(in.wsTTLName, L"trigger");
    std::wcscpy(in.wsUnit, L"V");
    in.dValue1 = 2.5;
    in.sKeepObjInViewName = L"cell";
    in.sKeepObjInViewCondition = L"inside";
    ni->VectorNISetupOutputs.resize(1);
    SKzND_NISetupOutputs& out = ni->VectorNISetupOutputs[0];
    std::wcscpy(out.wsIncubationName, L"incubator");
    out.dValue = 37.0;
    out.sDescIncub = L"warm";
    out.BASettingsIncub.SetData("\1\2\3", 3, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    out.sLiquidControlName = L"pump";
    out.BALiquidDefinition.SetData("\4\5", 2, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    xy->pNIExperiment = ni;
    return xy;
}

// A lite-variant blob as bytes.
std::vector<unsigned char> Blob(CKzLiteVariantW& w)
{
    CKzLiteVariantR r;
    w.Finalize(r);
    const unsigned char* p = r.GetData();
    return std::vector<unsigned char>(p, p + r.GetSize());
}

// What the version-3 fixture adds: its own experiment and form, recorded
// data per frame ("X" and "Z" positions, an integer, a text) and stored
// alignment points, listed among the tags.
void AddVersion3Parts(IKzOutputImageFile& w)
{
    SKzExperiment* e = PointsOverZ();
    EXPECT_EQ(w.SetImageMetadata(*e, nullptr), KZ_OK);
    SKzExperiment::FreeRecursive(e);

    const std::vector<u32> list = ht::NameList({L"beta", L"alpha", L"AlignmentPoints_v1.0"});
    EXPECT_EQ(w.SetCustomData(L"QorApi_CustomData", list.data(), list.size() * 4), KZ_OK);
    CKzLiteVariantW points;
    points.LevelBegin(L"AlignmentPoints");
    points.Set(1, L"Version");
    points.LevelBegin(L"Positions");
    for (int i = 0; i < kPoints; ++i) {
        points.LevelBegin(L"");
        points.Set(i, L"SeqIdx");
        points.Set(10 + i, L"XPos");
        points.Set(20 - i, L"YPos");
        points.Set(0.5 * i, L"dXPos");
        points.Set(-0.25 * i, L"dYPos");
        points.LevelEnd();
    }
    points.LevelEnd();
    points.LevelEnd();
    const std::vector<unsigned char> blob = Blob(points);
    EXPECT_EQ(w.SetCustomData(L"AlignmentPoints_v1.0", blob.data(), blob.size()), KZ_OK);

    double x[kFrames], z[kFrames];
    i32 gain[kFrames];
    for (u32 f = 0; f < kFrames; ++f) {
        x[f] = 500.0 + f;
        z[f] = 7.0 - f;
        gain[f] = (i32)(3 * f + 1);
    }
    EXPECT_EQ(w.SetCustomData(L"X", x, sizeof x), KZ_OK);
    EXPECT_EQ(w.SetCustomData(L"Z", z, sizeof z), KZ_OK);
    EXPECT_EQ(w.SetCustomData(L"Gain", gain, sizeof gain), KZ_OK);
    wchar_t notes[2][256] = {{L'a'}, {L'b', L'c'}};
    EXPECT_EQ(w.SetCustomData(L"Note", notes, sizeof notes), KZ_OK);

    CKzCustomDescription form;
    form.SetName(L"Form");
    form << CKzCustomDescription::CKzNumber(L"Gain", 2.75, L"dB");
    form << CKzCustomDescription::CKzText(L"Note", L"hello");
    CKzStringW labels[3] = {CKzStringW(L"low"), CKzStringW(L"12"), CKzStringW(L"high")};
    form << CKzCustomDescription::CKzSelection(L"Level", 1, 3, labels);
    form << CKzCustomDescription::CKzDate(L"Day", CKzDateTime((kz_int64)1700000000000));
    CKzLiteVariantW lw;
    form.SaveToLiteVariant(lw);
    const std::vector<unsigned char> saved = Blob(lw);
    EXPECT_EQ(w.SetCustomData(L"CustomDescriptionV1_0", saved.data(), saved.size()), KZ_OK);
}

// The read fixture: metadata (a plane, calibration, objective), an
// experiment, events, tags, texts, a custom description form, two layer
// descriptors with a layer in every frame; version 3 adds the parts of
// AddVersion3Parts.
void MakeReadFixture(const std::string& path, int version)
{
    ht::FileSpec spec;
    spec.version = version;
    spec.width = kW;
    spec.height = kH;
    spec.frames = kFrames;
    spec.experiment = version != 3;
    ht::WriteFile(path, spec);
    CKzImageFormatVT5 format;
    IKzOutputImageFile* w = nullptr;
    ASSERT_EQ(format.CreateOutputImageFile(CKzStringW(ht::W(path).c_str()), w), KZ_OK);
    if (version == 3)
        AddVersion3Parts(*w);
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
void ExpectComplete(const Readback& ref, int version)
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
    EXPECT_EQ(ref.tags.uiCount, version == 3 ? 3u : 2u);
    EXPECT_EQ(ref.descCode, 0);
    EXPECT_EQ(ref.desc.uiCount, kLayers);
    for (u32 f = 0; f < kFrames; ++f)
        for (u32 l = 0; l < kLayers; ++l)
            EXPECT_EQ(ref.layerCode[f][l], 0) << f << "/" << l;
    EXPECT_EQ(ref.formCount, version == 3 ? kFormItems : 2);
    EXPECT_EQ(ref.closeCode, 0);
    EXPECT_TRUE(ref.sameExperiment);
    if (version != 3)
        return;
    EXPECT_EQ(ref.stageCode, 0);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(ref.alignCode[k], 0);
        EXPECT_EQ(ref.alignedCode[k], 0);
        EXPECT_FALSE(SameBytes(ref.aligned[k], ref.stage)) << k;
    }
    EXPECT_FALSE(SameBytes(ref.aligned[0], ref.aligned[1]));
    EXPECT_EQ(ref.pointCountCode, 0);
    EXPECT_EQ(ref.pointCount, kPoints);
    EXPECT_EQ(ref.pointsCode, 0);
    EXPECT_EQ(ref.pointX[kPoints - 1], 10 + kPoints - 1);
    for (int c : ref.recordedCode)
        EXPECT_EQ(c, 0);
    EXPECT_EQ(ref.recordedInt, 7);
    EXPECT_EQ(ref.recordedDouble[0], 503.0);
    EXPECT_EQ(std::wstring(ref.recordedText), L"bc");
    EXPECT_EQ(ref.multipointCode[1], 0);
    EXPECT_EQ(std::wstring(ref.multipointName[1]), L"second point");
    EXPECT_GE(ref.zHome, 0);
    EXPECT_EQ(ref.largeCode, 0);
    EXPECT_EQ(ref.largeX, 3);
    EXPECT_EQ(ref.seqIndex, 3u);
    EXPECT_GT(ref.listSize, 0);
    EXPECT_EQ(ref.listCopied, ref.listSize);
    EXPECT_GT(ref.pointsTagSize, 0u);
    EXPECT_EQ(ref.pointsTagCopied, ref.pointsTagSize);
    for (int i = 0; i < kFormItems; ++i)
        EXPECT_EQ(ref.formCode[i][2], 0) << i;
    EXPECT_EQ(std::wstring(ref.formText[2]), L"12");
    EXPECT_EQ(ref.formNumber[2], 12.0);
    EXPECT_NE(ref.formText[3][0], 0);
}

// Keeps freed memory at the top of the heap in the process. Each layer's
// compression takes and frees some hundred KiB of deflate state; glibc would
// hand it back to the system and fault it in again every time, which costs
// the sweeps more than all their calls.
void KeepHeapTop()
{
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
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
void SweepRead(const std::string& path, int version, long stride)
{
    KeepHeapTop();
    const std::wstring wpath = ht::W(path);
    auto ref = std::make_unique<Readback>();
    auto got = std::make_unique<Readback>();
    // The experiment every open must hold, from a handle kept open.
    const int keep = Qor_FileOpenForRead(wpath.c_str());
    ASSERT_NE(keep, 0);
    const SKzQorFileHandle* kept = SKzQorFileHandle::GetHandle(keep);
    ASSERT_TRUE(kept && kept->m_pExperiment);
    const SKzExperiment* experiment = kept->m_pExperiment;
    // The format registry and other process-wide state are made once.
    ReadAll(wpath.c_str(), *ref, experiment);
    ReadAll(wpath.c_str(), *ref, experiment);
    ExpectComplete(*ref, version);

    failalloc::Arm(0);
    ReadAll(wpath.c_str(), *ref, experiment);
    const failalloc::Tally base = failalloc::Disarm();
    EXPECT_EQ(base.live, 0) << "an unhindered open and close keeps memory";

    std::vector<std::string> faults;
    long opened = 0;
    const long runs = failalloc::SweepEvery(
        stride, [&] { ReadAll(wpath.c_str(), *got, experiment); return 0; },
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
    EXPECT_EQ(Qor_FileClose(keep), 0);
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

// A new file described through the host's calls, then its frames (raw, or
// deflated through the stream the handle's writer sets up at its first frame).
void WriteFromNothing(const wchar_t* path, HostData& host, WriteRun& run, bool deflated = false)
{
    std::memset(&run, 0, sizeof run);
    run.handle = Qor_FileOpenForWrite(path);
    if (!run.handle)
        return;
    run.setup[0] = FileSetMetadataDesc(run.handle, &host.description);
    if (deflated) {
        QORATTRIBUTES a{};
        a.uiWidth = a.uiWidthBytes = kW;
        a.uiHeight = kH;
        a.uiComp = 1;
        a.uiBpcInMemory = a.uiBpcSignificant = 8;
        a.uiCompression = QOR_COMPRESSION_DEFLATE;
        a.uiQuality = 600;
        run.setup[1] = SKzQorFileHandle::FileSetAttributes(run.handle, &a);
    } else {
        run.setup[1] = Qor_FileModifyAttributes(run.handle, kW, kH, 8, 8);
    }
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

// True when a run had an append fail and a later one succeed, and its file
// was closed: the later frame then shows whether the failed one took its index.
bool ShowsIndexTaken(const WriteRun& run)
{
    if (!run.handle || run.close != 0)
        return false;
    bool failedBefore = false;
    for (int c : run.append) {
        if (c == 0 && failedBefore)
            return true;
        failedBefore = failedBefore || c != 0;
    }
    return false;
}

// Where a file written in a swept run differs from what it must hold:
// everything the unhindered run's file holds when every call succeeded;
// otherwise, once the file was closed, the description whole when every
// call that sets it up succeeded (a description lost at the first frame
// fails the close), and each frame whose append succeeded where the host
// put it, with its layers.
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
    bool setUp = true;
    for (int c : run.setup)
        setUp = setUp && c == 0;
    if (setUp) {
        const auto part = [&](const char* name, int code, int refCode, bool same) {
            if (code != refCode || !same)
                out << "the close succeeded, but " << name << " differs; ";
        };
        part("the metadata", got.mdCode, ref.mdCode, SameBytes(got.md, ref.md));
        part("the text information", got.textCode, ref.textCode, SameBytes(got.text, ref.text));
        part("the layer descriptors", got.descCode, ref.descCode, SameBytes(got.desc, ref.desc));
        part("the tags", got.tagCode, ref.tagCode,
             SameBytes(got.tags, ref.tags) && SameBytes(got.tagBytes, ref.tagBytes));
        part("the experiment", 0, 0, got.sameExperiment == ref.sameExperiment);
    }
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

// With `experiment` (the source's, for a modified file) a written file read
// back must hold an experiment equal to it.
template <class Write>
void SweepWrite(const std::string& path, HostData& host, Write write, bool layersFromSetup,
                const SKzExperiment* experiment = nullptr)
{
    KeepHeapTop();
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
    ReadAll(wpath.c_str(), *ref, experiment);
    ASSERT_NE(ref->open, 0);
    EXPECT_EQ(ref->sameExperiment, experiment != nullptr);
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
    long failedRuns = 0, indexRuns = 0;
    const long runs = failalloc::Sweep(
        [&] {
            std::remove(path.c_str());
            write(wpath.c_str(), run);
            return 0;
        },
        [&](int, const failalloc::Tally& t, long n) {
            ReadAll(wpath.c_str(), *got, experiment);
            const bool layersSet = layersFromSetup ? run.setup[2] == 0 : true;
            std::string d = WriteDifferences(run, *got, *ref, layersSet);
            if (t.live != base.live)
                d += "leaks " + std::to_string(t.live - base.live) + " blocks; ";
            if (!d.empty())
                faults.push_back("failure point " + std::to_string(n) + ": " + d);
            failedRuns += run.Failed();
            indexRuns += ShowsIndexTaken(run);
        });
    std::remove(path.c_str());
    EXPECT_GT(runs, 50);
    EXPECT_GT(failedRuns, 0);
    EXPECT_GT(indexRuns, 0) << "no run shows that a failed append takes its frame index";
    ReportFaults(faults);
}

TEST(CapiAllocationSweep, WriteNewFileFromNothing)
{
    auto host = std::make_unique<HostData>();
    SweepWrite(ht::TempName("sweep_new"), *host,
               [&](const wchar_t* path, WriteRun& run) { WriteFromNothing(path, *host, run); }, true);
}

TEST(CapiAllocationSweep, WriteNewFileOfDeflatedFrames)
{
    auto host = std::make_unique<HostData>();
    SweepWrite(ht::TempName("sweep_deflated"), *host,
               [&](const wchar_t* path, WriteRun& run) { WriteFromNothing(path, *host, run, true); }, true);
}

TEST(CapiAllocationSweep, WriteModifiedFileWithLayers)
{
    const std::string source = ht::TempName("sweep_src");
    MakeReadFixture(source, 3);
    const int src = Qor_FileOpenForRead(ht::W(source).c_str());
    ASSERT_NE(src, 0);
    const SKzQorFileHandle* rec = SKzQorFileHandle::GetHandle(src);
    ASSERT_TRUE(rec && rec->m_pExperiment && rec->m_pExperiment->pNIExperiment);
    auto host = std::make_unique<HostData>();
    SweepWrite(ht::TempName("sweep_mod"), *host,
               [&](const wchar_t* path, WriteRun& run) { WriteFromSource(path, src, *host, run); }, false,
               rec->m_pExperiment);
    EXPECT_EQ(Qor_FileClose(src), 0);
}

TEST(CapiAllocationSweep, ReadVersion3FileWithEveryPart)
{
    const std::string path = ht::TempName("sweep_v3");
    MakeReadFixture(path, 3);
    SweepRead(path, 3, 1);
}

TEST(CapiAllocationSweep, ReadVersion2FileWithXmlDescriptions)
{
    const std::string path = ht::TempName("sweep_v2");
    MakeReadFixture(path, 2);
    SweepRead(path, 2, failalloc::kLargeStride);
}

}  // namespace

}  // namespace capi_alloc_sweep
