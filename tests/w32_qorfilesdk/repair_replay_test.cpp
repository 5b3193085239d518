// The repair command stopped at any of its own writes over a file whose
// chunk headers claim past its end, or that a write-back killed before its
// map left: killed after each call, or a power loss that keeps any mix of
// the blocks it wrote since its last sync (a block not kept holds what it
// held before; the file's growth kept or not). The next run ends as the
// undisturbed repair does: the same tags read, the same chunks with the
// same bytes, every byte of the file that repair kept still as it was, the
// same exit (or, where the stopped run had finished, nothing to repair);
// and a run after it writes nothing
// (and exits as the undisturbed one where that wrote nothing). A repair
// that marked a claim and was killed before its map once left a file the
// next run took the mark of for a writer's leftovers, writing its map over
// the bytes the first run kept; over a damaged list length it left the
// write-back's tag out, or never came clean. Over Second's length raised
// inside the write-back's own chunks, a power loss that kept the growth of
// the repair's map's one write and took its block left zeros after the
// write-back's map, which the next run took for a write-back cut short.
// The repair's writes are recorded in this process: the library's repair
// with the chunks the command added (its mended tag list) handed in, which
// writes byte for byte what the command wrote.
#include "handle_test_support.h"
#include "repair_claim_support.h"
#include "repair_command_support.h"
#include "writeback_replay_support.h"

#include "vt5file/CKzFileChunker.h"
#include "w32_qorfilesdk/QorFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace repair_replay_test {
using namespace ht;
using namespace repair_cmd;
using namespace repair_claim;
namespace wr = writeback_replay;
namespace {

constexpr uint64_t kBlock = 4096;
// Under the sanitizers a fixed sample of the stopped states runs: every
// kStateEvery-th of each shape, counted from the first, the same on every run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStateEvery = 3;
#else
constexpr size_t kStateEvery = 1;
#endif
const std::string kList = "CustomData|QorApi_CustomData!";

// A damaged file to repair, and how it was made.
struct Shape {
    const char* what;
    bool noMap;       // tags A, B, C set on the write handle, no write-back: the copy keeps no map
    size_t second;    // otherwise: the write-back's tag Second, of this many bytes
    uint64_t cut;     // the copy cut this far into the chunk (Second's; B's with noMap); 0: not cut
    bool list;        // the newest list's data length raised (else Second's)
    uint64_t raised;  // by this much (0: not)
    // The write-back of Second killed before its map (nothing cut or
    // raised): its chunks no part of the file.
    bool killed = false;
};

// The damaged file of a shape at path.
void MakeShape(const std::string& path, const Shape& s)
{
    if (s.noMap) {
        ASSERT_NO_FATAL_FAILURE(WriteClosedWithTags(path));
    } else if (s.killed) {
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        const Bytes base = ReadAll(path);
        std::vector<wr::Step> steps;
        {
            const wr::Recording rec;
            ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(s.second)));
            steps = wr::g_steps;
        }
        const auto map = std::find_if(steps.begin(), steps.end(), [](const wr::Step& st) {
            return st.kind == wr::Kind::kWrite && st.bytes.size() >= 48 &&
                   std::memcmp(st.bytes.data() + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0;
        });
        ASSERT_NE(map, steps.end());
        WriteAll(path, wr::Replay(base, steps, (size_t)(map - steps.begin())));
        return;
    } else {
        ASSERT_NO_FATAL_FAILURE(WriteTagged(path));
        ASSERT_NO_FATAL_FAILURE(WriteBackTag(path, L"Second", Value(s.second)));
    }
    Bytes f = ReadAll(path);
    const Link chunk = LastNamed(f, s.noMap ? "CustomData|B!" : "CustomData|Second!");
    const Link damaged = s.list ? LastNamed(f, kList) : chunk;
    ASSERT_NE(damaged.at, 0u);
    if (s.cut) f.resize(damaged.at + s.cut);
    if (s.raised) RaiseDataLength(f, damaged.at, s.raised);
    WriteAll(path, f);
}

// The chunks a file's map names, each with the bytes it reads (none where
// the file does not open as a container).
std::map<std::string, Bytes> ChunksOf(const std::string& path)
{
    std::map<std::string, Bytes> chunks;
    CKzFileChunker c;
    CKzStringA version;
    if (c.Initialize_File(W(path).c_str(), true, false, version) == KZ_OK) {
        std::vector<std::string> names;
        c.GetChunkNamesByPrefix("", names);
        for (const std::string& name : names) chunks[name] = ct::chunkBytes(c, name.c_str());
    }
    c.Finalize();
    return chunks;
}

