// Drives the program's readers of text it did not write in this run: the export job file, a
// page command's arguments through every argument reader, the preset index, stored error
// reports, the learned-taste file, the safe-mode and bad-GPU-mode files, the worker's output
// lines as the supervisor reads them, and the envelope of the page's command calls. What a
// reader accepts, written back and read again, must give the same record. The first byte picks
// the reader; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/exportador/job.h"
#include "app/exportador/protocol.h"
#include "app/exportador/safe.h"
#include "app/main/gpu_probe.h"
#include "app/presets.h"
#include "app/records.h"
#include "app/suporte/suporte.h"
#include "app/taste.h"
#include "platform/shell/envelope.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

void job(std::string_view text) {
  (void)app::exportador::deserialize_preset_job(text);
  const auto read = app::exportador::Job::deserialize(text);
  if (!read) return;
  const auto written = read->serialize();
  if (!written) std::abort();
  const auto again = app::exportador::Job::deserialize(*written);
  if (!again || !(*again == *read)) std::abort();
}

void args(std::string_view text) {
  namespace r = app::records;
  const r::Args a = r::parse_args(text);
  std::vector<std::string> keys;
  for (auto it = a.value.begin(); it != a.value.end() && keys.size() < 8; ++it) {
    keys.push_back(it.key());
  }
  for (const std::string& key : keys) {
    (void)r::text(a, key);
    (void)r::opt_text(a, key);
    (void)r::boolean(a, key);
    (void)r::opt_bool(a, key);
    (void)r::unsigned_int(a, key, UINT8_MAX);
    (void)r::opt_unsigned(a, key);
    (void)r::unsigned_array(a, key);
    (void)r::opt_unsigned_array(a, key);
    (void)r::path_text(a, key);
    (void)r::opt_path_text(a, key);
    (void)r::opt_path_array(a, key);
    (void)r::object(a, key);
    (void)r::opt_object(a, key);
    (void)r::opt_index_flags(a, key);
    (void)r::corrida_req(a, key);
    (void)r::adjust(a, key);
    (void)r::opt_adjust(a, key);
  }
  (void)r::start_import(a);
}

void preset_index(std::string_view text) {
  const auto list = app::presets::parse_index(text);
  if (!list) return;
  const auto again = app::presets::parse_index(app::presets::index_json(*list));
  if (!again || *again != *list) std::abort();
}

void report(std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  const auto record = app::suporte::read_report_record(bytes);
  if (!record) return;
  const std::string written = app::suporte::record_text(*record);
  const auto again = app::suporte::read_report_record(
      {reinterpret_cast<const std::uint8_t*>(written.data()), written.size()});
  if (!again || again->id != record->id || again->created_ms != record->created_ms ||
      again->kind != record->kind || again->stage != record->stage ||
      again->summary != record->summary || again->fingerprint != record->fingerprint) {
    std::abort();
  }
  (void)app::suporte::PendingSummary::from_pending(*record).to_json();
}

void taste(std::string_view text) {
  const auto read = app::taste::parse(text);
  if (!read) return;
  if (!app::taste::is_valid(*read)) std::abort();
  const auto again = app::taste::parse(app::taste::serialize(*read));
  if (!again || !(*again == *read)) std::abort();
  (void)app::taste::learned(*read);
}

// A data folder of the fuzzing process's own, removed when the process ends.
struct DataDir {
  fs::path path;
  DataDir() {
    std::string pattern = (fs::temp_directory_path() / "dravik-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~DataDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& data_dir() {
  static const DataDir dir;
  return dir.path;
}

void put(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void state_files(std::string_view text) {
  const fs::path& dir = data_dir();
  put(dir / app::exportador::kSafeStateFile, text);
  const auto state = app::exportador::read_safe_state(dir);
  if (state.level > 2) std::abort();
  (void)app::main::retire_foreign_safe_state(dir);
  // The bad-mode list is kept per version, named on its first line: take that line as ours.
  put(dir / app::main::kBadGpuModesFile, text);
  const std::string_view version = text.substr(0, text.find('\n'));
  for (const std::string& mode : app::main::read_bad_gpu_modes(dir, version)) {
    if (mode.empty() || mode == "software") std::abort();
  }
}

void worker_lines(std::string_view text) {
  // The stream arrives in pieces whose sizes the text's own bytes choose.
  app::exportador::LineReader reader;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t piece = 1 + static_cast<std::uint8_t>(text[at]) % 64;
    const bool more = reader.feed(text.substr(at, piece), [](json message) {
      return !(message.is_object() && message.contains("stop"));
    });
    if (!more) break;
    at += piece;
  }
}

void envelope(std::string_view text) {
  const auto call = platform_shell::envelope::read_call(text);
  if (!call) return;
  // The arguments reach the command as an object, and the same call sent again reads the same.
  const json args = json::parse(call->args, nullptr, false);
  if (!args.is_object()) std::abort();
  const auto again = platform_shell::envelope::read_call(
      json{{"cmd", call->command}, {"args", args}}.dump());
  if (!again || again->command != call->command || again->args != call->args) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: job(text); break;
    case 1: args(text); break;
    case 2: preset_index(text); break;
    case 3: report(text); break;
    case 4: taste(text); break;
    case 5: state_files(text); break;
    case 6: worker_lines(text); break;
    case 7: envelope(text); break;
  }
  return 0;
}
