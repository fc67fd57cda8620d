// Fujifilm RAF reading speed on synthetic 6000-pixel-wide files: compressed stripes on the pool
// against the same decode on one thread, and packed 32-bit words against a memcpy of the output.
// Each benchmark reports both times and their ratio next to the ratio it should stay within (or
// above); nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "bench/peak_rss.h"
#include "tovira/raw/raf.h"
#include "tovira/raw/rafc.h"
#include "tovira/raw/tests/raf_writer.h"

namespace {

using FujiClock = std::chrono::steady_clock;

// Compressed streams need a height that is a multiple of 6: 3,996 rows, eight stripes of 768
// columns (the last 624).
constexpr std::size_t kFujiWidth = 6000, kFujiHeight = 3996, kPackedHeight = 4000;

double fuji_seconds(auto&& f) {
  const auto t0 = FujiClock::now();
  f();
  return std::chrono::duration<double>(FujiClock::now() - t0).count();
}

std::uint16_t fuji_sample(std::size_t x, std::size_t y) {
  std::uint32_t h = std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 2246822519u;
  h ^= h >> 15;
  return std::uint16_t(((x * 7 + y * 3) + (h & 31)) & 0x3FFF);
}

struct FujiStream {
  raf_test::Bytes strip;
  std::vector<std::uint16_t> samples;
};

const FujiStream& fuji_stream() {
  static const FujiStream s = [] {
    std::vector<std::uint16_t> samples(kFujiWidth * kFujiHeight);
    for (std::size_t y = 0; y < kFujiHeight; ++y)
      for (std::size_t x = 0; x < kFujiWidth; ++x) samples[y * kFujiWidth + x] = fuji_sample(x, y);
    auto enc = raf_test::encode_compressed(samples, kFujiWidth, kFujiHeight, 14, false);
    return FujiStream{std::move(enc.strip), std::move(samples)};
  }();
  return s;
}

tovira_raw::RawResult<tovira_raw::Samples::U16> decode_stripes(const FujiStream& s) {
  return tovira_raw::rafc::decode_compressed(s.strip, kFujiWidth, kFujiHeight, 14, false, false,
                                             std::uint64_t{1} << 30);
}


// Eight independent stripes on the pool against one thread: the pool's rate at least
// 0.7 x min(8, cores) times the single-thread rate. Also the peak resident growth of one decode
// against the output plus the decoded stripes (two images).
void BM_RafStripes(benchmark::State& state) {
  const FujiStream& s = fuji_stream();
  if (auto check = decode_stripes(s); !check || *check != s.samples) {
    state.SkipWithError("compressed RAF stripes do not decode back");
    return;
  }
  const std::size_t units = 8, cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  tbb::task_arena single(1);
  double multi = 0, one = 0, multi_cpu = 0;
  for (auto _ : state) {
    one += fuji_seconds([&] {
      single.execute([&] {
        auto out = decode_stripes(s);
        benchmark::DoNotOptimize(out);
      });
    });
    const std::clock_t cpu = std::clock();
    const double t = fuji_seconds([&] {
      auto out = decode_stripes(s);
      benchmark::DoNotOptimize(out);
    });
    multi_cpu += double(std::clock() - cpu) / CLOCKS_PER_SEC;
    multi += t;
    state.SetIterationTime(t);
  }
  const double it = double(state.iterations());
  state.counters["pool_ms"] = 1e3 * multi / it;
  state.counters["one_thread_ms"] = 1e3 * one / it;
  state.counters["speedup"] = one / multi;
  state.counters["min_speedup"] = 0.7 * double(std::min(units, cores));
  // Processor time of the whole process over the pool's wall time: how many cores the pool had.
  state.counters["pool_cores_busy"] = multi_cpu / multi;
  state.counters["Msamples_per_s"] = double(kFujiWidth * kFujiHeight) * it / multi / 1e6;

  const std::uint64_t growth_kib = bench_rss::peak_growth_kib([&] {
    auto out = decode_stripes(s);
    benchmark::DoNotOptimize(out);
  });
  const double image_mib = double(kFujiWidth) * kFujiHeight * 2 / (1 << 20);
  state.counters["rss_growth_MiB"] = double(growth_kib) / 1024;
  state.counters["output_plus_stripes_MiB"] = 2 * image_mib;
}
BENCHMARK(BM_RafStripes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Uncompressed 14-bit samples in packed little-endian 32-bit words, rows on the pool, against a
// memcpy of the same output: at least a quarter of its rate (ratio of times at most 4).
void BM_RafPackedWords(benchmark::State& state) {
  const std::size_t n = kFujiWidth * kPackedHeight;
  const std::size_t row_bytes = 4 * ((kFujiWidth * 14 + 31) / 32);
  std::vector<std::uint8_t> strip(row_bytes * kPackedHeight);
  for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = std::uint8_t(i * 31 + (i >> 9));
  const tovira_raw::raf::RowLayout layout{row_bytes, row_bytes, true, 14, false};
  std::vector<std::uint16_t> out(n), copy(n), source(n, 7);
  tbb::task_arena single(1);
  double target = 0, reference = 0, one = 0;
  for (auto _ : state) {
    one += fuji_seconds([&] {
      single.execute([&] { tovira_raw::raf::unpack_rows(out, strip, layout, kFujiWidth); });
      benchmark::DoNotOptimize(out.data());
    });
    reference += fuji_seconds([&] {
      std::memcpy(copy.data(), source.data(), n * 2);
      benchmark::DoNotOptimize(copy.data());
    });
    const double t = fuji_seconds([&] {
      tovira_raw::raf::unpack_rows(out, strip, layout, kFujiWidth);
      benchmark::DoNotOptimize(out.data());
    });
    target += t;
    state.SetIterationTime(t);
  }
  const double it = double(state.iterations());
  state.counters["target_ms"] = 1e3 * target / it;
  state.counters["memcpy_ms"] = 1e3 * reference / it;
  state.counters["one_thread_ms"] = 1e3 * one / it;
  state.counters["ratio"] = target / reference;
  state.counters["max_ratio"] = 4.0;
}
BENCHMARK(BM_RafPackedWords)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
