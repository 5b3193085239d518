// What a write handle's close promises when the system gets in the way: a
// full volume, the order in which the close puts frames, map and folder on
// the disk, a folder the writer may not read, and file systems that refuse
// links.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gnr_picture/CKzPicBufAPI.h"
#include "gnr_system/CKzAlloc.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/chunker_test_support.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"
#include "w32_qorfilesdk/capi_read_support.h"
#include "w32_qorfilesdk/internal/QorFileWriteTarget.h"
#include "file_size_limit.h"

namespace capi_durability_test {

namespace {

using namespace capitest;
using Picture = PatternPicture;  // of 8 bits and one component here

// A plain file of `frames` frames of 5 x 3 pixels.
void MakePlain(const std::wstring& path, u32 frames, unsigned seed)
{
    const int w = Qor_FileOpenForWrite(path.c_str());
    ASSERT_NE(w, 0);
    for (u32 f = 0; f < frames; ++f) {
        Picture p(5, 3);
        p.fill(seed + f);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
    }
    ASSERT_EQ(Close(w), 0);
}

// A volume of g_capacity bytes for the file written: what would reach past
// it is cut there, and the next write that would grow the file fails with
// ENOSPC, as a full volume answers. Writes within the file's extent pass.
uint64_t g_capacity = 0;

ssize_t writeUntilFull(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t length = 0;
    for (int i = 0; i < count; ++i)
        length += pieces[i].iov_len;
    if ((uint64_t)offset + length <= g_capacity)
        return ::pwritev(fd, pieces, count, offset);
    if ((uint64_t)offset >= g_capacity) {
        errno = ENOSPC;
        return -1;
    }
    size_t left = (size_t)(g_capacity - (uint64_t)offset);
    ssize_t put = 0;
    for (int i = 0; i < count && left; ++i) {
        const size_t n = std::min(pieces[i].iov_len, left);
        if (::pwrite(fd, pieces[i].iov_base, n, offset + put) != (ssize_t)n)
            return -1;
        put += (ssize_t)n;
        left -= n;
    }
    return put;
}

struct WriteSeam {
    explicit WriteSeam(vt5_wrapper_detail::WriteAtFn fn) { vt5_wrapper_detail::g_pfnWriteAt = fn; }
    ~WriteSeam() { vt5_wrapper_detail::g_pfnWriteAt = &::pwritev; }
};

class CapiDurability : public ct::TempDirTest {
protected:
    // Clears `name` from the folder or, when replacing, puts a plain file of
    // three frames there; returns what the path holds before the write.
    Bytes Prepare(const std::string& name, bool replacing)
    {
        std::filesystem::remove(path(name));
        if (!replacing)
            return Bytes();
        MakePlain(wpath(name), 3, 1);
        return ct::readAll(path(name));
    }
};

// Opens `target` for writing, appends `frames` frames of 128 x 128 (filled
// from `fill` on) until the system refuses one, and closes it. `stored`
// takes the rows of each frame whose append returned 0, `failed` counts
// those refused (with the file write code), `closed` the close's answer.
void AppendUntilRefused(const std::wstring& target, u32 frames, unsigned fill, std::vector<Bytes>& stored,
                        int& failed, int& closed)
{
    const int w = Qor_FileOpenForWrite(target.c_str());
    ASSERT_NE(w, 0);
    for (u32 f = 0; f < frames; ++f) {
        Picture p(128, 128);
        p.fill(fill + f);
        const int r = Qor_FileAppendImageData(w, &p.p, nullptr);
        if (r == 0) {
            ASSERT_EQ(failed, 0) << "a frame stored after one that was not";
            stored.push_back(p.rows());
        } else {
            EXPECT_EQ(r, KZ_ERR_FILE_WRITE) << f;
            ++failed;
        }
    }
    closed = Close(w);
}

// After a failed close: a file that was to be replaced is as it was, alone
// in the folder; a new file keeps every frame stored (through the repair
// when its map was not written). A close that failed before it synced the
// host's tags leaves them marked not complete: the repair tells them (and
// files none of them), which is then its only word.
void ExpectWhatAFailedCloseLeaves(const std::string& dir, const std::string& name, const Bytes& before,
                                  const std::vector<Bytes>& stored)
{
    const std::string file = dir + "/" + name;
    EXPECT_EQ(DirEntries(dir), std::vector<std::string>{name});
    if (!before.empty()) {
        EXPECT_EQ(ct::readAll(file), before);
        return;
    }
    ASSERT_FALSE(stored.empty());
    int r = OpenRead(ct::widen(file));
    if (r == 0) {
        CKzFileChunker c;
        CKzStringA v;
        c.Initialize_File(ct::widen(file).c_str(), true, false, v);
        CKzFileChunker::SRepairReport report;
        const int repaired = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        const bool tagsTold =
            repaired == KZ_ERR_AMBIGUOUS && report.bWritten && report.uiLeftOut == 0 && report.aLater.empty() &&
            !report.aUnread.empty() &&
            std::all_of(report.aUnread.begin(), report.aUnread.end(), [](const CKzFileChunker::SRepairChunk& u) {
                return u.eUnread == CKzFileChunker::SRepairChunk::eUnfinished && u.sName.rfind("CustomData|", 0) == 0;
            });
        EXPECT_TRUE(repaired == 0 || tagsTold) << repaired;
        EXPECT_EQ(c.Finalize(), 0);
        r = OpenRead(ct::widen(file));
    }
    ASSERT_NE(r, 0);
    for (u32 f = 0; f < stored.size(); ++f)
        EXPECT_EQ(ReadRows(r, f), stored[f]) << f;
    EXPECT_EQ(Close(r), 0);
}

// A full volume: an append that cannot be stored gives the file write code
// (-1003), and so does the close. A file that was to be replaced stays byte
// for byte; a new file keeps every frame whose append returned 0 (through
// the repair when its map found no room either).
TEST_F(CapiDurability, AFullVolumeFailsTheAppendAndTheClose)
{
    // Frames of 128 x 128 take five blocks each: the room left after the
    // last frame that fits is anything from none to four blocks, in which
    // the close's chunks and map may or may not fit.
    std::vector<uint64_t> capacities{3 * 4096 + 100};
    for (uint64_t spare = 0; spare < 5; ++spare)
        capacities.push_back((2 + 5 * 6 + spare) * 4096 + 100);
    for (const bool replacing : {false, true}) {
        for (const uint64_t capacity : capacities) {
            SCOPED_TRACE(std::string(replacing ? "replacing, " : "new, ") + std::to_string(capacity));
            const Bytes before = Prepare("full.vt5", replacing);
            std::vector<Bytes> stored;  // the rows of each frame whose append returned 0
            int closed = 0;
            int failed = 0;
            {
                g_capacity = capacity;
                WriteSeam seam(&writeUntilFull);
                ASSERT_NO_FATAL_FAILURE(AppendUntilRefused(wpath("full.vt5"), 12, 100, stored, failed, closed));
            }
            ASSERT_GT(failed, 0);
            EXPECT_EQ(closed, KZ_ERR_FILE_WRITE);
            if (!replacing && stored.empty()) {
                // Not a frame stored: nothing new is left at the path.
                EXPECT_TRUE(DirEntries(m_dir).empty());
                continue;
            }
            // When no room was left for the map, the file is repaired now that there is.
            ExpectWhatAFailedCloseLeaves(m_dir, "full.vt5", before, stored);
        }
    }
}

// ---- the file's growth refused, and a volume that fills at the close ---------

// Where a volume allocates what a file grows by (FAT, a quota, a file-size
// limit), the growth that makes room for a chunk is what fails first: a
// growth past g_growthRoom answers ENOSPC. Cuts pass.
uint64_t g_growthRoom = UINT64_MAX;

int growWithinRoom(int fd, off_t length)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && length > st.st_size && (uint64_t)length > g_growthRoom) {
        errno = ENOSPC;
        return -1;
    }
    return ::ftruncate(fd, length);
}

