#include "rawload/denoise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "base/memory.h"
#include "base/parallel.h"
#include "sandrel/denoise/mosaic.h"

namespace rawload {

namespace {

namespace bm3d = sandrel_denoise::bm3d;
using sandrel_denoise::Planes;

constexpr std::size_t kTileArea = denoise::kTile * denoise::kTile;

float smoothstep(float t) { return t * t * (3.0f - 2.0f * t); }

float feather(std::uint64_t d) {
  return std::max(smoothstep(std::min((static_cast<float>(d) + 0.5f) * 0.0625f, 1.0f)), 0.001f);
}

bool all_finite(std::span<const float> v) {
  return std::ranges::all_of(v, [](float x) { return std::isfinite(x); });
}

float stabilise(float x, const denoise::TileNoise& n) {
  if (n.a < 1e-6f) return x / std::sqrt(n.b);
  return 2.0f * std::sqrt(std::max((x + n.b / n.a) / n.a + 0.375f, 0.0f));
}

float unstabilise(float y, const denoise::TileNoise& n) {
  if (n.a < 1e-6f) return y * std::sqrt(n.b);
  const float z = y >= 1.5f ? y * y / 4.0f + 0.30618623f / y - 1.375f / (y * y) +
                                  0.76546556f / (y * y * y) - 0.125f
                            : y * y / 4.0f - 0.375f;
  return n.a * z - n.b / n.a;
}

// stabilise and unstabilise of every value of a tile, in AVX-512 and AVX2 clones: the same
// arithmetic value by value.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void stabilise_all(
    float* __restrict v, std::size_t n, denoise::TileNoise noise) {
  for (std::size_t i = 0; i < n; ++i) v[i] = stabilise(v[i], noise);
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void unstabilise_all(
    float* __restrict v, std::size_t n, denoise::TileNoise noise) {
  for (std::size_t i = 0; i < n; ++i) v[i] = unstabilise(v[i], noise);
}

// Whether every sample is finite, rows of `width` checked on the pool.
bool all_finite_rows(std::span<const float> v, std::uint64_t width, std::uint64_t height) {
  std::atomic<bool> finite{true};
  base::parallel::for_range(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    if (finite.load(std::memory_order_relaxed) &&
        !all_finite(v.subspan(begin * width, (end - begin) * width)))
      finite.store(false, std::memory_order_relaxed);
  });
  return finite.load(std::memory_order_relaxed);
}

// The edge weight of tile `index` of `count` along an axis at offset d inside it: feathered only
// towards a neighbour.
float edge_weight(std::size_t index, std::size_t count, std::uint64_t d) {
  const float low = index == 0 ? 1.0f : feather(d);
  const float high = index + 1 == count ? 1.0f : feather(denoise::kTile - 1 - d);
  return std::min(low, high);
}

// Along one axis of a plane: for each position, the tiles covering it (consecutive indices,
// at most three with an overlap of 16) and their edge weights there, in tile order.
struct Coverage {
  static constexpr std::size_t kMost = 4;
  std::vector<std::uint8_t> count;
  std::vector<float> weight;  // kMost per position

  Coverage(const std::vector<std::uint64_t>& starts, std::uint64_t length)
      : count(length, 0), weight(length * kMost, 0.0f) {
    // Neighbouring starts lie more than 120 apart (or there are only two), so no position
    // is covered by more than three tiles of 256.
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::uint64_t end = std::min(length, starts[i] + denoise::kTile);
      for (std::uint64_t p = starts[i]; p < end; ++p)
        weight[p * kMost + count[p]++] = edge_weight(i, starts.size(), p - starts[i]);
    }
  }
};

}  // namespace

