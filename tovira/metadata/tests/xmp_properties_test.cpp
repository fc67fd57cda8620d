/*
 * Checks how flat XMP properties become a typed photo record and how the structured tree becomes
 * image regions. The number parsers are called directly first; then collect() feeds small maps to
 * collect_properties(), for single fields and for fields built from several keys. Regions take
 * another route: helpers nest XmpNode values by hand and read_regions() turns the tree into boxes,
 * so no XML is parsed on the way.
 */
#include "tovira/metadata/xmp_properties.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace tovira_metadata::xmp {
namespace {

PhotoMetadata collect(const PropertyMap& m) { return collect_properties(m, {}); }

// A value passes when it works out to a whole number from 0 to 4294967295 without rounding:
// 0.0004e7 is 4000 and 3/1.5 is 2, but 1/3 and 400.5 give nothing. Negative zero is refused, while
// the two signs in -8/-2 cancel.
TEST(XmpNumbers, ExactIntegersAndNumbers) {
  const struct {
    const char* in;
    std::optional<std::uint32_t> out;
  } exact[] = {{"400", 400},
               {"400.0", 400},
               {"4e2", 400},
               {"800/2", 400},
               {"+400", 400},
               {"400.5", {}},
               {"1/3", {}},
               {"-1", {}},
               {"4294967296", {}},
               {"7/0", {}},
               {"0", 0},
               {"0/5", 0},
               {"-0", {}},
               {"-8/-2", 4},
               {"4294967295", 4294967295u},
               {" 12E0 ", 12},
               {"1.2.3", {}},
               {"e5", {}},
               {"1e999999999999999999", {}},
               {"0.0004e7", 4000},
               {"3/1.5", 2},
               {"1e-200", {}},
               {"00012000", 12000}};
  for (const auto& c : exact) EXPECT_EQ(parse_exact_u32(c.in), c.out) << c.in;

  // Decimal holds the sign, the digits without outer zeros, and a power of ten: 0012.500e3 is
  // 12500, or 125 times 10 to the 2.
  EXPECT_EQ(parse_decimal("-0012.500e3"), (Decimal{true, "125", 2}));
  EXPECT_EQ(parse_decimal("000.000"), (Decimal{false, "0", 0}));

  const struct {
    const char* in;
    std::optional<double> out;
  } numbers[] = {{"1/250", 0.004}, {" -2/3 ", -2.0 / 3}, {"1/0", {}}, {"inf", {}}, {"NaN", {}},
                 {"1 / 2", 0.5},   {"1e400", {}},        {".5", 0.5}, {"5.", 5.0}};
  for (const auto& c : numbers) EXPECT_EQ(parse_number(c.in), c.out) << c.in;

  // Both forms give the same latitude: 51.396 / 60 is 0.8566, and 23.76 seconds are 0.396 minutes.
  // The letter sets the sign, and a lower-case s counts as south.
  EXPECT_NEAR(*parse_gps_coordinate("48,51.396N", 'N', 'S'), 48.8566, 1e-9);
  EXPECT_NEAR(*parse_gps_coordinate("48,51,23.76s", 'N', 'S'), -48.856600, 1e-6);
  // Refused in turn: 60 minutes, a letter outside the given pair, a signed degree, an empty part,
  // a fourth part, a letter alone, and empty text.
  for (const char* bad : {"48,60,0N", "48,51.396X", "-48N", "48,,1N", "1,2,3,4N", "N", ""})
    EXPECT_EQ(parse_gps_coordinate(bad, 'N', 'S'), std::nullopt) << bad;
}

TEST(XmpProperties, SingleFieldConversions) {
  EXPECT_FALSE(collect({{"tiff:Make", {"   "}}}).make);
  EXPECT_EQ(collect({{"tiff:Make", {"  Canon  "}}}).make, "Canon");
  EXPECT_DOUBLE_EQ(*collect({{"exif:ExposureTime", {"1/250"}}}).exposure_time, 0.004);
  for (const char* v : {"0", "-1/250", "1/0"})
    EXPECT_FALSE(collect({{"exif:ExposureTime", {v}}}).exposure_time) << v;
  // An ISO of zero counts as unknown, so the other key is used; the same happens below with 400.5,
  // which is not whole.
  EXPECT_EQ(
      collect({{"exif:ISOSpeedRatings", {"0"}}, {"exifEX:PhotographicSensitivity", {"200"}}}).iso,
      200u);
  EXPECT_EQ(collect({{"exif:ISOSpeedRatings", {"400", "800"}}}).iso, 400u);
  EXPECT_EQ(
      collect({{"exif:ISOSpeedRatings", {"400.5"}}, {"exifEX:PhotographicSensitivity", {"100"}}})
          .iso,
      100u);
  // The fraction is cut off, not rounded, and the result is held to the 16-bit range, so -4
  // becomes 0 and 70000 becomes 65535.
  const std::pair<const char*, std::optional<std::uint16_t>> programs[] = {
      {"2.9", 2}, {"-4", 0}, {"70000", 65535}};
  for (const auto& [in, out] : programs)
    EXPECT_EQ(collect({{"exif:ExposureProgram", {in}}}).exposure_program, out) << in;
  // Orientation is stored one lower than written, so 6 reads back as 5. Values that are out of
  // range or not whole are dropped, not clamped.
  const std::pair<const char*, std::optional<std::uint8_t>> orient[] = {
      {"6", 5}, {"6.0", 5}, {"6.5", {}}, {"0", {}}, {"9", {}}};
  for (const auto& [in, out] : orient)
    EXPECT_EQ(collect({{"tiff:Orientation", {in}}}).orientation, out) << in;
  // Halves round away from zero, and the result is held to the range -1 to 5.
  const std::pair<const char*, int> ratings[] = {{"2.5", 3}, {"-0.5", -1}, {"7", 5}, {"-3", -1}};
  for (const auto& [in, out] : ratings)
    EXPECT_EQ(collect({{"xmp:Rating", {in}}}).rating, out) << in;
  EXPECT_EQ(collect({{"xmpRights:Marked", {"TRUE"}}}).copyright_marked, true);
  EXPECT_EQ(collect({{"xmpRights:Marked", {"False"}}}).copyright_marked, false);
  EXPECT_FALSE(collect({{"xmpRights:Marked", {"yes"}}}).copyright_marked);
  EXPECT_EQ(collect({{"tiff:ImageWidth", {"abc"}}, {"exif:PixelXDimension", {"6000"}}}).pixel_width,
            6000u);
  // A width of 0 is kept, unlike an ISO of 0.
  EXPECT_EQ(collect({{"tiff:ImageWidth", {"0"}}}).pixel_width, 0u);
  const auto t = collect({{"exif:DateTimeOriginal", {"garbage"}},
                          {"xmp:CreateDate", {"2024-05-01T10:00:00Z"}}})
                     .capture_time;
  ASSERT_TRUE(t);
  EXPECT_EQ(t->year, 2024);
  EXPECT_TRUE(t->has_offset);
  EXPECT_EQ(collect({{"aux:Lens", {"50mm"}}}).lens_model, "50mm");
}

TEST(XmpProperties, CombinedFields) {
  // The specification is all or nothing: three values, or one unreadable value among four, drop
  // the whole field.
  const auto spec = collect({{"exifEX:LensSpecification", {"24/1", "70/1", "28/10", "28/10"}}});
  ASSERT_TRUE(spec.lens_spec);
  EXPECT_DOUBLE_EQ((*spec.lens_spec)[2], 2.8);
  EXPECT_FALSE(collect({{"exifEX:LensSpecification", {"24", "70", "2.8"}}}).lens_spec);
  EXPECT_FALSE(collect({{"exifEX:LensSpecification", {"24", "70", "x", "2.8"}}}).lens_spec);

  EXPECT_EQ(collect({{"dc:creator", {"A", "B"}}}).artist, "A; B");
  EXPECT_EQ(collect({{"dc:subject", {"a", "", "a"}}}).keywords,
            (std::vector<std::string>{"a", "a"}));

  // The parts are packed into the EXIF flash bits: fired is 1, return 3 shifted by one is 6, mode
  // 1 shifted by three is 8, and red-eye is 64. The sum is 79, or 0x4F; Function False leaves its
  // bit clear.
  PropertyMap flash{{"exif:Flash/exif:Fired", {"True"}},
                    {"exif:Flash/exif:Return", {"3"}},
                    {"exif:Flash/exif:Mode", {"1"}},
                    {"exif:Flash/exif:Function", {"False"}},
                    {"exif:Flash/exif:RedEyeMode", {"true"}}};
  EXPECT_EQ(collect(flash).flash, (Flash{0x4F, true}));
  flash.erase("exif:Flash/exif:Fired");
  EXPECT_FALSE(collect(flash).flash);

  PropertyMap gps{{"exif:GPSLatitude", {"48,51.396N"}},
                  {"exif:GPSLongitude", {"2,21.132E"}},
                  {"exif:GPSAltitude", {"35/1"}},
                  {"exif:GPSAltitudeRef", {"1"}}};
  auto g = collect(gps).gps;
  ASSERT_TRUE(g);
  EXPECT_NEAR(g->latitude, 48.8566, 1e-9);
  EXPECT_EQ(g->altitude, -35.0);
  gps["exif:GPSAltitudeRef"] = {"0"};
  EXPECT_EQ(collect(gps).gps->altitude, 35.0);
  // One coordinate out of range drops the whole position, altitude included.
  gps["exif:GPSLatitude"] = {"91,0N"};
  EXPECT_FALSE(collect(gps).gps);
}

XmpNode text(const char* s) { return XmpNode::make_text(s); }

XmpNode region(std::map<std::string, XmpNode, std::less<>> area,
               std::map<std::string, XmpNode, std::less<>> extra = {}) {
  extra.emplace("mwg-rs:Area", XmpNode::make_struct(std::move(area)));
  return XmpNode::make_struct(std::move(extra));
}

std::map<std::string, XmpNode, std::less<>> area(const char* x, const char* y, const char* w,
                                                 const char* h) {
  return {
      {"stArea:x", text(x)}, {"stArea:y", text(y)}, {"stArea:w", text(w)}, {"stArea:h", text(h)}};
}

// Without dim_w the tree has no AppliedToDimensions. With it the height is fixed at 4000, so a
// case varies the width alone.
std::vector<PhotoRegion> regions(std::vector<XmpNode> items, const char* dim_w = nullptr) {
  std::map<std::string, XmpNode, std::less<>> r{
      {"mwg-rs:RegionList", XmpNode::make_array(std::move(items))}};
  if (dim_w)
    r.emplace("mwg-rs:AppliedToDimensions",
              XmpNode::make_struct({{"stDim:w", text(dim_w)}, {"stDim:h", text("4000")}}));
  XmpTree tree;
  tree.emplace("mwg-rs:Regions", XmpNode::make_struct(std::move(r)));
  return read_regions(tree);
}

TEST(XmpRegions, BoxesRotationsAndUnits) {
  // A box lists left, top, right, bottom, while an area gives its centre and size: 0.5 with width
  // 0.2 spans 0.4 to 0.6. Rotations near a quarter turn count as one, so 1.55 swaps the sides, but
  // 0.7 changes nothing. The centre turns with the image: under -1.5708, (0.3, 0.2) moves to (0.8,
  // 0.3).
  const struct {
    XmpNode item;
    const char* dims;
    std::optional<std::array<double, 4>> box;
  } cases[] = {
      {region(area("0.5", "0.5", "0.2", "0.4")), nullptr, {{0.4, 0.3, 0.6, 0.7}}},
      {region(area("0.5", "0.5", "0.2", "0.4"), {{"mwg-rs:Rotation", text("-1.5708")}}),
       nullptr,
       {{0.3, 0.4, 0.7, 0.6}}},
      {region(area("0.5", "0.5", "0.2", "0.4"), {{"mwg-rs:Rotation", text("1.55")}}),
       nullptr,
       {{0.3, 0.4, 0.7, 0.6}}},
      {region(area("0.5", "0.5", "0.2", "0.4"), {{"mwg-rs:Rotation", text("-3.14159")}}),
       nullptr,
       {{0.4, 0.3, 0.6, 0.7}}},
      {region(area("0.5", "0.5", "0.2", "0.4"), {{"mwg-rs:Rotation", text("0.7")}}),
       nullptr,
       {{0.4, 0.3, 0.6, 0.7}}},
      {region(area("0.3", "0.2", "0.1", "0.2"), {{"mwg-rs:Rotation", text("-1.5708")}}),
       nullptr,
       {{0.7, 0.25, 0.9, 0.35}}},
      {region([] {
         // Pixel areas are divided by the applied dimensions: 3000 / 6000 is 0.5 and 600 / 6000 is
         // 0.1, so the box runs from 0.45 to 0.55 across.
         auto a = area("3000", "1000", "600", "800");
         a.emplace("stArea:unit", text("Pixel"));
         return a;
       }()),
       "6000",
       {{0.45, 0.15, 0.55, 0.35}}},
      {region([] {
         // A zero width leaves nothing to divide by, so the region is dropped.
         auto a = area("3000", "1000", "600", "800");
         a.emplace("stArea:unit", text("pixel"));
         return a;
       }()),
       "0",
       {}},
      {region(area("0.95", "0.5", "0.2", "0.2")), nullptr, {{0.85, 0.4, 1.0, 0.6}}},
      {region(area("1.5", "0.5", "0.2", "0.2")), nullptr, {}},
      {region(area("0.5", "0.5", "0", "0.2")), nullptr, {}},
      {region(area("0.5", "0.5", "0.2", "-0.1")), nullptr, {}},
      {region(area("2000000", "0.5", "0.2", "0.2")), nullptr, {}},
      {region(area("1/2", "0.5", "0.2", "0.2")), nullptr, {{0.4, 0.4, 0.6, 0.6}}},
  };
  // A box crossing an edge is cut there, as when 0.95 + 0.1 becomes 1.0, but one centred at 1.5
  // lies wholly outside and gives no region.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto got = regions({cases[i].item}, cases[i].dims);
    ASSERT_EQ(got.size(), cases[i].box ? 1u : 0u) << i;
    if (!cases[i].box) continue;
    const auto& b = *cases[i].box;
    EXPECT_NEAR(got[0].left, b[0], 1e-4) << i;
    EXPECT_NEAR(got[0].top, b[1], 1e-4) << i;
    EXPECT_NEAR(got[0].right, b[2], 1e-4) << i;
    EXPECT_NEAR(got[0].bottom, b[3], 1e-4) << i;
  }
}