// Once g_volumeFull is set, every write, growth or sync the seams it is
// given to meet is refused.
bool g_volumeFull = false;

ssize_t writeUnlessFull(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (g_volumeFull) {
        errno = ENOSPC;
        return -1;
    }
    return ::pwritev(fd, pieces, count, offset);
}

int growUnlessFull(int fd, off_t length)
{
    struct stat st;
    if (g_volumeFull && ::fstat(fd, &st) == 0 && length > st.st_size) {
        errno = ENOSPC;
        return -1;
    }
    return ::ftruncate(fd, length);
}

int syncUnlessFull(int fd)
{
    if (g_volumeFull) {
        errno = EIO;
        return -1;
    }
    return ::fsync(fd);
}

struct FileSeams {
    FileSeams(vt5_wrapper_detail::WriteAtFn write, vt5_wrapper_detail::TruncateFn length,
              vt5_wrapper_detail::SyncFn sync)
    {
        vt5_wrapper_detail::g_pfnWriteAt = write;
        vt5_wrapper_detail::g_pfnTruncate = length;
        vt5_wrapper_detail::g_pfnSync = sync;
    }
    ~FileSeams()
    {
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
        g_growthRoom = UINT64_MAX;
        g_volumeFull = false;
    }
};

// A growth of the file that the system refuses, by a file-size limit or a
// volume that allocates on growth, fails the append that needed it with the
// file write code, like a refused write: every later append and the close
// answer it too.
TEST_F(CapiDurability, ARefusedGrowthFailsTheAppendAndTheCloseWithTheWriteCode)
{
    constexpr uint64_t kRoom = 24 * 4096 + 100;  // a few frames of five blocks each
    struct Case {
        const char* what;
        bool sizeLimit;  // else the seam
    } cases[] = {{"a file-size limit", true}, {"a volume that allocates on growth", false}};
    for (const Case& c : cases) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing" : ", new"));
            const Bytes before = Prepare("grow.vt5", replacing);
            std::vector<Bytes> stored;
            int failed = 0, closed = 0;
            {
                FileSeams seams(&::pwritev, &growWithinRoom, &::fsync);
                std::unique_ptr<FileSizeLimit> limit;
                if (c.sizeLimit)
                    limit = std::make_unique<FileSizeLimit>(kRoom);
                else
                    g_growthRoom = kRoom;
                ASSERT_NO_FATAL_FAILURE(AppendUntilRefused(wpath("grow.vt5"), 10, 30, stored, failed, closed));
            }
            EXPECT_GT(stored.size(), 0u);
            EXPECT_GT(failed, 0);
            EXPECT_EQ(closed, KZ_ERR_FILE_WRITE);
            ExpectWhatAFailedCloseLeaves(m_dir, "grow.vt5", before, stored);
        }
    }
}

