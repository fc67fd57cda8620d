#include <gtest/gtest.h>

#include <functional>

#include "tovira/tiff/maker_note.h"
#include "tovira/tiff/tests/test_util.h"
#include "tovira/tiff/writer.h"

namespace {

using namespace tovira_tiff;
using V = TiffValue;
using K = MakerNoteKind;

constexpr std::uint64_t S = 20;  // where every note starts in its enclosing buffer

// A directory of one inline entry (tag 1 = 0x1234 as SHORT) in the given order; inline values
// make it independent of where it is placed.
std::vector<std::uint8_t> plain_dir(bool be) {
  writer::IfdBuilder b;
  b.set(1, V::Short{{0x1234}});
  auto t = tiff_test::write_one(b, {be, false});
  return {t.begin() + 8, t.end()};
}

std::vector<std::uint8_t> cat(std::string head, const std::vector<std::uint8_t>& tail) {
  std::vector<std::uint8_t> v(head.begin(), head.end());
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

struct Case {
  const char* name;
  std::vector<std::uint8_t> note;
  bool caller_be;
  std::optional<K> kind;  // none: parse_maker_note gives none
  bool be = false;
  std::uint64_t base = 0;
  std::uint64_t dir = 0;  // directory position relative to S
  std::uint64_t length = 0;  // the note's stated length when shorter than `note`
};

TEST(MakerNote, HeaderForms) {
  using namespace std::string_literals;
  const auto le = plain_dir(false);
  const auto be = plain_dir(true);
  // Nikon's embedded TIFF: header MM, first directory 8 bytes into it.
  auto nikon_inner = tiff_test::write_one(writer::IfdBuilder{}.set(1, V::Short{{0x1234}}), {true, false});
  const std::vector<Case> cases = {
      {"plain, starting with the entry count", le, false, K::Plain, false, 0, 0},
      {"plain, big-endian caller", be, true, K::Plain, true, 0, 0},
      {"Nikon type 3 in a little-endian file", cat("Nikon\0\x02\x10\0\0"s, nikon_inner), false,
       K::NikonTiff, true, S + 10, 18},
      {"Nikon type 1", cat("Nikon\0\x01\0"s, le), false, K::NikonType1, false, 0, 8},
      {"Nikon of exactly 6 bytes", cat("Nikon\0"s, {}), false, std::nullopt},
      {"Nikon with I M at bytes 10-11", cat("Nikon\0\x02\x10\0\0IM\0\x2A\0\0\0\x08"s, le), false,
       std::nullopt},
      {"Nikon too short for its TIFF header", cat("Nikon\0\x02\x10\0\0II"s, {}), false, std::nullopt},
      {"Fujifilm in a big-endian file", cat("FUJIFILM\x0C\0\0\0"s, le), true, K::Fujifilm, false, S, 12},
      {"GENERALE below 12 bytes", cat("GENERALE\x0C"s, {}), false, std::nullopt},
      {"Olympus with MM", cat("OLYMPUS\0MM\0\x03"s, be), false, K::Olympus, true, S, 12},
      {"OM SYSTEM of 12 bytes keeps the caller's order",
       cat("OM SYSTEM\0\0\0\0\0\0\0"s, be), true, K::Olympus, true, S, 16, 12},
      {"OM SYSTEM with II", cat("OM SYSTEM\0\0\0II\x03\0"s, le), true, K::Olympus, false, S, 16},
      {"Legacy EPSON", cat("EPSON\0\x01\0"s, be), true, K::Legacy, true, 0, 8},
      {"Panasonic", cat("Panasonic\0\0\0"s, le), false, K::Panasonic, false, 0, 12},
      {"Pentax AOC with MM", cat("AOC\0MM"s, be), false, K::PentaxAoc, true, 0, 6},
      {"Pentax with MM", cat("PENTAX \0MM"s, be), false, K::Pentax, true, S, 10},
      {"Pentax with another pair uses the caller's order", cat("PENTAX \0XY"s, be), true,
       K::Pentax, true, S, 10},
      {"Sony", cat("SONY DSC \0\0\0"s, le), false, K::Sony, false, 0, 12},
      {"Sony VHAB", cat("VHAB     \0\0\0"s, le), false, K::Sony, false, 0, 12},
      {"two bytes", {1, 0}, false, std::nullopt},  // plain; its one entry is unusable
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buf(S, 0xEE);
    buf.insert(buf.end(), c.note.begin(), c.note.end());
    buf.resize(buf.size() + 8, 0);
    const auto m = parse_maker_note(buf, S, c.length ? c.length : c.note.size(), c.caller_be);
    ASSERT_EQ(m.has_value(), c.kind.has_value());
    if (!m) continue;
    EXPECT_EQ(m->kind, *c.kind);
    EXPECT_EQ(m->big_endian, c.be);
    EXPECT_EQ(m->base, c.base);
    EXPECT_EQ(m->ifd.offset, S + c.dir);
    EXPECT_EQ(m->ifd.get_u16(1), 0x1234);
  }
}

TEST(MakerNote, BaseAppliesToValueOffsets) {
  // PENTAX note with a RATIONAL stored relative to the note's start.
  tiff_test::RawTiff t(80);  // only its byte writers are used; the header is overwritten
  t.bytes(S, std::string("PENTAX \0II", 10));
  t.dir(S + 10, {{2, 5, 1, 40}});
  t.u32(S + 40, 3);
  t.u32(S + 44, 4);
  const auto m = parse_maker_note(t.span(), S, 60, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, K::Pentax);
  EXPECT_FALSE(m->big_endian);
  EXPECT_EQ(m->ifd.get_f64(2), 0.75);
  EXPECT_EQ(m->ifd.entries[0].offset, S + 40);
}

TEST(MakerNote, FailuresAndFallbacks) {
  const auto le = plain_dir(false);
  // A SONY note whose directory at +12 is empty is read as a plain directory at its start,
  // here one whose first entry happens to begin with the letters "NY".
  std::vector<std::uint8_t> sony(S, 0);
  const std::uint8_t note[] = {'S', 'O', 'N', 'Y', 3, 0, 1, 0, 0, 0, 0x34, 0x12, 0, 0, 0, 0};
  sony.insert(sony.end(), std::begin(note), std::end(note));
  const auto fallback = parse_maker_note(sony, S, sizeof note, false);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->kind, K::Plain);
  EXPECT_EQ(fallback->ifd.offset, S);
  EXPECT_EQ(fallback->ifd.get_u16(0x594E), 0x1234);

  // Start beyond the buffer, or start + length overflowing.
  const std::vector<std::uint8_t> buf(S, 0);
  EXPECT_FALSE(parse_maker_note(buf, S + 1, 4, false));
  EXPECT_FALSE(parse_maker_note(buf, 4, ~std::uint64_t{0}, false));

  // A directory that parses but keeps no usable entry (unknown field type).
  tiff_test::RawTiff bad(64);
  bad.dir(S, {{1, 99, 1, 1}});
  EXPECT_FALSE(parse_maker_note(bad.span(), S, 18, false));

  // The note's length bounds only the header tests: the directory may run past it.
  std::vector<std::uint8_t> longer(S, 0);
  longer.insert(longer.end(), le.begin(), le.end());
  const auto m = parse_maker_note(longer, S, 2, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, K::Plain);
}

}  // namespace
