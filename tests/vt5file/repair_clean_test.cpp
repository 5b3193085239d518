// A file the repair made comes clean: the next run finds its map right
// (nothing written), also after write-backs and where the repair left a
// chunk out; a repair stopped twice (a refused sync, then a kill) is
// finished by the next run, after which runs write nothing; and a close
// whose attributes chunk a power loss tore gives back every frame, read
// with the attributes written when the file was created, also where a
// file-size limit refused the acquisition's last append.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "file_size_limit.h"
#include "repair_test_support.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzFile.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace repair_clean_test {

using namespace ct;
using rt::repair;
using rt::tagsOf;

namespace {

constexpr uint64_t kBlock = 4096;

uint64_t roundUp(uint64_t v) { return (v + kBlock - 1) / kBlock * kBlock; }

struct Link {
    uint64_t at, end;
    std::string name;
};

// The chain of headers from the signature, as far as it reads.
std::vector<Link> chainOf(const Bytes& f)
{
    std::vector<Link> links;
    uint64_t pos = 0;
    while (pos + 16 <= f.size()) {
        const uint32_t magic = le32(f, pos);
        if (magic != 0x0ABECEDAu && magic != 0xF5BECEDAu)
            break;
        const uint64_t nameLength = le32(f, pos + 4);
        const uint64_t end = pos + 16 + nameLength + le64(f, pos + 8);
        std::string name = text(f, pos + 16, static_cast<size_t>(std::min<uint64_t>(nameLength, 300)));
        name = name.substr(0, name.find('\0'));
        links.push_back(Link{pos, end, name});
        pos = roundUp(end);
    }
    return links;
}

Link lastNamed(const std::vector<Link>& links, const std::string& name)
{
    Link found{0, 0, ""};
    for (const Link& l : links)
        if (l.name == name)
            found = l;
    return found;
}

std::string tagChunk(const std::wstring& tag) { return "CustomData|" + std::string(tag.begin(), tag.end()) + "!"; }

// A run that finds the file right: -9 with bMapRight, nothing written.
void expectNothingToRepair(const std::string& path, const char* when)
{
    const Bytes before = readAll(path);
    CKzFileChunker::SRepairReport report;
    const int code = repair(path, report);
    EXPECT_EQ(code, KZ_ERR_FAILED) << when;
    EXPECT_TRUE(report.bMapRight) << when << ": the map is not found right (code " << code << ")";
    EXPECT_FALSE(report.bWritten) << when;
    EXPECT_TRUE(readAll(path) == before) << when << ": the run changed the file";
}

int writeBack(const std::string& path, const wchar_t* name, const Bytes& value)
{
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return KZ_ERR_FAILED;
    const int set = Qor_FileSetCustomDataTag(h, name, value.data(), static_cast<int>(value.size()));
    const int closed = Qor_FileClose(h);
    return set != 0 ? set : closed;
}

// A finished file of `frames` frames with host tags.
Bytes finished(uint32_t frames, const std::map<std::wstring, Bytes>& tags)
{
    capitest::TempPath file("clean.vt5");
    capitest::FileSpec spec;
    spec.attrs = capitest::Attrs(8, 4, 1, 16, frames, 2);
    spec.tags = tags;
    capitest::WriteFile(file, spec);
    return readAll(file.a());
}

// --- Writes a power loss cuts short -----------------------------------------

// The first write of a chunk named g_caughtName while g_catching: the file as
// it was right before it, and the write's offset and bytes. That write and
// every one after it are refused: a power loss ends the writer there.
struct Caught {
    bool seen = false;
    Bytes before;
    uint64_t at = 0;
    Bytes bytes;
};
Caught g_caught;
bool g_catching = false;
std::string g_caughtName;

ssize_t catchWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (g_caught.seen) {
        errno = EIO;
        return -1;
    }
    const std::string& name = g_caughtName;
    if (g_catching && count > 0 && pieces[0].iov_len >= 16 + name.size() &&
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, name.data(), name.size()) == 0) {
        struct stat st = {};
        if (::fstat(fd, &st) == 0) {
            g_caught.before.resize(static_cast<size_t>(st.st_size));
            if (::pread(fd, g_caught.before.data(), g_caught.before.size(), 0) ==
                static_cast<ssize_t>(g_caught.before.size())) {
                g_caught.seen = true;
                g_caught.at = static_cast<uint64_t>(offset);
                for (int i = 0; i < count; ++i) {
                    const auto* b = static_cast<const unsigned char*>(pieces[i].iov_base);
                    g_caught.bytes.insert(g_caught.bytes.end(), b, b + pieces[i].iov_len);
                }
            }
        }
        errno = EIO;
        return -1;
    }
    return ::pwritev(fd, pieces, count, offset);
}

