// What the program does with an unexpected internal failure (a panic) and with the engines' own
// log messages. The program's panic hook logs "ERRO INTERNO (panic): <description>" and keeps the
// description with the failing thread's backtrace in `last_panic`, from which error reports are
// made, and then calls the hook that was installed before it (the default one prints to standard
// error). The engine log sink routes every record of the logging facade into the program's log,
// its message unchanged.
#pragma once

#include <optional>
#include <string>

#include "platform/os/panic.h"

namespace app::main {

struct LastPanic {
  std::string description;
  std::string backtrace;
};

// The hook body: log, record, then call `previous`.
void panic_hook(const platform_os::PanicInfo& info, const platform_os::PanicHook& previous);

// Installs `panic_hook` in front of the hook installed now, and the terminate handler that
// reports exceptions escaping everything. Later calls do nothing.
void install_panic_hook();

// Installs the engine log sink unless a sink is already installed.
void install_engine_log_sink();

// A copy of the last failure recorded by the hook; nothing before the first.
std::optional<LastPanic> last_panic();

}  // namespace app::main
