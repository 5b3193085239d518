// The bytes the repair command reads on a killed writer's file, two builds
// of it on the same file in one run. Each case's file is written by a child
// process (this build's writer) that is killed (SIGKILL) after its last
// frame, so it has every frame and no chunk map; each build's vt5-repair
// then runs on a fresh copy of it at the same path. The command's bytes read
// and read calls are the system's counts for its process (rchar and syscr
// of /proc/PID/io), taken once it has ended and before it is reaped. They
// include what the command reads after the repair (it opens the file and
// reads every frame), which is the same for both builds when their maps
// are: the repaired files and the command's output are compared, and a
// difference is told.
//   repair_reads <vt5-repair A> <vt5-repair B> <folder> [CASE...]
// CASE is FRAMESxWIDTHxHEIGHT:deflate or :raw (8-bit frames); by default
// 100000x64x64 and 1000x64x64 deflated and raw, and 1000x256x256 deflated
// (frames of several blocks). A case's killed writer's file stays in the
// folder (killed-*.vt5.src) and is taken again by a later run; delete it to
// have it written anew.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "gnr_system/CKzString.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/IKzImageFile.h"

namespace {

struct Case {
    unsigned frames = 0, width = 0, height = 0;
    bool deflated = true;
    std::string text() const
    {
        return std::to_string(frames) + "x" + std::to_string(width) + "x" + std::to_string(height) +
               (deflated ? ":deflate" : ":raw");
    }
};

bool Parse(const char* s, Case& c)
{
    char kind[16] = {};
    if (std::sscanf(s, "%ux%ux%u:%15s", &c.frames, &c.width, &c.height, kind) != 4 || c.frames == 0 ||
        c.width == 0 || c.height == 0)
        return false;
    c.deflated = std::strcmp(kind, "deflate") == 0;
    return c.deflated || std::strcmp(kind, "raw") == 0;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The frames of a camera: a smooth picture with noise in its low four
// bits, which deflates to about half a 64 x 64 frame (well inside a block).
void Frame(std::vector<unsigned char>& px, unsigned width, unsigned f)
{
    uint32_t x = f * 2654435761u + 1;
    for (size_t i = 0; i < px.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        const size_t row = i / width, col = i % width;
        px[i] = static_cast<unsigned char>(((row + col + f) & 0xF0) | (x >> 28));
    }
}

// Writes the case's frames to path in a child that is killed after the
// last one: a killed writer's file. True when it went so.
bool WriteKilled(const std::string& path, const Case& c)
{
    std::remove(path.c_str());
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        CKzImageFormatVT5 format;
        IKzOutputImageFile* w = nullptr;
        const std::wstring wide(path.begin(), path.end());
        if (format.CreateOutputImageFile(CKzStringW(wide.c_str()), w) != 0)
            ::_exit(1);
        SKzImageAttributes a;
        std::memset(&a, 0, sizeof a);
        a.uiWidth = c.width;
        a.uiHeight = c.height;
        a.uiComp = 1;
        a.uiBpcInMemory = a.uiBpcSignificant = 8;
        a.ePixelType = 1;
        a.eCompression = c.deflated ? 0 : 2;
        a.dCompressionParam = 1;
        if (w->SetImageAttributes(a) != 0)
            ::_exit(1);
        std::vector<unsigned char> px(static_cast<size_t>(c.width) * c.height);
        for (unsigned f = 0; f < c.frames; ++f) {
            Frame(px, c.width, f);
            if (w->FlushData(f, px.data(), nullptr, nullptr) != 0)
                ::_exit(1);
        }
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct Run {
    unsigned long long bytes = 0, calls = 0;
    int exit = -1;
    std::string out;       // what the command printed
    std::string repaired;  // the file after it
};

// Runs `command file` with its output in `log`; its counts are read once it
// has ended, before it is reaped.
bool Repair(const std::string& command, const std::string& file, const std::string& log, Run& run)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0)
            ::_exit(127);
        ::execl(command.c_str(), command.c_str(), file.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) != 0)
        return false;
    std::istringstream io(ReadFile("/proc/" + std::to_string(child) + "/io"));
    std::string key;
    unsigned long long value = 0;
    bool bytes = false, calls = false;
    while (io >> key >> value) {
        if (key == "rchar:")
            run.bytes = value, bytes = true;
        else if (key == "syscr:")
            run.calls = value, calls = true;
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return false;
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(log);
    run.repaired = ReadFile(file);
    return bytes && calls;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <vt5-repair A> <vt5-repair B> <folder> [FRAMESxWxH:deflate|raw]...\n",
                     argc > 0 ? argv[0] : "repair_reads");
        return 2;
    }
    const std::string commands[2] = {argv[1], argv[2]};
    const std::string folder = argv[3];
    std::vector<Case> cases;
    for (int i = 4; i < argc; ++i) {
        Case c;
        if (!Parse(argv[i], c)) {
            std::fprintf(stderr, "%s: not a case (FRAMESxWIDTHxHEIGHT:deflate or :raw)\n", argv[i]);
            return 2;
        }
        cases.push_back(c);
    }
    if (cases.empty())
        for (const char* s : {"100000x64x64:deflate", "1000x64x64:deflate", "100000x64x64:raw", "1000x64x64:raw",
                              "1000x256x256:deflate"}) {
            Case c;
            Parse(s, c);
            cases.push_back(c);
        }

    std::printf("%-22s %-6s %16s %12s %5s\n", "case", "build", "bytes read", "read calls", "exit");
    bool same = true;
    for (const Case& c : cases) {
        const std::string source = folder + "/killed-" + std::to_string(c.frames) + "x" + std::to_string(c.width) +
                                   "x" + std::to_string(c.height) + (c.deflated ? "-deflate" : "-raw") + ".vt5.src";
        struct stat st;
        if (::stat(source.c_str(), &st) != 0 && !WriteKilled(source, c)) {
            std::fprintf(stderr, "%s: the killed writer's file could not be written\n", source.c_str());
            return 1;
        }
        const std::string original = ReadFile(source);
        // The same path for both builds: the command prints it.
        const std::string file = folder + "/repair.vt5", log = folder + "/repair.log";
        Run runs[2];
        for (int b = 0; b < 2; ++b) {
            if (!WriteFile(file, original) || !Repair(commands[b], file, log, runs[b])) {
                std::fprintf(stderr, "%s on %s: did not run\n", commands[b].c_str(), c.text().c_str());
                return 1;
            }
            std::printf("%-22s %-6s %16llu %12llu %5d\n", c.text().c_str(), b == 0 ? "A" : "B", runs[b].bytes,
                        runs[b].calls, runs[b].exit);
        }
        std::printf("%-22s B/A    %16.4f %12.4f   file %zu bytes\n", c.text().c_str(),
                    static_cast<double>(runs[1].bytes) / static_cast<double>(runs[0].bytes),
                    static_cast<double>(runs[1].calls) / static_cast<double>(runs[0].calls), original.size());
        if (runs[0].repaired != runs[1].repaired || runs[0].out != runs[1].out || runs[0].exit != runs[1].exit) {
            same = false;
            std::printf("%-22s the builds' repairs differ (file %s, output %s)\n", c.text().c_str(),
                        runs[0].repaired == runs[1].repaired ? "same" : "differs",
                        runs[0].out == runs[1].out ? "same" : "differs");
        }
        std::fflush(stdout);
        std::remove(file.c_str());
        std::remove(log.c_str());
    }
    std::printf(same ? "every case: the same repaired file and output from both builds\n"
                     : "some repairs differ between the builds\n");
    return same ? 0 : 1;
}
