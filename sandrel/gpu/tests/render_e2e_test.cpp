// The GPU develop render end to end, through the render entry, against the CPU render of the same
// settings on the machine's software adapter. Each test is a process of its own (it builds the
// whole kernel set), so the cases are gathered into a few tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "platform/gpu/testing.h"
#include "sandrel/pipeline/geometry/sample.h"
#include "sandrel/gpu/ctx.h"
#include "sandrel/gpu/driver.h"
#include "sandrel/gpu/fallback.h"
#include "sandrel/gpu/lib.h"
#include "sandrel/gpu/planes.h"
#include "sandrel/gpu/testing.h"
#include "sandrel/pipeline/local/planes.h"
#include "sandrel/pipeline/masks/cost.h"
#include "sandrel/pipeline/masks/eval.h"
#include "sandrel/pipeline/plan.h"
#include "sandrel/pipeline/finish/tone_map.h"
#include "sandrel/pipeline/render.h"
#include "tovira/develop/crystal.h"

namespace {

namespace sg = sandrel_gpu;
namespace ctx = sandrel_gpu::ctx;
namespace sd = sandrel_develop;
using sandrel_pipeline::OutputKind;
using sandrel_pipeline::RenderOutput;
using sandrel_pipeline::RenderRequest;
using sandrel_pipeline::SourceMeta;
using sandrel_raster::Rgb32f;

// A photo with smooth light, edges, fine texture and a red disc.
Rgb32f photo(std::uint64_t w, std::uint64_t h, std::uint32_t seed = 3) {
  // Interleaved RGB: pixel (x, y) starts at 3 * (y * w + x). The generator starts from the seed on
  // each call, so two calls with the same size and seed give the same photo, which lets a test
  // build it again instead of keeping it.
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  std::mt19937 rng(seed);
  std::normal_distribution<float> nz(0.0f, 0.01f);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      // Positions are taken at pixel centres: at width 160, x = 0 gives u = 0.003125. The disc and
      // the highlight patch are placed in u and v and scale with the photo, while the checker
      // below keeps its cells at 12 pixels.
      const double u = (x + 0.5) / double(w), v = (y + 0.5) / double(h);
      double r = 0.05 + 0.5 * u, g = 0.08 + 0.4 * v, b = 0.1 + 0.3 * (1.0 - u);
      // Cells whose column and row numbers add up to an even number are brightened: pixel (0, 0)
      // is, pixel (12, 0) is not. The factors differ by channel, so the edges carry a change of
      // colour as well as of light.
      if ((x / 12 + y / 12) % 2 == 0) r *= 1.6, g *= 1.5, b *= 1.4;
      const double dx = u - 0.3, dy = v - 0.4;
      // The limit is a squared distance, about 0.063 in u and v, so at 160 x 112 the disc is some
      // 10 pixels wide and 7 high to each side of its centre. It comes after the checker and
      // replaces its colour.
      if (dx * dx + dy * dy < 0.004) r = 0.7, g = 0.08, b = 0.07;
      if (u > 0.7 && v < 0.3) r = g = b = 1.8;  // a highlight patch
      float* p = &img.data[3 * (y * w + x)];
      // Noise can carry a dark value below zero, hence the floor. Three draws are taken per pixel
      // in channel order, so changing the order of the loops or channels changes the whole photo.
      p[0] = std::max(0.0f, float(r) + nz(rng));
      p[1] = std::max(0.0f, float(g) + nz(rng));
      p[2] = std::max(0.0f, float(b) + nz(rng));
    }
  }
  return img;
}

// One row of the end-to-end table. The name is more than a label: kernels_of finds the expected
// kernels by it, and the test picks its extra checks by comparing it. A row renamed in one place
// alone loses those checks without a failure.
struct Case {
  std::string name;
  // Called on default settings and on a request already set to the source's size, so a row states
  // just what differs from a plain render at full size.
  std::function<void(sd::DevelopSettings&, RenderRequest&)> edit;
  std::uint64_t src_w = 160, src_h = 112;
  bool lens = false;  // the photo carries a lens profile with a distortion stage
  bool gain_map = false;  // the photo carries the camera's local tone map
};

// The camera's local tone over two columns: gains 1 to 2 across the photo.
std::shared_ptr<const sandrel_pipeline::optics::GainTableMap> gain_map() {
  // The three point counts multiply to the number of values: 1 x 2 x 1 = 2. Adding a point in one
  // direction needs the values to go with it.
  auto m = std::make_shared<sandrel_pipeline::optics::GainTableMap>();
  m->table.values = {1.0f, 2.0f};
  m->table.points_v = 1;
  m->table.points_h = 2;
  m->table.points_n = 1;
  m->table.spacing_h = 1.0;
  return m;
}

// A lens profile with a radial warp and one distortion stage, the same in every channel.
sandrel_pipeline::optics::EmbeddedLens lens_profile() {
  using namespace sandrel_pipeline::optics;
  // The stage and the warp share their centre and radius but have coefficients of their own, 0.05
  // here against -0.03 below, so leaving one of them out would show in the picture.
  EmbeddedWarpStage st;
  st.center = {0.5, 0.5};
  st.radius = 0.5;
  EmbeddedWarp ew;
  ew.center = {0.5, 0.5};
  ew.radius = 0.5;
  for (int c = 0; c < 3; ++c) {
    st.planes[c][0] = 1.0;
    st.planes[c][2] = 0.05;
    ew.planes[c] = {1.0, -0.03, 0.0, 0.0, 0.0, 0.0};
  }
  return EmbeddedLens{ew, std::nullopt, LensSource::File, {st, std::nullopt, std::nullopt}};
}

// Both lists are partial: each name in the first must be seen and none in the second may be. A
// kernel in neither list is not checked, and an empty list asserts nothing.
struct KernelUse {
  std::vector<std::string> dispatched, not_dispatched;
};

// What the GPU render of a case dispatches, and what it must not (run on the CPU instead).
KernelUse kernels_of(const std::string& name) {
  // Keys must equal the case names letter for letter. The negative lists carry as much as the
  // positive ones: they show that a step went to the CPU or took another path, which the picture
  // alone can't tell since both renders should look alike.
  static const std::map<std::string, KernelUse> table{
      {"plain", {{"wb_k", "log_lum_k", "main", "histogram"}, {"orient", "sample_affine", "sample_warp", "shape"}}},
      {"orientation 4", {{"orient"}, {"sample_affine"}}},
      {"orientation 7", {{"orient"}, {}}},
      {"affine crop and flip", {{"sample_affine"}, {"orient"}}},
      {"the camera's local tone on the CPU", {{"nrcj_recon"}, {"wb_k", "fringe_lab"}}},
      {"a lens stage, sampled on the CPU", {{"wb_k"}, {"sample_warp", "sample_affine"}}},
      {"warp with gain and defringe", {{"sample_warp", "fringe_lab", "minmax", "fringe_apply"}, {}}},
      // The plan finds a heal spot's source once, on its proxy, for every render: the device
      // searches nothing.
      {"spots on the GPU (process 13)", {{"spot_prep", "spot_apply", "box_h"}, {"spot_score"}}},
      {"spots on the CPU (process 14) and red eyes", {{"redeye_k"}, {"spot_prep", "spot_score"}}},
      {"a spot past the point loop bound", {{"spot_prep"}, {}}},
      {"noise reduction", {{"nr_lum", "nrcj_recon"}, {}}},
      {"noise reduction in forced bands", {{"nrcj_recon"}, {}}},
      {"every layer, process 14", {{"guided_ab", "gauss_h", "dark_k", "subsample"}, {}}},
      {"base layer with its median, process 7", {{"median_h", "median_v"}, {"clamp_between_k"}}},
      {"base layer with its median, process 14", {{"median_h", "median_v", "clamp_between_k"}, {}}},
      {"every layer, process 5", {{"guided_ab", "nr_col"}, {"nrcj_recon"}}},
      {"gradient, range and brush masks", {{"shape", "combine", "finalize"}, {}}},
      {"masks on the photo under a lens warp", {{"combine", "finalize"}, {"shape"}}},
      {"auto-mask strokes, refine, subject, CPU brushes", {{"shape", "xguided_apply", "combine", "finalize"}, {}}},
  };
  const auto it = table.find(name);
  // A case without a row, such as "orientation 5" or "black and white", gets two empty lists: its
  // picture is still compared with the CPU's, its kernels are not checked.
  return it == table.end() ? KernelUse{} : it->second;
}

