/*
 * Tests the patch-based fill from its parts up to whole runs: the random stream, the level plan,
 * single steps on a tiny hand-numbered image, then inpaint_patchmatch on generated scenes. The
 * whole runs cover input that is returned as it is, input that must fail, equal results on one and
 * eight threads, and cancellation. Expected step values can be worked out by hand, while the whole
 * runs check properties such as value range and untouched known pixels.
 */
#include "tovira/develop/inpaint/patchmatch.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace tovira_develop::inpaint::patchmatch {
namespace {

const auto never = [] { return false; };

// Input for a whole run: w x h pixels with three interleaved channels, and one mask byte per
// pixel, 1 in the hole.
struct Scene {
  std::uint64_t w, h;
  std::vector<float> image;
  std::vector<std::uint8_t> mask;
};

// Three-channel texture with a rectangular hole [x0, x1) x [y0, y1).
Scene scene(std::uint64_t w, std::uint64_t h, std::uint64_t x0, std::uint64_t y0,
            std::uint64_t x1, std::uint64_t y1) {
  Scene s{w, h, std::vector<float>(w * h * 3), std::vector<std::uint8_t>(w * h, 0)};
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // Sine times cosine stays within -1 and 1, so samples lie between 0.1 and 0.9. The true
      // texture also remains under the hole, which lets a test see whether filled pixels changed.
      for (std::uint64_t c = 0; c < 3; ++c)
        s.image[(y * w + x) * 3 + c] =
            0.5f + 0.4f * std::sin(0.45f * x + 1.3f * c) * std::cos(0.3f * y + 0.2f * x * c);
      // The upper bounds are exclusive, so x0 == x1 gives an empty hole.
      if (x >= x0 && x < x1 && y >= y0 && y < y1) s.mask[y * w + x] = 1;
    }
  return s;
}

TEST(PatchMatchRandom, SplitMix64PublishedOutputs) {
  SplitMix64 g(1234567);
  EXPECT_EQ(g.next(), 6457827717110365317ull);
  EXPECT_EQ(g.next(), 3203168211198807973ull);
  EXPECT_EQ(g.next(), 9817491932198370423ull);
}

TEST(PatchMatchPlan, PyramidAndSchedule) {
  const PatchMatchParams params;
  const auto sizes = pyramid_sizes(100, 84, 60, 7);
  ASSERT_EQ(sizes, (std::vector<LevelSize>{{100, 84, 60}, {50, 42, 30}, {25, 21, 15}}));
  // Iterations halve with each finer level, 8, 4, 2, and the last equals the default
  // min_iterations.
  EXPECT_EQ(level_schedule(params, 0, sizes[2], 7).iterations, 8u);
  EXPECT_EQ(level_schedule(params, 1, sizes[1], 7).iterations, 4u);
  const LevelSchedule fine = level_schedule(params, 2, sizes[0], 7);
  EXPECT_EQ(fine.iterations, 2u);
  EXPECT_EQ(fine.passes, 2u);
  // The first search spans the level's longer side, 100; later ones reach 28, four patch sides of
  // 7.
  EXPECT_EQ(fine.first_radius, 100u);
  EXPECT_EQ(fine.later_radius, 28u);
  // The same extent of 60 gave three levels with 84 rows, so here the 40 rows stop the pyramid. In
  // the next line it is the hole, only two patch sides wide, that stops it.
  EXPECT_EQ(pyramid_sizes(100, 40, 60, 7).size(), 1u);
  EXPECT_EQ(pyramid_sizes(400, 400, 14, 7).size(), 1u);
  // An extent of 97 is one above the default large_hole_extent of 96, and the level is not the
  // coarsest, so the cheap schedule applies.
  const LevelSchedule large = level_schedule(params, 1, {400, 400, 97}, 7);
  EXPECT_EQ(large.iterations, 1u);
  EXPECT_EQ(large.passes, 1u);
  EXPECT_EQ(large.first_radius, 2u);
}

TEST(PatchMatchSteps, CandidatesDistanceAndVote) {
  std::atomic<int> polls{0};
  const auto counting = [&] { return ++polls > 2; };
  CancelLatch latch(counting);
  std::vector<std::uint8_t> flags(4 * 60, 0);
  // With rows of 4, index 5 is (1, 1) and index 161 is (1, 40).
  flags[5] = flags[4 * 40 + 1] = 1;
  const auto list = candidates(flags, 4, 2, latch);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Candidate>{{1, 1}, {1, 40}}));
  EXPECT_EQ(polls, 2);  // rows 0 and 32
  // The hook's third call is the first to return true. The call after this one must get its answer
  // from the latch, without reaching the hook.
  EXPECT_FALSE(candidates(flags, 4, 2, latch));
  EXPECT_FALSE(candidates(flags, 4, 2, latch));
  EXPECT_EQ(polls, 3);  // asked once more, then latched

  // 5 x 3 single channel; patch radius 1.
  std::vector<float> pixels = {0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24};
  std::vector<std::uint8_t> fill(15, 0), target(15, 0), source(15, 0);
  CancelLatch quiet(never);
  PatchContext ctx;
  // The context holds spans, not copies: later writes to fill, target and pixels are seen through
  // ctx, and vote writes its colours into the pixels vector.
  ctx.pixels = pixels;
  ctx.fill_mask = fill;
  ctx.nnf_mask = target;
  ctx.source_ok = source;
  ctx.cancel = &quiet;
  ctx.width = 5;
  ctx.height = 3;
  ctx.channels = 1;
  ctx.patch_radius = 1;
  const float inf = std::numeric_limits<float>::infinity();
  // Samples are 10y + x, so a source one column to the right differs by 1 everywhere and the mean
  // square is 1.
  EXPECT_EQ(patch_distance(ctx, 1, 1, 2, 1, inf), 1.0f);
  EXPECT_EQ(patch_distance(ctx, 0, 0, 3, 1, inf), 169.0f);  // 4 samples inside, each 13 apart
  // Two columns apart, each squared difference is 4. The first window row sums to 12, above 0.1 *
  // 1 * 9 = 0.9, so the comparison ends with infinity.
  EXPECT_EQ(patch_distance(ctx, 1, 1, 3, 1, 0.1f), inf);

  // No finite distance: the hole keeps its colour; a voter at distance 0 sets it.
  fill[7] = 1;
  target[7] = 1;
  auto field = new_field(15);
  auto distances = new_distances(15);
  vote(ctx, field, distances);
  EXPECT_EQ(pixels[7], 12.0f);
  // Pixel 7 is (2, 1) and the only target, so its own patch is the only voter. Its source centre
  // (3, 1) holds 13.
  field[7] = {3, 1};
  distances[7] = 0.0f;
  vote(ctx, field, distances);
  EXPECT_EQ(pixels[7], 13.0f);
}

