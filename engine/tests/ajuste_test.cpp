/*
 * Checks how preset text is read into editor controls and how edits are written back into it. Most
 * tests wrap a few crs attributes in a small XMP packet, hand it to editor_controls or parse, and
 * compare values, exact attribute text or the exact Portuguese refusal. What the editor reads is
 * also held against xmp::parse_recipe and presets::crs::map_crs_settings, so a change to one
 * reader alone shows up here. Edits travel as a flat map from key to float, curve points included.
 */
#include "engine/ajuste.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/xmp/xmp.h"
#include "presets/crs.h"

namespace engine::ajuste {
namespace {

// The attributes land inside the Description start tag and the body just before its end tag. The
// layout counts: later tests search for text that starts at "<rdf:Description " or runs up to
// "</rdf:Description>".
std::string preset(std::string_view attrs, std::string_view body = "") {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF>\n  <rdf:Description rdf:about=\"\" " +
         std::string(attrs) + ">\n" + std::string(body) +
         "  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n";
}

// An accepted edit gives the marker "(aceito)" instead of an error, so a refusal that fails to
// come shows up as a plain text mismatch.
std::string refusal(std::string_view text, const Edits& edits) {
  const auto r = parse(text, edits);
  return r ? std::string("(aceito)") : r.error();
}

TEST(EditorPayload, ControlsInOrder) {
  // The preset uses the older key Exposure, yet the value must appear on the control whose key is
  // Exposure2012.
  const auto controls = editor_controls(preset("crs:Exposure=\"+1.00\" crs:HueAdjustmentRed=\"-150\""));
  ASSERT_EQ(controls.size(), 85u);
  EXPECT_EQ(controls[0].key, "Exposure2012");
  EXPECT_EQ(controls[0].value, 1.0f);
  EXPECT_TRUE(controls[0].active);
  EXPECT_EQ(controls[13].key, "Saturation");
  EXPECT_EQ(controls[14].key, "HueAdjustmentRed");
  EXPECT_EQ(controls[14].label, "Matiz · Vermelho");
  EXPECT_EQ(controls[14].group, "hsl");
  EXPECT_EQ(controls[14].color, 0);
  EXPECT_EQ(controls[14].value, -100);  // held at the range's end, as both engines read it
  // The fixed positions pin the order of the controls. One inserted near the front shifts the
  // rest, and the check of index 84, the last of the 85, catches that wherever it happens.
  EXPECT_EQ(controls[26].label, "Saturação · Água-marinha");
  EXPECT_EQ(controls[38].key, "SplitToningShadowHue");
  EXPECT_EQ(controls[84].key, "BlueSaturation");
  for (const auto& c : controls) {
    // Only six keys are checked for the flag: these four must carry it and the two further down
    // must not. The condition is one-way, so another control may have either value.
    const bool fiel = c.key == "GrainAmount" || c.key == "SharpenRadius" ||
                      c.key == "ColorGradeBlending" || c.key == "PostCropVignetteRoundness";
    if (fiel) {
      EXPECT_TRUE(c.fiel_only) << c.key;
    }
    if (c.key == "Exposure2012" || c.key == "Texture") {
      EXPECT_FALSE(c.fiel_only) << c.key;
    }
  }
  const auto clamped = editor_controls(preset("crs:Exposure2012=\"+7.00\""));
  EXPECT_EQ(clamped[0].value, 5);
  EXPECT_TRUE(clamped[0].active);
  EXPECT_EQ(known_keys().size(), 85u);
  // Empty text still yields a first curve, the straight line between its two end points.
  EXPECT_EQ(editor_curves("")[0].points, (std::vector<std::pair<float, float>>{{0, 0}, {255, 255}}));
}

// The editor shows a slider as both engines read it: the fast engine's recipe and the import's
// settings patch, over texts past single precision, signs and words that are no number.
TEST(EditorPayload, ShowsWhatBothEnginesRead) {
  struct Case {
    const char* key;
    const char* text;
    std::optional<float> read;  // none: absent, the control at its default
  };
  // Single precision ends near 3.4e38, so 3.5e38 and 1e308 fit only a double; they must still
  // count as numbers and be held at the range's end. 1e999 is past double as well and reads as
  // absent, like the words for infinity. A fraction is divided out (1/4 gives 0.25).
  const Case cases[] = {
      {"Exposure2012", "1e38", 5},        {"Exposure2012", "3.5e38", 5},    {"Exposure2012", "1e39", 5},
      {"Exposure2012", "1e308", 5},       {"Exposure2012", "-1e308", -5},   {"Exposure2012", "+1e39", 5},
      {"Exposure2012", "-3.5e38", -5},    {"Exposure2012", "1e999", {}},    {"Exposure2012", "inf", {}},
      {"Exposure2012", "-Infinity", {}},  {"Exposure2012", "+inf", {}},     {"Exposure2012", "nan", {}},
      {"Exposure2012", "+0.35", 0.35f},   {"Exposure2012", " -2.5 ", -2.5f}, {"Exposure2012", "1/4", 0.25f},
      {"Exposure2012", "++1", 1},         {"Exposure2012", "--1", {}},      {"Exposure2012", "+", {}},
      {"Contrast2012", "-1e39", -100},    {"Contrast2012", "+16", 16},      {"Exposure", "3.5e38", 5},
      {"HueAdjustmentRed", "-3.5e38", -100}, {"HueAdjustmentRed", "-150", -100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}={}", c.key, c.text));
    const std::string text = preset(fmt::format("crs:{}=\"{}\"", c.key, c.text));
    const std::string_view key = c.key;
    const bool hue = key.starts_with("Hue");
    const bool exposure = key.starts_with("Exposure");
    const auto controls = editor_controls(text);
    // The index follows the order pinned in the first test: 14 is the red hue, 0 exposure and 1
    // contrast. Matching on the start of the key covers Exposure and Exposure2012 alike.
    const EditorControl& control = controls[hue ? 14 : exposure ? 0 : 1];
    EXPECT_EQ(control.value, c.read.value_or(0));
    // A control is active only when the text was read and the result differs from zero; an
    // unreadable text shows 0 and stays inactive.
    EXPECT_EQ(control.active, c.read && *c.read != 0);

    const Recipe r = xmp::parse_recipe(text);
    EXPECT_EQ(hue ? r.hsl_hue[0] : exposure ? r.exposure : r.contrast, c.read.value_or(0));

    const presets::crs::PropertyMap map{{fmt::format("crs:{}", c.key), {c.text}}};
    const auto patch = presets::crs::map_crs_settings(map);
    const char* path = hue ? "/mixer/red/hue" : exposure ? "/light/exposure" : "/light/contrast";
    const auto at = nlohmann::json::json_pointer(path);
    // A text that is no number must leave the path out of the patch, not write a zero there. The
    // assertion ends the test on a mismatch, before the path is looked up.
    ASSERT_EQ(patch.contains(at), c.read.has_value());
    if (c.read) {
      // The patch holds doubles while the expected value is a float. Without narrowing, 0.35 as a
      // double would differ from 0.35f.
      EXPECT_EQ(static_cast<float>(patch[at].get<double>()), *c.read);
    }
  }
}

TEST(PresetEditor, ValueForms) {
  const std::string legacy = preset("crs:Exposure=\"+1.00\" crs:Vibrance='+10'");
  // The edit names Exposure2012 but the preset has only Exposure. The value must go into the
  // attribute already there, under its old name, with no second one added; the single quotes round
  // Vibrance are kept too.
  const auto edited = parse(legacy, {{"Exposure2012", 0.5f}, {"Vibrance", -3}});
  ASSERT_TRUE(edited.has_value());
  EXPECT_NE(edited->find("crs:Exposure=\"+0.50\""), std::string::npos);
  EXPECT_EQ(edited->find("Exposure2012"), std::string::npos);
  EXPECT_NE(edited->find("crs:Vibrance='-3'"), std::string::npos);

  struct Case {
    const char* key;
    float value;
    const char* written;
  };
  // Each key has its own form: exposure two decimals and a sign, SharpenRadius one decimal,
  // Sharpness and ColorGradeBlending no sign. Halves round away from zero, so -14.5 becomes -15.
  // 5.0005 is accepted and written as +5.00, whereas 5.01 is refused further down.
  const Case cases[] = {
      {"Exposure2012", 5.0005f, "crs:Exposure2012=\"+5.00\""},
      {"Exposure2012", 0.0f, "crs:Exposure2012=\"+0.00\""},
      {"Sharpness", 40.4f, "crs:Sharpness=\"40\""},
      {"Contrast2012", 0.4f, "crs:Contrast2012=\"+0\""},
      {"HueAdjustmentRed", -14.5f, "crs:HueAdjustmentRed=\"-15\""},
      {"SharpenRadius", 1.04f, "crs:SharpenRadius=\"+1.0\""},
      {"ColorGradeBlending", 49.5f, "crs:ColorGradeBlending=\"50\""},
  };
  for (const auto& c : cases) {
    const auto r = parse(preset(""), {{c.key, c.value}});
    ASSERT_TRUE(r.has_value()) << c.key;
    // A key the preset lacks is inserted as the first attribute, directly after the tag name.
    EXPECT_NE(r->find(std::string("<rdf:Description ") + c.written), std::string::npos) << *r;
  }
  EXPECT_EQ(refusal(preset(""), {{"Exposure2012", 5.01f}}),
            "O valor de Exposure2012 está fora da faixa.");
  EXPECT_EQ(refusal(preset(""), {{"Foo", 1}}), "Ajuste desconhecido: Foo.");
  EXPECT_EQ(refusal("<x/>", {{"Texture", 1}}),
            "Esse arquivo .xmp não tem o bloco de ajustes esperado.");
  // With no edits the text must come back byte for byte.
  EXPECT_EQ(*parse(preset("crs:Texture=\"3\""), {}), preset("crs:Texture=\"3\""));
  // The element form is replaced too.
  EXPECT_EQ(*set_value("<crs:Texture> 3 </crs:Texture>", "Texture", "+9"),
            "<crs:Texture>+9</crs:Texture>");
  EXPECT_FALSE(set_value("crs:Texture = \"3\"", "Texture", "+9"));
}

TEST(PresetEditor, Curves) {
  // Spreads the points over keys such as Curva.rgb.0.x and Curva.rgb.0.y. A negative n stands for
  // the real number of points; passing another value lets the announced count disagree with the
  // points supplied.
  auto curve = [](std::vector<std::pair<float, float>> pts, float n = -1) {
    Edits e;
    e["Curva.rgb.n"] = n < 0 ? static_cast<float>(pts.size()) : n;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      e["Curva.rgb." + std::to_string(i) + ".x"] = pts[i].first;
      e["Curva.rgb." + std::to_string(i) + ".y"] = pts[i].second;
    }
    return e;
  };
  const std::string text = preset("crs:ToneCurveName2012=\"Linear\"");
  const auto r = parse(text, curve({{0, 0}, {128, 140}, {255.4f, 255}}));
  ASSERT_TRUE(r.has_value());
  const std::string element =
      "<crs:ToneCurvePV2012>\n    <rdf:Seq>\n     <rdf:li>0, 0</rdf:li>\n     <rdf:li>128, "
      "140</rdf:li>\n     <rdf:li>255, 255</rdf:li>\n    </rdf:Seq>\n   </crs:ToneCurvePV2012>\n   "
      "</rdf:Description>";
  EXPECT_NE(r->find(element), std::string::npos) << *r;
  // Writing points also changes the curve's name, here from Linear to Custom.
  EXPECT_NE(r->find("crs:ToneCurveName2012=\"Custom\""), std::string::npos);
  EXPECT_EQ(xmp::parse_recipe(*r).tone_curve,
            (std::vector<CurvePoint>{{0, 0}, {128, 140}, {255, 255}}));
  // A second edit replaces the element instead of adding one.
  const auto again = parse(*r, curve({{0, 10}, {255, 250}}));
  ASSERT_TRUE(again.has_value());
  // The first and the last occurrence are at the same place, so there is no second element.
  EXPECT_EQ(again->find("<crs:ToneCurvePV2012>"), again->rfind("<crs:ToneCurvePV2012>"));

