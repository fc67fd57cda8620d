#include "app/main/given_folders.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/paths.h"

namespace app::main {

namespace {

// The components that count: a leading "/" as its own component, then the names between
// separators, skipping empty ones and "." except as the very first component.
std::vector<std::string_view> components(const std::string& text) {
  std::vector<std::string_view> out;
  std::string_view rest(text);
  if (!rest.empty() && rest.front() == '/') {
    out.emplace_back("/");
  }
  bool first = true;
  while (!rest.empty()) {
    auto sep = rest.find('/');
    std::string_view part = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view{} : rest.substr(sep + 1);
    if (part.empty()) continue;
    const bool leading = first && out.empty();
    first = false;
    if (part == "." && !leading) continue;
    out.push_back(part);
  }
  return out;
}

bool contains(const FolderList& list, const std::filesystem::path& path) {
  return std::any_of(list.entries.begin(), list.entries.end(),
                     [&](const std::filesystem::path& e) { return paths_equal(e, path); });
}

}  // namespace

FolderList& given_folders() {
  static FolderList list;
  return list;
}

FolderList& export_folders() {
  static FolderList list;
  return list;
}

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

bool is_given_folder(FolderList& list, const std::filesystem::path& path) {
  // The system reads a path only up to a NUL: "/given\0/../x" would be checked as "/given" and
  // then used as another place, so such a path is never a given folder.
  if (path.native().find('\0') != std::string::npos) return false;
  // The canonical form is computed under the lock, as one whole check.
  std::lock_guard lock(list.mutex);
  if (contains(list, path)) return true;
  auto canonical = platform_os::canonical_path(path);
  return canonical && contains(list, *canonical);
}

void remember_given_folder(FolderList& list, const std::filesystem::path& path) {
  std::lock_guard lock(list.mutex);
  if (!contains(list, path)) list.entries.push_back(path);
  if (auto canonical = platform_os::canonical_path(path)) {
    if (!contains(list, *canonical)) list.entries.push_back(*canonical);
  }
}

}  // namespace app::main
