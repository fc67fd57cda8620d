/*
 * Builds synthetic Nikon files in memory, decodes them and compares samples, metadata or the exact
 * error text. Typically a ramp image is encoded or packed into a strip, placed in a `wn::File`,
 * serialised by `write_file` and read through `decode_raw`, so format detection takes part too.
 * The strip, field and colour helpers are also called directly where a whole file would hide which
 * rule decided. Several tests change one `wn::File` step by step, so each later check depends on
 * the fields set before it.
 */
#include "tovira/raw/nef.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/tests/nef_writer.h"

namespace {

namespace rt = raw_test;
namespace wn = raw_test::nef;
namespace nef = tovira_raw::nef;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;
using tovira_raw::RawImage;
using tovira_raw::RawRect;
using U16s = std::vector<std::uint16_t>;

tovira_raw::RawResult<RawImage> nef_decode(const rt::Bytes& file, bool metadata_only = false) {
  return tovira_raw::decode_raw(file, metadata_only, RawDecodeLimits{});
}
// Success gives an empty string, so a file that unexpectedly decodes fails the text comparison
// instead of reading an error that is not there.
std::string nef_error(const rt::Bytes& file, bool metadata_only = false) {
  const auto r = nef_decode(file, metadata_only);
  return r ? "" : r.error().fmt();
}
// The reference points into `img`, which must outlive it, and the dereference needs 16-bit samples
// to be present.
const tovira_raw::Samples::U16& nef_samples(const RawImage& img) { return *img.samples.u16(); }

// The column and row parity offsets give the four mosaic positions different levels, and the
// modulo keeps values within 0..max. With max 1000, pixel (3, 1) is 111 + 91 + 400 + 150 = 752,
// while (10, 10) wraps from 1280 to 279. `max` must fit 16 bits.
U16s nef_ramp(std::uint32_t w, std::uint32_t h, std::uint32_t max) {
  U16s s(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      s[std::size_t{y} * w + x] = std::uint16_t((37 * x + 91 * y + (x % 2) * 400 + (y % 2) * 150) % (max + 1));
  return s;
}

// A compressed NEF of `indices` with the given linearisation table.
wn::File nef_file(std::uint32_t w, std::uint32_t h, std::uint16_t bits, const rt::Bytes& stream,
                         const rt::Bytes& table) {
  wn::File f;
  f.width = w;
  f.height = h;
  f.bits = bits;
  f.strips = {stream};
  // This replaces the whole maker note; a test that needs more tags adds them to the returned file
  // afterwards.
  f.note = {{150, rt::undefined(table)}};
  return f;
}

TEST(NefDecode, CompressedVariantsRoundTrip) {
  const std::uint32_t w = 32, h = 24;
  const std::array<std::uint16_t, 4> vpred{500, 600, 700, 800};
  // The same four starting predictors in the type the encoder takes. They must equal `vpred`,
  // which goes into the table, or the decoder would start from other values than the encoder did.
  const std::array<std::int32_t, 4> vpred32{500, 600, 700, 800};
  // 513 points over 4,096 codes: step 8, 4,097 curve entries. Bytes 562 and 563 of a table
  // that long hold the split row, here point 275, which must be 0 for no split.
  const auto make_points = [](std::size_t n) {
    U16s p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = std::uint16_t(i * i / 8 + i);
    // Points start at byte 12, so point 275 lies at 12 + 2 * 275 = 562. Zeroing it puts a dip in
    // the curve, which `expand` reproduces because it reads the same points.
    if (n > 275) p[275] = 0;
    return p;
  };
  const auto expand = [](const U16s& points, std::size_t index) {
    // Linear interpolation in integers. With 513 points the step is 8, so index 20 gives i = 2, e
    // = 4 and (4 * 2 + 4 * 4) / 8 = 3.
    const std::size_t step = 4096 / (points.size() - 1), i = index / step, e = index % step;
    // Index 4096 lands exactly on the last point, which has no right-hand neighbour to interpolate
    // with.
    if (i + 1 == points.size()) return points.back();
    return std::uint16_t(((step - e) * points[i] + e * points[i + 1]) / step);
  };
  struct Case {
    const char* what;
    std::uint16_t bits;
    bool lossy;
    std::uint16_t split;
  } cases[] = {
      {"lossless 12-bit", 12, false, 0},
      {"lossless 14-bit", 14, false, 0},
      {"lossy 0x44 0x20", 12, true, 0},
      {"lossy after split", 12, true, 17},
  };
  for (const Case& c : cases) {
    // Lossy codes run up to 4096 inclusive, matching the 4,097 curve entries; lossless samples
    // stop at 4095 or 16383.
    const std::int32_t max = c.lossy ? 4096 : (1 << c.bits) - 1;
    const U16s image = nef_ramp(w, h, c.lossy ? 1000 : std::uint32_t(max));
    const wn::Stream s = wn::encode_stream(image, w, h, c.bits, c.lossy, max, vpred32, c.split);
    // 257 points end at byte 12 + 2 * 257 = 526, before the split row at 562, so the two do not
    // overlap. The step is then 16.
    const U16s points = make_points(c.split ? 257 : 513);
    const rt::Bytes table =
        c.lossy ? wn::linearization_table(0x44, 0x20, vpred, points,
                                          c.split ? std::optional<std::uint16_t>(c.split) : std::nullopt)
                : wn::linearization_table(0x46, 0x00, vpred, {});
    const rt::Bytes file = wn::write_file(nef_file(w, h, c.bits, s.data, table));
    const auto img = nef_decode(file);
    ASSERT_TRUE(img) << c.what << ": " << img.error().fmt();
    // Expectations start from the indices the encoder reports, not from `image`, since lossy
    // coding need not keep the input exactly. The curve is applied only for the lossy cases;
    // lossless samples come out as coded.
    U16s expected = s.indices;
    if (c.lossy)
      for (auto& v : expected) v = expand(points, v);
    EXPECT_EQ(nef_samples(*img), expected) << c.what;
    EXPECT_EQ(img->format, RawFormat::Nef);
    EXPECT_EQ(img->bits_per_sample, c.bits);
    EXPECT_EQ(img->cfa, tovira_raw::CfaPattern::from_name("RGGB"));
  }
}

TEST(NefDecode, LinearizationTableRefusals) {
  const std::uint32_t w = 16, h = 8;
  const rt::Bytes stream(w * h, 0);
  // Only the table and bit depth vary here. The zero stream is a placeholder: the expected
  // messages all concern the table or the depth.
  const auto with = [&](rt::Bytes table, std::uint16_t bits = 12) {
    return nef_error(wn::write_file(nef_file(w, h, bits, stream, table)));
  };
  // 682 intervals do not divide 4096 codes evenly (4096 = 6 * 682 + 4), unlike the 512 and 256
  // intervals used in the round trip.
  EXPECT_EQ(with(wn::linearization_table(0x44, 0x20, {}, U16s(683, 1))),
            "unsupported raw variant: NEF: 683-point lossy curve for 12-bit data");
  EXPECT_EQ(with(wn::linearization_table(0x44, 0x30, {}, U16s(2, 1))),
            "unsupported raw variant: Nikon compressed NEF version 0x44 0x30");
  EXPECT_EQ(with(wn::linearization_table(0x45, 0x20, {}, U16s(2, 1))),
            "unsupported raw variant: Nikon compressed NEF version 0x45 0x20");
  EXPECT_EQ(with(wn::linearization_table(0x44, 0x10, {}, U16s(1, 1))),
            "corrupt raw data: NEF: linearization curve of 1 points");
  EXPECT_EQ(with({0x46}), "corrupt raw data: NEF: linearization table too short (1 bytes)");
  rt::Bytes cut = wn::linearization_table(0x44, 0x10, {}, U16s(20, 1));
  // Twenty two-byte points need 40 bytes by themselves, so the declared count cannot fit in the 30
  // that remain.
  cut.resize(30);
  EXPECT_EQ(with(cut), "corrupt raw data: NEF: linearization table too short (30 bytes)");
  // The table is one that decodes at 12 and 14 bits above, so the depth alone causes this refusal.
  EXPECT_EQ(with(wn::linearization_table(0x46, 0, {}, {}), 10),
            "unsupported raw variant: Nikon compressed NEF with 10-bit samples");
}

TEST(NefDecode, CutDataAndMetadataOnly) {
  const std::uint32_t w = 16, h = 200;
  const U16s image = nef_ramp(w, h, 1000);
  const wn::Stream s = wn::encode_stream(image, w, h, 12, true, 4096, {}, 0);
  const rt::Bytes table = wn::linearization_table(0x44, 0x20, {}, U16s{0, 4096, 8192});

  // Damage after row 130: the full decode fails, the first 128 rows still decode.
  rt::Bytes damaged = s.data;
  // `row_bits[131]` is rounded up to a whole byte so that the final bits of row 130 survive.
  // Filling from there leaves the 128 rows of the metadata pass intact, and the first bad code
  // falls in row 131.
  std::fill(damaged.begin() + std::ptrdiff_t((s.row_bits[131] + 7) / 8), damaged.end(), 0xFF);
  const rt::Bytes file = wn::write_file(nef_file(w, h, 12, damaged, table));
  EXPECT_EQ(nef_error(file), "corrupt raw data: NEF: invalid Huffman code at row 131");
  const auto meta = nef_decode(file, true);
  ASSERT_TRUE(meta) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->width, w);
  EXPECT_EQ(meta->height, h);
  EXPECT_EQ(meta->white, std::vector<float>{4095.0f});  // the D4 row does not match this size
  const auto full = nef_decode(wn::write_file(nef_file(w, h, 12, s.data, table)));
  ASSERT_TRUE(full);
  // Crop must not depend on the mode, even though the metadata pass sees only part of the image.
  EXPECT_EQ(full->to_metadata().crop, meta->to_metadata().crop);

  // Data said to start inside the file header.
  rt::Bytes in_header = wn::write_file(nef_file(w, h, 12, s.data, table));
  // Tag 273 is the strip offset, and 4 lies inside the 8-byte TIFF header. The refusal must also
  // come in metadata-only mode, which would otherwise return a result for such a file.
  rt::patch_long_everywhere(in_header, 273, 4);
  for (const bool metadata_only : {false, true}) EXPECT_EQ(nef_error(in_header, metadata_only), rt::kDataInHeader);

  // Cut short: zero bytes decode until 64 bits past the end.
  rt::Bytes cut(s.data.begin(), s.data.begin() + std::ptrdiff_t(w * h / 4));
  const std::string e = nef_error(wn::write_file(nef_file(w, h, 12, cut, table)));
  EXPECT_TRUE(e.starts_with("corrupt raw data: NEF: compressed data ends at row ")) << e;
  EXPECT_TRUE(e.ends_with(" of 200")) << e;
}

TEST(NefDecode, HighEfficiencyRefused) {
  const std::string he =
      "unsupported raw variant: Nikon High Efficiency NEF (HE / HE\u2605, a JPEG XS-based codec "
      "whose format is not published; shoot RAW Lossless compressed to edit the raw data)";
  wn::File by_markers;
  rt::Bytes jxs(16 * 16, 0);
  // These four leading bytes, the start of a JPEG XS codestream, are enough without a tag 147
  // value set by the test. Below, 13 or 14 in tag 147 is enough with an all-zero strip, so either
  // sign alone leads to the refusal.
  jxs[0] = 0xFF, jxs[1] = 0x10, jxs[2] = 0xFF, jxs[3] = 0x50;
  by_markers.strips = {jxs};
  EXPECT_EQ(nef_error(wn::write_file(by_markers)), he);
  wn::File by_value;
  by_value.strips = {rt::Bytes(16 * 16, 0)};
  by_value.note = {{147, rt::shorts({13})}};
  EXPECT_EQ(nef_error(wn::write_file(by_value)), he);
  by_value.note = {{147, rt::shorts({14})}};
  EXPECT_EQ(nef_error(wn::write_file(by_value)), he);
}

TEST(NefStrip, StridesAndLayouts) {
  // Describes a single strip at offset 0 whose byte count is independent of the data passed to
  // `decode_strip`, which lets the cases below make the two disagree.
  const auto layout = [](std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint64_t bytes) {
    tovira_tiff::image::ImageLayout l;
    l.width = w;
    l.height = h;
    l.bits_per_sample = {bits};
    l.offsets = {0};
    l.byte_counts = {bytes};
    l.organisation.data = tovira_tiff::image::Organisation::Strips{h};
    l.compression = 34713;
    return l;
  };
  const std::string refused =
      "unsupported raw variant: Nikon compressed NEF without a linearization table (maker note 0x96)";
  const U16s image = nef_ramp(4000, 2, 16383);
  for (const std::size_t stride : {7008u, 7000u})
    for (const bool packed : {false, true}) {
      // A row of 4000 14-bit samples takes 7000 bytes, or 7008 when padded to a multiple of 16.
      // The padded stride is recognised by size alone. The tight one needs the `packed` flag;
      // without it the strip is taken for a compressed stream and refused for lack of a table.
      const rt::Bytes data = wn::pack_lsb(image, 4000, 14, stride);
      const auto r = nef::decode_strip(data, layout(4000, 2, 14, data.size()), 2, packed, 1u << 30);
      if (stride == 7000 && !packed) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().fmt(), refused);
      } else {
        ASSERT_TRUE(r) << stride << packed;
        EXPECT_EQ(*r, image) << stride << packed;
      }
    }
  // 4002 samples take 7003.5 bytes, which also pads to 7008, yet the strip is refused: a matching
  // padded stride is not sufficient by itself.
  const rt::Bytes wide(7008 * 2, 0);
  const auto odd = nef::decode_strip(wide, layout(4002, 2, 14, wide.size()), 2, false, 1u << 30);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().fmt(), refused);

  // 12-bit samples ten to a 16-byte block (an odd width, which no bit stream admits), and in
  // big-endian words shifted up by 4.
  const U16s blocked = nef_ramp(25, 3, 4095);
  rt::Bytes blocks;
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t b = 0; b < 3; ++b) {
      U16s ten(10, 0);
      // 25 columns need three blocks; the last holds five real samples and five zeros, and the
      // second bound stops it from running into the next row.
      for (std::size_t i = 0; i < 10 && b * 10 + i < 25; ++i) ten[i] = blocked[r * 25 + b * 10 + i];
      rt::Bytes block = wn::pack_msb(ten, 10, 12);
      // Ten 12-bit samples fill 15 bytes, and this padding byte completes the block of 16.
      block.push_back(0);
      blocks.insert(blocks.end(), block.begin(), block.end());
    }
  auto r = nef::decode_strip(blocks, layout(25, 3, 12, blocks.size()), 3, false, 1u << 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, blocked);
  const U16s twelve = nef_ramp(20, 3, 4095);
  rt::Bytes words;
  // The high byte comes first: 0xABC is stored as 0xAB, 0xC0.
  for (auto v : twelve) words.insert(words.end(), {std::uint8_t(v >> 4), std::uint8_t(v << 4)});
  // Two of the three rows are requested, so exactly the first 40 samples must come back.
  r = nef::decode_strip(words, layout(20, 3, 12, words.size()), 2, false, 1u << 30);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, U16s(twelve.begin(), twelve.begin() + 40));

  // One byte more than 120 no longer matches the word layout. The layout is judged before the data
  // length, hence this message and not the one about an incomplete strip.
  EXPECT_EQ(nef::decode_strip(words, layout(20, 3, 12, words.size() + 1), 3, false, 1u << 30).error().fmt(),
            refused);
  // The image has 20 * 3 = 60 pixels, one above the limit of 59.
  EXPECT_EQ(nef::decode_strip(words, layout(20, 3, 12, words.size()), 3, false, 59).error().fmt(),
            "limit exceeded: image too large");
  // Here the layout is right but the data is a byte shorter than the strip claims.
  rt::Bytes short_file(words.begin(), words.end() - 1);
  EXPECT_EQ(nef::decode_strip(short_file, layout(20, 3, 12, words.size()), 3, false, 1u << 30).error().fmt(),
            "corrupt raw data: NEF: incomplete image strip");
}

