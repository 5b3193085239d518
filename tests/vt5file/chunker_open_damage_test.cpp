// Opens of files whose end was damaged after they were written, and of
// files that a write-back left cut short after such damage: the last 40
// bytes (the file's trailer, which is the last map chunk's own copy of it),
// a field of the last map, and what a writable open then keeps or cuts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

using namespace ct;

namespace {

const Bytes kSmall = pattern(100, 1), kTime = pattern(8, 2), kPixels = pattern(6000, 3);
const char* const kFrameName = "ImageDataSeq|0!";

// The bytes of the tag at each version: each of another length.
Bytes tagAt(int version) { return pattern(200 + 37 * static_cast<size_t>(version), 10 + version); }

void set64(Bytes& b, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        b.at(at + i) = static_cast<unsigned char>(v >> (8 * i));
}

// Where the frame's entry of the map at mapAt keeps its name, and its
// offset and size after it.
size_t frameEntry(const Bytes& b, uint64_t mapAt)
{
    const std::string name = kFrameName;
    const auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(mapAt) + 48, b.end(), name.begin(), name.end());
    EXPECT_NE(it, b.end());
    return static_cast<size_t>(it - b.begin());
}

// What a read-only open of the file showed.
struct Shown {
    int opened = 1;
    Bytes tag, small, frame;
};

// A writer that dies at its map: every write of the map's chunk is
// refused, or only its first 100 bytes reach the file.
bool g_tearTheMap = false;

ssize_t dieAtTheMap(int fd, const struct iovec* pieces, int count, off_t offset)
{
    // The map's header and name go out as the first piece of its write.
    if (count < 1 || pieces[0].iov_len < 48 ||
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, kMapName, 32) != 0)
        return ::pwritev(fd, pieces, count, offset);
    size_t left = g_tearTheMap ? 100 : 0;
    for (int i = 0; i < count && left; ++i) {
        const size_t n = std::min(pieces[i].iov_len, left);
        if (::pwrite(fd, pieces[i].iov_base, n, offset) != static_cast<ssize_t>(n))
            break;
        offset += static_cast<off_t>(n);
        left -= n;
    }
    errno = EIO;
    return -1;
}

// A system that refuses to set a file's length, or is interrupted once.
int g_truncates = 0;

int refuseTruncate(int, off_t)
{
    ++g_truncates;
    errno = EIO;
    return -1;
}

int interruptTruncateOnce(int fd, off_t length)
{
    if (g_truncates++ == 0) {
        errno = EINTR;
        return -1;
    }
    return ::ftruncate(fd, length);
}

class ChunkerOpenDamage : public TempDirTest {
protected:
    int open(CKzFileChunker& c, const std::string& name, bool readOnly = true)
    {
        CKzStringA v;
        return c.Initialize_File(wpath(name).c_str(), readOnly, true, v);
    }
    // A file of a small chunk, frame 0 and the tag at version 0, then
    // `writeBacks` write-backs, each putting the tag's next version. maps
    // receives the offset of each map, the last one ending the file.
    void history(const std::string& name, int writeBacks, std::vector<uint64_t>& maps)
    {
        maps.clear();
        {
            CKzFileChunker c;
            CKzStringA v("Ver3.0", 0);
            ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, false, v), 0);
            ASSERT_EQ(c.SetChunk(kSmall.data(), 100, "S"), 0);
            ASSERT_EQ(c.SetChunk(kTime.data(), 8, kPixels.data(), static_cast<unsigned>(kPixels.size()), kFrameName), 0);
            const Bytes t = tagAt(0);
            ASSERT_EQ(c.SetChunk(t.data(), static_cast<unsigned>(t.size()), "T"), 0);
            ASSERT_EQ(c.Finalize(), 0);
        }
        for (int k = 0;; ++k) {
            const Bytes b = readAll(path(name));
            maps.push_back(le64(b, b.size() - 8));
            if (k == writeBacks)
                break;
            CKzFileChunker c;
            ASSERT_EQ(open(c, name, false), 0);
            const Bytes t = tagAt(k + 1);
            ASSERT_EQ(c.SetChunk(t.data(), static_cast<unsigned>(t.size()), "T"), 0);
            ASSERT_EQ(c.Finalize(), 0);
        }
    }
    Shown show(const std::string& name, const Bytes* inMemory = nullptr)
    {
        Shown s;
        CKzByteArray mem(4096);
        if (inMemory)
            mem.SetData(inMemory->data(), inMemory->size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
        CKzFileChunker r;
        CKzStringA v;
        s.opened = inMemory ? r.Initialize_Memory(mem, true, true, v) : open(r, name);
        if (s.opened == 0) {
            s.tag = chunkBytes(r, "T");
            s.small = chunkBytes(r, "S");
            s.frame = chunkBytes(r, kFrameName);
        }
        EXPECT_EQ(r.Finalize(), 0);
        return s;
    }
    // A write-back that dies at its map: it writes the tag's next version,
    // and its map is refused, or torn after 100 bytes.
    void dieAtItsMap(const std::string& name, int version, bool torn)
    {
        CKzFileChunker w;
        ASSERT_EQ(open(w, name, false), 0);
        const Bytes t = tagAt(version);
        ASSERT_EQ(w.SetChunk(t.data(), static_cast<unsigned>(t.size()), "T"), 0);
        g_tearTheMap = torn;
        vt5_wrapper_detail::g_pfnWriteAt = &dieAtTheMap;
        EXPECT_NE(w.Finalize(), 0);
        stopKilling();
    }
};

