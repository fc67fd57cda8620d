// The preset field report for the faithful and the fast engine, the gates and the house-look note.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pipeline/pipeline.h"
#include "engine/preset_norvel.h"
#include "engine/xmp/xmp.h"
#include "presets/lib.h"
#include "presets/tests/nodes.h"

namespace engine::preset_norvel {
namespace {

using presets::testing::packet;

// `sub` becomes the MaskSubType value, while `extra` goes in as it stands, so a caller passes
// whole attributes with their quotes, as the background mask below does with its sub-category.
std::string report_image_mask(std::string_view sub, std::string_view extra = "") {
  return "<rdf:li crs:What=\"Mask/Image\" crs:MaskSubType=\"" + std::string(sub) + "\" " + std::string(extra) + "/>";
}
// The tests rely on this pair, sub type 0 with sub category 22, being read as the background mask.
// Sub type 2, used elsewhere in these tests, is named “Céu” in the notes.
const std::string kReportBackground = report_image_mask("0", "crs:MaskSubCategoryID=\"22\"");
const std::string kReportBrush = "<rdf:li crs:What=\"Mask/Paint\"/>";

// `attrs` land on the correction's own description and `masks` inside its mask sequence. `masks`
// may hold several `rdf:li` items joined end to end, and the correction is written as active.
std::string report_correction(std::string_view attrs, std::string_view masks) {
  return "<rdf:li><rdf:Description crs:What=\"Correction\" crs:CorrectionActive=\"true\" " + std::string(attrs) +
         "><crs:CorrectionMasks><rdf:Seq>" + std::string(masks) +
         "</rdf:Seq></crs:CorrectionMasks></rdf:Description></rdf:li>";
}

// `corrections` is one or more results of report_correction joined with +, so they share a single
// group element. The whole goes to packet as its second argument, the child elements, and not
// among the attributes.
std::string report_group(const std::string& corrections) {
  return "<crs:MaskGroupBasedCorrections><rdf:Seq>" + corrections + "</rdf:Seq></crs:MaskGroupBasedCorrections>";
}

// Gives the first item whose field name matches, or null when there is none. The pointer leads
// into the caller's list, so it holds only as long as the report that owns that list is neither
// replaced nor destroyed.
const FieldItem* find_item(const std::vector<FieldItem>& list, std::string_view campo) {
  for (const FieldItem& i : list)
    if (i.campo == campo) return &i;
  return nullptr;
}

// Compared whole with a note, so any change to the report's wording has to be made here too.
constexpr std::string_view kReportNotApplied = "o Dravik não aplica este campo";

TEST(FieldReport, FaithfulIsTheImportReportWithAutoToneApplied) {
  const std::string text = packet(
      "crs:Exposure2012=\"1\" crs:Temperature=\"5000\" crs:Tint=\"3\" crs:WhiteBalance=\"Custom\" "
      "crs:AutoTone=\"True\" crs:ToneMapStrength=\"12\" crs:Sharpness=\"0\"");
  const auto imported = presets::lib::parse_crs_preset(text);
  ASSERT_TRUE(imported) << imported.error();
  const auto r = field_report(text, true);
  ASSERT_TRUE(r) << r.error();
  const auto& want = imported->report;
  // AutoTone is the one field that changes lists: the import leaves it among the ignored, and the
  // faithful report appends it to the applied. That makes one more here and one fewer below, with
  // the rest of the applied fields in the import's order.
  ASSERT_EQ(r->aplicados.size(), want.aplicados.size() + 1);
  for (std::size_t i = 0; i < want.aplicados.size(); ++i) EXPECT_EQ(r->aplicados[i].campo, want.aplicados[i].campo);
  EXPECT_EQ(r->aplicados.back().campo, "AutoTone");
  EXPECT_TRUE(r->aplicados.back().nota.starts_with("o Dravik aplica o Automático dele em cada foto")) ;
  // The one is added on the left because the sizes are unsigned: taking it from an empty list on
  // the right would wrap round to a huge number.
  EXPECT_EQ(r->ignorados.size() + 1, want.ignorados.size());
  EXPECT_EQ(r->neutros.size(), want.neutros.size());
  EXPECT_EQ(r->avisos, want.avisos);
  const FieldItem* t = find_item(r->aplicados, "Temperature");
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->nota.find("Norvel"), std::string::npos);  // the faithful engine's own note
  // The heading's count has to agree with the list itself, AutoTone included.
  EXPECT_NE(r->texto.find("Aplicados (" + std::to_string(r->aplicados.size()) + "):\n"), std::string::npos);
  EXPECT_NE(r->texto.find("  - AutoTone (Tom automático) = True: o Dravik aplica o Automático"), std::string::npos);

