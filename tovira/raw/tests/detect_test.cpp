/*
 * Checks which format detect_raw_format assigns to a file, or that it assigns none, first from
 * leading bytes and then from TIFF directories. Small builders make one directory each and are
 * combined into whole files, mostly as rows that differ from a neighbour in a single property: one
 * byte less, an odd width, another compression or a misspelt maker. Such a pair pins down the rule
 * as well as the result. An empty optional means the file is not taken for raw, while OtherTiff
 * means raw data without a more specific format.
 */
#include "tovira/raw/detect.h"

#include <gtest/gtest.h>

#include "tovira/raw/tests/dng_writer.h"

namespace {

namespace rt = raw_test;
using tovira_raw::detect_raw_format;
using tovira_raw::RawFormat;
using Fmt = std::optional<RawFormat>;

// Pads with zeros up to size but never cuts, because the larger of the two lengths is used. A head
// with zero bytes inside must be passed with an explicit length, or the string would end at the
// first of them.
rt::Bytes magic(std::string head, std::size_t size) {
  rt::Bytes b(head.begin(), head.end());
  b.resize(std::max(size, b.size()), 0);
  return b;
}

rt::IfdBuilder with_make(rt::IfdBuilder ifd, std::string make) {
  ifd.set(271, rt::ascii(std::move(make)));
  return ifd;
}

// The byte count is independent of size and depth, so a row can state a layout that plain packing
// does not give: 10 samples of 12 bits pack into 15 bytes, yet the 10 x 2 rows below pass 32
// bytes, 16 for each image row.
rt::IfdBuilder cfa_strip(std::uint32_t w, std::uint32_t h, std::uint16_t bits, std::uint16_t compression,
                         std::size_t bytes) {
  rt::IfdBuilder ifd = rt::strip_ifd(w, h, rt::Bytes(bytes, 0x11));
  ifd.set(262, rt::shorts({32803})).set(258, rt::shorts({bits})).set(259, rt::shorts({compression}));
  return ifd;
}

// One byte per sample is stored whatever depth is declared, which is enough here because detection
// is under test and no samples are decoded. The width is widened before the multiplication so that
// the product is not computed in 32 bits.
rt::IfdBuilder plain(std::uint32_t w = 8, std::uint32_t h = 8, std::uint16_t bits = 8) {
  return rt::strip_ifd(w, h, rt::Bytes(std::size_t{w} * h, 1)).set(258, rt::shorts({bits}));
}

rt::IfdBuilder exif_child(rt::IfdBuilder ifd, rt::IfdBuilder exif) {
  ifd.children[34665] = std::move(exif);
  return ifd;
}

// A 160 x 120 first image whose Exif announces 6000 x 4000, with `outside` bytes outside its strip.
rt::Bytes private_block_file(std::size_t outside) {
  // 6000 x 4000 is 24,000,000 pixels, and one bit for each makes 3,000,000 bytes. The TIFF rules
  // below test exactly that amount and one byte less.
  rt::IfdBuilder exif;
  exif.set(40962, rt::longs({6000})).set(40963, rt::longs({4000}));
  rt::Bytes file = rt::write({exif_child(plain(160, 120), exif)});
  const std::size_t strip = 160 * 120;
  // The header and the directories count as outside the strip too, so the total is exact. The
  // value passed must exceed what the writer adds around the strip, otherwise this would cut the
  // file instead of growing it.
  file.resize(strip + outside, 0);
  return file;
}

// Signatures are tested at their shortest length and one byte below it: 12 bytes identify the
// first format and 11 do not, and likewise 14 and 13 for the longest TIFF-like header. In the
// first two rows the literal is split after \x18 because the f that follows is a hexadecimal digit
// and would be read as part of the escape.
TEST(DetectRawFormat, MagicNumbers) {
  const struct {
    rt::Bytes bytes;
    Fmt expected;
  } cases[] = {
      {magic(std::string("\0\0\0\x18", 4) + "ftypcrx ", 12), RawFormat::Cr3},
      {magic(std::string("\0\0\0\x18", 4) + "ftypcrx", 11), std::nullopt},
      {magic("FUJIFILMCCD-RAW 0201", 200), RawFormat::Raf},
      {magic("IIRS\x08", 16), RawFormat::Orf},
      {magic("IIRO", 16), RawFormat::Orf},
      {magic("MMOR", 16), RawFormat::Orf},
      {magic(std::string("IIU\0", 4), 16), RawFormat::Rw2},
      {magic(std::string("\0MRM", 4), 16), RawFormat::Mrw},
      {magic("FOVb", 4), RawFormat::X3f},
      {magic(std::string("II\x1a\0\0\0HEAPCCDR", 14), 14), RawFormat::Crw},
      {magic(std::string("II\x1a\0\0\0HEAPCCD", 13), 13), std::nullopt},
      {magic(std::string("II*\0\x10\0\0\0CR", 10), 10), RawFormat::Cr2},
      {magic("II", 2), std::nullopt},
      {{}, std::nullopt},
      {{0xFF, 0xD8, 0xFF}, std::nullopt},
      {magic("\xFF\xD8\xFF\xE0", 600), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_raw_format(c.bytes), c.expected) << c.bytes.size();
}

TEST(DetectRawFormat, TiffRules) {
  // The DNG version tag has to win over the maker name, which on its own would lead to the maker's
  // rules.
  rt::IfdBuilder dng = with_make(plain(), "Canon");
  dng.set(50706, rt::bytes({1, 4, 0, 0}));

  rt::IfdBuilder nef_raw = with_make(cfa_strip(8, 8, 12, 34713, 64), "nIkOn corporation");
  nef_raw.set(262, rt::shorts({2}));  // only the compression signs the raw directory

  // An Exif CFA pattern starts with two 16-bit counts, here 2 and 2 with the high byte first,
  // followed by one colour code for each cell.
  rt::IfdBuilder ricoh_cfa;
  ricoh_cfa.set(41730, rt::undefined({0, 2, 0, 2, 0, 1, 1, 2}));
  rt::IfdBuilder pentax_note;
  pentax_note.set(41730, rt::undefined({0, 2, 0, 2, 0, 1, 1, 2}));
  // With this maker note a file that names another maker is still classed as Pef.
  pentax_note.set(37500, rt::undefined({'A', 'O', 'C', 0, 'M', 'M', 0, 0}));

  rt::IfdBuilder cfa_tiff = cfa_strip(8, 8, 14, 1, 8 * 8 * 2);
  rt::IfdBuilder cfa_tiff_ifd0 = plain(2, 2);
  // The first image is marked as a reduced copy and carries the neutral colour, while the mosaic
  // sits in a sub-directory. The two variants below each break one of these conditions on their
  // own copy.
  cfa_tiff_ifd0.set(254, rt::longs({1})).set(50728, rt::rationals({{1, 2}, {1, 1}, {1, 3}}));
  cfa_tiff_ifd0.sub_ifds.push_back(cfa_tiff);
  rt::IfdBuilder float_tiff = cfa_tiff_ifd0;
  // Sample format 3 means floating point. The directory keeps its CFA and neutral tags, so the
  // file remains raw but is no longer a CfaTiff.
  float_tiff.sub_ifds[0].set(339, rt::shorts({3})).set(258, rt::shorts({32}));
  rt::IfdBuilder no_neutral = cfa_tiff_ifd0;
  no_neutral.entries.erase(50728);

  rt::IfdBuilder canon0 = with_make(plain(), "Canon");
  // The JPEG directory is last in both Canon rows, so the number of directories before it is what
  // differs: in fourth place the file is a Cr2, in third place it is nothing.
  rt::IfdBuilder jpeg4 = plain();
  jpeg4.set(259, rt::shorts({6}));

  // There is no width or height here, only a JPEG offset and a maker. That must still yield an
  // answer and not a failure.
  rt::IfdBuilder sizeless;
  sizeless.set(513, rt::longs({100})).set(271, rt::ascii("Maker"));
  rt::IfdBuilder leaf = plain();
  leaf.set(34310, rt::undefined({1, 2, 3, 4}));
  rt::IfdBuilder leaf_rgb = plain();
  // Three samples per pixel mean finished colour, which outweighs the block that marks the
  // single-sample file as raw.
  leaf_rgb.set(34310, rt::undefined({1, 2, 3, 4})).set(277, rt::shorts({3}));

  const struct {
    const char* what;
    rt::Bytes bytes;
    Fmt expected;
  } cases[] = {
      {"DNG with a maker name", rt::write({dng}), RawFormat::Dng},
      {"Nikon, two directories", rt::write({nef_raw, plain()}), RawFormat::Nef},
      {"Nikon, one directory", rt::write({nef_raw}), RawFormat::Nrw},
      {"Nikon without raw sign", rt::write({with_make(plain(), "NIKON")}), std::nullopt},
      {"Sony 12-bit", rt::write({with_make(plain(8, 8, 12), "SONY")}), RawFormat::Arw},
      {"Sony 8-bit", rt::write({with_make(plain(), "SONY")}), std::nullopt},
      {"Hasselblad Sony layout", rt::write({with_make(cfa_strip(8, 8, 12, 32767, 64), "Hasselblad")}),
       RawFormat::Arw},
      {"Ricoh with Exif CFA", rt::write({exif_child(with_make(plain(), "RICOH IMAGING COMPANY, LTD."), ricoh_cfa)}),
       RawFormat::Pef},
      {"Ricoh without CFA", rt::write({with_make(plain(), "RICOH IMAGING COMPANY, LTD.")}), std::nullopt},
      {"Samsung with a Pentax note", rt::write({exif_child(with_make(plain(), "SAMSUNG"), pentax_note)}),
       RawFormat::Pef},
      {"Samsung maker compression", rt::write({with_make(plain().set(259, rt::shorts({32770})), "SAMSUNG")}),
       RawFormat::Srw},
      {"Samsung compression 32773", rt::write({with_make(plain().set(259, rt::shorts({32773})), "SAMSUNG")}),
       RawFormat::Srw},
      {"Canon with four directories", rt::write({canon0, plain(), plain(), jpeg4}), RawFormat::Cr2},
      {"Canon with three", rt::write({canon0, plain(), jpeg4}), std::nullopt},
      {"Epson", rt::write({with_make(cfa_strip(10, 2, 12, 32769, 32), "SEIKO EPSON CORP.")}), RawFormat::Erf},
      {"Epson mixed case", rt::write({with_make(cfa_strip(10, 2, 12, 32769, 32), "Epson")}), RawFormat::Erf},
      {"not quite Epson", rt::write({with_make(cfa_strip(10, 2, 12, 32769, 32), "EPSO")}), RawFormat::OtherTiff},
      {"Epson odd width", rt::write({with_make(cfa_strip(11, 2, 12, 32769, 36), "EPSON")}), RawFormat::OtherTiff},
      {"Mamiya", rt::write({with_make(cfa_strip(4, 2, 12, 1, 12), "mamiya")}), RawFormat::Mef},
      {"Mamiya odd width", rt::write({with_make(cfa_strip(3, 2, 12, 1, 9), "Mamiya")}), RawFormat::OtherTiff},
      {"Mamiya lossless JPEG", rt::write({with_make(cfa_strip(4, 2, 12, 7, 12), "Mamiya")}), RawFormat::OtherTiff},
      {"not quite Mamiya", rt::write({with_make(cfa_strip(4, 2, 12, 1, 12), "MAMIY")}), RawFormat::OtherTiff},
      {"CFA-TIFF", rt::write({cfa_tiff_ifd0}), RawFormat::CfaTiff},
      {"CFA-TIFF of floats", rt::write({float_tiff}), RawFormat::OtherTiff},
      {"CFA-TIFF without neutral", rt::write({no_neutral}), RawFormat::OtherTiff},
      {"sizeless first directory", rt::write({sizeless}), RawFormat::OtherTiff},
      {"Leaf block", rt::write({leaf}), RawFormat::OtherTiff},
      {"Leaf block of RGB", rt::write({leaf_rgb}), std::nullopt},
      {"private raw, enough bytes", private_block_file(3'000'000), RawFormat::OtherTiff},
      {"private raw, one byte short", private_block_file(2'999'999), std::nullopt},
      {"plain TIFF", rt::write({plain()}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Empty input is detected as no format, so a writer that produced nothing would let the rows
    // expecting nullopt pass without testing anything.
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    EXPECT_EQ(detect_raw_format(c.bytes), c.expected) << c.what;
  }
}

// Keeps the mosaic at 8 x 2 while the frame changes shape: 2 components give a frame 4 wide, 1
// gives 8, and both hold 16 samples. The component count must divide 8.
rt::IfdBuilder kodak_raw(std::uint8_t components, std::size_t curve) {
  const std::uint16_t frame_width = static_cast<std::uint16_t>(8 / components);
  const std::vector<std::uint16_t> samples(std::size_t{frame_width} * 2 * components, 100);
  rt::IfdBuilder raw = rt::strip_ifd(8, 2, rt::encode_ljpeg(samples, frame_width, 2, components, 12));
  raw.set(262, rt::shorts({32803})).set(259, rt::shorts({7})).set(258, rt::shorts({12}));
  // A 12-bit sample can take 4096 values, so a curve of 4095 entries misses the last one.
  raw.set(291, rt::shorts(std::vector<std::uint16_t>(curve, 7)));
  return raw;
}

// The frame and the curve have to be right within one directory, but that need not be the first.
// In the last row the maker stands only in the first directory and the matching frame only in the
// second.
TEST(DetectRawFormat, KodakNeedsItsFrameAndCurve) {
  const struct {
    const char* what;
    std::vector<rt::IfdBuilder> chain;
    Fmt expected;
  } cases[] = {
      {"Kodak", {with_make(kodak_raw(2, 4096), "Kodak")}, RawFormat::KodakDcs},
      {"not quite Kodak", {with_make(kodak_raw(2, 4096), "KODA")}, RawFormat::OtherTiff},
      {"one component", {with_make(kodak_raw(1, 4096), "KODAK")}, RawFormat::OtherTiff},
      {"short curve", {with_make(kodak_raw(2, 4095), "KODAK")}, RawFormat::OtherTiff},
      {"a later directory matches", {with_make(kodak_raw(1, 4096), "KODAK"), kodak_raw(2, 4096)},
       RawFormat::KodakDcs},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_raw_format(rt::write(c.chain)), c.expected) << c.what;
}

// Covers both ends of the 16-bit range, a value lying between two entries, and an empty list,
// which contains nothing, not even 0.
TEST(DetectRawFormat, ContainsU16) {
  const std::uint16_t values[] = {0, 7, 65535};
  EXPECT_TRUE(tovira_raw::contains_u16(65535, values));
  EXPECT_TRUE(tovira_raw::contains_u16(0, values));
  EXPECT_FALSE(tovira_raw::contains_u16(8, values));
  EXPECT_FALSE(tovira_raw::contains_u16(0, {}));
}

}  // namespace
