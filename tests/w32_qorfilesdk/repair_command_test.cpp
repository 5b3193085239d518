// The repair command (vt5-repair) run on the files of writers killed with
// SIGKILL, in a child process, after or during an append: its exit code, and
// every frame whose append returned 0 read back with its samples. Also its
// command line, files it must leave alone, and the copies --salvage makes.
#include "handle_test_support.h"
#include "repair_command_support.h"
#include "writeback_replay_support.h"

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"
#include "vt5file/internal/CKzFileLockBytes.h"
#include "w32_qorfilesdk/QorFile.h"
#include "tools/vt5_repair_words.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace repair_command_test {

using namespace ht;
using namespace repair_cmd;

namespace {

std::string Drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// A damaged file written to path and to a copy of it, for the salvage: the
// copy's name and OUT's (not there yet).
struct SalvagePaths {
    std::string copy, out;
};
SalvagePaths WriteWithACopy(const std::string& path, const Bytes& f, const std::string& name)
{
    WriteAll(path, f);
    SalvagePaths p{TempName((name + "_copy").c_str()), TempName((name + "_out").c_str())};
    WriteAll(p.copy, f);
    std::remove(p.out.c_str());
    return p;
}

constexpr u32 kW = 40, kH = 30;

// Sample of frame f at byte i: every frame distinct.
u8 Sample(u32 f, size_t i) { return (u8)(f * 37 + i * 11 + (i >> 7)); }

enum Kill { kAfterFrames, kWhileWriting, kBeforeAnyFrame };

// A child writes frames of kW x kH at `bits` to path and is killed with
// SIGKILL: after `frames` appends (kAfterFrames), by this process once
// `frames` appends were acknowledged while it goes on appending
// (kWhileWriting), or right after the open (kBeforeAnyFrame). The child
// reports each append that returned 0 through a pipe; the count of those
// reports is returned (-1 when the child was not killed as planned).
int WriteAndKill(const std::string& path, u32 bits, u32 frames, Kill how)
{
    std::remove(path.c_str());
    int fds[2];
    if (pipe(fds) != 0) return -1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        close(fds[0]);
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        if (!w) _exit(2);
        if (how == kBeforeAnyFrame) raise(SIGKILL);
        QORPICTURE p{};
        if (!Qor_InitPicture(&p, kW, kH, bits, 1)) _exit(2);
        const u32 limit = how == kAfterFrames ? frames : 100000;
        for (u32 f = 0; f < limit; ++f) {
            u8* d = static_cast<u8*>(p.pData);
            for (size_t i = 0; i < p.uiSize; ++i) d[i] = Sample(f, i);
            if (Qor_FileAppendImageData(w, &p, nullptr) != 0) _exit(3);
            if (write(fds[1], "+", 1) != 1) _exit(4);
        }
        raise(SIGKILL);
        _exit(5);
    }
    close(fds[1]);
    int acked = 0;
    char c;
    if (how == kWhileWriting) {
        while (acked < (int)frames && read(fds[0], &c, 1) == 1) ++acked;
        kill(child, SIGKILL);
    }
    // What the child acknowledged before it died.
    acked += (int)Drain(fds[0]).size();
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) return -1;
    return acked;
}

// Every one of the first `acked` frames of the file reads with its samples.
void ExpectFrames(const std::string& path, u32 bits, int acked, bool exactly)
{
    const int h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    QORATTRIBUTES a{};
    ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
    if (exactly)
        EXPECT_EQ(a.uiSequenceCount, (u32)acked);
    else
        EXPECT_GE(a.uiSequenceCount, (u32)acked);  // the frame being written may be whole
    ASSERT_EQ(a.uiWidth, kW);
    ASSERT_EQ(a.uiBpcInMemory, bits);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, kW, kH, bits, 1), 0u);
    for (u32 f = 0; f < (u32)acked; ++f) {
        double info[4];
        ASSERT_EQ(Qor_FileGetImageData(h, f, &p, info), 0) << "frame " << f;
        const u8* d = static_cast<const u8*>(p.pData);
        size_t wrong = 0;
        for (size_t i = 0; i < p.uiSize; ++i) wrong += d[i] != Sample(f, i);
        EXPECT_EQ(wrong, 0u) << "frame " << f;
    }
    Qor_DestroyPicture(&p);
    EXPECT_EQ(Qor_FileClose(h), 0);
}

TEST(RepairCommand, GivesBackEveryAcknowledgedFrameOfAKilledWriter)
{
    struct Case {
        const char* what;
        u32 bits, frames;
        Kill how;
    } cases[] = {
        {"killed after its first frame", 8, 1, kAfterFrames},
        {"killed after 7 frames", 8, 7, kAfterFrames},
        {"killed after 5 frames of 16 bits", 16, 5, kAfterFrames},
        {"killed while appending, 30 frames acknowledged", 8, 30, kWhileWriting},
        {"killed while appending 16-bit frames, 12 acknowledged", 16, 12, kWhileWriting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("killed");
        const int acked = WriteAndKill(path, c.bits, c.frames, c.how);
        ASSERT_GE(acked, (int)c.frames);
        // Before the repair the file has no map and does not open.
        EXPECT_EQ(Qor_FileOpenForRead(W(path).c_str()), 0);
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("chunk map rebuilt (0)"), std::string::npos) << r.out;
        ExpectFrames(path, c.bits, acked, c.how == kAfterFrames);
        // A second run finds the map and leaves the file as it is.
        const Bytes repaired = ReadAll(path);
        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
        EXPECT_TRUE(ReadAll(path) == repaired);
    }
}

// A writer killed after `frames` frames of 8 bits, its file moved to `tmp`,
// a name without ".vt5" as a writer's temporary has. True when it went so.
bool KillAsTemporary(const std::string& tmp, u32 frames)
{
    const std::string written = TempName("killedtmp");
    return WriteAndKill(written, 8, frames, kAfterFrames) == (int)frames &&
           std::rename(written.c_str(), tmp.c_str()) == 0;
}

// A writer's temporary (a name without ".vt5") is repaired and renamed.
TEST(RepairCommand, RenamesARepairedTemporary)
{
    const std::string tmp = TempName("killed", ".tmp"), out = TempName("recovered");
    ASSERT_TRUE(KillAsTemporary(tmp, 4));
    std::remove(out.c_str());
    const Outcome r = RunRepair({tmp, out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0);
    ExpectFrames(out, 8, 4, true);
}

// A complete file of one frame, written through a handle; `beforeClose`
// gets the write handle after the frame.
void WriteOneFrame(const std::string& path, const std::function<void(QORFILEHANDLE)>& beforeClose = nullptr)
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
    ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
    Qor_DestroyPicture(&p);
    if (beforeClose) beforeClose(w);
    ASSERT_EQ(Qor_FileClose(w), 0);
}

TEST(RepairCommand, CommandLineAndFilesItCannotRepair)
{
    const std::string complete = TempName("complete");
    WriteOneFrame(complete);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const std::string text = TempName("text");
    WriteAll(text, Bytes(200, 'x'));
    const std::string empty = TempName("emptykilled");
    ASSERT_EQ(WriteAndKill(empty, 8, 0, kBeforeAnyFrame), 0);
    const std::string missing = TempName("missing");
    std::remove(missing.c_str());

    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* says;       // in its output
        bool onStderr;
    } cases[] = {
        {"no arguments", {}, 2, "usage:", true},
        {"three arguments", {complete, "a.vt5", "b.vt5"}, 2, "usage:", true},
        {"an option it does not know", {"--force"}, 2, "usage:", true},
        {"help", {"--help"}, 0, "usage:", false},
        {"a complete file", {complete}, 0, "nothing to repair", false},
        {"a missing file", {missing}, 1, "cannot be repaired", true},
        {"a file that is no VT5 file", {text}, 1, "cannot be repaired", true},
        {"a writer killed before its first frame", {empty}, 1, "", true},
        {"OUT for a file ending in .vt5", {complete, "copy.vt5"}, 2, "OUT is refused", true},
        {"--salvage without OUT", {"--salvage", complete}, 2, "usage:", true},
        {"--salvage to a name without .vt5", {"--salvage", complete, "copy.bin"}, 2, "must end in .vt5", true},
    };
    const Bytes completeBytes = ReadAll(complete), textBytes = ReadAll(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome r = RunRepair(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((c.onStderr ? r.err : r.out).find(c.says), std::string::npos) << r.out << r.err;
    }
    // The files it could not or need not repair are as they were.
    EXPECT_TRUE(ReadAll(complete) == completeBytes);
    EXPECT_TRUE(ReadAll(text) == textBytes);
}

