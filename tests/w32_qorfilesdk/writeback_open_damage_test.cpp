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
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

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

// A file of kAttrs's frames whose writer set `tags`.
void Tagged(const TempPath& path, const Tags& tags)
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = tags;
    WriteFile(path, spec);
}

// A file with the tag at version 0, then `writeBacks` write-backs of its
// next versions.
void History(const TempPath& path, int writeBacks)
{
    Tagged(path, {{L"Tag", TagAt(0)}});
    if (::testing::Test::HasFatalFailure()) return;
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
// does not open, never the first Note; zeros from the mark's place to the
// end show the first Note (a write torn there), zeros in the mark's place
// with the map's end whole do not. A write-back on a file that opens is seen after it with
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
         Gives::kNewestOrNone},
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


// Where a chunk starts in a file, as its map names it.
u64 ChunkAt(const TempPath& path, const std::wstring& tag)
{
    CKzFileChunker c;
    CKzStringA v;
    SKzChunkMapMember m{0, 0};
    EXPECT_EQ(c.Initialize_File(path.w(), true, true, v), 0);
    EXPECT_TRUE(c.GetMapMember(vt5names::Custom(vt5names::kCustomData, tag.c_str()).c_str(), m));
    c.Finalize();
    return m.uiOffset;
}

// What an open of a damaged file may show: never an older state than the
// newest it held, or the older state because what follows it is what a
// write-back cut short leaves.
enum class May { kNewestOrNone, kFirst };

// Opens the damaged bytes b of the Note file: a read handle shows the
// newest Note or no file, never the first Note; a file that does not open
// takes no write-back and keeps every byte. A cut-short write-back's file
// shows the first Note, and a write-back into it is seen after it.
void ExpectNoOlderStateInSilence(const Bytes& b, May may)
{
    TempPath path("d.vt5");
    ct::writeAll(path.a(), b);
    const Opened o = ShowNotes(path);
    if (may == May::kFirst) {
        ASSERT_TRUE(o.open);
        EXPECT_TRUE(o.frames);
        EXPECT_EQ(o.tags, (Tags{{L"Note", kFirstNote}}));
        const Bytes later{7, 7, 7};
        ASSERT_EQ(WriteBack(path, {{L"Later", later}}), 0);
        const Opened seen = ShowNotes(path);
        EXPECT_TRUE(seen.frames);
        EXPECT_EQ(seen.tags, (Tags{{L"Note", kFirstNote}, {L"Later", later}}));
        return;
    }
    if (o.open) {
        EXPECT_TRUE(o.frames);
        EXPECT_EQ(o.tags, (Tags{{L"Note", kSecondNote}})) << "never the first Note in silence";
        return;
    }
    EXPECT_EQ(WriteBack(path, {{L"Later", Bytes{1}}}), kNotOpened);
    EXPECT_TRUE(ct::readAll(path.a()) == b) << "no byte changed";
}

// The Note file after two write-backs, its last map (map 3) and Note's
// second chunk damaged so that what follows map 2 is not what a write-back
// cut short leaves: the end mark's first byte changed into a name's (file
// whole, or cut 8 bytes after the mark, where no trailer tells the map),
// each bit of the mark's offset, the second Note's magic with bytes of the
// mark changed, and the one-block map's magic turned into the unfinished
// mark (such a map goes down in one write, so none is left unfinished).
// None shows the first Note. The shapes a write-back cut short does leave
// (killed before its map, its map torn inside its entries or in its mark,
// the file grown a block past it) show the first Note and take a
// write-back.
TEST(WriteBackOpenDamage, AnOlderStateOnlyWhereACutShortWriteLeftIt)
{
    TempPath whole("n.vt5");
    NoteHistory(whole);
    if (HasFatalFailure()) return;
    const Bytes fixture = ct::readAll(whole.a());
    const size_t mark = MarkOfLastMap(fixture);
    const size_t mapAt = (size_t)ct::le64(fixture, fixture.size() - 8);
    const size_t noteAt = (size_t)ChunkAt(whole, L"Note");
    ASSERT_EQ(fixture.size() - mapAt, 4096u) << "map 3 is one block";
    ASSERT_LT(noteAt, mapAt);
    ASSERT_EQ(ShowNotes(whole).tags, (Tags{{L"Note", kSecondNote}}));
    struct Row {
        std::string what;
        std::function<void(Bytes&)> apply;
        May may;
    };
    std::vector<Row> rows;
    for (const unsigned char first : {(unsigned char)0x0C, (unsigned char)'A', (unsigned char)0x00, (unsigned char)0xFF})
        for (const bool cut : {false, true})
            rows.push_back({"the mark's first byte " + std::to_string(first) + (cut ? ", cut 8 B after the mark" : ""),
                            [=](Bytes& b) {
                                b[mark] = first;
                                if (cut) b.resize(mark + 48);
                            },
                            May::kNewestOrNone});
    for (size_t bit = 0; bit < 64; ++bit)
        rows.push_back({"bit " + std::to_string(bit) + " of the mark's offset",
                        [=](Bytes& b) { b[mark + 32 + bit / 8] ^= (unsigned char)(1u << (bit % 8)); },
                        May::kNewestOrNone});
    for (const size_t changed : {1u, 5u})
        rows.push_back({"Note v2's magic and " + std::to_string(changed) + " bytes of the mark",
                        [=](Bytes& b) {
                            b[noteAt] ^= 0xFF;
                            for (size_t i = 0; i < changed; ++i) b[mark + 3 + 7 * i] ^= 0x21;
                        },
                        May::kNewestOrNone});
    rows.push_back({"the one-block map under the unfinished mark", [=](Bytes& b) { b[mapAt + 3] = 0xF5; },
                    May::kNewestOrNone});
    // What a write-back cut short leaves: its map's bytes from a point on
    // not written yet (zeros), the file grown a block past the map.
    const auto tornFrom = [=](size_t from) {
        return [=](Bytes& b) {
            b.resize(mapAt + 4096 + 4096);
            std::fill(b.begin() + (std::ptrdiff_t)from, b.end(), 0);
        };
    };
    rows.push_back({"killed before its map", tornFrom(mapAt), May::kFirst});
    for (const size_t k : {1u, 20u})
        rows.push_back({"torn " + std::to_string(k) + " bytes into its entries", tornFrom(mapAt + 48 + k), May::kFirst});
    for (const size_t k : {0u, 7u, 31u, 32u})
        rows.push_back({"torn " + std::to_string(k) + " bytes into its mark", tornFrom(mark + k), May::kFirst});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes b = fixture;
        row.apply(b);
        ASSERT_NE(b, fixture);
        ExpectNoOlderStateInSilence(b, row.may);
    }
}

