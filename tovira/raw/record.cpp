/*
 * Checks a decoded raw record before it is handed on and splits its description from its samples.
 * RawImage::validate runs the layout check first and stops there on a failure or for a
 * metadata-only record, so the level check that follows can rely on an active area that is not
 * empty and lies inside the image. The description leaves either as a copy or by moves out of a
 * record taken by value. Two further helpers turn directory tags into the camera identity and the
 * stored orientation. No state is shared between calls, and failed checks come back as RawError
 * values.
 */
#include "tovira/raw/record.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "tovira/raw/shared_read.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw {

namespace {

std::optional<std::string> identity_text(const tovira_tiff::Ifd& ifd, std::uint16_t tag) {
  const tovira_tiff::TiffEntry* e = ifd.entry(tag);
  if (!e) return std::nullopt;
  auto text = e->to_string();
  if (!text) return std::nullopt;
  // The trimmed view refers to other storage, so the result is a fresh string. A tag of blanks
  // only counts as absent.
  const std::string_view s = trim_space(*text);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

// The highest delta each class i % period of the first n positions gets (0 where the list ends);
// a NaN delta stays the class's highest. Positions past the list add nothing new after one period.
std::vector<float> highest_deltas(std::span<const float> deltas, std::uint64_t n,
                                  std::uint64_t period) {
  // Minus infinity lets the first delta of a class win even when it is negative. When n is below
  // the period, classes from n on keep this value, and validate_levels does not read them.
  std::vector<float> top(period, -std::numeric_limits<float>::infinity());
  // With 5 deltas, period 2 and n = 4000 the loop stops at 7: positions 5 and 6 already give both
  // classes their 0 from beyond the list.
  const std::uint64_t end = std::min<std::uint64_t>(n, deltas.size() + period);
  for (std::uint64_t i = 0; i < end; ++i) {
    const float d = i < deltas.size() ? deltas[i] : 0.0f;
    float& t = top[i % period];
    // The negated comparison is also true for a NaN d, which is stored and then kept by the isnan
    // test. It later makes the level comparison in validate_levels fail.
    if (!std::isnan(t) && !(d <= t)) t = d;
  }
  return top;
}

}  // namespace

std::string_view format_name(RawFormat format) {
  // Indexed by the stored enum value, so the order must follow RawFormat exactly; a value past the
  // last entry gives "Unknown".
  static constexpr std::string_view kNames[] = {
      "Dng", "Cr2", "Cr3", "Nef", "Nrw", "Arw", "Raf", "Orf", "Rw2", "Pef",
      "Srw", "Crw", "Mrw", "X3f", "CfaTiff", "KodakDcs", "Erf", "Mef", "OtherTiff"};
  const auto i = static_cast<std::size_t>(format);
  return i < std::size(kNames) ? kNames[i] : std::string_view("Unknown");
}

CameraId CameraId::from_ifd(const tovira_tiff::Ifd& ifd) {
  CameraId id;
  id.make = identity_text(ifd, 271);
  id.model = identity_text(ifd, 272);
  id.unique_model = identity_text(ifd, 50708);
  return id;
}

std::expected<void, RawError> validate_raw_layout(std::uint64_t width, std::uint64_t height,
                                                  std::uint64_t samples_per_pixel,
                                                  bool check_samples, std::uint64_t sample_count,
                                                  const CfaPattern* cfa, const RawRect& active_area) {
  if (width == 0 || height == 0 || samples_per_pixel < 1 || samples_per_pixel > 4)
    return std::unexpected(RawError::corrupt("bad dimensions"));
  if (samples_per_pixel == 2) return std::unexpected(RawError::unsupported("2 samples per pixel"));
  if (check_samples) {
    // Neither factor is zero here, so pixels - 1 cannot wrap, and exactly 2^30 pixels still pass.
    // The bound applies to pixels; the product with samples_per_pixel is only checked for overflow
    // and against the real count.
    std::uint64_t pixels = 0, total = 0;
    if (__builtin_mul_overflow(width, height, &pixels) || pixels - 1 >= kMaxRawSamples ||
        __builtin_mul_overflow(pixels, samples_per_pixel, &total) || total != sample_count)
      return std::unexpected(RawError::corrupt("data length mismatch"));
  }
  if (cfa) {
    // The range tests come first in the chain, so the product in the last one is at most 16 x 16 =
    // 256.
    bool bad = cfa->width == 0 || cfa->width > 16 || cfa->height == 0 || cfa->height > 16 ||
               cfa->colors.size() != cfa->width * cfa->height;
    for (std::uint8_t c : cfa->colors) bad = bad || c > 2;
    if (bad) return std::unexpected(RawError::unsupported("CFA pattern " + cfa_pattern_text(*cfa)));
  }
  // The far edges are added with an overflow check, since a huge offset could otherwise wrap round
  // to a small sum and pass as inside the image.
  std::uint64_t bottom = 0, right = 0;
  if (__builtin_add_overflow(active_area.y, active_area.height, &bottom) || bottom > height ||
      __builtin_add_overflow(active_area.x, active_area.width, &right) || right > width ||
      active_area.width == 0 || active_area.height == 0)
    return std::unexpected(RawError::corrupt("active area outside image"));
  return {};
}

std::expected<void, RawError> validate_levels(const CellLevels& black, std::span<const float> white,
                                              std::uint64_t samples_per_pixel,
                                              const RawRect& active_area) {
  // Without a white level there is nothing to compare; returning here also makes the fallback to
  // white[0] below valid.
  if (white.empty() || samples_per_pixel == 0) return {};
  const std::uint64_t rw = std::max<std::uint64_t>(black.repeat_width, 1);
  const std::uint64_t rh = std::max<std::uint64_t>(black.repeat_height, 1);
  // One repeat cell stands for the whole area: pixels of the same class share a cell level, so the
  // highest delta of the class gives their highest black. A 2 x 2 cell needs four comparisons per
  // sample plane, whatever the image size.
  const std::vector<float> across = highest_deltas(black.delta_h, active_area.width, rw);
  const std::vector<float> down = highest_deltas(black.delta_v, active_area.height, rh);
  for (std::uint64_t y = 0; y < std::min(rh, active_area.height); ++y)
    for (std::uint64_t x = 0; x < std::min(rw, active_area.width); ++x)
      for (std::uint64_t s = 0; s < samples_per_pixel; ++s) {
        // Planes are interleaved within the cell: with rw = 2 and 3 samples per pixel, y = 1, x =
        // 0, s = 2 reads value (1 x 2 + 0) x 3 + 2 = 8. A list too short for the index falls back
        // to its first value.
        const std::uint64_t i = (y * rw + x) * samples_per_pixel + s;
        const float cell = i < black.values.size() ? black.values[i]
                           : black.values.empty()  ? 0.0f
                                                   : black.values[0];
        const float level = cell + across[x] + down[y];
        const float w = s < white.size() ? white[s] : white[0];
        // Written as a negation so that a NaN on either side is refused as well.
        if (!(level < w))
          return std::unexpected(RawError::corrupt(
              base::format("black level {} is not below the white level {}", level, w)));
      }
  return {};
}

std::expected<void, RawError> validate_white_range(std::span<const float> white, std::uint32_t bits,
                                                   std::string_view who) {
  // Capped at 16 because samples are held in at most that depth here; 14 bits give a top of 16383,
  // and the shift stays defined for large inputs.
  const std::uint32_t depth = std::min<std::uint32_t>(bits, 16);
  const float top = static_cast<float>((std::uint32_t{1} << depth) - 1);
  for (float w : white)
    if (w > top)
      return std::unexpected(RawError::corrupt(
          base::format("{}white level {} is above the {}-bit sample range", who, w, depth)));
  return {};
}

std::expected<void, RawError> RawImage::validate(bool metadata_only) const {
  if (auto ok = validate_raw_layout(width, height, samples_per_pixel, !metadata_only,
                                    samples.size(), cfa ? &*cfa : nullptr, active_area);
      !ok || metadata_only)
    return ok;
  return validate_levels(black, white, samples_per_pixel, active_area);
}

RawMetadata RawImage::to_metadata() const {
  // The initialisers are positional and must follow the member order of RawMetadata. Width, height
  // and samples_per_pixel share a type, as do active_area and crop, so a swap would still compile.
  return RawMetadata{color,         camera,        cinema,        sony_lens,  opcode_list_1,
                     opcode_list_2, opcode_list_3, cfa,           as_shot_wb, width,
                     height,        samples_per_pixel, active_area, crop,     bits_per_sample,
                     pixel_aspect,  orientation,   format};
}

RawMetadata RawImage::into_metadata(RawImage image) {
  // Same positional order as to_metadata; a member added to RawMetadata needs its place in both
  // lists.
  return RawMetadata{std::move(image.color),         std::move(image.camera),
                     std::move(image.cinema),        std::move(image.sony_lens),
                     std::move(image.opcode_list_1), std::move(image.opcode_list_2),
                     std::move(image.opcode_list_3), std::move(image.cfa),
                     image.as_shot_wb,               image.width,
                     image.height,                   image.samples_per_pixel,
                     image.active_area,              image.crop,
                     image.bits_per_sample,          image.pixel_aspect,
                     image.orientation,              image.format};
}

RawMetadata clone_raw_image(const RawImage& image) { return image.to_metadata(); }

RawMetadata take_raw_image(RawImage image) { return RawImage::into_metadata(std::move(image)); }

std::uint8_t orientation_from_exif(std::optional<std::uint16_t> value) {
  // An EXIF value of 6 is kept as 5, while 1, an absent tag and values outside the range all end
  // as 0.
  if (value && *value >= 2 && *value <= 8) return static_cast<std::uint8_t>(*value - 1);
  return 0;
}

std::uint8_t orientation_of(const tovira_tiff::Ifd& ifd) { return orientation_from_exif(ifd.get_u16(274)); }

}  // namespace tovira_raw
