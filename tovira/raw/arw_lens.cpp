// tovira/raw/arw_lens.cpp -- Sony lens corrections (see arw_lens.h).
#include "tovira/raw/arw_lens.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include "tovira/raw/arw_lens_tags.h"
#include "tovira/raw/levels.h"

namespace tovira_raw {

namespace {

using arw_lens::CorrectionLookup;
using arw_lens::KnotLookup;

// The lookups code their source as 0 for the main directory, 1 for the SR2 data and 2 for neither,
// so 2 becomes None here.
LensSource source_of(std::uint8_t s) { return s == 0 ? LensSource::Main : s == 1 ? LensSource::Sr2 : LensSource::None; }

// Both states are kept whatever the outcome, so the record still tells why a source was passed
// over. The knots are copied only when one source was chosen; otherwise p.knots keeps its initial
// value.
SonyKnotParams knot_params(const KnotLookup& l) {
  SonyKnotParams p;
  p.main_state = static_cast<std::uint8_t>(l.status_a);
  p.sr2_state = static_cast<std::uint8_t>(l.status_b);
  p.found = l.chosen;
  if (l.chosen) p.knots = l.knots;
  p.source = source_of(l.source);
  return p;
}

// The value comes from the source that won. With source 2 it keeps its initial state, so a
// rejected raw value never looks like a setting.
SonyLensSetting setting_of(const CorrectionLookup& l) {
  SonyLensSetting s;
  s.main_state = static_cast<std::uint8_t>(l.status_a);
  s.sr2_state = static_cast<std::uint8_t>(l.status_b);
  if (l.source != 2) s.value = static_cast<std::int32_t>(l.source == 0 ? l.raw_a : l.raw_b);
  s.source = source_of(l.source);
  return s;
}

using Odd = std::array<double, 4>;

// Least squares of c0 r + c1 r^3 + c2 r^5 + c3 r^7 through (r, f); none when the normal
// equations are singular or not finite.
std::optional<Odd> fit_odd(std::span<const double> r, std::span<const double> f) {
  // The augmented normal equations: m[a][b] sums the products of basis functions a and b, and
  // column 4 holds the right-hand side. A sample at r = 0 adds nothing, because every basis
  // function is zero there.
  double m[4][5] = {};
  for (std::size_t j = 0; j < r.size(); ++j) {
    double p[4];
    p[0] = r[j];
    // Each step multiplies by r squared, so r = 0.5 gives 0.5, 0.125, 0.03125 and 0.0078125.
    for (int i = 1; i < 4; ++i) p[i] = p[i - 1] * r[j] * r[j];
    for (int a = 0; a < 4; ++a) {
      for (int b = 0; b < 4; ++b) m[a][b] += p[a] * p[b];
      m[a][4] += p[a] * f[j];
    }
  }
  // Gauss-Jordan elimination with row pivoting. Each column is cleared above and below its pivot,
  // which leaves a diagonal matrix and makes back substitution unnecessary.
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 4; ++row)
      if (std::abs(m[row][col]) >= std::abs(m[pivot][col])) pivot = row;
    // The finite test has to stand beside the threshold, since a NaN pivot would pass the
    // comparison with 1e-12.
    if (!std::isfinite(m[pivot][col]) || std::abs(m[pivot][col]) < 1e-12) return std::nullopt;
    std::swap(m[col], m[pivot]);
    for (int row = 0; row < 4; ++row) {
      if (row == col) continue;
      const double factor = m[row][col] / m[col][col];
      // Starting at col is enough, because the pivot row already holds zeros to the left of it.
      for (int k = col; k < 5; ++k) m[row][k] -= factor * m[col][k];
    }
  }
  Odd c;
  for (int i = 0; i < 4; ++i) {
    c[i] = m[i][4] / m[i][i];
    if (!std::isfinite(c[i])) return std::nullopt;
  }
  return c;
}

// Horner form of the odd polynomial. It takes r in the same unit the fit used, where 1 is the fit
// radius.
double odd_value(const Odd& c, double r) {
  const double r2 = r * r;
  return r * (c[0] + r2 * (c[1] + r2 * (c[2] + r2 * c[3])));
}
// The derivative c0 + 3 c1 r^2 + 5 c2 r^4 + 7 c3 r^6. The fits require it to be positive, so that
// the warp never folds back on itself.
double odd_slope(const Odd& c, double r) {
  const double r2 = r * r;
  return c[0] + r2 * (3 * c[1] + r2 * (5 * c[2] + r2 * 7 * c[3]));
}

