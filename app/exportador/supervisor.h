// The program's side of a batch export. The supervisor writes the job file, starts the export
// worker (the program's own executable with `--exportador`), reads its messages, turns them into
// the page's `progress` and `notice` events, forwards a cancel and watches for a worker that stops
// making progress. A failed attempt goes to the restart ladder, which may run the batch inside the
// program, retry in a safer configuration (a higher safe level, another GPU mode, no GPU) where
// the batch stopped, or give up with a sentence for the user. It blocks its thread until the batch
// has ended and returns the summary or that sentence.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/main/gpu_probe.h"

namespace app::exportador {

inline constexpr std::string_view kRunDetailFile = "em_andamento-detalhe.json";
inline constexpr std::string_view kWorkerErrorFile = "exportador-erro.txt";
inline constexpr std::string_view kInProcessStage = " [dentro da tela]";

// An error report the ladder files for a failed attempt.
struct FailureReport {
  std::string kind;    // "export" or "gpu"
  std::string title;   // the sentence shown to the user
  std::string detail;  // "O exportador ..."
  std::string extra;   // the worker's last standard-error lines
  nlohmann::json context;
};

struct Supervision {
  std::filesystem::path data_dir;
  std::filesystem::path worker = std::filesystem::path(main::kSelfExecutable);
  // Where `progress` and `notice` go; none drops them.
  std::function<void(std::string_view name, const nlohmann::json& payload)> events;
  // Where failure reports go; none stores them with suporte_cmd::create_report.
  std::function<void(const FailureReport&)> reports;
  // The cgroup's event counts, whose `oom_kill` tells a worker ended for want of memory from
  // one ended by a user; empty: the file of this process's own cgroup (v2), which its workers
  // share.
  std::filesystem::path memory_events;
};

// The no-progress limit: DRAVIK_WATCHDOG_SECS when it is an unsigned number, else 240 s, or
// 1,800 s for an attempt without the GPU.
std::uint64_t watchdog_secs(bool software);

// Runs the batch to its end: the summary (with `elapsed_s` over all attempts and `safe_level`)
// or a failure sentence.
std::expected<nlohmann::json, std::string> supervise(const Supervision& how, Job job,
                                                     std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace app::exportador
