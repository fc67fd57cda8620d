// The image measures of the smart selection, all taken on the small analysis image and never on
// the full photo: reduction to a long edge, the sign of an accidental shot (dark, blown, flat),
// a 64-value colour layout grid that compares photos with each other and with the user's liked
// ones, a block map of gradient energy from which the sharpness of any region (and the sharpest
// region) is read, a 32-bin colour histogram of a subject's torso that follows one person through
// a burst, a crop, and the statistics of the learned taste. Pure functions of their inputs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/image.h"

namespace engine::cull::metrics {

// 8-bit RGB, 3 bytes a pixel, rows top to bottom without gaps.
struct RgbImage {
  std::vector<std::uint8_t> pixels;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// Fractions 0..1 of the image's width and height.
struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

inline constexpr std::uint16_t kDark = 2;
inline constexpr std::uint16_t kBlown = 4;
inline constexpr std::uint16_t kFlat = 8;

using ColorGrid = std::array<float, 64>;
using RegionColors = std::array<std::uint8_t, 32>;

struct EnergyMap {
  std::vector<float> values;  // across x down, row-major; empty when the image is too small
  std::uint64_t across = 0;
  std::uint64_t down = 0;
  std::uint64_t block = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

struct TasteInput {
  double n = 0;
  std::array<double, 5> sums{};
  std::array<double, 5> squares{};
};

struct TasteStats {
  bool valid = false;
  std::array<float, 5> means{};
  std::array<float, 5> spreads{};
};

// Lowest spreads of the five framing features: size, centre x, centre y, height, log focal.
inline constexpr std::array<float, 5> kSpreadFloors = {0.06f, 0.10f, 0.10f, 0.12f, 0.25f};

// (77 R + 151 G + 28 B) >> 8 per pixel.
std::vector<std::uint8_t> luma(const RgbImage& image);

RgbImage fit_long_edge(const RgbImage& image, std::uint64_t edge);
std::uint16_t exposure_flag(std::span<const std::uint8_t> luma);
ColorGrid color_grid(const RgbImage& image);
EnergyMap block_energy(std::span<const std::uint8_t> luma, std::uint64_t width,
                       std::uint64_t height, std::uint64_t block);
float region_sharpness(const EnergyMap& map, Box box, float top_share);
std::optional<Box> sharpest_region(const EnergyMap& map);
RegionColors region_colors(const RgbImage& image, Box box);
Rgba8Image crop_rgba(const RgbImage& image, Box box);
TasteStats taste_stats(const TasteInput& input);

}  // namespace engine::cull::metrics
