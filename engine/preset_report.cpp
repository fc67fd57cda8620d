// The preset field report: for a user's preset, which Camera Raw fields the engine that renders
// it applies, reads as neutral or leaves out, and why. The faithful engine's report is the import
// report; the fast engine's re-sorts it by the keys the recipe reader knows.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/preset_norvel.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"

namespace engine::preset_norvel {
namespace {

using presets::crs::ReportItem;

// These notes are shown to the user beside a field, so they stay in the language of the interface.
constexpr std::string_view kNotApplied = "o Dravik não aplica este campo";
constexpr std::string_view kBackgroundMask =
    "o Dravik aplica só a luz da máscara de Fundo (exposição, claridade, sombras e realces), de forma "
    "aproximada: conta as bordas da foto como fundo; Assunto, Céu e as outras máscaras não entram";
constexpr std::string_view kWhiteBalance = "num JPEG o resultado pode diferir do Lightroom";
constexpr std::string_view kAutomatic =
    "o Dravik aplica o Automático dele em cada foto (exposição, contraste, realces, sombras, brancos, "
    "pretos, vibração e saturação); os controles que o preset fixa continuam os do preset";
constexpr std::string_view kMaskGroup = "MaskGroupBasedCorrections";

bool mentions_norvel(std::string_view note) { return note.find("Norvel") != std::string_view::npos; }

// Text that does not parse as a number counts as non-zero, so a malformed value is not reported as
// neutral.
bool reads_as_zero(std::string_view value) {
  const auto v = xmp::parse_number(text::trim(value));
  return v && *v == 0.0f;
}

bool holds_key(const std::vector<ReportItem>& list, std::string_view key) {
  for (const ReportItem& item : list)
    if (item.campo == key) return true;
  return false;
}

// Each search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, because an empty match would be found
// at every step and the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// The import report re-sorted for the fast engine.
void resort_for_fast(std::string_view text, presets::crs::ImportReport& r) {
  // The recipe is parsed here because the import report does not tell whether the fast engine has
  // a background correction to apply.
  const bool background = xmp::parse_recipe(text).has_background_local;
  // The neutral list starts as a copy of the import's and only grows, while applied and left-out
  // items are each placed anew.
  std::vector<ReportItem> a2, i2, n2 = r.neutros;
  // The mask group goes to one list as a whole: applied with the approximation note when the
  // recipe holds a background correction, left out otherwise.
  auto mask_group = [&](ReportItem item) {
    if (background) {
      item.nota = kBackgroundMask;
      a2.push_back(std::move(item));
    } else {
      item.nota = kNotApplied;
      i2.push_back(std::move(item));
    }
  };
  for (ReportItem& item : r.aplicados) {
    // The order of tests matters: a gated-off field must reach the neutral list even when the
    // recipe reader knows its key, so the gate is asked before the key.
    if (item.campo == kMaskGroup) {
      mask_group(std::move(item));
    } else if (field_is_gated_off(text, item.campo)) {
      item.nota.clear();
      n2.push_back(std::move(item));
    } else if (xmp::known_crs_key(item.campo)) {
      if (item.campo == "Temperature" || item.campo == "Tint") {
        item.nota = kWhiteBalance;
      } else if (mentions_norvel(item.nota)) {
        item.nota.clear();
      }
      a2.push_back(std::move(item));
    } else {
      item.nota = kNotApplied;
      i2.push_back(std::move(item));
    }
  }
  for (ReportItem& item : r.ignorados) {
    if (item.campo == kMaskGroup) {
      // The import may list the mask group as both applied and left out. The first loop has placed
      // it by now, so a second entry is dropped here instead of being shown twice.
      if (!holds_key(a2, kMaskGroup) && !holds_key(i2, kMaskGroup)) mask_group(std::move(item));
    } else if (field_is_gated_off(text, item.campo)) {
      item.nota.clear();
      n2.push_back(std::move(item));
    } else if (item.campo != "AutoTone" && xmp::known_crs_key(item.campo)) {
      // A field the import left out but the recipe reader knows is sorted by its value: "0" goes
      // to the neutral list, "+15" to the applied one.
      const bool zero = reads_as_zero(item.valor);
      item.nota.clear();
      (zero ? n2 : a2).push_back(std::move(item));
    } else {
      // AutoTone ends here even if the reader knows its key, because field_report looks for it
      // among the left-out items and moves it from there. Notes that do not name Norvel are kept
      // as the import wrote them.
      if (mentions_norvel(item.nota)) item.nota = kNotApplied;
      i2.push_back(std::move(item));
    }
  }
  r.aplicados = std::move(a2);
  r.neutros = std::move(n2);
  r.ignorados = std::move(i2);

  std::vector<std::string> warnings;
  for (std::string& w : r.avisos) {
    // Warnings with this prefix concern the other engine alone and are dropped; the rest are kept,
    // with the engine's name changed in the one phrase that fits both.
    if (w.starts_with("Norvel: ")) continue;
    replace_all(w, "o Norvel ignora a chave", "o Dravik ignora a chave");
    warnings.push_back(std::move(w));
  }
  for (std::string& line : xmp::local_corrections_report(text)) warnings.push_back(std::move(line));
  r.avisos = std::move(warnings);
}

// The lists are copied, not moved, because field_report still renders the report's text from the
// same items afterwards.
std::vector<FieldItem> owned(const std::vector<ReportItem>& list) {
  std::vector<FieldItem> out;
  out.reserve(list.size());
  for (const ReportItem& item : list) out.push_back({item.campo, item.valor, std::string(item.grupo), item.nota});
  return out;
}

// One rule saying that a field has no effect while another field, or its own value, is zero.
struct Gate {
  std::string_view key;
  std::string_view gate;  // empty: the key itself
  // The answer when the gate is not written in the preset: true makes the field neutral, false
  // leaves it to the other tests.
  bool absent;
};

constexpr Gate kGates[] = {
    {"GrainSize", "GrainAmount", true},
    {"GrainFrequency", "GrainAmount", true},
    {"PostCropVignetteStyle", "PostCropVignetteAmount", true},
    {"PostCropVignetteFeather", "PostCropVignetteAmount", true},
    {"PostCropVignetteMidpoint", "PostCropVignetteAmount", true},
    {"PostCropVignetteRoundness", "PostCropVignetteAmount", true},
    {"PostCropVignetteHighlightContrast", "PostCropVignetteAmount", true},
    {"LensProfileDistortionScale", "LensProfileEnable", false},
    {"LensProfileVignettingScale", "LensProfileEnable", false},
    {"LensProfileChromaticAberrationScale", "LensProfileEnable", false},
    {"Glow", "", false},
    {"SDRBlend", "", false},
    {"SDRWhites", "", false},
    {"SDRClarity", "", false},
    {"SDRShadows", "", false},
    {"SDRContrast", "", false},
    {"SDRBrightness", "", false},
    {"SDRHighlights", "", false},
    {"ReshapeAmount", "", false},
};

}  // namespace

// The first row with the key decides, and a key without a row is never gated off. GrainSize is
// gated off when GrainAmount is "0" or missing, but not when it is "12".
// LensProfileDistortionScale is gated off by LensProfileEnable "0", yet not by its absence.
bool field_is_gated_off(std::string_view text, std::string_view key) {
  for (const Gate& g : kGates) {
    if (g.key != key) continue;
    const std::string top = xmp::strip_blocks(text);
    const auto value = xmp::attr_value(top, g.gate.empty() ? g.key : g.gate);
    if (!value) return g.absent;
    return reads_as_zero(*value);
  }
  return false;
}

void push_differing_value(std::vector<std::string>& list, std::string_view label, float value, float house,
                          bool enabled) {
  if (!enabled) return;
  const float diff = std::fabs(value - house);
  // Written as a negated comparison so that a NaN difference is skipped too.
  if (!(diff >= 0.001f)) return;
  // The entry shows the preset's own value, not the difference. Whole numbers lose their decimals
  // and others take two with a decimal comma: 12 gives "+12" and -3.5 gives "-3,50".
  std::string number = value == std::trunc(value) ? fmt::format("{:+.0f}", value) : fmt::format("{:+.2f}", value);
  replace_all(number, ".", ",");
  list.push_back(fmt::format("{} {}", label, number));
}

// Applies only to recipes that match the house look. It names the settings in which the preset
// departs from that look, since the official finish replaces them, and returns nothing when there
// is no such setting.
std::optional<std::string> house_look_note(const Recipe& r) {
  if (!matches_vireo(r)) return std::nullopt;
  const Recipe h = Recipe::vireo();
  std::vector<std::string> list;
  push_differing_value(list, "calibração: tom das sombras", r.shadow_tint, h.shadow_tint, true);
  push_differing_value(list, "calibração: matiz do vermelho", r.red_hue, h.red_hue, true);
  push_differing_value(list, "calibração: saturação do vermelho", r.red_saturation, h.red_saturation, true);
  push_differing_value(list, "calibração: matiz do verde", r.green_hue, h.green_hue, true);
  push_differing_value(list, "calibração: saturação do verde", r.green_saturation, h.green_saturation, true);
  push_differing_value(list, "calibração: matiz do azul", r.blue_hue, h.blue_hue, true);
  push_differing_value(list, "calibração: saturação do azul", r.blue_saturation, h.blue_saturation, true);
  // Midpoint and feather shape a vignette, so they are worth naming only when the preset has one.
  // Radius and detail depend on sharpness in the same way below.
  const bool vignette = r.vignette_amount != 0.0f;
  push_differing_value(list, "vinheta: ponto médio", r.vignette_midpoint, h.vignette_midpoint, vignette);
  push_differing_value(list, "vinheta: difusão", r.vignette_feather, h.vignette_feather, vignette);
  push_differing_value(list, "nitidez", r.sharpness, h.sharpness, true);
  const bool sharp = r.sharpness != 0.0f;
  push_differing_value(list, "nitidez: raio", r.sharpen_radius, h.sharpen_radius, sharp);
  push_differing_value(list, "nitidez: detalhe", r.sharpen_detail, h.sharpen_detail, sharp);

  if (r.xmp_text) {
    for (const std::string_view correction : xmp::parse_mask_group_corrections(*r.xmp_text).corrections) {
      std::size_t at = correction.find("<rdf:li");
      while (at != std::string_view::npos) {
        // The 7 is the length of "<rdf:li". Each chunk runs from just after one list tag to the
        // next, or to the end of the correction for the last one, so the label is read from a
        // single entry.
        const std::size_t next = correction.find("<rdf:li", at + 7);
        const std::string_view chunk =
            correction.substr(at + 7, next == std::string_view::npos ? std::string_view::npos : next - at - 7);
        if (chunk.find("crs:What=\"Mask/") != std::string_view::npos) {
          const std::string label = mask_kind_label(chunk);
          const std::string entry = fmt::format("máscara de {}", label);
          // Masks labelled Fundo or Assunto are not named as lost, and several masks with one
          // label give one entry.
          if (label != "Fundo" && label != "Assunto" && std::find(list.begin(), list.end(), entry) == list.end())
            list.push_back(entry);
        }
        at = next;
      }
    }
  }
  if (list.empty()) return std::nullopt;
  return fmt::format(
      "Preset Vireo: os ajustes principais são os do Preset Vireo, então o Dravik usa o acabamento oficial do "
      "Preset Vireo e NÃO aplica: {}",
      fmt::join(list, ", "));
}

std::expected<PresetFieldReport, std::string> field_report(std::string_view text, bool faithful) {
  auto imported = presets::lib::parse_crs_preset(text, takes_local_light);
  if (!imported) return std::unexpected(std::move(imported.error()));
  presets::crs::ImportReport r = std::move(imported->report);
  // The re-sort comes first because it rebuilds all the lists and warnings; the house note and the
  // AutoTone move below work on its result for either engine.
  if (!faithful) resort_for_fast(text, r);
  if (auto note = house_look_note(xmp::parse_recipe(text))) r.avisos.push_back(std::move(*note));
  for (auto it = r.ignorados.begin(); it != r.ignorados.end(); ++it) {
    if (it->campo != "AutoTone") continue;
    // The item is moved out before the erase destroys its slot, and the loop stops afterwards
    // because the erase invalidates the iterator.
    ReportItem item = std::move(*it);
    r.ignorados.erase(it);
    item.nota = kAutomatic;
    r.aplicados.push_back(std::move(item));
    break;
  }
  PresetFieldReport out;
  out.aplicados = owned(r.aplicados);
  out.neutros = owned(r.neutros);
  out.ignorados = owned(r.ignorados);
  out.avisos = r.avisos;
  // The text is rendered last so that it agrees with the final lists and warnings.
  out.texto = r.to_text();
  return out;
}

// Picks the engine as not_applied_line does: the faithful one needs both switches on, and a preset
// that matches the house look is reported for the fast engine regardless. The two conditions must
// stay alike, or the report and the line would describe different engines.
std::expected<PresetFieldReport, std::string> report(std::string_view text) {
  const bool faithful =
      faithful_switch().load() && switches().norvel && !matches_vireo(xmp::parse_recipe(text));
  return field_report(text, faithful);
}

// Absent means the preset could not be imported, and an empty string means no field is left out.
// AutoTone is not counted, as field_report has already moved it to the applied fields.
std::optional<std::string> not_applied_line(std::string_view text) {
  const bool faithful =
      faithful_switch().load() && switches().norvel && !matches_vireo(xmp::parse_recipe(text));
  const auto r = field_report(text, faithful);
  if (!r) return std::nullopt;
  if (r->ignorados.empty()) return std::string();
  std::vector<std::string> names;
  for (const FieldItem& item : r->ignorados) names.push_back(item.campo);
  return fmt::format("preset do cliente: o motor {} não aplica {} campo(s) do preset: {}",
                     faithful ? "fiel" : "rápido", names.size(), fmt::join(names, ", "));
}

}  // namespace engine::preset_norvel
