// The repair of a file whose last chunks are damaged: a finished file that
// took two write-backs of the same tag, with one byte of the last tag chunk's
// header, of the last map's header or of the mark that ends the map's
// entries damaged, and the file cut after that mark or not. The repair never
// writes over bytes it cannot read (they are in the file afterwards, byte
// for byte), and it either gives the newest state (the second value of the
// tag) or a code that is not 0 with what it could not file told; never 0
// with the older value. A map torn before its mark (zeros where the mark
// goes) is no damage: the older state, the later copy told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "repair_test_support.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace repair_damage_test {

using namespace ct;
using namespace rt;

namespace {

// Whether the file opens, and its tag Note as an open reads it.
struct Seen {
    bool open = false;
    bool hasNote = false;
    Bytes note;
};

Seen look(const std::string& path)
{
    Seen s;
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return s;
    s.open = true;
    const capitest::Tags tags = capitest::HandleTags(h);
    Qor_FileClose(h);
    const auto it = tags.find(L"Note");
    if (it != tags.end()) {
        s.hasNote = true;
        s.note = it->second;
    }
    return s;
}


bool told(const CKzFileChunker::SRepairReport& r) { return !r.aUnread.empty() || r.uiLeftOut != 0; }

// The bytes as a new file at path: a file cut to nothing and written again
// is flushed to the disk at its close by some file systems, which a table of
// many rows would wait for.
void put(const std::string& path, const Bytes& b)
{
    std::remove(path.c_str());
    writeAll(path, b);
}

class RepairDamageTest : public TempDirTest {};

// The files of a long table need not reach the disk: syncs do nothing for
// the life of the object, so that the table waits for no disk.
int noSync(int) { return 0; }

struct NoSyncs {
    NoSyncs() : saved(vt5_wrapper_detail::g_pfnSync) { vt5_wrapper_detail::g_pfnSync = &noSync; }
    ~NoSyncs() { vt5_wrapper_detail::g_pfnSync = saved; }
    NoSyncs(const NoSyncs&) = delete;
    NoSyncs& operator=(const NoSyncs&) = delete;
    vt5_wrapper_detail::SyncFn saved;
};

// Where a byte is damaged: in the last Note chunk's header or name, in the
// last frame's header,
// last map's header or name, or in the mark that ends the map's entries
// (counted from the mark's start); and how far past that mark the file is
// cut (0: not cut). kTorn: the map torn before its mark (zeros from the
// mark on, as the growth made them), which is no damage: the state before.
enum Where { kNote, kFrame, kMap, kMark, kTorn };

struct Case {
    const char* what;
    Where where;
    int byte;  // -1: nothing damaged
    uint64_t cutAfterMark;
};

TEST_F(RepairDamageTest, BytesTheRepairCannotReadStayAndTheNewestStateOrACodeComesBack)
{
    const std::string p = path("n.vt5");
    const Bytes whole = fixture(p);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> links = chainOf(whole);
    ASSERT_GE(links.size(), 6u);
    // The last Note chunk, the last map.
    const Link map = links.back();
    ASSERT_EQ(map.name, kMapName);
    ASSERT_EQ(map.end, whole.size());
    Link note{0, 0, ""}, firstNote{0, 0, ""};
    for (const Link& l : links)
        if (l.name.find("Note") != std::string::npos) {
            if (note.end == 0)
                firstNote = l;
            note = l;
        }
    ASSERT_NE(note.end, 0u);
    ASSERT_LT(note.at, map.at);
    // The last frame.
    Link frame{0, 0, ""};
    for (const Link& l : links)
        if (l.name.rfind("ImageDataSeq|", 0) == 0)
            frame = l;
    ASSERT_NE(frame.end, 0u);
    // The mark that ends the map's entries: the map signature and the map's offset.
    const uint64_t mark = markOf(whole, map);
    ASSERT_NE(mark, 0u);

    const Case cases[] = {
        {"nothing damaged, cut 8 bytes after the mark", kMark, -1, 8},
        {"nothing damaged, cut 40 bytes after the mark", kMark, -1, 40},
        {"nothing damaged, cut 2 KiB after the mark", kMark, -1, 2048},
        {"the Note's magic", kNote, 0, 0},
        {"the Note's magic, last byte", kNote, 3, 0},
        {"the Note's name field length, high byte", kNote, 7, 0},
        {"the Note's data length, a block byte", kNote, 9, 0},
        {"the Note's data length, high byte", kNote, 15, 0},
        {"the Note's name field length, low byte", kNote, 4, 0},
        {"the Note's name field length, a higher byte", kNote, 5, 0},
        {"the Note's data length, low byte", kNote, 8, 0},
        {"the Note's name, a letter", kNote, 28, 0},
        {"the Note's name, its '!'", kNote, 31, 0},
        {"the Note's magic, the map cut 40 bytes after its mark", kNote, 0, 40},
        {"the Note's data length, the map cut 2 KiB after its mark", kNote, 15, 2048},
        {"the Note's name, the map cut 2 KiB after its mark", kNote, 28, 2048},
        {"the Note's name field length, low byte, the map cut 40 bytes after its mark", kNote, 4, 40},
        {"the last frame's name field length, low byte", kFrame, 4, 0},
        {"the map's magic", kMap, 0, 0},
        {"the map's magic, last byte", kMap, 3, 0},
        {"the map's name field length", kMap, 4, 0},
        {"the map's data length", kMap, 8, 0},
        {"the map's data length, high byte", kMap, 15, 0},
        {"the map's name, first character", kMap, 16, 0},
        {"the map's name, its '!'", kMap, 47, 0},
        {"the map's magic, cut 8 bytes after its mark", kMap, 0, 8},
        {"the map's name, cut 2 KiB after its mark", kMap, 30, 2048},
        {"the mark's signature, first character", kMark, 0, 0},
        {"the mark's signature, its '!'", kMark, 31, 0},
        {"the mark's offset, low byte", kMark, 32, 0},
        {"the mark's signature, cut 40 bytes after it", kMark, 5, 40},
        {"a map torn before its mark", kTorn, -1, 0},
        {"a map torn before its mark, cut 40 bytes after it", kTorn, -1, 40},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = whole;
        uint64_t at = 0;
        if (tc.byte >= 0) {
            at = (tc.where == kNote    ? note.at
                  : tc.where == kFrame ? frame.at
                  : tc.where == kMap   ? map.at
                                       : mark) +
                 static_cast<uint64_t>(tc.byte);
            f[at] ^= 0x5A;
        }
        if (tc.where == kTorn)
            std::fill(f.begin() + static_cast<std::ptrdiff_t>(mark), f.end(), 0);
        if (tc.cutAfterMark)
            f.resize(mark + 40 + tc.cutAfterMark);
        writeAll(p, f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        const Bytes after = readAll(p);
        if (tc.where == kTorn) {
            // The older state, and the later Note, which no whole map names, told.
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_NE(report.uiLeftOut, 0u);
            const Seen s = look(p);
            EXPECT_TRUE(s.open && s.hasNote && s.note == kFirst);
            continue;
        }
        // The damaged chunk, and the map after it, are in the file as they were.
        const bool inChunk = tc.where == kNote || tc.where == kFrame;
        const Link& chunk = tc.where == kFrame ? frame : note;
        const uint64_t from = inChunk ? chunk.at : map.at;
        EXPECT_GE(after.size(), f.size()) << "cut before bytes the repair cannot read (code " << code << ")";
        if (after.size() >= f.size())
            EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(from), f.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(from)))
            << "written over bytes the repair cannot read (code " << code << ")";
        // A second run finds nothing more to write.
        {
            CKzFileChunker::SRepairReport again;
            const int second = repair(p, again);
            EXPECT_FALSE(again.bWritten) << "a second run wrote (" << second << ")";
            EXPECT_TRUE(readAll(p) == after) << "a second run changed the file";
        }
        const Seen s = look(p);
        if (code == 0) {
            EXPECT_TRUE(s.open);
            EXPECT_TRUE(s.hasNote && s.note == kSecond) << "0 with an older state";
        } else {
            EXPECT_TRUE(told(report)) << "code " << code << " without telling what was left out";
            EXPECT_NE(code, KZ_ERR_FAILED) << "nothing to repair, with a damaged chunk";
        }
        // The last map's entries and mark are there, and every chunk it
        // names reads: it is the state, whatever its header, its mark or
        // the cut after the mark.
        if (!inChunk)
            EXPECT_EQ(code, 0) << "the newest state is in the file";
        // A damaged Note or frame header: the newest map names it there,
        // with its data length, and it is told as a chunk that does not read.
        if (inChunk) {
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            const uint64_t length = le64(whole, chunk.at + 8);
            const auto told = std::find_if(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
                return u.sName == chunk.name && u.uiOffset == chunk.at && u.uiSize == length;
            });
            ASSERT_NE(told, report.aUnread.end()) << "the chunk that does not read is not told";
            // Where a new map is written, the older Note an open then reads
            // is told as filed in its place, and only then.
            if (tc.where == kNote && report.bWritten) {
                const bool older = s.hasNote && s.note == kFirst;
                EXPECT_EQ(told->uiOlderOffset, older ? firstNote.at : CKzFileChunker::SRepairChunk::kNoOlder)
                    << "the older state in silence";
            }
        }
    }
}