  // The count must be whole and within 2 to 16, so 2.5 is refused just as 17 is.
  EXPECT_EQ(refusal(text, curve({{0, 0}, {255, 255}}, 2.5f)), "A curva precisa de 2 a 16 pontos.");
  EXPECT_EQ(refusal(text, curve({{0, 0}, {255, 255}}, 17)), "A curva precisa de 2 a 16 pontos.");
  Edits missing = curve({{0, 0}, {100, 100}, {255, 255}});
  missing.erase("Curva.rgb.2.y");
  EXPECT_EQ(refusal(text, missing), "A curva está incompleta.");
  // Two points at x = 128 are refused: x has to rise strictly, not merely stay level.
  EXPECT_EQ(refusal(text, curve({{0, 0}, {128, 140}, {128, 200}})),
            "Os pontos da curva precisam estar em ordem, da esquerda para a direita.");
  // The range applies to the rounded value: 255.4 was accepted above as 255, but 255.6 becomes 256
  // and -0.6 becomes -1.
  EXPECT_EQ(refusal(text, curve({{0, 0}, {255.6f, 255}})),
            "Um ponto da curva está fora da faixa (0 a 255).");
  EXPECT_EQ(refusal(text, curve({{-0.6f, 0}, {255, 255}})),
            "Um ponto da curva está fora da faixa (0 a 255).");
  EXPECT_EQ(refusal("<x/>", curve({{0, 0}, {255, 255}})),
            "Esse arquivo .xmp não tem o bloco de ajustes esperado.");

  // Sixteen points have indices 0 to 15, so index 16 is an unknown key, as are an axis other than
  // x or y and the channel cmyk.
  for (const char* bad : {"Curva.rgb.16.x", "Curva.rgb.1.z", "Curva.cmyk.n"}) {
    Edits e = curve({{0, 0}, {255, 255}});
    e[bad] = 1;
    EXPECT_EQ(refusal(text, e), "Ajuste desconhecido: " + std::string(bad) + ".");
  }
  Edits plus = curve({{0, 0}, {255, 255}});
  plus["Curva.rgb.+3.y"] = 1;
  EXPECT_TRUE(parse(text, plus).has_value());
}

}  // namespace
}  // namespace engine::ajuste
