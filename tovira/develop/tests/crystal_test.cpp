/*
 * Checks the grain generator from its numeric base up to the shared cache: the inverse normal, the
 * parameter table, bit spans on a periodic row, reads from summed-area tables, crystal shapes, and
 * then whole grain rows. Fast paths are compared with a slow, direct rule computed in the test.
 * The cache tests depend on call order, because a build leaves its tables behind for later
 * requests with the same seed. Grain requests therefore use different seeds from test to test
 * wherever tables are built.
 */
#include "tovira/develop/crystal.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <new>
#include <numbers>
#include <optional>
#include <thread>
#include <vector>

namespace tovira_develop::crystal {
namespace {

// Using erfc keeps the lower tail accurate: 1 - erf would lose nearly all digits at p = 1e-12.
double phi_cdf(double z) { return std::erfc(-z / std::numbers::sqrt2) / 2.0; }

TEST(CrystalInverseNormal, MatchesLibmAndPublishedQuantiles) {
  for (double p : {1e-12, 1e-9, 1e-5, 0.001, 0.01, 0.02425, 0.0243, 0.1, 0.3, 0.5, 0.7, 0.9,
                   0.97575, 0.976, 0.99, 0.999, 1 - 1e-9}) {
    const double z = inverse_normal(p);
    const double density = std::exp(-z * z / 2.0) / std::sqrt(2.0 * std::numbers::pi);
    // A relative error of 1.15e-9 in z becomes an error in p once multiplied by z and the density.
    // The 1e-17 term leaves some room at p = 0.5, where z is 0 and the first term vanishes.
    EXPECT_LE(std::fabs(phi_cdf(z) - p), 1.15e-9 * std::fabs(z) * density + 1e-17) << p;
  }
  const struct {
    double p, z;
  } quantiles[] = {{0.975, 1.9599639845400542},
                   {0.001, -3.0902323061678135},
                   {1e-12, -7.0344838253011319}};
  for (const auto& q : quantiles) EXPECT_NEAR(inverse_normal(q.p), q.z, 1.15e-9 * std::fabs(q.z));
  EXPECT_EQ(inverse_normal(0.5), 0.0);
}

TEST(CrystalParams, Table) {
  const CrystalParams d = crystal_params(25, 50);
  EXPECT_NEAR(d.size, 2.95, 1e-12);
  EXPECT_EQ(d.spread, std::hypot(0.4, 0.45));
  EXPECT_EQ(d.count, 31u);
  const CrystalParams z = crystal_params(0, 0);
  EXPECT_NEAR(z.size, 0.55 * 0.734, 1e-12);
  EXPECT_EQ(z.spread, std::hypot(0.1, 0.45));
  EXPECT_EQ(z.count, 16u);
  EXPECT_EQ(crystal_params(100, 50).count, 70u);
}

TEST(CrystalGrain, NoGrainCases) {
  Grain g;
  g.amount = 0;
  EXPECT_FALSE(build_grain(g, 4000, true));
  g.amount = std::nan("");
  EXPECT_FALSE(build_grain(g, 4000, true));
  g.amount = 50;
  // The smallest accepted size lies above 24 and at most at 25; 25 is built below. Zero and
  // infinity are refused as well, so a caller must handle an empty result.
  EXPECT_FALSE(build_grain(g, 24, true));
  EXPECT_FALSE(build_grain(g, 0, true));
  EXPECT_FALSE(build_grain(g, std::numeric_limits<double>::infinity(), true));
  g.seed = 9101;
  const auto grain = build_grain(g, 25, true);
  ASSERT_TRUE(grain);
  EXPECT_EQ(grain->w, 480.0f);
  EXPECT_GT(grain->strength, 0.0f);
}

TEST(CrystalSetSpan, PeriodicRuns) {
  const auto bits = [](std::int64_t first, std::int64_t last) {
    std::uint64_t row[2] = {0, 0};
    // Both ends are inclusive and are taken modulo the period of 100: -3 to 2 sets 97, 98, 99, 0,
    // 1 and 2.
    set_span(row, 2, 100, first, last);
    std::vector<int> set;
    for (int b = 0; b < 128; ++b)
      if (row[b / 64] >> (b % 64) & 1) set.push_back(b);
    return set;
  };
  EXPECT_EQ(bits(-3, 2), (std::vector<int>{0, 1, 2, 97, 98, 99}));
  EXPECT_EQ(bits(98, 103), (std::vector<int>{0, 1, 2, 3, 98, 99}));
  // 10 to 109 is exactly one period, so the wrapped span fills bits 0 to 99 and leaves the 28
  // spare bits of the second word clear.
  EXPECT_EQ(bits(10, 109).size(), 100u);
  EXPECT_EQ(bits(10, 109).back(), 99);
  EXPECT_TRUE(bits(5, 4).empty());
  // This span crosses the boundary between bit 63 and bit 64, so it needs a partial mask in both
  // words.
  EXPECT_EQ(bits(60, 70), (std::vector<int>{60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70}));
  // Words past the count are never touched.
  std::uint64_t row[2] = {0, 0};
  set_span(row, 1, 100, 0, 99);
  EXPECT_EQ(row[0], ~std::uint64_t{0});
  EXPECT_EQ(row[1], 0u);
}

TEST(CrystalSatLine, WrapAndInterpolation) {
  const std::uint64_t a = 3;
  // A period of 3 needs a 4 by 4 summed table, since sums have one more row and column than
  // texels. Entry (r, c) holds (4r + c) squared.
  std::vector<float> table(16);
  for (std::size_t i = 0; i < 16; ++i) table[i] = static_cast<float>(i * i);
  const auto at = [&](std::size_t r, std::size_t c) { return static_cast<double>(table[r * 4 + c]); };
  std::vector<double> out;
  sat_line(table, a, true, 3.0f, out);
  ASSERT_EQ(out.size(), 4u);
  // Position 3 is one whole period, so it reads as row 0 of the next copy plus the full-period
  // row: for i = 1 that is 1 + 169 = 170.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], at(0, i) + at(3, i));
  sat_line(table, a, true, 0.0f, out);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], at(0, i));
  sat_line(table, a, true, 2.5f, out);
  // Halfway between rows 2 and 3 the sums are averaged: for i = 0, (64 + 144) / 2 = 104.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(out[i], (at(2, i) + at(3, i)) / 2);
  sat_line(table, a, false, 4.25f, out);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(out[i], (at(i, 2) - at(i, 1)) * 0.25 + at(i, 1) + at(i, 3));
}

