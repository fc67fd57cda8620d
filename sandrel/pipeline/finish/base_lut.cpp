/*
 * Picks a tone table builder by source kind, camera tone curve and process version, and passes it
 * the light settings and the headroom.
 */
#include "sandrel/pipeline/finish/base_lut.h"

namespace sandrel_pipeline::tone {

tovira_develop::tone::ToneLut base_lut(const sandrel_develop::DevelopSettings& settings, bool raw,
                                       const tovira_develop::tone::CameraTone* camera_tone,
                                       float headroom) {
  namespace vt = tovira_develop::tone;
  const auto& light = settings.light;
  const std::uint32_t process = settings.process;
  // A camera tone counts only for a raw source; otherwise the pointer is ignored. A raw source
  // without one falls through to the filmic table.
  if (raw && camera_tone) {
    if (process <= 3) {
      return vt::camera_tone_lut(*camera_tone, light.contrast, light.whites, light.blacks, headroom);
    }
    if (process == 4) return vt::camera_tone_lut(*camera_tone, 0.0, light.whites, 0.0, headroom);
    return vt::curve_lut_with_knots(*camera_tone, 0.0, light.whites, 0.0, headroom);
  }
  if (raw) {
    return vt::filmic_lut(light.contrast, light.whites, light.blacks, headroom, process >= 5);
  }
  return vt::base_curve_lut(light.contrast, light.whites, light.blacks, headroom);
}

}  // namespace sandrel_pipeline::tone
