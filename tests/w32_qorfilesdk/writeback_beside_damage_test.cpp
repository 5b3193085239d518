// Opens beside a tag write-back of a file with one damaged chunk header
// after an earlier write-back's map: a tag's chunk, the superseded copy of
// a tag, or a frame, its magic, its name, a length, its first 16 bytes or
// its whole block. The write-back runs in a child process held before each
// of its writes, changes of length and syncs; an open beside it shows the
// file's newest state (the damaged chunk reading no bytes or a code, the
// write-back's own tag where its map is whole) or no file, never an older
// state, and answers at once; the child killed there, the next open shows
// the newest state and the next write-back is seen. Readers beside
// write-backs that come back in a loop miss no value a write-back
// confirmed.
#include "capi_read_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"

namespace writeback_beside_damage_test {

using namespace capitest;
using writeback_replay::HeldWriteBack;
using writeback_replay::WriteBack;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);

// Where the chunk of that name starts, as the file's map names it.
u64 ChunkAt(const TempPath& path, const std::string& name)
{
    CKzFileChunker c;
    CKzStringA v;
    SKzChunkMapMember m{0, 0};
    EXPECT_EQ(c.Initialize_File(path.w(), true, true, v), 0);
    EXPECT_TRUE(c.GetMapMember(name.c_str(), m)) << name;
    c.Finalize();
    return m.uiOffset;
}

std::string TagChunk(const wchar_t* tag) { return vt5names::Custom(vt5names::kCustomData, tag); }

// The file: an acquisition with its own tag Gen, then write-backs of K1,
// K2, K3 (three blocks), K4 with K2's second value (K2's first chunk is
// superseded), K5. Its newest tags, and where the damaged chunks start.
struct Fixture {
    Bytes bytes;
    Tags newest;
    u64 liveTag = 0, supersededTag = 0, frame = 0;
    // The maps later maps supersede, in file order: the acquisition's,
    // then K1's to K4's write-back's; and so the tag lists.
    std::vector<u64> olderMaps, olderLists;
};

// The chunks of an undamaged file, header to header: where each starts,
// and its name.
std::vector<std::pair<u64, std::string>> Links(const Bytes& b)
{
    std::vector<std::pair<u64, std::string>> out;
    for (u64 at = 0; at + 16 <= b.size();) {
        u32 field = 0;
        u64 length = 0;
        std::memcpy(&field, b.data() + at + 4, 4);
        std::memcpy(&length, b.data() + at + 8, 8);
        if (at + 16 + field + length > b.size()) break;
        out.emplace_back(at, std::string(reinterpret_cast<const char*>(b.data() + at + 16),
                                         strnlen(reinterpret_cast<const char*>(b.data() + at + 16), field)));
        at = (at + 16 + field + length + 4095) / 4096 * 4096;
    }
    return out;
}

// Where the map that ends the file starts, as its trailer says.
u64 LastMapAt(const TempPath& path)
{
    const Bytes b = ct::readAll(path.a());
    u64 at = 0;
    if (b.size() >= 8) std::memcpy(&at, b.data() + b.size() - 8, 8);
    return at;
}

