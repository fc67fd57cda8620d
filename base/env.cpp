/*
 * Looks up process environment variables and turns them into checked values: unusable names are
 * rejected before getenv is asked, and a count goes through the text lookup into a strict digit
 * parser.
 */
#include "base/env.h"

#include <charconv>
#include <cstdlib>

#include "base/utf8.h"

namespace base::env {

std::optional<std::string> get(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!utf8::valid(text)) return std::nullopt;
  return text;
}

bool present(std::string_view name) {
  if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string_view::npos) {
    return false;
  }
  const std::string key(name);
  return std::getenv(key.c_str()) != nullptr;
}

bool profile_requested() {
  static const bool requested = present("SANDREL_PROFILE");
  return requested;
}

std::optional<std::uint64_t> whole_number(std::string_view text) {
  // Only one plus is dropped, so "+5" gives 5 while "++5" fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), n);
  // 18446744073709551616, one past the 64-bit maximum, is all digits but ends here as out of
  // range.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::uint64_t> count(std::string_view name) {
  const auto value = get(name);
  if (!value) return std::nullopt;
  return whole_number(*value);
}

}  // namespace base::env
