// Write-backs recorded step by step and replayed: every write, change of
// length (and, where asked, sync) a tag write-back or a repair makes is
// recorded, and the file a kill or a power loss leaves after any of them is
// rebuilt from the file before and the steps that reached it. Also the
// write-back itself (tags set on a read handle, then closed), the tags it
// leaves, and the tag values these tests write.
#pragma once

#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>
#include <vector>

#include "vt5file/CKzFileMemoWrapper.h"

namespace writeback_replay {

using capitest::Bytes;
using capitest::Tags;
using capitest::TempPath;

// One step that reaches the file: a positioned write, a change of its
// length (to `offset`), or a sync.
enum class Kind { kWrite, kLength, kSync };
struct Step {
    Kind kind;
    u64 offset;
    Bytes bytes;
};
// What the recording hooks add to; one recording at a time.
inline std::vector<Step> g_steps;

inline ssize_t RecordWrite(int fd, const struct iovec* pieces, int count, off_t offset)
{
    const ssize_t r = ::pwritev(fd, pieces, count, offset);
    Step w{Kind::kWrite, (u64)offset, {}};
    for (int i = 0; i < count; ++i) {
        const unsigned char* p = static_cast<const unsigned char*>(pieces[i].iov_base);
        w.bytes.insert(w.bytes.end(), p, p + pieces[i].iov_len);
    }
    // Only the bytes that reached the file are a step of it.
    if (r > 0) {
        w.bytes.resize((size_t)r);
        g_steps.push_back(std::move(w));
    }
    return r;
}

inline int RecordLength(int fd, off_t length)
{
    const int r = ::ftruncate(fd, length);
    if (r == 0) g_steps.push_back(Step{Kind::kLength, (u64)length, {}});
    return r;
}

// The files need not reach the disk: a sync is only recorded.
inline int RecordSync(int)
{
    g_steps.push_back(Step{Kind::kSync, 0, {}});
    return 0;
}
inline int NoSync(int) { return 0; }

// Whether a recording takes the syncs as steps too, or leaves them as they
// are (a replay of writes and lengths alone has no use for them).
enum class Syncs { kLeft, kRecorded };

// Records the steps that reach files while it lives, from none; puts back
// the hooks it found.
class Recording {
public:
    explicit Recording(Syncs syncs = Syncs::kLeft)
        : write_(vt5_wrapper_detail::g_pfnWriteAt),
          length_(vt5_wrapper_detail::g_pfnTruncate),
          sync_(vt5_wrapper_detail::g_pfnSync)
    {
        g_steps.clear();
        vt5_wrapper_detail::g_pfnWriteAt = &RecordWrite;
        vt5_wrapper_detail::g_pfnTruncate = &RecordLength;
        if (syncs == Syncs::kRecorded) vt5_wrapper_detail::g_pfnSync = &RecordSync;
    }
    ~Recording()
    {
        vt5_wrapper_detail::g_pfnWriteAt = write_;
        vt5_wrapper_detail::g_pfnTruncate = length_;
        vt5_wrapper_detail::g_pfnSync = sync_;
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

private:
    decltype(vt5_wrapper_detail::g_pfnWriteAt) write_;
    decltype(vt5_wrapper_detail::g_pfnTruncate) length_;
    decltype(vt5_wrapper_detail::g_pfnSync) sync_;
};

// Syncs that cost nothing while it lives: the tests' files need not reach
// the disk.
struct NoSyncs {
    NoSyncs() { vt5_wrapper_detail::g_pfnSync = &NoSync; }
    ~NoSyncs() { vt5_wrapper_detail::g_pfnSync = &::fsync; }
};

// The file after the first n steps and `part` bytes of the next write.
inline Bytes Replay(Bytes file, const std::vector<Step>& steps, size_t n, size_t part = 0)
{
    auto apply = [&file](const Step& s, size_t length) {
        if (s.kind == Kind::kLength) file.resize(s.offset, 0);
        if (s.kind != Kind::kWrite) return;
        if (file.size() < s.offset + length) file.resize(s.offset + length, 0);
        std::memcpy(file.data() + s.offset, s.bytes.data(), length);
    };
    for (size_t i = 0; i < n; ++i) apply(steps[i], steps[i].bytes.size());
    if (part) apply(steps[n], part);
    return file;
}

// The index of the last write among the steps (0 where there is none).
inline size_t LastWrite(const std::vector<Step>& steps)
{
    size_t last = 0;
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == Kind::kWrite) last = i;
    return last;
}

// Sets the tags on a read handle of path and closes it: the write-back.
inline int WriteBack(const wchar_t* path, const Tags& set)
{
    const int h = Qor_FileOpenForRead(path);
    if (!h) return -12345;
    for (const auto& [name, bytes] : set)
        if (Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size()) != 0) {
            Qor_FileClose(h);
            return -12346;
        }
    return Qor_FileClose(h);
}
inline int WriteBack(const TempPath& path, const Tags& set) { return WriteBack(path.w(), set); }

