// The last stage of a raw photo's development: every pixel of the demosaiced or binned camera-RGB
// image becomes linear Rec.2020 in place, with the photo's white balance and exposure, the raw
// file's own profile tables when it carries them, and the fitted camera look. Values are not
// clamped; a channel that is NaN or infinite is stored as 0. Rows run on the shared pool.
#pragma once

#include <array>
#include <cstddef>

#include "rawload/camera_preview.h"
#include "sandrel/raster/image.h"
#include "sandrel/raw/hsv.h"

namespace rawload::files {

struct FinishInputs {
  std::array<float, 3> wb{1.0f, 1.0f, 1.0f};  // red, green, blue multipliers
  std::array<float, 9> matrix{1, 0, 0, 0, 1, 0, 0, 0, 1};  // balanced camera RGB to Rec.2020
  float exposure_gain = 1.0f;
  const sandrel_raw::profile::WorkingMaps* profile = nullptr;  // the raw's own tables, if any
  const camera_preview::LookTransform* look = nullptr;        // the fitted look, if any
};

// The general form: any combination of profile tables and look.
void finish_rows(sandrel_raster::Rgb32f& image, const FinishInputs& in);

// finish_rows' arithmetic for one row of n pixels without profile tables or look, in place (wb
// the three multipliers, m the matrix row by row).
void finish_plain_row(float* row, std::size_t n, const float* wb, const float* m, float gain);

// The form for a photo with a look and no profile tables: the same result as finish_rows, the
// colour steps done 16 pixels at a time. Other inputs are handed to finish_rows.
void finish_rows_with_look(sandrel_raster::Rgb32f& image, const FinishInputs& in);

// One row of n pixels in place, as finish_rows_with_look (`with_look`) or finish_rows would
// finish it: each pixel's result depends on that pixel alone, so rows of any length, in any
// order, give those functions' bits.
void finish_row(float* row, std::size_t n, const FinishInputs& in, bool with_look);

}  // namespace rawload::files
