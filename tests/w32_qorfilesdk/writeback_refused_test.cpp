// A tag write-back whose writes, growths, cuts and syncs the system refuses,
// each in turn (once, or a full volume from then on), alone and together
// with the cut that undoes the write-back; and one killed at each of those
// calls, also after a refused write. The close's code tells what the file
// shows: 0 the new tags, -1003 the file byte for byte as it was, -1009 (only
// where a cut was refused) the tags as they were or as they became. A killed
// write-back leaves a file that opens as before or as after. Never a tag
// listed without its bytes; a later write-back always takes the file.
#include "capi_read_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "vt5file/CKzFileMemoWrapper.h"

namespace writeback_refused_test {

using namespace capitest;

namespace {

constexpr u32 kW = 16, kH = 8, kFrames = 3;
const SKzImageAttributes kAttrs = Attrs(kW, kH, 1, 16, kFrames, 2);

// The calls of a write-back that reach the file, by kind. A change of the
// file's length is a growth when it lengthens the file, else a cut.
enum Kind { kWrite, kGrowth, kCut, kSync };
const char* const kKindNames[] = {"write", "growth", "cut", "sync"};

struct Plan {
    size_t refuse = 0;        // the call refused, counted from 1 (0: none)
    bool fullVolume = false;  // writes and growths after it are refused too
    bool cutsRefused = false; // cuts after it are refused too
    bool syncsRefused = false; // syncs after it are refused too
    int error = EIO;
    size_t killAt = 0;        // the process ends instead of making this call (0: never)
};
Plan g_plan;
std::vector<Kind> g_calls;       // every call, in order
std::vector<bool> g_refused;     // whether it was refused
constexpr int kKilled = 42, kFinished = 43;

bool RefuseNow(Kind kind)
{
    g_calls.push_back(kind);
    const size_t n = g_calls.size();
    if (n == g_plan.killAt) ::_exit(kKilled);
    bool refuse = n == g_plan.refuse;
    if (g_plan.refuse && n > g_plan.refuse)
        refuse = (g_plan.fullVolume && (kind == kWrite || kind == kGrowth)) || (g_plan.cutsRefused && kind == kCut) ||
                 (g_plan.syncsRefused && kind == kSync);
    g_refused.push_back(refuse);
    if (refuse) errno = g_plan.error;
    return refuse;
}

ssize_t WriteAt(int fd, const struct iovec* pieces, int count, off_t offset)
{
    if (RefuseNow(kWrite)) return -1;
    return ::pwritev(fd, pieces, count, offset);
}

int Write(FILE* file, const void* data, size_t length, uint64_t* count, _KzIOASYNCINFO* async)
{
    if (RefuseNow(kWrite)) {
        if (count) *count = 0;
        return KZ_ERR_FILE_WRITE;
    }
    return KZ_WriteFile(file, data, length, count, async);
}

int Length(int fd, off_t length)
{
    struct stat st;
    const bool grows = ::fstat(fd, &st) != 0 || length > st.st_size;
    if (RefuseNow(grows ? kGrowth : kCut)) return -1;
    return ::ftruncate(fd, length);
}

// What a sync leaves is what the file shows: the test needs no disk.
int Sync(int) { return RefuseNow(kSync) ? -1 : 0; }

struct Seams {
    explicit Seams(const Plan& plan)
    {
        g_plan = plan;
        g_calls.clear();
        g_refused.clear();
        vt5_wrapper_detail::g_pfnWrite = &Write;
        vt5_wrapper_detail::g_pfnWriteAt = &WriteAt;
        vt5_wrapper_detail::g_pfnTruncate = &Length;
        vt5_wrapper_detail::g_pfnSync = &Sync;
    }
    ~Seams()
    {
        vt5_wrapper_detail::g_pfnWrite = &KZ_WriteFile;
        vt5_wrapper_detail::g_pfnWriteAt = &::pwritev;
        vt5_wrapper_detail::g_pfnTruncate = &::ftruncate;
        vt5_wrapper_detail::g_pfnSync = &::fsync;
    }
};

Bytes Filled(size_t n, unsigned char seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = (unsigned char)(i * 29 + seed);
    return b;
}

Tags With(Tags tags, const Tags& set)
{
    for (const auto& [name, bytes] : set) tags[name] = bytes;
    return tags;
}

// Opens a read handle of path, sets the tags, and closes it under the plan:
// the close's code, or -12345 when the handle could not be had.
int WriteBack(const TempPath& path, const Tags& set, const Plan& plan)
{
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return -12345;
    for (const auto& [name, bytes] : set) Qor_FileSetCustomDataTag(h, name.c_str(), bytes.data(), (int)bytes.size());
    Seams seams(plan);
    return Qor_FileClose(h);
}

// The file before: frames and one tag. The write-back replaces that tag
// and adds one of two blocks (its chunk is finished by a second write).
struct Fixture {
    TempPath path{"refused.vt5"};
    const Tags before{{L"Tag1", Bytes{1, 2, 3, 4, 5}}};
    const Tags set{{L"Tag1", Bytes{7, 7, 7}}, {L"New", Filled(6000, 5)}};
    const Tags after = With(before, set);
    Bytes base;

