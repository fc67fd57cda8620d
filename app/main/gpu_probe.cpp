/*
 * Picks a GPU mode, opens the engine in it and keeps one shared handle for later callers.
 * probe_gpu drives the work: under the engine lock it asks choose_gpu_mode for a mode, which may
 * run probe children one after another and record their results in small text files, then starts
 * the engine and reports what was opened. The files carry state from one start to the next, while
 * the handle lives only in this process. Two locks are used, one for the handle and one for the
 * bad-mode file; the second is taken while the first is held, so the reverse order would risk a
 * deadlock.
 */
#include "app/main/gpu_probe.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/main/log.h"
#include "app/suporte/cmd.h"
#include "app/text.h"
#include "app/main/version.h"
#include "base/env.h"
#include "base/file.h"
#include "base/utf8.h"
#include "engine/gpu/gpu.h"
#include "engine/process.h"

namespace app::main {

namespace {

namespace fs = std::filesystem;

constexpr auto kPollStep = std::chrono::milliseconds(100);
// Mode files are a word long; anything larger is not ours.
constexpr std::size_t kMaxModeFileBytes = 64 * 1024;

// Serializes the bad-mode file between threads of this process only; it does not hold off another
// process.
std::mutex& bad_modes_lock() {
  static std::mutex m;
  return m;
}

// The caller must hold bad_modes_lock. mark_gpu_mode_bad needs this form because it already holds
// that mutex, which is not recursive, so going through read_bad_gpu_modes would lock it twice. The
// first line is the version, the others one mode each: for version "2.0", the text "2.0\n a
// \n\nsoftware\n" gives just "a".
std::vector<std::string> read_bad_unlocked(const fs::path& data_dir, std::string_view version) {
  std::vector<std::string> modes;
  auto bytes = base::file::read_text(data_dir / kBadGpuModesFile, kMaxModeFileBytes);
  if (!bytes || !base::utf8::valid(*bytes)) return modes;
  std::string_view rest = *bytes;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim(line);
    if (first) {
      if (line != version) return {};
      first = false;
      continue;
    }
    if (line.empty() || line == "software") continue;
    modes.emplace_back(line);
  }
  if (first) return {};  // an empty file has no version line
  return modes;
}

// None means unreadable, too large or not UTF-8; a blank file gives an empty string, so the caller
// has to test for both.
std::optional<std::string> read_mode_file(const fs::path& path) {
  auto bytes = base::file::read_text(path, kMaxModeFileBytes);
  if (!bytes || !base::utf8::valid(*bytes)) return std::nullopt;
  return std::string(text::trim(*bytes));
}

// Guards g_engine, and is held through a whole probe and opening so that two callers cannot start
// probing side by side.
std::mutex g_engine_lock;
SharedEngine g_engine;

}  // namespace

ProbeOutcome ProbeOutcome::of_exit(const platform_os::ExitStatus& status) {
  // The signal test comes first because code then holds a signal number: a child killed by signal
  // 3 must read as Crashed, not as exit code 3, which is Failed.
  if (status.signalled) return {Kind::Crashed, status.code, true};
  if (status.code == 0) return {Kind::Ok, 0, false};
  if (status.code == 3) return {Kind::Failed, 0, false};
  return {Kind::Crashed, status.code, false};
}

std::string ProbeOutcome::text() const {
  switch (kind) {
    case Kind::Ok: return "Ok";
    case Kind::Failed: return "Failed";
    case Kind::Hung: return "Hung";
    case Kind::Crashed:
      return by_signal ? fmt::format("Crashed(Signal({}))", code)
                       : fmt::format("Crashed(Some({}))", code);
  }
  return "Failed";
}

std::vector<std::string> read_bad_gpu_modes(const fs::path& data_dir, std::string_view version) {
  std::lock_guard hold(bad_modes_lock());
  return read_bad_unlocked(data_dir, version);
}

void mark_gpu_mode_bad(const fs::path& data_dir, std::string_view version, std::string_view mode) {
  if (mode.empty() || mode == "software") return;
  std::lock_guard hold(bad_modes_lock());
  // Marks of another version come back as an empty list, so the rewrite below drops them and
  // starts the file afresh for this version.
  std::vector<std::string> modes = read_bad_unlocked(data_dir, version);
  if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.emplace_back(mode);
  std::string content(version);
  content += '\n';
  for (const auto& m : modes) {
    content += m;
    content += '\n';
  }
  (void)base::file::write(data_dir / kBadGpuModesFile, content);
}

fs::path gpu_file_path() { return app_data_dir() / kGpuModeFile; }

std::uint64_t probe_time_limit() {
  return engine::gpu::env_secs("DRAVIK_SONDA_SECS", kDefaultProbeSecs);
}

