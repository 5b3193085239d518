// Every allocation of the stage alignment's lite form fails in turn
// (tests/numerics/failing_allocator.h): a save either reports -3 or leaves
// the writer with the unhindered blob; a load either fails (-3 or
// std::bad_alloc) with the pairs as they were and the reader at its level,
// or gives every stored pair. Nothing leaks.
#include "../numerics/failing_allocator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "gnr_system/CKzLiteVariant.h"
#include "w32_qorfilesdk/SKzStageAlignment.h"

namespace stage_alignment_alloc_sweep {

namespace {

typedef SKzStageAlignment::SKzCoordinates Pair;

// What one swept call came to.
enum Outcome { kWhole, kReported, kSetupFailed, kOtherData, kCutLoad, kLostPairs };

const Pair kStored[] = {{1, 2, 3, 4}, {-5.5, 6, 7, -8}, {9, 10.25, 11, 12}};
const Pair kOld = {42, 43, 44, 45};

bool SamePairs(const std::vector<Pair>& got, const Pair* want, size_t n)
{
    return got.size() == n && (n == 0 || std::memcmp(got.data(), want, n * sizeof(Pair)) == 0);
}

// Saves the stored pairs and compares the blob with `ref` (empty: none yet).
Outcome SaveOnce(const SKzStageAlignment& a, const std::vector<unsigned char>& ref,
                 std::vector<unsigned char>* keep = nullptr)
{
    CKzLiteVariantW w;
    const int rc = a.SaveToLiteVariant(w);
    if (rc == KZ_ERR_OUT_OF_MEMORY)
        return kReported;
    // A writer that failed holds less than the pairs.
    if (rc != KZ_OK || w.HasFailed())
        return kOtherData;
    CKzLiteVariantR r;
    if (!w.Finalize(r))
        return kReported;  // by Finalize, after the save's records were all taken
    if (keep)
        keep->assign(r.GetData(), r.GetData() + r.GetSize());
    const bool same = r.GetSize() == ref.size() && r.GetData() && std::memcmp(r.GetData(), ref.data(), ref.size()) == 0;
    return keep || same ? kWhole : kOtherData;
}

// Loads the blob over an alignment holding one other pair.
Outcome LoadOnce(const std::vector<unsigned char>& blob)
{
    try {
        SKzStageAlignment a;
        a.m_aCoordinates.push_back(kOld);
        CKzLiteVariantR inner;
        if (inner.SetData(blob.data(), blob.size(), CKzByteArray::eModeOpReplace, CKzByteArray::eModeAllocExact) !=
            KZ_OK)
            return kSetupFailed;
        inner.Reset();
        int rc;
        try {
            rc = a.LoadFromLiteVariant(inner);
        } catch (const std::bad_alloc&) {
            rc = KZ_ERR_OUT_OF_MEMORY;
        }
        if (inner.GetLevelDepth() != 0)
            return kCutLoad;
        if (rc == KZ_ERR_OUT_OF_MEMORY)
            return SamePairs(a.m_aCoordinates, &kOld, 1) ? kReported : kLostPairs;
        return rc == KZ_OK && SamePairs(a.m_aCoordinates, kStored, 3) ? kWhole : kCutLoad;
    } catch (const std::bad_alloc&) {
        return kSetupFailed;
    }
}

std::string Faults(const std::vector<std::pair<long, Outcome>>& runs)
{
    static const char* const names[] = {"", "", "", "0 with another blob", "0 with other pairs",
                                        "-3 with the pairs changed"};
    std::string text;
    for (const auto& r : runs)
        if (r.second >= kOtherData)
            text += "failure point " + std::to_string(r.first) + ": " + names[r.second] + "\n";
    return text;
}

TEST(StageAlignmentAllocationSweep, LiteFormSavesAndLoadsWholeOrReportsMemory)
{
    SKzStageAlignment a;
    a.m_aCoordinates.assign(kStored, kStored + 3);
    std::vector<unsigned char> blob;
    ASSERT_EQ(SaveOnce(a, blob, &blob), kWhole);
    ASSERT_FALSE(blob.empty());
    ASSERT_EQ(LoadOnce(blob), kWhole);

    for (int form = 0; form < 2; ++form) {
        failalloc::Arm(0);
        const Outcome unhindered = form == 0 ? SaveOnce(a, blob) : LoadOnce(blob);
        const failalloc::Tally base = failalloc::Disarm();
        ASSERT_EQ(unhindered, kWhole) << form;
        std::vector<std::pair<long, Outcome>> runs;
        runs.reserve(256);
        long leaks = 0, reported = 0;
        const long swept = failalloc::Sweep(
            [&] { return form == 0 ? SaveOnce(a, blob) : LoadOnce(blob); },
            [&](Outcome o, const failalloc::Tally& t, long n) {
                if (runs.size() < runs.capacity())
                    runs.emplace_back(n, o);
                leaks += t.live != base.live;
                reported += o == kReported;
            });
        EXPECT_GT(swept, 2) << form;
        EXPECT_GT(reported, 0) << form;
        EXPECT_EQ(leaks, 0) << form;
        EXPECT_EQ(Faults(runs), "") << (form == 0 ? "save" : "load");
    }
}

}  // namespace

}  // namespace stage_alignment_alloc_sweep