// Tally of a picture comparison in 8-bit steps: how many channel values were compared, how many
// differ by more than one step, and the largest difference. All start at zero, which is also what
// a comparison of unequal sizes gives back.
struct Compared {
  std::size_t values = 0, over_one = 0;
  int worst = 0;
};

Compared compare(const sandrel_raster::Rgba8Image& a, const sandrel_raster::Rgba8Image& b) {
  Compared c;
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  // Buffers of unequal length have no pixel-by-pixel match, and the loop would read past the
  // shorter one. The zero counts returned here pass the callers' limits, so a difference in size
  // is reported by the width and height checks above.
  if (a.data.size() != b.data.size()) return c;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    // Every fourth byte is alpha and is left out, so a 160 x 112 picture gives 53,760 compared
    // values, three a pixel.
    if (i % 4 == 3) continue;
    const int d = std::abs(int(a.data[i]) - int(b.data[i]));
    ++c.values;
    c.over_one += d > 1 ? 1 : 0;
    c.worst = std::max(c.worst, d);
  }
  return c;
}

// The adjustments are strong enough to make a misdrawn mask visible in the final picture.
// Saturation brings in a colour step that counts toward the masks' work bound, which is why
// several cases set it back to zero after the call.
sd::Mask mask_of(std::uint32_t id, std::vector<sd::MaskComponent> comps) {
  sd::Mask m;
  m.id = id;
  m.components = std::move(comps);
  m.adjust.exposure = 0.8;
  m.adjust.saturation = -40.0;
  m.adjust.contrast = 20.0;
  return m;
}

sd::MaskComponent comp(sd::MaskShape s, sd::MaskOp op = sd::MaskOp::Add, bool invert = false) {
  sd::MaskComponent c;
  c.shape = std::move(s);
  c.op = op;
  c.invert = invert;
  return c;
}

// Points and size are in fractions of the photo, as in the other shapes here, so the same stroke
// works at each photo size. The cases change pressure, erase or auto-mask on the returned stroke.
sd::BrushStroke stroke(std::vector<sd::Point> points, double size = 0.05) {
  sd::BrushStroke s;
  s.points = std::move(points);
  s.size = size;
  s.flow = 80.0;
  s.feather = 40.0;
  return s;
}

