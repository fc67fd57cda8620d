/*
 * Turns a Bayer mosaic into overlapping four-plane tiles: the cell's colour codes give the red
 * offset, that offset gives each plane's side, the side gives the tile starts, and a start with
 * the offset selects the samples copied out. All coordinates after the first step count plane
 * positions, two mosaic samples apart. Tiles may reach past the mosaic, so extraction mirrors such
 * positions through reflect. No state is kept between calls.
 */
#include "sandrel/denoise/mosaic.h"

#include <algorithm>
#include <array>

namespace sandrel_denoise::bm3d {

std::optional<std::pair<std::uint64_t, std::uint64_t>> bayer_red_offset(
    const std::array<std::uint8_t, 4>& codes) {
  int greens = 0, red = -1, blue = -1;
  for (int i = 0; i < 4; ++i) {
    if (codes[i] == 1) ++greens;
    if (codes[i] == 0 && red < 0) red = i;
    if (codes[i] == 2 && blue < 0) blue = i;
  }
  // In row-major order the diagonals are cells 0 and 3 or 1 and 2, so both sum to 3. Codes 1, 0,
  // 2, 1 put red at 1 and blue at 2, giving column 1, row 0.
  if (greens != 2 || red < 0 || blue < 0 || red + blue != 3) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>(red % 2, red / 2);
}

std::uint64_t plane_length(std::uint64_t length, std::uint64_t red) {
  const std::uint64_t r = red != 0 ? 1 : 0;
  // This is (length + r) / 2 rounded up: red at 1 adds a position before the first sample. Length
  // 4 gives 2 for r = 0 and 3 for r = 1.
  return length / 2 + (r == 1 ? length % 2 : 0) + (length + r) % 2;
}

std::vector<std::uint64_t> plan_tiles(std::uint64_t length, std::uint64_t tile,
                                      std::uint64_t overlap) {
  if (tile == 0 || length <= tile) return {0};
  const std::uint64_t step = tile > overlap ? tile - overlap : 1;
  const std::uint64_t span = length - tile;
  // The step count is rounded up, so spreading the span evenly never needs a gap above `step`.
  // Length 110, tile 40, overlap 10 give step 30, span 70, n = 3 and starts 0, 23, 47, 70.
  const std::uint64_t n = (span + step - 1) / step;
  if (n > 999'999) return {};
  std::vector<std::uint64_t> starts;
  starts.reserve(n + 1);
  for (std::uint64_t k = 0; k <= n; ++k) {
    // Adding n / 2 rounds to nearest yet leaves the ends exactly at 0 and span; 128 bits keep k *
    // span from overflowing.
    const unsigned __int128 v = static_cast<unsigned __int128>(k) * span + n / 2;
    starts.push_back(static_cast<std::uint64_t>(v / n));
  }
  return starts;
}

std::uint64_t reflect(std::int64_t i, std::uint64_t n) {
  if (n <= 1) return 0;
  // The even period preserves parity, so a mirrored index lands on the same Bayer colour. With n =
  // 5, -1 becomes 7 and then 1, and 5 becomes 3.
  const std::int64_t period = static_cast<std::int64_t>(2 * n - 2);
  std::int64_t m = i % period;
  if (m < 0) m += period;
  const std::uint64_t u = static_cast<std::uint64_t>(m);
  return u < n ? u : 2 * n - 2 - u;
}

namespace {

// out[c] = in[2 c] for c < n: a plane's run of samples from its mosaic row. The AVX2 clone takes
// eight a step from two loads of sixteen, where the default's four a step took one shuffle each.
[[gnu::target_clones("avx2", "default")]] void every_second(const float* __restrict in,
                                                            std::size_t n, float* __restrict out) {
  for (std::size_t c = 0; c < n; ++c) out[c] = in[2 * c];
}

}  // namespace

bool extract_tile_into(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                       std::uint64_t red_x, std::uint64_t red_y, std::uint64_t x0, std::uint64_t y0,
                       std::uint64_t side, std::span<float> out) {
  // The division comes before the product is compared, so a wrapped width * height cannot pass as
  // the mosaic's size.
  if (red_x > 1 || red_y > 1 || width == 0 || height == 0 ||
      width > mosaic.size() / height || width * height != mosaic.size())
    return false;
  const std::size_t area = static_cast<std::size_t>(side * side);
  if (out.size() != 4 * area) return false;
  // Column c of plane k reads 2 (x0 + c) + dx, mirrored only where that falls outside the row:
  // the columns [inner_begin, inner_end) read it as it is.
  struct PlaneColumns {
    std::int64_t dy, first;
    std::uint64_t inner_begin, inner_end;
  };
  PlaneColumns planes[4];
  const std::int64_t w = static_cast<std::int64_t>(width);
  for (std::uint64_t k = 0; k < 4; ++k) {
    const std::int64_t dx = static_cast<std::int64_t>(k % 2) - static_cast<std::int64_t>(red_x);
    PlaneColumns& q = planes[k];
    q.dy = static_cast<std::int64_t>(k / 2) - static_cast<std::int64_t>(red_y);
    q.first = 2 * static_cast<std::int64_t>(x0) + dx;
    // Only x0 = 0 with dx = -1 starts before the row, and then just column 0 does.
    q.inner_begin = std::min<std::uint64_t>(q.first < 0 ? 1 : 0, side);
    // The count of c with first + 2 c < w is (w - first + 1) / 2: w = 6, first = -1 gives 4,
    // reading -1, 1, 3, 5. A start beyond the row is handled apart, since a negative count would
    // become huge when cast to unsigned.
    q.inner_end = q.first >= w ? q.inner_begin
                               : std::max(q.inner_begin,
                                          std::min<std::uint64_t>(
                                              side, static_cast<std::uint64_t>((w - q.first + 1) / 2)));
  }
  // Row by row, the four planes in turn: the two planes of a mosaic row read it one after the
  // other, so that it comes from memory once.
  for (std::uint64_t r = 0; r < side; ++r) {
    for (std::uint64_t k = 0; k < 4; ++k) {
      const PlaneColumns& q = planes[k];
      const std::uint64_t my = reflect(2 * static_cast<std::int64_t>(y0 + r) + q.dy, height);
      const float* row = mosaic.data() + my * width;
      float* out_row = out.data() + k * area + r * side;
      for (std::uint64_t c = 0; c < q.inner_begin; ++c)
        out_row[c] = row[reflect(q.first + 2 * static_cast<std::int64_t>(c), width)];
      if (q.inner_end > q.inner_begin) {
        const float* inner = row + (q.first + 2 * static_cast<std::int64_t>(q.inner_begin));
        every_second(inner, static_cast<std::size_t>(q.inner_end - q.inner_begin),
                     out_row + q.inner_begin);
      }
      for (std::uint64_t c = q.inner_end; c < side; ++c)
        out_row[c] = row[reflect(q.first + 2 * static_cast<std::int64_t>(c), width)];
    }
  }
  return true;
}

std::optional<std::vector<float>> extract_tile(std::span<const float> mosaic, std::uint64_t width,
                                               std::uint64_t height, std::uint64_t red_x,
                                               std::uint64_t red_y, std::uint64_t x0,
                                               std::uint64_t y0, std::uint64_t side) {
  std::vector<float> out(static_cast<std::size_t>(4 * side * side));
  if (!extract_tile_into(mosaic, width, height, red_x, red_y, x0, y0, side, out)) return std::nullopt;
  return out;
}

}  // namespace sandrel_denoise::bm3d
