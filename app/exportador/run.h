// The batch run: one export job turned into JPEG files. It is the body of the export worker
// process and of the program's own fall-back when no worker can start: the last checks of the
// job, the GPU start, the worker plan and memory budget, the power guard, the optional light
// measuring, then one reader, W workers and two writers between two bounded channels while the
// calling thread reports progress every 100 ms. It ends with a summary of the batch (a cancelled
// one too) or with one refusal sentence for the user.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/exportador/job.h"
#include "app/exportador/protocol.h"
#include "base/progress.h"
#include "engine/pipeline/files.h"

namespace engine::pipeline {
struct PhotoInput;
}

namespace app::exportador {

struct RunError {
  std::string message;
  // The GPU could not be used or the run failed inside: the supervisor must not just retry.
  bool fatal = false;
};

// `keep_gpu`: leave the GPU engine alive at the end (the worker process exits right after).
// `token`: the run's right to write, for a run inside the program that may be given up on.
std::expected<RunSummary, RunError> run_export(const Job& job, const Sink& emit,
                                               std::atomic<bool>& cancel, bool keep_gpu,
                                               const engine::pipeline::WriteToken* token = nullptr);

// The armed fault-injection counts of a run at `level`: DRAVIK_TEST_CRASH_AFTER and
// DRAVIK_TEST_HANG_AFTER, only while the level is below DRAVIK_TEST_FAULT_LEVELS (1 by default).
WrittenHooks fault_hooks(std::uint8_t level, const std::filesystem::path& log_path);

// The develop's test hooks of a run at `level`, armed as the written-photo ones are: at the first
// step of a develop on the processor, DRAVIK_TEST_STEP_HANG (any value) logs "[exportador] TESTE:
// tratamento parado" and stops that develop for ever, with no step more; DRAVIK_TEST_STEP_WAIT (a
// file's path) logs "[exportador] TESTE: tratamento lento" and holds it, still counting a step
// every 20 ms, until that file exists. None armed: an empty function.
std::function<void(base::progress::Counts&)> step_hooks(std::uint8_t level,
                                                       const std::filesystem::path& log_path);

// The "{}" of a long edge refusal, and the check itself: 0, 1500, 3500 or 4500.
bool valid_long_edge(std::uint32_t long_edge);

// Checks of the split plan and the planned names against the photo list; the refusal sentence.
std::optional<std::string> check_split(const engine::pipeline::SplitPlan& split,
                                       std::size_t photos);
std::optional<std::string> check_names(const std::vector<std::string>& names,
                                       const Job& job);

// The reserve for one photo's GPU work: the largest of w x h x 12 (plus the resized image) over
// every k-th photo, k = photos / 40 at least 1. When `first` is given and the first photo's
// file was read whole for its size, its bytes are moved into `first` (index 0), ready for the
// reader.
std::uint64_t gpu_reserve(const Job& job,
                          std::optional<engine::pipeline::PhotoInput>* first = nullptr);

}  // namespace app::exportador
