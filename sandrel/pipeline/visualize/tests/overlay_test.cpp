/*
 * Checks the pictures that the views paint over a finished 8-bit render, and which masks a mask
 * view may show. Most tests build a tiny picture, describe the view with view(), pass planes or
 * colours through OverlayInputs and compare whole pixels after overlay has rewritten the picture
 * in place. hdr_rows and mask_union are also called directly, and viewed_masks is tested against
 * the render's own cost bound. Expected bytes are worked out by hand or with the same weights, so
 * a change of rounding or of a weight shows up here.
 */
#include "sandrel/pipeline/visualize/overlay.h"

#include <gtest/gtest.h>

#include <cmath>

#include "sandrel/color/color.h"
#include "sandrel/pipeline/masks/cost.h"

namespace sandrel_pipeline::visualize {
namespace {

using Px = std::array<std::uint8_t, 4>;

// The pixel count has to be a multiple of a width above 0: the height is a whole-number division,
// so 5 pixels at width 2 would give height 2 and leave 4 stray bytes in data.
PackedRgba8 picture_of(std::initializer_list<Px> pixels, std::uint64_t width) {
  PackedRgba8 p;
  p.width = width;
  p.height = pixels.size() / width;
  for (const Px& px : pixels) p.data.insert(p.data.end(), px.begin(), px.end());
  return p;
}

Px pixel(const PackedRgba8& p, std::size_t i) {
  return {p.data[i * 4], p.data[i * 4 + 1], p.data[i * 4 + 2], p.data[i * 4 + 3]};
}

// What params mean depends on the kind: the mask views read colour, strength and mode from the
// five bytes, while kinds 1 and 2 are given just the first. Those left out are 0.
Visualize view(std::uint8_t kind, std::array<std::uint8_t, 5> params = {}) {
  Visualize v;
  v.kind = kind;
  v.params = params;
  return v;
}

Plane32f plane_of(std::vector<float> values, std::uint64_t width) {
  Plane32f p;
  p.width = width;
  // The height has to be taken before values is moved from, as its size can't be relied on
  // afterwards.
  p.height = values.size() / width;
  p.data = std::move(values);
  return p;
}

TEST(Overlay, ClipViewsAndLuminance) {
  struct Case {
    std::uint8_t kind;
    Px in, out;
  };
  // Kind 11 gives red when a channel is at 255, even if another is at 0, blue when one is at 0 and
  // none at 255, and otherwise leaves the pixel. Kind 6 turns channels above 0 to 255, and kind 7
  // turns those below 255 to 0. Kind 8 is luminance: 0.2126 * 255 = 54.2, so pure red becomes 54.
  // Kinds 0 and 5 paint nothing.
  for (const Case& c : {Case{11, {255, 0, 40, 255}, {255, 0, 0, 255}},
                        Case{11, {10, 0, 40, 255}, {0, 0, 255, 255}},
                        Case{11, {10, 20, 40, 255}, {10, 20, 40, 255}},
                        Case{6, {0, 12, 255, 255}, {0, 255, 255, 255}},
                        Case{7, {0, 12, 255, 255}, {0, 0, 255, 255}},
                        Case{8, {100, 100, 100, 255}, {100, 100, 100, 255}},
                        Case{8, {255, 0, 0, 255}, {54, 54, 54, 255}},
                        Case{0, {1, 2, 3, 255}, {1, 2, 3, 255}},
                        Case{5, {1, 2, 3, 255}, {1, 2, 3, 255}}}) {
    PackedRgba8 p = picture_of({c.in}, 1);
    overlay(p, view(c.kind), {});
    EXPECT_EQ(pixel(p, 0), c.out) << int(c.kind);
  }
}

TEST(Overlay, PlanesInGreyOnlyAtThePicturesSize) {
  PackedRgba8 p = picture_of({{9, 9, 9, 255}, {9, 9, 9, 255}}, 2);
  const Plane32f detail = plane_of({-0.4f, 0.4f}, 2);
  OverlayInputs in;
  in.plane = &detail;
  // Detail runs from black at -0.4 to white at 0.4, while the mask view below shows the same plane
  // as value * 255: 0.4 becomes 102.
  overlay(p, view(9), in);
  EXPECT_EQ(pixel(p, 0), (Px{0, 0, 0, 255}));
  EXPECT_EQ(pixel(p, 1), (Px{255, 255, 255, 255}));
  overlay(p, view(10), in);
  EXPECT_EQ(pixel(p, 1), (Px{102, 102, 102, 255}));

  const PackedRgba8 before = p;
  const Plane32f wrong = plane_of({0.5f, 0.5f, 0.5f}, 3);
  in.plane = &wrong;
  // Full-strength red would be plain to see on the grey pixels, so equality shows that a plane 3
  // wide is not stretched or cropped onto a picture 2 wide.
  for (std::uint8_t kind : {3, 9, 10, 12}) {
    overlay(p, view(kind, {255, 0, 0, 100, 0}), in);
    EXPECT_EQ(p, before) << int(kind);
  }
  in.plane = nullptr;
  overlay(p, view(3, {255, 0, 0, 100, 0}), in);
  EXPECT_EQ(p, before);
}

TEST(Overlay, MaskModes) {
  const Plane32f half = plane_of({0.5f}, 1);
  struct Case {
    std::uint8_t mode, opacity;
    Px out;
  };
  // Photo (100, 50, 200), colour (250, 0, 0), mask 0.5.
  const float y = 0.2126f * 100 + 0.7152f * 50 + 0.0722f * 200;
  // The weight is mask times strength. Mode 0 mixes towards the colour: at strength 50 the weight
  // is 0.25 and red becomes 100 + 150 * 0.25 = 137.5, rounded up to 138. Mode 1 does the same over
  // the photo's luminance, mode 2 mixes towards black, mode 3 towards white, and mode 4 shows the
  // mask alone: 127.5 becomes 128.
  for (const Case& c : {Case{0, 100, {175, 25, 100, 255}},
                        Case{0, 200, {175, 25, 100, 255}},  // strength past 100 counts as 100
                        Case{0, 50, {138, 38, 150, 255}},
                        Case{1, 100,
                             {static_cast<std::uint8_t>(std::round(y + (250 - y) * 0.5f)),
                              static_cast<std::uint8_t>(std::round(y * 0.5f)),
                              static_cast<std::uint8_t>(std::round(y * 0.5f)), 255}},
                        Case{2, 100, {50, 25, 100, 255}},
                        Case{3, 100, {178, 153, 228, 255}},
                        Case{4, 100, {128, 128, 128, 255}}}) {
    PackedRgba8 p = picture_of({{100, 50, 200, 255}}, 1);
    OverlayInputs in;
    in.plane = &half;
    overlay(p, view(3, {250, 0, 0, c.opacity, c.mode}), in);
    EXPECT_EQ(pixel(p, 0), c.out) << int(c.mode) << "/" << int(c.opacity);
  }
}

TEST(Overlay, AllMasksUseTheLargerValue) {
  // The middle mask is 3 wide and so has no part in a 2 x 1 union. The NaN must not displace the
  // 1.0 beside it, whichever comes first in the comparison.
  const std::vector<Plane32f> masks{plane_of({0.2f, 1.0f}, 2), plane_of({1, 1, 1}, 3),
                                    plane_of({0.8f, NAN}, 2)};
  const Plane32f u = mask_union(masks, 2, 1);
  EXPECT_EQ(u.data, (std::vector<float>{0.8f, 1.0f}));
  EXPECT_TRUE(mask_union(masks, 4, 1).data.empty());

  PackedRgba8 p = picture_of({{0, 0, 0, 255}, {0, 0, 0, 255}}, 2);
  OverlayInputs in;
  in.planes = masks;
  // Mode 4 shows the union itself, so the larger first value, 0.8, reads as 204.
  overlay(p, view(4, {0, 0, 0, 100, 4}), in);
  EXPECT_EQ(pixel(p, 0), (Px{204, 204, 204, 255}));
  EXPECT_EQ(pixel(p, 1), (Px{255, 255, 255, 255}));
}

TEST(Overlay, EdgeMaskThreshold) {
  // A single bright pixel on black: its own difference to the blur is large, a far corner's is 0.
  PackedRgba8 p;
  p.width = p.height = 9;
  p.data.assign(81 * 4, 0);
  for (int i = 0; i < 81; ++i) p.data[i * 4 + 3] = 255;
  // Pixel 40 is row 4, column 4, the centre of the 9 x 9 picture, as far from the corners as a
  // pixel can be.
  p.data[40 * 4] = p.data[40 * 4 + 1] = p.data[40 * 4 + 2] = 255;
  OverlayInputs in;
  in.out_long = 9;
  PackedRgba8 strong = p;
  overlay(strong, view(2, {100}), in);
  EXPECT_EQ(pixel(strong, 40), (Px{255, 255, 255, 255}));
  EXPECT_EQ(pixel(strong, 0), (Px{0, 0, 0, 255}));
  // A step of 0.15 passes the strongest setting's threshold (0.01) and not the weakest (0.21).
  PackedRgba8 step = p;
  for (int i = 0; i < 81; ++i) step.data[i * 4] = step.data[i * 4 + 1] = step.data[i * 4 + 2] = 0;
  // 0.15 * 255 + 0.5 = 38.75 is cut to 38, a step of about 0.149 before the blur takes its share,
  // well clear of both thresholds.
  const auto grey = static_cast<std::uint8_t>(0.15f * 255 + 0.5f);
  step.data[40 * 4] = step.data[40 * 4 + 1] = step.data[40 * 4 + 2] = grey;
  // Copied before the first overlay call, which overwrites step with its own mask.
  PackedRgba8 weak = step;
  overlay(step, view(2, {100}), in);
  overlay(weak, view(2, {0}), in);
  EXPECT_EQ(pixel(step, 40)[0], 255);
  EXPECT_EQ(pixel(weak, 40)[0], 0);
}

TEST(Overlay, PointColourReach) {
  // A red point colour: a red pixel keeps its colour, a blue one turns grey.
  sandrel_develop::PointColor red;
  const std::array<float, 9> m =
      sandrel_color::rgb_to_rgb(sandrel_color::RgbSpace::SRGB, sandrel_color::RgbSpace::REC2020)
          .to_f32();
  // Entries 0, 3 and 6 are the first column of the row-major matrix: what it makes of (1, 0, 0),
  // so sRGB red in Rec.2020.
  const tovira_develop::color::Lab lab = tovira_develop::color::to_oklab({m[0], m[3], m[6]});
  red.lum = lab.l;
  red.chroma = std::hypot(lab.a, lab.b);
  // atan2 gives radians; the division turns them into the degrees that hue holds.
  red.hue = std::atan2(lab.b, lab.a) / 0.017453292f;
  red.sat_shift = 50.0;
  const std::vector<sandrel_develop::PointColor> colours{red, red};

  PackedRgba8 p = picture_of({{255, 0, 0, 255}, {0, 0, 255, 200}}, 2);
  OverlayInputs in;
  in.point_colors = colours;
  overlay(p, view(1, {1}), in);
  EXPECT_EQ(pixel(p, 0), (Px{255, 0, 0, 255}));
  const std::uint8_t g = static_cast<std::uint8_t>(std::round(0.0722f * 255));
  EXPECT_EQ(pixel(p, 1), (Px{g, g, g, 200}));  // alpha stays

  const PackedRgba8 before = p;
  // Index 3 lies beyond the two colours, whether counted from 0 or from 1, and must leave the
  // picture as it is.
  overlay(p, view(1, {3}), in);
  EXPECT_EQ(p, before);
}

TEST(Overlay, HdrStops) {
  PackedRgba8 p = picture_of({{200, 200, 200, 255},
                              {200, 200, 200, 255},
                              {200, 200, 200, 255},
                              {200, 200, 200, 255}},
                             4);
  // The weights add up to 1, so a grey pixel's luminance is its own value: 1, 1.01, 5 and 100
  // below.
  const std::array<float, 3> w{0.2627f, 0.678f, 0.0593f};
  const std::vector<float> linear{1, 1, 1, 1.01f, 1.01f, 1.01f, 5, 5, 5, 100, 100, 100};
  hdr_rows(p, linear, w);
  const float u = 0.55f * 200 * (0.2126f + 0.7152f + 0.0722f);
  const auto grey = static_cast<std::uint8_t>(std::round(u));
  // Above 1 the band's colour covers three quarters of the dimmed grey, which is 0.55 * 200 = 110
  // here: mix(255) = 191.25 + 27.5, rounded to 219. At exactly 1 the grey stands alone.
  const auto mix = [&](float c) { return static_cast<std::uint8_t>(std::round(0.75f * c + 0.25f * u)); };
  EXPECT_EQ(pixel(p, 0), (Px{grey, grey, grey, 255}));
  EXPECT_EQ(pixel(p, 1), (Px{mix(255), mix(214), mix(92), 255}));
  EXPECT_EQ(pixel(p, 2), (Px{mix(235), mix(64), mix(52), 255}));
  EXPECT_EQ(pixel(p, 3), (Px{mix(214), mix(60), mix(210), 255}));
}

TEST(Overlay, MaskViewsShowOnlyTheMasksTheRenderDraws) {
  namespace shape = sandrel_develop::shape;
  // A radial whose ellipse holds the whole photo costs a photo's worth of mask work and more: as
  // many as the bound takes leave no room for a small radial after them, one fewer does.
  const auto radial = [](std::uint32_t id, double r, bool visible) {
    sandrel_develop::Mask m;
    m.id = id;
    m.visible = visible;
    m.components.push_back({std::nullopt, sandrel_develop::MaskOp::Add, false,
                            sandrel_develop::MaskShape{shape::Radial{{0.5, 0.5}, r, r, 0.0, 100.0, false}}});
    return m;
  };
  // A small radial that fits after one whole radial fewer than the bound takes, and not after
  // them all.
  const double each = masks::mask_cost(radial(1, 3.0, true), 1.5).work;
  double spent = 0.0;
  std::uint32_t full = 0;
  // Counts the whole radials from the bound itself, so the test still holds if the cost formula or
  // the bound changes.
  while (spent + each <= masks::kMaskCostBound.work) {
    spent += each;
    ++full;
  }
  double r_small = 0.05;
  // What the whole radials leave over may be nearly one more of them, so the small radius grows
  // until its mask no longer fits in that rest.
  while (r_small < 1.0 && !(spent + masks::mask_cost(radial(100, r_small, true), 1.5).work > masks::kMaskCostBound.work))
    r_small += 0.01;
  const double small = masks::mask_cost(radial(100, r_small, true), 1.5).work;
  const auto masks_after = [&](std::uint32_t whole) {
    std::vector<sandrel_develop::Mask> out;
    for (std::uint32_t i = 0; i < whole; ++i) out.push_back(radial(i + 1, 3.0, true));
    out.push_back(radial(100, r_small, true));   // small, shown
    out.push_back(radial(101, r_small, false));  // small, hidden
    sandrel_develop::Mask empty;
    empty.id = 102;
    out.push_back(empty);
    return out;
  };
  const auto ids = [](const std::vector<const sandrel_develop::Mask*>& ms) {
    std::vector<std::uint32_t> out;
    for (const auto* m : ms) out.push_back(m->id);
    return out;
  };
  const auto one = [](std::uint16_t id) {
    Visualize v = view(Visualize::kMask);
    v.mask_id = id;
    return v;
  };
  struct Case {
    std::uint32_t whole;
    Visualize view;
    std::vector<std::uint32_t> want;
  };
  // These two confirm that the search found such a radius; if it stopped at 1.0 without one, the
  // cases below would prove nothing.
  ASSERT_GT(spent + small, masks::kMaskCostBound.work);
  ASSERT_LE(spent - each + small, masks::kMaskCostBound.work);
  // Id 7 is looked up among full - 1 whole radials, so there must be at least 8.
  ASSERT_GE(full, 8u);
  const std::uint32_t room = full - 1;
  std::vector<std::uint32_t> all(full);
  for (std::uint32_t i = 0; i < full; ++i) all[i] = i + 1;
  // With one whole radial fewer, all masks shown fit: ids 1 to full - 1, then 100. Hidden 101 and
  // the componentless 102 stay out.
  std::vector<std::uint32_t> fewer(all.begin(), all.end() - 1);
  fewer.push_back(100);
  const std::vector<Case> cases{
      {room, one(100), {100}}, {full, one(100), {}},  // shown: drawn within the bound, or not at all
      {room, one(101), {101}}, {full, one(101), {}},  // hidden: as it would be drawn were it shown
      {room, one(102), {}},    {room, one(7), {7}},   // no components; a mask of the bound
      {full, view(4), all},    {room, view(4), fewer},
      {room, view(1), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.whole << " whole radials, view " << int(c.view.kind) << " of "
                                      << c.view.mask_id);
    // Kept in a local because viewed_masks returns pointers, which ids still has to read.
    const std::vector<sandrel_develop::Mask> masks = masks_after(c.whole);
    EXPECT_EQ(ids(viewed_masks(c.view, masks, 1.5)), c.want);
  }
}

}  // namespace
}  // namespace sandrel_pipeline::visualize
