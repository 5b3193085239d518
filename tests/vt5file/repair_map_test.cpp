// The repair of maps that leave chunks out or lead into the wrong places:
// each damage is made on a small container, and after the repair every
// chunk that was whole in the file reads back byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

namespace repair_map_test {

using namespace ct;

namespace {

constexpr int kFrames = 6;

std::string frameName(int i) { return "ImageDataSeq|" + std::to_string(i) + "!"; }

Bytes join(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

void set64(Bytes& f, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

class RepairMapTest : public TempDirTest {
protected:
    // Files of chunks that hold no VT5 image: the container judges their repair.
    ContainerJudgesRepair m_containerJudges;
    // Content by chunk name of the file written by build().
    std::map<std::string, Bytes> m_expected;

    // Frames as a writer stores them (a time, then pixels starting on a
    // block boundary), a small chunk, and a tag whose body is `tag` (its
    // second part starts on a block boundary too).
    void build(const std::string& name, const Bytes& tag, unsigned seed, bool finish = true)
    {
        m_expected.clear();
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, false, v), 0);
        const Bytes small = pattern(100, seed);
        ASSERT_EQ(c.SetChunk(small.data(), 100, "Small"), 0);
        m_expected["Small!"] = small;
        for (int i = 0; i < kFrames; ++i) {
            const Bytes t = pattern(8, seed + 10 + i), px = pattern(5000 + 37 * i, seed + 20 + i);
            ASSERT_EQ(c.SetChunk(t.data(), 8, px.data(), static_cast<unsigned>(px.size()), frameName(i).c_str()),
                      0);
            m_expected[frameName(i)] = join(t, px);
        }
        if (!tag.empty()) {
            const Bytes head = pattern(8, seed + 99);
            ASSERT_EQ(c.SetChunk(head.data(), 8, tag.data(), static_cast<unsigned>(tag.size()), "CustomData|Tag!"),
                      0);
            m_expected["CustomData|Tag!"] = join(head, tag);
        }
        if (finish) {
            ASSERT_EQ(c.Finalize(), 0);
            return;
        }
        // The writer dies before its map reaches the file.
        vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        EXPECT_NE(c.Finalize(), 0);
        stopKilling();
    }

    // Every chunk listed reads back as written, through a fresh read-only open.
    void expectChunks(const std::string& name, const std::vector<std::string>& names)
    {
        CKzFileChunker r;
        CKzStringA v;
        ASSERT_EQ(r.Initialize_File(wpath(name).c_str(), true, true, v), 0);
        for (const std::string& n : names) {
            CKzByteArray a(16);
            ASSERT_EQ(r.GetChunk(a, n.c_str()), 0) << n;
            EXPECT_EQ(Bytes(a.GetData(), a.GetData() + a.GetSize()), m_expected[n]) << n;
        }
        EXPECT_EQ(r.Finalize(), 0);
    }

    std::vector<std::string> allNames() const
    {
        std::vector<std::string> names;
        for (const auto& kv : m_expected)
            names.push_back(kv.first);
        return names;
    }

    // Opens the file read-only (the map may be refused) and repairs it.
    int repair(const std::string& name)
    {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(wpath(name).c_str(), true, true, v);
        if (opened != 0 && opened != KZ_ERR_NOT_FOUND)
            return opened;
        const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr);
        c.Finalize();
        return r;
    }

    // The same with a report: the open must give the file or refuse only
    // its map, and the close must succeed; `code` takes the repair's answer.
    void repair(const std::string& name, CKzFileChunker::SRepairReport& report, int& code)
    {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(wpath(name).c_str(), true, true, v);
        ASSERT_TRUE(opened == 0 || opened == KZ_ERR_NOT_FOUND) << opened;
        code = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        EXPECT_EQ(c.Finalize(), 0);
    }

    // A finished file whose first chunk is an older copy of "Small" that no
    // map names (`oldAt` takes where it starts), then a tag written back and
    // cut before its map: the file opens through its last good map.
    void buildCutWriteBack(const std::string& name, uint64_t& oldAt)
    {
        m_expected.clear();
        {
            CKzFileChunker c;
            CKzStringA v("Ver3.0", 0);
            ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, false, v), 0);
            const Bytes old = pattern(100, 77);
            ASSERT_EQ(c.SetChunk(old.data(), 100, "Small"), 0);
            SKzChunkMapMember m;
            ASSERT_TRUE(c.GetMapMember("Small!", m));
            oldAt = m.uiOffset;
            for (int i = 0; i < kFrames; ++i) {
                const Bytes t = pattern(8, 30 + i), px = pattern(5000 + 37 * i, 40 + i);
                ASSERT_EQ(c.SetChunk(t.data(), 8, px.data(), static_cast<unsigned>(px.size()), frameName(i).c_str()),
                          0);
                m_expected[frameName(i)] = join(t, px);
            }
            const Bytes small = pattern(100, 78);
            ASSERT_EQ(c.SetChunk(small.data(), 100, "Small"), 0);
            m_expected["Small!"] = small;
            ASSERT_EQ(c.Finalize(), 0);
        }
        CKzFileChunker c;
        CKzStringA v;
        ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, true, v), 0);
        const Bytes head = pattern(8, 79), tag = pattern(9000, 80);
        ASSERT_EQ(c.SetChunk(head.data(), 8, tag.data(), 9000, "CustomData|Tag"), 0);
        m_expected["CustomData|Tag!"] = join(head, tag);
        vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        EXPECT_NE(c.Finalize(), 0);
        stopKilling();
    }
};

// Where the entry of `name` in the file's map starts, and its offset field.
size_t entryAt(const Bytes& f, const std::string& name)
{
    const size_t mapAt = le64(f, f.size() - 8);
    const auto it = std::search(f.begin() + mapAt + 48, f.end(), name.begin(), name.end());
    return static_cast<size_t>(it - f.begin());
}

