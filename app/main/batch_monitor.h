// The end of a batch for the rest of the program. The monitor runs on a thread of its own for
// every batch: it hands the job to the export supervisor and, whatever comes back (a summary, a
// failure sentence, or an internal failure of the supervisor itself), removes the run detail
// file, logs the result while clearing the crash marker, lowers the exporting flag, plays the
// end-of-batch sound and tells the page with exactly one `done` or `failed` event.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/supervisor.h"

namespace app::main {

// "exportação: terminou | E de T fotos, F falhas[, cancelada][ (modo seguro N)]".
std::string batch_done_line(const nlohmann::json& summary);

// The sound kind of a summary: 2 cancelled, 1 with failed photos, 0 otherwise.
std::uint8_t batch_sound_kind(const nlohmann::json& summary);

// The summary as the page gets it, with `out_dir_exists`: whether its export folder is still a
// folder, so that the page offers to open only one that is there.
nlohmann::json summary_for_page(nlohmann::json summary);

// The monitor's body. `exporting` is the application state's flag, set by the launcher.
void run_batch_monitor(const exportador::Supervision& how, exportador::Job job,
                       std::shared_ptr<std::atomic<bool>> cancel,
                       std::shared_ptr<std::atomic<bool>> exporting);

}  // namespace app::main