TEST(PatchMatchInpaint, TrivialAndFailedCases) {
  const Scene s = scene(20, 20, 0, 0, 0, 0);
  const PatchMatchParams params;
  EXPECT_EQ(inpaint_patchmatch(20, 20, 3, s.image, s.mask, params, never).value(), s.image);
  EXPECT_EQ(inpaint_patchmatch(0, 0, 3, {}, {}, params, never).value(), std::vector<float>{});
  // Zero channels is an error here, and so is a height of 19 with buffers made for 20 rows.
  EXPECT_EQ(inpaint_patchmatch(20, 20, 0, s.image, s.mask, params, never).error(),
            InpaintError::Failed);
  EXPECT_EQ(inpaint_patchmatch(20, 19, 3, s.image, s.mask, params, never).error(),
            InpaintError::Failed);

  // 13 x 13: radius 6 passes the size check but its only whole window covers the hole;
  // radius 7 fails the check after one question to the hook.
  const Scene small = scene(13, 13, 3, 3, 4, 4);
  // Radius 6 needs 2 * 6 + 1 = 13 pixels per side, exactly what there is; radius 7 needs 15.
  for (const auto& [radius, expect_more] : {std::pair{6u, true}, std::pair{7u, false}}) {
    int polls = 0;
    // The comma operator counts the call and then returns false, so this hook never stops the run.
    const auto counting = [&] { return ++polls, false; };
    PatchMatchParams p;
    p.patch_radius = radius;
    EXPECT_EQ(inpaint_patchmatch(13, 13, 3, small.image, small.mask, p, counting).error(),
              InpaintError::Failed);
    if (expect_more) {
      EXPECT_GT(polls, 1);
    } else {
      EXPECT_EQ(polls, 1);
    }
  }
  // Every window at level 0 touches the hole.
  const Scene covered = scene(20, 20, 3, 3, 17, 17);
  EXPECT_EQ(inpaint_patchmatch(20, 20, 3, covered.image, covered.mask, params, never).error(),
            InpaintError::Failed);
}

TEST(PatchMatchInpaint, FillsHoleDeterministically) {
  // 160 x 120 is 19,200 pixels, above the 16,384 from which sweep uses the pool, so the thread
  // counts below make a difference to the schedule.
  const Scene s = scene(160, 120, 60, 40, 90, 70);
  const PatchMatchParams params;
  std::vector<float> one, eight;
  tbb::task_arena(1).execute(
      [&] { one = inpaint_patchmatch(s.w, s.h, 3, s.image, s.mask, params, never).value(); });
  tbb::task_arena(8).execute(
      [&] { eight = inpaint_patchmatch(s.w, s.h, 3, s.image, s.mask, params, never).value(); });
  // Exact equality is intended: a tolerance would hide a result that depends on the order of the
  // bands.
  EXPECT_EQ(one, eight);
  const auto [lo, hi] = std::minmax_element(s.image.begin(), s.image.end());
  std::uint64_t changed = 0;
  for (std::uint64_t i = 0; i < s.w * s.h; ++i)
    for (std::uint64_t c = 0; c < 3; ++c) {
      const float v = one[i * 3 + c];
      if (s.mask[i] == 0) {
        ASSERT_EQ(v, s.image[i * 3 + c]) << i;
      } else {
        // A fill is a weighted mean of image samples, so it cannot leave their range except by
        // rounding.
        EXPECT_GE(v, *lo - 1e-4f);
        EXPECT_LE(v, *hi + 1e-4f);
        changed += v != s.image[i * 3 + c];
      }
    }
  EXPECT_GT(changed, 0u);
  PatchMatchParams other = params;
  other.seed = 2;
  EXPECT_NE(inpaint_patchmatch(s.w, s.h, 3, s.image, s.mask, other, never).value(), one);
}

TEST(PatchMatchInpaint, CancelStopsTheRun) {
  // The 8,400 pixels keep every sweep on the calling thread, which helps make the exact poll count
  // below predictable.
  const Scene s = scene(100, 84, 20, 12, 80, 72);
  // Stops at the very first question, soon after it, and well into the run.
  for (int after : {0, 3, 40}) {
    std::atomic<int> polls{0};
    const auto hook = [&] { return ++polls > after; };
    EXPECT_EQ(inpaint_patchmatch(s.w, s.h, 3, s.image, s.mask, {}, hook).error(),
              InpaintError::Cancelled);
    EXPECT_EQ(polls, after + 1);  // never asked again once it said stop
  }
  const auto done = inpaint_patchmatch(s.w, s.h, 3, s.image, s.mask, {}, never);
  ASSERT_TRUE(done);
}

}  // namespace
}  // namespace tovira_develop::inpaint::patchmatch
