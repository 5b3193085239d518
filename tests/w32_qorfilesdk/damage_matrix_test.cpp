// One generated matrix over a small file's history: an acquisition through
// the C interface (tags set before the first frame and after the last),
// then tag write-backs (new tags, a tag of several blocks, a tag set again
// so that its older chunk stays behind, superseded). The state each close
// acknowledged is recorded. Every chunk on the chain of headers (the
// signature, the description, frames, tags, superseded copies, lists, every
// map) is damaged in each role it takes in the history (a newest or an
// older map or list, a tag's copy read or superseded), every way a header
// can be (its magic, its name's last byte, its name field's length, its
// data length one more, one less, one block less and past the end, its
// first 16 bytes and its block zeroed), and the file is cut at the chunk's
// start and inside it; the file of each step is a case undamaged too. Each
// case is opened alone; beside a write-back held before each of its calls
// in turn, then as the write-back killed there leaves it, and written back
// into again; it is repaired with the repair command as a host runs it
// (again where the first run wrote), and salvaged.
//
// What may be seen is said once, in Allowed() (for the repair,
// Acknowledged()): the newest state the file acknowledged (the damaged
// chunk reading no bytes or a code), an older state only for a file cut
// short after that state's map or whose newest map is zeros (what a
// cut-short write leaves), and a refusal only of a kind the refusal table
// lists with its reason. Whatever else is seen is a deviation; the test
// carries the one list of deviations known today, by case kind with a
// reason each, and fails both for a deviation the list does not hold and
// for a case of a listed kind that no longer deviates.
#include "capi_read_support.h"
#include "repair_command_support.h"
#include "writeback_replay_support.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vt5file/KzVT5Names.h"

