/*
 * Holds the pixel measurements of the selection, as functions that keep no state between calls.
 * One chain runs from luma to block_energy, whose map serves both region_sharpness, for a given
 * box, and sharpest_region, which proposes a box when asked to find the detail itself. The rest
 * work on their own input: exposure flags, a layout and colour vector, a colour histogram of a
 * box, crops, and means with spreads. Boxes are fractions of the image, and unusable input mostly
 * gives an empty, zero or fallback result instead of an error.
 */
#include "engine/cull/metrics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace engine::cull::metrics {

// The weights add up to 256, so the shift by 8 keeps white at 255; pure red gives 77 * 255 >> 8 =
// 76. Pixels missing from a short buffer stay 0.
std::vector<std::uint8_t> luma(const RgbImage& image) {
  const std::size_t n = image.width * image.height;
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n && 3 * i + 2 < image.pixels.size(); ++i) {
    const std::uint8_t* p = &image.pixels[3 * i];
    out[i] = static_cast<std::uint8_t>((77u * p[0] + 151u * p[1] + 28u * p[2]) >> 8);
  }
  return out;
}

// Shrinks by averaging whole boxes of source pixels and never enlarges: an edge at or above the
// long side returns a copy. The pixel buffer must hold width x height x 3 bytes. The short side is
// rounded down but stays at least 1: 6000 x 4000 at edge 1024 gives 1024 x 682.
RgbImage fit_long_edge(const RgbImage& image, std::uint64_t edge) {
  const std::uint64_t w = image.width, h = image.height;
  if (w == 0 || h == 0 || edge >= std::max(w, h)) return image;
  std::uint64_t nw, nh;
  if (w >= h) {
    nw = edge;
    nh = std::max<std::uint64_t>(1, edge * h / w);
  } else {
    nh = edge;
    nw = std::max<std::uint64_t>(1, edge * w / h);
  }
  RgbImage out;
  out.width = nw;
  out.height = nh;
  out.pixels.assign(nw * nh * 3, 0);
  for (std::uint64_t y = 0; y < nh; ++y) {
    const std::uint64_t r0 = h * y / nh;
    const std::uint64_t r1 = std::max(r0 + 1, h * (y + 1) / nh);
    for (std::uint64_t x = 0; x < nw; ++x) {
      const std::uint64_t c0 = w * x / nw;
      const std::uint64_t c1 = std::max(c0 + 1, w * (x + 1) / nw);
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint64_t r = r0; r < r1; ++r) {
        const std::uint8_t* row = &image.pixels[(r * w) * 3];
        for (std::uint64_t c = c0; c < c1; ++c) {
          sum[0] += row[c * 3];
          sum[1] += row[c * 3 + 1];
          sum[2] += row[c * 3 + 2];
        }
      }
      const std::uint64_t count = (r1 - r0) * (c1 - c0);
      std::uint8_t* o = &out.pixels[(y * nw + x) * 3];
      // Adding half the count rounds to nearest: a sum of 11 over 4 pixels gives 3, not 2.
      for (int k = 0; k < 3; ++k) o[k] = static_cast<std::uint8_t>((sum[k] + count / 2) / count);
    }
  }
  return out;
}

// Returns at most one flag, and the order decides which: an all-black frame has no contrast
// either, but is reported as dark, not flat.
std::uint16_t exposure_flag(std::span<const std::uint8_t> luma) {
  if (luma.empty()) return 0;
  std::array<std::uint64_t, 256> hist{};
  for (std::uint8_t v : luma) ++hist[v];
  const double n = static_cast<double>(luma.size());
  double sum = 0;
  for (int v = 0; v < 256; ++v) sum += static_cast<double>(v) * static_cast<double>(hist[v]);
  const double mean = sum / n;
  double var = 0;
  for (int v = 0; v < 256; ++v) {
    const double d = v - mean;
    var += static_cast<double>(hist[v]) * d * d;
  }
  var /= n;
  int p99 = 255;
  std::uint64_t cum = 0;
  for (int v = 0; v < 256; ++v) {
    cum += hist[v];
    // The smallest level that at least 99 percent of the pixels do not exceed; for 1000 pixels,
    // the level where the count reaches 990.
    if (static_cast<double>(cum) >= 0.99 * n) {
      p99 = v;
      break;
    }
  }
  // Both limits must hold, so a night shot with more than 1 percent of its pixels at 48 or above
  // is not called dark.
  if (mean < 14 && p99 < 48) return kDark;
  if (mean > 242) return kBlown;
  std::uint64_t bright = 0;
  for (int v = 250; v < 256; ++v) bright += hist[v];
  // Catches frames whose mean is pulled down by dark parts: 70 percent at 255 and 30 percent at 0
  // average only 178.5, yet count as blown.
  if (static_cast<double>(bright) > 0.6 * n) return kBlown;
  if (std::sqrt(var) < 5) return kFlat;
  return 0;
}

