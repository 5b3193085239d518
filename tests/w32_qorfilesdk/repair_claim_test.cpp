// The repair of files where a chunk's header claims past the end of the
// file (a copy cut inside a chunk, a damaged data length): what it writes
// lies outside every claim, no claim is made whole with zeros the file did
// not hold, and the file it makes comes clean on every later run.
#include "handle_test_support.h"
#include "repair_claim_support.h"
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
using namespace repair_claim;
namespace {

// Files the repair mends in place where a chunk's header claims past the
// end of the file: a copy cut inside a write-back's tag Second (5,000 bytes
// cut 2,000 or 6,000 bytes in), and the newest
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

// A claim that reaches further past the end of the file than the file is
// long (1 MiB where the file is shorter): the map after it would make the
// file that much longer (holes on most file systems, but a copy, a backup
// or a checksum reads them whole), where one damaged byte or a crafted
// header asks for it. The repair leaves the file as it was (-100, its
// size and bytes unchanged) with the salvage's hint, as for a claim no
// chunk can reach; so too a claim a few bytes past the end, which leaves no
// room inside it for the stamp that makes the repair's mark its own. The
// first three once grew the file to gigabytes.
TEST(RepairClaim, AClaimFurtherPastTheEndThanTheFileIsLongLeavesTheFileAsItWas)
{
    const std::string list = "CustomData|QorApi_CustomData!";
    struct Case {
        const char* what;
        size_t second;        // Second's bytes, written back after the close
        const char* chunk;    // the chunk damaged: the last of this name, or the first whose name begins so
        uint64_t cut;         // the copy cut this far into it (0: not cut)
        uint64_t shortBy;     // or this many bytes before its end (0: not)
        int byte;             // this byte of its data length
        unsigned char mask;   // XORed with this
        uint64_t length;      // or its data length set to this (0: not)
        bool leftOut;         // complete chunks lie inside the claim: the salvage's hint says it copies them
    } cases[] = {
        {"a byte of the newest list's data length XORed with 0x5A", 12, list.c_str(), 0, 0, 3, 0x5A, 0, false},
        {"the newest list's data length set to 3 GiB", 12, list.c_str(), 0, 0, 0, 0, 3ull << 30, false},
        {"a frame's data length 2 GiB more", 12, "ImageDataSeq|", 0, 0, 3, 0x80, 0, true},
        {"a copy cut 6,000 B into Second (2 MiB)", 2u << 20, "CustomData|Second!", 6000, 0, 0, 0, 0, false},
        // No room for the repair's stamp inside the claim.
        {"a copy cut 10 B before Second's end", 5000, "CustomData|Second!", 0, 10, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("claim_far");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(c.second)));
        Bytes f = ReadAll(path);
        Link damaged = LastNamed(f, c.chunk);
        if (std::string(c.chunk).back() != '!')
            for (const Link& l : Chain(f))
                if (l.name.rfind(c.chunk, 0) == 0) {
                    damaged = l;
                    break;
                }
        ASSERT_NE(damaged.at, 0u);
        if (c.cut) f.resize(damaged.at + c.cut);
        if (c.shortBy) f.resize(damaged.end - c.shortBy);
        if (c.mask) f[damaged.at + 8 + c.byte] ^= c.mask;
        if (c.length) std::memcpy(f.data() + damaged.at + 8, &c.length, 8);
        WriteAll(path, f);

        {
            CKzFileChunker chunker;
            CKzStringA version;
            const int opened = chunker.Initialize_File(W(path).c_str(), true, false, version);
            ASSERT_TRUE(opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && chunker.IsMapMissing())) << opened;
            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(chunker.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(report.bClaimTooFar);
            EXPECT_FALSE(report.bWritten);
            EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eAsItWas);
            chunker.Finalize();
        }
        EXPECT_TRUE(ReadAll(path) == f) << "the repair wrote";
        // Words true of each (too far, too near), with the salvage's hint;
        // a second run tells the same.
        const std::string said =
            path + ": left as it was (-100): a chunk's header claims past the end of the file further than any chunk"
                   " can reach or than the file is long (1 MiB where the file is shorter), or too few bytes past it"
                   " for the repair to mark it (or more such headers than one repair marks), and the repair puts a"
                   " new map neither inside such a claim nor after it; vt5-repair --salvage " +
            path +
            (c.leftOut ? " OUT.vt5 copies the file with the complete chunks the repair leaves out\n"
                       : " OUT.vt5 copies what reads of it into a new file\n");
        const Outcome r = RunRepair({path});
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(said), std::string::npos) << r.out;
        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 1) << again.out << again.err;
        EXPECT_EQ(again.out, r.out);
        const Bytes after = ReadAll(path);
        EXPECT_EQ(after.size(), f.size());
        EXPECT_TRUE(after == f) << "the command wrote";
    }
}

