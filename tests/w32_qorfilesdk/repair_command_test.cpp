// The repair command (vt5-repair) run on the files of writers killed with
// SIGKILL, in a child process, after or during an append: its exit code, and
// every frame whose append returned 0 read back with its samples. Also its
// command line, and files it must leave alone.
#include "handle_test_support.h"

#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace ht;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out, err;
};

std::string Drain(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
    close(fd);
    return s;
}

// Runs the command with the arguments; its exit code (-1 when it did not
// exit) and what it wrote. Its outputs go to files, so that neither can
// block it while the other is read.
Outcome RunRepair(const std::vector<std::string>& args, void (*inChild)() = nullptr)
{
    Outcome r;
    const std::string out = TempName("repair_out", ".txt"), err = TempName("repair_err", ".txt");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return r;
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VT5_REPAIR_COMMAND_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(126);
        if (inChild) inChild();
        execv(VT5_REPAIR_COMMAND_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    const Bytes o = ReadAll(out), e = ReadAll(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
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

// A writer's temporary (a name without ".vt5") is repaired and renamed.
TEST(RepairCommand, RenamesARepairedTemporary)
{
    const std::string path = TempName("killedtmp");
    const int acked = WriteAndKill(path, 8, 4, kAfterFrames);
    ASSERT_EQ(acked, 4);
    const std::string tmp = TempName("killed", ".tmp"), out = TempName("recovered");
    std::remove(out.c_str());
    ASSERT_EQ(std::rename(path.c_str(), tmp.c_str()), 0);
    const Outcome r = RunRepair({tmp, out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    struct stat st;
    EXPECT_NE(stat(tmp.c_str(), &st), 0);
    ExpectFrames(out, 8, acked, true);
}

TEST(RepairCommand, CommandLineAndFilesItCannotRepair)
{
    const std::string complete = TempName("complete");
    {
        const int w = Qor_FileOpenForWrite(W(complete).c_str());
        ASSERT_NE(w, 0);
        QORPICTURE p{};
        ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
        Qor_DestroyPicture(&p);
        ASSERT_EQ(Qor_FileClose(w), 0);
    }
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
    // The chunks, header to header from the signature.
    uint64_t firstFrame = 0, lastEnd = 0;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        uint32_t field = 0;
        uint64_t length = 0;
        std::memcpy(&field, f.data() + at + 4, 4);
        std::memcpy(&length, f.data() + at + 8, 8);
        const uint64_t end = at + 16 + field + length;
        if (f[at] != 0xDA || end > f.size()) break;
        if (!firstFrame && std::memcmp(f.data() + at + 16, "ImageDataSeq|0!", 15) == 0) firstFrame = at;
        lastEnd = end;
        at = (end + 4095) / 4096 * 4096;
    }
    ASSERT_GT(firstFrame, 0u);
    f[firstFrame + 3] = 0xF5;
    const uint64_t pastEnd = uint64_t(0x017F) << 40;
    std::memcpy(f.data() + firstFrame + 8, &pastEnd, 8);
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
    // Run again, it tells the same and writes nothing more.
    const Outcome again = RunRepair({path});
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.out.find("5 complete chunks left out of its map"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("left as it was (-100)"), std::string::npos) << again.out;
    EXPECT_TRUE(ReadAll(path) == after);
}

// The chunks of a file, header to header from the signature: offset and
// name of each, as far as the chain goes.
std::vector<std::pair<uint64_t, std::string>> Chain(const Bytes& f)
{
    std::vector<std::pair<uint64_t, std::string>> out;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        uint32_t magic = 0, field = 0;
        uint64_t length = 0;
        std::memcpy(&magic, f.data() + at, 4);
        std::memcpy(&field, f.data() + at + 4, 4);
        std::memcpy(&length, f.data() + at + 8, 8);
        const uint64_t end = at + 16 + field + length;
        if (magic != 0x0ABECEDAu || end > f.size()) break;
        out.emplace_back(at, std::string(reinterpret_cast<const char*>(f.data() + at + 16),
                                         strnlen(reinterpret_cast<const char*>(f.data() + at + 16), field)));
        at = (end + 4095) / 4096 * 4096;
    }
    return out;
}

uint64_t OffsetOf(const Bytes& f, const std::string& name)
{
    for (const auto& [at, n] : Chain(f))
        if (n == name) return at;
    return 0;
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
    const uint64_t one = OffsetOf(f, "ImageDataSeq|1!"), four = OffsetOf(f, "ImageDataSeq|4!");
    ASSERT_GT(one, 0u);
    ASSERT_GT(four, one);
    uint32_t field = 0;
    std::memcpy(&field, f.data() + one + 8 - 4, 4);
    // Frame 1's data now ends where frame 4's header starts.
    const uint64_t length = four - (one + 16 + field);
    std::memcpy(f.data() + one + 8, &length, 8);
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

// A finished file whose write-back was cut before its map: it opens through
// its last good map, and only the repair makes the file end in a map.
std::string CutWriteBack(const char* stem)
{
    const std::string path = TempName(stem);
    std::remove(path.c_str());
    {
        const int w = Qor_FileOpenForWrite(W(path).c_str());
        EXPECT_NE(w, 0);
        QORPICTURE p{};
        EXPECT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
        for (u32 n = 0; n < 3; ++n) {
            for (size_t i = 0; i < p.uiSize; ++i) static_cast<u8*>(p.pData)[i] = Sample(n, i);
            EXPECT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
        }
        Qor_DestroyPicture(&p);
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

// The user may not write the file: as root, the command runs as nobody.
void DropWriteRights()
{
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(125);
}

// No room past the file's end: a file-size limit at its length.
off_t g_limit = 0;
void LimitFileSize()
{
    signal(SIGXFSZ, SIG_IGN);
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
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
        const Outcome fixed = RunRepair({path});
        EXPECT_EQ(fixed.exitCode, 0) << fixed.out << fixed.err;
        EXPECT_NE(fixed.out.find("chunk map rebuilt (0)"), std::string::npos) << fixed.out;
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
    const uint64_t first = OffsetOf(f, "ImageDataSeq|0!");
    ASSERT_GT(first, 0u);
    f[first + 3] = 0xF5;
    const uint64_t pastEnd = uint64_t(0x017F) << 40;
    std::memcpy(f.data() + first + 8, &pastEnd, 8);
    WriteAll(path, f);
    const std::string out = TempName("salvaged");
    std::remove(out.c_str());
    const Outcome r = RunRepair({"--salvage", path, out});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("5 complete chunks left out of the repaired map"), std::string::npos) << r.out;
    for (int n = 1; n <= 5; ++n) {
        const std::string name = "ImageDataSeq|" + std::to_string(n) + "!";
        EXPECT_NE(r.out.find("took \"" + name + "\" at offset " + std::to_string(OffsetOf(intact, name))),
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
    EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("the output exists already (-4)"), std::string::npos) << again.err;
    EXPECT_TRUE(ReadAll(out) == salvaged);
    EXPECT_TRUE(ReadAll(path) == f);
}

}  // namespace
