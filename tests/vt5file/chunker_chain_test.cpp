// The chain of chunk headers from the signature, and the map an open takes
// from it when the file does not end in one: only a map chunk on the chain,
// judged as a map that ends the file is; what such an open reads;
// where a writer appends after it; and the block of zeros a writer keeps
// past every chunk it writes, so that a file cut short never ends in a
// chunk's data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

// The container's tests reach its chain walk through this peer.
struct CKzFileChunkerTestPeer {
    struct Link {
        uint64_t at;
        uint32_t magic;
        std::string name;
        uint64_t end;
        bool pastEnd;
    };
    static std::vector<Link> walk(CKzFileChunker& c, uint64_t size, uint64_t& stop)
    {
        std::vector<Link> links;
        stop = c.walkChain(0, size, [&](const CKzFileChunker::ChainLink& l) {
            links.push_back({l.at, l.header.uiMagic, l.name, l.end, l.pastEnd});
            return true;
        });
        return links;
    }
};

namespace chunker_chain_test {

using namespace ct;

namespace {

constexpr uint32_t kUnfinished = 0xF5BECEDAu;

// Where each chunk of a container lies, by name; the signature and the map included.
using Offsets = std::map<std::string, uint64_t>;

void noteOffsets(CKzFileChunker& c, Offsets& at)
{
    std::vector<std::string> names;
    c.GetChunkNamesByPrefix("", names);
    for (const std::string& n : names) {
        SKzChunkMapMember m;
        if (c.GetMapMember(n.c_str(), m))
            at[n] = m.uiOffset;
    }
}

// A finished container made in memory: what fill writes, then its map.
Bytes image(const std::function<void(CKzFileChunker&)>& fill, Offsets* at = nullptr)
{
    CKzByteArray mem(4096);
    CKzFileChunker c;
    CKzStringA v("Ver3.0", 0);
    EXPECT_EQ(c.Initialize_Memory(mem, false, false, v), 0);
    fill(c);
    if (at)
        noteOffsets(c, *at);
    EXPECT_EQ(c.Finalize(), 0);
    Bytes b(mem.GetData(), mem.GetData() + mem.GetSize());
    if (at) {
        (*at)[kSig] = 0;
        (*at)[kMapName] = le64(b, b.size() - 8);
    }
    return b;
}

// Data that looks like chunk headers, a map's among them, at every block.
Bytes lookalikes()
{
    Bytes b;
    for (int i = 0; i < 4; ++i) {
        const std::string name = i == 3 ? kMapName : "ImageDataSeq|1!";
        put32(b, 0x0ABECEDAu);
        put32(b, static_cast<uint32_t>(name.size()));
        put64(b, 4096 - 16 - name.size());
        b.insert(b.end(), name.begin(), name.end());
        b.resize((i + 1) * 4096, 0);
    }
    return b;
}

Bytes join(const Bytes& a, const Bytes& b)
{
    Bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

class ChunkerChain : public TempDirTest {
protected:
    static Bytes get(CKzFileChunker& c, const char* name, int* result = nullptr) { return chunkBytes(c, name, result); }
    int open(CKzFileChunker& c, const std::string& name, bool readOnly = true)
    {
        CKzStringA v;
        return c.Initialize_File(wpath(name).c_str(), readOnly, true, v);
    }
    void create(CKzFileChunker& c, const std::string& name)
    {
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, false, v), 0);
    }
    // A writer killed before its map reaches the file.
    static void dieBeforeTheMap(CKzFileChunker& c)
    {
        vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        EXPECT_NE(c.Finalize(), 0);
        stopKilling();
    }
    uint64_t fileSize(const std::string& name) const { return std::filesystem::file_size(path(name)); }
};

TEST_F(ChunkerChain, WalkFollowsTheHeadersAndNothingInsideAChunk)
{
    const Bytes small = pattern(100, 1), time = pattern(8, 2), pixels = pattern(10000, 3), big = pattern(10000, 4);
    const Bytes inner = image([&](CKzFileChunker& c) {
        EXPECT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
        EXPECT_EQ(c.SetChunk(time.data(), 8, pixels.data(), 10000, "ImageDataSeq|0"), 0);
    });
    const Bytes looks = lookalikes();
    struct Case {
        const char* what;
        std::function<void(CKzFileChunker&)> fill;
        std::function<void(Bytes&, const Offsets&)> damage;
        std::vector<std::string> links;  // in file order
        const char* unfinished;          // the link that carries the mark
        const char* pastEnd;             // the link whose lengths run past the end
        const char* breaksAt;            // the chunk where the chain breaks; null: it runs to the end
    } cases[] = {
        {"a clean chain",
         [&](CKzFileChunker& c) {
             EXPECT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
             EXPECT_EQ(c.SetChunk(time.data(), 8, pixels.data(), 10000, "ImageDataSeq|0"), 0);
             EXPECT_EQ(c.SetChunk(big.data(), 10000, "M"), 0);
         },
         [](Bytes&, const Offsets&) {}, {kSig, "S!", "ImageDataSeq|0!", "M!", kMapName}, nullptr, nullptr, nullptr},
        {"a marked chunk is stepped over whole",
         [&](CKzFileChunker& c) {
             EXPECT_EQ(c.SetChunk(looks.data(), static_cast<unsigned>(looks.size()), "U"), 0);
             EXPECT_EQ(c.SetChunk(small.data(), 100, "After"), 0);
         },
         [](Bytes& b, const Offsets& at) { b[at.at("U!") + 3] = 0xF5; }, {kSig, "U!", "After!", kMapName}, "U!",
         nullptr, nullptr},
        {"a header whose lengths run past the end",
         [&](CKzFileChunker& c) {
             EXPECT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
             EXPECT_EQ(c.SetChunk(big.data(), 10000, "M"), 0);
         },
         [](Bytes& b, const Offsets& at) { set64(b, at.at("M!") + 8, uint64_t(1) << 40); }, {kSig, "S!", "M!"},
         nullptr, "M!", nullptr},
        {"a break at damaged bytes",
         [&](CKzFileChunker& c) {
             EXPECT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
             EXPECT_EQ(c.SetChunk(big.data(), 10000, "M"), 0);
             EXPECT_EQ(c.SetChunk(small.data(), 100, "N"), 0);
         },
         [](Bytes& b, const Offsets& at) { b[at.at("M!")] ^= 0xFF; }, {kSig, "S!"}, nullptr, nullptr, "M!"},
        {"a tag holding a whole VT5 file is one link",
         [&](CKzFileChunker& c) {
             EXPECT_EQ(c.SetChunk(inner.data(), static_cast<unsigned>(inner.size()), "Tag"), 0);
         },
         [](Bytes&, const Offsets&) {}, {kSig, "Tag!", kMapName}, nullptr, nullptr, nullptr},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Offsets at;
        Bytes file = image(tc.fill, &at);
        tc.damage(file, at);
        writeAll(path("w.vt5"), file);
        CKzFileChunker c;
        const int opened = open(c, "w.vt5");
        ASSERT_TRUE(opened == 0 || opened == KZ_ERR_NOT_FOUND) << opened;
        uint64_t stop = 0;
        const auto links = CKzFileChunkerTestPeer::walk(c, file.size(), stop);
        EXPECT_EQ(c.Finalize(), 0);

        ASSERT_EQ(links.size(), tc.links.size());
        for (size_t i = 0; i < links.size(); ++i) {
            const auto& l = links[i];
            SCOPED_TRACE(tc.links[i]);
            EXPECT_EQ(l.name, tc.links[i]);
            EXPECT_EQ(l.at, at.at(tc.links[i]));
            const bool marked = tc.unfinished && tc.links[i] == tc.unfinished;
            EXPECT_EQ(l.magic, marked ? kUnfinished : 0x0ABECEDAu);
            const bool past = tc.pastEnd && tc.links[i] == tc.pastEnd;
            EXPECT_EQ(l.pastEnd, past);
            if (past)
                EXPECT_EQ(l.end, file.size());
            else if (i + 1 < links.size())
                EXPECT_EQ((l.end + 4095) / 4096 * 4096, links[i + 1].at) << "the next link follows the extent";
        }
        EXPECT_EQ(stop, tc.breaksAt ? at.at(tc.breaksAt) : file.size());
    }
}

// What an open takes from a file that does not end in a map: the newest
// map on the chain whose end reached the file, never a map inside a
// chunk's data; a map whose entry was damaged to lead into a tag is taken
// as the open at the file's end takes it, reading what it read there. A
// map whose end reached the file past a header damaged since (the chain
// breaks there) and that names that chunk gives its extent: the open takes
// it, never the state before it, and the damaged chunk reads nothing; a
// map inside a tag's data (a file the tag holds, cut after an append cut
// short) is none.
TEST_F(ChunkerChain, OpenTakesOnlyAMapOnTheChainNamingChunksOnIt)
{
    const Bytes small = pattern(100, 1), time = pattern(8, 2), pixels = pattern(300, 3);
    const Bytes fakeTime(8, 0xEE), fakePixels(300, 0xEE);
    // The file every case starts from: a small chunk and two frames, finished.
    auto base = [&](const std::string& name, MapEntries& entries) {
        CKzFileChunker c;
        create(c, name);
        ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
        ASSERT_EQ(c.SetChunk(time.data(), 8, pixels.data(), 300, "ImageDataSeq|0"), 0);
        ASSERT_EQ(c.SetChunk(time.data(), 8, pixels.data(), 300, "ImageDataSeq|1"), 0);
        Offsets at;
        noteOffsets(c, at);
        for (const auto& [n, offset] : at) {
            SKzChunkMapMember m;
            ASSERT_TRUE(c.GetMapMember(n.c_str(), m));
            entries.push_back({n, {m.uiOffset, m.uiSize}});
        }
        ASSERT_EQ(c.Finalize(), 0);
    };
    // Appends a tag that ends like the file with frame 0 inside it: its
    // bytes start one block after the end of the file (the tag's header
    // block), so the frame's offset is known before it is written.
    auto appendTag = [&](const std::string& name, const MapEntries& entries, bool finish) {
        const uint64_t end = fileSize(name);
        const Bytes tag = tagEndingInAMap(end + 4096, entries, "ImageDataSeq|0!", fakeTime, fakePixels);
        CKzFileChunker c;
        ASSERT_EQ(open(c, name, false), 0);
        ASSERT_EQ(c.SetChunk(tag.data(), static_cast<unsigned>(tag.size()), "Tag"), 0);
        SKzChunkMapMember m;
        ASSERT_TRUE(c.GetMapMember("Tag!", m));
        ASSERT_EQ(m.uiOffset, end);
        if (finish)
            ASSERT_EQ(c.Finalize(), 0);
        else
            dieBeforeTheMap(c);
    };
    auto appendZeros = [&](const std::string& name) {
        Bytes b = readAll(path(name));
        b.resize(b.size() + 4096, 0);
        writeAll(path(name), b);
    };
    // What frame 0 read when the file still ended in the map whose entry
    // leads into the tag.
    Bytes frameAtTheEnd;
    int frameAtTheEndRead = 1;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        int opens;            // what the read-only open gives
        bool newest = false;  // the map taken is the newest (it names the tag)
        bool tagDamaged = false;  // the newest map is taken past the tag's damaged header
    } cases[] = {
        {"an append cut short after a tag that ends like a map",
         [&](const std::string& n) {
             MapEntries e;
             base(n, e);
             appendTag(n, e, false);
         },
         0},
        {"the last map's frame entry leads into a tag",
         [&](const std::string& n) {
             MapEntries e;
             base(n, e);
             appendTag(n, e, true);
             // The map's entry of frame 0 now names the frame inside the tag,
             // a block after the tag's header.
             Bytes b = readAll(path(n));
             const uint64_t mapAt = le64(b, b.size() - 8);
             const std::string entry = "ImageDataSeq|0!";
             auto it = std::search(b.begin() + mapAt, b.end(), entry.begin(), entry.end());
             ASSERT_NE(it, b.end());
             const size_t field = static_cast<size_t>(it - b.begin()) + entry.size();
             SKzChunkMapMember tag;
             {
                 CKzFileChunker r;
                 ASSERT_EQ(open(r, n), 0);
                 ASSERT_TRUE(r.GetMapMember("Tag!", tag));
                 EXPECT_EQ(r.Finalize(), 0);
             }
             set64(b, field, tag.uiOffset + 4096);
             writeAll(path(n), b);
             {
                 CKzFileChunker r;
                 ASSERT_EQ(open(r, n), 0);
                 frameAtTheEnd = get(r, "ImageDataSeq|0", &frameAtTheEndRead);
                 EXPECT_EQ(r.Finalize(), 0);
             }
             appendZeros(n);
         },
         // The newest map is whole: no older one stands in for it, and it
         // reads as it did when it ended the file.
         0, true},
        {"a map beyond a break in the chain",
         [&](const std::string& n) {
             MapEntries e;
             base(n, e);
             const uint64_t end = fileSize(n);
             {
                 CKzFileChunker c;
                 ASSERT_EQ(open(c, n, false), 0);
                 ASSERT_EQ(c.SetChunk(small.data(), 100, "Tag"), 0);
                 ASSERT_EQ(c.Finalize(), 0);
             }
             Bytes b = readAll(path(n));
             b[end] ^= 0xFF;
             writeAll(path(n), b);
             appendZeros(n);
         },
         0, false, true},
        {"a copy cut inside a tag that holds a whole file, after an append cut short",
         [&](const std::string& n) {
             // The tag's data is a file of whole blocks: its chunks and its
             // map lie on block boundaries of this file, the marks of its
             // maps naming places in the file it is.
             MapEntries e;
             base(n, e);
             const Bytes inner = readAll(path(n));
             const uint64_t end = fileSize(n);
             {
                 CKzFileChunker c;
                 ASSERT_EQ(open(c, n, false), 0);
                 ASSERT_EQ(c.SetChunk(inner.data(), static_cast<unsigned>(inner.size()), "Tag"), 0);
                 dieBeforeTheMap(c);
             }
             // Cut 8 bytes before the tag's end: its header claims past it.
             Bytes b = readAll(path(n));
             ASSERT_GE(b.size(), end + 4096 + inner.size());
             b.resize(end + 4096 + inner.size() - 8);
             writeAll(path(n), b);
         },
         KZ_ERR_NOT_FOUND},
        {"a writer that never wrote a map",
         [&](const std::string& n) {
             CKzFileChunker c;
             create(c, n);
             ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
             ASSERT_EQ(c.SetChunk(time.data(), 8, pixels.data(), 300, "ImageDataSeq|0"), 0);
             dieBeforeTheMap(c);
         },
         KZ_ERR_NOT_FOUND},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string name = "f.vt5";
        std::filesystem::remove(path(name));
        tc.make(name);
        if (HasFatalFailure())
            return;
        CKzFileChunker r;
        EXPECT_EQ(open(r, name), tc.opens);
        if (tc.newest) {
            int read = 1;
            EXPECT_EQ(get(r, "ImageDataSeq|0", &read), frameAtTheEnd);
            EXPECT_EQ(read, frameAtTheEndRead);
            EXPECT_EQ(get(r, "S"), small);
            EXPECT_EQ(r.ExistChunk("Tag!"), 1) << "the map taken is the newest";
        } else if (tc.tagDamaged) {
            int read = 0;
            EXPECT_TRUE(get(r, "Tag", &read).empty());
            EXPECT_NE(read, 0) << "the damaged tag reads nothing";
            EXPECT_EQ(get(r, "ImageDataSeq|0"), join(time, pixels));
            EXPECT_EQ(get(r, "S"), small);
            EXPECT_EQ(r.ExistChunk("Tag!"), 1) << "the map taken is the newest";
        } else if (tc.opens == 0) {
            EXPECT_EQ(get(r, "ImageDataSeq|0"), join(time, pixels)) << "frame 0 is the file's own";
            EXPECT_EQ(get(r, "S"), small);
            EXPECT_EQ(r.ExistChunk("Tag!"), 0) << "the map taken is the one before the tag";
        } else {
            EXPECT_TRUE(r.IsMapMissing());
        }
        EXPECT_EQ(r.Finalize(), 0);
    }
}

