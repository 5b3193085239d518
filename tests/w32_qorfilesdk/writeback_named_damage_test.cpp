// A file whose chunk of a listed tag, or of a frame, has a damaged header
// (its magic, its name, its lengths), and a tag write-back on it: every
// write of the write-back is recorded, and the file it leaves after each of
// them (a kill there, or an open beside it while it runs: the file grown,
// its chunks in place, no map of its yet) is opened as a host opens it. The
// newest map names the damaged chunk and so gives its extent: the open
// gives a handle, the damaged tag or frame reads no bytes, every other one
// its value, and a later write-back takes the file. What follows that map
// and is no cut-short write's (a garbled mark of the next map, a header
// claiming past the end, bytes of no chunk) still refuses the open.
#include "capi_read_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/KzVT5Names.h"

namespace writeback_named_damage_test {

using namespace capitest;
using namespace writeback_replay;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);

// Where the chunk of that name starts, by the file's map.
u64 ChunkAt(const TempPath& path, const std::string& chunk)
{
    CKzFileChunker c;
    CKzStringA v;
    SKzChunkMapMember m{0, 0};
    EXPECT_EQ(c.Initialize_File(path.w(), true, true, v), 0);
    EXPECT_TRUE(c.GetMapMember(chunk.c_str(), m)) << chunk;
    c.Finalize();
    return m.uiOffset;
}

void Set32(Bytes& b, size_t at, u32 v)
{
    for (int i = 0; i < 4; ++i) b.at(at + i) = (unsigned char)(v >> (8 * i));
}
void Set64(Bytes& b, size_t at, u64 v)
{
    for (int i = 0; i < 8; ++i) b.at(at + i) = (unsigned char)(v >> (8 * i));
}

// What a read handle of the file shows: its tags, and which frames read
// as written.
struct Shown {
    bool open = false;
    Tags tags;
    std::vector<bool> frames;
};

Shown Show(const TempPath& path)
{
    Shown s;
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return s;
    s.open = true;
    s.tags = HandleTags(h);
    QORPICTURE pic{};
    Qor_InitPicture(&pic, kW, kH, kAttrs.uiBpcInMemory, kAttrs.uiComp);
    double info[4];
    for (u32 f = 0; f < kFrames; ++f) {
        const Bytes want = FrameBytes(kAttrs, f);
        s.frames.push_back(Qor_FileGetImageData(h, f, &pic, info) == 0 &&
                           std::memcmp(pic.pData, want.data(), want.size()) == 0);
    }
    Qor_DestroyPicture(&pic);
    Qor_FileClose(h);
    return s;
}

const std::wstring kDamagedTag = L"Damaged";
const Tags kWritten{{L"Tag1", Bytes{1, 2, 3, 4, 5}}, {kDamagedTag, Bytes(5000, 0x3D)}, {L"Tag5", Bytes(100000, 0x55)}};
const Tags kSet{{L"New", Bytes(6000, 0x4E)}, {L"Tag1", Bytes{7, 7, 7}}};

// A damage of one chunk's header, at `at`, whose name is `name`.
struct Damage {
    const char* what;
    bool tag;  // the damaged tag's chunk, else frame 1's
    std::function<void(Bytes&, size_t at, size_t name)> apply;
};

std::vector<Damage> Damages()
{
    const auto magic = [](Bytes& b, size_t at, size_t) { b[at] ^= 0xFF; };
    const auto bang = [](Bytes& b, size_t at, size_t name) { b[at + 16 + name - 1] = '#'; };
    const auto fieldPast = [](Bytes& b, size_t at, size_t) { Set32(b, at + 4, 0x7FFFFFF0u); };
    const auto fieldHuge = [](Bytes& b, size_t at, size_t) { Set32(b, at + 4, 0x00010010u); };
    const auto dataPast = [](Bytes& b, size_t at, size_t) { Set64(b, at + 8, u64(1) << 40); };
    const auto dataShorter = [](Bytes& b, size_t at, size_t) { Set64(b, at + 8, ct::le64(b, at + 8) - 4096); };
    return {
        {"a tag's magic", true, magic},
        {"a tag's name without its \"!\"", true, bang},
        {"a tag's name field past the end of the file", true, fieldPast},
        {"a tag's name field far longer than a name", true, fieldHuge},
        {"a tag's data length past the end of the file", true, dataPast},
        {"a tag's data length a block shorter", true, dataShorter},
        {"a frame's magic", false, magic},
        {"a frame's data length past the end of the file", false, dataPast},
        {"a frame's name without its \"!\"", false, bang},
    };
}

