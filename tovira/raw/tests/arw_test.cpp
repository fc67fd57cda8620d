#include "tovira/raw/arw.h"

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <random>

#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace arw = tovira_raw::arw;
using tovira_tiff::image::ImageLayout;
using tovira_tiff::image::Organisation;
using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

// Test-side ARW2 block writer: max, min, their indices and fourteen 7-bit deltas (the values
// must be min + (delta << shift) for the shift the block's range gives).
struct Arw2Block {
  std::uint32_t max = 0, min = 0, imax = 0, imin = 0;
  std::vector<std::uint32_t> deltas;  // up to 14 (a fifteenth cannot be stored)
};

Bytes write_block(const Arw2Block& b) {
  Bytes out(16, 0);
  auto put = [&](unsigned bit, std::uint32_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i)
      if ((v >> i) & 1) out[(bit + i) / 8] |= static_cast<std::uint8_t>(1u << ((bit + i) % 8));
  };
  put(0, b.max, 11);
  put(11, b.min, 11);
  put(22, b.imax, 4);
  put(26, b.imin, 4);
  for (std::size_t k = 0; k < b.deltas.size() && k < 14; ++k) put(30 + 7 * static_cast<unsigned>(k), b.deltas[k], 7);
  return out;
}

// Encodes 16 coded values losslessly when each lies on the block's step.
Arw2Block block_of(const std::array<std::uint32_t, 16>& v) {
  Arw2Block b;
  b.imax = static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
  b.imin = static_cast<std::uint32_t>(std::min_element(v.begin(), v.end()) - v.begin());
  if (b.imin == b.imax) b.imin = (b.imax + 1) % 16;
  b.max = v[b.imax];
  b.min = v[b.imin];
  const std::uint32_t d = b.max - b.min;
  const unsigned s = d < 128 ? 0 : d < 256 ? 1 : d < 512 ? 2 : d < 1024 ? 3 : 4;
  for (std::uint32_t i = 0; i < 16; ++i)
    if (i != b.imax && i != b.imin) b.deltas.push_back((v[i] - b.min) >> s);
  return b;
}

std::array<std::uint16_t, 16> decode_block(const Arw2Block& b) {
  // One row of 32 pixels: block A is the block under test, block B zero.
  Bytes strip = write_block(b);
  strip.resize(32, 0);
  arw::ToneCurveLut identity{};
  for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<std::uint16_t>(i);
  U16s row(32);
  arw::decode_arw2_rows(row, 0, strip, 32, identity);
  std::array<std::uint16_t, 16> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i] = row[2 * i];
  return out;
}

TEST(Arw, ToneCurveTable) {
  const auto lut = arw::tone_curve_lut(arw::default_curve_points());
  EXPECT_EQ(lut[0], 0);
  EXPECT_EQ(lut[1], 2);
  EXPECT_EQ(lut[256], 512);
  EXPECT_EQ(lut[1000], 2000);
  EXPECT_EQ(lut[1300], 3200);
  EXPECT_EQ(lut[2021] < 16383, true);
  for (std::size_t v = 2022; v < 2048; ++v) ASSERT_EQ(lut[v], 16383) << v;
  // Missing knees count as 4095, and a knee below its predecessor is raised to it.
  const std::vector<std::uint64_t> one{4000};
  const auto partial = arw::tone_curve_lut(one);
  EXPECT_EQ(partial[500], 1000);
  EXPECT_EQ(partial[600], 1000 + 2 * 200);
  const std::vector<std::uint64_t> falling{8000, 4000, 20000, 20000};
  EXPECT_EQ(arw::tone_curve_lut(falling)[1500], arw::tone_curve_lut(std::vector<std::uint64_t>{8000, 8000})[1500]);

  EXPECT_TRUE(arw::is_valid_tone_curve(arw::default_curve_points()));
  for (const std::vector<std::uint64_t>& bad : std::vector<std::vector<std::uint64_t>>{
           {8000, 8000, 12900, 14100}, {8000, 8003, 12900, 14100}, {8000, 10400, 12900}, {8000, 10400, 12900, 16384}})
    EXPECT_FALSE(arw::is_valid_tone_curve(bad));
}