const Fixture& TheFixture()
{
    static const Fixture f = [] {
        Fixture x;
        TempPath path("fixture.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags[L"Gen"] = Bytes(40, 0x11);
        WriteFile(path, spec);
        x.olderMaps.push_back(LastMapAt(path));
        const Tags k1{{L"K1", Bytes(61, 0x41)}}, k2{{L"K2", Bytes(62, 0x42)}}, k3{{L"K3", ct::pattern(10000, 3)}},
            k4{{L"K4", Bytes(64, 0x44)}, {L"K2", Bytes(72, 0x52)}}, k5{{L"K5", Bytes(65, 0x45)}};
        EXPECT_EQ(WriteBack(path.w(), k1), 0);
        x.olderMaps.push_back(LastMapAt(path));
        EXPECT_EQ(WriteBack(path.w(), k2), 0);
        x.olderMaps.push_back(LastMapAt(path));
        x.supersededTag = ChunkAt(path, TagChunk(L"K2"));
        EXPECT_EQ(WriteBack(path.w(), k3), 0);
        x.olderMaps.push_back(LastMapAt(path));
        EXPECT_EQ(WriteBack(path.w(), k4), 0);
        x.olderMaps.push_back(LastMapAt(path));
        EXPECT_EQ(WriteBack(path.w(), k5), 0);
        x.liveTag = ChunkAt(path, TagChunk(L"K3"));
        x.frame = ChunkAt(path, vt5names::Indexed(vt5names::kFrame, 1));
        EXPECT_NE(x.supersededTag, ChunkAt(path, TagChunk(L"K2")));
        x.newest = {{L"Gen", Bytes(40, 0x11)}};
        for (const Tags* t : {&k1, &k3, &k4, &k5})
            for (const auto& [name, value] : *t) x.newest[name] = value;
        x.bytes = ct::readAll(path.a());
        // A write-back's tag list is the chunk right before its map.
        const auto links = Links(x.bytes);
        std::string list;
        for (size_t i = 1; i < links.size(); ++i)
            if (links[i].first == x.olderMaps[1]) list = links[i - 1].second;
        for (const auto& [at, name] : links)
            if (name == list) x.olderLists.push_back(at);
        if (!x.olderLists.empty()) x.olderLists.pop_back();  // the newest list
        EXPECT_EQ(x.olderLists.size(), 5u) << list;
        return x;
    }();
    return f;
}

// The damages of a chunk's header at `at`.
struct Damage {
    const char* what;
    std::function<void(Bytes&, size_t at)> apply;
};
const Damage kDamages[] = {
    {"its magic", [](Bytes& b, size_t at) { b[at] ^= 0xFF; }},
    {"its name's \"!\"",
     [](Bytes& b, size_t at) {
         size_t i = at + 16;
         while (b[i] != '!') ++i;
         b[i] = '#';
     }},
    {"its data length past the end", [](Bytes& b, size_t at) { b[at + 15] ^= 0x40; }},
    {"its name field's length past the end", [](Bytes& b, size_t at) { b[at + 7] ^= 0x10; }},
    {"its first 16 bytes zeroed", [](Bytes& b, size_t at) { std::fill(b.begin() + at, b.begin() + at + 16, 0); }},
    {"its block zeroed", [](Bytes& b, size_t at) { std::fill(b.begin() + at, b.begin() + at + 4096, 0); }},
};

// What the damaged chunk is: a map that a later map supersedes reads as
// no chunk of the newest state, so that state shows whole.
// kHiddenMap: an older map whose header and its own last 40 bytes are
// damaged, so that no search shows where it ends: beside a write-back, and
// with no writer once the file does not end in its map, the open may be
// refused, never show an older state.
enum class Target { kLiveTag, kSupersededTag, kFrame, kOlderMap, kHiddenMap, kNone };

struct Row {
    std::string what;
    Target target;
    Bytes bytes;
};

// Every damage of every target, and the file as written.
std::vector<Row> Rows()
{
    const Fixture& f = TheFixture();
    std::vector<Row> rows;
    struct Place {
        Target target;
        std::string name;
        u64 at;
    };
    std::vector<Place> places{{Target::kLiveTag, "K3's chunk", f.liveTag},
                              {Target::kSupersededTag, "K2's superseded chunk", f.supersededTag},
                              {Target::kFrame, "frame 1", f.frame}};
    const char* const maps[] = {"the acquisition's map", "K1's map", "K2's map", "K3's map", "K4's map"};
    for (size_t m = 0; m < f.olderMaps.size() && m < std::size(maps); ++m)
        places.push_back({Target::kOlderMap, maps[m], f.olderMaps[m]});
    for (const Place& p : places)
        for (const Damage& d : kDamages) {
            Bytes b = f.bytes;
            d.apply(b, (size_t)p.at);
            rows.push_back({p.name + ", " + d.what, p.target, std::move(b)});
        }
    // Every map a later map supersedes, each one's magic: the search steps
    // past all of them at once. Every tag list a later list supersedes,
    // each one's magic: each is named only by the map right after it, so
    // the search steps past each in turn.
    const std::pair<const char*, const std::vector<u64>*> sets[] = {{"every older map, its magic", &f.olderMaps},
                                                                    {"every older tag list, its magic", &f.olderLists}};
    for (const auto& [what, at] : sets) {
        Bytes b = f.bytes;
        for (const u64 a : *at) kDamages[0].apply(b, (size_t)a);
        rows.push_back({what, Target::kOlderMap, std::move(b)});
    }
    {
        Bytes b = f.bytes;
        const size_t at = (size_t)f.olderMaps[1];
        u64 length = 0;
        std::memcpy(&length, b.data() + at + 8, 8);
        kDamages[0].apply(b, at);
        b[at + 48 + length - 40] ^= 0xFF;
        rows.push_back({"K1's map, its magic and its last 40 bytes", Target::kHiddenMap, std::move(b)});
    }
    rows.push_back({"no damage", Target::kNone, f.bytes});
    return rows;
}

// What an open shows, each frame judged against the one the fixture wrote.
Shown Show(const std::wstring& path)
{
    QORPICTURE pic{};
    Qor_InitPicture(&pic, kW, kH, 16, 1);
    const Shown s = ShowFile(path, kFrames, [&](int h, u32 f) {
        const Bytes want = FrameBytes(kAttrs, f);
        double info[4];
        if (Qor_FileGetImageData(h, f, &pic, info) != 0) return 0;
        return std::memcmp(pic.pData, want.data(), want.size()) == 0 ? 1 : -1;
    });
    Qor_DestroyPicture(&pic);
    return s;
}

// The newest state of the damaged file: every tag of it, K3 with no bytes
// where its chunk is damaged, every frame (frame 1 a code where its chunk
// is damaged); `added` may show, each with its value.
::testing::AssertionResult Newest(const Shown& s, Target target, const Tags& added)
{
    if (!s.open) return ::testing::AssertionFailure() << "no file";
    for (const auto& [name, value] : TheFixture().newest) {
        const auto it = s.tags.find(name);
        if (target == Target::kLiveTag && name == L"K3") {
            if (it != s.tags.end() && !it->second.empty() && it->second != value)
                return ::testing::AssertionFailure() << "K3 reads other bytes";
            continue;
        }
        if (it == s.tags.end() || it->second != value)
            return ::testing::AssertionFailure() << "an older state: tag " << std::string(name.begin(), name.end())
                                                 << (it == s.tags.end() ? " missing" : " with other bytes");
    }
    for (const auto& [name, value] : s.tags) {
        if (TheFixture().newest.count(name)) continue;
        const auto it = added.find(name);
        if (it == added.end() || it->second != value)
            return ::testing::AssertionFailure() << "a tag no write-back set: " << std::string(name.begin(), name.end());
    }
    for (u32 f = 0; f < kFrames; ++f) {
        const int got = f < s.frames.size() ? s.frames[f] : -1;
        if (got == 1 || (got == 0 && target == Target::kFrame && f == 1)) continue;
        return ::testing::AssertionFailure() << "frame " << f << (got == 0 ? " reads a code" : " reads other bytes");
    }
    return ::testing::AssertionSuccess();
}

using Clock = std::chrono::steady_clock;

// Each damage, a write-back held before each of its calls: the open
// beside it shows the newest state or no file, and answers at once (an
// open waits for no damage that was there before the writer); killed
// there, the file opens with its newest state (or the write-back's, where
// its map was whole) and the next write-back is seen.
TEST(WriteBackBesideDamage, AnOpenBesideAHeldWriteBackShowsTheNewestStateOrNoneAndKilledTheFileGoesOn)
{
    const Fixture& f = TheFixture();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const Tags mine{{L"New", Bytes(90, 0x77)}}, later{{L"Later", Bytes(33, 0x66)}};
    Tags both = mine;
    both.insert(later.begin(), later.end());
    const ct::NoDiskSyncs noSyncs;
    ASSERT_EQ(f.olderMaps.size(), 5u);
    for (const Row& row : Rows()) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(row.target == Target::kNone, row.bytes != f.bytes);
        {
            TempPath alone("alone.vt5");
            ct::writeAll(alone.a(), row.bytes);
            EXPECT_TRUE(Newest(Show(alone.w()), row.target, {})) << "alone";
        }
        int call = 0;
        for (; call < 64; ++call) {
            SCOPED_TRACE("held before call " + std::to_string(call));
            TempPath path("d.vt5");
            ct::writeAll(path.a(), row.bytes);
            HeldWriteBack writer(path.w(), mine, call);
            if (!writer.held()) {
                ASSERT_TRUE(writer.finished()) << "the write-back gave 0";
                EXPECT_TRUE(Newest(Show(path.w()), row.target, mine));
                EXPECT_EQ(Show(path.w()).tags.count(L"New"), 1u);
                break;
            }
            const Clock::time_point start = Clock::now();
            const Shown beside = Show(path.w());
            const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
            EXPECT_LT(seconds, 3.0) << "the open beside the held write-back waited";
            // A map that a later map supersedes: the search past it
            // vouches for the newest map, which the open takes.
            const bool hidden = row.target == Target::kHiddenMap;
            if (beside.open || row.target == Target::kNone || row.target == Target::kOlderMap)
                EXPECT_TRUE(Newest(beside, row.target, mine)) << "beside the held write-back";
            writer.Kill();
            const Shown after = Show(path.w());
            if (after.open || !hidden) EXPECT_TRUE(Newest(after, row.target, mine)) << "after the kill";
            const int next = WriteBack(path.w(), later);
            if (after.open || !hidden) EXPECT_EQ(next, 0) << "the next write-back";
            if (next != 0) continue;
            EXPECT_TRUE(Newest(Show(path.w()), row.target, both)) << "after the next write-back";
            EXPECT_EQ(Show(path.w()).tags.count(L"Later"), 1u);
        }
        EXPECT_GT(call, 4) << "the write-back was held at each of its calls";
    }
}

