// End to end for Canon files: CR2 (mosaic and sRAW) and CRW fixtures written here, read back
// through the dravik_rawinfo command with and without --metadata.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tovira/crw/tests/crw_test_writer.h"
#include "tovira/raw/cr2/sraw.h"
#include "tovira/raw/tests/canon_test_writer.h"
#include "tovira/raw/tests/subsampled_test_encoder.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace rawinfo_canon_test {

namespace rt = raw_test;
namespace cf = canon_fixture;
using U16s = std::vector<std::uint16_t>;

// Each builder below makes a small Canon file in memory and returns it with the samples and the
// printed fields expected from it. The first test writes those files out, runs the command in both
// modes and compares field by field; the second shortens the same files and expects an error. The
// strings are compared exactly, so a change to a builder's numbers must be carried into its
// returned fields.
struct Fixture {
  const char* name;
  rt::Bytes file;
  U16s samples;
  std::string size, cfa, active, crop, wb;
};

Fixture cr2_mosaic() {
  U16s image(24 * 8);
  // Values stay below 3200, so they fit in 12 bits.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint16_t(200 + (i * 37) % 3000);
  // The slices are 16 and 8 columns wide, adding up to the 24 of the image; the same widths are
  // given to the raw directory below and must agree with these.
  const U16s stream = cf::slice_order(image, 24, 8, {16, 8});
  std::vector<std::uint16_t> color(70, 0);
  // Dividing by the green level of 1000 gives the expected balance: 2000 becomes 2 and 1500
  // becomes 1.5.
  color[63] = 2000, color[64] = 1000, color[65] = 1000, color[66] = 1500;
  const rt::Bytes file = cf::write_cr2(
      {cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}),
       cf::raw_ifd(rt::encode_ljpeg(stream, 12, 8, 2, 12), {1, 16, 8})},
      {{224, rt::shorts({0, 24, 8, 0, 0, 8, 2, 23, 7})}, {16385, rt::shorts(color)},
       {16, rt::longs({0x80000218})}});
  // The active area follows from inclusive borders in record 224: columns 8 to 23 make 16, rows 2
  // to 7 make 6. The crop is expected to start at 0 0, not at 8 2.
  return {"mosaic.cr2", file, image, "24 x 8 x 1", "GBRG (2x2)", "8 2 16 6", "0 0 16 6", "2 1 1.5"};
}

Fixture cr2_sraw() {
  // 8 x 4 pixels with V = 1 in one slice: luma 8 x 4, chroma 4 x 4.
  U16s luma(32), cb(16), cr(16);
  for (std::size_t i = 0; i < 32; ++i) luma[i] = std::uint16_t(1000 + 97 * i);
  for (std::size_t i = 0; i < 16; ++i) cb[i] = std::uint16_t(16000 + 31 * i), cr[i] = std::uint16_t(16800 - 29 * i);
  subsampled_fixture::Frame header{8, 4, 1};
  rt::IfdBuilder raw = cf::raw_ifd(subsampled_fixture::encode_planes(header, luma, cb, cr, true), {0, 4, 16});
  raw.set(50885, rt::shorts({4}));
  const rt::Bytes file = cf::write_cr2({cf::canon_ifd0(), rt::strip_ifd(1, 1, {0}), rt::strip_ifd(1, 1, {0}), raw});
  // No reference image: both chroma gains are 1.
  const auto converted = tovira_raw::cr2::sraw::to_rgb(tovira_raw::SubsampledImage{luma, cb, cr, 8, 4, 1}, 1.0, 1.0);
  // The expected samples come from the library's own conversion, so this case checks that the
  // planes survive the file and reach it, not the colour formula itself.
  const U16s rgb(converted.begin(), converted.end());
  return {"small.cr2", file, rgb, "8 x 4 x 3", "-", "0 0 8 4", "0 0 8 4", "1 1 1"};
}

Fixture crw() {
  crw_fixture::Spec s;
  s.values = crw_fixture::varied_values(48 * 25, 100, 800);
  s.model = "Canon PowerShot G1";
  // The inclusive borders 2, 1, 45, 23 give 45 - 2 + 1 = 44 columns and 23 - 1 + 1 = 23 rows.
  s.sensor_info = {0, 48, 25, 0, 0, 2, 1, 45, 23};
  s.capture_time = 1'000'000'000;
  s.wb_levels = {0, 2000, 1000, 1000, 1500, 2000, 1000, 1000, 1500};
  U16s samples(s.values.begin(), s.values.end());
  return {"g1.crw", crw_fixture::write(s), samples, "48 x 25 x 1", "GBRG (2x2)", "2 1 44 23", "0 0 44 23", "2 1 1.5"};
}

TEST(RawInfoCanon, PrintsTheRecordsWritten) {
  for (const Fixture& f : {cr2_mosaic(), cr2_sraw(), crw()}) {
    const std::string path = ri::write_fixture(f.name, f.file);
    const ri::Run full = ri::run(path);
    ASSERT_EQ(full.status, 0) << f.name << ": " << full.out;
    const ri::Run meta = ri::run(path + " --metadata");
    ASSERT_EQ(meta.status, 0) << f.name << ": " << meta.out;
    EXPECT_EQ(ri::field(full.out, "size"), f.size) << f.name;
    EXPECT_EQ(ri::field(full.out, "cfa"), f.cfa) << f.name;
    EXPECT_EQ(ri::field(full.out, "active area"), f.active) << f.name;
    EXPECT_EQ(ri::field(full.out, "crop"), f.crop) << f.name;
    EXPECT_EQ(ri::field(full.out, "as-shot wb"), f.wb) << f.name;
    EXPECT_EQ(ri::field(full.out, "samples"), ri::samples_line(f.samples)) << f.name;
    // With --metadata these fields must read the same as in the full run; a difference means the
    // two modes disagree about the file.
    for (const char* key : {"format", "size", "cfa", "active area", "crop", "as-shot wb", "capture time"})
      EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << f.name << " " << key;
    // The metadata run reports zero samples, so only the start of that line is compared.
    EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ") << f.name;
  }
  // The loop only shows that both modes agree on the capture time; this pins the actual value for
  // the CRW file.
  EXPECT_EQ(ri::field(ri::run(ri::write_fixture("g1.crw", crw().file)).out, "capture time"), "1000000000");
}

TEST(RawInfoCanon, CutFilesGiveTheirError) {
  rt::Bytes cr2 = cr2_mosaic().file;
  // The strip's lossless JPEG ends inside its headers.
  auto tiff = tovira_tiff::Tiff::parse(cr2);
  ASSERT_TRUE(tiff.has_value());
  // Index 3 is the raw directory, the fourth passed to the writer, and tag 273 holds its strip
  // offset. Keeping 10 bytes past it leaves the directories whole, so the failure comes from the
  // strip.
  cr2.resize(std::size_t(tiff->ifds[3].get_u64(273).value_or(0)) + 10);
  const ri::Run r = ri::run(ri::write_fixture("cut.cr2", cr2));
  EXPECT_EQ(r.status, 1);
  // A match at position 0 means the output starts with the prefix; the rest of the message is left
  // free.
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;

  rt::Bytes crw_file = crw().file;
  crw_file.resize(crw_file.size() - 4);  // the root heap's table offset is gone
  const ri::Run c = ri::run(ri::write_fixture("cut.crw", crw_file));
  EXPECT_EQ(c.status, 1);
  // With the table offset lost, the failure shows up as a missing record, and the whole message is
  // compared.
  EXPECT_EQ(c.out, "error: corrupt raw data: CRW: no SensorInfo record\n");
}

}  // namespace rawinfo_canon_test
