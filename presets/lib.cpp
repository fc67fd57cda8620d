// The import of a preset, its settings at an intensity and the readers and copies of its patch.
#include "presets/lib.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/text.h"
#include "presets/crs_masks.h"
#include "sandrel/develop/embedded_xmp.h"
#include "sandrel/pipeline/masks/cost.h"

namespace presets::lib {

using crs::CorrectionsOutcome;
using crs::XmpNode;
using sandrel_develop::WbMode;
using sandrel_develop::WbModel;

std::string mask_kind_label(std::string_view kind) {
  if (kind == "sky") return "Céu (IA)";
  if (kind == "brush") return "pincel";
  if (kind == "subject") return "Assunto (IA)";
  if (kind == "background") return "Fundo (IA)";
  if (kind == "depthRange") return "faixa de profundidade";
  if (kind == "luminanceRange") return "faixa de luminância";
  if (kind == "AI mask (0)") return "Fundo (IA)";
  if (kind.size() >= 7 && kind.starts_with("AI mask")) return "IA (" + std::string(kind) + ")";
  return std::string(kind);
}

namespace {

bool kept_kind(std::string_view kind) {
  return kind == "sky" || kind == "linear" || kind == "radial" || kind == "people" || kind == "subject" ||
         kind == "background";
}

// The label of a component the reader refused.
std::string refused_label(const XmpNode& mask, const std::string& reason) {
  const auto what = crs::node_field_text(mask, "crs:What");
  const auto sub = crs::node_field_text(mask, "crs:MaskSubType");
  if (what && *what == "Mask/Image" && sub && *sub == "3") {
    const auto category = crs::node_field_text(mask, "crs:MaskSubCategoryID");
    if (category && !category->empty()) return "Pessoa: parte nº " + std::string(*category) + " (IA)";
    return "Pessoa (IA)";
  }
  return mask_kind_label(reason);
}

// What the local corrections of a preset an editor writes draw: a correction has a handful of
// components, rarely dozens. A correction past these bounds, or past the work that the render
// takes on for the masks of one photo, is left out, not drawn on every photo; the rest of the
// preset still applies.
constexpr std::size_t kMaxComponentsPerCorrection = 100;
constexpr std::size_t kMaxComponents = 1000;

// What the corrections kept so far draw.
struct MaskLoad {
  std::size_t components = 0;
  sandrel_pipeline::masks::BoundLoad bound;
};

// A count as the page writes it, with a point between thousands.
std::string with_thousands(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, '.');
  return digits;
}

// The shape the preset's radial masks are written for, on which the import counts the masks' bound.
constexpr double kPresetAspect = 1.5;

// What the masks' bound counts as taken by the light pass: what the import was told, and without
// that every light value, temperature and tint included, as any road might take them.
sandrel_pipeline::masks::LightTaken light_counted(const ImportedPreset::LightTaken& takes_light) {
  if (takes_light) return takes_light;
  return [](std::size_t, float) { return true; };
}

// Why a mask costing `next` is left out after masks costing `spent`, in the words of the import
// report; none when it stays within the masks' work bound.
std::optional<std::string> over_work_bound(const sandrel_pipeline::masks::MaskCost& spent,
                                           const sandrel_pipeline::masks::MaskCost& next) {
  namespace masks = sandrel_pipeline::masks;
  if (spent.work + next.work > masks::kMaskCostBound.work) {
    return fmt::format("com ela as máscaras dariam mais trabalho que {:g} máscaras do tamanho da foto inteira, "
                       "o limite por preset",
                       masks::kMaskCostBound.work);
  }
  if (spent.light + next.light > masks::kMaskCostBound.light) {
    return fmt::format("com ela as correções de luz das máscaras dariam mais trabalho que {:g} máscaras do "
                       "tamanho da foto inteira, o limite por preset",
                       masks::kMaskCostBound.light);
  }
  if (spent.held + next.held > masks::kMaskCostBound.held) {
    return fmt::format("com ela o preset guardaria mais de {:g} planos de máscara do tamanho da foto, o limite "
                       "por preset",
                       masks::kMaskCostBound.held);
  }
  return std::nullopt;
}

// Why a correction whose mask (the develop settings' form, with its components) is `mask` is left
// out, given what the corrections kept before it draw: a Portuguese reason for the import report.
// None when it is within the bounds, and the load then holds it as well. Called once for each
// correction, in the walk that draws. The cost is taken on a 3:2 photo, the shape the preset's
// radial masks are written for.
std::optional<std::string> over_mask_bound(const Json& mask, MaskLoad& load,
                                           const sandrel_pipeline::masks::LightTaken& light) {
  const auto components = mask.find("components");
  const std::size_t n = components != mask.end() && components->is_array() ? components->size() : 0;
  if (n > kMaxComponentsPerCorrection) {
    return fmt::format("{} componentes de máscara, acima do limite de {} por correção", with_thousands(n),
                       with_thousands(kMaxComponentsPerCorrection));
  }
  if (load.components + n > kMaxComponents) {
    return fmt::format("com ela seriam {} componentes de máscara, acima do limite de {} por preset",
                       with_thousands(load.components + n), with_thousands(kMaxComponents));
  }
  // A mask the render cannot read costs it nothing: it is left to the render, as it always was.
  namespace masks = sandrel_pipeline::masks;
  const auto read = sandrel_develop::Mask::deserialize_value(mask);
  if (!read) {
    load.components += n;
    return std::nullopt;
  }
  const masks::MaskCost cost = load.bound.adds(*read, masks::mask_cost(*read, kPresetAspect, light));
  if (auto reason = over_work_bound(load.bound.spent, cost)) return reason;
  load.components += n;
  load.bound.take(*read, cost);
  return std::nullopt;
}

// The import's own list of corrections, with its limits: the corrections it keeps are the masks
// the faithful engine draws.
CorrectionsOutcome corrections_pass(const crs::XmpTree& tree, const sandrel_pipeline::masks::LightTaken& light) {
  CorrectionsOutcome out;
  MaskLoad load;
  for (std::string_view group : crs_masks::kCorrectionGroups) {
    const auto it = tree.find(group);
    if (it == tree.end()) continue;
    std::size_t over = 0;
    for (const XmpNode* correction : crs_masks::items_of(it->second)) {
      if (correction->kind != XmpNode::Kind::Struct || correction->fields.empty()) continue;
      if (!crs_masks::correction_active(*correction)) continue;
      const XmpNode* masks = correction->field("crs:CorrectionMasks");
      if (masks == nullptr || (masks->kind == XmpNode::Kind::Array && masks->items.empty())) continue;
      const std::size_t counted = out.applied.size() + out.discarded.size();
      if (counted >= MAX_LOCAL_CORRECTIONS) {
        ++over;
        continue;
      }
      const auto given = crs::node_field_text(*correction, "crs:CorrectionName");
      const std::string name =
          given && !given->empty() ? std::string(*given) : "Máscara " + std::to_string(counted + 1);
      std::vector<std::string> labels;
      std::vector<Json> components;
      for (const XmpNode* mask : crs_masks::items_of(*masks)) {
        auto component = crs_masks::parse_mask_components(*mask, group);
        if (!component) {
          labels.push_back(refused_label(*mask, component.error()));
          continue;
        }
        const Json& shape = (*component)["shape"];
        const auto kind = shape.is_object() ? shape.find("kind") : shape.end();
        const bool text_kind = shape.is_object() && kind != shape.end() && kind->is_string();
        const std::string k = text_kind ? kind->get<std::string>() : "?";
        if (text_kind && kept_kind(k)) {
          components.push_back(std::move(*component));
        } else {
          labels.push_back(mask_kind_label(k));
        }
      }
      if (!labels.empty()) {
        std::ranges::sort(labels);
        labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
        std::string joined;
        for (const std::string& l : labels) joined += (joined.empty() ? "" : " + ") + l;
        out.discarded.push_back({name, std::string(group), std::move(joined)});
        continue;
      }
      Json mask = Json::object();
      mask["id"] = out.mask_values.size() + 1;
      mask["name"] = name;
      mask["visible"] = true;
      mask["invert"] = false;
      mask["components"] = Json(std::move(components));
      mask["adjust"] = crs_masks::parse_local_adjustments(*correction);
      if (auto reason = over_mask_bound(mask, load, light)) {
        out.discarded.push_back({name, std::string(group), std::move(*reason)});
        continue;
      }
      for (std::string& n : crs_masks::unsupported_local_adjustments(*correction)) {
        out.unmapped_local.push_back(std::move(n));
      }
      out.mask_values.push_back(std::move(mask));
      out.applied.push_back({std::string(group), name});
    }
    if (over != 0) {
      out.discarded.push_back({over == 1 ? std::string("1 correção a mais") : std::to_string(over) + " correções a mais",
                               std::string(group),
                               "acima do limite de " + std::to_string(MAX_LOCAL_CORRECTIONS) +
                                   " correções locais por preset"});
    }
  }
  std::ranges::sort(out.unmapped_local);
  out.unmapped_local.erase(std::unique(out.unmapped_local.begin(), out.unmapped_local.end()), out.unmapped_local.end());
  return out;
}

bool reads_as_float(const crs::PropertyMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end() || it->second.empty()) return false;
  return crs::parse_float(base::text::trim(it->second.front())).has_value();
}

}  // namespace

