/*
 * Runs the camera look fit on small DNG files built in memory and judges the path it took from the
 * fitted camera, the look, the mattes and the profile text written to stderr. A shared helper
 * opens the file, hands the opened raw to the fit and captures stderr around the call. One test
 * goes through the whole raw development instead, and the last one asks directly which raw formats
 * count as matched to their JPEG.
 */
#include "rawload/camera_preview/look_driver.h"

#include <gtest/gtest.h>

#include "rawload/camera_preview/mattes.h"
#include "rawload/camera_preview/tests/look_fixture.h"
#include "rawload/develop_raw.h"
#include "sandrel/raw/open.h"

namespace rawload::camera_preview {
namespace {

using namespace look_test;

rt::IfdBuilder sky_matte() {
  // A plane of zeros is enough here, because the reader keeps a blank sky matte although it drops
  // faint mattes of other kinds.
  rt::IfdBuilder m = rt::strip_ifd(48, 32, rt::Bytes(48 * 32, 0));
  m.set(262, rt::shorts({52527})).set(258, rt::shorts({8}));
  m.set(52526, rt::ascii(std::string(kMatteNamePrefix) + "2020:aux:semanticskymatte"));
  return m;
}

// The opened raw is returned beside the results so that a test can inspect what the fit left in
// it.
struct DriverRun {
  CameraLookFit fit;
  std::string lines;
  sandrel_raw::OpenedRaw raw;
};

DriverRun run(const Bytes& file, CameraLookArgs args, std::optional<tovira_raw::RawFormat> format = std::nullopt) {
  DriverRun out;
  auto raw = sandrel_raw::open_raw(file, false);
  EXPECT_TRUE(raw.has_value());
  // ASSERT macros return without a value, so a helper with a result records the failure and
  // returns by itself.
  if (!raw) return out;
  out.raw = std::move(*raw);
  // Replaced after opening, so that the same DNG bytes can take the path of another format.
  if (format) out.raw.format = *format;
  args.bytes = file;
  // This points into out, so the raw has to be moved there first and stay in place during the
  // call.
  args.raw = &out.raw;
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  out.fit = fit_camera_look(std::move(args));
  out.lines = testing::internal::GetCapturedStderr();
  unsetenv("SANDREL_PROFILE");
  return out;
}

TEST(CameraLookDriver, DngWithColourMatrixGoesToTheToneCheck) {
  const Bytes file = dng(768, 512, grey_jpeg(384, 256, 100), 384, 256, UINT32_MAX, {sky_matte()}, true);
  const DriverRun r = run(file, {});
  EXPECT_FALSE(r.fit.camera.no_color_matrix);
  EXPECT_FALSE(r.fit.look);
  EXPECT_EQ(r.lines, "DNGTONE refused structure\n");
  // The other half of the join read the sky matte.
  ASSERT_TRUE(r.fit.mattes);
  ASSERT_EQ(r.fit.mattes->planes.size(), 1u);
  EXPECT_EQ(r.fit.mattes->planes[0].class_id, sandrel_pipeline::masks::kSky);
}

TEST(CameraLookDriver, OwnMatricesOutsideDngRenderNothing) {
  const Bytes file = dng(768, 512, grey_jpeg(384, 256, 100), 384, 256, UINT32_MAX, {sky_matte()}, true);
  const DriverRun r = run(file, {}, tovira_raw::RawFormat::Arw);
  EXPECT_FALSE(r.fit.camera.no_color_matrix);
  EXPECT_FALSE(r.fit.look);
  EXPECT_EQ(r.lines, "");
  EXPECT_FALSE(r.fit.mattes);  // mattes are read from DNG files only
}

TEST(CameraLookDriver, StateRestored) {
  const Bytes file = dng(768, 512, grey_jpeg(384, 256, 100), 384, 256);
  const PreviewHintScope outer(100);
  CameraLookArgs args;
  args.size_limited = true;
  // One opcode goes in through the arguments. Afterwards the raw's own opcode list must be empty
  // and the hint of the outer scope must still be 100.
  args.lens_opcodes = std::vector<tovira_raw::DngOpcode>(1);
  const DriverRun r = run(file, std::move(args));
  EXPECT_TRUE(r.fit.camera.no_color_matrix);
  EXPECT_FALSE(r.fit.look);
  EXPECT_TRUE(r.raw.opcode_list_3.empty());
  EXPECT_EQ(preview_size_hint(), 100u);
  EXPECT_FALSE(r.fit.mattes);
}

// Through the engines' entry point: the look half and the matte half run in the per-photo
// pipeline, and the development completes.
TEST(CameraLookDriver, ReachedFromTheRawEntryPoint) {
  rt::IfdBuilder skin = sky_matte();
  skin.set(52526, rt::ascii(std::string(kMatteNamePrefix) + "2019:aux:semanticskinmatte"));
  const Bytes file = dng(768, 512, grey_jpeg(384, 256, 100), 384, 256, UINT32_MAX, {skin}, true);
  RawDevelopOptions options;
  options.denoise = RawDevelopOptions::Denoise::Off;
  options.max_side = 64;
  options.limited = true;
  setenv("SANDREL_PROFILE", "", 1);
  testing::internal::CaptureStderr();
  const auto developed = develop_raw_photo(file, options);
  const std::string lines = testing::internal::GetCapturedStderr();
  unsetenv("SANDREL_PROFILE");
  ASSERT_TRUE(developed) << developed.error();
  // Searched for instead of compared whole, as other steps of the development may write to the
  // same stream.
  EXPECT_NE(lines.find("DNGTONE refused structure\n"), std::string::npos) << lines;
}

TEST(CameraLookDriver, JpegMatchedFormats) {
  using F = tovira_raw::RawFormat;
  for (const F f : {F::Cr2, F::Cr3, F::Nef, F::Nrw, F::Arw, F::Raf, F::Orf, F::Rw2, F::Pef, F::Srw, F::Crw, F::Mrw, F::Erf})
    EXPECT_TRUE(jpeg_matched_format(f)) << int(f);
  for (const F f : {F::Dng, F::X3f, F::CfaTiff, F::KodakDcs, F::Mef, F::OtherTiff}) EXPECT_FALSE(jpeg_matched_format(f)) << int(f);
}

}  // namespace
}  // namespace rawload::camera_preview
