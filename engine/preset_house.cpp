// The house-look test of client presets and the import a recipe keeps of its preset: what the
// dispatch, the field report and the application ask before any photo is developed.
#include <cmath>

#include "engine/pipeline/pipeline.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"

namespace engine::preset_norvel {
namespace {

using presets::lib::ImportedPreset;
using Import = std::expected<std::shared_ptr<const ImportedPreset>, std::string>;

// The bound is strict and a NaN on either side gives false, so a recipe with a NaN slider is not
// taken for the house look.
bool near_house(float a, float b) { return std::fabs(a - b) < 0.001f; }

const Recipe& house() {
  static const Recipe h = Recipe::vireo();
  return h;
}

}  // namespace

// Any mismatch sends the recipe down the user preset road. Sliders in the list below may differ by
// less than 0.001, while curves, HSL, grading and the local corrections must be equal. Of the tone
// sliders it compares which keys are present and requires zero offsets, but not the values
// themselves.
bool matches_vireo(const Recipe& r) {
  const Recipe& h = house();
  if (r.auto_tone != h.auto_tone || r.grayscale != h.grayscale || r.keys_present != h.keys_present) return false;
  for (const float offset : r.auto_offsets)
    if (offset != 0) return false;
  const std::pair<float, float> close[] = {
      {r.temperature, h.temperature}, {r.tint, h.tint}, {r.texture, h.texture}, {r.clarity, h.clarity},
      {r.dehaze, h.dehaze}, {r.parametric_shadows, h.parametric_shadows}, {r.parametric_darks, h.parametric_darks},
      {r.parametric_lights, h.parametric_lights}, {r.parametric_highlights, h.parametric_highlights},
      {r.vignette_amount, h.vignette_amount}};
  for (auto [a, b] : close)
    if (!near_house(a, b)) return false;
  auto grading = [](const Recipe& x) {
    return std::array<float, 12>{x.grade_shadow_hue,    x.grade_shadow_sat,    x.grade_shadow_lum,
                                 x.grade_midtone_hue,   x.grade_midtone_sat,   x.grade_midtone_lum,
                                 x.grade_highlight_hue, x.grade_highlight_sat, x.grade_highlight_lum,
                                 x.grade_global_hue,    x.grade_global_sat,    x.grade_global_lum};
  };
  return r.tone_curve == h.tone_curve && r.curve_red == h.curve_red && r.curve_green == h.curve_green &&
         r.curve_blue == h.curve_blue && r.hsl_hue == h.hsl_hue && r.hsl_saturation == h.hsl_saturation &&
         r.hsl_luminance == h.hsl_luminance && grading(r) == grading(h) &&
         r.has_subject_local == h.has_subject_local && r.subject_local == h.subject_local &&
         r.has_background_local == h.has_background_local && r.background_local == h.background_local;
}

Import imported_preset(const Recipe& recipe) {
  if (!recipe.xmp_text) return std::unexpected(std::string("ajustes montados sem o texto do .xmp"));
  // The cache holds a type-erased pointer to the whole result, a refusal included, so a preset
  // that failed to parse gives back its stored error. The type stored here and the one in the cast
  // below must stay the same, as nothing checks them.
  const auto stored = recipe.import_cache->get_or_fill([&]() -> std::shared_ptr<const void> {
    auto parsed = presets::lib::parse_crs_preset(*recipe.xmp_text, takes_local_light);
    if (!parsed) return std::make_shared<const Import>(std::unexpected(parsed.error()));
    return std::make_shared<const Import>(std::make_shared<const ImportedPreset>(std::move(*parsed)));
  });
  // The returned copy shares the one const ImportedPreset, which is why the render clones it
  // before changing its settings.
  return *std::static_pointer_cast<const Import>(stored);
}

bool uses_engine(const Recipe& recipe) {
  // These are the tests that open render_client_preset and must stay in step with them. The import
  // comes last, so a recipe already ruled out here costs no parse.
  if (!faithful_switch().load() || !switches().norvel || matches_vireo(recipe)) return false;
  return imported_preset(recipe).has_value();
}

std::size_t mask_count(const Recipe& recipe) {
  const auto preset = imported_preset(recipe);
  if (!preset) return 0;
  // Counts the masks in the settings built at intensity 1, without drawing any of them.
  return (*preset)->settings(1.0f).masks.size();
}

}  // namespace engine::preset_norvel

namespace engine {

Recipe Recipe::vireo() {
  // Parses the house XMP at every call; the comparison above keeps its own copy in house() for
  // that reason.
  Recipe r = xmp::parse_recipe(pipeline::house_look_xmp());
  // The fallback name applies only when the XMP gives none.
  if (r.name.empty()) r.name = "Preset Vireo";
  return r;
}

bool Recipe::matches_vireo() const { return preset_norvel::matches_vireo(*this); }

std::expected<std::shared_ptr<const presets::lib::ImportedPreset>, std::string> Recipe::imported_preset() const {
  return preset_norvel::imported_preset(*this);
}

}  // namespace engine
