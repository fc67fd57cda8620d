/*
 * Turns the contrast and blacks sliders into lookup tables for raw images with a camera tone. Each
 * slider has a set of fitted constants, which operator_table unpacks into offset curves for
 * positive and negative amounts and samples into one table. amount_tables collects the tables that
 * have an effect and adds the matrices to and from ProPhoto.
 */
#include <algorithm>
#include <cmath>

#include "tovira/develop/color.h"
#include "tovira/develop/tone/tone.h"

namespace tovira_develop::tone {
namespace {

// Eleven offsets for positive amounts, eleven for negative ones, then the logarithms of tau and p
// for each sign. The blacks set below adds two values for the blend weight.
constexpr double kContrastValues[26] = {
    9.797174393178826e-18,  -0.017053489024880908, -0.04260284838408044,
    -0.07195939270312468,   -0.09738651081071477,  -0.1088504066519633,
    -0.10140378035603768,   -0.06947815571389163,  -0.007856500339789655,
    0.08463087858854193,    0.1098534938016389,    0.30583740028604467,
    -0.05850866310699469,   -0.07854274245013221,  -0.09074476735486797,
    -0.0906596002773617,    -0.08429179542961336,  -0.07428102082426319,
    -0.05004459522573259,   -0.00906946010144,     0.056653920573147026,
    0.09818533983265328,    0.3070552562874873,    0.10657448975892592,
    -0.13962415708911588,   0.37724097657204825};

constexpr double kBlacksValues[28] = {
    0.0016748697345088984, 0.032126630862752484, 0.07188512588294256, 0.09530584096821723,
    0.12925288090794965,   0.12680972925019743,  0.10913227308994669, 0.10024857312175768,
    0.0835198499581404,    0.05136152009684992,  0.02045048232256003, 0.00011845423640374467,
    0.2706623236742467,    0.42355931120492346,  0.37893058797626605, 0.22045052169596244,
    0.20955478047682013,   0.2107908996685734,   0.16685612159796198, 0.13055496600268582,
    0.08667135921560576,   0.03499725744978859,  14.344979966519135,  0.1199976090379452,
    6.829791928600096,     0.5956122696562978,   0.6007994346537187,  22.053184691621333};

// Positions of the offsets on the encoded 0..1 axis, closer together in the shadows.
constexpr double kBreakpoints[12] = {0,    0.02, 0.05, 0.09, 0.14, 0.2,
                                     0.28, 0.38, 0.5,  0.65, 0.82, 1.0};

using WorkingCurve = std::array<double, 28>;

// The piecewise-linear offset curve through the twelve breakpoints.
double offset_at(const double* curve, double t) {
  if (t <= 0.0) return curve[0];
  if (t > 1.0) return curve[11];
  for (std::size_t k = 0; k + 1 < 12; ++k) {
    if (t <= kBreakpoints[k + 1]) {
      // Halfway between two breakpoints gives the mean of their offsets: t = 0.035 lies between
      // 0.02 and 0.05, so f = 0.5.
      const double f = (t - kBreakpoints[k]) / (kBreakpoints[k + 1] - kBreakpoints[k]);
      return curve[k] + (curve[k + 1] - curve[k]) * f;
    }
  }
  return curve[11];
}

// The strength m rises from 0 to exactly 1 at amount 100, bending by tau and p. With tau = 1 and p
// = 1, amount 50 gives 0.393 / 0.632 = 0.62. Negative amounts subtract their offset and stop at 0.
double operator_offset(const WorkingCurve& curve, double amount, double t) {
  const bool positive = amount > 0.0;
  const double* points = positive ? &curve[0] : &curve[12];
  const double tau = std::clamp(positive ? curve[24] : curve[26], 0.001, 1000.0);
  const double p = positive ? curve[25] : curve[27];
  const double m = std::pow(
      (1.0 - std::exp(-std::min(std::fabs(amount) / 100.0, 1.0) / tau)) / (1.0 - std::exp(-1.0 / tau)),
      p);
  const double o = offset_at(points, t);
  return positive ? t + m * o : std::max(t - m * o, 0.0);
}

}  // namespace

const OperatorSet& contrast_set() {
  static const OperatorSet set{0, true, kContrastValues};
  return set;
}

const OperatorSet& blacks_set() {
  static const OperatorSet set{2, false, kBlacksValues};
  return set;
}

std::optional<Operator> operator_table(const OperatorSet& set, double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  const double a = std::clamp(amount, -100.0, 100.0);
  // Zero, like an amount that is not finite, gives no operator, so callers can skip the step
  // entirely.
  if (a == 0.0) return std::nullopt;
  if (set.values.size() != (set.kind == 2 ? 28u : 26u)) return std::nullopt;
  const auto& v = set.values;

  // Spreads the packed values over 28 slots: 0..11 for positive offsets, 12..23 for negative ones,
  // 24..27 for tau and p. The last offset of each half is not stored but set to 0, so t = 1 stays
  // in place. Taking exp keeps tau and p positive.
  WorkingCurve curve{};
  curve[0] = set.zero_ends ? 0.0 : v[0];
  for (std::size_t i = 1; i <= 10; ++i) curve[i] = v[i];
  curve[11] = 0.0;
  curve[12] = set.zero_ends ? 0.0 : v[11];
  for (std::size_t i = 13; i <= 22; ++i) curve[i] = v[i - 1];
  curve[23] = 0.0;
  for (std::size_t i = 24; i <= 27; ++i) curve[i] = std::exp(v[i - 2]);

  Operator op;
  double weight = 1.0;
  if (set.kind == 1) {
    weight = 0.0;
  } else if (set.kind == 2) {
    // The stored value goes through a logistic function, which holds the weight between 0 and 1;
    // each sign has its own.
    weight = 1.0 / (1.0 + std::exp(-(a > 0.0 ? v[26] : v[27])));
  }
  op.weight = static_cast<float>(weight);
  op.mode = weight == 1.0 ? 0 : (weight == 0.0 ? 1 : 2);

  op.table.assign(kCurveTableSize, 0.0f);
  double f = 0.0;
  for (std::size_t i = 0; i < kCurveTableSize; ++i) {
    const double t = static_cast<double>(i) / 1023.0;
    // The running maximum keeps the table from ever falling, even where the offsets would make the
    // curve dip, so tones cannot swap order.
    f = std::fmax(f, operator_offset(curve, a, t));
    // The curve works on sRGB-encoded values, and the entries are decoded to linear light. The
    // index therefore stays encoded while the output is linear.
    const double lin = f <= 0.04045 ? f / 12.92 : std::pow((f + 0.055) / 1.055, 2.4);
    op.table[i] = static_cast<float>(lin);
  }
  return op;
}

std::optional<LightOps> amount_tables(const KernelSettings& settings, bool raw,
                                      bool camera_tone_present) {
  if (!raw || !camera_tone_present || settings.process <= 3) return std::nullopt;
  LightOps ops;
  // Contrast is placed before blacks, and a slider at zero adds no entry.
  if (auto contrast = operator_table(contrast_set(), settings.light.contrast)) {
    ops.operators.push_back(std::move(*contrast));
  }
  if (auto blacks = operator_table(blacks_set(), settings.light.blacks)) {
    ops.operators.push_back(std::move(*blacks));
  }
  // With both sliders neutral the result is empty, the same as for an image these tables do not
  // apply to.
  if (ops.operators.empty()) return std::nullopt;
  const auto matrices = color::fixed_matrix_f32();
  ops.to_prophoto = matrices.first;
  ops.from_prophoto = matrices.second;
  return ops;
}

}  // namespace tovira_develop::tone
