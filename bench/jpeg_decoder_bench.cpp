// The own JPEG decoder beside libjpeg-turbo on the same 24 MP photo coded three ways: baseline
// Huffman, progressive Huffman and sequential arithmetic. Report-only: the ratio to
// libjpeg-turbo per coding is the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "bench/test_photo.h"
#include "tovira/jpeg/jpeg.h"

namespace {

constexpr unsigned kWidth = 6000;
constexpr unsigned kHeight = 4000;

// Indexed by the benchmark's argument: 0 baseline, 1 progressive, 2 arithmetic.
const std::vector<std::uint8_t>& photo(std::int64_t coding) {
  using bench::Coding;
  static const std::vector<std::uint8_t> files[3] = {
      bench::test_photo(kWidth, kHeight, Coding::Baseline),
      bench::test_photo(kWidth, kHeight, Coding::Progressive),
      bench::test_photo(kWidth, kHeight, Coding::Arithmetic)};
  return files[coding];
}

void BM_LibjpegTurbo(benchmark::State& state) {
  const auto& bytes = photo(state.range(0));
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 3);
  for (auto _ : state) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    while (d.output_scanline < d.output_height) {
      JSAMPROW r = pixels.data() + std::size_t{d.output_scanline} * kWidth * 3;
      jpeg_read_scanlines(&d, &r, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    benchmark::DoNotOptimize(pixels.data());
  }
}

void BM_OwnDecoder(benchmark::State& state) {
  const auto& bytes = photo(state.range(0));
  for (auto _ : state) {
    auto decoded = tovira_jpeg::decode_jpeg_stream(bytes, std::uint64_t{1} << 32,
                                                   std::uint64_t{1} << 34, false, 0);
    if (!decoded || decoded->incomplete) {
      state.SkipWithError("own decoder failed");
      break;
    }
    benchmark::DoNotOptimize(decoded->samples.u8.data());
  }
}

}  // namespace

// Argument: 0 baseline, 1 progressive, 2 arithmetic.
BENCHMARK(BM_LibjpegTurbo)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OwnDecoder)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
