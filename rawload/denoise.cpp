#include "rawload/denoise.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

std::uint16_t to_raw(float v) {
  const float r = std::round(v);  // halves away from zero
  if (!(r > 0.0f)) return 0;
  if (r >= 65535.0f) return 65535;
  return static_cast<std::uint16_t>(r);
}

}  // namespace

namespace denoise {

void normalise_crop(std::span<const std::uint16_t> raw, const CropBox& crop,
                    const tovira_raw::CellLevels& black, float inv_range,
                    std::span<float> mosaic) {
  base::parallel::for_each(static_cast<std::size_t>(crop.height), [&](std::size_t j) {
    const std::uint16_t* src = raw.data() + (crop.y0 + j) * crop.raw_width + crop.x0;
    float* dst = mosaic.data() + j * crop.width;
    for (std::uint64_t i = 0; i < crop.width; ++i)
      dst[i] = (static_cast<float>(src[i]) - black.level_at(i, j, 0, 1)) * inv_range;
  });
}

void restore_crop(std::span<std::uint16_t> raw, const CropBox& crop, std::span<const float> mosaic,
                  float range, const tovira_raw::CellLevels& black) {
  base::parallel::for_each(static_cast<std::size_t>(crop.height), [&](std::size_t j) {
    std::uint16_t* dst = raw.data() + (crop.y0 + j) * crop.raw_width + crop.x0;
    const float* src = mosaic.data() + j * crop.width;
    for (std::uint64_t i = 0; i < crop.width; ++i)
      dst[i] = to_raw(black.level_at(i, j, 0, 1) + src[i] * range);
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

void box3(std::span<float> plane, std::uint64_t width, std::uint64_t height, Box3 mode) {
  if (width == 0 || height == 0) return;
  // Along rows: each row through a private copy of itself.
  base::parallel::for_each(static_cast<std::size_t>(height), [&](std::size_t y) {
    float* row = plane.data() + y * width;
    const std::vector<float> in(row, row + width);
    for (std::uint64_t x = 0; x < width; ++x)
      row[x] = along(mode, x, width, [&](std::uint64_t k) { return in[k]; });
  });
  // Along columns: bands of columns, each keeping the original of the row above.
  constexpr std::size_t kBand = 256;
  const std::size_t bands = static_cast<std::size_t>((width + kBand - 1) / kBand);
  base::parallel::for_each(bands, [&](std::size_t b) {
    const std::uint64_t x0 = b * kBand, x1 = std::min<std::uint64_t>(width, x0 + kBand);
    const std::size_t n = static_cast<std::size_t>(x1 - x0);
    std::vector<float> above(n), here(n);
    for (std::uint64_t y = 0; y < height; ++y) {
      float* row = plane.data() + y * width + x0;
      std::copy(row, row + n, here.begin());
      const float* below = y + 1 < height ? row + width : nullptr;
      for (std::size_t c = 0; c < n; ++c) {
        row[c] = along(mode, y, height, [&](std::uint64_t k) {
          return k < y ? above[c] : k == y ? here[c] : below[c];
        });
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

std::vector<float> highlight_mask(std::span<const float> planes, std::size_t plane_size) {
  std::vector<float> mask(plane_size, 0.0f);
  for (std::size_t k = 0; k < 4; ++k) {
    const float* p = planes.data() + k * plane_size;
    for (std::size_t i = 0; i < plane_size; ++i)
      if (p[i] > mask[i]) mask[i] = p[i];  // NaN never compares greater
  }
  return mask;
}

std::optional<std::vector<float>> filter_tile(std::span<const float> mosaic, std::uint64_t width,
                                              std::uint64_t height, std::uint64_t red_x,
                                              std::uint64_t red_y, std::uint64_t x0,
                                              std::uint64_t y0, const TileNoise& noise,
                                              const Bm3dConfig& config, float sigma,
                                              GpuTileFilter* gpu, std::atomic<bool>& on_gpu) {
  std::optional<std::vector<float>> tile =
      bm3d::extract_tile(mosaic, width, height, red_x, red_y, x0, y0, kTile);
  if (!tile) return std::nullopt;
  for (float& v : *tile) v = stabilise(v, noise);

  std::optional<Planes> filtered;
  if (gpu != nullptr) {
    filtered = gpu->filter_tile(*tile, 4, kTile, sigma);
    if (filtered && std::ranges::all_of(*filtered, [](const std::vector<float>& p) {
          return all_finite(p);
        })) {
      on_gpu.store(true, std::memory_order_relaxed);
    } else {
      filtered.reset();
    }
  }
  if (!filtered) {
    Planes planes(4);
    for (std::size_t k = 0; k < 4; ++k)
      planes[k].assign(tile->begin() + k * kTileArea, tile->begin() + (k + 1) * kTileArea);
    filtered = bm3d::filter_planes(planes, kTile, config, sigma);
  }
  if (filtered->size() != 4 ||
      std::ranges::any_of(*filtered, [](const std::vector<float>& p) { return p.size() != kTileArea; }))
    return std::nullopt;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::vector<float>& p = (*filtered)[k];
    float* out = tile->data() + k * kTileArea;
    for (std::size_t i = 0; i < kTileArea; ++i) out[i] = unstabilise(p[i], noise);
  }
  return tile;
}

}  // namespace denoise

std::optional<CfaDenoiseReport> denoise_cfa(std::span<float> mosaic, std::uint64_t width,
                                            std::uint64_t height, std::uint64_t red_x,
                                            std::uint64_t red_y, float strength, bool use_gpu,
                                            const GpuFilterSetup& gpu) {
  using denoise::kTile;
  if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / width) return std::nullopt;
  if (width * height != mosaic.size() || width < 64 || height < 64) return std::nullopt;
  if (!all_finite(mosaic)) return std::nullopt;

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
  std::vector<float> sums(4 * plane_size, 0.0f);
  std::vector<float> weights(plane_size, 0.0f);
  std::atomic<bool> on_gpu{false};
  const std::size_t tiles = xs.size() * ys.size();
  const std::size_t batch = std::max<std::size_t>(2 * base::parallel::concurrency(), 1);
  std::vector<std::optional<std::vector<float>>> results;
  // Edge weights along one axis of a tile: feathered only towards a neighbour.
  std::vector<float> across(kTile), down(kTile);
  for (std::size_t first = 0; first < tiles; first += batch) {
    const std::size_t count = std::min(batch, tiles - first);
    results.assign(count, std::nullopt);
    base::parallel::for_each(count, [&](std::size_t i) {
      const std::size_t t = first + i;
      results[i] = denoise::filter_tile(mosaic, width, height, red_x, red_y, xs[t % xs.size()],
                                        ys[t / xs.size()], noise, config, report.sigma,
                                        offer.filter.get(), on_gpu);
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (!results[i] || !all_finite(*results[i])) {
        report.filtered = false;
        report.on_gpu = false;
        report.note.reset();
        return report;
      }
      const std::size_t t = first + i;
      const std::size_t ix = t % xs.size(), iy = t / xs.size();
      const std::uint64_t x0 = xs[ix], y0 = ys[iy];
      for (std::uint64_t c = 0; c < kTile; ++c) {
        const float left = ix == 0 ? 1.0f : feather(c);
        const float right = ix + 1 == xs.size() ? 1.0f : feather(kTile - 1 - c);
        across[c] = std::min(left, right);
        const float top = iy == 0 ? 1.0f : feather(c);
        const float bottom = iy + 1 == ys.size() ? 1.0f : feather(kTile - 1 - c);
        down[c] = std::min(top, bottom);
      }
      const std::vector<float>& tile = *results[i];
      for (std::uint64_t r = 0; r < kTile && y0 + r < ph; ++r) {
        for (std::uint64_t c = 0; c < kTile && x0 + c < pw; ++c) {
          const float w = across[c] * down[r];
          const std::size_t p = static_cast<std::size_t>((y0 + r) * pw + x0 + c);
          weights[p] += w;
          for (std::size_t k = 0; k < 4; ++k)
            sums[k * plane_size + p] += w * tile[k * kTileArea + r * kTile + c];
        }
      }
    }
    results.clear();
  }

  base::parallel::for_each(4, [&](std::size_t k) {
    float* plane = sums.data() + k * plane_size;
    for (std::size_t p = 0; p < plane_size; ++p)
      plane[p] = weights[p] > 0.0f ? plane[p] / weights[p] : std::numeric_limits<float>::quiet_NaN();
  });
  std::vector<float> mask = denoise::highlight_mask(sums, plane_size);
  weights = {};
  denoise::box3(mask, pw, ph, denoise::Box3::Mean);
  denoise::box3(mask, pw, ph, denoise::Box3::Max);

  base::parallel::for_each(static_cast<std::size_t>(height), [&](std::size_t y) {
    float* row = mosaic.data() + y * width;
    const std::uint64_t py = (y + red_y) / 2, ky = (y + red_y) % 2;
    for (std::uint64_t x = 0; x < width; ++x) {
      const std::uint64_t k = (x + red_x) % 2 + 2 * ky;
      const std::size_t p = static_cast<std::size_t>(py * pw + (x + red_x) / 2);
      row[x] = denoise::blend_back(sums[k * plane_size + p], row[x], mask[p]);
    }
  });

  report.filtered = true;
  report.on_gpu = on_gpu.load(std::memory_order_relaxed);
  if (use_gpu && !report.on_gpu)
    report.note = offer.note ? *offer.note : std::string("a placa de vídeo não filtrou nenhum quadrado");
  return report;
}

}  // namespace rawload
