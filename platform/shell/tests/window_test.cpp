// The real window under a private X server: the page comes through the custom scheme, talks
// through the bridge, hears events, cannot leave its origin, and the window's close request,
// message boxes and file dialogs reach the program.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "platform/shell/shell.h"
#include "platform/shell/tests/harness.h"

namespace {

using nlohmann::json;
using platform_shell::App;
using platform_shell::Invocation;

constexpr const char* kRefusal =
    "Essa pasta não foi escolhida no Dravik. Escolha a pasta de importação de novo.";

// The page asks for its scenario, plays it and reports; extra commands go to `extra`.
struct Page {
  explicit Page(std::string name) : scenario(std::move(name)) {}
  std::string scenario;
  // Empty until the page reports, which lets a test tell a missing report from a null one.
  std::optional<json> report;
  // May stay unset; commands other than the two built-in ones are then unknown.
  std::function<bool(Invocation&)> extra;

  // The handler keeps a pointer to this Page, so the Page must outlive the application; the tests
  // declare it first. Returning false tells the shell that the command is not known here.
  platform_shell::CommandHandler handler() {
    return [this](Invocation& inv) {
      if (inv.command == "scenario") {
        // A reply must be JSON text, so the name is dumped with its quotes: bridge is sent as
        // "bridge".
        inv.reply.resolve(json(scenario).dump());
        return true;
      }
      if (inv.command == "report") {
        // Stored before the exit below, so the report is there once the loop has returned.
        report = json::parse(inv.args).at("what");
        inv.reply.resolve("null");
        inv.app->exit(0);
        return true;
      }
      return extra ? extra(inv) : false;
    };
  }
};

// Installs the page's handler on whatever builder it gets, so a test can add window events
// beforehand. A failed build is recorded here and gives null, which callers must check before use.
std::unique_ptr<App> build(Page& page, platform_shell::Builder builder = {}) {
  builder.on_command(page.handler());
  auto app = builder.build(shell_test::test_context());
  EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
  return app ? std::move(*app) : nullptr;
}

// Log lines of the shell, kept for the checks.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  // The sink is global and may be called from any thread that logs, hence the lock. Tests declare
  // the capture before the application so that it is still there while the application is torn
  // down.
  LogCapture() {
    base::log::set_sink([this](const base::log::Record& r) {
      std::lock_guard lock(mutex);
      lines.emplace_back(r.message);
    });
  }
  // The sink holds a pointer to this object and has to be replaced before the object goes.
  ~LogCapture() { base::log::set_sink({}); }
  // Counts lines equal to the whole text; a line that merely contains it does not count.
  int count(std::string_view text) {
    std::lock_guard lock(mutex);
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }
};

