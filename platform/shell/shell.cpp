/*
 * Runs one GTK window with a WebKit view, serves its page from the built-in files and connects
 * that page to native command handlers. The builder creates everything and connects the callbacks
 * before the page loads; the loop then runs until an exit is requested. A page call goes to the
 * command handler together with a reply object that carries the answer back, while events travel
 * the other way as a call into the page. GTK and WebKit objects belong to the window's thread, and
 * other threads reach them by posting work there. Teardown releases dialogs first, then joins the
 * worker threads, then destroys the window.
 */
#include "platform/shell/shell.h"

#include <atomic>
#include <exception>
#include <list>
#include <thread>
#include <utility>

#include <fmt/core.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/thread.h"
#include "platform/shell/envelope.h"

namespace platform_shell {

namespace {

constexpr std::string_view kLogTarget = "platform_shell";
// The same name is written out in the bridge script (messageHandlers.dravik) and in the detail of
// the script-message signal in build. All three must change together, or calls from the page no
// longer arrive.
constexpr const char* kHandlerName = "dravik";

// Defined before any of the page's own scripts run. `invoke` posts one JSON text and reads the
// answer's first character: "o" resolves with the JSON after it, anything else rejects with the
// text after it as a plain string (a refusal sentence or the shell's error). Events arrive as
// two strings, the name and the payload's JSON, through a function the page cannot replace.
constexpr const char* kBridgeScript = R"js((() => {
  "use strict";
  const listeners = new Map();
  const invoke = (name, args) => {
    let message;
    try {
      message = JSON.stringify({ cmd: String(name), args: args === undefined ? null : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    const channel = window.webkit && window.webkit.messageHandlers &&
                    window.webkit.messageHandlers.dravik;
    if (!channel) return Promise.reject("command bridge unavailable");
    return channel.postMessage(message).then((answer) => {
      const text = String(answer);
      if (text.charAt(0) === "o") return JSON.parse(text.slice(1));
      throw text.slice(1);
    }, (e) => {
      throw String(e && e.message !== undefined ? e.message : e);
    });
  };
  const listen = (event, callback) => {
    const name = String(event);
    if (typeof callback !== "function") throw new TypeError("listen needs a function");
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = (payload) => callback(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const emit = (event, payload) => {
    const set = listeners.get(event);
    if (!set) return;
    const value = JSON.parse(payload);
    for (const entry of Array.from(set)) {
      try {
        entry(value);
      } catch (e) {
        // A failing listener must not keep the others from hearing the event; the page's own
        // error handler still sees the failure.
        setTimeout(() => { throw e; }, 0);
      }
    }
  };
  Object.defineProperty(window, "dravik", {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false,
  });
  Object.defineProperty(window, "__dravikEmit", {
    value: emit, writable: false, configurable: false, enumerable: false,
  });
})();)js";

// Evaluated with the event's name and payload as arguments, never spliced into the text.
constexpr const char* kEmitBody =
    "const f = window.__dravikEmit; if (typeof f === 'function') f(event, payload);";

// Stored by build before the runtime's threads exist, and atomic because any thread may ask. Until
// then it holds the id of no thread, so on_main_thread answers false.
std::atomic<std::thread::id> g_main_thread{};

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread.load(); }

using MainWork = std::move_only_function<void()>;

// GLib calls this from C code, so exceptions end here. Returning G_SOURCE_REMOVE makes the work
// run once; the object itself is deleted by free_main_work.
gboolean run_main_work(gpointer data) {
  try {
    (*static_cast<MainWork*>(data))();
  } catch (const std::exception& e) {
    base::log::error(kLogTarget, "work on the window's thread failed: {}", e.what());
  } catch (...) {
    base::log::error(kLogTarget, "work on the window's thread failed");
  }
  return G_SOURCE_REMOVE;
}

// Passed to GLib as the destroy function, so whatever the work captured is released after the run,
// and also when the work is discarded without having run.
void free_main_work(gpointer data) { delete static_cast<MainWork*>(data); }

// The window's thread keeps the default main context acquired for the application's whole
// life, so from any other thread this always queues the work there instead of running it in
// place; on the window's thread it runs at once.
void post_to_main(MainWork work) {
  // A null context means the default one. The work moves to the heap because it usually outlives
  // this call, and GLib owns it from here on.
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_work,
                             new MainWork(std::move(work)), free_main_work);
}

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null: callers
// pass the current exception from within a catch block, or a result they have tested.
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Decides whether a navigation stays inside the page. The scheme is compared without regard to
// case, the host exactly, and a port or a user part makes the address foreign: the port reads -1
// only when none is written. Null or unparsable text is foreign too.
bool is_own_url(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  const bool own = scheme != nullptr && host != nullptr &&
                   g_ascii_strcasecmp(scheme, std::string(kScheme).c_str()) == 0 &&
                   std::string_view(host) == kHost && g_uri_get_port(parsed) == -1 &&
                   g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return own;
}

// Any letter case: "xmp" becomes "*.[xX][mM][pP]".
std::string pattern_of(std::string_view extension) {
  // A character without a case pair is copied as it is, so "7z" becomes "*.7[zZ]". Characters with
  // a meaning in patterns are put in brackets to stand for themselves: "a*" becomes "*.[aA][*]".
  // Only ASCII letters get both cases.
  std::string p = "*.";
  for (char c : extension) {
    const char lo = g_ascii_tolower(c);
    const char up = g_ascii_toupper(c);
    if (lo != up) {
      p += '[';
      p += lo;
      p += up;
      p += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
      p += '[';
      p += c;
      p += ']';
    } else {
      p += c;
    }
  }
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace detail {

// One file dialog on screen together with the promise its caller waits on. Destroying an entry
// whose promise is unset breaks that promise, which DialogAnswer::wait reads as no choice. The
// entry holds its own reference to the native dialog.
struct OpenDialog {
  GtkFileChooserNative* native = nullptr;
  std::promise<std::optional<std::string>> promise;
};

guint response_signal() { return g_signal_lookup("response", GTK_TYPE_NATIVE_DIALOG); }

// What the callbacks share. App owns it through a shared pointer and posted work keeps weak ones,
// so late work finds it gone instead of using it. The pointer back to the App is cleared in the
// App's destructor, which is why callbacks test it before use.
struct Core {
  App* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GMainLoop* loop = nullptr;
  // Tells the destructor whether there is a claim on the default main context to give back; it
  // stays false when build could not get one.
  bool context_acquired = false;

  CommandHandler on_command;
  WindowEventHandler on_window_event;
  RunEventHandler on_run_event;

  bool exiting = false;
  // Set once the application is being torn down: the task runtime is gone, so commands the page
  // still sends are answered with a failure instead of being dispatched.
  bool closing = false;
  int exit_code = 0;
  // A list, because each open dialog's signal data points at its entry and that address must hold
  // while other entries come and go.
  std::list<OpenDialog> dialogs;

  void request_exit(int code);
  void close_dialogs();
  ~Core();
};

// What is needed to answer one page call from any thread. The last owner may also let go on any
// thread, so both sending and releasing are brought back to the window's thread.
struct ReplyCore {
  WebKitScriptMessageReply* reply = nullptr;  // referenced; touched on the window's thread
  JSCContext* js = nullptr;                   // referenced; touched on the window's thread
  std::atomic<bool> answered{false};

  // `kind` is 'o' (a JSON value), 'r' (a refusal) or 'e' (the shell's error).
  void send(std::shared_ptr<ReplyCore> self, char kind, std::string text) {
    // Test and set are one step, so of several answers, even from different threads at the same
    // moment, only the first gets through.
    if (answered.exchange(true)) return;
    // The captured pointer keeps the WebKit objects alive until the queued work has run, even if
    // the Reply is long gone. The kind becomes the first character: kind o with the text [1]
    // travels as o[1], which the bridge script splits again.
    post_to_main([self = std::move(self), message = kind + std::move(text)] {
      JSCValue* value = jsc_value_new_string(self->js, message.c_str());
      webkit_script_message_reply_return_value(self->reply, value);
      g_object_unref(value);
    });
  }

  ~ReplyCore() {
    // The raw pointers are copied because this object no longer exists when posted work runs.
    WebKitScriptMessageReply* r = reply;
    JSCContext* j = js;
    auto release = [r, j] {
      if (r != nullptr) webkit_script_message_reply_unref(r);
      if (j != nullptr) g_object_unref(j);
    };
    if (on_main_thread()) {
      release();
    } else {
      post_to_main(release);
    }
  }
};

// The first request wins. If exit(3) came first, a later request with 0 from on_destroy returns
// here at once and the code stays 3. The handler hears of the exit before the loop is told to
// quit.
void Core::request_exit(int code) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  if (on_run_event && app != nullptr) {
    try {
      on_run_event(*app, RunEvent{RunEventKind::ExitRequested, code});
    } catch (...) {
      base::log::error(kLogTarget, "the run-event handler failed: {}",
                       describe(std::current_exception()));
    }
  }
  if (loop != nullptr) g_main_loop_quit(loop);
}

void Core::close_dialogs() {
  // Dropping the promises answers every waiting job with "no choice".
  for (OpenDialog& d : dialogs) {
    if (d.native != nullptr) {
      // Disconnected first, so that destroying the dialog cannot call the response handler for an
      // entry that is about to vanish. Dropping the closure also frees its DialogResponse.
      g_signal_handlers_disconnect_matched(d.native, G_SIGNAL_MATCH_ID, response_signal(), 0,
                                           nullptr, nullptr, nullptr);
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d.native));
      g_object_unref(d.native);
      d.native = nullptr;
    }
  }
  dialogs.clear();
}

// The order matters. Dialogs go before the window that is their parent, and the window's handlers
// are disconnected before it is destroyed, or on_destroy would run on an object already being torn
// down. The message handler is cut off likewise, and the main context is given back last.
Core::~Core() {
  close_dialogs();
  if (window != nullptr) {
    GtkWidget* w = window;
    window = nullptr;
    view = nullptr;
    g_signal_handlers_disconnect_by_data(w, this);
    gtk_widget_destroy(w);
  }
  if (content != nullptr) {
    g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(content);
  }
  if (web_context != nullptr) g_object_unref(web_context);
  if (loop != nullptr) g_main_loop_unref(loop);
  if (context_acquired) g_main_context_release(g_main_context_default());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

std::string unknown_command_error(std::string_view command) {
  return fmt::format("command {} not found", command);
}

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    // Overwriting a reply that is still open fails its call first, since the page's promise would
    // otherwise stay pending for good.
    if (core_ && !core_->answered.load()) fail("command ended without an answer");
    core_ = std::move(other.core_);
  }
  return *this;
}

