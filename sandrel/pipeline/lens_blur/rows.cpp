/*
 * Reduces an image to weighted cells, blurs those cells with a disc and blends the results back by
 * blur amount. Cells hold sums, not averages; the division by membership waits until the disc is
 * gathered, so cells with few counted pixels weigh less. Running sums let the gather take a whole
 * disc row with one subtraction. The passes share no state beyond the buffers handed to them,
 * which must all be sized from the same grid.
 */
#include "sandrel/pipeline/lens_blur/rows.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::lens_blur {

// Taking the phase from the origin lines cells up with the full frame, so a window is cut at the
// same cell borders as the whole image. Width 200, x = 5 and u = 10 give ox = 5 and gw = 214 / 10
// = 21, the first cell holding five image columns.
CellGrid CellGrid::of(std::uint64_t width, std::uint64_t height, std::uint64_t u, std::uint64_t x,
                      std::uint64_t y) {
  u = std::max<std::uint64_t>(u, 1);
  const std::uint64_t ox = x % u, oy = y % u;
  return {u, ox, oy, (width + ox + u - 1) / u, (height + oy + u - 1) / u};
}

std::vector<DiscSpan> disc_spans(double rho) {
  std::vector<DiscSpan> out;
  // Written as a negation so that NaN also returns no spans.
  if (!(rho >= 0.0)) return out;
  const auto reach = static_cast<std::int64_t>(std::ceil(rho));
  for (std::int64_t dy = -reach; dy <= reach; ++dy) {
    const double d = static_cast<double>(dy);
    const double q = rho * rho - d * d;
    // Rounding the reach up can add rows outside the disc. For rho = 2.5, dy = 3 is dropped, while
    // dy = 2 has s = 1.5, giving half 1 and frac 0.5.
    if (q < 0.0) continue;
    const double s = std::sqrt(q);
    const double half = std::floor(s);
    out.push_back({dy, static_cast<std::int64_t>(half), s - half});
  }
  return out;
}

void cell_downsample_rows(std::span<Cell> cells, const Rgb32f& image, const Plane32f& amount,
                          const CellGrid& grid, float lo, float hi, float boost) {
  const std::uint64_t W = image.width, H = image.height;
  const std::uint64_t ew = W + grid.ox, eh = H + grid.oy, u = grid.u;
  const std::size_t pixels = image.data.size() / 3;
  const float boost4 = boost * 4.0f;
  run_rows(cells, grid.gw, [&](std::span<Cell> row, std::size_t j) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      Cell s{0.0f, 0.0f, 0.0f, 0.0f};
      if (u * j < eh && u * i < ew) {
        const std::uint64_t ey1 = std::min(u * (j + 1), eh), ex1 = std::min(u * (i + 1), ew);
        for (std::uint64_t ey = u * j; ey < ey1; ++ey) {
          // Extended rows before the phase hold no image pixels, and ey - grid.oy would wrap
          // below.
          if (ey < grid.oy) continue;
          for (std::uint64_t ex = u * i; ex < ex1; ++ex) {
            if (ex < grid.ox) continue;
            const std::uint64_t k = (ey - grid.oy) * W + (ex - grid.ox);
            if (k >= pixels || k >= amount.data.size()) continue;
            const float* px = image.data.data() + 3 * k;
            const float r = px[0], g = px[1], b = px[2];
            // One NaN here would spread through the running sums to every later entry of the cell
            // row.
            if (!std::isfinite(r) || !std::isfinite(g) || !std::isfinite(b)) continue;
            // The small floor keeps the membership sum above zero where pixels were counted but
            // none lies in the band.
            const float h = smooth01((amount.data[k] - lo) / (hi - lo)) + 1e-4f;
            const float t = std::clamp((luma_2020(r, g, b) - 0.5f) * 2.0f, 0.0f, 1.0f);
            // Luminance 0.75 gives t = 0.5 and a smoothstep of 0.5, so boost 1 weights the colour
            // by 3 h.
            const float w = ((3.0f - 2.0f * t) * (t * t) * boost4 + 1.0f) * h;
            s[0] = s[0] + r * w;
            s[1] = s[1] + g * w;
            s[2] = s[2] + b * w;
            // Adds h rather than w, so the boost survives the normalisation and brightens
            // highlights instead of cancelling out.
            s[3] = s[3] + h;
          }
        }
      }
      row[i] = s;
    }
  });
}

void prefix_sum_rows(std::span<CellSum> sums, std::span<const Cell> cells, std::uint64_t gw) {
  run_rows(sums, gw + 1, [&](std::span<CellSum> row, std::size_t j) {
    CellSum a{0.0, 0.0, 0.0, 0.0};
    row[0] = a;
    for (std::size_t i = 0; i + 1 < row.size(); ++i) {
      const Cell& c = cells[j * gw + i];
      // Doubles limit the rounding error left when the gather subtracts two large, close sums.
      for (std::size_t k = 0; k < 4; ++k) a[k] = a[k] + static_cast<double>(c[k]);
      row[i + 1] = a;
    }
  });
}

