// Opens beside tag write-backs that come back in a loop: writer processes
// (or a writer thread) write one to three tags of 100 B to 2 MiB back, over
// and over, while reader processes (or threads) open the file, list its tags
// and read every one. No open is refused, however often the writer comes
// back, and every value read is one a writer wrote whole: each carries its
// writer, generation and slot, and its bytes follow from them.
//
// A run lasts until it has made its count of write-backs and of opens (its
// goal), or until its time is up (in the default build a time it takes only
// on a slow or busy machine; under a sanitizer 5 s). Every write-back adds
// its tags to the file, so a run goes in rounds: a fresh file each, which
// its writers leave once it passes kRoundBytes. The run holds no more than
// that (and a write-back) in the scratch folder, and its write-backs keep
// their pace, which drops as a file grows.
#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "vt5file/CKzFileMemoWrapper.h"

namespace writeback_readers_test {

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);
const Bytes kOwnTag{1, 2, 3, 4, 5};  // "Tag1", the file's own, never written back

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// How long a run may last: its own length in the default build, 5 s under a
// sanitizer; VT5_SOAK_SECONDS shortens every run.
int RunSeconds(int full)
{
    int s = kSanitized ? 5 : full;
    if (const char* e = std::getenv("VT5_SOAK_SECONDS")) {
        const int v = std::atoi(e);
        if (v > 0 && v < s) s = v;
    }
    return s;
}

// ---- the values the writers write -------------------------------------------------

// The sizes a tag takes, 100 B to 2 MiB: one tag in 64 takes 2 MiB, the
// others sizes spread over 100 B to 64 KiB.
const u32 kSizes[] = {100, 150, 300, 600, 1000, 2000, 4000, 7000, 12000, 20000, 30000, 45000, 65536, 100, 500, 3000};
constexpr u32 kLarge = 2u << 20;
constexpr size_t kHead = 24;
constexpr u32 kValueMagic = 0x53544147;

u32 SizeOf(u32 writer, u32 generation, u32 slot)
{
    const u32 k = generation * 7 + slot * 3 + writer * 5;
    return k % 64 == 0 ? kLarge : kSizes[k % 16];
}

// The bytes after the head, from the writer, generation and slot.
void FillBody(unsigned char* p, size_t n, u32 writer, u32 generation, u32 slot)
{
    u64 x = ((u64)writer << 48) ^ ((u64)generation << 8) ^ slot ^ 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(p + i, &x, std::min<size_t>(8, n - i));
    }
}

Bytes MakeValue(u32 writer, u32 generation, u32 slot)
{
    Bytes v(SizeOf(writer, generation, slot));
    const u32 head[6] = {kValueMagic, writer, generation, slot, (u32)v.size(), 0};
    std::memcpy(v.data(), head, kHead);
    FillBody(v.data() + kHead, v.size() - kHead, writer, generation, slot);
    return v;
}

std::wstring TagName(u32 writer, u32 slot) { return L"W" + std::to_wstring(writer) + L"S" + std::to_wstring(slot); }

// The generation of a value a writer wrote whole, as the tag `name`; 0 when
// the value is no such value.
u32 GenerationOf(const std::wstring& name, const Bytes& v)
{
    if (v.size() < kHead) return 0;
    u32 head[6];
    std::memcpy(head, v.data(), kHead);
    if (head[0] != kValueMagic || head[2] == 0 || head[4] != v.size() || name != TagName(head[1], head[3]) ||
        SizeOf(head[1], head[2], head[3]) != v.size())
        return 0;
    Bytes body(v.size() - kHead);
    FillBody(body.data(), body.size(), head[1], head[2], head[3]);
    return std::memcmp(body.data(), v.data() + kHead, body.size()) == 0 ? head[2] : 0;
}

// ---- the run -----------------------------------------------------------------------

// Counted by every writer and reader of a run, in memory shared between
// the processes of a run.
struct Counts {
    std::atomic<long> opens{0}, refused{0}, wrong{0}, writeBacks{0}, failedWriteBacks{0};
    std::atomic<int> writing{0};  // the writers of the round still writing
};

using Clock = std::chrono::steady_clock;

// The size past which the writers of a round stop and the next round takes
// a fresh file: about 600 write-backs.
constexpr off_t kRoundBytes = 64 << 20;

// What a sync leaves is what the file shows to the opens beside it: the
// run needs no disk, and the writer comes back the sooner.
int NoSync(int) { return 0; }

struct NoSyncs {
    NoSyncs() { vt5_wrapper_detail::g_pfnSync = &NoSync; }
    ~NoSyncs() { vt5_wrapper_detail::g_pfnSync = &::fsync; }
};

