/*
 * Feeds XPM text to the decoder, in the C-source form (XPM3) and the plain-line form (XPM2), and
 * checks the RGBA pixels or the exact error message. Most cases sit in tables of input and
 * expected result, and SCOPED_TRACE names the failing row. Colour parsing is tested directly
 * first, then through whole images, where the choice between several colour keys matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/xpm.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;
using Rgba = std::array<std::uint8_t, 4>;

CodecResult<CodecImage> decode(const std::string& s, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Xpm, Buffer(s.begin(), s.end()), l);
}

TEST(Xpm, DecodesBothForms) {
  // Quotes inside the line comment must not open a string. Keys are two characters, so "a "
  // includes its space, and the third key is a quote and a backslash once the C escapes are
  // undone. The last row and the XPMEXT string have no comma between them yet must count as
  // separate strings, or the row would be too wide.
  const std::string xpm3 =
      "/* XPM */\n/**/ // a line comment with \"quotes\"\nstatic char *x[] = {\n"
      "/* values */ \"2 2 3 2 0 0 XPMEXT\",\n"
      "\"a c None\", \"b  m white c red\",\n\"\\\"\\\\ g4 #808080 s background\",\n"
      "\"a b \",\n\"\\\"\\\\a \"\n\"XPMEXT ext\"};\n";
  // Same picture without C syntax: the quote and backslash of the third key stand for themselves.
  // The CRLF, the comment and the blank line must all be skipped.
  const std::string xpm2 =
      "! XPM2\r\n!a comment\n\n2 2 3 2\nA c None\nbb m white c red\n\"\\ g4 #808080 s bg\n"
      "A bb\n\"\\A \n";
  for (const auto& [file, name] : {std::pair{xpm3, "xpm3"}, std::pair{xpm2, "xpm2"}}) {
    SCOPED_TRACE(name);
    auto img = decode(file);
    ASSERT_TRUE(img) << img.error().text();
    EXPECT_EQ(img->width, 2u);
    EXPECT_EQ(img->height, 2u);
    EXPECT_EQ(img->layout, ColorLayout::Rgba);
    EXPECT_EQ(img->pixels, (Buffer{0, 0, 0, 0, 255, 0, 0, 255, 128, 128, 128, 255, 0, 0, 0, 0}));
  }
  // Here # is a palette key as well as the start of a hex colour, and a colour name may contain
  // spaces.
  auto img = decode("! XPM2\n!c\n\n2 1 2 1\n. c #F0A\n# c Light Goldenrod Yellow\n.#\n");
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(img->pixels, (Buffer{255, 0, 170, 255, 250, 250, 210, 255}));
}

TEST(Xpm, ColourSpecifications) {
  // Hex colours need the same number of digits per channel, so five digits fail; in #F0A each
  // digit is doubled, A becoming 0xAA = 170. Names ignore case and hyphens. Plain gray is the X11
  // value 190, not the CSS 128.
  const std::vector<std::pair<std::string, std::optional<Rgba>>> cases = {
      {"None", Rgba{0, 0, 0, 0}},          {"NONE", Rgba{0, 0, 0, 0}},
      {"#F0A", Rgba{255, 0, 170, 255}},    {"#FF00AA", Rgba{255, 0, 170, 255}},
      {"#FFFF0000AAAA", Rgba{255, 0, 170, 255}}, {"#FFFFF", std::nullopt},
      {"#GG0000", std::nullopt},           {"light-blue", Rgba{173, 216, 230, 255}},
      {"Grey50", Rgba{127, 127, 127, 255}}, {"teal", Rgba{0, 128, 128, 255}},
      {"crimson", std::nullopt},           {"gray", Rgba{190, 190, 190, 255}},
      {"yellowgreen", Rgba{154, 205, 50, 255}}, {"aliceblue", Rgba{240, 248, 255, 255}},
      {"DebianRed", std::nullopt},
  };
  for (const auto& [spec, want] : cases) {
    SCOPED_TRACE(spec);
    EXPECT_EQ(xpm::parse_colour(spec), want);
  }
}

