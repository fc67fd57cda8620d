// The lens blur of a 24 MP render at S = 6000 with a centred focus ellipse: amount 100 against
// amount 10. The levels stay within 3,000,000 pixels and the discs within 8 level pixels by
// growing the reduction, so the large radius should cost at most 10 % more. The label lists
// each level's size and reduction factor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/lens_blur/level.h"

namespace {

constexpr std::size_t kW = 6000, kH = 4000;

const sandrel_raster::Rgb32f& photo() {
  static const sandrel_raster::Rgb32f img = [] {
    sandrel_raster::Rgb32f s{sandrel_raster::FloatBuffer(3 * kW * kH, 0.0f), kW, kH};
    for (std::size_t i = 0; i < kW * kH; ++i) {
      const float v = ((i % kW) / 16 + (i / kW) / 16) % 2 == 0 ? 0.1f : 0.8f;
      s.data[3 * i] = v;
      s.data[3 * i + 1] = 0.9f * v;
      s.data[3 * i + 2] = 0.8f * v;
    }
    return s;
  }();
  return img;
}

void BM_LensBlurAmount(benchmark::State& state) {
  sandrel_develop::DevelopSettings s;
  s.lens_blur.enabled = true;
  s.lens_blur.amount = static_cast<double>(state.range(0));
  s.lens_blur.shape = sandrel_develop::FocusShape::Round;
  s.lens_blur.transition = 50.0;
  const auto& src = photo();
  const auto frame = sandrel_pipeline::geometry::Frame::make(kW, kH, s, true, std::nullopt);
  const double S = 6000.0;

  // The level sizes, for the label.
  const sandrel_raster::Plane32f full{std::vector<float>(kW * kH, 1.0f), kW, kH};
  const double R = sandrel_pipeline::lens_blur::blur_radius(s.lens_blur.amount, S);
  std::string label;
  for (std::uint32_t a = 1; a <= 4; ++a) {
    const auto l = sandrel_pipeline::lens_blur::level(src, full, a, R, 0.0f, 0, 0);
    label += (a > 1 ? ", " : "") + std::to_string(l.image.width) + "x" + std::to_string(l.image.height) + "/" +
             std::to_string(l.u);
  }
  state.SetLabel(label);

  for (auto _ : state) {
    state.PauseTiming();
    sandrel_raster::Rgb32f work = src;
    state.ResumeTiming();
    sandrel_pipeline::lens_blur::apply(work, s, frame, S, nullptr, nullptr);
    benchmark::DoNotOptimize(work.data.data());
  }
}
BENCHMARK(BM_LensBlurAmount)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
