// Environment switches. `get` reads a variable as it stands now; a value that is not valid UTF-8
// counts as absent, so a switch never acts on bytes it cannot show in a log line. Switches are
// read once per process and cached, except where a caller must see changes: declare a `Cached`
// for the switch at namespace scope (constinit, no start-up cost) or as a function-local static;
// the first `get` reads the environment, every later call returns that first reading. The
// program never sets variables after start-up, which keeps concurrent reads safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base::env {

// The variable's value, or nothing when it is unset, its value is not valid UTF-8, or the name is
// not a usable variable name (empty, or holding '=' or a NUL byte). An empty value is a value.
std::optional<std::string> get(std::string_view name);

class Cached {
 public:
  // `name` must outlive the object; a string literal does.
  explicit constexpr Cached(std::string_view name) noexcept : name_(name) {}
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;

  // The first reading of the variable in this process; safe to call from any thread.
  const std::optional<std::string>& get() const {
    std::call_once(once_, [this] { value_ = env::get(name_); });
    return value_;
  }

  std::string_view name() const noexcept { return name_; }

 private:
  std::string_view name_;
  mutable std::once_flag once_;
  mutable std::optional<std::string> value_;
};

// Whether the variable is set at all, now: any value counts, an empty one or one that is not
// UTF-8 too. For switches whose mere presence turns something on.
bool present(std::string_view name);

// `SANDREL_PROFILE` present (any value), read once per process: the stage-timing lines of the
// develop render are printed under it.
bool profile_requested();

// A count written in a switch: decimal digits with an optional leading "+" and nothing else,
// within 64 bits; anything else (a sign alone, a minus, letters, spaces) is none.
std::optional<std::uint64_t> whole_number(std::string_view text);

// The variable read now as a `whole_number`; none when it is unset or not such a count.
std::optional<std::uint64_t> count(std::string_view name);

}  // namespace base::env