// The last chunks judged once. The fixture's last map with its end mark
// garbled (1 to 40 of its 40 bytes changed), or one bit or one byte of a
// header field of the last map, of the last list of tags (the chunk just
// before that map) or of the last Note chunk damaged, each with the file
// cut 8 bytes, 40 bytes or 2 KiB after the mark or not; and the map torn
// before or inside its mark (zeros from the mark on, or the mark's first
// bytes then zeros). The read open, a write-back and the repair give one
// answer per file: the newest state (Note as its second write-back left
// it), or a code from the open and the write-back where the repair then
// files the newest state (a damaged map: its entries are whole) or tells
// the chunk that does not read (a damaged list or Note); never the older
// state in silence, never other bytes. A torn map is no damage: the older
// state, the later Note told by the repair. Every byte the repair cannot
// read is in the file after it, and a second plain repair writes nothing.
TEST_F(RepairDamageTest, TheOpenTheWriteBackAndTheRepairJudgeTheLastMapAlike)
{
    const std::string base = path("base.vt5");
    const Bytes whole = fixture(base);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> links = chainOf(whole);
    const Link map = links.back();
    ASSERT_EQ(map.name, kMapName);
    ASSERT_EQ(map.end, whole.size());
    // The chain ends in Note (first), the list, a map, Note (second), the
    // list, the map.
    ASSERT_GE(links.size(), 7u);
    const Link list = links[links.size() - 2], note = links[links.size() - 3];
    const Link firstNote = links[links.size() - 6];
    ASSERT_EQ(list.name, "CustomData|QorApi_CustomData!");
    ASSERT_EQ(note.name, "CustomData|Note!");
    ASSERT_EQ(firstNote.name, note.name);
    ASSERT_EQ(links[links.size() - 4].name, kMapName);
    uint64_t mark = 0;
    for (uint64_t pos = map.at + 48; pos + 40 <= whole.size() - 40; ++pos)
        if (text(whole, pos, 32) == kMapSig && le64(whole, pos + 32) == map.at) {
            mark = pos;
            break;
        }
    ASSERT_NE(mark, 0u);
    ASSERT_GT(whole.size() - 40 - (mark + 40), 2048u) << "padding enough for a cut 2 KiB after the mark";

    // The mark's last byte that is not zero (its offset's high bytes are):
    // a tear after it leaves the mark whole.
    int lastNonZero = 39;
    while (whole[mark + static_cast<uint64_t>(lastNonZero)] == 0)
        --lastNonZero;
    ASSERT_GT(lastNonZero, 32);

    enum Shape { kGarbled, kHeader, kTornZeros, kTornPrefix };
    struct Row {
        std::string what;
        Shape shape;
        int n;  // bytes of the mark changed; the header byte; the mark's bytes kept
        uint64_t cut;
        const Link* chunk = nullptr;  // the chunk whose header byte is damaged
        unsigned char flip = 0;       // what that byte is XORed with
    };
    // The header's fields: the magic (its first and last byte), the name
    // field length (its low byte: the data moves by a byte; the next: by
    // 256), the data length (its low byte, the byte of whole blocks, the
    // high byte), the name (a letter, a space of the map's, its "!").
    const struct {
        const Link* chunk;
        const char* what;
        std::vector<int> bytes;
    } headers[] = {
        {&map, "the map's", {0, 3, 4, 5, 8, 9, 15, 16, 19, 30, 47}},
        {&list, "the last list's", {0, 3, 4, 5, 8, 9, 15, 16, 27, 44}},
        {&note, "the last Note's", {0, 3, 4, 5, 8, 9, 15, 16, 28, 31}},
    };
    std::vector<Row> rows;
    for (const uint64_t cut : {uint64_t(0), uint64_t(8), uint64_t(40), uint64_t(2048)}) {
        const std::string after = cut ? ", the file cut " + std::to_string(cut) + " bytes after the mark" : "";
        for (const int k : {1, 4, 5, 10, 11, 20, 40})
            rows.push_back({std::to_string(k) + " of the mark's bytes changed" + after, kGarbled, k, cut});
        for (const auto& h : headers)
            for (const int b : h.bytes)
                for (const unsigned char flip : {0x01, 0x5A})
                    rows.push_back({std::string(h.what) + " header byte " + std::to_string(b) +
                                        (flip == 0x01 ? ", one bit" : ", one byte") + after,
                                    kHeader, b, cut, h.chunk, flip});
        rows.push_back({"zeros from the mark on" + after, kTornZeros, 0, cut});
        for (const int k : {1, 8, 31, 32, lastNonZero})
            rows.push_back({"the mark's first " + std::to_string(k) + " bytes, then zeros" + after, kTornPrefix, k, cut});
    }

    // Nothing here asks whether bytes reach the disk: the syncs of the
    // repairs and write-backs are skipped, which keeps the table fast.
    const ct::NoDiskSyncs noSyncs;
    const std::string p = path("n.vt5");
    const Bytes later = {4, 2};
    uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 16;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes f = whole;
        switch (row.shape) {
        case kGarbled: {
            // k distinct places, each given another byte that is not zero
            // (zeros at the mark's end could make it a torn one).
            std::vector<int> places(40);
            for (int i = 0; i < 40; ++i)
                places[static_cast<size_t>(i)] = i;
            for (int i = 39; i > 0; --i)
                std::swap(places[static_cast<size_t>(i)], places[next() % static_cast<uint32_t>(i + 1)]);
            for (int i = 0; i < row.n; ++i) {
                unsigned char& b = f[mark + static_cast<uint64_t>(places[static_cast<size_t>(i)])];
                const unsigned char was = b;
                do
                    b = static_cast<unsigned char>(next());
                while (b == was || b == 0);
            }
            break;
        }
        case kHeader:
            f[row.chunk->at + static_cast<uint64_t>(row.n)] ^= row.flip;
            break;
        case kTornZeros:
            std::fill(f.begin() + static_cast<std::ptrdiff_t>(mark), f.end(), 0);
            break;
        case kTornPrefix:
            std::fill(f.begin() + static_cast<std::ptrdiff_t>(mark) + row.n, f.end(), 0);
            break;
        }
        if (row.cut)
            f.resize(mark + 40 + row.cut);
        const bool torn = row.shape == kTornZeros || row.shape == kTornPrefix;
        // A damaged list or Note under a map that is the state.
        const Link* damaged = row.shape == kHeader && row.chunk != &map ? row.chunk : nullptr;

        // The read open: the newest state or a code (the map missing; the
        // damaged Note, or every tag of a damaged list, not served), never
        // the older state but for a torn map.
        put(p, f);
        const Seen opened = look(p);
        if (torn) {
            EXPECT_TRUE(opened.open && opened.hasNote && opened.note == kFirst) << "a torn map: the older state";
        } else if (damaged && opened.open) {
            if (opened.hasNote)
                EXPECT_TRUE(opened.note.empty() || opened.note == kSecond)
                    << "Note served with " << opened.note.size() << " other bytes";
        } else if (opened.open) {
            EXPECT_TRUE(opened.hasNote && opened.note == kSecond) << "an older state in silence";
        } else {
            CKzFileChunker r;
            CKzStringA v;
            EXPECT_EQ(r.Initialize_File(widen(p).c_str(), true, true, v), KZ_ERR_NOT_FOUND);
            EXPECT_TRUE(r.IsMapMissing());
            r.Finalize();
        }
        // A write-back: a writable open of the container, and a read handle
        // that sets a tag and closes. Where the open refuses, both refuse
        // (-9) and no byte changes; where it shows the newest state, the
        // write-back is seen after it. A torn map that ends the file was not
        // left by a write-back cut short (whose file grows ahead of what it
        // writes): a write-back there is refused, or seen after the older
        // state. A damaged list refuses the write-back (-9): the file needs
        // the repair first, and a list written without the tags the damaged
        // one names would hide the damage from it. A damaged Note, which
        // this write-back does not set, refuses nothing: the new map names
        // it where the old one did, and the repair finds it there as before
        // (a write-back then reads no tag the file lists).
        int writable = 0;
        {
            CKzFileChunker w;
            CKzStringA v;
            writable = w.Initialize_File(widen(p).c_str(), false, true, v);
            w.Finalize();
        }
        if (!opened.open)
            EXPECT_EQ(writable, KZ_ERR_FAILED) << "a writable open where the read open refuses";
        else if (!torn)
            EXPECT_EQ(writable, 0);
        put(p, f);
        const int h = Qor_FileOpenForRead(widen(p).c_str());
        EXPECT_EQ(h != 0, opened.open);
        int closed = KZ_ERR_FAILED;
        if (h != 0) {
            EXPECT_EQ(Qor_FileSetCustomDataTag(h, L"Later", later.data(), static_cast<int>(later.size())), 0);
            closed = Qor_FileClose(h);
            if (damaged == &list)
                EXPECT_EQ(closed, KZ_ERR_FAILED) << "a write-back over a damaged " << damaged->name;
            else
                EXPECT_EQ(closed == 0, writable == 0)
                    << "the write-back (" << closed << ") and the writable open differ";
        }
        if (closed == 0) {
            const int r = Qor_FileOpenForRead(widen(p).c_str());
            EXPECT_NE(r, 0);
            if (r != 0) {
                EXPECT_EQ(capitest::HandleTags(r), (capitest::Tags{{L"Note", opened.note}, {L"Later", later}}))
                    << "the write-back seen after the state the open showed";
                Qor_FileClose(r);
            }
        } else {
            EXPECT_EQ(closed, KZ_ERR_FAILED);
            EXPECT_TRUE(readAll(p) == f) << "a refused write-back changed the file";
        }

        // The repair: a torn map gives the older state, the later Note told;
        // any other map here has its entries, which check against the
        // chain: the newest state, written after every byte of that map.
        put(p, f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        const Bytes written = readAll(p);
        const Bytes after = rt::unmarked(written, report);
        const Seen repaired = look(p);
        if (torn) {
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_NE(report.uiLeftOut, 0u);
            EXPECT_TRUE(repaired.open && repaired.hasNote && repaired.note == kFirst);
        } else if (damaged) {
            // The damaged chunk told under the name and at the place the map
            // gives it, with its length; its bytes and all after them stay.
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            const uint64_t length = le64(whole, damaged->at + 8);
            const auto told = std::find_if(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
                return u.sName == damaged->name && u.uiOffset == damaged->at && u.uiSize == length;
            });
            EXPECT_NE(told, report.aUnread.end()) << "the chunk that does not read is not told (code " << code << ")";
            EXPECT_GE(after.size(), f.size()) << "cut before bytes the repair cannot read (code " << code << ")";
            if (after.size() >= f.size())
                EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(damaged->at), f.end(),
                                       after.begin() + static_cast<std::ptrdiff_t>(damaged->at)))
                    << "written over bytes the repair cannot read (code " << code << ")";
            // Note reads its newest bytes, or none (the damaged chunk, told),
            // or the older ones only where the report names them as the copy
            // filed in the damaged one's place.
            EXPECT_TRUE(repaired.open);
            if (repaired.hasNote && !repaired.note.empty() && repaired.note != kSecond) {
                EXPECT_TRUE(damaged == &note && repaired.note == kFirst && told != report.aUnread.end() &&
                            told->uiOlderOffset == firstNote.at)
                    << "Note reads " << repaired.note.size() << " bytes of an older state or other bytes, untold";
            }
        } else {
            EXPECT_EQ(code, 0) << "the newest state is in the file";
            EXPECT_TRUE(repaired.open && repaired.hasNote && repaired.note == kSecond) << "the older state after the repair";
            EXPECT_GE(after.size(), f.size()) << "cut before bytes the repair cannot read (code " << code << ")";
            if (after.size() >= f.size())
                EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(map.at), f.end(),
                                       after.begin() + static_cast<std::ptrdiff_t>(map.at)))
                    << "written over the last map (code " << code << ")";
        }
        CKzFileChunker::SRepairReport again;
        const int second = repair(p, again);
        EXPECT_FALSE(again.bWritten) << "a second run wrote (" << second << ")";
        EXPECT_TRUE(readAll(p) == written) << "a second run changed the file";
    }
}

