// The one-dimensional window minimum and maximum behind the defringe step's lightness window.
#pragma once

#include <cstddef>

namespace sandrel_pipeline::optics {

// out[i] = the minimum (or, with `max`, the maximum) of in[i - radius .. i + radius] clipped to
// the row, the radius first limited to n. A NaN yields to the other operand: a window of NaNs
// gives NaN inside the row and +inf (-inf for the maximum) where it reaches past an end. Three
// comparisons a value whatever the radius; `in` and `out` may not overlap.
void min_filter(const float* in, std::size_t n, std::size_t radius, bool max, float* out);

}  // namespace sandrel_pipeline::optics
