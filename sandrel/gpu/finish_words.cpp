/*
 * Packs the finish setup into two flat tables for the kernel: 32-bit parameter words addressed by
 * slot name, and a float table of variable-length sections. The slot list is the single source of
 * the layout, since the writer looks names up in it and the kernel prelude derives its constants
 * from it. Sections are appended to the float table one after another, and each offset word is
 * taken from the table's length just before its section is added, so the order of the statements
 * matters. Words that nothing writes stay zero, which the feature switches rely on to mean off.
 */
#include "sandrel/gpu/finish_words.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include <fmt/format.h>

#include "sandrel/pipeline/finish/light_v3.h"
#include "tovira/develop/color.h"

namespace sandrel_gpu::render {

// The order fixes the layout: W is slot 0, HL is slot 11, MIX_HUE takes slots 31 to 38 and MIX_SAT
// starts at 39. The widths must add up to kFinishWords, now 268, or the last slots fall outside
// the block. Inserting a name shifts all slots after it.
const std::array<FinishSlot, 92> kFinishSlots{{
    {"W", 1},           {"H", 1},
    {"NMASK", 1},       {"MASK_OFF", 1},
    {"SRGB_OFF", 1},    {"CURVE_OFF", 1},
    {"CURVES", 1},      {"GAIN", 1},
    {"EV", 1},          {"AIR", 1},
    {"AIR_PRE", 1},     {"HL", 1},
    {"SH", 1},          {"CLAR", 1},
    {"TEX", 1},         {"DEHAZE", 1},
    {"SHARPEN", 1},     {"SHARPEN_MASK", 1},
    {"SHARPEN_LIMIT", 1}, {"SHARPEN_GAIN", 1},
    {"SHARPEN_V3", 1},  {"SHP_OFF", 1},
    {"HAS_SHP", 1},     {"HAS_CLAR", 1},
    {"HAS_TEX", 1},     {"HAS_DARK", 1},
    {"HAS_CHROMA", 1},  {"OPS_IDENTITY", 1},
    {"VIBRANCE", 1},    {"SATURATION", 1},
    {"MIXER", 1},       {"MIX_HUE", 8},
    {"MIX_SAT", 8},     {"MIX_LUM", 8},
    {"NPC", 1},         {"PC", 80},
    {"BW", 1},          {"BW_MIX", 8},
    {"GRADING", 1},     {"WHEELS", 12},
    {"BLENDING", 1},    {"BALANCE", 1},
    {"SKIN", 1},        {"BANDH", 8},
    {"VIG", 1},         {"VIG_AMOUNT", 1},
    {"VIG_START", 1},   {"VIG_WIDTH", 1},
    {"VIG_ASPECT_MIX", 1}, {"VIG_POWER", 1},
    {"VIG_HL", 1},      {"VIG_STYLE", 1},
    {"VIG_VIEW", 4},    {"GRAIN", 1},
    {"GRAIN_MODEL", 1}, {"GRAIN_K", 1},
    {"GRAIN_FOOT", 1},  {"GRAIN_SAT", 2},
    {"GRAIN_AMT", 1},   {"GRAIN_SC", 1},
    {"GRAIN_ROUGH", 1}, {"GRAIN_SEED", 1},
    {"GRAIN_AFF", 6},   {"REFINE_SAT", 1},
    {"CALIB", 1},       {"CALIB_M", 9},
    {"SHADOW_TINT", 1}, {"OUT_M", 9},
    {"OUT_Y", 3},       {"OUT_TRC", 1},
    {"OUT_GAMMA", 1},   {"LUT", 1},
    {"LUT_OFF", 1},     {"LUT_N", 1},
    {"LUT_AMT", 1},     {"LUT_MIN", 3},
    {"LUT_MAX", 3},     {"PROOF", 1},
    {"PROOF_M", 9},     {"PROOF_Y", 3},
    {"PROOF_OUT", 9},   {"PROOF_DEST_WARN", 1},
    {"PROOF_DISP_WARN", 1}, {"Y0", 1},
    {"LIGHT_OPS", 1},   {"LIGHT_MODE", 2},
    {"LIGHT_W", 2},     {"LIGHT_OFF", 1},
    {"PEAK", 1},        {"DEEP", 1},
    {"MASK_N", 1},      {"MASK_I0", 1},
}};

// Walks the list adding up widths until the name matches, so each lookup is linear in the number
// of slots.
std::uint32_t finish_slot(std::string_view name) {
  std::uint32_t slot = 0;
  for (const FinishSlot& s : kFinishSlots) {
    if (s.name == name) return slot;
    slot += s.words;
  }
  std::fprintf(stderr, "no finish word named %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

float word_f32(std::span<const std::uint32_t> words, std::uint32_t i) {
  // Reinterprets the stored bits; a numeric conversion would turn the word for 1.0, 0x3F800000,
  // into about 1.07 billion.
  return std::bit_cast<float>(words[i]);
}

const std::array<float, 8>& band_hues() {
  static const std::array<float, 8> hues = [] {
    // The centres are unevenly spaced: 30 degrees apart up to 60, then 60 apart up to 180, then
    // 45. Their order must match that of the eight-entry mixer arrays.
    constexpr std::array<double, 8> degrees{0.0, 30.0, 60.0, 120.0, 180.0, 225.0, 270.0, 315.0};
    std::array<float, 8> h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = tovira_develop::color::hue_to_rgb(degrees[i]);
    return h;
  }();
  return hues;
}

namespace {

// Writes values into named slots of a zeroed block.
class BlockWriter {
 public:
  BlockWriter() : words_(kFinishWords, 0u) {}

  // Keeps the low 32 bits of v, so sizes and offsets must fit in 32 bits. k counts words from the
  // start of the slot and must stay below its width, because a larger one lands in the next slot.
  void u(std::string_view name, std::uint64_t v, std::uint32_t k = 0) {
    words_[finish_slot(name) + k] = static_cast<std::uint32_t>(v);
  }
  void f(std::string_view name, float v, std::uint32_t k = 0) {
    words_[finish_slot(name) + k] = std::bit_cast<std::uint32_t>(v);
  }
  void b(std::string_view name, bool v) { u(name, v ? 1u : 0u); }
  template <class Range>
  void fs(std::string_view name, const Range& values) {
    std::uint32_t k = 0;
    for (float v : values) f(name, v, k++);
  }

  // Empties the writer, so it has to be the last call.
  std::vector<std::uint32_t> take() { return std::move(words_); }

 private:
  std::vector<std::uint32_t> words_;
};

std::uint32_t offset(const std::vector<float>& aux) { return static_cast<std::uint32_t>(aux.size()); }

// The kernel's vignette style codes for the settings' styles 0, 1 and 2.
std::uint32_t vignette_code(std::uint8_t style) {
  switch (style) {
    case 0:
      return 1;
    case 1:
      return 0;
    default:
      return style;
  }
}

}  // namespace

std::expected<FinishBlock, std::string> finish_words(const FinishInputs& in) {
  const sandrel_pipeline::ToneMap& t = in.tone;
  // Checked before anything is packed because the kernel knows the curve length only as a
  // constant: table i has to start at CURVE_OFF + i * 1024, and one of another length would shift
  // the tables behind it.
  if (t.curves) {
    for (const auto& table : t.curves->rgb) {
      if (table.size() != kCurveN) {
        return std::unexpected(fmt::format("curve table has {} entries, expected {}", table.size(), kCurveN));
      }
    }
  }

  FinishBlock out;
  std::vector<float>& aux = out.aux;
  BlockWriter w;

  // The aux sections, each offset the table's length when the section starts.
  aux.insert(aux.end(), t.tone_lut.values.begin(), t.tone_lut.values.end());
  aux.insert(aux.end(), t.tone_lut.chroma.begin(), t.tone_lut.chroma.end());
  w.u("SRGB_OFF", offset(aux));
  const auto& srgb = sandrel_pipeline::finish::srgb_lut();
  aux.insert(aux.end(), srgb.begin(), srgb.end());
  // Written even without curves; the section is then empty and CURVES stays 0.
  w.u("CURVE_OFF", offset(aux));
  if (t.curves) {
    w.u("CURVES", 1);
    for (const auto& table : t.curves->rgb) aux.insert(aux.end(), table.begin(), table.end());
  }
  w.u("MASK_OFF", offset(aux));
  w.u("NMASK", in.masks.size());
  // The masks' planes are whole planes of the output unless the render draws them in bands.
  w.u("MASK_N", in.width * in.height);
  w.u("MASK_I0", 0);
  for (const auto& m : in.masks) aux.insert(aux.end(), m.words.begin(), m.words.end());
  w.u("LIGHT_OFF", offset(aux));
  if (t.light_ops) {
    const auto& ops = t.light_ops->operators;
    // The block has room for two operators, and further ones are left out. Only the start of the
    // first table is recorded, so the second is reachable only if each table has the length the
    // kernel expects, kLightN.
    const std::size_t n = std::min<std::size_t>(ops.size(), 2);
    w.u("LIGHT_OPS", n);
    for (std::size_t k = 0; k < n; ++k) {
      w.u("LIGHT_MODE", ops[k].mode, static_cast<std::uint32_t>(k));
      w.f("LIGHT_W", ops[k].weight, static_cast<std::uint32_t>(k));
      aux.insert(aux.end(), ops[k].table.begin(), ops[k].table.end());
    }
  }
  if (t.look) {
    w.u("LUT", 1);
    w.u("LUT_OFF", offset(aux));
    w.u("LUT_N", t.look->n);
    w.f("LUT_AMT", t.look_amount);
    w.fs("LUT_MIN", t.look->min);
    w.fs("LUT_MAX", t.look->max);
    aux.insert(aux.end(), t.look->data.begin(), t.look->data.end());
  }
  // The length without grain tables; the crystal grain branch below raises it.
  out.device_aux_len = aux.size();

  // Size, exposure, local terms and planes.
  w.u("W", in.width);
  w.u("H", in.height);
  w.f("GAIN", t.gain);
  w.f("EV", t.ev);
  w.f("AIR", t.air);
  w.f("AIR_PRE", t.air_pre);
  w.f("HL", t.highlights);
  w.f("SH", t.shadows);
  w.f("CLAR", t.clarity);
  w.f("TEX", t.texture);
  w.f("DEHAZE", t.dehaze);
  w.f("SHARPEN", t.sharpen);
  w.f("SHARPEN_MASK", t.sharpen_mask);
  w.f("SHARPEN_LIMIT", t.sharpen_limit);
  w.f("SHARPEN_GAIN", t.sharpen_gain);
  w.b("SHARPEN_V3", t.sharpen_v3);
  // The finish kernel has no binding of its own for the sharpen plane. It follows the texture
  // plane when there is one, so for a 6000 by 4000 output it starts at 24000000, and otherwise at
  // 0.
  w.u("SHP_OFF", in.planes.texture ? in.width * in.height : 0);
  w.b("HAS_SHP", in.planes.sharpen);
  w.b("HAS_CLAR", in.planes.clarity);
  w.b("HAS_TEX", in.planes.texture);
  w.b("HAS_DARK", in.planes.dark);
  w.b("HAS_CHROMA", in.planes.chroma);

  // Colour operations.
  const auto& ops = t.color_ops;
  // True only if none of the listed colour operations is active. The skin hue is not tested, and
  // the point list is tested before it is cut to eight.
  w.b("OPS_IDENTITY", ops.vibrance == 0.0f && ops.saturation == 0.0f && ops.mixer == 0 &&
                          ops.points.empty() && ops.mono == 0 && ops.grading == 0);
  w.f("VIBRANCE", ops.vibrance);
  w.f("SATURATION", ops.saturation);
  w.b("MIXER", ops.mixer != 0);
  w.fs("MIX_HUE", ops.mix_hue);
  w.fs("MIX_SAT", ops.mix_sat);
  w.fs("MIX_LUM", ops.mix_lum);
  // PC holds 80 words, eight points of ten; point 2 fills words 20 to 29. Points past the eighth
  // are dropped, as they would run into the slots behind.
  const std::size_t npc = std::min<std::size_t>(ops.points.size(), 8);
  w.u("NPC", npc);
  for (std::size_t k = 0; k < npc; ++k) {
    const auto& p = ops.points[k];
    const std::array<float, kPointWords> words{p.l,         p.c,         p.h,          p.hue_shift,
                                               p.sat_scale, p.lum_shift, p.k,          p.hue_width,
                                               p.chroma_width, p.lum_width};
    for (std::uint32_t i = 0; i < kPointWords; ++i) {
      w.f("PC", words[i], static_cast<std::uint32_t>(k * kPointWords + i));
    }
  }
  w.b("BW", ops.mono != 0);
  if (ops.mono != 0) w.fs("BW_MIX", ops.bw_mix);
  w.b("GRADING", ops.grading != 0);
  if (ops.grading != 0) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      for (std::uint32_t i = 0; i < 3; ++i) w.f("WHEELS", ops.wheels[k][i], 3 * k + i);
    }
    w.f("BLENDING", ops.blending);
    w.f("BALANCE", ops.balance);
  }
  w.f("SKIN", ops.skin_hue);
  w.fs("BANDH", band_hues());

  // Post-crop vignette.
  const auto& vig = t.vignette;
  // Style 255 stands for no vignette and leaves VIG at 0.
  if (vig.style != 255) {
    w.u("VIG", 1);
    w.f("VIG_AMOUNT", vig.amount);
    w.f("VIG_START", vig.start);
    w.f("VIG_WIDTH", vig.width);
    w.f("VIG_ASPECT_MIX", vig.aspect_mix);
    w.f("VIG_POWER", vig.power);
    w.f("VIG_HL", vig.highlights);
    w.u("VIG_STYLE", vignette_code(vig.style));
  }
  // The frame position also anchors the dither pattern, so it is written with or without a vignette.
  w.fs("VIG_VIEW", t.view);

  // Grain.
  if (!std::holds_alternative<sandrel_pipeline::finish::NoGrain>(t.grain)) {
    w.u("GRAIN", 1);
    if (const auto* c = std::get_if<tovira_develop::crystal::CrystalGrain>(&t.grain)) {
      w.u("GRAIN_MODEL", 1);
      w.f("GRAIN_K", c->strength);
      w.f("GRAIN_FOOT", c->w);
      // The crystal tables are not copied into the host part. These words say where they go on the
      // device, right behind it: with a host part of 9000 floats and tables of 1280 and 1134, they
      // start at 9000 and 10280 and the device buffer holds 11414. Any section added to `aux`
      // after this point would collide with them.
      const std::uint64_t t0 = c->tables ? c->tables->sat[0].size() : 0;
      const std::uint64_t t1 = c->tables ? c->tables->sat[1].size() : 0;
      w.u("GRAIN_SAT", aux.size(), 0);
      w.u("GRAIN_SAT", aux.size() + t0, 1);
      out.device_aux_len = aux.size() + t0 + t1;
    } else if (const auto* g = std::get_if<sandrel_pipeline::finish::ClassicGrain>(&t.grain)) {
      w.f("GRAIN_AMT", g->amount);
      w.f("GRAIN_SC", static_cast<float>(t.out_long / static_cast<double>(g->size)));
      w.f("GRAIN_ROUGH", g->roughness);
      w.u("GRAIN_SEED", g->seed);
    }
    // Rescales the transform from coordinates in fractions of each side to units of the longer
    // side. For extents of 6000 and 4000, m is 6000, so the coefficients paired with the first
    // extent stay as they are and those paired with the second shrink to two thirds. The longer
    // extent must not be zero.
    const auto& a = t.grain_affine;
    const double e0 = t.grain_extent[0], e1 = t.grain_extent[1];
    const double m = std::isnan(e1) ? e0 : std::max(e0, e1);
    const std::array<double, 6> aff{a[0] * e0 / m, a[1] * e1 / m, a[2] * e0 / m,
                                    a[3] * e1 / m, a[4] * e0 / m, a[5] * e1 / m};
    for (std::uint32_t k = 0; k < 6; ++k) w.f("GRAIN_AFF", static_cast<float>(aff[k]), k);
  }

  w.f("REFINE_SAT", t.refine_sat);
  if (t.calibration) {
    w.u("CALIB", 1);
    w.fs("CALIB_M", *t.calibration);
  }
  w.f("SHADOW_TINT", t.shadow_tint);

  // Output and proof transforms.
  w.fs("OUT_M", t.out_matrix);
  w.fs("OUT_Y", t.out_luma);
  w.u("OUT_TRC", t.out_trc.kind);
  // The gamma value counts only for the Gamma curve; other curves get a neutral 1 instead of
  // whatever the field holds.
  w.f("OUT_GAMMA", t.out_trc.kind == sandrel_pipeline::finish::OutputTrc::Gamma ? t.out_trc.gamma : 1.0f);
  if (t.proof) {
    w.u("PROOF", 1);
    w.fs("PROOF_M", t.proof->to_proof);
    w.fs("PROOF_Y", t.proof->proof_luma);
    w.fs("PROOF_OUT", t.proof->proof_to_out);
    w.b("PROOF_DEST_WARN", t.proof->dest_warn);
    w.b("PROOF_DISP_WARN", t.proof->disp_warn);
  }

  w.f("PEAK", t.peak);
  w.b("DEEP", in.deep);
  out.words = w.take();
  return out;
}

}  // namespace sandrel_gpu::render
