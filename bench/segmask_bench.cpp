// Decoding a segmentation mask beside its inflation alone, in the same run: the Base64 pass and
// the conversion to levels are single passes, so the whole decode stays within about twice the
// inflation. A stream that inflates far beyond the grid is refused once the grid's size is
// reached, so it costs no more than inflating one grid.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sandrel/develop/segmask.h"
#include "sandrel/develop/tests/seg_fixture.h"

namespace {

using sandrel_develop::SegMask;

constexpr std::uint32_t kSide = 1024;

// A soft-edged blob: the kind of grid a segmentation gives.
std::vector<std::uint8_t> smooth_levels() {
  std::vector<std::uint8_t> levels(std::size_t{kSide} * kSide);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    for (std::uint32_t x = 0; x < kSide; ++x) {
      const double dx = (x + 0.5) / kSide - 0.5;
      const double dy = (y + 0.5) / kSide - 0.45;
      const double level = std::clamp(127.0 - 900.0 * (dx * dx + dy * dy), -128.0, 127.0);
      levels[std::size_t{y} * kSide + x] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(level)));
    }
  }
  return levels;
}

const SegMask& smooth_mask() {
  static const SegMask mask{kSide, seg_fixture::seg_data(smooth_levels()), std::nullopt, std::nullopt};
  return mask;
}

void BM_SegMaskDecode(benchmark::State& state) {
  const SegMask& mask = smooth_mask();
  for (auto _ : state) {
    auto grid = SegMask::decode_data(mask);
    benchmark::DoNotOptimize(grid);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
}
BENCHMARK(BM_SegMaskDecode)->Unit(benchmark::kMillisecond);

void BM_SegMaskInflateAlone(benchmark::State& state) {
  const std::vector<std::uint8_t> stream = seg_fixture::raw_deflate(smooth_levels());
  for (auto _ : state) {
    auto bytes = sandrel_develop::segmask::inflate_exact(stream, std::size_t{kSide} * kSide);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kSide * kSide);
}
BENCHMARK(BM_SegMaskInflateAlone)->Unit(benchmark::kMillisecond);

// 64 MiB of levels behind a 1,024 grid: refused after 1 MiB of output.
void BM_SegMaskOversizedStream(benchmark::State& state) {
  const SegMask mask{kSide, seg_fixture::seg_data(std::vector<std::uint8_t>(std::size_t{64} << 20, 1)),
                     std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto grid = SegMask::decode_data(mask);
    if (grid) state.SkipWithError("an oversized stream decoded");
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_SegMaskOversizedStream)->Unit(benchmark::kMillisecond);

}  // namespace