// The damaged file: the tags written, one header damaged. Its tags as a
// handle shows them (the damaged tag reads no bytes: it is left out).
Tags DamagedFile(const TempPath& path, const Damage& d)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = kWritten;
    WriteFile(path, spec);
    const std::string chunk =
        d.tag ? vt5names::Custom(vt5names::kCustomData, kDamagedTag.c_str()) : std::string(vt5names::kFrame) + "1!";
    const size_t at = (size_t)ChunkAt(path, chunk);
    EXPECT_NE(at, 0u);
    Bytes b = ct::readAll(path.a());
    d.apply(b, at, chunk.size());
    ct::writeAll(path.a(), b);
    Tags shown = kWritten;
    if (d.tag) shown.erase(kDamagedTag);
    return shown;
}

// The handle shows `tags`, the damaged tag (if any) without bytes, and
// every frame but a damaged one.
void ExpectShows(const Shown& s, const Tags& tags, const Damage& d)
{
    Tags rest = s.tags;
    if (d.tag) {
        const auto it = rest.find(kDamagedTag);
        ASSERT_NE(it, rest.end()) << "the damaged tag is listed";
        EXPECT_TRUE(it->second.empty()) << "the damaged tag read " << it->second.size() << " bytes";
        rest.erase(it);
    }
    EXPECT_EQ(rest, tags);
    for (u32 f = 0; f < kFrames; ++f) EXPECT_EQ(s.frames.at(f), d.tag || f != 1) << "frame " << f;
}

TEST(WriteBackNamedDamage, KilledOrRunningWriteBackBesideADamagedChunkLeavesTheStateToOpen)
{
    // Each damage on its own: a fatal failure ends that row only.
    const auto check = [](const Damage& d) {
        SCOPED_TRACE(d.what);
        TempPath path("named.vt5");
        const bool failing = ::testing::Test::HasFailure();
        const Tags before = DamagedFile(path, d);
        if (!failing && ::testing::Test::HasFailure()) return;  // the file could not be made
        const Bytes base = ct::readAll(path.a());
        ASSERT_NO_FATAL_FAILURE(ExpectShows(Show(path), before, d));
        const Tags after = With(before, kSet);
        std::vector<Step> steps;
        ASSERT_NO_FATAL_FAILURE(RecordWriteBack(path, kSet, steps));
        ASSERT_GE(steps.size(), 3u);
        const size_t lastWrite = LastWrite(steps);
        ASSERT_NO_FATAL_FAILURE(ExpectShows(Show(path), after, d));

        for (size_t n = 0; n <= steps.size(); ++n) {
            const size_t size = n < steps.size() ? steps[n].bytes.size() : 0;
            std::vector<size_t> parts{0};
            if (size > 1) parts.push_back(size / 2);
            for (const size_t part : parts) {
                SCOPED_TRACE(testing::Message() << "after step " << n << " of " << steps.size() << " and " << part
                                                << " bytes of the next");
                TempPath cut("named_cut.vt5");
                ct::writeAll(cut.a(), Replay(base, steps, n, part));
                const Shown s = Show(cut);
                ASSERT_TRUE(s.open);
                Tags rest = s.tags;
                if (d.tag) rest.erase(kDamagedTag);
                const Tags& want = n > lastWrite || (n == lastWrite && part && rest == after) ? after : before;
                ASSERT_NO_FATAL_FAILURE(ExpectShows(s, want, d));

                // The next write-back takes the file, and is seen.
                const Tags later{{L"Later", Bytes{4, 2}}};
                ASSERT_EQ(WriteBack(cut, later), 0);
                ASSERT_NO_FATAL_FAILURE(ExpectShows(Show(cut), With(want, later), d));
            }
        }
    };
    for (const Damage& d : Damages()) check(d);
}

