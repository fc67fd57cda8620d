// What the GPU kernel benchmarks share: the processor time of the whole process (a software
// device's threads included).
#pragma once

#include <time.h>

namespace bench_gpu {

// Milliseconds of processor time the process has used.
inline double cpu_now_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace bench_gpu
