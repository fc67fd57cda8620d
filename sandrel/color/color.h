// Deterministic colour maths shared by the decoders, the raw developer, the pipelines and the GPU
// render: named RGB spaces and the 3x3 matrices between them, Bradford chromatic adaptation,
// correlated colour temperature and tint on the Planckian locus, the OkLab matrices over linear
// Rec.2020 and the Rec.2020 luminance. Matrix maths runs in doubles; per-pixel users narrow a
// matrix to floats once with Mat3::to_f32. Nothing here fails: degenerate input yields a fixed
// fallback (identity, unit scales) or non-finite numbers, never an error.
#pragma once

#include <array>
#include <string_view>

namespace sandrel_color {

// 3x3 matrix of doubles in row order, applied to column vectors: out = M * v.
struct Mat3 {
  std::array<double, 9> m{};

  static constexpr Mat3 identity() { return Mat3{{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0}}; }

  // The product a * b.
  static Mat3 mul(const Mat3& a, const Mat3& b);

  // The nine values narrowed to float, same order.
  std::array<float, 9> to_f32() const;

  constexpr double at(int row, int col) const { return m[static_cast<std::size_t>(row * 3 + col)]; }
  friend constexpr bool operator==(const Mat3&, const Mat3&) = default;
};

// A CIE xy chromaticity.
struct Chromaticity {
  double x = 0.0;
  double y = 0.0;
};

// A named RGB space given by the chromaticities of its primaries and white point. The statics
// are the spaces the program knows; other code identifies a space by its name text.
struct RgbSpace {
  std::string_view name;
  Chromaticity red;
  Chromaticity green;
  Chromaticity blue;
  Chromaticity white;

  static const RgbSpace SRGB;
  static const RgbSpace REC2020;
  static const RgbSpace DISPLAY_P3;
  static const RgbSpace ADOBE_RGB;
  static const RgbSpace PROPHOTO;
};

inline constexpr RgbSpace RgbSpace::SRGB{
    "sRGB", {0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06}, {0.3127, 0.3290}};
inline constexpr RgbSpace RgbSpace::REC2020{
    "Rec.2020", {0.708, 0.292}, {0.170, 0.797}, {0.131, 0.046}, {0.3127, 0.3290}};
inline constexpr RgbSpace RgbSpace::DISPLAY_P3{
    "Display P3", {0.680, 0.320}, {0.265, 0.690}, {0.150, 0.060}, {0.3127, 0.3290}};
inline constexpr RgbSpace RgbSpace::ADOBE_RGB{
    "Adobe RGB (1998) compatible", {0.64, 0.33}, {0.21, 0.71}, {0.15, 0.06}, {0.3127, 0.3290}};
inline constexpr RgbSpace RgbSpace::PROPHOTO{"ProPhoto RGB",
                                             {0.734699, 0.265301},
                                             {0.159597, 0.840403},
                                             {0.036598, 0.000105},
                                             {0.3457, 0.3585}};

// A point of the CIE 1960 UCS diagram.
struct Uv {
  double u = 0.0;
  double v = 0.0;
};

// Correlated colour temperature in kelvin and tint (positive towards green, 1/3000 of a uv
// distance per unit).
struct CctTint {
  double temperature = 0.0;
  double tint = 0.0;
};

// Adapts XYZ seen under the source white to XYZ under the destination white. Equal whites give
// the exact identity, so conversions between spaces of one white add no rounding.
Mat3 bradford(Chromaticity src_white, Chromaticity dst_white);

// Linear RGB of the space to XYZ, scaled so that the white has Y = 1.
Mat3 rgb_to_xyz(const RgbSpace& space);

// XYZ to linear RGB of the space; the identity when the space is degenerate.
Mat3 xyz_to_rgb(const RgbSpace& space);

// Linear RGB of src to linear RGB of dst, with Bradford adaptation between their whites.
Mat3 rgb_to_rgb(const RgbSpace& src, const RgbSpace& dst);

// The Planckian locus point of a temperature; below 1667 K and above 25000 K the locus is
// continued along a straight chord in mired. Temperatures below 1000 K (and NaN) count as 1000 K.
Uv cct_to_uv(double kelvin);

// Temperature (1000 K .. 50000 K) and tint of a chromaticity relative to the Planckian locus.
CctTint xy_to_cct(double x, double y);

// Luminance of linear Rec.2020; the GPU kernels use the same weights.
inline float luminance_2020(float r, float g, float b) {
  return 0.2627f * r + 0.6780f * g + 0.0593f * b;
}

// The OkLab matrices over linear Rec.2020, floats in row order. Lab = to_lab * cbrt(to_lms * rgb)
// with a sign-preserving cube root; rgb = from_lms * (from_lab * Lab)^3 per component.
struct OklabMatrices {
  std::array<float, 9> to_lms{};
  std::array<float, 9> from_lms{};
  std::array<float, 9> to_lab{};
  std::array<float, 9> from_lab{};
};

// The process-wide OkLab matrices, built on first use (safe from any thread).
const OklabMatrices& oklab_matrices();

}  // namespace sandrel_color
