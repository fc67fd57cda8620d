// tovira/raw/jxl.h -- JPEG XL compressed strips and tiles (TIFF compression 52546). A tile is
// opened with libjxl, what the codestream declares is checked against what the directory
// promises, and a colour plan says how rendered values become raw samples again: tiles not
// coded in XYB keep their stored values; XYB-coded (lossy) tiles are rendered as linear sRGB and
// converted back into the encoding they declare, and encodings that cannot be reproduced are
// refused. The decoder counts its memory against an allowance derived from the tile size.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "tovira/raw/error.h"

namespace tovira_raw::jxl {

using Mat3 = std::array<std::array<double, 3>, 3>;
using Chromaticity = std::array<double, 2>;  // x, y

enum class TransferCurve { Linear, Srgb, Bt709, Gamma };

struct JxlColourPlan {
  enum class Mode { AsStored, SrgbPrimaries, Matrix } mode = Mode::AsStored;
  std::array<std::array<float, 3>, 3> matrix{};  // rows produce the outputs from linear sRGB
  TransferCurve curve = TransferCurve::Linear;
  float exponent = 1.0f;  // of the Gamma curve
};

// A colour encoding as a codestream declares it.
struct DeclaredEncoding {
  bool icc = false;  // an ICC profile rather than an enumerated encoding
  enum class Space { Rgb, Grey, Other } space = Space::Rgb;
  bool white_d65 = true;
  enum class Primaries { Srgb, Bt2020, P3, Custom } primaries = Primaries::Srgb;
  std::array<Chromaticity, 3> custom{};  // red, green, blue when Custom
  enum class Transfer { Bt709, Unknown, Linear, Srgb, Pq, Dci, Hlg, Gamma } transfer =
      Transfer::Srgb;
  double gamma = 0.0;  // the encoding exponent (linear to encoded) when Transfer is Gamma
};

// The plan of a tile, or the reason it is refused ("lossy JPEG XL tile with <reason>").
std::variant<JxlColourPlan, std::string_view> colour_plan(bool xyb, const DeclaredEncoding& encoding,
                                                          double intensity_target,
                                                          std::uint32_t planes);

// n output values (n <= 3) from one rendered pixel.
std::array<float, 3> convert_pixel(const JxlColourPlan& plan, std::span<const float> pixel,
                                   std::size_t n);

// RGB to XYZ for the primaries and the D65 white point.
Mat3 rgb_to_xyz(const std::array<Chromaticity, 3>& primaries);
Mat3 mat3_inverse(const Mat3& m);
Mat3 mat3_mul(const Mat3& a, const Mat3& b);

struct TileGeometry {
  std::uint32_t width = 0, height = 0;        // the chunk's full size
  std::uint32_t in_width = 0, in_height = 0;  // its part inside the image
  std::uint32_t samples_per_pixel = 1;
  std::uint32_t bits = 16;
  bool floating = false;
};

struct Rendered {
  std::uint32_t width = 0, height = 0, channels = 0;
  std::vector<float> values;  // interleaved
};

class JxlTile {
 public:
  JxlTile();
  ~JxlTile();
  JxlTile(JxlTile&&) noexcept;
  JxlTile& operator=(JxlTile&&) noexcept;

  float scale() const;
  const JxlColourPlan& plan() const;
  // Renders keyframe 0.
  RawResult<Rendered> render();

  struct State;
  std::unique_ptr<State> state;
};

RawResult<JxlTile> open_tile(std::span<const std::uint8_t> bytes, const TileGeometry& geometry);

// open_tile's checks alone.
RawResult<void> probe_tile(std::span<const std::uint8_t> bytes, const TileGeometry& geometry);

// The bits per sample an integer codestream declares in its header; none for a float stream or
// a header that does not read.
std::optional<std::uint32_t> integer_bits(std::span<const std::uint8_t> bytes);

}  // namespace tovira_raw::jxl
