// Chunk map rebuild, and the round trip of a container of many chunks, read
// whole and in ranges, before and after a rebuild of a map that was cut off.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <functional>
#include <fstream>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace rebuild_test {

using namespace ct;

namespace {

class RebuildTest : public TempDirTest {
protected:
    // Files of chunks that hold no VT5 image: the container judges their repair.
    ContainerJudgesRepair m_containerJudges;
    void create(CKzFileChunker& c, const std::string& name)
    {
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, false, v), 0);
    }
    int open(CKzFileChunker& c, const std::string& name)
    {
        CKzStringA v;
        return c.Initialize_File(wpath(name).c_str(), true, true, v);
    }
    static Bytes get(CKzFileChunker& c, const std::string& name, int* result = nullptr)
    {
        CKzByteArray a(1024);
        const int r = c.GetChunk(a, name.c_str());
        if (result)
            *result = r;
        return Bytes(a.GetData(), a.GetData() + a.GetSize());
    }
    // Cuts the file just before its map chunk and a little into it.
    void cutMap(const std::string& name, size_t into)
    {
        Bytes f = readAll(path(name));
        const size_t mapAt = le64(f, f.size() - 8);
        f.resize(mapAt + into);
        writeAll(path(name), f);
    }
};

// Content written to one container, by name.
struct Expected {
    std::map<std::string, Bytes> chunks;
};

void writeMany(CKzFileChunker& c, Expected& e, unsigned seed)
{
    const size_t onePart[] = {1, 100, 3980, 4059, 4060, 4061, 5000, 70000};
    const size_t secondParts[] = {1, 4095, 4096, 4097, 10000, 3 * 4096, 65536 + 17};
    int n = 0;
    for (size_t len : onePart) {
        const std::string name = "One|" + std::to_string(n++) + "!";
        const Bytes d = pattern(len, seed + n);
        ASSERT_EQ(c.SetChunk(d.data(), static_cast<unsigned>(len), name.c_str()), 0);
        e.chunks[name] = d;
    }
    for (size_t len : secondParts) {
        const std::string name = "ImageDataSeq|" + std::to_string(n++) + "!";
        const Bytes t = pattern(8, seed + 100 + n), d = pattern(len, seed + n);
        ASSERT_EQ(c.SetChunk(t.data(), 8, d.data(), static_cast<unsigned>(len), name.c_str()), 0);
        Bytes all = t;
        all.insert(all.end(), d.begin(), d.end());
        e.chunks[name] = all;
    }
    for (size_t len : secondParts) {
        const std::string name = "Stream|" + std::to_string(n++);
        const Bytes t = pattern(8, seed + 200 + n), d = pattern(len, seed + n);
        size_t at = 0, step = 1 + len / 5;
        while (at < len) {
            const size_t piece = std::min(step, len - at);
            ASSERT_EQ(c.SetChunkPart(t.data(), 8, d.data() + at, static_cast<unsigned>(piece), len,
                                     at + piece == len, name.c_str()),
                      0);
            at += piece;
            step = step * 3 / 2 + 1;
        }
        Bytes all = t;
        all.insert(all.end(), d.begin(), d.end());
        e.chunks[name + "!"] = all;
    }
    // An empty chunk, and a rewritten name.
    ASSERT_EQ(c.SetChunk(nullptr, 0, "Empty"), 0);
    e.chunks["Empty!"] = Bytes();
    const Bytes old = pattern(300, seed + 999), fresh = pattern(200, seed + 998);
    ASSERT_EQ(c.SetChunk(old.data(), 300, "Again"), 0);
    ASSERT_EQ(c.SetChunk(fresh.data(), 200, "Again"), 0);
    e.chunks["Again!"] = fresh;
}

void readEverything(CKzFileChunker& c, const Expected& e)
{
    for (const auto& kv : e.chunks) {
        CKzByteArray a(1024);
        ASSERT_EQ(c.GetChunk(a, kv.first.c_str()), 0) << kv.first;
        ASSERT_EQ(Bytes(a.GetData(), a.GetData() + a.GetSize()), kv.second) << kv.first;
        // Ranges: start, middle, end, whole, and one past the end.
        const size_t n = kv.second.size();
        SKzChunkHeader h{0, 0, 0};
        const std::pair<size_t, size_t> ranges[] = {{0, std::min<size_t>(n, 7)}, {n / 3, n / 2}, {n - n / 4, n / 4},
                                                    {0, n}};
        for (const auto& r : ranges) {
            CKzByteArray part(16);
            ASSERT_EQ(c.GetChunkPart(h, part, r.first, static_cast<unsigned>(r.second), kv.first.c_str()), 0)
                << kv.first;
            ASSERT_EQ(part.GetSize(), r.second);
            if (r.second)
                ASSERT_EQ(std::memcmp(part.GetData(), kv.second.data() + r.first, r.second), 0) << kv.first;
        }
        CKzByteArray part(16);
        EXPECT_EQ(c.GetChunkPart(h, part, n, 1, kv.first.c_str()), KZ_ERR_FAILED);
    }
}