namespace damage_matrix_test {

using capitest::Bytes;
using capitest::Tags;
using capitest::TempPath;
using writeback_replay::HeldWriteBack;
using writeback_replay::WriteBack;

namespace {

// Under the sanitizers a fixed sample of the cases runs: every kSampleEvery-th
// case of each test, counted from the first, the same on every run.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kSampleEvery = 17;
#else
constexpr size_t kSampleEvery = 1;
#endif
// The repair after a killed write-back, which runs the command at each of
// the write-back's calls, runs on every kKilledEvery-th case.
constexpr size_t kKilledEvery = 13 * kSampleEvery;

constexpr u32 kW = 24, kH = 8, kFrames = 3;
constexpr u64 kBlock = 4096;

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The samples of frame f of the acquisition.
Bytes FrameRows(u32 f)
{
    capitest::PatternPicture p(kW, kH);
    p.fill(70 + f);
    return p.rows();
}

// ---- the history -----------------------------------------------------------------

// The file after each step of its history and the state each step's close
// acknowledged (the frames are the same in every state).
struct History {
    std::vector<std::string> steps;  // "acq", "wb1", ...
    std::vector<Bytes> files;
    std::vector<Tags> states;
};

const History& TheHistory()
{
    static const History h = [] {
        History x;
        TempPath path("history.vt5");
        const Tags early{{L"Early", writeback_replay::Filled(40, 1)}},
            late{{L"Late", writeback_replay::Filled(5000, 2)}};
        const int w = Qor_FileOpenForWrite(path.w());
        EXPECT_NE(w, 0);
        for (const auto& [name, v] : early)
            EXPECT_EQ(Qor_FileSetCustomDataTag(w, name.c_str(), v.data(), (int)v.size()), 0);
        for (u32 f = 0; f < kFrames; ++f) {
            capitest::PatternPicture p(kW, kH);
            p.fill(70 + f);
            EXPECT_EQ(Qor_FileAppendImageData(w, &p.p, nullptr), 0);
        }
        for (const auto& [name, v] : late)
            EXPECT_EQ(Qor_FileSetCustomDataTag(w, name.c_str(), v.data(), (int)v.size()), 0);
        EXPECT_EQ(Qor_FileClose(w), 0);
        Tags state = writeback_replay::With(early, late);
        x.steps.push_back("acq");
        x.files.push_back(ct::readAll(path.a()));
        x.states.push_back(state);
        // New tags; a tag of three blocks; K2 set again beside a new tag, so
        // that K2's first chunk stays, superseded.
        const Tags writeBacks[] = {
            {{L"K1", Bytes(61, 0x41)}, {L"K2", Bytes(62, 0x42)}},
            {{L"K3", writeback_replay::Filled(10000, 3)}},
            {{L"K2", Bytes(72, 0x52)}, {L"K4", Bytes(64, 0x44)}},
        };
        for (const Tags& set : writeBacks) {
            EXPECT_EQ(WriteBack(path.w(), set), 0);
            state = writeback_replay::With(state, set);
            x.steps.push_back("wb" + std::to_string(x.steps.size()));
            x.files.push_back(ct::readAll(path.a()));
            x.states.push_back(state);
        }
        return x;
    }();
    return h;
}

const std::string kListChunk = vt5names::Custom(vt5names::kCustomData, L"QorApi_CustomData");

bool IsMap(const std::string& name) { return name == ct::kMapName; }

// The tag a chunk's name gives ("" for a chunk of no tag).
std::wstring TagOfChunk(const std::string& name)
{
    const std::string prefix = vt5names::kCustomData;
    if (name == kListChunk || name.compare(0, prefix.size(), prefix) != 0 || name.back() != '!') return L"";
    const std::string tag = name.substr(prefix.size(), name.size() - prefix.size() - 1);
    return std::wstring(tag.begin(), tag.end());
}

// The frame a chunk's name gives (-1 for a chunk of no frame).
int FrameOfChunk(const std::string& name)
{
    u32 f = 0;
    return vt5names::ParseIndexed(name, vt5names::kFrame, f) ? (int)f : -1;
}

// Where each step's map chunk ends in the file (the chunks of step j lie
// before it and after the map of step j - 1).
std::vector<u64> MapEnds()
{
    std::vector<u64> ends;
    for (const repair_cmd::Link& c : repair_cmd::Chain(TheHistory().files.back()))
        if (IsMap(c.name)) ends.push_back(c.end);
    return ends;
}

// The offset of the chunk each name reads in state j: the last chunk of that
// name on the chain before state j's map ends.
std::map<std::string, u64> ReadIn(size_t j)
{
    std::map<std::string, u64> at;
    const u64 end = MapEnds().at(j);
    for (const repair_cmd::Link& c : repair_cmd::Chain(TheHistory().files.back()))
        if (c.end <= end && !IsMap(c.name)) at[c.name] = c.at;
    return at;
}

// ---- the cases -------------------------------------------------------------------

struct Damage {
    const char* what;
    // Damages the chunk [at, end) of b; false where the damage does not
    // apply to it.
    std::function<bool(Bytes& b, u64 at, u64 end)> apply;
};

u64 DataLength(const Bytes& b, u64 at) { return ct::le64(b, at + 8); }
u32 NameField(const Bytes& b, u64 at) { return ct::le32(b, at + 4); }

const std::vector<Damage>& Damages()
{
    static const std::vector<Damage> d = {
        {"magic", [](Bytes& b, u64 at, u64) { return b[at] ^= 0xFF, true; }},
        {"name byte",  // the name's "!"
         [](Bytes& b, u64 at, u64) {
             u64 i = at + 16;
             while (i < at + 16 + NameField(b, at) && b[i] != '!') ++i;
             if (b[i] != '!') return false;
             b[i] = '#';
             return true;
         }},
        {"name length past the end", [](Bytes& b, u64 at, u64) { return b[at + 7] ^= 0x10, true; }},
        {"data length +1", [](Bytes& b, u64 at, u64) { return ct::set64(b, at + 8, DataLength(b, at) + 1), true; }},
        {"data length -1",
         [](Bytes& b, u64 at, u64) {
             return DataLength(b, at) > 0 && (ct::set64(b, at + 8, DataLength(b, at) - 1), true);
         }},
        {"data length one block less",
         [](Bytes& b, u64 at, u64) {
             return DataLength(b, at) > kBlock && (ct::set64(b, at + 8, DataLength(b, at) - kBlock), true);
         }},
        {"data length past the end", [](Bytes& b, u64 at, u64) { return b[at + 15] ^= 0x40, true; }},
        {"first 16 bytes zeroed",
         [](Bytes& b, u64 at, u64) { return std::fill(b.begin() + at, b.begin() + at + 16, 0), true; }},
        {"block zeroed",
         [](Bytes& b, u64 at, u64) {
             std::fill(b.begin() + at, b.begin() + std::min<u64>(at + kBlock, b.size()), 0);
             return true;
         }},
        {"cut at its start", [](Bytes& b, u64 at, u64) { return b.resize(at), true; }},
        {"cut inside", [](Bytes& b, u64 at, u64 end) { return b.resize(at + (end - at) / 2), true; }},
        // The file as its step left it (a case of each step, of no chunk).
        {"none", [](Bytes&, u64, u64) { return true; }},
    };
    return d;
}

bool IsCut(const std::string& damage) { return damage.compare(0, 4, "cut ") == 0; }

struct Case {
    size_t step = 0;    // the history step whose file is damaged
    std::string chunk;  // its kind: the write that wrote it and what it is
    std::string name;   // its name
    u64 at = 0, end = 0;
    std::string damage;
    size_t damageIndex = 0;
    u64 length = 0;  // the damaged file's
    // The damaged file (made when asked: the cases together would hold
    // some tens of MB, which every fork of a held write-back copies).
    Bytes File() const
    {
        Bytes b = TheHistory().files[step];
        Damages()[damageIndex].apply(b, at, end);
        return b;
    }
    std::string Key(const char* mode) const
    {
        return TheHistory().steps[step] + "|" + chunk + "|" + damage + "|" + mode;
    }
};

// What a chunk is, by its name and place: the write that wrote it ("acq",
// "wb1", ...) and its kind; a map or list is the newest of the file at `step`
// or an older one, a tag chunk the one that step's state reads or superseded.
std::string ChunkKind(const repair_cmd::Link& c, size_t step)
{
    const History& h = TheHistory();
    const std::vector<u64> ends = MapEnds();
    size_t write = 0;
    while (write < ends.size() && c.at >= ends[write]) ++write;
    const std::string by = h.steps.at(write) + " ";
    if (c.at == 0) return "signature";
    if (IsMap(c.name)) return by + (write == step ? "map (newest)" : "map");
    const bool read = ReadIn(step).at(c.name) == c.at;
    if (c.name == kListChunk) return by + (read ? "list" : "list (superseded)");
    if (!TagOfChunk(c.name).empty()) return by + "tag " + Narrow(TagOfChunk(c.name)) + (read ? "" : " (superseded)");
    if (FrameOfChunk(c.name) >= 0) return by + "frame";
    return by + c.name.substr(0, c.name.size() - 1) + (read ? "" : " (superseded)");
}

std::vector<Case> MakeCases()
{
    std::vector<Case> cases;
    const History& h = TheHistory();
    for (size_t step = 0; step < h.files.size(); ++step) {
        cases.push_back(Case{step, "none", "", 0, 0, "none", Damages().size() - 1, h.files[step].size()});
        for (const repair_cmd::Link& c : repair_cmd::Chain(h.files[step])) {
            // Each chunk in each of its roles (newest or older map or list,
            // the tag copy read or superseded), in the last file in which it
            // has that role: a chunk damaged in an earlier file of the same
            // role adds only less of the history after it (and a cut, not
            // even that).
            if (step + 1 < h.files.size() && ChunkKind(c, step) == ChunkKind(c, step + 1)) continue;
            for (size_t d = 0; d + 1 < Damages().size(); ++d) {
                Bytes b = h.files[step];
                if (Damages()[d].apply(b, c.at, c.end))
                    cases.push_back(
                        Case{step, ChunkKind(c, step), c.name, c.at, c.end, Damages()[d].what, d, b.size()});
            }
        }
    }
    return cases;
}

const std::vector<Case>& Cases()
{
    static const std::vector<Case> c = MakeCases();
    return c;
}

// ---- what an open shows ----------------------------------------------------------

using capitest::Shown;

// What an open shows, each frame judged against the one the history wrote.
Shown Show(const std::wstring& path)
{
    return capitest::ShowFile(path, kFrames, [](int h, u32 f) {
        capitest::PatternPicture p(kW, kH);
        double info[4];
        if (Qor_FileGetImageData(h, f, &p.p, info) != 0) return 0;
        return p.rows() == FrameRows(f) ? 1 : -1;
    });
}
Shown Show(const std::string& path) { return Show(std::wstring(path.begin(), path.end())); }

std::string Describe(const Shown& s)
{
    if (!s.open) return "no file";
    std::string d = "tags {";
    for (const auto& [name, v] : s.tags) d += " " + Narrow(name) + ":" + std::to_string(v.size());
    d += " } frames";
    for (int f : s.frames) d += " " + std::to_string(f);
    return d;
}

// ---- what may be seen: said once, here ------------------------------------------

// A state some close acknowledged, and what the case's damage lets read
// otherwise in it: the chunk a damaged header's tag reads in that state
// reads no bytes (or is not listed); a damaged newest list lists no tag; a
// damaged frame reads a code.
struct Allowance {
    Tags tags;
    std::wstring tagMayLack;
    bool listMayLack = false;
    u32 framesMayFail = 0;  // a bit per frame
};

// The leniency the case's damaged chunk gives in state j.
Allowance In(const Case& k, size_t j, const Tags& extra = {})
{
    Allowance a{writeback_replay::With(TheHistory().states.at(j), extra), L"", false, 0};
    const auto read = ReadIn(j);
    const auto it = read.find(k.name);
    if (it == read.end() || it->second != k.at) return a;
    if (k.name == kListChunk) a.listMayLack = true;
    a.tagMayLack = TagOfChunk(k.name);
    if (FrameOfChunk(k.name) >= 0) a.framesMayFail = 1u << FrameOfChunk(k.name);
    return a;
}

bool Fits(const Shown& s, const Allowance& a)
{
    if (!s.open) return false;
    for (u32 f = 0; f < kFrames; ++f) {
        const int got = f < s.frames.size() ? s.frames[f] : -1;
        if (got != 1 && !(got == 0 && (a.framesMayFail >> f & 1))) return false;
    }
    if (a.listMayLack && s.tags.empty()) return true;
    for (const auto& [name, v] : a.tags) {
        const auto it = s.tags.find(name);
        if (name == a.tagMayLack && (it == s.tags.end() || it->second.empty())) continue;
        if (it == s.tags.end() || it->second != v) return false;
    }
    for (const auto& [name, v] : s.tags)
        if (!a.tags.count(name)) return false;
    return true;
}

// The states an open of the case may show: the newest state of its step; for
// a file cut short, instead, the state of the newest map whole before the
// cut, or of the map the cut lies in (cut after its mark). `extra`: tags a
// write-back since added, each a state of its own on top of these.
std::vector<Allowance> Allowed(const Case& k, const std::vector<Tags>& extra = {{}})
{
    std::vector<size_t> states;
    const std::vector<u64> ends = MapEnds();
    if (!IsCut(k.damage)) {
        states.push_back(k.step);
        // The newest map zeroed whole (a map of one block): the file is then
        // what a write-back cut before its map leaves, and reads as before
        // that write-back.
        if (IsMap(k.name) && k.end == ends[k.step] && k.step > 0 && k.damage == std::string("block zeroed") &&
            k.end - k.at <= kBlock)
            states.push_back(k.step - 1);
    } else {
        const u64 cut = k.length;
        for (size_t j = 0; j <= k.step; ++j)
            if (ends[j] <= cut) states.assign(1, j);
        // Cut inside a map, after its mark: the state of that map.
        if (IsMap(k.name) && cut > k.at)
            states.push_back((size_t)(std::find(ends.begin(), ends.end(), k.end) - ends.begin()));
    }
    std::vector<Allowance> out;
    for (size_t j : states)
        for (const Tags& e : extra) out.push_back(In(k, j, e));
    return out;
}

// The acquisition cut short before its map: what its appends acknowledged,
// as a kill inside its close leaves it (the frames whole before the cut;
// no tag, or the tags whole before the cut: the close confirmed none).
std::vector<Allowance> BeforeTheClose(const Case& k)
{
    if (!IsCut(k.damage) || k.length >= MapEnds()[0]) return {};
    Allowance none;
    Tags whole;
    for (const repair_cmd::Link& c : repair_cmd::Chain(TheHistory().files[0])) {
        if (FrameOfChunk(c.name) >= 0 && c.end > k.length) none.framesMayFail |= 1u << FrameOfChunk(c.name);
        const std::wstring tag = TagOfChunk(c.name);
        if (!tag.empty() && c.end <= k.length) whole[tag] = TheHistory().states[0].at(tag);
    }
    Allowance some = none;
    some.tags = whole;
    return {none, some};
}

// Every state some close of the case's history acknowledged up to its step
// (what a repair may give).
std::vector<Allowance> Acknowledged(const Case& k)
{
    std::vector<Allowance> out = BeforeTheClose(k);
    for (size_t j = 0; j <= k.step; ++j) out.push_back(In(k, j));
    return out;
}

bool FitsOne(const Shown& s, const std::vector<Allowance>& allowed)
{
    return std::any_of(allowed.begin(), allowed.end(), [&](const Allowance& a) { return Fits(s, a); });
}

const Tags kMine{{L"New", Bytes(90, 0x77)}}, kLater{{L"Later", Bytes(33, 0x66)}};

// What a shown state is, where it fits none allowed: an older acknowledged
// state (with what write-backs since added), or other values.
std::string Misfit(const Case& k, const Shown& s)
{
    if (!s.open) return "refused";
    for (size_t j = 0; j < k.step; ++j)
        for (const Tags& e : {Tags{}, kMine, kLater, writeback_replay::With(kMine, kLater)})
            if (Fits(s, In(k, j, e))) return "an older state (" + TheHistory().steps[j] + "): " + Describe(s);
    return "other values: " + Describe(s);
}

// Refusals, by kind: chunk kind, damage and mode (globs), and why the
// refusal is right there. A refusal of a kind not listed is a deviation.
struct Refusal {
    const char* chunk;
    const char* damage;
    const char* mode;
    const char* reason;
};

// Beside a write-back (and in the file as a kill of it leaves) an open may
// be refused, though the file opens alone, where damage that was there before
// hides the newest map from the search: a chunk no map names whose header
// shows no extent of its own.
const char* const kHiddenMap =
    "a damaged chunk that no map names and that shows no extent of its own lies before the newest map: the "
    "search cannot show that the chain leads to that map, so beside a write-back the open is refused rather "
    "than show an older state";
const Refusal kRefusals[] = {
    {"signature", "*", "*", "a file without the VT5 signature is no file of this library"},
    {"acq ImageAttributesLV", "*", "*", "a file whose attributes are missing or damaged does not open"},
    {"*", "cut *", "*",
     "a file cut short: no map is left, or what follows its last whole map is a later state that does not read "
     "(a header claiming past the end, a whole chunk ending the file)"},
    {"* map (newest)", "*", "*",
     "the newest map's header damaged: no later map names its place, and what follows the map before it is a later "
     "state that does not read (a map whose mark was written)"},
    {"* list", "*", "write-back*",
     "a write-back refuses a file whose tag list does not read (-9): the repair mends it"},
    {"acq ImageAttributesLV (superseded)", "*", "beside", kHiddenMap},
    {"acq ImageAttributesLV (superseded)", "*", "killed", kHiddenMap},
    {"acq ImageAttributesLV (superseded)", "*", "write-back after the kill", kHiddenMap},
    {"* map", "data length +1", "beside", kHiddenMap},
    {"* map", "data length +1", "killed", kHiddenMap},
    {"* map", "data length +1", "write-back after the kill", kHiddenMap},
};

bool Glob(const char* pattern, const std::string& s) { return ::fnmatch(pattern, s.c_str(), 0) == 0; }

const Refusal* RefusalFor(const Case& k, const std::string& mode)
{
    for (const Refusal& r : kRefusals)
        if (Glob(r.chunk, k.chunk) && Glob(r.damage, k.damage) && Glob(r.mode, mode)) return &r;
    return nullptr;
}

// ---- the deviations known today --------------------------------------------------

// By case kind: the history steps, chunk kinds (globs), damages and modes
// it covers, and why. Every case of a kind an entry covers deviates, and
// every deviation is of a kind an entry covers: the test fails otherwise,
// so that the list follows each fix.
struct Known {
    std::vector<const char*> steps, chunks, damages, modes;
    const char* reason;
};

const std::vector<Known>& KnownDeviations()
{
    // None today: a tag whose newest chunk is damaged is left out of the
    // repaired file (the allowed state lacks it), never given its
    // superseded value beside the newest state's other tags.
    static const std::vector<Known> k = {};
    return k;
}

// A key's parts: step, chunk, damage, mode.
std::vector<std::string> Parts(const std::string& key)
{
    std::vector<std::string> p;
    size_t from = 0;
    for (size_t bar; (bar = key.find('|', from)) != std::string::npos; from = bar + 1)
        p.push_back(key.substr(from, bar - from));
    p.push_back(key.substr(from));
    return p;
}

bool Covers(const Known& k, const std::string& key)
{
    const std::vector<std::string> p = Parts(key);
    const auto any = [](const std::vector<const char*>& globs, const std::string& s) {
        return std::any_of(globs.begin(), globs.end(), [&](const char* g) { return Glob(g, s); });
    };
    const auto in = [](const std::vector<const char*>& names, const std::string& s) {
        return std::any_of(names.begin(), names.end(), [&](const char* n) { return s == n; });
    };
    return p.size() == 4 && any(k.steps, p[0]) && any(k.chunks, p[1]) && in(k.damages, p[2]) && in(k.modes, p[3]);
}

// Deviations seen, by case kind, with the first seen of each kind; the case
// kinds run.
struct Record {
    std::map<std::string, std::string> seen;
    std::set<std::string> run;
    std::map<const Refusal*, size_t> refused;
    size_t cases = 0, checks = 0, every = 1;

