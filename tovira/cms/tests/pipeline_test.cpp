/*
 * Checks the colour pipeline from construction to optimised output, using hand-computed numbers.
 * The tests build stage lists, pass them through Pipeline::create, and inspect either the error
 * text or the evaluated channels. One helper evaluates a list exactly as given; another optimises
 * it first and reports which stage kinds survive. Neither helper stops when create fails before it
 * uses the result, so the lists given to them must be valid for three inputs.
 */
#include "tovira/cms/pipeline.h"

#include <gtest/gtest.h>

#include <array>

namespace tovira_cms {
namespace {

using Kind = Stage::Kind;

// The buffer has 16 slots, the largest channel count create accepts, though only three are
// returned. A pipeline with two outputs leaves the third value at its initial zero.
std::array<float, 3> run(std::vector<Stage> stages, std::array<float, 3> in) {
  auto p = Pipeline::create(3, std::move(stages));
  EXPECT_TRUE(p.has_value());
  std::array<float, 16> out{};
  p->evaluate(in, out);
  return {out[0], out[1], out[2]};
}

TEST(Pipeline, ConstructionLimits) {
  // 0 and 17 sit just outside the two ends of the accepted range.
  for (std::uint64_t n : {0u, 17u}) {
    auto p = Pipeline::create(n, {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, CmsError::Kind::Model);
    EXPECT_EQ(p.error().message, "pipeline with " + std::to_string(n) + " inputs (1 to 16)");
  }
  auto bad = Pipeline::create(3, {Stage::make_matrix(3, 3, std::vector<double>(8), {0, 0, 0})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "3×3 matrix stage with 8 coefficients and 3 offsets (1 to 16 rows and columns)");
  // 51 coefficients and 17 offsets do fit a 17×3 matrix, so the row count alone is at fault here.
  auto tall = Pipeline::create(3, {Stage::make_matrix(17, 3, std::vector<double>(51), std::vector<double>(17))});
  ASSERT_FALSE(tall);
  EXPECT_EQ(tall.error().message,
            "17×3 matrix stage with 51 coefficients and 17 offsets (1 to 16 rows and columns)");
  auto empty_clut = Pipeline::create(3, {Stage::make_clut({})});
  ASSERT_FALSE(empty_clut);
  EXPECT_EQ(empty_clut.error().message, "pipeline stage with 0 outputs (1 to 16)");

  // With no stages the outputs equal the inputs, so both spans need four values.
  auto copy = Pipeline::create(4, {});
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->outputs, 4u);
  std::vector<float> two(2), three(3), four(4);
  auto short_in = copy->try_evaluate(two, four);
  ASSERT_FALSE(short_in);
  EXPECT_EQ(short_in.error().message, "pipeline input has 2 values, 4 needed");
  auto short_out = copy->try_evaluate(four, three);
  EXPECT_EQ(short_out.error().message, "pipeline output has 3 values, 4 needed");
}

TEST(Pipeline, ConversionStages) {
  struct Case {
    Kind kind;
    std::array<float, 3> in;
    std::array<float, 3> out;
  };
  // LabToUnit clamps L 120 to 1 and maps a and b by (v + 128) / 255. LabFromV2 scales L by 65535 /
  // 65280, hence 100.390625. The XYZ unit range ends at 1.999969482421875, so 0.5 decodes to half
  // of that.
  const Case cases[] = {
      {Kind::LabToXyz, {100, 0, 0}, {0.9642f, 1.0f, 0.8249f}},
      {Kind::XyzToLab, {0.9642f, 1.0f, 0.8249f}, {100, 0, 0}},
      {Kind::XyzToLab, {-1.0f, 0.0f, -2.0f}, {0, 0, 0}},
      {Kind::LabToUnit, {120, -128, 127}, {1.0f, 0.0f, 1.0f}},
      {Kind::LabFromUnit, {1, 1, 1}, {100, 127, 127}},
      {Kind::LabFromV2, {1, 1, 1}, {100.390625f, 127.99609375f, 127.99609375f}},
      {Kind::XyzFromUnit, {0.5f, 0.5f, 0.5f}, {0.9999847412109375f, 0.9999847412109375f, 0.9999847412109375f}},
      {Kind::XyzToUnit, {2.5f, 1.999969482421875f, -1.0f}, {1.0f, 1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const auto out = run({Stage::make(c.kind)}, c.in);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.out[i], 2e-5) << static_cast<int>(c.kind) << " " << i;
  }
}

TEST(Pipeline, InverseTableLookups) {
  // Increasing table with a flat toe, and a falling one.
  const Curve toe = Curve::sampled({0.2f, 0.2f, 0.4f, 0.8f, 1.0f});
  const Curve falling = Curve::sampled({1.0f, 0.6f, 0.2f});
  const Curve pair = Curve::sampled({0.0f, 0.5f});
  // On the falling table 0.4 lies midway between 0.6 at position 0.5 and 0.2 at position 1, which
  // gives 0.75.
  const auto out = run({Stage::make_inverse_curves({toe, falling, pair})}, {0.1f, 0.4f, 0.25f});
  EXPECT_FLOAT_EQ(out[0], 0.25f);  // below the first entry: the end of the flat run
  EXPECT_FLOAT_EQ(out[1], 0.75f);
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  // Inputs above the table's range go to the position of the largest entry, which is 0 for the
  // falling curve.
  const auto ends = run({Stage::make_inverse_curves({toe, falling, pair})}, {2.0f, 2.0f, 0.5f});
  EXPECT_FLOAT_EQ(ends[0], 1.0f);
  EXPECT_FLOAT_EQ(ends[1], 0.0f);
  EXPECT_FLOAT_EQ(ends[2], 1.0f);
}

TEST(Pipeline, MatricesAndClamp) {
  // Coefficients are row by row: 0.25 + 0.5 + 0.75 + 0.5 = 2.0, and 2 × 0.5 - 1 = 0.
  const auto out = run({Stage::make_matrix(2, 3, {1, 1, 1, 0, 2, 0}, {0.5, -1}),
                        Stage::make(Kind::Clamp)},
                       {0.25f, 0.5f, 0.75f});
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // 2.0 clamped
  EXPECT_FLOAT_EQ(out[1], 0.0f);
}

std::vector<Kind> kinds_after_optimize(std::vector<Stage> stages) {
  auto p = Pipeline::create(3, std::move(stages));
  EXPECT_TRUE(p);
  p->optimize();
  std::vector<Kind> k;
  for (const Stage& s : p->stages) k.push_back(s.kind);
  return k;
}

TEST(Pipeline, Optimizer) {
  const Stage m1 = Stage::make_matrix(3, 3, {2, 0, 0, 0, 3, 0, 1, 0, 1}, {0.1, 0.2, 0.3});
  const Stage m2 = Stage::make_matrix(3, 3, {0, 1, 0, 1, 0, 0, 0, 0, 2}, {1, 2, 3});
  struct Case {
    std::vector<Stage> stages;
    std::vector<Kind> left;
  };
  // An empty list means everything cancelled. The gamma rows bracket the identity tolerance: 5e-10
  // away from 1 is dropped, 2e-9 away is kept. In the last row the first matrix has four columns
  // while the pipeline carries three channels, and the pair stays unmerged.
  const Case cases[] = {
      {{Stage::make(Kind::XyzToLab), Stage::make(Kind::LabToXyz)}, {}},
      {{Stage::make(Kind::LabToUnit), Stage::make(Kind::LabFromUnit)}, {}},
      {{Stage::make(Kind::LabToXyz), Stage::make(Kind::XyzToUnit), Stage::make(Kind::XyzFromUnit),
        Stage::make(Kind::XyzToLab)},
       {}},
      {{Stage::make_curves(std::vector<Curve>(3, Curve::gamma(1.0)))}, {}},
      {{Stage::make_curves(std::vector<Curve>(3, Curve::gamma(1.0000000005)))}, {}},
      {{Stage::make_curves(std::vector<Curve>(3, Curve::gamma(1.000000002)))}, {Kind::Curves}},
      {{Stage::make_curves(std::vector<Curve>(3, Curve::gamma(1.00001)))}, {Kind::Curves}},
      {{Stage::make_inverse_curves({Curve::sampled({0.0f, 0.5f, 1.0f}), Curve::identity(),
                                    Curve::sampled({})})},
       {}},
      {{Stage::matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1})}, {}},
      {{m1, m2}, {Kind::Matrix}},
      {{Stage::make_matrix(3, 4, std::vector<double>(12, 0.0), {0, 0, 0}), m1}, {Kind::Matrix, Kind::Matrix}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds_after_optimize(c.stages), c.left);

  // The merged matrix does what the two did in turn.
  const std::array<float, 3> in{0.3f, 0.6f, 0.9f};
  // m1 gives {0.7, 2.0, 1.5} and m2 turns that into {3.0, 2.7, 6.0}. Because m2 swaps channels and
  // both add offsets, merging in the wrong order would change the result.
  const auto both = run({m1, m2}, in);
  auto p = Pipeline::create(3, {m1, m2});
  p->optimize();
  std::array<float, 16> out{};
  p->evaluate(in, out);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], both[i], 1e-6);
}

}  // namespace
}  // namespace tovira_cms