// A write-back of 300 tags, the header of the 10th, 280th or last of them
// claiming past the end of the file (its data length's top byte changed),
// the file cut 8 bytes after the last map's mark: the damage lies past
// every bound on the chunks judged, and the open shows no state without
// the 300 tags: the last map names the damaged chunk and gives its extent,
// so its state shows.
TEST(WriteBackOpenDamage, DamageFarAfterTheLastGoodMapRefusesTheOlderState)
{
    TempPath whole("many.vt5");
    Tagged(whole, {{L"Tag", TagAt(0)}});
    if (HasFatalFailure()) return;
    Tags many;
    for (int i = 0; i < 300; ++i) {
        wchar_t name[16];
        std::swprintf(name, 16, L"T%03d", i);
        many[name] = Bytes(10, (unsigned char)i);
    }
    ASSERT_EQ(WriteBack(whole, many), 0);
    const Bytes fixture = ct::readAll(whole.a());
    // The tags' chunks in file order.
    std::vector<u64> at;
    for (const auto& [name, bytes] : many) at.push_back(ChunkAt(whole, name));
    std::sort(at.begin(), at.end());
    const size_t mark = MarkOfLastMap(fixture);
    for (const size_t nth : {10u, 280u, 300u}) {
        SCOPED_TRACE("the header of tag chunk " + std::to_string(nth));
        Bytes b = fixture;
        b[(size_t)at[nth - 1] + 15] ^= 0x40;
        b.resize(mark + 48);
        TempPath path("d.vt5");
        ct::writeAll(path.a(), b);
        // The newest map names the damaged chunk: the open shows every tag
        // but that one with its value (more than a C record of tags holds).
        bool open = false;
        if (const int h = Qor_FileOpenForRead(path.w())) {
            open = true;
            int shown = 0;
            for (const auto& [name, bytes] : many) {
                Bytes v(16, 0);
                const unsigned n = Qor_FileGetCustomDataTag(h, name.c_str(), nullptr);
                if (n == bytes.size() && Qor_FileGetCustomDataTag(h, name.c_str(), v.data()) == n &&
                    std::equal(bytes.begin(), bytes.end(), v.begin()))
                    ++shown;
            }
            EXPECT_EQ(shown, 299) << "every tag but the damaged one";
            Qor_FileClose(h);
        }
        EXPECT_TRUE(open);
        EXPECT_EQ(WriteBack(path, {{L"Later", Bytes{1}}}), 0);
    }
}

// The bytes this thread has read from files so far.
bool BytesRead(u64& n)
{
    FILE* io = std::fopen("/proc/thread-self/io", "r");
    if (!io) return false;
    char key[32];
    unsigned long long v = 0;
    bool found = false;
    while (!found && std::fscanf(io, "%31s %llu", key, &v) == 2) found = std::strcmp(key, "rchar:") == 0;
    std::fclose(io);
    n = v;
    return found;
}

