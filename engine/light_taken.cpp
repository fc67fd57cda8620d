// Which light values the faithful road's light pass takes: those its light tables cover.
#include <span>

#include "engine/luz_lr.h"
#include "engine/preset_norvel.h"

namespace engine::preset_norvel {

namespace {

// Whether the light tables cover the value `v` of light slider `k`.
bool covered(std::size_t k, float v) {
  const auto& t = luz_lr::built_in();
  const std::span<const luz_lr::SliderCurve> per_slider[6] = {t.exposure, t.contrast, t.highlights,
                                                              t.shadows,  t.whites,   t.blacks};
  return k < 6 && luz_lr::covers(per_slider[k], v);
}

}  // namespace

bool takes_global_light(std::size_t k, float v) { return v != 0.0f && covered(k, v); }

bool takes_local_light(std::size_t k, float v) { return k < 6 && covered(k, kLocalLightScale[k] * v); }

}  // namespace engine::preset_norvel