// Writes `frames` frames of kW x kH, 8 bits, skipping those `skip` names (a
// null picture, as the header allows), and closes the file, or is killed
// (SIGKILL, in a child) before the close. True when it went as planned.
bool WriteSkipping(const std::string& path, u32 frames, bool (*skip)(u32), bool kill)
{
    std::remove(path.c_str());
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        if (!w) _exit(2);
        QORPICTURE p{};
        if (!Qor_InitPicture(&p, kW, kH, 8, 1)) _exit(2);
        for (u32 f = 0; f < frames; ++f) {
            u8* d = static_cast<u8*>(p.pData);
            for (size_t i = 0; i < p.uiSize; ++i) d[i] = Sample(f, i);
            if (Qor_FileAppendImageData(w, skip(f) ? nullptr : &p, nullptr) != 0) _exit(3);
        }
        if (kill) raise(SIGKILL);
        _exit(Qor_FileClose(w) == 0 ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return kill ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL : WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SkipNone(u32) { return false; }

// The line of the command's output that starts with `start` (leading blanks
// aside), or "".
std::string LineOf(const std::string& out, const std::string& start)
{
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        line.erase(0, line.find_first_not_of(' '));
        if (line.rfind(start, 0) == 0) return line;
        at = end + 1;
    }
    return "";
}

// A file whose writer skipped frames: a frame never written is no failure.
// The command tells which frames the file does not hold, in a bounded list,
// and exits 0 when every frame it holds reads.
TEST(RepairCommand, TellsTheFramesAFileDoesNotHoldAndSucceeds)
{
    struct Case {
        const char* what;
        u32 frames;
        bool (*skip)(u32);
        bool kill;
        const char* says;    // what it did to the map
        const char* absent;  // its line of the frames the file does not hold
        const char* read;    // its line of the frames that read
    } cases[] = {
        {"closed, frame 2 skipped", 5, [](u32 f) { return f == 2; }, false, "nothing to repair",
         "frames the file does not hold: 1 (2)", "frames that read: 4 (0-1, 3-4)"},
        {"killed, frame 2 skipped", 5, [](u32 f) { return f == 2; }, true, "chunk map rebuilt (0)",
         "frames the file does not hold: 1 (2)", "frames that read: 4 (0-1, 3-4)"},
        // The last one skipped counts no more: the file holds 59 frames.
        {"closed, every other frame of 60 skipped", 60, [](u32 f) { return f % 2 == 1; }, false,
         "nothing to repair", "frames the file does not hold: 29 (1, 3, 5, 7, 9, 11, 13, 15, and 21 ranges more)",
         "frames that read: 30 (0, 2, 4, 6, 8, 10, 12, 14, and 22 ranges more)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("skipped");
        ASSERT_TRUE(WriteSkipping(path, c.frames, c.skip, c.kill));
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_EQ(LineOf(r.out, "frames the file does not hold"), c.absent) << r.out;
        EXPECT_EQ(LineOf(r.out, "frames that read:"), c.read) << r.out;
        EXPECT_EQ(LineOf(r.out, "frames that do not read"), "frames that do not read: none") << r.out;
    }
}

// The data length of the chunk whose header is at `at` set so that its data
// ends at `end`, over the chunks that follow.
void Stretch(Bytes& f, uint64_t at, uint64_t end)
{
    uint32_t field = 0;
    std::memcpy(&field, f.data() + at + 4, 4);
    const uint64_t length = end - (at + 16 + field);
    std::memcpy(f.data() + at + 8, &length, 8);
}

// The chunk at `at` marked not complete, with a data length past the end (a
// damaged length field).
void MarkWithLengthPastEnd(Bytes& f, uint64_t at)
{
    f[at + 3] = 0xF5;
    const uint64_t pastEnd = uint64_t(0x017F) << 40;
    std::memcpy(f.data() + at + 8, &pastEnd, 8);
}

// A killed writer's file whose first frame carries the not-complete mark
// with a data length past the end (a damaged length field): the frames
// after it lie inside what that header claims. The command files none of
// them, cuts none of them off, says how many it left out and inside which
// chunk, and exits 1.
TEST(RepairCommand, TellsTheChunksItLeftOutAndFails)
{
    const std::string path = TempName("marked");
    ASSERT_EQ(WriteAndKill(path, 8, 6, kAfterFrames), 6);
    Bytes f = ReadAll(path);
    const uint64_t firstFrame = Named(f, "ImageDataSeq|0!").at;
    ASSERT_GT(firstFrame, 0u);
    const uint64_t lastEnd = Chain(f).back().end;
    MarkWithLengthPastEnd(f, firstFrame);
    WriteAll(path, f);

    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("5 complete chunks left out of the new map"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chunk map rebuilt without them (-100)"), std::string::npos) << r.out;
    EXPECT_EQ(LineOf(r.out, "frames left out"), "frames left out (complete in the file, not in its map): 5 (1-5)")
        << r.out;
    EXPECT_NE(r.out.find("inside \"ImageDataSeq|0!\" at offset " + std::to_string(firstFrame)), std::string::npos)
        << r.out;
    const Bytes after = ReadAll(path);
    ASSERT_GE(after.size(), lastEnd) << "a complete frame was cut off";
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + (std::ptrdiff_t)lastEnd, after.begin()));
    // Run again, it tells the same, writes nothing more, and finds the file
    // a repair made right: exit 0, with the way to a copy with the frames.
    const Outcome again = RunRepair({path});
    EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("5 complete chunks left out of its map"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("has its chunk map: nothing to repair; vt5-repair --salvage " + path + " OUT.vt5"),
              std::string::npos)
        << again.out;
    EXPECT_TRUE(ReadAll(path) == after);
}

// Bytes after the file's last map that no write of this library left cut
// short are a later state that does not read: the command keeps every one
// of them (its map goes after them), names what they are, and exits 1; a
// run after it writes nothing. A chunk cut short there keeps every byte but
// the one of its magic that marks it not complete: the map goes after its
// claim, and nothing takes the zeros between for its bytes.
TEST(RepairCommand, TellsAndKeepsALaterStateAfterTheLastMap)
{
    struct Case {
        const char* what;
        bool cutIntoSecond;  // else 4,096 bytes of 0x5A after the last map
        uint64_t cut;        // bytes of Second's chunk kept
        const char* told;
    };
    const Case cases[] = {
        {"bytes of another kind", false, 0, "4096 bytes at offset "},
        {"a copy cut 2,000 B into a tag", true, 2000, "  \"CustomData|Second!\" at offset "},
        {"a copy cut 8,000 B into a tag", true, 8000, "  \"CustomData|Second!\" at offset "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("later");
        WriteOneFrame(path);
        WriteBackTag(path, L"First", std::string(100, 'a'));
        WriteBackTag(path, L"Second", std::string(20000, 'b'));
        Bytes f = ReadAll(path);
        const uint64_t secondAt = LastNamed(f, "CustomData|Second!").at;
        if (c.cutIntoSecond) {
            ASSERT_GT(secondAt, 0u);
            f.resize((size_t)(secondAt + c.cut));
        } else {
            f.insert(f.end(), 4096, 0x5A);
        }
        WriteAll(path, f);
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        // The chunk cut short is told once, as marked (one byte of it
        // changed), not also as a later stretch kept as it is.
        EXPECT_EQ(r.out.find("after its last map that does not read, kept as it is") == std::string::npos,
                  c.cutIntoSecond)
            << r.out;
        EXPECT_NE(r.out.find(c.told), std::string::npos) << r.out;
        const Bytes after = ReadAll(path);
        ASSERT_GT(after.size(), f.size());
        Bytes kept = after;
        if (c.cutIntoSecond) {
            const uint64_t at = secondAt;
            EXPECT_NE(r.out.find(path + ": 1 chunk whose header claims past the end of the file is marked not complete"),
                      std::string::npos)
                << r.out;
            EXPECT_EQ(kept[at + 3], 0xF5) << "not marked";
            kept[at + 3] = 0x0A;
        }
        EXPECT_TRUE(std::equal(f.begin(), f.end(), kept.begin())) << "a byte of the later state is gone";
        // The file the repair made comes clean: nothing written, exit 0.
        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_TRUE(ReadAll(path) == after) << again.out;
    }
}

// A killed writer's frame 1 with a data length that covers frames 2 and 3
// (their headers intact, inside the file): the repair files frame 1 as it
// is, but a raw frame cannot be that long, so frames 2 and 3 are told as
// left out (-100), and the command lists them as such, not as frames the
// file does not hold.
TEST(RepairCommand, AFrameLengthThatSwallowsFramesTellsThemLeftOut)
{
    const std::string path = TempName("swallow");
    ASSERT_EQ(WriteAndKill(path, 8, 6, kAfterFrames), 6);
    Bytes f = ReadAll(path);
    const uint64_t one = Named(f, "ImageDataSeq|1!").at, four = Named(f, "ImageDataSeq|4!").at;
    ASSERT_GT(one, 0u);
    ASSERT_GT(four, one);
    // Frame 1's data now ends where frame 4's header starts.
    Stretch(f, one, four);
    WriteAll(path, f);
    {
        const std::string copy = TempName("swallowcopy");
        WriteAll(copy, f);
        CKzFileChunker c;
        CKzStringA v;
        ASSERT_EQ(c.Initialize_File(W(copy).c_str(), true, false, v), KZ_ERR_NOT_FOUND);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_AMBIGUOUS);
        c.Finalize();
        EXPECT_EQ(report.uiLeftOut, 2u);
        ASSERT_EQ(report.aLeftOut.size(), 1u);
        EXPECT_TRUE(report.aLeftOut[0].bTooLong);
        EXPECT_EQ(report.aLeftOut[0].sName, "ImageDataSeq|1!");
        EXPECT_EQ(report.aLeftOut[0].uiOffset, one);
    }
    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("2 complete chunks left out of the new map"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("its length is longer than its kind allows"), std::string::npos) << r.out;
    EXPECT_EQ(LineOf(r.out, "frames left out"), "frames left out (complete in the file, not in its map): 2 (2-3)")
        << r.out;
    EXPECT_EQ(LineOf(r.out, "frames the file does not hold"), "frames the file does not hold: none") << r.out;
}

// Appends three frames of Sample's samples to the write handle w: false
// where an append fails.
bool AppendThreeFrames(QORFILEHANDLE w)
{
    QORPICTURE p{};
    if (Qor_InitPicture(&p, kW, kH, 8, 1) == 0u) return false;
    bool appended = true;
    for (u32 n = 0; n < 3 && appended; ++n) {
        for (size_t i = 0; i < p.uiSize; ++i) static_cast<u8*>(p.pData)[i] = Sample(n, i);
        appended = Qor_FileAppendImageData(w, &p, nullptr) == 0;
    }
    Qor_DestroyPicture(&p);
    return appended;
}

// A finished file whose write-back was cut before its map: it opens through
// its last good map, and only the repair makes the file end in a map.
std::string CutWriteBack(const char* stem)
{
    const std::string path = TempName(stem);
    std::remove(path.c_str());
    {
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        EXPECT_NE(w, 0);
        EXPECT_TRUE(AppendThreeFrames(w));
        EXPECT_EQ(Qor_FileClose(w), 0);
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        CKzFileChunker c;
        CKzStringA v;
        if (c.Initialize_File(W(path).c_str(), false, true, v) != 0) _exit(2);
        const Bytes tag(9000, 0x5A);
        if (c.SetChunk(tag.data(), 8, tag.data() + 8, 8992, "CustomData|Later") != 0) _exit(3);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    return path;
}

// No room past the file's end: a file-size limit at its length.
off_t g_limit = 0;
void LimitFileSize()
{
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit l = {(rlim_t)g_limit, (rlim_t)g_limit};
    if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(125);
}

// The same limit in a plain shell, which leaves the limit's signal as it
// is: it would kill the process at the first write past the limit.
void LimitFileSizeAsAShellDoes()
{
    signal(SIGXFSZ, SIG_DFL);
    struct rlimit l = {(rlim_t)g_limit, (rlim_t)g_limit};
    if (setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(125);
}

// A repair that cannot write (no write rights, no room) exits 1, says why
// with the file's code, and leaves the file byte for byte as it was; it
// never says there is nothing to repair.
TEST(RepairCommand, ARepairThatCannotWriteFailsAndLeavesTheFileAsItWas)
{
    struct Case {
        const char* what;
        void (*inChild)();
        const char* says;
    } cases[] = {
        {"a file it may not write", &DropWriteRights, "cannot be opened for writing (no write permission?) (-1000)"},
        {"no room for the map", &LimitFileSize, "could not be written or synced (no room on the volume, or a file-size limit?) (-1003)"},
        {"no room, in a shell that leaves the limit's signal", &LimitFileSizeAsAShellDoes,
         "could not be written or synced (no room on the volume, or a file-size limit?) (-1003)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (CannotRunHere(c.inChild)) continue;
        const std::string path = CutWriteBack("cannotwrite");
        const Bytes before = ReadAll(path);
        ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        if (c.inChild == &DropWriteRights) ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        else ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        g_limit = (off_t)before.size();
        // It opens through its last good map.
        const int h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        Qor_FileClose(h);
        const Outcome r = RunRepair({path}, c.inChild);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("not repaired, left as it was: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("nothing to repair"), std::string::npos) << r.out;
        EXPECT_TRUE(ReadAll(path) == before) << "the file was changed";
        // With the rights and the room it is repaired.
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        // The new tag the write-back was cut before its map in is no part of
        // the file: told, not filed.
        const Outcome fixed = RunRepair({path});
        EXPECT_EQ(fixed.exitCode, 1) << fixed.out << fixed.err;
        EXPECT_NE(fixed.out.find("chunk map rebuilt"), std::string::npos) << fixed.out;
        EXPECT_NE(fixed.out.find("a write-back cut before its map"), std::string::npos) << fixed.out;
        ExpectFrames(path, 8, 3, true);
    }
}

// --salvage: a killed writer's file whose first frame carries a mark with
// a length past the end (the repair leaves every later frame out), copied
// with the frames left out; FILE stays as it was.
TEST(RepairCommand, SalvageCopiesTheChunksLeftOutAndLeavesTheFile)
{
    const std::string path = TempName("salvage");
    ASSERT_EQ(WriteAndKill(path, 8, 6, kAfterFrames), 6);
    Bytes f = ReadAll(path);
    const Bytes intact = f;
    const uint64_t first = Named(f, "ImageDataSeq|0!").at;
    ASSERT_GT(first, 0u);
    MarkWithLengthPastEnd(f, first);
    WriteAll(path, f);
    const std::string out = TempName("salvaged");
    std::remove(out.c_str());
    const Outcome r = RunRepair({"--salvage", path, out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // No map is written: the chunks are those a repair in place leaves out.
    EXPECT_NE(r.out.find("5 complete chunks the repair leaves out, on the disk as they were"), std::string::npos)
        << r.out;
    // (The paths are taken out first: the scratch folder's name may hold
    // any word.)
    std::string words = r.out;
    for (const std::string& p : {path, out})
        for (size_t at; (at = words.find(p)) != std::string::npos;) words.erase(at, p.size());
    EXPECT_EQ(words.find("map"), std::string::npos) << r.out;
    for (int n = 1; n <= 5; ++n) {
        const std::string name = "ImageDataSeq|" + std::to_string(n) + "!";
        EXPECT_NE(r.out.find("took \"" + name + "\" at offset " + std::to_string(Named(intact, name).at)),
                  std::string::npos)
            << r.out;
    }
    EXPECT_TRUE(ReadAll(path) == f) << "FILE was changed";
    // Every intact frame reads in OUT with its samples.
    const int h = Qor_FileOpenForRead(W(out).c_str());
    ASSERT_NE(h, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
    for (u32 n = 1; n <= 5; ++n) {
        double info[4];
        ASSERT_EQ(Qor_FileGetImageData(h, n, &p, info), 0) << n;
        size_t wrong = 0;
        for (size_t i = 0; i < p.uiSize; ++i) wrong += static_cast<u8*>(p.pData)[i] != Sample(n, i);
        EXPECT_EQ(wrong, 0u) << n;
    }
    Qor_DestroyPicture(&p);
    Qor_FileClose(h);
    // OUT exists now: a second salvage refuses it and writes nothing.
    const Bytes salvaged = ReadAll(out);
    const Outcome again = RunRepair({"--salvage", path, out});
    EXPECT_EQ(again.exitCode, 2) << again.out << again.err;
    EXPECT_NE(again.err.find(out + " exists: OUT is never replaced"), std::string::npos) << again.err;
    EXPECT_TRUE(ReadAll(out) == salvaged);
    EXPECT_TRUE(ReadAll(path) == f);
}

// Damaged files the repair leaves as they were or mends with chunks told:
// the first chunk's header broken in a killed writer's file (a map of the
// signature alone would make nothing readable), a data length past the end
// on it in a finished file, a frame whose length swallows the next one. The
// command exits 1 and points to --salvage; the salvaged copy opens with
// every frame, and the command finds it right.
TEST(RepairCommand, ASalvagedCopyIsFoundRight)
{
    constexpr u32 frames = 5;
    struct Case {
        const char* what;
        bool killed;
        std::function<void(Bytes&)> damage;
        bool written;  // the repair writes a map (with chunks told)
    } cases[] = {
        {"killed writer, first header's magic zeroed", true,
         [](Bytes& f) { std::memset(f.data() + Chain(f)[1].at, 0, 4); }, false},
        {"finished, first header's length past the end", false,
         [](Bytes& f) {
             const uint64_t huge = uint64_t(1) << 40;
             std::memcpy(f.data() + Chain(f)[1].at + 8, &huge, 8);
         },
         false},
        {"killed writer, frame 1's length to the end of frame 2", true,
         [](Bytes& f) { Stretch(f, Named(f, "ImageDataSeq|1!").at, Named(f, "ImageDataSeq|2!").end); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("salvage_cmd");
        ASSERT_TRUE(WriteSkipping(path, frames, &SkipNone, c.killed));
        Bytes f = ReadAll(path);
        c.damage(f);
        WriteAll(path, f);
        const std::string copy = TempName("salvage_cmd_copy");
        WriteAll(copy, f);

        const Outcome repaired = RunRepair({path});
        EXPECT_EQ(repaired.exitCode, 1) << repaired.out << repaired.err;
        EXPECT_NE(repaired.out.find("--salvage"), std::string::npos) << repaired.out;
        if (!c.written) EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";

        const std::string out = TempName("salvage_cmd_out");
        std::remove(out.c_str());
        const Outcome salvaged = RunRepair({"--salvage", copy, out});
        EXPECT_EQ(salvaged.exitCode, 0) << salvaged.out << salvaged.err;
        ASSERT_NO_FATAL_FAILURE(ExpectFrames(out, 8, frames, true));
        const Bytes before = ReadAll(out);
        const Outcome again = RunRepair({out});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
        EXPECT_TRUE(ReadAll(out) == before) << "the salvaged copy was written";
    }
}

// A killed writer's first chunk whose length swallows the attributes
// chunk after it: the salvaged copy has no attributes and does not open.
// A salvage that fails leaves no copy behind (exit 1).
TEST(RepairCommand, ASalvageThatDoesNotOpenLeavesNoCopy)
{
    const std::string path = TempName("salvage_cmd_noattr");
    ASSERT_TRUE(WriteSkipping(path, 5, &SkipNone, true));
    Bytes f = ReadAll(path);
    const std::vector<Link> chain = Chain(f);
    ASSERT_GE(chain.size(), 3u);
    ASSERT_EQ(chain[2].name.rfind("ImageAttributes", 0), 0u) << chain[2].name;
    Stretch(f, chain[1].at, chain[2].end);
    WriteAll(path, f);
    const std::string out = TempName("salvage_cmd_noattr_out");
    std::remove(out.c_str());
    const Outcome salvaged = RunRepair({"--salvage", path, out});
    EXPECT_EQ(salvaged.exitCode, 1) << salvaged.out << salvaged.err;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a copy that does not open was left behind";
    EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";
}

// ---- A writer still at work -------------------------------------------------

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The writer of a new path (which holds its claim until the close), in
// another thread or a child process: `first` frames of kW x kH at `bits`,
// then, once let go (a byte on `go`), `rest` more, `gapMs` apart, and the
// close. With `rest` 0 it goes on appending, `gapMs` apart, until it is
// let go, and then closes. It tells each append that returned 0 with a
// byte on `acks`; 0 when every append and the close returned 0.
int WriteLive(const std::string& path, u32 bits, u32 first, u32 rest, int gapMs, int acks, int go)
{
    const int w = Qor_FileOpenForWrite(W(path).c_str());
    if (!w) return 2;
    QORPICTURE p{};
    if (!Qor_InitPicture(&p, kW, kH, bits, 1)) return 2;
    for (u32 f = 0; rest == 0 || f < first + rest; ++f) {
        char c;
        if (rest > 0 && f == first && read(go, &c, 1) != 1) return 4;
        struct pollfd letGo = {go, POLLIN, 0};
        if (rest == 0 && f >= first && (poll(&letGo, 1, 0) != 0 || f >= 100000)) break;
        if (f > 0 && gapMs > 0) usleep((useconds_t)gapMs * 1000);
        u8* d = static_cast<u8*>(p.pData);
        for (size_t i = 0; i < p.uiSize; ++i) d[i] = Sample(f, i);
        if (Qor_FileAppendImageData(w, &p, nullptr) != 0) return 3;
        if (write(acks, "+", 1) != 1) return 4;
    }
    Qor_DestroyPicture(&p);
    return Qor_FileClose(w) == 0 ? 0 : 5;
}

class LiveWriter {
public:
    // With `replacing`, the file at path stays until the writer's close
    // replaces it: the writer writes a temporary beside it.
    LiveWriter(const std::string& path, bool inChild, u32 bits, u32 first, u32 rest, int gapMs, bool replacing = false)
        : first_(first)
    {
        if (!replacing) std::remove(path.c_str());
        if (pipe(acks_) != 0 || pipe(go_) != 0) return;
        std::fflush(nullptr);
        if (inChild) {
            child_ = fork();
            if (child_ == 0) {
                close(acks_[0]);
                close(go_[1]);
                _exit(WriteLive(path, bits, first, rest, gapMs, acks_[1], go_[0]));
            }
        } else {
            thread_ = std::thread([=, this] { result_ = WriteLive(path, bits, first, rest, gapMs, acks_[1], go_[0]); });
        }
    }
    ~LiveWriter()
    {
        Go();
        Finish();
    }
    // True once the first frames were acknowledged.
    bool WaitFirst()
    {
        char c;
        while (acked_ < (int)first_ && read(acks_[0], &c, 1) == 1) ++acked_;
        return acked_ == (int)first_;
    }
    void Go()
    {
        if (go_[1] >= 0 && write(go_[1], "g", 1) == 1) {
        }
        if (go_[1] >= 0) close(go_[1]);
        go_[1] = -1;
    }
    // The count of frames acknowledged; -1 unless every append and the
    // close returned 0.
    int Finish()
    {
        if (acks_[1] < 0) return result_ == 0 ? acked_ : -1;
        if (thread_.joinable()) thread_.join();
        if (child_ > 0) {
            close(acks_[1]);
            acks_[1] = -1;
            acked_ += (int)Drain(acks_[0]).size();
            int status = 0;
            waitpid(child_, &status, 0);
            result_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            child_ = -1;
        } else {
            close(acks_[1]);
            acks_[1] = -1;
            acked_ += (int)Drain(acks_[0]).size();
        }
        return result_ == 0 ? acked_ : -1;
    }

private:
    u32 first_;
    int acks_[2] = {-1, -1}, go_[2] = {-1, -1};
    pid_t child_ = -1;
    std::thread thread_;
    int result_ = -1, acked_ = 0;
};

// The repair in place, its salvaged copy and the command, each on the file
// a writer still writes: all refused (-1000, bHeld; exit 1, saying so),
// nothing written.
void ExpectRefused(const std::string& path)
{
    const std::string out = TempName("livecopy");
    std::remove(out.c_str());
    for (const bool salvage : {false, true}) {
        SCOPED_TRACE(salvage ? "salvage" : "in place");
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(W(path).c_str(), true, false, v);
        ASSERT_TRUE(opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && c.IsMapMissing())) << opened;
        CKzFileChunker::SRepairReport report;
        if (salvage) report.wsSalvageTo = W(out);
        EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_FILE_OPEN);
        EXPECT_TRUE(report.bHeld);
        EXPECT_FALSE(report.bWritten);
        c.Finalize();
    }
    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("not repaired, left as it was: a writer still holds it"), std::string::npos) << r.err;
    const Outcome s = RunRepair({"--salvage", path, out});
    EXPECT_EQ(s.exitCode, 1) << s.out << s.err;
    EXPECT_NE(s.err.find(out + " not written: a writer still holds it"), std::string::npos) << s.err;
    EXPECT_FALSE(Exists(out));
}

// A writer is still appending (it holds the claim of the file it writes:
// the path it created, or the temporary of a file it replaces), in a thread of this process or in another process, paused or
// going on: the repair and the command refuse the file and touch nothing,
// and after the writer's close every frame it was told 0 for reads back.
TEST(RepairCommand, RefusesAFileAWriterStillWrites)
{
    struct Case {
        const char* what;
        bool inChild;
        u32 bits, first;
        u32 rest;  // frames after the repairs; 0: it appends all along, until let go
        int gapMs;
    } cases[] = {
        {"a thread, paused after 3 frames", false, 16, 3, 3, 0},
        {"a child process, paused after 4 frames", true, 8, 4, 2, 0},
        {"a child process appending 30 ms apart", true, 16, 2, 0, 30},
        {"a thread appending 20 ms apart", false, 8, 2, 0, 20},
    };
    for (const bool replacing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing a file" : ""));
            const std::string path = TempName("live");
            if (replacing) {
                // A whole file at the path, which the writer below replaces.
                LiveWriter old(path, false, 8, 1, 1, 0);
                old.Go();
                ASSERT_EQ(old.Finish(), 2);
            }
            LiveWriter writer(path, c.inChild, c.bits, c.first, c.rest, c.gapMs, replacing);
            ASSERT_TRUE(writer.WaitFirst());
            // The file being written: the path itself, or the temporary
            // beside it that the close renames over the path.
            std::string live = path;
            if (replacing) {
                const size_t slash = path.rfind('/');
                const std::string dir = path.substr(0, slash), prefix = "." + path.substr(slash + 1) + ".";
                std::vector<std::string> temps;
                if (DIR* d = opendir(dir.c_str())) {
                    while (const dirent* e = readdir(d)) {
                        const std::string n = e->d_name;
                        if (n.rfind(prefix, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
                            temps.push_back(dir + "/" + n);
                    }
                    closedir(d);
                }
                ASSERT_EQ(temps.size(), 1u);
                live = temps[0];
            } else {
                // Before its close the file does not open.
                EXPECT_EQ(Qor_FileOpenForRead(W(path).c_str()), 0);
            }
            const Bytes before = ReadAll(live);
            ExpectRefused(live);
            if (c.rest) EXPECT_TRUE(ReadAll(live) == before) << "the file was changed";
            writer.Go();
            const int acked = writer.Finish();
            if (c.rest) ASSERT_EQ(acked, (int)(c.first + c.rest));
            else ASSERT_GT(acked, (int)c.first);
            ExpectFrames(path, c.bits, acked, true);
        }
    }
}

// The other writers' locks, taken by another description as another
// process would take them: the claim of a writer of a new path, the turn
// of a tag write-back, and both, as a repair that writes holds them. The
// repair and the command refuse the file while any is held, write
// nothing, and say who holds it.
// A writer that replaces its path lets the claim of its temporary go just
// before the rename and holds the write-back turn through it: a temporary
// whose turn or claim another description holds is still its writer's,
// complete or not, and is not renamed away under it.
TEST(RepairCommand, LeavesATemporaryItsWriterStillHolds)
{
    for (const bool complete : {true, false}) {
        SCOPED_TRACE(complete ? "complete, as at the writer's rename" : "killed writer's");
        const std::string tmp = TempName("handed", ".tmp"), out = TempName("handedout");
        std::remove(out.c_str());
        if (complete) {
            const std::string written = TempName("handedsrc");
            ASSERT_EQ(WriteAndKill(written, 8, 3, kAfterFrames), 3);
            ASSERT_EQ(RunRepair({written}).exitCode, 0);
            ASSERT_EQ(std::rename(written.c_str(), tmp.c_str()), 0);
        } else {
            ASSERT_TRUE(KillAsTemporary(tmp, 3));
        }
        const Bytes before = ReadAll(tmp);
        const int fd = open(tmp.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        struct flock l = {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = (off_t)vt5_wrapper_detail::kTurnLockByte;
        l.l_len = 1;
        ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
        const Outcome r = RunRepair({tmp, out});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("a writer still holds it"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadAll(tmp) == before) << "the temporary was changed";
        EXPECT_FALSE(Exists(out)) << "the temporary was renamed under its writer";
        close(fd);
        // Let go, it is renamed (and repaired where it needed it).
        const Outcome done = RunRepair({tmp, out});
        EXPECT_EQ(done.exitCode, 0) << done.out << done.err;
        ExpectFrames(out, 8, 3, true);
    }
}

TEST(RepairCommand, RefusesAFileWhileAnotherWriterHoldsItsLock)
{
    struct Case {
        const char* what;
        std::vector<long long> bytes;
        const char* says;
    } cases[] = {
        {"a writer's claim", {vt5_wrapper_detail::kClaimLockByte},
         "left as it was: a writer still holds it (it is being written, and not closed yet) (-1000); run the command"
         " again once that writer has closed it or ended"},
        {"a write-back's turn", {vt5_wrapper_detail::kTurnLockByte}, "left as it was: a writer still holds it"},
        {"both, as another repair holds them", {vt5_wrapper_detail::kClaimLockByte, vt5_wrapper_detail::kTurnLockByte},
         "left as it was: another repair is writing it at the same time (-1000); run the command again once that"
         " repair has ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("locked");
        ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
        const Bytes before = ReadAll(path);
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        for (const long long byte : c.bytes) {
            struct flock l = {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            l.l_start = (off_t)byte;
            l.l_len = 1;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &l), 0);
        }
        {
            CKzFileChunker chunker;
            CKzStringA v;
            ASSERT_EQ(chunker.Initialize_File(W(path).c_str(), true, false, v), KZ_ERR_NOT_FOUND);
            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(chunker.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_FILE_OPEN);
            EXPECT_TRUE(report.bHeld);
            chunker.Finalize();
        }
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(ReadAll(path) == before) << "the file was changed";
        close(fd);
        // Let go, it is repaired.
        const Outcome fixed = RunRepair({path});
        EXPECT_EQ(fixed.exitCode, 0) << fixed.out << fixed.err;
        ExpectFrames(path, 8, 3, true);
    }
}

// While the repair writes, no other writer can take the file: at each of
// its syncs another description finds the claim and the turn both held.
// Once it is done, neither is.
struct HeldAtSync {
    std::string path;
    int syncs = 0, held = 0;
};
HeldAtSync* g_heldAtSync = nullptr;


int SyncSeeingLocks(int fd)
{
    if (g_heldAtSync) {
        ++g_heldAtSync->syncs;
        const int other = open(g_heldAtSync->path.c_str(), O_RDONLY | O_CLOEXEC);
        if (other >= 0 && vt5_wrapper_detail::LockedElsewhere(other, vt5_wrapper_detail::kClaimLockByte) &&
            vt5_wrapper_detail::LockedElsewhere(other, vt5_wrapper_detail::kTurnLockByte))
            ++g_heldAtSync->held;
        if (other >= 0) close(other);
    }
    return fsync(fd);
}

TEST(RepairCommand, NoOtherWriterCanTakeTheFileWhileTheRepairWrites)
{
    HeldAtSync seen;
    seen.path = TempName("heldwhilewriting");
    ASSERT_EQ(WriteAndKill(seen.path, 8, 3, kAfterFrames), 3);
    const auto oldSync = vt5_wrapper_detail::g_pfnSync;
    g_heldAtSync = &seen;
    vt5_wrapper_detail::g_pfnSync = &SyncSeeingLocks;
    int r = -1;
    {
        CKzFileChunker chunker;
        CKzStringA v;
        if (chunker.Initialize_File(W(seen.path).c_str(), true, false, v) == KZ_ERR_NOT_FOUND)
            r = chunker.CreateMissingChunkMap(nullptr, nullptr, nullptr, nullptr);
        chunker.Finalize();
    }
    vt5_wrapper_detail::g_pfnSync = oldSync;
    g_heldAtSync = nullptr;
    EXPECT_EQ(r, 0);
    EXPECT_GT(seen.syncs, 0);
    EXPECT_EQ(seen.held, seen.syncs);
    const int other = open(seen.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_FALSE(vt5_wrapper_detail::LockedElsewhere(other, vt5_wrapper_detail::kClaimLockByte));
    EXPECT_FALSE(vt5_wrapper_detail::LockedElsewhere(other, vt5_wrapper_detail::kTurnLockByte));
    close(other);
    ExpectFrames(seen.path, 8, 3, true);
}

// The file changes between the repair's look at it and its write (the
// progress callback comes between them): another file renamed over the
// path, or bytes appended by a writer that holds no claim. The repair
// refuses (-1000, bHeld) and writes nothing to the file the path names.
std::function<void()>* g_onProgress = nullptr;
bool ProgressOnce(double, void*)
{
    if (g_onProgress) {
        (*g_onProgress)();
        g_onProgress = nullptr;
    }
    return false;
}

TEST(RepairCommand, RefusesAFileThatChangedSinceItWasLookedAt)
{
    struct Case {
        const char* what;
        bool replace;
    } cases[] = {
        {"another file renamed over the path", true},
        {"bytes appended to the file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("changed");
        ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
        const std::string other = TempName("changedother");
        ASSERT_EQ(WriteAndKill(other, 8, 2, kAfterFrames), 2);
        Bytes expected;
        std::function<void()> change = [&] {
            if (c.replace) {
                expected = ReadAll(other);
                ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
            } else {
                expected = ReadAll(path);
                const Bytes tail(3000, 0x33);
                expected.insert(expected.end(), tail.begin(), tail.end());
                WriteAll(path, expected);
            }
        };
        g_onProgress = &change;
        CKzFileChunker chunker;
        CKzStringA v;
        ASSERT_EQ(chunker.Initialize_File(W(path).c_str(), true, false, v), KZ_ERR_NOT_FOUND);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(chunker.CreateMissingChunkMap(nullptr, nullptr, &ProgressOnce, &report), KZ_ERR_FILE_OPEN);
        chunker.Finalize();
        g_onProgress = nullptr;
        EXPECT_TRUE(report.bHeld);
        EXPECT_FALSE(report.bWritten);
        EXPECT_TRUE(ReadAll(path) == expected) << "the file was changed";
    }
}

// ---- OUT is never replaced ---------------------------------------------------

// The file an existing OUT holds: an intact file of 4 frames.
Bytes WritePrecious(const std::string& path)
{
    EXPECT_TRUE(WriteSkipping(path, 4, &SkipNone, false));
    return ReadAll(path);
}

// An OUT that exists (named, the default one, --salvage's, a link that
// leads nowhere) is refused before anything is repaired: exit 2, OUT and
// FILE byte for byte as they were.
TEST(RepairCommand, RefusesAnExistingOutBeforeRepairing)
{
    enum Shape { kNamed, kDefault, kSalvage, kDanglingLink };
    struct Case {
        const char* what;
        Shape shape;
    } cases[] = {
        {"OUT named", kNamed},
        {"the default OUT, FILE.vt5", kDefault},
        {"--salvage's OUT", kSalvage},
        {"OUT a link that leads nowhere", kDanglingLink},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = TempName("precious", ".123-1.tmp");
        ASSERT_TRUE(KillAsTemporary(file, 3));
        const std::string out = c.shape == kDefault ? file + ".vt5" : TempName("precious");
        if (c.shape == kDefault) TempNames().push_back(out);
        Bytes outBefore;
        if (c.shape == kDanglingLink) {
            std::remove(out.c_str());
            ASSERT_EQ(symlink("nowhere-at-all.vt5", out.c_str()), 0);
        } else {
            outBefore = WritePrecious(out);
        }
        const Bytes fileBefore = ReadAll(file);
        std::vector<std::string> args = {file, out};
        if (c.shape == kDefault) args = {file};
        if (c.shape == kSalvage) args = {"--salvage", file, out};
        const Outcome r = RunRepair(args);
        EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(out + " exists: OUT is never replaced"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadAll(file) == fileBefore) << "FILE was changed";
        if (c.shape == kDanglingLink) {
            char target[64] = {};
            EXPECT_EQ(readlink(out.c_str(), target, sizeof target - 1), 18);
            EXPECT_STREQ(target, "nowhere-at-all.vt5");
        } else {
            EXPECT_TRUE(ReadAll(out) == outBefore) << "OUT was changed";
            ExpectFrames(out, 8, 4, true);
        }
    }
}

// ---- The command's system calls, decided by the test -----------------------
//
// The command runs with some of its system calls stopped in the kernel until
// this process decides on each (seccomp's notification of a supervisor):
// it may act first (make a file), then let the call run or fail it.

// The filter, made before the fork: it stops the calls of the numbers given.
std::vector<struct sock_filter> g_filter;
int g_listenerSocket[2] = {-1, -1};

void MakeFilter(const std::vector<int>& watched)
{
    g_filter.clear();
    g_filter.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    for (size_t i = 0; i < watched.size(); ++i)
        g_filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (unsigned)watched[i], (unsigned char)(watched.size() - i), 0));
    g_filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    g_filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
}

// A byte with room for one descriptor beside it, for sendmsg and recvmsg.
struct FdMessage {
    char data = 'f';
    struct iovec io = {&data, 1};
    char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr m = {};
    FdMessage()
    {
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

void SendFd(int socket, int fd)
{
    FdMessage f;
    struct cmsghdr* h = CMSG_FIRSTHDR(&f.m);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(h), &fd, sizeof fd);
    if (sendmsg(socket, &f.m, 0) != 1) _exit(124);
}

int ReceiveFd(int socket)
{
    FdMessage f;
    if (recvmsg(socket, &f.m, 0) != 1) return -1;
    struct cmsghdr* h = CMSG_FIRSTHDR(&f.m);
    if (!h || h->cmsg_type != SCM_RIGHTS) return -1;
    int fd;
    std::memcpy(&fd, CMSG_DATA(h), sizeof fd);
    return fd;
}

void WatchCalls()
{
    struct sock_fprog prog = {(unsigned short)g_filter.size(), g_filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(124);
    const int listener = (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
    if (listener < 0) _exit(124);
    close(g_listenerSocket[0]);
    SendFd(g_listenerSocket[1], listener);
    close(listener);
    close(g_listenerSocket[1]);
}

// Runs the command with the calls `watched` stopped; `decide` gets the
// count of stopped calls so far (from 1) and the call (its number, its
// arguments, the process), and answers 0 to let it run or an errno to fail
// it with. `calls` receives the count.
using Decide = std::function<int(int, const struct seccomp_notif&)>;
Outcome RunDeciding(const std::vector<std::string>& args, const std::vector<int>& watched, const Decide& decide,
                    int* calls = nullptr)
{
    MakeFilter(watched);
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, g_listenerSocket) != 0) return Outcome{};
    int count = 0;
    const Outcome r = RunRepair(args, &WatchCalls, [&] {
        close(g_listenerSocket[1]);
        const int listener = ReceiveFd(g_listenerSocket[0]);
        close(g_listenerSocket[0]);
        if (listener < 0) return;
        for (;;) {
            struct pollfd p = {listener, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || !(p.revents & POLLIN)) break;
            struct seccomp_notif req;
            std::memset(&req, 0, sizeof req);
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
                if (errno == EINTR || errno == ENOENT) continue;
                break;
            }
            const int e = decide(++count, req);
            struct seccomp_notif_resp resp;
            std::memset(&resp, 0, sizeof resp);
            resp.id = req.id;
            if (e) resp.error = -e;
            else resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp);
        }
        close(listener);
    });
    if (calls) *calls = count;
    return r;
}

bool IsLink(int nr)
{
#ifdef __NR_link
    if (nr == __NR_link) return true;
#endif
    return nr == __NR_linkat;
}

// The repaired temporary takes OUT's name without ever replacing a file
// that appears there after the command looked: with a rename that does not
// replace, and where the file system has none, a second name (which the
// system never gives over a file) and the first one taken away.
TEST(RepairCommand, TheRenameNeverReplacesAFileThatAppearsMeanwhile)
{
    struct Case {
        const char* what;
        bool appears;      // OUT is made as the command renames
        bool noRename;     // the file system cannot rename without replacing
        bool noLink;       // nor give a second name
        int exitCode;
        const char* says;  // on stderr
    } cases[] = {
        {"OUT appears as it renames", true, false, false, 1, "exists now, and is never replaced"},
        {"OUT appears, a file system that links instead", true, true, false, 1, "exists now, and is never replaced"},
        {"a file system that links instead", false, true, false, 0, ""},
        {"a file system that neither renames so nor links", false, true, true, 1, "rename it yourself"},
    };
    std::vector<int> watched = {__NR_renameat2, __NR_linkat};
#ifdef __NR_link
    watched.push_back(__NR_link);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = TempName("racing", ".tmp"), out = TempName("racing");
        ASSERT_TRUE(KillAsTemporary(file, 3));
        std::remove(out.c_str());
        Bytes intruder;
        const Outcome r = RunDeciding({file, out}, watched, [&](int, const struct seccomp_notif& call) {
            const int nr = call.data.nr;
            if (nr == __NR_renameat2) {
                if (c.appears) intruder = WritePrecious(out);
                return c.noRename ? EINVAL : 0;
            }
            return IsLink(nr) && c.noLink ? EPERM : 0;
        });
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        if (c.exitCode == 0) {
            EXPECT_FALSE(Exists(file));
            ExpectFrames(out, 8, 3, true);
            continue;
        }
        EXPECT_TRUE(Exists(file));
        EXPECT_NE(r.err.find(file + " is repaired, but"), std::string::npos) << r.err;
        if (c.appears) {
            EXPECT_TRUE(ReadAll(out) == intruder) << "OUT was replaced";
            ExpectFrames(out, 8, 4, true);
        } else {
            EXPECT_FALSE(Exists(out));
        }
    }
}

// Each sync of the command failed in turn (the file's, the folder's): the
// command says which state the file is in, and the file is in it: repaired
// and synced (0, every frame), left as it was (1, byte for byte), or
// repaired with a later step not on the disk (1, every frame).
TEST(RepairCommand, EachFailedSyncIsToldWithTheStateItLeaves)
{
    const std::string path = TempName("syncs");
    ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
    const Bytes killed = ReadAll(path);
    std::vector<int> watched = {__NR_fsync, __NR_fdatasync, __NR_syncfs};
    int failed = 1;
    for (; failed < 40; ++failed) {
        SCOPED_TRACE("sync " + std::to_string(failed) + " failed");
        WriteAll(path, killed);
        int calls = 0;
        const Outcome r = RunDeciding(
            {path}, watched, [&](int n, const struct seccomp_notif&) { return n == failed ? EIO : 0; }, &calls);
        const bool done = r.out.find("chunk map rebuilt (0)") != std::string::npos;
        const bool leftAsItWas = r.err.find("not repaired, left as it was: ") != std::string::npos;
        const bool folder = r.err.find("but a later step failed") != std::string::npos;
        ASSERT_EQ(done + leftAsItWas + folder, 1) << r.out << r.err;
        if (leftAsItWas) {
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_TRUE(ReadAll(path) == killed) << "the file was changed";
        } else {
            EXPECT_EQ(r.exitCode, done ? 0 : 1) << r.out << r.err;
            ExpectFrames(path, 8, 3, true);
        }
        if (calls < failed) {
            // No sync failed: the whole repair.
            EXPECT_TRUE(done);
            break;
        }
    }
    EXPECT_GT(failed, 2);
    EXPECT_LT(failed, 40);
}

// A file whose map is right but which does not open (a container of no
// image): nothing was repaired, and the command does not say "after the
// repair".
TEST(RepairCommand, AFileThatDoesNotOpenIsNotBlamedOnARepair)
{
    const std::string path = TempName("noimage");
    std::remove(path.c_str());
    {
        CKzFileChunker c;
        CKzStringA v("VT5 02.00");
        ASSERT_EQ(c.Initialize_File(W(path).c_str(), false, false, v), KZ_OK);
        const Bytes tag(100, 0x41);
        ASSERT_EQ(c.SetChunk(tag.data(), (unsigned)tag.size(), "CustomData|Alone"), KZ_OK);
        ASSERT_EQ(c.Finalize(), KZ_OK);
    }
    const Bytes before = ReadAll(path);
    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("nothing to repair"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(path + " does not open"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("after the repair"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadAll(path) == before);
}

// ---- What the command tells of what it could not do --------------------------

// The path an opening call names (its argument `arg`), read from the
// memory of the process that makes it; "" when it cannot be read.
std::string PathArgument(const struct seccomp_notif& call, int arg)
{
    char buf[8192];
    const uint64_t at = call.data.args[arg];
    // The name may end just before an unmapped page: its own page first.
    const uint64_t first = 4096 - at % 4096;
    struct iovec local = {buf, sizeof buf - 1};
    struct iovec remote[2] = {{reinterpret_cast<void*>(at), first},
                              {reinterpret_cast<void*>(at + first), sizeof buf - 1 - first}};
    const ssize_t n = process_vm_readv(call.pid, &local, 1, remote, 2, 0);
    return n > 0 ? std::string(buf, strnlen(buf, (size_t)n)) : std::string();
}

// A one-block chunk named `name` with 8 bytes of data, marked not complete
// and with a data length past the end of any file (a damaged length).
Bytes MarkedBlock(const std::string& name)
{
    Bytes b(4096, 0);
    const uint32_t magic = 0x0ABECEDAu, field = 4096 - 16 - 8;
    const uint64_t length = 8;
    std::memcpy(b.data(), &magic, 4);
    std::memcpy(b.data() + 4, &field, 4);
    std::memcpy(b.data() + 8, &length, 8);
    std::memcpy(b.data() + 16, name.data(), name.size());
    MarkWithLengthPastEnd(b, 0);
    return b;
}

// A writer's temporary, killed after `frames` frames, with a marked chunk
// whose length reaches past the end before its first frame: the repair
// files the chunks before it, writes a map of them and leaves every frame
// out; the salvaged copy takes them back. True when it went so.
bool KillAsTemporaryWithFramesLeftOut(const std::string& tmp, u32 frames)
{
    if (!KillAsTemporary(tmp, frames)) return false;
    Bytes f = ReadAll(tmp);
    const uint64_t first = Named(f, "ImageDataSeq|0!").at;
    if (first == 0) return false;
    const Bytes claim = MarkedBlock("CustomData|Claim!");
    f.insert(f.begin() + (std::ptrdiff_t)first, claim.begin(), claim.end());
    WriteAll(tmp, f);
    return true;
}

std::vector<int> RenameCalls()
{
    std::vector<int> calls = {__NR_renameat2, __NR_linkat};
#ifdef __NR_link
    calls.push_back(__NR_link);
#endif
    return calls;
}

// A writer's temporary whose repair leaves out its frames,
// on a file system that renames without replacing, one that gives a second
// name instead, and one that does neither (FILE then stays repaired under
// its own name). Each --salvage hint names the file that holds the repair,
// and the copy the hint asks for opens with every frame.
TEST(RepairCommand, ItsHintsNameTheFileThatHoldsTheRepair)
{
    struct Case {
        const char* what;
        bool noRename, noLink;
    } cases[] = {
        {"a file system that renames without replacing", false, false},
        {"a file system that links instead", true, false},
        {"a file system that neither renames so nor links", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = TempName("hint", ".tmp"), out = TempName("hint");
        ASSERT_TRUE(KillAsTemporaryWithFramesLeftOut(file, 3));
        std::remove(out.c_str());
        const Outcome r = RunDeciding({file, out}, RenameCalls(), [&](int, const struct seccomp_notif& call) {
            if ((int)call.data.nr == __NR_renameat2) return c.noRename ? EINVAL : 0;
            return c.noLink ? EPERM : 0;
        });
        const bool renamed = !(c.noRename && c.noLink);
        const std::string& holder = renamed ? out : file;
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Exists(holder));
        EXPECT_FALSE(Exists(renamed ? file : out));
        EXPECT_NE(r.out.find(file + ": chunk map rebuilt without them (-100); vt5-repair --salvage " + holder +
                             " OUT.vt5 copies the file with them"),
                  std::string::npos)
            << r.out;
        if (renamed)
            EXPECT_NE(r.out.find(out + ": 0 frames of 40 x 30, 1 components of 8 bits\n  frames that read: none\n"
                                 "  frames the file does not hold: none\n"
                                 "  frames left out (complete in the file, not in its map): 3 (0-2)\n"),
                      std::string::npos)
                << r.out;
        else
            EXPECT_NE(r.err.find(file + " is repaired, but cannot be renamed to " + out), std::string::npos) << r.err;
        // The command the hints give.
        const std::string copy = TempName("hintcopy");
        std::remove(copy.c_str());
        const Outcome salvaged = RunRepair({"--salvage", holder, copy});
        EXPECT_EQ(salvaged.exitCode, 0) << salvaged.out << salvaged.err;
        ExpectFrames(copy, 8, 3, true);
    }
}

// The file the repair decides on and writes is the one the command opened
// first. Another, complete file is renamed over the path, or bytes are
// appended to the file, as the command opens the path for the n-th time
// (its own first open, the library's open, the walk's, the write's): only
// a file there before the command's first open is the command's to repair.
// Otherwise nothing is written (the file at the path stays byte for byte),
// and the refusal says what happened, not that a writer holds the file.
TEST(RepairCommand, RepairsOnlyTheFileItOpenedFirst)
{
    enum Change { kRenameOver, kAppend };
    struct Case {
        const char* what;
        int open;       // the open of the path the change comes before, from 1
        bool writable;  // that open is for writing
        Change change;
        int exitCode;
        const char* says;
    } cases[] = {
        {"a complete file renamed over the path before the command opens it", 1, false, kRenameOver, 0,
         " has its chunk map: nothing to repair"},
        {"a complete file renamed over the path before the library opens it", 2, false, kRenameOver, 1,
         ": not repaired, left as it was: another file was renamed over its path since the command opened it"
         " (-1000); run the command again\n"},
        {"a complete file renamed over the path before the walk", 3, false, kRenameOver, 1,
         ": not repaired, left as it was: another file was renamed over its path since the command opened it"
         " (-1000); run the command again\n"},
        {"a complete file renamed over the path before the write", 4, true, kRenameOver, 1,
         ": not repaired, left as it was: another file was renamed over its path since the command opened it"
         " (-1000); run the command again\n"},
        {"bytes appended before the write", 4, true, kAppend, 1,
         ": not repaired, left as it was: it was written to since the command opened it (its length changed)"
         " (-1000); run the command again\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("firstopen"), complete = TempName("firstopen_complete");
        ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
        ASSERT_TRUE(WriteSkipping(complete, 4, &SkipNone, false));
        Bytes expected;  // the file at the path once changed
        int opens = 0;
        bool asPlanned = false, unreadable = false;
        const Outcome r = RunDeciding({path}, {__NR_openat}, [&](int, const struct seccomp_notif& call) {
            const std::string opened = PathArgument(call, 1);
            unreadable |= opened.empty();
            if (opened != path || ++opens != c.open) return 0;
            asPlanned = ((call.data.args[2] & O_ACCMODE) == O_RDWR) == c.writable;
            if (c.change == kRenameOver) {
                expected = ReadAll(complete);
                EXPECT_EQ(std::rename(complete.c_str(), path.c_str()), 0);
            } else {
                const Bytes tail(3000, 0x33);
                std::ofstream(path, std::ios::binary | std::ios::app)
                    .write(reinterpret_cast<const char*>(tail.data()), (std::streamsize)tail.size());
                expected = ReadAll(path);
            }
            return 0;
        });
        if (unreadable && opens == 0) GTEST_SKIP() << "the command's memory cannot be read here";
        ASSERT_TRUE(asPlanned) << "the command's opens of the path are not as planned: " << opens;
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((c.exitCode ? r.err : r.out).find(path + c.says), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.err.find("writer"), std::string::npos) << r.err;
        EXPECT_TRUE(ReadAll(path) == expected) << "a file the command did not open first was written";
        if (c.change == kRenameOver) {
            // Run again, it finds the complete file right.
            const Outcome again = RunRepair({path});
            EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
            EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
            EXPECT_TRUE(ReadAll(path) == expected);
        }
    }
}

// A second command run while a repair writes (held at its first sync, with
// the locks it takes): the second is refused, in place and --salvage, and
// says that another repair is at it; the first goes on and repairs.
TEST(RepairCommand, ASecondRepairAtTheSameTimeIsToldAsSuch)
{
    const std::string path = TempName("tworepairs"), out = TempName("tworepairs_out");
    ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
    std::remove(out.c_str());
    Outcome inPlace, salvage;
    bool ran = false;
    const Outcome first = RunDeciding({path}, {__NR_fsync, __NR_fdatasync}, [&](int n, const struct seccomp_notif&) {
        if (n == 1) {
            inPlace = RunRepair({path});
            salvage = RunRepair({"--salvage", path, out});
            ran = true;
        }
        return 0;
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(inPlace.exitCode, 1) << inPlace.out << inPlace.err;
    EXPECT_NE(inPlace.err.find(path + ": not repaired, left as it was: another repair is writing it at the same time"
                                      " (-1000); run the command again once that repair has ended\n"),
              std::string::npos)
        << inPlace.err;
    EXPECT_EQ(salvage.exitCode, 1) << salvage.out << salvage.err;
    EXPECT_NE(salvage.err.find(path + ": " + out +
                               " not written: another repair is writing it at the same time (-1000); run the command"
                               " again once that repair has ended\n"),
              std::string::npos)
        << salvage.err;
    EXPECT_FALSE(Exists(out));
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("chunk map rebuilt (0)"), std::string::npos) << first.out;
    ExpectFrames(path, 8, 3, true);
}

void StdoutToAFullVolume()
{
    if (!freopen("/dev/full", "w", stdout)) _exit(126);
}
void BothToAFullVolume()
{
    StdoutToAFullVolume();
    if (!freopen("/dev/full", "w", stderr)) _exit(126);
}

// The command's report written to a full volume (/dev/full): a run that
// would exit 0 fails (1), and says so on standard error while that takes
// it, with the state the file was left in (the one line that may be read);
// what it did to the file stands. A run that wrote nothing to standard
// output keeps its exit code.
TEST(RepairCommand, AReportThatCannotBeWrittenIsAFailure)
{
    const std::string complete = TempName("fullreport_complete");
    ASSERT_TRUE(WriteSkipping(complete, 2, &SkipNone, false));
    const std::string missing = TempName("fullreport_missing");
    std::remove(missing.c_str());
    enum File { kKilled, kMarked, kComplete, kMissing, kNone };
    struct Case {
        const char* what;
        File file;
        std::vector<std::string> args;  // before the file
        void (*inChild)();
        int exitCode;
        bool told;          // "could not be written" on standard error
        const char* state;  // after it, following "; FILE: " (OUT for a salvage)
    } cases[] = {
        {"a repair", kKilled, {}, &StdoutToAFullVolume, 1, true, "repaired (0)"},
        {"a file with nothing to repair", kComplete, {}, &StdoutToAFullVolume, 1, true,
         "left as it was, nothing to repair (-9)"},
        {"a file whose every chunk is marked", kMarked, {}, &StdoutToAFullVolume, 1, true, "left as it was (-100)"},
        {"a salvage", kKilled, {"--salvage"}, &StdoutToAFullVolume, 1, true, "left as it was; OUT written (0)"},
        {"the usage asked for", kNone, {"--help"}, &StdoutToAFullVolume, 1, true, nullptr},
        {"a repair, standard error full as well", kKilled, {}, &BothToAFullVolume, 1, false, nullptr},
        {"a file that cannot be repaired (told on standard error)", kMissing, {}, &StdoutToAFullVolume, 1, false,
         nullptr},
        {"a wrong command line (the usage on standard error)", kNone, {"--force"}, &StdoutToAFullVolume, 2, false,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        const std::string killed = TempName("fullreport");
        if (c.file == kKilled || c.file == kMarked) ASSERT_EQ(WriteAndKill(killed, 8, 3, kAfterFrames), 3);
        if (c.file == kMarked) {
            Bytes f = ReadAll(killed);
            const std::vector<Link> chain = Chain(f);
            for (size_t i = 1; i < chain.size(); ++i) f[chain[i].at + 3] = 0xF5;
            WriteAll(killed, f);
        }
        const Bytes before = ReadAll(killed);
        const bool file = c.file == kKilled || c.file == kMarked;
        if (c.file != kNone) args.push_back(file ? killed : c.file == kComplete ? complete : missing);
        const std::string out = TempName("fullreport_out");
        std::remove(out.c_str());
        const bool salvage = !c.args.empty() && c.args[0] == "--salvage";
        if (salvage) args.push_back(out);
        const Outcome r = RunRepair(args, c.inChild);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        const std::string told = "its report could not be written to standard output (No space left on device); run"
                                 " it again to read it";
        EXPECT_EQ(r.err.find(told) != std::string::npos, c.told) << r.err;
        if (c.state) {
            std::string state = c.state;
            if (const size_t at = state.find("OUT"); at != std::string::npos) state.replace(at, 3, out);
            EXPECT_NE(r.err.find(told + "; " + args[args.size() - (salvage ? 2 : 1)] + ": " + state + "\n"),
                      std::string::npos)
                << r.err;
        } else if (c.told) {
            EXPECT_NE(r.err.find(told + "\n"), std::string::npos) << r.err;
        }
        if (c.file == kKilled && !salvage) ExpectFrames(killed, 8, 3, true);
        if (c.file == kMarked || salvage) EXPECT_TRUE(ReadAll(killed) == before) << "the file was changed";
    }
}

// No room for the map: a killed writer's file, sparse as its writer leaves
// it or a copy that is not, under a file-size limit below its length (at
// the end of its last complete chunk, where the repair's first write goes,
// or further on), with the limit's signal ignored or at its default as a
// shell leaves it. The command exits 1, leaves the file byte for byte as
// it was, says so and what to do; without the limit it repairs the file.
TEST(RepairCommand, ARepairWithoutRoomLeavesTheFileAsItWasAndSaysWhatToDo)
{
    struct Case {
        const char* what;
        bool sparse;
        bool atLastChunk;  // the limit: the end of the last complete chunk, else half the file's length
        void (*inChild)();
    } cases[] = {
        {"sparse, as its writer leaves it", true, true, &LimitFileSize},
        {"sparse, in a shell that leaves the limit's signal", true, true, &LimitFileSizeAsAShellDoes},
        {"a copy that is not sparse", false, true, &LimitFileSize},
        {"sparse, the limit at half its length", true, false, &LimitFileSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("noroom");
        ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
        if (!c.sparse) WriteAll(path, ReadAll(path));
        const Bytes before = ReadAll(path);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ((uint64_t)st.st_blocks * 512 < before.size(), c.sparse) << st.st_blocks;
        const uint64_t lastChunk = (Chain(before).back().end + 4095) / 4096 * 4096;
        ASSERT_LT(lastChunk, before.size() / 2);
        g_limit = (off_t)(c.atLastChunk ? lastChunk : before.size() / 2);
        const Outcome r = RunRepair({path}, c.inChild);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(path + ": not repaired, left as it was: the new map could not be written or synced (no"
                                    " room on the volume, or a file-size limit?) (-1003); the command runs under a"
                                    " file-size limit (ulimit -f): run it without one; on a full volume, copy the file"
                                    " to another volume with room and repair the copy\n"),
                  std::string::npos)
            << r.err;
        EXPECT_TRUE(ReadAll(path) == before) << "the file was changed";
        const Outcome fixed = RunRepair({path});
        EXPECT_EQ(fixed.exitCode, 0) << fixed.out << fixed.err;
        ExpectFrames(path, 8, 3, true);
    }
}

// The command's address space: a limit set before it starts.
rlim_t g_addressLimit = 0;
void LimitAddressSpace()
{
    struct rlimit l = {g_addressLimit, g_addressLimit};
    if (setrlimit(RLIMIT_AS, &l) != 0) _exit(125);
}

// A file whose map lists `count` chunks (35 bytes each): the
// signature chunk, then the map at 4096, which ends the file.
Bytes FileWithALongMap(size_t count)
{
    const auto put64 = [](Bytes& b, u64 v) {
        for (int i = 0; i < 8; ++i) b.push_back((unsigned char)(v >> (8 * i)));
    };
    const auto put32 = [](Bytes& b, u32 v) {
        for (int i = 0; i < 4; ++i) b.push_back((unsigned char)(v >> (8 * i)));
    };
    const char* const sig = "VT5 FILE SIGNATURE CHUNK NAME01!";
    const char* const mapName = "VT5 FILEMAP SIGNATURE NAME 0001!";
    const char* const mark = "VT5 CHUNK MAP SIGNATURE 0000001!";
    Bytes file;
    put32(file, 0x0ABECEDAu);
    put32(file, 32);
    put64(file, 64);
    file.insert(file.end(), sig, sig + 32);
    const char version[] = "Ver3.0";
    file.insert(file.end(), version, version + 6);
    file.resize(4096, 0);
    // The entries in the order a writer lists them (descending names).
    Bytes data;
    data.reserve(count * 35 + 8192);
    char name[32];
    for (size_t i = count; i-- > 0;) {
        std::snprintf(name, sizeof name, "CustomData|%07zu!", i);
        data.insert(data.end(), name, name + std::strlen(name));
        put64(data, 8192 + 4096 * (u64)i);
        put64(data, 8);
    }
    data.insert(data.end(), mark, mark + 32);
    put64(data, 4096);
    data.resize(data.size() + (4096 - (48 + data.size() + 40) % 4096) % 4096, 0);
    data.insert(data.end(), mark, mark + 32);
    put64(data, 4096);
    file.reserve(file.size() + 48 + data.size());
    put32(file, 0x0ABECEDAu);
    put32(file, 32);
    put64(file, data.size());
    file.insert(file.end(), mapName, mapName + 32);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// An open that runs out of memory says nothing of the file: a file whose
// map of 100,000 chunks (3.5 MB, some 5 MB to read) the command cannot
// hold, under an address-space limit 2 MiB above what the command needs to
// tell a file that is no VT5 file (a block of zeros), is told as memory
// that ran out, never as a file that is not readable; exit 1, the file as
// it was.
TEST(RepairCommand, AnOpenThatRunsOutOfMemoryIsToldSo)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    const std::string zeros = TempName("nomemory_zeros"), path = TempName("nomemory");
    WriteAll(zeros, Bytes(4096, 0));
    const Bytes file = FileWithALongMap(100000);
    WriteAll(path, file);
    const auto toldUnreadable = [&](rlim_t limit) {
        g_addressLimit = limit;
        const Outcome r = RunRepair({zeros}, &LimitAddressSpace);
        return r.exitCode == 1 && r.err.find(zeros + " cannot be repaired: not a readable VT5 file (") != std::string::npos;
    };
    // The least address space (to 512 KiB) in which the command tells the
    // file of zeros for what it is: doubled from 8 MiB, then halved.
    constexpr rlim_t kMiB = rlim_t(1) << 20;
    rlim_t below = 0, enough = 8 * kMiB;
    while (!toldUnreadable(enough)) {
        below = enough;
        enough *= 2;
        ASSERT_LE(enough, 4096 * kMiB) << "the command never told the file of zeros";
    }
    while (enough - below > kMiB / 2) {
        const rlim_t mid = below + (enough - below) / 2;
        (toldUnreadable(mid) ? enough : below) = mid;
    }
    g_addressLimit = enough + 2 * kMiB;
    const Outcome r = RunRepair({path}, &LimitAddressSpace);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(path + ": not repaired, left as it was: memory ran out (-3)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not a readable"), std::string::npos) << r.err;
    // Read back in one read: a byte at a time costs more than the runs.
    Bytes now(file.size() + 1);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(now.data()), (std::streamsize)now.size());
    now.resize((size_t)in.gcount());
    EXPECT_TRUE(now == file) << "the file was changed";
#endif
}

// Files from which the repair can file nothing that opens: a killed
// writer's file whose every chunk after the signature carries the
// not-complete mark, and one cut after its first chunk. The repair leaves
// each as it was (or, where the library still writes a map there, the
// command does not call that a repair): exit 1, the reason, and that
// nothing can be had back. --salvage of them says there is nothing to
// salvage and leaves no copy, and neither run says it wrote one.
TEST(RepairCommand, SaysWhyNothingWasFiledAndThatNothingCanBeHad)
{
    enum Damage { kEveryChunkMarked, kCutAfterTheFirstChunk };
    struct Case {
        const char* what;
        Damage damage;
        bool salvage;
        const char* says;  // when the file is left as it was
        void (*inChild)();
    } cases[] = {
        {"every chunk marked", kEveryChunkMarked, false,
         ": left as it was (-100): no chunk on the chain after the signature is complete; nothing can be had back"
         " from this file with this command; keep the file\n"},
        {"every chunk marked, the file not writable by the command", kEveryChunkMarked, false,
         ": left as it was (-100): no chunk on the chain after the signature is complete; nothing can be had back"
         " from this file with this command; keep the file\n",
         &DropWriteRights},
        {"every chunk marked, salvaged", kEveryChunkMarked, true,
         ": nothing to salvage: the repair leaves no complete chunk out of it, and "},
        {"cut after its first chunk", kCutAfterTheFirstChunk, false,
         ": left as it was (-100): the file would not open with the chunks the repair can file; nothing can be had"
         " back from this file with this command; keep the file\n"},
        {"cut after its first chunk, salvaged", kCutAfterTheFirstChunk, true,
         ": nothing to salvage: the repair leaves no complete chunk out of it, and "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (CannotRunHere(c.inChild)) continue;
        const std::string path = TempName("nothing");
        ASSERT_EQ(WriteAndKill(path, 8, 3, kAfterFrames), 3);
        Bytes f = ReadAll(path);
        if (c.damage == kEveryChunkMarked) {
            const std::vector<Link> chain = Chain(f);
            ASSERT_GT(chain.size(), 4u);
            for (size_t i = 1; i < chain.size(); ++i) f[chain[i].at + 3] = 0xF5;
        } else {
            ASSERT_GT(f.size(), 8192u);
            f.resize(8192);
        }
        WriteAll(path, f);
        const std::string out = TempName("nothing_out");
        std::remove(out.c_str());
        if (c.inChild) chmod(path.c_str(), 0444);
        const Outcome r = c.salvage ? RunRepair({"--salvage", path, out}, c.inChild) : RunRepair({path}, c.inChild);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        const std::string all = r.out + r.err;
        EXPECT_EQ(all.find("chunk map rebuilt (0)"), std::string::npos) << all;
        EXPECT_EQ(all.find("written with 0 chunks"), std::string::npos) << all;
        EXPECT_EQ(all.find("was removed"), std::string::npos) << all;
        EXPECT_FALSE(Exists(out)) << "a copy was left behind";
        if (c.salvage || ReadAll(path) == f) {
            EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";
            EXPECT_NE(all.find(path + c.says), std::string::npos) << all;
        } else {
            // A library that writes a map the file does not open with.
            EXPECT_NE(r.err.find(path + ": a chunk map was written (0), but the file does not open with it: the chunks"
                                        " the repair can file do not make a file that opens; nothing can be had back"
                                        " from this file with this command; keep the file\n"),
                      std::string::npos)
                << all;
        }
    }
}

// Tags under the unfinished mark of which no other copy is filed (a close
// or a write-back that never confirmed them): the words say that they are
// in neither the repaired file nor a salvaged copy, and must be set again;
// not for a tag whose other copy is filed (a reader sees that one), for
// the list of tags or a frame, nor where nothing was written (the file is
// as it was).
TEST(RepairCommand, TellsATagNoCloseConfirmedIsToBeSetAgain)
{
    using Report = CKzFileChunker::SRepairReport;
    using Chunk = CKzFileChunker::SRepairChunk;
    const std::string head = "F: 1 chunk its newest map does not name was being written, or not yet confirmed by its"
                             " writer's close, when the writer stopped (under the unfinished mark), kept in the file"
                             " as it is:\n";
    const std::string heads = "F: 2 chunks its newest map does not name were being written, or not yet confirmed by"
                              " their writers' closes, when the writers stopped (under the unfinished mark), kept in"
                              " the file as they are:\n";
    const std::string one = "F: 1 tag among them is in neither the repaired file nor a salvaged copy (no other copy of"
                            " it is filed): the close that held it never confirmed it; set it again: ";
    const std::string many = "F: 2 tags among them are in neither the repaired file nor a salvaged copy (no other copy"
                             " of them is filed): the closes that held them never confirmed them; set them again: ";
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, u64>> unfinished;  // name, the offset of another copy filed
        bool written;
        std::string copy;
        std::string said;
    } cases[] = {
        {"one tag, a map written", {{"CustomData|A!", Chunk::kNoOlder}}, true, "",
         head + "  \"CustomData|A!\" at offset 40960, 20 bytes\n" + one + "\"A\"\n"},
        {"one tag, a salvaged copy written", {{"CustomData|A!", Chunk::kNoOlder}}, false, "OUT",
         head + "  \"CustomData|A!\" at offset 40960, 20 bytes\n" + one + "\"A\"\n"},
        {"two tags", {{"CustomData|A!", Chunk::kNoOlder}, {"CustomData|B b!", Chunk::kNoOlder}}, true, "",
         heads + "  \"CustomData|A!\" at offset 40960, 20 bytes\n  \"CustomData|B b!\" at offset 45056, 20 bytes\n" +
             many + "\"A\", \"B b\"\n"},
        {"a tag whose older copy is filed", {{"CustomData|A!", 8192}}, true, "",
         head + "  \"CustomData|A!\" at offset 40960, 20 bytes; an older copy, at offset 8192, is filed\n"},
        {"the list and a frame",
         {{"CustomData|QorApi_CustomData!", Chunk::kNoOlder}, {"ImageDataSeq|3!", Chunk::kNoOlder}}, true, "",
         heads + "  \"CustomData|QorApi_CustomData!\" at offset 40960, 20 bytes\n"
                 "  \"ImageDataSeq|3!\" at offset 45056, 20 bytes\n"},
        {"one tag, nothing written", {{"CustomData|A!", Chunk::kNoOlder}}, false, "",
         head + "  \"CustomData|A!\" at offset 40960, 20 bytes\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Report r;
        r.bWritten = c.written;
        u64 at = 40960;
        for (const auto& [name, older] : c.unfinished) {
            r.aUnread.push_back({name, at, 20});
            r.aUnread.back().uiOlderOffset = older;
            r.aUnread.back().eUnread = Chunk::eUnfinished;
            at += 4096;
        }
        std::string said = c.said;
        if (!c.copy.empty())
            for (size_t p; (p = said.find(", is filed\n")) != std::string::npos;) said.replace(p, 11, ", is filed in OUT\n");
        EXPECT_EQ(vt5repair::Unread(r, "F", c.copy), said);
    }
}

// The command's words for what a report says, with reports filled by hand:
// also those the repair gives for damage a test file does not show (a
// file that would not open with what the repair files, chunks its newest
// map names that no longer read), and the file's state for the one line
// of a run whose report could not be written.
TEST(RepairCommand, ItsWordsFollowFromTheReport)
{
    using Report = CKzFileChunker::SRepairReport;
    const auto leftOut = [](Report& r) { r.uiLeftOut = 3; };
    const auto noneComplete = [](Report& r) { r.bNoneComplete = true; };
    const auto wouldNotOpen = [](Report& r) { r.bWouldNotOpen = true; };
    const std::string none = "no chunk on the chain after the signature is complete";
    const std::string open = "the file would not open with the chunks the repair can file";
    const std::string nothing = "nothing can be had back from this file with this command; keep the file";
    const std::string salvage = "vt5-repair --salvage F OUT.vt5 copies the file with the complete chunks the repair"
                                " leaves out";
    struct Case {
        const char* what;
        int code;
        std::vector<void (*)(Report&)> fill;
        std::string why, had;
    } cases[] = {
        {"every chunk marked", KZ_ERR_AMBIGUOUS, {noneComplete}, none, nothing},
        {"every chunk marked, complete chunks inside them", KZ_ERR_AMBIGUOUS, {noneComplete, leftOut}, none, salvage},
        {"nothing would open", KZ_ERR_AMBIGUOUS, {wouldNotOpen}, open, nothing},
        {"nothing would open, complete chunks left out", KZ_ERR_AMBIGUOUS, {wouldNotOpen, leftOut}, open, salvage},
        {"nothing written, nothing left out, nothing said", KZ_ERR_AMBIGUOUS, {}, none, nothing},
        {"undecided", KZ_ERR_AMBIGUOUS, {[](Report& r) { r.aUndecided.push_back("x!"); }}, "", nothing},
        {"chunks that do not read",
         KZ_ERR_AMBIGUOUS,
         {[](Report& r) { r.aUnread.push_back({"CustomData|Note!", 40960, 4096}); }},
         "",
         nothing},
        {"the map written", KZ_ERR_AMBIGUOUS, {[](Report& r) { r.bWritten = true; }, leftOut}, "", salvage},
        {"the map right", KZ_ERR_FAILED, {[](Report& r) { r.bMapRight = true; }}, "", nothing},
        {"repaired", KZ_OK, {}, "", nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Report report;
        for (void (*f)(Report&) : c.fill) f(report);
        EXPECT_EQ(vt5repair::NothingFiledWhy(c.code, report), c.why);
        EXPECT_EQ(vt5repair::WhatCanBeHad(report, "F"), c.had);
    }

    // Chunks that no longer read: each with its name and offset, the first
    // eight of them.
    Report unread;
    EXPECT_EQ(vt5repair::Unread(unread, "F"), "");
    for (u64 i = 0; i < 10; ++i) unread.aUnread.push_back({"CustomData|N" + std::to_string(i) + "!", 4096 * (i + 1), 100});
    const std::string lines = vt5repair::Unread(unread, "F");
    EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
              "F: 10 chunks its newest map names do not read (a damaged header), kept in the file as they are:\n");
    EXPECT_NE(lines.find("  \"CustomData|N0!\" at offset 4096, 100 bytes\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("  \"CustomData|N7!\" at offset 32768, 100 bytes\n  and 2 more\n"), std::string::npos)
        << lines;
    EXPECT_EQ(lines.find("N8!"), std::string::npos) << lines;
    // Tags the mended list names no more, by why: no bytes in the file, or
    // a chunk that does not read; one and many.
    Report damaged;
    damaged.aUnread.push_back({"CustomData|B!", 40960, 20});
    EXPECT_EQ(vt5repair::Untagged({}, damaged, "F"), "");
    EXPECT_EQ(vt5repair::Untagged({"B"}, damaged, "F"),
              "F: 1 tag its list names has a chunk that does not read (a damaged header), and is listed no more:"
              " \"B\"\n");
    EXPECT_EQ(vt5repair::Untagged({"A", "B", "E"}, damaged, "F"),
              "F: 2 tags its list names have no bytes in the file (a close cut short, or set empty), and are listed no"
              " more: \"A\", \"E\"\n"
              "F: 1 tag its list names has a chunk that does not read (a damaged header), and is listed no more:"
              " \"B\"\n");
    // One chunk, and an older copy of it that the new map files in its place.
    Report one;
    one.aUnread.push_back({"CustomData|Note!", 40960, 20});
    one.aUnread.back().uiOlderOffset = 28672;
    const std::string notWritten = vt5repair::Unread(one, "F");
    EXPECT_EQ(notWritten.find("older"), std::string::npos) << "no map written files it: " << notWritten;
    one.bWritten = true;
    EXPECT_EQ(vt5repair::Unread(one, "F"),
              "F: 1 chunk its newest map names does not read (a damaged header), kept in the file as it is:\n"
              "  \"CustomData|Note!\" at offset 40960, 20 bytes; an older copy, at offset 28672, is filed in its"
              " place\n");
    // Chunks the newest map does not name, told apart from those it names:
    // a damaged header, or a writer killed while it wrote them; the copy of
    // their name filed is older or newer than they are, and none took
    // their place.
    Report kinds;
    kinds.bWritten = true;
    using Chunk = CKzFileChunker::SRepairChunk;
    const auto add = [&](const char* name, u64 at, u64 filed, Chunk::EUnread what) {
        kinds.aUnread.push_back({name, at, 20});
        kinds.aUnread.back().uiOlderOffset = filed;
        kinds.aUnread.back().eUnread = what;
    };
    add("CustomData|A!", 40960, 28672, Chunk::eNamed);
    add("CustomData|B!", 45056, 49152, Chunk::eNotNamed);
    add("CustomData|C!", 53248, 8192, Chunk::eUnfinished);
    add("CustomData|D!", 57344, Chunk::kNoOlder, Chunk::eNotNamed);
    add("CustomData|E!", 61440, Chunk::kNoOlder, Chunk::eUnfinished);
    add("CustomData|F!", 65536, 69632, Chunk::eUnfinished);
    EXPECT_EQ(vt5repair::Unread(kinds, "F", "OUT"),
              "F: 1 chunk its newest map names does not read (a damaged header), kept in the file as it is:\n"
              "  \"CustomData|A!\" at offset 40960, 20 bytes; an older copy, at offset 28672, is filed in its"
              " place in OUT\n"
              "F: 2 chunks its newest map does not name do not read (a damaged header); their bytes, perhaps the only"
              " copy of what they hold, are kept in the file as they are:\n"
              "  \"CustomData|B!\" at offset 45056, 20 bytes; a newer copy, at offset 49152, is filed in OUT\n"
              "  \"CustomData|D!\" at offset 57344, 20 bytes\n"
              "F: 3 chunks its newest map does not name were being written, or not yet confirmed by their writers'"
              " closes, when the writers stopped (under the unfinished mark), kept in the file as they are:\n"
              "  \"CustomData|C!\" at offset 53248, 20 bytes; an older copy, at offset 8192, is filed in OUT\n"
              "  \"CustomData|E!\" at offset 61440, 20 bytes\n"
              "  \"CustomData|F!\" at offset 65536, 20 bytes; a newer copy, at offset 69632, is filed in OUT\n"
              "F: 1 tag among them is in neither the repaired file nor a salvaged copy (no other copy of it is filed):"
              " the close that held it never confirmed it; set it again: \"E\"\n");

    // A chunk whose header is whole and whose bytes the format cannot use
    // (a close's write torn, a file with no map at all): told as what it
    // is, not as one a map names with a damaged header.
    Report refused;
    refused.bWritten = true;
    refused.aUnread.push_back({"ImageAttributesLV!", 57344, 164});
    refused.aUnread.back().uiOlderOffset = 8192;
    refused.aUnread.back().eUnread = Chunk::eRefused;
    EXPECT_EQ(vt5repair::Unread(refused, "F"),
              "F: 1 chunk whose header is whole holds what the file would not open with (its bytes torn in their"
              " write, or damaged since), kept in the file as it is:\n"
              "  \"ImageAttributesLV!\" at offset 57344, 164 bytes; an older copy, at offset 8192, is filed in its"
              " place\n");
    // A header claiming past the end of the file, marked not complete by a
    // map written after its claim; none told where no map was written, and
    // a claim too far for any map leaves the file as it was.
    Report marked;
    marked.aMarked.push_back({"CustomData|Second!", 61440, 2000});
    EXPECT_EQ(vt5repair::Marked(marked, "F"), "");
    marked.bWritten = true;
    EXPECT_EQ(vt5repair::Marked(marked, "F"),
              "F: 1 chunk whose header claims past the end of the file is marked not complete (one byte of its"
              " magic), so that nothing takes the zeros the file holds after it for its bytes; the new map goes"
              " after what it claims:\n"
              "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file\n");
    // The marked chunk is told once, by the marked line: not also as a
    // later stretch or a chunk that does not read, kept as it is (one byte
    // of it changed). Where no map was written, nothing changed, and they
    // are told as they are. Another stretch is told as before.
    Report both;
    both.aMarked.push_back({"CustomData|Second!", 61440, 2000});
    both.aLater.push_back({61440, 2000, "CustomData|Second!", true});
    both.aLater.push_back({69632, 512, "", false});
    both.aUnread.push_back({"CustomData|Second!", 61440, 20000});
    both.aUnread.back().uiOlderOffset = 28672;
    both.aUnread.push_back({"CustomData|Other!", 65536, 20});
    const std::string otherUnread =
        "F: 1 chunk its newest map names does not read (a damaged header), kept in the file as it is:\n"
        "  \"CustomData|Other!\" at offset 65536, 20 bytes\n";
    // Where a map is written: a tag with no copy filed in its place is in
    // neither the repaired file nor a copy.
    const std::string otherLost =
        otherUnread +
        "F: 1 tag among them is in neither the repaired file nor a salvaged copy (no older copy of it is filed:"
        " beside the newest state's other tags it would be a state no close acknowledged); set it again:"
        " \"Other\"\n";
    EXPECT_EQ(vt5repair::Later(both, "F"),
              "F: 2 later stretches after its last map that do not read, kept as they are:\n"
              "  2000 bytes at offset 61440: a chunk whose header names \"CustomData|Second!\", claiming past the end"
              " of the file (as in a copy cut short)\n"
              "  512 bytes at offset 69632: neither chunk nor zeros\n");
    EXPECT_EQ(vt5repair::Unread(both, "F"),
              "F: 2 chunks its newest map names do not read (a damaged header), kept in the file as they are:\n"
              "  \"CustomData|Second!\" at offset 61440, 20000 bytes\n"
              "  \"CustomData|Other!\" at offset 65536, 20 bytes\n");
    both.bWritten = true;
    EXPECT_EQ(vt5repair::Later(both, "F"),
              "F: 1 later stretch after its last map that does not read, kept as it is:\n"
              "  512 bytes at offset 69632: neither chunk nor zeros\n");
    EXPECT_EQ(vt5repair::Unread(both, "F"), otherLost);
    EXPECT_EQ(vt5repair::Marked(both, "F"),
              "F: 1 chunk whose header claims past the end of the file is marked not complete (one byte of its"
              " magic), so that nothing takes the zeros the file holds after it for its bytes; the new map goes"
              " after what it claims:\n"
              "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file; an older copy, at offset"
              " 28672, is filed in its place\n");
    both.aLater.pop_back();
    EXPECT_EQ(vt5repair::Later(both, "F"), "");
    Report tooFar;
    tooFar.bClaimTooFar = true;
    // One report for a claim too far (further than a chunk can reach, or
    // than the file is long) and one too near for the repair's mark: words
    // true of each.
    EXPECT_EQ(vt5repair::NothingFiledWhy(KZ_ERR_AMBIGUOUS, tooFar),
              "a chunk's header claims past the end of the file further than any chunk can reach or than the file is"
              " long (1 MiB where the file is shorter), or too few bytes past it for the repair to mark it (or more"
              " such headers than one repair marks), and the repair puts a new map neither inside such a claim nor"
              " after it");
    EXPECT_EQ(vt5repair::WhatCanBeHad(tooFar, "F"), "vt5-repair --salvage F OUT.vt5 copies what reads of it into a new file");

    // Chunks an earlier repair marked (under the unfinished mark, by the
    // stamp of that repair): told by Marked() in that repair's words, with
    // the bytes of them the file held, on every later run; not by Unread()
    // as a writer's leftovers, nor as tags no close confirmed. The copy of
    // the name filed is told only where a map or a copy is written now.
    // Beside a chunk this run's map marks, each is told in its own words.
    const std::string before1 =
        "F: 1 chunk whose header claimed past the end of the file was marked not complete by a repair (one byte of"
        " its magic), so that nothing takes the zeros the file holds after it for its bytes; kept in the file as it"
        " is:\n";
    const std::string beforeN =
        " chunks whose headers claimed past the end of the file were marked not complete by a repair (one byte of"
        " their magic), so that nothing takes the zeros the file holds after them for their bytes; kept in the file"
        " as they are:\n";
    const std::string now1 =
        "F: 1 chunk whose header claims past the end of the file is marked not complete (one byte of its magic), so"
        " that nothing takes the zeros the file holds after it for its bytes; the new map goes after what it"
        " claims:\n";
    const auto byRepair = [](Report& r, const char* name, u64 at, u64 size, u64 filed) {
        r.aUnread.push_back({name, at, size});
        r.aUnread.back().eUnread = Chunk::eUnfinished;
        r.aUnread.back().bMarkedByRepair = true;
        r.aUnread.back().uiOlderOffset = filed;
    };
    const auto tenMarked = [&] {
        std::string out = "F: 10" + beforeN;
        for (u64 i = 0; i < 8; ++i)
            out += "  \"CustomData|N" + std::to_string(i) + "!\" at offset " + std::to_string(4096 * (i + 1)) +
                   ", 100 bytes of it in the file\n";
        return out + "  and 2 more\n";
    };
    struct Earlier {
        const char* what;
        std::function<void(Report&)> fill;
        std::string copy, marked, unread;
    } earlier[] = {
        {"a tag, nothing written", [&](Report& r) { byRepair(r, "CustomData|Second!", 61440, 2000, Chunk::kNoOlder); },
         "", before1 + "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file\n", ""},
        {"the list with a newer copy, nothing written",
         [&](Report& r) { byRepair(r, "CustomData|QorApi_CustomData!", 69632, 8192, 94208); }, "",
         before1 + "  \"CustomData|QorApi_CustomData!\" at offset 69632, 8192 bytes of it in the file\n", ""},
        {"the list with a newer copy, salvaged to OUT",
         [&](Report& r) { byRepair(r, "CustomData|QorApi_CustomData!", 69632, 8192, 94208); }, "OUT",
         before1 + "  \"CustomData|QorApi_CustomData!\" at offset 69632, 8192 bytes of it in the file; a newer copy,"
                   " at offset 94208, is filed in OUT\n",
         ""},
        {"a tag, salvaged to OUT: no tag to set again",
         [&](Report& r) { byRepair(r, "CustomData|Second!", 61440, 2000, Chunk::kNoOlder); }, "OUT",
         before1 + "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file\n", ""},
        {"beside a writer's leftover, a map written",
         [&](Report& r) {
             r.bWritten = true;
             byRepair(r, "CustomData|Second!", 61440, 2000, Chunk::kNoOlder);
             r.aUnread.push_back({"CustomData|Left!", 73728, 20});
             r.aUnread.back().eUnread = Chunk::eUnfinished;
             r.aUnread.back().uiOlderOffset = 8192;
         },
         "", before1 + "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file\n",
         "F: 1 chunk its newest map does not name was being written, or not yet confirmed by its writer's close, when"
         " the writer stopped (under the unfinished mark), kept in the file as it is:\n"
         "  \"CustomData|Left!\" at offset 73728, 20 bytes; an older copy, at offset 8192, is filed\n"},
        {"beside one this run's map marks",
         [&](Report& r) {
             r.bWritten = true;
             r.aMarked.push_back({"CustomData|New!", 81920, 300});
             byRepair(r, "CustomData|Second!", 61440, 2000, Chunk::kNoOlder);
         },
         "",
         now1 + "  \"CustomData|New!\" at offset 81920, 300 bytes of it in the file\n" + before1 +
             "  \"CustomData|Second!\" at offset 61440, 2000 bytes of it in the file\n",
         ""},
        {"ten, the first eight shown",
         [&](Report& r) {
             for (u64 i = 0; i < 10; ++i)
                 byRepair(r, ("CustomData|N" + std::to_string(i) + "!").c_str(), 4096 * (i + 1), 100, Chunk::kNoOlder);
         },
         "", tenMarked(), ""},
    };
    // The tag list this run's map marks, a mended list filed in its place
    // (its older copy's names and the tags filed after it): told so, as
    // for a list that does not read.
    Report list;
    list.bWritten = true;
    list.aMarked.push_back({"CustomData|QorApi_CustomData!", 69632, 8192});
    list.aUnread.push_back({"CustomData|QorApi_CustomData!", 69632, 8192});
    list.aUnread.back().uiOlderOffset = 49152;
    EXPECT_EQ(vt5repair::Marked(list, "F", "", "CustomData|QorApi_CustomData!"),
              now1 + "  \"CustomData|QorApi_CustomData!\" at offset 69632, 8192 bytes of it in the file; a list of the"
                     " names of the older copy, at offset 49152, and of the tags filed after it, is filed in its"
                     " place\n");
    for (const Earlier& e : earlier) {
        SCOPED_TRACE(e.what);
        Report r;
        e.fill(r);
        EXPECT_EQ(vt5repair::Marked(r, "F", e.copy), e.marked);
        EXPECT_EQ(vt5repair::Unread(r, "F", e.copy), e.unread);
    }

    struct State {
        const char* what;
        int code;
        Report::EFile file;
        bool mapRight, opens;
        const char* says;
        u32 leftOut = 1;
        bool unread = false;
    } states[] = {
        {"repaired", KZ_OK, Report::eRepaired, false, true, "repaired (0)"},
        {"repaired, chunks left out", KZ_ERR_AMBIGUOUS, Report::eRepaired, false, true,
         "repaired without the chunks it left out (-100)"},
        {"repaired, a chunk that does not read", KZ_ERR_AMBIGUOUS, Report::eRepaired, false, true,
         "repaired without the chunks that do not read (-100)", 0, true},
        {"repaired, chunks left out and one that does not read", KZ_ERR_AMBIGUOUS, Report::eRepaired, false, true,
         "repaired without the chunks it left out or that do not read (-100)", 1, true},
        {"a map that does not open", KZ_OK, Report::eRepaired, false, false,
         "changed: a map written, and the file does not open with it (0)"},
        {"unsynced", KZ_ERR_FILE_WRITE, Report::eUnsynced, false, true, "repaired, not all of it on the disk (-1003)"},
        {"changed", KZ_ERR_FILE_WRITE, Report::eChanged, false, true, "changed, not repaired (-1003)"},
        {"left as it was", KZ_ERR_AMBIGUOUS, Report::eAsItWas, false, true, "left as it was (-100)"},
        {"nothing to repair", KZ_ERR_FAILED, Report::eAsItWas, true, true, "left as it was, nothing to repair (-9)"},
    };
    for (const State& c : states) {
        SCOPED_TRACE(c.what);
        Report report;
        report.eFile = c.file;
        report.bMapRight = c.mapRight;
        report.uiLeftOut = c.leftOut;
        if (c.unread) report.aUnread.push_back({"CustomData|Note!", 40960, 20});
        EXPECT_EQ(vt5repair::FileState(c.code, report, c.opens), c.says);
    }
}

// A file whose close was cut short after its list of tag names (as builds
// that wrote the list before the tags left it): tags "A" and "B\u00fc" set
// (and "E", set empty, in one file), the file cut after the list, after
// A's chunk, or after B's (all of them there, no map). The repaired file
// lists only the tags whose bytes it holds, each reading the bytes that
// were set; the names dropped are told (a tag set empty has no bytes in
// the file either). A file whose list is whole is repaired byte for byte
// as the library's repair without a callback repairs it.
TEST(RepairCommand, ListsNoTagWhoseBytesTheFileDoesNotHold)
{
    const std::string says = " tags its list names have no bytes in the file (a close cut short, or set empty), and"
                             " are listed no more: ";
    const std::string saysOne = " tag its list names has no bytes in the file (a close cut short, or set empty), and"
                                " is listed no more: ";
    struct Case {
        const char* what;
        const char* cutAfter;  // the chunk the file is cut after
        bool empty;            // "E" set with no bytes
        std::vector<std::wstring> listed;
        std::string told;  // "" when nothing is told
    } cases[] = {
        {"cut after the list", "CustomData|QorApi_CustomData!", false, {}, "2" + says + "\"A\", \"B\xC3\xBC\"\n"},
        {"cut after A", "CustomData|A!", false, {L"A"}, "1" + saysOne + "\"B\xC3\xBC\"\n"},
        {"cut after B, the list whole", "CustomData|B\xC3\xBC!", false, {L"A", L"B\u00fc"}, ""},
        {"cut after B, E set empty", "CustomData|B\xC3\xBC!", true, {L"A", L"B\u00fc"}, "1" + saysOne + "\"E\"\n"},
    };
    const std::string alpha = "alpha-bytes", beta = "beta-bytes!";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("taglist");
        WriteOneFrame(path, [&](QORFILEHANDLE w) {
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"A", alpha.data(), (int)alpha.size()), 0);
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"B\u00fc", beta.data(), (int)beta.size()), 0);
            if (c.empty) ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"E", nullptr, 0), 0);
        });
        ASSERT_FALSE(::testing::Test::HasFailure());
        Bytes f = ReadAll(path);
        // The close stores the tags before their list; put the list back
        // before them, where earlier builds wrote it (no map names anything
        // once the file is cut, so the chunks may move).
        {
            const Link a = Named(f, "CustomData|A!"), list = Named(f, "CustomData|QorApi_CustomData!");
            ASSERT_NE(a.at, 0u);
            ASSERT_GT(list.at, a.at);
            const uint64_t listEnd = (list.end + 4095) / 4096 * 4096;
            Bytes old(f.begin(), f.begin() + (std::ptrdiff_t)a.at);
            old.insert(old.end(), f.begin() + (std::ptrdiff_t)list.at, f.begin() + (std::ptrdiff_t)listEnd);
            old.insert(old.end(), f.begin() + (std::ptrdiff_t)a.at, f.begin() + (std::ptrdiff_t)list.at);
            f.swap(old);
        }
        const Link cut = Named(f, c.cutAfter);
        ASSERT_NE(cut.at, 0u) << "no chunk " << c.cutAfter;
        f.resize((cut.end + 4095) / 4096 * 4096);
        WriteAll(path, f);
        // What the library's repair alone makes of it.
        const std::string plain = TempName("taglist_plain");
        WriteAll(plain, f);
        {
            CKzFileChunker container;
            CKzStringA version;
            ASSERT_EQ(container.Initialize_File(W(plain).c_str(), true, false, version), KZ_ERR_NOT_FOUND);
            EXPECT_EQ(container.CreateMissingChunkMap(nullptr, nullptr, nullptr), KZ_OK);
            container.Finalize();
        }

        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(path + ": chunk map rebuilt (0)\n"), std::string::npos) << r.out;
        if (!c.told.empty()) {
            EXPECT_NE(r.out.find(path + ": " + c.told), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("listed no more"), std::string::npos) << r.out;
            EXPECT_TRUE(ReadAll(path) == ReadAll(plain)) << "a whole list was written again";
        }

        const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        const int size = Qor_FileGetCustomData(h, static_cast<void*>(nullptr));
        std::vector<u32> list(size > 0 ? (size_t)size / 4 : 0);
        if (size > 0) Qor_FileGetCustomData(h, static_cast<void*>(list.data()));
        EXPECT_EQ(list, NameList(c.listed));
        for (const std::wstring& name : c.listed) {
            const std::string& bytes = name == L"A" ? alpha : beta;
            std::string got(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr), '\0');
            Qor_FileGetCustomDataTag(h, name.c_str(), got.data());
            EXPECT_EQ(got, bytes);
        }
        EXPECT_EQ(Qor_FileClose(h), 0);
    }
}

// The same on a real full volume: a tmpfs of 1 MiB, mounted in a child of
// its own mount namespace (root only; skipped where that cannot be had),
// the killed writer's file on it and the rest of the volume filled. The
// child answers with its exit code: 0 when all held, 77 when it could not
// mount, else the number of the check that failed (what the command said
// goes to standard error).
// Removes, when it goes, every path TempName handed out since it was made:
// for a child that ends with _exit, which skips the removal at the end of
// the program.
class RemovesItsTempNames {
public:
    RemovesItsTempNames() : first_(TempNames().size()) {}
    RemovesItsTempNames(const RemovesItsTempNames&) = delete;
    RemovesItsTempNames& operator=(const RemovesItsTempNames&) = delete;
    ~RemovesItsTempNames()
    {
        for (size_t i = first_; i < TempNames().size(); ++i) std::remove(TempNames()[i].c_str());
    }

private:
    const size_t first_;
};

int RepairOnAFullVolume(const std::string& volume, bool sparse)
{
    const RemovesItsTempNames removes;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdir(volume.c_str(), 0755) != 0 || ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        return 77;
    const std::string file = volume + "/killed.vt5";
    if (WriteAndKill(file, 8, 3, kAfterFrames) != 3) return 1;
    if (!sparse) WriteAll(file, ReadAll(file));
    const Bytes before = ReadAll(file);
    const int filler = ::open((volume + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (filler < 0) return 2;
    const Bytes zeros(4096, 0);
    while (::write(filler, zeros.data(), zeros.size()) > 0) {
    }
    ::close(filler);
    const Outcome r = RunRepair({file});
    const std::string says = file + ": not repaired, left as it was: the new map could not be written or synced (no"
                                    " room on the volume, or a file-size limit?) (-1003); on a full volume, copy the"
                                    " file to another volume with room and repair the copy\n";
    if (r.exitCode != 1 || r.err.find(says) == std::string::npos) {
        std::fprintf(stderr, "exit %d: %s%s", r.exitCode, r.out.c_str(), r.err.c_str());
        return 3;
    }
    if (ReadAll(file) != before) return 4;
    // What the message says to do: a copy on a volume with room, repaired.
    const std::string copy = TempName("fullvolume_copy");
    WriteAll(copy, before);
    const Outcome fixed = RunRepair({copy});
    if (fixed.exitCode != 0) {
        std::fprintf(stderr, "exit %d: %s%s", fixed.exitCode, fixed.out.c_str(), fixed.err.c_str());
        return 5;
    }
    return 0;
}

// The names in the scratch folder that TempName gave in process `pid`.
std::vector<std::string> LeftBy(pid_t pid)
{
    std::vector<std::string> left;
    const std::string stem = "qorhandle_" + std::to_string(pid) + "_";
    DIR* d = opendir(scratch::Root().c_str());
    if (!d) return {"(the scratch folder cannot be read)"};
    while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, stem.c_str(), stem.size()) == 0) left.push_back(e->d_name);
    closedir(d);
    return left;
}

TEST(RepairCommand, ARepairOnAFullVolumeLeavesTheFileAsItWas)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    for (const bool sparse : {true, false}) {
        SCOPED_TRACE(sparse ? "sparse, as its writer leaves it" : "a copy that is not sparse");
        const std::string volume = TempName("fullvolume", "");
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(RepairOnAFullVolume(volume, sparse));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        rmdir(volume.c_str());
        // The child ends with _exit: what it wrote in the temporary folder
        // (its copy, the command's outputs) is gone all the same.
        EXPECT_EQ(LeftBy(child), std::vector<std::string>{});
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no volume can be mounted here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// --salvage under a file-size limit below what the copy needs (the limit's
// signal ignored, or at its default): exit 1, no OUT left behind, so the
// next salvage is not refused for an existing OUT, and FILE as it was.
TEST(RepairCommand, ASalvageWithoutRoomLeavesNoCopy)
{
    struct Case {
        const char* what;
        void (*inChild)();
    } cases[] = {
        {"the limit's signal ignored", &LimitFileSize},
        {"the limit's signal at its default", &LimitFileSizeAsAShellDoes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("salvage_noroom");
        ASSERT_EQ(WriteAndKill(path, 8, 6, kAfterFrames), 6);
        Bytes f = ReadAll(path);
        MarkWithLengthPastEnd(f, Named(f, "ImageDataSeq|0!").at);
        WriteAll(path, f);
        const std::string out = TempName("salvage_noroom_out");
        std::remove(out.c_str());
        g_limit = 3 * 4096;
        const Outcome r = RunRepair({"--salvage", path, out}, c.inChild);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(path + ": " + out +
                             " not written: the copy could not be written or synced (no room on the volume, or a"
                             " file-size limit?) (-1003); the command runs under a file-size limit (ulimit -f): run it"
                             " without one, or name an OUT on a volume with room; " +
                             path + " is left as it was\n"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(Exists(out)) << "a copy was left behind";
        EXPECT_TRUE(ReadAll(path) == f) << "FILE was changed";
        const Outcome again = RunRepair({"--salvage", path, out});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("written with 5 chunks the repair leaves out"), std::string::npos) << again.out;
    }
}

// A tag written back twice, whose last chunk's name field length is one
// more than its writer wrote (one bit: the tag's data would begin a byte
// late and take the next chunk's first byte). The file still opens, but the
// tag never reads with those bytes; the command tells the chunk as one that
// does not read and fails, writing over none of it.
TEST(RepairCommand, ATagWhoseHeaderMovedItsDataIsToldAndNeverServed)
{
    const std::string path = TempName("moved_tag");
    const std::string first = "v1-first", second = "v2-second-write-back";
    WriteOneFrame(path);
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (const std::string& value : {first, second}) {
        WriteBackTag(path, L"Note", value);
    }
    ASSERT_FALSE(::testing::Test::HasFailure());
    Bytes f = ReadAll(path);
    const Link note = LastNamed(f, "CustomData|Note!");
    ASSERT_NE(note.at, 0u);
    uint32_t field = 0;
    std::memcpy(&field, f.data() + note.at + 4, 4);
    ASSERT_EQ(field % 2, 0u);
    f[note.at + 4] ^= 1;
    WriteAll(path, f);
    const auto noteRead = [&] {
        const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
        if (h == 0) return std::string("(no open)");
        std::string got(Qor_FileGetCustomDataTag(h, L"Note", nullptr), '\0');
        Qor_FileGetCustomDataTag(h, L"Note", got.data());
        Qor_FileClose(h);
        return got;
    };
    EXPECT_TRUE(noteRead().empty()) << noteRead();

    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("chunk map rebuilt (0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 chunk its newest map names does not read (a damaged header)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"CustomData|Note!\" at offset " + std::to_string(note.at)), std::string::npos) << r.out;
    const Bytes after = ReadAll(path);
    ASSERT_GE(after.size(), f.size());
    EXPECT_TRUE(std::equal(f.begin() + (std::ptrdiff_t)note.at, f.end(), after.begin() + (std::ptrdiff_t)note.at))
        << "written over the chunk that does not read";
    // The first write-back's chunk is not filed for Note: beside the state
    // the newest map names, that older value is one no close acknowledged.
    // Note is left out, and the command says so.
    EXPECT_EQ(noteRead(), "");
    EXPECT_EQ(r.out.find("is filed in its place"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(": 1 tag among them is in neither the repaired file nor a salvaged copy (no older copy of it"
                         " is filed: beside the newest state's other tags it would be a state no close acknowledged);"
                         " set it again: \"Note\"\n"),
              std::string::npos)
        << r.out;

    // A second run writes nothing, and files no older copy either.
    const Outcome again = RunRepair({path});
    EXPECT_TRUE(ReadAll(path) == after) << "a second run wrote: " << again.out;
    EXPECT_EQ(noteRead(), "");
}


// Chunks that do not read and that the file's newest map does not name: a
// tag written back twice whose first copy (the one that map no longer
// names) has its magic damaged, or is under the unfinished mark; a killed
// writer's file without a map that ends in a chunk of one block under the
// unfinished mark, as a writer killed while it wrote that chunk leaves it.
// The command tells each as what it is, never as a chunk its newest map
// names, writes over none of it, and the tag reads its second value.
TEST(RepairCommand, TellsAChunkItsNewestMapDoesNotNameAsWhatItIs)
{
    const std::string tagged = TempName("unnamed_tag"), killed = TempName("unnamed_killed");
    WriteOneFrame(tagged);
    ASSERT_FALSE(::testing::Test::HasFailure());
    for (const std::string value : {"v1-first", "v2-second-write-back"})
        WriteBackTag(tagged, L"Note", value);
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(WriteAndKill(killed, 8, 3, kAfterFrames), 3);
    const Bytes twice = ReadAll(tagged);
    Bytes noMap = ReadAll(killed);
    const Link older = Named(twice, "CustomData|Note!");
    ASSERT_GT(older.at, 0u);
    ASSERT_GT(LastNamed(twice, "CustomData|Note!").at, older.at);
    // The killed writer's file up to the end of its last chunk of one block:
    // as a writer killed inside that chunk leaves it.
    Link small;
    for (const Link& c : Chain(noMap))
        if (c.at > 0 && c.end - c.at <= 4096) small = c;
    ASSERT_GT(small.at, 0u) << "the killed writer's file holds no chunk of one block";
    noMap.resize((size_t)small.at + 4096);

    const std::string notNamed = "does not name does not read (a damaged header); its bytes, perhaps the only copy"
                                 " of what they hold, are kept in the file as they are:";
    const std::string unfinished = "does not name was being written, or not yet confirmed by its writer's close, when"
                                   " the writer stopped (under the unfinished mark), kept in the file as it is:";
    struct Case {
        const char* what;
        const Bytes& file;
        Link chunk;  // the damaged one
        int byte;    // of its magic
        unsigned char value;
        const std::string& told;  // the words after "PATH: 1 chunk its newest map "
    } cases[] = {
        {"the first copy of a tag, its magic damaged", twice, older, 1, 0x00, notNamed},
        {"the first copy of a tag under the unfinished mark", twice, older, 3, 0xF5, unfinished},
        {"a killed writer's last chunk under the unfinished mark", noMap, small, 3, 0xF5, unfinished},
        // An older copy of the tag list no map names: the newest list is
        // filed and is the file's; no list is mended in its place.
        {"the first copy of the tag list, its magic damaged", twice, Named(twice, "CustomData|QorApi_CustomData!"), 1,
         0x00, notNamed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = c.file;
        f[c.chunk.at + (uint64_t)c.byte] = c.value;
        const std::string path = TempName("unnamed_damaged");
        WriteAll(path, f);
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.out.find("its newest map names"), std::string::npos) << r.out;
        // Damage inside the state the map shows, which names chunks past
        // it: no later state.
        EXPECT_EQ(r.out.find("later stretch"), std::string::npos) << r.out;
        EXPECT_EQ(LineOf(r.out, path + ": 1 chunk its newest map"), path + ": 1 chunk its newest map " + c.told)
            << r.out;
        uint64_t length = 0;
        std::memcpy(&length, f.data() + c.chunk.at + 8, 8);
        EXPECT_EQ(LineOf(r.out, "\"" + c.chunk.name + "\""), "\"" + c.chunk.name + "\" at offset " +
                                                                 std::to_string(c.chunk.at) + ", " +
                                                                 std::to_string(length) + " bytes")
            << r.out;
        const Bytes after = ReadAll(path);
        ASSERT_GE(after.size(), c.chunk.end);
        EXPECT_TRUE(std::equal(f.begin() + (std::ptrdiff_t)c.chunk.at, f.begin() + (std::ptrdiff_t)c.chunk.end,
                               after.begin() + (std::ptrdiff_t)c.chunk.at))
            << "written over the chunk that does not read";
        if (&c.file == &twice) {
            const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
            ASSERT_NE(h, 0);
            std::string note(Qor_FileGetCustomDataTag(h, L"Note", nullptr), '\0');
            Qor_FileGetCustomDataTag(h, L"Note", note.data());
            Qor_FileClose(h);
            EXPECT_EQ(note, "v2-second-write-back");
            // The map names every chunk that reads: nothing to repair, and
            // nothing written.
            EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
            EXPECT_EQ(r.out.find("is added to that list"), std::string::npos) << r.out;
            EXPECT_TRUE(after.size() == f.size() && std::equal(f.begin(), f.end(), after.begin()))
                << "the repair wrote a file whose map names every chunk that reads";
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        }
    }
}

// A finished file of five frames (each with its own samples) whose tag Note
// was written back twice, frame 4's name changed by one byte: into frame 3's
// name, or into a frame's name no map has. The chunk is frame 4 with a
// damaged name, and the command says so: a chunk its map names that does not
// read, frame 4 among the frames that do not read, never "a write-back cut
// before its map" (frames are never written back). No frame reads another
// frame's pixels, in the repaired file or the salvaged copy; the repair and
// the salvage exit 1 (the copy is without frame 4), and frame 4's bytes stay
// in the file.
TEST(RepairCommand, AFrameWhoseNameIsDamagedIntoAnothersIsToldAsAChunkThatDoesNotRead)
{
    constexpr u32 frames = 5;
    const std::string written = TempName("frame_name");
    ASSERT_TRUE(WriteSkipping(written, frames, &SkipNone, false));
    for (const std::string value : {"v1-first", "v2-second-write-back"}) {
        const QORFILEHANDLE h = Qor_FileOpenForRead(W(written).c_str());
        ASSERT_NE(h, 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"Note", value.data(), (int)value.size()), 0);
        ASSERT_EQ(Qor_FileClose(h), 0);
    }
    const Bytes whole = ReadAll(written);
    const Link four = Named(whole, "ImageDataSeq|4!");
    ASSERT_GT(four.at, Named(whole, "ImageDataSeq|3!").at);
    const uint64_t digit = four.at + 16 + std::string("ImageDataSeq|").size();
    ASSERT_EQ(whole[digit], '4');
    // Frames 0 to 3 of `path` read with their own samples, frame 4 does not read.
    const auto expectFrames = [&](const std::string& path) {
        const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0) << path;
        QORPICTURE p{};
        ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
        for (u32 n = 0; n < frames; ++n) {
            double info[4];
            const int r = Qor_FileGetImageData(h, n, &p, info);
            size_t wrong = 0;
            for (size_t i = 0; r == 0 && i < p.uiSize; ++i) wrong += static_cast<u8*>(p.pData)[i] != Sample(n, i);
            EXPECT_EQ(wrong, 0u) << "frame " << n << " reads other samples";
            if (n < 4)
                EXPECT_EQ(r, 0) << "frame " << n;
            else
                EXPECT_NE(r, 0) << "frame 4 reads";
        }
        Qor_DestroyPicture(&p);
        Qor_FileClose(h);
    };
    const std::string told = "\"ImageDataSeq|4!\" at offset " + std::to_string(four.at);
    for (const char into : {'3', '9'}) {
        SCOPED_TRACE(std::string("frame 4's name into ImageDataSeq|") + into + "!");
        Bytes f = whole;
        f[digit] = static_cast<unsigned char>(into);
        const std::string path = TempName("frame_name_damaged");
        WriteAll(path, f);
        {
            SCOPED_TRACE("the salvage");
            const std::string out = TempName("frame_name_out");
            std::remove(out.c_str());
            const Outcome r = RunRepair({"--salvage", path, out});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_EQ(r.out.find("write-back"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("1 chunk its newest map names does not read (a damaged header)"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
            EXPECT_EQ(LineOf(r.out, "frames that do not read"), "frames that do not read: 1 (4)") << r.out;
            EXPECT_TRUE(ReadAll(path) == f) << "FILE was changed";
            expectFrames(out);
        }
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_EQ(r.out.find("write-back"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("1 chunk its newest map names does not read (a damaged header)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        EXPECT_EQ(LineOf(r.out, "frames that do not read"), "frames that do not read: 1 (4)") << r.out;
        const Bytes after = ReadAll(path);
        ASSERT_GE(after.size(), four.end);
        EXPECT_TRUE(std::equal(f.begin() + (std::ptrdiff_t)four.at, f.begin() + (std::ptrdiff_t)four.end,
                               after.begin() + (std::ptrdiff_t)four.at))
            << "written over frame 4";
        expectFrames(path);
        // A second run writes nothing.
        const Outcome again = RunRepair({path});
        EXPECT_TRUE(ReadAll(path) == after) << again.out;
        EXPECT_EQ(again.out.find("write-back"), std::string::npos) << again.out;
    }
}

// The tag list a file reads with (empty when it does not open).
std::vector<u32> ListOf(const std::string& path)
{
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    if (h == 0) return {};
    const int size = Qor_FileGetCustomData(h, static_cast<void*>(nullptr));
    std::vector<u32> list(size > 0 ? (size_t)size / 4 : 0);
    if (size > 0) Qor_FileGetCustomData(h, static_cast<void*>(list.data()));
    Qor_FileClose(h);
    return list;
}

// A file of one frame with tags A and B, whose last chunk of B does not
// read: its name field's length one more (one bit: the walk of headers
// sees nothing wrong), or its magic damaged (the chain breaks there). The
// repair files no chunk of B then, and the command lists B no more, in the
// file it repairs and in the copy --salvage makes: OUT lists only the tags
// whose bytes it holds, each reading as written, and a repair of OUT finds
// nothing to do. Where B was written back and its first chunk reads, that
// one is not filed in its place either (beside A it is a state no close
// acknowledged); the library alone, told nothing of which chunks are a
// host's tags, still files it.
TEST(RepairCommand, NoTagIsListedWhoseChunkDoesNotRead)
{
    const std::string alpha = "alpha-bytes", beta = "beta-bytes!", second = "beta-second";
    struct Case {
        const char* what;
        bool writtenBack;                 // B written back once more before the damage
        std::function<void(Bytes&, uint64_t)> damage;  // on the last chunk of B, its header at the offset
        std::vector<std::wstring> listed;  // after the repair and in OUT
    } cases[] = {
        {"its name field's length one more", false, [](Bytes& f, uint64_t at) { f[at + 4] ^= 1; }, {L"A"}},
        {"its magic damaged", false, [](Bytes& f, uint64_t at) { f[at] ^= 0x40; }, {L"A"}},
        {"written back, the later chunk's name field's length one more", true,
         [](Bytes& f, uint64_t at) { f[at + 4] ^= 1; }, {L"A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("unread_tag");
        ASSERT_NO_FATAL_FAILURE(WriteOneFrame(path, [&](QORFILEHANDLE w) {
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"A", alpha.data(), (int)alpha.size()), 0);
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"B", beta.data(), (int)beta.size()), 0);
        }));
        if (c.writtenBack) {
            WriteBackTag(path, L"B", second);
            ASSERT_FALSE(::testing::Test::HasFailure());
        }
        Bytes f = ReadAll(path);
        const Link b = LastNamed(f, "CustomData|B!");
        ASSERT_NE(b.at, 0u);
        c.damage(f, b.at);
        const auto [copy, out] = WriteWithACopy(path, f, "unread_tag");
        const std::string told = "listed no more: \"B\"\n";

        // What the library alone makes of it, without the command's callback.
        const std::string plain = TempName("unread_tag_plain"), plainOut = TempName("unread_tag_plain_out");
        WriteAll(plain, f);
        std::remove(plainOut.c_str());
        for (const std::string& salvage : {std::string(), plainOut}) {
            CKzFileChunker container;
            CKzStringA version;
            container.Initialize_File(W(plain).c_str(), true, false, version);
            CKzFileChunker::SRepairReport report;
            report.wsSalvageTo = W(salvage);
            container.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
            container.Finalize();
        }
        if (c.writtenBack) {
            EXPECT_EQ(TagOf(plain, L"B"), beta) << "the library alone keeps its older copy";
            EXPECT_EQ(TagOf(plainOut, L"B"), beta) << "the library alone keeps its older copy";
        }

        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("\"CustomData|B!\" at offset " + std::to_string(b.at)), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(told), std::string::npos) << r.out;
        EXPECT_EQ(ListOf(path), NameList(c.listed));
        EXPECT_EQ(TagOf(path, L"A"), alpha);
        EXPECT_EQ(TagOf(path, L"B"), "");

        const Outcome s = RunRepair({"--salvage", copy, out});
        // OUT holds no copy of B, which did not read in FILE: what FILE read.
        EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
        EXPECT_EQ(s.out.find("did not read so in"), std::string::npos) << s.out;
        // Told of OUT, whose list it is.
        const size_t saidAt = s.out.find(told), lineAt = s.out.rfind('\n', saidAt);
        EXPECT_TRUE(saidAt != std::string::npos &&
                    s.out.compare(lineAt == std::string::npos ? 0 : lineAt + 1, out.size() + 2, out + ": ") == 0)
            << s.out;
        EXPECT_TRUE(ReadAll(copy) == f) << "FILE was changed";
        EXPECT_EQ(ListOf(out), NameList(c.listed));
        EXPECT_EQ(TagOf(out, L"A"), alpha);
        EXPECT_EQ(TagOf(out, L"B"), "");
        const Bytes salvaged = ReadAll(out);
        const Outcome checked = RunRepair({out});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("nothing to repair"), std::string::npos) << checked.out;
        EXPECT_TRUE(ReadAll(out) == salvaged) << "the salvaged copy was written";
    }
}

// The peak of this process's resident memory (VmHWM), or what it holds now
// (VmRSS), in KiB.
uint64_t MemoryKiB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string k;
    while (status >> k) {
        if (k == key) {
            uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// A killed writer's file of one frame followed by 48 tag lists of 16 MiB
// whose first block alone was written (the rest are holes), and a small
// list last. The command walks the chain's headers for the names the lists
// hold; it keeps the names, never the lists' bytes: its peak of resident
// memory stays within a few MiB of its peak on the file without the lists
// plus what the library's repair alone needs on the file.
TEST(RepairCommand, TagListsOverHolesAreNotHeldByTheWalk)
{
    const std::string bare = TempName("lists_bare"), lists = TempName("lists_over_holes"),
                      alone = TempName("lists_library");
    ASSERT_NO_FATAL_FAILURE(WriteOneFrame(bare));
    Bytes f = ReadAll(bare);
    const Link map = Named(f, "VT5 FILEMAP SIGNATURE NAME 0001!");
    ASSERT_NE(map.at, 0u);
    f.resize(map.at);
    WriteAll(bare, f);
    constexpr uint64_t kList = 16u << 20;
    const auto build = [&](const std::string& path) {
        WriteAll(path, f);
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        uint64_t at = f.size();
        // A one-part chunk whose padded name field ends on a block boundary.
        const auto list = [&](uint64_t length) {
            const std::string name = "CustomData|QorApi_CustomData!";
            unsigned char head[4096] = {};
            const uint32_t magic = 0x0ABECEDAu, field = (uint32_t)(4096 - 16 - length % 4096) % 4096;
            std::memcpy(head, &magic, 4);
            std::memcpy(head + 4, &field, 4);
            std::memcpy(head + 8, &length, 8);
            std::memcpy(head + 16, name.data(), name.size());
            ASSERT_EQ(pwrite(fd, head, sizeof head, (off_t)at), (ssize_t)sizeof head);
            at = (at + 16 + field + length + 4095) / 4096 * 4096;
        };
        for (int k = 0; k < 48; ++k) list(kList);
        list(4);  // names nothing
        ASSERT_EQ(ftruncate(fd, (off_t)at), 0);
        close(fd);
    };
    ASSERT_NO_FATAL_FAILURE(build(lists));
    ASSERT_NO_FATAL_FAILURE(build(alone));
    struct stat st;
    ASSERT_EQ(stat(lists.c_str(), &st), 0);
    ASSERT_GT((uint64_t)st.st_size, 48 * kList);
    if ((uint64_t)st.st_blocks * 512 > 4 * kList) GTEST_SKIP() << "this file system writes holes";

    // The library's repair alone, in a child: what its peak adds to what
    // the child holds at its start.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::ofstream("/proc/self/clear_refs") << "5";
        const uint64_t before = MemoryKiB("VmRSS:");
        CKzFileChunker container;
        CKzStringA version;
        container.Initialize_File(W(alone).c_str(), true, false, version);
        const int r = container.CreateMissingChunkMap(nullptr, nullptr, nullptr);
        container.Finalize();
        const uint64_t peak = MemoryKiB("VmHWM:");
        const uint64_t need = r == KZ_OK && before && peak > before ? peak - before : 0;
        const bool sent = write(fds[1], &need, sizeof need) == (ssize_t)sizeof need;
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    const std::string sent = Drain(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(sent.size(), sizeof(uint64_t));
    uint64_t need = 0;
    std::memcpy(&need, sent.data(), sizeof need);
    if (need == 0) GTEST_SKIP() << "the system keeps no peak of resident memory";

    struct rusage without {}, with {};
    const Outcome r0 = RunRepair({bare}, nullptr, nullptr, &without);
    EXPECT_EQ(r0.exitCode, 0) << r0.out << r0.err;
    const Outcome r = RunRepair({lists}, nullptr, nullptr, &with);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(lists + ": chunk map rebuilt (0)\n"), std::string::npos) << r.out;
    EXPECT_LE((uint64_t)with.ru_maxrss, (uint64_t)without.ru_maxrss + need + 8 * 1024)
        << "KiB at its peak; " << without.ru_maxrss << " KiB without the lists, the library's repair needs " << need
        << " KiB";
}

// One chunk as a writer lays it out on the chain: its name field padded
// so that the chunk ends on a block boundary.
Bytes OneChunk(const std::string& name, const Bytes& data)
{
    const uint64_t whole = (16 + name.size() + data.size() + 4095) / 4096 * 4096;
    const uint32_t magic = 0x0ABECEDAu, field = (uint32_t)(whole - 16 - data.size());
    const uint64_t length = data.size();
    Bytes c((size_t)whole, 0);
    std::memcpy(c.data(), &magic, 4);
    std::memcpy(c.data() + 4, &field, 4);
    std::memcpy(c.data() + 8, &length, 8);
    std::memcpy(c.data() + 16, name.data(), name.size());
    if (!data.empty()) std::memcpy(c.data() + 16 + field, data.data(), data.size());
    return c;
}

// What the command reads on a killed writer's file of many frames is what
// the library's repair reads there, plus one open of the repaired file and
// the reading of its frames, plus what the command reads to start (its
// run with --help), and a few calls and a block besides: no walk of the
// chain's headers of its own (a read per chunk, and the writer's zeros
// after them a header at a time), no second open of the repaired file (a
// few reads per frame), and, where the tag list it files names tags the
// file does not hold, no chunk read whole to mend it (a read per chunk).
TEST(RepairCommand, ReadsWhatTheLibrarysRepairAndOneListingOfItsFramesRead)
{
    Reads help;
    ASSERT_EQ(RunRepair({"--help"}, nullptr, nullptr, nullptr, &help).exitCode, 0);
    if (!help.counted) GTEST_SKIP() << "the system keeps no count of what a process reads";
    constexpr u32 kFrames = 150;
    // What a sanitizer's run may read besides (its look at the process's
    // mappings as it ends): far below a read per frame.
    constexpr uint64_t kFewCalls = 16, kBlocks = 4 * 4096;
    struct Case {
        const char* what;
        u32 bits;
        bool list;  // a tag list after the frames that names two tags the file does not hold
    } cases[] = {
        {"8-bit frames", 8, false},
        {"16-bit frames", 16, false},
        {"a tag list that needs mending", 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("reads"), plain = TempName("reads_plain");
        ASSERT_EQ(WriteAndKill(path, c.bits, kFrames, kAfterFrames), (int)kFrames);
        Bytes f = ReadAll(path);
        if (c.list) {
            const std::vector<Link> chain = Chain(f);
            ASSERT_FALSE(chain.empty());
            f.resize((size_t)((chain.back().end + 4095) / 4096 * 4096));
            const std::vector<u32> names = NameList({L"Stage", L"Gone1", L"Gone2"});
            const Bytes list((const u8*)names.data(), (const u8*)(names.data() + names.size()));
            for (const Bytes& chunk : {OneChunk("CustomData|QorApi_CustomData!", list),
                                       OneChunk("CustomData|Stage!", Bytes{'1', '2', '.', '5'})})
                f.insert(f.end(), chunk.begin(), chunk.end());
            // The zeros a writer grows its file by.
            f.resize(f.size() + 8 * 4096, 0);
        }
        WriteAll(path, f);
        WriteAll(plain, f);

        // The library's repair, and the reading of the repaired file's
        // frames as the command lists them, in this process.
        const Reads before = ReadsOf("self");
        {
            CKzFileChunker container;
            CKzStringA version;
            ASSERT_EQ(container.Initialize_File(W(plain).c_str(), true, false, version), KZ_ERR_NOT_FOUND);
            CKzFileChunker::SRepairReport report;
            ASSERT_EQ(container.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_OK);
            container.Finalize();
        }
        {
            const QORFILEHANDLE h = Qor_FileOpenForRead(W(plain).c_str());
            ASSERT_NE(h, 0);
            QORATTRIBUTES a{};
            ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
            ASSERT_EQ(a.uiSequenceCount, kFrames);
            QORMETADATA_DESC* md = new QORMETADATA_DESC();
            Qor_FileGetMetadata(h, md);
            delete md;
            QORPICTURE p{};
            ASSERT_NE(Qor_InitPicture(&p, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp), 0u);
            for (u32 frame = 0; frame < a.uiSequenceCount; ++frame) {
                double info[4] = {};
                EXPECT_EQ(Qor_FileGetImageData(h, frame, &p, info), 0);
            }
            Qor_DestroyPicture(&p);
            EXPECT_EQ(Qor_FileClose(h), 0);
        }
        const Reads after = ReadsOf("self");
        ASSERT_TRUE(before.counted && after.counted);

        Reads command;
        const Outcome r = RunRepair({path}, nullptr, nullptr, nullptr, &command);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(path + ": chunk map rebuilt (0)\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("listed no more") != std::string::npos, c.list) << r.out;
        ASSERT_TRUE(command.counted);
        const uint64_t calls = help.calls + (after.calls - before.calls);
        const uint64_t bytes = help.bytes + (after.bytes - before.bytes);
        EXPECT_LE(command.calls, calls + kFewCalls)
            << "read calls; the library's repair and a listing take " << after.calls - before.calls
            << ", the command's start " << help.calls;
        EXPECT_LE(command.bytes, bytes + kBlocks)
            << "bytes read; the library's repair and a listing take " << after.bytes - before.bytes
            << ", the command's start " << help.bytes;
    }
}


// Three frames and tags A (100 bytes), B (200) and C (300) set by the write
// handle before its close, which stores them, then their list; `second`
// (when not empty) written back after the close, to tag `secondTag`.
void WriteTagged(const std::string& path, const wchar_t* secondTag = nullptr, const std::string& second = "")
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    ASSERT_TRUE(AppendThreeFrames(w));
    for (const wchar_t* tag : {L"A", L"B", L"C"}) {
        const std::string bytes(tag[0] == L'A' ? 100 : tag[0] == L'B' ? 200 : 300, (char)tag[0]);
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, tag, bytes.data(), (int)bytes.size()), 0);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
    if (secondTag) WriteBackTag(path, secondTag, second);
}

// The tag names a file lists, sorted (empty when it does not open).
std::vector<std::wstring> ListedNames(const std::string& path)
{
    const std::vector<u32> list = ListOf(path);
    std::vector<std::wstring> names;
    std::wstring name;
    for (const u32 c : list) {
        if (c) {
            name += (wchar_t)c;
        } else if (!name.empty()) {
            names.push_back(name);
            name.clear();
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A tag Note set by the close and written back twice, then a tag B written
// back: the newest chunk of Note, of the attributes or of the tag list
// damaged (its magic, a byte of its name, its block zeroed), or of Note and
// the list together. Note's older chunks are never filed in its place:
// beside the newest state's other chunks that older value is a state no
// close acknowledged. Note is left out of the repaired file and of the
// salvaged copy, listed no more, and told as in neither, to be set again;
// the repair exits 1, and its second run writes nothing and tells Note the
// same. The attributes' older copy is still filed (the file opens), and the
// list is mended from its older copy and the tags filed after it, naming
// no tag left out.
TEST(RepairCommand, ATagWhoseNewestChunkDoesNotReadKeepsNoOlderValue)
{
    const std::string alpha = "alpha", beta = "beta-bytes", second = "note-second-write-back!";
    const std::string note = "CustomData|Note!", attributes = "ImageAttributesLV!",
                      list = "CustomData|QorApi_CustomData!";
    struct Damage {
        const char* what;
        std::function<void(Bytes&, uint64_t)> apply;
    } damages[] = {
        {"magic", [](Bytes& f, uint64_t at) { f[at] ^= 0x40; }},
        {"name byte", [](Bytes& f, uint64_t at) { f[at + 16 + 2] ^= 1; }},
        {"block zeroed",
         [](Bytes& f, uint64_t at) {
             std::fill(f.begin() + (std::ptrdiff_t)at, f.begin() + (std::ptrdiff_t)at + 4096, 0);
         }},
    };
    struct Case {
        const char* what;
        std::vector<std::string> damaged;  // the newest chunk of each, in the order they are told
        std::vector<std::wstring> listed;  // after the repair, and in OUT
        int salvageExit;                   // 1 where FILE's list does not read: OUT lists more than FILE read
    } cases[] = {
        {"Note", {note}, {L"A", L"B"}, 0},
        {"the attributes", {attributes}, {L"A", L"B", L"Note"}, 0},
        {"the list", {list}, {L"A", L"B", L"Note"}, 1},
        {"Note and the list", {list, note}, {L"A", L"B"}, 1},
    };
    for (const Damage& d : damages)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + d.what);
            const std::string path = TempName("no_older");
            ASSERT_NO_FATAL_FAILURE(WriteOneFrame(path, [&](QORFILEHANDLE w) {
                ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"A", alpha.data(), (int)alpha.size()), 0);
                ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"Note", "close", 5), 0);
            }));
            ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Note", "note-first"));
            ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Note", second));
            ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"B", beta));
            Bytes f = ReadAll(path);
            // What a run tells of each damaged chunk ("%s": where the copy
            // filed in its place is, for the salvage).
            std::string unread;
            std::vector<Link> hit;
            for (const std::string& name : c.damaged) {
                const Link newest = LastNamed(f, name);
                hit.push_back(newest);
                ASSERT_NE(newest.at, Named(f, name).at) << name << " has an older copy";
                uint64_t length = 0;
                std::memcpy(&length, f.data() + newest.at + 8, 8);
                // The copy before the newest one.
                uint64_t before = 0;
                for (const Link& l : Chain(f))
                    if (l.name == name && l.at < newest.at) before = l.at;
                unread += "  \"" + name + "\" at offset " + std::to_string(newest.at) + ", " + std::to_string(length) +
                          " bytes";
                if (name == attributes)
                    unread += "; an older copy, at offset " + std::to_string(before) + ", is filed in its place%s";
                if (name == list)
                    unread += "; a list of the names of the older copy, at offset " + std::to_string(before) +
                              ", and of the tags filed after it, is filed in its place%s";
                unread += "\n";
            }
            for (const Link& l : hit) d.apply(f, l.at);
            const bool noteLost = std::count(c.damaged.begin(), c.damaged.end(), note) == 1;
            const auto lostLine = [&](const std::string& file) {
                return file + ": 1 tag among them is in neither the repaired file nor a salvaged copy (no older copy of"
                              " it is filed: beside the newest state's other tags it would be a state no close"
                              " acknowledged); set it again: \"Note\"\n";
            };
            // The lines a run on `file` tells them in, and Note as lost.
            const auto lines = [&](const std::string& file, const std::string& into) {
                std::string out = file + (c.damaged.size() == 1 ? ": 1 chunk its newest map names does not read (a damaged"
                                                                  " header), kept in the file as it is:\n"
                                                                : ": 2 chunks its newest map names do not read (a damaged"
                                                                  " header), kept in the file as they are:\n");
                size_t at = 0;
                for (size_t next; (next = unread.find("%s", at)) != std::string::npos; at = next + 2)
                    out += unread.substr(at, next - at) + into;
                out += unread.substr(at);
                return noteLost ? out + lostLine(file) : out;
            };
            const auto [copy, out] = WriteWithACopy(path, f, "no_older");

            const Outcome r = RunRepair({path});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(lines(path, "")), std::string::npos) << r.out;
            EXPECT_EQ(ListedNames(path), c.listed) << r.out;
            EXPECT_EQ(TagOf(path, L"A"), alpha);
            EXPECT_EQ(TagOf(path, L"B"), beta);
            EXPECT_EQ(TagOf(path, L"Note"), noteLost ? "" : second) << "never an older value";
            const Bytes after = ReadAll(path);
            const Outcome again = RunRepair({path});
            EXPECT_TRUE(ReadAll(path) == after) << "a second run wrote: " << again.out;
            EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
            // Note told as the first run told it (the list's and the
            // attributes' older copies are filed: a repair's map names them).
            if (noteLost) {
                const std::string entry = unread.substr(unread.find("  \"" + note));
                EXPECT_NE(again.out.find(": 1 chunk its newest map names does not read (a damaged header), kept in the file"
                                         " as it is:\n" + entry + lostLine(path)),
                          std::string::npos)
                    << again.out;
            }

            const Outcome s = RunRepair({"--salvage", copy, out});
            EXPECT_EQ(s.exitCode, c.salvageExit) << s.out << s.err;
            EXPECT_NE(s.out.find(lines(copy, " in " + out)), std::string::npos) << s.out;
            EXPECT_TRUE(ReadAll(copy) == f) << "FILE was changed";
            EXPECT_EQ(ListedNames(out), c.listed) << s.out;
            EXPECT_EQ(TagOf(out, L"Note"), noteLost ? "" : second) << "never an older value";
            EXPECT_EQ(TagOf(out, L"B"), beta);
        }
}

// As above, Note's newest chunk damaged (its magic, or its data length one
// less), then a write-back of New killed before each of its calls in turn. The repair leaves Note out, and
// mends the list after New's chunk where the write-back left it before its
// map; its second run writes nothing: it files neither Note's older value
// nor New, which no map names (a cut write-back's, whatever lies after it).
TEST(RepairCommand, ATagLeftOutBesideAKilledWriteBackStaysOutOnTheSecondRun)
{
    struct Damage {
        const char* what;
        std::function<void(Bytes&, uint64_t)> apply;
    } damages[] = {
        {"magic", [](Bytes& f, uint64_t at) { f[at] ^= 0x40; }},
        {"data length one less", [](Bytes& f, uint64_t at) { --f[at + 8]; }},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        const std::string path = TempName("no_older_killed");
        ASSERT_NO_FATAL_FAILURE(WriteOneFrame(path, [&](QORFILEHANDLE w) {
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"A", "alpha", 5), 0);
            ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"Note", "close", 5), 0);
        }));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Note", "note-first"));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Note", "note-second"));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"B", "beta"));
        Bytes f = ReadAll(path);
        const Link note = LastNamed(f, "CustomData|Note!");
        ASSERT_NE(note.at, Named(f, "CustomData|Note!").at);
        d.apply(f, note.at);
        WriteAll(path, f);
        writeback_replay::SteppedWriteBack writer(W(path), capitest::Tags{{L"New", capitest::Bytes(90, 'n')}});
        int kills = 0;
        while (writer.Next() && writer.calls() <= 64) {
            SCOPED_TRACE("killed before call " + std::to_string(writer.calls() - 1));
            const std::string killed = TempName("no_older_killed_at");
            WriteAll(killed, ReadAll(path));
            const Outcome r = RunRepair({killed});
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_EQ(TagOf(killed, L"Note"), "") << r.out;
            EXPECT_EQ(TagOf(killed, L"B"), "beta") << r.out;
            const Bytes after = ReadAll(killed);
            const Outcome again = RunRepair({killed});
            EXPECT_TRUE(ReadAll(killed) == after) << "a second run wrote: " << r.out << again.out;
            EXPECT_EQ(TagOf(killed, L"Note"), "");
            ++kills;
        }
        EXPECT_GT(kills, 3);
    }
}

