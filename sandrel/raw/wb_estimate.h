// sandrel/raw/wb_estimate.h -- an as-shot white balance for raws that record none (ERF, MEF).
// The embedded preview was rendered by the camera with its own white balance, so the preview
// pixels that came out neutral grey show, through the raw samples behind them, the multipliers
// the camera used. Without a usable preview, or with too few neutral pixels, a grey-world
// estimate over the raw crop is taken. Either may fail; no estimate is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raw/record.h"
#include "tovira/tiff/tiff.h"

namespace sandrel_raw {

// What both estimators read of a 16-bit mosaic: the crop starts at (x0, y0) in stored pixels.
struct RawWbView {
  std::span<const std::uint16_t> samples;
  const CfaPattern& cfa;
  const CellLevels& black;
  std::uint64_t width = 0;  // stored width
  std::uint64_t x0 = 0, y0 = 0;
  std::uint64_t crop_width = 0, crop_height = 0;
  float white = 65535.0f;
};

// An uncompressed 8-bit RGB image stored in one strip of a directory: the bytes from the strip's
// offset to the end of the file, how many of them belong to the strip, and its size.
struct StripImage {
  std::span<const std::uint8_t> bytes;
  std::uint64_t usable = 0;
  std::uint32_t width = 0, height = 0;
};

std::optional<AsShotWb> grey_world_wb(const RawWbView& view);
// rgb: three bytes a pixel, row-major, width x height.
std::optional<AsShotWb> preview_wb(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                   std::uint32_t height, const RawWbView& view);
// Both ratios finite and within [0.1, 10]: the multipliers (a, 1, b).
std::optional<AsShotWb> wb_from_ratios(double a, double b);
// The element at n / 2 of the sorted list (the upper middle one for an even count).
std::optional<double> median(std::vector<double> values);
std::optional<StripImage> rgb8_strip_image(std::span<const std::uint8_t> file, const tovira_tiff::Ifd& ifd);
std::vector<std::uint8_t> gray_to_rgb8(std::span<const std::uint8_t> gray);

// The whole estimate for an opened raw: the preview (MEF: the largest RGB strip image, else the
// embedded JPEG), then grey world. None unless the samples are 16-bit and a pattern is present.
std::optional<AsShotWb> estimate_as_shot_wb(std::span<const std::uint8_t> file, const OpenedRaw& raw);

}  // namespace sandrel_raw
