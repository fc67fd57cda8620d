#include "tovira/raw/tiffraw.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cstring>
#include <random>

#include "tovira/raw/tests/ljpeg_test_encoder.h"
#include "tovira/raw/tests/preview_test_jpeg.h"

namespace {

namespace tiffraw = tovira_raw::tiffraw;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawError;
using tovira_raw::unpack::Packing;
using tovira_tiff::image::ImageLayout;
using tovira_tiff::image::Organisation;
using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;

ImageLayout strips(std::uint32_t w, std::uint32_t h, std::uint32_t rows, std::uint16_t bits,
                   std::uint16_t spp = 1) {
  ImageLayout l;
  l.width = w;
  l.height = h;
  l.bits_per_sample = {bits};
  l.samples_per_pixel = spp;
  l.organisation.data = Organisation::Strips{rows};
  return l;
}

ImageLayout tiles(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
                  std::uint16_t bits, std::uint16_t spp = 1) {
  ImageLayout l = strips(w, h, 1, bits, spp);
  l.organisation.data = Organisation::Tiles{tw, th};
  return l;
}

struct File {
  Bytes bytes;
  ImageLayout layout;
};

// An 8-byte lead-in, then the chunks one after another.
File place(ImageLayout layout, const std::vector<Bytes>& chunks) {
  File f{Bytes(8, 0xEE), std::move(layout)};
  for (const auto& c : chunks) {
    f.layout.offsets.push_back(f.bytes.size());
    f.layout.byte_counts.push_back(c.size());
    f.bytes.insert(f.bytes.end(), c.begin(), c.end());
  }
  return f;
}

Bytes be16(const U16s& v) {
  Bytes out;
  for (auto s : v) out.insert(out.end(), {std::uint8_t(s >> 8), std::uint8_t(s)});
  return out;
}

std::uint64_t unpack_row_bytes(std::uint64_t samples, std::uint32_t bits, bool floating) {
  return tovira_raw::unpack::row_bytes(samples, bits, Packing::MsbFirst, floating);
}

Bytes deflate(const Bytes& raw) {
  uLongf size = compressBound(uLong(raw.size()));
  Bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), uLong(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

tovira_raw::RawResult<tovira_raw::Samples> read(const File& f, bool big_endian = true,
                                                Packing packing = Packing::MsbFirst,
                                                RawDecodeLimits limits = {}) {
  return tiffraw::read_image_data(f.bytes, f.bytes.size(), f.layout, big_endian, packing, limits);
}

U16s u16(const tovira_raw::RawResult<tovira_raw::Samples>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().fmt());
  return r && r->u16() ? U16s(r->u16()->begin(), r->u16()->end()) : U16s{};
}

void expect_error(const tovira_raw::RawResult<tovira_raw::Samples>& r, const RawError& e,
                  const char* name = "") {
  ASSERT_FALSE(r.has_value()) << name;
  EXPECT_EQ(r.error(), e) << name << ": " << r.error().fmt();
}

TEST(TiffRaw, LayoutRefusals) {
  const Bytes row(200, 1);
  auto cut = place(strips(100, 2, 1, 16), {row, row});
  cut.bytes.resize(cut.bytes.size() - 1);
  auto few = place(strips(100, 3, 1, 16), {row, row});
  auto huge_tiles = place(tiles(10, 10, 4096, 4096, 8), {Bytes(100, 0)});
  ImageLayout sparse_layout = strips(4096, 4096, 4096, 16);
  auto sparse = place(sparse_layout, {Bytes(8, 0)});
  auto ljpeg = place(strips(400, 400, 400, 16), {Bytes(4000, 0)});
  ljpeg.layout.compression = 7;
  auto int32 = place(strips(2, 2, 2, 32), {Bytes(16, 0)});
  auto float8 = place(strips(2, 2, 2, 8), {Bytes(4, 0)});
  float8.layout.sample_format = 3;
  auto none = place(strips(2, 2, 2, 16), {});
  const struct {
    const char* name;
    const File& file;
    std::uint64_t max_samples;
    RawError error;
  } cases[] = {
      {"over the limit", few, 299, RawError::limit("image too large")},
      {"no chunks", none, 1 << 20, RawError::corrupt("no image data chunks")},
      {"cut short", cut, 1 << 20,
       RawError::corrupt("image data runs past the end of the file (a chunk ends at byte 408, the "
                         "file has 407): file cut short")},
      {"one strip missing", few, 1 << 20, RawError::corrupt("2 image data chunks, expected 3")},
      {"tiles far larger", huge_tiles, 1 << 20,
       RawError::limit("image data chunks far larger than the image")},
      {"too few bytes", sparse, 1 << 30,
       RawError::corrupt("8 bytes of image data cannot hold 16777216 samples")},
      {"too few lossless JPEG bytes", ljpeg, 1 << 20,
       RawError::corrupt("4000 bytes of lossless JPEG data cannot hold 160000 samples")},
      {"32-bit integers", int32, 1 << 20, RawError::unsupported("32-bit integer samples")},
      {"8-bit floats", float8, 1 << 20, RawError::unsupported("8-bit floating-point samples")},
  };
  for (const auto& c : cases) {
    auto r = tiffraw::read_chunks(c.file.bytes.size(), c.file.layout, c.max_samples);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
  }
  // One offset more than the grid needs is accepted.
  auto extra = place(strips(100, 2, 1, 16), {row, row, row});
  EXPECT_EQ(tiffraw::read_chunks(extra.bytes.size(), extra.layout, 1 << 20).value(), 200u);
}

TEST(TiffRaw, UncompressedChunkSizes) {
  auto exact = place(strips(100, 10, 10, 12), {Bytes(1500, 0)});
  auto chunks = exact.layout.chunks(exact.bytes.size());
  EXPECT_TRUE(tiffraw::check_uncompressed(exact.bytes.size(), exact.layout, chunks,
                                          Packing::MsbFirst).has_value());
  auto short_strip = place(strips(100, 10, 10, 12), {Bytes(1499, 0)});
  expect_error(read(short_strip),
               RawError::corrupt("an uncompressed chunk has 1499 bytes, expected at least 1500"));
  // An overhanging tile needs only its in-image part: one whole row of 4 pixels, then 2.
  auto tile = place(tiles(6, 2, 4, 4, 8), {Bytes(8, 7), Bytes(6, 9)});
  EXPECT_EQ(u16(read(tile)), (U16s{7, 7, 7, 7, 9, 9, 7, 7, 7, 7, 9, 9}));
  auto cut_tile = place(tiles(6, 2, 4, 4, 8), {Bytes(8, 7), Bytes(5, 9)});
  expect_error(read(cut_tile),
               RawError::corrupt("an uncompressed chunk has 5 bytes, expected at least 6"));
}

TEST(TiffRaw, GroupsAreBoundedByAQuarterOfTheImage) {
  auto groups_of = [](std::uint32_t w, std::uint32_t h, std::uint32_t rows) {
    const ImageLayout l = strips(w, h, rows, 16);
    ImageLayout with = l;
    for (std::uint32_t y = 0; y < h; y += rows) with.offsets.push_back(y);
    const auto chunks = with.chunks(std::uint64_t{1} << 40);
    return tiffraw::group_chunks(chunks, 1, std::uint64_t(w) * h);
  };
  const auto big = groups_of(6000, 4000, 100);  // 600,000 samples a strip, 6,000,000 a group
  ASSERT_EQ(big.size(), 4u);
  EXPECT_EQ(big[0], (std::pair<std::size_t, std::size_t>{0, 10}));
  const auto small = groups_of(1000, 1000, 100);  // ten strips fit in 1,048,576
  ASSERT_EQ(small.size(), 1u);
  const auto single = groups_of(1000, 1100, 1100);  // one strip larger than the target
  EXPECT_EQ(single.size(), 1u);
}

TEST(TiffRaw, UncompressedLayouts) {
  // 16-bit big-endian strips, the last one short of rows.
  const U16s all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  auto s16 = place(strips(3, 5, 2, 16),
                   {be16({1, 2, 3, 4, 5, 6}), be16({7, 8, 9, 10, 11, 12}), be16({13, 14, 15})});
  EXPECT_EQ(u16(read(s16)), all);
  // 12-bit packed rows, little-endian flag irrelevant.
  auto p12 = place(strips(2, 2, 2, 12), {Bytes{0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56}});
  EXPECT_EQ(u16(read(p12, false)), (U16s{0xABC, 0xDEF, 0x123, 0x456}));
  // Separate planes: each chunk fills every third sample.
  auto planar = place(strips(2, 1, 1, 8, 3), {Bytes{1, 2}, Bytes{3, 4}, Bytes{5, 6}});
  planar.layout.planar_config = 2;
  EXPECT_EQ(u16(read(planar)), (U16s{1, 3, 5, 2, 4, 6}));
}

TEST(TiffRaw, PlacementOfOverlappingAndForeignChunks) {
  using tovira_raw::tiffraw::DecodedChunk;
  using tovira_tiff::image::ImageChunk;
  const auto chunk = [](std::uint32_t x, std::uint32_t y, std::uint16_t plane, U16s v) {
    ImageChunk c;
    c.x = x;
    c.y = y;
    c.width = 2;
    c.height = 1;
    c.plane = plane;
    return DecodedChunk{c, tovira_raw::Samples{tovira_raw::Samples::U16(v.begin(), v.end())}};
  };
  // Contiguous 3 x 2 image: the later of two chunks at (0, 0) wins; a chunk at x = 2 copies
  // one column; a float chunk is skipped by the integer image.
  std::vector<DecodedChunk> chunks = {chunk(0, 0, 0, {1, 1}), chunk(0, 0, 0, {2, 2}),
                                      chunk(2, 1, 0, {3, 4})};
  chunks.push_back(DecodedChunk{chunks[0].chunk, tovira_raw::Samples::zeros_f32(2)});
  auto image = tovira_raw::Samples::zeros_u16(6);
  tiffraw::place_chunks(image, 3, chunks, 3, 2, 1, false);
  EXPECT_EQ(*image.u16(), (U16s{2, 2, 0, 0, 0, 3}));
  // Separate planes of a 2-sample image: plane 2 does not exist and is ignored.
  auto planar = tovira_raw::Samples::zeros_u16(4);
  const std::vector<DecodedChunk> planes = {chunk(0, 0, 0, {1, 2}), chunk(0, 0, 1, {3, 4}),
                                            chunk(0, 0, 2, {9, 9})};
  tiffraw::place_chunks(planar, 4, planes, 2, 1, 2, true);
  EXPECT_EQ(*planar.u16(), (U16s{1, 3, 2, 4}));

  // One chunk placed into an image that holds other values: the samples of its part that it
  // holds no value for, and all of them for a chunk of the other kind, become zeros; the rest
  // of the image is left alone.
  ImageLayout layout = tiles(3, 2, 2, 2, 16);
  const auto cx = tiffraw::make_context({}, 0, layout, false, Packing::MsbFirst, {});
  U16s held(6, 0xAAAA);
  DecodedChunk short_chunk = chunk(0, 0, 0, {5, 6, 7});
  short_chunk.chunk.height = 2;
  tiffraw::place_decoded_chunk(cx, short_chunk, {held.data(), nullptr});
  EXPECT_EQ(held, (U16s{5, 6, 0xAAAA, 7, 0, 0xAAAA}));
  DecodedChunk foreign{short_chunk.chunk, tovira_raw::Samples::zeros_f32(4)};
  foreign.chunk.x = 2;
  foreign.chunk.plane = 0;
  std::fill(held.begin(), held.end(), std::uint16_t{0xAAAA});
  tiffraw::place_decoded_chunk(cx, foreign, {held.data(), nullptr});
  EXPECT_EQ(held, (U16s{0xAAAA, 0xAAAA, 0, 0xAAAA, 0xAAAA, 0}));
}

TEST(TiffRaw, DeflateTilesWithPredictors) {
  // 5 x 3 image in 4 x 2 tiles of 16-bit samples with predictor 2 (little endian).
  std::mt19937 rng(1);
  U16s image(15);
  for (auto& v : image) v = std::uint16_t(rng());
  std::vector<Bytes> chunks;
  for (std::uint32_t ty = 0; ty < 3; ty += 2) {
    for (std::uint32_t tx = 0; tx < 5; tx += 4) {
      Bytes raw;
      for (std::uint32_t y = ty; y < ty + 2; ++y) {
        std::uint16_t previous = 0;
        for (std::uint32_t x = tx; x < tx + 4; ++x) {
          const std::uint16_t v = (x < 5 && y < 3) ? image[y * 5 + x] : 0;
          const std::uint16_t d = x == tx ? v : std::uint16_t(v - previous);
          previous = v;
          raw.insert(raw.end(), {std::uint8_t(d), std::uint8_t(d >> 8)});
        }
      }
      chunks.push_back(deflate(raw));
    }
  }
  auto f = place(tiles(5, 3, 4, 2, 16), chunks);
  f.layout.compression = 8;
  f.layout.predictor = 2;
  EXPECT_EQ(u16(read(f, false)), image);

  // 32-bit floats with the floating-point predictor, two samples per pixel.
  const std::vector<float> values = {1.0f, -2.0f, 0.5f, 1e10f, -0.0f, 3.25f};
  Bytes be;
  for (float v : values) {
    const auto b = std::bit_cast<std::uint32_t>(v);
    be.insert(be.end(), {std::uint8_t(b >> 24), std::uint8_t(b >> 16), std::uint8_t(b >> 8),
                         std::uint8_t(b)});
  }
  Bytes planes(be.size());
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 4; ++k) planes[k * 6 + j] = be[j * 4 + k];
  for (std::size_t i = planes.size(); i-- > 2;) planes[i] = std::uint8_t(planes[i] - planes[i - 2]);
  auto fl = place(strips(3, 1, 1, 32, 2), {deflate(planes)});
  fl.layout.compression = 8;
  fl.layout.predictor = 3;
  fl.layout.sample_format = 3;
  auto got = read(fl, false);
  ASSERT_TRUE(got.has_value()) << got.error().fmt();
  ASSERT_TRUE(got->f32());
  EXPECT_EQ(*got->f32(), values);
}

