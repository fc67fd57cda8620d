#include "tovira/develop/sensor/highlight.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <vector>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/fminmax.h"
#include "tovira/develop/sensor/highlight_internal.h"

namespace {

namespace hl = tovira_develop::sensor::highlight;
using sandrel_raster::Rgb32f;

// A smooth coloured scene with a bright blob whose channels clip at different levels.
Rgb32f blob_scene(std::size_t w, std::size_t h, float peak) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - 0.5f * static_cast<float>(w);
      const float dy = static_cast<float>(y) - 0.4f * static_cast<float>(h);
      const float b = peak * std::exp(-(dx * dx + dy * dy) / 120.0f);
      float* p = img.data.data() + 3 * (y * w + x);
      p[0] = 0.1f + 0.9f * b;
      p[1] = 0.1f + 0.7f * b;
      p[2] = 0.1f + 0.5f * b;
    }
  }
  return img;
}

const std::array<float, 3> kWb = {2.0f, 1.0f, 1.5f};

// The edge damping's share at each inner cell of a row is 1 - smoothstep of its larger step to
// the 3 x 3 neighbourhood's extremes, bit for bit as base::fmin, base::fmax and smoothstep give
// it one cell at a time: for rows of every length around the kernel's step, and for cells that
// meet zeros of both signs, infinities, NaN and negative values.
TEST(Highlight, EdgeKeepRowIsTheShareOfEveryInnerCell) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{1.0f,  1.05f, 1.2f, 0.9f,  1e-6f, 0.0f, -0.0f, nan, inf,
                                  -2.0f, 1.3f,  3.0f, 0.75f, 1.11f, 1.0f, 1.0f,  2.0f};
  const auto share = [](const float* rows[3], std::size_t x) {
    const float i = rows[1][x];
    float lo = i, hi = i;
    for (int r = 0; r < 3; ++r)
      for (std::size_t xx = x - 1; xx <= x + 1; ++xx) {
        lo = base::fmin(lo, rows[r][xx]);
        hi = base::fmax(hi, rows[r][xx]);
      }
    const float m = base::fmax(i / lo, hi / i);
    return 1.0f - hl::smoothstep((m - 1.1095694f) / (1.319508f - 1.1095694f));
  };
  for (std::size_t n = 1; n <= 40; ++n) {
    std::vector<float> lum(3 * n);
    for (std::size_t i = 0; i < lum.size(); ++i) lum[i] = values[(i * 5 + n) % values.size()];
    const float* rows[3] = {lum.data(), lum.data() + n, lum.data() + 2 * n};
    std::vector<float> keep(n, -7.0f);
    hl::edge_keep_row(rows[0], rows[1], rows[2], n, keep.data());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(keep[0]), std::bit_cast<std::uint32_t>(-7.0f)) << n;
    for (std::size_t x = 1; x + 1 < n; ++x)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(keep[x]), std::bit_cast<std::uint32_t>(share(rows, x)))
          << "length " << n << " at " << x;
    if (n > 1) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(keep[n - 1]), std::bit_cast<std::uint32_t>(-7.0f)) << n;
    }
  }
}

