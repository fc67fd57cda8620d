// The tag decoders and the profile parser, over hand-made bytes.
#include <gtest/gtest.h>

#include "tovira/cms/profile.h"
#include "tovira/cms/tags.h"
#include "tovira/cms/tests/icc_bytes.h"

namespace tovira_cms {
namespace {

using namespace tovira_cms::testing;

// Success yields a default CmsError instead of reading an error that is not there, so a wrongly
// accepted input shows up as a failed comparison.
CmsError error_of(const auto& r) { return r ? CmsError{} : r.error(); }

// Builds a multi-language text tag: a 16-byte header, one 12-byte record per language, then the
// UTF-16 texts. Language strings need at least two characters, since the first two are read
// without a check.
ByteString mluc(std::vector<std::pair<std::string, std::u16string>> records) {
  ByteString b;
  put_sig(b, "mluc");
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(records.size()));
  put32(b, 12);
  // Text offsets count from the start of the tag. With two records the first text begins at 16 +
  // 24 = 40.
  std::size_t text_at = 16 + 12 * records.size();
  ByteString texts;
  for (const auto& [lang, text] : records) {
    b.push_back(static_cast<std::uint8_t>(lang[0]));
    b.push_back(static_cast<std::uint8_t>(lang[1]));
    put16(b, 0);
    put32(b, static_cast<std::uint32_t>(2 * text.size()));
    // texts.size() has to be read before this record's text is appended; afterwards it would point
    // past the text.
    put32(b, static_cast<std::uint32_t>(text_at + texts.size()));
    for (char16_t c : text) put16(texts, c);
  }
  b.insert(b.end(), texts.begin(), texts.end());
  return b;
}

TEST(TextTags, Decoding) {
  // The English record wins although it comes second, and its leading space is trimmed.
  EXPECT_EQ(decode_text_tag(mluc({{"de", u"Farbe"}, {"en", u" Colour\0\0"}})), "Colour");
  EXPECT_EQ(decode_text_tag(mluc({{"fr", u"Couleur"}})), "Couleur");
  ByteString past = mluc({{"en", u"abc"}});
  // Byte 24 is the text offset of the first record (16 + 8). Pointing it past the end yields an
  // empty string, not an error.
  set32(past, 24, 1000);
  EXPECT_EQ(decode_text_tag(past), "");
  // A surrogate without its partner decodes to U+FFFD, which is EF BF BD in UTF-8.
  ByteString surrogate = mluc({{"en", u"a\xD800z"}});
  EXPECT_EQ(decode_text_tag(surrogate), "a\xEF\xBF\xBDz");

  ByteString desc;
  put_sig(desc, "desc");
  put32(desc, 0);
  put32(desc, 8);
  // The explicit length of 11 keeps the embedded null. The declared count of 8 reaches one byte
  // beyond that null, yet the text ends at the null.
  for (char c : std::string_view("  sRGB\0junk", 11)) desc.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decode_text_tag(desc), "sRGB");
  set32(desc, 8, 100);
  EXPECT_EQ(decode_text_tag(desc), "");

  ByteString text;
  put_sig(text, "text");
  put32(text, 0);
  // 0xFF is not ASCII and becomes U+FFFD; the trailing space is trimmed.
  for (int c : {0x6F, 0x6B, 0xFF, 0x20}) text.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decode_text_tag(text), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_text_tag(ByteString{'m', 'l'}), "");
}

