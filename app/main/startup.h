// The desktop program's start-up routine and its recovery from a run that died. It runs once,
// before the event loop: it prepares the data folder and the log, installs the panic hook and the
// engines' log sink, writes the start line, clears what an interrupted batch left behind (its
// half-written ".part" files go on a background thread, leaving alone any file written in the
// last minute), switches off a safe mode left by another version of the program and loads the
// safe level. When the crash marker of the last run is still there, the process died in that
// stage: a crash while opening the GPU for a preview blames the GPU mode then in use and raises
// the safe level, as does a crash of an export that ran inside the program (a crash of the
// export worker is the supervisor's to judge); either way a crash report is made and the page is
// told once. Nothing here can stop the program from starting: every file error is ignored. It
// runs in the program that holds the data folder's lock (`run_desktop` takes it first), so a
// marker it finds is never that of a batch another program is still running; where no lock could
// be had, or only one on this machine, what a batch left is not touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/main/log.h"
#include "app/main/state.h"

namespace app::main {

inline constexpr std::string_view kJobFile = "exportacao-trabalho.json";
inline constexpr std::string_view kWorkerErrorFile = "exportador-erro.txt";
inline constexpr std::string_view kStageDetailFile = "em_andamento-detalhe.json";

struct StartUpOptions {
  // The pause before the clean-up's second attempt on ".part" files that were still young.
  std::chrono::milliseconds cleanup_retry = std::chrono::seconds(65);
  // Set when the program runs without the data folder's lock, with the system's error number:
  // the job, the worker's error, the crash marker and its detail may then be those of a batch
  // another program is running, and are left as they are, unreported; the log says why.
  std::optional<int> unlocked_error;
  // Unlocked: the folder is held on this machine, through its stand-in in the runtime folder.
  bool this_machine_only = false;
  // Whether the data folder's path is held, and why not; the log says so when it is not.
  FolderHold::Path path = FolderHold::Path::Held;
};

// Runs the whole routine. Throws platform_os::InternalError only when the clean-up thread cannot
// be started.
void start_up(AppState& state, const StartUpOptions& options = {});

// "calibracao", "exportacao" or "inicio", by the first 12 bytes of a stage text.
std::string_view stage_kind(std::string_view stage);

// The crash details for a report: the stage and what the run detail file says of the batch
// (null for each value it does not hold).
nlohmann::json crash_details(std::string_view stage, const nlohmann::json& detail);

}  // namespace app::main
