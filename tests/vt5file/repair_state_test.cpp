// The repair gives back the newest state a file's maps vouch for, tells
// every complete chunk newer than what it files, tells the frames a frame's
// damaged length swallowed, and agrees with the salvaged copy: the copy of a
// file holds what the repair tells, and a repair finds the copy right.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/vt5io_test_support.h"
#include "w32_qorfilesdk/QorFile.h"

namespace repair_state_test {

using namespace ct;

namespace {

const std::string kTag = "CustomData|Tag!";

std::string frameName(int i) { return "ImageDataSeq|" + std::to_string(i) + "!"; }

void set64(Bytes& f, uint64_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        f[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// The chunks of a file header to header from the signature, as long as the
// chain holds: name, offset, end of data.
struct Link {
    std::string name;
    uint64_t at, data, end;
};

std::vector<Link> chainOf(const Bytes& f)
{
    std::vector<Link> out;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        const uint64_t field = le32(f, at + 4), end = at + 16 + field + le64(f, at + 8);
        if (le32(f, at) != CKzFileChunker::eMagic || end > f.size())
            break;
        const std::string t = text(f, at + 16, field);
        out.push_back({t.substr(0, t.find('\0')), at, at + 16 + field, end});
        at = (end + 4095) / 4096 * 4096;
    }
    return out;
}

Link linkOf(const Bytes& f, const std::string& name, bool last = true)
{
    Link found{"", 0, 0, 0};
    for (const Link& l : chainOf(f))
        if (l.name == name && (last || found.name.empty()))
            found = l;
    EXPECT_FALSE(found.name.empty()) << name;
    return found;
}

class RepairStateTest : public TempDirTest {
protected:
    // The data of every chunk named, as a read-only open reads it; the
    // open's code in `opened`.
    std::map<std::string, Bytes> reads(const std::string& name, const std::vector<std::string>& names,
                                       int* opened = nullptr)
    {
        std::map<std::string, Bytes> out;
        CKzFileChunker c;
        CKzStringA v;
        const int r = c.Initialize_File(wpath(name).c_str(), true, true, v);
        if (opened)
            *opened = r;
        if (r == 0)
            for (const std::string& n : names) {
                int got = 0;
                const Bytes b = chunkBytes(c, n.c_str(), &got);
                if (got == 0)
                    out[n] = b;
            }
        c.Finalize();
        return out;
    }

    // The repair as the command runs it: a read-only open that may refuse
    // only the map, then the repair (with wsSalvageTo: the salvaged copy).
    int repair(const std::string& name, CKzFileChunker::SRepairReport& report)
    {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(wpath(name).c_str(), true, false, v);
        if (opened != 0 && opened != KZ_ERR_NOT_FOUND)
            return opened;
        const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        EXPECT_EQ(c.Finalize(), 0);
        return r;
    }

    // Salvages `name` into `out`, then repairs the copy: it holds every
    // chunk named in `want` with those bytes, and the repair finds it right.
    void salvageThenRepair(const std::string& name, const std::string& out,
                           const std::map<std::string, Bytes>& want, CKzFileChunker::SRepairReport& report)
    {
        std::remove(path(out).c_str());
        const Bytes before = readAll(path(name));
        report.wsSalvageTo = wpath(out);
        ASSERT_EQ(repair(name, report), 0);
        EXPECT_TRUE(readAll(path(name)) == before) << "the salvage wrote the file";
        std::vector<std::string> names;
        for (const auto& kv : want)
            names.push_back(kv.first);
        const auto got = reads(out, names);
        for (const auto& [n, bytes] : want) {
            const auto it = got.find(n);
            ASSERT_NE(it, got.end()) << n << " is not in the copy";
            EXPECT_TRUE(it->second == bytes) << n;
        }
        const Bytes copy = readAll(path(out));
        CKzFileChunker::SRepairReport again;
        EXPECT_EQ(repair(out, again), KZ_ERR_FAILED);
        EXPECT_TRUE(again.bMapRight) << "the repair does not find the salvaged copy right";
        EXPECT_EQ(again.uiLeftOut, 0u);
        EXPECT_TRUE(readAll(path(out)) == copy);
    }

    // A finished file of `frames` frames of w x h bytes, raw or deflated;
    // with `kill` its writer dies at its close (nothing of the close reaches
    // the file, no map). The frames' chunk data by name in m_frames.
    void writeFrames(const std::string& name, int frames, i32 compression, bool kill, u32 w = 64, u32 h = 32)
    {
        m_frames.clear();
        std::remove(path(name).c_str());
        IKzOutputImageFile* out = vt::openWriter(wpath(name), 3);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->SetImageAttributes(vt::attrs(w, h, 1, 8, compression)), KZ_OK);
        for (int i = 0; i < frames; ++i) {
            // Few distinct values: a deflated frame takes well under a block.
            Bytes px(static_cast<size_t>(w) * h);
            for (size_t k = 0; k < px.size(); ++k)
                px[k] = static_cast<unsigned char>((k / 97 + i) % 5);
            ASSERT_EQ(out->FlushData(i, px.data(), nullptr, nullptr), KZ_OK);
        }
        if (kill)
            vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        out->Release();
        stopKilling();
        const Bytes f = readAll(path(name));
        for (int i = 0; i < frames; ++i) {
            const Link l = linkOf(f, frameName(i));
            m_frames[frameName(i)] = Bytes(f.begin() + l.data, f.begin() + l.end);
        }
    }

    // A tag written back to a finished file, its map after it; with `kill`
    // the writer dies before its map reaches the file.
    void writeBack(const std::string& name, const Bytes& tag, bool kill)
    {
        CKzFileChunker c;
        CKzStringA v;
        ASSERT_EQ(c.Initialize_File(wpath(name).c_str(), false, true, v), 0);
        ASSERT_EQ(c.SetChunk(tag.data(), 8, tag.data() + 8, static_cast<unsigned>(tag.size() - 8), kTag.c_str()), 0);
        if (kill)
            vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        const int r = c.Finalize();
        stopKilling();
        EXPECT_EQ(r != 0, kill);
    }

    std::map<std::string, Bytes> m_frames;
};

// Where the entry of `name` starts in the map chunk at mapAt.
uint64_t entryAt(const Bytes& f, uint64_t mapAt, const std::string& name)
{
    const auto it = std::search(f.begin() + mapAt + 48, f.end(), name.begin(), name.end());
    return static_cast<uint64_t>(it - f.begin());
}

// Two write-backs of a tag (v1, v2) after a finished file; the last map has
// one damage: its frame-0 entry's offset one byte early or 0, its size or
// its name damaged, or its own last 40 bytes (which end the file unless a
// write-back follows). Then, or not, a third write-back (v3) killed before
// its map. The repair files v2 and every frame as they were written: 0; a
// killed write-back's v3 is later than what it files and named by no map,
// so it is told (-100), and the salvaged copy takes it.
TEST_F(RepairStateTest, ADamagedEntryOfTheLastMapIsMendedNotTheStateBeforeIt)
{
    const Bytes v1 = pattern(5000, 1), v2 = pattern(6000, 2), v3 = pattern(7000, 3);
    struct Case {
        const char* what;
        std::function<void(Bytes&, uint64_t mapAt, uint64_t entry, const Link& frame0)> damage;
    } cases[] = {
        {"offset one byte early", [](Bytes& f, uint64_t, uint64_t e, const Link& l) { set64(f, e + 15, l.at - 1); }},
        {"offset 0", [](Bytes& f, uint64_t, uint64_t e, const Link&) { set64(f, e + 15, 0); }},
        {"size one more", [](Bytes& f, uint64_t, uint64_t e, const Link& l) { set64(f, e + 23, l.end - l.data + 1); }},
        {"size to the end of the file",
         [](Bytes& f, uint64_t, uint64_t e, const Link& l) { set64(f, e + 23, f.size() - l.data - 1); }},
        {"a letter of the name", [](Bytes& f, uint64_t, uint64_t e, const Link&) { f[e + 1] = 'x'; }},
        {"its last 40 bytes",
         [](Bytes& f, uint64_t mapAt, uint64_t, const Link&) {
             const uint64_t end = mapAt + 48 + le64(f, mapAt + 8);
             std::fill(f.begin() + end - 40, f.begin() + end, 0x5A);
         }},
    };
    for (const Case& tc : cases)
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(tc.what) + (killed ? ", a write-back killed after it" : ""));
            ASSERT_NO_FATAL_FAILURE(writeFrames("s.vt5", 4, 2, false));
            ASSERT_NO_FATAL_FAILURE(writeBack("s.vt5", v1, false));
            ASSERT_NO_FATAL_FAILURE(writeBack("s.vt5", v2, false));
            const uint64_t mapAt = le64(readAll(path("s.vt5")), readAll(path("s.vt5")).size() - 8);
            if (killed)
                ASSERT_NO_FATAL_FAILURE(writeBack("s.vt5", v3, true));
            Bytes f = readAll(path("s.vt5"));
            tc.damage(f, mapAt, entryAt(f, mapAt, frameName(0)), linkOf(f, frameName(0)));
            writeAll(path("s.vt5"), f);
            writeAll(path("copy.vt5"), f);
            std::vector<uint64_t> tags;
            for (const Link& l : chainOf(f))
                if (l.name == kTag)
                    tags.push_back(l.at);
            ASSERT_EQ(tags.size(), killed ? 3u : 2u);

