// Byte stream under the chunk container: a stdio file or a caller's byte array.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdio>

#include "gnr_system/KzFile.h"
#include "gnr_system/kz_base.h"

class CKzByteArray;

// Private helpers of exported classes stay out of the library's symbol table.
#ifndef KZ_HIDDEN
#define KZ_HIDDEN __attribute__((visibility("hidden")))
#endif

// Opens, reads, writes, seeks and truncates one file (file backing) or one
// caller-owned byte array (memory backing). A copy shares the stream of the
// wrapper it was made from: exactly one of the copies may be finalized.
class KZ_EXPORT CKzFileMemoWrapper {
public:
    enum { ePathCapacity = 4096, eMaxPieces = 64 };

    CKzFileMemoWrapper();
    CKzFileMemoWrapper(const CKzFileMemoWrapper& other);
    CKzFileMemoWrapper& operator=(const CKzFileMemoWrapper& other);
    ~CKzFileMemoWrapper();

    // File backing. Read-only opens an existing file; writable opens an
    // existing file (bExisting) or opens/creates one. -4 for a null path or
    // one that does not fit the path member, -9 when opening fails.
    int Initialize(const wchar_t* path, bool bReadOnly, bool bExisting);
    // File backing over an open descriptor, which the wrapper then owns
    // (Finalize closes it, and so does a failure here). The path is empty.
    // -4 for a negative descriptor, -9 when it cannot be taken on.
    int Initialize(int fd, bool bReadOnly);
    // Memory backing over data (not owned); the position starts at 0.
    int Initialize(CKzByteArray& data, bool bReadOnly, bool bExisting);
    // Closes the stream (-9 when closing reports an error) or forgets the array.
    int Finalize();

    const wchar_t* GetFileName() const { return m_wsPath; }
    // The descriptor of the open file (file backing), for the locks and the
    // status of the file itself; -1 otherwise. The wrapper keeps owning it.
    int GetDescriptor() const { return m_bFile && m_pFile ? fileno(m_pFile) : -1; }
    bool GetReadOnly() const { return m_bReadOnly; }

    int ReadFile(void* buffer, size_t length, size_t* count, _KzIOASYNCINFO* async);
    int WriteFile(const void* data, size_t length, size_t* count, _KzIOASYNCINFO* async);
    int SeekFile(long offset, unsigned int origin);
    int FilePosition(size_t* position);
    int SetEOF();

