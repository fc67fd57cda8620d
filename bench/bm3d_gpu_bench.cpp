// The GPU block-matching filter on whatever adapter there is (the software one through the test
// hook, as the program itself never denoises on it), against the CPU filter on one core: one
// 256 x 256 tile of the set-up's test tile per iteration. The counters give the GPU/CPU time
// ratio (why a software adapter is refused) and the device bytes of one set of tile buffers; the
// transfer benchmark times a tile's upload and readback alone, as a share of the GPU tile.
// Each runs for at least a second, so that the figures are the mean of several tiles.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"

#include "sandrel/gpu/bm3d_setup.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/testing.h"

namespace {

namespace sg = sandrel_gpu;
namespace dn = sandrel_denoise;

// The filter, with one tile already run on it: the first run pays for the driver's compile of the
// kernels, which the timed runs leave out.
std::shared_ptr<sg::bm3d::GpuBm3d> bench_filter() {
  static auto filter = [] {
    sg::testing::set_denoiser_hook({true, std::nullopt});
    auto f = sg::bm3d::GpuBm3d::create({}, sg::bm3d::kSetupTile);
    if (!f) return std::shared_ptr<sg::bm3d::GpuBm3d>();
    auto first = (*f)->filter_tile(sg::bm3d::test_tile(), 4, sg::bm3d::kSetupTile, 0.05f);
    return first ? *f : nullptr;
  }();
  return filter;
}

// Seconds per tile of the CPU and GPU runs, for the ratios the later runs print.
double g_cpu_tile_seconds = 0.0;
double g_gpu_tile_seconds = 0.0;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Bm3dTileCpuOneCore(benchmark::State& state) {
  const dn::Planes tile = sg::bm3d::test_tile();
  tbb::task_arena one(1);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    one.execute([&] {
      auto out = dn::bm3d::filter_planes(tile, sg::bm3d::kSetupTile, {}, 0.05f);
      benchmark::DoNotOptimize(out);
    });
  }
  g_cpu_tile_seconds = seconds_since(start) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Bm3dTileCpuOneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_Bm3dTileGpu(benchmark::State& state) {
  auto filter = bench_filter();
  if (!filter) {
    state.SkipWithError("no denoiser device");
    return;
  }
  const dn::Planes tile = sg::bm3d::test_tile();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = filter->filter_tile(tile, 4, sg::bm3d::kSetupTile, 0.05f);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  const double gpu_tile_seconds = seconds_since(start) / static_cast<double>(state.iterations());
  g_gpu_tile_seconds = gpu_tile_seconds;
  if (g_cpu_tile_seconds > 0.0) state.counters["gpu_over_cpu"] = gpu_tile_seconds / g_cpu_tile_seconds;
  auto set = sg::bm3d::TileBuffers::make(*filter);
  state.counters["set_bytes"] = static_cast<double>(set.bytes());
  set.destroy();
}
BENCHMARK(BM_Bm3dTileGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

// What a tile moves between host and device, without its dispatches: the sums written into the
// input buffer, the filtered cells copied to the readback buffer, mapped and read out.
void BM_Bm3dTileTransfer(benchmark::State& state) {
  auto filter = bench_filter();
  if (!filter) {
    state.SkipWithError("no denoiser device");
    return;
  }
  const std::vector<float> values = sg::bm3d::tile_totals(sandrel_denoise::bm3d::hadamard4(sg::bm3d::test_tile()));
  const std::uint64_t cells = 16 * filter->t() * filter->t();
  auto b = sg::bm3d::TileBuffers::make(*filter);
  const auto& d = filter->device().device;
  const auto& q = filter->device().queue;
  std::vector<float> out(cells / 4);
  // A submission the device runs and the host waits for, as the tile's own is: its round trip
  // is paid once a tile whatever the tile moves.
  double trip = 0;
  {
    constexpr int kTrips = 200;
    const auto trip_start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTrips; ++i) {
      (void)sg::ctx::queue_submit(q, d.create_command_encoder().finish());
      if (!d.wait(std::nullopt, std::chrono::seconds(60))) {
        state.SkipWithError("the device did not finish");
        return;
      }
    }
    trip = seconds_since(trip_start) / kTrips;
  }
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    q.write_buffer(b.y, 0, std::as_bytes(std::span(values)));
    auto enc = d.create_command_encoder();
    enc.copy_buffer_to_buffer(b.basic, 0, b.readback, 0, cells);
    (void)sg::ctx::queue_submit(q, enc.finish());
    auto [tx, rx] = base::channel::bounded<bool>(1);
    b.readback.map_async(platform_gpu::MapMode::Read, 0, cells,
                         [tx = tx](platform_gpu::MapAsyncStatus s, std::string_view) mutable {
                           (void)tx.try_send(s == platform_gpu::MapAsyncStatus::Success);
                         });
    tx = {};
    if (!d.wait(std::nullopt, std::chrono::seconds(60))) {
      state.SkipWithError("the device did not finish");
      break;
    }
    auto mapped = rx.recv_for(std::chrono::seconds(10));
    auto view = b.readback.get_mapped_range(0, cells);
    if (!mapped || !*mapped || !view) {
      state.SkipWithError("the readback did not map");
      break;
    }
    std::memcpy(out.data(), view->data(), cells);
    b.readback.unmap();
    benchmark::DoNotOptimize(out.data());
  }
  const double seconds = seconds_since(start) / static_cast<double>(state.iterations());
  state.counters["round_trip_ms"] = 1e3 * trip;
  if (g_gpu_tile_seconds > 0.0) state.counters["share_of_tile"] = seconds / g_gpu_tile_seconds;
  b.destroy();
}
BENCHMARK(BM_Bm3dTileTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
