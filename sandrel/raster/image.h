// The in-memory image records every engine passes around -- float RGB, one-channel float and
// packed 8-bit RGBA -- and the whole-image operations on them. Operations never modify their
// input: they allocate the output once and fill it one row per work item on the shared pool, so a
// result never depends on how many threads ran it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/memory.h"
#include "sandrel/raster/resample.h"

namespace sandrel_raster {

struct Plane32f;

// The float pixels of an image. `FloatBuffer(n)` and `resize(n)` leave new elements unwritten, so
// that an output whose every element the pool writes is first touched by the workers that fill
// it rather than zeroed by the calling thread beforehand; wherever any element may be read before
// it is written, the buffer is made with an explicit value: `FloatBuffer(n, 0.0f)`,
// `resize(n, 0.0f)`, `assign(n, 0.0f)`.
using FloatBuffer = base::uninit_vector<float>;

// Linear float RGB; data holds 3 * width * height floats, pixel (x, y) at 3 * (y * width + x).
struct Rgb32f {
  FloatBuffer data;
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

  // The image turned by an orientation code: 0 Normal, 1 FlipH, 2 Rotate180, 3 FlipV,
  // 4 Transpose, 5 Rotate90, 6 Transverse, 7 Rotate270; codes 4..7 exchange width and height.
  // Any other code gives a copy.
  Rgb32f orient(std::uint8_t code) const;

  // The colour at (x, y) with pixel centres at +0.5 and clamped edges: each coordinate is
  // clamped to -1 .. size + 1, interpolated along x in both rows, then along y. A NaN
  // coordinate reads index 0 with NaN weights. The image must not be empty.
  std::array<float, 3> sample_bilinear(float x, float y) const;
  // The colours at (xs[i], y) for i < n into out[3i .. 3i + 2], each sample_bilinear(xs[i], y)
  // bit for bit: the row's part is worked out once.
  void sample_bilinear_row(const float* xs, std::size_t n, float y, float* out) const;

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

  // The value at (x, y) read as Rgb32f::sample_bilinear reads a colour: pixel centres at +0.5,
  // coordinates clamped to -1 .. size + 1, edges clamped. The plane must not be empty.
  float sample_bilinear(float x, float y) const;

  friend bool operator==(const Plane32f&, const Plane32f&) = default;
};

// One byte per pixel; data holds width * height bytes in row order.
struct Plane8 {
  std::vector<std::uint8_t> data;
  std::uint64_t width = 0;
  std::uint64_t height = 0;

  friend bool operator==(const Plane8&, const Plane8&) = default;
};

// Writes the width x height source of `pixel_bytes` bytes a pixel turned by an orientation code
// (as Rgb32f::orient) into `dst`, which holds as many bytes and must not overlap the source.
// Output rows are spread over the shared pool in bands; pixels are copied whole, never looked
// into. A code above 7 copies.
void orient_pixels(const void* src, void* dst, std::size_t width, std::size_t height,
                   std::size_t pixel_bytes, std::uint8_t code);

// Where the pixels of row y of a width x height image land in the image turned by `code` (as
// Rgb32f::orient): pixel x of the row goes to index first + x * step of the turned image's
// pixels. A code above 7 counts as 0.
struct TurnedRow {
  std::int64_t first = 0;
  std::int64_t step = 1;
};
TurnedRow turned_row(std::uint8_t code, std::size_t width, std::size_t height, std::size_t y);

// The other way round: output pixel x of row y of the width x height source turned by `code`
// comes from index first + x * step of the source's pixels. A code above 7 counts as 0.
TurnedRow source_row(std::uint8_t code, std::int64_t width, std::int64_t height, std::int64_t y);

// A quarter turn clockwise: the result is height x width and its first row is the source's
// first column read from bottom to top. Pixels are copied whole.
Rgb32f rotate_cw(const Rgb32f& image);
Plane8 rotate_cw(const Plane8& plane);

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
