// Where the repair puts its map, and what it leaves when it is stopped:
// a map larger than the room after the last complete chunk still ends up
// where the chain of headers reaches it, so that a write-back killed later
// leaves a file that opens; a repair killed, or failed by the system, at
// each of its writes, growths, cuts and syncs in turn leaves a file that
// opens and takes tag write-backs at least as it did before, with a code
// and report that tell which state the file is in, and that a second run,
// a write-back and one killed at its map leave whole; a repair that cannot
// write (a full volume, a file-size limit) leaves the file byte for byte
// as it was and says so, and so does a salvage, which leaves no copy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzFile.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace repair_write_sweep_test {

using namespace ct;

namespace {

constexpr uint32_t kUnfinished = 0xF5BECEDAu;

uint64_t roundUp(uint64_t v) { return (v + 4095) / 4096 * 4096; }

void set32(Bytes& f, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

void set64(Bytes& f, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The chain of headers from the signature (each header's lengths lead to the
// block of the next) reaches the map chunk that the file's trailer names,
// and that map ends the file.
bool chainReachesTheMap(const Bytes& f)
{
    if (f.size() < 4096 + 40 || text(f, f.size() - 40, 32) != kMapSig)
        return false;
    const uint64_t mapAt = le64(f, f.size() - 8);
    uint64_t pos = 0;
    while (pos + 16 <= f.size()) {
        const uint32_t magic = le32(f, pos);
        if (magic != 0x0ABECEDAu && magic != kUnfinished)
            return false;
        const uint64_t end = pos + 16 + le32(f, pos + 4) + le64(f, pos + 8);
        if (pos == mapAt)
            return magic == 0x0ABECEDAu && text(f, pos + 16, 32) == kMapName && end == f.size();
        pos = roundUp(end);
    }
    return false;
}

// The offset where the header of the chunk `name` starts, found by walking
// the chain (a writer's file, whole).
uint64_t chunkAt(const Bytes& f, const std::string& name)
{
    uint64_t pos = 0;
    while (pos + 16 + name.size() <= f.size()) {
        if (text(f, pos + 16, name.size()) == name && f[pos + 16 + name.size() - 1] == '!')
            return pos;
        pos = roundUp(pos + 16 + le32(f, pos + 4) + le64(f, pos + 8));
    }
    ADD_FAILURE() << "no chunk " << name;
    return 0;
}

// The file cut where its map starts: a writer that never wrote its map.
void cutMap(Bytes& f) { f.resize(le64(f, f.size() - 8)); }

// The file a tag write-back killed before its map leaves: after the end, a
// complete chunk of one block, then the block of zeros the file grew by.
Bytes afterAKilledWriteBack(Bytes f)
{
    f.resize(roundUp(f.size()), 0);
    const size_t at = f.size();
    const std::string name = "CustomData|Later!";
    f.resize(at + 2 * 4096, 0);
    set32(f, at, 0x0ABECEDAu);
    set32(f, at + 4, 4096 - 16 - 4);
    set64(f, at + 8, 4);
    std::memcpy(&f[at + 16], name.data(), name.size());
    set32(f, at + 4096 - 4, 0x04030201u);
    return f;
}

// --- The seams: every write, growth, cut and sync of the repair, counted ----

int g_calls = 0;
int g_at = 0;       // the call that is killed or fails (1-based); 0: none
bool g_kill = false;
int g_errno = 0;

// True when this call is to fail; a kill ends the process here, before the
// call does anything.
bool hit()
{
    if (++g_calls != g_at)
        return false;
    if (g_kill)
        _exit(0);
    errno = g_errno;
    return true;
}

ssize_t sweepWriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    return hit() ? -1 : ::pwritev(fd, pieces, count, offset);
}

int sweepWrite(FILE* file, const void* data, size_t length, uint64_t* count, _KzIOASYNCINFO* async)
{
    if (hit()) {
        if (count)
            *count = 0;
        return KZ_ERR_FILE_WRITE;
    }
    return KZ_WriteFile(file, data, length, count, async);
}

int sweepTruncate(int fd, off_t length) { return hit() ? -1 : ::ftruncate(fd, length); }

// The files of the sweep need not reach the disk: a sync that goes
// through does nothing, so that the sweep waits for no disk.
int noSync(int) { return 0; }

int sweepSync(int fd) { return hit() ? -1 : noSync(fd); }

struct Seams {
    Seams(int at, bool kill, int error)
    {
        g_calls = 0;
        g_at = at;
        g_kill = kill;
        g_errno = error;
        vt5_wrapper_detail::g_pfnWriteAt = &sweepWriteAt;
        vt5_wrapper_detail::g_pfnWrite = &sweepWrite;
        vt5_wrapper_detail::g_pfnTruncate = &sweepTruncate;
        m_sync = vt5_wrapper_detail::g_pfnSync;
        vt5_wrapper_detail::g_pfnSync = &sweepSync;
    }
    ~Seams()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnWrite = &KZ_WriteFile;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = m_sync;
        g_at = 0;
    }
    vt5_wrapper_detail::SyncFn m_sync;
};

// Syncs do nothing for the life of the object (see noSync).
struct NoSyncs {
    NoSyncs() { vt5_wrapper_detail::g_pfnSync = &noSync; }
    ~NoSyncs() { vt5_wrapper_detail::g_pfnSync = &::fsync; }
};

// --- Files of the sweep: VT5 files as hosts write them ----------------------

ssize_t dieAtTheMap(int fd, const struct iovec* pieces, int count, off_t offset)
{
    // The write that starts a map chunk: its header and name lead.
    if (count > 0 && pieces[0].iov_len >= 48 &&
        std::memcmp(static_cast<const char*>(pieces[0].iov_base) + 16, kMapName, 32) == 0)
        _exit(0);
    return ::pwritev(fd, pieces, count, offset);
}

constexpr uint32_t kFrames = 6;

std::string frameName(uint32_t i) { return "ImageDataSeq|" + std::to_string(i) + "!"; }

// A finished file of `frames` frames of one block each, without tags, and
// `longs` custom data items whose names are near the longest a map gives
// back: each takes more than 450 bytes of the map, so a few of them make
// it longer than a block.
Bytes writtenFile(uint32_t frames, SKzImageAttributes& attrs, int longs = 0)
{
    capitest::TempPath file("base.vt5");
    capitest::FileSpec spec;
    spec.attrs = capitest::Attrs(8, 4, 1, 16, frames, 2);
    for (int i = 0; i < longs; ++i) {
        const std::wstring name = std::wstring(450, static_cast<wchar_t>(L'a' + i % 26)) + std::to_wstring(i);
        spec.custom[name] = pattern(40 + i, 300 + i);
    }
    attrs = spec.attrs;
    capitest::WriteFile(file, spec);
    return readAll(file.a());
}

// The file's bytes written anew: a new file rather than one cut to nothing
// and written again, which some file systems write through to the disk.
void freshFile(const std::string& path, const Bytes& bytes)
{
    std::remove(path.c_str());
    writeAll(path, bytes);
}

// What an open through the interface shows: whether it opens, the frames
// that read their own bytes, whether any reads other bytes, the tags.
struct Seen {
    bool open = false;
    std::set<uint32_t> exact;
    bool wrong = false;
    capitest::Tags tags;
};

Seen look(const std::string& path, const SKzImageAttributes& a)
{
    Seen s;
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return s;
    s.open = true;
    QORPICTURE pic{};
    Qor_InitPicture(&pic, a.uiWidth, a.uiHeight, a.uiBpcInMemory, a.uiComp);
    double info[4];
    for (uint32_t i = 0; i < a.uiSequenceCount; ++i) {
        const Bytes want = capitest::FrameBytes(a, i);
        if (Qor_FileGetImageData(h, i, &pic, info) != 0)
            continue;
        if (std::memcmp(pic.pData, want.data(), want.size()) == 0)
            s.exact.insert(i);
        else
            s.wrong = true;
    }
    Qor_DestroyPicture(&pic);
    s.tags = capitest::HandleTags(h);
    Qor_FileClose(h);
    return s;
}

// A tag written back through a read handle, as a host does: 0 when the
// set and the close both confirm it.
int writeBack(const std::string& path, const wchar_t* name, const Bytes& data)
{
    const int h = Qor_FileOpenForRead(widen(path).c_str());
    if (h == 0)
        return KZ_ERR_FAILED;
    const int set = Qor_FileSetCustomDataTag(h, name, data.data(), static_cast<int>(data.size()));
    const int closed = Qor_FileClose(h);
    return set != 0 ? set : closed;
}

// The same in a process killed as the write-back is about to write its map.
void writeBackKilledAtItsMap(const std::string& path, const wchar_t* name, const Bytes& data)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        vt5_wrapper_detail::g_pfnWriteAt = &dieAtTheMap;
        writeBack(path, name, data);
        _exit(3);  // not killed: the parent sees it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write-back did not reach its map: " << status;
}

struct Shape {
    const char* what;
    uint32_t frames;
    int longs;
    std::function<void(Bytes&, const std::string& scratch)> make;  // from the finished file
    size_t readBefore;  // frames that read before the repair (0: the file does not open)
    size_t repairedTo;  // frames that read after a repair
    bool roomSmall = false;  // the new map is longer than the room after the last complete chunk
    // Complete chunks the repair leaves out and tells (-100): those of a
    // write-back cut before its map, no part of the file.
    bool leftOut = false;
};

std::vector<Shape> shapes()
{
    // The file as a writer killed inside its last frame leaves it: no map,
    // the frame still carrying its mark, and the zeros the file had grown by.
    auto killedInLastFrame = [](Bytes& f, uint32_t frames, size_t zeroBlocks) {
        cutMap(f);
        set32(f, chunkAt(f, frameName(frames - 1)), kUnfinished);
        f.resize(f.size() + zeroBlocks * 4096, 0);
    };
    return {
        {"a file that opens, frame 3's entry a block off", kFrames, 0,
         [](Bytes& f, const std::string&) {
             const uint64_t mapAt = le64(f, f.size() - 8);
             const std::string key = frameName(3);
             const auto it = std::search(f.begin() + static_cast<std::ptrdiff_t>(mapAt) + 48, f.end(), key.begin(),
                                         key.end());
             ASSERT_NE(it, f.end());
             const size_t field = static_cast<size_t>(it - f.begin()) + key.size();
             set64(f, field, le64(f, field) + 4096);
         },
         kFrames - 1, kFrames},
        {"a file without its map", kFrames, 0, [](Bytes& f, const std::string&) { cutMap(f); }, 0, kFrames},
        {"a killed writer's file", kFrames, 0,
         [=](Bytes& f, const std::string&) { killedInLastFrame(f, kFrames, 3); }, 0, kFrames - 1},
        // Stopped by a full volume: a block of zeros after the killed frame,
        // and a map of four blocks, longer than the room.
        {"a killed writer's file, the room smaller than the map", kFrames, 24,
         [=](Bytes& f, const std::string&) { killedInLastFrame(f, kFrames, 1); }, 0, kFrames - 1, true},
        // After the file's map, the chunks of a tag write-back killed at its
        // map, then the zeros it grew the file by: the file opens, and takes
        // write-backs, through the map before them.
        {"a file with a tag write-back killed at its map", kFrames, 0,
         [](Bytes& f, const std::string& scratch) {
             freshFile(scratch, f);
             ASSERT_NO_FATAL_FAILURE(writeBackKilledAtItsMap(scratch, L"Cut", pattern(300, 9)));
             f = readAll(scratch);
         },
         kFrames, kFrames, false, true},
    };
}

class RepairWriteTest : public TempDirTest {};

// The repair's calls through the seams, killed at each in turn (the process
// ends before the call does anything) and failed at each in turn with each
// of EIO, ENOSPC and EFBIG. Every file opens afterwards at least as it did
// before, no frame reads other bytes, a file that took a tag write-back
// before takes one, and a failed repair says which state the file is in:
// as it was (byte for byte), or repaired but not all synced (opens with
// the new map). Then a second plain run, a tag write-back and a write-back
// killed at its map: the file opens with every frame the repair files and
// the tag the write-back confirmed.
TEST_F(RepairWriteTest, KilledOrFailedAtEachCallLeavesAFileThatOpensAtLeastAsBefore)
{
    const std::string p = path("s.vt5");
    const std::string q = path("copy.vt5");
    const Bytes early = pattern(200, 21), confirmed = pattern(5000, 22), unconfirmed = pattern(700, 23);
    const NoSyncs noSyncs;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.what);
        SKzImageAttributes attrs;
        Bytes before = writtenFile(shape.frames, attrs, shape.longs);
        ASSERT_FALSE(HasFatalFailure());
        shape.make(before, path("scratch.vt5"));
        ASSERT_FALSE(HasFatalFailure());
        freshFile(p, before);
        const Seen was = look(p, attrs);
        ASSERT_EQ(was.open, shape.readBefore != 0);
        ASSERT_EQ(was.exact.size(), shape.readBefore);
        ASSERT_FALSE(was.wrong);
        // Whether the file takes a tag write-back before any repair.
        freshFile(q, before);
        const bool tookWriteBack = writeBack(q, L"Early", early) == 0;
        ASSERT_EQ(tookWriteBack, was.open);

