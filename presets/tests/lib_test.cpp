// Importing a whole preset, and its settings at an intensity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "presets/lib.h"
#include "presets/tests/nodes.h"
#include "sandrel/pipeline/masks/cost.h"

namespace presets::lib {
namespace {

using J = Json;
using testing::correction;
using testing::group;
using testing::packet;

// The import report's reasons for a correction past the masks' work bound and past its light
// pass's share.
std::string over_work() {
  return fmt::format(" (com ela as máscaras dariam mais trabalho que {:g} máscaras do tamanho da foto inteira, o "
                     "limite por preset)",
                     sandrel_pipeline::masks::kMaskCostBound.work);
}
std::string over_light() {
  return fmt::format(" (com ela as correções de luz das máscaras dariam mais trabalho que {:g} máscaras do tamanho "
                     "da foto inteira, o limite por preset)",
                     sandrel_pipeline::masks::kMaskCostBound.light);
}

ImportedPreset imported(std::string_view attrs, std::string_view body = "") {
  auto r = parse_crs_preset(packet(attrs, body));
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : ImportedPreset{};
}

std::string refusal(std::string_view attrs, std::string_view body = "") {
  auto r = parse_crs_preset(packet(attrs, body));
  EXPECT_FALSE(r);
  return r ? std::string() : r.error();
}

TEST(PresetImport, RecordAndByteOrderMarks) {
  const std::string text = packet(R"(crs:Name="  Meu Look " crs:Exposure2012="0.5" crs:HasCrop="True" crs:CropLeft="0.1" crs:PerspectiveVertical="10")");
  const auto plain = parse_crs_preset(text);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->name, "Meu Look");
  EXPECT_EQ(plain->preset.id, "dravik.preset");
  EXPECT_EQ(plain->preset.name, "Meu Look");
  EXPECT_EQ(plain->preset.note, "");
  EXPECT_EQ(plain->preset.flags, (std::array<bool, 2>{false, false}));
  // Crop and perspective stay out of a batch's patch.
  EXPECT_EQ(plain->preset.settings, J::parse(R"({"light":{"exposure":0.5}})"));
  EXPECT_FALSE(plain->incremental_white_balance);
  const auto marked = parse_crs_preset("\xEF\xBB\xBF\xEF\xBB\xBF" + text);
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->preset, plain->preset);
  EXPECT_EQ(marked->report, plain->report);
  EXPECT_EQ(imported(R"(crs:Exposure2012="1")").name, "Preset");
  EXPECT_EQ(imported(R"(crs:Name="  " crs:Exposure2012="1")").name, "Preset");
}

TEST(PresetImport, Refusals) {
  EXPECT_EQ(refusal(R"(crs:Version="15" crs:Name="x")"), "o arquivo não tem ajustes de revelação que o Norvel entenda");
  EXPECT_EQ(refusal("", group("PaintBasedCorrections", {correction(R"(crs:LocalExposure2012="1")", {R"(crs:What="Mask/Paint" crs:Dabs="d 0.5 0.5")"})})),
            "o preset só tem máscara(s) local(is) que o Dravik ainda não aplica: “Máscara 1” (pincel). Nada a aplicar na foto");
  // A graduated filter alone is something to apply.
  const ImportedPreset gradient =
      imported("", group("GradientBasedCorrections", {correction(R"(crs:LocalHighlights2012="-0.6")", {R"(crs:What="Mask/Gradient")"})}));
  ASSERT_EQ(gradient.preset.settings["masks"].size(), 1u);
  EXPECT_EQ(gradient.preset.settings["masks"][0]["adjust"]["highlights"], -60.0);
  EXPECT_EQ(gradient.preset.settings.size(), 1u);
  const auto bad = parse_crs_preset("<x:xmpmeta><rdf:RDF");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("XMP inválido: XMP is not well-formed XML: ")) << bad.error();
}

