/*
 * Turns a prepared job into exported photos and a summary. run_export prepares the job, starts the
 * GPU engine and hands both to run_checked, which refuses bad input, plans workers and memory,
 * optionally measures light, then runs one reader, several workers and two writers joined by two
 * bounded channels. The calling thread meanwhile polls counters in the shared state and reports
 * progress until the live-thread count reaches zero. Checks on the split and the names come before
 * any thread that indexes with them, and the summary is built only after those threads are joined.
 */
#include "app/exportador/run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/prepare.h"
#include "app/main/log.h"
#include "app/text.h"
#include "base/env.h"
#include "base/large_blocks.h"
#include "base/log.h"
#include "base/progress.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/condition.h"
#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"
#include "engine/pipeline/pipeline.h"
#include "engine/pipeline/develop.h"
#include "engine/pipeline/files.h"
#include "engine/pipeline/gate.h"
#include "engine/pipeline/light.h"
#include "engine/preset_norvel.h"
#include "engine/pipeline/names.h"
#include "engine/pipeline/power.h"
#include "engine/pipeline/run.h"
#include "engine/pipeline/times.h"
#include "engine/process.h"
#include "platform/os/panic.h"

namespace app::exportador {

namespace fs = std::filesystem;
namespace pl = engine::pipeline;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kInternal = "Erro interno durante a exportação.";
// Why a photo is left out of a batch whose destination stopped taking files: it was read but
// not written, or the batch stopped before it was read.
constexpr std::string_view kNotWritten = "não foi gravada: a exportação parou antes";
constexpr std::string_view kNotTried = "não foi tentada: a exportação parou antes";

void log(std::string_view line) { engine::process::log_line(line); }

// The default for `now` is evaluated at each call, so leaving it out measures up to this moment.
// The monitor loop passes its own `now` to keep the figures of one record on the same instant.
float seconds_since(Clock::time_point t0, Clock::time_point now = Clock::now()) {
  return std::chrono::duration<float>(now - t0).count();
}

bool gpu_text(std::string_view message) {
  return message.starts_with(engine::gpu::kFailurePrefix);
}

// A message is fatal exactly when it starts with the GPU failure prefix; other refusals leave the
// flag false. The prefix is tested before the string is moved into the result, because afterwards
// its text could be gone.
RunError refusal(std::string message) {
  const bool fatal = gpu_text(message);
  return RunError{std::move(message), fatal};
}

// Three-state value for the log: 1 and 0 are the known answers, and any other number reads as
// unknown.
std::string yes_no(std::uint8_t tri) {
  if (tri == 1) return "Some(true)";
  if (tri == 0) return "Some(false)";
  return "None";
}

// A bad folder name of a split: one that could leave the destination folder.
bool bad_folder_name(std::string_view name) {
  return name.empty() || name == "." || name == ".." ||
         name.find_first_of("/\\") != std::string_view::npos;
}

// Refuses names that could point at another path (empty, dot names, separators, a colon) and names
// holding control characters. Spaces, accents and bytes that are not UTF-8 are not refused for
// themselves, which is why compared_name has to cope with such bytes.
bool bad_photo_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return true;
  if (name.find_first_of("/:\\") != std::string_view::npos) return true;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t length = 1;
    const char32_t c = text::code_point_at(name, i, &length);
    // Covers the control codes below 0x20, then DEL and the block from 0x80 to 0x9F. The test is
    // on code points and not bytes, since the later bytes of an ordinary accented letter can fall
    // in that same range.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // Moving on by at least one byte keeps the loop from standing still if a length of 0 is ever
    // reported.
    i += std::max<std::size_t>(length, 1);
  }
  return false;
}

// Joins the threads of the run; a thread body that throws is reported to the panic hook and
// remembered, and the run then ends as an internal failure.
class ThreadScope {
 public:
  explicit ThreadScope(pl::RunShared& shared) : shared_(shared) {}
  ThreadScope(const ThreadScope&) = delete;
  ThreadScope& operator=(const ThreadScope&) = delete;
  // The thread bodies hold references to locals of run_checked. Joining here keeps those locals
  // alive for the threads even when the scope is left by an exception.
  ~ThreadScope() { join(); }

  // A thread that cannot be started stops the batch; the count of live threads drops for it.
  void start(std::string name, std::move_only_function<void()> body) {
    auto thread = base::thread::spawn(
        base::thread::Options{std::move(name), 0},
        [this, body = std::move(body)]() mutable {
          try {
            body();
          } catch (...) {
            platform_os::report_panic(std::current_exception());
            // Remembered instead of rethrown: an exception that left a thread's body would end the
            // whole process.
            panicked_.store(true);
          }
        });
    if (!thread) {
      log(fmt::format("exportação: não consegui iniciar uma linha de trabalho: {}",
                      thread.error().message));
      // The fatal text is set first, then the flag, then the count. run_checked sets `live` for
      // the full crew before starting it, so a thread that never ran must be taken off here or the
      // monitor loop would wait for it forever.
      shared_.set_fatal(std::string(kInternal));
      panicked_.store(true);
      shared_.live.fetch_sub(1);
      return;
    }
    threads_.push_back(std::move(*thread));
  }

