/*
 * Runs one export batch through as many attempts as it takes, each a child process speaking JSON
 * messages or, when none can start, a thread of this program. Either producer feeds one channel;
 * the calling thread drains it, relays progress and notices, passes on a cancel and stops an
 * attempt that stalls. Finished photos, safe level and GPU modes live in the batch and outlast an
 * attempt; timers, flags and the outcome are rebuilt for each. A failed attempt goes up the
 * ladder, which ends the batch or sets the level and mode of the next one, which resumes from the
 * finished photos.
 */
#include "app/exportador/supervisor.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/exportador/ladder.h"
#include "app/exportador/prepare.h"
#include "app/exportador/protocol.h"
#include "app/exportador/run.h"
#include "app/exportador/safe.h"
#include "app/main/log.h"
#include "app/suporte/cmd.h"
#include "app/main/version.h"
#include "base/channel.h"
#include "base/env.h"
#include "base/os_error.h"
#include "base/utf8.h"
#include "engine/diag.h"
#include "engine/gpu/gpu.h"
#include "engine/pipeline/names.h"
#include "engine/process.h"
#include "platform/os/process.h"

namespace app::exportador {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ch = base::channel;

namespace {

constexpr std::string_view kLevel2Notice =
    "Sem a placa de vídeo o tratamento é bem mais lento (num PC simples pode levar vários minutos "
    "por foto). Se puder, volte ao modo normal em Sua conta.";

// `ok` is sampled right after opening, so it tells a missing file from an empty one; both give an
// empty string.
std::string read_text(const fs::path& path, bool* ok = nullptr) {
  std::ifstream in(path, std::ios::binary);
  if (ok != nullptr) *ok = static_cast<bool>(in);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush is explicit so that a full disk shows in the result; left to the destructor, the
  // failure would be lost.
  return static_cast<bool>(out.flush());
}

// What the person is told when the job file could not be written: what failed, where, and the
// system's reason in their words ("sem espaço no disco" only when space ran out).
std::string job_write_failure(const fs::path& data_dir, const JobWriteError& error) {
  main::log_line(fmt::format("exportador: não consegui gravar o trabalho: {}", error.log_text));
  // Code 0 carries no system reason to put into words, so the person gets the plain internal error
  // and the detail stays in the log.
  if (error.code == 0) return "Erro interno ao montar o trabalho da exportação.";
  return fmt::format(
      "Não consegui preparar a exportação: não consegui gravar o arquivo do trabalho na pasta de "
      "dados do programa ({}): {}.",
      base::utf8::lossy(data_dir.native()), base::os_error::phrase(error.code));
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// A photo in flight as logs, reports and the detail file carry it: its name anonymised, and the
// frame size the run may have put after it (" 6000x4000") kept.
std::string anonymous(std::string_view label) {
  std::string_view name = label, size;
  if (const auto space = label.rfind(' '); space != std::string_view::npos) {
    const std::string_view tail = label.substr(space + 1);
    const auto x = tail.find('x');
    const auto digits = [](std::string_view t) {
      return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    // Both sides of the "x" must be digits. In "IMG 6000x4000" the tail passes, so just "IMG" is
    // anonymised and the size is put back; in "festa final.jpg" the tail has no "x", so the whole
    // label is treated as the name.
    if (x != std::string_view::npos && digits(tail.substr(0, x)) && digits(tail.substr(x + 1))) {
      name = label.substr(0, space);
      size = label.substr(space);
    }
  }
  // Folders are dropped before anonymising, and a name that gives no anonymous form becomes
  // "foto", so the raw one is not passed on.
  const fs::path p(name);
  return engine::diag::anon_name(p.filename().string()).value_or("foto") + std::string(size);
}

std::string joined_anonymous(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += anonymous(n);
  }
  return out;
}

std::uint64_t count_done(const std::vector<bool>& done) {
  return static_cast<std::uint64_t>(std::count(done.begin(), done.end(), true));
}

double seconds_elapsed(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

json elapsed_json(Clock::time_point start) {
  return float_json(static_cast<float>(seconds_elapsed(start)));
}

// Message fields may be absent (null here) or of another type. Both give nothing, as do negatives
// and fractions: 3 is accepted, -1 and 3.0 are not.
std::optional<std::uint64_t> whole(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

// Writes to a pipe whose reader may be gone, without letting SIGPIPE end the program.
void write_ignoring_sigpipe(int fd, std::string_view text) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocked for this thread only, so the rest of the program keeps its own handling. A write to a
  // closed pipe then fails with EPIPE and leaves the signal pending.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, text.data(), text.size());
  if (n < 0 && errno == EPIPE) {
    const timespec zero{0, 0};
    // The pending signal must be taken before the old mask comes back, or it would be delivered at
    // that moment. The zero timeout makes this a poll that returns at once when nothing is
    // pending.
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The worker's standard output, line by line, onto the attempt's channel; the channel's end is
// the end of the worker's output.
void read_child_stdout(int fd, ch::Sender<json> tx) {
  // Lives outside the loop because a read can end in the middle of a line, whose rest comes with
  // the next one.
  LineReader lines;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed send means that the attempt has dropped its receiver; false then ends the reading,
    // and with it this thread.
    const auto forward = [&tx](json value) { return tx.send(std::move(value)).has_value(); };
    if (!lines.feed(std::string_view(buffer, static_cast<std::size_t>(n)), forward)) break;
  }
  ::close(fd);
}

// The batch inside the program, speaking the worker's messages onto the attempt's channel. Once
// the attempt's token is revoked (the watchdog or the cancel limit stopped it), nothing it says
// reaches anyone any more.
void run_in_process(Job job, ch::Sender<json> tx, std::shared_ptr<std::atomic<bool>> cancel,
                    std::shared_ptr<engine::pipeline::WriteToken> token) {
  // `tx` is borrowed, since the sink does not outlive this function. When the function returns,
  // its sender goes too, which is how the watching loop learns that the run is over.
  const Sink sink = [&tx, token](const json& message) {
    if (!token->revoked()) (void)tx.send(message);
  };
  try {
    auto outcome = run_export(job, sink, *cancel, false, token.get());
    if (outcome) {
      sink(done_message(to_json(*outcome)));
    } else {
      sink(error_message(outcome.error().message, outcome.error().fatal));
    }
  } catch (...) {
    // An exception that left this detached thread would end the whole program. It is told as fatal
    // instead, which sends the attempt to the ladder.
    sink(error_message("Erro interno durante a exportação.", true));
  }
}

// Summary and Plain end the batch. Fatal goes to the ladder, and so does None, which means that
// the producer stopped without saying how it ended.
enum class OutcomeKind { None, Summary, Fatal, Plain };

struct Batch {
  const Supervision* how = nullptr;
  Clock::time_point start;
  PreparedJob prepared;
  // First output number, found once before the first attempt. It must not be counted again later,
  // when the folder already holds photos of this batch.
  std::uint64_t base = 0;
  // One flag for each photo of the job, by index. Set by "x" messages and by adopted files, never
  // cleared, and handed to each new attempt as its resume list.
  std::vector<bool> done;
  std::uint8_t level = 0;
  std::string mode;
  // Three mode lists for the ladder: `ordered` is what the job's GPU preference offers, `bad` what
  // is known to fail, from disk and from this batch, and `tried` what an attempt has already used.
  std::vector<std::string> ordered;
  std::vector<std::string> bad;
  std::vector<std::string> tried;
  std::uint8_t attempt = 0;
  // Attempts ended by a kill from outside that was not for want of memory.
  std::uint8_t plain_kills = 0;
  bool in_process = false;
  // The job file and the worker's error file this batch wrote: only these are removed, never
  // what another program may have put at their paths since.
  main::OwnFile job_file;
  main::OwnFile error_file;

  void emit(std::string_view name, const json& payload) const {
    if (how->events) how->events(name, payload);
  }
  std::uint64_t total() const { return prepared.job.files.size(); }
  fs::path data(std::string_view name) const { return how->data_dir / name; }

  // Stands in for the summary of a worker that did not answer the cancel. Just the finished photos
  // are known here, so speed and largest are 0 and no failure is listed.
  json cancelled_summary() const {
    return json{{"total", total()},
                {"exported", count_done(done)},
                {"failed", json::array()},
                {"elapsed_s", elapsed_json(start)},
                {"avg_speed", 0.0},
                {"largest", 0},
                {"out_dir", prepared.job.out_dir.string()},
                {"cancelled", true}};
  }
};

// State of a single run, built anew for each attempt so that no timer or flag carries over from
// the one before.
struct Attempt {
  ch::Receiver<json> rx;
  // Kept apart from the caller's flag: the watchdog sets this one to stop a hung in-process run,
  // and the ladder must not mistake that for a cancel by the person.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Revoked when an in-process run is abandoned: checked before it speaks and before its writer
  // starts a file or gives one its final name.
  std::shared_ptr<engine::pipeline::WriteToken> token =
      std::make_shared<engine::pipeline::WriteToken>();
  // Empty for an in-process run, which is how the rest of the code tells the two kinds of attempt
  // apart.
  std::optional<platform_os::PipedChild> worker;
  std::optional<platform_os::ExitStatus> ended;
  Clock::time_point last_progress, last_poll, last_detail;
  std::optional<Clock::time_point> cancel_time, outcome_time;
  // `gpu_reported` and `gpu_ready` are set together, but a failed GPU start takes back `gpu_ready`
  // alone: the ladder decides by that one, while the error report shows the other.
  bool software = false, gpu_reported = false, gpu_ready = false, spoke = false, hung = false,
       progressed = false, cancel_sent = false, killed_here = false;
  // Ended from outside (a signal none of our limits sent), and then for want of memory when the
  // cgroup's out-of-memory kills went up during the attempt.
  bool killed_outside = false, out_of_memory = false;
  std::optional<std::uint64_t> oom_kills_at_start;
  std::uint64_t done_at_start = 0;
  std::vector<std::string> fly;
  json last_record;
  std::uint64_t last_sum = 0, last_measured = 0, last_beat = 0;
  // The last report had a develop on the processor under way.
  bool cpu_develop = false;
  OutcomeKind outcome = OutcomeKind::None;
  json summary;
  std::string error;

  bool has_worker() const { return worker && worker->child.running(); }
  void kill() {
    if (!has_worker()) return;
    // Without this mark, the signal sent here would later be read as a kill from outside.
    killed_here = true;
    // The wait collects the child, so its status has to be kept now; the polling at the end of the
    // attempt is skipped once `ended` is set.
    if (auto status = worker->child.kill_and_wait()) ended = *status;
  }
  void close_input() {
    if (worker && worker->input >= 0) {
      ::close(worker->input);
      // Marks the descriptor as closed, so a second call does nothing and a late cancel does not
      // write to it.
      worker->input = -1;
    }
  }
};

// Does two jobs with one report: it restarts the watchdog's clock when something moved, and it
// corrects the counters before they are shown. A report that repeats the same numbers and the same
// beat leaves the clock running, so a worker that merely keeps talking can still be stopped.
void relay_progress(Batch& b, Attempt& a, const json& message) {
  json p = message.contains("p") ? message["p"] : json();
  const std::uint64_t done = count_done(b.done);
  if (p.is_object()) {
    for (const char* key : {"treated", "exported"}) {
      // New work means going past the count the attempt began with: with 12 photos done at the
      // start, a "treated" of 12 proves nothing and 13 does.
      if (auto v = whole(p.value(key, json())); v && *v > a.done_at_start) a.progressed = true;
    }
    for (const char* key : {"imported", "treated", "exported"}) {
      // After a restart the worker's own counters can lag behind the finished photos. With 12
      // done, an "imported" of 3 is shown as 12, so the bar does not fall below what is ready.
      if (auto v = whole(p.value(key, json())); v && *v < done) p[key] = done;
    }
    const auto number = [&](const char* key) { return whole(p.value(key, json())).value_or(0); };
    const std::uint64_t sum = number("treated") + number("exported");
    // Compared apart from the sum, so that a run still measuring light, with nothing treated or
    // exported yet, is not taken for a stalled one.
    const std::uint64_t measured = number("measured");
    if (sum != a.last_sum || measured != a.last_measured) {
      a.last_progress = Clock::now();
      a.last_sum = sum;
      a.last_measured = measured;
    }
  }
  // A develop that goes on step by step is progress too, however long one photo takes.
  if (auto beat = whole(message.value("beat", json())); beat && *beat != a.last_beat) {
    a.last_beat = *beat;
    a.last_progress = Clock::now();
  }
  // Renewed with each report, and a missing "cpu" clears it. After a hang it therefore tells what
  // the last report had under way, which decides the ladder's input and the wording of the notice.
  a.cpu_develop = whole(message.value("cpu", json())).value_or(0) > 0;
  a.fly.clear();
  if (message.contains("fly") && message["fly"].is_array()) {
    for (const auto& n : message["fly"]) {
      if (n.is_string()) a.fly.push_back(n.get<std::string>());
    }
  }
  if (p.is_object()) {
    p["elapsed_s"] = elapsed_json(b.start);
    json event = p;
    // Just the event carries the names in flight; the record kept for the error report stays
    // without them.
    event["fly"] = a.fly;
    b.emit("progress", event);
  }
  a.last_record = p;
}

void act_on(Batch& b, Attempt& a, const json& message) {
  // Set before the message is checked: even a malformed one proves that the worker came to life,
  // and the ladder treats a silent worker differently.
  a.spoke = true;
  if (!message.is_object() || !message.contains("t") || !message["t"].is_string()) return;
  const std::string t = message["t"].get<std::string>();
  if (t == "done") {
    a.outcome = OutcomeKind::Summary;
    a.summary = message.value("s", json());
  } else if (t == "err") {
    const json fatal = message.value("fatal", json());
    // A missing or non-boolean "fatal" counts as plain, which ends the batch with the worker's
    // sentence and no further attempt.
    a.outcome = fatal.is_boolean() && fatal.get<bool>() ? OutcomeKind::Fatal : OutcomeKind::Plain;
    const json m = message.value("m", json());
    a.error = m.is_string() ? m.get<std::string>() : std::string();
  } else if (t == "gpu") {
    a.last_progress = Clock::now();
    const json chosen = message.value("chosen", json());
    // The software mode gets the longer watchdog limit, whatever the safe level was when the
    // attempt started.
    if (chosen.is_object() && chosen.value("kind", json()) == json(kSoftwareMode)) a.software = true;
    suporte_cmd::save_gpu_mode(b.how->data_dir, message);
    a.gpu_reported = a.gpu_ready = true;
  } else if (t == "n") {
    a.last_progress = Clock::now();
    const json m = message.value("m", json());
    if (m.is_string()) b.emit("notice", json{{"kind", "gpu"}, {"msg", m}});
  } else if (t == "x") {
    // An index outside the job marks no photo, yet the message still counts as progress.
    if (auto i = whole(message.value("i", json())); i && *i < b.done.size()) b.done[*i] = true;
    a.last_progress = Clock::now();
    a.progressed = true;
  } else if (t == "p") {
    relay_progress(b, a, message);
  }
}

// Snapshot of the run with anonymised names, overwritten while an attempt is watched. A summary or
// a plain error removes it, so it stays behind when the program dies or the ladder gives up.
void write_detail(const Batch& b, const Attempt& a) {
  std::vector<std::string> fly;
  for (const auto& n : a.fly) fly.push_back(anonymous(n));
  const json detail{{"attempt", b.attempt}, {"done", count_done(b.done)}, {"fly", fly},
                    {"level", b.level},     {"total", b.total()}};
  (void)write_text(b.data(kRunDetailFile), detail.dump());
}

// The watching loop of one attempt. True when it ended with the cancelled summary of a worker
// that did not answer.
bool watch(Batch& b, Attempt& a, const std::shared_ptr<std::atomic<bool>>& cancel) {
  for (;;) {
    const auto now = Clock::now();
    // The wait below lasts at most 250 ms, so more than 5 s between two passes means that this
    // thread itself was held up. Restarting the clock keeps that gap from being charged to the
    // worker.
    if (now - a.last_poll > std::chrono::seconds(5)) a.last_progress = now;
    a.last_poll = now;
    auto got = a.rx.recv_until(now + std::chrono::milliseconds(250));
    if (got) {
      act_on(b, a, *got);
    } else if (got.error() == ch::RecvError::Disconnected) {
      // The usual way out, with or without an outcome: the last sender is gone because the
      // worker's output ended or the in-process run returned.
      return false;
    }

    const auto after = Clock::now();
    if (a.outcome != OutcomeKind::None) {
      if (!a.outcome_time) a.outcome_time = after;
      // A worker that has told its result gets 10 s to leave by itself. Killing it after that does
      // not change the outcome already received.
      if (after - *a.outcome_time > std::chrono::seconds(10) && a.has_worker()) a.kill();
    }
    if (after - a.last_detail >= std::chrono::seconds(2)) {
      a.last_detail = after;
      write_detail(b, a);
    }
    if (!a.cancel_sent && cancel->load()) {
      a.cancel_time = after;
      // The worker learns of the cancel from a line on its input, an in-process run from the
      // shared flag. `cancel_sent` makes this happen once, and the 20 s limit below counts from
      // here.
      if (a.has_worker() && a.worker->input >= 0) write_ignoring_sigpipe(a.worker->input, "cancel\n");
      a.cancel->store(true);
      a.cancel_sent = true;
    }
    if (a.cancel_time && after - *a.cancel_time > std::chrono::seconds(20) &&
        a.outcome == OutcomeKind::None) {
      // The kill comes before the clean-up, so that the worker cannot write the cut photo again
      // after it was removed. An in-process run cannot be killed and loses its token instead.
      a.kill();
      a.token->revoke();
      a.cancel->store(true);
      remove_cut_photo(b.prepared, b.done, b.base);
      a.outcome = OutcomeKind::Summary;
      a.summary = b.cancelled_summary();
      return true;
    }
    // The watchdog stands down after a cancel or an outcome, since each of those has its own time
    // limit above.
    if (!a.cancel_sent && !a.hung && a.outcome == OutcomeKind::None) {
      const std::uint64_t limit = watchdog_secs(a.software);
      if (std::chrono::duration<double>(after - a.last_progress).count() >
          static_cast<double>(limit)) {
        main::log_line(fmt::format(
            "exportador: sem nenhum progresso há {} s; encerrando o exportador", limit));
        a.hung = true;
        // A thread cannot be killed, so an in-process run is asked to stop, loses its right to
        // write, and the loop leaves without waiting for it. A killed worker closes its output,
        // and the loop ends on that.
        if (!a.worker) {
          a.cancel->store(true);
          a.token->revoke();
          return false;
        }
        a.kill();
      }
    }
  }
}

// The worker's last standard-error lines.
std::string error_tail(const Batch& b) {
  bool ok = false;
  const std::string text = base::utf8::lossy(read_text(b.data(kWorkerErrorFile), &ok));
  if (!ok) return {};
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  // Stopping at an empty rest means that a final line break adds no blank line to the count.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  // Of 40 lines the first one kept is index 15; with 25 or fewer all are kept.
  const std::size_t first = lines.size() > 25 ? lines.size() - 25 : 0;
  std::string out;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

void mark_stage_in_process(const Batch& b) {
  const fs::path marker = b.data(main::kStageFile);
  bool ok = false;
  const std::string stage = read_text(marker, &ok);
  // The mark is added once, to a stage file that already exists; when there is none, none is
  // created.
  if (!ok || stage.find(kInProcessStage) != std::string::npos) return;
  (void)write_text(marker, stage + std::string(kInProcessStage));
}

// The error report of a failed attempt, for the support system.
void file_report(const Batch& b, const Attempt& a, const std::string& failure,
                 const std::string& status, const std::string& tail, const std::string& flying) {
  const bool fatal = a.outcome == OutcomeKind::Fatal;
  FailureReport report;
  if (!a.spoke) {
    report.kind = "export";
    report.title = "O processo de exportação do Dravik não conseguiu começar neste computador.";
  } else if (fatal) {
    report.kind = "gpu";
    report.title = "A placa de vídeo parou de responder durante a exportação.";
  } else {
    report.kind = "export";
    report.title = "O exportador do Dravik fechou de repente durante a exportação.";
  }
  report.detail = fmt::format("O exportador {}{}", fatal ? "parou: " : "", failure);
  report.extra = tail;
  report.context = json{{"attempt", b.attempt},
                        {"safe_level", b.level},
                        {"gpu_mode", b.mode},
                        {"photos_total", b.total()},
                        {"photos_done", count_done(b.done)},
                        {"photo", flying},
                        {"status", status},
                        {"treated", a.last_record.is_object()
                                        ? a.last_record.value("treated", json())
                                        : json()},
                        {"gpu_ready", a.gpu_reported},
                        {"hung", a.hung}};
  // A hook given by the caller takes the whole report, and none is created in the data folder
  // then.
  if (b.how->reports) {
    b.how->reports(report);
  } else {
    (void)suporte_cmd::create_report(b.how->data_dir, report.kind, "exportacao", report.detail,
                                     report.extra, report.context, report.title);
  }
}

// The ladder: records the failure, then ends the batch or prepares the next attempt (nothing).
std::optional<std::expected<json, std::string>> climb(Batch& b, const Attempt& a,
                                                      const std::string& failure,
                                                      const std::string& status,
                                                      const std::shared_ptr<std::atomic<bool>>& cancel) {
  // Gathers the facts as they stood during the failed attempt; level, mode and the bad list are
  // changed only after the decision is made.
  FailedAttempt f;
  f.cancelled = cancel->load();
  f.in_process = b.in_process;
  f.spoke = a.spoke;
  f.hung = a.hung;
  f.gpu_ready = a.gpu_ready;
  f.progressed = a.progressed;
  f.killed_outside = a.killed_outside;
  f.out_of_memory = a.out_of_memory;
  f.cpu_develop = a.cpu_develop;
  f.attempt = b.attempt;
  f.level = b.level;
  f.mode = b.mode;
  f.ordered_modes = b.ordered;
  f.bad_modes = b.bad;
  f.tried_modes = b.tried;
  const RestartDecision d = decide_restart(f);

  const bool plain_kill = a.killed_outside && !a.out_of_memory;
  // Counted before the switch, because giving up compares this number with the attempts made.
  if (plain_kill) b.plain_kills = static_cast<std::uint8_t>(b.plain_kills + 1);
  const std::uint64_t done = count_done(b.done);
  const std::string tail = error_tail(b);
  const std::string flying = joined_anonymous(a.fly);
  main::log_line(fmt::format(
      "exportador: rodada {} terminou mal ({}); {} de {} prontas; em andamento: {}; decisão: {}",
      b.attempt, failure, done, b.total(), flying, d.text()));
  if (tail.find_first_not_of(" \t\r\n") != std::string::npos) {
    std::string joined;
    // Line breaks become " | ", which keeps the worker's last output in a single log entry.
    std::string_view rest(tail);
    while (true) {
      const auto end = rest.find('\n');
      joined += rest.substr(0, end);
      if (end == std::string_view::npos) break;
      joined += " | ";
      rest = rest.substr(end + 1);
    }
    main::log_line(fmt::format("exportador: saída de erro: {}", joined));
  }
  // A worker that someone else ended tells the team nothing they could mend.
  if (!plain_kill) file_report(b, a, failure, status, tail, flying);
  const bool fatal = a.outcome == OutcomeKind::Fatal;
  // Done ahead of the switch, so that cancelling and giving up clear the cut photo too, not just a
  // retry.
  remove_cut_photo(b.prepared, b.done, b.base);

  using Kind = RestartDecision::Kind;
  switch (d.kind) {
    case Kind::Cancelled: return b.cancelled_summary();
    case Kind::GiveUp:
      // No attempt failed on its own: none was ever made in a safer mode, and no report waits.
      if (b.plain_kills == b.attempt) {
        return std::unexpected(fmt::format(
            "O Dravik não conseguiu terminar a exportação: o exportador foi encerrado de fora (por "
            "outro programa ou pelo sistema) repetidas vezes, e por isso nenhum modo mais seguro "
            "foi tentado. {} das {} fotos já ficaram prontas na pasta de exportação.",
            done, b.total()));
      }
      return std::unexpected(fmt::format(
          "O Dravik não conseguiu terminar a exportação neste computador, mesmo no modo mais "
          "seguro. {} das {} fotos já ficaram prontas na pasta de exportação. Envie o relatório "
          "de erro quando o programa perguntar: a equipe da Orvane corrige e libera uma "
          "atualização.",
          done, b.total()));
    case Kind::InProcess:
      main::log_line(
          "exportador: o processo separado nem chegou a dizer que nasceu; tentando dentro do "
          "programa, sem subir o modo seguro");
      // The loop adds one at its top, so taking one back gives the in-process run the same attempt
      // number. Level and mode stay as they were, because this case returns before they are set.
      b.attempt = static_cast<std::uint8_t>(b.attempt - 1);
      mark_stage_in_process(b);
      // Stays set for the rest of the batch: later attempts do not try to spawn a worker again.
      b.in_process = true;
      return std::nullopt;
    case Kind::Retry: break;
  }
  // The software mode is never marked, as level 2 depends on it.
  if (d.mark_bad && *d.mark_bad != kSoftwareMode) {
    main::mark_gpu_mode_bad(b.how->data_dir, main::version(), *d.mark_bad);
    // The list on disk was read once, at the start of the batch, so the new entry is added here as
    // well; otherwise the next job would not carry it.
    if (std::find(b.bad.begin(), b.bad.end(), *d.mark_bad) == b.bad.end()) {
      b.bad.push_back(*d.mark_bad);
    }
  }
  const std::uint8_t old_level = b.level;
  b.level = d.level;
  b.mode = d.mode;
  // Without `persist` the new level holds for this batch alone, and later ones start from what is
  // stored.
  if (b.level != 0 && d.persist) {
    write_safe_state(b.how->data_dir, b.level,
                     fatal ? fmt::format("a placa de vídeo parou durante a exportação ({})", a.error)
                           : fmt::format("o exportador {} durante a exportação", failure));
  }
  std::string_view text, kind;
  // The order of the tests picks the wording, from the most specific cause to the general one. A
  // processor develop that hangs and lifts the level from 0 to 1 also fits the plain level rise
  // further down, but must be explained as a slow photo.
  if (a.hung && a.cpu_develop && b.level > old_level) {
    text = "Uma foto demorou demais para tratar. Liguei o modo seguro (menos fotos ao mesmo "
           "tempo) e vou continuar de onde parou.";
    kind = "safe";
  } else if (a.out_of_memory && b.level > old_level) {
    text = "O exportador foi encerrado de fora por falta de memória. Se puder, feche outros "
           "programas; liguei o modo seguro (com menos memória) e vou continuar de onde parou.";
    kind = "safe";
  } else if (a.killed_outside) {
    text = a.out_of_memory
               ? "O exportador foi encerrado de fora por falta de memória. Se puder, feche outros "
                 "programas; continuando de onde parou, no mesmo modo."
               : "O exportador foi encerrado de fora (por outro programa ou pelo sistema). "
                 "Continuando de onde parou, no mesmo modo.";
    kind = "safe";
  } else if (b.level == 2) {
    // Tested before the general level rise, since going from 1 to 2 fits both and here the person
    // must hear that the graphics card is no longer used.
    text = "Agora o tratamento roda sem a placa de vídeo (mais devagar, porém estável). "
           "Continuando de onde parou.";
    kind = "safe";
  } else if (b.level > old_level) {
    text = "O exportador parou de repente. Liguei o modo seguro (mais devagar e com menos "
           "memória), com outro modo da placa de vídeo, e vou continuar de onde parou.";
    kind = "safe";
  } else {
    text = "A placa de vídeo não abriu nesse modo. Tentando outro modo da placa e continuando de "
           "onde parou.";
    kind = "gpu";
  }
  main::log_line(fmt::format("modo seguro {}, placa no modo \"{}\": {}", b.level, b.mode, text));
  b.emit("notice", json{{"kind", kind}, {"level", b.level}, {"msg", text}});
  return std::nullopt;
}

}  // namespace

// The environment value wins over both defaults, but only when all of it is a decimal number that
// fits: "+90" gives 90, while "90s", "-5" and an empty text fall back.
std::uint64_t watchdog_secs(bool software) {
  if (const auto text = base::env::get("DRAVIK_WATCHDOG_SECS")) {
    std::string_view digits(*text);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size()) return value;
  }
  // Developing on the processor is far slower, so it may go 30 minutes without progress, against 4
  // with the GPU.
  return software ? 1800 : 240;
}

std::expected<json, std::string> supervise(const Supervision& how, Job job,
                                           std::shared_ptr<std::atomic<bool>> cancel) {
  Batch b;
  b.how = &how;
  b.start = Clock::now();
  auto prepared = prepare_job(job);
  if (!prepared) return std::unexpected(prepared.error());
  b.prepared = std::move(*prepared);
  b.base = engine::pipeline::next_output_number(job.out_dir, job.split);
  b.done.assign(job.files.size(), false);
  engine::pipeline::remove_stale_parts(job.out_dir, job.split);
  // Planned once, before the first photo is written, and kept for the whole batch: a new plan in a
  // later attempt would meet a folder that already holds some of these photos.
  if (!job.names) job.names = engine::pipeline::plan_outputs(job.files, job.out_dir, job.split, job.name);
  b.prepared.job.names = job.names;
  b.level = std::min<std::uint8_t>(read_safe_state(how.data_dir).level, 2);
  b.bad = main::read_bad_gpu_modes(how.data_dir, main::version());
  for (const auto& m : engine::gpu::offered_modes(job.gpu_pref)) b.ordered.push_back(m.id);
  // Level 2 goes straight to the software mode, without looking at the offered or the bad ones.
  b.mode = b.level < 2 ? pick_gpu_mode(b.ordered, b.bad) : std::string(kSoftwareMode);

  const fs::path job_path = b.data(kJobFile);
  fs::path memory_events = how.memory_events;
  // A path given by the caller wins; otherwise this process's own cgroup is used, which a child
  // inherits. If the path stays empty, a kill is never put down to a lack of memory.
  if (memory_events.empty()) {
    memory_events = memory_events_of(read_text("/proc/self/cgroup")).value_or(fs::path());
  }
  for (;;) {
    // Attempt start.
    b.attempt = static_cast<std::uint8_t>(b.attempt + 1);
    job.level = b.level;
    job.gpu_pref = b.mode;
    job.gpu_bad = b.bad;
    job.gpu_only = true;
    if (b.attempt > 1) {
      // Must come before the resume list is built, or photos written but never announced would be
      // exported again. The clean-up further down follows it for the same reason: it works from
      // these flags.
      if (const std::size_t n = adopt_written_photos(b.prepared, b.done, b.base)) {
        main::log_line(fmt::format(
            "exportador: {} foto(s) gravada(s) sem aviso antes da queda contam como prontas", n));
      }
    }
    job.resume = ResumeJob{b.base, b.done};
    if (std::find(b.tried.begin(), b.tried.end(), b.mode) == b.tried.end()) b.tried.push_back(b.mode);
    const std::uint64_t done_now = count_done(b.done);
    engine::process::set_safe_level(std::min<int>(b.level, 2));
    if (b.attempt > 1) remove_cut_photo(b.prepared, b.done, b.base);
    if (auto written = write_job_file(job_path, job); !written) {
      return std::unexpected(job_write_failure(how.data_dir, written.error()));
    }
    b.job_file = main::OwnFile::at(job_path);
    main::log_line(fmt::format("exportador: rodada {} (modo seguro {}, {} de {} fotos já prontas)",
                               b.attempt, b.level, done_now, b.total()));

    Attempt a;
    if (!memory_events.empty()) a.oom_kills_at_start = oom_kill_count(memory_events);
    auto [tx, rx] = ch::unbounded<json>();
    a.rx = std::move(rx);
    std::optional<std::string> start_error;
    if (b.in_process) {
      // A filled `start_error` is what selects the thread below, so a batch already moved into the
      // program takes the same path as a failed spawn.
      start_error = "o processo separado não conseguiu começar";
    } else {
      const std::vector<std::string> args{"--exportador", job_path.string()};
      auto spawned = platform_os::spawn_piped(how.worker, args, b.data(kWorkerErrorFile));
      if (spawned) {
        b.error_file = main::OwnFile::at(b.data(kWorkerErrorFile));
        a.worker = std::move(*spawned);
        std::thread(read_child_stdout, a.worker->output, tx).detach();
        // The reader thread now owns this descriptor and closes it, so the attempt gives up its
        // hold on the number.
        a.worker->output = -1;
      } else {
        start_error = std::generic_category().message(spawned.error());
      }
    }
    if (start_error) {
      main::log_line(fmt::format(
          "exportador: não consegui abrir o processo separado ({}); exportando dentro do programa",
          *start_error));
      // Detached because a hung run could never be joined. It gets its own copies of the job and
      // the sender and shares the flag and token, so it may outlive this attempt.
      std::thread(run_in_process, job, tx, a.cancel, a.token).detach();
    }
    tx = ch::Sender<json>();  // the producer holds the only sender: its end is the stream's end

    const auto now = Clock::now();
    a.last_progress = a.last_poll = now;
    // Set back beyond the 2 s interval, so the first pass already writes the detail file.
    a.last_detail = now - std::chrono::seconds(5);
    a.software = b.level >= 2;
    a.done_at_start = done_now;
    if (b.level >= 2) {
      b.emit("notice", json{{"kind", "safe"}, {"level", 2}, {"msg", kLevel2Notice}});
    }

    (void)watch(b, a, cancel);

    // End of the attempt.
    std::string status = "dentro do programa";
    if (a.worker) {
      a.close_input();
      if (!a.ended && a.worker->child.running()) {
        for (;;) {
          // The output can end a little before the process does, so the exit status is polled for
          // every 20 ms.
          auto polled = a.worker->child.try_wait();
          if (!polled) break;
          if (*polled) {
            a.ended = **polled;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
      if (a.ended) status = exit_status_text(*a.ended);
    }
    // An in-process run stopped here must not be heard again.
    if (!a.worker && a.outcome == OutcomeKind::None) {
      a.cancel->store(true);
      a.token->revoke();
    }
    // With the receiver gone, the next send fails, which lets a reader thread that is still
    // running stop.
    a.rx = ch::Receiver<json>();

    std::string failure;
    if (a.outcome == OutcomeKind::None && a.ended && !a.killed_here && ended_by_kill(*a.ended)) {
      a.killed_outside = true;
      // The out-of-memory killer sends SIGKILL; the cgroup's count tells it from a user's
      // `kill -9`.
      if (a.ended->code == SIGKILL && a.oom_kills_at_start) {
        const auto now_kills = oom_kill_count(memory_events);
        // Just the rise since the start counts: 3 before and 4 now puts this kill down to memory,
        // while 3 and 3 leaves it a plain one.
        a.out_of_memory = now_kills && *now_kills > *a.oom_kills_at_start;
      }
      failure = fmt::format("foi encerrado de fora{} ({})",
                            a.out_of_memory ? " por falta de memória" : "", status);
    } else if (a.outcome == OutcomeKind::None) {
      // A hung worker was killed from here, so the branch above passes it over, and it is
      // described by its silence and not by the signal that ended it.
      failure = a.hung ? fmt::format("travou: nenhum progresso em {} s", watchdog_secs(a.software))
                       : fmt::format("fechou de repente ({})", status);
    }
    (void)b.job_file.remove_at(job_path);
    // The outcome is asked for before any exit status matters: a worker that told its summary and
    // then crashed, or was killed for lingering, still finished the batch.
    if (a.outcome == OutcomeKind::Summary) {
      remove_quietly(b.data(kRunDetailFile));
      (void)b.error_file.remove_at(b.data(kWorkerErrorFile));
      json summary = a.summary;
      if (summary.is_object()) {
        // Replaces the time told by the last attempt with the time since the batch began, earlier
        // attempts included.
        summary["elapsed_s"] = elapsed_json(b.start);
        summary["safe_level"] = b.level;
      }
      return summary;
    }
    if (a.outcome == OutcomeKind::Plain) {
      remove_quietly(b.data(kRunDetailFile));
      (void)b.error_file.remove_at(b.data(kWorkerErrorFile));
      return std::unexpected(a.error);
    }
    if (a.outcome == OutcomeKind::Fatal) {
      failure = a.error;
      // A GPU that failed to start counts as not ready even if a mode was reported before, so the
      // ladder can tell a mode that would not open from a card lost in the middle of work.
      if (failure.starts_with(kGpuStartFailed)) a.gpu_ready = false;
    }
    // An empty result means that the next attempt is prepared, and the loop goes round with the
    // level, mode and flags just set.
    if (auto result = climb(b, a, failure, status, cancel)) return std::move(*result);
  }
}

}  // namespace app::exportador
