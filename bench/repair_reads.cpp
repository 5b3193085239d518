// The bytes the repair command reads on a killed writer's file, and the
// time it takes, for two or more builds of it on the same file in one run.
// Each case's file is written by a child process (this build's writer) that
// is killed (SIGKILL) after its last frame, so it has every frame and no
// chunk map; each build's vt5-repair then runs on a fresh copy of it at the
// same path. The command's bytes read and read calls are the system's counts
// for its process (rchar and syscr of /proc/PID/io), taken once it has ended
// and before it is reaped; its time is the wall time from its start to its
// end, and the processor time it used (user and system); its peak memory is
// the most of it the system held for the process at once (its maximum
// resident set, from the same wait). They include what the command reads
// after the repair (it opens the file and reads every frame), which is the
// same for every build when their maps are: the repaired files and the
// command's output are compared, and a difference is told.
// Beside the peaks stands what the repair must hold at least: the map it
// writes (the map chunk of the repaired file), and each build's peak above
// A's in such maps. A build that holds the map of what it files twice, or
// builds it twice, or keeps what its walk held per chunk of the file while
// it writes, lies about a map or more above one that does none of these.
//   repair_reads [--runs N] <vt5-repair A> <vt5-repair B> [<vt5-repair C>...] <folder> [CASE...]
// The folder is the first argument that names a folder; the builds before
// it are compared with the first (A). Each case runs N times (default 5),
// the builds taking turns (A B C A B C ...), so that what else the machine
// does falls on all of them alike; the times and peaks given are the medians.
// CASE is FRAMESxWIDTHxHEIGHT:deflate or :raw (8-bit frames), with "+list"
// for a file whose chain goes on after the frames with two tags and a tag
// list that names them and three tags more, which the file does not hold
// (a close cut short between its list and its tags): the list needs
// mending. By default 1000, 10000 and 100000 frames of 64 x 64 deflated
// and raw, 1000x256x256:deflate (frames of several blocks), and
// 10000x64x64:deflate+list. A case's killed writer's file stays in the
// folder (killed-*.vt5.src) and is taken again by a later run; delete it to
// have it written anew.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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
#include "vt5file/CKzFileChunkerInternal.h"
#include "vt5file/CKzImageFormatVT5.h"
#include "vt5file/IKzImageFile.h"
#include "vt5file/KzVT5Names.h"
#include "w32_qorfilesdk/KzQorCustomData.h"

namespace {

struct Case {
    unsigned frames = 0, width = 0, height = 0;
    bool deflated = true;
    bool list = false;  // a tag list that names tags the file does not hold
    std::string text() const
    {
        return std::to_string(frames) + "x" + std::to_string(width) + "x" + std::to_string(height) +
               (deflated ? ":deflate" : ":raw") + (list ? "+list" : "");
    }
};

bool Parse(const char* s, Case& c)
{
    char kind[24] = {};
    if (std::sscanf(s, "%ux%ux%u:%23s", &c.frames, &c.width, &c.height, kind) != 4 || c.frames == 0 ||
        c.width == 0 || c.height == 0)
        return false;
    std::string k = kind;
    c.list = k.size() > 5 && k.compare(k.size() - 5, 5, "+list") == 0;
    if (c.list)
        k.resize(k.size() - 5);
    c.deflated = k == "deflate";
    return c.deflated || k == "raw";
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A copy of `from` at `to`, without holding it in memory.
bool CopyFile(const std::string& from, const std::string& to)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    std::vector<char> buf(1 << 20);
    while (ok) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = ::write(out, buf.data(), static_cast<size_t>(n)) == n;
    }
    ::close(in);
    if (out >= 0 && ::close(out) != 0)
        ok = false;
    return ok;
}

// A fingerprint of a file's bytes (FNV-1a, 64 bits) and its length: what
// two builds' repairs are compared by.
std::string Fingerprint(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "missing";
    unsigned long long h = 1469598103934665603ull, n = 0;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got <= 0)
            break;
        for (ssize_t i = 0; i < got; ++i)
            h = (h ^ buf[static_cast<size_t>(i)]) * 1099511628211ull;
        n += static_cast<unsigned long long>(got);
    }
    ::close(fd);
    return std::to_string(n) + ":" + std::to_string(h);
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

constexpr unsigned long long kBlock = 4096;
constexpr uint32_t kMagic = vt5_chunk_detail::kMagic, kUnfinished = vt5_chunk_detail::kUnfinishedMagic;

unsigned long long Get(const std::string& f, size_t at, int bytes)
{
    unsigned long long v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(f[at + static_cast<size_t>(i)]);
    return v;
}

// One chunk as a writer lays it out: its name field padded so that the
// chunk ends on a block boundary.
std::string Chunk(const std::string& name, const std::string& data)
{
    const unsigned long long whole = (16 + name.size() + data.size() + kBlock - 1) / kBlock * kBlock;
    const unsigned long long field = whole - 16 - data.size();
    std::string c(static_cast<size_t>(whole), '\0');
    const unsigned long long head[2] = {kMagic | field << 32, data.size()};
    for (int i = 0; i < 16; ++i)
        c[static_cast<size_t>(i)] = static_cast<char>(head[i / 8] >> (8 * (i % 8)));
    c.replace(16, name.size(), name);
    c.replace(static_cast<size_t>(16 + field), data.size(), data);
    return c;
}

