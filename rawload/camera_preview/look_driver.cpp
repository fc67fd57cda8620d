/*
 * Chooses the colour and tone look for one opened raw, while its semantic mattes are read in
 * parallel. fit_camera_look swaps in the caller's lens opcodes, derives the white point and camera
 * matrix, lets choose_look try the fits in order of preference, and then puts the raw's own
 * opcodes back. A raw without a colour matrix first gets the pooled model fit, then spectral
 * colour with the black-and-white and near-black fits. A DNG that has a matrix, its own or a
 * spectral one, can take its look from dng_tone_look. The fits share raw and Colour, which
 * choose_look may replace on the way.
 */
#include "rawload/camera_preview/look_driver.h"

#include <cmath>

#include "base/format.h"
#include "base/parallel.h"
#include "base/text.h"
#include "rawload/camera_preview/attempts.h"
#include "rawload/camera_preview/diagnostics.h"
#include "rawload/camera_preview/dng_tone.h"
#include "rawload/camera_preview/dro.h"
#include "rawload/camera_preview/filters.h"
#include "rawload/camera_preview/mattes.h"
#include "rawload/camera_preview/model_fit.h"
#include "rawload/camera_preview/profile.h"
#include "sandrel/raw/camera_color.h"
#include "sandrel/raw/cameras.h"
#include "tovira/raw/preview_color.h"

