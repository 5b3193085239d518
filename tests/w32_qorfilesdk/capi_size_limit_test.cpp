// Acquisitions and tag write-backs under a file-size limit (RLIMIT_FSIZE),
// with SIGXFSZ left at its default action, which ends the process: each
// case runs in a child of its own, which sets the limit and tells what the
// interface answered. A file that fits under the limit is written with 0,
// byte for byte as without a limit; one that does not gets the file write
// code; the child is never ended by the signal. And file systems that do
// not grow a file by setting its length: the files come out the same.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "gnr_metaformats/SKzExperiment.h"
#include "vt5file/CKzFileMemoWrapper.h"
#include "vt5file/chunker_test_support.h"
#include "w32_qorfilesdk/QorFile.h"
#include "w32_qorfilesdk/SKzQorFileHandle.h"
#include "w32_qorfilesdk/capi_read_support.h"

namespace capi_size_limit_test {

namespace {

using namespace capitest;

constexpr u64 KiB = 1024, MiB = 1024 * 1024;

// What a child reports of its work.
struct Report {
    int handle = 0;     // the write handle (acquisitions), 0 when none was given
    u32 stored = 0;     // appends that gave 0
    int refused = 0;    // the first other answer of an append (0: none)
    u32 storedAfter = 0;  // appends that gave 0 after one that did not
    int close = 0;      // the close's answer
};

struct Outcome {
    bool signalled = false;  // the child was ended by a signal
    int signal = 0;
    bool reported = false;
    Report report;
};

// Runs `work` in a child whose file-size limit is `limit` bytes, SIGXFSZ
// at its default action.
Outcome UnderLimit(rlim_t limit, const std::function<Report()>& work)
{
    Outcome out;
    int fds[2];
    if (::pipe(fds) != 0) {
        ADD_FAILURE() << "pipe";
        return out;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_DFL);
        struct rlimit lim;
        ::getrlimit(RLIMIT_FSIZE, &lim);
        lim.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
            ::_exit(3);
        const Report r = work();
        const bool sent = ::write(fds[1], &r, sizeof r) == (ssize_t)sizeof r;
        ::_exit(sent ? 0 : 4);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        ADD_FAILURE() << "fork";
        return out;
    }
    out.reported = ::read(fds[0], &out.report, sizeof out.report) == (ssize_t)sizeof out.report;
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    out.signalled = WIFSIGNALED(status);
    out.signal = out.signalled ? WTERMSIG(status) : 0;
    return out;
}

// An acquisition: `frames` frames of w x h x 8 bits through a new write
// handle, an experiment describing them when asked for, frame metadata
// (a time for frame 0, so that the close stores the frames' times) and
// tags when asked for (set before the first frame, and after the last),
// then the close.
struct Acquisition {
    u32 frames;
    u32 w, h;
    bool experiment;
    bool metadata = false;
    const Tags* tags = nullptr;
    const Tags* lateTags = nullptr;
};

bool SetTags(int handle, const Tags& tags)
{
    for (const auto& [name, bytes] : tags)
        if (Qor_FileSetCustomDataTag(handle, name.c_str(), bytes.data(), (int)bytes.size()) != 0)
            return false;
    return true;
}

Bytes FrameRows(const Acquisition& a, u32 f)
{
    PatternPicture p(a.w, a.h);
    p.fill(40 + f);
    return p.rows();
}

// `opened`, when given, runs right after the open.
Report Acquire(const std::wstring& path, const Acquisition& a, const std::function<void()>& opened = {})
{
    Report r;
    r.handle = Qor_FileOpenForWrite(path.c_str());
    if (r.handle == 0)
        return r;
    if (opened)
        opened();
    SKzQorFileHandle* rec = SKzQorFileHandle::GetHandle(r.handle);
    if (a.experiment) {
        if (SKzExperiment::Alloc(&rec->m_pExperiment) != KZ_OK ||
            SKzExperiment::Init(*rec->m_pExperiment, SKzExperiment::eExpTimeLoop, false, a.frames, 0, 0, 0) != KZ_OK)
            return r;
    }
    if (a.metadata) {
        rec->m_pMetadata = new SKzPictureMetadata();
        rec->m_pMetadata->dTimeMSec = 5000.0;
    }
    if (a.tags && !SetTags(r.handle, *a.tags))
        return r;
    PatternPicture p(a.w, a.h);
    for (u32 f = 0; f < a.frames; ++f) {
        p.fill(40 + f);
        const int got = Qor_FileAppendImageData(r.handle, &p.p, nullptr);
        if (got == 0)
            ++(r.refused == 0 ? r.stored : r.storedAfter);
        else if (r.refused == 0)
            r.refused = got;
    }
    if (a.lateTags && !SetTags(r.handle, *a.lateTags))
        return r;
    r.close = Qor_FileClose(r.handle);
    return r;
}

// A tag write-back: the tags set on a read handle of path, then its close.
Report WriteBack(const std::wstring& path, const Tags& tags)
{
    Report r;
    const int h = Qor_FileOpenForRead(path.c_str());
    if (h == 0) {
        r.close = -12345;
        return r;
    }
    for (const auto& [name, bytes] : tags)
        if (Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size()) != 0)
            r.refused = -12346;
    r.close = Qor_FileClose(h);
    return r;
}