// The first map's magic damaged, the map that ends the file whole: the
// file opens alone, and a write-back's open takes it; an open beside that
// write-back, held before each of its calls, finds the newest map on the
// chain of chunks past the damaged one by the same search, shows the
// newest state, and answers at once.
TEST(WriteBackBesideDamage, AnOpenBesideAHeldWriteBackWaitsForNoDamageThatWasThereBefore)
{
    const Fixture& f = TheFixture();
    ASSERT_FALSE(::testing::Test::HasFailure());
    Bytes b = f.bytes;
    size_t firstMap = 4096;
    while (firstMap + 48 <= b.size() && std::memcmp(b.data() + firstMap + 16, ct::kMapName, 32) != 0)
        firstMap += 4096;
    ASSERT_LT(firstMap + 48, b.size());
    ASSERT_LT(firstMap, f.liveTag) << "the acquisition's map";
    b[firstMap] ^= 0xFF;
    const ct::NoDiskSyncs noSyncs;
    const Tags mine{{L"New", Bytes(90, 0x77)}};
    TempPath alone("alone.vt5");
    ct::writeAll(alone.a(), b);
    EXPECT_TRUE(Newest(Show(alone.w()), Target::kNone, {})) << "alone";
    int call = 0;
    for (; call < 64; ++call) {
        SCOPED_TRACE("held before call " + std::to_string(call));
        TempPath path("m.vt5");
        ct::writeAll(path.a(), b);
        HeldWriteBack writer(path.w(), mine, call);
        if (!writer.held()) {
            EXPECT_TRUE(writer.finished());
            break;
        }
        const Clock::time_point start = Clock::now();
        const Shown beside = Show(path.w());
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_LT(seconds, 3.0) << "the open beside the held write-back waited";
        EXPECT_TRUE(Newest(beside, Target::kNone, mine)) << "beside the held write-back";
    }
    EXPECT_GT(call, 4);
}