// A row's pixel terms are each pixel's own, bit for bit, for rows of every length around the
// kernel's step, pixels flagged and not, and channels at zeros of both signs, infinities, NaN,
// negative values and around the quarter of the clip level.
TEST(Highlight, PixelTermsAreEachPixelsOwn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float clip = 0.8f;
  const std::vector<float> values{0.5f,  0.21f, 0.19f, 0.0f, -0.0f, nan,  inf,   -inf, -0.3f,
                                  0.79f, 0.8f,  1.7f,  1e-6f, 0.2f, 0.35f, 0.48f, 1e-30f};
  const float k0 = 0.3f, k1 = 0.6f, k2 = 0.1f;
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::size_t n = 1; n <= 40; ++n) {
    std::vector<float> p(3 * n);
    std::vector<std::uint8_t> flag(n);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = values[(i * 7 + n) % values.size()];
    for (std::size_t i = 0; i < n; ++i) flag[i] = (i + n) % 5 == 0 ? 1 : 0;
    std::vector<float> out(4 * n, -7.0f);
    hl::pixel_terms(p.data(), flag.data(), n, k0, k1, k2, clip, out.data(), out.data() + n,
                    out.data() + 2 * n, out.data() + 3 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const float r = p[3 * i], g = p[3 * i + 1], b = p[3 * i + 2];
      const float wr = base::fmax(k0 * r, 0.0f), wb = base::fmax(k2 * b, 0.0f);
      const float l = base::fmax(k1 * g, 0.0f) + wr + wb;
      const float m = base::fmax(base::fmax(r, g), b);
      const bool lit = flag[i] == 0 && m > 0.25f * clip && l > 0.0001f;
      const float q = hl::smoothstep((m / clip - 0.25f) / (0.6f - 0.25f)) / l;
      const float want[4] = {l, lit ? wr * q : 0.0f, lit ? wb * q : 0.0f, lit ? q * l : 0.0f};
      for (std::size_t k = 0; k < 4; ++k)
        EXPECT_EQ(bits(out[k * n + i]), bits(want[k])) << "length " << n << " pixel " << i << " term " << k;
    }
  }
}

// A row's flags and its pixels in the grid's range are each pixel's own: threshold_flags or, where
// the map has a byte, map_flags, and the largest channel over the clip level in [0.85, 1), for
// rows of every length around the kernels' steps (AVX-512 included), with and without a map,
// and channels at zeros of both signs, infinities, NaN, negative values and around the clip
// level and its edges of the range.
TEST(Highlight, RowFlagsAndBrightPixelsAreEachPixelsOwn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float clip = 0.8f;
  const std::vector<float> values{0.5f, 0.68f, 0.0f,        -0.0f,       nan,        0.8f,
                                  inf,  -inf,  0.79999995f, 0.68000001f, 0.6799999f, 1.7f,
                                  0.7f, -0.3f, 0.2f,        0.81f,       0.75f};
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<float> p(3 * n);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = values[(i * 7 + n) % values.size()];
    // A map with a byte at every third pixel, and a sparse one, as real maps are, whose bytes
    // stand alone at shifting places in runs of zeros longer than the skipped blocks.
    std::vector<std::uint8_t> dense(n), sparse(n);
    for (std::size_t i = 0; i < n; ++i) {
      dense[i] = (i + n) % 3 == 0 ? static_cast<std::uint8_t>((i * 37 + n) % 256) : 0;
      sparse[i] = (i * 13 + n) % 41 == 0 ? static_cast<std::uint8_t>((i * 59 + n) % 255 + 1) : 0;
    }
    for (const std::vector<std::uint8_t>* map : {static_cast<std::vector<std::uint8_t>*>(nullptr),
                                                 &dense, &sparse}) {
      std::vector<std::uint8_t> any(n, 7);
      hl::flag_row(p.data(), n, clip, map ? map->data() : nullptr, any.data());
      for (std::size_t i = 0; i < n; ++i) {
        const hl::PixelFlags f = map ? hl::map_flags(p.data() + 3 * i, clip, (*map)[i])
                                     : hl::threshold_flags(p.data() + 3 * i, clip);
        EXPECT_EQ(any[i], f.any() ? 1 : 0)
            << "length " << n << " pixel " << i << " map " << (map == &dense   ? "dense"
                                                              : map == &sparse ? "sparse"
                                                                               : "none");
      }
    }
    std::vector<std::uint8_t> bright(n, 7);
    hl::bright_row(p.data(), n, clip, bright.data());
    for (std::size_t i = 0; i < n; ++i) {
      const float m = base::fmax(base::fmax(p[3 * i], p[3 * i + 1]), p[3 * i + 2]) / clip;
      EXPECT_EQ(bright[i], m >= 0.85f && m < 1.0f ? 1 : 0) << "length " << n << " pixel " << i;
    }
  }
}