// A file whose map is whole, with tags of several sizes and endings: one a
// block's data, one that ends in zeros (a wide string), one that crosses a
// block, one that ends in a long run of zeros. Any one of their chunks with
// its name field length raised or lowered by one bit, or its data length
// raised, would serve other bytes under the tag's name were the header taken
// as it stands. The open serves each tag as written or not at all, and the
// repair tells the chunk that does not read, writing over none of it.
TEST_F(RepairDamageTest, ATagChunkWhoseLengthsAreDamagedIsNeverServedAndTheRepairTellsIt)
{
    const std::string p = path("t.vt5");
    Bytes wide;
    for (const char ch : std::string("ab"))
        wide.insert(wide.end(), {static_cast<unsigned char>(ch), 0, 0, 0});
    wide.insert(wide.end(), 4, 0);
    Bytes zerosAtEnd = pattern(4000, 7);
    std::fill(zerosAtEnd.end() - 256, zerosAtEnd.end(), 0);
    const std::map<std::wstring, Bytes> tags = {
        {L"Note", kSecond}, {L"Wide", wide}, {L"Cross", pattern(4100, 5)}, {L"Tail", zerosAtEnd}};
    Bytes whole;
    {
        capitest::TempPath file("tags.vt5");
        capitest::FileSpec spec;
        spec.attrs = capitest::Attrs(8, 4, 1, 16, 5, 2);
        spec.tags = tags;
        capitest::WriteFile(file, spec);
        whole = readAll(file.a());
    }
    ASSERT_FALSE(HasFailure());
    writeAll(p, whole);
    {
        const int h = Qor_FileOpenForRead(widen(p).c_str());
        ASSERT_NE(h, 0);
        ASSERT_EQ(capitest::HandleTags(h), tags);
        Qor_FileClose(h);
    }
    const std::vector<Link> links = chainOf(whole);
    ASSERT_EQ(links.back().name, kMapName);
    ASSERT_EQ(links.back().end, whole.size());

    struct Damage {
        const char* what;
        int field;  // byte offset in the header: 4 the name field length, 8 the data length
        int bit;
        bool raiseOnly;  // only where the bit is clear (the length grows)
    };
    std::vector<Damage> damages;
    for (int bit = 0; bit <= 12; ++bit)
        damages.push_back({"the name field length, one bit", 4, bit, false});
    for (int bit : {0, 2, 7, 12, 14, 20, 40})
        damages.push_back({"the data length raised by one bit", 8, bit, true});

    // Each tag's chunk, and the list that names them: a damaged list loads
    // no tag, never another's bytes.
    std::vector<std::wstring> damaged;
    for (const auto& [tagName, value] : tags)
        damaged.push_back(tagName);
    damaged.push_back(L"QorApi_CustomData");
    for (const std::wstring& tagName : damaged) {
        const std::string chunk = "CustomData|" + std::string(tagName.begin(), tagName.end()) + "!";
        const auto it = std::find_if(links.begin(), links.end(), [&](const Link& l) { return l.name == chunk; });
        ASSERT_NE(it, links.end()) << chunk;
        const Link tag = *it;
        for (const Damage& d : damages) {
            const uint64_t at = tag.at + static_cast<uint64_t>(d.field) + static_cast<uint64_t>(d.bit / 8);
            const unsigned char mask = static_cast<unsigned char>(1u << (d.bit % 8));
            if (d.raiseOnly && (whole[at] & mask))
                continue;
            SCOPED_TRACE(chunk + ": " + d.what + " " + std::to_string(d.bit));
            Bytes f = whole;
            f[at] ^= mask;
            writeAll(p, f);
            // The open: every tag as written, the damaged one at most empty.
            const auto served = [&](const char* when) {
                const int h = Qor_FileOpenForRead(widen(p).c_str());
                if (h == 0)
                    return;
                const capitest::Tags seen = capitest::HandleTags(h);
                Qor_FileClose(h);
                for (const auto& [n, v] : seen) {
                    const auto expected = tags.find(n);
                    ASSERT_NE(expected, tags.end()) << when;
                    if (n == tagName)
                        EXPECT_TRUE(v.empty()) << when << ": the damaged tag served with " << v.size() << " bytes";
                    else
                        EXPECT_EQ(v, expected->second) << when;
                }
            };
            served("before the repair");
            CKzFileChunker::SRepairReport report;
            const int code = repair(p, report);
            const Bytes after = readAll(p);
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(std::any_of(report.aUnread.begin(), report.aUnread.end(),
                                    [&](const auto& u) { return u.sName == chunk && u.uiOffset == tag.at; }))
                << "the chunk that does not read is not told (code " << code << ")";
            ASSERT_GE(after.size(), f.size());
            EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(tag.at), f.end(),
                                   after.begin() + static_cast<std::ptrdiff_t>(tag.at)))
                << "written over bytes the repair cannot read";
            served("after the repair");
        }
    }
}

