// Several handles on one file at once: read handles writing their tags back
// at their closes, opens beside those write-backs, a write-back that cannot
// have its turn or cannot finish, and two writers of one path. Every result
// is checked by value: the tags, the frames and the bytes of the file.
#include "capi_read_support.h"

#include <gtest/gtest.h>

#include "thread_start_line.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);  // of every file MakeFile writes

// A small raw file with frames of a known pattern and the tag "Tag1".
void MakeFile(const TempPath& path)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags[L"Tag1"] = Bytes{1, 2, 3, 4, 5};
    WriteFile(path, spec);
}


Opened OpenAndRead(const TempPath& path) { return capitest::OpenAndRead(path.w(), kAttrs); }

Bytes TagValue(int handle, int round, int size) { return Bytes((size_t)size, (unsigned char)(handle * 40 + round + 1)); }

// A lock of the byte of the write-backs' turn (or of another byte: the
// claim of a new path) taken as another process would, held on a
// description of the test's own.
class ForeignLock {
public:
    explicit ForeignLock(const std::string& path, short type = F_WRLCK, long long byte = kzqor::kTurnLockByte)
        : fd_(::open(path.c_str(), O_RDWR))
    {
        struct flock l = {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = (off_t)byte;
        l.l_len = 1;
        locked_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &l) == 0;
    }
    ~ForeignLock() { release(); }
    bool locked() const { return locked_; }
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool locked_ = false;
};

// Sets the longest wait for a file's turn for the life of a scope.
class TurnWait {
public:
    explicit TurnWait(int ms) : old_(kzqor::SetFileTurnWait(ms)) {}
    ~TurnWait() { kzqor::SetFileTurnWait(old_); }

private:
    int old_;
};

// ---- write-backs of several read handles ------------------------------------

