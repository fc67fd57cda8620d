/*
 * Builds small FITS files in memory, card by card, and compares the header parser and the decoder
 * with values worked out by hand. card and kv produce 80-character cards, add_unit joins them into
 * a padded header and data unit, and image_cards, be16 and be_f32 supply common keywords and
 * big-endian samples. The finished buffer goes through decode, while expect_error compares the
 * kind and message of a failure. Units are appended in file order, so a primary header must be
 * added before its extensions.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tovira/image-codecs/codecs/fits.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using Buffer = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The second value is max_alloc (1 GiB) and the next two bound width and height, so a 70000-pixel
// row is refused on its dimensions.
DecodeLimits limits() { return {1u << 28, 1u << 30, 65535, 65535, true}; }

// Cutting before padding gives exactly one card whatever the text's length; 36 such cards fill a
// 2880-byte block.
std::string card(const std::string& text) {
  std::string c = text.substr(0, 80);
  c.resize(80, ' ');
  return c;
}
// Padding the keyword to 8 characters puts "= " in columns 9 and 10. The value is copied as given,
// so a string must bring its own quotes.
std::string kv(const std::string& key, const std::string& value) {
  std::string k = key;
  k.resize(8, ' ');
  return card(k + "= " + value);
}

// One header block (END appended, padded to 2880) and its data padded to 2880.
void add_unit(Buffer& file, const std::vector<std::string>& cards, const Buffer& data) {
  std::string h;
  for (const std::string& c : cards) h += c;
  h += card("END");
  // Rounds up to whole blocks: three cards and END take 320 bytes, and (320 + 2879) / 2880 * 2880
  // gives 2880. Header padding is spaces, while data padding below is zeros.
  h.resize((h.size() + 2879) / 2880 * 2880, ' ');
  file.insert(file.end(), h.begin(), h.end());
  file.insert(file.end(), data.begin(), data.end());
  // Rounding the whole file pads just the new data, because the file already ended on a block
  // boundary before it. Each call leaves it on such a boundary, which the next unit's header
  // relies on.
  file.resize((file.size() + 2879) / 2880 * 2880, 0);
}

// Axes go in NAXIS1-first order, so {2, 1, 3} is 2 wide, 1 high and 3 planes deep. Callers append
// extra cards before add_unit closes the header with END.
std::vector<std::string> image_cards(int bitpix, std::vector<int> axes, bool primary = true) {
  std::vector<std::string> c;
  c.push_back(primary ? kv("SIMPLE", "T") : kv("XTENSION", "'IMAGE   '"));
  c.push_back(kv("BITPIX", std::to_string(bitpix)));
  c.push_back(kv("NAXIS", std::to_string(axes.size())));
  for (std::size_t i = 0; i < axes.size(); ++i)
    c.push_back(kv("NAXIS" + std::to_string(i + 1), std::to_string(axes[i])));
  return c;
}

// Taking int lets one helper write signed and unsigned samples: -5 wraps to 0xFFFB and is stored
// as FF FB.
Buffer be16(std::vector<int> v) {
  Buffer b;
  for (int x : v) {
    b.push_back(std::uint8_t(std::uint16_t(x) >> 8));
    b.push_back(std::uint8_t(x));
  }
  return b;
}
Buffer be_f32(std::vector<float> v) {
  Buffer b;
  for (float x : v) {
    // The bit pattern is kept, and shifting by 24, 16, 8 and 0 stores the high byte first: 1.0f is
    // 0x3F800000, written as 3F 80 00 00.
    const auto u = std::bit_cast<std::uint32_t>(x);
    for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(u >> s));
  }
  return b;
}

// Naming the format outright lets a buffer without a SIMPLE card still reach the FITS decoder and
// produce its error.
CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = limits()) {
  return decode_by_format(CodecFormat::Fits, b, l);
}

void expect_error(const CodecResult<CodecImage>& r, ErrorKind kind, const std::string& message) {
  // A failed ASSERT returns from this helper alone, which keeps error() from being called on a
  // success; the calling test continues with its next check.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, kind) << r.error().text();
  EXPECT_EQ(r.error().message, message);
}

TEST(FitsCards, ValuesStringsHierarchAndCommentary) {
  using K = fits::FitsValue::Kind;
  // A doubled quote inside the string stands for one, trailing spaces are dropped and the comment
  // after the slash is left out.
  EXPECT_EQ(fits::parse_fits_value("  'it''s  ' / note"), (fits::FitsValue{K::Text, "it's"}));
  // Without a closing quote the text runs to the end, and leading spaces are kept.
  EXPECT_EQ(fits::parse_fits_value("'  lead"), (fits::FitsValue{K::Text, "  lead"}));
  EXPECT_EQ(fits::parse_fits_value("   42   / answer"), (fits::FitsValue{K::Token, "42"}));
  // A blank value is an empty Token; None is the kind given to a commentary card, as checked
  // below.
  EXPECT_EQ(fits::parse_fits_value("    "), (fits::FitsValue{K::Token, ""}));

  const auto as_card = [](const std::string& s) {
    const std::string c = card(s);
    return fits::parse_fits_card(Bytes(reinterpret_cast<const std::uint8_t*>(c.data()), 80));
  };
  const fits::FitsCard h = as_card("HIERARCH DET CHIP TEMP = 1.5 / kelvin");
  EXPECT_TRUE(h.hierarch);
  EXPECT_EQ(h.keyword, "DET CHIP TEMP");
  EXPECT_EQ(h.value, (fits::FitsValue{K::Token, "1.5"}));
  // The tab is a control character, which comes out as '?' in the commentary text.
  const fits::FitsCard c = as_card("HISTORY made\tby hand");
  EXPECT_EQ(c.keyword, "HISTORY");
  EXPECT_EQ(c.value.kind, K::None);
  EXPECT_EQ(c.commentary, "made?by hand");
}

TEST(FitsCards, TypedAccessReadsIntegersFloatsAndRowOrder) {
  Buffer file;
  // A appears twice, 16 first and 7 later, and get_int must return 16, so the first card wins. No
  // SIMPLE card is needed at this level; its absence is refused in decode.
  add_unit(file,
           {kv("A", "16"), kv("B", "+16"), kv("C", "16.0"), kv("D", "1.6D1"), kv("E", "16.5"),
            kv("F", "'16'"), kv("G", "99999999999999999999"), kv("A", "7"), kv("H", "-"),
            kv("ROWORDER", "TOP-DOWN")},
           {});
  auto header = fits::parse_fits_header(file, 0);
  ASSERT_TRUE(header) << header.error().text();
  // A plus sign, a whole number written as a float and a D exponent are all accepted: 1.6D1 is 16.
  for (const char* k : {"A", "B", "C", "D"}) EXPECT_EQ(header->get_int(k), 16) << k;
  // 16.5 is not whole, '16' is a string, a lone minus has no digits and Z has no card.
  for (const char* k : {"E", "F", "H", "Z"}) EXPECT_FALSE(header->get_int(k)) << k;
  EXPECT_FALSE(header->get_int("G"));  // beyond 9e15 as a float too
  EXPECT_EQ(header->get_float("D"), 16.0);
  EXPECT_FALSE(header->row_order());  // unquoted: ignored
  // Ten cards and END take 880 bytes, padded to one block.
  EXPECT_EQ(header->data_offset, 2880u);
}

TEST(FitsDecode, BscaleAndBzeroMapSamplesOntoTheirTypes) {
  struct Case {
    int bitpix;
    std::vector<std::string> extra;
    Buffer data;
    SampleType type;
    std::vector<double> expected;  // output order (bottom row first in the file)
  };
  // Every image is 2 x 2 with the bottom row stored first, so raw {a, b, c, d} comes out as {c, d,
  // a, b}, each sample being BZERO + BSCALE * raw before any division.
  const std::vector<Case> cases = {
      // Unsigned 16-bit convention: raw + 32768 stays 16-bit.
      {16, {kv("BZERO", "32768"), kv("BSCALE", "1")}, be16({-32768, -1, 0, 32767}),
       SampleType::U16, {32768, 65535, 0, 32767}},
      // Signed data with a negative value falls back to float, divided by 65535.
      {16, {}, be16({-5, 100, 3, 4}), SampleType::F32,
       {3 / 65535.0, 4 / 65535.0, -5 / 65535.0, 100 / 65535.0}},
      // BSCALE 2 on bytes: float, and a BLANK value comes out as 0.
      {8, {kv("BSCALE", "2.0"), kv("BLANK", "9")}, Buffer{9, 1, 2, 3}, SampleType::F32,
       {4 / 65535.0, 6 / 65535.0, 0, 2 / 65535.0}},
      // Float data within 0..1 is kept as it is; NaN is blank.
      {-32, {}, be_f32({0.25f, std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.5f}),
       SampleType::F32, {1.0, 0.5, 0.25, 0.0}},
      // Bytes with an integral BZERO: 16-bit.
      {8, {kv("BZERO", "1000")}, Buffer{0, 1, 2, 3}, SampleType::U16, {1002, 1003, 1000, 1001}},
      {8, {}, Buffer{0, 1, 2, 3}, SampleType::U8, {2, 3, 0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> cards = image_cards(c.bitpix, {2, 2});
    cards.insert(cards.end(), c.extra.begin(), c.extra.end());
    Buffer file;
    add_unit(file, cards, c.data);
    auto image = decode(file);
    ASSERT_TRUE(image) << image.error().text();
    ASSERT_EQ(image->sample_type, c.type) << c.bitpix;
    EXPECT_EQ(image->layout, ColorLayout::Gray);
    // All three sample types are widened to double, which holds their values exactly, so one loop
    // can compare them. Quotients such as 3 / 65535 are rounded in float, hence the tolerant
    // comparison.
    std::vector<double> got;
    if (c.type == SampleType::U8) got.assign(image->pixels.begin(), image->pixels.end());
    if (c.type == SampleType::U16) {
      const std::vector<std::uint16_t> u = *image->u16_samples();
      got.assign(u.begin(), u.end());
    }
    if (c.type == SampleType::F32) {
      const std::vector<float> f = *image->f32_samples();
      got.assign(f.begin(), f.end());
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(float(got[i]), float(c.expected[i])) << c.bitpix << " sample " << i;
  }
}

TEST(FitsDecode, CubesRowOrderAndExtensionWithMetadata) {
  // Three planes: RGB, red first; quoted ROWORDER keeps the stored order.
  Buffer rgb;
  auto cards = image_cards(8, {2, 1, 3});
  cards.push_back(kv("ROWORDER", "'top-down'"));
  // Planes lie one after another, red 1 2, green 3 4, blue 5 6, and are interleaved into the
  // pixels 1 3 5 and 2 4 6.
  add_unit(rgb, cards, Buffer{1, 2, 3, 4, 5, 6});
  auto image = decode(rgb);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->layout, ColorLayout::Rgb);
  EXPECT_EQ(image->pixels, (Buffer{1, 3, 5, 2, 4, 6}));
  EXPECT_TRUE(image->warnings.empty());

  // Four planes: grey from the first, and a warning carrying 4.
  Buffer cube;
  add_unit(cube, image_cards(8, {1, 1, 4}), Buffer{7, 8, 9, 10});
  image = decode(cube);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->layout, ColorLayout::Gray);
  EXPECT_EQ(image->pixels, (Buffer{7}));
  ASSERT_EQ(image->warnings.size(), 1u);
  // The count is the cube's total number of planes, not the three left out.
  EXPECT_EQ(std::get<warning::PagesSkipped>(image->warnings[0]).count, 4u);

  const auto probed = probe_image_size(cube);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().message, "no header-only size probe");

  // Empty primary (NAXIS 2 with NAXIS2 0), a BINTABLE, then the IMAGE extension; long strings,
  // HIERARCH and commentary cards become the text pairs, primary first.
  Buffer file;
  // Zero rows mean no data, so the next unit starts right after this header block. Each trailing &
  // joins the string to the next CONTINUE card. The card with a blank keyword becomes a COMMENT,
  // the wholly blank one yields no pair, and NAXISA stays in the text because its suffix is not an
  // axis number.
  add_unit(file,
           {kv("SIMPLE", "T"), kv("BITPIX", "8"), kv("NAXIS", "2"), kv("NAXIS1", "5"),
            kv("NAXIS2", "0"), kv("EXTEND", "T"), kv("OBJECT", "'abc&'"),
            card("CONTINUE  'def&'"), card("CONTINUE  'ghi'"), card("          a note"),
            card(""), kv("NAXISA", "1")},
           {});
  // Four bytes of table data occupy a full padded block, which must be skipped to reach the IMAGE
  // header.
  add_unit(file,
           {kv("XTENSION", "'BINTABLE'"), kv("BITPIX", "8"), kv("NAXIS", "2"), kv("NAXIS1", "4"),
            kv("NAXIS2", "1"), kv("PCOUNT", "0"), kv("GCOUNT", "1")},
           Buffer{1, 2, 3, 4});
  cards = image_cards(8, {1, 2}, false);
  cards.push_back(card("HIERARCH DET CHIP TEMP = 1.5 / kelvin"));
  // A HIERARCH keyword is not an axis: the width stays 1, and this 99 appears only among the text
  // pairs.
  cards.push_back(card("HIERARCH NAXIS1 = 99"));
  cards.push_back(card("COMMENT   first"));
  add_unit(file, cards, Buffer{10, 20});
  image = decode(file);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->width, 1u);
  EXPECT_EQ(image->pixels, (Buffer{20, 10}));  // bottom-up by default
  // Order and repeats both count here: COMMENT occurs once from each image header, and the table
  // adds nothing.
  EXPECT_EQ(image->metadata.text,
            (Pairs{{"OBJECT", "abcdefghi"},
                   {"COMMENT", "a note"},
                   {"NAXISA", "1"},
                   {"DET CHIP TEMP", "1.5"},
                   {"NAXIS1", "99"},
                   {"COMMENT", "first"}}));
}

TEST(FitsDecode, MalformedAndOversizedFilesFailWithTheirErrors) {
  const auto with = [](std::vector<std::string> cards, Buffer data = {}) {
    Buffer f;
    add_unit(f, cards, data);
    return f;
  };
  // A full block of blanks with one card copied over its start, so parsing runs out of input
  // without meeting END.
  Buffer no_end(2880, ' ');
  std::copy_n(kv("SIMPLE", "T").begin(), 80, no_end.begin());
  expect_error(decode(no_end), ErrorKind::Malformed, "header ends before END");
  Buffer bad_end = with(image_cards(8, {1, 1}), Buffer{1});
  // Five image cards precede END, so END is the card at 5 * 80 and this is its last column. The
  // resize then drops the data block, leaving the header nothing to continue into.
  bad_end[5 * 80 + 79] = 'x';  // "END" with more text is an ordinary card
  bad_end.resize(2880);
  expect_error(decode(bad_end), ErrorKind::Malformed, "header ends before END");
  expect_error(decode(with({kv("BITPIX", "8"), kv("NAXIS", "0")})), ErrorKind::Malformed,
               "missing SIMPLE");
  // BITPIX is absent here and in the next case, yet the axis error is the one expected, which pins
  // the order of the checks.
  expect_error(decode(with({kv("SIMPLE", "T"), kv("NAXIS", "1000")})), ErrorKind::Malformed,
               "invalid NAXIS 1000");
  expect_error(decode(with({kv("SIMPLE", "T"), kv("NAXIS", "2"), kv("NAXIS1", "-3")})),
               ErrorKind::Malformed, "missing or negative NAXIS1");
  expect_error(decode(with({kv("SIMPLE", "T"), kv("BITPIX", "8"), kv("NAXIS", "0")})),
               ErrorKind::Malformed, "the file holds no image");
  expect_error(decode(with(image_cards(12, {1, 1}), Buffer{1})), ErrorKind::Malformed,
               "invalid BITPIX 12");
  Buffer short_data = with(image_cards(16, {4, 4}), Buffer{1, 2});
  // 4 x 4 samples of 2 bytes need 32 bytes; the padding is cut so that 31 remain.
  short_data.resize(2880 + 31);
  expect_error(decode(short_data), ErrorKind::Malformed, "truncated data");
  expect_error(decode(with(image_cards(8, {1, 2, 3, 3}))), ErrorKind::Malformed,
               "truncated data");  // grey of a 9-plane cube still needs its first plane
  // The file has no pixel data either, so this also pins that dimensions are checked before the
  // data length.
  expect_error(decode(with(image_cards(8, {70000, 1}))), ErrorKind::LimitExceeded,
               "dimensions 70000x1 exceed max 65535x65535");

  // An empty primary alone gives "the file holds no image", as above; the table's ZIMAGE card
  // turns that into the more helpful Unsupported error.
  Buffer tiles = with({kv("SIMPLE", "T"), kv("BITPIX", "8"), kv("NAXIS", "0")});
  add_unit(tiles,
           {kv("XTENSION", "'BINTABLE'"), kv("BITPIX", "8"), kv("NAXIS", "2"), kv("NAXIS1", "1"),
            kv("NAXIS2", "1"), kv("ZIMAGE", "T")},
           Buffer{0});
  expect_error(decode(tiles), ErrorKind::Unsupported,
               "tile-compressed FITS (fpack) is not supported; decompress it with funpack first");
  // expect_error compares kind and message only, so the format is checked separately.
  EXPECT_EQ(decode(tiles).error().format, CodecFormat::Fits);
}

// A 16-bit attempt that turns out to need float samples is checked at float size before the
// float buffer exists: the 16-bit size passes the allocation limit, the float size does not.
TEST(FitsDecode, FloatFallbackIsCheckedAgainstTheLimitBeforeAllocating) {
  Buffer file;
  add_unit(file, image_cards(16, {4, 4}), be16({-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  DecodeLimits tight = limits();
  // The limit is inclusive: 32 bytes pass for the 16-bit attempt, then -1 forces floats, and 4 x 4
  // x 4 = 64 bytes fail. Raising it to exactly 64 succeeds.
  tight.max_alloc = 32;  // 4 x 4 x 2 bytes
  expect_error(decode(file, tight), ErrorKind::LimitExceeded, "64 bytes exceed max_alloc 32");
  tight.max_alloc = 64;
  auto image = decode(file, tight);
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->sample_type, SampleType::F32);
  // Index 12 starts the last of four output rows. The -1 comes out undivided, unlike the samples
  // of the earlier table case that holds 100.
  EXPECT_FLOAT_EQ((*image->f32_samples())[12], -1.0f);  // first stored row is the bottom one
}

}  // namespace
}  // namespace tovira_image_codecs
