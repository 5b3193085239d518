// Files whose end was damaged after their tags were written back, through
// the C interface: the last 40 bytes damaged show the newest tags; the last
// map damaged in any part shows the newest tags or no file, the same
// before and after a write-back cut short; and a write-back whose cut of
// what an earlier one left is refused by the system says so with the file
// code. A file cut after its last map's end mark shows the newest tags,
// and a damaged mark never shows an older tag in silence.
#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/KzVT5Names.h"

namespace writeback_open_damage_test {

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);

Bytes TagAt(int version) { return Bytes(50 + 13 * (size_t)version, (unsigned char)(0x30 + version)); }

// What WriteBack gives when no read handle opens the file.
constexpr int kNotOpened = -12345;

// Sets the tags on a read handle of path and closes it: the write-back.
int WriteBack(const TempPath& path, const Tags& set)
{
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return kNotOpened;
    for (const auto& [name, bytes] : set)
        if (Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size()) != 0) {
            Qor_FileClose(h);
            return -12346;
        }
    return Qor_FileClose(h);
}

// A file with the tag at version 0, then `writeBacks` write-backs of its
// next versions.
void History(const TempPath& path, int writeBacks)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = {{L"Tag", TagAt(0)}};
    WriteFile(path, spec);
    for (int k = 1; k <= writeBacks; ++k) ASSERT_EQ(WriteBack(path, {{L"Tag", TagAt(k)}}), 0);
}

void Set64(Bytes& b, size_t at, u64 v)
{
    for (int i = 0; i < 8; ++i) b.at(at + i) = (unsigned char)(v >> (8 * i));
}

// A write-back that dies once its tag is in the file, before its map: the
// chunk written, then every write refused, nothing taken back.
ssize_t RefuseWrites(int, const struct iovec*, int, off_t)
{
    errno = EIO;
    return -1;
}

void DieBeforeItsMap(const TempPath& path, int version)
{
    CKzFileChunker c;
    CKzStringA v;
    ASSERT_EQ(c.Initialize_File(path.w(), false, true, v), 0);
    const Bytes t = TagAt(version);
    ASSERT_EQ(c.SetChunk(t.data(), (unsigned)t.size(), vt5names::Custom(vt5names::kCustomData, L"Tag").c_str()), 0);
    vt5_wrapper_detail::g_pfnWriteAt = &RefuseWrites;
    EXPECT_NE(c.Finalize(), 0);
    vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
}

int RefuseTruncate(int, off_t)
{
    errno = EIO;
    return -1;
}

// The file's last 40 bytes, its trailer, damaged after no, one or two
// write-backs: the file opens with every frame and the newest tag, and
// takes a later write-back, which is then seen.
TEST(WriteBackOpenDamage, DamagedTrailerShowsTheNewestTags)
{
    struct Damage {
        std::string what;
        std::function<void(Bytes&)> apply;
    };
    std::vector<Damage> damages = {
        {"the offset a block further", [](Bytes& b) { Set64(b, b.size() - 8, ct::le64(b, b.size() - 8) + 4096); }},
        {"the offset zero", [](Bytes& b) { Set64(b, b.size() - 8, 0); }},
    };
    for (size_t i : {0u, 7u, 31u})
        damages.push_back({"signature byte " + std::to_string(i), [i](Bytes& b) { b[b.size() - 40 + i] ^= 0xFF; }});
    for (const int writeBacks : {0, 1, 2}) {
        for (const Damage& d : damages) {
            SCOPED_TRACE(std::to_string(writeBacks) + " write-backs, " + d.what);
            TempPath path("t.vt5");
            History(path, writeBacks);
            if (HasFatalFailure()) return;
            Bytes b = ct::readAll(path.a());
            d.apply(b);
            ct::writeAll(path.a(), b);
            const Opened o = OpenAndRead(path.w(), kAttrs);
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            EXPECT_EQ(o.tags, (Tags{{L"Tag", TagAt(writeBacks)}}));
            ASSERT_EQ(WriteBack(path, {{L"Later", Bytes{4, 2}}}), 0);
            const Opened later = OpenAndRead(path.w(), kAttrs);
            EXPECT_TRUE(later.frames);
            EXPECT_EQ(later.tags, (Tags{{L"Tag", TagAt(writeBacks)}, {L"Later", Bytes{4, 2}}}));
            const Bytes after = ct::readAll(path.a());
            EXPECT_TRUE(after.size() > b.size() && std::equal(b.begin(), b.end(), after.begin())) << "every byte kept";
        }
    }
}

