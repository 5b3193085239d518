// What a writer that dies leaves behind, and how the repair deals with it:
// the bytes of a complete container (which must not change), a writer killed
// after any of its writes, a map that is present but wrong, and a repair
// that declines.
#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

namespace chunker_crash_test {

using namespace ct;

namespace {

uint64_t fnv1a(const Bytes& b)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : b) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

Bytes join(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// Every kind of chunk the container writes: small, exactly one block,
// several blocks, a first part too large to be staged, a frame in two
// parts (larger and smaller than a block), a streamed frame, an empty
// chunk and a name written twice.
struct Kind {
    const char* what;
    const char* name;
    std::function<int(CKzFileChunker&)> write;
    Bytes data; // what GetChunk gives back
};

std::vector<Kind> kinds()
{
    static const Bytes small = pattern(100, 1), page = pattern(4096 - 16 - 2, 2), multi = pattern(10000, 3),
                       big = pattern(70000, 4), time = pattern(8, 5), frame = pattern(3 * 4096 + 100, 6),
                       tiny = pattern(96, 7), rows = pattern(13 * 1000, 8), again = pattern(50, 9);
    return {
        {"small", "S!", [](CKzFileChunker& c) { return c.SetChunk(small.data(), 100, "S"); }, small},
        {"one block", "P!",
         [](CKzFileChunker& c) { return c.SetChunk(page.data(), static_cast<unsigned>(page.size()), "P"); }, page},
        {"several blocks", "M!", [](CKzFileChunker& c) { return c.SetChunk(multi.data(), 10000, "M"); }, multi},
        {"large first part", "L!", [](CKzFileChunker& c) { return c.SetChunk(big.data(), 70000, "L"); }, big},
        {"frame", "ImageDataSeq|0!",
         [](CKzFileChunker& c) {
             return c.SetChunk(time.data(), 8, frame.data(), static_cast<unsigned>(frame.size()), "ImageDataSeq|0");
         },
         join(time, frame)},
        {"frame below a block", "ImageDataSeq|1!",
         [](CKzFileChunker& c) { return c.SetChunk(time.data(), 8, tiny.data(), 96, "ImageDataSeq|1"); },
         join(time, tiny)},
        {"streamed frame", "ImageDataSeq|2!",
         [](CKzFileChunker& c) {
             for (size_t y = 0; y < 13; ++y) {
                 const int r = c.SetChunkPart(time.data(), 8, rows.data() + y * 1000, 1000, rows.size(), y == 12,
                                              "ImageDataSeq|2");
                 if (r != 0)
                     return r;
             }
             return 0;
         },
         join(time, rows)},
        {"empty", "E!", [](CKzFileChunker& c) { return c.SetChunk(nullptr, 0, "E"); }, Bytes{}},
        {"name again", "S!", [](CKzFileChunker& c) { return c.SetChunk(again.data(), 50, "S"); }, again},
    };
}


// Every positioned write the container makes, in order.
struct Write {
    uint64_t offset;
    Bytes bytes;
};
std::vector<Write> g_writes;

ssize_t recordWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    Write w{static_cast<uint64_t>(offset), {}};
    for (int i = 0; i < count; ++i) {
        const unsigned char* p = static_cast<const unsigned char*>(pieces[i].iov_base);
        w.bytes.insert(w.bytes.end(), p, p + pieces[i].iov_len);
    }
    const ssize_t r = ::pwritev(fd, pieces, count, offset);
    if (r > 0)
        w.bytes.resize(static_cast<size_t>(r));
    if (r > 0)
        g_writes.push_back(std::move(w));
    return r;
}

struct Recording {
    Recording()
    {
        g_writes.clear();
        vt5_wrapper_detail::g_pfnWriteAt = &recordWrite;
    }
    ~Recording() { vt5_wrapper_detail::g_pfnWriteAt = &::pwritev; }
};

// The file a writer leaves when it is killed after its first n writes and
// `part` bytes of the next one.
Bytes fileAfter(size_t n, size_t part)
{
    Bytes f;
    auto apply = [&f](const Write& w, size_t length) {
        if (f.size() < w.offset + length)
            f.resize(w.offset + length, 0);
        std::memcpy(f.data() + w.offset, w.bytes.data(), length);
    };
    for (size_t i = 0; i < n; ++i)
        apply(g_writes[i], g_writes[i].bytes.size());
    if (part)
        apply(g_writes[n], part);
    return f;
}

// A small container file, whole: a body that holds it holds chunks of the
// same names as the file around it, each on a block boundary.
Bytes containerImage(bool finished)
{
    CKzByteArray mem(4096);
    CKzFileChunker c;
    CKzStringA v("Ver3.0", 0);
    EXPECT_EQ(c.Initialize_Memory(mem, false, false, v), 0);
    const Bytes foreign = pattern(5000, 90), time = pattern(8, 91);
    EXPECT_EQ(c.SetChunk(foreign.data(), 100, "S"), 0);
    EXPECT_EQ(c.SetChunk(time.data(), 8, foreign.data(), 5000, "ImageDataSeq|0"), 0);
    SKzChunkMapMember last{0, 0};
    if (!finished) {
        EXPECT_EQ(c.SetChunk(foreign.data(), 5000, "M"), 0);
        EXPECT_TRUE(c.GetMapMember("M!", last));
    }
    EXPECT_EQ(c.Finalize(), 0);
    Bytes image(mem.GetData(), mem.GetData() + mem.GetSize());
    if (!finished) {
        // As a writer killed inside its last chunk leaves it: no map, and
        // that chunk's header still carries the unfinished mark.
        image.resize(last.uiOffset + 2 * 4096);
        image[last.uiOffset + 3] = 0xF5;
    }
    return image;
}

// Data that looks like chunk headers of this file's names at every block.
Bytes headerLookalikes()
{
    Bytes b;
    for (int i = 0; i < 4; ++i) {
        put32(b, i == 3 ? 0xF5BECEDAu : 0x0ABECEDAu);
        put32(b, 16);
        put64(b, i == 3 ? ~0ull : 100);
        const char name[] = "ImageDataSeq|1!";
        b.insert(b.end(), name, name + 15);
        b.resize((i + 1) * 4096, 0);
    }
    return b;
}

class ChunkerCrashTest : public TempDirTest {
protected:
    // Files of chunks that hold no VT5 image: the container judges their repair.
    ContainerJudgesRepair m_containerJudges;
    static Bytes get(CKzFileChunker& c, const std::string& name, int* result = nullptr)
    {
        CKzByteArray a(1024);
        const int r = c.GetChunk(a, name.c_str());
        if (result)
            *result = r;
        return Bytes(a.GetData(), a.GetData() + a.GetSize());
    }
    int writeAllKinds(const std::string& name)
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        if (c.Initialize_File(wpath(name).c_str(), false, false, v) != 0)
            return 1;
        for (const Kind& k : kinds())
            if (k.write(c) != 0)
                return 1;
        return c.Finalize();
    }
};