  // Clearing the list makes a second call harmless: run_checked joins explicitly and the
  // destructor then finds nothing left to join.
  void join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

  // The answer is final only after join(), since a body may still throw until then.
  bool panicked() const { return panicked_.load(); }

 private:
  pl::RunShared& shared_;
  std::vector<base::thread::Thread> threads_;
  std::atomic<bool> panicked_{false};
};

// Owns the engine for one run. With `keep` set, the pointer is released at the end, so the
// engine's destructor does not run and its memory is left to the end of the process.
struct GpuHolder {
  std::unique_ptr<engine::gpu::LockedEngine> locked;
  bool keep = false;
  ~GpuHolder() {
    // The worker process leaves right after the run; an engine whose driver is stuck must not
    // hold it up on the way out.
    if (keep) (void)locked.release();
  }
};

std::expected<RunSummary, RunError> run_checked(const PreparedJob& prepared, const Sink& emit,
                                                std::atomic<bool>& cancel,
                                                engine::gpu::LockedEngine& gpu,
                                                const pl::WriteToken* token);

}  // namespace

// 0 stands for the original size: gpu_reserve skips its resize arithmetic for it, and run_checked
// never counts it as a reduction.
bool valid_long_edge(std::uint32_t long_edge) {
  return long_edge == 0 || long_edge == 1500 || long_edge == 3500 || long_edge == 4500;
}

namespace {

// The levels below which the test hooks are armed.
std::uint64_t fault_levels() {
  // A missing variable, or one above 255, falls back to 1, which arms level 0 alone. A value of 3
  // arms levels 0, 1 and 2, and a value of 0 arms none, because callers test `level >=
  // fault_levels()`.
  if (const auto v = base::env::count("DRAVIK_TEST_FAULT_LEVELS"); v && *v <= 255) return *v;
  return 1;
}

}  // namespace

// The log path is filled in even when the hooks are not armed; the two counts then keep their
// defaults. The write token is added later by run_checked.
WrittenHooks fault_hooks(std::uint8_t level, const fs::path& log_path) {
  WrittenHooks hooks;
  hooks.log_path = log_path;
  if (level >= fault_levels()) return hooks;
  hooks.crash_after = base::env::count("DRAVIK_TEST_CRASH_AFTER");
  hooks.hang_after = base::env::count("DRAVIK_TEST_HANG_AFTER");
  return hooks;
}