TEST(NefDecode, PackedStripsThroughTheMakerNote) {
  const U16s image = nef_ramp(64, 4, 16383);
  wn::File f;
  f.width = 64;
  f.height = 4;
  f.bits = 14;
  // 64 * 14 / 8 = 112 bytes is already a multiple of 16, so tight and padded rows coincide.
  f.strips = {wn::pack_lsb(image, 64, 14, 112)};
  f.note = {{147, rt::shorts({10})}};
  const auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(nef_samples(*img), image);
  // Only tag 147 changes. The value 6 announces 12-bit packing, which contradicts the 14-bit
  // samples and must be refused instead of unpacked at the wrong width.
  f.note = {{147, rt::shorts({6})}};
  EXPECT_EQ(nef_error(wn::write_file(f)), "unsupported raw variant: Nikon packed 12-bit NEF with 14-bit samples");
}

TEST(NefDecode, NrwWordsAndUncompressedPacking) {
  // 12-bit samples as a most-significant-bit-first stream inside little-endian 32-bit words.
  const U16s image = nef_ramp(8, 4, 4095);
  rt::Bytes msb = wn::pack_msb(image, 8, 12);
  rt::Bytes words = msb;
  // A row is 8 * 12 / 8 = 12 bytes, three whole words, so reversing each group of four never
  // leaves a partial word.
  for (std::size_t i = 0; i + 4 <= words.size(); i += 4) std::reverse(words.begin() + i, words.begin() + i + 4);
  wn::File f;
  f.width = 8;
  f.height = 4;
  f.compression = 1;
  f.model = "COOLPIX P7000";
  f.strips = {words};
  f.note = {{20, rt::undefined({'N', 'R', 'W', ' ', 0, 1, 0, 0})}};
  auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(nef_samples(*img), image);
  // With the note gone and the model unchanged, the same samples must be read as a plain byte
  // stream: the word swap depends on the note, not on the camera name.
  f.note.clear();
  f.strips = {msb};
  img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img);
  EXPECT_EQ(nef_samples(*img), image);

  f.bits = 10;
  // Ten-bit rows take 8 * 10 / 8 = 10 bytes, a packing the decoder does not offer, so the error
  // reports the row size.
  f.strips = {rt::Bytes(8 * 4 * 10 / 8)};
  EXPECT_EQ(nef_error(wn::write_file(f)),
            "unsupported raw variant: NEF uncompressed packing (10 bytes per 8-sample row)");

  // The NRW form: one directory; the record still says Nef.
  wn::File nrw;
  nrw.width = 8;
  nrw.height = 4;
  nrw.compression = 1;
  nrw.bits = 16;
  nrw.single_directory = true;
  rt::Bytes le;
  // Low byte first, unlike the big-endian 12-bit words in the strip test.
  for (auto v : image) le.insert(le.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  nrw.strips = {le};
  const rt::Bytes nrw_file = wn::write_file(nrw);
  ASSERT_EQ(tovira_raw::detect_raw_format(nrw_file), RawFormat::Nrw);
  img = nef_decode(nrw_file);
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->format, RawFormat::Nef);
  EXPECT_EQ(nef_samples(*img), image);
}

