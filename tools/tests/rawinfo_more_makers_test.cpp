// End to end for the Panasonic, Olympus, Pentax and Samsung branches: one fixture per layout,
// written here, read back through dravik_rawinfo in full and metadata-only runs.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/maker_note_writer.h"
#include "tovira/raw/tests/pef_test_encoder.h"
#include "tovira/raw/tests/rw2_writer.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace rawinfo_more_makers {
namespace {

namespace rt = raw_test;
using U16s = std::vector<std::uint16_t>;

// The odd-column and odd-row steps set the four positions of a 2x2 cell apart, so a shifted or
// swapped sample changes the checksum. With the default base, x = 1, y = 0 gives 400 + 3 + 700 =
// 1103. The sizes used here stay within 12 bits, or within 14 for base 3000, where the largest
// value is 3904.
U16s mosaic(std::size_t w, std::size_t h, std::uint16_t base = 400) {
  U16s s(w * h);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) s[y * w + x] = std::uint16_t(base + 3 * x + 5 * y + (x % 2) * 700 + (y % 2) * 90);
  return s;
}

// 12-bit samples two to three bytes, most or least significant bits first.
rt::Bytes pack12(const U16s& s, bool lsb_first) {
  rt::Bytes out;
  // Samples go in pairs and an odd last one would be dropped, so callers pass even counts. The
  // pair 0xABC, 0x123 becomes BC 3A 12 with the low bits first and AB C1 23 with the high bits
  // first.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    const std::uint32_t a = s[i] & 0xFFF, b = s[i + 1] & 0xFFF;
    if (lsb_first) out.insert(out.end(), {std::uint8_t(a), std::uint8_t(a >> 8 | b << 4), std::uint8_t(b >> 4)});
    else out.insert(out.end(), {std::uint8_t(a >> 4), std::uint8_t(a << 4 | b >> 8), std::uint8_t(b)});
  }
  return out;
}

// Writes the low byte first. A shift of 4 moves a 12-bit sample to the top of its word: 0x190 is
// stored as 0x1900, bytes 00 19.
rt::Bytes le16(const U16s& s, unsigned shift = 0) {
  rt::Bytes out;
  for (std::uint16_t v : s) out.insert(out.end(), {std::uint8_t(v << shift), std::uint8_t((v << shift) >> 8)});
  return out;
}

// The strings are compared word for word with the command's output, so they must follow its
// formatting.
struct Fixture {
  std::string name;
  rt::Bytes file;
  std::string format, size, cfa, active, crop;
  U16s samples;
};

Fixture rw2_packed() {
  rw2_test::Rw2File f;
  f.width = 30;
  f.height = 8;
  const U16s image = mosaic(30, 8);
  f.data = rw2_test::encode_plain(image, 12);
  // Tags 0x04 to 0x07 hold the top, left, bottom and right borders, with the last two exclusive.
  // Left 2 and right 28 give width 26; top 1 and bottom 8 give height 7. The crop counts from the
  // active area, so it starts at 0 0.
  f.tags = {{0x04, rt::shorts({1})}, {0x05, rt::shorts({2})}, {0x06, rt::shorts({8})}, {0x07, rt::shorts({28})},
            {0x09, rt::shorts({4})}};
  return {"packed.rw2", f.write(), "Rw2", "30 x 8 x 1", "BGGR (2x2)", "2 1 26 7", "0 0 26 7", image};
}

Fixture rw2_format8() {
  const U16s image = mosaic(24, 10, 3000);
  rw2_test::Rw2File f;
  f.width = 24;
  f.height = 10;
  f.raw_format = 8;
  f.bits = 14;
  f.data_offset = false;
  // The 3 by 2 split gives six strips numbered from 0, so strip 5 is the one that the cut-file
  // test damages.
  f.strips = rw2_test::format8_strips(image, 24, 10, 3, 2);
  return {"format8.rw2", f.write(), "Rw2", "24 x 10 x 1", "RGGB (2x2)", "0 0 24 10", "0 0 24 10", image};
}

// Adds the tags shared by the ORF fixtures to a directory that already describes its strips. The
// builder comes by value, so the caller's copy stays as it was.
rt::Bytes orf_file(rt::IfdBuilder ifd0, std::uint16_t bits) {
  ifd0.set(271, rt::ascii("OLYMPUS CORPORATION")).set(272, rt::ascii("E-M1")).set(258, rt::shorts({bits}));
  ifd0.set(259, rt::shorts({1}));
  rt::IfdBuilder exif;
  // The two repeat counts are little-endian shorts here, followed by the colours 1 0 2 1, GRBG.
  // The PEF fixture stores the same counts big-endian, so the reader has to accept both orders.
  exif.set(41730, rt::undefined({2, 0, 2, 0, 1, 0, 2, 1}));
  ifd0.children[34665] = exif;
  rt::Bytes file = rt::write({ifd0});
  // These bytes replace the TIFF number 42 once the file is laid out. Code that parses the result
  // as TIFF first puts 42 and 0 back.
  file[2] = 'R';
  file[3] = 'O';
  return file;
}

