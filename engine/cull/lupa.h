// The loupe of the smart selection's review: a photo shown large as one JPEG at a requested size,
// or a window of it at full resolution around a point, to judge focus. Both go through the
// analysis's photo input, so a camera's large preview serves when it is big enough and the
// result is upright.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/cull/exif.h"
#include "engine/cull/metrics.h"

namespace engine::cull::lupa {

struct LoupeImage {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct ZoomView {
  std::vector<std::uint8_t> jpeg;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
};

struct Rect {
  std::uint64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

std::expected<LoupeImage, std::string> open_for_loupe(const std::filesystem::path& path,
                                                      const exif::PhotoHead* head,
                                                      std::uint32_t long_side);
std::expected<ZoomView, std::string> loupe_view(const std::filesystem::path& path,
                                                const exif::PhotoHead* head, float point_x,
                                                float point_y, std::uint32_t want_width,
                                                std::uint32_t want_height);
Rect crop_rect(std::uint64_t width, std::uint64_t height, float point_x, float point_y,
               std::uint64_t window_width, std::uint64_t window_height);
std::expected<std::vector<std::uint8_t>, std::string> encode_region(const metrics::RgbImage& image,
                                                                    const Rect& window,
                                                                    std::uint8_t quality);

}  // namespace engine::cull::lupa
