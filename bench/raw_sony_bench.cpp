// Sony ARW sample decoding on synthetic 6000 x 4000 inputs, each beside a reference measured in
// the same run: ARW2 and packed 12-bit rows against a memcpy of the output (one thread, then the
// pool against one thread), and ARW6 tiles per sample against lossless JPEG per sample, one
// thread; also the peak resident growth of one ARW6 decode. Nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/memory.h"
#include "base/parallel.h"
#include "bench/fresh_output.h"
#include "bench/peak_rss.h"
#include "tovira/raw/arw.h"
#include "tovira/raw/arw6.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/llvc_test_encoder.h"

namespace {

using SonyClock = std::chrono::steady_clock;
constexpr std::uint32_t kSonyWidth = 6000, kSonyHeight = 4000;

double sony_seconds(auto&& f) {
  const auto t0 = SonyClock::now();
  f();
  return std::chrono::duration<double>(SonyClock::now() - t0).count();
}

template <class F>
double one_thread(F&& f) {
  tbb::task_arena arena(1);
  double t = 0;
  arena.execute([&] { t = sony_seconds(f); });
  return t;
}

// Bytes of a smooth ramp with grain.
std::vector<std::uint8_t> sony_bytes(std::size_t n) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t h = static_cast<std::uint32_t>(i) * 2654435761u;
    h ^= h >> 15;
    b[i] = static_cast<std::uint8_t>((i / 97) + (h & 7));
  }
  return b;
}

// A fresh zero-filled buffer of the image's samples, every page touched: the share of each
// decode that is the operating system's page faults rather than decoding.
double sony_fresh_buffer_seconds() {
  return sony_seconds([] {
    std::vector<std::uint16_t> buffer(std::size_t{kSonyWidth} * kSonyHeight);
    benchmark::DoNotOptimize(buffer.data());
  });
}

// What bounds the pool's speed-up over one thread here: the first touch of the decoders' fresh,
// unwritten output, by one thread and by the pool in runs of rows, as the decoders fill it.
double sony_fresh_touch_seconds() {
  return sony_seconds([] {
    auto buffer = base::large_uninit_vector<std::uint16_t>(std::size_t{kSonyWidth} * kSonyHeight);
    base::parallel::for_range(kSonyHeight, [&](std::size_t begin, std::size_t end) {
      std::memset(buffer.data() + begin * kSonyWidth, 0, (end - begin) * kSonyWidth * 2);
    });
    benchmark::DoNotOptimize(buffer.data());
  });
}

enum class Rows { Arw2, Packed12 };

void BM_SonyRows(benchmark::State& state) {
  const Rows kind = static_cast<Rows>(state.range(0));
  const std::size_t pixels = std::size_t{kSonyWidth} * kSonyHeight;
  static const auto arw2 = sony_bytes(pixels);
  static const auto packed = sony_bytes(pixels * 3 / 2);
  const auto lut = tovira_raw::arw::tone_curve_lut(tovira_raw::arw::default_curve_points());
  const auto decode = [&] {
    auto out = kind == Rows::Arw2 ? tovira_raw::arw::decode_arw2(arw2, kSonyWidth, kSonyHeight, lut)
                                  : tovira_raw::arw::decode_packed12(packed, kSonyWidth, kSonyHeight);
    benchmark::DoNotOptimize(out.data());
  };
  // The decoders return a fresh output, so the memcpy writes into a fresh buffer too.
  std::vector<std::uint16_t> source(pixels, 1);
  double single = 0, pool = 0, pool_cpu = 0, reference = 0, touch_one = 0, touch_pool = 0;
  for (auto _ : state) {
    touch_one += one_thread(sony_fresh_touch_seconds);
    touch_pool += sony_fresh_touch_seconds();
    reference += one_thread([&] { bench_fresh::copy_into_fresh(source.data(), pixels * 2); });
    single += one_thread(decode);
    const std::clock_t cpu = std::clock();
    const double t = sony_seconds(decode);
    pool_cpu += double(std::clock() - cpu) / CLOCKS_PER_SEC;
    pool += t;
    state.SetIterationTime(t);
  }
  const double n = double(state.iterations()), workers = double(base::parallel::concurrency());
  state.counters["one_thread_ms"] = 1e3 * single / n;
  state.counters["pool_ms"] = 1e3 * pool / n;
  state.counters["memcpy_ms"] = 1e3 * reference / n;
  state.counters["memcpy_share"] = reference / single;  // one thread: at least 1/8 (ARW2), 1/3 (packed)
  state.counters["min_memcpy_share"] = kind == Rows::Arw2 ? 1.0 / 8 : 1.0 / 3;
  state.counters["pool_speedup"] = single / pool;
  state.counters["min_pool_speedup"] = 0.6 * workers;
  // Processor time of the whole process over the pool's wall time: how many cores the pool had.
  state.counters["pool_cores_busy"] = pool_cpu / pool;
  state.counters["fresh_buffer_ms"] = 1e3 * sony_fresh_buffer_seconds();
  state.counters["fresh_touch_one_thread_ms"] = 1e3 * touch_one / n;
  state.counters["fresh_touch_pool_ms"] = 1e3 * touch_pool / n;
  // A decode on the pool can neither end before its fresh output has been touched (on one thread
  // or on the pool, whichever is faster here) nor beat the one-thread time divided by workers.
  const double touch = std::min(touch_one, touch_pool);
  state.counters["max_pool_speedup_here"] = single / std::max(touch, single / workers);
}
BENCHMARK(BM_SonyRows)->Arg(0)->Arg(1)->ArgName("packed")->UseManualTime()->Unit(benchmark::kMillisecond);

