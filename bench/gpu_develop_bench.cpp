// The fast engine's grid develop of a 24-megapixel photo (6000 x 4000) on the software Vulkan
// device, the way a batch runs it photo after photo: kept resources, learned band height. The
// time of each develop is split, from the process-wide GPU time totals, into upload, the bands
// (dispatch) and readback, reported in milliseconds per develop.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "engine/gpu/gpu.h"
#include "engine/gpu/grid.h"
#include "engine/gpu/times.h"

namespace {

namespace gpu = engine::gpu;

constexpr std::uint32_t kWidth = 6000, kHeight = 4000;

gpu::GpuEngine* software_engine() {
  static std::optional<gpu::GpuEngine> engine = [] {
    std::optional<gpu::GpuEngine> e;
    auto opened = gpu::open_mode(gpu::gpu_adapter_options().back(), 3.0f, 12.0f);
    if (opened) e = std::move(*opened);
    return e;
  }();
  return engine ? &*engine : nullptr;
}

void BM_GridDevelop24MP(benchmark::State& state) {
  gpu::GpuEngine* engine = software_engine();
  if (engine == nullptr) {
    state.SkipWithError("no software Vulkan device");
    return;
  }
  std::vector<std::uint8_t> photo(std::size_t{kWidth} * kHeight * 4);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < photo.size(); ++i) {
    photo[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(rng());
  }
  // A mild affine look in every cell, so the slice does real work.
  std::vector<float> grid(gpu::kGridCoefficients);
  const float m[12] = {0.9f, 0.05f, 0, 0.02f, 0, 1.05f, 0, -0.01f, 0.03f, 0, 0.95f, 0};
  for (std::size_t k = 0; k < 12; ++k) {
    std::fill(grid.begin() + k * 2048, grid.begin() + (k + 1) * 2048, m[k]);
  }
  gpu::GridInputs in;
  in.photo = photo;
  in.width = kWidth;
  in.height = kHeight;
  in.coefficients = grid;
  in.look = {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

  if (auto warm = gpu::run_passes_checked(*engine, in); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  gpu::Times& t = gpu::times();
  const std::uint64_t up0 = t.upload_ns, bands0 = t.compute_ns, read0 = t.readback_ns;
  for (auto _ : state) {
    auto out = gpu::run_passes_checked(*engine, in);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["upload_ms"] = static_cast<double>(t.upload_ns - up0) / 1e6 / n;
  state.counters["dispatch_ms"] = static_cast<double>(t.compute_ns - bands0) / 1e6 / n;
  state.counters["readback_ms"] = static_cast<double>(t.readback_ns - read0) / 1e6 / n;
  state.counters["band_rows"] = engine->band_day;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kWidth * kHeight * 4);
}
BENCHMARK(BM_GridDevelop24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
