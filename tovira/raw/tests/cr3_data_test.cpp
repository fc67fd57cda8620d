#include <gtest/gtest.h>

#include <cmath>

#include "tovira/raw/canon.h"
#include "tovira/raw/cr3.h"
#include "tovira/raw/tests/dng_writer.h"

namespace cr3_data_tests {
namespace {

namespace cr3 = tovira_raw::cr3;
using tovira_metadata::container::Cr3TimedRecord;
using tovira_raw::RawRect;
using tovira_tiff::Ifd;
using tovira_tiff::TiffEntry;
using tovira_tiff::TiffValue;
using raw_test::Bytes;

// ColorData of the given version with values set at positions.
std::vector<std::uint16_t> color_data(std::int16_t version, std::size_t size,
                                      std::initializer_list<std::pair<std::size_t, std::vector<std::uint16_t>>> at) {
  std::vector<std::uint16_t> v(size, 0);
  v[0] = std::uint16_t(version);
  for (const auto& [pos, vals] : at)
    for (std::size_t i = 0; i < vals.size(); ++i) v[pos + i] = vals[i];
  return v;
}

Ifd maker_ifd(std::vector<std::pair<std::uint16_t, TiffValue>> tags) {
  Ifd ifd;
  for (auto& [tag, value] : tags) ifd.entries.push_back(TiffEntry{std::move(value), 0, tag});
  return ifd;
}

Ifd with_color_data(const std::vector<std::uint16_t>& cd) { return maker_ifd({{16385, raw_test::shorts(cd)}}); }

TEST(Cr3Data, MakerBlockSearch) {
  using raw_test::IfdBuilder;
  IfdBuilder plain;
  plain.set(1, raw_test::shorts({1}));
  IfdBuilder colour;
  colour.set(16385, raw_test::shorts({64, 1, 2}));
  const Bytes without = raw_test::write({plain});
  const Bytes with = raw_test::write({colour});
  const Bytes chained = raw_test::write({plain, colour});  // ColorData only in the second directory
  Bytes file;
  const auto place = [&](const Bytes& b) {
    const std::uint64_t at = file.size();
    file.insert(file.end(), b.begin(), b.end());
    return tovira_metadata::container::ByteRange{at, b.size()};
  };
  const auto a = place(without), c = place(with), ch = place(chained), big = place(with);
  (void)big;

  // The same block twice costs the budget once: A, A, C fit a budget of |A| + |C|.
  std::vector<Cr3TimedRecord> list = {{c, 34665, 8}, {a, 37500, 8}, {a, 37500, 8}, {ch, 37500, 8}, {c, 37500, 8}};
  std::span<const Cr3TimedRecord> rest(list);
  cr3::SeenBlocks seen;
  std::uint64_t budget = a.length + ch.length + c.length;
  auto found = cr3::find_maker_block(file, rest, seen, budget);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(found->ifds.front().entry(16385));
  EXPECT_TRUE(rest.empty());
  EXPECT_EQ(budget, 0u);

  // A block beyond the budget is skipped (and stays seen); a later smaller one is tried.
  const Bytes large = [&] {
    IfdBuilder l;
    l.set(16385, raw_test::shorts(std::vector<std::uint16_t>(400, 64)));
    return raw_test::write({l});
  }();
  const auto lr = place(large);
  list = {{lr, 37500, 7}, {c, 37500, 7}, {lr, 37500, 7}};
  rest = list;
  seen.clear();
  budget = c.length + 10;
  found = cr3::find_maker_block(file, rest, seen, budget);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->ifds.front().entry(16385)->value.len(), 3u);
  EXPECT_EQ(budget, 10u);
  EXPECT_TRUE(seen.contains({lr.offset, lr.length}));
  EXPECT_FALSE(cr3::find_maker_block(file, rest, seen, budget).has_value());
}

TEST(Cr3Data, ColorDataLevels) {
  // Version 66: as-shot and black, never a white level.
  auto cd = color_data(66, 700, {{105, {2000, 1024, 1024, 1500}}, {383, {512, 511, 513, 512}}, {661, {15000}}});
  Ifd ifd = with_color_data(cd);
  auto l = cr3::as_shot_wb(&ifd, 14);
  EXPECT_EQ(l.as_shot_valid, 1u);
  EXPECT_FLOAT_EQ(l.as_shot.r, 2000.0f / 1024);
  EXPECT_FLOAT_EQ(l.as_shot.b, 1500.0f / 1024);
  EXPECT_EQ(l.black_valid, 1u);
  EXPECT_EQ(l.black, (std::array<float, 4>{512, 511, 513, 512}));
  EXPECT_FALSE(l.white_valid);

  // Version 64 reads its white level; greens 10 % apart spoil only the as-shot section.
  cd = color_data(64, 700, {{105, {2000, 1000, 1150, 1500}}, {383, {512, 511, 513, 512}}, {661, {15000}}});
  ifd = with_color_data(cd);
  l = cr3::as_shot_wb(&ifd, 14);
  EXPECT_EQ(l.as_shot_valid, 0u);
  EXPECT_EQ(l.black_valid, 1u);
  EXPECT_TRUE(l.white_valid);
  EXPECT_EQ(l.white, 15000.0f);

  // A black level of half the full scale spoils the black section; the white is then compared
  // with 0. All-zero black levels are not valid either.
  cd = color_data(34, 700, {{363, {8192, 0, 0, 0}}, {641, {9000}}});
  ifd = with_color_data(cd);
  l = cr3::as_shot_wb(&ifd, 14);
  EXPECT_EQ(l.black_valid, 0u);
  EXPECT_TRUE(l.white_valid);
  cd = color_data(34, 700, {{641, {9000}}});
  ifd = with_color_data(cd);
  EXPECT_EQ(cr3::as_shot_wb(&ifd, 14).black_valid, 0u);
  cd = color_data(34, 700, {{641, {8000}}});  // below half scale
  ifd = with_color_data(cd);
  EXPECT_FALSE(cr3::as_shot_wb(&ifd, 14).white_valid);

  // Version 20 and no directory give nothing.
  cd = color_data(20, 900, {{105, {2000, 1024, 1024, 1500}}});
  ifd = with_color_data(cd);
  l = cr3::as_shot_wb(&ifd, 14);
  EXPECT_EQ(l.as_shot_valid + l.black_valid, 0u);
  EXPECT_EQ(cr3::as_shot_wb(nullptr, 14).as_shot_valid, 0u);
}

TEST(Cr3Data, Presets) {
  // Version 64 presets at (110, 114) ... (135, 139).
  auto cd = color_data(64, 700,
                       {{110, {2100, 1024, 1024, 1500, 5200}},
                        {115, {1500, 1024, 1024, 2300, 3200}},
                        {120, {2400, 1024, 1024, 1300, 6500}},
                        {125, {1800, 1024, 1024, 1800, 4300}},
                        {135, {2600, 1024, 1024, 1200, 7500}}});
  Ifd ifd = with_color_data(cd);
  auto presets = cr3::wb_presets(&ifd);
  ASSERT_TRUE(presets.has_value());
  ASSERT_EQ(presets->presets.size(), 5u);
  EXPECT_EQ(presets->presets.front().temperature, 3200.0f);
  EXPECT_EQ(presets->presets.back().temperature, 7500.0f);
  cd[0] = 20;
  ifd = with_color_data(cd);
  EXPECT_FALSE(cr3::wb_presets(&ifd).has_value());
}

TEST(Cr3Data, CellLevelsFollowTheLayout) {
  const std::array<float, 4> levels = {10, 20, 30, 40};  // R, G(red rows), G(blue rows), B
  EXPECT_EQ(cr3::cell_levels(levels, 0, 0, 0).values, (std::vector<float>{10, 20, 30, 40}));
  // GBRG starting at an odd column and even row: blue in cell (0, 0).
  const auto c = cr3::cell_levels(levels, 2, 1, 0);
  EXPECT_EQ(c.values, (std::vector<float>{40, 30, 20, 10}));
  EXPECT_EQ(c.repeat_width, 2u);
  EXPECT_EQ(cr3::cell_levels(levels, 3, 1, 1).values, (std::vector<float>{10, 20, 30, 40}));
  EXPECT_EQ(cr3::cell_levels(levels, 1, 0, 0).values, (std::vector<float>{20, 10, 40, 30}));
}

tovira_raw::RawImage refine_fixture(std::uint16_t fill) {
  tovira_raw::RawImage img;
  img.format = tovira_raw::RawFormat::Cr3;
  img.width = 64;
  img.height = 64;
  img.bits_per_sample = 14;
  img.cfa = tovira_raw::CfaPattern::from_name("RGGB");
  img.samples = tovira_raw::Samples::zeros_u16(64 * 64);
  std::fill(img.samples.u16()->begin(), img.samples.u16()->end(), fill);
  img.black = tovira_raw::CellLevels::uniform(512);
  img.white = {12000};
  img.active_area = {0, 0, 64, 64};
  return img;
}

TEST(Cr3Data, RefineWhiteLevel) {
  auto img = refine_fixture(11000);  // nothing above the white level
  cr3::refine_white_level(img);
  EXPECT_EQ(img.white, std::vector<float>{12000});

  // Many samples above with no peak below full scale: the white goes to full scale.
  img = refine_fixture(3000);
  auto& s = *img.samples.u16();
  for (std::size_t i = 0; i < s.size(); i += 2) s[i] = std::uint16_t(12001 + (i * 7) % 4382);
  cr3::refine_white_level(img);
  ASSERT_EQ(img.white, std::vector<float>{16383});
  EXPECT_NEAR(img.color.baseline_exposure, std::log2((16383.0 - 512) / (12000.0 - 512)), 1e-9);

  // A clipping peak: every colour piles up at 13500.
  img = refine_fixture(3000);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i % 3 == 0) (*img.samples.u16())[i] = 13500;
  cr3::refine_white_level(img);
  EXPECT_EQ(img.white, std::vector<float>{13500});

