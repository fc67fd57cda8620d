#include "app/exportador/main.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/protocol.h"
#include "app/exportador/run.h"
#include "app/main/log.h"
#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "engine/process.h"

namespace app::exportador {

namespace fs = std::filesystem;

void log_sink(const fs::path& log, std::string_view message) {
  main::log_line_to(log, fmt::format("[exportador] {}", message));
}

void panic_hook(const fs::path& log, const platform_os::PanicInfo& info) {
  const std::string text = info.description();
  main::log_line_to(log, fmt::format("[exportador] ERRO INTERNO (panic): {}", text));
  const std::string report =
      fmt::format("panic: {}\n{}\n", text, platform_os::format_backtrace(info.backtrace));
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

namespace {

int run_worker(std::string_view job_path) {
  const auto text = base::file::read_text(fs::path(job_path));
  std::optional<Job> job;
  std::string why;
  if (!text) {
    why = text.error().message;
  } else if (auto parsed = Job::deserialize(*text)) {
    job = std::move(*parsed);
  } else {
    why = std::move(parsed).error();
  }
  if (!job) {
    // The first line is the one the supervisor's readers know; the reader's own words (the key
    // and what is wrong with it) follow on a line of their own.
    const std::string line =
        fmt::format("exportador: não consegui ler o trabalho {}\nexportador: motivo: {}\n",
                    job_path, why);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 4;
  }

  engine::process::set_safe_level(std::min<int>(job->level, 2));
  const fs::path log = job->log_path;
  base::log::set_sink([log](const base::log::Record& record) { log_sink(log, record.message); });
  platform_os::set_hook([log](const platform_os::PanicInfo& info) { panic_hook(log, info); });
  platform_os::install_terminate_handler();

  // The watcher outlives this function: it may still be waiting for input when the worker exits.
  static std::atomic<bool> cancel{false};
  std::thread(watch_stdin, std::ref(cancel)).detach();

  send_line(hello_message());
  if (const auto die = base::env::get("DRAVIK_TEST_DIE_AFTER_HELLO");
      die && job->gpu_pref && *die == *job->gpu_pref) {
    abort_without_core();
  }

  auto outcome = run_export(*job, send_line, cancel, true);
  if (!outcome) {
    send_line(error_message(outcome.error().message, outcome.error().fatal));
    return outcome.error().fatal ? 3 : 4;
  }
  send_line(done_message(to_json(*outcome)));
  return 0;
}

}  // namespace

int child_main(std::string_view job_path) {
  if (base::env::get("DRAVIK_TEST_CHILD_DIE_AT_START")) abort_without_core();
  // A parent that has gone away must not end the batch through a write on a closed pipe.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run_worker(job_path);
  } catch (...) {
    platform_os::report_panic(std::current_exception());
    return 101;
  }
}

}  // namespace app::exportador
