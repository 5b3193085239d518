// A host built with GCC's OpenMP (libgomp), which starts when it is loaded.
// Every threaded kernel takes the runtime's default team size for the calling
// thread, as a parallel region of the host would, outside a region too: what
// omp_set_num_threads last set, else OMP_NUM_THREADS as the runtime read it
// at start-up (CTest runs this program with OMP_NUM_THREADS=2). The counting
// allocator sees every allocation and thread start of a call: a call under a
// setting must make exactly the events of a call forced to that team, and
// give the same bytes.
#include "openmp_hosts/host_checks.h"

#include "gnr_picture/KzProcessorCount.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>

namespace {

using namespace threadedkernels;

// Puts back the runtime's thread count and OMP_NUM_THREADS as they were.
class HostSettings : SavedThreadsVariable {
public:
    HostSettings() : team_(omp_get_max_threads()) {}
    ~HostSettings() { omp_set_num_threads(team_); }
    int team() const { return team_; }

private:
    int team_;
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
    ExpectEachCaseTakesItsTeam(kernels, cases, [initial](const auto& c, const auto& call) {
        omp_set_num_threads(c.set > 0 ? c.set : initial);
        if (c.variable) setenv("OMP_NUM_THREADS", c.variable, 1);
        const Counted host = Count(call);
        omp_set_num_threads(initial);
        return host;
    });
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
    const RegionCase cases[] = {
        {"no nesting allowed", 1, 0, 1},
        {"no nesting allowed, 3 threads asked for the next level", 1, 3, 1},
        {"nesting allowed, 2 threads asked", 2, 2, std::min(2, P)},
        {"nesting allowed, 1 thread asked", 2, 1, 1},
    };
    ExpectCallsInsideARegionTakeItsTeam(cases);
}

}  // namespace
