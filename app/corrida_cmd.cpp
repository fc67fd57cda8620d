/*
 * Keeps one background burst analysis in a process-wide slot and answers the page and the export
 * from it. analyze_blocking publishes a new job, then detaches a worker that reads the photos on a
 * second thread, emits progress and stores a result or an error. The layout, override, status and
 * batch-option functions look at that job under the slot's lock. Two numbers guard against stale
 * data: `run` tells a worker whether the slot still holds its job, and `gen` ties a job to one
 * listing of the folder. Photos and bursts are referred to by index, so an answer holds only for
 * that listing.
 */
#include "app/corrida_cmd.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/main/given_folders.h"
#include "app/main/log.h"
#include "app/miniaturas.h"
#include "app/suporte/cmd.h"
#include "engine/diag.h"
#include "engine/pipeline/pipeline.h"
#include "platform/os/paths.h"

namespace app::corrida_cmd {

namespace fs = std::filesystem;
namespace ecc = engine::cull::corrida;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Source of the run numbers. The first one handed out is 1, so a job left at the default run of 0
// matches no worker.
std::atomic<std::uint64_t> g_corrida_runs{0};

// Narrows the pairs to the engine's 32-bit form. override_set has checked each pair against the
// finished result before storing it.
std::vector<ecc::Override> engine_overrides(const CorridaJob& job) {
  std::vector<ecc::Override> out;
  out.reserve(job.overrides.size());
  for (const auto& [burst, photo] : job.overrides) {
    out.emplace_back(static_cast<std::uint32_t>(burst), static_cast<std::uint32_t>(photo));
  }
  return out;
}

// No value means one pick, and more than three becomes three. The minimum is taken in 64 bits
// before the cast, so a huge request such as 2^32 ends as 3 and does not wrap to 0. An explicit 0
// passes through.
std::uint32_t picks_limit(std::optional<std::uint64_t> keep) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(keep.value_or(1), 3));
}

// Absent optional values are written as null, so the page finds the same keys for each burst.
ojson burst_layout_json(const ecc::BurstLayout& l) {
  ojson sharp = ojson::array();
  for (float v : l.sharp) {
    // Three decimals as the page shows them, not the float's own tail of digits.
    if (std::isfinite(v)) {
      // Widened to double before rounding, so the division gives the double nearest to three
      // decimals: 0.12345 becomes 123.45, then 123, then 0.123.
      sharp.push_back(std::round(static_cast<double>(v) * 1000.0) / 1000.0);
    } else {
      // JSON has no NaN or infinity. A null holds the place, so the values after it keep their
      // index.
      sharp.push_back(nullptr);
    }
  }
  ojson out;
  out["n"] = l.n;
  out["frames"] = l.frames;
  out["sharp"] = std::move(sharp);
  out["best"] = l.best;
  out["picks"] = l.picks;
  out["forced"] = l.forced ? ojson(*l.forced) : ojson(nullptr);
  out["t0"] = l.t0 ? ojson(*l.t0) : ojson(nullptr);
  out["span_s"] = l.span_s ? ojson(*l.span_s) : ojson(nullptr);
  out["d0"] = l.d0 ? ojson(*l.d0) : ojson(nullptr);
  return out;
}

// Erasing before appending keeps at most one pair per burst and moves a changed burst to the end:
// (0,4),(2,9) with burst 0 set to 5 becomes (2,9),(0,5).
void set_override(CorridaJob& job, std::uint64_t burst, std::uint64_t frame) {
  std::erase_if(job.overrides, [burst](const auto& pair) { return pair.first == burst; });
  job.overrides.emplace_back(burst, frame);
}

