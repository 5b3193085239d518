// The repair's search of deflated frames for chunks a damaged length
// swallowed: it reads only where a chunk can start (the blocks a frame's
// data runs on to), finds the chunks a length within the largest stream of
// a frame swallowed, and never takes a header inside a frame's stream for
// a chunk.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/vt5io_test_support.h"

#include <zlib.h>

namespace repair_reads_test {

using namespace ct;

std::string frameName(int i) { return "ImageDataSeq|" + std::to_string(i) + "!"; }

// A chunk of a file by its name: where its header, its data and its end lie.
struct Chunk {
    uint64_t at = 0, data = 0, end = 0;
};

// The chunk whose header on a block boundary carries `name`.
Chunk chunkNamed(const Bytes& f, const std::string& name)
{
    for (auto it = f.begin(); (it = std::search(it, f.end(), name.begin(), name.end())) != f.end(); ++it) {
        const uint64_t at = static_cast<uint64_t>(it - f.begin()) - 16;
        if (at % 4096 == 0 && le32(f, at) == CKzFileChunker::eMagic) {
            const uint64_t data = at + 16 + le32(f, at + 4);
            return Chunk{at, data, data + le64(f, at + 8)};
        }
    }
    ADD_FAILURE() << name << " not found";
    return Chunk{};
}

void setDataLength(Bytes& f, const Chunk& c, uint64_t length)
{
    for (int i = 0; i < 8; ++i)
        f[c.at + 8 + i] = static_cast<unsigned char>(length >> (8 * i));
}

// Frames as a camera gives them: a smooth picture with noise in its low
// four bits (a 64 x 64 frame deflates to well under a block).
Bytes noisy(uint32_t w, uint32_t h, int frame)
{
    Bytes px(static_cast<size_t>(w) * h);
    const Bytes noise = pattern(px.size(), 100 + static_cast<unsigned>(frame));
    for (size_t k = 0; k < px.size(); ++k)
        px[k] = static_cast<unsigned char>((((k / w) + (k % w) + static_cast<size_t>(frame)) & 0xF0) | (noise[k] >> 4));
    return px;
}

// Few distinct values: a frame of 256 x 256 deflates to a few hundred bytes.
Bytes flat(uint32_t w, uint32_t h, int frame)
{
    Bytes px(static_cast<size_t>(w) * h);
    for (size_t k = 0; k < px.size(); ++k)
        px[k] = static_cast<unsigned char>((k / 97 + static_cast<size_t>(frame)) % 5);
    return px;
}

class RepairFrameSearch : public TempDirTest {
protected:
    // A killed writer's file (nothing of its close reaches the disk: no
    // map) of `frames` frames of w x h bytes, deflated (0) or raw (2).
    void writeKilled(const std::string& name, int frames, i32 compression, uint32_t w, uint32_t h,
                     const std::function<Bytes(uint32_t, uint32_t, int)>& pixels)
    {
        std::remove(path(name).c_str());
        IKzOutputImageFile* out = vt::openWriter(wpath(name), 3);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->SetImageAttributes(vt::attrs(w, h, 1, 8, compression)), KZ_OK);
        for (int i = 0; i < frames; ++i) {
            Bytes px = pixels(w, h, i);
            ASSERT_EQ(out->FlushData(i, px.data(), nullptr, nullptr), KZ_OK);
        }
        vt5_wrapper_detail::g_pfnWriteAt = &refuseWritesAt;
        out->Release();
        stopKilling();
    }

    // The repair as the command runs it; the bytes this thread read for it
    // in `read`.
    int repair(const std::string& name, CKzFileChunker::SRepairReport& report, uint64_t* read = nullptr)
    {
        CKzFileChunker c;
        CKzStringA v;
        uint64_t before = 0, after = 0;
        const bool counted = bytesRead(before);
        const int opened = c.Initialize_File(wpath(name).c_str(), true, false, v);
        EXPECT_EQ(opened, KZ_ERR_NOT_FOUND) << "not a killed writer's file";
        const int r = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
        EXPECT_EQ(c.Finalize(), 0);
        if (read) {
            EXPECT_TRUE(counted && bytesRead(after));
            *read = after - before;
        }
        return r;
    }