TEST(NefDecode, SmallRaw) {
  const std::uint32_t w = 4, h = 2;
  // Two pixel pairs a row: (Y0, Y1, Cb, Cr) = (1000, 1000, 2048, 2048) and (1000, 1000, 2048, 2148).
  const U16s values{1000, 1000, 2048, 2048, 1000, 1000, 2048, 2148};
  U16s all;
  for (std::uint32_t r = 0; r < h; ++r) all.insert(all.end(), values.begin(), values.end());
  wn::File f;
  f.width = w;
  f.height = h;
  // Each row has eight 12-bit values, 12 bytes, so both rows together form one packed run of 16
  // values in 24 bytes. That is three bytes a pixel.
  f.strips = {wn::pack_lsb(all, 16, 12, 24)};
  // The decoded orientation counts from zero, so a tag value of 6 is reported as 5.
  f.ifd0_tags = {{274, rt::shorts({6})}};
  const auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->samples_per_pixel, 3u);
  EXPECT_EQ(img->bits_per_sample, 14u);
  // Output is scaled by 16: white is 16 * 1023 = 16368, and a luma of 1000 gives 16000.
  EXPECT_EQ(img->white, std::vector<float>{16368.0f});
  EXPECT_FALSE(img->cfa);
  EXPECT_EQ(img->as_shot_wb, (tovira_raw::AsShotWb{1, 1, 1}));
  EXPECT_EQ(img->orientation, 5);
  const auto& s = nef_samples(*img);
  ASSERT_EQ(s.size(), 3u * w * h);
  // Pixel 0: no chroma at all. Pixel 3 (the last pair's second): Cr' = 100, so R = Y + 420.
  EXPECT_EQ(U16s(s.begin(), s.begin() + 3), (U16s{16000, 16000, 16000}));
  // Red is 1420 and green is (1000 - 424.58 - 114) / 0.587, about 786.06, giving 22720 and 12577
  // after scaling. Red exceeds the white level, so the expected samples are not clipped to it.
  const float red = 1000 + 4.2f * 100, green = (1000 - 0.299f * red - 0.114f * 1000) / 0.587f;
  EXPECT_EQ(U16s(s.begin() + 9, s.begin() + 12),
            (U16s{std::uint16_t(std::round(16 * red)), std::uint16_t(std::round(16 * green)), 16000}));
  const auto meta = nef_decode(wn::write_file(f), true);
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->samples_per_pixel, 3u);
}