TEST(PresetImport, MasksThatAreNeverDrawnAreNotCounted) {
  // Brushes are left out whole, a correction turned off is skipped and corrections past 32 are
  // not read: the preset imports as the same preset without them.
  const std::string globals = R"(crs:Exposure2012="+0.70" crs:Contrast2012="+20")";
  for (const testing::ManyMasks& c : testing::many_masks_never_drawn()) {
    SCOPED_TRACE(c.what);
    const ImportedPreset with = imported(globals, c.body);
    EXPECT_EQ(with.preset.settings, imported(globals, c.drawn).preset.settings);
  }
}

TEST(PresetImport, ACorrectionPastTheMaskBoundIsLeftOutAndReported) {
  using testing::radial_corrections;
  const std::string over_one = "101 componentes de máscara, acima do limite de 100 por correção";
  // One correction of too many components; the gradient after it and the global setting apply.
  const ImportedPreset one = imported(
      R"(crs:Exposure2012="0.1")", radial_corrections("MaskGroupBasedCorrections", 1, 101) +
                                       group("GradientBasedCorrections", {correction("", {R"(crs:What="Mask/Gradient")"})}));
  const J& masks = one.preset.settings["masks"];
  ASSERT_EQ(masks.size(), 1u);
  EXPECT_EQ(masks[0]["id"], 1);
  EXPECT_EQ(masks[0]["name"], "Máscara 2");
  EXPECT_EQ(masks[0]["components"][0]["shape"]["kind"], "linear");
  const auto row = std::ranges::find(one.report.ignorados, "MaskGroupBasedCorrections", &crs::ReportItem::campo);
  ASSERT_NE(row, one.report.ignorados.end());
  EXPECT_NE(row->nota.find("“Máscara 1” (" + over_one + ")"), std::string::npos) << row->nota;

  // Corrections of 91 small radials: besides their shares, each mask walks its rows' stretches
  // over its 91 components, so the work bound leaves out the corrections past what it takes, and
  // reports the first of them, long before the 1,000 components a preset may hold.
  const std::string colour = R"(crs:LocalSaturation="0.1")";
  const ImportedPreset many = imported("", radial_corrections("CircularGradientBasedCorrections", 11, 91, colour));
  const J& kept = many.preset.settings["masks"];
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 11u);
  // As many as the render's own choice draws of eleven such corrections.
  const auto each = sandrel_develop::Mask::deserialize_value(kept[0]);
  ASSERT_TRUE(each);
  const std::vector<bool> drawn =
      sandrel_pipeline::masks::masks_within_bound(std::vector<sandrel_develop::Mask>(11, *each), 1.5);
  EXPECT_EQ(kept.size(), static_cast<std::size_t>(std::ranges::count(drawn, true)));
  const std::size_t n = kept.size();
  EXPECT_EQ(kept[n - 1]["name"], "Máscara " + std::to_string(n));
  EXPECT_EQ(kept[n - 1]["components"].size(), 91u);
  const auto next = std::ranges::find(many.report.ignorados, "CircularGradientBasedCorrections", &crs::ReportItem::campo);
  ASSERT_NE(next, many.report.ignorados.end());
  EXPECT_NE(next->nota.find("“Máscara " + std::to_string(n + 1) + "”" + over_work()), std::string::npos)
      << next->nota;

  // With nothing else to apply, the preset is refused with what was left out.
  EXPECT_EQ(refusal("", radial_corrections("MaskGroupBasedCorrections", 1, 101)),
            "o preset só tem máscara(s) local(is) que o Dravik ainda não aplica: “Máscara 1” (" + over_one +
                "). Nada a aplicar na foto");
}