        auto repair = [&](CKzFileChunker::SRepairReport& report) {
            CKzFileChunker c;
            CKzStringA v;
            const int opened = c.Initialize_File(widen(p).c_str(), true, true, v);
            EXPECT_TRUE(opened == 0 || (opened == KZ_ERR_NOT_FOUND && c.IsMapMissing())) << opened;
            const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
            c.Finalize();
            return r;
        };
        auto atLeastAsBefore = [&](const Seen& now) {
            EXPECT_FALSE(now.wrong);
            if (was.open)
                EXPECT_TRUE(now.open);
            for (const uint32_t i : was.exact)
                EXPECT_TRUE(now.exact.count(i)) << "frame " << i << " read before and not after";
        };
        // What any repair, whole or stopped, leaves: a file that takes a tag
        // write-back when it took one before (a copy of it is written back
        // to); then a second plain run, which finds the file right or makes
        // it so, byte for byte as the undisturbed repair left it (it
        // finishes a stopped move of the map), a write-back, and one killed
        // at its map: the file opens with every frame the repair files and
        // the confirmed tag.
        Bytes clean;
        auto afterwards = [&] {
            if (tookWriteBack) {
                freshFile(q, readAll(p));
                EXPECT_EQ(writeBack(q, L"Early", early), 0) << "a write-back the file took before is refused";
                const Seen s = look(q, attrs);
                EXPECT_TRUE(s.open);
                EXPECT_FALSE(s.wrong);
                EXPECT_GE(s.exact.size(), was.exact.size());
                EXPECT_TRUE(s.tags.count(L"Early") && s.tags.at(L"Early") == early);
            }
            CKzFileChunker::SRepairReport again;
            const int code = repair(again);
            // A map a killed run wrote is right for the run after it.
            EXPECT_TRUE(code == (shape.leftOut ? KZ_ERR_AMBIGUOUS : 0) || (code == KZ_ERR_FAILED && again.bMapRight))
                << code;
            EXPECT_TRUE(readAll(p) == clean) << "a second run leaves the file otherwise than a clean repair";
            EXPECT_EQ(writeBack(p, L"Confirmed", confirmed), 0);
            ASSERT_NO_FATAL_FAILURE(writeBackKilledAtItsMap(p, L"Unconfirmed", unconfirmed));
            const Seen now = look(p, attrs);
            EXPECT_TRUE(now.open);
            EXPECT_FALSE(now.wrong);
            EXPECT_EQ(now.exact.size(), shape.repairedTo);
            EXPECT_TRUE(now.tags.count(L"Confirmed") && now.tags.at(L"Confirmed") == confirmed)
                << "a tag confirmed after the repair is lost";
        };

