// Every system call of an acquisition, of its close, of a tag write-back and
// of an open for writing over an existing file, killed or refused in turn.
// A first pass counts the writes, growths, cuts and syncs the operation
// makes; then each of them in turn is killed (a child process that ends at
// that call) or refused (EIO, ENOSPC, EFBIG; and a real file-size limit with
// SIGXFSZ at its default, in a child that must not be killed by it), on a
// fresh file, after a write-back cut short before its map, after a completed
// write-back whose map was then damaged (an entry, a byte of its padding,
// of its header or of its last 40 bytes, or the file cut by 8 or 100
// bytes), and after the repair of a file. The file then opens as before or
// as after the operation, never a third state, with every frame and tag
// that was confirmed, and the code says which; a file that did not open
// before is not written. Whatever the library's repair makes of the file
// (or of a replacement's temporary left behind) lists no tag whose bytes
// are not the ones set: a tag is either absent or reads exactly its bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace capi_fault_sweep_test {

namespace {

using namespace capitest;

// ---- the calls of an operation, counted, killed or refused ----------------

enum Call { kWrite, kGrowth, kCut, kSync, kCalls };
const char* const kCallNames[kCalls] = {"write", "growth", "cut", "sync"};

// What meets a call: the process ends there (killed); the call is refused
// once with an error; or it is refused and the process ends at the next
// cut, the one by which a failure's undo would take away what came after.
enum Fault { kKilled, kEIO, kENOSPC, kEFBIG, kRefusedThenKilled, kFaults };
const char* const kFaultNames[kFaults] = {"killed", "EIO", "ENOSPC", "EFBIG", "EIO, then killed at the next cut"};
const int kErrno[kFaults] = {0, EIO, ENOSPC, EFBIG, EIO};

// The exit code of a child that was killed at its call.
constexpr int kKilledExit = 71;

// What the seams do: count every call by kind, and meet the `at`-th call of
// kind `call` with `fault` (call -1: count only).
struct Plan {
    int call = -1;
    int at = 0;
    Fault fault = kKilled;
};
Plan g_plan;
int g_count[kCalls];
// Each call: its kind, the file length a write or growth reaches, and the
// step of the operation it came in.
struct Seen {
    int call;
    u64 reach;
    const char* step;
};
std::vector<Seen> g_calls;
const char* g_step = "";
bool g_reached = false;                    // the planned call came
bool g_killAtNextCut = false;
bool g_wroteAfterRefusal = false;

// True when this call is refused (errno set); never returns for a kill.
bool Meet(int call, u64 reach)
{
    if (g_reached && call == kWrite)
        g_wroteAfterRefusal = true;
    if (g_killAtNextCut && call == kCut)
        ::_exit(kKilledExit);
    const int n = ++g_count[call];
    g_calls.push_back({call, reach, g_step});
    if (call != g_plan.call || n != g_plan.at)
        return false;
    g_reached = true;
    if (g_plan.fault == kKilled)
        ::_exit(kKilledExit);
    if (g_plan.fault == kRefusedThenKilled)
        g_killAtNextCut = true;
    errno = kErrno[g_plan.fault];
    return true;
}

ssize_t WriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    if (Meet(kWrite, (u64)offset + length))
        return -1;
    return ::pwritev(fd, pieces, count, offset);
}

int Write(FILE* file, const void* data, size_t length, uint64_t* count, _KzIOASYNCINFO* async)
{
    const off_t at = ::ftello(file);
    if (Meet(kWrite, (u64)(at < 0 ? 0 : at) + length)) {
        if (count)
            *count = 0;
        return KZ_ERR_FILE_WRITE;
    }
    return KZ_WriteFile(file, data, length, count, async);
}

int Length(int fd, off_t length)
{
    struct stat st;
    const bool growth = ::fstat(fd, &st) == 0 && length > st.st_size;
    if (Meet(growth ? kGrowth : kCut, growth ? (u64)length : 0))
        return -1;
    return ::ftruncate(fd, length);
}

// The faults played are those of a process that ends, not of a machine
// that stops: what a sync would wait for is in the file all the same, and
// the sweep does not wait for the disk.
int Sync(int)
{
    return Meet(kSync, 0) ? -1 : 0;
}

// Counts from zero, and meets the calls as `plan` says.
void Arm(const Plan& plan)
{
    g_plan = plan;
    std::fill(g_count, g_count + kCalls, 0);
    g_calls.clear();
    g_reached = g_killAtNextCut = g_wroteAfterRefusal = false;
}

// The seams for the life of the object, counting only until armed.
struct Seams {
    Seams()
    {
        Arm(Plan());
        vt5_wrapper_detail::g_pfnWriteAt = &WriteAt;
        vt5_wrapper_detail::g_pfnWrite = &Write;
        vt5_wrapper_detail::g_pfnTruncate = &Length;
        vt5_wrapper_detail::g_pfnSync = &Sync;
    }
    ~Seams()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnWrite = &KZ_WriteFile;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
        Arm(Plan());
    }
    Seams(const Seams&) = delete;
    Seams& operator=(const Seams&) = delete;
};