TEST(CapiSharedFileThreads, TagWriteBacksOfSeveralHandlesAllLand)
{
    struct Case {
        const char* what;
        int handles;
        int rounds;
        bool replaceTag1;  // handle 0 also replaces the file's own tag
    } cases[] = {
        {"four handles, a new tag each", 4, 6, false},
        {"three handles, one also replacing a tag the file has", 3, 6, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("writeback.vt5");
        MakeFile(path);
        Tags want{{L"Tag1", Bytes{1, 2, 3, 4, 5}}};
        for (int round = 0; round < c.rounds; ++round) {
            // Every handle is open before any of them closes: each loaded the
            // tags as they were before this round.
            std::vector<int> handles;
            for (int k = 0; k < c.handles; ++k) {
                handles.push_back(Qor_FileOpenForRead(path.w()));
                ASSERT_NE(handles.back(), 0) << round;
            }
            for (int k = 0; k < c.handles; ++k) {
                const std::wstring name = L"H" + std::to_wstring(k) + L"_" + std::to_wstring(round);
                const Bytes value = TagValue(k, round, 3 + k);
                ASSERT_EQ(Qor_FileSetCustomDataTag(handles[k], name.c_str(), value.data(), (int)value.size()), 0);
                want[name] = value;
                if (c.replaceTag1 && k == 0) {
                    const Bytes v = TagValue(9, round, 7);
                    ASSERT_EQ(Qor_FileSetCustomDataTag(handles[k], L"Tag1", v.data(), (int)v.size()), 0);
                    want[L"Tag1"] = v;
                }
            }
            StartLine start(c.handles);
            std::vector<int> closes(c.handles, 1);
            std::vector<std::thread> threads;
            for (int k = 0; k < c.handles; ++k)
                threads.emplace_back([&, k] {
                    start.arrive();
                    closes[k] = Qor_FileClose(handles[k]);
                });
            for (std::thread& t : threads) t.join();
            EXPECT_EQ(closes, std::vector<int>(c.handles, 0)) << round;
            const Opened now = OpenAndRead(path);
            ASSERT_TRUE(now.open) << round;
            EXPECT_TRUE(now.frames) << round;
            EXPECT_EQ(now.tags, want) << round;
        }
    }
}

// ---- opens beside a write-back -------------------------------------------------

TEST(CapiSharedFileThreads, OpensBesideLoopingWriteBacksSeeTheFileBeforeOrAfter)
{
    constexpr int kWriteBacks = 12, kOpeners = 3;
    TempPath path("opens.vt5");
    MakeFile(path);
    std::atomic<int> done{0}, refused{0}, wrong{0}, opens{0};
    std::thread writer([&] {
        for (int k = 1; k <= kWriteBacks; ++k) {
            const int h = Qor_FileOpenForRead(path.w());
            if (!h) {
                refused.fetch_add(1);
                continue;
            }
            const std::wstring name = L"W" + std::to_wstring(k);
            const Bytes v = TagValue(1, k, 4);
            if (Qor_FileSetCustomDataTag(h, name.c_str(), v.data(), (int)v.size()) != 0 || Qor_FileClose(h) != 0)
                wrong.fetch_add(1);
        }
        done = 1;
    });
    std::vector<std::thread> openers;
    for (int t = 0; t < kOpeners; ++t)
        openers.emplace_back([&] {
            // Each open shows the tags of the write-backs finished so far:
            // W1 to Wn for some n that never goes back.
            int seen = 0;
            while (!done.load()) {
                const Opened o = OpenAndRead(path);
                opens.fetch_add(1);
                if (!o.open) {
                    refused.fetch_add(1);
                    continue;
                }
                int n = 0;
                while (o.tags.count(L"W" + std::to_wstring(n + 1))) ++n;
                Tags want{{L"Tag1", Bytes{1, 2, 3, 4, 5}}};
                for (int k = 1; k <= n; ++k) want[L"W" + std::to_wstring(k)] = TagValue(1, k, 4);
                if (!o.frames || o.tags != want || n < seen) wrong.fetch_add(1);
                seen = n;
            }
        });
    writer.join();
    for (std::thread& t : openers) t.join();
    EXPECT_GT(opens.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    const Opened last = OpenAndRead(path);
    ASSERT_TRUE(last.open);
    EXPECT_EQ(last.tags.size(), (size_t)kWriteBacks + 1);
}

// ---- a write-back that does not get its turn or cannot finish ---------------------

TEST(CapiSharedFileThreads, WriteBackWaitsForTheFilesTurnOrLeavesTheFileAsItWas)
{
    struct Case {
        const char* what;
        int holdMs;   // how long another holder keeps the turn (-1: for good)
        int waitMs;   // the longest wait for the turn
        int close;    // the write-back's close
        int opens;    // an open meanwhile: 1 gives a handle, 0 gives none
    } cases[] = {
        {"the turn comes within the wait", 40, 5000, 0, 1},
        // An open does not wait for a write-back's turn, and is not refused.
        {"the turn does not come", -1, 60, -1000, 1},  // the file code of an open
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TurnWait wait(c.waitMs);
        TempPath path("turn.vt5");
        MakeFile(path);
        const Bytes before = ct::readAll(path.a());
        const int h = Qor_FileOpenForRead(path.w());
        ASSERT_NE(h, 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"late", "abc", 3), 0);
        ForeignLock other(path.a());
        ASSERT_TRUE(other.locked());
        std::thread holder([&] {
            if (c.holdMs < 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
            other.release();
        });
        int opened = 0, closed = 1;
        std::thread opener([&] {
            const int o = Qor_FileOpenForRead(path.w());
            opened = o != 0;
            if (o) Qor_FileClose(o);
        });
        closed = Qor_FileClose(h);
        opener.join();
        holder.join();
        other.release();
        EXPECT_EQ(closed, c.close);
        EXPECT_EQ(opened, c.opens);
        const Opened after = OpenAndRead(path);
        ASSERT_TRUE(after.open);
        EXPECT_TRUE(after.frames);
        EXPECT_EQ(after.tags.count(L"late"), c.close == 0 ? 1u : 0u);
        if (c.close != 0) EXPECT_EQ(ct::readAll(path.a()), before);
    }
}

TEST(CapiSharedFileThreads, WriteBackThatCannotFinishLeavesTheFileAsItWas)
{
    // The file may grow by a few bytes only: the write-back's chunks fail
    // part of the way, while a second handle waits for its turn.
    TempPath path("full.vt5");
    MakeFile(path);
    const Bytes before = ct::readAll(path.a());
    const int a = Qor_FileOpenForRead(path.w());
    const int b = Qor_FileOpenForRead(path.w());
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    const Bytes big(9000, 0x5a);
    ASSERT_EQ(Qor_FileSetCustomDataTag(a, L"big", big.data(), (int)big.size()), 0);
    ASSERT_EQ(Qor_FileSetCustomDataTag(b, L"big2", big.data(), (int)big.size()), 0);
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit limit, saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    limit = saved;
    limit.rlim_cur = before.size() + 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    int closes[2] = {0, 0};
    std::thread ta([&] { closes[0] = Qor_FileClose(a); });
    std::thread tb([&] { closes[1] = Qor_FileClose(b); });
    ta.join();
    tb.join();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_NE(closes[0], 0);
    EXPECT_NE(closes[1], 0);
    EXPECT_EQ(ct::readAll(path.a()), before);
    const Opened after = OpenAndRead(path);
    ASSERT_TRUE(after.open);
    EXPECT_TRUE(after.frames);
    EXPECT_EQ(after.tags, (Tags{{L"Tag1", Bytes{1, 2, 3, 4, 5}}}));
}

// ---- two writers of one path -----------------------------------------------------

// Frame `id` of a writer: its number in the first four bytes, a pattern of it after.
void FillFrame(QORPICTURE& p, u32 id)
{
    unsigned char* b = static_cast<unsigned char*>(p.pData);
    std::memcpy(b, &id, 4);
    for (u64 i = 4; i < p.uiSize; ++i) b[i] = (unsigned char)(i * 13 + id * 7);
}

// The ids of the frames of a finished file (~0 for a frame that is not
// exactly its pattern); empty when it does not open.
std::vector<u32> FrameIds(const TempPath& path)
{
    std::vector<u32> ids;
    const int r = Qor_FileOpenForRead(path.w());
    if (!r) return ids;
    QORATTRIBUTES a;
    std::memset(&a, 0, sizeof a);
    Qor_FileGetAttributes(r, &a);
    QORPICTURE pic{}, want{};
    Qor_InitPicture(&pic, kW, kH, 16, 1);
    Qor_InitPicture(&want, kW, kH, 16, 1);
    double info[4];
    for (u32 f = 0; f < a.uiSequenceCount; ++f) {
        u32 id = ~0u;
        if (Qor_FileGetImageData(r, f, &pic, info) == 0) {
            std::memcpy(&id, pic.pData, 4);
            FillFrame(want, id);
            if (std::memcmp(pic.pData, want.pData, pic.uiSize) != 0) id = ~0u;
        }
        ids.push_back(id);
    }
    Qor_DestroyPicture(&pic);
    Qor_DestroyPicture(&want);
    Qor_FileClose(r);
    return ids;
}

// Appends frame `id` of a writer to a write handle: the append's code.
int AppendFrame(int h, u32 id)
{
    QORPICTURE pic{};
    Qor_InitPicture(&pic, kW, kH, 16, 1);
    FillFrame(pic, id);
    const int r = Qor_FileAppendImageData(h, &pic, nullptr);
    Qor_DestroyPicture(&pic);
    return r;
}

// Waits for a child process, which must exit, and with 0.
void ExpectChildExitsWithZero(pid_t child)
{
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CapiSharedFileThreads, TwoWritersOfOnePathNeverMix)
{
    struct Case {
        const char* what;
        bool exists;  // the path holds a file before the writers come
    } cases[] = {
        {"a new path: the second writer is refused", false},
        {"an existing path: the later close wins", true},
    };
    constexpr u32 kPerWriter = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 8; ++round) {
            TempPath path("writers.vt5");
            if (c.exists) MakeFile(path);
            StartLine opened(2), written(2);
            int handles[2] = {0, 0}, closes[2] = {1, 1};
            std::atomic<int> order{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < 2; ++t)
                threads.emplace_back([&, t] {
                    opened.arrive();
                    handles[t] = Qor_FileOpenForWrite(path.w());
                    written.arrive();  // both opens are done before either writes
                    if (handles[t]) {
                        QORPICTURE pic{};
                        Qor_InitPicture(&pic, kW, kH, 16, 1);
                        for (u32 k = 0; k < kPerWriter; ++k) {
                            FillFrame(pic, (u32)t * 100 + k);
                            Qor_FileAppendImageData(handles[t], &pic, nullptr);
                        }
                        Qor_DestroyPicture(&pic);
                    }
                    // The writers close in the order of their numbers.
                    while (order.load() != t) std::this_thread::yield();
                    if (handles[t]) closes[t] = Qor_FileClose(handles[t]);
                    order.fetch_add(1);
                });
            for (std::thread& th : threads) th.join();
            const int made = (handles[0] != 0) + (handles[1] != 0);
            EXPECT_EQ(made, c.exists ? 2 : 1) << round;
            // The file is the whole file of one writer: the only one, or the
            // one that closed last.
            const int winner = handles[1] ? 1 : 0;
            for (int t = 0; t < 2; ++t)
                if (handles[t]) EXPECT_EQ(closes[t], 0) << round;
            std::vector<u32> want;
            for (u32 k = 0; k < kPerWriter; ++k) want.push_back((u32)winner * 100 + k);
            EXPECT_EQ(FrameIds(path), want) << round;
        }
    }
}

