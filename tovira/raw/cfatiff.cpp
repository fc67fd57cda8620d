/*
 * Recognises TIFFs that hold plain sensor data with DNG colour tags, and decodes them through the
 * DNG decoder. Recognition looks at the raw directory and, for JPEG-compressed data, at the header
 * of the first chunk. After decoding, a file without colour matrices gets those of a TIFF nested
 * inside it, if there is one.
 */
#include "tovira/raw/cfatiff.h"

#include <algorithm>

#include "tovira/raw/dng.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::dng {

bool is_cfa_tiff(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  const tovira_tiff::Ifd* raw = find_raw_ifd(tiff);
  if (!raw) return false;
  // The colour tag may sit in the raw directory or in the first one; without it the file is an
  // ordinary TIFF.
  if (!raw->contains(50728) && !tiff.ifds.front().contains(50728)) return false;
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (layout) {
    const std::uint16_t bits = layout->bits_per_sample.front();
    if (layout->samples_per_pixel != 1 || bits < 1 || bits > 16 || layout->sample_format == 3)
      return false;
    if (layout->compression == 1) return true;
    if (layout->compression != 7) return false;
    const auto chunks = layout->chunks(file.size());
    // Also keeps the subtraction in the next line from wrapping.
    if (chunks.empty() || chunks[0].offset >= file.size()) return false;
    const std::uint64_t avail = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
    // Compression 7 covers more than one kind of JPEG, so the first chunk must have a frame header
    // the lossless decoder can read.
    return ljpeg::frame_info(file.subspan(chunks[0].offset, avail)).has_value();
  }
  // Without a usable layout the tags are judged one by one, and an absent tag passes. Compressed
  // data are refused here, since there are no chunks to probe.
  if (const auto c = raw->get_u64(259); c && *c != 1) return false;
  if (const auto spp = raw->get_u64(277); spp && *spp != 1) return false;
  if (const auto bits = raw->get_u64(258); bits && (std::min<std::uint64_t>(*bits, 65535) < 1 || *bits > 16))
    return false;
  return raw->get_u64(339) != std::optional<std::uint64_t>{3};
}

}  // namespace tovira_raw::dng

#include "tovira/raw/dng_color.h"

namespace tovira_raw::dng {

namespace {

// Colour matrices of a TIFF nested in IFD0 tag 50459, for files that carry none of their own.
void nested_matrices(std::span<const std::uint8_t> file, RawColorData& color) {
  auto outer = tovira_tiff::Tiff::parse(file);
  if (!outer || outer->ifds.empty()) return;
  const auto block = outer->ifds.front().get_bytes(50459);
  // A block above 1 MiB is not parsed, and the limits below bound the directories and nesting of
  // the inner TIFF.
  if (!block || block->size() > 1'048'576) return;
  tovira_tiff::TiffLimits limits;
  limits.max_ifds = 16;
  limits.max_depth = 2;
  auto nested = tovira_tiff::parse_tiff(*block, limits);
  if (!nested || nested->ifds.empty()) return;
  const tovira_tiff::Ifd* raw = find_raw_ifd(*nested);
  const tovira_tiff::Ifd& ifd0 = nested->ifds.front();
  const RawColorData n = read_color_data(ifd0, raw ? *raw : ifd0, nested->big_endian);
  // Nothing has been written to color up to here, so a failed lookup leaves it as it was.
  // Matrices, calibrations and illuminants are then replaced together, because a matrix is valid
  // only with its own illuminant.
  if (!n.color_matrix_1 && !n.color_matrix_2) return;
  color.color_matrix_1 = n.color_matrix_1;
  color.color_matrix_2 = n.color_matrix_2;
  color.forward_matrix_1 = n.forward_matrix_1;
  color.forward_matrix_2 = n.forward_matrix_2;
  color.camera_calibration_1 = n.camera_calibration_1;
  color.camera_calibration_2 = n.camera_calibration_2;
  color.calibration_illuminant_1 = n.calibration_illuminant_1;
  color.calibration_illuminant_2 = n.calibration_illuminant_2;
}

}  // namespace

RawResult<RawImage> decode_cfa_tiff(std::span<const std::uint8_t> file, bool metadata_only,
                                    const RawDecodeLimits& limits) {
  auto img = decode_dng(file, metadata_only, RawFormat::CfaTiff, limits);
  // One matrix of its own is enough for the file to keep its colour data; the nested ones are not
  // mixed in.
  if (img && !img->color.color_matrix_1 && !img->color.color_matrix_2) nested_matrices(file, img->color);
  return img;
}

}  // namespace tovira_raw::dng
