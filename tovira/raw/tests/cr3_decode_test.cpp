/*
 * Builds small Canon CR3 files in memory and checks what decode_raw makes of them, from a complete
 * record down to the exact refusal text. make_cr3 encodes a known sensor image, lets the Options
 * hooks alter the coded sample or its descriptor, and wraps both with metadata tracks and
 * directories through cr3_test::write. The tests then decode in full or metadata-only mode and
 * compare the result with that image, with the numbers put into the metadata, or with the text
 * from decode_error. Colour figures differ between the two metadata sources, so a wrong black or
 * white level shows which one was read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>

#include "tovira/raw/decode.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/tests/cr3_test_writer.h"
#include "tovira/raw/tests/crx_test_encoder.h"
#include "tovira/raw/tests/dng_writer.h"

namespace cr3_decode_tests {
namespace {

using cr3_test::Bytes;
using tovira_raw::RawRect;
using U16s = std::vector<std::uint16_t>;

// The eight left columns are flat per cell of the 2 x 2 pattern (500, 510, 520, 530) and the rest
// is noise from 1000 to 12999. The flat part serves as the masked border from which black is
// measured when there are no colour data, so its mean is exact.
U16s sensor_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::mt19937 rng(seed);
  U16s img(std::size_t(w) * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      img[y * w + x] = x < 8 ? std::uint16_t(500 + 10 * ((x & 1) + 2 * (y & 1))) : std::uint16_t(1000 + rng() % 12000);
  return img;
}

std::vector<std::uint16_t> color_data(std::uint16_t version, std::array<std::uint16_t, 4> as_shot,
                                      std::array<std::uint16_t, 4> black, std::uint16_t white) {
  std::vector<std::uint16_t> v(700, 0);
  v[0] = version;
  // as_shot runs red, green, green, blue and black runs red, red-row green, blue-row green, blue.
  // The expected GBRG cells 302, 303, 300, 301 follow from writing 300 to 303 in that order.
  for (int i = 0; i < 4; ++i) v[105 + i] = as_shot[i], v[383 + i] = black[i];
  v[661] = white;
  return v;
}

// The map hands its tags over in ascending order, which is the order TIFF requires inside a
// directory.
Bytes tiff_with(std::map<std::uint16_t, tovira_tiff::TiffValue> tags) {
  raw_test::IfdBuilder ifd;
  for (auto& [tag, value] : tags) ifd.set(tag, value);
  return raw_test::write({ifd});
}

// The defaults describe a file that decodes. Tests switch off a colour source to force a fallback,
// or set a hook to bring in one fault.
struct Options {
  std::uint8_t levels = 0;
  std::uint8_t layout = 2;
  bool ctmd_colour = true;
  bool cmt3_colour = true;
  bool extended = false, median_bits = false;
  std::function<void(crx_test::Cmp1&)> edit_cmp1;
  std::function<void(Bytes&)> edit_sample;
};

struct Fixture {
  U16s image;
  Bytes file;
};

Fixture make_cr3(const Options& o = {}) {
  Fixture f;
  f.image = sensor_image(64, 16, 7 + o.levels);
  // Wavelet images get one tile 64 wide and lossless ones two tiles of 32, so the lossless case
  // also covers joining tiles.
  crx_test::Cmp1 cmp1 = crx_test::make_cmp1(64, 16, o.levels ? 64 : 32, 16, o.levels);
  cmp1.cfa_layout = o.layout;
  Bytes sample = crx_test::encode_image(f.image, cmp1);
  // Both hooks run after encoding. An edited descriptor therefore disagrees with the coded sample,
  // as the encoder never sees the change.
  if (o.edit_sample) o.edit_sample(sample);
  if (o.edit_cmp1) o.edit_cmp1(cmp1);
  cr3_test::File file;
  cr3_test::Track raw;
  // The track entry claims 6000 x 4000 although the descriptor says 64 x 16; the record must take
  // its width from the descriptor.
  raw.width = 6000;
  raw.height = 4000;
  raw.cmp1 = cr3_test::cmp1_payload(cmp1, o.extended, o.median_bits);
  raw.sample = sample;
  file.tracks.push_back(raw);
  file.cmt1 = tiff_with({{271, raw_test::ascii("Canon")}, {272, raw_test::ascii("Canon EOS Test")}, {274, raw_test::shorts({6})}});
  // The last four numbers are inclusive edges: left 8, top 2, right 63, bottom 15. That makes an
  // active area of 63 - 8 + 1 = 56 by 15 - 2 + 1 = 14.
  std::map<std::uint16_t, tovira_tiff::TiffValue> maker = {
      {224, raw_test::shorts({0, 64, 16, 0, 0, 8, 2, 63, 15})}};
  if (o.cmt3_colour) maker[16385] = raw_test::shorts(color_data(64, {2000, 1024, 1024, 1500}, {600, 601, 602, 603}, 15000));
  file.cmt3 = tiff_with(maker);
  cr3_test::Track ctmd;
  ctmd.kind = cr3_test::Track::Kind::Ctmd;
  const Bytes plain = tiff_with({{1, raw_test::shorts({1})}});
  const Bytes colour = tiff_with({{16385, raw_test::shorts(color_data(64, {1800, 1024, 1024, 1600}, {300, 301, 302, 303}, 14000))}});
  // Decoys surround the wanted entry. Colour data under tag 34665, or in the type 6 record, must
  // not be used, and the first 37500 block holds none. With ctmd_colour set, the decoder has to go
  // on to the second 37500 block; without it, it must fall back to CMT3 despite the decoys.
  std::vector<std::pair<std::uint32_t, Bytes>> entries = {{34665, colour}, {37500, plain}};
  if (o.ctmd_colour) entries.push_back({37500, colour});
  ctmd.sample = cr3_test::ctmd_sample({{8, entries}, {6, {{37500, colour}}}});
  file.tracks.push_back(ctmd);
  f.file = cr3_test::write(file);
  return f;
}

std::string decode_error(const Bytes& file, bool metadata_only = false, tovira_raw::RawDecodeLimits limits = {}) {
  auto r = tovira_raw::decode_raw(file, metadata_only, limits);
  return r ? std::string("ok") : r.error().fmt();
}

TEST(Cr3Decode, RecordFromTrackAndMetadata) {
  for (std::uint8_t levels : {0, 3}) {
    Options o;
    o.levels = levels;
    const Fixture f = make_cr3(o);
    auto full = tovira_raw::decode_raw(f.file, false, {});
    ASSERT_TRUE(full.has_value()) << full.error().fmt();
    EXPECT_EQ(*full->samples.u16(), f.image);
    EXPECT_EQ(full->format, tovira_raw::RawFormat::Cr3);
    EXPECT_EQ(full->width, 64u);
    EXPECT_EQ(full->bits_per_sample, 14u);
    EXPECT_EQ(*full->cfa, tovira_raw::CfaPattern::from_name("GBRG"));
    EXPECT_EQ(full->active_area, (RawRect{8, 2, 56, 14}));
    // The crop is relative to the active area, hence its origin at 0, 0 and not at 8, 2.
    EXPECT_EQ(full->crop, (RawRect{0, 0, 56, 14}));
    // Colour data from the timed metadata's maker block: GBRG puts the blue-row green first.
    EXPECT_EQ(full->black.values, (std::vector<float>{302, 303, 300, 301}));
    EXPECT_EQ(full->white, std::vector<float>{14000});
    ASSERT_TRUE(full->as_shot_wb.has_value());
    EXPECT_FLOAT_EQ(full->as_shot_wb->r, 1800.0f / 1024);
    // EXIF orientation 6 is stored counted from zero.
    EXPECT_EQ(full->orientation, 5);
    EXPECT_EQ(full->camera.model, "Canon EOS Test");

    auto meta = tovira_raw::decode_raw(f.file, true, {});
    ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
    EXPECT_TRUE(meta->samples.empty());
    // With the samples stripped, both modes must agree on all that is compared here, so colour
    // data in the metadata may not depend on a full decode.
    EXPECT_EQ(tovira_raw::RawImage::into_metadata(*meta), tovira_raw::RawImage::into_metadata(*full));
  }
}

TEST(Cr3Decode, MakerDirectoryFallbacks) {
  // No ColorData in the timed metadata: the CMT3 directory's.
  Options o;
  o.ctmd_colour = false;
  auto r = tovira_raw::decode_raw(make_cr3(o).file, false, {});
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->black.values, (std::vector<float>{602, 603, 600, 601}));
  EXPECT_EQ(r->white, std::vector<float>{15000});
  EXPECT_FLOAT_EQ(r->as_shot_wb->r, 2000.0f / 1024);

  // No ColorData anywhere: black from the masked columns left of the active area, white from
  // the samples; metadata only gives zero black and the full scale.
  o.cmt3_colour = false;
  // ctmd_colour is still off from the first half, so neither source is left now.
  const Fixture f = make_cr3(o);
  r = tovira_raw::decode_raw(f.file, false, {});
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(r->black.values, (std::vector<float>{500, 510, 520, 530}));
  EXPECT_EQ(r->white, std::vector<float>{tovira_raw::shared::estimate_white_level(f.image, 14).second});
  EXPECT_FALSE(r->as_shot_wb.has_value());
  r = tovira_raw::decode_raw(f.file, true, {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->black, tovira_raw::CellLevels::uniform(0));
  // 16383 is 2^14 - 1, the top of the 14-bit range.
  EXPECT_EQ(r->white, std::vector<float>{16383});
}

// The track with the largest entry dimensions wins, whatever its position in the file. The two
// images differ in width, so 64 or 32 tells which track was decoded.
TEST(Cr3Decode, TrackChoice) {
  crx_test::Cmp1 small = crx_test::make_cmp1(32, 8, 32, 8, 0);
  crx_test::Cmp1 large = crx_test::make_cmp1(64, 16, 64, 16, 0);
  const Bytes small_sample = crx_test::encode_image(sensor_image(32, 8, 1), small);
  const Bytes large_sample = crx_test::encode_image(sensor_image(64, 16, 2), large);
  const auto track = [](std::uint16_t w, std::uint16_t h, const crx_test::Cmp1& c, const Bytes& s) {
    cr3_test::Track t;
    t.width = w, t.height = h, t.cmp1 = cr3_test::cmp1_payload(c), t.sample = s;
    return t;
  };
  // A failed decode gives width 0, which matches neither expected width.
  const auto width_of = [](const cr3_test::File& f) {
    auto r = tovira_raw::decode_raw(cr3_test::write(f), false, {});
    return r ? r->width : 0;
  };
  cr3_test::File f;
  f.tracks = {track(6000, 4000, large, large_sample), track(1620, 1080, small, small_sample)};
  EXPECT_EQ(width_of(f), 64u);
  f.tracks = {track(1620, 1080, small, small_sample), track(6000, 4000, large, large_sample)};
  EXPECT_EQ(width_of(f), 64u);
  // On equal entry sizes the first track is taken.
  f.tracks = {track(6000, 4000, small, small_sample), track(6000, 4000, large, large_sample)};
  EXPECT_EQ(width_of(f), 32u);
  // A zero width makes the entry's area 0, so even 10 x 10 beats it.
  f.tracks = {track(0, 4000, large, large_sample), track(10, 10, small, small_sample)};
  EXPECT_EQ(width_of(f), 32u);
  cr3_test::Track jpeg = track(6000, 4000, large, large_sample);
  jpeg.kind = cr3_test::Track::Kind::Jpeg;
  // The writer adds a CMP1 box whenever the field is set, so it must be cleared to get a plain
  // JPEG entry.
  jpeg.cmp1.reset();
  f.tracks = {jpeg};
  EXPECT_EQ(decode_error(cr3_test::write(f)), "unsupported raw variant: CR3 without a Bayer raw track");
}

TEST(Cr3Decode, RefusalsInOrder) {
  const auto cmp1_edit = [](std::function<void(crx_test::Cmp1&)> e) {
    Options o;
    o.edit_cmp1 = std::move(e);
    return o;
  };
  // A null error accepts any failure text from the full decode. metadata_too says whether
  // metadata-only mode must fail with the same text or succeed.
  struct Case {
    const char* what;
    Options options;
    const char* error;
    bool metadata_too = true;
  };
  Options ext;
  ext.extended = true;
  Options ext_median = ext;
  ext_median.median_bits = true;
  Options broken_header;
  broken_header.edit_sample = [](Bytes& s) { s[1] = 0x05; };
  Options broken_bands;
  // Only coded band data at the end are wiped. The headers stay whole, which is why metadata-only
  // mode still succeeds.
  broken_bands.edit_sample = [](Bytes& s) { std::fill(s.end() - 40, s.end(), 0); };
  // Some rows carry two faults to fix the order of checks: one plane at 100000 x 100000 must be
  // reported as an unsupported encoding, not as too large.
  const std::vector<Case> cases = {
      {"bit depth 0", cmp1_edit([](auto& c) { c.bit_depth = 0; }), "corrupt raw data: CR3 raw track has an invalid CMP1 descriptor"},
      {"one plane, too large", cmp1_edit([](auto& c) { c.plane_count = 1, c.width = 100000, c.tile_width = 100000, c.height = 100000; }),
       "unsupported raw variant: Canon CR3 encoding 0 with 1 planes"},
      {"encoding 1", cmp1_edit([](auto& c) { c.coding_mode = 1; }), "unsupported raw variant: Canon CR3 encoding 1 with 4 planes"},
      {"too large", cmp1_edit([](auto& c) { c.width = 40000, c.height = 40000; }), "limit exceeded: CR3 sensor dimensions"},
      {"header beyond the sample", cmp1_edit([](auto& c) { c.header_value = 100000; }), "corrupt raw data: CR3 coding header outside sample"},
      {"extended header", ext, "unsupported raw variant: Canon CRX extended median-bit-depth header"},
      {"extended header with median bit depth", ext_median, "unsupported raw variant: Canon CRX extended median-bit-depth header"},
      {"broken tile header", broken_header, "corrupt raw data: Canon CRX: unexpected tile/plane/band marker"},
      {"broken bands", broken_bands, nullptr, false},
  };
  for (const auto& c : cases) {
    const Bytes file = make_cr3(c.options).file;
    const std::string full = decode_error(file);
    if (c.error) EXPECT_EQ(full, c.error) << c.what;
    else EXPECT_NE(full, "ok") << c.what;
    EXPECT_EQ(decode_error(file, true), c.metadata_too ? full : "ok") << c.what;
  }

  // A sample outside the file; a cut file.
  cr3_test::File f;
  cr3_test::Track t;
  crx_test::Cmp1 c = crx_test::make_cmp1(32, 8, 32, 8, 0);
  t.width = 32, t.height = 8;
  t.sample = crx_test::encode_image(sensor_image(32, 8, 3), c);
  t.cmp1 = cr3_test::cmp1_payload(c);
  t.offset_override = 1u << 20;
  f.tracks = {t};
  EXPECT_EQ(decode_error(cr3_test::write(f)), "corrupt raw data: CR3 raw sample outside file");
  t.offset_override.reset();
  f.tracks = {t};
  Bytes cut = cr3_test::write(f);
  EXPECT_EQ(decode_error(cut), "ok");
  // mdat is the last box and this is its only sample, so dropping one byte of the file cuts the
  // sample itself.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(decode_error(cut), "corrupt raw data: CR3 raw sample outside file");
  // 64 x 16 is 1024 samples, just above the caller's limit of 1000.
  EXPECT_EQ(decode_error(make_cr3().file, false, {1000}), "limit exceeded: CR3 sensor dimensions");
}

}  // namespace
}  // namespace cr3_decode_tests