struct Catching {
    explicit Catching(const std::string& name)
    {
        g_caught = Caught();
        g_caughtName = name;
        g_catching = true;
        vt5_wrapper_detail::g_pfnWriteAt = &catchWrite;
    }
    ~Catching()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        g_catching = false;
    }
};

constexpr uint32_t kWidth = 40, kHeight = 30;

unsigned char frameValue(uint32_t n) { return static_cast<unsigned char>(n * 7 + 1); }

// An acquisition of `frames` frames, each append 0; its close's write of the
// attributes chunk caught. Under a file-size limit (`limit` not 0) the
// append after them is refused, as on a full volume, before the close.
void acquireAndCatchTheClose(const std::string& p, uint32_t frames, uint64_t limit = 0)
{
    std::optional<FileSizeLimit> limited;
    if (limit != 0)
        limited.emplace(static_cast<rlim_t>(limit));
    const int w = Qor_FileOpenForWrite(widen(p).c_str());
    ASSERT_NE(w, 0);
    QORPICTURE pic{};
    ASSERT_NE(Qor_InitPicture(&pic, kWidth, kHeight, 8, 1), 0u);
    for (uint32_t n = 0; n < frames; ++n) {
        std::memset(pic.pData, frameValue(n), pic.uiSize);
        ASSERT_EQ(Qor_FileAppendImageData(w, &pic, nullptr), 0) << n;
    }
    if (limit != 0) {
        std::memset(pic.pData, frameValue(frames), pic.uiSize);
        EXPECT_NE(Qor_FileAppendImageData(w, &pic, nullptr), 0) << "the limit leaves room for another frame";
    }
    Qor_DestroyPicture(&pic);
    {
        const Catching catching("ImageAttributesLV!");
        Qor_FileClose(w);
    }
    ASSERT_TRUE(g_caught.seen) << "the close wrote no attributes chunk";
}

// The frames the file at p serves with their own bytes.
uint32_t framesBack(const std::string& p, uint32_t frames)
{
    const int h = Qor_FileOpenForRead(widen(p).c_str());
    if (h == 0)
        return 0;
    QORPICTURE pic{};
    uint32_t back = 0;
    if (Qor_InitPicture(&pic, kWidth, kHeight, 8, 1) != 0u) {
        for (uint32_t n = 0; n < frames; ++n) {
            double info[4] = {};
            if (Qor_FileGetImageData(h, n, &pic, info) != 0)
                continue;
            const auto* px = static_cast<const unsigned char*>(pic.pData);
            back += std::all_of(px, px + pic.uiSize, [&](unsigned char v) { return v == frameValue(n); }) ? 1 : 0;
        }
        Qor_DestroyPicture(&pic);
    }
    Qor_FileClose(h);
    return back;
}

// --- A repair stopped twice -----------------------------------------------------

// Every write, growth, cut and sync of a run, counted: the sync numbered
// g_failSync fails with EIO; the call numbered g_killAt ends the process
// before it does anything. The file's bytes need not reach the disk: a sync
// that goes through does nothing.
int g_calls = 0, g_syncs = 0;
int g_killAt = 0, g_failSync = 0;

void killHere()
{
    if (++g_calls == g_killAt)
        _exit(0);
}

ssize_t seamWriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    killHere();
    return ::pwritev(fd, pieces, count, offset);
}

