/*
 * Turns the bytes of an RW2 file into one raw image record. The TIFF directory is parsed first,
 * then sensor size and bit depth are read and choose_decoder picks one of three sample paths; the
 * data length or strip layout is checked before any sample buffer is allocated. With metadata_only
 * the buffer stays empty, and later steps test for that to skip the zero repair and to take the
 * white level from tags. Order matters after decoding: the active area comes before the crop,
 * black levels and warp that are measured against it, and the samples are moved into the record
 * last.
 */
#include "tovira/raw/rw2_decode.h"

#include <algorithm>
#include <numeric>
#include <string>

#include "base/format.h"
#include "base/memory.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/rw2.h"
#include "tovira/raw/rw2_layout.h"

namespace tovira_raw::rw2 {

namespace {

enum class SampleCode : std::uint8_t { Packed, Format8, Words };

// One row of the decision table: how to unpack the samples, plus two corrections for later, an
// amount added to the black tags and whether zero samples are filled from their neighbours.
struct DecoderChoice {
  SampleCode code = SampleCode::Packed;
  std::uint64_t flags = 0;
  bool rotate = false;
  float black_offset = 0;
  bool repair_zeros = false;
};

// Each accepted combination has a bit depth from 12 to 16, and decode relies on that for its
// shifts by bits and by 16 - bits. A known format with an unlisted depth breaks out of the switch
// and is refused like an unknown format.
RawResult<DecoderChoice> choose_decoder(std::optional<std::uint64_t> raw_format,
                                        std::optional<std::uint64_t> compression, std::uint64_t bits) {
  // Dereferences raw_format, so it may run only after the branch for an absent format has
  // returned.
  const auto refuse = [&] {
    return std::unexpected(
        RawError::unsupported(base::format("Panasonic raw format {} with {}-bit samples", *raw_format, bits)));
  };
  if (!raw_format) {
    if ((compression == 34828u || compression == 34830u) && bits >= 12 && bits <= 16)
      return DecoderChoice{SampleCode::Words, 0, false, 0, true};
    return std::unexpected(RawError::unsupported(
        "Panasonic raw without a raw format (compression " +
        (compression ? base::format("Some({})", *compression) : std::string("None")) + ")"));
  }
  const auto packed = [&](Rw2Packing p, bool rotate, float black, bool repair) {
    return DecoderChoice{SampleCode::Packed, packed_flags(p, std::uint32_t(bits)), rotate, black, repair};
  };
  switch (*raw_format) {
    case 2: if (bits == 12) return packed(Rw2Packing::Plain, false, 0, false); break;
    case 4: if (bits == 12) return packed(Rw2Packing::Classic, true, 15, true); break;
    case 5: if (bits == 12 || bits == 14) return packed(Rw2Packing::Plain, true, 0, false); break;
    case 6: if (bits == 12 || bits == 14) return packed(Rw2Packing::Split, false, 15, false); break;
    case 7: if (bits == 14) return packed(Rw2Packing::Plain, false, 0, false); break;
    case 8: if (bits >= 12 && bits <= 16) return DecoderChoice{SampleCode::Format8, 0, false, 0, false}; break;
    default: break;
  }
  return refuse();
}

// Tags 4 to 7 hold top, left, bottom and right, with bottom and right exclusive. The box is
// clamped to the sensor: at width 4000, left 8 and right 4010 give x = 8 and min(4002, 3992) =
// 3992 columns. Missing, inverted or fully outside values give the whole sensor.
RawRect active_area_of(const tovira_tiff::Ifd& ifd0, std::uint64_t width, std::uint64_t height) {
  const RawRect whole{0, 0, width, height};
  const auto top = ifd0.get_u64(4), left = ifd0.get_u64(5), bottom = ifd0.get_u64(6), right = ifd0.get_u64(7);
  if (!top || !left || !bottom || !right || *bottom <= *top || *right <= *left) return whole;
  const std::uint64_t x = std::min(*left, width), y = std::min(*top, height);
  const std::uint64_t w = std::min(*right - *left, width - x), h = std::min(*bottom - *top, height - y);
  if (w == 0 || h == 0) return whole;
  return {x, y, w, h};
}

// The tags use sensor coordinates but the result is relative to the active area: left 16 with
// area.x 8 gives x = 8. A box that leaves the area is not clamped; the whole area is used instead.
RawRect crop_of(const tovira_tiff::Ifd& ifd0, const RawRect& area) {
  const RawRect whole{0, 0, area.width, area.height};
  const auto top = ifd0.get_u64(0x2F), left = ifd0.get_u64(0x30), bottom = ifd0.get_u64(0x31),
             right = ifd0.get_u64(0x32);
  if (!top || !left || !bottom || !right) return whole;
  if (*bottom <= *top || *right <= *left || *left < area.x || *top < area.y || *right > area.x + area.width ||
      *bottom > area.y + area.height)
    return whole;
  return {*left - area.x, *top - area.y, *right - *left, *bottom - *top};
}

// A missing or unlisted code falls back to RGGB.
CfaPattern cfa_of(std::optional<std::uint64_t> code) {
  if (code == 2u) return CfaPattern::from_name("GRBG");
  if (code == 3u) return CfaPattern::from_name("GBRG");
  if (code == 4u) return CfaPattern::from_name("BGGR");
  return CfaPattern::from_name("RGGB");
}

double number_or_zero(const tovira_tiff::Ifd& ifd0, std::uint16_t tag) {
  const tovira_tiff::TiffEntry* e = ifd0.entry(tag);
  return e ? e->get_f64(0).value_or(0.0) : 0.0;
}

}  // namespace

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  if (parsed->ifds.empty()) return std::unexpected(RawError::corrupt("RW2 without IFD0"));
  const tovira_tiff::Ifd& ifd0 = parsed->ifds.front();
  const bool big_endian = parsed->big_endian;

