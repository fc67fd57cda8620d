/*
 * Waits for one export to finish and turns its outcome into a log line, a sound and an event.
 * run_batch_monitor starts from a failure result and overwrites it when the supervisor returns, so
 * the code after the try block has a result to work on either way. The helpers read the summary
 * leniently: an absent field counts as null, not as an error.
 */
#include "app/main/batch_monitor.h"

#include <sys/stat.h>

#include <exception>
#include <expected>
#include <system_error>

#include <fmt/format.h>

#include "app/main/log.h"
#include "app/main/panic.h"
#include "app/suporte/cmd.h"
#include "platform/os/panic.h"

namespace app::main {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kInternalFailure =
    "Erro interno durante a exportação. Quando o programa perguntar, envie o relatório de erro "
    "para a Orvane.";

json member(const json& summary, const char* key) {
  // The key is tested first because operator[] on a const object must not be given a missing key.
  return summary.is_object() && summary.contains(key) ? summary[key] : json();
}

}  // namespace

// With exported 48, total 50 and two entries in failed the line reads "exportação: terminou | 48
// de 50 fotos, 2 falhas"; safe level 0 adds nothing.
std::string batch_done_line(const json& summary) {
  const json failed = member(summary, "failed");
  const json level = member(summary, "safe_level");
  const bool cancelled = member(summary, "cancelled") == json(true);
  std::string safe;
  if (level.is_number_integer() && level.get<std::int64_t>() > 0) {
    safe = fmt::format(" (modo seguro {})", level.get<std::int64_t>());
  }
  return fmt::format("exportação: terminou | {} de {} fotos, {} falhas{}{}",
                     member(summary, "exported").dump(), member(summary, "total").dump(),
                     failed.is_array() ? failed.size() : 0, cancelled ? ", cancelada" : "", safe);
}

std::uint8_t batch_sound_kind(const json& summary) {
  // Cancellation wins over failed photos: a cancelled batch with failures still gives 2.
  if (member(summary, "cancelled") == json(true)) return 2;
  const json failed = member(summary, "failed");
  return failed.is_array() && !failed.empty() ? 1 : 0;
}

json summary_for_page(json summary) {
  if (!summary.is_object()) return summary;
  const json dir = member(summary, "out_dir");
  struct stat facts {};
  // is_string comes first because get would throw on another type. stat follows links, so a link
  // to a folder counts as one.
  summary["out_dir_exists"] = dir.is_string() && !dir.get<std::string>().empty() &&
                              ::stat(dir.get<std::string>().c_str(), &facts) == 0 &&
                              S_ISDIR(facts.st_mode);
  return summary;
}

void run_batch_monitor(const exportador::Supervision& how, exportador::Job job,
                       std::shared_ptr<std::atomic<bool>> cancel,
                       std::shared_ptr<std::atomic<bool>> exporting) {
  std::expected<json, std::string> result = std::unexpected(std::string(kInternalFailure));
  try {
    result = exportador::supervise(how, std::move(job), std::move(cancel));
  } catch (...) {
    platform_os::report_panic(std::current_exception());
    const auto panic = last_panic().value_or(LastPanic{});
    exportador::FailureReport report{
        "panic", "O Dravik encontrou um erro interno durante a exportação.",
        "Erro interno ao acompanhar a exportação: " + panic.description, panic.backtrace,
        json::object()};
    if (how.reports) {
      how.reports(report);
    } else {
      (void)suporte_cmd::create_report(how.data_dir, report.kind, "exportacao", report.detail,
                                       report.extra, report.context, report.title);
    }
    result = std::unexpected(std::string(kInternalFailure));
  }
  std::error_code ec;
  fs::remove(how.data_dir / exportador::kRunDetailFile, ec);
  if (!result) {
    clear_stage(fmt::format("exportação: falhou | {}", result.error()));
    exporting->store(false);
    suporte_cmd::batch_end_sound(1);
    if (how.events) how.events("failed", json(result.error()));
    return;
  }
  clear_stage(batch_done_line(*result));
  // Down before the event goes out, so a page that answers "done" with a new batch is not refused
  // as busy, and after the marker is cleared, so a new batch keeps its own.
  exporting->store(false);
  suporte_cmd::batch_end_sound(batch_sound_kind(*result));
  if (how.events) how.events("done", summary_for_page(std::move(*result)));
}

}  // namespace app::main
