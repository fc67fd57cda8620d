/*
 * Turns a mosaic of one sample per pixel into RGB in two ordered passes. green_rows first fills a
 * whole green plane; colour_rows then reads it up to two rows above and below each pixel, so it
 * cannot start earlier. demosaic builds the offset tables once, and both passes look them up by
 * pixel position modulo the pattern cell. Each row job writes only its own row. Colour codes 0, 1
 * and 2 are red, green and blue, and double as channel indices in the output.
 */
#include "tovira/develop/sensor/demosaic/xtrans.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"

namespace tovira_develop::sensor::demosaic::xtrans {
namespace {

using sandrel_raster::Rgb32f;

std::vector<Offset> window_offsets(const CellColours& colours, std::size_t cx, std::size_t cy,
                                   int r, std::uint8_t k, bool centre) {
  std::vector<Offset> out;
  // Starting two whole periods in keeps the unsigned coordinates from wrapping below zero at r =
  // 2, even for a cell one pixel wide: 0 + 2 - 2 = 0.
  const std::size_t bx = cx + 2 * colours.width(), by = cy + 2 * colours.height();
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx)
      if ((centre || dx != 0 || dy != 0) && colours.at(bx + dx, by + dy) == k)
        out.push_back({dx, dy});
  return out;
}

// The IEEE total order as signed integers: negative values have all bits but the sign flipped.
std::int32_t total_order_key(float v) {
  auto k = std::bit_cast<std::int32_t>(v);
  return k < 0 ? k ^ 0x7fffffff : k;
}

// Needs 1 <= n <= 24, the 5 x 5 window without its centre. Weights fall with distance from the
// median: 0.2, 0.2, 0.5 get about 1000, 1000 and 3.3, giving about 0.2005 where a plain mean gives
// 0.3.
float robust_green(float* v, std::size_t n) {
  float sorted[24];
  std::copy(v, v + n, sorted);
  std::nth_element(sorted, sorted + n / 2, sorted + n,
                   [](float a, float b) { return total_order_key(a) < total_order_key(b); });
  // For even n this is the upper of the two middle values: n = 4 takes the third smallest.
  const float median = sorted[n / 2];
  float num = 0.0f, den = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = 1.0f / (std::fabs(v[i] - median) + 0.001f);
    num += v[i] * w;
    den += w;
  }
  return num / den;
}

bool interior(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  // Adding to x rather than subtracting from w avoids unsigned wrap on tiny images; a side under 5
  // has no interior.
  return x >= 2 && y >= 2 && x + 2 < w && y + 2 < h;
}

}  // namespace

std::vector<Offset> green_offsets(const tovira_raw::CfaPattern& pattern, std::size_t cx,
                                  std::size_t cy, int radius) {
  return window_offsets(CellColours(pattern), cx, cy, radius, 1, false);
}

std::vector<Offset> colour_offsets(const tovira_raw::CfaPattern& pattern, std::size_t cx,
                                   std::size_t cy, std::uint8_t colour) {
  return window_offsets(CellColours(pattern), cx, cy, 2, colour, true);
}

Tables tables(const tovira_raw::CfaPattern& pattern) {
  const CellColours colours(pattern);
  Tables t;
  for (std::size_t cy = 0; cy < colours.height(); ++cy) {
    for (std::size_t cx = 0; cx < colours.width(); ++cx) {
      t.green.push_back({window_offsets(colours, cx, cy, 1, 1, false),
                         window_offsets(colours, cx, cy, 2, 1, false)});
      t.red_blue.push_back({window_offsets(colours, cx, cy, 2, 0, true),
                            window_offsets(colours, cx, cy, 2, 2, true)});
    }
  }
  return t;
}

