/*
 * Turns the lens curves stored in a raw directory into polynomial correction entries. Each table
 * is read and checked as a curve over the radius, sampled at 1025 evenly spaced radii, and fitted
 * by reweighted least squares. The distortion path first scales and inverts nothing but solves for
 * source radii, while the vignetting path fits the gain that undoes the light loss. The fitted
 * polynomials are then tested at the same radii, and a curve that fails a step drops only its own
 * entry. No state is kept between calls.
 */
#include "tovira/raw/raf_lens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>

#include "tovira/raw/shared_read.h"

namespace tovira_raw {

namespace raf_lens {

double curve_at(const FujiLensCurve& curve, double a, double z) {
  const auto& x = curve.x;
  const auto& y = curve.y;
  // This branch needs a first knot above 0, since it divides by it; a negative radius is held at
  // z.
  if (x[0] > 0 && a < x[0]) return z + std::max(a / x[0], 0.0) * (y[0] - z);
  if (a <= x[0]) return y[0];
  // Earlier knots have been passed by now, so a lies above x[i - 1]; strictly rising knots keep
  // the divisor above 0.
  for (std::size_t i = 1; i < x.size(); ++i)
    if (a <= x[i]) return y[i - 1] + (a - x[i - 1]) * (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
  return y.back();
}

double solve_radius(const FujiLensCurve& curve, double a, double b) {
  const double r0 = a * b;
  double d = curve_at(curve, r0, 0);
  for (int i = 0; i < 23; ++i) d = curve_at(curve, r0 * (1 + d / 100), 0);
  return r0 * (1 + d / 100);
}

bool is_not_increasing(std::span<const double> values) {
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i - 1] >= values[i]) return true;
  return false;
}

}  // namespace raf_lens

namespace {

using raf_lens::FujiLensCurve;

// Names are compared exactly after trimming, so a model missing here gets no lens entries even if
// its file holds the tables.
constexpr std::string_view kModels[] = {
    "FinePix F770EXR", "FinePix HS30EXR", "FinePix HS33EXR", "FinePix HS50EXR", "FinePix X100", "GFX 100",
    "GFX 50R", "GFX 50S", "GFX100 II", "GFX100RF", "GFX100S", "GFX100S II", "GFX50S II", "X-A1", "X-A10",
    "X-A2", "X-A3", "X-A5", "X-A7", "X-E1", "X-E2", "X-E2S", "X-E3", "X-E4", "X-E5", "X-H1", "X-H2", "X-H2S",
    "X-M1", "X-M5", "X-Pro1", "X-Pro2", "X-Pro3", "X-S1", "X-S10", "X-S20", "X-T1", "X-T10", "X-T100", "X-T2",
    "X-T20", "X-T200", "X-T3", "X-T30", "X-T30 II", "X-T30 III", "X-T4", "X-T5", "X-T50", "X100F", "X100S",
    "X100T", "X100V", "X100VI", "X20", "X30", "X70", "XF10", "XQ2",
};
static_assert(std::size(kModels) == 59);

constexpr int kSamples = 1025;

// Sample 0 lies at the centre and sample 1024 at the half diagonal, so the divisor must stay
// kSamples - 1.
double sample_radius(int i) { return double(i) / 1024.0; }

// Reweighted least squares of y over the basis; none when a system is singular or a solution is
// not finite in any round. The second value is the best round's largest error.
template <std::size_t N>
std::optional<std::pair<std::array<double, N>, double>> fit_reweighted(
    const std::function<std::array<double, N>(double)>& basis, std::span<const double> y) {
  std::vector<std::array<double, N>> f(kSamples);
  for (int i = 0; i < kSamples; ++i) f[std::size_t(i)] = basis(sample_radius(i));
  std::vector<double> w(kSamples, 1.0), e(kSamples, 0.0);
  std::optional<std::pair<std::array<double, N>, double>> best;
  for (int round = 0; round < 40; ++round) {
    // The weighted normal equations, with the right-hand side in the extra last column.
    std::array<std::array<double, N + 1>, N> m{};
    for (int i = 0; i < kSamples; ++i) {
      const auto& fi = f[std::size_t(i)];
      for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t c = 0; c < N; ++c) m[r][c] += w[std::size_t(i)] * fi[r] * fi[c];
        m[r][N] += w[std::size_t(i)] * fi[r] * y[std::size_t(i)];
      }
    }
    for (std::size_t col = 0; col < N; ++col) {
      std::size_t pivot = col;
      for (std::size_t r = col + 1; r < N; ++r)
        if (std::abs(m[r][col]) > std::abs(m[pivot][col])) pivot = r;
      std::swap(m[col], m[pivot]);
      const double p = m[col][col];
      // The largest remaining pivot is practically 0, so the system has no usable solution;
      // earlier rounds are discarded too.
      if (!std::isfinite(p) || std::abs(p) < 1e-12) return std::nullopt;
      for (std::size_t r = col + 1; r < N; ++r) {
        const double factor = m[r][col] / p;
        for (std::size_t c = col; c <= N; ++c) m[r][c] -= factor * m[col][c];
      }
    }
    std::array<double, N> x{};
    // Back substitution from the last unknown; the test-then-decrement form lets the unsigned
    // index reach 0 without wrapping.
    for (std::size_t r = N; r-- > 0;) {
      double sum = m[r][N];
      for (std::size_t c = r + 1; c < N; ++c) sum -= m[r][c] * x[c];
      x[r] = sum / m[r][r];
      if (!std::isfinite(x[r])) return std::nullopt;
    }
    double largest = 0;
    for (int i = 0; i < kSamples; ++i) {
      double fit = 0;
      for (std::size_t k = 0; k < N; ++k) fit += x[k] * f[std::size_t(i)][k];
      e[std::size_t(i)] = std::abs(fit - y[std::size_t(i)]);
      if (!std::isnan(e[std::size_t(i)])) largest = std::max(largest, e[std::size_t(i)]);
    }
    // Reweighting need not improve each round, so the solution with the smallest maximum error is
    // kept, not the last one.
    if (!best || largest < best->second) best = std::pair{x, largest};
    double mean = 0;
    for (const double wi : w) mean += wi;
    mean /= kSamples;
    for (int i = 0; i < kSamples; ++i)
      w[std::size_t(i)] = w[std::size_t(i)] * (e[std::size_t(i)] / std::max(largest, 1e-15) + 0.3) / mean;
  }
  return best;
}