Bytes frameData()
{
    Bytes f = kTime;
    f.insert(f.end(), kPixels.begin(), kPixels.end());
    return f;
}

// The last 40 bytes of a file are the last map chunk's own copy of the
// trailer. Damaged (its offset changed, or one byte of its signature), the
// map before them is still whole, and it is found on the chain of chunks:
// a file without write-backs and one with one or two open with the newest
// tag, from a file and from memory, never with an older one. A writable
// open appends after that map and keeps every byte.
TEST_F(ChunkerOpenDamage, DamagedLastFortyBytesShowTheNewestState)
{
    struct Damage {
        std::string what;
        std::function<void(Bytes&, const std::vector<uint64_t>&)> apply;
    };
    std::vector<Damage> damages = {
        {"the offset names the map before (the signature chunk without one)",
         [](Bytes& b, const std::vector<uint64_t>& maps) {
             set64(b, b.size() - 8, maps.size() > 1 ? maps[maps.size() - 2] : 0);
         }},
        {"the offset is a block further", [](Bytes& b, const std::vector<uint64_t>&) {
             set64(b, b.size() - 8, le64(b, b.size() - 8) + 4096);
         }},
        {"the offset lies past the end", [](Bytes& b, const std::vector<uint64_t>&) {
             set64(b, b.size() - 8, b.size() + 4096);
         }},
        {"the offset's lowest bit is flipped", [](Bytes& b, const std::vector<uint64_t>&) { b[b.size() - 8] ^= 1; }},
        {"the offset's highest byte is set", [](Bytes& b, const std::vector<uint64_t>&) { b[b.size() - 1] = 0x80; }},
        {"the 40 bytes are zeros", [](Bytes& b, const std::vector<uint64_t>&) {
             std::fill(b.end() - 40, b.end(), 0);
         }},
    };
    for (size_t i = 0; i < 32; ++i)
        damages.push_back({"signature byte " + std::to_string(i) + " is flipped",
                           [i](Bytes& b, const std::vector<uint64_t>&) { b[b.size() - 40 + i] ^= 0xFF; }});
    const Bytes fresh = pattern(3000, 7);
    for (const int writeBacks : {0, 1, 2}) {
        std::vector<uint64_t> maps;
        history("h.vt5", writeBacks, maps);
        if (HasFatalFailure())
            return;
        const Bytes whole = readAll(path("h.vt5"));
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::to_string(writeBacks) + " write-backs, " + d.what);
            Bytes bad = whole;
            d.apply(bad, maps);
            ASSERT_NE(bad, whole);
            writeAll(path("d.vt5"), bad);
            for (const bool memory : {false, true}) {
                const Shown s = show("d.vt5", memory ? &bad : nullptr);
                ASSERT_EQ(s.opened, 0) << (memory ? "from memory" : "from the file");
                EXPECT_EQ(s.tag, tagAt(writeBacks)) << "the newest tag";
                EXPECT_EQ(s.small, kSmall);
                EXPECT_EQ(s.frame, frameData());
            }
            CKzFileChunker w;
            ASSERT_EQ(open(w, "d.vt5", false), 0);
            ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "N"), 0);
            ASSERT_EQ(w.Finalize(), 0);
            const Bytes after = readAll(path("d.vt5"));
            ASSERT_GT(after.size(), bad.size());
            EXPECT_TRUE(std::equal(bad.begin(), bad.end(), after.begin())) << "every byte kept";
            CKzFileChunker r;
            ASSERT_EQ(open(r, "d.vt5"), 0);
            EXPECT_EQ(chunkBytes(r, "T"), tagAt(writeBacks));
            EXPECT_EQ(chunkBytes(r, "N"), fresh);
            EXPECT_EQ(r.Finalize(), 0);
        }
    }
}

