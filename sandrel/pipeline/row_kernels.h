// The element-wise row kernels: each destination element is a short formula of the same-index
// elements of its inputs. The operation that needs one allocates the destination (inputs of the
// destination's size) and runs it; every kernel returns when all rows are written.
#pragma once

#include <array>
#include <optional>

#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;

// In place: c = M c when a matrix is given (each output channel summed left to right), then
// every channel max(c g, 0), a NaN becoming 0.
void wb_gain_rows(Rgb32f& image, const std::optional<std::array<float, 9>>& matrix, float gain);

namespace local {

// Chromaticity before its blur: (R, G, B) / max(Y, 1e-6), a NaN luminance dividing by 1e-6.
void chroma_plane_rows(Rgb32f& dst, const Rgb32f& src);

}  // namespace local

namespace upright {

// Every channel max(v, 0), NaN becoming 0.
void clamp_rgb_rows(Rgb32f& dst, const Rgb32f& src);

// pow(min(max(v, 0) / scale, 1.5), 1 / 2.4); NaN reads as 0.
void tone_plane_rows(Plane32f& dst, const Plane32f& src, float scale);

}  // namespace upright

namespace masks {

// In place: logit to probability, 1 / (exp(-v) + 1).
void eval_component_rows_a(Plane32f& plane);

// g * g, and g * p, for the cross guided filter's means.
void guided_cross_square_rows(Plane32f& dst, const Plane32f& guide);
void guided_cross_product_rows(Plane32f& dst, const Plane32f& guide, const Plane32f& input);

// The union of two planes: the larger value, a NaN yielding to the other.
void eval_mask_rows_a(Plane32f& dst, const Plane32f& a, const Plane32f& b);

}  // namespace masks
}  // namespace sandrel_pipeline
