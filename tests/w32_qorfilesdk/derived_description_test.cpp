// A derived file takes the caller's metadata description whole, whatever
// plane count the source had, or is not made at all; and the frame times a
// handle reports: unknown ones stay unknown, only a cache whose known times
// go backwards is replaced by evenly spaced times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gnr_metaformats/SKzPictureMetadata.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzByteArray.h"
#include "vt5file/chunker_test_support.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"

namespace derived_description_test {

namespace {

using Bytes = std::vector<unsigned char>;

// Zeroes the whole field first, then copies at most capacity - 1 wide characters, so the last slot
// always stays 0 and a text longer than the field is cut short but still terminated.
void SetText(wchar_t* field, size_t capacity, const wchar_t* text)
{
    std::wmemset(field, 0, capacity);
    std::wcsncpy(field, text, capacity - 1);
}

// Writes `frames` frames of w x h pixels of `comp` 8-bit components;
// `prepare` may set up the handle first.
template <class Prepare>
void MakeFile(const std::wstring& path, u32 comp, u32 frames, Prepare prepare)
{
    // The prepare callback runs after the open and before the first append, so a description it
    // sets is in place before any frame is written.
    const int w = Qor_FileOpenForWrite(path.c_str());
    ASSERT_NE(w, 0);
    prepare(w);
    for (u32 f = 0; f < frames; ++f) {
        QORPICTURE p{};
        Qor_InitPicture(&p, 4, 3, 8, comp);
        // Each frame is filled with 10 + f (10, 11, ...), so frames of one file differ from each
        // other.
        std::memset(p.pData, (int)(10 + f), p.uiSize);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
        // Each frame's buffer is released once it has been appended.
        CKzAlloc::Free(p.pData);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// A description of planes with the given component counts.
std::unique_ptr<QORMETADATA_DESC> Description(const std::vector<u32>& planes, u32 compCount)
{
    auto d = std::make_unique<QORMETADATA_DESC>();
    // Fields the caller does not set stay zero, so planes past uiPlaneCount are empty records.
    std::memset(d.get(), 0, sizeof(QORMETADATA_DESC));
    d->dCalibration = 0.32;
    d->dAspect = 1.0;
    SetText(d->wsObjectiveName, QOR_TEXT_LENGTH, L"Apo 60x");
    d->dObjectiveMag = 60.0;
    d->dObjectiveNA = 1.4;
    // The plane count comes from the vector while compCount is passed separately, so cases can
    // make the record's component count disagree with the planes or with the file.
    d->uiPlaneCount = (u32)planes.size();
    d->uiCompCount = compCount;
    for (size_t i = 0; i < planes.size(); ++i) {
        d->sPlanes[i].uiCompCount = planes[i];
        // Colours cycle through 0xFF, 0xFF00 and 0xFF0000; for example i = 4 gives i % 3 = 1,
        // which is 0xFF00.
        d->sPlanes[i].uiColor = 0xFFu << (8 * (i % 3));
        SetText(d->sPlanes[i].wsName, QOR_TEXT_LENGTH, (L"Stain " + std::to_wstring(i)).c_str());
        // Wavelengths run 450, 550, 650 and so on, one step of 100 per plane.
        d->sPlanes[i].dEmissionWavelength = 450.0 + 100.0 * i;
    }
    return d;
}

// The fixture supplies m_dir together with path() and wpath() inside a temporary directory.
class DerivedDescription : public ct::TempDirTest {};

TEST_F(DerivedDescription, IsTakenWholeOrNothingIsMade)
{
    // Sources: three components without metadata (they open with one
    // default colour plane), and two components with two named planes.
    MakeFile(wpath("rgb.vt5"), 3, 2, [](int) {});
    MakeFile(wpath("two.vt5"), 2, 2, [](int w) {
        auto d = Description({1, 1}, 2);
        ASSERT_EQ(FileSetMetadataDesc(w, d.get()), 0);
    });
    struct Case {
        const char* name;
        const char* source;
        std::vector<u32> planes;
        u32 compCount;
        bool made;
    };
    // A file is made only when every plane has at least one component, the planes' components add
    // up to the source's, and the record count is 0 or equal to that sum. For example {1, 1, 0, 1}
    // adds up to 3 but has an empty plane, and {1, 1} with 5 on two.vt5 sums correctly but names
    // the wrong record count.
    const Case cases[] = {
        {"three channels over one default plane", "rgb.vt5", {1, 1, 1}, 3, true},
        {"record component count left 0", "rgb.vt5", {1, 1, 1}, 0, true},
        {"one colour plane over the default one", "rgb.vt5", {3}, 3, true},
        {"one plane of two over two named planes", "two.vt5", {2}, 2, true},
        {"planes short of the components", "rgb.vt5", {1, 1}, 3, false},
        {"planes beyond the components", "rgb.vt5", {1, 1, 1, 1}, 4, false},
        {"no plane", "rgb.vt5", {}, 3, false},
        {"a plane of no component", "rgb.vt5", {1, 1, 0, 1}, 3, false},
        {"record component count not the file's", "two.vt5", {1, 1}, 5, false},
    };
    // The index runs across all cases and both passes, so every output name is new.
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int src = Qor_FileOpenForRead(wpath(c.source).c_str());
        ASSERT_NE(src, 0);
        QORATTRIBUTES a{};
        ASSERT_EQ(Qor_FileGetAttributes(src, &a), 0);
        auto d = Description(c.planes, c.compCount);
        // A new path, and an existing file that must stay as it was.
        for (bool existing : {false, true}) {
            const std::string name = "out" + std::to_string(index++) + ".vt5";
            Bytes before;
            if (existing) {
                // For the existing-file pass the source is copied to the target first, so there is
                // content that must survive a refused create.
                std::filesystem::copy_file(path(c.source), path(name));
                before = ct::readAll(path(name));
            }
            // The directory is counted before the call so a refused create can be shown to leave
            // no temporary or partial file beside the target.
            const auto entries = std::distance(std::filesystem::directory_iterator(m_dir),
                                               std::filesystem::directory_iterator());
            // Only the metadata description is given; every other optional argument is null.
            const int w = Qor_FileCreateModifiedFile(wpath(name).c_str(), src, nullptr, d.get(), nullptr, nullptr);
            if (!c.made) {
                EXPECT_EQ(w, 0);
                EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                                        std::filesystem::directory_iterator()),
                          entries)
                    << "nothing is left beside the path";
                // An existing target must keep its bytes, and a new path must not appear at all.
                if (existing)
                    EXPECT_EQ(ct::readAll(path(name)), before);
                else
                    EXPECT_FALSE(std::filesystem::exists(path(name)));
                continue;
            }
            ASSERT_NE(w, 0);
            QORPICTURE p{};
            // One frame with the source's geometry and components completes the derived file.
            Qor_InitPicture(&p, a.uiWidth, a.uiHeight, 8, a.uiComp);
            ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
            CKzAlloc::Free(p.pData);
            ASSERT_EQ(Qor_FileClose(w), 0);

            const int r = Qor_FileOpenForRead(wpath(name).c_str());
            ASSERT_NE(r, 0);
            auto got = std::make_unique<QORMETADATA_DESC>();
            std::memset(got.get(), 0, sizeof(QORMETADATA_DESC));
            ASSERT_EQ(Qor_FileGetMetadata(r, got.get()), 0);
            EXPECT_EQ(got->uiPlaneCount, c.planes.size());
            // The loop is bounded by both counts, so a wrong plane count fails the check above
            // without reading past the returned planes.
            for (size_t i = 0; i < c.planes.size() && i < got->uiPlaneCount; ++i) {
                EXPECT_EQ(got->sPlanes[i].uiCompCount, c.planes[i]) << i;
                EXPECT_EQ(std::wstring(got->sPlanes[i].wsName), L"Stain " + std::to_wstring(i)) << i;
                EXPECT_EQ(got->sPlanes[i].uiColor, d->sPlanes[i].uiColor) << i;
            }
            // Record-level fields such as calibration and objective also come through from the
            // caller's description.
            EXPECT_DOUBLE_EQ(got->dCalibration, 0.32);
            EXPECT_EQ(std::wstring(got->wsObjectiveName), L"Apo 60x");
            EXPECT_DOUBLE_EQ(got->dObjectiveMag, 60.0);
            EXPECT_DOUBLE_EQ(got->dObjectiveNA, 1.4);
            EXPECT_EQ(Qor_FileClose(r), 0);
        }
        Qor_FileClose(src);
    }
}

TEST_F(DerivedDescription, SetMetadataDescStillRefusesAnotherPlaneCount)
{
    // The call on a write handle keeps its contract: the description must
    // fit the handle's planes.
    MakeFile(wpath("two.vt5"), 2, 1, [](int w) {
        auto d = Description({1, 1}, 2);
        ASSERT_EQ(FileSetMetadataDesc(w, d.get()), 0);
    });
    const int src = Qor_FileOpenForRead(wpath("two.vt5").c_str());
    ASSERT_NE(src, 0);
    // With a null description, the derived handle takes its two planes from the source.
    const int w = Qor_FileCreateModifiedFile(wpath("out.vt5").c_str(), src, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, 0);
    // A single plane of two components matches the component total but not the handle's plane
    // count, and the call refuses it.
    EXPECT_EQ(FileSetMetadataDesc(w, Description({2}, 2).get()), KZ_ERR_FAILED);
    // After the refusal the handle still holds its two planes.
    EXPECT_EQ(SKzQorFileHandle::GetHandle(w)->m_pMetadata->sPicturePlanes.uiCount, 2u);
    Qor_FileClose(w);  // no frame: the file is incomplete
    Qor_FileClose(src);
}

// ---------------------------------------------------------------------------
// Frame times

std::vector<double> Checked(const std::vector<double>& times)
{
    // Packs the times as 8-byte doubles, lets CheckAcqTimes rewrite them in place, then unpacks
    // them. An empty list leaves the array without data.
    CKzByteArray bytes(1024);
    if (!times.empty())
        bytes.SetData(times.data(), times.size() * 8, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    SKzQorFileHandle::CheckAcqTimes(bytes);
    // The element count is the byte size divided by 8, so the check must keep whole doubles.
    std::vector<double> out(bytes.GetSize() / 8);
    if (!out.empty())
        std::memcpy(out.data(), bytes.GetData(), out.size() * 8);
    return out;
}

TEST(FrameTimes, UnknownTimesStayUnknown)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This is the replacement for five frames: evenly spaced 100 apart, starting at 0.
    const std::vector<double> even = {0.0, 100.0, 200.0, 300.0, 400.0};
    struct Case {
        const char* name;
        std::vector<double> times;
        bool replaced;
    };
    // A list is replaced only when a known time, meaning any value other than -1, falls below the
    // previous known time with -1 entries skipped. So {0, -1, 50, -1, 20} is replaced because 20 <
    // 50, and -2 counts as known and lies below 0. A NaN does not cause replacement.
    const Case cases[] = {
        {"known after frame 0 only", {0.0, -1.0, -1.0, -1.0, -1.0}, false},
        {"a minute apart with gaps", {0.0, 60000.0, -1.0, 180000.0, -1.0}, false},
        {"none known", {-1.0, -1.0, -1.0, -1.0, -1.0}, false},
        {"unknown first", {-1.0, 5.0, 5.0, -1.0, 9.0}, false},
        {"not a number among them", {10.0, nan, 30.0, 40.0, 50.0}, false},
        {"known times going backwards", {500.0, 400.0, -1.0, 600.0, 700.0}, true},
        {"backwards across unknown ones", {0.0, -1.0, 50.0, -1.0, 20.0}, true},
        {"a negative known time below the one before", {0.0, -2.0, -1.0, -1.0, -1.0}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> got = Checked(c.times);
        ASSERT_EQ(got.size(), c.times.size());
        if (c.replaced) {
            EXPECT_EQ(got, even);
            continue;
        }
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN never compares equal, so it is checked with isnan instead.
            if (std::isnan(c.times[i]))
                EXPECT_TRUE(std::isnan(got[i])) << i;
            else
                EXPECT_EQ(got[i], c.times[i]) << i;
        }
    }
    // An empty list stays empty.
    EXPECT_EQ(Checked({}).size(), 0u);
}

class FrameTimesFile : public ct::TempDirTest {};

TEST_F(FrameTimesFile, DerivedTimeLapseReportsFrameZeroAndUnknown)
{
    // A file derived from a template that knows frame 0's time: the frames
    // after it have no time, and are reported as unknown (-1), not as
    // invented steps of 100 ms.
    MakeFile(wpath("template.vt5"), 1, 1, [](int w) {
        auto d = Description({1}, 1);
        ASSERT_EQ(FileSetMetadataDesc(w, d.get()), 0);
        // Frame 0's time, 2500 ms, is set directly on the template handle's metadata record.
        SKzQorFileHandle::GetHandle(w)->m_pMetadata->dTimeMSec = 2500.0;
    });
    const int src = Qor_FileOpenForRead(wpath("template.vt5").c_str());
    ASSERT_NE(src, 0);
    // No description is passed, so the derived file takes the template's metadata, including the
    // frame-0 time.
    const int w = Qor_FileCreateModifiedFile(wpath("lapse.vt5").c_str(), src, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, 0);
    for (u32 f = 0; f < 4; ++f) {
        QORPICTURE p{};
        Qor_InitPicture(&p, 4, 3, 8, 1);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
        CKzAlloc::Free(p.pData);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
    Qor_FileClose(src);

    const int r = Qor_FileOpenForRead(wpath("lapse.vt5").c_str());
    ASSERT_NE(r, 0);
    const double want[4] = {2500.0, -1.0, -1.0, -1.0};
    for (u32 f = 0; f < 4; ++f) {
        QORPICTURE p{};
        Qor_InitPicture(&p, 4, 3, 8, 1);
        double info[4] = {};
        // info[0] holds the frame's time as reported by the handle.
        EXPECT_EQ(Qor_FileGetImageData(r, f, &p, info), 0);
        EXPECT_EQ(info[0], want[f]) << f;
        CKzAlloc::Free(p.pData);
    }
    EXPECT_EQ(Qor_FileClose(r), 0);
}

}  // namespace
}  // namespace derived_description_test
