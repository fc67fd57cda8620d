#include "base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace base::parallel {

void for_range(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, 1),
      [&body](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

std::size_t concurrency() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace base::parallel
