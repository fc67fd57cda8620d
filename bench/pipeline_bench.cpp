// The render pipeline's kernels against their references in the same run. Coverage: the block
// test over every 32 x 16 block of a 6000 x 4000 output should beat the pixel test over every
// pixel at least tenfold (the GPU render's coverage mask is built from them). Render: a default-
// settings render of a 6000 x 4000 photo at full size should take at most eight times one
// Rgb32f::apply_matrix pass over the same photo; rendering it at 600 x 400 should take no longer
// than rendering it at 3000 x 2000; the peak memory of a full-size render beyond the photo should
// stay within the render's own buffers (sampled, working copy, log_l, picture: 768 MB) plus one
// image of scratch. The heavy settings of heavy.json (straighten, lens corrections, every finish
// section, detail, noise, masks, spots, red eyes, lens blur) are timed as a whole; run the
// benchmark with SANDREL_PROFILE=1 to see their stage lines. The defringe, colour noise and
// highlights/shadows renders should each take at most 1.5 s on 8 cores.
#include <benchmark/benchmark.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <algorithm>
#include <array>
#include <cstdint>

#include "bench/peak_rss.h"
#include "sandrel/develop/json_read.h"
#include "sandrel/pipeline/optics/coverage.h"
#include "sandrel/pipeline/render.h"
#include "sandrel/raster/image.h"

namespace {

using sandrel_pipeline::optics::BlockCoverage;
using sandrel_pipeline::optics::Warp;

constexpr std::uint64_t kOutWidth = 6000;
constexpr std::uint64_t kOutHeight = 4000;
constexpr sandrel_develop::Affine kSame{1, 0, 0, 1, 0, 0};

// A radial correction and a slight perspective over a source of the output's size.
const Warp& coverage_warp() {
  static const Warp warp = [] {
    Warp w = Warp::identity(double(kOutWidth), double(kOutHeight));
    w.k1 = 0.04;
    w.persp.m = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.03, 0.0, 1.0};
    w.persp_inv.m = {1.0, 0.0, 0.0, 0.0, 1.0, 0.0, -0.03, 0.0, 1.0};
    return w;
  }();
  return warp;
}

