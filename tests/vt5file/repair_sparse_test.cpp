// The repair of a file made sparse after its writer was killed (its length
// extended far past its data, the bytes between a hole): a chunk header can
// only start in data, so the repair steps over the holes, and its work is
// bounded by the file's data, not by its length. It then does what it does
// for the same file ending in a few blocks of zeros: the same code, and the
// same bytes where it repaired; where the system refuses its map past such
// an end (the file system's largest file, a file-size limit) the file is
// left as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/vt5io_test_support.h"

namespace repair_sparse_test {

using namespace ct;

constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr int kFrames = 5;
constexpr uint32_t kSide = 64;

SKzImageAttributes frameAttrs() { return vt::attrs(kSide, kSide, 1, 8, 2); }

// The data of a sparse file: its length and each stretch the system says
// holds data, with its bytes (the holes are never read).
struct Sparse {
    uint64_t length = 0;
    std::vector<std::pair<uint64_t, Bytes>> data;
};

Sparse dataOf(const std::string& path)
{
    Sparse s;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    struct stat st = {};
    ::fstat(fd, &st);
    s.length = static_cast<uint64_t>(st.st_size);
    off_t pos = 0;
    for (;;) {
        const off_t d = ::lseek(fd, pos, SEEK_DATA);
        if (d < 0)
            break;
        off_t h = ::lseek(fd, d, SEEK_HOLE);
        if (h <= d)
            h = static_cast<off_t>(s.length);
        Bytes b(static_cast<size_t>(h - d));
        if (::pread(fd, b.data(), b.size(), d) != static_cast<ssize_t>(b.size()))
            break;
        s.data.emplace_back(static_cast<uint64_t>(d), std::move(b));
        pos = h;
    }
    ::close(fd);
    return s;
}

// True when the sparse file at path holds `bytes` at its start, zeros after
// them, and is `length` bytes long.
bool holdsThenZeros(const std::string& path, const Bytes& bytes, uint64_t length)
{
    const Sparse s = dataOf(path);
    if (s.length != length)
        return false;
    Bytes seen(bytes.size(), 0);
    for (const auto& [at, b] : s.data)
        for (size_t i = 0; i < b.size(); ++i) {
            const uint64_t pos = at + i;
            if (pos < seen.size())
                seen[pos] = b[i];
            else if (b[i] != 0)
                return false;
        }
    return seen == bytes;
}

// True when `dir` is on a tmpfs, which takes files of any length up to 2^63.
bool onATmpfs(const std::string& dir)
{
    struct statfs fs = {};
    return ::statfs(dir.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

// What a repair did, sent from the child that ran it.
struct Outcome {
    int code = 1;
    int file = -1;
};

// Removes a path (and what it holds) when the test leaves its scope, by
// whichever way.
struct Removed {
    std::string path;
    ~Removed()
    {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
};

class RepairSparse : public TempDirTest {
protected:
    // A writer's file of kFrames frames, and then
    enum Kind {
        kRefused,   // its close refused: no map, the chunks of the close lost
        kKilled,    // the process killed inside the last frame: a chunk with the not-complete mark
        kFinished,  // its close done: the file ends in its map
    };
    // Its bytes.
    Bytes write(const std::string& file, Kind kind)
    {
        const bool insideLastFrame = kind == kKilled;
        std::remove(file.c_str());
        const SKzImageAttributes a = frameAttrs();
        const pid_t child = fork();
        if (child == 0) {
            IKzOutputImageFile* out = vt::openWriter(widen(file), 3);
            if (!out || out->SetImageAttributes(a) != KZ_OK)
                _exit(2);
            for (int i = 0; i < kFrames; ++i) {
                Bytes px = vt::frame(a, static_cast<unsigned>(i));
                if (insideLastFrame && i == kFrames - 1)
                    killAfter(px.size() / 2);
                if (out->FlushData(i, px.data(), nullptr, nullptr) != KZ_OK)
                    _exit(2);
            }
            if (kind == kRefused)
                vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
            out->Release();
            _exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(insideLastFrame ? WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL
                                    : WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return readAll(file);
    }

    // The repair, in a child that the alarm ends after a minute: where the
    // repair does not end, the child does not report. A file-size limit of
    // `limit` bytes (0: none) for the child.
    static bool repairInChild(const std::string& file, uint64_t limit, Outcome& outcome, bool& ended)
    {
        int pipeFd[2];
        if (::pipe(pipeFd) != 0)
            return false;
        const pid_t child = fork();
        if (child == 0) {
            ::close(pipeFd[0]);
            alarm(60);
            if (limit) {
                struct rlimit rl = {limit, limit};
                if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                    _exit(2);
            }
            Outcome o;
            o.code = repair(file, o.file);
            if (::write(pipeFd[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o))
                _exit(2);
            _exit(0);
        }
        ::close(pipeFd[1]);
        const ssize_t got = ::read(pipeFd[0], &outcome, sizeof outcome);
        ::close(pipeFd[0]);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child)
            return false;
        ended = WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == static_cast<ssize_t>(sizeof outcome);
        return true;
    }

    // The repair as the command runs it: the code; `file` receives what the
    // report says the file holds.
    static int repair(const std::string& file, int& state)
    {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(widen(file).c_str(), true, false, v);
        if (opened != KZ_OK && opened != KZ_ERR_NOT_FOUND)
            return opened;
        CKzFileChunker::SRepairReport report;
        const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        state = static_cast<int>(report.eFile);
        c.Finalize();
        return r;
    }

    // Every frame of the file reads as it was written.
    // What the repair makes of `bytes` followed by a few blocks of zeros
    // (written at `zeros`): the file a sparse one must be repaired as.
    struct ZerosRepair {
        int code = 0;
        int state = 0;
        Bytes repaired;
    };
    static ZerosRepair repairEndingInZeros(const Bytes& bytes, const std::string& zeros)
    {
        Bytes padded = bytes;
        padded.resize(padded.size() + 3 * 4096, 0);
        writeAll(zeros, padded);
        ZerosRepair z;
        z.code = repair(zeros, z.state);
        z.repaired = readAll(zeros);
        return z;
    }

    static void framesRead(const std::string& file)
    {
        int opened = 0;
        IKzInputImageFile* in = vt::openReader(widen(file), &opened);
        ASSERT_EQ(opened, KZ_OK);
        ASSERT_NE(in, nullptr);
        const SKzImageAttributes a = frameAttrs();
        for (int i = 0; i < kFrames - 1; ++i) {
            const Bytes want = vt::frame(a, static_cast<unsigned>(i));
            Bytes got(want.size());
            EXPECT_EQ(in->GetData(static_cast<u32>(i), got.data(), nullptr, nullptr), KZ_OK) << "frame " << i;
            EXPECT_EQ(got, want) << "frame " << i;
        }
        in->Release();
    }
};

// Killed writers' files made sparse to 64 GiB on the folder's own file
// system and to 2^62 bytes on a tmpfs (where the scratch folder is one), and to the largest length the folder's
// file system takes (its map cannot go past that end): the repair ends, as
// for the same file ending in zeros: the same code and the same repaired
// bytes, or, where its map is refused, the file as it was. So does a
// finished file made sparse whose map names a frame at an offset in the
// hole (a damaged entry: the repair looks for the chunk from there on).
TEST_F(RepairSparse, AFileMadeSparseIsRepairedAsOneEndingInZeros)
{
    constexpr uint64_t kLargest = 0;  // as long as the file system takes a file
    constexpr uint64_t kEntryInTheHole = 32 * kGiB;
    struct Case {
        const char* what;
        bool tmpfs;          // only where the test's folder is on a tmpfs
        uint64_t length;     // the sparse file's length (kLargest: found)
        bool limited;        // a file-size limit at that length
        bool asItWas;        // the map is refused past the end: -1003, the file as it was
    };
    const Case cases[] = {
        {"64 GiB", false, 64 * kGiB, false, false},
        {"2^62 bytes on a tmpfs", true, uint64_t(1) << 62, false, false},
        {"2^62 bytes on a tmpfs, a file-size limit at its length", true, uint64_t(1) << 62, true, true},
        {"the largest length the file system takes", false, kLargest, false, true},
    };
    for (const Case& k : cases) {
        for (const Kind kind : {kRefused, kKilled, kFinished}) {
            SCOPED_TRACE(std::string(k.what) + (kind == kRefused  ? ", its close refused"
                                                : kind == kKilled ? ", killed inside the last frame"
                                                                  : ", finished, an entry of its map into the hole"));
            if (k.tmpfs && !onATmpfs(m_dir)) {
                std::printf("the scratch folder is not on a tmpfs: %s skipped\n", k.what);
                continue;
            }
            const std::string file = path("killed.vt5"), zeros = path("zeros.vt5");
            Removed big{file}, small{zeros};
            Bytes killed = write(file, kind);
            ASSERT_FALSE(killed.empty());
            if (kind == kFinished) {
                // The last frame's entry: after its name in the map, the offset.
                const uint64_t mapAt = le64(killed, killed.size() - 8);
                const std::string last = "ImageDataSeq|" + std::to_string(kFrames - 1) + "!";
                const auto it = std::search(killed.begin() + static_cast<std::ptrdiff_t>(mapAt), killed.end(),
                                            last.begin(), last.end());
                ASSERT_NE(it, killed.end());
                const size_t field = static_cast<size_t>(it - killed.begin()) + last.size();
                for (int i = 0; i < 8; ++i)
                    killed[field + i] = static_cast<unsigned char>(kEntryInTheHole >> (8 * i));
                writeAll(file, killed);
            }

            // The same file ending in a few blocks of zeros, repaired here.
            const ZerosRepair z = repairEndingInZeros(killed, zeros);

            uint64_t length = k.length;
            if (length == kLargest) {
                // The largest length a truncate takes, on a block.
                constexpr uint64_t kCap = uint64_t(1) << 62;
                uint64_t lo = killed.size(), hi = kCap;
                while (hi - lo > 4096) {
                    const uint64_t mid = lo + (hi - lo) / 2;
                    (::truncate(file.c_str(), static_cast<off_t>(mid)) == 0 ? lo : hi) = mid;
                }
                if (hi == kCap) {
                    std::printf("%s: the file system takes any length: skipped\n", k.what);
                    continue;
                }
                length = lo / 4096 * 4096;
            }
            if (::truncate(file.c_str(), static_cast<off_t>(length)) != 0) {
                std::printf("%s: the file system refuses the length (%s): skipped\n", k.what, std::strerror(errno));
                continue;
            }
            Outcome o;
            bool ended = false;
            ASSERT_TRUE(repairInChild(file, k.limited ? length : 0, o, ended));
            ASSERT_TRUE(ended) << "the repair did not end within a minute";
            if (k.asItWas) {
                EXPECT_EQ(o.code, KZ_ERR_FILE_WRITE);
                EXPECT_EQ(o.file, static_cast<int>(CKzFileChunker::SRepairReport::eAsItWas));
                EXPECT_TRUE(holdsThenZeros(file, killed, length)) << "the file as it was";
                continue;
            }
            EXPECT_EQ(o.code, z.code);
            EXPECT_EQ(o.file, z.state);
            EXPECT_EQ(o.file, static_cast<int>(CKzFileChunker::SRepairReport::eRepaired));
            const Sparse s = dataOf(file);
            ASSERT_LT(s.length, 64u << 20) << "cut after its map";
            EXPECT_TRUE(readAll(file) == z.repaired) << "the bytes a repair of the file ending in zeros leaves";
            ASSERT_NO_FATAL_FAILURE(framesRead(file));
        }
    }
}

// The looks for data that the repair asks of the system (SEEK_DATA), and
// systems that answer them in each of their ways.
int g_looks = 0;

off_t countedSeek(int fd, off_t offset, int whence)
{
    if (whence == SEEK_DATA)
        ++g_looks;
    return ::lseek(fd, offset, whence);
}

// A file system that keeps no holes: data everywhere up to the end.
off_t seekDataEverywhere(int fd, off_t offset, int whence)
{
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return ::lseek(fd, offset, whence);
    if (whence == SEEK_DATA)
        ++g_looks;
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || offset >= st.st_size) {
        errno = ENXIO;
        return -1;
    }
    return ::lseek(fd, whence == SEEK_DATA ? offset : st.st_size, SEEK_SET);
}

// A system without the looks.
off_t seekRefused(int fd, off_t offset, int whence)
{
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return ::lseek(fd, offset, whence);
    if (whence == SEEK_DATA)
        ++g_looks;
    errno = EINVAL;
    return -1;
}

// The bytes of the files at a and b agree up to upTo (each stretch that
// either holds data is compared; their holes read as zeros).
bool sameBytes(const std::string& a, const std::string& b, uint64_t upTo)
{
    const Sparse sa = dataOf(a), sb = dataOf(b);
    const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
    bool same = fa >= 0 && fb >= 0;
    for (const Sparse* s : {&sa, &sb})
        for (const auto& [at, data] : s->data) {
            if (!same || at >= upTo)
                break;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), upTo - at));
            Bytes x(n, 0), y(n, 0);
            // Past the end of a file there is nothing to read: zeros.
            (void)!::pread(fa, x.data(), n, static_cast<off_t>(at));
            (void)!::pread(fb, y.data(), n, static_cast<off_t>(at));
            same = x == y;
        }
    if (fa >= 0)
        ::close(fa);
    if (fb >= 0)
        ::close(fb);
    return same;
}

// After a killed writer's data, 8 MiB of zeros: a hole, or zeros written. The
// repair asks the system where data lies once per stretch of zeros, not per
// window it reads, and reads no hole where the system tells them; where the
// system cannot tell (no holes kept, or no such look) it reads the zeros. In
// each way the repair is that of the file ending in a few blocks of zeros.
TEST_F(RepairSparse, TheSystemIsAskedForDataOncePerStretchOfZeros)
{
    using vt5_wrapper_detail::SeekFn;
    constexpr uint64_t kZeros = uint64_t(8) << 20;
    struct Case {
        const char* what;
        bool hole;   // else the zeros are written
        SeekFn seek;
        bool holeUnread;
    };
    const Case cases[] = {
        {"a hole, told apart", true, &countedSeek, true},
        {"zeros written, told apart", false, &countedSeek, false},
        {"a hole, where the file system keeps none", true, &seekDataEverywhere, false},
        {"a hole, where the system has no such look", true, &seekRefused, false},
    };
    const std::string file = path("killed.vt5"), zeros = path("zeros.vt5");
    const Bytes killed = write(file, kRefused);
    const ZerosRepair z = repairEndingInZeros(killed, zeros);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        writeAll(file, killed);
        if (k.hole) {
            ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(killed.size() + kZeros)), 0);
        } else {
            std::ofstream(file, std::ios::binary | std::ios::app)
                .write(std::string(kZeros, '\0').data(), static_cast<std::streamsize>(kZeros));
        }
        g_looks = 0;
        uint64_t read0 = 0, read1 = 0;
        const bool counted = bytesRead(read0);
        vt5_wrapper_detail::g_pfnSeek = k.seek;
        int state = 0;
        const int code = repair(file, state);
        vt5_wrapper_detail::g_pfnSeek = &::lseek;
        bytesRead(read1);
        EXPECT_EQ(code, z.code);
        EXPECT_EQ(state, z.state);
        EXPECT_TRUE(readAll(file) == z.repaired);
        // A look per window would be 128 for each search through the zeros.
        EXPECT_LE(g_looks, 16) << "looks for data";
        // The zeros where the close's first header goes, and what follows
        // them up to the hole, are also read once by the open before the
        // repair, looking for a map that names that place.
        if (k.holeUnread && counted)
            EXPECT_LT(read1 - read0, kZeros / 4) << "the hole is not read";
    }
}