// Readers beside write-backs that come back in a loop, on the damaged
// file (K3's chunk, or a map a later map supersedes): a writer thread sets
// the tag Loop to its next value a fixed number of times; readers open and
// read until it is done. Every open opens, and shows the newest tags and
// a value of Loop no older than the last one a write-back confirmed before
// the open began.
TEST(WriteBackBesideDamage, ReadersBesideLoopingWriteBacksMissNoConfirmedValue)
{
    const Fixture& f = TheFixture();
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(f.olderMaps.size(), 5u);
    const auto value = [](u32 g) {
        Bytes v(200, (unsigned char)g);
        std::memcpy(v.data(), &g, 4);
        return v;
    };
    // Under the sanitizers a third of the loop runs: the same shapes, fewer rounds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr u32 kWriteBacks = 50;
#else
    constexpr u32 kWriteBacks = 150;
#endif
    struct Case {
        std::string what;
        Target target;
        u64 at;
        size_t damage;
    };
    const Case cases[] = {
        {"K3's chunk", Target::kLiveTag, f.liveTag, 0},
        {"K3's chunk", Target::kLiveTag, f.liveTag, 4},
        {"K3's chunk", Target::kLiveTag, f.liveTag, 5},
        {"K1's map", Target::kOlderMap, f.olderMaps[1], 0},
        {"the acquisition's map", Target::kOlderMap, f.olderMaps[0], 0},
    };
    for (const Case& c : cases) {
        const std::string what = c.what + ", " + kDamages[c.damage].what;
        SCOPED_TRACE(what);
        Bytes b = f.bytes;
        kDamages[c.damage].apply(b, (size_t)c.at);
        TempPath path("loop.vt5");
        ct::writeAll(path.a(), b);
        const std::wstring wpath = path.w();
        const ct::NoDiskSyncs noSyncs;
        std::atomic<u32> confirmed{0};
        std::atomic<bool> stop{false};
        std::atomic<long> opens{0}, refused{0}, missing{0}, failed{0}, writeBacks{0};
        std::thread writer([&] {
            for (u32 g = 1; g <= kWriteBacks; ++g) {
                if (WriteBack(wpath.c_str(), {{L"Loop", value(g)}}) != 0) {
                    failed.fetch_add(1);
                    continue;
                }
                confirmed.store(g);
                writeBacks.fetch_add(1);
            }
            stop.store(true);
        });
        std::vector<std::thread> readers;
        for (int r = 0; r < 3; ++r)
            readers.emplace_back([&] {
                while (!stop.load()) {
                    const u32 least = confirmed.load();
                    const Shown s = Show(wpath);
                    opens.fetch_add(1);
                    if (!s.open) {
                        refused.fetch_add(1);
                        continue;
                    }
                    Tags loop;
                    if (const auto it = s.tags.find(L"Loop"); it != s.tags.end()) loop[L"Loop"] = it->second;
                    u32 g = 0;
                    if (!loop.empty() && loop[L"Loop"].size() == 200) std::memcpy(&g, loop[L"Loop"].data(), 4);
                    if (!Newest(s, c.target, loop) || g < least || (!loop.empty() && loop[L"Loop"] != value(g)))
                        missing.fetch_add(1);
                }
            });
        writer.join();
        for (std::thread& t : readers) t.join();
        std::printf("[ loop     ] %s: %ld opens, %ld refused, %ld missing a value, %ld write-backs\n", what.c_str(),
                    opens.load(), refused.load(), missing.load(), writeBacks.load());
        EXPECT_EQ(writeBacks.load(), long(kWriteBacks));
        EXPECT_GT(opens.load(), long(kWriteBacks / 10));
        EXPECT_EQ(missing.load(), 0);
        EXPECT_EQ(refused.load(), 0) << "an open beside a write-back refused";
        EXPECT_EQ(failed.load(), 0);
    }
}

}  // namespace

}  // namespace writeback_beside_damage_test
