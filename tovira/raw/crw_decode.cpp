/*
 * Maps the CRW reader's result onto a RawImage and its errors onto raw errors. The reader does the
 * decoding; decode here caps its sample count, translates levels, orientation and rectangles, then
 * moves strings and samples out of the result, which must not be read for them afterwards.
 * Validation comes last, on the complete record.
 */
#include "tovira/raw/crw_decode.h"

#include <algorithm>

namespace tovira_raw::crw {

RawError map_error(const tovira_crw::CrwError& error) {
  using Kind = tovira_crw::CrwError::Kind;
  switch (error.kind) {
    case Kind::NotCrw: return RawError::not_recognised();
    case Kind::Corrupt: return RawError::corrupt("CRW: " + error.text);
    case Kind::Unsupported: return RawError::unsupported("CRW: " + error.text);
    case Kind::Limit: return RawError::limit(error.limit);
  }
  // Reached only if kind holds a value outside the four enumerators.
  return RawError::not_recognised();
}

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto read = tovira_crw::read_crw(file, std::min(limits.max_samples, kMaxCrwPixels), 0, !metadata_only);
  if (!read) return std::unexpected(map_error(read.error()));
  tovira_crw::CrwImage& crw = *read;

  RawImage img;
  img.cfa = CfaPattern::from_name(crw.powershot_g1 ? "GBRG" : "RGGB");
  if (metadata_only) {
    img.black = CellLevels::uniform(0.0f);
    // Full scale for the bit depth, so 12 bits give 4095; a depth of 0 gives 1, since the formula
    // would yield a white level of 0.
    const std::uint32_t b = std::min(crw.bits, 16u);
    img.white = {b == 0 ? 1.0f : float((std::uint64_t{1} << b) - 1)};
  } else {
    CellLevels cells;
    cells.values.assign(crw.black.begin(), crw.black.end());
    cells.repeat_width = 2;
    cells.repeat_height = 2;
    img.black = std::move(cells);
    img.white = {crw.white};
  }
  // Values 2 to 8 become 1 to 7, so 6 is stored as 5; 1 and anything out of range become 0.
  img.orientation = crw.orientation >= 2 && crw.orientation <= 8 ? std::uint8_t(crw.orientation - 1) : 0;
  img.width = crw.width;
  img.height = crw.height;
  img.samples_per_pixel = 1;
  img.bits_per_sample = crw.bits;
  if (crw.as_shot_wb) img.as_shot_wb = AsShotWb{(*crw.as_shot_wb)[0], (*crw.as_shot_wb)[1], (*crw.as_shot_wb)[2]};
  img.active_area = RawRect{crw.crop.x, crw.crop.y, crw.crop.width, crw.crop.height};
  img.crop = RawRect{0, 0, crw.crop.width, crw.crop.height};
  img.camera.make = std::move(crw.make);
  img.camera.model = std::move(crw.model);
  if (crw.capture_time) img.camera.capture_time = std::int64_t(*crw.capture_time);
  img.format = RawFormat::Crw;
  img.samples = Samples{std::move(crw.samples)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::crw