// Every append gives 0, and then the volume fills: the close's own writes
// (a tag, the attributes, the times, the map), the growth they need, or the
// syncs are refused. The close answers the file write code, as the header
// and the README key a full volume, never QOR_ERR_FAILED.
TEST_F(CapiDurability, AVolumeThatFillsBeforeTheCloseFailsItWithTheWriteCode)
{
    const Bytes tag(1u << 20, 0x5A);  // more than the room the file was grown ahead by
    struct Case {
        const char* what;
        vt5_wrapper_detail::WriteAtFn write;
        vt5_wrapper_detail::TruncateFn length;
        vt5_wrapper_detail::SyncFn sync;
        bool sizeLimit;
    } cases[] = {
        {"its writes refused", &writeUnlessFull, &growUnlessFull, &::fsync, false},
        {"its growth refused", &::pwritev, &growUnlessFull, &::fsync, false},
        {"a file-size limit at its length", &::pwritev, &::ftruncate, &::fsync, true},
        {"its syncs failing", &::pwritev, &::ftruncate, &syncUnlessFull, false},
    };
    for (const Case& c : cases) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing" : ", new"));
            const std::wstring target = wpath("fills.vt5");
            const Bytes before = Prepare("fills.vt5", replacing);
            std::vector<Bytes> stored;
            int closed = 0;
            {
                FileSeams seams(c.write, c.length, c.sync);
                const int w = Qor_FileOpenForWrite(target.c_str());
                ASSERT_NE(w, 0);
                for (u32 f = 0; f < 4; ++f) {
                    Picture p(128, 128);
                    p.fill(60 + f);
                    ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0) << f;
                    stored.push_back(p.rows());
                }
                ASSERT_EQ(Qor_FileSetCustomDataTag(w, L"Big", tag.data(), (int)tag.size()), 0);
                std::unique_ptr<FileSizeLimit> limit;
                if (c.sizeLimit) {
                    // The file being written: the only other entry of the folder.
                    uint64_t largest = 0;
                    for (const auto& e : std::filesystem::directory_iterator(m_dir))
                        if (e.path().filename() != "fills.vt5" || !replacing)
                            largest = std::max<uint64_t>(largest, e.file_size());
                    limit = std::make_unique<FileSizeLimit>(largest);
                }
                g_volumeFull = true;
                closed = Close(w);
            }
            EXPECT_EQ(closed, KZ_ERR_FILE_WRITE);
            ExpectWhatAFailedCloseLeaves(m_dir, "fills.vt5", before, stored);
        }
    }
}

