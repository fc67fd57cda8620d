// A command host for tests: the real task runtime, a fresh data home, one photo folder handed to
// the page, and every answer, exit request and started program recorded.
#pragma once

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatch.h"
#include "app/main/given_folders.h"
#include "app/main/log.h"
#include "app/main/opener.h"
#include "app/tests/temp_home.h"

namespace app_test {

struct Answered {
  bool handled = false;
  bool answered = false;
  bool on_caller_thread = false;
  app::dispatch::Answer answer;
};

class CommandHost : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(data_);
    app::main::set_log_path(data_ / "dravik.log");
    photos_ = (root_ / "fotos").string();
    fs::create_directories(photos_);
    for (const char* name : {"a.jpg", "b.JPG", "b.nef", "c.arw"}) write(fs::path(photos_) / name, "x");
    app::main::remember_given_folder(app::main::given_folders(), photos_);
    host_.state = &state_;
    host_.runtime = &runtime_;
    host_.data_dir = data_;
    host_.version = "6.0.0";
    host_.exit = [this](int code) {
      std::lock_guard hold(lock_);
      exits_.push_back(code);
    };
    // Stand-ins for the build's settings; the program's own build leaves them empty until the
    // maker's addresses are set.
    app::main::set_site_prefixes({"https://orvane.com.br/", "https://www.orvane.com.br/"});
    app::main::set_launcher([this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      std::lock_guard hold(lock_);
      launched_.push_back(argv);
      return {};
    });
  }
  void TearDown() override {
    app::main::set_launcher({});
    TempHome::TearDown();
  }

  static void write(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }

  Answered call(const std::string& name, const std::string& args = "{}") {
    auto done = std::make_shared<std::promise<std::pair<app::dispatch::Answer, std::thread::id>>>();
    auto future = done->get_future();
    Answered out;
    out.handled = app::dispatch::dispatch(host_, name, args, [done](app::dispatch::Answer a) {
      done->set_value({std::move(a), std::this_thread::get_id()});
    });
    if (!out.handled) return out;
    // A command answers once its work is done, however long a loaded machine takes; a command
    // that never answers is stopped by the test run's own time limit.
    if (future.wait_for(std::chrono::minutes(8)) != std::future_status::ready) return out;
    auto [answer, thread] = future.get();
    out.answered = true;
    out.answer = std::move(answer);
    out.on_caller_thread = thread == std::this_thread::get_id();
    return out;
  }

  std::vector<std::string> log_lines() { return lines_of(slurp(data_ / "dravik.log")); }

  app::main::AppState state_;
  app::dispatch::Host host_;
  std::string photos_;
  std::mutex lock_;
  std::vector<int> exits_;
  std::vector<std::vector<std::string>> launched_;
  // Last, so it stops (waiting for running tasks) before anything they use goes away.
  platform_shell::runtime::Runtime runtime_{platform_shell::runtime::Options{2, 4}};
};

}  // namespace app_test
