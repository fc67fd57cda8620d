#include "sandrel/pipeline/masks/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandrel/develop/tests/seg_fixture.h"

namespace sandrel_pipeline::masks {
namespace {

namespace shape = sandrel_develop::shape;
using sandrel_develop::Mask;
using sandrel_develop::MaskComponent;
using sandrel_develop::MaskOp;
using sandrel_develop::MaskShape;

geometry::Frame frame_of(double w, double h) {
  geometry::Frame f;
  f.src_w = std::uint64_t(w);
  f.src_h = std::uint64_t(h);
  f.ow = w;
  f.oh = h;
  return f;
}

// A render of a W x H photo at its own size, uniform colour and log luminance.
struct Scene {
  std::uint64_t w, h;
  geometry::Frame frame;
  Rgb32f image;
  Plane32f log_l;
  Scene(std::uint64_t w_, std::uint64_t h_, float l = -1.0f, std::array<float, 3> rgb = {0.18f, 0.18f, 0.18f})
      : w(w_), h(h_), frame(frame_of(double(w_), double(h_))) {
    image = Rgb32f{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
    for (std::size_t i = 0; i < w * h; ++i) {
      for (int k = 0; k < 3; ++k) image.data[3 * i + k] = rgb[k];
    }
    log_l = Plane32f{std::vector<float>(w * h, l), w, h};
  }
  EvalInput in(const SegPlanes* seg = nullptr, double ev = 0.0) const {
    return EvalInput{frame, w, h, image, log_l, ev, seg};
  }
  float at(const Plane32f& p, std::uint64_t x, std::uint64_t y) const { return p.data[y * w + x]; }
};

// Whether the finish reads the plane's rows from a prepared mask: each row where a value is
// above 0 bit for bit, no row elsewhere; and the same row as values and stretches of one value
// (in order, apart, within the row), put together.
bool rows_match(const MaskAlpha& alpha, const Plane32f& plane) {
  if (!alpha.covers(plane.width, plane.height)) return false;
  MaskAlpha::Scratch scratch;
  std::vector<float> joined(plane.width);
  for (std::uint64_t y = 0; y < plane.height; ++y) {
    const float* want = plane.data.data() + y * plane.width;
    const bool above = std::any_of(want, want + plane.width, [](float v) { return v > 0.0f; });
    const float* row = alpha.row(y, plane.width, scratch);
    if (row == nullptr ? above : std::memcmp(row, want, plane.width * sizeof(float)) != 0) return false;
    const float* values = alpha.row_runs(y, plane.width, scratch);
    if (values == nullptr) {
      if (above) return false;
      continue;
    }
    std::copy(values, values + plane.width, joined.begin());
    std::uint32_t from = 0;
    for (const UniformRun& u : scratch.uniform) {
      if (u.begin < from || u.begin >= u.end || u.end > plane.width) return false;
      std::fill(joined.begin() + u.begin, joined.begin() + u.end, u.value);
      from = u.end;
    }
    if (std::memcmp(joined.data(), want, plane.width * sizeof(float)) != 0) return false;
  }
  return true;
}

MaskComponent component(MaskShape s, MaskOp op = MaskOp::Add, bool invert = false) {
  MaskComponent c;
  c.shape = std::move(s);
  c.op = op;
  c.invert = invert;
  return c;
}

sandrel_develop::SegMask seg_mask(std::uint32_t side, const std::vector<std::uint8_t>& levels,
                                  std::optional<std::array<double, 4>> rect = std::nullopt) {
  sandrel_develop::SegMask m;
  m.side = side;
  m.data = seg_fixture::seg_data(levels);
  m.rect = rect;
  return m;
}

TEST(EvalMask, ShapeTable) {
  const Scene dark(64, 64, -1.0f);
  const Scene bright(64, 64, 2.5f);
  const auto uniform = [](const Plane32f& p, float v, float tol) {
    for (const float x : p.data) {
      if (std::fabs(x - v) > tol) return false;
    }
    return !p.data.empty();
  };
  // Start on end: the plane is 1 everywhere.
  EXPECT_TRUE(uniform(eval_mask(shape::Linear{{0.3, 0.3}, {0.3, 0.3}}, dark.in()), 1.0f, 0.0f));
  // The whole luminance range with no feather.
  EXPECT_TRUE(uniform(eval_mask(shape::LuminanceRange{0.0, 1.0, 0.0, 0.0}, dark.in()), 1.0f, 0.0f));
  // No colour samples, depth and landscape: zero planes.
  EXPECT_TRUE(uniform(eval_mask(shape::ColorRange{}, dark.in()), 0.0f, 0.0f));
  EXPECT_TRUE(uniform(eval_mask(shape::DepthRange{}, dark.in()), 0.0f, 0.0f));
  EXPECT_TRUE(uniform(eval_mask(shape::Landscape{}, dark.in()), 0.0f, 0.0f));
  // An object with nothing to go by is empty; a prompt too.
  EXPECT_TRUE(uniform(eval_mask(shape::Object{}, dark.in()), 0.0f, 0.0f));
  EXPECT_TRUE(uniform(eval_mask(shape::Prompt{}, dark.in()), 0.0f, 0.0f));
  // The subject estimate: 0.75 in the ellipse's full zone of a dark photo, 0.1875 of a bright one,
  // nothing in the corners.
  const Plane32f sd = eval_mask(shape::Subject{}, dark.in());
  const Plane32f sb = eval_mask(shape::Subject{}, bright.in());
  EXPECT_NEAR(dark.at(sd, 32, 35), 0.75f, 1e-6f);
  EXPECT_NEAR(bright.at(sb, 32, 35), 0.1875f, 1e-6f);
  EXPECT_EQ(dark.at(sd, 0, 0), 0.0f);
  // The global exposure counts: a dark photo pushed 4 EV reads as bright.
  EXPECT_NEAR(dark.at(eval_mask(shape::Subject{}, dark.in(nullptr, 4.0)), 32, 35), 0.1875f, 1e-6f);
  // An object with a hint falls back on the same estimate; People without planes too.
  shape::Object hinted;
  hinted.hint = {{0.5, 0.5}};
  EXPECT_EQ(eval_mask(hinted, dark.in()), sd);
  EXPECT_EQ(eval_mask(shape::People{0, {"Hair"}}, dark.in()), sd);
  // Background without segmentation is the undamped complement of the ellipse.
  const Plane32f bg = eval_mask(shape::Background{}, bright.in());
  EXPECT_NEAR(bright.at(bg, 32, 35), 0.0f, 1e-6f);
  EXPECT_NEAR(bright.at(bg, 0, 0), 1.0f, 1e-6f);
  // A colour range holds the photo's own colour and not a far one.
  const Scene grey(8, 8, -1.0f, {0.18f, 0.18f, 0.18f});
  const float c = 0.18f / 1.18f;
  const float l = std::cbrt(c);  // grey: lms equal, L = cbrt(c), a = b = 0
  EXPECT_TRUE(uniform(eval_mask(shape::ColorRange{{{l, 0.0, 0.0}}, 0.0}, grey.in()), 1.0f, 1e-4f));
  EXPECT_TRUE(uniform(eval_mask(shape::ColorRange{{{l, 0.2, 0.0}}, 0.0}, grey.in()), 0.0f, 0.0f));
  // Zero-sized renders give empty planes.
  const Scene none(0, 0);
  EXPECT_TRUE(eval_mask(shape::Subject{}, none.in()).data.empty());
  EXPECT_TRUE(eval_mask(shape::Sky{}, none.in()).data.empty());
}

TEST(EvalMask, SkyEstimateFavoursABrightTop) {
  Scene s(40, 40, -1.0f, {0.1f, 0.2f, 0.6f});
  for (std::uint64_t y = 20; y < 40; ++y) {
    for (std::uint64_t x = 0; x < 40; ++x) s.log_l.data[y * 40 + x] = -8.0f;
  }
  const Plane32f p = eval_mask(shape::Sky{}, s.in());
  EXPECT_GT(s.at(p, 20, 2), 0.6f);
  EXPECT_LT(s.at(p, 20, 38), 0.01f);
}

TEST(EvalMask, SegmentationPlanesReplaceTheEstimates) {
  // A 4 x 2 stored plane under a half turn: the stored top-left 255 block lands bottom-right.
  Scene s(4, 2);
  s.frame.orient = 2;
  SegPlanes seg;
  sandrel_raster::Plane8 person{{255, 0, 0, 0, 0, 0, 0, 0}, 4, 2};
  seg.push(kPerson, person);
  seg.push(kHair, sandrel_raster::Plane8{{0, 0, 0, 0, 0, 0, 0, 255}, 4, 2});
  const Plane32f p = eval_mask(shape::Subject{}, s.in(&seg));
  EXPECT_FLOAT_EQ(s.at(p, 3, 1), 1.0f);
  EXPECT_FLOAT_EQ(s.at(p, 0, 0), 0.0f);
  // Background is its complement.
  const Plane32f bg = eval_mask(shape::Background{}, s.in(&seg));
  EXPECT_FLOAT_EQ(s.at(bg, 3, 1), 0.0f);
  EXPECT_FLOAT_EQ(s.at(bg, 0, 0), 1.0f);
  // People naming hair in capitals take the hair plane (stored bottom-right, shown top-left);
  // "Entire Person" takes the subject's; a part naming no class falls back to the estimate.
  const Plane32f hair = eval_mask(shape::People{0, {"HAIR"}}, s.in(&seg));
  EXPECT_FLOAT_EQ(s.at(hair, 0, 0), 1.0f);
  EXPECT_FLOAT_EQ(s.at(hair, 3, 1), 0.0f);
  EXPECT_EQ(eval_mask(shape::People{0, {"Entire Person"}}, s.in(&seg)), p);
  EXPECT_EQ(eval_mask(shape::People{0, {"nose"}}, s.in(&seg)), eval_mask(shape::Subject{}, s.in()));
}

TEST(EvalMask, RasterLogitsThroughTheLogistic) {
  // A 2 x 2 grid over a 200 x 200 render: cells of 100 pixels, refined. A 4 x 4 grid over a
  // 2 x 2 render: cells under a pixel, so the plane is the logistic of the bilinear logits.
  const Scene small(2, 2);
  const std::vector<std::uint8_t> levels(16, 16);  // 16 / 8 = logit 2
  shape::Prompt prompt;
  prompt.seg = seg_mask(4, levels);
  const Plane32f p = eval_mask(prompt, small.in());
  for (const float v : p.data) EXPECT_NEAR(v, 1.0f / (1.0f + std::exp(-2.0f)), 1e-6f);
  // A negative edge multiplies the logits by 1 - 7 e.
  prompt.edge = -50.0;
  for (const float v : eval_mask(prompt, small.in()).data) EXPECT_NEAR(v, 1.0f / (1.0f + std::exp(-9.0f)), 1e-5f);
  // A detail grid over the left half wins there; the right half reads the main grid.
  shape::Object obj;
  obj.seg = seg_mask(4, levels);
  obj.detail.push_back(seg_mask(1, {static_cast<std::uint8_t>(-24)}, std::array<double, 4>{0.0, 0.0, 0.5, 1.0}));
  const Plane32f d = eval_mask(obj, small.in());
  EXPECT_NEAR(small.at(d, 0, 0), 1.0f / (1.0f + std::exp(3.0f)), 1e-5f);
  EXPECT_NEAR(small.at(d, 1, 0), 1.0f / (1.0f + std::exp(-2.0f)), 1e-5f);
  // Broken data and unusable rects leave nothing to read.
  shape::Object broken;
  broken.seg = seg_mask(4, levels);
  broken.seg->data = "not base64!";
  broken.detail.push_back(seg_mask(4, levels, std::array<double, 4>{0.5, 0.0, 0.5, 1.0}));
  for (const float v : eval_mask(broken, small.in()).data) EXPECT_EQ(v, 0.0f);
  // Refined: a step in the guide inside a coarse boundary stays finite and within 0..1.
  Scene big(64, 64);
  for (std::uint64_t y = 0; y < 64; ++y) {
    for (std::uint64_t x = 32; x < 64; ++x) big.log_l.data[y * 64 + x] = 2.0f;
  }
  shape::Prompt coarse;
  coarse.seg = seg_mask(2, {8, 0, 8, 0});  // logits 1 | 0
  const Plane32f r = eval_mask(coarse, big.in());
  for (const float v : r.data) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
  EXPECT_NE(r, eval_mask(coarse, Scene(64, 64).in()));
}

TEST(RenderPlanes, CombinationRefineInvertAmount) {
  const Scene s(32, 32);
  Mask m;
  m.components.push_back(component(shape::Linear{{0.0, 0.0}, {0.0, 0.0}}, MaskOp::Intersect));
  // The first component's op is not consulted.
  for (const float v : render_planes(m, s.in()).data) ASSERT_EQ(v, 1.0f);
  // An intersect with a zero plane clears the mask.
  m.components.push_back(component(shape::DepthRange{}, MaskOp::Intersect));
  for (const float v : render_planes(m, s.in()).data) ASSERT_EQ(v, 0.0f);
  // Subtracting an inverted zero plane clears too; adding keeps the larger.
  m.components[1] = component(shape::DepthRange{}, MaskOp::Subtract, true);
  for (const float v : render_planes(m, s.in()).data) ASSERT_EQ(v, 0.0f);
  m.components[1] = component(shape::DepthRange{}, MaskOp::Add);
  for (const float v : render_planes(m, s.in()).data) ASSERT_EQ(v, 1.0f);
  // Amount 50 halves after the invert; 100 leaves the plane as it is.
  m.components = {component(shape::Subject{})};
  const Plane32f plain = render_planes(m, s.in());
  m.invert = true;
  m.adjust.amount = 50.0;
  const Plane32f half = render_planes(m, s.in());
  for (std::size_t i = 0; i < plain.data.size(); ++i) ASSERT_FLOAT_EQ(half.data[i], (1.0f - plain.data[i]) * 0.5f);
  // Refine 150 acts as 100, and differs from no refinement over a varying guide.
  Scene edged(32, 32);
  for (std::size_t i = 0; i < edged.log_l.data.size(); ++i) edged.log_l.data[i] = (i % 32) < 16 ? -2.0f : 1.0f;
  Mask r;
  r.components = {component(shape::Subject{})};
  r.refine = 100.0;
  const Plane32f r100 = render_planes(r, edged.in());
  r.refine = 150.0;
  EXPECT_EQ(render_planes(r, edged.in()), r100);
  r.refine = 0.0;
  EXPECT_NE(render_planes(r, edged.in()), r100);
  // Only visible masks with components are prepared, in order, with their id.
  Mask hidden = m;
  hidden.visible = false;
  Mask empty;
  Mask kept = m;
  kept.id = 7;
  const std::vector<Mask> list{hidden, empty, kept};
  const std::vector<PreparedMask> prepared = prepare_masks(list, s.in());
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_EQ(prepared[0].id, 7u);
  EXPECT_TRUE(rows_match(prepared[0].alpha, half));
}

// The straightforward evaluation: every component's plane over every pixel (the two gradients
// straight from their formulas), inverted, combined, then refined, inverted and scaled.
Plane32f whole_frame_planes(const Mask& mask, const EvalInput& in) {
  geometry::Frame frame = in.frame;
  frame.masks_on_photo = mask.on_photo;
  const EvalInput here{frame, in.width, in.height, in.image, in.log_l, in.ev, in.seg};
  const geometry::MaskSpace space = frame.to_mask_space(double(in.width), double(in.height));
  const double longer = std::max(frame.ow, frame.oh);
  const auto long_edge = [&](sandrel_develop::Point p) {
    return sandrel_develop::Point{p.x * frame.ow / longer, p.y * frame.oh / longer};
  };
  const auto ramp = [](float t) {
    t = std::min(std::max(t, 0.0f), 1.0f);
    return 1.0f - (3.0f - (t + t)) * (t * t);
  };
  const auto shape_plane = [&](const MaskShape& sh) {
    Plane32f out{std::vector<float>(in.width * in.height, 0.0f), in.width, in.height};
    const auto each = [&](auto&& value) {
      for (std::uint64_t y = 0; y < in.height; ++y) {
        for (std::uint64_t x = 0; x < in.width; ++x) {
          const sandrel_develop::Point u = space.to_source(double(x) + 0.5, double(y) + 0.5);
          out.data[y * in.width + x] =
              value(sandrel_develop::Point{u.x * frame.ow / longer, u.y * frame.oh / longer});
        }
      }
    };
    if (const auto* l = std::get_if<shape::Linear>(&sh)) {
      const sandrel_develop::Point a = long_edge(l->start), e = long_edge(l->end);
      const double dx = e.x - a.x, dy = e.y - a.y, d2 = std::max(dx * dx + dy * dy, 1e-12);
      each([&](sandrel_develop::Point q) {
        return ramp(float(((q.y - a.y) * dy + (q.x - a.x) * dx) / d2));
      });
    } else if (const auto* r = std::get_if<shape::Radial>(&sh)) {
      const sandrel_develop::Point c = long_edge(r->center);
      const double th = -r->angle * std::numbers::pi / 180.0, rx = std::max(r->rx, 1e-6),
                   ry = std::max(r->ry, 1e-6);
      const double f = r->feather / 100.0 > 0.0 ? std::min(r->feather / 100.0, 1.0) : 0.0;
      const float inner = 1.0f - std::max(float(f), 0.01f);
      each([&](sandrel_develop::Point q) {
        const double ex = q.x - c.x, ey = q.y - c.y;
        const double qx = (std::cos(th) * ex - std::sin(th) * ey) / rx,
                     qy = (std::cos(th) * ey + std::sin(th) * ex) / ry;
        const float v = ramp((float(std::sqrt(qy * qy + qx * qx)) - inner) / (1.0f - inner));
        return r->invert ? 1.0f - v : v;
      });
    } else {
      out = eval_mask(sh, here);
    }
    return out;
  };
  Plane32f acc{std::vector<float>(in.width * in.height, 0.0f), in.width, in.height};
  bool first = true;
  for (const MaskComponent& c : mask.components) {
    Plane32f v = shape_plane(c.shape);
    if (c.invert) {
      for (float& x : v.data) x = 1.0f - x;
    }
    if (first) {
      acc = std::move(v);
      first = false;
      continue;
    }
    for (std::size_t i = 0; i < acc.data.size(); ++i) {
      float& a = acc.data[i];
      const float b = v.data[i];
      if (c.op == MaskOp::Add) a = std::isnan(a) ? b : (std::isnan(b) ? a : std::max(a, b));
      if (c.op == MaskOp::Subtract) a = a * (1.0f - b);
      if (c.op == MaskOp::Intersect) a = a * b;
    }
  }
  if (mask.refine > 0.0 && !acc.data.empty()) {
    const double t = std::min(mask.refine / 100.0, 1.0);
    const double r = std::max(double(std::max(in.width, in.height)) * 0.04 * t, 1.0);
    const Plane32f q = guided_cross(in.log_l, acc, float(r), 0.02f);
    const auto st = float(std::sqrt(t));
    for (std::size_t i = 0; i < acc.data.size(); ++i)
      acc.data[i] = acc.data[i] + (q.data[i] - acc.data[i]) * st;
  }
  if (mask.invert) {
    for (float& x : acc.data) x = 1.0f - x;
  }
  const auto amount = float(mask.adjust.amount / 100.0);
  if (std::fabs(amount - 1.0f) > 1e-6f) {
    for (float& x : acc.data) x *= amount;
  }
  return acc;
}

// Bit for bit, NaN included.
bool same_bits(const Plane32f& a, const Plane32f& b) {
  return a.width == b.width && a.height == b.height && a.data.size() == b.data.size() &&
         std::memcmp(a.data.data(), b.data.data(), a.data.size() * sizeof(float)) == 0;
}

TEST(RenderPlanes, GradientsWithinTheirSupportMatchTheWholeFrame) {
  using R = shape::Radial;
  using L = shape::Linear;
  struct Case {
    const char* name;
    std::vector<MaskComponent> components;
    bool invert = false;
    double amount = 100.0;
    double refine = 0.0;
  };
  const std::vector<Case> cases{
      {"radial inside", {component(R{{0.5, 0.5}, 0.2, 0.15, 0.0, 50.0, false})}},
      {"radial feather 0", {component(R{{0.4, 0.6}, 0.1, 0.1, 0.0, 0.0, false})}},
      {"radial feather 100, rotated", {component(R{{0.55, 0.45}, 0.3, 0.08, 33.0, 100.0, false})}},
      {"radial partly outside", {component(R{{0.02, 0.95}, 0.2, 0.3, 0.0, 60.0, false})}},
      {"radial wholly outside", {component(R{{1.6, -0.7}, 0.2, 0.2, 0.0, 50.0, false})}},
      {"radial own invert", {component(R{{0.5, 0.5}, 0.2, 0.2, 10.0, 40.0, true})}},
      {"radial component invert",
       {component(R{{0.3, 0.3}, 0.2, 0.1, 0.0, 40.0, false}, MaskOp::Add, true)}},
      {"radial tiny and huge",
       {component(R{{0.5, 0.5}, 0.0, 0.0, 0.0, 50.0, false}),
        component(R{{3e7, 0.5}, 3e7, 1.0, 0.0, 50.0, false}),
        component(R{{0.5, 0.5}, 1e300, 1e300, 0.0, 50.0, false})}},
      {"add, subtract, intersect",
       {component(R{{0.3, 0.5}, 0.25, 0.25, 0.0, 50.0, false}),
        component(R{{0.7, 0.5}, 0.25, 0.2, 20.0, 80.0, false}),
        component(R{{0.5, 0.5}, 0.1, 0.1, 0.0, 30.0, false}, MaskOp::Subtract),
        component(R{{0.5, 0.4}, 0.45, 0.35, 0.0, 100.0, false}, MaskOp::Intersect)}},
      {"overlapping unions",
       {component(R{{0.4, 0.5}, 0.25, 0.25, 0.0, 80.0, false}),
        component(R{{0.55, 0.5}, 0.25, 0.2, 0.0, 80.0, false}),
        component(R{{0.5, 0.4}, 0.3, 0.3, 0.0, 100.0, false}),
        component(L{{0.3, 0.0}, {0.9, 0.0}}, MaskOp::Add)}},
      {"inverted ops",
       {component(R{{0.5, 0.5}, 0.2, 0.2, 0.0, 50.0, true}),
        component(R{{0.2, 0.2}, 0.1, 0.1, 0.0, 0.0, false}, MaskOp::Subtract, true),
        component(R{{0.8, 0.7}, 0.2, 0.3, 45.0, 50.0, false}, MaskOp::Intersect, true),
        component(R{{0.1, 0.9}, 0.2, 0.2, 0.0, 50.0, true}, MaskOp::Add)}},
      {"linear diagonal and steep",
       {component(L{{0.2, 0.1}, {0.6, 0.8}}),
        component(L{{0.5, 0.0}, {0.5004, 1.0}}, MaskOp::Subtract)}},
      {"linear level and reversed",
       {component(L{{0.0, 0.7}, {0.0, 0.3}}),
        component(L{{0.9, 0.5}, {0.1, 0.5}}, MaskOp::Intersect, true)}},
      {"linear ramp off the photo",
       {component(L{{-0.5, 0.0}, {-0.2, 0.0}}), component(L{{1.2, 0.5}, {1.9, 0.5}}, MaskOp::Add)}},
      // Rows of one value end to end, or in stretches around the supports: the constants folded
      // once per stretch.
      {"inverted radials off the photo, feather 0",
       {component(R{{1.6, 1.6}, 0.1, 0.1, 0.0, 0.0, true}), component(R{{1.7, 1.6}, 0.1, 0.1, 0.0, 0.0, true}),
        component(R{{-0.4, 0.5}, 0.1, 0.2, 0.0, 0.0, true}, MaskOp::Intersect),
        component(R{{0.5, -0.5}, 0.1, 0.1, 0.0, 0.0, false}, MaskOp::Subtract)}},
      {"a thin band, an ellipse across it and a level ramp",
       {component(L{{0.0, 0.30}, {0.0, 0.32}}),
        component(R{{0.5, 0.3}, 0.2, 0.1, 0.0, 50.0, true}, MaskOp::Intersect),
        component(L{{0.2, 0.5}, {0.8, 0.5}}, MaskOp::Subtract, true),
        component(R{{0.2, 0.6}, 0.05, 0.05, 0.0, 50.0, false}, MaskOp::Add)}},
      {"linear start on end",
       {component(L{{0.3, 0.3}, {0.3, 0.3}}),
        component(R{{0.5, 0.5}, 0.2, 0.2, 0.0, 50.0, false}, MaskOp::Subtract)}},
      // A luminance range over NaN luminance leaves NaN that a union with a gradient's zero must
      // still clear.
      {"NaN below a union",
       {component(shape::LuminanceRange{0.2, 0.8, 0.1, 0.1}),
        component(R{{0.5, 0.5}, 0.1, 0.1, 0.0, 50.0, false}),
        component(L{{0.0, 0.0}, {0.2, 0.0}}, MaskOp::Add)}},
      {"non-finite gradient",
       {component(R{{std::nan(""), 0.5}, 0.2, 0.2, 0.0, 50.0, false}),
        component(L{{INFINITY, 0.0}, {0.0, 0.5}}, MaskOp::Add)}},
      {"whole mask inverted, refined, at half",
       {component(R{{0.5, 0.5}, 0.3, 0.2, 0.0, 50.0, false}),
        component(L{{0.0, 0.0}, {1.0, 1.0}}, MaskOp::Intersect)},
       true,
       50.0,
       30.0},
  };
  // A photo rendered at its own size; a straightened, cropped, mirrored and smaller render; and
  // masks that follow a lens warp on the photo (no support to go by).
  Scene plain(96, 64);
  for (std::size_t i = 0; i < plain.log_l.data.size(); ++i) {
    plain.log_l.data[i] = i % 7 == 0 ? std::nanf("") : -3.0f + float(i % 96) / 16.0f;
  }
  Scene turned = plain;
  turned.frame = frame_of(300, 200);
  turned.frame.crop.rect = {0.1, 0.05, 0.85, 0.95};
  turned.frame.crop.angle = 7.5;
  turned.frame.flip_h = true;
  Scene warped = plain;
  warped.frame.warp = optics::Warp::identity(96, 64);
  warped.frame.warp->k1 = 0.2;
  const std::pair<const Scene*, const char*> scenes[] = {
      {&plain, "plain"}, {&turned, "turned"}, {&warped, "warped"}};
  std::vector<PreparedMask> all;
  std::vector<Plane32f> planes;
  for (const auto& [sc, frame_name] : scenes) {
    for (const Case& c : cases) {
      for (const bool on_photo : {sc == &warped, sc != &warped}) {
        Mask m;
        m.components = c.components;
        m.invert = c.invert;
        m.adjust.amount = c.amount;
        m.refine = c.refine;
        m.on_photo = on_photo;
        const Plane32f got = render_planes(m, sc->in());
        EXPECT_TRUE(same_bits(got, whole_frame_planes(m, sc->in())))
            << c.name << " on the " << frame_name << " frame" << (on_photo ? ", on the photo" : "");
        // What the finish reads of the prepared mask, row by row: the plane's rows where a value
        // is above 0, no row elsewhere.
        std::vector<PreparedMask> prepared = prepare_masks(std::span(&m, 1), sc->in());
        ASSERT_EQ(prepared.size(), 1u);
        EXPECT_TRUE(rows_match(prepared[0].alpha, got)) << c.name << " on the " << frame_name << " frame";
        all.push_back(std::move(prepared[0]));
        planes.push_back(got);
      }
    }
  }
  // The finish reads every mask's row in turn through one thread's scratch, which keeps a row's
  // photo positions for the masks after the first: masks of the three frames, on the photo and
  // on the frame, one after another, still read their own rows.
  MaskAlpha::Scratch scratch;
  const std::uint64_t w = planes[0].width;
  for (std::uint64_t y = 0; y < planes[0].height; ++y) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      ASSERT_EQ(planes[k].width, w);
      const float* want = planes[k].data.data() + y * w;
      const float* values = all[k].alpha.row_runs(y, w, scratch);
      if (values == nullptr) continue;
      std::vector<float> joined(values, values + w);
      for (const UniformRun& u : scratch.uniform) std::fill(joined.begin() + u.begin, joined.begin() + u.end, u.value);
      ASSERT_EQ(std::memcmp(joined.data(), want, w * sizeof(float)), 0) << "mask " << k << " row " << y;
    }
  }
}

TEST(Brush, DabsSpacingPressureAndBudget) {
  std::vector<geometry::Point> dabs;
  std::size_t emitted = 0;
  std::optional<geometry::Point> prev;
  EXPECT_TRUE(push_dabs(dabs, emitted, prev, {0.0, 0.0}, 4.0, 100));
  EXPECT_FALSE(push_dabs(dabs, emitted, prev, {5e-7, 0.0}, 4.0, 100));  // a repeat
  EXPECT_FALSE(push_dabs(dabs, emitted, prev, {NAN, 0.0}, 4.0, 100));
  EXPECT_TRUE(push_dabs(dabs, emitted, prev, {4.0, 0.0}, 4.0, 100));  // spacing 1: four dabs
  ASSERT_EQ(dabs.size(), 5u);
  EXPECT_DOUBLE_EQ(dabs[2].x, 2.0);
  // The budget caps the stretch, the point itself included.
  EXPECT_TRUE(push_dabs(dabs, emitted, prev, {100.0, 0.0}, 4.0, 8));
  EXPECT_EQ(dabs.size(), 8u);
  EXPECT_DOUBLE_EQ(dabs.back().x, 100.0);
  EXPECT_FALSE(push_dabs(dabs, emitted, prev, {200.0, 0.0}, 4.0, 8));

  // Pressure ramps over the dabs of each stretch; size 1/32 of 128 px = radius 4, spacing 1.
  const geometry::Frame f = frame_of(128, 128);
  sandrel_develop::BrushStroke st;
  st.size = 0.03125;
  st.points = {{0.125, 0.125}, {0.125, 0.125}, {0.15625, 0.125}};
  st.pressure = {0.0f, NAN, 1.0f};
  const PreparedStroke ps = prepare_stroke(st, f, 128, 128, kComponentDabs);
  ASSERT_EQ(ps.dabs.size(), 5u);
  ASSERT_EQ(ps.pressure.size(), 5u);
  EXPECT_FLOAT_EQ(ps.pressure[0], 0.0f);
  EXPECT_FLOAT_EQ(ps.pressure[2], 0.5f);
  EXPECT_FLOAT_EQ(ps.pressure[4], 1.0f);
  EXPECT_DOUBLE_EQ(ps.radius, 4.0);
}

TEST(Brush, PlaneOfStrokes) {
  const Scene s(20, 20);
  sandrel_develop::BrushStroke one;
  one.size = 0.2;  // radius 4
  one.feather = 0.0;
  one.points = {{0.5, 0.5}, {0.5, 0.5}};
  shape::Brush b{{one}};
  const Plane32f p = eval_mask(b, s.in());
  EXPECT_EQ(s.at(p, 10, 10), 1.0f);
  EXPECT_EQ(s.at(p, 10, 15), 0.0f);  // 5.5 from the centre
  // Density caps the stroke; flow lays a share per dab.
  one.density = 40.0;
  EXPECT_FLOAT_EQ(s.at(eval_mask(shape::Brush{{one}}, s.in()), 10, 10), 0.4f);
  one.density = 100.0;
  one.flow = 25.0;
  EXPECT_FLOAT_EQ(s.at(eval_mask(shape::Brush{{one}}, s.in()), 10, 10), 0.25f);
  // Erasing an empty plane leaves it empty; erasing a painted one clears under the dab.
  sandrel_develop::BrushStroke erase = one;
  erase.flow = 100.0;
  erase.erase = true;
  for (const float v : eval_mask(shape::Brush{{erase}}, s.in()).data) ASSERT_EQ(v, 0.0f);
  one.flow = 100.0;
  EXPECT_EQ(s.at(eval_mask(shape::Brush{{one, erase}}, s.in()), 10, 10), 0.0f);
  // An auto-masked dab stops at a strong change of luminance.
  Scene split(20, 20);
  for (std::uint64_t y = 0; y < 20; ++y) {
    for (std::uint64_t x = 12; x < 20; ++x) split.log_l.data[y * 20 + x] = 3.0f;
  }
  sandrel_develop::BrushStroke am = one;
  am.auto_mask = true;
  const Plane32f q = eval_mask(shape::Brush{{am}}, split.in());
  EXPECT_GT(split.at(q, 9, 10), 0.9f);
  EXPECT_LT(split.at(q, 13, 10), 0.1f);
}

// The brush straight from its rules: each stroke's own plane over the whole frame, joined
// into the component over the whole frame.
Plane32f whole_frame_brush(const shape::Brush& b, const Scene& sc) {
  const std::uint64_t w = sc.w, h = sc.h;
  Plane32f plane{std::vector<float>(w * h, 0.0f), w, h};
  std::size_t remaining = kComponentDabs;
  for (const sandrel_develop::BrushStroke& st : b.strokes) {
    if (remaining == 0) break;
    const PreparedStroke ps = prepare_stroke(st, sc.frame, w, h, remaining);
    remaining -= std::min(remaining, ps.dabs.size());
    std::vector<float> own(w * h, 0.0f);
    for (std::size_t k = 0; k < ps.dabs.size(); ++k) {
      const geometry::Point c = ps.dabs[k];
      double radius = ps.radius, hard = ps.hard;
      float flow = ps.flow;
      if (k < ps.pressure.size()) {
        radius = std::max((0.9 * ps.pressure[k] + 0.1) * ps.radius, 0.5);
        hard = ps.hard * radius / ps.radius;
        flow = ps.pressure[k] * ps.flow;
      }
      const std::size_t r = std::size_t(std::clamp(std::floor(c.y), 0.0, double(h - 1))) * w +
                            std::size_t(std::clamp(std::floor(c.x), 0.0, double(w - 1)));
      for (std::uint64_t y = 0; y < h; ++y) {
        for (std::uint64_t x = 0; x < w; ++x) {
          if (double(x) < std::floor(c.x - radius) || double(x) >= std::ceil(c.x + radius) ||
              double(y) < std::floor(c.y - radius) || double(y) >= std::ceil(c.y + radius)) {
            continue;
          }
          const double d = std::hypot(double(x) + 0.5 - c.x, double(y) + 0.5 - c.y);
          if (d > radius) continue;
          const float t = std::clamp((float(d) - float(hard)) / (float(radius) - float(hard)), 0.0f, 1.0f);
          float alpha = d <= hard ? 1.0f : 1.0f - (3.0f - 2.0f * t) * (t * t);
          const std::size_t i = y * w + x;
          if (ps.auto_mask) {
            const auto ch = [&](std::size_t j) {
              return chromaticity({sc.image.data[3 * j], sc.image.data[3 * j + 1], sc.image.data[3 * j + 2]});
            };
            alpha *= auto_similarity(sc.log_l.data[i], ch(i), sc.log_l.data[r], ch(r));
          }
          own[i] = std::min(own[i] + (1.0f - own[i]) * alpha * flow, ps.density);
        }
      }
    }
    if (ps.auto_mask) {
      const Plane32f q = guided_cross(sc.log_l, Plane32f{own, w, h}, float(std::max(0.25 * ps.radius, 1.0)), 0.02f);
      for (std::size_t i = 0; i < own.size(); ++i) own[i] = std::max(own[i], q.data[i]);
    }
    for (std::size_t i = 0; i < own.size(); ++i) {
      const float a = plane.data[i], v = own[i];
      plane.data[i] = st.erase ? a * (1.0f - v) : std::isnan(a) ? v : std::isnan(v) ? a : std::max(a, v);
    }
  }
  return plane;
}

// Strokes drawn within their dabs' boxes give the whole-frame brush bit for bit: pressure, erase,
// strokes partly or wholly off the photo, an auto-masked stroke, and a stroke whose dabs are not
// a number (an unbounded size at full feather) erasing the plane before later strokes.
TEST(Brush, StrokesWithinTheirBoxesMatchTheWholeFrame) {
  Scene sc(48, 32);
  for (std::size_t i = 0; i < sc.log_l.data.size(); ++i) sc.log_l.data[i] = -2.0f + float(i % 48) / 12.0f;
  const auto stroke = [](std::vector<sandrel_develop::Point> pts, double size, bool erase = false) {
    sandrel_develop::BrushStroke st;
    st.points = std::move(pts);
    st.size = size;
    st.feather = 60.0;
    st.flow = 70.0;
    st.erase = erase;
    return st;
  };
  sandrel_develop::BrushStroke pressed = stroke({{0.2, 0.3}, {0.5, 0.4}, {0.7, 0.8}}, 0.06);
  pressed.pressure = {0.2f, 1.0f, 0.5f};
  sandrel_develop::BrushStroke automatic = stroke({{0.3, 0.5}, {0.6, 0.55}}, 0.08);
  automatic.auto_mask = true;
  sandrel_develop::BrushStroke unbounded = stroke({{0.5, 0.5}}, INFINITY, true);
  unbounded.feather = 100.0;
  const std::vector<std::pair<const char*, shape::Brush>> cases{
      {"pressure and erase", {{pressed, stroke({{0.4, 0.35}, {0.55, 0.4}}, 0.03, true)}}},
      {"off the photo", {{stroke({{-0.1, 0.5}, {0.1, 1.1}}, 0.05), stroke({{3.0, 3.0}}, 0.05)}}},
      {"auto-masked", {{stroke({{0.1, 0.1}}, 0.1), automatic, stroke({{0.8, 0.2}}, 0.04, true)}}},
      {"not a number, then paint", {{stroke({{0.5, 0.5}}, 0.2), unbounded, stroke({{0.2, 0.2}}, 0.05),
                                      stroke({{0.8, 0.7}}, 0.05, true)}}},
  };
  for (const auto& [name, b] : cases) {
    const Plane32f got = eval_mask(b, sc.in());
    EXPECT_TRUE(same_bits(got, whole_frame_brush(b, sc))) << name;
  }
}

TEST(Brush, ComponentBudgetSkipsLaterStrokes) {
  // Seven points 400,000 px apart at radius 0.5 ask for 4.8 million dabs far off the photo; the
  // component stops at two million and the later stroke over the photo lays nothing.
  const Scene s(10, 10);
  sandrel_develop::BrushStroke far;
  far.size = 0.0;
  for (int i = 0; i < 7; ++i) far.points.push_back({-1000.0 - 40000.0 * i, 0.5});
  const PreparedStroke ps = prepare_stroke(far, s.frame, 10, 10, kComponentDabs);
  EXPECT_EQ(ps.dabs.size(), kComponentDabs);
  sandrel_develop::BrushStroke near;
  near.size = 0.3;
  near.points = {{0.5, 0.5}};
  for (const float v : eval_mask(shape::Brush{{far, near}}, s.in()).data) ASSERT_EQ(v, 0.0f);
  EXPECT_GT(s.at(eval_mask(shape::Brush{{near}}, s.in()), 5, 5), 0.9f);
}

TEST(GuidedCross, KeepsTheGuidesEdgeAndChecksSizes) {
  // An input that is a linear function of the guide comes back as it was, its edge unblurred.
  Plane32f guide{std::vector<float>(32 * 8), 32, 8};
  Plane32f input{std::vector<float>(32 * 8), 32, 8};
  for (std::size_t i = 0; i < guide.data.size(); ++i) {
    guide.data[i] = (i % 32) < 16 ? 0.0f : 1.0f;
    input.data[i] = 0.5f * guide.data[i] + 0.25f;
  }
  const Plane32f q = guided_cross(guide, input, 2.0f, 1e-4f);
  for (std::size_t i = 0; i < q.data.size(); ++i) ASSERT_NEAR(q.data[i], input.data[i], 0.01f) << i;
  // A flat guide smooths the input.
  const Plane32f flat{std::vector<float>(32 * 8, 0.3f), 32, 8};
  const Plane32f s = guided_cross(flat, input, 2.0f, 1e-4f);
  EXPECT_GT(s.data[15], 0.3f);
  EXPECT_LT(s.data[16], 0.7f);
  const Plane32f other{std::vector<float>(4), 2, 2};
  try {
    (void)guided_cross(guide, other, 2.0f, 0.01f);
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "zip_map: size mismatch");
  }
}

