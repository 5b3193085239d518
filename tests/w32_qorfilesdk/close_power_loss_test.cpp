// A power loss inside an acquisition's close, where it writes the host's
// tags: the file such a loss may leave, with each block of a tag chunk (the
// tags and their list) lost, or torn at each 512-byte boundary (its first
// sectors as written, the rest as before), from the first tag write of the
// close up to its first sync; and, after that sync, with each block the
// close wrote since lost, one or two of them, up to the next sync. The
// repair, the command's repair and its salvage of each such file give back
// every frame whose append returned 0, and none of them ends in success
// (0) with a tag that reads other bytes than the host set: a tag chunk
// whose magic is on the disk holds all of its bytes. The file the repair
// made comes clean: the next run writes nothing.
#include "capi_read_support.h"
#include "repair_command_support.h"
#include "writeback_replay_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "vt5file/CKzFileChunker.h"

namespace close_power_loss_test {

using namespace capitest;
using namespace writeback_replay;

namespace {

constexpr u64 kBlock = 4096;
constexpr u32 kFrames = 10, kWidth = 40, kHeight = 30;

unsigned char FrameValue(u32 n) { return (unsigned char)(n * 7 + 1); }

// The host's tags: one set before the first frame, one after the last.
const Bytes kPre = Filled(5000, 11), kPost = Filled(3000, 23);
const char* const kTagChunks[] = {"CustomData|Pre!", "CustomData|Post!", "CustomData|QorApi_CustomData!"};

// The steps of the acquisition at path (the close returns 0).
std::vector<Step> Acquire(const TempPath& path)
{
    const Recording rec(Syncs::kRecorded);
    const int w = Qor_FileOpenForWrite(path.w());
    EXPECT_NE(w, 0);
    if (!w) return {};
    EXPECT_EQ(Qor_FileSetCustomDataTag(w, L"Pre", kPre.data(), (int)kPre.size()), 0);
    QORPICTURE pic{};
    EXPECT_NE(Qor_InitPicture(&pic, kWidth, kHeight, 8, 1), 0u);
    for (u32 n = 0; n < kFrames; ++n) {
        std::memset(pic.pData, FrameValue(n), pic.uiSize);
        EXPECT_EQ(Qor_FileAppendImageData(w, &pic, nullptr), 0) << n;
    }
    Qor_DestroyPicture(&pic);
    EXPECT_EQ(Qor_FileSetCustomDataTag(w, L"Post", kPost.data(), (int)kPost.size()), 0);
    EXPECT_EQ(Qor_FileClose(w), 0);
    return g_steps;
}

// True when step s writes a tag chunk's header (its first write).
bool WritesATagHeader(const Step& s)
{
    if (s.kind != Kind::kWrite) return false;
    for (const char* name : kTagChunks) {
        const size_t n = std::strlen(name);
        if (s.bytes.size() >= 16 + n && std::memcmp(s.bytes.data() + 16, name, n) == 0) return true;
    }
    return false;
}

// The frames of the file at path that read with their own bytes, and its
// tags (none where it does not open).
struct Look {
    bool open = false;
    u32 frames = 0;
    Tags tags;
};

Look LookAt(const std::string& path)
{
    Look l;
    const std::wstring w(path.begin(), path.end());
    const int h = Qor_FileOpenForRead(w.c_str());
    if (!h) return l;
    l.open = true;
    QORPICTURE pic{};
    if (Qor_InitPicture(&pic, kWidth, kHeight, 8, 1) != 0u) {
        for (u32 n = 0; n < kFrames; ++n) {
            double info[4] = {};
            if (Qor_FileGetImageData(h, n, &pic, info) != 0) continue;
            const auto* px = static_cast<const unsigned char*>(pic.pData);
            l.frames += std::all_of(px, px + pic.uiSize, [&](unsigned char v) { return v == FrameValue(n); });
        }
        Qor_DestroyPicture(&pic);
    }
    l.tags = HandleTags(h);
    Qor_FileClose(h);
    return l;
}

// The tags shown that read other bytes than the host set (empty: none).
std::string OtherBytes(const Tags& tags)
{
    std::string wrong;
    for (const auto& [name, bytes] : tags) {
        const Bytes& set = name == L"Pre" ? kPre : kPost;
        if ((name != L"Pre" && name != L"Post") || bytes != set)
            wrong += " \"" + std::string(name.begin(), name.end()) + "\" (" + std::to_string(bytes.size()) + " B)";
    }
    return wrong;
}

// The command is a process of its own: under AddressSanitizer each run of
// it costs a quarter of a second of start-up and leak search, which for
// every state would make this the slowest test of that build by far. There
// the library's repair still judges every state and the command every
// third; the default build runs the command on every state.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kCommandStride = 3;
#else
constexpr size_t kCommandStride = 1;
#endif

// What went wrong with the file `f` (empty: nothing): the library's repair,
// and where `command`, the command's and its salvage, each on a copy of it.
std::string Judge(const Bytes& f, const TempPath& work, const TempPath& out, bool command)
{
    std::string wrong;
    const auto repair = [&](CKzFileChunker::SRepairReport& report) {
        CKzFileChunker c;
        CKzStringA version;
        int code = c.Initialize_File(work.w(), true, false, version);
        if (code == KZ_OK || (code == KZ_ERR_NOT_FOUND && c.IsMapMissing()))
            code = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        c.Finalize();
        return code;
    };
    {
        ct::writeAll(work.a(), f);
        CKzFileChunker::SRepairReport report;
        const int code = repair(report);
        const Look l = LookAt(work.a());
        if (l.frames != kFrames)
            wrong += "; the repair (" + std::to_string(code) + ") gives back " + std::to_string(l.frames) + " frames";
        if (code == KZ_OK && !OtherBytes(l.tags).empty())
            wrong += "; the repair gives 0 with" + OtherBytes(l.tags);
        // The repaired file comes clean: the next run writes nothing.
        const Bytes once = ct::readAll(work.a());
        CKzFileChunker::SRepairReport again;
        const int next = repair(again);
        if (!(next == KZ_ERR_FAILED && again.bMapRight) || again.bWritten || ct::readAll(work.a()) != once)
            wrong += "; the run after the repair gives " + std::to_string(next);
    }
    if (!command) {
        std::remove(work.a().c_str());
        return wrong;
    }
    {
        std::remove(work.a().c_str());
        ct::writeAll(work.a(), f);
        const int exit = repair_cmd::RunRepair({work.a()}).exitCode;
        const Look l = LookAt(work.a());
        if (l.frames != kFrames)
            wrong += "; the command (exit " + std::to_string(exit) + ") gives back " + std::to_string(l.frames) +
                     " frames";
        if (exit == 0 && !OtherBytes(l.tags).empty()) wrong += "; the command exits 0 with" + OtherBytes(l.tags);
    }
    {
        std::remove(work.a().c_str());
        std::remove(out.a().c_str());
        ct::writeAll(work.a(), f);
        const int exit = repair_cmd::RunRepair({"--salvage", work.a(), out.a()}).exitCode;
        const Look l = LookAt(out.a());
        if (exit == 0 && l.frames != kFrames)
            wrong += "; the salvage (exit 0) gives back " + std::to_string(l.frames) + " frames";
        if (exit == 0 && !OtherBytes(l.tags).empty()) wrong += "; the salvage exits 0 with" + OtherBytes(l.tags);
        std::remove(out.a().c_str());
    }
    std::remove(work.a().c_str());
    return wrong;
}

TEST(ClosePowerLoss, NoSuccessWithATagWhoseBytesAPowerLossTookAndEveryFrameComesBack)
{
    const NoSyncs noSyncs;
    TempPath path("acquired.vt5"), work("lost.vt5"), out("salvaged.vt5");
    const std::vector<Step> steps = Acquire(path);
    ASSERT_FALSE(HasFailure());
    // The finished file reads as written.
    {
        const Look l = LookAt(path.a());
        ASSERT_EQ(l.frames, kFrames);
        ASSERT_EQ(l.tags, (Tags{{L"Pre", kPre}, {L"Post", kPost}}));
    }
    // The file before each step.
    std::vector<Bytes> before{Bytes()};
    for (const Step& s : steps) before.push_back(Replay(before.back(), {s}, 1));
    // The steps that write a tag chunk (the first write at its place; a
    // later one there puts its magic back), their blocks, and the step that
    // wrote each.
    std::vector<size_t> tagWrites;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (!WritesATagHeader(steps[i])) continue;
        const bool again = std::any_of(steps.begin(), steps.begin() + (long)i, [&](const Step& s) {
            return s.kind == Kind::kWrite && s.offset == steps[i].offset;
        });
        if (!again) tagWrites.push_back(i);
    }
    std::vector<std::pair<size_t, u64>> tagBlocks;
    size_t firstTag = steps.size();
    for (const size_t i : tagWrites) {
        firstTag = std::min(firstTag, i);
        for (u64 b = steps[i].offset / kBlock; b <= (steps[i].offset + steps[i].bytes.size() - 1) / kBlock; ++b)
            tagBlocks.push_back({i, b});
    }
    ASSERT_EQ(tagBlocks.size(), 4u) << "Pre takes two blocks, Post and the list one each";
    const auto sync = [&](size_t from) {
        for (size_t i = from; i < steps.size(); ++i)
            if (steps[i].kind == Kind::kSync) return i;
        return steps.size();
    };
    const size_t firstSync = sync(firstTag);
    ASSERT_LT(firstSync, steps.size());
    ASSERT_LT(firstTag, firstSync);
    // The order itself: each tag chunk goes down under the unfinished mark,
    // its magic only after a sync that follows all of its bytes, and the
    // map only after a sync that follows every magic. A write that puts a
    // magic in place may carry the bytes of the chunks before it again (one
    // write for the magics of chunks that follow one another): over a tag
    // chunk it writes nothing but the chunk's own bytes, with the magic.
    size_t lastMagic = 0;
    for (const size_t i : tagWrites) {
        const Step& tag = steps[i];
        EXPECT_EQ(ct::le32(tag.bytes, 0), 0xF5BECEDAu) << "the tag chunk of step " << i << " with its magic";
        bool magic = false;
        for (size_t j = i + 1; j < steps.size(); ++j) {
            const Step& w = steps[j];
            if (w.kind != Kind::kWrite || w.offset >= tag.offset + tag.bytes.size() ||
                w.offset + w.bytes.size() <= tag.offset)
                continue;
            EXPECT_LT(sync(i), j) << "no sync between the tag chunk of step " << i << " and step " << j;
            const u64 from = std::max(w.offset, tag.offset);
            const u64 to = std::min(w.offset + w.bytes.size(), tag.offset + tag.bytes.size());
            size_t other = 0;
            for (u64 at = from; at < to; ++at) {
                const unsigned char was = tag.bytes[at - tag.offset];
                const unsigned char put = w.bytes[at - w.offset];
                const u64 k = at - tag.offset;
                other += put != (k < 4 ? (unsigned char)(0x0ABECEDAu >> (8 * k)) : was);
            }
            EXPECT_EQ(other, 0u) << "step " << j << " writes other bytes over the tag chunk of step " << i;
            if (from == tag.offset) {
                magic = true;
                lastMagic = std::max(lastMagic, j);
            }
        }
        EXPECT_TRUE(magic) << "the tag chunk of step " << i << " never gets its magic";
    }
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].kind == Kind::kWrite && steps[i].bytes.size() >= 48 &&
            std::memcmp(steps[i].bytes.data() + 16, "VT5 FILEMAP SIGNATURE NAME 0001!", 32) == 0)
            EXPECT_LT(sync(lastMagic), i) << "the map before the magics are synced";
    size_t states = 0, torn = 0;
    std::string failures;
    const auto judge = [&](const Bytes& f, const std::string& what) {
        const std::string wrong = Judge(f, work, out, states % kCommandStride == 0);
        ++states;
        if (!wrong.empty() && failures.size() < 4000) failures += "\n  " + what + wrong;
    };
    // Up to the first sync: each tag block written so far torn after k
    // bytes (0: lost), its other sectors as they were before the close.
    for (size_t n = firstTag + 1; n <= firstSync; ++n)
        for (const auto& [step, block] : tagBlocks) {
            if (step >= n) continue;
            for (u64 k = 0; k < kBlock; k += 512) {
                Bytes f = before[n];
                const Bytes& then = before[step];
                for (u64 at = block * kBlock + k; at < (block + 1) * kBlock && at < f.size(); ++at)
                    f[at] = at < then.size() ? then[at] : 0;
                ++torn;
                judge(f, "after step " + std::to_string(n) + ", block " + std::to_string(block) + " torn after " +
                             std::to_string(k) + " B");
            }
        }
    // After it, up to the next sync: each block written since the first
    // sync lost, and each two of them.
    const size_t secondSync = sync(firstSync + 1);
    for (size_t n = firstSync + 1; n <= secondSync && n <= steps.size(); ++n) {
        std::vector<std::pair<size_t, u64>> since;
        for (size_t i = firstSync + 1; i < n; ++i)
            if (steps[i].kind == Kind::kWrite && !steps[i].bytes.empty())
                for (u64 b = steps[i].offset / kBlock; b <= (steps[i].offset + steps[i].bytes.size() - 1) / kBlock;
                     ++b)
                    since.push_back({i, b});
        std::vector<std::vector<std::pair<size_t, u64>>> losses{{}};
        for (size_t i = 0; i < since.size(); ++i) {
            losses.push_back({since[i]});
            for (size_t j = i + 1; j < since.size(); ++j)
                if (since[j].second != since[i].second) losses.push_back({since[i], since[j]});
        }
        for (const auto& gone : losses) {
            Bytes f = before[n];
            std::string what = "after step " + std::to_string(n) + ", lost:";
            for (const auto& [step, block] : gone) {
                const Bytes& then = before[step];
                for (u64 at = block * kBlock; at < (block + 1) * kBlock && at < f.size(); ++at)
                    f[at] = at < then.size() ? then[at] : 0;
                what += " block " + std::to_string(block) + " of step " + std::to_string(step);
            }
            judge(f, what);
        }
    }
    EXPECT_TRUE(failures.empty()) << failures;
    EXPECT_GT(torn, 0u);
    RecordProperty("states", std::to_string(states));
}

}  // namespace

}  // namespace close_power_loss_test