// A file that ends in a map written whole (its entries ended by the
// signature and its offset), whose last 40 bytes and entries are both
// damaged: the open cannot tell what the file holds, and says so instead
// of showing the state before the last write-back; nothing is appended. A
// map whose end never reached the file (a write torn inside it) is no
// state of the file: the map before it is.
TEST_F(ChunkerOpenDamage, AFileEndingInADamagedWrittenMapOpensWithACode)
{
    struct Case {
        const char* what;
        std::function<void(Bytes&, uint64_t mapAt)> apply;
        int readOnly;    // what the read-only open gives
        int tagVersion;  // the tag it shows
    } cases[] = {
        {"a signature byte of the trailer and the frame entry's offset",
         [](Bytes& b, uint64_t mapAt) {
             b[b.size() - 30] ^= 0xFF;
             const size_t e = frameEntry(b, mapAt) + std::strlen(kFrameName);
             set64(b, e, le64(b, e) + 4096);
         },
         KZ_ERR_NOT_FOUND, -1},
        {"the trailer's offset and the frame entry's name",
         [](Bytes& b, uint64_t mapAt) {
             set64(b, b.size() - 8, 4096);
             b[frameEntry(b, mapAt) + 13] = '7';
         },
         KZ_ERR_NOT_FOUND, -1},
        {"the trailer and the end of the entries are zeros (a torn write)",
         [](Bytes& b, uint64_t mapAt) {
             const std::string sig = kMapSig;
             const auto end = std::search(b.begin() + static_cast<std::ptrdiff_t>(mapAt) + 48, b.end(), sig.begin(),
                                          sig.end());
             ASSERT_NE(end, b.end());
             std::fill(end, b.end(), 0);
         },
         0, 1},
    };
    std::vector<uint64_t> maps;
    history("h.vt5", 2, maps);
    if (HasFatalFailure())
        return;
    const Bytes whole = readAll(path("h.vt5"));
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes bad = whole;
        tc.apply(bad, maps.back());
        if (HasFatalFailure())
            return;
        writeAll(path("d.vt5"), bad);
        const Shown s = show("d.vt5");
        EXPECT_EQ(s.opened, tc.readOnly);
        if (tc.tagVersion >= 0) {
            EXPECT_EQ(s.tag, tagAt(tc.tagVersion));
            EXPECT_EQ(s.frame, frameData());
        }
        CKzFileChunker w;
        EXPECT_EQ(open(w, "d.vt5", false), KZ_ERR_FAILED);
        EXPECT_EQ(w.Finalize(), 0);
        EXPECT_TRUE(readAll(path("d.vt5")) == bad) << "no byte changed";
    }
}