// The bytes of a file in one read (empty when it cannot be read).
Bytes Load(const std::string& path)
{
    Bytes b;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return b;
    struct stat st;
    if (::fstat(fileno(f), &st) == 0) {
        b.resize((size_t)st.st_size);
        b.resize(std::fread(b.data(), 1, b.size(), f));
    }
    std::fclose(f);
    return b;
}

// Whether the file begins with the first n bytes of `bytes` (and, when
// `exactly`, ends there), reading no more of it than that.
bool Begins(const std::string& path, const Bytes& bytes, size_t n, bool exactly)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    struct stat st;
    Bytes head(n);
    const bool sized = ::fstat(fileno(f), &st) == 0 && (exactly ? (u64)st.st_size == n : (u64)st.st_size >= n);
    const bool same = sized && std::fread(head.data(), 1, n, f) == n && std::equal(head.begin(), head.end(), bytes.begin());
    std::fclose(f);
    return same;
}

// ---- the operations --------------------------------------------------------

constexpr u32 kSide = 16;
constexpr int kNewFrames = 2;

Bytes Rows(unsigned seed)
{
    PatternPicture p(kSide, kSide);
    p.fill(seed);
    return p.rows();
}

// What an operation answered; in memory shared with a child that runs it.
struct Answers {
    int opened;  // the handle, 0 when the open failed
    int appends[kNewFrames];
    int appended;  // appends that returned (with any code)
    int closed;
    bool done;
    bool wroteAfterRefusal;  // a write came after the refused call
};

enum Operation { kWriteBack, kReplace, kAcquire, kOperations };
const char* const kOperationNames[kOperations] = {"a write-back", "an open for writing over the file",
                                                  "an acquisition of a new path"};

const Tags& WriteBackTags()
{
    // A tag that replaces one of the file's, over more than a block, and a new one.
    static const Tags set{{L"Tag1", ct::pattern(6000, 41)}, {L"Sweep", ct::pattern(300, 42)}};
    return set;
}

// The tags of a new file: "New" set before its first frame, "Late" after
// its last (under a file-size limit no frame keeps room for that one).
const Tags& NewFileTags()
{
    static const Tags set{{L"New", ct::pattern(100, 43)}, {L"Late", ct::pattern(100, 46)}};
    return set;
}

void SetNewFileTags(int handle, bool late)
{
    for (const auto& [name, bytes] : NewFileTags())
        if ((name == L"Late") == late)
            Qor_FileSetCustomDataTag(handle, name.c_str(), bytes.data(), (int)bytes.size());
}

// Tags set on a read handle of the path, and its close.
void WriteBack(const std::wstring& path, const Tags& set, Answers& a)
{
    g_step = "the open";
    a.opened = Qor_FileOpenForRead(path.c_str());
    if (!a.opened)
        return;
    for (const auto& [name, bytes] : set)
        Qor_FileSetCustomDataTag(a.opened, name.c_str(), bytes.data(), (int)bytes.size());
    g_step = "the close";
    a.closed = Qor_FileClose(a.opened);
    a.done = true;
}

// A new file of kNewFrames frames and its tags at the path, whether a file
// is there or not.
void Acquire(const std::wstring& path, unsigned seed, Answers& a)
{
    static const char* const steps[] = {"the first append", "the second append"};
    g_step = "the open";
    a.opened = Qor_FileOpenForWrite(path.c_str());
    if (!a.opened)
        return;
    SetNewFileTags(a.opened, false);
    static_assert(kNewFrames == 2);
    for (int f = 0; f < kNewFrames; ++f) {
        PatternPicture p(kSide, kSide);
        p.fill(seed + (unsigned)f);
        g_step = steps[f];
        a.appends[f] = Qor_FileAppendImageData(a.opened, &p.p, nullptr);
        a.appended = f + 1;
    }
    SetNewFileTags(a.opened, true);
    g_step = "the close";
    a.closed = Qor_FileClose(a.opened);
    a.done = true;
}

void RunOperation(Operation op, const std::wstring& path, Answers& a)
{
    a = Answers{};
    if (op == kWriteBack)
        WriteBack(path, WriteBackTags(), a);
    else
        Acquire(path, 50, a);
}

// ---- what a file shows -----------------------------------------------------

struct State {
    bool opens = false;
    std::vector<Bytes> frames;  // the rows of each frame below the count; empty where it cannot be read
    Tags tags;
    bool operator==(const State& o) const { return opens == o.opens && frames == o.frames && tags == o.tags; }
};

std::string Describe(const State& s)
{
    if (!s.opens)
        return "does not open";
    std::ostringstream o;
    o << s.frames.size() << " frames (";
    for (const Bytes& f : s.frames)
        o << (f.empty() ? "x" : "r");
    o << "), tags";
    for (const auto& [name, bytes] : s.tags)
        o << " " << std::string(name.begin(), name.end()) << ":" << bytes.size();
    return o.str();
}

// What a host reads of the file at `path` (every file here has frames of
// kSide x kSide, 8 bits).
State Observe(const std::string& path)
{
    State s;
    const int h = Qor_FileOpenForRead(ct::widen(path).c_str());
    if (!h)
        return s;
    s.opens = true;
    QORATTRIBUTES a{};
    Qor_FileGetAttributes(h, &a);
    for (u32 f = 0; f < a.uiSequenceCount && f < 64; ++f) {
        PatternPicture p(kSide, kSide);
        double info[4];
        s.frames.push_back(Qor_FileGetImageData(h, f, &p.p, info) == 0 ? p.rows() : Bytes());
    }
    s.tags = HandleTags(h);
    Qor_FileClose(h);
    return s;
}

