// The defringe lightness window on a 24 MP plane: radius 11 (amount 20 at a 6000 px side) against
// radius 2 (amount 2); the window filter makes three comparisons a value whatever the radius, so
// the two should be within 20 % of each other.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sandrel/pipeline/optics/defringe.h"

namespace {

const sandrel_raster::Plane32f& lightness() {
  static const sandrel_raster::Plane32f plane = [] {
    sandrel_raster::Plane32f p{std::vector<float>(6000 * 4000), 6000, 4000};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float& v : p.data) v = dist(rng);
    return p;
  }();
  return plane;
}

void BM_DefringeMinMax(benchmark::State& state) {
  const auto& plane = lightness();
  const auto radius = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto out = sandrel_pipeline::optics::defringe_min_max(plane, radius, false);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(plane.data.size()));
}
BENCHMARK(BM_DefringeMinMax)->Arg(2)->Arg(11)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
