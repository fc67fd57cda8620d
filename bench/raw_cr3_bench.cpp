// Canon CR3 reading speed on synthetic 6000 x 4000 files. CRX planes are decoded with the pool held
// to one thread against lossless JPEG decoding of the same number of samples, per sample: lossless
// planes within 1.5x, wavelet planes within 2.5x. Also the growth of the peak resident size over one CR3 decode. Nothing here
// asserts a time: the figures are read, not tested.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peak_rss.h"
#include "tovira/raw/crx.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/tests/cr3_test_writer.h"
#include "tovira/raw/tests/crx_test_encoder.h"
#include "tovira/raw/tests/dng_writer.h"

namespace raw_cr3_bench {
namespace {

constexpr std::uint32_t kW = 6000, kH = 4000;

double seconds_of(auto&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A ramp with a little grain, 14 bits.
std::vector<std::uint16_t> image() {
  std::vector<std::uint16_t> img(std::size_t(kW) * kH);
  for (std::uint32_t y = 0; y < kH; ++y)
    for (std::uint32_t x = 0; x < kW; ++x) {
      std::uint32_t h = x * 2654435761u ^ y * 2246822519u;
      h ^= h >> 15;
      img[std::size_t(y) * kW + x] = std::uint16_t(((x * 7 + y * 3) + (h & 15)) & 16383);
    }
  return img;
}

struct Sample {
  crx_test::Cmp1 cmp1;
  cr3_test::Bytes bytes;
};

const Sample& lossless_sample() {
  static const Sample lossless = [] {
    Sample s{crx_test::make_cmp1(kW, kH, kW / 2, kH, 0), {}};
    s.bytes = crx_test::encode_image(image(), s.cmp1);
    return s;
  }();
  return lossless;
}

const Sample& wavelet_sample() {
  static const Sample wavelet = [] {
    Sample s{crx_test::make_cmp1(kW, kH, kW, kH, 3), {}};
    s.bytes = crx_test::encode_image(image(), s.cmp1);
    return s;
  }();
  return wavelet;
}

const Sample& sample(std::uint8_t levels) { return levels ? wavelet_sample() : lossless_sample(); }

const cr3_test::Bytes& ljpeg() {
  static const cr3_test::Bytes f = raw_test::encode_ljpeg(image(), std::uint16_t(kW), std::uint16_t(kH), 1, 14);
  return f;
}

void crx_against_ljpeg(benchmark::State& state, std::uint8_t levels, double goal) {
  const Sample& s = sample(levels);
  const cr3_test::Bytes& jpeg = ljpeg();
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += seconds_of([&] {
      auto frame = tovira_raw::decode_ljpeg_frame(jpeg, std::uint64_t{1} << 30);
      benchmark::DoNotOptimize(frame);
    });
    const double t = seconds_of([&] {
      auto img = tovira_raw::crx::decode(s.bytes, s.cmp1);
      if (!img) state.SkipWithError(img.error().fmt().c_str());
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  const double it = double(state.iterations());
  state.counters["crx_ms"] = 1e3 * target / it;
  state.counters["ljpeg_ms"] = 1e3 * reference / it;
  state.counters["ratio_per_sample"] = target / reference;
  state.counters["max_ratio"] = goal;
}

void BM_Cr3CrxLossless(benchmark::State& state) { crx_against_ljpeg(state, 0, 1.5); }
BENCHMARK(BM_Cr3CrxLossless)->UseManualTime()->Unit(benchmark::kMillisecond);
void BM_Cr3CrxWavelet(benchmark::State& state) { crx_against_ljpeg(state, 3, 2.5); }
BENCHMARK(BM_Cr3CrxWavelet)->UseManualTime()->Unit(benchmark::kMillisecond);


// The peak resident growth of the first full CR3 decode (Linux resets the peak through clear_refs;
// where it cannot, the counter is 0), beside the size of the output.
void BM_Cr3DecodePeakResident(benchmark::State& state) {
  const Sample& s = sample(0);
  cr3_test::File f;
  cr3_test::Track t;
  t.width = std::uint16_t(kW), t.height = std::uint16_t(kH);
  t.cmp1 = cr3_test::cmp1_payload(s.cmp1);
  t.sample = s.bytes;
  f.tracks = {t};
  const cr3_test::Bytes file = cr3_test::write(f);
  const std::uint64_t growth_kib = bench_rss::peak_growth_kib([&] {
    auto img = tovira_raw::decode_raw(file, false, {});
    benchmark::DoNotOptimize(img);
  });
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto img = tovira_raw::decode_raw(file, false, {});
    if (!img) state.SkipWithError(img.error().fmt().c_str());
    benchmark::DoNotOptimize(img);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["rss_growth_MiB"] = double(growth_kib) / 1024;
  state.counters["output_MiB"] = double(kW) * kH * 2 / (1 << 20);
}
BENCHMARK(BM_Cr3DecodePeakResident)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace raw_cr3_bench
