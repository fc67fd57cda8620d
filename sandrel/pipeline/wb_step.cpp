/*
 * Corrects the rendered pixels ahead of noise reduction, and measures the colour noise of the
 * whole output. wb_spots_nr changes the rendered image in place, using the frame of the rendered
 * area. noise_model and noise_model_turned share model_of, which leaves the photo untouched and
 * samples tiles of it through the full output's frame. Both paths apply the gain map and then
 * white balance, alike but for the frame, so the noise is measured on values scaled like the
 * render's; a change to those steps in one has to be made in the other.
 */
#include "sandrel/pipeline/wb_step.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "base/env.h"
#include "base/parallel.h"
#include "sandrel/pipeline/kernel_settings.h"
#include "sandrel/pipeline/optics/defringe.h"
#include "sandrel/pipeline/optics/gain_map.h"
#include "sandrel/pipeline/prepare_helpers.h"
#include "sandrel/pipeline/redeye/eyes.h"
#include "sandrel/pipeline/spots/apply.h"
#include "tovira/develop/nr.h"
#include "tovira/develop/nrc_joint/nrc_joint.h"

namespace sandrel_pipeline {

void wb_spots_nr(sandrel_raster::Rgb32f& image, const SourceMeta& source, const RenderPlan& plan) {
  const sandrel_develop::DevelopSettings& s = plan.settings.get();
  optics::apply_gain_map(image, source.gain_map, source.camera_look, plan.frame, s);
  apply_white_balance(image, source, s, 1.0f);
  // The scale follows the output's long side, so a smaller render gets a proportionally smaller
  // one: 2000 pixels give 0.5.
  optics::defringe(image, s, plan.out_long_side / 4000.0);
  if (!s.spots.empty()) {
    // Spots are placed through the frame's transform for this image's size, so it is worked out
    // here, and just when there are spots.
    const auto to_working = plan.frame.affine(static_cast<double>(image.width), static_cast<double>(image.height));
    spots::apply(image, s.spots, to_working, plan.out_long_side, s.process >= 14);
  }
  if (!plan.red_eyes.empty() && image.width != 0) redeye::eye_rows(image, plan.red_eyes);
}

}  // namespace sandrel_pipeline

namespace sandrel_pipeline::nrc_joint {

namespace {

// noise_model from the photo, or from it already turned by the whole output's orientation (its
// sides before the turn given).
std::optional<tovira_develop::NoiseModel> model_of(const sandrel_raster::Rgb32f& image, bool turned,
                                                   std::uint64_t image_w, std::uint64_t image_h,
                                                   const SourceMeta& source, const RenderPlan& plan) {
  const sandrel_develop::DevelopSettings& s = plan.settings.get();
  if (s.process <= 5) return std::nullopt;
  if (!tovira_develop::nr::luma_params(kernel_settings(s), plan.scale)) return std::nullopt;
  const auto tiles = tovira_develop::nrc_joint::noise_tiles(plan.full_w, plan.full_h);
  // A crop still gets a model even with a single tile, because its own pixels are not the whole
  // output. With several tiles the model is measured even for a full render.
  if (tiles.size() == 1 && plan.render_w == plan.full_w && plan.render_h == plan.full_h) return std::nullopt;

  const bool profile = base::env::profile_requested();
  const auto start = std::chrono::steady_clock::now();
  std::vector<geometry::Frame::Tile> windows;
  windows.reserve(tiles.size());
  for (const auto& t : tiles) windows.push_back({t.x, t.y, t.width, t.height});
  const double fw = static_cast<double>(plan.full_w), fh = static_cast<double>(plan.full_h);
  // The joint filter runs after the luminance pass, so its noise is measured after it too.
  const tovira_develop::nr::NrParams luminance = tovira_develop::nr::params(kernel_settings(s), plan.scale);
  // Every sampled tile is as large as its window.
  std::uint64_t pixels = 0;
  for (const auto& w : windows) pixels += w.w * w.h;
  // One stride from the total of all tiles, so that each is sampled equally densely, whatever its
  // size.
  const std::uint64_t stride = tovira_develop::nrc_joint::piece_stride(pixels);
  // Each tile's corrections and noise samples on the task that sampled it, which then lets the
  // tile go: the tiles are never all held at once.
  std::vector<std::vector<tovira_develop::nrc_joint::NoiseSample>> each(windows.size());
  const auto measure = [&](std::size_t i, sandrel_raster::Rgb32f& piece) {
    const auto& w = windows[i];
    // The gain map depends on position, so it needs the frame of this tile; a tile that is the
    // whole output takes the full frame as it is.
    const geometry::Frame tile_frame =
        (w.w == plan.full_w && w.h == plan.full_h)
            ? plan.full_frame
            : plan.full_frame.with_view(static_cast<double>(w.x), static_cast<double>(w.y), static_cast<double>(w.w),
                                        static_cast<double>(w.h), fw, fh);
    optics::apply_gain_map(piece, source.gain_map, source.camera_look, tile_frame, s);
    apply_white_balance(piece, source, s, 1.0f);
    if (luminance.luminance_on == 1) tovira_develop::nr::apply(piece, luminance, {});
    tovira_develop::nrc_joint::piece_samples(piece, stride, each[i]);
  };
  if (turned) {
    // The sides before the turn matter just here; the other branch takes the size from the image.
    plan.full_frame.sample_tiles_turned(image, image_w, image_h, plan.full_w, plan.full_h, windows, measure);
  } else {
    plan.full_frame.sample_tiles(image, plan.full_w, plan.full_h, windows, measure);
  }
  const tovira_develop::NoiseModel model = tovira_develop::nrc_joint::fit_pieces(each);
  if (profile) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "    nr colour noise model (%zu tiles): %.0f ms\n", windows.size(), ms);
  }
  return model;
}

}  // namespace

std::optional<tovira_develop::NoiseModel> noise_model(const sandrel_raster::Rgb32f& image,
                                                      const SourceMeta& source, const RenderPlan& plan) {
  return model_of(image, false, image.width, image.height, source, plan);
}

// For a quarter turn the sides are swapped: a 6000 x 4000 photo arrives as 4000 x 6000, with
// image_w 6000 and image_h 4000.
std::optional<tovira_develop::NoiseModel> noise_model_turned(const sandrel_raster::Rgb32f& turned,
                                                             std::uint64_t image_w, std::uint64_t image_h,
                                                             const SourceMeta& source, const RenderPlan& plan) {
  return model_of(turned, true, image_w, image_h, source, plan);
}

}  // namespace sandrel_pipeline::nrc_joint
