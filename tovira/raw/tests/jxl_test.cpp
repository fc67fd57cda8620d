/*
 * Checks how JPEG XL tiles inside TIFF-style raw files are planned, decoded and refused. The first
 * two tests call the colour code directly; the others need real codestreams, which encode_jxl
 * makes with libjxl. jxl_tiled joins those streams into a buffer with a hand-filled layout, and
 * read_jxl passes both to the raw reader, either for a full decode or for a probe that yields no
 * samples. The last test goes through decode_raw with a complete DNG, because the white level
 * check needs the tags as well as the codestream.
 */
#include "tovira/raw/jxl.h"

#include <gtest/gtest.h>
#include <jxl/encode.h>

#include <cmath>

#include "tovira/raw/decode.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/raw/tiffraw.h"

namespace {

namespace jxl = tovira_raw::jxl;
using tovira_raw::RawError;
using tovira_tiff::image::ImageLayout;
using tovira_tiff::image::Organisation;
using Bytes = std::vector<std::uint8_t>;
using U16s = std::vector<std::uint16_t>;
using Enc = jxl::DeclaredEncoding;

TEST(JpegXl, ColourPlans) {
  // Flattens the variant result to text: the reason when the plan is refused, an empty string when
  // there is a plan. An empty expected reason in the table therefore means "accepted".
  const auto refusal = [](bool xyb, Enc e, double nits, std::uint32_t planes) {
    auto p = jxl::colour_plan(xyb, e, nits, planes);
    return std::holds_alternative<std::string_view>(p) ? std::string(std::get<std::string_view>(p))
                                                       : std::string();
  };
  Enc icc;
  icc.icc = true;
  Enc pq;
  pq.transfer = Enc::Transfer::Pq;
  Enc hlg;
  hlg.transfer = Enc::Transfer::Hlg;
  Enc unknown;
  unknown.transfer = Enc::Transfer::Unknown;
  Enc gamma0;
  gamma0.transfer = Enc::Transfer::Gamma;
  Enc white;
  white.white_d65 = false;
  Enc grey;
  grey.space = Enc::Space::Grey;
  Enc flat_blue;
  flat_blue.primaries = Enc::Primaries::Custom;
  // Blue has y = 0. Turning chromaticities into XYZ divides by y, so these primaries have no
  // finite matrix.
  flat_blue.custom = {{{0.64, 0.33}, {0.3, 0.6}, {0.15, 0.0}}};
  Enc collinear;
  collinear.primaries = Enc::Primaries::Custom;
  // The three points lie on the line x = y and enclose no triangle, so a matrix built from them
  // cannot be inverted, although each point is valid by itself.
  collinear.custom = {{{0.1, 0.1}, {0.2, 0.2}, {0.3, 0.3}}};
  const struct {
    bool xyb;
    const Enc& e;
    double nits;
    std::uint32_t planes;
    const char* reason;
  } cases[] = {
      {false, icc, 10000, 3, ""},  // stored values need no encoding
      {false, pq, 80, 1, ""},
      {true, icc, 80, 3, "an ICC profile instead of a colour encoding"},
      {true, Enc{}, 80, 1, "a single colour plane that is not declared grey"},
      {true, grey, 80, 3, "a declared encoding that is not RGB"},
      {true, unknown, 80, 3, "an unknown transfer curve"},
      {true, pq, 80, 3, "an HDR transfer curve (PQ or HLG)"},
      {true, hlg, 80, 3, "an HDR transfer curve (PQ or HLG)"},
      {true, gamma0, 80, 3, "an invalid gamma"},
      {true, white, 80, 3, "a white point other than D65"},
      {true, Enc{}, 255, 3, ""},
      {true, Enc{}, 255.5, 3, "an intensity target above 255 nits"},
      {true, flat_blue, 80, 3, "invalid primaries"},
      {true, collinear, 80, 3, "degenerate primaries"},
  };
  // With xyb false, even an ICC profile at 10,000 nits or a PQ curve passes. The 255 and 255.5
  // rows pin the intensity limit as inclusive.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.xyb, c.e, c.nits, c.planes), c.reason) << c.reason;

  // An XYB image with the default encoding needs just the sRGB curve, so the plan reports its
  // primaries as already right and carries no need for a matrix.
  auto srgb = std::get<jxl::JxlColourPlan>(jxl::colour_plan(true, Enc{}, 80, 3));
  EXPECT_EQ(srgb.mode, jxl::JxlColourPlan::Mode::SrgbPrimaries);
  EXPECT_EQ(srgb.curve, jxl::TransferCurve::Srgb);
  Enc dci;
  dci.transfer = Enc::Transfer::Dci;
  dci.primaries = Enc::Primaries::P3;
  auto p3 = std::get<jxl::JxlColourPlan>(jxl::colour_plan(true, dci, 80, 3));
  EXPECT_EQ(p3.mode, jxl::JxlColourPlan::Mode::Matrix);
  // The DCI curve is a pure power of 2.6, and the plan holds the encoding exponent 1 / 2.6 =
  // 0.3846154.
  EXPECT_FLOAT_EQ(p3.exponent, 0.3846154f);
  // Linear sRGB white stays white in any primaries of the same white point.
  for (const auto& row : p3.matrix) EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-6);
  // One grey plane is made from three linear channels, so the first matrix row must hold the
  // luminance weights of the sRGB primaries, which sum to 1.
  auto grey_plan = std::get<jxl::JxlColourPlan>(jxl::colour_plan(true, grey, 80, 1));
  EXPECT_NEAR(grey_plan.matrix[0][0], 0.2126, 1e-3);
  EXPECT_NEAR(grey_plan.matrix[0][1], 0.7152, 1e-3);
  EXPECT_NEAR(grey_plan.matrix[0][2], 0.0722, 1e-3);
}

