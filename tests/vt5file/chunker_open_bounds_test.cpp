// What an open reads of a file whose end or chain of chunks was damaged or
// crafted: the headers along the chain and the one map it takes, however
// large the hole a trailer or a map's header leads into. A map starts where
// the trailer says or nowhere, and a map chunk's header and end are checked
// before its data is read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace chunker_open_bounds_test {

using namespace ct;

namespace {

constexpr uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;

const Bytes kSmall = pattern(100, 1), kFrame = pattern(5000, 2);

// A finished file of two chunks, A and B, and its map: made in memory.
Bytes finished()
{
    CKzByteArray mem(4096);
    CKzFileChunker c;
    CKzStringA v("Ver3.0", 0);
    EXPECT_EQ(c.Initialize_Memory(mem, false, false, v), 0);
    EXPECT_EQ(c.SetChunk(kSmall.data(), static_cast<unsigned>(kSmall.size()), "A"), 0);
    EXPECT_EQ(c.SetChunk(kFrame.data(), static_cast<unsigned>(kFrame.size()), "B"), 0);
    EXPECT_EQ(c.Finalize(), 0);
    return Bytes(mem.GetData(), mem.GetData() + mem.GetSize());
}

// The header and name field of a map chunk with dataLength bytes of data.
Bytes mapHeader(uint64_t dataLength)
{
    Bytes b;
    put32(b, 0x0ABECEDAu);
    put32(b, 32);
    put64(b, dataLength);
    b.insert(b.end(), kMapName, kMapName + 32);
    return b;
}

// The 40 bytes that end a map at `at`, and a file that ends in that map.
Bytes trailer(uint64_t at)
{
    Bytes b(kMapSig, kMapSig + 32);
    put64(b, at);
    return b;
}

// A file of `size` bytes: pieces at their offsets, holes elsewhere.
struct Layout {
    std::vector<std::pair<uint64_t, Bytes>> pieces;
    uint64_t size;
};

// Entries whose map chunk has `padding` zeros between the end of its
// entries and its trailer: `count` frame entries, then names of the length
// that makes up the rest.
MapEntries entriesPadded(size_t count, uint64_t padding)
{
    MapEntries e;
    uint64_t bytes = 0;
    char name[32];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(name, sizeof name, "ImageDataSeq|%zu!", i);
        e.push_back({name, {4096 * (i + 1), 8}});
        bytes += std::strlen(name) + 16;
    }
    // 48 + entries + 80 + padding is a multiple of a block.
    uint64_t rest = (2 * 4096 * 4096 - 128 - padding - bytes) % 4096;
    for (int k = 0; rest; ++k) {
        // An entry takes 16 bytes and a name of 2 to 511 characters.
        uint64_t take = rest < 527 ? rest : 527;
        if (take < 18 || (rest > take && rest - take < 18))
            take = rest >= 36 ? 18 : rest + 4096 - 527;  // rest below 36: go round a block
        if (take > 527)
            take = 527;
        std::string n = "Z" + std::to_string(k);
        n.resize(take - 16 - 1, 'x');
        n += '!';
        e.push_back({n, {4096, take}});
        rest = (rest + 4096 - take) % 4096;
    }
    return e;
}

class ChunkerOpenBounds : public TempDirTest {
protected:
    void make(const std::string& name, const Layout& l)
    {
        const int fd = ::open(path(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(l.size)), 0);
        for (const auto& [at, b] : l.pieces)
            ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at)), static_cast<ssize_t>(b.size()));
        ::close(fd);
    }
};

