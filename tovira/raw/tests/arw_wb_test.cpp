/*
 * Checks how the as-shot white balance of a Sony raw is picked from several sources, and when a
 * source is refused. The helpers build the inputs in memory: an enciphered maker note, or a
 * one-entry SR2 directory that a fixture hands over through a cell. Results are ratios to green,
 * so R, G, B of 1000, 500, 750 come out as 2.0, 1.0, 1.5. The tests go from the model-to-offset
 * lookup to the order of the sources, then to the limits of the maker-note tag on its own.
 */
#include "tovira/raw/arw_wb.h"

#include <gtest/gtest.h>

#include "tovira/raw/arw_meta.h"

namespace {

namespace arw = tovira_raw::arw;
using tovira_raw::AsShotWb;
using tovira_tiff::TiffValue;
using Bytes = std::vector<std::uint8_t>;

tovira_tiff::TiffEntry entry(std::uint16_t tag, TiffValue v) {
  tovira_tiff::TiffEntry e;
  e.tag = tag;
  e.value = std::move(v);
  return e;
}

// The camera's side of the maker-note byte cipher: b -> b^3 mod 249 below 249.
std::uint8_t encipher(std::uint8_t b) { return b < 249 ? static_cast<std::uint8_t>(b * b % 249 * b % 249) : b; }

// A maker note whose tag 0x2010 holds R, G, B at `offset`, enciphered.
tovira_tiff::Ifd note_2010(std::size_t offset, std::uint16_t r, std::uint16_t g, std::uint16_t b, bool be,
                           std::size_t size = 0) {
  // A size of 0 means just long enough: the three values take 6 bytes from `offset`. Bytes not
  // written below keep the filler 0x11.
  Bytes v(size ? size : offset + 6, 0x11);
  const std::array<std::uint16_t, 3> rgb{r, g, b};
  // A value is written only if both its bytes fit. With size offset + 5, R and G are stored and B
  // keeps its filler byte.
  for (std::size_t i = 0; i < 3 && offset + 2 * i + 1 < v.size(); ++i) {
    v[offset + 2 * i] = encipher(static_cast<std::uint8_t>(be ? rgb[i] >> 8 : rgb[i]));
    v[offset + 2 * i + 1] = encipher(static_cast<std::uint8_t>(be ? rgb[i] : rgb[i] >> 8));
  }
  tovira_tiff::Ifd note;
  note.entries.push_back(entry(0x2010, TiffValue::Undefined{v}));
  return note;
}

// Plain SR2 data with inline-or-offset SHORT values (little-endian), at base 0.
arw::Sr2Private sr2_with(std::uint16_t tag, std::vector<std::uint16_t> values) {
  // A 2-byte entry count, one 12-byte entry, then room for the values. Count and offset are
  // written as single bytes, so `values` must stay below 256 items.
  Bytes b(2 + 12 + 2 * values.size(), 0);
  b[0] = 1;
  b[2] = static_cast<std::uint8_t>(tag);
  b[3] = static_cast<std::uint8_t>(tag >> 8);
  b[4] = 3;
  b[6] = static_cast<std::uint8_t>(values.size());
  // Up to two SHORTs fit the entry's 4-byte value field at byte 10. More go behind the entry at
  // byte 14, and the field then holds that offset.
  const std::size_t at = values.size() <= 2 ? 10 : 14;
  if (at == 14) b[10] = 14;
  for (std::size_t i = 0; i < values.size(); ++i) {
    b[at + 2 * i] = static_cast<std::uint8_t>(values[i]);
    b[at + 2 * i + 1] = static_cast<std::uint8_t>(values[i] >> 8);
  }
  return {b, 0, false};
}

// Owns the cell and IFD0 that access() points to, so the fixture must outlive each access it hands
// out.
struct Sr2Fixture {
  arw::Sr2Cell cell;
  tovira_tiff::Ifd ifd0;
  explicit Sr2Fixture(std::optional<arw::Sr2Private> sr2) { cell.state = std::move(sr2); }
  arw::Sr2Access access() { return {&cell, {}, &ifd0, false}; }
};

TEST(ArwWb, BodyGroups) {
  EXPECT_EQ(arw::tag2010_offset("SLT-A77V"), 0x1180u);
  EXPECT_EQ(arw::tag2010_offset("DSC-HX10V"), 0x11D8u);
  EXPECT_EQ(arw::tag2010_offset("NEX-5NV"), 0x117Cu);
  EXPECT_EQ(arw::tag2010_offset(" ILCE-7M3 "), 0x252u);
  EXPECT_EQ(arw::tag2010_offset("DSC-RX100M2"), 0x106Cu);
  EXPECT_FALSE(arw::tag2010_offset("ILCE-1"));
  EXPECT_FALSE(arw::tag2010_offset("  "));
  // No name in two groups.
  for (std::size_t i = 0; i < arw::TAG2010_WB_GROUPS.size(); ++i)
    for (auto name : arw::TAG2010_WB_GROUPS[i].models) EXPECT_EQ(arw::tag2010_offset(name), arw::TAG2010_WB_GROUPS[i].offset);
}

TEST(ArwWb, SourcesInOrder) {
  tovira_tiff::Ifd raw;
  raw.entries.push_back(entry(0x7313, TiffValue::Short{{512, 1024, 1024, 768}}));
  Sr2Fixture sr2(sr2_with(0x7313, {2000, 1000, 1000, 1500}));
  // Source 1 wins and the SR2 data is not read.
  arw::Sr2Cell unread;
  tovira_tiff::Ifd ifd0;
  EXPECT_EQ(arw::sony_as_shot_wb(raw, {&unread, {}, &ifd0, false}, nullptr, false, ""), (AsShotWb{0.5f, 1.0f, 0.75f}));
  EXPECT_FALSE(unread.state);
  // A ratio of 9 in the raw directory: the SR2 tag is next.
  tovira_tiff::Ifd nine;
  // 9000 / 1000 is refused as a ratio, which makes the lookup go on to the next source instead of
  // failing.
  nine.entries.push_back(entry(0x7313, TiffValue::Short{{9000, 1000, 1000, 1000}}));
  EXPECT_EQ(arw::sony_as_shot_wb(nine, sr2.access(), nullptr, false, ""), (AsShotWb{2.0f, 1.0f, 1.5f}));
  // Then the enciphered maker-note tag, for an SLT-A77V, in both byte orders.
  Sr2Fixture none(std::nullopt);
  for (bool be : {false, true}) {
    const auto note = note_2010(0x1180, 1000, 500, 750, be);
    EXPECT_EQ(arw::sony_as_shot_wb(nine, none.access(), &note, be, "SLT-A77V"), (AsShotWb{2.0f, 1.0f, 1.5f}));
  }
  // A body bought under another make names its Sony model through tag 0xB001.
  auto rx = note_2010(0x106C, 600, 1200, 2400, false);
  rx.entries.push_back(entry(0xB001, TiffValue::Short{{308}}));
  const auto model = arw::sony_model_id("Hasselblad", "Stellar II", &rx);
  EXPECT_EQ(arw::sony_as_shot_wb(tovira_tiff::Ifd{}, none.access(), &rx, false, model), (AsShotWb{0.5f, 1.0f, 2.0f}));
  // Last, the SR2 GRBG tag.
  Sr2Fixture grbg(sr2_with(0x7303, {1000, 2000, 3000, 1000}));
  // In GRBG order, red is the second value and blue the third: 2000 / 1000 and 3000 / 1000.
  EXPECT_EQ(arw::sony_as_shot_wb(tovira_tiff::Ifd{}, grbg.access(), nullptr, false, ""), (AsShotWb{2.0f, 1.0f, 3.0f}));
  Sr2Fixture far(sr2_with(0x7303, {1000, 16500, 3000, 1000}));
  EXPECT_FALSE(arw::sony_as_shot_wb(tovira_tiff::Ifd{}, far.access(), nullptr, false, ""));
  EXPECT_FALSE(arw::sony_as_shot_wb(tovira_tiff::Ifd{}, none.access(), nullptr, false, ""));
}

TEST(ArwWb, MakerNoteTagRefusals) {
  const auto ok = note_2010(0x252, 1000, 500, 750, false);
  EXPECT_TRUE(arw::tag2010_as_shot_wb(std::nullopt, &ok, false, "ILCE-7M3"));
  EXPECT_FALSE(arw::tag2010_as_shot_wb(std::nullopt, &ok, false, "ILCE-1"));  // no group
  // One byte short: the blue value would need byte 0x252 + 5, which is the size itself.
  const auto cut = note_2010(0x252, 1000, 500, 750, false, 0x252 + 5);
  EXPECT_FALSE(arw::tag2010_as_shot_wb(std::nullopt, &cut, false, "ILCE-7M3"));
  // Equal levels keep both ratios at 1, so only the size of the levels can cause the refusal. The
  // accepted 16384 below shows that the upper limit is inclusive.
  for (std::uint16_t g : {15, 16385}) {
    const auto bad = note_2010(0x252, g, g, g, false);
    EXPECT_FALSE(arw::tag2010_as_shot_wb(std::nullopt, &bad, false, "ILCE-7M3")) << g;
  }
  const auto edge = note_2010(0x252, 16384, 16384, 16384, false);
  EXPECT_EQ(arw::tag2010_as_shot_wb(std::nullopt, &edge, false, "ILCE-7M3"), (AsShotWb{1.0f, 1.0f, 1.0f}));
  tovira_tiff::Ifd shorts;
  // The 400 SHORTs take 800 bytes, more than the 600 that 0x252 + 6 asks for, yet the entry is
  // refused. The accepted notes hold UNDEFINED bytes.
  shorts.entries.push_back(entry(0x2010, TiffValue::Short{std::vector<std::uint16_t>(400, 1000)}));
  EXPECT_FALSE(arw::tag2010_as_shot_wb(std::nullopt, &shorts, false, "ILCE-7M3"));
  // An earlier result is kept.
  const AsShotWb earlier{3.0f, 1.0f, 3.0f};
  EXPECT_EQ(arw::tag2010_as_shot_wb(earlier, &ok, false, "ILCE-7M3"), earlier);
}

}  // namespace
