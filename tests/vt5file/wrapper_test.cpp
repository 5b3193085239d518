// File access wrapper: argument checks, short reads, large-write retry,
// open modes, UTF-8 paths and the memory backing.
#include <gtest/gtest.h>

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "chunker_test_support.h"
#include "gnr_system/CKzByteArray.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace wrapper_test {

using namespace ct;

namespace {

class WrapperTest : public TempDirTest {};

TEST_F(WrapperTest, ArgumentChecksOfReadAndWrite)
{
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(wpath("a.bin").c_str(), false, false), 0);
    EXPECT_FALSE(w.GetReadOnly());
    char buf[8];
    size_t count = 77;
    EXPECT_EQ(w.ReadFile(buf, 0, &count, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(w.ReadFile(nullptr, 4, &count, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(w.ReadFile(buf, 4, nullptr, nullptr), KZ_ERR_INVALID_ARG);
    // Writing nothing succeeds and leaves the count alone.
    EXPECT_EQ(w.WriteFile(buf, 0, &count, nullptr), 0);
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(w.WriteFile(nullptr, 4, &count, nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(w.FilePosition(nullptr), KZ_ERR_INVALID_ARG);
    EXPECT_EQ(w.Finalize(), 0);
}

TEST_F(WrapperTest, ShortReadReportsBytesRead)
{
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(wpath("a.bin").c_str(), false, false), 0);
    size_t count = 0;
    ASSERT_EQ(w.WriteFile("0123456789", 10, &count, nullptr), 0);
    EXPECT_EQ(count, 10u);
    size_t pos = 0;
    ASSERT_EQ(w.FilePosition(&pos), 0);
    EXPECT_EQ(pos, 10u);
    ASSERT_EQ(w.SeekFile(6, 0), 0);
    char buf[16] = {};
    EXPECT_EQ(w.ReadFile(buf, 16, &count, nullptr), KZ_ERR_FAILED);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    // Truncation at the position.
    ASSERT_EQ(w.SeekFile(3, 0), 0);
    ASSERT_EQ(w.SetEOF(), 0);
    u64 size = 0;
    ASSERT_EQ(w.GetSize(&size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(w.Finalize(), 0);
    EXPECT_EQ(readAll(path("a.bin")), (Bytes{'0', '1', '2'}));
}

// The system writes nothing of the block at the first attempt.
std::vector<size_t> g_attempts;
int refuseFirstWrite(FILE*, const void*, size_t length, uint64_t* count, _KzIOASYNCINFO*)
{
    g_attempts.push_back(length);
    if (g_attempts.size() == 1) {
        *count = 0;
        return KZ_ERR_FILE_WRITE;
    }
    *count = length;
    return 0;
}

int writeHalf(FILE*, const void*, size_t length, uint64_t* count, _KzIOASYNCINFO*)
{
    g_attempts.push_back(length);
    *count = length / 2;
    return KZ_ERR_FILE_WRITE;
}

int refuseAll(FILE*, const void*, size_t length, uint64_t* count, _KzIOASYNCINFO*)
{
    g_attempts.push_back(length);
    *count = 0;
    return KZ_ERR_FILE_WRITE;
}

struct WriteHook {
    explicit WriteHook(vt5_wrapper_detail::WriteFn fn) : saved(vt5_wrapper_detail::g_pfnWrite)
    {
        g_attempts.clear();
        vt5_wrapper_detail::g_pfnWrite = fn;
    }
    ~WriteHook() { vt5_wrapper_detail::g_pfnWrite = saved; }
    vt5_wrapper_detail::WriteFn saved;
};

TEST_F(WrapperTest, LargeBlockIsRetriedIn32MiBPieces)
{
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(wpath("a.bin").c_str(), false, false), 0);
    std::vector<unsigned char> block(100u << 20);
    size_t count = 0;
    {
        WriteHook hook(&refuseFirstWrite);
        EXPECT_EQ(w.WriteFile(block.data(), block.size(), &count, nullptr), 0);
    }
    EXPECT_EQ(g_attempts, (std::vector<size_t>{100u << 20, 32u << 20, 32u << 20, 32u << 20, 4u << 20}));
    EXPECT_EQ(count, block.size());
    {
        // A short write is no failure here: the count tells it.
        WriteHook hook(&writeHalf);
        EXPECT_EQ(w.WriteFile(block.data(), block.size(), &count, nullptr), 0);
        EXPECT_EQ(count, block.size() / 2);
        EXPECT_EQ(g_attempts.size(), 1u);
    }
    {
        // A block of at most 32 MiB is not retried.
        WriteHook hook(&refuseAll);
        EXPECT_EQ(w.WriteFile(block.data(), 32u << 20, &count, nullptr), KZ_ERR_FAILED);
        EXPECT_EQ(g_attempts.size(), 1u);
    }
    {
        // A piece of which nothing is written fails the whole write.
        WriteHook hook(&refuseAll);
        EXPECT_EQ(w.WriteFile(block.data(), block.size(), &count, nullptr), KZ_ERR_FAILED);
        EXPECT_EQ(g_attempts.size(), 2u);
    }
    EXPECT_EQ(w.Finalize(), 0);
}

TEST_F(WrapperTest, OpenModes)
{
    CKzFileMemoWrapper w;
    // Writable, existing file required.
    EXPECT_EQ(w.Initialize(wpath("missing.bin").c_str(), false, true), KZ_ERR_FAILED);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_FALSE(std::filesystem::exists(path("missing.bin")));
    // Read-only on a missing file.
    EXPECT_EQ(w.Initialize(wpath("missing.bin").c_str(), true, true), KZ_ERR_FAILED);
    // Writable, created when missing; an existing file keeps its contents.
    writeAll(path("keep.bin"), Bytes{1, 2, 3});
    ASSERT_EQ(w.Initialize(wpath("keep.bin").c_str(), false, false), 0);
    EXPECT_EQ(w.Finalize(), 0);
    EXPECT_EQ(readAll(path("keep.bin")), (Bytes{1, 2, 3}));
    ASSERT_EQ(w.Initialize(wpath("new.bin").c_str(), false, false), 0);
    EXPECT_TRUE(std::filesystem::exists(path("new.bin")));
    EXPECT_EQ(w.Finalize(), 0);
    // Finalize twice: the second finds no stream.
    EXPECT_EQ(w.Finalize(), 0);
    // A read-only stream refuses writes.
    ASSERT_EQ(w.Initialize(wpath("keep.bin").c_str(), true, true), 0);
    EXPECT_TRUE(w.GetReadOnly());
    size_t count = 0;
    EXPECT_NE(w.WriteFile("x", 1, &count, nullptr), 0);
    EXPECT_EQ(w.Finalize(), 0);
    EXPECT_EQ(readAll(path("keep.bin")), (Bytes{1, 2, 3}));
    // Null and oversized paths are refused.
    EXPECT_EQ(w.Initialize(static_cast<const wchar_t*>(nullptr), true, true), KZ_ERR_INVALID_ARG);
    std::wstring longPath(CKzFileMemoWrapper::ePathCapacity, L'a');
    EXPECT_EQ(w.Initialize(longPath.c_str(), true, true), KZ_ERR_INVALID_ARG);
}

TEST_F(WrapperTest, PathsReachTheSystemAsUtf8)
{
    // U+00E9 and U+1F600 in the name; both directions use the same bytes.
    std::wstring name = widen(m_dir) + L"/caf\u00e9\U0001F600.bin";
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(name.c_str(), false, false), 0);
    size_t count = 0;
    ASSERT_EQ(w.WriteFile("abc", 3, &count, nullptr), 0);
    ASSERT_EQ(w.Finalize(), 0);
    EXPECT_TRUE(std::filesystem::exists(m_dir + "/caf\xC3\xA9\xF0\x9F\x98\x80.bin"));
    ASSERT_EQ(w.Initialize(name.c_str(), true, true), 0);
    EXPECT_EQ(std::wstring(w.GetFileName()), name);
    char buf[3];
    ASSERT_EQ(w.ReadFile(buf, 3, &count, nullptr), 0);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(w.Finalize(), 0);
}

TEST_F(WrapperTest, PositionedScatterReadLeavesThePosition)
{
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(wpath("a.bin").c_str(), false, false), 0);
    size_t count = 0;
    ASSERT_EQ(w.WriteFile("0123456789", 10, &count, nullptr), 0);
    ASSERT_EQ(w.SeekFile(2, 0), 0);
    char head[3], body[4];
    ASSERT_EQ(w.ReadAt(1, head, 3, body, 4, &count), 0);
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(std::string(head, 3), "123");
    EXPECT_EQ(std::string(body, 4), "4567");
    size_t pos = 0;
    ASSERT_EQ(w.FilePosition(&pos), 0);
    EXPECT_EQ(pos, 2u);
    EXPECT_EQ(w.ReadAt(8, head, 3, nullptr, 0, &count), KZ_ERR_FAILED);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(w.Finalize(), 0);
}

// Positioned writes: the pieces land one after the other at the offset, the
// stream's position stays, a short system write is continued, a gap before
// the offset reads as zeros (file and array alike), and a system that takes
// nothing of a very large block is asked again for 32 MiB at a time.
std::vector<size_t> g_asked;
int g_shortLeft = 0;

ssize_t shortThenWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t n = 0;
    for (int i = 0; i < count; ++i)
        n += pieces[i].iov_len;
    g_asked.push_back(n);
    if (g_shortLeft > 0) {
        --g_shortLeft;
        return ::pwrite(fd, pieces[0].iov_base, 1, offset); // one byte only
    }
    return ::pwritev(fd, pieces, count, offset);
}

ssize_t refuseLarge(int fd, const struct iovec* pieces, int count, off_t offset)
{
    size_t n = 0;
    for (int i = 0; i < count; ++i)
        n += pieces[i].iov_len;
    g_asked.push_back(n);
    if (n > (32u << 20)) {
        errno = EFBIG;
        return -1;
    }
    (void)fd;
    (void)offset;
    return static_cast<ssize_t>(n); // taken whole (the bytes themselves do not matter here)
}

struct WriteAtHook {
    explicit WriteAtHook(vt5_wrapper_detail::WriteAtFn fn) : saved(vt5_wrapper_detail::g_pfnWriteAt)
    {
        g_asked.clear();
        vt5_wrapper_detail::g_pfnWriteAt = fn;
    }
    ~WriteAtHook() { vt5_wrapper_detail::g_pfnWriteAt = saved; }
    vt5_wrapper_detail::WriteAtFn saved;
};

TEST_F(WrapperTest, PositionedWritesOfPieces)
{
    for (const bool memory : {false, true}) {
        SCOPED_TRACE(memory ? "memory" : "file");
        CKzByteArray data(16);
        CKzFileMemoWrapper w;
        if (memory)
            ASSERT_EQ(w.Initialize(data, false, false), 0);
        else
            ASSERT_EQ(w.Initialize(wpath("p.bin").c_str(), false, false), 0);
        size_t count = 0;
        ASSERT_EQ(w.WriteFile("abc", 3, &count, nullptr), 0);
        struct iovec pieces[3] = {{const_cast<char*>("01"), 2}, {nullptr, 0}, {const_cast<char*>("2345"), 4}};
        {
            WriteAtHook hook(&shortThenWrite);
            g_shortLeft = 2;
            ASSERT_EQ(w.WriteAt(6, pieces, 3, &count), 0);
            EXPECT_EQ(count, 6u);
            if (!memory)
                EXPECT_EQ(g_asked, (std::vector<size_t>{6, 5, 4}));
        }
        size_t pos = 0;
        ASSERT_EQ(w.FilePosition(&pos), 0);
        EXPECT_EQ(pos, memory ? 12u : 3u); // the array's cursor follows its writes
        u64 size = 0;
        ASSERT_EQ(w.GetSize(&size), 0);
        ASSERT_EQ(size, 12u);
        char all[12];
        ASSERT_EQ(w.ReadAt(0, all, 12, nullptr, 0, &count), 0);
        EXPECT_EQ(std::string(all, 12), std::string("abc\0\0\0" "012345", 12));
        EXPECT_EQ(w.WriteAt(0, nullptr, 1, &count), KZ_ERR_INVALID_ARG);
        EXPECT_EQ(w.WriteAt(0, pieces, 1, nullptr), KZ_ERR_INVALID_ARG);
        EXPECT_EQ(w.Finalize(), 0);
    }
    CKzFileMemoWrapper r;
    ASSERT_EQ(r.Initialize(wpath("p.bin").c_str(), true, true), 0);
    size_t count = 0;
    struct iovec piece = {const_cast<char*>("x"), 1};
    EXPECT_EQ(r.WriteAt(0, &piece, 1, &count), KZ_ERR_FAILED); // read-only
    EXPECT_EQ(r.Finalize(), 0);

    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(wpath("big.bin").c_str(), false, false), 0);
    std::unique_ptr<unsigned char[]> block(new unsigned char[(65u << 20) + 5]);
    struct iovec big[2] = {{block.get(), 4096}, {block.get() + 4096, (65u << 20) + 5 - 4096}};
    {
        WriteAtHook hook(&refuseLarge);
        ASSERT_EQ(w.WriteAt(4096, big, 2, &count), 0);
        EXPECT_EQ(count, (65u << 20) + 5);
        EXPECT_EQ(g_asked, (std::vector<size_t>{(65u << 20) + 5, 32u << 20, 32u << 20, (1u << 20) + 5}));
    }
    {
        // A piece of which nothing is written fails the whole write.
        WriteAtHook hook(&refuseWritesAt);
        EXPECT_EQ(w.WriteAt(4096, big, 2, &count), KZ_ERR_FAILED);
        EXPECT_EQ(count, 0u);
    }
    EXPECT_EQ(w.Finalize(), 0);
}

TEST(WrapperMemoryTest, ReadsWritesAndSeeksWithinTheArray)
{
    CKzByteArray data(16);
    CKzFileMemoWrapper w;
    ASSERT_EQ(w.Initialize(data, false, false), 0);
    EXPECT_TRUE(w.IsMemory());
    EXPECT_STREQ(w.GetFileName(), L"");
    size_t count = 0;
    ASSERT_EQ(w.WriteFile("hello world", 11, &count, nullptr), 0);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(data.GetSize(), 11u);
    // Writing at a position overwrites and extends.
    ASSERT_EQ(w.SeekFile(6, 0), 0);
    ASSERT_EQ(w.WriteFile("there!", 6, &count, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize()), "hello there!");
    // A read is cut at the end without failing.
    ASSERT_EQ(w.SeekFile(-3, 2), 0);
    char buf[8] = {};
    ASSERT_EQ(w.ReadFile(buf, 8, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(std::string(buf, 3), "re!");
    EXPECT_EQ(w.SeekFile(13, 0), KZ_ERR_FAILED);
    EXPECT_EQ(w.SeekFile(-1, 0), KZ_ERR_FAILED);
    ASSERT_EQ(w.SeekFile(5, 0), 0);
    ASSERT_EQ(w.SeekFile(1, 7), 0); // an unknown origin counts from the position
    size_t pos = 0;
    ASSERT_EQ(w.FilePosition(&pos), 0);
    EXPECT_EQ(pos, 6u);
    ASSERT_EQ(w.SetEOF(), 0);
    EXPECT_EQ(data.GetSize(), 6u);
    EXPECT_EQ(w.Finalize(), 0);
    EXPECT_EQ(w.FilePosition(&pos), KZ_ERR_FAILED);
    EXPECT_EQ(w.ReadFile(buf, 1, &count, nullptr), KZ_ERR_FAILED);
    EXPECT_EQ(data.GetSize(), 6u);
}

} // namespace

}  // namespace wrapper_test
