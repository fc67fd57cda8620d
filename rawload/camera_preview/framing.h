// The framing of a camera JPEG against the raw proxy: a uniform scale about the image centre
// and an offset, found by how well the directions of the JPEG's strong luminance edges agree
// with the raw's edges at the mapped positions, and returned only when it beats leaving the
// images as they are on edges the search did not use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"

namespace rawload::camera_preview {

using sandrel_raster::Rgb32f;

// Maps position p of a W x H image to ((offset.x + 0.5) W + scale (p.x - W / 2),
// (offset.y + 0.5) H + scale (p.y - H / 2)): p in the camera JPEG's frame, the result where the
// same scene point lies in the raw proxy.
struct Cr3Framing {
  float scale = 1.0f;
  std::array<float, 2> offset{};

  std::array<float, 2> map(float px, float py, float w, float h) const;
  friend bool operator==(const Cr3Framing&, const Cr3Framing&) = default;
};

// One strong edge pixel of the camera JPEG; a third of them (x + y divisible by 3) are held
// out for validation.
struct EdgeSample {
  std::array<float, 2> gradient{};
  std::array<float, 2> position{};
  float magnitude = 0.0f;
  bool holdout = false;
};

// (Y(x + 1, y) - Y(x - 1, y), Y(x, y + 1) - Y(x, y - 1)) at an interior pixel.
std::array<float, 2> edge_gradient(const Rgb32f& image, std::size_t x, std::size_t y);

// The weighted mean cosine between the samples' edges and the raw gradients (first two
// channels of `raw_gradients`, pw x ph) at the mapped positions, over the samples whose
// holdout flag equals `holdout`; none with fewer than 64 usable samples, less than 80 % of the
// considered ones usable, or no weight.
std::optional<double> edge_agreement(std::span<const EdgeSample> samples, std::size_t pw,
                                     std::size_t ph, const Rgb32f& raw_gradients,
                                     const Cr3Framing& framing, bool holdout);

// Both images linear Rec.2020 and upright; none when the framing cannot be judged or does not
// clearly beat the identity.
std::optional<Cr3Framing> find_framing(const Rgb32f& raw, const Rgb32f& jpeg);

// The image resampled through the framing at its own size; positions outside the image's
// pixel centres give NaN pixels.
Rgb32f apply_framing(const Cr3Framing& framing, const Rgb32f& image);

}  // namespace rawload::camera_preview