// All four layouts declare 12 bits and compression 1, so no tag names the layout; strip sizes and
// the strip arrangement differ. The 20 x 4 image takes 160 bytes as sixteen-bit words and 128 as
// blocks, while the 16 x 4 word stream takes 96.
Fixture orf(const std::string& layout) {
  // Words rows of 16 samples: 20 would give the byte count of the block layout.
  const std::uint32_t w = layout == "words" ? 16 : 20, h = layout == "fields" ? 5 : 4;
  const U16s image = mosaic(w, h);
  rt::Bytes strip;
  if (layout == "sixteen") strip = le16(image, 4);  // left-aligned 12-bit samples
  if (layout == "blocks")
    for (std::size_t b = 0; b < image.size(); b += 10) {
      // Ten samples fill 15 bytes, low bits first, and a zero byte completes the 16-byte block.
      // The sample count must be a multiple of 10, or the inner loop would read past the image.
      for (std::size_t i = b; i < b + 10; i += 2)
        strip.insert(strip.end(), {std::uint8_t(image[i]), std::uint8_t((image[i] >> 8 & 0x0F) | (image[i + 1] & 0x0F) << 4),
                                   std::uint8_t(image[i + 1] >> 4)});
      strip.push_back(0);
    }
  if (layout == "words")  // one most-significant-bit-first stream in little-endian 32-bit words
    for (std::size_t r = 0; r < h; ++r) {
      rt::Bytes row = pack12(U16s(image.begin() + std::ptrdiff_t(r * w), image.begin() + std::ptrdiff_t((r + 1) * w)), false);
      // The byte swap below takes four bytes at a time, so a row must be a whole number of words.
      // Rows of 16 samples are already 24 bytes and gain no padding.
      row.resize((row.size() + 3) / 4 * 4, 0);
      for (std::size_t k = 0; k < row.size(); k += 4)
        strip.insert(strip.end(), {row[k + 3], row[k + 2], row[k + 1], row[k]});
    }
  if (layout != "fields")
    return {layout + ".orf", orf_file(rt::strip_ifd(w, h, strip), 12), "Orf", std::to_string(w) + " x 4 x 1",
            "GRBG (2x2)", "0 0 " + std::to_string(w) + " 4", "0 0 " + std::to_string(w) + " 4", image};
  // Rows 0, 2, 4 in a first strip, rows 1 and 3 in a second one after a gap.
  rt::Bytes even, odd;
  for (std::size_t r = 0; r < h; ++r) {
    const rt::Bytes row = pack12(U16s(image.begin() + std::ptrdiff_t(r * w), image.begin() + std::ptrdiff_t((r + 1) * w)), false);
    (r % 2 ? odd : even).insert((r % 2 ? odd : even).end(), row.begin(), row.end());
  }
  rt::IfdBuilder ifd0;
  ifd0.set(256, rt::longs({w})).set(257, rt::longs({h})).set(278, rt::longs({3}));
  // The offsets are not known yet, so zeros hold their place. Two longs do not fit in the entry's
  // four-byte value field, so they are stored elsewhere in the file, where they can be patched
  // later.
  ifd0.set(273, rt::longs({0, 0})).set(279, rt::longs({std::uint32_t(even.size()), std::uint32_t(odd.size())}));
  rt::Bytes file = orf_file(ifd0, 12);
  file[2] = 42;
  file[3] = 0;
  const auto tiff = tovira_tiff::Tiff::parse(file);
  // Kept as a plain position, because the file grows below.
  const std::size_t offsets_at = std::size_t(tiff->ifds.front().entry(273)->offset);
  // Each offset is the file size just before its strip is appended, so the patch has to come
  // first. The second is taken after the 6-byte gap and so does not equal the end of the first
  // strip.
  rt::put_u32_le(file, offsets_at, std::uint32_t(file.size()));
  file.insert(file.end(), even.begin(), even.end());
  file.insert(file.end(), 6, 0);
  rt::put_u32_le(file, offsets_at + 4, std::uint32_t(file.size()));
  file.insert(file.end(), odd.begin(), odd.end());
  file.insert(file.end(), 30, 0);  // the reader wants a row's worth after the second ri::field
  file[2] = 'R';
  file[3] = 'O';
  return {"fields.orf", file, "Orf", "20 x 5 x 1", "GRBG (2x2)", "0 0 20 5", "0 0 20 5", image};
}

Fixture pef() {
  const std::uint32_t w = 12, h = 6;
  const U16s image = mosaic(w, h);
  // The table travels in the maker note while the strip is encoded separately, so both must
  // describe the same codes.
  const rt::Bytes table = rt::four_bit_table();
  const rt::Bytes strip = rt::encode_pef(std::vector<std::int32_t>(image.begin(), image.end()), w, h);
  rt::IfdBuilder ifd0 = rt::strip_ifd(w, h, strip);
  ifd0.set(271, rt::ascii("PENTAX")).set(272, rt::ascii("K-3")).set(258, rt::shorts({12})).set(259, rt::shorts({65535}));
  rt::IfdBuilder exif;
  exif.set(41730, rt::undefined({0, 2, 0, 2, 0, 1, 1, 2}));
  // The length is given because the header contains a zero byte, at which a plain C string would
  // end after 7 of its 10 characters.
  exif.set(37500, rt::undefined(rt::note_directory(std::string_view("PENTAX \0II", 10), {{0x0220, rt::undefined(table)}})));
  ifd0.children[34665] = exif;
  return {"file.pef", rt::write({ifd0}), "Pef", "12 x 6 x 1", "RGGB (2x2)", "0 0 12 6", "0 0 12 6", image};
}

