#include "rawload/camera_look.h"

#include <cstdio>
#include <string>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "sandrel/raw/cameras.h"

namespace rawload {
namespace {

thread_local std::optional<std::uint32_t> t_preview_hint;

// Sets the thread's preview hint for the call and puts the previous one back on every way out.
class HintScope {
 public:
  explicit HintScope(std::optional<std::uint32_t> hint) : previous_(t_preview_hint) {
    t_preview_hint = hint;
  }
  ~HintScope() { t_preview_hint = previous_; }
  HintScope(const HintScope&) = delete;
  HintScope& operator=(const HintScope&) = delete;

 private:
  std::optional<std::uint32_t> previous_;
};

void profile_line(const std::string& text) {
  if (!base::env::present("SANDREL_PROFILE")) return;
  std::fputs(text.c_str(), stderr);
}

void colour_setup(const sandrel_raw::OpenedRaw& raw, CameraLookFit& fit) {
  const sandrel_raw::WhiteXy white = sandrel_raw::profile::neutral_xy(raw);
  fit.white_xy = {white.x, white.y};
  fit.camera = sandrel_raw::profile::camera_to_working(raw.color, white.x, white.y);
}

// Built-in matrices from the camera's spectral sensitivities, for a raw that has none.
void spectral_colour(sandrel_raw::OpenedRaw& raw, CameraLookFit& fit) {
  const auto& model = raw.metadata.model;
  if (!model) return;
  std::optional<std::string_view> make;
  if (raw.metadata.make) make = *raw.metadata.make;
  const sandrel_raw::spectral::BuiltinCamera* entry =
      sandrel_raw::spectral::find_camera(make, *model);
  if (entry == nullptr) return;
  sandrel_raw::RawColorData& color = raw.color;
  if (!color.color_matrix_1 && !color.color_matrix_2) {
    color.color_matrix_1 = entry->color_matrix_1.m;
    color.color_matrix_2 = entry->color_matrix_2.m;
    color.forward_matrix_1 = entry->forward_matrix_1.m;
    color.forward_matrix_2 = entry->forward_matrix_2.m;
    color.calibration_illuminant_1 = entry->calibration_illuminant_1;
    color.calibration_illuminant_2 = entry->calibration_illuminant_2;
  }
  profile_line(base::format("[profile] {} camera colour from spectral sensitivities: {} {}\n",
                            tovira_raw::format_name(raw.format), entry->make, entry->model));
  colour_setup(raw, fit);
}

}  // namespace

std::optional<std::uint32_t> preview_size_hint() { return t_preview_hint; }

CameraLookFit fit_camera_look(const CameraLookInput& in) {
  sandrel_raw::OpenedRaw& raw = *in.raw;
  const HintScope hint(in.size_limited ? std::optional<std::uint32_t>(384) : std::nullopt);
  std::optional<std::vector<sandrel_raw::DngOpcode>> own_list;
  if (in.lens_opcodes) own_list = std::exchange(raw.opcode_list_3, *in.lens_opcodes);

  CameraLookFit fit;
  colour_setup(raw, fit);
  if (fit.camera.no_color_matrix) spectral_colour(raw, fit);

  if (own_list) raw.opcode_list_3 = std::move(*own_list);
  return fit;
}

}  // namespace rawload
