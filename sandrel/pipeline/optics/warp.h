// The lens and perspective warp of a render: for a point of the corrected photo, the position in
// the source photo it comes from (per colour channel) and the brightness gain that undoes the
// vignetting there. It chains, in this order, the perspective correction, a one-parameter radial
// distortion, the photo's own lens profile (rectilinear warp polynomials and up to three
// higher-order stages, a radial vignette) weighted by the profile sliders, and a per-channel radial
// scale against lateral chromatic aberration.
//
// Positions are oriented-source pixels: pixels of the source after its orientation, (0, 0) at the
// top-left corner of the top-left pixel. Normalised positions are fractions of the oriented width
// and height. A warp is built once per render frame and only read afterwards, so every worker of
// the sample stage shares it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "sandrel/develop/geometry.h"

namespace sandrel_pipeline::optics {

using sandrel_develop::Point;

// A 3x3 projective map in row order (m0..m8) on centred coordinates: the origin at the photo's
// centre, the unit half its longer side, x to the right and y downwards;
// (x', y') = ((m0 x + m1 y + m2) / d, (m3 x + m4 y + m5) / d) with d = m6 x + m7 y + m8.
struct Homography {
  std::array<double, 9> m{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};

  static Homography identity() { return Homography{}; }
  // Exactly the identity, entry by entry (a NaN entry is not).
  bool is_identity() const { return *this == Homography{}; }
  friend bool operator==(const Homography&, const Homography&) = default;
};

enum class LensSource : std::uint8_t { File = 0, Database = 1 };

// The rectilinear warp of a lens profile. Per channel (red, green, blue): kr0..kr3 radial,
// kt0, kt1 tangential.
struct EmbeddedWarp {
  std::array<std::array<double, 6>, 3> planes{};
  // Optical centre, normalised.
  Point center;
  // Normalising radius as a fraction of the longer side.
  double radius = 0.0;
  friend bool operator==(const EmbeddedWarp&, const EmbeddedWarp&) = default;
};

// The radial vignette of a lens profile: gain 1 + k0 r^2 + k1 r^4 + ... + k4 r^10.
struct EmbeddedVignette {
  std::array<double, 5> k{};
  Point center;
  double radius = 0.0;

  // The gain at (x, y) of a w x h image.
  double gain(double x, double y, double w, double h) const;
  friend bool operator==(const EmbeddedVignette&, const EmbeddedVignette&) = default;
};

// A higher-order rectilinear stage. Per channel nineteen numbers: kr0..kr14 the radial
// polynomial in r, kt0, kt1 tangential, r_lo, r_hi the radius range the polynomial is evaluated
// in (used only when r_lo <= r_hi).
struct EmbeddedWarpStage {
  std::array<std::array<double, 19>, 3> planes{};
  Point center;
  double radius = 0.0;
  // The radial polynomial divides the normalised offset instead of multiplying it.
  bool reciprocal = false;
  friend bool operator==(const EmbeddedWarpStage&, const EmbeddedWarpStage&) = default;
};

// A photo's lens profile. The stages apply last slot first.
struct EmbeddedLens {
  std::optional<EmbeddedWarp> warp;
  std::optional<EmbeddedVignette> vignette;
  // Where the profile came from; carried along, not used by the mapping.
  LensSource source = LensSource::File;
  std::array<std::optional<EmbeddedWarpStage>, 3> stages;

  // The profile re-expressed for the image oriented by `orientation` (code 0..7: Normal, FlipH,
  // Rotate180, FlipV, Transpose, Rotate90, Transverse, Rotate270), w x h being the unoriented
  // size. Centres move as points, tangential pairs turn as vectors (kt1 as x, kt0 as y); the
  // rest stays. A code above 7 counts as Normal.
  static EmbeddedLens oriented(const EmbeddedLens& lens, std::uint8_t orientation, double w,
                               double h);

  friend bool operator==(const EmbeddedLens&, const EmbeddedLens&) = default;
};

struct Warp {
  // Oriented source size in pixels.
  double w = 0.0;
  double h = 0.0;
  Homography persp;
  // Inverse of `persp`; the identity when `persp` is.
  Homography persp_inv;
  // Radial distortion over the half diagonal.
  double k1 = 0.0;
  // Vignetting correction at the corners, in stops, and the exponent of its falloff.
  double vig_stops = 0.0;
  double vig_power = 4.0;
  // Radial scale offsets of red, green and blue about the centre (0: none).
  std::array<double, 3> ca{};
  std::optional<EmbeddedLens> lens;
  // Weights (0..2) of the lens distortion and lens vignetting corrections.
  double lens_dist = 0.0;
  double lens_vig = 0.0;

  // The warp that moves nothing, for a w x h oriented source.
  static Warp identity(double w, double h);
  // A warp holding only the photo's lens profile, oriented by `orientation` for a source of
  // src_w x src_h unoriented pixels; everything else is the identity.
  static Warp make(const EmbeddedLens& lens, std::uint8_t orientation, double src_w, double src_h);

  // The perspective step: a transformed point to the corrected point through `persp_inv`;
  // the point itself when `persp` is exactly the identity.
  Point to_corrected(Point t) const;
  // The source position of corrected point (x, y) for one channel (0 red, 1 green, 2 blue). A
  // channel above 2 is a programming error and stops the program.
  Point corrected_to_source(double x, double y, unsigned channel) const;
  // Whether the three channels map to different positions.
  bool per_channel() const;
  // Whether the vignetting gain differs from 1 anywhere.
  bool gain_active() const;

  friend bool operator==(const Warp&, const Warp&) = default;
};

// The vignetting gain at source position s.
double warp_gain(const Warp& warp, Point s);

// The border test of the crop constraint: shrinks the crop about its centre by `shrink` and asks
// whether any point of one step along the crop's four edges maps outside the source.
struct CropFit {
  // Shrink factor, 0..1.
  double shrink = 1.0;
  // From the unit crop square to transformed pixels.
  sandrel_develop::Affine affine{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};
  Warp warp;
  // The channels tested: red, green and blue when the warp maps them differently, else green.
  std::array<unsigned, 3> channels{1, 1, 1};
  std::size_t channel_count = 1;
  // Oriented source size.
  double width = 0.0;
  double height = 0.0;

  // Shrink 1, the channels from the warp, the source size = the warp's.
  static CropFit make(const Warp& warp, const sandrel_develop::Affine& affine);
  // Step 0..48: the points at t = step / 48 along the four edges. A NaN position escapes.
  bool edge_escapes(unsigned step) const;
};

}  // namespace sandrel_pipeline::optics
