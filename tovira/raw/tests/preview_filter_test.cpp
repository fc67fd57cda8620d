/*
 * Tests the filter that decides which byte ranges are worth keeping as preview candidates.
 * keep_candidate looks at the leading markers of a range and updates the PreviewFilter passed to
 * it: the ranges already seen, the marker steps left and the bytes left. Since that state carries
 * over between calls, the order of the calls in the budget test matters.
 */
#include "tovira/raw/preview_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tovira_raw::preview::PreviewFilter;
using tovira_raw::preview::keep_candidate;
using Bytes = std::vector<std::uint8_t>;

PreviewFilter budget(std::uint64_t steps, std::uint64_t bytes) {
  PreviewFilter f;
  f.marker_steps = steps;
  f.bytes_left = bytes;
  return f;
}

TEST(PreviewFilter, JpegAndJpegXlCandidates) {
  // The APP1 length of 4 includes its own two bytes, so the walk skips AA BB. The extra 0xFF
  // before C0 is fill, which JPEG allows in front of a marker.
  const Bytes exif_then_sof0 = {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0xAA, 0xBB,
                                0xFF, 0xFF, 0xFF, 0xC0, 0x00, 0x02};
  const Bytes lossless = {0xFF, 0xD8, 0xFF, 0xC3, 0x00, 0x02};
  const Bytes scan_first = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
  const Bytes arithmetic = {0xFF, 0xD8, 0xFF, 0xC9, 0x00, 0x02, 0xFF, 0xDA, 0x00, 0x02};
  const Bytes progressive = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x02};
  const Bytes jxl_box = {0x00, 0x00, 0x00, 0x0C, 0x4A, 0x58, 0x4C, 0x20, 0x0D, 0x0A, 0x87, 0x0A};
  // The container signature is 12 bytes long; with 11 of them the range must not pass.
  const Bytes jxl_box_cut(jxl_box.begin(), jxl_box.end() - 1);
  const struct {
    const char* name;
    Bytes bytes;
    bool kept;
  } cases[] = {
      {"exif then baseline", exif_then_sof0, true},
      {"progressive", progressive, true},
      {"lossless", lossless, false},
      {"scan before frame", scan_first, false},
      {"arithmetic sequential", arithmetic, false},
      {"one byte", {0xFF}, false},
      {"codestream", {0xFF, 0x0A}, true},
      {"container box", jxl_box, true},
      {"cut box", jxl_box_cut, false},
      {"no marker", {0xFF, 0xD8, 0x12, 0x34}, false},
  };
  for (const auto& c : cases) {
    // A new filter for each case is needed: all ranges start at 0 and several are 6 bytes long, so
    // a shared one would take them for repeats.
    PreviewFilter f = budget(100, 100);
    EXPECT_EQ(keep_candidate(f, 0, c.bytes), c.kept) << c.name;
  }
}

TEST(PreviewFilter, SeenRangesAndBudgets) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xC0, 0x00, 0x02, 0x00, 0x00};
  // The accepted ranges cost 12, 10 and 2 bytes, which uses up the 24 exactly. The repeated range
  // costs nothing, or fewer than 2 bytes would be left after the third call.
  PreviewFilter f = budget(100, 24);
  EXPECT_TRUE(keep_candidate(f, 5, jpeg));
  EXPECT_FALSE(keep_candidate(f, 5, jpeg));  // the same range again
  EXPECT_TRUE(keep_candidate(f, 5, std::span(jpeg).first(10)));  // same start, other length
  EXPECT_EQ(f.bytes_left, 2u);
  EXPECT_TRUE(keep_candidate(f, 40, Bytes{0xFF, 0x0A}));
  EXPECT_EQ(f.bytes_left, 0u);
  EXPECT_FALSE(keep_candidate(f, 50, Bytes{0xFF, 0x0A}));

  // Two marker steps reach the APP0 segment but not the frame header; once the steps are
  // spent JPEG candidates are refused without a walk, JPEG XL ones still pass.
  PreviewFilter steps = budget(2, 1000);
  EXPECT_FALSE(keep_candidate(steps, 0, Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x02, 0xFF, 0xE1,
                                              0x00, 0x02, 0xFF, 0xC0, 0x00, 0x02}));
  EXPECT_EQ(steps.marker_steps, 0u);
  EXPECT_FALSE(keep_candidate(steps, 100, jpeg));
  EXPECT_TRUE(keep_candidate(steps, 200, Bytes{0xFF, 0x0A, 0x00}));

  // A 10-byte file still gets a minimum of 1 MiB.
  EXPECT_EQ(PreviewFilter::for_file(10).bytes_left, 1'048'576u);
  // Steps grow with the file, here 8 for each byte.
  EXPECT_EQ(PreviewFilter::for_file(1'000'000).marker_steps, 8'000'000u);
  // The byte budget stops at the largest 64-bit value; wrapping around would leave a huge file
  // with almost none.
  EXPECT_EQ(PreviewFilter::for_file(std::uint64_t{1} << 62).bytes_left, ~std::uint64_t{0});
}

}  // namespace
