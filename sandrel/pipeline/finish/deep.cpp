/*
 * Cuts a rectangle out of a deep image and makes an 8-bit RGBA preview of one. Both read three
 * interleaved samples per pixel, stored as 16-bit integers or floats, and compute buffer sizes
 * with deep_size_mul, which throws on overflow. The crop keeps the sample type and colour space;
 * the preview only rescales 16-bit samples but clamps and encodes floats.
 */
#include "sandrel/pipeline/finish/deep.h"

#include <cmath>
#include <stdexcept>

#include "base/fminmax.h"
#include "sandrel/pipeline/finish/encode.h"

namespace sandrel_pipeline::finish {

namespace {

std::uint64_t deep_size_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) throw std::length_error("image size overflows");
  return r;
}

// Linear 0..1 to the output space's encoding, exactly.
float preview_encode(float v, OutputTrc trc) {
  // A kind without a case of its own is encoded as sRGB.
  switch (trc.kind) {
    case OutputTrc::Gamma: return std::pow(v, 1.0f / trc.gamma);
    case OutputTrc::Rec709: return v < 0.018f ? 4.5f * v : 1.099f * std::pow(v, 0.45f) - 0.099f;
    case OutputTrc::Srgb:
    default: return linear_to_srgb(v);
  }
}

}  // namespace

DeepImage crop_region(const DeepImage& image, std::uint64_t x, std::uint64_t y, std::uint64_t w,
                      std::uint64_t h) {
  const std::uint64_t W = image.width, H = image.height;
  // The origin is pulled inside the image and the size cut at its edge. With W 100, x 90 and w 50
  // give x0 90 and cw 10; x 150 gives x0 99 and cw 1.
  const std::uint64_t x0 = std::min(x, W > 0 ? W - 1 : 0);
  const std::uint64_t y0 = std::min(y, H > 0 ? H - 1 : 0);
  std::uint64_t cw = std::min(w, W - x0);
  std::uint64_t ch = std::min(h, H - y0);
  // A requested size of zero still yields one pixel, unless the image itself is empty in that
  // direction.
  if (W > 0 && cw == 0) cw = 1;
  if (H > 0 && ch == 0) ch = 1;

  DeepImage out;
  out.width = cw;
  out.height = ch;
  out.space = image.space;
  std::visit(
      [&](const auto& src) {
        using Vec = std::decay_t<decltype(src)>;
        Vec dst;
        dst.reserve(deep_size_mul(deep_size_mul(cw, ch), 3));
        for (std::uint64_t row = y0; row < y0 + ch; ++row) {
          const std::uint64_t begin = deep_size_mul(deep_size_mul(row, W) + x0, 3);
          const std::uint64_t end = begin + deep_size_mul(cw, 3);
          if (end > src.size()) continue;
          dst.insert(dst.end(), src.begin() + static_cast<std::ptrdiff_t>(begin),
                     src.begin() + static_cast<std::ptrdiff_t>(end));
        }
        out.samples = std::move(dst);
      },
      image.samples);
  return out;
}

PackedRgba8 deep_preview(const DeepImage& image) {
  PackedRgba8 out;
  out.width = image.width;
  out.height = image.height;
  const std::uint64_t pixels = deep_size_mul(image.width, image.height);
  out.data.assign(deep_size_mul(pixels, 4), 0);
  // Pixels without samples keep the zeros assigned above, alpha included.
  const std::uint64_t n = std::min<std::uint64_t>(pixels, image.sample_count() / 3);
  if (const auto* u16 = std::get_if<std::vector<std::uint16_t>>(&image.samples)) {
    for (std::uint64_t i = 0; i < n; ++i) {
      for (int c = 0; c < 3; ++c) {
        const std::uint32_t v = (*u16)[i * 3 + c];
        // Adding 32767 rounds to nearest: 32768 gives 8388607 / 65535 = 128. Even for 65535 the
        // sum fits in 32 bits.
        out.data[i * 4 + c] = static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u);
      }
      out.data[i * 4 + 3] = 255;
    }
    return out;
  }
  const auto& f32 = std::get<std::vector<float>>(image.samples);
  const OutputTrc trc = output_trc(image.space);
  for (std::uint64_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = base::fmin(base::fmax(f32[i * 3 + c], 0.0f), 1.0f);
      const float e = preview_encode(v, trc);
      out.data[i * 4 + c] =
          static_cast<std::uint8_t>(base::fmin(base::fmax(e * 255.0f + 0.5f, 0.0f), 255.0f));
    }
    out.data[i * 4 + 3] = 255;
  }
  return out;
}

}  // namespace sandrel_pipeline::finish
