// Internals of the handle layer shared by its source files and its tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

#include "gnr_system/kz_base.h"
#include "vt5file/CKzFileMemoWrapper.h"

class CKzStringW;
struct SKzQorFileHandle;
struct SKzStageAlignment;

namespace kzqor {

struct HandleGate;
struct Turnstile;

// Holds a handle for the length of one call on it. Calls on one handle run
// one at a time (a host may use a handle from several threads: the record
// and its reader or writer keep state between calls), and a close waits
// until the call running on the handle has ended; a call that starts after
// the close finds the number unknown. A number that names no handle holds
// nothing (the call's own lookup then fails as for any unknown number).
// Taken before the table lock, never while it is held; a call on the same
// thread may take its handle again.
class HandleUse {
public:
    explicit HandleUse(int handle);
    ~HandleUse();
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;

private:
    HandleGate* m_pGate;
};

// The lock bytes past any data (the file wrapper's): the turn of tag
// write-backs (FileTurn) and the claim of a writer on the new path it
// creates (QorFileWriteTarget.cpp).
using vt5_wrapper_detail::kLockBytes;
using vt5_wrapper_detail::kTurnLockByte;
using vt5_wrapper_detail::kClaimLockByte;
using vt5_wrapper_detail::kAppendLockByte;

// True when a writer other than the description fd holds the claim of the
// file open as fd: it created the file's path and writes the file in place
// until its close, so the file has no map of its own yet and any bytes
// another writer adds would mix with its frames.
using vt5_wrapper_detail::IsClaimed;
// The same for the file at path (UTF-8), opened for the look only; false
// when it cannot be opened.
bool IsClaimed(const char* path);

// A turn at a file's tags, kept by an advisory lock (kTurnLockByte) on an
// open file description of its own, so it holds between the threads of one
// process as between processes. A tag write-back takes it exclusively while
// it appends to the file, and writes only through the description it holds
// the turn on. Within the process a turnstile per file stands in front of
// the lock, so that the turns of its threads come in order. Opens take no
// turn: a write-back only appends after the file's map, and an open that
// finds the file not ending in a map takes the last complete map before
// (the file as it was; see HoldAppending). Every wait is bounded (FileTurnWait). On a file
// system without such locks the turns are kept within the process only.
class FileTurn {
public:
    FileTurn() = default;
    ~FileTurn();  // closes the description, which lets the lock go
    FileTurn(const FileTurn&) = delete;
    FileTurn& operator=(const FileTurn&) = delete;

    // Opens path (for writing when exclusive) and takes the turn, waiting
    // at most waitMs milliseconds (FileTurnWait() when negative). 0;
    // KZ_ERR_FILE_OPEN when the file cannot be opened, is not a regular
    // file or the wait ran out (TimedOut() tells which); std::bad_alloc
    // when memory does not suffice.
    int Take(const CKzStringW& path, bool exclusive, int waitMs = -1);
    bool TimedOut() const { return m_bTimedOut; }
    // The open description (-1 before a successful Take).
    int Descriptor() const { return m_iFd; }
    // Device and inode of the file held (valid after a successful Take).
    bool Holds(dev_t device, ino_t inode) const { return m_iFd >= 0 && m_Device == device && m_Inode == inode; }
    void Release() { release(); }
    // While an exclusive turn's write-back appends after the file's last
    // whole map (from when its open accepted the file until its new map is
    // written, or until it cut the file back after a failure), it holds
    // kAppendLockByte on the turn's description: an open that finds the
    // file not ending in a map then takes that map instead of judging the
    // bytes after it, which are the write-back's work in progress.
    // Nothing on a file system without such locks; closing the description
    // lets it go too.
    void HoldAppending();
    void EndAppending();

private:
    void release();
    int m_iFd = -1;
    bool m_bTimedOut = false;
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    Turnstile* m_pTurnstile = nullptr;
    bool m_bHoldsTurnstile = false;
};

// Called by a tag write-back when it has taken a file's turn: before it
// checks that the path still names that file (stage 0), and once it has
// and has seen the file's size (stage 1), before it looks for a claim and
// before it reads or writes the file. Tests replace the file at the path
// there, or write to it as another program would; null (the default) does
// nothing.
extern void (*g_pfnWriteBackTurnHook)(int stage);

// The longest wait for a file's turn, in milliseconds (10 s unless set);
// setting it returns the previous value (tests of the waits).
int FileTurnWait();
int SetFileTurnWait(int milliseconds);

// Keeps room, under the process's file-size limit, for what a write
// handle's close stores of its tags (SKzQorFileHandle::SaveCustomData):
// their list and the bytes of each, as they are now; with `changed`, of
// that tag and the list only. Nothing for a read handle. The frames then
// leave that room to the close; a tag set after them is stored only
// where the close finds room for it.
void KeepTagsRoom(SKzQorFileHandle& rec, const CKzStringW* changed = nullptr);

// Text helpers: std::bad_alloc when memory does not suffice, and also for a
// text beyond INT_MAX characters, which the strings refuse without throwing.
// The whole text (up to its terminator; null: empty) into dst.
void SetText(CKzStringW& dst, const wchar_t* text);
// At most the first n characters of text (fewer when it ends before).
void SetText(CKzStringW& dst, const wchar_t* text, size_t n);
// Appends to out: the first n characters of text (it holds at least n), a
// whole string, a whole text (null: nothing), formatted text.
void AddText(CKzStringW& out, const wchar_t* text, int n);
void AddText(CKzStringW& out, const CKzStringW& text);
void AddText(CKzStringW& out, const wchar_t* text);
void AddFormat(CKzStringW& out, const wchar_t* format, ...);
// A string of the whole text (null: empty); of formatted text.
CKzStringW MakeText(const wchar_t* text);
CKzStringW MakeFormat(const wchar_t* format, ...);

// True for the code of memory that could not be had: a part of a file that
// cannot be loaded for that reason makes its caller fail, where a part that
// is absent or damaged is only left out.
inline bool IsNoMemory(int code) { return code == KZ_ERR_OUT_OF_MEMORY; }

// Exchanges every member of two records.
void SwapRecords(SKzQorFileHandle& a, SKzQorFileHandle& b);
// Deletes a handle's stage alignment and nulls the pointer.
void DeleteStageAlignment(SKzStageAlignment*& alignment);
// The next handle number (tests of the number range only).
u32 GetHandleCounter();
void SetHandleCounter(u32 next);

}  // namespace kzqor
