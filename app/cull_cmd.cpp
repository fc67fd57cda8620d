/*
 * Takes a folder through photo selection: grouping by time, analysis, review, export list and
 * learned taste, plus single photos for the loupe. prepare_blocking puts a fresh state in the
 * process-wide slot, start moves it to loading and hands a package to run_cull_worker, and the
 * worker publishes its outcome if its run number is still the slot's. Review functions go through
 * ready_analysis, which hands out shared pointers so they can work without the slot's lock. Where
 * two locks are needed, the taste or loupe lock is taken before the slot's, and that order must be
 * kept.
 */
#include "app/cull_cmd.h"

#include <algorithm>
#include <map>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "app/main/given_folders.h"
#include "app/main/log.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "engine/cull/analyze.h"
#include "engine/cull/bursts.h"
#include "engine/cull/decide.h"
#include "engine/cull/detector_adapter.h"
#include "engine/cull/ia.h"
#include "engine/cull/lupa.h"
#include "engine/pipeline/pipeline.h"

namespace app::cull_cmd {

namespace fs = std::filesystem;
namespace analyze = engine::cull::analyze;
namespace decide = engine::cull::decide;
using Clock = std::chrono::steady_clock;

namespace {

// Run numbers start at 1. Preparing a new state and starting an analysis each take a fresh one,
// which disowns whatever worker came before.
std::atomic<std::uint64_t> g_cull_run_seq{0};
// The last ticket given to a loupe request; photo_blocking compares its own with it to see whether
// a newer request has arrived.
std::atomic<std::uint64_t> g_loupe_seq{0};

// Gives 0 when time did not advance. Whole seconds and the rest are converted separately:
// 2,500,000,000 ns becomes 2 + 0.5 = 2.5.
float cull_seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return static_cast<float>(ns / 1'000'000'000) + static_cast<float>(ns % 1'000'000'000) / 1e9f;
}

// There is no name for a failure here, because an error is kept beside the phase; status_json puts
// "error" in its place.
const char* cull_phase_name(CullPhase p) {
  switch (p) {
    case CullPhase::Prepared: return "prepared";
    case CullPhase::Loading: return "loading";
    case CullPhase::Analyzing: return "analyzing";
    case CullPhase::Ready: return "ready";
  }
  return "prepared";
}

bool cull_running(const CullState& s) {
  return s.phase == CullPhase::Loading || s.phase == CullPhase::Analyzing;
}

// Each mode other than Padrao falls to the fast statistics, the same split start uses, so a run
// learns into the statistics it was fed from.
taste::Stats& cull_stats_of(taste::Taste& t, CullMode mode) {
  return mode == CullMode::Padrao ? t.padrao : t.fast;
}

// The user's marks with the last mark of a photo winning, by photo index.
std::map<std::uint64_t, bool> cull_last_marks(ManualMarks manual) {
  std::map<std::uint64_t, bool> out;
  for (const auto& [index, approved] : manual) out[index] = approved;
  return out;
}

// The encoded length sodium gives includes the closing NUL: 3 bytes need 4 characters and a buffer
// of 5.
std::string cull_base64(std::span<const std::uint8_t> bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // Cuts the string at that NUL, which would otherwise end up inside the data URI.
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

}  // namespace

CullStateSlot& cull_state() {
  static CullStateSlot slot;
  return slot;
}

// Held across loading, changing and saving the stored taste, so two selections cannot overwrite
// each other's contribution.
std::mutex& taste_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t next_run() { return g_cull_run_seq.fetch_add(1) + 1; }

// Refuses in order: a folder the program did not hand out, then a running export. What is left to
// decide, whether `gen` is still the current listing, is answered by pasta.
std::expected<pasta::Reading, std::string> check_folder(const main::AppState& app,
                                                        std::string_view source, std::uint64_t gen) {
  if (!main::is_given_folder(main::given_folders(), fs::path(std::string(source)))) {
    return std::unexpected(std::string(
        "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo."));
  }
  if (app.exporting->load()) {
    return std::unexpected(std::string("As fotos estão sendo exportadas. Espere a exportação terminar."));
  }
  return pasta::current_listing(source, gen, engine::pipeline::raw_enabled());
}

// What it returns stays valid after the lock is released, even if the slot moves on to another
// folder, because the analysis and grouping are held by shared pointers.
std::expected<ReadyAnalysis, std::string> ready_analysis(std::string_view source, std::uint64_t gen) {
  CullStateSlot& slot = cull_state();
  std::lock_guard hold(slot.lock);
  if (!slot.state || !slot.state->belongs_to(source, gen) || !slot.state->result) {
    return std::unexpected(std::string(kNotAnalyzed));
  }
  const CullState& s = *slot.state;
  return ReadyAnalysis{s.result, s.folder, s.bursts, s.mode};
}

// Reads the state without locking, so a caller passing the slot's state must hold the slot's lock,
// as the callers here do.
records::CullStatus status_json(const CullState& s, Clock::time_point now) {
  records::CullStatus out;
  out.source = s.folder ? s.folder->source : std::string();
  // A failed run goes back to the prepared phase, so the error has to outrank the phase or the
  // page would see an untouched folder.
  out.phase = s.error ? "error" : cull_phase_name(s.phase);
  out.mode = s.mode;
  out.total = s.total();
  // A finished run reports the full total whatever its counter says; before that the counter is
  // capped, which also keeps the subtraction for the remaining time from wrapping.
  out.done = s.phase == CullPhase::Ready ? out.total : std::min(s.done->load(), out.total);
  const float elapsed = s.started ? cull_seconds_between(*s.started, now) : 0.0f;
  // No rate in the first 0.3 s, when a handful of photos over a tiny time would give a wild
  // figure.
  if (s.phase == CullPhase::Analyzing && elapsed > 0.3f) {
    out.rate = static_cast<float>(out.done) / elapsed;
  } else if (s.phase == CullPhase::Ready && s.took_s > 0) {
    out.rate = static_cast<float>(out.total) / s.took_s;
  }
  if (s.phase == CullPhase::Analyzing && out.rate > 0) {
    // With 600 photos, 120 of them done in 4 s, the rate is 30 per second and the remaining 480
    // need 16 s.
    out.eta_s = static_cast<float>(out.total - out.done) / out.rate;
  }
  out.took_s = s.took_s;
  out.error = s.error;
  out.engines = s.engines;
  return out;
}

// Up to 12 photos the burst is returned whole; a longer one is thinned to 12, first and last
// included.
std::vector<std::uint64_t> calib_picks(std::span<const std::uint32_t> burst) {
  std::vector<std::uint64_t> out;
  const std::size_t n = burst.size();
  if (n <= 12) {
    out.assign(burst.begin(), burst.end());
    return out;
  }
  // Integer steps over the burst: 23 photos give indices 0, 2, 4 up to 22. With more than 12
  // photos each step moves on by at least one, so no photo comes twice.
  for (std::size_t k = 0; k < 12; ++k) out.push_back(burst[k * (n - 1) / 11]);
  return out;
}

records::CullPrepareInfo prepare_info(const CullState& s) {
  records::CullPrepareInfo info;
  info.source = s.folder ? s.folder->source : std::string();
  info.total = s.total();
  if (s.bursts) {
    const Grouping& g = *s.bursts;
    info.bursts = g.bursts.size();
    // Counts the groups with at least two photos; a photo alone also forms a group.
    info.multi = static_cast<std::uint64_t>(
        std::count_if(g.bursts.begin(), g.bursts.end(), [](const auto& b) { return b.size() >= 2; }));
    info.peak_fps = g.peak_fps;
    info.with_subsec = g.with_subsec;
    for (std::size_t b : g.calib) {
      // An index beyond the groups is skipped, so `calib` may have fewer entries than the grouping
      // listed.
      if (b < g.bursts.size()) info.calib.push_back(calib_picks(g.bursts[b]));
    }
  }
  info.hardware = records::recommend_mode();
  // Can be true right after preparing, when prepare_blocking found a state for this listing whose
  // analysis had already finished.
  info.ready = s.phase == CullPhase::Ready && !s.error;
  info.mode = s.mode;
  return info;
}

std::optional<records::CullStatus> status_for(std::string_view source) {
  CullStateSlot& slot = cull_state();
  std::lock_guard hold(slot.lock);
  if (!slot.state || !slot.state->folder || slot.state->folder->source != source) return std::nullopt;
  return status_json(*slot.state);
}

// Raises the flag and returns at once. The status therefore still shows the running phase; the
// worker itself moves the state back to prepared when it ends.
std::optional<records::CullStatus> cancel_for(std::string_view source) {
  CullStateSlot& slot = cull_state();
  std::lock_guard hold(slot.lock);
  if (!slot.state || !slot.state->folder || slot.state->folder->source != source) return std::nullopt;
  if (cull_running(*slot.state)) slot.state->cancel->store(true);
  return status_json(*slot.state);
}

void cancel_running() {
  CullStateSlot& slot = cull_state();
  std::lock_guard hold(slot.lock);
  if (slot.state && cull_running(*slot.state)) slot.state->cancel->store(true);
}

taste::Taste load_taste(const fs::path& data_dir) { return taste::load(data_dir); }

// ---------------------------------------------------------------------------------------------
// Preparation and start

std::expected<records::CullPrepareInfo, std::string> prepare_blocking(const pasta::Reading& folder) {
  if (!folder || folder->photos.empty()) return std::unexpected(std::string(kNoPhotos));
  CullStateSlot& slot = cull_state();
  {
    std::lock_guard hold(slot.lock);
    // A state for the same listing is kept as it is, with its running or finished analysis, so
    // opening the page again loses nothing.
    if (slot.state && slot.state->belongs_to(folder->source, folder->gen)) return prepare_info(*slot.state);
  }
  const auto began = Clock::now();
  // The grouping cannot be stopped or followed from here; it reads only the files' headers.
  std::atomic<bool> never{false};
  std::atomic<std::uint64_t> unread{0};
  // Reading the headers can take a while, so it happens between the two locked sections and status
  // calls go on being answered.
  auto grouping = std::make_shared<const Grouping>(engine::cull::bursts::find(folder->photos, never, unread));
  main::log_line(fmt::format("seleção: {} fotos, {} rajadas pelo tempo, pico de {} fotos/s ({:.2f} s)",
                             folder->photos.size(), grouping->bursts.size(), grouping->peak_fps,
                             cull_seconds_between(began, Clock::now())));
  std::lock_guard hold(slot.lock);
  // The replaced state may have a worker. This asks it to stop, and the new run number below makes
  // it drop its outcome if it does not.
  if (slot.state) slot.state->cancel->store(true);
  CullState fresh;
  fresh.folder = folder;
  fresh.bursts = std::move(grouping);
  fresh.run = next_run();
  slot.state = std::move(fresh);
  return prepare_info(*slot.state);
}

// The state is changed under the lock, the worker is started outside it, and the lock is taken
// again to report. Needs a state made by prepare_blocking for the same folder and listing.
std::expected<records::CullStatus, std::string> start(const main::AppState& app,
                                                      const fs::path& data_dir,
                                                      std::string_view source, std::uint64_t gen,
                                                      CullMode mode,
                                                      std::span<const std::uint64_t> liked,
                                                      std::span<const std::uint64_t> shown) {
  if (auto guard = check_folder(app, source, gen); !guard) return std::unexpected(guard.error());
  const taste::Taste stored = load_taste(data_dir);

  StartPackage package;
  package.taste = mode == CullMode::Padrao ? stored.padrao : stored.fast;
  package.mode = mode;
  std::uint64_t photos = 0;
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    if (!slot.state || !slot.state->belongs_to(source, gen)) return std::unexpected(std::string(kNotAnalyzed));
    CullState& s = *slot.state;
    // A second start during a run returns that run's status and launches nothing, even if another
    // mode was asked for.
    if (cull_running(s)) return status_json(s);
    photos = s.total();
    const auto in_range = [photos](std::uint64_t i) { return i < photos; };
    // Checked before the state is touched, so a refusal leaves an earlier result in place. It also
    // bounds the indices before they are stored in `liked`.
    if (!std::all_of(liked.begin(), liked.end(), in_range) ||
        !std::all_of(shown.begin(), shown.end(), in_range)) {
      return std::unexpected(std::string(kPhotoGone));
    }
    s.run = next_run();
    // New objects instead of cleared ones: a flag raised for an earlier run stays with that run
    // and cannot stop this one, nor can its counter disturb this one's.
    s.cancel = std::make_shared<std::atomic<bool>>(false);
    s.done = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.phase = CullPhase::Loading;
    s.mode = mode;
    s.started.reset();
    // Results of the previous run go, but `learned` is deliberately not among the fields reset:
    // learn_from_selection needs it to take back what this batch added before.
    s.result.reset();
    s.engines.reset();
    s.error.reset();
    s.took_s = 0;
    s.liked.assign(liked.begin(), liked.end());

    package.liked = s.liked;
    package.shown.assign(shown.begin(), shown.end());
    package.folder = s.folder;
    package.bursts = s.bursts;
    package.cancel = s.cancel;
    package.done = s.done;
    package.run = s.run;
  }
  // Copied out now because the package is moved into the worker below.
  const std::uint64_t run = package.run;
  main::log_line(fmt::format("seleção: começando a {} em {} fotos ({} marcadas na calibração)",
                             records::cull_mode_name(mode), photos, package.liked.size()));

