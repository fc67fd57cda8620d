// The sharpening detail views: the detail that sharpening amplifies (view mode 9) and the edge
// mask the Masking slider lets through (view mode 10), as planes the visualize stage shows.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/settings.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::visualize {

// `log_l` the log-luminance plane; `base` the prepare stage's sharpening base when it made one
// (ignored unless of log_l's size); `scale` the frame's long side at render scale and
// `source_long` the source's long side. None for other view modes.
std::optional<sandrel_raster::Plane32f> detail_plane(std::uint32_t view_mode,
                                                     const sandrel_develop::DevelopSettings& settings,
                                                     const sandrel_raster::Plane32f& log_l,
                                                     const sandrel_raster::Plane32f* base,
                                                     double scale, double source_long);

}  // namespace sandrel_pipeline::visualize
