// The desktop program assembled on the shell: the application state, the command handler, the
// window's close request (held back while a batch exports: the page asks the person, and a
// second request within 5 seconds closes anyway), the crash marker removed on a normal way out,
// and the setup hook that runs the start-up routine and, when the self-test switches are set,
// hands their folders to the page and starts the self-test driver. An installed update ends the
// loop as a normal exit and then starts the new executable in this process.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace app::main {

// What the close request does.
enum class CloseAction {
  Close,       // no batch runs
  CloseTwice,  // asked again within 5 s while a batch runs: closes, with a log line
  Refuse,      // kept open; the page is asked with `confirmar_fechar`
};

using CloseClock = std::chrono::steady_clock;

// Decides one close request; `last` is when the last one was refused and is updated on refusal.
CloseAction decide_close(bool exporting, std::optional<CloseClock::time_point>& last,
                         CloseClock::time_point now);

// The shell's callbacks.
void on_window_event(platform_shell::App& app, platform_shell::WindowEvent& event);
void on_run_event(platform_shell::App& app, const platform_shell::RunEvent& event);
base::Status setup(platform_shell::App& app);

// The context the window is built from, with the page's files.
platform_shell::Context desktop_context(platform_shell::assets::Table page);

// Builds the shell with the program's state and callbacks; does not run it.
base::Result<std::unique_ptr<platform_shell::App>> build_desktop(platform_shell::Context context);

// The arguments the program was started with, for the restart into an installed update.
void set_program_arguments(int argc, char** argv);

// The desktop mode: takes the data folder's lock, builds the application and runs its loop;
// returns the exit code. A failure to build stops the program with "erro ao iniciar o app" and
// the shell's error. When another program holds the data folder, it says "O Dravik já está
// aberto." on standard error and in a message box (when a display can be opened), and returns 0
// without having read or written anything there. Where no lock can be had at all it starts, and
// neither its start-up nor its way out removes or reports what a batch left in the folder, which
// may be another program's.
int run_desktop(platform_shell::assets::Table page);

}  // namespace app::main
