// A look's hue/saturation table put to work on linear Rec.2020 pixels: the transform and the
// per-pixel application live with the raw loader's camera preview module.
#pragma once

#include "rawload/camera_preview.h"
