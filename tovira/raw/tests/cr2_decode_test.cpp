/*
 * Builds small CR2 files in memory, decodes them with decode_raw and compares pixels, geometry,
 * colour pattern, white balance, levels and error texts with known values. For mosaics, an image
 * is put into slice order, coded as a lossless JPEG frame and wrapped in a raw directory, which
 * cf::write_cr2 joins with other directories and maker-note tags. The sRAW tests do the same with
 * a luma plane and two chroma planes and expect RGB back. Several tests decode the same file again
 * with metadata only, where the geometry or the error must agree although no samples are returned.
 */
#include "tovira/raw/cr2_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "tovira/raw/canon.h"
#include "tovira/raw/cr2/sraw.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/tests/canon_test_writer.h"
#include "tovira/raw/tests/subsampled_test_encoder.h"

namespace cr2_decode_test {

namespace rt = raw_test;
namespace cf = canon_fixture;
namespace sraw = tovira_raw::cr2::sraw;
using cf::U16s;
using tovira_raw::AsShotWb;
using tovira_raw::CfaPattern;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawImage;
using tovira_raw::RawRect;
using tovira_raw::SubsampledImage;
using Widths = std::vector<std::size_t>;

tovira_raw::RawResult<RawImage> decode(const rt::Bytes& file, bool metadata_only = false,
                                       RawDecodeLimits limits = {}) {
  return tovira_raw::decode_raw(file, metadata_only, limits);
}

// Returns an empty string when decoding succeeds, so a file that should be refused but decodes
// shows up as a text mismatch in the caller.
std::string error_of(const rt::Bytes& file, bool metadata_only = false) {
  const auto r = decode(file, metadata_only);
  return r ? "" : r.error().fmt();
}

// A 24 x 8 mosaic: a dark left border of 8 columns whose level follows the 2 x 2 cell counted
// from column 8, row 2, and brighter samples elsewhere.
U16s mosaic_image(std::size_t width = 24, std::size_t rows = 8) {
  U16s image(width * rows);
  for (std::size_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < width; ++x)
      image[y * width + x] = x < 8 ? std::uint16_t(100 + (x % 2) + 2 * ((y + 2) % 2))
                                   : std::uint16_t(600 + (x * 37 + y * 101) % 3000);
  return image;
}

// The frame of a width x rows image cut into slices, coded with `components` interleaved
// components of frame width (row samples / components).
rt::Bytes mosaic_frame(const U16s& image, std::size_t width, std::size_t rows, const Widths& widths,
                       std::size_t frame_row, std::uint8_t components = 2) {
  // The frame's shape is independent of the image's shape; only the sample count is shared. The
  // 192 samples of a 24 x 8 image become 12 columns of 2 components in 8 rows with frame_row 24,
  // or 12 columns of 1 component in 16 rows with frame_row 12. frame_row must divide the count,
  // since the division would drop a remainder.
  const U16s stream = cf::slice_order(image, width, rows, widths);
  return rt::encode_ljpeg(stream, std::uint16_t(frame_row / components),
                          std::uint16_t(stream.size() / frame_row), components, 12);
}

// ColorData of `n` values: version, then R, G1, G2, B at index 63.
rt::TiffValue color_data(std::vector<std::uint16_t> values) { return rt::shorts(std::move(values)); }
// n must be at least 67, because index 66 is written without a check. Divided by the green of
// 1000, the values give the gains 2.0, 1.0 and 1.5 that the tests expect.
std::vector<std::uint16_t> as_shot_color_data(std::uint16_t version, std::size_t n = 70) {
  std::vector<std::uint16_t> v(n, 0);
  v[0] = version;
  v[63] = 2000, v[64] = 1000, v[65] = 1000, v[66] = 1500;
  return v;
}

// Tag 224 holds the borders as inclusive positions: left 8, top 2, right 23, bottom 7 give an
// active area of 23 - 8 + 1 = 16 by 7 - 2 + 1 = 6. Tag 154 gives the 12 x 4 crop at (2, 1),
// counted from the corner of that area.
cf::Tags full_maker_note() {
  return {
      {16, rt::longs({0x80000218})},
      {154, rt::longs({0, 12, 4, 2, 1})},
      {224, rt::shorts({0, 24, 8, 0, 0, 8, 2, 23, 7})},
      {16385, color_data(as_shot_color_data(0))},
  };
}

TEST(Cr2Decode, FiveDirectoriesUseTheFourthWithTheMakerNote) {
  const U16s image = mosaic_image();
  // These widths must agree with the tag {1, 16, 8} written below: one slice of 16 columns, then a
  // last one of 8. If they differed, the samples would be put back in the wrong columns.
  const Widths widths{16, 8};
  // The fifth directory carries a slice tag too; the fourth is still the raw one.
  const rt::Bytes file = cf::write_cr2(
      {cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
       cf::raw_ifd(mosaic_frame(image, 24, 8, widths, 24), {1, 16, 8}),
       cf::raw_ifd(rt::encode_ljpeg(U16s(8, 1), 2, 2, 2, 12), {0, 4, 4})},
      full_maker_note());
  const auto img = decode(file);
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  EXPECT_EQ(img->format, tovira_raw::RawFormat::Cr2);
  EXPECT_EQ(img->width, 24u);
  EXPECT_EQ(img->height, 8u);
  ASSERT_NE(img->samples.u16(), nullptr);
  EXPECT_EQ(*img->samples.u16(), image);
  EXPECT_EQ(img->bits_per_sample, 12u);
  EXPECT_EQ(img->cfa, CfaPattern::from_name("GBRG"));  // from the model id
  EXPECT_EQ(img->active_area, (RawRect{8, 2, 16, 6}));
  EXPECT_EQ(img->crop, (RawRect{2, 1, 12, 4}));
  EXPECT_EQ(img->as_shot_wb, (AsShotWb{2.0f, 1.0f, 1.5f}));
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->camera.make, "Canon");
  EXPECT_EQ(img->camera.model, "Canon EOS 5D");
  // The dark border's cells, counted from the active area's corner.
  EXPECT_EQ(img->black.values, (std::vector<float>{100, 101, 102, 103}));
  EXPECT_EQ(img->black.repeat_width, 2u);
  ASSERT_EQ(img->white.size(), 1u);