Bytes Filled(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (unsigned char)(i * 13 + seed + (i >> 10));
    return b;
}

class CapiSizeLimit : public ct::TempDirTest {
protected:
    // False (and a failure) when the child did not live to report.
    bool NotKilled(const Outcome& o)
    {
        EXPECT_FALSE(o.signalled) << "ended by signal " << o.signal;
        EXPECT_TRUE(o.reported);
        return !o.signalled && o.reported;
    }

    // The file at name opens as it is, without a repair, with the first
    // `stored` frames of the acquisition, and every tag it lists is one the
    // acquisition set, whole.
    void ExpectFramesKept(const std::string& name, const Acquisition& a, u32 stored)
    {
        const int h = OpenRead(wpath(name));
        ASSERT_NE(h, 0) << "the file does not open";
        // The close stored the attributes with the final count (every
        // append took an index, a refused one too) and the frames' times.
        QORATTRIBUTES attributes{};
        EXPECT_EQ(Qor_FileGetAttributes(h, &attributes), 0);
        EXPECT_EQ(attributes.uiSequenceCount, a.frames);
        for (u32 f = 0; f < stored; ++f)
            EXPECT_EQ(ReadRows(h, f), FrameRows(a, f)) << f;
        if (a.metadata)
            EXPECT_GE(SKzQorFileHandle::GetHandle(h)->m_aAcqTimes.GetSize(), (u64)stored * 8) << "no times";
        for (const auto& [tag, bytes] : HandleTags(h)) {
            const Tags* from = a.tags && a.tags->count(tag) ? a.tags : a.lateTags;
            const bool set = from && from->count(tag);
            EXPECT_TRUE(set && from->at(tag) == bytes)
                << "a tag listed that the close did not store: " << std::string(tag.begin(), tag.end()) << ", "
                << bytes.size() << " bytes";
        }
        EXPECT_EQ(Close(h), 0);
    }

    // A plain file of a few frames, written without a limit.
    Bytes MakeFile(const std::string& name, u32 frames)
    {
        const Report r = Acquire(wpath(name), Acquisition{frames, 64, 64, false});
        EXPECT_EQ(r.stored, frames);
        EXPECT_EQ(r.close, 0);
        return ct::readAll(path(name));
    }
};