// The chroma measure's one pass over a row gives flag_row's flags, pixel_terms' terms from them
// and bright_row's presence, bit for bit, for rows of every length around the kernel's step
// (AVX-512 included), without a map, with a byte at every third pixel and with a sparse one, and
// channels at zeros of both signs, infinities, NaN, negative values and around the clip level,
// the quarter of it and the edges of the bright range.
TEST(Highlight, MeasureRowIsTheFlagsTermsAndBrightPixelsOfTheRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float clip = 0.8f;
  const std::vector<float> values{0.5f,  0.68f, 0.0f,  -0.0f, nan,   0.8f, inf,         -inf,
                                  0.21f, 0.19f, 1.7f,  0.7f,  -0.3f, 1e-6f, 0.79999995f, 0.6799999f,
                                  0.2f,  0.35f, 0.48f, 1e-30f, 0.75f};
  const float k0 = 0.3f, k1 = 0.6f, k2 = 0.1f;
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (std::size_t n = 1; n <= 70; ++n) {
    for (const int kind : {0, 1, 2}) {
      std::vector<float> p(3 * n);
      for (std::size_t i = 0; i < p.size(); ++i) p[i] = values[(i * 7 + n + kind) % values.size()];
      // Rows of low values without a flag or a bright pixel too, so that each bit of the result
      // is seen clear as well as set.
      if ((n + kind) % 4 == 0)
        for (float& v : p) v = 0.1f;
      std::vector<std::uint8_t> map(n, 0);
      for (std::size_t i = 0; i < n; ++i) {
        if (kind == 1 && (i + n) % 3 == 0) map[i] = static_cast<std::uint8_t>((i * 37 + n) % 256);
        if (kind == 2 && (i * 13 + n) % 41 == 0) map[i] = static_cast<std::uint8_t>((i * 59 + n) % 255 + 1);
      }
      const std::uint8_t* m = kind == 0 ? nullptr : map.data();
      std::vector<std::uint8_t> flag(n, 7), want_flag(n, 7), bright(n, 7);
      std::vector<float> out(4 * n, -7.0f), want(4 * n, -7.0f);
      const unsigned found = hl::measure_row(p.data(), m, n, k0, k1, k2, clip, flag.data(), out.data(),
                                             out.data() + n, out.data() + 2 * n, out.data() + 3 * n);
      hl::flag_row(p.data(), n, clip, m, want_flag.data());
      hl::pixel_terms(p.data(), want_flag.data(), n, k0, k1, k2, clip, want.data(), want.data() + n,
                      want.data() + 2 * n, want.data() + 3 * n);
      hl::bright_row(p.data(), n, clip, bright.data());
      EXPECT_EQ(flag, want_flag) << "length " << n << " map " << kind;
      for (std::size_t i = 0; i < 4 * n; ++i)
        EXPECT_EQ(bits(out[i]), bits(want[i])) << "length " << n << " map " << kind << " value " << i;
      const bool any_flag = std::find(want_flag.begin(), want_flag.end(), 1) != want_flag.end();
      const bool any_bright = std::find(bright.begin(), bright.end(), 1) != bright.end();
      EXPECT_EQ(found, (any_flag ? 1u : 0u) | (any_bright ? 2u : 0u)) << "length " << n << " map " << kind;
    }
  }
}

// A row of cells' sums are each cell's own, bit for bit: its pixels' terms added from 0 row by
// row, left then right, over the pixel count, for one and two pixel rows, rows of every cell
// count around the kernel's step, and terms with zeros of both signs, NaN and infinities.
TEST(Highlight, CellSumsAreEachCellsOwn) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> values{0.5f, -0.0f, 0.0f, 1e-7f, 0.25f, nan, inf, 3.0f, 1e-30f,
                                  0.125f, 7.5f, -0.0f, 2e-6f};
  const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
  for (const std::size_t rows : {1u, 2u})
    for (std::size_t cells = 1; cells <= 30; ++cells) {
      const std::size_t w = 2 * cells + cells % 2;  // odd widths too: the cells read 2 cells
      std::vector<float> terms(4 * rows * w);
      for (std::size_t i = 0; i < terms.size(); ++i) terms[i] = values[(i * 3 + cells) % values.size()];
      std::vector<float> chroma(3 * cells, -7.0f), lum(cells, -7.0f);
      hl::cell_sums(terms.data(), w, rows, cells, chroma.data(), lum.data());
      const float fn = static_cast<float>(2 * rows);
      for (std::size_t cx = 0; cx < cells; ++cx) {
        float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (std::size_t r = 0; r < rows; ++r)
          for (std::size_t x = 2 * cx; x < 2 * cx + 2; ++x)
            for (std::size_t k = 0; k < 4; ++k) s[k] += terms[4 * r * w + k * w + x];
        EXPECT_EQ(bits(lum[cx]), bits(base::fmax(s[0] / fn, 0.000001f))) << rows << " rows, cell " << cx << " of " << cells;
        for (std::size_t k = 0; k < 3; ++k)
          EXPECT_EQ(bits(chroma[3 * cx + k]), bits(s[k + 1] / fn)) << rows << " rows, cell " << cx << " of " << cells << " value " << k;
      }
    }
}

