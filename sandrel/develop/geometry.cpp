/*
 * Computes the crop placement, the 3x3 inverse and the outward-rounded intervals used by the
 * render geometry, and reads points from JSON. CropGeometry::fitted comes before
 * CropGeometry::affine, which takes the rectangle and angle without checking them. The functions
 * share no mutable state, and numeric failure is reported in the result, as an empty optional or a
 * NaN pair.
 */
#include "sandrel/develop/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sandrel_develop {

namespace {

constexpr double kDegToRad = 0.017453292519943295;

// Steps to the next smaller double, so that a rounded bound cannot end up above the exact one.
// Positive infinity steps down to the largest finite double, so overflow has to be caught at the
// other bound.
double next_down_outward(double x) {
  if (std::isnan(x) || x == -std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return -std::numeric_limits<double>::denorm_min();
  return std::nextafter(x, -std::numeric_limits<double>::infinity());
}

double next_up_outward(double x) {
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x == 0.0) return std::numeric_limits<double>::denorm_min();
  return std::nextafter(x, std::numeric_limits<double>::infinity());
}

std::pair<double, double> ordered_or_nan(double lower, double upper) {
  // Comparisons with NaN are false, so a NaN bound also ends in the NaN pair.
  if (lower <= upper && std::isfinite(lower) && std::isfinite(upper)) return {lower, upper};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan, nan};
}

}  // namespace

json_read::Result<Point> Point::deserialize_value(const json_read::Json& value) {
  static constexpr std::array<json_read::Member<Point>, 2> kMembers{
      json_read::member<&Point::x>("x", true), json_read::member<&Point::y>("y", true)};
  return json_read::read_record(value, "struct Point", kMembers);
}

std::optional<std::string> read_into(const json_read::Json& value, Point& out) {
  return json_read::assign(Point::deserialize_value(value), out);
}

std::optional<std::string> read_into(const json_read::Json& value, std::vector<Point>& out) {
  return json_read::read_list(value, out);
}

Affine CropGeometry::affine(const CropGeometry& g, double photo_width, double photo_height,
                            double output_width, double output_height) {
  // An output pixel is scaled and shifted into the straightened frame, then rotated by minus the
  // angle about the photo's centre; m4 and m5 fold the shift and the centre together. With angle
  // 0, photo width 4000, x0 0.25, x1 0.75 and output width 1000, ex is 1000, sx is 2 and m4 is
  // 1000, so column 500 reads photo x 2000. The output sizes must not be zero, as they are
  // divisors.
  const double phi = g.angle * -kDegToRad;
  const double s = std::sin(phi);
  const double c = std::cos(phi);
  const double ex = g.rect.x0 * photo_width;
  const double ey = g.rect.y0 * photo_height;
  const double sx = (g.rect.x1 * photo_width - ex) / output_width;
  const double sy = (g.rect.y1 * photo_height - ey) / output_height;
  const double m4 = c * ex - s * ey + 0.5 * photo_height * s - 0.5 * photo_width * c + 0.5 * photo_width;
  const double m5 = s * ex + c * ey - 0.5 * photo_height * c - 0.5 * photo_width * s + 0.5 * photo_height;
  return {sx * c, sx * s, -sy * s, sy * c, m4, m5};
}