// Eight tiles of 1504 or 1488 x 2000 samples from a smooth 12-bit code pattern with grain.
const std::vector<std::uint8_t>& arw6_strip() {
  static const std::vector<std::uint8_t> strip = [] {
    const std::uint32_t widths[4] = {1504, 1504, 1504, 1488};
    std::vector<llvc_fixture::PlacedTile> tiles(8);
    base::parallel::for_each(8, [&](std::size_t t) {
      std::uint32_t x0 = 0;
      for (std::size_t k = 0; k < t % 4; ++k) x0 += widths[k];
      const std::uint32_t y0 = static_cast<std::uint32_t>(t / 4) * 2000, w = widths[t % 4];
      const auto codes = llvc_fixture::codes_from(w, 2000, [&](std::size_t x, std::size_t y) {
        std::uint32_t h = static_cast<std::uint32_t>(x0 + x) * 2654435761u ^ static_cast<std::uint32_t>(y0 + y) * 2246822519u;
        h ^= h >> 15;
        return static_cast<std::int32_t>(((x0 + x) / 3 + (y0 + y) / 5 + (h & 15)) % 4096);
      });
      tiles[t] = {x0, y0, w, 2000, llvc_fixture::encode_tile(codes).bytes};
    });
    return llvc_fixture::strip_of(tiles);
  }();
  return strip;
}

void BM_SonyArw6(benchmark::State& state) {
  const auto& strip = arw6_strip();
  // The reference: one 14-bit lossless JPEG frame of the image's size, per sample. Both decoders
  // allocate an output of the same size fresh, so both pay the same first touch of its pages.
  static const raw_test::Bytes frame = [] {
    std::vector<std::uint16_t> s(std::size_t{kSonyWidth} * kSonyHeight);
    for (std::size_t i = 0; i < s.size(); ++i)
      s[i] = static_cast<std::uint16_t>(((i % kSonyWidth) * 7 + (i / kSonyWidth) * 3 + (i * 2654435761u >> 28)) & 16383);
    return raw_test::encode_ljpeg(s, kSonyWidth, kSonyHeight, 1, 14);
  }();
  {
    auto check = tovira_raw::arw::decode_arw6_tiles(strip, kSonyWidth, kSonyHeight, false);
    if (!check) return state.SkipWithError(check.error().fmt().c_str());
  }
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += one_thread([&] {
      auto f = tovira_raw::decode_ljpeg_frame(frame, std::uint64_t{1} << 30);
      benchmark::DoNotOptimize(f);
    });
    const double t = one_thread([&] {
      auto img = tovira_raw::arw::decode_arw6_tiles(strip, kSonyWidth, kSonyHeight, false);
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  const double n = double(state.iterations());
  const double per_arw6 = target / n / (double(kSonyWidth) * kSonyHeight);
  const double per_ljpeg = reference / n / (double(kSonyWidth) * kSonyHeight);
  state.counters["arw6_ns_per_sample"] = 1e9 * per_arw6;
  state.counters["ljpeg_ns_per_sample"] = 1e9 * per_ljpeg;
  state.counters["ratio"] = per_arw6 / per_ljpeg;
  state.counters["max_ratio"] = 2.5;

  const std::uint64_t growth_kib = bench_rss::peak_growth_kib([&] {
    auto img = tovira_raw::arw::decode_arw6_tiles(strip, kSonyWidth, kSonyHeight, false);
    benchmark::DoNotOptimize(img);
  });
  state.counters["rss_growth_MiB"] = double(growth_kib) / 1024;
  state.counters["image_MiB"] = double(kSonyWidth) * kSonyHeight * 2 / (1 << 20);
  state.counters["fresh_buffer_ms"] = 1e3 * sony_fresh_buffer_seconds();
}
BENCHMARK(BM_SonyArw6)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
