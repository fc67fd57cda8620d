/*
 * Applies DNG opcodes in list order to interleaved float samples, in place. apply_dng_opcodes
 * checks the buffer, prices each opcode with cost_of against a shared budget and runs it through
 * apply_one. The kinds with an area visit their samples through AreaWalk; the two bad pixel kinds
 * gather positions first and end in repair_bad_pixels. apply_rgb_opcodes handles the rectilinear
 * warps itself, which replace the image, and passes other supported kinds on one by one as three
 * planes with a white of 1.
 */
#include "tovira/develop/sensor/opcode_lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include "base/saturate.h"
#include "tovira/develop/sensor/opcodes.h"

namespace tovira_develop::sensor::opcodes {
namespace {

namespace op = tovira_raw::opcode;
using Position = std::pair<std::uint32_t, std::uint32_t>;

// The rows, columns and planes of an opcode area that lie inside the buffer.
struct AreaWalk {
  // Ends are exclusive and must not lie below their starts, because rows(), cols() and cost()
  // subtract them unsigned.
  std::size_t top = 0, row_end = 0, row_pitch = 1;
  std::size_t left = 0, col_end = 0, col_pitch = 1;
  std::size_t plane = 0, plane_end = 0;

  static AreaWalk of(const tovira_raw::OpcodeArea& a, std::size_t w, std::size_t h,
                     std::size_t planes) {
    AreaWalk s;
    s.top = a.top;
    // Raising the end to the start makes an area outside the buffer empty: top 50 and bottom 60 in
    // a height of 40 give row_end 50 and so no rows.
    s.row_end = std::max<std::size_t>(std::min<std::size_t>(a.bottom, h), a.top);
    // A pitch of 0 would divide by zero in rows() and keep each() from advancing.
    s.row_pitch = std::max<std::uint32_t>(a.row_pitch, 1);
    s.left = a.left;
    s.col_end = std::max<std::size_t>(std::min<std::size_t>(a.right, w), a.left);
    s.col_pitch = std::max<std::uint32_t>(a.col_pitch, 1);
    s.plane = a.plane;
    const std::size_t last = std::size_t{a.plane} + std::max<std::uint32_t>(a.planes, 1);
    // A first plane beyond the buffer gives an empty range; otherwise the range is cut at the last
    // plane.
    s.plane_end = a.plane < planes ? std::min(last, planes) : a.plane;
    return s;
  }
  // Rounds up, since the first row counts: rows 0 to 4 at pitch 2 are three rows, (5 + 1) / 2.
  std::uint64_t rows() const { return (row_end - top + row_pitch - 1) / row_pitch; }
  std::uint64_t cols() const { return (col_end - left + col_pitch - 1) / col_pitch; }
  std::uint64_t cost() const {
    return base::sat_mul(base::sat_mul(rows(), cols()), plane_end - plane);
  }