  // Without samples the dark border can't be measured, so black is a uniform 0 and white is the
  // 12-bit maximum, 4095. Everything taken from the tags and the frame header must equal the full
  // decode.
  const auto meta = decode(file, true);
  ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->width, img->width);
  EXPECT_EQ(meta->height, img->height);
  EXPECT_EQ(meta->active_area, img->active_area);
  EXPECT_EQ(meta->crop, img->crop);
  EXPECT_EQ(meta->cfa, img->cfa);
  EXPECT_EQ(meta->as_shot_wb, img->as_shot_wb);
  EXPECT_EQ(meta->black, tovira_raw::CellLevels::uniform(0.0f));
  EXPECT_EQ(meta->white, std::vector<float>{4095});
}

TEST(Cr2Decode, TwoDirectoriesUseTheFirstWithTheSliceTag) {
  const U16s image = mosaic_image();
  // A one-component frame 12 samples wide; the tag [0, 5, 24] makes one slice of 24.
  rt::IfdBuilder raw = cf::raw_ifd(mosaic_frame(image, 24, 8, {24}, 12, 1), {0, 5, 24});
  raw.set(271, rt::ascii("Canon")).set(50656, rt::shorts({3}));
  const rt::Bytes file = cf::write_cr2({raw, rt::strip_ifd(1, 1, {0})}, {{16, rt::longs({0x80000001})}});
  const auto img = decode(file);
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  // The width is the sum of the slices, not the frame's 12 columns, and the height follows from
  // it: 192 / 24 = 8 rows.
  EXPECT_EQ(img->width, 24u);
  EXPECT_EQ(*img->samples.u16(), image);
  EXPECT_EQ(img->cfa, CfaPattern::from_name("GBRG"));  // tag 50656 = 3 over the model id
  // The maker note here has only the model id, so with no sensor borders the active area is the
  // whole image and the crop equals it.
  EXPECT_EQ(img->active_area, (RawRect{0, 0, 24, 8}));
  EXPECT_EQ(img->crop, img->active_area);
  EXPECT_FALSE(img->as_shot_wb.has_value());
  EXPECT_EQ(img->orientation, 0);

  // The tag [0, 1728, 1920] is one slice of 1920 over a frame of 960 two-sample columns.
  U16s wide(1920 * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::uint16_t(100 + i % 1000);
  const auto one_slice = decode(cf::write_cr2(
      {cf::raw_ifd(rt::encode_ljpeg(wide, 960, 2, 2, 12), {0, 1728, 1920}), rt::strip_ifd(1, 1, {0})}));
  ASSERT_TRUE(one_slice.has_value()) << one_slice.error().fmt();
  EXPECT_EQ(one_slice->width, 1920u);
  EXPECT_EQ(one_slice->height, 2u);
  EXPECT_EQ(*one_slice->samples.u16(), wide);

  // [2, 0, 1728] is no slice layout: the frame's own row of 12 samples.
  rt::IfdBuilder ignored = cf::raw_ifd(mosaic_frame(image, 24, 8, {24}, 12, 1), {2, 0, 1728});
  const auto plain = decode(cf::write_cr2({ignored, rt::strip_ifd(1, 1, {0})}));
  ASSERT_TRUE(plain.has_value()) << plain.error().fmt();
  EXPECT_EQ(plain->width, 12u);
  EXPECT_EQ(plain->height, 16u);
  // The test sets neither a model id nor tag 50656 for this file, and the pattern is then RGGB.
  EXPECT_EQ(plain->cfa, CfaPattern::from_name("RGGB"));
}

TEST(Cr2Decode, SensorInfoAndWhiteBalanceFallbacks) {
  const U16s image = mosaic_image();
  // Only the maker note changes between cases; the frame and its slices stay the same, so a
  // difference in the result comes from the tags.
  auto file_with = [&](cf::Tags maker) {
    return cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
                          cf::raw_ifd(mosaic_frame(image, 24, 8, {16, 8}, 24), {1, 16, 8})},
                         maker);
  };
  // The white-balance table of tag 41: index 1 has its record at byte 40.
  auto table = [](std::int32_t g1, std::int32_t g2) {
    rt::Bytes bytes(320, 0);
    // A record is stored in the order G1, R, B, G2. With both greens at 1000 the gains are 3000 /
    // 1000 = 3.0 for red and 1500 / 1000 = 1.5 for blue.
    const std::int32_t v[4] = {g1, 3000, 1500, g2};
    for (std::size_t k = 0; k < 4; ++k) rt::put_u32_le(bytes, 40 + 4 * k, std::uint32_t(v[k]));
    return rt::undefined(bytes);
  };
  // The value at position 7 of tag 4 is the index that picks the record in tag 41, here 1.
  const rt::TiffValue settings = rt::shorts({0, 0, 0, 0, 0, 0, 0, 1});
  // Borders are inclusive positions, so a right border of 24 in a width of 24, or a bottom border
  // of 8 in a height of 8, lies one past the end. The whole rectangle is then dropped and not
  // clamped, hence the full 24 x 8 area although left and top were valid. Greens of 1000 and 1060
  // are 6 % apart and give no white balance.
  const struct {
    const char* name;
    cf::Tags maker;
    RawRect active;
    // Empty means that the decoder must report no white balance at all, not neutral gains.
    std::optional<AsShotWb> wb;
  } cases[] = {
      {"right border at the width", {{224, rt::shorts({0, 24, 8, 0, 0, 8, 2, 24, 7})}}, {0, 0, 24, 8}, {}},
      {"bottom border at the height", {{224, rt::shorts({0, 24, 8, 0, 0, 8, 2, 23, 8})}}, {0, 0, 24, 8}, {}},
      {"tag 41 record", {{4, settings}, {41, table(1000, 1000)}}, {0, 0, 24, 8}, AsShotWb{3.0f, 1.0f, 1.5f}},
      {"tag 41 greens over 5 % apart", {{4, settings}, {41, table(1000, 1060)}}, {0, 0, 24, 8}, {}},
      {"ColorData before tag 41",
       {{4, settings}, {41, table(1000, 1000)}, {16385, color_data(as_shot_color_data(0))}},
       {0, 0, 24, 8}, AsShotWb{2.0f, 1.0f, 1.5f}},
  };
  for (const auto& c : cases) {
    const auto img = decode(file_with(c.maker));
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().fmt();
    EXPECT_EQ(img->active_area, c.active) << c.name;
    // The crop is relative to the active area's corner, so without a crop tag it starts at (0, 0)
    // and has the area's size.
    EXPECT_EQ(img->crop, (RawRect{0, 0, c.active.width, c.active.height})) << c.name;
    EXPECT_EQ(img->as_shot_wb, c.wb) << c.name;
    EXPECT_EQ(img->cfa, CfaPattern::from_name("RGGB")) << c.name;
  }
}