TEST(PresetImport, ACorrectionPastTheMasksWorkIsLeftOutAndReported) {
  // Radials whose ellipse holds the whole photo are nowhere constant: a correction of nine costs
  // nine photos' worth of mask work and its own sums pixel by pixel, so of five such corrections
  // the first ones fit, and a small one after them still does.
  const std::string whole = R"(<rdf:li crs:What="Mask/CircularGradient" crs:Top="-1" crs:Left="-1" crs:Bottom="2" )"
                            R"(crs:Right="2" crs:Feather="100" crs:Flipped="false"/>)";
  const std::string colour = R"(crs:LocalSaturation="0.2")";
  std::string body = "<crs:CircularGradientBasedCorrections><rdf:Seq>";
  for (int c = 0; c < 5; ++c) body += testing::correction_of(colour, std::vector<std::string>(9, whole));
  body += "</rdf:Seq></crs:CircularGradientBasedCorrections>";
  body += "<crs:PaintBasedCorrections><rdf:Seq>" +
          testing::correction_of(colour, {R"(<rdf:li crs:What="Mask/CircularGradient" crs:Top="0.4" crs:Left="0.4" )"
                                          R"(crs:Bottom="0.45" crs:Right="0.45" crs:Flipped="true"/>)"}) +
          "</rdf:Seq></crs:PaintBasedCorrections>";
  const ImportedPreset p = imported(R"(crs:Exposure2012="0.1")", body);
  const J& masks = p.preset.settings["masks"];
  ASSERT_GE(masks.size(), 2u);
  const auto nine = sandrel_pipeline::masks::mask_cost(masks[0], 1.5);
  ASSERT_TRUE(nine);
  const auto whole_fit = static_cast<std::size_t>(std::floor(sandrel_pipeline::masks::kMaskCostBound.work / nine->work));
  ASSERT_GE(whole_fit, 1u);
  ASSERT_LT(whole_fit, 5u);
  ASSERT_EQ(masks.size(), whole_fit + 1);
  EXPECT_EQ(masks[whole_fit - 1]["name"], "Máscara " + std::to_string(whole_fit));
  EXPECT_EQ(masks[whole_fit]["name"], "Máscara 6");
  const std::string over = over_work();
  const auto row = std::ranges::find(p.report.ignorados, "CircularGradientBasedCorrections", &crs::ReportItem::campo);
  ASSERT_NE(row, p.report.ignorados.end());
  EXPECT_NE(row->nota.find("“Máscara " + std::to_string(whole_fit + 1) + "”" + over), std::string::npos) << row->nota;
  EXPECT_NE(row->nota.find("“Máscara 5”" + over), std::string::npos) << row->nota;

  // A small radial weighing outside its ellipse has the whole photo as its box: moving whites, the
  // light pass works a gain at every pixel of the photo, so such corrections cost more than the
  // same moving exposure alone and fewer fit, while the same radial moving only colour still does.
  namespace cost = sandrel_pipeline::masks;
  const std::string whites = R"(crs:LocalExposure2012="0.1" crs:LocalWhites2012="0.2")";
  const ImportedPreset light =
      imported("", testing::radial_corrections("CircularGradientBasedCorrections", 12, 1, whites) +
                       testing::radial_corrections("MaskGroupBasedCorrections", 1, 1, colour));
  const ImportedPreset exposure = imported(
      "", testing::radial_corrections("CircularGradientBasedCorrections", 12, 1, R"(crs:LocalExposure2012="0.1")"));
  // The colour correction's group is read first: it is "Máscara 1", the radials follow.
  const J& lit = light.preset.settings["masks"];
  ASSERT_GE(lit.size(), 2u);
  EXPECT_EQ(lit[0]["name"], "Máscara 1");
  const auto first = cost::mask_cost(lit[0], 1.5, light.counted_light());
  const auto gain = cost::mask_cost(lit[1], 1.5, light.counted_light());
  ASSERT_TRUE(first && gain);
  EXPECT_GT(gain->work, cost::mask_cost(exposure.preset.settings["masks"][0], 1.5, exposure.counted_light())->work);
  // Whichever bound the gain's corrections reach first: the work, or its light pass's share.
  const auto by_work = static_cast<std::size_t>(std::floor((cost::kMaskCostBound.work - first->work) / gain->work));
  const auto by_light = static_cast<std::size_t>(std::floor((cost::kMaskCostBound.light - first->light) / gain->light));
  const std::size_t fit = std::min(by_work, by_light);
  ASSERT_LT(fit, 12u);
  EXPECT_LT(fit, exposure.preset.settings["masks"].size());
  ASSERT_EQ(lit.size(), fit + 1);
  EXPECT_EQ(lit[fit]["name"], "Máscara " + std::to_string(fit + 1));
  const auto second = std::ranges::find(light.report.ignorados, "CircularGradientBasedCorrections", &crs::ReportItem::campo);
  ASSERT_NE(second, light.report.ignorados.end());
  EXPECT_NE(second->nota.find("“Máscara " + std::to_string(fit + 2) + "”" + (by_light < by_work ? over_light() : over)),
            std::string::npos)
      << second->nota;
}

