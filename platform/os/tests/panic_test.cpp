/*
 * Checks what a panic report holds: message, source position and backtrace, for the program's own
 * InternalError and for a standard library exception. Most tests install `record` as the hook,
 * raise something, pass the current exception to report_panic and inspect what landed in g_seen.
 * The last one lets an exception escape a thread and reads the report from the dying process's
 * standard error.
 */
#include "platform/os/panic.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Outside the anonymous namespace so the dynamic symbol table names it in the backtrace.
[[gnu::noinline]] void raise_in_named_function() {
  throw platform_os::InternalError("dentro da função");
}

namespace {

// Filled by `record` and emptied nowhere, so the checks for exactly one entry need each test to
// run in a process of its own.
std::vector<platform_os::PanicInfo> g_seen;

void record(const platform_os::PanicInfo& info) { g_seen.push_back(info); }

TEST(Panic, InternalErrorKeepsItsRaiseLocationAndStack) {
  platform_os::set_hook(record);
  unsigned raise_line = 0;
  try {
    // Must stay directly above the throw, since it names the line after itself.
    raise_line = __LINE__ + 1;
    throw platform_os::InternalError("estado impossível");
  } catch (...) {
    platform_os::report_panic(std::current_exception());
  }
  ASSERT_EQ(g_seen.size(), 1u);
  const auto& info = g_seen[0];
  EXPECT_EQ(info.message, "estado impossível");
  // Source paths read relative to the repository.
  EXPECT_EQ(info.file, "platform/os/tests/panic_test.cpp");
  EXPECT_EQ(info.line, raise_line);
  // rfind with position 0 looks for the text only at the start, so a result of 0 means the
  // description begins with file and line.
  EXPECT_EQ(info.description().rfind("platform/os/tests/panic_test.cpp:" +
                                         std::to_string(raise_line) + ":", 0),
            0u);
  EXPECT_FALSE(info.backtrace.frames.empty());
  EXPECT_FALSE(platform_os::format_backtrace(info.backtrace).empty());
}

TEST(Panic, BacktraceStartsAtTheRaiseSite) {
  try {
    raise_in_named_function();
    ADD_FAILURE() << "nothing was raised";
  } catch (const platform_os::InternalError& e) {
    const std::string text = platform_os::format_backtrace(e.backtrace());
    // The first line is the innermost frame shown; it must be the function that threw, not the
    // machinery that captured the stack.
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("raise_in_named_function()"), std::string::npos) << text;
  }
}

TEST(Panic, LibraryExceptionCarriesTheBoundary) {
  platform_os::set_hook(record);
  unsigned boundary_line = 0;
  try {
    (void)std::vector<int>{}.at(3);
  } catch (...) {
    // An exception from vector::at carries no source position, so the report is expected to give
    // the line of the report_panic call instead. This assignment must stay right above it.
    boundary_line = __LINE__ + 1;
    platform_os::report_panic(std::current_exception());
  }
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].line, boundary_line);
  EXPECT_NE(g_seen[0].message.find("vector"), std::string::npos);
  EXPECT_FALSE(g_seen[0].backtrace.frames.empty());
}

TEST(Panic, TakeHookHandsBackTheInstalledOneOrTheDefault) {
  platform_os::set_hook(record);
  auto taken = platform_os::take_hook();
  // Calling the returned hook by hand adds one entry to g_seen, which shows it is `record`.
  taken(platform_os::PanicInfo{"x", "f", 1, 2, {}});
  EXPECT_EQ(g_seen.size(), 1u);
  auto fallback = platform_os::take_hook();  // nothing installed any more: the default
  ASSERT_TRUE(static_cast<bool>(fallback));
  testing::internal::CaptureStderr();
  fallback(platform_os::PanicInfo{"mensagem", "f.cpp", 3, 4, {}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "panic at f.cpp:3:4: mensagem\n");
}

TEST(PanicDeathTest, EscapedExceptionIsReportedBeforeTheAbort) {
  // The statement runs in a child process, so the hook and terminate handler set there do not
  // reach the other tests.
  EXPECT_DEATH(
      {
        platform_os::set_hook(platform_os::default_hook);
        platform_os::install_terminate_handler();
        std::thread([] { throw platform_os::InternalError("fugiu da thread"); }).join();
      },
      "panic at platform/os/tests/panic_test.cpp:[0-9]+:[0-9]+: fugiu da thread");
}

}  // namespace
