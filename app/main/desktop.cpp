#include "app/main/desktop.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include "app/dispatch.h"
#include "app/main/given_folders.h"
#include "app/main/log.h"
#include "app/main/startup.h"
#include "app/selftest.h"
#include "app/main/state.h"
#include "app/suporte/cmd.h"
#include "app/main/version.h"
#include "app/service_settings.h"
#include "app/update.h"
#include "platform/os/process.h"
#include "base/env.h"
#include "platform/os/panic.h"

namespace app::main {

namespace shell = platform_shell;

namespace {

std::mutex g_last_close_lock;

std::vector<char*> g_arguments;
// Set by the update command when the installed version is to start once the loop has ended.
std::atomic<bool> g_restart_requested{false};
// The file the self-updater replaces, taken when it is built: after the replacement the running
// program's own link names the deleted file.
std::filesystem::path g_update_executable;
std::optional<CloseClock::time_point> g_last_close;
// How the data folder is held, set before the loop and the setup hook.
std::optional<FolderHold> g_hold;

// The commands' view of the program; filled in by the setup hook, before the loop runs and so
// before the page can call anything.
std::shared_ptr<dispatch::Host>& command_host() {
  static auto host = std::make_shared<dispatch::Host>();
  return host;
}

// The self-test driver runs on a thread of its own and may still be sending its script when the
// program ends: once the loop is ending it reaches the application no more. The lock makes the
// check and the call one step against the run event that sets the flag.
std::mutex g_driver_lock;
bool g_loop_ending = false;

void mark_loop_ending() {
  std::lock_guard hold(g_driver_lock);
  g_loop_ending = true;
}

bool eval_in_main(shell::App& app, const std::string& script) {
  std::lock_guard hold(g_driver_lock);
  if (g_loop_ending) return false;
  if (app.context().window.label != "main") return false;
  app.run_on_main([&app, script] {
    {
      std::lock_guard hold(g_driver_lock);
      if (g_loop_ending) return;
    }
    WebKitWebView* view = app.web_view();
    if (view == nullptr) return;
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  });
  return true;
}

void exit_from_driver(shell::App& app, int code) {
  std::lock_guard hold(g_driver_lock);
  if (!g_loop_ending) app.exit(code);
}

std::shared_ptr<const platform_net::update::Updater> updater_of_settings() {
  const ServiceSettings settings = service_settings();
  const auto executable = platform_os::current_executable();
  g_update_executable = settings.update_target ? *settings.update_target : executable.value_or("");
  if (g_update_executable.empty()) return nullptr;
  return update::make_updater(settings, g_update_executable, version());
}

}  // namespace

void set_program_arguments(int argc, char** argv) { g_arguments.assign(argv, argv + argc); }

CloseAction decide_close(bool exporting, std::optional<CloseClock::time_point>& last,
                         CloseClock::time_point now) {
  if (!exporting) return CloseAction::Close;
  // A clock that seems to go backwards counts as a quick second request.
  if (last && (now < *last || now - *last < std::chrono::seconds(5))) return CloseAction::CloseTwice;
  last = now;
  return CloseAction::Refuse;
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  const auto state = app.state<AppState>();
  const bool exporting = state && state->exporting->load();
  CloseAction action;
  {
    std::lock_guard hold(g_last_close_lock);
    action = decide_close(exporting, g_last_close, CloseClock::now());
  }
  switch (action) {
    case CloseAction::Close: break;
    case CloseAction::CloseTwice:
      log_line("fechar pedido duas vezes com o lote rodando: fechando");
      break;
    case CloseAction::Refuse:
      event.prevent_close = true;
      app.emit("confirmar_fechar");
      break;
  }
}

void on_run_event(shell::App&, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested && event.kind != shell::RunEventKind::Exit) return;
  mark_loop_ending();
  // A marker at the path may be another program's: only the one this program wrote is removed.
  remove_stage_file();
}

