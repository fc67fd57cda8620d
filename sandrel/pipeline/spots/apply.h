// Spot removal on the working image: each stroke takes its pixels from another place of the photo
// (clone), takes them and matches them to the surroundings (heal, remove), or fills the area from
// its surroundings alone (fill). Spots run in the settings' order, each on the image as the
// previous ones left it.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "sandrel/develop/geometry.h"
#include "sandrel/develop/retouch.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline::spots {

using Offset = std::array<float, 2>;
using RingSamples = std::array<std::array<float, 3>, 72>;

// The 48 candidate source offsets for a brush of radius r: rings of 2.4 r, 3.2 r and 4.2 r, 16
// directions each.
std::array<Offset, 48> ring_directions(float r);

// 24 spokes at 15 degree steps times the three radii (spoke-major); none when a position lies
// outside the image.
std::optional<RingSamples> ring_stats(const sandrel_raster::Rgb32f& image, Offset centre,
                                      const std::array<float, 3>& radii);

// The offsets whose score is finite and below the float maximum, best first; equal scores keep
// the table order.
std::vector<Offset> rank_sources(std::span<const Offset> offsets, std::span<const float> scores);

// The candidate sources around `centre` that fit in the image, best first.
std::vector<Offset> search_sources(const sandrel_raster::Rgb32f& image, Offset centre, float r);

// Every spot in order, in place. `to_working` maps the settings' image space to the image (the
// frame's affine for its size), `scale` is the oriented photo's longer side in image pixels and
// `pinned` selects the newer healing (whole-pixel offsets, the membrane step).
void apply(sandrel_raster::Rgb32f& image, std::span<const sandrel_develop::Spot> spots,
           const sandrel_develop::Affine& to_working, double scale, bool pinned);

}  // namespace sandrel_pipeline::spots
