/*
 * Renders a source image, or tiles of it, to an output size. geom_warp_params first decides on a
 * reduction and the kind of resample; the sampling methods then turn the source, shrink it if
 * asked and hand it to resample_base. The size passed to geom_warp_params is that of the source
 * before turning, because it swaps the sides itself. The rvalue paths drop each image once the
 * next one exists, and the tile paths share reduced images between tiles.
 */
#include "sandrel/pipeline/geometry/sample.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/parallel.h"
#include "sandrel/pipeline/geometry/raster_ops.h"
#include "sandrel/pipeline/geometry/rows.h"
#include "sandrel/pipeline/pool_copy.h"

namespace sandrel_pipeline::geometry {

SampleGeometry geom_warp_params(const Frame& frame, std::uint64_t src_w, std::uint64_t src_h,
                                std::uint64_t w, std::uint64_t h) {
  SampleGeometry g;
  const bool swap = frame.orient >= 4;
  g.base_w = swap ? src_h : src_w;
  g.base_h = swap ? src_w : src_h;
  const double W = static_cast<double>(w), H = static_cast<double>(h);
  const sandrel_develop::Rect& r = frame.crop.rect;
  const double sx = (r.x1 - r.x0) * frame.ow / W;
  const double sy = (r.y1 - r.y0) * frame.oh / H;
  // The larger scale sets one factor for both sides. A whole 1000 x 500 frame shown at 100 x 100
  // has sx = 10 and sy = 5, so f = 10 and the base becomes 100 x 50; the affine then stretches it
  // vertically.
  const double f = std::isnan(sy) ? sx : std::max(sx, sy);
  const double threshold = frame.downscale == sandrel_raster::ResampleFilter::Lanczos3 ? 1.0 : 1.25;
  g.pre_w = g.base_w;
  g.pre_h = g.base_h;
  if (f > threshold) {
    // The floor of 1 keeps a side from vanishing: an output width of 0 makes f infinite, and n / f
    // is then 0.
    const auto reduced = [f](std::uint64_t n) {
      return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::round(static_cast<double>(n) / f)), 1);
    };
    g.pre_reduce = true;
    g.pre_w = reduced(g.base_w);
    g.pre_h = reduced(g.base_h);
  }
  // An empty source has b = 0, which must not be divided by.
  const auto ratio = [](std::uint64_t a, std::uint64_t b) {
    return b == 0 ? 1.0 : static_cast<double>(a) / static_cast<double>(b);
  };
  const double kx = ratio(g.pre_w, g.base_w);
  const double ky = ratio(g.pre_h, g.base_h);
  const Affine map = frame.output_map(W, H);
  if (frame.warp) {
    g.kind = SampleKind::Warp;
    // The map stays unscaled here because the warp is evaluated in full-size pixels; sx and sy are
    // applied only when the base is sampled.
    g.affine = map;
    g.sx = kx;
    g.sy = ky;
    return g;
  }
  const bool whole = r.x0 == 0.0 && r.y0 == 0.0 && r.x1 == 1.0 && r.y1 == 1.0;
  // The output is compared with the reduced size, so Copy can come with pre_reduce set, and the
  // reduction is still needed before the copy.
  if (frame.crop.angle == 0.0 && whole && !frame.flip_h && !frame.flip_v && w == g.pre_w && h == g.pre_h) {
    g.kind = SampleKind::Copy;
    return g;
  }
  g.kind = SampleKind::Affine;
  // Entries 0, 2 and 4 yield x and take kx; 1, 3 and 5 yield y and take ky. This folds the
  // reduction into the map.
  g.affine = {map[0] * kx, map[1] * ky, map[2] * kx, map[3] * ky, map[4] * kx, map[5] * ky};
  return g;
}