CropGeometry CropGeometry::fitted(const CropGeometry& g, double photo_width, double photo_height) {
  const double angle = std::isfinite(g.angle) ? std::clamp(g.angle, -45.0, 45.0) : 0.0;
  const double theta = angle * kDegToRad;
  const double s = std::sin(theta);
  const double c = std::cos(theta);
  const double lx = g.rect.x0 * photo_width;
  const double ly = g.rect.y0 * photo_height;
  const double rx = g.rect.x1 * photo_width;
  const double ry = g.rect.y1 * photo_height;
  const CropGeometry full{Rect{}, angle};
  // This must precede the clipping: a NaN corner would slip through the overlap test there and end
  // up in the returned rectangle.
  if (!std::isfinite(lx) || !std::isfinite(ly) || !std::isfinite(rx) || !std::isfinite(ry)) return full;

  // Half the size of the box around the rotated photo. At 45 degrees a 4000 x 3000 photo has hx of
  // about 2475, so low_x is about -475 and rectangle coordinates below 0 or above 1 can be valid.
  const double hx = 0.5 * (photo_width * std::fabs(c) + photo_height * std::fabs(s));
  const double hy = 0.5 * (photo_width * std::fabs(s) + photo_height * std::fabs(c));
  const double low_x = photo_width / 2 - hx;
  const double low_y = photo_height / 2 - hy;
  const double high_x = photo_width / 2 + hx;
  const double high_y = photo_height / 2 + hy;
  // A rectangle already inside is returned as given, which spares it the rounding of a trip
  // through pixels.
  if (lx >= low_x && ly >= low_y && rx <= high_x && ry <= high_y && lx <= rx && ly <= ry) {
    return CropGeometry{g.rect, angle};
  }
  const double ax = std::max(lx, low_x);
  const double ay = std::max(ly, low_y);
  const double bx = std::min(rx, high_x);
  const double by = std::min(ry, high_y);
  // Rejecting sizes that are not positive here also protects the reciprocals below.
  if (ax >= bx || by <= ay || photo_width <= 0 || photo_height <= 0) return full;
  const double iw = 1 / photo_width;
  const double ih = 1 / photo_height;
  return CropGeometry{Rect{ax * iw, ay * ih, bx * iw, by * ih}, angle};
}

std::optional<std::array<double, 9>> mat3_inverse(const std::array<double, 9>& m) {
  // k0 to k2 are the first-row cofactors, used for the determinant and again as the first column
  // of the inverse. For the diagonal matrix 2, 4, 1 the determinant is 8 and the inverse diagonal
  // is 0.5, 0.25, 1.
  const double k0 = m[4] * m[8] - m[5] * m[7];
  const double k1 = m[5] * m[6] - m[3] * m[8];
  const double k2 = m[3] * m[7] - m[4] * m[6];
  const double det = k2 * m[2] + (m[1] * k1 + k0 * m[0]);
  // The limit is absolute, so a diagonal of three 1e-101 values is refused although it is not
  // singular.
  if (!std::isfinite(det) || std::fabs(det) < 1e-300) return std::nullopt;
  const double t = 1 / det;
  const std::array<double, 9> r{
      k0 * t, (m[7] * m[2] - m[8] * m[1]) * t, (m[5] * m[1] - m[4] * m[2]) * t,
      k1 * t, (m[8] * m[0] - m[6] * m[2]) * t, (m[2] * m[3] - m[5] * m[0]) * t,
      k2 * t, (m[6] * m[1] - m[7] * m[0]) * t, (m[4] * m[0] - m[3] * m[1]) * t,
  };
  for (double v : r) {
    if (!std::isfinite(v)) return std::nullopt;
  }
  return r;
}

std::pair<double, double> interval_mul(double lo, double hi, double k) {
  const double p = lo * k;
  const double q = hi * k;
  // A negative factor reverses the order of the products, so the bounds swap: (2, 3) times -1
  // gives just below -3 to just above -2. A zero factor on finite bounds gives the tiny interval
  // around zero.
  if (k >= 0) return ordered_or_nan(next_down_outward(p), next_up_outward(q));
  return ordered_or_nan(next_down_outward(q), next_up_outward(p));
}

std::pair<double, double> interval_div(double lo, double hi, double k) {
  const double p = lo / k;
  const double q = hi / k;
  if (k > 0) return ordered_or_nan(next_down_outward(p), next_up_outward(q));
  if (k < 0) return ordered_or_nan(next_down_outward(q), next_up_outward(p));
  // Reached when k is zero or NaN, where no quotient interval exists.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {nan, nan};
}

}  // namespace sandrel_develop