namespace denoise {

namespace {

// The black of every column of the crop for each row class (row % repeat height), before the
// row delta, which each row then adds as level_at does.
std::vector<float> black_rows(const tovira_raw::CellLevels& black, std::uint64_t width) {
  const std::uint64_t classes = std::max<std::uint64_t>(black.repeat_height, 1);
  std::vector<float> rows(static_cast<std::size_t>(classes * width));
  for (std::uint64_t c = 0; c < classes; ++c)
    for (std::uint64_t i = 0; i < width; ++i)
      rows[static_cast<std::size_t>(c * width + i)] = black.level_before_row_delta(i, c, 0, 1);
  return rows;
}

}  // namespace

void normalise_crop(std::span<const std::uint16_t> raw, const CropBox& crop,
                    const tovira_raw::CellLevels& black, float inv_range,
                    std::span<float> mosaic) {
  const std::vector<float> rows = black_rows(black, crop.width);
  const std::size_t classes = std::max<std::size_t>(black.repeat_height, 1);
  base::parallel::for_each(static_cast<std::size_t>(crop.height), [&](std::size_t j) {
    const std::uint16_t* src = raw.data() + (crop.y0 + j) * crop.raw_width + crop.x0;
    float* dst = mosaic.data() + j * crop.width;
    const float* b = rows.data() + (j % classes) * crop.width;
    if (j < black.delta_v.size()) {
      const float d = black.delta_v[j];
      for (std::uint64_t i = 0; i < crop.width; ++i)
        dst[i] = (static_cast<float>(src[i]) - (b[i] + d)) * inv_range;
    } else {
      for (std::uint64_t i = 0; i < crop.width; ++i)
        dst[i] = (static_cast<float>(src[i]) - b[i]) * inv_range;
    }
  });
}

namespace {

// A value as a raw sample: rounded halves away from zero (std::round's) and clamped to 0 ..
// 65535, a NaN to 0. As selects, so that a row of them vectorises: the truncation, a step away
// from zero where the part cut off is half or more (that part is exact, and a value of 2^23 or
// more has none), and the value clamped before it is converted.
[[gnu::always_inline]] inline std::uint16_t to_raw_lanes(float v) {
  const float t = std::trunc(v);
  const float r = std::fabs(v - t) >= 0.5f ? t + std::copysign(1.0f, v) : t;
  float c = r > 0.0f ? r : 0.0f;
  c = c >= 65535.0f ? 65535.0f : c;
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(c));
}

// A crop row back to raw samples: the black b[i] (plus the row's delta d where it has one) and
// the value at range, rounded and clamped.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void restore_row(
    std::uint16_t* __restrict dst, const float* __restrict src, const float* __restrict b,
    bool row_delta, float d, float range, std::size_t n) {
  if (row_delta) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = to_raw_lanes((b[i] + d) + src[i] * range);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = to_raw_lanes(b[i] + src[i] * range);
  }
}

}  // namespace

void restore_crop(std::span<std::uint16_t> raw, const CropBox& crop, std::span<const float> mosaic,
                  float range, const tovira_raw::CellLevels& black) {
  const std::vector<float> rows = black_rows(black, crop.width);
  const std::size_t classes = std::max<std::size_t>(black.repeat_height, 1);
  base::parallel::for_each(static_cast<std::size_t>(crop.height), [&](std::size_t j) {
    std::uint16_t* dst = raw.data() + (crop.y0 + j) * crop.raw_width + crop.x0;
    const float* src = mosaic.data() + j * crop.width;
    const float* b = rows.data() + (j % classes) * crop.width;
    const bool row_delta = j < black.delta_v.size();
    const float d = row_delta ? black.delta_v[j] : 0.0f;
    restore_row(dst, src, b, row_delta, d, range, static_cast<std::size_t>(crop.width));
  });
}

namespace {

float combine(Box3 mode, const float* taps, int count) {
  if (mode == Box3::Mean) {
    float s = 0.0f;
    for (int i = 0; i < count; ++i) s += taps[i];
    return s / static_cast<float>(count);
  }
  float m = std::numeric_limits<float>::quiet_NaN();
  for (int i = 0; i < count; ++i)
    if (!std::isnan(taps[i]) && (std::isnan(m) || taps[i] > m)) m = taps[i];
  return m;
}

// The filter of position i along a line of n values read through `at`.
template <class At>
float along(Box3 mode, std::uint64_t i, std::uint64_t n, At at) {
  float taps[3];
  int count = 0;
  if (i > 0) taps[count++] = at(i - 1);
  taps[count++] = at(i);
  if (i + 1 < n) taps[count++] = at(i + 1);
  return combine(mode, taps, count);
}

}  // namespace