// An acquisition whose finished file fits under the limit, with no room to
// spare or a little: every append and the close give 0, and the file is
// byte for byte what the same acquisition writes without a limit. The room
// the file grows ahead by, the block past each chunk, the reservation an
// experiment asks for and the map's own write all stay within the limit.
TEST_F(CapiSizeLimit, AnAcquisitionThatFitsClosesWithZeroAndTheSameBytes)
{
    struct Case {
        const char* what;
        Acquisition a;
        u64 margin;  // the limit above the finished size
        bool replacing;
    } cases[] = {
        {"300 frames, the limit at the finished size", {300, 64, 64, false}, 0, false},
        {"300 frames, 4 KiB above", {300, 64, 64, false}, 4 * KiB, false},
        {"300 frames, 64 KiB above", {300, 64, 64, false}, 64 * KiB, false},
        {"300 frames with an experiment, 4 KiB above", {300, 64, 64, true}, 4 * KiB, false},
        {"300 frames replacing a file, 4 KiB above", {300, 64, 64, true}, 4 * KiB, true},
        {"2,000 frames of 128 x 128, 8 MiB above", {2000, 128, 128, false}, 8 * MiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("ref.vt5"));
        std::filesystem::remove(path("lim.vt5"));
        const Report ref = Acquire(wpath("ref.vt5"), c.a);
        ASSERT_EQ(ref.close, 0);
        const Bytes expected = ct::readAll(path("ref.vt5"));
        std::filesystem::remove(path("ref.vt5"));
        if (c.replacing)
            MakeFile("lim.vt5", 2);

        const Outcome o = UnderLimit(expected.size() + c.margin, [&] { return Acquire(wpath("lim.vt5"), c.a); });
        if (!NotKilled(o))
            continue;
        EXPECT_EQ(o.report.stored, c.a.frames);
        EXPECT_EQ(o.report.refused, 0);
        EXPECT_EQ(o.report.close, 0);
        EXPECT_TRUE(ct::readAll(path("lim.vt5")) == expected) << "the bytes differ from a run without a limit";
        EXPECT_EQ(DirEntries(m_dir), std::vector<std::string>{"lim.vt5"});
    }
}

// An acquisition that does not fit: the appends the limit leaves no room
// for (with what the close writes after them), and the close, give the
// file write code, without the signal; even 4 KiB short of the finished
// size it is a frame that is refused, not the close. A new file keeps
// every frame whose append gave 0; a file that was to be replaced stays
// byte for byte.
TEST_F(CapiSizeLimit, AnAcquisitionThatDoesNotFitGivesTheWriteCode)
{
    const Acquisition a{300, 64, 64, true};
    const Report ref = Acquire(wpath("ref.vt5"), a);
    ASSERT_EQ(ref.close, 0);
    const u64 finished = ct::readAll(path("ref.vt5")).size();
    std::filesystem::remove(path("ref.vt5"));
    struct Case {
        const char* what;
        u64 limit;
        bool handle;  // a handle is given
    } cases[] = {
        {"4 KiB below the finished size", finished - 4 * KiB, true},
        {"64 KiB below", finished - 64 * KiB, true},
        {"half the finished size", finished / 2, true},
        {"room for the first block only", 6000, true},
        {"no room for the first block", 2048, false},
    };
    for (const Case& c : cases) {
        for (const bool replacing : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (replacing ? ", replacing" : ", new"));
            std::filesystem::remove(path("lim.vt5"));
            const Bytes before = replacing ? MakeFile("lim.vt5", 2) : Bytes();

            const Outcome o = UnderLimit(c.limit, [&] { return Acquire(wpath("lim.vt5"), a); });
            if (!NotKilled(o))
                continue;
            const Report& r = o.report;
            if (!c.handle) {
                // Not even the file's first block fits: no handle, nothing new at the path.
                EXPECT_EQ(r.handle, 0);
                EXPECT_EQ(DirEntries(m_dir).size(), replacing ? 1u : 0u);
                if (replacing)
                    EXPECT_TRUE(ct::readAll(path("lim.vt5")) == before) << "the file to be replaced changed";
                continue;
            }
            EXPECT_NE(r.handle, 0);
            EXPECT_EQ(r.close, KZ_ERR_FILE_WRITE);
            EXPECT_EQ(r.storedAfter, 0u) << "a frame stored after one that was not";
            EXPECT_EQ(r.refused, KZ_ERR_FILE_WRITE);
            EXPECT_LT(r.stored, a.frames);
            EXPECT_EQ(DirEntries(m_dir).size(), replacing || r.stored ? 1u : 0u);
            if (replacing)
                EXPECT_TRUE(ct::readAll(path("lim.vt5")) == before) << "the file to be replaced changed";
            else if (r.stored)
                ExpectFramesKept("lim.vt5", a, r.stored);
        }
    }
}