TEST(Cr2Decode, ColorDataPresetsByVersion) {
  // Version 12: presets at (133, 137), (138, 142), ... with their temperatures.
  std::vector<std::uint16_t> v = as_shot_color_data(12, 170);
  const std::uint16_t kelvin[5] = {3200, 4000, 5200, 6000, 7000};
  // Each preset takes five values: R, G, G, B and the temperature. The last one starts at 163 and
  // ends at 167, inside the 170 values. The slots at 153 and 158 stay zero.
  const std::size_t at[5] = {133, 138, 143, 148, 163};
  for (std::size_t k = 0; k < 5; ++k) {
    v[at[k]] = std::uint16_t(1200 + 300 * k);      // R rises with the temperature
    v[at[k] + 1] = v[at[k] + 2] = 1000;
    v[at[k] + 3] = std::uint16_t(2600 - 300 * k);  // B falls
    v[at[k] + 4] = kelvin[k];
  }
  const U16s image = mosaic_image();
  auto file_with = [&](std::vector<std::uint16_t> values) {
    return cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
                          cf::raw_ifd(mosaic_frame(image, 24, 8, {24}, 24), {})},
                         {{16385, color_data(std::move(values))}});
  };
  const auto with = decode(file_with(v));
  ASSERT_TRUE(with.has_value()) << with.error().fmt();
  ASSERT_TRUE(with->color.wb_presets.has_value());
  // The expected value comes from the library's own parser on the same numbers, so this checks
  // that the decoder passes the tag's values through to it, not the preset arithmetic.
  EXPECT_EQ(with->color.wb_presets, tovira_raw::cr2::color_data_wb_presets(
                                        std::vector<std::uint64_t>(v.begin(), v.end())));
  // An unknown version keeps the as-shot value but has no presets.
  v[0] = 16;
  const auto unknown = decode(file_with(v));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->color.wb_presets.has_value());
  EXPECT_EQ(unknown->as_shot_wb, (AsShotWb{2.0f, 1.0f, 1.5f}));
}

