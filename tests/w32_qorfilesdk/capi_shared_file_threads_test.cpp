// Several handles on one file at once: read handles writing their tags back
// at their closes, opens beside those write-backs, a write-back that cannot
// have its turn or cannot finish, and two writers of one path. Every result
// is checked by value: the tags, the frames and the bytes of the file.
#include "capi_read_support.h"

#include <gtest/gtest.h>

#include "thread_start_line.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/internal/CKzFileLockBytes.h"
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"
#include "w32_qorfilesdk/internal/QorFileWriteTarget.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace capi_shared_file_threads_test {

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
    std::atomic<int> done{0}, refused{0}, wrong{0}, opens{0}, started{0};
    std::thread writer([&] {
        // The write-backs begin once every opener has begun to open: on a
        // busy machine the writer could otherwise finish before any opener
        // ran, and nothing would be opened beside a write-back.
        while (started.load() < kOpeners) std::this_thread::yield();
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
            started.fetch_add(1);
            do {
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
            } while (!done.load());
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

// How a writer replaces the file at the path.
enum class Replacing {
    kRename,  // a whole file made elsewhere is renamed over it
    kWriter,  // the library's writer of an existing path: a temporary beside
              // it, renamed over it at the writer's close
};

const char* Told(Replacing how)
{
    return how == Replacing::kRename ? "a file renamed over the path" : "the library's writer replacing the path";
}

// Every file a Replacer puts at the path tells by its tag "Gen" which one it
// is: 0 for the first, then 1, 2, ... in the order the path named them.
const wchar_t* const kGenTag = L"Gen";

Bytes GenValue(u32 gen)
{
    return Bytes{(unsigned char)gen, (unsigned char)(gen >> 8), (unsigned char)(gen >> 16), (unsigned char)(gen >> 24)};
}

Tags GenTags(u32 gen) { return Tags{{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {kGenTag, GenValue(gen)}}; }

// The number of the file a read handle reads; ~0u when it tells none.
u32 GenOf(int h)
{
    Bytes b(4);
    if (Qor_FileGetCustomDataTag(h, kGenTag, nullptr) != 4 || Qor_FileGetCustomDataTag(h, kGenTag, b.data()) != 4)
        return ~0u;
    return (u32)b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
}

u32 GenAt(const std::string& path)
{
    const int h = Qor_FileOpenForRead(ct::widen(path).c_str());
    if (!h) return ~0u;
    const u32 gen = GenOf(h);
    Qor_FileClose(h);
    return gen;
}

// What a fresh open of the file at path shows: every tag, also past the
// 32 that Qor_FileGetCustomData lists (a file many write-backs landed in
// holds more), by the names its stored list holds.
Opened OpenAndReadAll(const std::string& path)
{
    Opened o;
    const int h = Qor_FileOpenForRead(ct::widen(path).c_str());
    if (!h) return o;
    o.open = true;
    o.frames = FramesWhole(h, kAttrs);
    const int size = Qor_FileGetCustomData(h, (void*)nullptr);
    std::vector<wchar_t> list(size > 0 ? (size_t)size / sizeof(wchar_t) : 0);
    if (size > 0 && Qor_FileGetCustomData(h, (void*)list.data()) == size)
        for (size_t at = 0; at < list.size() && list[at] != 0;) {
            const std::wstring name(&list[at], wcsnlen(&list[at], list.size() - at));
            at += name.size() + 1;
            Bytes bytes(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr));
            if (!bytes.empty()) Qor_FileGetCustomDataTag(h, name.c_str(), bytes.data());
            o.tags[name] = bytes;
        }
    Qor_FileClose(h);
    return o;
}

// The repair in place of the file at path: its code, and what it told.
int RepairAt(const std::string& path, CKzFileChunker::SRepairReport& report)
{
    CKzFileChunker c;
    CKzStringA version;
    const int opened = c.Initialize_File(ct::widen(path).c_str(), true, false, version);
    int r = opened;
    if (opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && c.IsMapMissing()))
        r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    c.Finalize();
    return r;
}

// Whether a description other than the one it opens holds a lock of `byte`
// of the file at path.
bool HeldByAnother(const std::string& path, long long byte)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = vt5_wrapper_detail::LockedElsewhere(fd, byte);
    ::close(fd);
    return held;
}

