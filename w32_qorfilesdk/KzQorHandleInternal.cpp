// Internals of the handle layer: the stage alignment a handle owns and the
// handle counter seen by tests.
#include "w32_qorfilesdk/internal/KzQorHandleInternal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "gnr_system/CKzString.h"
#include "gnr_system/KzTextConv.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/internal/CKzFileLockBytes.h"

#include "w32_qorfilesdk/SKzQorFileHandle.h"
#include "w32_qorfilesdk/SKzStageAlignment.h"

void kzqor::DeleteStageAlignment(SKzStageAlignment*& alignment)
{
    delete alignment;
    alignment = nullptr;
}

u32 kzqor::GetHandleCounter()
{
    SKzCriticalSectionLock lock(g_sMapLock);
    return g_uiHandleCounter;
}

void kzqor::SetHandleCounter(u32 next)
{
    SKzCriticalSectionLock lock(g_sMapLock);
    g_uiHandleCounter = next;
}

void kzqor::SetText(CKzStringW& dst, const wchar_t* text)
{
    SetText(dst, text, text ? std::wcslen(text) : 0);
}

void kzqor::SetText(CKzStringW& dst, const wchar_t* text, size_t n)
{
    // The text ends at its terminator when that comes first.
    size_t m = 0;
    if (text)
        while (m < n && text[m])
            ++m;
    // Strings refuse texts beyond INT_MAX characters without throwing.
    if (m > (size_t)INT_MAX)
        throw std::bad_alloc();
    CKzStringW made;
    if (m)
        made.AddChars(text, (int)m);
    dst = made;
}

void kzqor::AddText(CKzStringW& out, const wchar_t* text, int n)
{
    if (n <= 0 || !text)
        return;
    // Strings refuse texts beyond INT_MAX characters without throwing.
    if ((long long)out.GetLength() + n > INT_MAX)
        throw std::bad_alloc();
    out.AddChars(text, n);
}

void kzqor::AddText(CKzStringW& out, const CKzStringW& text) { AddText(out, text.GetString(), text.GetLength()); }

void kzqor::AddText(CKzStringW& out, const wchar_t* text)
{
    if (text)
        AddText(out, text, (int)std::wcslen(text));
}

namespace {

void AddFormatV(CKzStringW& out, const wchar_t* format, va_list args)
{
    // Only memory fails these formats (no narrow argument needs the
    // locale), and memory throws.
    CKzStringW piece;
    piece.FormatV(format, args);
    kzqor::AddText(out, piece);
}

}  // namespace