namespace rawload::camera_preview {

namespace {

using sandrel_raw::OpenedRaw;
using tovira_develop::dng::CameraToWorking;

// Reads three consecutive floats, so p must point at the start of a pixel.
float luminance_f32(const float* p) { return 0.2627f * p[0] + 0.678f * p[1] + 0.0593f * p[2]; }

bool dro_on(std::span<const std::uint8_t> bytes) { return tovira_raw::preview::sony_dro(bytes) == 1; }

// The pooled fit of matrix, table and tone on the photo's own proxy, seeded by its camera's
// built-in profile.
LookModelFit look_model(const OpenedRaw& raw, const CameraLookArgs& args, const CameraToWorking& camera) {
  const auto proxy = render_look_proxy(raw, args.bytes, camera, 0.0, args.simple_lens, args.vignette);
  if (!proxy) return {};
  BuiltinLook builtin;
  if (raw.metadata.model) {
    // The name is trimmed first, so a model field of blanks alone counts as missing and leaves the
    // prior at its default.
    const std::string_view model = base::text::trim(*raw.metadata.model);
    if (!model.empty()) builtin = builtin_look_prior(model, Mat3{camera.matrix.m});
  }
  return fit_look_model(proxy->raw, proxy->jpeg, proxy->clipped, raw.format, builtin, dro_on(args.bytes));
}

std::optional<CameraLook> black_and_white_look(const OpenedRaw& raw, const CameraLookArgs& args,
                                               const CameraToWorking& camera) {
  const auto proxy = render_look_proxy(raw, args.bytes, camera, 0.0, args.simple_lens, args.vignette);
  if (!proxy || !jpeg_is_monochrome(proxy->jpeg)) return std::nullopt;
  const bool dro = dro_on(args.bytes);
  const auto blanked = mask_clipped_pixels(proxy->raw, proxy->clipped);
  // The check takes its bright pairs from the unblanked proxy, while the fit below gets the copy
  // with clipped pixels set to NaN.
  const ToneCheck check{bright_pairs(proxy->raw, proxy->jpeg), dro, true};
  auto look = retry_luminance_look(blanked ? *blanked : proxy->raw, proxy->jpeg, std::nullopt, check);
  if (!look) return std::nullopt;
  if (dro) look->tone = dro_off_tone(look->tone);
  if (profiling())
    profile_line(base::format("[profile] {} camera look from a black-and-white JPEG: tone {}, {} colour, DRO tone replaced {}\n",
                              debug_text(raw.format), debug_text(look->tone),
                              camera.no_color_matrix ? "fallback" : "spectral", dro));
  return look;
}

// A look for frames that are almost entirely dark, fitted on luminance alone. Any non-finite
// value, negative JPEG channel or JPEG luminance of 0.85 or more rules the frame out.
std::optional<CameraLook> near_black_look(const OpenedRaw& raw, const CameraLookArgs& args,
                                          const CameraToWorking& camera) {
  const auto proxy = render_look_proxy(raw, args.bytes, camera, 0.0, args.simple_lens, args.vignette);
  if (!proxy) return std::nullopt;
  const Rgb32f& r = proxy->raw;
  const Rgb32f& j = proxy->jpeg;
  const std::size_t n = r.width * r.height;
  if (r.width != j.width || r.height != j.height || n == 0 || proxy->clipped.size() != n ||
      r.data.size() != 3 * n || j.data.size() != 3 * n)
    return std::nullopt;
  std::size_t dark = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float* rp = r.data.data() + 3 * i;
    const float* jp = j.data.data() + 3 * i;
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(rp[c]) || !std::isfinite(jp[c]) || jp[c] < 0.0f) return std::nullopt;
    }
    const float y = luminance_f32(jp);
    if (!(y < 0.85f)) return std::nullopt;
    if (y < 0.015f) ++dark;
  }
  // At least nine tenths of the pixels must be dark: on a 96 x 64 proxy, 5530 of 6144.
  if (!(static_cast<double>(dark) >= 0.9 * static_cast<double>(n))) return std::nullopt;
  const ToneCheck check{bright_pairs(r, j), false, true};
  const ToneLut& filmic = fallback_table();
  // The first pass uses all accepted pairs. If it yields no look or its look fails the guard, the
  // second keeps only pairs whose local luminance ratio is at most 3 in both proxies, which leaves
  // out strong edges.
  for (const bool edges : {false, true}) {
    const auto pairs = fit_pixel_pairs(r, j, proxy->clipped, edges ? std::optional<float>(3.0f) : std::nullopt);
    if (pairs.size() < 256) continue;
    auto look = fit_luminance_look(r, j, std::nullopt, edges, 3.0f, pairs, true, check);
    if (!look) continue;
    // A clipped light source must not land farther from the JPEG than the default rendering.
    const ToneLut fitted = tone_table(look->tone);
    bool guarded = true;
    for (std::size_t i = 0; i < n && guarded; ++i) {
      if (proxy->clipped[i] == 0) continue;
      const Rgb px{r.data[3 * i], r.data[3 * i + 1], r.data[3 * i + 2]};
      const Rgb jp{j.data[3 * i], j.data[3 * i + 1], j.data[3 * i + 2]};
      const double yj = luminance(jp);
      const double yf = luminance(tovira_develop::tone::apply_tone(px, fitted));
      const double yb = luminance(tovira_develop::tone::apply_tone(px, filmic));
      // One clipped pixel is enough to reject the look. With the JPEG at 0.80 and the default at
      // 0.70, a fitted 0.92 is off by 0.12 against 0.10 and fails; equal distances pass. Without
      // clipped pixels the guard holds.
      if (!std::isfinite(yf) || std::fabs(yf - yj) > std::fabs(yb - yj)) guarded = false;
    }
    if (guarded) return look;
  }
  return std::nullopt;
}

// Camera colour from spectral sensitivities for a raw without colour matrices of its own.
void install_spectral_colour(OpenedRaw& raw) {
  if (!raw.metadata.model) return;
  const auto* entry = sandrel_raw::spectral::find_camera(
      raw.metadata.make ? std::optional<std::string_view>(*raw.metadata.make) : std::nullopt, *raw.metadata.model);
  if (!entry) return;
  auto& color = raw.color;
  // The matrices and their illuminants go in as one set, and only when the raw has neither colour
  // matrix, so its own data is never mixed with the table's.
  if (!color.color_matrix_1 && !color.color_matrix_2) {
    color.color_matrix_1 = entry->color_matrix_1.m;
    color.color_matrix_2 = entry->color_matrix_2.m;
    color.forward_matrix_1 = entry->forward_matrix_1.m;
    color.forward_matrix_2 = entry->forward_matrix_2.m;
    color.calibration_illuminant_1 = entry->calibration_illuminant_1;
    color.calibration_illuminant_2 = entry->calibration_illuminant_2;
  }
  if (profiling())
    profile_line(base::format("[profile] {} camera colour from spectral sensitivities: {} {}\n", debug_text(raw.format),
                              entry->make, entry->model));
}