TEST(XmpRegions, ItemsNamesAndKinds) {
  const auto a = [] { return area("0.5", "0.5", "0.2", "0.2"); };
  // An item without an Area leaves no gap in the result, so the bar code is at index 1.
  const auto got = regions({
      region(a(), {{"mwg-rs:Type", text("FACE")}, {"mwg-rs:Name", text("   ")}}),
      XmpNode::make_struct({{"mwg-rs:Type", text("Pet")}}),  // no Area: skipped
      region(a(), {{"mwg-rs:Type", text("BarCode")},
                   {"mwg-rs:Name", XmpNode::make_array({text(" Ana "), text("B")})}}),
      region(a(), {{"mwg-rs:Type", text(" Animal ")}}),
      region(a()),
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].kind.type, RegionKind::Type::Face);
  EXPECT_FALSE(got[0].name);
  EXPECT_EQ(got[1].kind.type, RegionKind::Type::BarCode);
  // With several names the first is taken and trimmed.
  EXPECT_EQ(got[1].name, "Ana");
  // An unknown type keeps its trimmed text; a missing type gives the same kind with empty text.
  EXPECT_EQ(got[2].kind, (RegionKind{RegionKind::Type::Other, "Animal"}));
  EXPECT_EQ(got[3].kind, (RegionKind{RegionKind::Type::Other, ""}));

  // A single structure in place of the list yields one region.
  XmpTree tree;
  tree.emplace("mwg-rs:Regions", XmpNode::make_struct({{"mwg-rs:RegionList", region(a())}}));
  EXPECT_EQ(read_regions(tree).size(), 1u);
}

}  // namespace
}  // namespace tovira_metadata::xmp