// The claim of a new path and the turn of a write-back hold against
// another process too: a child process tries while this one holds them.
TEST(CapiSharedFileProcesses, ClaimAndTurnHoldAgainstAnotherProcess)
{
    TurnWait wait(50);
    struct Case {
        const char* what;
        bool writer;  // this process writes a new path (else: holds a read handle's turn)
    } cases[] = {
        {"another process's writer of the new path is refused", true},
        {"another process's open is not held up by a write-back's turn", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("process.vt5");
        int h = 0;
        std::unique_ptr<ForeignLock> turn;  // the lock a write-back holds
        if (c.writer) {
            h = Qor_FileOpenForWrite(path.w());
            ASSERT_NE(h, 0);
        } else {
            MakeFile(path);
            turn = std::make_unique<ForeignLock>(path.a());
            ASSERT_TRUE(turn->locked());
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 0: as it must be (the writer refused, the open given a handle).
            const int got = c.writer ? Qor_FileOpenForWrite(path.w()) : Qor_FileOpenForRead(path.w());
            _exit((got == 0) == c.writer ? 0 : 1);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectChildExitsWithZero(child));
        if (h) {
            EXPECT_EQ(AppendFrame(h, 5), 0);
            EXPECT_EQ(Qor_FileClose(h), 0);
            EXPECT_EQ(FrameIds(path), std::vector<u32>{5});
        }
    }
}

// ---- write-backs beside a writer replacing the path --------------------------------

std::wstring RaceName(int who, int round) { return L"R" + std::to_wstring(who) + L"_" + std::to_wstring(round); }
Bytes RaceValue(int who, int round) { return Bytes((size_t)(3 + round % 5), (unsigned char)(who * 37 + round + 1)); }

// One write-back of a tag of its own: 1 when its close gave 0, 0 when the
// close gave a code, -1 when the open was refused.
int RaceWriteBack(const TempPath& path, int who, int round)
{
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return -1;
    const Bytes v = RaceValue(who, round);
    if (Qor_FileSetCustomDataTag(h, RaceName(who, round).c_str(), v.data(), (int)v.size()) != 0) {
        Qor_FileClose(h);
        return 0;
    }
    return Qor_FileClose(h) == 0 ? 1 : 0;
}

// A writer replacing the file at the path, as the close of a writer of an
// existing path does: a whole new file is made beside it and renamed over
// it. The file the path named is kept under another name first (a hard
// link), so every file the path ever named can be read afterwards.
class Replacer {
public:
    explicit Replacer(const TempPath& path) : path_(path) {}
    void Replace()
    {
        TempPath made("new.vt5");
        MakeFile(made);
        kept_.push_back(std::make_unique<TempPath>("kept.vt5"));
        ASSERT_EQ(::link(path_.a().c_str(), kept_.back()->a().c_str()), 0);
        ASSERT_EQ(::rename(made.a().c_str(), path_.a().c_str()), 0);
    }
    // Every file the path named, and what a fresh open of each shows.
    std::vector<Opened> Files() const
    {
        std::vector<Opened> files;
        for (const auto& k : kept_) files.push_back(OpenAndRead(*k));
        files.push_back(OpenAndRead(path_));
        return files;
    }
    size_t Count() const { return kept_.size(); }
    const std::string& KeptPath(size_t i) const { return kept_[i]->a(); }

private:
    const TempPath& path_;
    std::vector<std::unique_ptr<TempPath>> kept_;
};

// Every tag whose write-back gave 0 is, with its value, in a file the path
// named, and every such file opens whole.
void ExpectLanded(const Replacer& replacer, const std::vector<std::pair<int, int>>& landed)
{
    const std::vector<Opened> files = replacer.Files();
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(files[i].open) << i;
        EXPECT_TRUE(files[i].frames) << i;
    }
    int lost = 0;
    for (const auto& [who, round] : landed) {
        bool found = false;
        for (const Opened& f : files) {
            auto it = f.tags.find(RaceName(who, round));
            found = found || (it != f.tags.end() && it->second == RaceValue(who, round));
        }
        lost += !found;
    }
    EXPECT_EQ(lost, 0) << "of " << landed.size();
}