// The two belong together: the camera transform is computed for this white point, so they are
// replaced as a pair.
struct Colour {
  tovira_develop::dng::WhiteXy white;
  CameraToWorking camera;
};

Colour colour_of(const OpenedRaw& raw) {
  const auto white = sandrel_raw::profile::neutral_xy(raw);
  return {white, sandrel_raw::profile::camera_to_working(raw.color, white.x, white.y)};
}

// The look half of the join; the opcode list is swapped back by the caller.
std::optional<CameraLook> choose_look(OpenedRaw& raw, const CameraLookArgs& args, Colour& colour) {
  if (colour.camera.no_color_matrix) {
    // This fit runs with the fallback colour. If it succeeds, raw.color and colour stay untouched,
    // so the look is returned with the colour it was fitted on.
    const LookModelFit model = look_model(raw, args, colour.camera);
    if (model.look) return model.look;
    install_spectral_colour(raw);
    // Must follow the install, as it reads the matrices from raw.color. The new colour reaches the
    // caller even if no look is found below.
    colour = colour_of(raw);
    if (jpeg_matched_format(raw.format)) {
      if (model.jpeg_is_monochrome) {
        if (auto look = black_and_white_look(raw, args, colour.camera)) return look;
      }
      if (auto look = near_black_look(raw, args, colour.camera)) return look;
    }
  }
  // Tests the updated colour, so a DNG that has just received spectral matrices qualifies as well.
  if (raw.format == sandrel_raw::RawFormat::Dng && !colour.camera.no_color_matrix)
    return dng_tone_look(raw, args.bytes, colour.camera, args.vignette);
  return std::nullopt;
}

}  // namespace

// The range is over the enum's numeric values, so inserting or reordering formats changes which
// ones match. Code 0 is outside it.
bool jpeg_matched_format(tovira_raw::RawFormat format) {
  const auto code = static_cast<unsigned>(format);
  return (code >= 1 && code <= 12) || format == tovira_raw::RawFormat::Erf;
}

CameraLookFit fit_camera_look(CameraLookArgs args) {
  OpenedRaw& raw = *args.raw;
  // Taken before the tasks start, because the second one modifies raw while the first reads the
  // mattes.
  const sandrel_raw::RawHeader description = raw.header();
  CameraLookFit fit;
  base::parallel::join([&] { fit.mattes = read_semantic_mattes(args.bytes, description); },
                       [&] {
                         const PreviewHintScope hint(args.size_limited ? std::optional<std::uint64_t>(384)
                                                                       : std::nullopt);
                         std::optional<std::vector<tovira_raw::DngOpcode>> own_list;
                         if (args.lens_opcodes) {
                           // When the raw has its own opcodes, replacing them also drops the
                           // vignette; with an empty list the vignette stays in use. args is a
                           // by-value parameter, so the reset does not reach the caller's
                           // argument.
                           if (!raw.opcode_list_3.empty()) args.vignette.reset();
                           own_list = std::exchange(raw.opcode_list_3, *args.lens_opcodes);
                         }
                         Colour colour = colour_of(raw);
                         auto look = choose_look(raw, args, colour);
                         // Only the opcode list is restored; spectral matrices installed by
                         // choose_look remain in raw.color.
                         if (own_list) raw.opcode_list_3 = std::move(*own_list);
                         fit.camera = colour.camera;
                         fit.white_xy = colour.white;
                         fit.look = std::move(look);
                       });
  return fit;
}

}  // namespace rawload::camera_preview