// Frame 4 of the five-frame file with one byte of its name changed: into
// frame 3's name (the maps name frame 3 at its own chunk and frame 4 here;
// also where the frames' writer left the one map), or into a frame's name
// no map has (three maps name frame 4 there). The chunk is frame 4 with a
// damaged name: told as a chunk that does not read (not as a later copy of
// frame 3), never filed under the name it shows, and its bytes stay. The
// plain repair gives -100; the salvaged copy leaves frame 4 out. In neither
// does any frame read another frame's pixels.
TEST_F(RepairDamageTest, AFrameWhoseNameIsDamagedIsToldAndNeverReadAsAnotherFrame)
{
    const std::string p = path("f.vt5"), out = path("out.vt5");
    const Bytes written[] = {fixture(p, false), fixture(p, true)};
    ASSERT_FALSE(HasFailure());
    const SKzImageAttributes attrs = capitest::Attrs(8, 4, 1, 16, 5, 2);

    struct Case {
        const char* what;
        bool writeBacks;
        char digit;
        bool salvage;
    } cases[] = {
        {"into frame 3's name, one map, the plain repair", false, '3', false},
        {"into frame 3's name, one map, the salvage", false, '3', true},
        {"into frame 3's name, three maps, the plain repair", true, '3', false},
        {"into frame 3's name, three maps, the salvage", true, '3', true},
        {"into a name no map has, three maps, the plain repair", true, '9', false},
        {"into a name no map has, three maps, the salvage", true, '9', true},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const Bytes& whole = written[tc.writeBacks ? 1 : 0];
        Link three{0, 0, ""}, four{0, 0, ""};
        for (const Link& l : chainOf(whole)) {
            if (l.name == "ImageDataSeq|3!")
                three = l;
            if (l.name == "ImageDataSeq|4!")
                four = l;
        }
        ASSERT_NE(three.end, 0u);
        ASSERT_GT(four.at, three.at);
        // Where the frame number is in the name.
        const uint64_t digit = four.at + 16 + std::string("ImageDataSeq|").size();
        ASSERT_EQ(whole[digit], '4');
        Bytes f = whole;
        f[digit] = static_cast<unsigned char>(tc.digit);
        writeAll(p, f);
        std::remove(out.c_str());
        CKzFileChunker::SRepairReport report;
        if (tc.salvage)
            report.wsSalvageTo = widen(out);
        const int code = repair(p, report);
        const Bytes after = readAll(p);
        // Frame 4 told under its own name where the maps name it, with its
        // length; never as a chunk left out (a later copy of another name).
        EXPECT_TRUE(std::any_of(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
            return u.sName == four.name && u.uiOffset == four.at && u.uiSize == le64(whole, four.at + 8);
        })) << "frame 4 is not told as a chunk that does not read (code " << code << ")";
        for (const auto& g : report.aLeftOut)
            for (const auto& c : g.aChunks)
                EXPECT_NE(c.uiOffset, four.at) << "frame 4 told as a chunk left out of \"" << g.sName << "\"";
        // Its bytes are in the file as they were.
        ASSERT_GE(after.size(), four.end);
        EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(four.at),
                               f.begin() + static_cast<std::ptrdiff_t>(four.end),
                               after.begin() + static_cast<std::ptrdiff_t>(four.at)))
            << "written over frame 4";
        if (tc.salvage) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(after == f) << "the salvage wrote the file";
        } else {
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
        }
        // Every frame that reads reads its own pixels; frames 0 to 3 read,
        // frame 4 does not.
        const std::string target = tc.salvage ? out : p;
        const int h = Qor_FileOpenForRead(widen(target).c_str());
        ASSERT_NE(h, 0) << target;
        QORPICTURE pic{};
        ASSERT_NE(Qor_InitPicture(&pic, attrs.uiWidth, attrs.uiHeight, attrs.uiBpcInMemory, attrs.uiComp), 0u);
        for (u32 n = 0; n < attrs.uiSequenceCount; ++n) {
            double info[4];
            const int r = Qor_FileGetImageData(h, n, &pic, info);
            if (r == 0) {
                const Bytes want = capitest::FrameBytes(attrs, n);
                EXPECT_EQ(std::memcmp(pic.pData, want.data(), want.size()), 0)
                    << "frame " << n << " reads other pixels";
            }
            if (n < 4)
                EXPECT_EQ(r, 0) << "frame " << n;
            else
                EXPECT_NE(r, 0) << "frame 4 reads";
        }
        Qor_DestroyPicture(&pic);
        Qor_FileClose(h);
        if (!tc.salvage) {
            // A second run files nothing under the damaged name and writes nothing.
            CKzFileChunker::SRepairReport again;
            const int second = repair(p, again);
            EXPECT_FALSE(again.bWritten) << "a second run wrote (" << second << ")";
            EXPECT_TRUE(readAll(p) == after) << "a second run changed the file";
            for (const auto& g : again.aLeftOut)
                for (const auto& c : g.aChunks)
                    EXPECT_NE(c.uiOffset, four.at) << "a second run tells frame 4 left out of \"" << g.sName << "\"";
        }
    }
}

