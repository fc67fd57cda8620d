// The Gaussian tap list behind the exact Gaussian blur on the CPU and the GPU: both take this
// list and sum it from offset -r to +r, so the two blurs agree.
#pragma once

#include <vector>

namespace sandrel_raster::blur {

// 2r + 1 normalised taps for offsets -r..r, r = ceil(3 sigma). Sigma is clamped to 0.05..64
// (NaN counts as 0.05), so r lies between 1 and 192.
std::vector<float> taps(float sigma);

}  // namespace sandrel_raster::blur
