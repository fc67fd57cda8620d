/*
 * Checks the path from lens tags in a raw file to a distortion warp. Small files are written and
 * parsed, and their directory goes to the reader together with a body name and a crop geometry;
 * the reader returns a record with a result code and, when that code is 0, a warp. A second route
 * fits a warp from a table of bodies and lenses, and the last test runs decode_raw to show how
 * both routes meet in the third opcode list. The image in most of these files is only 8 x 8,
 * because the sizes used for the fit come from the arguments.
 */
#include "tovira/raw/arw_lens.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/dng_writer.h"

namespace {

using namespace raw_test;
namespace arw = tovira_raw::arw;
namespace arw_lens = tovira_raw::arw_lens;
using tovira_raw::LensRect;
using tovira_raw::opcode::WarpRectilinear;

// Seventeen values: 16, then knots f(0) .. f(15).
TiffValue knot_tag(std::int16_t (*f)(int)) {
  std::vector<std::int16_t> v = {16};
  for (int i = 0; i < 16; ++i) v.push_back(f(i));
  return TiffValue::SShort{v};
}
// Falls from 0 at the centre to -8 * 225 = -1800 at knot 15, well inside 16 bits.
std::int16_t barrel(int i) { return static_cast<std::int16_t>(-8 * i * i); }
std::int16_t zero(int) { return 0; }

// Keeps the file bytes beside the parsed form, since the reader takes both.
struct Parsed {
  Bytes file;
  tovira_tiff::Tiff tiff;
};

Parsed parsed(const IfdBuilder& ifd) {
  Parsed p{write({ifd}), {}};
  // The bytes are placed in p first because parse reads them from there. The result is
  // dereferenced at once, so the builder must give a file that parses.
  p.tiff = *tovira_tiff::Tiff::parse(p.file);
  return p;
}

arw::ArwCropInputs geometry(std::uint64_t w, std::uint64_t h, LensRect crop) {
  arw::ArwCropInputs g;
  g.width = w, g.height = h, g.crop = crop, g.default_crop_used = crop, g.compression = 32767;
  const auto is32 = [](const LensRect& r) { return std::abs(double(r.width) / double(r.height) - 1.5) <= 0.005; };
  // The shape is judged on the crop and not on the raw size: 6000 x 4000 and 9504 x 6336 give 1.5
  // and pass, 6000 x 4500 gives 1.33 and does not.
  g.three_two = is32(crop);
  return g;
}

TEST(ArwLens, FitCodes) {
  IfdBuilder with_knots = strip_ifd(8, 8, Bytes(64));
  with_knots.set(28727, knot_tag(barrel)).set(28726, shorts({1}));
  IfdBuilder zero_knots = strip_ifd(8, 8, Bytes(64));
  zero_knots.set(28727, knot_tag(zero));
  IfdBuilder vignetting_only = strip_ifd(8, 8, Bytes(64));
  // This file has a lens tag but no distortion knots, so it still gets a record, with code 1.
  vignetting_only.set(28722, knot_tag(zero));
  IfdBuilder setting_zero = strip_ifd(8, 8, Bytes(64));
  setting_zero.set(28727, knot_tag(barrel)).set(28726, shorts({0}));
  const LensRect a7m3{0, 0, 6000, 4000};
  struct Case {
    const char* name;
    IfdBuilder ifd;
    const char* model;
    arw::ArwCropInputs g;
    int code;
  };
  // The pairs of cases fix the order of the checks. A 4:3 crop gives 4 on a fitted body but 3 on
  // another, so the body is tested before the shape. The body that needs a crop 9504 wide gives 4
  // for 6000 x 4000 although that is 3:2, and reaches the setting check, code 5, only at its own
  // size.
  const std::vector<Case> cases = {
      {"fitted", with_knots, "ILCE-7M3", geometry(6048, 4024, a7m3), 0},
      {"no distortion", vignetting_only, "ILCE-7M3", geometry(6048, 4024, a7m3), 1},
      {"other body", with_knots, "ILCE-7M4", geometry(6048, 4024, a7m3), 3},
      {"4:3", with_knots, "ILCE-7M3", geometry(6048, 4536, {0, 0, 6000, 4500}), 4},
      {"4:3 other body", with_knots, "ILCE-7M4", geometry(6048, 4536, {0, 0, 6000, 4500}), 3},
      {"7CR setting 0", setting_zero, "ILCE-7CR", geometry(9600, 6376, {8, 8, 9504, 6336}), 5},
      {"7CR not 9504", with_knots, "ILCE-7CR", geometry(6048, 4024, a7m3), 4},
      {"zero knots", zero_knots, "ILCE-7RM4A", geometry(6048, 4024, a7m3), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed p = parsed(c.ifd);
    const auto r = arw::read_sony_lens_correction(p.file, false, false, p.tiff.ifds[0], nullptr, c.model, c.g);
    ASSERT_TRUE(r.record);
    EXPECT_EQ(r.record->fit_result, c.code);
    // A warp comes with code 0 and with no other code.
    EXPECT_EQ(r.opcode.has_value(), c.code == 0);
  }
  // The fitted entry: centre of the 6000 x 4000 area, radius from the farthest corner.
  const Parsed p = parsed(with_knots);
  const auto r = arw::read_sony_lens_correction(p.file, false, false, p.tiff.ifds[0], nullptr, "ILCE-7M3",
                                                geometry(6048, 4024, a7m3));
  const auto* warp = r.opcode->get<WarpRectilinear>();
  ASSERT_TRUE(warp);
  // The area covers columns 0 to 5999, so its centre is 2999.5. Dividing by the last column, 6047,
  // and not by the width makes it relative.
  EXPECT_DOUBLE_EQ(warp->cx, 2999.5 / 6047);
  EXPECT_DOUBLE_EQ(warp->cy, 1999.5 / 4023);
  ASSERT_EQ(warp->planes.size(), 1u);
  const auto& k = warp->planes[0];
  // Barrel knots: the edge of the area reads from inside the raw image, never from outside.
  const double q = std::hypot(6047 - 2999.5, 4023 - 1999.5) / (std::hypot(5999.0, 3999.0) / 2);
  // The radial polynomial in even powers of 1 / q gives source radius over output radius. A ratio
  // of at most 1 means that the corner is read from nearer the centre; the upper bound leaves a
  // thousandth for the fit.
  const double at_edge = (k.kr0 + k.kr1 / (q * q) + k.kr2 / std::pow(q, 4) + k.kr3 / std::pow(q, 6)) * 1;
  EXPECT_GT(at_edge, 0.9);
  EXPECT_LE(at_edge, 1.0 + 1e-3);
  EXPECT_EQ(r.record->distortion.source, tovira_raw::LensSource::Main);
  EXPECT_EQ(r.record->distortion_setting.value, 1);
  // No lens tag at all: no record.
  const Parsed none = parsed(strip_ifd(8, 8, Bytes(64)));
  EXPECT_FALSE(arw::read_sony_lens_correction(none.file, false, false, none.tiff.ifds[0], nullptr, "ILCE-7M3",
                                              geometry(6048, 4024, a7m3))
                   .record);
}

TEST(ArwLens, ModelSpecificTable) {
  IfdBuilder ifd = strip_ifd(8, 8, Bytes(64));
  ifd.set(28727, knot_tag([](int i) { return static_cast<std::int16_t>(-2 * i * i); }));
  const Parsed p = parsed(ifd);
  const auto& raw = p.tiff.ifds[0];
  // A crop centred in the image: centre (0.5, 0.5).
  const LensRect crop{24, 24, 6192, 4128};
  // The margin is 24 pixels on each side, as 24 + 6192 + 24 = 6240 and 24 + 4128 + 24 = 4176, so
  // the centre is exactly one half.
  const auto fit = arw_lens::model_specific_distortion(raw, "ILCE-6700", std::nullopt, false, 0, 6240, 4176, crop);
  ASSERT_EQ(fit.size(), 1u);
  const auto* w = fit[0].get<WarpRectilinear>();
  EXPECT_DOUBLE_EQ(w->cx, 0.5);
  EXPECT_DOUBLE_EQ(w->cy, 0.5);
  // The wide-angle lens at 10 mm uses its own spacing, and so a different warp; at 18 mm not.
  const std::string_view lens = "10-18mm F2.8 DC DN | Contemporary 023";
  const auto wide = arw_lens::model_specific_distortion(raw, "ILCE-6700", lens, true, 10, 6240, 4176, crop);
  const auto tele = arw_lens::model_specific_distortion(raw, "ILCE-6700", lens, true, 18, 6240, 4176, crop);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_NE(wide[0], fit[0]);
  // At 18 mm the named lens gives the same warp as no lens name at all, so the body's own values
  // are used.
  EXPECT_EQ(tele, fit);
  // The same knots through the function with the table's values.
  std::vector<double> knots;
  for (int i = 0; i < 16; ++i) knots.push_back(-2.0 * i * i);
  // The knot step is half the crop diagonal over 15, about 248 pixels, which puts knot 15 at the
  // corner. The result is compared with ==, so the step has to be computed to the same double as
  // in the table route.
  const auto direct = arw_lens::fit_distortion(knots, std::hypot(6192.0, 4128.0) / 2 / 15, 15000, 6240, 4176, crop, 0.5);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *w);
  // Not 3:2, another body, or knots that are not count-prefixed: nothing.
  EXPECT_TRUE(arw_lens::model_specific_distortion(raw, "ZV-E10", std::nullopt, false, 0, 6240, 4176, {0, 0, 6000, 3376}).empty());
  EXPECT_TRUE(arw_lens::model_specific_distortion(raw, "ILCE-7M3", std::nullopt, false, 0, 6240, 4176, crop).empty());
  IfdBuilder seventeen = strip_ifd(8, 8, Bytes(64));
  // The leader 17 is above the upper limit of 16 and also differs from the three values behind it.
  seventeen.set(28727, TiffValue::SShort{{17, 1, 2, 3}});
  const Parsed s = parsed(seventeen);
  EXPECT_FALSE(arw_lens::counted_values(s.tiff.ifds[0], 28727, 2, 16));
  IfdBuilder three = strip_ifd(8, 8, Bytes(64));
  three.set(28727, TiffValue::SShort{{3, 1, 2, 3}});
  const Parsed t = parsed(three);
  // A leader that matches the number of values behind it is accepted and left out of the result.
  EXPECT_EQ(*arw_lens::counted_values(t.tiff.ifds[0], 28727, 2, 16), (std::vector<double>{1, 2, 3}));
  IfdBuilder cut = strip_ifd(8, 8, Bytes(64));
  // The leader promises three values and only two follow.
  cut.set(28727, TiffValue::SShort{{3, 1, 2}});
  const Parsed c = parsed(cut);
  EXPECT_FALSE(arw_lens::counted_values(c.tiff.ifds[0], 28727, 2, 16));
}

TEST(ArwLens, TableEntriesZeroTheResultCodeThroughTheArwBranch) {
  // An ILCE-6700 ARW2 file of 48 x 32 with knots: its record says "not a fitted body" (3) but the
  // table adds its warp, so the code becomes 0 and the one entry lands in the third list.
  Bytes strip(48 * 32, 0);
  // 48 x 32 keeps the 3:2 shape that the table asks for, and one byte per pixel fills the ARW2
  // rows exactly.
  IfdBuilder ifd = strip_ifd(48, 32, strip);
  // Here the body name is read from the file, in tag 272, and no longer passed as an argument.
  ifd.set(271, ascii("SONY")).set(272, ascii("ILCE-6700")).set(259, shorts({32767})).set(258, shorts({8}));
  ifd.set(262, shorts({32803})).set(277, shorts({1}));
  ifd.set(28727, knot_tag([](int i) { return static_cast<std::int16_t>(-2 * i * i); }));
  // The lens result has to be the same when the pixels are not decoded.
  for (bool metadata_only : {false, true}) {
    const auto img = tovira_raw::decode_raw(write({ifd}), metadata_only, tovira_raw::RawDecodeLimits{});
    ASSERT_TRUE(img) << img.error().fmt();
    ASSERT_TRUE(img->sony_lens);
    EXPECT_EQ(img->sony_lens->fit_result, 0);
    ASSERT_EQ(img->opcode_list_3.size(), 1u);
    EXPECT_TRUE(img->opcode_list_3[0].get<WarpRectilinear>());
  }
  // Another body: no table entry, the record keeps its code, nothing in the list.
  ifd.set(272, ascii("ILCE-7M4"));
  const auto other = tovira_raw::decode_raw(write({ifd}), false, tovira_raw::RawDecodeLimits{});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->sony_lens->fit_result, 3);
  EXPECT_TRUE(other->opcode_list_3.empty());
  // The joiner keeps the reader's entry first.
  const tovira_raw::DngOpcode a{WarpRectilinear{{}, 0.1, 0.1}}, b{WarpRectilinear{{}, 0.2, 0.2}};
  // The two warps differ in their centres, so a swapped order would fail the comparison.
  EXPECT_EQ(arw::append_lens_opcodes(a, {b}), (std::vector<tovira_raw::DngOpcode>{a, b}));
  EXPECT_EQ(arw::append_lens_opcodes(std::nullopt, {b}), (std::vector<tovira_raw::DngOpcode>{b}));
}

}  // namespace
