/*
 * Tests the Canon CRX decoder from single entropy codes up to whole images. The entropy tests
 * write bits by hand, and the wavelet tests check single lines and band sizes against worked
 * numbers. The image tests encode a synthetic picture with crx_test helpers, run
 * crx::decode_simple for the headers and crx::decode for the samples, and compare. Where bands are
 * quantised the original picture cannot come back, so expected_image rebuilds the reference from
 * the dequantised bands. The refusal tests damage one part of a valid description or sample and
 * match the error text, which also pins the order of the checks.
 */
#include "tovira/raw/crx.h"

#include <gtest/gtest.h>

#include <random>

#include "tovira/raw/crx_wavelet.h"
#include "tovira/raw/tests/crx_test_encoder.h"

namespace crx_tests {
namespace {

namespace crx = tovira_raw::crx;
using crx_test::Cmp1;
using I32s = std::vector<std::int32_t>;
using U16s = std::vector<std::uint16_t>;
using Bytes = std::vector<std::uint8_t>;

std::string error_text(const tovira_raw::RawError& e) { return e.fmt(); }

// Steps of quantisation indices 4 to 51 as the codec lists them.
constexpr std::uint32_t kSteps[48] = {1,  1,  1,  1,  1,  1,  2,  2,   2,   2,   3,   3,   4,   4,   5,   5,
                                      6,  7,  8,  9,  10, 11, 12, 14,  16,  18,  20,  22,  25,  28,  32,  36,
                                      40, 45, 51, 57, 64, 72, 80, 90,  102, 114, 128, 144, 160, 180, 204, 228};

// A 14-bit test image: a flat left part (runs) and a noisy, sloping right part.
U16s test_image(std::uint64_t w, std::uint64_t h, std::uint32_t seed, std::uint16_t maximum = 16383) {
  // The image needs at least two samples, as both the second and the last are overwritten with the
  // ends of the range. At 8 bits the sloping part lies wholly above the maximum and is clamped to
  // 255.
  std::mt19937 rng(seed);
  U16s img(w * h);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x)
      img[y * w + x] = x < w / 3 ? std::uint16_t(maximum / 8) : std::uint16_t(std::min<std::uint32_t>(maximum, 3000 + 37 * x + 11 * y + rng() % 700));
  if (!img.empty()) img[w * h - 1] = maximum, img[1] = 0;  // both ends of the range
  return img;
}

TEST(CrxEntropy, RiceEscapesAndAdaptation) {
  crx_test::BitWriter w;
  // An escape is 41 zeros, a one and then the value itself in 21 bits. 0x1ABCDE is 1,752,286,
  // which fits below 2^21 = 2,097,152.
  w.zeros(41);
  w.put(1, 1);
  w.put(0x1ABCDE, 21);
  auto bytes = w.finish();
  crx::BitStream s(bytes);
  EXPECT_EQ(crx::read_rice(s, 7).value(), 0x1ABCDEu);  // k plays no part in an escape

  crx_test::BitWriter w42;
  w42.zeros(42);
  w42.put(1, 1);
  auto b42 = w42.finish();
  crx::BitStream s42(b42);
  EXPECT_EQ(error_text(crx::read_rice(s42, 0).error()),
            "corrupt raw data: Canon CRX: Rice escape prefix exceeds 41 bits");

  // One byte serves three checks. Parameter 21 is above the cap of 20, a count of 25 bits is
  // refused as a parameter before the stream length matters, and 9 bits is one more than the byte
  // holds.
  const Bytes one = {0x80};
  crx::BitStream s1(one);
  EXPECT_EQ(crx::read_rice(s1, 21).error(), tovira_raw::RawError::corrupt("Canon CRX: Rice parameter exceeds sample precision"));
  crx::BitStream sb(one);
  EXPECT_EQ(crx::read_bits(sb, 25).error(), tovira_raw::RawError::corrupt("Canon CRX: invalid Rice parameter"));
  crx::BitStream st(one);
  EXPECT_EQ(crx::read_bits(st, 9).error(), tovira_raw::RawError::corrupt("Canon CRX: truncated entropy stream"));

  // The second argument is the code just read. At k = 2, 11 >> 2 = 2 keeps k, 12 >> 2 = 3 raises
  // it by one and 24 >> 2 = 6 by two, while 1 lies below half of 2^2 and lowers it. k stays at 0
  // at the bottom and at 20 at the top.
  EXPECT_EQ(crx::adapt_rice(0, 0), 0u);
  EXPECT_EQ(crx::adapt_rice(2, 11), 2u);
  EXPECT_EQ(crx::adapt_rice(2, 12), 3u);
  EXPECT_EQ(crx::adapt_rice(2, 24), 4u);
  EXPECT_EQ(crx::adapt_rice(2, 1), 1u);
  EXPECT_EQ(crx::adapt_rice(20, 0xFFFFFFFFu), 20u);

  // Map codes escape after 23 zeros with 8 bits; 24 zeros fail.
  crx_test::BitWriter wq;
  wq.zeros(23);
  wq.put(1, 1);
  wq.put(0xA5, 8);
  auto bq = wq.finish();
  crx::BitStream sq(bq);
  EXPECT_EQ(crx::read_qp_rice(sq, 3).value(), 0xA5u);
  crx_test::BitWriter wq24;
  wq24.zeros(24);
  wq24.put(1, 1);
  auto bq24 = wq24.finish();
  crx::BitStream sq24(bq24);
  EXPECT_EQ(crx::read_qp_rice(sq24, 0).error(), tovira_raw::RawError::corrupt("Canon CRX: QP Rice escape prefix exceeds 23 bits"));
}

TEST(CrxEntropy, RunsAndStreamEnd) {
  // Ones that carry the run past the row end stop at the remaining count without a zero bit.
  const Bytes ones = {0xFF, 0x00};
  crx::BitStream s(ones);
  // read_run takes the index by reference and moves it as it reads ones, so it carries over from
  // one call to the next unless reset.
  unsigned index = 0;
  EXPECT_EQ(crx::read_run(s, index, 3).value(), 3u);
  // A run starts at 1 before any bit is read here, so two ones are enough to reach 3. The same
  // rule lets a remaining count of 1 return at once with nothing consumed.
  EXPECT_EQ(s.consumed(), 2u);
  // A zero bit with extra bits past the remaining count fails.
  const Bytes over = {0xFF, 0x60};  // eight ones reach n = 13 at index 8 (e = 2); 0, then 3
  crx::BitStream so(over);
  // The count of 13 holds only from index 0: the starting 1, four ones worth 1 and four worth 2.
  // The extra bits add 3, and 16 is more than the 14 left.
  index = 0;
  EXPECT_EQ(crx::read_run(so, index, 14).error(), tovira_raw::RawError::corrupt("Canon CRX: run exceeds row"));
  crx::BitStream sr(ones);
  EXPECT_EQ(crx::read_run(sr, index, 1).value(), 1u);
  EXPECT_EQ(sr.consumed(), 0u);

  // Three trailing zero bits are alignment; eight unread bits are data left over.
  const Bytes tail = {0xA8};
  crx::BitStream t(tail);
  ASSERT_TRUE(crx::read_bits(t, 5).has_value());
  EXPECT_TRUE(crx::finish_stream(t).has_value());
  // 0xA9 is 10101 followed by 001, so the last padding bit is set.
  const Bytes dirty = {0xA9};
  crx::BitStream d(dirty);
  ASSERT_TRUE(crx::read_bits(d, 5).has_value());
  EXPECT_EQ(crx::finish_stream(d).error(), tovira_raw::RawError::corrupt("Canon CRX: nonzero entropy alignment bits"));
  const Bytes two = {0xA8, 0x00};
  crx::BitStream u(two);
  ASSERT_TRUE(crx::read_bits(u, 5).has_value());
  EXPECT_EQ(crx::finish_stream(u).error(), tovira_raw::RawError::corrupt("Canon CRX: unconsumed entropy data"));
}

TEST(CrxEntropy, BandsRoundTrip) {
  std::mt19937 rng(5);
  // The smallest size has a single sample and no second row or column to predict from; the widths
  // 8 and 33 give rows long enough for runs.
  for (const auto& [w, h] : {std::pair<std::uint64_t, std::uint64_t>{1, 1}, {8, 5}, {33, 9}}) {
    I32s v(w * h);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = i % 5 < 2 ? 0 : std::int32_t(rng() % 4001) - 2000 + (i % 17 == 0 ? 900000 : 0);
    EXPECT_EQ(crx::decode_predicted_band(crx_test::encode_predicted(v, w, h), w, h).value(), v);
    // One band is taken from each wavelet level: 1 from the third, 5 from the second and 8 from
    // the first.
    for (unsigned band : {1u, 5u, 8u})
      for (bool right : {false, true})
        EXPECT_EQ(crx::decode_high_band(crx_test::encode_high(v, w, h, band, right), w, h, band, right).value(), v)
            << w << " " << band << " " << right;
  }
  // The first row predicts from zeros: a first value of 5 is code 10.
  crx_test::BitWriter bw;
  // Signed values are folded into codes, positive ones to 2v and negative ones to -2v - 1, so 5
  // becomes 10 and -1 becomes 1.
  crx_test::put_rice(bw, 10, 0);
  EXPECT_EQ(crx::decode_predicted_band(bw.finish(), 1, 1).value(), I32s{5});
  // A zero flag at a run position shifts the code: code 0 stands for -1.
  crx_test::BitWriter hw;
  // The zero flag already says the value is not zero, so no code is spent on it. That is why the
  // codes move by one and code 0 means folded value 1, which is -1.
  hw.put(0, 1);
  crx_test::put_rice(hw, 0, 0);
  hw.put(1, 1);  // x = 1 is the row's last position: no run check, code 0 is 0
  EXPECT_EQ(crx::decode_high_band(hw.finish(), 2, 1, 1, false).value(), (I32s{-1, 0}));
}

TEST(CrxEntropy, QpMapFirstValue) {
  crx::CrxTile tile;
  tile.has_qp = true;
  // A 16 x 4 tile has just one map cell, so the map is a single value.
  tile.width = 16;
  tile.height = 4;
  const Bytes data = {0x01, 0x34};
  tile.qp_start = 0;
  tile.qp_end = 2;
  auto map = crx::decode_qp_map(data, tile);
  ASSERT_TRUE(map.has_value()) << map.error().fmt();
  ASSERT_TRUE(map->has_value());
  EXPECT_EQ((*map)->values, I32s{154});
  // 130 is one below 131, the lowest value used in the adaptive test further down.
  const Bytes low = {0x01, 0x04};  // 130
  EXPECT_EQ(crx::decode_qp_map(low, tile).error(), tovira_raw::RawError::unsupported("Canon CRX adaptive QP value 130"));
  // The map would now end at byte 3 of a two-byte sample.
  tile.qp_end = 3;
  EXPECT_EQ(crx::decode_qp_map(data, tile).error(), tovira_raw::RawError::corrupt("Canon CRX: QP map outside sample"));
}

TEST(CrxWavelet, LineSynthesis) {
  const I32s lo = {10, 20}, hi = {4, 8};
  I32s out(4);
  ASSERT_TRUE(tovira_raw::crx_wavelet::synthesize_line(lo, hi, out, false, false).has_value());
  // Evens come first: 10 - ((4 + 4 + 2) >> 2) = 8 and 20 - ((4 + 8 + 2) >> 2) = 17. The odd
  // outputs add the mean of their even neighbours: 4 + ((8 + 17) >> 1) = 16. The last one has no
  // right neighbour and uses 17 alone, giving 8 + 17 = 25.
  EXPECT_EQ(out, (I32s{8, 16, 17, 25}));
  // With a trailing neighbour the last odd output uses the extra even value from lo[2].
  const I32s lo3 = {10, 20, 30}, hi3 = {4, 8, 0};
  ASSERT_TRUE(tovira_raw::crx_wavelet::synthesize_line(lo3, hi3, out, false, true).has_value());
  // The third even value is 30 - ((8 + 0 + 2) >> 2) = 28, so the last output is 8 + ((17 + 28) >>
  // 1) = 30 and no longer 25.
  EXPECT_EQ(out, (I32s{8, 16, 17, 8 + ((17 + 30 - 2) >> 1)}));
  // Without a trailing neighbour, three high values do not fit an output of four, and the sizes
  // are refused.
  EXPECT_EQ(tovira_raw::crx_wavelet::synthesize_line(lo, hi3, out, false, false).error(),
            tovira_raw::RawError::corrupt("invalid CRX wavelet subband geometry"));
  // The first even value would be the 32-bit maximum minus (-14 >> 2), which is the maximum plus
  // 4.
  const I32s big = {std::numeric_limits<std::int32_t>::max(), 0}, big_hi = {-8, -8};
  EXPECT_EQ(tovira_raw::crx_wavelet::synthesize_line(big, big_hi, out, false, false).error(),
            tovira_raw::RawError::corrupt("CRX wavelet coefficient overflow"));
}

TEST(CrxWavelet, BandSizesAndSteps) {
  // The last argument says there is a tile on the right, which adds one column: 3000 / 2 + 1 =
  // 1501. Rows get no such extra and stay at 1000.
  const auto s = crx::wavelet_band_sizes(3000, 2000, false, true);
  for (std::size_t b : {7, 8, 9}) EXPECT_EQ(s[b].first, 1501u);
  EXPECT_EQ(s[7].second, 1000u);
  EXPECT_EQ(s[4], (std::pair<std::uint64_t, std::uint64_t>{751, 500}));  // 1501 is odd: no extra low column
  // The table starts at index 4, hence the offset in the lookup.
  for (unsigned q = 4; q <= 51; ++q) EXPECT_EQ(crx::base_step(q), kSteps[q - 4]) << q;
}

struct Fixture {
  Cmp1 cmp1;
  Bytes sample;
};

TEST(Crx, LosslessAndWaveletRoundTrip) {
  struct Case {
    std::uint32_t w, h, tw;
    std::uint8_t levels;
    std::uint8_t bits;
  };
  // The sizes reach uneven splits: 76 x 26 in tiles of 38 gives planes of 19 x 13, odd in both
  // directions at the first wavelet level. Depths of 8, 12 and 14 bits check that the midpoint and
  // maximum follow the description.
  for (const Case c : {Case{90, 6, 40, 0, 14}, Case{16, 4, 16, 0, 8}, Case{76, 26, 38, 3, 14}, Case{64, 18, 64, 3, 12}}) {
    const std::uint16_t maximum = std::uint16_t((1u << c.bits) - 1);
    const U16s img = test_image(c.w, c.h, c.w + c.levels, maximum);
    Cmp1 cmp1 = crx_test::make_cmp1(c.w, c.h, c.tw, c.h, c.levels, 0x100, c.bits);
    const Bytes sample = crx_test::encode_image(img, cmp1);
    ASSERT_TRUE(crx::decode_simple(sample, cmp1).has_value());
    auto out = crx::decode(sample, cmp1);
    ASSERT_TRUE(out.has_value()) << out.error().fmt();
    EXPECT_EQ(*out, img) << c.w << "x" << c.h << " levels " << int(c.levels);
  }
  // Width 90 in tiles of 40: three tiles, the last 10 wide, neighbours on the inner sides.
  Cmp1 cmp1 = crx_test::make_cmp1(90, 6, 40, 6, 0);
  const Bytes sample = crx_test::encode_image(test_image(90, 6, 1), cmp1);
  auto tiles = crx::parse_tiles(sample, cmp1).value();
  ASSERT_EQ(tiles.size(), 3u);
  EXPECT_EQ(tiles[2].width, 10u);
  // Only sides that touch another tile are flagged; the image's outer edges are not.
  EXPECT_TRUE(!tiles[0].left && tiles[0].right && tiles[1].left && tiles[1].right && tiles[2].left && !tiles[2].right);
}

// Quantised bands: the decoder's image is the reference synthesis of the dequantised bands.
U16s expected_image(const std::vector<std::array<std::vector<crx_test::Coefs>, 4>>& planes, const Cmp1& c) {
  U16s img(std::uint64_t{c.width} * c.height);
  // Planes are coded around zero, so half the range is added back, 8192 at 14 bits. Quantisation
  // can push a sample past either end, hence the clamp below.
  const std::int64_t half = 1 << (c.bit_depth - 1), maximum = (1 << c.bit_depth) - 1;
  const auto grid = crx_test::tile_grid(c);
  for (std::size_t t = 0; t < grid.size(); ++t) {
    const auto& g = grid[t];
    for (unsigned p = 0; p < 4; ++p) {
      // The left and right flags must match those used for the analysis, since bands next to
      // another tile carry extra columns.
      const auto v = crx_test::synth_plane(planes[t][p], g[2] / 2, g[3] / 2, g[0] != 0, g[0] + g[2] < c.width);
      for (std::uint64_t r = 0; r < g[3] / 2; ++r)
        for (std::uint64_t i = 0; i < g[2] / 2; ++i)
          img[(g[1] + 2 * r + p / 2) * c.width + g[0] + 2 * i + p % 2] =
              std::uint16_t(std::clamp<std::int64_t>(v[r * (g[2] / 2) + i] + half, 0, maximum));
    }
  }
  return img;
}

TEST(Crx, FixedStepsTwoTiles) {
  Cmp1 cmp1 = crx_test::make_cmp1(80, 24, 40, 24, 3);
  const U16s img = test_image(80, 24, 9);
  const std::uint8_t q[10] = {4, 10, 16, 22, 28, 34, 40, 44, 12, 6};
  std::vector<crx_test::TileInput> tiles;
  std::vector<std::array<std::vector<crx_test::Coefs>, 4>> dequantised;
  for (const auto& g : crx_test::tile_grid(cmp1)) {
    crx_test::TileInput in;
    std::array<std::vector<crx_test::Coefs>, 4> dq;
    // The ten bands get different steps, so swapping two of them would change the image.
    for (unsigned b = 0; b < 10; ++b) in.params.push_back({q[b], 0, 0, std::uint16_t(b % 3)});
    for (unsigned p = 0; p < 4; ++p) {
      auto bands = crx_test::analyze_plane(crx_test::plane_values(img, 80, g, p, 8192), g[2] / 2, g[3] / 2, g[0] != 0, g[0] + g[2] < 80);
      // Copying the bands first gives the dequantised set the same geometry; the loop then
      // replaces the values.
      dq[p] = bands;
      for (unsigned b = 0; b < 10; ++b)
        for (std::size_t i = 0; i < bands[b].v.size(); ++i) {
          const std::int32_t step = std::int32_t(kSteps[q[b] - 4]);
          // Division drops the fraction towards zero. With index 40 the step is 64, so 200 is
          // stored as 3 and comes back as 192; the stored value goes to the encoder and the
          // product to the reference.
          bands[b].v[i] /= step;
          dq[p][b].v[i] = bands[b].v[i] * step;
        }
      in.planes[p] = bands;
    }
    tiles.push_back(in);
    dequantised.push_back(dq);
  }
  const Bytes sample = crx_test::build_sample(cmp1, tiles);
  auto out = crx::decode(sample, cmp1);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(*out, expected_image(dequantised, cmp1));
}

TEST(Crx, AdaptiveStepsFromQpMap) {
  Cmp1 cmp1 = crx_test::make_cmp1(64, 16, 64, 16, 3, 0x200, 14);
  const U16s img = test_image(64, 16, 3);
  const auto g = crx_test::tile_grid(cmp1)[0];
  crx_test::TileInput in;
  // The smallest entry, 131, maps to step 1 and the largest, 175, to 228, the last in the table.
  // Rows and columns differ, so a transposed or shifted lookup shows.
  in.qp_map = {134, 140, 146, 131, 175, 134, 140, 146, 146, 140, 134, 175, 131, 131, 140, 146};  // 4 x 4
  in.qp_padding = 3;
  for (unsigned b = 0; b < 10; ++b)
    in.params.push_back(b < 4 ? crx_test::BandParams{0, b == 2 ? 3u : 0u, 0, 1} : crx_test::BandParams{0, 1, 8, 2});
  // Gives the step expected for one coefficient, worked out apart from the decoder. Bands 0 to 3
  // ignore the map and use a fixed step of 1, or 3 for band 2.
  const auto step = [&](unsigned b, std::uint64_t r, std::uint64_t x) -> std::int32_t {
    if (b < 4) return b == 2 ? 3 : 1;
    const bool level2 = b <= 6;
    // A first-level band has 4 rows of 16, so a map cell covers one row and four columns. A
    // second-level band has 2 rows of 8, so it covers two columns and two map rows are averaged.
    const std::uint64_t m = level2 ? 2 * r : r, j = x / (level2 ? 2 : 4);
    const std::int32_t p = level2 ? (in.qp_map[m * 4 + j] + in.qp_map[std::min<std::uint64_t>(m + 1, 3) * 4 + j]) / 2
                                  : in.qp_map[m * 4 + j];
    // An entry stands 124 above its quantisation index, and the table begins at 4. At row 0,
    // column 0 the first level uses 134, table step 2, so 3 in all; the second level averages 134
    // and 175 to 154, table step 20, so 21.
    return std::int32_t(kSteps[p - 124 - 4] * 8 / 8 + 1);
  };
  std::vector<std::array<std::vector<crx_test::Coefs>, 4>> dequantised(1);
  for (unsigned p = 0; p < 4; ++p) {
    auto bands = crx_test::analyze_plane(crx_test::plane_values(img, 64, g, p, 8192), 32, 8, false, false);
    dequantised[0][p] = bands;
    for (unsigned b = 0; b < 10; ++b)
      for (std::uint64_t r = 0; r < bands[b].h; ++r)
        for (std::uint64_t x = 0; x < bands[b].w; ++x) {
          // v is a reference into the bands, so dividing it changes what will be encoded, and the
          // next line multiplies that quotient back.
          auto& v = bands[b].v[r * bands[b].w + x];
          v /= step(b, r, x);
          dequantised[0][p][b].v[r * bands[b].w + x] = v * step(b, r, x);
        }
    in.planes[p] = bands;
  }
  const Bytes sample = crx_test::build_sample(cmp1, {in});
  ASSERT_TRUE(crx::decode_simple(sample, cmp1).has_value());
  auto out = crx::decode(sample, cmp1);
  ASSERT_TRUE(out.has_value()) << out.error().fmt();
  EXPECT_EQ(*out, expected_image(dequantised, cmp1));
}

TEST(Crx, DescriptionRefusals) {
  struct Case {
    Cmp1 cmp1;
    std::string text;
  };
  // Starts from a description that would be accepted and changes what the case needs, so the named
  // field is the reason for the refusal.
  const auto with = [](auto f) {
    Cmp1 c = crx_test::make_cmp1(6000, 4000, 6000, 4000, 3);
    f(c);
    return c;
  };
  // The last two rows fix the order of the size checks: 65538 x 4000 is larger than 60000 x 4000
  // and so fails both limits, yet the edge is what gets reported.
  const std::vector<Case> cases = {
      {with([](Cmp1& c) { c.coding_mode = 1; }), "unsupported raw variant: Canon CRX version 0x100, encoding 1, 4 planes, 3 wavelet levels"},
      {with([](Cmp1& c) { c.plane_count = 3; }), "unsupported raw variant: Canon CRX version 0x100, encoding 0, 3 planes, 3 wavelet levels"},
      {with([](Cmp1& c) { c.coding_levels = 2; }), "unsupported raw variant: Canon CRX version 0x100, encoding 0, 4 planes, 2 wavelet levels"},
      {with([](Cmp1& c) { c.bit_depth = 7; }), "unsupported raw variant: Canon CRX 7-bit samples"},
      {with([](Cmp1& c) { c.tile_height = 2000; }), "unsupported raw variant: Canon CRX C-RAW with vertical tiles"},
      {with([](Cmp1& c) { c.codec_version = 0x200; c.bit_depth = 12; }),
       "unsupported raw variant: Canon CRX version 0x200 requires a single-tile 14-bit Bayer C-RAW image"},
      {with([](Cmp1& c) { c.codec_version = 0x200; c.tile_width = 3000; }),
       "unsupported raw variant: Canon CRX version 0x200 requires a single-tile 14-bit Bayer C-RAW image"},
      {with([](Cmp1& c) { c.extended_header = true; }), "unsupported raw variant: Canon CRX extended median-bit-depth header"},
      {with([](Cmp1& c) { c.width = 65538; c.tile_width = 65538; }), "limit exceeded: CRX image edge"},
      {with([](Cmp1& c) { c.width = 60000; c.tile_width = 60000; }), "limit exceeded: CRX image size"},
  };
  for (const auto& c : cases) {
    // The sample is 64 zero bytes and holds no valid header. Getting the expected text proves that
    // the description is judged before the sample is read.
    auto r = crx::decode_simple(Bytes(64), c.cmp1);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().fmt(), c.text);
  }
}

