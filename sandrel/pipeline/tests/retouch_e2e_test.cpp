// Synthetic photos rendered whole through the CPU render with the geometry, local and retouching
// operators engaged, each checked for the visible effect it promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/render.h"
#include "sandrel/pipeline/upright/analysis.h"
#include "sandrel/pipeline/upright/homography.h"

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;
using sandrel_raster::Plane32f;
using sandrel_raster::Rgb32f;
namespace shape = sandrel_develop::shape;

// The buffer is interleaved, so pixel i owns the floats 3i to 3i + 2; paint relies on the same
// layout.
Rgb32f flat(std::size_t w, std::size_t h, std::array<float, 3> rgb) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t i = 0; i < w * h; ++i) {
    for (std::size_t c = 0; c < 3; ++c) img.data[3 * i + c] = rgb[c];
  }
  return img;
}

// There is no bounds check: x must stay below the width, since a larger x would land in the next
// row, and y below the height.
void paint(Rgb32f& img, std::size_t x, std::size_t y, std::array<float, 3> rgb) {
  for (std::size_t c = 0; c < 3; ++c) img.data[3 * (y * img.width + x) + c] = rgb[c];
}

// A mid-grey photo with texture at several scales: fine checks, blobs and bars.
Rgb32f textured(std::size_t w, std::size_t h) {
  Rgb32f img = flat(w, h, {0.18f, 0.18f, 0.18f});
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      // Integer division makes cells of 2 x 2 pixels here and of 9 x 7 on the next line. The red
      // value v then runs from 0.18 - 0.03 - 0.04 = 0.11 to 0.18 + 0.03 + 0.06 = 0.27, so it stays
      // positive.
      const float fine = ((x / 2 + y / 2) % 2 == 0) ? 0.03f : -0.03f;
      const float coarse = ((x / 9 + y / 7) % 2 == 0) ? 0.06f : -0.04f;
      const float v = 0.18f + fine + coarse;
      paint(img, x, y, {v, v * 0.95f, v * 0.9f});
    }
  }
  return img;
}

// A width or height of 0 stands for the photo's own size, which lets a test compare photo and
// picture pixel by pixel. Only the upright test asks for a smaller picture.
RenderOutput draw(const Rgb32f& img, const DevelopSettings& s, std::uint64_t w = 0, std::uint64_t h = 0) {
  RenderRequest r;
  r.width = w != 0 ? w : img.width;
  r.height = h != 0 ? h : img.height;
  r.apply_crop = true;
  r.full_quality = true;
  return render(img, {}, s, r);
}

// The picture has four bytes a pixel where the photo has three floats, hence the factor 4; c must
// be 0, 1 or 2 for red, green or blue.
int byte(const RenderOutput& o, std::size_t x, std::size_t y, std::size_t c) {
  return o.picture.data[4 * (y * o.picture.width + x) + c];
}

// Mean distance of the green byte from its 7 x 7 neighbourhood mean, over the interior.
double local_contrast(const RenderOutput& o) {
  const std::size_t w = o.picture.width, h = o.picture.height;
  double sum = 0.0;
  std::size_t n = 0;
  // The border of 8 pixels is wider than the 3 the window needs, so no window leaves the picture.
  // A side of 16 pixels or fewer would leave n at 0 and make the result NaN.
  for (std::size_t y = 8; y + 8 < h; ++y) {
    for (std::size_t x = 8; x + 8 < w; ++x) {
      double mean = 0.0;
      for (int dy = -3; dy <= 3; ++dy) {
        // A negative dx or dy wraps in the unsigned addition and still gives the right index,
        // because x and y are at least 8.
        for (int dx = -3; dx <= 3; ++dx) mean += byte(o, x + dx, y + dy, 1);
      }
      sum += std::fabs(byte(o, x, y, 1) - mean / 49.0);
      ++n;
    }
  }
  return sum / static_cast<double>(n);
}

