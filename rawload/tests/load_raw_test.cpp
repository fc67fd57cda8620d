// The per-photo raw pipeline on small DNG files written here: failure texts, the stages that
// run or not (denoise by ISO and mode, binning by the asked size), the lens opcodes taken out of
// the sensor path, the neutral factors and the camera tone of a profile curve.
#include "rawload/load_raw.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/parallel.h"
#include "rawload/develop_raw.h"
#include "sandrel/pipeline/plan.h"
#include "rawload/tests/raw_photo_dng.h"
#include "sandrel/raw/open.h"

namespace {

namespace files = rawload::files;
using rawload_test::RawPhotoDng;
using tovira_raw::RawError;
namespace rt = raw_test;

std::expected<files::LoadedRaw, std::string> load(const rt::Bytes& file, files::LoadOptions o,
                                                  files::RawLoadTimings& report) {
  // Starts as an error, so the result reads as a failure until the task has assigned it.
  std::expected<files::LoadedRaw, std::string> out = std::unexpected(std::string());
  base::parallel::Scope scope;
  scope.spawn([&] { out = files::load_raw_photo(file, o, report); });
  // The task writes to out and report by reference, so it must have finished before out is
  // returned.
  scope.wait();
  return out;
}

std::expected<files::LoadedRaw, std::string> load(const rt::Bytes& file, files::LoadOptions o = {}) {
  files::RawLoadTimings report;
  return load(file, std::move(o), report);
}

// The flag changes the wording of three kinds out of five: corrupt, limit and tiff errors keep
// their plain text behind "CR3 " instead of the Portuguese sentence. Unsupported files read the
// same either way, and unrecognised ones only gain the prefix.
TEST(RawFailureText, EveryKindOfOpeningFailure) {
  const tovira_tiff::TiffError tiff_error = tovira_tiff::TiffError::truncated(10);
  const struct {
    RawError error;
    bool cr3;
    std::string text;
  } cases[] = {
      {RawError::unsupported("lossy DNG"), false, "RAW não suportado (lossy DNG)"},
      {RawError::unsupported("CRX lossy"), true, "RAW não suportado (CRX lossy)"},
      {RawError::corrupt("NEF: strip 2 short"), false,
       "arquivo RAW danificado ou incompleto (cópia interrompida?): NEF: strip 2 short"},
      {RawError::corrupt("CRX: tile 1"), true, "CR3 corrupt raw data: CRX: tile 1"},
      {RawError::not_recognised(), false, "not a recognised raw file"},
      {RawError::not_recognised(), true, "CR3 not a recognised raw file"},
      {RawError::limit("sensor samples"), false, "RAW não suportado (limit exceeded: sensor samples)"},
      {RawError::limit("sensor samples"), true, "CR3 limit exceeded: sensor samples"},
      {RawError::tiff(tiff_error), false, "RAW não suportado (" + RawError::tiff(tiff_error).fmt() + ")"},
      {RawError::tiff(tiff_error), true, "CR3 " + RawError::tiff(tiff_error).fmt()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(files::open_failure_text(c.error, c.cr3), c.text);
  }
}

TEST(RawFailureText, RealFiles) {
  // A JPEG is not a raw at all.
  const rt::Bytes jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF, 0xD9};
  EXPECT_EQ(load(jpeg).error(), "não é um arquivo RAW reconhecido");
  // A DNG whose strip was cut short by an interrupted copy.
  rt::Bytes cut = RawPhotoDng{}.write();
  // The untouched file has to open first, so that the failure below can only come from the patched
  // byte count.
  const auto opened = sandrel_raw::open_raw(cut, false);
  ASSERT_TRUE(opened);
  rt::patch_long(cut, 279, 100, 1);  // the strip's byte count
  const auto broken = sandrel_raw::open_raw(cut, false);
  ASSERT_FALSE(broken);
  ASSERT_TRUE(broken.error().is_corrupt()) << broken.error().fmt();
  const auto r = load(cut);
  ASSERT_FALSE(r);
  // The reason is taken from the opener's own error, so this checks the sentence around it and
  // that the reason is passed on unchanged.
  EXPECT_EQ(r.error(), "arquivo RAW danificado ou incompleto (cópia interrompida?): " +
                           std::get<RawError::Corrupt>(broken.error().v).what);
  // A black level of 512 with one bit flipped, above the white: the photo would come out flat.
  RawPhotoDng flipped;
  // 512 + 32768 = 33280, above the white level of 16383.
  flipped.black = 512 | 32768;
  const auto flat = load(flipped.write());
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error(),
            "arquivo RAW danificado ou incompleto (cópia interrompida?): "
            "black level 33280 is not below the white level 16383");
  flipped.black = 512;
  // With the bit back in place the same file loads, which pins the refusal on the black level.
  EXPECT_TRUE(load(flipped.write()));
}