TEST(NefDecode, CoolpixMosaicsAndFields) {
  wn::File f;
  f.compression = 1;
  f.bits = 16;
  f.model = "E4500";
  f.raw_tags = {{33421, rt::shorts({2, 2})}, {33422, rt::bytes({5, 3, 1, 4})}};
  const auto flat = [](std::uint32_t w, std::uint32_t h) {
    rt::Bytes b;
    for (std::uint32_t i = 0; i < w * h; ++i) b.insert(b.end(), {0xE8, 0x03});  // 1000
    return b;
  };
  f.width = 5;
  // An odd width cannot hold whole 2 x 2 cells, so the mosaic is refused before the same settings
  // succeed at width 8.
  f.height = 8;
  f.strips = {flat(5, 8)};
  EXPECT_EQ(nef_error(wn::write_file(f)), "corrupt raw data: Coolpix: bad CYGM mosaic");
  f.width = 8;
  f.strips = {flat(8, 8)};
  const auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->samples_per_pixel, 3u);
  // 8190 is twice 4095; the converted samples therefore use a wider range than 12 bits.
  EXPECT_EQ(img->white, std::vector<float>{8190.0f});
  EXPECT_FALSE(img->cfa);
  EXPECT_EQ(img->as_shot_wb, (tovira_raw::AsShotWb{1, 1, 1}));
  // Flat planes times the gains 1.046, 1.0, 0.614, 1.268.
  EXPECT_EQ(U16s(nef_samples(*img).begin(), nef_samples(*img).begin() + 3), (U16s{2628, 2006, 2444}));

  // Two fields one after the other: the E5700 keeps the even rows in the second half.
  wn::File e;
  e.model = "E5700";
  e.compression = 1;
  e.width = 4;
  e.height = 4;
  U16s rows;
  // Stored rows hold 1, 101, 201 and 301. Output rows 0 and 2 come from stored rows 2 and 3, and
  // rows 1 and 3 from stored rows 0 and 1, which gives the order 201, 1, 301, 101.
  for (std::uint16_t r = 0; r < 4; ++r) rows.insert(rows.end(), 4, std::uint16_t(100 * r + 1));
  e.strips = {wn::pack_msb(rows, 4, 12)};
  e.note = {{1, rt::bytes({0, 2, 0, 0})}};
  const auto fields = nef_decode(wn::write_file(e));
  ASSERT_TRUE(fields) << fields.error().fmt();
  EXPECT_EQ(nef_samples(*fields), (U16s{201, 201, 201, 201, 1, 1, 1, 1, 301, 301, 301, 301, 101, 101, 101, 101}));
  // With `false` the second half supplies the even rows. A single row cannot be split into two
  // fields and yields no value.
  EXPECT_EQ(nef::interleave_fields(U16s{1, 2, 3, 4, 5, 6, 7, 8}, 4, 2, false), (U16s{5, 6, 7, 8, 1, 2, 3, 4}));
  EXPECT_EQ(nef::interleave_fields(U16s{1, 2, 3}, 3, 1, true), std::nullopt);
  // 6 * 4 pixels with three samples each make 72. `value_or` turns a missing result into size 0,
  // so a failure is reported without dereferencing an empty optional.
  EXPECT_EQ(nef::cmyg_planes_to_rgb(U16s(6 * 4), 6, 4).value_or(tovira_raw::Samples::U16{}).size(), 72u);
  EXPECT_EQ(nef::cmyg_planes_to_rgb(U16s(5 * 4), 5, 4), std::nullopt);
}