  auto worker = base::thread::spawn({}, [p = std::move(package)]() mutable { run_cull_worker(std::move(p)); });
  std::optional<std::string> not_started;
  if (worker) {
    worker->detach();
  } else {
    not_started = fmt::format("Não consegui iniciar a seleção: {}",
                              base::os_error::phrase(worker.error().code));
    main::log_line(fmt::format("seleção: falhou | {} ({})", *not_started, worker.error().message));
  }

  CullStateSlot& slot = cull_state();
  std::lock_guard hold(slot.lock);
  // Another folder may have been prepared while the lock was free; its status must not be passed
  // off as this run's, so an empty one is returned.
  if (!slot.state || slot.state->run != run) return records::CullStatus{};
  if (not_started) {
    // Without its worker the run would stay loading for ever: it ends here as a failure.
    slot.state->phase = CullPhase::Prepared;
    slot.state->error = std::move(not_started);
  }
  return status_json(*slot.state);
}

void run_cull_worker(StartPackage p) {
  // Begins as a failure, so there is an error to report whichever way the work is cut short.
  std::expected<analyze::CullAnalysis, std::string> outcome = std::unexpected(std::string(kAnalysisPanic));
  float took = 0;
  try {
    const bool full = p.mode == CullMode::Padrao;
    std::optional<analyze::Detector> detector;
    if (full) {
      const std::size_t wanted =
          analyze::sizing(std::thread::hardware_concurrency(), true).analysis_threads;
      auto opened = engine::cull::ia::probe_detector(wanted);
      if (opened) {
        // Only the full mode tries for a detector, and failing to open one does not end the run:
        // the pointer given to the job is then null and the analysis goes on.
        detector = engine::cull::detector_adapter::adapt(std::move(*opened));
      } else {
        main::log_line(fmt::format("seleção: detector não abriu, seguindo sem ele | {}", opened.error()));
      }
    }
    {
      CullStateSlot& slot = cull_state();
      std::lock_guard hold(slot.lock);
      // The clock starts here, after the detector has been opened, so loading time does not drag
      // down the rate shown.
      if (slot.state && slot.state->run == p.run) {
        slot.state->phase = CullPhase::Analyzing;
        slot.state->started = Clock::now();
      }
    }
    analyze::CullJob job;
    job.photos = p.folder->photos;
    // The job borrows the grouping and the detector through raw pointers; the package and the
    // local variable outlive the call to run.
    job.preparation = p.bursts.get();
    job.liked = p.liked;
    job.shown = p.shown;
    job.detector = detector ? &*detector : nullptr;
    job.taste = analyze::TasteStatsStored{p.taste.n, p.taste.sum, p.taste.sq};
    job.detector_switch = full;
    const auto began = Clock::now();
    outcome = analyze::run(job, *p.cancel, *p.done);
    took = cull_seconds_between(began, Clock::now());
  } catch (...) {
    // An exception escaping a thread would end the process. Caught here, it becomes an outcome the
    // state can show.
    outcome = std::unexpected(std::string(kAnalysisPanic));
  }

  std::string line;
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    // The slot now belongs to another run, so nothing is written, not even the log line.
    if (!slot.state || slot.state->run != p.run) return;
    CullState& s = *slot.state;
    // Cancelling is looked at before the outcome, so a cancelled run returns to prepared without
    // an error even if the analysis failed or finished in the meantime.
    if (p.cancel->load()) {
      s.phase = CullPhase::Prepared;
      s.started.reset();
      line = "seleção: análise cancelada";
    } else if (!outcome) {
      line = fmt::format("seleção: falhou | {}", outcome.error());
      s.error = outcome.error();
      s.phase = CullPhase::Prepared;
    } else {
      // Refers into `outcome`, so the log line and the engine names are built before the move
      // below empties it.
      const analyze::CullAnalysis& a = *outcome;
      records::CullEngines engines{a.detector_engine, false, a.style_engine};
      line = fmt::format("seleção: {} fotos em {:.1f} s ({:.0f} fotos/s), {} rajadas | {} | rosto {} | {}",
                         a.facts.size(), took, static_cast<float>(a.facts.size()) / std::max(took, 0.001f),
                         a.bursts.size(), engines.detector, engines.faces, engines.appearance);
      // Result, engines, time and phase change under one lock, so no reader sees a ready state
      // without its result.
      s.result = std::make_shared<const analyze::CullAnalysis>(std::move(*outcome));
      s.engines = std::move(engines);
      s.took_s = took;
      s.phase = CullPhase::Ready;
    }
  }
  main::log_line(line);
}