TEST(Cr2Decode, Refusals) {
  const U16s image = mosaic_image();
  const rt::Bytes frame = mosaic_frame(image, 24, 8, {24}, 24);
  // With two directories the first is the raw one, provided that it carries the slice tag. The
  // first case below leaves that tag out and gets no raw directory.
  auto two = [&](rt::IfdBuilder raw) { return cf::write_cr2({raw, rt::strip_ifd(1, 1, {0})}); };
  rt::IfdBuilder no_strip;
  // The slice tag alone makes this directory the raw one, so the refusal comes from the missing
  // strip and not from the choice of directory.
  no_strip.set(50752, rt::shorts({0, 4, 4}));
  rt::IfdBuilder odd_type = cf::raw_ifd(frame, {0, 4, 24});
  odd_type.set(50885, rt::shorts({3}));
  rt::Bytes outside = two(cf::raw_ifd(frame, {0, 4, 24}));
  // The offset is patched after writing because the writer lays out the strip itself. A strip that
  // starts exactly at the file size has no bytes left to read.
  rt::patch_long(outside, 273, std::uint32_t(outside.size()));
  rt::Bytes in_header = two(cf::raw_ifd(frame, {0, 4, 24}));
  rt::patch_long(in_header, 273, 4);
  // In the last case the tag {2, 100, 100} makes 2 * 100 + 100 = 300 samples per row, while the
  // frame holds 50 * 2 * 10 = 1000. The remainder of 100 means there is no whole number of rows.
  const struct {
    const char* name;
    rt::Bytes file;
    const char* error;
  } cases[] = {
      {"no slice tag in two directories", two(rt::strip_ifd(1, 1, frame)), "corrupt raw data: CR2 without raw IFD"},
      {"raw type 3", two(odd_type), "unsupported raw variant: Canon raw type 3"},
      {"no strip", two(no_strip), "missing required tag 273"},
      {"strip at the file's end", outside, "corrupt raw data: raw strip outside file"},
      {"strip inside the header", in_header, rt::kDataInHeader},
      {"slices of 300 in 1000 samples",
       two(cf::raw_ifd(rt::encode_ljpeg(U16s(1000, 7), 50, 10, 2, 12), {2, 100, 100})),
       "corrupt raw data: CR2 slices (300) do not divide the frame (1000 samples)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.file), c.error) << c.name;
    // The metadata-only path must refuse the same files with the same text, so a caller that only
    // probes a file learns of these faults too.
    EXPECT_EQ(error_of(c.file, true), c.error) << c.name;
  }
  // Above the sample limit: a corrupt frame size when decoding, the frame limit without.
  RawDecodeLimits small;
  // The frame has 24 * 8 = 192 samples, above the limit of 100 in both modes, but a different
  // check stops each one.
  small.max_samples = 100;
  const rt::Bytes file = two(cf::raw_ifd(frame, {0, 4, 24}));
  EXPECT_EQ(decode(file, false, small).error().fmt(), "corrupt raw data: bad CR2 frame size");
  EXPECT_EQ(decode(file, true, small).error().fmt(),
            "limit exceeded: lossless JPEG frame larger than expected");
}

// sRAW: output planes of ow x oh (luma), chroma (ow / 2) x (oh / v), put into the frame in
// the stream order of the slice widths (in MCUs).
struct SrawScene {
  SubsampledImage image;  // output order
  // The coded frame with its MCUs in stream order; decoding it must give back the order of the
  // planes above.
  rt::Bytes frame;
};

// ow must be even, v must divide oh, and the widths must add up to ow / 2. With a larger sum the
// loops would index past the planes; with a smaller one part of the frame would keep the
// unshuffled copy. The fixed seed makes each run use the same pixels.
SrawScene sraw_scene(std::size_t ow, std::size_t oh, std::size_t v, const Widths& mcu_widths,
                     std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  SrawScene s;
  const std::size_t mo = ow / 2, mrows = oh / v;
  s.image = SubsampledImage{U16s(ow * oh), U16s(mo * mrows), U16s(mo * mrows), ow, oh, v};
  for (auto& l : s.image.luma) l = std::uint16_t(500 + rng() % 9000);
  // Chroma is stored around a neutral value of 16384, here from 15584 to 17183.
  for (auto& c : s.image.first_chroma) c = std::uint16_t(16384 - 800 + rng() % 1600);
  for (auto& c : s.image.second_chroma) c = std::uint16_t(16384 - 800 + rng() % 1600);
  SubsampledImage f = s.image;
  // q counts MCUs in stream order across all slices, while column is the first output MCU column
  // of the current slice.
  std::size_t q = 0, column = 0;
  for (const std::size_t m : mcu_widths) {
    for (std::size_t r = 0; r < mrows; ++r)
      for (std::size_t c = column; c < column + m; ++c, ++q) {
        // The stream fills frame rows without regard to slice edges. With 12 MCUs per row and
        // slices of 4, output row 1, column 0 is MCU 4 and lands in frame row 0, column 4; output
        // row 3, column 0 is MCU 12 and starts frame row 1.
        const std::size_t fr = q / mo, fc = q % mo;
        f.first_chroma[fr * mo + fc] = s.image.first_chroma[r * mo + c];
        f.second_chroma[fr * mo + fc] = s.image.second_chroma[r * mo + c];
        for (std::size_t dy = 0; dy < v; ++dy)
          for (std::size_t dx = 0; dx < 2; ++dx)
            f.luma[(fr * v + dy) * ow + 2 * fc + dx] = s.image.luma[(r * v + dy) * ow + 2 * c + dx];
      }
    column += m;
  }
  subsampled_fixture::Frame header;
  header.width = std::uint32_t(ow);
  header.height = std::uint32_t(oh);
  header.v = std::uint32_t(v);
  s.frame = subsampled_fixture::encode_planes(header, f.luma, f.first_chroma, f.second_chroma, true);
  return s;
}

rt::IfdBuilder sraw_ifd(rt::Bytes frame, const std::vector<std::uint32_t>& slices) {
  rt::IfdBuilder raw = cf::raw_ifd(std::move(frame), slices);
  // Raw type 4 sends the directory down the sRAW path; the Refusals test shows that type 3 is
  // turned down.
  raw.set(50885, rt::shorts({4}));
  return raw;
}

rt::IfdBuilder rgb16_ifd(std::size_t w, std::size_t h, const U16s& rgb) {
  rt::Bytes data;
  // Samples are written low byte first, whatever the byte order of the machine that runs the test.
  for (const std::uint16_t s : rgb) data.insert(data.end(), {std::uint8_t(s), std::uint8_t(s >> 8)});
  rt::IfdBuilder ifd = rt::strip_ifd(std::uint32_t(w), std::uint32_t(h), std::move(data));
  ifd.set(258, rt::shorts({16, 16, 16})).set(277, rt::shorts({3})).set(259, rt::shorts({1}));
  return ifd;
}

TEST(Cr2Decode, SrawAndMrawSlicesBecomeRgb) {
  for (const std::size_t v : {1u, 2u}) {
    // One MCU holds 2 * v luma samples and one of each chroma: 4 samples for v = 1 and 6 for v =
    // 2. The slice tag counts samples, not pixels, so a slice of 4 MCUs is 16 or 24 wide.
    const std::size_t unit = 2 * v + 2;
    // 12 MCUs per row in slices of 4, 4 and 4 (the tag: two of 4, then the last of 4).
    const SrawScene s = sraw_scene(24, 8, v, {4, 4, 4});
    const std::uint32_t w = std::uint32_t(4 * unit);
    const rt::Bytes file =
        cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
                       sraw_ifd(s.frame, {2, w, w})},
                      {{224, rt::shorts({0, 24, 8, 0, 0, 2, 2, 21, 6})}});
    const auto img = decode(file);
    ASSERT_TRUE(img.has_value()) << "V " << v << ": " << img.error().fmt();
    EXPECT_EQ(img->width, 24u);
    EXPECT_EQ(img->height, 8u);
    EXPECT_EQ(img->samples_per_pixel, 3u);
    EXPECT_EQ(img->bits_per_sample, 14u);
    EXPECT_FALSE(img->cfa.has_value());
    EXPECT_EQ(img->as_shot_wb, (AsShotWb{1.0f, 1.0f, 1.0f}));
    // The inclusive borders 2, 2, 21, 6 give 21 - 2 + 1 = 20 by 6 - 2 + 1 = 5.
    EXPECT_EQ(img->active_area, (RawRect{2, 2, 20, 5}));
    EXPECT_EQ(img->crop, (RawRect{0, 0, 20, 5}));
    EXPECT_EQ(img->white, std::vector<float>{16383.0f * 0.875f});
    // Without a reference image both gains are 1.
    EXPECT_EQ(*img->samples.u16(), sraw::to_rgb(s.image, 1.0, 1.0)) << "V " << v;

    const auto meta = decode(file, true);
    ASSERT_TRUE(meta.has_value()) << meta.error().fmt();
    EXPECT_TRUE(meta->samples.empty());
    EXPECT_EQ(meta->width, 24u);
    EXPECT_EQ(meta->active_area, img->active_area);
  }
}