TEST(TiffRaw, DeflateRefusals) {
  // 1,024 16-bit samples need 2,048 bytes: one stored byte passes the ratio rule (and then
  // inflates to nothing); 1,025 samples do not.
  const Bytes packed = deflate(Bytes(2048, 0));
  auto ratio_ok = place(strips(1024, 1, 1, 16), {Bytes{packed[0]}});
  ratio_ok.layout.compression = 8;
  expect_error(read(ratio_ok),
               RawError::corrupt("a deflated chunk holds 0 bytes, fewer than the 2048 bytes its "
                                 "in-image samples span"));
  auto ratio_bad = place(strips(1025, 1, 1, 16), {Bytes{packed[0]}});
  ratio_bad.layout.compression = 8;
  expect_error(read(ratio_bad),
               RawError::corrupt("a deflated chunk of 2050 bytes is packed into only 1 bytes"));
  auto too_long = place(strips(100, 1, 1, 8), {deflate(Bytes(101, 3))});
  too_long.layout.compression = 8;
  expect_error(read(too_long),
               RawError::corrupt("deflate: the stream holds more than the 100 bytes expected"));
  Bytes broken = deflate(Bytes(100, 3));
  broken[0] = 0x79;  // a bad zlib header
  auto bad = place(strips(100, 1, 1, 8), {broken});
  bad.layout.compression = 8;
  auto r = read(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt().rfind("corrupt raw data: deflate: ", 0), 0u) << r.error().fmt();
  // The zlib wrapper: its header as zlib checks it, and the Adler-32 sum at the end of the
  // stream, which a stream cut before it goes without.
  const Bytes sound = deflate(Bytes(100, 3));
  const struct {
    std::size_t at;
    std::uint8_t value;
    const char* text;
  } broken_streams[] = {
      {0, 0x79, "deflate: incorrect header check"},
      {0, 0x87, "deflate: unknown compression method"},
      {0, 0x88, "deflate: invalid window size"},
      {1, 0xBB, "deflate: invalid stream"},  // a preset dictionary
      {sound.size() - 1, std::uint8_t(sound.back() ^ 1), "deflate: incorrect data check"},
  };
  for (const auto& b : broken_streams) {
    SCOPED_TRACE(b.text);
    Bytes z = sound;
    z[b.at] = b.value;
    // Headers that pass the sum of the two bytes reach the check that follows it.
    if (b.at == 0 && b.value != 0x79) z[1] = std::uint8_t(31 - (z[0] * 256u) % 31);
    auto f = place(strips(100, 1, 1, 8), {z});
    f.layout.compression = 8;
    expect_error(read(f), RawError::corrupt(b.text));
  }
  auto cut_sum = place(strips(100, 1, 1, 8), {Bytes(sound.begin(), sound.end() - 2)});
  cut_sum.layout.compression = 8;
  EXPECT_EQ(u16(read(cut_sum)), U16s(100, 3));
  auto lzw = place(strips(2, 1, 1, 8), {Bytes{1, 2}});
  lzw.layout.compression = 5;
  expect_error(read(lzw), RawError::unsupported("TIFF compression 5"));
}

