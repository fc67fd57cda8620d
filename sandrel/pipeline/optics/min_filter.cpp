#include "sandrel/pipeline/optics/min_filter.h"

#include <cmath>
#include <limits>
#include <vector>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::optics {
namespace {

template <bool Max>
float pick(float a, float b) {
  if constexpr (Max) {
    return max_skip_nan(a, b);
  } else {
    return min_skip_nan(a, b);
  }
}

// Blocks of 2r + 1 over the row padded by r neutral values each side: a running value from each
// block's start and one from each block's end; a window [i, i + 2r] of the padded row spans at
// most two blocks, so it is the end-run at i joined with the start-run at i + 2r.
template <bool Max>
void run(const float* in, std::size_t n, std::size_t r, float* out) {
  const float pad = Max ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
  const std::size_t len = n + 2 * r;
  const std::size_t block = 2 * r + 1;
  auto padded = [&](std::size_t i) { return i < r || i >= r + n ? pad : in[i - r]; };
  std::vector<float> forward(len);
  std::vector<float> backward(len);
  for (std::size_t i = 0; i < len; ++i) {
    forward[i] = i % block == 0 ? padded(i) : pick<Max>(forward[i - 1], padded(i));
  }
  for (std::size_t i = len; i-- > 0;) {
    const bool block_end = i % block == block - 1 || i == len - 1;
    backward[i] = block_end ? padded(i) : pick<Max>(backward[i + 1], padded(i));
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = pick<Max>(backward[i], forward[i + 2 * r]);
}

}  // namespace

void min_filter(const float* in, std::size_t n, std::size_t radius, bool max, float* out) {
  if (n == 0) return;
  const std::size_t r = radius < n ? radius : n;
  if (max) {
    run<true>(in, n, r, out);
  } else {
    run<false>(in, n, r, out);
  }
}

}  // namespace sandrel_pipeline::optics