  const std::uint64_t width = ifd0.get_u64(2).value_or(0), height = ifd0.get_u64(3).value_or(0);
  if (width == 0 || height == 0) return std::unexpected(RawError::corrupt("RW2 without sensor size"));
  std::uint64_t pixels = 0;
  // The product is tested for overflow before it is compared with the limit, since a wrapped
  // product could look small.
  if (__builtin_mul_overflow(width, height, &pixels) || pixels > limits.sample_bound())
    return std::unexpected(RawError::limit("image too large"));

  const std::uint64_t bits = ifd0.get_u64(0x0A).value_or(12);
  auto choice = choose_decoder(ifd0.get_u64(0x2D), ifd0.get_u64(0x0B), bits);
  if (!choice) return std::unexpected(std::move(choice).error());

  // Remains empty when only metadata is wanted; the code below uses emptiness as the sign that
  // nothing was decoded.
  Samples::U16 samples;
  if (choice->code == SampleCode::Format8) {
    auto layout = format8_layout(ifd0, big_endian, file, width, height);
    if (!layout) return std::unexpected(std::move(layout).error());
    if (!metadata_only) {
      samples = Samples::zeroed_u16(pixels);
      if (auto ok = decode_format8_parallel(*layout, file, width, std::uint32_t(bits), samples); !ok)
        return std::unexpected(std::move(ok).error());
    }
  } else {
    auto data = raw_data_location(ifd0, file);
    if (!data) return std::unexpected(std::move(data).error());
    // Packed data is counted in whole 16-byte blocks, rounded up: 15 samples at 14 per block need
    // (15 + 13) / 14 = 2 blocks, or 32 bytes. The check also applies to metadata-only calls.
    const std::uint64_t needed = choice->code == SampleCode::Words
                                     ? 2 * pixels
                                     : (pixels + samples_per_block(choice->flags) - 1) /
                                           samples_per_block(choice->flags) * 16;
    if (data->size() < needed) return std::unexpected(format_error(data->size(), needed));
    if (!metadata_only) {
      samples = Samples::zeroed_u16(pixels);
      // The stored words carry the sample in their high bits, so 12-bit data is shifted right by 4
      // and 16-bit data by 0.
      if (choice->code == SampleCode::Words) decode_16bit_words(*data, samples, std::uint32_t(16 - bits));
      else decode_packed(*data, choice->flags, choice->rotate, samples);
    }
  }

  RawImage img;
  img.active_area = active_area_of(ifd0, width, height);
  const RawRect& area = img.active_area;
  img.crop = crop_of(ifd0, area);
  // Must run before the white level is estimated, because the estimate reads these samples.
  if (choice->repair_zeros && !samples.empty()) fill_zero_samples(samples, width, area);

  img.cfa = cfa_of(ifd0.get_u64(0x09));
  std::array<float, 3> levels{};
  const std::array<double, 3> tags{number_or_zero(ifd0, 0x1C), number_or_zero(ifd0, 0x1D), number_or_zero(ifd0, 0x1E)};
  const bool all_zero = std::all_of(tags.begin(), tags.end(), [](double v) { return v == 0.0; });
  // Absent tags read as zero. When all three are zero, each level is 15 and the offset is not
  // added; otherwise a tag of 128 with offset 15 gives 143.
  for (std::size_t c = 0; c < 3; ++c) levels[c] = all_zero ? 15.0f : float(tags[c] + choice->black_offset);
  CellLevels black;
  // The pattern in img.cfa starts at the sensor corner, so it is shifted to the active area's
  // origin first. With an odd area.x or area.y the colours of the 2 x 2 cell change places, and
  // unshifted levels would land on the wrong colours.
  black.values = black_levels_per_cell(img.cfa->offset_colors(area.x, area.y).colors, levels);
  black.repeat_width = 2;
  black.repeat_height = 2;
  const float mean_black = std::accumulate(black.values.begin(), black.values.end(), 0.0f) / 4.0f;
  img.black = std::move(black);

  const float full = float((std::uint64_t{1} << bits) - 1);
  // Without samples the white level comes from the linearity tags, with samples from the active
  // area's content, so the two modes can report different values for one file.
  float white = samples.empty()
                    ? linearity_limit(full, ifd0, full)
                    : shared::estimate_white_level(
                          shared::sample_rows(samples, width, area.x, area.y, area.width, area.height),
                          std::uint32_t(bits))
                          .second;
  // Written as a negated comparison so that a NaN also falls back to full scale; white therefore
  // stays above black unless black itself reaches full scale.
  if (!(white > mean_black)) white = full;
  img.white = {white};

  // Gains are relative to green: levels 512, 256 and 384 give 2.0, 1.0 and 1.5. A missing or
  // non-positive level leaves the balance unset, which also keeps zero out of the divisor.
  if (const auto r = ifd0.get_f64(0x24), g = ifd0.get_f64(0x25), b = ifd0.get_f64(0x26);
      r && g && b && *r > 0 && *g > 0 && *b > 0)
    img.as_shot_wb = AsShotWb{float(*r / *g), 1.0f, float(*b / *g)};
  img.color.wb_presets = wb_presets(ifd0, big_endian);
  img.opcode_list_3 = box_warp_entry(read_distortion_info(ifd0, area.width, area.height));

  img.format = RawFormat::Rw2;
  img.width = width;
  img.height = height;
  img.samples_per_pixel = 1;
  img.bits_per_sample = std::uint32_t(bits);
  img.orientation = orientation_of(ifd0);
  img.camera = CameraId::from_ifd(ifd0);
  img.samples = Samples{std::move(samples)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::rw2