base::uninit_vector<float> green_rows(const SensorData& m, const Tables& t) {
  const CellColours colours(*m.cfa);
  const std::size_t w = m.width, h = m.height, pw = colours.width(), ph = colours.height();
  // Every pixel is written below, so the plane is left unwritten here and its pages are first
  // touched by the row jobs in parallel.
  base::uninit_vector<float> green = base::large_uninit_vector<float>(w * h);
  base::parallel::for_each(h, [&](std::size_t y) {
    float scratch[24];
    for (std::size_t x = 0; x < w; ++x) {
      const float own = m.samples[y * w + x];
      float& g = green[y * w + x];
      if (colours.at(x, y) == 1) {
        g = own;
        continue;
      }
      std::size_t n = 0;
      if (interior(x, y, w, h)) {
        const auto& lists = t.green[(y % ph) * pw + x % pw];
        // Radius 2 serves only cells with no green among their eight neighbours.
        const auto& list = lists[0].empty() ? lists[1] : lists[0];
        for (const Offset& o : list) scratch[n++] = m.samples[(y + o.dy) * w + (x + o.dx)];
      } else {
        // The wider scan runs only if the first found nothing, so radius 1 samples are not
        // gathered twice.
        for (int r = 1; r <= 2 && n == 0; ++r) {
          for (int dy = -r; dy <= r; ++dy) {
            const std::size_t yy = mirror_index(static_cast<std::int64_t>(y) + dy, h);
            for (int dx = -r; dx <= r; ++dx) {
              if (dx == 0 && dy == 0) continue;
              const std::size_t xx = mirror_index(static_cast<std::int64_t>(x) + dx, w);
              if (colours.at(xx, yy) == 1) scratch[n++] = m.samples[yy * w + xx];
            }
          }
        }
      }
      // With no green in reach the pixel's own sample stands in, as an empty list would divide
      // zero by zero.
      g = n == 0 ? own : robust_green(scratch, n);
    }
  });
  return green;
}

void colour_rows(const SensorData& m, const Tables& t, const base::uninit_vector<float>& green,
                 Rgb32f& out) {
  const CellColours colours(*m.cfa);
  const std::size_t w = m.width, h = m.height, pw = colours.width(), ph = colours.height();
  base::parallel::for_each(h, [&](std::size_t y) {
    float* dst = out.data.data() + 3 * y * w;
    for (std::size_t x = 0; x < w; ++x, dst += 3) {
      const std::uint8_t c = colours.at(x, y);
      const float gc = green[y * w + x];
      dst[1] = gc;
      if (c == 0 || c == 2) dst[c] = m.samples[y * w + x];
      const bool inner = interior(x, y, w, h);
      for (std::uint8_t k : {std::uint8_t{0}, std::uint8_t{2}}) {
        // Skipping the measured colour also keeps the centre, at distance 0, out of add, where its
        // weight would be infinite.
        if (k == c) continue;
        float sum = 0.0f, total = 0.0f;
        auto add = [&](int dx, int dy, std::size_t at) {
          const float gn = green[at];
          const auto dist = static_cast<float>(dx * dx + dy * dy);
          // Equal greens one pixel away weigh 1000; a green 0.1 off at distance 2 weighs 1 / (4 *
          // 0.101), about 2.5.
          const float wt = 1.0f / (dist * (std::fabs(gn - gc) + 0.001f));
          sum += wt * (m.samples[at] - gn);
          total += wt;
        };
        if (inner) {
          for (const Offset& o : t.red_blue[(y % ph) * pw + x % pw][k / 2])
            add(o.dx, o.dy, (y + o.dy) * w + (x + o.dx));
        } else {
          for (int dy = -2; dy <= 2; ++dy) {
            const std::size_t yy = mirror_index(static_cast<std::int64_t>(y) + dy, h);
            for (int dx = -2; dx <= 2; ++dx) {
              const std::size_t xx = mirror_index(static_cast<std::int64_t>(x) + dx, w);
              if (colours.at(xx, yy) == k) add(dx, dy, yy * w + xx);
            }
          }
        }
        // Adds the mean colour difference back to this pixel's green: a lone red of 0.5 over green
        // 0.3 gives 0.6 where gc is 0.4. Without any sample of k the channel equals green.
        dst[k] = total > 0.0f ? gc + sum / total : gc;
      }
    }
  });
}

Rgb32f demosaic(const SensorData& mosaic) {
  Rgb32f out;
  out.width = mosaic.width;
  out.height = mosaic.height;
  // Returns before cfa is dereferenced, so only a non-empty mosaic needs a pattern.
  if (mosaic.width == 0 || mosaic.height == 0) return out;
  const Tables t = tables(*mosaic.cfa);
  const base::uninit_vector<float> green = green_rows(mosaic, t);
  // colour_rows writes all three samples of every pixel, so the output is left unwritten and its
  // pages are first touched by the row jobs.
  out.data = base::large_uninit_vector<float>(3 * mosaic.width * mosaic.height);
  colour_rows(mosaic, t, green, out);
  return out;
}

}  // namespace tovira_develop::sensor::demosaic::xtrans
