// A field of /proc/self/status in KiB (VmRSS:, VmHWM:), for the resident-size counters of the
// benchmarks; 0 when the file or the field is missing.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace bench_proc {

inline std::uint64_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::stoull(line.substr(n));
  return 0;
}

}  // namespace bench_proc