        // Undisturbed, counting the calls.
        int calls = 0;
        {
            CKzFileChunker::SRepairReport report;
            int code;
            {
                Seams count(0, false, 0);
                code = repair(report);
                calls = g_calls;
            }
            EXPECT_EQ(code, shape.leftOut ? KZ_ERR_AMBIGUOUS : 0);
            EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eRepaired);
            EXPECT_TRUE(report.bWritten);
            EXPECT_TRUE(chainReachesTheMap(readAll(p)));
            // Past the end of the killed writer's file: the map did not fit.
            if (shape.roomSmall)
                EXPECT_GT(readAll(p).size(), before.size());
            clean = readAll(p);
            const Seen now = look(p, attrs);
            EXPECT_TRUE(now.open);
            EXPECT_FALSE(now.wrong);
            EXPECT_EQ(now.exact.size(), shape.repairedTo);
            afterwards();
        }
        ASSERT_GE(calls, 4);

        for (int at = 1; at <= calls; ++at) {
            // Killed at the call.
            {
                SCOPED_TRACE("killed at call " + std::to_string(at) + " of " + std::to_string(calls));
                freshFile(p, before);
                const pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    Seams kill(at, true, 0);
                    CKzFileChunker::SRepairReport report;
                    repair(report);
                    _exit(3);  // not killed: the parent sees it
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                atLeastAsBefore(look(p, attrs));
                afterwards();
            }
            // Failed at the call.
            for (const int error : {EIO, ENOSPC, EFBIG}) {
                SCOPED_TRACE("call " + std::to_string(at) + " of " + std::to_string(calls) + " failed with " +
                             std::strerror(error));
                freshFile(p, before);
                CKzFileChunker::SRepairReport report;
                int code;
                {
                    Seams fail(at, false, error);
                    code = repair(report);
                }
                EXPECT_NE(code, 0) << "a failed call is told";
                const Seen now = look(p, attrs);
                atLeastAsBefore(now);
                switch (report.eFile) {
                case CKzFileChunker::SRepairReport::eAsItWas:
                    EXPECT_FALSE(report.bWritten);
                    EXPECT_TRUE(readAll(p) == before) << "left as it was, byte for byte";
                    break;
                case CKzFileChunker::SRepairReport::eUnsynced:
                    // The new map is in the file: it opens with every frame
                    // the repair files.
                    EXPECT_EQ(code, KZ_ERR_FILE_WRITE);
                    EXPECT_TRUE(report.bWritten);
                    EXPECT_TRUE(now.open);
                    EXPECT_EQ(now.exact.size(), shape.repairedTo);
                    break;
                default:
                    ADD_FAILURE() << "state " << report.eFile << " after one failed call";
                }
                afterwards();
            }
            if (HasFailure())
                return;
        }
    }
}

