// The frame count a host sees through the C interface. A finished file
// reports the count its writer's close stored: a frame below it whose entry
// the map lost reads -13, so a host that reads every frame finds the loss
// and repairs the file (the README's procedure), after which every frame
// reads as it was appended. A file whose writer was killed stored no count:
// after the repair it reports the frames it holds.
#include "capi_read_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"

namespace capi_frame_count_test {

using namespace capitest;

namespace {

constexpr u32 kW = 5, kH = 3;

Bytes FrameRows(u32 frame)
{
    PatternPicture p(kW, kH);
    p.fill(1 + frame);
    return p.rows();
}

// Appends `frames` pattern frames through a write handle of a new path, and
// closes it unless `killed`: the process then ends at once, as a killed
// writer's does (only a child process is given that).
void WriteFrames(const TempPath& path, u32 frames, bool killed)
{
    const int w = Qor_FileOpenForWrite(path.w());
    if (!w && killed)
        _exit(2);
    ASSERT_NE(w, 0);
    for (u32 f = 0; f < frames; ++f) {
        PatternPicture p(kW, kH);
        p.fill(1 + f);
        const int r = Qor_FileAppendImageData(w, &p.p, nullptr);
        if (r != 0 && killed)
            _exit(3);
        ASSERT_EQ(r, 0);
    }
    if (killed)
        _exit(0);
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// The map no longer names the frames given: one letter of each entry's
// name is changed (the chunks stay where they are).
void LoseMapEntries(const TempPath& path, const std::vector<u32>& frames)
{
    Bytes file = ct::readAll(path.a());
    const size_t mapAt = ct::le64(file, file.size() - 8);
    for (u32 f : frames) {
        const std::string name = "ImageDataSeq|" + std::to_string(f) + "!";
        const auto at = std::search(file.begin() + (long)mapAt + 48, file.end(), name.begin(), name.end());
        ASSERT_NE(at, file.end()) << name;
        *at = 'Q';
    }
    ct::writeAll(path.a(), file);
}

// The repair of the README.
int Repair(const TempPath& path)
{
    CKzFileChunker c;
    CKzStringA version;
    c.Initialize_File(path.w(), true, false, version);
    const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr);
    c.Finalize();
    return r;
}

// What a host reads: the count, and each frame below it (empty: the read's
// code was -13; any other failure fails the test).
struct Read {
    u32 count = 0;
    std::vector<Bytes> frames;
};

Read ReadAll(const TempPath& path)
{
    Read got;
    const int h = Qor_FileOpenForRead(path.w());
    EXPECT_NE(h, 0);
    if (!h)
        return got;
    QORATTRIBUTES a{};
    EXPECT_EQ(Qor_FileGetAttributes(h, &a), 0);
    got.count = a.uiSequenceCount;
    for (u32 f = 0; f < got.count; ++f) {
        PatternPicture p(kW, kH);
        double info[4];
        const int r = Qor_FileGetImageData(h, f, &p.p, info);
        EXPECT_TRUE(r == 0 || r == KZ_ERR_NOT_FOUND) << f << ": " << r;
        got.frames.push_back(r == 0 ? p.rows() : Bytes());
    }
    EXPECT_EQ(Qor_FileClose(h), 0);
    return got;
}

TEST(CapiFrameCount, AFinishedFileReportsItsCountAndLostFramesSendTheHostToTheRepair)
{
    struct Case {
        const char* what;
        u32 written;
        bool finished;           // the writer closed the file (else it was killed)
        std::vector<u32> lost;   // map entries damaged afterwards
        u32 count;               // the count reported before any repair
    } cases[] = {
        {"the map lost the last two frames", 8, true, {6, 7}, 8},
        {"the map lost the last frame", 8, true, {7}, 8},
        {"the map lost a frame inside", 8, true, {3}, 8},
        {"a writer killed after five frames", 5, false, {}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("count.vt5");
        if (c.finished) {
            WriteFrames(path, c.written, false);
            LoseMapEntries(path, c.lost);
        } else {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0)
                WriteFrames(path, c.written, true);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            // No map: the open refuses the file, and the repair mends it.
            EXPECT_EQ(Qor_FileOpenForRead(path.w()), 0);
            ASSERT_EQ(Repair(path), 0);
        }
        // Every frame reads as appended, but those the map lost: -13.
        const Read first = ReadAll(path);
        ASSERT_EQ(first.count, c.count);
        bool sent = false;
        for (u32 f = 0; f < first.count; ++f) {
            const bool lost = std::find(c.lost.begin(), c.lost.end(), f) != c.lost.end();
            EXPECT_EQ(first.frames[f], lost ? Bytes() : FrameRows(f)) << f;
            sent = sent || first.frames[f].empty();
        }
        EXPECT_EQ(sent, !c.lost.empty());
        if (!sent)
            continue;
        // The README's procedure: a frame that reads -13 calls the repair.
        ASSERT_EQ(Repair(path), 0);
        const Read repaired = ReadAll(path);
        ASSERT_EQ(repaired.count, c.written);
        for (u32 f = 0; f < repaired.count; ++f)
            EXPECT_EQ(repaired.frames[f], FrameRows(f)) << f;
    }
}

}  // namespace
}  // namespace capi_frame_count_test
