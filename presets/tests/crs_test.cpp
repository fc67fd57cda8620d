// The settings patch writer, the property readers and the global mapping.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "presets/crs.h"

namespace presets::crs {
namespace {

using J = Json;

// Objects missing on the way are created, but a value of another kind is never replaced: the 5
// under "light" stays and the write is dropped, as it is when the root itself is an array.
TEST(SettingsPatch, SetPathWritesOnlyThroughObjects) {
  J a = J::object();
  set_path(a, "light.exposure", 1.5);
  EXPECT_EQ(a, J::parse(R"({"light":{"exposure":1.5}})"));
  J b = J::parse(R"({"light":5})");
  set_path(b, "light.exposure", 1.0);
  EXPECT_EQ(b, J::parse(R"({"light":5})"));
  J c = J::parse(R"({"wb":{"mode":"custom"}})");
  set_path(c, "wb.temp", 5000.0);
  // The second write to the same path replaces the 5000 and leaves the sibling "mode" alone.
  set_path(c, "wb.temp", 5100.0);
  EXPECT_EQ(c, J::parse(R"({"wb":{"mode":"custom","temp":5100.0}})"));
  J d = J::array();
  set_path(d, "x", 1);
  EXPECT_EQ(d, J::array());
  // An empty name between dots is a name like any other.
  J e = J::object();
  set_path(e, "a..b", true);
  EXPECT_EQ(e, J::parse(R"({"a":{"":{"b":true}}})"));
  EXPECT_EQ(e.dump(), R"({"a":{"":{"b":true}}})");
}

// The amount is a factor turned into percent and held to 0..200: "1.5" gives 150, "3" would give
// 300 and stops at 200, "-1" stops at 0. Text that is no number counts as 100. The name is trimmed
// and the UUID lowercased.
TEST(SettingsPatch, LookAndCleaning) {
  struct Case {
    const char* amount;
    double expected;
  };
  for (const Case& c : {Case{"1.5", 150.0}, Case{"3", 200.0}, Case{"abc", 100.0}, Case{"-1", 0.0}}) {
    const PropertyMap map{{"crs:Look/crs:Name", {" Adobe Color "}},
                          {"crs:Look/crs:Amount", {c.amount}},
                          {"crs:Look/crs:UUID", {"ABCdef"}}};
    // The look takes the place of the whole profile, so the "sd.mono" id that was there must be
    // gone from the result.
    const J patch = read_look(J::parse(R"({"profile":{"id":"sd.mono"},"light":{}})"), map);
    EXPECT_EQ(patch["profile"], J::parse(R"({"look":{"name":"Adobe Color","uuid":"abcdef","amount":)" +
                                         std::to_string(c.expected) + "}}"))
        << c.amount;
  }
  const PropertyMap blank{{"crs:Look/crs:Name", {"   "}}};
  const J kept = J::parse(R"({"profile":{"id":"sd.mono"}})");
  // A name of spaces alone is no look, so the patch comes back with its old id instead of an empty
  // look.
  EXPECT_EQ(read_look(kept, blank), kept);
  EXPECT_EQ(clean_patch(J::parse(R"({"light":{"a":1},"crop":{},"spots":[],"geometry":{},"masks":[]})")),
            J::parse(R"({"light":{"a":1}})"));
  // A patch that is not an object passes through unchanged.
  EXPECT_EQ(clean_patch(J::array({1, 2})), J::array({1, 2}));
}

TEST(PropertyReaders, NumbersAndFractions) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // A fraction may have spaces around its slash and a sign, and a zero divisor gives no value
  // rather than infinity. "1e999" overflows a double, so it is absent as "inf" is.
  const Case cases[] = {
      {"+0.35", 0.35}, {"1/3", 1.0 / 3.0}, {"+2 / 4", 0.5}, {"5/0", std::nullopt}, {"abc", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"   ", std::nullopt}, {"1e3", 1000.0}, {".5", 0.5},
      {"5.", 5.0}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {"--1", std::nullopt}, {"1e999", std::nullopt},
  };
  for (const Case& c : cases) {
    const PropertyMap map{{"crs:X", {c.text}}};
    EXPECT_EQ(crs_number(map, "crs:X"), c.expected) << c.text;
  }
  // A property that is present but has no items reads the same as one that is absent.
  EXPECT_EQ(crs_number(PropertyMap{{"crs:X", {}}}, "crs:X"), std::nullopt);
  // Word forms read (the spot readers keep them), but only finite numbers count elsewhere.
  EXPECT_TRUE(std::isinf(*parse_float("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  // The bare word reads as NaN, but the form with a payload in brackets is refused.
  EXPECT_FALSE(parse_float("nan(1)"));
  EXPECT_FALSE(parse_float(""));
}

TEST(PropertyReaders, NumbersHeldInTheirSettingsRange) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<double> expected;
  };
  // The editor's catalogue gives the range, under a row's key, its older alias or a mixer key;
  // a key it does not hold keeps its value, and a value that is no finite number stays absent.
  const Case cases[] = {
      {"crs:Exposure2012", "1e308", 5.0},        {"crs:Exposure", "-7", -5.0},
      {"crs:Contrast2012", "-1e308", -100.0},    {"crs:Sharpness", "400", 150.0},
      {"crs:SharpenRadius", "1/10", 0.5},        {"crs:HueAdjustmentRed", "-300", -100.0},
      {"crs:IncrementalTint", "140", 100.0},     {"crs:Contrast2012", "55", 55.0},
      {"crs:GrayMixerRed", "300", 300.0},        {"crs:Temperature", "50000", 50000.0},
      {"crs:Exposure2012", "1e999", std::nullopt}, {"crs:Exposure2012", "nan", std::nullopt},
  };
  for (const Case& c : cases) {
    const PropertyMap map{{c.name, {c.text}}};
    // The text is read first and held to the range after: "1/10" becomes 0.1 and then rises to
    // 0.5. That order is also why "1e308", still finite, ends at 5 while "1e999" has no value to
    // hold.
    EXPECT_EQ(crs_number(map, c.name), c.expected) << c.name << " " << c.text;
  }
}

// The record belongs to the thread that opened it, and taking it also closes it. Reads before the
// opening or after the taking leave no trace.
TEST(PropertyReaders, ReadKeysAreRecordedPerThreadWhileOpen) {
  const PropertyMap map{{"crs:A", {"1"}}};
  crs_text(map, "crs:Before");
  open_read_keys();
  crs_text(map, "crs:A");
  // A name is recorded because it was asked for, whether or not the map holds it.
  crs_number(map, "crs:Missing");
  crs_curve(map, "crs:Curve");
  std::thread other([&] {
    open_read_keys();
    crs_text(map, "crs:Other");
    EXPECT_EQ(take_read_keys(), (ReadKeys{"crs:Other"}));
  });
  // Joining before this thread takes its own record makes sure that the other thread's open, read
  // and take have all run while this one was still open; "crs:Other" must not show up here.
  other.join();
  EXPECT_EQ(take_read_keys(), (ReadKeys{"crs:A", "crs:Curve", "crs:Missing"}));
  crs_text(map, "crs:After");
  EXPECT_TRUE(take_read_keys().empty());
}

TEST(PropertyReaders, Curves) {
  auto curve = [](std::vector<std::string> items) { return crs_curve(PropertyMap{{"crs:C", std::move(items)}}, "crs:C"); };
  // The straight line between the two corners is a valid curve that changes nothing, so it gives
  // an empty list, which is distinct from no value.
  EXPECT_EQ(curve({"0, 0", "255, 255"}), J::array());
  EXPECT_EQ(curve({"0, 0", "255, 250"}), J::parse(R"([{"x":0.0,"y":0.0},{"x":1.0,"y":0.9803921568627451}])"));
  // A middle point on the diagonal does not make the curve count as the straight one; all three
  // points stay.
  EXPECT_EQ(curve({"0, 0", "128,128", "255, 255"})->size(), 3u);
  // Coordinates are divided by 255 and held to 0..1, so 300 becomes 1 and -20 becomes 0. Points
  // keep their written order and are not sorted by x.
  EXPECT_EQ(curve({"300, -20", "0,0"}), J::parse(R"([{"x":1.0,"y":0.0},{"x":0.0,"y":0.0}])"));
  EXPECT_EQ(curve({"0, 0"}), std::nullopt);
  // One item that cannot be read, here for want of a comma, refuses the whole curve instead of
  // dropping that point.
  EXPECT_EQ(curve({"0 0", "255, 255"}), std::nullopt);
  EXPECT_EQ(curve({"0, 0", "255, inf"}), std::nullopt);
  // One point for each x, the first written; fewer than two x values is no curve.
  EXPECT_EQ(curve({"0, 0", "128, 1", "128, 2"}),
            J::parse(R"([{"x":0.0,"y":0.0},{"x":0.5019607843137255,"y":0.00392156862745098}])"));
  // Repeated x values are found after the holding: 300 and 400 both become 1, and the first of
  // them, with y 255, is the one kept.
  EXPECT_EQ(curve({"300, 255", "0, 0", "400, 0"}), J::parse(R"([{"x":1.0,"y":1.0},{"x":0.0,"y":0.0}])"));
  // Three readable items that share one x give an empty list, unlike the single item above, which
  // gives no value.
  EXPECT_EQ(curve({"128, 0", "128, 255", "128, 40"}), J::array());
}

J mapped(PropertyMap map) { return map_crs_settings(map); }

TEST(GlobalMapping, EmptyMapRecordsTheUnconditionalNames) {
  open_read_keys();
  EXPECT_EQ(mapped({}), J::object());
  const ReadKeys keys = take_read_keys();
  for (const char* name : {"crs:Exposure2012", "crs:Exposure", "crs:WhiteBalance", "crs:Temperature",
                           "crs:IncrementalTemperature", "crs:IncrementalTint", "crs:ToneCurve",
                           "crs:ToneCurvePV2012", "crs:GrayMixerMagenta", "crs:HasCrop", "crs:PerspectiveUpright",
                           "crs:LensProfileEnable", "crs:PostCropVignetteStyle", "crs:ConvertToGrayscale"}) {
    EXPECT_TRUE(keys.contains(name)) << name;
  }
  // These lookups depend on another setting: with no temperature, no master curve and no
  // crs:HasCrop in the map, they are not made and so must not be recorded.
  for (const char* name : {"crs:Tint", "crs:ToneCurvePV2012Red", "crs:CropLeft", "crs:CropAngle"}) {
    EXPECT_FALSE(keys.contains(name)) << name;
  }
}

TEST(GlobalMapping, LightOfBothProcesses) {
  EXPECT_EQ(mapped({{"crs:Exposure2012", {"1"}}, {"crs:Exposure", {"2"}}}), J::parse(R"({"light":{"exposure":1.0}})"));
  // The newer curve alone marks the settings as the newer process, so the older exposure is
  // ignored even though no newer exposure is given.
  EXPECT_EQ(mapped({{"crs:ToneCurvePV2012", {"0,0", "255,255"}}, {"crs:Exposure", {"2"}}}),
            J::parse(R"({"curve":{"master":[]}})"));
  struct Case {
    const char* name;
    const char* value;
    const char* path;
    double expected;
  };
  // Some older sliders rest away from zero: Shadows at 5, Brightness at 50 and Contrast at 25 all
  // map to 0. Shadows and HighlightRecovery also change sign, and FillLight 130 is held to 100.
  const Case cases[] = {
      {"crs:Shadows", "5", "/light/blacks", 0.0},       {"crs:Shadows", "100", "/light/blacks", -100.0},
      {"crs:Brightness", "50", "/light/whites", 0.0},   {"crs:Contrast", "25", "/light/contrast", 0.0},
      {"crs:HighlightRecovery", "30", "/light/highlights", -30.0},
      {"crs:FillLight", "130", "/light/shadows", 100.0}, {"crs:Clarity", "20", "/effects/clarity", 20.0},
  };
  for (const Case& c : cases) {
    const J p = mapped({{c.name, {c.value}}});
    // at() throws on a missing path, so a setting that was not written fails here instead of
    // reading as null.
    EXPECT_EQ(p.at(J::json_pointer(c.path)), c.expected) << c.name << " " << c.value;
  }
  // Clarity2012 is never replaced by the older value.
  EXPECT_EQ(mapped({{"crs:Clarity2012", {"10"}}, {"crs:Clarity", {"50"}}}), J::parse(R"({"effects":{"clarity":10.0}})"));
}

TEST(GlobalMapping, WhiteBalance) {
  // "As Shot" wins over a temperature given beside it, which is not written.
  EXPECT_EQ(mapped({{"crs:WhiteBalance", {"As Shot"}}, {"crs:Temperature", {"5000"}}}),
            J::parse(R"({"wb":{"mode":"asShot"}})"));
  EXPECT_EQ(mapped({{"crs:WhiteBalance", {"Day Light"}}}), J::parse(R"({"wb":{"mode":"daylight"}})"));
  EXPECT_EQ(mapped({{"crs:WhiteBalance", {"Custom"}}, {"crs:Temperature", {"5000"}}, {"crs:Tint", {"10"}}}),
            J::parse(R"({"wb":{"mode":"custom","temp":5000.0,"tint":10.0,"scale":"kelvin"}})"));
  // An incremental tint without a temperature starts from the neutral 6500.
  EXPECT_EQ(mapped({{"crs:IncrementalTint", {"12"}}}), J::parse(R"({"wb":{"mode":"custom","temp":6500.0,"tint":12.0}})"));
  // A word that names no known mode falls back to custom, with no temperature made up for it.
  EXPECT_EQ(mapped({{"crs:WhiteBalance", {"Kelvin"}}}), J::parse(R"({"wb":{"mode":"custom"}})"));
  const J hot = mapped({{"crs:IncrementalTemperature", {"150"}}});
  // 150 is first held to 100, which takes 80 off the reciprocal temperature: 1e6/6500 = 153.85,
  // less 80 is 73.85, and 1e6/73.85 is about 13541.67. At -100 the 80 is added, giving 233.85 and
  // about 4276.3.
  EXPECT_NEAR(hot["wb"]["temp"].get<double>(), 13541.67, 0.01);
  // The "kelvin" scale marks an absolute temperature, so one worked out from an increment must not
  // carry it.
  EXPECT_FALSE(hot["wb"].contains("scale"));
  EXPECT_NEAR(mapped({{"crs:IncrementalTemperature", {"-100"}}})["wb"]["temp"].get<double>(), 4276.3, 0.1);
  // The absolute temperature wins over the incremental one; a tint alone is not read.
  EXPECT_EQ(mapped({{"crs:Temperature", {"5000"}}, {"crs:IncrementalTemperature", {"50"}}}),
            J::parse(R"({"wb":{"mode":"custom","temp":5000.0,"scale":"kelvin"}})"));
  open_read_keys();
  EXPECT_EQ(mapped({{"crs:Tint", {"10"}}}), J::object());
  EXPECT_FALSE(take_read_keys().contains("crs:Tint"));
}

TEST(GlobalMapping, CurvesEnumsCropAndSwitches) {
  EXPECT_EQ(mapped({{"crs:ToneCurve", {"0,0", "255,255"}}}), J::object());
  // With the blue curve missing, red and green are left out too; the three channels are written
  // together or not at all. The straight master is still written as an empty list, while the older
  // crs:ToneCurve above writes nothing for the same points.
  EXPECT_EQ(mapped({{"crs:ToneCurvePV2012", {"0,0", "255,255"}},
                    {"crs:ToneCurvePV2012Red", {"0,0", "255,255"}},
                    {"crs:ToneCurvePV2012Green", {"0,0", "255,255"}}}),
            J::parse(R"({"curve":{"master":[]}})"));
  EXPECT_EQ(mapped({{"crs:ToneCurvePV2012", {"0,0", "255,255"}},
                    {"crs:ToneCurvePV2012Red", {"0,0", "255,255"}},
                    {"crs:ToneCurvePV2012Green", {"0,0", "255,255"}},
                    {"crs:ToneCurvePV2012Blue", {"0,0", "255,255"}}}),
            J::parse(R"({"curve":{"master":[],"red":[],"green":[],"blue":[]}})"));
  // The number is cut to a whole one, so 2.9 is 2, "level"; values outside the known modes mean
  // "off".
  for (auto [value, mode] : {std::pair{"2.9", "level"}, {"0", "off"}, {"7", "off"}, {"-1", "off"}, {"5", "guided"}}) {
    EXPECT_EQ(mapped({{"crs:PerspectiveUpright", {value}}})["geometry"]["upright"], mode) << value;
  }
  for (auto [value, style] : {std::pair{"3", "paintOverlay"}, {"2", "colorPriority"}, {"1", "highlightPriority"},
                              {"0", "highlightPriority"}, {"9", "highlightPriority"}}) {
    EXPECT_EQ(mapped({{"crs:PostCropVignetteStyle", {value}}})["vignette"]["style"], style) << value;
  }
  // The left edge lies past the right one, so there is no rectangle to crop to and nothing is
  // written.
  EXPECT_EQ(mapped({{"crs:HasCrop", {"True"}}, {"crs:CropLeft", {"0.2"}}, {"crs:CropRight", {"0.1"}}}), J::object());
  // A crop turned off is written as the full frame at angle 0, not left out.
  EXPECT_EQ(mapped({{"crs:HasCrop", {"False"}}}),
            J::parse(R"({"crop":{"geometry":{"rect":{"x0":0.0,"y0":0.0,"x1":1.0,"y1":1.0},"angle":0.0}}})"));
  // Edges that are not given take the frame's own, 0 or 1, and the angle of 60 is held to 45.
  EXPECT_EQ(mapped({{"crs:HasCrop", {"1"}}, {"crs:CropTop", {"0.1"}}, {"crs:CropAngle", {"60"}}}),
            J::parse(R"({"crop":{"geometry":{"rect":{"x0":0.0,"y0":0.1,"x1":1.0,"y1":1.0},"angle":45.0}}})"));
  // A lens profile turned off writes nothing, whereas crs:AutoLateralCA turned off below writes an
  // explicit false.
  EXPECT_EQ(mapped({{"crs:LensProfileEnable", {"0"}}}), J::object());
  EXPECT_EQ(mapped({{"crs:LensProfileEnable", {"TRUE"}}}), J::parse(R"({"optics":{"lens_profile":true}})"));
  EXPECT_EQ(mapped({{"crs:AutoLateralCA", {"0"}}}), J::parse(R"({"optics":{"remove_ca":false}})"));
  EXPECT_EQ(mapped({{"crs:ConvertToGrayscale", {"False"}}}), J::parse(R"({"treatment":"color"})"));
  EXPECT_EQ(mapped({{"crs:HDREditMode", {"1"}}}), J::parse(R"({"hdr":{"enabled":true}})"));
  EXPECT_EQ(mapped({{"crs:SaturationAdjustmentAqua", {"-20"}}, {"crs:GrayMixerRed", {"5"}}}),
            J::parse(R"({"mixer":{"aqua":{"sat":-20.0}},"bw_mix":{"red":5.0}})"));
}

TEST(ProfileLook, NamesAndAmounts) {
  // The no-break space counts as white space: runs of it and plain spaces shrink to one, and the
  // ends are trimmed.
  EXPECT_EQ(normalize_profile_name("  Adobe \u00a0 Color\t"), "adobe color");
  EXPECT_EQ(normalize_profile_name("ÉCLAT Ünïcode"), "éclat ünïcode");
  struct Case {
    const char* name;
    ProfileResolution::Kind kind;
    const char* id;
  };
  using K = ProfileResolution::Kind;
  // The families go by the shape of the name: "Vintage" with two digits is recognised, with three
  // it is another maker's, and "Modern" without a number is too.
  const Case cases[] = {
      {"Adobe  Color", K::Mapped, "sd.color"}, {"ADOBE VIVID", K::Mapped, "sd.vivid"},
      {"Adobe Monochrome", K::Mapped, "sd.mono"}, {"Adobe Standard", K::Lightroom, ""},
      {"Camera Portrait", K::Lightroom, ""},    {"B&W 05", K::Lightroom, ""},
      {"Artistic 1", K::Lightroom, ""},         {"Vintage 07", K::Lightroom, ""},
      {"Vintage 123", K::OtherMaker, ""},       {"Modern", K::OtherMaker, ""},
      {"My Look", K::OtherMaker, ""},
  };
  for (const Case& c : cases) {
    // The id and amount set beforehand show what happens to stale values: a mapped look overwrites
    // both, any other removes both.
    J patch = {{"profile", {{"id", "sd.portrait"}, {"amount", 40.0}, {"look", {{"name", c.name}}}}}};
    const auto r = map_profile_look(patch);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->kind, c.kind) << c.name;
    EXPECT_EQ(r->id, c.id) << c.name;
    if (c.kind == K::Mapped) {
      EXPECT_EQ(patch["profile"]["id"], c.id);
      // This look has no amount of its own, so 100 is used and the profile's earlier 40 does not
      // carry over.
      EXPECT_EQ(patch["profile"]["amount"], 100.0);
    } else {
      EXPECT_FALSE(patch["profile"].contains("id"));
      EXPECT_FALSE(patch["profile"].contains("amount"));
    }
    EXPECT_TRUE(patch["profile"].contains("look"));
  }
  J half = {{"profile", {{"look", {{"name", "Adobe Neutral"}, {"amount", 50.0}}}}}};
  map_profile_look(half);
  EXPECT_EQ(half["profile"]["amount"], 50.0);
  // A look that is bare text has no "name" to read, so even "Adobe Color" is not matched.
  J plain = {{"profile", {{"look", "Adobe Color"}}}};
  EXPECT_EQ(map_profile_look(plain)->kind, K::OtherMaker);
  J none = {{"profile", {{"id", "sd.color"}}}};
  // Without a look there is nothing to resolve: no result comes back and the id stays as it was.
  EXPECT_FALSE(map_profile_look(none));
  EXPECT_EQ(none, J::parse(R"({"profile":{"id":"sd.color"}})"));
}

}  // namespace
}  // namespace presets::crs