// A refused open looks at the file once: a big tag's magic damaged after
// its write-back, the file cut inside the last map's mark (no whole map
// names the tag). The open reads at most the file's length and its map,
// and no more once asked again.
TEST(WriteBackOpenDamage, ARefusedOpenReadsTheFileOnce)
{
    u64 probe = 0;
    if (!BytesRead(probe)) GTEST_SKIP() << "the system keeps no count of the bytes read";
    TempPath whole("big.vt5");
    Tagged(whole, {{L"Tag", TagAt(0)}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(WriteBack(whole, {{L"Big", ct::pattern(24u << 20, 3)}}), 0);
    Bytes b = ct::readAll(whole.a());
    const size_t mapAt = (size_t)ct::le64(b, b.size() - 8);
    b[(size_t)ChunkAt(whole, L"Big")] ^= 0xFF;
    b.resize(MarkOfLastMap(b) + 20);
    TempPath path("d.vt5");
    ct::writeAll(path.a(), b);
    for (int open = 0; open < 2; ++open) {
        u64 before = 0, after = 0;
        ASSERT_TRUE(BytesRead(before));
        const int h = Qor_FileOpenForRead(path.w());
        ASSERT_TRUE(BytesRead(after));
        EXPECT_EQ(h, 0);
        if (h) Qor_FileClose(h);
        EXPECT_LE(after - before, b.size() + (b.size() - mapAt)) << "bytes read by the refused open";
    }
}

// An open that shows the file reads it about once: a big tag's magic
// damaged after its write-back, the file cut after the last map's mark
// (the map names the tag and gives its extent). The handle shows the file
// without the tag's bytes, and its open reads at most 1.3 times the file.
TEST(WriteBackOpenDamage, AnOpenPastADamagedTagReadsTheFileOnce)
{
    u64 probe = 0;
    if (!BytesRead(probe)) GTEST_SKIP() << "the system keeps no count of the bytes read";
    TempPath whole("big.vt5");
    Tagged(whole, {{L"Tag", TagAt(0)}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(WriteBack(whole, {{L"Big", ct::pattern(12u << 20, 3)}}), 0);
    Bytes b = ct::readAll(whole.a());
    b[(size_t)ChunkAt(whole, L"Big")] ^= 0xFF;
    b.resize(MarkOfLastMap(b) + 40);
    TempPath path("d.vt5");
    ct::writeAll(path.a(), b);
    u64 before = 0, after = 0;
    ASSERT_TRUE(BytesRead(before));
    const int h = Qor_FileOpenForRead(path.w());
    ASSERT_TRUE(BytesRead(after));
    ASSERT_NE(h, 0);
    EXPECT_EQ(Qor_FileGetCustomDataTag(h, L"Big", nullptr), 0u);
    Bytes tag(64, 0);
    EXPECT_EQ(Qor_FileGetCustomDataTag(h, L"Tag", tag.data()), TagAt(0).size());
    Qor_FileClose(h);
    EXPECT_LE(after - before, b.size() * 13 / 10) << "bytes read by the open of " << b.size();
}

// A tag's data length lowered by whole blocks: where the tag's value is
// whole blocks, its name field fills a block, and the entry's length then
// equals the whole chunk's by the lowered header (as a rebuilt map gives
// lengths). A read handle serves the tag with its bytes or with none,
// never with the start of its value: a plain tag, and one holding a whole
// VT5 file, whose own headers and map lie on the blocks the lowered length
// leads to.
TEST(WriteBackOpenDamage, ATagsLengthLoweredByBlocksServesNoPrefix)
{
    TempPath innerPath("inner.vt5");
    Tagged(innerPath, {{L"In", TagAt(1)}});
    if (HasFatalFailure()) return;
    const Bytes inner = ct::readAll(innerPath.a());
    ASSERT_EQ(inner.size() % 4096, 0u);
    const Bytes plain = ct::pattern(3 * 4096, 5);
    TempPath whole("w.vt5");
    const Tags written{{L"Inner", inner}, {L"Plain", plain}, {L"Tag", TagAt(0)}};
    Tagged(whole, written);
    if (HasFatalFailure()) return;
    const Bytes fixture = ct::readAll(whole.a());
    for (const std::wstring tag : {L"Inner", L"Plain"})
        for (const u64 blocks : {1u, 2u}) {
            SCOPED_TRACE(std::string(tag.begin(), tag.end()) + " lowered by " + std::to_string(blocks) + " blocks");
            Bytes b = fixture;
            const size_t at = (size_t)ChunkAt(whole, tag);
            ASSERT_EQ(ct::le32(b, at + 4) % 4096, 4080u) << "the name field fills a block";
            Set64(b, at + 8, ct::le64(b, at + 8) - blocks * 4096);
            TempPath path("d.vt5");
            ct::writeAll(path.a(), b);
            const Opened o = OpenAndRead(path.w(), kAttrs);
            ASSERT_TRUE(o.open);
            EXPECT_TRUE(o.frames);
            for (const auto& [name, value] : o.tags) {
                const auto it = written.find(name);
                ASSERT_NE(it, written.end());
                if (name == tag)
                    EXPECT_TRUE(value.empty()) << "served with " << value.size() << " bytes";
                else
                    EXPECT_EQ(value, it->second);
            }
        }
}
}  // namespace

}  // namespace writeback_open_damage_test
