// The base tone table the finish's tone map starts from, chosen by the kind of source, its
// camera tone curve and the process version.
#pragma once

#include "sandrel/develop/settings.h"
#include "tovira/develop/tone/tone.h"

namespace sandrel_pipeline::tone {

// `raw`: the source is a raw file; `camera_tone`: its camera tone curve, if any; `headroom` the
// output headroom (at least 1). Contrast, whites and blacks come from the settings' light block;
// from process version 4 a camera-tone table leaves contrast and blacks to the light operators.
tovira_develop::tone::ToneLut base_lut(const sandrel_develop::DevelopSettings& settings, bool raw,
                                       const tovira_develop::tone::CameraTone* camera_tone,
                                       float headroom);

}  // namespace sandrel_pipeline::tone