// A write-back through the interface cut short before its map, as a kill
// leaves it: the map's write is refused, and so is every cut of the file,
// so that what it wrote before its map stays.
ssize_t RefuseTheMap(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (count >= 1 && pieces[0].iov_len >= 48 &&
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, ct::kMapName, 32) == 0) {
        errno = EIO;
        return -1;
    }
    return ::pwritev(fd, pieces, count, offset);
}

int RefuseCuts(int fd, off_t length)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && length < st.st_size) {
        errno = EIO;
        return -1;
    }
    return ::ftruncate(fd, length);
}

int WriteBackCutShort(const TempPath& path, const Tags& set)
{
    vt5_wrapper_detail::g_pfnWriteAt = &RefuseTheMap;
    vt5_wrapper_detail::g_pfnTruncate = &RefuseCuts;
    const int r = WriteBack(path, set);
    vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
    vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
    return r;
}

// After two write-backs the last map is damaged in one part: its padding,
// its header, an entry, its last 40 bytes, or the file is cut inside them.
// Read through the interface the file shows the newest tags (a frame whose
// entry was damaged reads a code) or does not open; a write-back cut short
// after the damage changes neither; a later write-back is seen where the
// file shows its newest tags, and finds no file where it does not open,
// which keeps every byte.
TEST(WriteBackOpenDamage, TheLastMapDamagedInAnyPartShowsTheNewestTagsOrNoFile)
{
    struct Row {
        std::string what;
        std::function<void(Bytes&, size_t mapAt)> apply;
        bool opens;               // with the newest tags; else the file does not open
        bool frames = true;       // every frame reads
    };
    const auto frameField = [](const Bytes& b, size_t mapAt) {
        const std::string entry = "ImageDataSeq|0!";
        const auto it = std::search(b.begin() + (std::ptrdiff_t)mapAt, b.end(), entry.begin(), entry.end());
        EXPECT_NE(it, b.end());
        return (size_t)(it - b.begin()) + entry.size();
    };
    std::vector<Row> rows = {
        {"a byte of the padding", [](Bytes& b, size_t) { b[b.size() - 41] = 0x20; }, true},
        {"the frame-0 entry's offset", [&](Bytes& b, size_t m) { Set64(b, frameField(b, m), ct::le64(b, frameField(b, m)) + 4096); },
         true, false},
        {"the frame-0 entry's size", [&](Bytes& b, size_t m) { Set64(b, frameField(b, m) + 8, ct::le64(b, frameField(b, m) + 8) + 1); },
         true, false},
        {"the frame-0 entry's \"!\"", [&](Bytes& b, size_t m) { b[frameField(b, m) - 1] = '#'; }, false},
        {"a signature byte of the last 40", [](Bytes& b, size_t) { b[b.size() - 21] ^= 0xFF; }, true},
        {"the file cut by 8 bytes", [](Bytes& b, size_t) { b.resize(b.size() - 8); }, true},
        {"the file cut by 100 bytes", [](Bytes& b, size_t) { b.resize(b.size() - 100); }, true},
    };
    // Byte 3 of the magic with its low bits changed (all of them changed
    // would be the unfinished mark: a map still being written, which gives
    // the state before it).
    for (const size_t i : {0u, 3u, 4u, 8u, 9u, 15u, 20u})
        rows.push_back({"header byte " + std::to_string(i),
                        [i](Bytes& b, size_t m) { b[m + i] ^= static_cast<unsigned char>(i == 3 ? 0x0F : 0xFF); },
                        false});
    const Tags newest{{L"Tag", TagAt(2)}}, later{{L"Later", Bytes{4, 2}}};
    for (const Row& row : rows) {
        Opened first;
        for (const bool cutShort : {false, true}) {
            SCOPED_TRACE(row.what + (cutShort ? ", then a write-back cut short" : ""));
            TempPath path("m.vt5");
            History(path, 2);
            if (HasFatalFailure()) return;
            Bytes b = ct::readAll(path.a());
            const size_t mapAt = (size_t)ct::le64(b, b.size() - 8);
            row.apply(b, mapAt);
            ct::writeAll(path.a(), b);
            if (cutShort) {
                const int r = WriteBackCutShort(path, {{L"Tag", TagAt(3)}});
                if (row.opens)
                    EXPECT_NE(r, 0);
                else
                    EXPECT_EQ(r, kNotOpened);
            }
            const Bytes left = ct::readAll(path.a());
            if (cutShort && row.opens)
                EXPECT_GT(left.size(), b.size()) << "the write-back cut short left its chunks";
            const Opened o = OpenAndRead(path.w(), kAttrs);
            if (!cutShort)
                first = o;
            EXPECT_EQ(o.open, first.open);
            EXPECT_EQ(o.frames, first.frames);
            EXPECT_EQ(o.tags, first.tags) << "the same as before the write-back cut short";
            EXPECT_EQ(o.open, row.opens);
            if (row.opens) {
                EXPECT_EQ(o.frames, row.frames);
                EXPECT_EQ(o.tags, newest);
            }
            const int r = WriteBack(path, later);
            if (!row.opens) {
                EXPECT_EQ(r, kNotOpened);
                EXPECT_TRUE(ct::readAll(path.a()) == left) << "no byte changed";
                continue;
            }
            EXPECT_EQ(r, 0);
            const Opened seen = OpenAndRead(path.w(), kAttrs);
            EXPECT_EQ(seen.frames, row.frames);
            EXPECT_EQ(seen.tags, (Tags{{L"Tag", TagAt(2)}, {L"Later", Bytes{4, 2}}}));
            const Bytes after = ct::readAll(path.a());
            EXPECT_TRUE(after.size() > b.size() && std::equal(b.begin(), b.end(), after.begin()))
                << "the damaged file as it was, then the write-back";
        }
    }
}