// The same on a real full volume: a tmpfs of 256 KiB, mounted in a child
// of its own mount namespace (root only; skipped where that cannot be had).
// The child checks and answers with its exit code: 0 when all held, 77
// when it could not mount, else the number of the check that failed.
int FillARealVolume(const std::string& outside, const std::string& volume, bool replacing)
{
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mkdir(volume.c_str(), 0755) != 0 || ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k") != 0)
        return 77;
    const std::string file = volume + "/v.vt5";
    Bytes before;
    if (replacing) {
        const int w = Qor_FileOpenForWrite(ct::widen(file).c_str());
        Picture p(5, 3);
        p.fill(1);
        if (w == 0 || Qor_FileAppendImageData(w, &p.p, nullptr) != 0 || Close(w) != 0)
            return 1;
        before = ct::readAll(file);
    }
    std::vector<Bytes> stored;
    bool full = false;
    const int w = Qor_FileOpenForWrite(ct::widen(file).c_str());
    if (w == 0)
        return 2;
    for (u32 f = 0; f < 40; ++f) {
        Picture p(128, 128);
        p.fill(200 + f);
        const int r = Qor_FileAppendImageData(w, &p.p, nullptr);
        if (r == 0 && !full)
            stored.push_back(p.rows());
        else if (r != KZ_ERR_FILE_WRITE)
            return 3;
        else
            full = true;
    }
    if (!full)
        return 4;
    if (Close(w) != KZ_ERR_FILE_WRITE)
        return 5;
    if (replacing)
        return ct::readAll(file) == before && DirEntries(volume) == std::vector<std::string>{"v.vt5"} ? 0 : 6;
    // The new file, repaired on another volume when its map found no room.
    const std::string copy = outside + "/copy.vt5";
    ct::writeAll(copy, ct::readAll(file));
    int r = OpenRead(ct::widen(copy));
    if (r == 0) {
        CKzFileChunker c;
        CKzStringA v;
        c.Initialize_File(ct::widen(copy).c_str(), true, false, v);
        if (c.CreateMissingChunkMap(nullptr, nullptr, nullptr) != 0)
            return 7;
        c.Finalize();
        r = OpenRead(ct::widen(copy));
        if (r == 0)
            return 8;
    }
    for (u32 f = 0; f < stored.size(); ++f)
        if (ReadRows(r, f) != stored[f])
            return 9;
    Close(r);
    return stored.empty() ? 10 : 0;
}

TEST_F(CapiDurability, ARealFullVolume)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a volume needs root";
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(FillARealVolume(m_dir, path(replacing ? "vr" : "vn"), replacing));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77)
            GTEST_SKIP() << "no volume can be mounted here";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The README's procedure on files whose map lost frames, or whose repair
