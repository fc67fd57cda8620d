// The sample stage through a full lens warp (radial distortion, per-channel lens planes, lateral
// chromatic aberration and the vignetting gain) against the plain affine resample, both from a
// 24 MP source to a 24 MP output. The warp maps a pixel at most three times and reads three
// bilinear samples where the affine maps and reads once, plus the gain: it should stay within
// four times the affine's time.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/geometry/raster_ops.h"

namespace {

constexpr std::size_t kW = 6000, kH = 4000;

const sandrel_raster::Rgb32f& source() {
  static const sandrel_raster::Rgb32f img = [] {
    sandrel_raster::Rgb32f s{sandrel_raster::FloatBuffer(3 * kW * kH, 0.0f), kW, kH};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float& v : s.data) v = dist(rng);
    return s;
  }();
  return img;
}

sandrel_pipeline::geometry::Frame warped_frame() {
  sandrel_develop::DevelopSettings s;
  s.optics.distortion = 30.0;
  s.optics.ca_red = 40.0;
  s.optics.ca_blue = -40.0;
  s.optics.vignetting = 50.0;
  s.optics.lens_profile = true;
  s.optics.profile_distortion = 100.0;
  s.optics.profile_vignetting = 100.0;
  sandrel_pipeline::optics::EmbeddedLens lens;
  sandrel_pipeline::optics::EmbeddedWarp warp;
  for (std::size_t c = 0; c < 3; ++c) warp.planes[c] = {1.0, -0.02 - 0.002 * double(c), 0.004, 0.0, 0.0, 0.0};
  warp.center = {0.5, 0.5};
  warp.radius = 0.6;
  lens.warp = warp;
  sandrel_pipeline::optics::EmbeddedVignette vig;
  vig.k = {-0.3, 0.05, 0.0, 0.0, 0.0};
  vig.center = {0.5, 0.5};
  vig.radius = 0.6;
  lens.vignette = vig;
  return sandrel_pipeline::geometry::Frame::make(kW, kH, s, false, lens);
}

void BM_FrameSampleFullWarp(benchmark::State& state) {
  const auto& src = source();
  const auto frame = warped_frame();
  if (!frame.warp || !frame.warp->per_channel() || !frame.warp->gain_active()) {
    state.SkipWithError("the frame carries no full warp");
    return;
  }
  for (auto _ : state) {
    auto out = frame.sample(src, kW, kH);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_FrameSampleFullWarp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResampleAffineSameSize(benchmark::State& state) {
  const auto& src = source();
  const sandrel_develop::Affine slight{0.999, 0.0005, -0.0005, 0.999, 2.0, 1.5};
  for (auto _ : state) {
    auto out = sandrel_pipeline::geometry::resample_affine(kW, kH, src, slight);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kW * kH));
}
BENCHMARK(BM_ResampleAffineSameSize)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
