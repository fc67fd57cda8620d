// Tone tables of the develop finish: the tone LUT through which scene-linear light becomes
// display light (its builders for photos that are not camera raws, for a camera's own tone curve
// and the filmic curve), a camera's tone curve itself, the parametric region curve of the tone
// curve sliders, the calibrated Contrast and Blacks operators of the newer process versions and
// the Nyquist gain of a Gaussian blur. Every builder is a pure function of its arguments; only
// the light operators can be absent.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/fminmax.h"
#include "base/saturate.h"
#include "tovira/develop/settings.h"

namespace tovira_develop::tone {

inline constexpr std::size_t kToneLutSize = 4096;

// The stop value of tone LUT entry i: i * 24 / 4095 - 14, in floats.
float lut_stop(std::size_t i);

// Display values for the scene luminances 0.18 * 2^lut_stop(i), with eight chroma factors at
// the tone outputs 0, 1/7, ..., 1.
struct ToneLut {
  std::vector<float> values;
  std::array<float, 8> chroma{};

  // 0.18 * 2^-14: below the table's first stop the lookup is a line through zero.
  static constexpr float kFirstStopLuminance = 1.0986328e-5f;

  // The display value of scene luminance y (linear below the table's first stop). Inline, as
  // is the chroma factor: the finish asks for both at every pixel.
  float lookup(float y) const;
  // The chroma factor at tone output o.
  float chroma_scale(float o) const;
};

namespace detail {
inline float unit_clamp(float v) { return base::fmin(base::fmax(v, 0.0f), 1.0f); }
}  // namespace detail

inline float ToneLut::lookup(float y) const {
  if (y <= 0.0f) return 0.0f;
  const float ev = std::log2(y / 0.18f);
  const float f = detail::unit_clamp((ev + 14.0f) / 24.0f) * 4095.0f;
  const std::size_t i =
      std::min<std::size_t>(base::saturate_cast<std::uint64_t>(std::floor(f)), kToneLutSize - 2);
  const float t = f - static_cast<float>(i);
  const float v = values[i] + (values[i + 1] - values[i]) * t;
  return ev < -14.0f ? v * y / kFirstStopLuminance : v;
}

inline float ToneLut::chroma_scale(float o) const {
  const float f = detail::unit_clamp(o) * 7.0f;
  const std::size_t i = std::min<std::size_t>(base::saturate_cast<std::uint64_t>(std::floor(f)), 6);
  const float a = chroma[i];
  const float b = chroma[i + 1];
  return a == b ? a : a + (b - a) * (f - static_cast<float>(i));
}

// A camera's own tone curve: 32 knots (scene luminance, display value) and eight chroma factors.
// Every value is finite, x rises strictly from above 0, y does not fall, starts at 0 or more
// and stays below 1, and the chroma factors lie in [0, 4].
struct CameraTone {
  using Knot = std::array<float, 2>;

  std::array<Knot, 32> knots{};
  std::array<float, 8> chroma{};

  // None when a knot breaks the rules above; the chroma factors are all 1.
  static std::optional<CameraTone> from_knots(const std::array<Knot, 32>& knots);
  // The knots of an existing camera tone with new chroma factors; none when a factor is
  // negative (-0 is accepted), not finite or above 4.
  static std::optional<CameraTone> make(const std::array<Knot, 32>& knots,
                                        const std::array<float, 8>& chroma);

  // Linear through the knots, an exponential shoulder towards 1 past the last one.
  float eval(float x) const;
  // The same, with a rational shoulder that joins the last segment's slope.
  float eval_extended(float x) const;
};

// Percentages are the sliders as they come (not clamped); a non-finite headroom reads 1, a
// smaller one is raised to 1.
ToneLut base_curve_lut(double contrast, double whites, double blacks, float headroom);
ToneLut camera_tone_lut(const CameraTone& tone, double contrast, double whites, double blacks,
                        float headroom);
ToneLut curve_lut_with_knots(const CameraTone& tone, double contrast, double whites, double blacks,
                             float headroom);
ToneLut filmic_lut(double contrast, double whites, double blacks, float headroom, bool shoulder);

// A camera raw's sensor white made the brightest value the table gives: the entries rise by
// `lack` (what a reference curve leaves between the headroom and its value at `white`, the scene
// luminance at which the sensor clips) over the stops below `white`, smoothly from nothing, so
// that at and above `white` a table that is its own reference gives the headroom. The rise
// starts at +1.5 stops, or lower when that leaves less than half the white-point width below
// `white`, and never more than that width below it; the entries below the start keep their
// values. Nothing changes when `white` or `lack` is not a positive finite number.
void lift_to_white(ToneLut& lut, float white, float lack, double whites, float headroom);

// One scene-linear RGB value rendered through a tone table: the output has the table's display
// value d at the input's luminance (negative channels read as 0) and keeps the input's colour,
// its distance from grey scaled by the chroma factor at d. Black or negative input gives black;
// a non-finite d keeps the colour unscaled. The table must hold kToneLutSize values.
std::array<double, 3> apply_tone(const std::array<double, 3>& rgb, const ToneLut& table);

inline constexpr std::size_t kCurveTableSize = 1024;

struct ParametricCurve {
  // Entry i for the encoded input i / 1023; in [0, 1] and never falling.
  std::vector<float> table;
  double shadows = 0.0;
  double darks = 0.0;
  double lights = 0.0;
  double highlights = 0.0;
  double split_shadows = 0.0;
  double split_mid = 0.0;
  double split_highlights = 0.0;
};

ParametricCurve parametric_curve_lut(const ToneCurve& curve);

// One calibrated light operator: its table maps the sRGB encoding i / 1023 to linear light.
struct Operator {
  std::vector<float> table;
  float weight = 1.0f;
  // 0 per channel (weight 1), 1 on luminance (weight 0), 2 a blend.
  std::uint8_t mode = 0;
};

// The stored data of one operator: 26 values (28 for kind 2) and its flags.
struct OperatorSet {
  std::uint8_t kind = 0;
  bool zero_ends = false;
  std::span<const double> values;
};

const OperatorSet& contrast_set();
const OperatorSet& blacks_set();

struct LightOps {
  // Contrast first, then Blacks; one or two.
  std::vector<Operator> operators;
  std::array<float, 9> to_prophoto{};
  std::array<float, 9> from_prophoto{};
};

// None for a non-finite amount, one that clamps to 0, or a set of the wrong length.
std::optional<Operator> operator_table(const OperatorSet& set, double amount);
// The operators of process versions 4 and later, for camera raws with a camera tone.
std::optional<LightOps> amount_tables(const KernelSettings& settings, bool raw,
                                      bool camera_tone_present);

// The response of a Gaussian blur of width sigma at the pixel grid's Nyquist frequency.
float nyquist_gain(float sigma);

}  // namespace tovira_develop::tone