TEST(TiffRaw, LosslessJpegTiles) {
  using ljpeg_fixture::Stream;
  // A 6 x 4 image in 4 x 4 tiles; each tile one 4 x 4 frame of two-sample pixels.
  std::mt19937 rng(3);
  U16s image(6 * 4 * 2);
  for (auto& v : image) v = std::uint16_t(rng() & 0xFFF);
  std::vector<Bytes> chunks;
  for (std::uint32_t tx = 0; tx < 6; tx += 4) {
    U16s tile(4 * 4 * 2, 0);
    for (std::uint32_t y = 0; y < 4; ++y)
      for (std::uint32_t x = 0; x < 4 && tx + x < 6; ++x)
        for (int c = 0; c < 2; ++c) tile[(y * 4 + x) * 2 + c] = image[(y * 6 + tx + x) * 2 + c];
    chunks.push_back(ljpeg_fixture::encode(
        Stream{.width = 4, .height = 4, .components = 2, .precision = 12, .predictor = 6,
               .restart = 3},
        tile));
  }
  auto f = place(tiles(6, 4, 4, 4, 12, 2), chunks);
  f.layout.compression = 7;
  EXPECT_EQ(u16(read(f)), image);

  // A frame of whole rows covering the image part is padded; one ending mid-row fails.
  const U16s rows3(3 * 4, 5);
  auto padded = place(tiles(4, 3, 4, 4, 12), {ljpeg_fixture::encode(
                                                  Stream{.width = 4, .height = 3, .precision = 12},
                                                  rows3)});
  padded.layout.compression = 7;
  EXPECT_EQ(u16(read(padded)), rows3);
  auto odd = place(tiles(4, 3, 4, 4, 12),
                   {ljpeg_fixture::encode(Stream{.width = 5, .height = 2, .precision = 12},
                                          U16s(10, 5))});
  odd.layout.compression = 7;
  expect_error(read(odd), RawError::corrupt("lossless JPEG tile has 10 samples, expected 16"));
  // Floating-point samples cannot come from lossless JPEG tiles.
  auto fl = f;
  fl.layout.sample_format = 3;
  fl.layout.bits_per_sample = {16};
  expect_error(read(fl), RawError::unsupported("lossless JPEG tiles of floating-point samples"));

  // The probe reads the first frame header only.
  auto probe = tiffraw::read_or_probe(true, f.bytes, f.bytes.size(), f.layout, true,
                                      Packing::MsbFirst, {});
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->is_u16() && probe->empty());
  auto broken = f;
  broken.bytes[broken.layout.offsets[0] + 1] = 0;  // SOI gone
  auto bad_probe = tiffraw::read_or_probe(true, broken.bytes, broken.bytes.size(), broken.layout,
                                          true, Packing::MsbFirst, {});
  ASSERT_FALSE(bad_probe.has_value());
  EXPECT_EQ(bad_probe.error().fmt(), "corrupt raw data: lossless JPEG: missing SOI");
}