TEST(NefDecode, SensorTableLevelsAndTrim) {
  // NIKON D4 at 4992 x 3292, 14-bit: the table's white level and crop (metadata only, so only the
  // first 128 rows of the zero image are decoded).
  const std::uint32_t w = 4992, h = 3292;
  const wn::Stream s = wn::encode_stream(U16s(std::size_t{w} * 128, 0), w, 128, 14, false, 16383);
  rt::Bytes data = s.data;
  // Zero padding brings the strip to 4,108,416 bytes, two bits a pixel. It is not a valid encoding
  // of the later rows, so this file suits only the metadata pass.
  data.resize(std::size_t{w} * h / 4, 0);
  wn::File d4 = nef_file(w, h, 14, data, wn::linearization_table(0x46, 0, {}, {}));
  d4.note[61] = rt::shorts({600, 600, 600, 600});
  d4.note[12] = rt::rationals({{1, 10}, {2, 1}});
  auto img = nef_decode(wn::write_file(d4), true);
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->white, std::vector<float>{15520.0f});
  EXPECT_EQ(img->crop, (RawRect{8, 6, 4928, 3280}));
  EXPECT_EQ(img->black.values, (std::vector<float>{600, 600, 600, 600}));
  EXPECT_FALSE(img->as_shot_wb);  // 0.1 is not above 0.1

  // A 12-bit file scales its maker black levels by a quarter; a level of 16,384 is ignored.
  const std::uint32_t sw = 256, sh = 4;
  U16s image(sw * sh, 1000);
  // The last 70 columns are black, more than the trim may remove, so the width becomes 256 - 64 =
  // 192.
  for (std::uint32_t y = 0; y < sh; ++y)
    for (std::uint32_t x = sw - 70; x < sw; ++x) image[y * sw + x] = 0;
  wn::File small;
  small.width = sw;
  small.height = sh;
  small.compression = 1;
  small.bits = 16;
  rt::Bytes le;
  for (auto v : image) le.insert(le.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  small.strips = {le};
  // One level of 16,384 discards all four, so black is zero rather than a mix. Tag 12 holds red
  // then blue, with green taken as 1. The crop in tag 69 is x, y, width, height and ends at column
  // 102, inside the trimmed area.
  small.note = {{61, rt::shorts({600, 600, 600, 16384})}, {12, rt::rationals({{2, 1}, {3, 2}})},
                {69, rt::longs({2, 0, 100, 4})}};
  // 300 / 150 gives a pixel aspect of 2. The later 300 / 240 = 1.25 is treated as square and
  // reported as 1.
  small.raw_tags = {{282, rt::rationals({{300, 1}})}, {283, rt::rationals({{150, 1}})}};
  img = nef_decode(wn::write_file(small));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->active_area, (RawRect{0, 0, 192, 4}));  // 64 columns at most are trimmed
  EXPECT_EQ(img->crop, (RawRect{2, 0, 100, 4}));
  EXPECT_EQ(img->black, tovira_raw::CellLevels::zero());
  EXPECT_EQ(img->as_shot_wb, (tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f}));
  EXPECT_EQ(img->pixel_aspect, 2.0f);
  small.note[61] = rt::shorts({600, 604, 608, 612});
  // 100 + 100 = 200 exceeds 192, so this crop is dropped and the whole active area is used.
  small.note[69] = rt::longs({100, 0, 100, 4});  // past the trimmed width
  // Depth and strip change together, since 12-bit samples are packed while the 16-bit ones were
  // plain words. The black levels are now divided by four: 600 becomes 150 and 612 becomes 153.
  small.bits = 12;
  small.strips = {wn::pack_msb(image, sw, 12)};
  small.raw_tags[283] = rt::rationals({{240, 1}});
  img = nef_decode(wn::write_file(small));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->black.values, (std::vector<float>{150, 151, 152, 153}));
  EXPECT_EQ(img->crop, (RawRect{0, 0, img->active_area.width, 4}));
  EXPECT_EQ(img->pixel_aspect, 1.0f);
}