// Knot interpolation over 16 knots.
double knot_at(const std::array<std::int16_t, 16>& k, double x) {
  // The index stops at 14 so that k[i + 1] exists. At x = 15 the fraction is 1 and the result is
  // exactly k[15]; beyond that the last segment is extended in a straight line, and below 0 the
  // first one is.
  const std::size_t i = static_cast<std::size_t>(std::min(std::floor(std::max(x, 0.0)), 14.0));
  return k[i] + (x - static_cast<double>(i)) * (k[i + 1] - k[i]);
}

// A curve in normalised radius, with what is needed to place it: the centre (xc, yc) in image
// pixels and r_fit, the pixel radius that corresponds to r = 1.
struct Fitted {
  Odd c;
  double xc, yc, r_fit;
};

// Samples j / 1024 of the target; none unless they rise strictly.
std::optional<Odd> fit_targets(const std::function<double(double)>& target, std::array<double, 1025>& r,
                               std::array<double, 1025>& f) {
  // The samples include both ends, hence 1025 of them. The negated comparisons also reject NaN,
  // and the first sample has no predecessor, so it only has to lie above -1.
  for (std::size_t j = 0; j <= 1024; ++j) {
    r[j] = static_cast<double>(j) / 1024;
    f[j] = target(r[j]);
    if (!std::isfinite(f[j]) || (j == 0 ? !(f[j] > -1) : !(f[j] > f[j - 1]))) return std::nullopt;
  }
  return fit_odd(r, f);
}

// Fits the knots for a 3:2 crop of any size, with knot 15 at the crop corner. The curve is scaled
// down by its largest stretch between the short edge and the corner, so that in this range the
// source radius never exceeds the output radius.
std::optional<Fitted> general_fit(const std::array<std::int16_t, 16>& k, const arw::ArwCropInputs& g) {
  const LensRect& d = g.default_crop_used;
  // The origin is clamped to the image first, so the remaining width and height below cannot go
  // negative.
  const double x = static_cast<double>(std::min(d.x, g.width)), y = static_cast<double>(std::min(d.y, g.height));
  const double cw = std::min<double>(static_cast<double>(d.width), static_cast<double>(g.width) - x);
  const double ch = std::min<double>(static_cast<double>(d.height), static_cast<double>(g.height) - y);
  // Sides above 1 keep the diagonal nonzero. The aspect may differ from 1.5 by 0.005: 6000 x 4000
  // passes, while 6000 x 4020, at about 1.4925, does not.
  if (!(cw > 1 && ch > 1) || std::abs(cw / ch - 1.5) > 0.005) return std::nullopt;
  const double a = cw - 1, b = ch - 1, diag = std::hypot(a, b), e = std::min(a, b) / diag;
  // Radius 0..1 maps to knots 0..15, and a knot value is a fraction of 16384: 1024 stretches the
  // radius by 1.0625.
  const auto dist = [&](double r) { return 1 + knot_at(k, 15 * std::min(r, 1.0)) / 16384.0; };
  // The stretch is linear between knots, so its maximum from e to 1 lies at e itself or at a knot.
  // Testing those points is exact.
  double top = dist(e);
  for (int i = 0; i < 16; ++i)
    if (i / 15.0 >= e) top = std::max(top, dist(i / 15.0));
  const double s = 1 / top;
  std::array<double, 1025> r{}, f{};
  const auto c = fit_targets([&](double v) { return v * dist(v) * s; }, r, f);
  if (!c) return std::nullopt;
  // The polynomial must stay within 5e-4 of the half diagonal at every sample and keep rising;
  // otherwise no entry is better than a wrong one.
  for (std::size_t j = 0; j <= 1024; ++j)
    if (!(std::abs(odd_value(*c, r[j]) - f[j]) <= 5e-4) || !(odd_slope(*c, r[j]) > 0)) return std::nullopt;
  // Centres are measured between pixel centres: a crop 6000 wide at x = 0 has its centre at
  // 2999.5.
  return Fitted{*c, x + a / 2, y + b / 2, diag / 2};
}

