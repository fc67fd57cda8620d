// The demosaic kernels on a 24 MP mosaic beside two same-run references: a parallel pass that
// turns the f32 mosaic into an RGB image (4 bytes read, 12 written a pixel) and a plain RGB copy.
// The compute-bound kernels (AHD, the general-pattern method) also run on a 2048 x 1536 crop in a
// one-thread arena, so that their parallel efficiency reads as
//   (single-thread time a pixel) / (threads x parallel time a pixel).
// The crop's output (36 MiB) is larger than anything the C library serves again from its heap, so
// each run, like each full-frame run, writes a freshly mapped output and pays its first touch.
#include <benchmark/benchmark.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"
#include "tovira/develop/sensor/demosaic/ppg.h"
#include "tovira/develop/sensor/demosaic/xtrans.h"
#include "tovira/develop/sensor/highlight.h"

namespace {

namespace sensor = tovira_develop::sensor;
using sandrel_raster::Rgb32f;

constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;
constexpr std::size_t kCropWidth = 2048;
constexpr std::size_t kCropHeight = 1536;

// A smooth scene with fine texture, so that the direction choices of the kernels vary.
sensor::SensorData make_mosaic(const tovira_raw::CfaPattern& pattern, std::size_t w,
                               std::size_t h) {
  sensor::SensorData m;
  m.width = w;
  m.height = h;
  m.cfa = pattern;
  m.samples.resize(w * h);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> noise(0.0f, 0.05f);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x)
      m.samples[y * w + x] =
          0.3f + 0.2f * std::sin(0.013f * static_cast<float>(x) + 0.007f * static_cast<float>(y)) +
          noise(rng);
  return m;
}

const sensor::SensorData& bayer() {
  static const sensor::SensorData m =
      make_mosaic(tovira_raw::CfaPattern::from_name("RGGB"), kWidth, kHeight);
  return m;
}
const sensor::SensorData& xtrans() {
  static const sensor::SensorData m =
      make_mosaic(tovira_raw::CfaPattern::standard_xtrans(), kWidth, kHeight);
  return m;
}
const sensor::SensorData& crop_of(const sensor::SensorData& m) {
  static sensor::SensorData bayer_crop, xtrans_crop;
  sensor::SensorData& c = &m == &bayer() ? bayer_crop : xtrans_crop;
  if (c.samples.empty()) {
    c.width = kCropWidth;
    c.height = kCropHeight;
    c.cfa = m.cfa;
    c.samples.resize(kCropWidth * kCropHeight);
    for (std::size_t y = 0; y < kCropHeight; ++y)
      for (std::size_t x = 0; x < kCropWidth; ++x)
        c.samples[y * kCropWidth + x] = m.samples[y * m.width + x];
  }
  return c;
}

void set_pixels(benchmark::State& state, std::size_t pixels, std::size_t bytes_per_pixel) {
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(pixels));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels * bytes_per_pixel));
}