TEST(CapiSharedFileThreads, WriteBacksBesideAWriterReplacingThePathLandInTheFileThePathNamed)
{
    constexpr int kThreads = 4, kRounds = 12;
    TempPath path("replaced.vt5");
    MakeFile(path);
    Replacer replacer(path);
    std::atomic<int> running{kThreads};
    std::vector<std::vector<int>> results(kThreads, std::vector<int>(kRounds, 0));
    StartLine start(kThreads + 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k)
        threads.emplace_back([&, k] {
            start.arrive();
            for (int round = 0; round < kRounds; ++round) results[k][round] = RaceWriteBack(path, k, round);
            running.fetch_sub(1);
        });
    start.arrive();
    while (running.load() > 0) replacer.Replace();
    for (std::thread& t : threads) t.join();
    EXPECT_GT(replacer.Count(), 0u);
    int refused = 0, failed = 0;
    std::vector<std::pair<int, int>> landed;
    for (int k = 0; k < kThreads; ++k)
        for (int round = 0; round < kRounds; ++round) {
            refused += results[k][round] < 0;
            failed += results[k][round] == 0;
            if (results[k][round] > 0) landed.emplace_back(k, round);
        }
    // An open is never refused because the file was replaced, and a
    // write-back goes to the file the path names when it has its turn.
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0);
    ExpectLanded(replacer, landed);
}