TEST(Cr2Decode, SrawGainsFromTheReferenceImage) {
  // The reference is the image at half size with R = Y + 1.5 Cr', B = Y + 0.8 Cb'.
  SrawScene s = sraw_scene(64, 64, 1, {32});
  std::mt19937 rng(11);
  U16s reference;
  for (std::size_t r = 0; r < 32; ++r)
    for (std::size_t c = 0; c < 32; ++c) {
      const int luma = 800 + int(rng() % 2000), crp = int(rng() % 200) - 100, cbp = int(rng() % 200) - 100;
      // Both rows and both columns of the 2 x 2 block get the same values, so averaging it down to
      // half size returns exactly the numbers the reference pixel is built from.
      for (std::size_t y = 2 * r; y < 2 * r + 2; ++y) {
        s.image.luma[y * 64 + 2 * c] = s.image.luma[y * 64 + 2 * c + 1] = std::uint16_t(luma);
        s.image.first_chroma[y * 32 + c] = std::uint16_t(16384 + cbp);
        s.image.second_chroma[y * 32 + c] = std::uint16_t(16384 + crp);
      }
      // Luma is at least 800 and the chroma terms take off at most 150, so the conversion to
      // unsigned never sees a negative number. It drops the fraction, which is why the gains below
      // are compared with a tolerance.
      reference.push_back(std::uint16_t(luma + 1.5 * crp));
      reference.push_back(2000);
      reference.push_back(std::uint16_t(luma + 0.8 * cbp));
    }
  subsampled_fixture::Frame header{64, 64, 1};
  // The single slice of 32 MCUs spans the whole row, so stream order equals output order and the
  // changed planes can be encoded without a shuffle.
  s.frame = subsampled_fixture::encode_planes(header, s.image.luma, s.image.first_chroma,
                                              s.image.second_chroma, true);
  const rt::Bytes file = cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}),
                                        rgb16_ifd(32, 32, reference), sraw_ifd(s.frame, {0, 4, 128})});
  const auto img = decode(file);
  ASSERT_TRUE(img.has_value()) << img.error().fmt();
  const auto gains = sraw::convert(s.image, RawRect{0, 0, 64, 64},
                                   tovira_raw::Rgb16Image{reference, 32, 32});
  ASSERT_TRUE(gains.has_value());
  EXPECT_NEAR(gains->a, 1.5, 0.01);
  EXPECT_NEAR(gains->b, 0.8, 0.01);
  EXPECT_EQ(*img->samples.u16(), sraw::to_rgb(s.image, gains->a, gains->b));
  // Guards against a decoder that ignores the reference and falls back to gains of 1.
  EXPECT_NE(*img->samples.u16(), sraw::to_rgb(s.image, 1.0, 1.0));
}

