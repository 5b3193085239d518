// A tag write-back and the repair stopped where the disk keeps only part of
// what they wrote: a power loss that takes any one or two blocks written
// since the last sync (they read as zeros), a repair killed at each of its
// writes and syncs (also after a write-back killed at its map), and a
// write-back killed at its map where the map reaches the file-size limit.
// Every write, change of length and sync is recorded, and each state is
// rebuilt from the file before and the steps that reached it. The file
// opens with every frame and the tags as they were or as they became, and
// takes the next write-back. A header block of zeros before a map that was
// synced after it is damage, not a power loss: the older state never shows.
#include "capi_read_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"

namespace writeback_power_loss_test {

using namespace capitest;
using namespace writeback_replay;

namespace {

constexpr u64 kBlock = 4096;
constexpr u32 kFrames = 10;
const SKzImageAttributes kAttrs = Attrs(16, 8, 1, 16, kFrames, 2);

// A file with the tags given, and plain custom data items of long names
// (each takes over 300 bytes of the map: a few make it several blocks).
Tags Plain(const TempPath& path, const Tags& tags, int longNames = 0)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = tags;
    for (int i = 0; i < longNames; ++i)
        spec.custom[std::wstring(300, (wchar_t)(L'a' + i % 26)) + std::to_wstring(i)] = Bytes{(unsigned char)i};
    WriteFile(path, spec);
    return tags;
}

Opened Open(const TempPath& path) { return OpenAndRead(path.w(), kAttrs); }

// Whether the file opens with every frame and one of the states given, and
// takes the next write-back, after which it shows that one too: empty, or
// what went otherwise.
std::string OpensAsOneOf(const TempPath& path, const Tags& before, const Tags& after)
{
    const Opened o = Open(path);
    if (!o.open) return "refused";
    if (!o.frames) return "frames read other bytes";
    if (o.tags != before && o.tags != after) return "tags of neither state";
    const Tags more{{L"Next", Bytes{4, 2}}};
    if (const int r = WriteBack(path, more); r != 0) return "the next write-back gave " + std::to_string(r);
    const Opened later = Open(path);
    if (!later.open || !later.frames || later.tags != With(o.tags, more)) return "not as the next write-back left it";
    return "";
}

// A file of 10 frames of one block each, with its first tags.
struct Case {
    const char* what;
    int longNames;  // of plain custom data items in the file
    Tags set;       // what the write-back sets
};
const Tags kFirst{{L"Tag1", Bytes{1, 2, 3}}};

// A file of the first tags (and `longNames` plain items of long names) at
// path, and a write-back of `set` on it, every write, change of length and
// sync recorded.
struct WrittenBack {
    Tags before, after;  // the tags before the write-back and after it
    Bytes base;          // the file before it
    std::vector<Step> steps;
};

void WriteBackOnPlain(const TempPath& path, int longNames, const Tags& set, WrittenBack& out)
{
    out.before = Plain(path, kFirst, longNames);
    out.after = With(out.before, set);
    out.base = ct::readAll(path.a());
    ASSERT_NO_FATAL_FAILURE(RecordWriteBack(path, set, out.steps, Syncs::kRecorded));
}

std::vector<Case> Cases()
{
    Bytes zerosInside = Filled(5 * kBlock, 5);  // a tag with whole blocks of zeros
    std::fill(zerosInside.begin() + kBlock, zerosInside.begin() + 3 * kBlock, 0);
    return {
        {"three new one-block tags", 0, {{L"A", Bytes{1}}, {L"B", Bytes(100, 2)}, {L"C", Bytes(1000, 3)}}},
        {"a tag of 40 KiB, one whose data holds blocks of zeros, and a small one", 0,
         {{L"Big", Filled(40 << 10, 7)}, {L"Zeros", zerosInside}, {L"Tag1", Bytes{7, 7}}}},
        {"a VT5 file stored as a tag", 0, {{L"Inner", InnerFile(64, 2)}}},
        {"a map of several blocks", 24, {{L"New", Bytes{5}}, {L"Tag1", Bytes(3000, 1)}}},
    };
}

// The blocks a write covers that a power loss may take: its first, second,
// middle and last (every block of a short write).
std::set<u64> BlocksOf(const Step& s)
{
    std::set<u64> out;
    if (s.kind != Kind::kWrite || s.bytes.empty()) return out;
    const u64 first = s.offset / kBlock, last = (s.offset + s.bytes.size() - 1) / kBlock;
    for (u64 b : {first, first + 1, (first + last) / 2, last})
        if (b <= last) out.insert(b);
    return out;
}

TEST(WriteBackPowerLoss, AnyOneOrTwoBlocksSinceTheLastSyncLostOpenAsBeforeOrAfter)
{
    const NoSyncs noSyncs;
    // Each case stops at its first state that fails.
    const auto run = [](const Case& c) {
        SCOPED_TRACE(c.what);
        TempPath path("power.vt5");
        WrittenBack w;
        ASSERT_NO_FATAL_FAILURE(WriteBackOnPlain(path, c.longNames, c.set, w));
        const auto& [before, after, base, steps] = w;
        ASSERT_GE(std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Kind::kSync; }), 2);

