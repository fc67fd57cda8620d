// Hot-pixel removal on a 1024 x 1024 noisy flat RGGB field, on the shared pool and inside a
// one-thread arena: the ratio of the two against the pool's thread count is the parallel
// efficiency (the target is at least 70 %). The field holds no hot photosite, so each run reads
// the same samples and writes nothing.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <cstdint>
#include <random>

#include "base/parallel.h"
#include "sandrel/raw/hotpixel.h"

namespace {

sandrel_raw::OpenedRaw& noisy_field() {
  static sandrel_raw::OpenedRaw raw = [] {
    constexpr std::uint64_t kSide = 1024;
    sandrel_raw::OpenedRaw r;
    std::vector<std::uint16_t> s(kSide * kSide);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 12.0f);
    for (std::uint16_t& v : s) v = static_cast<std::uint16_t>(1500.0f + noise(rng));
    r.samples.data = std::move(s);
    r.cfa = tovira_raw::CfaPattern::from_name("RGGB");
    r.black = tovira_raw::CellLevels::uniform(512.0f);
    r.white = {16383.0f};
    r.width = r.height = kSide;
    r.active_area = {0, 0, kSide, kSide};
    r.crop = r.active_area;
    return r;
  }();
  return raw;
}

void BM_HotPixelsPool(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sandrel_raw::hotpixel::remove(noisy_field(), 0.002));
  state.counters["threads"] = static_cast<double>(base::parallel::concurrency());
}
BENCHMARK(BM_HotPixelsPool)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HotPixelsOneThread(benchmark::State& state) {
  oneapi::tbb::task_arena one(1);
  for (auto _ : state)
    one.execute([] { benchmark::DoNotOptimize(sandrel_raw::hotpixel::remove(noisy_field(), 0.002)); });
}
BENCHMARK(BM_HotPixelsOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
