// Processor count of the threaded kernels (internal, not installed API).
#pragma once

namespace kzthreads {
// The processors a threaded kernel spreads one call over: KZ_GetProcessorCount,
// capped by OMP_NUM_THREADS when the host sets it to a positive integer (the
// first entry of a comma list, as an OpenMP runtime reads it), so that a host
// limiting its threads is not given more. A call made inside an active
// parallel region of the host's OpenMP runtime gets what a region nested
// there would: one processor unless the host allows nesting, else the
// runtime's team size for that level. At least 1. The environment is read on
// every call; a kernel reads this once per call.
int TeamProcessors();

// Makes KZ_GetProcessorCount and TeamProcessors report n (n <= 0: the real
// count again), so tests can run the threaded kernels with any number of
// workers whatever the environment.
void SetProcessorCountOverride(int n);
}  // namespace kzthreads