// A container image that a tag may carry: `frames` chunks named as the
// outer file's frames, with other pixels, on its own block boundaries.
Bytes containerImage(const std::string& scratch, int frames = 3, unsigned seed = 500)
{
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        EXPECT_EQ(c.Initialize_File(widen(scratch).c_str(), false, false, v), 0);
        for (int i = 0; i < frames; ++i) {
            const Bytes t = pattern(8, seed + i), px = pattern(5000 + 37 * i, seed + 100 + i);
            EXPECT_EQ(c.SetChunk(t.data(), 8, px.data(), static_cast<unsigned>(px.size()), frameName(i).c_str()), 0);
        }
        EXPECT_EQ(c.Finalize(), 0);
    }
    Bytes image = readAll(scratch);
    image.resize((image.size() + 4095) / 4096 * 4096, 0);
    return image;
}

// Maps that name fewer chunks than the file holds, or name them wrongly:
// the repair rebuilds each, keeps the entries that check out, and every
// chunk reads back; a second repair finds nothing to do.
TEST_F(RepairMapTest, MapsThatLeaveChunksOutAreRebuilt)
{
    build("good.vt5", pattern(3000, 7), 1);
    const Bytes good = readAll(path("good.vt5"));
    const size_t mapAt = le64(good, good.size() - 8);
    const std::string f2 = frameName(2), f3 = frameName(3), f4 = frameName(4);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* lost;  // a chunk the damaged map does not lead to
        bool keeps;        // entries of the old map check out
    } cases[] = {
        {"data length 0", [&](Bytes& f) { set64(f, mapAt + 8, 0); }, "Small!", false},
        {"a damaged \"!\" merges two entries",
         [&](Bytes& f) { f[entryAt(good, f2) + f2.size() - 1] = '#'; }, "ImageDataSeq|2!", true},
        {"two entries carry one name",
         [&](Bytes& f) { f[entryAt(good, f3) + f3.size() - 2] = '2'; }, "ImageDataSeq|3!", true},
        {"an entry renamed to no chunk's name",
         [&](Bytes& f) { f[entryAt(good, f4)] = 'Q'; }, "ImageDataSeq|4!", true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes damaged = good;
        tc.damage(damaged);
        writeAll(path("d.vt5"), damaged);
        {
            // The damaged map opens, and leaves the chunk out.
            CKzFileChunker r;
            CKzStringA v;
            const int opened = r.Initialize_File(wpath("d.vt5").c_str(), true, true, v);
            ASSERT_TRUE(opened == 0 || opened == KZ_ERR_NOT_FOUND) << opened;
            CKzByteArray a(16);
            EXPECT_EQ(r.GetChunk(a, tc.lost), KZ_ERR_NOT_FOUND);
            r.Finalize();
        }
        ASSERT_EQ(repair("d.vt5"), 0);
        expectChunks("d.vt5", allNames());
        {
            // Entries of the old map that check out are kept as they were
            // (a writer's map gives the data length, a rebuilt one the
            // whole chunk's).
            CKzFileChunker r;
            CKzStringA v;
            ASSERT_EQ(r.Initialize_File(wpath("d.vt5").c_str(), true, true, v), 0);
            SKzChunkMapMember m;
            ASSERT_TRUE(r.GetMapMember("ImageDataSeq|5!", m));
            if (tc.keeps)
                EXPECT_EQ(m.uiSize, m_expected["ImageDataSeq|5!"].size());
            EXPECT_EQ(r.Finalize(), 0);
        }
        const Bytes repaired = readAll(path("d.vt5"));
        EXPECT_GE(repaired.size(), mapAt) << "no chunk was cut";
        EXPECT_EQ(repair("d.vt5"), KZ_ERR_FAILED);
        EXPECT_EQ(readAll(path("d.vt5")), repaired);
    }
}

// A tag whose body holds a map of the file's own offsets (naming two frames
// only) and the trailer that leads to it, written last by a writer that
// died before its own map: the file ends in the zeros the writer put past
// the tag, not in the tag's trailer, and the tag's map is no chunk on the
// chain, so the open finds no map. The repair does not take the map inside
// the tag for a chunk either.
TEST_F(RepairMapTest, AMapInsideATagIsNotTheFilesMap)
{
    // The offsets of the frames, from a first writing of the same chunks.
    build("plain.vt5", Bytes(), 1);
    Bytes entries;
    {
        CKzFileChunker r;
        CKzStringA v;
        ASSERT_EQ(r.Initialize_File(wpath("plain.vt5").c_str(), true, true, v), 0);
        for (int i : {1, 0}) {
            SKzChunkMapMember m;
            ASSERT_TRUE(r.GetMapMember(frameName(i).c_str(), m));
            const std::string n = frameName(i);
            entries.insert(entries.end(), n.begin(), n.end());
            Bytes field(16);
            set64(field, 0, m.uiOffset);
            set64(field, 8, m.uiSize);
            entries.insert(entries.end(), field.begin(), field.end());
        }
        EXPECT_EQ(r.Finalize(), 0);
    }
    // The tag starts where that file's map did, and its second part one
    // block later: a map chunk there, and the trailer at its end.
    const Bytes plain = readAll(path("plain.vt5"));
    const uint64_t fileEnd = le64(plain, plain.size() - 8);
    Bytes tag(2 * 4096, 0);
    const uint64_t embeddedAt = fileEnd + 4096;
    Bytes head;
    put32(head, CKzFileChunker::eMagic);
    put32(head, 32);
    put64(head, entries.size() + 40);
    head.insert(head.end(), kMapName, kMapName + 32);
    head.insert(head.end(), entries.begin(), entries.end());
    head.insert(head.end(), kMapSig, kMapSig + 32);
    put64(head, embeddedAt);
    std::copy(head.begin(), head.end(), tag.begin());
    std::copy(kMapSig, kMapSig + 32, tag.end() - 40);
    set64(tag, tag.size() - 8, embeddedAt);
    build("t.vt5", tag, 1, false);
    {
        CKzFileChunker r;
        CKzStringA v;
        EXPECT_EQ(r.Initialize_File(wpath("t.vt5").c_str(), true, true, v), KZ_ERR_NOT_FOUND);
        EXPECT_TRUE(r.IsMapMissing());
        EXPECT_EQ(r.Finalize(), 0);
    }
    ASSERT_EQ(repair("t.vt5"), 0);
    expectChunks("t.vt5", allNames());
    CKzFileChunker r;
    CKzStringA v;
    ASSERT_EQ(r.Initialize_File(wpath("t.vt5").c_str(), true, true, v), 0);
    SKzChunkMapMember m;
    EXPECT_FALSE(r.GetMapMember(kMapName, m)) << "the map inside the tag is no chunk of the file";
    EXPECT_EQ(r.Finalize(), 0);
}

