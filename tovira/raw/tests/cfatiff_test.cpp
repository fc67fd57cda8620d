/*
 * Builds a small CFA TIFF in memory and checks what the decoder fills in when tags are absent.
 * IFD0 is a preview, its sub-directory holds the mosaic, and a private tag of IFD0 wraps a second
 * complete TIFF that carries colour matrices. The tests show when those nested matrices are used
 * and when they are ignored.
 */
#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;

rt::TiffValue matrix_value(double scale) {
  // A 3 x 3 diagonal matrix in rows. Only element 0 varies, so reading it back tells which
  // directory the matrix came from.
  return rt::srationals({{static_cast<std::int32_t>(scale * 1000), 1000}, {0, 1}, {0, 1}, {0, 1},
                         {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}});
}

rt::Bytes cfa_tiff_file(bool own_matrix, std::size_t nested_padding) {
  std::vector<std::uint16_t> s(8 * 4);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i * 500);
  rt::Bytes data;
  for (std::uint16_t v : s) {
    data.push_back(static_cast<std::uint8_t>(v));
    data.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  rt::IfdBuilder raw = rt::strip_ifd(8, 4, data);
  // The 2 x 2 pattern size is set but no pattern colours (33422), so the RGGB expected by the test
  // is the decoder's default.
  raw.set(262, rt::shorts({32803})).set(258, rt::shorts({16})).set(33421, rt::shorts({2, 2}));
  raw.set(50714, rt::shorts({1, 2, 3, 4}));
  if (own_matrix) raw.set(50721, matrix_value(3.0));
  rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(4, 0));
  ifd0.set(254, rt::longs({1})).set(50728, rt::rationals({{1, 2}, {1, 1}, {2, 3}}));
  rt::IfdBuilder nested = rt::strip_ifd(1, 1, rt::Bytes(1, 0));
  nested.set(50721, matrix_value(2.0)).set(50722, matrix_value(4.0));
  nested.set(50778, rt::shorts({17})).set(50779, rt::shorts({21}));
  nested.set(50728, rt::rationals({{1, 1}, {1, 1}, {1, 1}}));
  rt::Bytes block = rt::write({nested});
  // The padding adds zeros behind the nested TIFF, which changes its size but not its content.
  block.resize(block.size() + nested_padding);
  ifd0.set(50459, rt::undefined(block));
  ifd0.sub_ifds.push_back(raw);
  return rt::write({ifd0});
}

TEST(CfaTiffDecode, DefaultsAndNestedMatrices) {
  const rt::Bytes file = cfa_tiff_file(false, 0);
  ASSERT_EQ(tovira_raw::detect_raw_format(file), tovira_raw::RawFormat::CfaTiff);
  for (bool meta : {false, true}) {
    const auto img = tovira_raw::decode_raw(file, meta, tovira_raw::RawDecodeLimits{});
    ASSERT_TRUE(img) << img.error().fmt();
    EXPECT_EQ(img->format, tovira_raw::RawFormat::CfaTiff);
    EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "RGGB");
    EXPECT_EQ(img->black.repeat_width, 2u);
    EXPECT_EQ(img->black.values, (std::vector<float>{1, 2, 3, 4}));
    ASSERT_TRUE(img->color.color_matrix_1);
    EXPECT_EQ((*img->color.color_matrix_1)[0], 2.0);
    EXPECT_EQ((*img->color.color_matrix_2)[0], 4.0);
    EXPECT_EQ(img->color.calibration_illuminant_2, 21);
    EXPECT_EQ((*img->color.as_shot_neutral)[0], 0.5);  // the outer file's own stays
    if (!meta) { EXPECT_EQ((*img->samples.u16())[3], 1500); }
  }
  // A matrix in the raw directory shuts out the nested set as a whole: the nested second matrix
  // (4.0) is not used to fill the gap, so the two sources never mix.
  const auto own = tovira_raw::decode_raw(cfa_tiff_file(true, 0), false, tovira_raw::RawDecodeLimits{});
  ASSERT_TRUE(own);
  EXPECT_EQ((*own->color.color_matrix_1)[0], 3.0);
  EXPECT_FALSE(own->color.color_matrix_2);

  // The padding alone is one byte over 1 MiB (1,048,576). A nested block that large is skipped
  // without an error, and the file still decodes, just without matrices.
  const rt::Bytes big = cfa_tiff_file(false, 1'048'577);
  const auto ignored = tovira_raw::decode_raw(big, true, tovira_raw::RawDecodeLimits{});
  ASSERT_TRUE(ignored) << ignored.error().fmt();
  EXPECT_FALSE(ignored->color.color_matrix_1);
}

}  // namespace