  // The fast engine: white balance note, no Norvel in the notes, unknown keys not applied.
  const auto fast = field_report(text, false);
  ASSERT_TRUE(fast) << fast.error();
  t = find_item(fast->aplicados, "Temperature");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->nota, "num JPEG o resultado pode diferir do Lightroom");
  EXPECT_EQ(find_item(fast->aplicados, "Tint")->nota, "num JPEG o resultado pode diferir do Lightroom");
  EXPECT_EQ(fast->aplicados.back().campo, "AutoTone");
  const FieldItem* tone = find_item(fast->ignorados, "ToneMapStrength");
  ASSERT_NE(tone, nullptr);
  EXPECT_EQ(tone->nota, kReportNotApplied);
  // The fast report must not carry over the import's notes that speak of the faithful engine, so
  // every note in all three lists is searched, and below it the warnings are checked for that
  // engine's prefix.
  for (const auto* list : {&fast->aplicados, &fast->neutros, &fast->ignorados})
    for (const FieldItem& i : *list) EXPECT_EQ(i.nota.find("Norvel"), std::string::npos) << i.campo << ": " << i.nota;
  for (const std::string& w : fast->avisos) EXPECT_FALSE(w.starts_with("Norvel: ")) << w;
}

TEST(FieldReport, FastEngineSortsByGatesAndKnownKeys) {
  // Grain size without an amount has no effect; with one, the fast engine does not read it.
  auto r = field_report(packet("crs:GrainSize=\"30\""), false);
  ASSERT_TRUE(r) << r.error();
  const FieldItem* g = find_item(r->neutros, "GrainSize");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nota, "");
  // This replaces the report that `g` points into, so the item is looked up again before it is
  // used.
  r = field_report(packet("crs:GrainSize=\"30\" crs:GrainAmount=\"25\""), false);
  ASSERT_TRUE(r) << r.error();
  g = find_item(r->ignorados, "GrainSize");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->nota, kReportNotApplied);
  // An ignored field the fast engine reads: neutral at 0, applied otherwise (a non-number too).
  for (auto [value, neutral] : {std::pair{"0", true}, {"-0", true}, {"15", false}, {"abc", false}}) {
    const std::string text = packet(std::string("crs:HDRMaxValue=\"") + value + "\" crs:Exposure2012=\"1\"");
    const auto faithful = field_report(text, true);
    ASSERT_TRUE(faithful) << faithful.error();
    // The cases below hold only for a field the import ignores. Should the import apply it, the
    // skip leaves the whole test, not just this round of the loop.
    if (find_item(faithful->ignorados, "HDRMaxValue") == nullptr) GTEST_SKIP() << "the import applies HDRMaxValue";
    const auto fast = field_report(text, false);
    ASSERT_TRUE(fast) << fast.error();
    // "0" and "-0" must be found among the neutral fields, "15" and "abc" among the applied: text
    // that is not a number is not taken for zero.
    const FieldItem* item = find_item(neutral ? fast->neutros : fast->aplicados, "HDRMaxValue");
    ASSERT_NE(item, nullptr) << value << "\n" << fast->texto;
    EXPECT_EQ(item->nota, "") << value;
  }
}

TEST(FieldReport, ADroppedCurveIsNeutralOnBothEngines) {
  // Every point at one x leaves no curve: both engines draw the picture without it, and both
  // reports name it among the values read as neutral.
  const std::string text = packet(
      "crs:Exposure2012=\"0.2\"",
      "<crs:ToneCurvePV2012><rdf:Seq><rdf:li>128, 0</rdf:li><rdf:li>128, 64</rdf:li><rdf:li>128, 255</rdf:li>"
      "</rdf:Seq></crs:ToneCurvePV2012>");
  // The recipe has to fall back to the identity curve, which is what makes "neutral" a true
  // account of the drawing.
  EXPECT_EQ(xmp::parse_recipe(text).tone_curve, identity_curve());
  for (const bool faithful : {true, false}) {
    const auto r = field_report(text, faithful);
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(find_item(r->neutros, "ToneCurvePV2012"), nullptr) << faithful;
    EXPECT_EQ(find_item(r->aplicados, "ToneCurvePV2012"), nullptr) << faithful;
  }
}

