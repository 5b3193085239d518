// What the OpenMP host programs share: OMP_NUM_THREADS put back after a test,
// a call made inside a parallel region of the host, and the check that a call
// under a host's setting makes exactly the events of a call forced to the team
// that setting gives.
#pragma once

#include "gnr_picture/threaded_kernels.h"

#include "gnr_picture/KzProcessorCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace threadedkernels {

// Puts back OMP_NUM_THREADS as the process had it when this was made.
class SavedThreadsVariable {
public:
    SavedThreadsVariable()
    {
        const char* v = std::getenv("OMP_NUM_THREADS");
        had_ = v != nullptr;
        if (had_) saved_ = v;
    }
    ~SavedThreadsVariable()
    {
        if (had_)
            setenv("OMP_NUM_THREADS", saved_.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
    SavedThreadsVariable(const SavedThreadsVariable&) = delete;
    SavedThreadsVariable& operator=(const SavedThreadsVariable&) = delete;

private:
    bool had_ = false;
    std::string saved_;
};

// The call made on the master thread of a parallel region of two threads of
// the host, with `maxLevels` active levels allowed and, unless `nested` is 0,
// omp_set_num_threads(nested) on that thread first. The active levels are put
// back after.
inline Counted CountInsideARegion(int maxLevels, int nested, const std::function<std::vector<unsigned char>()>& call)
{
    const int levels = omp_get_max_active_levels();
    omp_set_max_active_levels(maxLevels);
    Counted inside{};
    int regionThreads = 0;
#pragma omp parallel num_threads(2)
    {
#pragma omp master
        {
            regionThreads = omp_get_num_threads();
            if (nested) omp_set_num_threads(nested);
            inside = Count(call);
        }
    }
    omp_set_max_active_levels(levels);
    EXPECT_EQ(regionThreads, 2) << "the host's region did not get its two threads";
    return inside;
}

// For every kernel: the fixture tells a team of one from a full one, and the
// call `run(c, k.call)` makes under each case's setting gives the bytes of a
// call on all processors and exactly the events of a call forced to the
// case's team (a Case has `what` and `team`). `after(k, all)` then checks what
// more a test wants of the kernel, given its call on all processors.
struct NothingAfter {
    void operator()(const Kernels::Kernel&, const Counted&) const {}
};

template <class Case, std::size_t N, class Run, class After = NothingAfter>
void ExpectEachCaseTakesItsTeam(const Kernels& kernels, const Case (&cases)[N], Run run, After after = {})
{
    const int P = KZ_GetProcessorCount();
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Forced(P, k.call);
        EXPECT_LT(Forced(1, k.call).events, Forced(std::min(P, int(k.rows)), k.call).events);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const Counted host = run(c, k.call);
            EXPECT_EQ(host.bytes, all.bytes);
            EXPECT_EQ(host.events, Forced(c.team, k.call).events);
        }
        after(k, all);
    }
}

// Calls inside a parallel region of the host, one a case: `maxLevels` active
// levels allowed, `nested` threads asked on the region's thread (0: not
// asked), and the team a region nested there would get.
struct RegionCase {
    const char* what;
    int maxLevels;
    int nested;
    int team;
};

template <std::size_t N>
void ExpectCallsInsideARegionTakeItsTeam(const RegionCase (&cases)[N])
{
    const Kernels kernels;
    ExpectEachCaseTakesItsTeam(kernels, cases, [](const RegionCase& c, const auto& call) {
        return CountInsideARegion(c.maxLevels, c.nested, call);
    });
}

}  // namespace threadedkernels