  // f(sample, x, y, p) over every sample of the area, row by row, column by column, plane by plane.
  template <class F>
  void each(std::span<float> samples, std::size_t w, std::size_t planes, F&& f) const {
    // The caller must have checked that samples holds the full width, height and planes, as the
    // index is not checked here.
    for (std::size_t y = top; y < row_end; y += row_pitch)
      for (std::size_t x = left; x < col_end; x += col_pitch)
        for (std::size_t p = plane; p < plane_end; ++p) f(samples[(y * w + x) * planes + p], x, y, p);
  }
};

// Multiplies each pixel by a polynomial in its squared distance from the centre, scaled so that
// the farthest image corner is at 1. With k0 = 0.5 and the other terms 0, the gain grows from 1 at
// the centre to 1.5 at that corner.
void vignette(const op::FixVignetteRadial& v, std::span<float> samples, std::size_t w,
              std::size_t h, std::size_t planes) {
  const double cx = v.cx * static_cast<double>(w), cy = v.cy * static_cast<double>(h);
  double rmax = 0.0;
  for (double x : {0.0, static_cast<double>(w)})
    for (double y : {0.0, static_cast<double>(h)}) rmax = std::max(rmax, std::hypot(x - cx, y - cy));
  rmax = std::max(rmax, 1e-9);
  const double inv = 1.0 / (rmax * rmax);
  for (std::size_t y = 0; y < h; ++y) {
    // Distances are taken from pixel centres, hence the half.
    const double dy = static_cast<double>(y) + 0.5 - cy;
    for (std::size_t x = 0; x < w; ++x) {
      const double dx = static_cast<double>(x) + 0.5 - cx;
      const double r2 = (dx * dx + dy * dy) * inv;
      // Horner form of 1 + k0 r^2 + k1 r^4 up to k4 r^10.
      const double g = 1.0 + r2 * (v.k0 + r2 * (v.k1 + r2 * (v.k2 + r2 * (v.k3 + r2 * v.k4))));
      const float gain = static_cast<float>(g);
      float* px = samples.data() + (y * w + x) * planes;
      for (std::size_t p = 0; p < planes; ++p) px[p] *= gain;
    }
  }
}

void bad_pixels_constant(const op::FixBadPixelsConstant& c, std::span<float> samples,
                         std::size_t w, std::size_t h, std::size_t planes,
                         const std::optional<tovira_raw::CfaPattern>& cfa, float white) {
  // Works on single-plane data only, so a call through apply_rgb_opcodes changes nothing.
  if (planes != 1) return;
  // The 16-bit constant is brought to the scale of the samples. The test below is exact, so only a
  // sample with the very same float value matches.
  const auto target = static_cast<float>(static_cast<double>(c.constant) / 65535.0 * white);
  // Positions are gathered before anything is repaired, so a repaired value cannot be mistaken for
  // a marked one.
  std::vector<Position> found;
  for (std::size_t y = 0; y < h && found.size() < kMaxBadPixels; ++y)
    for (std::size_t x = 0; x < w && found.size() < kMaxBadPixels; ++x)
      if (samples[y * w + x] == target)
        found.emplace_back(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  repair_bad_pixels(samples, w, h, planes, cfa, found);
}

void bad_pixels_list(const op::FixBadPixelsList& list, std::span<float> samples, std::size_t w,
                     std::size_t h, std::size_t planes,
                     const std::optional<tovira_raw::CfaPattern>& cfa) {
  // Points come before rectangles and use up the limit first. A pixel covered by both is listed
  // twice, which only repeats the same repair.
  std::vector<Position> found;
  for (const auto& pt : list.points) {
    if (found.size() >= kMaxBadPixels) break;
    if (pt.column < w && pt.row < h) found.emplace_back(pt.column, pt.row);
  }
  for (const auto& r : list.rects) {
    // Rectangles are cut to the image, and one that starts beyond it adds nothing.
    const std::size_t bottom = std::min<std::size_t>(r.bottom, h);
    const std::size_t right = std::min<std::size_t>(r.right, w);
    for (std::size_t y = r.top; y < bottom && found.size() < kMaxBadPixels; ++y)
      for (std::size_t x = r.left; x < right && found.size() < kMaxBadPixels; ++x)
        found.emplace_back(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
  }
  repair_bad_pixels(samples, w, h, planes, cfa, found);
}

void map_table(const op::MapTable& m, const AreaWalk& area, std::span<float> samples,
               std::size_t w, std::size_t planes, float white) {
  if (m.table.empty()) return;
  const std::size_t last = m.table.size() - 1;
  area.each(samples, w, planes, [&](float& s, std::size_t, std::size_t, std::size_t) {
    const float r = std::round(s / white * 65535.0f);
    // A negative or NaN value takes entry 0, and a value past the end takes the last entry. With
    // 256 entries and a white of 1, a sample of 0.5 gives index 32768 and so reads entry 255.
    const std::size_t i = r >= 0.0f ? std::min(base::saturate_cast<std::size_t>(r), last) : 0;
    s = static_cast<float>(m.table[i]) / 65535.0f * white;
  });
}

void map_polynomial(const op::MapPolynomial& m, const AreaWalk& area, std::span<float> samples,
                    std::size_t w, std::size_t planes, float white) {
  if (m.coefficients.empty()) return;
  area.each(samples, w, planes, [&](float& s, std::size_t, std::size_t, std::size_t) {
    const double x = static_cast<double>(s / white);
    double y = m.coefficients.back();
    // Horner's scheme from the highest coefficient down. Coefficients 0 and 2 at x = 0.25 give 2 *
    // 0.25 + 0 = 0.5. The result is not clamped, so it may exceed white or be negative.
    for (std::size_t i = m.coefficients.size() - 1; i-- > 0;) y = y * x + m.coefficients[i];
    s = static_cast<float>(y) * white;
  });
}

void gain_map(const op::GainMap& g, const AreaWalk& area, std::span<float> samples, std::size_t w,
              std::size_t h, std::size_t planes) {
  const std::uint64_t count =
      base::sat_mul(base::sat_mul(g.points_v, g.points_h), g.map_planes);
  // Guards the lookups below: a zero dimension would wrap in the "- 1" terms, and a short table
  // would be read past its end.
  if (count == 0 || g.gains.size() < count) return;
  const double last_v = g.points_v - 1.0, last_h = g.points_h - 1.0;
  // Gains are stored row after row, with the map's planes side by side at each point.
  auto gain = [&](std::size_t r, std::size_t c, std::size_t k) {
    return g.gains[(r * g.points_h + c) * g.map_planes + k];
  };
  area.each(samples, w, planes, [&](float& s, std::size_t x, std::size_t y, std::size_t p) {
    // A spacing that is not positive leaves the coordinate at 0, so the first row or column of the
    // map holds throughout.
    double v = 0.0, u = 0.0;
    if (g.spacing_v > 0.0)
      v = std::clamp((static_cast<double>(y) / static_cast<double>(h) - g.origin_v) / g.spacing_v,
                     0.0, last_v);
    if (g.spacing_h > 0.0)
      u = std::clamp((static_cast<double>(x) / static_cast<double>(w) - g.origin_h) / g.spacing_h,
                     0.0, last_h);
    const auto r0 = static_cast<std::size_t>(std::floor(v));
    const auto c0 = static_cast<std::size_t>(std::floor(u));
    // On the last row of points both indices are equal and the fraction is 0, so nothing beyond
    // the map is read.
    const std::size_t r1 = std::min<std::size_t>(r0 + 1, g.points_v - 1);
    const std::size_t c1 = std::min<std::size_t>(c0 + 1, g.points_h - 1);
    // Map planes count from the area's first plane, and planes beyond the map share its last one.
    const std::size_t k = std::min<std::size_t>(p - area.plane, g.map_planes - 1);
    const auto fr = static_cast<float>(v - static_cast<double>(r0));
    const auto fc = static_cast<float>(u - static_cast<double>(c0));
    const float top = gain(r0, c0, k) + (gain(r0, c1, k) - gain(r0, c0, k)) * fc;
    const float bottom = gain(r1, c0, k) + (gain(r1, c1, k) - gain(r1, c0, k)) * fc;
    s *= top + (bottom - top) * fr;
  });
}

// The four per-row and per-column kinds: the table entry of the sample's row or column step.
template <bool kRows, bool kDelta>
void per_line(const op::PerLine& t, const AreaWalk& area, std::span<float> samples, std::size_t w,
              std::size_t planes, float white) {
  area.each(samples, w, planes, [&](float& s, std::size_t x, std::size_t y, std::size_t) {
    // The index counts steps within the area, not image lines: top 4, pitch 2 and y = 8 give entry
    // 2.
    const std::size_t k = kRows ? (y - area.top) / area.row_pitch : (x - area.left) / area.col_pitch;
    // Lines beyond the table keep their samples.
    if (k >= t.values.size()) return;
    if constexpr (kDelta) {
      // Deltas are relative to white and need scaling, while factors do not.
      s += t.values[k] * white;
    } else {
      s *= t.values[k];
    }
  });
}

// The cost of one opcode in samples touched; 0 for the kinds this stage ignores.
std::uint64_t cost_of(const tovira_raw::DngOpcode& o, std::size_t w, std::size_t h,
                      std::size_t planes) {
  // Products saturate, so a huge size yields a huge cost instead of a wrapped small one.
  const std::uint64_t whole = base::sat_mul(base::sat_mul(w, h), planes);
  return std::visit(
      [&](const auto& k) -> std::uint64_t {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, op::FixVignetteRadial> ||
                      std::is_same_v<K, op::FixBadPixelsConstant> ||
                      std::is_same_v<K, op::FixBadPixelsList>) {
          return whole;
        } else if constexpr (std::is_same_v<K, op::MapPolynomial>) {
          // The polynomial does one step per coefficient for each sample, so its price grows with
          // its length.
          return base::sat_mul(AreaWalk::of(k.area, w, h, planes).cost(), k.coefficients.size());
        } else if constexpr (std::is_same_v<K, op::MapTable> || std::is_same_v<K, op::GainMap> ||
                             std::is_base_of_v<op::PerLine, K>) {
          return AreaWalk::of(k.area, w, h, planes).cost();
        } else {
          // A kind that gains a branch in apply_one needs a price here as well, or it would run
          // without using any budget.
          return 0;
        }
      },
      o.v);
}

void apply_one(const tovira_raw::DngOpcode& o, std::span<float> samples, std::size_t w,
               std::size_t h, std::size_t planes, const std::optional<tovira_raw::CfaPattern>& cfa,
               float white) {
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        // Kinds without a branch fall through and leave the samples as they are.
        if constexpr (std::is_same_v<K, op::FixVignetteRadial>) {
          vignette(k, samples, w, h, planes);
        } else if constexpr (std::is_same_v<K, op::FixBadPixelsConstant>) {
          bad_pixels_constant(k, samples, w, h, planes, cfa, white);
        } else if constexpr (std::is_same_v<K, op::FixBadPixelsList>) {
          bad_pixels_list(k, samples, w, h, planes, cfa);
        } else if constexpr (std::is_same_v<K, op::MapTable>) {
          map_table(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        } else if constexpr (std::is_same_v<K, op::MapPolynomial>) {
          map_polynomial(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        } else if constexpr (std::is_same_v<K, op::GainMap>) {
          gain_map(k, AreaWalk::of(k.area, w, h, planes), samples, w, h, planes);
        } else if constexpr (std::is_same_v<K, op::DeltaPerRow>) {
          per_line<true, true>(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        } else if constexpr (std::is_same_v<K, op::DeltaPerColumn>) {
          per_line<false, true>(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        } else if constexpr (std::is_same_v<K, op::ScalePerRow>) {
          per_line<true, false>(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        } else if constexpr (std::is_same_v<K, op::ScalePerColumn>) {
          per_line<false, false>(k, AreaWalk::of(k.area, w, h, planes), samples, w, planes, white);
        }
      },
      o.v);
}

}  // namespace

void apply_dng_opcodes(std::span<const tovira_raw::DngOpcode> list, std::span<float> samples,
                       std::size_t width, std::size_t height, std::size_t planes,
                       const std::optional<tovira_raw::CfaPattern>& cfa, float white) {
  if (list.empty() || planes == 0) return;
  // Saturation makes an overflowing size fail this test rather than pass it with a wrapped
  // product.
  if (samples.size() < base::sat_mul(base::sat_mul(width, height), planes)) return;
  // The whole list may touch as many samples as 32 passes over the buffer. For 100 x 100 in one
  // plane that is 320000, enough for six five-coefficient polynomials over the full area at 50000
  // each.
  std::uint64_t budget =
      base::sat_mul(32, std::max<std::uint64_t>(1, base::sat_mul(base::sat_mul(width, height), planes)));
  for (const auto& o : list) {
    const std::uint64_t cost = cost_of(o, width, height, planes);
    // An opcode over the remaining budget is skipped without charge, and cheaper ones after it
    // still run.
    if (cost > budget) continue;
    budget -= cost;
    apply_one(o, samples, width, height, planes, cfa, white);
  }
}

void apply_rgb_opcodes(std::span<const tovira_raw::DngOpcode> list, sandrel_raster::Rgb32f& image) {
  int applied = 0;
  bool after_optional_warp = false;
  for (const auto& o : list) {
    if (applied >= 8) break;
    // Read and cleared for each opcode, so an optional WarpRectilinear2 suppresses a
    // WarpRectilinear only when that is the very next entry.
    const bool skip_warp = after_optional_warp;
    after_optional_warp = false;
    if (const auto* warp = o.get<op::WarpRectilinear>()) {
      if (skip_warp) continue;
      image = warp_rectilinear(image, *warp);
      ++applied;
    } else if (const auto* warp2 = o.get<op::WarpRectilinear2>()) {
      image = warp_rectilinear2(image, *warp2);
      ++applied;
      after_optional_warp = warp2->optional;
    } else if (o.get<op::WarpFisheye>() || o.get<op::TrimBounds>() || o.get<op::Opaque>()) {
      // Ignored kinds do not count towards the limit of eight, but they do end the effect of an
      // optional warp before them.
      continue;
    } else {
      // Each call gets a list of one and thus a fresh budget; the opcode counts as applied even if
      // that call skips it.
      apply_dng_opcodes(std::span(&o, 1), image.data, image.width, image.height, 3, std::nullopt,
                        1.0f);
      ++applied;
    }
  }
}

// Replaces each listed pixel, plane by plane, with the mean of up to eight neighbours that lie
// inside the image and are not listed themselves.
void repair_bad_pixels(std::span<float> samples, std::size_t width, std::size_t height,
                       std::size_t planes, const std::optional<tovira_raw::CfaPattern>& cfa,
                       std::span<const Position> positions) {
  if (positions.empty() || planes == 0) return;
  // With a filter pattern the neighbours are a whole pattern away, so that in a 2 x 2 pattern a
  // step of 2 lands on the same filter colour. Without one the adjacent pixels serve.
  const std::int64_t g =
      cfa ? static_cast<std::int64_t>(std::max<std::uint64_t>({cfa->width, cfa->height, 1})) : 1;
  // The row fills the upper 32 bits and the column the lower, so distinct 32-bit positions get
  // distinct keys.
  auto key = [](std::uint64_t x, std::uint64_t y) { return (y << 32) | x; };
  std::unordered_set<std::uint64_t> listed;
  listed.reserve(positions.size());
  // All positions are entered before the first repair. No bad value then feeds another, and the
  // result does not depend on the order of the list.
  for (const auto& [x, y] : positions) listed.insert(key(x, y));
  const std::int64_t offsets[8][2] = {{-g, 0}, {g, 0},  {0, -g}, {0, g},
                                      {-g, -g}, {g, g}, {-g, g}, {g, -g}};
  const auto w = static_cast<std::int64_t>(width), h = static_cast<std::int64_t>(height);
  for (const auto& [px, py] : positions) {
    if (px >= width || py >= height) continue;
    for (std::size_t p = 0; p < planes; ++p) {
      float sum = 0.0f;
      int n = 0;
      for (const auto& d : offsets) {
        // Signed arithmetic lets a neighbour left of or above the image come out negative and be
        // rejected.
        const std::int64_t x = px + d[0], y = py + d[1];
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        if (listed.contains(key(static_cast<std::uint64_t>(x), static_cast<std::uint64_t>(y))))
          continue;
        sum += samples[(static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)) * planes + p];
        ++n;
      }
      // A pixel whose neighbours are all listed or outside keeps its value, which also avoids a
      // division by zero.
      if (n > 0) samples[(std::size_t{py} * width + px) * planes + p] = sum / static_cast<float>(n);
    }
  }
}

}  // namespace tovira_develop::sensor::opcodes
