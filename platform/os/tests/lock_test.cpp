#include "platform/os/lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform_os::LockOutcome;
using platform_os::lock_folder_for_life;
using platform_os::lock_for_life;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "lock-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A holder in another process, which leaves a long-lived child of its own behind when it dies:
// the lock is the holder's, and goes with it, crash or not, whatever its children do.
TEST(LockForLife, OneHolderAtATimeAndNoneAfterItsDeath) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path file = dir.path / "dados.lock";
  EXPECT_EQ(lock_for_life(dir.path / "falta" / "dados.lock"), LockOutcome::Failed);
  std::ofstream(file, std::ios::binary) << "antes";

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(report[0]);
    const char taken = lock_for_life(file) == LockOutcome::Held ? 'H' : 'x';
    pid_t child = 0;
    char arg0[] = "sleep", arg1[] = "600";
    char* argv[] = {arg0, arg1, nullptr};
    if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) child = 0;
    (void)!::write(report[1], &taken, 1);
    (void)!::write(report[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(report[1]);
  char taken = 0;
  pid_t child = 0;
  ASSERT_EQ(::read(report[0], &taken, 1), 1);
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  EXPECT_EQ(taken, 'H');
  ASSERT_GT(child, 0);

  EXPECT_EQ(lock_for_life(file), LockOutcome::Elsewhere);
  ::kill(holder, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(holder, &status, 0), holder);

  // The holder's child still runs, and holds nothing.
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_EQ(lock_for_life(file), LockOutcome::Held);
  EXPECT_EQ(lock_for_life(file), LockOutcome::Elsewhere) << "a second open in the holder";
  EXPECT_EQ(slurp(file), "antes") << "the file is never written";
  ::kill(child, SIGKILL);
}

// A folder is locked itself, so nothing done to the files inside it frees its lock; a file path
// that names anything but a regular file is refused at once, never followed nor waited on.
TEST(LockForLife, AFolderHoldsItselfAndOnlyARegularFileIsLocked) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const fs::path folder = dir.path / "dados";
  fs::create_directories(folder);
  int error = 0;
  EXPECT_EQ(lock_folder_for_life(dir.path / "falta", &error), LockOutcome::Failed);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(lock_folder_for_life(folder), LockOutcome::Held);
  EXPECT_EQ(lock_folder_for_life(folder), LockOutcome::Elsewhere);
  fs::create_directory_symlink(folder, dir.path / "atalho");
  EXPECT_EQ(lock_folder_for_life(dir.path / "atalho"), LockOutcome::Elsewhere);

  const fs::path file = folder / "dados.lock";
  const std::vector<std::pair<const char*, std::function<void()>>> others = {
      {"a folder", [&] { fs::create_directories(file / "dentro"); }},
      {"a dangling link", [&] { fs::create_symlink(dir.path / "sumiu" / "x", file); }},
      {"a link to a file", [&] {
         std::ofstream(dir.path / "outro", std::ios::binary) << "x";
         fs::create_symlink(dir.path / "outro", file);
       }},
      {"a FIFO without a writer", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& [what, make] : others) {
    SCOPED_TRACE(what);
    fs::remove_all(file);
    make();
    const auto type = fs::symlink_status(file).type();
    EXPECT_EQ(lock_for_life(file), LockOutcome::Failed);
    EXPECT_EQ(fs::symlink_status(file).type(), type);
  }
  EXPECT_FALSE(fs::exists(dir.path / "sumiu"));

  // A network share whose locks need a file open for writing, as the switch makes one of the
  // folder: the folder cannot be locked, a file inside it can, and across its machines.
  const fs::path other = dir.path / "sem-travas";
  fs::create_directories(other);
  ::setenv("DRAVIK_TEST_NO_FLOCK", other.c_str(), 1);
  error = 0;
  EXPECT_EQ(lock_folder_for_life(other, &error), LockOutcome::Failed);
  EXPECT_EQ(error, ENOLCK);
  EXPECT_EQ(lock_for_life(other / "dados.lock"), LockOutcome::Held);
  EXPECT_EQ(lock_for_life(other / "dados.lock"), LockOutcome::Elsewhere);
  EXPECT_EQ(lock_for_life(dir.path / "fora.lock"), LockOutcome::Held);
  ::unsetenv("DRAVIK_TEST_NO_FLOCK");
}

// A lock file is the user's alone: made 0600, and one left open to others (as earlier builds made
// it, 0644) loses their access; its content and a foreign file's mode are never touched.
TEST(LockForLife, ALockFileIsTheUsersAlone) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  struct Case {
    const char* what;
    mode_t before;  // 0: no file yet
    mode_t after;
  };
  const Case cases[] = {
      {"made here", 0, 0600},
      {"left by an earlier build", 0644, 0600},
      {"open to the group for writing", 0664, 0600},
      {"readable by its owner alone", 0400, 0400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = dir.path / c.what;
    if (c.before != 0) {
      std::ofstream(file, std::ios::binary) << "antes";
      ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    }
    EXPECT_EQ(lock_for_life(file), LockOutcome::Held);
    struct stat facts {};
    ASSERT_EQ(::stat(file.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, c.after);
    EXPECT_EQ(slurp(file), c.before != 0 ? "antes" : "");
  }
  if (const passwd* nobody = ::getpwnam("nobody"); ::geteuid() == 0 && nobody != nullptr) {
    const fs::path foreign = dir.path / "de outro";
    std::ofstream(foreign, std::ios::binary) << "x";
    ASSERT_EQ(::chmod(foreign.c_str(), 0644), 0);
    ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_EQ(lock_for_life(foreign), LockOutcome::Held);
    struct stat facts {};
    ASSERT_EQ(::stat(foreign.c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 07777, 0644u);
  }
}

}  // namespace
