/*
 * Pins the exact wording of the errors given by the JSON readers and the rules by which values are
 * accepted. describe names a value, the message builders set such a name beside what was expected,
 * and the read functions return either the value or an error text of that form. The texts are
 * compared whole, so a changed space or quote fails a test.
 */
#include "sandrel/develop/json_read.h"

#include <gtest/gtest.h>

namespace sandrel_develop::json_read {
namespace {

// A number keeps the kind it was written with: 3.0 stays floating point though it is whole.
// 18446744073709551615 is the largest unsigned 64-bit integer, which a signed one could not hold.
TEST(JsonReadDescribe, EveryKindOfValue) {
  struct Case { const char* json; const char* text; };
  const Case cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"-1", "integer `-1`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"3.0", "floating point `3.0`"},
      {"1e-7", "floating point `1e-7`"},
      {"\"light\"", "string \"light\""},
      {"[1,2]", "sequence"},
      {"{\"a\":1}", "map"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(Json::parse(c.json)), c.text) << c.json;
  // The same null has a second wording, which the caller asks for with NullAs::Unit.
  EXPECT_EQ(describe(Json(nullptr), NullAs::Unit), "unit value");
}

TEST(JsonReadMessages, TheFiveForms) {
  EXPECT_EQ(invalid_type_of(Json(nullptr), "struct Light"), "invalid type: null, expected struct Light");
  EXPECT_EQ(invalid_type_of(Json(nullptr), "f64", NullAs::Unit),
            "invalid type: unit value, expected f64");
  EXPECT_EQ(invalid_value_of(Json(-1), "u32"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(invalid_length(29, kFewerElements),
            "invalid length 29, expected fewer elements in array");
  EXPECT_EQ(invalid_length(1, "struct Point with 2 elements"),
            "invalid length 1, expected struct Point with 2 elements");
  EXPECT_EQ(missing_field("shape"), "missing field `shape`");
  // The list is worded by its length: one name stands alone, two are joined by "or", and three
  // follow "one of".
  EXPECT_EQ(unknown_variant("x", {"light"}), "unknown variant `x`, expected `light`");
  EXPECT_EQ(unknown_variant("gray", {"color", "bw"}),
            "unknown variant `gray`, expected `color` or `bw`");
  EXPECT_EQ(unknown_variant("Add", {"add", "subtract", "intersect"}),
            "unknown variant `Add`, expected one of `add`, `subtract`, `intersect`");
}

TEST(JsonReadValues, NumbersFlagsAndTexts) {
  EXPECT_EQ(read_f64(Json::parse("2")), 2.0);
  EXPECT_EQ(read_f64(Json::parse("-2.25")), -2.25);
  EXPECT_EQ(read_f64(Json(nullptr)).error(), "invalid type: null, expected f64");
  EXPECT_EQ(read_f64(Json("1")).error(), "invalid type: string \"1\", expected f64");
  // 0.1f and the double 0.1 are different numbers, so the value must be rounded to float for this
  // to hold.
  EXPECT_EQ(read_f32(Json::parse("0.1")), 0.1f);
  EXPECT_EQ(read_f32(Json(true)).error(), "invalid type: boolean `true`, expected f32");

  EXPECT_EQ(read_u32(Json::parse("4294967295")), 4294967295u);
  EXPECT_EQ(read_u32(Json::parse("0")), 0u);
  // A floating-point number is the wrong type for u32 even when whole, while an integer outside
  // 0..4294967295 has the right type and is refused as a value.
  EXPECT_EQ(read_u32(Json::parse("1.5")).error(),
            "invalid type: floating point `1.5`, expected u32");
  EXPECT_EQ(read_u32(Json::parse("3.0")).error(),
            "invalid type: floating point `3.0`, expected u32");
  EXPECT_EQ(read_u32(Json::parse("-1")).error(), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(read_u32(Json::parse("4294967296")).error(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(read_u32(Json("14")).error(), "invalid type: string \"14\", expected u32");

  EXPECT_EQ(read_bool(Json(false)), false);
  EXPECT_EQ(read_bool(Json(1)).error(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(read_string(Json("sd.color")), "sd.color");
  EXPECT_EQ(read_string(Json(nullptr)).error(), "invalid type: null, expected a string");
}

TEST(JsonReadValues, VariantNames) {
  EXPECT_EQ(read_variant_name(Json("bw")), "bw");
  // The map form is taken when it has exactly one key and that key holds null. Other content under
  // the key is an error about that content; zero or two keys are an error about the map.
  EXPECT_EQ(read_variant_name(Json::parse(R"({"auto":null})")), "auto");
  EXPECT_EQ(read_variant_name(Json::parse(R"({"auto":1})")).error(),
            "invalid type: integer `1`, expected unit");
  EXPECT_EQ(read_variant_name(Json::parse(R"({"a":null,"b":null})")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_variant_name(Json::parse("{}")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_variant_name(Json(1)).error(), "invalid type: integer `1`, expected string or map");
  EXPECT_EQ(read_variant_name(Json(nullptr)).error(), "invalid type: null, expected string or map");
}

}  // namespace
}  // namespace sandrel_develop::json_read