// The repair a host runs on a file that does not open, or on any file: the
// map rebuilt from the chunks (or, with `salvageTo`, a new file at that path
// with the chunks the repair files and those it leaves out). Its code.
int Repair(const std::string& path, const std::string& salvageTo = "")
{
    CKzFileChunker c;
    CKzStringA version;
    const int opened = c.Initialize_File(ct::widen(path).c_str(), true, false, version);
    if (opened != KZ_OK && (opened != KZ_ERR_NOT_FOUND || !c.IsMapMissing()))
        return opened;
    CKzFileChunker::SRepairReport report;
    report.wsSalvageTo = ct::widen(salvageTo);
    const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    c.Finalize();
    return r;
}

// ---- the starting files ----------------------------------------------------

enum Start {
    kFresh,
    kCutShort,
    // A completed write-back whose map was then damaged: one field of an
    // entry, a byte of the padding, of the header or of the last 40 bytes;
    // or the file cut by 8 or 100 bytes. The file shows its newest state,
    // or does not open (the header, the cuts).
    kDamaged,
    kPaddingDamaged,
    kHeaderDamaged,
    kLastFortyDamaged,
    kCutBy8,
    kCutBy100,
    kRepaired,
    kStarts
};
const char* const kStartNames[kStarts] = {"a fresh file",
                                          "after a write-back cut short before its map",
                                          "after a completed write-back whose map's entry was damaged",
                                          "after a completed write-back whose map's padding was damaged",
                                          "after a completed write-back whose map's header was damaged",
                                          "after a completed write-back whose last 40 bytes were damaged",
                                          "after a completed write-back, the file cut by 8 bytes",
                                          "after a completed write-back, the file cut by 100 bytes",
                                          "after a repair"};

struct StartFile {
    Bytes bytes;
    // The first bytes that hold what was confirmed: no operation but a
    // replacement that answered 0 may change them.
    size_t kept = 0;
};

// ---- the children ---------------------------------------------------------

// What a child is to do, and what it did; in memory shared with the
// children.
constexpr size_t kMaxLimits = 64;
struct Job {
    int op;
    Plan plan;
    size_t limits;             // 0: one run under `plan`; else a run under each limit
    u64 limit[kMaxLimits];
    char path[1024];           // the file of the one run; for limits, the prefix of each case's folder
    char start[1024];          // the file each limit's case starts from ("" for none)
    Answers answers[kMaxLimits];
    int state[kMaxLimits];     // 1 begun, 2 done
    int status[kMaxLimits];    // the wait status of the child that ended in the case, else 0
};

// The limits' cases, case after case in one child, each in a folder of its
// own (made with the limit lifted), under its limit with SIGXFSZ at its
// default: a child the signal ends is followed by one that goes on from
// the next case.
void RunUnderLimits(Job& j)
{
    std::fill(j.state, j.state + kMaxLimits, 0);
    std::fill(j.status, j.status + kMaxLimits, 0);
    for (size_t next = 0; next < j.limits;) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGXFSZ, SIG_DFL);
            rlimit lim;
            ::getrlimit(RLIMIT_FSIZE, &lim);
            for (size_t i = next; i < j.limits; ++i) {
                lim.rlim_cur = lim.rlim_max;
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                    ::_exit(72);
                const std::string dir = j.path + std::to_string(i);
                std::error_code ec;
                std::filesystem::create_directory(dir, ec);
                if (j.start[0])
                    std::filesystem::copy_file(j.start, dir + "/f.vt5", ec);
                lim.rlim_cur = (rlim_t)j.limit[i];
                if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                    ::_exit(72);
                j.state[i] = 1;
                Arm(Plan());
                RunOperation((Operation)j.op, ct::widen(dir + "/f.vt5"), j.answers[i]);
                j.state[i] = 2;
            }
            ::_exit(0);
        }
        int status = -1;
        if (child > 0)
            ::waitpid(child, &status, 0);
        size_t i = next;
        while (i < j.limits && j.state[i] == 2)
            ++i;
        if (i < j.limits)
            j.status[i] = status ? status : -1;
        next = i + 1;
    }
}