// once took a tag's body for frames: a refused open, or a frame below the
// frame count that reads -13 or -9, sends the host to the repair, after
// which every frame reads as it was appended. The repair runs on every
// damaged file: where nothing is lost it must change no frame.
TEST_F(CapiDurability, FramesAMapLostComeBackThroughTheRepair)
{
    MakePlain(wpath("inner.vt5"), 3, 77);
    const Bytes inner = ct::readAll(path("inner.vt5"));
    std::vector<Bytes> rows;
    {
        const int w = Qor_FileOpenForWrite(wpath("good.vt5").c_str());
        ASSERT_NE(w, 0);
        for (u32 f = 0; f < 8; ++f) {
            Picture p(5, 3);
            p.fill(1 + f);
            ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
            rows.push_back(p.rows());
        }
        ASSERT_EQ(SKzQorFileHandle::FileSetCustomDataTag(w, L"Embedded", inner.data(), (u32)inner.size()), 0);
        ASSERT_EQ(Close(w), 0);
    }
    const Bytes good = ct::readAll(path("good.vt5"));
    const size_t mapAt = ct::le64(good, good.size() - 8);
    auto find = [&](const std::string& text, size_t from) {
        return (size_t)(std::search(good.begin() + from, good.end(), text.begin(), text.end()) - good.begin());
    };
    const std::string f5 = "ImageDataSeq|5!";
    struct Case {
        const char* what;
        std::function<void(Bytes&)> damage;
        bool opens;  // the damaged file opens
    } cases[] = {
        {"map data length 0", [&](Bytes& f) { std::fill(f.begin() + mapAt + 8, f.begin() + mapAt + 16, 0); }, false},
        {"a frame's entry renamed", [&](Bytes& f) { f[find(f5, mapAt + 48)] = 'Q'; }, true},
        {"a damaged \"!\" merges two entries", [&](Bytes& f) { f[find(f5, mapAt + 48) + f5.size() - 1] = '#'; },
         true},
        {"the tag holding a file has its magic zeroed",
         [&](Bytes& f) {
             // The tag's chunk header: the magic before the first copy of the inner file's signature.
             const size_t body = find("VT5 FILE SIGNATURE", 4096);
             const size_t head = (size_t)(std::find_end(good.begin(), good.begin() + (long)body, good.begin(),
                                                        good.begin() + 4) -
                                          good.begin());
             std::fill(f.begin() + head, f.begin() + head + 4, 0);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes f = good;
        c.damage(f);
        ct::writeAll(path("d.vt5"), f);
        int r = OpenRead(wpath("d.vt5"));
        EXPECT_EQ(r != 0, c.opens);
        if (r != 0) {
            // What the host sees: a frame below the count that is not there.
            bool sent = std::string(c.what).find("magic") != std::string::npos;
            const u32 count = SKzQorFileHandle::GetHandle(r)->m_Attributes.uiSequenceCount;
            for (u32 k = 0; k < count; ++k) {
                Picture p(5, 3);
                double info[4];
                const int got = Qor_FileGetImageData(r, k, &p.p, info);
                sent = sent || got == KZ_ERR_FAILED || got == KZ_ERR_NOT_FOUND;
            }
            EXPECT_TRUE(sent) << "the host is sent to the repair";
            EXPECT_EQ(Close(r), 0);
        }
        {
            CKzFileChunker repair;
            CKzStringA v;
            repair.Initialize_File(wpath("d.vt5").c_str(), true, false, v);
            const int repaired = repair.CreateMissingChunkMap(nullptr, nullptr, nullptr);
            EXPECT_TRUE(repaired == 0 || repaired == KZ_ERR_FAILED) << repaired;
            EXPECT_EQ(repair.Finalize(), 0);
        }
        r = OpenRead(wpath("d.vt5"));
        ASSERT_NE(r, 0);
        EXPECT_EQ(SKzQorFileHandle::GetHandle(r)->m_Attributes.uiSequenceCount, rows.size());
        for (u32 k = 0; k < rows.size(); ++k)
            EXPECT_EQ(ReadRows(r, k), rows[k]) << k;
        EXPECT_EQ(Close(r), 0);
    }
}

// The order of a close: every byte of the frames is synced before any byte
// of the map that names them is written; the map is synced, then the folder.
struct Event {
    enum Kind { eWrite, eSyncFile, eSyncFolder } kind;
    uint64_t from = 0, to = 0;  // the bytes a write covers
};
std::vector<Event> g_events;

ssize_t recordWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    const ssize_t r = ::pwritev(fd, pieces, count, offset);
    if (r > 0)
        g_events.push_back({Event::eWrite, (uint64_t)offset, (uint64_t)offset + (uint64_t)r});
    return r;
}

int recordSync(int fd)
{
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    g_events.push_back({folder ? Event::eSyncFolder : Event::eSyncFile});
    return ::fsync(fd);
}

TEST_F(CapiDurability, TheCloseSyncsTheFramesBeforeTheMapAndTheFolderLast)
{
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        std::filesystem::remove(path("o.vt5"));
        if (replacing)
            MakePlain(wpath("o.vt5"), 2, 7);
        g_events.clear();
        {
            WriteSeam seam(&recordWrite);
            vt5_wrapper_detail::g_pfnSync = &recordSync;
            const int w = Qor_FileOpenForWrite(wpath("o.vt5").c_str());
            ASSERT_NE(w, 0);
            for (u32 f = 0; f < 5; ++f) {
                Picture p(64, 64);
                p.fill(f);
                ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
            }
            EXPECT_EQ(Close(w), 0);
            vt5_wrapper_detail::g_pfnSync = &::fsync;
        }
        const Bytes f = ct::readAll(path("o.vt5"));
        const uint64_t map = ct::le64(f, f.size() - 8);
        // The first write that reaches into the map, and the last one.
        size_t firstMap = g_events.size(), lastWrite = 0;
        for (size_t i = 0; i < g_events.size(); ++i) {
            if (g_events[i].kind != Event::eWrite)
                continue;
            if (g_events[i].to > map && firstMap == g_events.size())
                firstMap = i;
            lastWrite = i;
        }
        ASSERT_LT(firstMap, g_events.size());
        size_t lastOther = 0;
        for (size_t i = 0; i < g_events.size(); ++i)
            if (g_events[i].kind == Event::eWrite && g_events[i].to <= map)
                lastOther = i;
        ASSERT_LT(lastOther, firstMap) << "every other chunk is written before the map";
        bool syncedBefore = false;
        for (size_t i = lastOther + 1; i < firstMap; ++i)
            syncedBefore = syncedBefore || g_events[i].kind == Event::eSyncFile;
        EXPECT_TRUE(syncedBefore) << "no byte of the map before the frames' sync";
        size_t mapSync = g_events.size(), folderSync = g_events.size();
        for (size_t i = lastWrite + 1; i < g_events.size(); ++i) {
            if (g_events[i].kind == Event::eSyncFile && mapSync == g_events.size())
                mapSync = i;
            if (g_events[i].kind == Event::eSyncFolder)
                folderSync = i;
        }
        EXPECT_LT(mapSync, g_events.size()) << "the map is synced";
        EXPECT_LT(mapSync, folderSync) << "then the folder";
        EXPECT_LT(folderSync, g_events.size());
    }
}

