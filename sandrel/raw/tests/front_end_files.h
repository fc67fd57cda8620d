// sandrel/raw/tests/front_end_files.h -- the two DNG files the raw front end is checked end to end
// with: a Bayer RGGB and a 6 x 6 X-Trans mosaic, 16-bit, black 256 and white 4000, an active area
// inside the stored image and a default crop inside that, colour matrices for standard light A
// and D65 and an as-shot neutral of (0.5, 1, 2/3). The scene is a noisy flat field with one
// hot photosite, and an orange patch whose red passes white inside a ring of the same colour
// below clip.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sandrel/raw/tests/dng_fixture.h"

namespace sandrel_raw_test::front_end {

inline constexpr std::uint32_t kStoredWidth = 86, kStoredHeight = 62;
inline constexpr std::uint32_t kLeft = 6, kTop = 6, kActiveWidth = 78, kActiveHeight = 54;
inline constexpr std::uint32_t kCropX = 6, kCropY = 6, kCropWidth = 66, kCropHeight = 42;
inline constexpr std::uint32_t kBlack = 256, kWhite = 4000;
// Stored positions: the hot photosite (a red one in both patterns) and the patch centre.
inline constexpr std::uint32_t kHotX = kLeft + 8, kHotY = kTop + 12;
inline constexpr std::uint32_t kPatchX = kLeft + 50, kPatchY = kTop + 27;
// The ring reaches well past the band around the clipped disc that highlight rebuilding takes no
// colour from (the clipped cells and their neighbours, and the ring's own outer edge), so that
// band leaves it unclipped pixels of its colour to carry into the patch, also at a third of the
// size.
inline constexpr double kPatchRadius = 4, kRingRadius = 22, kEdge = 4;  // edges ramp over kEdge
inline constexpr int kNoise = 8;  // +- raw units

// Levelled camera values (0 black, 1 white): the field is one level in every colour; the patch's
// true colour is the ring's times 1.8, so its red (1.6) clips at white.
inline constexpr double kField[3] = {0.3, 0.3, 0.3};
inline constexpr double kRing[3] = {0.8889, 0.3333, 0.0667};

inline const std::vector<std::uint8_t>& xtrans_pattern() {
  static const std::vector<std::uint8_t> p{1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                                           1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
  return p;
}

inline DngFixture file(bool xtrans) {
  DngFixture dng;
  dng.width = kStoredWidth;
  dng.height = kStoredHeight;
  if (xtrans) {
    dng.pattern = xtrans_pattern();
    dng.pattern_width = dng.pattern_height = 6;
  }
  dng.black = kBlack;
  dng.white = kWhite;
  dng.active_area = {kTop, kLeft, kTop + kActiveHeight, kLeft + kActiveWidth};
  dng.crop_origin = {kCropX, kCropY};
  dng.crop_size = {kCropWidth, kCropHeight};
  dng.extra[50721] = matrix_tag({1400, -300, -200, -500, 1500, 100, 0, 100, 900});  // ColorMatrix1
  dng.extra[50722] = matrix_tag({1100, -200, -100, -400, 1400, 100, -100, 200, 800});  // ColorMatrix2
  dng.extra[50778] = rt::shorts({17});
  dng.extra[50779] = rt::shorts({21});
  dng.extra[50728] = rt::rationals({{1, 2}, {1, 1}, {2, 3}});

  const std::uint32_t pw = dng.pattern_width;
  std::uint32_t state = 2024;
  dng.samples.resize(std::size_t{kStoredWidth} * kStoredHeight);
  for (std::uint32_t y = 0; y < kStoredHeight; ++y)
    for (std::uint32_t x = 0; x < kStoredWidth; ++x) {
      const std::uint8_t c = dng.pattern[(y % pw) * pw + x % pw];
      const double r = std::hypot(double(x) - kPatchX, double(y) - kPatchY);
      // The patch is the ring's colour times 1.8, easing to the ring across its edge; the ring
      // eases into the field across its outer edge.
      const double t_patch = std::clamp((r - kPatchRadius) / kEdge + 0.5, 0.0, 1.0);
      const double t_ring = std::clamp((r - kRingRadius) / kEdge, 0.0, 1.0);
      const double ring = std::min(kRing[c] * (1.8 - 0.8 * t_patch), 1.0);
      const double level = ring + (kField[c] - ring) * t_ring;
      state = state * 1664525u + 1013904223u;
      const int noise = int((state >> 16) % (2 * kNoise + 1)) - kNoise;
      double v = kBlack + level * (kWhite - kBlack) + (level >= 1.0 ? 0 : noise);
      dng.samples[std::size_t{y} * kStoredWidth + x] = static_cast<std::uint16_t>(std::lround(v));
    }
  dng.samples[std::size_t{kHotY} * kStoredWidth + kHotX] = 3000;
  return dng;
}

}  // namespace sandrel_raw_test::front_end