// Forks the children of the sweep. It is a process of its own, started
// before the sweep grew: a fork copies the memory of the process it is
// made from, and the sweep's grows with its cases (under AddressSanitizer
// by what it keeps of every block freed).
class Spawner {
public:
    ~Spawner() { Stop(); }
    bool Start()
    {
        void* shared = ::mmap(nullptr, sizeof(Job), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        int to[2], from[2];
        if (shared == MAP_FAILED || ::pipe(to) != 0 || ::pipe(from) != 0)
            return false;
        m_job = static_cast<Job*>(shared);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(to[1]);
            ::close(from[0]);
            for (char c = 0; ::read(to[0], &c, 1) == 1;) {
                Job& j = *m_job;
                if (j.limits) {
                    RunUnderLimits(j);
                } else {
                    j.answers[0] = Answers{};
                    const pid_t child = ::fork();
                    if (child == 0) {
                        Arm(j.plan);
                        RunOperation((Operation)j.op, ct::widen(j.path), j.answers[0]);
                        j.answers[0].wroteAfterRefusal = g_wroteAfterRefusal;
                        ::_exit(0);
                    }
                    j.status[0] = -1;
                    if (child > 0)
                        ::waitpid(child, &j.status[0], 0);
                }
                if (::write(from[1], &c, 1) != 1)
                    break;
            }
            ::_exit(0);
        }
        ::close(to[0]);
        ::close(from[1]);
        m_to = to[1];
        m_from = from[0];
        return m_pid > 0;
    }
    void Stop()
    {
        if (m_to >= 0)
            ::close(m_to);
        if (m_from >= 0)
            ::close(m_from);
        m_to = m_from = -1;
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        if (m_job)
            ::munmap(m_job, sizeof(Job));
        m_job = nullptr;
    }
    Job& job() { return *m_job; }
    // Hands the job over and waits until it is done.
    bool Run()
    {
        char c = 1;
        return m_pid > 0 && ::write(m_to, &c, 1) == 1 && ::read(m_from, &c, 1) == 1;
    }

private:
    Job* m_job = nullptr;
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
};

class CapiFaultSweep : public ct::TempDirTest {
protected:
    Seams m_seams;
    Spawner m_spawner;

    void SetUp() override
    {
        ct::TempDirTest::SetUp();
        // Every operation once first, so that what the library sets up at
        // its first use is there in each child already.
        const std::string warm = path("warm.vt5");
        ct::writeAll(warm, Fresh());
        Answers a{};
        WriteBack(ct::widen(warm), {{L"Warm", Bytes{1}}}, a);
        Observe(warm);
        ASSERT_TRUE(m_spawner.Start());
    }
    void TearDown() override
    {
        m_spawner.Stop();
        ct::TempDirTest::TearDown();
    }

    // Runs `op` on the file at `path` in a child under `plan`; the answers
    // in `a`. The child's wait status.
    int InChild(Operation op, const std::string& path, const Plan& plan, Answers& a)
    {
        Job& j = m_spawner.job();
        j.op = op;
        j.plan = plan;
        j.limits = 0;
        std::snprintf(j.path, sizeof j.path, "%s", path.c_str());
        if (!m_spawner.Run())
            return -1;
        a = j.answers[0];
        return j.status[0];
    }

    // The file the operations start from: three frames of 16 x 16 and two
    // tags, written through the interface.
    Bytes Fresh()
    {
        const std::string p = path("fresh.vt5");
        const int w = Qor_FileOpenForWrite(ct::widen(p).c_str());
        EXPECT_NE(w, 0);
        const Bytes tag1{1, 2, 3, 4, 5}, tag2(5000, 0x77);
        Qor_FileSetCustomDataTag(w, L"Tag1", tag1.data(), (int)tag1.size());
        Qor_FileSetCustomDataTag(w, L"Tag2", tag2.data(), (int)tag2.size());
        for (unsigned f = 0; f < 3; ++f) {
            PatternPicture pic(kSide, kSide);
            pic.fill(10 + f);
            EXPECT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0);
        }
        EXPECT_EQ(Qor_FileClose(w), 0);
        return Load(p);
    }

    // A write-back of `set` on a copy of `bytes`, killed at its last write
    // (the map's): what a write-back cut short before its map leaves.
    Bytes CutShort(const Bytes& bytes, const Tags& set)
    {
        const std::string p = path("cut.vt5");
        ct::writeAll(p, bytes);
        Answers a{};
        Arm(Plan());
        WriteBack(ct::widen(p), set, a);
        EXPECT_EQ(a.closed, 0);
        const int writes = g_count[kWrite];
        ct::writeAll(p, bytes);
        Plan plan;
        plan.call = kWrite;
        plan.at = writes;
        const int status = InChild(kWriteBack, p, plan, a);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kKilledExit) << status;
        for (const auto& [name, bytes] : set)
            EXPECT_EQ(Observe(p).tags.count(name), 0u) << "the write-back was cut short before its map";
        return Load(p);
    }

    StartFile Make(Start start)
    {
        const Bytes fresh = Fresh();
        StartFile s;
        switch (start) {
        case kFresh:
            s.bytes = fresh;
            s.kept = fresh.size();
            break;
        case kCutShort:
            s.bytes = CutShort(fresh, {{L"Debris", ct::pattern(20000, 44)}});
            s.kept = fresh.size();
            EXPECT_GT(s.bytes.size(), fresh.size());
            break;
        case kDamaged:
        case kPaddingDamaged:
        case kHeaderDamaged:
        case kLastFortyDamaged:
        case kCutBy8:
        case kCutBy100: {
            // A write-back that completed (a new value of Tag2), then its map damaged.
            const std::string p = path("damaged.vt5");
            ct::writeAll(p, fresh);
            Answers a{};
            WriteBack(ct::widen(p), {{L"Tag2", ct::pattern(700, 45)}}, a);
            EXPECT_EQ(a.closed, 0);
            s.bytes = Load(p);
            const size_t map = (size_t)ct::le64(s.bytes, s.bytes.size() - 8);
            const size_t end = s.bytes.size();
            switch (start) {
            case kDamaged: {
                // One field of its entry of frame 0: the offset, 4 KiB further.
                const std::string entry = "ImageDataSeq|0!";
                const auto at = std::search(s.bytes.begin() + (long)map, s.bytes.end(), entry.begin(), entry.end());
                EXPECT_NE(at, s.bytes.end());
                if (at != s.bytes.end())
                    s.bytes[(size_t)(at - s.bytes.begin()) + entry.size() + 1] ^= 0x10;
                break;
            }
            case kPaddingDamaged:
                s.bytes[end - 41] = 0x01;
                break;
            case kHeaderDamaged:
                s.bytes[map] ^= 0xFF;
                break;
            case kLastFortyDamaged:
                s.bytes[end - 20] ^= 0xFF;
                break;
            default:
                s.bytes.resize(end - (start == kCutBy8 ? 8 : 100));
                break;
            }
            s.kept = s.bytes.size();
            break;
        }
        case kRepaired: {
            const std::string p = path("repaired.vt5");
            ct::writeAll(p, CutShort(fresh, {{L"Debris", ct::pattern(20000, 44)}}));
            const int r = Repair(p);
            EXPECT_TRUE(r == 0 || r == KZ_ERR_AMBIGUOUS) << r;
            s.bytes = Load(p);
            s.kept = s.bytes.size();
            break;
        }
        default:
            break;
        }
        return s;
    }
};

