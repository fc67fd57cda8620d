// The batch's export resize passes (Lanczos3) on one thread (the batch spreads a photo-sized
// one over the pool in bands, as the preview reduction below does) on the sizes a 1,500-pixel
// export meets: a 5,640 x 3,172 photo reduced to 1,500 x 844 (the reduction before
// the develop and the one after it) and a 1,280 x 1,024 photo enlarged to 1,500 x 1,200. Beside
// them, the same-run reference of one plain pass over the source (a byte sum), so the resize reads
// as a multiple of touching the photo once. The two export cases run at each lane width. The preview reduction (the same reduction spread over
// the pool) is timed in processor time of all threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "engine/resize.h"

namespace {

std::vector<std::uint8_t> textured(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = 12345;
  for (std::size_t i = 0; i < px.size(); ++i) {
    s = s * 1664525u + 1013904223u;
    px[i] = static_cast<std::uint8_t>(((i / 4) % w + (s >> 27)) & 0xFF);
  }
  return px;
}

// The argument is the widest vector lanes allowed, in bits (see limit_lanes).
void resize_case(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                 std::uint32_t nh) {
  const std::vector<std::uint8_t> src = textured(w, h);
  const unsigned before = engine::resize::limit_lanes(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto out = engine::resize::resize_lanczos(src, w, h, nw, nh);
    benchmark::DoNotOptimize(out);
  }
  engine::resize::limit_lanes(before);
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(w) * h / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResizeExportReduce(benchmark::State& state) { resize_case(state, 5640, 3172, 1500, 844); }
void BM_ResizeExportEnlarge(benchmark::State& state) { resize_case(state, 1280, 1024, 1500, 1200); }

void BM_ResizePreviewReduce(benchmark::State& state) {
  const std::vector<std::uint8_t> src = textured(5640, 3172);
  for (auto _ : state) {
    auto out = engine::resize::resize_cropped(src, 5640, 3172, 1500, 844);
    benchmark::DoNotOptimize(out);
  }
  state.counters["MP/s"] = benchmark::Counter(5640.0 * 3172 / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ResizeSourceSum(benchmark::State& state) {
  const std::vector<std::uint8_t> src = textured(5640, 3172);
  for (auto _ : state) {
    std::uint64_t sum = std::accumulate(src.begin(), src.end(), std::uint64_t{0});
    benchmark::DoNotOptimize(sum);
  }
  state.counters["MP/s"] = benchmark::Counter(5640.0 * 3172 / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_ResizeExportReduce)->Arg(512)->Arg(256)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizeExportEnlarge)->Arg(512)->Arg(256)->Arg(128)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResizePreviewReduce)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_ResizeSourceSum)->Unit(benchmark::kMillisecond);

}  // namespace
