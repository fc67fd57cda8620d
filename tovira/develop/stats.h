// Order statistics of sample lists used by the render plans.
#pragma once

#include <vector>

namespace tovira_develop::stats {

// The sample at rank n * 0.995 (capped at n - 1) in the IEEE total order of floats, at least
// 0.05 (also for NaN); 1.0 for an empty list. The samples are reordered.
float quantile_995(std::vector<float> samples);

}  // namespace tovira_develop::stats
