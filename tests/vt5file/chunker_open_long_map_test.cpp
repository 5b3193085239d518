// Opens of a long map that the file's trailer names, in a process whose
// address space is limited to what it holds plus 256 MiB: a real map of
// 300,000 frames opens (and one of 50,000 where the system cannot tell the
// file's holes, read into room that grows), and a map whose header and end
// claim a gigabyte over a hole is refused for what it is (the code an
// unlimited process gets), not for room it never needed. So is one whose
// first block holds entries, with a few MiB of room, and the repair of
// such a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "chunker_test_support.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace {

namespace long_map_open {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// A size in bytes this process's status gives in KiB under `key`; 0 where
// the system does not say.
uint64_t statusBytes(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string k;
    while (status >> k) {
        if (k == key) {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

// This process's address space in bytes; 0 where the system does not say.
uint64_t addressSpace() { return statusBytes("VmSize:"); }

// The open's code and chunk count, from a child whose address space is
// limited to its own plus `room` bytes when `limited`; the code is
// INT32_MIN when the child reported nothing.
struct Result {
    int code = INT32_MIN;
    uint64_t chunks = 0;
};

Result openInChild(const std::wstring& path, bool limited, uint64_t room)
{
    Result r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        Result got;
        bool ok = true;
        if (limited) {
            const uint64_t now = addressSpace();
            const rlimit lim{static_cast<rlim_t>(now + room), static_cast<rlim_t>(now + room)};
            ok = now != 0 && ::setrlimit(RLIMIT_AS, &lim) == 0;
        }
        if (ok) {
            CKzFileChunker c;
            CKzStringA version;
            got.code = c.Initialize_File(path.c_str(), true, true, version);
            got.chunks = c.GetChunkCount();
            c.Finalize();
        }
        const bool sent = ok && ::write(fds[1], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = Result();
    ::close(fds[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return r;
}

// The look for data and holes of a system that has none: the open then
// cannot tell whether the file's data hold a map, and reads it into room
// that grows with it.
off_t seekRefused(int fd, off_t offset, int whence)
{
    if (whence == SEEK_DATA || whence == SEEK_HOLE) {
        errno = EINVAL;
        return -1;
    }
    return ::lseek(fd, offset, whence);
}

class ChunkerOpenLongMap : public ct::TempDirTest {};

TEST_F(ChunkerOpenLongMap, ALongMapNeedsNoRoomItDoesNotHold)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    if (addressSpace() == 0)
        GTEST_SKIP() << "the system does not tell a process's address space";
    // The start of a file (its signature chunk), then at 4096 a map of
    // `count` frames, or a map's header that claims `claim` bytes over a
    // hole whose end is that map's end: the trailer names it either way.
    struct Case {
        const char* what;
        size_t count;
        uint64_t claim;
        bool opens;
        vt5_wrapper_detail::SeekFn seek = &::lseek;
    } cases[] = {
        {"a map of 300,000 frames", 300000, 0, true},
        {"a map of 50,000 frames, where the system has no look for holes", 50000, 0, true, &seekRefused},
        {"a map's header and end claiming 1 GiB over a hole", 0, 1024 * kMiB, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        ct::Bytes file = ct::signatureHead();
        file.resize(4096, 0);
        uint64_t size = 0;
        {
            const int fd = ::open(path("long.vt5").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            if (tc.count) {
                ct::MapEntries entries;
                char name[32];
                for (size_t i = 0; i < tc.count; ++i) {
                    std::snprintf(name, sizeof name, "ImageDataSeq|%zu!", i);
                    entries.push_back({name, {4096 * (i + 2), 8}});
                }
                const ct::Bytes map = ct::mapChunk(4096, entries);
                file.insert(file.end(), map.begin(), map.end());
                size = file.size();
            } else {
                ct::Bytes head;
                ct::put32(head, 0x0ABECEDAu);
                ct::put32(head, 32);
                ct::put64(head, tc.claim);
                head.insert(head.end(), ct::kMapName, ct::kMapName + 32);
                file.insert(file.end(), head.begin(), head.end());
                // The end of the map's data: its end mark, 100 zeros, and
                // its copy of the trailer, which ends the file.
                ct::Bytes mark(ct::kMapSig, ct::kMapSig + 32);
                ct::put64(mark, 4096);
                ct::Bytes end = mark;
                end.resize(end.size() + 100, 0);
                end.insert(end.end(), mark.begin(), mark.end());
                size = 4096 + 48 + tc.claim;
                ASSERT_EQ(::pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())),
                          static_cast<ssize_t>(end.size()));
            }
            ASSERT_EQ(::pwrite(fd, file.data(), file.size(), 0), static_cast<ssize_t>(file.size()));
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
            ::close(fd);
        }
        vt5_wrapper_detail::g_pfnSeek = tc.seek;
        const Result unlimited = openInChild(wpath("long.vt5"), false, 0);
        const Result limited = openInChild(wpath("long.vt5"), true, 256 * kMiB);
        vt5_wrapper_detail::g_pfnSeek = &::lseek;
        ASSERT_NE(unlimited.code, INT32_MIN) << "the child reported nothing";
        ASSERT_NE(limited.code, INT32_MIN) << "the child reported nothing";
        if (tc.opens) {
            EXPECT_EQ(unlimited.code, 0);
            EXPECT_EQ(unlimited.chunks, tc.count);
        } else {
            EXPECT_NE(unlimited.code, 0);
            EXPECT_NE(unlimited.code, KZ_ERR_OUT_OF_MEMORY);
        }
        EXPECT_EQ(limited.code, unlimited.code);
        EXPECT_EQ(limited.chunks, unlimited.chunks);
    }
#endif
}

// The address space this process has reached at most, in bytes (a child
// starts with its parent's present size as its peak); 0 where the system
// does not say.
uint64_t addressSpacePeak() { return statusBytes("VmPeak:"); }

// What an open and then the repair make of a file, in a child whose
// address space is limited to its own plus `room` bytes when `limited`:
// their codes, and how far the child's address space grew above what it
// held before the open. The codes are INT32_MIN when the child reported
// nothing.
struct OpenAndRepair {
    int opened = INT32_MIN;
    int repaired = INT32_MIN;
    uint64_t grown = 0;
};

OpenAndRepair openAndRepairInChild(const std::wstring& path, bool limited, uint64_t room)
{
    OpenAndRepair r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        OpenAndRepair got;
        const uint64_t before = addressSpace();
        bool ok = before != 0;
        if (ok && limited) {
            const rlimit lim{static_cast<rlim_t>(before + room), static_cast<rlim_t>(before + room)};
            ok = ::setrlimit(RLIMIT_AS, &lim) == 0;
        }
        if (ok) {
            {
                CKzFileChunker c;
                CKzStringA version;
                got.opened = c.Initialize_File(path.c_str(), true, true, version);
                c.Finalize();
            }
            {
                // As the repair command runs it: a read-only open, then the
                // repair of a container with or without its map.
                CKzFileChunker c;
                CKzStringA version;
                const int opened = c.Initialize_File(path.c_str(), true, false, version);
                if (opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && c.IsMapMissing())) {
                    CKzFileChunker::SRepairReport report;
                    got.repaired = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
                } else {
                    got.repaired = opened;
                }
                c.Finalize();
            }
            const uint64_t peak = addressSpacePeak();
            got.grown = peak > before ? peak - before : 0;
        }
        const bool sent = ok && ::write(fds[1], &got, sizeof got) == static_cast<ssize_t>(sizeof got);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    if (pid < 0 || ::read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r))
        r = OpenAndRepair();
    ::close(fds[0]);
    int status = 0;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    return r;
}

// A file of 16 KiB of data whose trailer names a map claiming 1, 2 or
// 4 GiB: the first block of its entries holds an entry (a "!"), a hole
// follows, and the map's end (its mark, zeros, its copy of the trailer)
// ends the file. Its entries stop at the hole, so no open takes it: the
// open and then the repair grow the address space by no more than a few
// MiB, and give the same codes in a child whose address space may grow by
// 8 MiB as in one without a limit, never -3 for room they never needed;
// also where the system has no look for holes.
TEST_F(ChunkerOpenLongMap, AClaimedMapOverAHoleReservesNoMoreThanTheFileHolds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs an unlimited address space";
#else
    if (addressSpace() == 0 || addressSpacePeak() == 0)
        GTEST_SKIP() << "the system does not tell a process's address space";
    struct Case {
        uint64_t claim;
        vt5_wrapper_detail::SeekFn seek;
    } cases[] = {
        {1024 * kMiB, &::lseek},
        {2048 * kMiB, &::lseek},
        {4096 * kMiB - 1, &::lseek},
        {4096 * kMiB - 1, &seekRefused},
    };
    for (const Case& tc : cases) {
        const uint64_t claim = tc.claim;
        SCOPED_TRACE("a map claiming " + std::to_string(claim) + " bytes" +
                     (tc.seek == &::lseek ? "" : ", where the system has no look for holes"));
        // The signature chunk, then at 4096 the map's header and a block of
        // entries: one names the signature chunk.
        ct::Bytes start = ct::signatureHead();
        start.resize(4096, 0);
        ct::put32(start, 0x0ABECEDAu);
        ct::put32(start, 32);
        ct::put64(start, claim);
        start.insert(start.end(), ct::kMapName, ct::kMapName + 32);
        start.insert(start.end(), ct::kSig, ct::kSig + 32);
        ct::put64(start, 0);
        ct::put64(start, 64);
        start.resize(3 * 4096, 0);
        // The end of the map's data: its end mark, 100 zeros, and its copy
        // of the trailer, which ends the file.
        ct::Bytes mark(ct::kMapSig, ct::kMapSig + 32);
        ct::put64(mark, 4096);
        ct::Bytes end = mark;
        end.resize(end.size() + 100, 0);
        end.insert(end.end(), mark.begin(), mark.end());
        const uint64_t size = 4096 + 48 + claim;
        // Each child finds the file as it was made (a repair may write).
        const auto make = [&] {
            const int fd = ::open(path("claim.vt5").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                return false;
            const bool made =
                ::ftruncate(fd, static_cast<off_t>(size)) == 0 &&
                ::pwrite(fd, start.data(), start.size(), 0) == static_cast<ssize_t>(start.size()) &&
                ::pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())) ==
                    static_cast<ssize_t>(end.size());
            ::close(fd);
            return made;
        };
        vt5_wrapper_detail::g_pfnSeek = tc.seek;
        ASSERT_TRUE(make());
        const OpenAndRepair unlimited = openAndRepairInChild(wpath("claim.vt5"), false, 0);
        ASSERT_TRUE(make());
        const OpenAndRepair limited = openAndRepairInChild(wpath("claim.vt5"), true, 8 * kMiB);
        vt5_wrapper_detail::g_pfnSeek = &::lseek;
        ASSERT_NE(unlimited.opened, INT32_MIN) << "the child reported nothing";
        ASSERT_NE(limited.opened, INT32_MIN) << "the child reported nothing";
        EXPECT_NE(unlimited.opened, 0);
        EXPECT_NE(unlimited.opened, KZ_ERR_OUT_OF_MEMORY);
        EXPECT_NE(unlimited.repaired, KZ_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(limited.opened, unlimited.opened);
        EXPECT_EQ(limited.repaired, unlimited.repaired);
        EXPECT_LE(unlimited.grown, 4 * kMiB) << "bytes of address space";
    }
#endif
}

} // namespace long_map_open

} // namespace