// The cases; each renders on the GPU and on the CPU.
std::vector<Case> cases() {
  // The list is built anew on each call and the edits run only when called, so walking it to find
  // one name leaves the environment alone. The order of the rows matters for the two that touch
  // NRV2_GPU_BAND_MB.
  std::vector<Case> out;
  out.push_back({"plain", [](sd::DevelopSettings&, RenderRequest&) {}});
  // These four orientations exchange the photo's sides, so the 160 x 112 source is asked for at
  // 112 x 160. The pixels then only change places, and for orientation 4 the kernel table demands
  // that nothing is resampled.
  for (int o = 4; o <= 7; ++o) {
    out.push_back({"orientation " + std::to_string(o), [o](sd::DevelopSettings& s, RenderRequest& r) {
                     s.orientation = static_cast<sd::Orientation>(o);
                     r.width = 112;
                     r.height = 160;
                   }});
  }
  out.push_back({"affine crop and flip", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.crop.geometry.rect = {0.1, 0.05, 0.9, 0.8};
                   // A turn by 4 degrees can't be had by moving whole pixels, so together with the
                   // flip this row has to go through sample_affine rather than orient.
                   s.crop.geometry.angle = 4.0;
                   s.crop.flip_h = true;
                   r.apply_crop = true;
                   r.width = 120;
                   r.height = 80;
                 }});
  out.push_back({"warp with gain and defringe", [](sd::DevelopSettings& s, RenderRequest&) {
                   // Distortion bends the sampling grid, and the unequal red and blue shifts give
                   // the channels different positions, so one affine map can't serve this row. The
                   // table expects sample_warp, followed by the kernels of the defringe set below.
                   s.optics.distortion = 25.0;
                   s.optics.ca_red = 20.0;
                   s.optics.ca_blue = -15.0;
                   s.optics.vignetting = -40.0;
                   s.optics.defringe_purple_amount = 12.0;
                   s.optics.defringe_purple_hue_lo = 20.0;
                   s.optics.defringe_purple_hue_hi = 80.0;
                   s.optics.defringe_green_amount = 6.0;
                 }});
  out.push_back({"a lens stage, sampled on the CPU",
                 [](sd::DevelopSettings& s, RenderRequest&) {
                   // The profile asked for here comes from the lens flag at the end of the row,
                   // which makes the test attach lens_profile() to the photo. The table expects
                   // neither sampling kernel but still wb_k: the render goes on on the device
                   // after the CPU's sampling.
                   s.optics.lens_profile = true;
                   s.optics.distortion = 10.0;
                 },
                 160, 112, true});
  out.push_back({"the camera's local tone on the CPU",
                 [](sd::DevelopSettings& s, RenderRequest&) {
                   // The colour noise reduction below is there to give the device a step after the
                   // CPU's part: the table wants nrcj_recon dispatched and wb_k not.
                   s.profile.camera_local_tone = true;
                   s.detail.nr_color = 20.0;
                 },
                 160, 112, false, true});
  out.push_back({"spots on the GPU (process 13)", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.process = 13;
                   // The heal spot has no source offset, so its source must be found by the plan;
                   // the clone spot brings its own offset and has two points. The row thus covers
                   // a found and a given source, and a single dab and a short stroke.
                   sd::Spot heal;
                   heal.mode = sd::SpotMode::Heal;
                   heal.points = {{0.5, 0.5}};
                   heal.size = 0.04;
                   s.spots.push_back(heal);
                   sd::Spot clone;
                   clone.mode = sd::SpotMode::Clone;
                   clone.points = {{0.62, 0.3}, {0.66, 0.34}};
                   clone.size = 0.03;
                   clone.source_offset = sd::Point{-0.1, 0.2};
                   s.spots.push_back(clone);
                 }});
  out.push_back({"a spot past the point loop bound", [](sd::DevelopSettings& s, RenderRequest&) {
                   // One clone spot of one point more than a kernel invocation may loop over runs
                   // on the CPU; the spot after it on the device.
                   s.process = 13;
                   sd::Spot big;
                   big.mode = sd::SpotMode::Heal;
                   big.size = 0.03;
                   big.source_offset = sd::Point{0.15, 0.0};
                   // The condition is <=, so the spot gets kSpotPointBudget + 1 points, with x
                   // running evenly from 0.4 to 0.5. Its offset is given above, so no source has
                   // to be searched. The test then expects exactly one spot_prep, that of the
                   // small spot.
                   for (std::size_t k = 0; k <= sg::render::kSpotPointBudget; ++k) {
                     big.points.push_back({0.4 + 0.1 * double(k) / double(sg::render::kSpotPointBudget), 0.5});
                   }
                   s.spots.push_back(big);
                   sd::Spot small;
                   small.mode = sd::SpotMode::Clone;
                   small.points = {{0.7, 0.6}};
                   small.source_offset = sd::Point{-0.2, 0.0};
                   s.spots.push_back(small);
                 }});
  out.push_back({"spots on the CPU (process 14) and red eyes", [](sd::DevelopSettings& s, RenderRequest&) {
                   // No process is set here, unlike in the two rows above: this row rests on the
                   // default process, and the table expects no spot kernel for it. If the default
                   // changes, the row's name and its kernel lists have to follow.
                   sd::Spot heal;
                   heal.mode = sd::SpotMode::Heal;
                   heal.points = {{0.5, 0.5}};
                   heal.size = 0.04;
                   s.spots.push_back(heal);
                   sd::RedEye human;
                   human.center = {0.3, 0.4};
                   human.rx = 0.06;
                   human.ry = 0.08;
                   human.pupil_size = 50.0;
                   human.darken = 60.0;
                   human.catchlight = sd::Point{0.31, 0.39};
                   s.red_eye.push_back(human);
                   // Copied from the human eye, so what isn't changed below carries over. The
                   // catchlight has to go, since it lies at (0.31, 0.39), beside the first eye and
                   // far from the new centre at (0.7, 0.7).
                   sd::RedEye pet = human;
                   pet.pet = true;
                   pet.center = {0.7, 0.7};
                   pet.catchlight.reset();
                   s.red_eye.push_back(pet);
                 }});
  out.push_back({"noise reduction", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.detail.nr_luminance = 40.0;
                   s.detail.nr_color = 35.0;
                 }});
  out.push_back({"noise reduction in forced bands", [](sd::DevelopSettings& s, RenderRequest& r) {
                   // The variable belongs to the process and outlives this row; the next row takes
                   // it away again. With a budget of 1 MB and 400 rows of photo the test demands
                   // more than one reconstruction, so a photo small enough for one band would fail
                   // it.
                   setenv("NRV2_GPU_BAND_MB", "1", 1);
                   s.detail.nr_luminance = 30.0;
                   s.detail.nr_color = 10.0;
                   r.width = 64;
                   r.height = 400;
                 },
                 64, 400});
  out.push_back({"noise reduction of a two-pixel image",
                 [](sd::DevelopSettings& s, RenderRequest& r) {
                   // Undoes the setting of the row before, so the two rows must stay in this
                   // order. Two pixels side by side leave filters no real neighbourhood: nearly
                   // each sample a noise filter asks for lies outside the image.
                   unsetenv("NRV2_GPU_BAND_MB");
                   s.detail.nr_luminance = 30.0;
                   s.detail.nr_color = 30.0;
                   r.width = 2;
                   r.height = 1;
                 },
                 2, 1});
  out.push_back({"lens blur on the CPU", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.lens_blur.enabled = true;
                   s.lens_blur.amount = 60.0;
                   s.lens_blur.area = sd::FocusArea{{0.5, 0.5}, 0.2, 0.2};
                 }});
  out.push_back({"every layer, process 14", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.light.highlights = -40.0;
                   s.light.shadows = 35.0;
                   s.effects.clarity = 30.0;
                   s.effects.texture = 25.0;
                   s.effects.dehaze = 20.0;
                   s.detail.sharpen_amount = 60.0;
                   s.detail.nr_luminance = 10.0;
                 }});
  // The same settings under two processes, so a difference in kernels comes from the process
  // alone: both need the median pair, while clamp_between_k must run for 14 and must not for 7.
  for (std::uint32_t p : {7u, 14u}) {
    out.push_back({"base layer with its median, process " + std::to_string(p),
                   [p](sd::DevelopSettings& s, RenderRequest& r) {
                     s.process = p;
                     s.light.highlights = -50.0;
                     s.light.shadows = 40.0;
                     r.width = 400;
                     r.height = 280;
                   },
                   400, 280});
  }
  out.push_back({"every layer, process 5", [](sd::DevelopSettings& s, RenderRequest&) {
                   // Close to the process 14 row above, but under process 5 the colour noise must
                   // go through nr_col and not nrcj_recon. The colour amount is therefore set in
                   // place of the luminance amount, or that difference couldn't be seen.
                   s.process = 5;
                   s.light.highlights = -40.0;
                   s.light.shadows = 35.0;
                   s.effects.clarity = 30.0;
                   s.effects.texture = 25.0;
                   s.effects.dehaze = 20.0;
                   s.detail.sharpen_amount = 60.0;
                   s.detail.nr_color = 25.0;
                 }});
  out.push_back({"gradient, range and brush masks", [](sd::DevelopSettings& s, RenderRequest&) {
                   sd::shape::Linear lin{{0.2, 0.2}, {0.6, 0.7}};
                   sd::shape::Radial rad{{0.5, 0.5}, 0.3, 0.2, 20.0, 50.0, false};
                   sd::shape::LuminanceRange lum{0.3, 0.7, 0.1, 0.1};
                   sd::shape::ColorRange col{{{0.55, 0.12, 0.06}}, 30.0};
                   // The three components are combined in the order listed: the radial limits the
                   // linear gradient, then the inverted luminance range is taken away. A different
                   // order would describe a different mask.
                   s.masks.push_back(mask_of(1, {comp(lin), comp(rad, sd::MaskOp::Intersect),
                                                 comp(lum, sd::MaskOp::Subtract, true)}));
                   // Temperature in place of saturation: the colour step over the inverted mask's
                   // whole frame would take the second mask past the masks' work bound.
                   s.masks.back().adjust.saturation = 0.0;
                   s.masks.back().adjust.temp = 15.0;
                   sd::shape::Brush brush;
                   brush.strokes.push_back(stroke({{0.1, 0.1}, {0.5, 0.4}, {0.8, 0.5}}));
                   // The eraser follows the painted stroke and is thinner, 0.03 against 0.05. It
                   // ends on that stroke's middle point (0.5, 0.4), so it removes a part of the
                   // paint and leaves the rest to compare.
                   sd::BrushStroke erase = stroke({{0.4, 0.3}, {0.5, 0.4}}, 0.03);
                   erase.erase = true;
                   brush.strokes.push_back(erase);
                   sd::Mask m = mask_of(2, {comp(col), comp(brush)});
                   m.invert = true;
                   m.adjust.amount = 70.0;
                   m.adjust.saturation = 0.0;
                   m.adjust.temp = -15.0;
                   s.masks.push_back(m);
                 }});
  // Two guided filters (an auto-masked stroke and a refinement) in one mask pass the masks' work
  // bound, so each has a mask of its own, and the brushes stay short enough for the auto-masked
  // strokes and the CPU brushes to be drawn together.
  out.push_back({"auto-mask strokes, refine, subject, CPU brushes", [](sd::DevelopSettings& s, RenderRequest&) {
                   sd::shape::Brush autob;
                   sd::BrushStroke a = stroke({{0.2, 0.6}, {0.5, 0.65}}, 0.03);
                   a.auto_mask = true;
                   // An auto-masked stroke and a plain one share a brush, so the component mixes
                   // strokes that need the guided filter with strokes that don't.
                   autob.strokes.push_back(a);
                   autob.strokes.push_back(stroke({{0.6, 0.2}, {0.7, 0.3}}));
                   s.masks.push_back(mask_of(3, {comp(autob, sd::MaskOp::Add, true)}));
                   // No colour step over the inverted mask's whole frame, so that the CPU
                   // brushes fit beside it.
                   s.masks.back().adjust.saturation = 0.0;
                   sd::Mask m = mask_of(5, {comp(sd::shape::Subject{})});
                   m.refine = 40.0;
                   s.masks.push_back(m);
                   sd::shape::Brush cpu;
                   sd::BrushStroke p = stroke({{0.3, 0.9}, {0.6, 0.85}}, 0.02);
                   // One pressure value for each of the two points: the stroke starts faint at 0.2
                   // and ends at full pressure.
                   p.pressure = {0.2f, 1.0f};
                   cpu.strokes.push_back(p);
                   sd::BrushStroke many = stroke({}, 0.01);
                   // Three points in a zigzag: (0.4, 0.1), (0.6, 0.15), (0.4, 0.2). The mask test
                   // requires this case to draw at least one component on the CPU.
                   for (int k = 0; k < 3; ++k) many.points.push_back({k % 2 == 0 ? 0.4 : 0.6, 0.1 + 0.05 * k});
                   cpu.strokes.push_back(many);
                   s.masks.push_back(mask_of(4, {comp(cpu)}));
                   s.masks.back().adjust.saturation = 0.0;
                 }});
  out.push_back({"every finish group", [](sd::DevelopSettings& s, RenderRequest& r) {
                   r.full_quality = true;  // the exact crystal grain tables
                   s.light.exposure = 0.3;
                   s.light.contrast = 25.0;
                   s.light.whites = 15.0;
                   s.light.blacks = -10.0;
                   s.color.vibrance = 30.0;
                   s.color.saturation = 10.0;
                   s.curve.master = {{0.0, 0.0}, {0.3, 0.25}, {0.7, 0.8}, {1.0, 1.0}};
                   s.curve.red = {{0.0, 0.02}, {1.0, 0.98}};
                   s.curve.lights = 10.0;
                   s.mixer.orange.hue = 10.0;
                   s.mixer.blue.sat = -30.0;
                   s.mixer.green.lum = 20.0;
                   s.grading.shadows = {200.0, 20.0, 0.0};
                   s.grading.highlights = {40.0, 15.0, 0.0};
                   s.vignette.amount = -30.0;
                   s.grain.amount = 20.0;
                   s.grain.seed = 5;
                   s.point_colors.push_back({});
                   // Edits the default entry pushed just before, so each field not named here
                   // keeps its default.
                   s.point_colors.back().hue = 0.5;
                   s.point_colors.back().hue_shift = 10.0;
                 }});
  out.push_back({"Display P3 with a soft proof", [](sd::DevelopSettings& s, RenderRequest& r) {
                   // The raised saturation moves colours toward the edge of the proofed space,
                   // where the proof and its warning have something to act on; the output space is
                   // wider than the proofed one.
                   s.color.saturation = 40.0;
                   r.space = sandrel_pipeline::OutputSpace::DisplayP3;
                   r.proof.soft_proof = 1;
                   r.proof.space = sandrel_pipeline::OutputSpace::Srgb;
                   r.proof.warn_destination = true;
                 }});
  out.push_back({"a display transform", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.color.vibrance = 30.0;
                   // Each row of the matrix adds up to 1, for example 1.34 - 0.28 - 0.06, so a
                   // neutral grey stays neutral. The three weights after it add up to 1 as well.
                   r.display = sandrel_pipeline::DisplayTransform{
                       {1.34f, -0.28f, -0.06f, -0.03f, 1.05f, -0.02f, -0.01f, -0.06f, 1.07f}, {0.23f, 0.69f, 0.08f}};
                 }});
  out.push_back({"black and white", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.treatment = sd::Treatment::Bw;
                   s.light.contrast = 10.0;
                 }});
  out.push_back({"view 3 (one mask)", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.masks.push_back(mask_of(7, {comp(sd::shape::Radial{{0.4, 0.5}, 0.3, 0.3, 0.0, 60.0, false})}));
                   r.visualize.kind = 3;
                   // Must be the id given to mask_of above, or the view names a mask that isn't in
                   // the settings. The next row shows all masks and so names none.
                   r.visualize.mask_id = 7;
                   r.visualize.params = {255, 0, 0, 50, 0};
                 }});
  out.push_back({"view 4 (all masks)", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.masks.push_back(mask_of(7, {comp(sd::shape::Linear{{0.1, 0.1}, {0.9, 0.9}})}));
                   s.masks.push_back(mask_of(8, {comp(sd::shape::Subject{})}));
                   r.visualize.kind = 4;
                   r.visualize.params = {0, 255, 0, 50, 0};
                 }});
  for (std::uint8_t k : {std::uint8_t{9}, std::uint8_t{10}}) {
    out.push_back({"view " + std::to_string(k), [k](sd::DevelopSettings& s, RenderRequest& r) {
                     s.detail.sharpen_amount = 50.0;
                     r.visualize.kind = k;
                   }});
  }
  out.push_back({"a region with layers", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.effects.clarity = 30.0;
                   s.effects.dehaze = 20.0;
                   s.detail.nr_color = 20.0;
                   // The region lies inside the 160 x 112 frame with room on each side. Clarity
                   // and dehaze depend on surrounding pixels, so a render that worked on the
                   // region alone, without its surroundings, would differ from the CPU's near the
                   // border.
                   r.region = sandrel_pipeline::Region{30, 20, 80, 50};
                 }});
  out.push_back({"masks on the photo under a lens warp", [](sd::DevelopSettings& s, RenderRequest&) {
                   s.optics.distortion = 25.0;
                   sd::Mask on = mask_of(1, {comp(sd::shape::Linear{{0.2, 0.2}, {0.6, 0.7}})});
                   // This flag is what sets the mask apart from the other linear gradients: under
                   // the lens warp the table expects combine and finalize but no shape kernel.
                   on.on_photo = true;
                   s.masks.push_back(on);
                 }});
  out.push_back({"deep HDR output", [](sd::DevelopSettings& s, RenderRequest& r) {
                   s.hdr.enabled = true;
                   s.light.exposure = 0.5;
                   s.effects.clarity = 20.0;
                   r.kind = OutputKind::Deep;
                 }});
  return out;
}