// Acquisitions under file-size limits from a few blocks to past their
// finished size. A frame is stored only with room left for what the close
// writes after it (the tags set so far and their list, the attributes with
// the final count, the frames' times, the map that names every chunk):
// every frame whose append gave 0 is in a file that opens as it is,
// without a repair, and the frames after the first refused one are refused
// too. Where the whole file fits, every append and the close give 0 and
// the bytes are those of the run without a limit; where it does not, the
// close gives the write code, and it is a frame that was refused, unless
// tags were set after the last frame (those the close has no room for are
// left out).
TEST_F(CapiSizeLimit, AnAcquisitionUnderALimitOpensWithEveryFrameToldZero)
{
    const Tags tags{{L"Note", Filled(100, 7)}, {L"Plan", Filled(9000, 8)}};
    struct Case {
        const char* what;
        Acquisition a;
    } cases[] = {
        {"300 frames of 16 x 16", {300, 16, 16, false}},
        {"300 frames of 16 x 16 with an experiment", {300, 16, 16, true}},
        {"300 frames of 16 x 16 with a time (the close stores the times)", {300, 16, 16, false, true}},
        {"300 frames of 16 x 16 with tags set first", {300, 16, 16, false, false, &tags}},
        {"300 frames of 16 x 16 with tags set last", {300, 16, 16, false, false, nullptr, &tags}},
        {"1,200 frames of 16 x 16 with all of these (a map of 11 blocks)", {1200, 16, 16, true, true, &tags}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(path("ref.vt5"));
        const Report ref = Acquire(wpath("ref.vt5"), c.a);
        ASSERT_EQ(ref.close, 0) << c.what;
        const Bytes finished = ct::readAll(path("ref.vt5"));
        const u64 size = finished.size();
        std::filesystem::remove(path("ref.vt5"));
        // Frames of two blocks: limits a block apart end the file after a
        // frame with every room the close may need to spare, or none.
        std::set<u64> limits{3 * 4096,    6 * 4096, 100 * KiB, 104 * KiB, size / 2, size - 4096, size - 1,
                             size, size + 4096, size + 256 * KiB};
        if (1000 * KiB < size)
            limits.insert(1000 * KiB);
        for (const u64 limit : limits) {
            SCOPED_TRACE(std::string(c.what) + ", a limit of " + std::to_string(limit) + " bytes (the file " +
                         std::to_string(size) + ")");
            std::filesystem::remove(path("lim.vt5"));
            const Outcome o = UnderLimit(limit, [&] { return Acquire(wpath("lim.vt5"), c.a); });
            if (!NotKilled(o))
                continue;
            const Report& r = o.report;
            ASSERT_NE(r.handle, 0);
            EXPECT_EQ(r.storedAfter, 0u) << "a frame stored after one that was not";
            if (limit >= size) {
                EXPECT_EQ(r.stored, c.a.frames);
                EXPECT_EQ(r.close, 0);
                EXPECT_TRUE(ct::readAll(path("lim.vt5")) == finished) << "the bytes differ from a run without a limit";
                continue;
            }
            EXPECT_EQ(r.close, KZ_ERR_FILE_WRITE);
            if (!c.a.lateTags)
                EXPECT_LT(r.stored, c.a.frames) << "the close, not a frame, found no room";
            if (r.stored == 0) {
                EXPECT_TRUE(DirEntries(m_dir).empty()) << "a file without frames was left";
                continue;
            }
            EXPECT_LE(std::filesystem::file_size(path("lim.vt5")), limit);
            ExpectFramesKept("lim.vt5", c.a, r.stored);
        }
    }
}

// Tags set on a write handle after its last frame, with no room kept for
// them by the frames: the close stores those it has room for, in the
// order of their names, and lists only those. A tag set before the frames
// keeps the room they left it, whatever is set after them. A tag left out
// reads as one never set (0 bytes through either lookup, in neither
// listing), and the file is byte for byte the one the same acquisition
// writes with only the tags that were stored; the close gives the write
// code.
TEST_F(CapiSizeLimit, TagsTheCloseCouldNotStoreAreNotListed)
{
    const Tags late{{L"A", Filled(1 * MiB, 1)}, {L"B", Filled(100, 2)}, {L"C", Bytes()}, {L"D", Filled(5000, 4)}};
    const Tags early{{L"Z", Filled(5000, 5)}}, lateOfItsSize{{L"A", Filled(5000, 6)}};
    const auto only = [&](std::initializer_list<const wchar_t*> names) {
        Tags t;
        for (const wchar_t* n : names)
            t[n] = late.at(n);
        return t;
    };
    struct Case {
        const char* what;
        const Tags* early;
        const Tags* late;
        Tags stored;  // the limit is the size of the file with these tags alone
    } cases[] = {
        {"no room for the 1 MiB tag", nullptr, &late, only({L"B", L"C", L"D"})},
        {"nor for the one of 5,000 bytes", nullptr, &late, only({L"B", L"C"})},
        {"room only for the tag of no bytes, in the list", nullptr, &late, only({L"C"})},
        {"a tag set first keeps its room from one set last", &early, &lateOfItsSize, early},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("ref.vt5"));
        std::filesystem::remove(path("lim.vt5"));
        ASSERT_EQ(Acquire(wpath("ref.vt5"), Acquisition{20, 64, 64, false, false, nullptr, &c.stored}).close, 0);
        const Bytes expected = ct::readAll(path("ref.vt5"));
        std::filesystem::remove(path("ref.vt5"));

        const Acquisition a{20, 64, 64, false, false, c.early, c.late};
        const Outcome o = UnderLimit(expected.size(), [&] { return Acquire(wpath("lim.vt5"), a); });
        if (!NotKilled(o))
            continue;
        EXPECT_EQ(o.report.stored, a.frames);
        EXPECT_EQ(o.report.close, KZ_ERR_FILE_WRITE);
        EXPECT_TRUE(ct::readAll(path("lim.vt5")) == expected) << "not the file written with the stored tags alone";

        const int h = OpenRead(wpath("lim.vt5"));
        ASSERT_NE(h, 0);
        EXPECT_EQ(HandleTags(h), c.stored);
        std::vector<std::wstring> names;
        for (const auto& [name, bytes] : c.stored)
            names.push_back(name);
        const int listed = Qor_FileGetCustomData(h, (void*)nullptr);
        Bytes list(listed > 0 ? (size_t)listed : 0);
        EXPECT_EQ(Qor_FileGetCustomData(h, list.data()), listed);
        EXPECT_EQ(list, TagList(names)) << "the stored list of tags";
        for (const auto& [name, bytes] : *c.late)
            if (!c.stored.count(name))
                EXPECT_EQ(Qor_FileGetCustomDataTag(h, name.c_str(), nullptr), 0u);
        for (u32 f = 0; f < a.frames; ++f)
            EXPECT_EQ(ReadRows(h, f), FrameRows(a, f)) << f;
        EXPECT_EQ(Close(h), 0);
    }
}

