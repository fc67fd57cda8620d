/*
 * Turns a raw record into the finished RGB image and its optional clip map. levels_and_range makes
 * a levelled float mosaic and, where it can, the range of its values; develop_levelled then
 * derives the clip map and the balancing gains from that mosaic before anything scales or releases
 * it. From there either AHD demosaics the crop alone, or the whole area is demosaiced, unbalanced
 * and passed to finish_rgb. Both roads end in the aspect stretch.
 */
#include "tovira/develop/sensor/pipeline.h"

#include <algorithm>
#include <cmath>
#include <span>

#include "base/saturate.h"
#include "sandrel/raster/resample.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/demosaic/demosaic.h"
#include "tovira/develop/sensor/opcode_lists.h"
#include "tovira/develop/sensor/prepare.h"

namespace tovira_develop::sensor {
namespace {

using sandrel_raster::Rgb32f;
using tovira_raw::RawImage;
using tovira_raw::RawRect;

// The height after the pixel-aspect stretch: unchanged within 1 % of square, else round(a x h)
// in f32, at least 1.
std::size_t stretched_height(float aspect, std::size_t h) {
  // An aspect of 1.5 turns 1000 rows into 1500, while 0.995 leaves them at 1000. clip_map asks the
  // same function, so it and stretch agree on when the height changes.
  if (std::fabs(aspect - 1.0f) < 0.01f) return h;
  const float target = std::round(aspect * static_cast<float>(h));
  return std::max<std::size_t>(base::saturate_cast<std::size_t>(target), 1);
}

// Only the height is resampled. The image comes by value, so an unstretched one is handed on
// without a pixel copy.
Rgb32f stretch(Rgb32f image, float aspect) {
  const std::size_t h = stretched_height(aspect, image.height);
  if (h == image.height || image.width == 0) return image;
  return image.resize(image.width, h, sandrel_raster::ResampleFilter::Mitchell);
}

bool is_rggb_type(const std::optional<tovira_raw::CfaPattern>& cfa) {
  return cfa && CellColours(*cfa).is_rggb_type();
}

// Whether the demosaic of this mosaic will be bilinear whatever else holds.
bool bilinear_demosaic(const SensorData& d, DemosaicMethod method) {
  if (method == DemosaicMethod::Bilinear) return true;
  // A 3-pixel-wide mosaic of this type counts as bilinear even when AHD is asked for: it gets the
  // bilinear clip mask and no balancing gains.
  return (d.width < 4 || d.height < 4) && is_rggb_type(d.cfa);
}

// Whether every value has |v| <= limit, from the samples' range where the levels step gave one.
bool samples_within(const SensorData& d, const std::optional<ValueRange>& range, float limit) {
  // Both ends are tested because the lowest value may be negative: with a range of -2 to 1, a
  // limit of 1.5 fails.
  if (range) return limit >= std::fabs(range->lowest) && limit >= std::fabs(range->highest);
  return all_within(d.samples, limit);
}

// Whether some value is >= threshold, from the samples' range where the levels step gave one.
bool samples_reach(const SensorData& d, const std::optional<ValueRange>& range, float threshold) {
  if (range) return range->highest >= threshold;
  return any_at_or_above(d.samples, threshold);
}

// The red and blue gains of the white-balance scaling for demosaicing, when it applies.
std::optional<std::array<float, 3>> mosaic_gains(const SensorData& d, DemosaicMethod method,
                                                 const std::array<float, 3>& wb,
                                                 const std::optional<ValueRange>& range) {
  // The negated comparison also turns away NaN.
  for (float m : wb)
    if (!(m > 0.0f) || !std::isfinite(m)) return std::nullopt;
  // Gains are relative to green, so multipliers 2, 1, 1.5 and 4, 2, 3 both give 2, 1, 1.5.
  const float r = wb[0] / wb[1], b = wb[2] / wb[1];
  if (r == 1.0f && b == 1.0f) return std::nullopt;
  constexpr float lo = 1.0f / 64.0f, hi = 64.0f;
  // The ratio of two finite multipliers can still overflow or reach 0; this bound rejects both
  // before the reciprocals are taken below.
  if (!(r >= lo && r <= hi && b >= lo && b <= hi)) return std::nullopt;
  if (d.spp != 1 || !d.cfa || bilinear_demosaic(d, method)) return std::nullopt;
  // m is the largest factor by which scaling or its undoing can enlarge a value: r = 0.5 and b =
  // 1.5 give m = 2, from 1 / r. Samples within 1e30 / m then stay far below the float maximum.
  const float m = std::max({1.0f, r, 1.0f / r, b, 1.0f / b});
  if (!samples_within(d, range, 1e30f / m)) return std::nullopt;
  return std::array<float, 3>{r, 1.0f, b};
}

// The crop must already be clamped. Flags are made on the mosaic's grid, one for each crop pixel,
// so any step that could move pixels afterwards (OpcodeList3 or a stretch) rules the map out. The
// sample test comes last because it may have to read the whole mosaic.
std::optional<std::vector<std::uint8_t>> clip_map(const SensorData& d, const RawImage& raw,
                                                  DemosaicMethod method, const RawRect& crop,
                                                  float clip, const std::optional<ValueRange>& range) {
  if (d.spp != 1 || !d.cfa) return std::nullopt;
  if (!(clip > 0.0f) || !std::isfinite(clip)) return std::nullopt;
  if (!raw.opcode_list_3.empty()) return std::nullopt;
  if (stretched_height(raw.pixel_aspect, crop.height) != crop.height) return std::nullopt;
  if (!samples_reach(d, range, clip)) return std::nullopt;
  if (bilinear_demosaic(d, method)) return demosaic::bilinear::clip_mask(d, crop, clip);
  return window_clip_flags(d, crop, clip);
}

// Moves the rows of the rectangle to the front of the buffer; row y's source starts at or after
// its destination, so a forward copy is safe.
void cut_in_place(Rgb32f& image, const RawRect& r) {
  float* base = image.data.data();
  for (std::size_t y = 0; y < r.height; ++y) {
    // The stride is still the old width, which is why the image's fields change only after the
    // loop. Cutting 3 x 2 at (1, 1) from a 6-wide image moves floats 21 to 29 to 0, then 39 to 47
    // to 9.
    const float* src = base + 3 * ((r.y + y) * image.width + r.x);
    std::copy(src, src + 3 * r.width, base + 3 * y * r.width);
  }
  image.data.resize(3 * r.width * r.height);
  image.width = r.width;
  image.height = r.height;
}

}  // namespace

// The origin is clamped first, so the unsigned subtractions cannot wrap. In a 100-wide image a
// crop at x = 90 of width 20 keeps 10 columns.
RawRect clamp_crop(const RawRect& crop, std::uint64_t width, std::uint64_t height) {
  RawRect r;
  r.x = std::min(crop.x, width);
  r.y = std::min(crop.y, height);
  r.width = std::min(crop.width, width - r.x);
  r.height = std::min(crop.height, height - r.y);
  if (r.width == 0 || r.height == 0) return {0, 0, width, height};
  return r;
}

namespace {

// apply_levels, and the range of the samples it gives where the levels step knows it and no
// opcode changes them after it.
tovira_raw::RawResult<SensorData> levels_and_range(const LevelsInput& raw,
                                                   std::optional<ValueRange>* range) {
  const tovira_raw::CfaPattern* cfa = raw.cfa ? &*raw.cfa : nullptr;
  // The code below indexes the samples by these dimensions without checks of its own, so this must
  // come first.
  if (auto ok = tovira_raw::validate_raw_layout(raw.width, raw.height, raw.samples_per_pixel, true,
                                                raw.samples.size(), cfa, raw.active_area);
      !ok)
    return std::unexpected(ok.error());
  const std::size_t spp = raw.samples_per_pixel;
  LevelSource source{{}, {}, raw.width, spp};
  // source.f32 may view this buffer, so it has to live until levels has run.
  std::vector<float> sensor;
  // OpcodeList1 works in place on floats and the raw is only borrowed, hence the copy.
  if (!raw.opcode_list_1.empty()) {
    sensor.resize(raw.samples.size());
    if (const auto* u = raw.samples.u16()) {
      std::copy(u->begin(), u->end(), sensor.begin());
    } else {
      sensor = *raw.samples.f32();
    }
    opcodes::apply_dng_opcodes(raw.opcode_list_1, sensor, raw.width, raw.height, spp, raw.cfa,
                               65535.0f);
    source.f32 = sensor;
  } else if (const auto* u = raw.samples.u16()) {
    source.u16 = *u;
  } else {
    source.f32 = *raw.samples.f32();
  }
  std::span<const std::uint16_t> table;
  // The stored type decides, not the buffer in use: 16-bit samples that became floats for
  // OpcodeList1 still go through the table, where levels rounds 1000.4 to entry 1000.
  if (raw.samples.is_u16()) table = raw.linearization;

  SensorData out;
  out.width = raw.active_area.width;
  out.height = raw.active_area.height;
  out.spp = spp;
  out.samples = levels(source, raw.active_area, raw.black, raw.white, table, range);
  // OpcodeList1 above used the sensor's own pattern and size; from here on the pattern and size
  // are those of the active area.
  if (raw.cfa) out.cfa = raw.cfa->offset_colors(raw.active_area.x, raw.active_area.y);
  if (!raw.opcode_list_2.empty()) {
    opcodes::apply_dng_opcodes(raw.opcode_list_2, out.samples, out.width, out.height, spp, out.cfa,
                               1.0f);
    // The range was measured before these opcodes and no longer holds. Without it, samples_within
    // and samples_reach scan the samples instead.
    if (range != nullptr) range->reset();
  }
  return out;
}

// The result holds references and spans into raw, which must outlive it. An already linearized raw
// gets an empty table, so the table is not applied twice.
LevelsInput levels_input(const RawImage& raw) {
  std::span<const std::uint16_t> table;
  if (!raw.linearized && raw.linearization) table = *raw.linearization;
  return LevelsInput{raw.samples, raw.width, raw.height, raw.samples_per_pixel,
                     raw.black, raw.white, raw.cfa, raw.active_area,
                     raw.opcode_list_1, raw.opcode_list_2, table};
}

}  // namespace

tovira_raw::RawResult<SensorData> apply_levels(const LevelsInput& raw) {
  // With no range asked for, levels skips measuring its rows.
  return levels_and_range(raw, nullptr);
}

tovira_raw::RawResult<SensorData> apply_levels(const RawImage& raw) {
  return apply_levels(levels_input(raw));
}

std::vector<std::uint8_t> clip_mask_bilinear(const SensorData& levelled, const RawRect& crop,
                                             float clip) {
  return demosaic::bilinear::clip_mask(levelled, clamp_crop(crop, levelled.width, levelled.height),
                                       clip);
}

Rgb32f finish_rgb(Rgb32f image, std::span<const tovira_raw::DngOpcode> opcode_list_3,
                  const RawRect& crop, float pixel_aspect) {
  // The warps place their centre as a fraction of the image they are given, so they need the whole
  // area and must run before the cut.
  if (!opcode_list_3.empty()) opcodes::apply_rgb_opcodes(opcode_list_3, image);
  const RawRect r = clamp_crop(crop, image.width, image.height);
  // Comparing sizes is enough: a clamped rectangle as large as the image can only start at (0, 0).
  if (r.width != image.width || r.height != image.height) cut_in_place(image, r);
  return stretch(std::move(image), pixel_aspect);
}

Rgb32f finish_rgb(Rgb32f image, const RawImage& raw) {
  return finish_rgb(std::move(image), raw.opcode_list_3, raw.crop, raw.pixel_aspect);
}

namespace {

// Everything after the levels step, which the raw's samples are no longer read by.
tovira_raw::RawResult<SensorOutput> develop_levelled(SensorData& d, const RawImage& raw,
                                                     DemosaicMethod method,
                                                     const std::array<float, 3>& wb, float clip,
                                                     const std::optional<ValueRange>& range) {
  const RawRect crop = clamp_crop(raw.crop, d.width, d.height);

  SensorOutput out;
  // clip is in levelled units and range describes unscaled samples, so the map and the gains must
  // both be worked out before scale_by_cfa_colour changes the mosaic.
  out.clip_mask = clip_map(d, raw, method, crop, clip, range);
  const auto gains = mosaic_gains(d, method, wb, range);

  // Demosaicing the crop alone is possible only when no OpcodeList3 needs the pixels around it.
  const bool crop_path = method == DemosaicMethod::Ahd && raw.opcode_list_3.empty() &&
                         d.spp == 1 && is_rggb_type(d.cfa) && d.width >= 4 && d.height >= 4 &&
                         d.samples.size() == d.width * d.height;
  if (crop_path) {
    // The white-balance scaling rides on the kernel's own read and write of each tile.
    Rgb32f image =
        gains ? demosaic::ahd::demosaic_rect_balanced(d, crop.x, crop.y, crop.width, crop.height,
                                                      *gains)
              : demosaic::ahd::demosaic_rect(d, crop.x, crop.y, crop.width, crop.height);
    // The mosaic is no longer needed; dropping it here frees its memory before the stretch
    // allocates a new image.
    d.samples = {};
    out.image = stretch(std::move(image), raw.pixel_aspect);
    return out;
  }
  // scale_by_cfa_colour leaves the mosaic alone and returns false when the pattern has a colour
  // above 2; the division below must then be skipped as well.
  const bool scaled = gains && scale_by_cfa_colour(d, *gains);
  Rgb32f image = demosaic::demosaic(d, static_cast<std::uint8_t>(method));
  d.samples = {};
  // Undone before finish_rgb so that OpcodeList3 acts on the camera's own values. With a red gain
  // of 2, a sample of 0.3 is demosaiced as 0.6 and comes back to 0.3; green had gain 1.
  if (scaled) unscale_red_blue(image, *gains);
  out.image = finish_rgb(std::move(image), raw);
  return out;
}

}  // namespace

tovira_raw::RawResult<SensorOutput> develop(const RawImage& raw, DemosaicMethod method,
                                            const std::array<float, 3>& wb, float clip) {
  std::optional<ValueRange> range;
  // range stays empty unless levels took its plain 16-bit road and no OpcodeList2 followed.
  auto levelled = levels_and_range(levels_input(raw), &range);
  if (!levelled) return std::unexpected(levelled.error());
  return develop_levelled(*levelled, raw, method, wb, clip, range);
}

tovira_raw::RawResult<SensorOutput> develop(RawImage&& raw, DemosaicMethod method,
                                            const std::array<float, 3>& wb, float clip) {
  std::optional<ValueRange> range;
  // The borrowed LevelsInput is a temporary that ends with this statement, and the levelled data
  // owns its samples, so the raw's buffer can be replaced next.
  auto levelled = levels_and_range(levels_input(raw), &range);
  // The levelled copy holds all the samples say; theirs would only sit beside the demosaic.
  raw.samples = tovira_raw::RawSamples{};
  if (!levelled) return std::unexpected(levelled.error());
  // raw is still needed here for its crop, OpcodeList3 and pixel aspect.
  return develop_levelled(*levelled, raw, method, wb, clip, range);
}

}  // namespace tovira_develop::sensor