// A chunk whose header's name now holds a "!" before its end (one bit of a
// space or a letter): no map can give such a name back, so it is never
// filed under it. Where the maps name it, and where no map does (the file
// cut before its writer's map). The chunk is told as one that does not
// read, under the name the map gives it, or where none does under the name
// its header shows; its bytes stay, and a second run writes nothing (filed,
// every run would write a map that does not read back, and again).
TEST_F(RepairDamageTest, AChunkWhoseNameGotAMarkInsideIsToldNotFiledUnderIt)
{
    // A file its writer finished, with the one map it wrote: nothing but
    // the name itself says which of the two names is damaged.
    const std::string p = path("m.vt5");
    Bytes whole;
    {
        capitest::TempPath file("one_map.vt5");
        capitest::FileSpec spec;
        spec.attrs = capitest::Attrs(8, 4, 1, 16, 5, 2);
        spec.tags = {{L"Note", kSecond}};
        capitest::WriteFile(file, spec);
        whole = readAll(file.a());
    }
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> links = chainOf(whole);
    ASSERT_EQ(links.back().name, kMapName);
    for (const bool mapped : {true, false})
        for (const std::string name : {"ImageAttributesLV!", "ImageDataSeq|2!", "CustomData|Note!"}) {
            SCOPED_TRACE(name + (mapped ? "" : ", no map names it"));
            Link chunk{0, 0, ""};
            for (const Link& l : links)
                if (l.name == name)
                    chunk = l;  // the last copy: the one the newest map names
            ASSERT_NE(chunk.end, 0u);
            Bytes f = whole;
            if (!mapped)
                f.resize(links.back().at);
            f[chunk.at + 16 + 5] = '!';
            const std::string shown = text(f, chunk.at + 16, name.size());
            writeAll(p, f);
            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(repair(p, report), KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(std::any_of(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
                return u.sName == (mapped ? name : shown) && u.uiOffset == chunk.at;
            })) << "not told";
            const Bytes after = readAll(p);
            ASSERT_GE(after.size(), f.size());
            EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(chunk.at), f.end(),
                                   after.begin() + static_cast<std::ptrdiff_t>(chunk.at)));
            CKzFileChunker::SRepairReport again;
            repair(p, again);
            EXPECT_FALSE(again.bWritten);
            EXPECT_TRUE(readAll(p) == after) << "a second run changed the file";
        }
}

