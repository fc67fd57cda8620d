// Colour transforms over a 24 MP frame: a matrix/shaper pair (sRGB to Adobe RGB, curve tables
// and a float matrix) and a CMYK lookup-table pair (the built-in coated CMYK to sRGB, one 17^4
// sampled CLUT plus output tables), both in the parallel 8,192-pixel chunks of Transform::apply.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tovira/cms/synth.h"
#include "tovira/cms/transform.h"

namespace {

using namespace tovira_cms;

constexpr std::size_t kPixels = 6000 * 4000;

std::vector<float> frame(std::size_t channels) {
  std::vector<float> f(kPixels * channels);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(0.0f, 1.0f);
  for (float& v : f) v = dist(rng);
  return f;
}

void run(benchmark::State& state, SyntheticProfileId from, SyntheticProfileId to) {
  const IccProfile src = synthetic_profile(from);
  const IccProfile dst = synthetic_profile(to);
  const auto t = build_color_transform(
      src, dst, TransformOptions::make(RenderingIntent::RelativeColorimetric));
  if (!t) {
    state.SkipWithError(t.error().to_string().c_str());
    return;
  }
  const std::vector<float> in = frame(t->inputs);
  std::vector<float> out(kPixels * t->outputs);
  for (auto _ : state) {
    auto ok = t->apply(in, t->inputs, out, t->outputs, false);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPixels));
}

void BM_ShaperSrgbToAdobe(benchmark::State& state) {
  run(state, SyntheticProfileId::Srgb, SyntheticProfileId::AdobeRgbCompatible);
}
void BM_ClutCmykToSrgb(benchmark::State& state) {
  run(state, SyntheticProfileId::CoatedCmyk, SyntheticProfileId::Srgb);
}

BENCHMARK(BM_ShaperSrgbToAdobe)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ClutCmykToSrgb)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
