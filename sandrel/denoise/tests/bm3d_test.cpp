#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <tuple>
#include <vector>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "sandrel/denoise/bm3d.h"

namespace sandrel_denoise::bm3d {
namespace {

TEST(Bm3dParams, ClampsAndLambdaTable) {
  struct Case {
    std::uint64_t block, search, cap;
    std::size_t n, radius, capped;
  };
  for (const Case& c : {Case{1, 4, 0, 2, 4, 1}, Case{20, 1000, 100, 16, 256, 64},
                        Case{4, 4, 8, 4, 4, 8}}) {
    Bm3dConfig cfg;
    cfg.block = c.block, cfg.search = c.search, cfg.cap = c.cap;
    const auto p = derive_params(cfg, 256, 0.05f);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->block, c.n);
    EXPECT_EQ(p->radius, c.radius);
    EXPECT_EQ(p->cap, c.capped);
  }
  Bm3dConfig big;
  big.block = 8;
  EXPECT_FALSE(derive_params(big, 7, 0.05f));

  struct Lam {
    float sigma, lambda, tol;
  };
  for (const Lam& l : {Lam{NAN, 1.2f, 0}, Lam{0.001f, 1.2f, 0}, Lam{0.0028f, 1.2f, 0},
                       Lam{0.14f, 3.5f, 0}, Lam{1.0f, 3.5f, 0}, Lam{0.0062f, 1.9f, 1e-5f},
                       Lam{0.01f, 2.345f, 1e-3f}, Lam{0.02f, 2.815f, 1e-3f},
                       Lam{0.05f, 3.263f, 1e-3f}, Lam{0.1f, 3.423f, 1e-3f}}) {
    const auto p = derive_params(Bm3dConfig{}, 256, l.sigma);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->lambda, l.lambda, l.tol) << l.sigma;
  }
}

TEST(Bm3dTables, DctWindowAndReferences) {
  const Tables t = transforms(4);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(t.dct[i], 0.5f);
  const float second[] = {0.6533f, 0.2706f, -0.2706f, -0.6533f};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(t.dct[4 + i], second[i], 1e-4f);
  // Orthonormal: C C^T = I.
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += t.dct[a * 4 + k] * t.dct[b * 4 + k];
      EXPECT_NEAR(s, a == b ? 1.0f : 0.0f, 1e-6f);
    }
  const float w[] = {0.4387f, 0.9243f, 0.9243f, 0.4387f};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(t.window[r * 4 + c], w[r] * w[c], 1e-4f);

  const auto refs = reference_positions(253, 4);
  ASSERT_EQ(refs.size(), 64u);
  EXPECT_EQ(refs.back(), 252u);
  EXPECT_EQ(reference_positions(10, 4), (std::vector<std::size_t>{0, 4, 8, 9}));
  EXPECT_EQ(reference_positions(5, 0), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(reference_positions(0, 4).empty());
}

