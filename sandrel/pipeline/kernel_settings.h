// The image kernels' copy of the develop settings. The kernels of tovira_develop read their own
// settings record; every call from this engine hands them one filled from the stored record here,
// field by field, and the look of a profile comes back the same way.
#pragma once

#include "sandrel/develop/settings.h"
#include "tovira/develop/settings.h"

namespace sandrel_pipeline {

// The kernels' record of the settings: every section copied as it stands. What the kernels do not
// keep is left out: the AI defringe fields of the optics, and of a mask everything but its
// visibility, its number of components and the nine local adjustments the layer plan reads.
tovira_develop::KernelSettings kernel_settings(const sandrel_develop::DevelopSettings& s);

// `settings` with the sections a profile look rewrites taken from `look` (the kernels' profile
// look result): treatment, light, curve, colour, mixer, black-and-white mix, grading, effects,
// detail and calibration. Every other section keeps its value.
sandrel_develop::DevelopSettings with_look_sections(const sandrel_develop::DevelopSettings& settings,
                                                    const tovira_develop::KernelSettings& look);

}  // namespace sandrel_pipeline
