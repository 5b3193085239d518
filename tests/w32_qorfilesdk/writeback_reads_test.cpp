// What a tag write-back reads of the file it appends to, and what it
// refuses there. It reads the file's map and its list of tags, and no
// listed tag: a file of many tags costs it no more reads than a file of
// one. A listed tag the host did not set keeps its entry in the new map as
// it stood, so one whose chunk does not read (a damaged header) refuses no
// write-back: the repair finds it after the write-back as before. A list
// that does not read, or a listed tag the host set whose old chunk does
// not read, refuses the write-back (-9).
#include "capi_read_support.h"
#include "vt5file/repair_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace writeback_reads_test {

using namespace rt;

namespace {

// This thread's read calls and the bytes they read, as the system counts
// them; false where it keeps no such count.
struct Reads {
    uint64_t calls = 0, bytes = 0;
};

bool ReadsSoFar(Reads& r)
{
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    int found = 0;
    while (io >> key >> value) {
        if (key == "syscr:")
            r.calls = value, ++found;
        else if (key == "rchar:")
            r.bytes = value, ++found;
    }
    return found == 2;
}

std::wstring TagName(int i)
{
    wchar_t name[16];
    std::swprintf(name, 16, L"Tag%05d", i);
    return name;
}

// The bytes as a new file at path (not the old file cut and written again,
// which some file systems flush at its close).
void put(const std::string& path, const Bytes& b)
{
    std::remove(path.c_str());
    writeAll(path, b);
}

class WriteBackReads : public TempDirTest {};

// The reads of the close that writes back one tag of 100 bytes into a file
// of three frames and `count` listed tags of 8 bytes each; the file then
// holds every listed tag as it was and the new one.
void CloseReads(const std::string& path, int count, Reads& used)
{
    {
        capitest::TempPath made("tags.vt5");
        capitest::FileSpec spec;
        for (int i = 0; i < count; ++i)
            spec.tags[TagName(i)] = Bytes(8, static_cast<unsigned char>(i));
        capitest::WriteFile(made, spec);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        put(path, readAll(made.a()));
    }
    const Bytes later(100, 0x5A);
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    ASSERT_NE(h, 0);
    ASSERT_EQ(Qor_FileSetCustomDataTag(h, L"Later", later.data(), static_cast<int>(later.size())), 0);
    Reads before, after;
    ASSERT_TRUE(ReadsSoFar(before));
    const int closed = Qor_FileClose(h);
    ASSERT_TRUE(ReadsSoFar(after));
    ASSERT_EQ(closed, 0);
    used = {after.calls - before.calls, after.bytes - before.bytes};

    // Each tag by its name: the record holds only the first 32.
    const int r = Qor_FileOpenForRead(widen(path).c_str());
    ASSERT_NE(r, 0);
    capitest::Tags want{{L"Later", later}};
    for (int i = 0; i < count; ++i)
        want[TagName(i)] = Bytes(8, static_cast<unsigned char>(i));
    int wrong = 0;
    for (const auto& [name, bytes] : want) {
        Bytes got(Qor_FileGetCustomDataTag(r, name.c_str(), nullptr));
        Qor_FileGetCustomDataTag(r, name.c_str(), got.data());
        wrong += got != bytes;
    }
    Qor_FileClose(r);
    EXPECT_EQ(wrong, 0) << "of " << count << " listed tags and the new one, after the write-back";
}

}  // namespace

// One listed tag against 100: the write-back's reads do not grow with the
// tags listed (the map and the list grow by some bytes, and are read as
// many times).
TEST_F(WriteBackReads, ReadCallsDoNotGrowWithTheTagsListed)
{
    if (!std::ifstream("/proc/thread-self/io"))
        GTEST_SKIP() << "no read counts";
    Reads one, hundred;
    CloseReads(path("one.vt5"), 1, one);
    ASSERT_FALSE(HasFatalFailure());
    CloseReads(path("hundred.vt5"), 100, hundred);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_GT(one.calls, 0u) << "the count saw no read of the write-back";
    EXPECT_LE(hundred.calls, one.calls + 2) << "1 listed tag: " << one.calls << " reads of " << one.bytes
                                            << " bytes; 100: " << hundred.calls << " reads of " << hundred.bytes;
}

// What an open shows of Note: its bytes as text, or "none".
std::string NoteOf(const std::string& path)
{
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return "no file";
    const capitest::Tags tags = capitest::HandleTags(h);
    Qor_FileClose(h);
    const auto it = tags.find(L"Note");
    return it == tags.end() ? "none" : std::string(it->second.begin(), it->second.end());
}

