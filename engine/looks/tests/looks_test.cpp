/*
 * Pins the engine's built-in looks and their helpers to exact expected values: the four rows of
 * strengths, the parsing of switch texts, the spread of lightness, the turning of photos by
 * orientation code and the house preset as the reader parses it. The images are small and
 * synthetic, so each expected number can be worked out by hand. The house preset's own text serves
 * twice, once parsed intact and once cut and overwritten as input for the preset readers. The
 * tests share no state of their own and can run in any order.
 */
#include "engine/looks/looks.h"

#include <gtest/gtest.h>

#include "engine/ajuste.h"
#include "engine/pipeline/pipeline.h"
#include "engine/recipe.h"
#include "engine/xmp/xmp.h"

namespace engine {
namespace {

// The size check is fatal on purpose: the lines after it index rows 0 to 3. Order counts as well
// as content, since each row is looked up by position.
TEST(LookTable, FourRowsExactly) {
  const auto t = looks::table();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].id, "padrao");
  EXPECT_EQ(t[0].name, "Preset Vireo");
  EXPECT_EQ(t[0].description,
            "O tratamento oficial do Dravik: curvas, luz e cores fiéis ao Lightroom.");
  EXPECT_EQ(t[1].id, "claro");
  EXPECT_EQ(t[1].name, "Sombras -50%");
  EXPECT_EQ(t[2].id, "vivo");
  EXPECT_EQ(t[2].name, "Mais Vívida");
  EXPECT_EQ(t[3].id, "dramatico");
  EXPECT_EQ(t[3].description,
            "Base do Preset Vireo com tons mais escuros, sombras reduzidas e menos saturação.");
  // Ids match by exact case: "vivo" is the id of row 2, yet "Vivo" finds nothing.
  EXPECT_EQ(looks::find("Vivo"), nullptr);

  // Fields 0..15 of every row, in the record's order.
  auto fields = [](const LookSpec& s) {
    return std::vector<float>{s.shadow_a, s.shadow_b, s.highlight_a, s.highlight_b, s.detail,
                              s.local_contrast, s.shadow_delta, s.blend, s.midtone_lightness,
                              s.contrast, s.chroma, s.fade, s.temperature, s.denoise,
                              s.color_denoise, s.reserved};
  };
  // Exact float comparison works because both sides come from the same literals without
  // arithmetic. A mismatch is found by position: in the last row, index 6 is shadow_delta 0.65 and
  // index 8 is midtone_lightness -4.5.
  EXPECT_EQ(fields(t[0]), (std::vector<float>{0, 0, 0, 0, 0.5f, 0.2f, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fields(t[1]),
            (std::vector<float>{0, 0, 0, 0, 0.5f, 0.2f, 0.65f, 1, -1.2f, 1.04f, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(fields(t[2]), (std::vector<float>{0, 0, 0, 0.8f, 1.3f, 0.3f, 0, 1, 0.5f, 1.14f, 1.22f,
                                              0, 0.6f, 0, 0, 0}));
  EXPECT_EQ(fields(t[3]), (std::vector<float>{-0.5f, -1.8f, 0.4f, 1.2f, 0.9f, 0.28f, 0.65f, 1,
                                              -4.5f, 1.16f, 0.84f, 0, 0, 0, 0, 0}));
}

TEST(LookTable, DetailGainsWithSwitchUnset) {
  EXPECT_EQ(looks::detail_gains(*looks::find("vivo")), (std::pair{1.3f, 0.3f}));
  // Blanks around the digit are ignored, but words are not understood: "true" does not count as
  // one, and "no" does not count as zero and so leaves its switch on. An unset value is on for the
  // second kind of switch.
  EXPECT_FALSE(pipeline::switch_exactly_one(std::string("true")));
  EXPECT_TRUE(pipeline::switch_exactly_one(std::string(" 1\t")));
  EXPECT_FALSE(pipeline::switch_on_unless_zero(std::string(" 0 ")));
  EXPECT_TRUE(pipeline::switch_on_unless_zero(std::string("no")));
  EXPECT_TRUE(pipeline::switch_on_unless_zero(std::nullopt));
}

TEST(LightnessSpread, Samples) {
  auto image = [](std::uint32_t w, std::uint32_t h, auto colour) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint8_t v = colour(x, y);
        std::size_t at = (static_cast<std::size_t>(y) * w + x) * 4;
        // Equal channels keep every pixel neutral, so lightness depends on v alone: 0 gives L* 0
        // and 255 gives L* 100.
        p[at] = p[at + 1] = p[at + 2] = v;
        p[at + 3] = 255;
      }
    }
    return p;
  };
  EXPECT_EQ(recipe::lstar_spread(image(64, 64, [](auto, auto) { return 90; }), 64, 64), 0);
  EXPECT_EQ(recipe::lstar_spread(image(1, 1, [](auto, auto) { return 0; }), 1, 1), 0);
  // Samples lie 16 pixels apart, so a 16 x 16 image is read only at its black corner and the white
  // columns go unseen.
  EXPECT_EQ(recipe::lstar_spread(image(16, 16, [](auto x, auto) { return x ? 255 : 0; }), 16, 16), 0);
  // 17 x 1 samples x = 0 and x = 16 only.
  EXPECT_NEAR(recipe::lstar_spread(image(17, 1, [](auto x, auto) { return x == 16 ? 255 : 0; }), 17, 1),
              50, 1e-3);
  // Columns 0 and 16 are black, 32 and 48 white: the mean is 50 and each sample lies 50 away from
  // it.
  EXPECT_NEAR(recipe::lstar_spread(image(64, 32, [](auto x, auto) { return x < 32 ? 0 : 255; }), 64, 32),
              50, 1e-3);
}

TEST(Orient, Codes) {
  // 3 x 2 image whose pixels are numbered 0..5 in their first byte.
  std::vector<std::uint8_t> p(3 * 2 * 4);
  // Only the first byte of each pixel carries its number, giving the rows 0 1 2 and 3 4 5; firsts
  // reads the same byte back, four bytes apart.
  for (int i = 0; i < 6; ++i) p[static_cast<std::size_t>(i) * 4] = static_cast<std::uint8_t>(i);
  auto firsts = [](const OrientedImage& o) {
    std::vector<int> v;
    for (std::size_t i = 0; i < o.pixels.size(); i += 4) v.push_back(o.pixels[i]);
    return v;
  };
  // Code 6 is a quarter turn clockwise, so width and height change places and the left column,
  // read upwards, becomes the top row: 3 0, then 4 1, then 5 2.
  const OrientedImage six = looks::orient(p, 3, 2, 6);
  EXPECT_EQ(six.width, 2u);
  EXPECT_EQ(six.height, 3u);
  EXPECT_EQ(firsts(six), (std::vector<int>{3, 0, 4, 1, 5, 2}));  // top-left is the bottom-left
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 1)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  // A code outside 1 to 8 leaves the pixels as they are, like code 1.
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 9)), (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 2)), (std::vector<int>{2, 1, 0, 5, 4, 3}));
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 3)), (std::vector<int>{5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 4)), (std::vector<int>{3, 4, 5, 0, 1, 2}));
  // Codes 5 and 7 mirror across a diagonal: 5 keeps pixel 0 at the top-left, 7 brings pixel 5
  // there.
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 5)), (std::vector<int>{0, 3, 1, 4, 2, 5}));
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 7)), (std::vector<int>{5, 2, 4, 1, 3, 0}));
  EXPECT_EQ(firsts(looks::orient(p, 3, 2, 8)), (std::vector<int>{2, 5, 1, 4, 0, 3}));
}