// Told what the light pass takes, the import counts the pass's work only for those values: a
// correction whose light the pass leaves to the develop (temperature and tint, positive whites
// here) costs what its mask costs there, so corrections the count of every value leaves out are
// kept. Every road then draws what the import kept: the light pass, the develop after it (whose
// copy no longer holds the light the pass took) and the render's own bound.
TEST(PresetImport, TheLightPassCountsOnlyTheValuesItTakes) {
  const ImportedPreset::LightTaken pass = [](std::size_t k, float v) { return k < 6 && !(k == 4 && v > 0.0f); };
  const std::vector<std::string> sliders{R"(crs:LocalTemperature="0.05" crs:LocalTint="-0.05")",
                                         R"(crs:LocalExposure2012="-0.3" crs:LocalWhites2012="0.2")"};
  for (const std::string& s : sliders) {
    SCOPED_TRACE(s);
    const std::string text =
        packet(R"(crs:Exposure2012="0.1")", testing::radial_corrections("CircularGradientBasedCorrections", 32, 1, s));
    const auto every = parse_crs_preset(text);
    const auto told = parse_crs_preset(text, pass);
    ASSERT_TRUE(every && told);
    const std::size_t kept = told->preset.settings["masks"].size();
    EXPECT_LT(every->preset.settings["masks"].size(), kept);
    EXPECT_TRUE(told->left_out_at(1.5).empty());
    const auto regions = told->apply_masks(60, 40, std::nullopt, std::nullopt, false, pass);
    const ImportedPreset& developed = regions ? regions->preset : *told;
    const DevelopSettings drawn = developed.settings_for_aspect(1.0f, 1.5);
    ASSERT_EQ(drawn.masks.size(), kept);
    EXPECT_EQ(sandrel_pipeline::masks::masks_within_bound(drawn.masks, 1.5), std::vector<bool>(kept, true));
  }
}

// Local light beside a layer holds more in the finish: the import keeps fewer subject corrections
// moving both than moving either alone, and the render's choice on the same photo draws every one
// it kept.
TEST(PresetImport, LightBesideALayerLeavesOutWhatTheRenderWould) {
  const std::string subject = R"(<rdf:li crs:What="Mask/Image" crs:MaskSubType="1"/>)";
  const auto kept = [&](std::string_view sliders) {
    std::string body = "<crs:MaskGroupBasedCorrections><rdf:Seq>";
    for (int c = 0; c < 8; ++c) body += testing::correction_of(sliders, {subject});
    // The temperature left to the finish, as the faithful render's light pass leaves it: what
    // the subject planes hold decides, not the pass's work.
    const auto p = parse_crs_preset(packet(R"(crs:Exposure2012="0.1")", body + "</rdf:Seq></crs:MaskGroupBasedCorrections>"),
                                    [](std::size_t k, float) { return k < 6; });
    EXPECT_TRUE(p && p->left_out_at(1.5).empty()) << sliders;
    return p ? p->preset.settings["masks"].size() : 0;
  };
  const std::size_t both = kept(R"(crs:LocalTemperature="0.1" crs:LocalClarity2012="0.3")");
  EXPECT_GE(both, 1u);
  EXPECT_LT(both, kept(R"(crs:LocalTemperature="0.1")"));
  EXPECT_LT(both, kept(R"(crs:LocalClarity2012="0.3")"));
}

