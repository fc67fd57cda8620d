// End to end: Nikon fixtures of every decoded kind written here and read back through the
// dravik_rawinfo command, in full and metadata-only.

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "tovira/raw/tests/nef_writer.h"
#include "tools/tests/rawinfo_tool.h"

namespace ri = rawinfo_tool;

namespace {

namespace rt = raw_test;
namespace wn = raw_test::nef;
using U16s = std::vector<std::uint16_t>;

// Adds separate steps for odd columns and rows, then wraps so that no sample exceeds max. At x =
// 47, y = 159 the sum is 7522, which gives 3426 for max 4095 and 314 for max 900. max + 1 must not
// wrap to zero, since it is the divisor.
U16s nikon_image(std::uint32_t w, std::uint32_t h, std::uint32_t max) {
  U16s s(std::size_t{w} * h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      s[std::size_t{y} * w + x] = std::uint16_t((53 * x + 29 * y + (x % 2) * 300 + (y % 2) * 120) % (max + 1));
  return s;
}

rt::Bytes le16(const U16s& s) {
  rt::Bytes b;
  for (auto v : s) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  return b;
}

// The samples are the values expected after decoding, with any curve or colour conversion applied.
struct Kind {
  std::string name;
  rt::Bytes file;
  U16s samples;
  std::string format, size, cfa;
};

// A compressed NEF: lossless, lossy over 257 curve points, or lossy with a split row.
Kind compressed(const std::string& name, bool lossy, std::uint16_t split) {
  // split is 0 for no split, otherwise a row inside the 160 rows.
  const std::uint32_t w = 48, h = 160;
  U16s points(257);
  // The curve rises to points[256] = 10240 + 16384 = 26624, which still fits in 16 bits.
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = std::uint16_t(40 * i + i * i / 4);
  const std::int32_t max = lossy ? 4096 : 4095;
  // The start values 100 to 400 and the split row go into both the stream and the table. They have
  // to match, because the decoder learns them from the table alone.
  const wn::Stream s = wn::encode_stream(nikon_image(w, h, lossy ? 900 : 4095), w, h, 12, lossy, max,
                                         {100, 200, 300, 400}, split);
  const rt::Bytes table =
      lossy ? wn::linearization_table(0x44, 0x20, {100, 200, 300, 400}, points,
                                      split ? std::optional<std::uint16_t>(split) : std::nullopt)
            : wn::linearization_table(0x46, 0, {100, 200, 300, 400}, {});
  wn::File f;
  f.width = w;
  f.height = h;
  f.strips = {s.data};
  f.note = {{150, rt::undefined(table)}};
  // Starts from the encoder's indices and not from the image, since lossy coding may change them.
  U16s expected = s.indices;
  if (lossy)
    for (auto& v : expected) {
      // Sixteen index steps lie between neighbouring points. Index 100 is i = 6, e = 4, so (12 *
      // 249 + 4 * 292) / 16 = 259 after rounding down. Index 4096 falls exactly on the last point
      // and is handled apart, because points[257] does not exist.
      const std::size_t i = v / 16, e = v % 16;
      v = i == 256 ? points[256] : std::uint16_t(((16 - e) * points[i] + e * points[i + 1]) / 16);
    }
  return {name, wn::write_file(f), expected, "Nef", "48 x 160 x 1", "RGGB (2x2)"};
}

// The lossless file must stay first, as the cut-file test takes the front entry.
std::vector<Kind> nikon_kinds() {
  std::vector<Kind> kinds;
  kinds.push_back(compressed("lossless.nef", false, 0));
  kinds.push_back(compressed("lossy.nef", true, 0));
  kinds.push_back(compressed("split.nef", true, 150));

  // NRW: one directory of 16-bit samples.
  wn::File nrw;
  nrw.width = 16;
  nrw.height = 160;
  nrw.bits = 16;
  nrw.compression = 1;
  nrw.single_directory = true;
  nrw.model = "COOLPIX P7000";
  const U16s nrw_samples = nikon_image(16, 160, 65535);
  nrw.strips = {le16(nrw_samples)};
  kinds.push_back({"coolpix.nrw", wn::write_file(nrw), nrw_samples, "Nef", "16 x 160 x 1", "RGGB (2x2)"});

  // The small raw: flat YCbCr, no chroma, so every sample is 16 x Y.
  wn::File small;
  small.width = 4;
  small.height = 2;
  // Each group of four values covers two pixels: two Y values, then a chroma pair at the neutral
  // 2048. Four groups make the 4 x 2 pixels, and 16 values of 12 bits fill the 24 bytes. The
  // expected 24 RGB samples are all 16 * 700 = 11200.
  small.strips = {wn::pack_lsb(U16s{700, 700, 2048, 2048, 700, 700, 2048, 2048, 700, 700, 2048, 2048, 700, 700,
                                    2048, 2048},
                               16, 12, 24)};
  kinds.push_back({"small.nef", wn::write_file(small), U16s(24, 11200), "Nef", "4 x 2 x 3", "-"});

  // A Coolpix CYGM mosaic of flat 1,000s.
  wn::File cygm;
  cygm.width = 8;
  cygm.height = 8;
  cygm.bits = 16;
  cygm.compression = 1;
  cygm.model = "E4500";
  cygm.raw_tags = {{33421, rt::shorts({2, 2})}, {33422, rt::bytes({5, 3, 1, 4})}};
  cygm.strips = {le16(U16s(64, 1000))};
  // The mosaic is converted to three channels, so 64 samples become 192. Flat input makes the same
  // triple come out at each pixel, edges included.
  U16s rgb;
  for (int i = 0; i < 64; ++i) rgb.insert(rgb.end(), {2628, 2006, 2444});
  kinds.push_back({"cygm.nef", wn::write_file(cygm), rgb, "Nef", "8 x 8 x 3", "-"});
  return kinds;
}

TEST(RawInfoNikon, EveryKindPrintsWhatWasWritten) {
  for (const Kind& k : nikon_kinds()) {
    const std::string path = ri::write_fixture(k.name, k.file);
    const ri::Run full = ri::run(path);
    ASSERT_EQ(full.status, 0) << k.name << "\n" << full.out;
    EXPECT_EQ(ri::field(full.out, "format"), k.format) << k.name;
    EXPECT_EQ(ri::field(full.out, "size"), k.size) << k.name;
    EXPECT_EQ(ri::field(full.out, "cfa"), k.cfa) << k.name;
    EXPECT_EQ(ri::field(full.out, "samples"), ri::samples_line(k.samples)) << k.name;

    const ri::Run meta = ri::run(path + " --metadata");
    ASSERT_EQ(meta.status, 0) << k.name << "\n" << meta.out;
    for (const char* key : {"format", "size", "cfa", "active area", "crop"})
      EXPECT_EQ(ri::field(meta.out, key), ri::field(full.out, key)) << k.name << " " << key;
    EXPECT_EQ(ri::field(meta.out, "samples").substr(0, 6), "0 u16 ") << k.name;
  }
}

TEST(RawInfoNikon, CutFilePrintsItsError) {
  // The file is copied within this statement, because the list it comes from is destroyed at its
  // end.
  rt::Bytes file = nikon_kinds().front().file;
  // Keep the directories (written after the strip) but zero the compressed data.
  const auto tiff = tovira_tiff::Tiff::parse(file);
  ASSERT_TRUE(tiff);
  // Entry 0 is the main directory; the compressed strip is described by the next one.
  const auto* raw = tiff->all_ifds()[1];
  const std::uint64_t offset = *raw->get_u64(273), count = *raw->get_u64(279);
  // The first quarter of the strip stays intact and the file keeps its length, so the error has to
  // come from decoding and not from a bounds check.
  std::fill(file.begin() + std::ptrdiff_t(offset + count / 4), file.begin() + std::ptrdiff_t(offset + count), 0);
  const ri::Run r = ri::run(ri::write_fixture("zeroed.nef", file));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("error: corrupt raw data: NEF: ")) << r.out;
  // Halving the file also loses the directories at its end, so only the general error prefix is
  // expected.
  file.resize(file.size() / 2);
  const ri::Run cut = ri::run(ri::write_fixture("cut.nef", file));
  EXPECT_EQ(cut.status, 1);
  EXPECT_TRUE(cut.out.starts_with("error: ")) << cut.out;
}

}  // namespace