// A skip in SetUp also keeps the test's body from running, so each body may count on the WGSL
// front end. The software adapter is permitted here, ahead of the body, because the context is
// shared by the whole process and is opened on first use.
class sandrel_gpu_render : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform_gpu::testing::wgsl_available()) GTEST_SKIP() << "no WGSL front end";
    setenv("SANDREL_GPU_ALLOW_SOFTWARE", "1", 1);
  }
};

// Runs the table first, then four closer looks on the same context: mask planes value by value,
// drawing in bands, reuse of a cache slot, and settings full of NaN and infinity. The later blocks
// use the shared context without checking it, relying on the skip in the loop.
TEST_F(sandrel_gpu_render, SettingsTableMatchesTheCpuRender) {
  std::set<std::string> seen;
  std::size_t spot_preps = 0, recons = 0;
  // The observer writes to these locals through references, so they are declared before it and it
  // is taken away after the loop, before the blocks that don't count.
  sg::testing::set_dispatch_observer(
      [&](std::string_view k, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) {
        seen.emplace(k);
        spot_preps += k == "spot_prep" ? 1 : 0;
        recons += k == "nrcj_recon" ? 1 : 0;
      });
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Names and counts must belong to one case, or a kernel seen in an earlier row would satisfy
    // or break the lists of this one.
    seen.clear();
    spot_preps = recons = 0;
    sd::DevelopSettings s;
    RenderRequest r;
    r.width = c.src_w;
    r.height = c.src_h;
    c.edit(s, r);
    const Rgb32f img = photo(c.src_w, c.src_h);
    SourceMeta meta;
    if (c.lens) meta.lens = lens_profile();
    if (c.gain_map) {
      meta.gain_map = gain_map();
      // Set together with the gain map, so that the photo carries both the camera's look and its
      // local tone.
      meta.camera_look = true;
    }
    // No cache slot is passed, so nothing kept from one row can serve the next and each row's
    // kernels are those of a full render.
    const auto gpu = sg::render_with_fallback(img, meta, s, r, nullptr, false);
    // Asked after the first render, which has tried to open the context by then. A machine without
    // a usable device skips with the reason; past this line a missing picture is a failure.
    if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
    ASSERT_TRUE(gpu) << gpu.error().value_or("declined");
    const RenderOutput cpu = sandrel_pipeline::render(img, meta, s, r);
    const Compared d = compare(gpu->picture, cpu.picture);
    std::printf("%-48s worst %d, over one %zu of %zu\n", c.name.c_str(), d.worst, d.over_one, d.values);
    EXPECT_LE(d.worst, 3);
    // At most one value in a thousand may be off by more than one step, written as a product to
    // stay in whole numbers. For 53,760 values that allows 53; for the two-pixel photo, with 6
    // values, none.
    EXPECT_LE(d.over_one * 1000, d.values) << d.over_one << " of " << d.values;
    // Just the totals are compared: values may differ by up to three steps, so single pixels can
    // fall into neighbouring bins while their number stays the same.
    EXPECT_EQ(gpu->histogram.total, cpu.histogram.total);
    EXPECT_EQ(gpu->deep.has_value(), cpu.deep.has_value());
    const KernelUse k = kernels_of(c.name);
    for (const std::string& name : k.dispatched) EXPECT_TRUE(seen.contains(name)) << name;
    for (const std::string& name : k.not_dispatched) EXPECT_FALSE(seen.contains(name)) << name;
    if (c.name == "a spot past the point loop bound") {
      EXPECT_EQ(spot_preps, 1u);
    }
    if (c.name == "every finish group") {
      // The row reaches the crystal grain with its summed-area tables.
      const auto plan = sandrel_pipeline::build_plan(img, meta, s, r);
      const auto tone = sandrel_pipeline::ToneMap::make({plan.render_w, plan.render_h, plan.out_long_side,
                                                         plan.settings.get(), plan.frame, meta, 1.0f, r.space, false});
      const auto* grain = std::get_if<tovira_develop::crystal::CrystalGrain>(&tone.grain);
      // Stops here if the tone map holds another kind of grain, since the next line follows the
      // pointer.
      ASSERT_NE(grain, nullptr);
      EXPECT_TRUE(grain->tables);
    }
    if (c.name == "noise reduction in forced bands") {
      EXPECT_GT(recons, 1u);  // one reconstruction a band
    }
  }
  sg::testing::set_dispatch_observer(nullptr);

  // The masks stage's planes against the CPU's mask planes of the same image, for the masks of
  // each case (together they pass the masks' work bound).
  for (const std::string name : {"gradient, range and brush masks", "auto-mask strokes, refine, subject, CPU brushes"}) {
    SCOPED_TRACE(name);
    sd::DevelopSettings s;
    RenderRequest r;
    // Finds the row by name and runs that one edit. The row's request isn't used further: the plan
    // below is built from a plain 160 x 112 request.
    for (const Case& c : cases()) {
      if (c.name == name) c.edit(s, r);
    }
    const std::uint64_t w = 160, h = 112, n = w * h;
    const Rgb32f img = photo(w, h);
    ctx::Ctx& c = **ctx::Ctx::shared();
    // The same frame as in develop_direct: an old error is cleared so that the check at the end
    // speaks of this work, and the scope is opened. The batch lives in a block of its own, so it
    // and the device buffers are gone before the scope ends.
    ctx::clear_last_error();
    ctx::begin_render_scope();
    {
      ctx::Batch batch(c);
      RenderRequest request;
      request.width = w;
      request.height = h;
      const auto plan = sandrel_pipeline::build_plan(img, {}, s, request);
      ctx::DeviceBuffer dimg = c.upload(img.data.data(), img.data.size());
      ctx::DeviceBuffer ll = sg::render::log_lum_plane(batch, dimg, w, h);
      // The CPU evaluator is given the device's own log-luminance plane. Both sides then start
      // from the same values, and a difference found below comes from drawing the masks and not
      // from the luminance.
      const sandrel_raster::Plane32f host_l{batch.readback(ll, n), w, h};
      const sg::render::MaskInputs in{plan.frame, w, h, 0.0, nullptr};
      auto got = sg::render::mask_planes(batch, s, in, dimg, ll, nullptr);
      ASSERT_TRUE(got.alpha);
      // Only the second case has to leave components to the CPU, such as its brushes.
      if (name != "gradient, range and brush masks") {
        EXPECT_GT(got.cpu_components, 0u);
      }
      // Masks of linear and radial gradients alone hold no plane: each band of rows is drawn
      // when the finish needs it; the others are copied from their planes. Bands of 16 rows
      // give the planes of one band of every row.
      ASSERT_EQ(got.held.size(), got.ids.size());
      for (std::size_t k = 0; k < got.ids.size(); ++k) {
        const auto mask = std::find_if(s.masks.begin(), s.masks.end(), [&](const sd::Mask& m) { return m.id == got.ids[k]; });
        ASSERT_NE(mask, s.masks.end());
        const bool gradients = std::all_of(mask->components.begin(), mask->components.end(), [](const sd::MaskComponent& c) {
          return std::holds_alternative<sd::shape::Linear>(c.shape) || std::holds_alternative<sd::shape::Radial>(c.shape);
        });
        // A plane is expected as soon as one component isn't a gradient or the mask is refined:
        // linear plus radial gives none, while adding a luminance range gives one.
        EXPECT_EQ(got.held[k].has_value(), !gradients || mask->refine > 0.0) << "mask " << k;
      }
      const std::size_t nm = got.ids.size();
      // The planes lie one after another, so pixel i of mask k is at k * n + i. The second buffer,
      // one plane long, is handed to both calls of mask_band and isn't read here.
      ctx::DeviceBuffer whole = c.alloc(nm * n), plane = c.alloc(n);
      sg::render::mask_band(batch, got, in, 0, h, whole, plane);
      const auto planes = batch.readback(whole, nm * n);
      ctx::DeviceBuffer band = c.alloc(nm * 16 * w);
      std::vector<float> banded(nm * n);
      for (std::uint64_t y0 = 0; y0 < h; y0 += 16) {
        sg::render::mask_band(batch, got, in, y0, 16, band, plane);
        const auto rows = batch.readback(band, nm * 16 * w);
        for (std::size_t k = 0; k < nm; ++k) {
          // In a band buffer mask k starts after k * 16 rows, in the full one after k whole
          // planes. For k = 1 and y0 = 32 at width 160, rows move from 2,560 to 17,920 + 5,120 =
          // 23,040. The minimum would shorten a last band; 112 rows make seven full ones.
          std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(k * 16 * w), std::min<std::uint64_t>(16, h - y0) * w,
                      banded.begin() + static_cast<std::ptrdiff_t>(k * n + y0 * w));
        }
      }
      // Exact equality, with no tolerance: where the band borders fall must not change a single
      // value, or seams could show in the picture.
      EXPECT_EQ(banded, planes);
      const sandrel_pipeline::masks::EvalInput ein{plan.frame, w, h, img, host_l, 0.0, nullptr};
      const auto cpu = sandrel_pipeline::masks::prepare_masks(s.masks, ein);
      // Both renders leave out the masks past the work bound, in order: the refined subject after
      // the auto-masked strokes.
      ASSERT_EQ(cpu.size(), 2u);
      ASSERT_EQ(got.ids.size(), cpu.size());
      for (std::size_t k = 0; k < cpu.size(); ++k) {
        // The planes are matched to their masks by id and not by position, because a mask left out
        // shifts the positions after it.
        const auto mask = std::find_if(s.masks.begin(), s.masks.end(), [&](const sd::Mask& m) { return m.id == cpu[k].id; });
        ASSERT_NE(mask, s.masks.end());
        EXPECT_EQ(got.ids[k], cpu[k].id);
        const sandrel_raster::Plane32f want = sandrel_pipeline::masks::render_planes(*mask, ein);
        float worst = 0.0f;
        for (std::uint64_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(planes[k * n + i] - want.data[i]));
        // An alpha error of 0.002 is about half an 8-bit step, 0.002 x 255 = 0.51. The largest
        // error is taken over the whole plane, so one bad pixel is enough to fail.
        EXPECT_LE(worst, 2e-3f) << "mask " << k;
        EXPECT_EQ(got.terms[k], sandrel_pipeline::masks::MaskTerms::from_adjust(mask->adjust));
      }
      EXPECT_FALSE(ctx::last_error());
    }
    ctx::end_render_scope(c);
  }

  // With a cache slot, a second render that changes only the finish dispatches nothing for the
  // sample and the wb/nr stage and makes no prepare plane again.
  {
    sd::DevelopSettings s;
    s.effects.clarity = 30.0;
    s.detail.nr_color = 25.0;
    s.masks.push_back(mask_of(1, {comp(sd::shape::Linear{{0.2, 0.2}, {0.6, 0.7}})}));
    RenderRequest r;
    r.width = 120;
    r.height = 84;
    const Rgb32f img = photo(160, 112);
    sg::RenderCacheSlot slot;
    // Fills the slot. No observer is set at this point, so the kernels of this render can't be
    // mistaken for those of the second.
    ASSERT_TRUE(sg::render_with_fallback(img, {}, s, r, &slot, false));
    // The single change between the two renders. It belongs to the finish, so the sampled photo,
    // the noise step and the planes for clarity are still valid.
    s.color.vibrance = 40.0;
    seen.clear();
    sg::testing::set_dispatch_observer(
        [&](std::string_view k, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) { seen.emplace(k); });
    const auto again = sg::render_with_fallback(img, {}, s, r, &slot, false);
    sg::testing::set_dispatch_observer(nullptr);
    ASSERT_TRUE(again);
    // Sampling, white balance, noise reduction, log luminance and the guided filter's kernels:
    // seeing one of them means that a stage was computed again instead of taken from the slot.
    for (const char* k : {"orient", "sample_affine", "resize_h", "wb_k", "nr_col", "nrcj_recon", "log_lum_k",
                          "guided_pre", "guided_ab", "box_h"}) {
      EXPECT_FALSE(seen.contains(k)) << k;
    }
    // Mask and finish kernels must still run. Without these two checks a second render that did
    // nothing at all would pass the list above.
    EXPECT_TRUE(seen.contains("shape"));
    EXPECT_TRUE(seen.contains("main"));
    // The slot holds its cache as a std::any; the cast throws if the type stored isn't exactly
    // this shared pointer, which ends the test with a failure.
    const auto cache = std::any_cast<std::shared_ptr<sg::render::GpuRenderCache>>(slot.object);
    EXPECT_EQ(cache->prepared_count(), 1u);
    // Compared with a fresh CPU render of the changed settings, so neither a stale plane nor the
    // first picture handed back would pass.
    const Compared d = compare(again->picture, sandrel_pipeline::render(img, {}, s, r).picture);
    EXPECT_LE(d.worst, 3);
    EXPECT_LE(d.over_one * 1000, d.values);
  }

  // Degenerate settings (presets are outside input): an image or a code, never a crash or a hang.
  {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    sd::DevelopSettings s;
    s.process = 13;
    s.light.exposure = nan;
    s.light.contrast = inf;
    s.effects.clarity = -inf;
    s.color.vibrance = nan;
    s.detail.nr_color = inf;
    s.vignette.amount = nan;
    sd::Spot huge;
    huge.mode = sd::SpotMode::Heal;
    huge.points = {{0.5, 0.5}};
    // Larger than the photo itself, and without a source offset, so a source is asked for where no
    // free place can exist.
    huge.size = 2.0;
    s.spots.push_back(huge);
    sd::Spot many;
    many.mode = sd::SpotMode::Heal;
    many.size = 0.02;
    // 70,000 points along one line, x from 0.2 to just under 0.8: a spot whose work would be very
    // long if it grew with points times pixels.
    for (int k = 0; k < 70'000; ++k) many.points.push_back({0.2 + 0.6 * k / 70'000.0, 0.3});
    s.spots.push_back(many);
    sd::shape::Brush brush;
    sd::BrushStroke dabs = stroke({}, 0.01);
    // Twelve points that jump between x = 0.05 and 0.95, so a thin stroke reaches across nearly
    // the whole frame.
    for (int k = 0; k < 12; ++k) dabs.points.push_back({k % 2 == 0 ? 0.05 : 0.95, 0.1 + 0.07 * k});
    brush.strokes.push_back(dabs);
    s.masks.push_back(mask_of(1, {comp(brush)}));
    for (std::uint32_t k = 0; k < 31; ++k) {
      // With the brush mask this makes 32 masks. Ids run from 10 to 40 and so don't meet the
      // brush's id 1; centre, radius, refinement and amount are NaN or infinite.
      sd::Mask m = mask_of(10 + k, {comp(sd::shape::Radial{{nan, 0.5}, inf, 0.2, nan, nan, false})});
      m.refine = nan;
      m.adjust.amount = inf;
      s.masks.push_back(m);
    }
    RenderRequest r;
    r.width = 160;
    r.height = 112;
    const Rgb32f img = photo(160, 112);
    const auto got = sg::render_with_fallback(img, {}, s, r, nullptr, false);
    if (got) {
      EXPECT_EQ(got->picture.width, 160u);
    }
    EXPECT_TRUE(got || got.error());  // an image, or a decline with its reason
    // A decline over bad settings must stay with this one render. If it marked the GPU as failed,
    // one broken preset would turn the GPU off for the rest of the process.
    EXPECT_FALSE(sg::gpu_failed());
  }
}

