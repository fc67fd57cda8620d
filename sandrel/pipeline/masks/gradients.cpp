#include "sandrel/pipeline/masks/gradients.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <immintrin.h>

#include "base/cpu.h"

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::masks {

namespace {

// Runs value(q) for the long-edge position q of every output pixel centre.
template <class F>
void fill_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                   std::span<float> plane, F&& value) {
  if (width == 0) return;
  const geometry::MaskSpace space =
      frame.to_mask_space(static_cast<double>(width), static_cast<double>(height));
  const double longer = std::max(frame.ow, frame.oh);
  run_rows(plane, width, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x < row.size(); ++x)
      row[x] = value(gradient_position(space, longer, x, y));
  });
}

// Output pixel centres (X, Y) to long-edge positions, as the plain mask-space affine gives them:
// p = (m00 X + m01 Y + ox, m10 X + m11 Y + oy).
struct PixelMap {
  double m00, m01, m10, m11, ox, oy;
  double norm;   // Frobenius norm of the linear part: long-edge units per pixel at most
  double reach;  // the largest position magnitude over the output
};

std::optional<PixelMap> pixel_map(const geometry::Frame& frame, std::uint64_t width,
                                  std::uint64_t height) {
  if (width == 0 || height == 0 || width > UINT32_MAX || height > UINT32_MAX) return std::nullopt;
  const geometry::MaskSpace space =
      frame.to_mask_space(static_cast<double>(width), static_cast<double>(height));
  if (space.warp) return std::nullopt;
  const double longer = std::max(frame.ow, frame.oh);
  const double sx = space.ow / longer, sy = space.oh / longer;
  const geometry::Affine& a = space.to_unit;
  PixelMap m{a[0] * sx, a[2] * sx, a[1] * sy, a[3] * sy, a[4] * sx, a[5] * sy, 0.0, 0.0};
  m.norm = std::sqrt(m.m00 * m.m00 + m.m01 * m.m01 + m.m10 * m.m10 + m.m11 * m.m11);
  m.reach = std::hypot(m.ox, m.oy) + m.norm * static_cast<double>(width + height);
  if (!std::isfinite(m.norm) || !std::isfinite(m.reach) || !(m.norm > 0.0)) return std::nullopt;
  return m;
}

// The positions the formula computes differ from the exact affine image of the pixel centre, and
// its sums from exact sums, by a few units in the last place of the magnitudes involved (at most
// `magnitude`). A support grown by two pixels' worth stays exact while that rounding is a
// millionth of a pixel's worth or less.
bool rounding_well_inside(double magnitude, double per_pixel) {
  return std::isfinite(magnitude) && magnitude * 1e-10 <= per_pixel;
}

// Pixels whose centres lie in [lo, hi] along a row, one pixel more on each side for the rounding
// of the bounds themselves.
RowSpan span_between(double lo, double hi, std::uint64_t width) {
  const double w = static_cast<double>(width);
  if (!(lo <= hi)) return {0, static_cast<std::uint32_t>(width)};
  const double b = std::clamp(std::floor(lo - 0.5), 0.0, w);
  const double e = std::clamp(std::floor(hi - 0.5) + 2.0, 0.0, w);
  // Clamped away on one side: the whole row lies before or after the span.
  if (!(b < e)) return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(b)};
  return {static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(e)};
}

// Four positions at a time as two pairs of lanes: x of the pair, y of the pair.
static_assert(sizeof(sandrel_develop::Point) == 2 * sizeof(double) &&
              std::is_standard_layout_v<sandrel_develop::Point>);
struct Lanes {
  __m128d x, y;
};
Lanes lanes_of(const sandrel_develop::Point* two) {
  const __m128d a = _mm_loadu_pd(&two[0].x), b = _mm_loadu_pd(&two[1].x);
  return {_mm_unpacklo_pd(a, b), _mm_unpackhi_pd(a, b)};
}

// gradient_value of four t at once: the same clamps (a NaN t stays NaN) and the same products.
__m128 lanes_value(__m128 t, bool invert) {
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  t = _mm_min_ps(one, _mm_max_ps(zero, t));  // (1 < t) ? 1 : ((0 > t) ? 0 : t)
  const __m128 coverage = _mm_sub_ps(
      one, _mm_mul_ps(_mm_sub_ps(_mm_set1_ps(3.0f), _mm_add_ps(t, t)), _mm_mul_ps(t, t)));
  return invert ? _mm_sub_ps(one, coverage) : coverage;
}

