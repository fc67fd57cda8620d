/*
 * Runs loops, ordered pipelines and separate tasks on TBB's threads. Each blocking call returns
 * only when its work has ended, which lets tasks refer to the caller's locals. Scope and join
 * catch exceptions inside the task and rethrow them after waiting, because one that escaped into a
 * task_group would cancel tasks not yet started.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

namespace base::parallel {

void for_range(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  // TBB chooses how to split the range, so body may run several times at once, on disjoint parts.
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&body](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

void ordered_window(std::size_t n, std::size_t window, FunctionRef<void(std::size_t)> produce,
                    FunctionRef<bool(std::size_t)> consume) {
  if (n == 0) return;
  // A plain integer is enough, as only the first, serial stage touches it; stopped is atomic
  // because the parallel stage reads it too.
  std::size_t next = 0;
  std::atomic<bool> stopped{false};
  // At most `window` items are in flight, and 0 counts as 1. With a window of 3, item 3 is not
  // started until item 0 has left the last stage.
  tbb::parallel_pipeline(
      std::max<std::size_t>(window, 1),
      tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                          [&](tbb::flow_control& control) -> std::size_t {
                                            if (next == n || stopped.load(std::memory_order_relaxed)) {
                                              control.stop();
                                              return 0;
                                            }
                                            return next++;
                                          }) &
          tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                     [&](std::size_t i) {
                                                       if (!stopped.load(std::memory_order_relaxed))
                                                         produce(i);
                                                       return i;
                                                     }) &
          tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t i) {
            // If consume refuses item 5, items already in flight still pass through the stages,
            // but consume is not called for 6 or later.
            if (!stopped.load(std::memory_order_relaxed) && !consume(i))
              stopped.store(true, std::memory_order_relaxed);
          }));
}

struct Scope::State {
  tbb::task_group group;
  std::mutex mutex;
  std::exception_ptr failure;

  void keep(std::exception_ptr e) {
    const std::lock_guard lock(mutex);
    // The first failure to arrive is kept and later ones are dropped.
    if (!failure) failure = std::move(e);
  }
};

Scope::Scope() : state_(std::make_unique<State>()) {}

// Tasks hold a raw pointer to the state, so it must outlive them. A failure that wait() has not
// collected is not thrown here.
Scope::~Scope() { state_->group.wait(); }

void Scope::spawn(std::function<void()> task) {
  State* state = state_.get();
  state->group.run([state, task = std::move(task)] {
    try {
      task();
    } catch (...) {
      state->keep(std::current_exception());
    }
  });
}

void Scope::wait() {
  state_->group.wait();
  std::exception_ptr failure;
  {
    const std::lock_guard lock(state_->mutex);
    // Clearing the slot keeps a second wait() from throwing the same failure again.
    failure = std::exchange(state_->failure, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  tbb::task_group group;
  std::exception_ptr failure_a;
  std::exception_ptr failure_b;
  group.run([&] {
    try {
      a();
    } catch (...) {
      failure_a = std::current_exception();
    }
  });
  // b runs on the calling thread. Its exception is held back because a's task still refers to this
  // frame until group.wait() returns.
  try {
    b();
  } catch (...) {
    failure_b = std::current_exception();
  }
  group.wait();
  // When both fail, a's exception is the one the caller sees.
  if (failure_a) std::rethrow_exception(failure_a);
  if (failure_b) std::rethrow_exception(failure_b);
}

std::size_t concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  // Never 0: PagesAhead::map_on_pool, for one, subtracts 1 from a minimum with this count, which
  // would wrap.
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace base::parallel