TEST(Crx, HeaderErrors) {
  Cmp1 base = crx_test::make_cmp1(32, 4, 16, 4, 0);
  const Bytes good = crx_test::encode_image(test_image(32, 4, 2), base);
  // A default Cmp1 has width 0, which stands for the base description. The sample comes by value,
  // so a case cannot alter the good copy.
  const auto run = [&](Bytes s, Cmp1 c = {}) {
    if (c.width == 0) c = base;
    auto r = crx::decode_simple(s, c);
    return r ? std::string("ok") : r.error().fmt();
  };
  EXPECT_EQ(run(good), "ok");
  Bytes m = good;
  m[1] = 0x11;
  EXPECT_EQ(run(m), "unsupported raw variant: Canon CRX ff11/ff12/ff13 marker family");
  m[1] = 0x05;
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: unexpected tile/plane/band marker");
  m = good;
  m[3] = 12;
  EXPECT_EQ(run(m), "unsupported raw variant: Canon CRX marker 0xff01 header length 12");
  m = good;
  // header_value is the length of the header block, so this sets its last byte, behind the final
  // tile header.
  m[base.header_value - 1] = 1;
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: unexpected bytes after tile headers");
  m = good;
  // One byte too many and one too few give different errors: the tile sizes must add up to the
  // sample exactly.
  m.push_back(0);
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: tile sizes do not cover the sample");
  m.resize(good.size() - 1);
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: tile data outside sample");
  EXPECT_EQ(run(Bytes(good.begin(), good.begin() + 10)), "corrupt raw data: Canon CRX: truncated tile headers");
  m = good;
  // The first tile header now claims to be tile 1, where 0 is due.
  m[9] = 1;
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: tile index out of sequence");
  m = good;
  m[20] = 0x18;  // plane 0's word says plane 1
  EXPECT_EQ(run(m), "corrupt raw data: Canon CRX: plane index out of sequence");
  // 33 x 32 makes 1056 tiles and is refused, while 32 x 32 makes 1024 and passes this check,
  // though it then fails on the headers.
  Cmp1 grid = crx_test::make_cmp1(66, 64, 2, 2, 0);
  EXPECT_EQ(run(good, grid), "limit exceeded: CRX tile count");
  grid = crx_test::make_cmp1(64, 64, 2, 2, 0);
  EXPECT_NE(run(good, grid), "limit exceeded: CRX tile count");
  // A tile height of 3 would split a 2 x 2 cell between tiles.
  grid = crx_test::make_cmp1(32, 4, 16, 3, 0);
  EXPECT_EQ(run(good, grid), "corrupt raw data: Canon CRX: invalid Bayer tile dimensions");
  // Band data are not read by the simple pass.
  m = good;
  for (std::size_t i = base.header_value; i < m.size(); ++i) m[i] = 0;
  EXPECT_EQ(run(m), "ok");
  EXPECT_FALSE(crx::decode(m, base).has_value());
}