TEST(Arw, Arw2Blocks) {
  // A block round-trips through the writer, with each range's shift.
  for (std::uint32_t step : {1u, 2u, 4u, 8u, 16u}) {
    std::array<std::uint32_t, 16> v{};
    for (std::uint32_t i = 0; i < 16; ++i) v[i] = 10 + step * ((i * 37) % 64);
    v[5] = 10 + step * 127;
    const auto b = block_of(v);
    const auto got = decode_block(b);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(got[i], v[i]) << "step " << step << " index " << i;
  }
  // imax = imin: that pixel gets max, fourteen pixels take the deltas, the last finds none and
  // gets min.
  Arw2Block same{900, 100, 3, 3, {}};
  for (std::uint32_t k = 0; k < 14; ++k) same.deltas.push_back(k + 1);
  const auto got = decode_block(same);
  EXPECT_EQ(got[3], 900);
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i], 100 + ((i + 1) << 3));
  for (std::uint32_t i = 4; i < 15; ++i) EXPECT_EQ(got[i], 100 + (i << 3));
  EXPECT_EQ(got[15], 100);
  // max < min: shift 0, the named pixels still take max and min.
  const auto inverted = decode_block({50, 300, 0, 1, std::vector<std::uint32_t>(14, 2)});
  EXPECT_EQ(inverted[0], 50);
  EXPECT_EQ(inverted[1], 300);
  EXPECT_EQ(inverted[2], 302);
  // Values beyond 2047 are capped.
  const auto capped = decode_block({2047, 2000, 0, 1, std::vector<std::uint32_t>(14, 127)});
  EXPECT_EQ(capped[2], 2047);
}

TEST(Arw, Arw2RowsThroughTheCurve) {
  // 6024 pixels wide: 188 groups, the last 8 pixels LUT[0] = 0; a row beyond the strip stays 0.
  const std::uint32_t width = 6024, height = 3;
  std::mt19937 rng(7);
  Bytes strip;
  std::vector<std::array<std::uint32_t, 16>> values;
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t g = 0; g < width / 32; ++g) {
      for (int half = 0; half < 2; ++half) {
        std::array<std::uint32_t, 16> v{};
        const std::uint32_t step = 1u << (rng() % 5), base = rng() % (2048 - 127 * step);
        for (auto& x : v) x = base + step * (rng() % 128);
        values.push_back(v);
        const Bytes b = write_block(block_of(v));
        strip.insert(strip.end(), b.begin(), b.end());
      }
    }
    strip.resize(std::size_t{width} * (r + 1), 0xFF);
  }
  const auto lut = arw::tone_curve_lut(arw::default_curve_points());
  const auto out = arw::decode_arw2(strip, width, height, lut);
  ASSERT_EQ(out.size(), std::size_t{width} * height);
  std::size_t n = 0;
  for (std::uint32_t r = 0; r < 2; ++r) {
    for (std::uint32_t g = 0; g < width / 32; ++g) {
      for (int half = 0; half < 2; ++half, ++n) {
        for (std::uint32_t i = 0; i < 16; ++i)
          ASSERT_EQ(out[r * width + 32 * g + 2 * i + half], lut[values[n][i]]);
      }
    }
    for (std::uint32_t c = 6016; c < width; ++c) EXPECT_EQ(out[r * width + c], 0);
  }
  for (std::uint32_t c = 0; c < width; ++c) ASSERT_EQ(out[2 * width + c], 0);
}

TEST(Arw, Packed12Rows) {
  // The third row is cut short and stays zero.
  const Bytes strip{0x12, 0x34, 0x56, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10};
  const auto out = arw::decode_packed12(strip, 4, 3);
  EXPECT_EQ(out, (U16s{0x412, 0x563, 0xFFF, 0xFFF, 0x001, 0x100, 0, 0, 0, 0, 0, 0}));
}