// An open of a file that does not end in a map reads the chain's headers
// and the map it checks, no more: a file still being written, a sparse
// file of 64 MiB with a trailer at the end of every block of its tail, each
// leading to a large map chunk off the chain, and one whose chain holds
// many large maps that do not check out.
TEST_F(ChunkerChain, OpensOfFilesWithoutAMapReadOnlyTheChain)
{
    uint64_t probe = 0;
    if (!bytesRead(probe))
        GTEST_SKIP() << "the system keeps no count of the bytes read";
    constexpr uint64_t kSparse = uint64_t(64) << 20, kMapBytes = uint64_t(4) << 20;
    const Bytes frame = pattern(64 * 1024, 5), time = pattern(8, 6);
    auto sparse = [&](const std::string& n, const std::function<void(int fd)>& fill) {
        const int fd = ::open(path(n).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSparse)), 0);
        const Bytes sig = signatureHead();
        ASSERT_EQ(::pwrite(fd, sig.data(), sig.size(), 0), static_cast<ssize_t>(sig.size()));
        fill(fd);
        ::close(fd);
    };
    auto pwriteAll = [](int fd, const Bytes& b, uint64_t at) {
        ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
    };
    // The header of a map chunk at `at` whose data runs to `end`, where a
    // trailer leads back to it; its data starts with an entry that leads nowhere.
    auto bogusMap = [&](int fd, uint64_t at, uint64_t end) {
        Bytes head;
        put32(head, 0x0ABECEDAu);
        put32(head, 32);
        put64(head, end - at - 48);
        head.insert(head.end(), kMapName, kMapName + 32);
        const char entry[] = "ImageDataSeq|0!";
        head.insert(head.end(), entry, entry + 15);
        put64(head, 123456789);
        put64(head, 8);
        head.insert(head.end(), kMapSig, kMapSig + 32);
        put64(head, at);
        pwriteAll(fd, head, at);
        Bytes trailer(kMapSig, kMapSig + 32);
        put64(trailer, at);
        pwriteAll(fd, trailer, end - 40);
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&, std::unique_ptr<CKzFileChunker>&)> make;
        uint64_t mostRead;
    } cases[] = {
        {"a file being written: 100 frames, no map yet",
         [&](const std::string& n, std::unique_ptr<CKzFileChunker>& writer) {
             writer = std::make_unique<CKzFileChunker>();
             create(*writer, n);
             for (int i = 0; i < 100; ++i) {
                 const std::string name = "ImageDataSeq|" + std::to_string(i);
                 ASSERT_EQ(writer->SetChunk(time.data(), 8, frame.data(), static_cast<unsigned>(frame.size()),
                                            name.c_str()),
                           0);
             }
         },
         101 * 1024},
        {"a sparse file whose block ends look like trailers of maps off the chain",
         [&](const std::string& n, std::unique_ptr<CKzFileChunker>&) {
             // The chain breaks at the second block; 64 trailers at the
             // end lead to map chunks of nearly 64 MiB each.
             sparse(n, [&](int fd) {
                 for (uint64_t i = 0; i < 64; ++i)
                     bogusMap(fd, (2 + i) * 4096, kSparse - 4096 - i * 4096);
             });
         },
         64 * 1024},
        {"a sparse file whose chain holds 16 maps that do not check out",
         [&](const std::string& n, std::unique_ptr<CKzFileChunker>&) {
             // Each map chunk follows the last on the chain; the file ends in
             // a block of zeros.
             sparse(n, [&](int fd) {
                 for (uint64_t i = 0; i < 15; ++i)
                     bogusMap(fd, 4096 + i * kMapBytes, 4096 + (i + 1) * kMapBytes);
             });
         },
         4 * kMapBytes + 64 * 1024},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::unique_ptr<CKzFileChunker> writer;
        tc.make("open.vt5", writer);
        if (HasFatalFailure())
            return;
        uint64_t before = 0, after = 0;
        CKzFileChunker r;
        ASSERT_TRUE(bytesRead(before));
        EXPECT_EQ(open(r, "open.vt5"), KZ_ERR_NOT_FOUND);
        ASSERT_TRUE(bytesRead(after));
        EXPECT_TRUE(r.IsMapMissing());
        EXPECT_EQ(r.Finalize(), 0);
        EXPECT_LE(after - before, tc.mostRead);
        if (writer) {
            // Once its writer has finished, the file opens.
            ASSERT_EQ(writer->Finalize(), 0);
            CKzFileChunker done;
            EXPECT_EQ(open(done, "open.vt5"), 0);
            EXPECT_EQ(done.GetChunkCount(), 100u);
            EXPECT_EQ(done.Finalize(), 0);
        }
    }
}

