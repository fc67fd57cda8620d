// The last step of the finish: a display-encoded colour e (three floats, normally 0..1, above 1
// only in an HDR render) becomes the stored pixel of one of the four output kinds.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "base/fminmax.h"
#include "sandrel/pipeline/request.h"

namespace sandrel_pipeline::finish {

// The output space's own transfer curve.
struct OutputTrc {
  enum Kind : std::uint32_t { Srgb = 0, Gamma = 1, Rec709 = 2 };
  std::uint32_t kind = Srgb;
  float gamma = 1.0f;  // kind Gamma only
  friend bool operator==(const OutputTrc&, const OutputTrc&) = default;
};

// sRGB for sRGB and Display P3, gamma 563/256 for Adobe RGB, 1.8 for ProPhoto, Rec.709 for
// Rec.2020.
OutputTrc output_trc(OutputSpace space);

// The 8 x 8 ordered-dither matrix, row by row.
extern const std::array<std::uint8_t, 64> BAYER_8X8;

using Rgb = std::array<float, 3>;

namespace encode_detail {

// v held to lo..hi; a NaN v gives lo.
inline float clamp_encoded(float v, float lo, float hi) {
  return base::fmin(base::fmax(v, lo), hi);
}

}  // namespace encode_detail

// The exact sRGB curves on one value (no clamping).
inline float srgb_to_linear(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
inline float linear_to_srgb(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

// An sRGB-encoded value re-encoded with the output curve: unchanged for sRGB, else decoded
// (clamped to 0..1) and encoded with the space's curve. Not clamped afterwards.
inline float out_encode(float v, OutputTrc trc) {
  if (trc.kind == OutputTrc::Srgb) return v;
  const float w = encode_detail::clamp_encoded(
      srgb_to_linear(encode_detail::clamp_encoded(v, 0.0f, 1.0f)), 0.0f, 1.0f);
  if (trc.kind == OutputTrc::Rec709) {
    return w < 0.018f ? w * 4.5f : 1.099f * std::pow(w, 0.45f) - 0.099f;
  }
  return std::pow(w, 1.0f / trc.gamma);
}

// Kind 0: R | G << 8 | B << 16 | 255 << 24, dithered at output pixel (x, y) with the pattern
// anchored at the dither origin (ox, oy) of the whole output frame.
inline std::uint32_t store_rgba8(const Rgb& e, std::uint64_t x, std::uint64_t y, std::int32_t ox,
                                 std::int32_t oy, OutputTrc trc) {
  // Two's-complement wrap keeps the pattern anchored for negative origins too.
  const std::uint64_t dx = (x + static_cast<std::uint64_t>(static_cast<std::int64_t>(ox))) & 7;
  const std::uint64_t dy = (y + static_cast<std::uint64_t>(static_cast<std::int64_t>(oy))) & 7;
  const float t = (static_cast<float>(BAYER_8X8[dy * 8 + dx]) + 0.5f) / 64.0f;
  std::uint32_t word = 255u << 24;
  for (int c = 0; c < 3; ++c) {
    const float q = encode_detail::clamp_encoded(out_encode(e[c], trc), 0.0f, 1.0f) * 255.0f;
    const std::uint32_t byte =
        q >= 254.9f ? 255u
                    : static_cast<std::uint32_t>(encode_detail::clamp_encoded(q + t, 0.0f, 255.0f));
    word |= byte << (8 * c);
  }
  return word;
}
// Kind 1: 16-bit values with the output curve, rounded, no dither.
std::array<std::uint16_t, 3> store_u16(const Rgb& e, OutputTrc trc);
// Kind 2: linear values inside 0..1.
Rgb store_linear(const Rgb& e);
// Kind 3: linear values inside 0..peak, HDR values above SDR white kept.
Rgb store_deep(const Rgb& e, float peak);

// The four bytes of a stored packed pixel in memory order.
inline void put_rgba8(std::uint32_t word, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(word);
  out[1] = static_cast<std::uint8_t>(word >> 8);
  out[2] = static_cast<std::uint8_t>(word >> 16);
  out[3] = static_cast<std::uint8_t>(word >> 24);
}

}  // namespace sandrel_pipeline::finish
