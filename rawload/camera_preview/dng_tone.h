// The tone check of a DNG that brings its own colour but no tone curve (or an identity one): a
// tone fitted against the DNG's embedded preview is taken only when the preview shows the same
// picture, aligned within one proxy pixel, and the curve clips no more highlights than the DNG's
// own rendering or the preview. Its decisions go to standard error as "DNGTONE accepted" and
// "DNGTONE refused {reason}" while `SANDREL_PROFILE` is present (read afresh at each line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rawload/camera_preview/camera_look.h"
#include "rawload/camera_preview/vignetting.h"
#include "sandrel/raw/record.h"
#include "tovira/develop/dng.h"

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
bool dng_tone_wanted(sandrel_raw::RawFormat format, const sandrel_raw::ProfileMaps& maps, bool no_camera_matrix);

// The DNG's own tone table: its profile tone curve sampled at 32 knots 2^(12 i / 31 - 12) (y kept
// below 0.9995) when that makes a valid camera tone, else the default filmic table.
tovira_develop::tone::ToneLut dng_own_tone(const sandrel_raw::ProfileMaps& maps);

// The tone check: a look whose tone was fitted against the DNG's preview, or none (with the
// refusal line once the preconditions hold).
std::optional<CameraLook> dng_tone_look(const sandrel_raw::OpenedRaw& raw, std::span<const std::uint8_t> bytes,
                                        const tovira_develop::dng::CameraToWorking& camera,
                                        const std::optional<VignetteModel>& vignette);

// "DNGTONE refused {reason}" when the switch is present now.
void dng_tone_refused(std::string_view reason);
// "DNGTONE accepted" when the switch is present now.
void dng_tone_accepted();

}  // namespace rawload::camera_preview