// --- A repair that cannot write -------------------------------------------

// A full volume: a write that needs a block the file does not hold yet (in
// one of its holes, or past its end) fails with ENOSPC and writes nothing;
// one inside the blocks the file holds goes through.
ssize_t fullVolumeWriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    const off_t was = ::lseek(fd, 0, SEEK_CUR);
    const off_t hole = ::lseek(fd, offset, SEEK_HOLE);
    ::lseek(fd, was, SEEK_SET);
    if (hole < 0 || hole < offset + static_cast<off_t>(length)) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwritev(fd, pieces, count, offset);
}

// What a repair run in a child told, and how the child ended.
struct Told {
    int code = 0;
    int file = -1;  // SRepairReport::eFile
    bool written = true;
};
struct Ended {
    bool exited = false;  // not ended by a signal
    bool told = false;
    Told what;
};

// The repair of a killed writer's file at p (with salvageTo, its salvage
// to that path), as its host is told of it.
Told repairOf(const std::string& p, const std::string& salvageTo)
{
    Told t;
    CKzFileChunker c;
    CKzStringA v;
    if (c.Initialize_File(widen(p).c_str(), true, true, v) != KZ_ERR_NOT_FOUND)
        return t;
    CKzFileChunker::SRepairReport report;
    report.wsSalvageTo = widen(salvageTo);
    t.code = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    t.file = report.eFile;
    t.written = report.bWritten;
    c.Finalize();
    return t;
}