namespace {

// combine's step of the maximum as selects: t takes the place of m where t is a number and m is
// NaN or below it.
[[gnu::always_inline]] inline float max_step(float m, float t) {
  const float over = t > m ? t : m;
  const float first = t != t ? m : t;
  return m != m ? first : over;
}

// combine of the Count taps a[i], b[i], c[i] (as many as count) at every i, with its arithmetic
// in its order.
template <Box3 Mode, int Count>
[[gnu::always_inline]] inline void taps_body(const float* __restrict a, const float* __restrict b,
                                             const float* __restrict c, std::size_t n,
                                             float* __restrict out) {
  for (std::size_t i = 0; i < n; ++i) {
    if constexpr (Mode == Box3::Mean) {
      float s = 0.0f;
      s += a[i];
      if constexpr (Count >= 2) s += b[i];
      if constexpr (Count >= 3) s += c[i];
      out[i] = s / static_cast<float>(Count);
    } else {
      float m = max_step(std::numeric_limits<float>::quiet_NaN(), a[i]);
      if constexpr (Count >= 2) m = max_step(m, b[i]);
      if constexpr (Count >= 3) m = max_step(m, c[i]);
      out[i] = m;
    }
  }
}

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void combine_taps(
    Box3 mode, int count, const float* __restrict a, const float* __restrict b,
    const float* __restrict c, std::size_t n, float* __restrict out) {
  if (mode == Box3::Mean) {
    if (count == 3) return taps_body<Box3::Mean, 3>(a, b, c, n, out);
    if (count == 2) return taps_body<Box3::Mean, 2>(a, b, c, n, out);
    return taps_body<Box3::Mean, 1>(a, b, c, n, out);
  }
  if (count == 3) return taps_body<Box3::Max, 3>(a, b, c, n, out);
  if (count == 2) return taps_body<Box3::Max, 2>(a, b, c, n, out);
  taps_body<Box3::Max, 1>(a, b, c, n, out);
}

}  // namespace

void box3(std::span<float> plane, std::uint64_t width, std::uint64_t height, Box3 mode) {
  if (width == 0 || height == 0) return;
  // Along rows: each row through a private copy of itself, its inner positions in one run.
  base::parallel::for_range(static_cast<std::size_t>(height), [&](std::size_t begin, std::size_t end) {
    std::vector<float> in(static_cast<std::size_t>(width));
    for (std::size_t y = begin; y < end; ++y) {
      float* row = plane.data() + y * width;
      std::copy(row, row + width, in.begin());
      const auto at = [&](std::uint64_t k) { return in[k]; };
      row[0] = along(mode, 0, width, at);
      if (width < 2) continue;
      combine_taps(mode, 3, in.data(), in.data() + 1, in.data() + 2,
                   static_cast<std::size_t>(width - 2), row + 1);
      row[width - 1] = along(mode, width - 1, width, at);
    }
  });
  // Along columns: bands of columns, each keeping the original of the row above; narrow enough
  // that every worker gets several.
  constexpr std::size_t kBand = 64;
  const std::size_t bands = static_cast<std::size_t>((width + kBand - 1) / kBand);
  base::parallel::for_each(bands, [&](std::size_t b) {
    const std::uint64_t x0 = b * kBand, x1 = std::min<std::uint64_t>(width, x0 + kBand);
    const std::size_t n = static_cast<std::size_t>(x1 - x0);
    std::vector<float> above(n), here(n);
    for (std::uint64_t y = 0; y < height; ++y) {
      float* row = plane.data() + y * width + x0;
      std::copy(row, row + n, here.begin());
      const float* below = y + 1 < height ? row + width : nullptr;
      // The taps that exist, in row order.
      if (y > 0 && below != nullptr) {
        combine_taps(mode, 3, above.data(), here.data(), below, n, row);
      } else if (y > 0) {
        combine_taps(mode, 2, above.data(), here.data(), nullptr, n, row);
      } else if (below != nullptr) {
        combine_taps(mode, 2, here.data(), below, nullptr, n, row);
      } else {
        combine_taps(mode, 1, here.data(), nullptr, nullptr, n, row);
      }
      std::swap(above, here);
    }
  });
}