// Returns an empty function when the level is not armed or neither variable is set, so an ordinary
// run has no hook body to call.
std::function<void(base::progress::Counts&)> step_hooks(std::uint8_t level,
                                                       const fs::path& log_path) {
  if (level >= fault_levels()) return {};
  const bool hang = base::env::get("DRAVIK_TEST_STEP_HANG").has_value();
  const std::optional<std::string> release = base::env::get("DRAVIK_TEST_STEP_WAIT");
  if (!hang && !release) return {};
  // std::function needs a copyable callable and an atomic cannot be copied, so the flag lives
  // behind a shared pointer. Copies of the hook then share one flag and the hook fires once among
  // them.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return [hang, release, fired, log_path](base::progress::Counts& counts) {
    // The order matters: a call made while no CPU work is under way returns before the exchange
    // and does not use up the single firing. The exchange lets just one thread through when
    // several arrive together.
    if (counts.cpu_work.load() == 0 || fired->exchange(true)) return;
    if (hang) {
      app::main::log_line_to(log_path, "[exportador] TESTE: tratamento parado");
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    app::main::log_line_to(log_path, "[exportador] TESTE: tratamento lento");
    std::error_code error;
    // Waits until the named file exists. The step count rises about every 20 ms here, so the
    // treatment looks slow but moving, while the hang branch above leaves the count still. A
    // failed lookup counts as not existing and the wait goes on.
    while (!fs::exists(fs::path(*release), error)) {
      counts.steps.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
}

// The split holds one folder index for each photo, in list order. run_checked later uses these
// indexes on a vector without a bounds check, so this has to pass first. Returns nothing when the
// split is good, otherwise the text of the refusal.
std::optional<std::string> check_split(const pl::SplitPlan& split, std::size_t photos) {
  if (split.choices.size() != photos) {
    return "Erro interno: a separação em pastas não bate com a lista de fotos.";
  }
  const bool out_of_range = std::any_of(split.choices.begin(), split.choices.end(), [&](auto c) {
    return c >= split.folders.size();
  });
  if (split.folders.empty() || out_of_range) {
    return "Erro interno: a separação em pastas aponta para uma pasta que não existe.";
  }
  for (const auto& name : split.folders) {
    if (bad_folder_name(name)) return "Erro interno: nome de pasta inválido na separação.";
  }
  return std::nullopt;
}

// The form two output names are compared in: lower-cased, the bytes of a name that is not
// UTF-8 (kept from the photo's own name) left as they are, so that "x\xE9.jpg" and "x\xE8.jpg"
// stay two names.
std::string compared_name(std::string_view name) {
  std::string out;
  // `run` is where the stretch not yet copied begins. Valid characters only move `i`; a bad
  // sequence first flushes the stretch in lower case, then is copied unchanged. For "A\xE9B.JPG",
  // with the bad byte taken as one long, "a" is flushed, the byte follows, and "b.jpg" is added
  // after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t length = 1;
    text::code_point_at(name, i, &length);
    length = std::max<std::size_t>(length, 1);
    if (!base::utf8::valid(name.substr(i, length))) {
      out += text::to_lower(name.substr(run, i - run));
      out.append(name.substr(i, length));
      run = i + length;
    }
    i += length;
  }
  out += text::to_lower(name.substr(run));
  return out;
}

// Names must match the photos one to one and be unique within their output folder. "A.jpg" and
// "a.jpg" clash in one folder, as they would on a file system that ignores case, but may stand in
// two different folders of a split.
std::optional<std::string> check_names(const std::vector<std::string>& names, const Job& job) {
  if (names.size() != job.files.size()) {
    return "Erro interno: a lista de nomes não bate com a lista de fotos.";
  }
  for (const auto& name : names) {
    if (bad_photo_name(name)) return "Erro interno: nome de foto inválido.";
  }
  std::set<std::pair<fs::path, std::string>> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The folder is worked out from the split and the photo's index, which is why run_checked
    // calls check_split before this function.
    auto key = std::make_pair(pl::output_folder(job.out_dir, job.split, i), compared_name(names[i]));
    if (!seen.insert(std::move(key)).second) {
      return "Erro interno: duas fotos com o mesmo nome na mesma pasta.";
    }
  }
  return std::nullopt;
}

// Estimates the GPU memory to set aside from the largest photo in a sample of the list. An empty
// list gives 0, and a photo whose size can't be read is passed over. When `first` is given and the
// probe read photo 0 whole, that file is handed back through it.
std::uint64_t gpu_reserve(const Job& job, std::optional<pl::PhotoInput>* first) {
  const std::size_t n = job.files.size();
  // Spreads the probes evenly: 1000 photos give a step of 25 and 40 probes, 100 give a step of 2
  // and 50 probes. Below 80 photos every one is probed; the floor of 1 keeps the loop advancing.
  const std::size_t step = std::max<std::size_t>(n / 40, 1);
  std::atomic<std::uint64_t> full_reads{0};
  std::uint64_t largest = 0;
  for (std::size_t i = 0; i < n; i += step) {
    std::optional<pl::PhotoFile> whole;
    const auto size = pl::probe_size(job.files[i], job.long_edge, full_reads,
                                     i == 0 && first != nullptr ? &whole : nullptr);
    if (whole) first->emplace(pl::PhotoInput{0, job.files[0], std::move(*whole)});
    if (!size) continue;
    const auto [w, h] = *size;
    // Widened to 64 bits before multiplying, so large photos do not overflow. A 6000 x 4000 photo
    // counts 24,000,000 x 12 = 288,000,000 bytes.
    std::uint64_t bytes = std::uint64_t{w} * h * 12;
    const std::uint32_t long_side = std::max(w, h);
    if (job.long_edge != 0 && job.long_edge != long_side) {
      if (const auto resized = pl::size_at_long_edge(w, h, job.long_edge)) {
        const std::uint32_t resized_long = std::max(resized->first, resized->second);
        // The resized image is added only when its long side is at most four fifths of the
        // original's. From 6000 to 4500, 4500 x 1.25 = 5625 does not exceed 6000, so a 4500 x 3000
        // result adds 108,000,000 bytes. From 5000 to 4500, 5625 exceeds 5000 and nothing is
        // added.
        if (!(double(resized_long) * 1.25 > double(long_side))) {
          bytes += std::uint64_t{resized->first} * resized->second * 8;
        }
      }
    }
    largest = std::max(largest, bytes);
  }
  return largest;
}

