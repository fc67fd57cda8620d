// Runs this benchmark program again as a child process and collects what a figure needs: its
// standard output, its exit status, its resource use (CPU time, peak resident memory, page
// faults) and the wall time of its whole life.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace bench_child {

struct Run {
  int spawn_error = 0;  // non-zero when the child could not be started (errno-like)
  std::string output;   // its standard output
  int status = 0;       // as wait4 gives it
  rusage usage{};
  double wall_seconds = 0.0;
};

// Starts /proc/self/exe with `args` (args[0] included) and the environment `env` (this
// process's own when null), and waits for it.
inline Run run_self(std::vector<std::string> args, std::vector<std::string>* env = nullptr) {
  Run out;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.spawn_error = errno;
    return out;
  }
  const auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> p;
    for (std::string& t : texts) p.push_back(t.data());
    p.push_back(nullptr);
    return p;
  };
  auto argv = pointers(args);
  std::vector<char*> envp = env ? pointers(*env) : std::vector<char*>{};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  const auto started = std::chrono::steady_clock::now();
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(),
                               env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.spawn_error = rc;
    return out;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  while (::wait4(pid, &out.status, 0, &out.usage) < 0 && errno == EINTR) {
  }
  out.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return out;
}

// The child's user and system time, seconds.
inline double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace bench_child