// A decline whose reason holds `text`.
void expect_declined(const sg::RenderResult& r, const std::string& text) {
  // The asserts leave this helper only, not the calling test, and they guard the last line: the
  // error is an optional that must hold a text before it is searched. Just a part of the text has
  // to match.
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error());
  EXPECT_NE(r.error()->find(text), std::string::npos) << *r.error();
}

// The render itself, outside the entry, with the window hand-off permitted or not.
sg::render::Output develop_direct(const Rgb32f& img, const sd::DevelopSettings& s, const RenderRequest& r,
                                  bool handoff) {
  // Past the entry there is no text for the caller and no marking of the GPU as failed, so a test
  // can look at the error's code. Clearing the record first means that an error found afterwards
  // belongs to this render. The context must already be open.
  ctx::Ctx& c = **ctx::Ctx::shared();
  ctx::clear_last_error();
  ctx::begin_render_scope();
  sg::render::Output out = sg::render::develop(c, img, {}, s, r, nullptr, handoff);
  ctx::end_render_scope(c);
  return out;
}

// The same when it must give no image: its error, taken.
std::optional<ctx::GpuError> develop_error(const Rgb32f& img, const sd::DevelopSettings& s, const RenderRequest& r,
                                           bool handoff = false) {
  const sg::render::Output out = develop_direct(img, s, r, handoff);
  EXPECT_EQ(out.tag(), sg::render::OutputTag::None);
  return ctx::take_last_error();
}

