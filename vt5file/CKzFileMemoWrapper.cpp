#include "vt5file/CKzFileMemoWrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>
#include <string>

#include "gnr_system/CKzByteArray.h"
#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/internal/CKzFileLockBytes.h"

namespace vt5_wrapper_detail {
WriteFn g_pfnWrite = &KZ_WriteFile;
WriteAtFn g_pfnWriteAt = &::pwritev;

int OpenRegular(const char* path, int flags, struct stat* st, mode_t mode)
{
    // Without O_NONBLOCK the open of a FIFO waits for its other end, for
    // ever when there is none.
    int fd;
    do
        fd = ::open(path, flags | O_NONBLOCK | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    struct stat own;
    struct stat* s = st ? st : &own;
    if (::fstat(fd, s) != 0 || !S_ISREG(s->st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Reads and writes block as usual again (where a file system keeps
    // mandatory locks, a non-blocking descriptor would fail its reads).
    if (::fcntl(fd, F_SETFL, flags & O_APPEND) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
SyncFn g_pfnSync = &::fsync;

int SyncFd(int fd)
{
    int r;
    do
        r = g_pfnSync(fd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? KZ_OK : KZ_ERR_FILE_WRITE;
}
TruncateFn g_pfnTruncate = &::ftruncate;
SeekFn g_pfnSeek = &::lseek;
namespace {
int OpenFolder(const char* path, int flags) { return ::open(path, flags); }
} // namespace
OpenFolderFn g_pfnOpenFolder = &OpenFolder;
SyncFsFn g_pfnSyncFs = &::syncfs;

int SyncFolderOf(const char* path, int fileFd)
{
    const char* slash = std::strrchr(path, '/');
    const std::string dir = !slash          ? std::string(".")
                            : slash == path ? std::string("/")
                                            : std::string(path, static_cast<size_t>(slash - path));
    int fd;
    do
        fd = g_pfnOpenFolder(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
        // EINVAL: a file system that keeps no folder to sync (nothing to wait for).
        const bool synced = SyncFd(fd) == KZ_OK || errno == EINVAL;
        ::close(fd);
        return synced ? KZ_OK : KZ_ERR_FILE_WRITE;
    }
    if (fileFd < 0)
        return KZ_ERR_FILE_WRITE;
    int r;
    do
        r = g_pfnSyncFs(fileFd);
    while (r != 0 && errno == EINTR);
    return r == 0 ? KZ_OK : KZ_ERR_FILE_WRITE;
}
} // namespace vt5_wrapper_detail

using vt5_wrapper_detail::kReadPiece;
using vt5_wrapper_detail::kWritePiece;

namespace {

// Moves past the first `done` bytes of the n pieces at cur, after a
// positioned read or write that moved fewer bytes than asked.
void skipDone(struct iovec*& cur, int& n, size_t done)
{
    while (n > 0 && done >= cur->iov_len) {
        done -= cur->iov_len;
        ++cur;
        --n;
    }
    if (n > 0 && done) {
        cur->iov_base = static_cast<unsigned char*>(cur->iov_base) + done;
        cur->iov_len -= done;
    }
}

// Reads the n pieces at cur in turn from pos, on past short reads (the
// pieces are moved on in place); *got grows by the bytes read. One piece
// goes through the plain positioned read, which costs the system less.
// 0, or -9 on an error or an early end of the file.
int preadAll(int fd, struct iovec* cur, int n, u64 pos, size_t* got)
{
    while (n > 0) {
        const ssize_t r = n == 1 ? pread(fd, cur->iov_base, cur->iov_len, static_cast<off_t>(pos))
                                 : preadv(fd, cur, n, static_cast<off_t>(pos));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return KZ_ERR_FAILED;
        }
        if (r == 0)
            return KZ_ERR_FAILED;
        *got += static_cast<size_t>(r);
        pos += static_cast<u64>(r);
        skipDone(cur, n, static_cast<size_t>(r));
    }
    return KZ_OK;
}

}  // namespace


CKzFileMemoWrapper::CKzFileMemoWrapper()
    : m_bFile(true), m_pFile(nullptr), m_pData(nullptr), m_bReadOnly(true), m_uOpenedSize(0), m_bOpenedSizeFresh(false)
{
    m_wsPath[0] = 0;
}

CKzFileMemoWrapper::CKzFileMemoWrapper(const CKzFileMemoWrapper& other)
    : m_bFile(other.m_bFile), m_pFile(other.m_pFile), m_pData(other.m_pData), m_bReadOnly(other.m_bReadOnly),
      m_uOpenedSize(0), m_bOpenedSizeFresh(false)
{
    std::wmemcpy(m_wsPath, other.m_wsPath, ePathCapacity);
}

CKzFileMemoWrapper& CKzFileMemoWrapper::operator=(const CKzFileMemoWrapper& other)
{
    if (this != &other) {
        m_bFile = other.m_bFile;
        std::wmemcpy(m_wsPath, other.m_wsPath, ePathCapacity);
        m_pFile = other.m_pFile;
        m_pData = other.m_pData;
        m_bReadOnly = other.m_bReadOnly;
        m_bOpenedSizeFresh = false;
    }
    return *this;
}

CKzFileMemoWrapper::~CKzFileMemoWrapper() = default;

int CKzFileMemoWrapper::Initialize(const wchar_t* path, bool bReadOnly, bool bExisting)
{
    if (!path)
        return KZ_ERR_INVALID_ARG;
    const size_t len = std::wcslen(path);
    if (len >= ePathCapacity)
        return KZ_ERR_INVALID_ARG;
    // The path may be our own member (reopening the same file).
    if (path != m_wsPath)
        std::wmemcpy(m_wsPath, path, len + 1);
    m_bFile = true;
    m_pData = nullptr;
    m_pFile = nullptr;
    m_bReadOnly = bReadOnly;
    m_bOpenedSizeFresh = false;
    return bReadOnly ? openRead(m_wsPath) : openWrite(m_wsPath, bExisting);
}

int CKzFileMemoWrapper::Initialize(int fd, bool bReadOnly)
{
    m_bFile = true;
    m_wsPath[0] = 0;
    m_pData = nullptr;
    m_pFile = nullptr;
    m_bReadOnly = bReadOnly;
    m_bOpenedSizeFresh = false;
    if (fd < 0)
        return KZ_ERR_INVALID_ARG;
    m_pFile = ::fdopen(fd, bReadOnly ? "rb" : "r+b");
    if (!m_pFile) {
        ::close(fd);
        return KZ_ERR_FAILED;
    }
    return KZ_OK;
}

int CKzFileMemoWrapper::openRead(const wchar_t* path)
{
    // Paths reach the system as UTF-8 in both directions, so a file written
    // by one open is found by the other whatever the process locale is.
    CKzStringA narrow;
    if (!CKzStringUtils::WtoUTF8(path, narrow))
        return KZ_ERR_FAILED;
    struct stat st;
    const int fd = vt5_wrapper_detail::OpenRegular(narrow.GetString(), O_RDONLY, &st);
    if (fd < 0)
        return KZ_ERR_FAILED;
    m_pFile = ::fdopen(fd, "rb");
    if (!m_pFile) {
        ::close(fd);
        return KZ_ERR_FAILED;
    }
    m_uOpenedSize = static_cast<u64>(st.st_size);
    m_bOpenedSizeFresh = true;
    return KZ_OK;
}

int CKzFileMemoWrapper::openWrite(const wchar_t* path, bool bExisting)
{
    // Opened as for reading: a path memory does not suffice for throws
    // std::bad_alloc instead of looking like a file that cannot be opened.
    // One atomic open creates a missing file or keeps an existing one whole.
    m_pFile = nullptr;
    CKzStringA narrow;
    if (!CKzStringUtils::WtoUTF8(path, narrow))
        return KZ_ERR_FAILED;
    const int fd =
        vt5_wrapper_detail::OpenRegular(narrow.GetString(), O_RDWR | (bExisting ? 0 : O_CREAT), nullptr, 0666);
    if (fd < 0)
        return KZ_ERR_FAILED;
    FILE* f = ::fdopen(fd, "r+b");
    if (!f) {
        ::close(fd);
        return KZ_ERR_FAILED;
    }
    m_pFile = f;
    m_bReadOnly = false;
    return KZ_OK;
}

int CKzFileMemoWrapper::Initialize(CKzByteArray& data, bool bReadOnly, bool)
{
    m_bFile = false;
    m_wsPath[0] = 0;
    m_pFile = nullptr;
    m_pData = &data;
    m_bReadOnly = bReadOnly;
    m_bOpenedSizeFresh = false;
    data.SetCurrentOffset(0);
    return KZ_OK;
}

int CKzFileMemoWrapper::Finalize()
{
    if (m_bFile) {
        if (m_pFile) {
            // The stream is gone even when closing reports an error: forget
            // it, so a second Finalize cannot close it twice.
            FILE* f = m_pFile;
            m_pFile = nullptr;
            if (KZ_CloseFile(f) != KZ_OK)
                return KZ_ERR_FAILED;
        }
        return KZ_OK;
    }
    m_pData = nullptr;
    return KZ_OK;
}

int CKzFileMemoWrapper::SyncFolderOf(const char* path) const
{
    return vt5_wrapper_detail::SyncFolderOf(path, m_bFile && m_pFile ? fileno(m_pFile) : -1);
}

int CKzFileMemoWrapper::Sync()
{
    if (!m_bFile)
        return KZ_OK;
    if (!m_pFile)
        return KZ_ERR_FAILED;
    // Bytes still in the stream's buffer go to the system first.
    if (std::fflush(m_pFile) != 0)
        return KZ_ERR_FILE_WRITE;
    return vt5_wrapper_detail::SyncFd(fileno(m_pFile));
}

bool CKzFileMemoWrapper::IsOpen() const
{
    return m_bFile ? m_pFile != nullptr : m_pData != nullptr;
}

int CKzFileMemoWrapper::ReadFile(void* buffer, size_t length, size_t* count, _KzIOASYNCINFO*)
{
    if (length == 0 || !buffer || !count)
        return KZ_ERR_INVALID_ARG;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        const u64 size = m_pData->GetSize();
        const u64 pos = m_pData->GetCurrentOffset();
        const u64 avail = pos < size ? size - pos : 0;
        const size_t n = length < avail ? length : static_cast<size_t>(avail);
        if (n)
            std::memcpy(buffer, m_pData->GetData() + pos, n);
        m_pData->SetCurrentOffset(pos + n);
        *count = n;
        return KZ_OK;
    }
    if (!m_pFile) {
        *count = 0;
        return KZ_ERR_FAILED;
    }
    if (length <= kReadPiece) {
        const size_t got = std::fread(buffer, 1, length, m_pFile);
        *count = got;
        return got == length ? KZ_OK : KZ_ERR_FAILED;
    }
    // Longer reads go in pieces of 4 GiB - 1 bytes.
    *count = 0;
    unsigned char* dst = static_cast<unsigned char*>(buffer);
    size_t left = length;
    while (left) {
        const size_t piece = left < kReadPiece ? left : kReadPiece;
        const size_t got = std::fread(dst, 1, piece, m_pFile);
        *count += got;
        if (got != piece)
            return KZ_ERR_FAILED;
        dst += piece;
        left -= piece;
    }
    return KZ_OK;
}

int CKzFileMemoWrapper::WriteFile(const void* data, size_t length, size_t* count, _KzIOASYNCINFO* async)
{
    if (length == 0)
        return KZ_OK;
    if (!data || !count)
        return KZ_ERR_INVALID_ARG;
    if (!m_bFile) {
        if (!m_pData || m_bReadOnly)
            return KZ_ERR_FAILED;
        const u64 pos = m_pData->GetCurrentOffset();
        const u64 end = pos + length;
        if (end < pos)
            return KZ_ERR_FAILED;
        if (end > m_pData->GetAllocated()) {
            // Grow geometrically so that many small writes stay linear.
            u64 want = m_pData->GetAllocated() * 2;
            if (want < end)
                want = end;
            kz_result r = m_pData->SetData(nullptr, want, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
            if (r != KZ_OK || m_pData->GetAllocated() < end)
                return KZ_ERR_OUT_OF_MEMORY;
        }
        unsigned char* base = m_pData->GetData(end > m_pData->GetSize() ? end : m_pData->GetSize());
        std::memcpy(base + pos, data, length);
        m_pData->SetCurrentOffset(end);
        *count = length;
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    uint64_t written = 0;
    vt5_wrapper_detail::g_pfnWrite(m_pFile, data, length, &written, async);
    if (written > 0) {
        // A short write is told by the count, which every caller compares.
        *count = static_cast<size_t>(written);
        return KZ_OK;
    }
    if (length <= kWritePiece)
        return KZ_ERR_FAILED;
    // Nothing of the large block went out: try again in 32 MiB pieces.
    *count = 0;
    const unsigned char* src = static_cast<const unsigned char*>(data);
    size_t left = length;
    while (left) {
        const size_t piece = left < kWritePiece ? left : kWritePiece;
        uint64_t got = 0;
        vt5_wrapper_detail::g_pfnWrite(m_pFile, src, piece, &got, async);
        if (got == 0)
            return KZ_ERR_FAILED;
        *count += static_cast<size_t>(got);
        src += piece;
        left -= piece;
    }
    return KZ_OK;
}

int CKzFileMemoWrapper::SeekFile(long offset, unsigned int origin)
{
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        const i64 size = static_cast<i64>(m_pData->GetSize());
        i64 base;
        if (origin == 0)
            base = 0;
        else if (origin == 2)
            base = size;
        else
            base = static_cast<i64>(m_pData->GetCurrentOffset());
        if ((offset > 0 && base > size - offset) || base + offset < 0)
            return KZ_ERR_FAILED;
        m_pData->SetCurrentOffset(static_cast<unsigned long>(base + offset));
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    return KZ_SeekFile(m_pFile, offset, static_cast<int>(origin > 2 ? 1 : origin));
}

int CKzFileMemoWrapper::FilePosition(size_t* position)
{
    if (!position)
        return KZ_ERR_INVALID_ARG;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        *position = m_pData->GetCurrentOffset();
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    const off_t p = ftello(m_pFile);
    if (p < 0)
        return KZ_ERR_FAILED;
    *position = static_cast<size_t>(p);
    return KZ_OK;
}

int CKzFileMemoWrapper::SetEOF()
{
    if (!m_bFile) {
        // The array ends where the file would: at the position.
        if (m_pData && !m_bReadOnly)
            m_pData->SetSize(m_pData->GetCurrentOffset());
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_OK;
    return KZ_SetEOF(m_pFile);
}

int CKzFileMemoWrapper::Truncate(u64 length)
{
    const int r = setLength(length);
    return r == KZ_ERR_NOT_SUPPORTED ? KZ_ERR_FILE_SETEOF : r;
}

int CKzFileMemoWrapper::Extend(u64 length) { return setLength(length); }

int CKzFileMemoWrapper::setLength(u64 length)
{
    if (m_bReadOnly || length > static_cast<u64>(INT64_MAX))
        return KZ_ERR_FILE_SETEOF;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FILE_SETEOF;
        const u64 size = m_pData->GetSize();
        if (length <= size) {
            m_pData->SetSize(static_cast<size_t>(length));
            return KZ_OK;
        }
        // The gap reads as zeros, as in a file.
        static const unsigned char zero = 0;
        const struct iovec last = {const_cast<unsigned char*>(&zero), 1};
        size_t written = 0;
        return WriteAt(length - 1, &last, 1, &written) == KZ_OK ? KZ_OK : KZ_ERR_FILE_SETEOF;
    }
    if (!m_pFile)
        return KZ_ERR_FILE_SETEOF;
    // Nothing of the stream's own may land behind the cut later.
    if (std::fflush(m_pFile) != 0)
        return KZ_ERR_FILE_SETEOF;
    m_bOpenedSizeFresh = false;
    const int fd = fileno(m_pFile);
    int r;
    do
        r = vt5_wrapper_detail::g_pfnTruncate(fd, static_cast<off_t>(length));
    while (r != 0 && errno == EINTR);
    if (r == 0)
        return KZ_OK;
    // A file system that does not set a file's length (FUSE file systems
    // that answer only writes) says so in one of these ways; no room, a
    // limit or an I/O error are refusals of the length itself.
    switch (errno) {
    case EPERM:
    case EACCES:
    case EINVAL:
    case ENOSYS:
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
        return KZ_ERR_NOT_SUPPORTED;
    default:
        return KZ_ERR_FILE_SETEOF;
    }
}

int CKzFileMemoWrapper::GetSize(u64* size)
{
    if (!size)
        return KZ_ERR_INVALID_ARG;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        *size = m_pData->GetSize();
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    if (m_bOpenedSizeFresh) {
        m_bOpenedSizeFresh = false;
        *size = m_uOpenedSize;
        return KZ_OK;
    }
    uint64_t s = 0;
    if (KZ_GetFileSize(m_pFile, &s) != KZ_OK)
        return KZ_ERR_FAILED;
    *size = s;
    return KZ_OK;
}

int CKzFileMemoWrapper::ReadAt(u64 offset, void* head, size_t headLength, void* body, size_t bodyLength,
                               size_t* count)
{
    if (!count || (headLength && !head) || (bodyLength && !body))
        return KZ_ERR_INVALID_ARG;
    *count = 0;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        const u64 size = m_pData->GetSize();
        const unsigned char* src = m_pData->GetData();
        u64 pos = offset;
        struct {
            void* p;
            size_t n;
        } parts[2] = {{head, headLength}, {body, bodyLength}};
        for (auto& part : parts) {
            if (!part.n)
                continue;
            const u64 avail = pos < size ? size - pos : 0;
            const size_t n = part.n < avail ? part.n : static_cast<size_t>(avail);
            if (n)
                std::memcpy(part.p, src + pos, n);
            *count += n;
            pos += n;
            if (n != part.n)
                return KZ_ERR_FAILED;
        }
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    if (offset > static_cast<u64>(INT64_MAX))
        return KZ_ERR_FAILED;
    const int fd = fileno(m_pFile);
    struct iovec iov[2];
    int n = 0;
    if (headLength)
        iov[n++] = {head, headLength};
    if (bodyLength)
        iov[n++] = {body, bodyLength};
    return preadAll(fd, iov, n, offset, count);
}

int CKzFileMemoWrapper::ReadAtV(u64 offset, const struct iovec* pieces, size_t count, size_t* got)
{
    if (!got || (count && !pieces))
        return KZ_ERR_INVALID_ARG;
    *got = 0;
    if (count == 1 && m_bFile && m_pFile && pieces[0].iov_base && offset <= static_cast<u64>(INT64_MAX) &&
        pieces[0].iov_len <= static_cast<u64>(INT64_MAX) - offset) {
        // One piece, the common case: the plain positioned read, which costs
        // the system less than the scattered one.
        struct iovec one = pieces[0];
        return preadAll(fileno(m_pFile), &one, one.iov_len ? 1 : 0, offset, got);
    }
    u64 total = 0;
    for (size_t i = 0; i < count; ++i) {
        if (pieces[i].iov_len && !pieces[i].iov_base)
            return KZ_ERR_INVALID_ARG;
        if (pieces[i].iov_len > UINT64_MAX - total)
            return KZ_ERR_INVALID_ARG;
        total += pieces[i].iov_len;
    }
    if (total == 0)
        return KZ_OK;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        const u64 size = m_pData->GetSize();
        if (offset > size || total > size - offset)
            return KZ_ERR_FAILED;
        const unsigned char* src = m_pData->GetData() + offset;
        for (size_t i = 0; i < count; ++i) {
            if (pieces[i].iov_len)
                std::memcpy(pieces[i].iov_base, src, pieces[i].iov_len);
            src += pieces[i].iov_len;
        }
        *got = static_cast<size_t>(total);
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    if (offset > static_cast<u64>(INT64_MAX) || total > static_cast<u64>(INT64_MAX) - offset)
        return KZ_ERR_FAILED;
    const int fd = fileno(m_pFile);
    // The system takes a bounded number of pieces a call: they go in groups,
    // copied so that a short read can move the group's first piece on.
    enum { eGroup = 64 };
    struct iovec group[eGroup];
    size_t next = 0;
    while (next < count) {
        int n = 0;
        while (next < count && n < eGroup) {
            if (pieces[next].iov_len)
                group[n++] = pieces[next];
            ++next;
        }
        // Each group goes on where the ones before it ended.
        if (const int r = preadAll(fd, group, n, offset + *got, got); r != KZ_OK)
            return r;
    }
    return KZ_OK;
}

int CKzFileMemoWrapper::WriteAt(u64 offset, const struct iovec* pieces, int count, size_t* written)
{
    if (!written || count < 0 || count > eMaxPieces || (count && !pieces))
        return KZ_ERR_INVALID_ARG;
    *written = 0;
    u64 total = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len && !pieces[i].iov_base)
            return KZ_ERR_INVALID_ARG;
        total += pieces[i].iov_len;
    }
    if (total == 0)
        return KZ_OK;
    if (m_bReadOnly)
        return KZ_ERR_FAILED;
    if (offset > static_cast<u64>(INT64_MAX) || total > static_cast<u64>(INT64_MAX) - offset)
        return KZ_ERR_FAILED;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        // An array cannot be positioned past its end: the gap reads as zeros.
        static const unsigned char zeros[4096] = {};
        u64 size = m_pData->GetSize();
        while (size < offset) {
            const size_t n = offset - size < sizeof zeros ? static_cast<size_t>(offset - size) : sizeof zeros;
            m_pData->SetCurrentOffset(size);
            size_t put = 0;
            const int r = WriteFile(zeros, n, &put, nullptr);
            if (r != KZ_OK)
                return r;
            size += n;
        }
        m_pData->SetCurrentOffset(offset);
        for (int i = 0; i < count; ++i) {
            size_t put = 0;
            const int r = WriteFile(pieces[i].iov_base, pieces[i].iov_len, &put, nullptr);
            if (r != KZ_OK)
                return r;
            *written += put;
        }
        return KZ_OK;
    }
    if (!m_pFile)
        return KZ_ERR_FAILED;
    const int fd = fileno(m_pFile);
    struct iovec cur[eMaxPieces];
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (pieces[i].iov_len)
            cur[n++] = pieces[i];
    struct iovec* next = cur;
    u64 pos = offset;
    // A system that takes nothing of a very large block is asked again for
    // 32 MiB at a time.
    size_t cap = SIZE_MAX;
    while (n > 0) {
        struct iovec lim[eMaxPieces];
        int ln = 0;
        size_t asked = 0;
        for (int i = 0; i < n && asked < cap; ++i) {
            const size_t take = next[i].iov_len < cap - asked ? next[i].iov_len : cap - asked;
            lim[ln++] = {next[i].iov_base, take};
            asked += take;
        }
        const ssize_t got = vt5_wrapper_detail::g_pfnWriteAt(fd, lim, ln, static_cast<off_t>(pos));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (cap == SIZE_MAX && total - *written > kWritePiece) {
                cap = kWritePiece;
                continue;
            }
            return KZ_ERR_FAILED;
        }
        *written += static_cast<size_t>(got);
        pos += static_cast<u64>(got);
        skipDone(next, n, static_cast<size_t>(got));
    }
    return KZ_OK;
}

bool vt5_wrapper_detail::IsClaimed(int fd) { return LockedElsewhere(fd, kClaimLockByte); }

bool CKzFileMemoWrapper::IsClaimed() const
{
    return m_bFile && m_pFile && vt5_wrapper_detail::IsClaimed(fileno(m_pFile));
}

bool vt5_wrapper_detail::IsAppendedTo(int fd) { return LockedElsewhere(fd, kAppendLockByte); }

bool CKzFileMemoWrapper::IsAppendedTo() const
{
    return m_bFile && m_pFile && vt5_wrapper_detail::IsAppendedTo(fileno(m_pFile));
}

namespace {

// True when the n bytes at p are all zero.
bool AllZero(const unsigned char* p, size_t n)
{
    return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

} // namespace

int CKzFileMemoWrapper::IsZeroRange(u64 from, u64 end, bool& zeros)
{
    zeros = true;
    if (from >= end)
        return KZ_OK;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_FAILED;
        const u64 size = m_pData->GetSize();
        if (from >= size)
            return KZ_OK;
        const u64 last = end < size ? end : size;
        zeros = AllZero(m_pData->GetData() + from, static_cast<size_t>(last - from));
        return KZ_OK;
    }
    if (!m_pFile || end > static_cast<u64>(INT64_MAX))
        return KZ_ERR_FAILED;
    const int fd = fileno(m_pFile);
    using vt5_wrapper_detail::g_pfnSeek;
    // The looks for data move the descriptor's offset, under the stream's
    // own idea of it: it is put back before this returns.
    const off_t kept = g_pfnSeek(fd, 0, SEEK_CUR);
    bool holesKnown = kept >= 0;
    constexpr size_t kPiece = 65536;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kPiece]);
    if (!buf)
        return KZ_ERR_OUT_OF_MEMORY;
    int result = KZ_OK;
    u64 pos = from;
    while (pos < end && zeros) {
        // The next stretch of data at or after pos, and where it ends.
        u64 dataAt = pos, dataEnd = end;
        if (holesKnown) {
            const off_t d = g_pfnSeek(fd, static_cast<off_t>(pos), SEEK_DATA);
            if (d < 0 && errno == ENXIO)
                break;  // a hole up to the end of the file
            if (d < 0) {
                holesKnown = false;  // a system that keeps no holes, or cannot say: read it all
            } else {
                dataAt = static_cast<u64>(d);
                if (dataAt >= end)
                    break;
                const off_t h = g_pfnSeek(fd, d, SEEK_HOLE);
                if (h > d && static_cast<u64>(h) < end)
                    dataEnd = static_cast<u64>(h);
            }
        }
        for (u64 at = dataAt; at < dataEnd && zeros;) {
            const size_t n = dataEnd - at < kPiece ? static_cast<size_t>(dataEnd - at) : kPiece;
            size_t got = 0;
            if (ReadAt(at, buf.get(), n, nullptr, 0, &got) != KZ_OK || got != n) {
                // Past the end of the file there is nothing to be other than zero.
                u64 size = 0;
                if (GetSize(&size) == KZ_OK && size <= at + got) {
                    zeros = AllZero(buf.get(), got);
                    dataEnd = end;
                    break;
                }
                result = KZ_ERR_FAILED;
                zeros = false;
                break;
            }
            zeros = AllZero(buf.get(), n);
            at += n;
        }
        pos = dataEnd;
    }
    if (kept >= 0)
        g_pfnSeek(fd, kept, SEEK_SET);
    return result;
}

int CKzFileMemoWrapper::FindData(u64 from, u64& at, u64& end)
{
    at = from;
    end = UINT64_MAX;
    if (!m_bFile) {
        if (!m_pData)
            return KZ_ERR_NOT_SUPPORTED;
        const u64 size = m_pData->GetSize();
        if (from >= size)
            return 1;
        end = size;
        return KZ_OK;
    }
    if (!m_pFile || from > static_cast<u64>(INT64_MAX))
        return KZ_ERR_NOT_SUPPORTED;
    const int fd = fileno(m_pFile);
    using vt5_wrapper_detail::g_pfnSeek;
    // The looks move the descriptor's offset, under the stream's own idea
    // of it: it is put back before this returns.
    const off_t kept = g_pfnSeek(fd, 0, SEEK_CUR);
    if (kept < 0)
        return KZ_ERR_NOT_SUPPORTED;
    int result = KZ_OK;
    const off_t d = g_pfnSeek(fd, static_cast<off_t>(from), SEEK_DATA);
    if (d < 0) {
        // ENXIO: no data at or after from. Anything else (EINVAL where the
        // file system has no such look): nothing known.
        result = errno == ENXIO ? 1 : KZ_ERR_NOT_SUPPORTED;
    } else if (static_cast<u64>(d) < from) {
        result = KZ_ERR_NOT_SUPPORTED;  // no answer a scan can go on from
    } else {
        at = static_cast<u64>(d);
        const off_t h = g_pfnSeek(fd, d, SEEK_HOLE);
        if (h > d)
            end = static_cast<u64>(h);
    }
    g_pfnSeek(fd, kept, SEEK_SET);
    return result;
}
