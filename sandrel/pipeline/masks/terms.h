// The masks' adjustment terms summed at one pixel, as the finish applies them.
#pragma once

#include <span>

#include "sandrel/pipeline/masks/records.h"

namespace sandrel_pipeline::masks {

// The first 17 words summed over the masks weighted by their plane values at the pixel
// (`alphas`, parallel to `terms`); the tint words from the last mask whose tint is on, its amount
// scaled by that mask's plane value. A mask whose value is not above 0 adds nothing.
MaskTerms sum_terms(std::span<const MaskTerms> terms, std::span<const float> alphas);

}  // namespace sandrel_pipeline::masks
