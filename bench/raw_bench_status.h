// A field of /proc/self/status in KiB (VmRSS:, VmHWM: ...), 0 where it cannot be read: the
// resident-size figures the raw benchmarks report.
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

}  // namespace raw_bench