    // True while a stream (file backing) or an array (memory backing) is attached.
    bool IsOpen() const;
    bool IsMemory() const { return !m_bFile; }
    // The array of the memory backing, or null.
    CKzByteArray* GetArray() const { return m_pData; }
    // Current size of the file or array.
    int GetSize(u64* size);
    // Positioned read of headLength bytes into head followed by bodyLength bytes
    // into body, starting at offset, in one system call where possible; the
    // position of the stream is not changed. *count receives the bytes read;
    // 0 when all arrived, -9 when fewer did, -4 for bad arguments.
    int ReadAt(u64 offset, void* head, size_t headLength, void* body, size_t bodyLength, size_t* count);
    // Positioned write of up to eMaxPieces pieces, one after the other from
    // offset, in one system call where possible: no stdio buffer, no seek,
    // no flush, and the position of the stream is not changed. An array is
    // grown (with zeros up to offset) and its cursor left after the bytes. *written receives the bytes written;
    // 0 when all went out, -9 when not, -4 for bad arguments.
    int WriteAt(u64 offset, const struct iovec* pieces, int count, size_t* written);
    // Waits until every byte written to the file is on the disk (nothing to
    // wait for with memory backing): 0, or -1003 when the system reports a
    // failure.
    int Sync();
    // Waits until the names in the folder of `path` (UTF-8, this file's
    // path) are on the disk; a folder that cannot be opened for reading is
    // synced through this file's file system. KZ_OK or KZ_ERR_FILE_WRITE.
    int SyncFolderOf(const char* path) const;
    // Positioned read of count pieces, one after the other from offset (a
    // scattered read: one stretch of the file into several places of
    // memory), in as few system calls as the system allows; the pieces are
    // not changed, nor is the position of the stream. *count receives the
    // bytes read; 0 when all arrived, -9 when fewer did, -4 for bad arguments.
    int ReadAtV(u64 offset, const struct iovec* pieces, size_t count, size_t* got);
    // Makes the file (or array) exactly length bytes long: cut there, or
    // extended with zeros. The position of the stream is not changed. 0, or
    // -1009 when the system refuses.
    int Truncate(u64 length);
    // Makes the file (or array) longer, to length bytes, as Truncate does:
    // 0; -2 (KZ_ERR_NOT_SUPPORTED) when the file system does not change a
    // file's length that way (EPERM, EOPNOTSUPP, EINVAL, ENOSYS and the
    // like: some FUSE file systems), so that the caller can write the zeros
    // itself; -1009 when the system refuses otherwise (no room, an I/O
    // error).
    int Extend(u64 length);
    // True when a writer holds the claim of this file (file backing): it
    // created the file's path and writes the file in place until its close
    // (vt5_wrapper_detail::kClaimLockByte). One F_OFD_GETLK; false on a file
    // system without such locks, and for memory backing.
    bool IsClaimed() const;
    // True when another open file description of this file holds
    // vt5_wrapper_detail::kAppendLockByte (file backing): a tag write-back
    // is appending after the file's last whole map. One F_OFD_GETLK; false
    // on a file system without such locks, and for memory backing.
    bool IsAppendedTo() const;
    // Sets `zeros` to whether every byte of [from, end) reads as zero. The
    // holes of a sparse file are stepped over without reading them
    // (SEEK_DATA and SEEK_HOLE); only stretches that hold data are read, all
    // of them where the system cannot tell holes apart. The position of the
    // stream is not changed. 0; -9 when a read fails, -3 without memory for
    // the reads.
    int IsZeroRange(u64 from, u64 end, bool& zeros);
    // Where the next stretch of data of a sparse file lies, so that a scan
    // steps over its holes (which read as zeros) instead of reading them:
    // `at` receives the first offset at or after `from` that may hold data
    // (every byte of [from, at) reads as zero), and `end` where that
    // stretch ends (the next hole, or the end of the file; UINT64_MAX when
    // the system does not say). A system that keeps no holes answers with
    // `from` and the end of the file, as does the memory backing. The
    // position of the stream is not changed. 0; 1 when no data lies at or
    // after `from` (the rest of the file is a hole, or `from` is past its
    // end); -2 when the system cannot tell (the caller reads on).
    int FindData(u64 from, u64& at, u64& end);

private:
    KZ_HIDDEN int openRead(const wchar_t* path);
    KZ_HIDDEN int openWrite(const wchar_t* path, bool bExisting);
    // Truncate's work; KZ_ERR_NOT_SUPPORTED where Extend tells it.
    KZ_HIDDEN int setLength(u64 length);

    bool m_bFile;
    wchar_t m_wsPath[ePathCapacity];
    FILE* m_pFile;
    CKzByteArray* m_pData;
    bool m_bReadOnly;
    // The size the open of a file for reading saw (its fstat): the first
    // GetSize after the open gives it without asking the system again.
    u64 m_uOpenedSize;
    bool m_bOpenedSizeFresh;
};