// ---- one case: the operation under a fault, and what it leaves -------------

Tags With(Tags tags, const Tags& set)
{
    for (const auto& [name, bytes] : set)
        tags[name] = bytes;
    return tags;
}

// The step in which the at-th call of its kind came.
std::string StepOf(const std::vector<Seen>& calls, int call, int at)
{
    for (const Seen& c : calls)
        if (c.call == call && --at == 0)
            return c.step;
    return "?";
}

std::string Join(const std::string& a, const std::string& b)
{
    return a.empty() ? b : b.empty() ? a : a + "; " + b;
}

// Every value the tags of these files are ever set to, by name: a tag that
// a file lists, opened or repaired, reads one of them (a tag it does not
// hold is not listed at all, rather than listed without its bytes).
const std::map<std::wstring, std::vector<Bytes>>& SetValues()
{
    static const std::map<std::wstring, std::vector<Bytes>> values = [] {
        std::map<std::wstring, std::vector<Bytes>> v;
        v[L"Tag1"] = {Bytes{1, 2, 3, 4, 5}};     // the fresh file's
        v[L"Tag2"] = {Bytes(5000, 0x77), ct::pattern(700, 45)};
        v[L"Debris"] = {ct::pattern(20000, 44)};  // a write-back cut short before its map
        for (const Tags* set : {&WriteBackTags(), &NewFileTags()})
            for (const auto& [name, bytes] : *set)
                v[name].push_back(bytes);
        return v;
    }();
    return values;
}

// The tags a file shows that read other bytes than were set for them; ""
// when none does.
std::string ForeignTags(const State& s)
{
    std::string bad;
    for (const auto& [name, bytes] : s.tags) {
        const auto it = SetValues().find(name);
        if (it == SetValues().end() || std::find(it->second.begin(), it->second.end(), bytes) == it->second.end())
            bad += " " + std::string(name.begin(), name.end()) + ":" + std::to_string(bytes.size());
    }
    return bad.empty() ? "" : "tags listed with other bytes than were set:" + bad;
}

// What an operation is checked against: the file it starts from, what
// the path shows before and after, and what the run without a fault did.
struct Sweep {
    Operation op;
    Start start;
    StartFile file;
    State before, after;
    int plainCode = 0;   // the close's code without a fault
    u64 plainSize = 0;   // the file's length after that run
};

class CapiFaultSweepRun : public CapiFaultSweep {
protected:
    // The folder of the case at hand, and the path in it the operation writes.
    std::string m_case = "case";
    std::string caseDir() const { return path(m_case); }
    std::string target() const { return caseDir() + "/f.vt5"; }

    // The folder holds the starting file alone (nothing for an acquisition).
    void Reset(const Sweep& s)
    {
        std::error_code ec;
        if (!std::filesystem::exists(caseDir()))
            std::filesystem::create_directory(caseDir());
        for (const std::string& name : DirEntries(caseDir()))
            std::filesystem::remove(caseDir() + "/" + name, ec);
        if (s.op != kAcquire)
            ct::writeAll(target(), s.file.bytes);
    }

    // The operation under each file-size limit in turn (RunUnderLimits);
    // case i in the folder "limit<i>". `status` receives, per case, 0 or
    // the wait status of the child that ended in it.
    void UnderLimits(const Sweep& s, const std::vector<u64>& limits, std::vector<Answers>& answers,
                     std::vector<int>& status)
    {
        ASSERT_LE(limits.size(), kMaxLimits);
        const std::string start = path("start.vt5");
        if (s.op != kAcquire)
            ct::writeAll(start, s.file.bytes);
        Job& j = m_spawner.job();
        j.op = s.op;
        j.limits = limits.size();
        std::copy(limits.begin(), limits.end(), j.limit);
        std::snprintf(j.path, sizeof j.path, "%s", path("limit").c_str());
        std::snprintf(j.start, sizeof j.start, "%s", s.op != kAcquire ? start.c_str() : "");
        m_forks += 1;
        ASSERT_TRUE(m_spawner.Run());
        answers.assign(j.answers, j.answers + limits.size());
        status.assign(j.status, j.status + limits.size());
        for (int st : status)
            m_forks += st != 0;
    }