// ---- a write-back held in a child process ----------------------------------------

// The child's calls that reach the file, counted; the one numbered
// g_holdAt is not made: the child tells the parent and waits to be killed.
// Where g_go is a pipe's end, the child instead tells the parent before
// each call and makes it once the parent sends a byte there.
inline int g_holdAt = -1, g_calls = 0, g_tell = -1, g_go = -1;

inline void Hold()
{
    const int call = g_calls++;
    if (call != g_holdAt && g_go < 0) return;
    const char c = 'h';
    if (::write(g_tell, &c, 1) != 1) ::_exit(3);
    if (g_go >= 0) {
        char go = 0;
        if (::read(g_go, &go, 1) != 1) ::_exit(3);
        return;
    }
    for (;;) ::pause();
}
inline ssize_t HeldWrite(int fd, const struct iovec* p, int n, off_t at)
{
    Hold();
    return ::pwritev(fd, p, n, at);
}
inline int HeldLength(int fd, off_t length)
{
    Hold();
    return ::ftruncate(fd, length);
}
// The files need not reach the disk: a sync is only a call.
inline int HeldSync(int)
{
    Hold();
    return 0;
}

// A write-back of `set` on path in a child process, held before its call
// numbered holdAt (its writes, changes of length and syncs, counted from 0).
class HeldWriteBack {
public:
    HeldWriteBack(const std::wstring& path, const Tags& set, int holdAt)
    {
        int p[2];
        if (::pipe(p) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(p[0]);
            g_tell = p[1];
            g_holdAt = holdAt;
            vt5_wrapper_detail::g_pfnWriteAt = &HeldWrite;
            vt5_wrapper_detail::g_pfnTruncate = &HeldLength;
            vt5_wrapper_detail::g_pfnSync = &HeldSync;
            vt5_wrapper_detail::g_pfnSyncFs = &HeldSync;
            const int code = WriteBack(path.c_str(), set);
            // The code after a 'd', for a parent that asks what a write-back
            // that was not held answered.
            char tell[1 + sizeof code] = {'d'};
            std::memcpy(tell + 1, &code, sizeof code);
            if (::write(g_tell, tell, sizeof tell) != (ssize_t)sizeof tell) ::_exit(3);
            ::_exit(code == 0 ? 0 : 1);
        }
        ::close(p[1]);
        char c = 0;
        held_ = pid_ > 0 && ::read(p[0], &c, 1) == 1 && c == 'h';
        if (!held_ && c == 'd' && ::read(p[0], &code_, sizeof code_) != (ssize_t)sizeof code_) code_ = -1;
        ::close(p[0]);
        if (!held_ && pid_ > 0) {
            int status = -1;
            finished_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            pid_ = -1;
        }
    }
    ~HeldWriteBack() { Kill(); }
    HeldWriteBack(const HeldWriteBack&) = delete;
    HeldWriteBack& operator=(const HeldWriteBack&) = delete;

    // Held before the call, or else the write-back ran to its end with 0.
    bool held() const { return held_; }
    bool finished() const { return finished_; }
    // What the close of a write-back that was not held gave (-1 where the
    // child told nothing).
    int code() const { return code_; }
    void Kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false, finished_ = false;
    int code_ = -1;
};