    void Ran(const std::string& key)
    {
        run.insert(key);
        ++checks;
    }
    void Deviates(const std::string& key, const std::string& what)
    {
        seen.emplace(key, what);
    }
    // A refusal in `mode`: counted by its kind, a deviation where no kind
    // covers it.
    void Refused(const Case& k, const std::string& mode, const std::string& key, const std::string& what)
    {
        if (const Refusal* r = RefusalFor(k, mode)) ++refused[r];
        else Deviates(key, what);
    }
    // Checks what was seen against the list; prints the summary line.
    void Judge(const char* test)
    {
        std::map<std::string, size_t> byMode;
        for (const auto& [key, what] : seen) {
            byMode[Parts(key).back()]++;
            const auto& known = KnownDeviations();
            if (std::none_of(known.begin(), known.end(), [&](const Known& k) { return Covers(k, key); }))
                ADD_FAILURE() << "a deviation the list does not hold: " << key << ": " << what;
        }
        for (const Known& k : KnownDeviations())
            for (const std::string& key : run)
                if (Covers(k, key) && !seen.count(key))
                    ADD_FAILURE() << "a listed deviation this case no longer shows: " << key << " (" << k.reason << ")";
        const std::string of = every == 1 ? "all" : "every " + std::to_string(every) + "th of";
        std::printf("[ matrix   ] %s: %zu cases (%s %zu), %zu checks, %zu kinds deviate", test, cases, of.c_str(),
                    Cases().size(), checks, seen.size());
        for (const auto& [mode, n] : byMode) std::printf(", %s %zu", mode.c_str(), n);
        std::printf("\n");
        for (const auto& [r, n] : refused)
            std::printf("[ refused  ] %zu: %s, %s, %s\n", n, r->chunk, r->damage, r->mode);
        for (const auto& [key, what] : seen) std::printf("[ deviates ] %s: %s\n", key.c_str(), what.c_str());
    }
};

// Judges what an open in `mode` showed against the allowed states.
void Check(Record& rec, const Case& k, const char* mode, const Shown& s, const std::vector<Allowance>& allowed)
{
    const std::string key = k.Key(mode);
    rec.Ran(key);
    if (!s.open) {
        rec.Refused(k, mode, key, "refused");
        return;
    }
    if (!FitsOne(s, allowed)) rec.Deviates(key, Misfit(k, s));
}

// The cases a test runs: all of them, or its fixed sample.
template <class F>
void ForEachCase(Record& rec, size_t every, F&& f)
{
    const std::vector<Case>& cases = Cases();
    rec.every = every;
    for (size_t i = 0; i < cases.size(); i += every) {
        ++rec.cases;
        SCOPED_TRACE(cases[i].Key("") + " (case " + std::to_string(i) + ")");
        f(cases[i]);
    }
}
template <class F>
void ForEachCase(Record& rec, F&& f)
{
    ForEachCase(rec, kSampleEvery, f);
}

// A write-back of Later into the file at path, judged: 0 and the file then
// shows a state allowed with Later, or a refusal of a listed kind that left
// the file byte for byte as it was.
void CheckNextWriteBack(Record& rec, const Case& k, const char* mode, const TempPath& path,
                        const std::vector<Tags>& before)
{
    const Bytes was = ct::readAll(path.a());
    const int code = WriteBack(path.w(), kLater);  // -12345: its read handle did not open
    const std::string key = k.Key(mode);
    rec.Ran(key);
    if (code != 0) {
        if (ct::readAll(path.a()) != was)
            rec.Deviates(key, "refused (" + std::to_string(code) + ") and changed the file");
        else rec.Refused(k, mode, key, "refused (" + std::to_string(code) + ")");
        return;
    }
    std::vector<Tags> after;
    for (const Tags& t : before) after.push_back(writeback_replay::With(t, kLater));
    const Shown s = Show(path.w());
    if (!s.open) rec.Deviates(key, "0, and the file does not open after it");
    else if (!s.tags.count(L"Later") || !FitsOne(s, Allowed(k, after))) rec.Deviates(key, "0, then " + Misfit(k, s));
}

// ---- the tests -------------------------------------------------------------------

TEST(DamageMatrix, TheHistoryAndItsChunks)
{
    const History& h = TheHistory();
    ASSERT_FALSE(::testing::Test::HasFailure());
    ASSERT_EQ(MapEnds().size(), h.files.size()) << "a map for every close";
    std::set<std::string> kinds;
    for (const repair_cmd::Link& c : repair_cmd::Chain(h.files.back())) kinds.insert(ChunkKind(c, h.files.size() - 1));
    for (const char* want : {"signature", "acq frame", "acq tag Early", "acq tag Late", "acq list (superseded)",
                             "acq map", "wb1 tag K2 (superseded)", "wb1 map", "wb2 tag K3", "wb2 map", "wb3 list",
                             "wb3 map (newest)"})
        EXPECT_TRUE(kinds.count(want)) << want;
    // The file as each close left it opens with that close's state.
    for (size_t j = 0; j < h.files.size(); ++j) {
        TempPath path("step.vt5");
        ct::writeAll(path.a(), h.files[j]);
        const Case sound{j, "", "", 0, 0, "", 0, h.files[j].size()};
        EXPECT_TRUE(Fits(Show(path.w()), In(sound, j))) << h.steps[j];
    }
    std::printf("[ matrix   ] %zu cases over %zu steps, %zu chunks in the last file\n", Cases().size(), h.files.size(),
                repair_cmd::Chain(h.files.back()).size());
    for (const auto& c : kinds) std::printf("[ chunk    ] %s\n", c.c_str());
}

// Each case opened alone.
TEST(DamageMatrix, AnOpenAloneShowsTheNewestStateOrAnAllowedOne)
{
    ASSERT_FALSE(Cases().empty());
    const ct::NoDiskSyncs noSyncs;
    Record rec;
    ForEachCase(rec, [&](const Case& k) {
        const Bytes bytes = k.File();
        TempPath path("alone.vt5");
        ct::writeAll(path.a(), bytes);
        Check(rec, k, "alone", Show(path.w()), Allowed(k));
    });
    rec.Judge("alone");
}

// Each case beside a write-back of New held before each of its calls in
// turn: the open beside it; and the file as a kill there leaves it (its
// copy, which no writer holds: on every 13th case the same write-back
// held there alone and killed is seen to leave that file), opened and
// written back into (Later). The write-back's own answer once it ran to its
// end.
TEST(DamageMatrix, BesideAHeldWriteBackAndWithItKilled)
{
    ASSERT_FALSE(Cases().empty());
    const ct::NoDiskSyncs noSyncs;
    Record rec;
    size_t held = 0;
    size_t n = 0;
    ForEachCase(rec, [&](const Case& k) {
        const Bytes bytes = k.File();
        const bool sampled = n++ % 13 == 0;
        const std::vector<Tags> withMine{{}, kMine};
        TempPath path("beside.vt5");
        ct::writeAll(path.a(), bytes);
        writeback_replay::SteppedWriteBack writer(path.w(), kMine);
        while (writer.Next()) {
            ++held;
            if (writer.calls() > 64) {
                rec.Deviates(k.Key("write-back"), "more than 64 calls");
                return;
            }
            Check(rec, k, "beside", Show(path.w()), Allowed(k, withMine));
            TempPath killed("killed.vt5");
            ct::writeAll(killed.a(), ct::readAll(path.a()));
            // On a sample, the write-back held there alone and killed leaves
            // that very file.
            if (sampled) {
                TempPath real("real.vt5");
                ct::writeAll(real.a(), bytes);
                HeldWriteBack alone(real.w(), kMine, writer.calls() - 1);
                EXPECT_TRUE(alone.held()) << "held before call " << writer.calls() - 1;
                alone.Kill();
                EXPECT_TRUE(ct::readAll(real.a()) == ct::readAll(killed.a()))
                    << "killed before call " << writer.calls() - 1;
            }
            Check(rec, k, "killed", Show(killed.w()), Allowed(k, withMine));
            CheckNextWriteBack(rec, k, "write-back after the kill", killed, withMine);
        }
        const std::string key = k.Key("write-back");
        rec.Ran(key);
        const std::string code = "(" + std::to_string(writer.code()) + ")";
        if (writer.code() != 0) {
            if (ct::readAll(path.a()) != bytes) rec.Deviates(key, "refused " + code + " and changed the file");
            else rec.Refused(k, "write-back", key, "refused " + code);
        } else {
            const Shown s = Show(path.w());
            if (!s.tags.count(L"New") || !FitsOne(s, Allowed(k, {kMine}))) rec.Deviates(key, "0, then " + Misfit(k, s));
        }
    });
    std::printf("[ matrix   ] the write-back held before %zu calls in all\n", held);
    rec.Judge("beside");
}

// Whether every frame the case's file holds reads (a frame cut away from an
// acquisition cut short is not held).
bool FramesRead(const Shown& s, const Case& k)
{
    const u32 lost = BeforeTheClose(k).empty() ? 0 : BeforeTheClose(k)[0].framesMayFail;
    for (u32 f = 0; f < kFrames; ++f)
        if (!(lost >> f & 1) && (f >= s.frames.size() || s.frames[f] != 1)) return false;
    return true;
}

// Whether OUT holds what FILE read: every frame, every tag that read with
// its bytes, and no tag FILE did not read so (a tag FILE listed whose
// bytes did not read may be left out).
bool Holds(const Shown& out, const Shown& file)
{
    if (!out.open || out.frames != file.frames) return false;
    for (const auto& [name, v] : file.tags) {
        const auto it = out.tags.find(name);
        if (!v.empty() && (it == out.tags.end() || it->second != v)) return false;
    }
    for (const auto& [name, v] : out.tags) {
        const auto it = file.tags.find(name);
        if (it == file.tags.end() || (it->second != v && !it->second.empty())) return false;
        if (it->second.empty() && !v.empty()) return false;
    }
    return true;
}

// The repair command run on the file at path, which an open showed as
// `shown`, judged in `mode`: it gives one of the states `acknowledged`,
// keeps every tag that read (but the damaged chunk's), exits 0 only with
// every frame the file holds reading, leaves a file it does not repair as
// it was, and its second run writes nothing.
void CheckRepair(Record& rec, const Case& k, const std::string& mode, const TempPath& path, const Shown& shown,
                 const std::vector<Allowance>& acknowledged)
{
    const Bytes before = ct::readAll(path.a());
    const repair_cmd::Outcome first = repair_cmd::RunRepair({path.a()});
    const Bytes repaired = ct::readAll(path.a());
    const Shown after = Show(path.w());
    std::string key = k.Key(mode.c_str());
    rec.Ran(key);
    const std::string told = " (exit " + std::to_string(first.exitCode) + ")";
    const std::vector<Allowance> lost = BeforeTheClose(k);
    if (first.exitCode != 0 && first.exitCode != 1) rec.Deviates(key, "exit " + std::to_string(first.exitCode));
    else if (!after.open && repaired != before) rec.Deviates(key, "changed a file it leaves not opening" + told);
    else if (!after.open && first.exitCode == 0) rec.Deviates(key, "exit 0, and the file does not open");
    else if (after.open && !FitsOne(after, acknowledged))
        rec.Deviates(key, "a state no close acknowledged" + told + ": " + Describe(after));
    else if (first.exitCode == 0 && !FramesRead(after, k))
        rec.Deviates(key, "exit 0 with a frame that does not read");
    else if (first.exitCode == 0 && after.tags.empty() && lost.size() == 2 && !lost[1].tags.empty())
        rec.Deviates(key, "exit 0 with a tag whose chunk is whole listed nowhere");
    else if (shown.open && after.open) {
        const std::wstring damaged = In(k, k.step).tagMayLack;
        for (const auto& [name, v] : shown.tags) {
            const auto it = after.tags.find(name);
            if (name != damaged && (it == after.tags.end() || it->second != v)) {
                rec.Deviates(key, "a tag that read is gone: " + Narrow(name) + told);
                break;
            }
        }
    }
    // A first run that wrote nothing had the same file before it.
    if (repaired == before) return;
    const repair_cmd::Outcome second = repair_cmd::RunRepair({path.a()});
    key = k.Key((mode + " again").c_str());
    rec.Ran(key);
    if (ct::readAll(path.a()) != repaired)
        rec.Deviates(key, "the second run wrote (exit " + std::to_string(second.exitCode) + ")");
}

// Each case repaired by the command, then repaired again.
TEST(DamageMatrix, TheRepairAsAHostRunsIt)
{
    ASSERT_FALSE(Cases().empty());
    Record rec;
    ForEachCase(rec, [&](const Case& k) {
        TempPath path("repair.vt5");
        ct::writeAll(path.a(), k.File());
        CheckRepair(rec, k, "repair", path, Show(path.w()), Acknowledged(k));
    });
    rec.Judge("repair");
}

// A sample of the cases (every kKilledEvery-th), with a write-back of New
// killed before each of its calls in turn: the file it leaves repaired. The
// write-back's tags may stay where its map is whole (the open shows them).
TEST(DamageMatrix, TheRepairAfterAWriteBackKilled)
{
    ASSERT_FALSE(Cases().empty());
    const ct::NoDiskSyncs noSyncs;
    Record rec;
    ForEachCase(rec, kKilledEvery, [&](const Case& k) {
        TempPath path("beside.vt5");
        ct::writeAll(path.a(), k.File());
        std::vector<Allowance> acknowledged = Acknowledged(k);
        for (const Allowance& a : Acknowledged(k)) {
            acknowledged.push_back(a);
            acknowledged.back().tags = writeback_replay::With(a.tags, kMine);
        }
        writeback_replay::SteppedWriteBack writer(path.w(), kMine);
        while (writer.Next() && writer.calls() <= 64) {
            TempPath killed("killed.vt5");
            ct::writeAll(killed.a(), ct::readAll(path.a()));
            CheckRepair(rec, k, "repair after the kill", killed, Show(killed.w()), acknowledged);
        }
    });
    rec.Judge("repair after a kill");
}

// Each case salvaged by the command into a new file.
TEST(DamageMatrix, TheSalvageAsAHostRunsIt)
{
    ASSERT_FALSE(Cases().empty());
    Record rec;
    ForEachCase(rec, [&](const Case& k) {
        const Bytes bytes = k.File();
        TempPath path("salvage.vt5");
        ct::writeAll(path.a(), bytes);
        const Shown alone = Show(path.w());
        const std::string out = repair_cmd::TempName("salvaged");
        const repair_cmd::Outcome salvage = repair_cmd::RunRepair({"--salvage", path.a(), out});
        const std::string key = k.Key("salvage");
        rec.Ran(key);
        const Shown got = Show(out);
        const std::string exit = " (exit " + std::to_string(salvage.exitCode) + ")";
        if (ct::readAll(path.a()) != bytes) rec.Deviates(key, "FILE changed" + exit);
        else if (salvage.exitCode == 0 && !got.open) rec.Deviates(key, "exit 0, and OUT does not open");
        else if (salvage.exitCode == 0 && alone.open && !Holds(got, alone))
            rec.Deviates(key,
                         "exit 0, and OUT holds other than FILE read: " + Describe(got) + " for " + Describe(alone));
        else if (salvage.exitCode == 0 && !alone.open && !FitsOne(got, Acknowledged(k)))
            rec.Deviates(key, "exit 0, and OUT holds a state no close acknowledged: " + Describe(got));
        std::remove(out.c_str());
    });
    rec.Judge("salvage");
}

}  // namespace

}  // namespace damage_matrix_test