void BM_CoveragePixelTest(benchmark::State& state) {
  const Warp& warp = coverage_warp();
  for (auto _ : state) {
    std::uint64_t covered = 0;
    for (std::uint64_t y = 0; y < kOutHeight; ++y) {
      for (std::uint64_t x = 0; x < kOutWidth; ++x) {
        covered += sandrel_pipeline::optics::pixel_coverage(warp, kSame, x, y).has_value();
      }
    }
    benchmark::DoNotOptimize(covered);
  }
}
BENCHMARK(BM_CoveragePixelTest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CoverageBlockTest(benchmark::State& state) {
  const Warp& warp = coverage_warp();
  for (auto _ : state) {
    std::uint64_t decided = 0;
    for (std::uint64_t y = 0; y < kOutHeight; y += 16) {
      for (std::uint64_t x = 0; x < kOutWidth; x += 32) {
        const BlockCoverage b = sandrel_pipeline::optics::block_coverage(
            warp, kSame, x, std::min(x + 32, kOutWidth), y, std::min(y + 16, kOutHeight));
        decided += b != BlockCoverage::Undecided;
      }
    }
    benchmark::DoNotOptimize(decided);
  }
}
BENCHMARK(BM_CoverageBlockTest)->Unit(benchmark::kMillisecond)->UseRealTime();


// A smooth synthetic photo of the output's size.
const sandrel_raster::Rgb32f& bench_photo() {
  static const sandrel_raster::Rgb32f photo = [] {
    sandrel_raster::Rgb32f p;
    p.width = kOutWidth;
    p.height = kOutHeight;
    p.data.resize(3 * kOutWidth * kOutHeight);
    for (std::uint64_t y = 0; y < kOutHeight; ++y) {
      for (std::uint64_t x = 0; x < kOutWidth; ++x) {
        float* px = &p.data[3 * (y * kOutWidth + x)];
        px[0] = 0.02f + 0.9f * float(x) / float(kOutWidth);
        px[1] = 0.05f + 0.6f * float(y) / float(kOutHeight);
        px[2] = 0.2f;
      }
    }
    return p;
  }();
  return photo;
}

void BM_ApplyMatrixReference(benchmark::State& state) {
  const auto& photo = bench_photo();
  const std::array<float, 9> m{0.9f, 0.05f, 0.05f, 0.1f, 0.8f, 0.1f, 0.0f, 0.1f, 0.9f};
  for (auto _ : state) benchmark::DoNotOptimize(photo.apply_matrix(m));
}
BENCHMARK(BM_ApplyMatrixReference)->Unit(benchmark::kMillisecond)->UseRealTime();

// A final render of the whole photo at full size.
sandrel_pipeline::RenderRequest full_size_request() {
  sandrel_pipeline::RenderRequest request;
  request.width = kOutWidth;
  request.height = kOutHeight;
  request.apply_crop = true;
  request.full_quality = true;
  return request;
}

void BM_RenderDefaultSettings(benchmark::State& state) {
  const auto& photo = bench_photo();
  const sandrel_develop::DevelopSettings settings;
  const sandrel_pipeline::RenderRequest request = full_size_request();
  for (auto _ : state) benchmark::DoNotOptimize(sandrel_pipeline::render(photo, {}, settings, request));
}
BENCHMARK(BM_RenderDefaultSettings)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same photo rendered down to the asked size.
void BM_RenderAtSize(benchmark::State& state) {
  const auto& photo = bench_photo();
  const sandrel_develop::DevelopSettings settings;
  sandrel_pipeline::RenderRequest request;
  request.width = static_cast<std::uint64_t>(state.range(0));
  request.height = static_cast<std::uint64_t>(state.range(1));
  request.apply_crop = true;
  for (auto _ : state) benchmark::DoNotOptimize(sandrel_pipeline::render(photo, {}, settings, request));
}
BENCHMARK(BM_RenderAtSize)->Args({600, 400})->Args({3000, 2000})->Unit(benchmark::kMillisecond)->UseRealTime();

// Peak growth of one full-size default render, beside the budget of its buffers plus one image.
void BM_RenderPeakMemory(benchmark::State& state) {
  const auto& photo = bench_photo();
  const sandrel_develop::DevelopSettings settings;
  sandrel_pipeline::RenderRequest request;
  request.width = kOutWidth;
  request.height = kOutHeight;
  request.apply_crop = true;
  request.full_quality = true;
  std::uint64_t peak_kib = 0;
  for (auto _ : state) {
    peak_kib = bench_rss::peak_growth_kib(
        [&] { benchmark::DoNotOptimize(sandrel_pipeline::render(photo, {}, settings, request)); });
  }
  const double image_mb = double(photo.data.size() * sizeof(float)) / 1e6;
  state.counters["peak_MB"] = double(peak_kib) * 1024.0 / 1e6;
  state.counters["budget_MB"] = 768.0 + image_mb;
}
BENCHMARK(BM_RenderPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The sections that cost most on a 24 MP photo, one at a time over the default settings, against
// the default render itself (arg 0): defringe (1), colour noise reduction at its raw default of
// 25 (2), highlights and shadows (3). Each section's own step is the difference to arg 0; run
// with SANDREL_PROFILE=1 for the stage lines.
sandrel_develop::DevelopSettings section_settings(std::int64_t section) {
  sandrel_develop::DevelopSettings s;
  if (section == 1) {
    s.optics.defringe_purple_amount = 10.0;
    s.optics.defringe_green_amount = 5.0;
  }
  if (section == 2) s.detail.nr_color = 25.0;
  if (section == 3) {
    s.light.highlights = -60.0;
    s.light.shadows = 50.0;
  }
  return s;
}

void BM_RenderSection(benchmark::State& state) {
  static constexpr const char* kNames[] = {"default", "defringe", "colour noise", "highlights/shadows"};
  const auto& photo = bench_photo();
  const sandrel_develop::DevelopSettings settings = section_settings(state.range(0));
  state.SetLabel(kNames[state.range(0)]);
  const sandrel_pipeline::RenderRequest request = full_size_request();
  for (auto _ : state) benchmark::DoNotOptimize(sandrel_pipeline::render(photo, {}, settings, request));
}
BENCHMARK(BM_RenderSection)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_RenderHeavySettings(benchmark::State& state) {
  std::ifstream in(DRAVIK_BENCH_HEAVY_SETTINGS);
  std::stringstream text;
  text << in.rdbuf();
  const auto doc = sandrel_develop::json_read::parse_document(text.str());
  std::optional<sandrel_develop::DevelopSettings> settings;
  if (doc) {
    if (auto read = sandrel_develop::DevelopSettings::from_value(*doc)) settings = std::move(*read);
  }
  if (!settings) {
    state.SkipWithError("heavy.json does not read as settings");
    return;
  }
  const auto& photo = bench_photo();
  sandrel_pipeline::RenderRequest request;
  request.width = kOutWidth;
  request.height = kOutHeight;
  request.apply_crop = true;
  request.full_quality = true;
  for (auto _ : state) benchmark::DoNotOptimize(sandrel_pipeline::render(photo, {}, *settings, request));
}
BENCHMARK(BM_RenderHeavySettings)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
