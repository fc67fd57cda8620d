/*
 * Turns a profile id and amount into changed develop settings. A constant table holds one row per
 * look, and three small lookup functions map the enum ids in a row to references into the settings
 * being changed, so the table stays plain data. apply_profile_look finds the row, then runs its
 * slider, curve and tint entries against one copy, the latter two through the public helpers at
 * the end. Each step builds on the values already there instead of replacing them.
 */
#include "tovira/develop/profile.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>

namespace tovira_develop::profile {
namespace {

// Radians per degree: multiply before std::cos or std::sin, divide to turn a std::atan2 result
// back into degrees.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// A new enumerator also needs a case in slider_of; without one its offsets would land on contrast.
enum class Slider : std::uint8_t {
  Contrast, Highlights, Shadows, Blacks, Vibrance, Saturation, Texture, Clarity,
  CurveHighlights, CurveLights, CurveDarks, CurveShadows,
  BwRed, BwOrange, BwYellow, BwGreen, BwAqua, BwBlue,
  RedSat, OrangeSat, OrangeLum, YellowHue, YellowSat, GreenHue, GreenSat, AquaSat,
  BlueHue, BlueSat, BlueLum, PurpleSat, MagentaSat,
};

enum class Curve : std::uint8_t { Master, Red, Green, Blue };
enum class WheelId : std::uint8_t { Shadows, Midtones, Highlights, Global };

// The offset is in slider units at amount 100 and grows linearly with the amount: 16 becomes 24 at
// 150.
struct SliderOffset {
  Slider slider;
  double offset;
};
// Output limits at amount 100, as fractions of the full range; 0 and 1 leave that end where it is.
struct CurveRange {
  Curve curve;
  double lo, hi;
};
// Hue is in degrees and is not scaled by the amount; sat and lum are.
struct Tint {
  WheelId wheel;
  double hue, sat, lum;
};

// The lists only refer to their arrays. Brace-initialising a row in place, as kLooks does, keeps
// those arrays alive as long as the table; a Look built in a function and returned would be left
// with dangling lists.
struct Look {
  std::string_view id;
  bool bw;
  std::initializer_list<SliderOffset> sliders;
  std::initializer_list<CurveRange> curves;
  std::initializer_list<Tint> tints;
};

using enum Slider;

// Ids must be unique, because the search stops at the first match. WheelId and Curve entries are
// written qualified since Slider's enumerators are the ones in scope, and Shadows and Highlights
// exist in both Slider and WheelId.
const Look kLooks[] = {
    {"sd.mono", true, {{Contrast, 8}}, {}, {}},
    {"sd.vivid", false, {{Contrast, 16}, {Saturation, 14}, {Vibrance, 14}, {Blacks, -6}}, {}, {}},
    {"sd.neutral", false,
     {{Contrast, -18}, {Highlights, -10}, {Shadows, 8}, {Saturation, -10}}, {}, {}},
    {"sd.portrait", false,
     {{Contrast, -6}, {OrangeSat, -8}, {OrangeLum, 6}, {RedSat, -5}, {Texture, -6}}, {}, {}},
    {"sd.landscape", false,
     {{Contrast, 10}, {Vibrance, 10}, {GreenSat, 14}, {AquaSat, 10}, {BlueSat, 14},
      {BlueLum, -6}, {Clarity, 6}},
     {}, {}},
    {"sd.bw.soft", true, {{Contrast, -14}, {BwOrange, 12}}, {{Curve::Master, 0.06, 0.97}}, {}},
    {"sd.bw.sepia", true, {{Contrast, 6}}, {{Curve::Master, 0.04, 0.98}},
     {{WheelId::Shadows, 28, 18, 0}, {WheelId::Highlights, 45, 14, 0}}},
    {"sd.bw.mono-rich", true,
     {{Contrast, 18}, {CurveLights, 6}, {CurveDarks, -8}, {BwRed, 8}, {BwOrange, 10},
      {BwBlue, -12}},
     {}, {}},
    {"sd.bw.red-filter", true,
     {{Contrast, 12}, {BwRed, 40}, {BwOrange, 30}, {BwYellow, 10}, {BwGreen, -20},
      {BwAqua, -30}, {BwBlue, -45}},
     {}, {}},
    {"sd.film.cool-fade", false, {{Contrast, -8}, {Saturation, -10}},
     {{Curve::Master, 0.07, 0.95}},
     {{WheelId::Shadows, 210, 16, 0}, {WheelId::Highlights, 190, 6, 0}}},
    {"sd.film.warm-print", false, {{Contrast, 6}, {Saturation, -4}, {OrangeLum, 4}},
     {{Curve::Master, 0.04, 0.97}},
     {{WheelId::Highlights, 40, 18, 0}, {WheelId::Shadows, 25, 8, 0}}},
    {"sd.film.golden-hour", false,
     {{CurveHighlights, -8}, {Vibrance, 10}, {YellowHue, -6}, {OrangeSat, 8}}, {},
     {{WheelId::Global, 45, 10, 0}, {WheelId::Highlights, 35, 20, 0}}},
    {"sd.film.faded-slide", false,
     {{Contrast, 14}, {Vibrance, 8}, {Saturation, 6}, {CurveShadows, 10}},
     {{Curve::Blue, 0.06, 1}, {Curve::Red, 0, 0.97}}, {}},
    {"sd.cine.neon-dusk", false,
     {{Contrast, 10}, {Vibrance, 18}, {PurpleSat, 12}, {MagentaSat, 12}}, {},
     {{WheelId::Shadows, 265, 22, 0}, {WheelId::Highlights, 330, 14, 0}}},
    {"sd.cine.teal-amber", false,
     {{Contrast, 10}, {OrangeSat, 6}, {GreenHue, 20}, {GreenSat, -20}, {BlueHue, -8}}, {},
     {{WheelId::Shadows, 195, 30, 0}, {WheelId::Highlights, 38, 24, 0}}},
    {"sd.cine.night-blue", false, {{Contrast, 12}, {Saturation, -12}, {CurveDarks, -8}}, {},
     {{WheelId::Shadows, 220, 28, -4}, {WheelId::Midtones, 215, 10, 0}}},
    {"sd.cine.desert-heat", false,
     {{Contrast, 8}, {CurveLights, 6}, {AquaSat, -20}, {BlueSat, -25}}, {},
     {{WheelId::Global, 32, 16, 0}, {WheelId::Highlights, 48, 12, 0}}},
    {"sd.muted.bleached", false,
     {{Contrast, 22}, {Saturation, -38}, {Clarity, 8}, {CurveLights, 6}}, {}, {}},
    {"sd.muted.matte-soft", false, {{Contrast, -12}, {Saturation, -14}, {CurveHighlights, -6}},
     {{Curve::Master, 0.08, 0.96}}, {}},
    {"sd.muted.pastel-haze", false, {{Contrast, -18}, {Vibrance, 12}, {Saturation, -20}},
     {{Curve::Master, 0.1, 1}},
     {{WheelId::Highlights, 330, 6, 0}, {WheelId::Shadows, 200, 6, 0}}},
    {"sd.muted.quiet-green", false,
     {{Contrast, -4}, {Saturation, -8}, {GreenHue, -10}, {GreenSat, -30}, {AquaSat, -15},
      {YellowSat, -18}},
     {{Curve::Master, 0.04, 1}}, {}},
};

// The reference points into s, so it is valid only while s lives.
double& slider_of(KernelSettings& s, Slider id) {
  switch (id) {
    case Contrast: return s.light.contrast;
    case Highlights: return s.light.highlights;
    case Shadows: return s.light.shadows;
    case Blacks: return s.light.blacks;
    case Vibrance: return s.color.vibrance;
    case Saturation: return s.color.saturation;
    case Texture: return s.effects.texture;
    case Clarity: return s.effects.clarity;
    case CurveHighlights: return s.curve.highlights;
    case CurveLights: return s.curve.lights;
    case CurveDarks: return s.curve.darks;
    case CurveShadows: return s.curve.shadows;
    case BwRed: return s.bw_mix.red;
    case BwOrange: return s.bw_mix.orange;
    case BwYellow: return s.bw_mix.yellow;
    case BwGreen: return s.bw_mix.green;
    case BwAqua: return s.bw_mix.aqua;
    case BwBlue: return s.bw_mix.blue;
    case RedSat: return s.mixer.red.sat;
    case OrangeSat: return s.mixer.orange.sat;
    case OrangeLum: return s.mixer.orange.lum;
    case YellowHue: return s.mixer.yellow.hue;
    case YellowSat: return s.mixer.yellow.sat;
    case GreenHue: return s.mixer.green.hue;
    case GreenSat: return s.mixer.green.sat;
    case AquaSat: return s.mixer.aqua.sat;
    case BlueHue: return s.mixer.blue.hue;
    case BlueSat: return s.mixer.blue.sat;
    case BlueLum: return s.mixer.blue.lum;
    case PurpleSat: return s.mixer.purple.sat;
    case MagentaSat: return s.mixer.magenta.sat;
  }
  // Reached only by a value that is no enumerator.
  return s.light.contrast;
}

// Master shares the final return with unknown values, so there is always a curve to refer to.
std::vector<Point>& curve_of(KernelSettings& s, Curve c) {
  switch (c) {
    case Curve::Red: return s.curve.red;
    case Curve::Green: return s.curve.green;
    case Curve::Blue: return s.curve.blue;
    case Curve::Master: break;
  }
  return s.curve.master;
}

Wheel& wheel_of(KernelSettings& s, WheelId w) {
  switch (w) {
    case WheelId::Midtones: return s.grading.midtones;
    case WheelId::Highlights: return s.grading.highlights;
    case WheelId::Global: return s.grading.global;
    case WheelId::Shadows: break;
  }
  return s.grading.shadows;
}

}  // namespace

std::optional<KernelSettings> apply_profile_look(const KernelSettings& settings) {
  const std::string_view id = settings.profile.id;
  // NaN has to be replaced before the clamp, which would let it through and spread it to every
  // slider the look touches.
  const double amount = std::isnan(settings.profile.amount) ? 100.0 : settings.profile.amount;
  const double f = std::clamp(amount / 100.0, 0.0, 2.0);
  // Zero and negative amounts both clamp to exactly 0, so the equality test is enough to catch
  // them.
  if (id.empty() || f == 0.0 || id == "sd.color") return std::nullopt;
  const auto look = std::find_if(std::begin(kLooks), std::end(kLooks),
                                 [id](const Look& l) { return l.id == id; });
  if (look == std::end(kLooks)) return std::nullopt;

  // The copy keeps its profile id and amount, so passing the result in again would apply the look
  // a second time.
  KernelSettings out = settings;
  // A colour look leaves the treatment alone: settings that are already black and white stay so.
  if (look->bw) out.treatment = Treatment::Bw;
  for (const SliderOffset& o : look->sliders) {
    double& v = slider_of(out, o.slider);
    // Limited after each offset: contrast 90 with an offset of 16 at factor 1.5 reaches 114 and is
    // stored as 100.
    v = std::clamp(v + o.offset * f, -100.0, 100.0);
  }
  for (const CurveRange& c : look->curves) curve_output_range(curve_of(out, c.curve), c.lo, c.hi, f);
  for (const Tint& t : look->tints) add_to_wheel(wheel_of(out, t.wheel), t.hue, t.sat, t.lum, f);
  return out;
}

void curve_output_range(std::vector<Point>& points, double lo, double hi, double f) {
  if (points.size() < 2) points = {{0.0, 0.0}, {1.0, 1.0}};
  // The limits keep at least 0.1 between the ends, so a large factor can flatten the curve but
  // never invert it.
  const double lo2 = std::clamp(lo * f, 0.0, 0.45);
  // The distance from 1 is what scales, so factor 0 gives 1, and 0.95 at factor 2 gives 0.9.
  const double hi2 = std::clamp(1.0 - (1.0 - hi) * f, 0.55, 1.0);
  // Clamping y first guarantees a result within lo2..hi2. With lo 0.06, hi 1 and factor 1, an
  // output of 0.5 becomes 0.5 * 0.94 + 0.06 = 0.53.
  for (Point& p : points) p.y = std::clamp(p.y, 0.0, 1.0) * (hi2 - lo2) + lo2;
}

void add_to_wheel(Wheel& wheel, double hue, double sat, double lum, double f) {
  // Hue and saturation are added as vectors, hue being the angle and saturation the length.
  // Saturation 30 at hue 0 plus 40 at hue 90 gives length 50 at about 53 degrees.
  const double x = wheel.sat * std::cos(wheel.hue * kDegree) + sat * f * std::cos(hue * kDegree);
  const double y = wheel.sat * std::sin(wheel.hue * kDegree) + sat * f * std::sin(hue * kDegree);
  const double m = std::hypot(x, y);
  // A vector of almost no length has no meaningful angle. If the wheel was unsaturated it takes
  // the tint's hue; if two opposite tints cancelled out, it keeps its old one.
  if (m > 1e-9) {
    double h = std::fmod(std::atan2(y, x) / kDegree, 360.0);
    // std::atan2 yields -180 to 180 degrees, so -90 is stored as 270.
    if (h < 0.0) h += 360.0;
    wheel.hue = h;
  } else if (wheel.sat == 0.0) {
    wheel.hue = hue;
  }
  wheel.sat = std::clamp(m, 0.0, 100.0);
  wheel.lum = std::clamp(wheel.lum + lum * f, -100.0, 100.0);
}

}  // namespace tovira_develop::profile
