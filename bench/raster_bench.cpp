// The export resize (a 24 MP camera frame to a 1,500 px long edge with Lanczos3, in both pass
// orders) and the display histogram of a 24 MP picture.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "sandrel/raster/histogram.h"
#include "sandrel/raster/image.h"

namespace {

using sandrel_raster::ResampleFilter;

// The source holds 24,000,000 pixels, and both axes shrink by the same factor, 6000 / 1500 = 4000
// / 1000 = 4, so the aspect ratio is kept.
constexpr std::size_t kWidth = 6000;
constexpr std::size_t kHeight = 4000;
constexpr std::size_t kOutWidth = 1500;
constexpr std::size_t kOutHeight = 1000;

// The function-local static is filled on the first call and shared by both resize benchmarks,
// which call this before their loops so that the fill stays out of the timing.
const sandrel_raster::Rgb32f& frame() {
  static const sandrel_raster::Rgb32f img = [] {
    sandrel_raster::Rgb32f f{sandrel_raster::FloatBuffer(3 * kWidth * kHeight, 0.0f), kWidth, kHeight};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (float& v : f.data) v = dist(rng);
    return f;
  }();
  return img;
}

const sandrel_raster::Rgba8Image& picture() {
  static const sandrel_raster::Rgba8Image img = [] {
    sandrel_raster::Rgba8Image p{std::vector<std::uint8_t>(4 * kWidth * kHeight), kWidth, kHeight};
    std::mt19937 rng(2);
    // The cast keeps the low 8 bits of each draw, so the fourth channel is random too.
    for (auto& v : p.data) v = static_cast<std::uint8_t>(rng());
    return p;
  }();
  return img;
}

void BM_ResizeLanczos3HorizontalFirst(benchmark::State& state) {
  const auto& src = frame();
  for (auto _ : state) {
    // The intermediate image is 1500 x 4000 here and 6000 x 1000 in the other order: 6,000,000
    // pixels either way.
    auto out = src.resize_h(kOutWidth, ResampleFilter::Lanczos3)
                   .resize_v(kOutHeight, ResampleFilter::Lanczos3);
    benchmark::DoNotOptimize(out.data.data());
  }
  // Items are source pixels, not output pixels.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
// Wall-clock time also covers work done on other threads, which the main thread's CPU time would
// miss.
BENCHMARK(BM_ResizeLanczos3HorizontalFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResizeLanczos3VerticalFirst(benchmark::State& state) {
  const auto& src = frame();
  for (auto _ : state) {
    auto out = src.resize_v(kOutHeight, ResampleFilter::Lanczos3)
                   .resize_h(kOutWidth, ResampleFilter::Lanczos3);
    benchmark::DoNotOptimize(out.data.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
BENCHMARK(BM_ResizeLanczos3VerticalFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HistogramSrgb8(benchmark::State& state) {
  const auto& src = picture();
  for (auto _ : state) {
    auto h = sandrel_raster::Histogram::of_srgb8(src);
    benchmark::DoNotOptimize(h.total);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWidth * kHeight));
}
// With no UseRealTime here, the item rate is based on CPU time.
BENCHMARK(BM_HistogramSrgb8)->Unit(benchmark::kMillisecond);

}  // namespace
