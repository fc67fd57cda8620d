// What the end-to-end raw tests share: running dravik_rawinfo on a fixture, reading one line of
// its output, and the tool's checksum of u16 samples; fixtures are written by fixture_files.h.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "base/tests/built_paths.h"
#include "tools/tests/fixture_files.h"

namespace rawinfo_tool {

struct Run {
  int status = -1;
  std::string out;
};

// The tool run with these arguments, standard error folded into the output.
inline Run run(const std::string& args) {
  Run r;
  FILE* p = ::popen((std::string(built_paths::rawinfo) + " " + args + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The value of the output line that starts with `key`.
inline std::string field(const std::string& out, const std::string& key) {
  const auto at = out.find(key + " ");
  if (at == std::string::npos) return "<missing " + key + ">";
  const auto start = out.find_first_not_of(' ', at + key.size());
  return out.substr(start, out.find('\n', start) - start);
}

// The tool's fingerprint of u16 samples: FNV-1a over their bytes in host order, as 16 hex digits.
inline std::string checksum_hex(const std::vector<std::uint16_t>& s) {
  std::uint64_t h = 1469598103934665603ull;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size() * 2; ++i) h = (h ^ b[i]) * 1099511628211ull;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return hex;
}

// The tool's "samples" line for u16 samples.
inline std::string samples_line(const std::vector<std::uint16_t>& s) {
  return std::to_string(s.size()) + " u16 checksum " + checksum_hex(s);
}

}  // namespace rawinfo_tool
