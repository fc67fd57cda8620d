#include "sandrel/raw/saturation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "sandrel/raw/open.h"
#include "sandrel/raw/tests/dng_fixture.h"
#include "sandrel/raw/tests/mosaic_fixture.h"

namespace {

using sandrel_raw::OpenedRaw;
using sandrel_raw_test::at;
namespace saturation = sandrel_raw::saturation;

// 64 x 64 RGGB at 3000 with an active area inset by 2 (30 x 30 red photosites inside), white
// 16383 and black 512; `pile` red photosites (in raster order inside the active area) set to
// `level`.
OpenedRaw piled(std::uint16_t level, int pile) {
  OpenedRaw raw = sandrel_raw_test::flat_mosaic(64, 64, 3000, 2);
  raw.white = {16383.0f};
  raw.black = tovira_raw::CellLevels::uniform(512.0f);
  for (std::uint64_t y = 2; y < 62 && pile > 0; y += 2)
    for (std::uint64_t x = 2; x < 62 && pile > 0; x += 2, --pile) at(raw, x, y) = level;
  return raw;
}

TEST(Saturation, PileUpBelowTheTopIsLiftedToWhite) {
  OpenedRaw raw = piled(15800, 200);
  at(raw, 40, 40) = 15850;  // red, between the level and white: lifted
  at(raw, 42, 40) = 16383;  // already at white: not counted
  at(raw, 44, 40) = 15799;  // below the level: kept
  at(raw, 41, 40) = 15850;  // green: its class found nothing
  at(raw, 0, 0) = 15800;    // red outside the active area: kept

  const saturation::ClipLevels levels = saturation::detect_clip_levels(raw);
  EXPECT_TRUE(levels.found[0]);
  EXPECT_EQ(levels.level[0], 15800);
  EXPECT_FALSE(levels.found[1]);
  EXPECT_FALSE(levels.found[2]);

  EXPECT_EQ(saturation::apply(raw), 201u);
  EXPECT_EQ(at(raw, 2, 2), 16383);
  EXPECT_EQ(at(raw, 40, 40), 16383);
  EXPECT_EQ(at(raw, 42, 40), 16383);
  EXPECT_EQ(at(raw, 44, 40), 15799);
  EXPECT_EQ(at(raw, 41, 40), 15850);
  EXPECT_EQ(at(raw, 0, 0), 15800);
  EXPECT_EQ(at(raw, 3, 3), 3000);
}

// On a large frame a pile-up needs a ten-thousandth of its class's photosites: the class counts
// take in the many samples far below the counted range as well as the few inside it (a stretch
// of rows ramping across it).
TEST(Saturation, ALargeFramesPileUpIsMeasuredAgainstAllItsClassesPhotosites) {
  for (const auto& [pile, found] : {std::pair{150, false}, std::pair{300, true}}) {
    OpenedRaw raw = sandrel_raw_test::flat_mosaic(3000, 3000, 3000, 2);
    raw.white = {16383.0f};
    raw.black = tovira_raw::CellLevels::uniform(512.0f);
    for (std::uint64_t y = 1000; y < 1002; ++y)
      for (std::uint64_t x = 2; x < 2998; ++x) at(raw, x, y) = static_cast<std::uint16_t>(9000 + x % 1000);
    int left = pile;
    for (std::uint64_t y = 2; y < 2998 && left > 0; y += 2)
      for (std::uint64_t x = 2; x < 2998 && left > 0; x += 2, --left) at(raw, x, y) = 15800;
    // About 2.24 M red photosites: a bar of 224.
    const saturation::ClipLevels levels = saturation::detect_clip_levels(raw);
    EXPECT_EQ(levels.found[0], found) << pile;
    if (found) {
      EXPECT_EQ(levels.level[0], 15800) << pile;
    }
  }
}

TEST(Saturation, PileUpsThatAreNotClipping) {
  const struct {
    const char* what;
    void (*change)(OpenedRaw&);
  } cases[] = {
      {"inside the top 3 %", [](OpenedRaw& r) { r = piled(15950, 200); }},
      {"fewer than 100", [](OpenedRaw& r) { r = piled(15800, 99); }},
      {"too much beyond the margin",
       [](OpenedRaw& r) {
         // 5 red photosites above 15800 + 158 are more than 2 % of a peak of 200.
         for (std::uint64_t x = 2; x < 12; x += 2) at(r, x, 50) = 15959;
       }},
      {"too much far above white",
       [](OpenedRaw& r) {
         for (std::uint64_t x = 2; x < 12; x += 2) at(r, x, 50) = 65535;
       }},
      {"not 16 times the bins below",
       [](OpenedRaw& r) {
         // A peak of 120 over 64 bins below it holding 8 red photosites each: a bar of 128.
         r = piled(15800, 120);
         for (std::uint64_t i = 0; i < 64 * 8; ++i) at(r, 2 + (i % 30) * 2, 20 + (i / 30) * 2) = 15736 + i % 64;
       }},
      {"f32 samples", [](OpenedRaw& r) { r.samples = tovira_raw::Samples::zeros_f32(64 * 64); }},
      {"no pattern", [](OpenedRaw& r) { r.cfa.reset(); }},
      {"three samples a pixel", [](OpenedRaw& r) { r.samples_per_pixel = 3; }},
      {"negative black", [](OpenedRaw& r) { r.black = tovira_raw::CellLevels::uniform(-1.0f); }},
      {"NaN black", [](OpenedRaw& r) { r.black = tovira_raw::CellLevels::uniform(NAN); }},
      {"white above 65535", [](OpenedRaw& r) { r.white = {70000.0f}; }},
      {"white not above black", [](OpenedRaw& r) { r.white = {512.0f}; }},
      {"white 1000 black 900", [](OpenedRaw& r) {
         r.white = {1000.0f};
         r.black = tovira_raw::CellLevels::uniform(900.0f);
       }},
      {"active area outside", [](OpenedRaw& r) { r.active_area.x = 5; }},
  };
  for (const auto& c : cases) {
    OpenedRaw raw = piled(15800, 200);
    c.change(raw);
    const OpenedRaw before = raw;
    EXPECT_EQ(saturation::apply(raw), 0u) << c.what;
    EXPECT_EQ(raw.samples, before.samples) << c.what;
  }
}

// A clean 256 x 192 RGGB DNG gradient over black 256 and white 4095: red rising left to right,
// blue top to bottom, green their mean, each at 256 + v x 3839 x 0.8, so nothing lies near
// white; `pile` blue photosites from the top left set to `level`.
sandrel_raw_test::DngFixture gradient(std::uint16_t level, int pile) {
  sandrel_raw_test::DngFixture dng;
  dng.width = 256;
  dng.height = 192;
  dng.black = 256;
  dng.white = 4095;
  dng.samples.resize(256 * 192);
  for (std::uint32_t y = 0; y < 192; ++y)
    for (std::uint32_t x = 0; x < 256; ++x) {
      const double r = x / 255.0, b = y / 191.0;
      const double v = y % 2 == 0 ? (x % 2 == 0 ? r : 0.5 * (r + b)) : (x % 2 == 0 ? 0.5 * (r + b) : b);
      dng.samples[y * 256 + x] = static_cast<std::uint16_t>(std::lround(256 + v * 3839 * 0.8));
    }
  for (std::uint32_t y = 1; y < 192 && pile > 0; y += 2)
    for (std::uint32_t x = 1; x < 256 && pile > 0; x += 2, --pile) dng.samples[y * 256 + x] = level;
  return dng;
}

TEST(Saturation, TheTopOfACleanGradientIsNoPileUp) {
  const struct {
    const char* what;
    std::uint16_t level;
    int pile;
    bool lifted;
  } cases[] = {
      {"gradient alone", 0, 0, false},
      {"a pile-up at 96 %", 3941, 200, true},
      {"a pile-up at 85 % that stands alone", 3519, 300, true},
  };
  for (const auto& c : cases) {
    const sandrel_raw_test::DngFixture dng = gradient(c.level, c.pile);
    const auto raw = sandrel_raw::open_raw(dng.write(), false);
    ASSERT_TRUE(raw) << c.what;
    // Every photosite as written, the pile-up's lifted to white when it is one.
    int wrong = 0;
    for (std::size_t i = 0; i < dng.samples.size(); ++i) {
      const std::uint16_t want = c.lifted && dng.samples[i] == c.level ? 4095 : dng.samples[i];
      wrong += (*raw->samples.u16())[i] != want;
    }
    EXPECT_EQ(wrong, 0) << c.what;
  }
}

}  // namespace
