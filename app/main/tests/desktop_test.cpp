/*
 * Checks two separate parts of the desktop program: the decision on a request to close the window,
 * and the driver that runs the self-test in the page. The close decision is given its clock
 * reading and the time of the last request, so no test has to wait. The self-test goes from mode
 * to function name to script, which the driver sends through callbacks that only record here.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>

#include "app/main/desktop.h"
#include "app/selftest.h"

namespace {

using app::main::CloseAction;
using app::main::decide_close;
using Clock = app::main::CloseClock;
using namespace std::chrono_literals;

TEST(CloseRequest, ABatchHoldsTheWindowOpenUntilASecondRequestWithinFiveSeconds) {
  const Clock::time_point t0{10'000s};
  std::optional<Clock::time_point> last;
  EXPECT_EQ(decide_close(false, last, t0), CloseAction::Close);
  // With no batch running the request leaves no time behind, so it cannot count as the first of
  // two.
  EXPECT_FALSE(last);
  EXPECT_EQ(decide_close(true, last, t0), CloseAction::Refuse);
  EXPECT_EQ(decide_close(true, last, t0 + 2s), CloseAction::CloseTwice);

  std::optional<Clock::time_point> again;
  EXPECT_EQ(decide_close(true, again, t0), CloseAction::Refuse);
  EXPECT_EQ(decide_close(true, again, t0 + 6s), CloseAction::Refuse);  // too late: asked again
  EXPECT_EQ(again, t0 + 6s);
  EXPECT_EQ(decide_close(true, again, t0 + 6s + 4999ms), CloseAction::CloseTwice);
  // This moment lies before the stored request, and a negative distance counts as inside the
  // window.
  EXPECT_EQ(decide_close(true, again, t0 + 1s), CloseAction::CloseTwice);  // clock went back

  std::optional<Clock::time_point> edge;
  decide_close(true, edge, t0);
  // The window is open at its end: 4999 ms closes, exactly 5 s asks again.
  EXPECT_EQ(decide_close(true, edge, t0 + 5s), CloseAction::Refuse);
}

TEST(SelfTest, ModeChoosesThePageFunction) {
  // A number counts only in its plain spelling and up to 18: "2" gives __selftest2, while "02" and
  // "19" fall back to __selftest.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "__selftest"}, {"", "__selftest"}, {"1", "__selftest"}, {"2", "__selftest2"},
      {"9", "__selftest9"}, {"10", "__selftest10"}, {"12", "__selftest12"}, {"18", "__selftest18"},
      {"19", "__selftest"}, {"02", "__selftest"}, {"x", "__selftest"}, {"123", "__selftest"}};
  for (const auto& [mode, fn] : cases) EXPECT_EQ(app::selftest::function_for(mode), fn) << mode.value_or("-");
}

TEST(SelfTest, ScriptAndTimeoutReport) {
  EXPECT_EQ(app::selftest::kTimeoutReport.size(), 55u);
  // The script looks for the page's function at most 100 times, 100 ms apart, and its flag on
  // window lets one copy start the test, so sending it repeatedly does no harm.
  EXPECT_EQ(app::selftest::start_script("__selftest3", "/a \"b\"", "/c", ""),
            "(async()=>{for(let i=0;i<100&&!window.__selftest3;i++)await new Promise(r=>setTimeout(r,100));"
            "if(!window.__selftest3||window.__dravikSelfTestStarted)return;window.__dravikSelfTestStarted=true;"
            "window.__selftest3(\"/a \\\"b\\\"\",\"/c\",\"\",\"\")})()");
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SelfTest, DriverStartsTheTestThenWritesTheTimeoutReport) {
  const std::string report = testing::TempDir() + "/selftest-driver-" + std::to_string(getpid()) + ".json";
  struct Case { const char* mode; const char* expect_fn; const char* expect_version; };
  for (const Case c : {Case{"7", "window.__selftest7(", "\"7.1.0\""}, Case{"6", "window.__selftest6(", "\"\""}}) {
    ::setenv("QUELDAR_MODE", c.mode, 1);
    ::setenv("QUELDAR_NOVA_VERSAO", "7.1.0", 1);
    std::vector<std::string> scripts;
    std::vector<int> exits;
    app::selftest::Driver d;
    d.eval_in_main = [&](const std::string& s) { scripts.push_back(s); return true; };
    d.exit = [&](int code) { exits.push_back(code); };
    // The recorded scripts never run, so no report comes and the driver lets the 200 ms of
    // report_wait pass before it writes its own.
    d.load_wait = 1ms;
    d.report_wait = 200ms;
    app::selftest::run_driver(d, "/src", "/dest", report);
    // Sent again while the page may still be loading; always the same script.
    ASSERT_EQ(scripts.size(), static_cast<std::size_t>(app::selftest::kStartAttempts));
    for (const std::string& s : scripts) EXPECT_EQ(s, scripts[0]);
    EXPECT_NE(scripts[0].find(std::string(c.expect_fn) + "\"/src\",\"/dest\"," + c.expect_version + ",\"\")"),
              std::string::npos) << scripts[0];
    EXPECT_EQ(exits, std::vector<int>{1});
    EXPECT_EQ(slurp(report), app::selftest::kTimeoutReport);
  }
  std::remove(report.c_str());
  ::unsetenv("QUELDAR_MODE");
  ::unsetenv("QUELDAR_NOVA_VERSAO");
}

}  // namespace
