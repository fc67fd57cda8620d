// The tone check of a DNG that brings its own colour but no tone curve (or an identity one): a
// tone fitted against the DNG's embedded preview is taken only when the preview shows the same
// picture, aligned within one proxy pixel, and the curve clips no more highlights than the DNG's
// own rendering or the preview. Its decisions go to standard error as "DNGTONE accepted" and
// "DNGTONE refused {reason}" while `SANDREL_PROFILE` is present (read afresh at each line).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "sandrel/raw/record.h"

namespace rawload::camera_preview {

// Per pixel ln(max(Y, 1e-4)) of the Rec.2020 luminance (a non-finite channel counts 0, a negative
// one is raised to 0), averaged over each cell's 5 x 5 neighbourhood inside the grid; w x h
// cells, row-major. `pixels` holds RGB triples; cells past its end see no pixel.
std::vector<double> log_luminance_map(std::size_t w, std::size_t h, std::span<const float> pixels);

// The Pearson correlation of a at (x, y) with b at (x + dx, y + dy) over the cells at least three
// from every border; 0 with fewer than two pairs or no spread.
double shifted_correlation(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h,
                           int dx, int dy);

// Whether two log-luminance maps show the same picture: correlated at least 0.85 unshifted and
// best aligned (shifts up to 3 each way) within one cell.
bool same_structure(std::span<const double> a, std::span<const double> b, std::size_t w, std::size_t h);

// A profile tone curve within 0.005 of the identity at x = i / 32 (i = 0..31) and at 1.
bool tone_curve_is_identity(const std::vector<std::pair<float, float>>& knots);

// The raw may have its tone checked: a DNG with a colour matrix, without a tone curve of its own
// (or an identity one) and without a gain table map.
bool dng_tone_wanted(const sandrel_raw::RawHeader& raw, bool no_camera_matrix);

// "DNGTONE refused {reason}" when the switch is present now.
void dng_tone_refused(std::string_view reason);
// "DNGTONE accepted" when the switch is present now.
void dng_tone_accepted();

}  // namespace rawload::camera_preview
