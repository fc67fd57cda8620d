/*
 * Finds heal sources on a small proxy of the frame and works out how much of the output a partial
 * render must sample. auto_source and auto_sources share source_proxy, which builds the proxy, and
 * proxy_source, which searches it and maps the hit back to the settings' space. plan grows the
 * asked region first by auto-mask dabs, then by spot boxes until nothing changes, and gives up
 * when a side passes kRegionLimit.
 */
#include "sandrel/pipeline/spots/region.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/spots/apply.h"
#include "sandrel/pipeline/spots/auto_mask.h"
#include "sandrel/pipeline/spots/plan_one.h"

namespace sandrel_pipeline::spots {

namespace {

using sandrel_develop::Point;

// The largest dab list of a stroke the planner still follows.
constexpr std::size_t kPlannedDabs = 200'000;

struct Box {
  Point lo, hi;
};

// Strict comparisons: boxes that merely share an edge do not overlap, so a dab box ending at x =
// 30 leaves a region starting at 30 alone.
bool region_overlaps(const Box& a, const Box& b) {
  return a.lo.x < b.hi.x && a.hi.x > b.lo.x && a.lo.y < b.hi.y && a.hi.y > b.lo.y;
}

void region_extend(Box& r, Point lo, Point hi) {
  r.lo = {std::min(r.lo.x, lo.x), std::min(r.lo.y, lo.y)};
  r.hi = {std::max(r.hi.x, hi.x), std::max(r.hi.y, hi.y)};
}

// Clamped to the output; false when a side exceeds the limit.
bool region_clamp(Box& r, double W, double H) {
  r.lo = {std::max(r.lo.x, 0.0), std::max(r.lo.y, 0.0)};
  r.hi = {std::min(r.hi.x, W), std::min(r.hi.y, H)};
  return !(r.hi.x - r.lo.x > kRegionLimit || r.hi.y - r.lo.y > kRegionLimit);
}

// Converting a double outside the integer's range is undefined, so NaN and negatives become 0 and
// values from 1.8e19, just under 2^64, become the maximum.
std::uint64_t region_index(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 1.8e19) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// The affine maps x to a0 x + a2 y + a4 and y to a1 x + a3 y + a5. {200, 0, 0, 100, 5, 0} inverts
// to {0.005, 0, 0, 0.01, -0.025, 0}.
std::optional<sandrel_develop::Affine> region_invert(const sandrel_develop::Affine& a) {
  const double det = a[0] * a[3] - a[2] * a[1];
  if (!std::isfinite(det) || det == 0.0) return std::nullopt;
  const double i0 = a[3] / det, i1 = -a[1] / det, i2 = -a[2] / det, i3 = a[0] / det;
  return sandrel_develop::Affine{i0, i1, i2, i3, -(i0 * a[4] + i2 * a[5]), -(i1 * a[4] + i3 * a[5])};
}

}  // namespace

namespace {

// The whole frame at a longer side of 512, where every render searches its automatic sources, so
// that each output size and each region heals from the same place.
struct SourceProxy {
  sandrel_raster::Rgb32f image;
  sandrel_develop::Affine to_proxy{};
  std::optional<sandrel_develop::Affine> back;
  double per_image = 1.0;  // proxy pixels per unit of the spot size
};

SourceProxy source_proxy(const sandrel_raster::Rgb32f& image, const std::optional<optics::EmbeddedLens>& lens,
                         const sandrel_develop::DevelopSettings& settings) {
  const geometry::Frame frame = geometry::frame_for(image, lens, settings, true);
  const double cw = std::max((frame.crop.rect.x1 - frame.crop.rect.x0) * frame.ow, 1.0);
  const double ch = std::max((frame.crop.rect.y1 - frame.crop.rect.y0) * frame.oh, 1.0);
  const double a = cw / ch;
  std::uint64_t pw = 512, ph = 512;
  // An aspect within about 0.2 % of 1 keeps 512 x 512; otherwise the shorter side is scaled, so a
  // = 1.5 gives 512 x 341.
  if (!(511.5 <= 512.5 / a && 511.5 / a <= 512.5)) {
    if (a < 1.0) {
      pw = std::max<std::uint64_t>(region_index(std::round(512.0 * a)), 1);
    } else {
      ph = std::max<std::uint64_t>(region_index(std::round(512.0 / a)), 1);
    }
  }
  SourceProxy p;
  p.image = frame.sample(image, pw, ph);
  p.to_proxy = frame.affine(static_cast<double>(pw), static_cast<double>(ph));
  p.back = region_invert(p.to_proxy);
  // A 6000 x 4000 photo cropped to 3000 x 3000 gives 6000 * 512 / 3000 = 1024, since spot sizes
  // refer to the uncropped longer side.
  p.per_image = std::max(frame.ow, frame.oh) * static_cast<double>(pw) / cw;
  return p;
}

std::optional<Point> proxy_source(const SourceProxy& p, const sandrel_develop::Spot& spot) {
  if (spot.points.empty() || !p.back) return std::nullopt;
  const Point c = geometry::apply(p.to_proxy, spot.points[0].x, spot.points[0].y);
  const double size = std::isnan(spot.size) ? 0.0 : std::min(spot.size, 2.0);
  const auto r = static_cast<float>(std::max(size * p.per_image, 1.0));
  const std::vector<Offset> found =
      search_sources(p.image, Offset{static_cast<float>(c.x), static_cast<float>(c.y)}, r);
  if (found.empty()) return std::nullopt;
  // Mapping both ends back and subtracting removes the translation, leaving a pure offset.
  const Point from = geometry::apply(*p.back, c.x, c.y);
  const Point to = geometry::apply(*p.back, c.x + found[0][0], c.y + found[0][1]);
  return Point{to.x - from.x, to.y - from.y};
}

}  // namespace

std::optional<Point> auto_source(const sandrel_raster::Rgb32f& image,
                                 const std::optional<optics::EmbeddedLens>& lens,
                                 const sandrel_develop::DevelopSettings& settings,
                                 const sandrel_develop::Spot& spot) {
  if (spot.points.empty()) return std::nullopt;
  return proxy_source(source_proxy(image, lens, settings), spot);
}

void auto_sources(const sandrel_raster::Rgb32f& image, const std::optional<optics::EmbeddedLens>& lens,
                  sandrel_develop::DevelopSettings& settings) {
  const auto wanted = [](const sandrel_develop::Spot& sp) { return !sp.source_offset && !sp.points.empty(); };
  if (std::none_of(settings.spots.begin(), settings.spots.end(), wanted)) return;
  const SourceProxy proxy = source_proxy(image, lens, settings);
  for (sandrel_develop::Spot& sp : settings.spots) {
    if (wanted(sp)) sp.source_offset = proxy_source(proxy, sp);
  }
}

std::optional<Region> plan(const sandrel_develop::DevelopSettings& settings, const geometry::Frame& frame,
                           std::uint64_t W, std::uint64_t H, double scale, Region region) {
  AutoMaskStrokes strokes = auto_mask_strokes(settings.masks);
  std::optional<StrokeItem> item = strokes.next();
  if (!item && settings.spots.empty()) return region;
  const auto w = static_cast<double>(W), h = static_cast<double>(H);
  const Box asked{{static_cast<double>(region.x), static_cast<double>(region.y)},
                  {static_cast<double>(region.x) + static_cast<double>(region.w),
                   static_cast<double>(region.y) + static_cast<double>(region.h)}};
  Box r = asked;
  for (; item; item = strokes.next()) {
    geometry::Frame own = frame;
    own.masks_on_photo = item->on_photo;
    // The last argument is one above the limit, which lets the size check below tell a stroke of
    // exactly 200,000 dabs from a longer one; a longer one does not grow the region.
    const masks::PreparedStroke ps = masks::prepare_stroke(*item->stroke, own, W, H, kPlannedDabs + 1);
    if (ps.dabs.size() > kPlannedDabs) continue;
    const double reach = 2.5 * ps.radius;
    for (const Point& d : ps.dabs) {
      const Box b{{d.x - reach, d.y - reach}, {d.x + reach, d.y + reach}};
      if (!std::isfinite(b.lo.x) || !std::isfinite(b.lo.y) || !std::isfinite(b.hi.x) || !std::isfinite(b.hi.y)) {
        continue;
      }
      // Compared with the asked box, not the grown one: strokes do not chain, and their order does
      // not matter.
      if (region_overlaps(b, asked)) region_extend(r, b.lo, b.hi);
    }
  }
  if (!region_clamp(r, w, h)) return std::nullopt;

  std::vector<SpotRegion> boxes;
  PlanOne walk = plan_one(settings.spots, frame, W, H, scale, settings.process >= 14);
  while (std::optional<SpotRegion> b = walk.next()) boxes.push_back(*b);
  // A source can reach into another spot, so growth repeats. Asked for x 95..100, a spot at
  // 80..120 with source 120..160 and a second at 130..170 with source 150..190 grow it to 80..160,
  // then 80..190; the third pass sees no change. One pass more than there are spots is enough, as
  // a growing pass takes in at least one new spot.
  for (std::size_t pass = 0; pass <= boxes.size(); ++pass) {
    Box grown = r;
    for (const SpotRegion& b : boxes) {
      if (!region_overlaps(Box{b.dst_min, b.dst_max}, r)) continue;
      region_extend(grown, b.dst_min, b.dst_max);
      region_extend(grown, b.src_min, b.src_max);
    }
    // Clamped before the comparison, or a source past the image edge would look like growth on
    // each pass.
    const bool within = region_clamp(grown, w, h);
    if (grown.lo == r.lo && grown.hi == r.hi) break;
    if (!within) return std::nullopt;
    r = grown;
  }

  const std::uint64_t left = region_index(std::floor(r.lo.x)), top = region_index(std::floor(r.lo.y));
  const std::uint64_t right = region_index(std::ceil(r.hi.x)), bottom = region_index(std::ceil(r.hi.y));
  const std::uint64_t fw = std::max<std::uint64_t>(W, 1), fh = std::max<std::uint64_t>(H, 1);
  Region out;
  // Keeps at least one pixel inside the output: at W = 200 a region starting at 250 becomes x =
  // 199, w = 1.
  out.x = std::min(left, fw - 1);
  out.y = std::min(top, fh - 1);
  out.w = std::min(std::max<std::uint64_t>(right > left ? right - left : 0, 1), fw - out.x);
  out.h = std::min(std::max<std::uint64_t>(bottom > top ? bottom - top : 0, 1), fh - out.y);
  return out;
}

}  // namespace sandrel_pipeline::spots