// A file that keeps no map: tags set on the write handle (A 5,000 B,
// B 70,000 B, C 100 B), which its close wrote with the list and the map
// after them, the copy cut inside one of them. A header with the real magic
// is no kill's leftover there either (the close holds its tags under the
// unfinished mark until it has synced them): it is kept and told as in a
// file with a map, marked, and the new map goes after its claim. The map
// once went where the cut tag begins, over the bytes the copy held of it,
// and the repair gave 0.
TEST(RepairClaim, WithoutAMapAClaimPastTheEndIsKeptAndMarked)
{
    struct Case {
        const char* what;
        const char* tag;  // the chunk the copy is cut in
        uint64_t cut;     // this far into it
    } cases[] = {
        {"cut 30,000 B into B", "CustomData|B!", 30000},
        {"cut 2,000 B into C", "CustomData|C!", 2000},
        {"cut 6,000 B into A", "CustomData|A!", 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("claim_nomap");
        ASSERT_NO_FATAL_FAILURE(WriteClosedWithTags(path));
        Bytes f = ReadAll(path);
        const Link cut = LastNamed(f, c.tag);
        ASSERT_NE(cut.at, 0u);
        ASSERT_GT(cut.end, cut.at + c.cut);
        f.resize(cut.at + c.cut);
        WriteAll(path, f);

        CKzFileChunker::SRepairReport first;
        {
            CKzFileChunker chunker;
            CKzStringA version;
            const int opened = chunker.Initialize_File(W(path).c_str(), true, false, version);
            ASSERT_TRUE(opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && chunker.IsMapMissing())) << opened;
            EXPECT_EQ(chunker.CreateMissingChunkMap(nullptr, nullptr, nullptr, &first), KZ_ERR_AMBIGUOUS);
            chunker.Finalize();
        }
        EXPECT_TRUE(first.bWritten);
        ASSERT_EQ(first.aMarked.size(), 1u);
        EXPECT_EQ(first.aMarked[0].uiOffset, cut.at);
        EXPECT_EQ(first.aMarked[0].uiSize, c.cut);
        const Bytes repaired = ReadAll(path);
        ASSERT_GT(repaired.size(), f.size());
        Bytes kept = repaired;
        EXPECT_EQ(kept[cut.at + 3], 0xF5) << "the claim's header not marked";
        kept[cut.at + 3] = 0x0A;
        EXPECT_TRUE(std::equal(f.begin(), f.end(), kept.begin())) << "a byte the file held is gone";
        for (const Link& l : Chain(repaired))
            EXPECT_FALSE(l.at > cut.at && l.at < cut.end) << "\"" << l.name << "\" at " << l.at << " inside the claim";

        const Outcome again = RunRepair({path});
        EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find(path + " has its chunk map: nothing to repair\n"), std::string::npos) << again.out;
        EXPECT_TRUE(ReadAll(path) == repaired) << "the second run wrote";
    }
}

// The repair of the file at path, as a host runs it: its code, the report
// into `report`.
int RepairIn(const std::string& path, CKzFileChunker::SRepairReport& report)
{
    CKzFileChunker chunker;
    CKzStringA version;
    const int opened = chunker.Initialize_File(W(path).c_str(), true, false, version);
    if (opened != KZ_OK && (opened != KZ_ERR_NOT_FOUND || !chunker.IsMapMissing())) return opened;
    const int r = chunker.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    chunker.Finalize();
    return r;
}