TEST(PresetImport, CorrectionsPassLabelsAndLimit) {
  std::vector<std::string> items;
  // Graduated filters along the bottom edge, which weigh on little of the photo, so that 32 of them
  // stay within the masks' work bound.
  for (int i = 0; i < 40; ++i) {
    items.push_back(correction(R"(crs:LocalSaturation="0.25")", {R"(crs:What="Mask/Gradient" crs:FullY="1" crs:ZeroY="0.98")"}));
  }
  std::string many = "<crs:GradientBasedCorrections><rdf:Seq>";
  for (const auto& item : items) many += item;
  many += "</rdf:Seq></crs:GradientBasedCorrections>";
  many += group("CircularGradientBasedCorrections", {correction("", {R"(crs:What="Mask/CircularGradient")"})});
  const ImportedPreset p = imported(R"(crs:Exposure2012="0.1")", many);
  const J& masks = p.preset.settings["masks"];
  ASSERT_EQ(masks.size(), 32u);
  EXPECT_EQ(masks[31]["id"], 32);
  EXPECT_EQ(masks[0]["name"], "Máscara 1");
  EXPECT_EQ(masks[0], J::parse(R"({"id":1,"name":"Máscara 1","visible":true,"invert":false,
      "components":[{"op":"add","invert":false,"shape":{"kind":"linear","start":{"x":0.5,"y":1.0},"end":{"x":0.5,"y":0.98}}}],
      "adjust":{"saturation":25.0,"amount":100.0}})"));
  const auto& ignored = p.report.ignorados;
  auto row = [&](std::string_view campo) {
    const auto it = std::ranges::find(ignored, campo, &crs::ReportItem::campo);
    return it == ignored.end() ? std::string() : it->nota;
  };
  EXPECT_TRUE(row("GradientBasedCorrections").find("“8 correções a mais” (acima do limite de 32 correções locais por preset)") !=
              std::string::npos)
      << row("GradientBasedCorrections");
  EXPECT_TRUE(row("CircularGradientBasedCorrections").find("“1 correção a mais”") != std::string::npos);

  const std::string mixed =
      group("GradientBasedCorrections",
            {correction(R"(crs:CorrectionActive="0")", {R"(crs:What="Mask/Gradient")"}),
             correction(R"(crs:CorrectionName="Mista")", {R"(crs:What="Mask/Gradient")", R"(crs:What="Mask/Paint" crs:Dabs="d 1 1")"}),
             correction("", {R"(crs:What="Mask/Image" crs:MaskSubType="3" crs:MaskSubCategoryID="7")",
                             R"(crs:What="Mask/Image" crs:MaskSubType="3")", R"(crs:What="Mask/RangeMask" crs:Type="2")",
                             R"(crs:What="Mask/Image" crs:MaskSubType="0" crs:MaskSubCategoryID="22")"}),
             correction(R"(crs:CorrectionActive="TRUE")", {R"(crs:What="Mask/Image" crs:MaskSubType="9")"}),
             correction("", {})});
  const auto only_masks = parse_crs_preset(packet("", mixed));
  ASSERT_FALSE(only_masks);
  EXPECT_EQ(only_masks.error(),
            "o preset só tem máscara(s) local(is) que o Dravik ainda não aplica: “Mista” (pincel); “Máscara 2” "
            "(Pessoa (IA) + Pessoa: parte nº 7 (IA) + faixa de luminância); “Máscara 3” (IA (AI mask (9))). Nada a "
            "aplicar na foto");
}

TEST(PresetImport, IncrementalWhiteBalanceFlag) {
  struct Case {
    const char* attrs;
    bool flag;
  };
  for (const Case& c : {Case{R"(crs:IncrementalTemperature="10")", true}, Case{R"(crs:IncrementalTint=" 5 ")", true},
                        Case{R"(crs:IncrementalTemperature="10" crs:Temperature="5000")", false},
                        Case{R"(crs:IncrementalTemperature="10" crs:Temperature="warm")", true},
                        Case{R"(crs:Temperature="5000" crs:Exposure2012="1")", false}}) {
    EXPECT_EQ(imported(c.attrs).incremental_white_balance, c.flag) << c.attrs;
  }
}