// The packed form puts low bits first and takes 480 bytes, the other 640. The bits and compression
// tags change together with the data.
Fixture srw(bool packed) {
  const std::uint32_t w = 16, h = 20;
  const U16s image = mosaic(w, h);
  rt::IfdBuilder ifd0 = rt::strip_ifd(w, h, packed ? pack12(image, true) : le16(image));
  ifd0.set(271, rt::ascii("SAMSUNG")).set(272, rt::ascii("NX1")).set(258, rt::shorts({packed ? std::uint16_t(12) : std::uint16_t(16)}));
  ifd0.set(259, rt::shorts({packed ? std::uint16_t(32770) : std::uint16_t(32769)}));
  ifd0.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  return {packed ? "packed.srw" : "sixteen.srw", rt::write({ifd0}), "Srw", "16 x 20 x 1", "RGGB (2x2)", "0 0 16 20",
          "0 0 16 20", image};
}

TEST(RawInfoMoreMakers, EveryLayoutPrintsWhatWasWritten) {
  const std::vector<Fixture> fixtures{rw2_packed(),   rw2_format8(),   orf("sixteen"), orf("blocks"), orf("words"),
                                      orf("fields"), pef(),           srw(false),     srw(true)};
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    const std::string path = ri::write_fixture(f.name, f.file);
    const auto [status, full] = ri::run(path);
    ASSERT_EQ(status, 0) << full;
    EXPECT_EQ(ri::field(full, "format"), f.format);
    EXPECT_EQ(ri::field(full, "size"), f.size);
    EXPECT_EQ(ri::field(full, "cfa"), f.cfa);
    EXPECT_EQ(ri::field(full, "active area"), f.active);
    EXPECT_EQ(ri::field(full, "crop"), f.crop);
    EXPECT_EQ(ri::field(full, "samples"), ri::samples_line(f.samples));
    const auto [meta_status, meta] = ri::run(path + " --metadata");
    ASSERT_EQ(meta_status, 0) << meta;
    for (const char* key : {"format", "size", "cfa", "active area", "crop"})
      EXPECT_EQ(ri::field(meta, key), ri::field(full, key)) << key;
    if (f.format == "Rw2") { EXPECT_EQ(ri::field(meta, "samples").substr(0, 6), "0 u16 "); }
  }
}

TEST(RawInfoMoreMakers, CutFilesPrintTheirError) {
  // An empty error means that only the "error: " prefix is required.
  const struct {
    std::string name;
    rt::Bytes file;
    std::string error;
  } cases[] = {
      {"cut.rw2", rw2_packed().file, "error: corrupt raw data: RW2 raw data truncated (374 of 384 bytes)\n"},
      {"cut8.rw2", rw2_format8().file, "error: corrupt raw data: RW2 format 8: strip 5 outside the image or file\n"},
      {"cut.orf", orf("blocks").file, ""},
      {"cut.pef", pef().file, ""},
      {"cut.srw", srw(true).file, ""},
  };
  for (const auto& c : cases) {
    // RW2 data stands at the end of the file; the others are cut in the middle of their strip.
    rt::Bytes cut = c.file;
    if (c.name.ends_with(".rw2")) {
      // The packed file's 240 samples take 384 bytes, so losing 10 leaves the 374 named in the
      // message.
      cut.resize(cut.size() - 10);
    } else {
      // The copy gets the plain TIFF number for parsing only; the bytes handed to the command keep
      // their own header.
      rt::Bytes plain = cut;
      plain[2] = 42;
      plain[3] = 0;
      const auto tiff = tovira_tiff::Tiff::parse(plain);
      ASSERT_TRUE(tiff.has_value()) << c.name;
      const auto& ifd0 = tiff->ifds.front();
      // The cut falls halfway through the strip: the 128-byte ORF block strip keeps 64 bytes.
      cut.resize(std::size_t(*ifd0.entry(273)->get_u64(0) + *ifd0.entry(279)->get_u64(0) / 2));
    }
    const auto [status, out] = ri::run(ri::write_fixture(c.name, cut));
    EXPECT_EQ(status, 1) << c.name;
    // Searching backwards from position 0 can match only at the start, so the other branch is a
    // prefix test.
    if (!c.error.empty()) EXPECT_EQ(out, c.error) << c.name;
    else EXPECT_EQ(out.rfind("error: ", 0), 0u) << c.name << ": " << out;
  }
}

}  // namespace
}  // namespace rawinfo_more_makers
