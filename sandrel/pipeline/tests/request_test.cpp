/*
 * Checks two small helpers on render requests: viewed_mask, which finds the mask a view asks for,
 * and hdr_view_request, which derives the HDR view's nested request from the outer one.
 */
#include "sandrel/pipeline/request.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline {
namespace {

namespace sd = sandrel_develop;

sd::Mask mask_with(std::uint32_t id, std::size_t components, std::string name) {
  sd::Mask m;
  m.id = id;
  m.name = std::move(name);
  m.components.resize(components);
  return m;
}

Visualize mask_view(std::uint16_t id) {
  Visualize v;
  v.kind = Visualize::kMask;
  v.mask_id = id;
  return v;
}

TEST(ViewedMask, FirstMaskWithTheIdAndComponents) {
  sd::DevelopSettings s;
  // The mask without components stands first, so a search by id alone would return it. The last
  // id, 65543, would turn into 7 if it were cut to 16 bits.
  s.masks = {mask_with(7, 0, "empty"), mask_with(7, 1, "first"), mask_with(7, 2, "second"),
             mask_with(65536 + 7, 1, "wide")};
  const sd::Mask* m = viewed_mask(mask_view(7), s);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->name, "first");

  // An id above 16 bits is never reached; an unknown id, an empty list, or another view give
  // nothing.
  EXPECT_EQ(viewed_mask(mask_view(8), s), nullptr);
  EXPECT_EQ(viewed_mask(mask_view(7), sd::DevelopSettings{}), nullptr);
  for (std::uint8_t kind : {0, 1, 4, 5, 9}) {
    Visualize v = mask_view(7);
    v.kind = kind;
    EXPECT_EQ(viewed_mask(v, s), nullptr) << int(kind);
  }
}

TEST(RenderRequest, HdrViewRequestKeepsGeometryAndDropsViewAndProof) {
  RenderRequest r;
  r.region = Region{1, 2, 3, 4};
  r.display = DisplayTransform{{1, 0, 0, 0, 1, 0, 0, 0, 1}, {0.2f, 0.7f, 0.1f}};
  r.proof = {42, OutputSpace::AdobeRgb, true, 1};
  r.visualize.kind = 5;
  r.width = 640;
  r.height = 480;
  // Every flag is set, so one lost on the way shows up in the comparison.
  r.keep_size = r.full_quality = r.apply_crop = r.hq_downscale = true;
  r.kind = OutputKind::Rgba8;
  r.space = OutputSpace::DisplayP3;

  RenderRequest expected = r;
  // Only these three changes are allowed; region, size, display and space must pass through.
  expected.visualize = Visualize{};
  expected.proof.soft_proof = 2;
  expected.kind = OutputKind::Deep;
  EXPECT_EQ(hdr_view_request(r), expected);
  EXPECT_FALSE(hdr_view_request(r).proof.active());
}

}  // namespace
}  // namespace sandrel_pipeline