void disc_gather_rows(Rgb32f& level, std::span<const CellSum> sums, std::span<const Cell> cells,
                      std::span<const DiscSpan> spans) {
  const auto gw = static_cast<std::int64_t>(level.width);
  const auto gh = static_cast<std::int64_t>(level.height);
  const std::size_t stride = level.width + 1;
  run_rows(std::span<float>(level.data), 3 * level.width, [&](std::span<float> row, std::size_t jy) {
    const auto j = static_cast<std::int64_t>(jy);
    for (std::int64_t i = 0; i < gw; ++i) {
      CellSum s{0.0, 0.0, 0.0, 0.0};
      for (const DiscSpan& span : spans) {
        const std::int64_t r = j + span.dy;
        // Cells off the grid add neither colour nor membership, so discs cut by an edge do not
        // darken.
        if (r < 0 || r >= gh) continue;
        const std::int64_t a = std::max<std::int64_t>(i - span.half, 0);
        // The end is exclusive: i = 5 and half = 2 cover cells 3 to 7 as line[8] - line[3].
        const std::int64_t e = std::min<std::int64_t>(i + span.half + 1, gw);
        const CellSum* line = sums.data() + static_cast<std::size_t>(r) * stride;
        if (a < e) {
          for (std::size_t k = 0; k < 4; ++k) s[k] = (s[k] + line[e][k]) - line[a][k];
        }
        if (span.frac > 0.0) {
          // The two partly covered cells, one past each end, are read singly because the sums only
          // give whole cells.
          for (const std::int64_t c : {i - span.half - 1, i + span.half + 1}) {
            if (c < 0 || c >= gw) continue;
            const Cell& cell = cells[static_cast<std::size_t>(r * gw + c)];
            for (std::size_t k = 0; k < 4; ++k) s[k] = s[k] + static_cast<double>(cell[k]) * span.frac;
          }
        }
      }
      float* out = row.data() + 3 * i;
      for (std::size_t k = 0; k < 3; ++k) out[k] = s[3] > 0.0 ? static_cast<float>(s[k] / s[3]) : 0.0f;
    }
  });
}

void level_blend_rows(Rgb32f& image, const Plane32f& amount, const Rgb32f& sharp,
                      std::span<const LevelImage> levels) {
  const std::size_t W = image.width;
  run_rows(std::span<float>(image.data), 3 * W, [&](std::span<float> row, std::size_t y) {
    for (std::size_t x = 0; 3 * x + 2 < row.size(); ++x) {
      float* px = row.data() + 3 * x;
      const std::size_t k = y * W + x;
      const std::array<float, 3> own{px[0], px[1], px[2]};
      const float m = k < amount.data.size() ? amount.data[k] * 4.0f : 0.0f;
      // Testing and capping m before the cast keeps negative or huge amounts out of the integer
      // conversion.
      const std::uint64_t n = m >= 1.0f ? static_cast<std::uint64_t>(std::min(m, 8.0f)) : 0;
      // Stopping at 3 keeps v + 1 within the four levels; amount 1 gives m = 4, v = 3 and t = 1,
      // which is purely level 4.
      const std::uint64_t v = std::min<std::uint64_t>(n, 3);
      const auto level_at = [&](std::uint64_t index) {
        if (index == 0 || index > levels.size()) return own;
        const LevelImage& l = levels[index - 1];
        if (l.image.width == 0 || l.image.height == 0) return own;
        const auto u = static_cast<float>(l.u);
        // Moves the pixel's centre into cell units: x = 3, ox = 1 and u = 2 give 2.25.
        return l.image.sample_bilinear((static_cast<float>(x + l.ox) + 0.5f) / u,
                                       (static_cast<float>(y + l.oy) + 0.5f) / u);
      };
      std::array<float, 3> lower = own;
      if (n == 0) {
        if (3 * k + 2 < sharp.data.size()) lower = {sharp.data[3 * k], sharp.data[3 * k + 1], sharp.data[3 * k + 2]};
      } else {
        lower = level_at(v);
      }
      const std::array<float, 3> upper = level_at(v + 1);
      // Amount 0.375 gives m = 1.5, so levels 1 and 2 are mixed half and half.
      const float t = std::clamp(m - static_cast<float>(v), 0.0f, 1.0f);
      for (std::size_t c = 0; c < 3; ++c) px[c] = lower[c] + t * (upper[c] - lower[c]);
    }
  });
}

}  // namespace sandrel_pipeline::lens_blur