// Puts two tags and a list that names them and three tags more after the
// last chunk of the killed writer's file at path (over the zeros its
// writer grew it by): a close cut short after the list and two tags.
bool AddList(const std::string& path)
{
    std::string f = ReadFile(path);
    unsigned long long at = 0;
    while (at + 16 <= f.size()) {
        const unsigned long long magic = Get(f, static_cast<size_t>(at), 4);
        const unsigned long long field = Get(f, static_cast<size_t>(at + 4), 4);
        const unsigned long long length = Get(f, static_cast<size_t>(at + 8), 8);
        if ((magic != kMagic && magic != kUnfinished) || field + length > f.size() - at - 16)
            break;
        at = (at + 16 + field + length + kBlock - 1) / kBlock * kBlock;
    }
    if (at == 0 || at > f.size())
        return false;
    std::vector<CKzStringW> names;
    for (const wchar_t* n : {L"Stage", L"Missing1", L"Operator", L"Missing2", L"Missing3"})
        names.emplace_back(n);
    std::vector<u32> list;
    KzQorEncodeNameList(names.data(), names.size(), list);
    const std::string listBytes(reinterpret_cast<const char*>(list.data()), list.size() * sizeof(u32));
    const std::string chain = Chunk(vt5names::Custom(vt5names::kCustomData, L"QorApi_CustomData"), listBytes) +
                              Chunk(vt5names::Custom(vt5names::kCustomData, L"Stage"), "x=12.5 y=3.25") +
                              Chunk(vt5names::Custom(vt5names::kCustomData, L"Operator"), "someone");
    f.resize(static_cast<size_t>(at));
    f += chain;
    // The zeros the writer grew the file by follow, as they did.
    f.append(static_cast<size_t>(4 * kBlock), '\0');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(f.data(), static_cast<std::streamsize>(f.size()));
    return static_cast<bool>(out);
}

