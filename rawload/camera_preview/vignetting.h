// The lens vignetting of a photo as a per-pixel gain on the small look proxies, applied at full
// strength, or at the share of the correction that the camera's own JPEG shows, measured by how
// well the corrected proxy's luminance order agrees with the JPEG's within colour bins.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rawload/camera_preview/framing.h"

namespace rawload::camera_preview {

// gain = 1 + k[0] c + k[1] c^2 + ... + k[4] c^5, c the squared distance from the centre over the
// squared radius (the larger image side times radius_scale). The centre is a fraction of the
// upright frame's width and height.
struct VignetteModel {
  double centre_x = 0.5;
  double centre_y = 0.5;
  std::array<double, 5> k{};
  double radius_scale = 1.0;
};

// One gain per pixel of a width x height image in the sensor's orientation (code 0..7 turns a
// pixel centre into the upright frame of the model).
std::vector<double> vignette_gains(std::uint64_t width, std::uint64_t height,
                                   const VignetteModel& model,
                                   const std::optional<Cr3Framing>& framing,
                                   std::uint8_t orientation);

// Every pixel times its gain; nothing without a model.
void apply_lens_vignetting(Rgb32f& image, const std::optional<VignetteModel>& model,
                           std::uint8_t orientation);

// The share s (0, 0.05, ..., 1) of the correction the JPEG shows, applied to every proxy pixel
// as (gain - 1) s + 1; s = 1 when the JPEG list is of another size or too few usable samples
// remain. A non-zero byte of `exclude` keeps its pixel out of the measurement.
void match_jpeg_vignetting(Rgb32f& proxy, std::span<const std::array<float, 3>> jpeg,
                           std::span<const std::uint8_t> exclude, const VignetteModel& model,
                           const std::optional<Cr3Framing>& framing, std::uint8_t orientation);

}  // namespace rawload::camera_preview