    // Every chunk of the file's map, as a read-only open finds it.
    std::vector<std::string> mapNames(const std::string& name)
    {
        std::vector<std::string> names;
        CKzFileChunker c;
        CKzStringA v;
        EXPECT_EQ(c.Initialize_File(wpath(name).c_str(), true, false, v), 0);
        CKzStringA next;
        for (std::string prev; c.GetNextChunkID(next, prev.c_str()) == 0;) {
            prev = next.GetString();
            names.push_back(prev);
        }
        EXPECT_EQ(c.Finalize(), 0);
        return names;
    }
};

// The repair of a killed writer's deflated frames reads no more than that
// of the same frames raw (which are never searched), but for a few bytes on
// each block after the first that a frame's stream runs on to: a frame in
// one block costs no read, a frame of many blocks no read of its stream.
TEST_F(RepairFrameSearch, ReadsOnlyTheBlocksWhereAChunkCanStart)
{
    uint64_t probe = 0;
    if (!bytesRead(probe))
        GTEST_SKIP() << "the system keeps no count of the bytes read";
    constexpr int kFrames = 40;
    constexpr uint64_t kPerBlock = 64;
    struct Case {
        uint32_t w, h;
        bool oneBlock;  // every frame's stream within its first block
    } cases[] = {{64, 64, true}, {256, 256, false}};
    for (const Case& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.w) + " x " + std::to_string(tc.h));
        ASSERT_NO_FATAL_FAILURE(writeKilled("deflated.vt5", kFrames, 0, tc.w, tc.h, noisy));
        ASSERT_NO_FATAL_FAILURE(writeKilled("raw.vt5", kFrames, 2, tc.w, tc.h, noisy));
        // The blocks after the first that the frames' data run on to.
        const Bytes f = readAll(path("deflated.vt5"));
        uint64_t blocks = 0;
        for (int i = 0; i < kFrames; ++i) {
            const Chunk c = chunkNamed(f, frameName(i));
            ASSERT_EQ((c.data + 8) % 4096, 0u) << "a stream starts on a block";
            blocks += (c.end - (c.data + 8) - 1) / 4096;
        }
        if (tc.oneBlock)
            ASSERT_EQ(blocks, 0u);
        else
            ASSERT_GE(blocks, static_cast<uint64_t>(kFrames) * 4);

        CKzFileChunker::SRepairReport deflated, raw;
        uint64_t deflatedRead = 0, rawRead = 0;
        EXPECT_EQ(repair("deflated.vt5", deflated, &deflatedRead), 0);
        EXPECT_EQ(repair("raw.vt5", raw, &rawRead), 0);
        EXPECT_EQ(deflated.uiLeftOut, 0u);
        // The two files' attributes differ: a few bytes of slack, less
        // than a read of four bytes per frame would take.
        EXPECT_LE(deflatedRead, rawRead + 64 + blocks * kPerBlock)
            << "raw " << rawRead << ", " << blocks << " blocks after the frames' first";
    }
}

// A killed writer's deflated frame 1, within a block, whose length
// runs to the end of the next frame's chunk or the one after, within the
// largest stream a frame of 256 x 256 may take: the frames it swallowed
// are told (-100) inside frame 1, and every other frame is filed.
TEST_F(RepairFrameSearch, ALengthWithinTheLargestStreamThatSwallowsFramesHasThemTold)
{
    for (const int swallowed : {1, 2}) {
        SCOPED_TRACE(std::to_string(swallowed) + " swallowed");
        ASSERT_NO_FATAL_FAILURE(writeKilled("w.vt5", 6, 0, 256, 256, flat));
        Bytes f = readAll(path("w.vt5"));
        const Chunk one = chunkNamed(f, frameName(1)), last = chunkNamed(f, frameName(1 + swallowed));
        ASSERT_LE(one.end - one.data, 8 + 4096u) << "a deflated frame within a block";
        const uint64_t length = last.end - one.data;
        ASSERT_LT(length, 8 + compressBound(256 * 256)) << "within the largest stream of a frame";
        setDataLength(f, one, length);
        writeAll(path("w.vt5"), f);

        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("w.vt5", report), KZ_ERR_AMBIGUOUS);
        EXPECT_EQ(report.uiLeftOut, static_cast<uint64_t>(swallowed));
        ASSERT_EQ(report.aLeftOut.size(), 1u);
        EXPECT_TRUE(report.aLeftOut[0].bTooLong);
        EXPECT_EQ(report.aLeftOut[0].sName, frameName(1));
        EXPECT_EQ(report.aLeftOut[0].uiOffset, one.at);
        ASSERT_EQ(report.aLeftOut[0].aChunks.size(), static_cast<size_t>(swallowed));
        for (int k = 0; k < swallowed; ++k)
            EXPECT_EQ(report.aLeftOut[0].aChunks[k].sName, frameName(2 + k));
        const std::vector<std::string> names = mapNames("w.vt5");
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(std::count(names.begin(), names.end(), frameName(i)), i < 2 || i > 1 + swallowed ? 1 : 0)
                << frameName(i);
    }
}