// ---------------------------------------------------------------------------------------------
// Review, selection and taste

std::expected<decide::CullReview, std::string> decisions(std::string_view source, std::uint64_t gen,
                                                         std::uint64_t fps, ManualMarks manual) {
  // Refused before the analysis is looked up; the limit also makes the later narrowing to 32 bits
  // harmless.
  if (fps > 120) return std::unexpected(std::string(kBadFps));
  auto ready = ready_analysis(source, gen);
  if (!ready) return std::unexpected(ready.error());
  const analyze::CullAnalysis& a = *ready->analysis;
  std::vector<decide::Mark> marks;
  marks.reserve(manual.size());
  for (const auto& [index, approved] : manual) {
    // One mark outside the analysis refuses the whole review. Marks are passed on in their given
    // order, repeats included.
    if (index >= a.facts.size()) return std::unexpected(std::string(kPhotoGone));
    marks.push_back({static_cast<std::uint32_t>(index), approved});
  }
  // Constant for each call, so between two reviews of one analysis only the frame rate and the
  // marks differ.
  const decide::CullThresholds settings{0.4f, 0.4f, 0.14f, 0.18f, 0.35f};
  return decide::decide(a, static_cast<std::uint32_t>(fps), marks, settings);
}

std::expected<records::CullLayout, std::string> layout(std::string_view source, std::uint64_t gen) {
  auto ready = ready_analysis(source, gen);
  if (!ready) return std::unexpected(ready.error());
  const analyze::CullAnalysis& a = *ready->analysis;
  records::CullLayout out;
  out.burst.reserve(a.facts.size());
  // One burst number per photo, in the order of the facts, so the page can look it up by photo
  // index.
  for (const analyze::CullFacts& f : a.facts) out.burst.push_back(f.burst);
  out.bursts = a.bursts.size();
  out.default_fps = a.default_fps();
  out.has_style = a.has_style;
  out.mode = ready->mode;
  return out;
}