// A write-back after one that died: its open must cut what that one left,
// and the system refuses the cut. The close gives the file code for an end
// that could not be set, the file keeps every byte, and the next
// write-back, the system willing, is seen.
TEST(WriteBackOpenDamage, RefusedCutOfLeftoversGivesTheFileCode)
{
    TempPath path("c.vt5");
    History(path, 1);
    if (HasFatalFailure()) return;
    DieBeforeItsMap(path, 2);
    if (HasFatalFailure()) return;
    const Bytes left = ct::readAll(path.a());
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_NE(h, 0);
    const Bytes later{4, 2};
    ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"Later", later.data(), (int)later.size()), 0);
    vt5_wrapper_detail::g_pfnTruncate = &RefuseTruncate;
    const int closed = Qor_FileClose(h);
    vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
    EXPECT_EQ(closed, -1009);
    EXPECT_TRUE(ct::readAll(path.a()) == left) << "no byte changed";
    ASSERT_EQ(WriteBack(path, {{L"Later", later}}), 0);
    const Opened o = OpenAndRead(path.w(), kAttrs);
    EXPECT_TRUE(o.frames);
    EXPECT_EQ(o.tags, (Tags{{L"Tag", TagAt(1)}, {L"Later", later}}));
}

// A file as an acquisition leaves it: 5 frames through the writing
// interface, then two write-backs of the tag Note. Its chain ends in: the
// tag list, Note's first value, a map, the list, Note's second value, the
// last map.
constexpr u32 kNoteFrames = 5;

Bytes NoteBytes(const char* s) { return Bytes(s, s + std::strlen(s)); }

const Bytes kFirstNote = NoteBytes("v1-first"), kSecondNote = NoteBytes("v2-second-write-back");

void NoteHistory(const TempPath& path)
{
    const int w = Qor_FileOpenForWrite(path.w());
    ASSERT_NE(w, 0);
    for (u32 f = 0; f < kNoteFrames; ++f) {
        PatternPicture p(5, 3);
        p.fill(40 + f);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
    }
    ASSERT_EQ(Close(w), 0);
    ASSERT_EQ(WriteBack(path, {{L"Note", kFirstNote}}), 0);
    ASSERT_EQ(WriteBack(path, {{L"Note", kSecondNote}}), 0);
}

// What a read handle shows of such a file: whether it opened, whether its
// 5 frames read as written, and its tags.
Opened ShowNotes(const TempPath& path)
{
    Opened o;
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return o;
    o.open = true;
    o.frames = true;
    for (u32 f = 0; f < kNoteFrames && o.frames; ++f) {
        PatternPicture want(5, 3), got(5, 3);
        want.fill(40 + f);
        double info[4];
        o.frames = Qor_FileGetImageData(h, f, &got.p, info) == 0 && got.rows() == want.rows();
    }
    o.tags = HandleTags(h);
    Qor_FileClose(h);
    return o;
}

// The end of the last map's entries in such a file: its mark, the map
// signature and the map's offset, found after the map's header.
size_t MarkOfLastMap(const Bytes& b)
{
    const u64 mapAt = ct::le64(b, b.size() - 8);
    Bytes mark(ct::kMapSig, ct::kMapSig + 32);
    for (int i = 0; i < 8; ++i) mark.push_back((unsigned char)(mapAt >> (8 * i)));
    const auto it = std::search(b.begin() + (std::ptrdiff_t)mapAt + 48, b.end(), mark.begin(), mark.end());
    EXPECT_NE(it, b.end());
    return (size_t)(it - b.begin());
}

