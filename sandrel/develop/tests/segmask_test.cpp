/*
 * Checks segmentation masks in two steps: reading the record from JSON, and turning its text into
 * a grid of levels. Decoding goes from Base64 to a raw DEFLATE stream to signed bytes, which must
 * number exactly side times side. Good input is built with the helpers of seg_fixture, and the
 * failing cases change one thing at a time. Reading and decoding are separate, so a record can be
 * read even when its data would not decode.
 */
#include "sandrel/develop/segmask.h"

#include <gtest/gtest.h>

#include "sandrel/develop/tests/seg_fixture.h"

namespace sandrel_develop {
namespace {

using json_read::Json;
using seg_fixture::seg_data;

TEST(SegMaskDecode, SignedLevelsInEighths) {
  // Each byte is a signed level divided by 8: 0x08 is 8 and gives 1, 0xF8 is -8 and gives -1. The
  // ends of the range are 127 / 8 = 15.875 and -128 / 8 = -16.
  const SegMask m{2, seg_data({0x08, 0xF8, 0x7F, 0x80}), std::nullopt, std::nullopt};
  const auto grid = SegMask::decode_data(m);
  ASSERT_TRUE(grid);
  EXPECT_EQ(*grid, (std::vector<float>{1.0f, -1.0f, 15.875f, -16.0f}));
}

TEST(SegMaskDecode, RefusesWhatIsNotExactlyTheGrid) {
  const std::vector<std::uint8_t> nine(9, 3);
  const std::string good = seg_data(nine);
  struct Case {
    std::uint32_t side;
    std::string data;
  };
  // The text for side 1025 holds the right number of bytes, so it is the side that is refused. For
  // side 2 the grid needs four bytes, and 3, 5 or 4096 fail alike: extra output is not cut off. A
  // lone "A" carries six bits, less than a byte.
  const Case cases[] = {
      {0, good},
      {1025, seg_data(std::vector<std::uint8_t>(1025 * 1025, 0))},
      {3, ""},
      {3, good.substr(0, 4) + "*" + good.substr(4)},
      {3, "A"},
      {2, seg_data(std::vector<std::uint8_t>(3, 0))},
      {2, seg_data(std::vector<std::uint8_t>(5, 0))},
      {2, seg_data(std::vector<std::uint8_t>(4096, 0))},
      {3, std::string(good.begin(), good.end() - 4)},  // stream cut short
      {3, "AAAA"},                                       // not a DEFLATE stream
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(SegMask::decode_data(SegMask{c.side, c.data, {}, {}})) << c.side << " " << c.data;
  }
  ASSERT_TRUE(SegMask::decode_data(SegMask{3, good, {}, {}}));
  // Padding is optional and may be followed by more padding and spaces, never by data.
  std::string bare = good;
  std::erase(bare, '=');
  EXPECT_TRUE(SegMask::decode_data(SegMask{3, bare, {}, {}}));
  EXPECT_TRUE(SegMask::decode_data(SegMask{3, bare + "= \n=", {}, {}}));
  EXPECT_FALSE(SegMask::decode_data(SegMask{3, bare + "=A", {}, {}}));
}

TEST(SegMaskDecode, Base64SpacesPaddingAndLeftoverBits) {
  EXPECT_EQ(segmask::decode_base64("TWFu"), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  // Space, tab, line feed, carriage return and form feed are skipped, even inside a group of four;
  // the vertical tab below is not.
  EXPECT_EQ(segmask::decode_base64(" T\tW\nF\r\fu "), (std::vector<std::uint8_t>{'M', 'a', 'n'}));
  // Three symbols carry 18 bits, so two bytes come out and two bits are dropped; "TQ" has 12 bits
  // and gives one byte.
  EXPECT_EQ(segmask::decode_base64("TWE"), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(segmask::decode_base64("TWE="), (std::vector<std::uint8_t>{'M', 'a'}));
  EXPECT_EQ(segmask::decode_base64("TQ"), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(segmask::decode_base64("TQ===="), (std::vector<std::uint8_t>{'M'}));
  EXPECT_EQ(segmask::decode_base64("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
  EXPECT_EQ(segmask::decode_base64(""), std::vector<std::uint8_t>{});
  EXPECT_EQ(segmask::decode_base64("TWFuTWFu TW Fu\nTQ=="),
            (std::vector<std::uint8_t>{'M', 'a', 'n', 'M', 'a', 'n', 'M', 'a', 'n', 'M'}));
  // A fifth symbol leaves six bits, too few for a byte, and padding does not mend that. Nothing
  // but padding and spaces may follow a "=". The URL-safe symbols - and _ are refused.
  for (const char* bad : {"TWFuT", "TWFuT===", "TQ=x", "TQ==TWFu", "TW\vFu", "TW-u", "TW_u", "TWFu\x80"}) {
    EXPECT_FALSE(segmask::decode_base64(bad)) << bad;
  }
  // Text broken by line feeds and spaces decodes to the same grid.
  const std::vector<std::uint8_t> levels{1, 2, 3, 4, 250, 6, 7, 8, 9};
  std::string text = seg_data(levels);
  std::string broken;
  // Breaks before every third symbol, so the breaks fall at shifting places within the groups of
  // four.
  for (std::size_t i = 0; i < text.size(); ++i) broken += (i % 3 == 2 ? std::string("\n ") : "") + text[i];
  EXPECT_EQ(SegMask::decode_data(SegMask{3, broken, {}, {}}),
            SegMask::decode_data(SegMask{3, text, {}, {}}));
}

TEST(SegMaskRead, ObjectAndArrayForms) {
  // "QQ" further down is too short to hold a DEFLATE stream and is still accepted, because reading
  // does not decode. Only side is required, as "[64]" shows.
  EXPECT_EQ(SegMask::deserialize(Json::parse(R"({"side":8,"data":"QUJD","rect":[0,0.5,1,1],"grid":3,"x":[]})")),
            (SegMask{8, "QUJD", std::array<double, 4>{0, 0.5, 1, 1}, 3u}));
  EXPECT_EQ(SegMask::deserialize(Json::parse(R"({"side":8,"rect":null,"grid":null})")),
            (SegMask{8, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(SegMask::deserialize(Json::parse("[64]")), (SegMask{64, "", std::nullopt, std::nullopt}));
  EXPECT_EQ(SegMask::deserialize(Json::parse(R"([4,"QQ",[0,0,1,1],9])")),
            (SegMask{4, "QQ", std::array<double, 4>{0, 0, 1, 1}, 9u}));
  struct Case {
    const char* json;
    const char* error;
  };
  // Here null is reported as a unit value, unlike in the readers of the other sections. A rect of
  // the wrong length gives the same wording whether it is too short or too long.
  const Case cases[] = {
      {R"({"data":"QQ"})", "missing field `side`"},
      {"[]", "invalid length 0, expected struct SegMask with 4 elements"},
      {R"([1,"",null,null,5])", "invalid length 5, expected fewer elements in array"},
      {R"({"side":8.0})", "invalid type: floating point `8.0`, expected u32"},
      {R"({"side":-8})", "invalid value: integer `-8`, expected u32"},
      {R"({"side":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"side":null})", "invalid type: unit value, expected u32"},
      {R"({"side":1,"data":null})", "invalid type: unit value, expected a string"},
      {R"({"side":1,"rect":[0,0,1]})", "invalid length 3, expected an array of length 4"},
      {R"({"side":1,"rect":[0,0,1,1,1]})", "invalid length 5, expected an array of length 4"},
      {R"({"side":1,"rect":[0,null,1,1]})", "invalid type: unit value, expected f64"},
      {R"({"side":1,"rect":{}})", "invalid type: map, expected an array of length 4"},
      {R"({"side":1,"grid":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {"null", "invalid type: unit value, expected struct SegMask"},
      {R"("seg")", "invalid type: string \"seg\", expected struct SegMask"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SegMask::deserialize(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace sandrel_develop
