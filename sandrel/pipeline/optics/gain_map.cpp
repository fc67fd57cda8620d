/*
 * Brightens or darkens each pixel by a gain read from a table over image position and tone.
 * apply_gain_map checks the settings, prepare_gain_map validates the table and gathers what stays
 * constant over the image, and gain_map_rows carries each pixel centre back to the source and
 * multiplies its channels by the interpolated gain. The lookup relies on that validation: it
 * subtracts 1 from the point counts without testing them for zero.
 */
#include "sandrel/pipeline/optics/gain_map.h"

#include <cmath>
#include <span>

#include "sandrel/color/color.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::optics {

namespace {

// Turns an orientation code into its inverse. In orient_point, code 5 sends (x, y) to (1 - y, x)
// and code 7 sends that back to (x, y); the other codes undo themselves.
std::uint8_t exchange_5_7(std::uint8_t code) {
  return code == 5 ? 7 : (code == 7 ? 5 : code);
}

// Reciprocal spacing when the axis has at least two points and a positive normal spacing.
double reciprocal_spacing(std::uint64_t points, double spacing) {
  // A result of 0 tells map_axis_cell to use the first point alone. Subnormal spacings are refused
  // because their reciprocal can overflow.
  return points >= 2 && std::isnormal(spacing) && spacing > 0.0 ? 1.0 / spacing : 0.0;
}

struct MapAxisCell {
  std::uint64_t i0 = 0, i1 = 0;
  float f = 0.0f;
};

MapAxisCell map_axis_cell(double p, double origin, double recip, std::uint64_t last) {
  if (recip == 0.0 || last == 0) return {};
  // With origin 0, spacing 0.25 and last 4, p = 0.6 gives t = 2.4: points 2 and 3 with f = 0.4.
  // Positions beyond the ends hold the end value, and NaN must become 0 before the integer cast.
  double t = (p - origin) * recip;
  t = std::isnan(t) ? 0.0 : std::fmin(std::fmax(t, 0.0), static_cast<double>(last));
  const auto i0 = static_cast<std::uint64_t>(std::floor(t));
  return {i0, std::min(i0 + 1, last), static_cast<float>(t - static_cast<double>(i0))};
}

float map_gain_at(const GainMapKernel& k, const float* rgb, geometry::Point s) {
  const GainTableMap& placed = *k.map;
  const tovira_raw::GainTableMap& map = placed.table;
  // Dividing by the source size gives fractions of the frame, the unit square on which
  // orient_point's 1 - x flips work.
  geometry::Point p{s.x / k.ws, s.y / k.hs};
  p = orient_point(k.orientation, p);
  // The map's own orientation and placement, applied once.
  p = orient_point(exchange_5_7(placed.orientation), p);
  p = {placed.offset[0] + placed.scale[0] * p.x, placed.offset[1] + placed.scale[1] * p.y};

  const MapAxisCell row = map_axis_cell(p.y, k.row_origin, k.row_recip, k.last_row);
  const MapAxisCell col = map_axis_cell(p.x, k.col_origin, k.col_recip, k.last_col);

  const auto& m = k.to_prophoto;
  const float a = m[0] * rgb[0] + m[1] * rgb[1] + m[2] * rgb[2];
  const float b = m[3] * rgb[0] + m[4] * rgb[1] + m[5] * rgb[2];
  const float c = m[6] * rgb[0] + m[7] * rgb[1] + m[8] * rgb[2];
  const float lo = min_skip_nan(min_skip_nan(a, b), c);
  const float hi = max_skip_nan(max_skip_nan(a, b), c);
  const auto& w = map.input_weights;
  // The tone weight mixes the three ProPhoto channels with their minimum and maximum, and is
  // limited to 0..1 so that the power and the table index below stay in range.
  float wgt = (((w[0] * a + w[1] * b) + w[2] * c) + w[3] * lo) + w[4] * hi;
  wgt = std::isnan(wgt) ? 0.0f : std::fmin(std::fmax(wgt, 0.0f), 1.0f);
  if (map.gamma != 1.0f) wgt = std::pow(wgt, map.gamma);

  const std::uint64_t n = map.points_n;
  // The weight is scaled by n, not n - 1, then capped: with n = 4, 0.6 gives z = 2.4, between
  // entries 2 and 3, while 0.75 and above all read entry 3.
  const float z = std::fmin(wgt * static_cast<float>(n), static_cast<float>(n - 1));
  const std::uint64_t k0 = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::fmax(std::floor(z), 0.0f)), n - 1);
  const std::uint64_t k1 = std::min(k0 + 1, n - 1);
  const float fk = z - static_cast<float>(k0);

  const auto entry = [&](std::uint64_t r, std::uint64_t col_i, std::uint64_t t) {
    // Tone varies fastest, then column, then row: with 3 columns and n = 4, row 1, column 2, tone
    // 3 is (3 + 2) * 4 + 3 = 23.
    const std::uint64_t i = (r * map.points_h + col_i) * n + t;
    return i < map.values.size() ? map.values[i] : 1.0f;
  };
  const auto along_k = [&](std::uint64_t r, std::uint64_t col_i) {
    const float g0 = entry(r, col_i, k0);
    return g0 + fk * (entry(r, col_i, k1) - g0);
  };
  const auto along_cols = [&](std::uint64_t r) {
    const float v0 = along_k(r, col.i0);
    return v0 + col.f * (along_k(r, col.i1) - v0);
  };
  const float e0 = along_cols(row.i0);
  const float e1 = along_cols(row.i1);
  const float gain = e0 + row.f * (e1 - e0);
  // A gain that is not finite leaves the pixel as it was, and a negative one becomes 0 so no
  // channel changes sign.
  if (!std::isfinite(gain)) return 1.0f;
  return gain < 0.0f ? 0.0f : gain;
}

}  // namespace

