// A tag write-back cut short: killed (or the power lost) after any of its
// writes, or inside one of them. Every write of a real write-back is
// recorded, and so is every change of the file's length; the file a kill at
// each point leaves is then built from the file before and the steps that
// had reached it, and opened as a host would, without a repair: it opens
// with every frame, with the tags as they were or as they became, and takes
// a later write-back. Among the tags: ones whose bytes end like a VT5 file
// (a crafted frame and map, a whole VT5 file), which no open may take for
// the file's own. Opens that run beside a write-back see the same; and a
// write-back cut after more than 256 MiB of tag bytes leaves a file that
// opens as before.
#include "capi_read_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"

namespace writeback_cut_short_test {

using namespace capitest;
using namespace writeback_replay;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);  // of every file the test writes

Opened OpenAndRead(const wchar_t* path) { return capitest::OpenAndRead(path, kAttrs); }

// A later write-back appends to the file and is seen: the file opens with
// its frames, the tags it had, and the new one.
void ExpectALaterWriteBackSeen(const TempPath& path, const Tags& had)
{
    const Tags more{{L"Later", Bytes{4, 2}}};
    ASSERT_EQ(WriteBack(path, more), 0);
    const Opened later = OpenAndRead(path.w());
    ASSERT_TRUE(later.open);
    EXPECT_TRUE(later.frames);
    EXPECT_EQ(later.tags, With(had, more));
}

// ---- the files and the write-backs of the cases ------------------------------

// A file with the tags given, written by the library.
Tags Plain(const TempPath& path, const Tags& tags)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = tags;
    WriteFile(path, spec);
    return tags;
}

// The map of a file: its entries, and where the data of the chunk of
// `chunk` lies (0 when absent).
ct::MapEntries Entries(const TempPath& path, const std::string& chunk, u64& dataAt)
{
    ct::MapEntries entries;
    dataAt = 0;
    CKzFileChunker c;
    CKzStringA v;
    EXPECT_EQ(c.Initialize_File(path.w(), true, true, v), 0);
    std::vector<std::string> names;
    c.GetChunkNamesByPrefix("", names);
    for (const std::string& n : names) {
        SKzChunkMapMember m;
        EXPECT_TRUE(c.GetMapMember(n.c_str(), m));
        entries.push_back({n, {m.uiOffset, m.uiSize}});
        if (n == chunk) {
            const Bytes head = ct::readAll(path.a());
            dataAt = m.uiOffset + 16 + ct::le32(head, m.uiOffset + 4);
        }
    }
    c.Finalize();
    return entries;
}

// A tag built through the public interface to end in a frame chunk and a
// map of the file's own entries, with frame 0 pointing at that frame.
// Where its bytes will lie is found by the same write-back on a copy.
Tags CraftedTag(const TempPath& path)
{
    const std::string chunk = vt5names::Custom(vt5names::kCustomData, L"Crafted");
    u64 unused = 0;
    const ct::MapEntries entries = Entries(path, chunk, unused);
    const Bytes time(8, 0xEE), pixels((size_t)kW * kH * 2, 0xEE);
    const size_t length = ct::tagEndingInAMap(0, entries, "ImageDataSeq|0!", time, pixels).size();
    TempPath dry("dry.vt5");
    ct::writeAll(dry.a(), ct::readAll(path.a()));
    EXPECT_EQ(WriteBack(dry, {{L"Crafted", Bytes(length, 0x55)}}), 0);
    u64 at = 0;
    Entries(dry, chunk, at);
    EXPECT_EQ(at % 4096, 0u);
    return {{L"Crafted", ct::tagEndingInAMap(at, entries, "ImageDataSeq|0!", time, pixels)}};
}

