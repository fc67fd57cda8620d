// The desktop application shell: one GTK window hosting the program's own page in a WebKitGTK
// view. The page's files come from memory through the "dravik" URI scheme (registered as secure,
// every answer carrying the window's content security policy); the page reaches the native side
// only through `dravik.invoke(name, args)`, a promise answered by the program's command handler
// with a JSON value, a refusal sentence or the shell's own error, and hears back through
// `dravik.listen(event, callback)`, which calls `callback(payload)` for each event sent by
// `App::emit` as JSON data (never as code built from text) and returns a function that stops
// listening. The page cannot navigate elsewhere, open windows, obtain permissions or open developer
// tools; its alert and confirm become native message boxes, and the program gets native folder
// and file dialogs whose answers a blocking job can wait for. All WebKit and GTK work happens on
// the thread that built the application and runs its loop; the methods that may be called from
// other threads say so and post their work there.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "platform/shell/assets.h"
#include "platform/shell/runtime.h"

struct _GtkWindow;
struct _WebKitWebView;

namespace platform_shell {

// The policy the page's files are served with.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'";

// The page's origin: scheme and host of every file it may load.
inline constexpr std::string_view kScheme = "dravik";
inline constexpr std::string_view kHost = "app";
// The address the window opens.
inline constexpr std::string_view kStartUrl = "dravik://app/";

// Stack of the thread that builds the start-up context.
inline constexpr std::size_t kContextStackBytes = 8u << 20;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct WindowConfig {
  std::string label = "main";
  std::string title = "Dravik";
  int width = 1180;
  int height = 760;
  int min_width = 1000;
  int min_height = 640;
  Rgb background{0x17, 0x17, 0x17};
};

// What the application is built from.
struct Context {
  std::string identifier;  // "com.ostrel.dravik"
  std::string version;     // "6.0.0"
  WindowConfig window;
  assets::Table assets;
  std::string content_security_policy = std::string(kContentSecurityPolicy);
  // Where the web view keeps the page's local storage and caches; empty keeps nothing on disk.
  std::string web_data_dir;
};

// Runs `make` on a thread with an 8 MiB stack and hands back what it built. Fails when that
// thread cannot be started, or with the text of what `make` threw.
base::Result<Context> make_context(std::move_only_function<Context()> make);

// Shows `text` in a native message box of its own with one OK button, titled `title`, and waits
// until it is closed; no window of the application need exist. False, showing nothing, when no
// display can be opened. The calling thread becomes the one that runs GTK.
bool show_message(std::string_view title, std::string_view text);

class App;

namespace detail {
struct ReplyCore;
struct Core;
}  // namespace detail

// The one-shot answer to one `invoke`. The first answer counts and later ones are ignored; any
// thread may answer. A reply dropped unanswered rejects the page's promise with the shell's
// error, so the page never waits for ever on a command that lost its answer.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::shared_ptr<detail::ReplyCore> core) : core_(std::move(core)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Resolves the promise with this JSON value (text). Text that is not JSON is answered with
  // the shell's error instead.
  void resolve(std::string json);
  // Rejects the promise with this sentence, unchanged, as a plain string.
  void refuse(std::string sentence);
  // Rejects with the shell's own error for a missing or mistyped argument.
  void argument_error(std::string_view command, std::string_view key, std::string_view detail);
  // Rejects with a shell error text.
  void fail(std::string text);

  // Whether an answer was already given (or the reply is empty).
  bool answered() const noexcept;

 private:
  std::shared_ptr<detail::ReplyCore> core_;
};

// One call of `invoke` from the page.
struct Invocation {
  std::string command;
  std::string args;  // a JSON object, "{}" when the page passed none
  Reply reply;
  App* app = nullptr;
};

// The shell's own error texts, which the page gets as rejections.
std::string unknown_command_error(std::string_view command);
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view detail);

// Returns true when it handled the command (answered now or started a task that will answer);
// false for a name it does not know, which the shell answers with its unknown-command error.
using CommandHandler = std::function<bool(Invocation&)>;

enum class WindowEventKind { CloseRequested };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::CloseRequested;
  std::string label;           // the window's label
  bool prevent_close = false;  // set by the handler to keep the window open
};

using WindowEventHandler = std::function<void(App&, WindowEvent&)>;

enum class RunEventKind {
  ExitRequested,  // the last window closed, or `App::exit` was called
  Exit,           // the loop has ended; the last call before `run` returns
};

struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  int code = 0;
};

using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using SetupHook = std::function<base::Status(App&)>;

struct FileFilter {
  std::string name;                     // shown in the dialog, e.g. "Preset do Lightroom (XMP)"
  std::vector<std::string> extensions;  // without the dot; matched in any letter case
};

struct DialogOptions {
  std::string title;
  std::string start_folder;  // empty, missing or not a folder: the dialog's own choice
  std::vector<FileFilter> filters;
};

// The answer of a native dialog: the chosen path, or none when it was cancelled or went away.
class DialogAnswer {
 public:
  explicit DialogAnswer(std::future<std::optional<std::string>> f) : future_(std::move(f)) {}
  // Blocks until the dialog is answered; meant for a blocking job, never the window's thread.
  std::optional<std::string> wait();

 private:
  std::future<std::optional<std::string>> future_;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Context& context() const noexcept { return context_; }
  runtime::Runtime& runtime() noexcept { return *runtime_; }

  // The managed state of type T given to the builder; null when none was given.
  template <class T>
  std::shared_ptr<T> state() const {
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // Sends an event to the page's listeners with a JSON payload ("null" for none). Any thread.
  // A payload that is not JSON is dropped and logged. Events sent before the page has loaded
  // reach nobody, as no listener exists yet.
  void emit(std::string_view event, std::string payload_json = "null");

  // Ends the run: the run-event handler hears ExitRequested and then Exit, and `run` returns
  // `code`. Any thread. This is not a close request: the window-event handler is not asked.
  void exit(int code);

  // Native dialogs over the window. Any thread; wait for the answer on a blocking job.
  DialogAnswer pick_folder(DialogOptions options);
  DialogAnswer pick_file(DialogOptions options);

  // Runs `work` on the window's thread: at once when called there, otherwise posted to it.
  void run_on_main(std::move_only_function<void()> work);

  // Runs the window's loop until the program exits; returns the exit code. The window's thread.
  int run(RunEventHandler on_run_event = {});

  // The native window and web view, for code that drives them directly (the window's thread).
  _GtkWindow* native_window() const noexcept;
  _WebKitWebView* web_view() const noexcept;

 private:
  friend class Builder;
  App() = default;

  Context context_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::shared_ptr<detail::Core> core_;
};

class Builder {
 public:
  // Managed state, reachable by its type from every command and callback.
  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_[std::type_index(typeid(T))] = std::move(state);
    return *this;
  }
  Builder& on_command(CommandHandler handler);
  Builder& on_window_event(WindowEventHandler handler);
  // Called once the application is built, before the loop runs; its failure fails the build.
  Builder& setup(SetupHook hook);
  Builder& runtime_options(runtime::Options options);

  // Opens the display, creates the window and the page and runs the setup hook. Must be called
  // on the thread that will run the loop; fails when no display can be opened.
  base::Result<std::unique_ptr<App>> build(Context context);

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler on_command_;
  WindowEventHandler on_window_event_;
  SetupHook setup_;
  runtime::Options runtime_options_;
};

}  // namespace platform_shell
