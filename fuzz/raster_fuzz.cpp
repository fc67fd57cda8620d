// Drives the UTF-8 checks of the shared helpers, the raster records, the resampler, the blur taps, the histogram and the 8-bit paths with
// sizes, filters and tables taken from the input, so that no combination of them reads or writes
// outside an image. The input's first bytes are parameters; the rest are pixel values.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/utf8.h"
#include "sandrel/codecs/jpeg.h"
#include "sandrel/codecs/pack.h"
#include "sandrel/raster/blur.h"
#include "sandrel/raster/histogram.h"
#include "sandrel/raster/image.h"
#include "sandrel/raster/resample.h"

namespace {

struct Reader {
  std::span<const std::uint8_t> bytes;
  std::uint8_t u8() {
    if (bytes.empty()) return 0;
    const std::uint8_t v = bytes[0];
    bytes = bytes.subspan(1);
    return v;
  }
  float f32() {
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | u8();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace sandrel_raster;
  // Environment values and thread names pass through the UTF-8 checks; any bytes must be safe.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (base::utf8::valid(text) && base::utf8::floor_boundary(text, size / 2) > size / 2) __builtin_trap();

  Reader in{{data, size}};
  const std::size_t w = in.u8() % 48;
  const std::size_t h = in.u8() % 48;
  const auto filter = static_cast<ResampleFilter>(in.u8() % 4);
  const std::size_t nw = in.u8() % 64;
  const std::size_t nh = in.u8() % 64;
  const float sigma = in.f32();

  Rgb32f rgb{FloatBuffer(3 * w * h, 0.0f), w, h};
  for (float& v : rgb.data) v = in.f32();
  const Rgb32f resized = rgb.resize(nw, nh, filter);
  (void)resized.luminance();
  (void)rgb.apply_matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});

  Plane32f alpha{std::vector<float>(w * h), w, h};
  for (std::size_t i = 0; i < alpha.data.size(); ++i) alpha.data[i] = rgb.data[3 * i];
  (void)alpha.resize_v(nh, filter).resize_h(nw, filter);

  const Rgba8Image packed =
      sandrel_codecs::pack_srgb8(rgb.data, w, h, &alpha, {0.5f, 0, 0, 0, 1, 0, 0, 0, 2}, false);
  (void)Histogram::of_srgb8(packed);
  (void)packed.crop(in.u8(), in.u8(), in.u8(), in.u8());
  (void)blur::taps(sigma);

  // The JPEG paths take their samples and, for the downscale, tables that the caller built:
  // arbitrary first indices and tap counts must stay inside the samples.
  const std::size_t c = 1 + in.u8() % 4;
  std::vector<std::uint8_t> samples(in.bytes.begin(), in.bytes.end());
  (void)sandrel_codecs::jpeg::expand_rgba8(samples, c, w, h);
  ResampleWeights hw = resample::weights(w, nw, filter);
  ResampleWeights vw = resample::weights(h, nh, filter);
  if (!hw.empty()) hw[0].first += in.u8();
  if (!vw.empty()) vw.back().first += in.u8();
  (void)sandrel_codecs::jpeg::downscale_linear(samples, c, w, hw, vw, nw, nh);
  return 0;
}