// Two corrections share one group, and the second is a brush in both rounds. The group as a whole
// must land in a single list: applied when one of its masks is the background, ignored when none
// is.
TEST(FieldReport, TheMaskGroupIsListedOnce) {
  for (bool background : {true, false}) {
    const std::string text =
        packet("crs:Exposure2012=\"0.5\"",
               report_group(report_correction("crs:LocalExposure2012=\"0.4\"", background ? kReportBackground : report_image_mask("2")) +
                     report_correction("crs:LocalExposure2012=\"0.2\"", kReportBrush)));
    const auto r = field_report(text, false);
    ASSERT_TRUE(r) << r.error();
    std::size_t n = 0;
    for (const auto* list : {&r->aplicados, &r->neutros, &r->ignorados})
      n += std::count_if(list->begin(), list->end(),
                         [](const FieldItem& i) { return i.campo == "MaskGroupBasedCorrections"; });
    EXPECT_EQ(n, 1u) << r->texto;
    const FieldItem* applied = find_item(r->aplicados, "MaskGroupBasedCorrections");
    const FieldItem* ignored = find_item(r->ignorados, "MaskGroupBasedCorrections");
    if (background) {
      ASSERT_NE(applied, nullptr) << r->texto;
      EXPECT_TRUE(applied->nota.starts_with("o Dravik aplica só a luz da máscara de Fundo")) << applied->nota;
    } else {
      ASSERT_NE(ignored, nullptr) << r->texto;
      EXPECT_EQ(ignored->nota, kReportNotApplied);
    }
    // The fast engine's lines on each correction close the warnings.
    const auto lines = xmp::local_corrections_report(text);
    // Stops the test before the next line steps back from the end by more entries than the
    // warnings hold.
    ASSERT_GE(r->avisos.size(), lines.size());
    EXPECT_TRUE(std::equal(lines.begin(), lines.end(), r->avisos.end() - static_cast<std::ptrdiff_t>(lines.size())));
  }
}

TEST(FieldReport, Gates) {
  struct Case {
    std::string attrs;
    std::string_view key;
    bool off;
  };
  // Grain and vignette details are off when their amount is absent or zero, even written " -0 ",
  // but stay on for text such as "x". The lens profile works the other way: absent leaves its
  // scales on, and an explicit 0 turns them off. SDRBlend at 0 gates itself, while Exposure2012 at
  // 0 is not gated.
  const Case cases[] = {
      {"", "GrainSize", true},
      {"crs:GrainAmount=\"0\"", "GrainFrequency", true},
      {"crs:GrainAmount=\" -0 \"", "GrainSize", true},
      {"crs:GrainAmount=\"10\"", "GrainSize", false},
      {"crs:GrainAmount=\"x\"", "GrainSize", false},
      {"", "PostCropVignetteFeather", true},
      {"crs:PostCropVignetteAmount=\"-20\"", "PostCropVignetteFeather", false},
      {"", "LensProfileDistortionScale", false},
      {"crs:LensProfileEnable=\"0\"", "LensProfileVignettingScale", true},
      {"", "Glow", false},
      {"crs:SDRBlend=\"0\"", "SDRBlend", true},
      {"crs:ReshapeAmount=\"3\"", "ReshapeAmount", false},
      {"crs:Exposure2012=\"0\"", "Exposure2012", false},
  };
  for (const Case& c : cases) EXPECT_EQ(field_is_gated_off(packet(c.attrs), c.key), c.off) << c.attrs << " " << c.key;
  // A value inside a look block does not count.
  const std::string look = packet("", "<crs:Look><rdf:Description crs:GrainAmount=\"10\"/></crs:Look>");
  // The amount of 10 sits in the look's own description, so the preset still counts as having no
  // grain amount and GrainSize stays off.
  EXPECT_TRUE(field_is_gated_off(look, "GrainSize"));
}

// The entry shows the value itself, not its distance from the reference: 0 against 3 prints "+0".
// A difference of 0.0005 is too small to list, and a false last argument drops the entry even at 7
// against 0. Whole numbers print bare, others with two decimals and a comma.
TEST(FieldReport, DifferingValues) {
  std::vector<std::string> list;
  push_differing_value(list, "a", 12.5f, 0, true);
  push_differing_value(list, "b", -5, 0, true);
  push_differing_value(list, "c", 0, 3, true);
  push_differing_value(list, "d", 1.0005f, 1, true);
  push_differing_value(list, "e", 7, 0, false);
  push_differing_value(list, "f", 0.25f, 0, true);
  EXPECT_EQ(list, (std::vector<std::string>{"a +12,50", "b -5", "c +0", "f +0,25"}));
}

