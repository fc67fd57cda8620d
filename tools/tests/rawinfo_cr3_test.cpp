// End to end for Canon CR3: files written here (CRX lossless and wavelet tracks with their Canon
// metadata), read back through the dravik_rawinfo command.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "base/format.h"
#include "tovira/raw/tests/cr3_test_writer.h"
#include "tovira/raw/tests/crx_test_encoder.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace rawinfo_cr3 {
namespace {

// The mosaic and the file made from it stay together so that the test can compare the printed
// samples line with the input.
struct Written {
  std::vector<std::uint16_t> image;
  cr3_test::Bytes file;
};

// Builds a 64 x 16 mosaic of values from 1000 to 9999. The generator is seeded from the level
// count, so each count gives the same file on every run. Both level counts are expected to give
// back the exact input samples.
Written cr3_file(std::uint8_t levels) {
  Written w;
  std::mt19937 rng(levels + 11);
  w.image.resize(64 * 16);
  for (auto& v : w.image) v = std::uint16_t(1000 + rng() % 9000);
  crx_test::Cmp1 cmp1 = crx_test::make_cmp1(64, 16, levels ? 64 : 32, 16, levels);
  cmp1.cfa_layout = 1;
  cr3_test::File f;
  cr3_test::Track t;
  t.width = 64, t.height = 16;
  t.sample = crx_test::encode_image(w.image, cmp1);
  t.cmp1 = cr3_test::cmp1_payload(cmp1);
  // Rectangles hold inclusive left, top, right and bottom. {2, 2, 61, 15} is printed as the active
  // area 2 2 60 14, since 61 - 2 + 1 = 60. {4, 2, 59, 13} becomes the crop 2 0 56 12, because the
  // crop origin counts from the active area.
  t.iad1 = cr3_test::iad1_payload(64, 16, {4, 2, 59, 13}, {0, 0, 1, 15}, std::array<std::array<std::uint16_t, 4>, 2>{{{0, 0, 63, 1}, {2, 2, 61, 15}}});
  f.tracks = {t};
  raw_test::IfdBuilder cmt1, cmt3;
  cmt1.set(271, raw_test::ascii("Canon")).set(272, raw_test::ascii("Canon EOS Test")).set(274, raw_test::shorts({8}));
  std::vector<std::uint16_t> cd(700, 0);
  cd[0] = 64;
  const std::uint16_t as_shot[4] = {2048, 1024, 1024, 1536}, black[4] = {510, 511, 512, 513};
  // Both sets are stored in R G G B order. White balance is printed relative to green, 1536 / 1024
  // = 1.5, and black in mosaic order, so GRBG turns 510 511 512 513 into 511 510 513 512.
  for (int i = 0; i < 4; ++i) cd[105 + i] = as_shot[i], cd[383 + i] = black[i];
  cd[661] = 15000;
  cmt3.set(16385, raw_test::shorts(cd));
  f.cmt1 = raw_test::write({cmt1});
  f.cmt3 = raw_test::write({cmt3});
  w.file = cr3_test::write(f);
  return w;
}

TEST(RawInfoCr3, PrintsTheRecordWritten) {
  for (std::uint8_t levels : {0, 3}) {
    const Written w = cr3_file(levels);
    const std::string path = ri::write_fixture("ri::run-" + std::to_string(levels) + ".cr3", w.file);
    const ri::Run full = ri::run(path);
    ASSERT_EQ(full.status, 0) << full.out;
    EXPECT_EQ(ri::field(full.out, "format"), "Cr3");
    EXPECT_EQ(ri::field(full.out, "size"), "64 x 16 x 1");
    EXPECT_EQ(ri::field(full.out, "bits"), "14");
    EXPECT_EQ(ri::field(full.out, "cfa"), "GRBG (2x2)");
    EXPECT_EQ(ri::field(full.out, "active area"), "2 2 60 14");
    EXPECT_EQ(ri::field(full.out, "crop"), "2 0 56 12");
    EXPECT_EQ(ri::field(full.out, "white"), "15000");
    EXPECT_EQ(ri::field(full.out, "black"), "511 510 513 512 (2x2, 0 column and 0 row deltas)");
    EXPECT_EQ(ri::field(full.out, "as-shot wb"), "2 1 1.5");
    // The command prints one less than the 8 stored in tag 274.
    EXPECT_EQ(ri::field(full.out, "orientation"), "7");
    EXPECT_EQ(ri::field(full.out, "model"), "Canon EOS Test");
    EXPECT_EQ(ri::field(full.out, "samples"), ri::samples_line(w.image));

    const ri::Run meta = ri::run(path + " --metadata");
    ASSERT_EQ(meta.status, 0) << meta.out;
    for (const char* key : {"format", "size", "cfa", "active area", "crop", "as-shot wb", "white", "black"})
      EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << key;
    EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ");

    // One missing byte is enough: the sample data must lie wholly inside the file, or the run ends
    // with status 1.
    cr3_test::Bytes cut = w.file;
    cut.resize(cut.size() - 1);
    const ri::Run broken = ri::run(ri::write_fixture("cut.cr3", cut));
    EXPECT_EQ(broken.status, 1);
    EXPECT_EQ(broken.out, "error: corrupt raw data: CR3 raw sample outside file\n");
  }
}

}  // namespace
}  // namespace rawinfo_cr3