        size_t states = 0;
        for (size_t n = 0; n <= steps.size(); ++n) {
            // The blocks written since the last sync before the boundary.
            std::set<u64> since;
            for (size_t i = n; i-- > 0 && steps[i].kind != Kind::kSync;)
                for (u64 b : BlocksOf(steps[i])) since.insert(b);
            const std::vector<u64> blocks(since.begin(), since.end());
            std::vector<std::vector<u64>> lost{{}};
            for (size_t i = 0; i < blocks.size(); ++i) {
                lost.push_back({blocks[i]});
                for (size_t j = i + 1; j < blocks.size(); ++j) lost.push_back({blocks[i], blocks[j]});
            }
            const Bytes replayed = Replay(base, steps, n);
            for (const std::vector<u64>& gone : lost) {
                SCOPED_TRACE(testing::Message() << "after step " << n << " of " << steps.size() << ", blocks lost: "
                                                << (gone.empty() ? -1 : (long long)gone[0]) << " "
                                                << (gone.size() > 1 ? (long long)gone[1] : -1));
                Bytes file = replayed;
                for (u64 b : gone)
                    if (b * kBlock < file.size())
                        std::fill(file.begin() + (std::ptrdiff_t)(b * kBlock),
                                  file.begin() + (std::ptrdiff_t)std::min<u64>(file.size(), (b + 1) * kBlock), 0);
                TempPath cut("power_cut.vt5");
                ct::writeAll(cut.a(), file);
                ++states;
                const std::string wrong = OpensAsOneOf(cut, n == steps.size() ? after : before, after);
                EXPECT_EQ(wrong, "");
                if (!wrong.empty()) return;
            }
        }
        EXPECT_GT(states, steps.size());
    };
    for (const Case& c : Cases()) run(c);
}

// ---- the repair killed ----------------------------------------------------

int Repair(const TempPath& path)
{
    CKzFileChunker c;
    CKzStringA v;
    const int opened = c.Initialize_File(path.w(), true, true, v);
    if (opened != 0 && !(opened == KZ_ERR_NOT_FOUND && c.IsMapMissing())) return -54321;
    CKzFileChunker::SRepairReport report;
    const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    c.Finalize();
    return r;
}