void kzqor::AddFormat(CKzStringW& out, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    try {
        AddFormatV(out, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

CKzStringW kzqor::MakeText(const wchar_t* text)
{
    CKzStringW s;
    SetText(s, text);
    return s;
}

CKzStringW kzqor::MakeFormat(const wchar_t* format, ...)
{
    CKzStringW s;
    va_list args;
    va_start(args, format);
    try {
        AddFormatV(s, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return s;
}

// ---------------------------------------------------------------------------
// The claim of a new path

bool kzqor::IsClaimed(const char* path)
{
    // Not blocking: a FIFO's open would wait for its other end. What the
    // path names is left to the caller's own open to refuse.
    int fd;
    do
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return false;
    const bool claimed = IsClaimed(fd);
    ::close(fd);
    return claimed;
}

// ---------------------------------------------------------------------------
// Turns at a file's tags

// The waiting room of one file (by device and inode) within the process: a
// write-back holds its mutex for its whole turn, an open passes through it.
struct kzqor::Turnstile {
    std::mutex m_Mutex;
    std::pair<dev_t, ino_t> m_Key;
    int m_iUsers = 0;  // guarded by TurnstileLock()
};

namespace {

std::atomic<int> s_iTurnWait{10000};

std::mutex& TurnstileLock()
{
    static std::mutex m;
    return m;
}

// Never destroyed: a turn may still be let go while the process ends.
std::map<std::pair<dev_t, ino_t>, kzqor::Turnstile*>& Turnstiles()
{
    static auto* m = new std::map<std::pair<dev_t, ino_t>, kzqor::Turnstile*>;
    return *m;
}

kzqor::Turnstile* JoinTurnstile(dev_t device, ino_t inode)
{
    const std::pair<dev_t, ino_t> key(device, inode);
    std::lock_guard<std::mutex> lock(TurnstileLock());
    auto it = Turnstiles().find(key);
    if (it == Turnstiles().end()) {
        std::unique_ptr<kzqor::Turnstile> made(new kzqor::Turnstile);
        made->m_Key = key;
        it = Turnstiles().emplace(key, made.get()).first;
        made.release();
    }
    ++it->second->m_iUsers;
    return it->second;
}

void LeaveTurnstile(kzqor::Turnstile* t)
{
    std::lock_guard<std::mutex> lock(TurnstileLock());
    if (--t->m_iUsers == 0) {
        Turnstiles().erase(t->m_Key);
        delete t;
    }
}

}  // namespace

void (*kzqor::g_pfnWriteBackTurnHook)(int stage) = nullptr;

int kzqor::FileTurnWait() { return s_iTurnWait.load(std::memory_order_relaxed); }

int kzqor::SetFileTurnWait(int milliseconds)
{
    return s_iTurnWait.exchange(milliseconds < 0 ? 0 : milliseconds, std::memory_order_relaxed);
}

kzqor::FileTurn::~FileTurn() { release(); }

void kzqor::FileTurn::release()
{
    // The description goes first: the lock of the file is let go before
    // the next thread of this process is let in.
    if (m_iFd >= 0) {
        ::close(m_iFd);
        m_iFd = -1;
    }
    m_Device = 0;
    m_Inode = 0;
    if (m_pTurnstile) {
        if (m_bHoldsTurnstile)
            m_pTurnstile->m_Mutex.unlock();
        LeaveTurnstile(m_pTurnstile);
        m_pTurnstile = nullptr;
        m_bHoldsTurnstile = false;
    }
}

void kzqor::FileTurn::HoldAppending()
{
    // Only write-backs take the byte, each under the exclusive turn: no
    // other description holds it, and a refusal leaves opens to the rule
    // for a file no writer holds.
    if (m_iFd >= 0 && m_bHoldsTurnstile)
        (void)vt5_wrapper_detail::SetLockBytes(m_iFd, kAppendLockByte, 1, F_WRLCK);
}

void kzqor::FileTurn::EndAppending()
{
    if (m_iFd >= 0)
        (void)vt5_wrapper_detail::SetLockBytes(m_iFd, kAppendLockByte, 1, F_UNLCK);
}

int kzqor::FileTurn::Take(const CKzStringW& path, bool exclusive, int waitMs)
{
    release();
    m_bTimedOut = false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs < 0 ? FileTurnWait() : waitMs);
    CKzStringA utf8;
    if (!path.GetString() || !*path.GetString() || !CKzStringUtils::WtoUTF8(path.GetString(), utf8))
        return KZ_ERR_FILE_OPEN;
    // A FIFO or another file that is not a regular file is refused at once.
    struct stat st;
    const int fd = vt5_wrapper_detail::OpenRegular(utf8.GetString(), exclusive ? O_RDWR : O_RDONLY, &st);
    if (fd < 0)
        return KZ_ERR_FILE_OPEN;
    m_iFd = fd;
    m_Device = st.st_dev;
    m_Inode = st.st_ino;
    m_pTurnstile = JoinTurnstile(st.st_dev, st.st_ino);
    for (int pause = 1; !m_pTurnstile->m_Mutex.try_lock(); pause = std::min(pause * 2, 16)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            m_bTimedOut = true;
            release();
            return KZ_ERR_FILE_OPEN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (exclusive)
        m_bHoldsTurnstile = true;
    else
        m_pTurnstile->m_Mutex.unlock();

    struct flock lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = (off_t)kTurnLockByte;
    lock.l_len = 1;
    for (int pause = 1;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return KZ_OK;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EACCES)
            return KZ_OK;  // no such locks on this file system
        if (std::chrono::steady_clock::now() >= deadline) {
            m_bTimedOut = true;
            release();
            return KZ_ERR_FILE_OPEN;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        pause = std::min(pause * 2, 16);
    }
}
