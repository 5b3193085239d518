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
};

const Fixture& TheFixture()
{
    static const Fixture f = [] {
        Fixture x;
        TempPath path("fixture.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags[L"Gen"] = Bytes(40, 0x11);
        WriteFile(path, spec);
        const Tags k1{{L"K1", Bytes(61, 0x41)}}, k2{{L"K2", Bytes(62, 0x42)}}, k3{{L"K3", ct::pattern(10000, 3)}},
            k4{{L"K4", Bytes(64, 0x44)}, {L"K2", Bytes(72, 0x52)}}, k5{{L"K5", Bytes(65, 0x45)}};
        EXPECT_EQ(WriteBack(path.w(), k1), 0);
        EXPECT_EQ(WriteBack(path.w(), k2), 0);
        x.supersededTag = ChunkAt(path, TagChunk(L"K2"));
        EXPECT_EQ(WriteBack(path.w(), k3), 0);
        EXPECT_EQ(WriteBack(path.w(), k4), 0);
        EXPECT_EQ(WriteBack(path.w(), k5), 0);
        x.liveTag = ChunkAt(path, TagChunk(L"K3"));
        x.frame = ChunkAt(path, vt5names::Indexed(vt5names::kFrame, 1));
        EXPECT_NE(x.supersededTag, ChunkAt(path, TagChunk(L"K2")));
        x.newest = {{L"Gen", Bytes(40, 0x11)}};
        for (const Tags* t : {&k1, &k3, &k4, &k5})
            for (const auto& [name, value] : *t) x.newest[name] = value;
        x.bytes = ct::readAll(path.a());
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

enum class Target { kLiveTag, kSupersededTag, kFrame, kNone };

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
    const std::pair<Target, const char*> targets[] = {
        {Target::kLiveTag, "K3's chunk"}, {Target::kSupersededTag, "K2's superseded chunk"}, {Target::kFrame, "frame 1"}};
    for (const auto& [target, name] : targets)
        for (const Damage& d : kDamages) {
            Bytes b = f.bytes;
            const u64 at = target == Target::kLiveTag ? f.liveTag : target == Target::kFrame ? f.frame : f.supersededTag;
            d.apply(b, (size_t)at);
            rows.push_back({std::string(name) + ", " + d.what, target, std::move(b)});
        }
    rows.push_back({"no damage", Target::kNone, f.bytes});
    return rows;
}

// What an open shows: whether it opened, its tags, and per frame whether
// it reads as written (1), reads a code (0) or reads other bytes (-1).
struct Shown {
    bool open = false;
    Tags tags;
    std::vector<int> frames;
};

Shown Show(const std::wstring& path)
{
    Shown s;
    const int h = Qor_FileOpenForRead(path.c_str());
    if (!h) return s;
    s.open = true;
    s.tags = HandleTags(h);
    QORPICTURE pic{};
    Qor_InitPicture(&pic, kW, kH, 16, 1);
    double info[4];
    for (u32 f = 0; f < kFrames; ++f) {
        const Bytes want = FrameBytes(kAttrs, f);
        if (Qor_FileGetImageData(h, f, &pic, info) != 0)
            s.frames.push_back(0);
        else
            s.frames.push_back(std::memcmp(pic.pData, want.data(), want.size()) == 0 ? 1 : -1);
    }
    Qor_DestroyPicture(&pic);
    Qor_FileClose(h);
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
            if (beside.open || row.target == Target::kNone)
                EXPECT_TRUE(Newest(beside, row.target, mine)) << "beside the held write-back";
            writer.Kill();
            EXPECT_TRUE(Newest(Show(path.w()), row.target, mine)) << "after the kill";
            const int next = WriteBack(path.w(), later);
            EXPECT_EQ(next, 0) << "the next write-back";
            if (next != 0) continue;
            EXPECT_TRUE(Newest(Show(path.w()), row.target, both)) << "after the next write-back";
            EXPECT_EQ(Show(path.w()).tags.count(L"Later"), 1u);
        }
        EXPECT_GT(call, 4) << "the write-back was held at each of its calls";
    }
}

// The first map's magic damaged, the map that ends the file whole: the
// file opens alone, and a write-back's open takes it; an open beside that
// write-back, held before each of its calls, which finds the newest map
// on the chain of chunks, shows the newest state or no file, and answers
// at once: the damage was there before the writer, and no wait mends it.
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
        if (beside.open) EXPECT_TRUE(Newest(beside, Target::kNone, mine)) << "beside the held write-back";
    }
    EXPECT_GT(call, 4);
}

// Readers beside write-backs that come back in a loop, on the damaged
// file: a writer thread sets the tag Loop to its next value, over and
// over; readers open and read. Every open shows the newest tags and a
// value of Loop no older than the last one a write-back confirmed before
// the open began.
TEST(WriteBackBesideDamage, ReadersBesideLoopingWriteBacksMissNoConfirmedValue)
{
    const Fixture& f = TheFixture();
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto value = [](u32 g) {
        Bytes v(200, (unsigned char)g);
        std::memcpy(v.data(), &g, 4);
        return v;
    };
    for (const size_t damage : {0u, 4u, 5u}) {
        SCOPED_TRACE(std::string("K3's chunk, ") + kDamages[damage].what);
        Bytes b = f.bytes;
        kDamages[damage].apply(b, (size_t)f.liveTag);
        TempPath path("loop.vt5");
        ct::writeAll(path.a(), b);
        const std::wstring wpath = path.w();
        const ct::NoDiskSyncs noSyncs;
        std::atomic<u32> confirmed{0};
        std::atomic<bool> stop{false};
        std::atomic<long> opens{0}, refused{0}, missing{0}, failed{0}, writeBacks{0};
        std::thread writer([&] {
            for (u32 g = 1; !stop.load(); ++g) {
                struct stat st;
                if (::stat(path.a().c_str(), &st) == 0 && st.st_size > (64 << 20)) break;  // a bounded file
                if (WriteBack(wpath.c_str(), {{L"Loop", value(g)}}) != 0) {
                    failed.fetch_add(1);
                    continue;
                }
                confirmed.store(g);
                writeBacks.fetch_add(1);
            }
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
                    if (!Newest(s, Target::kLiveTag, loop) || g < least || (!loop.empty() && loop[L"Loop"] != value(g)))
                        missing.fetch_add(1);
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stop.store(true);
        writer.join();
        for (std::thread& t : readers) t.join();
        std::printf("[ loop     ] %s: %ld opens, %ld refused, %ld missing a value, %ld write-backs\n",
                    kDamages[damage].what, opens.load(), refused.load(), missing.load(), writeBacks.load());
        EXPECT_GT(writeBacks.load(), 2);
        EXPECT_GT(opens.load(), writeBacks.load() / 10);
        EXPECT_EQ(missing.load(), 0);
        EXPECT_EQ(failed.load(), 0);
    }
}

}  // namespace

}  // namespace writeback_beside_damage_test