geometry::Point orient_point(std::uint8_t code, geometry::Point p) {
  switch (code) {
    case 1: return {1.0 - p.x, p.y};
    case 2: return {1.0 - p.x, 1.0 - p.y};
    case 3: return {p.x, 1.0 - p.y};
    case 4: return {p.y, p.x};
    case 5: return {1.0 - p.y, p.x};
    case 6: return {1.0 - p.y, 1.0 - p.x};
    case 7: return {p.y, 1.0 - p.x};
    default: return p;
  }
}

std::optional<GainMapKernel> prepare_gain_map(std::shared_ptr<const GainTableMap> map,
                                              const geometry::Frame& frame, std::size_t width,
                                              std::size_t height) {
  if (!map) return std::nullopt;
  const tovira_raw::GainTableMap& t = map->table;
  std::uint64_t cells = 0, total = 0;
  // The size is multiplied with overflow checks, since a wrapped total could match a short value
  // list. Non-zero counts also keep the last indices below from wrapping.
  if (__builtin_mul_overflow(t.points_v, t.points_h, &cells) ||
      __builtin_mul_overflow(cells, t.points_n, &total) || t.points_n == 0 || cells == 0 ||
      t.values.size() != total) {
    return std::nullopt;
  }
  GainMapKernel k;
  k.affine = frame.output_map(static_cast<double>(width), static_cast<double>(height));
  k.warp = frame.warp;
  // Stored already inverted, so map_gain_at applies it directly to go from source to frame
  // orientation.
  k.orientation = exchange_5_7(frame.orient);
  k.ws = std::fmax(frame.ow, 1e-9);
  k.hs = std::fmax(frame.oh, 1e-9);
  k.last_row = t.points_v - 1;
  k.last_col = t.points_h - 1;
  k.row_origin = t.origin_v;
  k.col_origin = t.origin_h;
  k.row_recip = reciprocal_spacing(t.points_v, t.spacing_v);
  k.col_recip = reciprocal_spacing(t.points_h, t.spacing_h);
  k.to_prophoto =
      sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::REC2020, sandrel_color::RgbSpace::PROPHOTO)
          .to_f32();
  k.map = std::move(map);
  return k;
}

void gain_map_rows(sandrel_raster::Rgb32f& image, const GainMapKernel& k) {
  if (image.width == 0 || !k.map) return;
  run_rows(std::span<float>(image.data), image.width * 3, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x * 3 < row.size(); ++x) {
      geometry::Point s = geometry::apply(k.affine, static_cast<double>(x) + 0.5,
                                          static_cast<double>(y) + 0.5);
      if (k.warp) {
        const Warp& w = *k.warp;
        const geometry::Point t = w.to_corrected(s);
        s = w.corrected_to_source(t.x, t.y, 1);
        // Pixels whose source falls off the image keep their values; the negated form also skips
        // NaN positions.
        if (!(s.x >= -0.5 && s.x <= w.w + 0.5 && s.y >= -0.5 && s.y <= w.h + 0.5)) continue;
      }
      float* px = &row[x * 3];
      // One gain, found at the green channel's position and read before any channel is scaled,
      // serves all three and so keeps their ratios.
      const float gain = map_gain_at(k, px, s);
      px[0] *= gain;
      px[1] *= gain;
      px[2] *= gain;
    }
  });
}

void apply_gain_map(sandrel_raster::Rgb32f& image, const std::shared_ptr<const GainTableMap>& map,
                    bool camera_look, const geometry::Frame& frame,
                    const sandrel_develop::DevelopSettings& settings) {
  if (!map || !camera_look || !settings.profile.camera_local_tone) return;
  const std::optional<GainMapKernel> k = prepare_gain_map(map, frame, image.width, image.height);
  if (k) gain_map_rows(image, *k);
}

}  // namespace sandrel_pipeline::optics
