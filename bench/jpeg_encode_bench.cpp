// The export encoder beside plain libjpeg-turbo at the same quality and chroma on the same
// 1,500-pixel and 24 MP images: our layer adds the JFIF colour conversion of its own and the
// header reordering, so the ratio of the two is the figure to watch. The size-cap search is
// timed too (a cap at half the uncapped size, the common case of an oversized first attempt).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include <jpeglib.h>

#include "engine/jpeg/jpeg.h"

namespace {

struct Image {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width;
  std::uint32_t height;
};

// Smooth light with grain, so the entropy coder has photo-like work.
Image make_image(std::uint32_t w, std::uint32_t h) {
  Image img{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> grain(-12, 12);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      const int base = static_cast<int>(40 + 150 * x / w + 50 * y / h);
      p[0] = static_cast<std::uint8_t>(std::clamp(base + grain(rng), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(base * 3 / 4 + 30 + grain(rng), 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(220 - base / 2 + grain(rng), 0, 255));
      p[3] = 255;
    }
  }
  return img;
}

const Image& image(int which) {
  static const Image small = make_image(1500, 1000);
  static const Image large = make_image(6000, 4000);
  return which == 0 ? small : large;
}

// libjpeg-turbo as it comes: RGBA in, its own (SIMD) colour conversion, defaults otherwise.
std::size_t plain_libjpeg(const Image& img, int quality, bool subsample) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = 4;
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  c.comp_info[0].h_samp_factor = subsample ? 2 : 1;
  c.comp_info[0].v_samp_factor = subsample ? 2 : 1;
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(img.rgba.data()) + stride * c.next_scanline;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::free(out);
  return size;
}

// Arguments: image (0: 1,500 x 1,000; 1: 6,000 x 4,000), quality, 4:2:0 flag.
void BM_JpegEncodeOurs(benchmark::State& state) {
  const Image& img = image(static_cast<int>(state.range(0)));
  const auto q = static_cast<std::uint8_t>(state.range(1));
  const bool sub = state.range(2) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = engine::jpeg::encode(img.rgba, img.width, img.height, q, sub, false);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(img.width) * img.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegEncodePlainLibjpeg(benchmark::State& state) {
  const Image& img = image(static_cast<int>(state.range(0)));
  const int q = static_cast<int>(state.range(1));
  const bool sub = state.range(2) != 0;
  std::size_t bytes = 0;
  for (auto _ : state) bytes = plain_libjpeg(img, q, sub);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(img.width) * img.height / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

void BM_JpegEncodeCappedHalf(benchmark::State& state) {
  const Image& img = image(0);
  const auto q = static_cast<std::uint8_t>(state.range(0));
  const std::uint64_t cap =
      engine::jpeg::encode(img.rgba, img.width, img.height, q, false, false)->size() / 2;
  int quality = 0;
  for (auto _ : state) {
    const auto r = engine::jpeg::encode_capped(img.rgba, img.width, img.height, q, cap);
    quality = r.quality;
    benchmark::DoNotOptimize(r.bytes.data());
  }
  state.counters["quality"] = quality;
}

#define ENCODE_ARGS                                                                      \
  ArgsProduct({{0, 1}, {80}, {0, 1}})->Args({0, 100, 0})->Args({0, 60, 0})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_JpegEncodeOurs)->ENCODE_ARGS;
BENCHMARK(BM_JpegEncodePlainLibjpeg)->ENCODE_ARGS;
#undef ENCODE_ARGS
BENCHMARK(BM_JpegEncodeCappedHalf)->Arg(80)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