TEST(Window, PageTalksThroughTheBridge) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("bridge");
  page.extra = [](Invocation& inv) {
    if (inv.command == "echo") {
      // Sends the arguments back as received, which shows that accents, lists and null survive
      // both directions.
      inv.reply.resolve(inv.args);
    } else if (inv.command == "refuse") {
      inv.reply.refuse(kRefusal);
    } else if (inv.command == "bad_arg") {
      inv.reply.argument_error(inv.command, "quality", "invalid type: string \"80\", expected u64");
    } else if (inv.command == "later") {
      // Answered from another thread, after the handler has long returned.
      inv.app->runtime().blocking_then(
          [] { return 42; },
          [r = std::move(inv.reply)](auto v) mutable { r.resolve(std::to_string(*v)); });
    } else if (inv.command == "dropped") {
      // The task owns the reply and ends without using it. Destroying an unanswered reply must
      // still settle the page's call, with the error checked below.
      inv.app->runtime().spawn([r = std::move(inv.reply)] {});
    } else if (inv.command == "not_json") {
      inv.reply.resolve("{nope");
    } else {
      // Reached by a name that differs only in case, such as Echo: commands match exactly, and
      // false leads to the "not found" error.
      return false;
    }
    return true;
  };
  auto app = build(page);
  ASSERT_TRUE(app);
  int code = -1;
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(page.report.has_value());
  const json& r = *page.report;
  SCOPED_TRACE(r.dump(1));
  EXPECT_EQ(r["echo"]["ok"], json::parse(R"({"a":1,"s":"ação","list":[true,null]})"));
  // A call made without arguments reaches the handler as an empty object, which echo sends back.
  EXPECT_EQ(r["no_args"]["ok"], json::object());
  EXPECT_EQ(r["refuse"]["err"], kRefusal);
  EXPECT_EQ(r["refuse"]["type"], "string");
  EXPECT_EQ(r["unknown"]["err"], "command Echo not found");
  EXPECT_EQ(r["unknown"]["type"], "string");
  EXPECT_EQ(r["bad_arg"]["err"],
            "invalid args `quality` for command `bad_arg`: invalid type: string \"80\", "
            "expected u64");
  // Refused before the handler sees it: echo itself would have returned the array.
  EXPECT_EQ(r["args_array"]["err"], "invalid args for command `echo`: expected an object");
  // The number was sent as the text "42" and is a JSON number again on the page's side.
  EXPECT_EQ(r["later"]["ok"], 42);
  EXPECT_EQ(r["dropped"]["err"], "command ended without an answer");
  EXPECT_EQ(r["not_json"]["err"], "the command answered with something that is not JSON");
  EXPECT_EQ(r["inline_ran"], false) << "an inline script ran despite the policy";
  EXPECT_EQ(r["index_status"], 200);
  EXPECT_EQ(r["index_csp"], std::string(platform_shell::kContentSecurityPolicy));
  EXPECT_EQ(r["index_type"], "text/html; charset=utf-8");
  // Fetched by the page through the custom scheme; a missing file carries the policy just as the
  // index does.
  EXPECT_EQ(r["missing_status"], 404);
  EXPECT_EQ(r["missing_csp"], std::string(platform_shell::kContentSecurityPolicy));
}

TEST(Window, EventsReachListenersAsData) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("events");
  page.extra = [](Invocation& inv) {
    if (inv.command != "ready") return false;
    App* app = inv.app;
    inv.reply.resolve("null");
    // Emitting from a task thread is part of the test, and the four events must keep their order.
    app->runtime().spawn([app] {
      // The quote and bracket would end a script string if the payload were pasted into one;
      // window.pwned must stay unset.
      app->emit("tick", R"({"n":1,"t":"'); window.pwned = true; ('"})");
      app->emit("tick", "window.pwned = true");  // not JSON: never reaches the page
      // An event without a payload arrives with null.
      app->emit("bare");
      app->emit("tick", R"({"n":2})");
    });
    return true;
  };
  LogCapture log;
  auto app = build(page);
  ASSERT_TRUE(app);
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, nullptr));
  ASSERT_TRUE(page.report.has_value());
  // Each of the two valid ticks appears under both "tick" and "after_failure", and "bare" once,
  // which makes five rows. The payload that is not JSON leaves no row.
  const json want = json::parse(R"([
    ["tick", {"n":1,"t":"'); window.pwned = true; ('"}],
    ["after_failure", {"n":1,"t":"'); window.pwned = true; ('"}],
    ["bare", null],
    ["tick", {"n":2}],
    ["after_failure", {"n":2}]])");
  EXPECT_EQ((*page.report)["seen"], want);
  EXPECT_EQ((*page.report)["pwned"], false);
  // Exactly one, so the valid ticks around the bad one were not reported as dropped.
  EXPECT_EQ(log.count("event tick dropped: its payload is not JSON"), 1);
}

TEST(Window, NavigationElsewhereNewWindowsAndPermissionsAreRefused) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("navigation");
  LogCapture log;
  auto app = build(page);
  ASSERT_TRUE(app);
  // Let scripts ask for windows without a click, so the refusal seen is the shell's own and not
  // the view's pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(
      webkit_web_view_get_settings(app->web_view()), TRUE);
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, nullptr));
  ASSERT_TRUE(page.report.has_value());
  EXPECT_EQ((*page.report)["href"], "dravik://app/");
  EXPECT_EQ((*page.report)["opened"], true);
  // The view is asked as well, so the address does not rest on the page's word alone.
  EXPECT_STREQ(webkit_web_view_get_uri(app->web_view()), "dravik://app/");
  EXPECT_EQ((*page.report)["notifications"], "denied");
  // Refused navigations have just a lower bound, while the refused window must be logged exactly
  // once.
  EXPECT_GE(log.count("navigation away from the page refused"), 1);
  EXPECT_EQ(log.count("new window refused"), 1);
}

