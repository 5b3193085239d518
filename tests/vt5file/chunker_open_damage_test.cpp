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

namespace chunker_open_damage_test {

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
    bool mapMissing = false;
    Bytes tag, small, frame;
    int tagRead = 1, smallRead = 1, frameRead = 1;  // the codes of the reads
    bool operator==(const Shown& o) const
    {
        return opened == o.opened && mapMissing == o.mapMissing && tag == o.tag && small == o.small &&
               frame == o.frame && tagRead == o.tagRead && smallRead == o.smallRead && frameRead == o.frameRead;
    }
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
    // Files of chunks that hold no VT5 image: the container judges their repair.
    ContainerJudgesRepair m_containerJudges;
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
        s.mapMissing = r.IsMapMissing();
        if (s.opened == 0) {
            s.tag = chunkBytes(r, "T", &s.tagRead);
            s.small = chunkBytes(r, "S", &s.smallRead);
            s.frame = chunkBytes(r, kFrameName, &s.frameRead);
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

// Where the parts of a file's last map lie: its header, the end of its
// entries (the mark: the map signature and the map's offset), the end of
// the file.
struct LastMap {
    size_t at, mark, end;
};

LastMap lastMap(const Bytes& b, uint64_t mapAt)
{
    Bytes mark(kMapSig, kMapSig + 32);
    for (int i = 0; i < 8; ++i)
        mark.push_back(static_cast<unsigned char>(mapAt >> (8 * i)));
    const auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(mapAt) + 48, b.end(), mark.begin(), mark.end());
    EXPECT_NE(it, b.end());
    return LastMap{static_cast<size_t>(mapAt), static_cast<size_t>(it - b.begin()), b.size()};
}

// What an open gives for a file whose last map was damaged: the file's
// newest state (the chunks that damage reached may read a code), a code
// (no map: the repair's to mend), or the state before the last
// write-back, which is right only where that write-back's map never
// reached the file whole (its write torn before the end of its entries).
enum class Gives { kNewest, kCode, kBefore };

// The file of two write-backs (the tag at version 2), its last map damaged
// in each part, and each also with a write-back cut short after it (its
// map refused, or torn after 100 bytes). The open answers the same before
// and after the cut: from the file and from memory, the newest state or a
// code, never the state before the last write-back in silence (unless that
// write-back's map never reached the end of its entries). A writable open
// appends where the answer is the newest state (after taking away what
// the cut-short write-back left), and refuses otherwise, keeping every byte;
// where the open gives a code, the repair files the newest state.
TEST_F(ChunkerOpenDamage, EachPartOfTheLastMapDamagedGivesTheNewestStateOrACode)
{
    using Damage = std::function<void(Bytes&, const LastMap&)>;
    struct Row {
        std::string what;
        Damage damage;
        Gives gives;
        bool tagReads = true, frameReads = true;  // with kNewest: the chunk reads its newest bytes
    };
    const auto flip = [](size_t at) { return [at](Bytes& b, const LastMap& m) { b[m.at + at] ^= 0xFF; }; };
    const auto cut = [](size_t n) { return [n](Bytes& b, const LastMap&) { b.resize(b.size() - n); }; };
    const auto frameField = [](Bytes& b, const LastMap& m) { return frameEntry(b, m.at) + std::strlen(kFrameName); };
    std::vector<Row> rows = {
        // The padding between the mark and the last 40 bytes.
        {"the padding's first byte", [](Bytes& b, const LastMap& m) { b[m.mark + 40] = 0x01; }, Gives::kNewest},
        {"a byte in the middle of the padding",
         [](Bytes& b, const LastMap& m) { b[(m.mark + 40 + m.end - 40) / 2] = 'V'; }, Gives::kNewest},
        {"the padding's last byte", [](Bytes& b, const LastMap& m) { b[m.end - 41] = 0xFF; }, Gives::kNewest},
        // The name field after the 16 bytes of the header.
        {"the map name's first byte", flip(16), Gives::kCode},
        {"the map name's \"!\"", flip(47), Gives::kCode},
        // The entries.
        {"the frame entry's offset",
         [&](Bytes& b, const LastMap& m) { set64(b, frameField(b, m), le64(b, frameField(b, m)) + 4096); },
         Gives::kNewest, true, false},
        {"the frame entry's size",
         [&](Bytes& b, const LastMap& m) { set64(b, frameField(b, m) + 8, le64(b, frameField(b, m) + 8) + 1); },
         Gives::kNewest, true, false},
        {"the frame entry's name", [](Bytes& b, const LastMap& m) { b[frameEntry(b, m.at) + 13] = '7'; },
         Gives::kNewest, true, false},
        {"the tag entry's offset",
         [](Bytes& b, const LastMap& m) {
             const size_t f = m.at + 48 + 2;  // "T!" sorts first
             set64(b, f, le64(b, f) + 4096);
         },
         Gives::kNewest, false, true},
        {"the frame entry's \"!\" (the entries do not read)",
         [](Bytes& b, const LastMap& m) { b[frameEntry(b, m.at) + std::strlen(kFrameName) - 1] = '#'; }, Gives::kCode},
        // The last 40 bytes, and the file cut inside them or the padding.
        {"a signature byte of the last 40", [](Bytes& b, const LastMap&) { b[b.size() - 30] ^= 0xFF; },
         Gives::kNewest},
        {"the offset of the last 40", [](Bytes& b, const LastMap&) { set64(b, b.size() - 8, 4096); }, Gives::kNewest},
        {"the last 40 and the frame entry's offset",
         [&](Bytes& b, const LastMap& m) {
             b[b.size() - 30] ^= 0xFF;
             set64(b, frameField(b, m), le64(b, frameField(b, m)) + 4096);
         },
         Gives::kNewest, true, false},
        // A cut after the mark takes only what is not looked at.
        {"the file cut by 8 bytes", cut(8), Gives::kNewest},
        {"the file cut by 40 bytes", cut(40), Gives::kNewest},
        {"the file cut by 100 bytes", cut(100), Gives::kNewest},
        {"the file cut by 2 KiB", cut(2048), Gives::kNewest},
        {"the file cut at the end of the mark", [](Bytes& b, const LastMap& m) { b.resize(m.mark + 40); },
         Gives::kNewest},
        {"the file cut 8 bytes after the mark", [](Bytes& b, const LastMap& m) { b.resize(m.mark + 48); },
         Gives::kNewest},
        // A cut inside the mark: no whole map, and no torn one either.
        {"the file cut inside the mark's offset", [](Bytes& b, const LastMap& m) { b.resize(m.mark + 39); },
         Gives::kCode},
        // Zeros from the mark on: that map's write never reached its end.
        {"the mark and all after it zeros (a torn write)",
         [](Bytes& b, const LastMap& m) { std::fill(b.begin() + static_cast<std::ptrdiff_t>(m.mark), b.end(), 0); },
         Gives::kBefore},
        // Zeros where the mark goes but the map's end written: no write torn
        // before its end leaves that (a map of one block goes in one write,
        // a larger one under the unfinished mark), so the map was the
        // file's state.
        {"the mark zeros, the padding and the last 40 whole",
         [](Bytes& b, const LastMap& m) {
             std::fill(b.begin() + static_cast<std::ptrdiff_t>(m.mark), b.begin() + static_cast<std::ptrdiff_t>(m.mark) + 40, 0);
         },
         Gives::kCode},
        // The mark with bytes changed: it was written, the map was the
        // file's state, which the repair files.
        {"a spread of the mark's bytes changed",
         [](Bytes& b, const LastMap& m) {
             for (const size_t i : {1u, 8u, 16u, 30u, 34u, 39u})
                 b[m.mark + i] = 'x';
         },
         Gives::kCode},
        {"the mark's bytes changed and the last 40 zeros",
         [](Bytes& b, const LastMap& m) {
             b[m.mark + 5] = '#';
             b[m.mark + 32] ^= 0x10;
             std::fill(b.end() - 40, b.end(), 0);
         },
         Gives::kCode},
    };
    // The 16 bytes of the header. Byte 3 flipped whole turns the magic
    // into the unfinished mark, which a map of one block never carries (it
    // goes down in one write with its magic): damage too.
    for (size_t i = 0; i < 16; ++i)
        rows.push_back({"header byte " + std::to_string(i), flip(i), Gives::kCode});
    // Each byte of the mark changed.
    for (size_t i = 0; i < 40; ++i)
        rows.push_back({"mark byte " + std::to_string(i) + " changed",
                        [i](Bytes& b, const LastMap& m) { b[m.mark + i] = static_cast<unsigned char>(b[m.mark + i] ^ 0x5A); },
                        Gives::kCode});

    std::vector<uint64_t> maps;
    history("h.vt5", 2, maps);
    if (HasFatalFailure())
        return;
    const Bytes whole = readAll(path("h.vt5"));
    const LastMap map = lastMap(whole, maps.back());
    ASSERT_GT(map.end - 40 - (map.mark + 40), 100u) << "padding enough for a cut of 100 bytes inside it";
    ASSERT_EQ(map.end - map.at, 4096u) << "the last map is one block";
    const Bytes fresh = pattern(3000, 7);
    // Each row on its own: a fatal failure ends that row only.
    const auto check = [&](const Row& row) {
        Bytes bad = whole;
        row.damage(bad, map);
        ASSERT_NE(bad, whole) << row.what;
        Shown first;
        for (const int cutShort : {0, 1, 2}) {
            SCOPED_TRACE(row.what + (cutShort == 0   ? ""
                                     : cutShort == 1 ? ", then a write-back whose map was refused"
                                                     : ", then a write-back whose map was torn"));
            writeAll(path("d.vt5"), bad);
            // Only a file that shows its newest state is appended to: a
            // torn map that ends the file was not left by a write-back cut
            // short (whose file grows ahead of what it writes).
            const bool appends = row.gives == Gives::kNewest;
            if (cutShort) {
                if (!appends) {
                    // No write-back gets to write.
                    CKzFileChunker w;
                    EXPECT_EQ(open(w, "d.vt5", false), KZ_ERR_FAILED);
                    EXPECT_EQ(w.Finalize(), 0);
                } else {
                    ASSERT_NO_FATAL_FAILURE(dieAtItsMap("d.vt5", 3, cutShort == 2));
                }
            }
            const Bytes file = readAll(path("d.vt5"));
            const Shown s = show("d.vt5");
            EXPECT_TRUE(show("d.vt5", &file) == s) << "from memory as from the file";
            if (cutShort == 0)
                first = s;
            else
                EXPECT_TRUE(s == first) << "the same answer as before the write-back cut short";
            switch (row.gives) {
            case Gives::kCode:
                EXPECT_EQ(s.opened, KZ_ERR_NOT_FOUND);
                EXPECT_TRUE(s.mapMissing);
                break;
            case Gives::kBefore:
                ASSERT_EQ(s.opened, 0);
                EXPECT_EQ(s.tag, tagAt(1));
                EXPECT_EQ(s.frame, frameData());
                break;
            case Gives::kNewest:
                ASSERT_EQ(s.opened, 0);
                EXPECT_EQ(s.small, kSmall);
                if (row.tagReads)
                    EXPECT_EQ(s.tag, tagAt(2));
                else
                    EXPECT_NE(s.tagRead, 0);
                if (row.frameReads)
                    EXPECT_EQ(s.frame, frameData());
                else
                    EXPECT_TRUE(s.frameRead != 0 || s.frame == frameData()) << "never other bytes";
                break;
            }
            // A write-back now: appended where the open shows the newest
            // state (what the one cut short left taken away first), refused
            // otherwise.
            CKzFileChunker w;
            const int opened = open(w, "d.vt5", false);
            if (!appends) {
                EXPECT_EQ(opened, KZ_ERR_FAILED);
                EXPECT_EQ(w.Finalize(), 0);
                EXPECT_TRUE(readAll(path("d.vt5")) == file) << "no byte changed";
                if (row.gives != Gives::kCode)
                    continue;
                // The repair's to mend: the last map's entries check against
                // the chain, and after it the file opens with the newest
                // state the open could not show, never the older one.
                CKzFileChunker r;
                ASSERT_EQ(open(r, "d.vt5"), KZ_ERR_NOT_FOUND);
                const int repaired = r.CreateMissingChunkMap(nullptr, nullptr, nullptr);
                EXPECT_EQ(repaired, 0);
                EXPECT_EQ(r.Finalize(), 0);
                const Shown mended = show("d.vt5");
                ASSERT_EQ(mended.opened, 0);
                EXPECT_EQ(mended.tag, tagAt(2));
                EXPECT_EQ(mended.small, kSmall);
                EXPECT_EQ(mended.frame, frameData());
                continue;
            }
            ASSERT_EQ(opened, 0);
            ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "N"), 0);
            ASSERT_EQ(w.Finalize(), 0);
            const Bytes after = readAll(path("d.vt5"));
            EXPECT_TRUE(after.size() > bad.size() && std::equal(bad.begin(), bad.end(), after.begin()))
                << "the damaged file as it was, then the write-back";
            CKzFileChunker r;
            ASSERT_EQ(open(r, "d.vt5"), 0);
            EXPECT_EQ(chunkBytes(r, "N"), fresh);
            EXPECT_EQ(chunkBytes(r, "T"), s.tag);
            EXPECT_EQ(r.Finalize(), 0);
        }
    };
    for (const Row& row : rows)
        check(row);
}