// A grid of dark lines on the render's outside grey, seen by a camera pitched by `degrees`: the
// verticals converge, the horizontals stay level.
Rgb32f pitched_grid(std::size_t w, std::size_t h, double degrees) {
  Rgb32f img = flat(w, h, {0.55f, 0.55f, 0.55f});
  const double t = degrees * std::numbers::pi / 180.0;
  const upright::Mat3 rx{1.0, 0.0, 0.0, 0.0, std::cos(t), -std::sin(t), 0.0, std::sin(t), std::cos(t)};
  const optics::Homography hm = upright::rotation_homography(rx, 1.5);
  // Coordinates are centred and measured in halves of the longer side. At 1024 x 768 the first
  // pixel has u = (0.5 - 512) / 512 = -0.999 and v = (0.5 - 384) / 512 = -0.749.
  const double half = static_cast<double>(std::max(w, h)) / 2.0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const double u = (static_cast<double>(x) + 0.5 - w / 2.0) / half;
      const double v = (static_cast<double>(y) + 0.5 - h / 2.0) / half;
      const auto& m = hm.m;
      const double d = m[6] * u + m[7] * v + m[8];
      // Each picture pixel is mapped onto the flat grid and asks whether a line passes there, so
      // the drawn lines have no holes. The division by d is what makes them converge.
      const double sx = (m[0] * u + m[1] * v + m[2]) / d, sy = (m[3] * u + m[4] * v + m[5]) / d;
      const auto near_line = [](double s) {
        // k is the signed distance to the nearest multiple of 0.25, in grid steps. For s = 0.253
        // it is 0.012, or 0.003 after scaling back, which is under 0.005 and therefore on a line.
        const double k = s / 0.25 - std::round(s / 0.25);
        return std::fabs(k) * 0.25 < 0.005;
      };
      if (near_line(sx) || near_line(sy)) paint(img, x, y, {0.04f, 0.04f, 0.04f});
    }
  }
  return img;
}

// The angles from the vertical, in degrees, of the long vertical lines found in the picture.
std::vector<double> vertical_angles(const RenderOutput& o) {
  Plane32f plane{std::vector<float>(o.picture.width * o.picture.height), o.picture.width, o.picture.height};
  for (std::size_t i = 0; i < plane.data.size(); ++i) plane.data[i] = o.picture.data[4 * i + 1] / 255.0f;
  // The lines are measured with the same detector and merging that the correction uses, so broken
  // pieces of one line count once and lengths are in halves of the longer side.
  const upright::UprightAnalysis a = upright::analyse_segments(upright::detect_segments(plane));
  std::vector<double> out;
  for (const upright::LineSegment& l : a.vertical_lines) {
    // In a picture 512 pixels wide, 0.3 is about 77 pixels; shorter pieces are dropped because
    // their angle is too uncertain to judge.
    if (l.length() < 0.3) continue;
    // The absolute differences make a lean to the left and one to the right count alike: 0.05
    // across over 1 down is 2.9 degrees either way.
    out.push_back(std::atan2(std::fabs(l.x2 - l.x1), std::fabs(l.y2 - l.y1)) * 180.0 / std::numbers::pi);
  }
  return out;
}

TEST(sandrel_retouch_e2e, UprightAutoStraightensAPitchedGrid) {
  // The analysis looks at the photo at 1024 pixels: a photo of that size keeps the lines crisp.
  const Rgb32f img = pitched_grid(1024, 768, 9.0);
  DevelopSettings off;
  const RenderOutput plain = draw(img, off, 512, 384);
  const std::vector<double> before = vertical_angles(plain);
  ASSERT_GE(before.size(), 3u);
  // Proves that the uncorrected picture really leans, since otherwise the limit of 0.5 degrees
  // below would show nothing about the correction.
  EXPECT_GT(*std::max_element(before.begin(), before.end()), 2.0);

  DevelopSettings s;
  s.geometry.upright = sandrel_develop::UprightMode::Auto;
  const RenderOutput fixed = draw(img, s, 512, 384);
  const std::vector<double> after = vertical_angles(fixed);
  ASSERT_GE(after.size(), 3u);
  for (const double a : after) EXPECT_LT(a, 0.5);
}