// Describes the picture as 4 x 4 cells in four blocks of 16 values: brightness, blue difference,
// red difference and contrast. Images under 8 pixels on a side, or with too few bytes, give all
// zeros.
ColorGrid color_grid(const RgbImage& image) {
  ColorGrid grid{};
  const std::uint64_t w = image.width, h = image.height;
  if (w < 8 || h < 8 || image.pixels.size() < w * h * 3) return grid;
  for (std::uint64_t r = 0; r < 4; ++r) {
    const std::uint64_t y0 = r * h / 4, y1 = (r + 1) * h / 4;
    // Samples a sparse grid to bound the cost: a cell 100 pixels high is read every 4 rows, 25 in
    // all.
    const std::uint64_t s = std::max<std::uint64_t>(1, (y1 - y0) / 24);
    for (std::uint64_t c = 0; c < 4; ++c) {
      const std::uint64_t x0 = c * w / 4, x1 = (c + 1) * w / 4;
      const std::uint64_t t = std::max<std::uint64_t>(1, (x1 - x0) / 24);
      double k = 0, sy = 0, syy = 0, sb = 0, sr = 0;
      for (std::uint64_t y = y0; y < y1; y += s) {
        for (std::uint64_t x = x0; x < x1; x += t) {
          const std::uint8_t* p = &image.pixels[(y * w + x) * 3];
          const double Y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
          k += 1;
          sy += Y;
          syy += Y * Y;
          sb += p[2] - Y;
          sr += p[0] - Y;
        }
      }
      const std::size_t cell = r * 4 + c;
      if (k == 0) continue;
      const double mean = sy / k;
      grid[cell] = static_cast<float>(mean / 255);
      grid[16 + cell] = static_cast<float>(2 * (sb / k) / 255);
      grid[32 + cell] = static_cast<float>(2 * (sr / k) / 255);
      // Rounding can push the variance slightly below zero, hence the max. The factor is 1/128;
      // the spread of 8-bit values is at most 127.5, so this stays below 1.
      grid[48 + cell] = static_cast<float>(std::sqrt(std::max(0.0, syy / k - mean * mean)) * 0.0078125);
    }
  }
  // Only brightness and contrast lose their mean, so a uniformly lighter frame keeps a similar
  // vector, while the colour blocks keep their overall tint.
  for (std::size_t block : {std::size_t{0}, std::size_t{48}}) {
    float sum = 0;
    for (std::size_t i = 0; i < 16; ++i) sum += grid[block + i];
    const float mean = sum * 0.0625f;
    for (std::size_t i = 0; i < 16; ++i) grid[block + i] -= mean;
  }
  double len = 0;
  for (float v : grid) len += static_cast<double>(v) * v;
  len = std::sqrt(len);
  // Scaled to length 1, so the dot product of two grids is their cosine similarity. A vector of
  // almost no length is left alone, not divided by nearly zero.
  if (len > 1e-9) {
    for (float& v : grid) v = static_cast<float>(v / len);
  }
  return grid;
}

