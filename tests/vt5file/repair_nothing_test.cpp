// A repair that would make nothing readable writes nothing: files whose
// chunks hold nothing a VT5 reader opens (no complete chunk after the
// signature, or no attributes among those the repair would file) stay byte
// for byte as they were, the result is not 0, and the report says why.
// Files that a map makes readable are still repaired.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/vt5io_test_support.h"

namespace repair_nothing_test {

using namespace ct;

namespace {

std::string frameName(int i) { return "ImageDataSeq|" + std::to_string(i) + "!"; }

// A chunk on the chain of headers from the signature.
struct Link {
    std::string name;
    uint64_t at, end;  // header, end of data
};

std::vector<Link> chainOf(const Bytes& f)
{
    std::vector<Link> out;
    for (uint64_t at = 0; at + 16 <= f.size();) {
        const uint32_t magic = le32(f, at);
        if (magic != CKzFileChunker::eMagic && magic != 0xF5BECEDAu)
            break;
        const uint64_t field = le32(f, at + 4), end = at + 16 + field + le64(f, at + 8);
        if (end > f.size())
            break;
        const std::string t = text(f, at + 16, field);
        out.push_back({t.substr(0, t.find('\0')), at, end});
        at = (end + 4095) / 4096 * 4096;
    }
    return out;
}

// The not-complete mark in place of the magic of the chunk at `at`.
void mark(Bytes& f, uint64_t at) { f[at + 3] = 0xF5; }

class RepairNothingTest : public TempDirTest {
protected:
    // A file of `version` (2 or 3) with its texts and `frames` raw frames
    // of 64 x 32 bytes; with `kill` its writer dies at its close (nothing
    // of the close reaches the file).
    Bytes written(int frames, bool kill, int version = 3)
    {
        const std::string name = "w.vt5";
        std::remove(path(name).c_str());
        IKzOutputImageFile* out = vt::openWriter(wpath(name), version);
        EXPECT_NE(out, nullptr);
        if (!out)
            return Bytes();
        // As a handle writes a file: its texts first, then the attributes
        // with the first frame.
        SKzImageTextInfo info;
        info.wsText[0] = L"first chunk";
        EXPECT_EQ(out->SetImageTextInfo(info), KZ_OK);
        EXPECT_EQ(out->SetImageAttributes(vt::attrs(64, 32, 1, 8, 2)), KZ_OK);
        for (int i = 0; i < frames; ++i) {
            Bytes px = pattern(64 * 32, 40 + i);
            EXPECT_EQ(out->FlushData(i, px.data(), nullptr, nullptr), KZ_OK);
        }
        if (kill)
            vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        out->Release();
        stopKilling();
        const Bytes f = readAll(path(name));
        std::remove(path(name).c_str());
        return f;
    }

    // The repair as a host runs it: a read-only open that may refuse only
    // the map, then the repair with `chunkFn`.
    int repair(const std::string& name, CKzFileChunker::SRepairReport& report,
               CKzFileChunker::ChunkFn chunkFn = nullptr)
    {
        CKzFileChunker c;
        CKzStringA v;
        const int opened = c.Initialize_File(wpath(name).c_str(), true, false, v);
        if (opened != KZ_OK && opened != KZ_ERR_NOT_FOUND)
            return opened;
        const int r = c.CreateMissingChunkMap(chunkFn, nullptr, nullptr, &report);
        EXPECT_EQ(c.Finalize(), KZ_OK);
        return r;
    }

