// What the export worker tells the program while it runs a batch, and how it listens. The worker
// writes one compact JSON object per line on its standard output (keys sorted, a final line
// feed, no carriage return); every line is written and flushed whole under one process-wide
// lock, so lines from different threads never interleave, and a parent that has gone away makes
// the writes fail quietly instead of stopping the batch. On its standard input the worker
// listens for the line "cancel"; the end of that stream also cancels, and a worker still running
// 15 s later ends itself. The batch run builds the same messages when it runs inside the program:
// only the framing differs, so everything here speaks in JSON values handed to a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/exportador/job.h"
#include "base/progress.h"
#include "engine/pipeline/run.h"

namespace app::exportador {

// Takes one message; never fails.
using Sink = std::function<void(const nlohmann::json&)>;

using Progress = engine::pipeline::ProgressRecord;

struct RunSummary {
  std::uint64_t total = 0;
  std::uint64_t exported = 0;
  // Plain file names, in the order recorded: the program lists them for the user.
  std::vector<std::string> failed;
  std::vector<std::string> reasons;  // why each of `failed` failed, index for index
  // Why the batch stopped before its end when its destination stopped taking files; the photos
  // it kept from being written are among `failed`.
  std::optional<std::string> stopped;
  float elapsed_s = 0;
  float avg_speed = 0;
  std::uint64_t largest = 0;
  std::filesystem::path out_dir;
  bool cancelled = false;
};

nlohmann::json to_json(const Progress& p);
nlohmann::json to_json(const RunSummary& s);

// A 32-bit float as JSON: its shortest decimal form, null when not finite.
nlohmann::json float_json(float value);

// The messages, one per kind ("t").
nlohmann::json hello_message();
nlohmann::json note_message(std::string_view text);
nlohmann::json gpu_message(const std::optional<std::string>& mode, const GpuAdapterRecord& chosen,
                           const std::vector<GpuAdapterRecord>& seen);
nlohmann::json written_message(std::uint64_t index);
nlohmann::json error_message(std::string_view text, bool fatal);
nlohmann::json done_message(const nlohmann::json& summary);

// The line of a message: compact JSON and a line feed. Text that is not UTF-8 is replaced.
std::string line_text(const nlohmann::json& message);

// Writes the line to `out` and flushes, under the process-wide output lock; errors are dropped.
// Once an "err" or "done" line has been written, later messages are dropped: nothing may follow
// the outcome.
void write_line(std::FILE* out, const nlohmann::json& message);

// write_line to standard output: the worker's sink.
void send_line(const nlohmann::json& message);

// The photos in flight, as the run last registered them.
struct InFlight {
  std::mutex mutex;
  std::vector<std::string> names;
};

void set_in_flight(InFlight& list, const std::vector<std::string>& names);

struct Reporter {
  Sink sink;
  InFlight* in_flight = nullptr;
  // The steps of the run's develops; none leaves them out of the message.
  const base::progress::Counts* work = nullptr;

  // Sends {"fly": [...], "p": {...}, "t": "p"}, with "beat" (the develops' steps so far) and
  // "cpu" (the develops on the processor under way) when it has the counts.
  void progress(Progress p) const;
};

void on_note(const Sink& sink, std::string_view text);

// The crash and hang hooks of the written-photo callback, as armed for this run.
struct WrittenHooks {
  std::optional<std::uint64_t> crash_after;
  std::optional<std::uint64_t> hang_after;
  std::filesystem::path log_path;
  // The run's right to write, inside the program; null in a worker process.
  const engine::pipeline::WriteToken* token = nullptr;
};

// Sends {"i": index, "t": "x"}, counts it, then applies the hooks against the new count: the
// crash hook logs "[exportador] TESTE: queda simulada" and aborts without a core dump; the hang
// hook sleeps for ever. With a token, every writer that comes after the hang waits until the
// token is revoked.
void on_written(const Sink& sink, std::atomic<std::uint64_t>& written, const WrittenHooks& hooks,
                std::uint64_t index);

// Ends the process at once by SIGABRT, leaving no core file: the simulated crashes of the tests.
[[noreturn]] void abort_without_core();

// The program's side of the worker's standard output: bytes in as they arrive, messages out. A
// line may end in a carriage return, which is dropped; a line that is not JSON is skipped; a
// line that is not UTF-8 ends the stream, since the worker never writes one.
class LineReader {
 public:
  // Takes the next bytes and hands each message of the lines they complete to `take`, which
  // answers false to stop. False once the stream has ended (stopped, or a line not UTF-8); the
  // reader then takes nothing more.
  bool feed(std::string_view bytes, const std::function<bool(nlohmann::json)>& take);

 private:
  std::string pending_;
  bool ended_ = false;
};

// Whether an input line asks to cancel: "cancel", with white space around it allowed.
bool is_cancel_line(std::string_view line);

// Reads lines from `in` until it ends, fails or gives bytes that are not UTF-8, setting `cancel`
// on each cancel line; then sets `cancel`, waits `grace` and ends the process with `exit_code`.
[[noreturn]] void watch_input(std::FILE* in, std::atomic<bool>& cancel,
                              std::chrono::milliseconds grace, int exit_code);

// watch_input on standard input, 15 s, exit code 6: the body of the worker's input thread.
[[noreturn]] void watch_stdin(std::atomic<bool>& cancel);

}  // namespace app::exportador
