/*
 * Names a mask component by searching its raw text for the mask type, then, for an image mask, by
 * reading its subtype attributes; whatever it does not recognise gets a general label.
 */
#include "engine/preset_norvel.h"

#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

namespace engine::preset_norvel {

std::string mask_kind_label(std::string_view component) {
  auto holds = [&](std::string_view what) { return component.find(what) != std::string_view::npos; };
  if (!holds("crs:What=\"Mask/Image\"")) {
    if (holds("crs:What=\"Mask/CircularGradient\"")) return "gradiente radial";
    if (holds("crs:What=\"Mask/Gradient\"")) return "gradiente linear";
    if (holds("crs:What=\"Mask/Paint\"")) return "pincel";
    return "outra máscara";
  }
  const auto sub = xmp::attr_value(component, "MaskSubType");
  const std::string_view kind = sub ? text::trim(*sub) : std::string_view();
  if (kind == "1") return "Assunto";
  if (kind == "2") return "Céu";
  if (kind == "3") return "Pessoa";
  // Subtype 0 needs category 22 to be "Fundo"; another category, or none, falls through to the
  // general label.
  if (kind == "0") {
    const auto cat = xmp::attr_value(component, "MaskSubCategoryID");
    if (cat && text::trim(*cat) == "22") return "Fundo";
  }
  return "IA de outro tipo";
}

}  // namespace engine::preset_norvel
