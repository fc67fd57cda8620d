/*
 * Fills or updates a float plane row by row through `run_rows`, each output value depending on its
 * own pixel and on inputs that are only read. The `_c` kernels write a plane from scratch, from
 * logit grids or from blocks of class bytes; the `_b` kernels then adjust an existing plane in
 * place, so they need it filled first. Grid sampling is shared by tiles and the whole-photo grid,
 * and cells without data read as `kMissingLogit` instead of being accessed.
 */
#include "sandrel/pipeline/masks/rows.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::masks {

namespace {

struct GridAxis {
  std::size_t i0 = 0, i1 = 0;
  float frac = 0.0f;
};

// Cell centres sit at half steps, hence the -0.5: with n = 4 over 0..1, p = 0.5 gives 1.5, so
// cells 1 and 2 at frac 0.5, while p = 1 gives 3.5, held to cell 3 with frac 0. Needs n >= 1, as n
// - 1 is unsigned.
GridAxis grid_axis(double p, double lo, double hi, std::uint32_t n) {
  float t = static_cast<float>(static_cast<double>(n) * (p - lo) / (hi - lo) - 0.5);
  if (t < 0.0f) t = 0.0f;
  const float last = static_cast<float>(n - 1);
  const float c = std::min(t, last);
  const std::size_t top = n - 1;
  // A NaN position fails the comparison and takes index 0, since converting it to an integer is
  // undefined; frac stays NaN and carries into the sample.
  const std::size_t i0 = std::min<std::size_t>(c >= 0.0f ? static_cast<std::size_t>(c) : 0, top);
  return {i0, std::min(i0 + 1, top), c - static_cast<float>(i0)};
}

}  // namespace

float seg_tile_sample(const SegGrid& grid, std::array<double, 2> p) {
  const std::uint32_t n = grid.side;
  if (n == 0) return kMissingLogit;
  const GridAxis ax = grid_axis(p[0], grid.x0, grid.x1, n);
  const GridAxis ay = grid_axis(p[1], grid.y0, grid.y1, n);
  const auto v = [&](std::size_t i, std::size_t j) {
    const std::size_t k = j * n + i;
    return k < grid.logits.size() ? grid.logits[k] : kMissingLogit;
  };
  const float fx = ax.frac, fy = ay.frac;
  return (v(ax.i0, ay.i1) * (1.0f - fx) + fx * v(ax.i1, ay.i1)) * fy +
         (1.0f - fy) * (v(ax.i1, ay.i0) * fx + (1.0f - fx) * v(ax.i0, ay.i0));
}

void eval_component_rows_c(Plane32f& dst, MaskPoint to_mask, std::span<const SegGrid> tiles,
                           const SegGrid* whole, float gain) {
  run_rows(std::span<float>(dst.data), dst.width, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      const std::array<double, 2> p =
          to_mask(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      std::optional<float> h;
      for (const SegGrid& tile : tiles) {
        if (!tile.contains(p)) continue;
        const float q = seg_tile_sample(tile, p);
        h = h ? max_skip_nan(*h, q) : q;
      }
      // The whole-photo grid is only a fallback: a tile that holds the point wins even where its
      // own cells read as missing.
      if (!h) h = whole != nullptr ? seg_tile_sample(*whole, p) : kMissingLogit;
      row[x] = *h * gain;
    }
  });
}

void eval_mask_rows_c(Plane32f& dst, const Plane8& classes, std::uint64_t factor) {
  const std::uint64_t f = std::max<std::uint64_t>(factor, 1);
  const std::uint64_t w = classes.width, h = classes.height;
  run_rows(std::span<float>(dst.data), dst.width, [&](std::span<float> row, std::size_t j) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Blocks at the right and bottom edges are cut short: width 10 with factor 4 gives a third
      // block of columns 8 and 9, averaged over those alone.
      const std::uint64_t x0 = f * i, x1 = std::min(f * (i + 1), w);
      const std::uint64_t y0 = f * j, y1 = std::min(f * (j + 1), h);
      std::uint64_t sum = 0, count = 0;
      for (std::uint64_t y = y0; y < y1; ++y) {
        for (std::uint64_t x = x0; x < x1; ++x) {
          const std::uint64_t k = y * w + x;
          sum += k < classes.data.size() ? classes.data[k] : 0;
          ++count;
        }
      }
      row[i] = static_cast<float>(sum) / static_cast<float>(std::max<std::uint64_t>(count, 1));
    }
  });
}

void eval_component_rows_b(Plane32f& plane, const GuidedPlanes& g, const Plane32f& guide, float sx,
                           float sy, float gain) {
  // The fade runs from 3 to 7 gains: at |mean| = 5 gains t is 0.5 and w is 0.5. A gain of 0 would
  // make the span a zero divisor.
  const float lo = 3.0f * gain, span = 7.0f * gain - 3.0f * gain;
  run_rows(std::span<float>(plane.data), plane.width, [&](std::span<float> row, std::size_t y) {
    const float v = (static_cast<float>(y) + 0.5f) * sy;
    for (std::size_t x = 0; x < row.size(); ++x) {
      const float u = (static_cast<float>(x) + 0.5f) * sx;
      const float t = std::clamp((std::fabs(g.mean->sample_bilinear(u, v)) - lo) / span, 0.0f, 1.0f);
      float w = 1.0f - (3.0f - 2.0f * t) * (t * t);
      if (w > 0.0f) {
        const float t2 = std::clamp((g.ratio->sample_bilinear(u, v) - 0.05f) / 0.95f, 0.0f, 1.0f);
        w = w * (3.0f - 2.0f * t2) * (t2 * t2);
      }
      // At zero weight the pixel keeps its exact value and the coefficient planes are not sampled.
      if (w > 0.0f) {
        const float q = row[x];
        // The guide is indexed with the plane's width, so both must have the same dimensions.
        const float fit = g.b->sample_bilinear(u, v) + g.a->sample_bilinear(u, v) * guide.data[y * plane.width + x];
        row[x] = w * (fit - q) + q;
      }
    }
  });
}

void eval_mask_rows_b(Plane32f& plane, const geometry::SourceMap& to_source, const Plane32f& classes,
                      float kx, float ky) {
  run_rows(std::span<float>(plane.data), plane.width, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; x < row.size(); ++x) {
      const std::optional<geometry::Point> s =
          to_source.at(static_cast<double>(x) + 0.5, static_cast<double>(y) + 0.5);
      if (!s) continue;
      const float t = classes.sample_bilinear(static_cast<float>(s->x) * kx, static_cast<float>(s->y) * ky) / 255.0f;
      row[x] = max_skip_nan(row[x], t);
    }
  });
}

}  // namespace sandrel_pipeline::masks