TEST(CurveTags, Decoding) {
  // A single entry is a gamma in 8.8 fixed point: 0x0233 is 563, and 563 / 256 = 2.19921875. The
  // size of 14 is 12 header bytes plus one two-byte entry.
  const auto gamma = decode_curve(curv_tag({0x0233}));
  ASSERT_TRUE(gamma);
  EXPECT_EQ(gamma->curve, Curve::gamma(2.19921875));
  EXPECT_EQ(gamma->size, 14u);
  EXPECT_EQ(decode_curve(curv_tag({}))->curve, Curve::identity());

  ByteString huge;
  put_sig(huge, "curv");
  put32(huge, 0);
  // This is 2^20 + 1 entries with no data behind them. The expected message shows that the length
  // limit is tested before the available bytes.
  put32(huge, 1'048'577);
  EXPECT_EQ(error_of(decode_curve(huge)).message, "curve too long");
  ByteString big = huge;
  // 70,000 entries are within the limit but need 140,000 bytes, so this time the missing data is
  // reported.
  set32(big, 8, 70'000);
  big.resize(100);
  EXPECT_EQ(error_of(decode_curve(big)).kind, CmsError::Kind::Truncated);

  ByteString para;
  put_sig(para, "para");
  put32(para, 0);
  put16(para, 5);
  put16(para, 0);
  para.resize(40);
  const CmsError t5 = error_of(decode_curve(para));
  EXPECT_EQ(t5.kind, CmsError::Kind::Unsupported);
  EXPECT_EQ(t5.message, "parametric curve type 5");
  // Byte 9 is the low byte of the big-endian function type at offset 8. Type 3 takes five
  // four-byte parameters, but 28 bytes hold only four after the 12-byte header, so the fifth read
  // fails.
  para[9] = 3;
  para.resize(28);
  EXPECT_EQ(error_of(decode_curve(para)), CmsError::truncated(4));
  // A type byte outside ASCII is replaced in the message, which keeps the error text valid UTF-8.
  ByteString odd = {'x', 0xFF, 'y', 'z', 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(error_of(decode_curve(odd)).message, "curve type x\xEF\xBF\xBDyz");
}

TEST(CurveTags, CurveSetsAlignToFourBytes) {
  ByteString set = curv_tag({0x0100});  // 14 bytes
  // The first curve ends at byte 14 and the next starts at the following multiple of four. Without
  // these two padding bytes the decoder would start two bytes into the second curve.
  set.resize(16);
  const ByteString second = gamma_tag(2.0);
  set.insert(set.end(), second.begin(), second.end());
  const auto curves = decode_curve_set(set, 0, 2);
  ASSERT_TRUE(curves);
  EXPECT_EQ((*curves)[1], Curve::gamma(2.0));
  EXPECT_EQ(error_of(decode_curve_set(set, 40, 1)).kind, CmsError::Kind::Truncated);
}

// Lays out a CLUT element: 16 bytes of grid sizes, the precision at byte 16, three padding bytes,
// and zeroed data from byte 20. At most 16 grid sizes may be passed, since they are copied into a
// fixed area.
ByteString clut_element(std::vector<std::uint8_t> grid, std::uint8_t precision, std::size_t values) {
  ByteString b(16, 0);
  std::copy(grid.begin(), grid.end(), b.begin());
  b.push_back(precision);
  b.resize(20 + values * precision, 0);
  return b;
}

TEST(LutElements, ClutChecksInOrder) {
  EXPECT_EQ(error_of(decode_lut_clut(clut_element({2, 0, 2}, 2, 0), 0, 3, 3)).message,
            "zero grid points");
  // 17^6 × 3 is 72,412,707 values. No data follows, so the size limit has to be applied before the
  // data is looked for.
  EXPECT_EQ(error_of(decode_lut_clut(clut_element({17, 17, 17, 17, 17, 17}, 2, 0), 0, 6, 3)).message,
            "CLUT too large");
  EXPECT_EQ(error_of(decode_lut_clut(clut_element({2, 2, 2}, 3, 24), 0, 3, 3)).message,
            "CLUT precision 3");
  // A 2×2×2 grid with three outputs needs 24 values; 23 are supplied.
  EXPECT_EQ(error_of(decode_lut_clut(clut_element({2, 2, 2}, 2, 23), 0, 3, 3)).kind,
            CmsError::Kind::Truncated);
  EXPECT_EQ(error_of(decode_lut_clut(ByteString(19), 0, 3, 3)), CmsError::truncated(20));
  const auto ok = decode_lut_clut(clut_element({2, 3, 2}, 1, 36), 0, 3, 3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->clut.dims, (std::vector<std::uint64_t>{2, 3, 2}));
  // The matrix element is twelve four-byte numbers, 48 bytes in all.
  EXPECT_EQ(error_of(decode_lut_matrix(ByteString(47), 0)), CmsError::truncated(48));
}

TEST(LutElements, BudgetsStopManyTablesThatAreEachWithinLimits) {
  // The budgets persist between calls, so the test starts from a known state.
  reset_parse_budgets();
  EXPECT_TRUE(take_lut_value_budget(12'000'000));
  EXPECT_TRUE(take_lut_value_budget(12'000'000));
  // A third 12,000,000 would bring the total to 36,000,000, above the 33,554,432 allowed.
  const auto third = take_lut_value_budget(12'000'000);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message, "the profile's lookup tables hold too many values");
  // 24,000,000 + 9,554,432 is exactly the full allowance. This succeeds only if the refused
  // request took nothing.
  EXPECT_TRUE(take_lut_value_budget(9'554'432));  // unchanged by the failure
  EXPECT_TRUE(take_curve_sample_budget(16'777'216));
  EXPECT_EQ(take_curve_sample_budget(1).error().message,
            "the profile's curves hold too many samples");
  // Both budgets are spent at this point. Left that way, later decoding that draws on them would
  // fail for reasons of its own.
  reset_parse_budgets();
}

// lut8 or lut16 with a 3x3 matrix, i inputs, o outputs and g grid points, tables of n entries.
ByteString mft(bool lut16, int i, int o, int g, std::array<double, 9> matrix, int n = 2) {
  ByteString b;
  put_sig(b, lut16 ? "mft2" : "mft1");
  put32(b, 0);
  b.push_back(static_cast<std::uint8_t>(i));
  b.push_back(static_cast<std::uint8_t>(o));
  b.push_back(static_cast<std::uint8_t>(g));
  b.push_back(0);
  for (double v : matrix) put_s15(b, v);
  // lut8 tables have a fixed 256 entries, so n matters only for lut16, which stores the input and
  // output table lengths explicitly.
  const int entries = lut16 ? n : 256;
  if (lut16) {
    put16(b, static_cast<std::uint32_t>(n));
    put16(b, static_cast<std::uint32_t>(n));
  }
  std::size_t values = static_cast<std::size_t>(o);
  for (int k = 0; k < i; ++k) values *= static_cast<std::size_t>(g);
  // For a lut8 with three inputs, three outputs and two grid points this is 768 + 24 + 768 = 1560
  // values of one byte.
  const std::size_t count = static_cast<std::size_t>(i * entries) + values + static_cast<std::size_t>(o * entries);
  // Tables too large to be read are cut short: the parser refuses them before their data.
  b.resize(b.size() + std::min<std::size_t>(count * (lut16 ? 2 : 1), 1 << 20), 0x40);
  return b;
}

constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
// Exchanges the first two channels, so it cannot be mistaken for an identity and dropped on that
// ground.
constexpr std::array<double, 9> kSwap{0, 1, 0, 1, 0, 0, 0, 0, 1};

std::vector<Stage::Kind> kinds(const Lut& lut) {
  std::vector<Stage::Kind> k;
  for (const Stage& s : lut.stages) k.push_back(s.kind);
  return k;
}

// Wraps one tag as if it were a whole profile with a single table entry. The signature stays A2B0
// in both directions; the flag alone decides how the tag is interpreted.
CmsResult<std::optional<Lut>> read_one(const ByteString& tag, bool device_to_pcs) {
  const std::vector<TagEntry> tags{TagEntry{0, signature_of("A2B0"), tag.size()}};
  // Without the reset, values taken by earlier cases would count against this one.
  reset_parse_budgets();
  return read_lut_tag(tags, tag, signature_of("A2B0"), device_to_pcs);
}

TEST(LutTags, LegacyTables) {
  using K = Stage::Kind;
  // The matrix is not an identity, yet it is left out in the device to PCS direction. The reverse
  // direction below puts it first.
  const auto a2b = read_one(mft(false, 3, 3, 2, kSwap), true);
  ASSERT_TRUE(a2b && *a2b);
  EXPECT_EQ(kinds(**a2b), (std::vector<K>{K::Curves, K::Clut, K::Curves}));
  const auto b2a = read_one(mft(false, 3, 3, 2, kSwap), false);
  EXPECT_EQ(kinds(**b2a), (std::vector<K>{K::Matrix, K::Curves, K::Clut, K::Curves}));
  EXPECT_EQ(kinds(**read_one(mft(true, 3, 3, 2, kIdentity), false)),
            (std::vector<K>{K::Curves, K::Clut, K::Curves}));
  EXPECT_EQ((**read_one(mft(true, 3, 1, 2, kIdentity, 300), false)).stages[0].curves[0].table.size(), 300u);

  struct Bad {
    ByteString tag;
    std::string message;
  };
  // Table lengths 1 and 4097 lie just outside the accepted range. Fifteen inputs with three grid
  // points and two outputs would need 3^15 × 2 = 28,697,814 values, which is refused from the
  // header alone.
  const Bad bad[] = {
      {mft(true, 3, 3, 2, kIdentity, 1), "bad lut16 table size"},
      {mft(true, 3, 3, 2, kIdentity, 4097), "bad lut16 table size"},
      {mft(false, 0, 3, 2, kIdentity), "bad lut dimensions"},
      {mft(false, 3, 3, 0, kIdentity), "bad lut dimensions"},
      {mft(false, 15, 2, 3, kIdentity), "CLUT too large"},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(error_of(read_one(b.tag, true)).message, b.message);
  }
  ByteString cut = mft(true, 3, 3, 2, kIdentity);
  // One missing byte at the end is enough to make the last table incomplete.
  cut.resize(cut.size() - 1);
  EXPECT_EQ(error_of(read_one(cut, true)).kind, CmsError::Kind::Truncated);
}

// lutAtoB/lutBtoA with the given element offsets over a body of curves and a CLUT.
ByteString lut_ab(const char* type, int i, int o, std::array<std::uint32_t, 5> offsets, ByteString body) {
  // The header written here is 32 bytes long, so an offset of 32 addresses the first byte of the
  // body.
  ByteString b;
  put_sig(b, type);
  put32(b, 0);
  b.push_back(static_cast<std::uint8_t>(i));
  b.push_back(static_cast<std::uint8_t>(o));
  put16(b, 0);
  // The order is B curves, matrix, M curves, CLUT, A curves. An offset of 0 means that the element
  // is absent.
  for (auto off : offsets) put32(b, off);
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(LutTags, AToBAndBToA) {
  // An empty curve is 12 bytes, already a multiple of four, so the three can follow one another
  // without padding.
  ByteString three_identities;
  for (int k = 0; k < 3; ++k) {
    const ByteString c = curv_tag({});
    three_identities.insert(three_identities.end(), c.begin(), c.end());
  }
  struct Case {
    ByteString tag;
    bool a_to_b;
    std::string message;  // empty: parses
  };
  // Every row uses the same body; only the type, channel counts, offsets and direction change. A
  // CLUT offset of 32 points at curve data, but the missing A curves are reported before that data
  // matters.
  const Case cases[] = {
      {lut_ab("mAB ", 3, 3, {32, 0, 0, 0, 0}, three_identities), true, ""},
      {lut_ab("mAB ", 3, 3, {32, 0, 0, 32, 0}, three_identities), true,
       "lutAtoB with CLUT but no A curves"},
      {lut_ab("mAB ", 3, 1, {32, 0, 0, 0, 0}, three_identities), true,
       "lutAtoB without CLUT changes channel count"},
      {lut_ab("mAB ", 3, 3, {0, 0, 0, 0, 0}, three_identities), true, "lutAtoB without B curves"},
      {lut_ab("mBA ", 3, 3, {0, 0, 0, 0, 0}, three_identities), false, "lutBtoA without B curves"},
      {lut_ab("mBA ", 3, 3, {32, 0, 0, 32, 0}, three_identities), false,
       "lutBtoA with CLUT but no A curves"},
      {lut_ab("mBA ", 3, 4, {32, 0, 0, 0, 0}, three_identities), false,
       "lutBtoA without CLUT changes channel count"},
      {lut_ab("mAB ", 0, 3, {32, 0, 0, 0, 0}, three_identities), true, "bad lutAB dimensions"},
      // A matrix whose M curves offset is 0 reads the tag's own type as a curve.
      {lut_ab("mAB ", 3, 3, {32, 32, 0, 0, 0}, three_identities), true, "curve type mAB "},
  };
  for (const Case& c : cases) {
    const auto r = read_one(c.tag, c.a_to_b);
    if (c.message.empty()) {
      ASSERT_TRUE(r && *r);
      // B curves alone are a complete table as long as the channel count does not change, and they
      // give one stage.
      EXPECT_EQ(kinds(**r), std::vector<Stage::Kind>{Stage::Kind::Curves});
      EXPECT_EQ((**r).kind, LutKind::LutAB);
    } else {
      EXPECT_EQ(error_of(r).message, c.message);
    }
  }
  ByteString other;
  put_sig(other, "ncl2");
  EXPECT_EQ(error_of(read_one(other, true)).message, "LUT type ncl2");
}

// --- The parser ---------------------------------------------------------------------------

Header rgb_header() { return {}; }

TEST(Parser, MinimalAndTruncated) {
  ByteString minimal = make_icc(rgb_header(), {});
  // 128 header bytes plus the four-byte tag count make the smallest profile accepted.
  ASSERT_EQ(minimal.size(), 132u);
  EXPECT_EQ(error_of(parse_icc_profile(std::span(minimal).first(131))), CmsError::truncated(132));
  const auto p = parse_icc_profile(minimal);
  ASSERT_TRUE(p);
  // Without a white point tag the media white falls back to D50.
  EXPECT_EQ(p->media_white, kD50);
  EXPECT_EQ(p->desc_text, "");
  EXPECT_EQ(p->bytes->size(), 132u);
  ByteString not_icc = minimal;
  // Byte 36 starts the acsp signature that marks a file as an ICC profile.
  not_icc[36] = 'x';
  EXPECT_EQ(error_of(parse_icc_profile(not_icc)).kind, CmsError::Kind::NotIcc);
}

TEST(Parser, EffectiveSize) {
  const ByteString base = make_icc(rgb_header(), {{"wtpt", xyz_tag(0.9, 1.0, 0.8)}});
  // Zero, a size smaller than the header and a size larger than the data are all unusable, and
  // parsing goes on with the actual length.
  for (std::uint32_t declared : {0u, 100u, 5000u}) {
    ByteString b = base;
    set32(b, 0, declared);
    const auto p = parse_icc_profile(b);
    ASSERT_TRUE(p) << declared;
    EXPECT_NEAR(p->media_white[0], 0.9, 1e-4);
  }
  // A declared size that cuts the tag off: the tag is out of range, yet the copy keeps it all.
  ByteString cut = base;
  set32(cut, 0, static_cast<std::uint32_t>(cut.size() - 4));
  EXPECT_EQ(error_of(parse_icc_profile(cut)).kind, CmsError::Kind::Truncated);
  // Bytes after the declared end are kept in the stored copy.
  ByteString longer = base;
  longer.resize(base.size() + 8, 0);
  EXPECT_EQ(parse_icc_profile(longer)->bytes->size(), base.size() + 8);
}

TEST(Parser, TagTable) {
  ByteString many = make_icc(rgb_header(), {});
  // The tag count sits right after the header. No entries follow, so the count itself must be
  // refused before any entry is read.
  set32(many, 128, 1025);
  EXPECT_EQ(error_of(parse_icc_profile(many)).message, "1025 tags");
  ByteString three = make_icc(rgb_header(), {});
  set32(three, 128, 3);
  // Two whole entries and half of a third: its signature can be read, but only two of the next
  // four bytes are there.
  three.resize(132 + 12 * 2 + 6, 0);
  EXPECT_EQ(error_of(parse_icc_profile(three)), CmsError::truncated(4));

  // When a signature occurs twice the first entry counts.
  const auto dup = parse_icc_profile(make_icc(
      rgb_header(), {{"wtpt", xyz_tag(0.5, 0.5, 0.5)}, {"wtpt", xyz_tag(0.9, 1.0, 0.8)}}));
  EXPECT_NEAR(dup->media_white[0], 0.5, 1e-4);
  ByteString bad = xyz_tag(1, 1, 1);
  bad[0] = 'x';
  // The second, valid entry does not rescue the first one.
  const auto wrong = parse_icc_profile(make_icc(rgb_header(), {{"wtpt", bad}, {"wtpt", xyz_tag(1, 1, 1)}}));
  EXPECT_EQ(error_of(wrong).message, "tag wtpt is not XYZType");
  ByteString short_xyz = xyz_tag(1, 1, 1);
  // An XYZ tag needs 20 bytes: eight of header and three four-byte numbers.
  short_xyz.resize(19);
  EXPECT_EQ(error_of(parse_icc_profile(make_icc(rgb_header(), {{"wtpt", short_xyz}}))).message,
            "tag wtpt is not XYZType");
}

TEST(Parser, OptionalTagsAreDroppedQuietly) {
  ByteString chad_xyz = xyz_tag(1, 1, 1);
  // 40 bytes leave room for eight numbers after the eight-byte header, one fewer than a 3×3 matrix
  // needs.
  ByteString chad40(40, 0);
  std::copy_n("sf32", 4, chad40.begin());
  ByteString bad_bkpt = gamma_tag(1.0);
  // Red and green curves without a blue one do not make a usable set, so none is kept.
  const auto p = parse_icc_profile(make_icc(
      rgb_header(), {{"bkpt", bad_bkpt}, {"chad", chad40}, {"rTRC", gamma_tag(2.2)}, {"gTRC", gamma_tag(2.2)}}));
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->black_point);
  EXPECT_FALSE(p->adaptation);
  EXPECT_FALSE(p->rgb_trc);
  EXPECT_FALSE(parse_icc_profile(make_icc(rgb_header(), {{"chad", chad_xyz}}))->adaptation);
  ByteString past = make_icc(rgb_header(), {{"chad", chad40}});
  // This overwrites the size field of the first tag entry. A bad chad body is ignored, but an
  // entry that reaches past the data fails the whole parse.
  set32(past, 132 + 8, 400);
  EXPECT_EQ(error_of(parse_icc_profile(past)).kind, CmsError::Kind::Truncated);
}

TEST(Parser, HeaderFields) {
  Header h = rgb_header();
  // Just the low 16 bits are the intent, so this reads as 2. The value 4 below is outside 0..3 and
  // falls back to 0.
  h.intent = 0x00010002;
  EXPECT_EQ(parse_icc_profile(make_icc(h, {}))->intent, 2);
  h.intent = 4;
  EXPECT_EQ(parse_icc_profile(make_icc(h, {}))->intent, 0);
  h.profile_class = "abcd";
  const auto unknown = parse_icc_profile(make_icc(h, {}));
  EXPECT_EQ(unknown->profile_class, ProfileClass::Unknown);
  // The raw signature is kept even when the class is not recognised.
  EXPECT_EQ(unknown->class_signature, signature_of("abcd"));

  // "3CLR" is a three-channel space whose tables are checked; "3clr" is unknown and is not.
  Header c = rgb_header();
  c.space = "3CLR";
  c.pcs = "Lab ";
  EXPECT_EQ(parse_icc_profile(make_icc(c, {}))->color_space, ColorSpace::color(3));
  const ByteString four_in = mft(true, 4, 3, 2, kIdentity);
  EXPECT_EQ(error_of(parse_icc_profile(make_icc(c, {{"A2B0", four_in}}))).message,
            "AToB tag has 4→3 channels for a Color(3) profile");
  // With an unknown colour space there is no channel count to compare with, so the same four-input
  // table is accepted.
  c.space = "3clr";
  const auto lower = parse_icc_profile(make_icc(c, {{"A2B0", four_in}}));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->color_space.kind, ColorSpace::Kind::Unknown);
  EXPECT_EQ(lower->color_space.to_string(), "Unknown(" + std::to_string(signature_of("3clr")) + ")");
}

