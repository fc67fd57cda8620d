// Camera Raw presets of local corrections as users and hostile files write them, for the benchmarks
// of the faithful render: each beside the global settings Exposure2012 +0.70 and Contrast2012 +20,
// written from a fixed sequence so every run writes the same text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace bench::local_presets {

// A fixed sequence in [0, 1).
struct Sequence {
  std::uint64_t s = 0x2545f4914f6cdd1dull;
  double next() {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  }
};

inline constexpr std::string_view kGlobals = R"(crs:Exposure2012="+0.70" crs:Contrast2012="+20")";

// One correction element of a group: its local sliders (attribute text) and its mask components.
inline std::string correction(std::string_view sliders, const std::vector<std::string>& components) {
  std::string x = fmt::format(
      "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" {}>"
      "<crs:CorrectionMasks><rdf:Seq>",
      sliders);
  for (const std::string& c : components) x += c;
  return x + "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
}

// A radial component by its edges (frame fractions); `flipped` false puts the effect outside the
// ellipse in the radial group.
inline std::string radial(double left, double top, double right, double bottom, double feather, bool flipped,
                          double angle = 0.0) {
  return fmt::format(
      "<rdf:li crs:What=\"Mask/CircularGradient\" crs:Flipped=\"{}\" crs:Left=\"{:.4f}\" crs:Top=\"{:.4f}\" "
      "crs:Right=\"{:.4f}\" crs:Bottom=\"{:.4f}\" crs:Angle=\"{}\" crs:Feather=\"{}\"/>",
      flipped ? "true" : "false", left, top, right, bottom, angle, feather);
}

// A graduated filter from its full-effect point to its zero-effect point.
inline std::string gradient(double full_x, double full_y, double zero_x, double zero_y) {
  return fmt::format(
      "<rdf:li crs:What=\"Mask/Gradient\" crs:FullX=\"{:.4f}\" crs:FullY=\"{:.4f}\" crs:ZeroX=\"{:.4f}\" "
      "crs:ZeroY=\"{:.4f}\"/>",
      full_x, full_y, zero_x, zero_y);
}

// The whole preset: the global settings and each group's corrections.
struct Group {
  std::string_view name;
  std::vector<std::string> corrections;
};
inline std::string preset(const std::vector<Group>& groups, std::string_view globals = kGlobals) {
  std::string x = fmt::format(
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" {}>",
      globals);
  for (const Group& g : groups) {
    if (g.corrections.empty()) continue;
    x += fmt::format("<crs:{}><rdf:Seq>", g.name);
    for (const std::string& c : g.corrections) x += c;
    x += fmt::format("</rdf:Seq></crs:{}>", g.name);
  }
  return x + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

inline constexpr std::string_view kRadials = "CircularGradientBasedCorrections";
inline constexpr std::string_view kGradients = "GradientBasedCorrections";

// The same photo under the global settings alone.
inline std::string globals_alone() { return preset({}); }

// `n` corrections of one radial each, 0.6 of the frame wide and tall, feather 50, the effect
// outside the ellipse, each with the given sliders.
inline std::string outside_radials(std::size_t n, std::string_view sliders) {
  Sequence r;
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < n; ++i) {
    const double cx = 0.35 + 0.3 * r.next(), cy = 0.35 + 0.3 * r.next();
    g.corrections.push_back(correction(sliders, {radial(cx - 0.3, cy - 0.3, cx + 0.3, cy + 0.3, 50, false)}));
  }
  return preset({g});
}

// 8 outside radials of LocalExposure2012 -0.3.
inline std::string eight_outside_radials() { return outside_radials(8, R"(crs:LocalExposure2012="-0.30")"); }

// 32 outside radials of nine local sliders (exposure, contrast, highlights, shadows, clarity 0,
// saturation, temperature, tint, whites).
inline constexpr std::string_view kNineSliders =
    R"(crs:LocalExposure2012="-0.30" crs:LocalContrast2012="0.20" crs:LocalHighlights2012="-0.25" )"
    R"(crs:LocalShadows2012="0.15" crs:LocalClarity2012="0" crs:LocalSaturation="0.10" )"
    R"(crs:LocalTemperature="0.05" crs:LocalTint="-0.05" crs:LocalWhites2012="0.20")";
