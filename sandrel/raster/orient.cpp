#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/memory.h"
#include "base/parallel.h"
#include "sandrel/raster/image.h"

namespace sandrel_raster {

namespace {

// Output rows [y0, y1) of the turned image, in blocks of columns so that a quarter turn reads
// the source a few cache lines at a time.
template <std::size_t N>
void orient_rows(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                 std::uint8_t code, std::size_t y0, std::size_t y1) {
  const bool swap = code >= 4;
  const std::size_t ow = swap ? height : width;
  constexpr std::size_t kBlock = 64;
  for (std::size_t bx = 0; bx < ow; bx += kBlock) {
    const std::size_t ex = std::min(ow, bx + kBlock);
    for (std::size_t y = y0; y < y1; ++y) {
      const TurnedRow r = source_row(code, static_cast<std::int64_t>(width),
                                     static_cast<std::int64_t>(height), static_cast<std::int64_t>(y));
      std::uint8_t* out = dst + N * (y * ow + bx);
      for (std::size_t x = bx; x < ex; ++x, out += N) {
        const std::int64_t i = r.first + static_cast<std::int64_t>(x) * r.step;
        std::memcpy(out, src + N * static_cast<std::size_t>(i), N);
      }
    }
  }
}

template <std::size_t N>
void orient_all(const std::uint8_t* src, std::uint8_t* dst, std::size_t width, std::size_t height,
                std::uint8_t code) {
  const std::size_t oh = code >= 4 ? width : height;
  constexpr std::size_t kBand = 16;
  base::parallel::for_range((oh + kBand - 1) / kBand, [&](std::size_t b0, std::size_t b1) {
    orient_rows<N>(src, dst, width, height, code, b0 * kBand, std::min(oh, b1 * kBand));
  });
}

}  // namespace

void orient_pixels(const void* src, void* dst, std::size_t width, std::size_t height,
                   std::size_t pixel_bytes, std::uint8_t code) {
  if (width == 0 || height == 0) return;
  if (code > 7) code = 0;
  const auto* s = static_cast<const std::uint8_t*>(src);
  auto* d = static_cast<std::uint8_t*>(dst);
  switch (pixel_bytes) {
    case 1: orient_all<1>(s, d, width, height, code); break;
    case 4: orient_all<4>(s, d, width, height, code); break;
    case 12: orient_all<12>(s, d, width, height, code); break;
    default:
      // Any other pixel size, byte by byte of each pixel.
      base::parallel::for_range(code >= 4 ? width : height, [&](std::size_t y0, std::size_t y1) {
        const std::size_t ow = code >= 4 ? height : width;
        for (std::size_t y = y0; y < y1; ++y) {
          const TurnedRow r = source_row(code, static_cast<std::int64_t>(width),
                                         static_cast<std::int64_t>(height), static_cast<std::int64_t>(y));
          for (std::size_t x = 0; x < ow; ++x) {
            const std::int64_t i = r.first + static_cast<std::int64_t>(x) * r.step;
            std::memcpy(d + pixel_bytes * (y * ow + x), s + pixel_bytes * static_cast<std::size_t>(i),
                        pixel_bytes);
          }
        }
      });
      break;
  }
}

TurnedRow source_row(std::uint8_t code, std::int64_t width, std::int64_t height, std::int64_t y) {
  switch (code) {
    case 1: return {y * width + width - 1, -1};
    case 2: return {(height - 1 - y) * width + width - 1, -1};
    case 3: return {(height - 1 - y) * width, 1};
    case 4: return {y, width};                                // sx = y, sy = x
    case 5: return {(height - 1) * width + y, -width};        // sx = y, sy = height - 1 - x
    case 6: return {(height - 1) * width + width - 1 - y, -width};  // sx = width - 1 - y, sy = height - 1 - x
    case 7: return {width - 1 - y, width};                    // sx = width - 1 - y, sy = x
    default: return {y * width, 1};
  }
}

TurnedRow turned_row(std::uint8_t code, std::size_t width, std::size_t height, std::size_t y) {
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  const auto v = static_cast<std::int64_t>(y);
  switch (code) {
    case 1: return {v * w + w - 1, -1};          // (w - 1 - x, y)
    case 2: return {(h - 1 - v) * w + w - 1, -1};  // (w - 1 - x, h - 1 - y)
    case 3: return {(h - 1 - v) * w, 1};         // (x, h - 1 - y)
    case 4: return {v, h};                       // (y, x) in an image h wide
    case 5: return {h - 1 - v, h};               // (h - 1 - y, x)
    case 6: return {(w - 1) * h + h - 1 - v, -h};  // (h - 1 - y, w - 1 - x)
    case 7: return {(w - 1) * h + v, -h};        // (y, w - 1 - x)
    default: return {v * w, 1};
  }
}

Rgb32f rotate_cw(const Rgb32f& image) { return image.orient(5); }

Plane8 rotate_cw(const Plane8& plane) {
  Plane8 out{std::vector<std::uint8_t>(plane.data.size()), plane.height, plane.width};
  orient_pixels(plane.data.data(), out.data.data(), static_cast<std::size_t>(plane.width),
                static_cast<std::size_t>(plane.height), 1, 5);
  return out;
}

Rgb32f Rgb32f::orient(std::uint8_t code) const {
  if (code == 0 || code > 7) return *this;
  const bool swap = code >= 4;
  Rgb32f out{base::large_uninit_vector<float>(data.size()), swap ? height : width, swap ? width : height};
  orient_pixels(data.data(), out.data.data(), width, height, 3 * sizeof(float), code);
  return out;
}

namespace {

// The floor of a coordinate as an index clamped to 0 .. n - 1, with its right neighbour; NaN
// reads index 0.
struct Taps2 {
  std::size_t i0, i1;
};

Taps2 neighbours(float f, std::size_t n) {
  const std::int64_t last = static_cast<std::int64_t>(n) - 1;
  const std::int64_t i = std::isnan(f) ? 0 : static_cast<std::int64_t>(f);
  return {static_cast<std::size_t>(std::clamp<std::int64_t>(i, 0, last)),
          static_cast<std::size_t>(std::clamp<std::int64_t>(i + 1, 0, last))};
}

// The bilinear blend of a run of pixels whose left taps are consecutive (pixel i of the run
// reads source pixels first + i and first + i + 1) and share one fraction tx: the floats of the
// run one after another, each with the per-pixel blend's operations in its order.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void blend_run(
    const float* __restrict r0, const float* __restrict r1, std::size_t count, float tx, float ty,
    float* __restrict out) {
  for (std::size_t j = 0; j < count; ++j) {
    const float a = r0[j], b = r0[j + 3];
    const float d0 = r1[j], d1 = r1[j + 3];
    const float top = a + (b - a) * tx;
    const float bottom = d0 + (d1 - d0) * tx;
    out[j] = top + (bottom - top) * ty;
  }
}

}  // namespace