// Each value is the mean squared difference to the right and lower neighbours inside one block.
// With block 8, a vertical edge of 10 levels inside it adds 100 in each of 7 rows: 700 / 49, about
// 14.3.
EnergyMap block_energy(std::span<const std::uint8_t> luma, std::uint64_t width,
                       std::uint64_t height, std::uint64_t block) {
  EnergyMap map;
  map.block = block;
  map.width = width;
  map.height = height;
  // A block under 2 has no neighbours to compare and would make norm zero. The map returned here
  // has no values, which both readers of the map test for.
  if (block < 2 || luma.size() < width * height || width < block || height < block) return map;
  // Leftover pixels at the right and bottom are ignored: a width of 100 with block 16 gives 6
  // blocks and skips 4 columns.
  map.across = width / block;
  map.down = height / block;
  map.values.resize(map.across * map.down);
  const float norm = static_cast<float>((block - 1) * (block - 1));
  for (std::uint64_t by = 0; by < map.down; ++by) {
    for (std::uint64_t bx = 0; bx < map.across; ++bx) {
      std::uint64_t sum = 0;
      for (std::uint64_t y = by * block; y < by * block + block - 1; ++y) {
        const std::uint8_t* row = &luma[y * width];
        const std::uint8_t* below = row + width;
        for (std::uint64_t x = bx * block; x < bx * block + block - 1; ++x) {
          const int dx = int(row[x + 1]) - int(row[x]);
          const int dy = int(below[x]) - int(row[x]);
          sum += static_cast<std::uint64_t>(dx * dx + dy * dy);
        }
      }
      map.values[by * map.across + bx] = static_cast<float>(sum) / norm;
    }
  }
  return map;
}

namespace {

// [first, end) of the blocks a box spans along one axis, widened to at least two blocks.
std::pair<std::int64_t, std::int64_t> block_span(float lo, float hi, std::uint64_t size,
                                                 std::uint64_t block, std::uint64_t count) {
  const float fs = static_cast<float>(size);
  const std::int64_t n = static_cast<std::int64_t>(count);
  const std::int64_t b = static_cast<std::int64_t>(block);
  const std::int64_t lo_px = std::max<std::int64_t>(0, static_cast<std::int64_t>(lo * fs));
  std::int64_t first = std::min(lo_px / b, n - 1);
  const std::int64_t hi_px = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(hi * fs)));
  std::int64_t end = std::clamp<std::int64_t>((hi_px + b - 1) / b, 1, n);
  // Each pass grows both ends, so block 5 alone becomes 4 to 6. At a border only the other end can
  // move, and an axis with a single block ends the loop by the break.
  while (end - first < 2) {
    if (end == n && first == 0) break;
    end = std::min(end + 1, n);
    first = std::max<std::int64_t>(first - 1, 0);
  }
  return {first, end};
}

}  // namespace

// Takes the root of the mean energy over the sharpest share of the box's blocks, so soft
// background inside the box does not pull the value down. An empty map gives 0.
float region_sharpness(const EnergyMap& map, Box box, float top_share) {
  if (map.values.empty()) return 0;
  const auto [c0, c1] = block_span(box.x0, box.x1, map.width, map.block, map.across);
  const auto [r0, r1] = block_span(box.y0, box.y1, map.height, map.block, map.down);
  std::vector<float> picked;
  for (std::int64_t r = r0; r < r1; ++r)
    for (std::int64_t c = c0; c < c1; ++c) picked.push_back(map.values[r * map.across + c]);
  if (picked.empty()) return 0;
  std::sort(picked.begin(), picked.end(), std::greater<>());
  const std::size_t count = picked.size();
  // Rounded up and kept between 1 and the number of blocks: a share of 0.25 of 10 blocks uses 3.
  const std::size_t m = std::min<std::size_t>(
      std::max<std::size_t>(static_cast<std::size_t>(std::ceil(top_share * count)), 1), count);
  double sum = 0;
  for (std::size_t i = 0; i < m; ++i) sum += picked[i];
  return static_cast<float>(std::sqrt(sum / m));
}