// A file whose older tag covers the offset at which the trailer of the
// VT5 file stored as a tag later says its map lies, with a tag confirmed
// after that one: a trailer taken from the end of the tag leads to the map
// after the older tag, which does not name the confirmed one.
Tags WithAnOlderTagUnderTheInnerMap(const TempPath& path, const Bytes& inner)
{
    const u64 innerMap = ct::le64(inner, inner.size() - 8);
    Plain(path, {{L"Tag1", Bytes{1, 2, 3, 4, 5}}});
    const u64 end = std::filesystem::file_size(path.a());
    EXPECT_GT(innerMap, end + 2 * 4096) << "the older tag's data starts before the inner map's offset";
    const Bytes older(innerMap - end + 65536, 0x11);
    EXPECT_EQ(WriteBack(path, {{L"Older", older}}), 0);
    u64 olderAt = 0;
    Entries(path, vt5names::Custom(vt5names::kCustomData, L"Older"), olderAt);
    EXPECT_TRUE(olderAt < innerMap && innerMap + 4096 < olderAt + older.size());
    EXPECT_EQ(WriteBack(path, {{L"Confirmed", Bytes{7, 7, 7}}}), 0);
    return {{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {L"Older", older}, {L"Confirmed", Bytes{7, 7, 7}}};
}

struct Case {
    const char* what;
    std::function<Tags(const TempPath&)> make;  // writes the file, gives its tags
    std::function<Tags(const TempPath&)> set;   // what the write-back sets
};

std::vector<Case> Cases(bool plainOnes)
{
    static const Bytes big = Filled(2u << 20, 7), big2 = Filled((2u << 20) + 1000, 99);
    static const Bytes inner = InnerFile(128, 3);
    std::vector<Case> cases;
    if (plainOnes) {
        cases.push_back({"a 2 MiB tag, a replaced tag and an emptied tag",
                         [](const TempPath& p) { return Plain(p, {{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {L"Gone", Bytes{9, 9}}}); },
                         [](const TempPath&) {
                             return Tags{{L"Big", big}, {L"Tag1", Bytes{7, 7, 7}}, {L"Gone", Bytes{}}};
                         }});
        cases.push_back({"a 2 MiB tag replaced by a larger one",
                         [](const TempPath& p) { return Plain(p, {{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {L"Big", big}}); },
                         [](const TempPath&) { return Tags{{L"Big", big2}}; }});
    }
    cases.push_back({"a tag that ends in a frame and a map of the file's entries",
                     [](const TempPath& p) { return Plain(p, {{L"Tag1", Bytes{1, 2, 3, 4, 5}}}); }, CraftedTag});
    cases.push_back({"a VT5 file stored as a tag",
                     [](const TempPath& p) { return WithAnOlderTagUnderTheInnerMap(p, inner); },
                     [](const TempPath&) { return Tags{{L"Inner", inner}}; }});
    return cases;
}

TEST(WriteBackCutShort, KilledAtEveryWriteLeavesAFileThatOpensAsBeforeOrAfter)
{
    for (const Case& c : Cases(true)) {
        SCOPED_TRACE(c.what);
        TempPath path("cut.vt5");
        const bool failing = HasFailure();
        const Tags before = c.make(path);
        const Tags set = c.set(path);
        if (!failing && HasFailure()) return;  // the case could not be made
        const Bytes base = ct::readAll(path.a());
        const Tags after = With(before, set);

        // The whole write-back, every step recorded.
        std::vector<Step> steps;
        ASSERT_NO_FATAL_FAILURE(RecordWriteBack(path, set, steps));
        ASSERT_GE(steps.size(), 3u);
        const size_t lastWrite = LastWrite(steps);
        {
            const Opened o = OpenAndRead(path.w());
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            EXPECT_EQ(o.tags, after);
        }

        // Cut after the first n steps and `part` bytes of the next: at every
        // step, at the first block of a write and half way through it.
        for (size_t n = 0; n < steps.size(); ++n) {
            const size_t size = steps[n].bytes.size();
            std::vector<size_t> parts{0};
            if (size > 4096) parts.push_back(4096);
            if (size > 1) parts.push_back(size / 2 + (size > 4096 ? 5 : 0));
            for (size_t part : parts) {
                SCOPED_TRACE(testing::Message() << "after step " << n << " and " << part << " bytes of the next");
                TempPath cut("cut.vt5");
                ct::writeAll(cut.a(), Replay(base, steps, n, part));

                // The new tags show once every write arrived (the map last),
                // the old ones before; a map cut inside its own write shows
                // either, as far as its entries reached the file.
                const Opened o = OpenAndRead(cut.w());
                ASSERT_TRUE(o.open);
                EXPECT_TRUE(o.frames);
                if (n == lastWrite && part)
                    EXPECT_TRUE(o.tags == before || o.tags == after);
                else
                    EXPECT_EQ(o.tags, n > lastWrite ? after : before);

                ASSERT_NO_FATAL_FAILURE(ExpectALaterWriteBackSeen(cut, o.tags));
            }
        }
    }
}

// ---- opens beside a write-back ------------------------------------------------

// After every step of a write-back, the write-back waits until each opener
// thread has opened the file once more; between those pauses another
// thread opens it as fast as it can.
constexpr int kPausedOpeners = 2;
struct Pauses {
    std::mutex m;
    std::condition_variable cv;
    int round = 0, answered = 0, timeouts = 0;
    bool done = false;
};
Pauses* g_pauses = nullptr;

void WaitForOpens()
{
    Pauses& p = *g_pauses;
    std::unique_lock<std::mutex> lock(p.m);
    ++p.round;
    p.answered = 0;
    p.cv.notify_all();
    if (!p.cv.wait_for(lock, std::chrono::seconds(30), [&] { return p.answered == kPausedOpeners; }))
        ++p.timeouts;
}

ssize_t WriteThenWait(int fd, const struct iovec* pieces, int count, off_t offset)
{
    const ssize_t r = ::pwritev(fd, pieces, count, offset);
    WaitForOpens();
    return r;
}

int LengthThenWait(int fd, off_t length)
{
    const int r = ::ftruncate(fd, length);
    WaitForOpens();
    return r;
}

TEST(WriteBackCutShortThreads, ConcurrentOpensSeeTheFileBeforeOrAfterEveryStep)
{
    for (const Case& c : Cases(false)) {
        SCOPED_TRACE(c.what);
        TempPath path("beside.vt5");
        const bool failing = HasFailure();
        const Tags before = c.make(path);
        const Tags set = c.set(path);
        if (!failing && HasFailure()) return;  // the case could not be made
        const Tags after = With(before, set);

        Pauses pauses;
        g_pauses = &pauses;
        std::atomic<int> opens{0}, wrong{0}, refused{0};
        std::atomic<bool> finished{false};
        auto check = [&](const Opened& o) {
            opens.fetch_add(1);
            if (!o.open)
                refused.fetch_add(1);
            else if (!o.frames || (o.tags != before && o.tags != after))
                wrong.fetch_add(1);
        };
        std::vector<std::thread> openers;
        for (int t = 0; t < kPausedOpeners; ++t)
            openers.emplace_back([&] {
                int seen = 0;
                for (;;) {
                    {
                        std::unique_lock<std::mutex> lock(pauses.m);
                        pauses.cv.wait(lock, [&] { return pauses.done || pauses.round > seen; });
                        if (pauses.round == seen) return;  // done
                        seen = pauses.round;
                    }
                    check(OpenAndRead(path.w()));
                    std::lock_guard<std::mutex> lock(pauses.m);
                    ++pauses.answered;
                    pauses.cv.notify_all();
                }
            });
        std::thread racer([&] {
            while (!finished.load()) check(OpenAndRead(path.w()));
        });

        vt5_wrapper_detail::g_pfnWriteAt = &WriteThenWait;
        vt5_wrapper_detail::g_pfnTruncate = &LengthThenWait;
        const int written = WriteBack(path, set);
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        {
            std::lock_guard<std::mutex> lock(pauses.m);
            pauses.done = true;
            pauses.cv.notify_all();
        }
        finished = true;
        for (std::thread& t : openers) t.join();
        racer.join();
        g_pauses = nullptr;

        EXPECT_EQ(written, 0);
        EXPECT_GE(pauses.round, 3);
        EXPECT_EQ(pauses.timeouts, 0);
        EXPECT_GE(opens.load(), pauses.round * kPausedOpeners);
        EXPECT_EQ(refused.load(), 0);
        EXPECT_EQ(wrong.load(), 0);
        const Opened last = OpenAndRead(path.w());
        EXPECT_TRUE(last.open && last.frames);
        EXPECT_EQ(last.tags, after);
    }
}

// ---- a write-back cut after more than 256 MiB of tag bytes --------------------

// The tag's bytes are zeros, which a file keeps as a hole: a large write of
// them is left out, so the test writes little of the file it makes.
ssize_t LeaveOutLargeWrites(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += pieces[i].iov_len;
    if (length >= (1u << 20)) return (ssize_t)length;
    return ::pwritev(fd, pieces, count, offset);
}

ssize_t RefuseWrites(int, const struct iovec*, int, off_t)
{
    errno = EIO;
    return -1;
}

TEST(WriteBackCutShort, CutAfterMoreThan256MiBOfTagBytesOpensAsBefore)
{
    constexpr u64 kTag = u64(300) << 20, kPiece = u64(1) << 20;
    const Bytes zeros(kPiece, 0);
    const Tags before{{L"Tag1", Bytes{1, 2, 3, 4, 5}}};
    struct Cut {
        const char* what;
        u64 streamed;  // bytes of the tag's second part written before the kill
    } cuts[] = {{"inside the tag", kTag - 20 * kPiece}, {"after the whole tag, before the map", kTag - 8}};
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.what);
        TempPath path("big.vt5");
        Plain(path, before);
        const u64 size = std::filesystem::file_size(path.a());
        {
            // What the write-back does, through the container it uses, up to the kill.
            vt5_wrapper_detail::g_pfnWriteAt = &LeaveOutLargeWrites;
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(path.w(), false, true, v), 0);
            const std::string name = vt5names::Custom(vt5names::kCustomData, L"Big");
            for (u64 done = 0; done < cut.streamed; done += kPiece) {
                const u64 piece = std::min(kPiece, kTag - 8 - done);
                ASSERT_EQ(c.SetChunkPart(zeros.data(), 8, zeros.data(), (unsigned)piece, kTag - 8,
                                         done + piece == kTag - 8, name.c_str()),
                          0);
            }
            vt5_wrapper_detail::g_pfnWriteAt = &RefuseWrites;
            EXPECT_NE(c.Finalize(), 0);
            vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        }
        ASSERT_GT(std::filesystem::file_size(path.a()), size + (u64(256) << 20));

        const Opened o = OpenAndRead(path.w());
        ASSERT_TRUE(o.open);
        EXPECT_TRUE(o.frames);
        EXPECT_EQ(o.tags, before);

        // The next write-back starts right after the map the open took: the
        // cut tag's bytes are gone.
        ASSERT_NO_FATAL_FAILURE(ExpectALaterWriteBackSeen(path, before));
        EXPECT_LT(std::filesystem::file_size(path.a()), size + (u64(1) << 20));
    }
}