std::expected<ImportedPreset, std::string> parse_crs_preset(std::string_view text, ImportedPreset::LightTaken takes_light) {
  auto parsed = sandrel_develop::embedded_xmp::settings_text(crs_masks::without_byte_order_marks(text));
  if (!parsed) return std::unexpected("XMP inválido: " + parsed.error().message());
  const crs::PropertyMap& map = parsed->properties;
  const crs::XmpTree& tree = parsed->tree;

  crs::PatchBuild build = crs::build_settings_patch(map, tree);
  Json patch = crs::read_look(std::move(build.patch), map);
  const auto profile = crs::map_profile_look(patch);
  CorrectionsOutcome corrections = corrections_pass(tree, light_counted(takes_light));

  // The import's own masks replace the patch's: the mapped masks do not count as settings here,
  // the corrections the pass applies do.
  const bool has_settings =
      (patch.is_object() && std::ranges::any_of(patch.items(), [](const auto& item) { return item.key() != "masks"; })) ||
      !corrections.mask_values.empty();
  if (!has_settings) {
    if (corrections.discarded.empty()) return std::unexpected(std::string("o arquivo não tem ajustes de revelação que o Norvel entenda"));
    std::string rows;
    for (const crs::DiscardedCorrection& row : corrections.discarded) {
      if (!rows.empty()) rows += "; ";
      rows += "“" + row.name + "” (" + row.reason + ")";
    }
    return std::unexpected("o preset só tem máscara(s) local(is) que o Dravik ainda não aplica: " + rows +
                           ". Nada a aplicar na foto");
  }

  Json cleaned = crs::clean_patch(patch);
  if (!corrections.mask_values.empty()) cleaned["masks"] = Json(corrections.mask_values);
  if (auto merged = DevelopSettings::merged_with(DevelopSettings::defaults(), cleaned); !merged) {
    return std::unexpected("ajustes inválidos: " + merged.error());
  }

  ImportedPreset out;
  const auto name_it = map.find("crs:Name");
  const std::string_view name =
      name_it == map.end() || name_it->second.empty() ? std::string_view() : base::text::trim(name_it->second.front());
  out.name = name.empty() ? "Preset" : std::string(name);
  out.report = crs::build_import_report(map, tree, patch, corrections, build.leftovers, build.read_keys, profile);
  out.preset = SettingsPreset{"dravik.preset", out.name, "", std::move(cleaned), {false, false}};
  out.takes_light = std::move(takes_light);
  out.incremental_white_balance =
      (reads_as_float(map, "crs:IncrementalTemperature") || reads_as_float(map, "crs:IncrementalTint")) &&
      !reads_as_float(map, "crs:Temperature");
  return out;
}

