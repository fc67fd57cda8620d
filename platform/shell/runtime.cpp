#include "platform/shell/runtime.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "base/log.h"
#include "base/thread.h"

namespace platform_shell::runtime {

namespace detail {

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

// Named, not anonymous: Runtime::Impl, declared in the header, holds two of them.
namespace runtime_pool {

using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

struct Pool {
  asio::io_context context;
  std::optional<Guard> guard{std::in_place, context.get_executor()};
  std::vector<base::thread::Thread> threads;

  void start(std::size_t count, std::string_view prefix) {
    for (std::size_t i = 0; i < count; ++i) {
      auto t =
          base::thread::spawn({.name = fmt::format("{}-{}", prefix, i)}, [this] { context.run(); });
      // A pool that could start fewer threads than asked still works; one that started none
      // would queue forever, which only a system out of threads can cause.
      if (!t) {
        base::log::error("platform_shell::runtime", "cannot start a {} thread: {}", prefix,
                         t.error().message);
        break;
      }
      threads.push_back(std::move(*t));
    }
  }

  void stop() {
    guard.reset();
    context.stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

}  // namespace runtime_pool

struct Runtime::Impl {
  runtime_pool::Pool tasks;
  runtime_pool::Pool blocking;
};

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  std::size_t workers = options.workers;
  if (workers == 0) workers = std::max<std::size_t>(std::thread::hardware_concurrency(), 2);
  impl_->tasks.start(workers, "tarefa");
  impl_->blocking.start(std::max<std::size_t>(options.blocking_threads, 1), "bloqueio");
}

Runtime::~Runtime() {
  // Blocking jobs hand their results to tasks, so the blocking pool ends first.
  impl_->blocking.stop();
  impl_->tasks.stop();
}

void Runtime::spawn(std::move_only_function<void()> task) {
  asio::post(impl_->tasks.context, [t = std::move(task)]() mutable {
    try {
      t();
    } catch (...) {
      base::log::error("platform_shell::runtime", "a task failed: {}",
                       detail::describe(std::current_exception()));
    }
  });
}

void Runtime::post_blocking(std::move_only_function<void()> work) {
  asio::post(impl_->blocking.context, [w = std::move(work)]() mutable {
    try {
      w();
    } catch (...) {
      base::log::error("platform_shell::runtime", "a blocking job failed: {}",
                       detail::describe(std::current_exception()));
    }
  });
}

std::size_t Runtime::workers() const noexcept { return impl_->tasks.threads.size(); }

}  // namespace platform_shell::runtime
