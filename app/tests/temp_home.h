// A fresh data home for one test: XDG_DATA_HOME and XDG_RUNTIME_DIR point into a new temporary
// folder, which is removed afterwards. Every test runs in its own process, so the set-once log
// path starts unset.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace app_test {

// Whether `line` is "YYYY-MM-DD HH:MM:SS UTC | " followed by `message`.
inline bool is_log_line(std::string_view line, std::string_view message) {
  constexpr std::string_view form = "dddd-dd-dd dd:dd:dd UTC | ";
  if (line.size() != form.size() + message.size()) return false;
  for (std::size_t i = 0; i < form.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (form[i] == 'd' ? !digit : line[i] != form[i]) return false;
  }
  return line.substr(form.size()) == message;
}

// The lines of a text, each without its line feed; a last line without one is kept too.
inline std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    out.emplace_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  return out;
}

namespace fs = std::filesystem;

class TempHome : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "app-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    ::setenv("XDG_DATA_HOME", (root_ / "share").c_str(), 1);
    data_ = root_ / "share" / "com.ostrel.dravik";
    // The runtime folder too, so that the locks a hold of the data folder keeps there go with
    // the test's folder and never into the session's own.
    const fs::path run = root_ / "run";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path root_;
  fs::path data_;
};

}  // namespace app_test