// Same idea as general_fit for one fixed crop size, but the scale is found by bisection, because
// here the zoom also shifts the radius at which the knots are read.
std::optional<Fitted> ilce7cr_fit(const std::array<std::int16_t, 16>& k, const arw::ArwCropInputs& g) {
  const LensRect& d = g.default_crop_used;
  // The origin is compared with the image size before it is subtracted, since the unsigned
  // difference would wrap otherwise.
  if (d.width != 9504 || d.height != 6336 || d.x > g.width || d.width > g.width - d.x || d.y > g.height ||
      d.height > g.height - d.y)
    return std::nullopt;
  // The knot spacing in pixels: 15 intervals cover half the diagonal, so one is a thirtieth of it,
  // about 380.7 pixels.
  const double full = std::hypot(9504.0, 6336.0), sp = full / 30;
  const auto dist = [&](double p) { return 1 + knot_at(k, p / sp) / 15559.300457825264; };
  // The largest ratio of source radius to output radius at zoom y, over radii from half the short
  // side (3168) to the corner. A result of at most 1 means no sampled border radius reaches
  // outward.
  const auto ratio = [&](double y) {
    double m = -std::numeric_limits<double>::infinity();
    for (int n = 0; n <= 4096; ++n) {
      const double p = 3168 + (full / 2 - 3168) * n / 4096;
      m = std::max(m, dist(p / y) / y);
    }
    return m;
  };
  // The bisection needs a bracket: too much reach at 0.5 and none at 2. Without it no zoom in the
  // range is known to fit.
  if (!(ratio(0.5) > 1) || !(ratio(2) <= 1)) return std::nullopt;
  double lo = 0.5, hi = 2;
  // Throughout, ratio(lo) > 1 and ratio(hi) <= 1. Sixty halvings shrink the interval of 1.5 below
  // the resolution of a double.
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (ratio(mid) > 1 ? lo : hi) = mid;
  }
  const double y = (lo + hi) / 2, r_fit = std::hypot(9503.0, 6335.0) / 2;
  std::array<double, 1025> r{}, f{};
  const auto c = fit_targets([&](double v) { return v / y * dist(r_fit * v / y); }, r, f);
  if (!c) return std::nullopt;
  // Checks the polynomial on a grid 32 times finer than the fit samples. The error is scaled to a
  // long edge of 1440 pixels, so the limit of 0.25 allows 1.65 pixels at full size.
  for (int j = 0; j <= 32768; ++j) {
    const double v = j / 32768.0, p = r_fit * v / y;
    if (!(std::abs(odd_value(*c, v) * r_fit - p * dist(p)) * 1440 / 9504 <= 0.25) || !(odd_slope(*c, v) > 0))
      return std::nullopt;
  }
  return Fitted{*c, static_cast<double>(d.x) + 4751.5, static_cast<double>(d.y) + 3167.5, r_fit};
}

// Turns a fit into an opcode, whose radius is normalised to the image corner farthest from the
// centre instead of to r_fit.
DngOpcode warp_entry(const Fitted& fit, std::uint64_t width, std::uint64_t height) {
  const double w1 = static_cast<double>(width) - 1, h1 = static_cast<double>(height) - 1;
  const double r_max = std::hypot(std::max(fit.xc, w1 - fit.xc), std::max(fit.yc, h1 - fit.yc));
  const double q2 = (r_max / fit.r_fit) * (r_max / fit.r_fit);
  opcode::WarpRectilinear w;
  // With q = r_max / r_fit, the coefficient of r^(2n+1) is multiplied by q^(2n), which leaves the
  // mapping in pixels unchanged. If q is 2, the factors are 1, 4, 16 and 64. The two zeros are the
  // tangential terms.
  w.planes.push_back({fit.c[0], fit.c[1] * q2, fit.c[2] * q2 * q2, fit.c[3] * q2 * q2 * q2, 0, 0});
  w.cx = fit.xc / w1;
  w.cy = fit.yc / h1;
  return DngOpcode{w};
}

}  // namespace