    // The frame count a reader of `name` gives; -1 when it does not open.
    int framesRead(const std::string& name)
    {
        int got = 0;
        IKzInputImageFile* in = vt::openReader(wpath(name), &got);
        if (got != KZ_OK || !in)
            return -1;
        SKzImageAttributes a;
        std::memset(&a, 0, sizeof a);
        const int r = in->GetImageAttributes(a);
        in->Release();
        return r == KZ_OK ? static_cast<int>(a.uiSequenceCount) : -1;
    }
};

// Cut after `n` chunks of the chain (the signature the first).
Bytes cutAfter(const Bytes& f, size_t n)
{
    const std::vector<Link> chain = chainOf(f);
    EXPECT_GT(chain.size(), n);
    if (chain.size() <= n)
        return f;
    return Bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>((chain[n - 1].end + 4095) / 4096 * 4096));
}

// Files with nothing readable to file, from a finished or a killed
// writer's file of three frames: each repaired, it is byte for byte as it
// was, the result is -100 (not 0), nothing is written, and the report says
// why: no complete chunk after the signature, or a map of the complete
// chunks would not open the file.
TEST_F(RepairNothingTest, AFileWithNothingReadableToFileIsLeftAsItWas)
{
    enum Why { kNoneComplete, kWouldNotOpen };
    const auto markNamed = [](const std::string& name) {
        return [name](const Bytes& f) {
            Bytes g = f;
            for (const Link& l : chainOf(g))
                if (l.name == name)
                    mark(g, l.at);
            return g;
        };
    };
    struct Case {
        const char* what;
        bool killed;  // the writer died at its close
        std::function<Bytes(const Bytes&)> make;
        Why why;
        int version = 3;
    } cases[] = {
        {"a finished file cut after its first chunk", false, [](const Bytes& f) { return cutAfter(f, 2); },
         kWouldNotOpen},
        {"a killed writer's file cut after its first chunk", true, [](const Bytes& f) { return cutAfter(f, 2); },
         kWouldNotOpen},
        {"the signature alone", true, [](const Bytes& f) { return cutAfter(f, 1); }, kNoneComplete},
        {"a finished file's signature alone", false, [](const Bytes& f) { return cutAfter(f, 1); }, kNoneComplete},
        {"every chunk after the signature marked not complete", true,
         [](const Bytes& f) {
             Bytes g = f;
             for (const Link& l : chainOf(g))
                 if (l.at != 0)
                     mark(g, l.at);
             return g;
         },
         kNoneComplete},
        {"complete chunks only frames (every other chunk marked)", true,
         [](const Bytes& f) {
             Bytes g = f;
             for (const Link& l : chainOf(g))
                 if (l.at != 0 && l.name.rfind("ImageDataSeq|", 0) != 0)
                     mark(g, l.at);
             return g;
         },
         kWouldNotOpen},
        {"the attributes alone marked, frames and descriptions complete", true, markNamed("ImageAttributesLV!"),
         kWouldNotOpen},
        // (The version-2 file was a container of its own first: its empty map comes next.)
        {"a version-2 file cut after its first chunk", true, [](const Bytes& f) { return cutAfter(f, 3); },
         kWouldNotOpen, 2},
        {"a version-2 file's attributes marked", true, markNamed("ImageAttributes!"), kWouldNotOpen, 2},
        {"complete chunks only the signature and an old map (a version-2 file, every other chunk marked)", true,
         [](const Bytes& f) {
             Bytes g = f;
             for (const Link& l : chainOf(g))
                 if (l.at != 0 && l.name != kMapName)
                     mark(g, l.at);
             return g;
         },
         kWouldNotOpen, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const Bytes f = tc.make(written(3, tc.killed, tc.version));
        ASSERT_FALSE(f.empty());
        writeAll(path("n.vt5"), f);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("n.vt5", report), KZ_ERR_AMBIGUOUS);
        EXPECT_FALSE(report.bWritten);
        EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eAsItWas);
        EXPECT_EQ(report.bNoneComplete, tc.why == kNoneComplete);
        EXPECT_EQ(report.bWouldNotOpen, tc.why == kWouldNotOpen);
        EXPECT_TRUE(report.aUndecided.empty());
        EXPECT_TRUE(readAll(path("n.vt5")) == f) << "the file was written";
        // A second run finds it as the first did.
        CKzFileChunker::SRepairReport again;
        EXPECT_EQ(repair("n.vt5", again), KZ_ERR_AMBIGUOUS);
        EXPECT_TRUE(readAll(path("n.vt5")) == f);
    }
}

// What still opens is repaired: a killed writer's file cut after its
// attributes (no frame, or some frames), or whole. The map is written, the
// result is 0, neither reason is set, and the file opens with the frames
// its chunks hold.
TEST_F(RepairNothingTest, AFileWithItsAttributesIsStillRepaired)
{
    struct Case {
        const char* what;
        int cutAfterFrames;  // -1: not cut
        int frames;          // the frames it opens with
        int version = 3;
    } cases[] = {
        {"cut after the attributes, before its first frame", 0, 0},
        {"cut after its second frame", 2, 2},
        {"whole", -1, 3},
        {"a version-2 file cut after its second frame", 2, 2, 2},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        Bytes f = written(3, true, tc.version);
        ASSERT_FALSE(f.empty());
        if (tc.cutAfterFrames >= 0) {
            // Up to the chunk before frame `cutAfterFrames` + 1, or before
            // the first frame.
            const std::vector<Link> chain = chainOf(f);
            uint64_t end = 0;
            for (const Link& l : chain) {
                if (l.name == frameName(tc.cutAfterFrames))
                    break;
                end = (l.end + 4095) / 4096 * 4096;
            }
            if (tc.cutAfterFrames > 0)
                for (const Link& l : chain)
                    if (l.name == frameName(tc.cutAfterFrames - 1))
                        end = (l.end + 4095) / 4096 * 4096;
            ASSERT_GT(end, 4096u);
            f.resize(end);
        }
        writeAll(path("r.vt5"), f);
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("r.vt5", report), KZ_OK);
        EXPECT_TRUE(report.bWritten);
        EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eRepaired);
        EXPECT_FALSE(report.bNoneComplete);
        EXPECT_FALSE(report.bWouldNotOpen);
        EXPECT_EQ(framesRead("r.vt5"), tc.frames);
    }
}

