/*
 * Works in two stages: checks that gather values into locals, then a launch that changes the
 * program's state. start_import_blocking returns at the first refusal, and refuse_if_busy is the
 * hinge, because it raises the exporting flag. From there launcher_start fills the job and hands
 * it to run_batch_monitor, which lowers the flag when the batch ends; if the launch throws,
 * start_import_blocking lowers it. The path helpers let the folder checks compare by name and
 * again with links resolved.
 */
#include "app/main/batch_launcher.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/main/batch_monitor.h"
#include "app/corrida_cmd.h"
#include "app/cull_cmd.h"
#include "app/exportador/job.h"
#include "app/exportador/prepare.h"
#include "app/exportador/run.h"
#include "app/main/given_folders.h"
#include "app/main/gpu_probe.h"
#include "app/main/log.h"
#include "app/miniaturas.h"
#include "app/presets.h"
#include "app/previa.h"
#include "base/utf8.h"
#include "engine/condition.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/names.h"
#include "engine/pipeline/run.h"

namespace app::main {

namespace fs = std::filesystem;

namespace {

// The names of a path that count: empty ones (repeated or trailing separators) and "." do not.
std::vector<std::string> launcher_path_parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    out.push_back(name);
  }
  return out;
}

// Trims white space at both ends: for " ab\n" first is 1 and last is 2, so substr(1, 2) gives
// "ab". A missing or blank file gives nullopt, not an empty string.
std::optional<std::string> launcher_gpu_pref(const fs::path& data_dir) {
  std::ifstream in(data_dir / kGpuModeFile, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), {}};
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool launcher_valid_quality(std::uint8_t q) { return q == 100 || q == 80 || q == 60 || q == 50; }

// The folder checks: both folders handed out by the program, then the export folder neither the
// import folder nor inside it, by name and with links followed.
std::optional<std::string> launcher_folder_refusal(const std::string& source,
                                                   const std::string& dest) {
  if (!is_given_folder(given_folders(), fs::path(source))) {
    return std::string(corrida_cmd::kNotChosen);
  }
  if (!is_given_folder(given_folders(), fs::path(dest))) return std::string(kExportNotChosen);
  const fs::path src_abs = absolute_form(source);
  const fs::path dst_abs = absolute_form(dest);
  if (src_abs.empty() || dst_abs.empty()) return std::nullopt;
  const fs::path src_real = canonical_form(src_abs);
  const fs::path dst_real = canonical_form(dst_abs);
  // Equality comes before containment because path_within also holds for equal paths, which would
  // then get the wrong sentence. A link /atalho to /fotos differs from it by name and matches only
  // in the resolved pair.
  if (paths_equal(src_abs, dst_abs) || paths_equal(src_real, dst_real)) {
    return std::string(kSameFolder);
  }
  // One direction only: with source /fotos the destination /fotos/prontas is refused, while source
  // /fotos/hoje with destination /fotos passes.
  if (path_within(dst_abs, src_abs) || path_within(dst_real, src_real)) {
    return std::string(kInsideFolder);
  }
  return std::nullopt;
}

