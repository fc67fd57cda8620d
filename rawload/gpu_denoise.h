// The graphics-card road of raw mosaic denoising: the Sandrel GPU filter set-up offered to the
// denoise driver.
#pragma once

#include "rawload/denoise.h"

namespace rawload {

// Asks the GPU set-up for a filter of the configuration (built and tested once per process).
GpuFilterOffer sandrel_gpu_filter(const Bm3dConfig& config);

}  // namespace rawload
