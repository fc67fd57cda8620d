// End to end for Sony ARW files: one fixture per sample encoding, read back through
// dravik_rawinfo in both modes.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tovira/raw/curves.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/llvc_test_encoder.h"
#include "tovira/raw/tests/subsampled_test_encoder.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace {

namespace rt = raw_test;
using U16s = std::vector<std::uint16_t>;

// Takes the directory by value and returns it with the tags shared by the mosaic variants. The
// levels 1024, 512, 512, 2048 are printed relative to green as 2 1 4.
rt::IfdBuilder sony_dir(rt::IfdBuilder ifd, std::uint16_t compression, std::uint16_t bits) {
  ifd.set(271, rt::ascii("SONY")).set(272, rt::ascii("ILCE-7M3")).set(259, rt::shorts({compression}));
  ifd.set(258, rt::shorts({bits})).set(262, rt::shorts({32803})).set(277, rt::shorts({1}));
  ifd.set(0x7313, rt::shorts({1024, 512, 512, 2048}));  // as-shot R G G B levels
  return ifd;
}

// An empty white means that the printed white level is not compared.
struct Variant {
  std::string name;
  rt::Bytes file;
  std::string size, bits, cfa, white, wb;
  U16s samples;        // empty: only the count is compared
  std::size_t count = 0;
};

std::vector<Variant> variants() {
  std::vector<Variant> v;
  // ARW2: every byte a block byte; only the count is known here.
  {
    // One byte per sample: 32 x 8 gives 256 of each. It shares compression 32767 with the packed
    // variant, and the bits tag, 8 or 12, tells the two apart.
    rt::Bytes strip(32 * 8);
    for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = static_cast<std::uint8_t>(i * 37);
    v.push_back({"arw2", rt::write({sony_dir(rt::strip_ifd(32, 8, strip), 32767, 8)}), "32 x 8 x 1", "14", "RGGB (2x2)",
                 "", "2 1 4", {}, 32 * 8});
  }
  // Packed 12-bit: 0x12 0x34 0x56 is 0x412, 0x563.
  {
    rt::Bytes strip;
    U16s s;
    // The low half of the middle byte tops the first sample and its high half ends the second: 0x4
    // above 0x12 is 0x412, and 0x56 above 0x3 is 0x563.
    for (int i = 0; i < 8 * 4 / 2; ++i) strip.insert(strip.end(), {0x12, 0x34, 0x56}), s.insert(s.end(), {0x412, 0x563});
    v.push_back({"packed", rt::write({sony_dir(rt::strip_ifd(8, 4, strip), 32767, 12)}), "8 x 4 x 1", "12", "RGGB (2x2)",
                 "", "2 1 4", s, s.size()});
  }
  // 12-bit samples in big-endian words of a little-endian file: swapped back.
  {
    rt::Bytes strip;
    U16s s;
    // The low byte 0x40 makes a missed swap visible. For i = 5 the sample is 0x0540, but read in
    // the file's own order it would be 0x4005, more than 14 bits can hold.
    for (int i = 0; i < 16; ++i) strip.insert(strip.end(), {std::uint8_t(i), 0x40}), s.push_back(std::uint16_t(i << 8 | 0x40));
    auto ifd = sony_dir(rt::strip_ifd(4, 4, strip), 1, 12);
    ifd.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({1, 0, 2, 1}));
    v.push_back({"swapped", rt::write({ifd}), "4 x 4 x 1", "14", "GRBG (2x2)", "", "2 1 4", s, s.size()});
  }
  // Quad lossless tiles: one 2 x 2 cell per JPEG pixel.
  {
    U16s frame, s(16 * 8);
    for (std::uint32_t j = 0; j < 4; ++j)
      for (std::uint32_t i = 0; i < 8; ++i)
        for (std::uint32_t q = 0; q < 4; ++q) {
          const std::uint16_t value = static_cast<std::uint16_t>(100 * j + 10 * i + q);
          frame.push_back(value);
          // The four components of a JPEG pixel fill a cell row by row. For j = 1, i = 2, q = 3
          // the value 123 lands at index 3 * 16 + 5 = 53, which is row 3, column 5.
          s[(2 * j + q / 2) * 16 + 2 * i + q % 2] = value;
        }
    rt::IfdBuilder ifd;
    ifd.set(256, rt::longs({16})).set(257, rt::longs({8}));
    ifd.image_data = tovira_tiff::writer::ImageData{
        tovira_tiff::writer::ImageData::Tiles{16, 8, {rt::encode_ljpeg(frame, 8, 4, 4, 14)}}};
    v.push_back({"quad", rt::write({sony_dir(ifd, 7, 14)}), "16 x 8 x 1", "14", "RGGB (2x2)", "", "2 1 4", s, s.size()});
  }
  // YCbCr: grey at zero chroma is grey in RGB.
  {
    subsampled_fixture::Frame f;
    f.width = 16, f.height = 2, f.v = 1;
    // Chroma is halved across but not down, so the 32 luma values go with 16 of each chroma plane.
    const rt::Bytes tile = subsampled_fixture::encode_planes(f, U16s(32, 5000), U16s(16, 16384), U16s(16, 16384), false);
    rt::IfdBuilder ifd;
    ifd.set(256, rt::longs({16})).set(257, rt::longs({2})).set(258, rt::shorts({14, 14, 14})).set(259, rt::shorts({7}));
    ifd.set(262, rt::shorts({6})).set(277, rt::shorts({3})).set(28688, rt::shorts({8000, 10400, 12900, 14100}));
    // This directory does not pass through sony_dir and carries no as-shot levels, so the white
    // balance is expected as 1 1 1.
    ifd.set(271, rt::ascii("SONY")).set(272, rt::ascii("ILCE-7RM4"));
    ifd.image_data = tovira_tiff::writer::ImageData{tovira_tiff::writer::ImageData::Tiles{16, 2, {tile}}};
    v.push_back({"ycbcr", rt::write({ifd}), "16 x 2 x 3", "14", "-", "16895", "1 1 1", U16s(16 * 2 * 3, 5000), 96});
  }
  // ARW6: two tiles of the LLVC codec.
  {
    const auto& curve_codes = [](std::size_t x, std::size_t y) { return static_cast<std::int32_t>((x * 131 + y * 17) % 4096); };
    std::vector<llvc_fixture::PlacedTile> tiles;
    U16s codes(32 * 8);
    for (std::uint32_t t = 0; t < 2; ++t) {
      // The tile's x offset is added before the formula, so the second tile continues the pattern
      // and swapped tiles would change the checksum.
      const auto c = llvc_fixture::codes_from(16, 8, [&](std::size_t x, std::size_t y) { return curve_codes(16 * t + x, y); });
      for (std::size_t y = 0; y < 4; ++y)
        for (std::size_t i = 0; i < 8; ++i)
          for (std::size_t k = 0; k < 4; ++k)
            codes[(2 * y + k / 2) * 32 + 16 * t + 2 * i + k % 2] = static_cast<std::uint16_t>(c.cells[y * 8 + i][k]);
      tiles.push_back({16 * t, 0, 16, 8, llvc_fixture::encode_tile(c).bytes});
    }
    U16s s;
    // The tiles carry curve codes from 0 to 4095, while the command prints a checksum of the
    // decoded samples, so each code goes through the curve first.
    for (std::uint16_t c : codes) s.push_back(tovira_raw::arw::arw6_code_curve()[c]);
    v.push_back({"arw6", rt::write({sony_dir(rt::strip_ifd(32, 8, llvc_fixture::strip_of(tiles)), 32766, 14)}), "32 x 8 x 1",
                 "16", "RGGB (2x2)", "32766", "2 1 4", s, s.size()});
  }
  return v;
}