// Opens of finished files, of files that end in a trailer leading where no
// map starts, and of files whose chain holds a map header that claims a
// hole, with and without a trailer of its own at its end. Each opens with
// the map of A and B where one is on the chain and nothing but a write cut
// short follows it (a trailer after a hole was written there since: no
// state to show), and reads at most the headers and that map. With holes of gigabytes (sparse: they cost no disk)
// a search or a read of the claimed data would read them all; with small
// holes the file and the same bytes in memory open alike.
TEST_F(ChunkerOpenBounds, OpensReadTheChainsHeadersAndOneMap)
{
    const Bytes file = finished();
    const uint64_t end = file.size(), mapAt = le64(file, file.size() - 8);
    ASSERT_EQ(end % 4096, 0u);
    // The file without its map: its chain holds no map.
    const Bytes bare(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(mapAt));
    struct Case {
        const char* what;
        std::function<Layout(uint64_t hole)> layout;
        uint64_t bigHole;
        bool opens;  // with the map of A and B; else the map is missing
    } cases[] = {
        {"the file ends in its map", [&](uint64_t) { return Layout{{{0, file}}, end}; }, 0, true},
        {"a trailer after a hole leads into the hole",
         [&](uint64_t hole) {
             const uint64_t size = end + hole + 4096;
             return Layout{{{0, file}, {size - 40, trailer(end + hole / 2 / 4096 * 4096)}}, size};
         },
         8 * kGiB, false},
        {"a trailer after a hole leads to a chunk that is no map",
         [&](uint64_t hole) {
             const uint64_t size = end + hole + 4096;
             return Layout{{{0, file}, {size - 40, trailer(4096)}}, size};
         },
         8 * kGiB, false},
        {"a map header on the chain claims a hole",
         [&](uint64_t hole) { return Layout{{{0, file}, {end, mapHeader(hole - 48)}}, end + hole}; }, 512 * kMiB,
         true},
        {"a map header on the chain claims a hole that ends in its trailer",
         [&](uint64_t hole) {
             return Layout{{{0, file}, {end, mapHeader(hole - 48)}, {end + hole - 40, trailer(end)}}, end + hole};
         },
         4 * kGiB - 4096, false},
        {"the chain's only map claims a hole that ends in its trailer",
         [&](uint64_t hole) {
             return Layout{{{0, bare}, {mapAt, mapHeader(hole - 48)}, {mapAt + hole - 40, trailer(mapAt)}},
                           mapAt + hole};
         },
         4 * kGiB - 4096, false},
    };
    uint64_t probe = 0;
    const bool counted = bytesRead(probe);
    for (const Case& tc : cases) {
        // Large holes from a file, counting what is read; holes above and
        // below 1 MiB from a file and from memory.
        for (const uint64_t hole : {tc.bigHole, 2 * kMiB + 4096, 64 * kKiB}) {
            SCOPED_TRACE(std::string(tc.what) + ", hole of " + std::to_string(hole));
            const Layout l = tc.layout(hole);
            make("open.vt5", l);
            if (HasFatalFailure())
                return;
            const bool big = hole == tc.bigHole;
            for (int memory = 0; memory < (big ? 1 : 2); ++memory) {
                CKzByteArray mem(4096);
                if (memory) {
                    const Bytes all = readAll(path("open.vt5"));
                    ASSERT_EQ(all.size(), l.size);
                    mem.SetData(all.data(), all.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
                }
                uint64_t before = 0, after = 0;
                CKzFileChunker r;
                CKzStringA v;
                if (counted)
                    ASSERT_TRUE(bytesRead(before));
                const int opened =
                    memory ? r.Initialize_Memory(mem, true, true, v) : r.Initialize_File(wpath("open.vt5").c_str(), true, true, v);
                if (counted)
                    ASSERT_TRUE(bytesRead(after));
                if (tc.opens) {
                    EXPECT_EQ(opened, 0);
                    EXPECT_EQ(r.GetChunkCount(), 2u);
                    EXPECT_EQ(chunkBytes(r, "A"), kSmall);
                    EXPECT_EQ(chunkBytes(r, "B"), kFrame);
                } else {
                    EXPECT_EQ(opened, KZ_ERR_NOT_FOUND);
                    EXPECT_TRUE(r.IsMapMissing());
                }
                EXPECT_EQ(r.Finalize(), 0);
                // The signature, the trailer, a few headers of at most 528
                // bytes, a map's header and end, and one map of a block; a
                // refusal reads the data on either side of the hole after
                // the map instead of the map.
                if (big && counted && !memory)
                    EXPECT_LE(after - before, (tc.opens ? 16 : 24) * kKiB) << "bytes read";
            }
        }
    }
    if (!counted)
        GTEST_SKIP() << "the system keeps no count of the bytes read";
}

// Every map this library writes opens: paddings of 0 to 4095 zeros before
// its trailer, map offsets whose high bytes are zero or not (the offset's
// last bytes lie just before the padding), maps read in one read with their
// header, maps of over 1 MiB read after their end checked, and a map of
// over 8 MiB whose room grows as its pieces come.
TEST_F(ChunkerOpenBounds, EveryPaddingAndOffsetOfAMapOpens)
{
    const Bytes sig = signatureHead();
    for (const size_t count : {size_t(0), size_t(3), size_t(50000), size_t(300000)}) {
        for (const uint64_t padding : {0u, 1u, 5u, 7u, 8u, 9u, 2048u, 4088u, 4095u}) {
            if (count > 3 && padding != 0 && padding != 9 && padding != 4095)
                continue;  // a map of over 1 MiB: its end is read as a small one's
            if (count > 50000 && padding != 9)
                continue;
            const MapEntries entries = entriesPadded(count, padding);
            for (const uint64_t at : {uint64_t(4096), uint64_t(0x01000000), 4 * kGiB, uint64_t(0x0012345678000)}) {
                if (count > 3 && at != 4096 && at != 4 * kGiB)
                    continue;
                SCOPED_TRACE(std::to_string(count) + " entries, padding " + std::to_string(padding) + ", map at " +
                             std::to_string(at));
                const Bytes map = mapChunk(at, entries);
                ASSERT_EQ(map.size() % 4096, 0u);
                // The padding is where it was meant to be.
                ASSERT_EQ(text(map, map.size() - 80 - padding, 32), kMapSig);
                ASSERT_TRUE(allZero(map, map.size() - 40 - padding, map.size() - 40));
                make("pad.vt5", Layout{{{0, sig}, {at, map}}, at + map.size()});
                if (HasFatalFailure())
                    return;
                CKzFileChunker r;
                CKzStringA v;
                EXPECT_EQ(r.Initialize_File(wpath("pad.vt5").c_str(), true, true, v), 0);
                EXPECT_EQ(r.GetChunkCount(), entries.size());
                SKzChunkMapMember m{0, 0};
                if (!entries.empty()) {
                    EXPECT_TRUE(r.GetMapMember(entries.back().first.c_str(), m));
                    EXPECT_EQ(m.uiSize, entries.back().second.second);
                }
                EXPECT_EQ(r.Finalize(), 0);
                if (at != 4096)
                    continue;
                // The same bytes in memory.
                const Bytes all = readAll(path("pad.vt5"));
                CKzByteArray mem(4096);
                mem.SetData(all.data(), all.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
                CKzFileChunker inMemory;
                EXPECT_EQ(inMemory.Initialize_Memory(mem, true, true, v), 0);
                EXPECT_EQ(inMemory.GetChunkCount(), entries.size());
                EXPECT_EQ(inMemory.Finalize(), 0);
            }
        }
    }
}

// The system's look for data and holes, counted: on a file held in memory
// (tmpfs) it walks the file's pages, a cost the open of a map that can be
// allocated whole does not pay.
int g_holeLooks = 0;
off_t countHoleLooks(int fd, off_t offset, int whence)
{
    if (whence == SEEK_DATA || whence == SEEK_HOLE)
        ++g_holeLooks;
    return ::lseek(fd, offset, whence);
}

// A map of 50,000 entries (some 1.7 MiB, read in pieces after its end is
// checked) opens with no look for holes; a map that claims more than
// 8 MiB is allocated whole only after the system tells that the file's
// data hold it.
TEST_F(ChunkerOpenBounds, OnlyAMapOfOver8MiBAsksWhereTheFilesDataLie)
{
    const Bytes sig = signatureHead();
    for (const size_t count : {size_t(50000), size_t(300000)}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        const MapEntries entries = entriesPadded(count, 9);
        const Bytes map = mapChunk(4096, entries);
        make("count.vt5", Layout{{{0, sig}, {4096, map}}, 4096 + map.size()});
        if (HasFatalFailure())
            return;
        g_holeLooks = 0;
        vt5_wrapper_detail::g_pfnSeek = &countHoleLooks;
        CKzFileChunker r;
        CKzStringA v;
        const int opened = r.Initialize_File(wpath("count.vt5").c_str(), true, true, v);
        vt5_wrapper_detail::g_pfnSeek = &::lseek;
        EXPECT_EQ(opened, 0);
        EXPECT_EQ(r.GetChunkCount(), entries.size());
        EXPECT_EQ(r.Finalize(), 0);
        if (map.size() <= 8 * kMiB)
            EXPECT_EQ(g_holeLooks, 0);
        else
            EXPECT_GT(g_holeLooks, 0);
    }
}

// A map whose padding holds one byte that is not zero is whole: its
// entries and the mark that ends them are there, and only the zeros after
// that mark were damaged. The only map of its file, it opens with its
// entries wherever the byte lies (next to the map's last 40 bytes, on
// either side of the steps the padding is counted in, next to the offset
// before it; the first letter of the map signature among them), read from
// a file and from memory.
TEST_F(ChunkerOpenBounds, AByteOfAMapsPaddingThatIsNotZeroLeavesTheMapWhole)
{
    const Bytes sig = signatureHead();
    for (const uint64_t padding : {uint64_t(300), uint64_t(4095)}) {
        const MapEntries entries = entriesPadded(3, padding);
        const Bytes whole = mapChunk(4096, entries);
        // Counted back from the map's last 40 bytes: 1 is the byte just
        // before them; 0 leaves the padding as written.
        for (const uint64_t back : {0, 1, 2, 31, 32, 33, 127, 128, 129, 255, 256, 257, 288, 1000, 4064, 4095}) {
            if (back > padding)
                continue;
            SCOPED_TRACE("padding " + std::to_string(padding) + ", byte " + std::to_string(back) + " back");
            Bytes map = whole;
            if (back)
                map[map.size() - 40 - back] = back == 1000 ? 'V' : 0x01;
            make("pad.vt5", Layout{{{0, sig}, {4096, map}}, 4096 + map.size()});
            if (HasFatalFailure())
                return;
            const Bytes all = readAll(path("pad.vt5"));
            CKzByteArray mem(4096);
            mem.SetData(all.data(), all.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
            CKzFileChunker fromFile, inMemory;
            CKzStringA v;
            const int opened = fromFile.Initialize_File(wpath("pad.vt5").c_str(), true, true, v);
            const int openedInMemory = inMemory.Initialize_Memory(mem, true, true, v);
            EXPECT_EQ(opened, 0);
            EXPECT_EQ(openedInMemory, 0);
            EXPECT_EQ(fromFile.GetChunkCount(), entries.size());
            EXPECT_EQ(inMemory.GetChunkCount(), entries.size());
            SKzChunkMapMember m{0, 0};
            EXPECT_TRUE(fromFile.GetMapMember(entries.front().first.c_str(), m));
            EXPECT_EQ(m.uiSize, entries.front().second.second);
            fromFile.Finalize();
            inMemory.Finalize();
        }
    }
}

// Sets this process's peak of resident memory to what it holds now; false
// where the system keeps no such peak.
bool resetMemoryPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return clear.good();
}

// The peak of this process's resident memory since the last reset, in KiB.
uint64_t memoryPeakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            uint64_t kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// The end of a map chunk at `at` with dataLength bytes of data, as a writer
// ends one: the signature and `at`, 100 zeros, the signature and `at`.
Bytes mapEnd(uint64_t at)
{
    Bytes b = trailer(at);
    b.resize(b.size() + 100, 0);
    const Bytes t = trailer(at);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// Crafted map chunks on the chain after a finished file's map, each
// claiming half a gigabyte or 4 GiB - 1 over a hole whose end is a map's
// end: their headers and last bytes check out. An open reads of them no
// more than their entries can be: entries name chunks on the chain before
// their map, and the few chunks before these name nothing that large. So
// an open reads the chain's headers and at most one map (and the first
// piece of a map a trailer names), and its memory stays as small. The
// newest map on the chain whose end is in the file looks written whole but
// its entries do not check out: the open cannot tell what the file holds
// and gives a code, rather than the finished file's older map; a torn map
// after it changes nothing.
TEST_F(ChunkerOpenBounds, CraftedLargeMapsAreReadNoFurtherThanTheirEntries)
{
    uint64_t probe = 0;
    if (!bytesRead(probe))
        GTEST_SKIP() << "the system keeps no count of the bytes read";
    const bool peaks = resetMemoryPeak() && memoryPeakKiB() != 0;
    const Bytes file = finished();
    const uint64_t end = file.size();
    struct Case {
        const char* what;
        int maps;           // crafted maps on the chain
        bool endsInTheLast; // the file ends in the last of them; else a block ends it
        bool trailer;       // that block's last 40 bytes name the first crafted map
        int opens;
        bool lastTorn = false;  // the last one's end never reached the file: passed over
    } cases[] = {
        {"three crafted maps, then a block of zeros", 3, false, false, KZ_ERR_NOT_FOUND},
        {"three crafted maps, then a trailer naming the first", 3, false, true, KZ_ERR_NOT_FOUND},
        {"four crafted maps, the file ending in the last", 4, true, false, KZ_ERR_NOT_FOUND},
        // The torn one is passed over; the one before it looks whole and
        // does not read.
        {"two crafted maps and a torn one, then a block of zeros", 3, false, false, KZ_ERR_NOT_FOUND, true},
    };
    for (const uint64_t claim : {uint64_t(512) * kMiB, 4 * kGiB - 1}) {
        for (const Case& tc : cases) {
            SCOPED_TRACE(std::string(tc.what) + ", each claiming " + std::to_string(claim));
            Layout l{{{0, file}}, end};
            uint64_t at = end;
            for (int k = 0; k < tc.maps; ++k) {
                l.pieces.push_back({at, mapHeader(claim)});
                const Bytes e = mapEnd(at);
                if (!(tc.lastTorn && k == tc.maps - 1))
                    l.pieces.push_back({at + 48 + claim - e.size(), e});
                at = (at + 48 + claim + 4095) / 4096 * 4096;
            }
            l.size = tc.endsInTheLast ? at - ((4096 - (48 + claim) % 4096) % 4096) : at + 4096;
            if (tc.trailer)
                l.pieces.push_back({l.size - 40, trailer(end)});
            make("crafted.vt5", l);
            if (HasFatalFailure())
                return;
            uint64_t before = 0, after = 0;
            if (peaks)
                ASSERT_TRUE(resetMemoryPeak());
            const uint64_t resident = peaks ? memoryPeakKiB() : 0;
            CKzFileChunker r;
            CKzStringA v;
            ASSERT_TRUE(bytesRead(before));
            const int opened = r.Initialize_File(wpath("crafted.vt5").c_str(), true, true, v);
            ASSERT_TRUE(bytesRead(after));
            const uint64_t peak = peaks ? memoryPeakKiB() : 0;
            EXPECT_EQ(opened, tc.opens);
            if (opened == 0) {
                EXPECT_EQ(r.GetChunkCount(), 2u);
                EXPECT_EQ(chunkBytes(r, "A"), kSmall);
                EXPECT_EQ(chunkBytes(r, "B"), kFrame);
            }
            EXPECT_EQ(r.Finalize(), 0);
            // The signature, the trailer, a few headers, the maps' ends, the
            // first 64 KiB piece of the map a trailer names and the one map.
            EXPECT_LE(after - before, 128 * kKiB) << "bytes read";
            if (peaks)
                EXPECT_LE(peak - resident, 8 * kMiB / kKiB) << "KiB of memory";
        }
    }
    if (!peaks)
        GTEST_SKIP() << "the system keeps no peak of resident memory";
}

} // namespace

}  // namespace chunker_open_bounds_test
