/*
 * Checks cropping and 8-bit previewing of deep images, whose samples are either 16-bit integers or
 * floats, three to a pixel. The crop cases use an image whose samples equal their own index, so a
 * sample's value tells where it was read from. The preview cases compare whole byte buffers or
 * single channels against values worked out by hand or from the transfer formulas.
 */
#include "sandrel/pipeline/finish/deep.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sandrel_pipeline::finish {
namespace {

// A 4 x 3 image whose samples count up from 0.
DeepImage counting(std::uint64_t w, std::uint64_t h) {
  std::vector<std::uint16_t> s(w * h * 3);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint16_t>(i);
  return {std::move(s), w, h, OutputSpace::ProPhoto};
}

TEST(CropRegion, CutsAndClampsTheWindow) {
  const DeepImage img = counting(4, 3);
  const DeepImage mid = crop_region(img, 1, 1, 2, 2);
  EXPECT_EQ(mid.width, 2u);
  EXPECT_EQ(mid.height, 2u);
  EXPECT_EQ(mid.space, OutputSpace::ProPhoto);
  // Pixel (1, 1) starts at sample (1 * 4 + 1) * 3 = 15, and the next row lies 12 samples on, at
  // 27.
  EXPECT_EQ(std::get<0>(mid.samples),
            (std::vector<std::uint16_t>{15, 16, 17, 18, 19, 20, 27, 28, 29, 30, 31, 32}));

  struct Case {
    std::uint64_t x, y, w, h, out_w, out_h, first;
  };
  // A start past the edge lands on the last column or row, and the size shrinks to what remains
  // but not below one: x = 9 becomes 3, first sample 9, and y = 7 becomes 2, first sample 2 * 4 *
  // 3 = 24.
  for (const Case& c : {Case{9, 0, 5, 1, 1, 1, 9},     // beyond the width: the last column
                        Case{0, 0, 0, 0, 1, 1, 0},     // empty window: one pixel
                        Case{2, 2, 99, 99, 2, 1, 30},  // past the corner: what remains
                        Case{0, 7, 4, 3, 4, 1, 24}}) {
    const DeepImage r = crop_region(img, c.x, c.y, c.w, c.h);
    EXPECT_EQ(r.width, c.out_w) << c.x << "," << c.y;
    EXPECT_EQ(r.height, c.out_h) << c.x << "," << c.y;
    // Stops here on a wrong count, since the next check reads element 0.
    ASSERT_EQ(r.sample_count(), c.out_w * c.out_h * 3);
    EXPECT_EQ(std::get<0>(r.samples)[0], c.first);
  }
  // Float samples keep their kind.
  DeepImage f{std::vector<float>(4 * 3 * 3, 0.5f), 4, 3, OutputSpace::Srgb};
  EXPECT_EQ(crop_region(f, 1, 1, 1, 1).sample_kind(), DeepImage::SampleKind::F32);
  // An image without samples is the exception to the one-pixel minimum.
  EXPECT_EQ(crop_region(DeepImage{}, 3, 3, 3, 3).sample_count(), 0u);
}

TEST(DeepPreview, SixteenBitScalesToBytes) {
  // 65535 / 255 = 257 steps to a byte, so 128 and 129 sit either side of the first rounding point,
  // 128.5.
  DeepImage img{std::vector<std::uint16_t>{65535, 128, 129, 0, 32768, 65534}, 2, 1,
                OutputSpace::Srgb};
  const PackedRgba8 p = deep_preview(img);
  EXPECT_EQ(p.width, 2u);
  EXPECT_EQ(p.data, (std::vector<std::uint8_t>{255, 0, 1, 255, 0, 128, 255, 255}));
}

TEST(DeepPreview, FloatsTakeTheOutputCurveAndClipAtWhite) {
  const float v = 0.2f;
  struct Case {
    OutputSpace space;
    float encoded;
  };
  // 0.2 lies above the linear foot of the sRGB and Rec.2020 curves, so their power branches
  // suffice here.
  for (const Case& c : {Case{OutputSpace::Srgb, 1.055f * std::pow(v, 1 / 2.4f) - 0.055f},
                        Case{OutputSpace::AdobeRgb, std::pow(v, 256.0f / 563.0f)},
                        Case{OutputSpace::ProPhoto, std::pow(v, 1 / 1.8f)},
                        Case{OutputSpace::Rec2020, 1.099f * std::pow(v, 0.45f) - 0.099f}}) {
    DeepImage img{std::vector<float>{v, 1.5f, -1.0f}, 1, 1, c.space};
    const PackedRgba8 p = deep_preview(img);
    EXPECT_EQ(p.data[0], static_cast<std::uint8_t>(c.encoded * 255.0f + 0.5f)) << int(c.space);
    EXPECT_EQ(p.data[1], 255);
    EXPECT_EQ(p.data[2], 0);
    EXPECT_EQ(p.data[3], 255);
  }
  // Missing samples leave their pixels zero, alpha included.
  DeepImage short_img{std::vector<float>{1, 1, 1}, 2, 1, OutputSpace::Srgb};
  EXPECT_EQ(deep_preview(short_img).data, (std::vector<std::uint8_t>{255, 255, 255, 255, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace sandrel_pipeline::finish