TEST(JpegXl, ConvertPixelCurves) {
  jxl::JxlColourPlan srgb;
  srgb.mode = jxl::JxlColourPlan::Mode::SrgbPrimaries;
  srgb.curve = jxl::TransferCurve::Srgb;
  // One value for each branch of the curve: 0.002 lies on the linear segment near black, 1.0 is
  // the fixed point at white, and -0.5 is out of range below zero.
  const float px[] = {0.002f, 1.0f, -0.5f};
  auto v = jxl::convert_pixel(srgb, px, 3);
  EXPECT_FLOAT_EQ(v[0], 12.92f * 0.002f);
  EXPECT_NEAR(v[1], 1.0f, 1e-6);
  // Negative input is mirrored, not clamped: the curve is applied to 0.5, giving about 0.735, and
  // the sign is put back. Raising -0.5 itself to a fractional power would give NaN.
  EXPECT_NEAR(v[2], -(1.055f * std::pow(0.5f, 0.41666666f) - 0.055f), 1e-6);
  jxl::JxlColourPlan stored;
  // A default plan copies its input. Only two planes are passed, so the third output stays 0 and
  // must not pick up the -0.5 that follows in px.
  v = jxl::convert_pixel(stored, px, 2);
  EXPECT_EQ(v[1], 1.0f);
  EXPECT_EQ(v[2], 0.0f);
  jxl::JxlColourPlan bt709 = srgb;
  bt709.curve = jxl::TransferCurve::Bt709;
  EXPECT_FLOAT_EQ(jxl::convert_pixel(bt709, px, 1)[0], 4.5f * 0.002f);
}

// Settings for one test codestream. Orientation 1 is the identity, and lossless = false selects
// the XYB path of the encoder.
struct JxlImage {
  std::uint32_t width, height, channels = 1, bits = 16;
  bool lossless = true;
  std::uint32_t orientation = 1;
};

