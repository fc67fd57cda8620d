// What the window tests share: a private X server (Xvfb) for the test process, the test page
// compressed into an asset table, and a runner that builds the application, plays one scenario
// and gives up after a deadline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/assets.h"
#include "platform/shell/shell.h"

namespace shell_test {

// Starts Xvfb for this process once and points DISPLAY at it, with the environment the web view
// needs under test. Empty on success; otherwise why no display could be had.
std::string start_display();

// Brotli-compresses bytes (quality 5: enough for tests).
std::vector<std::byte> compress(std::string_view text);

// The test page as the shell is handed it: compressed at build time and embedded.
platform_shell::assets::Table test_page();

platform_shell::Context test_context();

// Skips the test when no display server can be started.
#define SHELL_TEST_NEED_DISPLAY()                                   \
  do {                                                              \
    const std::string why = ::shell_test::start_display();          \
    if (!why.empty()) GTEST_SKIP() << "no display server: " << why; \
  } while (0)

// Runs the application's loop until it exits or `seconds` pass; true when it exited in time.
bool run_with_deadline(platform_shell::App& app, int seconds, int* code,
                       platform_shell::RunEventHandler on_run = {});

}  // namespace shell_test