// Files whose damage takes a tag list, or a tag, out of what the repair
// files: C's last chunk with a name field or a data length one more (its
// header then claims the first byte of the list's block after it), the
// list's header with a name field one more where a write-back of Second
// left a second list after the first, or where the close's list is the
// only one, and C's written-back chunk with a name field one more. No tag
// whose chunk reads is dropped without a word: the repaired file and the
// salvaged copy list every tag they file whose listing the file vouches
// for (the older list, and the tags whose chunks lie after it), and where
// no list is filed, the tags filed, told as listed from their chunks
// alone (the salvaged copy holds a list where the open read it).
// --salvage exits 0 with every tag that read in FILE listed; a file the
// repair leaves as it was for a chunk that does not read is told the
// salvage; where an older copy of a tag is filed in place of one that does
// not read, the salvage says so as the repair does, and names the tags it
// adds to the older list (their chunks lie after it) as the repair does.
TEST(RepairCommand, NoTagThatReadIsDroppedWithoutAWord)
{
    const auto one = [](Bytes& f, uint64_t at, size_t field) { f[at + field] ^= 1; };
    const auto longer = [](Bytes& f, uint64_t at) {
        uint64_t length = 0;
        std::memcpy(&length, f.data() + at + 8, 8);
        ++length;
        std::memcpy(f.data() + at + 8, &length, 8);
    };
    const std::string list = "CustomData|QorApi_CustomData!";
    const std::vector<std::wstring> abc = {L"A", L"B", L"C"}, ab = {L"A", L"B"},
                                    abcSecond = {L"A", L"B", L"C", L"Second"};
    struct Case {
        const char* what;
        const wchar_t* writtenBack;  // the tag written back after the close (null: none)
        const char* damaged;         // the chunk damaged (its last copy)
        std::function<void(Bytes&, uint64_t)> damage;
        bool repaired;                        // the repair writes a map
        std::vector<std::wstring> listed;     // listed after the repair (where it writes) and in OUT
        std::string fromChunks;               // the names told as listed from their chunks alone
        bool olderFiled;                      // an older copy of the damaged chunk is filed in its place
        std::string added = "";               // the names told as added after those of the list filed
    } cases[] = {
        // The list lies where the repair may file nothing, and the open
        // reads it there: the copy holds it there, and it vouches for A and B.
        {"C's name field one more", nullptr, "CustomData|C!", [&](Bytes& f, uint64_t at) { one(f, at, 4); }, false, ab,
         "", false},
        {"C's data length one more", nullptr, "CustomData|C!", longer, false, ab, "", false},
        {"the second list's name field one more", L"Second", list.c_str(),
         [&](Bytes& f, uint64_t at) { one(f, at, 4); }, true, abcSecond, "", true, "\"Second\""},
        {"the only list's name field one more", nullptr, list.c_str(), [&](Bytes& f, uint64_t at) { one(f, at, 4); },
         true, abc, "\"A\", \"B\", \"C\"", false},
        // C's older copy is not filed in its place: beside the state that
        // wrote C again it is one no close acknowledged.
        {"C written back, its later chunk's name field one more", L"C", "CustomData|C!",
         [&](Bytes& f, uint64_t at) { one(f, at, 4); }, true, ab, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("tag_words");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path, c.writtenBack, "second-value"));
        Bytes f = ReadAll(path);
        const Link damaged = LastNamed(f, c.damaged);
        ASSERT_NE(damaged.at, 0u);
        uint32_t field = 0;
        std::memcpy(&field, f.data() + damaged.at + 4, 4);
        ASSERT_EQ(field % 2, 0u);
        c.damage(f, damaged.at);
        const auto [copy, out] = WriteWithACopy(path, f, "tag_words");
        // The list's older copy is mended with the tags filed after it: the
        // mended list takes the place, and the words say so.
        const std::string offset = std::to_string(Named(f, c.damaged).at);
        const std::string older = c.damaged == list ? "a list of the names of the older copy, at offset " + offset +
                                                          ", and of the tags filed after it, is filed in its place"
                                                    : "an older copy, at offset " + offset + ", is filed in its place";

        {
            SCOPED_TRACE("the salvage");
            const Outcome s = RunRepair({"--salvage", copy, out});
            // Where FILE's list does not read, its open lists no tag, and
            // OUT lists more than FILE read: named, exit 1. So where an
            // older copy of a tag whose newest chunk does not read in FILE
            // is filed in its place.
            const bool more = c.damaged == list || c.olderFiled;
            EXPECT_EQ(s.exitCode, more ? 1 : 0) << s.out << s.err;
            EXPECT_EQ(s.out.find("did not read so in") != std::string::npos, more) << s.out;
            EXPECT_TRUE(ReadAll(copy) == f) << "FILE was changed";
            EXPECT_EQ(ListedNames(out), c.listed) << s.out;
            EXPECT_EQ(s.out.find("listed from") != std::string::npos, !c.fromChunks.empty()) << s.out;
            if (!c.fromChunks.empty())
                EXPECT_NE(s.out.find(c.fromChunks + "\n"), std::string::npos) << s.out;
            EXPECT_EQ(s.out.find(older) != std::string::npos, c.olderFiled) << s.out;
            EXPECT_EQ(s.out.find("added to that list") != std::string::npos, !c.added.empty()) << s.out;
            if (!c.added.empty()) EXPECT_NE(s.out.find(c.added + "\n"), std::string::npos) << s.out;
            for (const std::wstring& tag : c.listed)
                EXPECT_FALSE(TagOf(out, tag.c_str()).empty()) << "an empty tag listed";
        }

        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        if (!c.repaired) {
            EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";
            EXPECT_NE(r.out.find("vt5-repair --salvage " + path + " OUT.vt5"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(ListedNames(path), c.listed) << r.out;
        EXPECT_EQ(r.out.find("listed from") != std::string::npos, !c.fromChunks.empty()) << r.out;
        EXPECT_EQ(r.out.find(older) != std::string::npos, c.olderFiled) << r.out;
        EXPECT_EQ(r.out.find("added to that list") != std::string::npos, !c.added.empty()) << r.out;
        if (!c.added.empty()) EXPECT_NE(r.out.find(c.added + "\n"), std::string::npos) << r.out;
        for (const std::wstring& tag : c.listed) EXPECT_FALSE(TagOf(path, tag.c_str()).empty()) << "an empty tag";
        // A second run writes nothing.
        const Bytes after = ReadAll(path);
        // The file the repair made comes clean: nothing written, exit 0.
        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_TRUE(ReadAll(path) == after) << again.out;
    }
}

// A close cut between the tags and their list: the file cut after C's
// chunk, or after B's, no list and no map. The repair lists no tag (no list
// vouches for any), and names each tag whose chunk it files that is listed
// nowhere; a host set them, so the run is no success (exit 1).
TEST(RepairCommand, NamesTheTagsItFilesThatNoListNames)
{
    struct Case {
        const char* cutAfter;
        std::string told;
    } cases[] = {
        {"CustomData|C!", "3 tags whose chunks it holds are listed nowhere"},
        {"CustomData|B!", "2 tags whose chunks it holds are listed nowhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cutAfter);
        const std::string path = TempName("tags_cut");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        Bytes f = ReadAll(path);
        const Link cut = Named(f, c.cutAfter);
        ASSERT_NE(cut.at, 0u);
        f.resize((cut.end + 4095) / 4096 * 4096);
        WriteAll(path, f);
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(path + ": " + c.told), std::string::npos) << r.out;
        EXPECT_TRUE(ListedNames(path).empty());
    }
}


// ---- The salvage gives each tag as the file read it -------------------------

// The bytes of tag `tag` of `size` bytes as WriteTags sets it, or a later
// write-back of it (`round` 1).
std::string TagBytes(const std::wstring& tag, size_t size, int round = 0)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = (char)(tag[0] * 7 + round * 91 + i * 13 + (i >> 8));
    return bytes;
}

// Three frames and the tags (name, size) set by the write handle before
// its close.
void WriteTags(const std::string& path, const std::vector<std::pair<std::wstring, size_t>>& tags)
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    ASSERT_TRUE(AppendThreeFrames(w));
    for (const auto& [tag, size] : tags) {
        const std::string bytes = TagBytes(tag, size);
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, tag.c_str(), bytes.data(), (int)bytes.size()), 0);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// Each tag the file lists that reads, with the bytes it reads (as a host
// opens the file: its list, then each tag); empty when it does not open.
std::vector<std::pair<std::wstring, std::string>> TagsRead(const std::string& path)
{
    std::vector<std::pair<std::wstring, std::string>> read;
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    if (h == 0) return read;
    Qor_FileClose(h);
    for (const std::wstring& tag : ListedNames(path)) {
        const std::string bytes = TagOf(path, tag.c_str());
        if (!bytes.empty()) read.emplace_back(tag, bytes);
    }
    return read;
}