float blend_back(float denoised, float input, float highlight) {
  if (std::isnan(denoised)) return input;
  const float t = std::clamp((highlight - 0.94f) / 0.03f, 0.0f, 1.0f);
  if (t >= 1.0f) return input;
  if (denoised >= 0.97f && input >= 0.99f) return input;
  const float blended = denoised + (input - denoised) * smoothstep(t);
  return input < 0.99f ? std::min(blended, 0.989f) : blended;
}

namespace {

// blend_back as selects, so that a row of them vectorises (with AVX-512's masks): std::clamp,
// std::min and the smoothstep spelled out as they evaluate, every case computed and the result
// picked among them, the rules that keep the input last.
[[gnu::always_inline]] inline float blend_back_lanes(float denoised, float input, float highlight) {
  const float v = (highlight - 0.94f) / 0.03f;
  const float t = v < 0.0f ? 0.0f : (1.0f < v ? 1.0f : v);
  const float blended = denoised + (input - denoised) * (t * t * (3.0f - 2.0f * t));
  const float capped = 0.989f < blended ? 0.989f : blended;
  float r = input < 0.99f ? capped : blended;
  const float clipped = input >= 0.99f ? input : r;
  r = denoised >= 0.97f ? clipped : r;
  r = t >= 1.0f ? input : r;
  return denoised != denoised ? input : r;
}

}  // namespace

[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void blend_back_row(
    float* __restrict row, std::size_t n, std::uint64_t red_x, const float* __restrict even,
    const float* __restrict odd, const float* __restrict mask) {
  std::size_t x = 0;
  if (red_x % 2 == 1 && n > 0) {
    const std::size_t q = static_cast<std::size_t>(red_x / 2);
    row[0] = blend_back_lanes(odd[q], row[0], mask[q]);
    x = 1;
  }
  // From here a sample of even x + red_x and the one after it read the same plane position:
  // the pairs go through runs of their own, the samples of either parity side by side.
  const std::size_t q0 = static_cast<std::size_t>((x + red_x) / 2);
  const std::size_t pairs = (n - x) / 2;
  float* const at = row + x;
  constexpr std::size_t kRun = 256;
  alignas(64) float first[kRun], second[kRun];
  for (std::size_t k0 = 0; k0 < pairs; k0 += kRun) {
    const std::size_t m = std::min(kRun, pairs - k0);
    const float* const e = even + q0 + k0;
    const float* const o = odd + q0 + k0;
    const float* const h = mask + q0 + k0;
    float* const out = at + 2 * k0;
    for (std::size_t k = 0; k < m; ++k) {
      first[k] = out[2 * k];
      second[k] = out[2 * k + 1];
    }
    for (std::size_t k = 0; k < m; ++k) first[k] = blend_back_lanes(e[k], first[k], h[k]);
    for (std::size_t k = 0; k < m; ++k) second[k] = blend_back_lanes(o[k], second[k], h[k]);
    for (std::size_t k = 0; k < m; ++k) {
      out[2 * k] = first[k];
      out[2 * k + 1] = second[k];
    }
  }
  if (x + 2 * pairs < n) {
    const std::size_t q = q0 + pairs;
    row[n - 1] = blend_back_lanes(even[q], row[n - 1], mask[q]);
  }
}

void highlight_mask(std::span<const float> planes, std::size_t plane_size, std::span<float> mask) {
  highlight_rows(planes, plane_size, 0, mask.first(plane_size));
}

void highlight_rows(std::span<const float> planes, std::size_t plane_size, std::size_t first,
                    std::span<float> mask) {
  for (std::size_t i = 0; i < mask.size(); ++i) {
    float m = 0.0f;
    for (std::size_t k = 0; k < 4; ++k) {
      const float v = planes[k * plane_size + first + i];
      if (v > m) m = v;  // NaN never compares greater
    }
    mask[i] = m;
  }
}

bool filter_tile_into(std::span<const float> mosaic, std::uint64_t width, std::uint64_t height,
                      std::uint64_t red_x, std::uint64_t red_y, std::uint64_t x0, std::uint64_t y0,
                      const TileNoise& noise, const Bm3dConfig& config, float sigma,
                      GpuTileFilter* gpu, std::atomic<bool>& on_gpu, std::span<float> out) {
  if (!bm3d::extract_tile_into(mosaic, width, height, red_x, red_y, x0, y0, kTile, out)) return false;
  stabilise_all(out.data(), out.size(), noise);

  std::optional<Planes> filtered;
  if (gpu != nullptr) {
    filtered = gpu->filter_tile(out, 4, kTile, sigma);
    if (filtered && std::ranges::all_of(*filtered, [](const std::vector<float>& p) {
          return all_finite(p);
        })) {
      on_gpu.store(true, std::memory_order_relaxed);
    } else {
      filtered.reset();
    }
  }
  if (filtered) {
    if (filtered->size() != 4 || std::ranges::any_of(*filtered, [](const std::vector<float>& p) {
          return p.size() != kTileArea;
        }))
      return false;
    for (std::size_t k = 0; k < 4; ++k)
      std::copy((*filtered)[k].begin(), (*filtered)[k].end(), out.begin() + k * kTileArea);
  } else {
    // Filtered where it lies: a worker holds no second copy of its tile.
    bm3d::filter_planes_in_place(out, kTile, config, sigma);
  }
  unstabilise_all(out.data(), out.size(), noise);
  return true;
}

std::optional<std::vector<float>> filter_tile(std::span<const float> mosaic, std::uint64_t width,
                                              std::uint64_t height, std::uint64_t red_x,
                                              std::uint64_t red_y, std::uint64_t x0,
                                              std::uint64_t y0, const TileNoise& noise,
                                              const Bm3dConfig& config, float sigma,
                                              GpuTileFilter* gpu, std::atomic<bool>& on_gpu) {
  std::vector<float> tile(4 * kTileArea);
  if (!filter_tile_into(mosaic, width, height, red_x, red_y, x0, y0, noise, config, sigma, gpu,
                        on_gpu, tile))
    return std::nullopt;
  return tile;
}

}  // namespace denoise