TEST(NefDecode, TrimsAtMostSixtyFourColumns) {
  const std::uint32_t w = 6048, h = 2;
  U16s image(std::size_t{w} * h, 1000);
  // Again 70 black columns, now on a wide image: 6048 - 64 = 5984. No crop tag is given, so the
  // crop equals the active area.
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = w - 70; x < w; ++x) image[std::size_t{y} * w + x] = 0;
  wn::File f;
  f.width = w;
  f.height = h;
  f.compression = 1;
  f.bits = 16;
  rt::Bytes le;
  for (auto v : image) le.insert(le.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  f.strips = {le};
  const auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->active_area.width, 5984u);
  EXPECT_EQ(img->crop, (RawRect{0, 0, 5984, 2}));
}

// Tag 5 of the lens directory: "0100", kind 1, focal 21.6, count 4, k7, k5, k3 and d.
rt::Bytes nef_lens_record(double k3, double d) {
  rt::Bytes t(72, 0);
  // Writes little-endian; the cast to unsigned makes the shifts of negative values well defined
  // and keeps their two's complement bytes.
  const auto i32 = [&](std::size_t at, std::int32_t v) {
    for (int k = 0; k < 4; ++k) t[at + k] = std::uint8_t(std::uint32_t(v) >> (8 * k));
  };
  t[0] = '0', t[1] = '1', t[2] = '0', t[3] = '0', t[4] = 1;
  i32(8, 216), i32(12, 10), i32(16, 4);
  i32(20, 0), i32(24, 1), i32(28, 0), i32(32, 1);
  // Coefficients are signed fractions over 100000, so 0.01 is stored as 1000 / 100000. Bytes 44 to
  // 63 stay zero.
  i32(36, std::int32_t(std::lround(k3 * 100000))), i32(40, 100000);
  i32(64, std::int32_t(std::lround(d * 100000))), i32(68, 100000);
  return t;
}