// A write-back of `set` on path in a child process, held before each of
// its calls in turn: Next() lets it make the call it is held before (none
// the first time) and waits until it is held before the next one, or has
// ended. What a kill there would leave is the file as it is while held:
// a copy of it is that file with the write-back killed.
class SteppedWriteBack {
public:
    SteppedWriteBack(const std::wstring& path, const Tags& set)
    {
        int tell[2], go[2];
        if (::pipe(tell) != 0) return;
        if (::pipe(go) != 0) {
            ::close(tell[0]);
            ::close(tell[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(tell[0]);
            ::close(go[1]);
            g_tell = tell[1];
            g_go = go[0];
            vt5_wrapper_detail::g_pfnWriteAt = &HeldWrite;
            vt5_wrapper_detail::g_pfnTruncate = &HeldLength;
            vt5_wrapper_detail::g_pfnSync = &HeldSync;
            vt5_wrapper_detail::g_pfnSyncFs = &HeldSync;
            const int code = WriteBack(path.c_str(), set);
            char told[1 + sizeof code] = {'d'};
            std::memcpy(told + 1, &code, sizeof code);
            if (::write(g_tell, told, sizeof told) != (ssize_t)sizeof told) ::_exit(3);
            ::_exit(0);
        }
        ::close(tell[1]);
        ::close(go[0]);
        tell_ = tell[0];
        go_ = go[1];
        if (pid_ < 0) End();
    }
    ~SteppedWriteBack()
    {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        End();
    }
    SteppedWriteBack(const SteppedWriteBack&) = delete;
    SteppedWriteBack& operator=(const SteppedWriteBack&) = delete;

    // True while held before a call (the number calls() - 1, from 0);
    // false once the write-back ended (its close's code in code()).
    bool Next()
    {
        if (pid_ <= 0) return false;
        const char go = 'g';
        if (calls_ > 0 && ::write(go_, &go, 1) != 1) return End(), false;
        char c = 0;
        if (::read(tell_, &c, 1) != 1) return End(), false;
        if (c == 'h') return ++calls_, true;
        if (::read(tell_, &code_, sizeof code_) != (ssize_t)sizeof code_) code_ = -1;
        End();
        return false;
    }
    int calls() const { return calls_; }
    int code() const { return code_; }

private:
    void End()
    {
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (tell_ >= 0) ::close(tell_);
        if (go_ >= 0) ::close(go_);
        tell_ = go_ = -1;
    }
    pid_t pid_ = -1;
    int tell_ = -1, go_ = -1, calls_ = 0, code_ = -1;
};

// The steps of a write-back of `set` on path, which must succeed (call it
// in ASSERT_NO_FATAL_FAILURE).
inline void RecordWriteBack(const TempPath& path, const Tags& set, std::vector<Step>& steps, Syncs syncs = Syncs::kLeft)
{
    {
        const Recording rec(syncs);
        ASSERT_EQ(WriteBack(path, set), 0);
    }
    steps = g_steps;
}

// The tags `set` leaves on a file of `tags`.
inline Tags With(Tags tags, const Tags& set)
{
    for (const auto& [name, bytes] : set) tags[name] = bytes;
    return tags;
}

// Bytes of a pattern that repeats nowhere near, of a seed.
inline Bytes Filled(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i * 31 + seed + (i >> 12));
    return b;
}

// A whole VT5 file of `frames` frames of side by side pixels, with a tag of
// its own: bytes a tag may hold that end like a VT5 file, which no open may
// take for the file's own.
inline Bytes InnerFile(u32 side, u32 frames)
{
    TempPath inner("inner.vt5");
    capitest::FileSpec spec;
    spec.attrs = capitest::Attrs(side, side, 1, 16, frames, 2);
    spec.tags = {{L"InnerTag", Bytes{9, 8, 7}}};
    capitest::WriteFile(inner, spec);
    return ct::readAll(inner.a());
}

}  // namespace writeback_replay