TEST(Highlight, NothingClippedLeavesTheImageAlone) {
  const Rgb32f before = blob_scene(40, 30, 0.95f);  // peaks at 0.955, below 0.99
  Rgb32f a = before, b = before;
  hl::reconstruct(a, kWb, 0.99f, kWb);
  hl::reconstruct_masked(b, kWb, 0.99f, kWb, std::vector<std::uint8_t>(40 * 30, 0));
  EXPECT_EQ(a, before);
  EXPECT_EQ(b, before);
  Rgb32f empty;
  hl::reconstruct(empty, kWb, 0.99f, kWb);
  EXPECT_TRUE(empty.data.empty());
}

TEST(Highlight, ClippedChannelsNeverDropAndOthersStay) {
  for (float peak : {1.3f, 3.0f}) {
    const Rgb32f before = blob_scene(64, 48, peak);
    Rgb32f after = before;
    hl::reconstruct(after, kWb, 0.99f, kWb);
    EXPECT_NE(after, before);
    for (std::size_t i = 0; i < 64 * 48; ++i) {
      const float* o = before.data.data() + 3 * i;
      const float* n = after.data.data() + 3 * i;
      const bool any = o[0] >= 0.99f || o[1] >= 0.99f || o[2] >= 0.99f;
      for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(std::isfinite(n[c]));
        if (!any) {
          ASSERT_EQ(n[c], o[c]);
        }
        if (o[c] >= 0.99f) {
          ASSERT_GE(n[c], o[c]) << i << " " << c;
        }
      }
    }
  }
}

TEST(Highlight, ShortMapAndBadBalanceFallBack) {
  const Rgb32f before = blob_scene(33, 21, 1.6f);
  Rgb32f plain = before, masked = before;
  hl::reconstruct(plain, kWb, 0.99f, kWb);
  hl::reconstruct_masked(masked, kWb, 0.99f, kWb, std::vector<std::uint8_t>(33 * 21 - 1, 0x48));
  EXPECT_EQ(masked, plain);
  Rgb32f unit = before, far = before, low = before;
  hl::reconstruct(unit, kWb, 0.99f, {1.0f, 1.0f, 1.0f});
  hl::reconstruct(far, kWb, 0.99f, {20.0f, 1.0f, 1.0f});
  hl::reconstruct(low, kWb, 0.99f, {1.0f, 0.05f, 1.0f});
  EXPECT_EQ(far, unit);
  EXPECT_EQ(low, unit);
}