// Damage that made the repair lose intact chunks: a tag that holds a whole
// container (its chunks on the outer file's block boundaries, named as the
// outer frames) whose magic is zeroed, and the unfinished mark with a
// length past the end on the first chunk. Every other chunk reads back
// after the repair, and the file is not cut. The mark on the first chunk
// claims every chunk after it, which the file's map reads: the repair
// cannot tell, and leaves the file as it is (-100).
TEST_F(RepairMapTest, DamageInsideOneChunkCostsNoOtherChunk)
{
    const Bytes image = containerImage(path("inner.vt5"));
    struct Case {
        const char* what;
        bool embed;
        const char* damaged;  // the chunk the damage is on
        std::function<void(Bytes&, size_t)> damage;
        int code;
        bool leftAsItIs = false;  // nothing written
    } cases[] = {
        // The container's chunks lie in what the file's map gives the tag:
        // none is filed, and they are told.
        {"a tag holding a container, its magic zeroed", true, "CustomData|Tag!",
         [](Bytes& f, size_t at) { std::fill(f.begin() + at, f.begin() + at + 4, 0); }, KZ_ERR_AMBIGUOUS},
        {"the unfinished mark and a length past the end on the first chunk", false, "Small!",
         [](Bytes& f, size_t at) {
             f[at + 3] = 0xF5;
             f[at + 13] = 0x7F;
             f[at + 14] = 0x01;
             f[at + 15] = 0x00;
         },
         KZ_ERR_AMBIGUOUS, true},
        // The map names the frame there: its bytes are no chunk now, and
        // that is told.
        {"the unfinished mark on a frame in the middle", false, "ImageDataSeq|2!",
         [](Bytes& f, size_t at) { f[at + 3] = 0xF5; }, KZ_ERR_AMBIGUOUS},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        build("e.vt5", tc.embed ? image : Bytes(), 3);
        Bytes f = readAll(path("e.vt5"));
        const size_t before = f.size();
        size_t at = 0;
        {
            CKzFileChunker r;
            CKzStringA v;
            ASSERT_EQ(r.Initialize_File(wpath("e.vt5").c_str(), true, true, v), 0);
            SKzChunkMapMember m;
            ASSERT_TRUE(r.GetMapMember(tc.damaged, m));
            at = static_cast<size_t>(m.uiOffset);
            EXPECT_EQ(r.Finalize(), 0);
        }
        tc.damage(f, at);
        writeAll(path("e.vt5"), f);
        ASSERT_EQ(repair("e.vt5"), tc.code);
        EXPECT_GE(readAll(path("e.vt5")).size(), before) << "no chunk was cut";
        if (tc.leftAsItIs)
            EXPECT_EQ(readAll(path("e.vt5")), f) << "left as it is";
        std::vector<std::string> intact;
        for (const std::string& n : allNames())
            if (n != tc.damaged)
                intact.push_back(n);
        expectChunks("e.vt5", intact);
    }
}

// Random damage to the bytes of a map (and its trailer, and its length):
// after the repair, every chunk reads back byte for byte.
TEST_F(RepairMapTest, RandomDamageToTheMapIsRepairedToEveryChunk)
{
    build("good.vt5", pattern(3000, 9), 5);
    const Bytes good = readAll(path("good.vt5"));
    const size_t mapAt = le64(good, good.size() - 8);
    const std::string sig(kMapSig);
    const size_t used =
        static_cast<size_t>(std::search(good.begin() + mapAt + 48, good.end(), sig.begin(), sig.end()) - good.begin()) +
        40;
    std::vector<uint64_t> ends{0};
    for (size_t at = mapAt + 48; at + 40 < used;) {
        at = static_cast<size_t>(std::find(good.begin() + at, good.end(), '!') - good.begin()) + 17;
        ends.push_back(at - mapAt - 48);
    }
    std::mt19937 rng(20261212);
    int repaired = 0;
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Bytes f = good;
        const int changes = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < changes; ++k) {
            // In the map's header, entries and first signature, or in the trailer.
            const size_t at = rng() % 4 ? mapAt + rng() % (used - mapAt) : f.size() - 1 - rng() % 40;
            f[at] = static_cast<unsigned char>(rng() % 3 == 0 ? f[at] ^ (1u << (rng() % 8)) : rng());
        }
        // Now and then the map's length is cut at an entry's end as well:
        // fewer entries, each of them right.
        if (rng() % 4 == 0)
            set64(f, mapAt + 8, ends[rng() % ends.size()]);
        writeAll(path("r.vt5"), f);
        const int r = repair("r.vt5");
        ASSERT_TRUE(r == 0 || r == KZ_ERR_FAILED) << r;
        if (r == 0)
            ++repaired;
        expectChunks("r.vt5", allNames());
        if (HasFatalFailure() || HasNonfatalFailure())
            return;
    }
    EXPECT_GT(repaired, 100);
}

