// tovira/raw/parallel_collect.h -- running n fallible tasks on the shared pool and gathering
// their results in index order. The early-stop form keeps the first error any task records,
// lets no further task start its work once one has, and returns that error; the ordered form
// runs every task and returns the error of the lowest failing index.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "base/parallel.h"
#include "tovira/raw/error.h"

namespace tovira_raw {

// f(i) -> RawResult<T>.
template <class T, class F>
RawResult<std::vector<T>> collect_early_stop(std::size_t n, F&& f) {
  std::vector<std::optional<T>> slots(n);
  std::atomic<bool> stop = false;
  std::mutex lock;
  std::optional<RawError> first;
  base::parallel::for_each(n, [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    RawResult<T> r = f(i);
    if (r) {
      slots[i] = std::move(*r);
      return;
    }
    std::lock_guard guard(lock);
    if (!first) first = std::move(r).error();
    stop = true;
  });
  if (first) return std::unexpected(std::move(*first));
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

template <class T, class F>
RawResult<std::vector<T>> collect_ordered(std::size_t n, F&& f) {
  std::vector<std::optional<RawResult<T>>> slots(n);
  base::parallel::for_each(n, [&](std::size_t i) { slots[i] = f(i); });
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) {
    if (!*s) return std::unexpected(std::move(*s).error());
    out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace tovira_raw