TEST(NefDecode, NikonZLensOpcode) {
  const std::uint32_t w = 60, h = 40;
  wn::File f;
  f.model = "NIKON Z 6";
  f.width = w;
  f.height = h;
  f.compression = 1;
  f.bits = 16;
  f.strips = {rt::Bytes(w * h * 2, 0x10)};
  const auto block = [](rt::Bytes record) {
    rt::Bytes b{'N', 'i', 'k', 'o', 'n', 0, 2, 0, 0, 0};
    // The length of 8 is needed because the header contains zero bytes, at which a plain C string
    // would end. Offsets count from "II", not from the ten-byte prefix: the 72-byte record starts
    // at 8 + 2 + 12 + 4 = 26.
    const rt::Bytes dir = rt::note_directory(std::string_view("II*\0\x08\0\0\0", 8), {{5, rt::undefined(record)}});
    b.insert(b.end(), dir.begin(), dir.end());
    return b;
  };
  f.raw_tags[51157] = rt::undefined(block(nef_lens_record(0.01, 0.001)));
  auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  ASSERT_EQ(img->opcode_list_3.size(), 1u);
  const auto* warp = img->opcode_list_3[0].get<tovira_raw::opcode::WarpRectilinear>();
  ASSERT_TRUE(warp);
  ASSERT_EQ(warp->planes.size(), 1u);
  // The polynomial is divided by 1 + d, here 1.001, so kr0 is 1 / 1.001 and kr1 is k3 / 1.001.
  EXPECT_NEAR(warp->planes[0].kr0, 1 / 1.001, 1e-12);
  EXPECT_NEAR(warp->planes[0].kr1, 0.01 / 1.001, 1e-12);
  EXPECT_EQ(warp->planes[0].kr2, 0.0);
  EXPECT_NEAR(warp->cx, 0.5, 1e-12);
  EXPECT_NEAR(warp->cy, 0.5, 1e-12);

  // r - 0.9 r^3 turns downwards before the corner; another body gets nothing either.
  f.raw_tags[51157] = rt::undefined(block(nef_lens_record(-0.9, 0.001)));
  img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->opcode_list_3.empty());
  // The accepted record is restored first, so the missing opcode below is due to the model alone.
  f.raw_tags[51157] = rt::undefined(block(nef_lens_record(0.01, 0.001)));
  f.model = "NIKON Z 9";
  img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->opcode_list_3.empty());
}