TEST(TiffRaw, FirstFailingChunkInListOrderDecides) {
  // Strips of 1,048,576 samples each form one group apiece: the error of the second group is
  // returned although the first decoded; inside a group the first failing chunk decides.
  // First strip a sound stream, second broken.
  Bytes good = deflate(Bytes(1 << 20, 1)), bad = good;
  bad[0] = 0x79;
  auto f = place(strips(1024, 2048, 1024, 8), {good, bad});
  f.layout.compression = 8;
  auto r = read(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt().rfind("corrupt raw data: deflate: ", 0), 0u);

  auto mixed = place(strips(4, 3, 1, 8), {deflate(Bytes(4, 1)), Bytes{0x78}, Bytes(4, 9)});
  mixed.layout.compression = 8;
  mixed.layout.byte_counts[2] = 1;  // both the second and third strips are hopeless
  expect_error(read(mixed), RawError::corrupt("a deflated chunk holds 0 bytes, fewer than the 4 "
                                              "bytes its in-image samples span"));

  // Of 64 strips decoded together, the 20th and the 50th fail in different ways: the 20th's
  // error is the answer, however the threads ran.
  std::vector<Bytes> many(64, deflate(Bytes(64, 2)));
  Bytes header_broken = many[0];
  header_broken[0] = 0x79;
  many[19] = Bytes{0x78};
  many[49] = header_broken;
  auto f64 = place(strips(64, 64, 1, 8), many);
  f64.layout.compression = 8;
  for (int run = 0; run < 20; ++run)
    expect_error(read(f64), RawError::corrupt("a deflated chunk holds 0 bytes, fewer than the 64 "
                                              "bytes its in-image samples span"));
}

