// Colour maths for the develop engines and for this library's own profile builders: 3x3
// matrices with a guarded inverse, Bradford chromatic adaptation, RGB spaces given by the
// chromaticities of their primaries, white balance as an RGB matrix, correlated colour
// temperature and tint, the OkLab LMS matrices of an RGB space and the resampling and
// composition of curve tables. Nothing here fails or keeps state: bad input gives an absent
// result or a documented fallback (identity matrix, 6500 K and tint 0). These constants are
// deliberately this library's own and are not shared with sandrel_color.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tovira_cms {

using Vec3 = std::array<double, 3>;

// Nine doubles in row order, acting on column vectors (out = M * v).
struct Mat3 {
  std::array<double, 9> m{};

  static constexpr Mat3 identity() { return Mat3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }
  static constexpr Mat3 diagonal(double a, double b, double c) {
    return Mat3{{a, 0, 0, 0, b, 0, 0, 0, c}};
  }

  // a * b.
  static Mat3 mul(const Mat3& a, const Mat3& b);
  // None for NaN elements, an all-zero or infinite matrix, a determinant of the matrix scaled
  // to a largest element of 1 at or below 1e-12, or a non-finite result.
  std::optional<Mat3> inverse() const;
  Vec3 apply(const Vec3& v) const;

  constexpr double at(int row, int col) const { return m[static_cast<std::size_t>(row * 3 + col)]; }
  friend constexpr bool operator==(const Mat3&, const Mat3&) = default;
};

// Red x, red y, green x, green y, blue x, blue y, white x, white y.
struct Primaries {
  std::array<double, 8> xy{};
};

inline constexpr Vec3 kD50{0.9642, 1.0, 0.8249};
inline constexpr Vec3 kD65{0.9504559270516716, 1.0, 1.0890577507598784};

// The XYZ at unit luminance of a chromaticity, or none when it is unusable (y not positive
// and finite, x not finite, or a non-finite X or Z).
std::optional<Vec3> xy_to_xyz(double x, double y);

// Bradford adaptation from one white (XYZ) to another; unchecked.
Mat3 bradford_matrix(const Vec3& source_white, const Vec3& destination_white);
// The same with every cone response required positive and finite and a finite result.
std::optional<Mat3> adaptation_matrix(const Vec3& source_white, const Vec3& destination_white);

// Linear RGB to XYZ with the white at Y = 1; the identity when the primaries are unusable.
Mat3 rgb_to_xyz_matrix(const Primaries& p);
Mat3 rgb_to_rgb_matrix(const Primaries& source, const Primaries& destination);
// Linear RGB of p recorded under the illuminant (white_x, white_y) to the RGB the same colours
// have under p's own white.
Mat3 white_balance_matrix(const Primaries& p, double white_x, double white_y);
// XYZ seen under the white (white_x, white_y) to linear RGB of p: a Bradford adaptation to p's
// white, then XYZ to RGB. An unusable white adapts with the identity, as does a matrix of p
// that cannot be inverted.
Mat3 xyz_to_rgb_matrix_at(const Primaries& p, double white_x, double white_y);
// (forward, inverse) between linear RGB of p and OkLab LMS.
std::optional<std::pair<Mat3, Mat3>> rgb_to_oklab_lms(const Primaries& p);

struct OklabMatrices {
  std::array<float, 9> forward{};
  std::array<float, 9> inverse{};

  // Never fails: without a usable result, M1 itself (input treated as D65 XYZ) and its inverse.
  static OklabMatrices for_space(const Primaries& p);
};

struct Uv {
  double u = 0.0;
  double v = 0.0;
};
struct Xy {
  double x = 0.0;
  double y = 0.0;
};
struct TempTint {
  double temperature = 0.0;
  double tint = 0.0;
};

// The Planckian locus in CIE 1960 coordinates, extrapolated in mired outside 1667..25000 K.
Uv cct_to_uv(double temperature);
// Tint is 1/3000 of a uv distance along the locus normal that points to larger v.
Xy temp_tint_to_xy(double temperature, double tint);
TempTint xy_to_temp_tint(double x, double y);

namespace curve {

// The table resampled to clamp(count, 2, 65536) samples; an empty table is the identity.
std::vector<float> resample(std::span<const float> table, std::size_t count);
// outer(inner(x)) at clamp(count, 2, 65536) samples; inner values are clamped to [0, 1].
std::vector<float> compose(std::span<const float> outer, std::span<const float> inner,
                           std::size_t count);

}  // namespace curve

}  // namespace tovira_cms