ProbeOutcome run_probe_child(const fs::path& executable, std::string_view mode,
                             const fs::path& log, std::uint64_t limit_secs) {
  const std::vector<std::string> args{"--sonda-gpu", std::string(mode), log.string()};
  auto child = platform_os::spawn_quiet(executable, args);
  if (!child) return {ProbeOutcome::Kind::Failed};
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    auto state = child->try_wait();
    if (!state) return {ProbeOutcome::Kind::Failed};  // the handle kills and reaps it
    // The exit is looked at before the clock, so a child that ended just as its time ran out is
    // still judged by its exit code.
    if (*state) return ProbeOutcome::of_exit(**state);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - started);
    // Whole seconds are compared, rounded down: with a limit of 90, a child at 89.9 s counts as 89
    // and goes on. A limit of 0 kills any child not yet finished at the first look.
    if (static_cast<std::uint64_t>(elapsed.count()) >= limit_secs) {
      (void)child->kill_and_wait();
      return {ProbeOutcome::Kind::Hung};
    }
    std::this_thread::sleep_for(kPollStep);
  }
}

std::optional<std::string> choose_gpu_mode(const fs::path& data_dir, const ProgressSink& progress,
                                           const fs::path& executable) {
  if (engine::process::safe_level() >= 2) return "software";
  // A recorded mode is returned without a probe and without a look at the bad-mode list.
  if (auto recorded = read_mode_file(data_dir / kGpuModeFile); recorded && !recorded->empty()) {
    return recorded;
  }
  if (base::env::get("DRAVIK_SONDA") == "0") return std::nullopt;
  if (::access(executable.c_str(), X_OK) != 0) return std::nullopt;

  const std::uint64_t limit = probe_time_limit();
  const std::string version(main::version());
  const std::vector<std::string> candidates =
      engine::gpu::modes_to_probe(std::nullopt, read_bad_gpu_modes(data_dir, version));
  const fs::path log = data_dir / kLogFile;
  const std::size_t n = candidates.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& mode = candidates[i];
    // The sink may be empty, and calling an empty std::function throws.
    if (progress) {
      progress(i == 0 ? std::string("Verificando a placa de vídeo deste computador (só na primeira vez)…")
                      : fmt::format("Esse modo da placa de vídeo não serviu; testando outro ({})…",
                                    mode));
    }
    log_line_to(log, fmt::format("sonda da placa de vídeo: testando o modo \"{}\" ({}/{})", mode,
                                 i + 1, n));
    const ProbeOutcome outcome = run_probe_child(executable, mode, log, limit);
    log_line_to(log, fmt::format("sonda da placa de vídeo: modo \"{}\" => {}", mode,
                                 outcome.text()));
    if (outcome.kind == ProbeOutcome::Kind::Ok) {
      (void)base::file::write(data_dir / kProbedGpuModeFile, mode);
      return mode;
    }
    mark_gpu_mode_bad(data_dir, version, mode);
  }
  return "software";
}

std::expected<SharedEngine, std::string> probe_gpu(const ProgressSink& progress,
                                                   const fs::path& executable) {
  std::lock_guard hold(g_engine_lock);
  if (g_engine) {
    if (!engine::gpu::check_lost(g_engine->engine)) return g_engine;
    log_line("a placa de vídeo da tela foi perdida; abrindo de novo");
    g_engine.reset();
  }
  const fs::path data_dir = app_data_dir();
  const std::optional<std::string> mode = choose_gpu_mode(data_dir, progress, executable);

  engine::gpu::GpuChoice choice;
  // Read again after the choice, since choose_gpu_mode may just have marked modes bad.
  choice.bad = read_bad_gpu_modes(data_dir, version());
  choice.pref = mode;
  auto opened = engine::gpu::start(3.0f, 12.0f, choice, progress);
  // On this path g_engine stays empty and the probed-mode file stays in place, so the next call
  // goes through the choice again.
  if (!opened) return std::unexpected(std::move(opened.error()));

  std::error_code ec;
  // Removed only once the engine is open; earlier, a crash inside start would leave no trace of
  // the mode being tried. A file that is not there is no error here.
  fs::remove(data_dir / kProbedGpuModeFile, ec);
  const std::optional<std::string> in_use = engine::gpu::mode_in_use();
  nlohmann::json report = nlohmann::json::object();
  report["mode"] = in_use ? nlohmann::json(*in_use) : nlohmann::json(nullptr);
  report["chosen"] = exportador::serialize_gpu_adapters(opened->adapter);
  report["seen"] = exportador::serialize_gpu_adapters(engine::gpu::adapters_seen());
  suporte_cmd::save_gpu_mode(data_dir, report);

  auto held = std::make_shared<engine::gpu::LockedEngine>();
  held->engine = std::move(*opened);
  g_engine = held;
  return held;
}

// Waits for a probe_gpu in progress, because both take the same lock.
void drop_gpu_engine() {
  std::lock_guard hold(g_engine_lock);
  g_engine.reset();
}

}  // namespace app::main
