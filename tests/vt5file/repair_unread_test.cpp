// What the repair cannot read it neither files nor writes over.
//
// A tag chunk whose data length was lowered by whole blocks still ends on a
// block boundary, so its header looks as its writer laid it out; the map
// names the chunk with its real length. The repair tells the chunk as one
// that does not read and files it under no length: filed with the short
// length, the tag would read the start of its value. A second run tells the
// same, and the salvaged copy files it no more than the repair does.
//
// A chunk its writer finished, but whose magic is damaged now (other bytes
// than the unfinished mark), or a chunk of one block under the unfinished
// mark (a writer puts such a chunk down in one write, with the real magic),
// is no leftover of a write cut short: the repair keeps its bytes and puts
// its map after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "repair_test_support.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace repair_unread_test {

using namespace ct;
using namespace rt;

namespace {

constexpr uint64_t kBlockBytes = 4096;

Link chunkNamed(const std::vector<Link>& chunks, const std::string& name)
{
    const auto it = std::find_if(chunks.begin(), chunks.end(), [&](const Link& c) { return c.name == name; });
    return it == chunks.end() ? Link{0, 0, ""} : *it;
}

void setLe64(Bytes& b, uint64_t at, uint64_t v)
{
    for (int k = 0; k < 8; ++k)
        b[at + k] = static_cast<unsigned char>(v >> (8 * k));
}

std::string chunkOfTag(const std::wstring& tag) { return "CustomData|" + std::string(tag.begin(), tag.end()) + "!"; }

// A file of three frames whose writer set `tags`.
Bytes written(const std::map<std::wstring, Bytes>& tags)
{
    capitest::TempPath file("tags.vt5");
    capitest::FileSpec spec;
    spec.attrs = capitest::Attrs(8, 4, 1, 16, 3, 2);
    spec.tags = tags;
    capitest::WriteFile(file, spec);
    return readAll(file.a());
}

bool tellsUnread(const CKzFileChunker::SRepairReport& r, uint64_t at)
{
    return std::any_of(r.aUnread.begin(), r.aUnread.end(), [&](const auto& u) { return u.uiOffset == at; });
}

using Unread = CKzFileChunker::SRepairChunk::EUnread;

// What the chunk at `at` is told as; eNamed where it is not told.
Unread toldAs(const CKzFileChunker::SRepairReport& r, uint64_t at)
{
    const auto it = std::find_if(r.aUnread.begin(), r.aUnread.end(), [&](const auto& u) { return u.uiOffset == at; });
    return it == r.aUnread.end() ? Unread::eNamed : it->eUnread;
}

// The copy of its name filed for the chunk told at `at` (kNoOlder: none, or
// the chunk is not told).
uint64_t filedFor(const CKzFileChunker::SRepairReport& r, uint64_t at)
{
    const auto it = std::find_if(r.aUnread.begin(), r.aUnread.end(), [&](const auto& u) { return u.uiOffset == at; });
    return it == r.aUnread.end() ? CKzFileChunker::SRepairChunk::kNoOlder : it->uiOlderOffset;
}

// Every tag the file serves is one written, with its own bytes; the damaged
// one is served with no bytes at all, never with the start of its value.
void expectNoOtherBytes(const std::string& path, const std::map<std::wstring, Bytes>& tags,
                        const std::wstring& damaged, const char* when)
{
    bool opens = false;
    for (const auto& [name, value] : tagsOf(path, opens)) {
        const auto it = tags.find(name);
        ASSERT_NE(it, tags.end()) << when;
        if (name == damaged)
            EXPECT_TRUE(value.empty()) << when << ": the damaged tag is served with " << value.size() << " bytes";
        else
            EXPECT_EQ(value, it->second) << when;
    }
}

class RepairUnreadTest : public TempDirTest {};

} // namespace

