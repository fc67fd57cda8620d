/*
 * Checks the helpers that turn raw file metadata into a black level, white balance, crop
 * rectangles and a body name. Inputs are built in memory: parsed directories for ordinary tags,
 * and for SR2 data a byte buffer laid out like a stored directory. Most helpers return an
 * optional, and the tests pair an accepted input with near misses that must give nothing. The crop
 * and body name lookups work differently: they try their sources in order and fall back to the
 * full image or to the model string.
 */
#include "tovira/raw/arw_meta.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace arw = tovira_raw::arw;
using tovira_raw::AsShotWb;
using tovira_raw::RawRect;
using tovira_tiff::TiffValue;

tovira_tiff::Ifd directory(std::vector<std::pair<std::uint16_t, TiffValue>> entries) {
  tovira_tiff::Ifd ifd;
  // Sorted by tag, as TIFF orders a directory, so callers can list entries in any order. Tags
  // should be unique, since std::sort does not keep the order of equal ones.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [tag, value] : entries) {
    tovira_tiff::TiffEntry e;
    e.tag = tag;
    e.value = std::move(value);
    ifd.entries.push_back(std::move(e));
  }
  return ifd;
}

TiffValue shorts(std::vector<std::uint16_t> v) { return TiffValue::Short{std::move(v)}; }