// Runs `work` in a child: under a file-size limit with SIGXFSZ at its
// default (limit not 0), on a full volume (full).
Ended inChild(uint64_t limit, bool full, const std::function<Told()>& work)
{
    Ended out;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return out;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_DFL);
        if (limit) {
            struct rlimit lim;
            ::getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = limit;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(4);
        }
        if (full)
            vt5_wrapper_detail::g_pfnWriteAt = &fullVolumeWriteAt;
        const Told t = work();
        ::_exit(::write(fds[1], &t, sizeof t) == static_cast<ssize_t>(sizeof t) ? 0 : 5);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork";
        return out;
    }
    out.told = ::read(fds[0], &out.what, sizeof out.what) == static_cast<ssize_t>(sizeof out.what);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    out.exited = WIFEXITED(status);
    return out;
}

// A killed writer's file (no map, the zeros its writer grew the file by
// after its last chunk), repaired on a full volume, as its writer leaves it
// (the zeros a hole) or copied (the zeros written), and under file-size
// limits below the file's length with SIGXFSZ at its default: at the block
// after the last chunk, inside it, past it, a byte below the end. The
// repair fails with -1003, is not ended, and the file is byte for byte as
// it was, the report says so.
TEST_F(RepairWriteTest, ARepairThatCannotWriteLeavesTheFileAsItWasAndSaysSo)
{
    SKzImageAttributes attrs;
    Bytes f = writtenFile(kFrames, attrs);
    ASSERT_FALSE(HasFatalFailure());
    cutMap(f);
    const uint64_t last = f.size();  // where the new map would go
    ASSERT_EQ(last % 4096, 0u);
    f.resize(last + 3 * 4096, 0);
    struct Case {
        const char* what;
        bool full;
        bool sparse;
        uint64_t limit;  // 0: none
    } cases[] = {
        {"a full volume, the file sparse as its writer leaves it", true, true, 0},
        {"a full volume, the file's zeros written", true, false, 0},
        {"a limit at the block after the last chunk", false, false, last},
        {"a limit inside that block", false, false, last + 100},
        {"a limit after that block", false, false, last + 4096},
        {"a limit a byte below the file's end", false, false, f.size() - 1},
    };
    const std::string p = path("full.vt5");
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::remove(p.c_str());
        if (tc.sparse) {
            // The bytes up to the last chunk, then the file grown by its length.
            writeAll(p, Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(last)));
            ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(f.size())), 0);
            const int fd = ::open(p.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            const off_t hole = ::lseek(fd, static_cast<off_t>(last), SEEK_HOLE);
            ::close(fd);
            ASSERT_EQ(hole, static_cast<off_t>(last)) << "the file system keeps no holes";
        } else {
            writeAll(p, f);
        }
        ASSERT_TRUE(readAll(p) == f);
        const Ended ended = inChild(tc.limit, tc.full, [&] { return repairOf(p, ""); });
        EXPECT_TRUE(ended.exited) << "the repair ended its host";
        EXPECT_TRUE(ended.told);
        if (ended.told) {
            EXPECT_EQ(ended.what.code, KZ_ERR_FILE_WRITE);
            EXPECT_EQ(ended.what.file, CKzFileChunker::SRepairReport::eAsItWas);
            EXPECT_FALSE(ended.what.written);
        }
        EXPECT_TRUE(readAll(p) == f) << "the file was changed";
    }
}