std::array<float, 3> Rgb32f::sample_bilinear(float x, float y) const {
  x = std::clamp(x, -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
  y = std::clamp(y, -1.0f, static_cast<float>(height) + 1.0f) - 0.5f;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const Taps2 cx = neighbours(fx, width);
  const Taps2 cy = neighbours(fy, height);
  const float* r0 = data.data() + 3 * cy.i0 * width;
  const float* r1 = data.data() + 3 * cy.i1 * width;
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const float a = r0[3 * cx.i0 + c], b = r0[3 * cx.i1 + c];
    const float d0 = r1[3 * cx.i0 + c], d1 = r1[3 * cx.i1 + c];
    const float top = a + (b - a) * tx;
    const float bottom = d0 + (d1 - d0) * tx;
    out[c] = top + (bottom - top) * ty;
  }
  return out;
}

void Rgb32f::sample_bilinear_row(const float* xs, std::size_t n, float y, float* out) const {
  y = std::clamp(y, -1.0f, static_cast<float>(height) + 1.0f) - 0.5f;
  const float fy = std::floor(y);
  const float ty = y - fy;
  const Taps2 cy = neighbours(fy, height);
  const float* r0 = data.data() + 3 * cy.i0 * width;
  const float* r1 = data.data() + 3 * cy.i1 * width;
  // A sample at the source's own scale (a crop or a shift by whole pixels) reads consecutive
  // pixels with one fraction: the longest such run from the start is blended as one stream of
  // floats, and the rest pixel by pixel.
  std::size_t i = 0;
  if (n >= 2) {
    const auto left = [&](std::size_t k, float& tx) {
      const float x = std::clamp(xs[k], -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
      const float fx = std::floor(x);
      tx = x - fx;
      return neighbours(fx, width);
    };
    float tx0 = 0.0f;
    const Taps2 first = left(0, tx0);
    std::size_t run = 0;
    for (; run < n; ++run) {
      float tx = 0.0f;
      const Taps2 c = left(run, tx);
      if (c.i0 != first.i0 + run || c.i1 != c.i0 + 1 ||
          std::bit_cast<std::uint32_t>(tx) != std::bit_cast<std::uint32_t>(tx0)) {
        break;
      }
    }
    if (run >= 2) {
      blend_run(r0 + 3 * first.i0, r1 + 3 * first.i0, 3 * run, tx0, ty, out);
      i = run;
    }
  }
  for (; i < n; ++i) {
    const float x = std::clamp(xs[i], -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
    const float fx = std::floor(x);
    const float tx = x - fx;
    const Taps2 cx = neighbours(fx, width);
    for (std::size_t c = 0; c < 3; ++c) {
      const float a = r0[3 * cx.i0 + c], b = r0[3 * cx.i1 + c];
      const float d0 = r1[3 * cx.i0 + c], d1 = r1[3 * cx.i1 + c];
      const float top = a + (b - a) * tx;
      const float bottom = d0 + (d1 - d0) * tx;
      out[3 * i + c] = top + (bottom - top) * ty;
    }
  }
}

float Plane32f::sample_bilinear(float x, float y) const {
  x = std::clamp(x, -1.0f, static_cast<float>(width) + 1.0f) - 0.5f;
  y = std::clamp(y, -1.0f, static_cast<float>(height) + 1.0f) - 0.5f;
  const float fx = std::floor(x);
  const float fy = std::floor(y);
  const float tx = x - fx;
  const float ty = y - fy;
  const Taps2 cx = neighbours(fx, width);
  const Taps2 cy = neighbours(fy, height);
  const float* r0 = data.data() + cy.i0 * width;
  const float* r1 = data.data() + cy.i1 * width;
  const float top = r0[cx.i0] + (r0[cx.i1] - r0[cx.i0]) * tx;
  const float bottom = r1[cx.i0] + (r1[cx.i1] - r1[cx.i0]) * tx;
  return top + (bottom - top) * ty;
}

}  // namespace sandrel_raster