namespace {

// out_k[c] += w[c] in_k[c] for the four planes k (out's a plane apart, in's `in_plane` apart).
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void add_weighted_rows(
    float* __restrict out, std::size_t out_plane, const float* __restrict in, std::size_t in_plane,
    const float* __restrict w, std::size_t n) {
  for (std::size_t k = 0; k < 4; ++k) {
    float* __restrict o = out + k * out_plane;
    const float* __restrict v = in + k * in_plane;
    for (std::size_t c = 0; c < n; ++c) o[c] += w[c] * v[c];
  }
}

// v[i] / weight[i] where the weight is positive, NaN elsewhere.
[[gnu::target_clones("arch=x86-64-v4", "avx2", "default")]] void divide_row(
    float* __restrict v, const float* __restrict weight, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    v[i] = weight[i] > 0.0f ? v[i] / weight[i] : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

std::optional<CfaDenoiseReport> denoise_cfa(std::span<float> mosaic, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t red_x,
                                            std::uint64_t red_y, float strength, bool use_gpu,
                                            const GpuFilterSetup& gpu) {
  using denoise::kTile;
  if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / width) return std::nullopt;
  if (width * height != mosaic.size() || width < 64 || height < 64) return std::nullopt;
  if (!all_finite_rows(mosaic, width, height)) return std::nullopt;

  const NoiseModel model = bm3d::estimate_noise(mosaic, width, height, {12, 0.05f, 0.67f});
  if (model.none()) return std::nullopt;
  CfaDenoiseReport report;
  report.sigma = std::sqrt(std::max(0.18f * model.a + model.b, 0.0f));
  strength = std::isfinite(strength) ? std::clamp(strength, 0.25f, 4.0f) : 1.0f;
  if (report.sigma < 0.006f) return report;

  Bm3dConfig config;
  config.strength = strength;
  config.wiener = false;
  const denoise::TileNoise noise{std::isfinite(model.a) ? std::max(model.a, 0.0f) : 0.0f,
                                 std::isfinite(model.b) ? std::max(model.b, 1e-12f) : 1e-12f};

  GpuFilterOffer offer;
  if (use_gpu) offer = gpu ? gpu(config) : GpuFilterOffer{nullptr, std::string(kNoGpuFilter)};

  const std::uint64_t pw = bm3d::plane_length(width, red_x);
  const std::uint64_t ph = bm3d::plane_length(height, red_y);
  const std::vector<std::uint64_t> xs = bm3d::plan_tiles(pw, kTile, denoise::kOverlap);
  const std::vector<std::uint64_t> ys = bm3d::plan_tiles(ph, kTile, denoise::kOverlap);
  if (xs.empty() || ys.empty()) return report;

  const std::size_t plane_size = static_cast<std::size_t>(pw * ph);
  // The weighted sums of the four planes; the weights themselves are recomputed from the tile
  // plan when the sums are normalised, in the same tile order, so they need no buffer here.
  // Each tile zeroes the part of the sums that no earlier tile covers before it is accumulated,
  // so the buffer's pages are first touched on all workers while others filter, not in a pass
  // of their own before the tiles.
  base::uninit_vector<float> sums = base::large_uninit_vector<float>(4 * plane_size);
  std::atomic<bool> on_gpu{false};
  const std::size_t tiles = xs.size() * ys.size();
  // At most this many tile results (1 MiB each) are alive at once. Tiles are filtered on the pool
  // while finished ones are accumulated one at a time in tile order, so the sums do not depend
  // on scheduling and no worker waits for a whole batch to end.
  const std::size_t window = std::max<std::size_t>(2 * base::parallel::concurrency(), 1);
  // The results of the tiles in flight, tile t in slot t % window, in one buffer that stays
  // mapped for the whole call: a worker's tile needs no fresh memory of its own.
  base::uninit_vector<float> ring = base::large_uninit_vector<float>(window * 4 * kTileArea);
  std::vector<std::uint8_t> ready(window, 0);
  bool abandoned = false;
  base::parallel::ordered_window(
      tiles, window,
      [&](std::size_t t) {
        const std::size_t ix = t % xs.size(), iy = t / xs.size();
        const std::uint64_t col_begin = ix == 0 ? 0 : xs[ix - 1] + kTile;
        const std::uint64_t col_end = std::min<std::uint64_t>(pw, xs[ix] + kTile);
        const std::uint64_t row_begin = iy == 0 ? 0 : ys[iy - 1] + kTile;
        const std::uint64_t row_end = std::min<std::uint64_t>(ph, ys[iy] + kTile);
        for (std::size_t k = 0; k < 4; ++k)
          for (std::uint64_t y = row_begin; y < row_end; ++y) {
            float* row = sums.data() + k * plane_size + y * pw;
            std::fill(row + col_begin, row + col_end, 0.0f);
          }
        const std::span<float> slot(ring.data() + (t % window) * 4 * kTileArea, 4 * kTileArea);
        const bool done =
            denoise::filter_tile_into(mosaic, width, height, red_x, red_y, xs[ix], ys[iy], noise,
                                      config, report.sigma, offer.filter.get(), on_gpu, slot);
        ready[t % window] = done && all_finite(slot);
      },
      [&](std::size_t t) {
        if (!ready[t % window]) {
          abandoned = true;
          return false;
        }
        const std::size_t ix = t % xs.size(), iy = t / xs.size();
        const std::uint64_t x0 = xs[ix], y0 = ys[iy];
        const std::size_t cols = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, pw - x0));
        float across[kTile], w[kTile];
        for (std::uint64_t c = 0; c < kTile; ++c) across[c] = edge_weight(ix, xs.size(), c);
        for (std::uint64_t r = 0; r < kTile && y0 + r < ph; ++r) {
          const float down = edge_weight(iy, ys.size(), r);
          for (std::size_t c = 0; c < cols; ++c) w[c] = across[c] * down;
          const std::size_t p = static_cast<std::size_t>((y0 + r) * pw + x0);
          const float* const in = ring.data() + (t % window) * 4 * kTileArea + r * kTile;
          add_weighted_rows(sums.data() + p, plane_size, in, kTileArea, w, cols);
        }
        return true;
      });
  base::uninit_vector<float>().swap(ring);
  if (abandoned) {
    report.filtered = false;
    report.on_gpu = false;
    report.note.reset();
    return report;
  }

  // Normalised planes, rows on the pool. A position's weight is the sum, in tile order, of the
  // weights every covering tile gave it.
  const Coverage cover_x(xs, pw), cover_y(ys, ph);
  base::parallel::for_range(static_cast<std::size_t>(ph), [&](std::size_t begin, std::size_t end) {
    std::vector<float> weights(static_cast<std::size_t>(pw));
    for (std::size_t py = begin; py < end; ++py) {
      const std::size_t ny = cover_y.count[py];
      const float* wy = cover_y.weight.data() + py * Coverage::kMost;
      for (std::size_t px = 0; px < pw; ++px) {
        const std::size_t nx = cover_x.count[px];
        const float* wx = cover_x.weight.data() + px * Coverage::kMost;
        float weight = 0.0f;
        for (std::size_t a = 0; a < ny; ++a)
          for (std::size_t b = 0; b < nx; ++b) weight += wx[b] * wy[a];
        weights[px] = weight;
      }
      for (std::size_t k = 0; k < 4; ++k)
        divide_row(sums.data() + k * plane_size + py * pw, weights.data(),
                   static_cast<std::size_t>(pw));
    }
  });

  // Highlight mask and write-back by bands of plane rows, on the pool, so that no plane-sized
  // mask is ever held. A band's mask is computed over its rows and two more on each side: the
  // 3 x 3 mean and then the 3 x 3 maximum reach one row each, so the band's own rows come out
  // as over the whole plane.
  constexpr std::uint64_t kBandRows = 32;
  const std::size_t bands = static_cast<std::size_t>((ph + kBandRows - 1) / kBandRows);
  base::parallel::for_each(bands, [&](std::size_t band) {
    const std::uint64_t b0 = band * kBandRows, b1 = std::min<std::uint64_t>(ph, b0 + kBandRows);
    const std::uint64_t a0 = b0 >= 2 ? b0 - 2 : 0, a1 = std::min<std::uint64_t>(ph, b1 + 2);
    std::vector<float> band_mask(static_cast<std::size_t>((a1 - a0) * pw));
    denoise::highlight_rows(std::span<const float>(sums.data(), 4 * plane_size), plane_size,
                            a0 * pw, band_mask);
    denoise::box3(band_mask, pw, a1 - a0, denoise::Box3::Mean);
    denoise::box3(band_mask, pw, a1 - a0, denoise::Box3::Max);
    const std::size_t mask_origin = static_cast<std::size_t>(a0 * pw);
    // The mosaic rows whose plane row lies in the band.
    const std::uint64_t y_begin = 2 * b0 >= red_y ? 2 * b0 - red_y : 0;
    const std::uint64_t y_end = std::min<std::uint64_t>(height, 2 * b1 - red_y);
    for (std::uint64_t y = y_begin; y < y_end; ++y) {
      const std::uint64_t py = (y + red_y) / 2, ky = (y + red_y) % 2;
      const std::size_t p = static_cast<std::size_t>(py * pw);
      denoise::blend_back_row(mosaic.data() + y * width, static_cast<std::size_t>(width), red_x,
                              sums.data() + 2 * ky * plane_size + p,
                              sums.data() + (2 * ky + 1) * plane_size + p,
                              band_mask.data() + (p - mask_origin));
    }
  });

  report.filtered = true;
  report.on_gpu = on_gpu.load(std::memory_order_relaxed);
  if (use_gpu && !report.on_gpu)
    report.note = offer.note ? *offer.note : std::string("a placa de vídeo não filtrou nenhum quadrado");
  return report;
}

}  // namespace rawload
