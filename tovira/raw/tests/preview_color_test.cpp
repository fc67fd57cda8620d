/*
 * Tests two small lookups that read colour hints out of a raw file's metadata. A Camera value
 * describes the tags to write, file_of turns it into a TIFF in memory, and maker_note supplies a
 * one-entry directory for it. Each lookup receives only the file bytes and answers with a small
 * code, including a code for the case that nothing can be told.
 */
#include "tovira/raw/preview_color.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tovira/tiff/writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace writer = tovira_tiff::writer;
using tovira_tiff::TiffValue;

// A plain little-endian maker-note directory with one SHORT entry.
Bytes maker_note(std::uint16_t tag, std::uint16_t value) {
  // The bytes are a count of 1, the tag, type 3 (SHORT), a value count of 1, the value in the low
  // half of its 4-byte field, and a zero link: 2 + 12 + 4 = 18.
  return {1, 0, std::uint8_t(tag), std::uint8_t(tag >> 8), 3, 0, 1, 0, 0, 0,
          std::uint8_t(value), std::uint8_t(value >> 8), 0, 0, 0, 0, 0, 0};
}

struct Camera {
  std::string make;
  // An unset optional leaves its tag out of the file altogether, which is not the same as writing
  // a zero.
  std::optional<Bytes> note;
  std::optional<std::uint16_t> color_space;
  std::optional<std::string> interop;
  bool dng = false;
};

Bytes file_of(const Camera& c) {
  writer::IfdBuilder exif;
  if (c.note) exif.set(37500, TiffValue::Undefined{*c.note});
  if (c.color_space) exif.set(40961, TiffValue::Short{{*c.color_space}});
  if (c.interop) {
    writer::IfdBuilder interop;
    interop.set(1, TiffValue::Ascii{*c.interop});
    exif.children[40965] = interop;
  }
  writer::IfdBuilder ifd0;
  ifd0.set(271, TiffValue::Ascii{c.make});
  if (c.dng) ifd0.set(50706, TiffValue::Byte{{1, 4, 0, 0}});
  ifd0.children[34665] = exif;
  return *writer::write_tiff({}, std::vector<writer::IfdBuilder>{ifd0});
}

TEST(PreviewColour, ColourSpaceFromMetadata) {
  // The answer is 0 for sRGB, 1 for Adobe RGB and 255 for no verdict. The Canon row shows the
  // maker note outranking an Exif value of 1. The Nikon DNG row has the same Exif value, yet its
  // undecided note gives 255 and not 0.
  const struct {
    const char* name;
    Camera camera;
    std::uint8_t expected;
  } cases[] = {
      {"Nikon Adobe RGB, Exif uncalibrated", {"NIKON CORPORATION", maker_note(30, 2), 65535, {}, false}, 1},
      {"Nikon sRGB", {"NIKON", maker_note(30, 1), 65535, {}, false}, 0},
      {"Nikon DNG without a verdict", {"NIKON", maker_note(30, 3), 1, {}, true}, 255},
      {"Canon maker note", {"Canon", maker_note(180, 2), 1, {}, false}, 1},
      {"Exif sRGB", {"OLYMPUS", {}, 1, {}, false}, 0},
      {"R03 interoperability", {"OLYMPUS", {}, 65535, "R03", false}, 1},
      {"R98 interoperability", {"OLYMPUS", {}, 65535, "R98", false}, 255},
      {"no colour space", {"OLYMPUS", {}, {}, {}, false}, 255},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tovira_raw::raw_preview_color_space(file_of(c.camera)), c.expected) << c.name;
  // Bytes that are no TIFF give no verdict either.
  EXPECT_EQ(tovira_raw::raw_preview_color_space(Bytes(64, 1)), 255);
}

TEST(PreviewColour, SonyRangeOptimiser) {
  // Values 3 and 16 give 1, 4 and 24 give 2, and the make is matched without regard to case. The
  // answer 2 is also what another make or an absent note yields.
  const struct {
    const char* make;
    std::uint16_t value;
    std::uint8_t expected;
  } cases[] = {{"SONY", 0, 0}, {"SONY", 16, 1}, {"sony", 3, 1}, {"SONY", 4, 2},
               {"SONY", 24, 2}, {"NIKON", 16, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(tovira_raw::preview::sony_dro(file_of({c.make, maker_note(45093, c.value), {}, {}, false})),
              c.expected)
        << c.make << " " << c.value;
  EXPECT_EQ(tovira_raw::preview::sony_dro(file_of({"SONY", {}, {}, {}, false})), 2);
}

}  // namespace