TEST(CapiSharedFileProcesses, WriteBacksOfOtherProcessesBesideAWriterReplacingThePathLand)
{
    constexpr int kChildren = 3, kRounds = 10;
    TempPath path("replaced.vt5");
    MakeFile(path);
    Replacer replacer(path);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::vector<pid_t> children;
    for (int k = 0; k < kChildren; ++k) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // One record per round: who, round, result.
            for (int round = 0; round < kRounds; ++round) {
                const signed char rec[3] = {(signed char)k, (signed char)round,
                                            (signed char)RaceWriteBack(path, k, round)};
                if (::write(fds[1], rec, 3) != 3) _exit(2);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    ::close(fds[1]);
    // The writer replaces the path until every child is done.
    std::vector<std::pair<int, int>> landed;
    int refused = 0, failed = 0, records = 0;
    for (;;) {
        replacer.Replace();
        bool all = true;
        for (pid_t c : children) {
            int status = 0;
            if (c > 0 && waitpid(c, &status, WNOHANG) == 0) all = false;
        }
        if (all) break;
    }
    for (pid_t c : children) waitpid(c, nullptr, 0);
    signed char rec[3];
    while (::read(fds[0], rec, 3) == 3) {
        ++records;
        refused += rec[2] < 0;
        failed += rec[2] == 0;
        if (rec[2] > 0) landed.emplace_back(rec[0], rec[1]);
    }
    ::close(fds[0]);
    EXPECT_EQ(records, kChildren * kRounds);
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(failed, 0);
    ExpectLanded(replacer, landed);
}

// ---- a write-back and a file replaced at its path ----------------------------------

// Replacements of the file at the path made from within a write-back (its
// turn hook): at the given stage, the first `times` calls each replace it.
struct HookPlan {
    Replacer* replacer = nullptr;
    int stage = -1, times = 0, done = 0;
};
HookPlan g_plan;

void ReplaceFromHook(int stage)
{
    if (stage == g_plan.stage && g_plan.done < g_plan.times) {
        ++g_plan.done;
        g_plan.replacer->Replace();
    }
}

TEST(CapiSharedFileReplaced, WriteBackWritesOnlyTheFileThePathNamedWhileItHeldTheTurn)
{
    struct Case {
        const char* what;
        bool before;   // the file is replaced once before the close
        int stage;     // replaced from the write-back's hook at this stage (-1: not)
        int times;
        bool heldOne;  // the tag belongs in the first file (else in the last)
    } cases[] = {
        {"replaced before the close: the new file gets the tag", true, -1, 0, false},
        {"replaced again and again before the check: the last file gets it", false, 0, 6, false},
        {"replaced once the turn is held and checked: the file held gets it", false, 1, 1, true},
    };
    TempPath model("model.vt5");
    MakeFile(model);
    const Bytes pristine = ct::readAll(model.a());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("held.vt5");
        MakeFile(path);
        Replacer replacer(path);
        const int h = Qor_FileOpenForRead(path.w());
        ASSERT_NE(h, 0);
        ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"mine", "abc", 3), 0);
        if (c.before) replacer.Replace();
        g_plan = HookPlan{&replacer, c.stage, c.times, 0};
        kzqor::g_pfnWriteBackTurnHook = &ReplaceFromHook;
        const int closed = Qor_FileClose(h);
        kzqor::g_pfnWriteBackTurnHook = nullptr;
        EXPECT_EQ(closed, 0);
        EXPECT_EQ(g_plan.done, c.times);
        // Files in the order the path named them; only the one the tag
        // belongs in was written.
        const std::vector<Opened> files = replacer.Files();
        ASSERT_EQ(files.size(), (size_t)(c.before ? 1 : 0) + (size_t)c.times + 1);
        const size_t target = c.heldOne ? 0 : files.size() - 1;
        for (size_t i = 0; i < files.size(); ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(files[i].open);
            EXPECT_TRUE(files[i].frames);
            EXPECT_EQ(files[i].tags.count(L"mine"), i == target ? 1u : 0u);
        }
        EXPECT_EQ(files[target].tags.at(L"mine"), (Bytes{'a', 'b', 'c'}));
        for (size_t i = 0; i < files.size(); ++i)
            if (i != target)
                EXPECT_EQ(ct::readAll(i + 1 < files.size() ? replacer.KeptPath(i) : path.a()), pristine) << i;
    }
}

// ---- the bytes the locks take ----------------------------------------------------

