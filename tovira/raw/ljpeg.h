// tovira/raw/ljpeg.h -- lossless JPEG (ITU T.81 process 14, SOF3, Huffman coded), the codec in
// which many cameras store raw sensor data. `parse_ljpeg_headers` reads the markers up to the
// entropy-coded data, `ljpeg::frame_info` gives the geometry so a caller can size and check
// its buffers first, and `decode_ljpeg_frame` decodes the whole frame to 16-bit samples.
// Besides the T.81 predictors 0 to 7 it decodes selection value 8, a two-column running
// predictor over little-endian words that some Hasselblad files use. Frames with subsampled
// components are refused here. Each call works on one slice that starts at the SOI marker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovira/raw/error.h"
#include "tovira/raw/huffman.h"
#include "tovira/raw/samples.h"

namespace tovira_raw {

struct LjpegFrame {
  std::vector<std::uint8_t> component_ids;  // SOF3 order
  std::vector<std::uint8_t> sampling;       // horizontal factor high nibble, vertical low
  std::vector<std::size_t> scan_tables;     // DC table number of each scan component
  std::array<std::optional<DhtTable>, 4> tables;
  std::size_t height = 0;
  std::size_t width = 0;
  std::size_t restart_interval = 0;  // in MCUs; 0 without DRI
  std::size_t entropy_start = 0;     // offset of the first byte after the SOS segment
  std::uint8_t precision = 0;
  std::uint8_t predictor = 1;
  std::uint8_t point_transform = 0;
};

struct LjpegImage {
  Samples::U16 samples;  // row by row, the components of a column together
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t components = 0;
  std::uint8_t precision = 0;
  std::uint8_t predictor = 0;
  std::uint8_t point_transform = 0;
};

// Reads SOI and the segments up to and including the first SOS.
RawResult<LjpegFrame> parse_ljpeg_headers(std::span<const std::uint8_t> bytes);

// Decodes the frame; `max_samples` bounds width x height x components.
RawResult<LjpegImage> decode_ljpeg_frame(std::span<const std::uint8_t> bytes,
                                         std::uint64_t max_samples);

namespace ljpeg {

struct FrameInfo {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t components = 0;
  std::uint8_t precision = 0;
};

// The frame geometry; refuses subsampled frames and selection value 8 frames that cannot be
// decoded.
RawResult<FrameInfo> frame_info(std::span<const std::uint8_t> bytes);

// The big-endian 16-bit value at `offset`; Corrupt "lossless JPEG: truncated header" when the
// two bytes are not there.
RawResult<std::uint16_t> read_be_u16(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace ljpeg

}  // namespace tovira_raw