// A chunk the command added: its name (with its "!") and data.
struct Added {
    std::string name;
    Bytes data;
};

// The chunks the repaired file `after` holds past the damaged file's end
// (`before` bytes), but for maps: what the command handed the repair.
std::vector<Added> AddedChunks(const Bytes& after, uint64_t before)
{
    std::vector<Added> added;
    for (const Link& l : Chain(after, true)) {
        if (l.at < before || l.name == "VT5 FILEMAP SIGNATURE NAME 0001!") continue;
        uint32_t field = 0;
        std::memcpy(&field, after.data() + l.at + 4, 4);
        added.push_back({l.name, Bytes(after.begin() + (std::ptrdiff_t)(l.at + 16 + field),
                                       after.begin() + (std::ptrdiff_t)l.end)});
    }
    return added;
}

int AddChunk(SKzChunkHeader&, CKzStringA& name, CKzByteArray& data, void* user)
{
    const auto& added = *static_cast<const std::vector<Added>*>(user);
    const char* asked = name.GetString();
    constexpr char kAdd[] = "##ADD_NEW_CHUNKS##";
    if (!asked || std::strncmp(asked, kAdd, sizeof kAdd - 1) != 0) return KZ_OK;
    const size_t n = (size_t)std::atoi(asked + sizeof kAdd - 1);
    if (n >= added.size()) return KZ_ERR_TRUNCATED;
    data.SetData(added[n].data.data(), added[n].data.size(), CKzByteArray::eModeOpReplace,
                 CKzByteArray::eModeAllocExact);
    name = added[n].name.c_str();
    return KZ_OK;
}

CKzFileChunker::SRepairReport::EChunkFnUse AskOnly(const CKzFileChunker::SRepairReport&, void*)
{
    return CKzFileChunker::SRepairReport::eAskOnly;
}

// The repair's own steps on the file at path, handed `added`.
std::vector<wr::Step> RecordRepair(const std::string& path, std::vector<Added>& added)
{
    const wr::Recording rec(wr::Syncs::kRecorded);
    CKzFileChunker c;
    CKzStringA version;
    const int opened = c.Initialize_File(W(path).c_str(), true, false, version);
    if (opened == KZ_OK || (opened == KZ_ERR_NOT_FOUND && c.IsMapMissing())) {
        CKzFileChunker::SRepairReport report;
        report.pfnPlanned = &AskOnly;
        c.CreateMissingChunkMap(added.empty() ? nullptr : &AddChunk, &added, nullptr, &report);
    }
    c.Finalize();
    return wr::g_steps;
}

// The files a repair stopped in its steps leaves: after each step; and at
// each step, each mix of the blocks written since the last sync not kept
// (each holding what it held when first written then), with the file's
// length as it was then or as it was at the last sync.
std::vector<std::pair<std::string, Bytes>> StoppedStates(const Bytes& base, const std::vector<wr::Step>& steps)
{
    std::vector<Bytes> before{base};
    for (const wr::Step& s : steps) before.push_back(wr::Replay(before.back(), {s}, 1));
    std::vector<std::pair<std::string, Bytes>> states;
    std::set<Bytes> seen;
    for (size_t n = 0; n <= steps.size(); ++n) {
        size_t synced = n;
        std::map<uint64_t, size_t> since;  // block -> the step that first wrote it
        for (size_t i = n; i-- > 0 && steps[i].kind != wr::Kind::kSync;) {
            synced = i;
            const wr::Step& s = steps[i];
            if (s.kind != wr::Kind::kWrite || s.bytes.empty()) continue;
            for (uint64_t b = s.offset / kBlock; b <= (s.offset + s.bytes.size() - 1) / kBlock; ++b) since[b] = i;
        }
        const std::vector<std::pair<uint64_t, size_t>> blocks(since.begin(), since.end());
        if (blocks.size() > 10) {
            ADD_FAILURE() << "after step " << n << ": " << blocks.size() << " blocks since the last sync";
            return states;
        }
        const std::set<uint64_t> lengths{before[n].size(), before[synced].size()};
        for (const uint64_t length : lengths)
            for (uint32_t mask = 0; mask < (1u << blocks.size()); ++mask) {
                Bytes file = before[n];
                std::string what = "after step " + std::to_string(n) + " of " + std::to_string(steps.size());
                if (length != file.size()) what += ", its length as at the last sync";
                for (size_t k = 0; k < blocks.size(); ++k) {
                    if (!(mask & (1u << k))) continue;
                    const auto [block, step] = blocks[k];
                    const Bytes& then = before[step];
                    for (uint64_t at = block * kBlock; at < (block + 1) * kBlock && at < file.size(); ++at)
                        file[at] = at < then.size() ? then[at] : 0;
                    what += ", block " + std::to_string(block) + " lost";
                }
                file.resize(length, 0);
                if (seen.insert(file).second) states.push_back({what, file});
            }
    }
    return states;
}