std::expected<std::vector<std::string>, std::string> selection(std::string_view source,
                                                               std::uint64_t gen, std::uint64_t fps,
                                                               ManualMarks manual,
                                                               const fs::path& data_dir) {
  auto review = decisions(source, gen, fps, manual);
  if (!review) return std::unexpected(review.error());
  // Looked up a second time because decisions returns only the review, and the paths are in the
  // folder reading. The same `gen` ties both to one listing.
  auto ready = ready_analysis(source, gen);
  if (!ready) return std::unexpected(ready.error());
  std::vector<std::string> paths;
  const auto& photos = ready->folder->photos;
  for (std::size_t i = 0; i < review->codes.size() && i < photos.size(); ++i) {
    // Codes below 10 are the approved ones; their photos are returned in folder order.
    if (review->codes[i] < 10) paths.push_back(photos[i].string());
  }
  if (paths.empty()) return std::unexpected(std::string(kNoneApproved));
  // Runs only when something was approved. A taste that cannot be saved is logged there, and the
  // selection is still returned.
  learn_from_selection(source, gen, manual, data_dir);
  return paths;
}

// Replaces this batch's share of the stored taste instead of adding to it each time, so exporting
// a batch twice does not count it twice. The share is worked out under the slot's lock, the file
// is handled without it, and the lock is taken again to note what was added.
void learn_from_selection(std::string_view source, std::uint64_t gen, ManualMarks manual,
                          const fs::path& data_dir) {
  std::lock_guard taste_hold(taste_lock());
  taste::Stats contribution;
  std::optional<Learned> previous;
  CullMode mode = CullMode::None;
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    const CullState* s = slot.state ? &*slot.state : nullptr;
    if (s && s->belongs_to(source, gen) && s->result && s->mode != CullMode::None) {
      const std::map<std::uint64_t, bool> marks = cull_last_marks(manual);
      std::vector<std::uint32_t> positive;
      for (std::uint32_t i : s->liked) {
        const auto it = marks.find(i);
        // A photo liked in the calibration counts unless the user rejected it later. Liked 3 and
        // 7, with 7 rejected and 9 approved, gives 3 and 9.
        if (it == marks.end() || it->second) positive.push_back(i);
      }
      for (const auto& [index, approved] : marks) {
        if (approved && index <= UINT32_MAX) positive.push_back(static_cast<std::uint32_t>(index));
      }
      std::sort(positive.begin(), positive.end());
      // Drops a photo that was both liked and approved; unique removes only neighbours, hence the
      // sort before it.
      positive.erase(std::unique(positive.begin(), positive.end()), positive.end());
      contribution = taste::Stats::collect(*s->result, positive);
      previous = s->learned;
      mode = s->mode;
    }
  }
  // `mode` is still None when the state was gone, had no result or had no mode, and there is
  // nothing to learn from.
  if (mode == CullMode::None) {
    main::log_line(fmt::format("seleção: não consegui guardar o gosto | {}", kNotAnalyzed));
    return;
  }

  taste::Taste stored = load_taste(data_dir);
  // Taken from the statistics it once went into, since the batch may have been analysed again in
  // the other mode. With a weight of 10 stored, 4 of it from this batch, a new share of 5 leaves
  // 11.
  if (previous) cull_stats_of(stored, previous->mode).remove(previous->stats);
  cull_stats_of(stored, mode).add(contribution);
  // Saving comes before the state is updated: had the share been noted without being stored, the
  // next call would subtract something the file never held.
  if (auto saved = taste::save(data_dir, stored); !saved) {
    main::log_line(fmt::format("seleção: não consegui guardar o gosto | {}", saved.error()));
    return;
  }
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    if (slot.state && slot.state->belongs_to(source, gen)) {
      if (contribution.n > 0) {
        // Remembered together with its mode so that the next selection of this batch can take out
        // exactly this share.
        slot.state->learned = Learned{mode, contribution};
      } else {
        slot.state->learned.reset();
      }
    }
  }
  main::log_line(fmt::format("seleção: gosto aprendido com {} foto(s) deste lote; {} no total",
                             taste::rounded_weight(contribution.n), taste::learned(stored)));
}