TEST(CrystalKinds, ShapesAndTables) {
  const auto one = make_kinds(7, {3.0, 0.5, 1});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].radius, 3.0);
  const auto empty = build_layer(true, 96, 7, {3.0, 0.5, 1});
  EXPECT_EQ(std::count(empty.begin(), empty.end(), 0), 96 * 96);
  const auto full = build_layer(false, 96, 7, {3.0, 0.5, 1});
  const auto covered = 96 * 96 - std::count(full.begin(), full.end(), 0);
  EXPECT_GT(covered, 96 * 96 / 4);  // about half the texels
  EXPECT_LT(covered, 96 * 96 * 3 / 4);

  // Tables exist at 0.75 and 16.0 but not at 0.7 or 16.5, so code that draws a kind must also work
  // without them.
  EXPECT_FALSE(make_kind(1, 0, 0.7, 5, 0.3).tables);
  EXPECT_TRUE(make_kind(1, 0, 0.75, 5, 0.3).tables);
  EXPECT_TRUE(make_kind(1, 0, 16.0, 5, 0.3).tables);
  EXPECT_FALSE(make_kind(1, 0, 16.5, 5, 0.3).tables);

  const CrystalKind square = make_kind(1, 0, 4.0, 4, 0.0);
  EXPECT_EQ(square.left_count, 2);
  EXPECT_EQ(square.right_count, 2);
  const CrystalKind hexagon = make_kind(1, 0, 4.0, 6, 0.0);
  // A hexagon has six sides but counts two on the left and two on the right: its two level sides
  // bound no row from either side.
  EXPECT_EQ(hexagon.left_count, 2);
  EXPECT_EQ(hexagon.right_count, 2);

  // Every table span agrees with the point-in-polygon rule at its phase.
  const CrystalKind k = make_kind(3, 1, 5.3, 5, 0.7);
  ASSERT_TRUE(k.tables);
  const KindTables& t = *k.tables;
  EXPECT_FALSE(t.masks.empty());
  // p and q are vertical and horizontal phases in sixteenths of a texel. The strides of 5 and 3
  // sample the 256 combinations while still reaching both 0 and 15.
  for (int p = 0; p < 16; p += 5) {
    for (int q = 0; q < 16; q += 3) {
      for (std::int32_t r = t.row_ranges[p].first; r <= t.row_ranges[p].last; ++r) {
        // Entries are grouped by phase pair, with t.rows entries per pair. The row is counted from
        // the first row of phase p, which may be negative.
        const std::size_t entry = (p * 16 + q) * t.rows + (r - t.row_ranges[p].first);
        const SpanRange s = t.spans[entry];
        const std::int32_t lf = t.extents[p * 16 + q].first;
        // Texel centres are shifted by the phase: r = 0 at p = 5 gives y = 0.5 - 0.3125 = 0.1875.
        const double y = r + 0.5 - p / 16.0;
        for (int c = -8; c <= 8; ++c) {
          const double x = c + 0.5 - q / 16.0;
          const bool inside = x >= k.left_at(y) && x <= k.right_at(y) && y >= k.ymin && y <= k.ymax;
          EXPECT_EQ(inside, c >= s.first && c <= s.last) << p << " " << q << " " << r << " " << c;
          // Bit 0 of the mask stands for column lf. The range test must come first, because
          // shifting a 64-bit value by a negative amount or by 64 and more is undefined.
          const bool in_mask = c >= lf && c < lf + 64 && (t.masks[entry] >> (c - lf) & 1);
          EXPECT_EQ(inside, in_mask);
        }
      }
    }
  }
}

