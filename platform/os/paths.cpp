/*
 * Takes the per-user and temporary folders from environment variables and asks the kernel for a
 * path's canonical form.
 */
#include "platform/os/paths.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "base/env.h"

namespace platform_os {

namespace {

std::optional<std::filesystem::path> absolute_from(const char* name) {
  auto value = base::env::get(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  // A relative value counts as unset, so data_home goes on to HOME: with "/home/u" there it gives
  // "/home/u/.local/share".
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> data_home() {
  if (auto xdg = absolute_from("XDG_DATA_HOME")) return xdg;
  if (auto home = absolute_from("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() { return absolute_from("XDG_RUNTIME_DIR"); }

std::filesystem::path temp_dir() {
  if (auto tmp = absolute_from("TMPDIR")) return *tmp;
  return "/tmp";
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // The kernel would read the path only up to a NUL and resolve another one.
  if (path.empty() || path.native().find('\0') != std::string::npos) return std::nullopt;
  // Given a null buffer, realpath allocates the result itself, which must go back through free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

}  // namespace platform_os