// A writer that opens a file whose last append was cut short takes the file
// as its last good map has it: its chunks follow that map, the bytes the
// cut append left are gone, and the file ends in the writer's map.
TEST_F(ChunkerChain, AppendAfterACutShortAppendFollowsTheMapTaken)
{
    const Bytes small = pattern(100, 1), debris = pattern(300000, 2), fresh = pattern(5000, 3);
    CKzFileChunker c;
    create(c, "a.vt5");
    ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
    ASSERT_EQ(c.Finalize(), 0);
    const Bytes before = readAll(path("a.vt5"));
    {
        CKzFileChunker cut;
        ASSERT_EQ(open(cut, "a.vt5", false), 0);
        ASSERT_EQ(cut.SetChunk(debris.data(), static_cast<unsigned>(debris.size()), "Debris"), 0);
        dieBeforeTheMap(cut);
    }
    ASSERT_GT(fileSize("a.vt5"), before.size() + debris.size());
    CKzFileChunker w;
    ASSERT_EQ(open(w, "a.vt5", false), 0);
    ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "Fresh"), 0);
    SKzChunkMapMember m;
    ASSERT_TRUE(w.GetMapMember("Fresh!", m));
    EXPECT_EQ(m.uiOffset, before.size()) << "right after the map taken";
    ASSERT_EQ(w.Finalize(), 0);

    const Bytes after = readAll(path("a.vt5"));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_EQ(after.size(), before.size() + 2 * 4096 + 4096) << "the chunk and the map, nothing of the debris";
    CKzFileChunker r;
    ASSERT_EQ(open(r, "a.vt5"), 0);
    EXPECT_EQ(get(r, "S"), small);
    EXPECT_EQ(get(r, "Fresh"), fresh);
    EXPECT_EQ(r.ExistChunk("Debris!"), 0);
    EXPECT_EQ(r.Finalize(), 0);
}

