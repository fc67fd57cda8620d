// The in-memory image records every engine passes around -- float RGB, one-channel float and
// packed 8-bit RGBA -- and the whole-image operations on them. Operations never modify their
// input: they allocate the output once, zero-filled, and fill it one row per work item on the
// shared pool, so a result never depends on how many threads ran it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sandrel/raster/resample.h"

namespace sandrel_raster {

struct Plane32f;

// Linear float RGB; data holds 3 * width * height floats, pixel (x, y) at 3 * (y * width + x).
struct Rgb32f {
  std::vector<float> data;
  std::size_t width = 0;
  std::size_t height = 0;

  // Each pixel becomes M * (r, g, b), M in row order.
  Rgb32f apply_matrix(const std::array<float, 9>& m) const;

  // Rec.2020 luminance of each pixel (the image must be linear Rec.2020).
  Plane32f luminance() const;

  Rgb32f resize_h(std::size_t new_width, ResampleFilter filter) const;
  Rgb32f resize_v(std::size_t new_height, ResampleFilter filter) const;
  // Both passes, in the order that keeps the intermediate image small; a size of 0 counts as 1.
  Rgb32f resize(std::size_t new_width, std::size_t new_height, ResampleFilter filter) const;

  friend bool operator==(const Rgb32f&, const Rgb32f&) = default;
};

// One float per pixel; data holds width * height floats in row order.
struct Plane32f {
  std::vector<float> data;
  std::size_t width = 0;
  std::size_t height = 0;

  Plane32f resize_h(std::size_t new_width, ResampleFilter filter) const;
  Plane32f resize_v(std::size_t new_height, ResampleFilter filter) const;
  Plane32f resize(std::size_t new_width, std::size_t new_height, ResampleFilter filter) const;

  friend bool operator==(const Plane32f&, const Plane32f&) = default;
};

// Packed bytes r, g, b, a per pixel in row order; data holds 4 * width * height bytes.
struct Rgba8Image {
  std::vector<std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  // The window (x, y, w, h) clamped to the image; a window wholly outside gives an image of
  // zero width or height.
  Rgba8Image crop(std::uint64_t x, std::uint64_t y, std::uint64_t w, std::uint64_t h) const;

  friend bool operator==(const Rgba8Image&, const Rgba8Image&) = default;
};

}  // namespace sandrel_raster