// Every byte of the damaged file the undisturbed repair kept (it may cut
// off, or write over, what a killed writer left after the last complete
// chunk) is in `after` as it was.
bool KeepsAsItKept(const Bytes& damaged, const Bytes& repaired, const Bytes& after)
{
    for (size_t at = 0; at < damaged.size() && at < repaired.size(); ++at)
        if (repaired[at] == damaged[at] && (at >= after.size() || after[at] != damaged[at])) return false;
    return true;
}

TEST(RepairReplay, ARepairStoppedAtAnyOfItsWritesEndsAsTheUndisturbedOne)
{
    const wr::NoSyncs noSyncs;
    const Shape shapes[] = {
        {"a copy cut 2,000 B into Second (20,000 B), an older map kept", false, 20000, 2000, false, 0},
        {"a copy cut 2,000 B into Second (5,000 B), an older map kept", false, 5000, 2000, false, 0},
        {"a copy cut 30,000 B into B (70,000 B), no map left", true, 0, 30000, false, 0},
        {"Second's data length 8,000 B more", false, 5000, 0, false, 8000},
        {"Second's data length 1 MiB more", false, 5000, 0, false, 1u << 20},
        {"the newest list's data length 8,000 B more", false, 12, 0, true, 8000},
        {"the newest list's data length 1 MiB more", false, 12, 0, true, 1u << 20},
        {"a write-back of Second (20,000 B) killed before its map", false, 20000, 0, false, 0, true},
        {"a write-back of Second (12 B) killed before its map", false, 12, 0, false, 0, true},
    };
    size_t total = 0, identical = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string path = TempName("replay");
        ASSERT_NO_FATAL_FAILURE(MakeShape(path, shape));
        const Bytes damaged = ReadAll(path);

        // Undisturbed.
        const Outcome undisturbed = RunRepair({path});
        const Bytes repaired = ReadAll(path);
        const auto tags = TagsRead(path);
        const auto chunks = ChunksOf(path);
        ASSERT_FALSE(chunks.empty()) << undisturbed.out;

        // The same writes, recorded.
        std::vector<Added> added = AddedChunks(repaired, damaged.size());
        WriteAll(path, damaged);
        const std::vector<wr::Step> steps = RecordRepair(path, added);
        ASSERT_TRUE(ReadAll(path) == repaired) << "the recorded repair wrote other than the command";

        const std::string stopped = TempName("replay_stopped");
        size_t state = 0;
        for (const auto& [where, file] : StoppedStates(damaged, steps)) {
            if (state++ % kStateEvery != 0) continue;
            ++total;
            WriteAll(stopped, file);
            const Outcome next = RunRepair({stopped});
            const Bytes after = ReadAll(stopped);
            std::string wrong;
            const bool clean = next.exitCode == 0 && next.out.find("nothing to repair") != std::string::npos;
            if (next.exitCode != undisturbed.exitCode && !clean)
                wrong = "exits " + std::to_string(next.exitCode) + ", the undisturbed repair " +
                        std::to_string(undisturbed.exitCode);
            else if (!KeepsAsItKept(damaged, repaired, after))
                wrong = "does not keep the bytes the undisturbed repair keeps";
            else if (TagsRead(stopped) != tags)
                wrong = "ends with other tags";
            else if (ChunksOf(stopped) != chunks)
                wrong = "ends with other chunks";
            if (wrong.empty()) {
                identical += after == repaired;
                const Outcome again = RunRepair({stopped});
                if (ReadAll(stopped) != after)
                    wrong = "is followed by a run that writes:\n" + again.out;
                else if (repaired == damaged ? again.exitCode != undisturbed.exitCode
                                             : again.exitCode != 0 ||
                                                   again.out.find("nothing to repair") == std::string::npos)
                    wrong = "is followed by a run that exits " + std::to_string(again.exitCode);
            }
            if (!wrong.empty()) {
                ADD_FAILURE() << where << ": the next run " << wrong << "\n" << next.out << next.err;
                break;
            }
        }
    }
    RecordProperty("states", std::to_string(total));
    RecordProperty("identical", std::to_string(identical));
}

}  // namespace
}  // namespace repair_replay_test