// The limit is exclusive: 800 is left alone and 801 is filtered. A file without an ISO counts as
// noisy, and mode Off wins over a high ISO.
TEST(RawPipeline, DenoisesAboveIso800AndWhenTheIsoIsUnknown) {
  const struct {
    std::optional<std::uint32_t> iso;
    files::DenoiseMode mode;
    bool ran;
  } cases[] = {
      {800, files::DenoiseMode::Cpu, false},
      {801, files::DenoiseMode::Cpu, true},
      {std::nullopt, files::DenoiseMode::Cpu, true},
      {3200, files::DenoiseMode::Off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iso.value_or(0));
    RawPhotoDng dng;
    dng.iso = c.iso;
    std::uint32_t seed = 1;
    // A small generator gives samples from 4000 to 4399. It advances with each call, so writing
    // the file twice within one case would give two different mosaics; the seed restarts for each
    // case.
    dng.sample = [&seed](std::uint32_t, std::uint32_t) {
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::uint16_t>(4000 + (seed >> 16) % 400);
    };
    files::LoadOptions o;
    o.denoise_mode = c.mode;
    files::RawLoadTimings report;
    const auto r = load(dng.write(), o, report);
    ASSERT_TRUE(r) << r.error();
    // The report holds a denoise entry only when the stage ran.
    EXPECT_EQ(report.denoise.has_value(), c.ran);
    if (c.mode == files::DenoiseMode::Off) {
      EXPECT_EQ(report.denoise_time.count(), 0);
    }
    EXPECT_EQ(r->iso, c.iso);
  }
}

TEST(RawPipeline, BinsWhenTheAskedSizeIsSmall) {
  const struct {
    // The fixture is 96 pixels square. A target of 48 bins by 2 and 24 bins by 4, but for 60 a
    // factor of 2 would leave only 48 pixels, so the image stays whole.
    std::uint64_t target;
    std::size_t width;
  } cases[] = {{files::kFullSize, 96}, {48, 48}, {24, 24}, {60, 96}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    files::LoadOptions o;
    o.bin_target = c.target;
    o.size_limited = c.target != files::kFullSize;
    o.denoise_mode = files::DenoiseMode::Off;
    const auto r = load(RawPhotoDng{}.write(), o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->image.width, c.width);
    EXPECT_EQ(r->image.height, c.width);
  }
}

// A binned image tells the render the long side of the full one, so a render at one output size
// plans the same scale from either (the radii of its scale-dependent steps follow from it).
TEST(RawPipeline, ABinnedImageRendersAtTheScaleOfTheFullOne) {
  RawPhotoDng dng;
  dng.width = 128;
  dng.height = 96;
  dng.orientation = 6;
  const auto file = dng.write();
  files::LoadOptions o;
  o.denoise_mode = files::DenoiseMode::Off;
  const auto full = load(file, o);
  o.bin_target = 32;
  o.size_limited = true;
  const auto binned = load(file, o);
  ASSERT_TRUE(full) << full.error();
  ASSERT_TRUE(binned) << binned.error();
  // The stored 128x96 is turned to 96x128 and binned by 128 / 32 = 4, giving 24x32. The long side
  // recorded below is the one before binning, and an image that was not binned carries none.
  ASSERT_EQ(binned->image.width, 24u);
  ASSERT_EQ(binned->image.height, 32u);
  EXPECT_EQ(binned->full_res_long, 128u);
  EXPECT_FALSE(full->full_res_long);

  const auto plan = [](const files::LoadedRaw& raw) {
    return sandrel_pipeline::build_plan(raw.image, rawload::source_record(raw), rawload::raw_settings(raw),
                                        rawload::raw_request(raw, 32));
  };
  const auto a = plan(*binned), b = plan(*full);
  EXPECT_EQ(a.full_res_long_side, 128u);
  EXPECT_EQ(b.full_res_long_side, 128u);
  EXPECT_EQ(a.out_long_side, b.out_long_side);
  // 32 / 128 = 0.25 for both. Taken from the binned image's own long side, the scale would be 32 /
  // 32 = 1 and the scale-dependent steps would use other radii.
  EXPECT_FLOAT_EQ(a.scale, 0.25f);
  EXPECT_FLOAT_EQ(b.scale, 0.25f);
}

