// Opens of a long map that the file's trailer names, in a process whose
// address space is limited to what it holds plus 256 MiB: a real map of
// 300,000 frames opens, and a map whose header and end claim a gigabyte
// over a hole is refused for what it is (the code an unlimited process
// gets), not for room it never needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "chunker_test_support.h"
#include "gnr_system/CKzString.h"
#include "vt5file/CKzFileChunker.h"

namespace {

namespace long_map_open {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// This process's address space in bytes; 0 where the system does not say.
uint64_t addressSpace()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            uint64_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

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
    } cases[] = {
        {"a map of 300,000 frames", 300000, 0, true},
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
        const Result unlimited = openInChild(wpath("long.vt5"), false, 0);
        const Result limited = openInChild(wpath("long.vt5"), true, 256 * kMiB);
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

} // namespace long_map_open

} // namespace