// After two write-backs, one field of the last map's frame entry is
// damaged; the map still ends the file and is taken as it is. A write-back
// then dies at its map (refused, or torn after 100 bytes). A writable open
// afterwards falls back past the damaged map, but what follows the map it
// takes holds a map written whole: no cut-short append of this library
// leaves that, so the open answers -9 and keeps every byte. Without the
// damage, the same leftovers are cut and the file appended to.
TEST_F(ChunkerOpenDamage, LeftoversHoldingAWrittenMapAreKept)
{
    struct Damage {
        const char* what;
        std::function<void(Bytes&, size_t entry)> apply;  // entry: where the frame's entry starts
    } damages[] = {
        {"none", [](Bytes&, size_t) {}},
        {"the frame entry's offset",
         [](Bytes& b, size_t e) {
             const size_t at = e + std::strlen(kFrameName);
             set64(b, at, le64(b, at) + 4096);
         }},
        {"the frame entry's size",
         [](Bytes& b, size_t e) {
             const size_t at = e + std::strlen(kFrameName) + 8;
             set64(b, at, le64(b, at) + 1);
         }},
        {"the frame entry's name", [](Bytes& b, size_t e) { b[e + 13] = '7'; }},
    };
    const Bytes fresh = pattern(3000, 7);
    for (const Damage& d : damages) {
        for (const bool torn : {false, true}) {
            SCOPED_TRACE(std::string(d.what) + (torn ? ", the map torn" : ", the map refused"));
            std::vector<uint64_t> maps;
            history("h.vt5", 2, maps);
            if (HasFatalFailure())
                return;
            Bytes b = readAll(path("h.vt5"));
            const uint64_t v2End = b.size();
            d.apply(b, frameEntry(b, maps.back()));
            writeAll(path("h.vt5"), b);
            dieAtItsMap("h.vt5", 3, torn);
            if (HasFatalFailure())
                return;
            const Bytes left = readAll(path("h.vt5"));
            ASSERT_GT(left.size(), v2End);

            CKzFileChunker w;
            const int opened = open(w, "h.vt5", false);
            if (std::strcmp(d.what, "none") != 0) {
                EXPECT_EQ(opened, KZ_ERR_FAILED);
                EXPECT_EQ(w.Finalize(), 0);
                EXPECT_TRUE(readAll(path("h.vt5")) == left) << "no byte changed";
                continue;
            }
            ASSERT_EQ(opened, 0);
            ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "N"), 0);
            ASSERT_EQ(w.Finalize(), 0);
            const Bytes after = readAll(path("h.vt5"));
            EXPECT_TRUE(std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(v2End), after.begin()));
            EXPECT_EQ(after.size(), v2End + 4096 + 4096) << "the leftovers cut, then the chunk and the map";
            const Shown s = show("h.vt5");
            ASSERT_EQ(s.opened, 0);
            EXPECT_EQ(s.tag, tagAt(2));
        }
    }
}

// A writable open that must cut what a cut-short append left, where the
// system refuses the cut: the file's end could not be set (-1009), and
// every byte is kept. An interrupted cut is made again. Once the system
// lets it, the cut is made and the file appended to.
TEST_F(ChunkerOpenDamage, ARefusedCutOfLeftoversGivesTheFileCode)
{
    std::vector<uint64_t> maps;
    history("h.vt5", 1, maps);
    if (HasFatalFailure())
        return;
    const uint64_t end = readAll(path("h.vt5")).size();
    dieAtItsMap("h.vt5", 2, false);
    if (HasFatalFailure())
        return;
    const Bytes left = readAll(path("h.vt5"));
    ASSERT_GT(left.size(), end);
    struct Case {
        const char* what;
        int (*truncate)(int, off_t);
        int opens;
    } cases[] = {
        {"refused", &refuseTruncate, KZ_ERR_FILE_SETEOF},
        {"interrupted once", &interruptTruncateOnce, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        writeAll(path("c.vt5"), left);
        g_truncates = 0;
        vt5_wrapper_detail::g_pfnTruncate = tc.truncate;
        CKzFileChunker w;
        const int opened = open(w, "c.vt5", false);
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        EXPECT_GT(g_truncates, 0) << "the cut was asked for";
        EXPECT_EQ(opened, tc.opens);
        if (opened != 0) {
            EXPECT_EQ(w.Finalize(), 0);
            EXPECT_TRUE(readAll(path("c.vt5")) == left) << "no byte changed";
            // The same file, the system willing.
            ASSERT_EQ(open(w, "c.vt5", false), 0);
        }
        EXPECT_EQ(w.Finalize(), 0);
        const Bytes after = readAll(path("c.vt5"));
        EXPECT_EQ(after.size(), end + 4096) << "cut after the map the open took, then that map again";
        EXPECT_TRUE(std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(end), after.begin()));
        EXPECT_EQ(show("c.vt5").tag, tagAt(1));
    }
}

} // namespace
