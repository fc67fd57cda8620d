// The sensor pipeline: a decoded raw to linear RGB in the camera's own channels, black at 0 and
// white at 1.0 (values outside are kept), cut to the raw's default crop and stretched to square
// pixels; beside the image, on request, the clip flag map that tells highlight recovery which
// colours clipped in and around each pixel. The raw is read, never changed (one overload
// takes its samples over). A broken layout is
// the only failure; every optional step (mask, white-balance scaling for demosaicing, the
// crop-only AHD road) is skipped, not failed, when it does not apply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/raster/image.h"
#include "tovira/develop/sensor/sensor_data.h"
#include "tovira/raw/error.h"
#include "tovira/raw/record.h"

namespace tovira_develop::sensor {

struct SensorOutput {
  sandrel_raster::Rgb32f image;
  // One flag byte a pixel of image, row-major (the bits are in prepare.h).
  std::optional<std::vector<std::uint8_t>> clip_mask;
};

// What the levels step reads of a raw, borrowed: records other than RawImage that hold the same
// fields level through it without handing over their samples.
struct LevelsInput {
  const tovira_raw::RawSamples& samples;
  std::uint64_t width = 0, height = 0, samples_per_pixel = 1;
  const tovira_raw::CellLevels& black;
  std::span<const float> white;
  const std::optional<tovira_raw::CfaPattern>& cfa;
  tovira_raw::RawRect active_area;
  std::span<const tovira_raw::DngOpcode> opcode_list_1;
  std::span<const tovira_raw::DngOpcode> opcode_list_2;
  // Applied to 16-bit samples when not empty.
  std::span<const std::uint16_t> linearization;
};

// The layout check, OpcodeList1 on the whole sensor (white 65535), the cut to the active area,
// the linearisation table, the black levels and white scale, then OpcodeList2 (white 1.0); the
// pattern is re-based to the active area's top-left pixel.
tovira_raw::RawResult<SensorData> apply_levels(const LevelsInput& raw);
tovira_raw::RawResult<SensorData> apply_levels(const tovira_raw::RawImage& raw);

// The default crop clamped to an image of width x height; the whole image when nothing is left.
tovira_raw::RawRect clamp_crop(const tovira_raw::RawRect& crop, std::uint64_t width,
                               std::uint64_t height);

// The bilinear clip flag map of the default crop (clamped to the levelled samples).
std::vector<std::uint8_t> clip_mask_bilinear(const SensorData& levelled,
                                             const tovira_raw::RawRect& crop, float clip);

// OpcodeList3 on the demosaiced image of the whole active area, the cut to the default crop and
// the pixel-aspect stretch.
sandrel_raster::Rgb32f finish_rgb(sandrel_raster::Rgb32f image, const tovira_raw::RawImage& raw);
sandrel_raster::Rgb32f finish_rgb(sandrel_raster::Rgb32f image,
                                  std::span<const tovira_raw::DngOpcode> opcode_list_3,
                                  const tovira_raw::RawRect& crop, float pixel_aspect);

// The whole pipeline. wb: the camera's multipliers for red, green and blue (only red / green and
// blue / green matter), used to balance the mosaic while demosaicing and undone after. clip:
// the levelled value at which a sample counts as clipped; the mask is made only for a positive
// finite clip that some sample reaches, on a one-sample mosaic with a pattern, without
// OpcodeList3 and without a stretch.
tovira_raw::RawResult<SensorOutput> develop(const tovira_raw::RawImage& raw, DemosaicMethod method,
                                            const std::array<float, 3>& wb, float clip);
// The same, the raw's sample buffer released as soon as the levels step has read it (the raw is
// left without samples, whatever the outcome); the rest of the record is read as above.
tovira_raw::RawResult<SensorOutput> develop(tovira_raw::RawImage&& raw, DemosaicMethod method,
                                            const std::array<float, 3>& wb, float clip);

}  // namespace tovira_develop::sensor