// A deflated frame of pattern bytes (stored: its pixels are its stream's
// bytes) that holds a whole chunk header on a block of its stream: that
// header is the frame's, never a chunk, with the frame's length as it is
// and with a length that swallows the next frame (which alone is told).
TEST_F(RepairFrameSearch, AHeaderInsideAStreamIsNoChunk)
{
    constexpr uint32_t kW = 128, kH = 64;
    const std::string fake = "ImageDataSeq|9!";
    // A complete chunk of 100 bytes of data at `at` of the frame's pixels.
    const auto holding = [&](uint64_t at) {
        return [&, at](uint32_t w, uint32_t h, int frame) {
            Bytes px = pattern(static_cast<size_t>(w) * h, 7 + static_cast<unsigned>(frame));
            if (frame == 1) {
                Bytes head;
                put32(head, CKzFileChunker::eMagic);
                put32(head, static_cast<uint32_t>(fake.size()));
                put64(head, 100);
                head.insert(head.end(), fake.begin(), fake.end());
                std::copy(head.begin(), head.end(), px.begin() + static_cast<std::ptrdiff_t>(at));
            }
            return px;
        };
    };
    for (const bool stretched : {false, true}) {
        SCOPED_TRACE(stretched ? "its length to the end of frame 2" : "its length as written");
        // A stored stream: two bytes of zlib's header and five of the
        // block's before the pixels; the header lands on the block after
        // the stream's first.
        ASSERT_NO_FATAL_FAILURE(writeKilled("h.vt5", 4, 0, kW, kH, holding(4096 - 7)));
        Bytes f = readAll(path("h.vt5"));
        const Chunk one = chunkNamed(f, frameName(1));
        const uint64_t header = one.data + 8 + 4096;
        ASSERT_LT(header, one.end);
        ASSERT_EQ(le32(f, header), CKzFileChunker::eMagic) << "the header is not on the block";
        ASSERT_EQ(text(f, header + 16, fake.size()), fake);
        if (stretched) {
            setDataLength(f, one, chunkNamed(f, frameName(2)).end - one.data);
            writeAll(path("h.vt5"), f);
        }

        CKzFileChunker::SRepairReport report;
        EXPECT_EQ(repair("h.vt5", report), stretched ? KZ_ERR_AMBIGUOUS : 0);
        if (stretched) {
            EXPECT_EQ(report.uiLeftOut, 1u);
            ASSERT_EQ(report.aLeftOut.size(), 1u);
            EXPECT_TRUE(report.aLeftOut[0].bTooLong);
            ASSERT_EQ(report.aLeftOut[0].aChunks.size(), 1u);
            EXPECT_EQ(report.aLeftOut[0].aChunks[0].sName, frameName(2));
        } else {
            EXPECT_EQ(report.uiLeftOut, 0u);
        }
        const std::vector<std::string> names = mapNames("h.vt5");
        EXPECT_EQ(std::count(names.begin(), names.end(), fake), 0);
        EXPECT_EQ(std::count(names.begin(), names.end(), frameName(1)), 1);
    }
}

