/*
 * Turns the bytes of a Canon CR3 file into a RawImage. decode picks one raw track, checks its CMP1
 * description and sample range, and has the crx functions check and then decode the sample.
 * Levels, balance and presets come from a TIFF found in the timed metadata or, failing that, from
 * the CMT3 block. The levels have to be set after the samples and the sensor area, because their
 * fallbacks measure the samples, and the white level refinement follows once all of these are in
 * place.
 */
#include "tovira/raw/cr3_decode.h"

#include "base/format.h"
#include "tovira/metadata/cr3.h"
#include "tovira/raw/canon.h"
#include "tovira/raw/cr3.h"
#include "tovira/raw/crx.h"
#include "tovira/raw/levels.h"

namespace tovira_raw::cr3 {
namespace {

namespace container = tovira_metadata::container;

// The raw track with the largest image; the earlier one on a tie, none of size 0.
const container::Cr3Track* choose_track(const container::Cr3Boxes& boxes) {
  const container::Cr3Track* best = nullptr;
  std::uint64_t best_size = 0;
  for (const auto& t : boxes.tracks) {
    if (t.kind != container::Cr3TrackKind::RawPlain && t.kind != container::Cr3TrackKind::RawCmp1) continue;
    // Multiplied in 64 bits, so that large edges cannot wrap and make a big track look small.
    const std::uint64_t size = std::uint64_t{t.width} * t.height;
    if (size > best_size) best = &t, best_size = size;
  }
  return best;
}

std::optional<tovira_tiff::Tiff> block_tiff(std::span<const std::uint8_t> file,
                                            const std::optional<container::ByteRange>& r) {
  // The offset is tested first, so the subtraction after it cannot wrap; a length that reaches
  // exactly to the end of the file passes.
  if (!r || r->offset > file.size() || r->length > file.size() - r->offset) return std::nullopt;
  return parse_tiff_block(file.subspan(std::size_t(r->offset), std::size_t(r->length)));
}

}  // namespace

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits) {
  const auto boxes = container::read_cr3(file);
  if (!boxes) return std::unexpected(RawError::not_recognised());
  const container::Cr3Track* track = choose_track(*boxes);
  if (!track) return std::unexpected(RawError::unsupported("CR3 without a Bayer raw track"));
  const auto cmp1 = container::cr3_cmp1(*track, file);
  if (!cmp1) return std::unexpected(RawError::corrupt("CR3 raw track has an invalid CMP1 descriptor"));
  if (cmp1->coding_mode != 0 || cmp1->plane_count != 4)
    return std::unexpected(RawError::unsupported(
        base::format("Canon CR3 encoding {} with {} planes", cmp1->coding_mode, cmp1->plane_count)));
  const std::uint64_t pixels = std::uint64_t{cmp1->width} * cmp1->height;
  if (pixels == 0 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("CR3 sensor dimensions"));
  static constexpr const char* kLayouts[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
  // This bound also guards the index into kLayouts further down.
  if (cmp1->cfa_layout > 3)
    return std::unexpected(RawError::unsupported(base::format("Canon CR3 CFA {}", cmp1->cfa_layout)));
  if (!track->sample_valid || track->sample_offset > file.size() ||
      track->sample_size > file.size() - track->sample_offset)
    return std::unexpected(sample_outside_error());
  if (track->sample_size < cmp1->header_value)
    return std::unexpected(RawError::corrupt("CR3 coding header outside sample"));
  const auto sample = file.subspan(std::size_t(track->sample_offset), std::size_t(track->sample_size));
  // Runs for metadata-only calls too: it checks headers and QP maps without decoding a plane, so
  // broken headers are refused in both modes. crx::decode parses the headers again for itself.
  if (auto checked = crx::decode_simple(sample, *cmp1); !checked) return std::unexpected(std::move(checked.error()));

  RawImage img;
  if (!metadata_only) {
    auto decoded = crx::decode(sample, *cmp1);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    if (decoded->size() != pixels)
      return std::unexpected(RawError::corrupt("CR3 decoded sample count does not match CMP1"));
    img.samples = Samples{std::move(*decoded)};
  } else {
    img.samples = Samples::zeros_u16(0);
  }

  // The CMT3 maker directory; ColorData preferably from the timed metadata.
  const auto cmt3 = block_tiff(file, boxes->cmt[2]);
  // maker and colour point into cmt3 and colour_tiff, so both must stay alive until the presets
  // have been read.
  const tovira_tiff::Ifd* maker = cmt3 ? &cmt3->ifds.front() : nullptr;
  const auto records = container::cr3_ctmd(*boxes, file);
  std::span<const container::Cr3TimedRecord> rest(records);
  SeenBlocks seen;
  // Twice the file size but at least 1 MiB: a file of 300,000 bytes gets 1,048,576, one of
  // 20,000,000 gets 40,000,000.
  std::uint64_t budget = std::max<std::uint64_t>(2 * std::uint64_t(file.size()), 1'048'576);
  const auto colour_tiff = find_maker_block(file, rest, seen, budget);
  const tovira_tiff::Ifd* colour = colour_tiff ? &colour_tiff->ifds.front() : maker;

  const auto box = container::cr3_sensor_box(*track, file);
  const auto [active, crop] = canon::sensor_area(box ? &*box : nullptr, maker, cmp1->width, cmp1->height);
  const ColorDataLevels levels = as_shot_wb(colour, cmp1->bit_depth);
  const std::span<const std::uint16_t> samples = *img.samples.u16();
  // ColorData wins. Without it, fewer than 8 columns left of the active area count as too few to
  // measure and black is 0; otherwise the level is measured there, and active.x - 2 cannot wrap.
  if (levels.black_valid) {
    img.black = cell_levels(levels.black, cmp1->cfa_layout, active.x, active.y);
  } else if (active.x < 8) {
    img.black = CellLevels::uniform(0);
  } else {
    img.black = shared::masked_area_levels(samples, cmp1->width, 2, std::size_t(active.x - 2), std::size_t(active.y),
                                           std::size_t(active.y + active.height), std::size_t(active.x),
                                           std::size_t(active.y))
                    .first;
  }
  // With neither ColorData nor samples, as in a metadata-only call, white is full scale: 14 bits
  // give 16383. The cap at 16 keeps the shift in range.
  if (levels.white_valid)
    img.white = {levels.white};
  else if (samples.empty())
    img.white = {float((1u << std::min<unsigned>(cmp1->bit_depth, 16)) - 1)};
  else
    img.white = {shared::estimate_white_level(samples, cmp1->bit_depth).second};
  if (levels.as_shot_valid) img.as_shot_wb = levels.as_shot;

  if (const auto cmt1 = block_tiff(file, boxes->cmt[0])) {
    img.orientation = orientation_of(cmt1->ifds.front());
    img.camera = CameraId::from_ifd(cmt1->ifds.front());
  }
  img.color.wb_presets = wb_presets(colour);
  img.width = cmp1->width;
  img.height = cmp1->height;
  img.samples_per_pixel = 1;
  img.bits_per_sample = cmp1->bit_depth;
  img.cfa = CfaPattern::from_name(kLayouts[cmp1->cfa_layout]);
  img.active_area = active;
  img.crop = crop;
  img.format = RawFormat::Cr3;
  img.pixel_aspect = 1.0f;
  // Needs the samples, white level and active area already stored in img, hence its place just
  // before validation.
  refine_white_level(img);
  if (auto v = img.validate(metadata_only); !v) return std::unexpected(std::move(v.error()));
  return img;
}

}  // namespace tovira_raw::cr3