// A chunk the repair marked itself is told by every later run as marked by
// a repair (not as one its writer was writing when it stopped), with the
// bytes of it the file held, as the first run told them: not the length
// its header claims. Also after a host's write-back.
TEST(RepairClaim, AChunkTheRepairMarkedIsToldAsTheRepairsWithTheSameSizeOnEveryRun)
{
    const std::string list = "CustomData|QorApi_CustomData!";
    struct Case {
        const char* what;
        uint64_t cut;     // the copy cut this far into Second (5,000 B) (0: not cut)
        uint64_t raised;  // the newest list's data length raised by (0: not)
    } cases[] = {
        {"a copy cut 2,000 B into Second", 2000, 0},
        {"the newest list's data length 8,000 B more", 0, 8000},
        {"the newest list's data length a MiB more", 0, 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("claim_told");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(5000)));
        Bytes f = ReadAll(path);
        const Link damaged = c.cut ? LastNamed(f, "CustomData|Second!") : LastNamed(f, list);
        ASSERT_NE(damaged.at, 0u);
        if (c.cut) f.resize(damaged.at + c.cut);
        if (c.raised) RaiseDataLength(f, damaged.at, c.raised);
        WriteAll(path, f);
        CKzFileChunker::SRepairReport first;
        EXPECT_EQ(RepairIn(path, first), KZ_ERR_AMBIGUOUS);
        ASSERT_EQ(first.aMarked.size(), 1u);
        const CKzFileChunker::SRepairChunk marked = first.aMarked[0];
        EXPECT_EQ(marked.uiOffset, damaged.at);
        EXPECT_EQ(marked.uiSize, f.size() - damaged.at);
        for (int run = 2; run <= 4; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            if (run == 4) ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"A", Value(40)));
            CKzFileChunker::SRepairReport later;
            EXPECT_EQ(RepairIn(path, later), KZ_ERR_FAILED);
            EXPECT_TRUE(later.bMapRight);
            EXPECT_TRUE(later.aMarked.empty());
            const auto told = std::find_if(later.aUnread.begin(), later.aUnread.end(),
                                           [&](const CKzFileChunker::SRepairChunk& u) { return u.uiOffset == marked.uiOffset; });
            ASSERT_NE(told, later.aUnread.end());
            EXPECT_EQ(told->sName, marked.sName);
            EXPECT_EQ(told->eUnread, CKzFileChunker::SRepairChunk::eUnfinished);
            EXPECT_TRUE(told->bMarkedByRepair);
            EXPECT_EQ(told->uiSize, marked.uiSize);
        }
    }
}

// The command's words for a chunk the repair marked itself: on the run
// that marks it, on the next, on one after a host's write-back, and in
// the salvage of the repaired file, it is told as marked not complete by
// a repair, with the bytes of it the file held, the same number on every
// run; never as a chunk its writer was writing when it stopped, with the
// length its header claims, nor as a tag no close confirmed.
TEST(RepairWords, AChunkTheRepairMarkedIsToldTheSameOnEveryRun)
{
    const std::string list = "CustomData|QorApi_CustomData!";
    struct Case {
        const char* what;
        bool map;           // a file with a map (Second, 5,000 B, written back), or one that keeps none
        const char* chunk;  // the chunk damaged: the last of its name
        uint64_t cut;       // the copy cut this far into it (0: not cut)
        uint64_t raised;    // its data length raised by (0: not)
    } cases[] = {
        {"a copy cut 2,000 B into Second", true, "CustomData|Second!", 2000, 0},
        {"the newest list's data length 8,000 B more", true, list.c_str(), 0, 8000},
        {"the newest list's data length a MiB more", true, list.c_str(), 0, 1u << 20},
        {"no map, a copy cut 30,000 B into B", false, "CustomData|B!", 30000, 0},
    };
    const auto marking = [](const std::string& path) {
        return path + ": 1 chunk whose header claims past the end of the file is marked not complete (one byte of"
                      " its magic), so that nothing takes the zeros the file holds after it for its bytes; the new"
                      " map goes after what it claims:\n";
    };
    const auto marked = [](const std::string& path) {
        return path + ": 1 chunk whose header claimed past the end of the file was marked not complete by a repair"
                      " (one byte of its magic), so that nothing takes the zeros the file holds after it for its"
                      " bytes; kept in the file as it is:\n";
    };
    const auto noWriterWords = [](const Outcome& o) {
        const std::string all = o.out + o.err;
        EXPECT_EQ(all.find("being written"), std::string::npos) << all;
        EXPECT_EQ(all.find("set it again"), std::string::npos) << all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("words_marked");
        if (c.map) {
            ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
            ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(5000)));
        } else {
            ASSERT_NO_FATAL_FAILURE(WriteClosedWithTags(path));
        }
        Bytes f = ReadAll(path);
        const Link damaged = LastNamed(f, c.chunk);
        ASSERT_NE(damaged.at, 0u);
        if (c.cut) f.resize(damaged.at + c.cut);
        if (c.raised) RaiseDataLength(f, damaged.at, c.raised);
        WriteAll(path, f);
        // The bytes of it the file holds: never the length its header claims.
        const std::string line = "  \"" + std::string(c.chunk) + "\" at offset " + std::to_string(damaged.at) + ", " +
                                 std::to_string(f.size() - damaged.at) + " bytes of it in the file";

        const Outcome first = RunRepair({path});
        EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
        EXPECT_NE(first.out.find(marking(path) + line), std::string::npos) << first.out;
        noWriterWords(first);
        for (int run = 2; run <= 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            if (run == 3) ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"A", Value(40)));
            const Outcome later = RunRepair({path});
            EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
            EXPECT_NE(later.out.find(marked(path) + line + "\n"), std::string::npos) << later.out;
            EXPECT_NE(later.out.find(path + " has its chunk map: nothing to repair\n"), std::string::npos) << later.out;
            noWriterWords(later);
        }
        {
            SCOPED_TRACE("the salvage of the repaired file");
            const std::string copy = TempName("words_marked_copy"), out = TempName("words_marked_out");
            WriteAll(copy, ReadAll(path));
            std::remove(out.c_str());
            const Outcome s = RunRepair({"--salvage", copy, out});
            EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
            EXPECT_NE(s.out.find(marked(copy) + line), std::string::npos) << s.out;
            noWriterWords(s);
        }
    }
}