TEST(Crx, PlaneErrorsNameTheirTile) {
  Cmp1 cmp1 = crx_test::make_cmp1(6000, 2, 3000, 2, 0);
  const U16s img = test_image(6000, 2, 4);
  std::vector<crx_test::TileInput> tiles;
  // Two tiles of 3000 x 2 give planes of 1500 x 1, with one band for each plane as there is no
  // wavelet.
  for (const auto& g : crx_test::tile_grid(cmp1)) {
    crx_test::TileInput in;
    for (unsigned p = 0; p < 4; ++p) in.planes[p] = {crx_test::Coefs{crx_test::plane_values(img, 6000, g, p, 8192), 1500, 1}};
    tiles.push_back(in);
  }
  // A stream of one value where 1,500 are due runs out; an empty one cannot hold them at all.
  tiles[1].planes[2][0] = crx_test::Coefs{{0}, 1, 1};
  Bytes sample = crx_test::build_sample(cmp1, tiles);
  EXPECT_TRUE(crx::decode_simple(sample, cmp1).has_value());
  auto out = crx::decode(sample, cmp1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), tovira_raw::RawError::corrupt(
                             "Canon CRX tile (3000, 0), plane 2: corrupt raw data: Canon CRX: truncated entropy stream"));
  // The tile list is reused, and this replaces the short band with one of no rows, hence 0 bytes
  // of data.
  tiles[1].planes[2][0] = crx_test::Coefs{{}, 1500, 0};
  sample = crx_test::build_sample(cmp1, tiles);
  EXPECT_TRUE(crx::decode_simple(sample, cmp1).has_value());
  out = crx::decode(sample, cmp1);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), tovira_raw::RawError::corrupt(
                             "Canon CRX tile (3000, 0), plane 2: corrupt raw data: Canon CRX: 0 bytes of coded data "
                             "cannot hold 1500 samples"));

  // A lossless value one above the bit depth's maximum fails unwrapped.
  Cmp1 small = crx_test::make_cmp1(4, 2, 4, 2, 0, 0x100, 8);
  crx_test::TileInput in;
  // At 8 bits the midpoint is 128, so a stored 128 in plane 1 decodes to 256, above the maximum of
  // 255. Lossless data are refused here where wavelet data would be clamped.
  for (unsigned p = 0; p < 4; ++p) in.planes[p] = {crx_test::Coefs{{0, p == 1 ? 128 : 0}, 2, 1}};
  auto r = crx::decode(crx_test::build_sample(small, {in}), small);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), tovira_raw::crx::sample_out_of_range_error());
}