TEST_F(RepairUnreadTest, AChunkToldAsUnreadIsFiledUnderNoLengthByTheRepairOrTheSalvage)
{
    const std::string p = path("t.vt5"), out = path("out.vt5");
    // A tag whose bytes are a whole file of the format, maps and all.
    const Bytes inner = written({{L"In", pattern(300, 9)}});
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(inner.size(), 3 * kBlockBytes);
    const std::map<std::wstring, Bytes> tags = {
        {L"Note", pattern(5000, 1)}, {L"Long", pattern(13000, 2)}, {L"Inner", inner}, {L"Small", pattern(100, 3)}};
    const Bytes whole = written(tags);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> chunks = chainOf(whole);

    struct Case {
        const wchar_t* tag;
        uint64_t blocks;  // the data length lowered by so many blocks
        bool salvage;
    } cases[] = {
        {L"Note", 1, false},  {L"Long", 1, false},  {L"Long", 3, false},  {L"Inner", 1, false},
        {L"Inner", 3, false}, {L"Note", 1, true},   {L"Long", 3, true},   {L"Inner", 1, true},
        {L"Inner", 3, true},
    };
    for (const Case& tc : cases) {
        const std::string name = chunkOfTag(tc.tag);
        SCOPED_TRACE(name + " lowered by " + std::to_string(tc.blocks) + " blocks" +
                     (tc.salvage ? ", the salvage" : ", the repair"));
        const Link tag = chunkNamed(chunks, name);
        ASSERT_NE(tag.end, 0u);
        const uint64_t length = le64(whole, tag.at + 8);
        ASSERT_GT(length, tc.blocks * kBlockBytes);
        Bytes f = whole;
        setLe64(f, tag.at + 8, length - tc.blocks * kBlockBytes);
        std::remove(p.c_str());
        std::remove(out.c_str());
        writeAll(p, f);

        CKzFileChunker::SRepairReport report;
        if (tc.salvage)
            report.wsSalvageTo = widen(out);
        const int code = repair(p, report);
        EXPECT_TRUE(tellsUnread(report, tag.at)) << "the chunk that does not read is not told (code " << code << ")";
        const Bytes after = readAll(p);
        ASSERT_GE(after.size(), f.size());
        EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(tag.at), f.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(tag.at)))
            << "written over bytes the repair cannot read";
        if (tc.salvage) {
            EXPECT_TRUE(after == f) << "the salvage wrote the file";
            expectNoOtherBytes(out, tags, tc.tag, "in the salvaged copy");
            continue;
        }
        EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
        expectNoOtherBytes(p, tags, tc.tag, "after the repair");

        // A second run tells what the first told, writes nothing, and finds
        // the map the repair wrote right: nothing to repair, also where
        // complete chunks are left out (those the lowered length no longer
        // claims).
        CKzFileChunker::SRepairReport again;
        const int second = repair(p, again);
        EXPECT_EQ(second, KZ_ERR_FAILED);
        EXPECT_EQ(again.uiLeftOut, report.uiLeftOut);
        EXPECT_TRUE(again.bMapRight) << "the map the repair wrote is not found right";
        EXPECT_FALSE(again.bWritten) << "a second run wrote";
        EXPECT_TRUE(readAll(p) == after) << "a second run changed the file";
        EXPECT_TRUE(tellsUnread(again, tag.at)) << "a second run does not tell the chunk (code " << second << ")";
        expectNoOtherBytes(p, tags, tc.tag, "after a second run");
    }
}

