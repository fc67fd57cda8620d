// CodecImage, the one result of every still-image reader: interleaved row-major samples in one
// byte buffer with their layout and storage type, the embedded metadata, the ICC profile, the
// coding-independent code points and the non-fatal warnings of the decode. Readers build it only
// through CodecImage::create, which guarantees that the buffer matches the dimensions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tovira/image-codecs/error.h"

namespace tovira_image_codecs {

enum class ColorLayout : std::uint8_t { Gray = 0, GrayA, Rgb, Rgba, Cmyk, CmykA, Lab, LabA };
enum class SampleType : std::uint8_t { U8 = 0, U16, F16, F32 };

std::uint32_t channels(ColorLayout layout);
std::uint32_t bytes(SampleType type);
std::string_view name(ColorLayout layout);
std::string_view name(SampleType type);
bool has_alpha(ColorLayout layout);

struct ExtraPlane {
  std::vector<std::uint8_t> data;  // width x height samples of the image's sample type
  std::uint16_t kind = 0;          // ExtraSamples 0, 1 or 2; 0 otherwise
  friend bool operator==(const ExtraPlane&, const ExtraPlane&) = default;
};

struct Cicp {
  std::uint16_t colour_primaries = 0;
  std::uint16_t transfer_characteristics = 0;
  std::uint16_t matrix_coefficients = 0;
  bool full_range = false;
  friend bool operator==(const Cicp&, const Cicp&) = default;
};

struct ContentLightLevel {
  std::uint32_t max_content_light_level = 0;
  std::uint32_t max_frame_average_light_level = 0;
  friend bool operator==(const ContentLightLevel&, const ContentLightLevel&) = default;
};

struct ImageMetadata {
  std::vector<std::pair<std::string, std::string>> text;
  std::vector<ExtraPlane> extra_planes;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::vector<std::uint8_t>> xmp;
  std::optional<std::vector<std::uint8_t>> photoshop_resources;
  std::optional<std::vector<std::uint8_t>> photoshop_layers;
  std::optional<std::pair<float, float>> resolution;
  std::optional<ContentLightLevel> content_light_level;
};

// The warning kinds; the variant index is the kind byte.
namespace warning {
struct FramesSkipped { std::uint32_t exact, count; };
struct PagesSkipped { std::uint32_t exact, count; };
struct PartsSkipped { std::uint32_t exact, count; };
struct PlacedInDisplayWindow { std::uint32_t display_width, display_height, x, y; };
struct Truncated { CodecFormat format; };
struct DeepFlattened { CodecFormat format; std::uint32_t count; };
struct ElementsSkipped { std::uint32_t count; };
struct TransferIgnored { std::uint8_t transfer, colorimetric; };
struct ExtraSamplesDropped { CodecFormat format; std::uint32_t count; };
struct ExtraSamplesOmitted { CodecFormat format; std::uint32_t count; };
}  // namespace warning

using DecodeWarning =
    std::variant<warning::FramesSkipped, warning::PagesSkipped, warning::PartsSkipped,
                 warning::PlacedInDisplayWindow, warning::Truncated, warning::DeepFlattened,
                 warning::ElementsSkipped, warning::TransferIgnored,
                 warning::ExtraSamplesDropped, warning::ExtraSamplesOmitted>;

inline std::uint8_t kind(const DecodeWarning& w) { return std::uint8_t(w.index()); }

struct CodecImage {
  std::vector<std::uint8_t> pixels;
  ImageMetadata metadata;
  std::vector<DecodeWarning> warnings;
  std::optional<std::vector<std::uint8_t>> icc_profile;
  std::optional<Cicp> cicp;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SampleType sample_type = SampleType::U8;
  ColorLayout layout = ColorLayout::Gray;

  // The only way readers build an image: the vector is taken over and must be exactly
  // width x height x channels x sample bytes long.
  static CodecResult<CodecImage> create(std::uint32_t width, std::uint32_t height,
                                        ColorLayout layout, SampleType type,
                                        std::vector<std::uint8_t> pixels);
  static CodecResult<CodecImage> from_u16_samples(std::uint32_t width, std::uint32_t height,
                                                  ColorLayout layout,
                                                  std::span<const std::uint16_t> samples);
  static CodecResult<CodecImage> from_f16_samples(std::uint32_t width, std::uint32_t height,
                                                  ColorLayout layout,
                                                  std::span<const std::uint16_t> samples);
  static CodecResult<CodecImage> from_f32_samples(std::uint32_t width, std::uint32_t height,
                                                  ColorLayout layout,
                                                  std::span<const float> samples);

  // Copies, so the result is aligned whatever the alignment of `pixels`.
  std::optional<std::vector<std::uint16_t>> u16_samples() const;
  std::optional<std::vector<std::uint16_t>> f16_samples() const;
  std::optional<std::vector<float>> f32_samples() const;

  // Turns the image upright for an EXIF orientation (1 or any value outside 2..8: unchanged),
  // resetting the orientation recorded in its EXIF and XMP.
  static CodecResult<CodecImage> apply_orientation(CodecImage image, std::uint16_t orientation);
};

// The pixel kernel of apply_orientation: a new buffer of the same length, pixels of
// `pixel_size` bytes rearranged.
CodecResult<std::vector<std::uint8_t>> orient_pixels(std::span<const std::uint8_t> source,
                                                     std::uint32_t pixel_size,
                                                     std::uint16_t orientation,
                                                     std::uint32_t width, std::uint32_t height,
                                                     std::uint32_t out_width);

}  // namespace tovira_image_codecs