// ---------------------------------------------------------------------------
// The chain of headers decides what is a chunk.

// A complete chunk of a file, as a walk of its headers finds it.
struct Span {
    std::string name;
    uint64_t at, end;
};

// The chunks of an undamaged file, header to header from the signature.
std::vector<Span> chainOf(const Bytes& f)
{
    std::vector<Span> spans;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        if (le32(f, at) != CKzFileChunker::eMagic)
            break;
        const uint64_t field = le32(f, at + 4), end = at + 16 + field + le64(f, at + 8);
        if (end > f.size())
            break;
        const std::string field_text = text(f, at + 16, field);
        spans.push_back({field_text.substr(0, field_text.find('\0')), at, end});
        at = (end + 4095) / 4096 * 4096;
    }
    return spans;
}

// What hosts see of a file: whether it opens, and the bytes of each chunk
// that reads.
struct View {
    bool opens = false;
    std::map<std::string, Bytes> reads;
};

View viewOf(const std::wstring& file, const std::vector<std::string>& names)
{
    View v;
    CKzFileChunker r;
    CKzStringA version;
    v.opens = r.Initialize_File(file.c_str(), true, true, version) == 0;
    if (v.opens)
        for (const std::string& n : names) {
            CKzByteArray a(16);
            if (r.GetChunk(a, n.c_str()) == 0)
                v.reads[n] = Bytes(a.GetData(), a.GetData() + a.GetSize());
        }
    r.Finalize();
    return v;
}

// The bytes of a chunk laid out as the container writes it: the first part
// ends on a block boundary (when there is one), zeros fill the last block.
Bytes chunkBytes(const std::string& name, const Bytes& first, const Bytes& second, uint32_t magic = 0x0ABECEDA)
{
    const size_t z = first.empty() ? 0 : (4096 - (16 + name.size() + first.size()) % 4096) % 4096;
    Bytes b;
    put32(b, magic);
    put32(b, static_cast<uint32_t>(name.size() + z));
    put64(b, first.size() + second.size());
    b.insert(b.end(), name.begin(), name.end());
    b.insert(b.end(), z, 0);
    b.insert(b.end(), first.begin(), first.end());
    b.insert(b.end(), second.begin(), second.end());
    b.resize((b.size() + 4095) / 4096 * 4096, 0);
    return b;
}

