// The upright correction's homographies: rotations of an assumed pinhole camera turned into
// projective maps of the photo, the level angle of a photo's lines, the per-mode choice among
// them and the homography of the user's guides. All act on centred coordinates (origin at the
// oriented photo's centre, unit half its longer side, y downwards).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/pipeline/upright/analysis.h"

namespace sandrel_pipeline::upright {

using optics::Homography;
// A 3x3 matrix in row order.
using Mat3 = std::array<double, 9>;

Mat3 mat3_mul(const Mat3& a, const Mat3& b);

// The in-plane rotation by a degrees.
Homography rotation_z(double degrees);
// K R K^-1 with K = diag(f, f, 1), moved so that the photo's centre stays put and scaled to
// unit area at the centre.
Homography rotation_homography(const Mat3& r, double focal);
// The smallest rotation turning the direction of vanishing point v into the camera's vertical.
Mat3 rotation_to_vertical(const Vec3& v);

struct TwoPointRotation {
  Mat3 r;
  double focal;
};
// The rotation that makes the vertical family vertical and the horizontal one horizontal, with
// the focal length the two points imply when it is plausible (else 1.5).
TwoPointRotation two_point_rotation(const Vec3& vertical, const Vec3& horizontal);

// The rotation in degrees that levels the photo, from the weighted median tilt of its horizontal
// lines (or of its vertical lines when those are more than twice as long in total); none when
// the lines do not agree.
std::optional<double> level_angle(std::span<const LineSegment> vertical,
                                  std::span<const LineSegment> horizontal);

// The "auto" choice with its limits; none when no correction qualifies.
std::optional<Homography> auto_homography(const UprightAnalysis& analysis);
// The correction of one mode from an analysis; the identity for off and guided and whenever the
// mode finds nothing.
Homography mode_homography(sandrel_develop::UprightMode mode, const UprightAnalysis& analysis);
// The homography of up to four guides in centred coordinates.
Homography guided_homography(std::span<const LineSegment> guides);
// The upright homography a frame of a w x h oriented photo applies: the guides' in guided mode,
// the stored transform in the analysing modes, else the identity. Never analyses the photo.
Homography frame_homography(const sandrel_develop::DevelopSettings& settings, double w, double h);

}  // namespace sandrel_pipeline::upright