bool IsMapWrite(const Step& s)
{
    return s.kind == Kind::kWrite && s.bytes.size() >= 48 &&
           std::memcmp(s.bytes.data() + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0;
}

// Files a write-back killed at its map leaves: before the map's write,
// inside it, and (a map of several blocks) after it but before its magic.
struct Killed {
    const char* what;
    int longNames;
    Tags set;
    int where;  // 0: before the map's write; 1: half of it; 2: all of it, not its magic
};

TEST(WriteBackPowerLoss, ARepairKilledAtEachWriteAndSyncLeavesAFileThatOpensAndTakesAWriteBack)
{
    const NoSyncs noSyncs;
    const Tags cut{{L"Cut", Filled(300, 9)}};
    const Killed cases[] = {
        {"a write-back killed before its map", 0, cut, 0},
        {"a write-back killed inside its map's write", 0, cut, 1},
        {"a write-back of a map of several blocks killed inside its write", 24, cut, 1},
        {"a write-back of a map of several blocks killed before its magic", 24, cut, 2},
    };
    // Each case stops at its first state that fails.
    const auto run = [](const Killed& c) {
        SCOPED_TRACE(c.what);
        TempPath path("killed.vt5");
        WrittenBack w;
        ASSERT_NO_FATAL_FAILURE(WriteBackOnPlain(path, c.longNames, c.set, w));
        const auto& [before, after, base, wb] = w;
        const auto map = std::find_if(wb.begin(), wb.end(), IsMapWrite);
        ASSERT_NE(map, wb.end());
        const size_t m = (size_t)(map - wb.begin());
        ASSERT_TRUE(c.where != 2 || map->bytes.size() > kBlock);
        const Bytes killed = c.where == 2 ? Replay(base, wb, m + 1)
                                          : Replay(base, wb, m, c.where == 1 ? map->bytes.size() / 2 + 1 : 0);
        ct::writeAll(path.a(), killed);
        {
            // The repair's code is no matter here (it may leave out the
            // killed write-back's chunks): what it writes is.
            const Recording rec(Syncs::kRecorded);
            Repair(path);
        }
        const std::vector<Step> repair = g_steps;
        ASSERT_TRUE(std::any_of(repair.begin(), repair.end(), [](const Step& s) { return s.kind == Kind::kWrite; }));
        for (size_t n = 0; n <= repair.size(); ++n) {
            std::vector<size_t> parts{0};
            if (n < repair.size() && repair[n].bytes.size() > 1) parts.push_back(repair[n].bytes.size() / 2 + 1);
            for (size_t part : parts) {
                SCOPED_TRACE(testing::Message() << "repair killed after step " << n << " of " << repair.size()
                                                << " and " << part << " bytes of the next");
                ct::writeAll(path.a(), Replay(killed, repair, n, part));
                const std::string wrong = OpensAsOneOf(path, before, after);
                EXPECT_EQ(wrong, "");
                if (!wrong.empty()) return;
            }
        }
    };
    for (const Killed& c : cases) run(c);
}

// ---- a write-back killed at its map under a file-size limit -----------------

// The write that starts the map: written in part or whole, then the
// process ends (before the map's magic, where it carries the mark). A map
// of one block goes down in one write, which a kill does not split.
size_t g_mapPart = 0;  // 0: none of it; ~0: all of it
ssize_t DieInTheMap(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (count > 0 && pieces[0].iov_len >= 48 &&
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0) {
        size_t left = g_mapPart;
        off_t at = offset;
        for (int i = 0; i < count && left; ++i) {
            const size_t n = std::min(left, pieces[i].iov_len);
            if (::pwrite(fd, pieces[i].iov_base, n, at) != (ssize_t)n) _exit(4);
            at += (off_t)n;
            left -= n;
        }
        _exit(0);
    }
    return ::pwritev(fd, pieces, count, offset);
}

// Runs `work` in a child under a file-size limit of `limit` bytes (SIGXFSZ
// ignored); its exit code.
int UnderLimit(u64 limit, const std::function<int()>& work)
{
    const pid_t child = fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim;
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(5);
        _exit(work() & 0xFF);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(WriteBackPowerLoss, AWriteBackKilledInAMapThatReachesTheSizeLimitLeavesAFileTheNextWriteBackTakes)
{
    const NoSyncs noSyncs;
    struct Row {
        const char* what;
        int longNames;
        size_t part;
    } rows[] = {
        {"a map of one block, killed before its write", 0, 0},
        {"a map of several blocks, half written", 24, 6000},
        {"a map of several blocks, all but its magic", 24, ~size_t(0)},
    };
    const Tags set{{L"Cut", Filled(300, 9)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempPath path("limit.vt5");
        const Tags before = Plain(path, kFirst, row.longNames);
        const Tags after = With(before, set);
        const Bytes base = ct::readAll(path.a());
        // Where the map of the write-back ends: the limit.
        ASSERT_EQ(WriteBack(path, set), 0);
        const u64 limit = std::filesystem::file_size(path.a());
        ct::writeAll(path.a(), base);
        g_mapPart = row.part;
        ASSERT_EQ(UnderLimit(limit, [&] {
                      vt5_wrapper_detail::g_pfnWriteAt = &DieInTheMap;
                      WriteBack(path, set);
                      return 3;
                  }),
                  0)
            << "the write-back did not reach its map";
        ASSERT_EQ(std::filesystem::file_size(path.a()), limit) << "the map does not reach the limit";
        const Opened o = Open(path);
        ASSERT_TRUE(o.open);
        EXPECT_TRUE(o.frames);
        EXPECT_TRUE(o.tags == before || o.tags == after);
        // The next write-back, under the same limit.
        EXPECT_EQ(UnderLimit(limit, [&] { return -WriteBack(path, set); }), 0);
        EXPECT_EQ(Open(path).tags, after);
    }
}

// ---- a lost header before a later map that was synced -----------------------

// A write-back's map is written only after its chunks are synced: a chunk's
// header block of zeros before a whole map that names that chunk is no
// power loss's, but damage since. The map it precedes is the file's state,
// which no older map stands in for: an open shows that state or refuses,
// and a write-back never cuts it away.
TEST(WriteBackPowerLoss, AHeaderLostBeforeALaterMapThatNamesItNeverShowsTheOlderState)
{
    const NoSyncs noSyncs;
    struct Row {
        const char* what;
        u64 zeros;  // blocks of zeros after the file's map (a write-back cut short)
    } rows[] = {{"the file ends in its map", 0}, {"a write-back cut short after the map", 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        TempPath path("later.vt5");
        const Tags before = Plain(path, kFirst);
        const Tags a{{L"A", Filled(100, 1)}}, b{{L"B", Filled(200, 2)}};
        ASSERT_EQ(WriteBack(path, a), 0);
        ASSERT_EQ(WriteBack(path, b), 0);
        u64 chunkA = 0;
        {
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(path.w(), true, true, v), 0);
            SKzChunkMapMember m;
            ASSERT_TRUE(c.GetMapMember(vt5names::Custom(vt5names::kCustomData, L"A").c_str(), m));
            chunkA = m.uiOffset;
            c.Finalize();
        }
        Bytes file = ct::readAll(path.a());
        ASSERT_EQ(chunkA % kBlock, 0u);
        std::fill(file.begin() + (std::ptrdiff_t)chunkA, file.begin() + (std::ptrdiff_t)(chunkA + kBlock), 0);
        file.resize(file.size() + row.zeros * kBlock, 0);
        ct::writeAll(path.a(), file);

        const Opened o = Open(path);
        if (o.open) {
            EXPECT_TRUE(o.frames);
            EXPECT_NE(o.tags, before) << "the state before both write-backs";
            EXPECT_TRUE(o.tags.count(L"B") && o.tags.at(L"B") == b.at(L"B"));
        }
        const int r = WriteBack(path, {{L"Next", Bytes{4, 2}}});
        if (r != 0)
            EXPECT_TRUE(ct::readAll(path.a()) == file) << "a refused write-back changed the file";
        const Opened later = Open(path);
        EXPECT_TRUE(!later.open || (later.tags.count(L"B") && later.tags.at(L"B") == b.at(L"B")))
            << "the later map was cut away";
    }
}

}  // namespace

}  // namespace writeback_power_loss_test
