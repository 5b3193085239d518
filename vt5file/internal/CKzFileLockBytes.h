// The lock bytes through which writers keep off each other's files, taken
// and looked at by the library and by the repair command (not installed).
#pragma once

#include <fcntl.h>

#include <cerrno>

#include "vt5file/CKzFileMemoWrapper.h"

namespace vt5_wrapper_detail {

// Sets a lock of `type` on `count` bytes from `byte` through the open file
// description of fd, held until that description is closed or the bytes
// are unlocked (F_UNLCK). False when another description holds a lock that
// conflicts; a file system without such locks grants it, as it gives no
// claims.
inline bool SetLockBytes(int fd, long long byte, long long count, short type)
{
    struct flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = (off_t)byte;
    range.l_len = (off_t)count;
    while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
        if (errno == EINTR)
            continue;
        return errno != EAGAIN && errno != EACCES;
    }
    return true;
}

// Takes a lock of `type` on the turn and the claim byte through the open
// file description of fd, held until that description is closed: F_WRLCK
// keeps every other writer and repair off; F_RDLCK (enough on a descriptor
// open for reading) keeps off those that would take either byte to write.
// False when another description holds a lock that conflicts; a file
// system without such locks grants it, as it gives no claims.
inline bool HoldLockBytes(int fd, short type)
{
    static_assert(kTurnLockByte == kLockBytes && kClaimLockByte == kLockBytes + 1, "the two lock bytes");
    return SetLockBytes(fd, kLockBytes, 2, type);
}

// True when an open file description other than fd's holds a lock on that
// byte of the file (one F_OFD_GETLK; false on a file system without such
// locks).
inline bool LockedElsewhere(int fd, long long byte)
{
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = (off_t)byte;
    range.l_len = 1;
    int r;
    do
        r = ::fcntl(fd, F_OFD_GETLK, &range);
    while (r != 0 && errno == EINTR);
    return r == 0 && range.l_type != F_UNLCK;
}

}  // namespace vt5_wrapper_detail
