/*
 * Checks how an OpenedRaw gives up its description as a RawHeader, by copy through header() or by
 * move through into_header(), and how check_layout words its errors. The tests start from the same
 * small record, built anew on each call, so a changed record can be compared with an untouched
 * one. The last test pins the tolerance within which pixels count as square.
 */
#include "sandrel/raw/record.h"

#include <gtest/gtest.h>

#include "sandrel/raw/header.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw::RawHeader;

// Fills fields with distinctive values, such as orientation 7 and aspect 1.5, so that one lost on
// the way to the header shows up as a mismatch. The crop lies inside the active area and the 16
// samples match 4 x 4, so the record passes check_layout as it stands.
OpenedRaw small_raw() {
  OpenedRaw raw;
  raw.samples = tovira_raw::Samples::zeros_u16(4 * 4);
  raw.color.color_matrix_1 = tovira_raw::Mat3{1, 0, 0, 0, 1, 0, 0, 0, 1};
  raw.color.baseline_exposure = 0.25;
  raw.color.wb_calibration = sandrel_raw::WbCalibration{{{2000, 0.5f, 1, 2}, {3000, 0.6f, 1, 1.5f}}, false, {}, {}};
  raw.metadata.make = "Maker";
  raw.metadata.pixel_width = 4;
  raw.lens_correction.emplace();
  raw.black = tovira_raw::CellLevels::uniform(10.0f);
  raw.white = {4000.0f};
  raw.opcode_list_3.push_back({tovira_raw::opcode::Opaque{77, 0, {9}}});
  raw.cfa = tovira_raw::CfaPattern::from_name("RGGB");
  raw.as_shot_wb = tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f};
  raw.width = 4;
  raw.height = 4;
  raw.active_area = {0, 0, 4, 4};
  raw.crop = {1, 1, 2, 2};
  raw.bit_depth = 12;
  raw.pixel_aspect = 1.5f;
  raw.skip_linearization = true;
  raw.orientation = 7;
  raw.format = tovira_raw::RawFormat::Nef;
  return raw;
}

// Compares field by field because the two types differ. Samples, black, white and
// skip_linearization are left out, and a field added to the header is covered here only once it
// gets its own line.
void expect_same_description(const RawHeader& h, const OpenedRaw& raw) {
  EXPECT_EQ(h.color, raw.color);
  EXPECT_EQ(h.metadata, raw.metadata);
  EXPECT_EQ(h.lens_correction, raw.lens_correction);
  EXPECT_EQ(h.opcode_list_1, raw.opcode_list_1);
  EXPECT_EQ(h.opcode_list_2, raw.opcode_list_2);
  EXPECT_EQ(h.opcode_list_3, raw.opcode_list_3);
  EXPECT_EQ(h.cfa, raw.cfa);
  EXPECT_EQ(h.as_shot_wb, raw.as_shot_wb);
  EXPECT_EQ(h.width, raw.width);
  EXPECT_EQ(h.height, raw.height);
  EXPECT_EQ(h.samples_per_pixel, raw.samples_per_pixel);
  EXPECT_EQ(h.active_area, raw.active_area);
  EXPECT_EQ(h.crop, raw.crop);
  EXPECT_EQ(h.bit_depth, raw.bit_depth);
  EXPECT_EQ(h.pixel_aspect, raw.pixel_aspect);
  EXPECT_EQ(h.orientation, raw.orientation);
  EXPECT_EQ(h.format, raw.format);
}

TEST(RawHeader, CopyAndMoveKeepEveryField) {
  OpenedRaw raw = small_raw();
  const RawHeader copy = raw.header();
  expect_same_description(copy, small_raw());
  EXPECT_EQ(raw, small_raw());  // header() leaves the record untouched

  // Later changes to the samples do not reach the copy.
  raw.samples.u16()->at(5) = 999;
  // The second header is taken after the sample was changed; it still equals the first because the
  // header holds no samples.
  EXPECT_EQ(copy, raw.header());

  // Takes the record's contents, so raw must not be read after this line.
  const RawHeader moved = OpenedRaw::into_header(std::move(raw));
  EXPECT_EQ(moved, copy);

  // Optional parts that are empty must stay empty through the move.
  OpenedRaw linear = small_raw();
  linear.cfa.reset();
  linear.lens_correction.reset();
  const RawHeader h = OpenedRaw::into_header(std::move(linear));
  EXPECT_FALSE(h.cfa);
  EXPECT_FALSE(h.lens_correction);
}

TEST(OpenedRaw, CheckLayoutTexts) {
  // Returns an empty string for a valid layout, so success and failure can be compared in the same
  // way.
  const auto text = [](const OpenedRaw& raw) {
    const auto r = raw.check_layout();
    return r ? std::string() : r.error().fmt();
  };
  EXPECT_EQ(text(small_raw()), "");

  // The lambdas capture nothing, which lets them convert to plain function pointers. In the last
  // case the area ends at column 1 + 4 = 5 of a 4-column image.
  const struct {
    void (*change)(OpenedRaw&);
    const char* error;
  } cases[] = {
      {[](OpenedRaw& r) { r.width = 0; }, "corrupt raw data: bad dimensions"},
      {[](OpenedRaw& r) { r.samples_per_pixel = 2; }, "unsupported raw variant: 2 samples per pixel"},
      {[](OpenedRaw& r) { r.samples.u16()->pop_back(); }, "corrupt raw data: data length mismatch"},
      {[](OpenedRaw& r) { r.cfa->colors[3] = 3; }, "unsupported raw variant: CFA pattern RGG?"},
      {[](OpenedRaw& r) { r.active_area = {1, 0, 4, 4}; }, "corrupt raw data: active area outside image"},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps one fault from hiding the next.
    OpenedRaw raw = small_raw();
    c.change(raw);
    EXPECT_EQ(text(raw), c.error);
  }
}

TEST(OpenedRaw, SquarePixelsWithinOnePercent) {
  EXPECT_TRUE(sandrel_raw::square_pixels(1.005f));
  EXPECT_TRUE(sandrel_raw::square_pixels(0.995f));
  EXPECT_FALSE(sandrel_raw::square_pixels(1.02f));
  EXPECT_FALSE(sandrel_raw::square_pixels(1.5f));
}

}  // namespace
