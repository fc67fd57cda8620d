/*
 * Fills in each mosaic pixel's missing colours by averaging nearby samples, and flags clipped
 * samples and their neighbours over a crop. Both jobs build a table of neighbour offsets per
 * pattern cell, flatten it to index deltas for the mosaic's row width, then work through the rows
 * in parallel. Pixels at least two away from every edge follow the deltas; the others scan a
 * window with mirrored coordinates. The rows share the flat table read-only and each writes its
 * own slice of the output, so they need no locking.
 */
#include "tovira/develop/sensor/demosaic/bilinear.h"

#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"

namespace tovira_develop::sensor::demosaic::bilinear {
namespace {

using sandrel_raster::Rgb32f;

// The table as sample index deltas for one row stride, flat: list (cell, colour) is
// deltas[start[3 * cell + colour] .. start[3 * cell + colour + 1]).
struct FlatTable {
  std::vector<std::ptrdiff_t> deltas;
  std::vector<std::size_t> start;
};

FlatTable flatten(const NeighbourTable& table, std::size_t stride) {
  FlatTable f;
  // The leading 0 lets every list, first and last included, be read as start[i] to start[i + 1]; a
  // 2 x 2 pattern has 12 lists and 13 entries.
  f.start.push_back(0);
  for (const auto& cell : table) {
    for (const auto& list : cell) {
      // A delta holds for this stride alone: with 100 samples a row, dx = -1 and dy = 1 become 99.
      for (const Offset& o : list)
        f.deltas.push_back(static_cast<std::ptrdiff_t>(o.dy) * static_cast<std::ptrdiff_t>(stride) +
                           o.dx);
      f.start.push_back(f.deltas.size());
    }
  }
  return f;
}

// Table offsets reach at most 2, so here every delta stays inside the mosaic. Adding to x instead
// of subtracting from w keeps a width below 2 from wrapping; with w = 5 only x = 2 passes.
bool interior(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  return x >= 2 && y >= 2 && x + 2 < w && y + 2 < h;
}

// Calls visit(sample) for each neighbour of colour j of border pixel (x, y) by the mirrored scan:
// the 3 x 3 window, else the 5 x 5 window. Returns how many were visited.
template <class Visit>
std::size_t scan_mirrored(const SensorData& m, const CellColours& colours, std::size_t x,
                          std::size_t y, std::uint8_t j, Visit visit) {
  for (int r = 1; r <= 2; ++r) {
    std::size_t n = 0;
    for (int dy = -r; dy <= r; ++dy) {
      // The signed sum may fall below 0 before it is mirrored. Two window positions can land on
      // one sample, which is then visited and counted twice.
      const std::size_t yy = mirror_index(static_cast<std::int64_t>(y) + dy, m.height);
      for (int dx = -r; dx <= r; ++dx) {
        const std::size_t xx = mirror_index(static_cast<std::int64_t>(x) + dx, m.width);
        if (colours.at(xx, yy) != j) continue;
        visit(m.samples[yy * m.width + xx]);
        ++n;
      }
    }
    if (n > 0) return n;
  }
  return 0;
}

// Bits 0 to 2 mark the pixel's own colour as clipped, bits 3 to 5 a clipped neighbour of colour 0
// to 2. An unclipped pixel of colour 1 with clipped neighbours of colours 0 and 2 gets 8 | 32 =
// 40; if clipped itself it gets 2 and its neighbours are not examined.
void clip_mask_rows(const SensorData& m, const CellColours& colours, const FlatTable& flat,
                    const tovira_raw::RawRect& crop, float t, std::vector<std::uint8_t>& out) {
  const std::size_t w = m.width, h = m.height, pw = colours.width(), ph = colours.height();
  base::parallel::for_each(crop.height, [&](std::size_t ry) {
    const std::size_t y = crop.y + ry;
    std::uint8_t* dst = out.data() + ry * crop.width;
    for (std::size_t rx = 0; rx < crop.width; ++rx) {
      const std::size_t x = crop.x + rx;
      const std::uint8_t c = colours.at(x, y);
      const float* at = m.samples.data() + y * w + x;
      if (*at >= t) {
        dst[rx] = c <= 2 ? static_cast<std::uint8_t>(1u << c) : 0;
        continue;
      }
      std::uint8_t f = 0;
      const std::size_t cell = (y % ph) * pw + x % pw;
      for (std::uint8_t e = 0; e < 3; ++e) {
        if (e == c) continue;
        bool hit = false;
        // The test is against the mosaic, not the crop, so pixels on the crop's edge still see
        // real samples beyond it.
        if (interior(x, y, w, h)) {
          const std::size_t b = flat.start[3 * cell + e], end = flat.start[3 * cell + e + 1];
          for (std::size_t k = b; k < end && !hit; ++k) hit = at[flat.deltas[k]] >= t;
        } else {
          scan_mirrored(m, colours, x, y, e, [&](float v) { hit = hit || v >= t; });
        }
        if (hit) f = static_cast<std::uint8_t>(f | (8u << e));
      }
      dst[rx] = f;
    }
  });
}

}  // namespace

NeighbourTable neighbour_table(const tovira_raw::CfaPattern& pattern) {
  const CellColours colours(pattern);
  const std::size_t pw = colours.width(), ph = colours.height();
  NeighbourTable table(pw * ph);
  for (std::size_t cy = 0; cy < ph; ++cy) {
    for (std::size_t cx = 0; cx < pw; ++cx) {
      auto& entry = table[cy * pw + cx];
      for (std::uint8_t k = 0; k < 3; ++k) {
        // Radius 2 runs only when radius 1 found nothing, so nearer samples are never mixed with
        // farther ones.
        for (int r = 1; r <= 2 && entry[k].empty(); ++r) {
          // Adding two whole periods keeps the colour and brings the unsigned sum back from below
          // 0: with pw = 2, cx = 0 and dx = -2 give 2.
          for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
              if (colours.at(cx + dx + 2 * pw, cy + dy + 2 * ph) == k) entry[k].push_back({dx, dy});
        }
      }
    }
  }
  return table;
}

// Expects out already sized to the mosaic and a table built from the same pattern, since cells are
// found by that pattern's period.
void demosaic_rows(const SensorData& m, const NeighbourTable& table, Rgb32f& out) {
  const CellColours colours(*m.cfa);
  const std::size_t w = m.width, h = m.height, pw = colours.width(), ph = colours.height();
  const FlatTable flat = flatten(table, w);
  base::parallel::for_each(h, [&](std::size_t y) {
    float* dst = out.data.data() + 3 * y * w;
    const float* row = m.samples.data() + y * w;
    const std::size_t* starts = flat.start.data() + 3 * (y % ph) * pw;
    for (std::size_t x = 0; x < w; ++x) {
      const std::uint8_t c = colours.at(x, y);
      const float own = row[x];
      const bool inner = interior(x, y, w, h);
      const std::size_t* s = starts + 3 * (x % pw);
      for (std::uint8_t j = 0; j < 3; ++j) {
        if (j == c) {
          dst[3 * x + j] = own;
          continue;
        }
        float sum = 0.0f;
        std::size_t n = 0;
        if (inner) {
          const float* at = row + x;
          for (std::size_t k = s[j]; k < s[j + 1]; ++k) sum += at[flat.deltas[k]];
          n = s[j + 1] - s[j];
        } else {
          n = scan_mirrored(m, colours, x, y, j, [&](float v) { sum += v; });
        }
        // With no sample of colour j in reach, the pixel's own value stands in, which also avoids
        // 0 / 0.
        dst[3 * x + j] = n == 0 ? own : sum / static_cast<float>(n);
      }
    }
  });
}

Rgb32f demosaic(const SensorData& mosaic) {
  Rgb32f out;
  out.width = mosaic.width;
  out.height = mosaic.height;
  out.data.assign(3 * mosaic.width * mosaic.height, 0.0f);
  // An empty mosaic returns before its pattern is dereferenced.
  if (out.data.empty()) return out;
  demosaic_rows(mosaic, neighbour_table(*mosaic.cfa), out);
  return out;
}

// Gives one byte per crop pixel, all 0 when the mosaic has no pattern. The crop must lie inside
// the mosaic, because its coordinates index the samples directly.
std::vector<std::uint8_t> clip_mask(const SensorData& mosaic, const tovira_raw::RawRect& crop,
                                    float threshold) {
  std::vector<std::uint8_t> out(crop.width * crop.height, 0);
  if (out.empty() || !mosaic.cfa) return out;
  const CellColours colours(*mosaic.cfa);
  const FlatTable flat = flatten(neighbour_table(*mosaic.cfa), mosaic.width);
  clip_mask_rows(mosaic, colours, flat, crop, threshold, out);
  return out;
}

}  // namespace tovira_develop::sensor::demosaic::bilinear