// A hand-off texture read back: its packed pixels, row after row.
std::vector<std::uint32_t> texture_words(const sg::render::PresentedImage& p) {
  ctx::Ctx& c = **ctx::Ctx::shared();
  // The stride counts pixels of 4 bytes. WebGPU wants the bytes of a row in such a copy to be a
  // multiple of 256, that is 64 pixels, so a width of 100 needs rows of 128 pixels, or 512 bytes.
  const std::uint64_t stride = sg::render::padded_stride(p.width);
  const auto w = static_cast<std::uint32_t>(p.width), h = static_cast<std::uint32_t>(p.height);
  ctx::Batch batch(c);
  ctx::DeviceBuffer rows = c.alloc(stride * h);
  batch.encoder = c.device.create_command_encoder();
  batch.encoder->copy_texture_to_buffer({p.texture, 0, {0, 0, 0}},
                                        {rows.live(), {0, static_cast<std::uint32_t>(4 * stride), h}}, {w, h, 1});
  const std::vector<std::uint32_t> got = batch.readback_u32(rows, stride * h);
  std::vector<std::uint32_t> out;
  for (std::uint64_t y = 0; y < h; ++y) {
    // Drops the padding at the end of each row, so that the result has w * h words and can be
    // compared index by index with a picture.
    for (std::uint64_t x = 0; x < w; ++x) out.push_back(got[y * stride + x]);
  }
  return out;
}