// A killed writer's file salvaged to a new file under file-size limits
// below the copy's length, SIGXFSZ at its default: inside its second chunk,
// at half of it, a byte short of it. The salvage fails with -1003, its
// host goes on, no copy is left (a copy left would block the next try),
// and the file is as it was. Under a limit at the copy's length, the copy
// is written.
TEST_F(RepairWriteTest, ASalvageUnderAFileSizeLimitLeavesNoCopy)
{
    SKzImageAttributes attrs;
    Bytes f = writtenFile(kFrames, attrs);
    ASSERT_FALSE(HasFatalFailure());
    cutMap(f);
    set32(f, chunkAt(f, frameName(kFrames - 1)), kUnfinished);
    f.resize(f.size() + 2 * 4096, 0);
    const std::string p = path("k.vt5"), out = path("out.vt5");
    writeAll(p, f);
    const auto salvage = [&] { return repairOf(p, out); };
    // The copy's length, without a limit.
    ASSERT_EQ(salvage().code, 0);
    const uint64_t length = readAll(out).size();
    ASSERT_GT(length, 3 * 4096u);
    std::remove(out.c_str());
    struct Case {
        const char* what;
        uint64_t limit;
        int code;
    } cases[] = {
        {"inside the second chunk", 4096 + 100, KZ_ERR_FILE_WRITE},
        {"at half the copy", length / 2, KZ_ERR_FILE_WRITE},
        {"a byte short of the copy", length - 1, KZ_ERR_FILE_WRITE},
        {"at the copy's length", length, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        std::remove(out.c_str());
        const Ended ended = inChild(tc.limit, false, salvage);
        EXPECT_TRUE(ended.exited) << "the salvage ended its host";
        EXPECT_TRUE(ended.told);
        if (ended.told)
            EXPECT_EQ(ended.what.code, tc.code);
        EXPECT_EQ(::access(out.c_str(), F_OK) == 0, tc.code == 0) << "a copy that failed is left";
        if (tc.code == 0)
            EXPECT_EQ(readAll(out).size(), length);
        EXPECT_TRUE(readAll(p) == f) << "the salvage wrote the file";
    }
}

// --- A map's move stopped by an older repair --------------------------------

// The file an older repair left when the sync or the cut after its map's
// move failed: the second copy of the map after the last complete chunk,
// then the old bytes up to the first copy, which ends the file. The chain
// of headers from the signature ends at the second copy. With zeros there,
// or the bytes of the frame a writer was killed in. A second run mends the
// chain: the map it writes is where the chain reaches it, a third run finds
// it right, and a write-back killed at its map loses no tag confirmed before.
TEST_F(RepairWriteTest, AMapTheChainDoesNotReachIsWorkForTheRepair)
{
    struct Case {
        const char* what;
        uint32_t w, h;  // frames of one block, or of several
    } cases[] = {{"zeros between the copies", 8, 4}, {"a killed frame's bytes between the copies", 64, 64}};
    const std::string p = path("b.vt5");
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        SKzImageAttributes attrs;
        Bytes before;
        {
            capitest::TempPath file("base.vt5");
            capitest::FileSpec spec;
            spec.attrs = capitest::Attrs(tc.w, tc.h, 1, 16, kFrames, 2);
            attrs = spec.attrs;
            capitest::WriteFile(file, spec);
            ASSERT_FALSE(HasFatalFailure());
            before = readAll(file.a());
        }
        cutMap(before);
        set32(before, chunkAt(before, frameName(kFrames - 1)), kUnfinished);
        before.resize(before.size() + 3 * 4096, 0);
        writeAll(p, before);
        auto repair = [&](CKzFileChunker::SRepairReport& report) {
            CKzFileChunker c;
            CKzStringA v;
            const int opened = c.Initialize_File(widen(p).c_str(), true, true, v);
            EXPECT_TRUE(opened == 0 || opened == KZ_ERR_NOT_FOUND) << opened;
            const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
            c.Finalize();
            return r;
        };
        CKzFileChunker::SRepairReport first;
        ASSERT_EQ(repair(first), 0);
        const Bytes repaired = readAll(p);
        const uint64_t resume = le64(repaired, repaired.size() - 8);
        const uint64_t need = repaired.size() - resume;
        // The older repair's state: its first copy where it put it, the same
        // map but for its own offset.
        const uint64_t at = std::max(roundUp(before.size()), resume + need);
        Bytes broken = before;
        broken.resize(at + need, 0);
        std::copy(repaired.begin() + static_cast<std::ptrdiff_t>(resume), repaired.end(),
                  broken.begin() + static_cast<std::ptrdiff_t>(resume));
        std::copy(repaired.begin() + static_cast<std::ptrdiff_t>(resume), repaired.end(),
                  broken.begin() + static_cast<std::ptrdiff_t>(at));
        for (uint64_t pos = at + 48; pos + 40 <= broken.size(); ++pos)
            if (text(broken, pos, 32) == kMapSig)
                set64(broken, pos + 32, at);
        ASSERT_GT(at, resume + need) << "nothing between the copies";
        writeAll(p, broken);
        {
            const Seen s = look(p, attrs);
            ASSERT_TRUE(s.open);
            ASSERT_EQ(s.exact.size(), kFrames - 1u);
            ASSERT_FALSE(chainReachesTheMap(broken));
        }

        CKzFileChunker::SRepairReport second;
        EXPECT_EQ(repair(second), 0) << "a map the chain does not reach is taken for right";
        EXPECT_EQ(second.eFile, CKzFileChunker::SRepairReport::eRepaired);
        const Bytes mended = readAll(p);
        EXPECT_TRUE(chainReachesTheMap(mended));
        // Everything before the second copy is as it was.
        ASSERT_GE(mended.size(), resume + need);
        EXPECT_TRUE(std::equal(broken.begin(), broken.begin() + static_cast<std::ptrdiff_t>(resume + need),
                               mended.begin()));
        CKzFileChunker::SRepairReport third;
        EXPECT_EQ(repair(third), KZ_ERR_FAILED);
        EXPECT_TRUE(third.bMapRight);
        EXPECT_TRUE(readAll(p) == mended);

        const Bytes tag = pattern(3000, 31);
        EXPECT_EQ(writeBack(p, L"Confirmed", tag), 0);
        ASSERT_NO_FATAL_FAILURE(writeBackKilledAtItsMap(p, L"Unconfirmed", pattern(100, 32)));
        const Seen s = look(p, attrs);
        EXPECT_TRUE(s.open);
        EXPECT_FALSE(s.wrong);
        EXPECT_EQ(s.exact.size(), kFrames - 1u);
        EXPECT_TRUE(s.tags.count(L"Confirmed") && s.tags.at(L"Confirmed") == tag)
            << "a tag confirmed after the repair is lost";
    }
}

