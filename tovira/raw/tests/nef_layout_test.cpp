/*
 * Checks two NEF layout heuristics on a 10 x 4 image: whether uncompressed data is tightly packed
 * 12-bit, and which black level to take from the darkest samples. Layouts come from a written and
 * reparsed TIFF, while maker-note directories are built directly.
 */
#include "tovira/raw/nef_layout.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;

// The strip holds `bytes` zero bytes, so the caller sets its size independently of the 12-bit
// depth.
tovira_tiff::image::ImageLayout nef_layout(std::uint16_t compression, std::size_t bytes) {
  rt::IfdBuilder ifd = rt::strip_ifd(10, 4, rt::Bytes(bytes));
  ifd.set(259, rt::shorts({compression})).set(258, rt::shorts({12}));
  const rt::Bytes file = rt::write({ifd});
  return *tovira_tiff::image::ImageLayout::from_ifd(tovira_tiff::Tiff::parse(file)->ifds[0]);
}

tovira_tiff::Ifd maker_with(std::uint16_t tag, tovira_tiff::TiffValue v) {
  tovira_tiff::Ifd ifd;
  tovira_tiff::TiffEntry e;
  e.tag = tag;
  e.value = std::move(v);
  ifd.entries.push_back(e);
  return ifd;
}

TEST(NefLayout, PackedTwelveBit) {
  // 10 * 4 * 12 / 8 = 60 bytes is the tight size, and 61 is refused below. The tag 1 value must be
  // the binary form, not the text "0210".
  const auto layout = nef_layout(1, 60);
  const auto old = maker_with(1, tovira_tiff::TiffValue::Undefined{{0, 2, 0, 0}});
  const auto text = maker_with(1, tovira_tiff::TiffValue::Undefined{{'0', '2', '1', '0'}});
  EXPECT_TRUE(tovira_raw::nef::is_packed_12bit(layout, &old, 1 << 20));
  EXPECT_FALSE(tovira_raw::nef::is_packed_12bit(layout, &text, 1 << 20));
  EXPECT_FALSE(tovira_raw::nef::is_packed_12bit(layout, nullptr, 1 << 20));
  EXPECT_FALSE(tovira_raw::nef::is_packed_12bit(nef_layout(1, 61), &old, 1 << 20));
}

TEST(NefLayout, DarkestSampleBlack) {
  const auto layout = nef_layout(34713, 80);
  const std::vector<std::uint16_t> dark{400, 150, 900}, bright{600, 700};
  const auto curve = maker_with(150, tovira_tiff::TiffValue::Undefined{{1, 2}});
  const auto other = maker_with(7, tovira_tiff::TiffValue::Undefined{{1, 2}});
  // The minimum, 150, is used as it is, but 600 is capped at 200. A tag 150 entry, an empty sample
  // list or compression 1 gives 0.
  EXPECT_EQ(tovira_raw::nef::darkest_sample_black(layout, 1 << 20, &other, dark), 150.0f);
  EXPECT_EQ(tovira_raw::nef::darkest_sample_black(layout, 1 << 20, nullptr, bright), 200.0f);
  EXPECT_EQ(tovira_raw::nef::darkest_sample_black(layout, 1 << 20, &curve, dark), 0.0f);
  EXPECT_EQ(tovira_raw::nef::darkest_sample_black(layout, 1 << 20, nullptr, {}), 0.0f);
  EXPECT_EQ(tovira_raw::nef::darkest_sample_black(nef_layout(1, 80), 1 << 20, nullptr, dark), 0.0f);
}

}  // namespace
