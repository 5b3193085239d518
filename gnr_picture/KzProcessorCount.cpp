#include "gnr_picture/KzProcessorCount.h"

#include "gnr_picture/KzProcessorCountInternal.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

// The OpenMP runtime's queries, when the host has the runtime in its process
// (null otherwise): the library starts its own threads, but a host that runs
// a call inside one of its parallel regions has already chosen how many
// threads work at once.
extern "C" {
int omp_get_active_level(void) __attribute__((weak));
int omp_get_max_active_levels(void) __attribute__((weak));
int omp_get_max_threads(void) __attribute__((weak));
}

namespace {
std::atomic<int> g_override{0};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first entry of OMP_NUM_THREADS when it is a positive integer (blanks
// around it allowed, followed by the end or a comma); 0 when the variable is
// unset or its first entry is no such number, which an OpenMP runtime would
// not take either.
int ThreadLimit()
{
    const char* s = std::getenv("OMP_NUM_THREADS");
    if (!s)
        return 0;
    while (IsBlank(*s))
        ++s;
    if (*s == '+')
        ++s;
    if (*s < '0' || *s > '9')
        return 0;
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s)
        v = v > INT_MAX ? v : v * 10 + (*s - '0');  // larger values mean no limit
    while (IsBlank(*s))
        ++s;
    if (*s != '\0' && *s != ',')
        return 0;
    return v > 0 ? int(v > INT_MAX ? INT_MAX : v) : 0;
}

// The team a parallel region of the host's OpenMP runtime would start on this
// thread when the thread is inside an active region of the host: 1 when the
// host allows no further level of nesting (the runtime's default), else the
// team size the runtime would take for the next level. 0 outside such a region
// or without the runtime.
int HostRegionLimit()
{
    if (!omp_get_active_level || !omp_get_max_active_levels || !omp_get_max_threads)
        return 0;
    const int level = omp_get_active_level();
    if (level <= 0)
        return 0;
    if (level >= omp_get_max_active_levels())
        return 1;
    const int n = omp_get_max_threads();
    return n > 0 ? n : 1;
}
}  // namespace

void kzthreads::SetProcessorCountOverride(int n)
{
    g_override.store(n > 0 ? n : 0, std::memory_order_relaxed);
}

int KZ_GetProcessorCount()
{
    const int forced = g_override.load(std::memory_order_relaxed);
    if (forced > 0)
        return forced;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return n;
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? int(online) : 1;
}

int kzthreads::TeamProcessors()
{
    // A count forced by a test is taken as it is, whatever the environment.
    const int forced = g_override.load(std::memory_order_relaxed);
    if (forced > 0)
        return forced;
    const int p = KZ_GetProcessorCount();
    // Inside a parallel region of the host the runtime's answer stands (it
    // reads the variable's entry for that level); elsewhere the variable does.
    const int region = HostRegionLimit();
    const int limit = region > 0 ? region : ThreadLimit();
    return limit > 0 && limit < p ? limit : p;
}