// Chunks the callback adds go where the map goes: after the last complete
// chunk of a killed writer's file, before the map, on the chain of headers,
// whether the room there holds them or not; and a write-back killed later
// leaves a file that opens with them.
int addTwo(SKzChunkHeader&, CKzStringA& name, CKzByteArray& data, void* user)
{
    int& round = *static_cast<int*>(user);
    if (std::string(name.GetString()).rfind("##ADD_NEW_CHUNKS##", 0) != 0)
        return 0;  // a chunk found
    if (round == 2)
        return KZ_ERR_TRUNCATED;
    const Bytes d = pattern(round == 0 ? 100 : 9000, 500 + round);
    name.Format("Added%i!", round++);
    data.SetData(d.data(), d.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
    return 0;
}

Bytes frameData(uint32_t i)
{
    Bytes d = pattern(8, 100 + i);
    const Bytes px = pattern(300 + 17 * i, 200 + i);
    d.insert(d.end(), px.begin(), px.end());
    return d;
}

// A finished container of frame chunks only: the last frame is its last chunk.
Bytes framesOnly(const std::string& path)
{
    {
        CKzFileChunker c;
        CKzStringA v("Ver3.0", 0);
        EXPECT_EQ(c.Initialize_File(widen(path).c_str(), false, false, v), 0);
        for (uint32_t i = 0; i < kFrames; ++i) {
            const Bytes d = frameData(i);
            EXPECT_EQ(c.SetChunk(d.data(), 8, d.data() + 8, static_cast<unsigned>(d.size() - 8),
                                 frameName(i).c_str()),
                      0);
        }
        EXPECT_EQ(c.Finalize(), 0);
    }
    return readAll(path);
}

TEST_F(RepairWriteTest, ChunksTheCallbackAddsAreOnTheChainBeforeTheMap)
{
    const std::string p = path("a.vt5");
    for (const size_t zeroBlocks : {1, 64}) {
        SCOPED_TRACE(std::to_string(zeroBlocks) + " blocks of zeros after the killed frame");
        Bytes f = framesOnly(p);
        cutMap(f);
        const uint64_t killed = chunkAt(f, frameName(kFrames - 1));
        set32(f, killed, kUnfinished);
        f.resize(f.size() + zeroBlocks * 4096, 0);
        writeAll(p, f);
        {
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(widen(p).c_str(), true, true, v), KZ_ERR_NOT_FOUND);
            int round = 0;
            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(c.CreateMissingChunkMap(&addTwo, &round, nullptr, &report), 0);
            EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eRepaired);
            c.Finalize();
        }
        const Bytes repaired = readAll(p);
        EXPECT_TRUE(chainReachesTheMap(repaired));
        // The added chunks start where the killed frame did.
        EXPECT_EQ(chunkAt(repaired, "Added0!"), killed);
        for (const Bytes& file : {repaired, afterAKilledWriteBack(repaired)}) {
            writeAll(p, file);
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(widen(p).c_str(), true, true, v), 0);
            EXPECT_EQ(chunkBytes(c, "Added0!"), pattern(100, 500));
            EXPECT_EQ(chunkBytes(c, "Added1!"), pattern(9000, 501));
            for (uint32_t i = 0; i + 1 < kFrames; ++i)
                EXPECT_EQ(chunkBytes(c, frameName(i).c_str()), frameData(i)) << i;
            c.Finalize();
        }
    }
}