// A drop-box folder (write and search, no read): the folder cannot be
// opened to be synced, and the close syncs the file system instead. Played
// through the folder's open here; a real one below when the test may take
// another user's rights.
int g_syncFs = 0;
int refuseFolder(const char*, int)
{
    errno = EACCES;
    return -1;
}
int countSyncFs(int fd)
{
    ++g_syncFs;
    return ::syncfs(fd);
}

TEST_F(CapiDurability, AFolderTheWriterCannotReadStillClosesWithZero)
{
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing" : "new");
        std::filesystem::remove(path("d.vt5"));
        if (replacing)
            MakePlain(wpath("d.vt5"), 2, 3);
        g_syncFs = 0;
        vt5_wrapper_detail::g_pfnOpenFolder = &refuseFolder;
        vt5_wrapper_detail::g_pfnSyncFs = &countSyncFs;
        const int w = Qor_FileOpenForWrite(wpath("d.vt5").c_str());
        ASSERT_NE(w, 0);
        Picture p(8, 2);
        p.fill(9);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
        const int closed = Close(w);
        const auto openFolder = +[](const char* path, int flags) { return ::open(path, flags); };
        vt5_wrapper_detail::g_pfnOpenFolder = openFolder;
        vt5_wrapper_detail::g_pfnSyncFs = &::syncfs;
        EXPECT_EQ(closed, 0);
        EXPECT_GE(g_syncFs, 1) << "the file system was synced instead";
        EXPECT_EQ(DirEntries(m_dir), std::vector<std::string>{"d.vt5"});
        const int r = OpenRead(wpath("d.vt5"));
        ASSERT_NE(r, 0);
        EXPECT_EQ(ReadRows(r, 0), p.rows());
        EXPECT_EQ(Close(r), 0);
    }
}

