/*
 * Follows an internal failure from its throw through `report_panic` into the log file, the
 * `last_panic` record and the hook that was set before. The last two tests do the same for engine
 * messages, which reach the same file through a sink. Hooks, sinks and the log path are
 * process-wide, so the order of calls matters: whatever a test sets up as "already there" has to
 * come before the matching install call.
 */
#include "app/main/panic.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <string>
#include <thread>
#include <vector>

#include "app/main/log.h"
#include "app/tests/temp_home.h"
#include "base/log.h"
#include "platform/os/panic.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

class PanicHook : public app_test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
    log_ = data_ / "dravik.log";
    // A second, different path is refused, so no path may have been set yet; a failure here also
    // skips the test body.
    ASSERT_TRUE(app::main::set_log_path(log_));
  }
  fs::path log_;
};

// Raises one internal failure and hands it to the boundary; answers the raise line.
unsigned fail_with(const std::string& message) {
  unsigned line = 0;
  try {
    line = __LINE__ + 1;
    throw platform_os::InternalError(message);
  } catch (...) {
    platform_os::report_panic(std::current_exception());
  }
  return line;
}

TEST_F(PanicHook, LogsRecordsTheLastFailureAndCallsThePreviousHookLast) {
  std::vector<std::string> previous_saw;
  platform_os::set_hook([&](const platform_os::PanicInfo& info) {
    // By the time the previous hook runs, the record already holds this failure.
    auto record = app::main::last_panic();
    previous_saw.push_back(record ? record->description : "(nada)");
    EXPECT_EQ(record ? record->description : "", info.description());
  });
  EXPECT_FALSE(app::main::last_panic().has_value());
  app::main::install_panic_hook();

  const unsigned first = fail_with("primeira falha");
  const unsigned second = fail_with("segunda falha");

  const std::string where = "app/main/tests/panic_test.cpp:";
  auto record = app::main::last_panic();
  ASSERT_TRUE(record.has_value());
  // The closing colon ends the line number, so 44 cannot pass for 441; a column follows it.
  EXPECT_THAT(record->description, testing::StartsWith(where + std::to_string(second) + ":"));
  EXPECT_THAT(record->description, testing::EndsWith(": segunda falha"));
  EXPECT_THAT(record->backtrace, testing::StartsWith("   0: "));
  ASSERT_EQ(previous_saw.size(), 2u);
  EXPECT_THAT(previous_saw[0], HasSubstr("primeira falha"));

  const std::string log = slurp(log_);
  EXPECT_THAT(log, HasSubstr(" UTC | ERRO INTERNO (panic): " + where + std::to_string(first)));
  EXPECT_THAT(log, HasSubstr(":" + std::string(" primeira falha\n")));
  EXPECT_THAT(log, HasSubstr(" UTC | ERRO INTERNO (panic): " + where + std::to_string(second)));
  EXPECT_THAT(log, HasSubstr(": segunda falha\n"));
}

// The hook and the thread exist only in the child process of `EXPECT_DEATH`, so the parent can
// check the logging only through the file.
TEST_F(PanicHook, AFailureEscapingEverythingIsLoggedBeforeTheAbort) {
  EXPECT_DEATH(
      {
        app::main::install_panic_hook();
        std::thread([] { throw platform_os::InternalError("sem dono"); }).join();
      },
      "panic at app/main/tests/panic_test.cpp:[0-9]+:[0-9]+: sem dono");
  EXPECT_THAT(slurp(log_), HasSubstr(" UTC | ERRO INTERNO (panic): app/main/tests/panic_test.cpp:"));
  EXPECT_THAT(slurp(log_), HasSubstr(": sem dono\n"));
}

TEST_F(PanicHook, EngineMessagesReachTheLogUnchanged) {
  app::main::install_engine_log_sink();
  base::log::warning("sandrel_gpu::ctx", "placa de vídeo: sem adaptador | motivo");
  // The text follows the stamp directly, with neither level nor target between them.
  EXPECT_THAT(slurp(log_), testing::EndsWith(" UTC | placa de vídeo: sem adaptador | motivo\n"));
}

TEST_F(PanicHook, AnEngineSinkAlreadyInstalledIsKept) {
  std::vector<std::string> taken;
  base::log::set_sink([&](const base::log::Record& r) { taken.emplace_back(r.message); });
  app::main::install_engine_log_sink();
  base::log::info("engine", "para o primeiro");
  EXPECT_EQ(taken, std::vector<std::string>{"para o primeiro"});
  EXPECT_FALSE(fs::exists(log_));
  // Replaces the lambda before `taken`, which it holds by reference, is destroyed.
  base::log::set_sink({});
}

}  // namespace