// --- A map longer than the room after the last complete chunk ---------------

// Files of many small frames, left without a map by a writer stopped by a
// full volume (one block of zeros after the last frame) or killed inside its
// last frame: the room after the last complete chunk is smaller than the
// new map. The repaired map still ends the file where the chain of headers
// from the signature reaches it, and a tag write-back killed before its map
// leaves a file that opens with every frame the repair filed.
TEST_F(RepairWriteTest, AMapLongerThanTheRoomIsWhereTheChainReachesIt)
{
    constexpr uint32_t kMany = 500;
    const SKzImageAttributes attrs = capitest::Attrs(4, 2, 1, 8, kMany, 0);
    struct Case {
        const char* what;
        bool killedFrame;
    } cases[] = {{"stopped by a full volume", false}, {"killed inside its last frame", true}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        capitest::TempPath file("many.vt5");
        capitest::FileSpec spec;
        spec.attrs = attrs;
        capitest::WriteFile(file, spec);
        ASSERT_FALSE(HasFatalFailure());
        Bytes f = readAll(file.a());
        const uint64_t mapAt = le64(f, f.size() - 8);
        const uint64_t mapLength = f.size() - mapAt;
        cutMap(f);
        if (tc.killedFrame)
            set32(f, chunkAt(f, "ImageDataSeq|" + std::to_string(kMany - 1) + "!"), kUnfinished);
        f.resize(f.size() + 4096, 0);
        // The room: the block of zeros, and the killed frame.
        const uint64_t room = 4096 + (tc.killedFrame ? f.size() - 4096 - chunkAt(f, "ImageDataSeq|" +
                                                                                     std::to_string(kMany - 1) + "!")
                                                     : 0);
        ASSERT_GT(mapLength, room);
        writeAll(file.a(), f);
        const uint32_t filed = tc.killedFrame ? kMany - 1 : kMany;

        {
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(file.w(), true, true, v), KZ_ERR_NOT_FOUND);
            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), 0);
            EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eRepaired);
            c.Finalize();
        }
        const Bytes repaired = readAll(file.a());
        EXPECT_TRUE(chainReachesTheMap(repaired));

        // A write-back of a tag, killed as it is about to write its map.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            vt5_wrapper_detail::g_pfnWriteAt = &dieAtTheMap;
            const int h = Qor_FileOpenForRead(file.w());
            const unsigned char tag[] = {1, 2, 3, 4};
            if (h && Qor_FileSetCustomDataTag(h, L"Later", tag, sizeof tag) == 0)
                Qor_FileClose(h);
            _exit(3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_GT(readAll(file.a()).size(), repaired.size()) << "the write-back wrote its tag";

        const int h = Qor_FileOpenForRead(file.w());
        ASSERT_NE(h, 0) << "the file opens after the killed write-back";
        QORPICTURE pic{};
        Qor_InitPicture(&pic, attrs.uiWidth, attrs.uiHeight, attrs.uiBpcInMemory, attrs.uiComp);
        double info[4];
        uint32_t exact = 0;
        for (uint32_t i = 0; i < filed; ++i) {
            const Bytes want = capitest::FrameBytes(attrs, i);
            if (Qor_FileGetImageData(h, i, &pic, info) == 0 && std::memcmp(pic.pData, want.data(), want.size()) == 0)
                ++exact;
        }
        Qor_DestroyPicture(&pic);
        Qor_FileClose(h);
        EXPECT_EQ(exact, filed);
    }
}

} // namespace

}  // namespace repair_write_sweep_test
