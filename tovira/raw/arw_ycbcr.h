// tovira/raw/arw_ycbcr.h -- Sony's reduced-size raws stored as tiled YCbCr: each tile a
// three-component lossless JPEG frame with full-resolution luma and chroma halved across (and
// optionally down), converted to linear RGB with the file's coefficients and zero points.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/ljpeg_subsampled.h"
#include "tovira/raw/samples.h"
#include "tovira/tiff/image.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::arw {

struct YCbCrTile {
  tovira_tiff::image::ImageChunk chunk;
  SubsampledImage frame;
};

// The RGB samples, three per pixel in row order; with `probe` every header check runs and the
// result is empty.
RawResult<Samples::U16> decode_ycbcr(std::span<const std::uint8_t> file,
                                                   const tovira_tiff::image::ImageLayout& layout,
                                                   const tovira_tiff::Ifd& raw, bool probe,
                                                   std::uint64_t max_samples);

// One group of tiles decoded in parallel, in chunk order; the first recorded failure stops the
// group and is returned.
RawResult<std::vector<YCbCrTile>> decode_ycbcr_tiles(std::span<const std::uint8_t> file,
                                                     std::span<const tovira_tiff::image::ImageChunk> tiles);

}  // namespace tovira_raw::arw