TEST(PresetImport, ConcurrentImportsKeepTheirOwnReadKeys) {
  const std::string a = packet(R"(crs:Exposure2012="0.5" crs:Foo="1")");
  const std::string b = packet(R"(crs:Contrast2012="10" crs:Bar="2" crs:Vibrance="0")");
  const auto alone_a = parse_crs_preset(a);
  const auto alone_b = parse_crs_preset(b);
  ASSERT_TRUE(alone_a && alone_b);
  std::vector<std::thread> threads;
  std::array<bool, 4> same{};
  for (std::size_t i = 0; i < same.size(); ++i) {
    threads.emplace_back([&, i] {
      bool ok = true;
      for (int k = 0; k < 5; ++k) {
        const auto r = parse_crs_preset(i % 2 == 0 ? a : b);
        ok = ok && r && r->report == (i % 2 == 0 ? alone_a : alone_b)->report;
      }
      same[i] = ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, (std::array<bool, 4>{true, true, true, true}));
}

TEST(PresetImport, MaskKindLabels) {
  for (auto [kind, label] : {std::pair{"sky", "Céu (IA)"}, {"brush", "pincel"}, {"subject", "Assunto (IA)"},
                             {"background", "Fundo (IA)"}, {"depthRange", "faixa de profundidade"},
                             {"luminanceRange", "faixa de luminância"}, {"AI mask (0)", "Fundo (IA)"},
                             {"AI mask (7)", "IA (AI mask (7))"}, {"AI mask", "IA (AI mask)"}, {"?", "?"},
                             {"Object", "Object"}}) {
    EXPECT_EQ(mask_kind_label(kind), label) << kind;
  }
}

ImportedPreset with_patch(J patch) {
  ImportedPreset p;
  p.preset.settings = std::move(patch);
  return p;
}

TEST(PresetIntensity, ClampsAndBlends) {
  const ImportedPreset p = with_patch(J::parse(R"({"light":{"exposure":1.0},"color":{"vibrance":40.0}})"));
  const DevelopSettings defaults = DevelopSettings::defaults();
  for (float t : {0.0f, -1.0f, std::nanf("")}) EXPECT_EQ(p.settings(t), defaults) << t;
  const DevelopSettings one = p.settings(1.0f);
  EXPECT_EQ(one, *DevelopSettings::merged_with(defaults, p.preset.settings));
  EXPECT_EQ(p.settings(2.5f), p.settings(2.0f));
  EXPECT_DOUBLE_EQ(p.settings(0.5f).light.exposure, 0.5);
  EXPECT_FLOAT_EQ(with_patch(J::parse(R"({"effects":{"clarity":30.0}})")).clarity(), 30.0f);
}

TEST(PresetIntensity, WhiteBalanceBase) {
  const DevelopSettings loose = with_patch(J::parse(R"({"wb":{"temp":5000.0}})")).settings(0.5f);
  EXPECT_EQ(loose.wb.mode, sandrel_develop::WbMode::Custom);
  EXPECT_GT(loose.wb.temp, 5000.0);
  EXPECT_LT(loose.wb.temp, 6500.0);
  const DevelopSettings base = DevelopSettings::defaults();
  const SettingsPreset named{"dravik.preset", "", "", J::parse(R"({"wb":{"mode":"custom","temp":5000.0}})"), {}};
  EXPECT_EQ(blend_with_white_balance(named, base, 0.5), sandrel_develop::blend_preset(named, base, 0.5));
  EXPECT_EQ(blend_with_white_balance(named, base, 0.0), base);
}

TEST(PresetIntensity, RadialShapesFollowTheAspect) {
  const J patch = J::parse(R"({"light":{"exposure":0.5},"masks":[{"id":1,"name":"R","components":[
      {"op":"add","invert":false,"shape":{"kind":"radial","center":{"x":0.5,"y":0.5},"rx":0.2,"ry":0.3,"angle":0.0,"feather":50.0,"invert":false}}],
      "adjust":{"exposure":1.0}}]})");
  const ImportedPreset p = with_patch(patch);
  for (double b : {1.5, 0.0, -2.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) EXPECT_EQ(p.settings_for_aspect(1.0f, b), p.settings(1.0f)) << b;
  auto radii = [&](double b) {
    const DevelopSettings s = p.settings_for_aspect(1.0f, b);
    const auto& r = std::get<sandrel_develop::shape::Radial>(s.masks.at(0).components.at(0).shape);
    return std::pair{r.rx, r.ry};
  };
  EXPECT_DOUBLE_EQ(radii(1.0).first, 0.2);
  EXPECT_NEAR(radii(1.0).second, 0.45, 1e-12);
  EXPECT_NEAR(radii(0.5).first, 0.1, 1e-12);
  EXPECT_NEAR(radii(0.5).second, 0.45, 1e-12);
  EXPECT_DOUBLE_EQ(radii(2.0).first, 0.2);
  EXPECT_NEAR(radii(2.0).second, 0.225, 1e-12);
  EXPECT_EQ(p.preset.settings, patch);
  const ImportedPreset plain = with_patch(J::parse(R"({"light":{"exposure":0.5}})"));
  EXPECT_EQ(plain.settings_for_aspect(1.0f, 2.0), plain.settings(1.0f));
}