// The file of five frames whose Note was written back twice, with one bit
// or one byte of a header field of its last Note chunk or of its last list
// damaged; the host sets Note or another tag (Later). Only a write-back
// that replaces the damaged chunk is refused (-9, the file left as it was):
// the list, always, and Note where the host set it (a new map without the
// damaged chunk's entry would leave the repair its damaged lengths, which
// may reach over the host's new Note). Where the host set Later, the
// write-back stores it: the file opens with the tags it showed and Later,
// and the repair after the write-back keeps Later and tells the damaged
// Note, with the older copy it files in its place, as it does on the file
// before the write-back.
TEST_F(WriteBackReads, OnlyAWriteBackThatReplacesADamagedChunkIsRefused)
{
    const Bytes whole = fixture(path("base.vt5"));
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> links = chainOf(whole);
    ASSERT_GE(links.size(), 3u);
    const Link list = links[links.size() - 2], note = links[links.size() - 3];
    ASSERT_EQ(list.name, "CustomData|QorApi_CustomData!");
    ASSERT_EQ(note.name, "CustomData|Note!");
    // The magic (first and last byte), the name field length (low byte and
    // the next), the data length (low byte, the byte of whole blocks, the
    // high byte), the name (its first letter, the tag's first letter, "!").
    const struct {
        const Link* chunk;
        const char* what;
        std::vector<int> bytes;
    } headers[] = {
        {&note, "Note's", {0, 3, 4, 5, 8, 9, 15, 16, 27, 31}},
        {&list, "the list's", {0, 3, 4, 5, 8, 9, 15, 16, 27, 44}},
    };
    const Bytes mine = {'h', 'o', 's', 't'};
    const auto toldNote = [&](const CKzFileChunker::SRepairReport& r) {
        return std::find_if(r.aUnread.begin(), r.aUnread.end(),
                            [&](const auto& u) { return u.sName == note.name && u.uiOffset == note.at; });
    };
    const std::string p = path("damaged.vt5");
    for (const auto& h : headers)
        for (const int b : h.bytes)
            for (const unsigned char flip : {0x01, 0x5A})
                for (const std::wstring set : {L"Later", L"Note"}) {
                    SCOPED_TRACE(std::string(h.what) + " header byte " + std::to_string(b) +
                                 (flip == 0x01 ? ", one bit" : ", one byte") + ", the host sets " +
                                 std::string(set.begin(), set.end()));
                    Bytes f = whole;
                    f[h.chunk->at + static_cast<uint64_t>(b)] ^= flip;
                    put(p, f);
                    const int handle = Qor_FileOpenForRead(widen(p).c_str());
                    ASSERT_NE(handle, 0);
                    capitest::Tags want = capitest::HandleTags(handle);
                    want[set] = mine;
                    ASSERT_EQ(Qor_FileSetCustomDataTag(handle, set.c_str(), mine.data(), static_cast<int>(mine.size())),
                              0);
                    const int closed = Qor_FileClose(handle);
                    if (h.chunk == &list || set == L"Note") {
                        EXPECT_EQ(closed, KZ_ERR_FAILED);
                        EXPECT_TRUE(readAll(p) == f) << "a refused write-back changed the file";
                        continue;
                    }
                    ASSERT_EQ(closed, 0);
                    const int r = Qor_FileOpenForRead(widen(p).c_str());
                    ASSERT_NE(r, 0);
                    EXPECT_TRUE(capitest::HandleTags(r) == want) << "the tags after the write-back";
                    Qor_FileClose(r);

                    // The repair, of the file before and after the write-back.
                    const Bytes written = readAll(p);
                    put(p, f);
                    CKzFileChunker::SRepairReport before, after;
                    (void)repair(p, before);
                    const std::string noteBefore = NoteOf(p);
                    put(p, written);
                    (void)repair(p, after);
                    EXPECT_EQ(NoteOf(p), noteBefore) << "Note after the repair";
                    const int repaired = Qor_FileOpenForRead(widen(p).c_str());
                    ASSERT_NE(repaired, 0);
                    EXPECT_EQ(capitest::HandleTags(repaired)[L"Later"], mine) << "Later after the repair";
                    Qor_FileClose(repaired);
                    const auto toldBefore = toldNote(before), told = toldNote(after);
                    ASSERT_NE(toldBefore, before.aUnread.end()) << "the repair of the file before tells no Note";
                    ASSERT_NE(told, after.aUnread.end()) << "the repair after the write-back tells no Note";
                    EXPECT_EQ(told->uiSize, toldBefore->uiSize);
                    EXPECT_EQ(told->uiOlderOffset, toldBefore->uiOlderOffset);
                }
}

}  // namespace writeback_reads_test