TEST(Bm3dTransforms, HadamardHaarAndGroupRoundTrips) {
  const Planes equal(4, std::vector<float>(3, 1.5f));
  const Planes h = hadamard4(equal);
  EXPECT_EQ(h[0], std::vector<float>(3, 3.0f));
  for (int k = 1; k < 4; ++k) EXPECT_EQ(h[k], std::vector<float>(3, 0.0f));
  const Planes some{{1.0f, -2.0f}, {0.25f, 7.0f}, {3.0f, 0.5f}, {-1.0f, 4.0f}};
  const Planes back = hadamard4(hadamard4(some));
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(back[k][i], some[k][i], 1e-6f);
  // Missing planes count as zero.
  EXPECT_EQ(hadamard4(Planes{{2.0f}})[3], std::vector<float>{1.0f});

  std::vector<float> v{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> orig = v;
  haar_stack(v, true);
  EXPECT_NEAR(v[0], 36.0f / std::sqrt(8.0f), 1e-5f);
  haar_stack(v, false);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(v[i], orig[i], 1e-5f);

  const Tables t = transforms(4);
  std::vector<float> stack(4 * 16);
  for (std::size_t i = 0; i < stack.size(); ++i) stack[i] = std::sin(0.37f * float(i)) * 5.0f;
  const std::vector<float> before = stack;
  transform_group(stack, 4, t, true);
  transform_group(stack, 4, t, false);
  for (std::size_t i = 0; i < stack.size(); ++i) EXPECT_NEAR(stack[i], before[i], 1e-4f);
}

// Along the stack, a group is transformed by haar_stack of every block position, bit for bit
// (the group does all positions at once): each block on its own (a group of one has no transform
// along the stack) and then haar_stack down each column, and the inverse the other way round;
// for stacks from one level of butterflies to the deepest group.
TEST(Bm3dTransforms, TheGroupAlongTheStackIsHaarStackOfEveryPosition) {
  for (const std::size_t n : {4u, 8u}) {
    const Tables t = transforms(n);
    const std::size_t area = n * n;
    for (const std::size_t m : {2u, 4u, 8u, 16u, 64u}) {
      for (const bool forward : {true, false}) {
        std::vector<float> stack(m * area);
        for (std::size_t i = 0; i < stack.size(); ++i)
          stack[i] = std::sin(0.37f * float(i)) * 5.0f + 0.1f * float(i % 7);
        std::vector<float> want = stack;
        const auto blocks_alone = [&] {
          for (std::size_t j = 0; j < m; ++j)
            transform_group(std::span(want.data() + j * area, area), 1, t, forward);
        };
        const auto columns = [&] {
          std::vector<float> column(m);
          for (std::size_t q = 0; q < area; ++q) {
            for (std::size_t j = 0; j < m; ++j) column[j] = want[j * area + q];
            haar_stack(column, forward);
            for (std::size_t j = 0; j < m; ++j) want[j * area + q] = column[j];
          }
        };
        if (forward) {
          blocks_alone();
          columns();
        } else {
          columns();
          blocks_alone();
        }
        transform_group(stack, m, t, forward);
        EXPECT_EQ(stack, want) << "n " << n << ", m " << m << (forward ? ", forward" : ", inverse");
      }
    }
  }
}

// A block's 2-D transform is C X C^T forward and C^T X C back, every value a sum of its four
// terms added from 0 in order, bit for bit whatever the block holds: zeros of both signs,
// infinities, NaN, values near the float range's ends.
TEST(Bm3dTransforms, TheBlockTransformIsTheOrderedMatrixProduct) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float big = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  const std::vector<std::vector<float>> blocks{
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
      {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f,
       -0.0f, -0.0f, -0.0f},
      {0.1f, -3.5f, 1e-3f, 7.25f, -2.0f, 0.0f, -0.0f, 9.5f, 4.0f, -1e6f, 1e6f, 0.3f, 2.0f, -7.0f,
       5.5f, 0.7f},
      {inf, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, -inf},
      {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
      {big, big, -big, big, tiny, -tiny, tiny, 0, 1, 1, 1, 1, big, 0, 0, -big},
  };
  const Tables t = transforms(4);
  const auto product = [](const std::vector<float>& l, bool tl, const std::vector<float>& r,
                          bool tr) {
    std::vector<float> out(16);
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) {
        float s = 0.0f;
        for (std::size_t k = 0; k < 4; ++k)
          s += (tl ? l[k * 4 + i] : l[i * 4 + k]) * (tr ? r[j * 4 + k] : r[k * 4 + j]);
        out[i * 4 + j] = s;
      }
    return out;
  };
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  for (std::size_t b = 0; b < blocks.size(); ++b)
    for (const bool forward : {true, false}) {
      const std::vector<float>& x = blocks[b];
      const std::vector<float> want = forward ? product(product(t.dct, false, x, false), false, t.dct, true)
                                              : product(product(t.dct, true, x, false), false, t.dct, false);
      std::vector<float> got = x;
      transform_group(got, 1, t, forward);
      EXPECT_EQ(bits(got), bits(want)) << "block " << b << (forward ? ", forward" : ", inverse");
    }
  // Stacks of the blocks, taken four at a time, two and singly: each block's product, then
  // (forward) or after (inverse) haar_stack along the stack at every position. Where NaNs of
  // both signs meet in a sum, which one comes out is the compiler's choice of operand order:
  // NaNs are compared as NaNs, every other value by its bits.
  const auto nan_as_one = [&](const std::vector<float>& v) {
    std::vector<float> w = v;
    for (float& x : w)
      if (std::isnan(x)) x = nan;
    return bits(w);
  };
  const auto along = [](std::vector<float>& v, std::size_t m, bool forward) {
    for (std::size_t q = 0; q < 16; ++q) {
      std::vector<float> g(m);
      for (std::size_t j = 0; j < m; ++j) g[j] = v[j * 16 + q];
      haar_stack(g, forward);
      for (std::size_t j = 0; j < m; ++j) v[j * 16 + q] = g[j];
    }
  };
  for (const std::size_t m : {2u, 4u, 8u, 16u})
    for (std::size_t first = 0; first < blocks.size(); ++first)
      for (const bool forward : {true, false}) {
        std::vector<float> stack;
        for (std::size_t j = 0; j < m; ++j) {
          const std::vector<float>& x = blocks[(first + j) % blocks.size()];
          stack.insert(stack.end(), x.begin(), x.end());
        }
        std::vector<float> want = stack;
        if (!forward) along(want, m, false);
        for (std::size_t j = 0; j < m; ++j) {
          const std::vector<float> x(want.begin() + j * 16, want.begin() + j * 16 + 16);
          const std::vector<float> y = forward ? product(product(t.dct, false, x, false), false, t.dct, true)
                                               : product(product(t.dct, true, x, false), false, t.dct, false);
          std::copy(y.begin(), y.end(), want.begin() + j * 16);
        }
        if (forward) along(want, m, true);
        std::vector<float> got = stack;
        transform_group(got, m, t, forward);
        EXPECT_EQ(nan_as_one(got), nan_as_one(want))
            << m << " blocks from " << first << (forward ? ", forward" : ", inverse");
      }
}

