// What the look fits measure on rendered pixels: a raw value through a candidate colour model,
// a DNG's own profile tables applied to a rendered proxy, the squared error of one raw/JPEG
// pair under a trial look, and the share of pixels a tone table renders at or above 0.98.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview.h"
#include "sandrel/raw/hsv.h"

namespace rawload::camera_preview {

// matrix x raw in doubles, then the look transform (in floats) when there is one.
Rgb look_map(const Mat3& matrix, const LookTransform* look, const Rgb& raw);

// The transform of a look's table; none without a table or when it cannot be built.
std::optional<LookTransform> transform_of(const std::optional<HsvTable>& table);

// In place over rows of `width` pixels: into ProPhoto RGB, the hue/sat map without the
// exposure offset (stops), the look table with it, and back.
void render_profile_tables(std::span<float> rgb, std::size_t width,
                           const sandrel_raw::profile::WorkingMaps& profile, double exposure_stops);

// sum + the squared error over the three channels of the pair's JPEG value against its raw
// value through the trial matrix, look and tone table.
double pair_residual(const Mat3& matrix, const LookTransform* look, const ToneLut& tone,
                     const SamplePair& pair, double sum);

// (share, count) of the pixels the table renders at 0.98 or above; non-finite pixels count in
// the total only. The table holds at least 4096 values.
std::pair<double, double> clipped_share(std::span<const std::array<float, 3>> pixels,
                                        const ToneLut& tone);

}  // namespace rawload::camera_preview