// ---- a write-back that fails after one cut short ------------------------------

// The operations of a write-back that reach the file, by kind, counted
// from 1: writes and growths of the kind g_failKind are refused from the
// g_failAt-th on (the volume is full from then on), a sync is refused as
// the g_failAt-th (an I/O error). A growth is a change of length that
// lengthens the file (the open's cut of what a write-back cut short left,
// and the undo's cut, shorten it and pass, unless g_cutsRefused refuses
// the cuts once the refused operation was met).
enum Kind { kWrite, kGrowth, kSync, kKinds };
int g_failKind = kWrite, g_failAt = 0;
bool g_cutsRefused = false;
int g_seen[kKinds];

bool FailsNow(int kind)
{
    ++g_seen[kind];
    return kind == g_failKind && (kind == kSync ? g_seen[kind] == g_failAt : g_seen[kind] >= g_failAt);
}

ssize_t WriteOrFail(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (FailsNow(kWrite)) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwritev(fd, pieces, count, offset);
}

int LengthOrFail(int fd, off_t length)
{
    struct stat st;
    const bool grows = ::fstat(fd, &st) == 0 && length > st.st_size;
    if ((grows && FailsNow(kGrowth)) || (!grows && g_cutsRefused && g_seen[g_failKind] >= g_failAt)) {
        errno = grows ? ENOSPC : EIO;
        return -1;
    }
    return ::ftruncate(fd, length);
}