Reply::~Reply() {
  // A handler that returns or throws without answering ends here, so the page still gets a
  // rejection. A Reply without a core has nothing to answer.
  if (core_ && !core_->answered.load()) fail("command ended without an answer");
}

void Reply::resolve(std::string json) {
  if (!core_) return;
  // The page runs JSON.parse on what follows the o, so text that would not parse is turned into
  // the shell's error here.
  if (!nlohmann::json::accept(json)) {
    core_->send(core_, 'e', "the command answered with something that is not JSON");
    return;
  }
  core_->send(core_, 'o', std::move(json));
}

void Reply::refuse(std::string sentence) {
  // Kinds r and e both reject the page's promise with the plain text; only o resolves it.
  if (core_) core_->send(core_, 'r', std::move(sentence));
}

void Reply::argument_error(std::string_view command, std::string_view key,
                           std::string_view detail) {
  if (core_) core_->send(core_, 'e', argument_error_text(command, key, detail));
}

void Reply::fail(std::string text) {
  if (core_) core_->send(core_, 'e', std::move(text));
}

// An empty Reply counts as answered, as there is no call left to settle.
bool Reply::answered() const noexcept { return !core_ || core_->answered.load(); }

// Blocks until the dialog is answered, and that answer is delivered by the window's loop. Called
// on the window's thread it would stop the very loop it waits for. The future is used up by the
// call, so the answer can be taken once.
std::optional<std::string> DialogAnswer::wait() {
  try {
    return future_.get();
  } catch (const std::future_error&) {
    // The dialog went away without an answer: the same as a cancelled one.
    return std::nullopt;
  }
}

