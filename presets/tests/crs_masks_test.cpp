// Mask components, retouch spots, local adjustments and the whole settings patch.
#include <cmath>

#include <gtest/gtest.h>

#include "presets/crs.h"
#include "presets/crs_masks.h"
#include "presets/tests/nodes.h"
#include "tovira/metadata/xmp_packet.h"

namespace presets::crs_masks {
namespace {

using J = Json;
using testing::A;
using testing::S;
using testing::T;

// Stands in for the parser under test, with the gradient group as default, so a test names a group
// only where the group changes the result.
std::expected<J, std::string> component(const XmpNode& node, std::string_view group = "crs:GradientBasedCorrections") {
  return parse_mask_components(node, group);
}

TEST(MaskComponents, LinearDefaultsOpsAndInversion) {
  // With no coordinates in the node, the gradient runs straight down the middle, from (0.5, 0) to
  // (0.5, 1).
  EXPECT_EQ(*component(S({{"crs:What", T("Mask/Gradient")}})),
            J::parse(R"({"op":"add","invert":false,"shape":{"kind":"linear","start":{"x":0.5,"y":0.0},"end":{"x":0.5,"y":1.0}}})"));
  // The blend mode is read as a number and cut to its whole part: "1.9" becomes 1 and subtracts,
  // where rounding would give 2 and intersect. Numbers outside the known modes, such as -1 and 3,
  // and text that is no number fall back to add.
  for (auto [mode, op] : {std::pair{"1.9", "subtract"}, {"-1", "add"}, {"3", "add"}, {"2", "intersect"}, {"x", "add"}}) {
    EXPECT_EQ((*component(S({{"crs:What", T("Mask/Gradient")}, {"crs:MaskBlendMode", T(mode)}})))["op"], op) << mode;
  }
  // The truth word matches in capitals too, but "yes" does not count as true and leaves the mask
  // uninverted.
  EXPECT_EQ((*component(S({{"crs:What", T("Mask/Gradient")}, {"crs:MaskInverted", T("TRUE")}})))["invert"], true);
  EXPECT_EQ((*component(S({{"crs:What", T("Mask/Gradient")}, {"crs:MaskInverted", T("yes")}})))["invert"], false);
}

TEST(MaskComponents, RadialGeometryFeatherAndInvertByGroup) {
  // The centre is the midpoint of the edges: x is (0.2 + 0.8) / 2 = 0.5 and y is (0.1 + 0.7) / 2 =
  // 0.4. The horizontal radius is half the width, 0.6 / 2 = 0.3.
  const J r = (*component(S({{"crs:What", T("Mask/CircularGradient")},
                             {"crs:Left", T("0.2")},
                             {"crs:Right", T("0.8")},
                             {"crs:Top", T("0.1")},
                             {"crs:Bottom", T("0.7")}})))["shape"];
  EXPECT_DOUBLE_EQ(r["center"]["x"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(r["center"]["y"].get<double>(), 0.4);
  EXPECT_NEAR(r["rx"].get<double>(), 0.3, 1e-12);
  EXPECT_NEAR(r["ry"].get<double>(), 0.2, 1e-12);
  // Equal left and right edges give a width of zero. The radius is then raised to a floor of
  // 0.001, so the ellipse never collapses to nothing in this case.
  const J thin = (*component(S({{"crs:What", T("Mask/CircularGradient")}, {"crs:Left", T("0.4")}, {"crs:Right", T("0.4")}})))["shape"];
  EXPECT_EQ(thin["rx"], 0.001);

  struct Case {
    std::string_view group;
    const char* version;
    const char* flipped;
    double feather;
    bool invert;
  };
  // Each row feeds in a feather of 80. The mask group halves it to 40 unless the version is 2,
  // while the circular group keeps 80 without any version. Inversion differs as well: the circular
  // group inverts unless Flipped is true, even when the field is absent, but the mask group
  // inverts only for version 2 with an explicit "false".
  const Case cases[] = {
      {kMaskGroup, nullptr, nullptr, 40.0, false},
      {kMaskGroup, "2", "false", 80.0, true},
      {kMaskGroup, "2", nullptr, 80.0, false},
      {kMaskGroup, "1", "false", 40.0, false},
      {"crs:CircularGradientBasedCorrections", nullptr, nullptr, 80.0, true},
      {"crs:CircularGradientBasedCorrections", nullptr, "1", 80.0, false},
      {"crs:CircularGradientBasedCorrections", nullptr, "0", 80.0, true},
  };
  for (const Case& c : cases) {
    XmpNode node = S({{"crs:What", T("Mask/CircularGradient")}, {"crs:Feather", T("80")}});
    // A null pointer leaves the field out of the node. That matters because an absent Flipped and
    // a "false" one give different results in the mask group.
    if (c.version) node.fields["crs:Version"] = T(c.version);
    if (c.flipped) node.fields["crs:Flipped"] = T(c.flipped);
    const J shape = (*component(node, c.group))["shape"];
    EXPECT_EQ(shape["feather"], c.feather) << c.group << " " << (c.version ? c.version : "-");
    EXPECT_EQ(shape["invert"], c.invert) << c.group << " " << (c.flipped ? c.flipped : "-");
  }
}

TEST(MaskComponents, BrushStrokes) {
  // An empty optional leaves MaskValue out altogether, which the parser must tell apart from a
  // value of "0".
  auto brush = [](std::optional<const char*> value, std::vector<XmpNode> dabs) {
    XmpNode node = S({{"crs:What", T("Mask/Paint")}, {"crs:Dabs", A(std::move(dabs))}});
    if (value) node.fields["crs:MaskValue"] = T(*value);
    return component(node);
  };
  // Dabs of one component join into a single stroke, in their order, and the leading "d" is
  // skipped. A mask value of 0 already means erase, with density 0. Size, feather and flow are not
  // given here, so 0.03, 50 and 100 are the defaults.
  const J eraser = (*brush("0", {T("d 0.1 0.2"), T("d 0.3 0.4")}))["shape"];
  EXPECT_EQ(eraser["strokes"].size(), 1u);
  const J stroke = eraser["strokes"][0];
  EXPECT_EQ(stroke["points"], J::parse(R"([{"x":0.1,"y":0.2},{"x":0.3,"y":0.4}])"));
  EXPECT_EQ(stroke["erase"], true);
  EXPECT_EQ(stroke["density"], 0.0);
  EXPECT_EQ(stroke["size"], 0.03);
  EXPECT_EQ(stroke["feather"], 50.0);
  EXPECT_EQ(stroke["flow"], 100.0);
  // A negative value erases, and its magnitude becomes the density: -0.5 gives 0.5 * 100 = 50.
  const J half = (*brush("-0.5", {T("0.1 0.2")}))["shape"]["strokes"][0];
  EXPECT_EQ(half["erase"], true);
  EXPECT_EQ(half["density"], 50.0);
  // Without a mask value the stroke paints at full density, so the default is not the same as
  // zero.
  const J plain = (*brush(std::nullopt, {T("0.1 0.2")}))["shape"]["strokes"][0];
  EXPECT_EQ(plain["erase"], false);
  EXPECT_EQ(plain["density"], 100.0);
  // Each dab has just one coordinate and yields no point. With no point left, the component fails
  // instead of returning a stroke without points.
  EXPECT_EQ(brush(std::nullopt, {T("d 0.1"), T("0.5")}).error(), "empty brush");
}

TEST(MaskComponents, RangesSelectionsAndReasons) {
  // Here the range fields sit inside a nested CorrectionRangeMask struct; the cases below put them
  // straight on the component, and both layouts must work. The full range "0 0 1 1" ends at 1.0,
  // although the next case maps a 1 to two thirds.
  const J lum = (*component(S({{"crs:What", T("Mask/RangeMask")},
                               {"crs:CorrectionRangeMask", S({{"crs:Type", T("2")}, {"crs:LumRange", T("0 0 1 1")}})}})))["shape"];
  EXPECT_EQ(lum, J::parse(R"({"kind":"luminanceRange","lo":0.0,"lo_feather":0.0,"hi":1.0,"hi_feather":0.0})"));
  // Words that are not numbers are skipped before counting; 1 lands at two thirds.
  const J mid = (*component(S({{"crs:What", T("Mask/RangeMask")}, {"crs:Type", T("2")}, {"crs:LumRange", T("a 0 b 1 0.5 1")}})))["shape"];
  EXPECT_NEAR(mid["lo"].get<double>(), 2.0 / 3.0, 1e-12);
  // The third number, 0.5, is the upper bound: log2(0.5^2.2) is -2.2, and (-2.2 + 8) / 12 is about
  // 0.483. That lies below the lower bound of about 0.667, so the bounds are not put in order. The
  // upper feather is the distance from this bound to the mapped fourth number.
  EXPECT_NEAR(mid["hi"].get<double>(), (std::log2(std::pow(0.5, 2.2)) + 8.0) / 12.0, 1e-12);
  EXPECT_NEAR(mid["hi_feather"].get<double>(), 2.0 / 3.0 - mid["hi"].get<double>(), 1e-12);
  // A depth range has one feather for both edges. The lower edge spans 0.3 - 0.1 = 0.2 and the
  // upper 0.9 - 0.6 = 0.3, and the result here is 0.2.
  const J depth = (*component(S({{"crs:What", T("Mask/RangeMask")}, {"crs:Type", T("3")}, {"crs:DepthRange", T("0.1 0.3 0.6 0.9")}})))["shape"];
  EXPECT_EQ(depth["kind"], "depthRange");
  EXPECT_NEAR(depth["feather"].get<double>(), 0.2, 1e-12);

  struct Reason {
    XmpNode node;
    const char* reason;
  };
  // The reason strings are compared exactly, since they are what reaches the user of the parser.
  // An unsupported "Mask/" kind is reported by the name after the slash, a range mask with too few
  // numbers by its range type, and an image mask by its subtype, with "?" when the subtype is
  // missing.
  const Reason reasons[] = {
      {T("x"), "unknown mask"},
      {S({{"crs:What", T("")}}), "unknown mask"},
      {S({{"crs:What", T("Mask/Object")}}), "Object"},
      {S({{"crs:What", T("Linear")}}), ""},
      {S({{"crs:What", T("Mask/RangeMask")}, {"crs:Type", T("1")}}), "colour range"},
      {S({{"crs:What", T("Mask/RangeMask")}, {"crs:Type", T("2")}, {"crs:LumRange", T("0 1")}}), "luminance range"},
      {S({{"crs:What", T("Mask/RangeMask")}, {"crs:Type", T("3")}, {"crs:DepthRange", T("0 1 2")}}), "depth range"},
      {S({{"crs:What", T("Mask/Image")}, {"crs:MaskSubType", T("3")}, {"crs:MaskSubCategoryID", T("5")}}), "AI mask (3)"},
      {S({{"crs:What", T("Mask/Image")}}), "AI mask (?)"},
      {S({{"crs:What", T("Mask/Image")}, {"crs:MaskSubType", T("0")}}), "AI mask (0)"},
  };
  for (const Reason& r : reasons) EXPECT_EQ(component(r.node).error(), r.reason) << r.reason;

  struct Selection {
    const char* sub;
    const char* category;
    const char* shape;
  };
  // The category decides the outcome for subtypes 0 and 3, but not for subject, which accepts an
  // unrelated "9". Subtype 3 turns category 2 into skin and 11 into teeth, while the 5 in the
  // table above has no part and is refused.
  for (const Selection& s : {Selection{"1", "9", R"({"kind":"subject"})"}, Selection{"2", "", R"({"kind":"sky"})"},
                             Selection{"0", "22", R"({"kind":"background"})"},
                             Selection{"3", "2", R"({"kind":"people","person":0,"parts":["skin"]})"},
                             Selection{"3", "11", R"({"kind":"people","person":0,"parts":["teeth"]})"}}) {
    const auto c = component(S({{"crs:What", T("Mask/Image")}, {"crs:MaskSubType", T(s.sub)}, {"crs:MaskSubCategoryID", T(s.category)}}));
    // Stops the test before the next line dereferences a result that holds an error.
    ASSERT_TRUE(c) << s.sub;
    EXPECT_EQ((*c)["shape"], J::parse(s.shape));
  }
}

TEST(LocalAdjustments, TableClampsAndAmount) {
  struct Case {
    std::vector<std::pair<std::string, const char*>> fields;
    const char* adjust;
  };
  // Exposure is scaled by 4 and then clamped to 4 either way: 0.5 gives 2, 2 would give 8 and
  // stops at 4, -1.5 would give -6 and stops at -4. If both exposure keys are present, the 2012
  // one wins. Hue is clamped to 0..360 without scaling, and temperature is scaled by 100. Values
  // that are not finite numbers are left out rather than set to zero. The amount is scaled by 100,
  // held within 0..200, and is 100 when missing or unreadable.
  const Case cases[] = {
      {{{"crs:LocalExposure2012", "0.5"}}, R"({"exposure":2.0,"amount":100.0})"},
      {{{"crs:LocalExposure2012", "2"}}, R"({"exposure":4.0,"amount":100.0})"},
      {{{"crs:LocalExposure2012", "-1.5"}}, R"({"exposure":-4.0,"amount":100.0})"},
      {{{"crs:LocalExposure", "0.25"}}, R"({"exposure":1.0,"amount":100.0})"},
      {{{"crs:LocalExposure", "0.25"}, {"crs:LocalExposure2012", "0.5"}}, R"({"exposure":2.0,"amount":100.0})"},
      {{{"crs:LocalToningHue", "400"}}, R"({"color_hue":360.0,"amount":100.0})"},
      {{{"crs:LocalToningHue", "-20"}}, R"({"color_hue":0.0,"amount":100.0})"},
      {{{"crs:LocalTemperature", "+0.3"}}, R"({"temp":30.0,"amount":100.0})"},
      {{{"crs:LocalContrast2012", "nan"}, {"crs:LocalClarity2012", "abc"}}, R"({"amount":100.0})"},
      {{{"crs:CorrectionAmount", "0.5"}}, R"({"amount":50.0})"},
      {{{"crs:CorrectionAmount", "3"}}, R"({"amount":200.0})"},
      {{{"crs:CorrectionAmount", "-1"}}, R"({"amount":0.0})"},
      {{{"crs:CorrectionAmount", "x"}}, R"({"amount":100.0})"},
  };
  for (const Case& c : cases) {
    XmpNode node = S({});
    for (const auto& [k, v] : c.fields) node.fields[k] = T(v);
    EXPECT_EQ(parse_local_adjustments(node), J::parse(c.adjust)) << c.adjust;
  }
  // A node that is not a struct has no fields to read, so it gives the same result as an empty
  // one.
  EXPECT_EQ(parse_local_adjustments(T("x")), J::parse(R"({"amount":100.0})"));
  // Only settings that would change the picture and have no counterpart are listed, without their
  // prefix. Grain at 0 is neutral and exposure is supported, so neither appears. For
  // LocalCurveRefineSaturation the neutral value is 100, not 0, hence the separate check below.
  const XmpNode odd = S({{"crs:LocalCurveRefineSaturation", T("50")},
                         {"crs:LocalGrain", T("0")},
                         {"crs:LocalExposure2012", T("1")},
                         {"crs:LocalPointColors", T("0.3")}});
  EXPECT_EQ(unsupported_local_adjustments(odd), (std::vector<std::string>{"LocalCurveRefineSaturation", "LocalPointColors"}));
  EXPECT_TRUE(unsupported_local_adjustments(S({{"crs:LocalCurveRefineSaturation", T("100")}})).empty());
}

TEST(RetouchSpots, StructForm) {
  auto spots = [](std::vector<XmpNode> items) {
    return parse_retouch_spots(XmpTree{{"crs:RetouchAreas", A(std::move(items))}});
  };
  // The second mask has an unknown kind and must not stop the first from producing a spot.
  auto ellipse = [](const char* type = nullptr) {
    XmpNode item = S({{"crs:Masks", A({S({{"crs:What", T("Mask/Ellipse")}, {"crs:X", T("0.5")}, {"crs:Y", T("0.5")}, {"crs:SizeX", T("0.05")}}),
                                       S({{"crs:What", T("Mask/Bogus")}})})}});
    if (type) item.fields["crs:SpotType"] = T(type);
    return item;
  };
  // Spaces around the type are trimmed, but its case must match: only lowercase "clone" clones,
  // and everything else heals. This is stricter than the truth words, where "TRUE" is accepted.
  for (auto [type, mode] : {std::pair{"Clone", "heal"}, {"CLONE", "heal"}, {" clone ", "clone"}, {"heal", "heal"}}) {
    const auto r = spots({ellipse(type)});
    ASSERT_EQ(r.spots.size(), 1u) << type;
    EXPECT_EQ(r.spots[0]["mode"], mode) << type;
  }
  const J one = spots({ellipse()}).spots[0];
  EXPECT_EQ(one, J::parse(R"({"mode":"heal","points":[{"x":0.5,"y":0.5}],"size":0.05,"feather":0.0,"opacity":100.0,"source_offset":null})"));

  // The leading word is optional, a dab with one coordinate is skipped, and a third number is
  // ignored. Three dabs therefore leave two points.
  const XmpNode dabs = A({T("q 0.25 0.75"), T("q 0.3"), T("0.5 0.125 0.9")});
  // Masks is a single struct here rather than a list, and both forms are accepted. The default
  // size is 0.02, not the 0.03 of a mask brush.
  const J brushed = spots({S({{"crs:Masks", S({{"crs:What", T("Mask/Paint")}, {"crs:Dabs", dabs}})}})}).spots[0];
  EXPECT_EQ(brushed["points"], J::parse(R"([{"x":0.25,"y":0.75},{"x":0.5,"y":0.125}])"));
  EXPECT_EQ(brushed["size"], 0.02);
  // A leading plus is accepted, so "+0.5" is read and gives a size of 0.25. The tiny radius is
  // raised to the 0.001 floor.
  for (auto [radius, size] : {std::pair{"+0.5", 0.25}, {"0.0001", 0.001}}) {
    EXPECT_EQ(spots({S({{"crs:Masks", S({{"crs:What", T("Mask/Paint")}, {"crs:Dabs", dabs}, {"crs:Radius", T(radius)}})}})}).spots[0]["size"], size);
  }

  // The centre is the middle of the box, (0.5, 0.25). The size is half the width, 0.2 / 2 = 0.1,
  // and not half the height, which would be 0.05.
  const J circle = spots({S({{"crs:Masks", S({{"crs:What", T("Mask/CircularGradient")}, {"crs:Top", T("0.2")}, {"crs:Left", T("0.4")},
                                               {"crs:Bottom", T("0.3")}, {"crs:Right", T("0.6")}})}})}).spots[0];
  EXPECT_DOUBLE_EQ(circle["points"][0]["x"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(circle["points"][0]["y"].get<double>(), 0.25);
  EXPECT_NEAR(circle["size"].get<double>(), 0.1, 1e-12);

  // Source offsets and the percentages.
  auto with = [&](std::initializer_list<std::pair<const std::string, XmpNode>> extra) {
    XmpNode item = ellipse();
    for (const auto& [k, v] : extra) item.fields[k] = v;
    return spots({item}).spots.at(0);
  };
  // Both fields hold the position of the source, even the one called OffsetY, and the centre is
  // subtracted: 0.75 - 0.5 = 0.25 and 0.25 - 0.5 = -0.25.
  EXPECT_EQ(with({{"crs:SourceX", T("0.75")}, {"crs:OffsetY", T("0.25")}})["source_offset"], J::parse(R"({"x":0.25,"y":-0.25})"));
  // A source marked as automatically computed is not carried over, even with usable coordinates.
  EXPECT_TRUE(with({{"crs:SourceX", T("0.75")}, {"crs:OffsetY", T("0.25")}, {"crs:SourceState", T("sourceAutoComputed")}})["source_offset"].is_null());
  // A source that lies on the centre gives a zero offset, which is stored as no offset at all.
  EXPECT_TRUE(with({{"crs:SourceX", T("0.5")}, {"crs:OffsetY", T("0.5")}})["source_offset"].is_null());
  // Feather and opacity are fractions turned into percentages and clamped: 0.5 gives 50, 2 stops
  // at 100, and negative values stop at 0.
  EXPECT_EQ(with({{"crs:Feather", T("0.5")}})["feather"], 50.0);
  EXPECT_EQ(with({{"crs:Feather", T("2")}})["feather"], 100.0);
  EXPECT_EQ(with({{"crs:Feather", T("-0.2")}})["feather"], 0.0);
  EXPECT_EQ(with({{"crs:Opacity", T("-1")}})["opacity"], 0.0);

  // Drops, sorted and each once.
  const XmpNode bad_ellipse = S({{"crs:Masks", S({{"crs:What", T("Mask/Ellipse")}, {"crs:X", T("0.5")}, {"crs:Y", T("0.5")}, {"crs:SizeX", T("0,05")}})}});
  const XmpNode bad_circle = S({{"crs:Masks", S({{"crs:What", T("Mask/CircularGradient")}})}});
  EXPECT_EQ(spots({bad_ellipse, bad_ellipse, bad_ellipse, bad_circle}).dropped,
            (std::vector<std::string>{"circular spot", "ellipse spot"}));
  // The first three items have no usable mask and account for "unknown spot" and "spot without a
  // mask". The doubled prefix is stripped down to "Range". A lone coordinate makes the brush
  // empty, whereas "inf 0.5" does give a point, but one that cannot serve as a centre.
  const auto others = spots({T("x"), S({{"crs:Masks", A({})}}), S({{"crs:Masks", T("m")}}),
                             S({{"crs:Masks", S({{"crs:What", T("Mask/Mask/Range")}})}}),
                             S({{"crs:Masks", S({{"crs:What", T("Mask/Paint")}, {"crs:Dabs", A({T("1")})}})}}),
                             S({{"crs:SourceX", T("0.1")}, {"crs:OffsetY", T("0.1")},
                                {"crs:Masks", S({{"crs:What", T("Mask/Paint")}, {"crs:Dabs", A({T("inf 0.5")})}})}})});
  EXPECT_TRUE(others.spots.empty());
  EXPECT_EQ(others.dropped, (std::vector<std::string>{"Range", "empty brushed spot", "spot centre", "spot without a mask", "unknown spot"}));
}

TEST(RetouchSpots, TextFormAndPrecedence) {
  auto info = [](std::vector<XmpNode> items, std::vector<XmpNode> areas = {}) {
    XmpTree tree{{"crs:RetouchInfo", A(std::move(items))}};
    // The areas key is added only when there are areas, so the plain cases test a tree in which it
    // is absent.
    if (!areas.empty()) tree["crs:RetouchAreas"] = A(std::move(areas));
    return parse_retouch_spots(tree);
  };
  // Spaces around the commas and equals signs are allowed. The radius of 0.0005 is raised to
  // 0.001, and the opacity of 0.5 becomes 50, as in the struct form.
  const auto a = info({T("centerX = 0.5, centerY = 0.25, radius = 0.0005, spotType = clone, opacity = 0.5")});
  ASSERT_EQ(a.spots.size(), 1u);
  EXPECT_EQ(a.spots[0], J::parse(R"({"mode":"clone","points":[{"x":0.5,"y":0.25}],"size":0.001,"feather":0.0,"opacity":50.0,"source_offset":null})"));
  // When a key is repeated, the last value wins.
  EXPECT_EQ(info({T("centerX=0.5,centerY=0.5,radius=0.01,radius=0.02")}).spots[0]["size"], 0.02);
  // A line without a radius is skipped silently: it makes no spot and adds no drop reason.
  EXPECT_TRUE(info({T("centerX=0.5,centerY=0.5")}).spots.empty());
  EXPECT_TRUE(info({T("centerX=0.5,centerY=0.5")}).dropped.empty());
  // The expected value is written as a subtraction because the comparison is exact, and in binary
  // 0.4 - 0.5 is not the same double as -0.1.
  EXPECT_EQ(info({T("centerX=0.5,centerY=0.5,radius=0.1,sourceX=0.6,sourceY=0.4")}).spots[0]["source_offset"]["y"].get<double>(),
            0.4 - 0.5);
  // The sourceState key blocks the offset even with nothing after its equals sign.
  EXPECT_TRUE(info({T("centerX=0.5,centerY=0.5,radius=0.1,sourceState=,sourceX=0.6,sourceY=0.4")}).spots[0]["source_offset"].is_null());

  const XmpNode usable = S({{"crs:Masks", S({{"crs:What", T("Mask/Ellipse")}, {"crs:X", T("0.1")}, {"crs:Y", T("0.1")}, {"crs:SizeX", T("0.1")}})}});
  const XmpNode dropped = S({{"crs:Masks", S({{"crs:What", T("Mask/Ellipse")}})}});
  const XmpNode line = T("centerX=0.5,centerY=0.5,radius=0.1");
  // One usable area replaces all the text lines, so the result is 1 spot and not 4; the two forms
  // are never merged here.
  EXPECT_EQ(info({line, line, line}, {usable}).spots.size(), 1u);
  // When no area is usable, the text lines are used after all, and the reasons for the dropped
  // areas are still kept.
  const auto fallback = info({line, line, line}, {dropped});
  EXPECT_EQ(fallback.spots.size(), 3u);
  EXPECT_EQ(fallback.dropped, (std::vector<std::string>{"ellipse spot"}));
}

// The whole patch from a preset packet.
struct Parsed {
  tovira_metadata::PropertyMap map;
  XmpTree tree;
};
Parsed parse(std::string_view attrs, std::string_view body = "") {
  auto p = tovira_metadata::parse_xmp_packet(testing::packet(attrs, body));
  // This is EXPECT because the fatal ASSERT macros need a function that returns void.
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return {p->properties, p->tree};
}

TEST(SettingsPatch, NoCorrectionsNoSpots) {
  const Parsed p = parse(R"(crs:Exposure2012="0.5" crs:Version="15.0")");
  const crs::PatchBuild b = crs::build_settings_patch(p.map, p.tree);
  // Comparing the whole patch proves that no empty masks or spots entry is added. The keys checked
  // below are not in the packet, so they must not be marked as read either.
  EXPECT_EQ(b.patch, J::parse(R"({"light":{"exposure":0.5}})"));
  EXPECT_FALSE(b.read_keys.contains("crs:GradientBasedCorrections"));
  EXPECT_FALSE(b.read_keys.contains("crs:RetouchAreas"));
  EXPECT_TRUE(b.leftovers.empty());
}

TEST(SettingsPatch, CorrectionsOrderNamesAndBrushMerge) {
  using testing::correction;
  using testing::group;
  // The groups are written in a different order from the expected one: the mask group comes last
  // here but first in the result, and the paint group comes first here but last in the result.
  const std::string body =
      group("PaintBasedCorrections",
            {correction(R"(crs:LocalExposure2012="0.25")",
                        {R"(crs:What="Mask/Paint" crs:Dabs="d 0.1 0.1" crs:MaskBlendMode="0")",
                         R"(crs:What="Mask/Paint" crs:Dabs="d 0.2 0.2" crs:MaskBlendMode="1")",
                         R"(crs:What="Mask/Paint" crs:Dabs="d 0.3 0.3" crs:MaskBlendMode="0")"})}) +
      group("GradientBasedCorrections",
            {correction(R"(crs:LocalExposure2012="1")", {R"(crs:What="Mask/Gradient")"}),
             correction(R"(crs:CorrectionName="Sky" crs:CorrectionActive="TRUE")", {R"(crs:What="Mask/Gradient")"}),
             correction(R"(crs:CorrectionActive="On")", {R"(crs:What="Mask/Gradient")"}),
             correction("", {R"(crs:What="Mask/Object")"}),
             correction(R"(crs:LocalCurveRefineSaturation="50")", {R"(crs:What="Mask/Gradient")"})}) +
      group("MaskGroupBasedCorrections", {correction("", {R"(crs:What="Mask/Image" crs:MaskSubType="1")"})});
  const Parsed p = parse(R"(crs:Exposure2012="0")", body);
  const crs::PatchBuild b = crs::build_settings_patch(p.map, p.tree);
  const J& masks = b.patch["masks"];
  // Seven corrections go in and five masks come out. Unnamed masks are numbered by their place
  // among those kept, so "Sky" uses up the third place and the next unnamed mask is "Mask 4".
  ASSERT_EQ(masks.size(), 5u);
  EXPECT_EQ(masks[0]["components"][0]["shape"]["kind"], "subject");
  EXPECT_EQ(masks[0]["name"], "Mask 1");
  EXPECT_EQ(masks[1]["name"], "Mask 2");
  EXPECT_EQ(masks[1]["adjust"], J::parse(R"({"exposure":4.0,"amount":100.0})"));
  EXPECT_EQ(masks[2]["name"], "Sky");
  EXPECT_EQ(masks[3]["name"], "Mask 4");
  EXPECT_EQ(masks[4]["id"], 5);
  // Brushes with the same operation merge even when another stands between them. Modes 0, 1, 0
  // become an add component with two strokes, the dabs at 0.1 and 0.3, followed by one subtract
  // component.
  const J& brushes = masks[4]["components"];
  ASSERT_EQ(brushes.size(), 2u);
  EXPECT_EQ(brushes[0]["op"], "add");
  EXPECT_EQ(brushes[0]["shape"]["strokes"].size(), 2u);
  EXPECT_EQ(brushes[0]["shape"]["strokes"][1]["points"][0]["x"], 0.3);
  EXPECT_EQ(brushes[1]["op"], "subtract");
  EXPECT_EQ(b.leftovers, (std::vector<std::string>{"Mask: LocalCurveRefineSaturation", "Mask: Object"}));
  for (std::string_view g : kCorrectionGroups) EXPECT_TRUE(b.read_keys.contains(g)) << g;
}

TEST(SettingsPatch, InactiveOnlyCorrectionAndLeftovers) {
  const std::string body =
      testing::group("GradientBasedCorrections", {testing::correction(R"(crs:CorrectionActive="false")", {R"(crs:What="Mask/Gradient")"})}) +
      "<crs:RetouchAreas><rdf:Seq><rdf:li crs:SpotType=\"heal\"/></rdf:Seq></crs:RetouchAreas>";
  // Most of these settings are at values that need no report, such as a distortion scale of 100 or
  // point colours that are all -1. The vignetting scale of 90 and the unknown Foo do have to show
  // up as leftovers.
  const Parsed p = parse(
      R"(crs:Exposure2012="0" crs:EnableCalibration="False" crs:ToneCurveName2012="Linear" crs:AutoTone="True" )"
      R"(crs:Version="15" crs:PointColors="-1, -1, -1" crs:LensProfileDistortionScale="100" )"
      R"(crs:LensProfileVignettingScale="90" crs:Foo="1")",
      body + "<crs:Look><rdf:Description crs:Name=\"X\" crs:Amount=\"1\"/></crs:Look>");
  const crs::PatchBuild b = crs::build_settings_patch(p.map, p.tree);
  // The only correction is switched off, so it adds neither a mask nor a leftover. The spot is
  // dropped too, but that one leaves its reason in the list.
  EXPECT_FALSE(b.patch.contains("masks"));
  EXPECT_FALSE(b.patch.contains("spots"));
  // Neither key is in the packet. Once one correction group is present the other groups count as
  // read, and RetouchAreas does the same for RetouchInfo.
  EXPECT_TRUE(b.read_keys.contains("crs:PaintBasedCorrections"));
  EXPECT_TRUE(b.read_keys.contains("crs:RetouchInfo"));
  EXPECT_EQ(b.leftovers, (std::vector<std::string>{"Foo", "LensProfileVignettingScale", "Look", "Spot: spot without a mask"}));
  // A single value other than -1 is enough for the point colours to be reported.
  const tovira_metadata::PropertyMap colors{{"crs:PointColors", {"-1, 0.5"}}};
  EXPECT_EQ(crs::leftover_crs_keys(colors, {}), (std::vector<std::string>{"PointColors"}));
}

}  // namespace
}  // namespace presets::crs_masks