namespace vt5_wrapper_detail {
// The write primitive of the file backing; tests replace it to simulate a
// system that writes nothing of a large block at the first attempt.
typedef int (*WriteFn)(FILE* file, const void* data, size_t length, uint64_t* count, _KzIOASYNCINFO* async);
extern WriteFn g_pfnWrite;
// The write primitive of WriteAt (pwritev); tests replace it to record the
// writes or to make them fail.
typedef ssize_t (*WriteAtFn)(int fd, const struct iovec* pieces, int count, off_t offset);
extern WriteAtFn g_pfnWriteAt;
// The sync primitive of Sync (fsync); tests replace it to see when the
// file is synced, in order with the writes, or to make it fail.
typedef int (*SyncFn)(int fd);
extern SyncFn g_pfnSync;
// fsync of fd through g_pfnSync, again when a signal interrupts it: KZ_OK,
// or KZ_ERR_FILE_WRITE with errno as the system set it.
int SyncFd(int fd);
// The primitive of Truncate (ftruncate); tests replace it to
// record the file's length in order with the writes.
typedef int (*TruncateFn)(int fd, off_t length);
extern TruncateFn g_pfnTruncate;
// The lseek of IsZeroRange and FindData, which look for data and holes
// (SEEK_DATA, SEEK_HOLE); tests replace it to play a system that cannot
// tell them apart, or to count the looks.
typedef off_t (*SeekFn)(int fd, off_t offset, int whence);
extern SeekFn g_pfnSeek;
// The open of a folder to sync it (open(2) with O_RDONLY | O_DIRECTORY), and
// the sync of the file system a file is on (syncfs) for a folder that cannot
// be opened (write and search rights only), which takes the folder's entries
// with it; tests replace them to play folders and file systems the test
// cannot set up.
typedef int (*OpenFolderFn)(const char* path, int flags);
extern OpenFolderFn g_pfnOpenFolder;
typedef int (*SyncFsFn)(int fd);
extern SyncFsFn g_pfnSyncFs;
// Waits until the names in the folder of `path` (UTF-8: a file created in
// it, a rename, a changed size) are on the disk: without this a power loss
// can take a complete, synced file's name away. A folder that cannot be
// opened is synced through the file system of the file open as `fileFd`
// (none: -1). KZ_OK or KZ_ERR_FILE_WRITE.
int SyncFolderOf(const char* path, int fileFd);
// The bytes the advisory locks of the library take: far past the end of
// any file (near the top of the 63-bit offsets, as databases place theirs),
// so that no lock ever covers a byte of a file's data. On file systems
// whose byte-range locks are mandatory (SMB mounts of Windows servers), a
// lock on data would block the reads and writes of every other descriptor
// of the file, this library's own included.
constexpr long long kLockBytes = 0x7FFFFFFFFFFF0000LL;
// The turn of tag write-backs.
constexpr long long kTurnLockByte = kLockBytes;
// The claim of a writer on the new path it creates.
constexpr long long kClaimLockByte = kLockBytes + 1;
// Held by a tag write-back, on the description it holds the turn on, from
// when its open accepted the file until its new map is written (or it has
// cut the file back after a failure): whatever follows the last whole map
// of the file meanwhile is that write-back's work in progress.
constexpr long long kAppendLockByte = kLockBytes + 2;
// True when a description other than fd's holds a write lock on
// kClaimLockByte of the file open as fd. One F_OFD_GETLK; false on a file
// system without such locks.
bool IsClaimed(int fd);
// True when a description other than fd's holds a lock on kAppendLockByte
// of the file open as fd. One F_OFD_GETLK; false on a file system without
// such locks.
bool IsAppendedTo(int fd);
// Largest piece a large write falls back to when nothing of it could be written at once.
constexpr size_t kWritePiece = 0x2000000;
// Largest piece of one stdio read.
constexpr size_t kReadPiece = 0xFFFFFFFFu;
// Opens path (flags: O_RDONLY or O_RDWR, and O_CREAT with mode) without
// ever blocking on it: the open does not wait for a FIFO's other end, and a
// FIFO, device or directory is refused at once (-1 with errno EINVAL). A
// descriptor returned blocks again as usual; st receives the file's status.
int OpenRegular(const char* path, int flags, struct stat* st, mode_t mode = 0);
} // namespace vt5_wrapper_detail
