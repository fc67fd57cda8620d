/*
 * Prepares the data folder and the log, then settles what a previous run left behind. start_up
 * hands the half-written files named by a leftover job file to a detached thread, loads the safe
 * level, and last turns a surviving crash marker into a report and, for some stages, a higher
 * level. Job and marker are left alone when unlocked_error is set, because another program may own
 * them. A missing, non-UTF-8 or malformed JSON file counts as null.
 */
#include "app/main/startup.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/main/cleanup.h"
#include "app/exportador/safe.h"
#include "app/main/gpu_probe.h"
#include "app/main/log.h"
#include "app/main/panic.h"
#include "app/suporte/cmd.h"
#include "app/text.h"
#include "app/main/version.h"
#include "base/file.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/diag.h"
#include "engine/pipeline/files.h"
#include "engine/process.h"
#include "platform/os/panic.h"

namespace app::main {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Searched for in the marker's stage to recognise an export that ran inside this program; whoever
// writes the stage must use the same bytes, leading space included.
constexpr std::string_view kInsideProgram = " [dentro da tela]";

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A file's whole text when it can be read and is UTF-8.
std::optional<std::string> read_utf8(const fs::path& path) {
  auto bytes = base::file::read_text(path);
  if (!bytes || !base::utf8::valid(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

json read_json_or_null(const fs::path& path) {
  auto content = read_utf8(path);
  if (!content) return json();
  json value = json::parse(*content, nullptr, false);
  return value.is_discarded() ? json() : value;
}

// Why the data folder's path is not held, for the log; empty when it is.
std::string_view path_not_held(FolderHold::Path path) {
  switch (path) {
    case FolderHold::Path::Held: return {};
    case FolderHold::Path::NoRuntimeFolder:
      return "sem pasta de execução: XDG_RUNTIME_DIR ausente ou não absoluta";
    case FolderHold::Path::RuntimeNotOwn:
      return "a pasta de execução (XDG_RUNTIME_DIR) não é só do usuário, com modo 0700";
    case FolderHold::Path::Failed: return "não consegui travar o arquivo na pasta de execução";
  }
  return {};
}

void log_start_line() {
  const engine::diag::SystemInfo info = engine::diag::system_info();
  log_line(fmt::format("=== Dravik {} aberto | {} | {} | {} núcleos | memória {} MB (livre {} MB)",
                       version(), info.os_version, info.cpu, info.cores, info.ram_mb,
                       info.ram_free_mb));
}

// The half-written files an interrupted job could have left; empty when the job file says
// nothing usable.
// A path or output name of the job file: its text, or the pieces of one that is not UTF-8 (texts
// and byte numbers, joined); empty for anything else.
std::string job_bytes(const json& v) {
  // A text is taken as it is. An array is put together piece by piece: ["foto", 233, ".jpg"] gives
  // foto, the byte 0xE9 and .jpg, while one piece such as 300, -1 or null empties the whole
  // result, so no shortened name comes out.
  if (v.is_string()) return v.get<std::string>();
  std::string bytes;
  if (!v.is_array()) return bytes;
  for (const auto& piece : v) {
    if (piece.is_string()) {
      bytes += piece.get_ref<const std::string&>();
    } else if (piece.is_number_unsigned() && piece.get<std::uint64_t>() <= 255) {
      bytes.push_back(static_cast<char>(piece.get<std::uint64_t>()));
    } else {
      return {};
    }
  }
  return bytes;
}

std::vector<fs::path> leftover_part_files(const json& job) {
  if (!job.is_object()) return {};
  std::string out_dir;
  if (auto it = job.find("out_dir"); it != job.end()) out_dir = job_bytes(*it);
  // The system reads a path only up to a NUL byte: such a folder would be another one.
  if (out_dir.find('\0') != std::string::npos) return {};
  std::vector<std::string> names;
  if (auto it = job.find("names"); it != job.end() && it->is_array()) {
    for (const auto& n : *it) names.push_back(job_bytes(n));
  }
  std::optional<std::vector<std::string>> split;
  std::vector<std::uint8_t> split_index;
  if (auto it = job.find("split"); it != job.end() && !it->is_null()) {
    // An absent or null split leaves it unset, but a malformed one gives up the whole list: no
    // files are cleaned up on the strength of a job only half understood.
    if (!it->is_array() || it->size() < 2 || !(*it)[0].is_array() || !(*it)[1].is_array()) {
      return {};
    }
    split.emplace();
    for (const auto& f : (*it)[0]) split->push_back(job_bytes(f));
    for (const auto& i : (*it)[1]) {
      // Anything but an unsigned number becomes 0, and larger values stop at 255: 300 is stored as
      // 255, where a plain cast would give 44.
      const std::uint64_t v = i.is_number_unsigned() ? i.get<std::uint64_t>() : 0;
      split_index.push_back(static_cast<std::uint8_t>(std::min<std::uint64_t>(v, 255)));
    }
  }
  if (out_dir.empty()) return {};
  return engine::pipeline::list_part_files(out_dir, split, split_index, names);
}

void clean_up_leftover_job(const fs::path& data_dir, const StartUpOptions& options) {
  std::vector<fs::path> parts = leftover_part_files(read_json_or_null(data_dir / kJobFile));
  if (!parts.empty()) {
    // The thread is detached, so it owns the list and its own copy of the pause and refers to
    // nothing of the caller's. If it cannot start, the throw below comes before the job file is
    // removed, so the next start can still find the parts.
    auto thread = base::thread::spawn(
        {}, [parts = std::move(parts), retry = options.cleanup_retry]() mutable {
          clean_interrupted_export(std::move(parts), retry);
        });
    if (!thread) {
      throw platform_os::InternalError(
          fmt::format("não consegui iniciar a limpeza da exportação interrompida: {}",
                      thread.error().message));
    }
    thread->detach();
  }
  remove_quietly(data_dir / kJobFile);
  remove_quietly(data_dir / kWorkerErrorFile);
}

void recover_from_crash(AppState& state, const fs::path& data_dir, std::uint8_t level) {
  const auto marker = read_utf8(data_dir / kStageFile);
  if (!marker) return;
  const std::string& stage = *marker;
  log_line(fmt::format("ATENÇÃO: na última vez o programa fechou sem terminar esta etapa: {}",
                       stage));
  const json detail = read_json_or_null(data_dir / kStageDetailFile);
  state.set_previous_crash(stage);
  // Marker and detail go before the level is raised and the report made, so that a failure in
  // those steps cannot make the next start count the same crash again.
  remove_quietly(data_dir / kStageFile);
  remove_quietly(data_dir / kStageDetailFile);

  const std::string_view kind = stage_kind(stage);
  if (kind == "calibracao") {
    // The second file is consulted only when the first cannot be read as UTF-8 text. Both are
    // removed even when the mode turns out blank, in which case no mode is blamed.
    std::optional<std::string> content = read_utf8(data_dir / kProbedGpuModeFile);
    if (!content) content = read_utf8(data_dir / kGpuModeFile);
    const std::string mode(content ? text::trim(*content) : std::string_view{});
    remove_quietly(data_dir / kProbedGpuModeFile);
    remove_quietly(data_dir / kGpuModeFile);
    if (!mode.empty()) {
      mark_gpu_mode_bad(data_dir, version(), mode);
      log_line(fmt::format("placa de vídeo: o modo \"{}\" estava em uso quando o programa fechou; "
                           "não será usado primeiro da próxima vez",
                           mode));
    }
  }

  const bool inside_program =
      kind == "exportacao" && stage.find(kInsideProgram) != std::string::npos;
  // The level climbs by one for each such crash and stops at 2: a calibration crash at level 0
  // stores 1, the next one 2, and at 2 nothing more is written. Other stages leave the level as it
  // is, but the report below is made for them too.
  if (level < 2 && (kind == "calibracao" || inside_program)) {
    const std::uint8_t raised = static_cast<std::uint8_t>(level + 1);
    exportador::write_safe_state(data_dir, raised,
                                 fmt::format("o programa fechou de repente durante a {}", stage));
    engine::process::set_safe_level(std::min<int>(raised, 2));
    log_line(fmt::format("modo seguro {} ligado: o programa fechou de repente durante a {}", raised,
                         kind == "calibracao" ? "calibração" : "exportação (dentro da tela)"));
  }

  (void)suporte_cmd::create_report(
      data_dir, "crash", std::string(kind),
      fmt::format("O Dravik fechou de repente na última vez, durante: {}", stage), "",
      crash_details(stage, detail),
      fmt::format("O Dravik fechou de repente na última vez, durante: {}.", stage));
}

}  // namespace

std::string_view stage_kind(std::string_view stage) {
  // Both words have 10 letters but 12 bytes, since ç and ã take two bytes each in UTF-8, so the
  // cut holds exactly the word and drops what follows it. A shorter stage is compared whole.
  const std::string_view head = stage.substr(0, 12);
  if (head == "calibração") return "calibracao";
  if (head == "exportação") return "exportacao";
  return "inicio";
}

json crash_details(std::string_view stage, const json& detail) {
  const auto member = [&](const char* key) -> json {
    if (!detail.is_object()) return json();
    const auto it = detail.find(key);
    return it == detail.end() ? json() : *it;
  };
  // Stays null when fly is absent or not an array; an empty array gives an empty text instead.
  // Entries that are not texts are skipped, so ["a", 3, "b"] becomes "a, b".
  json in_flight;
  if (const json fly = member("fly"); fly.is_array()) {
    std::string joined;
    for (const auto& item : fly) {
      if (!item.is_string()) continue;
      if (!joined.empty()) joined += ", ";
      joined += item.get<std::string>();
    }
    in_flight = joined;
  }
  json out = json::object();
  out["etapa"] = std::string(stage);
  out["feitas"] = member("done");
  out["total"] = member("total");
  out["em_andamento"] = in_flight;
  out["rodada"] = member("attempt");
  out["modo_seguro"] = member("level");
  return out;
}

void start_up(AppState& state, const StartUpOptions& options) {
  const fs::path data_dir = app_data_dir();
  make_data_folder(data_dir);
  // Must come before the first log line, so that this run's start line lands in the new log and
  // not in the one moved aside.
  rotate_log(data_dir);
  (void)set_log_path(data_dir / kLogFile);
  install_engine_log_sink();
  install_panic_hook();
  log_start_line();
  if (const std::string_view why = path_not_held(options.path); !why.empty()) {
    log_line(fmt::format("caminho da pasta de dados sem trava ({}): se a pasta for movida ou "
                         "apagada, outro Dravik aberto no mesmo caminho não seria percebido",
                         why));
  }
  if (options.unlocked_error && options.this_machine_only) {
    log_line(fmt::format("pasta de dados travada só neste computador, pela pasta de execução ({}): "
                         "outro Dravik aberto nela em outro computador não seria percebido; o que "
                         "um lote deixou aqui fica como está, sem limpeza nem relatório",
                         base::os_error::log_text(*options.unlocked_error)));
  } else if (options.unlocked_error) {
    log_line(fmt::format("pasta de dados sem trava ({}): outro Dravik aberto nela não seria percebido; "
                         "o que um lote deixou aqui fica como está, sem limpeza nem relatório",
                         base::os_error::log_text(*options.unlocked_error)));
  } else {
    clean_up_leftover_job(data_dir, options);
  }

  // Has to run before the level is read, or this run would still start with the level of a safe
  // state about to be retired.
  if (auto note = retire_foreign_safe_state(data_dir)) log_line(*note);

  const exportador::SafeState safe = exportador::read_safe_state(data_dir);
  engine::process::set_safe_level(std::min<int>(safe.level, 2));
  if (safe.level != 0) {
    log_line(fmt::format("modo seguro {} ligado neste computador: {}", safe.level, safe.reason));
  }

  // Comes after the level is loaded, so a raise builds on the stored value and replaces the one
  // set above for this run.
  if (!options.unlocked_error) recover_from_crash(state, data_dir, safe.level);
}

}  // namespace app::main
