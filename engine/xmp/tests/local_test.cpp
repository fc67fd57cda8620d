/*
 * Checks the path from preset text to sides, folded recipe values, labels and report lines. The
 * helpers build small XMP fragments from the inside out: masks go into a correction, and
 * corrections into a group with its closing tag. Side and label tests pass a bare correction,
 * while folding, report and overflow tests need the full group, because the parser looks for its
 * tags. Expected numbers follow from slider times amount times scale.
 */
#include <string>

#include <gtest/gtest.h>

#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"

namespace engine::xmp {
namespace {

// One mask component as Lightroom writes it.
std::string image_mask(std::string_view sub_type, std::string_view extra = "") {
  // extra lands inside the same tag, so its attributes are found in the component's own piece.
  return "<rdf:li crs:What=\"Mask/Image\" crs:MaskSubType=\"" + std::string(sub_type) + "\" " +
         std::string(extra) + "/>";
}
std::string gradient() { return "<rdf:li crs:What=\"Mask/Gradient\"/>"; }
const std::string kBackground = image_mask("0", "crs:MaskSubCategoryID=\"22\"");

std::string correction(std::string_view attrs, std::string_view masks) {
  // attrs sit in the tag that holds the marker, ahead of the masks, as the parser's slicing
  // expects.
  return "<rdf:li><rdf:Description crs:What=\"Correction\" " + std::string(attrs) +
         "><crs:CorrectionMasks><rdf:Seq>" + std::string(masks) +
         "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
}

std::string group(const std::string& corrections) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" camera-raw-settings><rdf:Description>"
         "<crs:MaskGroupBasedCorrections><rdf:Seq>" +
         corrections + "</rdf:Seq></crs:MaskGroupBasedCorrections></rdf:Description></x:xmpmeta>";
}

TEST(LocalCorrections, SidesTable) {
  struct Case {
    std::string masks;
    MaskSide side;
  };
  // The cases cover subtype, category, inversion, blend mode and mixed components. In the pair of
  // subtypes 2 and 1, the first mask decides nothing but still makes the second one non-first, so
  // its blend mode flips Subject to Background.
  const Case cases[] = {
      {image_mask("1"), MaskSide::Subject},
      {image_mask("1", "crs:MaskInverted=\"true\""), MaskSide::Background},
      {kBackground, MaskSide::Background},
      {image_mask("0", "crs:MaskSubCategoryID=\"7\""), MaskSide::NotApplicable},
      {image_mask("2"), MaskSide::NotApplicable},
      {image_mask("3"), MaskSide::NotApplicable},
      {kBackground + image_mask("1", "crs:MaskBlendMode=\"1\""), MaskSide::Background},
      // The blend mode flips only a component that is not the first.
      {image_mask("2") + image_mask("1", "crs:MaskBlendMode=\"1\""), MaskSide::Background},
      {image_mask("1", "crs:MaskBlendMode=\"1\""), MaskSide::Subject},
      {kBackground + gradient(), MaskSide::NotApplicable},
      {"", MaskSide::NotApplicable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(correction_side(correction("", c.masks)), c.side) << c.masks;
  }
  // The same mixed masks are not applicable for correction_side above; mask_side still reports the
  // image mask's side, and the report relies on that difference.
  EXPECT_EQ(mask_side(correction("", kBackground + gradient())), MaskSide::Background);
}

TEST(LocalCorrections, FoldsLastOfEachSide) {
  // Two background corrections compete, and three corrections must leave the subject's exposure
  // alone or unset: one lacks the slider, one is inactive and one has a subtype without a side.
  const std::string text = group(
      correction("crs:LocalExposure2012=\"0.3\" crs:CorrectionAmount=\"0.5\"", kBackground) +
      correction("crs:LocalShadows2012=\"-0.35\" crs:LocalExposure2012=\"0.1\"", kBackground) +
      correction("crs:LocalContrast2012=\"2\" crs:CorrectionAmount=\"2.5\"", image_mask("1")) +
      correction("crs:LocalExposure2012=\"1\" crs:CorrectionActive=\"false\"", image_mask("1")) +
      correction("crs:LocalExposure2012=\"1\"", image_mask("2")));
  const Recipe r = parse_recipe(text);
  ASSERT_TRUE(r.has_background_local);
  // From the second background correction: 0.1 * 4 = 0.4. The first alone would give 0.3 * 4 * 0.5
  // = 0.6.
  EXPECT_FLOAT_EQ(r.background_local.exposure, 0.4f);
  EXPECT_FLOAT_EQ(r.background_local.shadows, -35);
  ASSERT_TRUE(r.has_subject_local);
  EXPECT_FLOAT_EQ(r.subject_local.contrast, 200);  // clamped to 1, amount clamped to 2
  EXPECT_EQ(r.subject_local.exposure, 0);
  // Four of five: the inactive one is left out, while subtype 2 is parsed although it is never
  // folded.
  EXPECT_EQ(parse_mask_group_corrections(text).corrections.size(), 4u);
  // An unclosed group holds nothing.
  EXPECT_FALSE(parse_recipe("<crs:MaskGroupBasedCorrections>" + correction("", image_mask("1")))
                   .has_subject_local);
}

TEST(LocalCorrections, Labels) {
  // 0.3 * 4 * 0.5 = 0.6, shown with a sign, two decimals and a comma.
  EXPECT_EQ(local_labels(correction("crs:LocalExposure2012=\"0.3\" crs:CorrectionAmount=\"0.5\"",
                                    ""),
                         light_keys()),
            std::vector<std::string>{"exposição +0,60 EV"});
  // 0.004 * 4 = 0.016 EV is below the 0.02 limit, so only the shadows remain.
  EXPECT_EQ(local_labels(correction("crs:LocalShadows2012=\"-0.35\" "
                                    "crs:LocalExposure2012=\"0.004\"",
                                    ""),
                         light_keys()),
            std::vector<std::string>{"sombras -35"});
  // The amount of -1 is clamped to 0, which takes every value under the limit.
  EXPECT_TRUE(local_labels(correction("crs:LocalShadows2012=\"-0.35\" crs:CorrectionAmount=\"-1\"",
                                      ""),
                           light_keys())
                  .empty());
}

TEST(LocalCorrections, Report) {
  // Six corrections reach each status in turn: no side, replaced background, applied background,
  // subject, mixed masks and no masks.
  const std::string text = group(
      correction("crs:CorrectionName=\"Céu\" crs:LocalExposure2012=\"0.1\" "
                 "crs:LocalToningHue=\"-30\" crs:LocalToningSaturation=\"0.2\"",
                 image_mask("2")) +
      correction("crs:LocalShadows2012=\"-0.35\"", kBackground) +
      correction("crs:CorrectionName=\"Fundo 2\" crs:LocalExposure2012=\"0.3\" "
                 "crs:CorrectionAmount=\"0.5\" crs:LocalSaturation=\"0.1\"",
                 kBackground) +
      correction("", image_mask("1")) + correction("crs:LocalContrast2012=\"0.2\"",
                                                   kBackground + gradient() + gradient()) +
      correction("", ""));
  // The first line shows hue -30 wrapped to 330, and the third shows saturation 0.1 * 100 * 0.5 =
  // 5. The fifth names its two gradients once, since neighbouring equal labels merge.
  const std::vector<std::string> expect = {
      "Máscara “Céu” (Céu): NÃO aplicada: o Dravik ainda não desenha esta máscara; somem: "
      "exposição +0,40 EV, cor local (matiz 330°, saturação 20)",
      "Máscara “Máscara 2” (Fundo): NÃO aplicada: o Dravik usa uma só máscara de cada lado e a "
      "“Fundo 2” fica no lugar dela",
      "Máscara “Fundo 2” (Fundo): aplicada no Fundo, de forma aproximada (bordas da foto = "
      "fundo): exposição +0,60 EV; NÃO entram: saturação +5",
      "Máscara “Máscara 4” (Assunto): NÃO aplicada: o Dravik ainda não recorta o Assunto da foto "
      "(aplicar pelo centro da foto ficava mais longe do Lightroom do que não aplicar)",
      "Máscara “Máscara 5” (Fundo + gradiente linear): NÃO aplicada: máscara combinada com "
      "gradiente/pincel; o Dravik ainda não desenha o gradiente/pincel, e aplicar no Fundo "
      "inteiro ficava mais longe do Lightroom do que não aplicar; somem: contraste +20",
      "Máscara “Máscara 6” (sem componentes): NÃO aplicada: o Dravik ainda não desenha esta "
      "máscara",
  };
  EXPECT_EQ(local_corrections_report(text), expect);
}

TEST(LocalCorrections, OverflowPastThirtyTwo) {
  std::string all;
  for (int i = 0; i < 40; ++i) all += correction("", image_mask("2"));
  // The inactive correction comes after the limit is already passed, so an overflow of 8 rather
  // than 9 proves that it is not counted.
  all += correction("crs:CorrectionActive=\"false\"", image_mask("2"));
  const std::string text = group(all);
  const CorrectionList list = parse_mask_group_corrections(text);
  EXPECT_EQ(list.corrections.size(), 32u);
  EXPECT_EQ(list.overflow, 8u);
  const auto lines = local_corrections_report(text);
  // 32 lines for the corrections that were kept, plus one for the surplus.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines.back(),
            "8 correções de máscara a mais NÃO foram lidas (acima do limite de 32 por preset)");
}

TEST(MaskKindLabel, Table) {
  // The subtype with spaces around it must still match, and a category other than 22, like a
  // missing subtype, must fall back to the general label.
  const std::pair<std::string, std::string> cases[] = {
      {" crs:What=\"Mask/CircularGradient\"/>", "gradiente radial"},
      {" crs:What=\"Mask/Gradient\"/>", "gradiente linear"},
      {" crs:What=\"Mask/Paint\"/>", "pincel"},
      {" crs:What=\"Mask/RangeMask\"/>", "outra máscara"},
      {" crs:What=\"Mask/Image\" crs:MaskSubType=\" 1 \"/>", "Assunto"},
      {" crs:What=\"Mask/Image\" crs:MaskSubType=\"2\"/>", "Céu"},
      {" crs:What=\"Mask/Image\" crs:MaskSubType=\"3\"/>", "Pessoa"},
      {" crs:What=\"Mask/Image\" crs:MaskSubType=\"0\" crs:MaskSubCategoryID=\"22\"/>", "Fundo"},
      {" crs:What=\"Mask/Image\" crs:MaskSubType=\"0\" crs:MaskSubCategoryID=\"2\"/>",
       "IA de outro tipo"},
      {" crs:What=\"Mask/Image\"/>", "IA de outro tipo"},
  };
  for (const auto& [text, label] : cases) {
    // The streamed text names the failing case, since all cases share this one check.
    EXPECT_EQ(preset_norvel::mask_kind_label(text), label) << text;
  }
}

}  // namespace
}  // namespace engine::xmp