TEST(RawPipeline, BinFactorChoice) {
  // The index is the factor itself, so entry 6 says whether binning by 6 is allowed. Entry 1 stays
  // false here, yet 1 is still the answer when nothing else fits.
  std::array<bool, 9> bayer{};
  bayer[2] = bayer[4] = bayer[6] = bayer[8] = true;
  std::array<bool, 9> by_three{};
  by_three[3] = by_three[6] = true;
  EXPECT_EQ(files::choose_bin_factor(6000, 1000, bayer), 6u);
  // Binning by 2 would leave 3000 pixels, fewer than the 3500 asked for, while the next line asks
  // for exactly 3000 and gets it.
  EXPECT_EQ(files::choose_bin_factor(6000, 3500, bayer), 1u);
  EXPECT_EQ(files::choose_bin_factor(6000, 3000, bayer), 2u);
  // 6000 / 700 is about 8.6, and 8 is the highest factor the array can name.
  EXPECT_EQ(files::choose_bin_factor(6000, 700, bayer), 8u);
  // With only 3 and 6 allowed the answer is 3, although 6000 / 3 = 2000 is under the target. The
  // same target with even factors gives 2, which keeps 3000 pixels.
  EXPECT_EQ(files::choose_bin_factor(6000, 2500, by_three), 3u);
  EXPECT_EQ(files::choose_bin_factor(6000, 2500, bayer), 2u);
  EXPECT_EQ(files::choose_bin_factor(6000, files::kFullSize, bayer), 1u);
}

TEST(RawPipeline, AVignetteOpcodeLeavesTheSensorPathForTheRender) {
  RawPhotoDng dng;
  // The first coefficient weighs the squared radius, so applying this opcode would raise the far
  // corners to about 1.8 times the centre.
  dng.opcodes_3 = {rawload_test::fix_vignette_radial({0.8, 0, 0, 0, 0})};
  files::LoadOptions o;
  o.denoise_mode = files::DenoiseMode::Off;
  const auto r = load(dng.write(), o);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->lens_warp);
  ASSERT_TRUE(r->lens_warp->lens);
  EXPECT_TRUE(r->lens_warp->lens->vignette);
  EXPECT_FALSE(r->lens_warp->lens->warp);
  // A flat field stays flat: the vignette was not applied to the mosaic.
  const auto& d = r->image.data;
  // Green of the pixel at row 48, column 48, compared with green of the top left corner, where a
  // vignette gain would differ most.
  const float centre = d[(48 * 96 + 48) * 3 + 1];
  EXPECT_NEAR(d[1], centre, 1e-4f * std::fabs(centre));
}

TEST(RawPipeline, LensDescriptionOfTheOpcodes) {
  namespace op = tovira_raw::opcode;
  op::WarpRectilinear legacy;
  // One plane of four radial terms followed by two tangential ones.
  legacy.planes = {{1.0, 0.01, 0.02, 0.03, 0.001, 0.002}};
  op::WarpRectilinear2 extended;
  extended.planes.resize(1);
  extended.planes[0].kr[0] = 1.0;
  extended.planes[0].kr[2] = 0.05;
  extended.reciprocal = true;
  op::WarpRectilinear2 skipping = extended;
  skipping.optional = true;
  using Op = tovira_raw::DngOpcode;
  const tovira_raw::RawRect crop{0, 0, 100, 50};

  // Legacy opcodes alone fill the single warp and leave the stages empty, even when there are two
  // of them.
  const auto only_legacy = files::lens_from_opcodes({Op{legacy}, Op{legacy}}, 100, 50, crop);
  ASSERT_TRUE(only_legacy && only_legacy->warp);
  EXPECT_FALSE(only_legacy->stages[0]);
  EXPECT_EQ(only_legacy->warp->planes[2][1], 0.01);  // one plane serves all three channels
  // The centre is placed on pixel positions 0 to 99, moved by half a pixel and divided by the
  // width: (49.5 + 0.5) / 100 = 0.5.
  EXPECT_NEAR(only_legacy->warp->center.x, (0.5 * 99 + 0.5) / 100, 1e-12);
  // The distance from the centre to the farthest corner pixel, in units of the width: about 55.2 /
  // 100.
  EXPECT_NEAR(only_legacy->warp->radius, std::hypot(49.5, 24.5) / 100, 1e-12);

  // One extended opcode in the list moves both into stages, kept in file order, and warp stays
  // empty. The legacy one is rewritten to the extended layout, where the index is the power of the
  // radius, so its second term lands at index 2.
  const auto both = files::lens_from_opcodes({Op{extended}, Op{legacy}}, 100, 50, crop);
  ASSERT_TRUE(both);
  EXPECT_FALSE(both->warp);
  ASSERT_TRUE(both->stages[0] && both->stages[1]);
  EXPECT_TRUE(both->stages[0]->reciprocal);
  EXPECT_FALSE(both->stages[1]->reciprocal);
  EXPECT_EQ(both->stages[1]->planes[0][2], 0.01);  // kr1 as the r^2 coefficient
  EXPECT_EQ(both->stages[1]->planes[0][18], 1'000'000.0);

  // When the extended opcode is marked optional, the same pair yields one stage instead of two.
  const auto skipped = files::lens_from_opcodes({Op{skipping}, Op{legacy}}, 100, 50, crop);
  ASSERT_TRUE(skipped && skipped->stages[0]);
  EXPECT_FALSE(skipped->stages[1]);
  // A fisheye warp alone gives no lens description, and neither does an image one pixel wide.
  EXPECT_FALSE(files::lens_from_opcodes({Op{op::WarpFisheye{}}}, 100, 50, crop));
  EXPECT_FALSE(files::lens_from_opcodes({Op{legacy}}, 1, 50, crop));
}