// A map chunk that starts at `at` and names the entries, with its trailer.
Bytes mapChunk(uint64_t at, const std::vector<std::pair<std::string, SKzChunkMapMember>>& entries)
{
    Bytes data;
    for (const auto& [name, m] : entries) {
        data.insert(data.end(), name.begin(), name.end());
        put64(data, m.uiOffset);
        put64(data, m.uiSize);
    }
    const size_t fixed = 16 + 32 + data.size() + 80;
    data.insert(data.end(), kMapSig, kMapSig + 32);
    put64(data, at);
    data.insert(data.end(), (4096 - fixed % 4096) % 4096, 0);
    data.insert(data.end(), kMapSig, kMapSig + 32);
    put64(data, at);
    Bytes b;
    put32(b, CKzFileChunker::eMagic);
    put32(b, 32);
    put64(b, data.size());
    b.insert(b.end(), kMapName, kMapName + 32);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// Marks and lengths that claim more than a chunk holds: past the end of the
// file, or into the chunks after it; with the not-complete mark or the real
// magic. In a file without a map (a killed writer), in a file with its map,
// and in a file that opens through its last good map (a write-back cut
// before its map, with an older copy of a chunk no map names). After the
// repair: no complete chunk is cut, a file that opened still opens, every
// chunk that read reads the same bytes, and no success is reported when
// complete chunks were left out (they are told, inside which chunk).
TEST_F(RepairMapTest, MarksAndLengthsThatClaimTooMuchCutNothingAndAreTold)
{
    enum Kind { kNoMap, kMap, kLastGoodMap };
    enum Damage { kMarkPastEnd, kMarkIntoLater, kMagicPastEnd };
    struct Case {
        const char* what;
        Kind kind;
        std::string target;  // the chunk damaged ("Old!": the copy no map names)
        Damage damage;
        int code;
        int leftOut;  // chunks told as left out when a map was written; -1: not checked
    } cases[] = {
        {"no map, mark past the end on the first chunk", kNoMap, "Small!", kMarkPastEnd, KZ_ERR_AMBIGUOUS, 6},
        // The frame after the claim lies past the break the claim makes.
        {"no map, mark into the next two frames", kNoMap, frameName(2), kMarkIntoLater, KZ_ERR_AMBIGUOUS, 3},
        {"no map, mark past the end on the last frame", kNoMap, frameName(5), kMarkPastEnd, 0, 0},
        {"no map, real magic and a length past the end", kNoMap, frameName(2), kMagicPastEnd, KZ_ERR_AMBIGUOUS, 3},
        {"map, mark past the end on the first chunk", kMap, "Small!", kMarkPastEnd, KZ_ERR_AMBIGUOUS, -1},
        {"map, mark into the next two frames", kMap, frameName(2), kMarkIntoLater, KZ_ERR_AMBIGUOUS, -1},
        // The map names the frame: it is told as a chunk that does not read.
        {"map, mark past the end on the last frame", kMap, frameName(5), kMarkPastEnd, KZ_ERR_AMBIGUOUS, 0},
        {"map, real magic and a length past the end", kMap, frameName(2), kMagicPastEnd, KZ_ERR_AMBIGUOUS, -1},
        {"last good map, mark past the end on an older copy", kLastGoodMap, "Old!", kMarkPastEnd, KZ_ERR_AMBIGUOUS,
         -1},
        {"last good map, mark into the next two frames", kLastGoodMap, frameName(2), kMarkIntoLater,
         KZ_ERR_AMBIGUOUS, -1},
        {"last good map, mark past the end on the cut write-back's tag", kLastGoodMap, "CustomData|Tag!",
         kMarkPastEnd, 0, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        uint64_t oldAt = 0;
        if (tc.kind == kLastGoodMap) {
            ASSERT_NO_FATAL_FAILURE(buildCutWriteBack("d.vt5", oldAt));
        } else {
            build("d.vt5", Bytes(), 11, tc.kind == kMap);
        }
        Bytes f = readAll(path("d.vt5"));
        const std::vector<Span> spans = chainOf(f);
        const auto target = std::find_if(spans.begin(), spans.end(), [&](const Span& s) {
            return tc.target == "Old!" ? s.at == oldAt : s.name == tc.target;
        });
        ASSERT_NE(target, spans.end());
        const size_t at = static_cast<size_t>(target->at);
        // Every other complete chunk must stay whole.
        uint64_t lastEnd = 0;
        for (const Span& s : spans)
            if (s.at != target->at)
                lastEnd = std::max(lastEnd, s.end);
        uint64_t length = uint64_t(0x017F) << 40;  // far past the end
        if (tc.damage == kMarkIntoLater) {
            // Over the next frame and into the middle of the one after.
            const Span& into = *(target + 2);
            length = (into.at + 5000) - (at + 16 + le32(f, at + 4));
        }
        if (tc.damage != kMagicPastEnd)
            f[at + 3] = 0xF5;
        set64(f, at + 8, length);
        writeAll(path("d.vt5"), f);

        std::vector<std::string> names = allNames();
        const View before = viewOf(wpath("d.vt5"), names);
        CKzFileChunker::SRepairReport report;
        int code = 0;
        ASSERT_NO_FATAL_FAILURE(repair("d.vt5", report, code));
        EXPECT_EQ(code, tc.code);
        const Bytes after = readAll(path("d.vt5"));
        // No complete chunk cut: everything up to the end of the last one is as it was.
        ASSERT_GE(after.size(), lastEnd);
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(lastEnd), after.begin()));
        if (code != 0) {
            EXPECT_TRUE(report.uiLeftOut > 0 || !report.aUndecided.empty() || !report.aUnread.empty());
            if (!report.bWritten)
                EXPECT_EQ(after, f) << "a repair that cannot tell leaves the file as it is";
        }
        if (report.bWritten && tc.leftOut >= 0) {
            EXPECT_EQ(report.uiLeftOut, static_cast<uint64_t>(tc.leftOut));
            if (tc.leftOut > 0) {
                ASSERT_GE(report.aLeftOut.size(), 1u);
                EXPECT_EQ(report.aLeftOut[0].uiOffset, at);
                EXPECT_EQ(report.aLeftOut[0].uiChunks, tc.damage == kMarkIntoLater ? 2u : uint64_t(tc.leftOut));
                EXPECT_EQ(report.aLeftOut[0].bUnfinished, tc.damage != kMagicPastEnd);
                EXPECT_EQ(report.aLeftOut[0].bPastEnd, tc.damage != kMarkIntoLater);
                if (report.aLeftOut.size() > 1) {
                    ASSERT_EQ(report.aLeftOut.size(), 2u);
                    EXPECT_TRUE(report.aLeftOut[1].bBroken);
                    ASSERT_EQ(report.aLeftOut[1].aChunks.size(), 1u);
                    EXPECT_EQ(report.aLeftOut[1].aChunks[0].sName, frameName(5));
                }
            }
        }
        // What read before still reads, with the same bytes.
        const View now = viewOf(wpath("d.vt5"), names);
        if (before.opens)
            EXPECT_TRUE(now.opens) << "a file that opened was made unopenable";
        for (const auto& [name, bytes] : before.reads) {
            const auto it = now.reads.find(name);
            ASSERT_NE(it, now.reads.end()) << name << " read before the repair";
            EXPECT_TRUE(it->second == bytes) << name;
        }
        // A map written is found again: nothing more to do.
        if (report.bWritten) {
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(wpath("d.vt5").c_str(), true, true, v), 0);
            CKzFileChunker::SRepairReport again;
            // The map a repair made is right for every later run, also where
            // it left chunks out: those are told again, and nothing is
            // written.
            EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &again), KZ_ERR_FAILED);
            EXPECT_TRUE(again.bMapRight);
            EXPECT_FALSE(again.bWritten);
            EXPECT_EQ(again.uiLeftOut, report.uiLeftOut);
            EXPECT_EQ(c.Finalize(), 0);
            EXPECT_EQ(readAll(path("d.vt5")), after);
        }
    }
}

