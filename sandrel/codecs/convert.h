// The one road from a reader's interleaved samples and metadata to a DecodedImage: the choice of
// colour space (embedded ICC profile, a space the file or caller declares, EXIF, or the sRGB
// assumption), the decode to linear light through curves, an ICC transform or the CMYK formula,
// the alpha plane, the orientation and the reduction to the caller's fit box. Colour always
// fails soft: a profile that cannot be used falls back to sRGB and the result says so.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "sandrel/codecs/space.h"

namespace sandrel_codecs {

// Summary of an embedded profile reduced to curves and a colorant matrix when it is that simple.
struct EmbeddedProfile {
  struct RgbCurves {
    std::array<Transfer, 3> curves;
    sandrel_color::Mat3 matrix;
  };
  struct GrayCurve {
    Transfer curve;
  };
  struct Unusable {};

  std::variant<RgbCurves, GrayCurve, Unusable> curves;
  std::uint8_t layout = 3;  // 0 RGB, 1 gray, 2 CMYK, 3 other
  PrimariesKind primaries = PrimariesKind::IccMatrix;
};

// None when the profile does not parse.
std::optional<EmbeddedProfile> read_embedded_profile(std::span<const std::uint8_t> icc);

// Unit samples (channels 1, 3 or 4 per pixel) through the profile to linear Rec.2020, three
// floats per pixel; none on any failure.
std::optional<std::vector<float>> transform_to_linear_rec2020(std::span<const std::uint8_t> icc,
                                                              std::span<const float> samples,
                                                              std::size_t channels);

namespace convert {

struct DecodedSamples {
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  bool has_alpha = false;
  std::uint8_t model = 1;  // 0 gray, 1 RGB, 2 CMYK
  std::uint8_t bits = 8;

  std::size_t channels() const;
  std::size_t size() const;
};

struct DecodeInfo {
  std::optional<std::vector<std::uint8_t>> icc;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
  std::optional<ImageColorSpace> declared_space;
  std::optional<std::uint16_t> orientation;
  bool icc_damaged = false;
};

// Colour channels through the curves, 3 floats per pixel.
std::vector<float> linearise(const DecodedSamples& s, const std::array<Transfer, 3>& curves);
// The first k samples of each pixel as unit values clamped to [0, 1].
std::vector<float> channels_unit(const DecodedSamples& s, std::size_t k);

// The curves that take the colour samples to linear light and the space the image records, for
// every colour road that is curves alone; none where only the embedded profile's whole transform
// can be used. Not for CMYK samples.
struct CurvePlan {
  std::array<Transfer, 3> curves;
  ImageColorSpace space;
};
std::optional<CurvePlan> curve_plan(const DecodeInfo& info,
                                   const std::optional<EmbeddedProfile>& summary, bool gray,
                                   bool floats);

struct ImageShape {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint8_t bits = 8;
  bool floats = false;
  bool gray = false;
  bool cmyk = false;
};

// The steps after the colour, for linear pixels (3 floats per pixel) already made: the
// orientation, the reduction to the fit box and the result.
DecodedImage from_linear(ImageKind kind, std::vector<float> pixels,
                         std::optional<sandrel_raster::Plane32f> alpha, ImageColorSpace space,
                         const ImageShape& shape, DecodeInfo info, std::uint32_t source_width,
                         std::uint32_t source_height, const DecodeOptions& options);

std::expected<DecodedImage, DecodeError> to_decoded_image(ImageKind kind, DecodedSamples samples,
                                                          DecodeInfo info,
                                                          std::uint32_t source_width,
                                                          std::uint32_t source_height,
                                                          const DecodeOptions& options);

}  // namespace convert
}  // namespace sandrel_codecs
