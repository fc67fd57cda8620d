#include "platform/os/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform_os::LockOutcome;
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

}  // namespace