// A file whose bytes after its last good map were not left by a cut-short
// append of this library (a finished file being copied in place that has
// reached only its second map's tag, or that stopped right after it) keeps
// every byte when opened for writing: nothing is cut, nothing appended.
// Reading it still gives the first map's chunks. A chunk with the
// unfinished mark that claims the rest is a cut-short append's and is cut.
TEST_F(ChunkerChain, AppendCutsOnlyWhatACutShortAppendLeft)
{
    const Bytes small = pattern(100, 1), tag = pattern(300000, 2), fresh = pattern(5000, 3);
    CKzFileChunker c;
    create(c, "whole.vt5");
    ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
    ASSERT_EQ(c.Finalize(), 0);
    const uint64_t firstMapEnd = fileSize("whole.vt5");
    {
        CKzFileChunker t;
        ASSERT_EQ(open(t, "whole.vt5", false), 0);
        ASSERT_EQ(t.SetChunk(tag.data(), static_cast<unsigned>(tag.size()), "Tag"), 0);
        ASSERT_EQ(t.Finalize(), 0);
    }
    const Bytes whole = readAll(path("whole.vt5"));
    const uint64_t tagEnd = firstMapEnd + (16 + 4 + tag.size() + 4095) / 4096 * 4096;
    struct Case {
        const char* what;
        uint64_t length;    // of the copy so far
        bool unfinished;    // the tag's magic replaced by the unfinished mark
        bool appendable;
    } cases[] = {
        {"a copy inside the tag", firstMapEnd + 8 * 4096 + 100, false, false},
        {"a copy that stopped right after the tag", tagEnd, false, false},
        {"a cut-short append inside its unfinished tag", firstMapEnd + 8 * 4096 + 100, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Bytes b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(k.length));
        if (k.unfinished)
            b[firstMapEnd + 3] = 0xF5;
        writeAll(path("copy.vt5"), b);
        CKzFileChunker r;
        // Only what a cut-short append leaves shows the first map: a copy
        // cut inside or right after the tag may hide a later state (the
        // file it copies went on), and is refused.
        if (k.appendable) {
            ASSERT_EQ(open(r, "copy.vt5"), 0);
            EXPECT_EQ(get(r, "S"), small);
            EXPECT_EQ(r.ExistChunk("Tag!"), 0);
        } else {
            EXPECT_EQ(open(r, "copy.vt5"), KZ_ERR_NOT_FOUND);
        }
        EXPECT_EQ(r.Finalize(), 0);
        CKzFileChunker w;
        const int opened = open(w, "copy.vt5", false);
        if (!k.appendable) {
            EXPECT_NE(opened, 0);
            EXPECT_TRUE(readAll(path("copy.vt5")) == b) << "no byte changed";
            continue;
        }
        ASSERT_EQ(opened, 0);
        ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "Fresh"), 0);
        ASSERT_EQ(w.Finalize(), 0);
        CKzFileChunker again;
        ASSERT_EQ(open(again, "copy.vt5"), 0);
        EXPECT_EQ(get(again, "Fresh"), fresh);
        EXPECT_EQ(again.ExistChunk("Tag!"), 0);
        EXPECT_EQ(again.Finalize(), 0);
    }
}