TEST(sandrel_retouch_e2e, RadialMaskOfOneStopMatchesTheGlobalStop) {
  const Rgb32f img = textured(160, 120);
  DevelopSettings plain_s;
  DevelopSettings global = plain_s;
  global.light.exposure = 1.0;
  DevelopSettings local = plain_s;
  sandrel_develop::Mask m;
  m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                          sandrel_develop::MaskShape{shape::Radial{{0.5, 0.5}, 0.3, 0.3, 0.0, 20.0, false}}});
  // The same one stop as in `global`, so where the mask is fully on both renders must agree.
  m.adjust.exposure = 1.0;
  local.masks = {m};
  const RenderOutput plain = draw(img, plain_s);
  const RenderOutput all = draw(img, global);
  const RenderOutput masked = draw(img, local);
  // A block of 16 x 16 pixels around (80, 60), the mask's centre, where the local stop must equal
  // the global one. A difference of one level is left for rounding.
  for (std::size_t y = 52; y < 68; ++y) {
    for (std::size_t x = 72; x < 88; ++x) {
      for (std::size_t c = 0; c < 3; ++c) ASSERT_NEAR(byte(masked, x, y, c), byte(all, x, y, c), 1) << x << ", " << y;
    }
  }
  // The four corners, two pixels in, lie outside the ellipse and must look as if there were no
  // mask.
  for (const auto& [x, y] : {std::pair<std::size_t, std::size_t>{2, 2}, {157, 2}, {2, 117}, {157, 117}}) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(byte(masked, x, y, c), byte(plain, x, y, c), 1) << x << ", " << y;
  }
}

TEST(sandrel_retouch_e2e, TextureClarityAndDehazeMoveLocalContrast) {
  const Rgb32f img = textured(192, 128);
  const RenderOutput plain = draw(img, DevelopSettings{});
  const double base = local_contrast(plain);
  // Each call starts from default settings and moves one slider, so no effect can hide behind
  // another.
  const auto with = [&](int which, double amount) {
    DevelopSettings s;
    if (which == 0) s.effects.texture = amount;
    if (which == 1) s.effects.clarity = amount;
    if (which == 2) s.effects.dehaze = amount;
    return s;
  };
  // Both directions are checked strictly against the neutral render, so a slider that does nothing
  // fails, as does one that acts the same way for either sign.
  for (int which = 0; which < 3; ++which) {
    const RenderOutput up = draw(img, with(which, 60.0));
    const RenderOutput down = draw(img, with(which, -60.0));
    EXPECT_GT(local_contrast(up), base) << which;
    EXPECT_LT(local_contrast(down), base) << which;
  }
}

TEST(sandrel_retouch_e2e, DehazeLowersAVeiledDarkChannel) {
  Rgb32f img = textured(128, 96);
  // The veil halves the contrast and lifts the blacks: red values of 0.11 to 0.27 become 0.405 to
  // 0.485.
  for (float& v : img.data) v = 0.5f * v + 0.35f;
  DevelopSettings s;
  const RenderOutput plain = draw(img, s);
  s.effects.dehaze = 70.0;
  const RenderOutput clear = draw(img, s);
  const auto dark = [](const RenderOutput& o) {
    double sum = 0.0;
    for (std::size_t i = 0; i < o.picture.width * o.picture.height; ++i) {
      // Takes the lowest of the three colour bytes, leaving out the fourth byte of the pixel,
      // which is no colour.
      sum += std::min({o.picture.data[4 * i], o.picture.data[4 * i + 1], o.picture.data[4 * i + 2]});
    }
    return sum / static_cast<double>(o.picture.width * o.picture.height);
  };
  // The mean has to fall by more than 5 levels, so that rounding alone cannot pass.
  EXPECT_LT(dark(clear), dark(plain) - 5.0);
}

