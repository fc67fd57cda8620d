// BM3D raw denoising: one 256 x 256 tile on one thread, its block matching and collaborative
// filtering apart, against a plain multiply-add loop over the tile's counted operations; and a
// 24 MP mosaic on every thread against the one-tile time, with its peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <random>

#include "bench/peak_rss.h"
#include "base/parallel.h"
#include "rawload/denoise.h"
#include "sandrel/denoise/bm3d.h"
#include "sandrel/denoise/mosaic.h"

namespace {

namespace bm3d = sandrel_denoise::bm3d;
using sandrel_denoise::Bm3dConfig;
using sandrel_denoise::Planes;

constexpr std::size_t kSide = 256;

const Planes& noisy_tile() {
  static const Planes tile = [] {
    std::mt19937 rng(17);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Planes p(4, std::vector<float>(kSide * kSide));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < kSide * kSide; ++i)
        p[k][i] = 20.0f + 6.0f * std::sin(float(i % kSide) * 0.02f + float(k)) + normal(rng);
    return p;
  }();
  return tile;
}

// The tile's counted work as plain f32 multiply-adds: 80 displacements x 65,536 squared
// differences, and 4 channels x 4,096 groups x 8 blocks of 4 x 4, each block through a forward
// and an inverse 2-D transform (2 x 2 x 64 multiply-adds).
constexpr std::size_t kCountedOps = 80 * 65536 + 4 * 4096 * 8 * 256;

float reference_loop(const std::vector<float>& a, const std::vector<float>& b) {
  float acc[8] = {};
  for (std::size_t done = 0; done < kCountedOps; done += a.size())
    for (std::size_t i = 0; i < a.size(); ++i) acc[i % 8] += a[i] * b[i];
  float s = 0;
  for (float v : acc) s += v;
  return s;
}

double seconds_of_reference() {
  const std::vector<float> a(kSide * kSide, 1.0001f), b(kSide * kSide, 0.9999f);
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reference_loop(a, b));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

template <class F>
void against_reference(benchmark::State& state, F&& body) {
  const double reference = seconds_of_reference();
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    body();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["x_reference"] =
      total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) /
      reference;
}

void BM_Bm3dFilterPlanes(benchmark::State& state) {
  against_reference(state, [] {
    benchmark::DoNotOptimize(bm3d::filter_planes(noisy_tile(), kSide, Bm3dConfig{}, 0.05f));
  });
}
BENCHMARK(BM_Bm3dFilterPlanes)->Unit(benchmark::kMillisecond);

void BM_Bm3dMatchBlocks(benchmark::State& state) {
  const Planes y = bm3d::hadamard4(noisy_tile());
  const bm3d::Params p = *bm3d::derive_params(Bm3dConfig{}, kSide, 0.05f);
  against_reference(state, [&] { benchmark::DoNotOptimize(bm3d::match_blocks(y[0], kSide, p, 4.0f)); });
}
BENCHMARK(BM_Bm3dMatchBlocks)->Unit(benchmark::kMillisecond);

void BM_Bm3dCollaborate(benchmark::State& state) {
  const Planes y = bm3d::hadamard4(noisy_tile());
  const bm3d::Params p = *bm3d::derive_params(Bm3dConfig{}, kSide, 0.05f);
  const bm3d::Groups groups = bm3d::match_blocks(y[0], kSide, p, 4.0f);
  const bm3d::Tables tables = bm3d::transforms(p.block);
  against_reference(state, [&] {
    benchmark::DoNotOptimize(bm3d::collaborate(y, nullptr, groups, kSide, 1.0f, p.lambda, tables));
  });
}
BENCHMARK(BM_Bm3dCollaborate)->Unit(benchmark::kMillisecond);

// A 6000 x 4000 mosaic with signal-dependent noise: 117 tiles of its 3000 x 2000 planes.
const std::vector<float>& noisy_mosaic() {
  static const std::vector<float> m = [] {
    const std::size_t w = 6000, h = 4000;
    std::vector<float> v(w * h);
    base::parallel::for_each(h, [&](std::size_t y) {
      std::mt19937 rng(static_cast<std::uint32_t>(y));
      std::normal_distribution<float> normal(0.0f, 1.0f);
      for (std::size_t x = 0; x < w; ++x) {
        const float l = 0.3f + 0.2f * std::sin(float(x) * 0.003f) * std::cos(float(y) * 0.004f);
        v[y * w + x] = l + std::sqrt(0.002f * l + 0.0004f) * normal(rng);
      }
    });
    return v;
  }();
  return m;
}

void BM_DenoiseCfa24MP(benchmark::State& state) {
  const std::uint64_t w = 6000, h = 4000;
  const std::vector<float>& src = noisy_mosaic();
  // One tile's time on one thread: the median of three runs, so that a first run's cold caches
  // and fresh pages do not pass for the tile's cost.
  const sandrel_denoise::NoiseModel model = bm3d::estimate_noise(src, w, h, {});
  const float sigma = std::sqrt(0.18f * model.a + model.b);
  std::atomic<bool> on_gpu{false};
  double runs[3];
  for (double& run : runs) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rawload::denoise::filter_tile(src, w, h, 0, 0, 0, 0, {model.a, model.b},
                                                           Bm3dConfig{}, sigma, nullptr, on_gpu));
    run = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  std::sort(std::begin(runs), std::end(runs));
  const double one_tile = runs[1];
  state.counters["one_tile_ms"] = one_tile * 1e3;

  const std::size_t tiles = bm3d::plan_tiles(3000, 256, 16).size() * bm3d::plan_tiles(2000, 256, 16).size();
  const std::size_t threads = base::parallel::concurrency();
  double total = 0;
  std::uint64_t peak_kib = 0;
  std::vector<float> work;
  for (auto _ : state) {
    work = src;
    const auto t1 = std::chrono::steady_clock::now();
    peak_kib = bench_rss::peak_growth_kib([&] {
      benchmark::DoNotOptimize(rawload::denoise_cfa(work, w, h, 0, 0, 1.0f, false));
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  const double per_call = total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["efficiency"] = one_tile * static_cast<double>(tiles) / static_cast<double>(threads) / per_call;
  state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024.0;
  // 20 bytes a plane position plus 2 x threads tile results of 1 MiB.
  state.counters["bound_MiB"] = (20.0 * 3000 * 2000 + 2.0 * static_cast<double>(threads) * 1048576.0) / 1048576.0;
}
BENCHMARK(BM_DenoiseCfa24MP)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
