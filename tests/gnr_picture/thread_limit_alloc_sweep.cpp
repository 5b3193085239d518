// The threaded kernels (spectral rendering, the box-averaging reduction, the
// eight-tap 3D wavelets) in a process without an OpenMP runtime honour
// OMP_NUM_THREADS: a positive first entry caps the processors a call spreads
// over, anything else leaves them as they are. The sweep program's allocator
// counts every allocation and thread start (tests/numerics/failing_allocator.h):
// a call under the variable must make exactly the events of a call forced to
// the capped team, and give the same bytes as a call without. (Hosts with an
// OpenMP runtime are played by the programs in tests/openmp_hosts/.)
#include "threaded_kernels.h"

#include "gnr_picture/KzProcessorCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace thread_limit_alloc_sweep {

namespace {

using namespace threadedkernels;

// Sets OMP_NUM_THREADS for a test and puts back what the process had.
class ThreadsVariable {
public:
    ThreadsVariable()
    {
        const char* v = std::getenv(kName);
        had_ = v != nullptr;
        if (had_) saved_ = v;
    }
    ~ThreadsVariable()
    {
        if (had_)
            setenv(kName, saved_.c_str(), 1);
        else
            unsetenv(kName);
    }
    void Set(const char* value)
    {
        if (value)
            setenv(kName, value, 1);
        else
            unsetenv(kName);
    }

private:
    static constexpr const char* kName = "OMP_NUM_THREADS";
    bool had_ = false;
    std::string saved_;
};

TEST(ThreadLimit, KernelsTakeNoMoreThreadsThanTheHostAllows)
{
    const int P = KZ_GetProcessorCount();
    if (P < 2) GTEST_SKIP() << "one processor: a capped team cannot be told from an uncapped one";
    ThreadsVariable env;
    env.Set(nullptr);
    const Kernels kernels;

    // Values of the variable and the team each leaves, as an OpenMP runtime
    // reads them: the first entry of a list, blanks allowed around it.
    const struct {
        const char* value;
        int team;
    } settings[] = {
        {"1", 1},           {"2", std::min(2, P)},   {" 2 , 1", std::min(2, P)}, {"+3", std::min(3, P)},
        {"1,4", 1},         {"0", P},                {"-2", P},                  {"two", P},
        {"2x", P},          {"", P},                 {"99999999999", P},
    };
    for (const Kernels::Kernel& k : kernels.list) {
        SCOPED_TRACE(k.name);
        const Counted all = Count(k.call);  // no variable: every processor
        const int most = std::min(P, int(k.rows));
        EXPECT_EQ(all.events, Forced(P, k.call).events);
        // The fixture tells a team of one from a full one.
        EXPECT_LT(Forced(1, k.call).events, Forced(most, k.call).events);
        for (const auto& s : settings) {
            SCOPED_TRACE(testing::Message() << "OMP_NUM_THREADS=\"" << s.value << "\"");
            env.Set(s.value);
            const Counted capped = Count(k.call);
            env.Set(nullptr);
            EXPECT_EQ(capped.bytes, all.bytes);
            EXPECT_EQ(capped.events, Forced(s.team, k.call).events);
        }
    }
    // The reduction runs on one thread when one is all the host allows.
    EXPECT_EQ(Forced(1, kernels.list[1].call).events + 1, Forced(2, kernels.list[1].call).events);
}

}  // namespace

}  // namespace thread_limit_alloc_sweep