// The limit a write handle keeps to is the one the process had when the
// handle's file was first written, at its open: a host that raises its
// limit afterwards still has the frames past the first limit refused, and
// the file closed within it, with the frames that were stored.
TEST_F(CapiSizeLimit, TheLimitIsTheOneTheFileWasFirstWrittenUnder)
{
    const Acquisition a{40, 64, 64, false};
    const u64 limit = 64 * KiB;
    const Outcome o = UnderLimit(limit, [&] {
        return Acquire(wpath("lim.vt5"), a, [] {
            struct rlimit lim;
            ::getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = lim.rlim_max;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0)
                ::_exit(5);
        });
    });
    if (!NotKilled(o))
        return;
    EXPECT_NE(o.report.handle, 0);
    EXPECT_GT(o.report.stored, 0u);
    EXPECT_LT(o.report.stored, a.frames);
    EXPECT_EQ(o.report.refused, KZ_ERR_FILE_WRITE);
    EXPECT_EQ(o.report.storedAfter, 0u);
    EXPECT_EQ(o.report.close, KZ_ERR_FILE_WRITE);
    EXPECT_LE(std::filesystem::file_size(path("lim.vt5")), limit);
    ExpectFramesKept("lim.vt5", a, o.report.stored);
}

// Tag write-backs under a limit: 0 and the same bytes as without a limit
// where the tags, the name list and the map fit; the write code where they
// do not, the file byte for byte as it was and a later write-back (without
// the limit) taken.
TEST_F(CapiSizeLimit, AWriteBackUnderALimitGivesZeroOrTheWriteCode)
{
    const Bytes original = MakeFile("base.vt5", 8);
    ASSERT_LT(original.size(), 100 * KiB);
    const Tags small{{L"Note", Filled(100, 3)}};
    const Tags large{{L"Big", Filled(1 * MiB, 9)}};
    // What the write-backs leave without a limit.
    std::map<const Tags*, Bytes> unlimited;
    for (const Tags* tags : {&small, &large}) {
        ct::writeAll(path("ref.vt5"), original);
        ASSERT_EQ(WriteBack(wpath("ref.vt5"), *tags).close, 0);
        unlimited[tags] = ct::readAll(path("ref.vt5"));
        std::filesystem::remove(path("ref.vt5"));
    }
    const u64 smallEnd = unlimited[&small].size(), largeEnd = unlimited[&large].size();
    struct Case {
        const char* what;
        const Tags* tags;
        u64 limit;
        bool fits;
    } cases[] = {
        {"100 bytes, the limit at the size written", &small, smallEnd, true},
        {"100 bytes, 4 KiB above", &small, smallEnd + 4 * KiB, true},
        {"100 bytes, 64 KiB above", &small, smallEnd + 64 * KiB, true},
        {"100 bytes under 200 KiB", &small, 200 * KiB, true},
        {"1 MiB, the limit at the size written", &large, largeEnd, true},
        {"1 MiB under 200 KiB", &large, 200 * KiB, false},
        {"1 MiB, 4 KiB short of the size written", &large, largeEnd - 4 * KiB, false},
        {"100 bytes, 4 KiB short of the size written", &small, smallEnd - 4 * KiB, false},
        {"100 bytes, the limit below the file's size", &small, original.size() - 4 * KiB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ct::writeAll(path("f.vt5"), original);
        const Outcome o = UnderLimit(c.limit, [&] { return WriteBack(wpath("f.vt5"), *c.tags); });
        if (!NotKilled(o))
            continue;
        EXPECT_EQ(o.report.refused, 0);
        EXPECT_EQ(o.report.close, c.fits ? 0 : KZ_ERR_FILE_WRITE);
        const Bytes after = ct::readAll(path("f.vt5"));
        EXPECT_TRUE(after == (c.fits ? unlimited[c.tags] : original)) << "unexpected bytes";
        if (c.fits)
            continue;
        ASSERT_EQ(WriteBack(wpath("f.vt5"), *c.tags).close, 0);
        EXPECT_TRUE(ct::readAll(path("f.vt5")) == unlimited[c.tags]);
    }
    // The tags read back from a write-back done under the limit.
    ct::writeAll(path("f.vt5"), original);
    ASSERT_EQ(UnderLimit(largeEnd, [&] { return WriteBack(wpath("f.vt5"), large); }).report.close, 0);
    const int h = OpenRead(wpath("f.vt5"));
    ASSERT_NE(h, 0);
    EXPECT_EQ(HandleTags(h), large);
    EXPECT_EQ(Close(h), 0);
}

// ---- a file system that does not grow a file by setting its length ---------

// The refusal the seam plays, and how many it made.
int g_refusal = 0;
bool g_refuseCuts = false;  // also every cut, not only growths
int g_refused = 0;

int RefuseLength(int fd, off_t length)
{
    struct stat st;
    if (g_refuseCuts || (::fstat(fd, &st) == 0 && length > st.st_size)) {
        ++g_refused;
        errno = g_refusal;
        return -1;
    }
    return ::ftruncate(fd, length);
}

struct LengthRefused {
    LengthRefused(int refusal, bool cuts)
    {
        g_refusal = refusal;
        g_refuseCuts = cuts;
        g_refused = 0;
        vt5_wrapper_detail::g_pfnTruncate = &RefuseLength;
    }
    ~LengthRefused() { vt5_wrapper_detail::g_pfnTruncate = &::ftruncate; }
};

// Where the system answers a growth by ftruncate as an operation it does
// not have (some FUSE file systems), an acquisition and a write-back close
// with 0, with every frame and tag, and the files are byte for byte those
// of a system that grows them; a file system that sets no length at all,
// cuts included, gives the same.
TEST_F(CapiSizeLimit, AFileSystemThatDoesNotGrowFilesByTheirLengthGivesTheSameFiles)
{
    const Acquisition a{60, 64, 64, true};
    ASSERT_EQ(Acquire(wpath("ref.vt5"), a).close, 0);
    const Bytes acquired = ct::readAll(path("ref.vt5"));
    const Tags tags{{L"Note", Filled(100, 5)}, {L"Big", Filled(300 * KiB, 6)}};
    ASSERT_EQ(WriteBack(wpath("ref.vt5"), tags).close, 0);
    const Bytes writtenBack = ct::readAll(path("ref.vt5"));

    struct Case {
        const char* what;
        int refusal;
        bool cuts;
    } cases[] = {
        {"growth refused with EPERM", EPERM, false},
        {"growth refused with EOPNOTSUPP", EOPNOTSUPP, false},
        {"growth refused with EINVAL", EINVAL, false},
        {"growth refused with ENOSYS", ENOSYS, false},
        {"every change of length refused", EPERM, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(path("fs.vt5"));
        {
            LengthRefused seam(c.refusal, c.cuts);
            const Report r = Acquire(wpath("fs.vt5"), a);
            EXPECT_EQ(r.stored, a.frames);
            EXPECT_EQ(r.refused, 0);
            EXPECT_EQ(r.close, 0);
            EXPECT_GT(g_refused, 0);
        }
        EXPECT_TRUE(ct::readAll(path("fs.vt5")) == acquired) << "the acquisition's bytes differ";
        ExpectFramesKept("fs.vt5", a, a.frames);
        {
            LengthRefused seam(c.refusal, c.cuts);
            EXPECT_EQ(WriteBack(wpath("fs.vt5"), tags).close, 0);
            EXPECT_GT(g_refused, 0);
        }
        EXPECT_TRUE(ct::readAll(path("fs.vt5")) == writtenBack) << "the write-back's bytes differ";
        const int h = OpenRead(wpath("fs.vt5"));
        ASSERT_NE(h, 0);
        EXPECT_EQ(HandleTags(h), tags);
        EXPECT_EQ(Close(h), 0);
    }
}

}  // namespace

}  // namespace capi_size_limit_test