  // A sample above full scale disables the step.
  img = refine_fixture(3000);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i % 3 == 0) (*img.samples.u16())[i] = 13500;
  (*img.samples.u16())[5] = 16384;
  cr3::refine_white_level(img);
  EXPECT_EQ(img.white, std::vector<float>{12000});
}

TEST(Cr3Data, SensorArea) {
  using tovira_metadata::container::Cr3SensorBox;
  namespace canon = tovira_raw::canon;
  Cr3SensorBox box;
  box.sensor_width = 6000;
  box.sensor_height = 4000;
  box.area_a = {160, 100, 5959, 3899};   // crop rectangle
  box.area_b = {0, 0, 143, 3999};        // not used
  box.area_c = {{0, 0, 5999, 59}};       // not used
  box.area_d = {{150, 90, 5989, 3939}};  // active area
  auto [active, crop] = canon::sensor_area(&box, nullptr, 6000, 4000);
  EXPECT_EQ(active, (RawRect{150, 90, 5840, 3850}));
  EXPECT_EQ(crop, (RawRect{10, 10, 5800, 3800}));

  // Without the optional rectangle, SensorInfo gives the active area.
  const Ifd maker = maker_ifd({{154, raw_test::longs({0, 3000, 2000, 100, 50})},
                               {224, raw_test::shorts({0, 6000, 4000, 0, 0, 140, 80, 5999, 3999})}});
  box.area_d.reset();
  std::tie(active, crop) = canon::sensor_area(&box, &maker, 6000, 4000);
  EXPECT_EQ(active, (RawRect{140, 80, 5860, 3920}));
  EXPECT_EQ(crop, (RawRect{20 + 100, 20 + 50, 3000, 2000}));  // AspectInfo inside the box crop

  // A box of another size is ignored; SensorInfo is active area and crop.
  box.sensor_width = 5000;
  std::tie(active, crop) = canon::sensor_area(&box, &maker, 6000, 4000);
  EXPECT_EQ(active, (RawRect{140, 80, 5860, 3920}));
  EXPECT_EQ(crop, (RawRect{100, 50, 3000, 2000}));

  // A crop poking out of the active area becomes the active area.
  box.sensor_width = 6000;
  box.area_a = {100, 100, 5959, 3899};
  box.area_d = {{150, 90, 5989, 3939}};
  std::tie(active, crop) = canon::sensor_area(&box, nullptr, 6000, 4000);
  EXPECT_EQ(active, (RawRect{100, 100, 5860, 3800}));
  EXPECT_EQ(crop, (RawRect{0, 0, 5860, 3800}));

  std::tie(active, crop) = canon::sensor_area(nullptr, nullptr, 600, 400);
  EXPECT_EQ(active, (RawRect{0, 0, 600, 400}));
  EXPECT_EQ(crop, (RawRect{0, 0, 600, 400}));
}

}  // namespace
}  // namespace cr3_data_tests
