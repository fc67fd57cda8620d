#include "app/main/log.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/temp_home.h"

namespace {

namespace fs = std::filesystem;
using app_test::is_log_line;
using app_test::lines_of;
using app_test::TempHome;

class LogFile : public TempHome {};
using Hold = app::main::FolderHold::Kind;
using namespace std::chrono_literals;


TEST(UtcStamp, FormatsWholeSecondsInUtc) {
  struct Case {
    std::uint64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1714568829, "2024-05-01 13:07:09 UTC"},
      {951782400, "2000-02-29 00:00:00 UTC"},
      {4102444799, "2099-12-31 23:59:59 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::main::utc_stamp(c.seconds), c.text);

  using clock = std::chrono::system_clock;
  // Truncated, not rounded; a clock before 1970 gives the epoch.
  EXPECT_EQ(app::main::utc_stamp(clock::time_point{} + 1714568829s + 999ms),
            "2024-05-01 13:07:09 UTC");
  EXPECT_EQ(app::main::utc_stamp(clock::time_point{} - 86'400s), "1970-01-01 00:00:00 UTC");
}

TEST(AppDataDir, JoinsTheDataHomeOrFallsBackToTheTemporaryFolder) {
  ::setenv("XDG_DATA_HOME", "/srv/dados", 1);
  EXPECT_EQ(app::main::app_data_dir(), fs::path("/srv/dados/com.ostrel.dravik"));
  ::setenv("XDG_DATA_HOME", "relativo", 1);
  ::setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(app::main::app_data_dir(), fs::path("/home/ana/.local/share/com.ostrel.dravik"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(app::main::app_data_dir(), fs::path("/var/tmp/dravik"));
  ::unsetenv("TMPDIR");
  EXPECT_EQ(app::main::app_data_dir(), fs::path("/tmp/dravik"));
  EXPECT_FALSE(fs::exists("/srv/dados/com.ostrel.dravik"));
}

// The first start makes the data folder and holds it; a second hold, as another start would
// try, is refused and leaves the folder as it was.
TEST_F(LogFile, TheDataFolderIsHeldByOneAtATime) {
  ASSERT_FALSE(fs::exists(data_));
  EXPECT_EQ(app::main::hold_data_folder(data_).kind, Hold::Held);
  EXPECT_TRUE(fs::is_directory(data_));
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(data_)) made.push_back(e.path().filename());
  EXPECT_EQ(made, std::vector<fs::path>{"dravik.lock"});
  EXPECT_EQ(app::main::hold_data_folder(data_).kind, Hold::Elsewhere);
  EXPECT_EQ(fs::file_size(data_ / "dravik.lock"), 0u);
}

// A lone start holds its folder whatever stands at the lock file's path: nothing there is
// followed, waited on or replaced, and a second start is still refused.
TEST_F(LogFile, ALockPathThatIsNoFileNeitherStopsNorOpensASecondStart) {
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a folder", [](const fs::path& p) { fs::create_directories(p / "dentro"); }},
      {"a dangling link", [&](const fs::path& p) { fs::create_symlink(root_ / "sumiu" / "x", p); }},
  };
  for (const auto& [what, make] : cases) {
    SCOPED_TRACE(what);
    const fs::path data = root_ / what;
    fs::create_directories(data);
    make(data / "dravik.lock");
    const auto type = fs::symlink_status(data / "dravik.lock").type();
    EXPECT_EQ(app::main::hold_data_folder(data).kind, Hold::Held);
    EXPECT_EQ(app::main::hold_data_folder(data).kind, Hold::Elsewhere);
    EXPECT_EQ(fs::symlink_status(data / "dravik.lock").type(), type);
  }
  EXPECT_FALSE(fs::exists(root_ / "sumiu"));
}

// A data folder on a file system that keeps no locks is held through its stand-in in the
// runtime folder; with no runtime folder either, the start goes on unlocked and says why.
TEST_F(LogFile, AFolderWithoutLocksIsHeldThroughTheRuntimeFolderOrNotAtAll) {
  fs::create_directories(data_);
  ::setenv("DRAVIK_TEST_NO_FLOCK", data_.c_str(), 1);
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(app::main::hold_data_folder(data_).kind, Hold::Held);
  EXPECT_EQ(app::main::hold_data_folder(data_).kind, Hold::Elsewhere);
  EXPECT_EQ(std::distance(fs::directory_iterator(run), fs::directory_iterator()), 1);

  ::unsetenv("XDG_RUNTIME_DIR");
  const fs::path other = root_ / "outra";
  ::setenv("DRAVIK_TEST_NO_FLOCK", other.c_str(), 1);
  const app::main::FolderHold unlocked = app::main::hold_data_folder(other);
  EXPECT_EQ(unlocked.kind, Hold::Unlocked);
  EXPECT_EQ(unlocked.error, ENOLCK);
  EXPECT_EQ(app::main::hold_data_folder(other).kind, Hold::Unlocked);
  ::unsetenv("DRAVIK_TEST_NO_FLOCK");
}

TEST_F(LogFile, LogLineWritesNothingBeforeThePathIsSetThenTheUtcForm) {
  fs::create_directories(data_);
  const fs::path log = data_ / "dravik.log";
  app::main::log_line("perdida");
  EXPECT_FALSE(fs::exists(log));

  EXPECT_TRUE(app::main::set_log_path(log));
  EXPECT_FALSE(app::main::set_log_path(root_ / "outro.log"));
  EXPECT_EQ(app::main::log_path(), log);

  app::main::log_line("primeira");
  app::main::log_line("duas\nlinhas | sem mudança");
  // The message goes out unchanged, line breaks included.
  const std::string text = slurp(log);
  ASSERT_EQ(text.back(), '\n');
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_TRUE(is_log_line(lines[0], "primeira")) << lines[0];
  EXPECT_TRUE(is_log_line(lines[1], "duas")) << lines[1];
  EXPECT_EQ(lines[2], "linhas | sem mudança");
  EXPECT_FALSE(fs::exists(root_ / "outro.log"));

  // A log deleted while the program runs comes back with the next line.
  fs::remove(log);
  app::main::log_line("de novo");
  EXPECT_THAT(slurp(log), testing::EndsWith(" UTC | de novo\n"));
}

TEST_F(LogFile, LinesOfConcurrentWritersNeverInterleave) {
  fs::create_directories(data_);
  const fs::path log = data_ / "dravik.log";
  ASSERT_TRUE(app::main::set_log_path(log));
  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) app::main::log_line(body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(slurp(log));
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kLines});
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 26u);
    ASSERT_TRUE(is_log_line(line, std::string(3000, line[26]))) << line.substr(0, 40);
  }
}