TEST(RawPipeline, NeutralFactors) {
  const std::array<float, 3> one{1, 1, 1};
  EXPECT_EQ(files::neutral_factors({1, 0, 0, 0, 1, 0, 0, 0, 1}), one);
  // The second row is twice the first, so there is no inverse to solve with and the factors fall
  // back to 1.
  EXPECT_EQ(files::neutral_factors({1, 2, 3, 2, 4, 6, 0, 0, 1}), one);  // singular
  const auto k = files::neutral_factors({2, 0, 0, 0, 1, 0, 0, 0, 0.5});
  const double v = 0.2627 * 2 + 0.678 + 0.0593 * 0.5;
  EXPECT_NEAR(k[0], v * 0.5, 1e-6);
  EXPECT_NEAR(k[1], v, 1e-6);
  EXPECT_NEAR(k[2], v * 2, 1e-6);
  // The luminance is about 27, which gives factors of 0.27, 27 and 27. Two are out of range, and
  // then all three go back to 1, not just those two.
  EXPECT_EQ(files::neutral_factors({100, 0, 0, 0, 1, 0, 0, 0, 1}), one);  // out of [0.25, 4]
}

TEST(RawPipeline, CameraToneOfAProfileCurve) {
  const auto rising = files::profile_camera_tone({{0.0f, 0.0f}, {0.5f, 0.7f}, {1.0f, 1.0f}});
  ASSERT_TRUE(rising);
  EXPECT_FLOAT_EQ(rising->knots[31][0], 1.0f);
  // The last knot sits at input 1.0 but its output stops at 0.9995, although the curve itself
  // reaches 1.
  EXPECT_FLOAT_EQ(rising->knots[31][1], 0.9995f);
  // The first knot is at 2^-12, about 0.00024, not at 0.
  EXPECT_FLOAT_EQ(rising->knots[0][0], std::exp2(-12.0f));
  EXPECT_EQ(rising->chroma[7], 1.0f);
  // Refused because the curve falls from 0.8 to 0.4 on the way; the next one is refused for having
  // a single point.
  EXPECT_FALSE(files::profile_camera_tone({{0.0f, 0.0f}, {0.5f, 0.8f}, {0.7f, 0.4f}, {1.0f, 1.0f}}));
  EXPECT_FALSE(files::profile_camera_tone({{0.5f, 0.5f}}));
}

TEST(RawPipeline, ADngKeepsItsWhiteAndIsTurnedUpright) {
  RawPhotoDng dng;
  dng.width = 96;
  dng.height = 64;
  dng.orientation = 6;
  files::LoadOptions o;
  o.denoise_mode = files::DenoiseMode::Off;
  const auto r = load(dng.write(), o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->white_unknown);
  EXPECT_FALSE(r->white_from_model);
  // The image is already turned here, 96x64 to 64x96, and the field reads 5 for a file tagged 6.
  // develop_raw_photo reports 6 for such a file, so the two values must not be mixed.
  EXPECT_EQ(r->orientation, 5);
  EXPECT_EQ(r->image.width, 64u);
  EXPECT_EQ(r->image.height, 96u);
  EXPECT_EQ(r->make, "Dravik");
  EXPECT_TRUE(r->dng_profile);
  // The temperature is stored as a whole number.
  EXPECT_EQ(r->temperature, std::round(r->temperature));
  EXPECT_GT(r->temperature, 2000);
}

}  // namespace
