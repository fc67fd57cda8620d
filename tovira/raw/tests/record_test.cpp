/*
 * Checks the rules for a decoded raw record: its dimensions, sample count, CFA pattern, active
 * area and black and white levels, then the metadata copies taken from it. The layout and level
 * validators are driven by tables whose rows name the expected message, with an empty string for
 * success. The flag of validate separates a description without samples, where length and levels
 * are not checked, from a full decode. The copy tests compare whole metadata values, so a lost or
 * swapped member fails them.
 */
#include "tovira/raw/record.h"

#include <gtest/gtest.h>

#include <limits>

#include "tovira/tiff/tiff.h"

namespace {

using tovira_raw::CfaPattern;
using tovira_raw::RawError;
using tovira_raw::RawImage;
using tovira_raw::RawRect;
using tovira_raw::validate_raw_layout;

// Empty text for success lets one table column hold both outcomes.
std::string layout_error_text(const std::expected<void, RawError>& r) { return r ? "" : r.error().fmt(); }

TEST(ValidateRawLayout, ChecksInOrder) {
  const CfaPattern rggb = CfaPattern::from_name("RGGB");
  // Colour 3 has no letter among R, G and B, and shows as '?' in the message.
  const CfaPattern bad_colour{{0, 1, 1, 3}, 2, 2, 0, 0};
  // 17 cells across is refused, while the 16 x 16 pattern below passes.
  const CfaPattern wide{std::vector<std::uint8_t>(17, 1), 17, 1, 0, 0};
  const CfaPattern big{std::vector<std::uint8_t>(256, 1), 16, 16, 0, 0};
  // 32768 x 32768 is 2^30 samples and passes; one more row fails although its count matches. A
  // width of ~0 times 2 does not fit in 64 bits and must not be judged by the wrapped product.
  const struct {
    std::uint64_t w, h, spp;
    bool check;
    // Compared with w x h x spp only when check is set, which is why the first row passes with a
    // count of 0.
    std::uint64_t count;
    const CfaPattern* cfa;
    // Origin, then size. In a 10 x 8 image {2, 3, 8, 5} ends exactly at the corner, while a width
    // of 9 ends at 11. An origin of ~0 plus 2 would wrap to 1 and still has to be refused.
    RawRect area;
    const char* error;
  } cases[] = {
      {6000, 4000, 1, false, 0, &rggb, {0, 0, 6000, 4000}, ""},
      {6000, 4000, 1, true, 0, &rggb, {0, 0, 6000, 4000}, "corrupt raw data: data length mismatch"},
      {1, 1, 1, true, 1, nullptr, {0, 0, 1, 1}, ""},
      {32768, 32768, 1, true, 32768ull * 32768, nullptr, {0, 0, 1, 1}, ""},
      {32768, 32769, 1, true, 32768ull * 32769, nullptr, {0, 0, 1, 1},
       "corrupt raw data: data length mismatch"},
      {~0ull, 2, 1, true, 0, nullptr, {0, 0, 1, 1}, "corrupt raw data: data length mismatch"},
      {4, 4, 2, true, 32, nullptr, {0, 0, 4, 4}, "unsupported raw variant: 2 samples per pixel"},
      {4, 4, 5, true, 80, nullptr, {0, 0, 4, 4}, "corrupt raw data: bad dimensions"},
      {0, 4, 1, false, 0, nullptr, {0, 0, 4, 4}, "corrupt raw data: bad dimensions"},
      {4, 4, 3, true, 48, nullptr, {0, 0, 4, 4}, ""},
      {4, 4, 1, false, 0, &bad_colour, {0, 0, 4, 4}, "unsupported raw variant: CFA pattern RGG?"},
      {4, 4, 1, false, 0, &wide, {0, 0, 4, 4}, "unsupported raw variant: CFA pattern GGGGGGGGGGGGGGGGG"},
      {4, 4, 1, false, 0, &big, {0, 0, 4, 4}, ""},
      {10, 8, 1, false, 0, nullptr, {2, 3, 8, 5}, ""},
      {10, 8, 1, false, 0, nullptr, {2, 3, 9, 5}, "corrupt raw data: active area outside image"},
      {10, 8, 1, false, 0, nullptr, {2, 3, 8, 6}, "corrupt raw data: active area outside image"},
      {10, 8, 1, false, 0, nullptr, {2, 3, 0, 5}, "corrupt raw data: active area outside image"},
      {10, 8, 1, false, 0, nullptr, {~0ull, 0, 2, 5}, "corrupt raw data: active area outside image"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout_error_text(validate_raw_layout(c.w, c.h, c.spp, c.check, c.count, c.cfa, c.area)),
              c.error)
        << c.w << "x" << c.h << "x" << c.spp;
  }
}

TEST(RawImage, ValidateAndMetadataCopies) {
  RawImage img;
  img.width = 4;
  img.height = 2;
  // 4 x 2 pixels of one sample each, the count that validate(false) requires.
  img.samples = tovira_raw::Samples::zeros_u16(8);
  img.active_area = {0, 0, 4, 2};
  img.crop = {1, 0, 2, 2};
  img.cfa = CfaPattern::from_name("GRBG");
  img.white = {4095.0f};
  img.linearization = std::vector<std::uint16_t>{0, 1};
  img.camera.make = "Maker";
  img.camera.capture_time = 1'700'000'000;
  img.opcode_list_3.push_back({tovira_raw::opcode::Opaque{99, 1, {1, 2, 3}}});
  img.format = tovira_raw::RawFormat::Mrw;
  EXPECT_TRUE(img.validate(false));
  EXPECT_TRUE(img.validate(true));

  const tovira_raw::RawMetadata copy = img.to_metadata();
  EXPECT_EQ(copy.width, 4u);
  EXPECT_EQ(copy.crop, img.crop);
  EXPECT_EQ(copy.cfa, img.cfa);
  EXPECT_EQ(copy.camera.capture_time, 1'700'000'000);
  EXPECT_EQ(copy.opcode_list_3, img.opcode_list_3);
  EXPECT_EQ(img.samples.size(), 8u);  // the record stays usable
  // Consumes img, so the checks that need the record come before it.
  const tovira_raw::RawMetadata moved = RawImage::into_metadata(std::move(img));
  EXPECT_EQ(moved, copy);

  // A record without samples is valid with the flag set, as for a metadata-only decode, and a
  // length mismatch without it.
  RawImage short_samples;
  short_samples.width = 4;
  short_samples.height = 2;
  short_samples.active_area = {0, 0, 4, 2};
  EXPECT_EQ(layout_error_text(short_samples.validate(false)), "corrupt raw data: data length mismatch");
  EXPECT_TRUE(short_samples.validate(true));
}

TEST(ValidateLevels, BlackBelowWhiteEverywhereInTheActiveArea) {
  using tovira_raw::CellLevels;
  // Every ordered comparison with NaN is false, so a test for black >= white would let it through;
  // the check has to demand that black is below white.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    // The level at a pixel is its cell plus its column and row deltas. Cells of {100, 200, 300,
    // 400} with 16000 on column 1 give 16200 in row 0 and 400 + 16000 = 16400 in row 1, which
    // exceeds 16383. Deltas past the 4 x 4 active area do not count.
    CellLevels black;
    // One white level serves all planes; three are compared plane by plane.
    std::vector<float> white;
    std::uint64_t spp;
    const char* error;
  } cases[] = {
      {"one level", CellLevels::uniform(512), {16383}, 1, ""},
      {"a flipped bit", CellLevels::uniform(33280), {16383}, 1,
       "corrupt raw data: black level 33280 is not below the white level 16383"},
      {"black at white", CellLevels::uniform(4095), {4095}, 1,
       "corrupt raw data: black level 4095 is not below the white level 4095"},
      {"just below", CellLevels::uniform(16382), {16383}, 1, ""},
      {"one cell at white", {{512, 512, 512, 16383}, {}, {}, 2, 2}, {16383}, 1,
       "corrupt raw data: black level 16383 is not below the white level 16383"},
      {"per-cell levels with column and row deltas", {{510, 511, 512, 513}, {-3, 2, 0, 1}, {5, -5}, 2, 2},
       {16383}, 1, ""},
      {"a row delta up to white", {{512}, {}, {0, 0, 15871}, 1, 1}, {16383}, 1,
       "corrupt raw data: black level 16383 is not below the white level 16383"},
      {"a column delta up to white in the second column class", {{100, 200, 300, 400}, {0, 16000, 0, 184}, {}, 2, 2},
       {16383}, 1, "corrupt raw data: black level 16400 is not below the white level 16383"},
      {"deltas beyond the active area", {{512}, {0, 0, 0, 0, 20000}, {0, 0, 0, 0, 0, 20000}, 1, 1}, {16383}, 1, ""},
      {"not a number", CellLevels::uniform(nan), {16383}, 1,
       "corrupt raw data: black level nan is not below the white level 16383"},
      {"a plane's own white", {{0, 0, 8000}, {}, {}, 1, 1}, {16383, 16383, 8000}, 3,
       "corrupt raw data: black level 8000 is not below the white level 8000"},
      {"below a plane's own white", {{0, 0, 8000}, {}, {}, 1, 1}, {16383, 16383, 8001}, 3, ""},
      {"one white for three planes", {{0, 0, 1000}, {}, {}, 1, 1}, {1000}, 3,
       "corrupt raw data: black level 1000 is not below the white level 1000"},
      {"float samples", CellLevels::uniform(0), {1.0f}, 1, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(layout_error_text(tovira_raw::validate_levels(c.black, c.white, c.spp, {0, 0, 4, 4})), c.error)
        << c.what;

  // Only a full decode has levels to check.
  RawImage img;
  img.width = img.height = 4;
  img.active_area = {0, 0, 4, 4};
  img.black = CellLevels::uniform(33280);
  img.white = {16383};
  EXPECT_TRUE(img.validate(true));
  // Sixteen samples satisfy the length check, so the failure that follows comes from the levels.
  img.samples = tovira_raw::Samples::zeros_u16(16);
  EXPECT_EQ(layout_error_text(img.validate(false)),
            "corrupt raw data: black level 33280 is not below the white level 16383");
}

tovira_tiff::TiffEntry ascii_entry(std::uint16_t tag, std::string text) {
  tovira_tiff::TiffEntry e;
  e.tag = tag;
  e.value = tovira_tiff::TiffValue::Ascii{std::move(text)};
  return e;
}

TEST(CameraId, TrimmedAndAbsentWhenEmpty) {
  tovira_tiff::Ifd ifd;
  // 271 and 272 are the TIFF make and model. The inner space survives trimming, and a model of
  // spaces alone counts as absent.
  ifd.entries = {ascii_entry(271, "  Maker Co  "), ascii_entry(272, "   ")};
  tovira_tiff::TiffEntry unique;
  unique.tag = 50708;
  // The tag is present but holds numbers instead of text, so it yields no name.
  unique.value = tovira_tiff::TiffValue::Short{{1, 2}};
  ifd.entries.push_back(unique);
  const tovira_raw::CameraId id = tovira_raw::CameraId::from_ifd(ifd);
  EXPECT_EQ(id.make, "Maker Co");
  EXPECT_FALSE(id.model);
  EXPECT_FALSE(id.unique_model);
  EXPECT_FALSE(id.capture_time);
}

TEST(RawRecord, OrientationAndFormatNames) {
  const struct {
    std::optional<std::uint16_t> stored;
    std::uint8_t kept;
  } cases[] = {{std::nullopt, 0}, {1, 0}, {2, 1}, {8, 7}, {9, 0}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(tovira_raw::orientation_from_exif(c.stored), c.kept);
  EXPECT_EQ(tovira_raw::format_name(tovira_raw::RawFormat::X3f), "X3f");
  EXPECT_EQ(tovira_raw::format_name(tovira_raw::RawFormat::KodakDcs), "KodakDcs");
  EXPECT_EQ(tovira_raw::format_name(tovira_raw::RawFormat::OtherTiff), "OtherTiff");
  // A bound of 4,000,000,000 is cut to 2^30, the same ceiling the layout table tests.
  EXPECT_EQ((tovira_raw::RawDecodeLimits{4'000'000'000ull, 1}.sample_bound()), 1ull << 30);
}

}  // namespace

namespace {

// A record with every field away from its default, so that a dropped or swapped field shows.
RawImage described_raw() {
  RawImage img;
  // 2 x 3 x 3 is height x width x samples per pixel, 18 in all.
  img.samples = tovira_raw::Samples::zeros_f32(2 * 3 * 3);
  img.color.color_matrix_2 = tovira_raw::Mat3{1, 0, 0, 0, 1, 0, 0, 0, 2};
  img.color.as_shot_neutral = std::array<double, 3>{0.5, 1.0, 0.7};
  img.color.baseline_exposure = -0.5;
  img.camera.make = "Maker";
  img.camera.model = "Model";
  img.camera.unique_model = "Maker Model";
  img.camera.capture_time = 86'400;
  img.cinema.reel_name = "A001";
  img.sony_lens.emplace();
  img.sony_lens->width = 3;
  img.black = tovira_raw::CellLevels::uniform(64.0f);
  img.white = {1000.0f, 1001.0f, 1002.0f};
  // The ids 91, 92 and 93 differ so that exchanging two lists cannot go unnoticed.
  img.opcode_list_1.push_back({tovira_raw::opcode::Opaque{91, 0, {1}}});
  img.opcode_list_2.push_back({tovira_raw::opcode::Opaque{92, 1, {2}}});
  img.opcode_list_3.push_back({tovira_raw::opcode::Opaque{93, 0, {3}}});
  img.cfa = CfaPattern{{2, 1, 1, 0}, 2, 2, 1, 0};
  img.linearization = std::vector<std::uint16_t>{0, 2, 4};
  img.as_shot_wb = tovira_raw::AsShotWb{2.0f, 1.0f, 1.5f};
  img.width = 3;
  img.height = 2;
  img.samples_per_pixel = 3;
  img.active_area = {1, 0, 2, 2};
  img.crop = {0, 1, 2, 1};
  img.bits_per_sample = 14;
  img.pixel_aspect = 2.0f;
  img.linearized = true;
  img.orientation = 5;
  img.format = tovira_raw::RawFormat::Erf;
  return img;
}

TEST(RawImage, CloneAndTakeKeepTheWholeDescription) {
  const RawImage img = described_raw();
  // Filled by position, so the values must follow the member order of RawMetadata. Samples, black,
  // white, linearization and linearized are not among them.
  const tovira_raw::RawMetadata expected{img.color,         img.camera,        img.cinema,
                                         img.sony_lens,     img.opcode_list_1, img.opcode_list_2,
                                         img.opcode_list_3, img.cfa,           img.as_shot_wb,
                                         3,                 2,                 3,
                                         {1, 0, 2, 2},      {0, 1, 2, 1},      14,
                                         2.0f,              5,                 tovira_raw::RawFormat::Erf};
  EXPECT_EQ(tovira_raw::clone_raw_image(img), expected);
  // The copy leaves the record whole.
  EXPECT_EQ(img.samples.size(), 18u);
  EXPECT_EQ(img.white.size(), 3u);
  EXPECT_EQ(img.linearization->size(), 3u);
  EXPECT_EQ(img.black, tovira_raw::CellLevels::uniform(64.0f));
  // Given a fresh temporary, because taking consumes the record.
  EXPECT_EQ(tovira_raw::take_raw_image(described_raw()), expected);
}

}  // namespace