TEST(Highlight, AllThreeClippedBecomesGrey) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * 36, 0.5f), 6, 6};
  float* p = img.data.data() + 3 * (2 * 6 + 3);
  p[0] = 1.2f, p[1] = 1.1f, p[2] = 1.05f;
  hl::reconstruct(img, kWb, 0.99f, kWb);
  // v = max(2.4, 1.1, 1.575, Lclip 1.98) = 2.4; X = v * f; divided by K.
  EXPECT_FLOAT_EQ(p[0], 2.4f);
  EXPECT_FLOAT_EQ(p[1], 2.4f);
  EXPECT_FLOAT_EQ(p[2], 2.4f);
  // A fully clipped image: every pixel the grey of its largest weighted channel.
  Rgb32f full{sandrel_raster::FloatBuffer(3 * 20 * 9, 0.0f), 20, 9};
  for (std::size_t i = 0; i < 20 * 9; ++i) {
    full.data[3 * i] = 1.0f + 0.01f * static_cast<float>(i % 7);
    full.data[3 * i + 1] = 1.3f;
    full.data[3 * i + 2] = 1.1f;
  }
  const Rgb32f before = full;
  hl::reconstruct(full, kWb, 0.99f, kWb);
  for (std::size_t i = 0; i < 20 * 9; ++i) {
    const float v = std::max({2.0f * before.data[3 * i], 1.3f, 1.5f * 1.1f});
    for (int c = 0; c < 3; ++c) ASSERT_FLOAT_EQ(full.data[3 * i + c], v) << i;
  }
}

TEST(Highlight, MapFlags) {
  const float below[3] = {0.5f, 0.6f, 0.4f};
  // A green pixel with red and green clipped nearby: red and blue need rebuilding.
  hl::PixelFlags f = hl::map_flags(below, 0.99f, 0x08 | 0x10 | (2 << 6));
  EXPECT_EQ(f.need, (std::array<std::uint8_t, 3>{1, 0, 1}));
  EXPECT_EQ(f.clipped, (std::array<std::uint8_t, 3>{0, 0, 0}));
  // Only its own colour nearby, nothing clipped: the other two.
  f = hl::map_flags(below, 0.99f, 0x10 | (2 << 6));
  EXPECT_EQ(f.need, (std::array<std::uint8_t, 3>{1, 0, 1}));
  // ... with a channel clipped: only that one.
  const float red_hot[3] = {1.0f, 0.6f, 0.4f};
  f = hl::map_flags(red_hot, 0.99f, 0x10 | (2 << 6));
  EXPECT_EQ(f.need, (std::array<std::uint8_t, 3>{1, 0, 0}));
  // The own-sample bit of the map counts as clipped; the bilinear form has no colour bits.
  f = hl::map_flags(below, 0.99f, 0x04);
  EXPECT_EQ(f.clipped, (std::array<std::uint8_t, 3>{0, 0, 1}));
  f = hl::map_flags(below, 0.99f, 0x08 | 0x20);
  EXPECT_EQ(f.need, (std::array<std::uint8_t, 3>{1, 0, 1}));
}

TEST(Highlight, OvershootPullsLargeLiftsTowardsGrey) {
  hl::Fields fields;
  fields.k_weights = {1, 1, 1};
  fields.clip = 1.0f;
  fields.balance = {1, 1, 1};
  fields.balance_sum = 3.0f;
  fields.ceiling = 1.0f;
  const float v[3] = {1.0f, 0.5f, 0.5f};  // red clipped, the others at half the clip level
  const hl::Vec3 p = {1.0f, 0.5f, 0.5f};
  const hl::PixelFlags flags = hl::threshold_flags(v, 1.0f);
  // Red lifted 8 times: o = 3, h_u = 1, psi = 0.75, lambda = 0.5. Saturated result: kappa 0.5.
  hl::Vec3 x = {8.0f, 0.5f, 0.5f};
  hl::overshoot(x, v, p, flags, fields);
  // n = 3, T = 3 + 0.5 (1 - 3) = 2, X + 0.5 (2 - X).
  EXPECT_FLOAT_EQ(x[0], 5.0f);
  EXPECT_FLOAT_EQ(x[1], 1.25f);
  // A result of low saturation: kappa 1, X = T f.
  x = {8.0f, 7.0f, 7.0f};
  hl::overshoot(x, v, p, flags, fields);
  const float n = 22.0f / 3.0f, t = n + 0.5f * (1.0f - n);
  EXPECT_FLOAT_EQ(x[0], t);
  EXPECT_FLOAT_EQ(x[2], t);
}

