// The render pipeline's kernels against their references in the same run. Coverage: the block
// test over every 32 x 16 block of a 6000 x 4000 output should beat the pixel test over every
// pixel at least tenfold (the GPU render's coverage mask is built from them).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "sandrel/pipeline/optics/coverage.h"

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

}  // namespace