// Encodes 16-bit samples, interleaved by channel, into one complete codestream with a single
// frame. Failed setup calls are reported through EXPECT, so the function still returns a buffer
// then.
Bytes encode_jxl(const JxlImage& im, const U16s& samples) {
  JxlEncoder* enc = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = im.width;
  info.ysize = im.height;
  info.bits_per_sample = im.bits;
  info.num_color_channels = im.channels;
  // Lossless coding needs the original profile kept. With JXL_FALSE libjxl converts the pixels to
  // XYB, which is how the re-encoding test gets its tile.
  info.uses_original_profile = im.lossless ? JXL_TRUE : JXL_FALSE;
  info.orientation = JxlOrientation(im.orientation);
  EXPECT_EQ(JxlEncoderSetBasicInfo(enc, &info), JXL_ENC_SUCCESS);
  JxlColorEncoding ce;
  JxlColorEncodingSetToSRGB(&ce, im.channels == 1);
  EXPECT_EQ(JxlEncoderSetColorEncoding(enc, &ce), JXL_ENC_SUCCESS);
  JxlEncoderFrameSettings* fs = JxlEncoderFrameSettingsCreate(enc, nullptr);
  if (im.lossless) JxlEncoderSetFrameLossless(fs, JXL_TRUE);
  else JxlEncoderSetFrameDistance(fs, 0.5f);
  const JxlPixelFormat pf{im.channels, JXL_TYPE_UINT16, JXL_NATIVE_ENDIAN, 0};
  EXPECT_EQ(JxlEncoderAddImageFrame(fs, &pf, samples.data(), samples.size() * 2), JXL_ENC_SUCCESS);
  // Tells the encoder that no more frames follow; it has to come before the output loop so that
  // the stream can be finished.
  JxlEncoderCloseInput(enc);
  Bytes out(4096);
  std::uint8_t* next = out.data();
  std::size_t avail = out.size();
  JxlEncoderStatus st;
  while ((st = JxlEncoderProcessOutput(enc, &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
    // The offset is taken before the resize, which may move the buffer and leave next dangling. A
    // full 4,096-byte buffer grows to 8,192, and writing goes on at the same offset.
    const std::size_t used = std::size_t(next - out.data());
    out.resize(out.size() * 2);
    next = out.data() + used;
    avail = out.size() - used;
  }
  EXPECT_EQ(st, JXL_ENC_SUCCESS);
  out.resize(std::size_t(next - out.data()));
  JxlEncoderDestroy(enc);
  return out;
}

struct JxlFile {
  Bytes bytes;
  ImageLayout layout;
};

// Builds a tiled layout by hand, with no TIFF directory in the bytes. Chunks must come in row
// order, left to right and then down. The 8 leading zero bytes stand where a file header would be,
// so the first tile starts at offset 8 and not at 0.
JxlFile jxl_tiled(std::uint32_t w, std::uint32_t h, std::uint32_t tw, std::uint32_t th,
           std::uint16_t spp, const std::vector<Bytes>& chunks, std::uint16_t bits = 16) {
  JxlFile f{Bytes(8, 0), {}};
  f.layout.width = w;
  f.layout.height = h;
  f.layout.bits_per_sample = {bits};
  f.layout.samples_per_pixel = spp;
  f.layout.compression = 52546;
  f.layout.organisation.data = Organisation::Tiles{tw, th};
  for (const auto& c : chunks) {
    f.layout.offsets.push_back(f.bytes.size());
    f.layout.byte_counts.push_back(c.size());
    f.bytes.insert(f.bytes.end(), c.begin(), c.end());
  }
  return f;
}

tovira_raw::RawResult<tovira_raw::Samples> read_jxl(const JxlFile& f, bool probe = false) {
  return tovira_raw::tiffraw::read_or_probe(probe, f.bytes, f.bytes.size(), f.layout, false,
                                            tovira_raw::unpack::Packing::MsbFirst, {});
}

TEST(JpegXl, LosslessTilesKeepTheirSamples) {
  // A 24 x 20 grey image in 16 x 16 tiles; edge tiles are coded at their in-image size.
  U16s image(24 * 20);
  // 997 is odd, so i * 997 modulo 65,536 differs for all 480 pixels, and a misplaced tile or row
  // cannot go unnoticed.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = std::uint16_t(i * 997 % 65536);
  std::vector<Bytes> chunks;
  for (std::uint32_t ty = 0; ty < 20; ty += 16) {
    for (std::uint32_t tx = 0; tx < 24; tx += 16) {
      // The four tiles measure 16 x 16, 8 x 16, 16 x 4 and 8 x 4: at tx = 16 just 24 - 16 = 8
      // columns are left, at ty = 16 just 4 rows.
      const std::uint32_t w = std::min(16u, 24 - tx), h = std::min(16u, 20 - ty);
      U16s tile;
      for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) tile.push_back(image[(ty + y) * 24 + tx + x]);
      chunks.push_back(encode_jxl({w, h}, tile));
    }
  }
  const JxlFile f = jxl_tiled(24, 20, 16, 16, 1, chunks);
  auto r = read_jxl(f);
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  EXPECT_EQ(*r->u16(), image);
  auto probe = read_jxl(f, true);
  ASSERT_TRUE(probe.has_value());
  EXPECT_TRUE(probe->empty());

  // A 12-bit codestream in a 16-bit directory keeps the codestream's range (scale 4095).
  const U16s v12 = {0, 273, 546, 4095};
  U16s input;
  // The encoder reads 16-bit input with 65,535 as full scale whatever depth it codes, so the
  // 12-bit values are stretched first. The chosen values are multiples of 273 and scale without
  // remainder: 273 becomes 4,369.
  for (auto v : v12) input.push_back(std::uint16_t(v * 65535u / 4095u));
  auto twelve = read_jxl(jxl_tiled(2, 2, 2, 2, 1, {encode_jxl({2, 2, 1, 12}, input)}));
  ASSERT_TRUE(twelve.has_value()) << twelve.error().fmt();
  EXPECT_EQ(*twelve->u16(), v12);
}

TEST(JpegXl, TileRefusals) {
  const Bytes grey4 = encode_jxl({4, 4}, U16s(16, 100));
  const Bytes rotated = encode_jxl({4, 4, 1, 16, true, 6}, U16s(16, 100));
  JxlFile float32 = jxl_tiled(4, 4, 4, 4, 1, {grey4}, 32);
  float32.layout.sample_format = 3;
  // Six bytes are too few for the headers, so this fails before any pixel is decoded, in a probe
  // as well.
  JxlFile truncated = jxl_tiled(4, 4, 4, 4, 1, {Bytes(grey4.begin(), grey4.begin() + 6)});
  const struct {
    const char* name;
    JxlFile file;
    RawError error;
  } cases[] = {
      {"wrong size", jxl_tiled(8, 8, 8, 8, 1, {grey4}),
       RawError::corrupt("JPEG XL tile is 4×4, expected 8×8 (or 8×8 at the image edge)")},
      {"rotated", jxl_tiled(4, 4, 4, 4, 1, {rotated}),
       RawError::corrupt("JPEG XL tile with a non-identity orientation")},
      {"grey for three samples", jxl_tiled(4, 4, 4, 4, 3, {grey4}),
       RawError::corrupt("JPEG XL tile has 1 colour planes, the IFD 3 samples per pixel")},
      {"two samples", jxl_tiled(4, 4, 4, 4, 2, {grey4}),
       RawError::unsupported("JPEG XL with 2 samples per pixel")},
      {"32-bit floats", float32, RawError::unsupported("JPEG XL with 32-bit float samples")},
      {"cut header", truncated, RawError::corrupt("JPEG XL tile: invalid codestream")},
  };
  for (const auto& c : cases) {
    // Both modes must give the same error, which holds because these refusals rest on the layout
    // and the codestream headers alone.
    for (bool probe : {false, true}) {
      auto r = read_jxl(c.file, probe);
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().fmt();
    }
  }
  // Header and colour checks pass but the frame is cut: only a full decode notices.
  const Bytes big = encode_jxl({16, 16}, U16s(256, 5000));
  JxlFile cut = jxl_tiled(16, 16, 16, 16, 1, {Bytes(big.begin(), big.end() - 8)});
  EXPECT_TRUE(read_jxl(cut, true).has_value());
  auto r = read_jxl(cut);
  ASSERT_FALSE(r.has_value());
  // Compares just the start of the message; the text after the prefix is left open.
  EXPECT_EQ(r.error().fmt().rfind("corrupt raw data: JPEG XL tile: ", 0), 0u);
}

TEST(JpegXl, XybGreyTileIsReEncoded) {
  U16s ramp(32 * 32);
  // A horizontal ramp from 10,000 to 56,500 in steps of 1,500. The coding is lossy, so the
  // comparison allows one step. Output left linear would still fail: 10,000 would come back as
  // roughly 1,300.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::uint16_t(10000 + (i % 32) * 1500);
  auto r = read_jxl(jxl_tiled(32, 32, 32, 32, 1, {encode_jxl({32, 32, 1, 16, false}, ramp)}));
  ASSERT_TRUE(r.has_value()) << r.error().fmt();
  const auto& got = *r->u16();
  for (std::size_t i = 0; i < ramp.size(); ++i)
    ASSERT_NEAR(got[i], ramp[i], 1500) << i;
}

// The white level of a DNG of JPEG XL data may reach the range of the codestream's own depth
// when BitsPerSample declares less, and no further.
TEST(JpegXl, DngWhiteRangeIsTheDeeperOfTagAndCodestream) {
  const U16s v14 = {0, 4096, 8191, 16383};
  U16s input;
  // Integer division may land just below the exact value, as with 4,096, which becomes 16,384
  // instead of 16,384.75. Rounding to 14 bits in the codestream brings the original back.
  for (auto v : v14) input.push_back(std::uint16_t(v * 65535u / 16383u));
  const auto dng = [&](std::uint32_t white) {
    namespace rt = raw_test;
    // The raw directory holds a 14-bit codestream while its BitsPerSample says 12, so the two
    // depths disagree on purpose.
    rt::IfdBuilder raw = rt::strip_ifd(2, 2, encode_jxl({2, 2, 1, 14}, input));
    raw.set(254, rt::longs({0})).set(262, rt::shorts({32803})).set(258, rt::shorts({12}));
    raw.set(259, rt::shorts({52546})).set(277, rt::shorts({1})).set(33421, rt::shorts({2, 2}));
    raw.set(33422, rt::bytes({0, 1, 1, 2})).set(50717, rt::longs({white}));
    // The main directory is a 2 x 2 RGB preview of 12 bytes; the raw image hangs below it as a
    // sub-directory.
    rt::IfdBuilder ifd0 = rt::strip_ifd(2, 2, rt::Bytes(12, 9));
    ifd0.set(254, rt::longs({1})).set(262, rt::shorts({2})).set(277, rt::shorts({3})).set(258, rt::shorts({8, 8, 8}));
    ifd0.set(50706, rt::bytes({1, 4, 0, 0}));
    ifd0.sub_ifds.push_back(raw);
    return rt::write({ifd0});
  };
  // 16,383 is the top of 14 bits and far above the 4,095 that the tag would allow. One more,
  // 16,384, must be refused.
  const auto at_top = tovira_raw::decode_raw(dng(16383), false, {});
  ASSERT_TRUE(at_top) << at_top.error().fmt();
  EXPECT_EQ(*at_top->samples.u16(), v14);
  EXPECT_EQ(at_top->white, std::vector<float>{16383});
  EXPECT_EQ(raw_test::error_text(tovira_raw::decode_raw(dng(16384), false, {})),
            "corrupt raw data: white level 16384 is above the 14-bit sample range");
}

}  // namespace
