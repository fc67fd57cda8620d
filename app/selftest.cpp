/*
 * Builds the script that starts one of the page's test functions, sends it repeatedly while the
 * page may still be loading, then waits out the rest of the report time. run_driver blocks its
 * thread for the whole wait and has no way to hear that a test finished, so a finished test has to
 * end the process before the deadline.
 */
#include "app/selftest.h"

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.h"

namespace app::selftest {

std::string function_for(const std::optional<std::string>& mode) {
  if (mode) {
    const std::string& m = *mode;
    // The mode is compared as text: one digit covers 2 to 9, two digits cover 10 to 18. "12" gives
    // "__selftest12", while "07" and "19" fall back to the plain name.
    const bool one = m.size() == 1 && m[0] >= '2' && m[0] <= '9';
    const bool two = m.size() == 2 && m[0] == '1' && m[1] >= '0' && m[1] <= '8';
    if (one || two) return "__selftest" + m;
  }
  return "__selftest";
}

std::string start_script(std::string_view function, std::string_view source, std::string_view dest,
                         std::string_view version, std::string_view fourth) {
  // A JSON string is also a quoted and escaped script literal, so quotes or backslashes in a path
  // cannot end it early. Invalid UTF-8 is replaced instead of throwing. The function name goes in
  // unquoted and must be a plain identifier, as function_for returns.
  auto literal = [](std::string_view s) {
    return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  // The driver sends the script again while the page may still be loading (a script run in the
  // document before the page is thrown away with it); the page's flag lets only one start.
  return fmt::format(
      "(async()=>{{for(let i=0;i<100&&!window.{0};i++)await new Promise(r=>setTimeout(r,100));"
      "if(!window.{0}||window.__dravikSelfTestStarted)return;window.__dravikSelfTestStarted=true;"
      "window.{0}({1},{2},{3},{4})}})()",
      function, literal(source), literal(dest), literal(version), literal(fourth));
}

void run_driver(const Driver& driver, const std::string& source, const std::string& dest,
                const std::string& report_path) {
  std::this_thread::sleep_for(driver.load_wait);
  const std::optional<std::string> mode = base::env::get("QUELDAR_MODE");
  const std::string function = function_for(mode);
  std::string version;
  if (mode && (*mode == "7" || *mode == "8")) version = base::env::get("QUELDAR_NOVA_VERSAO").value_or("");
  const std::string script = start_script(function, source, dest, version);
  const auto deadline = std::chrono::steady_clock::now() + driver.report_wait;
  for (int i = 0; i < kStartAttempts && driver.eval_in_main; ++i) {
    (void)driver.eval_in_main(script);
    const auto next = std::chrono::steady_clock::now() + driver.load_wait;
    // With the default times the sendings fall at 0, 2, ... 28 s. A sending that would land on or
    // after the deadline is dropped.
    if (next >= deadline) break;
    std::this_thread::sleep_for(driver.load_wait);
  }
  std::this_thread::sleep_until(deadline);
  {
    // The inner scope closes and flushes the report before exit, which may end the process without
    // unwinding this function.
    std::ofstream out(report_path, std::ios::binary | std::ios::trunc);
    if (out) out.write(kTimeoutReport.data(), static_cast<std::streamsize>(kTimeoutReport.size()));
  }
  if (driver.exit) driver.exit(1);
}

}  // namespace app::selftest
