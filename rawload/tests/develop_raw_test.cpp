// Full development of small DNG files: the render comes back in the stored orientation with the
// EXIF value that turns it upright, the render note, the settings and request made for a raw,
// and the source record the render is given.
#include "rawload/develop_raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "rawload/tests/raw_photo_dng.h"
#include "sandrel/pipeline/render.h"

namespace {

namespace files = rawload::files;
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

// The file's bytes are handed back once, and read no more after: a file scrawled over then
// develops as the untouched one does (turned upright, with and without the raw denoise).
TEST(DevelopRawPhoto, TheBytesHandedBackAreReadNoMore) {
  RawPhotoDng dng;
  dng.orientation = 6;
  dng.iso = 1600;
  const std::vector<std::uint8_t> file = dng.write();
  for (const auto denoise : {RawDevelopOptions::Denoise::Off, RawDevelopOptions::Denoise::Default}) {
    RawDevelopOptions o = quiet();
    o.denoise = denoise;
    const auto untouched = rawload::develop_raw_photo(file, o);
    ASSERT_TRUE(untouched) << untouched.error();
    std::vector<std::uint8_t> scrawled = file;
    int calls = 0;
    o.bytes_read = [&] {
      ++calls;
      std::fill(scrawled.begin(), scrawled.end(), std::uint8_t{0xA5});
    };
    const auto r = rawload::develop_raw_photo(scrawled, o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r->pixels, untouched->pixels);
    EXPECT_EQ(r->iso, untouched->iso);
    EXPECT_EQ(r->orientation, untouched->orientation);
  }
}

// A colour matrix tag of nine zeros or of dependent rows holds no colour: the photo develops as
// the same file without the tag, also when the tag is the only ColorMatrix1 (no matrix at all).
TEST(DevelopRawPhoto, AColourMatrixOfNoColourDevelopsAsTheFileWithoutIt) {
  const auto zero = rawload_test::srational_tag({0, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto singular = rawload_test::srational_tag({10000, 20000, 30000, 20000, 40000, 60000, 0, 0, 10000});
  RawPhotoDng scene;
  scene.width = 96;
  scene.height = 64;
  scene.sample = [](std::uint32_t x, std::uint32_t y) {
    return static_cast<std::uint16_t>(1500 + (x * 97 + y * 61 + (x % 2) * 2500 + (y % 2) * 1200) % 11000);
  };
  const auto develop = [](const RawPhotoDng& dng) {
    auto r = rawload::develop_raw_photo(dng.write(), quiet());
    EXPECT_TRUE(r) << r.error();
    return r ? r->pixels : std::vector<std::uint8_t>{};
  };
  const auto with_matrix = develop(scene);
  RawPhotoDng no_matrix = scene;
  no_matrix.ifd0_tags[50721] = std::nullopt;
  const auto without_matrix = develop(no_matrix);
  ASSERT_FALSE(with_matrix.empty());
  ASSERT_TRUE(with_matrix != without_matrix);  // the scene shows what a matrix changes

  const struct {
    const char* name;
    std::uint16_t tag;
  } tags[] = {{"ColorMatrix1", 50721},       {"ColorMatrix2", 50722},   {"CameraCalibration1", 50723},
              {"CameraCalibration2", 50724}, {"ForwardMatrix1", 50964}, {"ForwardMatrix2", 50965}};
  for (const auto& t : tags)
    for (const auto* bad : {&zero, &singular}) {
      SCOPED_TRACE(std::string(t.name) + (bad == &zero ? " all zero" : " singular"));
      RawPhotoDng dng = scene;
      dng.ifd0_tags[t.tag] = *bad;
      EXPECT_TRUE(develop(dng) == (t.tag == 50721 ? without_matrix : with_matrix));
    }
  // Beside a valid ColorMatrix1, an all-zero CameraCalibration1 and a singular ForwardMatrix2.
  RawPhotoDng both = scene;
  both.width = 600;
  both.height = 400;
  both.ifd0_tags[50723] = zero;
  both.ifd0_tags[50965] = singular;
  RawPhotoDng clean = both;
  clean.ifd0_tags.clear();
  EXPECT_TRUE(develop(both) == develop(clean));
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

// Four upright patches of a neutral scene under the fixture's as-shot white (multipliers 2, 1,
// 1.5): clipped in every channel, then greys of luminance 0.02, 0.18 and 0.4, each 40 columns.
RawPhotoDng clipped_patches() {
  RawPhotoDng dng;
  dng.width = 160;
  dng.height = 48;
  dng.sample = [](std::uint32_t x, std::uint32_t y) {
    constexpr double kGrey[] = {0.02, 0.18, 0.4};
    if (x < 40) return std::uint16_t{16383};
    const double multiplier[] = {2.0, 1.0, 1.0, 1.5};  // R, G, G, B of the RGGB cell
    const double v = kGrey[x / 40 - 1] / multiplier[(y % 2) * 2 + x % 2] * 16383.0;
    return static_cast<std::uint16_t>(std::lround(v));
  };
  return dng;
}

// The rendered colour at the centre of patch p.
std::array<int, 3> patch(const sandrel_pipeline::RenderOutput& out, int p) {
  const std::size_t i = (std::size_t{24} * out.picture.width + 40 * p + 20) * 4;
  return {out.picture.data[i], out.picture.data[i + 1], out.picture.data[i + 2]};
}

TEST(DevelopRawPhoto, SensorClippedAreasRenderWhiteAndOtherTonesStay) {
  const auto file = clipped_patches().write();
  files::RawLoadTimings report;
  std::expected<files::LoadedRaw, std::string> raw = std::unexpected(std::string());
  {
    base::parallel::Scope scope;
    files::LoadOptions o;
    o.denoise_mode = files::DenoiseMode::Off;
    scope.spawn([&] { raw = files::load_raw_photo(file, o, report); });
    scope.wait();
  }
  ASSERT_TRUE(raw) << raw.error();
  ASSERT_TRUE(raw->clip_white);
  // The ceiling, 0.99 x 2, through a colour that keeps neutrals at their luminance.
  EXPECT_NEAR(*raw->clip_white, 1.98f, 0.02f);

  const auto settings = rawload::raw_settings(*raw);
  const auto request = rawload::raw_request(*raw, std::nullopt);
  sandrel_pipeline::SourceMeta source = rawload::source_record(*raw);
  const auto white = sandrel_pipeline::render(raw->image, source, settings, request);
  source.clip_white.reset();
  const auto before = sandrel_pipeline::render(raw->image, source, settings, request);
  for (int c = 0; c < 3; ++c) {
    EXPECT_GE(patch(white, 0)[c], 254) << c;
    EXPECT_LE(patch(before, 0)[c], 250) << c;  // where the curve alone leaves the clip
  }
  for (int p = 1; p < 4; ++p)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(patch(white, p)[c], patch(before, p)[c], 1) << p << " " << c;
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
  EXPECT_FALSE(full.histogram);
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
