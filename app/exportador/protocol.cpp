#include "app/exportador/protocol.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "app/main/log.h"
#include "base/utf8.h"
#include "engine/text_util.h"
#include "platform/os/process.h"

namespace app::exportador {
namespace {

using json = nlohmann::json;

std::recursive_mutex& output_lock() {
  static std::recursive_mutex lock;
  return lock;
}

// Guarded by output_lock: set once the outcome line went out.
bool g_outcome_written = false;

std::mutex& input_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // Through the float's own shortest decimal form, so 0.3f is written 0.3 and not as the
  // longer double nearest to it.
  return std::strtod(fmt::format("{}", value).c_str(), nullptr);
}

json to_json(const Progress& p) {
  json j;
  j["total"] = p.total;
  j["imported"] = p.imported;
  j["treated"] = p.treated;
  j["exported"] = p.exported;
  j["failed"] = p.failed;
  j["elapsed_s"] = float_json(p.elapsed_s);
  j["speed"] = float_json(p.speed);
  j["eta_s"] = p.eta_s ? float_json(*p.eta_s) : json(nullptr);
  j["finished"] = p.finished;
  j["cancelled"] = p.cancelled;
  j["measure_total"] = p.measure_total;
  j["measured"] = p.measured;
  j["power_tip"] = p.power_tip ? json(*p.power_tip) : json(nullptr);
  return j;
}

json to_json(const RunSummary& s) {
  json j;
  j["total"] = s.total;
  j["exported"] = s.exported;
  j["failed"] = s.failed;
  j["reasons"] = s.reasons;
  j["elapsed_s"] = float_json(s.elapsed_s);
  j["avg_speed"] = float_json(s.avg_speed);
  j["largest"] = s.largest;
  j["out_dir"] = s.out_dir.string();
  j["cancelled"] = s.cancelled;
  j["stopped"] = s.stopped ? json(*s.stopped) : json(nullptr);
  return j;
}

json hello_message() { return json{{"t", "hello"}}; }

json note_message(std::string_view text) { return json{{"t", "n"}, {"m", text}}; }

json gpu_message(const std::optional<std::string>& mode, const GpuAdapterRecord& chosen,
                 const std::vector<GpuAdapterRecord>& seen) {
  json j;
  j["t"] = "gpu";
  j["mode"] = mode ? json(*mode) : json(nullptr);
  j["chosen"] = serialize_gpu_adapters(chosen);
  j["seen"] = serialize_gpu_adapters(seen);
  return j;
}

json written_message(std::uint64_t index) { return json{{"t", "x"}, {"i", index}}; }

json error_message(std::string_view text, bool fatal) {
  return json{{"t", "err"}, {"m", text}, {"fatal", fatal}};
}

json done_message(const json& summary) { return json{{"t", "done"}, {"s", summary}}; }

std::string line_text(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void write_line(std::FILE* out, const json& message) {
  const std::string line = line_text(message);
  const auto it = message.is_object() ? message.find("t") : message.end();
  const bool outcome = it != message.end() && it->is_string() && (*it == "err" || *it == "done");
  std::lock_guard lock(output_lock());
  if (g_outcome_written) return;
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
    std::clearerr(out);
  }
  if (outcome) g_outcome_written = true;
}

void send_line(const json& message) { write_line(stdout, message); }

void set_in_flight(InFlight& list, const std::vector<std::string>& names) {
  std::lock_guard lock(list.mutex);
  list.names = names;
}

void Reporter::progress(Progress p) const {
  json fly = json::array();
  if (in_flight != nullptr) {
    std::lock_guard lock(in_flight->mutex);
    for (const auto& name : in_flight->names) fly.push_back(name);
  }
  json message;
  message["t"] = "p";
  message["p"] = to_json(p);
  message["fly"] = std::move(fly);
  if (work != nullptr) {
    message["beat"] = work->steps.load(std::memory_order_relaxed);
    message["cpu"] = work->cpu_work.load(std::memory_order_relaxed);
  }
  if (sink) sink(message);
}

void abort_without_core() {
  platform_os::disable_core_dumps();
  std::abort();
}

void on_note(const Sink& sink, std::string_view text) {
  if (sink) sink(note_message(text));
}

void on_written(const Sink& sink, std::atomic<std::uint64_t>& written, const WrittenHooks& hooks,
                std::uint64_t index) {
  // With a hook armed, the message and the count go together, so the simulated crash comes
  // right after the N-th written photo and no other writer reports one more, and a writer that
  // comes after the hang knows of it.
  static std::mutex hooked;
  std::unique_lock<std::mutex> together;
  if (hooks.crash_after || hooks.hang_after) together = std::unique_lock(hooked);
  if (sink) sink(written_message(index));
  const std::uint64_t count = written.fetch_add(1) + 1;
  if (hooks.crash_after && count == *hooks.crash_after) {
    app::main::log_line_to(hooks.log_path, "[exportador] TESTE: queda simulada");
    abort_without_core();
  }
  if (!hooks.hang_after) return;
  const bool hang_here = count == *hooks.hang_after;
  const bool after_hang = count > *hooks.hang_after;
  if (together) together.unlock();
  if (hang_here) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  // Inside the program the other writers wait until the run is given up on, so the rest of the
  // batch is still ahead of the stopped run whatever the machine's speed. In a worker process
  // they go on.
  if (after_hang && hooks.token != nullptr) {
    while (!hooks.token->revoked()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool LineReader::feed(std::string_view bytes, const std::function<bool(json)>& take) {
  if (ended_) return false;
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(pending_.data() + start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::utf8::valid(line)) {
      ended_ = true;
      break;
    }
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded()) continue;
    if (!take(std::move(value))) {
      ended_ = true;
      break;
    }
  }
  if (ended_) {
    pending_.clear();
    return false;
  }
  pending_.erase(0, start);
  return true;
}

bool is_cancel_line(std::string_view line) { return engine::text::trim(line) == "cancel"; }

void watch_input(std::FILE* in, std::atomic<bool>& cancel, std::chrono::milliseconds grace,
                 int exit_code) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  for (;;) {
    ssize_t got;
    {
      std::lock_guard lock(input_lock());
      got = ::getline(&buffer, &capacity, in);
    }
    if (got <= 0) break;
    const std::string_view line(buffer, static_cast<std::size_t>(got));
    if (!base::utf8::valid(line)) break;
    if (is_cancel_line(line)) cancel.store(true);
  }
  std::free(buffer);
  cancel.store(true);
  std::this_thread::sleep_for(grace);
  // Every message line was flushed when written; flushing again here could wait for ever on a
  // parent that stopped reading.
  std::_Exit(exit_code);
}

void watch_stdin(std::atomic<bool>& cancel) {
  watch_input(stdin, cancel, std::chrono::seconds(15), 6);
}

}  // namespace app::exportador
