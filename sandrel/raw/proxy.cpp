/*
 * Chains levelling, demosaicing and finishing for callers outside the full sensor pipeline; an
 * error from the first stage ends the chain before any demosaicing.
 */
#include "sandrel/raw/proxy.h"

#include "tovira/develop/sensor/demosaic/demosaic.h"
#include "tovira/develop/sensor/pipeline.h"

namespace sandrel_raw {

namespace sensor = tovira_develop::sensor;

std::expected<sensor::SensorData, RawError> sensor_data(const OpenedRaw& raw) {
  // Must come first: apply_levels receives the sizes, pattern and active area that this check
  // validates against the sample count.
  if (auto ok = raw.check_layout(); !ok) return std::unexpected(ok.error());
  return sensor::apply_levels(sensor::LevelsInput{
      raw.samples, raw.width, raw.height, raw.samples_per_pixel, raw.black, raw.white, raw.cfa,
      raw.active_area, raw.opcode_list_1, raw.opcode_list_2, raw.linearization});
}

sandrel_raster::Rgb32f finish_proxy(sandrel_raster::Rgb32f image, const OpenedRaw& raw) {
  return sensor::finish_rgb(std::move(image), raw.opcode_list_3, raw.crop, raw.pixel_aspect);
}

std::expected<sandrel_raster::Rgb32f, RawError> demosaic_for_proxy(const OpenedRaw& raw,
                                                                   sensor::DemosaicMethod method) {
  auto data = sensor_data(raw);
  if (!data) return std::unexpected(data.error());
  sandrel_raster::Rgb32f image =
      sensor::demosaic::demosaic(*data, static_cast<std::uint8_t>(method));
  // The image now holds the result, so the levelled samples are emptied before the finishing step
  // allocates or works further.
  data->samples = {};
  return finish_proxy(std::move(image), raw);
}

}  // namespace sandrel_raw