// Runs the maker on a thread of its own so that it gets a stack of kContextStackBytes. The join
// follows directly, which is why the thread may hold references to these locals. Failure to start,
// an exception and a missing value each come back as an error.
base::Result<Context> make_context(std::move_only_function<Context()> make) {
  std::optional<Context> out;
  auto thread = base::thread::spawn({.name = "contexto", .stack_size = kContextStackBytes},
                                    [&out, &make] { out.emplace(make()); });
  if (!thread) return base::propagate(std::move(thread));
  if (std::exception_ptr e = thread->join()) {
    return base::fail("cannot build the start-up context: " + describe(e));
  }
  if (!out) return base::fail("cannot build the start-up context");
  return std::move(*out);
}

// Needs no App: it initializes GTK itself and returns false when there is no display. Otherwise it
// runs its own loop and returns once the box has been closed.
bool show_message(std::string_view title, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  const std::string message(text);
  // The text goes in as an argument of "%s", so a percent sign in it is shown and not read as a
  // format.
  GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(box), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
  (void)gtk_dialog_run(GTK_DIALOG(box));
  gtk_widget_destroy(box);
  // The box leaves the screen before the caller goes on (or the process ends).
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

// ---------------------------------------------------------------------------------------------
// Signal handlers. Each runs on the window's thread; none lets an exception into GTK's C frames.

namespace {

using detail::Core;

// Answers one request of the page's scheme. Errors are sent as full responses with a status and
// the security policy; only when the App is already gone does the request end with a plain error.
void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  App* app = static_cast<Core*>(data)->app;
  if (app == nullptr) {
    GError* gone = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closing");
    webkit_uri_scheme_request_finish_error(request, gone);
    g_error_free(gone);
    return;
  }
  const Context& context = app->context();
  std::optional<std::string> path;
  if (GUri* uri =
          g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    const char* host = g_uri_get_host(uri);
    // Copied into a string, because the text belongs to the parsed address freed on the next line.
    // For another host or unreadable text the path stays unset, which leads to the 404 below.
    if (host != nullptr && std::string_view(host) == kHost) path = g_uri_get_path(uri);
    g_uri_unref(uri);
  }
  assets::Response answer;
  if (path) {
    answer =
        assets::serve(context.assets, path->empty() ? "/" : *path, context.content_security_policy);
  } else {
    answer.status = 404;
    answer.content_security_policy = context.content_security_policy;
  }
  if (answer.status != 200) {
    base::log::warning(kLogTarget, "page file not served ({}): {}", answer.status,
                       path.value_or("(another host)"));
  }
  // g_bytes_new copies the body, so the stream does not depend on the local answer once this
  // function returns.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  const char* type =
      answer.content_type.empty() ? "text/plain; charset=utf-8" : answer.content_type.c_str();
  webkit_uri_scheme_response_set_content_type(response, type);
  // Headers given here replace the response's own, so the type is repeated among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              answer.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Takes one call from the page. Returning TRUE tells WebKit that the reply will be used, possibly
// later, so references to the reply and the script context are kept. The Reply is built before the
// checks so that each refusal below reaches the page as a rejection.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  Core* core = static_cast<Core*>(data);
  if (core->app == nullptr) return FALSE;
  auto reply_core = std::make_shared<detail::ReplyCore>();
  reply_core->reply = webkit_script_message_reply_ref(reply);
  reply_core->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Invocation inv;
  inv.reply = Reply(reply_core);
  inv.app = core->app;

  if (!jsc_value_is_string(value)) {
    inv.reply.fail("malformed command call");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = envelope::read_call(text);
  // The call holds its own strings, so the C text can go before the result is looked at.
  g_free(text);
  if (!call) {
    inv.reply.fail(std::move(call).error());
    return TRUE;
  }
  inv.command = std::move(call->command);
  inv.args = std::move(call->args);

  if (core->closing) {
    inv.reply.fail(fmt::format("command {} not run: the program is closing", inv.command));
    return TRUE;
  }
  bool handled = false;
  if (core->on_command) {
    try {
      // The handler returns true for a command it has taken on, and false leads to the
      // unknown-command error. To answer later it must move the Reply out of the invocation,
      // because one left inside fails the call when the invocation is destroyed at the end of this
      // function.
      handled = core->on_command(inv);
    } catch (...) {
      base::log::error(kLogTarget, "command {} failed: {}", inv.command,
                       describe(std::current_exception()));
      inv.reply.fail(fmt::format("command {} failed", inv.command));
      return TRUE;
    }
  }
  if (!handled) inv.reply.fail(unknown_command_error(inv.command));
  return TRUE;
}

// TRUE keeps the window open. FALSE lets GTK destroy it, which leads to on_destroy and an exit
// with code 0. A handler that throws counts as no objection, so its failure cannot make the window
// impossible to close.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  Core* core = static_cast<Core*>(data);
  if (!core->on_window_event || core->app == nullptr) return FALSE;
  WindowEvent event{WindowEventKind::CloseRequested, core->app->context().window.label, false};
  try {
    core->on_window_event(*core->app, event);
  } catch (...) {
    base::log::error(kLogTarget, "the window-event handler failed: {}",
                     describe(std::current_exception()));
    return FALSE;
  }
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  Core* core = static_cast<Core*>(data);
  // Cleared before the exit request, because that request calls the application's handler, and
  // native_window, web_view and emit rely on null to know that the widgets are gone.
  core->window = nullptr;
  core->view = nullptr;
  core->request_exit(0);
}

// Each branch settles the decision and returns TRUE, so WebKit's default handling does not follow.
// Navigation is allowed only within the page's own origin, and a decision type not named here is
// refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_own_url(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        base::log::info(kLogTarget, "navigation away from the page refused");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      base::log::info(kLogTarget, "new window refused");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      // Only what the view can show; nothing is ever downloaded.
      if (webkit_response_policy_decision_is_mime_type_supported(
              WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

// window.open and links that ask for a new window: the page has exactly one window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  base::log::info(kLogTarget, "new window refused");
  return nullptr;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Each request, whatever it asks for, is denied without a question to the user.
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  // The policy above covers responses the view cannot show; a download started in any other way is
  // stopped here.
  webkit_download_cancel(download);
}

// The page's alert and confirm as native message boxes, shown without blocking the loop.
void on_message_box_response(GtkDialog* box, gint response, gpointer) {
  // The choice is only noted on the box, since the destroy handler gives the actual answer. A box
  // that disappears with its parent has no note, which reads as 0 and so as not confirmed.
  g_object_set_data(G_OBJECT(box), "dravik-confirmed",
                    GINT_TO_POINTER(response == GTK_RESPONSE_OK ? 1 : 0));
  gtk_widget_destroy(GTK_WIDGET(box));
}

// The one place where an alert or confirm is settled, however its box went away. The result must
// be set before the close, which lets the page's script go on, and the unref returns the reference
// taken in on_script_dialog.
void on_message_box_destroy(GtkWidget* box, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(
        dialog, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(box), "dravik-confirmed")) == 1);
  }
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
}

