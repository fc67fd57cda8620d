// The JPEG-LS reader (lossless and near-lossless LOCO-I coding): one frame of one or three
// components of 2 to 16 bits, each component in a scan of its own, with optional preset coding
// parameters. Context modelling, prediction, error mapping and run mode follow the standard's
// decoding procedures; mapping tables, point transforms, interleaved scans and restart intervals
// inside the image are refused by name. Samples come out as 8-bit (precision up to 8) or 16-bit
// grey or RGB, scaled from the precision to the full range of the sample type.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tovira/image-codecs/image.h"

namespace tovira_image_codecs::jpegls {

struct JpegLsFrame {
  std::uint32_t precision = 0;  // P, 2..16
  std::uint32_t lines = 0;      // Y
  std::uint32_t columns = 0;    // X
  std::vector<std::uint8_t> component_ids;  // 1 or 3, frame order
};

// 0 means the default applies.
struct JpegLsPreset {
  std::uint16_t maxval = 0, t1 = 0, t2 = 0, t3 = 0, reset = 0;
};

struct JpegLsPlane {
  std::vector<std::uint16_t> samples;  // X x Y, row-major; empty until its scan is decoded
};

struct JpegLsCoding {
  std::int32_t maxval = 0, near = 0, range = 0, qbpp = 0, limit = 0;
  std::int32_t t1 = 0, t2 = 0, t3 = 0, reset = 0;
};

struct JpegLsBitReader {
  Bytes data;
  std::size_t pos = 0;
  std::uint8_t current = 0;
  int bits_left = 0;
  bool current_is_ff = false;
};

// The JpegLs case of decode_by_format.
CodecResult<CodecImage> decode_jpeg_ls(Bytes bytes, const DecodeLimits& limits);

CodecResult<JpegLsCoding> derive_jpeg_ls_coding(std::uint32_t precision, std::int32_t near,
                                                const JpegLsPreset& preset);

// Fills all X x Y samples of `plane` (which holds X x Y zeros on entry).
CodecStatus decode_jpeg_ls_scan(Bytes scan, std::uint32_t columns, std::uint32_t lines,
                                const JpegLsCoding& coding, JpegLsPlane& plane);

CodecResult<CodecImage> assemble_jpeg_ls_image(const std::optional<JpegLsFrame>& frame,
                                               const std::vector<JpegLsPlane>& planes,
                                               std::uint32_t scan_count);

CodecResult<int> read_jpeg_ls_bit(JpegLsBitReader& reader);
CodecResult<std::int32_t> read_mapped_error_value(JpegLsBitReader& reader, std::int32_t k,
                                                  std::int32_t limit, std::int32_t qbpp);

}  // namespace tovira_image_codecs::jpegls
