// The native side of the page's own end-to-end self tests. Started only when the self-test
// switches are set, the driver picks the page's test function from QUELDAR_MODE, starts it in
// the main window with the self-test folders, and stands watch: a test reports through the
// `selftest_report` command, which ends the program; if the page has not done so in time the
// driver writes a failure report itself and ends the program with exit code 1.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::selftest {

// Exactly these 55 bytes, no line end.
inline constexpr std::string_view kTimeoutReport =
    R"({"ok":false,"errors":["sem resposta da tela em 150 s"]})";

// "__selftest" for an absent, empty or unknown mode (also "1"); "__selftest2" .. "__selftest18".
std::string function_for(const std::optional<std::string>& mode);

// How many times the driver sends the start script, `load_wait` apart: a page that loads late
// under load still gets it; the page starts its test once.
inline constexpr int kStartAttempts = 15;

// Waits up to 10 s for `function` to exist on the page, then calls it with the four texts,
// unless a test was already started in that page.
std::string start_script(std::string_view function, std::string_view source, std::string_view dest,
                         std::string_view version, std::string_view fourth = "");

struct Driver {
  // Evaluates a script in the window labelled "main"; false when there is no such window.
  std::function<bool(const std::string& script)> eval_in_main;
  std::function<void(int code)> exit;
  std::chrono::milliseconds load_wait = std::chrono::seconds(2);
  std::chrono::milliseconds report_wait = std::chrono::seconds(150);
};

// The driver's whole run: it sends the start script, and ends by asking the program to exit
// with code 1 once the report wait (counted from the first sending) is over.
void run_driver(const Driver& driver, const std::string& source, const std::string& dest,
                const std::string& report_path);

}  // namespace app::selftest