// The bytes of a complete container are those this library has always
// written: the hashes were taken from files written before the write order
// of a chunk changed. A file written new, one appended to, and one whose
// map was rebuilt.
TEST_F(ChunkerCrashTest, CompleteFileKeepsItsBytes)
{
    ASSERT_EQ(writeAllKinds("g.vt5"), 0);
    const Bytes written = readAll(path("g.vt5"));
    EXPECT_EQ(written.size() % 4096, 0u);

    // Appended to: the old map stays, unreferenced, before the new chunks.
    {
        CKzFileChunker c;
        CKzStringA v;
        ASSERT_EQ(c.Initialize_File(wpath("g.vt5").c_str(), false, true, v), 0);
        for (const Kind& k : kinds())
            ASSERT_EQ(k.write(c), 0) << k.what;
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes appended = readAll(path("g.vt5"));

    // The map cut away and rebuilt.
    writeAll(path("g.vt5"), written);
    {
        Bytes f = written;
        f.resize(le64(f, f.size() - 8));
        writeAll(path("g.vt5"), f);
        CKzFileChunker c;
        CKzStringA v;
        ASSERT_EQ(c.Initialize_File(wpath("g.vt5").c_str(), true, true, v), KZ_ERR_NOT_FOUND);
        ASSERT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr), 0);
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes rebuilt = readAll(path("g.vt5"));

    // The same container over memory.
    CKzByteArray mem(4096);
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_Memory(mem, false, false, v), 0);
        for (const Kind& k : kinds())
            ASSERT_EQ(k.write(c), 0) << k.what;
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes inMemory(mem.GetData(), mem.GetData() + mem.GetSize());

    struct Case {
        const char* what;
        const Bytes& bytes;
        size_t size;
        uint64_t hash;
    } cases[] = {{"written", written, 159744, 0x0641be0b6f64c363ull},
                 {"appended to", appended, 315392, 0xcbfe6519fed639ccull},
                 {"map rebuilt", rebuilt, 159744, 0x387f307f13562617ull}};
    for (const Case& tc : cases) {
        EXPECT_EQ(tc.bytes.size(), tc.size) << tc.what;
        EXPECT_EQ(fnv1a(tc.bytes), tc.hash) << tc.what;
    }
    EXPECT_EQ(inMemory, written);
}