// The tag chunk `chunk`'s data length (its last copy) raised by `by`.
void RaiseLength(const std::string& path, const std::string& chunk, uint64_t by)
{
    Bytes f = ReadAll(path);
    const Link l = LastNamed(f, chunk);
    ASSERT_NE(l.at, 0u);
    uint64_t length = 0;
    std::memcpy(&length, f.data() + l.at + 8, 8);
    length += by;
    std::memcpy(f.data() + l.at + 8, &length, 8);
    WriteAll(path, f);
}

// A write-back that sets A to 150 bytes and adds D (40), then closes, after
// which the open reads that A (`killed` false); or a child's that writes
// A's chunk and is killed before its map (`killed` true).
void WriteBackAAndD(const std::string& path, bool killed)
{
    const std::string a = TagBytes(L"A", 150, 1), d = TagBytes(L"D", 40, 1);
    if (!killed) {
        const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
        ASSERT_NE(h, 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"A", a.data(), (int)a.size()), 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"D", d.data(), (int)d.size()), 0);
        ASSERT_EQ(Qor_FileClose(h), 0);
        ASSERT_EQ(TagOf(path, L"A"), a);
        return;
    }
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        CKzFileChunker c;
        CKzStringA v;
        if (c.Initialize_File(W(path).c_str(), false, true, v) != 0) _exit(2);
        if (c.SetChunk(a.data(), (unsigned)a.size(), "CustomData|A!") != 0) _exit(3);
        raise(SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
}