// The locks of a write-back's turn and of a new path's claim lie far past
// the data: another process finds every byte of the file, and far beyond
// it, free, and the lock at its own byte.
TEST(CapiSharedFileProcesses, LocksLieFarPastTheFilesData)
{
    struct Case {
        const char* what;
        bool claim;  // a writer of a new path (else: a write-back's turn)
        long long byte;
    } cases[] = {
        {"a write-back's turn", false, kzqor::kTurnLockByte},
        {"a new path's claim", true, kzqor::kClaimLockByte},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("locks.vt5");
        int h = 0;
        kzqor::FileTurn turn;
        if (c.claim) {
            h = Qor_FileOpenForWrite(path.w());
            ASSERT_NE(h, 0);
        } else {
            MakeFile(path);
            ASSERT_EQ(turn.Take(CKzStringW(path.w()), true), 0);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int fd = ::open(path.a().c_str(), O_RDONLY);
            if (fd < 0) _exit(9);
            // F_UNLCK: no lock of another description in the range.
            auto held = [fd](long long start, long long length) {
                struct flock l = {};
                l.l_type = F_WRLCK;
                l.l_whence = SEEK_SET;
                l.l_start = (off_t)start;
                l.l_len = (off_t)length;
                if (::fcntl(fd, F_OFD_GETLK, &l) != 0) return -1;
                return (int)l.l_type;
            };
            int bad = 0;
            if (held(0, 1LL << 40) != F_UNLCK) bad |= 1;    // data and far beyond
            if (held(c.byte, 1) != F_WRLCK) bad |= 2;       // the lock is there
            if (held(c.byte - 1, 1) != F_UNLCK) bad |= 4;   // and only there
            _exit(bad);
        }
        ASSERT_NO_FATAL_FAILURE(ExpectChildExitsWithZero(child));
        if (h) {
            EXPECT_EQ(AppendFrame(h, 3), 0);
            EXPECT_EQ(Qor_FileClose(h), 0);
        }
    }
}

// ---- a write-back beside another program writing the file in place ----------------

// Another program writing the file at the path in place while read handles
// of the file that was there write their tags back: a new acquisition at
// the path (the old file removed, a writer of the new path appending
// frames), or a copy of another file over it (the same file truncated and
// written piece by piece). Its steps return 0 or a code, so that it also
// runs in a child process.
class OtherProgram {
public:
    enum Kind { Writer, Copier };
    OtherProgram(Kind kind, const TempPath& path, const Bytes& copied) : kind_(kind), path_(path), copied_(copied) {}
    Kind kind() const { return kind_; }

    int Start()
    {
        if (kind_ == Writer) {
            ::unlink(path_.a().c_str());
            handle_ = Qor_FileOpenForWrite(path_.w());
            return handle_ ? 0 : 1;
        }
        fd_ = ::open(path_.a().c_str(), O_WRONLY | O_TRUNC);
        return fd_ >= 0 ? 0 : 1;
    }
    // One frame appended, or one piece copied (nothing once the copy is done).
    int Step()
    {
        if (kind_ == Writer) return AppendFrame(handle_, kFirstId + frames_++) == 0 ? 0 : 2;
        if (done_ >= copied_.size()) return 0;
        const size_t n = std::min(kPiece, copied_.size() - done_);
        if (::pwrite(fd_, copied_.data() + done_, n, (off_t)done_) != (ssize_t)n) return 3;
        done_ += n;
        return 0;
    }
    bool Done() const { return kind_ == Copier && done_ >= copied_.size(); }
    // The rest of the copy, or the writer's close.
    int Finish()
    {
        if (kind_ == Writer) return Qor_FileClose(handle_) == 0 ? 0 : 4;
        while (!Done())
            if (const int r = Step()) return r;
        return ::close(fd_) == 0 ? 0 : 5;
    }
    // The program's file is whole: every frame the writer appended, in
    // order; every byte of the copy (a write-back after the copy was done
    // may have appended to it). `frames`: the writer's frame count, which
    // a child process reports.
    void Check(u32 frames) const
    {
        if (kind_ == Writer) {
            std::vector<u32> want;
            for (u32 k = 0; k < frames; ++k) want.push_back(kFirstId + k);
            EXPECT_EQ(FrameIds(path_), want);
            return;
        }
        const Bytes now = ct::readAll(path_.a());
        ASSERT_GE(now.size(), copied_.size());
        EXPECT_TRUE(std::equal(copied_.begin(), copied_.end(), now.begin())) << "the copy lost bytes";
        const int h = Qor_FileOpenForRead(path_.w());
        ASSERT_NE(h, 0);
        EXPECT_TRUE(FramesWhole(h, kCopiedAttrs));
        Qor_FileClose(h);
    }
    u32 Frames() const { return frames_; }
    // The close of a write-back that ran while the program was writing.
    bool CloseAsNamed(int close) const
    {
        if (kind_ == Writer) return close == KZ_ERR_FILE_OPEN;
        return close == KZ_ERR_FAILED || close == 0;  // 0: the copy was done by then
    }

    static constexpr u32 kFirstId = 500;
    static const SKzImageAttributes kCopiedAttrs;

private:
    static constexpr size_t kPiece = 7000;
    Kind kind_;
    const TempPath& path_;
    const Bytes& copied_;
    int handle_ = 0, fd_ = -1;
    u32 frames_ = 0;
    size_t done_ = 0;
};
const SKzImageAttributes OtherProgram::kCopiedAttrs = Attrs(kW, kH, 1, 16, 24, 2);

