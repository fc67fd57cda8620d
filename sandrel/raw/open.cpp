/*
 * Opens a raw file into an OpenedRaw. open_raw detects the format, decodes either in full or
 * lightly, and splits the result into a description and, for a full decode, samples and levels.
 * The description then fills the record: output_size feeds read_source_metadata, which picks a
 * metadata reader by format, and RawColorData::from_decoded validates the white balance presets.
 * The steps at the end depend on that filled record: the white balance estimate needs the samples,
 * so it comes before they are dropped, and the per-format finishing comes last.
 */
#include "sandrel/raw/open.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "sandrel/raw/saturation.h"
#include "sandrel/raw/cameras.h"
#include "sandrel/raw/wb_estimate.h"
#include "tovira/metadata/exif.h"
#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/mrw.h"

namespace sandrel_raw {

namespace {

namespace embedded_xmp = sandrel_develop::embedded_xmp;

constexpr tovira_raw::RawDecodeLimits kDecodeLimits{1'073'741'824, 67'108'864};

// Stops at 0 where unsigned subtraction would wrap to a huge size.
std::uint64_t sub_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Saturates, so an oversized dimension becomes the 32-bit maximum and not its low bits.
std::uint32_t to_u32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

tovira_tiff::TiffLimits metadata_limits(std::uint64_t max_ifds) {
  tovira_tiff::TiffLimits limits;
  limits.max_ifds = max_ifds;
  limits.max_depth = 10;
  limits.max_entries_per_ifd = 8192;
  limits.max_entries = 65536;
  limits.follow_children = true;
  limits.allow_maker_magic = true;
  return limits;
}

// An unparsable TIFF gives an empty record, not an error, so missing metadata does not stop a raw
// from opening.
SourceMetadata from_tiff(std::span<const std::uint8_t> bytes, std::uint64_t max_ifds) {
  const auto tiff = tovira_tiff::parse_tiff(bytes, metadata_limits(max_ifds));
  if (!tiff) return {};
  return embedded_xmp::from_parsed(tovira_metadata::exif::fill_record(*tiff));
}

// Make, model and the camera clock's capture time (seconds since 1970, no time zone), the date
// kept only for the years 1970 to 2200.
SourceMetadata crw_metadata(const tovira_raw::CameraId& camera) {
  SourceMetadata out;
  out.make = camera.make;
  out.model = camera.model;
  if (!camera.capture_time) return out;
  const std::int64_t t = *camera.capture_time;
  std::int64_t days = t / 86400;
  // Division truncates towards zero, so a negative remainder needs one day less: t = -1 gives day
  // -1, which the range test below rejects, and not day 0.
  if (t % 86400 < 0) --days;
  // Outside these days the year is outside 1970 .. 2200 anyway; the calendar is not asked.
  if (days < 0 || days > 100'000) return out;
  // Lies in 0..86399. For t = 90061, days is 1 and seconds is 3661, giving 2 January 1970,
  // 01:01:01.
  const std::int64_t seconds = t - days * 86400;
  const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(date.year());
  if (year < 1970 || year > 2200) return out;
  tovira_metadata::MetaDateTime when;
  when.year = static_cast<std::uint16_t>(year);
  when.month = static_cast<std::uint8_t>(static_cast<unsigned>(date.month()));
  when.day = static_cast<std::uint8_t>(static_cast<unsigned>(date.day()));
  when.hour = static_cast<std::uint8_t>(seconds / 3600);
  when.minute = static_cast<std::uint8_t>((seconds / 60) % 60);
  when.second = static_cast<std::uint8_t>(seconds % 60);
  out.capture_time = when;
  return out;
}

// The first TTW block decides: its bytes are parsed as a TIFF, and if it runs past the file the
// record stays empty without trying later blocks.
SourceMetadata mrw_metadata(std::span<const std::uint8_t> file) {
  const auto blocks = tovira_raw::mrw::parse_blocks(file);
  if (!blocks) return {};
  for (const tovira_raw::mrw::MrwBlock& b : blocks->blocks) {
    if (b.tag != std::array<char, 3>{'T', 'T', 'W'}) continue;
    // The offset is checked first, so the subtraction cannot wrap; adding offset and length
    // instead could overflow.
    if (b.data > file.size() || b.length > file.size() - b.data) return {};
    return from_tiff(file.subspan(b.data, b.length), 1024);
  }
  return {};
}

std::optional<WbCalibration> calibration_from_presets(const tovira_raw::WbPresetData& record) {
  // A non-empty preset list settles the result: when it is refused, the reference pair below is
  // not tried.
  if (!record.presets.empty()) {
    const auto table = tovira_raw::normalize_wb_presets(record.presets);
    if (!table) return std::nullopt;
    WbCalibration out;
    for (const tovira_raw::WbPreset& p : table->presets) out.points.push_back({p.temperature, p.red, p.green, p.blue});
    return out;
  }
  // A reference pair counts only when it was measured under standard light A and D65.
  if (record.dual_gains && std::holds_alternative<tovira_raw::StandardAAndD65>(record.illuminants))
    return WbCalibration::from_references((*record.dual_gains)[0], (*record.dual_gains)[1]);
  return std::nullopt;
}

// Dereferences the model, so the caller must have checked that it is present. The model's table
// supplies red and blue gains, and green is set to 1.
std::optional<WbCalibration> nikon_presets(const SourceMetadata& metadata) {
  const ModelWbPresets* entry = model_wb_presets(metadata.make, *metadata.model);
  if (!entry) return std::nullopt;
  std::array<std::array<float, 4>, 5> presets{};
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const ModelWbPresets::Preset& p = entry->presets[i];
    presets[i] = {p.temperature, p.red, 1.0f, p.blue};
  }
  return WbCalibration::from_five_presets(presets);
}

}  // namespace

RawColorData RawColorData::from_decoded(const tovira_raw::RawColorData& d) {
  RawColorData out;
  out.color_matrix_1 = d.color_matrix_1;
  out.color_matrix_2 = d.color_matrix_2;
  out.forward_matrix_1 = d.forward_matrix_1;
  out.forward_matrix_2 = d.forward_matrix_2;
  out.camera_calibration_1 = d.camera_calibration_1;
  out.camera_calibration_2 = d.camera_calibration_2;
  out.analog_balance = d.analog_balance;
  out.as_shot_neutral = d.as_shot_neutral;
  out.as_shot_white_xy = d.as_shot_white_xy;
  out.baseline_sharpness = d.baseline_sharpness;
  out.profile_maps = d.profile;
  if (d.wb_presets) out.wb_calibration = calibration_from_presets(*d.wb_presets);
  out.baseline_exposure = d.baseline_exposure;
  out.calibration_illuminant_1 = d.calibration_illuminant_1;
  out.calibration_illuminant_2 = d.calibration_illuminant_2;
  return out;
}

OutputSize output_size(const RawRect& area, const RawRect& crop, float pixel_aspect) {
  // The width left to the right of the crop's origin caps it: a 6000-wide area with a crop at x =
  // 100 and width 6000 gives 5900. An origin beyond the area gives 0, which selects the whole area
  // below.
  const std::uint64_t w = std::min(crop.width, sub_or_zero(area.width, crop.x));
  const std::uint64_t h = std::min(crop.height, sub_or_zero(area.height, crop.y));
  OutputSize out = w >= 2 && h >= 2 ? OutputSize{w, h} : OutputSize{area.width, area.height};
  if (!square_pixels(pixel_aspect)) {
    const float stretched = std::round(static_cast<float>(out.height) * pixel_aspect);
    std::uint64_t height = 0;
    // The bound is 2^64, since converting a float that large would be undefined. A NaN, zero or
    // negative result fails both tests, leaves height at 0 and ends as 1.
    if (stretched >= 18446744073709551616.0f) height = std::numeric_limits<std::uint64_t>::max();
    else if (stretched > 0.0f) height = static_cast<std::uint64_t>(stretched);
    out.height = std::max<std::uint64_t>(height, 1);
  }
  return out;
}

SourceMetadata read_source_metadata(std::span<const std::uint8_t> file, RawFormat format,
                                    const tovira_raw::CameraId& camera, std::uint64_t out_width,
                                    std::uint64_t out_height) {
  SourceMetadata out;
  switch (format) {
    case RawFormat::Cr3:
    case RawFormat::Raf: out = embedded_xmp::read(file); break;
    case RawFormat::Crw: out = crw_metadata(camera); break;
    case RawFormat::Mrw: out = mrw_metadata(file); break;
    default: out = from_tiff(file, 256); break;
  }
  // Set after the switch because each case replaces the whole record; the size is thus present
  // even when the reader found nothing.
  out.pixel_width = to_u32(out_width);
  out.pixel_height = to_u32(out_height);
  return out;
}

tovira_raw::RawResult<OpenedRaw> open_raw(std::span<const std::uint8_t> file, bool metadata_only) {
  const std::optional<RawFormat> detected = tovira_raw::detect_raw_format(file);
  if (!detected) return std::unexpected(RawError::not_recognised());
  // These two formats may need a white balance estimate from the decoded file, so they are decoded
  // in full even when just metadata is wanted.
  const bool keeps_levels = *detected == RawFormat::Erf || *detected == RawFormat::Mef;
  const bool light = metadata_only && !keeps_levels;

  auto decoded = tovira_raw::decode_raw(file, light, kDecodeLimits);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  OpenedRaw raw;
  tovira_raw::RawMetadata description;
  if (light) {
    description = tovira_raw::take_raw_image(*std::move(decoded));
    // Neutral placeholders: no samples, black 0 and white 65535, with no linearisation table.
    raw.samples = tovira_raw::Samples::zeros_u16(0);
    raw.black = CellLevels::zero();
    raw.white = {65535.0f};
    raw.skip_linearization = false;
  } else {
    // The description is cloned while the decoded image is still whole; the moves below then take
    // its samples and levels.
    description = tovira_raw::clone_raw_image(*decoded);
    raw.samples = std::move(decoded->samples);
    raw.black = std::move(decoded->black);
    raw.white = std::move(decoded->white);
    raw.skip_linearization = decoded->linearized;
    // A table is kept for later when the samples are still unmapped and 16-bit; otherwise the
    // record's table stays empty.
    if (!decoded->linearized && decoded->linearization && decoded->samples.is_u16())
      raw.linearization = std::move(*decoded->linearization);
  }

  const OutputSize out = output_size(description.active_area, description.crop, description.pixel_aspect);
  raw.metadata = read_source_metadata(file, description.format, description.camera, out.width, out.height);
  raw.color = RawColorData::from_decoded(description.color);
  raw.lens_correction = std::move(description.sony_lens);
  raw.opcode_list_1 = std::move(description.opcode_list_1);
  raw.opcode_list_2 = std::move(description.opcode_list_2);
  raw.opcode_list_3 = std::move(description.opcode_list_3);
  raw.cfa = std::move(description.cfa);
  raw.as_shot_wb = description.as_shot_wb;
  raw.width = description.width;
  raw.height = description.height;
  raw.samples_per_pixel = description.samples_per_pixel;
  raw.active_area = description.active_area;
  raw.crop = description.crop;
  raw.bit_depth = description.bits_per_sample;
  raw.pixel_aspect = description.pixel_aspect;
  raw.orientation = description.orientation;
  raw.format = description.format;

  // Runs after the fields above are filled, since the estimate reads the record, and before the
  // next line empties the samples. A white balance from the file takes precedence.
  if ((raw.format == RawFormat::Erf || raw.format == RawFormat::Mef) && !raw.as_shot_wb) raw.as_shot_wb = estimate_as_shot_wb(file, raw);
  // Matters for ERF and MEF, which were decoded in full; a light decode already has an empty
  // buffer.
  if (metadata_only) raw.samples = tovira_raw::Samples::zeros_u16(0);

  switch (raw.format) {
    case RawFormat::Dng:
    // Raises samples at or above a detected clip level to the white level. A metadata-only record
    // has no samples to match its size, so nothing is changed.
    case RawFormat::CfaTiff: saturation::apply(raw); break;
    // The CRW metadata reader fills in make, model and time but no orientation, so the decoder's
    // is copied over.
    case RawFormat::Crw: raw.metadata.orientation = raw.orientation; break;
    case RawFormat::Nef:
    case RawFormat::Nrw:
      // The model table is a fallback for files whose own presets gave no calibration; the model
      // test guards the dereference in nikon_presets.
      if (!raw.color.wb_calibration && raw.metadata.model) raw.color.wb_calibration = nikon_presets(raw.metadata);
      break;
    default: break;
  }
  return raw;
}

}  // namespace sandrel_raw