// The aggregate is the quotient where the weight is positive and the noisy value elsewhere, for
// weights of zero of both signs, negative, NaN and infinite, in runs of every length around the
// kernel's step, written over the noisy values themselves too.
TEST(Bm3dCollaborate, RatiosWhereTheWeightIsPositive) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::pair<float, float>> cases{
      {1.0f, 3.0f}, {2.0f, 0.0f}, {2.0f, -0.0f}, {5.0f, -1.0f}, {1.0f, nan}, {nan, 2.0f},
      {inf, 2.0f},  {1.0f, inf},  {0.0f, 1e-30f}, {7.0f, 1e30f}, {-0.0f, 4.0f}};
  const auto bits = [](const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (const float f : v) b.push_back(std::bit_cast<std::uint32_t>(f));
    return b;
  };
  for (std::size_t n = 0; n <= 13; ++n) {
    std::vector<float> num(n), den(n), y(n);
    std::vector<float> want(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::tie(num[i], den[i]) = cases[(i + n) % cases.size()];
      y[i] = -100.0f - float(i);
      want[i] = den[i] > 0.0f ? num[i] / den[i] : y[i];
    }
    std::vector<float> out(n, 9.0f);
    write_ratios(num.data(), den.data(), y.data(), n, out.data());
    EXPECT_EQ(bits(out), bits(want)) << n;
    write_ratios(num.data(), den.data(), y.data(), n, y.data());
    EXPECT_EQ(bits(y), bits(want)) << n << ", in place";
  }
}

// A ramp whose block distance for displacement (dy, dx) is (dx + 10 dy)^2.
std::vector<float> ramp_plane(std::size_t t) {
  std::vector<float> q(t * t);
  for (std::size_t y = 0; y < t; ++y)
    for (std::size_t x = 0; x < t; ++x) q[y * t + x] = float(x) + 10.0f * float(y);
  return q;
}

TEST(Bm3dMatch, ThresholdTiesCapAndPowerOfTwoCut) {
  const std::size_t t = 24;
  const std::vector<float> q = ramp_plane(t);
  Params p = *derive_params(Bm3dConfig{}, t, 0.05f);
  const std::uint32_t ref = 8 * t + 8;
  auto group_of = [&](const Groups& g) {
    // Reference (8, 8) is the third in each axis (0, 4, 8, ...): index 2 * 6 + 2.
    const auto span = g.group(2 * 6 + 2);
    return std::vector<std::uint32_t>(span.begin(), span.end());
  };
  // Accepted at distance 1 (dx = -1, +1, in that order) and 4 (dx = -2, +2): five blocks, cut to 4.
  EXPECT_EQ(group_of(match_blocks(q, t, p, 4.0f)),
            (std::vector<std::uint32_t>{ref, ref - 1, ref + 1, ref - 2}));
  // A candidate exactly at the threshold counts.
  EXPECT_EQ(group_of(match_blocks(q, t, p, 1.0f)),
            (std::vector<std::uint32_t>{ref, ref - 1}));
  EXPECT_EQ(group_of(match_blocks(q, t, p, 0.5f)), (std::vector<std::uint32_t>{ref}));
  // A full list refuses a candidate at the distance of its last entry.
  p.cap = 2;
  EXPECT_EQ(group_of(match_blocks(q, t, p, 4.0f)),
            (std::vector<std::uint32_t>{ref, ref - 1}));
  const Groups all = match_blocks(q, t, p, 4.0f);
  EXPECT_EQ(all.count(), 36u);
}