TEST_F(RepairUnreadTest, TheRepairWritesOverNoChunkItsWriterDidNotLeaveUnfinished)
{
    const std::string p = path("w.vt5");
    const std::map<std::wstring, Bytes> tags = {{L"A", pattern(100, 1)}, {L"B", pattern(200, 2)},
                                                {L"C", pattern(300, 3)}};
    const Bytes whole = written(tags);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> chunks = chainOf(whole);
    ASSERT_GE(chunks.size(), 3u);
    const Link map = chunks.back();
    ASSERT_EQ(map.name, kMapName);
    ASSERT_EQ(map.end, whole.size());
    // The file a writer killed before its map leaves, but whole.
    const Bytes noMap(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(map.at));
    const Link last = chunks[chunks.size() - 2];
    ASSERT_LE(last.end - last.at, kBlockBytes);

    // Told as a chunk that does not read, but the map, which is no chunk
    // the repair leaves out: it files what that map names (the chunks on
    // the chain), and every tag reads.
    struct Case {
        const char* what;
        bool withMap;  // the whole file, else the file without its map
        uint64_t at;   // the damaged chunk
        int byte;      // of its magic
        unsigned char value;
        Unread told;   // what the chunk is told as (no map names it)
    } cases[] = {
        {"no map, the last chunk's magic zeroed in its first byte", false, last.at, 0, 0x00, Unread::eNotNamed},
        {"no map, the last chunk's magic with other bytes", false, last.at, 1, 0x00, Unread::eNotNamed},
        {"no map, the last chunk's magic all ones in its last byte", false, last.at, 3, 0xFF, Unread::eNotNamed},
        {"no map, a one-block last chunk under the unfinished mark", false, last.at, 3, 0xF5, Unread::eUnfinished},
        {"the one-block map under the unfinished mark", true, map.at, 3, 0xF5, Unread::eNamed},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = tc.withMap ? whole : noMap;
        f[tc.at + static_cast<uint64_t>(tc.byte)] = tc.value;
        std::remove(p.c_str());
        writeAll(p, f);

        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        const Bytes after = readAll(p);
        ASSERT_GE(after.size(), f.size()) << "the repair cut the file (code " << code << ")";
        EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(tc.at), f.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(tc.at)))
            << "written over a chunk its writer finished (code " << code << ")";
        bool opens = false;
        const capitest::Tags seen = tagsOf(p, opens);
        if (tc.withMap) {
            EXPECT_TRUE(opens && seen == tags) << "the tags do not read after the repair (code " << code << ")";
        } else {
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(tellsUnread(report, tc.at)) << "the chunk that does not read is not told";
            EXPECT_EQ(toldAs(report, tc.at), tc.told);
        }
        // What reads, reads its own bytes.
        for (const auto& [name, value] : seen) {
            const auto it = tags.find(name);
            ASSERT_NE(it, tags.end());
            EXPECT_EQ(value, it->second);
        }
        // A second run writes nothing, finds the map the repair wrote
        // right, and tells what the first told.
        CKzFileChunker::SRepairReport again;
        const int second = repair(p, again);
        EXPECT_TRUE(readAll(p) == after) << "a second run changed the file (code " << second << ")";
        if (!tc.withMap) {
            EXPECT_EQ(second, KZ_ERR_FAILED);
            EXPECT_TRUE(again.bMapRight) << "the map the repair wrote is not found right";
            EXPECT_TRUE(tellsUnread(again, tc.at)) << "a second run does not tell the chunk";
            EXPECT_EQ(toldAs(again, tc.at), tc.told) << "a second run";
        }
    }
}

// A finished write-back whose map (map 3, one block) does not read, so that
// what follows map 2 is no cut-short write's: the mark's first byte changed
// (the file whole, or cut 8 bytes after the mark), a bit of the mark's
// offset, the second Note's magic and bytes of the mark, the map's magic
// turned into the unfinished mark. The repair never writes over map 3, and
// never gives the first Note without a word: the second Note, or a code
// with what it left out told; the first only where the second does not
// read, told as filed in its place.
TEST_F(RepairUnreadTest, AFinishedWriteBackWhoseMapDoesNotReadIsKeptAndNeverLeftForTheOlderState)
{
    const std::string p = path("n.vt5");
    const Bytes whole = fixture(p);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> chunks = chainOf(whole);
    const Link map = chunks.back();
    ASSERT_EQ(map.name, kMapName);
    ASSERT_EQ(map.end - map.at, kBlockBytes);
    const uint64_t mark = markOf(whole, map);
    ASSERT_NE(mark, 0u);
    uint64_t note = 0;
    for (const Link& c : chunks)
        if (c.name == "CustomData|Note!")
            note = c.at;
    ASSERT_GT(note, 0u);

    struct Case {
        std::string what;
        std::vector<std::pair<uint64_t, unsigned char>> set;  // bytes put
        uint64_t cutAfterMark;                                // 0: not cut
    };
    std::vector<Case> cases;
    for (const unsigned char first : {0x0C, 0x41, 0x00, 0xFF})
        for (const uint64_t cut : {uint64_t(0), uint64_t(8)})
            cases.push_back({"the mark's first byte " + std::to_string(first) + (cut ? ", cut after the mark" : ""),
                             {{mark, first}}, cut});
    for (int bit = 0; bit < 64; bit += 5) {
        const uint64_t at = mark + 32 + static_cast<uint64_t>(bit / 8);
        cases.push_back({"bit " + std::to_string(bit) + " of the mark's offset",
                         {{at, static_cast<unsigned char>(whole[at] ^ (1u << (bit % 8)))}}, 0});
    }
    for (const int changed : {1, 5}) {
        Case c{"the second Note's magic and " + std::to_string(changed) + " bytes of the mark",
               {{note, static_cast<unsigned char>(whole[note] ^ 0xFF)}}, 0};
        for (int i = 0; i < changed; ++i)
            c.set.emplace_back(mark + 3 + 7 * i, static_cast<unsigned char>(whole[mark + 3 + 7 * i] ^ 0x21));
        cases.push_back(c);
    }
    cases.push_back({"the one-block map under the unfinished mark", {{map.at + 3, 0xF5}}, 0});

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = whole;
        for (const auto& [at, value] : tc.set)
            f[at] = value;
        if (tc.cutAfterMark)
            f.resize(mark + 40 + tc.cutAfterMark);
        std::remove(p.c_str());
        writeAll(p, f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        const Bytes after = readAll(p);
        ASSERT_GE(after.size(), f.size());
        EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(map.at), f.end(),
                               after.begin() + static_cast<std::ptrdiff_t>(map.at)))
            << "written over map 3 (code " << code << ")";
        bool opens = false;
        const capitest::Tags tags = tagsOf(p, opens);
        const auto it = tags.find(L"Note");
        const std::string seen = it == tags.end() ? "" : std::string(it->second.begin(), it->second.end());
        if (seen != kSecondText) {
            EXPECT_NE(code, 0) << "Note reads \"" << seen << "\" after a repair that gave 0";
            EXPECT_TRUE(!report.aUnread.empty() || report.uiLeftOut != 0) << "nothing told";
        }
        // The first Note only in place of a second one that does not read,
        // and said so.
        if (seen == std::string(kFirst.begin(), kFirst.end()))
            EXPECT_TRUE(std::any_of(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
                return u.uiOffset == note && u.uiOlderOffset != 0;
            })) << "the older state after the repair (code " << code << ")";
        CKzFileChunker::SRepairReport again;
        const int second = repair(p, again);
        EXPECT_TRUE(readAll(p) == after) << "a second run changed the file (code " << second << ")";
    }
}

