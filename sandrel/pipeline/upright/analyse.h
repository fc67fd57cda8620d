// The automatic upright correction of a render: the photo's lines analysed on a small grey proxy
// of the oriented, lens-corrected photo, kept in a small process-wide cache keyed by the pixels,
// the lens settings and the photo's lens profile, and turned into the mode's homography.
#pragma once

#include <cstdint>
#include <optional>

#include "sandrel/develop/settings.h"
#include "sandrel/pipeline/optics/warp.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/pipeline/upright/analysis.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::upright {

// The analyses kept at once; the oldest insertion goes first.
inline constexpr std::size_t kAnalysisCacheSize = 8;

// The grey plane the lines are found in: the photo oriented and lens-corrected as the settings
// ask, without crop, straighten, mirror or perspective, at `long_side` pixels on its longer side,
// its luma scaled so the 99th percentile is 1, capped at 1.5 and gamma-encoded (power 1 / 2.4).
sandrel_raster::Plane32f analysis_image(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                                        const sandrel_develop::DevelopSettings& settings,
                                        std::uint64_t long_side = 1024);

// The cache key of an analysis: 512 sampled pixels, the lens settings and orientation, and the
// photo's lens profile with whether the optics section is on.
std::uint64_t analysis_key(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                           const sandrel_develop::DevelopSettings& settings);

// The cached analysis of the key, if any; a lookup never refreshes an entry.
std::optional<UprightAnalysis> cached_analysis(std::uint64_t key);

// The photo's lines and vanishing points, from the cache or computed (outside the lock) and
// stored.
UprightAnalysis analyse(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                        const sandrel_develop::DevelopSettings& settings);

// The automatic homography of the mode: the identity for off and guided without analysing,
// otherwise the mode's correction of the photo's analysis.
optics::Homography plan(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                        const sandrel_develop::DevelopSettings& settings, sandrel_develop::UprightMode mode);

}  // namespace sandrel_pipeline::upright