int SyncOrFail(int fd)
{
    if (FailsNow(kSync)) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

struct Failing {
    Failing(int kind, int at, bool cutsRefused = false)
    {
        g_failKind = kind;
        g_failAt = at;
        g_cutsRefused = cutsRefused;
        std::fill(g_seen, g_seen + kKinds, 0);
        vt5_wrapper_detail::g_pfnWriteAt = &WriteOrFail;
        vt5_wrapper_detail::g_pfnTruncate = &LengthOrFail;
        vt5_wrapper_detail::g_pfnSync = &SyncOrFail;
    }
    ~Failing()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
        g_cutsRefused = false;
    }
    bool reached() const { return g_seen[g_failKind] >= g_failAt; }
};

// A write-back cut short before its map: its container wrote a tag of
// 300,000 bytes and died. As this build leaves it (the tag, then the zeros
// the file grew by ahead of it), or as a build that grew the file by one
// block per chunk left it.
void CutShortWriteBack(const TempPath& path, bool oneBlockOfZeros)
{
    const Bytes debris = Filled(300000, 3);
    const std::string name = vt5names::Custom(vt5names::kCustomData, L"Debris");
    CKzFileChunker c;
    CKzStringA v;
    ASSERT_EQ(c.Initialize_File(path.w(), false, true, v), 0);
    ASSERT_EQ(c.SetChunk(debris.data(), (unsigned)debris.size(), name.c_str()), 0);
    SKzChunkMapMember m;
    ASSERT_TRUE(c.GetMapMember(name.c_str(), m));
    vt5_wrapper_detail::g_pfnWriteAt = &RefuseWrites;
    EXPECT_NE(c.Finalize(), 0);
    vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
    if (oneBlockOfZeros)
        std::filesystem::resize_file(path.a(), m.uiOffset + 2 * 4096 + (300000 + 4095) / 4096 * 4096);
}