TEST(Bm3dMatch, EveryGroupIsTheNearestBlocksInScanOrderAtTheirExactDistances) {
  // Against the definition on a noisy plane: every block within the radius, its distance the
  // squared differences summed along each block row, the rows in order, over the block's area;
  // those within tau ordered by distance (ties in scan order: dy, then dx), the reference first,
  // the list bounded by the cap and cut to a power of two. Steps and radii put references at the
  // plane's edges and searches past them. Wider planes at step 4 take eight references' block
  // sums at a time, with references left over; one holds infinities and NaNs (their blocks are
  // at an infinite or no distance), matched with an infinite tau too; planes of a few levels give
  // many equal distances, whose lists fill and overflow in scan order.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const auto& [t, odd, levels, step, radius, cap, tau] :
       {std::tuple{std::size_t{23}, false, 0, 3u, 4u, 8u, 0.12f},
        std::tuple{std::size_t{23}, false, 0, 4u, 6u, 4u, 0.2f},
        std::tuple{std::size_t{23}, false, 0, 5u, 2u, 16u, 1.0f},
        std::tuple{std::size_t{23}, false, 0, 4u, 3u, 1u, 1.0f},
        std::tuple{std::size_t{71}, false, 0, 4u, 4u, 8u, 0.15f},
        std::tuple{std::size_t{68}, true, 0, 4u, 5u, 8u, 0.3f},
        std::tuple{std::size_t{68}, true, 0, 4u, 4u, 16u, inf},
        std::tuple{std::size_t{40}, false, 2, 4u, 4u, 8u, 0.4f},
        std::tuple{std::size_t{37}, false, 3, 3u, 3u, 8u, 0.3f},
        std::tuple{std::size_t{40}, false, 2, 4u, 4u, 5u, 0.4f}}) {
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<float> q(t * t);
    for (float& v : q) v = levels == 0 ? u(rng) : std::floor(u(rng) * float(levels));
    if (odd) {
      for (std::size_t i = 5; i < q.size(); i += 97) q[i] = inf;
      for (std::size_t i = 11; i < q.size(); i += 131) q[i] = -inf;
      for (std::size_t i = 17; i < q.size(); i += 173) q[i] = nan;
    }
    Params p;
    p.block = 4;
    p.step = step;
    p.radius = radius;
    p.cap = cap;
    const Groups got = match_blocks(q, t, p, tau);
    const std::size_t n = p.block, d = t - n + 1;
    const std::vector<std::size_t> refs = reference_positions(d, step);
    ASSERT_EQ(got.count(), refs.size() * refs.size());
    for (std::size_t a = 0; a < refs.size(); ++a) {
      for (std::size_t b = 0; b < refs.size(); ++b) {
        std::vector<std::pair<float, std::uint32_t>> near{{0.0f, std::uint32_t(refs[a] * t + refs[b])}};
        const auto r = std::int64_t(radius);
        for (std::int64_t dy = -r; dy <= r; ++dy) {
          for (std::int64_t dx = -r; dx <= r; ++dx) {
            const std::int64_t cy = std::int64_t(refs[a]) + dy, cx = std::int64_t(refs[b]) + dx;
            if ((dy == 0 && dx == 0) || cy < 0 || cx < 0 || cy >= std::int64_t(d) || cx >= std::int64_t(d)) continue;
            float sum = 0.0f;
            for (std::size_t i = 0; i < n; ++i) {
              float row = 0.0f;
              for (std::size_t j = 0; j < n; ++j) {
                const float e = q[(refs[a] + i) * t + refs[b] + j] - q[(std::size_t(cy) + i) * t + std::size_t(cx) + j];
                row += e * e;
              }
              sum += row;
            }
            const float distance = sum * (1.0f / float(n * n));
            if (distance <= tau) near.push_back({distance, std::uint32_t(cy * std::int64_t(t) + cx)});
          }
        }
        std::stable_sort(near.begin(), near.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
        std::size_t keep = std::min<std::size_t>(near.size(), cap), m = 1;
        while (m * 2 <= keep) m *= 2;
        std::vector<std::uint32_t> want;
        for (std::size_t k = 0; k < m; ++k) want.push_back(near[k].second);
        const auto group = got.group(a * refs.size() + b);
        EXPECT_EQ(std::vector<std::uint32_t>(group.begin(), group.end()), want)
            << "side " << t << " step " << step << " reference " << a << "," << b;
      }
    }
  }
}