TEST(RawInfoSony, EveryArwVariant) {
  for (const Variant& v : variants()) {
    SCOPED_TRACE(v.name);
    const std::string path = ri::write_fixture("sony-" + v.name + ".arw", v.file);
    const ri::Run full = ri::run(path);
    ASSERT_EQ(full.status, 0) << full.out;
    EXPECT_EQ(ri::field(full.out, "format"), "Arw");
    EXPECT_EQ(ri::field(full.out, "size"), v.size);
    EXPECT_EQ(ri::field(full.out, "bits"), v.bits);
    EXPECT_EQ(ri::field(full.out, "cfa"), v.cfa);
    if (!v.white.empty()) { EXPECT_EQ(ri::field(full.out, "white"), v.white); }
    EXPECT_EQ(ri::field(full.out, "as-shot wb"), v.wb);
    const std::string samples = ri::field(full.out, "samples");
    // The samples line begins with the count and ends with the checksum. Taking the two apart lets
    // the ARW2 variant check its count without known sample values.
    EXPECT_EQ(samples.substr(0, samples.find(' ')), std::to_string(v.count));
    if (!v.samples.empty()) {
      EXPECT_EQ(samples.substr(samples.rfind(' ') + 1), ri::checksum_hex(v.samples));
    }

    const ri::Run meta = ri::run(path + " --metadata");
    ASSERT_EQ(meta.status, 0) << meta.out;
    for (const char* key : {"format", "size", "bits", "cfa", "active area", "crop", "as-shot wb", "black"})
      EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << key;
    EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ");
  }
}

TEST(RawInfoSony, CutFilesGiveTheirError) {
  for (const Variant& v : variants()) {
    if (v.name != "arw6" && v.name != "arw2") continue;
    SCOPED_TRACE(v.name);
    // The strip's head copied to the end of the file and pointed at: the file ends inside it.
    // ARW2 is short of its rows; ARW6's second tile lies past the strip.
    rt::Bytes cut = v.file;
    const auto strip_at = static_cast<std::size_t>(tovira_tiff::Tiff::parse(cut)->ifds[0].get_u64(273).value());
    const std::size_t keep = v.name == "arw2" ? 100 : 400;
    // The head is copied out first, because a vector must not insert a range of itself.
    const rt::Bytes head(cut.begin() + static_cast<std::ptrdiff_t>(strip_at), cut.begin() + static_cast<std::ptrdiff_t>(strip_at + keep));
    // The offset has to be patched before the append, while the file size is still the position
    // where the copied head will start. The ARW2 copy then has 100 of the 256 bytes that its rows
    // need.
    rt::patch_long(cut, 273, static_cast<std::uint32_t>(cut.size()));
    cut.insert(cut.end(), head.begin(), head.end());
    const ri::Run r = ri::run(ri::write_fixture("sony-cut-" + v.name + ".arw", cut));
    EXPECT_EQ(r.status, 1) << r.out;
    if (v.name == "arw2") EXPECT_EQ(r.out, "error: corrupt raw data: raw strip shorter than its rows\n");
    else EXPECT_EQ(r.out.rfind("error: corrupt raw data: ARW6: ", 0), 0u) << r.out;
  }
}

}  // namespace