    // The frames a new file holds: each one whose append returned 0, maybe
    // the one that was under way, none other. Through the repair when the
    // file does not open. "" when so.
    std::string NewFrames(int told)
    {
        State seen = Observe(target());
        std::string repaired;
        if (!seen.opens) {
            const std::string copy = path("repair.vt5");
            ct::writeAll(copy, Load(target()));
            const int r = Repair(copy);
            seen = Observe(copy);
            repaired = "after the repair (" + std::to_string(r) + "): ";
            if (!seen.opens)
                return told ? "frames told 0 are lost: the file does not open, nor after the repair (" +
                                  std::to_string(r) + ")"
                            : "";
        }
        if (const std::string bad = ForeignTags(seen); !bad.empty())
            return repaired + bad;
        if ((int)seen.frames.size() < told)
            return "frames told 0 are lost: " + Describe(seen);
        for (size_t f = 0; f < seen.frames.size(); ++f)
            if ((int)f < told || !seen.frames[f].empty())
                if (seen.frames[f] != Rows(50 + (unsigned)f))
                    return "frame " + std::to_string(f) + " is not the one appended: " + Describe(seen);
        return "";
    }

    // What the library's repair makes of a copy of the file at `from`, and,
    // where it leaves chunks out, the salvage of them into a new file: each
    // tag either file lists reads bytes that were set for it. "" when so
    // (also when a file does not open after them either).
    std::string RepairedTags(const std::string& from)
    {
        const std::string copy = path("repair.vt5"), salvaged = path("salvaged.vt5");
        ct::writeAll(copy, Load(from));
        std::string problem;
        const int r = Repair(copy);
        if (const std::string bad = ForeignTags(Observe(copy)); !bad.empty())
            problem = "after the repair (" + std::to_string(r) + ") " + bad;
        if (r == KZ_ERR_AMBIGUOUS) {
            ct::writeAll(copy, Load(from));
            const int rs = Repair(copy, salvaged);
            if (const std::string bad = ForeignTags(Observe(salvaged)); !bad.empty())
                problem = Join(problem, "after the salvage (" + std::to_string(rs) + ") " + bad);
            std::remove(salvaged.c_str());
        }
        std::remove(copy.c_str());
        return problem;
    }

    // What the repair makes of what the case left besides the path: the
    // temporaries of a replacement that did not end.
    std::string RepairedLeftovers()
    {
        std::string problem;
        for (const std::string& name : DirEntries(caseDir()))
            if (name != "f.vt5")
                problem = Join(problem, RepairedTags(caseDir() + "/" + name));
        return problem.empty() ? "" : "the temporary left, " + problem;
    }

    // What the path shows after the case; "" when it is allowed.
    std::string Left(const Sweep& s, const Answers& a, bool killed)
    {
        const Bytes& was = s.file.bytes;
        const bool unchanged = Begins(target(), was, was.size(), true);
        const State seen = Observe(target());
        const std::string shows = "; the file shows " + Describe(seen);
        const int code = a.closed;
        if (s.op == kWriteBack) {
            // A file that no open takes gets no write-back, and keeps its bytes.
            if (!killed && !a.done)
                return s.before.opens ? "the read handle did not open" : unchanged ? "" : "bytes changed";
            if (killed || code == 0 || code == KZ_ERR_FILE_SETEOF) {
                if (!(seen == s.before || seen == s.after))
                    return std::string(killed ? "killed" : "answered " + std::to_string(code)) +
                           ", neither before nor after" + shows;
                if (!killed && code == 0 && !(seen == s.after))
                    return "answered 0, not after" + shows;
            } else if (code == KZ_ERR_FILE_WRITE || (code == KZ_ERR_FAILED && s.plainCode == KZ_ERR_FAILED)) {
                if (!(seen == s.before))
                    return "answered " + std::to_string(code) + ", not before" + shows;
                if (!unchanged && !Begins(target(), was, s.file.kept, true))
                    return "answered " + std::to_string(code) + ", bytes changed" + shows;
            } else {
                return "answered " + std::to_string(code) + shows;
            }
            if (!killed && code != 0 && a.wroteAfterRefusal)
                return "answered " + std::to_string(code) + " after writing past the refused call";
            if (!Begins(target(), was, s.file.kept, false))
                return "bytes of what was confirmed changed" + shows;
            return "";
        }
        // An open for writing that gave no handle made nothing.
        if (!killed && !a.opened) {
            if (s.op == kReplace ? !unchanged : std::filesystem::exists(target()))
                return "the open for writing gave 0 and changed the path" + shows;
            return DirEntries(caseDir()).size() <= 1 ? "" : "the open for writing gave 0 and left a file";
        }
        if (s.op == kReplace) {
            if (killed) {
                if (!unchanged && !(seen == s.after))
                    return "killed, neither the old file nor the new one" + shows;
                return RepairedLeftovers();
            }
            if (code == 0) {
                for (int f = 0; f < kNewFrames; ++f)
                    if (a.appends[f] != 0)
                        return "an append answered " + std::to_string(a.appends[f]) + ", the close 0";
                return seen == s.after ? "" : "answered 0, not the new file" + shows;
            }
            if (code != KZ_ERR_FILE_WRITE && code != KZ_ERR_FILE_SETEOF)
                return "answered " + std::to_string(code);
            if (!unchanged)
                return "answered " + std::to_string(code) + ", the old file changed" + shows;
            if (DirEntries(caseDir()) != std::vector<std::string>{"f.vt5"})
                return "answered " + std::to_string(code) + ", more left in the folder";
            return "";
        }
        // A new path: the frames whose appends returned 0 stay (through the
        // repair when the file has no map); a failed close of a file that
        // holds no frame leaves nothing.
        int told = 0;
        while (told < a.appended && a.appends[told] == 0)
            ++told;
        if (!killed && code == 0) {
            if (told != kNewFrames)
                return "an append failed, the close answered 0";
            return seen == s.after ? "" : "answered 0, not the new file" + shows;
        }
        if (!killed && code != KZ_ERR_FILE_WRITE && code != KZ_ERR_FILE_SETEOF)
            return "answered " + std::to_string(code);
        if (!std::filesystem::exists(target()))
            return told ? "frames told 0, no file" : "";
        return NewFrames(told);
    }

