// Layers for the local adjustments: which smoothed copies of the log-luminance plane a render
// needs and how wide each is (the layer plan), the edge-aware self-guided smoothing that makes
// them, and the median pre-filters of the base layer. Every function reads its inputs and
// returns new planes.
#pragma once

#include <cstdint>
#include <utility>

#include "sandrel/raster/image.h"
#include "tovira/develop/settings.h"

namespace tovira_develop::local {

using sandrel_raster::Plane32f;

struct LayerSpec {
  std::uint32_t enabled = 0;
  float radius = 0.0f;  // render pixels; meaningful only when enabled
  friend bool operator==(const LayerSpec&, const LayerSpec&) = default;
};

struct LayerPlan {
  LayerSpec base;     // highlights and shadows
  LayerSpec clarity;
  LayerSpec texture;  // also local noise, defringe, and sharpening before process version 3
  LayerSpec sharpen;  // sharpening from process version 3 on
  LayerSpec dehaze;
  LayerSpec moire;    // local moire and local noise reduction
  std::uint64_t median_radius = 0;  // the base layer's median pre-filter; 0 for none
  friend bool operator==(const LayerPlan&, const LayerPlan&) = default;
};

// long_side: the whole photo's long side in render pixels; full_side: the same at full
// resolution. cap limits the base layer's radius to 24.
LayerPlan layer_plan(const KernelSettings& settings, double long_side, double full_side, bool cap);

// The self-guided filter's coefficients (A, B) of the plane, local means by the box Gaussian of
// sigma radius; eps > 0 regularises.
std::pair<Plane32f, Plane32f> guided_coefficients(const Plane32f& plane, float radius, float eps);
// A * guide + B per pixel; coefficients smaller than the guide are enlarged bilinearly on the way.
Plane32f guided_apply(const Plane32f& guide, const Plane32f& a, const Plane32f& b);
// The edge-aware smoothing, computed on a plane reduced by floor(radius / 3) (1..16).
Plane32f base_layer(const Plane32f& plane, float radius, float eps);
// The same without reduction.
Plane32f base_layer_full(const Plane32f& plane, float radius, float eps);
// base_layer with regularisation 0.35 after a median pre-filter of median_radius (0 for none):
// detail_free when reduced, else median_hv.
Plane32f base_layer_guided(const Plane32f& plane, float radius, std::uint64_t median_radius,
                           bool reduced);

// The median of the 2r + 1 samples around each sample of a row (edges clamped), samples ordered
// by the total order of floats.
Plane32f median_rows(const Plane32f& plane, std::uint64_t radius);
Plane32f transpose(const Plane32f& plane);
// Median along rows, then along columns.
Plane32f median_hv(const Plane32f& plane, std::uint64_t radius);
// Each value kept between its full-resolution median and a median of the plane reduced by 3.
Plane32f detail_free(const Plane32f& plane, std::uint64_t radius);

}  // namespace tovira_develop::local