TEST(Parser, LookupTableChannels) {
  Header h = rgb_header();
  h.pcs = "Lab ";
  const ByteString good = mft(true, 3, 3, 2, kIdentity);
  const ByteString four_in = mft(true, 4, 3, 2, kIdentity);
  // A valid A2B0 does not excuse a mismatched A2B1; each table is checked.
  EXPECT_EQ(error_of(parse_icc_profile(make_icc(h, {{"A2B0", good}, {"A2B1", four_in}}))).message,
            "AToB tag has 4→3 channels for a Rgb profile");
  EXPECT_EQ(error_of(parse_icc_profile(make_icc(h, {{"B2A0", four_in}}))).message,
            "BToA tag has 4→3 channels for a Rgb profile");
  // A CMYK to Lab device link: its PCS field names the output space.
  Header link{"link", "CMYK", "Lab ", 4, 0};
  EXPECT_TRUE(parse_icc_profile(make_icc(link, {{"A2B0", four_in}})));
  // RGB has three channels like Lab, so the same 4→3 table still fits. GRAY has one and is
  // refused.
  link.pcs = "RGB ";
  EXPECT_TRUE(parse_icc_profile(make_icc(link, {{"A2B0", four_in}})));
  link.pcs = "GRAY";
  EXPECT_FALSE(parse_icc_profile(make_icc(link, {{"A2B0", four_in}})));
}