// A file of tags A (100 bytes), B (5,000) and C (300) with a tag chunk's
// data length raised: by a MiB on B before a write-back that sets A to 150
// bytes and adds D (the open reads the write-back's A), or by a few bytes on
// A or B, still inside its block (the open still reads every other tag).
// The salvaged copy gives every tag that read in FILE with the bytes it read
// there, and the command exits 0. A write-back of A cut before its map: the
// open reads the older A, the copy takes the later one, and the command
// exits 1 and names A with what OUT holds. FILE is never written.
TEST(RepairCommand, ASalvageGivesEveryTagAsTheFileReadIt)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
        int exitCode;
        std::string told;  // a line of the words ("" for none of a tag that differs)
    } cases[] = {
        {"B raised by a MiB, then A and D written back",
         [](const std::string& p) {
             RaiseLength(p, "CustomData|B!", 1 << 20);
             WriteBackAAndD(p, false);
         },
         0, ""},
        {"A raised by 1", [](const std::string& p) { RaiseLength(p, "CustomData|A!", 1); }, 0, ""},
        {"B raised by 1", [](const std::string& p) { RaiseLength(p, "CustomData|B!", 1); }, 0, ""},
        {"A raised by 16", [](const std::string& p) { RaiseLength(p, "CustomData|A!", 16); }, 0, ""},
        {"A written back by a writer killed before its map", [](const std::string& p) { WriteBackAAndD(p, true); },
         1, "  tag \"A\": it holds a newer value of 150 bytes (FILE read 100 bytes)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("salvage_tags");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 100}, {L"B", 5000}, {L"C", 300}}));
        ASSERT_NO_FATAL_FAILURE(c.damage(path));
        const Bytes f = ReadAll(path);
        const auto read = TagsRead(path);
        ASSERT_FALSE(read.empty());
        const std::string out = TempName("salvage_tags_out");
        std::remove(out.c_str());
        const Outcome s = RunRepair({"--salvage", path, out});
        EXPECT_EQ(s.exitCode, c.exitCode) << s.out << s.err;
        EXPECT_TRUE(ReadAll(path) == f) << "FILE was changed";
        std::string told = s.out;
        for (size_t at; (at = told.find(path)) != std::string::npos;) told.replace(at, path.size(), "FILE");
        EXPECT_EQ(told.find("does not read the same") != std::string::npos, !c.told.empty()) << s.out;
        if (!c.told.empty()) EXPECT_NE(told.find(c.told), std::string::npos) << s.out;
        for (const auto& [tag, bytes] : read)
            if (c.told.find("tag \"" + std::string(tag.begin(), tag.end()) + "\"") == std::string::npos)
                EXPECT_TRUE(TagOf(out, tag.c_str()) == bytes)
                    << "tag " << std::string(tag.begin(), tag.end()) << ": " << TagOf(out, tag.c_str()).size()
                    << " bytes in OUT, " << bytes.size() << " in FILE\n"
                    << s.out << s.err;
    }
}