// What the library's writer left each temporary as just before its rename
// (its rename is replaced for that): claimed or not, its turn held or not,
// and its bytes as the writer made them.
struct BeforeRename {
    int renames = 0, claimed = 0, unheld = 0;
    Bytes made;
};
BeforeRename g_beforeRename;

int LookThenRename(const char* from, const char* to)
{
    ++g_beforeRename.renames;
    g_beforeRename.claimed += kzqor::IsClaimed(from);
    g_beforeRename.unheld += !HeldByAnother(from, kzqor::kTurnLockByte);
    g_beforeRename.made = ct::readAll(from);
    return ::rename(from, to);
}

// A writer replacing the file at the path again and again. The file the
// path named is kept under another name first (a hard link), so every file
// the path ever named can be read afterwards, beside the bytes its writer
// made. The library's writer (Replacing::kWriter) makes each file from
// the source `model` (its frames and description) with the tags of its
// number; the repair is tried on its temporary while it is written.
class Replacer {
public:
    explicit Replacer(const TempPath& path, Replacing how = Replacing::kRename) : path_(path), how_(how)
    {
        made_.push_back(Make(path_, 0));
        if (how_ == Replacing::kWriter) {
            Make(model_, 0);
            source_ = Qor_FileOpenForRead(model_.w());
            EXPECT_NE(source_, 0);
            g_beforeRename = BeforeRename();
            vt5_target_detail::g_pfnRename = &LookThenRename;
        }
    }
    ~Replacer()
    {
        vt5_target_detail::g_pfnRename = &::rename;
        if (source_) Qor_FileClose(source_);
    }
    Replacer(const Replacer&) = delete;
    Replacer& operator=(const Replacer&) = delete;

    void Replace()
    {
        const u32 gen = (u32)kept_.size() + 1;
        kept_.push_back(std::make_unique<TempPath>("kept.vt5"));
        ASSERT_EQ(::link(path_.a().c_str(), kept_.back()->a().c_str()), 0);
        if (how_ == Replacing::kWriter) {
            Write(gen);
            return;
        }
        TempPath made("new.vt5");
        made_.push_back(Make(made, gen));
        ASSERT_EQ(::rename(made.a().c_str(), path_.a().c_str()), 0);
    }
    // What a fresh open of every file the path named shows, by number.
    std::vector<Opened> Files() const
    {
        std::vector<Opened> files;
        for (size_t gen = 0; gen <= Count(); ++gen) files.push_back(OpenAndReadAll(PathOf(gen)));
        return files;
    }
    size_t Count() const { return kept_.size(); }
    const std::string& PathOf(size_t gen) const { return gen < kept_.size() ? kept_[gen]->a() : path_.a(); }
    const Bytes& Made(size_t gen) const { return made_.at(gen); }
    // The library's writer: how many temporaries the repair refused while
    // they were written, leaving them as they were.
    size_t RefusedWhileWritten() const { return refusedWhileWritten_; }

private:
    static Bytes Make(const TempPath& at, u32 gen)
    {
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = GenTags(gen);
        WriteFile(at, spec);
        return ct::readAll(at.a());
    }
    void Write(u32 gen)
    {
        const Tags tags = GenTags(gen);
        QORFILECUSTOMDATASET set;
        std::memset(&set, 0, sizeof set);
        for (const auto& [name, bytes] : tags) {
            QORFILECUSTOMDATA& e = set.sData[set.uiCount++];
            std::wcsncpy(e.wsTag, name.c_str(), QOR_CUSTOMDATA_TAG_LENGTH - 1);
            e.pData = const_cast<unsigned char*>(bytes.data());
            e.uiSize = (uint32_t)bytes.size();
        }
        const int w = Qor_FileCreateModifiedFile(path_.w(), source_, nullptr, nullptr, nullptr, &set);
        ASSERT_NE(w, 0);
        const CKzQorOutputTarget* target = CKzQorOutputTarget::From(SKzQorFileHandle::GetHandle(w)->m_pOutputFile);
        ASSERT_NE(target, nullptr);
        const std::string temp = target->GetTempPath();
        PatternPicture pic(kW, kH, 16, 1);
        double info[4];
        for (u32 f = 0; f < kFrames; ++f) {
            ASSERT_EQ(Qor_FileGetImageData(source_, f, &pic.p, info), 0);
            ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0);
            if (f == 0) {
                const Bytes before = ct::readAll(temp);
                CKzFileChunker::SRepairReport report;
                const int r = RepairAt(temp, report);
                refusedWhileWritten_ += r == KZ_ERR_FILE_OPEN && report.bHeld && ct::readAll(temp) == before;
            }
        }
        const int renames = g_beforeRename.renames;
        ASSERT_EQ(Qor_FileClose(w), 0);
        ASSERT_EQ(g_beforeRename.renames, renames + 1);
        made_.push_back(g_beforeRename.made);
    }

    const TempPath& path_;
    const Replacing how_;
    TempPath model_{"model.vt5"};
    int source_ = 0;
    std::vector<std::unique_ptr<TempPath>> kept_;
    std::vector<Bytes> made_;
    size_t refusedWhileWritten_ = 0;
};

