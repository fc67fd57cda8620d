// The resident-memory figures the raw benchmarks report: a field of /proc/self/status and the
// growth of the peak resident size over one call (Linux resets the peak through clear_refs;
// where it cannot, the growth reads 0).
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace raw_bench {

inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
  return 0;
}

template <class F>
std::uint64_t peak_growth_kib(F&& f) {
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) {
    f();
    return 0;
  }
  const std::uint64_t before = status_kib("VmRSS:");
  f();
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace raw_bench
