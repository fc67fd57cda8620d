// The raw front end's develop roads on a 24 MP RGGB 16-bit record built in memory, each beside a
// same-run reference:
// - full develop (AHD) against the AHD kernel alone on the levelled crop: the levels, mask, white
//   balance and crop passes around the demosaic should add at most a fifth;
// - binning by 4 against a parallel sum of the 16-bit samples: both read every sample once, the
//   binning writes a sixteenth as many pixels, so it should stay within twice the sum;
// - the window clip map of the levelled crop at a level about a tenth of the samples reach, in a
//   one-thread arena: the two passes (row bits of the whole mosaic, then the window) against the
//   bands that make each row's bits just before use;
// - hot-pixel removal on a noisy flat 1024 x 1024 field, on the pool and in a one-thread arena:
//   its parallel efficiency, (one-thread time) / (threads x pool time), should be 70 % or more.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <random>

#include <tbb/task_arena.h>

#include "base/parallel.h"
#include "sandrel/raw/binned.h"
#include "sandrel/raw/develop.h"
#include "sandrel/raw/hotpixel.h"
#include "sandrel/raw/proxy.h"
#include "sandrel/raw/saturation.h"
#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/prepare.h"

namespace {

namespace sensor = tovira_develop::sensor;
using sandrel_raw::OpenedRaw;

constexpr std::uint64_t kWidth = 6000;
constexpr std::uint64_t kHeight = 4000;

OpenedRaw& record() {
  static OpenedRaw raw = [] {
    OpenedRaw r;
    std::vector<std::uint16_t> s(kWidth * kHeight);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(0, 400);
    for (std::uint64_t y = 0; y < kHeight; ++y)
      for (std::uint64_t x = 0; x < kWidth; ++x)
        s[y * kWidth + x] = static_cast<std::uint16_t>(2000 + (x * 3 + y * 2) % 9000 + noise(rng));
    r.samples.data = tovira_raw::Samples::U16(s.begin(), s.end());
    r.cfa = tovira_raw::CfaPattern::from_name("RGGB");
    r.black = tovira_raw::CellLevels::uniform(512.0f);
    r.white = {16383.0f};
    r.width = kWidth;
    r.height = kHeight;
    r.active_area = {8, 8, kWidth - 16, kHeight - 16};
    r.crop = {12, 12, kWidth - 40, kHeight - 40};
    return r;
  }();
  return raw;
}

void BM_DevelopFullAhd(benchmark::State& state) {
  OpenedRaw& raw = record();
  for (auto _ : state) {
    auto out = sandrel_raw::develop_full(raw, sensor::DemosaicMethod::Ahd, {2.0f, 1.0f, 1.5f}, 0.99f);
    benchmark::DoNotOptimize(out->image.data.data());
  }
}
BENCHMARK(BM_DevelopFullAhd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AhdOfLevelledCrop(benchmark::State& state) {
  const auto levelled = sandrel_raw::sensor_data(record());
  const auto& c = record().crop;
  for (auto _ : state) {
    auto im = sensor::demosaic::ahd::demosaic_rect(*levelled, c.x, c.y, c.width, c.height);
    benchmark::DoNotOptimize(im.data.data());
  }
}
BENCHMARK(BM_AhdOfLevelledCrop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Binned4(benchmark::State& state) {
  const OpenedRaw& raw = record();
  for (auto _ : state) {
    auto out = sandrel_raw::binned::develop_binned(raw, 4, 0.99f, false);
    benchmark::DoNotOptimize((*out)->image.data.data());
  }
}
BENCHMARK(BM_Binned4)->Unit(benchmark::kMillisecond)->UseRealTime();

// The clip level search's histograms of the record's active area.
void BM_DetectClipLevels(benchmark::State& state) {
  const OpenedRaw& raw = record();
  for (auto _ : state) {
    const auto levels = sandrel_raw::saturation::detect_clip_levels(raw);
    benchmark::DoNotOptimize(levels);
  }
}
BENCHMARK(BM_DetectClipLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelSumOfSamples(benchmark::State& state) {
  const auto& s = *record().samples.u16();
  for (auto _ : state) {
    std::atomic<std::uint64_t> total{0};
    base::parallel::for_range(s.size(), [&](std::size_t begin, std::size_t end) {
      std::uint64_t sum = 0;
      for (std::size_t i = begin; i < end; ++i) sum += s[i];
      total.fetch_add(sum, std::memory_order_relaxed);
    });
    benchmark::DoNotOptimize(total.load());
  }
}
BENCHMARK(BM_ParallelSumOfSamples)->Unit(benchmark::kMillisecond)->UseRealTime();

template <bool kBands>
void BM_ClipMap(benchmark::State& state) {
  const auto levelled = sandrel_raw::sensor_data(record());
  const auto& c = record().crop;
  const tovira_raw::RawRect crop{c.x - 8, c.y - 8, c.width, c.height};
  tbb::task_arena one(1);
  for (auto _ : state)
    one.execute([&] {
      auto flags = kBands ? sensor::window_clip_flags(*levelled, crop, 0.62f)
                          : sensor::clip_flags(sensor::clip_bits_rows(*levelled, 0.62f), *levelled,
                                               crop, 0.62f);
      benchmark::DoNotOptimize(flags.data());
    });
}
BENCHMARK(BM_ClipMap<false>)->Name("BM_ClipMapTwoPassesOneThread")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClipMap<true>)->Name("BM_ClipMapBandsOneThread")->Unit(benchmark::kMillisecond)->UseRealTime();

// A flat field at a quarter of the range with Poisson-like noise and one hot photosite in 50,000.
const OpenedRaw& flat_field() {
  static const OpenedRaw raw = [] {
    constexpr std::uint64_t kSide = 1024;
    OpenedRaw r;
    std::vector<std::uint16_t> s(kSide * kSide);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(4000.0f, 60.0f);
    for (auto& v : s) v = static_cast<std::uint16_t>(noise(rng));
    for (std::size_t i = 25'000; i < s.size(); i += 50'000) s[i] = 15000;
    r.samples.data = tovira_raw::Samples::U16(s.begin(), s.end());
    r.cfa = tovira_raw::CfaPattern::from_name("RGGB");
    r.black = tovira_raw::CellLevels::uniform(512.0f);
    r.white = {16383.0f};
    r.width = r.height = kSide;
    r.active_area = {0, 0, kSide, kSide};
    r.crop = r.active_area;
    return r;
  }();
  return raw;
}

void run_hot_pixels(benchmark::State& state) {
  const OpenedRaw& field = flat_field();
  for (auto _ : state) {
    state.PauseTiming();
    OpenedRaw raw = field;
    state.ResumeTiming();
    benchmark::DoNotOptimize(sandrel_raw::hotpixel::remove(raw, 0.002));
  }
}

void BM_HotPixelsPool(benchmark::State& state) {
  run_hot_pixels(state);
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}
BENCHMARK(BM_HotPixelsPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HotPixelsOneThread(benchmark::State& state) {
  tbb::task_arena one(1);
  one.execute([&] { run_hot_pixels(state); });
}
BENCHMARK(BM_HotPixelsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
