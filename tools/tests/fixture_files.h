// Files the end-to-end tool tests write in the test's temporary folder, named after the process
// and removed when it ends.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace rawinfo_tool {

// The fixtures this process wrote, removed when it ends.
struct WrittenFixtures {
  std::vector<std::string> paths;
  ~WrittenFixtures() {
    for (const auto& p : paths) std::remove(p.c_str());
  }
};

// The path of a file of that name in the test's temporary folder, removed when the process ends
// (for a file the test or a tool it runs writes).
inline std::string fixture_path(const std::string& name) {
  static WrittenFixtures written;
  std::string path = ::testing::TempDir() + "/" + std::to_string(getpid()) + "-" + name;
  written.paths.push_back(path);
  return path;
}

// The bytes written to a file of that name in the test's temporary folder; its path.
inline std::string write_fixture(const std::string& name, std::span<const std::uint8_t> bytes) {
  const std::string path = fixture_path(name);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace rawinfo_tool