TEST(HouseLook, ParsedValues) {
  const std::string_view text = pipeline::house_look_xmp();
  ASSERT_FALSE(text.empty());
  // The built-in text passes the preset gate like any user preset.
  const auto gated = xmp::check_preset(text, "x");
  ASSERT_TRUE(gated.has_value());
  EXPECT_EQ(gated->name, "PRESET - VIREO");

  const Recipe r = xmp::parse_recipe(text);
  EXPECT_TRUE(r.auto_tone);
  EXPECT_TRUE(r.hdr_edit);
  EXPECT_FLOAT_EQ(r.hdr_max, 2.3f);
  EXPECT_FALSE(r.grayscale);
  EXPECT_EQ(r.clarity, 16);
  EXPECT_EQ(r.dehaze, 23);
  EXPECT_EQ(r.temperature, 0);
  EXPECT_EQ(r.vignette_amount, -7);
  EXPECT_EQ(r.hsl_saturation, (std::array<float, 8>{19, 0, -14, 0, 32, 0, 0, 0}));
  EXPECT_EQ(r.hsl_luminance, (std::array<float, 8>{0, 0, -10, 14, 0, 22, 0, 0}));
  EXPECT_EQ(r.tone_curve, identity_curve());
  EXPECT_EQ(r.curve_red, identity_curve());
  // None of the presence flags may be set by this preset.
  for (bool present : r.keys_present) EXPECT_FALSE(present);
  // The lens-blur record is a self-closing element that the reader cuts out.
  EXPECT_EQ(xmp::strip_blocks(text).find("crs:LensBlur"), std::string::npos);

  const HouseLook& h = pipeline::house_look();
  // Comparing addresses shows that repeated calls hand out one shared object, not a fresh parse.
  EXPECT_EQ(&h, &pipeline::house_look());
  EXPECT_FLOAT_EQ(h.full_shadows.exposure, 0.33f);
  EXPECT_EQ(h.full_shadows.contrast, 6);
  EXPECT_EQ(h.full_shadows.whites, 45);
  EXPECT_EQ(h.full_shadows.blacks, -13);
  EXPECT_EQ(h.full_shadows.vibrance, 19);
  EXPECT_EQ(h.full_shadows.saturation, 3);
  EXPECT_EQ(h.full_shadows.highlights, -1);
  EXPECT_EQ(h.full_shadows.shadows, 85);
  // The half variant differs in its shadows, 85 / 2 = 42.5, which a float holds exactly; both
  // variants point at the same preset text.
  EXPECT_EQ(h.half_shadows.shadows, 42.5f);
  EXPECT_EQ(h.half_shadows.xmp_text.get(), h.full_shadows.xmp_text.get());
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

// Damaged copies of a real preset (bytes overwritten, cut short) are read without fault.
TEST(HouseLook, DamagedCopiesReadSafely) {
  const std::string original(pipeline::house_look_xmp());
  // The fixed seed makes all 150 damaged copies the same on every run, so a failure can be
  // reproduced. Unsigned arithmetic wraps by definition, and the shift drops the low bits, the
  // least random ones of such a generator.
  std::uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  for (int round = 0; round < 150; ++round) {
    // The + 1 lets the cut keep anything from nothing to the whole text. An empty copy skips the
    // overwriting, where the remainder by its size would divide by zero.
    std::string text = original.substr(0, next() % (original.size() + 1));
    for (int k = 0; k < 8 && !text.empty(); ++k) {
      // The literal offers 11 characters, including a zero byte in the middle of the text. The
      // right side of an assignment is evaluated first, so the order of the two draws is fixed.
      text[next() % text.size()] = "<>/\"'=:,\0 x"[next() % 11];
    }
    (void)xmp::check_preset(text, "x");
    (void)xmp::local_corrections_report(text);
    (void)ajuste::editor_controls(text);
  }
}

}  // namespace
}  // namespace engine
