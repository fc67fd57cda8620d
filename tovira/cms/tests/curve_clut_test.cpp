/*
 * Pins exact values and edge cases of curve evaluation and inversion, then of lookup grids: size
 * limits, interpolation, clamping and sampling. Curve tests either compare with hand-computed
 * numbers or send a value through eval and back through eval_inverse. Grid tests mostly take their
 * data from linear_grid, whose formula also gives the expected result at points between nodes, so
 * the kernels are checked without a second interpolator. Grid data is laid out with the last input
 * varying fastest and the outputs of one node side by side.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "tovira/cms/clut.h"
#include "tovira/cms/curve.h"
#include "tovira/cms/pipeline.h"
#include "tovira/cms/synth.h"

namespace tovira_cms {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

TEST(Curve, TableEvaluation) {
  const Curve ramp = Curve::sampled({0.0f, 1.0f});
  EXPECT_DOUBLE_EQ(ramp.eval(0.25), 0.25);
  // A table clamps inputs outside [0, 1] to its end entries, whereas NaN must come out as NaN and
  // not as an end value.
  EXPECT_DOUBLE_EQ(ramp.eval(-1.0), 0.0);
  EXPECT_DOUBLE_EQ(ramp.eval(2.0), 1.0);
  EXPECT_TRUE(std::isnan(ramp.eval(kNan)));
  EXPECT_DOUBLE_EQ(Curve::sampled({0.5f}).eval(0.9), 0.5);
  // An empty table acts as the identity but at float precision, so the expected value is 0.3
  // rounded to float, not the double 0.3.
  EXPECT_DOUBLE_EQ(Curve::sampled({}).eval(0.3), static_cast<double>(0.3f));
}

TEST(Curve, GammaAndItsInverse) {
  const Curve g = Curve::gamma(2.2);
  // Negative inputs are mirrored, -(0.5^2.2), because pow of a negative base with a fractional
  // exponent is NaN.
  EXPECT_DOUBLE_EQ(g.eval(-0.5), -std::pow(0.5, 2.2));
  EXPECT_NEAR(g.eval_inverse(g.eval(0.3)), 0.3, 1e-15);
  const Curve zero = Curve::gamma(0.0);
  EXPECT_EQ(zero.eval(0.0), 1.0);
  EXPECT_EQ(zero.eval(0.7), 1.0);
  // With exponent 0 the magnitude is 1 for every input and only the sign survives. Such a curve
  // has no inverse, so eval_inverse hands its argument back.
  EXPECT_EQ(zero.eval(-0.2), -1.0);
  EXPECT_EQ(zero.eval_inverse(0.4), 0.4);
  EXPECT_EQ(Curve::gamma(2.0).to_table(2), (std::vector<float>{0.0f, 1.0f}));
  EXPECT_EQ(Curve::gamma(2.0).to_table(3), (std::vector<float>{0.0f, 0.25f, 1.0f}));
}

TEST(Curve, ParametricInverses) {
  // Every function type inverts in closed form where it can.
  const std::pair<std::uint16_t, CurveParams> curves[] = {
      {1, {2.2, 1.1, -0.1, 0, 0, 0, 0}},
      {2, {2.2, 1.1, -0.1, 0.05, 0, 0, 0}},
      {3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0}},
      {4, {2.4, 0.9, 0.1, 0.07, 0.05, 0.01, 0.002}},
  };
  for (const auto& [type, p] : curves) {
    const Curve c = Curve::parametric(type, p);
    for (double x : {0.02, 0.2, 0.5, 0.9}) {
      // Here -b/a is 0.1 / 1.1, about 0.091, so x = 0.02 lies on the flat part and cannot be
      // recovered. For types 3 and 4 the same x lies below d and exercises the linear segment.
      if (type < 3 && x < 0.1) continue;  // below -b/a types 1 and 2 are flat
      EXPECT_NEAR(c.eval_inverse(c.eval(x)), x, 1e-12) << type;
    }
  }
  // Exponent 0, or a = 0 on the next line, makes the curve constant, so no single x belongs to a
  // value.
  EXPECT_FALSE(invert_parametric_curve(0, {0.0}, 0.5).has_value());
  EXPECT_FALSE(invert_parametric_curve(1, {2.2, 0.0, 0.5}, 0.5).has_value());
  // Without a closed form the bisection only ever raises lo past the curve's maximum.
  const Curve flat = Curve::parametric(1, {2.2, 0.0, 0.5, 0, 0, 0, 0});
  // The curve is 0.5^2.2, about 0.218, everywhere. The target 2.0 is above that, so the search
  // ends at the top of the range.
  EXPECT_NEAR(flat.eval_inverse(2.0), 1.0, 1e-15);
}

TEST(Curve, SrgbToneCurve) {
  const Curve s = srgb_curve();
  // The first argument falls just inside the linear toe and the second on the power segment; the
  // tolerance allows for the tiny step where the two meet.
  EXPECT_NEAR(s.eval(0.04045 * (1 - 1e-12)), s.eval(0.04045), 1e-7);
  // Below zero the curve continues its linear toe (the odd extension is only for pure powers
  // with b = d = 0).
  EXPECT_DOUBLE_EQ(s.eval(-0.5), -0.5 / 12.92);
  EXPECT_NEAR(s.eval_inverse(-0.01), -0.01 * 12.92, 1e-12);
  const Curve pure = Curve::parametric(3, {2.0, 1.0, 0, 0, 0, 0, 0});
  // With c = 0 a linear segment would return 0 here, so -0.25 shows that the odd extension was
  // chosen.
  EXPECT_DOUBLE_EQ(pure.eval(-0.5), -0.25);
  EXPECT_DOUBLE_EQ(pure.eval_inverse(-0.25), -0.5);
}

TEST(Curve, SampledInversion) {
  const float toe[] = {0.0f, 0.0f, 0.0f, 0.5f, 1.0f};
  // Entry i of five sits at i / 4. A run at the start gives its last entry, 2 / 4 = 0.5, next to
  // the slope; 0.25 is then halfway to entry 3, 2.5 / 4 = 0.625.
  EXPECT_FLOAT_EQ(invert_sampled_curve(toe, 0.0f), 0.5f);
  EXPECT_FLOAT_EQ(invert_sampled_curve(toe, 0.25f), 0.625f);
  const float flat[] = {0.3f, 0.3f, 0.3f};
  // The run covers the whole table, so the answer is the last entry, 2 / 2, even though 0.2 is not
  // in the table.
  EXPECT_FLOAT_EQ(invert_sampled_curve(flat, 0.2f), 1.0f);
  const float falling[] = {1.0f, 0.5f, 0.0f, 0.0f};
  // In a falling table the zeros come at the end, and the first of them, entry 2 of 0 to 3, is the
  // one next to the slope.
  EXPECT_FLOAT_EQ(invert_sampled_curve(falling, 0.0f), 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(invert_sampled_curve(falling, 0.75f), 0.5f / 3.0f);
  // A value equal to an interior run gives the run's first entry.
  const float run[] = {0.0f, 0.5f, 0.5f, 0.5f, 1.0f};
  EXPECT_FLOAT_EQ(invert_sampled_curve(run, 0.5f), 0.25f);
  const float one[] = {0.7f};
  EXPECT_FLOAT_EQ(invert_sampled_curve(one, 0.2f), 0.2f);
}

// Turns a success into a default CmsError, so the loop below can compare kind and message without
// first testing the result.
CmsError model_error(CmsResult<std::uint64_t> r) { return r ? CmsError{} : r.error(); }

TEST(Clut, GridLimits) {
  struct Case {
    std::vector<std::uint64_t> dims;
    std::uint64_t outputs;
    std::string message;
  };
  // Each case breaks one rule. Sixteen inputs of 2 points need only 65536 * 3 values, so it is the
  // input count that refuses them, while 4^15 = 1073741824 exceeds the value limit with a
  // permitted count.
  const Case cases[] = {
      {std::vector<std::uint64_t>(16, 2), 3, "CLUT with 16 inputs and 3 outputs (1 to 15 each)"},
      {{2, 2, 2}, 0, "CLUT with 3 inputs and 0 outputs (1 to 15 each)"},
      {{2, 0, 2}, 3, "CLUT grid with zero points in a dimension"},
      {std::vector<std::uint64_t>(15, 4), 1,
       "CLUT grid [4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4] × 1 exceeds 16777216 values"},
  };
  for (const Case& c : cases) {
    const CmsError e = model_error(Clut::check_grid(c.dims, c.outputs));
    EXPECT_EQ(e.kind, CmsError::Kind::Model);
    EXPECT_EQ(e.message, c.message);
  }
  // 17^3 = 4913 nodes times 3 outputs; the data below is one value short of that.
  EXPECT_EQ(*Clut::check_grid(std::vector<std::uint64_t>{17, 17, 17}, 3), 14739u);
  auto short_data = Clut::create({17, 17, 17}, 3, std::vector<float>(14738));
  ASSERT_FALSE(short_data);
  EXPECT_EQ(short_data.error().message, "CLUT data has 14738 values, the grid needs 14739");
}

// A grid holding f(x) = sum of (k + 1) * x_k plus the output index at every node: every kernel
// reproduces a function that is linear in each input exactly (up to float rounding).
Clut linear_grid(std::size_t inputs, std::uint64_t points, std::uint64_t outputs) {
  std::vector<std::uint64_t> dims(inputs, points);
  // check_grid counts values, not nodes, so the outputs are divided out again.
  const std::uint64_t nodes = *Clut::check_grid(dims, outputs) / outputs;
  std::vector<float> v;
  for (std::uint64_t j = 0; j < nodes; ++j) {
    std::uint64_t rest = j;
    double f = 0.0;
    // Splits the node number into grid indices, last input first because it varies fastest. With 2
    // inputs of 3 points, node 5 gives index 2 for the second input and 1 for the first, so f = 2
    // * 1 + 1 * 0.5 = 2.5. points must be at least 2, since points - 1 divides.
    for (std::size_t k = inputs; k-- > 0;) {
      f += static_cast<double>(k + 1) * static_cast<double>(rest % points) / static_cast<double>(points - 1);
      rest /= points;
    }
    for (std::uint64_t o = 0; o < outputs; ++o) v.push_back(static_cast<float>(f + static_cast<double>(o)));
  }
  return *Clut::create(dims, outputs, std::move(v));
}

TEST(Clut, KernelsReproduceLinearGrids) {
  const float point[6] = {0.13f, 0.77f, 0.5f, 0.31f, 0.9f, 0.05f};
  for (std::size_t inputs = 1; inputs <= 6; ++inputs) {
    // Fewer points per axis from 4 inputs on keep the grid small: 3^6 * 2 = 1458 values at 6
    // inputs.
    const Clut c = linear_grid(inputs, inputs <= 3 ? 5 : 3, 2);
    float out[2];
    c.eval(std::span<const float>(point, inputs), out);
    double f = 0.0;
    // For 2 inputs this is 0.13 + 2 * 0.77 = 1.67, and the second output is 1 higher.
    for (std::size_t k = 0; k < inputs; ++k) f += static_cast<double>(k + 1) * point[k];
    EXPECT_NEAR(out[0], f, 1e-5) << inputs << " inputs";
    EXPECT_NEAR(out[1], f + 1, 1e-5) << inputs << " inputs";
  }
}

TEST(Clut, CornersClampingAndDegenerateAxes) {
  const Clut c = linear_grid(3, 5, 1);
  float out[1];
  const float top[3] = {1, 1, 1};
  c.eval(top, out);
  // The upper corner must be the last node exactly, with no rounding and no step to a neighbour
  // beyond the grid.
  EXPECT_EQ(out[0], c.values.back());
  const float wild[3] = {std::numeric_limits<float>::quiet_NaN(), -3.0f, 7.0f};
  c.eval(wild, out);
  EXPECT_FLOAT_EQ(out[0], 3.0f);  // first node along x and y, last along z
  // One node leaves nothing to interpolate, so its values come back exactly even for the NaN and
  // out-of-range inputs.
  const Clut single = *Clut::create({1, 1, 1}, 2, {0.25f, 0.75f});
  float two[2];
  c.eval(top, out);
  single.eval(wild, two);
  EXPECT_EQ(two[0], 0.25f);
  EXPECT_EQ(two[1], 0.75f);
  // A 1-point axis is ignored in the multilinear kernel too.
  const Clut flat_axis = *Clut::create({2, 1}, 1, {0.0f, 1.0f});
  const float mid[2] = {0.5f, 0.9f};
  flat_axis.eval(mid, out);
  EXPECT_FLOAT_EQ(out[0], 0.5f);
  // On a node of a 2-input grid the node's value comes back unchanged.
  const Clut two_in = linear_grid(2, 3, 1);
  // On 3 points these coordinates are indices 1 and 2, so the node holds 0.5 + 2 = 2.5.
  const float node[2] = {0.5f, 1.0f};
  two_in.eval(node, out);
  EXPECT_EQ(out[0], two_in.values[1 * 3 + 2]);
}

TEST(Clut, SampleHoldsThePipelineAtNodeCoordinates) {
  auto identity = Pipeline::create(2, {});
  ASSERT_TRUE(identity);
  const auto sampled = Clut::sample(std::vector<std::uint64_t>{33, 33}, 2, *identity);
  ASSERT_TRUE(sampled);
  // Node (1, 0) with two outputs starts at value 66. The first input has moved one step of 1/32,
  // which float holds exactly, and the second is still 0; swapped axes would exchange the two
  // results.
  EXPECT_EQ(sampled->values[(1 * 33 + 0) * 2 + 0], 1.0f / 32.0f);
  EXPECT_EQ(sampled->values[(1 * 33 + 0) * 2 + 1], 0.0f);
  EXPECT_FALSE(Clut::sample(std::vector<std::uint64_t>{33, 0}, 2, *identity));
}

}  // namespace
}  // namespace tovira_cms
