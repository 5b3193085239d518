// What a writer that dies leaves behind, and how the repair deals with it:
// the bytes of a complete container (which must not change), a writer killed
// after any of its writes, a map that is present but wrong, and a repair
// that declines.
#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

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

class ChunkerCrashTest : public TempDirTest {
protected:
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

} // namespace