// The image read decodes each chunk straight into its place; it must give what decoding each
// chunk on its own and placing it gives, over tiles past the edges, strips, separate planes,
// bit depths, byte orders, predictors, lossless JPEG frames and both sample kinds.
TEST(TiffRaw, ImageReadMatchesDecodedChunksPlaced) {
  using tovira_raw::tiffraw::DecodedChunk;
  std::mt19937 rng(9);
  const struct {
    bool tiled;
    std::uint16_t bits, spp, planar, compression, predictor, format;
    bool big_endian;
  } cases[] = {
      {true, 16, 1, 1, 8, 2, 1, false},     {true, 8, 1, 1, 8, 2, 1, true},
      {true, 12, 3, 1, 8, 34892, 1, true},  {true, 16, 3, 2, 8, 2, 1, true},
      {false, 16, 1, 1, 8, 34893, 1, false}, {false, 10, 2, 1, 1, 1, 1, true},
      {true, 16, 2, 2, 1, 1, 1, false},     {true, 32, 1, 1, 8, 3, 3, false},
      {false, 16, 3, 1, 8, 34894, 3, true}, {true, 24, 2, 2, 1, 1, 3, true},
      {true, 14, 1, 1, 7, 1, 1, false},     {false, 12, 2, 1, 7, 1, 1, true},
      {true, 16, 2, 2, 7, 1, 1, false},
  };
  const std::uint32_t w = 45, h = 21;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.bits << "-bit, compression " << c.compression
                                      << ", predictor " << c.predictor);
    ImageLayout layout = c.tiled ? tiles(w, h, 16, 16, c.bits, c.spp) : strips(w, h, 8, c.bits, c.spp);
    layout.planar_config = c.planar;
    layout.compression = c.compression;
    layout.predictor = c.predictor;
    layout.sample_format = c.format;
    const bool floating = c.format == 3;
    const std::uint32_t t = c.planar == 2 ? 1 : c.spp;
    const std::uint32_t across = c.tiled ? 3 : 1, down = c.tiled ? 2 : 3;
    const std::uint32_t cw = c.tiled ? 16 : w;
    std::vector<Bytes> chunks;
    for (std::uint32_t plane = 0; plane < (c.planar == 2 ? c.spp : 1u); ++plane) {
      for (std::uint32_t i = 0; i < across * down; ++i) {
        const std::uint32_t ch = c.tiled ? 16 : std::min(8u, h - (i / across) * 8);
        if (c.compression == 7) {
          // Every selection value, with and without a point transform and restarts.
          U16s samples(std::size_t(cw) * ch * t);
          for (auto& v : samples) v = std::uint16_t(rng() & ((1u << c.bits) - 1) & ~1u);
          chunks.push_back(ljpeg_fixture::encode(
              ljpeg_fixture::Stream{.width = cw, .height = ch, .components = t,
                                    .precision = c.bits, .predictor = std::uint8_t(i % 8),
                                    .point_transform = std::uint8_t(i % 2),
                                    .restart = i % 3 == 0 ? 0u : 5u},
              samples));
          continue;
        }
        Bytes raw(unpack_row_bytes(cw * t, c.bits, floating) * ch);
        for (auto& b : raw) b = std::uint8_t(rng());
        chunks.push_back(c.compression == 8 ? deflate(raw) : raw);
      }
    }
    const File f = place(layout, chunks);
    auto got = read(f, c.big_endian);
    ASSERT_TRUE(got.has_value()) << got.error().fmt();

    const auto cx = tiffraw::make_context(f.bytes, f.bytes.size(), f.layout, c.big_endian,
                                          Packing::MsbFirst, {});
    std::vector<DecodedChunk> decoded;
    for (const auto& chunk : f.layout.chunks(f.bytes.size())) {
      auto d = tiffraw::decode_chunk(cx, chunk);
      ASSERT_TRUE(d.has_value()) << d.error().fmt();
      decoded.push_back(std::move(*d));
    }
    auto want = tovira_raw::Samples::zeros(floating, std::size_t(w) * h * c.spp);
    tiffraw::place_chunks(want, std::size_t(w) * h * c.spp, decoded, w, h, c.spp, c.planar == 2);
    if (floating) {
      ASSERT_EQ(got->f32()->size(), want.f32()->size());
      EXPECT_EQ(0, std::memcmp(got->f32()->data(), want.f32()->data(), want.size() * 4));
    } else {
      EXPECT_EQ(*got->u16(), *want.u16());
    }
  }
}