std::expected<void, std::string> forget_taste(const fs::path& data_dir) {
  std::lock_guard taste_hold(taste_lock());
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    // With the file gone there is no earlier share left to subtract, so the note of it has to go
    // too.
    if (slot.state) slot.state->learned.reset();
  }
  std::error_code ec;
  fs::remove(data_dir / taste::kTasteFile, ec);
  // A file that was never there counts as forgotten.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    main::log_line(fmt::format("seleção: não consegui apagar o gosto guardado | {}",
                               base::os_error::log_text(ec.value())));
    return std::unexpected(
        fmt::format("Não consegui apagar o gosto guardado ({}).", base::os_error::phrase(ec.value())));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Loupe

std::mutex& loupe_lock() {
  // Lets one loupe photo be opened at a time; those waiting give up in photo_blocking if they are
  // no longer the latest.
  static std::mutex lock;
  return lock;
}

std::uint64_t loupe_requests() { return g_loupe_seq.load(); }

// Tries the measured face, then the subject's box, then the middle of the photo. Box values are
// thousandths of the photo's sides in the order left, top, right, bottom; the answer is in
// fractions from 0 to 1.
std::pair<float, float> zoom_centre(const analyze::CullFacts* f) {
  if (f == nullptr) return {0.5f, 0.5f};
  const auto present = [](const analyze::Box16& b) {
    // A box of four zeros stands for nothing found.
    return std::any_of(b.begin(), b.end(), [](std::uint16_t v) { return v != 0; });
  };
  // The analysis keeps the measured face region among the eye measures.
  const analyze::Box16& face = f->eye_region;
  if ((f->flags & analyze::kEyesMeasured) && present(face)) {
    // The middle of the face: 400, 200, 600, 300 gives 0.5 and 0.25.
    return {(static_cast<float>(face[0]) + face[2]) / 2.0f / 1000.0f,
            (static_cast<float>(face[1]) + face[3]) / 2.0f / 1000.0f};
  }
  const analyze::Box16& b = f->box;
  if (present(b)) {
    const float top = b[1];
    const float height = static_cast<float>(b[3]) - top;
    // Without a face the view goes 22% down from the top of the box, not to its middle: 200, 100,
    // 600, 900 gives x = 0.4 and y = (100 + 176) / 1000 = 0.276.
    return {(static_cast<float>(b[0]) + b[2]) / 2.0f / 1000.0f, (top + 0.22f * height) / 1000.0f};
  }
  return {0.5f, 0.5f};
}

