/*
 * Records internal failures for later error reports and feeds the engines' messages into the
 * program's log. The hook logs first, then stores the failure under a mutex that last_panic also
 * takes, and finally passes it on to the hook it replaced.
 */
#include "app/main/panic.h"

#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "app/main/log.h"
#include "base/log.h"

namespace app::main {

namespace {

std::mutex g_last_panic_mutex;
std::optional<LastPanic> g_last_panic;

}  // namespace

void panic_hook(const platform_os::PanicInfo& info, const platform_os::PanicHook& previous) {
  // The stack is the failing thread's, taken when the failure was raised; it is written out
  // whatever the environment says about backtraces.
  std::string backtrace = platform_os::format_backtrace(info.backtrace);
  log_line(fmt::format("ERRO INTERNO (panic): {}", info.description()));
  {
    // The lock ends with this block, so the previous hook may itself call last_panic without
    // deadlocking.
    std::lock_guard lock(g_last_panic_mutex);
    g_last_panic = LastPanic{info.description(), std::move(backtrace)};
  }
  if (previous) previous(info);
}

void install_panic_hook() {
  static std::once_flag once;
  // A second pass would take panic_hook itself as the previous hook and log each failure twice.
  std::call_once(once, [] {
    platform_os::PanicHook previous = platform_os::take_hook();
    platform_os::set_hook([previous = std::move(previous)](const platform_os::PanicInfo& info) {
      panic_hook(info, previous);
    });
    platform_os::install_terminate_handler();
  });
}

void install_engine_log_sink() {
  if (base::log::enabled()) return;
  base::log::set_sink([](const base::log::Record& record) { log_line(record.message); });
}

std::optional<LastPanic> last_panic() {
  std::lock_guard lock(g_last_panic_mutex);
  return g_last_panic;
}

}  // namespace app::main