// The job is prepared before the GPU starts, so a job that can't be prepared costs no engine start
// and comes back as not fatal. A failed GPU start and an exception out of the batch are both
// reported as fatal.
std::expected<RunSummary, RunError> run_export(const Job& job, const Sink& emit,
                                               std::atomic<bool>& cancel, bool keep_gpu,
                                               const pl::WriteToken* token) {
  auto prepared = prepare_job(job);
  if (!prepared) return std::unexpected(RunError{prepared.error(), false});

  engine::gpu::GpuChoice choice{job.gpu_bad, job.gpu_pref, job.gpu_only};
  auto started = engine::gpu::start(3.0f, 12.0f, choice,
                                    [&emit](std::string_view text) { on_note(emit, text); });
  if (!started) return std::unexpected(RunError{started.error(), true});
  // Declared before the block keeper and the call below, so the engine is let go last, after
  // everything in the batch that refers to it.
  GpuHolder gpu;
  gpu.keep = keep_gpu;
  gpu.locked = std::make_unique<engine::gpu::LockedEngine>();
  gpu.locked->engine = std::move(*started);

  emit(gpu_message(engine::gpu::mode_in_use(), gpu.locked->engine.adapter,
                   engine::gpu::adapters_seen()));

  // The photos' stages free and ask again for the same image-sized buffers, photo after photo.
  const base::KeepFreedBlocks keep_blocks;
  try {
    return run_checked(*prepared, emit, cancel, *gpu.locked, token);
  } catch (...) {
    // By the time an exception is caught here, leaving run_checked has already joined the batch's
    // reader, workers and writers through ThreadScope.
    platform_os::report_panic(std::current_exception());
    return std::unexpected(RunError{std::string(kInternal), true});
  }
}

