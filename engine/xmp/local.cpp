// The local corrections of a preset: extraction, sides, folding into the recipe, report lines.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/preset_norvel.h"
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace engine::xmp {
namespace {

// These are matched as plain text, so prefix, letter case and double quotes must agree exactly.
// kMaskMarker stops at the slash so that it fits every mask kind.
constexpr std::string_view kCorrectionMarker = "crs:What=\"Correction\"";
constexpr std::string_view kMaskMarker = "crs:What=\"Mask/";
constexpr std::string_view kImageMaskMarker = "crs:What=\"Mask/Image\"";
constexpr std::string_view kInactiveMarker = "crs:CorrectionActive=\"false\"";

// The last column turns the stored fraction into the displayed unit: an exposure of 0.3 times 4 is
// 1.2 EV.
constexpr LocalKey kLight[] = {
    {"LocalExposure2012", "exposição", 4},     {"LocalContrast2012", "contraste", 100},
    {"LocalClarity2012", "claridade", 100},    {"LocalDehaze", "desembaçar", 100},
    {"LocalShadows2012", "sombras", 100},      {"LocalHighlights2012", "realces", 100},
    {"LocalWhites2012", "brancos", 100},       {"LocalBlacks2012", "pretos", 100},
};
constexpr LocalKey kColour[] = {
    {"LocalTemperature", "temperatura", 100},  {"LocalTint", "matiz (tint)", 100},
    {"LocalSaturation", "saturação", 100},     {"LocalTexture", "textura", 100},
    {"LocalHue", "tonalidade", 100},           {"LocalSharpness", "nitidez", 100},
    {"LocalLuminanceNoise", "redução de ruído", 100}, {"LocalMoire", "moiré", 100},
    {"LocalDefringe", "franjas", 100},         {"LocalGrain", "granulação", 100},
};

bool holds(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// The pieces after each "<rdf:li" that carry a mask.
std::vector<std::string_view> components(std::string_view correction) {
  constexpr std::string_view kLi = "<rdf:li";
  std::vector<std::string_view> out;
  std::size_t at = correction.find(kLi);
  while (at != std::string_view::npos) {
    const std::size_t from = at + kLi.size();
    const std::size_t next = correction.find(kLi, from);
    const std::string_view piece =
        correction.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    // Drops list items without a mask. One such item is the opening tag of the following
    // correction, which falls at the end of this slice because slices start at the tag that holds
    // the marker.
    if (holds(piece, kMaskMarker)) out.push_back(piece);
    at = next;
  }
  return out;
}

float amount_of(std::string_view correction) {
  // A missing amount counts as 1, and a negative one becomes 0, which silences the whole
  // correction.
  return std::clamp(number(correction, "CorrectionAmount").value_or(1.0f), 0.0f, 2.0f);
}

std::string trimmed_value(std::string_view text, std::string_view key) {
  // An absent attribute and a blank one both give an empty string, so callers can't tell them
  // apart.
  const auto v = attr_value(text, key);
  return v ? std::string(text::trim(*v)) : std::string();
}

MaskSide flip(MaskSide s) {
  // Anything but Subject becomes Subject, so call this only once a side has been decided.
  return s == MaskSide::Subject ? MaskSide::Background : MaskSide::Subject;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

std::string correction_name(std::string_view correction, std::size_t index) {
  // index counts from 1; a correction with a missing or blank name in fourth place is called
  // "Máscara 4".
  std::string name = trimmed_value(correction, "CorrectionName");
  if (name.empty()) name = fmt::format("Máscara {}", index);
  return name;
}

}  // namespace

std::span<const LocalKey> light_keys() { return kLight; }
std::span<const LocalKey> colour_keys() { return kColour; }

CorrectionList parse_mask_group_corrections(std::string_view text) {
  constexpr std::string_view kOpen = "<crs:MaskGroupBasedCorrections>";
  constexpr std::string_view kClose = "</crs:MaskGroupBasedCorrections>";
  CorrectionList list;
  // Only the first group is read, and a group without its closing tag yields an empty list.
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return list;
  const std::size_t close = text.find(kClose, open + kOpen.size());
  if (close == std::string_view::npos) return list;
  const std::string_view group = text.substr(open, close - open);

  std::vector<std::size_t> starts;
  for (std::size_t at = group.find(kCorrectionMarker); at != std::string_view::npos;
       at = group.find(kCorrectionMarker, at + 1)) {
    // Steps back from the marker to the start of its tag, so attributes written before the marker
    // still belong to the correction.
    const std::size_t lt = group.rfind('<', at);
    if (lt == std::string_view::npos) continue;
    // Two markers inside one tag would otherwise start the same correction twice.
    if (!starts.empty() && starts.back() == lt) continue;
    starts.push_back(lt);
  }
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // A correction runs up to the start of the next one, which is how its masks, written after its
    // own tag, stay with it.
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : group.size();
    const std::string_view correction = group.substr(starts[i], end - starts[i]);
    // Skipped before the limit is tested, so inactive corrections neither take a place in the list
    // nor count as overflow.
    if (holds(correction, kInactiveMarker)) continue;
    if (list.corrections.size() < kMaxCorrections) {
      // The stored piece is a view into text, so text must outlive the list.
      list.corrections.push_back(correction);
    } else {
      ++list.overflow;
    }
  }
  return list;
}

MaskSide mask_side(std::string_view correction) {
  const std::vector<std::string_view> parts = components(correction);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view c = parts[i];
    // The first image mask with a known side decides; other components are passed over but still
    // count in i.
    if (!holds(c, kImageMaskMarker)) continue;
    const std::string sub = trimmed_value(c, "MaskSubType");
    MaskSide side;
    if (sub == "1") {
      side = MaskSide::Subject;
    } else if (sub == "0" && trimmed_value(c, "MaskSubCategoryID") == "22") {
      side = MaskSide::Background;
    } else {
      continue;
    }
    const auto inverted = attr_value(c, "MaskInverted");
    if (inverted && (*inverted == "1" || base::text::iequals_ascii(*inverted, "true"))) {
      side = flip(side);
    }
    // This flip comes on top of the inversion, so both together cancel out: an inverted subject
    // mask with blend mode 1 in second place is Subject again.
    if (i != 0 && trimmed_value(c, "MaskBlendMode") == "1") side = flip(side);
    return side;
  }
  return MaskSide::NotApplicable;
}

MaskSide correction_side(std::string_view correction) {
  for (const std::string_view c : components(correction)) {
    // Stricter than mask_side: a single gradient or brush beside an image mask makes the whole
    // correction not applicable. With no components at all, mask_side gives the same answer.
    if (!holds(c, kImageMaskMarker)) return MaskSide::NotApplicable;
  }
  return mask_side(correction);
}

void fold_local_corrections(std::string_view text, Recipe& recipe) {
  for (const std::string_view c : parse_mask_group_corrections(text).corrections) {
    const MaskSide side = correction_side(c);
    if (side == MaskSide::NotApplicable) continue;
    const float amount = amount_of(c);
    auto slider = [&](std::string_view key, float scale) {
      // The slider is clamped before the amount is applied, so the result can reach twice the
      // scale: a contrast of 2 with amount 2.5 gives 1 * 2 * 100 = 200.
      return std::clamp(number(c, key).value_or(0.0f), -1.0f, 1.0f) * amount * scale;
    };
    LocalLight l;
    l.exposure = slider("LocalExposure2012", 4);
    l.contrast = slider("LocalContrast2012", 100);
    l.highlights = slider("LocalHighlights2012", 100);
    l.shadows = slider("LocalShadows2012", 100);
    l.whites = slider("LocalWhites2012", 100);
    l.blacks = slider("LocalBlacks2012", 100);
    l.clarity = slider("LocalClarity2012", 100);
    l.dehaze = slider("LocalDehaze", 100);
    l.texture = slider("LocalTexture", 100);
    l.temperature = slider("LocalTemperature", 100);
    l.tint = slider("LocalTint", 100);
    l.saturation = slider("LocalSaturation", 100);
    if (side == MaskSide::Background) {
      // Replaces the whole struct, so the last correction of a side wins and sliders it leaves out
      // go back to 0 instead of keeping an earlier value.
      recipe.background_local = l;
      recipe.has_background_local = true;
    } else {
      recipe.subject_local = l;
      recipe.has_subject_local = true;
    }
  }
}

std::vector<std::string> local_labels(std::string_view correction,
                                      std::span<const LocalKey> table) {
  const float amount = amount_of(correction);
  std::vector<std::string> out;
  for (const LocalKey& row : table) {
    const float v = number(correction, row.key).value_or(0.0f) * row.scale * amount;
    // Hides values under half a percent of the scale, that is 0.02 EV or 0.5 on the 100 scale, so
    // nothing is listed as zero.
    if (std::fabs(v) < 0.005f * row.scale) continue;
    std::string num = row.key == "LocalExposure2012"
                          ? fmt::format("{:+.2f} EV", v)
                          : fmt::format("{:+d}", text::round_i32(v));
    out.push_back(fmt::format("{} {}", row.label, text::decimal_comma(std::move(num))));
  }
  return out;
}

std::vector<std::string> local_corrections_report(std::string_view text) {
  const CorrectionList list = parse_mask_group_corrections(text);
  std::vector<MaskSide> sides;
  // All sides are worked out first, because the status of one correction depends on those after
  // it.
  for (const std::string_view c : list.corrections) sides.push_back(correction_side(c));

  std::vector<std::string> lines;
  for (std::size_t i = 0; i < list.corrections.size(); ++i) {
    const std::string_view c = list.corrections[i];
    const std::string name = correction_name(c, i + 1);

    std::vector<std::string> kinds;
    for (const std::string_view part : components(c)) {
      std::string label = preset_norvel::mask_kind_label(part);
      // Merges only neighbours with the same label: background, gradient, gradient shows two
      // kinds, but gradient, background, gradient shows three.
      if (kinds.empty() || kinds.back() != label) kinds.push_back(std::move(label));
    }
    const std::string comps = kinds.empty() ? std::string("sem componentes") : join(kinds, " + ");

    const std::vector<std::string> light = local_labels(c, kLight);
    std::vector<std::string> colour = local_labels(c, kColour);
    {
      const float s = number(c, "LocalToningSaturation").value_or(0.0f) * 100.0f * amount_of(c);
      if (std::isfinite(s) && std::fabs(s) >= 0.5f) {
        // fmod keeps the sign, so a hue of -30 stays -30 here and becomes 330 on the next line.
        float h = std::fmod(number(c, "LocalToningHue").value_or(0.0f), 360.0f);
        if (h < 0) h += 360.0f;
        // Rounding can reach 360, as 359.7 does; the remainder turns that into 0.
        const long long hue = text::round_i32(h) % 360;
        colour.push_back(fmt::format("cor local (matiz {}°, saturação {})", hue, text::round_i32(s)));
      }
    }

    std::string status;
    // Tells whether the settings are listed at the end as lost. Both background branches clear it:
    // one has already listed them, the other names the mask that takes this one's place.
    bool lost_labels = true;
    if (sides[i] == MaskSide::Background) {
      // Finds the last background correction, the same one that fold_local_corrections keeps; the
      // two must agree or the report would name the wrong mask.
      std::size_t last = i;
      for (std::size_t j = i + 1; j < sides.size(); ++j) {
        if (sides[j] == MaskSide::Background) last = j;
      }
      if (last == i) {
        lost_labels = false;
        status = "aplicada no Fundo, de forma aproximada (bordas da foto = fundo)";
        if (!light.empty()) status += ": " + join(light, ", ");
        if (!colour.empty()) status += "; NÃO entram: " + join(colour, ", ");
      } else {
        lost_labels = false;
        status = fmt::format(
            "NÃO aplicada: o Dravik usa uma só máscara de cada lado e a “{}” fica no lugar dela",
            correction_name(list.corrections[last], last + 1));
      }
    } else if (sides[i] == MaskSide::Subject) {
      status =
          "NÃO aplicada: o Dravik ainda não recorta o Assunto da foto (aplicar pelo centro da foto "
          "ficava mais longe do Lightroom do que não aplicar)";
    } else {
      // correction_side has already said not applicable; mask_side tells a mixed correction, which
      // still has a side to name, from one without any.
      const MaskSide side = mask_side(c);
      if (side != MaskSide::NotApplicable) {
        status = fmt::format(
            "NÃO aplicada: máscara combinada com gradiente/pincel; o Dravik ainda não desenha o "
            "gradiente/pincel, e aplicar {} inteiro ficava mais longe do Lightroom do que não "
            "aplicar",
            side == MaskSide::Subject ? "no Assunto" : "no Fundo");
      } else {
        status = "NÃO aplicada: o Dravik ainda não desenha esta máscara";
      }
    }
    if (lost_labels && (!light.empty() || !colour.empty())) {
      std::vector<std::string> all = light;
      all.insert(all.end(), colour.begin(), colour.end());
      status += "; somem: " + join(all, ", ");
    }
    lines.push_back(fmt::format("Máscara “{}” ({}): {}", name, comps, status));
  }
  // The surplus gets one line after all the others, so lines up to there match the corrections by
  // index.
  if (list.overflow > 0) {
    lines.push_back(fmt::format(
        "{} correções de máscara a mais NÃO foram lidas (acima do limite de {} por preset)",
        list.overflow, kMaxCorrections));
  }
  return lines;
}

}  // namespace engine::xmp