TEST(Cr2Decode, SrawWhiteLevelFromTheColorDataBlack) {
  auto with_black = [](std::uint16_t version, std::size_t at, std::vector<std::uint16_t> black) {
    std::vector<std::uint16_t> v(400, 0);
    v[0] = version;
    std::copy(black.begin(), black.end(), v.begin() + std::ptrdiff_t(at));
    return v;
  };
  // The mean of the four black values is taken off full scale before the factor 0.875: for version
  // 11 the mean is 1027, so white is (16383 - 1027) * 0.875 = 13436.5. Black is ignored when its
  // values spread too far (521 - 512 = 9) or lie too low (255), and for version 8 even at the
  // position that version 6 uses.
  const struct {
    const char* name;
    std::vector<std::uint16_t> color;
    float white;
  } cases[] = {
      {"version 8", with_black(8, 231, {512, 512, 512, 512}), 16383.0f * 0.875f},
      {"version 6", with_black(6, 231, {512, 512, 512, 512}), (16383.0f - 512) * 0.875f},
      {"version 11", with_black(11, 276, {1024, 1026, 1028, 1030}), (16383.0f - 1027) * 0.875f},
      {"version 12", with_black(12, 326, {512, 514, 516, 518}), (16383.0f - 515) * 0.875f},
      {"spread above 8", with_black(12, 326, {512, 514, 516, 521}), 16383.0f * 0.875f},
      {"below 256", with_black(12, 326, {255, 255, 255, 255}), 16383.0f * 0.875f},
  };
  const SrawScene s = sraw_scene(8, 4, 2, {4});
  for (const auto& c : cases) {
    const rt::Bytes file = cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
                                          sraw_ifd(s.frame, {0, 4, 24})},
                                         {{16385, color_data(c.color)}});
    // Metadata only is enough, because this level comes from the tags and not from the pixels.
    const auto img = decode(file, true);
    ASSERT_TRUE(img.has_value()) << c.name << ": " << img.error().fmt();
    EXPECT_EQ(img->white, std::vector<float>{c.white}) << c.name;
  }
}