// A system that cannot tell holes from data (lseek answers EINVAL to
// SEEK_DATA and SEEK_HOLE): every byte is read.
off_t seekWithoutHoles(int fd, off_t offset, int whence)
{
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        errno = EINVAL;
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

// What follows the last good map of a file opened for writing is taken for
// what a cut-short append of this library left, and cut, only when it is
// chunks of the chain and then zeros to the end of the file. Zeros followed
// by other bytes (a download written out of order, bytes appended after a
// gap), or other bytes at once, keep the file byte for byte, and the open
// answers -9. Holes are not read where the system can tell them, and the
// answer is the same where it cannot.
// The whole file in one read (the files with holes are large).
Bytes readWhole(const std::string& name)
{
    Bytes b(std::filesystem::file_size(name));
    std::ifstream(name, std::ios::binary).read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

TEST_F(ChunkerChain, OnlyChunksAndZerosToTheEndAreLeftoversOfACutShortAppend)
{
    const Bytes small = pattern(100, 1), debris = pattern(10000, 2), fresh = pattern(5000, 3),
                other = pattern(100000, 4);
    constexpr uint64_t kHole = uint64_t(4) << 20;
    CKzFileChunker c;
    create(c, "base.vt5");
    ASSERT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
    ASSERT_EQ(c.Finalize(), 0);
    const Bytes before = readAll(path("base.vt5"));
    // The base file, with a chunk of a writer that died before its map.
    auto withDebris = [&](const std::string& name) {
        writeAll(path(name), before);
        CKzFileChunker cut;
        ASSERT_EQ(open(cut, name, false), 0);
        ASSERT_EQ(cut.SetChunk(debris.data(), static_cast<unsigned>(debris.size()), "Debris"), 0);
        dieBeforeTheMap(cut);
    };
    auto append = [&](const std::string& name, const Bytes& tail) {
        std::ofstream(path(name), std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        bool cut;
        bool hole;  // holds a hole of kHole bytes
    };
    const std::vector<Case> cases = {
        {"zeros", [&](const std::string& n) { writeAll(path(n), join(before, Bytes(3 * 4096, 0))); }, true, false},
        {"a hole", [&](const std::string& n) {
             writeAll(path(n), before);
             std::filesystem::resize_file(path(n), before.size() + kHole);
         }, true, true},
        {"chunks, then zeros", withDebris, true, false},
        {"chunks, then a hole", [&](const std::string& n) {
             withDebris(n);
             std::filesystem::resize_file(path(n), std::filesystem::file_size(path(n)) + kHole);
         }, true, true},
        {"zeros, then other bytes", [&](const std::string& n) {
             writeAll(path(n), join(join(before, Bytes(8192, 0)), other));
         }, false, false},
        {"a hole, then other bytes", [&](const std::string& n) {
             writeAll(path(n), before);
             std::filesystem::resize_file(path(n), before.size() + kHole);
             append(n, other);
         }, false, true},
        {"chunks, zeros, then other bytes", [&](const std::string& n) {
             withDebris(n);
             append(n, other);
         }, false, false},
        {"other bytes", [&](const std::string& n) { writeAll(path(n), join(before, other)); }, false, false},
    };
    for (const bool holesKnown : {true, false}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.what) + (holesKnown ? "" : ", holes not told apart"));
            const std::string name = "tail.vt5";
            std::filesystem::remove(path(name));
            k.make(name);
            const Bytes made = readWhole(path(name));
            if (!holesKnown)
                vt5_wrapper_detail::g_pfnSeek = &seekWithoutHoles;
            uint64_t read0 = 0, read1 = 0;
            const bool counted = bytesRead(read0);
            CKzFileChunker w;
            const int opened = open(w, name, false);
            bytesRead(read1);
            vt5_wrapper_detail::g_pfnSeek = &::lseek;
            if (k.hole && holesKnown && counted)
                EXPECT_LT(read1 - read0, kHole / 8) << "the hole is not read";
            if (!k.cut) {
                EXPECT_EQ(opened, KZ_ERR_FAILED);
                EXPECT_TRUE(readWhole(path(name)) == made) << "no byte changed";
                continue;
            }
            ASSERT_EQ(opened, 0);
            ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "Fresh"), 0);
            ASSERT_EQ(w.Finalize(), 0);
            const Bytes after = readWhole(path(name));
            EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
            EXPECT_EQ(after.size(), before.size() + 2 * 4096 + 4096) << "the chunk and the map, nothing after the map";
            CKzFileChunker r;
            ASSERT_EQ(open(r, name), 0);
            EXPECT_EQ(get(r, "S"), small);
            EXPECT_EQ(get(r, "Fresh"), fresh);
            EXPECT_EQ(r.ExistChunk("Debris!"), 0);
            EXPECT_EQ(r.Finalize(), 0);
        }
    }
}