std::optional<opcode::WarpRectilinear> fit_distortion(const FujiLensCurve& curve, std::uint64_t w, std::uint64_t h) {
  // Distortion above 30 percent is rejected as implausible, and a curve of zeros needs no
  // correction.
  if (std::any_of(curve.y.begin(), curve.y.end(), [](double v) { return std::abs(v) > 30; }) ||
      std::all_of(curve.y.begin(), curve.y.end(), [](double v) { return v == 0; }))
    return std::nullopt;
  const double wm1 = double(w - 1), hm1 = double(h - 1);
  // The radius of the nearest edge's midpoint as a share of the half diagonal; radii from here to
  // 1 cover the image border. For sides of 6000 and 4000 it is 4000 / 7211, about 0.555.
  const double edge = std::min(wm1, hm1) / std::hypot(wm1, hm1), span = 1 - edge;
  double s = 1;
  // Finds the scale at which the largest stretch along the border is cancelled. It is repeated
  // because the source radii depend on the scale: a constant 2 percent gives m = 1.02 and s =
  // 0.980.
  for (int round = 0; round < 8; ++round) {
    double m = -INFINITY;
    for (int j = 0; j <= 512; ++j) {
      const double src = distortion_source_radius(curve, s, edge + j * span / 512);
      m = std::max(m, 1 + curve_interp(curve, src, 0) / 100);
    }
    if (!(m >= 0.5 && m < 2)) return std::nullopt;
    s = 1 / m;
  }
  std::vector<double> source(kSamples);
  double previous = -1;
  for (int i = 0; i < kSamples; ++i) {
    const double v = distortion_source_radius(curve, s, sample_radius(i));
    // Source radii must strictly rise, otherwise the warp would fold the image over itself;
    // starting from -1 admits the 0 at the centre.
    if (!std::isfinite(v) || !(v > previous)) return std::nullopt;
    source[std::size_t(i)] = previous = v;
  }
  const auto fit = fit_reweighted<4>(
      [](double r) {
        const double r2 = r * r;
        return std::array<double, 4>{r, r * r2, r * r2 * r2, r * r2 * r2 * r2};
      },
      source);
  // The limit is a share of the half diagonal, about 3 pixels for a 6240 x 4160 image.
  if (!fit || fit->second > 0.0008) return std::nullopt;
  const auto& c = fit->first;
  for (int i = 0; i < kSamples; ++i) {
    const double r2 = sample_radius(i) * sample_radius(i);
    // The derivative of the fitted polynomial has to stay positive, because the fit may turn back
    // even where the sampled curve did not.
    if (!(c[0] + 3 * c[1] * r2 + 5 * c[2] * r2 * r2 + 7 * c[3] * r2 * r2 * r2 > 0)) return std::nullopt;
  }
  opcode::WarpRectilinear warp;
  // The two zeros are the tangential terms, as the curve depends on the radius alone.
  warp.planes.push_back({c[0], c[1], c[2], c[3], 0, 0});
  warp.cx = warp.cy = 0.5;
  return warp;
}