// A write-back of tags A, B and C's file killed after each of its writes
// before its map (and inside each, half of it written): the salvage takes
// the chunks the repair leaves out, and where those are tags of the
// write-back that FILE never listed, OUT lists them too (its list mended:
// they lie after the list it files). Exit 0 only where OUT lists the tags
// FILE read, each with the bytes FILE read; else OUT's extra tags are named.
TEST(RepairCommand, ASalvageOfAKilledWriteBackExitsZeroOnlyWhereOutListsWhatFileRead)
{
    namespace wr = writeback_replay;
    struct Case {
        const char* what;
        std::vector<std::pair<std::wstring, size_t>> set;
    } cases[] = {
        {"A 100 -> 150, new tag D", {{L"A", 150}, {L"D", 40}}},
        {"new tags D and E, E of several blocks", {{L"D", 40}, {L"E", 9000}}},
    };
    size_t states = 0, zero = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("salvage_killed");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 100}, {L"B", 5000}, {L"C", 300}}));
        const Bytes base = ReadAll(path);
        std::vector<wr::Step> steps;
        {
            const wr::Recording rec;
            const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
            ASSERT_NE(h, 0);
            for (const auto& [tag, size] : c.set) {
                const std::string bytes = TagBytes(tag, size, 1);
                ASSERT_EQ(Qor_FileSetCustomDataTag(h, tag.c_str(), bytes.data(), (int)bytes.size()), 0);
            }
            ASSERT_EQ(Qor_FileClose(h), 0);
            steps = wr::g_steps;
        }
        size_t map = steps.size();
        for (size_t i = 0; i < steps.size() && map == steps.size(); ++i)
            if (steps[i].kind == wr::Kind::kWrite && steps[i].bytes.size() >= 48 &&
                std::memcmp(steps[i].bytes.data() + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0)
                map = i;
        ASSERT_LT(map, steps.size());
        for (size_t n = 0; n <= map; ++n)
            for (const bool half : {false, true}) {
                if (half && (n == map || steps[n].kind != wr::Kind::kWrite)) continue;
                SCOPED_TRACE("killed after " + std::to_string(n) + " steps" + (half ? " and half a write" : ""));
                const Bytes f = wr::Replay(base, steps, n, half ? steps[n].bytes.size() / 2 + 1 : 0);
                WriteAll(path, f);
                auto read = TagsRead(path);
                const std::string out = TempName("salvage_killed_out");
                std::remove(out.c_str());
                const Outcome s = RunRepair({"--salvage", path, out});
                ++states;
                ASSERT_TRUE(ReadAll(path) == f) << "FILE was changed";
                auto held = TagsRead(out);
                std::sort(read.begin(), read.end());
                std::sort(held.begin(), held.end());
                if (s.exitCode == 0) {
                    ++zero;
                    EXPECT_TRUE(held == read) << "exit 0, and OUT lists " << held.size() << " tags, FILE read "
                                              << read.size() << "\n" << s.out << s.err;
                } else {
                    EXPECT_EQ(s.exitCode, 1) << s.out << s.err;
                    // Each tag OUT lists beyond what FILE read is named.
                    for (const auto& [tag, bytes] : held)
                        if (std::none_of(read.begin(), read.end(), [&](const auto& r) { return r.first == tag; }))
                            EXPECT_NE(s.out.find("tag \"" + std::string(tag.begin(), tag.end()) + "\": a value of " +
                                                 std::to_string(bytes.size()) + " bytes"),
                                      std::string::npos)
                                << s.out;
                }
                std::remove(out.c_str());
            }
    }
    EXPECT_GT(zero, 0u);
    EXPECT_LT(zero, states);
}