TEST(Window, HasTheConfiguredShape) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("idle");
  page.extra = [](Invocation& inv) {
    if (inv.command != "ready") return false;
    inv.reply.resolve("null");
    GtkWindow* w = inv.app->native_window();
    // Asked smaller than its minimum, the window keeps the minimum.
    gtk_window_resize(w, 300, 200);
    // The resize takes effect through the main loop, so the exit waits 300 ms before the size is
    // read after the run.
    g_timeout_add(
        300,
        [](gpointer a) -> gboolean {
          static_cast<App*>(a)->exit(0);
          return G_SOURCE_REMOVE;
        },
        inv.app);
    return true;
  };
  auto app = build(page);
  ASSERT_TRUE(app);
  GtkWindow* w = app->native_window();
  EXPECT_STREQ(gtk_window_get_title(w), "Dravik");
  EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(w)), "main");
  int dw = 0, dh = 0;
  // The configured size can be read before the loop runs; the real size is checked after it.
  gtk_window_get_default_size(w, &dw, &dh);
  EXPECT_EQ(dw, 1180);
  EXPECT_EQ(dh, 760);
  GdkRGBA bg{};
  webkit_web_view_get_background_color(app->web_view(), &bg);
  // Colour parts run from 0 to 1, so 0x17 = 23 is held as about 0.0902; scaling back needs a small
  // tolerance.
  EXPECT_NEAR(bg.red * 255, 0x17, 0.01);
  EXPECT_NEAR(bg.green * 255, 0x17, 0.01);
  EXPECT_NEAR(bg.blue * 255, 0x17, 0.01);
  EXPECT_FALSE(
      webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(app->web_view())));
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, nullptr));
  int width = 0, height = 0;
  // The window is still there after exit() has ended the loop, unlike after a close that went
  // through.
  gtk_window_get_size(w, &width, &height);
  EXPECT_GE(width, 1000);
  EXPECT_GE(height, 640);
}

TEST(Window, CloseRequestGoesToTheProgramWhichMayVeto) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("close");
  int close_requests = 0;
  std::vector<json> asked;
  // Closes from an idle callback, so that the command handler has returned before the close
  // request is raised.
  auto close_soon = [](App* app) {
    g_idle_add(
        [](gpointer a) -> gboolean {
          gtk_window_close(static_cast<App*>(a)->native_window());
          return G_SOURCE_REMOVE;
        },
        app);
  };
  // The page's "ready" causes the first close. Its veto emits an event, the page answers that with
  // "close_asked", and this causes the second close, which goes through.
  page.extra = [&](Invocation& inv) {
    if (inv.command == "ready" || inv.command == "close_asked") {
      if (inv.command == "close_asked") asked.push_back(json::parse(inv.args));
      inv.reply.resolve("null");
      close_soon(inv.app);
      return true;
    }
    return false;
  };
  platform_shell::Builder builder;
  builder.on_window_event([&](App& app, platform_shell::WindowEvent& e) {
    EXPECT_EQ(e.kind, platform_shell::WindowEventKind::CloseRequested);
    EXPECT_EQ(e.label, "main");
    ++close_requests;
    // Just the first request is refused; the second leaves prevent_close untouched and so ends the
    // run.
    if (close_requests == 1) {
      e.prevent_close = true;
      app.emit("confirmar_fechar");
    }
  });
  auto app = build(page, std::move(builder));
  ASSERT_TRUE(app);
  std::vector<std::pair<platform_shell::RunEventKind, int>> run_events;
  int code = -1;
  ASSERT_TRUE(shell_test::run_with_deadline(
      *app, 60, &code,
      [&](App&, const platform_shell::RunEvent& e) { run_events.emplace_back(e.kind, e.code); }));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(close_requests, 2);
  // One veto gives one question: the page must not be asked again for the close that was let
  // through.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], json::parse(R"({"asked":1,"payload":null})"));
  using K = platform_shell::RunEventKind;
  // A close that goes through ends the run by the same two events as an explicit exit, with code
  // 0.
  EXPECT_EQ(run_events, (std::vector<std::pair<K, int>>{{K::ExitRequested, 0}, {K::Exit, 0}}));
  // The application object outlives its window and must then give null instead of a stale pointer.
  EXPECT_EQ(app->native_window(), nullptr);
}