TEST(Similarity, LuminanceAndChromaticity) {
  const std::array<float, 3> grey = chromaticity({0.5f, 0.5f, 0.5f});
  EXPECT_FLOAT_EQ(grey[0], 1.0f);
  EXPECT_FLOAT_EQ(auto_similarity(0.0f, grey, 0.0f, grey), 1.0f);
  EXPECT_FLOAT_EQ(auto_similarity(0.5f, grey, 0.0f, grey), 0.0f);
  EXPECT_FLOAT_EQ(auto_similarity(0.25f, grey, 0.0f, grey), 1.0f);
}

}  // namespace
}  // namespace sandrel_pipeline::masks

namespace sandrel_pipeline::masks {
namespace {

TEST(EvalMask, NonFiniteSettingsStayDefined) {
  const Scene s(16, 16);
  const double nan = std::nan(""), inf = INFINITY;
  sandrel_develop::BrushStroke st;
  st.size = inf;
  st.feather = nan;
  st.flow = nan;
  st.points = {{nan, 0.5}, {1e300, -1e300}, {0.5, 0.5}};
  shape::Object obj;
  obj.seg = seg_mask(2, {8, 8, 8, 8});
  obj.edge = nan;
  const std::vector<MaskShape> shapes{
      shape::Radial{{nan, 0.5}, nan, inf, nan, nan, false}, shape::Linear{{inf, 0.0}, {0.0, nan}},
      shape::LuminanceRange{nan, inf, nan, -inf}, shape::ColorRange{{{nan, 0.0, 0.0}}, nan},
      shape::Brush{{st}}, obj};
  for (const MaskShape& sh : shapes) {
    const Plane32f p = eval_mask(sh, s.in(nullptr, nan));
    EXPECT_EQ(p.data.size(), 256u);
  }
  Mask m;
  m.components.push_back(component(shape::Subject{}));
  m.refine = nan;
  m.adjust.amount = nan;
  EXPECT_EQ(render_planes(m, s.in()).data.size(), 256u);
  // Planes of the wrong size leave the shapes that read them empty.
  const Scene wrong(4, 4);
  const EvalInput odd{s.frame, 16, 16, wrong.image, wrong.log_l, 0.0, nullptr};
  for (const float v : eval_mask(shape::LuminanceRange{0.0, 1.0, 0.0, 0.0}, odd).data) ASSERT_EQ(v, 0.0f);
}

}  // namespace
}  // namespace sandrel_pipeline::masks