TEST(CrystalCache, StoreBankAndClaims) {
  BankCache cache;
  const auto key = [&](int i) { return BuildKey{&cache, static_cast<std::uint64_t>(i), 0, 0}; };
  std::vector<std::shared_ptr<const GrainTables>> banks;
  for (int i = 0; i < 5; ++i) {
    banks.push_back(std::make_shared<GrainTables>());
    store_bank(cache, key(i), banks.back());
  }
  // Five banks went in and four remain: the oldest, key 0, was dropped.
  ASSERT_EQ(cache.entries.size(), 4u);
  EXPECT_FALSE(find_bank(cache, key(0)));
  EXPECT_EQ(find_bank(cache, key(1)), banks[1]);
  auto replacement = std::make_shared<GrainTables>();
  // Storing under a key already present replaces that entry and evicts nothing, so key 1 survives.
  // The replaced entry moves to the back, which makes it the newest.
  store_bank(cache, key(2), replacement);
  ASSERT_EQ(cache.entries.size(), 4u);
  EXPECT_EQ(find_bank(cache, key(1)), banks[1]);
  EXPECT_EQ(find_bank(cache, key(2)), replacement);
  EXPECT_EQ(cache.entries.back().key, key(2));

  {
    auto first = claim_build(key(7));
    ASSERT_TRUE(first);
    // A key can be claimed once at a time; the second attempt fails while `first` is alive, and
    // the end of the block gives the key back.
    EXPECT_FALSE(claim_build(key(7)));
    EXPECT_TRUE(claim_build(key(8)));  // released at once
    EXPECT_TRUE(claim_build(key(8)));
  }
  EXPECT_TRUE(claim_build(key(7)));
  release_build(key(9));  // no entry: nothing changes
  // Nobody holds this key, so the wait must return at once; otherwise the test would hang here.
  wait_for_build(key(9));

  // A build abandoned by an exception still gives its key back.
  try {
    auto claim = claim_build(key(10));
    ASSERT_TRUE(claim);
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  EXPECT_TRUE(claim_build(key(10)));
}

// Replaces one torus's table by zeros so the other can be checked alone.
GrainTables only_torus(const GrainTables& g, int t) {
  GrainTables one = g;
  std::fill(one.sat[1 - t].begin(), one.sat[1 - t].end(), 0.0f);
  return one;
}

TEST(CrystalGrain, TablesRowsAndCache) {
  Grain g;
  g.amount = 40;
  g.seed = 424242;
  const CrystalParams params = crystal_params(g.size, g.roughness);
  std::shared_ptr<const GrainTables> one;
  std::shared_ptr<const GrainTables> eight;
  tbb::task_arena(1).execute([&] { one = build_tables(params, g.seed); });
  tbb::task_arena(8).execute([&] { eight = build_tables(params, g.seed); });
  ASSERT_TRUE(one && eight);
  // The vectors are compared exactly, so the tables may not depend on how many threads built them
  // or in what order parts finished.
  EXPECT_EQ(one->sat[0], eight->sat[0]);
  EXPECT_EQ(one->sat[1], eight->sat[1]);

  // Zero mean: the full-period sums vanish, and so does the average of a whole period of boxes.
  const std::uint64_t periods[2] = {kTorus0, kTorus1};
  for (int t = 0; t < 2; ++t) {
    const std::uint64_t p = periods[t];
    // The last entry of a summed-area table is the sum over the whole period.
    EXPECT_NEAR(one->sat[t][(p + 1) * (p + 1) - 1], 0.0, 1e-3);
    const GrainTables alone = only_torus(*one, t);
    const float w = t == 0 ? 10.0f : 14.0f;
    // The n boxes tile the period just when w divides it, hence a width for each torus. A leftover
    // strip would spoil the zero average.
    const std::size_t n = p / static_cast<std::uint64_t>(w);
    double sum = 0.0;
    double sum_sq = 0.0;
    std::vector<float> row(n);
    for (std::size_t r = 0; r < n; ++r) {
      grain_row(alone, 333.3, 17.5 + r * w, w, w, RowAxis::X, row);
      for (float v : row) {
        sum += v;
        sum_sq += double{v} * v;
      }
    }
    EXPECT_NEAR(sum / static_cast<double>(n * n), 0.0, 1e-5);
    // Without this check an all-zero table would pass the mean test.
    EXPECT_GT(sum_sq, 0.0);
  }

  // A box on whole texels is the summed-area difference; the reverse step gives the same boxes.
  const GrainTables alone = only_torus(*one, 0);
  const auto s = [&](std::size_t y, std::size_t x) {
    return static_cast<double>(alone.sat[0][y * (kTorus0 + 1) + x]);
  };
  std::vector<float> row(3);
  // Coordinates are box centres: 104 with width 8 covers columns 100 to 108, and 56 covers rows 52
  // to 60. Dividing by 64, the box area, turns the sum into a mean.
  grain_row(alone, 104.0, 56.0, 8.0f, 8.0, RowAxis::X, row);
  for (std::size_t j = 0; j < 3; ++j) {
    const std::size_t x0 = 100 + 8 * j;
    const double box = s(60, x0 + 8) - s(52, x0 + 8) - s(60, x0) + s(52, x0);
    EXPECT_NEAR(row[j], box / 64.0, 1e-5);
  }
  std::vector<float> back(3);
  // The start is the centre of the third box above, 104 + 16 = 120, so stepping by -8 visits the
  // same boxes in reverse.
  grain_row(alone, 120.0, 56.0, 8.0f, -8.0, RowAxis::X, back);
  EXPECT_NEAR(back[0], row[2], 1e-5);
  EXPECT_NEAR(back[2], row[0], 1e-5);
  std::vector<float> down(1);
  // Axis Y keeps the argument order x, then y: this box covers columns 52 to 60 and rows 100 to
  // 108.
  grain_row(alone, 56.0, 104.0, 8.0f, 8.0, RowAxis::Y, down);
  EXPECT_NEAR(down[0], (s(108, 60) - s(108, 52) - s(100, 60) + s(100, 52)) / 64.0, 1e-5);

  // The cache shares one table set; another seed builds another; an inexact request for new
  // parameters of a cached seed gets the cached set while the exact one is built.
  const auto a = build_grain(g, 6000, true);
  const auto b = build_grain(g, 3000, true);
  ASSERT_TRUE(a && b);
  // Pointers are compared, so 6000 and 3000 must share one table set, not merely hold equal ones.
  EXPECT_EQ(a->tables, b->tables);
  Grain other = g;
  other.seed = 424243;
  const auto c = build_grain(other, 6000, true);
  ASSERT_TRUE(c);
  EXPECT_NE(c->tables, a->tables);
  Grain rough = g;
  rough.roughness = 80;
  // This request must come before the exact one below, which would leave a matching set for
  // roughness 80 in the cache.
  const auto stand_in = build_grain(rough, 6000, false);
  ASSERT_TRUE(stand_in);
  EXPECT_EQ(stand_in->tables, a->tables);
  const auto exact = build_grain(rough, 6000, true);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->tables->params, crystal_params(25, 80));
}

TEST(CrystalGrain, ConcurrentRequestsShareOneBuild) {
  Grain g;
  g.amount = 30;
  g.size = 60;
  g.seed = 515151;
  std::optional<CrystalGrain> results[3];
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element of results. The jthreads join when the vector is
    // destroyed at the end of the block, so the reads below see finished values.
    for (auto& r : results) threads.emplace_back([&r, &g] { r = build_grain(g, 5000, true); });
  }
  ASSERT_TRUE(results[0] && results[1] && results[2]);
  EXPECT_EQ(results[0]->tables, results[1]->tables);
  EXPECT_EQ(results[0]->tables, results[2]->tables);
}

}  // namespace
}  // namespace tovira_develop::crystal