// The end of the Note file's last map: the file cut after the mark (at
// its end, in the padding, in the last 40 bytes), the mark damaged (each
// byte changed, a spread of them), and zeros where the mark goes, as a
// write torn there leaves them (with and without the map's end after
// them). A read handle shows the newest Note where the map's entries and
// mark are whole; where the mark is damaged it shows the newest Note or
// does not open, never the first Note; zeros in the mark's place show the
// first Note. A write-back on a file that opens is seen after it with
// every byte of the file before it kept; one on a file that does not open
// changes no byte.
TEST(WriteBackOpenDamage, TheLastMapsEndMarkDecidesBetweenNewestStateCodeAndOlderState)
{
    enum class Gives { kNewest, kNewestOrNone, kFirst };
    struct Row {
        std::string what;
        std::function<void(Bytes&, size_t mark)> apply;
        Gives gives;
    };
    const auto cutBy = [](size_t n) { return [n](Bytes& b, size_t) { b.resize(b.size() - n); }; };
    std::vector<Row> rows = {
        {"the file cut at the end of the mark", [](Bytes& b, size_t m) { b.resize(m + 40); }, Gives::kNewest},
        {"the file cut by 8 bytes", cutBy(8), Gives::kNewest},
        {"the file cut by 40 bytes", cutBy(40), Gives::kNewest},
        {"the file cut by 2 KiB", cutBy(2048), Gives::kNewest},
    };
    for (const size_t after : {8u, 40u, 2048u})
        rows.push_back({"the file cut " + std::to_string(after) + " bytes after the mark",
                        [after](Bytes& b, size_t m) { b.resize(m + 40 + after); }, Gives::kNewest});
    rows.insert(rows.end(), {
        {"a spread of the mark's bytes changed",
         [](Bytes& b, size_t m) {
             for (size_t i : {0u, 9u, 21u, 31u, 33u, 39u}) b[m + i] = 'x';
         },
         Gives::kNewestOrNone},
        {"the mark zeros, the map's end whole",
         [](Bytes& b, size_t m) { std::fill(b.begin() + (std::ptrdiff_t)m, b.begin() + (std::ptrdiff_t)m + 40, 0); },
         Gives::kFirst},
        {"the mark and all after it zeros (a torn write)",
         [](Bytes& b, size_t m) { std::fill(b.begin() + (std::ptrdiff_t)m, b.end(), 0); }, Gives::kFirst},
    });
    for (size_t i = 0; i < 40; ++i)
        rows.push_back({"mark byte " + std::to_string(i) + " changed",
                        [i](Bytes& b, size_t m) { b[m + i] = (unsigned char)(b[m + i] ^ 0x5A); }, Gives::kNewestOrNone});

    TempPath whole("n.vt5");
    NoteHistory(whole);
    if (HasFatalFailure()) return;
    const Bytes fixture = ct::readAll(whole.a());
    const size_t mark = MarkOfLastMap(fixture);
    ASSERT_GT(fixture.size() - 40 - (mark + 40), 2048u) << "padding enough for a cut 2 KiB after the mark";
    ASSERT_EQ(ShowNotes(whole).tags, (Tags{{L"Note", kSecondNote}}));
    const Bytes later{4, 2};
    // Each row on its own: a fatal failure ends that row only.
    const auto check = [&](const Row& row) {
        SCOPED_TRACE(row.what);
        TempPath path("d.vt5");
        Bytes b = fixture;
        row.apply(b, mark);
        ASSERT_NE(b, fixture);
        ct::writeAll(path.a(), b);
        const Opened o = ShowNotes(path);
        if (row.gives == Gives::kFirst) {
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            EXPECT_EQ(o.tags, (Tags{{L"Note", kFirstNote}}));
            return;
        }
        if (o.open || row.gives == Gives::kNewest) {
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            EXPECT_EQ(o.tags, (Tags{{L"Note", kSecondNote}})) << "never the first Note in silence";
        }
        const int r = WriteBack(path, {{L"Later", later}});
        const Bytes after = ct::readAll(path.a());
        if (!o.open) {
            EXPECT_EQ(r, kNotOpened);
            EXPECT_TRUE(after == b) << "no byte changed";
            return;
        }
        EXPECT_EQ(r, 0);
        EXPECT_TRUE(after.size() > b.size() && std::equal(b.begin(), b.end(), after.begin()))
            << "the file as it was, then the write-back";
        const Opened seen = ShowNotes(path);
        ASSERT_TRUE(seen.open);
        EXPECT_TRUE(seen.frames);
        EXPECT_EQ(seen.tags, (Tags{{L"Note", kSecondNote}, {L"Later", later}}));
    };
    for (const Row& row : rows)
        check(row);
}

}  // namespace

}  // namespace writeback_open_damage_test
