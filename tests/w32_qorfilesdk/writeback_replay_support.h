// Write-backs recorded step by step and replayed: every write, change of
// length (and, where asked, sync) a tag write-back or a repair makes is
// recorded, and the file a kill or a power loss leaves after any of them is
// rebuilt from the file before and the steps that reached it. Also the
// write-back itself (tags set on a read handle, then closed), the tags it
// leaves, and the tag values these tests write.
#pragma once

#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/uio.h>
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