// A tag that holds a whole container (a host keeps a reference acquisition
// with its data: chunks named as the file's frames, a map of their own),
// written back after the file was finished. The file is cut at each block
// boundary inside that tag (a copy, or a disk, that stopped early), or the
// tag's header has its name length damaged, or the tag was built to end in
// a frame and a map of the file's own offsets with frame 0 pointing into
// the tag and the write-back was cut before its own map. After the repair
// no chunk from inside the tag is filed: the frames read their own bytes,
// and everything that read before the repair still reads.
TEST_F(RepairMapTest, ATagHoldingAWholeFileGivesNoFrameOfItsOwn)
{
    const Bytes image = containerImage(path("inner.vt5"));
    const std::vector<Span> inner = chainOf(image);
    ASSERT_GE(inner.size(), 5u);  // signature, three frames, map
    const Bytes head = pattern(8, 199);
    // The file: every chunk of build(), finished, then the tag written back.
    auto writeFile = [&](const std::string& name) -> uint64_t {
        build(name, Bytes(), 21);
        CKzFileChunker c;
        CKzStringA v;
        EXPECT_EQ(c.Initialize_File(wpath(name).c_str(), false, true, v), 0);
        EXPECT_EQ(c.SetChunk(head.data(), 8, image.data(), static_cast<unsigned>(image.size()), "CustomData|Tag"), 0);
        SKzChunkMapMember m{0, 0};
        EXPECT_TRUE(c.GetMapMember("CustomData|Tag!", m));
        EXPECT_EQ(c.Finalize(), 0);
        m_expected["CustomData|Tag!"] = join(head, image);
        return m.uiOffset;
    };
    std::vector<std::string> names;

    // Repairs the file and checks what hosts see against what they saw.
    auto repairAndCheck = [&](const Bytes& f, CKzFileChunker::SRepairReport& report) -> int {
        writeAll(path("t.vt5"), f);
        const View before = viewOf(wpath("t.vt5"), names);
        int code = 0;
        repair("t.vt5", report, code);
        const View now = viewOf(wpath("t.vt5"), names);
        if (before.opens)
            EXPECT_TRUE(now.opens) << "a file that opened was made unopenable";
        for (const auto& [name, bytes] : before.reads) {
            const auto it = now.reads.find(name);
            EXPECT_TRUE(it != now.reads.end()) << name << " read before the repair";
        }
        // Every frame reads its own bytes: none came from inside the tag.
        for (int i = 0; i < kFrames; ++i) {
            const auto it = now.reads.find(frameName(i));
            if (it == now.reads.end()) {
                ADD_FAILURE() << frameName(i) << " does not read";
                continue;
            }
            EXPECT_TRUE(it->second == m_expected[frameName(i)]) << frameName(i) << " is not the file's";
        }
        // And nothing else is filed from it.
        CKzFileChunker r;
        CKzStringA v;
        EXPECT_EQ(r.Initialize_File(wpath("t.vt5").c_str(), true, true, v), 0);
        CKzStringA next;
        std::string name;
        while (r.GetNextChunkID(next, name.c_str()) == 0) {
            name = next.GetString();
            EXPECT_TRUE(name == kSig || name == kMapName || m_expected.count(name)) << "foreign chunk " << name;
        }
        r.Finalize();
        return code;
    };

    // Cut at each block boundary inside the tag.
    const uint64_t tagAt = writeFile("whole.vt5");
    const Bytes whole = readAll(path("whole.vt5"));
    names = allNames();
    const uint64_t body = tagAt + 4096;  // the image starts on the block after the tag's header
    for (uint64_t cut = body; cut < body + image.size(); cut += 4096) {
        SCOPED_TRACE("cut " + std::to_string(cut - tagAt) + " bytes into the tag");
        const Bytes f(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        // The image's chunks that are whole in the cut file; a map is none
        // to tell (the new one takes its place).
        uint64_t told = 0, lastEnd = 0;
        for (const Span& s : inner)
            if (body + s.end <= cut) {
                lastEnd = body + s.end;
                told += s.name != kMapName;
            }
        CKzFileChunker::SRepairReport report;
        const int code = repairAndCheck(f, report);
        // The tag cut short is a later state than the map before it: kept,
        // told, never a success.
        EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
        EXPECT_TRUE(report.bWritten);
        ASSERT_EQ(report.aLater.size(), 1u);
        EXPECT_EQ(report.aLater[0].uiOffset, tagAt);
        EXPECT_EQ(report.aLater[0].sName, "CustomData|Tag!");
        EXPECT_TRUE(report.aLater[0].bPastEnd);
        EXPECT_EQ(report.uiLeftOut, told);
        if (told) {
            ASSERT_EQ(report.aLeftOut.size(), 1u);
            EXPECT_EQ(report.aLeftOut[0].sName, "CustomData|Tag!");
            EXPECT_EQ(report.aLeftOut[0].uiOffset, tagAt);
            EXPECT_TRUE(report.aLeftOut[0].bPastEnd);
            EXPECT_FALSE(report.aLeftOut[0].bUnfinished);
        }
        // Not cut before the image's last whole chunk.
        Bytes after = readAll(path("t.vt5"));
        ASSERT_GE(after.size(), lastEnd);
        // The tag's header marked not complete (one byte of its magic): the
        // map after its claim makes no chunk of the zeros between.
        ASSERT_EQ(report.aMarked.size(), 1u);
        EXPECT_EQ(report.aMarked[0].uiOffset, tagAt);
        EXPECT_EQ(after[tagAt + 3], 0xF5);
        after[tagAt + 3] = 0x0A;
        EXPECT_TRUE(std::equal(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(lastEnd), after.begin()));
        if (HasFatalFailure())
            return;
    }

    // The tag's name length damaged: the chain breaks at the tag (0), or
    // the tag claims the rest of the file (a field past its end); the
    // image's chunks replace none of the file's, none is filed, and its
    // signature and three frames are told. A field that claims gigabytes
    // past the end leaves a new map no place but inside that claim: nothing
    // is written (a later run would step over such a map).
    for (const uint32_t field : {0u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("name length " + std::to_string(field));
        Bytes f = whole;
        for (int i = 0; i < 4; ++i)
            f[tagAt + 4 + i] = static_cast<unsigned char>(field >> (8 * i));
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repairAndCheck(f, report), KZ_ERR_AMBIGUOUS);
        EXPECT_EQ(report.bWritten, field == 0);
        EXPECT_EQ(report.bClaimTooFar, field != 0);
        if (field != 0)
            EXPECT_TRUE(readAll(path("t.vt5")) == f) << "written inside the claim";
        EXPECT_EQ(report.uiLeftOut, 4u);
        ASSERT_EQ(report.aLeftOut.size(), 1u);
        EXPECT_EQ(report.aLeftOut[0].uiOffset, tagAt);
        EXPECT_EQ(report.aLeftOut[0].sName, "CustomData|Tag!");
        EXPECT_EQ(report.aLeftOut[0].bPastEnd, field != 0);
        EXPECT_EQ(report.aLeftOut[0].bMapped, field == 0);
    }

    // A tag built to end in a frame and a map of the file's own offsets, with
    // frame 0 pointing into the tag; the write-back cut before its map, so
    // the file ends in the tag's map.
    {
        build("c.vt5", Bytes(), 21);
        const Bytes base = readAll(path("c.vt5"));
        std::map<std::string, SKzChunkMapMember> own;
        {
            CKzFileChunker r;
            CKzStringA v;
            ASSERT_EQ(r.Initialize_File(wpath("c.vt5").c_str(), true, true, v), 0);
            for (const std::string& n : allNames())
                ASSERT_TRUE(r.GetMapMember(n.c_str(), own[n]));
            EXPECT_EQ(r.Finalize(), 0);
        }
        const uint64_t craftedAt = base.size(), frameAt = craftedAt + 4096;
        const Bytes time = pattern(8, 300), pixels = pattern(5000, 301);
        const Bytes frame = chunkBytes(frameName(0), time, pixels);
        const uint64_t innerMapAt = frameAt + frame.size();
        own[frameName(0)] = SKzChunkMapMember{frameAt, 8 + pixels.size()};
        std::vector<std::pair<std::string, SKzChunkMapMember>> entries(own.rbegin(), own.rend());
        Bytes tagBody = frame;
        const Bytes crafted = mapChunk(innerMapAt, entries);
        tagBody.insert(tagBody.end(), crafted.begin(), crafted.end());
        const Bytes tag = chunkBytes("CustomData|Tag!", head, tagBody);
        Bytes f = base;
        f.insert(f.end(), tag.begin(), tag.end());
        // The file ends in the trailer of the tag's map: an open that takes
        // the map the last bytes name serves the tag's frame 0.
        ASSERT_EQ(text(f, f.size() - 40, 32), kMapSig);
        ASSERT_EQ(le64(f, f.size() - 8), innerMapAt);
        SCOPED_TRACE("a crafted map inside the tag");
        m_expected["CustomData|Tag!"] = join(head, tagBody);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repairAndCheck(f, report), 0);
        EXPECT_TRUE(report.bWritten);
        EXPECT_TRUE(viewOf(wpath("t.vt5"), names).reads.count("CustomData|Tag!")) << "the tag is the file's";
    }
}