// The reading of one analysis and what comes of it, on the job's own thread.
void run_burst_analysis_worker(EmitFn emit, pasta::Reading reading, std::uint64_t run,
                               std::uint32_t workers, std::shared_ptr<std::atomic<bool>> cancel,
                               std::shared_ptr<std::atomic<std::uint64_t>> done) {
  const auto start = Clock::now();
  // Written by the reader thread and looked at here only after the join, so it needs no lock of
  // its own.
  std::expected<std::vector<ecc::BurstPhoto>, std::string> read =
      std::unexpected(std::string(kReadingPanicked));
  std::atomic<bool> finished{false};
  // The reading gets its own thread so that this one is free to send progress. It captures locals
  // by reference, which is sound because it is joined before the function returns; the shared
  // pointers keep the counter and the cancel flag alive even after the slot's job has been
  // replaced.
  std::thread reader([&] {
    try {
      // Thumbnails made while reading go to the page's thumbnail cache, within its budget.
      const ecc::ThumbnailSink sink = [gen = reading->gen](std::uint64_t index, ecc::BurstThumb thumb) {
        (void)miniaturas::offer(miniaturas::cache(), gen, index,
                                std::make_shared<const ecc::BurstThumb>(std::move(thumb)));
      };
      read = ecc::read_all(reading->photos, workers, *cancel, *done, &sink,
                           &engine::DecodeGate::instance());
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is turned into the
      // job's error.
      read = std::unexpected(std::string(kReadingPanicked));
    }
    // Reached after success and after a caught exception alike; without it the loop below would
    // never end.
    finished.store(true);
  });
  while (!finished.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Skips a progress event that the final one, sent once the result is stored, would make
    // pointless.
    if (finished.load()) break;
    emit_state(emit, run);
  }
  reader.join();

  std::optional<CorridaResult> result;
  if (read) {
    CorridaResult r;
    r.times.reserve(read->size());
    for (const auto& photo : *read) {
      if (photo.state == ecc::PhotoState::with_time) {
        r.times.emplace_back(photo.time_ms);
      } else {
        // A photo without a time still gets an entry, so `times` can be indexed by photo.
        r.times.emplace_back(std::nullopt);
        ++r.no_time;
      }
    }
    // Grouping runs before the slot's lock is taken, so status calls are not held up by it.
    r.bursts = ecc::analyze(*read, ecc::Limits{});
    const float secs = std::chrono::duration<float>(Clock::now() - start).count();
    main::log_line(fmt::format("rajadas: {} fotos em {} rajadas ({:.1f} s; {} sem hora)",
                               reading->photos.size(), r.bursts.size(), secs, r.no_time));
    const auto [kept, bytes] = miniaturas::usage(miniaturas::cache());
    main::log_line(fmt::format("rajadas: {} miniaturas guardadas ({:.0f} MB)", kept,
                               static_cast<double>(bytes) / 1048576.0));
    read->clear();
    result = std::move(r);
  }

  {
    Slot& slot = corrida();
    std::lock_guard hold(slot.lock);
    // A newer analysis may have taken the slot during the reading. Its job must not receive this
    // result, so the outcome is dropped and no final event is sent.
    if (!slot.job || slot.job->run != run) return;
    if (result) {
      slot.job->result = std::move(*result);
    } else {
      main::log_line("rajadas: falhou | " + read.error());
      slot.job->error = read.error();
    }
  }
  // Has to come after the block above: emit_state takes the same mutex, which is not recursive.
  emit_state(emit, run);
}

// A reference photo handed out by the file dialog in this process.
main::FolderList& picked_references() {
  // Kept apart from the given folders: picking a reference photo allows that photo, not its
  // neighbours.
  static main::FolderList list;
  return list;
}

}  // namespace

Slot& corrida() {
  static Slot slot;
  return slot;
}

// The folder is tested before the export flag, so an unknown folder gets its own refusal even
// while an export is running.
std::optional<std::string> check_folder(std::string_view source, bool exporting) {
  if (!main::is_given_folder(main::given_folders(), fs::path(std::string(source)))) {
    return std::string(kNotChosen);
  }
  if (exporting) return std::string(kExporting);
  return std::nullopt;
}

