// The first stage of every render: everything decided before pixel work. The settings actually
// rendered, the output size, the frames of the whole output and of the area rendered, the margins
// a region render needs, the render's scale, the red eyes in output pixels, the image-wide dehaze
// statistic of region renders and the four keys that tell the render cache what can be reused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sandrel/pipeline/geometry/frame.h"
#include "sandrel/pipeline/lens_blur/lens_blur.h"
#include "sandrel/pipeline/masks/seg_planes.h"
#include "sandrel/pipeline/profile_look.h"
#include "sandrel/pipeline/redeye/eyes.h"
#include "sandrel/pipeline/request.h"
#include "sandrel/pipeline/source.h"
#include "sandrel/raster/image.h"

namespace sandrel_pipeline {

struct CropOut {
  std::uint64_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const CropOut&, const CropOut&) = default;
};

struct RenderPlan {
  geometry::Frame frame;       // the area actually rendered
  std::optional<CropOut> crop_out;
  geometry::Frame full_frame;  // the whole output
  std::uint64_t full_w = 0;
  std::uint64_t full_h = 0;
  PlanSettings settings = PlanSettings::own({});
  std::vector<redeye::EyeK> red_eyes;
  std::optional<float> dehaze_quantile;
  std::uint64_t render_w = 0;
  std::uint64_t render_h = 0;
  double out_long_side = 0.0;
  std::uint64_t image_long_side = 0;
  std::uint64_t full_res_long_side = 1;
  std::uint64_t sample_key = 0;
  std::uint64_t wb_key = 0;
  std::uint64_t prepare_key = 0;
  std::uint64_t luma_nr_key = 0;
  std::shared_ptr<const masks::SegPlanes> seg_planes;
  std::shared_ptr<const lens_blur::LensBlurPlan> lens_blur;
  float scale = 1.0f;
};

RenderPlan build_plan(const sandrel_raster::Rgb32f& image, const SourceMeta& source,
                      const sandrel_develop::DevelopSettings& settings, const RenderRequest& request);

// The whole output's size for a requested box and the crop's aspect (oriented pixels).
std::pair<std::uint64_t, std::uint64_t> fit_output_size(std::uint64_t w, std::uint64_t h, double aspect,
                                                        bool keep_size);

// The sampled-pixel hash that keys the dehaze thumbnails.
std::uint64_t thumb_pixel_hash(const sandrel_raster::Rgb32f& image);

}  // namespace sandrel_pipeline