// A file of three frames whose tag holds a whole container of six frames
// (named as the file's, of other bytes), finished: the file's map names the
// tag. Each bit of the tag's header flipped in turn, and its magic zeroed:
// no repair answers 0 with a chunk of the container filed, every frame of
// the file still reads its own bytes, and nothing of the container is filed
// under a name the file does not have.
TEST_F(RepairMapTest, DamageToTheHeaderOfATagHoldingAFileFilesNothingOfIt)
{
    // The container: six frames.
    const Bytes image = containerImage(path("inner6.vt5"), 6, 700);
    ASSERT_FALSE(HasFailure()) << "the container was not written";
    std::map<std::string, Bytes> own;
    uint64_t tagAt = 0;
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath("outer.vt5").c_str(), false, false, v), 0);
        for (int i = 0; i < 3; ++i) {
            const Bytes t = pattern(8, 10 + i), px = pattern(5000 + 37 * i, 20 + i);
            ASSERT_EQ(c.SetChunk(t.data(), 8, px.data(), static_cast<unsigned>(px.size()), frameName(i).c_str()), 0);
            own[frameName(i)] = join(t, px);
        }
        const Bytes head = pattern(8, 99);
        ASSERT_EQ(c.SetChunk(head.data(), 8, image.data(), static_cast<unsigned>(image.size()), "CustomData|Tag"), 0);
        SKzChunkMapMember m;
        ASSERT_TRUE(c.GetMapMember("CustomData|Tag!", m));
        tagAt = m.uiOffset;
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes whole = readAll(path("outer.vt5"));
    struct Case {
        std::string what;
        std::function<void(Bytes&)> damage;
    };
    std::vector<Case> cases;
    for (int bit = 0; bit < 128; ++bit)
        cases.push_back({"bit " + std::to_string(bit),
                         [=](Bytes& f) { f[tagAt + bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8)); }});
    cases.push_back({"magic zeroed", [=](Bytes& f) { std::fill(f.begin() + tagAt, f.begin() + tagAt + 4, 0); }});
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i)
        names.push_back(frameName(i));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = whole;
        tc.damage(f);
        writeAll(path("h.vt5"), f);
        CKzFileChunker::SRepairReport report;
        int code = 0;
        ASSERT_NO_FATAL_FAILURE(repair("h.vt5", report, code));
        const View now = viewOf(wpath("h.vt5"), names);
        ASSERT_TRUE(now.opens);
        for (int i = 0; i < 3; ++i) {
            const auto it = now.reads.find(frameName(i));
            ASSERT_NE(it, now.reads.end()) << frameName(i);
            EXPECT_TRUE(it->second == own[frameName(i)]) << frameName(i) << " is not the file's";
        }
        for (int i = 3; i < 6; ++i)
            EXPECT_EQ(now.reads.count(frameName(i)), 0u) << frameName(i) << " of the tag's container is filed";
        // Nothing told, nothing left out: only when the container stayed
        // inside the tag the chain steps over.
        if (code == 0)
            EXPECT_EQ(report.uiLeftOut, 0u);
        else
            EXPECT_TRUE(code == KZ_ERR_AMBIGUOUS || code == KZ_ERR_FAILED) << code;
        if (HasFatalFailure())
            return;
    }
}

