#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "base/cpu.h"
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

// Whether position xs[k] of a row reads source pixels fx0 + k and fx0 + k + 1, neither clamped,
// with the fraction tx0, where fx0 and tx0 are the first position's floor and fraction as
// sample_bilinear_row works them out: those are then the taps the per-pixel blend takes for it.
// `top` is the width + 1 that the positions are held to, `last` the last pixel's index (below
// 2^24, where the floats count whole pixels exactly). A NaN position never fits. (A fraction is
// never -0 or NaN here, so its value tells its bits.)
struct RunTest {
  float top, last, fx0, tx0;

  bool fits(const float* xs, std::size_t k) const {
    const float v = xs[k];
    const float held = v < -1.0f ? -1.0f : (top < v ? top : v);
    const float x = held - 0.5f;
    const float fx = std::floor(x);
    return v == v && fx == fx0 + static_cast<float>(k) && fx + 1.0f <= last && x - fx == tx0;
  }
};

// RunTest::fits of eight positions at once, in AVX2 lanes, until a group has one that does not
// fit: the start of that group.
[[gnu::target("avx2")]] std::size_t whole_groups_avx2(const float* xs, std::size_t n, const RunTest& t) {
  const __m256 low = _mm256_set1_ps(-1.0f), top = _mm256_set1_ps(t.top), half = _mm256_set1_ps(0.5f);
  const __m256 one = _mm256_set1_ps(1.0f), last = _mm256_set1_ps(t.last), fx0 = _mm256_set1_ps(t.fx0);
  const __m256 tx0 = _mm256_set1_ps(t.tx0), eight = _mm256_set1_ps(8.0f);
  __m256 at = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8, at = _mm256_add_ps(at, eight)) {
    const __m256 v = _mm256_loadu_ps(xs + k);
    __m256 held = _mm256_blendv_ps(v, top, _mm256_cmp_ps(top, v, _CMP_LT_OQ));
    held = _mm256_blendv_ps(held, low, _mm256_cmp_ps(v, low, _CMP_LT_OQ));
    const __m256 x = _mm256_sub_ps(held, half);
    const __m256 fx = _mm256_floor_ps(x);
    __m256 ok = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(fx, _mm256_add_ps(fx0, at), _CMP_EQ_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_add_ps(fx, one), last, _CMP_LE_OQ));
    ok = _mm256_and_ps(ok, _mm256_cmp_ps(_mm256_sub_ps(x, fx), tx0, _CMP_EQ_OQ));
    if (_mm256_movemask_ps(ok) != 0xff) break;
  }
  return k;
}

// How many positions from the first fit (see RunTest).
std::size_t consecutive_run(const float* xs, std::size_t n, const RunTest& t) {
  if (!(t.fx0 >= 0.0f && t.fx0 + 1.0f <= t.last)) return 0;
  static const bool lanes = base::cpu::has_avx2();
  std::size_t k = lanes ? whole_groups_avx2(xs, n, t) : 0;
  while (k < n && t.fits(xs, k)) ++k;
  return k;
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
  if (n >= 2 && width >= 2 && width < (std::size_t{1} << 24)) {
    const float top = static_cast<float>(width) + 1.0f;
    const float x0 = std::clamp(xs[0], -1.0f, top) - 0.5f;
    const float fx0 = std::floor(x0);
    const float tx0 = x0 - fx0;
    const std::size_t run = consecutive_run(xs, n, {top, static_cast<float>(width - 1), fx0, tx0});
    if (run >= 2) {
      const auto first = static_cast<std::size_t>(fx0);
      blend_run(r0 + 3 * first, r1 + 3 * first, 3 * run, tx0, ty, out);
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