TEST(Arw, WholeImageDriversMatchTheRowTasks) {
  // Images of many runs of rows and many steps of the output's zeroing, with strips that end
  // inside a row (the rows from there on stay zero), on the pool and on one thread: the same
  // samples as the row tasks run over one zeroed buffer.
  struct Case {
    std::uint32_t width, height;
    bool packed;
    std::size_t missing;  // bytes short of the whole strip
  };
  const Case cases[] = {{2000, 300, false, 0}, {2008, 301, false, 5000}, {6000, 40, false, 0},
                        {2002, 300, true, 0},  {1998, 257, true, 4001},  {2, 70000, true, 3}};
  const auto lut = arw::tone_curve_lut(arw::default_curve_points());
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    const std::size_t row_bytes = c.packed ? std::size_t{c.width} / 2 * 3 : c.width;
    Bytes strip(row_bytes * c.height - c.missing);
    for (auto& b : strip) b = static_cast<std::uint8_t>(rng());
    U16s want(std::size_t{c.width} * c.height, 0);
    if (c.packed) arw::unpack_packed12_rows(want, 0, strip, row_bytes);
    else arw::decode_arw2_rows(want, 0, strip, row_bytes, lut);
    const auto decode = [&] {
      return c.packed ? arw::decode_packed12(strip, c.width, c.height) : arw::decode_arw2(strip, c.width, c.height, lut);
    };
    EXPECT_TRUE(decode() == want) << c.width << " x " << c.height;
    tbb::task_arena one(1);
    one.execute([&] { EXPECT_TRUE(decode() == want) << c.width << " x " << c.height << ", one thread"; });
  }
}

