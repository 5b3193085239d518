// The repair command and its salvaged copy agree: a file the repair leaves
// as it was, or mends with chunks told, is salvaged into a copy that opens
// with every frame, and the command then finds that copy right ("nothing to
// repair", exit 0).
#include "handle_test_support.h"

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ht;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string out;
};

// Runs the command with the arguments: its exit code (-1 when it did not
// exit) and what it wrote to both outputs.
Outcome RunCommand(const std::vector<std::string>& args)
{
    Outcome r;
    const std::string out = TempName("salvage_cmd_out", ".txt");
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return r;
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VT5_REPAIR_COMMAND_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (!freopen(out.c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0)
            _exit(126);
        execv(VT5_REPAIR_COMMAND_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    const Bytes o = ReadAll(out);
    r.out.assign(o.begin(), o.end());
    return r;
}

constexpr u32 kW = 64, kH = 48, kFrames = 5;

u8 Sample(u32 f, size_t i) { return (u8)((i / 101 + f) % 6); }

// A file of kFrames deflated frames through the C interface; with `killed`
// nothing of its close reaches the file (a writer killed there: no map).
void Write(const std::string& path, bool killed)
{
    std::remove(path.c_str());
    const int w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
    for (u32 f = 0; f < kFrames; ++f) {
        for (size_t i = 0; i < p.uiSize; ++i)
            static_cast<u8*>(p.pData)[i] = Sample(f, i);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
    }
    Qor_DestroyPicture(&p);
    if (killed)
        vt5_wrapper_detail::g_pfnWriteAt = [](int, const struct iovec*, int, off_t) -> ssize_t { return -1; };
    Qor_FileClose(w);
    vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
}

// The chain of headers: offset of each chunk by name (the last copy), and
// the end of its data.
struct Span {
    uint64_t at = 0, end = 0;
};
std::vector<std::pair<std::string, Span>> Chain(const Bytes& f)
{
    std::vector<std::pair<std::string, Span>> out;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        uint32_t magic = 0, field = 0;
        uint64_t length = 0;
        std::memcpy(&magic, f.data() + at, 4);
        std::memcpy(&field, f.data() + at + 4, 4);
        std::memcpy(&length, f.data() + at + 8, 8);
        const uint64_t end = at + 16 + field + length;
        if (magic != 0x0ABECEDAu || end > f.size())
            break;
        out.emplace_back(std::string(reinterpret_cast<const char*>(f.data() + at + 16),
                                     strnlen(reinterpret_cast<const char*>(f.data() + at + 16), field)),
                         Span{at, end});
        at = (end + 4095) / 4096 * 4096;
    }
    return out;
}

Span SpanOf(const Bytes& f, const std::string& name)
{
    Span s;
    for (const auto& [n, sp] : Chain(f))
        if (n == name)
            s = sp;
    return s;
}

void ExpectEveryFrame(const std::string& path)
{
    const int h = Qor_FileOpenForRead(W(path).c_str());
    ASSERT_NE(h, 0) << path << " does not open";
    QORATTRIBUTES a{};
    ASSERT_EQ(Qor_FileGetAttributes(h, &a), 0);
    EXPECT_EQ(a.uiSequenceCount, kFrames);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, kW, kH, 8, 1), 0u);
    for (u32 f = 0; f < kFrames; ++f) {
        double info[4] = {};
        ASSERT_EQ(Qor_FileGetImageData(h, f, &p, info), 0) << "frame " << f;
        size_t wrong = 0;
        for (size_t i = 0; i < p.uiSize; ++i)
            wrong += static_cast<const u8*>(p.pData)[i] != Sample(f, i);
        EXPECT_EQ(wrong, 0u) << "frame " << f;
    }
    Qor_DestroyPicture(&p);
    EXPECT_EQ(Qor_FileClose(h), 0);
}