// Places a box around the strongest blocks, using their energy as weight for both its centre and
// its size. Maps with fewer than 4 blocks give nothing.
std::optional<Box> sharpest_region(const EnergyMap& map) {
  const std::size_t n = map.values.size();
  if (n < 4) return std::nullopt;
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return map.values[a] > map.values[b]; });
  // A twelfth of the blocks once that is at least 4, otherwise 3: 1200 blocks use 100, and 47 use
  // 3.
  std::size_t k = n / 12 >= 4 ? n / 12 : 3;
  k = std::min(k, n);
  double s = 0;
  for (std::size_t i = 0; i < k; ++i) s += map.values[order[i]];
  // Almost no energy means no detail to locate, and s is the divisor of everything that follows.
  if (s <= 1) return std::nullopt;
  const double bw = static_cast<double>(map.block) / static_cast<double>(map.width);
  const double bh = static_cast<double>(map.block) / static_cast<double>(map.height);
  auto cx = [&](std::size_t i) { return (static_cast<double>(i % map.across) + 0.5) * bw; };
  auto cy = [&](std::size_t i) { return (static_cast<double>(i / map.across) + 0.5) * bh; };
  double mx = 0, my = 0;
  for (std::size_t j = 0; j < k; ++j) {
    mx += map.values[order[j]] * cx(order[j]);
    my += map.values[order[j]] * cy(order[j]);
  }
  mx /= s;
  my /= s;
  double vx = 0, vy = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const double v = map.values[order[j]];
    vx += v * (cx(order[j]) - mx) * (cx(order[j]) - mx);
    vy += v * (cy(order[j]) - my) * (cy(order[j]) - my);
  }
  vx /= s;
  vy /= s;
  // Half the box is 1.6 standard deviations within limits: a deviation of 0.1 around a centre of
  // 0.5 spans 0.34 to 0.66. The lower limits keep a box of useful size when the blocks lie close
  // together.
  const double hx = std::clamp(std::sqrt(vx) * 1.6, 0.08, 0.5);
  const double hy = std::clamp(std::sqrt(vy) * 1.6, 0.1, 0.5);
  // A box passing the border is cut, not moved, so it may end up narrower than the limits above
  // suggest.
  return Box{static_cast<float>(std::max(mx - hx, 0.0)), static_cast<float>(std::max(my - hy, 0.0)),
             static_cast<float>(std::min(mx + hx, 1.0)), static_cast<float>(std::min(my + hy, 1.0))};
}

namespace {

// The fallback for regions that cannot be measured. It puts the whole weight in bin 31, so the
// bins add up to 255 here as in a measured result.
RegionColors only_dark_bin() {
  RegionColors out{};
  out[31] = 255;
  return out;
}

std::uint64_t to_pixels(float fraction, std::uint64_t size) {
  const double v = static_cast<double>(std::clamp(fraction, 0.0f, 1.0f)) * static_cast<double>(size);
  return std::min(static_cast<std::uint64_t>(v), size);
}

}  // namespace

// Builds a 32-bin histogram: bins 0 to 23 are 8 hue sectors with 3 saturation bands each, and 24
// to 31 are greys by brightness.
RegionColors region_colors(const RgbImage& image, Box box) {
  const std::uint64_t W = image.width, H = image.height;
  if (image.pixels.size() < W * H * 3) return only_dark_bin();
  const float w = box.x1 - box.x0, h = box.y1 - box.y0;
  // Uses only the inner part of the box, the middle 60 percent of its width and from 12 to 75
  // percent of its height, so less of the surroundings is counted.
  const std::uint64_t xa = to_pixels(box.x0 + 0.2f * w, W), xb = to_pixels(box.x1 - 0.2f * w, W);
  const std::uint64_t ya = to_pixels(box.y0 + 0.12f * h, H), yb = to_pixels(box.y1 - 0.25f * h, H);
  if (xb <= xa || yb <= ya) return only_dark_bin();
  const std::uint64_t s = std::max<std::uint64_t>(1, (yb - ya) / 48);
  const std::uint64_t t = std::max<std::uint64_t>(1, (xb - xa) / 32);
  std::array<std::uint64_t, 32> counts{};
  std::uint64_t total = 0;
  for (std::uint64_t y = ya; y < yb; y += s) {
    for (std::uint64_t x = xa; x < xb; x += t) {
      const std::uint8_t* p = &image.pixels[(y * W + x) * 3];
      const int R = p[0], G = p[1], B = p[2];
      const int M = std::max({R, G, B}), m = std::min({R, G, B}), C = M - m;
      std::size_t bin;
      // Hue means little in dark or nearly grey pixels, so these go by brightness: a maximum of
      // 100 lands in bin 24 + 3 = 27.
      if (M < 40 || C < 28) {
        bin = 24 + static_cast<std::size_t>(M >> 5);
      } else {
        double hp;
        if (M == R) hp = double(G - B) / C;
        else if (M == G) hp = double(B - R) / C + 2;
        else hp = double(R - G) / C + 4;
        // Hue runs in sixths of the circle and can be negative when red leads, so 6 is added
        // before wrapping. For (50, 50, 200) hue is 4, sector floor(4 / 6 * 8) = 5, saturation 150
        // * 255 / 200 = 191, band 2, bin 17.
        const double wrapped = std::fmod(hp + 6, 6.0);
        const int sector = std::min(7, static_cast<int>(std::floor(wrapped / 6 * 8)));
        const int sat = (C * 255) / M;
        const int band = sat < 90 ? 0 : sat < 170 ? 1 : 2;
        bin = static_cast<std::size_t>(sector * 3 + band);
      }
      ++counts[bin];
      ++total;
    }
  }
  if (total == 0) return only_dark_bin();
  RegionColors out{};
  std::uint64_t running = 0;
  for (std::size_t j = 0; j < 32; ++j) {
    // Shares are rounded down, so their sum may fall short of 255: counts of 4 and 3 give 145 and
    // 109.
    const std::uint64_t v = std::min(counts[j] * 255 / total, 255 - running);
    out[j] = static_cast<std::uint8_t>(v);
    running += v;
  }
  std::size_t top = 0;
  for (std::size_t j = 0; j < 32; ++j)
    if (counts[j] >= counts[top]) top = j;
  // The shortfall goes to the most frequent bin, the last one on a tie, so the bins always add up
  // to 255; in the example 145 becomes 146.
  out[top] = static_cast<std::uint8_t>(out[top] + (255 - running));
  return out;
}