// Everything after the busy guard: the job, the caches, the marker and the monitor thread.
std::uint64_t launcher_start(const Launch& launch, const records::StartImport& args,
                             const std::string& look, std::uint8_t quality, std::uint32_t long_edge,
                             corrida_cmd::CorridaPlan plan,
                             std::optional<exportador::PresetJob> preset) {
  AppState& state = *launch.state;
  // Each batch gets a flag of its own, so a cancel left over from an earlier batch cannot stop
  // this one. The state and the monitor's thread share its ownership.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard hold(state.batch_cancel_lock);
    state.batch_cancel = cancel;
  }
  const std::string plan_part = plan.summary.empty() ? std::string() : " | " + plan.summary;

  exportador::Job job;
  job.files = std::move(plan.photos);
  job.out_dir = fs::path(args.dest);
  job.quality = quality;
  job.long_edge = long_edge;
  job.max_bytes = plan.max_bytes;
  job.look_id = look;
  job.night = args.night.value_or(false);
  job.slow = false;
  job.split = std::move(plan.split);
  job.straighten = args.horizonte.value_or(false);
  job.gpu_pref = launcher_gpu_pref(launch.how.data_dir);
  job.level = 0;
  job.log_path = launch.how.data_dir / "dravik.log";
  job.name = args.nome;
  if (plan.light != corrida_cmd::LightChoice::None) {
    const bool reference = plan.light == corrida_cmd::LightChoice::Reference;
    job.light = exportador::light_option(
        reference, reference ? std::optional<fs::path>(plan.reference) : std::nullopt);
  }
  std::string extra = plan_part;
  if (preset) {
    extra += preset->faithful ? " | preset próprio: Fiel" : " | preset próprio: Rápido";
  }
  job.preset = std::move(preset);
  // Read while the job still owns the list: the job is moved into the thread body below, and this
  // number is the function's result.
  const std::uint64_t count = job.files.size();

  // The previews and thumbnails are made again after the batch.
  previa::clear_cache();
  miniaturas::clear_cache();

  const std::string summary = fmt::format(
      "exportação de {} fotos ({}, qualidade {}%, acabamento {}{}{}){}", count,
      engine::pipeline::long_edge_label(long_edge), quality, look,
      job.night ? ", fotos de noite" : "", job.straighten ? ", ajustar horizonte" : "", extra);
  // The marker is set before the thread exists. The monitor clears it at the end, and a batch that
  // failed at once could otherwise clear it too early and leave a marker with no batch behind it.
  mark_stage(summary);
  // The worker opens the GPU for itself; the program's own handle opens again when needed.
  drop_gpu_engine();

  // The body owns what it needs, because this function returns while the batch runs: the settings
  // are copied, the job is moved and both flags are held by shared pointer. Running it moves the
  // captures out, so it must be called just once.
  std::function<void()> body = [how = launch.how, job = std::move(job), cancel,
                                exporting = state.exporting]() mutable {
    run_batch_monitor(how, std::move(job), std::move(cancel), std::move(exporting));
  };
  if (launch.start_thread) {
    launch.start_thread(std::move(body));
  } else {
    std::thread(std::move(body)).detach();
  }
  return count;
}

}  // namespace

fs::path absolute_form(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec) return {};
  // Works on the text alone: /fotos/a/../b becomes /fotos/b even when a is a link, which is why
  // the folder checks compare the canonical forms as well.
  return p.lexically_normal();
}

fs::path canonical_form(const fs::path& path) {
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, so an export folder still
  // to be created can be compared. On an error the path comes back as given.
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return path;
  return p;
}

// Comparing whole parts keeps /fotos2 from counting as inside /fotos, which a plain text prefix
// test would allow. The size test also keeps in[i] within range.
bool path_within(const fs::path& inner, const fs::path& outer) {
  const auto in = launcher_path_parts(inner);
  const auto out = launcher_path_parts(outer);
  if (in.size() < out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (in[i] != out[i]) return false;
  }
  return true;
}

std::expected<void, std::string> refuse_if_busy(AppState& state, const fs::path& dest) {
  if (state.updating.load()) return std::unexpected(std::string(kUpdating));
  // exchange tests and raises the flag in one step, so of two calls at the same moment only one
  // reads false and goes on. After a success the caller must see to it that the flag is lowered
  // again.
  if (state.exporting->exchange(true)) return std::unexpected(std::string(kBusy));
  // Stopped only once the flag is won, so a refused request leaves a running analysis alone.
  corrida_cmd::cancel_unfinished();
  cull_cmd::cancel_running();
  remember_given_folder(export_folders(), dest);
  return {};
}

