// A power loss while a writer writes over bytes the file already held: a
// block it did not get to the disk keeps its OLD bytes (the repair's copy
// of its map moved back over its room chunk and over a frame cut short),
// where growth past the old end reads zeros. The writers: a tag write-back
// whose map is several blocks (also over the tail of one killed before its
// map), and the repair (room chunk, map past the end, the map moved back,
// the cut) of a file whose write-back was killed before its map and of a
// file whose acquisition was killed. Each state a power loss may leave
// after any step (any one block, or two, of the writes since the last sync
// lost) opens as before the write or as after it; one repair run loses no
// frame or tag that open showed, and a second run writes nothing. Among
// them: a write-back's map whose magic reached the disk and a middle block
// did not (a repair took it for the newest state, and the next run wrote
// again), and a write-back's chunk header lost between chunks that did
// reach the disk (the repair's map went after those past the break, where
// the next run took them for the file's).
// Also a power loss inside a write-back that cut off what a killed one
// left: its cut lost with any mix of its blocks.
#include "capi_read_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/CKzFileMemoWrapper.h"

namespace repair_power_loss_test {

using namespace capitest;
using namespace writeback_replay;

namespace {

constexpr u64 kBlock = 4096;
constexpr u32 kFrames = 6;
// Frames of a block and a half: a frame chunk spans blocks, so a copy the
// repair writes over a frame cut short lies over the frame's own bytes.
const SKzImageAttributes kAttrs = Attrs(64, 48, 1, 16, kFrames, 2);
const Tags kFirst{{L"Tag1", Bytes{1, 2, 3}}};
// Plain custom data items of long names: the map takes several blocks.
constexpr int kLongNames = 24;

FileSpec Spec()
{
    FileSpec spec;
    spec.attrs = kAttrs;
    spec.tags = kFirst;
    for (int i = 0; i < kLongNames; ++i)
        spec.custom[std::wstring(300, (wchar_t)(L'a' + i % 26)) + std::to_wstring(i)] = Bytes{(unsigned char)i};
    return spec;
}

// What an open shows: whether it opens, which frames read as written, the
// tags.
struct Look {
    bool open = false;
    std::vector<bool> frames;
    Tags tags;
    bool operator==(const Look&) const = default;
};

Look LookAt(const TempPath& path)
{
    Look l;
    const int h = Qor_FileOpenForRead(path.w());
    if (!h) return l;
    l.open = true;
    QORPICTURE pic{};
    Qor_InitPicture(&pic, kAttrs.uiWidth, kAttrs.uiHeight, kAttrs.uiBpcInMemory, kAttrs.uiComp);
    double info[4];
    for (u32 f = 0; f < kFrames; ++f) {
        const Bytes want = FrameBytes(kAttrs, f);
        l.frames.push_back(Qor_FileGetImageData(h, f, &pic, info) == 0 &&
                           std::memcmp(pic.pData, want.data(), want.size()) == 0);
    }
    Qor_DestroyPicture(&pic);
    l.tags = HandleTags(h);
    Qor_FileClose(h);
    return l;
}

// The repair as a host runs it on any file: the code and the report.
int Repair(const TempPath& path, CKzFileChunker::SRepairReport& report)
{
    CKzFileChunker c;
    CKzStringA version;
    const int opened = c.Initialize_File(path.w(), true, false, version);
    if (opened != KZ_OK && (opened != KZ_ERR_NOT_FOUND || !c.IsMapMissing())) return opened;
    const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
    c.Finalize();
    return r;
}

// The file after the first n steps where each (step, block) of `lost` did
// not reach the disk: the block holds what it held before that step (zeros
// past the file's end then), and no later write of it reached the disk
// either (a block goes to the disk whole, as it is at that moment).
// `before[i]` is the file before step i.
using Lost = std::vector<std::pair<size_t, u64>>;
Bytes ReplayLosing(const std::vector<Bytes>& before, size_t n, const Lost& lost)
{
    Bytes file = before[n];
    for (const auto& [step, block] : lost) {
        const Bytes& then = before[step];
        for (u64 at = block * kBlock; at < (block + 1) * kBlock && at < file.size(); ++at)
            file[at] = at < then.size() ? then[at] : 0;
    }
    return file;
}

size_t MapWrite(const std::vector<Step>& steps)
{
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == Kind::kWrite && steps[i].bytes.size() >= 48 &&
            std::memcmp(steps[i].bytes.data() + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0)
            return i;
    return steps.size();
}

// A writer's recorded steps on `base`, and what the file opens as before
// them and after them all.
struct Written {
    Bytes base;
    std::vector<Step> steps;
    Look before, after;
};

// The repair of `killed`, recorded.
void RecordRepair(const TempPath& path, const Bytes& killed, Written& w)
{
    ct::writeAll(path.a(), killed);
    w.base = killed;
    w.before = LookAt(path);
    {
        const Recording rec(Syncs::kRecorded);
        CKzFileChunker::SRepairReport report;
        Repair(path, report);
    }
    w.steps = g_steps;
    w.after = LookAt(path);
}

struct Writer {
    const char* what;
    std::function<void(const TempPath&, Written&)> record;
};

// A write-back of `set` on the file at path, recorded.
void RecordWriteBackOn(const TempPath& path, const Tags& set, Written& w)
{
    w.base = ct::readAll(path.a());
    w.before = LookAt(path);
    RecordWriteBack(path, set, w.steps, Syncs::kRecorded);
    w.after = LookAt(path);
}

// The file a write-back of `set` on a new file leaves killed after `steps`
// of its steps past its map's first write (and `part` bytes of the next).
Bytes KilledWriteBack(const TempPath& path, const Tags& set, size_t steps, size_t part = 0)
{
    WriteFile(path, Spec());
    const Bytes base = ct::readAll(path.a());
    std::vector<Step> wb;
    RecordWriteBack(path, set, wb, Syncs::kRecorded);
    const size_t m = MapWrite(wb);
    if (m + steps >= wb.size()) {
        ADD_FAILURE() << "no map written";
        return base;
    }
    return Replay(base, wb, m + steps, part ? wb[m + steps].bytes.size() / 2 + 1 : 0);
}

// The steps of an acquisition of a new file at path.
std::vector<Step> Acquisition(const TempPath& path)
{
    const Recording rec(Syncs::kRecorded);
    WriteFile(path, Spec());
    return g_steps;
}

std::vector<Writer> Writers()
{
    const Tags set{{L"New", Bytes{5}}, {L"Tag1", Bytes(3000, 1)}};
    const Tags several{{L"A", Bytes{1}}, {L"B", Filled(9000, 3)}, {L"C", Bytes(100, 2)}, {L"Tag1", Bytes{2}}};
    return {
        {"a write-back whose map is several blocks",
         [set](const TempPath& path, Written& w) {
             WriteFile(path, Spec());
             RecordWriteBackOn(path, set, w);
         }},
        {"a write-back of several tags, one of several blocks",
         [several](const TempPath& path, Written& w) {
             WriteFile(path, Spec());
             RecordWriteBackOn(path, several, w);
         }},
        {"a write-back over the tail of one killed before its map",
         [set](const TempPath& path, Written& w) {
             ct::writeAll(path.a(), KilledWriteBack(path, set, 0));
             RecordWriteBackOn(path, {{L"Other", Bytes(5000, 4)}, {L"Tag1", Bytes{9}}}, w);
         }},
        {"the repair of a write-back killed before its map",
         [set](const TempPath& path, Written& w) { RecordRepair(path, KilledWriteBack(path, set, 0), w); }},
        {"the repair of a write-back killed inside its map's write",
         [set](const TempPath& path, Written& w) { RecordRepair(path, KilledWriteBack(path, set, 0, 1), w); }},
        {"the repair of a write-back killed after its map's write, before its magic",
         [set](const TempPath& path, Written& w) { RecordRepair(path, KilledWriteBack(path, set, 1), w); }},
        {"the repair of an acquisition killed before its map",
         [](const TempPath& path, Written& w) {
             const std::vector<Step> acq = Acquisition(path);
             RecordRepair(path, Replay({}, acq, MapWrite(acq)), w);
         }},
        {"the repair of an acquisition killed inside its last frame's write",
         [](const TempPath& path, Written& w) {
             const std::vector<Step> acq = Acquisition(path);
             // The last write of more than a block before the map: a frame.
             size_t last = acq.size();
             for (size_t i = 0; i < MapWrite(acq); ++i)
                 if (acq[i].kind == Kind::kWrite && acq[i].bytes.size() > kBlock) last = i;
             ASSERT_LT(last, acq.size());
             RecordRepair(path, Replay({}, acq, last, acq[last].bytes.size() / 2 + 1), w);
         }},
    };
}

// What went wrong with the file at path (empty: nothing): it opens as one
// of the states given; one repair loses nothing that open showed; a second
// writes nothing.
std::string Judge(const TempPath& path, const Written& w)
{
    const Look seen = LookAt(path);
    if (!(seen == w.before) && !(seen == w.after)) return "opens as neither state";
    CKzFileChunker::SRepairReport first;
    const int r1 = Repair(path, first);
    const Look repaired = LookAt(path);
    if (!repaired.open) return "the repair (" + std::to_string(r1) + ") left a file that does not open";
    if (seen.open) {
        if (repaired.tags != seen.tags) return "the repair (" + std::to_string(r1) + ") changed the tags";
        for (u32 f = 0; f < kFrames; ++f)
            if (seen.frames[f] && !repaired.frames[f])
                return "the repair (" + std::to_string(r1) + ") lost frame " + std::to_string(f);
    } else if (!(repaired == w.after)) {
        return "the repair (" + std::to_string(r1) + ") left other than the repair files";
    }
    const Bytes once = ct::readAll(path.a());
    CKzFileChunker::SRepairReport second;
    const int r2 = Repair(path, second);
    if (ct::readAll(path.a()) != once) return "the second repair (" + std::to_string(r2) + ") wrote";
    if (second.bWritten) return "the second repair (" + std::to_string(r2) + ") tells a map written";
    // A file a repair made comes clean: nothing to repair (exit 0), also
    // where the first run left chunks out.
    if (!(r2 == KZ_ERR_FAILED && second.bMapRight)) return "the second repair gave " + std::to_string(r2);
    return "";
}

TEST(RepairPowerLoss, ABlockLostWithItsOldBytesOpensAsBeforeOrAfterAndTheSecondRepairWritesNothing)
{
    const NoSyncs noSyncs;
    size_t total = 0, oldBytes = 0;  // states, and those with a block lost that held bytes
    for (const Writer& writer : Writers()) {
        SCOPED_TRACE(writer.what);
        TempPath path("written.vt5");
        Written w;
        ASSERT_NO_FATAL_FAILURE(writer.record(path, w));
        ASSERT_TRUE(w.after.open);
        ASSERT_GT(std::count_if(w.steps.begin(), w.steps.end(), [](const Step& s) { return s.kind == Kind::kSync; }),
                  1);
        // The file before each step. A cut of the file reaches the disk
        // before any write past it (a write-back syncs its cut first; a
        // cut lost is the last test's): where a writer cuts the file and
        // writes past the cut, those blocks come back as zeros, never as
        // the bytes cut off.
        std::vector<Bytes> before{w.base};
        for (const Step& s : w.steps) before.push_back(Replay(before.back(), {s}, 1));
        size_t states = 0;
        TempPath cut("lost.vt5");
        for (size_t n = 0; n <= w.steps.size(); ++n) {
            // Every block of every write since the last sync before the
            // boundary, lost from that write on: each, and each two of
            // different blocks.
            std::vector<std::pair<size_t, u64>> since;
            for (size_t i = n; i-- > 0 && w.steps[i].kind != Kind::kSync;) {
                const Step& s = w.steps[i];
                if (s.kind != Kind::kWrite || s.bytes.empty()) continue;
                for (u64 b = s.offset / kBlock; b <= (s.offset + s.bytes.size() - 1) / kBlock; ++b)
                    since.push_back({i, b});
            }
            std::vector<Lost> lost{{}};
            for (size_t i = 0; i < since.size(); ++i) {
                lost.push_back({since[i]});
                for (size_t j = i + 1; j < since.size(); ++j)
                    if (since[j].second != since[i].second) lost.push_back({since[i], since[j]});
            }
            for (const Lost& gone : lost) {
                ct::writeAll(cut.a(), ReplayLosing(before, n, gone));
                ++states;
                for (const auto& [step, block] : gone) {
                    const Bytes& then = before[step];
                    const auto from = then.begin() + (std::ptrdiff_t)std::min<u64>(then.size(), block * kBlock);
                    const auto to = then.begin() + (std::ptrdiff_t)std::min<u64>(then.size(), (block + 1) * kBlock);
                    if (std::any_of(from, to, [](unsigned char c) { return c != 0; })) {
                        ++oldBytes;
                        break;
                    }
                }
                const std::string wrong = Judge(cut, w);
                if (!wrong.empty()) {
                    testing::Message m;
                    for (const auto& [step, block] : gone) m << " block " << block << " of step " << step;
                    ADD_FAILURE() << "after step " << n << " of " << w.steps.size() << ", lost:" << m << ": "
                                  << wrong;
                    return;
                }
            }
        }
        EXPECT_GT(states, w.steps.size());
        total += states;
    }
    EXPECT_GT(oldBytes, 0u);
    RecordProperty("states", std::to_string(total));
    RecordProperty("withOldBytes", std::to_string(oldBytes));
}

// The chunks a file's map names, each with the bytes it reads (empty
// where the file does not open as a container).
using Chunks = std::map<std::string, Bytes>;
Chunks ChunksOf(const TempPath& path)
{
    Chunks chunks;
    CKzFileChunker c;
    CKzStringA version;
    if (c.Initialize_File(path.w(), true, false, version) == KZ_OK) {
        std::vector<std::string> names;
        c.GetChunkNamesByPrefix("", names);
        for (const std::string& name : names) chunks[name] = ct::chunkBytes(c, name.c_str());
    }
    c.Finalize();
    return chunks;
}

// The names two sets of chunks differ in, for a failure's message.
std::string Differ(const Chunks& want, const Chunks& got)
{
    std::string out;
    for (const auto& [name, bytes] : want)
        if (!got.count(name) || got.at(name) != bytes) out += " \"" + name + "\"";
    for (const auto& [name, bytes] : got)
        if (!want.count(name)) out += " \"" + name + "\"";
    return out.empty() ? out : ":" + out;
}

// The repair command on path, what it says written to `said`: its exit
// code (-1 where it did not exit).
int RepairCommand(const TempPath& path, const TempPath& said)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (!freopen(said.a().c_str(), "w", stdout) || dup2(fileno(stdout), 2) < 0) _exit(126);
        execl(VT5_REPAIR_COMMAND_PATH, VT5_REPAIR_COMMAND_PATH, path.a().c_str(), (char*)nullptr);
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The states the steps of a writer leave where it is stopped: after each
// step, each write cut at each 512 bytes of it, and each block of the
// writes since the last sync lost (holding what it held before).
std::vector<std::pair<std::string, Bytes>> StoppedStates(const Written& w)
{
    std::vector<Bytes> before{w.base};
    for (const Step& s : w.steps) before.push_back(Replay(before.back(), {s}, 1));
    std::vector<std::pair<std::string, Bytes>> states;
    for (size_t n = 0; n <= w.steps.size(); ++n) {
        const std::string after = "after step " + std::to_string(n) + " of " + std::to_string(w.steps.size());
        states.push_back({after, before[n]});
        if (n < w.steps.size() && w.steps[n].kind == Kind::kWrite)
            for (size_t part = 512; part < w.steps[n].bytes.size() + 416; part += 512) {
                // (also 96 bytes before its end: inside a map's mark)
                const size_t cut = std::min(part, w.steps[n].bytes.size() - 96);
                if (cut > 0 && cut < w.steps[n].bytes.size() && (part == 512 || cut != part - 512))
                    states.push_back({after + ", the next write cut after " + std::to_string(cut) + " bytes",
                                      Replay(before[n], {w.steps[n]}, 0, cut)});
            }
        for (size_t i = n; i-- > 0 && w.steps[i].kind != Kind::kSync;) {
            const Step& s = w.steps[i];
            if (s.kind != Kind::kWrite || s.bytes.empty()) continue;
            for (u64 b = s.offset / kBlock; b <= (s.offset + s.bytes.size() - 1) / kBlock; ++b)
                states.push_back({after + ", block " + std::to_string(b) + " of step " + std::to_string(i) + " lost",
                                  ReplayLosing(before, n, {{i, b}})});
        }
    }
    return states;
}

// A write-back killed before its map, and its repair stopped at any of its
// own writes (cut, or a block since its last sync lost): the next run
// finishes what the stopped one began and ends as the undisturbed repair
// does, the tags the write-back never finished left out. A run that took
// the killed write-back's chunks (a map of its own cut past the end, which
// the chain steps over) for tags set after the list, or the later copy of
// a tag for the newest, gave a state no close acknowledged.
TEST(RepairPowerLoss, ARepairStoppedOverAKilledWriteBackEndsAsTheUndisturbedOne)
{
    const NoSyncs noSyncs;
    struct Shape {
        const char* what;
        Tags before, set;
    };
    const Tags ab{{L"A", Bytes(100, 1)}, {L"B", Bytes{2}}};
    const Shape shapes[] = {
        {"A 100 -> 300 B, new tags C and D", ab,
         {{L"A", Bytes(300, 3)}, {L"C", Bytes(40, 4)}, {L"D", Bytes(50, 5)}}},
        {"a new tag of several blocks", ab, {{L"C", Filled(9000, 6)}}},
        {"A of several blocks", ab, {{L"A", Filled(9000, 7)}, {L"D", Bytes{8}}}},
    };
    size_t total = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        TempPath path("killed.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = shape.before;
        WriteFile(path, spec);
        const Bytes base = ct::readAll(path.a());
        std::vector<Step> wb;
        ASSERT_NO_FATAL_FAILURE(RecordWriteBack(path, shape.set, wb, Syncs::kRecorded));
        Written w;
        ASSERT_NO_FATAL_FAILURE(RecordRepair(path, Replay(base, wb, MapWrite(wb)), w));
        ASSERT_TRUE(w.after.open);
        ASSERT_EQ(w.after.tags, shape.before);
        const Chunks want = ChunksOf(path);
        TempPath stopped("stopped.vt5");
        for (const auto& [where, file] : StoppedStates(w)) {
            ct::writeAll(stopped.a(), file);
            ++total;
            CKzFileChunker::SRepairReport report;
            const int r = Repair(stopped, report);
            const Look seen = LookAt(stopped);
            if (seen.tags != shape.before || ChunksOf(stopped) != want) {
                ADD_FAILURE() << where << ": the next run (" << r << ") ends "
                              << (seen.tags != shape.before ? "with other tags" : "with other chunks")
                              << " than the undisturbed repair" << Differ(want, ChunksOf(stopped));
                break;
            }
            // And it comes clean: a run after it writes nothing.
            const Bytes once = ct::readAll(stopped.a());
            CKzFileChunker::SRepairReport again;
            const int r2 = Repair(stopped, again);
            if (ct::readAll(stopped.a()) != once || !(r2 == KZ_ERR_FAILED && again.bMapRight)) {
                ADD_FAILURE() << where << ": the run after the next (" << r2 << ") "
                              << (ct::readAll(stopped.a()) != once ? "wrote" : "did not come clean");
                break;
            }
        }
    }
    RecordProperty("states", std::to_string(total));
}

// A write-back killed before its sync leaves its chunks after the file's
// map; the next write-back cuts them off and writes its own where they
// were. A power loss before that write-back's next sync keeps any mix of
// the blocks it wrote since its last sync (a block not kept holds what it
// held then), and undoes its cut where no sync followed the cut: the
// blocks not kept then hold the killed write-back's bytes, and its chunks
// past the new ones are there again. The open gives a state a close
// acknowledged (the old map's, or the second write-back's once its map
// went out) or refuses; the repair gives the state the open gave, or one
// a close acknowledged where it refused. A cut not synced before the
// chunks after it once left the second write-back's chunks beside the
// killed one's, which the repair filed beside the old tags.
TEST(RepairPowerLoss, APowerLossInsideASecondWriteBackRepairsToAStateACloseAcknowledged)
{
    const NoSyncs noSyncs;
    struct Shape {
        const char* what;
        Tags killed, second;  // what the killed write-back sets, and the next
    };
    const Tags ab{{L"A", Bytes(100, 1)}, {L"B", Bytes{2}}};
    const Tags ea{{L"E", Bytes(60, 5)}, {L"A", Bytes(200, 6)}};
    const Shape shapes[] = {
        {"killed: A -> 300, C and D; next: E, A -> 200",
         {{L"A", Bytes(300, 3)}, {L"C", Bytes(40, 4)}, {L"D", Bytes(50, 5)}},
         ea},
        {"killed: A of several blocks; next: E, A -> 200", {{L"A", Filled(9000, 9)}}, ea},
        {"killed: C; next: a tag of two blocks, A -> 200",
         {{L"C", Bytes(300, 3)}},
         {{L"E", Filled(6000, 10)}, {L"A", Bytes(200, 6)}}},
    };
    size_t total = 0, cutsLost = 0;
    // Each shape stops at its first state that fails.
    const auto run = [&](const Shape& shape) {
        SCOPED_TRACE(shape.what);
        TempPath path("second.vt5");
        FileSpec spec;
        spec.attrs = kAttrs;
        spec.tags = ab;
        WriteFile(path, spec);
        const Bytes base = ct::readAll(path.a());
        std::vector<Step> first;
        ASSERT_NO_FATAL_FAILURE(RecordWriteBack(path, shape.killed, first, Syncs::kRecorded));
        const auto sync = std::find_if(first.begin(), first.end(), [](const Step& s) { return s.kind == Kind::kSync; });
        ASSERT_NE(sync, first.end());
        ct::writeAll(path.a(), Replay(base, first, (size_t)(sync - first.begin())));
        Written w;
        ASSERT_NO_FATAL_FAILURE(RecordWriteBackOn(path, shape.second, w));
        ASSERT_EQ(w.before.tags, ab);
        ASSERT_EQ(w.after.tags, With(ab, shape.second));
        const std::vector<Step>& steps = w.steps;
        const size_t map = MapWrite(steps);
        ASSERT_LT(map, steps.size());
        // The file before each step, with the cuts kept, and with every cut
        // since the last sync undone (the file only grows).
        std::vector<Bytes> kept{w.base}, undone{w.base};
        for (size_t i = 0; i < steps.size(); ++i) {
            kept.push_back(Replay(kept.back(), {steps[i]}, 1));
            Step grow = steps[i];
            if (grow.kind == Kind::kLength) grow.offset = std::max<u64>(grow.offset, undone.back().size());
            undone.push_back(steps[i].kind == Kind::kSync ? kept.back() : Replay(undone.back(), {grow}, 1));
        }
        TempPath lost("second_lost.vt5"), said("second_said.txt");
        std::set<Bytes> files;
        // What went wrong with the file at `lost` (empty: nothing). The
        // second write-back's state is a close's once its map went out.
        const auto judge = [&](bool mapOut) -> std::string {
            const auto acknowledged = [&](const Tags& tags) {
                return tags == w.before.tags || (mapOut && tags == w.after.tags);
            };
            const Look seen = LookAt(lost);
            if (seen.open && !acknowledged(seen.tags)) return "opens with a state no close acknowledged";
            const std::string r = "the repair (" + std::to_string(RepairCommand(lost, said)) + ") ";
            const Look repaired = LookAt(lost);
            if (!repaired.open) return r + "left a file that does not open";
            if (seen.open && repaired.tags != seen.tags) return r + "gives other tags than the open showed";
            if (!acknowledged(repaired.tags)) return r + "gives a state no close acknowledged";
            if (!std::all_of(repaired.frames.begin(), repaired.frames.end(), [](bool f) { return f; }))
                return r + "lost a frame";
            return "";
        };
        for (size_t n = 0; n <= steps.size(); ++n) {
            // The blocks written since the last sync, each with the step
            // that first wrote it; whether a cut since then was lost.
            std::map<u64, size_t> since;
            bool cut = false;
            for (size_t i = n; i-- > 0 && steps[i].kind != Kind::kSync;) {
                const Step& s = steps[i];
                if (s.kind == Kind::kLength && s.offset < kept[i].size()) cut = true;
                if (s.kind != Kind::kWrite || s.bytes.empty()) continue;
                for (u64 b = s.offset / kBlock; b <= (s.offset + s.bytes.size() - 1) / kBlock; ++b) since[b] = i;
            }
            const std::vector<std::pair<u64, size_t>> blocks(since.begin(), since.end());
            ASSERT_LE(blocks.size(), 10u) << "after step " << n;
            for (int cutLost = 0; cutLost <= int(cut); ++cutLost) {
                const std::vector<Bytes>& before = cutLost ? undone : kept;
                for (u32 mask = 0; mask < (1u << blocks.size()); ++mask) {
                    // Bit i set: block i did not reach the disk.
                    Bytes file = before[n];
                    testing::Message gone;
                    for (size_t i = 0; i < blocks.size(); ++i) {
                        if (!(mask & (1u << i))) continue;
                        const auto [block, step] = blocks[i];
                        const Bytes& then = before[step];
                        for (u64 at = block * kBlock; at < (block + 1) * kBlock && at < file.size(); ++at)
                            file[at] = at < then.size() ? then[at] : 0;
                        gone << " " << block;
                    }
                    cutsLost += (size_t)cutLost;
                    // Each file once (many mixes leave the same bytes).
                    if (!files.insert(file).second) continue;
                    ct::writeAll(lost.a(), file);
                    ++total;
                    const std::string wrong = judge(n > map);
                    if (!wrong.empty()) {
                        const Bytes told = ct::readAll(said.a());
                        ADD_FAILURE() << "after step " << n << " of " << steps.size()
                                      << (cutLost ? ", the cut lost" : "") << ", blocks lost:" << gone << ": "
                                      << wrong << "\n"
                                      << std::string(told.begin(), told.end());
                        return;
                    }
                }
            }
        }
    };
    for (const Shape& shape : shapes) run(shape);
    EXPECT_GT(cutsLost, 0u);
    RecordProperty("states", std::to_string(total));
}

}  // namespace

}  // namespace repair_power_loss_test
