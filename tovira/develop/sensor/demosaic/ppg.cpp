/*
 * Rebuilds RGB in two passes over the mosaic. The first writes a full green plane from the samples
 * alone; the second reads that plane around each pixel to fill in red and blue, so it can start
 * only when the first has finished. Both passes run rows in parallel, each row writing only its
 * own part of the output. Templates on the border rule spare interior pixels the cost of
 * mirroring.
 */
#include "tovira/develop/sensor/demosaic/ppg.h"

#include <cmath>

#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"

namespace tovira_develop::sensor::demosaic::ppg {
namespace {

using sandrel_raster::Rgb32f;

// Reads of a plane around (x, y): direct in the interior (two pixels from every edge), mirrored
// elsewhere; both give the same values where both apply.
template <bool Mirror>
struct Around {
  const float* plane;
  std::size_t w, h, x, y;
  float operator()(int dx, int dy) const {
    if constexpr (Mirror) {
      return plane[mirror_index(static_cast<std::int64_t>(y) + dy, h) * w +
                   mirror_index(static_cast<std::int64_t>(x) + dx, w)];
    } else {
      // A negative offset wraps in the unsigned sum and still lands right, provided x and y are at
      // least 2: x = 2 with dx = -2 reads column 0.
      return plane[(y + dy) * w + (x + dx)];
    }
  }
};

// Mirroring moves an index by an even distance on an axis longer than one, so the reflected
// position keeps its colour in a 2 x 2 pattern.
template <bool Mirror>
std::uint8_t colour_around(const CellColours& colours, std::size_t w, std::size_t h, std::size_t x,
                           std::size_t y, int dx, int dy) {
  if constexpr (Mirror) {
    return colours.at(mirror_index(static_cast<std::int64_t>(x) + dx, w),
                      mirror_index(static_cast<std::int64_t>(y) + dy, h));
  } else {
    return colours.at(x + dx, y + dy);
  }
}

// Weights the near green three to one over the opposite one, adds a quarter of the change in the
// pixel's own colour, then clamps to the range of the two greens. With c = 1, near = 0.2, opp =
// 0.4 and c2 = 0.2, e is (1 + 1 - 0.2) / 4 = 0.45, which becomes 0.4.
float green_estimate(float c, float near, float opp, float c2) {
  const float e = ((c + (3.0f * near + opp)) - c2) * 0.25f;
  if (std::isnan(near) || std::isnan(opp)) return e;
  const float lo = near < opp ? near : opp, hi = near < opp ? opp : near;
  return e < lo ? lo : e > hi ? hi : e;
}

// For a red or blue site: the samples one step away are green, those two steps away have the
// pixel's own colour. Each gradient counts the own-colour change twice and the green change across
// the pixel once.
template <bool Mirror>
float green_at(const SensorData& m, std::size_t x, std::size_t y) {
  const Around<Mirror> s{m.samples.data(), m.width, m.height, x, y};
  const float c = s(0, 0);
  const float n = s(0, -1), so = s(0, 1), w = s(-1, 0), e = s(1, 0);
  const float n2 = s(0, -2), s2 = s(0, 2), w2 = s(-2, 0), e2 = s(2, 0);
  const float gn = 2.0f * std::fabs(n2 - c) + std::fabs(n - so);
  const float gs = 2.0f * std::fabs(s2 - c) + std::fabs(n - so);
  const float gw = 2.0f * std::fabs(w2 - c) + std::fabs(w - e);
  const float ge = 2.0f * std::fabs(e2 - c) + std::fabs(w - e);
  // The strict comparisons settle ties in the order north, south, west, east. A NaN in gn makes
  // every test false and keeps north.
  int dir = 0;
  float g = gn;
  if (gn > gs) dir = 1, g = gs;
  if (g > gw) dir = 2, g = gw;
  if (g > ge) dir = 3;
  switch (dir) {
    case 0:
      return green_estimate(c, n, so, n2);
    case 1:
      return green_estimate(c, so, n, s2);
    case 2:
      return green_estimate(c, w, e, w2);
    default:
      return green_estimate(c, e, w, e2);
  }
}

template <bool Mirror>
void colour_at(const SensorData& m, const CellColours& colours, const float* green, std::size_t x,
               std::size_t y, float* out) {
  const Around<Mirror> s{m.samples.data(), m.width, m.height, x, y};
  const Around<Mirror> g{green, m.width, m.height, x, y};
  // Colour minus green at a neighbour, meaningful only where the sample is red or blue; green must
  // already be final there.
  auto d = [&](int dx, int dy) { return s(dx, dy) - g(dx, dy); };
  const std::uint8_t c = colours.at(x, y);
  const float gc = g(0, 0);
  out[1] = gc;
  // A colour index above 2 sets green only and leaves the caller's zeros in red and blue.
  if (c == 0 || c == 2) {
    out[c] = s(0, 0);
    const float a =
        std::fabs(g(1, -1) - gc) + std::fabs(g(-1, 1) - gc) + std::fabs(s(1, -1) - s(-1, 1));
    const float b =
        std::fabs(g(-1, -1) - gc) + std::fabs(g(1, 1) - gc) + std::fabs(s(-1, -1) - s(1, 1));
    float v;
    // a measures change along the up-right to down-left diagonal, b along the other. The smaller
    // one supplies the differences; a tie or a NaN averages all four corners.
    if (b > a) {
      v = gc + (d(-1, 1) + d(1, -1)) * 0.5f;
    } else if (a > b) {
      v = gc + (d(1, 1) + d(-1, -1)) * 0.5f;
    } else {
      v = gc + (d(1, 1) + (d(-1, -1) + (d(-1, 1) + d(1, -1)))) * 0.25f;
    }
    // Maps red (0) to blue (2) and back.
    out[2 - c] = v;
  } else if (c == 1) {
    const std::uint8_t right = colour_around<Mirror>(colours, m.width, m.height, x, y, 1, 0);
    const std::uint8_t below = colour_around<Mirror>(colours, m.width, m.height, x, y, 0, 1);
    // The bound keeps the write within the pixel's three channels. Left and right share a colour
    // in a pattern two columns wide, so one lookup serves both.
    if (right <= 2) out[right] = gc + (d(1, 0) + d(-1, 0)) * 0.5f;
    if (below <= 2) out[below] = gc + (d(0, -1) + d(0, 1)) * 0.5f;
  }
}

// Adding 2 to x, not subtracting it from w, avoids unsigned wrap on tiny images. A width of 6
// leaves columns 2 and 3.
bool inside(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  return x >= 2 && y >= 2 && x + 2 < w && y + 2 < h;
}

}  // namespace

std::vector<float> green_rows(const SensorData& m) {
  const CellColours colours(*m.cfa);
  std::vector<float> green(m.width * m.height, 0.0f);
  base::parallel::for_each(m.height, [&](std::size_t y) {
    float* dst = green.data() + y * m.width;
    for (std::size_t x = 0; x < m.width; ++x) {
      if (colours.at(x, y) == 1) {
        dst[x] = m.samples[y * m.width + x];
      } else {
        dst[x] =
            inside(x, y, m.width, m.height) ? green_at<false>(m, x, y) : green_at<true>(m, x, y);
      }
    }
  });
  return green;
}

void colour_rows(const SensorData& m, const std::vector<float>& green, Rgb32f& out) {
  const CellColours colours(*m.cfa);
  base::parallel::for_each(m.height, [&](std::size_t y) {
    float* dst = out.data.data() + 3 * y * m.width;
    for (std::size_t x = 0; x < m.width; ++x) {
      if (inside(x, y, m.width, m.height)) {
        colour_at<false>(m, colours, green.data(), x, y, dst + 3 * x);
      } else {
        colour_at<true>(m, colours, green.data(), x, y, dst + 3 * x);
      }
    }
  });
}

Rgb32f demosaic(const SensorData& mosaic) {
  Rgb32f out;
  out.width = mosaic.width;
  out.height = mosaic.height;
  if (mosaic.width == 0 || mosaic.height == 0) return out;
  const std::vector<float> green = green_rows(mosaic);
  // Allocated before the colour pass, which writes through a raw pointer and never resizes.
  out.data.assign(3 * mosaic.width * mosaic.height, 0.0f);
  colour_rows(mosaic, green, out);
  return out;
}

}  // namespace tovira_develop::sensor::demosaic::ppg