// Damaged files the repair leaves as they were or mends with chunks told:
// the first chunk's header broken in a killed writer's file (a map of the
// signature alone would make nothing readable), a data length past the end
// on it in a finished file, a deflated frame whose length swallows the next
// one. The command exits 1 and points to --salvage; the salvaged copy opens
// with every frame, and the command finds it right.
TEST(RepairSalvageCommand, ASalvagedCopyIsFoundRight)
{
    struct Case {
        const char* what;
        bool killed;
        std::function<void(Bytes&)> damage;
        bool written;  // the repair writes a map (with chunks told)
    } cases[] = {
        {"killed writer, first header's magic zeroed", true,
         [](Bytes& f) { std::memset(f.data() + Chain(f)[1].second.at, 0, 4); }, false},
        {"finished, first header's length past the end", false,
         [](Bytes& f) {
             const uint64_t huge = uint64_t(1) << 40;
             std::memcpy(f.data() + Chain(f)[1].second.at + 8, &huge, 8);
         },
         false},
        {"killed writer, frame 1's length to the end of frame 2", true,
         [](Bytes& f) {
             const Span one = SpanOf(f, "ImageDataSeq|1!"), two = SpanOf(f, "ImageDataSeq|2!");
             uint32_t field = 0;
             std::memcpy(&field, f.data() + one.at + 4, 4);
             const uint64_t length = two.end - (one.at + 16 + field);
             std::memcpy(f.data() + one.at + 8, &length, 8);
         },
         true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string path = TempName("salvage_cmd");
        ASSERT_NO_FATAL_FAILURE(Write(path, tc.killed));
        Bytes f = ReadAll(path);
        tc.damage(f);
        WriteAll(path, f);
        const std::string copy = TempName("salvage_cmd_copy");
        WriteAll(copy, f);

        const Outcome repaired = RunCommand({path});
        EXPECT_EQ(repaired.exitCode, 1) << repaired.out;
        EXPECT_NE(repaired.out.find("--salvage"), std::string::npos) << repaired.out;
        if (!tc.written)
            EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";

        const std::string out = TempName("salvage_cmd_out");
        std::remove(out.c_str());
        const Outcome salvaged = RunCommand({"--salvage", copy, out});
        EXPECT_EQ(salvaged.exitCode, 0) << salvaged.out;
        ASSERT_NO_FATAL_FAILURE(ExpectEveryFrame(out));
        const Bytes before = ReadAll(out);
        const Outcome again = RunCommand({out});
        EXPECT_EQ(again.exitCode, 0) << again.out;
        EXPECT_NE(again.out.find("nothing to repair"), std::string::npos) << again.out;
        EXPECT_TRUE(ReadAll(out) == before) << "the salvaged copy was written";
        if (HasFatalFailure())
            return;
    }
}

// A killed writer's first chunk whose length swallows the attributes
// chunk after it: the salvaged copy has no attributes and does not open.
// A salvage that fails leaves no copy behind (exit 1).
TEST(RepairSalvageCommand, ASalvageThatDoesNotOpenLeavesNoCopy)
{
    const std::string path = TempName("salvage_cmd_noattr");
    ASSERT_NO_FATAL_FAILURE(Write(path, true));
    Bytes f = ReadAll(path);
    const auto chain = Chain(f);
    ASSERT_GE(chain.size(), 3u);
    ASSERT_EQ(chain[2].first.rfind("ImageAttributes", 0), 0u) << chain[2].first;
    const Span first = chain[1].second, attributes = chain[2].second;
    uint32_t field = 0;
    std::memcpy(&field, f.data() + first.at + 4, 4);
    const uint64_t length = attributes.end - (first.at + 16 + field);
    std::memcpy(f.data() + first.at + 8, &length, 8);
    WriteAll(path, f);
    const std::string out = TempName("salvage_cmd_noattr_out");
    std::remove(out.c_str());
    const Outcome salvaged = RunCommand({"--salvage", path, out});
    EXPECT_EQ(salvaged.exitCode, 1) << salvaged.out;
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "a copy that does not open was left behind";
    EXPECT_TRUE(ReadAll(path) == f) << "the file was changed";
}

}  // namespace