TEST(Highlight, OnePixelImageUsesTheNeutralChroma) {
  Rgb32f img{{0.9f, 1.0f, 0.9f}, 1, 1};
  const std::array<float, 3> k = {1, 1, 1}, f = {0.5f, 1.0f, 0.5f};
  hl::reconstruct(img, k, 0.99f, f);
  // No chroma and no grid: the neutral candidate, then the overshoot control.
  hl::Fields fields;
  fields.k_weights = k;
  fields.clip = 0.99f;
  fields.balance = f;
  fields.balance_sum = 2.0f;
  fields.neutral = {0.25f, 0.5f, 0.25f};
  fields.ceiling = 0.99f;
  const float v[3] = {0.9f, 1.0f, 0.9f};
  const hl::PixelFlags flags = hl::threshold_flags(v, 0.99f);
  auto x = *hl::candidate(v, {0.9f, 1.0f, 0.9f}, flags, fields.neutral, 0.99f, 0.99f);
  EXPECT_FLOAT_EQ(x[1], 1.8f);  // green lifted to the mean of the kept channels
  hl::overshoot(x, v, {0.9f, 1.0f, 0.9f}, flags, fields);
  EXPECT_FLOAT_EQ(img.data[0], x[0]);
  EXPECT_FLOAT_EQ(img.data[1], x[1]);
  EXPECT_FLOAT_EQ(img.data[2], x[2]);
}

// A map's own-colour bit flags its pixel though no value reaches the clip level, whichever of the
// three bits it is and wherever the pixel lies: that pixel is rebuilt, every other left as it was.
TEST(Highlight, AMapsOwnBitAloneStartsTheRebuild) {
  const Rgb32f before = blob_scene(40, 30, 0.95f);  // peaks at 0.955, below 0.99
  for (const auto& [bit, x, y] : {std::tuple{0x01, 20, 15}, std::tuple{0x02, 0, 0}, std::tuple{0x04, 39, 29}}) {
    std::vector<std::uint8_t> map(40 * 30, 0);
    const std::size_t at = static_cast<std::size_t>(y * 40 + x);
    map[at] = static_cast<std::uint8_t>(bit);
    Rgb32f img = before;
    hl::reconstruct_masked(img, kWb, 0.99f, kWb, map);
    for (std::size_t i = 0; i < map.size(); ++i) {
      const bool same = std::equal(img.data.begin() + 3 * i, img.data.begin() + 3 * i + 3,
                                   before.data.begin() + 3 * i);
      EXPECT_EQ(same, i != at) << "bit " << bit << " at " << x << "," << y << ", pixel " << i;
    }
  }
}

TEST(Highlight, MaskedRepairKeepsItsChoiceWithinBounds) {
  // A map that marks a ring of suspects around the blob: the result is finite and never darker
  // than 0.8 times the threshold-only repair in Rec.709 luma at the suspect pixels.
  const Rgb32f before = blob_scene(48, 40, 1.4f);
  std::vector<std::uint8_t> map(48 * 40, 0);
  for (std::size_t i = 0; i < map.size(); ++i) {
    const float* p = before.data.data() + 3 * i;
    if (p[0] >= 0.7f && p[0] < 0.99f) map[i] = 0x08 | (2 << 6);
  }
  Rgb32f masked = before, plain = before;
  hl::reconstruct_masked(masked, kWb, 0.99f, kWb, map);
  hl::reconstruct(plain, kWb, 0.99f, kWb);
  EXPECT_NE(masked, plain);
  for (std::size_t i = 0; i < map.size(); ++i) {
    const float* m = masked.data.data() + 3 * i;
    const float* q = plain.data.data() + 3 * i;
    for (int c = 0; c < 3; ++c) ASSERT_TRUE(std::isfinite(m[c]));
    if (map[i] == 0) continue;
    const auto luma = [](const float* x) {
      return 0.2126f * 2.0f * x[0] + 0.7152f * x[1] + 0.0722f * 1.5f * x[2];
    };
    EXPECT_GE(luma(m), 0.8f * luma(q) * 0.999f) << i;
  }
}

}  // namespace

namespace {

std::uint64_t fnv1a(const Rgb32f& img) {
  std::uint64_t h = 1469598103934665603ull;
  for (const float v : img.data) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 1099511628211ull;
  }
  return h;
}

// A frame lit by Gaussian blobs over a dim colour.
struct Blob {
  float cx, cy, peak, spread;
};

