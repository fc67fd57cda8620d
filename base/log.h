// The logging facade. Libraries never print: they hand records -- a level, a target naming the
// module ("sandrel_gpu::ctx") and an English or Portuguese message -- to this facade, and the
// program routes them to its one sink (the log file, a child's standard error) by installing it
// with `set_sink`. Records written before a sink exists, or after it is removed, are dropped.
// With no sink, a call costs one atomic load and the formatting variants format nothing. The
// sink is called on the logging thread, possibly from several threads at once, so it must be
// thread-safe; a record logged from inside the sink itself is dropped rather than recursing.
#pragma once

#include <atomic>
#include <functional>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace base::log {

enum class Level { Error, Warning, Info };

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Record&)>;

// Installs the sink for every later record, replacing the previous one; an empty function
// removes it. A call of the old sink that is already running finishes normally.
void set_sink(Sink sink);

namespace detail {
extern std::atomic<bool> sink_present;
}  // namespace detail

// Whether records currently go anywhere; lets callers skip building expensive messages.
inline bool enabled() noexcept { return detail::sink_present.load(std::memory_order_acquire); }

void write(Level level, std::string_view target, std::string_view message);

inline void error(std::string_view target, std::string_view message) {
  write(Level::Error, target, message);
}
inline void warning(std::string_view target, std::string_view message) {
  write(Level::Warning, target, message);
}
inline void info(std::string_view target, std::string_view message) {
  write(Level::Info, target, message);
}

// Formatting variants: the message is formatted only when a sink is installed.
template <class A0, class... Args>
void error(std::string_view target, fmt::format_string<A0, Args...> f, A0&& a0, Args&&... args) {
  if (enabled()) {
    write(Level::Error, target, fmt::format(f, std::forward<A0>(a0), std::forward<Args>(args)...));
  }
}
template <class A0, class... Args>
void warning(std::string_view target, fmt::format_string<A0, Args...> f, A0&& a0, Args&&... args) {
  if (enabled()) {
    write(Level::Warning, target,
          fmt::format(f, std::forward<A0>(a0), std::forward<Args>(args)...));
  }
}
template <class A0, class... Args>
void info(std::string_view target, fmt::format_string<A0, Args...> f, A0&& a0, Args&&... args) {
  if (enabled()) {
    write(Level::Info, target, fmt::format(f, std::forward<A0>(a0), std::forward<Args>(args)...));
  }
}

}  // namespace base::log