int seamWrite(FILE* file, const void* data, size_t length, uint64_t* count, _KzIOASYNCINFO* async)
{
    killHere();
    return KZ_WriteFile(file, data, length, count, async);
}

int seamTruncate(int fd, off_t length)
{
    killHere();
    return ::ftruncate(fd, length);
}

int seamSync(int)
{
    killHere();
    if (++g_syncs == g_failSync) {
        errno = EIO;
        return -1;
    }
    return 0;
}

struct Seams {
    Seams(int killAt, int failSync)
    {
        g_calls = g_syncs = 0;
        g_killAt = killAt;
        g_failSync = failSync;
        vt5_wrapper_detail::g_pfnWriteAt = &seamWriteAt;
        vt5_wrapper_detail::g_pfnWrite = &seamWrite;
        vt5_wrapper_detail::g_pfnTruncate = &seamTruncate;
        m_sync = vt5_wrapper_detail::g_pfnSync;
        vt5_wrapper_detail::g_pfnSync = &seamSync;
    }
    ~Seams()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnWrite = &KZ_WriteFile;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = m_sync;
        g_killAt = g_failSync = 0;
    }
    vt5_wrapper_detail::SyncFn m_sync;
};

// A tag write-back killed as it is about to write its map.
ssize_t dieAtTheMap(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (count > 0 && pieces[0].iov_len >= 48 &&
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, kMapName, 32) == 0)
        _exit(0);
    return ::pwritev(fd, pieces, count, offset);
}

// Runs `work` in a child; true when the child ended at a kill (exit 0)
// rather than returning (exit 3).
bool inChild(const std::function<void()>& work)
{
    const pid_t child = fork();
    if (child == 0) {
        work();
        _exit(3);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 3)) << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RepairCleanTest : public TempDirTest {};

}  // namespace