Rgb32f blob_scene(std::size_t w, std::size_t h, std::initializer_list<Blob> blobs) {
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float b = 0.0f;
      for (const Blob& blob : blobs) {
        const float dx = static_cast<float>(x) - blob.cx, dy = static_cast<float>(y) - blob.cy;
        b += blob.peak * std::exp(-(dx * dx + dy * dy) / blob.spread);
      }
      float* p = img.data.data() + 3 * (y * w + x);
      p[0] = 0.08f + 0.9f * b;
      p[1] = 0.1f + 0.75f * b;
      p[2] = 0.12f + 0.6f * b;
    }
  return img;
}

// Two blobs on a wide frame, a wide one just clipping, with a ring of pixels in the bright
// colour's range around the clipped ones, and a small one whose peak only reaches that range,
// with rows that hold neither between and around them; the map suspects the green of the pixels
// close below the clip level (with it the bright colour changes the rebuild's bits).
Rgb32f two_blob_scene() {
  return blob_scene(301, 97, {{60.0f, 24.0f, 1.05f, 900.0f}, {230.0f, 75.0f, 1.0f, 90.0f}});
}

// Small clipped blobs a few pixels from the first and the last columns of a frame of odd width.
Rgb32f edge_blob_scene() {
  return blob_scene(121, 40, {{4.0f, 10.0f, 1.05f, 60.0f}, {117.0f, 29.0f, 1.05f, 60.0f}});
}

// Clipped blobs in two corners and two far apart along the same rows, each with pixels in the
// bright colour's range around it, on a frame of odd size: the coarse levels of both pyramids are
// read at cells of several separate places, and rows whose clipped cells lie far apart.
Rgb32f scattered_blob_scene() {
  return blob_scene(333, 131, {{3.0f, 2.0f, 1.1f, 80.0f},
                               {330.0f, 128.0f, 1.08f, 120.0f},
                               {40.0f, 60.0f, 1.04f, 400.0f},
                               {250.0f, 63.0f, 1.2f, 60.0f}});
}

// Hard-edged clipped patches on a darker ground: no pixel's largest channel lies in the grid's
// range below the clip level.
Rgb32f patch_scene() {
  const std::size_t w = 70, h = 50;
  Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      float* p = img.data.data() + 3 * (y * w + x);
      const float v = 0.02f * static_cast<float>((x * 7 + y * 3) % 11);
      p[0] = 0.30f + v, p[1] = 0.45f + v, p[2] = 0.25f + v;
      if (x >= 10 && x < 25 && y >= 8 && y < 20) p[0] = 1.5f, p[1] = 0.7f + v, p[2] = 0.5f;
      if (x >= 40 && x < 62 && y >= 30 && y < 44) p[0] = 0.6f, p[1] = 1.4f, p[2] = 0.45f + v;
    }
  return img;
}

// The rebuild's bits on scenes whose clipped and bright pixels fill only some rows (or no pixel
// is bright), pinned from the rebuild that read every row in each of its steps.
TEST(Highlight, RebuildKeepsItsBitsWhereOnlySomeRowsHoldClippedOrBrightPixels) {
  struct Case {
    const char* name;
    Rgb32f image;
    bool masked;
    std::uint64_t hash;
  };
  const Rgb32f two = two_blob_scene();
  const Case cases[] = {
      {"blob", blob_scene(64, 48, 1.3f), false, 17201673210930667926ull},
      {"blob, map", blob_scene(64, 48, 1.3f), true, 14179784169320970588ull},
      {"two blobs", two, false, 791154768684774040ull},
      {"two blobs, map", two, true, 7708416913945639178ull},
      {"blobs on the edges", edge_blob_scene(), false, 2884975737799826364ull},
      {"scattered blobs", scattered_blob_scene(), false, 3235238918824664892ull},
      {"scattered blobs, map", scattered_blob_scene(), true, 14302139959932636882ull},
      {"patches, none bright", patch_scene(), false, 9505476933782696338ull},
  };
  for (const Case& c : cases) {
    Rgb32f img = c.image;
    if (c.masked) {
      std::vector<std::uint8_t> map(img.width * img.height, 0);
      for (std::size_t i = 0; i < map.size(); ++i)
        if (img.data[3 * i] >= 0.9f && img.data[3 * i] < 0.99f) map[i] = 0x10;
      hl::reconstruct_masked(img, kWb, 0.99f, kWb, map);
    } else {
      hl::reconstruct(img, kWb, 0.99f, kWb);
    }
    EXPECT_NE(img, c.image) << c.name;
    EXPECT_EQ(fnv1a(img), c.hash) << c.name;
  }
}

