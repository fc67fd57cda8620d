/*
 * Turns the safe mode's small JSON state file into a level and back. Reading passes two gates, a
 * size-capped parse and an exact match of the version stamp, and what fails either one reads as
 * the normal level. Writing stamps the running version, so a file left by one version is refused
 * by another. The start-up clean-up uses the same gates but tells them apart, and deletes just the
 * file that parses with a foreign stamp.
 */
#include "app/exportador/safe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file.h"

namespace app::exportador {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Small state files only: anything larger is not ours.
constexpr std::size_t kMaxStateBytes = 1 << 20;

std::optional<json> read_json(const fs::path& path) {
  auto text = base::file::read_text(path, kMaxStateBytes);
  if (!text) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// An absent or non-string version makes the file foreign, as a different one does; versions are
// compared for equality, never for order.
bool is_own_version(const json& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("version");
  return it != value.end() && it->is_string() && it->get<std::string>() == program_version();
}

// Also used on foreign files for the log line, so the number comes back unclamped; a negative,
// fractional or non-numeric level gives 0.
std::uint64_t stored_level(const json& value) {
  if (!value.is_object()) return 0;
  const auto it = value.find("level");
  return it != value.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

std::string stored_text(const json& value, const char* key, std::string fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

void write_safe_state(const fs::path& data_dir, std::uint8_t level, std::string_view reason) {
  const fs::path path = data_dir / kSafeStateFile;
  if (level == 0) {
    std::error_code ec;
    fs::remove(path, ec);
    return;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  nlohmann::ordered_json j;
  j["level"] = std::min<std::uint8_t>(level, 2);
  j["reason"] = std::string(reason);
  // A clock set before 1970 gives a negative count, stored as 0 instead of wrapping to a huge
  // unsigned number.
  j["since_ms"] = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
  j["version"] = std::string(program_version());
  // The replace handler swaps invalid UTF-8 in the reason for U+FFFD; the default one would throw
  // here.
  const std::string text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Overwritten in place: the reader takes a torn file as level 0, which is the safe side.
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

SafeState read_safe_state(const fs::path& data_dir) {
  const auto value = read_json(data_dir / kSafeStateFile);
  if (!value || !is_own_version(*value)) return {};
  SafeState state;
  // Clamped before narrowing: a stored 256 becomes 2, where a bare cast to eight bits would make
  // it 0.
  state.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(stored_level(*value), 2));
  state.reason = stored_text(*value, "reason", "");
  return state;
}

}  // namespace app::exportador

namespace app::main {

std::optional<std::string> retire_foreign_safe_state(const std::filesystem::path& data_dir) {
  using namespace app::exportador;
  const auto path = data_dir / kSafeStateFile;
  const auto value = read_json(path);
  if (!value || is_own_version(*value)) return std::nullopt;
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(data_dir / kProbedGpuFile, ec);
  return fmt::format(
      "modo seguro de uma versão anterior desligado: nível {} ligado por outra versão ({}): {}",
      stored_level(*value), stored_text(*value, "version", "anterior à 1.1.3"),
      stored_text(*value, "reason", ""));
}

}  // namespace app::main