std::wstring RaceName(int who, int round) { return L"R" + std::to_wstring(who) + L"_" + std::to_wstring(round); }
Bytes RaceValue(int who, int round) { return Bytes((size_t)(3 + round % 5), (unsigned char)(who * 37 + round + 1)); }

// One write-back of a tag of its own in a race: its close's code
// (kOpenRefused when the open gave no handle), and the numbers of the
// files the path named at its open and after its close.
constexpr int kOpenRefused = 1;
struct RaceRecord {
    int who = 0, round = 0, closed = kOpenRefused;
    u32 atOpen = ~0u, afterClose = ~0u;
};

RaceRecord RaceWriteBack(const TempPath& path, int who, int round)
{
    RaceRecord rec;
    rec.who = who;
    rec.round = round;
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return rec;
    rec.atOpen = GenOf(h);
    const Bytes v = RaceValue(who, round);
    const int set = Qor_FileSetCustomDataTag(h, RaceName(who, round).c_str(), v.data(), (int)v.size());
    const int closed = Qor_FileClose(h);
    rec.closed = set != 0 ? set : closed;
    rec.afterClose = GenAt(path.a());
    return rec;
}

// Every write-back closed with 0, and the tag of each is, with its value, in
// exactly one file: one the path named between the write-back's open and
// its close (the file the write-back took its turn on). Every file the path
// named opens whole, begins with the bytes its writer made (write-backs
// only append), and holds its own tags and those of the write-backs that
// landed in it, no more; a file none landed in is byte for byte as made.
void ExpectLandedWhereTheyWereWritten(const Replacer& replacer, const std::vector<RaceRecord>& records)
{
    const std::vector<Opened> files = replacer.Files();
    std::vector<size_t> landed(files.size(), 0);
    std::map<int, int> codes;
    int lost = 0, twice = 0, elsewhere = 0;
    for (const RaceRecord& r : records) {
        if (r.closed != 0) {
            ++codes[r.closed];
            continue;
        }
        std::vector<size_t> holders;
        for (size_t g = 0; g < files.size(); ++g) {
            auto it = files[g].tags.find(RaceName(r.who, r.round));
            if (it != files[g].tags.end() && it->second == RaceValue(r.who, r.round)) holders.push_back(g);
        }
        lost += holders.empty();
        twice += holders.size() > 1;
        if (holders.size() != 1) continue;
        ++landed[holders[0]];
        elsewhere += holders[0] < r.atOpen || holders[0] > r.afterClose;
    }
    EXPECT_TRUE(codes.empty()) << "closes that gave a code: " << ::testing::PrintToString(codes) << " of "
                               << records.size();
    EXPECT_EQ(lost, 0) << "of " << records.size();
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(elsewhere, 0) << "tags in a file the path did not name while they were written back";
    for (size_t g = 0; g < files.size(); ++g) {
        SCOPED_TRACE(g);
        EXPECT_TRUE(files[g].open);
        EXPECT_TRUE(files[g].frames);
        EXPECT_EQ(files[g].tags.size(), GenTags((u32)g).size() + landed[g]);
        EXPECT_EQ(files[g].tags.count(kGenTag) ? files[g].tags.at(kGenTag) : Bytes(), GenValue((u32)g));
        const Bytes now = ct::readAll(replacer.PathOf(g));
        const Bytes& made = replacer.Made(g);
        if (landed[g] == 0)
            EXPECT_TRUE(now == made) << "a file no write-back landed in changed";
        else
            EXPECT_TRUE(now.size() > made.size() && std::equal(made.begin(), made.end(), now.begin()))
                << "a write-back changed bytes of the file it appended to";
    }
}