// Every write of a chunk (one part, two parts, streamed, the map) lands at
// least a block before the end of the file: a file cut at any write ends
// in zeros the writer put there or in a whole map, never in a chunk's data.
std::vector<std::string> g_tooClose;

ssize_t checkRoomThenWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    struct stat st;
    if (offset > 0 && (::fstat(fd, &st) != 0 || uint64_t(st.st_size) < uint64_t(offset) + length + 4096))
        g_tooClose.push_back(std::to_string(length) + " bytes at " + std::to_string(offset));
    return ::pwritev(fd, pieces, count, offset);
}

TEST_F(ChunkerChain, EveryChunkIsWrittenBelowABlockOfZeros)
{
    const Bytes small = pattern(100, 1), time = pattern(8, 2), frame = pattern(3 * 4096 + 100, 3),
                rows = pattern(13 * 1000, 4), page = pattern(4096 - 16 - 2, 5);
    g_tooClose.clear();
    vt5_wrapper_detail::g_pfnWriteAt = &checkRoomThenWrite;
    auto writeKinds = [&](CKzFileChunker& c) {
        EXPECT_EQ(c.SetChunk(small.data(), 100, "S"), 0);
        EXPECT_EQ(c.SetChunk(page.data(), static_cast<unsigned>(page.size()), "P"), 0);
        EXPECT_EQ(c.SetChunk(time.data(), 8, frame.data(), static_cast<unsigned>(frame.size()), "ImageDataSeq|0"), 0);
        for (size_t y = 0; y < 13; ++y)
            EXPECT_EQ(c.SetChunkPart(time.data(), 8, rows.data() + y * 1000, 1000, rows.size(), y == 12,
                                     "ImageDataSeq|1"),
                      0);
        EXPECT_EQ(c.SetChunk(nullptr, 0, "E"), 0);
    };
    {
        CKzFileChunker c;
        create(c, "z.vt5");
        writeKinds(c);
        EXPECT_EQ(c.Finalize(), 0);
    }
    {
        CKzFileChunker c;
        ASSERT_EQ(open(c, "z.vt5", false), 0);
        writeKinds(c);
        EXPECT_EQ(c.Finalize(), 0);
    }
    stopKilling();
    EXPECT_TRUE(g_tooClose.empty()) << g_tooClose.size() << " writes reached the end, the first: "
                                    << (g_tooClose.empty() ? "" : g_tooClose[0]);
    // The map's write took the block off again: the file ends in the trailer.
    const Bytes f = readAll(path("z.vt5"));
    EXPECT_EQ(text(f, f.size() - 40, 32), kMapSig);
    CKzFileChunker r;
    ASSERT_EQ(open(r, "z.vt5"), 0);
    EXPECT_EQ(get(r, "ImageDataSeq|1"), join(time, rows));
    EXPECT_EQ(r.Finalize(), 0);
}

}  // namespace

}  // namespace chunker_chain_test