// A map whose padding is nearly a block (its chunk two blocks long), the
// file cut after its mark: by a few bytes, and by more than a block. The
// open takes the map; a writable open appends after the map chunk's whole
// extent (zeros where the cut was), never inside it, so that the chain of
// headers leads from the old map to the new chunk: the file then opens by
// its chain too, its trailer damaged.
TEST_F(ChunkerOpenDamage, ACutAfterTheMarkOfALongPaddingAppendsAfterTheWholeMapChunk)
{
    // Entries of 3990 bytes: "A!" and 8 long names; the map's data is
    // 3990 + 80 + 4074 bytes of padding, its chunk 8192 bytes.
    std::vector<std::string> names = {"A"};
    for (int k = 0; k < 7; ++k)
        names.push_back(std::string(499, static_cast<char>('a' + k)));
    names.push_back(std::string(343, 'z'));
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        ASSERT_EQ(c.Initialize_File(wpath("p.vt5").c_str(), false, false, v), 0);
        for (size_t i = 0; i < names.size(); ++i)
            ASSERT_EQ(c.SetChunk(kSmall.data(), static_cast<unsigned>(10 + i), names[i].c_str()), 0);
        ASSERT_EQ(c.Finalize(), 0);
    }
    const Bytes whole = readAll(path("p.vt5"));
    const uint64_t mapAt = le64(whole, whole.size() - 8);
    ASSERT_EQ(whole.size() - mapAt, 8192u) << "a map chunk of two blocks";
    const LastMap map = lastMap(whole, mapAt);
    ASSERT_EQ(map.mark + 40, mapAt + 48 + 3990 + 40);
    const Bytes fresh = pattern(3000, 7);
    const auto readsAll = [&](CKzFileChunker& r) {
        for (size_t i = 0; i < names.size(); ++i)
            EXPECT_EQ(chunkBytes(r, names[i].c_str()), Bytes(kSmall.begin(), kSmall.begin() + 10 + static_cast<std::ptrdiff_t>(i)));
    };
    for (const size_t cut : {size_t(8), size_t(4096 + 8), whole.size() - (map.mark + 40)}) {
        SCOPED_TRACE("cut by " + std::to_string(cut));
        const Bytes bad(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(cut));
        writeAll(path("d.vt5"), bad);
        {
            CKzFileChunker r;
            ASSERT_EQ(open(r, "d.vt5"), 0);
            readsAll(r);
            EXPECT_EQ(r.Finalize(), 0);
        }
        {
            CKzFileChunker w;
            ASSERT_EQ(open(w, "d.vt5", false), 0);
            ASSERT_EQ(w.SetChunk(fresh.data(), static_cast<unsigned>(fresh.size()), "N"), 0);
            ASSERT_EQ(w.Finalize(), 0);
        }
        Bytes after = readAll(path("d.vt5"));
        ASSERT_GT(after.size(), whole.size());
        EXPECT_TRUE(std::equal(bad.begin(), bad.end(), after.begin())) << "every byte kept";
        EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(bad.size()),
                                after.begin() + static_cast<std::ptrdiff_t>(whole.size()), [](unsigned char x) { return x == 0; }))
            << "nothing written inside the old map's chunk";
        EXPECT_EQ(le32(after, whole.size()), 0x0ABECEDAu) << "the new chunk right after it";
        // By the trailer, and by the chain of headers.
        for (const bool trailerDamaged : {false, true}) {
            if (trailerDamaged)
                after[after.size() - 30] ^= 0xFF;
            writeAll(path("d.vt5"), after);
            CKzFileChunker r;
            ASSERT_EQ(open(r, "d.vt5"), 0) << trailerDamaged;
            readsAll(r);
            EXPECT_EQ(chunkBytes(r, "N"), fresh);
            EXPECT_EQ(r.Finalize(), 0);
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

}  // namespace chunker_open_damage_test