TEST_F(RebuildTest, ManyChunksRoundTripAndAfterRebuildOfACutMap)
{
    Expected e;
    {
        CKzFileChunker c;
        create(c, "many.vt5");
        writeMany(c, e, 1);
        ASSERT_EQ(c.Finalize(), 0);
    }
    {
        CKzFileChunker r;
        ASSERT_EQ(open(r, "many.vt5"), 0);
        EXPECT_EQ(r.GetChunkCount(), e.chunks.size());
        readEverything(r, e);
        EXPECT_EQ(r.Finalize(), 0);
    }
    const Bytes whole = readAll(path("many.vt5"));
    const uint64_t mapAt = le64(whole, whole.size() - 8);
    Bytes mark(kMapSig, kMapSig + 32);
    for (int i = 0; i < 8; ++i)
        mark.push_back(static_cast<unsigned char>(mapAt >> (8 * i)));
    const size_t markEnd =
        static_cast<size_t>(std::search(whole.begin(), whole.end(), mark.begin(), mark.end()) - whole.begin()) + 40;
    ASSERT_LT(markEnd, whole.size());
    for (size_t into : {0u, 17u, 100u, 4000u}) {
        SCOPED_TRACE(into);
        writeAll(path("cut.vt5"), whole);
        cutMap("cut.vt5", into);
        CKzFileChunker r;
        if (mapAt + into >= markEnd) {
            // The cut spared the entries and their mark: the map is whole.
            ASSERT_EQ(open(r, "cut.vt5"), 0);
            readEverything(r, e);
            EXPECT_EQ(r.Finalize(), 0);
            continue;
        }
        ASSERT_EQ(open(r, "cut.vt5"), KZ_ERR_NOT_FOUND);
        ASSERT_TRUE(r.IsMapMissing());
        ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0) << into;
        EXPECT_FALSE(r.IsMapMissing());
        readEverything(r, e);
        EXPECT_EQ(r.Finalize(), 0);
        // The repaired file opens like any other.
        CKzFileChunker again;
        ASSERT_EQ(open(again, "cut.vt5"), 0);
        readEverything(again, e);
        EXPECT_EQ(again.ExistChunk(kSig), 1);
        EXPECT_EQ(again.Finalize(), 0);
    }
}

TEST_F(RebuildTest, RebuiltMapListsEveryChunkWithWholeSizes)
{
    CKzFileChunker c;
    create(c, "r.vt5");
    ASSERT_EQ(c.SetChunk(pattern(100, 1).data(), 100, "A"), 0);
    ASSERT_EQ(c.SetChunk("T1234567", 8, pattern(10000, 2).data(), 10000, "B"), 0);
    ASSERT_EQ(c.SetChunk(nullptr, 0, "C"), 0); // an empty chunk does not end the scan
    ASSERT_EQ(c.SetChunk("T1234567", 8, pattern(4097, 3).data(), 4097, "D"), 0);
    ASSERT_EQ(c.SetChunk(pattern(5, 4).data(), 5, "E"), 0);
    ASSERT_EQ(c.Finalize(), 0);
    cutMap("r.vt5", 100);
    const Bytes before = readAll(path("r.vt5"));
    const size_t end = (before.size() - 100);

    CKzFileChunker r;
    ASSERT_EQ(open(r, "r.vt5"), KZ_ERR_NOT_FOUND);
    ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0);
    const Bytes f = readAll(path("r.vt5"));
    // Everything up to the last chunk is untouched; the map follows it.
    ASSERT_GT(f.size(), end);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + end), Bytes(before.begin(), before.begin() + end));
    const struct {
        const char* name;
        uint64_t offset, size;
    } expected[] = {
        {kSig, 0, 16 + 32 + 64},
        {"A!", 4096, 4096},
        {"B!", 8192, 4096 + 10000},
        {"C!", 8192 + 4 * 4096, 16 + 2},
        {"D!", 8192 + 5 * 4096, 4096 + 4097},
        {"E!", 8192 + 8 * 4096, 4096},
    };
    for (const auto& x : expected) {
        SKzChunkMapMember m;
        ASSERT_TRUE(r.GetMapMember(x.name, m)) << x.name;
        EXPECT_EQ(m.uiOffset, x.offset) << x.name;
        EXPECT_EQ(m.uiSize, x.size) << x.name;
    }
    EXPECT_EQ(text(f, end + 16, 32), kMapName);
    EXPECT_EQ(text(f, f.size() - 40, 32), kMapSig);
    EXPECT_EQ(le64(f, f.size() - 8), end);
    EXPECT_EQ(get(r, "D").size(), 8u + 4097);
    int res = -1;
    EXPECT_TRUE(get(r, "C", &res).empty());
    EXPECT_EQ(res, 0);
    EXPECT_EQ(r.Finalize(), 0);
}