            CKzFileChunker::SRepairReport report;
            const int code = repair("s.vt5", report);
            EXPECT_EQ(code, killed ? KZ_ERR_AMBIGUOUS : 0);
            EXPECT_TRUE(report.bWritten);
            std::vector<std::string> names{kTag};
            for (const auto& kv : m_frames)
                names.push_back(kv.first);
            const auto now = reads("s.vt5", names);
            ASSERT_EQ(now.count(kTag), 1u);
            EXPECT_TRUE(now.at(kTag) == v2) << "not the newest state a map vouches for";
            for (const auto& [n, bytes] : m_frames) {
                ASSERT_EQ(now.count(n), 1u) << n;
                EXPECT_TRUE(now.at(n) == bytes) << n;
            }
            if (killed) {
                // v3: the later copy, told with the copy filed in its place.
                EXPECT_EQ(report.uiLeftOut, 1u);
                ASSERT_EQ(report.aLeftOut.size(), 1u);
                EXPECT_TRUE(report.aLeftOut[0].bNewer);
                EXPECT_EQ(report.aLeftOut[0].sName, kTag);
                EXPECT_EQ(report.aLeftOut[0].uiOffset, tags[1]) << "v2 is the copy filed";
                ASSERT_EQ(report.aLeftOut[0].aChunks.size(), 1u);
                EXPECT_EQ(report.aLeftOut[0].aChunks[0].uiOffset, tags[2]);
                std::map<std::string, Bytes> want = m_frames;
                want[kTag] = v3;
                CKzFileChunker::SRepairReport salvaged;
                ASSERT_NO_FATAL_FAILURE(salvageThenRepair("copy.vt5", "out.vt5", want, salvaged));
                ASSERT_EQ(salvaged.aSalvaged.size(), 1u);
                EXPECT_EQ(salvaged.aSalvaged[0].sName, kTag);
            } else {
                EXPECT_EQ(report.uiLeftOut, 0u);
            }
            // Mended: nothing more to do, also where the killed write-back's
            // chunk is left out (told again).
            CKzFileChunker::SRepairReport again;
            EXPECT_EQ(repair("s.vt5", again), KZ_ERR_FAILED);
            EXPECT_TRUE(again.bMapRight);
            EXPECT_EQ(again.uiLeftOut, report.uiLeftOut);
            if (HasFatalFailure())
                return;
        }
}

