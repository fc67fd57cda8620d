/*
 * Sends sensor samples to a copy or to one demosaicing kernel. Samples that already hold several
 * values per pixel, or that have no pattern, are copied pixel by pixel. What remains is a mosaic
 * with a pattern, so the kernels can read the pattern without testing for it.
 */
#include "tovira/develop/sensor/demosaic/demosaic.h"

#include <algorithm>

#include "base/parallel.h"
#include "tovira/develop/sensor/cell_colours.h"
#include "tovira/develop/sensor/demosaic/ahd.h"
#include "tovira/develop/sensor/demosaic/bilinear.h"
#include "tovira/develop/sensor/demosaic/ppg.h"
#include "tovira/develop/sensor/demosaic/xtrans.h"

namespace tovira_develop::sensor::demosaic {
namespace {

using sandrel_raster::Rgb32f;

// Each whole pixel of the buffer becomes (s[a], s[b], s[c]) of its samples.
Rgb32f copy_pixels(const SensorData& in, std::size_t spp, std::size_t a, std::size_t b,
                   std::size_t c) {
  Rgb32f out;
  out.width = in.width;
  out.height = in.height;
  out.data.assign(3 * in.width * in.height, 0.0f);
  // A short buffer leaves the remaining pixels at zero, and a trailing partial pixel is dropped: 5
  // samples at 2 per pixel fill 2 pixels.
  const std::size_t pixels = std::min(in.width * in.height, in.samples.size() / spp);
  base::parallel::for_range(pixels, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* s = in.samples.data() + i * spp;
      out.data[3 * i] = s[a];
      out.data[3 * i + 1] = s[b];
      out.data[3 * i + 2] = s[c];
    }
  });
  return out;
}

}  // namespace

Rgb32f demosaic(const SensorData& in, std::uint8_t method) {
  if (in.width == 0 || in.height == 0) {
    Rgb32f empty;
    empty.width = in.width;
    empty.height = in.height;
    return empty;
  }
  if (in.spp == 3) return copy_pixels(in, 3, 0, 1, 2);
  if (in.spp == 2) return copy_pixels(in, 2, 0, 1, 1);
  if (in.spp > 3) return copy_pixels(in, in.spp, 0, 1, 2);
  // Passing 1 for a count of 0 keeps the division in copy_pixels valid.
  if (in.spp == 0 || !in.cfa) return copy_pixels(in, 1, 0, 0, 0);
  const bool rggb = CellColours(*in.cfa).is_rggb_type();
  const bool small = in.width < 4 || in.height < 4;
  // A small image with any other pattern goes on to the general kernel unless method 0 asks for
  // bilinear.
  if (method == static_cast<std::uint8_t>(DemosaicMethod::Bilinear) || (small && rggb))
    return bilinear::demosaic(in);
  if (!rggb) return xtrans::demosaic(in);
  if (method == static_cast<std::uint8_t>(DemosaicMethod::Ppg)) return ppg::demosaic(in);
  return ahd::demosaic_rect(in, 0, 0, in.width, in.height);
}

}  // namespace tovira_develop::sensor::demosaic
