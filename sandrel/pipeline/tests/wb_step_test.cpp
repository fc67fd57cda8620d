#include "sandrel/pipeline/wb_step.h"

#include <gtest/gtest.h>

#include <vector>

namespace sandrel_pipeline {
namespace {

using sandrel_develop::DevelopSettings;

sandrel_raster::Rgb32f noisy_photo(std::uint64_t w, std::uint64_t h) {
  sandrel_raster::Rgb32f img;
  img.width = w;
  img.height = h;
  std::uint32_t state = 12345;
  for (std::uint64_t i = 0; i < 3 * w * h; ++i) {
    state = state * 1664525u + 1013904223u;
    img.data.push_back(0.3f + 0.05f * float(state >> 8) / float(1u << 24));
  }
  return img;
}

RenderRequest wb_request(std::uint64_t w, std::uint64_t h) {
  RenderRequest r;
  r.width = w;
  r.height = h;
  r.apply_crop = true;
  return r;
}

TEST(WbSpotsNrStep, NeutralSettingsLeaveThePhoto) {
  const auto img = noisy_photo(24, 16);
  const DevelopSettings s;
  const RenderPlan plan = build_plan(img, {}, s, wb_request(24, 16));
  auto work = plan.frame.sample(img, plan.render_w, plan.render_h);
  const auto before = work;
  wb_spots_nr(work, {}, plan);
  EXPECT_EQ(work.data, before.data);

  DevelopSettings warm;
  warm.wb.mode = sandrel_develop::WbMode::Custom;
  warm.wb.temp = 9000.0;
  const RenderPlan warm_plan = build_plan(img, {}, warm, wb_request(24, 16));
  wb_spots_nr(work, {}, warm_plan);
  EXPECT_NE(work.data, before.data);
}

TEST(ColourNoiseModel, Gates) {
  // Rendered at a tenth of its size, so that the joint filter's margin stays inside the output.
  const auto img = noisy_photo(480, 320);
  DevelopSettings s;
  s.detail.nr_color = 40.0;
  s.process = 5;
  RenderRequest region = wb_request(48, 32);
  region.region = Region{4, 4, 8, 8};
  EXPECT_FALSE(nrc_joint::noise_model(img, {}, build_plan(img, {}, s, region)));
  s.process = 14;
  // One whole-output tile rendered whole: the render measures it itself.
  EXPECT_FALSE(nrc_joint::noise_model(img, {}, build_plan(img, {}, s, wb_request(48, 32))));
  // A region measures the one whole-output tile (the region grown by the filter's margin).
  EXPECT_TRUE(nrc_joint::noise_model(img, {}, build_plan(img, {}, s, region)));
  // Without the joint colour filter no model is wanted, whatever the luminance amount.
  s.detail.nr_color = 0.0;
  s.detail.nr_luminance = 40.0;
  EXPECT_FALSE(nrc_joint::noise_model(img, {}, build_plan(img, {}, s, region)));
}

}  // namespace
}  // namespace sandrel_pipeline