TEST(sandrel_retouch_e2e, HealSpotTakesTheSurroundingsLevel) {
  Rgb32f img = flat(128, 96, {0.3f, 0.3f, 0.3f});
  // The blemish is a dark square of 8 x 8 pixels centred on (64, 48), the very point the spot is
  // placed on.
  for (std::size_t y = 44; y < 52; ++y) {
    for (std::size_t x = 60; x < 68; ++x) paint(img, x, y, {0.02f, 0.02f, 0.02f});
  }
  DevelopSettings s;
  const RenderOutput plain = draw(img, s);
  sandrel_develop::Spot spot;
  spot.mode = sandrel_develop::SpotMode::Heal;
  spot.points = {{64.0 / 128.0, 48.0 / 96.0}};
  spot.size = 0.06;
  // The shift is sideways only and takes the source off the dark square onto plain grey; a source
  // that still touched the square would carry dark pixels back in.
  spot.source_offset = sandrel_develop::Point{0.25, 0.0};
  s.spots = {spot};
  const RenderOutput healed = draw(img, s);
  // The blemish must first be visible in the plain render, over 40 levels darker than the grey, or
  // the healed comparison would prove nothing.
  EXPECT_LT(byte(plain, 64, 48, 1), byte(plain, 10, 10, 1) - 40);
  EXPECT_NEAR(byte(healed, 64, 48, 1), byte(healed, 10, 10, 1), 3);
}

TEST(sandrel_retouch_e2e, RedPupilTurnsNeutral) {
  Rgb32f img = flat(128, 96, {0.25f, 0.22f, 0.2f});
  for (std::size_t y = 40; y < 56; ++y) {
    for (std::size_t x = 56; x < 72; ++x) {
      // Distances are taken from pixel centres, hence the 0.5. The loops only bound the search;
      // the painted pupil is a disc of radius 5 around (64, 48).
      const double d = std::hypot(x + 0.5 - 64.0, y + 0.5 - 48.0);
      if (d < 5.0) paint(img, x, y, {0.6f, 0.04f, 0.05f});
    }
  }
  DevelopSettings s;
  const RenderOutput plain = draw(img, s);
  sandrel_develop::RedEye eye;
  eye.center = {0.5, 0.5};
  eye.rx = eye.ry = 0.06;
  eye.pupil_size = 50.0;
  eye.darken = 50.0;
  s.red_eye = {eye};
  const RenderOutput fixed = draw(img, s);
  // Red must lead green by more than 60 levels before the correction, so the neutral result cannot
  // come from a pupil that was never red.
  EXPECT_GT(byte(plain, 64, 48, 0) - byte(plain, 64, 48, 1), 60);
  EXPECT_LE(std::abs(byte(fixed, 64, 48, 0) - byte(fixed, 64, 48, 1)), 6);
  EXPECT_LE(std::abs(byte(fixed, 64, 48, 0) - byte(fixed, 64, 48, 2)), 6);
}

TEST(sandrel_retouch_e2e, LensBlurSoftensOutsideTheFocusEllipse) {
  Rgb32f img = flat(192, 128, {0.1f, 0.1f, 0.1f});
  for (std::size_t y = 0; y < 128; ++y) {
    for (std::size_t x = 0; x < 192; ++x) {
      // Stripes four pixels wide repeat every eight, which gives a hard step at each multiple of
      // four.
      if ((x / 4) % 2 == 1) paint(img, x, y, {0.7f, 0.7f, 0.7f});
    }
  }
  DevelopSettings s;
  const RenderOutput plain = draw(img, s);
  s.lens_blur.enabled = true;
  s.lens_blur.amount = 100.0;
  s.lens_blur.shape = sandrel_develop::FocusShape::Round;
  s.lens_blur.area = sandrel_develop::FocusArea{{0.5, 0.5}, 0.15, 0.15};
  const RenderOutput blurred = draw(img, s);
  // Sums the green steps between neighbours over 24 pixels, which cross six stripe edges. Blur
  // spreads the edges into each other and lowers the sum; the row is read up to x0 + 24.
  const auto edges = [](const RenderOutput& o, std::size_t x0, std::size_t y) {
    int e = 0;
    for (std::size_t x = x0; x < x0 + 24; ++x) e += std::abs(byte(o, x + 1, y, 1) - byte(o, x, y, 1));
    return e;
  };
  // Pixels 84 to 108 of row 64 surround the focus centre at (96, 64) and may lose or gain a tenth
  // at most, while the next check takes a stretch near the top left corner.
  EXPECT_NEAR(edges(blurred, 84, 64), edges(plain, 84, 64), edges(plain, 84, 64) / 10);
  EXPECT_LT(edges(blurred, 4, 6), edges(plain, 4, 6) / 3);
}

}  // namespace
}  // namespace sandrel_pipeline