namespace {

// The steps go from cheap to costly: refusals, planning, light measuring, subfolders, threads,
// monitoring, summary. A refusal found before the threads start returns an error; a photo that
// fails later is counted and listed in the summary instead.
std::expected<RunSummary, RunError> run_checked(const PreparedJob& prepared, const Sink& emit,
                                                std::atomic<bool>& cancel,
                                                engine::gpu::LockedEngine& gpu,
                                                const pl::WriteToken* token) {
  const Job& job = prepared.job;
  WrittenHooks hooks = fault_hooks(job.level, job.log_path);
  hooks.token = token;

  if (!valid_long_edge(job.long_edge)) {
    return std::unexpected(refusal(fmt::format(
        "Tamanho de exportação inválido ({} px). Escolha 1.500, 3.500 ou 4.500 px, ou Original.",
        job.long_edge)));
  }
  const engine::condition::EnsembleHandle models = engine::condition::models(prepared.condition);
  if (!models) {
    return std::unexpected(refusal(fmt::format("A condição \"{}\" ainda não está disponível.",
                                               engine::condition::label(prepared.condition))));
  }
  // The house look's grid pipelines the batch's photos will develop with are made now, while
  // the reader and the first decodes run, instead of on the first photo's develop; their time
  // counts in the run's (its GPU totals are taken before). A thread that cannot be started
  // leaves them to be made on first use.
  engine::RunTimes run_times = engine::RunTimes::starting_now();
  base::thread::Thread pipelines_ahead;
  if (!prepared.preset) {
    const bool plain_house = prepared.look.id == "padrao" && prepared.look.denoise <= 0 &&
                             prepared.look.color_denoise <= 0;
    // True when the photos are resized and the resize is not done ahead of the develop. At 3500 px
    // a look with denoise above 0 gives true even if reducing first is enabled; at original size
    // the result is false whatever the look.
    const bool reduced_after = job.long_edge != 0 && !(pl::reduce_before() && plain_house);
    const engine::gpu::GridStages stages = pl::batch_grid_stages(prepared.look, reduced_after);
    auto started = base::thread::spawn(
        base::thread::Options{"programas da GPU", 0}, [&engine = gpu.engine, stages] {
          engine::gpu::prepare_stage_pipelines(engine, std::span(&stages, 1));
        });
    if (started) pipelines_ahead = std::move(*started);
  }
  {
    std::error_code error;
    // A folder that already exists is not an error for create_directories, so exporting again into
    // the same place passes.
    fs::create_directories(job.out_dir, error);
    if (error) {
      const pl::FileError why = pl::file_error(error.value());
      log(fmt::format("exportação: não consegui criar a pasta de exportação: {}", why.log_text));
      return std::unexpected(
          refusal(fmt::format("Não consegui criar a pasta de exportação: {}", why.text)));
    }
  }
  if (job.files.empty()) {
    return std::unexpected(refusal(pl::raw_enabled()
                                       ? "Não encontrei fotos na pasta de importação."
                                       : "Não encontrei fotos JPEG na pasta de importação."));
  }
  // Null when the job is not a resume. Otherwise it holds one flag for each photo in list order,
  // and the size check below is what allows it to be indexed with photo numbers later.
  const std::vector<bool>* done = job.resume ? &job.resume->done : nullptr;
  if (done != nullptr && done->size() != job.files.size()) {
    return std::unexpected(
        refusal("Erro interno: a lista de fotos já prontas não bate com a lista de fotos."));
  }

  // Planning.
  const unsigned hardware = std::thread::hardware_concurrency();
  // The standard library may answer 0 when it can't tell the processor count; 4 then stands in for
  // it.
  const std::uint32_t processors = hardware == 0 ? 4 : hardware;
  const std::optional<pl::MemoryInfo> memory = pl::memory_info();
  // This level shapes the worker plan and the time logs. job.level is used in this function only
  // to arm the test hooks.
  const int level = engine::process::safe_level();
  const pl::WorkerPlan plan =
      pl::plan_workers(processors, memory, static_cast<std::uint32_t>(level));
  const std::uint32_t workers = plan.workers;

  // Kept as a named local so that it lasts until the function returns; a temporary would end on
  // this same line.
  const pl::PowerGuard power = pl::PowerGuard::start();

  std::string gpu_description;
  bool wants_reserve = false;
  {
    // The guard lives only in this small block, so the engine is unlocked again before the probing
    // and before the threads need it.
    const engine::gpu::EngineGuard held = engine::gpu::lock_engine(gpu);
    gpu_description = fmt::format("{} ({}, {})", held->adapter_name, held->adapter.kind,
                                  held->adapter.api);
    wants_reserve = held->is_weak;
  }
  // The first photo's file, when the reserve's probe reads it whole, goes to the reader as it
  // is: the start of the run then reads 48 MB of a 24 MP DNG once, not twice. Not when the light
  // is measured first, which would hold it meanwhile.
  std::optional<pl::PhotoInput> read_ahead;
  const bool first_to_read =
      !prepared.light && (done == nullptr || done->empty() || !(*done)[0]);
  const std::uint64_t reserve =
      wants_reserve ? gpu_reserve(job, first_to_read ? &read_ahead : nullptr) : 0;
  constexpr std::uint64_t kMiB = 1'048'576;
  log(fmt::format(
      "exportação: {} fotos, {} trabalhadores, memória livre {} de {} MB, orçamento {} MB, modo "
      "seguro {}, placa {}",
      job.files.size(), workers, memory ? memory->available / kMiB : 0,
      memory ? memory->total / kMiB : 0, plan.budget / kMiB, level, gpu_description));

  pl::Porteiro gate(plan.budget, reserve);
  pl::RawTurns raw_turns;

  const bool any_raw = std::any_of(job.files.begin(), job.files.end(),
                                   [](const fs::path& p) { return pl::is_raw_path(p); });
  // Queued inputs carry the contents of their files, so a single RAW in the list holds the queue
  // to 2 whatever the worker count. With 6 workers a list without RAW may queue 12.
  const std::size_t capacity_a = any_raw ? 2 : std::size_t{2} * workers;
  const std::size_t capacity_b = std::size_t{2} * workers;

  pl::RunShared shared;
  // Carries over the baseline taken before the pipelines thread started, so the GPU work that
  // thread does is counted in this run.
  shared.times = run_times;
  shared.progress.after_step = step_hooks(job.level, job.log_path);
  // The light measuring's develops run on threads this one starts.
  const base::progress::Watched watched(&shared.progress);
  // The workers plus one reader and two writers: 6 workers give 9. It must be set before the first
  // start, because a failed start subtracts from it and the monitor loop ends at zero.
  shared.live.store(workers + 3);
  const Clock::time_point run_start = Clock::now();
  std::uint64_t already = 0;
  if (done != nullptr) already = static_cast<std::uint64_t>(std::count(done->begin(), done->end(), true));
  const std::uint64_t total = job.files.size();

  std::optional<pl::SlowPace> pace;
  // The slower pace is planned over the photos still to do. The subtraction can't wrap, since
  // `done` has as many entries as there are photos.
  if (job.slow) pace.emplace(total - already);

  if (job.split) {
    if (auto refused = check_split(*job.split, job.files.size())) {
      return std::unexpected(refusal(*refused));
    }
  }
  if (job.names) {
    if (auto refused = check_names(*job.names, job)) return std::unexpected(refusal(*refused));
  }
  // A resumed job continues from the number it carries; a new one takes the next number from the
  // output folders, so the split has to be checked by now.
  const std::uint64_t first_number =
      job.resume ? job.resume->next_number : pl::next_output_number(job.out_dir, job.split);

  InFlight fly;
  const Reporter reporter{emit, &fly, &shared.progress};
  const pl::LookSource source = models;

  std::vector<engine::luz::LightGain> gains;
  if (prepared.light) {
    const bool reference = prepared.light->mode == engine::luz::LightMode::Reference;
    log(fmt::format("luz uniforme: medindo {} fotos ({})", total,
                    reference ? "foto de referência" : "por cena"));
    pl::LightJob light_job{job.files, prepared.look, job.long_edge,
                           prepared.preset ? &*prepared.preset : nullptr};
    // Measuring shares the worker count, memory gate and cancel flag of the export, and gets
    // run_start so that its time belongs to the same elapsed clock.
    auto measured = pl::measure_light(
        gpu, source, light_job, *prepared.light, workers, gate, cancel,
        [&reporter](const pl::ProgressRecord& p) { reporter.progress(p); }, run_start);
    if (!measured) return std::unexpected(refusal(measured.error()));
    // An outer error is a refusal. A good result with nothing inside means measuring ended without
    // gains: the batch stops here with a summary that has no exported photos and reports the
    // cancel flag as it stands.
    if (!*measured) {
      RunSummary summary;
      summary.total = total;
      summary.elapsed_s = seconds_since(run_start);
      summary.out_dir = job.out_dir;
      summary.cancelled = cancel.load();
      return summary;
    }
    gains = std::move(**measured);
    // Only for the log line. A photo counts as adjusted when some channel moves by more than
    // 0.004: a gain of 1.003 does not count, 1.010 does.
    const auto adjusted = std::count_if(gains.begin(), gains.end(), [](const auto& g) {
      return g.applies && (std::fabs(g.red - 1.0f) > 0.004f || std::fabs(g.green - 1.0f) > 0.004f ||
                           std::fabs(g.blue - 1.0f) > 0.004f);
    });
    log(fmt::format("luz uniforme: {} das {} fotos recebem ajuste", adjusted, total));
  }

  if (job.split) {
    // Only folders chosen by at least one photo are created. This comes after the light measuring,
    // so a batch that ends there leaves no new subfolders behind.
    std::vector<bool> used(job.split->folders.size(), false);
    for (auto c : job.split->choices) used[c] = true;
    for (std::size_t f = 0; f < used.size(); ++f) {
      if (!used[f]) continue;
      const fs::path folder = job.out_dir / job.split->folders[f];
      std::error_code error;
      fs::create_directories(folder, error);
      if (error) {
        log(fmt::format("exportação: não consegui criar uma pasta da separação: {}",
                        pl::file_error(error.value()).log_text));
        return std::unexpected(refusal(subfolder_error(folder, error)));
      }
    }
  }

  // The threads.
  const Clock::time_point threads_start = Clock::now();
  std::atomic<std::uint64_t> written_count{0};
  // Handed to both writers by reference, so it and the atomic count it captures are declared
  // outside the thread scope and outlive the threads.
  const pl::WrittenHook written = [&](std::uint64_t index) {
    on_written(emit, written_count, hooks, index);
  };
  const bool reduce = pl::reduce_before();
  // Points into `prepared`, which the caller keeps for the whole run. Without a preset the pointer
  // is null and the three values derived from it become false, 0 and false.
  const engine::Recipe* preset = prepared.preset ? &*prepared.preset : nullptr;
  const bool uses_engine = preset != nullptr && engine::preset_norvel::uses_engine(*preset);
  const std::size_t mask_count = uses_engine ? engine::preset_norvel::mask_count(*preset) : 0;
  const bool preset_vireo = preset != nullptr && preset->matches_vireo();
  std::uint64_t treated_timed_last = 0;
  engine::RunTimes partial_base = shared.times.with_gpu_times();
  bool panicked = false;
  {
    // Declared after everything the threads refer to, so leaving this block joins them before any
    // of those locals is destroyed.
    ThreadScope scope(shared);
    {
      // Photos go from the reader through the first channel to the workers, and from them through
      // the second to the writers. Both are bounded, so a slow stage holds back the one before it
      // instead of letting images pile up in memory.
      auto [a_send, a_recv] = base::channel::bounded<pl::PhotoInput>(capacity_a);
      auto [b_send, b_recv] = base::channel::bounded<pl::PhotoOutput>(capacity_b);
      // Several threads take from the same receiving end, so each end is shared by pointer and
      // lives until the last of its threads lets go.
      auto inputs = std::make_shared<pl::InputReceiver>(std::move(a_recv));
      auto outputs = std::make_shared<pl::OutputReceiver>(std::move(b_recv));

      scope.start("leitor", [out = std::move(a_send), &job, done, &cancel, &shared,
                             ahead = std::move(read_ahead)]() mutable {
        pl::run_photo_reader(std::move(out), job.files, done, cancel, shared, std::move(ahead));
      });
      for (std::uint32_t w = 0; w < workers; ++w) {
        pl::WorkerContext context;
        context.input = inputs;
        // Each worker gets its own copy of the sending end. The original goes away with this
        // block, so the channel closes once the last worker is finished and the writers can then
        // end.
        context.output = b_send;
        context.shared = &shared;
        context.cancel = &cancel;
        context.gate = &gate;
        context.raw_turns = &raw_turns;
        context.engine = &gpu;
        context.source = &source;
        context.look = prepared.look;
        context.gains = gains;
        context.split = &job.split;
        context.pace = pace ? &*pace : nullptr;
        context.names = &job.names;
        context.numbering_start = first_number;
        context.max_bytes = job.max_bytes;
        context.long_edge = job.long_edge;
        context.quality = job.quality;
        context.straighten = job.straighten;
        context.reduce_before = reduce;
        context.preset = preset;
        context.uses_engine = uses_engine;
        context.mask_count = mask_count;
        context.preset_vireo = preset_vireo;
        scope.start(fmt::format("trabalhador {}", w + 1),
                    [context = std::move(context)]() mutable {
                      pl::photo_worker(std::move(context));
                    });
      }
      for (int w = 0; w < 2; ++w) {
        scope.start(fmt::format("gravador {}", w + 1), [outputs, &job, &shared, &written, token]() {
          pl::run_photo_writer_with_token(outputs, job.out_dir, job.split, shared, written, token);
        });
      }
      // The run keeps no channel end: the threads' own ends close the channels as they finish.
    }

    // The monitor loop.
    pl::PowerState power_now = pl::power_state();
    std::optional<std::string> tip;
    if (auto advice = pl::power_advice(power_now)) tip = std::string(*advice);
    Clock::time_point power_read = Clock::now();
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples;
    Clock::time_point partial_time = threads_start;
    bool first = true;
    // Any nonzero start will do; the real count is stored at the end of each pass. The pass that
    // reads zero still reports its record, and the loop ends after it.
    std::uint64_t live_before = 1;
    for (;;) {
      if (!first && live_before == 0) break;
      first = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Clock::time_point now = Clock::now();
      if (now - power_read >= std::chrono::seconds(5)) {
        const pl::PowerState next = pl::power_state();
        if (next.battery != power_now.battery || next.saver != power_now.saver ||
            next.heat != power_now.heat) {
          log(fmt::format("potência: bateria {}, pouca energia {}, calor {} (antes {})",
                          yes_no(next.battery), yes_no(next.saver), next.heat, power_now.heat));
          power_now = next;
          // Cleared first, so old advice disappears when the new power state has none.
          tip.reset();
          if (auto advice = pl::power_advice(power_now)) tip = std::string(*advice);
        }
        power_read = now;
      }
      // Read before the counters on purpose: once the live count is zero, the values read after it
      // are final, and the record marked finished carries the last totals.
      const std::uint64_t live = shared.live.load();
      const std::uint64_t treated = shared.treated.load();
      // Speed and time left count written photos: a treated photo still waits for its write,
      // and counting it as done made the estimate run short.
      const std::uint64_t written = shared.exported.load();
      samples.emplace_back(now, written);
      // Keeps about the last three seconds of samples, but never fewer than two, so a speed can
      // still be worked out after a long pause between passes.
      while (samples.size() > 2 && now - samples.front().first > std::chrono::seconds(3)) {
        samples.pop_front();
      }
      const float window = seconds_since(samples.front().first, now);
      // Going from 40 to 46 written photos over 3 s gives 2 photos a second. A window of 0.2 s or
      // less gives 0, because so short a span would make the figure jump.
      const float speed =
          window > 0.2f ? static_cast<float>(written - samples.front().second) / window : 0.0f;
      const std::uint64_t failed = shared.failed.count.load();
      const std::uint64_t finished_count = failed + written;
      // Failed photos are finished too. The comparison keeps the unsigned subtraction from
      // wrapping to a huge number.
      const std::uint64_t remaining = total > finished_count ? total - finished_count : 0;

      set_in_flight(fly, shared.in_flight.labels());
      pl::ProgressRecord p;
      p.total = total;
      p.imported = shared.imported.load();
      p.treated = treated;
      p.exported = written;
      p.failed = failed;
      p.elapsed_s = seconds_since(run_start, now);
      p.speed = speed;
      // At 2 photos a second, 60 remaining give 30 s. At 0.5 or below no estimate is set, since
      // dividing by a speed near zero would give wild times.
      if (speed > 0.5f) p.eta_s = static_cast<float>(remaining) / speed;
      p.finished = live == 0;
      p.cancelled = cancel.load();
      p.power_tip = tip;
      reporter.progress(p);

      const std::uint64_t timed = shared.times.get(engine::RunTimes::Photos);
      // Logs a partial line after at least 200 more timed photos. If the threads have ended, the
      // loop stops instead, because the line for the whole batch follows.
      if (timed >= treated_timed_last + 200) {
        if (live == 0) break;
        const engine::RunTimes current = shared.times.with_gpu_times();
        engine::RunTimes interval;
        for (std::size_t c = 0; c < engine::RunTimes::kCount; ++c) {
          const std::uint64_t a = current.counters[c].load();
          const std::uint64_t b = partial_base.counters[c].load();
          // The counters are running totals, so the interval is the difference from the previous
          // snapshot, held at 0 where a total did not grow.
          interval.counters[c].store(a > b ? a - b : 0);
        }
        log(pl::log_times("parcial", interval, seconds_since(partial_time, now), workers,
                          static_cast<std::uint8_t>(level)));
        partial_base = current;
        partial_time = now;
        treated_timed_last = timed;
      }
      live_before = live;
    }
    // The live count can reach zero while a thread is still on its way out. Joining first makes
    // the panic flag and the counters below final.
    scope.join();
    panicked = scope.panicked();
  }

  const engine::RunTimes times = shared.times.with_gpu_times();
  if (times.get(engine::RunTimes::Photos) > 0) {
    log(pl::log_times("lote", times, seconds_since(threads_start), workers,
                      static_cast<std::uint8_t>(level)));
  }
  if (job.straighten) {
    const std::uint64_t by_metadata = shared.straightened_by_metadata.load();
    const std::uint64_t by_image = shared.straightened_by_image.load();
    log(fmt::format("ajustar horizonte: {} de {} fotos endireitadas ({} pelos metadados, {} pela "
                    "imagem); as outras ficaram como estavam",
                    by_metadata + by_image, total, by_metadata, by_image));
  }
  // Checked before the fatal message, because a thread that could not start sets both. This path
  // is reported as fatal outright, while refusal() would decide from the text's prefix.
  if (panicked) return std::unexpected(RunError{std::string(kInternal), true});
  if (auto fatal = shared.fatal()) return std::unexpected(refusal(*fatal));

  RunSummary summary;
  summary.total = total;
  summary.exported = shared.exported.load();
  // Names and reasons are parallel lists: entry i of one belongs to entry i of the other. The
  // additions for a stopped destination further down push to both.
  summary.failed = pl::failed_names(shared.failed);
  summary.reasons = pl::failed_reasons(shared.failed);
  summary.elapsed_s = seconds_since(run_start);
  const float thread_seconds = seconds_since(threads_start);
  // On a resumed job the exported count may include earlier photos, which would inflate the speed.
  // With 40 done before and 100 exported now, 60 are counted; over 120 s that is 0.5 photos a
  // second.
  const std::uint64_t this_attempt = summary.exported > already ? summary.exported - already : 0;
  summary.avg_speed = thread_seconds > 0 ? static_cast<float>(this_attempt) / thread_seconds : 0;
  summary.largest = shared.largest.load();
  summary.out_dir = job.out_dir;
  summary.cancelled = cancel.load();
  // A destination that stops taking files is not an error of the run: the summary is still
  // returned, with the reason and the photos left out.
  if (auto stop = shared.destination_stop()) {
    summary.stopped = std::move(*stop);
    // Every photo neither written nor failed on its own is named, with why it was left out:
    // those read and then left unwritten, and those never read. The reader takes the photos in list order and counts each
    // one it reaches, so the photos from `imported` on were never read.
    enum class Left : std::uint8_t { No, Unwritten, Untried };
    std::vector<Left> missing(job.files.size(), Left::No);
    for (const std::uint64_t i : shared.unwritten()) {
      if (i < missing.size()) missing[i] = Left::Unwritten;
    }
    // With 10 photos, 6 reached by the reader and photo 4 unwritten, photo 4 is listed as not
    // written and photos 6 to 9 as not tried. Photos done in an earlier attempt are left off.
    for (std::size_t i = shared.imported.load(); i < missing.size(); ++i) {
      if (done == nullptr || !(*done)[i]) missing[i] = Left::Untried;
    }
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (missing[i] == Left::No) continue;
      summary.failed.push_back(pl::photo_file_name(job.files[i]));
      summary.reasons.emplace_back(missing[i] == Left::Untried ? kNotTried : kNotWritten);
    }
  }
  return summary;
}

}  // namespace

}  // namespace app::exportador
