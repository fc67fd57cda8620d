#include "sandrel/pipeline/finish/encode.h"

#include <cmath>

#include "base/fminmax.h"

namespace sandrel_pipeline::finish {

namespace {

// The larger and smaller of two values; a NaN operand is skipped.
float clamp_encoded(float v, float lo, float hi) { return base::fmin(base::fmax(v, lo), hi); }

}  // namespace

const std::array<std::uint8_t, 64> BAYER_8X8 = {
    0,  32, 8,  40, 2,  34, 10, 42,  //
    48, 16, 56, 24, 50, 18, 58, 26,  //
    12, 44, 4,  36, 14, 46, 6,  38,  //
    60, 28, 52, 20, 62, 30, 54, 22,  //
    3,  35, 11, 43, 1,  33, 9,  41,  //
    51, 19, 59, 27, 49, 17, 57, 25,  //
    15, 47, 7,  39, 13, 45, 5,  37,  //
    63, 31, 55, 23, 61, 29, 53, 21,
};

OutputTrc output_trc(OutputSpace space) {
  switch (space) {
    case OutputSpace::AdobeRgb: return {OutputTrc::Gamma, 2.19921875f};
    case OutputSpace::ProPhoto: return {OutputTrc::Gamma, 1.8f};
    case OutputSpace::Rec2020: return {OutputTrc::Rec709, 1.0f};
    case OutputSpace::Srgb:
    case OutputSpace::DisplayP3:
    default: return {OutputTrc::Srgb, 1.0f};
  }
}

float srgb_to_linear(float v) {
  return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float v) {
  return v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

float out_encode(float v, OutputTrc trc) {
  if (trc.kind == OutputTrc::Srgb) return v;
  const float w = clamp_encoded(srgb_to_linear(clamp_encoded(v, 0.0f, 1.0f)), 0.0f, 1.0f);
  if (trc.kind == OutputTrc::Rec709) {
    return w < 0.018f ? w * 4.5f : 1.099f * std::pow(w, 0.45f) - 0.099f;
  }
  return std::pow(w, 1.0f / trc.gamma);
}

std::uint32_t store_rgba8(const Rgb& e, std::uint64_t x, std::uint64_t y, std::int32_t ox,
                          std::int32_t oy, OutputTrc trc) {
  // Two's-complement wrap keeps the pattern anchored for negative origins too.
  const std::uint64_t dx = (x + static_cast<std::uint64_t>(static_cast<std::int64_t>(ox))) & 7;
  const std::uint64_t dy = (y + static_cast<std::uint64_t>(static_cast<std::int64_t>(oy))) & 7;
  const float t = (static_cast<float>(BAYER_8X8[dy * 8 + dx]) + 0.5f) / 64.0f;
  std::uint32_t word = 255u << 24;
  for (int c = 0; c < 3; ++c) {
    const float q = clamp_encoded(out_encode(e[c], trc), 0.0f, 1.0f) * 255.0f;
    const std::uint32_t byte =
        q >= 254.9f ? 255u : static_cast<std::uint32_t>(clamp_encoded(q + t, 0.0f, 255.0f));
    word |= byte << (8 * c);
  }
  return word;
}

std::array<std::uint16_t, 3> store_u16(const Rgb& e, OutputTrc trc) {
  std::array<std::uint16_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float q = clamp_encoded(out_encode(e[c], trc), 0.0f, 1.0f);
    out[c] = static_cast<std::uint16_t>(clamp_encoded(q * 65535.0f + 0.5f, 0.0f, 65535.0f));
  }
  return out;
}

Rgb store_linear(const Rgb& e) {
  Rgb out{};
  for (int c = 0; c < 3; ++c) out[c] = srgb_to_linear(clamp_encoded(e[c], 0.0f, 1.0f));
  return out;
}

Rgb store_deep(const Rgb& e, float peak) {
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    out[c] = clamp_encoded(srgb_to_linear(base::fmax(e[c], 0.0f)), 0.0f, peak);
  }
  return out;
}

}  // namespace sandrel_pipeline::finish