std::optional<opcode::FixVignetteRadial> fit_vignetting(const FujiLensCurve& curve) {
  // Written as a negated range so that a NaN is rejected as well.
  if (std::any_of(curve.y.begin(), curve.y.end(), [](double v) { return !(v >= 10 && v <= 130); }))
    return std::nullopt;
  std::vector<double> gain(kSamples);
  bool flat = true;
  for (int i = 0; i < kSamples; ++i) {
    // The curve is the light left in percent, with 100 at the centre. At 80 percent the ratio is
    // 1.25, and 0.25 is stored because the fitted polynomial describes the gain minus 1.
    const double ratio = 100 / curve_interp(curve, sample_radius(i), 100);
    flat = flat && std::abs(ratio - 1) < 0.0001;
    gain[std::size_t(i)] = ratio - 1;
  }
  if (flat) return std::nullopt;
  const auto fit = fit_reweighted<5>(
      [](double r) {
        const double r2 = r * r;
        return std::array<double, 5>{r2, r2 * r2, r2 * r2 * r2, r2 * r2 * r2 * r2, r2 * r2 * r2 * r2 * r2};
      },
      gain);
  if (!fit || fit->second > 0.025) return std::nullopt;
  const auto& k = fit->first;
  for (int i = 0; i < kSamples; ++i) {
    const double r2 = sample_radius(i) * sample_radius(i);
    if (!(1 + r2 * (k[0] + r2 * (k[1] + r2 * (k[2] + r2 * (k[3] + r2 * k[4])))) >= 0.5)) return std::nullopt;
  }
  return opcode::FixVignetteRadial{k[0], k[1], k[2], k[3], k[4], 0.5, 0.5};
}

}  // namespace

std::optional<FujiLensCurve> read_fuji_lens_tag(std::string_view model, const tovira_tiff::Ifd& raw_ifd,
                                                std::uint16_t tag, double hd, std::uint64_t w, std::uint64_t h) {
  const auto values = raw_ifd.get_f64_vec(tag);
  if (!values) return std::nullopt;
  const auto& v = *values;
  if (std::any_of(v.begin(), v.end(), [](double x) { return !std::isfinite(x); })) return std::nullopt;
  // The layout is a step, k radii and k values, so the count is odd, with k from 3 to 40. The size
  // tests come first, so v[0] is not read from an empty list.
  if (v.size() % 2 == 0 || v.size() < 7 || v.size() > 81 || !(v[0] > 0)) return std::nullopt;
  const std::size_t k = (v.size() - 1) / 2;
  const double span = v[0] * double(k);
  // The step times k must match the half diagonal within 0.5 percent. This one model and size is
  // instead held to a span of 4643 against a half diagonal of about 3749.
  if (trim_space(model) == "X-S20" && w == 6240 && h == 4160) {
    if (std::abs(hd / 3749 - 1) > 0.005 || std::abs(span / 4643 - 1) > 0.005) return std::nullopt;
  } else if (std::abs(span / hd - 1) > 0.005) {
    return std::nullopt;
  }
  FujiLensCurve curve;
  curve.x.assign(v.begin() + 1, v.begin() + 1 + std::ptrdiff_t(k));
  curve.y.assign(v.begin() + 1 + std::ptrdiff_t(k), v.end());
  if (curve.x.front() < 0 || raf_lens::is_not_increasing(curve.x) || curve.x.back() < 0.5 || curve.x.back() > 2)
    return std::nullopt;
  return curve;
}

std::vector<DngOpcode> read_fuji_lens_distortion(std::string_view model, const tovira_tiff::Ifd& raw_ifd,
                                                 std::uint64_t w, std::uint64_t h) {
  std::vector<DngOpcode> out;
  const std::string_view name = trim_space(model);
  // At least two pixels each way are needed, since fit_distortion divides by the diagonal of w - 1
  // and h - 1.
  if (std::find(std::begin(kModels), std::end(kModels), name) == std::end(kModels) || w < 2 || h < 2) return out;
  const double hd = std::hypot(double(w), double(h)) / 2;
  if (const auto curve = read_fuji_lens_tag(name, raw_ifd, 0xF00B, hd, w, h))
    if (auto warp = fit_distortion(*curve, w, h)) out.push_back(DngOpcode{std::move(*warp)});
  if (const auto curve = read_fuji_lens_tag(name, raw_ifd, 0xF010, hd, w, h))
    if (auto vignette = fit_vignetting(*curve)) out.push_back(DngOpcode{*vignette});
  return out;
}

}  // namespace tovira_raw