base::Status setup(shell::App& app) {
  const auto state = app.state<AppState>();
  dispatch::Host& host = *command_host();
  host.state = state.get();
  host.runtime = &app.runtime();
  host.data_dir = app_data_dir();
  host.version = app.context().version;
  shell::App* a = &app;
  host.emit = [a](std::string_view event, std::string payload) { a->emit(event, std::move(payload)); };
  host.exit = [a](int code) { a->exit(code); };
  host.pick_folder = [a](shell::DialogOptions o) { return a->pick_folder(std::move(o)); };
  host.pick_file = [a](shell::DialogOptions o) { return a->pick_file(std::move(o)); };
  host.updater = updater_of_settings();
  host.restart = [a] {
    const ServiceSettings settings = service_settings();
    if (settings.restart_hook) return settings.restart_hook();
    g_restart_requested.store(true);
    a->exit(0);
  };
  suporte_cmd::set_event_sink([a](std::string_view name, const nlohmann::json& payload) {
    a->emit(name, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });

  StartUpOptions options;
  if (g_hold) {
    if (g_hold->kind == FolderHold::Kind::Unlocked) options.unlocked_error = g_hold->error;
    options.this_machine_only = g_hold->this_machine_only;
    options.path = g_hold->path;
  }
  start_up(*state, options);

  const auto report = base::env::get("QUELDAR_SELFTEST");
  const auto source = base::env::get("QUELDAR_SRC");
  const auto dest = base::env::get("QUELDAR_DEST");
  if (report && source && dest) {
    remember_given_folder(given_folders(), *source);
    remember_given_folder(given_folders(), *dest);
    try {
      std::thread([a, report = *report, source = *source, dest = *dest] {
        selftest::Driver driver;
        driver.eval_in_main = [a](const std::string& script) { return eval_in_main(*a, script); };
        driver.exit = [a](int code) { exit_from_driver(*a, code); };
        selftest::run_driver(driver, source, dest, report);
      }).detach();
    } catch (const std::system_error& e) {
      throw platform_os::InternalError(fmt::format("cannot start the self-test driver: {}", e.what()));
    }
  }
  return {};
}

shell::Context desktop_context(shell::assets::Table page) {
  shell::Context c;
  c.identifier = std::string(kAppIdentifier);
  c.version = std::string(version());
  c.assets = std::move(page);
  c.web_data_dir = (app_data_dir() / "webview").string();
  return c;
}

base::Result<std::unique_ptr<shell::App>> build_desktop(shell::Context context) {
  shell::Builder builder;
  builder.manage(std::make_shared<AppState>())
      .on_window_event(on_window_event)
      .setup(setup)
      .on_command(dispatch::shell_handler(command_host()));
  return builder.build(std::move(context));
}

int run_desktop(shell::assets::Table page) {
  // Before anything reads or writes the data folder, the window's web data included.
  g_hold = hold_data_folder(app_data_dir());
  if (g_hold->kind == FolderHold::Kind::Elsewhere) {
    // The running program is left alone. Started from a terminal this says so there; from the
    // desktop there is none, so a message box says it too.
    std::fprintf(stderr, "%s\n", std::string(kAlreadyOpen).c_str());
    (void)shell::show_message(shell::WindowConfig{}.title, kAlreadyOpen);
    return 0;
  }
  auto context = shell::make_context([page = std::move(page)]() mutable {
    return desktop_context(std::move(page));
  });
  if (!context) {
    std::fprintf(stderr, "%s\n", context.error().message.c_str());
    return 101;
  }
  auto app = build_desktop(std::move(*context));
  if (!app) throw platform_os::InternalError(fmt::format("erro ao iniciar o app: {}", app.error().message));
  const int code = (*app)->run(on_run_event);
  if (!g_restart_requested.load()) return code;
  // Returns only when the exec failed; the installed version then starts next time.
  (void)platform_net::update::restart(g_update_executable, g_arguments);
  return code;
}

}  // namespace app::main
