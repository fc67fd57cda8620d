// The settings the preset editor adjusts, with their Portuguese labels, panels, ranges, steps and
// defaults, and the colour-mixer keys beside them. The ranges are also the bounds of a preset's
// values: both engines' readers and the import clamp a value into its setting's range, so a preset
// renders the way its sliders show in the editor, on either engine. Header only, so that the
// importer and the fast engine's reader share one table without linking to each other.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace presets::catalogue {

struct Setting {
  std::string_view key;
  std::span<const std::string_view> aliases;  // older names a preset may carry instead
  std::string_view label;
  std::string_view group;
  float min;
  float max;
  float step;
  float default_value;
};

inline constexpr std::string_view kExposureAlias[] = {"Exposure"};
inline constexpr std::string_view kContrastAlias[] = {"Contrast"};
inline constexpr std::string_view kHighlightsAlias[] = {"Highlights"};
inline constexpr std::string_view kShadowsAlias[] = {"Shadows"};
inline constexpr std::string_view kWhitesAlias[] = {"Whites"};
inline constexpr std::string_view kBlacksAlias[] = {"Blacks"};
inline constexpr std::string_view kClarityAlias[] = {"Clarity"};

inline constexpr Setting kSettings[] = {
    {"Exposure2012", kExposureAlias, "Exposição", "luz", -5, 5, 0.05f, 0},
    {"Contrast2012", kContrastAlias, "Contraste", "luz", -100, 100, 1, 0},
    {"Highlights2012", kHighlightsAlias, "Realces", "luz", -100, 100, 1, 0},
    {"Shadows2012", kShadowsAlias, "Sombras", "luz", -100, 100, 1, 0},
    {"Whites2012", kWhitesAlias, "Brancos", "luz", -100, 100, 1, 0},
    {"Blacks2012", kBlacksAlias, "Pretos", "luz", -100, 100, 1, 0},
    {"ParametricHighlights", {}, "Realces", "curva", -100, 100, 1, 0},
    {"ParametricLights", {}, "Claros", "curva", -100, 100, 1, 0},
    {"ParametricDarks", {}, "Escuros", "curva", -100, 100, 1, 0},
    {"ParametricShadows", {}, "Sombras", "curva", -100, 100, 1, 0},
    {"IncrementalTemperature", {}, "Temperatura", "cor", -100, 100, 1, 0},
    {"IncrementalTint", {}, "Matiz", "cor", -100, 100, 1, 0},
    {"Vibrance", {}, "Vibração", "cor", -100, 100, 1, 0},
    {"Saturation", {}, "Saturação", "cor", -100, 100, 1, 0},
    {"SplitToningShadowHue", {}, "Sombras · matiz", "gradacao", 0, 360, 1, 0},
    {"SplitToningShadowSaturation", {}, "Sombras · saturação", "gradacao", 0, 100, 1, 0},
    {"ColorGradeShadowLum", {}, "Sombras · luminância", "gradacao", -100, 100, 1, 0},
    {"ColorGradeMidtoneHue", {}, "Meios-tons · matiz", "gradacao", 0, 360, 1, 0},
    {"ColorGradeMidtoneSat", {}, "Meios-tons · saturação", "gradacao", 0, 100, 1, 0},
    {"ColorGradeMidtoneLum", {}, "Meios-tons · luminância", "gradacao", -100, 100, 1, 0},
    {"SplitToningHighlightHue", {}, "Realces · matiz", "gradacao", 0, 360, 1, 0},
    {"SplitToningHighlightSaturation", {}, "Realces · saturação", "gradacao", 0, 100, 1, 0},
    {"ColorGradeHighlightLum", {}, "Realces · luminância", "gradacao", -100, 100, 1, 0},
    {"ColorGradeGlobalHue", {}, "Global · matiz", "gradacao", 0, 360, 1, 0},
    {"ColorGradeGlobalSat", {}, "Global · saturação", "gradacao", 0, 100, 1, 0},
    {"ColorGradeGlobalLum", {}, "Global · luminância", "gradacao", -100, 100, 1, 0},
    {"ColorGradeBlending", {}, "Mesclagem", "gradacao", 0, 100, 1, 50},
    {"SplitToningBalance", {}, "Equilíbrio", "gradacao", -100, 100, 1, 0},
    {"Texture", {}, "Textura", "efeitos", -100, 100, 1, 0},
    {"Clarity2012", kClarityAlias, "Claridade", "efeitos", -100, 100, 1, 0},
    {"Dehaze", {}, "Desembaçar", "efeitos", -100, 100, 1, 0},
    {"PostCropVignetteAmount", {}, "Vinheta", "efeitos", -100, 100, 1, 0},
    {"PostCropVignetteMidpoint", {}, "Vinheta · ponto médio", "efeitos", 0, 100, 1, 50},
    {"PostCropVignetteRoundness", {}, "Vinheta · arredondamento", "efeitos", -100, 100, 1, 0},
    {"PostCropVignetteFeather", {}, "Vinheta · difusão", "efeitos", 0, 100, 1, 50},
    {"PostCropVignetteHighlightContrast", {}, "Vinheta · realces", "efeitos", 0, 100, 1, 0},
    {"GrainAmount", {}, "Granulado", "efeitos", 0, 100, 1, 0},
    {"GrainSize", {}, "Granulado · tamanho", "efeitos", 0, 100, 1, 25},
    {"GrainFrequency", {}, "Granulado · aspereza", "efeitos", 0, 100, 1, 50},
    {"Sharpness", {}, "Nitidez", "detalhe", 0, 150, 1, 0},
    {"SharpenRadius", {}, "Nitidez · raio", "detalhe", 0.5f, 3, 0.1f, 1},
    {"SharpenDetail", {}, "Nitidez · detalhe", "detalhe", 0, 100, 1, 25},
    {"SharpenEdgeMasking", {}, "Nitidez · máscara", "detalhe", 0, 100, 1, 0},
    {"LuminanceSmoothing", {}, "Redução de ruído", "detalhe", 0, 100, 1, 0},
    {"LuminanceNoiseReductionDetail", {}, "Ruído · detalhe", "detalhe", 0, 100, 1, 50},
    {"LuminanceNoiseReductionContrast", {}, "Ruído · contraste", "detalhe", 0, 100, 1, 0},
    {"ColorNoiseReduction", {}, "Ruído de cor", "detalhe", 0, 100, 1, 0},
    {"ColorNoiseReductionDetail", {}, "Ruído de cor · detalhe", "detalhe", 0, 100, 1, 50},
    {"ColorNoiseReductionSmoothness", {}, "Ruído de cor · suavidade", "detalhe", 0, 100, 1, 50},
    {"LensManualDistortionAmount", {}, "Distorção", "lente", -100, 100, 1, 0},
    {"VignetteAmount", {}, "Vinheta da lente", "lente", -100, 100, 1, 0},
    {"VignetteMidpoint", {}, "Vinheta da lente · ponto médio", "lente", 0, 100, 1, 50},
    {"DefringePurpleAmount", {}, "Remover franja roxa", "lente", 0, 20, 1, 0},
    {"DefringeGreenAmount", {}, "Remover franja verde", "lente", 0, 20, 1, 0},
    {"ShadowTint", {}, "Sombras · matiz", "calibracao", -100, 100, 1, 0},
    {"RedHue", {}, "Vermelho · matiz", "calibracao", -100, 100, 1, 0},
    {"RedSaturation", {}, "Vermelho · saturação", "calibracao", -100, 100, 1, 0},
    {"GreenHue", {}, "Verde · matiz", "calibracao", -100, 100, 1, 0},
    {"GreenSaturation", {}, "Verde · saturação", "calibracao", -100, 100, 1, 0},
    {"BlueHue", {}, "Azul · matiz", "calibracao", -100, 100, 1, 0},
    {"BlueSaturation", {}, "Azul · saturação", "calibracao", -100, 100, 1, 0},
};
static_assert(std::size(kSettings) == 61);

