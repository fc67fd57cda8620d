/*
 * Builds one homography from the sliders by multiplying each active step onto the left of the
 * product so far, so the code order is the order a point meets them.
 */
#include "sandrel/pipeline/geometry/manual_transform.h"

#include <algorithm>
#include <cmath>

#include "sandrel/pipeline/upright/homography.h"

namespace sandrel_pipeline::geometry {
using upright::Mat3;
using upright::mat3_mul;

optics::Homography manual_homography(const sandrel_develop::DevelopSettings& settings) {
  const auto& g = settings.geometry;
  Mat3 m = optics::Homography{}.m;
  if (g.vertical != 0.0 || g.horizontal != 0.0) {
    const double phi = -g.vertical / 200.0;
    const double psi = g.horizontal / 200.0;
    const Mat3 rx{1, 0, 0, 0, std::cos(phi), -std::sin(phi), 0, std::sin(phi), std::cos(phi)};
    const Mat3 ry{std::cos(psi), 0, std::sin(psi), 0, 1, 0, -std::sin(psi), 0, std::cos(psi)};
    m = upright::rotation_homography(mat3_mul(ry, rx), 1.5).m;
  }
  if (g.rotate != 0.0) m = mat3_mul(upright::rotation_z(g.rotate).m, m);
  if (g.aspect != 0.0) {
    // Width and height change inversely, keeping the area: 100 gives o = 1.414, so x shrinks by it
    // and y grows.
    const double o = std::exp2(g.aspect / 200.0);
    m = mat3_mul(Mat3{1.0 / o, 0, 0, 0, o, 0, 0, 0, 1}, m);
  }
  // A scale of 0 becomes 0.1, which keeps the matrix invertible.
  const double s = std::clamp(g.scale / 100.0, 0.1, 10.0);
  if (s != 1.0) m = mat3_mul(Mat3{s, 0, 0, 0, s, 0, 0, 0, 1}, m);
  if (g.offset_x != 0.0 || g.offset_y != 0.0) {
    // An offset of 100 moves by 0.5 units, a quarter of the longer side; positive offset_y moves
    // up.
    m = mat3_mul(Mat3{1, 0, g.offset_x / 200.0, 0, 1, -g.offset_y / 200.0, 0, 0, 1}, m);
  }
  return optics::Homography{m};
}

}  // namespace sandrel_pipeline::geometry