// The same lanes eight at a time in AVX2: four positions' x and y in order, then the same
// operations on each value.
struct Lanes4 {
  __m256d x, y;
};
[[gnu::target("avx2")]] inline Lanes4 lanes4_of(const sandrel_develop::Point* four) {
  const __m256d a = _mm256_loadu_pd(&four[0].x), b = _mm256_loadu_pd(&four[2].x);
  // unpack gives positions 0, 2, 1, 3; the permute puts them in order.
  return {_mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8),
          _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8)};
}

[[gnu::target("avx2")]] inline __m256 lanes8_value(__m256 t, bool invert) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  t = _mm256_min_ps(one, _mm256_max_ps(zero, t));
  const __m256 coverage = _mm256_sub_ps(
      one, _mm256_mul_ps(_mm256_sub_ps(_mm256_set1_ps(3.0f), _mm256_add_ps(t, t)), _mm256_mul_ps(t, t)));
  return invert ? _mm256_sub_ps(one, coverage) : coverage;
}

[[gnu::target("avx2")]] inline __m128 radius4(const sandrel_develop::Point* four, const RadialParams& p) {
  const Lanes4 q = lanes4_of(four);
  const __m256d ex = _mm256_sub_pd(q.x, _mm256_set1_pd(p.center.x));
  const __m256d ey = _mm256_sub_pd(q.y, _mm256_set1_pd(p.center.y));
  const __m256d ct = _mm256_set1_pd(p.cos_t), st = _mm256_set1_pd(p.sin_t);
  const __m256d qx =
      _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(ct, ex), _mm256_mul_pd(st, ey)), _mm256_set1_pd(p.rx));
  const __m256d qy =
      _mm256_div_pd(_mm256_add_pd(_mm256_mul_pd(ct, ey), _mm256_mul_pd(st, ex)), _mm256_set1_pd(p.ry));
  return _mm256_cvtpd_ps(_mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(qy, qy), _mm256_mul_pd(qx, qx))));
}

// radial_values' first pixels, eight at a time; how many it took.
[[gnu::target("avx2")]] std::size_t radial_values8(const sandrel_develop::Point* pos, std::size_t n,
                                                  const RadialParams& p, float* out) {
  const float inner = 1.0f - (p.feather >= 0.01f ? p.feather : 0.01f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 r = _mm256_set_m128(radius4(pos + i + 4, p), radius4(pos + i, p));
    const __m256 t = _mm256_div_ps(_mm256_sub_ps(r, _mm256_set1_ps(inner)), _mm256_set1_ps(1.0f - inner));
    _mm256_storeu_ps(out + i, lanes8_value(t, p.invert));
  }
  return i;
}

[[gnu::target("avx2")]] inline __m128 along4(const sandrel_develop::Point* four, const LinearParams& p) {
  const Lanes4 q = lanes4_of(four);
  const __m256d dy = _mm256_mul_pd(_mm256_sub_pd(q.y, _mm256_set1_pd(p.start.y)), _mm256_set1_pd(p.dir.y));
  const __m256d dx = _mm256_mul_pd(_mm256_sub_pd(q.x, _mm256_set1_pd(p.start.x)), _mm256_set1_pd(p.dir.x));
  return _mm256_cvtpd_ps(_mm256_div_pd(_mm256_add_pd(dy, dx), _mm256_set1_pd(p.len2)));
}

// linear_values' first pixels, eight at a time; how many it took.
[[gnu::target("avx2")]] std::size_t linear_values8(const sandrel_develop::Point* pos, std::size_t n,
                                                  const LinearParams& p, float* out) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm256_storeu_ps(out + i, lanes8_value(_mm256_set_m128(along4(pos + i + 4, p), along4(pos + i, p)), false));
  }
  return i;
}

// The plain affine's positions as gradient_position forms them: the pixel centre through
// `to_unit` (apply's sums in apply's order), then scaled and divided.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void affine_positions(
    const geometry::Affine& a, double sx, double sy, double longer, std::int32_t y, std::int32_t x0,
    std::int32_t x1, sandrel_develop::Point* __restrict pos) {
  const double cy = static_cast<double>(y) + 0.5;
  const double by0 = a[2] * cy, by1 = a[3] * cy;
  for (std::int32_t x = x0; x < x1; ++x) {
    const double cx = static_cast<double>(x) + 0.5;
    const double ux = (a[0] * cx + by0) + a[4];
    const double uy = (a[1] * cx + by1) + a[5];
    pos[x].x = ux * sx / longer;
    pos[x].y = uy * sy / longer;
  }
}

}  // namespace

