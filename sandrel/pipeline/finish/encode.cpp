/*
 * Turns display-encoded colours into stored 16-bit, linear and HDR pixels, one channel at a time.
 * The curve chosen by output_trc reaches the pixel through the header's out_encode, which
 * store_u16 calls; store_linear and store_deep decode sRGB instead and take no output curve. No
 * state is kept between calls.
 */
#include "sandrel/pipeline/finish/encode.h"

#include <cmath>

#include "base/fminmax.h"

namespace sandrel_pipeline::finish {

using encode_detail::clamp_encoded;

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

std::array<std::uint16_t, 3> store_u16(const Rgb& e, OutputTrc trc) {
  std::array<std::uint16_t, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float q = clamp_encoded(out_encode(e[c], trc), 0.0f, 1.0f);
    // The added 0.5 makes the truncating cast round to nearest: q = 0.5 gives 32768.0 and is
    // stored as 32768.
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
    // Only the floor is applied before decoding, so a channel above 1 keeps its HDR value up to
    // peak.
    out[c] = clamp_encoded(srgb_to_linear(base::fmax(e[c], 0.0f)), 0.0f, peak);
  }
  return out;
}

}  // namespace sandrel_pipeline::finish
