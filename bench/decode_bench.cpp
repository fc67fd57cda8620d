// The still-image decode entry beside libjpeg-turbo's plain decode of the same 24 MP JPEG: the
// ratio is the figure, since our layers (metadata, colour space, linear float conversion) should
// add little. Peak resident memory of each run is reported per megapixel.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "bench/test_photo.h"
#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/lib.h"

namespace {

// Each benchmark fetches the shared JPEG, clears the peak mark, runs its loop and only then reads
// the peak, so building the photo stays out of both the timing and the reported rise.
constexpr unsigned kWidth = 6000;
constexpr unsigned kHeight = 4000;

// Built on the first call and kept for the whole run, so its bytes are part of the baseline in
// later measurements.
const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> bytes = bench::test_photo(kWidth, kHeight);
  return bytes;
}

// Resets the kernel's peak-RSS mark so each benchmark reports its own peak.
void reset_peak() {
  // Writing 5 lowers VmHWM to the current resident size, not to zero: memory already resident,
  // such as the plain decode's zero-filled pixel buffer, still counts.
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the value in kB; stod skips the padding and stops at the unit, so 204800 kB
    // becomes 200 MiB, or about 8.3 per megapixel.
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

void report_peak(benchmark::State& state) {
  state.counters["peak_MiB_per_MP"] = peak_mib() / (kWidth * kHeight / 1e6);
}

void BM_LibjpegPlainDecode(benchmark::State& state) {
  const auto& bytes = photo();
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3);
  reset_peak();
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    // Must sit between the two calls around it: reading the header sets the default output space,
    // and starting the decode fixes it.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      // The library advances output_scanline as rows are read, so row 1 lands at byte 18,000.
      JSAMPROW r = pixels.data() + std::size_t{d.output_scanline} * kWidth * 3;
      jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(pixels.data());
  }
  report_peak(state);
}

void BM_DecodeToDecodedImage(benchmark::State& state) {
  const auto& bytes = photo();
  reset_peak();
  for (auto _ : state) {
    auto image = sandrel_codecs::decode(bytes, {});
    if (!image) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(image);
  }
  report_peak(state);
}

void BM_DecodeToSrgb8(benchmark::State& state) {
  const auto& bytes = photo();
  reset_peak();
  for (auto _ : state) {
    auto image = sandrel_codecs::decode(bytes, {});
    if (!image) {
      state.SkipWithError("decode failed");
      // Leaves before the dereference below, which needs a decoded image.
      break;
    }
    // The decoded image is still alive here, so the peak covers it together with the packed
    // result.
    auto packed = image->to_srgb8();
    benchmark::DoNotOptimize(packed);
  }
  report_peak(state);
}

void BM_DecodeFit2560(benchmark::State& state) {
  const auto& bytes = photo();
  reset_peak();
  for (auto _ : state) {
    auto fit = sandrel_codecs::jpeg::decode_fit(bytes, 2560, 2560);
    // Two checks: the call itself can fail, or succeed with an empty result.
    if (!fit || !*fit) state.SkipWithError("decode_fit declined");
    benchmark::DoNotOptimize(fit);
  }
  report_peak(state);
}

}  // namespace

// Wall-clock time is used so that work on other threads is reflected too.
BENCHMARK(BM_LibjpegPlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeToDecodedImage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeToSrgb8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeFit2560)->Unit(benchmark::kMillisecond)->UseRealTime();