void gradient_positions(const geometry::MaskSpace& space, double longer, std::size_t y, std::size_t x0,
                        std::size_t x1, sandrel_develop::Point* pos) {
  constexpr std::size_t kLanesUpTo = 0x7FFFFFFF;
  if (!space.warp && x1 <= kLanesUpTo && y <= kLanesUpTo) {
    if (x0 < x1) {
      affine_positions(space.to_unit, space.ow, space.oh, longer, static_cast<std::int32_t>(y),
                       static_cast<std::int32_t>(x0), static_cast<std::int32_t>(x1), pos);
    }
    return;
  }
  for (std::size_t x = x0; x < x1; ++x) pos[x] = gradient_position(space, longer, x, y);
}

void radial_values(const sandrel_develop::Point* pos, std::size_t n, const RadialParams& p,
                   float* out) {
  const float inner = 1.0f - (p.feather >= 0.01f ? p.feather : 0.01f);
  const __m128d cx = _mm_set1_pd(p.center.x), cy = _mm_set1_pd(p.center.y);
  const __m128d ct = _mm_set1_pd(p.cos_t), st = _mm_set1_pd(p.sin_t);
  const __m128d rx = _mm_set1_pd(p.rx), ry = _mm_set1_pd(p.ry);
  const auto radius = [&](const sandrel_develop::Point* two) {
    const Lanes q = lanes_of(two);
    const __m128d ex = _mm_sub_pd(q.x, cx), ey = _mm_sub_pd(q.y, cy);
    const __m128d qx = _mm_div_pd(_mm_sub_pd(_mm_mul_pd(ct, ex), _mm_mul_pd(st, ey)), rx);
    const __m128d qy = _mm_div_pd(_mm_add_pd(_mm_mul_pd(ct, ey), _mm_mul_pd(st, ex)), ry);
    return _mm_cvtpd_ps(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(qy, qy), _mm_mul_pd(qx, qx))));
  };
  static const bool avx2 = base::cpu::has_avx2();
  std::size_t i = avx2 ? radial_values8(pos, n, p, out) : 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 r = _mm_movelh_ps(radius(pos + i), radius(pos + i + 2));
    const __m128 t = _mm_div_ps(_mm_sub_ps(r, _mm_set1_ps(inner)), _mm_set1_ps(1.0f - inner));
    _mm_storeu_ps(out + i, lanes_value(t, p.invert));
  }
  for (; i < n; ++i) out[i] = radial_at(pos[i], p);
}

void linear_values(const sandrel_develop::Point* pos, std::size_t n, const LinearParams& p,
                   float* out) {
  const __m128d ax = _mm_set1_pd(p.start.x), ay = _mm_set1_pd(p.start.y);
  const __m128d dx = _mm_set1_pd(p.dir.x), dy = _mm_set1_pd(p.dir.y), len2 = _mm_set1_pd(p.len2);
  const auto along = [&](const sandrel_develop::Point* two) {
    const Lanes q = lanes_of(two);
    const __m128d dot =
        _mm_add_pd(_mm_mul_pd(_mm_sub_pd(q.y, ay), dy), _mm_mul_pd(_mm_sub_pd(q.x, ax), dx));
    return _mm_cvtpd_ps(_mm_div_pd(dot, len2));
  };
  static const bool avx2 = base::cpu::has_avx2();
  std::size_t i = avx2 ? linear_values8(pos, n, p, out) : 0;
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_ps(out + i, lanes_value(_mm_movelh_ps(along(pos + i), along(pos + i + 2)), false));
  }
  for (; i < n; ++i) out[i] = linear_at(pos[i], p);
}

void linear_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const LinearParams& p) {
  fill_gradient(frame, width, height, plane,
                [&](sandrel_develop::Point q) { return linear_at(q, p); });
}

void radial_gradient(const geometry::Frame& frame, std::uint64_t width, std::uint64_t height,
                     std::span<float> plane, const RadialParams& p) {
  fill_gradient(frame, width, height, plane,
                [&](sandrel_develop::Point q) { return radial_at(q, p); });
}

