// The levelled sensor samples that the develop stages hand to demosaicing: the active area only,
// black at 0 and the sensor's white at 1.0 (values outside are kept), with the colour filter
// pattern re-based so that its cell (0, 0) is the top-left pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/memory.h"
#include "tovira/raw/cfa.h"

namespace tovira_develop::sensor {

struct SensorData {
  base::uninit_vector<float> samples;  // width * height * spp values, row-major, spp a pixel
  std::optional<tovira_raw::CfaPattern> cfa;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t spp = 1;
};

// The demosaic method byte. The driver reads every value other than 0 and 1 as Ahd.
enum class DemosaicMethod : std::uint8_t { Bilinear = 0, Ppg = 1, Ahd = 2 };

}  // namespace tovira_develop::sensor
