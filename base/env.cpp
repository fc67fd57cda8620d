#include "base/env.h"

#include <cstdlib>

#include "base/utf8.h"

namespace base::env {

std::optional<std::string> get(std::string_view name) {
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

}  // namespace base::env