std::expected<std::uint64_t, std::string> start_import_blocking(const Launch& launch,
                                                                const records::StartImport& args) {
  // 1. Look: a user preset must still be in the store and pass the preset check.
  const std::string look = args.look.value_or("padrao");
  const fs::path& data_dir = launch.how.data_dir;
  // The id is a view into look, which is const and lives to the end of the function. "meu:abc"
  // loses its four-character prefix and gives "abc"; a look without the prefix skips the store.
  const std::optional<std::string_view> preset_id =
      look.starts_with("meu:") ? std::optional<std::string_view>(std::string_view(look).substr(4))
                               : std::nullopt;
  if (preset_id && !presets::read_preset_xmp(data_dir, *preset_id)) {
    return std::unexpected(std::string(kPresetGone));
  }

  // 2, 3. Quality and long edge.
  const std::uint8_t quality = args.quality.value_or(80);
  if (!launcher_valid_quality(quality)) {
    return std::unexpected(fmt::format(
        "Qualidade de exportação inválida ({}%). Escolha 100%, 80%, 60% ou 50%.", quality));
  }
  const std::uint32_t long_edge = args.long_edge.value_or(3500);
  if (!exportador::valid_long_edge(long_edge)) {
    return std::unexpected(fmt::format(
        "Tamanho de exportação inválido ({} px). Escolha 1.500, 3.500 ou 4.500 px, ou Original.",
        long_edge));
  }

  // 4. The colour models the batch develops with.
  if (engine::condition::weight_blobs(engine::condition::Condition::Nublado).empty()) {
    return std::unexpected(std::string(exportador::kNoModels));
  }

  // 5. Folders.
  if (auto refused = launcher_folder_refusal(args.source, args.dest)) {
    return std::unexpected(std::move(*refused));
  }

  // 6. Photos.
  const bool raw = engine::pipeline::raw_enabled();
  std::vector<fs::path> photos = engine::pipeline::list_photos(fs::path(args.source), raw).photos;
  if (photos.empty()) {
    return std::unexpected(std::string(raw ? "Não encontrei fotos na pasta de importação."
                                           : "Não encontrei fotos JPEG na pasta de importação."));
  }

  // 7. Smart selection: approved photos are never thinned again by burst.
  std::optional<records::CorridaReq> corrida = args.corrida;
  if (args.selecao) {
    auto selected = engine::pipeline::apply_selection(photos, args.selecao);
    if (!selected) return std::unexpected(selected.error());
    photos = std::move(*selected);
    if (corrida) corrida->mode = "todas";
  }

  // 8. Burst, light and size-cap options.
  auto plan = corrida_cmd::light_options(photos, args.source, corrida);
  if (!plan) return std::unexpected(plan.error());

  // 9. The user preset again, for its text and name in the job.
  std::optional<exportador::PresetJob> preset;
  if (preset_id) {
    // Read again because the preset may have been deleted since step 1. The job carries the text
    // itself, so a later deletion does not reach this batch.
    std::optional<presets::Stored> stored = presets::lookup(data_dir, *preset_id);
    if (!stored) return std::unexpected(std::string(kPresetGone));
    preset = exportador::PresetJob{std::move(stored->xmp), std::move(stored->name), "meu_exato",
                                   args.fiel.value_or(false)};
  }

  // 10. Busy, last: nothing may refuse once the exporting flag is up.
  if (auto busy = refuse_if_busy(*launch.state, fs::path(args.dest)); !busy) {
    return std::unexpected(busy.error());
  }
  try {
    return launcher_start(launch, args, look, quality, long_edge, std::move(*plan),
                          std::move(preset));
  } catch (...) {
    // No monitor exists that would lower the flag or remove the marker.
    clear_stage(fmt::format("exportação: falhou | {}", kLaunchFailed));
    // Lowered after the marker is cleared: once the flag is down another batch may start and set
    // its own marker, which a later clearing would wipe.
    launch.state->exporting->store(false);
    return std::unexpected(std::string(kLaunchFailed));
  }
}

}  // namespace app::main
