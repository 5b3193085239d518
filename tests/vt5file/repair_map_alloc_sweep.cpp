// The map a repair files is built once: the format's look at it (whether
// the file opens with it) is taken on the map the repair then writes, so
// it costs the same allocations whatever the number of frames the map
// names. And when any allocation of the repair of a killed writer's file
// fails, the repair gives -3 and a report that tells the file as it is, or
// (an allocation it can do without) repairs it as it would have.
#include "numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <new>
#include <sstream>
#include <string>

#include "vt5file/CKzFileChunker.h"
#include "vt5file/vt5io_test_support.h"

namespace {

namespace repair_map_alloc {

class RepairMapAllocSweep : public ct::TempDirTest {
protected:
    // A killed writer's file (nothing of its close reaches the disk: no
    // map) of `frames` raw frames of 16 x 16 bytes.
    void writeKilled(const std::string& name, int frames)
    {
        std::remove(path(name).c_str());
        IKzOutputImageFile* out = vt::openWriter(wpath(name), 3);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(out->SetImageAttributes(vt::attrs(16, 16, 1, 8, 2)), KZ_OK);
        for (int i = 0; i < frames; ++i) {
            ct::Bytes px = ct::pattern(16 * 16, static_cast<unsigned>(i));
            ASSERT_EQ(out->FlushData(i, px.data(), nullptr, nullptr), KZ_OK);
        }
        vt5_wrapper_detail::g_pfnWriteAt = &ct::refuseWritesAt;
        out->Release();
        ct::stopKilling();
    }
};

// The repair as the command runs it, its allocations counted (event
// `failAt` failing; 0: none).
struct Repaired {
    int code = 0;
    CKzFileChunker::SRepairReport::EFile file = CKzFileChunker::SRepairReport::eAsItWas;
    failalloc::Tally tally;
};

Repaired repairCounted(const std::wstring& path, long failAt)
{
    Repaired r;
    failalloc::Arm(failAt);
    {
        CKzFileChunker c;
        CKzStringA version;
        int opened = KZ_ERR_OUT_OF_MEMORY;
        try {
            opened = c.Initialize_File(path.c_str(), true, false, version);
        } catch (const std::bad_alloc&) {
        }
        r.code = opened;
        if (opened == KZ_ERR_NOT_FOUND) {
            CKzFileChunker::SRepairReport report;
            try {
                r.code = c.CreateMissingChunkMap(nullptr, nullptr, nullptr, &report);
                r.file = report.eFile;
            } catch (const std::bad_alloc&) {
                // Before anything is written: the report as it was.
                r.code = KZ_ERR_OUT_OF_MEMORY;
            }
        }
        c.Finalize();
    }
    r.tally = failalloc::Disarm();
    return r;
}

// The allocations the format's look at the map adds to a repair (those of
// the same repair where the container alone judges the map taken off): the
// same for 300 frames as for 1,200. A map built for the look and again for
// the write costs some for every frame.
TEST_F(RepairMapAllocSweep, TheFormatsLookAtTheMapCostsTheSameForAnyNumberOfFrames)
{
    long added[2] = {0, 0};
    const int frames[2] = {300, 1200};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(std::to_string(frames[k]) + " frames");
        writeKilled("killed.vt5", frames[k]);
        if (HasFatalFailure())
            return;
        const ct::Bytes killed = ct::readAll(path("killed.vt5"));
        long events[2] = {0, 0};
        ct::Bytes repaired[2];
        for (int judged = 0; judged < 2; ++judged) {
            ct::writeAll(path("repair.vt5"), killed);
            Repaired r;
            if (judged) {
                r = repairCounted(wpath("repair.vt5"), 0);
            } else {
                ct::ContainerJudgesRepair alone;
                r = repairCounted(wpath("repair.vt5"), 0);
            }
            ASSERT_EQ(r.code, KZ_OK);
            EXPECT_EQ(r.tally.live, 0);
            events[judged] = r.tally.events;
            repaired[judged] = ct::readAll(path("repair.vt5"));
        }
        // The look changes nothing the repair writes.
        EXPECT_TRUE(repaired[0] == repaired[1]);
        added[k] = events[1] - events[0];
    }
    EXPECT_EQ(added[1], added[0]) << "allocations of the format's look at the map";
}

// Every allocation of the repair of a killed writer's file of a few frames
// fails in turn: 0 and the file the repair gives when nothing fails, or -3
// and the file as the report tells it: as it was, repaired, or (memory that
// ran out once the new map was on the disk, for its move back) opening with
// that map; no block kept either way.
TEST_F(RepairMapAllocSweep, EachFailedAllocationOfTheRepairGivesMinus3AndTheFileAsItWas)
{
    writeKilled("killed.vt5", 5);
    if (HasFatalFailure())
        return;
    const ct::Bytes killed = ct::readAll(path("killed.vt5"));
    ct::writeAll(path("repair.vt5"), killed);
    ASSERT_EQ(repairCounted(wpath("repair.vt5"), 0).code, KZ_OK);
    const ct::Bytes repaired = ct::readAll(path("repair.vt5"));
    ASSERT_FALSE(repaired == killed);
    std::string failures;
    for (long n = 1;; ++n) {
        ct::writeAll(path("repair.vt5"), killed);
        const Repaired r = repairCounted(wpath("repair.vt5"), n);
        const ct::Bytes now = ct::readAll(path("repair.vt5"));
        std::ostringstream f;
        if (r.code != KZ_OK && r.code != KZ_ERR_OUT_OF_MEMORY)
            f << "code " << r.code << " ";
        if (r.code == KZ_OK && !(now == repaired))
            f << "not the repaired file ";
        using Report = CKzFileChunker::SRepairReport;
        if (r.code == KZ_ERR_OUT_OF_MEMORY) {
            // The file as the report tells it.
            if (r.file == Report::eAsItWas && !(now == killed))
                f << "the file changed ";
            if (r.file == Report::eRepaired && !(now == repaired))
                f << "told repaired, not the repaired file ";
            if (r.file == Report::eChanged)
                f << "told changed ";
        }
        if (r.tally.live != 0)
            f << "kept " << r.tally.live << " blocks ";
        if (!f.str().empty())
            failures += "n=" + std::to_string(n) + ": " + f.str() + "\n";
        if (!r.tally.failed)
            break;
    }
    EXPECT_EQ(failures, "");
}

}  // namespace repair_map_alloc

}  // namespace