TEST(Bm3dCollaborate, HardThresholdKeepsACoefficientAtTheThreshold) {
  // One 4 x 4 block of 0.5: its only coefficient of note is the DC term, exactly 2.
  const Planes flat{std::vector<float>(16, 0.5f)};
  Groups one;
  one.positions = {0};
  one.starts = {0, 1};
  const Tables t = transforms(4);
  const Planes kept = collaborate(flat, nullptr, one, 4, 1.0f, 2.0f, t);
  for (float v : kept[0]) EXPECT_NEAR(v, 0.5f, 1e-6f);
  const Planes gone = collaborate(flat, nullptr, one, 4, 1.0f, 2.0001f, t);
  for (float v : gone[0]) EXPECT_EQ(v, 0.0f);
  // With strength 2 the threshold doubles: lambda 1 then removes it too.
  EXPECT_EQ(collaborate(flat, nullptr, one, 4, 2.0f, 1.0001f, t)[0], std::vector<float>(16, 0.0f));
}

TEST(Bm3dCollaborate, FourChannelsAtOnceAreEachChannelAlone) {
  // The four channels' groups go through the transforms together (on AVX2 read from the planes
  // and added into the sums by the transforms themselves); each channel's result has the bits of
  // the same channel filtered on its own, with groups of every size up to the cap (one block,
  // odd leftovers cut to powers of two) and thresholds that keep all, some or none. The second
  // tile's side leaves a tail of the eight-position steps, and it holds runs of +0 and -0,
  // subnormals and values near 1e30 beside its noise.
  for (const std::size_t t : {40u, 37u}) {
    std::mt19937 rng(21);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    Planes noisy(4, std::vector<float>(t * t));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t i = 0; i < t * t; ++i) {
        noisy[k][i] = 3.0f * std::sin(float(i % t) * 0.3f + float(k)) + normal(rng);
        if (t % 8 == 0) continue;
        const std::size_t x = i % t, y = i / t;
        if (y < 9 && x < 12) noisy[k][i] = (x + y + k) % 3 == 0 ? -0.0f : 0.0f;
        if (y >= 28 && x < 8)
          noisy[k][i] = float((x + k) % 5) * std::numeric_limits<float>::denorm_min();
        if (y >= 28 && x >= 30) noisy[k][i] = (x % 2 == 0 ? 1e30f : -3e29f) * float(y - 27);
      }
    Params p = *derive_params(Bm3dConfig{}, t, 0.05f);
    const Tables tables = transforms(4);
    for (const std::size_t cap : {1u, 4u, 8u, 16u}) {
      p.cap = cap;
      const Groups groups = match_blocks(noisy[0], t, p, 2.0f);
      for (const float lambda : {0.0f, 0.7f, 2.5f, 100.0f}) {
        const Planes together = collaborate(noisy, nullptr, groups, t, 1.0f, lambda, tables);
        ASSERT_EQ(together.size(), 4u);
        for (std::size_t k = 0; k < 4; ++k) {
          const Planes alone =
              collaborate(Planes{noisy[k]}, nullptr, groups, t, 1.0f, lambda, tables);
          ASSERT_EQ(together[k].size(), alone[0].size());
          for (std::size_t i = 0; i < t * t; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(together[k][i]),
                      std::bit_cast<std::uint32_t>(alone[0][i]))
                << "side " << t << " cap " << cap << " lambda " << lambda << " channel " << k
                << " at " << i;
        }
      }
    }
  }
}

struct NoisyTile {
  Planes clean, noisy;
};

NoisyTile smooth_tile(std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  NoisyTile tile{Planes(4, std::vector<float>(256 * 256)), Planes(4, std::vector<float>(256 * 256))};
  for (int k = 0; k < 4; ++k)
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256; ++x) {
        const float v = 20.0f + 6.0f * std::sin(float(x) * 0.02f + float(k)) +
                        4.0f * std::cos(float(y) * 0.015f);
        tile.clean[k][y * 256 + x] = v;
        tile.noisy[k][y * 256 + x] = v + normal(rng);
      }
  return tile;
}

