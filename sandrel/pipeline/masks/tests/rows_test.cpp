/*
 * Checks the row kernels on planes of a few pixels, so that expected values can be worked out by
 * hand. The C kernels set their output outright, from segmentation grids or from block means of a
 * class plane. The B kernels start from a plane that already holds values and change it only where
 * their conditions hold, so those tests also look for pixels left alone.
 */
#include "sandrel/pipeline/masks/rows.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline::masks {
namespace {

TEST(SegTileSample, BilinearWithClampedEdgesAndMissingCells) {
  const SegGrid one{1, {2.5f}, 0.2, 0.2, 0.6, 0.6};
  for (const double p : {0.2, 0.3, 0.6}) EXPECT_EQ(seg_tile_sample(one, {p, 0.4}), 2.5f);
  // Cell centres lie at 0.25 and 0.75, where a read returns one cell unblended; the middle
  // averages all four, (0 + 1 + 2 + 3) / 4 = 1.5.
  const SegGrid two{2, {0.0f, 1.0f, 2.0f, 3.0f}};
  EXPECT_EQ(seg_tile_sample(two, {0.25, 0.25}), 0.0f);
  EXPECT_EQ(seg_tile_sample(two, {0.75, 0.25}), 1.0f);
  EXPECT_EQ(seg_tile_sample(two, {0.75, 0.75}), 3.0f);
  EXPECT_EQ(seg_tile_sample(two, {0.5, 0.5}), 1.5f);
  EXPECT_EQ(seg_tile_sample(two, {0.0, 0.0}), 0.0f);  // clamped below
  EXPECT_EQ(seg_tile_sample(two, {1.0, 1.0}), 3.0f);  // clamped above
  // The bottom row has no values. At y 0.75 the missing logit comes back alone; at 0.5 it has half
  // the weight, (4 - 16) / 2 = -6.
  const SegGrid shorter{2, {4.0f, 4.0f}};
  EXPECT_EQ(seg_tile_sample(shorter, {0.5, 0.75}), kMissingLogit);
  EXPECT_EQ(seg_tile_sample(shorter, {0.5, 0.5}), (4.0f - 16.0f) / 2.0f);
}

TEST(EvalComponentRowsC, FirstTileRaisedByLaterOnesAndFallbacks) {
  // 4 x 1 output mapped onto x in 0..1 at y 0.5.
  const auto to_mask = [](double x, double) { return std::array<double, 2>{x / 4.0, 0.5}; };
  const SegGrid low{1, {1.0f}, 0.0, 0.0, 0.625, 1.0};
  const SegGrid high{1, {3.0f}, 0.375, 0.0, 0.5, 1.0};
  const SegGrid whole{1, {-2.0f}};
  // Where both tiles cover a point the larger logit wins, so their order must not matter: 0.375
  // gives max(1, 3) * 0.5 = 1.5 either way. The whole grid counts where no tile covers, -2 * 0.5 =
  // -1 at 0.875.
  for (const bool swapped : {false, true}) {
    const SegGrid tiles[2] = {swapped ? high : low, swapped ? low : high};
    Plane32f out{std::vector<float>(4), 4, 1};
    eval_component_rows_c(out, to_mask, tiles, &whole, 0.5f);
    // Centres 0.125, 0.375 (on high's left edge), 0.625 (on low's right edge), 0.875.
    EXPECT_EQ(out.data, (std::vector<float>{0.5f, 1.5f, 0.5f, -1.0f})) << swapped;
  }
  Plane32f out{std::vector<float>(4), 4, 1};
  // With no grid at all the missing logit is still scaled: -16 * 2 = -32.
  eval_component_rows_c(out, to_mask, {}, nullptr, 2.0f);
  EXPECT_EQ(out.data, std::vector<float>(4, -32.0f));
}

TEST(EvalMaskRowsC, BlockMeansWithPartialBlocks) {
  const Plane8 classes{{0, 255, 10, 20, 40, 30, 100, 200, 7}, 3, 3};
  Plane32f same{std::vector<float>(9), 3, 3};
  eval_mask_rows_c(same, classes, 1);
  EXPECT_EQ(same.data, (std::vector<float>{0, 255, 10, 20, 40, 30, 100, 200, 7}));
  Plane32f half{std::vector<float>(4), 2, 2};
  eval_mask_rows_c(half, classes, 2);
  // Partial blocks divide by the pixels they hold: the right one averages 10 and 30, the bottom
  // one 100 and 200.
  EXPECT_EQ(half.data, (std::vector<float>{(0 + 255 + 20 + 40) / 4.0f, 20.0f, 150.0f, 7.0f}));
  // A reduced row below the plane gives 0.
  Plane32f tall{std::vector<float>(3), 1, 3};
  eval_mask_rows_c(tall, Plane8{{8, 8}, 1, 2}, 2);
  EXPECT_EQ(tall.data, (std::vector<float>{8.0f, 0.0f, 0.0f}));
}

}  // namespace
}  // namespace sandrel_pipeline::masks