// The bytes of the last map chunk on the chain of headers of the file at
// path (header, name and entries): the map its repair wrote. 0 when none.
unsigned long long MapBytes(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    unsigned long long size = ::fstat(fd, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : 0, found = 0;
    const std::string mapName = vt5_chunk_detail::kMapName;
    for (unsigned long long at = 0; at + 16 + mapName.size() <= size;) {
        unsigned char head[16 + 32];
        if (::pread(fd, head, sizeof head, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof head))
            break;
        const std::string h(reinterpret_cast<const char*>(head), sizeof head);
        const unsigned long long magic = Get(h, 0, 4), field = Get(h, 4, 4), length = Get(h, 8, 8);
        const unsigned long long room = size - at - 16;
        if ((magic != kMagic && magic != kUnfinished) || field > room || length > room - field)
            break;
        if (magic == kMagic && field == mapName.size() && h.compare(16, field, mapName) == 0)
            found = 16 + field + length;
        at = (at + 16 + field + length + kBlock - 1) / kBlock * kBlock;
    }
    ::close(fd);
    return found;
}

struct Run {
    unsigned long long bytes = 0, calls = 0;
    double wall = 0, cpu = 0;  // seconds
    long peak = 0;             // the most resident memory at once, KiB
    unsigned long long map = 0;  // the bytes of the map the repair wrote
    int exit = -1;
    std::string out;       // what the command printed
    std::string repaired;  // the repaired file's fingerprint
};

double Now()
{
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `command file` with its output in `log`; its counts are read once it
// has ended, before it is reaped.
bool Repair(const std::string& command, const std::string& file, const std::string& log, Run& run)
{
    const double start = Now();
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
    run.wall = Now() - start;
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
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    if (::wait4(child, &status, 0, &usage) != child)
        return false;
    run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peak = usage.ru_maxrss;
    run.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(log);
    run.repaired = Fingerprint(file);
    run.map = MapBytes(file);
    return bytes && calls;
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool IsFolder(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int main(int argc, char** argv)
{
    const char* self = argc > 0 ? argv[0] : "repair_reads";
    int arg = 1;
    int runsPerCase = 5;
    if (arg + 1 < argc && std::strcmp(argv[arg], "--runs") == 0) {
        runsPerCase = std::atoi(argv[arg + 1]);
        arg += 2;
    }
    std::vector<std::string> commands;
    for (; arg < argc && !IsFolder(argv[arg]); ++arg)
        commands.push_back(argv[arg]);
    if (commands.size() < 2 || arg >= argc || runsPerCase < 1) {
        std::fprintf(stderr,
                     "usage: %s [--runs N] <vt5-repair A> <vt5-repair B> [<vt5-repair C>...] <folder>"
                     " [FRAMESxWxH:deflate|raw[+list]]...\n",
                     self);
        return 2;
    }
    const std::string folder = argv[arg++];
    std::vector<Case> cases;
    for (; arg < argc; ++arg) {
        Case c;
        if (!Parse(argv[arg], c)) {
            std::fprintf(stderr, "%s: not a case (FRAMESxWIDTHxHEIGHT:deflate or :raw, +list)\n", argv[arg]);
            return 2;
        }
        cases.push_back(c);
    }
    if (cases.empty())
        for (const char* s : {"1000x64x64:deflate", "1000x64x64:raw", "10000x64x64:deflate", "10000x64x64:raw",
                              "100000x64x64:deflate", "100000x64x64:raw", "1000x256x256:deflate",
                              "10000x64x64:deflate+list"}) {
            Case c;
            Parse(s, c);
            cases.push_back(c);
        }

    for (size_t b = 0; b < commands.size(); ++b)
        std::printf("build %c: %s\n", static_cast<char>('A' + b), commands[b].c_str());
    std::printf("%d runs a case and build, taking turns; times and peaks are medians\n", runsPerCase);
    std::printf("%-26s %-5s %14s %10s %10s %10s %10s %5s\n", "case", "build", "bytes read", "read calls", "wall ms",
                "cpu ms", "peak KiB", "exit");
    bool same = true;
    for (const Case& c : cases) {
        const std::string source = folder + "/killed-" + std::to_string(c.frames) + "x" + std::to_string(c.width) +
                                   "x" + std::to_string(c.height) + (c.deflated ? "-deflate" : "-raw") +
                                   (c.list ? "-list" : "") + ".vt5.src";
        struct stat st;
        if (::stat(source.c_str(), &st) != 0 && (!WriteKilled(source, c) || (c.list && !AddList(source)))) {
            std::fprintf(stderr, "%s: the killed writer's file could not be written\n", source.c_str());
            std::remove(source.c_str());
            return 1;
        }
        if (::stat(source.c_str(), &st) != 0)
            return 1;
        // The same path for every build: the command prints it.
        const std::string file = folder + "/repair.vt5", log = folder + "/repair.log";
        std::vector<std::vector<Run>> runs(commands.size());
        for (int r = 0; r < runsPerCase; ++r)
            for (size_t b = 0; b < commands.size(); ++b) {
                Run run;
                if (!CopyFile(source, file) || !Repair(commands[b], file, log, run)) {
                    std::fprintf(stderr, "%s on %s: did not run\n", commands[b].c_str(), c.text().c_str());
                    return 1;
                }
                runs[b].push_back(std::move(run));
            }
        std::vector<double> wall(commands.size()), cpu(commands.size()), peak(commands.size());
        for (size_t b = 0; b < commands.size(); ++b) {
            std::vector<double> w, u, p;
            for (const Run& run : runs[b]) {
                w.push_back(run.wall);
                u.push_back(run.cpu);
                p.push_back(static_cast<double>(run.peak));
            }
            wall[b] = Median(w);
            cpu[b] = Median(u);
            peak[b] = Median(p);
            const Run& first = runs[b].front();
            std::printf("%-26s %-5c %14llu %10llu %10.1f %10.1f %10.0f %5d\n", c.text().c_str(),
                        static_cast<char>('A' + b), first.bytes, first.calls, wall[b] * 1e3, cpu[b] * 1e3, peak[b],
                        first.exit);
        }
        const Run& a = runs[0].front();
        for (size_t b = 1; b < commands.size(); ++b) {
            const Run& other = runs[b].front();
            std::printf("%-26s %c/A   %14.4f %10.4f %10.4f %10.4f %10.4f   file %lld bytes\n", c.text().c_str(),
                        static_cast<char>('A' + b), static_cast<double>(other.bytes) / static_cast<double>(a.bytes),
                        static_cast<double>(other.calls) / static_cast<double>(a.calls), wall[b] / wall[0],
                        cpu[b] / cpu[0], peak[b] / peak[0], static_cast<long long>(st.st_size));
            // The peak's distance from A's, in maps of what the repair files.
            if (other.map)
                std::printf("%-26s %c-A   peak %+.0f KiB = %+.2f maps of %llu KiB written\n", c.text().c_str(),
                            static_cast<char>('A' + b), peak[b] - peak[0],
                            (peak[b] - peak[0]) * 1024.0 / static_cast<double>(other.map), (other.map + 1023) / 1024);
            if (other.repaired != a.repaired || other.out != a.out || other.exit != a.exit) {
                same = false;
                std::printf("%-26s %c and A repair differently (file %s, output %s)\n", c.text().c_str(),
                            static_cast<char>('A' + b), other.repaired == a.repaired ? "same" : "differs",
                            other.out == a.out ? "same" : "differs");
            }
        }
        std::fflush(stdout);
        std::remove(file.c_str());
        std::remove(log.c_str());
    }
    std::printf(same ? "every case: the same repaired file and output from every build\n"
                     : "some repairs differ between the builds\n");
    return same ? 0 : 1;
}
