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

// Where the path leads at this moment: its canonical form, or for a path that does not exist
// (yet, or any more), the canonical form of its longest existing start followed by the rest as
// written. None when a link on the way leads nowhere, or when nothing of it can be resolved.
std::optional<std::filesystem::path> leads_to(const std::filesystem::path& path) {
  if (path.empty()) return std::nullopt;
  if (auto canonical = platform_os::canonical_path(path)) return canonical;
  std::error_code error;
  const std::filesystem::path whole = std::filesystem::absolute(path, error);
  if (error) return std::nullopt;
  const std::vector<std::filesystem::path> parts(whole.begin(), whole.end());
  for (std::size_t n = parts.size(); n > 0; --n) {
    std::filesystem::path start;
    for (std::size_t i = 0; i < n; ++i) start /= parts[i];
    auto canonical = platform_os::canonical_path(start);
    if (!canonical) {
      // Something is there that does not resolve: a link to a place that is gone.
      if (std::filesystem::symlink_status(start, error).type() != std::filesystem::file_type::not_found) {
        return std::nullopt;
      }
      continue;
    }
    for (std::size_t i = n; i < parts.size(); ++i) *canonical /= parts[i];
    return canonical;
  }
  return std::nullopt;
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
  // Where the path leads is looked up now, under the lock, as one whole check: the spelling
  // once chosen is no pass, since a folder replaced by a link since then leads elsewhere.
  std::lock_guard lock(list.mutex);
  const auto place = leads_to(path);
  return place && contains(list, *place);
}

void remember_given_folder(FolderList& list, const std::filesystem::path& path) {
  // Only the place is kept: the spelling it was given with may lead somewhere else later (a link
  // replaced by a real folder), and what it leads to then is not what was chosen.
  if (path.native().find('\0') != std::string::npos) return;
  std::lock_guard lock(list.mutex);
  if (auto place = leads_to(path)) {
    if (!contains(list, *place)) list.entries.push_back(*place);
  }
}

}  // namespace app::main