namespace sandrel_pipeline::masks {
namespace {

Plane32f flat(std::size_t w, std::size_t h, float v) { return {std::vector<float>(w * h, v), w, h}; }

TEST(EvalComponentRowsB, GateByLogitAndVariance) {
  const Plane32f a = flat(2, 2, 0.5f), b = flat(2, 2, 0.25f);
  const Plane32f guide{{0.0f, 1.0f, 2.0f, 3.0f}, 2, 2};
  struct Case {
    float mean, ratio;
    bool refined;
  };
  for (const Case& c : {Case{0.0f, 1.0f, true}, Case{-2.9f, 1.0f, true}, Case{7.5f, 1.0f, false},
                        Case{0.0f, 0.05f, false}, Case{std::nanf(""), 1.0f, false}}) {
    const Plane32f m = flat(2, 2, c.mean), r = flat(2, 2, c.ratio);
    Plane32f q = flat(4, 4, -1.0f);
    // An open gate replaces q with a * guide + b = 0.5 * 2 + 0.25 = 1.25; a closed one, or a NaN
    // mean, leaves the -1.
    eval_component_rows_b(q, {&a, &b, &m, &r}, flat(4, 4, 2.0f), 0.5f, 0.5f, 1.0f);
    for (const float v : q.data) EXPECT_EQ(v, c.refined ? 0.25f + 0.5f * 2.0f : -1.0f) << c.mean;
  }
  // Halfway through the gate: t = 0.5 blends half way.
  const Plane32f m = flat(2, 2, 5.0f), r = flat(2, 2, 1.0f);
  Plane32f q{{0.0f}, 1, 1};
  // q starts at 0, so the result is half of 0.25 + 0.5 * 3, which is 0.875.
  eval_component_rows_b(q, {&a, &b, &m, &r}, Plane32f{{guide.data[3]}, 1, 1}, 2.0f, 2.0f, 1.0f);
  EXPECT_FLOAT_EQ(q.data[0], 0.5f * (0.25f + 0.5f * 3.0f));
}

TEST(EvalMaskRowsB, RaisesOnlyAndSkipsOffThePhoto) {
  const Plane32f classes = flat(2, 2, 127.5f);
  geometry::SourceMap plain{{1, 0, 0, 1, 0, 0}, std::nullopt};
  Plane32f q{{0.9f, 0.1f, std::nanf(""), 0.5f}, 4, 1};
  // Class values are divided by 255, so 127.5 offers 0.5: it raises 0.1, replaces NaN and leaves
  // 0.9.
  eval_mask_rows_b(q, plain, classes, 0.5f, 0.5f);
  EXPECT_EQ(q.data, (std::vector<float>{0.9f, 0.5f, 0.5f, 0.5f}));
  geometry::SourceMap warped{{1, 0, 0, 1, 0, 0}, optics::Warp::identity(2, 1)};
  Plane32f w{{0.0f, 0.0f, 0.0f, 0.0f}, 4, 1};
  eval_mask_rows_b(w, warped, classes, 1.0f, 1.0f);
  EXPECT_EQ(w.data, (std::vector<float>{0.5f, 0.5f, 0.5f, 0.0f}));  // centre 3.5 lies past 2.5
}

}  // namespace
}  // namespace sandrel_pipeline::masks
