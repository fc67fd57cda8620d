#include "rawload/binned.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace rawload::files::binned {
namespace {

using sandrel_raster::Rgb32f;
using tovira_raw::RawRect;

// A mosaic of w x h 16-bit samples from a function of the position, RGGB at the origin.
struct Mosaic {
  std::uint64_t w = 0, h = 0;
  std::vector<std::uint16_t> samples;
  Mosaic(std::uint64_t width, std::uint64_t height,
         const std::function<std::uint16_t(std::uint64_t, std::uint64_t)>& at)
      : w(width), h(height), samples(width * height) {
    for (std::uint64_t y = 0; y < h; ++y)
      for (std::uint64_t x = 0; x < w; ++x) samples[y * w + x] = at(x, y);
  }
};

struct Decoded {
  Rgb32f image;
  std::vector<std::uint8_t> flags;
  const float* px(std::uint64_t x, std::uint64_t y) const {
    return &image.data[3 * (y * image.width + x)];
  }
};

Decoded run(const BinnedInput& in) {
  const std::uint64_t ow = in.crop.width / in.factor, oh = in.crop.height / in.factor;
  Decoded d{Rgb32f{sandrel_raster::FloatBuffer(3 * ow * oh, 0.0f), ow, oh}, std::vector<std::uint8_t>(ow * oh)};
  decode_binned(in, d.image, d.flags);
  return d;
}

BinnedInput input_for(const Mosaic& m, std::uint64_t factor, float white) {
  BinnedInput in;
  in.samples = std::span<const std::uint16_t>(m.samples);
  in.stride = m.w;
  in.active = RawRect{0, 0, m.w, m.h};
  in.crop = in.active;
  in.factor = factor;
  in.pattern = {0, 1, 1, 2};
  in.white_level = white;
  return in;
}

TEST(DecodeBinned, FlatFieldGivesTheLevelledValueForEveryFactor) {
  const std::vector<float> black{100.0f};
  for (std::uint64_t f : {2, 4, 6, 8}) {
    const Mosaic m(40, 36, [](auto, auto) { return std::uint16_t{700}; });
    BinnedInput in = input_for(m, f, 4100.0f);
    in.black_cells = black;
    in.wb = {2.0f, 1.0f, 1.5f};
    const Decoded d = run(in);
    ASSERT_EQ(d.image.width, 40 / f);
    for (float v : d.image.data) EXPECT_NEAR(v, 600.0f / 4000.0f, 1e-6f) << f;
    for (std::uint8_t b : d.flags) EXPECT_EQ(b, 0);
  }
}

// With samples that vary by row only, every output reduces to one-dimensional sums over the
// row taps: colours on even crop rows (red, and green beside it) take the taps of parity 0,
// those on odd rows (blue, the other green) parity 1.
TEST(DecodeBinned, RowTapsWeightsBoxAndDetailTerm) {
  struct Case {
    std::uint64_t f;
    std::array<float, 3> wb;
  };
  const auto row_value = [](std::int64_t r) { return 1000.0f + 37.0f * float(r) + 5.0f * float(r * r % 7); };
  for (const Case c : {Case{2, {1, 1, 1}}, Case{2, {2.0f, 1.0f, 0.0f}}, Case{4, {1.5f, 1.0f, 1.2f}},
                       Case{6, {1, 1, 1}}}) {
    const std::uint64_t f = c.f;
    const Mosaic m(8 * f, 8 * f, [&](auto, auto y) { return std::uint16_t(row_value(std::int64_t(y))); });
    BinnedInput in = input_for(m, f, 65535.0f);
    in.wb = c.wb;
    const Decoded d = run(in);
    const std::uint64_t y = 2;  // far from the edges
    float sum[2] = {0, 0}, wsum[2] = {0, 0}, box[2] = {0, 0};
    for (std::uint64_t i = 0; i < 2 * f; ++i) {
      const float w = 1.0f - std::fabs(float(i) - (float(f) - 0.5f)) / float(f);
      const std::int64_t r = std::int64_t(f * y) - std::int64_t(f / 2) + std::int64_t(i);
      const int parity = int(r % 2);
      const float u = row_value(r) / 65535.0f;
      sum[parity] += w * u;
      wsum[parity] += w;
      if (i >= f / 2 && i < 3 * f / 2) box[parity] += u;
    }
    const float mean[3] = {sum[0] / wsum[0], 0.5f * (sum[0] / wsum[0] + sum[1] / wsum[1]),
                           sum[1] / wsum[1]};
    const float half = float(f / 2);
    const float boxm[3] = {box[0] / half, 0.5f * (box[0] + box[1]) / half, box[1] / half};
    const auto& m3 = c.wb;
    float detail = 0.25f * (m3[0] * boxm[0] + 2 * m3[1] * boxm[1] + m3[2] * boxm[2]) -
                   0.25f * (m3[0] * mean[0] + 2 * m3[1] * mean[1] + m3[2] * mean[2]);
    if (f >= 4) detail *= 0.5f;
    for (std::uint64_t x = 1; x + 1 < d.image.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        const float expected = m3[ch] > 0 ? mean[ch] + detail / m3[ch] : mean[ch];
        EXPECT_NEAR(d.px(x, y)[ch], expected, 2e-6f) << "F " << f << " channel " << ch;
      }
  }
}

TEST(DecodeBinned, F2RowTapsAreTheNamedRows) {
  // Only the named rows of output row 1 carry signal: rows 1 and 3 (parity 1: blue, weights 0.25,
  // 0.75) and rows 2 and 4 (parity 0: red, 0.75 and 0.25).
  const std::uint16_t level[6] = {0, 400, 800, 1200, 1600, 0};
  const Mosaic m(12, 6, [&](auto, auto y) { return level[y]; });
  const Decoded d = run(input_for(m, 2, 65535.0f));
  const float red_mean = (0.75f * 800 + 0.25f * 1600) / 65535.0f;
  const float blue_mean = (0.25f * 400 + 0.75f * 1200) / 65535.0f;
  // Detail term: box means (rows 2 and 3) against the triangle means.
  const float box_r = 800 / 65535.0f, box_b = 1200 / 65535.0f;
  const float detail = 0.25f * (box_r + (box_r + box_b) + box_b) -
                       0.25f * (red_mean + (red_mean + blue_mean) + blue_mean);
  EXPECT_NEAR(d.px(2, 1)[0], red_mean + detail, 1e-6f);
  EXPECT_NEAR(d.px(2, 1)[2], blue_mean + detail, 1e-6f);
}

TEST(DecodeBinned, TapsBeyondTheActiveAreaTakeTheLastIndexOfTheirParity) {
  // The decode of a 12 x 10 area equals that of the same area inside a larger one whose two
  // border rows and columns on each side repeat the inner samples as the edge rule resolves
  // them: -2 -> 0, -1 -> 1, 12 -> 10, 13 -> 11 (columns), 10 -> 8, 11 -> 9 (rows).
  const auto inner = [](std::uint64_t x, std::uint64_t y) {
    return std::uint16_t(500 + 61 * x + 13 * y + 97 * ((x * 7 + y * 3) % 5));
  };
  const auto resolve = [](std::int64_t m, std::int64_t n) {
    if (m < 0) return m % 2 == 0 ? std::int64_t{0} : std::int64_t{1};
    if (m >= n) return m - 2 * ((m - n + 2) / 2);
    return m;
  };
  const Mosaic small(12, 10, inner);
  const Mosaic big(16, 14, [&](std::uint64_t x, std::uint64_t y) {
    return inner(std::uint64_t(resolve(std::int64_t(x) - 2, 12)),
                 std::uint64_t(resolve(std::int64_t(y) - 2, 10)));
  });
  const Decoded a = run(input_for(small, 4, 65535.0f));
  BinnedInput in = input_for(big, 4, 65535.0f);
  in.crop = RawRect{2, 2, 12, 10};
  const Decoded b = run(in);
  ASSERT_EQ(a.image.width, 3u);
  ASSERT_EQ(a.image.height, 2u);
  EXPECT_EQ(a.image.data, b.image.data);
}

TEST(DecodeBinned, OneClippedSampleFlagsEveryWindowHoldingIt) {
  // Red sample at (8, 8): with F = 2 the windows of outputs x = 3, 4 (columns 5..8, 7..10) and
  // rows y = 3, 4 reach it; output (4, 4) has it inside its bin, the others only in the tails.
  const Mosaic m(20, 20, [](auto x, auto y) { return std::uint16_t(x == 8 && y == 8 ? 65000 : 1000); });
  const Decoded d = run(input_for(m, 2, 65535.0f));
  for (std::uint64_t y = 0; y < 10; ++y)
    for (std::uint64_t x = 0; x < 10; ++x) {
      const bool near = (x == 3 || x == 4) && (y == 3 || y == 4);
      EXPECT_EQ(d.flags[y * 10 + x], near ? 1 : 0) << x << "," << y;
    }
  EXPECT_LT(d.px(3, 3)[0], 0.99f);
}

TEST(DecodeBinned, OddCropGivesTheWholeBinsOnly) {
  const Mosaic m(24, 16, [](auto x, auto y) { return std::uint16_t(1000 + x + y); });
  BinnedInput in = input_for(m, 4, 65535.0f);
  in.crop = RawRect{2, 2, 17, 9};
  const Decoded d = run(in);
  EXPECT_EQ(d.image.width, 4u);
  EXPECT_EQ(d.image.height, 2u);
}

TEST(DecodeBinned, BlackTablesAreSubtractedPerPosition) {
  // Per-cell blacks on a 2 x 2 repeat with per-column and per-row additions, subtracted before
  // anything else: samples built as black + a flat signal come out flat.
  const std::vector<float> cells{100, 110, 120, 130}, cols{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      rows{5, 5, 5, 5, 0, 0, 0, 0};
  const auto black = [&](std::uint64_t x, std::uint64_t y) {
    return cells[(y % 2) * 2 + x % 2] + cols[x] + rows[y];
  };
  const Mosaic m(12, 8, [&](auto x, auto y) { return std::uint16_t(black(x, y) + 2000); });
  BinnedInput in = input_for(m, 2, 10115.0f);
  in.black_cells = cells;
  in.black_repeat_width = 2;
  in.black_repeat_height = 2;
  in.black_columns = cols;
  in.black_rows = rows;
  const Decoded d = run(in);
  for (float v : d.image.data) EXPECT_NEAR(v, 2000.0f / 10000.0f, 1e-6f);
}

sandrel_raw::OpenedRaw raw_record(std::uint64_t w, std::uint64_t h) {
  sandrel_raw::OpenedRaw raw;
  raw.width = w;
  raw.height = h;
  raw.samples = tovira_raw::Samples::zeros_u16(w * h);
  for (std::uint64_t i = 0; i < w * h; ++i) (*raw.samples.u16())[i] = std::uint16_t(1000 + i % 7);
  raw.cfa = tovira_raw::CfaPattern{{0, 1, 1, 2}, 2, 2, 0, 0};
  raw.active_area = RawRect{0, 0, w, h};
  raw.crop = RawRect{0, 0, w, h};
  raw.white = {4000.0f};
  raw.black = tovira_raw::CellLevels::uniform(200.0f);
  return raw;
}

TEST(DecodeBinnedRaw, SetsUpFromTheRecordOrDeclines) {
  const sandrel_raw::OpenedRaw raw = raw_record(32, 24);
  const auto got = decode_binned_raw(raw, 4, {2.0f, 1.0f, 1.5f}, 0.99f);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->image.width, 8u);
  EXPECT_EQ(got->image.height, 6u);
  EXPECT_EQ(got->clip_flags.size(), 48u);

  // A crop smaller than the factor falls back to the whole active area.
  sandrel_raw::OpenedRaw tiny = raw;
  tiny.crop = RawRect{4, 4, 3, 3};
  EXPECT_EQ(decode_binned_raw(tiny, 4, {1, 1, 1}, 0.99f)->image.width, 8u);
  // A crop reaching past the active area is cut at its edge.
  sandrel_raw::OpenedRaw wide = raw;
  wide.crop = RawRect{8, 0, 40, 24};
  EXPECT_EQ(decode_binned_raw(wide, 4, {1, 1, 1}, 0.99f)->image.width, 6u);

  struct Case {
    const char* name;
    std::function<void(sandrel_raw::OpenedRaw&)> change;
    std::uint64_t factor;
  };
  const Case declines[] = {
      {"odd factor", [](auto&) {}, 3},
      {"opcodes", [](auto& r) { r.opcode_list_1.emplace_back(); }, 2},
      {"two samples a pixel", [](auto& r) { r.samples_per_pixel = 2; }, 2},
      {"two reds", [](auto& r) { r.cfa->colors = {0, 1, 0, 2}; }, 2},
      {"x-trans", [](auto& r) { r.cfa = tovira_raw::CfaPattern::standard_xtrans(); }, 2},
      {"area below 2F", [](auto& r) { r.active_area = RawRect{0, 0, 15, 24}; }, 8},
      {"area outside the buffer", [](auto& r) { r.active_area = RawRect{4, 0, 32, 24}; }, 2},
      {"short buffer", [](auto& r) { r.samples = tovira_raw::Samples::zeros_u16(100); }, 2},
  };
  for (const Case& c : declines) {
    sandrel_raw::OpenedRaw r = raw;
    c.change(r);
    EXPECT_FALSE(decode_binned_raw(r, c.factor, {1, 1, 1}, 0.99f).has_value()) << c.name;
  }
}

}  // namespace
}  // namespace rawload::files::binned
