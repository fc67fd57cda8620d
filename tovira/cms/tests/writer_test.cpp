// The ICC writer, and profiles written and read back.
#include "tovira/cms/writer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "tovira/cms/synth.h"
#include "tovira/cms/tags.h"
#include "tovira/cms/tests/icc_bytes.h"
#include "tovira/cms/transform.h"

namespace tovira_cms {
namespace {

using testing::apply_one;

// Reads four bytes, so at + 3 has to lie inside the vector. The casts keep the top byte from being
// shifted into the sign bit of an int.
std::uint32_t be32(const ByteVector& b, std::size_t at) {
  return (static_cast<std::uint32_t>(b[at]) << 24) | (static_cast<std::uint32_t>(b[at + 1]) << 16) |
         (static_cast<std::uint32_t>(b[at + 2]) << 8) | b[at + 3];
}

// One 12-byte row of the ICC tag table: four characters, then the offset from the start of the
// file and the size.
struct Entry {
  std::string signature;
  std::uint32_t offset, size;
};
std::vector<Entry> tag_table(const ByteVector& b) {
  std::vector<Entry> out;
  // The tag count follows the 128-byte header and the rows start at 132, so row 2 is at 156.
  for (std::uint32_t i = 0; i < be32(b, 128); ++i) {
    const std::size_t at = 132 + 12 * i;
    out.push_back({std::string(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 4),
                   be32(b, at + 4), be32(b, at + 8)});
  }
  return out;
}
// Keeps the table's order, so comparing the list also pins the order in which tags are written.
std::vector<std::string> signatures(const ByteVector& b) {
  std::vector<std::string> s;
  for (const Entry& e : tag_table(b)) s.push_back(e.signature);
  return s;
}

TEST(Writer, NumberEncodings) {
  // 2.2 * 65536 = 144179.2, which rounds to 0x23333.
  EXPECT_EQ(to_s15fixed16(2.2), 0x00023333);
  EXPECT_EQ(to_s15fixed16(-0.5 / 65536.0), -1);  // halves away from zero
  // Values beyond the format stop at its limits, and NaN becomes 0, because converting either
  // straight to an integer is undefined in C++.
  EXPECT_EQ(to_s15fixed16(1e10), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(to_s15fixed16(-1e10), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(to_s15fixed16(std::numeric_limits<double>::quiet_NaN()), 0);
  const ByteVector gamma = write_curve_tag(Curve::gamma(2.2));
  // Twelve bytes of type, reserved and function fields plus one 4-byte parameter.
  EXPECT_EQ(gamma.size(), 16u);
  EXPECT_EQ(be32(gamma, 0), signature_of("para"));
  EXPECT_EQ(be32(gamma, 12), 0x00023333u);
  const ByteVector table = write_curve_tag(Curve::sampled({-1.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 2.0f}));
  // Out-of-range entries are clamped and NaN becomes 0. The second entry is 0.5 * 65535 = 32767.5,
  // rounded up to 0x8000.
  EXPECT_EQ(table, (ByteVector{'c', 'u', 'r', 'v', 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0x80, 0, 0, 0, 0xFF, 0xFF}));
  // Function type 4 has seven parameters of four bytes each.
  EXPECT_EQ(write_curve_tag(Curve::parametric(4, {2.4, 1, 0, 0, 0, 0, 0})).size(), 12u + 28u);
}

TEST(Writer, TextTags) {
  const ByteVector empty = write_mluc_tag("");
  // A 16-byte header and one 12-byte record. The record holds the text length at 20 and its offset
  // at 24, so empty text points just past the end of the tag.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(be32(empty, 20), 0u);
  EXPECT_EQ(be32(empty, 24), 28u);
  const ByteVector smile = write_mluc_tag("a\xF0\x9F\x98\x80");
  // Lengths count bytes of UTF-16: two for the letter and four for the surrogate pair. U+1F600
  // less 0x10000 is 0xF600, which splits into D83D and DE00.
  EXPECT_EQ(be32(smile, 20), 6u);
  EXPECT_EQ(ByteVector(smile.begin() + 28, smile.end()), (ByteVector{0, 'a', 0xD8, 0x3D, 0xDE, 0x00}));
  EXPECT_EQ(decode_text_tag(smile), "a\xF0\x9F\x98\x80");
}

TEST(Writer, TagListAndSharing) {
  const IccProfile gray = synthetic_profile(SyntheticProfileId::GrayGamma22);
  EXPECT_EQ(signatures(*gray.bytes), (std::vector<std::string>{"desc", "cprt", "wtpt", "kTRC"}));
  const IccProfile rgb = synthetic_profile(SyntheticProfileId::Srgb);
  const auto table = tag_table(*rgb.bytes);
  EXPECT_EQ(signatures(*rgb.bytes), (std::vector<std::string>{"desc", "cprt", "wtpt", "chad", "rXYZ",
                                                              "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"}));
  // Rows 7 to 9 are the red, green and blue curves. They are identical, so their data is stored
  // once and the three rows point to the same offset.
  EXPECT_EQ(table[7].offset, table[8].offset);
  EXPECT_EQ(table[8].offset, table[9].offset);
  EXPECT_EQ(table[7].size, 32u);
  const ByteVector& b = *rgb.bytes;
  EXPECT_EQ(b.size() % 4, 0u);
  EXPECT_EQ(be32(b, 0), b.size());
}

TEST(Writer, Header) {
  IccProfile p = synthetic_profile(SyntheticProfileId::Srgb);
  p.profile_class = ProfileClass::Unknown;
  // A class without an enum value is written from its raw signature, so an unfamiliar class
  // survives reading and writing.
  p.class_signature = signature_of("abcd");
  p.color_space = ColorSpace::color(12);
  p.intent = 2;
  const ByteVector b = write_icc_profile(p);
  EXPECT_EQ(be32(b, 8), 0x04300000u);
  EXPECT_EQ(be32(b, 12), signature_of("abcd"));
  // The channel count is the first character, as a hexadecimal digit: 12 becomes C.
  EXPECT_EQ(be32(b, 16), signature_of("CCLR"));
  EXPECT_EQ(be32(b, 20), signature_of("XYZ "));
  // The creation time is six 16-bit numbers with a constant value. A clock reading here would make
  // the same profile give different bytes each time and break BuiltInsReadBack.
  EXPECT_EQ(ByteVector(b.begin() + 24, b.begin() + 36), (ByteVector{0x07, 0xEA, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(be32(b, 36), signature_of("acsp"));
  EXPECT_EQ(be32(b, 64), 2u);
  // These three words are the D50 white in 16.16 form: 0xF6D6 / 65536 is about 0.9642, then 1.0,
  // and 0xD32D gives about 0.8249.
  EXPECT_EQ(be32(b, 68), 0x0000F6D6u);
  EXPECT_EQ(be32(b, 72), 0x00010000u);
  EXPECT_EQ(be32(b, 76), 0x0000D32Du);
  // The profile ID is MD5 with flags, intent and the ID itself zeroed.
  ByteVector zeroed = b;
  std::fill(zeroed.begin() + 44, zeroed.begin() + 48, 0);
  std::fill(zeroed.begin() + 64, zeroed.begin() + 68, 0);
  std::fill(zeroed.begin() + 84, zeroed.begin() + 100, 0);
  unsigned char md5[16];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(zeroed.data(), zeroed.size(), md5, &n, EVP_md5(), nullptr), 1);
  EXPECT_EQ(ByteVector(b.begin() + 84, b.begin() + 100), ByteVector(md5, md5 + 16));
  // One byte short of a full header, so there is no ID to compute.
  EXPECT_FALSE(profile_id(ByteVector(127)).has_value());
}

Clut grid(std::vector<std::uint64_t> dims, std::uint64_t outputs) {
  // check_grid gives the number of values, nodes times outputs: 81 for a 3x3x3 grid with three
  // outputs.
  const std::uint64_t n = *Clut::check_grid(dims, outputs);
  std::vector<float> v(n);
  for (std::uint64_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 11) / 10.0f;
  return *Clut::create(std::move(dims), outputs, std::move(v));
}

TEST(Writer, LookupTableShapes) {
  const Stage c3 = Stage::make_curves(std::vector<Curve>(3, Curve::identity()));
  const Stage clut = Stage::make_clut(grid({3, 3, 3}, 3));
  const Lut ab{{c3, clut, c3}, 3, 3, LutKind::LutAB};
  // The flag gives the direction. True means device to PCS, with A curves, table, M curves, matrix
  // and B curves in that order; false means the reverse order.
  const auto tag = write_lut_ab_tag(ab, true);
  ASSERT_TRUE(tag);
  EXPECT_EQ(be32(*tag, 12), 32u);  // B curves
  // An offset of zero says that the element is absent, here the matrix and, in the next line, the
  // M curves.
  EXPECT_EQ(be32(*tag, 16), 0u);
  EXPECT_EQ(be32(*tag, 20), 0u);
  EXPECT_EQ(be32(*tag, 24), 32u + 36u);  // after three 12-byte identities
  // The table takes a 20-byte header and 81 two-byte values, 182 bytes in all; two bytes of
  // padding bring it to a multiple of four before the A curves.
  EXPECT_EQ(be32(*tag, 28), 32u + 36u + 20u + 27u * 3u * 2u + 2u);
  // A table needs curves on both sides: this one lacks the B curves at the end, and the next two
  // lack the curves before the table.
  EXPECT_FALSE(write_lut_ab_tag({{c3, clut}, 3, 3, LutKind::LutAB}, true));
  EXPECT_FALSE(write_lut_ab_tag({{clut, c3}, 3, 3, LutKind::LutAB}, true));
  EXPECT_FALSE(write_lut_ab_tag({{clut, c3}, 3, 3, LutKind::LutAB}, false));
  EXPECT_TRUE(write_lut_ab_tag({{c3, Stage::matrix3({1, 0, 0, 0, 1, 0, 0, 0, 1}), c3, clut, c3}, 3, 3, LutKind::LutAB}, false));

  // Legacy tables need equal grids; no other type is written instead.
  IccProfile p = synthetic_profile(SyntheticProfileId::LabD50Identity);
  p.a_to_b[1] = Lut{{c3, Stage::make_clut(grid({17, 9, 17}, 3)), c3}, 3, 3, LutKind::Lut16};
  p.b_to_a[1] = Lut{{Stage::matrix3({0, 1, 0, 1, 0, 0, 0, 0, 1}), c3, clut, c3}, 3, 3, LutKind::Lut8};
  const ByteVector b = write_icc_profile(p);
  // A2B1 is missing because its 17x9x17 grid does not fit the legacy type, which has a single grid
  // size. The profile is still written, without that tag.
  EXPECT_EQ(signatures(b), (std::vector<std::string>{"desc", "cprt", "wtpt", "A2B0", "B2A0", "B2A1"}));
  const auto mft1 = write_lut_tag(p.b_to_a[1]->stages, false);
  ASSERT_TRUE(mft1);
  // A 48-byte header, 256 one-byte entries for each input curve, the 81 table values and the same
  // again for the output curves.
  EXPECT_EQ(mft1->size(), 48u + 3u * 256u + 81u + 3u * 256u);
  // mft2 table sizes follow the curves: 1024 for parametric curves, the table length otherwise.
  const Stage gammas = Stage::make_curves(std::vector<Curve>(3, Curve::gamma(2.2)));
  const Stage long_out = Stage::make_curves(std::vector<Curve>(3, Curve::sampled(std::vector<float>(5000, 0.5f))));
  const auto mft2 = write_lut_tag(std::vector<Stage>{gammas, clut, long_out}, true);
  ASSERT_TRUE(mft2);
  EXPECT_EQ((*mft2)[48] * 256 + (*mft2)[49], 1024);
  // 5000 entries are cut to 4096, the most this type can hold.
  EXPECT_EQ((*mft2)[50] * 256 + (*mft2)[51], 4096);
}

// A grid of inputs over the device space of a profile.
std::vector<std::vector<float>> samples(std::uint64_t channels) {
  std::vector<std::vector<float>> out;
  const float steps[] = {0.0f, 0.1f, 0.37f, 0.5f, 0.81f, 1.0f};
  const std::size_t n = channels == 4 ? 4 : 6;
  std::uint64_t total = 1;
  for (std::uint64_t c = 0; c < channels; ++c) total *= n;
  for (std::uint64_t i = 0; i < total; ++i) {
    std::vector<float> v;
    // Reads i as a number in base n, one digit per channel, lowest first. With n = 6, i = 8 has
    // the digits 2, 1, 0 and gives 0.37, 0.1, 0.0.
    std::uint64_t rest = i;
    for (std::uint64_t c = 0; c < channels; ++c) {
      v.push_back(steps[(rest % n) * (6 / n)]);
      rest /= n;
    }
    out.push_back(v);
  }
  return out;
}

// Device values to Lab (or, for Lab profiles, to sRGB) through both profiles agree.
void expect_same_colours(const IccProfile& a, const IccProfile& b) {
  const IccProfile lab = synthetic_profile(SyntheticProfileId::LabD50Identity);
  const IccProfile srgb = synthetic_profile(SyntheticProfileId::Srgb);
  const IccProfile& target = a.color_space.kind == ColorSpace::Kind::Lab ? srgb : lab;
  // Both intents are run because they can select different tables of the same profile.
  for (RenderingIntent intent : {RenderingIntent::Perceptual, RenderingIntent::RelativeColorimetric}) {
    const auto o = TransformOptions::make(intent, true);
    const auto ta = build_color_transform(a, target, o);
    const auto tb = build_color_transform(b, target, o);
    ASSERT_TRUE(ta) << ta.error().message;
    ASSERT_TRUE(tb) << tb.error().message;
    for (const auto& in : samples(ta->inputs)) {
      const auto x = apply_one(*ta, in);
      const auto y = apply_one(*tb, in);
      for (std::size_t c = 0; c < x.size(); ++c) ASSERT_NEAR(x[c], y[c], 1e-4) << a.desc_text;
    }
  }
}

// Rounds a value to what the file can hold, so that read-back numbers can be compared exactly:
// 0.9642 becomes 63190 / 65536.
double encoded(double v) { return to_s15fixed16(v) / 65536.0; }

TEST(Writer, BuiltInsReadBack) {
  for (int id = 0; id <= 12; ++id) {
    const IccProfile p = synthetic_profile(static_cast<SyntheticProfileId>(id));
    const auto back = parse_icc_profile(*p.bytes);
    ASSERT_TRUE(back) << id << ": " << back.error().to_string();
    EXPECT_EQ(back->desc_text, p.desc_text);
    EXPECT_EQ(back->cprt_text, p.cprt_text);
    EXPECT_EQ(back->profile_class, p.profile_class);
    EXPECT_EQ(back->color_space, p.color_space);
    EXPECT_EQ(back->pcs_is_lab, p.pcs_is_lab);
    EXPECT_EQ(back->intent, p.intent);
    EXPECT_EQ(back->version_major, 4);
    EXPECT_EQ(back->version_minor, 0x30);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(back->media_white[c], encoded(p.media_white[c]));
    EXPECT_EQ(back->colorants.has_value(), p.colorants.has_value());
    if (p.colorants) {
      for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(back->colorants->m[k], encoded(p.colorants->m[k]));
    }
    // From here only presence is compared; whether curves and tables still mean the same is left
    // to expect_same_colours.
    EXPECT_EQ(back->adaptation.has_value(), p.adaptation.has_value());
    EXPECT_EQ(back->rgb_trc.has_value(), p.rgb_trc.has_value());
    EXPECT_EQ(back->gray_trc.has_value(), p.gray_trc.has_value());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(back->a_to_b[i].has_value(), p.a_to_b[i].has_value());
      EXPECT_EQ(back->b_to_a[i].has_value(), p.b_to_a[i].has_value());
    }
    // Written again, the re-read profile gives the same bytes.
    EXPECT_EQ(write_icc_profile(*back), *p.bytes) << id;
    expect_same_colours(p, *back);
  }
}

}  // namespace
}  // namespace tovira_cms
