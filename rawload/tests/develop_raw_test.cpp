// Full development of small DNG files: the render comes back in the stored orientation with the
// EXIF value that turns it upright, the render note, the settings and request made for a raw,
// and the source record the render is given.
#include "rawload/develop_raw.h"

#include <gtest/gtest.h>

#include "rawload/tests/raw_photo_dng.h"

namespace {

using rawload::RawDevelopOptions;
using rawload_test::RawPhotoDng;

RawDevelopOptions quiet() {
  RawDevelopOptions o;
  o.denoise = RawDevelopOptions::Denoise::Off;
  return o;
}

TEST(DevelopRawPhoto, AJpegIsNoRaw) {
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_EQ(rawload::develop_raw_photo(jpeg, quiet()).error(), "não é um arquivo RAW reconhecido");
}

TEST(DevelopRawPhoto, ComesBackInTheStoredOrientation) {
  RawPhotoDng dng;
  dng.width = 96;
  dng.height = 64;
  dng.orientation = 6;
  dng.iso = 400;
  const auto r = rawload::develop_raw_photo(dng.write(), quiet());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->width, 96u);
  EXPECT_EQ(r->height, 64u);
  EXPECT_EQ(r->orientation, 6);
  EXPECT_EQ(r->pixels.size(), 96u * 64u * 4u);
  EXPECT_EQ(r->iso, 400u);
  EXPECT_EQ(r->make, "Dravik");
  EXPECT_EQ(r->model, "Test Camera");
  EXPECT_FALSE(r->note);
  EXPECT_FALSE(r->denoise);
  EXPECT_EQ(r->reserved_time.count(), 0);
  EXPECT_FALSE(r->reserved_flag);
}

TEST(DevelopRawPhoto, AGpuRenderAskedForGivesTheSameImageWithTheNote) {
  const auto file = RawPhotoDng{}.write();
  RawDevelopOptions gpu = quiet();
  gpu.render_on_gpu = true;
  const auto a = rawload::develop_raw_photo(file, quiet());
  const auto b = rawload::develop_raw_photo(file, gpu);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->note, "compilado sem a opção `gpu`");
  EXPECT_EQ(a->pixels, b->pixels);
}

TEST(DevelopRawPhoto, TheAskedSideBoundsTheResult) {
  RawDevelopOptions o = quiet();
  o.max_side = 40;
  o.limited = true;
  const auto r = rawload::develop_raw_photo(RawPhotoDng{}.write(), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_LE(std::max(r->width, r->height), 40u);
  o.limited = false;  // a side without the flag does not count
  const auto full = rawload::develop_raw_photo(RawPhotoDng{}.write(), o);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 96u);
}

TEST(DevelopRawPhoto, SettingsAndSourceOfARaw) {
  rawload::files::LoadedRaw raw;
  raw.temperature = 5100;
  raw.tint = 7;
  raw.image.width = 30;
  raw.image.height = 20;
  auto s = rawload::raw_settings(raw);
  EXPECT_EQ(s.wb.temp, 5100);
  EXPECT_EQ(s.wb.tint, 7);
  EXPECT_EQ(s.wb.scale, sandrel_develop::WbModel::Kelvin);
  EXPECT_EQ(s.detail.sharpen_amount, 40);
  EXPECT_EQ(s.detail.nr_color, 25);
  EXPECT_TRUE(s.detail.nr_outliers);
  EXPECT_FALSE(s.optics.lens_profile);
  raw.white_unknown = true;
  s = rawload::raw_settings(raw);
  EXPECT_EQ(s.wb.temp, 6500);
  EXPECT_EQ(s.wb.tint, 0);
  EXPECT_EQ(s.wb.scale, sandrel_develop::DevelopSettings::defaults().wb.scale);

  const auto full = rawload::raw_request(raw, std::nullopt);
  EXPECT_EQ(full.width, 30u);
  EXPECT_EQ(full.height, 20u);
  EXPECT_FALSE(full.keep_size);
  EXPECT_TRUE(full.full_quality && full.apply_crop && full.hq_downscale);
  const auto boxed = rawload::raw_request(raw, 1500);
  EXPECT_EQ(boxed.width, 1500u);
  EXPECT_EQ(boxed.height, 1500u);

  const auto source = rawload::source_record(raw);
  EXPECT_EQ(source.shot_temp, 5100);
  EXPECT_TRUE(source.camera_look);
  EXPECT_TRUE(source.fixed_white);
  EXPECT_FALSE(source.camera_colour);
  EXPECT_FALSE(source.lens);
}

}  // namespace