// A finished file of 20 frames, one entry of its map one byte early or 0,
// every chunk on the chain intact: the entry is damage, not an extent that
// swallows a frame. The repair files every frame (0), and then finds the
// file right.
TEST_F(RepairStateTest, AnEntryThatNamesNoHeaderIsMendedFromTheChain)
{
    // Frames of two blocks: an entry at 0 taken for an extent would swallow
    // the chunks after the signature.
    ASSERT_NO_FATAL_FAILURE(writeFrames("twenty.vt5", 20, 2, false, 64, 128));
    const Bytes good = readAll(path("twenty.vt5"));
    const uint64_t mapAt = le64(good, good.size() - 8);
    struct Case {
        int frame;
        bool zero;
    } cases[] = {{0, false}, {0, true}, {7, false}, {7, true}, {19, false}};
    std::vector<std::string> names;
    for (const auto& kv : m_frames)
        names.push_back(kv.first);
    for (const Case& tc : cases) {
        SCOPED_TRACE(frameName(tc.frame) + (tc.zero ? " at 0" : " one byte early"));
        Bytes f = good;
        const Link l = linkOf(f, frameName(tc.frame));
        set64(f, entryAt(f, mapAt, frameName(tc.frame)) + frameName(tc.frame).size(), tc.zero ? 0 : l.at - 1);
        writeAll(path("d.vt5"), f);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("d.vt5", report), 0);
        EXPECT_EQ(report.uiLeftOut, 0u);
        EXPECT_TRUE(report.bWritten);
        EXPECT_EQ(reads("d.vt5", names), m_frames);
        CKzFileChunker::SRepairReport again;
        EXPECT_EQ(repair("d.vt5", again), KZ_ERR_FAILED);
        EXPECT_TRUE(again.bMapRight);
    }
}