TEST(Xpm, KeyPriority) {
  // A c colour wins even when m comes before it, and the first of two c entries is used. A bad c
  // value is an error and does not fall back to m. A symbolic s name alone gives no colour.
  const std::vector<std::pair<std::string, std::optional<Rgba>>> cases = {
      {"m white c red", Rgba{255, 0, 0, 255}},
      {"c red c blue", Rgba{255, 0, 0, 255}},
      {"g4 #808080 s background", Rgba{128, 128, 128, 255}},
      {"c bogus m white", std::nullopt},
      {"s background", std::nullopt},
  };
  for (const auto& [rest, want] : cases) {
    SCOPED_TRACE(rest);
    // No space follows the key: its end is set by the chars-per-pixel count of 1.
    auto img = decode("! XPM2\n1 1 1 1\n." + rest + "\n.\n");
    if (want) {
      ASSERT_TRUE(img) << img.error().text();
      EXPECT_EQ(img->pixels, Buffer(want->begin(), want->end()));
    } else {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().message, "unsupported or missing XPM colour");
    }
  }
}

TEST(Xpm, HostileFilesGiveTheirErrors) {
  // Each input breaks one rule. A number too long to parse is "invalid", while 4294967296 parses
  // but does not fit 32 bits and is an "overflow". The short row has 3 characters where 2 pixels
  // of 2 need 4.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/* XPN */", "not an XPM2/XPM3 image"},
      {"/* XPM */ /* open", "unterminated C comment"},
      {"/* XPM */ \"1 1 1 1\\", "truncated C escape"},
      {"/* XPM */ \"1 1 1 1", "unterminated XPM string"},
      {"/* XPM */ {};", "missing image header"},
      {"! XPM2\n\xFF 1 1 1\n", "non-UTF-8 XPM header"},
      {"! XPM2\n1 1 1\n", "missing chars per pixel"},
      {"! XPM2\n1 -1 1 1\n", "invalid height"},
      {"! XPM2\n1 + 1 1\n", "invalid height"},
      {"! XPM2\n99999999999999999999 1 1 1\n", "invalid width"},
      {"! XPM2\n1 1 65537 1\n", "invalid XPM dimensions, palette size or chars per pixel"},
      {"! XPM2\n1 1 1 9\n", "invalid XPM dimensions, palette size or chars per pixel"},
      {"! XPM2\n0 1 1 1\n", "invalid XPM dimensions, palette size or chars per pixel"},
      {"! XPM2\n4294967296 1 1 1\n", "width overflow"},
      {"! XPM2\n1 4294967296 1 1\n", "height overflow"},
      {"! XPM2\n1 1 2 1\n. c red\n", "truncated palette or image rows"},
      {"! XPM2\n1 1 1 2\n.\n..\n", "truncated colour key"},
      {"! XPM2\n1 1 1 1\n. c \xFF\n.\n", "invalid colour name"},
      {"! XPM2\n1 1 2 1\n. c red\n. c blue\n.\n", "duplicate XPM palette key"},
      {"! XPM2\n2 1 1 2\n.. c red\n...\n", "XPM row has the wrong width"},
      {"! XPM2\n1 1 1 1\n. c red\n#\n", "unknown palette key"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    auto img = decode(file);
    ASSERT_FALSE(img);
    EXPECT_EQ(img.error().kind, ErrorKind::Malformed);
    EXPECT_EQ(img.error().format, CodecFormat::Xpm);
    EXPECT_EQ(img.error().message, message);
  }
  DecodeLimits l = fixtures::limits();
  // 2 x 2 RGBA pixels need 16 bytes, one more than allowed.
  l.max_alloc = 15;
  auto img = decode("! XPM2\n2 2 1 1\n. c red\n..\n..\n", l);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message, "16 bytes exceed max_alloc 15");
}

}  // namespace
}  // namespace tovira_image_codecs