// A chunk whose data length is raised so far that its claim ends in the
// file's last block, over the write-back's map (and its list, after a
// write-back's tag Second): the chunk reads whole on its chain, and the
// map it swallowed names it with the length its writer gave. The first run
// tells its header as damaged, with that length, and puts its map after
// the claim; every later run (and one after a host's write-back of another
// tag) tells it in the same words with the same size and finds nothing to
// repair, and so does the salvage of the repaired file, whose OUT lists
// each tag with the bytes the repaired file reads. Later runs once took
// Second for a write-back's cut before its map, with a salvage hint whose
// copy listed Second with the bytes of that list and map; the list they
// did not tell at all.
TEST(RepairWords, ALengthThatSwallowsTheMapAfterItIsToldTheSameOnEveryRun)
{
    const std::string list = "CustomData|QorApi_CustomData!";
    struct Case {
        const char* what;
        size_t second;      // Second's bytes, written back after the close
        const char* chunk;  // the last chunk of this name is damaged
        uint64_t raised;    // its data length raised by this much
    } cases[] = {
        {"Second (5,000 B) 8,000 B longer", 5000, "CustomData|Second!", 8000},
        {"Second (5,000 B) 8,150 B longer", 5000, "CustomData|Second!", 8150},
        {"Second (20,000 B) 8,000 B longer", 20000, "CustomData|Second!", 8000},
        {"the newest list 4,000 B longer", 5000, list.c_str(), 4000},
    };
    const auto oneStory = [](const Outcome& o) {
        const std::string all = o.out + o.err;
        EXPECT_EQ(all.find("cut before its map"), std::string::npos) << all;
        EXPECT_EQ(all.find("--salvage"), std::string::npos) << all;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = TempName("words_swallowed");
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(c.second)));
        Bytes f = ReadAll(path);
        const Link damaged = LastNamed(f, c.chunk), map = LastNamed(f, "VT5 FILEMAP SIGNATURE NAME 0001!");
        ASSERT_GT(map.at, damaged.at);
        ASSERT_EQ(map.end, f.size());
        // The claim ends in the map's last block.
        ASSERT_GT(damaged.end + c.raised, f.size() - 4096);
        ASSERT_LE(damaged.end + c.raised, f.size());
        uint64_t length = 0;
        std::memcpy(&length, f.data() + damaged.at + 8, 8);
        RaiseDataLength(f, damaged.at, c.raised);
        WriteAll(path, f);
        // The first run's line may go on with the copy filed in its place.
        const auto told = [&](const std::string& p) {
            return p + ": 1 chunk its newest map names does not read (a damaged header), kept in the file as it is:\n"
                       "  \"" + c.chunk + "\" at offset " + std::to_string(damaged.at) + ", " +
                   std::to_string(length) + " bytes";
        };

        const Outcome first = RunRepair({path});
        EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
        EXPECT_NE(first.out.find(told(path)), std::string::npos) << first.out;
        oneStory(first);
        const auto tags = TagsRead(path);
        EXPECT_FALSE(tags.empty()) << "the repaired file does not open";
        for (int run = 2; run <= 4; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            if (run == 4) ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"A", Value(40)));
            const Bytes before = ReadAll(path);
            const Outcome later = RunRepair({path});
            EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
            EXPECT_NE(later.out.find(told(path) + "\n"), std::string::npos) << later.out;
            EXPECT_NE(later.out.find(path + " has its chunk map: nothing to repair\n"), std::string::npos) << later.out;
            oneStory(later);
            EXPECT_TRUE(ReadAll(path) == before) << "the run wrote";
            if (run != 3) continue;
            SCOPED_TRACE("the salvage of the repaired file");
            const std::string copy = TempName("words_swallowed_copy"), out = TempName("words_swallowed_out");
            WriteAll(copy, before);
            std::remove(out.c_str());
            const Outcome s = RunRepair({"--salvage", copy, out});
            EXPECT_EQ(s.exitCode, 0) << s.out << s.err;
            EXPECT_NE(s.out.find(told(copy)), std::string::npos) << s.out;
            oneStory(s);
            EXPECT_TRUE(TagsRead(out) == tags) << "OUT lists other tags than the repaired file reads\n" << s.out;
        }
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