// ---- Settings at an intensity ----

namespace {

double clamp_intensity(float intensity) { return std::clamp(static_cast<double>(intensity), 0.0, 2.0); }

// Calls f on every shape object of the patch's masks.
template <class J, class F>
void each_shape(J& patch, F&& f) {
  if (!patch.is_object()) return;
  const auto masks = patch.find("masks");
  if (masks == patch.end() || !masks->is_array()) return;
  for (auto& mask : *masks) {
    if (!mask.is_object()) continue;
    const auto components = mask.find("components");
    if (components == mask.end() || !components->is_array()) continue;
    for (auto& component : *components) {
      if (!component.is_object()) continue;
      const auto shape = component.find("shape");
      if (shape == component.end() || !shape->is_object()) continue;
      f(*shape);
    }
  }
}

bool kind_is(const Json& shape, std::string_view kind) {
  const auto k = shape.find("kind");
  return k != shape.end() && k->is_string() && k->template get_ref<const std::string&>() == kind;
}

}  // namespace

DevelopSettings blend_with_white_balance(const SettingsPreset& record, const DevelopSettings& base, double t) {
  if (!(t > 0.0)) return base;
  const Json& patch = record.settings;
  const auto wb = patch.is_object() ? patch.find("wb") : patch.end();
  if (patch.is_object() && wb != patch.end() && wb->is_object() && (wb->contains("temp") || wb->contains("tint"))) {
    DevelopSettings ready = base;
    ready.wb.scale = WbModel::Legacy;
    if (!wb->contains("mode") && ready.wb.mode == WbMode::AsShot) {
      ready.wb.mode = WbMode::Custom;
      ready.wb.temp = 6500.0;
      ready.wb.tint = 0.0;
    }
    return sandrel_develop::blend_preset(record, ready, t);
  }
  return sandrel_develop::blend_preset(record, base, t);
}