// The library's writer: the repair refused each temporary while it was
// written; each was let go before its rename, and held by its writer's
// turn until its name was on the disk.
void ExpectEachTemporaryHeldThenLetGo(const Replacer& replacer, Replacing how)
{
    if (how != Replacing::kWriter) return;
    EXPECT_EQ(replacer.RefusedWhileWritten(), replacer.Count());
    EXPECT_EQ((size_t)g_beforeRename.renames, replacer.Count());
    EXPECT_EQ(g_beforeRename.claimed, 0) << "temporaries still claimed when renamed over the path";
    EXPECT_EQ(g_beforeRename.unheld, 0) << "temporaries open to write-backs before their rename";
}

// The writer replaces the path kReplacements times while write-backs run,
// each of a tag of its own, until it is done (at least kLeastRounds each).
constexpr int kReplacements = 30, kLeastRounds = 2, kMostRounds = 400;

TEST(CapiSharedFileThreads, WriteBacksBesideAWriterReplacingThePathLandInTheFileThePathNamed)
{
    constexpr int kThreads = 4;
    for (const Replacing how : {Replacing::kRename, Replacing::kWriter}) {
        SCOPED_TRACE(Told(how));
        TempPath path("replaced.vt5");
        Replacer replacer(path, how);
        std::atomic<bool> replaced{false};
        std::vector<std::vector<RaceRecord>> results(kThreads);
        StartLine start(kThreads + 1);
        std::vector<std::thread> threads;
        for (int k = 0; k < kThreads; ++k)
            threads.emplace_back([&, k] {
                start.arrive();
                for (int round = 0; round < kMostRounds && (round < kLeastRounds || !replaced.load()); ++round)
                    results[k].push_back(RaceWriteBack(path, k, round));
            });
        start.arrive();
        for (int n = 0; n < kReplacements && !::testing::Test::HasFatalFailure(); ++n) replacer.Replace();
        replaced = true;
        for (std::thread& t : threads) t.join();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_EQ(replacer.Count(), (size_t)kReplacements);
        std::vector<RaceRecord> records;
        for (const auto& r : results) records.insert(records.end(), r.begin(), r.end());
        // An open is never refused because the file was replaced, no
        // write-back is refused, and each goes to the file the path names
        // when it has its turn.
        ExpectLandedWhereTheyWereWritten(replacer, records);
        ExpectEachTemporaryHeldThenLetGo(replacer, how);
    }
}