// The colour-mixer keys: a kind prefix followed at once by a colour, each on -100..100.
inline constexpr std::array<std::string_view, 3> kMixerKinds = {"HueAdjustment", "SaturationAdjustment",
                                                                "LuminanceAdjustment"};
inline constexpr std::array<std::string_view, 8> kMixerColours = {"Red",  "Orange", "Yellow", "Green",
                                                                  "Aqua", "Blue",   "Purple", "Magenta"};
inline constexpr float kMixerMin = -100;
inline constexpr float kMixerMax = 100;

struct Range {
  float min;
  float max;
};

// Newer names the fast engine reads in place of a row's key for the same colour-grading setting
// (the split-toning rows), outside the editor's aliases because the editor never writes them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kSameSetting = {{
    {"ColorGradeShadowHue", "SplitToningShadowHue"},
    {"ColorGradeShadowSat", "SplitToningShadowSaturation"},
    {"ColorGradeHighlightHue", "SplitToningHighlightHue"},
    {"ColorGradeHighlightSat", "SplitToningHighlightSaturation"},
    {"ColorGradeBalance", "SplitToningBalance"},
}};

// The range of the setting a Camera Raw key (without the crs: prefix) names: a row's key, one of
// its aliases or a newer name of the same setting, or a colour-mixer key; none for every other
// key.
constexpr std::optional<Range> range_of(std::string_view key) {
  for (const auto& [name, row_key] : kSameSetting) {
    if (name == key) key = row_key;
  }
  for (const Setting& row : kSettings) {
    if (row.key == key) return Range{row.min, row.max};
    for (const std::string_view alias : row.aliases) {
      if (alias == key) return Range{row.min, row.max};
    }
  }
  for (const std::string_view kind : kMixerKinds) {
    if (!key.starts_with(kind)) continue;
    for (const std::string_view colour : kMixerColours) {
      if (key.substr(kind.size()) == colour) return Range{kMixerMin, kMixerMax};
    }
  }
  return std::nullopt;
}

}  // namespace presets::catalogue
