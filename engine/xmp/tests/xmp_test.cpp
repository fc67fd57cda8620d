/*
 * Checks how preset text becomes a Recipe, which texts the import gate takes, which setting names
 * count as known, and how Unicode white space is trimmed. Many reader cases pass a bare fragment
 * such as one attribute, because the reader finds settings by text search and needs no complete
 * packet. The gate cases do need its two markers, so small helpers wrap attributes and bodies in
 * markup that holds them. Tables drive the larger tests, so a new case is usually one more row.
 */
#include "engine/text_util.h"
#include "engine/xmp/xmp.h"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace engine::xmp {
namespace {

// Attributes land inside the Description tag and the body after it, so both written forms of a
// setting can be tested. The result holds adobe:ns:meta and camera-raw-settings, the two strings
// check_preset demands.
std::string preset(std::string_view attrs, std::string_view body = "") {
  return std::string(
             "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description "
             "xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" ") +
         std::string(attrs) + ">" + std::string(body) +
         "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// With nothing to read, each setting takes its fallback, and not all of those are 0. The source
// text is still kept, as a non-null pointer to an empty string.
TEST(XmpReader, EmptyTextGivesDefaults) {
  const Recipe r = parse_recipe("");
  EXPECT_EQ(r.exposure, 0);
  EXPECT_EQ(r.split_shadows, 25);
  EXPECT_EQ(r.split_midtones, 50);
  EXPECT_EQ(r.split_highlights, 75);
  EXPECT_EQ(r.grade_blending, 50);
  EXPECT_EQ(r.sharpen_radius, 1);
  EXPECT_EQ(r.sharpen_detail, 25);
  EXPECT_EQ(r.vignette_midpoint, 50);
  EXPECT_EQ(r.vignette_feather, 50);
  EXPECT_EQ(r.tone_curve, identity_curve());
  EXPECT_EQ(r.curve_blue, identity_curve());
  EXPECT_TRUE(r.name.empty());
  EXPECT_FALSE(r.auto_tone || r.hdr_edit || r.grayscale || r.has_subject_local);
  for (bool b : r.keys_present) EXPECT_FALSE(b);
  ASSERT_TRUE(r.xmp_text);
  EXPECT_TRUE(r.xmp_text->empty());
}

// The present flag is separate because a preset that writes 0 and one that writes nothing both
// read as 0.
struct ExposureCase {
  const char* text;
  float exposure;
  bool present;
};

TEST(XmpReader, ExposureForms) {
  // Space before the equals sign hides the attribute, the first of two equal names wins, and
  // LocalExposure2012 does not match because the name must follow crs: directly. An unreadable
  // Exposure2012 hands over to the older Exposure, so inf with 0.25 gives 0.25. 1e400 does not fit
  // a double and counts as absent, while 1e50 does fit and is held at 5.
  const ExposureCase cases[] = {
      {"crs:Exposure2012=\"+0.35\"", 0.35f, true},
      {"crs:Exposure2012='+0.35'", 0.35f, true},
      {"<crs:Exposure2012>  +0.35 \n</crs:Exposure2012>", 0.35f, true},
      {"crs:Exposure2012 = \"+0.35\"", 0, false},
      {"crs:Exposure=\"1\"", 1, true},
      {"crs:Exposure2012=\"0.5\" crs:Exposure2012=\"2\"", 0.5f, true},
      {"crs:LocalExposure2012=\"0.7\"", 0, false},
      {"crs:Exposure2012=\"inf\" crs:Exposure=\"0.25\"", 0.25f, true},
      {"crs:Exposure2012=\"nan\"", 0, false},
      {"crs:Exposure2012=\"1e400\"", 0, false},
      {"crs:Exposure2012=\"1,5\"", 0, false},
      {"crs:Exposure2012=\"\"", 0, false},
      {"crs:Exposure2012=\"16px\"", 0, false},
      {"crs:Exposure2012=\"25e-1\"", 2.5f, true},
      // Past the slider's ends a value is held at the end, even past single precision.
      {"crs:Exposure2012=\"50\"", 5, true},
      {"crs:Exposure2012=\"1e50\"", 5, true},
      {"crs:Exposure2012=\"-1e308\"", -5, true},
      {"crs:Exposure=\"-7\"", -5, true},
      {"crs:Exposure2012=\"0.5", 0, false},  // no closing quote, no other form
      {"<crs:Look><crs:Exposure2012>3</crs:Exposure2012></crs:Look>", 0, false},
  };
  for (const auto& c : cases) {
    const Recipe r = parse_recipe(c.text);
    EXPECT_FLOAT_EQ(r.exposure, c.exposure) << c.text;
    EXPECT_EQ(r.keys_present[0], c.present) << c.text;
  }
}

TEST(XmpReader, OlderProcessLight) {
  // Without any setting named with 2012 the older sliders take the current scale.
  const Recipe older = parse_recipe(preset(
      "crs:Exposure=\"0.5\" crs:Contrast=\"25\" crs:Shadows=\"30\" crs:Brightness=\"80\" crs:FillLight=\"20\" "
      "crs:HighlightRecovery=\"40\""));
  EXPECT_FLOAT_EQ(older.exposure, 0.5f);
  // The reader first copies 25 here from the Contrast alias; the older-process pass then
  // overwrites it with the converted value, 0. In the same way shadows below does not keep the 30
  // written under crs:Shadows.
  EXPECT_FLOAT_EQ(older.contrast, 0.0f);
  EXPECT_FLOAT_EQ(older.blacks, -100.0f);
  EXPECT_FLOAT_EQ(older.whites, 18.0f);
  EXPECT_FLOAT_EQ(older.shadows, 20.0f);
  EXPECT_FLOAT_EQ(older.highlights, -40.0f);
  // Contrast counts as present although its value came out as 0, since the flag records that the
  // text held the setting. The last two flags are vibrance and saturation, which this preset
  // lacks.
  EXPECT_EQ(older.keys_present, (std::array<bool, 8>{true, true, true, true, true, true, false, false}));
  EXPECT_EQ(parse_recipe(preset("crs:Shadows=\"5\"")).shadows, 0.0f);
  EXPECT_EQ(parse_recipe(preset("crs:Shadows=\"5\"")).blacks, 0.0f);
  // A current-process preset reads the same names as they stand.
  const Recipe current = parse_recipe(preset("crs:Shadows=\"30\" crs:Contrast=\"25\" crs:Whites2012=\"0\""));
  // Whites2012 at 0 is enough to mark the preset as current, because the name decides and not the
  // value. The aliases then keep their plain values.
  EXPECT_FLOAT_EQ(current.shadows, 30.0f);
  EXPECT_FLOAT_EQ(current.contrast, 25.0f);
}

TEST(XmpReader, NumberGrammar) {
  EXPECT_EQ(parse_number("+16"), 16.0f);
  EXPECT_EQ(parse_number(" .5 "), 0.5f);
  EXPECT_EQ(parse_number("5."), 5.0f);
  EXPECT_EQ(parse_number("\xC2\xA0" "2"), 2.0f);  // no-break space trimmed
  // Too small for a float is still a value, zero, whereas too large would be absent.
  EXPECT_EQ(parse_number("1e-60"), 0.0f);
  EXPECT_FALSE(parse_number("."));
  EXPECT_FALSE(parse_number("1e"));
  EXPECT_FALSE(parse_number("0x10"));
  EXPECT_FALSE(parse_number("Infinity"));
}

TEST(XmpReader, WhiteBalanceGradingAndFlags) {
  EXPECT_EQ(parse_recipe("crs:WhiteBalance=\"As Shot\" crs:Temperature=\"3000\"").temperature, 0);
  // Above 1000 the value is taken as kelvin: (3000 - 5500) / 45 = -55.5556.
  EXPECT_NEAR(parse_recipe("crs:Temperature=\"3000\"").temperature, -55.5556f, 1e-3);
  EXPECT_EQ(parse_recipe("crs:Temperature=\"50\"").temperature, 50);
  // (6400 - 5500) / 45 = 20, and for 12000 below the result 144.4 is held at 100.
  EXPECT_EQ(parse_recipe("crs:Temperature=\"6400\"").temperature, 20);
  EXPECT_EQ(parse_recipe("crs:Temperature=\"12000\"").temperature, 100);
  EXPECT_EQ(parse_recipe("crs:IncrementalTemperature=\"-120\"").temperature, -100);
  EXPECT_EQ(parse_recipe("crs:Tint=\"200\"").tint, 150);
  EXPECT_EQ(parse_recipe("crs:WhiteBalance=\"as shot\" crs:Tint=\"20\"").tint, 0);

  // A grading saturation of 0 does not count as grading, so both hue and saturation come from
  // split toning.
  const Recipe split = parse_recipe(
      "crs:ColorGradeShadowSat=\"0\" crs:SplitToningShadowSaturation=\"30\" "
      "crs:SplitToningShadowHue=\"200\"");
  EXPECT_EQ(split.grade_shadow_hue, 200);
  EXPECT_EQ(split.grade_shadow_sat, 30);
  const Recipe grade = parse_recipe(
      "crs:ColorGradeShadowSat=\"25\" crs:ColorGradeShadowHue=\"10\" "
      "crs:SplitToningShadowSaturation=\"30\" crs:SplitToningShadowHue=\"200\"");
  EXPECT_EQ(grade.grade_shadow_hue, 10);
  EXPECT_EQ(grade.grade_shadow_sat, 25);

  EXPECT_TRUE(parse_recipe("crs:AutoTone=\"True\"").auto_tone);
  // AutoTone takes the word true in any letter case, untrimmed, and nothing else; HDREditMode
  // below takes 1 as well.
  EXPECT_FALSE(parse_recipe("crs:AutoTone=\"1\"").auto_tone);
  EXPECT_FALSE(parse_recipe("crs:AutoTone=\" true\"").auto_tone);
  EXPECT_TRUE(parse_recipe("crs:HDREditMode=\"1\"").hdr_edit);
  EXPECT_TRUE(parse_recipe("crs:HDREditMode=\"TRUE\"").hdr_edit);
  EXPECT_FALSE(parse_recipe("crs:HDREditMode=\"yes\"").hdr_edit);
}

TEST(XmpReader, Curves) {
  auto curve = [](std::string items) {
    return parse_recipe("<crs:ToneCurvePV2012><rdf:Seq>" + items +
                        "</rdf:Seq></crs:ToneCurvePV2012>")
        .tone_curve;
  };
  EXPECT_EQ(curve("<rdf:li>10, 20</rdf:li>"), identity_curve());
  EXPECT_EQ(curve("<rdf:li>255, 0</rdf:li><rdf:li>0, 255</rdf:li>"),
            (std::vector<CurvePoint>{{0, 255}, {255, 0}}));
  // 300 and -5 are held to 255 and 0, and the item without a comma is skipped while the others
  // stay.
  EXPECT_EQ(curve("<rdf:li>0, 0</rdf:li><rdf:li>300, -5</rdf:li><rdf:li>5; 5</rdf:li>"),
            (std::vector<CurvePoint>{{0, 0}, {255, 0}}));
  // One point for each x, the first written; fewer than two x values is no curve.
  EXPECT_EQ(curve("<rdf:li>0, 0</rdf:li><rdf:li>128, 1</rdf:li><rdf:li>128, 2</rdf:li>"),
            (std::vector<CurvePoint>{{0, 0}, {128, 1}}));
  // 300 and 400 both become 255 before duplicates are dropped, so the first written of them, with
  // y 9, stays. Likewise 128 keeps y 2, although sorting moves its point behind 0.
  EXPECT_EQ(curve("<rdf:li>128, 2</rdf:li><rdf:li>0, 0</rdf:li><rdf:li>128, 1</rdf:li><rdf:li>300, 9</rdf:li>"
                  "<rdf:li>400, 7</rdf:li>"),
            (std::vector<CurvePoint>{{0, 0}, {128, 2}, {255, 9}}));
  EXPECT_EQ(curve("<rdf:li>128, 0</rdf:li><rdf:li>128, 255</rdf:li><rdf:li>128, 40</rdf:li>"), identity_curve());

  const auto strong = *named_curve("Strong Contrast");
  // An identity under the older key does not block the named curve, in contrast to one under the
  // newer key.
  const std::string old_identity =
      "<crs:ToneCurve><rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
      "</crs:ToneCurve>";
  EXPECT_EQ(parse_recipe(old_identity + "<crs:ToneCurveName2012>Strong Contrast"
                                        "</crs:ToneCurveName2012>")
                .tone_curve,
            strong);
  EXPECT_EQ(parse_recipe("crs:ToneCurveName2012=\"strong contrast\"").tone_curve,
            identity_curve());
  EXPECT_EQ(parse_recipe("crs:ToneCurveName=\"Strong Contrast\"").tone_curve, strong);
  // An explicit identity under the newer key is kept whatever the name says.
  EXPECT_EQ(parse_recipe("crs:ToneCurveName2012=\"Strong Contrast\"><crs:ToneCurvePV2012>"
                         "<rdf:Seq><rdf:li>0, 0</rdf:li><rdf:li>255, 255</rdf:li></rdf:Seq>"
                         "</crs:ToneCurvePV2012>")
                .tone_curve,
            identity_curve());
}

TEST(XmpReader, ValuesHeldInTheirSettingsRange) {
  struct Case {
    const char* attrs;
    float Recipe::*field;
    float want;
  };
  // The editor's catalogue gives the range, under a row's key, its older alias or a mixer key;
  // a key the catalogue does not hold keeps its value.
  const Case cases[] = {
      {"crs:Contrast2012=\"1e308\"", &Recipe::contrast, 100},
      {"crs:Clarity=\"-250\"", &Recipe::clarity, -100},
      {"crs:Sharpness=\"400\"", &Recipe::sharpness, 150},
      {"crs:SharpenRadius=\"0.1\"", &Recipe::sharpen_radius, 0.5f},
      {"crs:ColorGradeMidtoneHue=\"720\"", &Recipe::grade_midtone_hue, 360},
      {"crs:PostCropVignetteMidpoint=\"-3\"", &Recipe::vignette_midpoint, 0},
      {"crs:IncrementalTint=\"140\"", &Recipe::tint, 100},
      {"crs:Tint=\"140\"", &Recipe::tint, 140},
      {"crs:ParametricShadowSplit=\"500\"", &Recipe::split_shadows, 500},
      {"crs:HDRMaxValue=\"1e9\"", &Recipe::hdr_max, 1e9f},
      {"crs:Contrast2012=\"55\"", &Recipe::contrast, 55},
      {"crs:ColorGradeShadowSat=\"1e30\" crs:SplitToningShadowSaturation=\"30\"", &Recipe::grade_shadow_sat, 100},
      {"crs:ColorGradeBalance=\"-500\"", &Recipe::grade_balance, -100},
  };
  // The key matters as well as the field: 140 is held at 100 under IncrementalTint but stays 140
  // under Tint, whose limit in the reader is 150. A grading saturation of 1e30 is first held at
  // 100 and, being above 0, still beats the split value of 30.
  for (const Case& c : cases) EXPECT_FLOAT_EQ(parse_recipe(preset(c.attrs)).*c.field, c.want) << c.attrs;
  const Recipe mixer = parse_recipe(preset("crs:HueAdjustmentRed=\"-300\" crs:GrayMixerRed=\"300\""));
  EXPECT_EQ(mixer.hsl_hue[0], -100);
  EXPECT_EQ(mixer.gray_mix[0], 300);
}

TEST(XmpReader, StripBlocks) {
  // LensBlur closes itself and is cut through its slash and bracket; Look has a closing tag and
  // loses its content c as well.
  EXPECT_EQ(strip_blocks("a<crs:LensBlur crs:X=\"1\"/>b<crs:Look>c</crs:Look>d"), "abd");
  EXPECT_EQ(parse_recipe("<crs:LensBlur crs:Exposure2012=\"3\"/> crs:Exposure2012=\"1\"").exposure,
            1);
  // With neither a closing tag nor a self-closing end the block has no known extent, so the text
  // is left whole.
  EXPECT_EQ(strip_blocks("x<crs:Look crs:A=\"1\">y"), "x<crs:Look crs:A=\"1\">y");
}

TEST(XmpReader, NameAndMixer) {
  const Recipe r = parse_recipe(preset(
      "crs:SaturationAdjustmentAqua=\"+32\" crs:GrayMixerMagenta=\"-4\" crs:Name=\"attr\"",
      "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\"> Meu look </rdf:li></rdf:Alt>"
      "</crs:Name>"));
  EXPECT_EQ(r.name, "Meu look");
  // Mixer arrays follow the reader's colour order, so 4 is Aqua and, below, 7 is Magenta.
  EXPECT_EQ(r.hsl_saturation[4], 32);
  EXPECT_EQ(r.gray_mix[7], -4);
}

TEST(XmpReader, CloneSharesTextAndCache) {
  const Recipe a = parse_recipe(preset("crs:Exposure2012=\"1\""));
  // A clone owns its curves and name, so the edits below must not reach a. The source text and the
  // import cache are shared, which the pointer comparisons show.
  Recipe b = a.clone();
  b.tone_curve.push_back({1, 1});
  b.name = "outro";
  EXPECT_EQ(a.tone_curve, identity_curve());
  EXPECT_EQ(a.xmp_text.get(), b.xmp_text.get());
  EXPECT_EQ(a.import_cache.get(), b.import_cache.get());
  int made = 0;
  auto make = [&] {
    ++made;
    return std::shared_ptr<const void>(std::make_shared<int>(7));
  };
  const auto first = a.import_cache->get_or_fill(make);
  EXPECT_EQ(b.import_cache->get_or_fill(make), first);
  EXPECT_EQ(made, 1);
}

struct GateCase {
  std::string text;
  std::string fallback;
  std::string expect;  // name, or the refusal
  bool accepted;
};

TEST(PresetGate, Table) {
  const std::string big_refusal = "Esse arquivo é grande demais para ser um preset do Lightroom.";
  const std::string kind_refusal =
      "Esse arquivo não parece um preset exportado do Lightroom (.xmp). Exporte o preset em XMP e "
      "tente de novo.";
  auto named = [&](std::string name) {
    return preset("", "<crs:Name><rdf:Alt><rdf:li xml:lang=\"x-default\">" + name +
                          "</rdf:li></rdf:Alt></crs:Name>");
  };
  std::string exact = preset("");
  // Padding with trailing spaces brings the text to exactly the limit, which is still accepted;
  // one more byte in the next string is refused.
  exact.resize(1'000'000, ' ');
  std::string over = exact + " ";
  const std::string eighty(80, 'a');
  // Three spaces as a name trim to nothing, so Reserva is used. Control characters are removed
  // rather than turned into spaces, which joins Um, dois and fim. The fallback is cleaned too, so
  // one made of control characters leaves an empty name, and the preset is still accepted.
  const GateCase cases[] = {
      {preset("crs:Exposure2012=\"1\""), "Arquivo", "Arquivo", true},
      {exact, "f", "f", true},
      {over, "f", big_refusal, false},
      {"camera-raw-settings only", "f", kind_refusal, false},
      {"", "f", kind_refusal, false},
      {named("   "), "Reserva", "Reserva", true},
      {named("Um\tdois\nfim"), "x", "Umdoisfim", true},
      {named(eighty), "x", std::string(60, 'a'), true},
      {named("Pôr do sol à beira-mar, com céu alaranjado e muita saturação nas cores quentes!"),
       "x", "Pôr do sol à beira-mar, com céu alaranjado e muita saturação", true},
      {named(""), "\x01\x7f", "", true},
      {named("a\xC2\x85" "b"), "x", "ab", true},  // C1 control U+0085
      {named("a\xFF" "b"), "x", "a\xEF\xBF\xBD" "b", true},  // invalid byte shown as U+FFFD
  };
  for (const auto& c : cases) {
    const auto r = check_preset(c.text, c.fallback);
    // Must stop the test on a mismatch, since the branches below read the value or the error
    // without checking which is there.
    ASSERT_EQ(r.has_value(), c.accepted) << c.expect;
    if (c.accepted) {
      EXPECT_EQ(r->name, c.expect);
    } else {
      EXPECT_EQ(r.error(), c.expect);
    }
  }
  EXPECT_EQ(check_preset(preset("crs:Exposure2012=\"1\""), "x")->exposure, 1);
}

// A well-formed packet with `corrections` corrections of `components` radial components each in
// the given group.
std::string with_masks(std::string_view group, int corrections, int components, std::string_view extra = "") {
  // extra lands among the attributes of each correction's Description. The local exposure of 0.1
  // differs from the 0.2 that packet sets, so a mix-up between them would show.
  std::string body = "<crs:" + std::string(group) + "><rdf:Seq>";
  for (int c = 0; c < corrections; ++c) {
    body += "<rdf:li><rdf:Description crs:What=\"Correction\" crs:LocalExposure2012=\"0.1\" " + std::string(extra) +
            "><crs:CorrectionMasks><rdf:Seq>";
    for (int m = 0; m < components; ++m) {
      body += "<rdf:li crs:What=\"Mask/CircularGradient\" crs:Top=\"0.1\" crs:Left=\"0.2\" crs:Bottom=\"0.4\" "
              "crs:Right=\"0.5\"/>";
    }
    body += "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
  }
  body += "</rdf:Seq></crs:" + std::string(group) + ">";
  return body;
}

// The exposure of 0.2 sits on the outer Description, ahead of the body, and must come through
// whatever masks follow.
std::string packet(std::string_view body) {
  return "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
         "<rdf:Description rdf:about=\"\" xmlns:crs=\"http://ns.adobe.com/camera-raw-settings/1.0/\" "
         "crs:Exposure2012=\"0.2\">" +
         std::string(body) + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

TEST(PresetGate, CountsNoMasks) {
  // What a preset's masks cost is the engine's to bound where it draws them: the fast engine draws
  // none, and the faithful import leaves out a correction past its bound. The gate takes them all.
  std::string dabs;
  // Each dab is 12 characters, so 60,000 of them take 720,000 bytes and stay below the size limit.
  // The first number runs from 0.050 to 0.949 and starts again every 900 dabs.
  for (int i = 0; i < 60'000; ++i) dabs += fmt::format("d {:.3f} 0.5 ", (i % 900) / 1000.0 + 0.05);
  const std::string brush =
      "<crs:MaskGroupBasedCorrections><rdf:Seq><rdf:li><rdf:Description crs:What=\"Correction\" "
      "crs:LocalExposure2012=\"0.1\"><crs:CorrectionMasks><rdf:Seq><rdf:li crs:What=\"Mask/Paint\" crs:Dabs=\"" +
      dabs + "\"/></rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li></rdf:Seq></crs:MaskGroupBasedCorrections>";
  constexpr std::string_view kGroup = "MaskGroupBasedCorrections";
  struct Case {
    std::string body;
    const char* what;
  };
  const Case cases[] = {
      {with_masks(kGroup, 1, 101), "101 in one correction"},
      {with_masks(kGroup, 1, 8000), "8,000 in one correction"},
      {with_masks(kGroup, 5, 100) + with_masks("CircularGradientBasedCorrections", 6, 100), "1,100 over two groups"},
      {with_masks("PaintBasedCorrections", 1, 101), "an older group"},
      {with_masks(kGroup, 1, 101, "crs:CorrectionActive=\"false\""), "a correction turned off"},
      {brush, "one stroke of 60,000 dabs"},
  };
  for (const Case& c : cases) {
    const std::string text = packet(c.body);
    // A text past the size limit would be refused for that alone, so the size is checked first.
    ASSERT_LE(text.size(), 1'000'000u) << c.what;
    const auto r = check_preset(text, "x");
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_FLOAT_EQ(r->exposure, 0.2f) << c.what;
  }
}

TEST(PresetGate, KnownKeys) {
  for (const char* k : {"Exposure2012", "GrayMixerMagenta", "ToneCurvePV2012Red", "WhiteBalance",
                        "HueAdjustmentRed", "FillLight", "HighlightRecovery", "Brightness"}) {
    EXPECT_TRUE(known_crs_key(k)) << k;
  }
  // The key must be bare, in exact letter case and complete: GrayMixer lacks a colour, and Redder
  // is not one.
  for (const char* k : {"exposure2012", "crs:Exposure2012", "GrayMixer", "GrayMixerRedder",
                        "LocalExposure2012", "Name", "xGrayMixerRed"}) {
    EXPECT_FALSE(known_crs_key(k)) << k;
  }
}

}  // namespace
}  // namespace engine::xmp

namespace engine::text {
namespace {

TEST(TextTrim, UnicodeSpaces) {
  // The ideographic space and the no-break space take three and two bytes, so trimming must remove
  // whole sequences. The space between a and b stays.
  EXPECT_EQ(trim("\xE3\x80\x80 a b\xC2\xA0\t"), "a b");
  EXPECT_EQ(trim("\xE2\x80\xAF"), "");
  EXPECT_EQ(trim("café"), "café");
  EXPECT_EQ(trim("x\xE2\x80\x8B"), "x\xE2\x80\x8B");  // zero-width space is not white space
}

}  // namespace
}  // namespace engine::text