// After a whole write-back on the damaged file, what follows its map and
// is what a write cut short leaves (the file grown past the map, the new
// map's last block cut) opens with the newest tags; what no cut-short write
// leaves after the map before it (the new map's mark garbled, a header
// claiming past the end, bytes of no chunk where the next chunk goes) is
// refused, as in a file without the damage.
TEST(WriteBackNamedDamage, WhatFollowsTheMapIsJudgedAsWithoutTheDamage)
{
    struct Row {
        const char* what;
        // Changes the written file; `oldEnd` is where the map before the
        // write-back's ends, `mapAt` where its own map starts.
        std::function<void(Bytes&, size_t oldEnd, size_t mapAt)> apply;
        bool opens;  // with the newest tags
    };
    const std::vector<Row> rows = {
        {"the file grown by a block past its map", [](Bytes& b, size_t, size_t) { b.resize(b.size() + 4096, 0); },
         true},
        {"the new map's last 40 bytes cut", [](Bytes& b, size_t, size_t) { b.resize(b.size() - 40); }, true},
        {"the new map's mark garbled, the file grown past it",
         [](Bytes& b, size_t, size_t mapAt) {
             const Bytes sig(ct::kMapSig, ct::kMapSig + 32);
             const auto it = std::search(b.begin() + (std::ptrdiff_t)mapAt + 48, b.end() - 40, sig.begin(), sig.end());
             ASSERT_NE(it, b.end() - 40);
             *(it + 5) ^= 0x21;
             b.resize(b.size() + 4096, 0);
         },
         false},
        {"the write-back's first header claiming past the end, no map yet",
         [](Bytes& b, size_t oldEnd, size_t mapAt) {
             b.resize(mapAt);
             b.resize(mapAt + 4096, 0);
             Set64(b, oldEnd + 8, u64(1) << 40);
         },
         false},
        {"bytes of no chunk where the write-back's first chunk goes, no map yet",
         [](Bytes& b, size_t oldEnd, size_t mapAt) {
             b.resize(mapAt);
             b.resize(mapAt + 4096, 0);
             std::memset(b.data() + oldEnd, 0x5A, 64);
         },
         false},
    };
    // Each row on its own: a fatal failure ends that row only.
    const auto check = [](const Damage& d, const Tags& before, const Bytes& written, size_t oldEnd, const Row& row) {
        SCOPED_TRACE(row.what);
        const size_t mapAt = (size_t)ct::le64(written, written.size() - 8);
        Bytes b = written;
        const bool fatal = ::testing::Test::HasFatalFailure();
        row.apply(b, oldEnd, mapAt);
        if (!fatal && ::testing::Test::HasFatalFailure()) return;  // the row could not be made
        TempPath cut("named_cut.vt5");
        ct::writeAll(cut.a(), b);
        const Shown s = Show(cut);
        ASSERT_EQ(s.open, row.opens);
        if (s.open) ASSERT_NO_FATAL_FAILURE(ExpectShows(s, With(before, kSet), d));
        else EXPECT_NE(WriteBack(cut, {{L"Later", Bytes{1}}}), 0);
    };
    for (const Damage& d : Damages()) {
        if (!d.tag) continue;
        SCOPED_TRACE(d.what);
        TempPath path("named.vt5");
        const bool failing = HasFailure();
        const Tags before = DamagedFile(path, d);
        if (!failing && HasFailure()) return;  // the file could not be made
        const size_t oldEnd = ct::readAll(path.a()).size();
        ASSERT_EQ(WriteBack(path, kSet), 0);
        const Bytes written = ct::readAll(path.a());
        for (const Row& row : rows) check(d, before, written, oldEnd, row);
    }
}

}  // namespace

}  // namespace writeback_named_damage_test