TEST(CapiSharedFileProcesses, WriteBacksOfOtherProcessesBesideAWriterReplacingThePathLand)
{
    constexpr int kChildren = 3;
    for (const Replacing how : {Replacing::kRename, Replacing::kWriter}) {
        SCOPED_TRACE(Told(how));
        TempPath path("replaced.vt5");
        Replacer replacer(path, how);
        // Records come back through one pipe (each written whole, all of
        // them fit in it); the end of the other tells the children that
        // the writer is done.
        int results[2], done[2];
        ASSERT_EQ(::pipe(results), 0);
        ASSERT_EQ(::pipe(done), 0);
        std::vector<pid_t> children;
        for (int k = 0; k < kChildren; ++k) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ::close(results[0]);
                ::close(done[1]);
                for (int round = 0; round < kMostRounds; ++round) {
                    struct pollfd writerDone = {done[0], POLLIN, 0};
                    if (round >= kLeastRounds && ::poll(&writerDone, 1, 0) != 0) break;
                    const RaceRecord rec = RaceWriteBack(path, k, round);
                    if (::write(results[1], &rec, sizeof rec) != (ssize_t)sizeof rec) _exit(2);
                }
                _exit(0);
            }
            children.push_back(child);
        }
        ::close(results[1]);
        ::close(done[0]);
        for (int n = 0; n < kReplacements && !::testing::Test::HasFatalFailure(); ++n) replacer.Replace();
        ::close(done[1]);
        for (pid_t c : children) ASSERT_NO_FATAL_FAILURE(ExpectChildExitsWithZero(c));
        std::vector<RaceRecord> records;
        RaceRecord rec;
        while (::read(results[0], &rec, sizeof rec) == (ssize_t)sizeof rec) records.push_back(rec);
        ::close(results[0]);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        ASSERT_EQ(replacer.Count(), (size_t)kReplacements);
        EXPECT_GE(records.size(), (size_t)(kChildren * kLeastRounds));
        ExpectLandedWhereTheyWereWritten(replacer, records);
        ExpectEachTemporaryHeldThenLetGo(replacer, how);
    }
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
    for (const Replacing how : {Replacing::kRename, Replacing::kWriter})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + Told(how));
            TempPath path("held.vt5");
            Replacer replacer(path, how);
            const int h = Qor_FileOpenForRead(path.w());
            ASSERT_NE(h, 0);
            ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"mine", "abc", 3), 0);
            if (c.before) replacer.Replace();
            g_plan = HookPlan{&replacer, c.stage, c.times, 0};
            kzqor::g_pfnWriteBackTurnHook = &ReplaceFromHook;
            const int closed = Qor_FileClose(h);
            kzqor::g_pfnWriteBackTurnHook = nullptr;
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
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
                if (i != target) EXPECT_TRUE(ct::readAll(replacer.PathOf(i)) == replacer.Made(i));
            }
            EXPECT_EQ(files[target].tags.at(L"mine"), (Bytes{'a', 'b', 'c'}));
            ExpectEachTemporaryHeldThenLetGo(replacer, how);
        }
}

// ---- the last steps of a replacing writer's close -----------------------------------

// What a replacing writer's close leaves to others in its last two steps:
// before the rename (the temporary complete and synced) and after it,
// before the folder's sync. Looked at from the writer's rename and from
// the open of the folder it syncs.
struct LastSteps {
    std::string path;
    bool tryWriteBack = false;
    // before the rename
    bool tempClaimed = true, tempTurnHeld = false, tempMapRight = false, tempHeld = false, tempUnchanged = false;
    int tempRepair = 0;
    u32 pathBefore = ~0u;
    // after the rename, before the folder's sync
    bool folderSeen = false, pathClaimed = true, pathMapRight = false, pathHeld = false, replacerOpened = false;
    int pathRepair = 0, replacerClosed = 0;
    int writeBackHandle = 0;
    std::thread writeBack;
    std::atomic<bool> writeBackTookTurn{false}, folderSynced{false};
    int writeBackClosed = 1;
    bool writeBackAfterSync = false;
};
LastSteps* g_steps = nullptr;

