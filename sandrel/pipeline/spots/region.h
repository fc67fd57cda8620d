// What a partial render needs of the spots: sources for spots without one, chosen on a small
// proxy of the whole frame, and the region to sample so that every pixel a visible spot or an
// auto-masked brush stroke reads is present.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::spots {

// The side limit of a grown sample region.
inline constexpr double kRegionLimit = 8192.0;

// The source offset, in the settings' image space, that the automatic search picks for the spot
// on a proxy of the whole frame (longer side 512); none without points or candidates.
std::optional<sandrel_develop::Point> auto_source(const sandrel_raster::Rgb32f& image,
                                                  const std::optional<optics::EmbeddedLens>& lens,
                                                  const sandrel_develop::DevelopSettings& settings,
                                                  const sandrel_develop::Spot& spot);
// Every spot of the settings without a source offset gets the one auto_source picks, all of
// them searched on one proxy.
void auto_sources(const sandrel_raster::Rgb32f& image, const std::optional<optics::EmbeddedLens>& lens,
                  sandrel_develop::DevelopSettings& settings);

// The region of the full W x H output to sample for a render of `region`: grown by the dabs of
// auto-masked strokes that touch it and by the sources of the spots that touch it; none when it
// would exceed 8192 pixels on a side.
std::optional<Region> plan(const sandrel_develop::DevelopSettings& settings, const geometry::Frame& frame,
                           std::uint64_t W, std::uint64_t H, double scale, Region region);

}  // namespace sandrel_pipeline::spots
