// Processor count of the threaded kernels (internal, not installed API).
#pragma once

namespace kzthreads {
// The processors a threaded kernel spreads one call over: KZ_GetProcessorCount,
// capped by the default team size of the host's OpenMP runtime when the
// process had one when the library was loaded and it can be asked without
// starting it or registering the calling thread with it (omp_get_max_threads,
// which reflects omp_set_num_threads and OMP_NUM_THREADS), so that a host
// limiting its threads is not given more. A call made inside an active
// parallel region of the host gets what a region nested there would: one
// processor unless the host allows nesting, else the runtime's team size for
// that level. Without such a runtime, OMP_NUM_THREADS caps the count when it
// is a positive integer (the first entry of a comma list, as an OpenMP
// runtime reads it); it is read on every call. At least 1; a kernel reads
// this once per call.
int TeamProcessors();

// Makes KZ_GetProcessorCount and TeamProcessors report n (n <= 0: the real
// count again), so tests can run the threaded kernels with any number of
// workers whatever the environment.
void SetProcessorCountOverride(int n);
}  // namespace kzthreads
