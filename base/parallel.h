// The process's one data-parallel pool (oneTBB's work-stealing scheduler). Pixel kernels hand it
// index ranges -- rows, bands, tiles -- and wait until all are done. Calls may come from inside a
// pool task: the waiting thread joins in the work, so nesting never deadlocks. Results must not
// depend on how the range is split, so bodies write only the items they are given.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

#include "base/function_ref.h"

namespace base::parallel {

// Runs body(begin, end) over disjoint subranges covering [0, n), splitting down to single
// items when workers are idle. Returns when every item is done; n == 0 schedules nothing.
void for_range(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);

// Runs f(i) for every i in [0, n) on the pool.
template <class F>
void for_each(std::size_t n, F&& f) {
  for_range(n, [&f](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  });
}

// A window over items 0 .. n - 1: produce(i) runs on the pool, several items at once, and
// consume(i) runs for each produced item in index order, one call at a time (on whichever pool
// thread is free), while later items are still being produced. At most `window` items (at least
// 1) are between the start of their produce and the end of their consume, so item i may keep its
// result in slot i % window: no other item uses that slot meanwhile. When consume returns false,
// no later item is consumed and none not yet started is produced. A failure of either ends the
// run and is rethrown once the items in flight have ended.
void ordered_window(std::size_t n, std::size_t window, FunctionRef<void(std::size_t)> produce,
                    FunctionRef<bool(std::size_t)> consume);

// Tasks spawned onto the pool that all end before `wait` returns. A task that throws does not
// cut the others short: `wait` rethrows the first failure once every task has ended. The
// destructor waits too (and drops a failure nobody asked for), so tasks never outlive the
// variables they borrow.
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  void spawn(std::function<void()> task);
  void wait();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Fork-join of two pieces of work: `a` on the pool, `b` on the calling thread; returns when both
// have ended, rethrowing a's failure, else b's.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

// Worker threads the pool may use from the calling context (at least 1).
std::size_t concurrency();

}  // namespace base::parallel