// A sample whose planes claim far more samples than their bytes can code is refused before any
// plane is decoded or the image allocated: 14,000 x 14,000 from a few kilobytes.
TEST(Crx, PlaneDataMustHoldItsSamples) {
  Cmp1 huge = crx_test::make_cmp1(14000, 14000, 14000, 14000, 0);
  crx_test::TileInput in;
  // A plane of 7000 x 7000 needs 49,000,000 samples, but only 8000 values are coded.
  for (unsigned p = 0; p < 4; ++p) in.planes[p] = {crx_test::Coefs{std::vector<std::int32_t>(8000, 5), 8000, 1}};
  const Bytes sample = crx_test::build_sample(huge, {in});
  // Guards the test itself: the whole sample must stay below 23,926 bytes, or the refusal would
  // prove little.
  ASSERT_LT(sample.size(), 49'000'000u / 2048u);
  auto out = crx::decode(sample, huge);
  ASSERT_FALSE(out.has_value());
  const std::string text = out.error().fmt();
  // The byte count in the middle depends on the encoder, so only the text around it is compared.
  // Plane 0 is named because it is the first to be checked.
  EXPECT_TRUE(text.starts_with("corrupt raw data: Canon CRX tile (0, 0), plane 0: corrupt raw data: Canon CRX: "))
      << text;
  EXPECT_TRUE(text.ends_with(" bytes of coded data cannot hold 49000000 samples")) << text;
}

}  // namespace
}  // namespace crx_tests