// A write-back after one cut short, failing at each of its writes, growths
// and syncs in turn: the close answers the file write code, and the file is
// the file before both, byte for byte (it ends in its map, and holds no
// byte of the failed close's tags); it opens so, and takes the next
// write-back. When the system refuses the undo's cut as well, the close
// answers -1009 wherever the file keeps bytes of the failed write-back; the
// file opens as before (or, where only the last sync failed, as after), and
// the next write-back takes it. A tag crafted to end like a frame and a map
// of the file is among the tags.
TEST(WriteBackCutShort, AFailedWriteBackAfterACutShortOneLeavesTheFileAsBefore)
{
    static const Bytes big = Filled(2u << 20, 11);
    struct Case {
        const char* what;
        bool oneBlockOfZeros;
        bool crafted;
    } cases[] = {
        {"a 2 MiB tag after a cut short write-back", false, false},
        {"a crafted tag after a cut short write-back", false, true},
        {"a 2 MiB tag after one that left one block of zeros", true, false},
        {"a crafted tag after one that left one block of zeros", true, true},
    };
    const char* kinds[kKinds] = {"write", "growth", "sync"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempPath path("failed.vt5");
        const Tags before = Plain(path, {{L"Tag1", Bytes{1, 2, 3, 4, 5}}});
        const Bytes base = ct::readAll(path.a());
        CutShortWriteBack(path, c.oneBlockOfZeros);
        const Bytes cutShort = ct::readAll(path.a());
        ASSERT_GT(cutShort.size(), base.size() + 300000);
        const Tags set = c.crafted ? CraftedTag(path) : Tags{{L"Big", big}, {L"Tag1", Bytes{7}}};
        const Tags after = With(before, set);
        ASSERT_EQ(ct::readAll(path.a()), cutShort);
        for (bool cutsRefused : {false, true})
            for (int kind = 0; kind < kKinds; ++kind) {
                bool passed = false;
                for (int at = 1; !passed && at < 20; ++at) {
                    SCOPED_TRACE(testing::Message() << kinds[kind] << " " << at << " refused"
                                                    << (cutsRefused ? ", the undo's cut as well" : ""));
                    ct::writeAll(path.a(), cutShort);
                    int r = 0;
                    bool reached = false;
                    {
                        Failing failing(kind, at, cutsRefused);
                        r = WriteBack(path, set);
                        reached = failing.reached();
                    }
                    if (!reached) {
                        // Every operation of the kind passed: the write-back is stored.
                        passed = true;
                        EXPECT_EQ(r, 0);
                        const Opened o = OpenAndRead(path.w());
                        EXPECT_TRUE(o.open && o.frames);
                        EXPECT_EQ(o.tags, after);
                        continue;
                    }
                    const bool asBefore = ct::readAll(path.a()) == base;
                    if (cutsRefused)
                        EXPECT_EQ(r, asBefore ? KZ_ERR_FILE_WRITE : KZ_ERR_FILE_SETEOF);
                    else {
                        EXPECT_EQ(r, KZ_ERR_FILE_WRITE);
                        EXPECT_TRUE(asBefore) << "the file before both write-backs";
                    }
                    const Opened o = OpenAndRead(path.w());
                    ASSERT_TRUE(o.open);
                    EXPECT_TRUE(o.frames);
                    if (kind == kSync && !asBefore)
                        EXPECT_TRUE(o.tags == before || o.tags == after);
                    else
                        EXPECT_EQ(o.tags, before);
                    ASSERT_NO_FATAL_FAILURE(ExpectALaterWriteBackSeen(path, o.tags));
                }
                EXPECT_TRUE(passed) << kinds[kind];
            }
    }
}

}  // namespace

}  // namespace writeback_cut_short_test