TEST(Window, ExitFromATaskEndsTheRunWithItsCode) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("idle");
  int window_events = 0;
  page.extra = [](Invocation& inv) {
    if (inv.command != "ready") return false;
    App* app = inv.app;
    inv.reply.resolve("null");
    // Called from a task thread, so the request has to find its way to the main loop by itself.
    app->runtime().spawn([app] { app->exit(3); });
    return true;
  };
  platform_shell::Builder builder;
  builder.on_window_event([&](App&, platform_shell::WindowEvent&) { ++window_events; });
  auto app = build(page, std::move(builder));
  ASSERT_TRUE(app);
  std::vector<platform_shell::RunEventKind> kinds;
  int code = -1;
  ASSERT_TRUE(
      shell_test::run_with_deadline(*app, 60, &code, [&](App&, const platform_shell::RunEvent& e) {
        kinds.push_back(e.kind);
        // The code is already known at the exit request, and both events carry it.
        EXPECT_EQ(e.code, 3);
      }));
  EXPECT_EQ(code, 3);
  EXPECT_EQ(window_events, 0) << "an exit is not a close request";
  EXPECT_EQ(kinds, (std::vector{platform_shell::RunEventKind::ExitRequested,
                                platform_shell::RunEventKind::Exit}));
}

// Answers every visible message box of the window in turn, recording what it said.
struct MessageBoxes {
  // Given out in order, one for each box.
  std::vector<int> responses;
  std::vector<std::string> texts;
  std::vector<std::string> titles;
  // Index of the next response. Once it reaches the end, further boxes stay unanswered and the
  // test runs into its deadline.
  std::size_t next = 0;
};

// Timer callback that answers at most one box per tick. It keeps running until the test removes
// it, which must happen before the MessageBoxes it points to goes out of scope.
gboolean answer_message_boxes(gpointer data) {
  auto* boxes = static_cast<MessageBoxes*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    // An answered box may still be visible at the next tick; without this mark it would use up a
    // second response.
    if (g_object_get_data(G_OBJECT(w), "test-answered") != nullptr) continue;
    if (boxes->next >= boxes->responses.size()) break;
    g_object_set_data(G_OBJECT(w), "test-answered", GINT_TO_POINTER(1));
    gchar* text = nullptr;
    g_object_get(w, "text", &text, nullptr);
    boxes->texts.emplace_back(text != nullptr ? text : "");
    g_free(text);
    boxes->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(w)));
    // The response can destroy the box, and the list holds no references to its widgets, so the
    // walk stops right after it.
    gtk_dialog_response(GTK_DIALOG(w), boxes->responses[boxes->next++]);
    break;
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

TEST(Window, AlertAndConfirmAreNativeMessageBoxes) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("dialogs");
  auto app = build(page);
  ASSERT_TRUE(app);
  MessageBoxes boxes;
  // Matches the order of the texts below: OK makes "first" true, the second OK closes "Pronto.",
  // and Cancel makes "second" false.
  boxes.responses = {GTK_RESPONSE_OK, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL};
  const guint id = g_timeout_add(50, answer_message_boxes, &boxes);
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, nullptr));
  g_source_remove(id);
  ASSERT_TRUE(page.report.has_value());
  EXPECT_EQ(*page.report, json::parse(R"({"first":true,"second":false,"typed":null})"));
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"Sair mesmo assim?", "Pronto.", "De novo?"}));
  EXPECT_EQ(boxes.titles, (std::vector<std::string>(3, "Dravik")));
}

// A box with no window of the program behind it, as a second start shows before it leaves.
TEST(Window, AMessageBoxOfItsOwnWaitsForItsAnswer) {
  SHELL_TEST_NEED_DISPLAY();
  MessageBoxes boxes;
  boxes.responses = {GTK_RESPONSE_OK};
  // The call below blocks until it is answered, so the timer has to be set up before it and fires
  // in the loop that runs inside it.
  const guint id = g_timeout_add(50, answer_message_boxes, &boxes);
  EXPECT_TRUE(platform_shell::show_message("Dravik", "O Dravik já está aberto."));
  g_source_remove(id);
  EXPECT_EQ(boxes.texts, (std::vector<std::string>{"O Dravik já está aberto."}));
  EXPECT_EQ(boxes.titles, (std::vector<std::string>{"Dravik"}));
}

