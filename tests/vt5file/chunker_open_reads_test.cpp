// What an open of a file that does not end in its map reads: the rest of
// the file after a block of zeros where a header goes once, however many
// map headers lie there, and a damaged tag's bytes once when the tag is
// read after the open.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

namespace chunker_open_reads_test {

using namespace ct;

namespace {

constexpr uint64_t kBlock = 4096;

// A finished container made in memory: what fill writes, then its map.
Bytes image(const std::function<void(CKzFileChunker&)>& fill)
{
    CKzByteArray mem(4096);
    CKzFileChunker c;
    CKzStringA v("Ver3.0", 0);
    EXPECT_EQ(c.Initialize_Memory(mem, false, false, v), 0);
    fill(c);
    EXPECT_EQ(c.Finalize(), 0);
    return Bytes(mem.GetData(), mem.GetData() + mem.GetSize());
}

// A chunk of `data` as a writer lays it out at the end of f: its name field
// padded so that the data ends on a block.
uint64_t appendChunk(Bytes& f, const std::string& name, const Bytes& data)
{
    const uint64_t at = f.size();
    const uint64_t field = name.size() + (kBlock - (16 + name.size() + data.size()) % kBlock) % kBlock;
    put32(f, 0x0ABECEDAu);
    put32(f, static_cast<uint32_t>(field));
    put64(f, data.size());
    f.insert(f.end(), name.begin(), name.end());
    f.resize(at + 16 + field, 0);
    f.insert(f.end(), data.begin(), data.end());
    return at;
}

// The open of the file at path, read-only, and what it read; then a read of
// every chunk its map names, and what those read.
struct Opened {
    int result = 0;
    size_t chunks = 0;
    uint64_t openRead = 0, chunksRead = 0;
};

Opened openAndRead(const std::wstring& path)
{
    Opened o;
    CKzFileChunker c;
    CKzStringA v;
    uint64_t before = 0, after = 0;
    EXPECT_TRUE(bytesRead(before));
    o.result = c.Initialize_File(path.c_str(), true, true, v);
    EXPECT_TRUE(bytesRead(after));
    o.openRead = after - before;
    o.chunks = c.GetChunkCount();
    std::vector<std::string> names;
    c.GetChunkNamesByPrefix("", names);
    EXPECT_TRUE(bytesRead(before));
    for (const std::string& n : names)
        chunkBytes(c, n.c_str());
    EXPECT_TRUE(bytesRead(after));
    o.chunksRead = after - before;
    EXPECT_EQ(c.Finalize(), 0);
    return o;
}

} // namespace

class ChunkerOpenReads : public TempDirTest {};

// Each file's open, and a read of every chunk it shows, reads the file
// about once (at most 1.3 times its bytes), and the file opens as it did
// when its rest was searched once per map header:
//  - a block of zeros where a header goes (a header a power loss took),
//    then blocks each under a map header whose data runs to the end of the
//    file, entries that stop at once, bytes other than zeros to the end
//    (no map there reads whole: the state before the lost header shows);
//  - such a block, then many chunks a writer appended before it was
//    killed (the zeros it grew the file by end it), or many chunks and
//    whole maps that do not name the lost chunk;
//  - a large tag whose magic was damaged, a map past it that names it, the
//    file cut after the map's mark: the map shows, the tag reads a code.
TEST_F(ChunkerOpenReads, TheRestOfTheFileIsReadOnce)
{
    uint64_t probe = 0;
    if (!bytesRead(probe))
        GTEST_SKIP() << "the system keeps no count of the bytes read";
    const Bytes small = pattern(100, 1);
    const auto withS = [&](CKzFileChunker& c) { ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0); };
    // Map headers, each claiming the rest of the file, after a lost block.
    const auto crafted = [&](uint64_t headers) {
        Bytes f = image(withS);
        const uint64_t start = f.size() + kBlock, size = start + (headers + 1) * kBlock;
        f.resize(size, 0);
        for (uint64_t i = 0; i < headers; ++i) {
            const uint64_t at = start + i * kBlock;
            std::fill(f.begin() + at, f.begin() + at + kBlock, 0x55);
            set32(f, at, 0x0ABECEDAu);
            set32(f, at + 4, 32);
            set64(f, at + 8, size - at - 48);
            std::copy(kMapName, kMapName + 32, f.begin() + at + 16);
            const char entry[] = "Tag!";
            std::copy(entry, entry + 4, f.begin() + at + 48);
            std::fill(f.begin() + at + 52, f.begin() + at + 68, 0xFF);  // an offset past the map
        }
        return f;
    };
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        int opens;
        size_t chunks;
    } cases[] = {
        {"250 map headers after a lost block", [&] { return crafted(250); }, 0, 1},
        {"1,000 map headers after a lost block", [&] { return crafted(1000); }, 0, 1},
        {"2,000 chunks of a killed writer after a lost block",
         [&] {
             Bytes f = image(withS);
             f.resize(f.size() + kBlock, 0);
             for (int i = 0; i < 2000; ++i)
                 appendChunk(f, "T" + std::to_string(i) + "!", small);
             f.resize(f.size() + kBlock, 0);
             return f;
         },
         0, 1},
        // Each map is whole and the chain from the lost block leads to the
        // first: written after that block was synced, a later state; the
        // newest map, past every one, is shown.
        {"500 chunks and maps that do not name the lost block",
         [&] {
             Bytes f = image(withS);
             const uint64_t s = 4096;  // the chunk after the signature
             f.resize(f.size() + kBlock, 0);
             for (int i = 0; i < 500; ++i) {
                 const std::string name = "T" + std::to_string(i) + "!";
                 const uint64_t at = appendChunk(f, name, small);
                 const Bytes map = mapChunk(f.size(), {{"S!", {s, 100}}, {name, {at, 100}}});
                 f.insert(f.end(), map.begin(), map.end());
             }
             f.resize(f.size() + kBlock, 0);
             return f;
         },
         0, 2},
        {"a large tag's magic damaged, the file cut after the mark of the map past it",
         [&] {
             const Bytes big = pattern(12 << 20, 2);
             Bytes f = image([&](CKzFileChunker& c) {
                 withS(c);
                 ASSERT_EQ(c.SetChunk(big.data(), static_cast<unsigned>(big.size()), "Big"), 0);
             });
             const uint64_t mapAt = le64(f, f.size() - 8);
             for (uint64_t at = 0; at < f.size(); at += kBlock)
                 if (le32(f, at) == 0x0ABECEDAu && text(f, at + 16, 4) == "Big!") {
                     f[at] ^= 0xFF;
                     break;
                 }
             Bytes mark(kMapSig, kMapSig + 32);
             put64(mark, mapAt);
             const auto it = std::search(f.begin() + static_cast<std::ptrdiff_t>(mapAt), f.end(), mark.begin(),
                                         mark.end());
             EXPECT_NE(it, f.end());
             f.resize(static_cast<size_t>(it - f.begin()) + 40);
             return f;
         },
         0, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const Bytes f = tc.make();
        if (HasFatalFailure())
            return;
        writeAll(path("f.vt5"), f);
        const Opened o = openAndRead(wpath("f.vt5"));
        EXPECT_EQ(o.result, tc.opens);
        EXPECT_EQ(o.chunks, tc.chunks);
        EXPECT_LE(o.openRead + o.chunksRead, f.size() * 13 / 10)
            << "open " << o.openRead << ", chunks " << o.chunksRead << ", file " << f.size();
    }
}

} // namespace chunker_open_reads_test