std::uint32_t packed_word(const sandrel_raster::Rgba8Image& img, std::size_t i) {
  const std::uint8_t* p = &img.data[4 * i];
  // The first byte goes to the lowest bits: 1, 2, 3, 255 gives 0xFF030201. Alpha is widened to
  // unsigned before the shift, because 255 shifted by 24 doesn't fit a signed int.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

TEST_F(sandrel_gpu_render, CodesAndTexts) {
  const Rgb32f img = photo(100, 100);
  RenderRequest huge;
  // The size asked for decides, not the 100 x 100 source. Three floats a pixel make 400,000,000 x
  // 12 bytes, which is 4,577.6 MiB and is rounded up to 4,578 in the text.
  huge.width = 20'000;
  huge.height = 20'000;
  const auto big = sg::render_with_fallback(img, {}, {}, huge, nullptr, false);
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  expect_declined(big, "20000×20000 needs 4578 MiB buffers, over the device's 128 MiB storage-buffer limit");

  // Black: 64 x 64 goes to the CPU (code 2), 63 x 63 comes back.
  const Rgb32f dark{sandrel_raster::FloatBuffer(3 * 64 * 64, 0.0f), 64, 64};
  RenderRequest r64;
  r64.width = r64.height = 64;
  expect_declined(sg::render_with_fallback(dark, {}, {}, r64, nullptr, false),
                  "the GPU result is entirely black; rendering it on the CPU to be sure");
  // 63 x 63 is 3,969 pixels, just under the 4,096 of the 64 x 64 photo, so the pair pins down the
  // size from which a black result is doubted.
  const Rgb32f dark63{sandrel_raster::FloatBuffer(3 * 63 * 63, 0.0f), 63, 63};
  RenderRequest r63;
  r63.width = r63.height = 63;
  EXPECT_TRUE(sg::render_with_fallback(dark63, {}, {}, r63, nullptr, false));
  // Neither the refusal for size nor the black result may count as a failure of the GPU; the rest
  // of this test needs it in use.
  EXPECT_FALSE(sg::gpu_failed());

  // The window hand-off: the texture holds the pixels the readback gives, with the same histogram,
  // for a width that needs padded rows and for one that does not.
  using sg::render::OutputTag;
  ctx::Ctx& dev = **ctx::Ctx::shared();
  EXPECT_TRUE(dev.window_handoff);
  sd::DevelopSettings look;
  look.effects.clarity = 25.0;
  look.color.vibrance = 30.0;
  std::set<std::string> seen;
  sg::testing::set_dispatch_observer(
      [&](std::string_view k, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) { seen.emplace(k); });
  // 100 leaves a remainder of 36 when divided by 64 and needs padded rows; 128 leaves none and
  // must do without the pad_rows kernel.
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{100, 70}, {128, 40}}) {
    SCOPED_TRACE(w);
    const Rgb32f src = photo(w, h);
    RenderRequest q;
    q.width = w;
    q.height = h;
    const sg::render::Output read = develop_direct(src, look, q, false);
    ASSERT_EQ(read.tag(), OutputTag::Image);
    const RenderOutput& picture = *read.image();
    // Cleared between the two renders, so that the kernel checks below speak of the hand-off
    // alone.
    seen.clear();
    const sg::render::Output shown = develop_direct(src, look, q, true);
    ASSERT_EQ(shown.tag(), OutputTag::Presented) << ctx::last_error().value_or(ctx::GpuError{}).message;
    EXPECT_FALSE(ctx::last_error());
    const sg::render::PresentedImage& p = *shown.presented();
    ASSERT_EQ(p.width, picture.picture.width);
    ASSERT_EQ(p.height, picture.picture.height);
    EXPECT_EQ(p.texture.size().width, w);
    EXPECT_EQ(p.texture.size().height, h);
    EXPECT_EQ(p.histogram, picture.histogram);
    // The pixels don't come back to the CPU in a hand-off, so a kernel has to look for unwritten
    // ones.
    EXPECT_TRUE(seen.contains("unwritten"));
    EXPECT_EQ(seen.contains("pad_rows"), w % 64 != 0);
    const std::vector<std::uint32_t> words = texture_words(p);
    ASSERT_EQ(words.size(), w * h);
    std::size_t differ = 0;
    for (std::size_t i = 0; i < words.size(); ++i) differ += words[i] != packed_word(picture.picture, i) ? 1 : 0;
    // No tolerance here, unlike against the CPU render: both pictures come from the same kernels
    // and differ just in how they leave the device.
    EXPECT_EQ(differ, 0u);
  }
  sg::testing::set_dispatch_observer(nullptr);

  // The hand-off is taken only for the whole photo view, on a context that can hand off, within
  // the device's texture side.
  {
    const Rgb32f src = photo(100, 70);
    RenderRequest q;
    q.width = 100;
    q.height = 70;
    RenderRequest view = q;
    view.visualize.kind = 9;
    RenderRequest region = q;
    region.region = sandrel_pipeline::Region{10, 10, 50, 40};
    EXPECT_EQ(develop_direct(src, look, view, true).tag(), OutputTag::Image);
    EXPECT_EQ(develop_direct(src, look, region, true).tag(), OutputTag::Image);
    // Changes the shared context itself, so each value is put back right after its check; the
    // renders further down need the hand-off and the real texture limit.
    dev.window_handoff = false;
    EXPECT_EQ(develop_direct(src, look, q, true).tag(), OutputTag::Image);
    dev.window_handoff = true;
    const std::uint32_t side = dev.limits.max_texture_dimension_2d;
    // One below the width of 100 gives a read-back image, and exactly 100 gives a texture: the
    // limit itself still counts as fitting.
    dev.limits.max_texture_dimension_2d = 99;
    EXPECT_EQ(develop_direct(src, look, q, true).tag(), OutputTag::Image);
    dev.limits.max_texture_dimension_2d = 100;
    EXPECT_EQ(develop_direct(src, look, q, true).tag(), OutputTag::Presented);
    dev.limits.max_texture_dimension_2d = side;
    EXPECT_FALSE(ctx::last_error());
  }

  // Black through the hand-off: the same code and text; under 4096 pixels the texture comes.
  const auto black = develop_error(dark, {}, r64, true);
  ASSERT_TRUE(black);
  EXPECT_EQ(black->code, ctx::kResultCheck);
  EXPECT_EQ(black->message, "the GPU result is entirely black; rendering it on the CPU to be sure");
  EXPECT_EQ(develop_direct(dark63, {}, r63, true).tag(), OutputTag::Presented);

  // The render's code-3 stops, seen from inside.
  RenderRequest r;
  r.width = 100;
  r.height = 100;
  sd::DevelopSettings curves;
  // A curve is set so that the finish has a curve table for the shortened-table fault to act on.
  curves.curve.master = {{0.0, 0.0}, {0.5, 0.6}, {1.0, 1.0}};
  // One injected fault and the exact message it must give. The hand-off flag stands last with a
  // default, so that most rows can leave it out.
  struct Fault {
    sg::testing::RenderFaults faults;
    OutputKind kind;
    std::string message;
    bool handoff = false;
  };
  // The missing pixel is tried on three ways out, the 8-bit readback, the hand-off and the deep
  // output, since each must notice it. 10,000 is the pixel count of the 100 x 100 request.
  const std::vector<Fault> faults{
      {{true, false, false}, OutputKind::Rgba8, "the GPU returned an incomplete image (1 of 10000 pixels unwritten)"},
      {{true, false, false}, OutputKind::Rgba8, "the GPU returned an incomplete image (1 of 10000 pixels unwritten)",
       true},
      {{true, false, false}, OutputKind::Deep, "the GPU returned an incomplete image (1 of 10000 pixels unwritten)"},
      {{false, true, false}, OutputKind::Rgba8, "curve table has 1023 entries, expected 1024"},
      {{false, false, true}, OutputKind::Rgba8, "unknown kernel finish"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.message);
    sg::testing::set_render_faults(f.faults);
    r.kind = f.kind;
    const auto e = develop_error(img, curves, r, f.handoff);
    // Switched off before the asserts, so a failed one can't leave the fault on for later renders.
    sg::testing::set_render_faults({});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, ctx::kFailed);
    EXPECT_EQ(e->message, f.message);
  }
  r.kind = OutputKind::Rgba8;
  platform_gpu::testing::inject((**ctx::Ctx::shared()).device, platform_gpu::testing::Fault::FailMap, 1);
  const auto map = develop_error(img, curves, r);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->code, ctx::kFailed);
  // Just the start is fixed; what follows is the device's own text.
  EXPECT_EQ(map->message.rfind("readback failed: ", 0), 0u) << map->message;
  // Several renders have failed by now, yet the GPU isn't marked: they went around the entry, and
  // the marking belongs to it, as the next block shows.
  EXPECT_FALSE(sg::gpu_failed());

  // Through the entry: the image goes to the CPU, the cache in use is cleared and the GPU is left
  // alone from then on.
  sg::RenderCacheSlot slot;
  ASSERT_TRUE(sg::render_with_fallback(img, {}, curves, r, &slot, false));
  // This copy of the shared pointer keeps the cache alive, so its contents can be looked at after
  // the failed render, whatever the entry does with the slot.
  const auto cache = std::any_cast<std::shared_ptr<sg::render::GpuRenderCache>>(slot.object);
  EXPECT_EQ(cache->prepared_count(), 1u);
  sg::testing::set_render_faults({true, false, false});
  expect_declined(sg::render_with_fallback(img, {}, curves, r, &slot, false),
                  "the GPU returned an incomplete image (1 of 10000 pixels unwritten); the GPU is not used again");
  sg::testing::set_render_faults({});
  EXPECT_EQ(cache->prepared_count(), 0u);
  EXPECT_TRUE(sg::gpu_failed());
  // The fault is off again and the same render would succeed, but it must still be refused. The
  // mark holds from here on, so nothing that needs the GPU can follow in this test.
  EXPECT_FALSE(sg::render_with_fallback(img, {}, curves, r, nullptr, false));
}

TEST_F(sandrel_gpu_render, LoweredLimits) {
  // Set before the context is opened, since its limits are the ones that the texts below quote.
  setenv("SANDREL_GPU_LIMITS", "1", 1);
  const Rgb32f small = photo(400, 300);
  RenderRequest r;
  r.width = 400;
  r.height = 300;
  const auto refused = sg::render_with_fallback(small, {}, {}, r, nullptr, false);
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  // 400 x 300 pixels at 12 bytes are 1,440,000 bytes, about 1.4 MiB; the text rounds up to 2.
  expect_declined(refused, "400×300 needs 2 MiB buffers, over the device's 1 MiB storage-buffer limit");

  // A source over the limit is sampled on the CPU; the render goes on on the GPU.
  const Rgb32f wide = photo(500, 300);
  RenderRequest down;
  down.width = 200;
  down.height = 120;
  std::set<std::string> seen;
  sg::testing::set_dispatch_observer(
      [&](std::string_view k, std::span<const std::uint32_t>, std::array<std::uint32_t, 3>) { seen.emplace(k); });
  const auto got = sg::render_with_fallback(wide, {}, {}, down, nullptr, false);
  sg::testing::set_dispatch_observer(nullptr);
  ASSERT_TRUE(got) << got.error().value_or("declined");
  EXPECT_FALSE(seen.contains("sample_affine"));
  EXPECT_FALSE(seen.contains("resize_h"));
  EXPECT_TRUE(seen.contains("main"));
  const Compared d = compare(got->picture, sandrel_pipeline::render(wide, {}, {}, down).picture);
  EXPECT_LE(d.worst, 3);
  EXPECT_LE(d.over_one * 1000, d.values);

  // Fourteen gradient masks at 200 x 100 held whole would pass the limit; they hold no plane and
  // their rows are drawn band by band within it.
  sd::DevelopSettings s;
  // Fourteen planes of 200 x 100 floats are 1,120,000 bytes against a limit of 1,048,576; thirteen
  // would still fit.
  for (std::uint32_t k = 0; k < 14; ++k) s.masks.push_back(mask_of(k + 1, {comp(sd::shape::Linear{{0.1, 0.1}, {0.9, 0.9}})}));
  const Rgb32f img = photo(200, 100);
  RenderRequest r2;
  r2.width = 200;
  r2.height = 100;
  const auto bands = sg::render_with_fallback(img, {}, s, r2, nullptr, false);
  ASSERT_TRUE(bands) << bands.error().value_or("declined");
  const Compared db = compare(bands->picture, sandrel_pipeline::render(img, {}, s, r2).picture);
  EXPECT_LE(db.worst, 3);
  // Five range masks at 300 x 200 hold their planes, over the limit.
  sd::DevelopSettings ranges;
  // Five planes of 300 x 200 floats are 1,200,000 bytes, which the text rounds up to 2 MiB. The
  // photo itself takes 720,000 and passes the size check, so the decline comes from the masks.
  for (std::uint32_t k = 0; k < 5; ++k) {
    ranges.masks.push_back(mask_of(k + 1, {comp(sd::shape::LuminanceRange{0.2, 0.8, 0.1, 0.1})}));
    ranges.masks.back().adjust.saturation = 0.0;  // within the masks' work bound: the planes decide
  }
  const Rgb32f larger = photo(300, 200);
  RenderRequest r3;
  r3.width = 300;
  r3.height = 200;
  expect_declined(sg::render_with_fallback(larger, {}, ranges, r3, nullptr, false),
                  "a 2 MiB buffer exceeds the device's 1 MiB storage-buffer limit");
  EXPECT_FALSE(sg::gpu_failed());
}

