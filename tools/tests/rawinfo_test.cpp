// End to end: raw fixtures written here, read back through the dravik_rawinfo command.

#include <cstdio>
#include <unistd.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tests/preview_test_jpeg.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace {

namespace rt = raw_test;

// Called once to build the fixture and again for the expected bytes, so both calls must encode to
// the same bytes for the comparison at the end of the first test to hold.
rt::Bytes preview_jpeg() { return preview_fixture::encode_test_jpeg(24, 16, 3, 90); }

rt::Bytes fixture_dng() {
  rt::Bytes data;
  // 16 x 8 samples of two bytes each. The first byte wraps at 256: i = 37 gives 259, stored as 3.
  // The second rises by one every third sample, up to 42.
  for (int i = 0; i < 16 * 8; ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 7));
    data.push_back(static_cast<std::uint8_t>(i / 3));
  }
  rt::IfdBuilder raw = rt::strip_ifd(16, 8, data);
  raw.set(262, rt::shorts({32803})).set(258, rt::shorts({16})).set(33421, rt::shorts({2, 2}));
  // The active area is stored as top, left, bottom, right, so 2, 2, 8, 14 is printed as left 2,
  // top 2, width 14 - 2 = 12 and height 8 - 2 = 6.
  raw.set(33422, rt::bytes({1, 0, 2, 1})).set(50829, rt::longs({2, 2, 8, 14}));
  raw.set(50719, rt::longs({1, 1})).set(50720, rt::longs({10, 4})).set(50717, rt::longs({4000}));
  raw.set(50714, rt::shorts({64}));
  raw.set(50721, rt::srationals({{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}));
  raw.set(50706, rt::bytes({1, 4, 0, 0})).set(271, rt::ascii("Maker")).set(272, rt::ascii("Body"));
  raw.set(274, rt::shorts({1}));
  rt::IfdBuilder preview = rt::strip_ifd(24, 16, preview_jpeg());
  // The preview sits in a sub-directory of the raw image, marked as a reduced image with JPEG
  // compression and three YCbCr samples.
  preview.set(254, rt::longs({1})).set(259, rt::shorts({7})).set(262, rt::shorts({6})).set(277, rt::shorts({3}));
  raw.sub_ifds.push_back(preview);
  return rt::write({raw});
}

TEST(RawInfo, PrintsTheRecordWritten) {
  const std::string path = ri::write_fixture("rawinfo.dng", fixture_dng());
  const ri::Run full = ri::run(path);
  ASSERT_EQ(full.status, 0) << full.out;
  EXPECT_EQ(ri::field(full.out, "format"), "Dng");
  EXPECT_EQ(ri::field(full.out, "size"), "16 x 8 x 1");
  EXPECT_EQ(ri::field(full.out, "cfa"), "GRBG (2x2)");  // anchored at (2, 2): the same seen from the origin
  EXPECT_EQ(ri::field(full.out, "active area"), "2 2 12 6");
  EXPECT_EQ(ri::field(full.out, "crop"), "1 1 10 4");
  EXPECT_EQ(ri::field(full.out, "white"), "4000");
  EXPECT_EQ(ri::field(full.out, "black"), "64 (1x1, 0 column and 0 row deltas)");
  EXPECT_EQ(ri::field(full.out, "make"), "Maker");
  EXPECT_EQ(ri::field(full.out, "colour tags"), "ColorMatrix1");
  EXPECT_EQ(ri::field(full.out, "samples").substr(0, 8), "128 u16 ");

  const ri::Run meta = ri::run(path + " --metadata");
  ASSERT_EQ(meta.status, 0) << meta.out;
  for (const char* key : {"format", "size", "cfa", "active area", "crop"})
    EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << key;
  // Only the count and type are compared; with --metadata the count drops from 128 to 0 while the
  // header fields stay the same.
  EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ");

  const std::string out = ri::fixture_path("rawinfo-preview.jpg");
  const ri::Run with_preview = ri::run(path + " --metadata --preview " + out);
  ASSERT_EQ(with_preview.status, 0) << with_preview.out;
  const rt::Bytes jpeg = preview_jpeg();
  EXPECT_EQ(ri::field(with_preview.out, "preview"),
            "JPEG, 24 x 16, " + std::to_string(jpeg.size()) + " bytes, colour space 255");
  std::ifstream in(out, std::ios::binary);
  const rt::Bytes written((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(written, jpeg);
}

TEST(RawInfo, ErrorsGiveTheirText) {
  rt::Bytes cut = fixture_dng();
  // Cut inside the strip: the header points at a directory that is no longer there.
  cut.resize(64);
  const ri::Run r = ri::run(ri::write_fixture("cut.dng", cut));
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(r.out.rfind("error: ", 0), 0u) << r.out;
  const ri::Run unknown = ri::run(ri::write_fixture("text.txt", rt::Bytes{'h', 'i'}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "error: not a recognised raw file\n");
  // No argument at all ends with status 2, apart from the status 1 of a file that cannot be read
  // as raw.
  EXPECT_EQ(ri::run("").status, 2);
}

}  // namespace
