#include "tovira/develop/sensor/demosaic/ahd.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/cube_root.h"
#include "base/fminmax.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"

namespace tovira_develop::sensor::demosaic::ahd {
namespace {

using sandrel_raster::Rgb32f;

// The working planes of one tile, reused by the thread that computes it. Every position a step
// reads was written by an earlier step of the same tile, so the planes need no clearing.
struct TileBuffers {
  std::vector<float> raw, green_h, green_v, rgb_h, rgb_v, lab_h, lab_v;
  std::vector<std::uint8_t> colour, hom_h, hom_v;

  void resize(std::size_t n) {
    for (auto* v : {&raw, &green_h, &green_v}) v->resize(n);
    for (auto* v : {&rgb_h, &rgb_v, &lab_h, &lab_v}) v->resize(3 * n);
    for (auto* v : {&colour, &hom_h, &hom_v}) v->resize(n);
  }
};

float lab_f(float t) { return t > 0.008856f ? base::cube_root(t) : 7.787f * t + 0.13793103f; }

bool finite3(const float* p) {
  return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Green along one axis (step between the neighbours in the plane) for rows and columns [3, n + 9).
void green_direction(const TileBuffers& b, std::size_t stride, std::size_t rows,
                     std::ptrdiff_t step, std::vector<float>& out) {
  for (std::size_t i = 3; i + 3 < rows + 6 + 6; ++i) {
    for (std::size_t j = 3; j + 3 < stride; ++j) {
      const std::size_t p = i * stride + j;
      const float c = b.raw[p];
      if (b.colour[p] == 1) {
        out[p] = c;
        continue;
      }
      const float l = b.raw[p - step], r = b.raw[p + step];
      const float ll = b.raw[p - 2 * step], rr = b.raw[p + 2 * step];
      const float e = (l + r) * 0.5f + (2.0f * c - ll - rr) * 0.25f;
      if (std::isnan(l) || std::isnan(r)) {
        out[p] = e;
      } else {
        const float lo = l < r ? l : r, hi = l < r ? r : l;
        out[p] = e < lo ? lo : e > hi ? hi : e;
      }
    }
  }
}

// Homogeneity maps for rows and columns [5, n + 7).
void homogeneity(TileBuffers& b, std::size_t stride, std::size_t rows) {
  const std::ptrdiff_t nb[4] = {-1, 1, -static_cast<std::ptrdiff_t>(stride),
                                static_cast<std::ptrdiff_t>(stride)};
  for (std::size_t i = 5; i < rows + 7; ++i) {
    for (std::size_t j = 5; j + 5 < stride; ++j) {
      const std::size_t p = i * stride + j;
      const float* h = b.lab_h.data();
      const float* v = b.lab_v.data();
      auto dl = [&](const float* lab, std::ptrdiff_t o) {
        return std::fabs(lab[3 * p] - lab[3 * (p + o)]);
      };
      auto dab = [&](const float* lab, std::ptrdiff_t o) {
        const float da = lab[3 * p + 1] - lab[3 * (p + o) + 1];
        const float db = lab[3 * p + 2] - lab[3 * (p + o) + 2];
        return da * da + db * db;
      };
      const float eps_l = base::fmin(base::fmax(dl(h, nb[0]), dl(h, nb[1])),
                                     base::fmax(dl(v, nb[2]), dl(v, nb[3])));
      const float eps_c = base::fmin(base::fmax(dab(h, nb[0]), dab(h, nb[1])),
                                     base::fmax(dab(v, nb[2]), dab(v, nb[3])));
      std::uint8_t ch = 0, cv = 0;
      for (std::ptrdiff_t o : nb) {
        if (dl(h, o) <= eps_l && dab(h, o) <= eps_c) ++ch;
        if (dl(v, o) <= eps_l && dab(v, o) <= eps_c) ++cv;
      }
      b.hom_h[p] = ch;
      b.hom_v[p] = cv;
    }
  }
}

// Loads the tile's buffer: position (i, j) is mosaic pixel (tx - 6 + j, ty - 6 + i), mirrored, and
// with gains, multiplied by the gain of its colour.
void load(const SensorData& m, const CellColours& colours, std::size_t tx, std::size_t ty,
          std::size_t stride, std::size_t brows, const float* gains, TileBuffers& b) {
  const auto left = static_cast<std::int64_t>(tx) - static_cast<std::int64_t>(kMargin);
  const bool whole_rows = left >= 0 && static_cast<std::size_t>(left) + stride <= m.width;
  for (std::size_t i = 0; i < brows; ++i) {
    const std::size_t y = mirror_index(static_cast<std::int64_t>(ty + i) - 6, m.height);
    const float* src = m.samples.data() + y * m.width;
    float* raw = b.raw.data() + i * stride;
    std::uint8_t* col = b.colour.data() + i * stride;
    if (whole_rows) {
      std::memcpy(raw, src + left, stride * sizeof(float));
      for (std::size_t j = 0; j < stride; ++j) col[j] = colours.at(left + j, y);
    } else {
      for (std::size_t j = 0; j < stride; ++j) {
        const std::size_t x = mirror_index(left + static_cast<std::int64_t>(j), m.width);
        raw[j] = src[x];
        col[j] = colours.at(x, y);
      }
    }
    if (gains)
      for (std::size_t j = 0; j < stride; ++j) raw[j] *= gains[col[j]];
  }
}

// The tile kernel: one tile of band rows [ty, ty + rows) and mosaic columns [tx, tx + tw),
// written straight into the output at (ox, oy); with gains, the samples are read multiplied by the
// gain of their colour and the red and blue written divided by gains[0] and gains[2].
void demosaic_ahd(const SensorData& m, const CellColours& colours, std::size_t tx, std::size_t ty,
                  std::size_t tw, std::size_t rows, const float* gains, Rgb32f& out, std::size_t ox,
                  std::size_t oy) {
  thread_local TileBuffers b;
  const std::size_t stride = tw + 2 * kMargin, brows = rows + 2 * kMargin;
  b.resize(stride * brows);
  load(m, colours, tx, ty, stride, brows, gains, b);
  green_direction(b, stride, rows, 1, b.green_h);
  green_direction(b, stride, rows, static_cast<std::ptrdiff_t>(stride), b.green_v);
  interpolate_direction(b.raw.data(), b.colour.data(), b.green_h.data(), stride, rows,
                        b.rgb_h.data(), b.lab_h.data());
  interpolate_direction(b.raw.data(), b.colour.data(), b.green_v.data(), stride, rows,
                        b.rgb_v.data(), b.lab_v.data());
  homogeneity(b, stride, rows);
  for (std::size_t i = kMargin; i < rows + kMargin; ++i) {
    float* dst = out.data.data() + 3 * ((oy + i - kMargin) * out.width + ox);
    for (std::size_t j = kMargin; j < tw + kMargin; ++j, dst += 3) {
      int sh = 0, sv = 0;
      for (std::size_t a = i - 1; a <= i + 1; ++a) {
        for (std::size_t c = j - 1; c <= j + 1; ++c) {
          sh += b.hom_h[a * stride + c];
          sv += b.hom_v[a * stride + c];
        }
      }
      const float wgt = std::clamp(static_cast<float>(sh - sv) / 24.0f + 0.5f, 0.0f, 1.0f);
      const std::size_t p = i * stride + j;
      const float* hz = b.rgb_h.data() + 3 * p;
      const float* vt = b.rgb_v.data() + 3 * p;
      const float* pick = nullptr;
      if (wgt >= 1.0f || !finite3(vt)) {
        pick = hz;
      } else if (wgt <= 0.0f || !finite3(hz)) {
        pick = vt;
      }
      for (int k = 0; k < 3; ++k) dst[k] = pick ? pick[k] : vt[k] * (1.0f - wgt) + hz[k] * wgt;
    }
    if (gains) {
      float* row = out.data.data() + 3 * ((oy + i - kMargin) * out.width + ox);
      for (std::size_t j = 0; j < tw; ++j) {
        row[3 * j] /= gains[0];
        row[3 * j + 2] /= gains[2];
      }
    }
  }
}

// Band k of the rectangle: its tiles in parallel, each writing its own columns of the band.
void fill_band(const SensorData& m, const CellColours& colours, std::size_t x0, std::size_t y0,
               std::size_t w, std::size_t h, std::size_t k, const float* gains, Rgb32f& out) {
  const std::size_t rows = std::min(kTile, h - kTile * k);
  const std::size_t tiles = (w + kTile - 1) / kTile;
  base::parallel::for_each(tiles, [&](std::size_t t) {
    const std::size_t tw = std::min(kTile, w - kTile * t);
    demosaic_ahd(m, colours, x0 + kTile * t, y0 + kTile * k, tw, rows, gains, out, kTile * t,
                 kTile * k);
  });
}

Rgb32f rect_with_gains(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                       std::size_t h, const float* gains) {
  Rgb32f out;
  out.width = w;
  out.height = h;
  out.data = base::large_zeroed<float>(3 * w * h);
  if (w == 0 || h == 0) return out;
  const CellColours colours(*m.cfa);
  const std::size_t bands = (h + kTile - 1) / kTile;
  base::parallel::for_each(
      bands, [&](std::size_t k) { fill_band(m, colours, x0, y0, w, h, k, gains, out); });
  return out;
}

}  // namespace

void interpolate_direction(const float* raw, const std::uint8_t* colour, const float* green,
                           std::size_t stride, std::size_t rows, float* rgb, float* lab) {
  const auto s = static_cast<std::ptrdiff_t>(stride);
  for (std::size_t i = 4; i < rows + 8; ++i) {
    for (std::size_t j = 4; j + 4 < stride; ++j) {
      const std::size_t p = i * stride + j;
      auto d = [&](std::ptrdiff_t o) { return raw[p + o] - green[p + o]; };
      const float g = green[p];
      float c[3] = {0.0f, 0.0f, 0.0f};
      const std::uint8_t own = colour[p];
      if (own == 1) {
        c[1] = g;
        const std::uint8_t right = colour[p + 1], below = colour[p + s];
        if (right <= 2) c[right] = g + (d(1) + d(-1)) * 0.5f;
        if (below <= 2) c[below] = g + (d(s) + d(-s)) * 0.5f;
      } else if (own == 0 || own == 2) {
        c[own] = raw[p];
        c[1] = g;
        c[2 - own] = g + (((d(-s - 1) + d(-s + 1)) + d(s - 1)) + d(s + 1)) * 0.25f;
      }
      float* o = rgb + 3 * p;
      o[0] = c[0], o[1] = c[1], o[2] = c[2];
      const float x = (0.4124f * c[0] + 0.3576f * c[1] + 0.1805f * c[2]) / 0.95047f;
      const float y = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
      const float z = (0.0193f * c[0] + 0.1192f * c[1] + 0.9505f * c[2]) / 1.08883f;
      const float fx = lab_f(x), fy = lab_f(y), fz = lab_f(z);
      float* l = lab + 3 * p;
      l[0] = 116.0f * fy - 16.0f;
      l[1] = 500.0f * (fx - fy);
      l[2] = 200.0f * (fy - fz);
    }
  }
}

Rgb32f demosaic_rect(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                     std::size_t h) {
  return rect_with_gains(m, x0, y0, w, h, nullptr);
}

Rgb32f demosaic_rect_balanced(const SensorData& m, std::size_t x0, std::size_t y0, std::size_t w,
                              std::size_t h, const std::array<float, 3>& gains) {
  return rect_with_gains(m, x0, y0, w, h, gains.data());
}

}  // namespace tovira_develop::sensor::demosaic::ahd