// TRUE tells WebKit that the dialog is dealt with here. Prompts and leave-page questions are
// settled at once; alerts and confirms are settled later, when their box is destroyed.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  Core* core = static_cast<Core*>(data);
  if (core->app == nullptr) return FALSE;
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    // Always agreed to, so the page cannot hold up its own unloading.
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return TRUE;  // the page gets null
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(
      core->window != nullptr ? GTK_WINDOW(core->window) : nullptr,
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(dialog));
  if (confirm) gtk_dialog_add_button(GTK_DIALOG(box), "_Cancelar", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(box), "_OK", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  gtk_window_set_title(GTK_WINDOW(box), core->app->context().window.title.c_str());
  // The reference keeps the script dialog alive after this handler returns. WebKit then waits for
  // the close in on_message_box_destroy.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_message_box_response), nullptr);
  g_signal_connect(box, "destroy", G_CALLBACK(on_message_box_destroy), dialog);
  gtk_widget_show(box);
  return TRUE;
}

// Data of one response signal. Both pointers are borrowed: the entry lives in the core's dialog
// list, and removing it also ends the signal connection that owns this object.
struct DialogResponse {
  Core* core;
  detail::OpenDialog* dialog;
};

void on_file_chooser_response(GtkNativeDialog* native, gint response, gpointer data) {
  auto* r = static_cast<DialogResponse*>(data);
  std::optional<std::string> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    // Returns an allocated string, or null when nothing is selected. The text is copied and freed
    // below.
    char* name = gtk_file_chooser_get_filename(chooser);
    // A folder dialog accepted with nothing selected chose the folder it shows.
    if (name == nullptr &&
        gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      name = gtk_file_chooser_get_current_folder(chooser);
    }
    if (name != nullptr) {
      chosen = name;
      g_free(name);
    }
  }
  // Read out now, because the data may be freed by the unref at the end.
  Core* core = r->core;
  detail::OpenDialog* dialog = r->dialog;
  // Set before the entry is erased, since erasing destroys the promise and the waiter would see no
  // choice. A cancelled dialog sets an empty value.
  dialog->promise.set_value(std::move(chosen));
  for (auto it = core->dialogs.begin(); it != core->dialogs.end(); ++it) {
    if (&*it == dialog) {
      GtkFileChooserNative* own = it->native;
      it->native = nullptr;
      core->dialogs.erase(it);
      if (own != nullptr) g_object_unref(own);  // also frees `r` through its closure
      break;
    }
  }
}