TEST(Parser, BudgetSpansTheWholeProfile) {
  // Four tags sharing one CLUT of 10,000,000 values: together they exceed 33,554,432.
  ByteString tag = lut_ab("mAB ", 4, 1, {32, 0, 0, 48, 48 + 20 + 10'000'000}, {});
  // The B curve fills bytes 32 to 43, and padding to 48 puts the CLUT at the offset given in the
  // header.
  const ByteString identity = curv_tag({});
  tag.insert(tag.end(), identity.begin(), identity.end());
  tag.resize(48, 0);
  ByteString clut(20 + 10'000'000, 0);
  // 100 × 100 × 100 × 10 grid points with one output at one byte each give 10,000,000 values,
  // within the limit for a single table.
  clut[0] = clut[1] = clut[2] = 100;
  clut[3] = 10;
  clut[16] = 1;
  tag.insert(tag.end(), clut.begin(), clut.end());
  // One A curve for each of the four inputs, placed directly after the CLUT data.
  for (int k = 0; k < 4; ++k) tag.insert(tag.end(), identity.begin(), identity.end());

  ByteString profile(128, 0);
  profile[8] = 4;
  std::copy_n("mntrCMYKXYZ ", 12, profile.begin() + 12);
  std::copy_n("acsp", 4, profile.begin() + 36);
  put32(profile, 4);
  // The entries take 4 × 12 = 48 bytes, so the shared tag starts at 180. Each entry is charged for
  // the CLUT again: three make 30,000,000 and fit, the fourth does not.
  for (const char* s : {"A2B0", "A2B1", "A2B2", "B2A0"}) {
    put_sig(profile, s);
    put32(profile, 132 + 48);
    put32(profile, static_cast<std::uint32_t>(tag.size()));
  }
  profile.insert(profile.end(), tag.begin(), tag.end());
  // The size field can be filled in only once the tag has been appended and the final length is
  // known.
  set32(profile, 0, static_cast<std::uint32_t>(profile.size()));
  EXPECT_EQ(error_of(parse_icc_profile(profile)).message,
            "the profile's lookup tables hold too many values");
  // The next parse starts with fresh budgets.
  EXPECT_TRUE(parse_icc_profile(make_icc(rgb_header(), {})));
}

}  // namespace
}  // namespace tovira_cms