double rms_error(const Planes& a, const Planes& b) {
  double s = 0;
  std::size_t n = 0;
  for (std::size_t k = 0; k < a.size(); ++k)
    for (std::size_t i = 0; i < a[k].size(); ++i, ++n) s += double(a[k][i] - b[k][i]) * (a[k][i] - b[k][i]);
  return std::sqrt(s / double(n));
}

TEST(Bm3dFilter, SmoothTileLosesHalfItsNoise) {
  const NoisyTile tile = smooth_tile(7);
  const double before = rms_error(tile.noisy, tile.clean);
  const Planes hard = filter_planes(tile.noisy, 256, Bm3dConfig{}, 0.05f);
  ASSERT_EQ(hard.size(), 4u);
  EXPECT_LT(rms_error(hard, tile.clean), 0.5 * before);
  Bm3dConfig two_step;
  two_step.wiener = true;
  const Planes wiener = filter_planes(tile.noisy, 256, two_step, 0.05f);
  EXPECT_LT(rms_error(wiener, tile.clean), 0.5 * before);
  EXPECT_NE(wiener, hard);
  // Filtering a tile in its own storage gives the same bits, with either step.
  EXPECT_EQ(filter_planes(Planes(tile.noisy), 256, Bm3dConfig{}, 0.05f), hard);
  EXPECT_EQ(filter_planes(Planes(tile.noisy), 256, two_step, 0.05f), wiener);
  // So does filtering the four planes where they lie in one buffer.
  for (const auto& [config, want] : {std::pair(Bm3dConfig{}, &hard), std::pair(two_step, &wiener)}) {
    std::vector<float> joined;
    for (const auto& plane : tile.noisy) joined.insert(joined.end(), plane.begin(), plane.end());
    filter_planes_in_place(joined, 256, config, 0.05f);
    std::vector<float> expected;
    for (const auto& plane : *want) expected.insert(expected.end(), plane.begin(), plane.end());
    EXPECT_EQ(joined, expected);
  }
  // A constant tile stays constant.
  const Planes flat(4, std::vector<float>(256 * 256, 3.0f));
  const Planes out = filter_planes(flat, 256, Bm3dConfig{}, 0.05f);
  for (int k = 0; k < 4; ++k)
    for (float v : out[k]) ASSERT_NEAR(v, 3.0f, 1e-4f);
}

TEST(Bm3dFilter, TilesOutsideTheContractComeBackAsTheyWent) {
  const Planes small(4, std::vector<float>(255 * 255, 0.5f));
  EXPECT_EQ(filter_planes(small, 256, Bm3dConfig{}, 0.05f), small);
  Planes three(3, std::vector<float>(256 * 256, 0.25f));
  EXPECT_EQ(filter_planes(three, 256, Bm3dConfig{}, 0.05f), three);
  Planes tiny(4, std::vector<float>(64));
  for (std::size_t i = 0; i < 64; ++i) tiny[i % 4][i] = float(i);
  Bm3dConfig wide;
  wide.block = 20;  // 16 after clamping, larger than the 8 x 8 tile
  EXPECT_EQ(filter_planes(tiny, 8, wide, 0.05f), tiny);
  EXPECT_EQ(filter_planes(Planes(small), 256, Bm3dConfig{}, 0.05f), small);
  EXPECT_EQ(filter_planes(Planes(three), 256, Bm3dConfig{}, 0.05f), three);
  EXPECT_EQ(filter_planes(Planes(tiny), 8, wide, 0.05f), tiny);
  std::vector<float> short_tile(4 * 256 * 256 - 1, 0.5f), tiny_tile(4 * 8 * 8, 0.5f);
  tiny_tile[5] = 2.0f;
  const std::vector<float> short_copy = short_tile, tiny_copy = tiny_tile;
  filter_planes_in_place(short_tile, 256, Bm3dConfig{}, 0.05f);
  filter_planes_in_place(tiny_tile, 8, wide, 0.05f);
  EXPECT_EQ(short_tile, short_copy);
  EXPECT_EQ(tiny_tile, tiny_copy);
}

}  // namespace
}  // namespace sandrel_denoise::bm3d
