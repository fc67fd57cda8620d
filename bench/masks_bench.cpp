// Local corrections of many radial masks through the faithful render, as an export runs them: a
// 2400 x 1500 photo developed with a user preset and delivered at a long side of 1,500. The
// largest preset the import admits (10 corrections of 100 radial masks each) should take under
// 10 s on 8 cores, and so should 1,000 corrections of one radial mask each, the other end of the
// same bound; one correction of 100 radial masks is the everyday heavy case. Each run sits
// in an arena of 8 threads and reports wall time and the process's CPU time. The masks are small
// to medium circles strewn over the photo (arg 2 = 0), or fully feathered circles that each
// cover the whole photo without reaching 1 anywhere (arg 2 = 1): every mask then needs every
// pixel. The default-settings render of the same photo (0 corrections) is the floor; each label
// ends with a hash of the delivered picture. Mask planes alone, without the rest of the render,
// are timed too, on one correction's evaluation input.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "bench/render_ratio.h"
#include "bench/test_photo.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/masks/eval.h"

namespace {

constexpr std::uint32_t kW = 2400;
constexpr std::uint32_t kH = 1500;
constexpr std::uint32_t kLongSide = 1500;

// A smooth gradient with some texture.
const std::vector<std::uint8_t>& photo() {
  static const std::vector<std::uint8_t> px = bench::gradient_rgba(kW, kH);
  return px;
}

// A fixed sequence in [0, 1), so every run strews the same circles.
struct Strew {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

// One radial mask's edges in photo coordinates.
struct Circle {
  double left, top, right, bottom;
};

std::vector<Circle> circles(std::size_t n, bool whole) {
  Strew r;
  std::vector<Circle> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double cx = r.next(), cy = r.next();
    const double half = whole ? 1.2 + 0.3 * r.next() : 0.02 + 0.13 * r.next();
    out.push_back({cx - half, cy - half * 1.6, cx + half, cy + half * 1.6});
  }
  return out;
}

std::string preset_xmp(std::size_t corrections, std::size_t per_correction, bool whole) {
  const std::vector<Circle> all = circles(corrections * per_correction, whole);
  std::string x =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "crs:Exposure2012=\"+0.20\"><crs:MaskGroupBasedCorrections><rdf:Seq>";
  for (std::size_t c = 0; c < corrections; ++c) {
    x += fmt::format(
        "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" "
        "crs:LocalExposure2012=\"{:+.2f}\"><crs:CorrectionMasks><rdf:Seq>",
        c % 2 == 0 ? 0.3 : -0.2);
    for (std::size_t k = 0; k < per_correction; ++k) {
      const Circle& e = all[c * per_correction + k];
      x += fmt::format(
          "<rdf:li crs:What=\"Mask/CircularGradient\" crs:Version=\"2\" crs:Flipped=\"true\" "
          "crs:Left=\"{:.4f}\" crs:Top=\"{:.4f}\" crs:Right=\"{:.4f}\" crs:Bottom=\"{:.4f}\" "
          "crs:Angle=\"{}\" crs:Feather=\"{}\"/>",
          e.left, e.top, e.right, e.bottom, (k * 37) % 90, whole ? 100 : 50);
    }
    x += "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
  }
  x += "</rdf:Seq></crs:MaskGroupBasedCorrections></rdf:Description></rdf:RDF></x:xmpmeta>";
  return x;
}

using bench::render_ratio::picture_hash;

void BM_FaithfulRenderRadialMasks(benchmark::State& state) {
  const auto corrections = static_cast<std::size_t>(state.range(0));
  const auto per = static_cast<std::size_t>(state.range(1));
  const bool whole = state.range(2) != 0;
  const engine::Recipe recipe = engine::xmp::parse_recipe(preset_xmp(corrections, per, whole));
  engine::preset_norvel::faithful_switch().store(true);
  const auto& px = photo();
  tbb::task_arena eight(8);
  std::uint64_t hash = 0;
  for (auto _ : state) {
    eight.execute([&] {
      auto out = engine::preset_norvel::render_client_preset(px, kW, kH, 1, recipe, kLongSide);
      if (const auto* image = std::get_if<engine::preset_norvel::ClientImage>(&out)) {
        hash = picture_hash(image->rgba);
      } else {
        state.SkipWithError("not rendered");
      }
      benchmark::DoNotOptimize(out);
    });
  }
  state.SetLabel(fmt::format("{} x {} {} circles, picture {:016x}", corrections, per,
                             whole ? "whole-photo" : "strewn", hash));
}
BENCHMARK(BM_FaithfulRenderRadialMasks)
    ->Args({0, 0, 0})
    ->Args({1, 100, 0})
    ->Args({10, 100, 0})
    ->Args({10, 100, 1})
    ->Args({1000, 1, 0})
    ->Args({1000, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(1);

// The two costliest cases of the same bound on a 24 MP photo (6000 x 4000), exported at full size
// (arg 1 = 0) and at a long side of 1,500: 10 corrections of 100 whole-photo circles, and 1,000
// corrections of one strewn circle spread over the four correction groups. Each reports its wall
// time as a ratio to the same photo developed with the preset's global settings alone (the
// counters `ratio` and `cpu_ratio`, the floor measured once per size in the same process), to be
// held within 4; the picture's hash ends the label. With DRAVIK_LUZ_LOCAL=0 the masks' light stays in
// the render instead of the CPU light pass before it.
std::string preset_groups_xmp(std::size_t corrections, bool whole) {
  static constexpr std::array<std::string_view, 4> kGroups = {
      "crs:MaskGroupBasedCorrections", "crs:GradientBasedCorrections", "crs:CircularGradientBasedCorrections",
      "crs:PaintBasedCorrections"};
  const std::vector<Circle> all = circles(corrections, whole);
  std::string x =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
      "crs:Exposure2012=\"+0.20\">";
  for (std::size_t g = 0; g < kGroups.size(); ++g) {
    x += fmt::format("<{}><rdf:Seq>", kGroups[g]);
    for (std::size_t c = g; c < corrections; c += kGroups.size()) {
      const Circle& e = all[c];
      x += fmt::format(
          "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" "
          "crs:LocalExposure2012=\"{:+.2f}\"><crs:CorrectionMasks><rdf:Seq>"
          "<rdf:li crs:What=\"Mask/CircularGradient\" crs:Version=\"2\" crs:Flipped=\"true\" "
          "crs:Left=\"{:.4f}\" crs:Top=\"{:.4f}\" crs:Right=\"{:.4f}\" crs:Bottom=\"{:.4f}\" "
          "crs:Angle=\"0\" crs:Feather=\"{}\"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>",
          c % 2 == 0 ? 0.3 : -0.2, e.left, e.top, e.right, e.bottom, whole ? 100 : 50);
    }
    x += fmt::format("</rdf:Seq></{}>", kGroups[g]);
  }
  x += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return x;
}

constexpr std::uint32_t kW24 = 6000;
constexpr std::uint32_t kH24 = 4000;

// The 24 MP photo of the ratio benchmarks.
const std::vector<std::uint8_t>& photo_24mp() {
  static const std::vector<std::uint8_t> px = bench::gradient_rgba(kW24, kH24);
  return px;
}

void BM_Faithful24MpMasksRatio(benchmark::State& state) {
  const bool small = state.range(0) != 0;
  const auto long_side = static_cast<std::uint32_t>(state.range(1));
  const engine::Recipe plain = engine::xmp::parse_recipe(preset_xmp(0, 0, false));
  const engine::Recipe recipe =
      engine::xmp::parse_recipe(small ? preset_groups_xmp(1000, false) : preset_xmp(10, 100, true));
  bench::render_ratio::time_as_ratio(state, photo_24mp(), kW24, kH24, plain, recipe, long_side,
                                     small ? "1000 x 1 strewn circles" : "10 x 100 whole-photo circles");
}
BENCHMARK(BM_Faithful24MpMasksRatio)
    ->Args({0, 0})
    ->Args({0, 1500})
    ->Args({1, 0})
    ->Args({1, 1500})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Local corrections as users and hostile files write them, on the same 24 MP photo beside
// Exposure +0.70 and Contrast +20, at full size (arg 1 = 0) and at a long side of 1,500, each as
// `ratio` and `cpu_ratio` to the same photo under those global settings alone (to be held within
// 4 for every preset the import admits): 32 corrections of one radial weighing outside its
// ellipse (0.6 of the frame wide, feather 50) with nine local sliders; 32 graduated filters whose
// band is 2 % of the frame tall; 30 corrections of two small radials and a half-frame gradient;
// 8 corrections of one outside radial at exposure -0.3; 32 corrections of 31 radials whose
// ellipses lie off the frame, weighing outside them with feather 0 (a mask of 1 over the whole
// frame) at exposure +0.01. The presets go through the import as a user's own preset does, so
// the corrections it leaves out are left out here too.
std::string local_xmp(std::string_view groups) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
         "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
         "crs:ProcessVersion=\"11.0\" crs:Exposure2012=\"+0.70\" crs:Contrast2012=\"+20\">" +
         std::string(groups) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}
std::string correction(std::string_view masks, std::string_view sliders) {
  return fmt::format(
      "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" {}>"
      "<crs:CorrectionMasks><rdf:Seq>{}</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>",
      sliders, masks);
}
std::string in_group(std::string_view group, std::string_view corrections) {
  return fmt::format("<crs:{0}><rdf:Seq>{1}</rdf:Seq></crs:{0}>", group, corrections);
}
std::string radial_xmp(double l, double t, double r, double b, int feather, bool flipped, bool v2) {
  return fmt::format(
      "<rdf:li crs:What=\"Mask/CircularGradient\" {}crs:Flipped=\"{}\" crs:Left=\"{:.4f}\" crs:Top=\"{:.4f}\" "
      "crs:Right=\"{:.4f}\" crs:Bottom=\"{:.4f}\" crs:Angle=\"0\" crs:Feather=\"{}\"/>",
      v2 ? "crs:Version=\"2\" " : "", flipped ? "true" : "false", l, t, r, b, feather);
}
std::string gradient_xmp(double zero_y, double full_y) {
  return fmt::format(
      "<rdf:li crs:What=\"Mask/Gradient\" crs:ZeroX=\"0.5\" crs:ZeroY=\"{:.4f}\" crs:FullX=\"0.5\" "
      "crs:FullY=\"{:.4f}\"/>",
      zero_y, full_y);
}

std::string local_case(int which) {
  std::string c;
  switch (which) {
    case 0:
      for (int i = 0; i < 32; ++i) {
        c += correction(radial_xmp(0.2, 0.2, 0.8, 0.8, 50, false, false),
                        "crs:LocalExposure2012=\"0.10\" crs:LocalContrast2012=\"0.2\" "
                        "crs:LocalHighlights2012=\"-0.2\" crs:LocalShadows2012=\"0.2\" crs:LocalClarity2012=\"0\" "
                        "crs:LocalSaturation=\"0.1\" crs:LocalTemperature=\"0.05\" crs:LocalTint=\"-0.05\" "
                        "crs:LocalWhites2012=\"0.1\"");
      }
      return local_xmp(in_group("CircularGradientBasedCorrections", c));
    case 1:
      for (int i = 0; i < 32; ++i) {
        const double y = 0.30 + 0.02 * (i % 20);
        c += correction(gradient_xmp(y + 0.02, y), "crs:LocalExposure2012=\"0.2\" crs:LocalContrast2012=\"0.1\"");
      }
      return local_xmp(in_group("GradientBasedCorrections", c));
    case 2:
      for (int i = 0; i < 30; ++i) {
        c += correction(radial_xmp(0.1 + 0.02 * i, 0.1, 0.2 + 0.02 * i, 0.25, 50, true, true) +
                            radial_xmp(0.6, 0.5 + 0.01 * i, 0.7, 0.65 + 0.01 * i, 50, true, true) +
                            gradient_xmp(0.5, 0.0),
                        "crs:LocalExposure2012=\"0.15\" crs:LocalShadows2012=\"0.1\"");
      }
      return local_xmp(in_group("MaskGroupBasedCorrections", c));
    case 3:
      for (int i = 0; i < 8; ++i) {
        c += correction(radial_xmp(0.2, 0.2, 0.8, 0.8, 50, false, false), "crs:LocalExposure2012=\"-0.3\"");
      }
      return local_xmp(in_group("CircularGradientBasedCorrections", c));
    default:
      for (int i = 0; i < 32; ++i) {
        std::string masks;
        for (int k = 0; k < 31; ++k) masks += radial_xmp(1.5 + 0.01 * k, 1.5, 1.7 + 0.01 * k, 1.7, 0, false, false);
        c += correction(masks, "crs:LocalExposure2012=\"0.01\"");
      }
      return local_xmp(in_group("CircularGradientBasedCorrections", c));
  }
}

void BM_Faithful24MpLocalCorrectionsRatio(benchmark::State& state) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "32 outside radials, nine sliders", "32 graduated filters, 2 % bands", "30 x (2 small radials + half gradient)",
      "8 outside radials, exposure -0.3", "32 x 31 radials off the frame, weighing outside"};
  const int which = static_cast<int>(state.range(0));
  const auto long_side = static_cast<std::uint32_t>(state.range(1));
  const engine::Recipe plain = engine::xmp::parse_recipe(local_xmp(""));
  const engine::Recipe recipe = engine::xmp::parse_recipe(local_case(which));
  bench::render_ratio::time_as_ratio(state, photo_24mp(), kW24, kH24, plain, recipe, long_side,
                                     kNames[static_cast<std::size_t>(which)]);
}
BENCHMARK(BM_Faithful24MpLocalCorrectionsRatio)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1500}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// One correction's plane at the delivery size (1500 x 938) of the photo above, its radial
// components straight from the shapes, without the rest of the render.
void BM_RenderPlanesRadial(benchmark::State& state) {
  const auto per = static_cast<std::size_t>(state.range(0));
  const bool whole = state.range(1) != 0;
  constexpr std::uint64_t w = 1500, h = 938;
  sandrel_pipeline::geometry::Frame frame;
  frame.src_w = kW;
  frame.src_h = kH;
  frame.ow = kW;
  frame.oh = kH;
  const sandrel_raster::Rgb32f image{sandrel_raster::FloatBuffer(3 * w * h, 0.18f), w, h};
  const sandrel_raster::Plane32f log_l{std::vector<float>(w * h, -1.0f), w, h};
  const sandrel_pipeline::masks::EvalInput in{frame, w, h, image, log_l, 0.0, nullptr};
  sandrel_develop::Mask mask;
  std::size_t k = 0;
  for (const Circle& e : circles(per, whole)) {
    sandrel_develop::MaskComponent c;
    // The import's own reading of the edges: half-width rx, half-height ry in long-edge units.
    c.shape = sandrel_develop::shape::Radial{{(e.left + e.right) * 0.5, (e.top + e.bottom) * 0.5},
                                             (e.right - e.left) * 0.5,
                                             (e.bottom - e.top) * 0.5 * 0.6666666666666666,
                                             static_cast<double>((k++ * 37) % 90),
                                             whole ? 100.0 : 50.0,
                                             false};
    mask.components.push_back(std::move(c));
  }
  tbb::task_arena eight(8);
  for (auto _ : state) {
    eight.execute(
        [&] { benchmark::DoNotOptimize(sandrel_pipeline::masks::render_planes(mask, in)); });
  }
  state.SetLabel(fmt::format("{} {} circles", per, whole ? "whole-photo" : "strewn"));
}
BENCHMARK(BM_RenderPlanesRadial)
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