// A chunk that does not read is told as what it is. The file of five frames
// whose Note was written back twice: the first Note (the copy map 2 names,
// which the newest map no longer names) with its magic damaged, or under
// the unfinished mark, as a writer killed while it wrote it leaves it; the
// second Note (the copy the newest map names) so. The first is told as a
// chunk the newest map does not name, the second Note being the copy filed
// (after it); the second as one the newest map names, the first filed in
// its place. A second run tells the first the same; the second Note it
// tells by what it is, for the newest map is then the repair's, which
// files the first Note and does not name the second.
TEST_F(RepairUnreadTest, AChunkThatDoesNotReadIsToldAsWhatItIs)
{
    const std::string p = path("k.vt5");
    const Bytes whole = fixture(p);
    ASSERT_FALSE(HasFailure());
    std::vector<uint64_t> notes;
    for (const Link& c : chainOf(whole))
        if (c.name == "CustomData|Note!")
            notes.push_back(c.at);
    ASSERT_EQ(notes.size(), 2u);
    const uint64_t first = notes[0], second = notes[1];
    constexpr uint64_t kNone = CKzFileChunker::SRepairChunk::kNoOlder;

    struct Case {
        const char* what;
        uint64_t at;  // the damaged Note
        int byte;     // of its header (its magic, or a byte of its name)
        unsigned char value;
        Unread told, again;  // by the first run and by a second
        uint64_t filed;      // the copy of Note filed
        // The copy of its name told as filed by a second run (a chunk told
        // under the name its header shows has none).
        uint64_t filedAgain;
    } cases[] = {
        {"the first Note's magic damaged", first, 1, 0x00, Unread::eNotNamed, Unread::eNotNamed, second, second},
        {"the first Note under the unfinished mark", first, 3, 0xF5, Unread::eUnfinished, Unread::eUnfinished, second,
         second},
        {"the second Note's magic damaged", second, 1, 0x00, Unread::eNamed, Unread::eNotNamed, first, first},
        {"the second Note under the unfinished mark", second, 3, 0xF5, Unread::eNamed, Unread::eUnfinished, first,
         first},
        // A "!" inside a header's name, which no map can name back: the
        // first Note's is a chunk the newest map does not name on every run
        // (told under that name, of which the file has no other copy); the
        // second Note's is named by the newest map only on the first.
        {"a \"!\" inside the first Note's name", first, 16 + 12, '!', Unread::eNotNamed, Unread::eNotNamed, kNone,
         kNone},
        {"a \"!\" inside the second Note's name", second, 16 + 12, '!', Unread::eNamed, Unread::eNotNamed, first,
         kNone},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = whole;
        f[tc.at + static_cast<uint64_t>(tc.byte)] = tc.value;
        std::remove(p.c_str());
        writeAll(p, f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        ASSERT_TRUE(tellsUnread(report, tc.at)) << "the chunk that does not read is not told (code " << code << ")";
        EXPECT_EQ(toldAs(report, tc.at), tc.told);
        EXPECT_EQ(filedFor(report, tc.at), tc.filed);
        CKzFileChunker::SRepairReport again;
        const int second = repair(p, again);
        ASSERT_TRUE(tellsUnread(again, tc.at)) << "a second run does not tell the chunk (code " << second << ")";
        EXPECT_EQ(toldAs(again, tc.at), tc.again) << "a second run";
        EXPECT_EQ(filedFor(again, tc.at), tc.filedAgain) << "a second run";
    }
}

// A tag's header whose data length was lowered by a block (its end still
// on a block boundary, the chain running on into its own data): the first
// run tells it as a chunk its newest map names whose header is damaged;
// the repair's map names it no more, so a second run tells it as one the
// newest map does not name, with the same size, and writes nothing.
TEST_F(RepairUnreadTest, ALoweredHeaderIsToldTheSameOnEveryRun)
{
    const std::string p = path("lowered.vt5");
    Bytes big(8292);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(1 + i % 251);
    Bytes f = written({{L"Big", big}, {L"Small", Bytes(40, 7)}});
    ASSERT_FALSE(HasFailure());
    const Link tag = chunkNamed(chainOf(f), chunkOfTag(L"Big"));
    ASSERT_NE(tag.at, 0u);
    uint64_t length = 0;
    for (int k = 0; k < 8; ++k)
        length |= static_cast<uint64_t>(f[tag.at + 8 + k]) << (8 * k);
    ASSERT_EQ(length, big.size());
    setLe64(f, tag.at + 8, length - kBlockBytes);
    writeAll(p, f);

    CKzFileChunker::SRepairReport report;
    const int code = repair(p, report);
    ASSERT_TRUE(tellsUnread(report, tag.at)) << "not told (code " << code << ")";
    EXPECT_EQ(toldAs(report, tag.at), Unread::eNamed);
    const Bytes after = readAll(p);
    CKzFileChunker::SRepairReport again;
    const int second = repair(p, again);
    ASSERT_TRUE(tellsUnread(again, tag.at)) << "a second run does not tell it (code " << second << ")";
    EXPECT_EQ(toldAs(again, tag.at), Unread::eNotNamed) << "a second run: the repair's map does not name it";
    const auto sizeOf = [&](const CKzFileChunker::SRepairReport& r) {
        for (const auto& u : r.aUnread)
            if (u.uiOffset == tag.at)
                return u.uiSize;
        return uint64_t(0);
    };
    EXPECT_EQ(sizeOf(again), sizeOf(report));
    EXPECT_FALSE(again.bWritten);
    EXPECT_TRUE(readAll(p) == after) << "a second run wrote";
}

// A close torn before its map (the file has none): the attributes it wrote
// last, their one-block write torn after 512 bytes, their header whole.
// The format cannot use them: they are told as such, not as a chunk a map
// names with a damaged header, and the attributes the writer stored when
// it created the file are filed in their place; a second run tells them so
// again and writes nothing.
TEST_F(RepairUnreadTest, ATornChunkNoMapNamesIsToldAsOneTheFileWouldNotOpenWith)
{
    const std::string p = path("torn.vt5");
    Bytes f = written({{L"A", Bytes(40, 7)}});
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> chain = chainOf(f);
    Link attributes{0, 0, ""}, first{0, 0, ""}, map{0, 0, ""};
    for (const Link& c : chain) {
        if (c.name == "ImageAttributesLV!") {
            if (first.at == 0)
                first = c;
            attributes = c;
        }
        if (c.name == "VT5 FILEMAP SIGNATURE NAME 0001!")
            map = c;
    }
    ASSERT_GT(attributes.at, first.at);
    ASSERT_GT(map.at, attributes.at);
    f.resize(map.at);
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(attributes.at + 512),
              f.begin() + static_cast<std::ptrdiff_t>(attributes.at + kBlockBytes), 0);
    writeAll(p, f);

    CKzFileChunker::SRepairReport report;
    const int code = repair(p, report);
    ASSERT_TRUE(tellsUnread(report, attributes.at)) << "not told (code " << code << ")";
    EXPECT_EQ(toldAs(report, attributes.at), Unread::eRefused);
    EXPECT_EQ(filedFor(report, attributes.at), first.at);
    const Bytes after = readAll(p);
    CKzFileChunker::SRepairReport again;
    repair(p, again);
    EXPECT_EQ(toldAs(again, attributes.at), Unread::eRefused) << "a second run";
    EXPECT_TRUE(readAll(p) == after) << "a second run wrote";
}

} // namespace repair_unread_test
