/*
 * Chooses the next step after an export attempt fails and gathers the evidence for that choice.
 * exit_status_text and ended_by_kill read how a worker ended, while memory_events_of and
 * oom_kill_count find and read the kernel's record of memory kills. decide_restart turns the
 * collected facts into one decision through ordered checks, where the first match wins, and
 * touches no file or shared state. Between attempts, adopt_written_photos and remove_cut_photo
 * bring the done list and the output folder into line; both rebuild paths from a photo's index, so
 * they need the numbering base the batch was written with.
 */
#include "app/exportador/ladder.h"

#include <csignal>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/main/log.h"
#include "base/file.h"
#include "engine/diag.h"
#include "engine/pipeline/files.h"
#include "engine/pipeline/run.h"

namespace app::exportador {

namespace fs = std::filesystem;

namespace {

// The next level, which takes fewer photos at a time in less memory, in the same GPU mode (level
// 2 is the one without the GPU), marking and storing nothing.
RestartDecision one_level_down(const FailedAttempt& f) {
  // Both callers check that level is below 2, so the result is at most 2. The addition is done in
  // int, and the cast lets it fit the braced return value without narrowing.
  const auto level = static_cast<std::uint8_t>(f.level + 1);
  return {RestartDecision::Kind::Retry, level, level >= 2 ? std::string(kSoftwareMode) : f.mode,
          std::nullopt, false};
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The first line of `text`, which is left holding the lines after it.
std::string_view next_line(std::string_view& text) {
  const auto end = text.find('\n');
  const std::string_view line = text.substr(0, end);
  // Without a line feed the rest becomes empty, which is what ends the callers' loops after an
  // unterminated last line.
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

}  // namespace

std::string pick_gpu_mode(const std::vector<std::string>& ordered,
                          const std::vector<std::string>& excluded) {
  for (const auto& mode : ordered) {
    // Software is accepted even when excluded, so a mode listed after it is never reached.
    if (mode == kSoftwareMode || !contains(excluded, mode)) return mode;
  }
  return std::string(kSoftwareMode);
}

std::size_t adopt_written_photos(const PreparedJob& prepared, std::vector<bool>& done,
                                 std::uint64_t numbering_base) {
  const Job& job = prepared.job;
  std::size_t adopted = 0;
  // Photos past the end of `done` are ignored here, whereas remove_cut_photo treats them as
  // unfinished.
  for (std::size_t i = 0; i < job.files.size() && i < done.size(); ++i) {
    if (done[i]) continue;
    const fs::path out =
        engine::pipeline::cut_output_path(job.out_dir, job.split, job.names, i, numbering_base);
    std::error_code ec;
    // The link itself is examined, not its target, so a symbolic link at the output path does not
    // count as a written photo.
    if (fs::is_regular_file(fs::symlink_status(out, ec)) && !ec) {
      done[i] = true;
      ++adopted;
    }
  }
  return adopted;
}

void remove_cut_photo(const PreparedJob& prepared, const std::vector<bool>& done,
                      std::uint64_t numbering_base) {
  const Job& job = prepared.job;
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    if (i < done.size() && done[i]) continue;
    const fs::path part = engine::pipeline::part_path(
        engine::pipeline::cut_output_path(job.out_dir, job.split, job.names, i, numbering_base));
    bool gone = false;
    for (int attempt = 1; attempt <= 5; ++attempt) {
      std::error_code ec;
      const auto status = fs::symlink_status(part, ec);
      // A missing file, a status error and anything other than a regular file all end the tries
      // without a warning.
      if (ec || !fs::is_regular_file(status)) {
        gone = true;
        break;
      }
      if (fs::remove(part, ec) && !ec) {
        gone = true;
        break;
      }
      // The waits grow from 200 to 1000 ms, so one stubborn file can block the calling thread for
      // 3 s in total.
      std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    }
    if (!gone) {
      const std::string name = part.filename().string();
      main::log_line(fmt::format(
          "exportador: não consegui apagar a foto cortada {}; a próxima rodada pode gravar com "
          "outro nome",
          engine::diag::anon_name(name).value_or("foto")));
    }
  }
}

std::string RestartDecision::text() const {
  switch (kind) {
    case Kind::Cancelled: return "Cancelled";
    case Kind::InProcess: return "InProcess";
    case Kind::GiveUp: return "GiveUp";
    case Kind::Retry: break;
  }
  return fmt::format("Retry {{ level: {}, mode: \"{}\", mark_bad: {}, persist: {} }}", level, mode,
                     mark_bad ? fmt::format("Some(\"{}\")", *mark_bad) : std::string("None"),
                     persist);
}

RestartDecision decide_restart(const FailedAttempt& f) {
  using Kind = RestartDecision::Kind;
  // Cancellation comes first, so it wins even when the attempts are used up or the worker was
  // killed.
  if (f.cancelled) return RestartDecision::bare(Kind::Cancelled);
  // Still within the attempts a batch has, so a worker that keeps being killed cannot loop. The
  // GPU mode is not to blame, and a want of memory may be another program's: nothing is marked
  // or stored.
  if (f.killed_outside) {
    if (f.attempt >= kMaxAttempts) return RestartDecision::bare(Kind::GiveUp);
    // For want of memory, the next level down; any other kill, the same again.
    if (f.out_of_memory && f.level < 2) return one_level_down(f);
    return {Kind::Retry, f.level, f.mode, std::nullopt, false};
  }
  // A worker that ended without a word gives nothing to tune, so the batch moves inside the
  // program. This precedes the attempt limit, and in_process keeps it from being chosen twice.
  if (!f.in_process && !f.spoke && !f.hung) return RestartDecision::bare(Kind::InProcess);
  if (f.attempt >= kMaxAttempts || f.mode == kSoftwareMode) return RestartDecision::bare(Kind::GiveUp);
  if (f.in_process && f.hung) return RestartDecision::bare(Kind::GiveUp);
  // Stuck, or only slow, in a develop on the processor: the GPU mode is not to blame.
  if (f.hung && f.cpu_develop && f.level < 2) return one_level_down(f);
  // Level 2 reached with another mode name is retried once in software; if that fails too, the
  // software check above gives up.
  if (f.level >= 2) return {Kind::Retry, 2, std::string(kSoftwareMode), std::nullopt, false};

  // The failed mode is added explicitly, so it cannot be picked again even if the caller has not
  // yet listed it as tried.
  std::vector<std::string> excluded = f.bad_modes;
  excluded.insert(excluded.end(), f.tried_modes.begin(), f.tried_modes.end());
  excluded.push_back(f.mode);
  RestartDecision d;
  d.kind = Kind::Retry;
  if (f.gpu_ready) {
    // The GPU opened, so the load is lowered too. A crash at level 0 in mode "a" with "b" still
    // free gives level 1 in "b"; from level 1 the next step is software at level 2.
    d.level = static_cast<std::uint8_t>(f.level + 1);
    d.mode = f.level == 1 ? std::string(kSoftwareMode) : pick_gpu_mode(f.ordered_modes, excluded);
    // A mode that got photos through is not marked bad, since it evidently works.
    if (!f.progressed) d.mark_bad = f.mode;
    d.persist = !f.hung;
  } else {
    d.mode = pick_gpu_mode(f.ordered_modes, excluded);
    // The GPU never became ready, so the level is not the suspect and stays as it was, unless only
    // software is left.
    d.level = d.mode == kSoftwareMode ? 2 : f.level;
    // A hang before the first message does not tie the failure to the mode, so nothing is marked.
    if (!(f.hung && !f.spoke)) d.mark_bad = f.mode;
    d.persist = d.mode == kSoftwareMode;
  }
  return d;
}

std::string exit_status_text(const platform_os::ExitStatus& status) {
  if (!status.signalled) return fmt::format("código {}", status.code);
  std::string_view suffix;
  switch (status.code) {
    case SIGSEGV:
    case SIGBUS: suffix = " (acesso inválido à memória)"; break;
    case SIGABRT: suffix = " (falha fatal: memória esgotada ou erro interno)"; break;
    case SIGILL:
    case SIGFPE: suffix = " (exceção do sistema)"; break;
    default: break;
  }
  return fmt::format("sinal {}{}", status.code, suffix);
}

bool ended_by_kill(const platform_os::ExitStatus& status) {
  // The signalled test matters because `code` also carries ordinary exit codes: a plain exit with
  // 9 must not pass for SIGKILL.
  return status.signalled && (status.code == SIGKILL || status.code == SIGTERM);
}

std::optional<fs::path> memory_events_of(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const std::string_view line = next_line(proc_cgroup);
    if (!line.starts_with("0::/")) continue;
    // Dropping the four characters "0::/" leaves a relative path; an absolute one would replace
    // "/sys/fs/cgroup" when joined. "0::/a/b" gives "/sys/fs/cgroup/a/b/memory.events".
    return fs::path("/sys/fs/cgroup") / fs::path(line.substr(4)) / "memory.events";
  }
  return std::nullopt;
}

std::optional<std::uint64_t> oom_kill_count(const fs::path& memory_events) {
  const auto read = base::file::read_text(memory_events);
  if (!read) return std::nullopt;
  // The trailing space makes the whole key match, not just the start of a longer one.
  constexpr std::string_view kKey = "oom_kill ";
  for (std::string_view text = *read; !text.empty();) {
    const std::string_view line = next_line(text);
    if (!line.starts_with(kKey)) continue;
    const std::string_view digits = line.substr(kKey.size());
    std::uint64_t value = 0;
    const auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The rest of the line must be one number that fits: "oom_kill 3" gives 3, while stray
    // characters or overflow give nothing. The kernel's count is cumulative, so a new kill shows
    // only as a rise between two readings.
    if (ec != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

}  // namespace app::exportador