// A child process, which must exit, and with 0.
bool ExitedWithZero(pid_t child)
{
    int status = -1;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a run does before it ends: write-backs, and opens beside them.
struct Goal {
    long writeBacks, opens;
    bool Reached(const Counts& c) const
    {
        return c.writeBacks.load() + c.failedWriteBacks.load() >= writeBacks && c.opens.load() >= opens;
    }
};

// Writes generation after generation back until the file passes
// kRoundBytes, the run reaches its goal or the deadline comes: generation g
// sets tags S0 to S(g % 3) of this writer.
void WriteLoop(const std::wstring& path, u32 writer, Goal goal, Clock::time_point deadline, Counts& counts)
{
    const std::string narrow(path.begin(), path.end());
    struct stat st;
    for (u32 g = 1; Clock::now() < deadline && !goal.Reached(counts) && ::stat(narrow.c_str(), &st) == 0 &&
                    st.st_size < kRoundBytes;
         ++g) {
        const int h = Qor_FileOpenForRead(path.c_str());
        counts.opens.fetch_add(1);
        if (!h) {
            counts.refused.fetch_add(1);
            continue;
        }
        bool set = true;
        for (u32 slot = 0; slot <= g % 3; ++slot) {
            const Bytes v = MakeValue(writer, g, slot);
            set = set && Qor_FileSetCustomDataTag(h, TagName(writer, slot).c_str(), v.data(), (int)v.size()) == 0;
        }
        const int closed = Qor_FileClose(h);
        (set && closed == 0 ? counts.writeBacks : counts.failedWriteBacks).fetch_add(1);
    }
    counts.writing.fetch_sub(1);
}

// Opens, lists and reads every tag while a writer of the round writes (and
// no longer than the deadline, should a writer never end). A tag of a writer
// reads a value it wrote whole, and the newest tag of each writer (S0,
// written by every write-back) never goes back to an older generation.
void ReadLoop(const std::wstring& path, Clock::time_point deadline, Counts& counts)
{
    std::map<std::wstring, u32> seen;
    while (counts.writing.load() > 0 && Clock::now() < deadline) {
        const Opened o = OpenAndRead(path.c_str(), kAttrs);
        counts.opens.fetch_add(1);
        if (!o.open) {
            counts.refused.fetch_add(1);
            continue;
        }
        bool right = o.frames;
        for (const auto& [name, value] : o.tags) {
            if (name == L"Tag1") {
                right = right && value == kOwnTag;
                continue;
            }
            const u32 g = GenerationOf(name, value);
            right = right && g != 0;
            if (g && name.size() > 2 && name.compare(name.size() - 2, 2, L"S0") == 0) {
                right = right && g >= seen[name];
                seen[name] = g;
            }
        }
        right = right && o.tags.count(L"Tag1") == 1;
        if (!right) counts.wrong.fetch_add(1);
    }
}

struct Case {
    const char* what;
    bool processes;  // else threads of this process
    u32 writers;
    int readers;
    Goal goal;    // of the run, over all its rounds
    int seconds;  // the most it may take in the default build
};

TEST(WriteBackReaders, NoOpenBesideLoopingWriteBacksIsRefusedAndEveryValueReadsWhole)
{
    const Case cases[] = {
        {"one writer process, two reader processes", true, 1, 2, {6000, 36000}, 60},
        {"two writer processes, two reader processes", true, 2, 2, {2000, 4000}, 10},
        {"one writer thread, three reader threads", false, 1, 3, {2000, 8000}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("soak.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags[L"Tag1"] = kOwnTag;
        const std::wstring wpath = path.w();

        void* shared = ::mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(shared, MAP_FAILED);
        Counts& counts = *new (shared) Counts;
        struct Unmap {
            void* p;
            ~Unmap() { ::munmap(p, sizeof(Counts)); }
        } unmap{shared};
        const NoSyncs noSyncs;
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(RunSeconds(c.seconds));

        int rounds = 0;
        off_t largest = 0;
        do {
            std::remove(path.a().c_str());
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, spec));
            counts.writing.store((int)c.writers);
            if (c.processes) {
                std::vector<pid_t> children;
                for (u32 k = 0; k < c.writers + (u32)c.readers; ++k) {
                    const pid_t child = ::fork();
                    if (child < 0) break;
                    if (child == 0) {
                        if (k < c.writers)
                            WriteLoop(wpath, k, c.goal, deadline, counts);
                        else
                            ReadLoop(wpath, deadline, counts);
                        ::_exit(0);
                    }
                    children.push_back(child);
                }
                // Where a writer could not be started, its readers end all the same.
                if (children.size() < c.writers) counts.writing.fetch_sub((int)(c.writers - children.size()));
                int exited = 0;
                for (pid_t child : children) exited += ExitedWithZero(child);
                ASSERT_EQ(exited, (int)c.writers + c.readers);
            } else {
                std::vector<std::thread> threads;
                for (u32 k = 0; k < c.writers; ++k)
                    threads.emplace_back([&, k] { WriteLoop(wpath, k, c.goal, deadline, counts); });
                for (int k = 0; k < c.readers; ++k) threads.emplace_back([&] { ReadLoop(wpath, deadline, counts); });
                for (std::thread& t : threads) t.join();
            }
            ++rounds;
            struct stat st;
            ASSERT_EQ(::stat(path.a().c_str(), &st), 0);
            largest = std::max(largest, st.st_size);
            // The last write-back's tags are the file's.
            const Opened last = OpenAndRead(path.w(), kAttrs);
            ASSERT_TRUE(last.open);
            for (u32 w = 0; w < c.writers; ++w) {
                const auto tag = last.tags.find(TagName(w, 0));
                ASSERT_NE(tag, last.tags.end());
                EXPECT_NE(GenerationOf(tag->first, tag->second), 0u);
            }
        } while (Clock::now() < deadline && !c.goal.Reached(counts));

        std::printf("[ soak     ] %s: %ld opens, %ld refused, %ld wrong, %ld write-backs, %d rounds, files up to %lld MB\n",
                    c.what, counts.opens.load(), counts.refused.load(), counts.wrong.load(), counts.writeBacks.load(),
                    rounds, (long long)(largest >> 20));
        EXPECT_GT(counts.writeBacks.load(), (long)c.writers);
        EXPECT_GT(counts.opens.load(), counts.writeBacks.load());
        EXPECT_EQ(counts.refused.load(), 0);
        EXPECT_EQ(counts.wrong.load(), 0);
        EXPECT_EQ(counts.failedWriteBacks.load(), 0);
    }
}

}  // namespace

}  // namespace writeback_readers_test