void BM_DevelopMosaicPass(benchmark::State& state) {
  const auto& m = bayer();
  for (auto _ : state) {
    Rgb32f out{sandrel_raster::FloatBuffer(3 * kWidth * kHeight, 0.0f), kWidth, kHeight};
    base::parallel::for_each(kHeight, [&](std::size_t y) {
      const float* s = m.samples.data() + y * kWidth;
      float* d = out.data.data() + 3 * y * kWidth;
      for (std::size_t x = 0; x < kWidth; ++x) d[3 * x] = d[3 * x + 1] = d[3 * x + 2] = s[x];
    });
    benchmark::DoNotOptimize(out.data.data());
  }
  set_pixels(state, kWidth * kHeight, 16);
}
BENCHMARK(BM_DevelopMosaicPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopRgbCopy(benchmark::State& state) {
  static const Rgb32f src{sandrel_raster::FloatBuffer(3 * kWidth * kHeight, 0.5f), kWidth, kHeight};
  for (auto _ : state) {
    Rgb32f out = src;
    benchmark::DoNotOptimize(out.data.data());
  }
  set_pixels(state, kWidth * kHeight, 24);
}
BENCHMARK(BM_DevelopRgbCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopBilinear(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sensor::demosaic::bilinear::demosaic(bayer()).data.data());
  set_pixels(state, kWidth * kHeight, 16);
}
BENCHMARK(BM_DevelopBilinear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopPpg(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(sensor::demosaic::ppg::demosaic(bayer()).data.data());
  set_pixels(state, kWidth * kHeight, 28);
}
BENCHMARK(BM_DevelopPpg)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopAhd(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(
        sensor::demosaic::ahd::demosaic_rect(bayer(), 0, 0, kWidth, kHeight).data.data());
  set_pixels(state, kWidth * kHeight, 16);
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}
BENCHMARK(BM_DevelopAhd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopXtrans(benchmark::State& state) {
  const auto& m = xtrans();  // built before the timing, as the one-thread run's crop is
  for (auto _ : state) benchmark::DoNotOptimize(sensor::demosaic::demosaic(m, 2).data.data());
  set_pixels(state, kWidth * kHeight, 16);
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}
BENCHMARK(BM_DevelopXtrans)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopAhdOneThread(benchmark::State& state) {
  const auto& crop = crop_of(bayer());
  tbb::task_arena one(1);
  for (auto _ : state)
    one.execute([&] {
      benchmark::DoNotOptimize(
          sensor::demosaic::ahd::demosaic_rect(crop, 0, 0, kCropWidth, kCropHeight).data.data());
    });
  set_pixels(state, kCropWidth * kCropHeight, 16);
}
BENCHMARK(BM_DevelopAhdOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DevelopXtransOneThread(benchmark::State& state) {
  const auto& crop = crop_of(xtrans());
  tbb::task_arena one(1);
  for (auto _ : state)
    one.execute([&] { benchmark::DoNotOptimize(sensor::demosaic::demosaic(crop, 2).data.data()); });
  set_pixels(state, kCropWidth * kCropHeight, 16);
}
BENCHMARK(BM_DevelopXtransOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The highlight rebuild of a 24 MP frame in which one disc of 250 pixels' radius is clipped, with a
// clip map whose bytes are set only there, in a one-thread arena: most of its work is the
// whole-frame measuring, and the repair's share is that of a photo with a small clipped light.
// Each run repairs the frame copied again into the same buffer; the copy is not timed.
Rgb32f highlight_scene() {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * kWidth * kHeight), kWidth, kHeight};
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(0.0f, 0.04f);
  for (std::size_t y = 0; y < kHeight; ++y)
    for (std::size_t x = 0; x < kWidth; ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float dx = fx - 3500.0f, dy = fy - 1500.0f;
      const float disc = 1.6f * std::exp(-(dx * dx + dy * dy) / (2.0f * 180.0f * 180.0f));
      const float base = 0.35f + 0.2f * std::sin(0.011f * fx + 0.005f * fy);
      float* p = img.data.data() + 3 * (y * kWidth + x);
      p[0] = base * 0.9f + disc + noise(rng);
      p[1] = base + 0.8f * disc + noise(rng);
      p[2] = base * 0.7f + 0.6f * disc + noise(rng);
    }
  return img;
}

void BM_DevelopHighlightOneThread(benchmark::State& state) {
  static const Rgb32f scene = highlight_scene();
  std::vector<std::uint8_t> map(kWidth * kHeight, 0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    const float* p = scene.data.data() + 3 * i;
    std::uint8_t byte = 0;
    for (int c = 0; c < 3; ++c)
      if (p[c] >= 0.99f) byte |= static_cast<std::uint8_t>(1 << c);
    map[i] = byte;
  }
  const std::array<float, 3> k = {0.30f, 0.59f, 0.11f};
  const std::array<float, 3> balance = {2.0f, 1.0f, 1.5f};
  tbb::task_arena one(1);
  Rgb32f img = scene;
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(scene.data.begin(), scene.data.end(), img.data.begin());
    state.ResumeTiming();
    one.execute([&] { sensor::highlight::reconstruct_masked(img, k, 0.99f, balance, map); });
    benchmark::DoNotOptimize(img.data.data());
  }
  set_pixels(state, kWidth * kHeight, 12);
}
BENCHMARK(BM_DevelopHighlightOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
