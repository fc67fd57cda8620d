// Host sides of the GPU render's support operations: stroke packing, the unwritten count, the
// orientation maps, the stage line, the sample-warp words, the coverage mask and the blur rule.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "sandrel/gpu/blur.h"
#include "sandrel/gpu/noise_step.h"
#include "sandrel/gpu/render.h"
#include "sandrel/gpu/render_checks.h"
#include "sandrel/gpu/sample_warp.h"
#include "sandrel/gpu/support.h"
#include "sandrel/pipeline/optics/coverage.h"
#include "sandrel/raster/blur.h"

namespace {

namespace render = sandrel_gpu::render;
using sandrel_pipeline::masks::PreparedStroke;

// The packed array opens with a 12-word record per stroke, followed by the dabs of all strokes as
// x, y pairs. Two strokes with 3 and 2 dabs take 2 x 12 + 5 x 2 = 34 words.
TEST(StrokePacking, RecordsThenDabs) {
  PreparedStroke a;
  a.dabs = {{10, 20}, {12, 18}, {11, 25}};
  a.radius = 2.0;
  a.hard = 1.0;
  a.flow = 0.5f;
  a.density = 0.75f;
  a.erase = true;
  PreparedStroke empty;
  PreparedStroke b;
  b.dabs = {{1, 2}, {std::nan(""), 4}};
  b.radius = 1.0;
  b.auto_mask = true;
  const std::vector<PreparedStroke> strokes{a, b};
  const auto words = render::pack_stroke_points(strokes, true);
  ASSERT_EQ(words.size(), 34u);
  // Word 0 of a record is the index of the stroke's first dab, counted from the start of the whole
  // array: 24 after two records, then 24 + 3 x 2 = 30.
  EXPECT_EQ(words[0], 24.0f);
  EXPECT_EQ(words[12], 30.0f);
  EXPECT_EQ(words[1], 3.0f);
  EXPECT_EQ(words[6], 1.0f);
  // The box is min x, min y, max x, max y over the dabs, widened by the radius of 2: 10 - 2, 18 -
  // 2, 12 + 2, 25 + 2.
  const std::array<float, 4> box_a{8, 16, 14, 27};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(words[7 + k], box_a[k]) << k;
  // The NaN coordinate is passed over by the box.
  EXPECT_EQ(words[12 + 7], 0.0f);
  EXPECT_EQ(words[12 + 9], 2.0f);
  EXPECT_EQ(words[12 + 11], 1.0f);
  EXPECT_EQ(words[24], 10.0f);
  EXPECT_EQ(words[29], 25.0f);
  EXPECT_EQ(words[30], 1.0f);

  // Erasing off; a stroke without dabs keeps the next offset and boxes nothing.
  const std::vector<PreparedStroke> three{a, empty, b};
  const auto w3 = render::pack_stroke_points(three, false);
  EXPECT_EQ(w3[6], 0.0f);
  // Three records move the dabs to word 36. The first stroke's six words end at 42, and the empty
  // stroke adds none, so it and the last stroke share that offset.
  EXPECT_EQ(w3[12], 42.0f);
  EXPECT_EQ(w3[24], 42.0f);
  // With no dabs the box stays inverted, minimum above maximum, so no point can lie inside it.
  EXPECT_EQ(w3[12 + 7], std::numeric_limits<float>::infinity());
  EXPECT_EQ(w3[12 + 9], -std::numeric_limits<float>::infinity());
}

TEST(UnwrittenCount, CountsAlphaBelow255) {
  std::vector<std::uint8_t> px(4 * 10'000, 255);
  EXPECT_EQ(render::count_unwritten(px, 10'000), 0u);
  // Lowers the alpha of the very last pixel, so a count that stops short of the end would miss it.
  px[4 * 9'999 + 3] = 254;
  EXPECT_EQ(render::count_unwritten(px, 10'000), 1u);
  px[4 * 3 + 3] = 0;
  // Red drops to 0 along with alpha, yet the pixel adds one to the count: only the fourth byte of
  // each pixel is looked at.
  px[4 * 3 + 0] = 0;
  EXPECT_EQ(render::count_unwritten(px, 10'000), 2u);
  EXPECT_EQ(render::count_unwritten(px, 0), 0u);
}

// Applies a map to a w x h grid of pixel numbers.
std::vector<int> apply(const render::OrientMap& m, int w, int h, int ow, int oh) {
  std::vector<int> out;
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      // A map is two rows of three integers that take an output pixel to its source pixel, not the
      // other way round. A source outside the grid becomes -1, which the permutation check then
      // rejects.
      const int sx = m[0] * x + m[1] * y + m[2];
      const int sy = m[3] * x + m[4] * y + m[5];
      out.push_back(sx >= 0 && sx < w && sy >= 0 && sy < h ? sy * w + sx : -1);
    }
  }
  return out;
}

TEST(OrientationMaps, ComposedMapsMatchTheTable) {
  const int W = 4, H = 3;
  // The quarter turn of a 4 x 3 input is 3 x 4; its pixel (0, 0) comes from (0, 2).
  const auto q = render::quarter_turn_map(W, H);
  EXPECT_EQ(q[0] * 0 + q[1] * 0 + q[2], 0);
  EXPECT_EQ(q[3] * 0 + q[4] * 0 + q[5], 2);
  // Indexed by orientation code. Codes 4 to 7 read source x from output y, which swaps the sides.
  // Code 5, for example, takes output (0, 0) from source (0, H - 1) = (0, 2).
  const std::array<render::OrientMap, 8> table{{
      {1, 0, 0, 0, 1, 0},
      {-1, 0, W - 1, 0, 1, 0},
      {-1, 0, W - 1, 0, -1, H - 1},
      {1, 0, 0, 0, -1, H - 1},
      {0, 1, 0, 1, 0, 0},
      {0, 1, 0, -1, 0, H - 1},
      {0, -1, W - 1, -1, 0, H - 1},
      {0, -1, W - 1, 1, 0, 0},
  }};
  for (std::uint8_t c = 0; c < 8; ++c) {
    EXPECT_EQ(render::orientation_map(c, W, H), table[c]) << int(c);
    const bool swap = c >= 4;
    // The output size must swap with the axes: a 4 x 3 input gives 3 x 4 for codes 4 and up. With
    // unswapped sides some lookups would leave the grid.
    const auto px = apply(table[c], W, H, swap ? H : W, swap ? W : H);
    // Every map is a permutation of the source pixels.
    std::vector<int> sorted = px;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < W * H; ++i) EXPECT_EQ(sorted[i], i) << int(c);
  }
}

TEST(StageLine, WholeMegabytesTruncated) {
  // 5,767,168 bytes are exactly 5.5 MiB and print as 5, so sizes are cut and not rounded. The unit
  // is 1,048,576 bytes although the label reads MB.
  EXPECT_EQ(sandrel_gpu::ctx::stage_line("wb/nr", 12.345, 5'767'168, 3'145'728),
            "  gpu wb/nr: 12.3 ms (device buffers: peak 5 MB, now 3 MB)\n");
}

TEST(BlurRule, SigmaToBoxes) {
  struct Case {
    float sigma;
    std::array<std::size_t, 3> radii;
  };
  // Radius r stands for a box 2r + 1 wide. Sigma 2 gives widths 3, 3 and 5, whose variances add up
  // to (8 + 8 + 24) / 12 = 3.3, near the wanted 4. At sigma 0.5 all three radii are 0, which
  // leaves the pixels unchanged.
  for (const Case& c : {Case{0.8f, {0, 0, 1}}, Case{2.0f, {1, 1, 2}}, Case{10.0f, {9, 9, 10}},
                        Case{0.5f, {0, 0, 0}}}) {
    EXPECT_EQ(sandrel_raster::blur::box_radii(c.sigma, 500, 400), c.radii) << c.sigma;
  }
  // Limited by twice the long side.
  EXPECT_EQ(sandrel_raster::blur::box_radii(1000.0f, 10, 4), sandrel_raster::blur::box_radii(20.0f, 10, 4));
  // These four values follow 2r + 1 held between 16 and 128: radius 7 would give 15 and is raised,
  // radius 64 would give 129 and is cut.
  EXPECT_EQ(render::box_rows(7), 16u);
  EXPECT_EQ(render::box_rows(8), 17u);
  EXPECT_EQ(render::box_rows(63), 127u);
  EXPECT_EQ(render::box_rows(64), 128u);
}

TEST(ResampleTable, HeadersThenWeights) {
  const auto table = render::resample_table(10, 4, sandrel_raster::ResampleFilter::Bilinear);
  const auto weights = sandrel_raster::resample::weights(10, 4, sandrel_raster::ResampleFilter::Bilinear);
  // Four outputs with three header words each put the first weight at word 12. Offsets count from
  // the start of the table, not from the end of the headers.
  std::uint32_t off = 12;
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(table[3 * i], weights[i].first);
    EXPECT_EQ(table[3 * i + 1], weights[i].weights.size());
    EXPECT_EQ(table[3 * i + 2], off);
    for (std::size_t k = 0; k < weights[i].weights.size(); ++k) {
      // Weights are stored as float bit patterns in an integer table, so they are compared after a
      // bit cast; a numeric conversion would give other values.
      EXPECT_EQ(std::bit_cast<float>(table[off + k]), weights[i].weights[k]);
    }
    off += static_cast<std::uint32_t>(weights[i].weights.size());
  }
  // The running offset must end exactly at the table's size, which rules out padding or stray
  // words after the last weight.
  EXPECT_EQ(table.size(), off);
}

float f(std::uint32_t w) { return std::bit_cast<float>(w); }

TEST(SampleWarpWords, Layout) {
  using sandrel_pipeline::optics::Warp;
  Warp plain = Warp::identity(400, 300);
  const std::array<double, 6> aff{1, 0, 0, 1, 0.5, 0.25};
  // The words mix integers and float bits. Sizes come first as plain integers, and the affine's
  // fifth value, 0.5, is read back from word 8 through its bits.
  auto p = render::pack_sample_warp(plain, 400, 300, 200, 150, aff, 0.5, 0.5);
  EXPECT_EQ(p[0], 400u);
  EXPECT_EQ(p[3], 150u);
  EXPECT_EQ(f(p[8]), 0.5f);
  EXPECT_EQ(f(p[12]), 400.0f);
  EXPECT_EQ(p[14], 0u);
  // An identity warp must leave the lens and vignette words and the flags at zero.
  for (int k = 29; k <= 50; ++k) EXPECT_EQ(p[k], 0u) << k;
  for (int k = 54; k <= 62; ++k) EXPECT_EQ(p[k], 0u) << k;
  EXPECT_EQ(p[63], 0u);
  EXPECT_EQ(p[64], 0u);

  // A lens with only a vignette; lens_vig without a lens gives no gain.
  Warp v = plain;
  v.lens_vig = 1.0;
  EXPECT_EQ(render::pack_sample_warp(v, 1, 1, 1, 1, aff, 1, 1)[64], 0u);
  v.lens.emplace();
  v.lens->vignette = sandrel_pipeline::optics::EmbeddedVignette{{0.1, 0.2, 0.3, 0.4, 0.5}, {0.5, 0.4}, 0.9};
  p = render::pack_sample_warp(v, 1, 1, 1, 1, aff, 1, 1);
  // The lens is present but carries no distortion, so words 29 to 50 stay zero while word 54 marks
  // the vignette. Its five coefficients fill 55 to 59, the centre 60 and 61, and the last value
  // 62.
  EXPECT_EQ(p[29], 0u);
  for (int k = 30; k <= 50; ++k) EXPECT_EQ(p[k], 0u) << k;
  EXPECT_EQ(p[54], 1u);
  EXPECT_EQ(f(p[59]), 0.5f);
  EXPECT_EQ(f(p[61]), 0.4f);
  EXPECT_EQ(f(p[62]), 0.9f);
  EXPECT_EQ(p[64], 1u);

  // vig_stops alone gives the gain; a NaN perspective entry counts as a perspective.
  Warp s = plain;
  s.vig_stops = 0.5;
  // NaN makes ordered comparisons false, so a test of the form "differs by more than a tolerance"
  // would take this matrix for the identity.
  s.persp.m[4] = std::nan("");
  s.ca = {0.01, 0.0, -0.01};
  p = render::pack_sample_warp(s, 1, 1, 1, 1, aff, 1, 1);
  EXPECT_EQ(p[14], 1u);
  EXPECT_EQ(p[64], 1u);
  EXPECT_EQ(p[63], 1u);
  EXPECT_EQ(f(p[27]), -0.01f);
}

TEST(CoverageMask, MatchesThePixelTest) {
  using sandrel_pipeline::optics::Warp;
  Warp warp = Warp::identity(50, 40);
  warp.k1 = -0.2;
  // Output pixels map to the source shifted so that the left and top edges fall outside.
  const sandrel_develop::Affine affine{1.05, 0.0, 0.0, 1.05, -3.0, -2.5};
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{70, 37}, {64, 16}, {5, 3}}) {
    const std::uint64_t R = render::coverage_row_words(w);
    // The mask starts with a junk pattern, so a word that is never written, or a padding bit left
    // set, shows up as a mismatch.
    std::vector<std::uint32_t> mask(R * h, 0xdeadbeefu);
    render::coverage_mask(mask, w, R, affine, warp);
    std::uint64_t covered = 0;
    for (std::uint64_t y = 0; y < h; ++y) {
      // Runs over whole words, past the image width, because bits beyond the last pixel must be
      // clear. Pixel x sits in word x / 32 at bit x % 32, lowest bit first: x = 40 is bit 8 of
      // word 1.
      for (std::uint64_t x = 0; x < 32 * R; ++x) {
        const bool bit = (mask[y * R + x / 32] >> (x % 32)) & 1u;
        const bool want = x < w && sandrel_pipeline::optics::pixel_coverage(warp, affine, x, y).has_value();
        ASSERT_EQ(bit, want) << w << "x" << h << " at " << x << "," << y;
        covered += bit;
      }
    }
    // Guards against agreement by default: if the mask and the pixel test both refused every
    // pixel, the loop above would still pass.
    EXPECT_GT(covered, 0u);
    if (w > 32) { EXPECT_LT(covered, w * h); }
  }
}

TEST(CoverageMask, HalfAPixelOutsideCounts) {
  using sandrel_pipeline::optics::Warp;
  const Warp warp = Warp::identity(10, 10);
  // Pixel 0's centre maps to x = -0.5 exactly, pixel 1's beyond the far edge by more.
  const sandrel_develop::Affine at_edge{1.0, 0.0, 0.0, 1.0, -1.0, 0.0};
  const sandrel_develop::Affine past{1.0, 0.0, 0.0, 1.0, -1.01, 0.0};
  std::vector<std::uint32_t> mask(1);
  // Centres lie at x + 0.5, so a shift of -1 puts pixel 0 at -0.5, which still counts, and pixels
  // 1 and 2 at 0.5 and 1.5, well inside.
  render::coverage_mask(mask, 3, 1, at_edge, warp);
  EXPECT_EQ(mask[0], 0b111u);
  // The extra 0.01 moves pixel 0 to -0.51 and drops it. The same word is reused, so the call must
  // clear the bit set before and not merely add bits.
  render::coverage_mask(mask, 3, 1, past, warp);
  EXPECT_EQ(mask[0], 0b110u);
}

TEST(JointBudget, SwitchFreeMemoryAndDefault) {
  EXPECT_EQ(render::parse_band_mb("256"), 256u);
  EXPECT_EQ(render::parse_band_mb("+8"), 8u);
  // Only digits with an optional leading plus are accepted. The last string is all digits but
  // exceeds 64 bits, and it is refused instead of wrapping.
  for (const char* bad : {"", "+", "-1", "12MB", " 5", "99999999999999999999"}) {
    EXPECT_FALSE(render::parse_band_mb(bad)) << bad;
  }
  auto b = render::joint_budget("256", 1ull << 33, 0, 1);
  EXPECT_EQ(b.bytes, 256ull << 20);
  EXPECT_EQ(b.mode, "NRV2_GPU_BAND_MB");
  // A switch value that does not parse is passed over, and the budget comes from free memory as if
  // no switch were given. With neither available, the result is a fixed 2 GiB.
  b = render::joint_budget("junk", 1000ull << 20, 24ull << 20, 2);
  EXPECT_EQ(b.bytes, 256ull << 20);
  EXPECT_EQ(b.mode, "free device memory");
  EXPECT_EQ(render::joint_budget(std::nullopt, 100ull << 20, 0, 0).bytes, 0u);
  b = render::joint_budget(std::nullopt, std::nullopt, 5, 3);
  EXPECT_EQ(b.bytes, 2'147'483'648ull);
  EXPECT_EQ(b.mode, "fixed default");
  // 256 MiB over a 3000 x 2000 image: 1,364-row bands.
  EXPECT_EQ(render::band_rows(3000, 2000, 128ull << 20, 256ull << 20), 1364u);
  // Here the third argument decides, not the huge budget: at 12 bytes a pixel a row takes 36,000
  // bytes, and 1 MiB holds 29 of them.
  EXPECT_EQ(render::band_rows(3000, 2000, 1ull << 20, 1ull << 40), 29u);
  const std::vector<tovira_develop::nrc_joint::Pass> schedule{{1, 0.25f}, {2, 0.25f}, {4, 0.1f}};
  // The steps 1, 2 and 4 add up to 7 and count twice, once for each side of the 2 x 7 term. An
  // empty schedule keeps only the 10.
  EXPECT_EQ(render::joint_halo(schedule), 10u + 2u * 7u + 4u);
  EXPECT_EQ(render::joint_halo({}), 10u);
}

TEST(RenderChecks, SizesBandsAndWrittenMarks) {
  // Sizes count 12 bytes a pixel and round up to whole MiB: 400 x 300 needs 1.37 MiB and is
  // reported as 2.
  EXPECT_EQ(render::output_size_refusal(20000, 20000, 2048ull << 20),
            "20000×20000 needs 4578 MiB buffers, over the device's 2048 MiB storage-buffer limit");
  EXPECT_EQ(render::output_size_refusal(20000, 20000, 128ull << 20),
            "20000×20000 needs 4578 MiB buffers, over the device's 128 MiB storage-buffer limit");
  EXPECT_EQ(render::output_size_refusal(400, 300, 1ull << 20),
            "400×300 needs 2 MiB buffers, over the device's 1 MiB storage-buffer limit");
  EXPECT_FALSE(render::output_size_refusal(3000, 2000, 128ull << 20));
  EXPECT_EQ(render::output_size_refusal(1ull << 32, 1ull << 32, UINT64_MAX), "4294967296×4294967296 output is too large");
  // The pixel count fits in 64 bits here, but twelve times it passes 2^64 by 8, so the byte size
  // must be checked for overflow as well.
  EXPECT_EQ(render::output_size_refusal(1'537'228'672'809'129'302ull, 1, UINT64_MAX),
            "1537228672809129302×1 output is too large");
  // 4,194,304 pixels over 5,000 columns give 838 rows, cut to 832, a multiple of 16. At 300,000
  // columns only 13 would fit, so the minimum of 16 applies; width 0 counts as 1 and avoids a
  // division by zero.
  EXPECT_EQ(render::finish_band_rows(5000), 832u);
  EXPECT_EQ(render::finish_band_rows(300'000), 16u);
  EXPECT_EQ(render::finish_band_rows(0), 4'194'304u);
  // The top bit of each word is the written mark. It is the float's sign bit, so the scheme relies
  // on stored values not being negative.
  std::vector<std::uint32_t> words(3 * 4, 0x8000'0000u);
  words[3 * 2 + 1] = 0x3f80'0000u;  // 1.0 without its mark
  words[3] = 0x8000'0000u | 0x3f00'0000u;
  // Counting also strips the marks in place, so the words hold plain floats afterwards; a second
  // call would find no marks left.
  EXPECT_EQ(render::take_written_marks(words), 1u);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[3], 0x3f00'0000u);
  EXPECT_EQ(words[7], 0x3f80'0000u);
  EXPECT_EQ(render::unwritten_message(1, 64), "the GPU returned an incomplete image (1 of 64 pixels unwritten)");
}

}  // namespace

namespace {

TEST(GpuRenderCacheEntries, TwoNewestPerPlanKeyAndSource) {
  namespace r = sandrel_gpu::render;
  r::GpuRenderCache cache;
  const int a = 0, b = 0;
  // The second key differs from the first only in its address, the third only in its last field,
  // so each part is shown to matter alone.
  const r::SourceKey one{&a, 10, 10, 7}, other{&b, 10, 10, 7}, changed{&a, 10, 10, 8};
  const auto entry = [](std::uint64_t key, r::SourceKey image, std::uint64_t wb) {
    r::GpuRenderCacheEntry e;
    e.plan_key = key;
    e.image = image;
    e.wb_key = wb;
    return e;
  };
  cache.store(entry(1, one, 10));
  cache.store(entry(1, one, 11));  // the same key and source: replaced
  EXPECT_EQ(cache.prepared_count(), 1u);
  EXPECT_EQ(cache.lookup(1, one)->wb_key, 11u);
  EXPECT_FALSE(cache.lookup(1, other));    // another image at the same address key
  EXPECT_FALSE(cache.lookup(1, changed));  // the same address with other pixels
  cache.store(entry(2, one, 20));
  cache.store(entry(1, other, 30));
  EXPECT_EQ(cache.prepared_count(), 2u);  // the oldest went
  EXPECT_FALSE(cache.lookup(1, one));
  EXPECT_EQ(cache.lookup(2, one)->wb_key, 20u);
  EXPECT_EQ(cache.lookup(1, other)->wb_key, 30u);
  // Storing prepared entries does not register a source: the two are kept separately, and clear
  // must empty both.
  EXPECT_FALSE(cache.source(one));
  cache.keep_source(one, std::make_shared<sandrel_gpu::ctx::DeviceBuffer>());
  EXPECT_TRUE(cache.source(one));
  EXPECT_FALSE(cache.source(changed));
  cache.clear();
  EXPECT_EQ(cache.prepared_count(), 0u);
  EXPECT_FALSE(cache.source(one));
}

}  // namespace