// A killed writer's frame 1, deflated (a few hundred bytes) or raw, whose
// length runs to the end of the next frame's chunk or the one after: the
// frames it swallowed are told (-100), inside frame 1, and every other frame
// is filed. The salvaged copy holds every frame, frame 1 with the length of
// its own bytes, and a repair finds the copy right.
TEST_F(RepairStateTest, AFrameWhoseLengthSwallowsFramesHasThemTold)
{
    for (const i32 compression : {0, 2})
        for (const int swallowed : {1, 2}) {
            SCOPED_TRACE((compression == 0 ? "deflated, " : "raw, ") + std::to_string(swallowed) + " swallowed");
            ASSERT_NO_FATAL_FAILURE(writeFrames("w.vt5", 6, compression, true));
            Bytes f = readAll(path("w.vt5"));
            const Link one = linkOf(f, frameName(1)), last = linkOf(f, frameName(1 + swallowed));
            if (compression == 0)
                ASSERT_LT(one.end - one.data, 1024u) << "a deflated frame of a few hundred bytes";
            set64(f, one.at + 8, last.end - one.data);
            writeAll(path("w.vt5"), f);
            writeAll(path("copy.vt5"), f);

            CKzFileChunker::SRepairReport report;
            EXPECT_EQ(repair("w.vt5", report), KZ_ERR_AMBIGUOUS);
            EXPECT_EQ(report.uiLeftOut, static_cast<uint64_t>(swallowed));
            ASSERT_EQ(report.aLeftOut.size(), 1u);
            EXPECT_TRUE(report.aLeftOut[0].bTooLong);
            EXPECT_EQ(report.aLeftOut[0].sName, frameName(1));
            ASSERT_EQ(report.aLeftOut[0].aChunks.size(), static_cast<size_t>(swallowed));
            for (int k = 0; k < swallowed; ++k)
                EXPECT_EQ(report.aLeftOut[0].aChunks[k].sName, frameName(2 + k));
            std::vector<std::string> names;
            for (const auto& kv : m_frames)
                names.push_back(kv.first);
            const auto now = reads("w.vt5", names);
            for (const auto& [n, bytes] : m_frames)
                if (n != frameName(1) && (n < frameName(2) || n > frameName(1 + swallowed))) {
                    ASSERT_EQ(now.count(n), 1u) << n;
                    EXPECT_TRUE(now.at(n) == bytes) << n;
                }

            CKzFileChunker::SRepairReport salvaged;
            ASSERT_NO_FATAL_FAILURE(salvageThenRepair("copy.vt5", "out.vt5", m_frames, salvaged));
            EXPECT_EQ(salvaged.aSalvaged.size(), static_cast<size_t>(swallowed));
            if (HasFatalFailure())
                return;
        }
}

