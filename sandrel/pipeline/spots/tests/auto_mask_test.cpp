/*
 * Checks which strokes the auto-mask walk yields and in what order. Stroke sizes serve as labels,
 * so the expected list reads as mask flag and stroke number.
 */
#include "sandrel/pipeline/spots/auto_mask.h"

#include <gtest/gtest.h>

namespace sandrel_pipeline::spots {
namespace {

namespace sd = sandrel_develop;

sd::BrushStroke stroke(double size, bool marked) {
  sd::BrushStroke s;
  s.size = size;
  s.auto_mask = marked;
  return s;
}

sd::Mask brush_mask(bool visible, bool on_photo, std::vector<sd::BrushStroke> strokes) {
  sd::Mask m;
  m.visible = visible;
  m.on_photo = on_photo;
  m.components.push_back({std::nullopt, sd::MaskOp::Add, false, sd::shape::Brush{std::move(strokes)}});
  return m;
}

TEST(AutoMaskStrokes, MarkedStrokesOfVisibleBrushMasksInOrder) {
  std::vector<sd::Mask> masks;
  masks.push_back(brush_mask(true, true, {stroke(1, true), stroke(2, false), stroke(3, true)}));
  // Stroke 4 is marked, but its mask is hidden, so it must be missing from the result.
  masks.push_back(brush_mask(false, false, {stroke(4, true)}));
  sd::Mask mixed = brush_mask(true, false, {stroke(5, true)});
  // The radial shape comes first: the walk has to pass over it and still reach both brushes behind
  // it.
  mixed.components.insert(mixed.components.begin(), {std::nullopt, sd::MaskOp::Add, false, sd::shape::Radial{}});
  mixed.components.push_back({std::nullopt, sd::MaskOp::Add, false, sd::shape::Brush{{stroke(6, true)}}});
  masks.push_back(mixed);
  masks.push_back(sd::Mask{});

  AutoMaskStrokes walk = auto_mask_strokes(masks);
  std::vector<std::pair<bool, double>> got;
  while (const auto item = walk.next()) got.emplace_back(item->on_photo, item->stroke->size);
  EXPECT_EQ(got, (std::vector<std::pair<bool, double>>{{true, 1}, {true, 3}, {false, 5}, {false, 6}}));
  // Asking again after the end still gives nothing.
  EXPECT_FALSE(walk.next());
  EXPECT_FALSE(auto_mask_strokes({}).next());
}

}  // namespace
}  // namespace sandrel_pipeline::spots