// The steps of a read handle's write-back of `set` (name, size; the bytes
// TagBytes gives for round 1) on path, its syncs recorded; the write-back
// must succeed (call it in ASSERT_NO_FATAL_FAILURE).
void RecordTagWriteBack(const std::string& path, const std::vector<std::pair<std::wstring, size_t>>& set,
                        std::vector<writeback_replay::Step>& steps)
{
    namespace wr = writeback_replay;
    const wr::Recording rec(wr::Syncs::kRecorded);
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0);
    for (const auto& [tag, size] : set) {
        const std::string bytes = TagBytes(tag, size, 1);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, tag.c_str(), bytes.data(), (int)bytes.size()), 0);
    }
    ASSERT_EQ(Qor_FileClose(h), 0);
    steps = wr::g_steps;
}

// The first step that writes the header of chunk `name` (steps.size() when
// none does).
size_t HeaderStep(const std::vector<writeback_replay::Step>& steps, const std::string& name)
{
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == writeback_replay::Kind::kWrite && steps[i].bytes.size() >= 16 + name.size() &&
            std::memcmp(steps[i].bytes.data() + 16, name.data(), name.size()) == 0)
            return i;
    return steps.size();
}

// A write-back (A 100 -> 300 bytes, new C of 5,000 bytes, new D) grows the
// file, writes its tags (C under the mark, then C's magic) and its list,
// then syncs before its map. A power loss before that sync that undoes the
// growth (the file as long as the writes that reached it make it) and
// keeps the tags, with a block of C's, D's or the list's lost (zeros): the
// open refuses or shows the file before the write-back. The repair lists
// only tags a finished write's map names: A 100, B, never C or D (no close
// acknowledged them; a block of C lost reads zeros), and the run that
// leaves them out of the list names them and exits 1. So does the salvage
// of such a file for the tags its copy lists beyond those.
TEST(RepairCommand, APowerLossThatUndoesAWriteBacksGrowthListsNoTagItsMapNeverNamed)
{
    namespace wr = writeback_replay;
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, u64>> lost;  // blocks lost: the chunk, its block
        bool opens;                                     // the open shows the file before the write-back
    } cases[] = {
        {"no block lost", {}, false},
        {"C's second block lost", {{"CustomData|C!", 1}}, false},
        {"D's block lost", {{"CustomData|D!", 0}}, false},
        {"C's second block and D's lost", {{"CustomData|C!", 1}, {"CustomData|D!", 0}}, false},
        {"the list's block lost", {{"CustomData|QorApi_CustomData!", 0}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("growth_lost");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 100}, {L"B", 200}}));
        const auto before = TagsRead(path);
        const Bytes base = ReadAll(path);
        std::vector<wr::Step> steps;
        ASSERT_NO_FATAL_FAILURE(RecordTagWriteBack(path, {{L"A", 300}, {L"C", 5000}, {L"D", 40}}, steps));
        Bytes f = base;
        for (const wr::Step& s : steps) {
            if (s.kind == wr::Kind::kSync) break;
            if (s.kind == wr::Kind::kWrite) f = wr::Replay(f, {s}, 1);
        }
        ASSERT_GT(f.size(), base.size());
        for (const auto& [chunk, block] : c.lost) {
            const size_t at = HeaderStep(steps, chunk);
            ASSERT_LT(at, steps.size()) << chunk;
            const u64 from = steps[at].offset + block * 4096;
            ASSERT_GE(from, base.size());
            for (u64 i = from; i < from + 4096 && i < f.size(); ++i) f[i] = 0;
        }
        const auto [copy, out] = WriteWithACopy(path, f, "growth_lost");
        ASSERT_EQ(TagsRead(path) == before, c.opens);

        const Outcome r = RunRepair({path});
        EXPECT_TRUE(TagsRead(path) == before) << "the repaired file lists other tags than A 100, B\n" << r.out;
        if (!c.opens) {
            EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
            EXPECT_NE(r.out.find(" left out of that list: no map of a finished write names"), std::string::npos)
                << r.out;
        }
        const Outcome s = RunRepair({"--salvage", copy, out});
        EXPECT_EQ(s.exitCode, 1) << s.out << s.err;
        for (const auto& [tag, bytes] : TagsRead(out))
            if (std::find(before.begin(), before.end(), std::make_pair(tag, bytes)) == before.end())
                EXPECT_NE(s.out.find("  tag \"" + std::string(tag.begin(), tag.end()) + "\": "), std::string::npos)
                    << s.out;
    }
}

