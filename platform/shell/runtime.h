// The asynchronous runtime behind the page's commands. Commands that must not hold up the window
// run as tasks on a few worker threads; their heavy or waiting parts (reading a folder, decoding
// photos, waiting for a dialog) go to a separate, larger pool of blocking threads, so a task that
// waits never starves the others. The window's own loop stays on the main thread and is not part
// of this. A task or blocking job that throws does not take its thread down: a task's failure is
// logged, a blocking job's failure comes back to its waiter as a `Panic` value that the command
// turns into its refusal.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace platform_shell::runtime {

// An unexpected failure of a blocking job: the text of what it threw.
struct Panic {
  std::string message;
};

template <class T>
using Joined = std::expected<T, Panic>;

namespace detail {

std::string describe(std::exception_ptr e);

template <class F>
auto run_caught(F& work) -> Joined<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      work();
      return {};
    } else {
      return work();
    }
  } catch (...) {
    return std::unexpected(Panic{describe(std::current_exception())});
  }
}

}  // namespace detail

// The outcome of a blocking job that someone waits for.
template <class T>
class Pending {
 public:
  explicit Pending(std::future<Joined<T>> f) : future_(std::move(f)) {}

  // Blocks until the job has run. A job dropped unrun (the runtime stopped) is a Panic too.
  Joined<T> wait() {
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return std::unexpected(Panic{"the runtime stopped before the job ran"});
    }
  }

 private:
  std::future<Joined<T>> future_;
};

struct Options {
  // Task threads; 0 takes the processor count (at least 2).
  std::size_t workers = 0;
  // Blocking threads, started up front; jobs beyond them queue.
  std::size_t blocking_threads = 64;
};

class Runtime {
 public:
  explicit Runtime(Options options = {});
  // Stops both pools: jobs not yet started are dropped (their promises break), running ones are
  // waited for.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on a task thread.
  void spawn(std::move_only_function<void()> task);

  // Runs `work` on a blocking thread; the caller may wait for its result.
  template <class F>
  auto blocking(F work) -> Pending<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::promise<Joined<R>> promise;
    std::future<Joined<R>> future = promise.get_future();
    post_blocking([p = std::move(promise), w = std::move(work)]() mutable {
      p.set_value(detail::run_caught(w));
    });
    return Pending<R>(std::move(future));
  }

  // Runs `work` on a blocking thread, then `then(Joined<result>)` as a task: the way a task
  // hands its heavy part to the pool without holding a task thread while it waits.
  template <class F, class Then>
  void blocking_then(F work, Then then) {
    post_blocking([this, w = std::move(work), t = std::move(then)]() mutable {
      auto result = detail::run_caught(w);
      spawn([t = std::move(t), r = std::move(result)]() mutable { t(std::move(r)); });
    });
  }

  // Runs `work` on a blocking thread, waited for by nobody; a failure is logged.
  void post_blocking(std::move_only_function<void()> work);

  std::size_t workers() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform_shell::runtime