// The last map's name damaged at each of its 32 characters, one bit (the
// lowest: a space becomes a "!") or one byte (a "!"; its own "!" another
// byte), the file whole or cut after the mark that ends the map's entries.
// A "!" inside a name is one no map can give back (it ends a map's entry
// there), so the damaged map's chunk must not be filed. The first run gives
// the newest state; the map it writes is then the file's: a second plain run
// writes nothing and finds the map right.
TEST_F(RepairDamageTest, ALastMapWhoseNameIsDamagedIsRepairedOnceAndThenFoundRight)
{
    const std::string p = path("m.vt5");
    const Bytes whole = fixture(p);
    ASSERT_FALSE(HasFailure());
    const NoSyncs noSyncs;
    const Link map = chainOf(whole).back();
    ASSERT_EQ(map.name, kMapName);
    const uint64_t mark = markOf(whole, map);
    ASSERT_NE(mark, 0u);
    for (const uint64_t cut : {uint64_t(0), uint64_t(40)})
        for (int byte = 16; byte < 48; ++byte)
            for (const bool oneBit : {true, false}) {
                SCOPED_TRACE("name byte " + std::to_string(byte) + (oneBit ? ", one bit" : ", one byte") +
                             (cut ? ", cut after the mark" : ""));
                Bytes f = whole;
                unsigned char& b = f[map.at + static_cast<uint64_t>(byte)];
                b = oneBit ? b ^ 0x01 : b == '!' ? 0x5A : '!';
                if (cut)
                    f.resize(mark + 40 + cut);
                writeAll(p, f);
                CKzFileChunker::SRepairReport first;
                EXPECT_EQ(repair(p, first), 0);
                EXPECT_TRUE(first.bWritten);
                const Bytes after = readAll(p);
                CKzFileChunker::SRepairReport again;
                EXPECT_EQ(repair(p, again), KZ_ERR_FAILED) << "a second run finds work";
                EXPECT_TRUE(again.bMapRight);
                EXPECT_FALSE(again.bWritten) << "a second run wrote";
                EXPECT_TRUE(readAll(p) == after) << "a second run changed the file";
            }
}

