#include "gnr_picture/KzProcessorCount.h"

#include "gnr_picture/KzProcessorCountInternal.h"

#include <dlfcn.h>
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

// The host's OpenMP runtime, when the process had one when the library was
// loaded (a runtime loaded later is not looked for): the library starts its
// own threads, but a host that has told its runtime how many threads work at
// once has already chosen. The queries are looked up rather than linked, so
// the library pulls in no runtime of its own and binds to the one the host has.
struct HostRuntime {
    int (*maxThreads)() = nullptr;       // omp_get_max_threads
    int (*activeLevel)() = nullptr;      // omp_get_active_level
    int (*maxActiveLevels)() = nullptr;  // omp_get_max_active_levels
    // LLVM's runtime (and Intel's, built from the same code) starts itself on
    // the first of those queries and registers any thread that asks. These two
    // of its entries read its state without doing either: the threads it has
    // registered (0 until it has started), and the calling thread's task
    // (0 on a thread it does not know). GNU's runtime starts when it is
    // loaded and answers any thread without registering it: both stay null.
    int (*registeredThreads)(void*) = nullptr;  // __kmpc_global_num_threads
    unsigned long long (*taskId)() = nullptr;   // __kmpc_get_taskid
};

template <class F>
F Lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The load address of the object that defines p; null when none does.
void* ObjectOf(void* p)
{
    Dl_info info;
    return p && dladdr(p, &info) ? info.dli_fbase : nullptr;
}

HostRuntime FindHostRuntime()
{
    HostRuntime rt;
    rt.maxThreads = Lookup<int (*)()>("omp_get_max_threads");
    rt.activeLevel = Lookup<int (*)()>("omp_get_active_level");
    rt.maxActiveLevels = Lookup<int (*)()>("omp_get_max_active_levels");
    void* const runtime = ObjectOf(reinterpret_cast<void*>(rt.maxThreads));
    if (!runtime || ObjectOf(reinterpret_cast<void*>(rt.activeLevel)) != runtime ||
        ObjectOf(reinterpret_cast<void*>(rt.maxActiveLevels)) != runtime)
        return HostRuntime{};
    // The runtime that answers the queries is LLVM's when it also defines
    // LLVM's entries: its state is then read through them before it is asked.
    // One of them without the other is a runtime this code does not know, and
    // it is not asked.
    void* const count = dlsym(RTLD_DEFAULT, "__kmpc_global_num_threads");
    void* const task = dlsym(RTLD_DEFAULT, "__kmpc_get_taskid");
    if (ObjectOf(count) == runtime || ObjectOf(task) == runtime) {
        if (ObjectOf(count) != runtime || ObjectOf(task) != runtime)
            return HostRuntime{};
        rt.registeredThreads = reinterpret_cast<int (*)(void*)>(count);
        rt.taskId = reinterpret_cast<unsigned long long (*)()>(task);
    }
    return rt;
}

// Looked up once, while the library is loaded, before any call can ask.
const HostRuntime g_runtime = FindHostRuntime();

// The default team size of a parallel region the host's runtime would start
// on this thread: omp_get_max_threads, which reflects omp_set_num_threads and
// OMP_NUM_THREADS, or, inside an active region of the host, 1 when the host
// allows no further level of nesting (the runtime's default). 0 without a
// runtime, or when asking would start it or register this thread with it.
int HostTeam()
{
    const HostRuntime& rt = g_runtime;
    if (!rt.maxThreads)
        return 0;
    if (rt.registeredThreads && (rt.registeredThreads(nullptr) <= 0 || rt.taskId() == 0))
        return 0;
    const int level = rt.activeLevel();
    if (level > 0 && level >= rt.maxActiveLevels())
        return 1;
    const int n = rt.maxThreads();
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
    // The host's runtime, when it can be asked, has read the variable itself
    // (the entry for the level it is at) and may have been told otherwise
    // since; without one the variable is read here.
    const int host = HostTeam();
    const int limit = host > 0 ? host : ThreadLimit();
    return limit > 0 && limit < p ? limit : p;
}