// Many small chunks, read on the pool: integer tiles go straight into an unwritten image, float
// tiles into one zero-filled in several steps meanwhile (the workers decode straight into the
// rows already filled, and chunks whose rows are not yet filled aside, handed over). Either way
// every sample is the one written, on every run, and a broken tile late in the list decides.
TEST(TiffRaw, ManyChunksReadOnThePool) {
  const std::uint32_t w = 1000, h = 2600, tile = 64;
  std::vector<float> image(std::size_t(w) * h);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = float(std::uint16_t(i * 2654435761u >> 7));
  for (const bool floating : {false, true}) {
    SCOPED_TRACE(floating ? "float" : "integer");
    std::vector<Bytes> chunks;
    for (std::uint32_t ty = 0; ty < h; ty += tile) {
      for (std::uint32_t tx = 0; tx < w; tx += tile) {
        Bytes raw;
        for (std::uint32_t y = ty; y < ty + tile; ++y) {
          std::uint16_t previous = 0;
          for (std::uint32_t x = tx; x < tx + tile; ++x) {
            const float v = x < w && y < h ? image[std::size_t(y) * w + x] : 0;
            if (floating) {
              const auto bits = std::bit_cast<std::uint32_t>(v);
              for (int k = 0; k < 4; ++k) raw.push_back(std::uint8_t(bits >> 8 * k));
              continue;
            }
            const auto u = std::uint16_t(v);
            const std::uint16_t d = x == tx ? u : std::uint16_t(u - previous);
            previous = u;
            raw.insert(raw.end(), {std::uint8_t(d), std::uint8_t(d >> 8)});
          }
        }
        chunks.push_back(deflate(raw));
      }
    }
    auto f = place(tiles(w, h, tile, tile, floating ? 32 : 16), chunks);
    f.layout.compression = 8;
    f.layout.predictor = floating ? 1 : 2;
    f.layout.sample_format = floating ? 3 : 1;
    for (int run = 0; run < 4; ++run) {
      auto got = read(f, false);
      ASSERT_TRUE(got.has_value()) << got.error().fmt();
      if (floating) {
        ASSERT_TRUE(got->f32());
        ASSERT_EQ(*got->f32(), image) << "run " << run;
      } else {
        ASSERT_TRUE(got->u16());
        ASSERT_TRUE(std::equal(got->u16()->begin(), got->u16()->end(), image.begin(), image.end()))
            << "run " << run;
      }
    }
    f.bytes[f.layout.offsets[600]] = 0x79;
    for (int run = 0; run < 4; ++run) {
      auto r = read(f, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().fmt().rfind("corrupt raw data: deflate: ", 0), 0u) << r.error().fmt();
    }
  }
}