TEST(FieldReport, HouseLookNote) {
  Recipe house = Recipe::vireo();
  ASSERT_TRUE(house.matches_vireo());
  EXPECT_EQ(house_look_note(house), std::nullopt);
  // A change this small still counts as equal, so float noise does not bring up a note.
  house.red_hue += 0.0005f;
  EXPECT_EQ(house_look_note(house), std::nullopt);
  Recipe radius = Recipe::vireo();
  // With sharpening at 0 the radius has no effect, so it must not be reported as something left
  // out. Whether the zero itself brings a note is left open, hence the `if`.
  radius.sharpness = 0;
  radius.sharpen_radius += 1;
  const auto r = house_look_note(radius);
  if (r) {
    EXPECT_EQ(r->find("nitidez: raio"), std::string::npos) << *r;
  }

  Recipe masks = Recipe::vireo();
  masks.sharpness = Recipe::vireo().sharpness;
  // The masks are read from the preset's text, not from the recipe's numbers. The four corrections
  // are sky, brush, sky and background: the note must name sky once, then brush, and leave the
  // background out.
  masks.xmp_text = std::make_shared<const std::string>(packet(
      "", report_group(report_correction("", report_image_mask("2")) + report_correction("", kReportBrush) + report_correction("", report_image_mask("2")) +
                report_correction("", kReportBackground))));
  const auto note = house_look_note(masks);
  ASSERT_TRUE(note);
  EXPECT_TRUE(note->starts_with("Preset Vireo: os ajustes principais são os do Preset Vireo, então o Dravik usa o "
                                "acabamento oficial do Preset Vireo e NÃO aplica: "))
      << *note;
  EXPECT_TRUE(note->ends_with("máscara de Céu, máscara de pincel")) << *note;

  Recipe red = Recipe::vireo();
  red.red_hue = Recipe::vireo().red_hue + 12.5f;
  const auto red_note = house_look_note(red);
  ASSERT_TRUE(red_note);
  EXPECT_NE(red_note->find("calibração: matiz do vermelho "), std::string::npos);

  // Not the house look: no note, whatever differs.
  red.exposure = 1;
  red.auto_offsets[1] = 2;
  // This same recipe got a note just above for its red hue. With the exposure moved as well it no
  // longer passes for the house look, and the note goes.
  EXPECT_EQ(house_look_note(red), std::nullopt);
}

TEST(FieldReport, TheHouseLookTextGetsItsNoteFromBothEngines) {
  const std::string house(pipeline::house_look_xmp());
  for (bool faithful : {true, false}) {
    const auto r = field_report(house, faithful);
    ASSERT_TRUE(r) << r.error();
    // The house look's own text differs from itself in nothing, so neither engine may close its
    // warnings with the house look note. The empty test comes first because back() needs an
    // element; the message is built only on failure, when there is one.
    EXPECT_TRUE(r->avisos.empty() || !r->avisos.back().starts_with("Preset Vireo: ")) << r->avisos.back();
  }
  // XML cut short gives an error, not an empty report.
  EXPECT_FALSE(field_report("<x:xmpmeta", true));
  // Without the faithful switch the entry reports the fast engine.
  faithful_switch().store(false);
  const std::string text = packet("crs:Temperature=\"5000\" crs:WhiteBalance=\"Custom\"");
  const auto fast = report(text);
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_EQ(find_item(fast->aplicados, "Temperature")->nota, "num JPEG o resultado pode diferir do Lightroom");
  // report takes no engine argument and follows this shared switch, so it must be set before the
  // call. The same text then gets a different white balance note, and the switch stays on when the
  // test ends.
  faithful_switch().store(true);
  const auto faithful = report(text);
  ASSERT_TRUE(faithful) << faithful.error();
  EXPECT_NE(find_item(faithful->aplicados, "Temperature")->nota, "num JPEG o resultado pode diferir do Lightroom");
}

TEST(FieldReport, TheLogLineNamesWhatTheRenderingEngineLeavesOut) {
  const std::string text =
      packet("crs:Exposure2012=\"0.5\" crs:GrainAmount=\"25\" crs:VignetteAmount=\"-20\" crs:LensProfileEnable=\"1\"");
  faithful_switch().store(false);
  const auto fast = not_applied_line(text);
  // Turned back on before the first ASSERT, since a failed ASSERT returns at once and would leave
  // the fast engine selected for whatever runs next.
  faithful_switch().store(true);
  ASSERT_TRUE(fast);
  EXPECT_TRUE(fast->starts_with("preset do cliente: o motor rápido não aplica ")) << *fast;
  for (const char* name : {"GrainAmount", "VignetteAmount", "LensProfileEnable"})
    EXPECT_NE(fast->find(name), std::string::npos) << name << ": " << *fast;
  EXPECT_EQ(fast->find("Exposure2012"), std::string::npos) << *fast;
  // Nothing left out is a success holding an empty string, which differs from the failure the next
  // line expects for text that cannot be parsed.
  EXPECT_EQ(not_applied_line(packet("crs:Exposure2012=\"0.5\"")), std::string());
  EXPECT_FALSE(not_applied_line("<x:xmpmeta"));
}

}  // namespace
}  // namespace engine::preset_norvel