// A writer that opens a file for writing and closes it without a change
// appends a map with the entries of the one before: the file ends in two
// (closed twice so, three) equal maps side by side, on the chain, the last
// one whole. That is no repair's stopped move (a repair's copies have its
// room chunk between them): the map is right, nothing is written, and the
// file is byte for byte as it was. Also on a file whose map a repair wrote
// (it names the signature and the old maps), after the last map's name was
// damaged.
TEST_F(RepairDamageTest, EqualMapsAWriterLeftAtTheEndAreRightNotARepairsLeftovers)
{
    const std::string p = path("w.vt5");
    const Bytes written = fixture(p);
    ASSERT_FALSE(HasFailure());
    // The last map's name damaged (a space made a "!"): the repair writes a
    // map after it, and the chain of headers runs on through both.
    Bytes rebuilt = written;
    rebuilt[chainOf(written).back().at + 19] ^= 0x01;
    writeAll(p, rebuilt);
    {
        CKzFileChunker::SRepairReport report;
        ASSERT_EQ(repair(p, report), 0);
        rebuilt = readAll(p);
    }
    struct Case {
        const char* what;
        const Bytes& base;
        int closes;
    } cases[] = {
        {"a written file, opened and closed once", written, 1},
        {"a written file, opened and closed twice", written, 2},
        {"a file the repair rebuilt, opened and closed once", rebuilt, 1},
        {"a file the repair rebuilt, opened and closed twice", rebuilt, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        writeAll(p, tc.base);
        for (int k = 0; k < tc.closes; ++k) {
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(widen(p).c_str(), false, true, v), 0);
            ASSERT_EQ(c.Finalize(), 0);
        }
        const Bytes before = readAll(p);
        const std::vector<Link> links = chainOf(before);
        ASSERT_GT(links.size(), static_cast<size_t>(tc.closes) + 1);
        for (size_t k = links.size() - 1 - static_cast<size_t>(tc.closes); k < links.size(); ++k)
            ASSERT_EQ(links[k].name, kMapName) << "the file does not end in maps";
        ASSERT_EQ(links.back().end, before.size());
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair(p, report), KZ_ERR_FAILED);
        EXPECT_TRUE(report.bMapRight);
        EXPECT_FALSE(report.bWritten);
        EXPECT_TRUE(readAll(p) == before) << "the file changed";
        const Seen s = look(p);
        EXPECT_TRUE(s.open && s.hasNote && s.note == kSecond);
    }
}

} // namespace

} // namespace repair_damage_test
