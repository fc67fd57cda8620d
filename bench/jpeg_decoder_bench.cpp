// The own JPEG decoder beside libjpeg-turbo on the same 24 MP photo coded three ways: baseline
// Huffman, progressive Huffman and sequential arithmetic. Report-only: the ratio to
// libjpeg-turbo per coding is the figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include "tovira/jpeg/jpeg.h"

namespace {

constexpr unsigned kWidth = 6000;
constexpr unsigned kHeight = 4000;

enum Coding { kBaseline = 0, kProgressive = 1, kArithmetic = 2 };

std::vector<std::uint8_t> encode(Coding coding) {
  std::vector<std::uint8_t> row(kWidth * 3);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = kWidth;
  c.image_height = kHeight;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  if (coding == kProgressive) jpeg_simple_progression(&c);
  if (coding == kArithmetic) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < kHeight) {
    const unsigned y = c.next_scanline;
    for (unsigned x = 0; x < kWidth; ++x) {
      row[x * 3] = static_cast<std::uint8_t>((x * 7 + y) >> 4);
      row[x * 3 + 1] = static_cast<std::uint8_t>((y * 5 + (x ^ y)) >> 4);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x * y) >> 10) + (x >> 5));
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> result(out, out + size);
  std::free(out);
  return result;
}

const std::vector<std::uint8_t>& photo(Coding coding) {
  static const std::vector<std::uint8_t> files[3] = {encode(kBaseline), encode(kProgressive),
                                                     encode(kArithmetic)};
  return files[coding];
}

void BM_LibjpegTurbo(benchmark::State& state) {
  const auto& bytes = photo(Coding(state.range(0)));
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
  const auto& bytes = photo(Coding(state.range(0)));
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
