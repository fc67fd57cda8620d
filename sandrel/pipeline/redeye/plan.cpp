/*
 * Turns the user's red-eye marks into pupil circles in output pixels. For each mark, plan has
 * locate_pupil sample the stored source inside the marked ellipse and weigh the samples by redness
 * or, for animal eyes, by brightness. The weighted mean gives the centre and the weighted share of
 * samples the radius; plan then applies the sliders and maps the circle to the output. Marks
 * without a clear pupil fall back to the ellipse's own centre.
 */
#include "sandrel/pipeline/redeye/plan.h"

#include <algorithm>
#include <cmath>

#include "base/saturate.h"
#include "sandrel/pipeline/rows.h"

namespace sandrel_pipeline::redeye {
namespace {

// Marks beyond this count are ignored, in the order given.
constexpr std::size_t kMaxEyes = 64;

// A position of the oriented photo back in the stored (unoriented) image.
sandrel_develop::Point unorient(sandrel_develop::Orientation o, double x, double y) {
  using O = sandrel_develop::Orientation;
  switch (o) {
    case O::Normal: return {x, y};
    case O::FlipH: return {1 - x, y};
    case O::Rotate180: return {1 - x, 1 - y};
    case O::FlipV: return {x, 1 - y};
    case O::Transpose: return {y, x};
    case O::Rotate90: return {y, 1 - x};
    case O::Transverse: return {1 - y, 1 - x};
    case O::Rotate270: return {1 - y, x};
  }
  return {x, y};
}

std::size_t index(double v, std::size_t n) {
  // The cap is needed because a mirrored coordinate can be exactly 1, as 1 - x is for x = 0, which
  // would index one past the end. n must be at least 1.
  return std::min(base::saturate_cast<std::size_t>(std::floor(v * static_cast<double>(n))), n - 1);
}

struct Sample {
  double x, y;
  float r, g, b;
};

}  // namespace

Pupil locate_pupil(const sandrel_raster::Rgb32f& source, sandrel_develop::Orientation orientation,
                   double ow, double oh, const sandrel_develop::RedEye& eye) {
  // A radius that is zero, negative or NaN becomes 0.0001, since fmax returns the operand that is
  // a number.
  const double rx = std::fmax(eye.rx, 0.0001);
  const double ry = std::fmax(eye.ry, 0.0001);
  const Pupil fallback{eye.center, 0.5 * std::min(rx, ry)};
  const std::size_t w = source.width, h = source.height;
  if (w == 0 || h == 0 || source.data.size() != 3 * w * h) return fallback;
  const double L = std::isnan(oh) ? ow : std::max(ow, oh);
  std::vector<Sample> samples;
  for (int k = 0; k < 40; ++k) {
    const double v = (k + 0.5) / 40.0 * 2.0 - 1.0;
    // Radii are fractions of the long side and positions fractions of each side, hence L / oh. On
    // a 6000 x 4000 photo, ry = 0.01 spans 0.015 of the height, or 60 pixels.
    const double y = eye.center.y + ry * v * L / oh;
    for (int i = 0; i < 40; ++i) {
      const double u = (i + 0.5) / 40.0 * 2.0 - 1.0;
      if (u * u + v * v > 1.0) continue;
      const double x = eye.center.x + rx * u * L / ow;
      if (!(x >= 0.0 && x < 1.0 && y >= 0.0 && y < 1.0)) continue;
      const auto s = unorient(orientation, x, y);
      const float* px = &source.data[3 * (index(s.y, h) * w + index(s.x, w))];
      samples.push_back({x, y, px[0], px[1], px[2]});
    }
  }
  if (samples.empty()) return fallback;

  std::vector<float> weight(samples.size(), 0.0f);
  if (!eye.pet) {
    for (std::size_t j = 0; j < samples.size(); ++j) {
      const Sample& s = samples[j];
      if (s.r <= 0.001f) continue;
      // Red's lead as a share of the whole colour: (0.6, 0.1, 0.1) gives about 0.625, past the end
      // of the ramp from 0.22 to 0.42.
      const float redness = (s.r - std::max(s.g, s.b)) / (s.r + s.g + s.b + 0.000001f);
      weight[j] = smooth01((redness - 0.22f) / 0.2f);
    }
  } else {
    std::vector<float> luma(samples.size());
    float ymax = 0.0f, ysum = 0.0f;
    for (std::size_t j = 0; j < samples.size(); ++j) {
      luma[j] = luma_2020(samples[j].r, samples[j].g, samples[j].b);
      ymax = j == 0 ? luma[j] : std::max(ymax, luma[j]);
      ysum += luma[j];
    }
    const float ymean = ysum / static_cast<float>(samples.size());
    // Without a peak at least 1.5 times the mean brightness, no glowing pupil stands out from its
    // surroundings.
    if (!(ymax > 0.000001f) || ymax < 1.5f * ymean) return fallback;
    for (std::size_t j = 0; j < samples.size(); ++j) {
      weight[j] = smooth01((luma[j] / ymax - 0.5f) / 0.3f);
    }
  }
  float total = 0.0f;
  double sx = 0.0, sy = 0.0;
  for (std::size_t j = 0; j < samples.size(); ++j) {
    total += weight[j];
    sx += double(weight[j]) * samples[j].x;
    sy += double(weight[j]) * samples[j].y;
  }
  // Needs the weight of three full samples; the negated test also sends a NaN total to the
  // fallback.
  if (!(total >= 3.0f)) return fallback;
  // The circle gets the weighted share of the ellipse's area: with rx = ry = 0.01 and a quarter of
  // the weight, the radius is 0.005.
  return {{sx / total, sy / total}, std::sqrt(ry * rx * total / double(samples.size()))};
}

std::vector<EyeK> plan(const sandrel_raster::Rgb32f& source,
                       std::span<const sandrel_develop::RedEye> eyes,
                       sandrel_develop::Orientation orientation,
                       const sandrel_develop::Affine& a, double scale) {
  // Relies on the numeric order of Orientation: the values from 4 up must be those for which
  // unorient exchanges x and y.
  const bool swap = static_cast<int>(orientation) >= 4;
  const double ow = static_cast<double>(swap ? source.height : source.width);
  const double oh = static_cast<double>(swap ? source.width : source.height);
  std::vector<EyeK> out;
  for (std::size_t n = 0; n < eyes.size() && n < kMaxEyes; ++n) {
    const sandrel_develop::RedEye& e = eyes[n];
    const Pupil p = locate_pupil(source, orientation, ow, oh, e);
    // Sliders that are not numbers count as 0.
    double rho = (std::fmin(std::fmax(e.pupil_size, 0.0), 100.0) / 100.0 + 0.5) * p.radius;
    const double limit = 1.1 * std::max(e.rx, e.ry);
    if (!std::isnan(limit)) rho = std::min(rho, limit);
    EyeK k;
    const double cx = a[0] * p.centre.x + a[2] * p.centre.y + a[4];
    const double cy = a[1] * p.centre.x + a[3] * p.centre.y + a[5];
    k.cx = static_cast<float>(cx);
    k.cy = static_cast<float>(cy);
    const float r_px = static_cast<float>(scale * rho);
    // The floor of half a pixel keeps the divisor in eye_pixel above 0 for tiny pupils.
    k.r = std::max(r_px, 0.5f);
    if (e.pet && e.catchlight) {
      // The offset is in pupil radii along the output axes and skips the affine, so a rotation
      // does not turn it. With a 40 pixel pupil, an x of 0.3 moves the catchlight 12 pixels right,
      // and its radius is 8.8.
      k.catchlight = Catchlight{static_cast<float>(cx + rho * e.catchlight->x * scale),
                                static_cast<float>(cy + rho * e.catchlight->y * scale),
                                std::max(0.22f * r_px, 0.5f)};
    }
    k.darken = static_cast<float>(std::fmin(std::fmax(e.darken, 0.0), 100.0) / 100.0);
    k.pet = e.pet;
    out.push_back(k);
  }
  return out;
}

}  // namespace sandrel_pipeline::redeye