TEST(Arw, ByteOrderOfSixteenBitStrips) {
  // Little-endian 14-bit samples: read big-endian many words reach 16384, read little-endian none.
  Bytes le;
  for (std::uint32_t i = 0; i < 4000; ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>((i * 97) % 16384);
    le.push_back(static_cast<std::uint8_t>(v));
    le.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  EXPECT_FALSE(arw::detect_swapped_samples(le, 14, true));
  EXPECT_FALSE(arw::detect_swapped_samples(le, 14, false));
  EXPECT_TRUE(arw::detect_swapped_samples(le, 16, true));
  EXPECT_TRUE(arw::detect_swapped_samples(Bytes{0x01}, 14, true));
  // Big-endian words declared little-endian are swapped back.
  Bytes be = le;
  for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
  EXPECT_TRUE(arw::detect_swapped_samples(be, 14, false));
}

// A quad-tiled layout over `file` whose tiles are appended as given.
ImageLayout quad_layout(Bytes& file, std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                        const std::vector<Bytes>& tiles) {
  ImageLayout l;
  l.width = w;
  l.height = h;
  l.bits_per_sample = {14};
  l.compression = 7;
  l.organisation.data = Organisation::Tiles{tw, th};
  for (const Bytes& t : tiles) {
    l.offsets.push_back(file.size());
    l.byte_counts.push_back(t.size());
    file.insert(file.end(), t.begin(), t.end());
  }
  return l;
}

// A tile of tw x th CFA samples with value f(x, y) in image coordinates, as a quad frame.
Bytes quad_tile(std::uint32_t x0, std::uint32_t y0, std::uint32_t tw, std::uint32_t th, std::uint8_t components = 4) {
  U16s s;
  for (std::uint32_t j = 0; j < th / 2; ++j)
    for (std::uint32_t i = 0; i < tw / 2; ++i)
      for (std::uint32_t q = 0; q < components; ++q)
        s.push_back(static_cast<std::uint16_t>((x0 + 2 * i + (q & 1)) + 100 * (y0 + 2 * j + (q >> 1))));
  return raw_test::encode_ljpeg(s, static_cast<std::uint16_t>(tw / 2), static_cast<std::uint16_t>(th / 2), components, 14);
}

TEST(Arw, LosslessQuadTiles) {
  // 2 x 2 tiles of 8 x 8 over a 12 x 14 image: the right and bottom tiles are cut.
  Bytes file(8, 0);
  const auto layout = quad_layout(file, 12, 14, 8, 8,
                                  {quad_tile(0, 0, 8, 8), quad_tile(8, 0, 8, 8), quad_tile(0, 8, 8, 8), quad_tile(8, 8, 8, 8)});
  EXPECT_TRUE(arw::is_lossless_quad_tiles(file, layout));
  const auto out = arw::decode_lossless_tiles(file, layout, 1u << 20);
  ASSERT_TRUE(out) << out.error().fmt();
  ASSERT_EQ(out->size(), 12u * 14u);
  for (std::uint32_t y = 0; y < 14; ++y)
    for (std::uint32_t x = 0; x < 12; ++x) ASSERT_EQ((*out)[y * 12 + x], x + 100 * y) << x << "," << y;

  // One bad tile -- bytes that are no JPEG at all (first or later) or a three-component frame
  // after a good tile -- leaves its area black and the rest of the image whole.
  const Bytes garbage(40, 0x5A);
  const std::pair<int, Bytes> broken_tiles[] = {{0, garbage}, {1, garbage}, {1, quad_tile(8, 0, 8, 8, 3)}};
  for (const auto& [first_bad, broken] : broken_tiles) {
    Bytes one_bad(8, 0);
    std::vector<Bytes> tiles{quad_tile(0, 0, 8, 8), quad_tile(8, 0, 8, 8)};
    tiles[first_bad] = broken;
    const auto l = quad_layout(one_bad, 16, 8, 8, 8, tiles);
    EXPECT_TRUE(arw::is_lossless_quad_tiles(one_bad, l)) << first_bad;
    const auto img = arw::decode_lossless_tiles(one_bad, l, 1u << 20);
    ASSERT_TRUE(img) << img.error().fmt();
    for (std::uint32_t y = 0; y < 8; ++y)
      for (std::uint32_t x = 0; x < 16; ++x) {
        const bool black = (x / 8) == static_cast<std::uint32_t>(first_bad);
        ASSERT_EQ((*img)[y * 16 + x], black ? 0u : x + 100 * y) << first_bad << " " << x << "," << y;
      }
  }
  // No tile decodes: the first tile's error.
  Bytes bad_file(8, 0);
  const auto bad = quad_layout(bad_file, 16, 8, 8, 8, {quad_tile(0, 0, 8, 8, 3), garbage});
  const auto failed = arw::decode_lossless_tiles(bad_file, bad, 1u << 20);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().fmt(), "corrupt raw data: lossless ARW tile: 48 samples in a 4\u00D74\u00D73 frame");
  Bytes three(8, 0);
  EXPECT_FALSE(arw::is_lossless_quad_tiles(three, quad_layout(three, 8, 8, 8, 8, {quad_tile(0, 0, 8, 8, 3)})));

  // Every tile offset beyond the file.
  Bytes past(8, 0);
  auto gone = quad_layout(past, 16, 8, 8, 8, {quad_tile(0, 0, 8, 8), quad_tile(8, 0, 8, 8)});
  gone.offsets = {past.size() + 10, past.size() + 20};
  gone.byte_counts = {0, 0};
  EXPECT_FALSE(arw::is_lossless_quad_tiles(past, gone));
  const auto none = arw::decode_lossless_tiles(past, gone, 1u << 20);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().fmt().starts_with("corrupt raw data: image data runs past the end of the file"))
      << none.error().fmt();  // the layout check's own error, unchanged
  const auto chunks = gone.chunks(past.size());
  const auto tiles = arw::decode_quad_tiles(past, chunks);
  ASSERT_EQ(tiles.size(), 2u);
  for (const auto& t : tiles) EXPECT_EQ(t.frame.error().fmt(), "corrupt raw data: tile offset past end of file");
}

}  // namespace
