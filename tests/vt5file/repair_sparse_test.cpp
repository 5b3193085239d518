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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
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
    // A killed writer's file: kFrames frames, then its close refused (no
    // map, the chunks of the close lost), or the process killed inside the
    // last frame (a chunk with the not-complete mark whose lengths reach
    // past the end). Its bytes.
    Bytes writeKilled(const std::string& file, bool insideLastFrame)
    {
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
// system and to 2^62 bytes on a tmpfs, and to the largest length the folder's
// file system takes (its map cannot go past that end): the repair ends, as
// for the same file ending in zeros: the same code and the same repaired
// bytes, or, where its map is refused, the file as it was.
TEST_F(RepairSparse, AKilledWritersFileMadeSparseIsRepairedAsOneEndingInZeros)
{
    constexpr uint64_t kLargest = 0;  // as long as the file system takes a file
    struct Case {
        const char* what;
        bool tmpfs;          // on /dev/shm, else in the test's folder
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
        for (const bool insideLastFrame : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (insideLastFrame ? ", killed inside the last frame" : ""));
            Removed shm;
            std::string dir = m_dir;
            if (k.tmpfs) {
                char tmpl[] = "/dev/shm/vt5_sparse_XXXXXX";
                if (!mkdtemp(tmpl)) {
                    std::printf("no tmpfs at /dev/shm: %s skipped\n", k.what);
                    continue;
                }
                dir = shm.path = tmpl;
            }
            const std::string file = dir + "/killed.vt5", zeros = dir + "/zeros.vt5";
            Removed big{file}, small{zeros};
            const Bytes killed = writeKilled(file, insideLastFrame);
            ASSERT_FALSE(killed.empty());

            // The same file ending in a few blocks of zeros, repaired here.
            Bytes padded = killed;
            padded.resize(padded.size() + 3 * 4096, 0);
            writeAll(zeros, padded);
            int zerosState = 0;
            const int zerosCode = repair(zeros, zerosState);
            const Bytes zerosRepaired = readAll(zeros);

            uint64_t length = k.length;
            if (length == kLargest) {
                // The largest length a truncate takes, on a block.
                uint64_t lo = killed.size(), hi = uint64_t(1) << 62;
                while (hi - lo > 4096) {
                    const uint64_t mid = lo + (hi - lo) / 2;
                    (::truncate(file.c_str(), static_cast<off_t>(mid)) == 0 ? lo : hi) = mid;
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
            EXPECT_EQ(o.code, zerosCode);
            EXPECT_EQ(o.file, zerosState);
            EXPECT_EQ(o.file, static_cast<int>(CKzFileChunker::SRepairReport::eRepaired));
            const Sparse s = dataOf(file);
            ASSERT_LT(s.length, 64u << 20) << "cut after its map";
            EXPECT_TRUE(readAll(file) == zerosRepaired) << "the bytes a repair of the file ending in zeros leaves";
            ASSERT_NO_FATAL_FAILURE(framesRead(file));
        }
    }
}

} // namespace repair_sparse_test