// The file a copy brings over the path: frames of its own, one map.
Bytes CopiedFile()
{
    TempPath made("copied.vt5");
    FileSpec spec;
    spec.attrs = OtherProgram::kCopiedAttrs;
    spec.tags[L"Copied"] = Bytes(3000, 0x6b);
    WriteFile(made, spec);
    return ct::readAll(made.a());
}

// Read handles of the file at the path, each with a tag of its own set.
std::vector<int> HandlesWithTags(const TempPath& path, int count)
{
    std::vector<int> handles;
    for (int k = 0; k < count; ++k) {
        const int h = Qor_FileOpenForRead(path.w());
        EXPECT_NE(h, 0);
        const Bytes v = TagValue(k, 0, 4);
        const std::wstring name = L"T" + std::to_wstring(k);
        EXPECT_EQ(Qor_FileSetCustomDataTag(h, name.c_str(), v.data(), (int)v.size()), 0);
        handles.push_back(h);
    }
    return handles;
}

OtherProgram* g_stepper = nullptr;
void StepFromHook(int stage)
{
    if (stage == 1 && g_stepper) EXPECT_EQ(g_stepper->Step(), 0);
}

TEST(CapiSharedFileReplaced, FailedWriteBackLeavesTheFileAnotherProgramWritesWhole)
{
    // The other program writes while the write-back holds the file's turn
    // and has seen its size: a write-back that cut the file back to that
    // size would take those bytes away.
    struct Case {
        const char* what;
        OtherProgram::Kind kind;
        int close;
    } cases[] = {
        {"a writer of the new path appending frames", OtherProgram::Writer, KZ_ERR_FILE_OPEN},
        {"a copy over the path written piece by piece", OtherProgram::Copier, KZ_ERR_FAILED},
    };
    const Bytes copied = CopiedFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("other.vt5");
        MakeFile(path);
        const int h = HandlesWithTags(path, 1)[0];
        OtherProgram other(c.kind, path, copied);
        ASSERT_EQ(other.Start(), 0);
        for (int k = 0; k < 3; ++k) ASSERT_EQ(other.Step(), 0);
        g_stepper = &other;
        kzqor::g_pfnWriteBackTurnHook = &StepFromHook;
        const int closed = Qor_FileClose(h);
        kzqor::g_pfnWriteBackTurnHook = nullptr;
        g_stepper = nullptr;
        EXPECT_EQ(closed, c.close);
        ASSERT_EQ(other.Step(), 0);
        ASSERT_EQ(other.Finish(), 0);
        other.Check(other.Frames());
    }
}

// The other programs a path may be written by, beside the write-backs.
struct OtherCase {
    const char* what;
    OtherProgram::Kind kind;
};
const OtherCase kOtherPrograms[] = {
    {"a writer of the new path appending frames", OtherProgram::Writer},
    {"a copy over the path written piece by piece", OtherProgram::Copier},
};

TEST(CapiSharedFileThreads, WriteBacksBesideAnotherProgramWritingThePathLeaveItsBytes)
{
    constexpr int kHandles = 12;
    const Bytes copied = CopiedFile();
    for (const OtherCase& c : kOtherPrograms) {
        SCOPED_TRACE(c.what);
        TempPath path("other.vt5");
        MakeFile(path);
        const std::vector<int> handles = HandlesWithTags(path, kHandles);
        OtherProgram other(c.kind, path, copied);
        ASSERT_EQ(other.Start(), 0);
        std::atomic<int> closing{kHandles};
        std::vector<int> closes(kHandles, 1);
        StartLine start(kHandles + 1);
        std::vector<std::thread> closers;
        for (int k = 0; k < kHandles; ++k)
            closers.emplace_back([&, k] {
                start.arrive();
                closes[k] = Qor_FileClose(handles[k]);
                closing.fetch_sub(1);
            });
        int steps = 0;
        std::thread program([&] {
            start.arrive();
            // The program writes for as long as the closes run, and some more.
            while ((closing.load() > 0 || steps < 6) && !other.Done()) {
                if (other.Step() != 0) return;
                ++steps;
                std::this_thread::yield();
            }
        });
        for (std::thread& t : closers) t.join();
        program.join();
        ASSERT_EQ(other.Finish(), 0);
        for (int k = 0; k < kHandles; ++k) EXPECT_TRUE(other.CloseAsNamed(closes[k])) << k << ": " << closes[k];
        other.Check(other.Frames());
    }
}