DevelopSettings ImportedPreset::settings(float intensity) const {
  return blend_with_white_balance(preset, DevelopSettings::defaults(), clamp_intensity(intensity));
}

namespace {

// For each mask of the settings, why the render leaves it out on a photo of width / height
// `aspect` (the masks' work bound, in the words of the import report); none for a mask it draws,
// a hidden one or one without components.
std::vector<std::optional<std::string>> left_out_reasons(const DevelopSettings& s, double aspect,
                                                        const sandrel_pipeline::masks::LightTaken& light) {
  namespace masks = sandrel_pipeline::masks;
  std::vector<std::optional<std::string>> out(s.masks.size());
  const std::vector<masks::BoundChoice> choice = masks::bound_choice(s.masks, aspect, light);
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    const sandrel_develop::Mask& m = s.masks[i];
    if (!m.visible || m.components.empty() || choice[i].drawn) continue;
    out[i] = over_work_bound(choice[i].spent, choice[i].cost).value_or("acima do limite de trabalho das máscaras");
  }
  return out;
}

}  // namespace

DevelopSettings ImportedPreset::reshaped_for_aspect(float intensity, double aspect) const {
  bool radial = false;
  each_shape(preset.settings, [&](const Json& shape) { radial = radial || kind_is(shape, "radial"); });
  if (!radial || !(std::isfinite(aspect) && aspect > 0.0) || aspect == 1.5) return settings(intensity);
  SettingsPreset copy = preset;
  each_shape(copy.settings, [&](Json& shape) {
    if (!kind_is(shape, "radial")) return;
    auto write = [&](const char* key, double v) { shape[key] = std::isfinite(v) ? Json(v) : Json(nullptr); };
    const auto rx = shape.find("rx");
    if (rx != shape.end() && rx->is_number()) write("rx", rx->get<double>() * std::min(1.0, aspect));
    const auto ry = shape.find("ry");
    if (ry != shape.end() && ry->is_number()) {
      write("ry", ry->get<double>() / 0.6666666666666666 * (aspect >= 1.0 ? 1.0 / aspect : 1.0));
    }
  });
  return blend_with_white_balance(copy, DevelopSettings::defaults(), clamp_intensity(intensity));
}

DevelopSettings ImportedPreset::settings_for_aspect(float intensity, double aspect) const {
  DevelopSettings s = reshaped_for_aspect(intensity, aspect);
  // A mask the render leaves out on a photo of this shape is drawn nowhere: not by the light
  // pass, the lens blur, a view or either road of the render.
  const std::vector<bool> drawn = sandrel_pipeline::masks::masks_within_bound(s.masks, aspect, counted_light());
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    if (!drawn[i] && s.masks[i].visible) s.masks[i].components.clear();
  }
  return s;
}