TEST_F(RebuildTest, LaterCopyOfARewrittenNameWins)
{
    CKzFileChunker c;
    create(c, "d.vt5");
    ASSERT_EQ(c.SetChunk("old", 3, "Name"), 0);
    ASSERT_EQ(c.SetChunk("new", 3, "Name"), 0);
    // The writer stops before finishing: repair the open container itself.
    ASSERT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(get(c, "Name"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(c.SetChunk("x", 1, "X"), KZ_ERR_FAILED); // read-only now
    EXPECT_EQ(c.Finalize(), 0);
    CKzFileChunker r;
    ASSERT_EQ(open(r, "d.vt5"), 0);
    EXPECT_EQ(get(r, "Name"), (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(r.Finalize(), 0);
}

TEST_F(RebuildTest, BadCandidatesInsidePixelDataAreSkipped)
{
    // Frame data holding the magic followed by headers that do not check out.
    Bytes frame = pattern(3 * 4096, 5);
    auto plant = [&](size_t at, uint32_t nameField, uint64_t dataLength, const char* name) {
        Bytes h;
        put32(h, 0x0ABECEDA);
        put32(h, nameField);
        put64(h, dataLength);
        h.insert(h.end(), name, name + std::strlen(name));
        std::copy(h.begin(), h.end(), frame.begin() + at);
    };
    plant(10, 0, 5, "Zero!");               // empty name field
    plant(500, 6, 5, "NoMark");             // name without the final mark
    plant(1000, 8, uint64_t(1) << 40, "Huge!"); // data beyond the file
    plant(4094, 5, 5, "\0\0\0\0\0");        // straddling a read boundary, empty name
    CKzFileChunker c;
    create(c, "p.vt5");
    ASSERT_EQ(c.SetChunk("A", 1, "A"), 0);
    ASSERT_EQ(c.SetChunk("T1234567", 8, frame.data(), static_cast<unsigned>(frame.size()), "B"), 0);
    ASSERT_EQ(c.SetChunk("C", 1, "C"), 0);
    ASSERT_EQ(c.Finalize(), 0);
    cutMap("p.vt5", 0);
    // Destroy B's header, so the scan resynchronises into its pixel data.
    Bytes f = readAll(path("p.vt5"));
    f[8192] = 0;
    writeAll(path("p.vt5"), f);
    const size_t cAt = 8192 + 4 * 4096;

    // The chain breaks at B: C, found after the break past the planted
    // candidates, is named by no map there, so it is told, not filed.
    CKzFileChunker r;
    ASSERT_EQ(open(r, "p.vt5"), KZ_ERR_NOT_FOUND);
    CKzFileChunker::SRepairReport report;
    ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_AMBIGUOUS);
    EXPECT_TRUE(report.bWritten);
    EXPECT_EQ(r.ExistChunk("B!"), 0);
    EXPECT_EQ(r.ExistChunk("C!"), 0);
    ASSERT_EQ(report.aLeftOut.size(), 1u);
    EXPECT_TRUE(report.aLeftOut[0].bBroken);
    EXPECT_EQ(report.aLeftOut[0].uiOffset, 8192u);
    ASSERT_EQ(report.aLeftOut[0].aChunks.size(), 1u);
    EXPECT_EQ(report.aLeftOut[0].aChunks[0].sName, "C!");
    EXPECT_EQ(report.aLeftOut[0].aChunks[0].uiOffset, cAt);
    EXPECT_EQ(get(r, "A"), Bytes{'A'});
    const Bytes after = readAll(path("p.vt5"));
    EXPECT_EQ(Bytes(after.begin(), after.begin() + cAt + 4096), Bytes(f.begin(), f.begin() + cAt + 4096));
    EXPECT_EQ(r.Finalize(), 0);
}

TEST_F(RebuildTest, ChunkInTheLastPartialBlockIsFound)
{
    // Signature block, 100 bytes of garbage, then an empty chunk ending the file.
    for (bool memory : {false, true}) {
        Bytes f(4096, 0);
        Bytes h;
        put32(h, 0x0ABECEDA);
        put32(h, 32);
        put64(h, 64);
        std::copy(h.begin(), h.end(), f.begin());
        std::memcpy(f.data() + 16, kSig, 32);
        f.insert(f.end(), 100, 0x22);
        put32(f, 0x0ABECEDA);
        put32(f, 5);
        put64(f, 0);
        f.insert(f.end(), {'T', 'a', 'i', 'l', '!'});
        CKzByteArray mem(4096);
        CKzFileChunker r;
        CKzStringA v;
        if (memory) {
            mem.SetData(f.data(), f.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
            ASSERT_EQ(r.Initialize_Memory(mem, true, true, v), KZ_ERR_NOT_FOUND);
        } else {
            writeAll(path("t.vt5"), f);
            ASSERT_EQ(open(r, "t.vt5"), KZ_ERR_NOT_FOUND);
        }
        // Found after the break that the garbage makes, and named by no
        // map there: told; a map that would name only the signature makes
        // nothing more readable, so the file stays as it was.
        CKzFileChunker::SRepairReport report;
        ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_AMBIGUOUS);
        EXPECT_FALSE(r.ExistChunk("Tail!")) << memory;
        ASSERT_EQ(report.uiLeftOut, 1u);
        ASSERT_EQ(report.aLeftOut.size(), 1u);
        EXPECT_EQ(report.aLeftOut[0].aChunks[0].sName, "Tail!");
        EXPECT_EQ(report.aLeftOut[0].aChunks[0].uiOffset, 4196u);
        EXPECT_EQ(report.aLeftOut[0].aChunks[0].uiSize, 21u);
        const Bytes out = memory ? Bytes(mem.GetData(), mem.GetData() + mem.GetSize()) : readAll(path("t.vt5"));
        EXPECT_FALSE(report.bWritten);
        EXPECT_TRUE(out == f) << memory;
        EXPECT_EQ(r.Finalize(), 0);
    }
}

struct Recorder {
    std::vector<std::string> seen;
    std::vector<size_t> sizes;
    int rounds = 0;
    int stopAt = 0;
};

int record(SKzChunkHeader& h, CKzStringA& name, CKzByteArray& data, void* user)
{
    auto* rec = static_cast<Recorder*>(user);
    const std::string n = name.GetString();
    if (n.rfind("##ADD_NEW_CHUNKS##", 0) == 0) {
        EXPECT_EQ(n, "##ADD_NEW_CHUNKS##" + std::to_string(rec->rounds));
        if (rec->rounds++ >= rec->stopAt)
            return KZ_ERR_TRUNCATED;
        name.Format("Added%i!", rec->rounds);
        data.SetData("added", 5, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        return 0;
    }
    rec->seen.push_back(n);
    rec->sizes.push_back(data.GetSize());
    EXPECT_EQ(h.uiDataLength, data.GetSize());
    return 0;
}

TEST_F(RebuildTest, CallbackSeesChunksAndAddsNew)
{
    for (int stopAt : {0, 2}) {
        CKzFileChunker c;
        create(c, "cb.vt5");
        ASSERT_EQ(c.SetChunk("abc", 3, "A"), 0);
        ASSERT_EQ(c.SetChunk("T1234567", 8, "xyz", 3, "B"), 0);
        ASSERT_EQ(c.Finalize(), 0);
        cutMap("cb.vt5", 0);
        CKzFileChunker r;
        ASSERT_EQ(open(r, "cb.vt5"), KZ_ERR_NOT_FOUND);
        Recorder rec;
        rec.stopAt = stopAt;
        ASSERT_EQ(r.CreateMissingChunkMap(&record, &rec, nullptr), 0);
        EXPECT_EQ(rec.seen, (std::vector<std::string>{kSig, "A!", "B!"}));
        EXPECT_EQ(rec.sizes, (std::vector<size_t>{64, 3, 11}));
        EXPECT_EQ(rec.rounds, stopAt + 1);
        EXPECT_EQ(r.ExistChunk("Added1!"), stopAt >= 1 ? 1 : 0);
        EXPECT_EQ(r.ExistChunk("Added2!"), stopAt >= 2 ? 1 : 0);
        EXPECT_EQ(r.ExistChunk("Added3!"), 0);
        if (stopAt)
            EXPECT_EQ(get(r, "Added2"), (Bytes{'a', 'd', 'd', 'e', 'd'}));
        EXPECT_EQ(r.Finalize(), 0);
    }
}

struct Progress {
    std::vector<double> fractions;
    size_t stopAfter = 1000;
};
Progress* g_progress = nullptr;
bool watch(double fraction, void* user)
{
    EXPECT_EQ(user, nullptr);
    g_progress->fractions.push_back(fraction);
    return g_progress->fractions.size() >= g_progress->stopAfter;
}

TEST_F(RebuildTest, ProgressReportsAndStops)
{
    CKzFileChunker c;
    create(c, "pg.vt5");
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(c.SetChunk(pattern(5000, i).data(), 5000, ("C" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(c.Finalize(), 0);
    cutMap("pg.vt5", 0);
    const Bytes before = readAll(path("pg.vt5"));

    Progress p;
    g_progress = &p;
    p.stopAfter = 2; // signature chunk, then the first chunk
    {
        CKzFileChunker r;
        ASSERT_EQ(open(r, "pg.vt5"), KZ_ERR_NOT_FOUND);
        EXPECT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, &watch), KZ_ERR_TRUNCATED);
        EXPECT_EQ(readAll(path("pg.vt5")), before);
        EXPECT_EQ(r.GetChunkCount(), 2u);
        EXPECT_EQ(r.SetChunk("x", 1, "X"), KZ_ERR_FAILED);
        EXPECT_EQ(r.Finalize(), 0);
        EXPECT_EQ(readAll(path("pg.vt5")), before);
    }
    p = Progress();
    {
        CKzFileChunker r;
        ASSERT_EQ(open(r, "pg.vt5"), KZ_ERR_NOT_FOUND);
        ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, &watch), 0);
        ASSERT_EQ(p.fractions.size(), 6u);
        for (size_t i = 1; i < p.fractions.size(); ++i)
            EXPECT_GE(p.fractions[i], p.fractions[i - 1]);
        EXPECT_DOUBLE_EQ(p.fractions.back(), 1.0);
        EXPECT_EQ(r.Finalize(), 0);
    }
    g_progress = nullptr;
}

TEST_F(RebuildTest, FileWithoutSignatureIsLeftAlone)
{
    CKzFileChunker c;
    create(c, "ns.vt5");
    ASSERT_EQ(c.SetChunk("abc", 3, "A"), 0);
    // Damage the signature while the writer still holds the file.
    {
        Bytes f = readAll(path("ns.vt5"));
        f[20] ^= 1;
        writeAll(path("ns.vt5"), f);
    }
    const Bytes before = readAll(path("ns.vt5"));
    EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr), KZ_ERR_FAILED);
    EXPECT_EQ(readAll(path("ns.vt5")), before);
    EXPECT_EQ(c.Finalize(), 0);
    EXPECT_EQ(readAll(path("ns.vt5")), before);
}

int countChunks(SKzChunkHeader& header, CKzStringA&, CKzByteArray& data, void* user)
{
    if (header.uiMagic != 0) {
        ++*static_cast<int*>(user);
        EXPECT_EQ(header.uiDataLength, data.GetSize());
    }
    return KZ_ERR_TRUNCATED;
}

// A chunk of 4 GiB or more (the header's u64 length allows it, and other
// writers may produce it) cannot be read whole, but the rebuild must not
// take it for damage and write the map over it and the chunks after it.
TEST_F(RebuildTest, ChunkOf4GiBOrMoreIsFiledNotOverwritten)
{
    const uint64_t huge = (uint64_t(1) << 32) + 8;
    for (bool withCallback : {false, true}) {
        CKzFileChunker c;
        create(c, "big.vt5");
        ASSERT_EQ(c.SetChunk("abc", 3, "A"), 0);
        ASSERT_EQ(c.Finalize(), 0);
        cutMap("big.vt5", 0);
        // By hand, sparse: "Huge!" with an 8-byte first part, then "Z!".
        const uint64_t hugeAt = 8192;
        Bytes head;
        put32(head, 0x0ABECEDA);
        put32(head, 4096 - 16 - 8);
        put64(head, huge);
        const std::string hn = "Huge!";
        head.insert(head.end(), hn.begin(), hn.end());
        const uint64_t zAt = hugeAt + 4096 + ((huge - 8 + 4095) / 4096) * 4096;
        Bytes z;
        put32(z, 0x0ABECEDA);
        put32(z, 4096 - 16 - 3);
        put64(z, 3);
        z.push_back('Z');
        z.push_back('!');
        z.resize(4096 - 3, 0);
        z.push_back('x');
        z.push_back('y');
        z.push_back('z');
        {
            std::fstream f(path("big.vt5"), std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(hugeAt));
            f.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
            f.seekp(static_cast<std::streamoff>(zAt));
            f.write(reinterpret_cast<const char*>(z.data()), static_cast<std::streamsize>(z.size()));
        }
        CKzFileChunker r;
        ASSERT_EQ(open(r, "big.vt5"), KZ_ERR_NOT_FOUND);
        int seen = 0;
        ASSERT_EQ(r.CreateMissingChunkMap(withCallback ? &countChunks : nullptr, &seen, nullptr), 0);
        SKzChunkMapMember m;
        ASSERT_TRUE(r.GetMapMember("Huge!", m)) << withCallback;
        EXPECT_EQ(m.uiOffset, hugeAt);
        EXPECT_EQ(m.uiSize, 4096 + huge - 8);
        ASSERT_TRUE(r.GetMapMember("Z!", m)) << withCallback;
        EXPECT_EQ(m.uiOffset, zAt);
        if (withCallback)
            EXPECT_EQ(seen, 3); // the signature, "A!" and "Z!": "Huge!" cannot be handed over whole
        EXPECT_EQ(get(r, "Z"), (Bytes{'x', 'y', 'z'}));
        EXPECT_EQ(get(r, "A"), (Bytes{'a', 'b', 'c'}));
        int res = 0;
        get(r, "Huge", &res);
        EXPECT_EQ(res, KZ_ERR_FAILED);
        SKzChunkHeader h{0, 0, 0};
        CKzByteArray part(16);
        ASSERT_EQ(r.GetChunkPart(h, part, huge - 4, 4, "Huge"), 0);
        EXPECT_EQ(Bytes(part.GetData(), part.GetData() + 4), Bytes(4, 0));
        EXPECT_EQ(r.Finalize(), 0);
        EXPECT_GT(std::filesystem::file_size(path("big.vt5")), zAt + 4096);
        std::filesystem::remove(path("big.vt5"));
    }
}

// The repair on a file that has its map changes nothing, however the
// container was opened: read-only (the README's procedure run on a healthy
// file) or writable on the existing file, over a file or over memory. It
// answers -9, the container still reads the file's chunks, and a writable
// one stays writable: its next chunk and its map follow the file's map.
TEST_F(RebuildTest, FileWithItsMapIsNotWritten)
{
    struct Case {
        const char* what;
        bool memory;
        bool readOnly;
    } cases[] = {{"file, read-only", false, true},
                 {"file, writable", false, false},
                 {"memory, read-only", true, true},
                 {"memory, writable", true, false}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        {
            CKzFileChunker c;
            create(c, "h.vt5");
            ASSERT_EQ(c.SetChunk("abc", 3, "A"), 0);
            ASSERT_EQ(c.SetChunk("T1234567", 8, pattern(5000, 1).data(), 5000, "B"), 0);
            ASSERT_EQ(c.Finalize(), 0);
        }
        const Bytes whole = readAll(path("h.vt5"));
        CKzByteArray mem(4096);
        ASSERT_EQ(mem.SetData(whole.data(), whole.size(), CKzByteArray::eModeOpReplace,
                              CKzByteArray::eModeAllocExact),
                  0);
        CKzFileChunker c;
        CKzStringA v;
        if (tc.memory)
            ASSERT_EQ(c.Initialize_Memory(mem, tc.readOnly, true, v), 0);
        else
            ASSERT_EQ(c.Initialize_File(wpath("h.vt5").c_str(), tc.readOnly, true, v), 0);
        EXPECT_FALSE(c.IsMapMissing());
        Recorder rec;
        EXPECT_EQ(c.CreateMissingChunkMap(&record, &rec, nullptr), KZ_ERR_FAILED);
        EXPECT_TRUE(rec.seen.empty());
        EXPECT_EQ(rec.rounds, 0);
        EXPECT_EQ(get(c, "A"), (Bytes{'a', 'b', 'c'}));
        EXPECT_EQ(c.GetChunkCount(), 2u);
        if (tc.readOnly) {
            EXPECT_EQ(c.SetChunk("def", 3, "C"), KZ_ERR_FAILED);
        } else {
            EXPECT_EQ(c.SetChunk("def", 3, "C"), 0);
        }
        EXPECT_EQ(c.Finalize(), 0);
        const Bytes after = tc.memory ? Bytes(mem.GetData(), mem.GetData() + mem.GetSize()) : readAll(path("h.vt5"));
        if (tc.readOnly) {
            EXPECT_EQ(after, whole);
            continue;
        }
        // Appended to: the file's bytes stay, the new chunk and map follow.
        ASSERT_GT(after.size(), whole.size());
        EXPECT_TRUE(std::equal(whole.begin(), whole.end(), after.begin()));
        CKzFileChunker r;
        if (tc.memory) {
            ASSERT_EQ(r.Initialize_Memory(mem, true, true, v), 0);
        } else {
            ASSERT_EQ(r.Initialize_File(wpath("h.vt5").c_str(), true, true, v), 0);
        }
        EXPECT_EQ(get(r, "A"), (Bytes{'a', 'b', 'c'}));
        Bytes b{'T', '1', '2', '3', '4', '5', '6', '7'};
        const Bytes frame = pattern(5000, 1);
        b.insert(b.end(), frame.begin(), frame.end());
        EXPECT_EQ(get(r, "B"), b);
        EXPECT_EQ(get(r, "C"), (Bytes{'d', 'e', 'f'}));
        EXPECT_EQ(r.Finalize(), 0);
    }
}

// A writer killed while a chunk goes to the disk, inside space the
// container had reserved (the rest of the chunk reads as zeros): after the
// repair the chunk is either missing or read whole, never served with a
// zero tail. Every way of writing a chunk, killed at its first bytes, after
// its first block, in the middle, and in its last block and bytes.
TEST_F(RebuildTest, WriterKilledInsideAChunkLeavesNoTornChunk)
{
    const Bytes time = pattern(8, 70), frame = pattern(3 * 4096 + 100, 71), big = pattern(70000, 72),
                small = pattern(10000, 73), rows = pattern(13 * 1000, 74), tiny = pattern(96, 75);
    auto join = [](const Bytes& a, const Bytes& b) {
        Bytes all = a;
        all.insert(all.end(), b.begin(), b.end());
        return all;
    };
    struct Form {
        const char* what;
        std::function<int(CKzFileChunker&)> write;
        Bytes data;
    };
    const Form forms[] = {
        {"one part, large", [&](CKzFileChunker& c) { return c.SetChunk(big.data(), 70000, "T"); }, big},
        {"one part, small", [&](CKzFileChunker& c) { return c.SetChunk(small.data(), 10000, "T"); }, small},
        {"raw frame",
         [&](CKzFileChunker& c) {
             return c.SetChunk(time.data(), 8, frame.data(), static_cast<unsigned>(frame.size()), "T");
         },
         join(time, frame)},
        {"frame smaller than a block",
         [&](CKzFileChunker& c) { return c.SetChunk(time.data(), 8, tiny.data(), 96, "T"); }, join(time, tiny)},
        {"streamed frame",
         [&](CKzFileChunker& c) {
             for (size_t y = 0; y < 13; ++y) {
                 const int r = c.SetChunkPart(time.data(), 8, rows.data() + y * 1000, 1000, rows.size(), y == 12, "T");
                 if (r != 0)
                     return r;
             }
             return 0;
         },
         join(time, rows)},
    };
    const Bytes before = pattern(100, 76);
    // The chunks before the torn one, then the torn one.
    auto writeFile = [&](const Form& form, uint64_t budget) {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        if (c.Initialize_File(wpath("k.vt5").c_str(), false, false, v) != 0 || c.Reserve(1u << 20) != 0 ||
            c.SetChunk(before.data(), 100, "A") != 0 ||
            c.SetChunk(time.data(), 8, frame.data(), static_cast<unsigned>(frame.size()), "F0") != 0)
            return 1;
        killAfter(budget);
        const int r = form.write(c);
        stopKilling();
        return c.Finalize() == 0 ? r : 1;
    };
    for (const Form& form : forms) {
        // What the torn chunk puts on the disk when nothing stops it.
        ASSERT_EQ(writeFile(form, UINT64_MAX), 0) << form.what;
        const uint64_t total = g_bytesWritten;
        for (uint64_t point : killPoints(total)) {
            SCOPED_TRACE(std::string(form.what) + ", killed after " + std::to_string(point) + " of " +
                         std::to_string(total) + " bytes");
            std::filesystem::remove(path("k.vt5"));
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                writeFile(form, point);
                _exit(3); // not killed: the parent sees the exit
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

            // The repair as the README describes it.
            {
                CKzFileChunker r;
                ASSERT_EQ(open(r, "k.vt5"), KZ_ERR_NOT_FOUND);
                ASSERT_TRUE(r.IsMapMissing());
                ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(r.Finalize(), 0);
            }
            CKzFileChunker r;
            ASSERT_EQ(open(r, "k.vt5"), 0);
            EXPECT_EQ(get(r, "A"), before);
            EXPECT_EQ(get(r, "F0"), join(time, frame));
            int res = 0;
            const Bytes torn = get(r, "T", &res);
            if (res == 0)
                EXPECT_EQ(torn, form.data) << "a chunk the writer did not finish is served";
            EXPECT_EQ(r.Finalize(), 0);
        }
    }
}

// The repair of a writer's file that has no map gives the bytes it always
// gave: the file up to the end of its last complete chunk as it was, then
// one map that lists every complete chunk on the chain of headers (the
// signature chunk too) at its offset with its whole length, ending the
// file. So whether the new map fitted into the room after that chunk or
// not: a file cut before its map, a writer killed after the file had grown
// ahead, one killed inside its last chunk, and one stopped by a full volume
// with a map longer than the block of room it left.
TEST_F(RebuildTest, AWritersFileIsRepairedToItsChunksAndOneMapAfterThem)
{
    const std::string longName = std::string(480, 'n');
    struct Case {
        const char* what;
        int longs;         // chunks of long names, which make the map long
        bool killedLast;   // the last frame still carries its unfinished mark
        size_t zeroBlocks; // zeros after the chunks
    } cases[] = {
        {"cut before its map", 0, false, 0},
        {"killed after the file grew ahead", 0, false, 64},
        {"killed inside its last chunk", 0, true, 64},
        {"stopped by a full volume, the map longer than its room", 40, true, 1},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        {
            CKzFileChunker c;
            create(c, "g.vt5");
            for (int i = 0; i < tc.longs; ++i) {
                const std::string name = "Tag|" + longName + std::to_string(i);
                ASSERT_EQ(c.SetChunk(pattern(30 + i, i).data(), 30 + i, name.c_str()), 0);
            }
            ASSERT_EQ(c.SetChunk(pattern(100, 1).data(), 100, "A"), 0);
            for (int i = 0; i < 4; ++i) {
                const std::string name = "ImageDataSeq|" + std::to_string(i);
                ASSERT_EQ(c.SetChunk("T1234567", 8, pattern(5000 + i, 2 + i).data(), 5000 + i, name.c_str()), 0);
            }
            ASSERT_EQ(c.Finalize(), 0);
        }
        cutMap("g.vt5", 0);
        Bytes before = readAll(path("g.vt5"));
        // The chain of headers: complete chunks listed, the marked one stepped over.
        MapEntries entries;
        uint64_t resume = 0, pos = 0, last = 0;
        while (pos + 16 <= before.size()) {
            const uint64_t end = pos + 16 + le32(before, pos + 4) + le64(before, pos + 8);
            // The name: the name field's text up to its first zero.
            const size_t field = le32(before, pos + 4);
            const auto from = before.begin() + static_cast<std::ptrdiff_t>(pos + 16);
            const std::string name(from, std::find(from, from + static_cast<std::ptrdiff_t>(field), 0));
            entries.push_back({name, {pos, end - pos}});
            resume = (end + 4095) / 4096 * 4096;
            last = pos;
            pos = resume;
        }
        ASSERT_EQ(pos, before.size());
        if (tc.killedLast) {
            before[last + 3] = 0xF5;
            entries.pop_back();
            resume = last;
        }
        before.resize(before.size() + tc.zeroBlocks * 4096, 0);
        writeAll(path("g.vt5"), before);
        Bytes want(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(resume));
        const Bytes map = mapChunk(resume, entries);
        want.insert(want.end(), map.begin(), map.end());
        if (tc.longs)
            ASSERT_GT(map.size(), before.size() - resume) << "the map is longer than the room";

        CKzFileChunker r;
        ASSERT_EQ(open(r, "g.vt5"), KZ_ERR_NOT_FOUND);
        ASSERT_EQ(r.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(r.Finalize(), 0);
        EXPECT_TRUE(readAll(path("g.vt5")) == want);
    }
}

// What the repair asks of the system, in order: 'W' a write, 'F' a sync of
// the file, 'D' a sync of a folder, 'S' a sync of the file system.
std::string g_syncEvents;
std::string g_failAt;  // the events (as far as that one) at which a sync fails

ssize_t noteWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    g_syncEvents += 'W';
    return ::pwritev(fd, pieces, count, offset);
}

int noteSync(int fd)
{
    struct stat st;
    g_syncEvents += fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? 'D' : 'F';
    if (g_syncEvents == g_failAt) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

int refuseFolder(const char*, int)
{
    errno = EACCES;
    return -1;
}

int noteSyncFs(int fd)
{
    g_syncEvents += 'S';
    return ::syncfs(fd);
}

// The repair syncs the file before the map that names its chunks goes out,
// then the file with its map and the folder that holds it, before it
// reports success. A folder it may not open is synced through the file
// system. Any of those syncs failing is a failure, never 0, and a sync
// that fails before the map leaves the map out.
TEST_F(RebuildTest, RepairSyncsTheFileAndItsFolderBeforeItSucceeds)
{
    struct Case {
        const char* what;
        const char* failAt;  // g_failAt
        bool folderRefused;  // the folder cannot be opened
        int code;
        const char* events;
        bool written;  // the map is in the file, synced
        CKzFileChunker::SRepairReport::EFile state;
    } cases[] = {
        {"every sync succeeds", "", false, 0, "FWFD", true, CKzFileChunker::SRepairReport::eRepaired},
        {"the file's sync before the map fails", "F", false, KZ_ERR_FILE_WRITE, "F", false,
         CKzFileChunker::SRepairReport::eAsItWas},
        {"the file's sync after the map fails", "FWF", false, KZ_ERR_FILE_WRITE, "FWF", false,
         CKzFileChunker::SRepairReport::eAsItWas},
        {"the folder's sync fails", "FWFD", false, KZ_ERR_FILE_WRITE, "FWFD", true,
         CKzFileChunker::SRepairReport::eUnsynced},
        {"a folder that cannot be opened", "", true, 0, "FWFS", true, CKzFileChunker::SRepairReport::eRepaired},
    };
    const auto openFolder = vt5_wrapper_detail::g_pfnOpenFolder;
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        {
            CKzFileChunker c;
            create(c, "s.vt5");
            ASSERT_EQ(c.SetChunk(pattern(100, 1).data(), 100, "A"), 0);
            ASSERT_EQ(c.SetChunk("T1234567", 8, pattern(5000, 2).data(), 5000, "B"), 0);
            ASSERT_EQ(c.Finalize(), 0);
        }
        cutMap("s.vt5", 0);
        const Bytes before = readAll(path("s.vt5"));
        CKzFileChunker r;
        ASSERT_EQ(open(r, "s.vt5"), KZ_ERR_NOT_FOUND);
        g_syncEvents.clear();
        g_failAt = tc.failAt;
        vt5_wrapper_detail::g_pfnWriteAt = &noteWrite;
        vt5_wrapper_detail::g_pfnSync = &noteSync;
        vt5_wrapper_detail::g_pfnSyncFs = &noteSyncFs;
        if (tc.folderRefused)
            vt5_wrapper_detail::g_pfnOpenFolder = &refuseFolder;
        CKzFileChunker::SRepairReport report;
        const int code = r.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
        vt5_wrapper_detail::g_pfnSyncFs = &::syncfs;
        vt5_wrapper_detail::g_pfnOpenFolder = openFolder;
        EXPECT_EQ(code, tc.code);
        EXPECT_EQ(report.bWritten, tc.written);
        EXPECT_EQ(report.eFile, tc.state);
        // The one map goes out in one write here: the file before it, the
        // file and its folder after it.
        EXPECT_EQ(g_syncEvents, tc.events);
        // A repair whose sync failed leaves the container read-only:
        // nothing more is written, no map follows unsynced.
        EXPECT_EQ(r.SetChunk("x", 1, "X"), KZ_ERR_FAILED);
        EXPECT_EQ(r.Finalize(), 0);
        if (!tc.written)
            EXPECT_TRUE(readAll(path("s.vt5")) == before) << "a repair that failed leaves the file as it was";
    }
}

} // namespace

}  // namespace rebuild_test
