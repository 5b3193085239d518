#include "gnr_picture/KzProcessorCount.h"

#include "gnr_picture/KzProcessorCountInternal.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>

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
    const int limit = ThreadLimit();
    return limit > 0 && limit < p ? limit : p;
}