// Drives the in-process file chooser that GtkFileChooserNative falls back to without a portal.
struct Choosers {
  std::filesystem::path folder;
  int seen = 0;
  std::vector<std::string> titles;
  std::vector<std::vector<std::string>> filters;
  // Set by the last filter looked at; a dialog without filters leaves it as it was.
  bool patterns_ok = false;
};

// Works like the message box callback, one dialog per tick, and also records the title and the
// filters that each dialog offers.
gboolean answer_choosers(gpointer data) {
  auto* c = static_cast<Choosers*>(data);
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || !gtk_widget_get_visible(w)) continue;
    if (g_object_get_data(G_OBJECT(w), "test-answered") != nullptr) continue;
    // Like a person, wait until the dialog shows its starting folder.
    char* shown = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    const bool ready = shown != nullptr;
    g_free(shown);
    // No folder yet: the dialog is left unmarked, so the next tick tries again. Accepting now
    // could give no path.
    if (!ready) break;
    g_object_set_data(G_OBJECT(w), "test-answered", GINT_TO_POINTER(1));
    c->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(w)));
    std::vector<std::string> names;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(w));
    for (GSList* f = filters; f != nullptr; f = f->next) {
      GtkFileFilter* filter = GTK_FILE_FILTER(f->data);
      names.emplace_back(gtk_file_filter_get_name(filter));
      auto matches = [filter](const char* name) {
        GtkFileFilterInfo info{};
        // A filter looks just at the fields announced here, so both the display name and the file
        // name are declared and filled.
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME |
                                                        GTK_FILE_FILTER_FILENAME);
        info.display_name = name;
        info.filename = name;
        return gtk_file_filter_filter(filter, &info) != FALSE;
      };
      // The extension matches in any case, but the dot is required: "meu.Xmp" passes and a file
      // named plain "xmp" does not.
      c->patterns_ok = matches("p.xmp") && matches("P.XMP") && matches("meu.Xmp") &&
                       !matches("p.jpg") && !matches("xmp");
    }
    // Frees the list alone; the filters still belong to the dialog.
    g_slist_free(filters);
    // A dialog without filters adds an empty list, which keeps this vector in step with the
    // titles.
    c->filters.push_back(names);
    ++c->seen;
    // The first is cancelled; the second accepts the folder it opened in.
    gtk_dialog_response(GTK_DIALOG(w), c->seen == 1 ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
    break;
  }
  g_list_free(all);
  return G_SOURCE_CONTINUE;
}

TEST(Window, FileDialogsAnswerABlockingJob) {
  SHELL_TEST_NEED_DISPLAY();
  Choosers choosers;
  choosers.folder =
      std::filesystem::temp_directory_path() / ("dravik-shell-pasta-" + std::to_string(getpid()));
  std::filesystem::create_directories(choosers.folder);
  std::ofstream(choosers.folder / "p.XMP") << "<x/>";

  Page page("idle");
  // The first value starts as "unset", so finding none later proves that the cancelled dialog
  // answered. The second starts as none and has to be filled.
  std::optional<std::string> first = "unset", second;
  page.extra = [&](Invocation& inv) {
    if (inv.command != "ready") return false;
    inv.reply.resolve("null");
    App* app = inv.app;
    // Waiting on the main thread would stop the loop that draws the dialogs, so the waits happen
    // in a blocking job. Its references stay valid because the test does not leave the run before
    // the job calls exit.
    app->runtime().post_blocking([&, app] {
      platform_shell::DialogOptions file;
      file.title = "Abrir preset";
      file.start_folder = choosers.folder.string();
      file.filters = {{"Preset do Lightroom (XMP)", {"xmp"}}};
      // Returns once the timer has answered, so the second dialog opens after the first is gone
      // and the order of the answers is fixed.
      first = app->pick_file(file).wait();
      platform_shell::DialogOptions folder;
      folder.title = "Escolha a pasta das fotos";
      folder.start_folder = choosers.folder.string();
      second = app->pick_folder(folder).wait();
      app->exit(0);
    });
    return true;
  };
  auto app = build(page);
  ASSERT_TRUE(app);
  const guint id = g_timeout_add(100, answer_choosers, &choosers);
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 90, nullptr));
  g_source_remove(id);
  EXPECT_EQ(first, std::nullopt) << "a cancelled dialog answers none";
  EXPECT_EQ(second, choosers.folder.string());
  EXPECT_EQ(choosers.titles,
            (std::vector<std::string>{"Abrir preset", "Escolha a pasta das fotos"}));
  // One list for each dialog: the file dialog offers its one filter by name.
  ASSERT_EQ(choosers.filters.size(), 2u);
  EXPECT_EQ(choosers.filters[0], std::vector<std::string>{"Preset do Lightroom (XMP)"});
  EXPECT_TRUE(choosers.patterns_ok);
  std::filesystem::remove_all(choosers.folder);
}