// The repair leaves out a tag chunk that does not read (its magic damaged):
// the file it made is right from then on, for the next run and for runs
// after write-backs, and the chunk's bytes stay where they were.
TEST_F(RepairCleanTest, AFileTheRepairMadeWithAChunkLeftOutIsRightForEveryLaterRun)
{
    const std::string p = path("c.vt5");
    const std::map<std::wstring, Bytes> tags = {
        {L"A", pattern(100, 1)}, {L"B", pattern(200, 2)}, {L"C", pattern(300, 3)}};
    const Bytes whole = finished(3, tags);
    ASSERT_FALSE(HasFailure());
    const std::vector<Link> chain = chainOf(whole);
    const Link c = lastNamed(chain, tagChunk(L"C"));
    ASSERT_NE(c.end, 0u);
    const Link map = chain.back();
    ASSERT_EQ(map.name, kMapName);
    const Link last = chain[chain.size() - 2];
    struct Case {
        const char* what;
        bool withMap;  // the finished file, else without its map
        uint64_t at;   // the damaged chunk
        int byte;      // of its magic
        unsigned char value;
        int writeBacks;  // after the repair, before the next runs
    } cases[] = {
        {"C's magic zeroed in its first byte", true, c.at, 0, 0x00, 0},
        {"C's magic with other bytes, one write-back", true, c.at, 1, 0x00, 1},
        {"C's magic all ones in its last byte, two write-backs", true, c.at, 3, 0xFF, 2},
        {"no map, the last chunk's magic with other bytes", false, last.at, 1, 0x00, 0},
        {"no map, the last chunk's magic zeroed, two write-backs", false, last.at, 0, 0x00, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = tc.withMap ? whole : Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(map.at));
        f[tc.at + static_cast<uint64_t>(tc.byte)] = tc.value;
        std::remove(p.c_str());
        writeAll(p, f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(p, report);
        ASSERT_TRUE(report.bWritten) << "the repair wrote no map (code " << code << ")";
        const Link& hit = tc.at == c.at ? c : last;
        const Bytes damaged(f.begin() + static_cast<std::ptrdiff_t>(hit.at),
                            f.begin() + static_cast<std::ptrdiff_t>(hit.end));
        expectNothingToRepair(p, "the run after the repair");
        for (int n = 0; n < tc.writeBacks; ++n) {
            ASSERT_EQ(writeBack(p, L"Later", pattern(50 + static_cast<size_t>(n), 40 + static_cast<unsigned>(n))), 0);
            expectNothingToRepair(p, ("a run after write-back " + std::to_string(n + 1)).c_str());
        }
        // The damaged chunk's bytes stay, and the tags that read read their
        // own bytes.
        const Bytes now = readAll(p);
        ASSERT_GE(now.size(), hit.end);
        EXPECT_TRUE(std::equal(damaged.begin(), damaged.end(), now.begin() + static_cast<std::ptrdiff_t>(hit.at)));
        bool opens = false;
        // (The damaged tag is served with no bytes, or not at all.)
        for (const auto& [name, value] : tagsOf(p, opens))
            if (tags.count(name) && !value.empty())
                EXPECT_EQ(value, tags.at(name));
        EXPECT_TRUE(opens);
    }
}

// A power loss inside the close: its write of the attributes chunk (one
// block) torn at each 512-byte boundary, nothing after it. The frames are
// whole, and so are the attributes written when the file was created: the
// repair files those in place of the torn chunk, which it tells and keeps,
// and every frame comes back; so does the salvaged copy. A second run finds
// the repaired file right, also after a write-back. The same where a
// file-size limit refused the append after the last frame: the close that
// follows writes the attributes with that frame counted, the file grown
// ahead up to the limit, not a block boundary.
TEST_F(RepairCleanTest, APowerLossInsideTheCloseLosesNoFrame)
{
    const struct {
        const char* what;
        uint32_t frames;  // appends that gave 0
        uint64_t limit;   // the file-size limit (0: none)
    } acquisitions[] = {
        {"10 frames, no limit", 10, 0},
        // Between the finished sizes of 21 and 22 frames.
        {"21 frames under a file-size limit", 21, 200000},
    };
    const std::string p = path("acq.vt5"), out = path("salvaged.vt5");
    for (const auto& acquisition : acquisitions) {
        SCOPED_TRACE(acquisition.what);
        const uint32_t frames = acquisition.frames;
        const std::string caught = path("caught.vt5");
        std::remove(caught.c_str());
        ASSERT_NO_FATAL_FAILURE(acquireAndCatchTheClose(caught, frames, acquisition.limit));
        const Caught close = g_caught;
        ASSERT_EQ(close.bytes.size(), kBlock);
        for (uint64_t torn = 0; torn <= kBlock; torn += 512) {
            SCOPED_TRACE("the attributes chunk torn after " + std::to_string(torn) + " bytes");
            Bytes f = close.before;
            if (f.size() < close.at + torn)
                f.resize(static_cast<size_t>(close.at + torn), 0);
            std::copy(close.bytes.begin(), close.bytes.begin() + static_cast<std::ptrdiff_t>(torn),
                      f.begin() + static_cast<std::ptrdiff_t>(close.at));
            for (const bool salvage : {false, true}) {
                SCOPED_TRACE(salvage ? "the salvage" : "the repair");
                std::remove(p.c_str());
                std::remove(out.c_str());
                writeAll(p, f);
                CKzFileChunker::SRepairReport report;
                if (salvage)
                    report.wsSalvageTo = widen(out);
                const int code = repair(p, report);
                if (salvage) {
                    EXPECT_EQ(code, 0);
                    EXPECT_TRUE(readAll(p) == f) << "the salvage wrote the file";
                    EXPECT_EQ(framesBack(out, frames), frames) << "code " << code;
                    continue;
                }
                EXPECT_TRUE(report.bWritten) << "code " << code;
                EXPECT_EQ(framesBack(p, frames), frames) << "code " << code;
                if (torn >= 512 && torn < kBlock) {
                    // Torn: kept where it lies, and told, with the older copy
                    // filed in its place.
                    EXPECT_TRUE(std::any_of(report.aUnread.begin(), report.aUnread.end(), [&](const auto& u) {
                        return u.uiOffset == close.at && u.uiOlderOffset != u.kNoOlder && u.uiOlderOffset < close.at;
                    })) << "the torn chunk is not told";
                    const Bytes after = readAll(p);
                    ASSERT_GE(after.size(), close.at + torn);
                    EXPECT_TRUE(std::equal(f.begin() + static_cast<std::ptrdiff_t>(close.at),
                                           f.begin() + static_cast<std::ptrdiff_t>(close.at + torn),
                                           after.begin() + static_cast<std::ptrdiff_t>(close.at)));
                }
                expectNothingToRepair(p, "the run after the repair");
                ASSERT_EQ(writeBack(p, L"Later", pattern(60, 7)), 0);
                expectNothingToRepair(p, "a run after a write-back");
                EXPECT_EQ(framesBack(p, frames), frames) << "after a write-back";
            }
        }
    }
}

// A repair failed by a refused sync, then a second run killed at any of its
// calls, on a file whose tag write-back was killed at its map: the run after
// them leaves the file as one undisturbed repair does (its map moved back
// after the last chunk, no room chunk, no copy of a map past it), and the
// run after that writes nothing.
TEST_F(RepairCleanTest, ARunAfterAStoppedRepairFinishesItsMove)
{
    const std::string p = path("s.vt5");
    Bytes before = finished(6, {});
    ASSERT_FALSE(HasFailure());
    writeAll(p, before);
    inChild([&] {
        vt5_wrapper_detail::g_pfnWriteAt = &dieAtTheMap;
        writeBack(p, L"Cut", pattern(300, 9));
    });
    before = readAll(p);
    // Undisturbed, counting the calls and the syncs.
    int calls = 0, syncs = 0, undisturbed = 0;
    {
        const Seams count(0, 0);
        CKzFileChunker::SRepairReport report;
        // The killed write-back's chunk is no part of the file: told and
        // kept, not filed.
        undisturbed = repair(p, report);
        ASSERT_TRUE(undisturbed == 0 || undisturbed == KZ_ERR_AMBIGUOUS) << undisturbed;
        ASSERT_TRUE(report.bWritten);
        calls = g_calls;
        syncs = g_syncs;
    }
    const Bytes clean = readAll(p);
    ASSERT_GE(syncs, 3);
    for (int sync = 1; sync <= syncs; ++sync)
        for (int kill = 0; kill <= calls + 2; ++kill) {
            SCOPED_TRACE("sync " + std::to_string(sync) + " refused, the next run killed at call " +
                         std::to_string(kill));
            std::remove(p.c_str());
            writeAll(p, before);
            {
                const Seams fail(0, sync);
                CKzFileChunker::SRepairReport report;
                EXPECT_NE(repair(p, report), 0);
            }
            if (kill > 0 && !inChild([&] {
                    const Seams stop(kill, 0);
                    CKzFileChunker::SRepairReport report;
                    repair(p, report);
                }))
                continue;  // the run ended before that call
            CKzFileChunker::SRepairReport report;
            const int code = repair(p, report);
            EXPECT_TRUE(code == undisturbed || (code == KZ_ERR_FAILED && report.bMapRight)) << code;
            const Bytes now = readAll(p);
            EXPECT_TRUE(now == clean) << "left otherwise than an undisturbed repair: " << now.size() << " bytes, "
                                      << clean.size() << " undisturbed (code " << code << ", file "
                                      << report.eFile << ", written " << report.bWritten << ")";
            {
                // The map is right and stays so: the chunk of the cut write
                // is told again where the undisturbed repair told it.
                CKzFileChunker::SRepairReport again;
                const int next = repair(p, again);
                EXPECT_TRUE(again.bMapRight);
                EXPECT_FALSE(again.bWritten);
                EXPECT_TRUE(next == KZ_ERR_FAILED || next == undisturbed) << next;
                EXPECT_TRUE(readAll(p) == clean) << "the run after it changed the file";
            }
            if (HasFailure())
                return;
        }
}

}  // namespace repair_clean_test
