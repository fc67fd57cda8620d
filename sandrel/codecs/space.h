// The decoded-image record every still-image decode returns -- linear float RGB in the image's
// own primaries, optional straight alpha, the metadata blobs and the colour space the samples
// were decoded under -- together with the transfer curves, the named spaces and the two output
// conversions (linear Rec.2020 floats, 8-bit sRGB) that the loaders take from it. The kind,
// options and error of a decode live here too, since every decode stage shares them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sandrel/color/color.h"
#include "sandrel/raster/image.h"

namespace tovira_cms {
struct Curve;
}

namespace sandrel_codecs {

enum class ImageKind : std::uint8_t {
  Jpeg = 0,
  Png = 1,
  Tiff = 2,
  WebP = 3,
  Avif = 4,
  Heif = 5,
  JpegXl = 6,
  Gif = 7,
  Bmp = 8,
  Psd = 9,
  CameraRawTiff = 10,
  CameraRaw = 11,
};

struct DecodeOptions {
  std::uint64_t max_pixels = 1ull << 30;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fit;  // (width, height) box
};

struct DecodeError {
  struct UnknownFormat {
    friend bool operator==(const UnknownFormat&, const UnknownFormat&) = default;
  };
  struct Unsupported {
    std::string text;
    ImageKind kind;
    friend bool operator==(const Unsupported&, const Unsupported&) = default;
  };
  struct Invalid {
    std::string message;
    ImageKind kind;
    friend bool operator==(const Invalid&, const Invalid&) = default;
  };
  struct TooLarge {
    std::uint64_t width;
    std::uint64_t height;
    ImageKind kind;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };

  std::variant<UnknownFormat, Unsupported, Invalid, TooLarge> value;

  static DecodeError unknown() { return {UnknownFormat{}}; }
  static DecodeError unsupported(std::string t, ImageKind k) { return {Unsupported{std::move(t), k}}; }
  static DecodeError invalid(std::string m, ImageKind k) { return {Invalid{std::move(m), k}}; }
  static DecodeError too_large(std::uint64_t w, std::uint64_t h, ImageKind k) {
    return {TooLarge{w, h, k}};
  }

  // The text of the variant ("unknown format" for the first).
  std::string text() const;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// How encoded values in [0, 1] map to linear light.
struct Transfer {
  enum class Kind : std::uint32_t { Linear = 0, Srgb = 1, Gamma = 2, Rec709 = 3, Parametric = 4, Table = 5 };

  Kind kind = Kind::Linear;
  float exponent = 1.0f;               // Gamma
  std::vector<float> params;           // Parametric: g, a, b, c, d, e, f (1, 3, 4, 5 or 7)
  std::vector<std::uint16_t> table;    // Table: entry / 65535

  static Transfer linear() { return {}; }
  static Transfer srgb() { return {Kind::Srgb, 1.0f, {}, {}}; }
  static Transfer gamma(float g) { return {Kind::Gamma, g, {}, {}}; }
  static Transfer rec709() { return {Kind::Rec709, 1.0f, {}, {}}; }
  static Transfer parametric(std::vector<float> p) { return {Kind::Parametric, 1.0f, std::move(p), {}}; }
  static Transfer sampled(std::vector<std::uint16_t> t) { return {Kind::Table, 1.0f, {}, std::move(t)}; }
  static Transfer from_icc_curve(const tovira_cms::Curve& curve);

  float to_linear(float x) const;
  // Whether the 16-bit table would be the plain ramp i / 65535.
  bool is_identity() const;
  std::vector<float> lut16() const;

  bool operator==(const Transfer& o) const;
};

enum class PrimariesKind : std::int8_t {
  Srgb = 0,
  DisplayP3 = 1,
  AdobeRgb = 2,
  ProPhoto = 3,
  Rec2020 = 4,
  IccMatrix = -1,
};

enum class ColorSource : std::uint8_t {
  Assumed = 0,
  Tags = 1,
  IccCurves = 2,
  IccTransform = 3,
  IccUnusable = 4,
  CmykFormula = 5,
};

// The named space of a kind 0..4.
const sandrel_color::RgbSpace& rgb_space(PrimariesKind kind);
// Bradford(white of the space -> D50) x rgb_to_xyz(space).
sandrel_color::Mat3 d50_matrix(const sandrel_color::RgbSpace& space);

struct ImageColorSpace {
  std::optional<std::array<Transfer, 3>> transfers;
  sandrel_color::Mat3 matrix;  // linear RGB -> XYZ relative to D50
  PrimariesKind primaries = PrimariesKind::Srgb;
  ColorSource source = ColorSource::Assumed;

  // kind must be 0..4; IccMatrix is answered as sRGB.
  static ImageColorSpace named(PrimariesKind kind, ColorSource source);
  friend bool operator==(const ImageColorSpace&, const ImageColorSpace&) = default;
};

PrimariesKind identify_matrix(const sandrel_color::Mat3& m);
sandrel_color::Mat3 matrix_to(const ImageColorSpace& cs, const sandrel_color::RgbSpace& dst);

struct DecodedImage {
  std::vector<float> pixels;  // 3 linear floats per pixel, row-major
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::optional<sandrel_raster::Plane32f> alpha;
  std::optional<std::vector<std::uint8_t>> exif;
  std::optional<std::string> xmp;
  std::optional<std::vector<std::uint8_t>> icc;
  ImageColorSpace color_space;
  std::pair<std::uint32_t, std::uint32_t> size{0, 0};
  std::pair<std::uint32_t, std::uint32_t> source_size{0, 0};
  std::uint16_t orientation = 1;
  bool float_samples = false;
  bool has_alpha = false;
  bool gray = false;
  bool cmyk = false;
  ImageKind format = ImageKind::Jpeg;
  std::uint8_t bits = 8;

  // Linear Rec.2020, alpha composited over white.
  sandrel_raster::Rgb32f to_rec2020() const;
  // 8-bit sRGB with alpha.
  sandrel_raster::Rgba8Image to_srgb8() const;
};

}  // namespace sandrel_codecs