// A writer killed after any of its writes (and, for a write of several
// blocks, after any of its blocks): the repair gives back every chunk whose
// write had returned, with its bytes (the later copy of a name written
// twice), and nothing else: no chunk from inside the one being written,
// whatever its body holds (a container's image, finished or not, or bytes
// shaped like headers).
TEST_F(ChunkerCrashTest, KilledAfterAnyWriteRepairsToTheChunksWritten)
{
    std::vector<Kind> all = kinds();
    const Bytes image = containerImage(true), cut = containerImage(false), looks = headerLookalikes(),
                time = pattern(8, 92);
    all.push_back({"container image", "Custom!",
                   [&](CKzFileChunker& c) {
                       return c.SetChunk(image.data(), static_cast<unsigned>(image.size()), "Custom");
                   },
                   image});
    all.push_back({"frame holding an image", "ImageDataSeq|3!",
                   [&](CKzFileChunker& c) {
                       return c.SetChunk(time.data(), 8, image.data(), static_cast<unsigned>(image.size()),
                                         "ImageDataSeq|3");
                   },
                   join(time, image)});
    all.push_back({"streamed image of a killed writer", "ImageDataSeq|4!",
                   [&](CKzFileChunker& c) {
                       for (size_t at = 0; at < cut.size(); at += 1000) {
                           const size_t n = std::min<size_t>(1000, cut.size() - at);
                           const int r = c.SetChunkPart(time.data(), 8, cut.data() + at, static_cast<unsigned>(n),
                                                        cut.size(), at + n == cut.size(), "ImageDataSeq|4");
                           if (r != 0)
                               return r;
                       }
                       return 0;
                   },
                   join(time, cut)});
    all.push_back({"header look-alikes", "Looks!",
                   [&](CKzFileChunker& c) {
                       return c.SetChunk(looks.data(), static_cast<unsigned>(looks.size()), "Looks");
                   },
                   looks});

    // The writes of the whole story, and after how many of them each chunk
    // had been written.
    std::vector<size_t> doneAfter;
    {
        Recording rec;
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath("w.vt5").c_str(), false, false, v), 0);
        for (const Kind& k : all) {
            ASSERT_EQ(k.write(c), 0) << k.what;
            doneAfter.push_back(g_writes.size());
        }
        ASSERT_EQ(c.Finalize(), 0);
    }
    const std::vector<Write> writes = g_writes;
    const size_t beforeMap = doneAfter.back();
    ASSERT_GT(writes.size(), beforeMap);
    // As few writes as that allows: a chunk of one block in one write, a
    // larger one in two (all but the magic, then the magic); a streamed
    // one writes its head, each block as it fills, its last block and the magic.
    const size_t fewest[] = {1, 1, 2, 2, 2, 2, 6, 1, 1, 2, 2};
    for (size_t i = 0; i < std::size(fewest); ++i)
        EXPECT_EQ(doneAfter[i] - (i ? doneAfter[i - 1] : 1), fewest[i]) << all[i].what;

    size_t states = 0;
    // The writes of the map too: the file is whole only after the last one.
    for (size_t n = 1; n <= writes.size(); ++n) {
        // Kills inside a write of several blocks, at each block of the file.
        std::vector<size_t> parts = {0};
        if (n < writes.size())
            for (uint64_t at = (writes[n].offset / 4096 + 1) * 4096; at < writes[n].offset + writes[n].bytes.size();
                 at += 4096)
                parts.push_back(static_cast<size_t>(at - writes[n].offset));
        for (size_t part : parts) {
            SCOPED_TRACE("killed after write " + std::to_string(n) + " and " + std::to_string(part) +
                         " bytes of the next");
            ++states;
            g_writes = writes;
            writeAll(path("k.vt5"), fileAfter(n, part));
            // The chunks whose write had returned, latest copy of each name.
            std::map<std::string, Bytes> expected;
            size_t torn = all.size();  // the chunk being written when the writer died
            for (size_t i = 0; i < all.size(); ++i) {
                if (doneAfter[i] <= n)
                    expected[all[i].name] = all[i].data;
                else if (torn == all.size())
                    torn = i;
            }
            const Bytes before = readAll(path("k.vt5"));
            {
                const bool whole = n == writes.size();
                CKzFileChunker r;
                CKzStringA v;
                ASSERT_EQ(r.Initialize_File(wpath("k.vt5").c_str(), true, true, v), whole ? 0 : KZ_ERR_NOT_FOUND);
                ASSERT_EQ(r.IsMapMissing(), !whole);
                CKzFileChunker::SRepairReport report;
                const int repaired = r.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
                ASSERT_EQ(r.Finalize(), 0);
                if (whole) {
                    ASSERT_EQ(repaired, KZ_ERR_FAILED);
                } else if (expected.empty()) {
                    // Nothing but the signature to file: a map would make
                    // nothing readable, and none is written.
                    ASSERT_EQ(repaired, KZ_ERR_AMBIGUOUS);
                    EXPECT_FALSE(report.bWritten);
                    EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eAsItWas);
                    EXPECT_TRUE(readAll(path("k.vt5")) == before);
                    continue;
                } else if (repaired == KZ_ERR_AMBIGUOUS) {
                    // Complete chunks inside the chunk being written (a
                    // container's image, header look-alikes) are left out
                    // and told, not filed, and the file is not cut before
                    // them: the repair cannot tell them from chunks of the
                    // file that a damaged length swallowed.
                    ASSERT_LT(torn, all.size());
                    ASSERT_EQ(report.aLeftOut.size(), 1u);
                    EXPECT_EQ(report.aLeftOut[0].sName, all[torn].name);
                    EXPECT_TRUE(report.aLeftOut[0].bUnfinished);
                    EXPECT_GT(report.uiLeftOut, 0u);
                    EXPECT_TRUE(report.bWritten);
                    // The new map follows them: everything before it is as it was.
                    const Bytes after = readAll(path("k.vt5"));
                    const uint64_t mapAt = le64(after, after.size() - 8);
                    ASSERT_GT(mapAt, report.aLeftOut[0].uiOffset + 4096);
                    const auto kept = static_cast<std::ptrdiff_t>(std::min<uint64_t>(mapAt, before.size()));
                    EXPECT_TRUE(std::equal(before.begin(), before.begin() + kept, after.begin()));
                    const std::string bodyOf[] = {"Custom!", "ImageDataSeq|3!", "ImageDataSeq|4!", "Looks!"};
                    EXPECT_NE(std::find(std::begin(bodyOf), std::end(bodyOf), all[torn].name), std::end(bodyOf));
                } else {
                    ASSERT_EQ(repaired, 0);
                    EXPECT_EQ(report.uiLeftOut, 0u);
                }
            }
            CKzFileChunker r;
            CKzStringA v;
            ASSERT_EQ(r.Initialize_File(wpath("k.vt5").c_str(), true, true, v), 0);
            std::map<std::string, Bytes> found;
            CKzStringA next;
            std::string name;
            while (r.GetNextChunkID(next, name.c_str()) == 0) {
                name = next.GetString();
                if (name == kSig)
                    continue;
                int res = 1;
                found[name] = get(r, name, &res);
                EXPECT_EQ(res, 0) << name;
            }
            EXPECT_EQ(found.size(), expected.size());
            for (const auto& [chunk, bytes] : found) {
                const auto it = expected.find(chunk);
                if (it == expected.end())
                    ADD_FAILURE() << "foreign chunk " << chunk;
                else
                    EXPECT_TRUE(bytes == it->second) << "chunk " << chunk << " has other bytes";
            }
            ASSERT_EQ(r.Finalize(), 0);
            if (HasFatalFailure() || HasNonfatalFailure())
                return;
        }
    }
    EXPECT_GT(states, 2 * all.size());
}

