/*
 * Pins the written form of a develop record: its text, its JSON tree and the fingerprint taken
 * from the text. The default record is compared byte for byte with a full literal, and the other
 * tests set members off their defaults and search the text for the fragments they should produce.
 * Text and tree are also compared with each other, as both must describe the same record. Much of
 * the checking concerns which members are left out, and when.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "sandrel/develop/settings.h"

namespace sandrel_develop {
namespace {

// The default record's text, member by member from the section tables.
const std::string kDefaultText =
    R"({"version":1,"process":14,"profile":{"id":"sd.color","amount":100.0},"treatment":"color",)"
    R"("wb":{"mode":"asShot","temp":6500.0,"tint":0.0},)"
    R"("light":{"exposure":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"whites":0.0,"blacks":0.0},)"
    R"("curve":{"highlights":0.0,"lights":0.0,"darks":0.0,"shadows":0.0,"split_shadows":25.0,)"
    R"("split_mid":50.0,"split_highlights":75.0,"master":[],"red":[],"green":[],"blue":[],)"
    R"("refine_saturation":100.0},)"
    R"("color":{"vibrance":0.0,"saturation":0.0},)"
    R"("mixer":{"red":{"hue":0.0,"sat":0.0,"lum":0.0},"orange":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("yellow":{"hue":0.0,"sat":0.0,"lum":0.0},"green":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("aqua":{"hue":0.0,"sat":0.0,"lum":0.0},"blue":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("purple":{"hue":0.0,"sat":0.0,"lum":0.0},"magenta":{"hue":0.0,"sat":0.0,"lum":0.0}},)"
    R"("point_colors":[],)"
    R"("bw_mix":{"red":0.0,"orange":0.0,"yellow":0.0,"green":0.0,"aqua":0.0,"blue":0.0,)"
    R"("purple":0.0,"magenta":0.0},)"
    R"("grading":{"shadows":{"hue":0.0,"sat":0.0,"lum":0.0},"midtones":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("highlights":{"hue":0.0,"sat":0.0,"lum":0.0},"global":{"hue":0.0,"sat":0.0,"lum":0.0},)"
    R"("blending":50.0,"balance":0.0},)"
    R"("effects":{"texture":0.0,"clarity":0.0,"dehaze":0.0},)"
    R"("vignette":{"amount":0.0,"midpoint":50.0,"roundness":0.0,"feather":50.0,"highlights":0.0,)"
    R"("style":"highlightPriority"},)"
    R"("grain":{"amount":0.0,"size":25.0,"roughness":50.0,"seed":0},)"
    R"("detail":{"sharpen_amount":0.0,"sharpen_radius":1.0,"sharpen_detail":25.0,)"
    R"("sharpen_masking":0.0,"nr_luminance":0.0,"nr_detail":50.0,"nr_contrast":0.0,"nr_color":0.0,)"
    R"("nr_color_detail":50.0,"nr_color_smoothness":50.0},)"
    R"("optics":{"remove_ca":false,"lens_profile":false,"profile_distortion":100.0,)"
    R"("profile_vignetting":100.0,"defringe_purple_amount":0.0,"defringe_purple_hue_lo":30.0,)"
    R"("defringe_purple_hue_hi":70.0,"defringe_green_amount":0.0,"defringe_green_hue_lo":40.0,)"
    R"("defringe_green_hue_hi":60.0,"distortion":0.0,"vignetting":0.0,"vignetting_midpoint":50.0,)"
    R"("ca_red":0.0,"ca_blue":0.0},)"
    R"("geometry":{"upright":"off","guides":[],"upright_transform":null,"vertical":0.0,)"
    R"("horizontal":0.0,"rotate":0.0,"aspect":0.0,"scale":100.0,"offset_x":0.0,"offset_y":0.0,)"
    R"("constrain_crop":false},)"
    R"("crop":{"geometry":{"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"angle":0.0},)"
    R"("aspect":null,"flip_h":false,"flip_v":false},)"
    R"("orientation":"Normal","masks":[],"spots":[],"red_eye":[],)"
    R"("lens_blur":{"enabled":false,"amount":0.0,"focal_distance":0.0,"focal_range":0.0},)"
    R"("enhance":{"denoise":0.0,"raw_details":false,"super_resolution":false},)"
    R"("calibration":{"shadows_tint":0.0,"red_hue":0.0,"red_sat":0.0,"green_hue":0.0,)"
    R"("green_sat":0.0,"blue_hue":0.0,"blue_sat":0.0},)"
    R"("disabled_sections":[]})";

// A separate FNV-1a hash in 64 bits, so the fingerprint is checked against code other than its
// own. Each byte is mixed in by xor before the multiplication; swapping the two steps gives a
// different hash. The product wraps modulo 2^64, which is well defined for unsigned integers.
std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t h = 14695981039346656037ULL;
  // Reading bytes as unsigned matters for values from 0x80 up: a signed char would be
  // sign-extended and flip the high bits of the hash.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(SettingsText, DefaultRecordAndItsFingerprint) {
  const DevelopSettings s;
  EXPECT_EQ(DevelopSettings::text(s), kDefaultText);
  // The fingerprint is the hash of the exact text, so a change to member order, to number format
  // or to what is omitted also changes the fingerprints of the records it touches.
  EXPECT_EQ(DevelopSettings::fingerprint(s), fnv1a(kDefaultText));
  // The tree holds the same members and values (its objects are sorted by key).
  EXPECT_EQ(DevelopSettings::to_value(s), nlohmann::json::parse(kDefaultText));
  // Equality of trees does not tell 0 from 0.0, so the number types are checked separately.
  EXPECT_TRUE(DevelopSettings::to_value(s).at("light").at("exposure").is_number_float());
  EXPECT_TRUE(DevelopSettings::to_value(s).at("version").is_number_unsigned());
}

TEST(SettingsText, TopLevelOmissions) {
  DevelopSettings s;
  // A process of 1 is left out of the text, which fits the reader's fallback to 1 for a missing
  // member. The default of 14 has to be written.
  s.process = 1;
  s.hdr.enabled = true;
  s.profile.camera_local_tone = true;
  s.wb.scale = WbModel::Kelvin;
  const std::string text = DevelopSettings::text(s);
  // Searching backwards from position 0 can match at the start alone, so this tests a prefix. It
  // shows version followed directly by profile, with no process between them.
  EXPECT_EQ(text.rfind(R"({"version":1,"profile":{"id":"sd.color","amount":100.0,"camera_local_tone":true},)"
                       R"("treatment":"color","wb":{"mode":"asShot","temp":6500.0,"tint":0.0,"scale":"kelvin"},)",
                       0),
            0u)
      << text;
  // Once enabled, hdr is written with all its members. The trailing curve key fixes its place in
  // the order.
  EXPECT_NE(text.find(R"("hdr":{"enabled":true,"max_ev":3.0,"sdr_brightness":0.0,"sdr_contrast":0.0,)"
                      R"("sdr_highlights":0.0,"sdr_shadows":0.0,"sdr_whites":0.0,"sdr_clarity":0.0},"curve":)"),
            std::string::npos);
  const nlohmann::json tree = DevelopSettings::to_value(s);
  EXPECT_FALSE(tree.contains("process"));
  EXPECT_EQ(tree.at("hdr"), Hdr::serialize_value(s.hdr));
  EXPECT_NE(DevelopSettings::fingerprint(s), DevelopSettings::fingerprint(DevelopSettings{}));
}

TEST(SettingsText, NonFiniteNumbersStringsAndLists) {
  DevelopSettings s;
  s.light.exposure = std::numeric_limits<double>::quiet_NaN();
  s.profile.id = "a\"b\\c\td\x01";
  s.curve.master = {{0, 0}, {1, 1}};
  s.disabled_sections = {"lensBlur", "light"};
  const std::string text = DevelopSettings::text(s);
  EXPECT_NE(text.find(R"("light":{"exposure":null,)"), std::string::npos);
  EXPECT_NE(text.find(R"("id":"a\"b\\c\td\u0001")"), std::string::npos);
  EXPECT_NE(text.find(R"("master":[{"x":0.0,"y":0.0},{"x":1.0,"y":1.0}],"red":[])"), std::string::npos);
  // The closing brace in the pattern shows that this list is the last member of the document.
  EXPECT_NE(text.find(R"("disabled_sections":["lensBlur","light"]})"), std::string::npos);
  const nlohmann::json tree = DevelopSettings::to_value(s);
  EXPECT_TRUE(tree.at("light").at("exposure").is_null());
  EXPECT_EQ(tree.at("profile").at("id"), "a\"b\\c\td\x01");
  // The trees can be compared although the record holds NaN, because both sides carry null in its
  // place.
  EXPECT_EQ(nlohmann::json::parse(text), tree);
}

TEST(SettingsText, SectionOmissionsAndShapes) {
  DevelopSettings s;
  s.detail.nr_outliers = true;
  // Negative zero equals the default 0, so ai_defringe stays out of the text: the optics section
  // must close right after ca_blue.
  s.optics.ai_defringe = -0.0;
  // An explicit false differs from the unset default and must be written.
  s.enhance.denoise_on = false;
  // Just off the default of 50, which is enough for transition to be written.
  s.lens_blur.transition = 49.9;
  s.lens_blur.shape = FocusShape::Wide;
  s.crop.aspect = std::pair{3u, 2u};
  s.geometry.guides = {{{0.1, 0.2}, {0.3, 0.4}}};
  shape::Object object;
  object.hint = {{0.4, 0.3}, {0.45, 0.35}};
  object.edge = 0.25;
  SegMask seg;
  seg.side = 8;
  seg.data = "AAAA";
  seg.grid = 3;
  shape::Prompt prompt;
  prompt.text = "dog";
  prompt.seg = seg;
  BrushStroke stroke;
  // The value 0.1 has no exact binary form, so its 32-bit and 64-bit versions differ. The checks
  // on the text and the tree below rely on that.
  stroke.pressure = {0.1f};
  Mask m;
  m.components = {MaskComponent{std::nullopt, MaskOp::Subtract, false, object},
                  MaskComponent{"p", MaskOp::Add, true, prompt},
                  MaskComponent{std::nullopt, MaskOp::Add, false, shape::Brush{{stroke}}}};
  s.masks = {m};
  s.spots = {Spot{}};
  const std::string text = DevelopSettings::text(s);
  EXPECT_NE(text.find(R"("nr_color_smoothness":50.0,"nr_outliers":true})"), std::string::npos);
  EXPECT_NE(text.find(R"("ca_blue":0.0},"geometry")"), std::string::npos);
  EXPECT_NE(text.find(R"("enhance":{"denoise":0.0,"denoise_on":false,)"), std::string::npos);
  EXPECT_NE(text.find(R"("focal_range":0.0,"transition":49.9,"shape":"wide"})"), std::string::npos);
  EXPECT_NE(text.find(R"("aspect":[3,2],)"), std::string::npos);
  EXPECT_NE(text.find(R"("guides":[[{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}]],)"), std::string::npos);
  // The component starts with op because its name is unset, and it ends at edge because it has no
  // seg. Unset members are not all dropped, though: the spot further down writes its source_offset
  // as null.
  EXPECT_NE(text.find(R"({"op":"subtract","invert":false,"shape":{"kind":"object","hint":[{"x":0.4,"y":0.3},{"x":0.45,"y":0.35}],"edge":0.25}})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"name":"p","op":"add","invert":true,"shape":{"kind":"prompt","text":"dog","seg":{"side":8,"data":"AAAA"}}})"),
            std::string::npos);
  EXPECT_EQ(text.find("grid"), std::string::npos);
  // The text shows the float in its short form, 0.1, and not the longer digits of the 64-bit
  // value.
  EXPECT_NE(text.find(R"("auto_mask":false,"pressure":[0.1]})"), std::string::npos);
  EXPECT_NE(text.find(R"("color_sat":0.0,"amount":100.0}})"), std::string::npos);
  EXPECT_NE(text.find(R"("spots":[{"mode":"remove","points":[],"size":0.02,"feather":50.0,"opacity":100.0,"source_offset":null}])"),
            std::string::npos);
  // A 32-bit float becomes the 64-bit float of equal value in the tree.
  const nlohmann::json tree = DevelopSettings::to_value(s);
  const nlohmann::json& strokes = tree["masks"][0]["components"][2]["shape"]["strokes"];
  // The tree holds about 0.10000000149, the exact widening of 0.1f, while parsing the text gives
  // the double nearest to 0.1.
  EXPECT_EQ(strokes[0]["pressure"][0].get<double>(), static_cast<double>(0.1f));
  // With 0.1f the parsed text and the tree would differ in that digit tail. The value 0.5 is exact
  // in both widths, so after this change the whole document can be compared.
  std::get<shape::Brush>(s.masks[0].components[2].shape).strokes[0].pressure = {0.5f};
  EXPECT_EQ(nlohmann::json::parse(DevelopSettings::text(s)), DevelopSettings::to_value(s));
}

}  // namespace
}  // namespace sandrel_develop
