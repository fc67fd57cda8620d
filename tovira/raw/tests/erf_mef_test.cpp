/*
 * Builds small ERF and MEF files in memory, decodes them with decode_raw and compares the result
 * or the error text with values worked out from the fixture. The expected samples come from the
 * same ramp12 that filled the strip, so unpacking has to undo the packing exactly. Decoding again
 * with the second argument true must give the same metadata without samples. Broken inputs come
 * from changing a fixture field before write() or from patching the strip offset, tag 273, in the
 * finished bytes.
 */
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

#include "tovira/raw/decode.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/erf.h"
#include "tovira/raw/mef.h"
#include "tovira/raw/tests/erf_writer.h"

namespace {

namespace rt = raw_test;
using erf_test::ErfFile;
using erf_test::pack_erf;
using erf_test::ramp12;
using tovira_raw::decode_raw;
using tovira_raw::RawDecodeLimits;
using tovira_raw::RawFormat;

// Packs two samples into three bytes, high bits first, without the filler byte that pack_erf adds
// after ten samples. The first two ramp samples, 0x005 and 0x02A, become 00 50 2A. An odd last
// sample is paired with 0 and still takes three bytes.
rt::Bytes pack_msb12(const std::vector<std::uint16_t>& s) {
  rt::Bytes out;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const std::uint16_t a = s[i], b = i + 1 < s.size() ? s[i + 1] : 0;
    out.push_back(static_cast<std::uint8_t>(a >> 4));
    out.push_back(static_cast<std::uint8_t>(((a & 15) << 4) | (b >> 8)));
    out.push_back(static_cast<std::uint8_t>(b));
  }
  return out;
}

TEST(ErfDecode, RecordFromStripAndMakerNote) {
  const rt::Bytes file = ErfFile{}.write();
  ASSERT_EQ(tovira_raw::detect_raw_format(file), RawFormat::Erf);
  const auto img = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(*img->samples.u16(), ramp12(40 * 20));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "GRBG");
  EXPECT_EQ(img->black.values, (std::vector<float>{255, 256, 256, 257}));
  EXPECT_EQ(img->black.repeat_width, 2u);
  // The size 20 x 8 comes from the maker note; at (20, 12) it ends exactly on the edges of the 40
  // x 20 frame.
  EXPECT_EQ(img->crop, (tovira_raw::RawRect{20, 12, 20, 8}));
  EXPECT_EQ(img->active_area, (tovira_raw::RawRect{0, 0, 40, 20}));
  EXPECT_EQ(img->bits_per_sample, 12u);
  // The fixture writes 6 in tag 274; the record counts orientations from 0.
  EXPECT_EQ(img->orientation, 5);
  EXPECT_EQ(img->camera.make, "SEIKO EPSON CORP.");
  EXPECT_EQ(img->format, RawFormat::Erf);
  ASSERT_EQ(img->white.size(), 1u);

  const auto meta = decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->white, img->white);  // still estimated from the decoded samples
  EXPECT_EQ(meta->crop, img->crop);
}

TEST(ErfDecode, MakerNoteFallbacksAndErrors) {
  ErfFile blank;
  // Still five characters, because write() copies exactly five bytes. The note no longer starts
  // with EPSON, so its black levels and crop go unused.
  blank.note_magic = "EPSO ";
  const auto a = decode_raw(blank.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->black, tovira_raw::CellLevels::zero());
  EXPECT_EQ(a->crop, (tovira_raw::RawRect{0, 0, 40, 20}));

  ErfFile high;
  // One level at the 12-bit maximum discards all four, not just itself.
  high.black = std::vector<std::uint16_t>{255, 4095, 256, 257};
  high.crop_w = 21;  // w - 19
  const auto b = decode_raw(high.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->black, tovira_raw::CellLevels::zero());
  EXPECT_EQ(b->crop, (tovira_raw::RawRect{0, 0, 40, 20}));

  ErfFile bad_cfa;
  bad_cfa.cfa = {1, 0, 3, 1};
  EXPECT_EQ(decode_raw(bad_cfa.write(), false, RawDecodeLimits{}).error().fmt(),
            "unsupported raw variant: Erf raw without a 2x2 CFAPattern");

  // The frame has 40 x 20 = 800 pixels, one more than 799.
  const auto small = decode_raw(ErfFile{}.write(), false, RawDecodeLimits{799, 1});
  EXPECT_EQ(small.error().fmt(), "limit exceeded: image too large");
}

TEST(ErfDecode, StripPastTheEnd) {
  rt::Bytes file = ErfFile{}.write();
  // 800 samples fill 80 blocks of 16 bytes, 1280 in all, so this offset puts just the last strip
  // byte past the end of the file.
  rt::patch_long(file, 273, static_cast<std::uint32_t>(file.size() - 40 * 20 * 16 / 10 + 1));
  ASSERT_EQ(tovira_raw::detect_raw_format(file), RawFormat::Erf);
  EXPECT_EQ(decode_raw(file, false, RawDecodeLimits{}).error().fmt(), "corrupt raw data: Erf strip outside file");
}