TEST(Cr2Decode, SrawRefusals) {
  const SrawScene s = sraw_scene(8, 4, 1, {4});  // 4 MCUs of 4 samples per row, 64 samples
  auto file = [&](std::vector<std::uint32_t> tag) {
    return cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
                          sraw_ifd(s.frame, tag)});
  };
  RawDecodeLimits small;
  small.max_samples = 95;  // 8 x 4 pixels of 3 samples need 96
  EXPECT_EQ(decode(file({0, 4, 16}), false, small).error().fmt(), "limit exceeded: sRAW image too large");
  // sRAW has no fallback to the frame's own row, unlike a mosaic, so a bad layout is an error. A
  // count of 65 is refused and not capped. A slice of 6 samples is not a multiple of the 4-sample
  // MCU, while 20 is, and so gets as far as the division check: 64 leaves a remainder of 4.
  const struct {
    std::vector<std::uint32_t> tag;
    const char* error;
  } cases[] = {
      {{}, "corrupt raw data: sRAW without slice layout"},
      {{0, 4, 16, 4}, "corrupt raw data: sRAW without slice layout"},
      {{2, 0, 1728}, "corrupt raw data: sRAW slice layout"},
      {{65, 4, 4}, "corrupt raw data: sRAW slice layout"},
      {{1, 6, 8}, "corrupt raw data: sRAW slice is not a whole number of MCUs"},
      {{0, 4, 20}, "corrupt raw data: sRAW slices (20 samples per row) do not divide the frame (64 samples)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(file(c.tag)), c.error);
    EXPECT_EQ(error_of(file(c.tag), true), c.error);
  }
  // The same frame with the right tag decodes, so the refusals above come from the tags alone.
  ASSERT_TRUE(decode(file({0, 4, 16})).has_value());
}

}  // namespace cr2_decode_test
