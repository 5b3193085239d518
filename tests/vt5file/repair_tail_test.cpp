// What follows a file's last map, judged alike by the open, a write-back's
// open and the repair: a write-back cut before its map leaves a file whose
// state is the map before it, and the repair files exactly that state (no
// later copy of a listed tag, no new tag); bytes no cut-short write leaves
// there are a later state, which the repair keeps byte for byte, puts its
// map after, and tells.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "repair_test_support.h"
#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

namespace repair_tail_test {

using namespace ct;

namespace {

using Tags = std::map<std::string, Bytes>;

// Every chunk the map an open takes names, with the bytes it reads; the
// open's code in `opened`.
Tags served(const std::string& p, int* opened = nullptr)
{
    Tags out;
    CKzFileChunker c;
    CKzStringA v;
    const int r = c.Initialize_File(widen(p).c_str(), true, true, v);
    if (opened)
        *opened = r;
    if (r == 0) {
        std::vector<std::string> names;
        c.GetChunkNamesByPrefix("", names);
        for (const std::string& n : names) {
            // The map's own entry and the signature's are no state.
            if (n == kMapName || n == kSig)
                continue;
            int got = 0;
            const Bytes b = chunkBytes(c, n.c_str(), &got);
            out[n] = got == 0 ? b : Bytes{'?'};
        }
    }
    c.Finalize();
    return out;
}

// What a write-back's open takes: its code, and the names of its map.
int writableOpen(const std::string& p, std::vector<std::string>* names = nullptr)
{
    CKzFileChunker c;
    CKzStringA v;
    const int r = c.Initialize_File(widen(p).c_str(), false, true, v);
    if (r == 0 && names) {
        c.GetChunkNamesByPrefix("", *names);
        std::erase_if(*names, [](const std::string& n) { return n == kMapName || n == kSig; });
        std::sort(names->begin(), names->end());
    }
    c.Finalize();
    return r;
}

// The names and lengths, for a message.
std::string describe(const Tags& t)
{
    std::string out;
    for (const auto& [n, b] : t)
        out += n + " " + std::to_string(b.size()) + "; ";
    return out;
}

std::vector<std::string> namesOf(const Tags& t)
{
    std::vector<std::string> out;
    for (const auto& kv : t)
        out.push_back(kv.first);
    return out;
}

// The writes a write-back puts in the file, each with the file's length
// when it came: the states a kill leaves are rebuilt from them.
struct Write {
    uint64_t at;
    Bytes bytes;
    uint64_t lengthBefore;
};
std::vector<Write> g_writes;

ssize_t recordWriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    struct stat st = {};
    ::fstat(fd, &st);
    Write w{static_cast<uint64_t>(offset), {}, static_cast<uint64_t>(st.st_size)};
    for (int i = 0; i < count; ++i) {
        const auto* b = static_cast<const unsigned char*>(pieces[i].iov_base);
        w.bytes.insert(w.bytes.end(), b, b + pieces[i].iov_len);
    }
    g_writes.push_back(std::move(w));
    return ::pwritev(fd, pieces, count, offset);
}

// The file a write-back killed right before its write k leaves: the file
// before it, its writes before k, and the length the file had grown to.
Bytes killedBefore(const Bytes& before, size_t k)
{
    Bytes f = before;
    for (size_t i = 0; i < k; ++i) {
        const Write& w = g_writes[i];
        if (f.size() < w.at + w.bytes.size())
            f.resize(w.at + w.bytes.size(), 0);
        std::copy(w.bytes.begin(), w.bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(w.at));
    }
    if (k < g_writes.size() && f.size() < g_writes[k].lengthBefore)
        f.resize(g_writes[k].lengthBefore, 0);
    return f;
}

// The chunks on the chain of a whole file that start at or after `from`.
std::vector<rt::Link> chainFrom(const Bytes& f, uint64_t from)
{
    std::vector<rt::Link> out;
    for (const rt::Link& l : rt::chainOf(f))
        if (l.at >= from && l.end <= f.size() && le32(f, l.at) == CKzFileChunker::eMagic)
            out.push_back(l);
    return out;
}

class RepairTailTest : public TempDirTest {
protected:
    // A finished file of five frames with tags A (100 B) and B listed.
    Bytes base(const std::string& name)
    {
        rt::fixture(path(name), false);
        EXPECT_EQ(rt::setTags(path(name), {{L"A", pattern(100, 1)}, {L"B", pattern(200, 2)}}), 0);
        return readAll(path(name));
    }
};

// A write-back killed before each of its writes, rebuilt from them: of a
// listed tag (A, 300 B) and a new one (C), and of new tags only (C, D).
// Where the open shows the state before it, the repair files exactly that
// state, tag for tag, and tells every chunk of the write-back it kept as
// one a write-back cut before its map left; a write-back's open takes that
// state too, and a second run of the repair writes nothing.
TEST_F(RepairTailTest, AWriteBackCutBeforeItsMapIsNoPartOfTheRepairedFile)
{
    struct Case {
        const char* what;
        std::vector<std::pair<std::wstring, Bytes>> tags;
    } cases[] = {
        {"a listed tag and a new one", {{L"A", pattern(300, 3)}, {L"C", pattern(300, 4)}}},
        {"new tags only", {{L"C", pattern(300, 5)}, {L"D", pattern(5000, 6)}}},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const Bytes before = base("t.vt5");
        const Tags was = served(path("t.vt5"));
        g_writes.clear();
        vt5_wrapper_detail::g_pfnWriteAt = &recordWriteAt;
        const int wrote = rt::setTags(path("t.vt5"), tc.tags);
        stopKilling();
        ASSERT_EQ(wrote, 0);
        ASSERT_GE(g_writes.size(), 3u);
        size_t cutStates = 0;
        for (size_t k = 0; k < g_writes.size(); ++k) {
            SCOPED_TRACE("killed before write " + std::to_string(k));
            const Bytes f = killedBefore(before, k);
            writeAll(path("k.vt5"), f);
            int opened = 0;
            const Tags shown = served(path("k.vt5"), &opened);
            ASSERT_EQ(opened, 0);
            // The states with chunks of the write-back whole after the map
            // before it, and no map of its own.
            const std::vector<rt::Link> written = chainFrom(f, before.size());
            bool mapless = true;
            for (const rt::Link& l : written)
                mapless = mapless && l.name != kMapName;
            if (written.empty() || !mapless)
                continue;
            ++cutStates;
            EXPECT_TRUE(shown == was) << "the open does not show the state before the write-back: "
                                      << describe(shown);
            writeAll(path("w.vt5"), f);
            std::vector<std::string> taken;
            EXPECT_EQ(writableOpen(path("w.vt5"), &taken), 0);
            EXPECT_EQ(taken, namesOf(shown)) << "the write-back's open takes another state";

            CKzFileChunker::SRepairReport report;
            const int code = rt::repair(path("k.vt5"), report);
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(report.bWritten);
            int reopened = 0;
            const Tags now = served(path("k.vt5"), &reopened);
            EXPECT_TRUE(now == shown) << "not the state the open showed: " << describe(now);
            EXPECT_EQ(reopened, 0);
            // Every chunk of the write-back whole in the file is told as a
            // write-back's cut before its map.
            uint64_t told = 0;
            for (const auto& g : report.aLeftOut) {
                EXPECT_TRUE(g.bNewer) << g.sName;
                told += g.uiChunks;
            }
            EXPECT_EQ(told, written.size());
            const Bytes repaired = readAll(path("k.vt5"));
            CKzFileChunker::SRepairReport again;
            // Nothing to repair: the write-back's chunks are told again as
            // no part of the file.
            EXPECT_EQ(rt::repair(path("k.vt5"), again), KZ_ERR_FAILED);
            EXPECT_TRUE(again.bMapRight);
            EXPECT_EQ(again.uiLeftOut, report.uiLeftOut);
            EXPECT_TRUE(readAll(path("k.vt5")) == repaired) << "a second run wrote";
            EXPECT_TRUE(served(path("k.vt5")) == shown);
            if (HasFatalFailure())
                return;
        }
        EXPECT_GE(cutStates, 2u) << "too few states with the write-back's chunks whole";
    }
}

// What may follow a finished file's last map. Bytes no cut-short write
// leaves there are a later state: the open and a write-back's open refuse
// the file, and the repair keeps every one of them, puts its map after
// them, tells them (where they start; the chunk whose header lies there)
// and gives -100; the repaired file opens with the state of that map, and a
// second run writes nothing. A chunk of one block under the unfinished mark
// with the zeros the file grew by is what a write cut short leaves: the
// open and a write-back's open take the map before it, and the repair
// files that state with nothing to tell (0).
TEST_F(RepairTailTest, BytesAfterTheLastMapAreKeptAndToldOrTakenForACutWrite)
{
    // A chunk of one block under the unfinished mark, then a block of zeros.
    const auto oneBlockUnfinished = [](Bytes& f) {
        const std::string name = "CustomData|X!";
        Bytes c(4096, 0);
        c[0] = 0xDA, c[1] = 0xCE, c[2] = 0xBE, c[3] = 0xF5;
        const uint32_t field = 4096 - 16 - 100;
        for (int i = 0; i < 4; ++i)
            c[4 + i] = static_cast<unsigned char>(field >> (8 * i));
        c[8] = 100;
        std::copy(name.begin(), name.end(), c.begin() + 16);
        const Bytes data = pattern(100, 9);
        std::copy(data.begin(), data.end(), c.begin() + 16 + field);
        f.insert(f.end(), c.begin(), c.end());
        f.resize(f.size() + 4096, 0);
    };
    struct Case {
        const char* what;
        // Makes the file from the finished one; where the bytes after its
        // last map start, and the tag a finished write-back added (cut).
        uint64_t cutInto;  // a copy cut this far into a write-back's tag chunk (0: none)
        std::function<void(Bytes&)> tail;
        bool later;
        bool named;  // told by the name of the header there
    } cases[] = {
        {"4,096 bytes of 0x5A", 0, [](Bytes& f) { f.resize(f.size() + 4096, 0x5A); }, true, false},
        {"8 KiB of zeros, then 100 bytes of 0x5A", 0,
         [](Bytes& f) {
             f.resize(f.size() + 8192, 0);
             f.resize(f.size() + 100, 0x5A);
         },
         true, false},
        {"a copy cut 2,000 B into a write-back's tag", 2000, nullptr, true, true},
        {"a copy cut 8,000 B into a write-back's tag", 8000, nullptr, true, true},
        {"a chunk of one block under the unfinished mark", 0, oneBlockUnfinished, false, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = base("t.vt5");
        const Tags was = served(path("t.vt5"));
        uint64_t tailAt = f.size();
        std::string name;
        if (tc.cutInto != 0) {
            ASSERT_EQ(rt::setTags(path("t.vt5"), {{L"Second", pattern(10000, 7)}}), 0);
            const Bytes whole = readAll(path("t.vt5"));
            for (const rt::Link& l : chainFrom(whole, f.size()))
                if (l.name.find("Second") != std::string::npos)
                    tailAt = l.at, name = l.name;
            ASSERT_FALSE(name.empty());
            f.assign(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(tailAt + tc.cutInto));
        } else {
            tc.tail(f);
        }
        writeAll(path("d.vt5"), f);
        writeAll(path("w.vt5"), f);
        int opened = 0;
        const Tags shown = served(path("d.vt5"), &opened);
        std::vector<std::string> taken;
        const int writable = writableOpen(path("w.vt5"), &taken);
        if (tc.later) {
            EXPECT_NE(opened, 0) << "the open shows an older state";
            EXPECT_NE(writable, 0) << "a write-back's open takes an older state";
        } else {
            EXPECT_EQ(opened, 0);
            EXPECT_TRUE(shown == was) << describe(shown);
            EXPECT_EQ(writable, 0);
            EXPECT_EQ(taken, namesOf(was));
        }

        CKzFileChunker::SRepairReport report;
        const int code = rt::repair(path("d.vt5"), report);
        EXPECT_TRUE(report.bWritten);
        const Bytes written = readAll(path("d.vt5"));
        const Bytes repaired = rt::unmarked(written, report);
        int reopened = 0;
        const Tags now = served(path("d.vt5"), &reopened);
        EXPECT_TRUE(now == was) << "not the state of the last map: " << describe(now);
        EXPECT_EQ(reopened, 0);
        if (tc.later) {
            EXPECT_EQ(code, KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(repaired.size() > f.size() && std::equal(f.begin(), f.end(), repaired.begin()))
                << "bytes of the later state are gone";
            EXPECT_EQ(report.aLater.size(), 1u);
            for (const auto& later : report.aLater) {
                EXPECT_EQ(later.uiOffset, tailAt);
                EXPECT_EQ(later.uiSize, f.size() - tailAt);
                EXPECT_EQ(later.sName, tc.named ? name : std::string());
                EXPECT_EQ(later.bPastEnd, tc.named);
            }
        } else {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(report.aLater.empty());
            EXPECT_TRUE(report.aUnread.empty());
            EXPECT_EQ(report.uiLeftOut, 0u);
        }
        CKzFileChunker::SRepairReport again;
        const int second = rt::repair(path("d.vt5"), again);
        EXPECT_TRUE(again.bMapRight);
        // The map is right: nothing more is written, and complete chunks
        // the repair kept outside it are told again.
        EXPECT_TRUE(second == KZ_ERR_FAILED || (tc.named && second == KZ_ERR_AMBIGUOUS)) << second;
        EXPECT_TRUE(readAll(path("d.vt5")) == written) << "a second run wrote";
        if (HasFatalFailure())
            return;
    }
}

}  // namespace

}  // namespace repair_tail_test
