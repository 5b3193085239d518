// The repair of files where a chunk's header claims past the end of the
// file (a copy cut inside a chunk, a damaged data length): what it writes
// lies outside every claim, no claim is made whole with zeros the file did
// not hold, and the file it makes comes clean on every later run.
#include "handle_test_support.h"
#include "repair_command_support.h"

#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace repair_claim_test {
using namespace ht;
using namespace repair_cmd;
namespace {

void WriteTagged(const std::string& path)
{
    const QORFILEHANDLE w = Qor_FileOpenForWrite(W(path).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE p{};
    ASSERT_NE(Qor_InitPicture(&p, 40, 30, 8, 1), 0u);
    for (u32 n = 0; n < 3; ++n) {
        for (size_t i = 0; i < p.uiSize; ++i) static_cast<u8*>(p.pData)[i] = (u8)(n * 37 + i * 11);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p, nullptr), 0);
    }
    Qor_DestroyPicture(&p);
    for (const wchar_t* tag : {L"A", L"B", L"C"}) {
        const std::string bytes(tag[0] == L'A' ? 100 : tag[0] == L'B' ? 200 : 300, (char)tag[0]);
        ASSERT_EQ(Qor_FileSetCustomDataTag(w, tag, bytes.data(), (int)bytes.size()), 0);
    }
    ASSERT_EQ(Qor_FileClose(w), 0);
}

// The tags the file at path lists that read, each with its bytes (as a
// host opens the file: its list, then each tag); empty when it does not
// open.
std::vector<std::pair<std::wstring, std::string>> TagsRead(const std::string& path)
{
    std::vector<std::pair<std::wstring, std::string>> read;
    const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
    if (h == 0) return read;
    const int size = Qor_FileGetCustomData(h, static_cast<void*>(nullptr));
    std::vector<u32> list(size > 0 ? (size_t)size / 4 : 0);
    if (size > 0) Qor_FileGetCustomData(h, static_cast<void*>(list.data()));
    std::wstring name;
    for (const u32 c : list) {
        if (c) {
            name += (wchar_t)c;
            continue;
        }
        if (name.empty()) continue;
        std::string got(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr), '\0');
        if (!got.empty()) Qor_FileGetCustomDataTag(h, name.c_str(), got.data());
        read.emplace_back(name, got);
        name.clear();
    }
    Qor_FileClose(h);
    return read;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The bytes of a tag of `size` bytes, none of them zero.
std::string Value(size_t size)
{
    std::string v(size, '\0');
    for (size_t i = 0; i < size; ++i) v[i] = (char)('a' + (i * 7 + (i >> 9)) % 23);
    return v;
}

// Files the repair mends in place where a chunk's header claims past the
// end of the file: a copy cut inside a write-back's tag Second (5,000 bytes
// cut 2,000 or 6,000 bytes in, or 2 MiB cut 6,000 bytes in), and the newest
// tag list's data length raised past the end (by 8,000 bytes, or a MiB).
// The first run writes (exit 1: what it keeps does not read) and puts
// nothing inside the claim and makes no chunk of zeros the file never held
// (the header takes the unfinished mark, the map goes after the claim);
// the second run, and a third after a host's write-back, exit 0 and write
// nothing. The salvage of the repaired file lists no tag with bytes the
// file's open did not read (no zeros in place of Second), exit 0.
TEST(RepairClaim, ARepairedFileComesCleanAndNoClaimIsMadeWholeWithZeros)
{
    const std::string list = "CustomData|QorApi_CustomData!";
    struct Case {
        const char* what;
        size_t second;                      // Second's bytes, written back after the close
        uint64_t cut;                       // the copy cut this far into Second's chunk (0: not cut)
        uint64_t raised;                    // the newest list's data length raised by (0: not)
    } cases[] = {
        {"a copy cut 2,000 B into Second (5,000 B)", 5000, 2000, 0},
        {"a copy cut 6,000 B into Second (5,000 B)", 5000, 6000, 0},
        {"a copy cut 6,000 B into Second (2 MiB)", 2u << 20, 6000, 0},
        {"the newest list's data length 8,000 more", 12, 0, 8000},
        {"the newest list's data length a MiB more", 12, 0, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("claim");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(c.second)));
        Bytes f = ReadAll(path);
        const Link second = LastNamed(f, "CustomData|Second!"), newest = LastNamed(f, list);
        ASSERT_NE(second.at, 0u);
        ASSERT_GT(newest.at, second.at);
        const uint64_t damaged = c.cut ? second.at : newest.at;
        if (c.cut) f.resize(second.at + c.cut);
        if (c.raised) {
            uint64_t length = 0;
            std::memcpy(&length, f.data() + newest.at + 8, 8);
            length += c.raised;
            std::memcpy(f.data() + newest.at + 8, &length, 8);
        }
        WriteAll(path, f);
        if (c.raised) {
            // Its newest list does not read: the file opens with no tag listed.
            const QORFILEHANDLE h = Qor_FileOpenForRead(W(path).c_str());
            ASSERT_NE(h, 0);
            EXPECT_EQ(Qor_FileGetCustomData(h, static_cast<void*>(nullptr)), 0);
            Qor_FileClose(h);
        }

        const Outcome first = RunRepair({path});
        EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
        const Bytes repaired = ReadAll(path);
        ASSERT_GT(repaired.size(), f.size()) << first.out;
        // Every byte kept, but the one that marks the claim's header.
        Bytes kept = repaired;
        EXPECT_EQ(kept[damaged + 3], 0xF5) << "the claim's header not marked";
        kept[damaged + 3] = 0x0A;
        EXPECT_TRUE(std::equal(f.begin(), f.end(), kept.begin())) << "a byte the file held is gone";
        // Its chunks lie after the claim.
        uint32_t field = 0;
        uint64_t length = 0;
        std::memcpy(&field, f.data() + damaged + 4, 4);
        std::memcpy(&length, f.data() + damaged + 8, 8);
        for (const Link& l : Chain(repaired))
            EXPECT_FALSE(l.at > damaged && l.at < damaged + 16 + field + length)
                << "\"" << l.name << "\" at " << l.at << " inside the claim";
        const std::vector<std::pair<std::wstring, std::string>> read = TagsRead(path);
        EXPECT_FALSE(read.empty()) << "the repaired file does not open";
        for (const auto& [tag, bytes] : read) {
            EXPECT_NE(bytes.find_first_not_of('\0'), std::string::npos) << Narrow(tag) << " reads zeros";
            if (tag == L"Second") EXPECT_FALSE(c.cut) << "the cut Second is served";
        }

        {
            SCOPED_TRACE("the salvage of the repaired file");
            const std::string copy = TempName("claim_copy"), out = TempName("claim_out");
            WriteAll(copy, repaired);
            std::remove(out.c_str());
            const Outcome s = RunRepair({"--salvage", copy, out});
            EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
            const auto inOut = TagsRead(out);
            EXPECT_FALSE(inOut.empty()) << s.out;
            for (const auto& [tag, bytes] : inOut) {
                const auto it = std::find_if(read.begin(), read.end(), [&](const auto& t) { return t.first == tag; });
                EXPECT_TRUE(it != read.end() && it->second == bytes)
                    << "OUT lists " << Narrow(tag) << " (" << bytes.size() << " bytes) as FILE did not read it\n"
                    << s.out;
            }
        }

        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(path + " has its chunk map: nothing to repair\n"), std::string::npos) << again.out;
        EXPECT_TRUE(ReadAll(path) == repaired) << "the second run wrote";

        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"A", Value(40)));
        const Bytes written = ReadAll(path);
        const Outcome third = RunRepair({path});
        EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
        EXPECT_NE(third.out.find(path + " has its chunk map: nothing to repair\n"), std::string::npos) << third.out;
        EXPECT_TRUE(ReadAll(path) == written) << "the run after a write-back wrote";
        EXPECT_EQ(TagOf(path, L"A"), Value(40));
    }
}

