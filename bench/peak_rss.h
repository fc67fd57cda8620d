// The growth of the process's peak resident size over one call: Linux resets the peak through
// /proc/self/clear_refs, and /proc/self/status gives the resident size and its peak. Free heap
// pages are handed back first, so that memory left over from earlier work is not reused unseen.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench_rss {

// The number (KiB) on the status line that starts with `field`; 0 when there is none.
inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
  return 0;
}

// KiB the peak grew by over f(); 0 where the peak cannot be reset.
template <class F>
std::uint64_t peak_growth_kib(F&& f) {
  malloc_trim(0);
  if (!(std::ofstream("/proc/self/clear_refs") << "5")) return 0;
  const std::uint64_t before = status_kib("VmRSS:");
  f();
  const std::uint64_t peak = status_kib("VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace bench_rss
