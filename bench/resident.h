// bench/resident.h -- the process's resident-size figures from /proc/self/status, for the
// benchmarks that report peak memory growth over one call.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench_resident {

// A "VmRSS:"-style field of /proc/self/status in KiB; 0 when it cannot be read.
inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
  return 0;
}

// Growth of the peak resident size over f() in KiB: the peak is reset through clear_refs first;
// 0 where that cannot be done.
template <class F>
std::uint64_t peak_growth_kib(F&& f) {
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return 0;
  const std::uint64_t before = status_kib("VmRSS:");
  f();
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace bench_resident
