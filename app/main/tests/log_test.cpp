#include "app/main/log.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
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

// The data folder and its lock file are the user's alone, whether this build makes them or an
// earlier one left them open to others; a folder of another user's is left as it is.
TEST_F(LogFile, TheDataFolderAndItsLockFileAreTheUsersAlone) {
  struct Case {
    const char* what;
    mode_t folder_before;  // 0: none yet
    mode_t file_before;
  };
  const Case cases[] = {
      {"made by this build", 0, 0},
      {"left by an earlier build", 0755, 0644},
      {"open to the group", 0770, 0660},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = root_ / c.what / "com.ostrel.dravik";
    if (c.folder_before != 0) {
      fs::create_directories(data);
      std::ofstream(data / "dravik.lock", std::ios::binary) << "";
      ASSERT_EQ(::chmod(data.c_str(), c.folder_before), 0);
      ASSERT_EQ(::chmod((data / "dravik.lock").c_str(), c.file_before), 0);
    }
    EXPECT_EQ(app::main::hold_data_folder(data).kind, Hold::Held);
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(data / "dravik.lock").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// A data folder on a network share whose locks need a file open for writing (the switch makes
// one) is held through `dravik.lock`, which the share's other machines see. Where that file
// cannot be locked either, the stand-in in the runtime folder still turns away a second start on
// this machine, but sees no other: the hold counts as none. With no runtime folder either, the
// start goes on unlocked.
TEST_F(LogFile, AFolderOnAShareIsHeldThroughItsLockFileOrOnlyOnThisMachine) {
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  struct Case {
    const char* what;
    bool lock_file_usable;
    bool runtime_folder;
    Hold first, second;
    bool this_machine_only;
  };
  const Case cases[] = {
      {"lock file open for writing", true, true, Hold::Held, Hold::Elsewhere, false},
      {"stand-in alone", false, true, Hold::Unlocked, Hold::Elsewhere, true},
      {"nothing at all", false, false, Hold::Unlocked, Hold::Unlocked, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path data = root_ / c.what;
    fs::create_directories(data);
    if (!c.lock_file_usable) fs::create_directories(data / "dravik.lock");
    if (!c.runtime_folder) ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("DRAVIK_TEST_NO_FLOCK", data.c_str(), 1);
    const app::main::FolderHold first = app::main::hold_data_folder(data);
    EXPECT_EQ(first.kind, c.first);
    EXPECT_EQ(first.this_machine_only, c.this_machine_only);
    if (c.first == Hold::Unlocked) {
      EXPECT_EQ(first.error, ENOLCK);
    }
    EXPECT_EQ(app::main::hold_data_folder(data).kind, c.second);
  }
  ::unsetenv("DRAVIK_TEST_NO_FLOCK");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// The runtime folder holds the path's lock and the stand-in only when it is the user's own
// folder with mode 0700; otherwise nothing is made there and the path counts as not held.
TEST_F(LogFile, TheRuntimeFolderIsUsedOnlyWhenItIsTheUsersOwn) {
  using Path = app::main::FolderHold::Path;
  struct Case {
    const char* what;
    std::function<std::optional<fs::path>(const fs::path&)> make;  // nothing: unset
    Path path;
  };
  const auto folder = [](mode_t mode) {
    return [mode](const fs::path& p) -> std::optional<fs::path> {
      fs::create_directories(p);
      EXPECT_EQ(::chmod(p.c_str(), mode), 0);
      return p;
    };
  };
  std::vector<Case> cases = {
      {"own, 0700", folder(0700), Path::Held},
      {"unset", [](const fs::path&) { return std::nullopt; }, Path::NoRuntimeFolder},
      {"relative", [](const fs::path&) { return fs::path("run"); }, Path::NoRuntimeFolder},
      {"open to others", folder(0755), Path::RuntimeNotOwn},
      {"open to the group", folder(0770), Path::RuntimeNotOwn},
      {"a file", [](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << "";
         return p;
       }, Path::RuntimeNotOwn},
  };
  if (const passwd* nobody = ::getpwnam("nobody"); ::geteuid() == 0 && nobody != nullptr) {
    cases.push_back({"another user's", [nobody](const fs::path& p) -> std::optional<fs::path> {
                       fs::create_directories(p);
                       EXPECT_EQ(::chmod(p.c_str(), 0700), 0);
                       EXPECT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
                       return p;
                     }, Path::RuntimeNotOwn});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path run = root_ / (std::string("run ") + c.what);
    const auto value = c.make(run);
    if (value) {
      ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    const fs::path data = root_ / c.what;
    const app::main::FolderHold hold = app::main::hold_data_folder(data);
    EXPECT_EQ(hold.kind, Hold::Held);
    EXPECT_EQ(hold.path, c.path);
    const bool used = c.path == Path::Held;
    EXPECT_EQ(fs::is_directory(run) && !fs::is_empty(run), used);
  }
  ::unsetenv("XDG_RUNTIME_DIR");
}

// However the data folder at its path is renamed away, removed or replaced by a link, a second
// hold on the same path is refused while the first process lives.
TEST_F(LogFile, ThePathStaysHeldWhateverBecomesOfTheFolder) {
  const fs::path run = root_ / "run";
  fs::create_directories(run);
  ASSERT_EQ(::chmod(run.c_str(), 0700), 0);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> damages = {
      {"renamed away and made again", [](const fs::path& d) {
         fs::rename(d, d.parent_path() / "movida");
         fs::create_directories(d);
       }},
      {"removed", [](const fs::path& d) { fs::remove_all(d); }},
      {"replaced by a link", [this](const fs::path& d) {
         fs::rename(d, d.parent_path() / "movida");
         fs::create_directories(root_ / "alvo");
         fs::create_directory_symlink(root_ / "alvo", d);
       }},
  };
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    const fs::path data = root_ / what / "com.ostrel.dravik";
    EXPECT_EQ(app::main::hold_data_folder(data).kind, Hold::Held);
    damage(data);
    const auto before = fs::symlink_status(data).type();
    EXPECT_EQ(app::main::hold_data_folder(data).kind, Hold::Elsewhere);
    EXPECT_EQ(fs::symlink_status(data).type(), before) << "nothing is made at the path";
  }
  // The same path written otherwise names the same lock.
  EXPECT_EQ(app::main::hold_data_folder(root_ / "removed" / "." / "com.ostrel.dravik/").kind,
            Hold::Elsewhere);
  ::unsetenv("XDG_RUNTIME_DIR");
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

// Only the marker this process wrote is removed: one that another program put at the path since
// (the folder moved away and made again, the marker written anew) is left as it is.
TEST_F(LogFile, OnlyTheMarkerThisProcessWroteIsRemoved) {
  const fs::path marker = data_ / "em_andamento.txt";
  const std::vector<std::pair<const char*, std::function<void()>>> others = {
      {"written anew at the path", [&] { std::ofstream(marker, std::ios::binary) << "outro"; }},
      {"the folder moved away and made again", [&] {
         fs::rename(data_, root_ / "movida");
         fs::create_directories(data_);
         std::ofstream(marker, std::ios::binary) << "outro";
       }},
  };
  for (const bool closing : {true, false}) {
    for (const auto& [what, replace] : others) {
      SCOPED_TRACE(std::string(what) + (closing ? ", clear_stage" : ", remove_stage_file"));
      fs::remove_all(root_ / "movida");
      fs::remove_all(data_);
      fs::create_directories(data_);
      app::main::mark_stage("exportação de 3 fotos");
      ASSERT_TRUE(fs::exists(marker));
      fs::remove(marker);
      replace();
      if (closing) {
        app::main::clear_stage("exportação: fim");
      } else {
        app::main::remove_stage_file();
      }
      EXPECT_EQ(slurp(marker), "outro");
    }
    // Its own marker goes, even after another start of the stage rewrote it.
    app::main::mark_stage("exportação de 3 fotos");
    app::main::mark_stage("exportação de 4 fotos");
    if (closing) {
      app::main::clear_stage("exportação: fim");
    } else {
      app::main::remove_stage_file();
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
