// tovira/raw/ljpeg_subsampled.h -- lossless JPEG frames of three components whose first (luma)
// component is sampled 2 x 1 or 2 x 2 and whose two chroma components are sampled 1 x 1, as
// in Canon sRAW/mRAW and Sony YCbCr raw files. The frame decodes into three planes, with
// either the Canon running prediction or prediction within each plane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovira/raw/error.h"

namespace tovira_raw {

struct SubsampledImage {
  std::vector<std::uint16_t> luma;           // width x height, row by row
  std::vector<std::uint16_t> first_chroma;   // (width / 2) x (height / v): Cb in Canon files
  std::vector<std::uint16_t> second_chroma;  // the same size: Cr in Canon files
  std::size_t width = 0;                     // luma width
  std::size_t height = 0;                    // luma height
  std::size_t v = 1;                         // vertical sampling factor of luma, 1 or 2
};

namespace ljpeg {

struct SubsampledInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t v = 1;
};

// The luma geometry after the layout checks.
RawResult<SubsampledInfo> subsampled_frame_info(std::span<const std::uint8_t> bytes);

// Decodes the frame; `max_samples` bounds luma plus chroma samples. With `canon_prediction`
// each component runs on from its last value and starts each MCU row from the first value of
// the row above; otherwise every sample is predicted from its neighbour in its own plane.
RawResult<SubsampledImage> decode_subsampled(std::span<const std::uint8_t> bytes,
                                             std::uint64_t max_samples, bool canon_prediction);

}  // namespace ljpeg

}  // namespace tovira_raw