// A map that is present but wrong (an entry a byte off, two frames'
// entries swapped, a size that is not the chunk's, an entry beyond the
// file) while every chunk is whole: reads of such entries fail, and the
// repair, run on a container opened either way, rebuilds the map from the
// chunks. A right map is left alone (-9, not a byte written).
TEST_F(ChunkerCrashTest, RepairRebuildsAMapThatDisagreesWithItsChunks)
{
    const Bytes time0 = pattern(8, 40), time1 = pattern(8, 41), f0 = pattern(5000, 42), f1 = pattern(5000, 43),
                small = pattern(100, 44);
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath("m.vt5").c_str(), false, false, v), 0);
        ASSERT_EQ(c.SetChunk(small.data(), 100, "A"), 0);
        ASSERT_EQ(c.SetChunk(time0.data(), 8, f0.data(), 5000, "F0"), 0);
        ASSERT_EQ(c.SetChunk(time1.data(), 8, f1.data(), 5000, "F1"), 0);
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes good = readAll(path("m.vt5"));
    const size_t mapAt = le64(good, good.size() - 8);
    // The offset field of an entry of the file's map.
    auto entry = [&](const std::string& name) {
        const std::string key = name + "!";
        const auto it = std::search(good.begin() + mapAt + 48, good.end(), key.begin(), key.end());
        return static_cast<size_t>(it - good.begin()) + key.size();
    };
    auto set64 = [](Bytes& f, size_t at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            f[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        const char* unreadable; // a chunk that cannot be read before the repair
    } cases[] = {
        {"right", [](Bytes&) {}, nullptr},
        {"entry a byte off", [&](Bytes& f) { set64(f, entry("F1"), le64(good, entry("F1")) + 1); }, "F1"},
        {"frames swapped",
         [&](Bytes& f) {
             set64(f, entry("F0"), le64(good, entry("F1")));
             set64(f, entry("F1"), le64(good, entry("F0")));
         },
         "F0"},
        {"size not the chunk's", [&](Bytes& f) { set64(f, entry("A") + 8, 99); }, nullptr},
        {"entry beyond the file", [&](Bytes& f) { set64(f, entry("A"), good.size() + 4096); }, "A"},
    };
    for (const Case& tc : cases) {
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(std::string(tc.what) + (readOnly ? ", read-only" : ", writable"));
            Bytes damaged = good;
            tc.damage(damaged);
            writeAll(path("m.vt5"), damaged);
            CKzFileChunker c;
            CKzStringA v;
            // The map is there: the open takes it.
            ASSERT_EQ(c.Initialize_File(wpath("m.vt5").c_str(), readOnly, true, v), 0);
            EXPECT_FALSE(c.IsMapMissing());
            if (tc.unreadable) {
                int res = 0;
                get(c, tc.unreadable, &res);
                EXPECT_EQ(res, KZ_ERR_FAILED);
            }
            const bool right = std::string(tc.what) == "right";
            EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr), right ? KZ_ERR_FAILED : 0);
            EXPECT_EQ(c.Finalize(), 0);
            if (right) {
                if (readOnly)
                    EXPECT_EQ(readAll(path("m.vt5")), good);
                continue;
            }
            CKzFileChunker r;
            ASSERT_EQ(r.Initialize_File(wpath("m.vt5").c_str(), true, true, v), 0);
            EXPECT_EQ(get(r, "A"), small);
            EXPECT_EQ(get(r, "F0"), join(time0, f0));
            EXPECT_EQ(get(r, "F1"), join(time1, f1));
            EXPECT_EQ(r.Finalize(), 0);
            // Repaired: the repair finds nothing more to do.
            const Bytes repaired = readAll(path("m.vt5"));
            CKzFileChunker again;
            ASSERT_EQ(again.Initialize_File(wpath("m.vt5").c_str(), true, true, v), 0);
            EXPECT_EQ(again.CreateMissingChunkMap(nullptr, nullptr, nullptr), KZ_ERR_FAILED);
            EXPECT_EQ(again.Finalize(), 0);
            EXPECT_EQ(readAll(path("m.vt5")), repaired);
        }
    }
}

} // namespace

}  // namespace chunker_crash_test
