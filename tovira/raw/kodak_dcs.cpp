/*
 * Turns a DCS file into a RawImage: the directories are parsed and checked first, then the single
 * JPEG chunk is decoded, mapped through the response curve and measured for black. White balance
 * comes from the maker directory and is optional, while a missing CFA pattern or curve ends the
 * decode. With metadata_only the same directory checks run, but the samples stay empty and black
 * is not measured.
 */
#include <algorithm>

#include "tovira/raw/detect.h"
#include "tovira/raw/kodak.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/shared_read.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::kodak {

// Exactly 4,096 entries make every 12-bit sample a valid index, and the 4,095 ceiling keeps the
// mapped samples within the white level that decode sets. Equal neighbours are accepted, so a
// curve may have flat stretches.
std::optional<std::vector<std::uint64_t>> response_curve(std::optional<std::vector<std::uint64_t>> values) {
  if (!values || values->size() != 4096) return std::nullopt;
  for (std::size_t i = 0; i < values->size(); ++i)
    if ((*values)[i] > 4095 || (i > 0 && (*values)[i] < (*values)[i - 1])) return std::nullopt;
  return values;
}

std::optional<std::vector<double>> wb_levels(const tovira_tiff::Ifd& maker) { return maker.get_f64_vec(2120); }

std::optional<std::vector<double>> three_positive(std::optional<std::vector<double>> values) {
  if (!values || values->size() != 3) return std::nullopt;
  // The negated comparison also rejects NaN, which v <= 0 would let through. Zero must go because
  // as_shot_wb divides by the first and third values.
  for (double v : *values)
    if (!(v > 0)) return std::nullopt;
  return values;
}

// Scales the outer gains to a middle gain of 1: levels 2, 4, 1 give 2, 1, 4.
AsShotWb as_shot_wb(double a, double b, double c) {
  return AsShotWb{static_cast<float>(b / a), 1.0f, static_cast<float>(b / c)};
}

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("Kodak TIFF without IFDs"));
  const tovira_tiff::Ifd* raw = raw_ifd(tiff, file);
  if (!raw) return std::unexpected(RawError::unsupported("Kodak raw image not found"));
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height, pixels = w * h;
  // The pixel count is bounded before any sample is decoded, as it is also the limit handed to the
  // JPEG decoder.
  if (pixels == 0 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));

  auto cfa = plain_2x2_pattern(*raw);
  if (!cfa) return std::unexpected(RawError::unsupported("Kodak raw without a 2x2 CFAPattern"));
  const auto curve_values = response_curve(raw->get_u64_vec(291));
  if (!curve_values) return std::unexpected(RawError::unsupported("Kodak raw without a usable response curve"));
  const std::vector<std::uint16_t> curve = curve_to_u16(*curve_values);

  RawImage img;
  img.cfa = std::move(cfa);
  img.samples = Samples::zeros_u16(0);
  if (!metadata_only) {
    const auto chunks = layout->chunks(file.size());
    if (chunks.empty() || chunks[0].offset >= file.size())
      return std::unexpected(RawError::corrupt("Kodak strip outside file"));
    const std::uint64_t avail = std::min<std::uint64_t>(chunks[0].byte_count, file.size() - chunks[0].offset);
    auto frame = decode_ljpeg_frame(file.subspan(chunks[0].offset, avail), pixels);
    if (!frame) return std::unexpected(std::move(frame).error());
    // The frame is checked again after decoding, because the black measurement takes w as the row
    // length and needs complete rows.
    if (frame->components != 2 || frame->width * 2 != w || frame->height != h || frame->samples.size() != pixels)
      return std::unexpected(RawError::corrupt("Kodak lossless JPEG does not match the image size"));
    Samples::U16 samples = std::move(frame->samples);
    // Samples beyond the table become 4095 without a lookup, which keeps the index in range.
    for (std::uint16_t& v : samples) v = v >= 4096 ? 4095 : curve[v];
    // Black is measured after the curve has been applied, so it is on the same scale as the white
    // level of 4095.
    img.black = cell_black_levels(samples, w);
    img.samples = Samples{std::move(samples)};
  }
  // The pointer to the maker directory is read from the file's first directory, not from the raw
  // one. If the directory or three positive levels are lacking, as_shot_wb keeps its default and
  // decoding goes on.
  if (auto maker = maker_ifd(file, tiff.big_endian, tiff.ifds.front()))
    if (auto levels = three_positive(wb_levels(*maker)))
      img.as_shot_wb = as_shot_wb((*levels)[0], (*levels)[1], (*levels)[2]);
  img.white = {4095.0f};
  img.orientation = orientation_of(tiff.ifds.front());
  img.camera = CameraId::from_ifd(tiff.ifds.front());
  img.width = w;
  img.height = h;
  img.bits_per_sample = 12;
  img.active_area = {0, 0, w, h};
  img.crop = {0, 0, w, h};
  img.format = RawFormat::KodakDcs;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::kodak
