// The finish kernel's parameter block and aux table, made from finish setups built here.
#include "sandrel/gpu/finish_words.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "sandrel/pipeline/finish/light_v3.h"
#include "tovira/develop/color.h"

namespace {

namespace render = sandrel_gpu::render;
using sandrel_pipeline::ToneMap;
using sandrel_pipeline::masks::MaskTerms;

// The smallest setup finish_words accepts here: a tone table of the full length kToneN and flat
// chroma. Each test adds the groups it is about.
ToneMap plain_tone() {
  ToneMap t;
  t.tone_lut.values.assign(render::kToneN, 0.5f);
  t.tone_lut.chroma.fill(1.0f);
  return t;
}

// Builds a block for a 40 by 30 frame. A refused setup is reported by the EXPECT, and value_or
// then avoids reading a value that is not there. Setups meant to be refused call finish_words
// directly.
render::FinishBlock words_of(const ToneMap& t, std::span<const MaskTerms> masks = {},
                             render::FinishPlanes planes = {}, bool deep = false) {
  auto block = render::finish_words({t, 40, 30, masks, planes, deep});
  EXPECT_TRUE(block.has_value());
  return block.value_or(render::FinishBlock{});
}

// k counts words within a slot and is not checked against the slot's length, so a large k reads
// the next slot.
std::uint32_t at(const render::FinishBlock& b, std::string_view name, std::uint32_t k = 0) {
  return b.words[render::finish_slot(name) + k];
}
// Floats are stored in the block as their bit patterns, so they are read back with a bit cast and
// not a conversion.
float atf(const render::FinishBlock& b, std::string_view name, std::uint32_t k = 0) {
  return std::bit_cast<float>(at(b, name, k));
}

TEST(FinishWords, SlotTable) {
  std::uint32_t total = 0;
  // The lengths have to add up to the size of the block. The fixed positions below then catch
  // slots that moved while the sum stayed the same: MIX_SAT at 39 is MIX_HUE at 31 plus eight
  // bands.
  for (const auto& s : render::kFinishSlots) total += s.words;
  EXPECT_EQ(total, render::kFinishWords);
  EXPECT_EQ(render::finish_slot("W"), 0u);
  EXPECT_EQ(render::finish_slot("H"), 1u);
  EXPECT_EQ(render::finish_slot("MIX_HUE"), 31u);
  EXPECT_EQ(render::finish_slot("MIX_SAT"), 39u);
  EXPECT_EQ(render::finish_slot("PC"), 56u);
  EXPECT_EQ(render::finish_slot("BANDH"), 161u);
  EXPECT_EQ(render::finish_slot("VIG_VIEW"), 177u);
  EXPECT_EQ(render::finish_slot("GRAIN_AFF"), 191u);
  EXPECT_EQ(render::finish_slot("OUT_M"), 209u);
  EXPECT_EQ(render::finish_slot("PROOF_DISP_WARN"), 256u);
  EXPECT_EQ(render::finish_slot("Y0"), 257u);
  EXPECT_EQ(render::finish_slot("LIGHT_OFF"), 263u);
  EXPECT_EQ(render::finish_slot("DEEP"), 265u);
}

TEST(FinishWords, PlainRenderLeavesOptionalGroupsOut) {
  const auto b = words_of(plain_tone());
  ASSERT_EQ(b.words.size(), render::kFinishWords);
  EXPECT_EQ(at(b, "W"), 40u);
  EXPECT_EQ(at(b, "H"), 30u);
  EXPECT_EQ(at(b, "NMASK"), 0u);
  EXPECT_EQ(at(b, "CURVES"), 0u);
  EXPECT_EQ(at(b, "LIGHT_OPS"), 0u);
  EXPECT_EQ(at(b, "LUT"), 0u);
  EXPECT_EQ(at(b, "GRAIN"), 0u);
  // The table begins with 4096 tone entries and 8 chroma entries, which puts the sRGB table at
  // 4104. Its 4097 entries end at 8201.
  EXPECT_EQ(at(b, "SRGB_OFF"), 4104u);
  // Groups that are absent take no room, so their offsets all show the end of the fixed part,
  // while LUT_OFF stays 0.
  EXPECT_EQ(at(b, "CURVE_OFF"), 8201u);
  EXPECT_EQ(at(b, "MASK_OFF"), 8201u);
  EXPECT_EQ(at(b, "LIGHT_OFF"), 8201u);
  EXPECT_EQ(at(b, "LUT_OFF"), 0u);
  EXPECT_EQ(at(b, "OPS_IDENTITY"), 1u);
  EXPECT_EQ(at(b, "DEEP"), 0u);
  EXPECT_EQ(atf(b, "PEAK"), 1.0f);
  EXPECT_EQ(at(b, "HAS_CLAR") + at(b, "HAS_TEX") + at(b, "HAS_SHP") + at(b, "HAS_DARK"), 0u);
  ASSERT_EQ(b.aux.size(), 8201u);
  EXPECT_EQ(b.device_aux_len, 8201u);
  const auto& srgb = sandrel_pipeline::finish::srgb_lut();
  EXPECT_EQ(b.aux[4104], srgb[0]);
  EXPECT_EQ(b.aux[8200], srgb[4096]);
  // Compared bit for bit, so the kernel receives the same hues that band_hues() gives the CPU
  // side.
  for (std::uint32_t k = 0; k < 8; ++k) EXPECT_EQ(atf(b, "BANDH", k), render::band_hues()[k]);
  EXPECT_EQ(render::band_hues()[4], tovira_develop::color::hue_to_rgb(180.0));
}

TEST(FinishWords, SectionsFollowOneAnother) {
  ToneMap t = plain_tone();
  t.curves.emplace();
  for (auto& c : t.curves->rgb) c.assign(render::kCurveN, 0.25f);
  tovira_develop::tone::LightOps light;
  for (std::uint8_t k = 0; k < 3; ++k) {
    // Operator k has a table full of k, the weight 0.5 + k and the mode k, so a value read back
    // tells which operator it came from.
    light.operators.push_back({std::vector<float>(render::kLightN, float(k)), 0.5f + k, k});
  }
  t.light_ops = light;
  std::vector<MaskTerms> masks(2);
  // The last of 21 words in the second mask lands at 21 + 20 = 41 behind the start of the mask
  // section.
  masks[1].words[20] = 7.0f;
  const auto b = words_of(t, masks);
  EXPECT_EQ(at(b, "CURVES"), 1u);
  EXPECT_EQ(at(b, "CURVE_OFF"), 8201u);
  // Three curves of 1024 entries take 3072 words, and two masks of 21 words take 42 after them.
  EXPECT_EQ(at(b, "MASK_OFF"), 8201u + 3072u);
  EXPECT_EQ(at(b, "NMASK"), 2u);
  EXPECT_EQ(at(b, "LIGHT_OFF"), 8201u + 3072u + 42u);
  EXPECT_EQ(b.aux[8201u + 3072u + 41u], 7.0f);
  // Three operators: the first two are placed, the third is not.
  EXPECT_EQ(at(b, "LIGHT_OPS"), 2u);
  EXPECT_EQ(at(b, "LIGHT_MODE", 1), 1u);
  EXPECT_EQ(atf(b, "LIGHT_W", 1), 1.5f);
  EXPECT_EQ(b.aux.size(), 8201u + 3072u + 42u + 2048u);
  // The last entry is 1, from the table of operator 1; the table of operator 2 would end in 2.
  EXPECT_EQ(b.aux.back(), 1.0f);

  // One short channel is enough to refuse the setup, because the offsets behind the curves count
  // on full tables.
  t.curves->rgb[1].resize(1023);
  auto bad = render::finish_words({t, 4, 4, {}, {}, false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "curve table has 1023 entries, expected 1024");
}

TEST(FinishWords, ColourOperationsAndGroups) {
  ToneMap t = plain_tone();
  for (int k = 0; k < 8; ++k) {
    tovira_develop::color::PointK p;
    p.l = float(k);
    // The lightness and this width are the first and last of the ten words of a point, so checking
    // both fixes the spacing at 10.
    p.lum_width = 100.0f + float(k);
    t.color_ops.points.push_back(p);
  }
  // With two more points there are ten, and the block takes the first eight.
  t.color_ops.points.push_back({});
  t.color_ops.points.push_back({});
  t.color_ops.mono = 1;
  t.color_ops.bw_mix.fill(0.125f);
  t.color_ops.wheels[2][1] = 3.0f;  // grading off: not written
  t.vignette.style = 0;
  t.vignette.amount = -0.4f;
  t.view = {1, 2, 300, 200};
  const auto b = words_of(t, {}, {.texture = true, .sharpen = true});
  EXPECT_EQ(at(b, "NPC"), 8u);
  for (std::uint32_t k = 0; k < 8; ++k) {
    EXPECT_EQ(atf(b, "PC", 10 * k), float(k));
    EXPECT_EQ(atf(b, "PC", 10 * k + 9), 100.0f + float(k));
  }
  EXPECT_EQ(at(b, "OPS_IDENTITY"), 0u);
  EXPECT_EQ(at(b, "BW"), 1u);
  EXPECT_EQ(atf(b, "BW_MIX", 7), 0.125f);
  EXPECT_EQ(at(b, "GRADING"), 0u);
  // Word 7 is wheel 2, component 1, at three words a wheel. It holds the 3 set above unless the
  // group is left out.
  EXPECT_EQ(at(b, "WHEELS", 7), 0u);
  EXPECT_EQ(at(b, "VIG"), 1u);
  EXPECT_EQ(at(b, "VIG_STYLE"), 1u);
  EXPECT_EQ(atf(b, "VIG_AMOUNT"), -0.4f);
  EXPECT_EQ(atf(b, "VIG_VIEW", 2), 300.0f);
  // The sharpen plane sits behind the texture plane in a shared buffer, so its offset is one full
  // plane, 1200 elements.
  EXPECT_EQ(at(b, "SHP_OFF"), 40u * 30u);
  EXPECT_EQ(at(b, "HAS_TEX"), 1u);
  EXPECT_EQ(at(b, "HAS_SHP"), 1u);

  // The vignette style codes.
  for (auto [style, code] : {std::pair{0, 1u}, {1, 0u}, {2, 2u}}) {
    t.vignette.style = static_cast<std::uint8_t>(style);
    // The setting and the code differ: 0 and 1 change places and 2 stays, so the setting cannot be
    // passed through unchanged.
    EXPECT_EQ(at(words_of(t), "VIG_STYLE"), code) << style;
  }
}

TEST(FinishWords, FramePositionWithoutAVignette) {
  // The dither pattern is anchored at the frame position, vignette or not.
  ToneMap t = plain_tone();
  t.view = {3.0f, 5.0f, 40.0f, 30.0f};
  const auto b = words_of(t);
  EXPECT_EQ(at(b, "VIG"), 0u);
  for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(atf(b, "VIG_VIEW", k), t.view[k]) << k;
}

TEST(FinishWords, GrainAndOutput) {
  ToneMap t = plain_tone();
  t.grain = sandrel_pipeline::finish::ClassicGrain{0.3f, 2.0f, 0.5f, 99};
  t.out_long = 3000.0;
  t.grain_affine = {0.001, 0.0, 0.0, 0.002, 0.25, 0.5};
  // The vertical terms of the grain mapping are scaled by 2000 / 4000, the height over the longer
  // side: 0.002 becomes 0.001 and 0.5 becomes 0.25. The horizontal 0.001 stays.
  t.grain_extent = {4000.0, 2000.0};
  t.out_trc = {sandrel_pipeline::finish::OutputTrc::Srgb, 2.2f};
  t.peak = 32.0f;
  const auto b = words_of(t, {}, {}, true);
  EXPECT_EQ(at(b, "GRAIN"), 1u);
  EXPECT_EQ(at(b, "GRAIN_MODEL"), 0u);
  // The long side over the grain size: 3000 / 2 = 1500.
  EXPECT_EQ(atf(b, "GRAIN_SC"), 1500.0f);
  EXPECT_EQ(at(b, "GRAIN_SEED"), 99u);
  EXPECT_EQ(atf(b, "GRAIN_AFF", 0), 0.001f);
  EXPECT_EQ(atf(b, "GRAIN_AFF", 3), 0.001f);
  EXPECT_EQ(atf(b, "GRAIN_AFF", 5), 0.25f);
  EXPECT_EQ(at(b, "OUT_TRC"), 0u);
  // The 2.2 given with the sRGB curve is not used; the word holds a neutral 1.
  EXPECT_EQ(atf(b, "OUT_GAMMA"), 1.0f);
  EXPECT_EQ(at(b, "DEEP"), 1u);
  EXPECT_EQ(atf(b, "PEAK"), 32.0f);

  auto tables = std::make_shared<tovira_develop::crystal::GrainTables>();
  tables->sat[0].assign(50, 0.0f);
  tables->sat[1].assign(20, 0.0f);
  t.grain = tovira_develop::crystal::CrystalGrain{tables, 0.7f, 3.0f};
  const auto c = words_of(t);
  EXPECT_EQ(at(c, "GRAIN_MODEL"), 1u);
  EXPECT_EQ(atf(c, "GRAIN_K"), 0.7f);
  // The grain tables follow the fixed part: 50 entries from 8201, then 20 from 8251, ending at
  // 8271. The device length includes them.
  EXPECT_EQ(at(c, "GRAIN_SAT", 0), 8201u);
  EXPECT_EQ(at(c, "GRAIN_SAT", 1), 8251u);
  EXPECT_EQ(c.device_aux_len, 8271u);
  // The amount belongs to the classic grain, so it is 0 once the crystal model is chosen.
  EXPECT_EQ(at(c, "GRAIN_AMT"), 0u);
}

}  // namespace