TEST(CapiSharedFileProcesses, WriteBacksBesideAnotherProcessWritingThePathLeaveItsBytes)
{
    constexpr int kHandles = 12;
    const Bytes copied = CopiedFile();
    for (const OtherCase& c : kOtherPrograms) {
        SCOPED_TRACE(c.what);
        TempPath path("other.vt5");
        MakeFile(path);
        const std::vector<int> handles = HandlesWithTags(path, kHandles);
        int started[2], stop[2];
        ASSERT_EQ(::pipe(started), 0);
        ASSERT_EQ(::pipe(stop), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The program: writes until told to stop (and a few steps at
            // least), finishes, and reports the frames it appended.
            ::close(started[0]);
            ::close(stop[1]);
            ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
            OtherProgram other(c.kind, path, copied);
            int r = other.Start();
            for (int k = 0; k < 2 && r == 0; ++k) r = other.Step();
            const char one = 1;
            if (::write(started[1], &one, 1) != 1) _exit(9);
            char got;
            bool stopped = false;
            for (int steps = 0; r == 0 && !other.Done() && (!stopped || steps < 6); ++steps) {
                r = other.Step();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                stopped = stopped || ::read(stop[0], &got, 1) == 1;
            }
            if (r == 0) r = other.Finish();
            const u32 frames = other.Frames();
            if (::write(started[1], &frames, sizeof frames) != (ssize_t)sizeof frames) _exit(9);
            _exit(r);
        }
        ::close(started[1]);
        ::close(stop[0]);
        char got = 0;
        ASSERT_EQ(::read(started[0], &got, 1), 1);
        std::vector<int> closes;
        for (int h : handles) closes.push_back(Qor_FileClose(h));
        // The program may have run out of steps and ended already: a stop
        // it no longer reads is no failure (and must not raise SIGPIPE).
        const char one = 1;
        void (*const pipeWas)(int) = ::signal(SIGPIPE, SIG_IGN);
        const ssize_t told = ::write(stop[1], &one, 1);
        const int toldErr = errno;
        ::signal(SIGPIPE, pipeWas);
        ASSERT_TRUE(told == 1 || (told < 0 && toldErr == EPIPE)) << toldErr;
        u32 frames = 0;
        ASSERT_EQ(::read(started[0], &frames, sizeof frames), (ssize_t)sizeof frames);
        ::close(started[0]);
        ::close(stop[1]);
        ASSERT_NO_FATAL_FAILURE(ExpectChildExitsWithZero(child));
        OtherProgram other(c.kind, path, copied);
        for (size_t k = 0; k < closes.size(); ++k)
            EXPECT_TRUE(other.CloseAsNamed(closes[k])) << k << ": " << closes[k];
        other.Check(frames);
    }
}

// ---- the claim of a new path refuses opens and write-backs at once -------------------

TEST(CapiSharedFileProcesses, AFileAnotherWriterClaimedIsNeitherOpenedNorWrittenBack)
{
    // A claim held on a file that is whole and ends in its map (as it does
    // at the end of its writer's close) refuses write-backs just as well:
    // the refusal comes before any map is read. An open of such a file
    // reads the map its writer finished; an open of a file still being
    // written is refused before it looks further back than the end. No
    // wait for a turn comes into either.
    TurnWait wait(60000);
    struct Case {
        const char* what;
        bool writer;  // a writer of the new path in this process (else: the claim taken as another process would)
    } cases[] = {
        {"a writer of the new path", true},
        {"a claim held on a finished file", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("claimed.vt5");
        MakeFile(path);
        const int h = HandlesWithTags(path, 1)[0];
        int w = 0;
        std::unique_ptr<ForeignLock> claim;
        if (c.writer) {
            ::unlink(path.a().c_str());
            w = Qor_FileOpenForWrite(path.w());
            ASSERT_NE(w, 0);
            ASSERT_EQ(AppendFrame(w, 1), 0);
        } else {
            claim = std::make_unique<ForeignLock>(path.a(), F_WRLCK, kzqor::kClaimLockByte);
            ASSERT_TRUE(claim->locked());
        }
        const Bytes before = ct::readAll(path.a());
        const int reader = Qor_FileOpenForRead(path.w());
        if (c.writer)
            EXPECT_EQ(reader, 0);
        else
            EXPECT_NE(reader, 0);
        if (reader)
            EXPECT_EQ(Qor_FileClose(reader), 0);
        EXPECT_EQ(Qor_FileClose(h), KZ_ERR_FILE_OPEN);
        EXPECT_EQ(ct::readAll(path.a()), before);
        // Once the claim is let go, the file opens and takes tags.
        if (w) {
            ASSERT_EQ(AppendFrame(w, 2), 0);
            ASSERT_EQ(Qor_FileClose(w), 0);
            EXPECT_EQ(FrameIds(path), (std::vector<u32>{1, 2}));
        }
        claim.reset();
        const int again = HandlesWithTags(path, 1)[0];
        ASSERT_NE(again, 0);
        EXPECT_EQ(Qor_FileClose(again), 0);
        const int r = Qor_FileOpenForRead(path.w());
        ASSERT_NE(r, 0);
        EXPECT_EQ(HandleTags(r).count(L"T0"), 1u);
        Qor_FileClose(r);
    }
}

}  // namespace
