/*
 * Checks how the safe-mode level and its reason are written to, read from and retired from
 * seguro.json in the data folder. The first test goes through the writer and compares the raw file
 * with what the reader returns. The other two plant hand-written contents, which the writer would
 * not produce, for the reader and for the start-up retirement.
 */
#include "app/exportador/safe.h"

#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/tests/temp_home.h"

namespace app::exportador {
namespace {

namespace fs = std::filesystem;

class SafeStateFile : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // The writer does not make up for a missing folder: the level is simply lost.
    fs::create_directories(data_);
  }
  // Binary mode keeps bytes such as FF FE as given. Opening truncates, so one name can be reused,
  // and the temporary stream closes before the next read.
  void put(const std::string& name, const std::string& text) {
    std::ofstream(data_ / name, std::ios::binary) << text;
  }
  fs::path file() const { return data_ / "seguro.json"; }
};

TEST_F(SafeStateFile, RoundTripsAndClamps) {
  EXPECT_EQ(read_safe_state(data_), SafeState{});

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  write_safe_state(data_, 1, "o exportador fechou de repente");
  const auto text = slurp(file());
  // ordered_json keeps the file's own key order; plain json would sort the keys and hide a wrong
  // one.
  const auto j = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(text, j.dump());  // compact
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "reason", "since_ms", "version"}));
  EXPECT_EQ(j["version"], "6.0.0");
  EXPECT_GE(j["since_ms"].get<std::int64_t>(), before);
  EXPECT_EQ(read_safe_state(data_), (SafeState{1, "o exportador fechou de repente"}));

  write_safe_state(data_, 5, "de novo");
  // Parsed directly because the reader clamps too, and would hide a 5 left in the file.
  EXPECT_EQ(nlohmann::json::parse(slurp(file()))["level"], 2);
  EXPECT_EQ(read_safe_state(data_), (SafeState{2, "de novo"}));

  // Level 0 is stored as no file at all, so the reason is dropped; repeating it with nothing to
  // delete is harmless.
  write_safe_state(data_, 0, "ignored");
  EXPECT_FALSE(fs::exists(file()));
  write_safe_state(data_, 0, "");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_safe_state(data_), SafeState{});

  // A folder that cannot be written loses the level silently.
  write_safe_state(data_ / "missing", 2, "x");
  EXPECT_EQ(read_safe_state(data_ / "missing"), SafeState{});
}

TEST_F(SafeStateFile, DamagedOrForeignFilesReadAsLevelZero) {
  // The version decides first: wrong, missing or not a string, it discards everything. Under the
  // right version each field falls back alone: 9 becomes 2, while "2", 1.0 and -1 become 0 and a
  // valid reason survives.
  const std::pair<std::string, SafeState> cases[] = {
      {R"({"level":2,"reason":"r","since_ms":1,"version":"6.0.0"})", {2, "r"}},
      {R"({"level":9,"version":"6.0.0"})", {2, ""}},
      {R"({"level":"2","reason":"r","version":"6.0.0"})", {0, "r"}},
      {R"({"level":1.0,"reason":"r","version":"6.0.0"})", {0, "r"}},
      {R"({"level":-1,"reason":7,"version":"6.0.0"})", {0, ""}},
      {R"({"level":2,"reason":"r","version":"5.9.1"})", {}},
      {R"({"level":2,"reason":"r"})", {}},
      {R"({"level":2,"reason":"r","version":6})", {}},
      {R"([2,"r",1,"6.0.0"])", {}},
      {R"({"level":2,"reason":"r","vers)", {}},
      {"", {}},
      {"\xFF\xFE", {}},
  };
  for (const auto& [text, want] : cases) {
    put("seguro.json", text);
    EXPECT_EQ(read_safe_state(data_), want) << text;
  }
}

TEST_F(SafeStateFile, ForeignVersionRetiredAtStartUp) {
  put("gpu-sondada.txt", "vulkan\n");
  put("seguro.json",
      R"({"level":2,"reason":"o exportador fechou","since_ms":1,"version":"5.2.0"})");
  EXPECT_EQ(main::retire_foreign_safe_state(data_),
            "modo seguro de uma versão anterior desligado: nível 2 ligado por outra versão "
            "(5.2.0): o exportador fechou");
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(data_ / "gpu-sondada.txt"));

  put("seguro.json", R"({"level":"x"})");
  EXPECT_EQ(main::retire_foreign_safe_state(data_),
            "modo seguro de uma versão anterior desligado: nível 0 ligado por outra versão "
            "(anterior à 1.1.3): ");
  EXPECT_FALSE(fs::exists(file()));

  // Valid JSON that is not an object is still retired, unlike the cut-off text below.
  put("seguro.json", "[1]");
  EXPECT_TRUE(main::retire_foreign_safe_state(data_));

  // Our own file, an unparsable one and no file at all are left alone.
  put("gpu-sondada.txt", "vulkan\n");
  write_safe_state(data_, 1, "r");
  EXPECT_EQ(main::retire_foreign_safe_state(data_), std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
  put("seguro.json", R"({"level":2,)");
  EXPECT_EQ(main::retire_foreign_safe_state(data_), std::nullopt);
  EXPECT_TRUE(fs::exists(file()));
  fs::remove(file());
  EXPECT_EQ(main::retire_foreign_safe_state(data_), std::nullopt);
  // Planted once before the three calls, so this one check covers them all.
  EXPECT_TRUE(fs::exists(data_ / "gpu-sondada.txt"));
}

}  // namespace
}  // namespace app::exportador