std::optional<GradientSupport> linear_support(const geometry::Frame& frame, std::uint64_t width,
                                              std::uint64_t height, const LinearParams& p) {
  const std::optional<PixelMap> m = pixel_map(frame, width, height);
  if (!m) return std::nullopt;
  const double dx = p.dir.x, dy = p.dir.y, len2 = p.len2;
  if (!std::isfinite(dx) || !std::isfinite(dy) || !std::isfinite(p.start.x) ||
      !std::isfinite(p.start.y) || !(len2 > 0.0) || !std::isfinite(len2)) {
    return std::nullopt;
  }
  // t = kx X + ky Y + t0 is the formula's t in exact arithmetic: 0 or below on the start side,
  // where the coverage is exactly 1, and 1 or above beyond the end, where it is exactly 0.
  GradientSupport s;
  s.kind = GradientSupport::Kind::Linear;
  s.width = static_cast<std::uint32_t>(width);
  s.kx = (m->m00 * dx + m->m10 * dy) / len2;
  s.ky = (m->m01 * dx + m->m11 * dy) / len2;
  s.t0 = ((m->ox - p.start.x) * dx + (m->oy - p.start.y) * dy) / len2;
  // Two pixels' worth of t at most, in any direction.
  s.margin = 2.0 * (std::fabs(s.kx) + std::fabs(s.ky));
  const double dlen = std::sqrt(dx * dx + dy * dy);
  if (!std::isfinite(s.kx) || !std::isfinite(s.ky) || !std::isfinite(s.t0) || !(s.margin > 0.0) ||
      !rounding_well_inside((m->reach + std::hypot(p.start.x, p.start.y)) * dlen / len2 + 1.0,
                            s.margin)) {
    return std::nullopt;
  }
  const bool rising = s.kx >= 0.0;  // t grows along the row
  s.before = rising ? 1.0f : 0.0f;
  s.after = rising ? 0.0f : 1.0f;
  return s;
}

std::optional<GradientSupport> radial_support(const geometry::Frame& frame, std::uint64_t width,
                                              std::uint64_t height, const RadialParams& p) {
  const std::optional<PixelMap> m = pixel_map(frame, width, height);
  if (!m) return std::nullopt;
  const double c = p.cos_t, sn = p.sin_t;
  if (!std::isfinite(c) || !std::isfinite(sn) || !std::isfinite(p.center.x) ||
      !std::isfinite(p.center.y) || !std::isfinite(p.rx) || !std::isfinite(p.ry) || !(p.rx > 0.0) ||
      !(p.ry > 0.0)) {
    return std::nullopt;
  }
  // q = M (p - centre) with M the formula's rotation and scaling; the coverage is exactly 0
  // wherever |q| >= 1 (the ramp ends at the ellipse whatever the feather). The ellipse scaled by
  // 1 + delta lies two pixels or more outside it everywhere.
  const double r_min = std::min(p.rx, p.ry), r_max = std::max(p.rx, p.ry);
  const double delta = 2.0 * m->norm / r_min;
  const double magnitude = m->reach + std::hypot(p.center.x, p.center.y) + r_max;
  if (!rounding_well_inside(magnitude, m->norm)) return std::nullopt;
  GradientSupport s;
  s.kind = GradientSupport::Kind::Radial;
  s.width = static_cast<std::uint32_t>(width);
  s.reach2 = (1.0 + delta) * (1.0 + delta);
  s.gx = (c * m->m00 - sn * m->m10) / p.rx;
  s.gy = (c * m->m10 + sn * m->m00) / p.ry;
  s.a = s.gx * s.gx + s.gy * s.gy;
  if (!std::isfinite(s.a) || !(s.a > 0.0)) return std::nullopt;
  s.m01 = m->m01;
  s.m11 = m->m11;
  s.ox = m->ox - p.center.x;
  s.oy = m->oy - p.center.y;
  s.cos_t = c;
  s.sin_t = sn;
  s.rx = p.rx;
  s.ry = p.ry;
  s.before = s.after = p.invert ? 1.0f : 0.0f;
  return s;
}

RowSpan GradientSupport::row(std::uint64_t y) const {
  const double yy = static_cast<double>(y) + 0.5;
  if (kind == Kind::Linear) {
    const double ty = ky * yy + t0;
    if (kx == 0.0) {
      if (ty <= -margin) return {width, width};  // all on the start side: `before`
      if (ty >= 1.0 + margin) return {0, 0};     // all beyond the end: `after`
      return {0, width};
    }
    const double xa = (-margin - ty) / kx, xb = (1.0 + margin - ty) / kx;
    return span_between(std::min(xa, xb), std::max(xa, xb), width);
  }
  const double ex = m01 * yy + ox, ey = m11 * yy + oy;
  const double qx = (cos_t * ex - sin_t * ey) / rx, qy = (cos_t * ey + sin_t * ex) / ry;
  const double b = gx * qx + gy * qy;
  const double disc = b * b - a * (qx * qx + qy * qy - reach2);
  if (!std::isfinite(disc)) return {0, width};
  if (disc < 0.0) return {0, 0};
  const double root = std::sqrt(disc);
  return span_between((-b - root) / a, (-b + root) / a, width);
}

}  // namespace sandrel_pipeline::masks