// A caller that needs a few chunks of the file (a tag list) is told the
// chunks the repair in place files under a prefix, with where their data
// lie, once the walk has decided them and before anything is read whole or
// written; it answers how its chunkFn is used. Only asked for chunks to
// add, the chunkFn is shown nothing and the repair reads what it reads
// without one (no frame read whole); not used, the repair is one without
// it (nothing added); shown and asked, as a chunkFn always was.
TEST_F(RepairFrameSearch, ACallerToldTheChunksFiledHasNoneReadWholeWhenItOnlyAdds)
{
    uint64_t probe = 0;
    if (!bytesRead(probe))
        GTEST_SKIP() << "the system keeps no count of the bytes read";
    using Report = CKzFileChunker::SRepairReport;
    constexpr int kFrames = 30;
    const std::string added = "CustomData|Added!";
    struct Seen {
        Report::EChunkFnUse use;
        int planned = 0;          // calls of the hook
        size_t filedAtPlan = 0;   // aFiled's size when it was called
        int shown = 0;            // chunks shown
        bool asked = false;
    };
    struct Case {
        const char* what;
        Report::EChunkFnUse use;
        bool shown, adds;
    } cases[] = {
        {"only asked", Report::eAskOnly, false, true},
        {"not used", Report::eNotUsed, false, false},
        {"shown and asked", Report::eShowAndAsk, true, true},
    };
    ASSERT_NO_FATAL_FAILURE(writeKilled("plain.vt5", kFrames, 0, 256, 256, noisy));
    const Bytes original = readAll(path("plain.vt5"));
    // Every frame's data, by its header on the chain.
    std::vector<Chunk> frames;
    uint64_t frameBytes = 0;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(chunkNamed(original, frameName(i)));
        frameBytes += frames.back().end - frames.back().data;
    }
    // Each repair below is of a copy written whole (no holes to step over).
    writeAll(path("plain.vt5"), original);
    Report plainReport;
    uint64_t plainRead = 0;
    ASSERT_EQ(repair("plain.vt5", plainReport, &plainRead), 0);

    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.what);
        writeAll(path("c.vt5"), original);
        Seen seen{tc.use};
        Report report;
        report.sFiledPrefix = "ImageDataSeq|";
        report.pfnPlanned = [](const Report& r, void* user) {
            Seen& s = *static_cast<Seen*>(user);
            ++s.planned;
            s.filedAtPlan = r.aFiled.size();
            return s.use;
        };
        const CKzFileChunker::ChunkFn fn = [](SKzChunkHeader&, CKzStringA& name, CKzByteArray& data, void* user) {
            Seen& s = *static_cast<Seen*>(user);
            if (std::strncmp(name.GetString(), "##ADD_NEW_CHUNKS##", 18) != 0) {
                ++s.shown;
                return static_cast<int>(KZ_OK);
            }
            if (s.asked)
                return static_cast<int>(KZ_ERR_TRUNCATED);
            s.asked = true;
            name = "CustomData|Added!";
            const char bytes[] = "added";
            data.SetData(bytes, sizeof bytes - 1, CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact);
            return static_cast<int>(KZ_OK);
        };
        CKzFileChunker c;
        CKzStringA v;
        uint64_t before = 0, after = 0;
        ASSERT_TRUE(bytesRead(before));
        ASSERT_EQ(c.Initialize_File(wpath("c.vt5").c_str(), true, false, v), KZ_ERR_NOT_FOUND);
        EXPECT_EQ(c.CreateMissingChunkMap(fn, &seen, nullptr, &report), 0);
        EXPECT_EQ(c.Finalize(), 0);
        ASSERT_TRUE(bytesRead(after));

        EXPECT_EQ(seen.planned, 1);
        EXPECT_EQ(seen.filedAtPlan, static_cast<size_t>(kFrames));
        ASSERT_EQ(report.aFiled.size(), static_cast<size_t>(kFrames));
        for (int i = 0; i < kFrames; ++i) {
            EXPECT_EQ(report.aFiled[i].sName, frameName(i));
            EXPECT_EQ(report.aFiled[i].uiOffset, frames[i].at);
            EXPECT_EQ(report.aFiled[i].uiData, frames[i].data);
            EXPECT_EQ(report.aFiled[i].uiDataLength, frames[i].end - frames[i].data);
        }
        EXPECT_EQ(seen.shown > 0, tc.shown) << seen.shown << " shown";
        EXPECT_EQ(seen.asked, tc.adds);
        const std::vector<std::string> names = mapNames("c.vt5");
        EXPECT_EQ(std::count(names.begin(), names.end(), added), tc.adds ? 1 : 0);
        if (tc.use == Report::eNotUsed)
            EXPECT_TRUE(readAll(path("c.vt5")) == readAll(path("plain.vt5"))) << "not the repair without one";
        // A few bytes of slack: the file's maps differ by the chunk added.
        if (tc.shown)
            EXPECT_GE(after - before, plainRead + frameBytes);
        else
            EXPECT_LE(after - before, plainRead + 1024) << "without a chunkFn " << plainRead;
    }
}

}  // namespace repair_reads_test
