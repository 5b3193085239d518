// The allocations of an open of a long map that the file's trailer names:
// its bytes come into one allocation of its length however long it is, as
// a map that comes in one read does, never into room that grows and is
// copied piece by piece; and when any allocation of that open fails, the
// open gives -3 and keeps nothing.
#include "numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
#include <sstream>
#include <string>

#include "gnr_system/CKzString.h"
#include "vt5file/chunker_test_support.h"

namespace {

namespace long_map {

class OpenMapAllocSweep : public ct::TempDirTest {
protected:
    // A file of a signature chunk and a map of `count` frame entries at
    // 4096, which ends it and which its trailer names.
    void makeFile(const std::string& name, size_t count)
    {
        ct::MapEntries entries;
        entries.reserve(count);
        char n[32];
        for (size_t i = 0; i < count; ++i) {
            std::snprintf(n, sizeof n, "ImageDataSeq|%zu!", i);
            entries.push_back({n, {4096 * (i + 2), 8}});
        }
        ct::Bytes file = ct::signatureHead();
        file.resize(4096, 0);
        const ct::Bytes map = ct::mapChunk(4096, entries);
        file.insert(file.end(), map.begin(), map.end());
        ct::writeAll(path(name), file);
    }
};

// A read-only open of the container and its end: the code, whether it
// took every entry, and the allocations it made and kept.
struct Opened {
    int code = 0;
    bool whole = false;
    failalloc::Tally tally;
};

Opened openCounted(const CKzStringW& path, size_t count, long failAt)
{
    Opened o;
    failalloc::Arm(failAt);
    {
        CKzFileChunker c;
        CKzStringA version;
        try {
            o.code = c.Initialize_File(path, true, true, version);
        } catch (const std::bad_alloc&) {
            o.code = KZ_ERR_OUT_OF_MEMORY;
        }
        o.whole = o.code == KZ_OK && c.GetChunkCount() == count;
        c.Finalize();
    }
    o.tally = failalloc::Disarm();
    return o;
}

// Maps of some 100 KB (one read with their header), some 5 MB and some
// 10.7 MB (300,000 frames; both read in checked pieces): each open makes
// as many allocations as the smallest, whatever the map's length.
TEST_F(OpenMapAllocSweep, ALongMapComesIntoOneAllocation)
{
    long smallest = -1;
    for (const size_t count : {size_t(3000), size_t(150000), size_t(300000)}) {
        SCOPED_TRACE(std::to_string(count) + " entries");
        makeFile("map.vt5", count);
        if (HasFatalFailure())
            return;
        const CKzStringW path(wpath("map.vt5").c_str());
        ASSERT_EQ(openCounted(path, count, 0).code, KZ_OK);  // warms up what is made once
        const Opened o = openCounted(path, count, 0);
        ASSERT_EQ(o.code, KZ_OK);
        EXPECT_TRUE(o.whole);
        EXPECT_EQ(o.tally.live, 0);
        if (smallest < 0)
            smallest = o.tally.events;
        EXPECT_EQ(o.tally.events, smallest) << "allocations";
    }
}

// Every allocation of the open of a map of 300,000 frames fails in turn:
// the open gives -3 and keeps no block, or (an allocation it can do
// without) takes the whole map.
TEST_F(OpenMapAllocSweep, EachFailedAllocationOfALongMapsOpenGivesMinus3)
{
    constexpr size_t kCount = 300000;
    makeFile("map.vt5", kCount);
    if (HasFatalFailure())
        return;
    const CKzStringW path(wpath("map.vt5").c_str());
    ASSERT_EQ(openCounted(path, kCount, 0).code, KZ_OK);
    std::string failures;
    for (long n = 1;; ++n) {
        const Opened o = openCounted(path, kCount, n);
        std::ostringstream f;
        if (o.code != KZ_OK && o.code != KZ_ERR_OUT_OF_MEMORY)
            f << "code " << o.code << " ";
        if (o.code == KZ_OK && !o.whole)
            f << "not every entry ";
        if (o.tally.live != 0)
            f << "kept " << o.tally.live << " blocks ";
        if (!f.str().empty())
            failures += "n=" + std::to_string(n) + ": " + f.str() + "\n";
        if (!o.tally.failed)
            break;
    }
    EXPECT_EQ(failures, "");
}

} // namespace long_map

} // namespace