// Checks the timing lines written to stderr for one render. Colour noise and clarity are switched
// on so that the noise stage and the planes stage have work, and the band budget is set so that
// its line has a known number.
TEST_F(sandrel_gpu_render, ProfileStageLines) {
  setenv("SANDREL_PROFILE", "1", 1);
  setenv("NRV2_GPU_BAND_MB", "256", 1);
  sd::DevelopSettings s;
  s.detail.nr_color = 30.0;
  s.effects.clarity = 20.0;
  RenderRequest r;
  r.width = 160;
  r.height = 112;
  const Rgb32f img = photo(160, 112);
  (void)ctx::Ctx::shared();
  // The context is opened and checked before the capture begins: what its opening may print stays
  // out of the captured text, and a skip can't leave the capture running.
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  ::testing::internal::CaptureStderr();
  const auto got = sg::render_with_fallback(img, {}, s, r, nullptr, false);
  // Fetched ahead of the assert, because this call also ends the capture; a failed render then
  // still leaves stderr in order.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got);
  std::size_t at = 0;
  for (const char* line : {"  gpu plan: ", "  gpu sample: ", "  gpu wb/nr: ", "  gpu planes: ", "  gpu masks: ",
                           "  gpu finish + readback: ", "  gpu histogram: "}) {
    // Each search starts where the last line was found, so the stages must appear in this order
    // and not merely be present. The budget line below is searched from the start, as its place
    // isn't laid down.
    const std::size_t found = err.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << err;
    at = found;
  }
  EXPECT_NE(err.find("  gpu joint budget: 256 MB (NRV2_GPU_BAND_MB, 1 render(s) on the device)"), std::string::npos)
      << err;
}

// Pure arithmetic on the band height, so it uses neither the fixture nor a device and runs on
// machines without one.
TEST(MaskBands, TheMasksRowsKeepTheCpuRendersBound) {
  // 32 masks of gradients alone at 24 MP held whole would take 32 planes (3 GB); their rows of a
  // band take at most the planes the masks may hold, less the planes held whole, at least one,
  // and fit one buffer binding. The chroma plane's three rows count with them.
  constexpr std::uint64_t kMiB = 1'048'576;
  // Counts of banded and held masks, the chroma flag, the frame's size and the binding limit in
  // bytes. A limit of 0 turns the byte check below off.
  struct Case {
    std::size_t banded, held;
    bool chroma;
    std::uint64_t w, h, limit;
  };
  for (const Case c : {Case{32, 0, false, 6000, 4000, 0}, Case{32, 0, true, 6000, 4000, 128 * kMiB},
                       Case{2, 0, false, 6000, 4000, 128 * kMiB}, Case{4, 5, true, 6000, 4000, 0},
                       Case{1, 0, false, 6000, 4000, 0}, Case{200, 0, false, 6000, 4000, 0},
                       Case{3, 1, false, 40, 7, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.banded << " banded, " << c.held << " held, " << c.w << "x" << c.h);
    sg::render::MaskPlanes planes;
    // An entry with a value stands for a mask whose plane is held, an empty one for a mask drawn
    // band by band.
    for (std::size_t k = 0; k < c.held; ++k) planes.held.push_back(k);
    for (std::size_t k = 0; k < c.banded; ++k) planes.held.push_back(std::nullopt);
    planes.chroma = c.chroma;
    const std::uint64_t rows = sg::render::mask_band_rows(planes, c.w, c.h, c.limit);
    // Each mask takes a row's width in the band whether its plane is held or not, since held
    // planes are copied into it.
    const std::uint64_t slots = c.banded + c.held + (c.chroma ? 3 : 0);
    EXPECT_EQ(rows % 16, 0u);
    EXPECT_GE(rows, 16u);
    // The upper end is the height rounded up to a multiple of 16: 4,000 stays 4,000, while a photo
    // of 7 rows gives 16.
    EXPECT_LE(rows, (c.h + 15) / 16 * 16);
    // Past 16 rows a band holds no more than its share.
    const double frames = std::max(1.0, sandrel_pipeline::masks::kMaskCostBound.held - static_cast<double>(c.held));
    // At the smallest band the share isn't checked, because a band can't shrink below 16 rows even
    // where the share would be less.
    if (rows > 16) {
      EXPECT_LE(static_cast<double>(rows * slots), frames * static_cast<double>(c.h));
      if (c.limit != 0) {
        // For 32 masks with chroma, 35 slots of 6,000 floats make 840,000 bytes a row. 128 MiB
        // holds 159 such rows, so with the step of 16 a band may have 144 at most.
        EXPECT_LE(rows * slots * c.w * 4, c.limit);
      }
    }
  }
}

}  // namespace

TEST_F(sandrel_gpu_render, MasksHoldingMoreWholePlanesThanTheBoundAllowsRenderOnTheCpu) {
  // Small brush strokes count only the rows they reach toward the planes the masks may hold, so
  // the render draws many of them; the GPU holds each such mask's plane whole. Past the planes the
  // bound allows, the GPU declines and the CPU draws the same masks; within it, the GPU renders.
  const Rgb32f img = photo(240, 160);
  RenderRequest r;
  r.width = 240;
  r.height = 160;
  // Masks with one short stroke each, spread evenly from x = 0.1 to below 0.9 at mid-height. None
  // is a pure gradient, so each needs a held plane, and the count alone decides between the two
  // outcomes.
  const auto brushes = [](std::size_t count) {
    sd::DevelopSettings s;
    for (std::size_t k = 0; k < count; ++k) {
      const double x = 0.1 + 0.8 * static_cast<double>(k) / static_cast<double>(count);
      s.masks.push_back(mask_of(static_cast<std::uint32_t>(k + 1),
                                {comp(sd::shape::Brush{{stroke({{x, 0.5}, {x + 0.02, 0.52}}, 0.01)}})}));
    }
    return s;
  };
  const auto held = static_cast<std::size_t>(sandrel_pipeline::masks::kMaskCostBound.held);
  const sd::DevelopSettings many = brushes(2 * held);
  const std::vector<bool> drawn = sandrel_pipeline::masks::masks_within_bound(many.masks, 1.5);
  // A precondition: the masks must pass the work bound, here at the photo's aspect of 240 / 160 =
  // 1.5. If some were left out, fewer planes would be held and the decline below would prove
  // nothing.
  ASSERT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](bool d) { return d; }));
  (void)ctx::Ctx::shared();
  if (!ctx::Ctx::shared()) GTEST_SKIP() << ctx::Ctx::shared().error();
  expect_declined(sg::render_with_fallback(img, {}, many, r, nullptr, false),
                  std::to_string(2 * held) + " masks would each hold a whole plane of the photo, past the " +
                      std::to_string(held) + " the render keeps");
  // The decline must leave the GPU in use, or the render that follows would be refused for the
  // wrong reason.
  EXPECT_FALSE(sg::gpu_failed());
  // Exactly as many masks as the bound allows, so the bound itself still counts as within.
  const auto within = sg::render_with_fallback(img, {}, brushes(held), r, nullptr, false);
  ASSERT_TRUE(within) << within.error().value_or("declined");
}