// --salvage, through the report: on a killed writer's file whose first
// chunk carries the mark and a length to the end, and on a finished file
// whose write-back was cut before its map with an older chunk so marked
// (it opened through its last good map before the repair changed). The
// new file holds every intact chunk, the file is left byte for byte, and
// the chunks taken from among those left out are listed.
TEST_F(RepairMapTest, SalvageCopiesEveryIntactChunkAndLeavesTheFile)
{
    struct Case {
        const char* what;
        bool lastGoodMap;
    } cases[] = {{"a damaged first mark", false}, {"an older chunk marked, a write-back cut", true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        uint64_t markAt = 0;
        std::vector<std::string> intact;
        if (tc.lastGoodMap) {
            ASSERT_NO_FATAL_FAILURE(buildCutWriteBack("s.vt5", markAt));
            intact = allNames();
        } else {
            build("s.vt5", Bytes(), 11, false);
            const std::vector<Span> spans = chainOf(readAll(path("s.vt5")));
            const auto small = std::find_if(spans.begin(), spans.end(), [](const Span& s) { return s.name == "Small!"; });
            ASSERT_NE(small, spans.end());
            markAt = small->at;
            for (const std::string& n : allNames())
                if (n != "Small!")
                    intact.push_back(n);
        }
        Bytes f = readAll(path("s.vt5"));
        f[markAt + 3] = 0xF5;
        set64(f, markAt + 8, uint64_t(0x017F) << 40);
        writeAll(path("s.vt5"), f);
        std::remove(path("out.vt5").c_str());

        CKzFileChunker::SRepairReport report;
        report.wsSalvageTo = wpath("out.vt5");
        int code = -1;
        ASSERT_NO_FATAL_FAILURE(repair("s.vt5", report, code));
        EXPECT_EQ(code, 0);
        EXPECT_FALSE(report.bWritten);
        EXPECT_TRUE(readAll(path("s.vt5")) == f) << "the file was written";
        EXPECT_EQ(report.aSalvaged.size(), intact.size());
        for (const CKzFileChunker::SRepairChunk& c : report.aSalvaged)
            EXPECT_TRUE(std::find(intact.begin(), intact.end(), c.sName) != intact.end()) << c.sName;
        expectChunks("out.vt5", intact);
        // The path exists now: refused, and neither file changes.
        const Bytes out = readAll(path("out.vt5"));
        CKzFileChunker::SRepairReport again;
        again.wsSalvageTo = wpath("out.vt5");
        ASSERT_NO_FATAL_FAILURE(repair("s.vt5", again, code));
        EXPECT_EQ(code, KZ_ERR_INVALID_ARG);
        EXPECT_TRUE(readAll(path("out.vt5")) == out);
        EXPECT_TRUE(readAll(path("s.vt5")) == f);
    }
}


// Files a new map would name nothing of but the signature: without a map,
// every chunk after the signature carrying the unfinished mark (their
// lengths and bytes whole: chunks whose bodies reached the disk and whose
// magic did not), or a mark past the end on the first one, the others
// complete inside it (left out); only the signature, with zeros after it
// or bytes where no header starts. The repair makes nothing readable, so
// it writes nothing: -100, the file as it was, byte for byte.
TEST_F(RepairMapTest, AFileWithNothingToFileIsLeftAsItWas)
{
    const auto markAll = [](Bytes& f) {
        for (const Span& s : chainOf(f))
            if (s.at != 0)
                f[s.at + 3] = 0xF5;
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> make;  // from a file whose writer never wrote its map
        bool leftOut;
    } cases[] = {
        {"every chunk marked", markAll, false},
        {"a mark past the end on the first chunk, the others complete inside it",
         [](Bytes& f) {
             const Span first = chainOf(f).at(1);
             f[first.at + 3] = 0xF5;
             set64(f, first.at + 8, uint64_t(1) << 40);
         },
         true},
        {"only the signature", [](Bytes& f) { f.resize(4096); }, false},
        {"the signature and zeros", [](Bytes& f) { std::fill(f.begin() + 4096, f.end(), 0); }, false},
        {"the signature and bytes where no header starts",
         [](Bytes& f) {
             Bytes junk = pattern(f.size() - 4096, 7);
             for (size_t i = 0; i + 1 < junk.size(); ++i)
                 if (junk[i] == 0xDA)
                     junk[i] = 0xDB;
             std::copy(junk.begin(), junk.end(), f.begin() + 4096);
         },
         false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        build("n.vt5", Bytes(), 3, false);
        ASSERT_FALSE(HasFatalFailure());
        Bytes f = readAll(path("n.vt5"));
        tc.make(f);
        writeAll(path("n.vt5"), f);
        CKzFileChunker::SRepairReport report;
        int code = 0;
        ASSERT_NO_FATAL_FAILURE(repair("n.vt5", report, code));
        EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
        EXPECT_FALSE(report.bWritten);
        EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eAsItWas);
        EXPECT_EQ(report.uiLeftOut != 0, tc.leftOut);
        EXPECT_TRUE(report.aUndecided.empty());
        EXPECT_TRUE(readAll(path("n.vt5")) == f) << "the file was written";
    }
}

} // namespace
}  // namespace repair_map_test