TEST_F(CapiDurability, ARealDropBoxFolderClosesWithZero)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's rights need root";
    const std::string box = path("box");
    ASSERT_EQ(::mkdir(box.c_str(), 0733), 0);
    ASSERT_EQ(::chmod(box.c_str(), 0733), 0);
    ASSERT_EQ(::chmod(m_dir.c_str(), 0755), 0);
    MakePlain(ct::widen(box + "/old.vt5"), 2, 5);
    ASSERT_EQ(::chmod((box + "/old.vt5").c_str(), 0666), 0);
    // The child takes a user without rights on the folder and writes a new
    // file and a replacement; its exit code is what the closes returned.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(77);
        if (::access(box.c_str(), W_OK | X_OK) != 0)
            ::_exit(78);  // a folder closed to others lies above the scratch folder
        const int probe = ::open(box.c_str(), O_RDONLY | O_DIRECTORY);
        if (probe >= 0)
            ::_exit(77);  // the folder can be read after all
        int code = 0;
        for (const char* name : {"/new.vt5", "/old.vt5"}) {
            const int w = Qor_FileOpenForWrite(ct::widen(box + name).c_str());
            if (w == 0)
                ::_exit(10);
            Picture p(8, 2);
            p.fill(11);
            if (Qor_FileAppendImageData(w, &p.p, nullptr) != 0)
                ::_exit(11);
            if (Close(w) != 0)
                code = 12;
        }
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "the test cannot take another user's rights here";
    if (WEXITSTATUS(status) == 78)
        GTEST_SKIP() << "an unprivileged user cannot reach " << box
                     << ": a folder closed to others lies above TMPDIR's folder";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    Picture p(8, 2);
    p.fill(11);
    for (const char* name : {"/new.vt5", "/old.vt5"}) {
        const int r = OpenRead(ct::widen(box + name));
        ASSERT_NE(r, 0) << name;
        EXPECT_EQ(ReadRows(r, 0), p.rows()) << name;
        EXPECT_EQ(Close(r), 0);
    }
    EXPECT_EQ(DirEntries(box), (std::vector<std::string>{"new.vt5", "old.vt5"}));
}

// A new path is made by linking a claimed temporary file under it. A file
// system that refuses the link in any way but "the path exists" gets the
// file created under the path directly.
int g_linkErrno = 0;
int refuseLink(const char*, const char*)
{
    errno = g_linkErrno;
    return -1;
}

TEST_F(CapiDurability, AnyLinkErrorButAnExistingPathFallsBackToCreatingThePath)
{
    const struct {
        const char* what;
        int error;
    } cases[] = {
        {"EPERM", EPERM},   {"ENOTSUP", ENOTSUP}, {"EXDEV", EXDEV},   {"EMLINK", EMLINK},
        {"ENOSYS", ENOSYS}, {"EACCES", EACCES},   {"EIO", EIO},       {"EINVAL", EINVAL},
        {"ENOSPC", ENOSPC}, {"EROFS", EROFS},     {"ENAMETOOLONG", ENAMETOOLONG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("l.vt5"));
        g_linkErrno = c.error;
        vt5_target_detail::g_pfnLink = &refuseLink;
        const int w = Qor_FileOpenForWrite(wpath("l.vt5").c_str());
        vt5_target_detail::g_pfnLink = &::link;
        ASSERT_NE(w, 0);
        Picture p(8, 2);
        p.fill(c.error);
        ASSERT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
        EXPECT_EQ(Close(w), 0);
        EXPECT_EQ(DirEntries(m_dir), std::vector<std::string>{"l.vt5"});
        const int r = OpenRead(wpath("l.vt5"));
        ASSERT_NE(r, 0);
        EXPECT_EQ(ReadRows(r, 0), p.rows());
        EXPECT_EQ(Close(r), 0);
    }
    // "The path exists" is believed: no file is made, and nothing is left.
    std::filesystem::remove(path("l.vt5"));
    g_linkErrno = EEXIST;
    vt5_target_detail::g_pfnLink = &refuseLink;
    const int w = Qor_FileOpenForWrite(wpath("l.vt5").c_str());
    vt5_target_detail::g_pfnLink = &::link;
    EXPECT_EQ(w, 0);
    EXPECT_TRUE(DirEntries(m_dir).empty());
}

}  // namespace

}  // namespace capi_durability_test
