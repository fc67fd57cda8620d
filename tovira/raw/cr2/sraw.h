// tovira/raw/cr2/sraw.h -- Canon sRAW and mRAW: the reduced-size raw of a CR2 file, a lossless
// JPEG frame of subsampled YCbCr cut into vertical slices. `unslice` puts the decoded MCUs
// back in image order, `convert` estimates the file's two chroma gains from the small RGB image
// the camera stores beside the raw, and `to_rgb` turns YCbCr into 16-bit RGB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/ljpeg_subsampled.h"
#include "tovira/raw/record.h"
#include "tovira/raw/samples.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

// 16-bit R, G, B per pixel, row by row.
struct Rgb16Image {
  std::vector<std::uint16_t> samples;
  std::size_t width = 0;
  std::size_t height = 0;
};

namespace tiffraw {

// The uncompressed 3 x 16-bit RGB image of the file's third directory; nothing when there is
// none, it has another layout, or its strips do not hold it.
std::optional<Rgb16Image> decode_rgb16(std::span<const std::uint8_t> file,
                                       const tovira_tiff::Tiff& tiff);

}  // namespace tiffraw

namespace cr2::sraw {

struct SrawLayout {
  std::vector<std::size_t> slice_widths;  // in samples of the interleaved stream
  std::size_t output_width = 0;
  std::size_t output_height = 0;
  std::size_t v = 1;
  std::size_t rows = 0;             // MCU rows in every slice
  std::size_t samples_per_mcu = 0;  // 2 x v + 2
  std::size_t frame_width = 0;      // luma width and height of the decoded frame
  std::size_t frame_height = 0;
};

struct ChromaGains {
  double a = 1.0;  // gain of the second chroma (Cr)
  double b = 1.0;  // gain of the first chroma (Cb)
};

// The frame's MCUs moved from stream order to image order.
SubsampledImage unslice(const SubsampledImage& frame, const SrawLayout& layout);

// The chroma gains that best map the image onto the reference under one of three placements;
// nothing when no placement fits well enough or the gains are implausible.
std::optional<ChromaGains> convert(const SubsampledImage& image, const RawRect& crop,
                                   const Rgb16Image& reference);

// Interleaved R, G, B, width x height x 3.
Samples::U16 to_rgb(const SubsampledImage& image, double a, double b);

}  // namespace cr2::sraw

}  // namespace tovira_raw
