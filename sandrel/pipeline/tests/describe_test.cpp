/*
 * Pins the exact text description() gives for numbers, strings, lists, optionals, enums, variants
 * and nested records, and the byte stream KeyHasher takes in. The two meet in the last test, where
 * a description is fed to write_text() and finish() turns it into a key. The wording is therefore
 * part of the key: two values whose texts differ get different input, and two with the same text
 * share a key. Several records are left partly at their defaults, so a changed default changes an
 * expected text as well.
 */
#include "sandrel/pipeline/describe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sandrel_pipeline {
namespace {

namespace sd = sandrel_develop;

// The table sits on both sides of the switch to exponent form: 0.0001 and 1e15 are written out,
// 0.00009 and 1e16 are not. Whole numbers keep a ".0", which tells 1.0 from an integer 1.
TEST(Describe, FloatsTakeTheShortestFormAtTheirOwnWidth) {
  struct Case {
    double v;
    const char* text;
  };
  for (const Case& c : {Case{0.0001, "0.0001"}, Case{0.00009, "9e-5"}, Case{1e16, "1e16"},
                        Case{1e15, "1000000000000000.0"}, Case{-0.0, "-0.0"}, Case{0.0, "0.0"},
                        Case{1.0, "1.0"}, Case{std::numeric_limits<double>::infinity(), "inf"},
                        Case{-std::numeric_limits<double>::infinity(), "-inf"}}) {
    EXPECT_EQ(description(c.v), c.text);
  }
  // The float must be formatted as a float. Widened to double first, 0.1f would need many more
  // digits, starting 0.100000001, to be told from its neighbours.
  EXPECT_EQ(description(0.1f), "0.1");
  EXPECT_EQ(description(std::nanf("1")), "NaN");
  // Neither the sign nor the payload of a NaN reaches the text.
  EXPECT_EQ(description(-std::nan("7")), "NaN");
}

TEST(Describe, TextsAreQuotedAndEscaped) {
  EXPECT_EQ(description(std::string("it's \"a\" \\ b")), R"("it's \"a\" \\ b")");
  // The zero is added as a char because a literal holding it would end there when converted to
  // std::string. Control bytes with no short escape, such as 0x01, are written as a code point in
  // hex.
  EXPECT_EQ(description(std::string("\t\r\n") + '\0' + "\x01"), R"("\t\r\n\0\u{1}")");
  // C3 A1 is a printable letter and passes through as its two bytes, while C2 85 decodes to the
  // control character U+0085 and is escaped by code point, not byte by byte.
  EXPECT_EQ(description(std::string("M\xC3\xA1scara \xC2\x85")), "\"M\xC3\xA1scara \\u{85}\"");
  // A stray byte is written on its own, so two different broken texts stay apart.
  EXPECT_EQ(description(std::string("a\xFF")), R"("a\x{ff}")");
  EXPECT_NE(description(std::string("a\xFE")), description(std::string("a\xFF")));
}

TEST(Describe, RecordsListsAndOptionals) {
  EXPECT_EQ(description(sd::Point{1.0, 0.5}), "Point { x: 1.0, y: 0.5 }");
  std::string h;
  // The name is passed in and the text lands in the caller's string, so a bare array can be
  // written as if it were a named wrapper.
  describe_wrapped("Homography", std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}, h);
  EXPECT_EQ(h, "Homography([1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0])");
  EXPECT_EQ(description(sd::CropGeometry{}),
            "CropGeometry { rect: Rect { x0: 0.0, y0: 0.0, x1: 1.0, y1: 1.0 }, angle: 0.0 }");
  EXPECT_EQ(description(std::vector<sd::Spot>{}), "[]");
  EXPECT_EQ(description(std::optional<sd::Point>{}), "None");
  EXPECT_EQ(description(std::optional<sd::Point>(sd::Point{0.0, 2.0})),
            "Some(Point { x: 0.0, y: 2.0 })");
  // Tuples have no field names, so the values stand in round brackets; arrays and vectors use
  // square ones.
  EXPECT_EQ(description(std::tuple<float, float, float>{0.5f, -1.0f, 2.0f}), "(0.5, -1.0, 2.0)");
  EXPECT_EQ(description(sd::Orientation::Rotate90), "Rotate90");
  EXPECT_EQ(description(sandrel_raster::ResampleFilter::Mitchell), "Mitchell");

  // A variant is written as the alternative it holds, with no mention of MaskShape, and an
  // alternative without fields is just its name.
  EXPECT_EQ(description(sd::MaskShape{sd::shape::Subject{}}), "Subject");
  EXPECT_EQ(description(sd::MaskShape{sd::shape::Linear{{0, 0}, {1, 1}}}),
            "Linear { start: Point { x: 0.0, y: 0.0 }, end: Point { x: 1.0, y: 1.0 } }");
  EXPECT_EQ(description(sd::MaskShape{sd::shape::Landscape{"mountain"}}),
            "Landscape { class: \"mountain\" }");

  // Only points and source_offset are set; mode, size, feather and opacity in the expected text
  // are the defaults of Spot.
  sd::Spot spot;
  spot.points = {{0.25, 0.75}};
  spot.source_offset = sd::Point{0.1, -0.1};
  EXPECT_EQ(description(spot),
            "Spot { mode: Remove, points: [Point { x: 0.25, y: 0.75 }], size: 0.02, feather: "
            "50.0, opacity: 100.0, source_offset: Some(Point { x: 0.1, y: -0.1 }) }");
}

TEST(Describe, MaskWritesEveryFieldInOrderWithAmountLast) {
  sd::Mask m;
  m.id = 3;
  sd::MaskComponent c;
  c.name = "Céu";
  c.op = sd::MaskOp::Intersect;
  c.shape = sd::shape::People{2, {"face", "hair"}};
  m.components = {c};
  const std::string text = description(m);
  // Compares everything before the first "adjust", so no earlier name or value may contain that
  // word. "Mask 1" is the default name, and the accented letter stays unescaped.
  EXPECT_EQ(text.substr(0, text.find("adjust")),
            "Mask { id: 3, name: \"Mask 1\", visible: true, invert: false, components: "
            "[MaskComponent { name: Some(\"Céu\"), op: Intersect, invert: false, shape: People { "
            "person: 2, parts: [\"face\", \"hair\"] } }], ");
  // Finds the end of the adjust record: amount must be its last field, with refine and on_photo
  // following outside it.
  EXPECT_NE(text.find("color_sat: 0.0, amount: 100.0 }, refine: 0.0, on_photo: false }"),
            std::string::npos);
}

TEST(Describe, DescriptionsSeparateSignedZeroButNotNanPayloads) {
  sd::LensBlur a, b;
  a.amount = 0.0;
  b.amount = -0.0;
  // Comparing the doubles would give the opposite answer both times: 0.0 == -0.0 is true, and a
  // NaN never equals a NaN. The text separates the zeros and joins the NaNs.
  EXPECT_NE(description(a), description(b));
  a.amount = std::nan("1");
  b.amount = std::nan("2");
  EXPECT_EQ(description(a), description(b));
}

TEST(Describe, RenderRecords) {
  geometry::Frame f;
  // Integer fields print bare (src_w: 6000) and floating ones with a fraction (ow: 6000.0), so
  // changing a field's type changes the text.
  f.src_w = 6000;
  f.src_h = 4000;
  f.ow = 6000;
  f.oh = 4000;
  EXPECT_EQ(description(f),
            "Frame { src_w: 6000, src_h: 4000, orient: Normal, ow: 6000.0, oh: 4000.0, crop: "
            "CropGeometry { rect: Rect { x0: 0.0, y0: 0.0, x1: 1.0, y1: 1.0 }, angle: 0.0 }, "
            "flip_h: false, flip_v: false, warp: None, view: None, masks_on_photo: false, "
            "downscale: Mitchell }");
  EXPECT_EQ(description(std::optional<geometry::ViewWindow>(geometry::ViewWindow{0, 0, 6000, 4000})),
            "Some(ViewWindow { x: 0.0, y: 0.0, full_w: 6000.0, full_h: 4000.0 })");
  EXPECT_EQ(description(optics::Homography::identity()),
            "Homography([1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0])");

  optics::Warp w = optics::Warp::identity(3, 2);
  w.lens = optics::EmbeddedLens{};
  w.lens->vignette = optics::EmbeddedVignette{{0.5, 0, 0, 0, 0}, {0.5, 0.5}, 1.0};
  const std::string text = description(w);
  // Twelve characters end just after "3.", enough to show that the width comes first and is
  // written as a floating number.
  EXPECT_EQ(text.substr(0, 12), "Warp { w: 3.");
  EXPECT_NE(text.find("lens: Some(EmbeddedLens { warp: None, vignette: Some(EmbeddedVignette { k: "
                      "[0.5, 0.0, 0.0, 0.0, 0.0], center: Point { x: 0.5, y: 0.5 }, radius: 1.0 "
                      "}), source: File, stages: [None, None, None] }), lens_dist: "),
            std::string::npos)
      << text;

  // The catchlight is written as a plain tuple inside Some, without a type name or field names,
  // unlike the nested records above.
  redeye::EyeK eye{10.5f, 20.0f, 3.0f, 0.5f, true, redeye::Catchlight{1.0f, 2.0f, 0.1f}};
  EXPECT_EQ(description(eye),
            "EyeK { cx: 10.5, cy: 20.0, r: 3.0, darken: 0.5, pet: true, catchlight: Some((1.0, "
            "2.0, 0.1)) }");
}

TEST(KeyHasher, FeedingRules) {
  // A text is its bytes and one 0xFF, however the bytes are split.
  KeyHasher text, pieces, joined;
  // The closing byte marks where a text ends; without it "ab" then "c" would feed the same bytes
  // as "a" then "bc".
  text.write_text("[]");
  pieces.write(std::string_view("[]"));
  const std::uint8_t ff = 0xFF;
  pieces.write(std::span<const std::uint8_t>(&ff, 1));
  joined.write(std::string_view("[]\xFF"));
  EXPECT_EQ(text.finish(), pieces.finish());
  EXPECT_EQ(text.finish(), joined.finish());

  // Numbers go in little-endian; words with their count first; an option tag is a u64.
  KeyHasher words, manual;
  const double values[] = {1.5, -0.0};
  words.write_words(std::span<const double>(values));
  words.write_option_tag(true);
  words.write_flag(true);
  words.write_f32(1.0f);
  // The same input by hand: the count 2, then the bit patterns of 1.5 and -0.0. Hashing bits
  // rather than values keeps -0.0 apart from 0.0.
  manual.write_u64(2);
  manual.write_u64(0x3FF8000000000000ull);
  manual.write_u64(0x8000000000000000ull);
  // Eight bytes of option tag (1, low byte first) and one byte of flag. The length 9 is given
  // because the view would otherwise stop at the first zero byte.
  manual.write(std::string_view("\x01\0\0\0\0\0\0\0\x01", 9));
  // 1.0f is 0x3F800000, fed low byte first; the explicit length is needed again, as the first byte
  // is zero.
  manual.write(std::string_view("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(words.finish(), manual.finish());

  // The all-zero SipHash-1-3 of nothing fed.
  EXPECT_EQ(KeyHasher().finish(), base::siphash::hash13({}, {}));

  // A key fed into the next one chains them.
  KeyHasher plus, minus;
  plus.write_text(description(0.0));
  minus.write_text(description(-0.0));
  EXPECT_NE(plus.finish(), minus.finish());
}

}  // namespace
}  // namespace sandrel_pipeline
