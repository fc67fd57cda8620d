#include "base/result.h"

#include <string.h>

#include <fmt/core.h>

namespace base {

Error Error::from_errno(int code, std::string_view context) {
  // strerrordesc_np is thread-safe and never translated, unlike strerror.
  const char* text = strerrordesc_np(code);
  std::string description = text != nullptr ? std::string(text) : fmt::format("error {}", code);
  if (context.empty()) return Error{code, std::move(description)};
  return Error{code, fmt::format("{}: {}", context, description)};
}

}  // namespace base