// The format judges only its own files: a container of another version
// whose writer died before its map has its complete chunks filed, as any
// container's repair files them, though the VT5 format would open no such
// file; one of a VT5 version with the same chunks is left as it was.
TEST_F(RepairNothingTest, AContainerOfAnotherVersionIsRepairedAsAContainer)
{
    struct Case {
        const char* version;
        int result;
    } cases[] = {{"Blob1.0", KZ_OK}, {"Ver3.0", KZ_ERR_AMBIGUOUS}};
    const Bytes a = pattern(100, 1), b = pattern(5000, 2);
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.version);
        const std::string name = "c.vt5";
        std::remove(path(name).c_str());
        {
            CKzFileChunker w;
            CKzStringA v(tc.version, 0);
            ASSERT_EQ(w.Initialize_File(wpath(name).c_str(), false, false, v), KZ_OK);
            ASSERT_EQ(w.SetChunk(a.data(), static_cast<unsigned>(a.size()), "A"), KZ_OK);
            ASSERT_EQ(w.SetChunk(b.data(), static_cast<unsigned>(b.size()), "B"), KZ_OK);
            // The writer dies before its map reaches the file.
            vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
            EXPECT_NE(w.Finalize(), KZ_OK);
            stopKilling();
        }
        const Bytes before = readAll(path(name));
        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair(name, report), tc.result);
        CKzFileChunker r;
        CKzStringA v;
        const int opened = r.Initialize_File(wpath(name).c_str(), true, true, v);
        if (tc.result == KZ_OK) {
            EXPECT_EQ(opened, KZ_OK);
            EXPECT_EQ(std::string(v.GetString()), tc.version);
            CKzByteArray got;
            ASSERT_EQ(r.GetChunk(got, "A"), KZ_OK);
            EXPECT_EQ(Bytes(got.GetData(), got.GetData() + got.GetSize()), a);
            ASSERT_EQ(r.GetChunk(got, "B"), KZ_OK);
            EXPECT_EQ(Bytes(got.GetData(), got.GetData() + got.GetSize()), b);
        } else {
            EXPECT_TRUE(report.bWouldNotOpen);
            EXPECT_TRUE(readAll(path(name)) == before) << "a file the format would not open was written";
        }
        r.Finalize();
    }
}

// A caller's chunkFn that adds chunks keeps the repair as it was: the map
// names them, whatever the format makes of the file; one that adds none
// leaves a file that would not open as it was.
int addOne(SKzChunkHeader&, CKzStringA& name, CKzByteArray& data, void*)
{
    if (std::string(name.GetString()) != "##ADD_NEW_CHUNKS##0")
        return std::string(name.GetString()).rfind("##ADD_NEW_CHUNKS##", 0) == 0 ? KZ_ERR_TRUNCATED : KZ_OK;
    name = CKzStringA("CustomData|Added!");
    const Bytes bytes(10, 7);
    return data.SetData(bytes.data(), 10, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
}

int addNone(SKzChunkHeader&, CKzStringA& name, CKzByteArray&, void*)
{
    return std::string(name.GetString()).rfind("##ADD_NEW_CHUNKS##", 0) == 0 ? KZ_ERR_TRUNCATED : KZ_OK;
}

TEST_F(RepairNothingTest, ChunksACallerAddsAreWrittenAsBefore)
{
    struct Case {
        const char* what;
        CKzFileChunker::ChunkFn fn;
        bool written;
    } cases[] = {
        {"a chunk added", &addOne, true},
        {"none added", &addNone, false},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        const Bytes f = cutAfter(written(3, true), 2);
        writeAll(path("a.vt5"), f);
        CKzFileChunker::SRepairReport report;
        const int r = repair("a.vt5", report, tc.fn);
        EXPECT_EQ(report.bWritten, tc.written);
        if (tc.written) {
            EXPECT_EQ(r, KZ_OK);
            EXPECT_FALSE(report.bWouldNotOpen);
            CKzFileChunker c;
            CKzStringA v;
            ASSERT_EQ(c.Initialize_File(wpath("a.vt5").c_str(), true, true, v), KZ_OK);
            EXPECT_EQ(c.ExistChunk("CustomData|Added!"), 1);
            c.Finalize();
        } else {
            EXPECT_EQ(r, KZ_ERR_AMBIGUOUS);
            EXPECT_TRUE(report.bWouldNotOpen);
            EXPECT_EQ(report.eFile, CKzFileChunker::SRepairReport::eAsItWas);
            EXPECT_TRUE(readAll(path("a.vt5")) == f) << "the file was written";
        }
    }
}

}  // namespace
}  // namespace repair_nothing_test