// A complete chunk whose data runs through a hole: the salvaged copy steps
// over the hole as the repair does (reads none of it) and holds the
// chunk's bytes at its offset, holes read as zeros.
TEST_F(RepairSparse, ASalvagedCopyStepsOverTheHolesOfAChunk)
{
    constexpr uint64_t kHole = uint64_t(64) << 20;
    const std::string file = path("killed.vt5"), copy = path("copy.vt5");
    Bytes f = write(file, kRefused);
    // The chain's end: after the last complete chunk.
    uint64_t end = 0;
    while (end + 16 <= f.size() && le32(f, end) == 0x0ABECEDAu)
        end = (end + 16 + le32(f, end + 4) + le64(f, end + 8) + 4095) / 4096 * 4096;
    ASSERT_GT(end, 4096u);
    f.resize(end);
    // A chunk "Gap!": a block of bytes, the hole, a block of bytes.
    const Bytes head = pattern(4096, 7), tail = pattern(4096, 8);
    const uint64_t length = 4096 + kHole + 4096;
    put32(f, 0x0ABECEDAu);
    put32(f, 4096 - 16);
    put64(f, length);
    const std::string name = "Gap!";
    f.insert(f.end(), name.begin(), name.end());
    f.resize(end + 4096, 0);
    f.insert(f.end(), head.begin(), head.end());
    writeAll(file, f);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(end + 4096 + 4096 + kHole)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
    const uint64_t chunkEnd = end + 4096 + length;

    uint64_t read0 = 0, read1 = 0;
    const bool counted = bytesRead(read0);
    CKzFileChunker c;
    CKzStringA v;
    ASSERT_EQ(c.Initialize_File(widen(file).c_str(), true, false, v), KZ_ERR_NOT_FOUND);
    CKzFileChunker::SRepairReport report;
    report.wsSalvageTo = widen(copy);
    EXPECT_EQ(c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report), KZ_OK);
    EXPECT_EQ(c.Finalize(), KZ_OK);
    bytesRead(read1);
    if (counted)
        EXPECT_LT(read1 - read0, kHole / 8) << "the hole is not read";
    EXPECT_TRUE(sameBytes(file, copy, chunkEnd)) << "the chunks at their offsets";
    ASSERT_NO_FATAL_FAILURE(framesRead(copy));
}

} // namespace repair_sparse_test