// Copies the full box, rounded outwards so partly covered pixels are included: 0.25 to 0.5 of 10
// columns takes columns 2 to 4. A short buffer or a box with no pixels gives an empty image.
Rgba8Image crop_rgba(const RgbImage& image, Box box) {
  Rgba8Image out;
  const std::uint64_t W = image.width, H = image.height;
  if (image.pixels.size() < W * H * 3) return out;
  auto clamp01 = [](float v) { return std::clamp(v, 0.0f, 1.0f); };
  const std::uint64_t c0 = static_cast<std::uint64_t>(std::floor(clamp01(box.x0) * static_cast<double>(W)));
  const std::uint64_t c1 = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(clamp01(box.x1) * static_cast<double>(W))), W);
  const std::uint64_t r0 = static_cast<std::uint64_t>(std::floor(clamp01(box.y0) * static_cast<double>(H)));
  const std::uint64_t r1 = std::min<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(clamp01(box.y1) * static_cast<double>(H))), H);
  if (c1 <= c0 || r1 <= r0) return out;
  out.width = static_cast<std::uint32_t>(c1 - c0);
  out.height = static_cast<std::uint32_t>(r1 - r0);
  out.pixels.reserve(std::size_t{out.width} * out.height * 4);
  for (std::uint64_t y = r0; y < r1; ++y) {
    for (std::uint64_t x = c0; x < c1; ++x) {
      const std::uint8_t* p = &image.pixels[(y * W + x) * 3];
      out.pixels.insert(out.pixels.end(), {p[0], p[1], p[2], 255});
    }
  }
  return out;
}

// Derives mean and standard deviation from running totals, without the single values: n = 10, sum
// 20 and squares 50 give mean 2 and spread 1.
TasteStats taste_stats(const TasteInput& input) {
  TasteStats out;
  // Written as a negation so a NaN count is refused along with counts below 8.
  if (!(input.n >= 8)) return out;
  for (std::size_t i = 0; i < 5; ++i) {
    // All five are checked before anything is written, so a refused input leaves the result at its
    // defaults with no partial means.
    if (!std::isfinite(input.sums[i]) || !std::isfinite(input.squares[i]) || input.squares[i] < 0)
      return out;
  }
  for (std::size_t i = 0; i < 5; ++i) {
    const double mean = input.sums[i] / input.n;
    const double spread = std::sqrt(std::max(0.0, input.squares[i] / input.n - mean * mean));
    out.means[i] = static_cast<float>(mean);
    // A measure that hardly varied reports its floor instead of a spread near zero.
    out.spreads[i] = std::max(static_cast<float>(spread), kSpreadFloors[i]);
  }
  out.valid = true;
  return out;
}

}  // namespace engine::cull::metrics
