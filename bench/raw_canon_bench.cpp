// Canon raw speed on synthetic inputs: CR2 unslicing against one memcpy of the image (within 2x),
// sRAW YCbCr to RGB against one memcpy of the RGB image (within 6x), and the CRW decode, one
// thread by design, against the one-thread lossless JPEG decode of as many samples (within 1.3x
// per sample). Each benchmark times the reference in the same iteration and reports both; the
// figures are read, not tested.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bench/fresh_output.h"
#include "tovira/crw/crw.h"
#include "tovira/crw/tests/crw_test_writer.h"
#include "tovira/raw/cr2.h"
#include "tovira/raw/cr2/sraw.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/tests/dng_writer.h"

namespace raw_canon_bench {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kWidth = 6000, kHeight = 4000;

double elapsed(auto&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::uint16_t grain(std::size_t x, std::size_t y, std::uint32_t bits) {
  std::uint32_t h = std::uint32_t(x) * 2654435761u ^ std::uint32_t(y) * 2246822519u;
  h ^= h >> 15;
  return std::uint16_t(((x * 7 + y * 3) + (h & 15)) & ((1u << bits) - 1));
}

// One memcpy into a buffer allocated for it, as a decoder's output is: the page faults of a
// fresh image, which the warm reference leaves out.
double fresh_copy_seconds(const std::vector<std::uint16_t>& from) {
  return elapsed([&] {
    std::vector<std::uint16_t> to(from.size());
    std::memcpy(to.data(), from.data(), from.size() * 2);
    benchmark::DoNotOptimize(to.data());
  });
}

void report(benchmark::State& state, double target, double reference, double goal) {
  const double n = double(state.iterations());
  state.counters["target_ms"] = 1e3 * target / n;
  state.counters["reference_ms"] = 1e3 * reference / n;
  state.counters["ratio"] = target / reference;
  state.counters["max_ratio"] = goal;
}

// Three slices of 2000 columns, as a full-frame CR2 strip stores them.
void BM_Cr2Unslice(benchmark::State& state) {
  std::vector<std::uint16_t> decoded(kWidth * kHeight);
  for (std::size_t i = 0; i < decoded.size(); ++i) decoded[i] = grain(i % kWidth, i / kWidth, 14);
  const std::vector<std::size_t> widths = {2000, 2000, 2000};
  // unslice returns a fresh image, so the memcpy writes into a fresh buffer too.
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += elapsed([&] { bench_fresh::copy_into_fresh(decoded.data(), decoded.size() * 2); });
    const double t = elapsed([&] {
      auto image = tovira_raw::cr2::unslice(decoded, widths, kHeight);
      benchmark::DoNotOptimize(image.data());
    });
    target += t;
    state.SetIterationTime(t);
  }
  report(state, target, reference, 2.0);
  state.counters["fresh_copy_ms"] = 1e3 * fresh_copy_seconds(decoded);
}
BENCHMARK(BM_Cr2Unslice)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 6000 x 4000 sRAW image (2 x 1 luma) to 16-bit RGB.
void BM_SrawToRgb(benchmark::State& state) {
  tovira_raw::SubsampledImage image;
  image.width = kWidth;
  image.height = kHeight;
  image.v = 1;
  image.luma.resize(kWidth * kHeight);
  image.first_chroma.resize(kWidth / 2 * kHeight);
  image.second_chroma.resize(kWidth / 2 * kHeight);
  for (std::size_t i = 0; i < image.luma.size(); ++i) image.luma[i] = grain(i % kWidth, i / kWidth, 14);
  for (std::size_t i = 0; i < image.first_chroma.size(); ++i) {
    image.first_chroma[i] = std::uint16_t(16384 - 500 + grain(i, 3, 10));
    image.second_chroma[i] = std::uint16_t(16384 - 500 + grain(i, 5, 10));
  }
  const std::vector<std::uint16_t> source(kWidth * kHeight * 3, 1);
  // to_rgb returns a fresh image, so the memcpy writes into a fresh buffer too.
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += elapsed([&] { bench_fresh::copy_into_fresh(source.data(), source.size() * 2); });
    const double t = elapsed([&] {
      auto rgb = tovira_raw::cr2::sraw::to_rgb(image, 1.3, 0.9);
      benchmark::DoNotOptimize(rgb.data());
    });
    target += t;
    state.SetIterationTime(t);
  }
  report(state, target, reference, 6.0);
  state.counters["fresh_copy_ms"] = 1e3 * fresh_copy_seconds(source);
}
BENCHMARK(BM_SrawToRgb)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 3072 x 2048 10-bit CRW (the reader's 2^23 bound allows no 6000 x 4000 frame) against a
// lossless JPEG frame of the same samples.
void BM_CrwDecode(benchmark::State& state) {
  constexpr std::uint32_t w = 3072, h = 2048;
  crw_fixture::Spec spec;
  spec.width = w;
  spec.height = h;
  spec.values.resize(std::size_t(w) * h);
  std::vector<std::uint16_t> samples(spec.values.size());
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = grain(i % w, i / w, 10);
  spec.values.assign(samples.begin(), samples.end());
  const crw_fixture::Bytes file = crw_fixture::write(spec);
  const raw_test::Bytes frame = raw_test::encode_ljpeg(samples, w, h, 1, 10);
  const auto check = tovira_crw::read_crw(file, std::uint64_t{1} << 23, 0, true);
  if (!check || check->samples != samples) {
    state.SkipWithError("the CRW fixture does not read back");
    return;
  }
  double target = 0, reference = 0;
  for (auto _ : state) {
    reference += elapsed([&] {
      auto img = tovira_raw::decode_ljpeg_frame(frame, std::uint64_t{1} << 30);
      benchmark::DoNotOptimize(img);
    });
    const double t = elapsed([&] {
      auto img = tovira_crw::read_crw(file, std::uint64_t{1} << 23, 0, true);
      benchmark::DoNotOptimize(img);
    });
    target += t;
    state.SetIterationTime(t);
  }
  report(state, target, reference, 1.3);
  state.counters["crw_Msamples_per_s"] = double(w) * h * double(state.iterations()) / target / 1e6;
}
BENCHMARK(BM_CrwDecode)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace raw_canon_bench