TEST(NefDecode, DirectoryChoice) {
  wn::File f;
  f.compression = 1;
  f.bits = 16;
  f.strips = {rt::Bytes(16 * 16 * 2, 0)};
  rt::Bytes file = wn::write_file(f);
  wn::File none = f;
  none.raw_tags[262] = rt::shorts({2});
  // Calling `decode_nef` directly bypasses format detection, so the message is the NEF decoder's
  // own.
  const auto refused = nef::decode_nef(wn::write_file(none), false, RawDecodeLimits{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fmt(), "unsupported raw variant: NEF without a CFA image IFD");
  const auto img = nef_decode(file);
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->camera.model, "NIKON D4");

  // Two CFA directories of equal area: the later one is read.
  const auto cfa_dir = [](std::uint8_t fill) {
    rt::IfdBuilder raw = rt::strip_ifd(4, 4, rt::Bytes(32, fill));
    raw.set(258, rt::shorts({16})).set(259, rt::shorts({1})).set(262, rt::shorts({32803}));
    return raw;
  };
  rt::IfdBuilder ifd0;
  ifd0.set(271, rt::ascii("NIKON CORPORATION"));
  ifd0.sub_ifds = {cfa_dir(1), cfa_dir(2)};
  const auto later = nef_decode(rt::write({ifd0}));
  ASSERT_TRUE(later) << later.error().fmt();
  // Both bytes of a sample equal the fill value, so 0x0202 identifies the second directory
  // whatever the byte order.
  EXPECT_EQ(nef_samples(*later), U16s(16, 0x0202));
}

TEST(NefDecode, CygmPatternOfACompressedFileIsNotConverted) {
  const std::uint32_t w = 8, h = 8;
  const wn::Stream s = wn::encode_stream(U16s(w * h, 300), w, h, 12, false, 4095);
  wn::File f = nef_file(w, h, 12, s.data, wn::linearization_table(0x46, 0, {}, {}));
  // The same pattern tags lead to RGB conversion for the uncompressed E4500 file above. Here the
  // compressed data must stay a one-sample RGGB mosaic with its values of 300 untouched.
  f.raw_tags = {{33421, rt::shorts({2, 2})}, {33422, rt::bytes({5, 3, 1, 4})}};
  const auto img = nef_decode(wn::write_file(f));
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(img->samples_per_pixel, 1u);
  EXPECT_EQ(img->cfa, tovira_raw::CfaPattern::from_name("RGGB"));
  EXPECT_EQ(nef_samples(*img), U16s(w * h, 300));
}

}  // namespace