    // An acquisition under a file-size limit: its close always has room for
    // the map (what the close writes is kept room for by every frame), so a
    // file that holds a frame told 0 opens as it is, without a repair; and
    // it lists only the tags it stored, whole (a tag the limit left no room
    // for is not listed). "" when so.
    std::string OpensAsItIs(const Answers& a)
    {
        int told = 0;
        while (told < a.appended && a.appends[told] == 0)
            ++told;
        if (!std::filesystem::exists(target()))
            return "";
        const State seen = Observe(target());
        if (!seen.opens)
            return told ? "frames told 0, and the file opens only through a repair" : "";
        for (const auto& [name, bytes] : seen.tags)
            if (!NewFileTags().count(name) || NewFileTags().at(name) != bytes)
                return "a tag listed that the close did not store: " + Describe(seen);
        return "";
    }

    // A later write-back after a write-back's case: it answers 0 and shows
    // the tags it set beside those the file showed (a file that does not
    // open gets none); the confirmed bytes stay in every case.
    std::string Later(const Sweep& s)
    {
        const State had = Observe(target());
        if (!had.opens)
            return "";
        const Tags more{{L"Later", Bytes{4, 2}}};
        Answers a{};
        WriteBack(ct::widen(target()), more, a);
        if (!Begins(target(), s.file.bytes, s.file.kept, false))
            return "the next write-back (" + std::to_string(a.closed) + ") took away confirmed bytes";
        if (a.closed != 0)
            return "the next write-back answered " + std::to_string(a.closed);
        State want = had;
        want.tags = With(had.tags, more);
        const State seen = Observe(target());
        if (!(seen == want))
            return "after the next write-back the file shows " + Describe(seen);
        return "";
    }

    // The repair's tags of a copy of the path, then a later write-back on it.
    std::string RepairedThenLater(const Sweep& s)
    {
        const std::string repaired = RepairedTags(target());
        return Join(repaired, Later(s));
    }

    void Prepare(Sweep& s)
    {
        if (s.op != kAcquire)
            s.file = Make(s.start);
        Reset(s);
        s.before = Observe(target());
        if (s.op == kWriteBack) {
            s.after = s.before;
            s.after.tags = With(s.before.tags, WriteBackTags());
        } else {
            s.after.opens = true;
            for (int f = 0; f < kNewFrames; ++f)
                s.after.frames.push_back(Rows(50 + (unsigned)f));
            s.after.tags = NewFileTags();
        }
    }

    std::vector<std::string> m_findings;
    int m_cases = 0, m_forks = 0;

    void Finding(const std::string& what, const std::string& problem)
    {
        if (!problem.empty()) {
            m_findings.push_back(what + " -> " + problem);
            ADD_FAILURE() << what << " -> " << problem;
        }
    }