TEST(TiffRaw, LossyJpegTiles) {
  // A frame narrower than its 16 x 16 tile but covering the 10 x 8 in-image part.
  auto grey = place(tiles(10, 8, 16, 16, 8), {preview_fixture::encode_test_jpeg(12, 8, 1, 128)});
  grey.layout.compression = 34892;
  const U16s samples = u16(read(grey));
  ASSERT_EQ(samples.size(), 80u);
  for (auto v : samples) EXPECT_NEAR(v, 128, 2);

  auto rgb = place(tiles(8, 8, 16, 16, 8, 3), {preview_fixture::encode_test_jpeg(8, 8, 1, 10)});
  rgb.layout.compression = 34892;
  expect_error(read(rgb), RawError::corrupt("lossy JPEG has 1 components, expected 3"));
  auto four = place(tiles(8, 8, 16, 16, 8, 4), {preview_fixture::encode_test_jpeg(8, 8, 3, 10)});
  four.layout.compression = 34892;
  expect_error(read(four), RawError::unsupported("lossy JPEG with 4 samples per pixel"));
  auto small = place(tiles(10, 8, 16, 16, 8), {preview_fixture::encode_test_jpeg(9, 8, 1, 1)});
  small.layout.compression = 34892;
  expect_error(read(small), RawError::corrupt("a lossy JPEG of 9 x 8 does not cover the 10 x 8 "
                                              "of its tile inside the image"));
  auto junk = place(tiles(8, 8, 16, 16, 8), {Bytes{0xFF, 0xD8, 0xFF, 0xC0, 0, 3, 1}});
  junk.layout.compression = 34892;
  auto r = read(junk);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().fmt().rfind("corrupt raw data: lossy JPEG tile: ", 0), 0u) << r.error().fmt();
}

TEST(TiffRaw, TightlyPacked) {
  auto packed = place(strips(10, 4, 2, 12), {Bytes(30, 0), Bytes(30, 0)});
  EXPECT_TRUE(tiffraw::is_tightly_packed(packed.layout, packed.bytes.size()));
  auto padded = place(strips(10, 4, 2, 12), {Bytes(32, 0), Bytes(30, 0)});
  EXPECT_FALSE(tiffraw::is_tightly_packed(padded.layout, padded.bytes.size()));
  auto rgb = place(strips(10, 4, 4, 8, 3), {Bytes(120, 0)});
  EXPECT_FALSE(tiffraw::is_tightly_packed(rgb.layout, rgb.bytes.size()));
}

}  // namespace