void free_dialog_response(gpointer data, GClosure*) { delete static_cast<DialogResponse*>(data); }

}  // namespace

// ---------------------------------------------------------------------------------------------

App::~App() {
  // Dialogs first: a blocking job waiting for one must be released before the pools join.
  if (core_) {
    core_->closing = true;
    // GTK may be touched only on the window's thread, so elsewhere the dialogs are left alone.
    if (on_main_thread()) core_->close_dialogs();
  }
  // Joins the worker threads while the core still exists, because jobs that are just ending may
  // still post answers or events through it.
  runtime_.reset();
  if (core_) {
    // Answers posted by the jobs that just ended still reach the page's promises, or at least
    // release what they hold.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // Callbacks that run from here on see that there is no App: a file request gets the closing
    // error and a script message is left unhandled.
    core_->app = nullptr;
    core_.reset();
    // Destroying the window can queue more work on the main context, so it is emptied a second
    // time.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
}

void App::run_on_main(std::move_only_function<void()> work) { post_to_main(std::move(work)); }

void App::emit(std::string_view event, std::string payload_json) {
  // The page parses the payload as JSON, and a GVariant string must be valid UTF-8, so both are
  // checked before anything is queued. A bad event is logged and dropped, and the caller gets no
  // sign of it.
  if (!nlohmann::json::accept(payload_json) ||
      !g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr) ||
      !g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
    base::log::error(kLogTarget, "event {} dropped: its payload is not JSON", event);
    return;
  }
  // Held weakly, so a queued event does not keep the core alive. If the core or the view is gone
  // by the time it runs, the event is dropped.
  std::weak_ptr<detail::Core> weak = core_;
  post_to_main([weak, name = std::string(event), payload = std::move(payload_json)] {
    auto core = weak.lock();
    if (!core || core->view == nullptr) return;
    // The dictionary keys become the variables event and payload that kEmitBody reads, so the
    // names must match there.
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(name.c_str()));
    g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    webkit_web_view_call_async_javascript_function(core->view, kEmitBody, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

void App::exit(int code) {
  // Works from any thread. On the window's thread the request takes effect before this function
  // returns.
  std::weak_ptr<detail::Core> weak = core_;
  post_to_main([weak, code] {
    if (auto core = weak.lock()) core->request_exit(code);
  });
}

namespace {

// Returns at once with an answer still to come, while the dialog is created on the window's
// thread. The promise travels with the posted work, so dropping that work also releases the
// waiter.
DialogAnswer open_chooser(const std::weak_ptr<detail::Core>& weak, GtkFileChooserAction action,
                          DialogOptions options) {
  std::promise<std::optional<std::string>> promise;
  DialogAnswer answer(promise.get_future());
  post_to_main([weak, action, options = std::move(options), p = std::move(promise)]() mutable {
    auto core = weak.lock();
    if (!core) return;  // the promise breaks: no choice
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        options.title.c_str(), core->window != nullptr ? GTK_WINDOW(core->window) : nullptr, action,
        "_Abrir", "_Cancelar");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // A start folder that is empty or is not an existing folder is skipped, and the chooser opens
    // where it would by default.
    if (!options.start_folder.empty() &&
        g_file_test(options.start_folder.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, options.start_folder.c_str());
    }
    for (const FileFilter& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const std::string& ext : f.extensions) {
        gtk_file_filter_add_pattern(filter, pattern_of(ext).c_str());
      }
      // The chooser takes over the new filter's floating reference, so nothing has to be freed
      // here.
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The entry is added before the signal is connected, because the signal's data needs its final
    // address.
    detail::OpenDialog& open = core->dialogs.emplace_back();
    open.native = native;
    open.promise = std::move(p);
    g_signal_connect_data(native, "response", G_CALLBACK(on_file_chooser_response),
                          new DialogResponse{core.get(), &open}, free_dialog_response,
                          GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
  return answer;
}

}  // namespace

DialogAnswer App::pick_folder(DialogOptions options) {
  return open_chooser(core_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::move(options));
}

DialogAnswer App::pick_file(DialogOptions options) {
  return open_chooser(core_, GTK_FILE_CHOOSER_ACTION_OPEN, std::move(options));
}

int App::run(RunEventHandler on_run_event) {
  core_->on_run_event = std::move(on_run_event);
  // Quitting a loop that is not yet running has no lasting effect, so an exit requested during
  // setup is known only by this flag. Without the test the loop would start and stay.
  if (!core_->exiting) g_main_loop_run(core_->loop);
  // The second of two events: ExitRequested is sent as the exit begins, Exit after the loop has
  // ended.
  if (core_->on_run_event) {
    try {
      core_->on_run_event(*this, RunEvent{RunEventKind::Exit, core_->exit_code});
    } catch (...) {
      base::log::error(kLogTarget, "the run-event handler failed: {}",
                       describe(std::current_exception()));
    }
  }
  return core_->exit_code;
}

_GtkWindow* App::native_window() const noexcept {
  return core_ && core_->window ? GTK_WINDOW(core_->window) : nullptr;
}

_WebKitWebView* App::web_view() const noexcept { return core_ ? core_->view : nullptr; }

// ---------------------------------------------------------------------------------------------

Builder& Builder::on_command(CommandHandler handler) {
  on_command_ = std::move(handler);
  return *this;
}

Builder& Builder::on_window_event(WindowEventHandler handler) {
  on_window_event_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::runtime_options(runtime::Options options) {
  runtime_options_ = options;
  return *this;
}

// Builds the whole application on the calling thread, which becomes the window's thread. The
// handlers and states are moved out of the builder, so one builder serves for one App. On an early
// return the destructors undo what was made so far.
base::Result<std::unique_ptr<App>> Builder::build(Context context) {
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("cannot open the display");
  g_main_thread.store(std::this_thread::get_id());

  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->states_ = std::move(states_);
  auto core = std::make_shared<detail::Core>();
  core->app = app.get();
  core->on_command = std::move(on_command_);
  core->on_window_event = std::move(on_window_event_);
  // Fails when another thread owns the default context. Holding it is also what makes post_to_main
  // queue work that comes from other threads.
  core->context_acquired = g_main_context_acquire(g_main_context_default()) != FALSE;
  if (!core->context_acquired) return base::fail("the main loop belongs to another thread");
  core->loop = g_main_loop_new(nullptr, FALSE);
  // Given to the App only after the context was acquired; on the failure above its destructor
  // finds no core and skips that part of the teardown.
  app->core_ = core;
  app->runtime_ = std::make_unique<runtime::Runtime>(runtime_options_);
  // The parameter was moved into the App, so everything below reads it there. An empty
  // web_data_dir gives a data manager that keeps nothing on disk; otherwise data and cache get
  // separate folders under it.
  const Context& ctx = app->context_;

  // The page's origin and its files.
  WebKitWebsiteDataManager* data =
      ctx.web_data_dir.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new(
                "base-data-directory", (ctx.web_data_dir + "/dados").c_str(),
                "base-cache-directory", (ctx.web_data_dir + "/cache").c_str(), nullptr);
  core->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(), serve_scheme,
                                         core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // The page fetches its own files; a custom scheme needs this for fetch to accept it.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(core->web_context, "download-started", G_CALLBACK(on_download_started), nullptr);

  // The command bridge.
  core->content = webkit_user_content_manager_new();
  // Injected at the start of the document, ahead of the page's scripts, and into the top frame
  // only, so embedded frames have no command bridge.
  WebKitUserScript* script =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(core->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(core->content,
                                                                         kHandlerName, nullptr);
  g_signal_connect(core->content, "script-message-with-reply-received::dravik",
                   G_CALLBACK(on_script_message), core.get());

  // The window.
  core->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(core->window);
  gtk_window_set_title(window, ctx.window.title.c_str());
  gtk_widget_set_name(core->window, ctx.window.label.c_str());
  gtk_window_set_default_size(window, ctx.window.width, ctx.window.height);
  GdkGeometry geometry{};
  geometry.min_width = ctx.window.min_width;
  geometry.min_height = ctx.window.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  // The doubled braces stand for single ones, and each colour part is two hex digits: red 18,
  // green 52 and blue 86 give #123456.
  const std::string css =
      fmt::format("window.dravik-janela {{ background-color: #{:02x}{:02x}{:02x}; }}",
                  ctx.window.background.r, ctx.window.background.g, ctx.window.background.b);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  GtkStyleContext* style = gtk_widget_get_style_context(core->window);
  gtk_style_context_add_class(style, "dravik-janela");
  gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
  g_signal_connect(core->window, "delete-event", G_CALLBACK(on_delete_event), core.get());
  g_signal_connect(core->window, "destroy", G_CALLBACK(on_destroy), core.get());

  // The web view.
  core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core->web_context,
                                            "user-content-manager", core->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(core->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // The same colour again for the view, as fractions of 1: 51 becomes 0.2. Dividing by 255.0
  // avoids an integer division, which would give 0 for anything below 255.
  const GdkRGBA background{ctx.window.background.r / 255.0, ctx.window.background.g / 255.0,
                           ctx.window.background.b / 255.0, 1.0};
  webkit_web_view_set_background_color(core->view, &background);
  g_signal_connect(core->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(core->view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(core->view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(core->view, "script-dialog", G_CALLBACK(on_script_dialog), core.get());
  // The window takes ownership of the view, so the core's pointer is only borrowed and is cleared
  // together with the window's.
  gtk_container_add(GTK_CONTAINER(core->window), GTK_WIDGET(core->view));

  // Loaded only now, when the scheme, the bridge and the policy handlers are all in place.
  webkit_web_view_load_uri(core->view, std::string(kStartUrl).c_str());
  gtk_widget_show_all(core->window);

  // The hook sees a finished App with its window shown, but the loop is not running yet. If it
  // fails or throws, the error is returned and the App is torn down again.
  if (setup_) {
    base::Status ok = [&]() -> base::Status {
      try {
        return setup_(*app);
      } catch (...) {
        return base::fail("the setup hook failed: " + describe(std::current_exception()));
      }
    }();
    if (!ok) return base::propagate(std::move(ok));
  }
  return app;
}

}  // namespace platform_shell