namespace arw {

// Looks up all six lens tags in both places, records what was found, and then tries the distortion
// fit. Every refusal ends in a result code, and the record is returned with or without an opcode.
SonyLensResult read_sony_lens_correction(std::span<const std::uint8_t> file, bool big_endian, bool big_tiff,
                                         const tovira_tiff::Ifd& raw, const Sr2Private* sr2, std::string_view model,
                                         const ArwCropInputs& g) {
  arw_lens::Sources sources;
  // The parsed directory and the stored bytes are both passed on: the first supplies values, the
  // second shows repeated tags and entries the parser did not keep. Using raw.offset as the base
  // lets file offsets be turned into view positions.
  sources.raw = &raw;
  if (raw.offset < file.size())
    sources.raw_stored = arw_lens::StoredView{file.subspan(static_cast<std::size_t>(raw.offset)), raw.offset, big_endian, big_tiff};
  if (sr2) sources.sr2 = arw_lens::StoredView{sr2->bytes, sr2->base, sr2->big_endian, false};
  using arw_lens::Correction;
  const auto vignetting = arw_lens::lookup_knots(sources, 28722, 31101);
  const auto distortion = arw_lens::lookup_knots(sources, 28727, 31106);
  const auto chromatic = arw_lens::lookup_chromatic(sources, 28725, 31104);
  const auto v_set = arw_lens::lookup_correction(sources, 28721, 31100, Correction::Vignetting);
  const auto c_set = arw_lens::lookup_correction(sources, 28724, 31103, Correction::ChromaticAberration);
  const auto d_set = arw_lens::lookup_correction(sources, 28726, 31105, Correction::Distortion);
  // Only a file with no entry in either place for all six lookups gives an empty result. A damaged
  // entry has another status, so it still produces a record.
  const auto absent = [](std::uint16_t a, std::uint16_t b) { return a == arw_lens::kAbsent && b == arw_lens::kAbsent; };
  if (absent(vignetting.status_a, vignetting.status_b) && absent(distortion.status_a, distortion.status_b) &&
      absent(chromatic.a.status, chromatic.b.status) && absent(v_set.status_a, v_set.status_b) &&
      absent(c_set.status_a, c_set.status_b) && absent(d_set.status_a, d_set.status_b))
    return {};

  SonyLensCorrection rec;
  rec.sr2_crop = g.sony_crop;
  rec.default_crop = g.default_crop;
  rec.width = g.width, rec.height = g.height;
  rec.crop = g.crop;
  rec.default_crop_used = g.default_crop_used;
  rec.compression = g.compression;
  rec.ycbcr = g.ycbcr;
  rec.three_two = g.three_two;
  rec.vignetting = knot_params(vignetting);
  rec.vignetting_setting = setting_of(v_set);
  rec.vignetting_marker = rec.vignetting.found ? 2 : 1;
  rec.chromatic.main_state = static_cast<std::uint8_t>(chromatic.a.status);
  rec.chromatic.main_type = chromatic.a.type;
  rec.chromatic.main_count = chromatic.a.count;
  rec.chromatic.sr2_state = static_cast<std::uint8_t>(chromatic.b.status);
  if (chromatic.source != 2) rec.chromatic.knots = chromatic.source == 0 ? chromatic.a.knots : chromatic.b.knots;
  rec.chromatic.chosen = source_of(chromatic.source);
  rec.chromatic.duplicate = chromatic.duplicate_a;
  rec.chromatic_setting = setting_of(c_set);
  rec.distortion = knot_params(distortion);
  rec.distortion_setting = setting_of(d_set);
  rec.sr2_available = sr2 != nullptr;

  SonyLensResult out;
  const bool a7cr = model == "ILCE-7CR", a7m3 = model == "ILCE-7M3", a7rm4a = model == "ILCE-7RM4A";
  // Result codes: 0 fitted, 1 no knots chosen, 3 another model, 4 unusable source or geometry, 5
  // setting not accepted, 6 all knots zero, 7 knots out of range or no acceptable fit. The first
  // reason that applies wins.
  if (!rec.distortion.found) {
    rec.fit_result = 1;
  } else {
    const bool rect_ok = !a7cr || (g.crop == g.default_crop_used && g.crop.width == 9504 && g.crop.height == 6336);
    const bool usable = rec.distortion.source == LensSource::Main && !g.ycbcr && g.three_two && rect_ok;
    // 0xFFFF is not a class that switch_class returns, so a missing setting fails the test for
    // classes 1 and 2 below.
    const std::uint16_t setting = d_set.source != 2 ? d_set.chosen_class : 0xFFFF;
    std::optional<Fitted> fit;
    if (!a7cr && !a7m3 && !a7rm4a) {
      rec.fit_result = 3;
    } else if (!usable) {
      rec.fit_result = 4;
    } else if (a7cr && setting != 1 && setting != 2) {
      rec.fit_result = 5;
    } else {
      const auto& k = rec.distortion.knots;
      // The bound keeps the stretch moderate: with the divisor 16384, a knot of 4096 means 1.25
      // and -4096 means 0.75.
      const bool in_range = std::all_of(k.begin(), k.end(), [](std::int16_t v) { return v >= -4096 && v <= 4096; });
      const bool all_zero = std::all_of(k.begin(), k.end(), [](std::int16_t v) { return v == 0; });
      if (in_range && !all_zero) fit = a7cr ? ilce7cr_fit(k, g) : general_fit(k, g);
      if (fit) {
        out.opcode = warp_entry(*fit, g.width, g.height);
        rec.fit_result = 0;
      } else {
        rec.fit_result = all_zero ? 6 : 7;
      }
    }
  }
  out.record = std::move(rec);
  return out;
}

std::vector<DngOpcode> append_lens_opcodes(std::optional<DngOpcode> first, std::vector<DngOpcode> rest) {
  std::vector<DngOpcode> out;
  out.reserve(rest.size() + 1);
  if (first) out.push_back(std::move(*first));
  for (auto& o : rest) out.push_back(std::move(o));
  return out;
}

}  // namespace arw

