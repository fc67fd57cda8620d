// The look previews: the preview's strengths, the card thumbnail's size and the JPEG settings of
// each image, and a look render on the software GPU. The second build of this file runs with
// DRAVIK_V2_DETAIL=1 and checks only that the ISO rule is then off.
#include "engine/looks/preview.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/gpu/params.h"
#include "engine/jpeg/jpeg.h"
#include "engine/model.h"
#include "engine/gpu/tests/fixture.h"

namespace engine::looks {
namespace {

#ifndef ENGINE_TEST_V2_DETAIL

std::vector<std::uint8_t> ramp(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>((x + y) * 3);
      p[3] = 255;
    }
  }
  return px;
}

// The frame's size, the luma sampling byte and the first luma quantiser of a JPEG we encoded.
struct Stream {
  std::uint32_t width = 0, height = 0;
  std::uint8_t luma_sampling = 0;
  std::uint8_t first_quant = 0;
};

Stream read_stream(const std::vector<std::uint8_t>& j) {
  Stream s;
  for (std::size_t i = 2; i + 4 < j.size() && j[i] == 0xFF;) {
    const std::uint8_t marker = j[i + 1];
    const std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    if (marker == 0xC0 && i + 11 < j.size()) {
      s.height = (std::uint32_t{j[i + 5]} << 8) | j[i + 6];
      s.width = (std::uint32_t{j[i + 7]} << 8) | j[i + 8];
      s.luma_sampling = j[i + 11];
    }
    if (marker == 0xDB && s.first_quant == 0 && i + 5 < j.size()) s.first_quant = j[i + 5];
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  return s;
}

TEST(PreviewThumb, Sizes) {
  struct Case {
    std::uint32_t w, h;
    std::optional<pipeline::Size> want;
  };
  const Case cases[] = {
      {2560, 1707, pipeline::Size{320, 213}}, {1707, 2560, pipeline::Size{213, 320}},
      {10000, 1, pipeline::Size{320, 1}},     {1, 10000, pipeline::Size{1, 320}},
      {321, 321, pipeline::Size{320, 320}},   {300, 200, std::nullopt},
      {320, 100, std::nullopt},               {0, 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(thumb_size(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(PreviewThumb, EncodedAtQuality80WithHalvedChroma) {
  const auto big = ramp(2560, 1707);
  const auto thumb = preview_thumb(big, 2560, 1707);
  ASSERT_TRUE(thumb) << thumb.error();
  EXPECT_EQ(thumb->width, 320u);
  EXPECT_EQ(thumb->height, 213u);
  const Stream s = read_stream(thumb->jpeg);
  EXPECT_EQ(s.width, 320u);
  EXPECT_EQ(s.height, 213u);
  EXPECT_EQ(s.luma_sampling, 0x22);
  EXPECT_EQ(s.first_quant, 6);  // 16 at quality 80: (16 x 40 + 50) / 100

  // Small enough already: the image itself.
  const auto small = preview_thumb(ramp(300, 200), 300, 200);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(read_stream(small->jpeg).width, 300u);
  EXPECT_EQ(read_stream(small->jpeg).height, 200u);

  const auto line = preview_thumb(ramp(10000, 1), 10000, 1);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(read_stream(line->jpeg).width, 320u);
  EXPECT_EQ(read_stream(line->jpeg).height, 1u);

  const auto empty = preview_thumb({}, 0, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Dimensões inválidas para JPEG (0x0).");
}

TEST(PreviewImage, BeforeImageAtQuality85) {
  PreviewPhoto photo;
  photo.pixels = ramp(64, 40);
  photo.width = 64;
  photo.height = 40;
  const auto before = encode_preview(photo);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(before->width, 64u);
  EXPECT_EQ(before->height, 40u);
  const Stream s = read_stream(before->jpeg);
  EXPECT_EQ(s.width, 64u);
  EXPECT_EQ(s.luma_sampling, 0x22);
  EXPECT_EQ(s.first_quant, 5);  // (16 x 30 + 50) / 100

  photo.pixels.resize(10);
  const auto cut = encode_preview(photo);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Falha ao codificar JPEG: ")) << cut.error();
}

TEST(PreviewStrengths, NightAndIso) {
  const LookSpec vivo = *find("vivo");  // detail 1.3, local contrast 0.3, no noise reduction
  struct Case {
    bool night;
    std::optional<std::uint32_t> iso;
    float detail, local, denoise, color_denoise, shadow_delta;
  };
  const float n = 0.7f;
  const Case cases[] = {
      // Night at ISO 400 or below: s = 0.3, model strengths x 0.91 overall.
      {true, 400, 1.3f * 0.91f, 0.3f * 0.91f, 0.6f, 0.3f, 0.85f},
      {true, 100, 1.3f * 0.91f, 0.3f * 0.91f, 0.6f, 0.3f, 0.85f},
      // ISO 3,200 and up: s reaches 1, the night values stay.
      {true, 3200, 1.3f * n, 0.3f * n, 2.0f, 1.0f, 0.85f},
      {true, 12800, 1.3f * n, 0.3f * n, 2.0f, 1.0f, 0.85f},
      // Unknown or zero ISO: no adaptation.
      {true, std::nullopt, 1.3f * n, 0.3f * n, 2.0f, 1.0f, 0.85f},
      {true, 0, 1.3f * n, 0.3f * n, 2.0f, 1.0f, 0.85f},
      // No detail strengths: nothing to adapt.
      {false, 100, 1.3f, 0.3f, 0.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    const LookSpec got = preview_look(vivo, c.night, c.iso);
    const std::string at = c.iso ? std::to_string(*c.iso) : "none";
    EXPECT_NEAR(got.detail, c.detail, 1e-5f) << at;
    EXPECT_NEAR(got.local_contrast, c.local, 1e-5f) << at;
    EXPECT_NEAR(got.denoise, c.denoise, 1e-5f) << at;
    EXPECT_NEAR(got.color_denoise, c.color_denoise, 1e-5f) << at;
    EXPECT_NEAR(got.shadow_delta, c.shadow_delta, 1e-5f) << at;
    EXPECT_EQ(got.id, "vivo");
  }
  // ISO 800: s = 1/3 x 0.7 + 0.3 in single precision.
  const float s = 0.7f / 3.0f + 0.3f;
  const LookSpec mid = preview_look(vivo, true, 800);
  EXPECT_FLOAT_EQ(mid.denoise, 2.0f * s);
  EXPECT_FLOAT_EQ(mid.detail, 1.3f * 0.7f * ((1.0f - 0.3f * s) / 0.7f));
  // The model strengths of the adjusted row are what the develop receives.
  EXPECT_FLOAT_EQ(detail_gains(mid).first, mid.detail);
  EXPECT_FLOAT_EQ(detail_gains(mid).second, mid.local_contrast);
}

class LookPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = gpu::open_mode(gpu::test::software_mode(), 3.0f, 12.0f);
    if (!e) GTEST_SKIP() << "no software Vulkan device: " << e.error();
    engine.engine = std::move(*e);
  }
  gpu::test::LogCapture log;
  gpu::LockedEngine engine;
};

TEST_F(LookPreviewTest, RenderKeepsThePreviewSizeAndMakesItsThumbnail) {
  PreviewPhoto photo;
  photo.width = 400;
  photo.height = 300;
  photo.pixels = ramp(400, 300);
  photo.iso = 200;
  const pipeline::LookSource recipe = pipeline::RecipeSource{Recipe{}, gpu::kPresetStrengths};
  // A zero-weight model takes the grid road with the house delta and the local detail values.
  const std::vector<std::byte> zeros(model::kBaseValues * 4);
  auto loaded = model::GridModel::from_bytes(zeros);
  ASSERT_TRUE(loaded) << loaded.error();
  const pipeline::LookSource models =
      std::make_shared<const model::Ensemble>(model::Ensemble{std::move(*loaded)});
  for (const pipeline::LookSource* source : {&recipe, &models}) {
    const auto r = render_look_preview(engine, *source, photo, *find("dramatico"), true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->image.width, 400u);
    EXPECT_EQ(r->image.height, 300u);
    EXPECT_EQ(r->thumb.width, 320u);
    EXPECT_EQ(r->thumb.height, 240u);
    const Stream big = read_stream(r->image.jpeg);
    EXPECT_EQ(big.width, 400u);
    EXPECT_EQ(big.height, 300u);
    EXPECT_EQ(big.first_quant, 5);
    const Stream small = read_stream(r->thumb.jpeg);
    EXPECT_EQ(small.width, 320u);
    EXPECT_EQ(small.first_quant, 6);
    EXPECT_TRUE(jpeg::decode_limited(r->image.jpeg));
  }
}

#else

TEST(PreviewStrengths, SecondDetailHandlingTurnsTheIsoRuleOff) {
  const LookSpec got = preview_look(*find("vivo"), true, 100);
  EXPECT_FLOAT_EQ(got.denoise, 2.0f);
  EXPECT_FLOAT_EQ(got.color_denoise, 1.0f);
  EXPECT_FLOAT_EQ(got.detail, 1.3f * 0.7f);
  EXPECT_FLOAT_EQ(got.local_contrast, 0.3f * 0.7f);
}

#endif

}  // namespace
}  // namespace engine::looks