ImportedPreset::LightTaken ImportedPreset::counted_light() const { return light_counted(takes_light); }

std::vector<LeftOutCorrection> ImportedPreset::left_out_at(double aspect) const {
  const DevelopSettings s = reshaped_for_aspect(1.0f, aspect);
  const std::vector<std::optional<std::string>> reasons = left_out_reasons(s, aspect, counted_light());
  std::vector<LeftOutCorrection> out;
  for (std::size_t i = 0; i < s.masks.size(); ++i) {
    if (reasons[i]) out.push_back({s.masks[i].name, *reasons[i]});
  }
  return out;
}

float ImportedPreset::clarity() const { return static_cast<float>(settings(1.0f).effects.clarity); }

// ---- Readers and copies ----

std::array<float, 8> ImportedPreset::light_values() const {
  const DevelopSettings s = settings(1.0f);
  return {static_cast<float>(s.light.exposure),   static_cast<float>(s.light.contrast),
          static_cast<float>(s.light.highlights), static_cast<float>(s.light.shadows),
          static_cast<float>(s.light.whites),     static_cast<float>(s.light.blacks),
          static_cast<float>(s.color.vibrance),   static_cast<float>(s.color.saturation)};
}

std::optional<std::pair<float, float>> ImportedPreset::white_balance_sliders() const {
  if (!incremental_white_balance) return std::nullopt;
  const DevelopSettings s = settings(1.0f);
  const auto& wb = s.wb;
  if (wb.mode != WbMode::Custom || wb.scale != WbModel::Legacy || !std::isfinite(wb.temp) || !(wb.temp > 0.0) ||
      !std::isfinite(wb.tint)) {
    return std::nullopt;
  }
  double temperature = std::clamp((1000000.0 / 6500.0 - 1000000.0 / wb.temp) / 0.8, -100.0, 100.0);
  if (std::fabs(temperature) < 0.000001) temperature = 0.0;
  const double tint = std::clamp(wb.tint, -150.0, 150.0);
  if (temperature == 0.0 && tint == 0.0) return std::nullopt;
  return std::pair{static_cast<float>(temperature), static_cast<float>(tint)};
}

std::optional<float> ImportedPreset::vignette_amount() const {
  const auto v = settings(1.0f).vignette;
  if (v.amount == 0.0 || !std::isfinite(v.amount) || v.midpoint != 50.0 || v.roundness != 0.0 || v.feather != 50.0 ||
      v.highlights != 0.0 || v.style != sandrel_develop::VignetteStyle::HighlightPriority) {
    return std::nullopt;
  }
  return static_cast<float>(v.amount);
}

bool ImportedPreset::people_mask() const {
  bool found = false;
  each_shape(preset.settings, [&](const Json& shape) { found = found || kind_is(shape, "people"); });
  return found;
}

ImportedPreset ImportedPreset::with_light(const std::array<std::optional<float>, 8>& values) const {
  ImportedPreset copy = clone();
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!values[i] || !std::isfinite(*values[i])) continue;
    const double v = std::clamp(static_cast<double>(*values[i]), -kToneLimits[i], kToneLimits[i]);
    crs::set_path(copy.preset.settings, kToneKeys[i], v);
  }
  return copy;
}

ImportedPreset ImportedPreset::with_clarity(float clarity) const {
  ImportedPreset copy = clone();
  if (std::isfinite(clarity)) {
    crs::set_path(copy.preset.settings, "effects.clarity", std::clamp(static_cast<double>(clarity), -100.0, 100.0));
  }
  return copy;
}

ImportedPreset ImportedPreset::without_vignette() const {
  ImportedPreset copy = clone();
  crs::set_path(copy.preset.settings, "vignette.amount", 0.0);
  return copy;
}

ImportedPreset ImportedPreset::without_white_balance() const {
  ImportedPreset copy = clone();
  if (copy.preset.settings.is_object()) copy.preset.settings.erase("wb");
  return copy;
}

}  // namespace presets::lib