std::expected<records::CullPhoto, std::string> photo_blocking(std::string_view source,
                                                              std::uint64_t gen, std::uint64_t idx,
                                                              bool zoom, std::uint32_t w,
                                                              std::uint32_t h) {
  // The ticket is drawn before waiting for the lock, so those ahead in the queue can tell that a
  // newer request exists.
  const std::uint64_t ticket = g_loupe_seq.fetch_add(1) + 1;
  std::lock_guard loupe_hold(loupe_lock());
  // If 5 is being opened while 6 and 7 wait, 6 gives up here and 7 goes ahead. A photo already
  // being opened is not interrupted.
  if (g_loupe_seq.load() != ticket) return std::unexpected(std::string(kSuperseded));

  pasta::Reading folder;
  std::shared_ptr<const Grouping> grouping;
  std::optional<analyze::CullFacts> facts;
  {
    CullStateSlot& slot = cull_state();
    std::lock_guard hold(slot.lock);
    if (!slot.state || !slot.state->belongs_to(source, gen)) return std::unexpected(std::string(kNotAnalyzed));
    const CullState& s = *slot.state;
    if (idx >= s.total()) return std::unexpected(std::string(kPhotoGone));
    folder = s.folder;
    grouping = s.bursts;
    // The facts are copied, so the photo can be opened without the slot's lock. Before an analysis
    // there are none, and the zoom falls to the middle.
    if (s.result && idx < s.result->facts.size()) facts = s.result->facts[idx];
  }

  try {
    const fs::path& path = folder->photos[idx];
    const engine::cull::exif::PhotoHead* head = nullptr;
    // Points into the grouping, which the local shared pointer keeps alive; it stays null when no
    // header was read for this photo.
    if (grouping && idx < grouping->heads.size() && grouping->heads[idx]) head = &*grouping->heads[idx];
    std::vector<std::uint8_t> jpeg;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (zoom) {
      const auto [x, y] = zoom_centre(facts ? &*facts : nullptr);
      auto view = engine::cull::lupa::loupe_view(path, head, x, y, w, h);
      if (!view) return std::unexpected(fmt::format("Não consegui abrir esta foto ({}).", view.error()));
      jpeg = std::move(view->jpeg);
      width = view->width;
      height = view->height;
    } else {
      // The whole photo is asked for by one size, the longer side of the view, while the zoomed
      // view above needs both sides and a centre.
      auto image = engine::cull::lupa::open_for_loupe(path, head, std::max(w, h));
      if (!image) return std::unexpected(fmt::format("Não consegui abrir esta foto ({}).", image.error()));
      jpeg = std::move(image->jpeg);
      width = image->width;
      height = image->height;
    }
    return records::CullPhoto{idx, "data:image/jpeg;base64," + cull_base64(jpeg), width, height, zoom};
  } catch (...) {
    return std::unexpected(std::string("Não consegui abrir esta foto (erro interno ao abrir esta foto)."));
  }
}

}  // namespace app::cull_cmd
