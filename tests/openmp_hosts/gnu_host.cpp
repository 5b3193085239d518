// A host built with GCC's OpenMP (libgomp), which starts when it is loaded.
// Every threaded kernel takes the runtime's default team size for the calling
// thread, as a parallel region of the host would, outside a region too: what
// omp_set_num_threads last set, else OMP_NUM_THREADS as the runtime read it
// at start-up (CTest runs this program with OMP_NUM_THREADS=2). The counting
// allocator sees every allocation and thread start of a call: a call under a
// setting must make exactly the events of a call forced to that team, and
// give the same bytes.
#include "gnr_picture/threaded_kernels.h"

#include "gnr_picture/KzProcessorCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace {

using namespace threadedkernels;

// Puts back the runtime's thread count and OMP_NUM_THREADS as they were.
class HostSettings {
public:
    HostSettings() : team_(omp_get_max_threads())
    {
        const char* v = std::getenv("OMP_NUM_THREADS");
        had_ = v != nullptr;
        if (had_) variable_ = v;
    }
    ~HostSettings()
    {
        omp_set_num_threads(team_);
        if (had_)
            setenv("OMP_NUM_THREADS", variable_.c_str(), 1);
        else
            unsetenv("OMP_NUM_THREADS");
    }
    int team() const { return team_; }

private:
    int team_;
    bool had_ = false;
    std::string variable_;
};

TEST(GnuOpenMPHost, KernelsTakeTheRuntimesThreadCount)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    const HostSettings saved;
    const int initial = saved.team();
    const Kernels kernels;
    const struct {
        const char* what;
        int set;               // omp_set_num_threads before the call (0: not called)
        const char* variable;  // OMP_NUM_THREADS set after the runtime started (null: as it was)
        int team;
    } cases[] = {
        {"the runtime's default", 0, nullptr, std::min(initial, P)},
        {"omp_set_num_threads(1)", 1, nullptr, 1},
        {"omp_set_num_threads(3)", 3, nullptr, std::min(3, P)},
        {"omp_set_num_threads(1), the variable set to 4 later", 1, "4", 1},
        {"omp_set_num_threads(3), the variable set to 1 later", 3, "1", std::min(3, P)},
        {"the default, the variable set to 1 later", 0, "1", std::min(initial, P)},
    };
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Forced(P, k.call);
        // The fixture tells a team of one from a full one.
        EXPECT_LT(Forced(1, k.call).events, Forced(std::min(P, int(k.rows)), k.call).events);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            omp_set_num_threads(c.set > 0 ? c.set : initial);
            if (c.variable) setenv("OMP_NUM_THREADS", c.variable, 1);
            const Counted host = Count(k.call);
            omp_set_num_threads(initial);
            EXPECT_EQ(host.bytes, all.bytes);
            EXPECT_EQ(host.events, Forced(c.team, k.call).events);
        }
    }
}

// A host that calls a kernel inside a parallel region of its own OpenMP
// runtime gets the team a region nested there would get: one thread while the
// host allows no nesting (the runtime's default), and the runtime's team size
// for that level when it does.
TEST(GnuOpenMPHost, CallsInsideAHostParallelRegionTakeItsTeam)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    const HostSettings saved;
    const Kernels kernels;
    const int levels = omp_get_max_active_levels();
    const struct {
        const char* what;
        int maxLevels;  // omp_set_max_active_levels before the region
        int nested;     // omp_set_num_threads inside the region (0: not called)
        int team;
    } cases[] = {
        {"no nesting allowed", 1, 0, 1},
        {"no nesting allowed, 3 threads asked for the next level", 1, 3, 1},
        {"nesting allowed, 2 threads asked", 2, 2, std::min(2, P)},
        {"nesting allowed, 1 thread asked", 2, 1, 1},
    };
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Forced(P, k.call);
        EXPECT_LT(Forced(1, k.call).events, Forced(std::min(P, int(k.rows)), k.call).events);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            omp_set_max_active_levels(c.maxLevels);
            Counted inside{};
            int regionThreads = 0;
#pragma omp parallel num_threads(2)
            {
#pragma omp master
                {
                    regionThreads = omp_get_num_threads();
                    if (c.nested) omp_set_num_threads(c.nested);
                    inside = Count(k.call);
                }
            }
            omp_set_max_active_levels(levels);
            ASSERT_EQ(regionThreads, 2);
            EXPECT_EQ(inside.bytes, all.bytes);
            EXPECT_EQ(inside.events, Forced(c.team, k.call).events);
        }
    }
}

}  // namespace