TEST(ErfDecode, ShortStrip) {
  std::vector<std::uint16_t> out(30, 9);
  const rt::Bytes two_blocks = pack_erf(ramp12(20));
  tovira_raw::erf::unpack_12bit(two_blocks, out);
  EXPECT_EQ(std::vector<std::uint16_t>(out.begin(), out.begin() + 20), ramp12(20));
  EXPECT_EQ(out[20], 9);  // no block for them: left as they were (zero in a fresh buffer)
}

struct MefFile {
  std::uint32_t w = 64, h = 40;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> previews{{10, 6}};
  std::string make = "Mamiya-OP Co.,Ltd.";
  std::int64_t strip_delta = 0;

  // The first preview becomes the leading directory and carries the make, the orientation and the
  // raw image as a sub-directory; further previews follow it in the chain.
  rt::Bytes write() const {
    rt::Bytes strip = pack_msb12(ramp12(std::size_t{w} * h));
    rt::IfdBuilder raw = rt::strip_ifd(w, h, strip);
    raw.set(262, rt::shorts({32803})).set(258, rt::shorts({12}));
    raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({2, 1, 1, 0}));
    std::vector<rt::IfdBuilder> chain;
    rt::IfdBuilder ifd0;
    bool first = true;
    for (auto [pw, ph] : previews) {
      rt::IfdBuilder p = rt::strip_ifd(pw, ph, rt::Bytes(std::size_t{pw} * ph * 3, 3));
      p.set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
      if (first) ifd0 = p;
      else chain.push_back(p);
      first = false;
    }
    ifd0.set(271, rt::ascii(make)).set(274, rt::shorts({3}));
    ifd0.sub_ifds.push_back(raw);
    // Inserted last because the chain takes a copy, which must already hold the tags and the
    // sub-directory set above.
    chain.insert(chain.begin(), ifd0);
    return rt::write(chain);
  }
};

TEST(MefDecode, RecordAndPreviewCrop) {
  const rt::Bytes file = MefFile{}.write();
  ASSERT_EQ(tovira_raw::detect_raw_format(file), RawFormat::Mef);
  const auto img = decode_raw(file, false, RawDecodeLimits{});
  ASSERT_TRUE(img) << img.error().fmt();
  EXPECT_EQ(*img->samples.u16(), ramp12(64 * 40));
  EXPECT_EQ(tovira_raw::cfa_pattern_text(*img->cfa), "BGGR");
  // The crop is four times the preview, 10 x 6 giving 40 x 24, placed at (24, 12). If it does not
  // fit, as in the narrow file below, the whole frame is kept.
  EXPECT_EQ(img->crop, (tovira_raw::RawRect{24, 12, 40, 24}));
  EXPECT_EQ(img->orientation, 2);
  EXPECT_EQ(img->black, tovira_raw::CellLevels::zero());
  const auto meta = decode_raw(file, true, RawDecodeLimits{});
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->samples.empty());
  EXPECT_EQ(meta->white, img->white);

  MefFile narrow;
  narrow.w = 62;  // below 4 x 10 + 24
  const auto n = decode_raw(narrow.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(n);
  EXPECT_EQ(n->crop, (tovira_raw::RawRect{0, 0, 62, 40}));

  MefFile equal;
  equal.previews = {{10, 6}, {6, 10}, {5, 6}};  // equal areas: the later one decides
  // The 6 x 10 preview gives a crop 40 rows high from row 12, which needs 52 rows; the default 40
  // would not hold it.
  equal.h = 64;
  const auto e = decode_raw(equal.write(), false, RawDecodeLimits{});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->crop, (tovira_raw::RawRect{24, 12, 24, 40}));
}

TEST(ErfMefDecode, StripInsideTheHeader) {
  for (rt::Bytes file : {ErfFile{}.write(), MefFile{}.write()}) {
    // The CFA directory's strip only; the previews keep theirs.
    const auto tiff = tovira_tiff::Tiff::parse(file);
    ASSERT_TRUE(tiff);
    // The raw image is the leading directory in the ERF file but a sub-directory in the MEF file,
    // so it is found by its photometric value, 32803.
    for (std::size_t i = 0; i < tiff->all_ifds().size(); ++i)
      if (tiff->all_ifds()[i]->get_u64(262) == 32803u) rt::patch_long(file, 273, 4, i);
    EXPECT_EQ(rt::error_text(decode_raw(file, false, RawDecodeLimits{})), rt::kDataInHeader);
  }
}

}  // namespace