    Fixture()
    {
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = before;
        WriteFile(path, spec);
        base = ct::readAll(path.a());
    }
    void restore() const { ct::writeAll(path.a(), base); }

    // The file opens with every frame and the tags as they were or as they
    // became (a tag listed without its bytes is neither), and a later
    // write-back adds to what it showed.
    void expectBeforeOrAfter() const
    {
        const Opened o = OpenAndRead(path.w(), kAttrs);
        ASSERT_TRUE(o.open);
        EXPECT_TRUE(o.frames);
        EXPECT_TRUE(o.tags == before || o.tags == after) << o.tags.size() << " tags, New has "
                                                          << (o.tags.count(L"New") ? o.tags.at(L"New").size() : 0)
                                                          << " bytes";
        const Tags later{{L"Later", Bytes{4, 2}}};
        ASSERT_EQ(WriteBack(path, later, Plan{}), 0);
        const Opened again = OpenAndRead(path.w(), kAttrs);
        ASSERT_TRUE(again.open);
        EXPECT_TRUE(again.frames);
        EXPECT_EQ(again.tags, With(o.tags, later));
    }
};

// The calls of a write-back under the plan (not killed), and its code.
std::vector<Kind> CallsOf(const Fixture& f, const Plan& plan, int& code)
{
    f.restore();
    code = WriteBack(f.path, f.set, plan);
    return g_calls;
}

TEST(WriteBackRefused, EachCallRefusedAloneOrWithTheUndoCutGivesACodeThatSaysWhatTheFileShows)
{
    Fixture f;
    int code = 0;
    const std::vector<Kind> calls = CallsOf(f, Plan{}, code);
    ASSERT_EQ(code, 0);
    ASSERT_GE(calls.size(), 5u);
    for (Kind k : {kWrite, kSync, kCut})
        EXPECT_NE(std::find(calls.begin(), calls.end(), k), calls.end()) << kKindNames[k];

    struct Mode {
        const char* what;
        bool fullVolume, cutsRefused, syncsRefused;
    } modes[] = {
        {"refused once", false, false, false},
        {"refused once, the undo's cut too", false, true, false},
        {"refused once, every sync after it too", false, false, true},
        {"a full volume from then on", true, false, false},
        {"a full volume from then on, the undo's cut refused", true, true, false},
    };
    const struct {
        int error;
        const char* name;
    } errors[] = {{EIO, "EIO"}, {ENOSPC, "ENOSPC"}, {EFBIG, "EFBIG"}};
    for (const Mode& m : modes)
        for (const auto& e : errors)
            for (size_t n = 1; n <= calls.size(); ++n) {
                SCOPED_TRACE(testing::Message() << m.what << ", " << e.name << ", call " << n << " ("
                                                << kKindNames[calls[n - 1]] << ")");
                Plan plan;
                plan.refuse = n;
                plan.fullVolume = m.fullVolume;
                plan.cutsRefused = m.cutsRefused;
                plan.syncsRefused = m.syncsRefused;
                plan.error = e.error;
                f.restore();
                const int r = WriteBack(f.path, f.set, plan);
                const std::vector<Kind> seen = g_calls;
                const std::vector<bool> refused = g_refused;
                ASSERT_GE(seen.size(), n);
                ASSERT_EQ(seen[n - 1], calls[n - 1]);  // the same call as in the write-back that passed

                // After a refused write, sync or cut nothing more is written
                // and the file grows no further: only the undo's cut and its
                // sync follow.
                for (size_t i = 0; i < seen.size(); ++i) {
                    if (!refused[i] || seen[i] == kGrowth) continue;
                    for (size_t j = i + 1; j < seen.size(); ++j)
                        EXPECT_TRUE(seen[j] == kCut || seen[j] == kSync)
                            << kKindNames[seen[j]] << " as call " << j + 1 << " after the refused " << kKindNames[seen[i]]
                            << " " << i + 1;
                    break;
                }

                const Bytes now = ct::readAll(f.path.a());
                if (r == 0) {
                    // Only a growth is retried (with the room the chunk needs).
                    EXPECT_EQ(calls[n - 1], kGrowth);
                    const Opened o = OpenAndRead(f.path.w(), kAttrs);
                    EXPECT_TRUE(o.open && o.frames);
                    EXPECT_EQ(o.tags, f.after);
                    continue;
                }
                if (r == KZ_ERR_FILE_WRITE) {
                    EXPECT_TRUE(now == f.base) << "-1003 leaves the file byte for byte as it was";
                } else if (r == KZ_ERR_FILE_SETEOF) {
                    // A cut was refused: the map's, after which the undo cuts
                    // the file back, or the undo's own.
                    EXPECT_TRUE(m.cutsRefused || m.syncsRefused || calls[n - 1] == kCut);
                    if (!m.cutsRefused) EXPECT_TRUE(now == f.base) << "the undo's cut passed";
                } else {
                    ADD_FAILURE() << "code " << r;
                }
                // An undo whose cut was refused is told by -1009, never by
                // -1003; so is one whose cut cannot be made to last (its sync
                // refused) once a map of the write-back went out (a write
                // after the sync of the chunks), which a power loss could
                // bring back. Without such a map what is left past the old
                // one never shows.
                if (now != f.base) EXPECT_EQ(r, KZ_ERR_FILE_SETEOF);
                bool mapOut = false;
                for (size_t i = 0, synced = 0; i < seen.size(); ++i) {
                    synced += seen[i] == kSync;
                    mapOut = mapOut || (synced && seen[i] == kWrite);
                }
                if (m.syncsRefused) EXPECT_EQ(r, mapOut ? KZ_ERR_FILE_SETEOF : KZ_ERR_FILE_WRITE);
                ASSERT_NO_FATAL_FAILURE(f.expectBeforeOrAfter());
            }
}

// Runs the write-back in a child that ends at call `killAt`; true when it
// ended there.
bool KilledWriteBack(const Fixture& f, Plan plan, size_t killAt)
{
    f.restore();
    plan.killAt = killAt;
    const pid_t child = ::fork();
    if (child == 0) {
        const int r = WriteBack(f.path, f.set, plan);
        ::_exit(r == -12345 ? 1 : kFinished);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == kKilled;
}

TEST(WriteBackRefused, KilledAtEachCallAlsoAfterARefusedWriteOpensAsBeforeOrAfter)
{
    Fixture f;
    int code = 0;
    const std::vector<Kind> calls = CallsOf(f, Plan{}, code);
    ASSERT_EQ(code, 0);
    // The write-back that passes, and one whose n-th call, a write or a
    // sync, is refused (the volume full for a tag, with room left for what
    // would follow), each killed before each of its calls after the refused
    // one.
    std::vector<Plan> plans{Plan{}};
    for (size_t n = 1; n <= calls.size(); ++n)
        if (calls[n - 1] == kWrite || calls[n - 1] == kSync) {
            Plan p;
            p.refuse = n;
            p.error = calls[n - 1] == kWrite ? ENOSPC : EIO;
            plans.push_back(p);
        }
    ASSERT_GE(plans.size(), 4u);
    for (const Plan& plan : plans) {
        const std::vector<Kind> run = CallsOf(f, plan, code);
        EXPECT_EQ(code, plan.refuse ? KZ_ERR_FILE_WRITE : 0);
        // Up to the refused call the run is the one that passes, killed
        // at the same calls above.
        for (size_t k = plan.refuse + 1; k <= run.size(); ++k) {
            SCOPED_TRACE(testing::Message() << (plan.refuse ? kKindNames[calls[plan.refuse - 1]] : "no call")
                                            << " refused at call " << plan.refuse
                                            << ", killed before call " << k << " (" << kKindNames[run[k - 1]] << ")");
            ASSERT_TRUE(KilledWriteBack(f, plan, k));
            ASSERT_NO_FATAL_FAILURE(f.expectBeforeOrAfter());
        }
    }
}

}  // namespace

}  // namespace writeback_refused_test