// A finished file whose tags A (5,000 bytes), B (70,000) and C (100) were
// set on its write handle, copied, the copy cut inside one of its tags:
// its list and map are gone, and the tags before the cut read whole. The
// repair and the salvage do not list them (no list vouches for them) and
// name each, and neither exits 0: the host set them, and a host reading
// the repaired file sees none.
TEST(RepairCommand, ACopyCutInsideACloseTagIsNoSuccessWhileAWholeTagIsUnlisted)
{
    struct Case {
        const char* what;
        const char* chunk;  // the chunk the copy is cut inside
        uint64_t into;      // this far into it
        std::string told;   // the tags told as listed nowhere
    } cases[] = {
        {"cut 30,000 bytes into B", "CustomData|B!", 30000, "1 tag whose chunk it holds is listed nowhere"},
        {"cut 2,000 bytes into C", "CustomData|C!", 2000, "2 tags whose chunks it holds are listed nowhere"},
        {"cut 3,000 bytes into A", "CustomData|A!", 3000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("cut_close_tag");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 5000}, {L"B", 70000}, {L"C", 100}}));
        Bytes f = ReadAll(path);
        const Link cut = LastNamed(f, c.chunk);
        ASSERT_NE(cut.at, 0u);
        ASSERT_LT(cut.at + c.into, cut.end);
        f.resize(cut.at + c.into);
        const auto [copy, out] = WriteWithACopy(path, f, "cut_close_tag");
        const Outcome s = RunRepair({"--salvage", copy, out});
        const Outcome r = RunRepair({path});
        for (const auto& [run, o] : {std::make_pair("the repair", &r), std::make_pair("the salvage", &s)}) {
            SCOPED_TRACE(run);
            // Nothing whole left unlisted: nothing to tell, and no cause for
            // exit 1 from the tags (the cut itself may give one).
            if (c.told.empty()) {
                EXPECT_EQ(o->out.find("listed nowhere"), std::string::npos) << o->out;
                continue;
            }
            EXPECT_EQ(o->exitCode, 1) << o->out << o->err;
            EXPECT_NE(o->out.find(c.told), std::string::npos) << o->out;
            EXPECT_NE(o->out.find("\"A\""), std::string::npos) << o->out;
        }
        // A map written is no success said without a word.
        if (!c.told.empty() && r.out.find("chunk map rebuilt (0)") != std::string::npos)
            EXPECT_NE(r.out.find(path + ": chunk map rebuilt (0); the tags named above are listed in it no more: no"
                                        " success\n"),
                      std::string::npos)
                << r.out;
        EXPECT_TRUE(TagsRead(path).empty()) << r.out;
    }
}

// A write-back (A 100 -> 300 bytes, new C) killed before its map, then 4
// KiB of other bytes after it: FILE does not open, and the salvage is held
// to what the repair of FILE gives (A 100, B). Its copy takes A's later
// copy and the later list, which names C: more than any close
// acknowledged, named with the bytes OUT holds, exit 1. Where the file is
// whole but for those 4 KiB, the copy holds what the repair gives: exit 0.
// Where the killed write-back's file opens (no bytes after it), the open's
// state is the one the copy is held to (exit 1, as before).
TEST(RepairCommand, ASalvageOfAFileThatDoesNotOpenExitsZeroOnlyWithWhatTheRepairGives)
{
    namespace wr = writeback_replay;
    struct Case {
        const char* what;
        bool killed;       // a killed write-back after the close (else none)
        bool otherBytes;   // 4 KiB of other bytes at the end
        int exitCode;
        std::vector<std::string> more;  // the lines naming the tags OUT holds beyond
    } cases[] = {
        {"a killed write-back, then other bytes", true, true, 1,
         {"  tag \"A\": a value of 300 bytes\n", "  tag \"C\": a value of 40 bytes\n"}},
        {"a whole file, then other bytes", false, true, 0, {}},
        {"a killed write-back", true, false, 1, {"  tag \"C\": a value of 40 bytes\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("salvage_unopened");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 100}, {L"B", 5000}}));
        const auto before = TagsRead(path);
        Bytes f = ReadAll(path);
        if (c.killed) {
            std::vector<wr::Step> steps;
            ASSERT_NO_FATAL_FAILURE(RecordTagWriteBack(path, {{L"A", 300}, {L"C", 40}}, steps));
            const size_t map = HeaderStep(steps, "VT5 FILEMAP SIGNATURE NAME 0001!");
            ASSERT_LT(map, steps.size());
            f = wr::Replay(f, steps, map);
        }
        if (c.otherBytes) f.insert(f.end(), 4096, 0x5A);
        WriteAll(path, f);
        ASSERT_EQ(TagsRead(path).empty(), c.otherBytes) << "FILE opens";
        const std::string out = TempName("salvage_unopened_out");
        std::remove(out.c_str());
        const Outcome s = RunRepair({"--salvage", path, out});
        EXPECT_EQ(s.exitCode, c.exitCode) << s.out << s.err;
        EXPECT_TRUE(ReadAll(path) == f) << "FILE was changed";
        for (const std::string& line : c.more) EXPECT_NE(s.out.find(line), std::string::npos) << s.out;
        if (c.exitCode == 0) EXPECT_TRUE(TagsRead(out) == before) << s.out;
        if (c.otherBytes && !c.more.empty())
            EXPECT_NE(s.out.find(" tags it lists are not so in the repair of " + path +
                                 ", which does not open (more than any close acknowledged):\n"),
                      std::string::npos)
                << s.out;
    }
}

// A file of tags A and B whose frames' acquisition times the library keeps
// in a chunk of its own under the tags' prefix, and whose list's header is
// damaged (the list lost): the repair and the salvage list the tags filed,
// never the library's own chunk.
TEST(RepairCommand, NoChunkOfTheLibrarysOwnIsListedAsATag)
{
    struct Case {
        const char* what;
        std::function<void(Bytes&, uint64_t)> damage;  // on the list's header, at the offset
    } cases[] = {
        {"the list's name field one more", [](Bytes& f, uint64_t at) { f[at + 4] ^= 1; }},
        {"the list's data length one more", [](Bytes& f, uint64_t at) { f[at + 8] += 1; }},
    };
    const std::vector<std::wstring> ab = {L"A", L"B"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("own_chunk");
        ASSERT_NO_FATAL_FAILURE(WriteTags(path, {{L"A", 100}, {L"B", 200}}));
        {
            CKzFileChunker container;
            CKzStringA v;
            ASSERT_EQ(container.Initialize_File(W(path).c_str(), false, true, v), 0);
            const double times[3] = {0.0, 40.0, 80.0};
            ASSERT_EQ(container.SetChunk(times, sizeof times, vt5names::kAcqTimesCache), KZ_OK);
            ASSERT_EQ(container.Finalize(), KZ_OK);
        }
        Bytes f = ReadAll(path);
        const Link list = LastNamed(f, "CustomData|QorApi_CustomData!");
        ASSERT_NE(list.at, 0u);
        c.damage(f, list.at);
        const auto [copy, out] = WriteWithACopy(path, f, "own_chunk");

        const Outcome s = RunRepair({"--salvage", copy, out});
        EXPECT_EQ(ListedNames(out), ab) << s.out << s.err;
        EXPECT_EQ(s.out.find("AcqTimesCache"), std::string::npos) << s.out;
        const Outcome r = RunRepair({path});
        EXPECT_EQ(ListedNames(path), ab) << r.out << r.err;
        EXPECT_EQ(r.out.find("AcqTimesCache"), std::string::npos) << r.out;
    }
}

// A tag name that counts the comparisons made of it.
struct CountedName {
    std::wstring name;
    static inline size_t compared = 0;
    bool operator==(const CountedName& o) const
    {
        ++compared;
        return name == o.name;
    }
};

}  // namespace

}  // namespace repair_command_test

template <>
struct std::hash<repair_command_test::CountedName> {
    size_t operator()(const repair_command_test::CountedName& n) const { return std::hash<std::wstring>()(n.name); }
};

namespace repair_command_test {

namespace {

// The salvage finds each tag of FILE among OUT's with one look-up, not a
// search of OUT's list: a file of 60,000 tags makes about one comparison of
// names per tag, not one per pair. And the words name each tag that does
// not read as it did with what OUT holds instead.
TEST(RepairCommand, ASalvageComparesEachTagOnceAndNamesEachThatDiffers)
{
    constexpr size_t kTags = 60000;
    std::vector<CountedName> file, copy;
    for (size_t i = 0; i < kTags; ++i) file.push_back({L"T" + std::to_wstring(i)});
    // The copy lists them the other way round, without every tenth.
    for (size_t i = kTags; i-- > 0;)
        if (i % 10) copy.push_back(file[i]);
    CountedName::compared = 0;
    const std::vector<size_t> at = vt5repair::PlacesIn(file, copy);
    EXPECT_LE(CountedName::compared, 2 * kTags) << "comparisons of names";
    ASSERT_EQ(at.size(), kTags);
    size_t wrong = 0;
    for (size_t i = 0; i < kTags; ++i)
        wrong += i % 10 ? at[i] == vt5repair::kNowhere || copy[at[i]].name != file[i].name : at[i] != vt5repair::kNowhere;
    EXPECT_EQ(wrong, 0u);

    using T = vt5repair::TagAsRead;
    struct Case {
        std::vector<T> differ;
        bool compared;
        std::string said;
    } cases[] = {
        {{}, true, ""},
        {{{"A", T::kOlder, 100, 150}}, true,
         "OUT: 1 tag that read in F does not read the same in it:\n"
         "  tag \"A\": it holds an older value of 100 bytes (F read 150 bytes)\n"},
        {{{"B", T::kNotListed, 0, 5000}, {"C", T::kNoBytes, 0, 300}, {"D", T::kNewer, 40, 30}, {"E", T::kOther, 8, 8}},
         true,
         "OUT: 4 tags that read in F do not read the same in it:\n"
         "  tag \"B\": not listed in it (F read 5000 bytes)\n"
         "  tag \"C\": listed, with no bytes (F read 300 bytes)\n"
         "  tag \"D\": it holds a newer value of 40 bytes (F read 30 bytes)\n"
         "  tag \"E\": it holds another value of 8 bytes (F read 8 bytes)\n"},
        {{}, false,
         "OUT: whether its tags read as they did in F could not be found out (memory ran out); read them before you use"
         " it\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(vt5repair::TagsNotAsRead(c.differ, "F", "OUT", c.compared), c.said);
}

}  // namespace

}  // namespace repair_command_test