    // The whole sweep of one operation from one starting file.
    void SweepOf(Operation op, Start start)
    {
        Sweep s{op, start, {}, {}, {}};
        Prepare(s);
        const std::string where = std::string(kOperationNames[op]) + ", " +
                                  (op == kAcquire ? "no file before" : kStartNames[start]);
        // The run without a fault: the calls it makes, and what it leaves.
        int counts[kCalls];
        std::vector<Seen> calls;
        Answers plain{};
        Arm(Plan());
        RunOperation(op, ct::widen(target()), plain);
        std::copy(g_count, g_count + kCalls, counts);
        calls = g_calls;
        std::printf("%s: %d writes, %d growths, %d cuts, %d syncs\n", where.c_str(), counts[kWrite], counts[kGrowth],
                    counts[kCut], counts[kSync]);
        s.plainCode = plain.closed;
        s.plainSize = std::filesystem::exists(target()) ? std::filesystem::file_size(target()) : 0;
        Finding(where + ", no fault", Left(s, plain, false));
        if (op == kWriteBack && s.plainCode != 0 && s.plainCode != KZ_ERR_FAILED)
            Finding(where + ", no fault", "answered " + std::to_string(s.plainCode));
        if (op == kWriteBack)
            Finding(where + ", no fault", RepairedThenLater(s));

        // An open for writing over a file writes none of the file's bytes
        // (it writes a new file and renames it over the path): what a kill
        // or a size limit does to it is the same from every starting file,
        // and is swept from the fresh one; refusals from each.
        const bool inChildren = op != kReplace || start == kFresh;
        std::vector<Fault> faults{kEIO, kENOSPC, kEFBIG};
        if (inChildren)
            faults.insert(faults.begin(), kKilled);
        if (op == kWriteBack)
            faults.push_back(kRefusedThenKilled);
        for (int call = 0; call < kCalls; ++call) {
            for (int at = 1; at <= counts[call]; ++at) {
                for (Fault fault : faults) {
                    // What may follow a refused write or sync is a write;
                    // a refused growth is asked again, a refused cut is
                    // the undo itself.
                    if (fault == kRefusedThenKilled && call != kWrite && call != kSync)
                        continue;
                    const std::string what = where + ", " + kCallNames[call] + " " + std::to_string(at) + " of " +
                                             std::to_string(counts[call]) + " (in " + StepOf(calls, call, at) +
                                             ") " + kFaultNames[fault];
                    Reset(s);
                    Plan plan;
                    plan.call = call;
                    plan.at = at;
                    plan.fault = fault;
                    Answers a{};
                    bool killed = false;
                    ++m_cases;
                    if (fault == kKilled || fault == kRefusedThenKilled) {
                        ++m_forks;
                        const int status = InChild(op, target(), plan, a);
                        if (!WIFEXITED(status)) {
                            Finding(what, "the child ended by signal " + std::to_string(WTERMSIG(status)));
                            continue;
                        }
                        killed = WEXITSTATUS(status) == kKilledExit;
                        if (fault == kKilled && !killed) {
                            Finding(what, "the call never came");
                            continue;
                        }
                    } else {
                        Arm(plan);
                        RunOperation(op, ct::widen(target()), a);
                        a.wroteAfterRefusal = g_wroteAfterRefusal;
                        const bool reached = g_reached;
                        Arm(Plan());
                        if (!reached) {
                            Finding(what, "the call never came");
                            continue;
                        }
                    }
                    std::string problem = Left(s, a, killed);
                    if (op == kWriteBack)
                        problem = Join(problem, RepairedThenLater(s));
                    Finding(what, problem);
                }
            }
        }

        // A real file-size limit, SIGXFSZ at its default: just below each
        // length a write or growth of the run reached, the length the file
        // ends at, and a block above it. The process is never killed; where
        // the file fits with a block to spare, the operation answers 0.
        const u64 fits = s.plainSize + 4096;
        std::set<u64> limits;
        if (inChildren)
            limits.insert({s.plainSize, fits});
        for (const Seen& c : calls)
            if (inChildren && (c.call == kWrite || c.call == kGrowth) && c.reach > 0)
                limits.insert(c.reach - 1);
        const std::vector<u64> each(limits.begin(), limits.end());
        std::vector<Answers> answers;
        std::vector<int> status;
        ASSERT_NO_FATAL_FAILURE(UnderLimits(s, each, answers, status));
        for (size_t i = 0; i < each.size(); ++i) {
            const u64 limit = each[i];
            const Answers& a = answers[i];
            const std::string what = where + ", a file-size limit of " + std::to_string(limit) + " bytes (the file " +
                                     std::to_string(s.plainSize) + ")";
            ++m_cases;
            m_case = "limit" + std::to_string(i);
            std::string problem;
            if (WIFSIGNALED(status[i]))
                problem = "killed by signal " + std::to_string(WTERMSIG(status[i])) + " after " +
                          std::to_string(a.appended) + " appends";
            else if (status[i] != 0)
                problem = "the child ended with " + std::to_string(status[i]);
            else
                problem = Left(s, a, false);
            if (problem.empty() && status[i] == 0 && op == kAcquire)
                problem = OpensAsItIs(a);
            if (problem.empty() && limit >= fits && s.plainCode == 0 && (op != kWriteBack || s.before.opens) &&
                !(a.done && a.closed == 0))
                problem = a.done ? "the file fits, answered " + std::to_string(a.closed)
                                 : std::string("the file fits, the open gave 0");
            if (status[i] == 0 && op == kWriteBack)
                problem = Join(problem, RepairedThenLater(s));
            Finding(what, problem);
            std::error_code ec;
            std::filesystem::remove_all(caseDir(), ec);
        }
        m_case = "case";
    }
};

TEST_F(CapiFaultSweepRun, EveryCallOfEachOperationKilledOrRefusedLeavesTheFileBeforeOrAfter)
{
    const auto begin = std::chrono::steady_clock::now();
    SweepOf(kAcquire, kFresh);
    for (int start = 0; start < kStarts; ++start) {
        SweepOf(kWriteBack, (Start)start);
        SweepOf(kReplace, (Start)start);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%d cases (%d in a child process) in %.2f s; %zu found\n", m_cases, m_forks, seconds,
                m_findings.size());
}

}  // namespace

}  // namespace capi_fault_sweep_test