// A file cut right before a write-back's map (Second and its list whole,
// the file ending with the list: a later state, which no cut-short write
// leaves, and whose complete chunks are filed or told as any others): the
// repair files Second but leaves it out of the older list, since no map of
// a finished write names it (a power loss in a write-back leaves the same
// bytes, and may have lost a block of the tag), and its words tell one
// story: the later list is left out as part of that later state (not as a
// write-back cut before its map), and Second is left out of the list as
// never acknowledged.
TEST(RepairWords, ACutBeforeAWriteBacksMapIsToldAsOneStory)
{
    const std::string path = TempName("words_cut");
    ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
    ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(12)));
    Bytes f = ReadAll(path);
    const Link map = LastNamed(f, "VT5 FILEMAP SIGNATURE NAME 0001!"), list = LastNamed(f, "CustomData|QorApi_CustomData!");
    ASSERT_GT(map.at, list.at);
    f.resize(map.at);
    WriteAll(path, f);
    const Outcome r = RunRepair({path});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("  1 inside \"CustomData|QorApi_CustomData!\" at offset "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" (later copies of it, which no map names, in a later state after its last map): "
                         "\"CustomData|QorApi_CustomData!\" at " + std::to_string(list.at) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(path + ": 1 tag whose chunk lies after the list it files is left out of that list: no map of"
                                " a finished write names it (a write cut before its map, never acknowledged), and a"
                                " host sees no such tag; set it again if it is wanted: \"Second\"\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("added to that list"), std::string::npos) << r.out;
    for (const auto& [tag, bytes] : TagsRead(path)) EXPECT_NE(Narrow(tag), "Second") << "Second is listed\n" << r.out;
    EXPECT_EQ(r.out.find("a write-back cut before its map"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("own list is lost"), std::string::npos) << r.out;
}

// 8,292 bytes that are neither chunk nor zeros after the file's last map:
// the first run keeps them and puts its map after them, on the next block;
// every run tells the stretch with the same size, its own bytes, not the
// zeros up to that map.
TEST(RepairWords, ALaterStretchIsToldWithTheSameSizeOnEveryRun)
{
    const std::string path = TempName("words_stretch");
    ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
    Bytes f = ReadAll(path);
    const uint64_t at = f.size();
    f.insert(f.end(), 8292, 0x5A);
    WriteAll(path, f);
    const std::string told = "  8292 bytes at offset " + std::to_string(at) + ": neither chunk nor zeros\n";
    const Outcome first = RunRepair({path});
    EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
    EXPECT_NE(first.out.find(told), std::string::npos) << first.out;
    const Bytes after = ReadAll(path);
    ASSERT_GT(after.size(), f.size());
    for (int run = 2; run <= 3; ++run) {
        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(told), std::string::npos) << "run " << run << ":\n" << again.out;
        EXPECT_TRUE(ReadAll(path) == after) << "run " << run << " wrote";
    }
}

}  // namespace
}  // namespace repair_claim_test
