// A host linked with LLVM's OpenMP runtime (libomp) instead of GCC's; its
// parallel regions, compiled by GCC, run on libomp's GNU entry points. That
// runtime starts itself on the first query of its settings and registers
// every thread that asks, so the library reads its settings only once the
// host has started it, and only on threads it knows: an unused runtime stays
// unstarted, a thread of the host that never used OpenMP stays unregistered
// (and takes the library's own rule, OMP_NUM_THREADS or the processors). The
// counting allocator sees every allocation and thread start of a call: a call
// under a setting must make exactly the events of a call forced to that team.
// CTest runs each test in a process of its own; run directly, the unused-
// runtime test runs first.
#include "openmp_hosts/host_checks.h"

#include "gnr_picture/KzProcessorCount.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

// libomp's count of the threads it has registered (0 before it starts).
extern "C" int __kmpc_global_num_threads(void* location);

namespace {

using namespace threadedkernels;

// libomp registers itself in the process when it starts, in a shared-memory
// object named after the process.
bool RuntimeStarted()
{
    char name[96];
    std::snprintf(name, sizeof name, "/dev/shm/__KMP_REGISTERED_LIB_%d_%d", int(getpid()), int(getuid()));
    return access(name, F_OK) == 0 || __kmpc_global_num_threads(nullptr) > 0;
}

// Unsets OMP_NUM_THREADS for a test and puts back what the process had.
class NoThreadsVariable : SavedThreadsVariable {
public:
    NoThreadsVariable() { unsetenv("OMP_NUM_THREADS"); }
};

TEST(LlvmOpenMPHost, AnUnusedRuntimeIsNotStarted)
{
    if (RuntimeStarted()) GTEST_SKIP() << "an earlier test of this process started the runtime";
    const NoThreadsVariable unset;
    const int P = KZ_GetProcessorCount();
    const Kernels kernels;
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted host = Count(k.call);
        const Counted all = Forced(P, k.call);
        EXPECT_EQ(host.bytes, all.bytes);
        EXPECT_EQ(host.events, all.events);
    }
    EXPECT_FALSE(RuntimeStarted());
}

TEST(LlvmOpenMPHost, ARuntimeInUseGivesItsThreadCount)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    const NoThreadsVariable unset;
    const Kernels kernels;
    const int initial = omp_get_max_threads();  // starts the runtime
    const struct {
        const char* what;
        int set;               // omp_set_num_threads before the call
        const char* variable;  // OMP_NUM_THREADS set after the runtime started (null: unset)
        int team;
    } cases[] = {
        {"omp_set_num_threads(1)", 1, nullptr, 1},
        {"omp_set_num_threads(3)", 3, nullptr, std::min(3, P)},
        {"omp_set_num_threads(3), the variable set to 1 later", 3, "1", std::min(3, P)},
    };
    ExpectEachCaseTakesItsTeam(
        kernels, cases,
        [](const auto& c, const auto& call) {
            omp_set_num_threads(c.set);
            if (c.variable) setenv("OMP_NUM_THREADS", c.variable, 1);
            const Counted host = Count(call);
            unsetenv("OMP_NUM_THREADS");
            return host;
        },
        [initial](const Kernels::Kernel& k, const Counted& all) {
            // A thread the runtime does not know is not registered by the
            // call, and takes the library's own rule.
            omp_set_num_threads(1);
            const int registered = __kmpc_global_num_threads(nullptr);
            Counted other{};
            int registeredDuring = 0;
            std::thread([&] {
                other = Count(k.call);
                registeredDuring = __kmpc_global_num_threads(nullptr);
            }).join();
            EXPECT_EQ(registeredDuring, registered);
            EXPECT_EQ(other.bytes, all.bytes);
            EXPECT_EQ(other.events, all.events);
            omp_set_num_threads(initial);
        });
}

// Inside a parallel region of the host: the team a region nested there would
// get, one thread while the host allows no nesting.
TEST(LlvmOpenMPHost, CallsInsideAHostParallelRegionTakeItsTeam)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    const RegionCase cases[] = {
        {"no nesting allowed, 3 threads asked for the next level", 1, 3, 1},
        {"nesting allowed, 2 threads asked", 2, 2, std::min(2, P)},
        {"nesting allowed, 1 thread asked", 2, 1, 1},
    };
    ExpectCallsInsideARegionTakeItsTeam(cases);
}

}  // namespace