TEST_F(LogFile, RotationMovesOnlyALogAbove512000BytesAndKeepsOneGeneration) {
  fs::create_directories(data_);
  const fs::path log = data_ / "dravik.log";
  const fs::path old = data_ / "dravik.log.antigo";

  std::ofstream(log, std::ios::binary) << std::string(512'000, 'x');
  app::main::rotate_log(data_);
  EXPECT_EQ(fs::file_size(log), 512'000u);
  EXPECT_FALSE(fs::exists(old));

  std::ofstream(old, std::ios::binary) << "geração anterior";
  std::ofstream(log, std::ios::binary) << std::string(512'001, 'y');
  app::main::rotate_log(data_);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(old), 512'001u);
  EXPECT_EQ(slurp(old).front(), 'y');
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator{}), 1);

  // Nothing to rotate, and a missing folder, are no failures.
  app::main::rotate_log(data_);
  app::main::rotate_log(root_ / "nada");
  EXPECT_EQ(fs::file_size(old), 512'001u);
}

TEST_F(LogFile, StageMarkerHoldsTheLastTextAndClearingAlwaysLogs) {
  fs::create_directories(data_);
  const fs::path log = data_ / "dravik.log";
  const fs::path marker = data_ / "em_andamento.txt";
  ASSERT_TRUE(app::main::set_log_path(log));

  app::main::mark_stage("calibração dos acabamentos (prévia)");
  app::main::mark_stage("calibração dos acabamentos (prévia, fotos de noite)");
  EXPECT_EQ(slurp(marker), "calibração dos acabamentos (prévia, fotos de noite)");
  EXPECT_FALSE(fs::exists(data_ / "em_andamento.txt.tmp"));

  app::main::clear_stage("calibração: ok");
  EXPECT_FALSE(fs::exists(marker));
  app::main::clear_stage("calibração: erro | sem marcador");

  auto lines = lines_of(slurp(log));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], testing::EndsWith(" UTC | início: calibração dos acabamentos (prévia)"));
  EXPECT_THAT(lines[1], testing::EndsWith(
                            " UTC | início: calibração dos acabamentos (prévia, fotos de noite)"));
  EXPECT_THAT(lines[2], testing::EndsWith(" UTC | calibração: ok"));
  EXPECT_THAT(lines[3], testing::EndsWith(" UTC | calibração: erro | sem marcador"));
}

TEST_F(LogFile, StageMarkerWithoutTheDataFolderIsLostQuietly) {
  app::main::mark_stage("exportação de 3 fotos");
  EXPECT_FALSE(fs::exists(data_));
  app::main::clear_stage("exportação: fim");
}

}  // namespace