namespace {

using sandrel_raster::Rgb32f;

// Whether the base image must be resized before the resample: a reduction that rounds back to
// the image's own size would only copy it.
bool reduces(const SampleGeometry& g, const Rgb32f& oriented) {
  return g.pre_reduce && (g.pre_w != oriented.width || g.pre_h != oriented.height);
}

// Step 4 of the sample stage: the base (oriented, maybe reduced) image to the output.
Rgb32f resample_base(const Frame& frame, const SampleGeometry& g, const Rgb32f& base,
                     std::uint64_t w, std::uint64_t h) {
  if (g.kind == SampleKind::Copy) return pool_copy(base);
  if (g.kind == SampleKind::Affine) return resample_affine(w, h, base, g.affine);
  // The row sampler needs a non-empty base, so an empty one gives a black image of the asked size.
  if (base.width == 0 || base.height == 0 || w == 0 || h == 0)
    return {sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  // The rows write every pixel.
  Rgb32f out{sandrel_raster::FloatBuffer(3 * w * h), w, h};
  // The warp is present because kind is Warp only for a frame that has one; `g` must therefore
  // have been worked out from this same `frame`.
  const optics::Warp& warp = *frame.warp;
  sample_warp_rows(out, warp, g.affine, base, {g.sx, g.sy, warp.per_channel(), warp.gain_active()});
  return out;
}

}  // namespace

Rgb32f Frame::sample(const Rgb32f& source, std::uint64_t w, std::uint64_t h) const {
  const SampleGeometry g = geom_warp_params(*this, source.width, source.height, w, h);
  // A plain copy: the turned image is the output itself, and a copy runs in row bands.
  if (g.kind == SampleKind::Copy && !g.pre_reduce) return orient == 0 ? pool_copy(source) : source.orient(orient);
  const Rgb32f turned = orient == 0 ? Rgb32f{} : source.orient(orient);
  // Without a turn this refers to the caller's image itself, which avoids copying it.
  const Rgb32f& oriented = orient == 0 ? source : turned;
  if (!reduces(g, oriented)) return resample_base(*this, g, oriented, w, h);
  // The resized temporary lives until the full expression ends, so resample_base may take it by
  // reference.
  return resample_base(*this, g, oriented.resize(g.pre_w, g.pre_h, downscale), w, h);
}

Rgb32f Frame::sample(Rgb32f&& source, std::uint64_t w, std::uint64_t h) const {
  // The size is read first, as the move on the next line may leave the source empty.
  const std::uint64_t source_w = source.width, source_h = source.height;
  Rgb32f oriented = orient == 0 ? std::move(source) : source.orient(orient);
  source = Rgb32f{};
  return sample_turned(std::move(oriented), source_w, source_h, w, h);
}

// `turned` is already oriented, while source_w and source_h are the sides before the turn. Passing
// the turned sides would swap them twice for orient >= 4.
Rgb32f Frame::sample_turned(Rgb32f&& turned, std::uint64_t source_w, std::uint64_t source_h, std::uint64_t w,
                            std::uint64_t h) const {
  const SampleGeometry g = geom_warp_params(*this, source_w, source_h, w, h);
  Rgb32f oriented = std::move(turned);
  turned = Rgb32f{};
  const bool reduce = reduces(g, oriented);
  if (g.kind == SampleKind::Copy && !reduce) return oriented;
  if (!reduce) return resample_base(*this, g, oriented, w, h);
  Rgb32f reduced = oriented.resize(g.pre_w, g.pre_h, downscale);
  // Lets go of the full-size image before the output is allocated, which lowers the peak memory.
  oriented = Rgb32f{};
  return resample_base(*this, g, reduced, w, h);
}

std::vector<Rgb32f> Frame::sample_tiles(const Rgb32f& source, std::uint64_t W, std::uint64_t H,
                                        std::span<const Tile> tiles) const {
  const Rgb32f turned = orient == 0 ? Rgb32f{} : source.orient(orient);
  return sample_tiles_turned(orient == 0 ? source : turned, source.width, source.height, W, H, tiles);
}

void Frame::sample_tiles(const Rgb32f& source, std::uint64_t W, std::uint64_t H, std::span<const Tile> tiles,
                         base::FunctionRef<void(std::size_t, Rgb32f&)> use) const {
  const Rgb32f turned = orient == 0 ? Rgb32f{} : source.orient(orient);
  sample_tiles_turned(orient == 0 ? source : turned, source.width, source.height, W, H, tiles, use);
}

std::vector<Rgb32f> Frame::sample_tiles_turned(const Rgb32f& oriented, std::uint64_t source_w,
                                               std::uint64_t source_h, std::uint64_t W, std::uint64_t H,
                                               std::span<const Tile> tiles) const {
  std::vector<Rgb32f> out(tiles.size());
  // Each call stores into its own slot of a vector already at full size, so the parallel tasks
  // need no lock.
  sample_tiles_turned(oriented, source_w, source_h, W, H, tiles,
                      [&](std::size_t i, Rgb32f& tile) { out[i] = std::move(tile); });
  return out;
}

// `use` runs inside the parallel tasks, so it may be called for several tiles at once and in any
// order; the index tells which tile it got. The tile is local to the task and may be moved from.
void Frame::sample_tiles_turned(const Rgb32f& oriented, std::uint64_t source_w, std::uint64_t source_h,
                                std::uint64_t W, std::uint64_t H, std::span<const Tile> tiles,
                                base::FunctionRef<void(std::size_t, Rgb32f&)> use) const {
  // Keyed by reduced size, so tiles that need the same size share one resize. It is filled before
  // the parallel loop and only read inside it.
  std::map<std::pair<std::uint64_t, std::uint64_t>, Rgb32f> reduced;
  std::vector<Frame> frames;
  std::vector<SampleGeometry> geometry;
  frames.reserve(tiles.size());
  geometry.reserve(tiles.size());
  for (const Tile& t : tiles) {
    // A tile as large as the whole render keeps the frame unchanged, which still lets it be a
    // plain copy.
    frames.push_back(t.w == W && t.h == H
                         ? *this
                         : with_view(static_cast<double>(t.x), static_cast<double>(t.y),
                                     static_cast<double>(t.w), static_cast<double>(t.h),
                                     static_cast<double>(W), static_cast<double>(H)));
    const SampleGeometry& g =
        geometry.emplace_back(geom_warp_params(frames.back(), source_w, source_h, t.w, t.h));
    if (reduces(g, oriented) && !reduced.contains({g.pre_w, g.pre_h})) {
      reduced.emplace(std::pair{g.pre_w, g.pre_h}, oriented.resize(g.pre_w, g.pre_h, downscale));
    }
  }
  // The tiles are small: one task a tile.
  base::parallel::for_each(tiles.size(), [&](std::size_t i) {
    const SampleGeometry& g = geometry[i];
    // This is the same test as in the loop above, so the key looked up here is sure to exist.
    const Rgb32f& base = reduces(g, oriented) ? reduced.at({g.pre_w, g.pre_h}) : oriented;
    Rgb32f tile = resample_base(frames[i], g, base, tiles[i].w, tiles[i].h);
    use(i, tile);
  });
}

}  // namespace sandrel_pipeline::geometry
