// The colour model's forward pass on one thread: a 128 x 128 model input through the network of
// either weight-set variant, with random weights of a trained net's scale (so that the ReLUs
// leave a realistic share of zeros for the pass to skip).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "engine/model.h"

namespace {

namespace model = engine::model;

// Per slot: 3 x 3 convolution?, inputs, outputs (blob order; slot 6 only with statistics).
struct Shape {
  bool conv;
  std::size_t in, out;
};
constexpr Shape kShapes[11] = {{true, 3, 16},    {true, 16, 32},    {true, 32, 64},
                               {true, 64, 64},   {true, 64, 64},    {false, 1024, 64},
                               {false, 108, 64}, {false, 64, 64},   {true, 64, 64},
                               {true, 64, 64},   {false, 64, 96}};

model::GridModel random_model(bool base) {
  std::mt19937 rng(base ? 1u : 2u);
  std::vector<float> v;
  for (std::size_t s = 0; s < 11; ++s) {
    if (s == 6 && base) continue;
    const std::size_t fan_in = kShapes[s].in * (kShapes[s].conv ? 9 : 1);
    const float r = 1.7f / std::sqrt(static_cast<float>(fan_in));
    std::uniform_real_distribution<float> w(-r, r), b(-0.1f, 0.1f);
    for (std::size_t i = 0; i < fan_in * kShapes[s].out; ++i) v.push_back(w(rng));
    for (std::size_t i = 0; i < kShapes[s].out; ++i) v.push_back(b(rng));
  }
  if (!base) {
    for (int i = 0; i < 44; ++i) v.push_back(0.2f);
    for (int i = 0; i < 44; ++i) v.push_back(0.1f);
  }
  std::vector<std::byte> bytes(v.size() * 4);
  std::memcpy(bytes.data(), v.data(), bytes.size());
  return model::GridModel::from_bytes(bytes).value();
}

std::vector<float> photo_input() {
  std::vector<float> in(model::kInputSize);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < 128; ++y)
      for (std::size_t x = 0; x < 128; ++x) {
        const double v = 0.45 + 0.3 * std::sin(0.05 * x * (c + 1) + 0.07 * y) +
                         0.15 * std::cos(0.9 * x * y / 128.0 + c);
        in[c * model::kInputPixels + y * 128 + x] = static_cast<float>(std::clamp(v, 0.0, 1.0));
      }
  return in;
}

void BM_ModelForward(benchmark::State& state) {
  const model::GridModel m = random_model(state.range(0) == 0);
  const std::vector<float> input = photo_input();
  for (auto _ : state) {
    auto grid = model::predict_grid(m, input);
    benchmark::DoNotOptimize(grid.data());
  }
}
// 0: base variant, 1: variant with image statistics.
BENCHMARK(BM_ModelForward)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
