// The import report: groups, value texts, the probes and the text form.
#include <gtest/gtest.h>

#include "presets/crs.h"
#include "presets/lib.h"
#include "presets/tests/nodes.h"

namespace presets::crs {
namespace {

using testing::correction;
using testing::group;
using testing::packet;

// Each row gives a property name and the heading the report files it under, written in the
// report's own language. Names that belong nowhere, the empty one included, are expected under
// "Outro" rather than failing.
TEST(ImportReport, GroupsOfNames) {
  struct Case {
    const char* name;
    const char* group;
  };
  // Many rows are near misses of another row, to pin where a match ends. LensBlur has its own
  // group but LensBlurAmount falls to "Outro", and so do AutoToneX and Shadow. SaturationX still
  // counts as "Cor", while SaturationAdjustmentRed goes to the HSL group, so the longer beginning
  // has to win over the shorter.
  const Case cases[] = {
      {"ShadowTint", "Calibração"},
      {"SaturationAdjustmentRed", "HSL / mistura de cores"},
      {"SaturationX", "Cor"},
      {"AutoTone", "Tom automático"},
      {"AutoToneX", "Outro"},
      {"LensBlur", "Desfoque de lente"},
      {"LensBlurAmount", "Outro"},
      {"Shadow", "Outro"},
      {"Shadows2012", "Luz"},
      {"LookTable", "Perfil"},
      {"IncrementalTemperature", "Balanço de branco"},
      {"HDRMaxValue", "HDR"},
      {"PointColors", "Cor pontual"},
      {"ShowInPresets", "Organização no Lightroom"},
      {"RetouchInfo", "Remoção de manchas"},
      {"MaskGroupBasedCorrections", "Máscaras locais"},
      {"CropLeft", "Corte"},
      {"", "Outro"},
  };
  // Streaming the name tells which row failed, since all rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(group_of_key(c.name), c.group) << c.name;
  // Notes are compared whole, so any change of wording has to be made here too.
  EXPECT_EQ(note_for_unread_key("CameraProfile"),
            "o nome do perfil do Lightroom não traz os dados de cor; o Norvel mantém o perfil de partida dele (as cores "
            "podem diferir do Lightroom); a peça faz o mesmo");
  // One extra letter makes the name unknown, and the general note takes the place of the profile's
  // own.
  EXPECT_EQ(note_for_unread_key("CameraProfileX"), "não existe no Norvel; ignorado");
  // WholePresetText expects this same sentence after "HDRMaxValue (HDR) = 2: ", so the two change
  // together.
  EXPECT_EQ(note_for_unread_key("HDRMaxValue"), "o Norvel não lê o teto do HDR; usa o padrão dele (3,0 EV); a peça faz o mesmo");
}

TEST(ImportReport, ValueTexts) {
  // The map is written by hand: a key is the full path of a property, with nested fields joined by
  // slashes, and its value is the list of texts found there. A struct such as crs:Look holds no
  // text itself.
  const PropertyMap map{{"crs:Look", {}},
                        {"crs:Look/crs:Name", {"Adobe Color"}},
                        {"crs:Look/crs:Parameters/crs:X", {"1", "2"}},
                        {"crs:ToneCurvePV2012", {"0, 0", "255, 255"}},
                        {"crs:ToneCurvePV2012Red", {"0, 0"}},
                        {"crs:Long", {std::string(161, 'a')}},
                        {"crs:Exact", {std::string(160, 'a')}},
                        {"crs:Accents", {[] {
                           // "é" takes two bytes in UTF-8, so this value has 160 characters but
                           // 320 bytes, which tells a limit counted in characters from one counted
                           // in bytes.
                           std::string s;
                           for (int i = 0; i < 160; ++i) s += "é";
                           return s;
                         }()}}};
  // The struct's own empty text comes first, hence the leading comma. Its fields follow with crs:
  // removed from every path step, and the two values of X are joined by a semicolon.
  EXPECT_EQ(value_text(map, "crs:Look"), ", Name=Adobe Color, Parameters/X=1; 2");
  // ToneCurvePV2012Red begins with the same letters but is no field of this property, so its
  // points must stay out of the text.
  EXPECT_EQ(value_text(map, "crs:ToneCurvePV2012"), "0, 0; 255, 255");
  // The limit is 160 characters: the 161st is cut and an ellipsis put in its place, while the
  // value of exactly 160 below stays whole.
  EXPECT_EQ(value_text(map, "crs:Long"), std::string(160, 'a') + "…");
  EXPECT_EQ(value_text(map, "crs:Exact"), std::string(160, 'a'));
  // All 320 bytes are kept and no ellipsis is added, which would make the size larger.
  EXPECT_EQ(value_text(map, "crs:Accents").size(), 320u);
  EXPECT_EQ(value_text(map, "crs:Missing"), "");
  // Surrounding spaces and letter case don't matter, and "1" counts as on. Another word, or a
  // property present with no value, reads as off.
  EXPECT_TRUE(flag_is_on(PropertyMap{{"crs:AutoTone", {" TRUE "}}}, "AutoTone"));
  EXPECT_TRUE(flag_is_on(PropertyMap{{"crs:AutoTone", {"1"}}}, "AutoTone"));
  EXPECT_FALSE(flag_is_on(PropertyMap{{"crs:AutoTone", {"yes"}}}, "AutoTone"));
  EXPECT_FALSE(flag_is_on(PropertyMap{{"crs:AutoTone", {}}}, "AutoTone"));
}

TEST(ImportReport, EmptyReportText) {
  const ImportReport empty = build_import_report({}, {}, Json::object(), {}, {}, {}, std::nullopt);
  EXPECT_EQ(empty, ImportReport{});
  // The three headings appear even with a count of zero, and the neutral line keeps the space
  // after its colon. The "Avisos" heading is left out when there is nothing to warn about.
  EXPECT_EQ(empty.to_text(), "Aplicados (0):\nIgnorados (0):\nLidos com valor neutro, sem efeito (0): \n");
}

// Runs one packet through the parser and compares the entire text, so the order of items, the
// counts and the punctuation are all part of the check.
TEST(ImportReport, WholePresetText) {
  // The gradient and the radial are applied and the brush is dropped, so this one property is
  // listed twice: 2 of 3 under applied and 1 of 3 under ignored. Of the two retouch items the
  // second has no mask, giving "1 de 2" and a separate "mancha" line.
  const std::string body =
      group("GradientBasedCorrections",
            {correction(R"(crs:CorrectionName="Topo" crs:LocalExposure2012="0.5")", {R"(crs:What="Mask/Gradient")"}),
             correction(R"(crs:CorrectionName="Sol")", {R"(crs:What="Mask/CircularGradient")"}),
             correction(R"(crs:CorrectionName="Pincel")", {R"(crs:What="Mask/Paint" crs:Dabs="d 0.5 0.5")"})}) +
      "<crs:RetouchAreas><rdf:Seq><rdf:li><rdf:Description crs:SpotType=\"heal\"><crs:Masks><rdf:Seq>"
      "<rdf:li crs:What=\"Mask/Ellipse\" crs:X=\"0.5\" crs:Y=\"0.5\" crs:SizeX=\"0.02\"/></rdf:Seq></crs:Masks>"
      "</rdf:Description></rdf:li><rdf:li crs:SpotType=\"heal\"/></rdf:Seq></crs:RetouchAreas>"
      "<crs:Look><rdf:Description crs:Name=\"Adobe Vivid\" crs:Amount=\"0.5\"/></crs:Look>";
  // The space ending each raw string but the last separates two attributes once the strings are
  // joined. Version, Name and HasCrop are expected to leave no line in the report, and
  // EnableCalibration leaves just a warning.
  const auto imported = lib::parse_crs_preset(packet(
      R"(crs:Version="15.4" crs:Name="Teste" crs:Exposure2012="0" crs:Contrast2012="+25" crs:WhiteBalance="Custom" )"
      R"(crs:Temperature="5000" crs:Tint="10" crs:HasCrop="True" crs:CropLeft="0.1" crs:HDREditMode="1" )"
      R"(crs:HDRMaxValue="2" crs:AutoTone="True" crs:EnableCalibration="False" crs:LensBlur="x" )"
      R"(crs:IncrementalTemperature="20")",
      body));
  // The assertion ends the test on a failed parse, before the result is dereferenced below. The
  // error is read just in that case.
  ASSERT_TRUE(imported) << imported.error();
  const std::string text = imported->report.to_text();
  EXPECT_EQ(text,
            "Aplicados (6):\n"
            "  - Contrast2012 (Luz) = +25\n"
            "  - GradientBasedCorrections (Máscaras locais) = 3 item(ns): 2 de 3 correção(ões) aplicada(s): “Topo”, "
            "“Sol”. Gradiente linear/radial fica na mesma posição em toda foto; Assunto, Céu e Fundo são estimados "
            "pelo Norvel em cada foto e podem diferir do Lightroom\n"
            "  - HDREditMode (HDR) = 1: o Dravik segura os claros da foto (aproximação do modo HDR do Lightroom); o "
            "branco puro sai um pouco mais baixo e o resultado pode diferir\n"
            "  - Temperature (Balanço de branco) = 5000: o Norvel lê como Kelvin de um RAW; num JPEG o resultado pode "
            "diferir do Lightroom\n"
            "  - Tint (Balanço de branco) = 10: o Norvel lê como Kelvin de um RAW; num JPEG o resultado pode diferir "
            "do Lightroom\n"
            "  - Look (Perfil) = Amount=0.5, Name=Adobe Vivid: perfil básico do Lightroom “Adobe Vivid”: o Norvel "
            "usa o perfil próprio equivalente (sd.vivid); a peça faz o mesmo\n"
            "Ignorados (7):\n"
            "  - CropLeft (Corte) = 0.1: o Norvel aplicaria (corte/geometria); a peça descarta: cada foto do lote tem o "
            "seu enquadramento\n"
            "  - GradientBasedCorrections (Máscaras locais) = 3 item(ns): 1 de 3 correção(ões) descartada(s) "
            "inteira(s): “Pincel” (pincel). Máscara de IA, pincel e faixa dependem da composição de cada foto e a peça "
            "não tem o segmentador do Lightroom; aplicar só a parte de gradiente mudaria o sentido\n"
            "  - RetouchAreas (Remoção de manchas) = 2 item(ns): o Norvel traria 1 de 2 item(ns) de remoção de "
            "manchas; a peça descarta: dependem da composição de cada foto\n"
            "  - HDRMaxValue (HDR) = 2: o Norvel não lê o teto do HDR; usa o padrão dele (3,0 EV); a peça faz o mesmo\n"
            "  - LensBlur (Desfoque de lente) = x: o Norvel não importa o desfoque de lente do Lightroom; a peça "
            "também não\n"
            "  - mancha: spot without a mask (Remoção de manchas) = : mancha que o Norvel não consegue trazer; "
            "descartada\n"
            "  - AutoTone (Tom automático) = True: no Lightroom este preset liga o Tom automático em cada foto (mexe "
            "em exposição, contraste, realces, sombras, brancos e pretos); a importação do Norvel ignora este campo "
            "em silêncio e a peça também: a foto não recebe o automático\n"
            "Lidos com valor neutro, sem efeito (3): Exposure2012, IncrementalTemperature, WhiteBalance\n"
            "Avisos:\n"
            "  - EnableCalibration=False: no Lightroom esse painel está desligado; o Norvel ignora a chave e aplica os "
            "valores do painel mesmo assim\n");
}

TEST(ImportReport, StraightCurvesAreNeutral) {
  // Builds one curve property, with each "x, y" text as a list item in the order given.
  auto curve = [](std::string_view name, std::initializer_list<std::string_view> points) {
    std::string s = "<crs:" + std::string(name) + "><rdf:Seq>";
    for (std::string_view p : points) s += "<rdf:li>" + std::string(p) + "</rdf:li>";
    return s + "</rdf:Seq></crs:" + std::string(name) + ">";
  };
  // The first three curves lie on the diagonal, green with an extra point at 128, 128. Blue ends
  // at 200 instead of 255, so it alone changes the picture.
  const auto imported = lib::parse_crs_preset(
      packet(R"(crs:Exposure2012="0.5")",
             curve("ToneCurvePV2012", {"0, 0", "255, 255"}) + curve("ToneCurvePV2012Red", {"0, 0", "255, 255"}) +
                 curve("ToneCurvePV2012Green", {"0, 0", "128, 128", "255, 255"}) +
                 curve("ToneCurvePV2012Blue", {"0, 0", "255, 200"})));
  ASSERT_TRUE(imported) << imported.error();
  // Keeps the order of the items, so the comparisons below check order as well as content.
  auto names = [](const std::vector<ReportItem>& items) {
    std::vector<std::string> out;
    for (const ReportItem& i : items) out.push_back(i.campo);
    return out;
  };
  EXPECT_EQ(names(imported->report.aplicados), (std::vector<std::string>{"Exposure2012", "ToneCurvePV2012Blue"}));
  // Neutral names are expected in alphabetical order: Green precedes Red although the packet has
  // Red first.
  EXPECT_EQ(names(imported->report.neutros),
            (std::vector<std::string>{"ToneCurvePV2012", "ToneCurvePV2012Green", "ToneCurvePV2012Red"}));

  // A curve whose points leave fewer than two x values is dropped, and named as neutral.
  const auto flat = lib::parse_crs_preset(
      packet(R"(crs:Exposure2012="0.5")", curve("ToneCurvePV2012", {"128, 0", "128, 255", "128, 9"}) +
                                                curve("ToneCurvePV2012Red", {"0, 0", "64, 90", "64, 10", "255, 255"}) +
                                                curve("ToneCurvePV2012Green", {"0, 0", "255, 255"}) +
                                                curve("ToneCurvePV2012Blue", {"0, 0", "255, 255"})));
  ASSERT_TRUE(flat) << flat.error();
  // Red repeats x = 64 but still has the distinct values 0, 64 and 255, so it remains a curve and
  // is applied.
  EXPECT_EQ(names(flat->report.aplicados), (std::vector<std::string>{"Exposure2012", "ToneCurvePV2012Red"}));
  EXPECT_EQ(names(flat->report.neutros),
            (std::vector<std::string>{"ToneCurvePV2012", "ToneCurvePV2012Blue", "ToneCurvePV2012Green"}));
  // All three master points share x = 128, leaving a single x value, and the setting ends up as an
  // empty array.
  EXPECT_EQ(flat->preset.settings["curve"]["master"], Json::array());
  // Four points go in and three come out, because the two at x = 64 become one. Which of their y
  // values, 90 or 10, is kept is not checked here.
  EXPECT_EQ(flat->preset.settings["curve"]["red"].size(), 3u);
}

}  // namespace
}  // namespace presets::crs