int StepsRename(const char* from, const char* to)
{
    LastSteps& s = *g_steps;
    s.tempClaimed = kzqor::IsClaimed(from);
    s.tempTurnHeld = HeldByAnother(from, kzqor::kTurnLockByte);
    const Bytes before = ct::readAll(from);
    CKzFileChunker::SRepairReport report;
    s.tempRepair = RepairAt(from, report);
    s.tempMapRight = report.bMapRight;
    s.tempHeld = report.bHeld;
    s.tempUnchanged = ct::readAll(from) == before;
    s.pathBefore = GenAt(s.path);
    return ::rename(from, to);
}

void StepsTurnTaken(int stage)
{
    if (stage == 1 && g_steps) g_steps->writeBackTookTurn = true;
}

int StepsOpenFolder(const char* folder, int flags)
{
    LastSteps& s = *g_steps;
    if (!s.folderSeen) {
        s.folderSeen = true;
        s.pathClaimed = kzqor::IsClaimed(s.path.c_str());
        CKzFileChunker::SRepairReport report;
        s.pathRepair = RepairAt(s.path, report);
        s.pathMapRight = report.bMapRight;
        s.pathHeld = report.bHeld;
        // Another writer may replace the file the path names now (closed
        // at once: no frame, nothing left).
        const int other = Qor_FileOpenForWrite(ct::widen(s.path).c_str());
        s.replacerOpened = other != 0;
        if (other) s.replacerClosed = Qor_FileClose(other);
        // A write-back of the file the path names now, on a thread of its
        // own: it may not write before the folder is synced. Given time to
        // take the turn, if it could.
        if (s.tryWriteBack) {
            s.writeBackHandle = Qor_FileOpenForRead(ct::widen(s.path).c_str());
            if (s.writeBackHandle && Qor_FileSetCustomDataTag(s.writeBackHandle, L"late", "xyz", 3) == 0) {
                s.writeBack = std::thread([&s] {
                    s.writeBackClosed = Qor_FileClose(s.writeBackHandle);
                    s.writeBackAfterSync = s.folderSynced.load();
                });
                for (int waited = 0; waited < 300 && !s.writeBackTookTurn.load(); waited += 5)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    return ::open(folder, flags);
}

int StepsSync(int fd)
{
    const int r = ::fsync(fd);
    struct stat st;
    if (g_steps && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) g_steps->folderSynced = true;
    return r;
}

TEST(CapiSharedFileThreads, AReplacementIsLetGoBeforeItsRenameAndHeldUntilItsNameIsOnTheDisk)
{
    struct Case {
        const char* what;
        bool foreignTurn;  // another description holds the temporary's turn from its first frame on
        bool letGo;        // the claim is let go before the rename
    } cases[] = {
        {"the claim let go for the turn, which holds until the folder is synced", false, true},
        {"the turn held by another: the claim is kept through the rename instead", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("steps.vt5");
        TempPath model("model.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = GenTags(0);
        WriteFile(path, spec);
        spec.tags = GenTags(1);
        WriteFile(model, spec);
        const int source = Qor_FileOpenForRead(model.w());
        ASSERT_NE(source, 0);
        LastSteps steps;
        steps.path = path.a();
        steps.tryWriteBack = c.letGo;
        const int w = Qor_FileCreateModifiedFile(path.w(), source, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(w, 0);
        const std::string temp =
            CKzQorOutputTarget::From(SKzQorFileHandle::GetHandle(w)->m_pOutputFile)->GetTempPath();
        PatternPicture pic(kW, kH, 16, 1);
        double info[4];
        std::unique_ptr<ForeignLock> foreign;
        for (u32 f = 0; f < kFrames; ++f) {
            ASSERT_EQ(Qor_FileGetImageData(source, f, &pic.p, info), 0);
            ASSERT_EQ(Qor_FileAppendImageData(w, &pic.p, nullptr), 0);
            if (f == 0 && c.foreignTurn) {
                foreign = std::make_unique<ForeignLock>(temp);
                ASSERT_TRUE(foreign->locked());
            }
        }
        g_steps = &steps;
        const auto openFolder = vt5_wrapper_detail::g_pfnOpenFolder;
        const auto sync = vt5_wrapper_detail::g_pfnSync;
        vt5_target_detail::g_pfnRename = &StepsRename;
        vt5_wrapper_detail::g_pfnOpenFolder = &StepsOpenFolder;
        vt5_wrapper_detail::g_pfnSync = &StepsSync;
        kzqor::g_pfnWriteBackTurnHook = &StepsTurnTaken;
        const int closed = Qor_FileClose(w);
        if (steps.writeBack.joinable()) steps.writeBack.join();
        kzqor::g_pfnWriteBackTurnHook = nullptr;
        vt5_wrapper_detail::g_pfnSync = sync;
        vt5_wrapper_detail::g_pfnOpenFolder = openFolder;
        vt5_target_detail::g_pfnRename = &::rename;
        g_steps = nullptr;
        foreign.reset();
        EXPECT_EQ(closed, 0);
        ASSERT_TRUE(steps.folderSeen);
        // Before the rename: the temporary is complete; the old file is
        // still at the path.
        EXPECT_EQ(steps.pathBefore, 0u);
        EXPECT_TRUE(steps.tempUnchanged);
        EXPECT_TRUE(steps.tempTurnHeld);
        EXPECT_EQ(steps.tempClaimed, !c.letGo);
        if (c.letGo) {
            // Nothing for the repair to do, and nothing claimed.
            EXPECT_EQ(steps.tempRepair, KZ_ERR_FAILED);
            EXPECT_TRUE(steps.tempMapRight);
            EXPECT_FALSE(steps.tempHeld);
            // After the rename, the path names a file that is no longer
            // claimed: the repair finds its map right, another writer may
            // replace it, and a write-back waits for the turn until the
            // name is on the disk, then writes into the file that stays.
            EXPECT_FALSE(steps.pathClaimed);
            EXPECT_EQ(steps.pathRepair, KZ_ERR_FAILED);
            EXPECT_TRUE(steps.pathMapRight);
            EXPECT_FALSE(steps.pathHeld);
            EXPECT_TRUE(steps.replacerOpened);
            EXPECT_EQ(steps.replacerClosed, KZ_ERR_FAILED);
            ASSERT_NE(steps.writeBackHandle, 0);
            EXPECT_EQ(steps.writeBackClosed, 0);
            EXPECT_TRUE(steps.writeBackAfterSync) << "the write-back wrote before the folder was synced";
        } else {
            EXPECT_EQ(steps.tempRepair, KZ_ERR_FILE_OPEN);
            EXPECT_TRUE(steps.tempHeld);
            EXPECT_TRUE(steps.pathClaimed);
            EXPECT_EQ(steps.pathRepair, KZ_ERR_FILE_OPEN);
            EXPECT_TRUE(steps.pathHeld);
            EXPECT_FALSE(steps.replacerOpened);
        }
        // Once the close is done, the path names the new file, whole and
        // not claimed, with the write-back's tag.
        EXPECT_FALSE(kzqor::IsClaimed(path.a().c_str()));
        const int r = Qor_FileOpenForRead(path.w());
        ASSERT_NE(r, 0);
        EXPECT_EQ(GenOf(r), 1u);
        EXPECT_TRUE(FramesWhole(r, kAttrs));
        EXPECT_EQ(HandleTags(r).count(L"late"), c.letGo ? 1u : 0u);
        Qor_FileClose(r);
        Qor_FileClose(source);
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

}  // namespace capi_shared_file_threads_test