// Plain (already deciphered) SR2 data of little-endian SHORT entries, values at file offsets.
arw::Sr2Private sr2_of(const std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>>& tags) {
  // With a base other than zero, a reader that took value offsets as relative to the buffer would
  // miss the values.
  constexpr std::uint64_t base = 4096;
  std::vector<std::uint8_t> b;
  auto put = [&](std::size_t at, std::uint64_t v, std::size_t n) {
    if (b.size() < at + n) b.resize(at + n, 0);
    for (std::size_t i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(0, tags.size(), 2);
  std::size_t data = 2 + 12 * tags.size();
  for (std::size_t k = 0; k < tags.size(); ++k) {
    const std::size_t at = 2 + 12 * k;
    put(at, tags[k].first, 2);
    put(at + 2, 3, 2);
    put(at + 4, tags[k].second.size(), 4);
    // Two SHORTs fill the 4-byte value field; longer lists go behind the entries. A single tag
    // with four values has them at 14 in the buffer, stored as offset 4096 + 14 = 4110.
    const bool inline_values = tags[k].second.size() <= 2;
    if (!inline_values) put(at + 8, base + data, 4);
    for (std::size_t i = 0; i < tags[k].second.size(); ++i) put((inline_values ? at + 8 : data) + 2 * i, tags[k].second[i], 2);
    if (!inline_values) data += 2 * tags[k].second.size();
  }
  return {b, base, false};
}

TEST(ArwMeta, CurveBlackAndAsShotWhiteBalance) {
  EXPECT_FALSE(arw::curve_black_level(std::nullopt));
  EXPECT_EQ(arw::curve_black_level(std::vector<std::uint64_t>{8000, 10400, 12900, 14100}), 512.0f);
  // The first knee lies at 400 / 4 = 100, below 512, and the curve has slope 2 beyond it: 100 + 2
  // * (512 - 100) = 924. Above, the knee is at 2000, so 512 is still on the part with slope 1.
  EXPECT_EQ(arw::curve_black_level(std::vector<std::uint64_t>{400, 10400, 12900, 14100}), 100.0f + 2 * 412.0f);

  struct Case {
    std::vector<double> levels;
    std::optional<AsShotWb> wb;
  };
  // The first and last levels are divided by green, 2000 / 1000 = 2 and 1500 / 1000 = 1.5, and
  // each ratio must lie in 0.2 to 8. A ratio of 0.1, a zero green, a NaN or a missing level gives
  // no balance.
  const std::vector<Case> cases = {
      {{2000, 1000, 1000, 1500}, AsShotWb{2.0f, 1.0f, 1.5f}},
      {{9000, 1000, 1000, 1500}, std::nullopt},   // 9 > 8
      {{200, 1000, 1000, 8000}, AsShotWb{0.2f, 1.0f, 8.0f}},  // bounds included
      {{100, 1000, 1000, 1000}, std::nullopt},
      {{1000, 0, 0, 1000}, std::nullopt},
      {{NAN, 1000, 1000, 1000}, std::nullopt},
      {{1000, 1000, 1000}, std::nullopt},
  };
  // The first level is printed to identify a failing case, so no case may have an empty list.
  for (const Case& c : cases) EXPECT_EQ(arw::as_shot_wb(c.levels), c.wb) << c.levels[0];
}

TEST(ArwMeta, WhiteBalancePresetsFromSr2) {
  // 2500, 3200, 4500, 6000, 8500 K: red rising and blue falling against green.
  std::vector<std::pair<std::uint16_t, std::vector<std::uint16_t>>> tags = {
      {0x782D, {1000, 1000, 3000}}, {0x782C, {1200, 1000, 2600}}, {0x7824, {1600, 1000, 2000}},
      {0x782B, {2000, 1000, 1600}}, {0x782A, {2400, 1000, 1200}}};
  const auto presets = arw::wb_presets(sr2_of(tags));
  ASSERT_TRUE(presets);
  ASSERT_EQ(presets->presets.size(), 5u);
  EXPECT_FALSE(presets->dual_gains);
  // Each preset is divided by its green: 1000, 1000, 3000 becomes 1, 1, 3. The entries are not in
  // ascending tag order, and the reader accepts that.
  EXPECT_EQ(presets->presets[0], (tovira_raw::WbPreset{2500, 1.0f, 1.0f, 3.0f}));
  EXPECT_EQ(presets->presets[4], (tovira_raw::WbPreset{8500, 2.4f, 1.0f, 1.2f}));
  auto falling = tags;
  falling[2].second = {1100, 1000, 2000};  // R/G falls from 3200 K to 4500 K
  EXPECT_FALSE(arw::wb_presets(sr2_of(falling)));
  auto missing = tags;
  // Drops the 8500 K entry; four of the five presets are not returned as a partial set.
  missing.pop_back();
  EXPECT_FALSE(arw::wb_presets(sr2_of(missing)));
  auto zero = tags;
  // Red over green is then 0 and still rises to 1.2 at 3200 K, so it is the zero that is refused
  // and not the order.
  zero[0].second = {0, 1000, 3000};
  EXPECT_FALSE(arw::wb_presets(sr2_of(zero)));
}

TEST(ArwMeta, CropSources) {
  const auto dng = directory({{50719, shorts({10, 10})}, {50720, shorts({7000, 5000})}});
  // The size is cut to what is left after the origin: 6048 - 10 = 6038 and 4024 - 10 = 4014. An
  // empty size or an origin with one value is refused instead.
  EXPECT_EQ(arw::default_crop(dng, 6048, 4024), (RawRect{10, 10, 6038, 4014}));
  EXPECT_FALSE(arw::default_crop(directory({{50719, shorts({10, 10})}, {50720, shorts({0, 5000})}}), 6048, 4024));
  EXPECT_FALSE(arw::default_crop(directory({{50719, shorts({10})}, {50720, shorts({7000, 5000})}}), 6048, 4024));
  // The tag pair is returned as stored, without the cut to the image.
  EXPECT_EQ(arw::crop_from_tag_pair(dng, 50719, 50720), (std::array<std::uint64_t, 4>{10, 10, 7000, 5000}));
  EXPECT_FALSE(arw::crop_from_tag_pair(dng, 29895, 29896));

  const tovira_tiff::Ifd none;
  const auto note = directory({{0xB02B, shorts({4000, 6000})}});
  // The directory's own crop wins over the size in the note.
  EXPECT_EQ(arw::crop_area(dng, &note, std::nullopt, 6048, 4024, true), (RawRect{10, 10, 6038, 4014}));
  // The note stores height before width. The last argument centres the area, (6048 - 6000) / 2 =
  // 24 and (4024 - 4000) / 2 = 12; without it the area starts at 0, 0.
  EXPECT_EQ(arw::crop_area(none, &note, std::nullopt, 6048, 4024, true), (RawRect{24, 12, 6000, 4000}));
  EXPECT_EQ(arw::crop_area(none, &note, std::nullopt, 6048, 4024, false), (RawRect{0, 0, 6000, 4000}));
  // The Exif size reduces the height to 3376, and y becomes (4024 - 3376) / 2 = 324 even without
  // centring, while x stays 0.
  EXPECT_EQ(arw::crop_area(none, &note, arw::PixelSize{6000, 3376}, 6048, 4024, false), (RawRect{0, 324, 6000, 3376}));
  const auto short_note = directory({{0xB02B, shorts({1800, 6000})}});
  EXPECT_EQ(arw::crop_area(none, &short_note, std::nullopt, 6048, 4024, true), (RawRect{0, 0, 6048, 4024}));
  const auto narrow = directory({{0xB02B, shorts({4000, 5900})}});  // 5900 + 64 < 6048
  // A width of 6000 passes the same test, as 6064 is not below 6048. A refused note size gives the
  // full image.
  EXPECT_EQ(arw::crop_area(none, &narrow, std::nullopt, 6048, 4024, true), (RawRect{0, 0, 6048, 4024}));
  EXPECT_EQ(arw::crop_area(none, nullptr, std::nullopt, 6048, 4024, true), (RawRect{0, 0, 6048, 4024}));

  // The SR2 values are left, top, right and bottom, so the width is 6012 - 12 = 6000.
  EXPECT_EQ(arw::crop_from_sr2(6048, 4024, sr2_of({{0x74C3, {12, 8, 6012, 4008}}})), (RawRect{12, 8, 6000, 4000}));
  // The size is still 6000 x 4000, but the left edge is odd and would start the crop on the other
  // column of the colour pattern.
  EXPECT_FALSE(arw::crop_from_sr2(6048, 4024, sr2_of({{0x74C3, {11, 8, 6011, 4008}}})));
  // A right edge beyond 6048 is refused here and not cut as in default_crop. The next case is
  // empty, with right equal to left.
  EXPECT_FALSE(arw::crop_from_sr2(6048, 4024, sr2_of({{0x74C3, {12, 8, 6050, 4008}}})));
  EXPECT_FALSE(arw::crop_from_sr2(6048, 4024, sr2_of({{0x74C3, {12, 8, 12, 4008}}})));

  // One side is a LONG and the other a SHORT; both types are read. A width without a height gives
  // no size.
  const auto exif = directory({{40962, TiffValue::Long{{6000}}}, {40963, shorts({3376})}});
  const auto size = arw::exif_pixel_size(exif);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->x, 6000u);
  EXPECT_EQ(size->y, 3376u);
  EXPECT_FALSE(arw::exif_pixel_size(directory({{40962, shorts({6000})}})));
}

TEST(ArwMeta, BodyName) {
  const auto note = directory({{0xB001, shorts({294})}});
  // The make matches whatever its case and outer spaces, and then the model string is returned
  // although the note's id 294 has a name of its own.
  EXPECT_EQ(arw::sony_model_id("sony ", "ILCE-7M3", &note), "ILCE-7M3");
  EXPECT_EQ(arw::sony_model_id("  Sony Corporation", "ILCE-7M3", &note), "ILCE-7M3");
  EXPECT_EQ(arw::sony_model_id("Hasselblad", "Lunar", &note), "SLT-A99");
  const auto rx = directory({{0xB001, shorts({308})}});
  EXPECT_EQ(arw::sony_model_id("Hasselblad", "Stellar II", &rx), "DSC-RX100M2");
  const auto other = directory({{0xB001, shorts({300})}});
  // An id without a known name, like a null note, leaves the model string as it is.
  EXPECT_EQ(arw::sony_model_id("Hasselblad", "HV", &other), "HV");
  EXPECT_EQ(arw::sony_model_id("Hasselblad", "HV", nullptr), "HV");
}

}  // namespace