namespace arw_lens {

// Signed types are read directly, since the leading count or a knot may be negative; other types
// go through to_u64_vec.
std::optional<std::vector<double>> counted_values(const tovira_tiff::Ifd& ifd, std::uint16_t tag,
                                                  std::uint64_t min_count, std::uint64_t max_count) {
  const tovira_tiff::TiffEntry* e = ifd.entry(tag);
  if (!e) return std::nullopt;
  using V = tovira_tiff::TiffValue;
  std::vector<std::int64_t> ints;
  if (const auto* v = e->value.get<V::SShort>()) {
    ints.assign(v->values.begin(), v->values.end());
  } else if (const auto* v = e->value.get<V::SLong>()) {
    ints.assign(v->values.begin(), v->values.end());
  } else if (const auto* v = e->value.get<V::SByte>()) {
    ints.assign(v->values.begin(), v->values.end());
  } else if (const auto* v = e->value.get<V::SLong8>()) {
    ints.assign(v->values.begin(), v->values.end());
  } else {
    for (std::uint64_t v : e->to_u64_vec()) {
      // A value too large for int64 ends the list. If it falls within the counted values, the size
      // test below then rejects the tag.
      if (v > static_cast<std::uint64_t>(INT64_MAX)) break;
      ints.push_back(static_cast<std::int64_t>(v));
    }
  }
  if (ints.empty() || ints[0] < 0) return std::nullopt;
  const std::uint64_t n = static_cast<std::uint64_t>(ints[0]);
  // Both lengths must exceed n, so that ints[n] exists. For a leader of 16 that takes at least 17
  // values.
  if (n < min_count || n > max_count || e->value.len() <= n || ints.size() <= n) return std::nullopt;
  std::vector<double> out;
  for (std::uint64_t i = 1; i <= n; ++i) out.push_back(static_cast<double>(ints[i]));
  return out;
}

// Finds by bisection the zoom at which the stretched radius just stays within the output radius
// along the crop border, then has that curve approximated by a polynomial normalised to the
// farthest image corner.
std::optional<opcode::WarpRectilinear> fit_distortion(std::span<const double> p, double e, double f, std::uint64_t width,
                                                      std::uint64_t height, const LensRect& crop, double k) {
  const std::size_t n = p.size();
  if (n == 0 || std::all_of(p.begin(), p.end(), [](double v) { return v == 0; })) return std::nullopt;
  if (width < 2 || height < 2 || crop.width == 0 || crop.height == 0) return std::nullopt;
  const double w = static_cast<double>(crop.width), h = static_cast<double>(crop.height);
  const double m = std::min(w / 2, h / 2), span = std::hypot(w / 2, h / 2) - m;
  // Interpolates at t, measured in knot intervals, and extends the end segments outside the table.
  // A single knot has no segment and gives NaN, which makes the bracket test fail.
  const auto d = [&](double t) {
    double i = t <= 0 ? 0 : std::floor(t);
    i = std::min(i, n < 2 ? 0.0 : static_cast<double>(n - 2));
    const std::size_t ii = static_cast<std::size_t>(i);
    if (ii + 1 >= n) return std::numeric_limits<double>::quiet_NaN();
    return p[ii] + (t - i) * (p[ii + 1] - p[ii]);
  };
  const auto s = [&](double r, double zoom) { return (r / zoom) * (1 + d(r / (zoom * e)) / f); };
  // Set by an infinite ratio in any call and tested after the loop too, so one such value during
  // the bisection cancels the fit. NaN samples are merely skipped.
  bool bad = false;
  const auto ratio = [&](double zoom) {
    double best = std::numeric_limits<double>::quiet_NaN();
    for (int j = 0; j <= 4096; ++j) {
      const double r = m + j * span / 4096, v = s(r, zoom) / r;
      if (std::isnan(v)) continue;
      if (!std::isfinite(v)) bad = true;
      best = std::isnan(best) ? v : std::max(best, v);
    }
    return best;
  };
  const double lo_ratio = ratio(0.5), hi_ratio = ratio(2);
  if (bad || !(lo_ratio > 1) || !(hi_ratio <= 1)) return std::nullopt;
  double lo = 0.5, hi = 2;
  for (int i = 0; i < 100; ++i) {
    const double mid = (lo + hi) / 2;
    (ratio(mid) > 1 ? lo : hi) = mid;
  }
  if (bad) return std::nullopt;
  const double zoom = (lo + hi) / 2;
  const double cx = static_cast<double>(crop.x) + (w - 1) / 2, cy = static_cast<double>(crop.y) + (h - 1) / 2;
  const double wl = static_cast<double>(width) - 1, hl = static_cast<double>(height) - 1;
  double radius = 1e-9;
  // The polynomial is fitted directly in units of the farthest corner distance, so its
  // coefficients need no rescaling as in warp_entry.
  for (auto [x, y] : {std::pair{0.0, 0.0}, {wl, 0.0}, {0.0, hl}, {wl, hl}}) radius = std::max(radius, std::hypot(x - cx, y - cy));
  // The tolerance grows with the crop: for k = 0.5 and a long edge of 6000 it is about 2.08
  // pixels, divided by radius to match the curve's unit. The last argument is the crop corner in
  // that unit.
  const auto poly = shared::tabulate_curve([&](double t) { return s(t * radius, zoom) / radius; },
                                           k * (std::max(w, h) / 1440) / radius, std::hypot(w / 2, h / 2) / radius);
  if (!poly) return std::nullopt;
  opcode::WarpRectilinear out;
  out.planes.push_back({(*poly)[0], (*poly)[1], (*poly)[2], (*poly)[3], 0, 0});
  out.cx = cx / wl;
  out.cy = cy / hl;
  return out;
}

std::vector<DngOpcode> model_specific_distortion(const tovira_tiff::Ifd& raw, std::string_view model,
                                                 std::optional<std::string_view> lens_model, bool focal_found,
                                                 double focal_length, std::uint64_t width, std::uint64_t height,
                                                 const LensRect& crop) {
  // A missing or malformed tag becomes an empty list, which the size test below or fit_distortion
  // turns into no opcode.
  const std::vector<double> knots = counted_values(raw, 28727, 2, 16).value_or(std::vector<double>{});
  const double w = static_cast<double>(crop.width), h = static_cast<double>(crop.height);
  double e = 0, f = 0, k = 0.5;
  if (model == "ILCE-7RM6") {
    e = std::hypot(9984.0, 6656.0) / 30, f = 15000, k = 0.25;
  } else {
    if ((model != "ILCE-6700" && model != "ZV-E10") || knots.size() < 2 || crop.height == 0 ||
        std::abs(w / h - 1.5) > 0.005)
      return {};
    // Places the last knot on the crop corner: 16 knots make 15 intervals over half the diagonal.
    e = std::hypot(w, h) / 2 / static_cast<double>(knots.size() - 1);
    const bool wide = model == "ILCE-6700" && lens_model == std::string_view("10-18mm F2.8 DC DN | Contemporary 023") &&
                      focal_found && std::isfinite(focal_length) && focal_length > 0 && focal_length <= 10.5;
    if (wide) e = 416, f = 14250;
    else f = model == "ZV-E10" ? 16384 : 15000;
  }
  const auto warp = fit_distortion(knots, e, f, width, height, crop, k);
  if (!warp) return {};
  return {DngOpcode{*warp}};
}

}  // namespace arw_lens

}  // namespace tovira_raw