// Files written through the C interface whose first chunk after the
// signature has its header damaged: the magic zeroed (the chain breaks
// there), or a data length past the end of the file. A finished file opens
// and reads every frame; a killed writer's (its close refused) has no map.
// The repair never writes a map that makes nothing more readable, never
// tells an older copy of a chunk it files, and what it tells, the salvaged
// copy takes; a repair finds that copy right.
TEST_F(RepairStateTest, RepairAndSalvageAgreeOnADamagedFirstHeader)
{
    enum Damage { kMagic, kPastEnd };
    struct Case {
        const char* what;
        bool killed;
        Damage damage;
        int code;
        bool written;
    } cases[] = {
        // The map names the chunk whose magic is gone: told as one that
        // does not read, the map written after it.
        {"finished, magic zeroed", false, kMagic, KZ_ERR_AMBIGUOUS, true},
        {"finished, data length past the end", false, kPastEnd, KZ_ERR_AMBIGUOUS, false},
        {"killed writer, magic zeroed", true, kMagic, KZ_ERR_AMBIGUOUS, false},
        {"killed writer, data length past the end", true, kPastEnd, KZ_ERR_AMBIGUOUS, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const std::string p = path("q.vt5");
        std::remove(p.c_str());
        {
            const int w = Qor_FileOpenForWrite(widen(p).c_str());
            ASSERT_NE(w, 0);
            QORPICTURE pic{};
            ASSERT_NE(Qor_InitPicture(&pic, 40, 30, 8, 1), 0u);
            for (int n = 0; n < 4; ++n) {
                std::memset(pic.pData, n * 7 + 1, pic.uiSize);
                ASSERT_EQ(Qor_FileAppendImageData(w, &pic, nullptr), 0);
            }
            Qor_DestroyPicture(&pic);
            if (tc.killed)
                vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
            Qor_FileClose(w);
            stopKilling();
        }
        Bytes f = readAll(p);
        const std::vector<Link> chain = chainOf(f);
        ASSERT_GE(chain.size(), 6u);
        // What the intact file holds: the last copy of each name.
        std::map<std::string, Bytes> intact;
        for (const Link& l : chain)
            if (l.name != kMapName && l.name != kSig && l.at != chain[1].at)
                intact[l.name] = Bytes(f.begin() + l.data, f.begin() + l.end);
        if (tc.damage == kMagic)
            std::fill(f.begin() + chain[1].at, f.begin() + chain[1].at + 4, 0);
        else
            set64(f, chain[1].at + 8, uint64_t(1) << 40);
        writeAll(p, f);
        writeAll(path("qcopy.vt5"), f);

        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("q.vt5", report), tc.code);
        EXPECT_EQ(report.bWritten, tc.written);
        if (!tc.written)
            EXPECT_TRUE(readAll(p) == f) << "the file was changed";
        // Every name told is one the salvaged copy takes.
        CKzFileChunker::SRepairReport salvaged;
        std::map<std::string, Bytes> want;
        for (const auto& g : report.aLeftOut)
            for (const auto& c : g.aChunks)
                want[c.sName] = intact.at(c.sName);
        ASSERT_NO_FATAL_FAILURE(salvageThenRepair("qcopy.vt5", "qout.vt5", want, salvaged));
        for (const auto& [n, bytes] : want) {
            bool taken = false;
            for (const auto& c : salvaged.aSalvaged)
                taken = taken || c.sName == n;
            EXPECT_TRUE(taken) << n << " is told but not taken";
        }
        // The copy opens with every frame.
        const int h = Qor_FileOpenForRead(wpath("qout.vt5").c_str());
        ASSERT_NE(h, 0);
        QORATTRIBUTES a{};
        EXPECT_EQ(Qor_FileGetAttributes(h, &a), 0);
        EXPECT_EQ(a.uiSequenceCount, 4u);
        QORPICTURE pic{};
        ASSERT_NE(Qor_InitPicture(&pic, 40, 30, 8, 1), 0u);
        for (u32 n = 0; n < a.uiSequenceCount; ++n) {
            double info[4] = {};
            EXPECT_EQ(Qor_FileGetImageData(h, n, &pic, info), 0) << n;
            EXPECT_EQ(static_cast<unsigned char*>(pic.pData)[0], n * 7 + 1) << n;
        }
        Qor_DestroyPicture(&pic);
        Qor_FileClose(h);
        if (HasFatalFailure())
            return;
    }
}

}  // namespace

}  // namespace repair_state_test
