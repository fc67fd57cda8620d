// tovira/raw/masks.h -- DNG semantic masks: single-channel images stored as their own
// directories, each naming what it covers (sky, person, ...), read as 16-bit images with their
// name, optional instance id and optional placement in the image, and sampled bilinearly in image
// coordinates. Listing never fails: directories that cannot be read as masks are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovira/tiff/tiff.h"

namespace tovira_raw {

namespace tiffraw {

struct SemanticMask {
  std::string name;
  std::vector<std::uint16_t> samples;  // width x height, row order, full 16-bit range
  std::optional<std::string> instance_id;
  std::uint64_t width = 0, height = 0;
  // MaskSubArea as stored: vertical and horizontal offset, then the extents the mask fits in.
  std::optional<std::array<std::uint32_t, 4>> sub_area;
};

// Walks the directories of a parsed file and gives one mask at a time.
class ImageIter {
 public:
  ImageIter(std::span<const std::uint8_t> file, const tovira_tiff::Tiff& tiff);
  std::optional<SemanticMask> next();

 private:
  std::span<const std::uint8_t> file_;
  bool big_endian_;
  std::vector<const tovira_tiff::Ifd*> pending_;
  std::size_t at_ = 0;
};

std::vector<SemanticMask> list_images(std::span<const std::uint8_t> file);

}  // namespace tiffraw

struct FloatGrid {
  // The mask's coverage (0..1) at image position (x, y), bilinear between sample centres.
  static float sample_bilinear(const tiffraw::SemanticMask& mask, double x, double y);
};

}  // namespace tovira_raw