TEST(PresetIntensity, CorrectionsThePhotosShapeLeavesOutAreDrawnNowhere) {
  // Diagonal filters and two bands, the bands as tall as the import still keeps every correction
  // on a 3:2 photo (the bound's edge, found on the millionths the preset is written in): every one
  // is reported applied; a photo of another shape draws those the bound takes on it, the first
  // ones, and names the others with the bound they pass.
  const auto import_all = [](long long band) {
    auto r = parse_crs_preset(testing::filters_and_bands(band));
    EXPECT_TRUE(r);
    return r ? std::move(*r) : ImportedPreset{};
  };
  const auto count = [](const ImportedPreset& p) { return p.preset.settings["masks"].size(); };
  long long lo = 1, hi = 600000;
  const std::size_t all = count(import_all(lo));
  ASSERT_LT(count(import_all(hi)), all);
  while (hi - lo > 1) {
    const long long mid = (lo + hi) / 2;
    (count(import_all(mid)) == all ? lo : hi) = mid;
  }
  const ImportedPreset p = import_all(lo);
  ASSERT_EQ(count(p), all);
  namespace masks = sandrel_pipeline::masks;
  const auto bound_takes = [&](double aspect) {
    const std::vector<bool> d = masks::masks_within_bound(p.reshaped_for_aspect(1.0f, aspect).masks, aspect,
                                                          p.counted_light());
    return static_cast<std::size_t>(std::ranges::find(d, false) - d.begin());
  };
  EXPECT_EQ(bound_takes(1.5), all);
  EXPECT_LT(bound_takes(2.0 / 3.0), all);
  for (const double aspect : {1.5, 2.0 / 3.0, 1.0, 16.0 / 9.0}) {
    SCOPED_TRACE(aspect);
    const std::size_t drawn = bound_takes(aspect);
    const DevelopSettings s = p.settings_for_aspect(1.0f, aspect);
    ASSERT_EQ(s.masks.size(), all);
    for (std::size_t i = 0; i < all; ++i) EXPECT_EQ(s.masks[i].components.empty(), i >= drawn) << i;
    const std::vector<masks::BoundChoice> choice =
        masks::bound_choice(p.reshaped_for_aspect(1.0f, aspect).masks, aspect, p.counted_light());
    std::vector<LeftOutCorrection> want;
    for (std::size_t i = drawn; i < all; ++i) {
      const bool work = choice[i].spent.work + choice[i].cost.work > masks::kMaskCostBound.work;
      const std::string reason = (work ? over_work() : over_light());
      want.push_back({s.masks[i].name, reason.substr(2, reason.size() - 3)});
    }
    EXPECT_EQ(p.left_out_at(aspect), want);
    // The light pass takes a region for each drawn correction (each moves the light) and no other.
    const auto w = static_cast<std::uint64_t>(std::lround(60.0 * std::min(aspect, 1.0)));
    const auto h = static_cast<std::uint64_t>(std::lround(60.0 / std::max(aspect, 1.0)));
    const auto regions = p.apply_masks(w, h, std::nullopt, std::nullopt, false);
    ASSERT_TRUE(regions);
    EXPECT_EQ(regions->regions.size(), drawn);
  }
}

}  // namespace
}  // namespace presets::lib