inline std::string nine_slider_radials() { return outside_radials(32, kNineSliders); }

// 32 graduated filters whose band is 2 % of the frame tall, strewn down the frame, the full
// effect above the band.
inline std::string thin_gradients() {
  Sequence r;
  Group g{kGradients, {}};
  for (std::size_t i = 0; i < 32; ++i) {
    const double y = 0.05 + 0.88 * r.next();
    g.corrections.push_back(correction(i % 2 == 0 ? R"(crs:LocalExposure2012="0.20")" : R"(crs:LocalHighlights2012="-0.30")",
                                       {gradient(0.5, y, 0.5, y + 0.02)}));
  }
  return preset({g});
}

// 30 corrections of two small radials (effect inside) and a gradient over half the frame.
inline std::string small_radials_and_gradient() {
  Sequence r;
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < 30; ++i) {
    std::vector<std::string> parts;
    for (int k = 0; k < 2; ++k) {
      const double cx = 0.1 + 0.8 * r.next(), cy = 0.1 + 0.8 * r.next(), half = 0.03 + 0.05 * r.next();
      parts.push_back(radial(cx - half, cy - half, cx + half, cy + half, 50, true));
    }
    parts.push_back(gradient(0.5, 0.25, 0.5, 0.75));
    g.corrections.push_back(correction(R"(crs:LocalExposure2012="0.15" crs:LocalShadows2012="0.10")", parts));
  }
  return preset({g});
}

// 32 corrections of 31 radials each whose ellipse lies outside the frame, the effect outside,
// feather 0: every correction weighs 1 over the whole frame.
inline std::string radials_outside_the_frame() {
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < 32; ++i) {
    std::vector<std::string> parts;
    for (std::size_t k = 0; k < 31; ++k) {
      const double left = 1.5 + 0.01 * static_cast<double>(k);
      parts.push_back(radial(left, 1.5, left + 0.1, 1.6, 0, false));
    }
    g.corrections.push_back(correction(R"(crs:LocalExposure2012="+0.01")", parts));
  }
  return preset({g});
}

// An everyday preset: a sky gradient, a foreground gradient, a vignette-like outside radial and
// two small inside radials.
inline std::string few_gradients_and_radials() {
  return preset({{kGradients,
                  {correction(R"(crs:LocalExposure2012="-0.25" crs:LocalHighlights2012="-0.40")",
                              {gradient(0.5, 0.0, 0.5, 0.45)}),
                   correction(R"(crs:LocalShadows2012="0.30")", {gradient(0.5, 1.0, 0.5, 0.7)})}},
                 {kRadials,
                  {correction(R"(crs:LocalExposure2012="-0.20" crs:LocalBlacks2012="-0.10")",
                              {radial(0.15, 0.1, 0.85, 0.9, 70, false)}),
                   correction(R"(crs:LocalExposure2012="0.30" crs:LocalWhites2012="0.15")",
                              {radial(0.55, 0.3, 0.75, 0.55, 40, true)}),
                   correction(R"(crs:LocalContrast2012="0.25")", {radial(0.2, 0.6, 0.35, 0.8, 30, true)})}}});
}

// One radial off the centre (the effect inside, its box starting far from row and column 0) with
// whites and blacks, which measure the whole photo.
inline std::string off_centre_radial() {
  return preset({{kRadials,
                  {correction(R"(crs:LocalExposure2012="0.40" crs:LocalWhites2012="0.30" crs:LocalBlacks2012="-0.20")",
                              {radial(0.6, 0.55, 0.9, 0.85, 60, true, 20)})}}});
}

// `n` corrections of one radial outside the frame, the effect outside, feather 0: each weighs 1
// over the whole frame, with the given sliders.
inline std::string whole_frame_regions(std::size_t n, std::string_view sliders) {
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < n; ++i) g.corrections.push_back(correction(sliders, {radial(1.5, 1.5, 1.6, 1.6, 0, false)}));
  return preset({g});
}