// Three listings have to agree: the one the job was made from, the one cached now and, when given,
// the one the page names. With a job of gen 7 and a cached gen of 8 the call is refused even if
// the page says 7.
std::expected<CorridaJob*, std::string> check_analysis(Slot& slot, std::string_view source,
                                                       std::optional<std::uint64_t> gen,
                                                       bool raw_on) {
  if (!slot.job || slot.job->reading->source != source) {
    return std::unexpected(std::string(kNotReady));
  }
  const std::uint64_t job_gen = slot.job->reading->gen;
  const pasta::Reading cached = pasta::lookup(pasta::import_slot(), source, raw_on);
  if (!cached || cached->gen != job_gen || (gen && *gen != job_gen)) {
    return std::unexpected(std::string(pasta::kFolderChanged));
  }
  // Points into the slot itself. analyze_blocking overwrites the job in place, so the pointer must
  // not be used once the lock is released.
  return &*slot.job;
}

std::string state_snapshot(const CorridaJob& job) {
  const std::uint64_t total = job.reading->photos.size();
  ojson out;
  out["source"] = job.reading->source;
  out["total"] = total;
  // The counter is capped at the total, so progress never shows more photos than the folder has.
  out["done"] = std::min<std::uint64_t>(job.done->load(), total);
  out["ready"] = job.result.has_value();
  out["error"] = job.error ? ojson(*job.error) : ojson(nullptr);
  // Three counts, one for each possible number of picks per burst; they stay 0 until there is a
  // result.
  ojson keep = ojson::array({0, 0, 0});
  if (job.result) {
    const auto& bursts = job.result->bursts;
    out["bursts"] = bursts.size();
    out["multi"] = std::count_if(bursts.begin(), bursts.end(),
                                 [](const ecc::Burst& b) { return b.frames.size() >= 2; });
    out["no_time"] = job.result->no_time;
    const auto overrides = engine_overrides(job);
    for (std::uint32_t k = 1; k <= 3; ++k) {
      // Uses the same kept_set and overrides as light_options, so entry 1 is the number of photos
      // a batch with two picks per burst would keep.
      keep[k - 1] = ecc::kept_set(bursts, k, overrides).size();
    }
  } else {
    out["bursts"] = 0;
    out["multi"] = 0;
    out["no_time"] = 0;
  }
  out["keep"] = std::move(keep);
  out["overrides"] = job.overrides.size();
  // Paths may hold bytes that are not UTF-8. With `replace` these become replacement characters,
  // where the default handler would throw.
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

// The snapshot is made under the lock and sent after its release, so a slow callback, or one that
// calls back into this module, cannot block on the slot.
void emit_state(const EmitFn& emit, std::uint64_t run) {
  std::optional<std::string> snapshot;
  {
    Slot& slot = corrida();
    std::lock_guard hold(slot.lock);
    if (slot.job && slot.job->run == run) snapshot = state_snapshot(*slot.job);
  }
  if (snapshot && emit) emit("corrida", std::move(*snapshot));
}

std::uint32_t worker_count(std::uint32_t processors, std::optional<std::uint64_t> available) {
  return engine::DecodeGate::limit_for(processors, available);
}

std::expected<std::string, std::string> analyze_blocking(EmitFn emit, std::string_view source,
                                                         bool raw_on) {
  pasta::Reading reading = pasta::lookup(pasta::import_slot(), source, raw_on);
  // A cached listing is used when there is one; the folder is read again only without it.
  if (!reading) reading = pasta::read(pasta::import_slot(), source, raw_on);
  if (reading->photos.empty()) {
    return std::unexpected(std::string(raw_on ? "Não encontrei fotos na pasta de importação."
                                              : "Não encontrei fotos JPEG na pasta de importação."));
  }
  Slot& slot = corrida();
  {
    std::lock_guard hold(slot.lock);
    // A job is reused, running or finished, if it has the same listing and was neither cancelled
    // nor failed. After cancel_unfinished the same folder therefore starts afresh.
    if (slot.job && slot.job->reading->gen == reading->gen && !slot.job->cancel->load() &&
        !slot.job->error) {
      return state_snapshot(*slot.job);
    }
  }
  auto done = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t run = g_corrida_runs.fetch_add(1) + 1;
  std::string snapshot;
  {
    std::lock_guard hold(slot.lock);
    // Only asks the old worker to stop. If it finishes anyway, its run number no longer matches
    // and its result is dropped.
    if (slot.job) slot.job->cancel->store(true);
    CorridaJob job;
    job.reading = reading;
    job.done = done;
    job.cancel = cancel;
    job.run = run;
    snapshot = state_snapshot(job);
    // The job is in the slot before its thread starts, so the worker's first look at the slot can
    // already find its run.
    slot.job = std::move(job);
  }

  const auto memory = engine::pipeline::memory_info();
  const std::uint32_t workers =
      worker_count(std::thread::hardware_concurrency(),
                   memory ? std::optional<std::uint64_t>(memory->available) : std::nullopt);
  // The gate is shared by the whole process; the floor of 1 keeps a worker count of 0 from closing
  // it.
  engine::DecodeGate::instance().set_limit(std::max<std::uint32_t>(workers, 1));
  main::log_line(fmt::format("rajadas: analisando {} fotos ({} trabalhadores)",
                             reading->photos.size(), workers));
  try {
    std::thread(run_burst_analysis_worker, std::move(emit), reading, run, workers, cancel, done)
        .detach();
  } catch (const std::system_error&) {
    // A job without a worker would stay "running" for ever; failed, the next call replaces it.
    std::lock_guard hold(slot.lock);
    // The run is compared again because the lock was free in between and another call may have put
    // its own job here.
    if (slot.job && slot.job->run == run) slot.job->error = std::string(kCouldNotStart);
    return std::unexpected(std::string(kCouldNotStart));
  }
  return snapshot;
}

std::expected<std::string, std::string> layout_blocking(const pasta::Reading& reading,
                                                        std::optional<std::uint64_t> keep) {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  if (!slot.job || slot.job->reading->gen != reading->gen) {
    return std::unexpected(std::string(kNotReady));
  }
  if (!slot.job->result) return std::unexpected(std::string(kStillRunning));
  // A reference into the slot, which is why the lock is held until the whole text has been built.
  const CorridaResult& result = *slot.job->result;
  const auto overrides = engine_overrides(*slot.job);
  const std::uint32_t k = picks_limit(keep);
  ojson bursts = ojson::array();
  for (std::size_t i = 0; i < result.bursts.size(); ++i) {
    bursts.push_back(burst_layout_json(ecc::layout(result.bursts[i], i, k, overrides, result.times)));
  }
  ojson out;
  out["bursts"] = std::move(bursts);
  return out.dump(-1, ' ', false, ojson::error_handler_t::replace);
}

std::expected<std::string, std::string> override_set(std::string_view source, std::uint64_t burst,
                                                     std::uint64_t frame,
                                                     std::optional<std::uint64_t> gen, bool raw_on) {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  auto job = check_analysis(slot, source, gen, raw_on);
  if (!job) return std::unexpected(job.error());
  CorridaJob& j = **job;
  // The result is tested first because the range test reads through it. An index equal to the
  // number of bursts is already out of range.
  if (!j.result || burst >= j.result->bursts.size()) {
    return std::unexpected(std::string(kNotThisBurst));
  }
  const auto& frames = j.result->bursts[burst].frames;
  // The photo must be a member of this very burst; being in the folder is not enough.
  if (std::find(frames.begin(), frames.end(), frame) == frames.end()) {
    return std::unexpected(std::string(kNotThisBurst));
  }
  set_override(j, burst, frame);
  return state_snapshot(j);
}

// Removing an override that was never set changes nothing and still answers with the state.
std::expected<std::string, std::string> override_remove(std::string_view source,
                                                         std::uint64_t burst,
                                                         std::optional<std::uint64_t> gen,
                                                         bool raw_on) {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  auto job = check_analysis(slot, source, gen, raw_on);
  if (!job) return std::unexpected(job.error());
  std::erase_if((*job)->overrides, [burst](const auto& pair) { return pair.first == burst; });
  return state_snapshot(**job);
}

std::expected<std::optional<std::string>, std::string> override_clear(
    std::string_view source, std::optional<std::uint64_t> gen, bool raw_on) {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  // Nothing held for this folder counts as success without a value, while a held job whose listing
  // has changed is refused just below.
  if (!slot.job || slot.job->reading->source != source) return std::optional<std::string>{};
  auto job = check_analysis(slot, source, gen, raw_on);
  if (!job) return std::unexpected(job.error());
  (*job)->overrides.clear();
  return std::optional<std::string>(state_snapshot(**job));
}

// Compares the folder's path alone, so it still answers for a job whose listing has since been
// read anew.
std::optional<std::string> status(std::string_view source) {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  if (!slot.job || slot.job->reading->source != source) return std::nullopt;
  return state_snapshot(*slot.job);
}

// Sets the flag without waiting for the worker to stop. A finished analysis is left alone, since
// the batch may be about to use it.
void cancel_unfinished() {
  Slot& slot = corrida();
  std::lock_guard hold(slot.lock);
  if (slot.job && !slot.job->result) slot.job->cancel->store(true);
}

// ---------------------------------------------------------------------------------------------

void remember_reference(const fs::path& photo) {
  main::remember_given_folder(picked_references(), photo);
}

// The dialog's photos are matched first, by the path as given. Otherwise the resolved path's
// folders are tried upwards: /a/b/c.jpg tests /a/b, then /a, then /.
bool reference_allowed(const fs::path& photo) {
  if (main::is_given_folder(picked_references(), photo)) return true;
  // Where the photo really is: a link inside a given folder may point anywhere.
  const std::optional<fs::path> p = platform_os::canonical_path(photo);
  if (!p) return false;
  for (fs::path up = p->parent_path(); !up.empty(); up = up.parent_path()) {
    if (main::is_given_folder(main::given_folders(), up)) return true;
    // The parent of a root is the root itself, so the walk would not end without this.
    if (up == up.root_path()) break;
  }
  return false;
}

// Options are checked before the slot is locked, so a bad value is refused whatever the analysis
// is doing. With no request the plan is the given photos unchanged, with an empty summary.
std::expected<CorridaPlan, std::string> light_options(const std::vector<fs::path>& photos,
                                                      std::string_view source,
                                                      const std::optional<records::CorridaReq>& request) {
  const records::CorridaReq req = request.value_or(records::CorridaReq{});
  const std::string mode = req.mode.value_or("todas");
  const std::string light = req.light.value_or("off");
  if (mode != "melhores" && mode != "separar" && mode != "todas") {
    return std::unexpected(fmt::format("Opção de rajadas inválida ({}).", mode));
  }
  if (light != "off" && light != "cena" && light != "referencia") {
    return std::unexpected(fmt::format("Opção de luz inválida ({}).", light));
  }
  const std::uint32_t max_mb = req.max_mb.value_or(0);
  if (max_mb != 0 && max_mb != 2 && max_mb != 5 && max_mb != 12) {
    return std::unexpected(fmt::format(
        "Limite de tamanho inválido ({} MB). Escolha 12, 5 ou 2 MB, ou nenhum.", max_mb));
  }
  // Here a missing value means 2, unlike the 1 of picks_limit, and 0 is raised to 1.
  const std::uint32_t keep = std::clamp<std::uint32_t>(req.keep.value_or(2), 1, 3);

  CorridaPlan plan;
  plan.photos = photos;
  const auto append = [&plan](std::string_view part) {
    if (!plan.summary.empty()) plan.summary += "; ";
    plan.summary += part;
  };

  if (mode == "melhores" || mode == "separar") {
    Slot& slot = corrida();
    std::lock_guard hold(slot.lock);
    if (!slot.job || slot.job->reading->source != source) {
      return std::unexpected(std::string(
          "A análise das rajadas desta pasta não aconteceu. Volte ao passo 1 e escolha a pasta de "
          "novo."));
    }
    const CorridaJob& job = *slot.job;
    // Tested before the missing result: a failed job has no result either, and the user would be
    // told to wait for one.
    if (job.error) {
      return std::unexpected(std::string(
          "A análise das rajadas desta pasta não deu certo. Escolha \"Todas as fotos\" ou volte ao "
          "passo 1 e escolha a pasta de novo."));
    }
    if (!job.result) {
      return std::unexpected(std::string(
          "A análise das rajadas ainda não terminou. Espere ela chegar a 100% ou escolha \"Todas "
          "as fotos\"."));
    }
    const pasta::FolderReading& reading = *job.reading;
    // The analysis knows photos by index, so a changed list or a changed file would make it pick
    // the wrong ones. The stamps are taken only once the paths agree.
    if (reading.photos != photos || suporte_cmd::photo_file_stamps(photos) != reading.stamps) {
      return std::unexpected(std::string(
          "As fotos da pasta mudaram depois da análise das rajadas. Volte ao passo 1 e escolha a "
          "pasta de novo."));
    }
    const std::set<std::uint32_t> kept =
        ecc::kept_set(job.result->bursts, keep, engine_overrides(job));
    if (mode == "melhores") {
      plan.photos.clear();
      // The set runs in ascending order, so the chosen photos stay in folder order.
      for (std::uint32_t i : kept) {
        if (i < photos.size()) plan.photos.push_back(photos[i]);
      }
      append(fmt::format("só as melhores: {} de {} fotos ({} por rajada)", plan.photos.size(),
                         reading.photos.size(), keep));
    } else {
      engine::pipeline::SplitPlan split;
      split.folders = {"Melhores", "Outras"};
      std::size_t picked = 0;
      for (std::size_t i = 0; i < photos.size(); ++i) {
        const bool in = kept.contains(static_cast<std::uint32_t>(i));
        // One entry per photo, in step with plan.photos, which is not filtered in this mode. The
        // value is an index into `folders`: 0 for "Melhores", 1 for "Outras".
        split.choices.push_back(in ? 0 : 1);
        picked += in ? 1 : 0;
      }
      append(fmt::format("separadas em pastas: {} em \"Melhores\" e {} em \"Outras\"", picked,
                         photos.size() - picked));
      plan.split = std::move(split);
    }
  }

  if (light == "cena") {
    plan.light = LightChoice::Scene;
    append("luz igualada por cena");
  } else if (light == "referencia") {
    if (!req.reference) {
      return std::unexpected(std::string("Escolha a foto de referência para igualar a luz."));
    }
    const fs::path reference(*req.reference);
    std::error_code ec;
    // The error code overload makes an unreadable path count as missing instead of throwing. A
    // photo that may not be used gets the same answer as a missing one.
    if (!fs::is_regular_file(reference, ec) || !reference_allowed(reference)) {
      return std::unexpected(std::string(kReferenceMissing));
    }
    plan.light = LightChoice::Reference;
    plan.reference = reference;
    append("luz igualada à foto de referência");
  }

  if (max_mb != 0) {
    // Each megabyte counts as 950,000 bytes, which stays below the round figure: 5 MB gives
    // 4,750,000. Without a cap max_bytes stays 0.
    plan.max_bytes = std::uint64_t{max_mb} * 950'000;
    append(fmt::format("até {} MB por foto", max_mb));
  }
  // Checked last, so it covers an empty input as well as a choice of best photos that kept none.
  if (plan.photos.empty()) return std::unexpected(std::string("Nenhuma foto sobrou para exportar."));
  return plan;
}

}  // namespace app::corrida_cmd
