// The one way the pipeline's row kernels run: the destination is cut into rows of a fixed
// length, each row is handed to the body with its index, and the rows are spread over the
// shared pool. A body reads only shared inputs and writes only its own row, so results never
// depend on how the rows were spread.
#pragma once

#include <cstddef>
#include <span>

#include "base/parallel.h"

namespace sandrel_pipeline {

// Runs body(row, y) for every row of `dst` (rows of `row_length` elements; a shorter tail counts
// as one more row). An empty destination runs nothing.
template <class T, class Body>
void run_rows(std::span<T> dst, std::size_t row_length, Body&& body) {
  if (dst.empty() || row_length == 0) return;
  const std::size_t rows = (dst.size() + row_length - 1) / row_length;
  base::parallel::for_range(rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t y = begin; y < end; ++y) {
      const std::size_t first = y * row_length;
      const std::size_t len = std::min(row_length, dst.size() - first);
      body(dst.subspan(first, len), y);
    }
  });
}

// The larger and smaller of two values where a NaN operand yields to the other.
inline float max_skip_nan(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}
inline float min_skip_nan(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

// (3 - 2t) t^2 of t clamped to 0..1; NaN stays NaN.
inline float smooth01(float t) {
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return (3.0f - 2.0f * t) * (t * t);
}

// Rec.2020 luminance summed in the pipeline's order.
inline float luma_2020(float r, float g, float b) { return (0.2627f * r + 0.678f * g) + 0.0593f * b; }

}  // namespace sandrel_pipeline