TEST(Highlight, DarkerMaskedRepairGivesWayToTheThresholdOne) {
  hl::Fields fields;
  fields.k_weights = {1, 1, 1};
  fields.clip = 0.99f;
  fields.balance = {1, 1, 1};
  fields.balance_sum = 3.0f;
  fields.neutral = {1.0f / 3, 1.0f / 3, 1.0f / 3};
  fields.ceiling = 0.99f;
  fields.chroma = {{0.45f, 0.45f, 1.0f}, 1, 1};  // confident, strongly magenta chroma
  // The bright colour shares it: without that the chroma's contradiction of the kept green and
  // blue would leave it untrusted.
  fields.grid = hl::Level{{0.45f, 0.1f, 0.45f, 1.0f}, 1, 1};
  // Red clipped; the map also suspects green. Rebuilding green from the chroma would darken the
  // pixel to about 2/3 of the red-only repair, so the red-only repair wins.
  Rgb32f masked{{1.2f, 0.5f, 0.3f}, 1, 1};
  Rgb32f plain = masked;
  hl::repair_rows(masked, fields, std::vector<std::uint8_t>{0x10});
  hl::repair_rows(plain, fields, {});
  EXPECT_EQ(masked, plain);
  EXPECT_EQ(masked.data[1], 0.5f);
  EXPECT_GT(masked.data[0], 1.2f);
}

}  // namespace

namespace {

// A large hard-edged neutral patch (white-balanced 1.05) whose green clipped at the sensor's 1.0
// while red and blue stay far below the clip level, in a bluish surround bright enough to guide
// the rebuild but with nothing near the clip level, so there is no bright colour. The guide's
// colour contradicts the patch's equal red and blue by 1.25 stops and must not be trusted.
// How far the guide's trust reaches grows with the frame's long side (an eighth of it, rounded up
// to a power of two), so whether a patch's centre sees a contradicting guide depends on the
// frame's size; here the surround fills the frame, the guide reaches every patch, and a 6000 px
// long side gives the guide the levels of a 6000 x 4000 frame at a tenth of its memory.
TEST(Highlight, GreenOnlyClippedPatchStaysNeutralWithoutABrightColour) {
  const std::array<float, 3> wb = {2.2f, 1.0f, 1.8f};
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{600, 400}, {6000, 400}}) {
    Rgb32f img{sandrel_raster::FloatBuffer(3 * w * h, 0.0f), w, h};
    const std::size_t x0 = w * 35 / 100, x1 = w * 65 / 100, y0 = h * 35 / 100, y1 = h * 65 / 100;
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) {
        const bool patch = x >= x0 && x < x1 && y >= y0 && y < y1;
        const std::array<float, 3> balanced =
            patch ? std::array<float, 3>{1.05f, 1.05f, 1.05f} : std::array<float, 3>{0.333f, 0.6f, 0.8f};
        for (int c = 0; c < 3; ++c) img.data[3 * (y * w + x) + c] = std::min(balanced[c] / wb[c], 1.0f);
      }
    hl::reconstruct(img, wb, 0.99f, {1.0f, 1.0f, 1.0f});
    float worst = 0.0f;
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) {
        const float* p = img.data.data() + 3 * (y * w + x);
        const float r = p[0] * wb[0], g = p[1] * wb[1], b = p[2] * wb[2];
        worst = std::max(worst, std::max({r, g, b}) / std::min({r, g, b}) - 1.0f);
      }
    EXPECT_LT(worst, 0.01f) << w << " x " << h;
  }
}

}  // namespace