TEST(Window, ADialogStillOpenWhenTheAppGoesAnswersNone) {
  SHELL_TEST_NEED_DISPLAY();
  Page page("idle");
  std::promise<std::optional<std::string>> answer;
  page.extra = [&](Invocation& inv) {
    if (inv.command != "ready") return false;
    inv.reply.resolve("null");
    App* app = inv.app;
    platform_shell::DialogOptions options;
    options.title = "Escolha a pasta";
    // Shared with the job, so the pending answer lives on after this handler returns.
    auto pending = std::make_shared<platform_shell::DialogAnswer>(app->pick_folder(options));
    app->runtime().post_blocking([&answer, pending] { answer.set_value(pending->wait()); });
    // Leaves the dialog 500 ms to open. No answering timer is set in this test, so the dialog is
    // still open when the application exits.
    g_timeout_add(
        500,
        [](gpointer a) -> gboolean {
          static_cast<App*>(a)->exit(0);
          return G_SOURCE_REMOVE;
        },
        app);
    return true;
  };
  auto app = build(page);
  ASSERT_TRUE(app);
  ASSERT_TRUE(shell_test::run_with_deadline(*app, 60, nullptr));
  app.reset();  // must not hang on the job that waits for the dialog
  auto f = answer.get_future();
  // The answer must arrive through the shutdown itself; the bounded wait turns a lost one into a
  // failure instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), std::nullopt);
}

TEST(Window, ASetupFailureFailsTheBuild) {
  SHELL_TEST_NEED_DISPLAY();
  platform_shell::Builder builder;
  bool ran = false;
  // Runs during build, before any loop, with the context already readable. An error returned here
  // becomes the error of the build, with its text unchanged.
  builder.setup([&](App& app) -> base::Status {
    ran = true;
    EXPECT_EQ(app.context().identifier, "com.ostrel.dravik");
    return base::fail("pasta de dados inacessível");
  });
  auto app = builder.build(shell_test::test_context());
  EXPECT_TRUE(ran);
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "pasta de dados inacessível");
}

TEST(Window, ManagedStateIsFoundByItsType) {
  SHELL_TEST_NEED_DISPLAY();
  struct Flags {
    std::atomic<bool> exporting{false};
  };
  auto flags = std::make_shared<Flags>();
  platform_shell::Builder builder;
  builder.manage(flags);
  auto app = builder.build(shell_test::test_context());
  ASSERT_TRUE(app.has_value());
  // The same shared pointer comes back, not a copy of the state, so a flag set by one user is seen
  // by the others.
  EXPECT_EQ((*app)->state<Flags>(), flags);
  // A type that was not handed to the builder gives null.
  EXPECT_EQ((*app)->state<int>(), nullptr);
}

TEST(Window, WithoutADisplayTheBuildFails) {
  // Changes the environment of the whole process, and start_display sets DISPLAY just on its first
  // call. A window test run later in the same process would find no display, so this one belongs
  // at the end.
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  setenv("GDK_BACKEND", "x11", 1);
  auto app = platform_shell::Builder().build(shell_test::test_context());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error().message, "cannot open the display");
  // Without a display the box cannot be shown, and the call must say so instead of waiting for an
  // answer.
  EXPECT_FALSE(platform_shell::show_message("Dravik", "O Dravik já está aberto."));
}

}  // namespace