// `n` corrections of one radial inside the frame, 0.9 of it wide and tall, the effect outside,
// feather 0: the box of each is the whole frame, its weight above 0 only outside the ellipse.
inline std::string hollow_regions(std::size_t n, std::string_view sliders) {
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < n; ++i) g.corrections.push_back(correction(sliders, {radial(0.05, 0.05, 0.95, 0.95, 0, false)}));
  return preset({g});
}

// One radial over the whole frame that reaches 1 nowhere (feather 100, inside): its weight is
// above 0 and not constant at every pixel.
inline std::string one_feathered_whole_frame_radial() {
  return preset({{kRadials, {correction(R"(crs:LocalExposure2012="0.10")", {radial(-0.7, -0.7, 1.7, 1.7, 100, true)})}}});
}

// 32 outside radials whose light the light pass leaves to the develop: temperature and tint.
inline std::string white_balance_radials() {
  return outside_radials(32, R"(crs:LocalTemperature="0.05" crs:LocalTint="-0.05")");
}

// 32 outside radials of exposure, which the light pass takes, and positive whites, which it leaves.
inline std::string exposure_and_whites_radials() {
  return outside_radials(32, R"(crs:LocalExposure2012="-0.30" crs:LocalWhites2012="0.20")");
}

// 32 corrections of one radial past the frame on every side (feather 100, inside), each with the
// given sliders.
inline std::string wide_radials(std::string_view sliders) {
  Group g{kRadials, {}};
  for (std::size_t i = 0; i < 32; ++i) {
    const double left = -0.5 + 0.01 * static_cast<double>(i);
    g.corrections.push_back(correction(sliders, {radial(left, -0.5, 1.5, 1.5, 100, true)}));
  }
  return preset({g});
}

// 32 corrections of one radial past the frame on every side (feather 100, inside: it varies at
// every pixel) whose five values all stay in the develop's finish.
inline std::string wide_radials_left_to_the_finish() {
  return wide_radials(R"(crs:LocalSaturation="0.10" crs:LocalTemperature="0.05" crs:LocalTint="-0.05" )"
                      R"(crs:LocalWhites2012="0.20" crs:LocalHighlights2012="-0.30")");
}

// Every colour and detail value the finish applies, in each wide radial: the costliest finish
// steps (the hue goes pixel by pixel).
inline std::string every_colour_value() {
  return wide_radials(R"(crs:LocalSaturation="0.10" crs:LocalHue="0.20" crs:LocalToningHue="30" )"
                      R"(crs:LocalToningSaturation="0.4" crs:LocalDefringe="0.3" crs:LocalMoire="0.2" )"
                      R"(crs:LocalLuminanceNoise="0.2" crs:LocalSharpness="0.2")");
}

// Clarity, texture and dehaze with the hue and temperature in each wide radial: the layers
// beside the local light.
inline std::string wide_radials_with_layers() {
  return wide_radials(R"(crs:LocalSaturation="0.10" crs:LocalClarity2012="0.2" crs:LocalTexture="0.2" )"
                      R"(crs:LocalDehaze="0.2" crs:LocalTemperature="0.05" crs:LocalHue="0.2")");
}

struct Case {
  std::string_view name;
  std::string (*xmp)();
};
inline const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"globals", globals_alone},
      {"eight_outside_radials", eight_outside_radials},
      {"nine_slider_radials", nine_slider_radials},
      {"thin_gradients", thin_gradients},
      {"small_radials_and_gradient", small_radials_and_gradient},
      {"radials_outside_the_frame", radials_outside_the_frame},
      {"few_gradients_and_radials", few_gradients_and_radials},
      {"off_centre_radial", off_centre_radial},
      {"white_balance_radials", white_balance_radials},
      {"exposure_and_whites_radials", exposure_and_whites_radials},
      {"wide_radials_left_to_the_finish", wide_radials_left_to_the_finish},
      {"every_colour_value", every_colour_value},
      {"wide_radials_with_layers", wide_radials_with_layers},
  };
  return all;
}

}  // namespace bench::local_presets
