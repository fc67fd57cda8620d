// The exported stream byte by byte, the size-cap search, and the metadata of exported files.
#include "engine/jpeg/jpeg.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "engine/exif.h"
#include "engine/tests/jpeg_maker.h"
#include "tovira/cms/profile.h"
#include "tovira/metadata/exif.h"
#include "tovira/raw/tests/canon_test_writer.h"
#include "tovira/raw/tests/dng_writer.h"
#include "tovira/tiff/tiff.h"
#include "tovira/tiff/writer.h"

namespace engine {
namespace {

using Buf = std::vector<std::uint8_t>;
using jpeg::Bytes;

constexpr int kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// T.81 Annex K.1 and K.2, row by row.
constexpr int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                           14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                           18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                             24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                             99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

int scaled(int base, int quality) {
  const int q = std::min(quality, 100);
  const int scale = q <= 0 ? 5000 : (q < 50 ? 5000 / q : 200 - 2 * q);
  return std::clamp((base * scale + 50) / 100, 1, 255);
}

// A photo-like image: smooth light with fine grain, so that size falls steadily with quality.
Buf textured(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> grain(-40, 40);
  Buf px(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const int base = static_cast<int>(60 + 120 * x / w + 60 * y / h);
      p[0] = static_cast<std::uint8_t>(std::clamp(base + grain(rng), 0, 255));
      p[1] = static_cast<std::uint8_t>(std::clamp(base / 2 + 40 + grain(rng), 0, 255));
      p[2] = static_cast<std::uint8_t>(std::clamp(230 - base / 2 + grain(rng), 0, 255));
      p[3] = 255;
    }
  }
  return px;
}

std::size_t be16(const Buf& b, std::size_t at) { return (std::size_t{b[at]} << 8) | b[at + 1]; }

struct Segment {
  std::uint8_t marker;
  std::size_t at;      // position of the 0xFF
  std::size_t length;  // the length field
};

// Marker segments from byte 2 up to and including SOS.
std::vector<Segment> header_segments(const Buf& b) {
  std::vector<Segment> out;
  std::size_t pos = 2;
  while (pos + 4 <= b.size() && b[pos] == 0xFF) {
    out.push_back({b[pos + 1], pos, be16(b, pos + 2)});
    if (b[pos + 1] == 0xDA) break;
    pos += 2 + be16(b, pos + 2);
  }
  return out;
}

struct ErrorJump {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// libjpeg-turbo's own decode of the stream, as YCbCr (no colour conversion) or RGB.
bool libjpeg_decode(const Buf& file, bool ycc, Buf* out, std::uint32_t* w, std::uint32_t* h) {
  jpeg_decompress_struct d;
  ErrorJump err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<ErrorJump*>(c->err)->jump, 1); };
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  d.out_color_space = ycc ? JCS_YCbCr : JCS_RGB;
  jpeg_start_decompress(&d);
  *w = d.output_width;
  *h = d.output_height;
  out->assign(static_cast<std::size_t>(*w) * *h * 3, 0);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out->data() + static_cast<std::size_t>(d.output_scanline) * *w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

bool luma_subsampled(const Buf& file) {
  for (const Segment& s : header_segments(file)) {
    if (s.marker == 0xC0) return file[s.at + 11] == 0x22;
  }
  ADD_FAILURE() << "no SOF0";
  return false;
}

TEST(JpegEncode, StreamHasTheFixedLayoutInBothChromaModes) {
  const Buf px = textured(37, 21);
  for (const bool sub : {false, true}) {
    for (const int quality : {1, 37, 80, 100}) {
      SCOPED_TRACE(::testing::Message() << "subsample " << sub << " quality " << quality);
      const auto enc = jpeg::encode(px, 37, 21, static_cast<std::uint8_t>(quality), sub, false);
      ASSERT_TRUE(enc.has_value()) << enc.error();
      const Buf& b = *enc;
      ASSERT_GE(b.size(), 4u);
      EXPECT_EQ(b[0], 0xFF);
      EXPECT_EQ(b[1], 0xD8);
      EXPECT_EQ(b[b.size() - 2], 0xFF);
      EXPECT_EQ(b[b.size() - 1], 0xD9);
      const auto segs = header_segments(b);
      ASSERT_EQ(segs.size(), 9u);
      const std::uint8_t order[] = {0xE0, 0xC0, 0xDB, 0xDB, 0xC4, 0xC4, 0xC4, 0xC4, 0xDA};
      for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(segs[i].marker, order[i]) << i;

      const Buf jfif = {0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
      EXPECT_TRUE(std::equal(jfif.begin(), jfif.end(), b.begin() + 2));

      const std::size_t f = segs[1].at;
      const Buf sof = {0xFF, 0xC0, 0, 17, 8, 0, 21, 0, 37, 3,
                       0, static_cast<std::uint8_t>(sub ? 0x22 : 0x11), 0,
                       1, 0x11, 1,
                       2, 0x11, 1};
      EXPECT_TRUE(std::equal(sof.begin(), sof.end(), b.begin() + static_cast<long>(f)));

      for (int t = 0; t < 2; ++t) {
        const Segment& dqt = segs[2 + static_cast<std::size_t>(t)];
        ASSERT_EQ(dqt.length, 67u);
        EXPECT_EQ(b[dqt.at + 4], t);  // 8-bit precision, table id
        for (int k = 0; k < 64; ++k) {
          const int base = (t == 0 ? kLuma : kChroma)[kZigzag[k]];
          ASSERT_EQ(b[dqt.at + 5 + static_cast<std::size_t>(k)], scaled(base, quality))
              << "table " << t << " entry " << k;
        }
      }

      // The typical Huffman tables of Annex K.3 to K.6, in the order DC0, AC0, DC1, AC1.
      const std::uint8_t ids[] = {0x00, 0x10, 0x01, 0x11};
      const std::uint8_t bits[4][16] = {
          {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
          {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
          {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
          {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}};
      for (std::size_t t = 0; t < 4; ++t) {
        const Segment& dht = segs[4 + t];
        EXPECT_EQ(b[dht.at + 4], ids[t]);
        std::size_t values = 0;
        for (std::size_t i = 0; i < 16; ++i) {
          EXPECT_EQ(b[dht.at + 5 + i], bits[t][i]) << "table " << t << " length " << i + 1;
          values += bits[t][i];
        }
        EXPECT_EQ(dht.length, 2 + 1 + 16 + values);
        if (t == 0 || t == 2) {
          for (std::size_t v = 0; v < 12; ++v) EXPECT_EQ(b[dht.at + 21 + v], v);
        }
      }
      const std::size_t s = segs[8].at;
      const Buf sos = {0xFF, 0xDA, 0, 12, 3, 0, 0x00, 1, 0x11, 2, 0x11, 0, 63, 0};
      EXPECT_TRUE(std::equal(sos.begin(), sos.end(), b.begin() + static_cast<long>(s)));
      // Entropy-coded data: every 0xFF is stuffed, so no restart or other marker until EOI.
      for (std::size_t i = s + 14; i + 2 < b.size(); ++i) {
        if (b[i] == 0xFF) {
          ASSERT_EQ(b[i + 1], 0x00) << "marker inside the scan at " << i;
        }
      }
    }
  }
}

TEST(JpegEncode, ColourConversionIsTheJfifFormulaAndDecodesWithLibjpeg) {
  // A colour whose luma sum lies exactly on a rounding half: (S + 32767) >> 16 rounds it down,
  // where libjpeg's own converter, adding 32768, would round it up.
  int found_r = -1, found_g = 0, found_b = 0;
  for (int r = 0; r < 256 && found_r < 0; ++r) {
    for (int g = 0; g < 256 && found_r < 0; ++g) {
      for (int b = 0; b < 256; ++b) {
        if ((19595 * r + 38470 * g + 7471 * b) % 65536 == 32768) {
          found_r = r; found_g = g; found_b = b;
          break;
        }
      }
    }
  }
  ASSERT_GE(found_r, 0);
  // Widths on and off the vector length of the converter, so its tail is checked too.
  for (const std::uint32_t w : {16u, 37u}) {
    const std::uint32_t h = 16;
    Buf px(w * h * 4);
    for (std::size_t i = 0; i < w * h; ++i) {
      px[4 * i] = static_cast<std::uint8_t>(found_r);
      px[4 * i + 1] = static_cast<std::uint8_t>(found_g);
      px[4 * i + 2] = static_cast<std::uint8_t>(found_b);
      px[4 * i + 3] = 0;  // alpha is ignored
    }
    const auto enc = jpeg::encode(px, w, h, 100, false, false);
    ASSERT_TRUE(enc.has_value());
    Buf ycc;
    std::uint32_t dw = 0, dh = 0;
    ASSERT_TRUE(libjpeg_decode(*enc, true, &ycc, &dw, &dh));
    ASSERT_EQ(dw, w);
    const int y = (19595 * found_r + 38470 * found_g + 7471 * found_b + 32767) >> 16;
    const int cb =
        (-11059 * found_r - 21709 * found_g + 32768 * found_b + (128 << 16) + 32767) >> 16;
    const int cr =
        (32768 * found_r - 27439 * found_g - 5329 * found_b + (128 << 16) + 32767) >> 16;
    for (std::size_t i = 0; i < w * h; ++i) {
      ASSERT_EQ(ycc[3 * i], y) << "width " << w << " pixel " << i;
      ASSERT_EQ(ycc[3 * i + 1], cb);
      ASSERT_EQ(ycc[3 * i + 2], cr);
    }
  }

  // A textured photo comes back close to its pixels through libjpeg's RGB decode.
  const Buf photo = textured(64, 48);
  const auto file = jpeg::encode(photo, 64, 48, 95, false, false);
  ASSERT_TRUE(file.has_value());
  Buf rgb;
  std::uint32_t dw = 0, dh = 0;
  ASSERT_TRUE(libjpeg_decode(*file, false, &rgb, &dw, &dh));
  ASSERT_EQ(dw, 64u);
  ASSERT_EQ(dh, 48u);
  double err = 0;
  for (std::size_t i = 0; i < 64 * 48; ++i) {
    for (int c = 0; c < 3; ++c) err += std::abs(int(rgb[3 * i + c]) - int(photo[4 * i + c]));
  }
  EXPECT_LT(err / (64 * 48 * 3), 4.0);
}

TEST(JpegEncode, RefusesBadSizesAndShortBuffers) {
  const Buf px(16 * 4, 0);
  const auto wide = jpeg::encode(px, 65536, 480, 80, false, false);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), "Dimensões inválidas para JPEG (65536x480).");
  EXPECT_EQ(jpeg::encode(px, 0, 4, 80).error(), "Dimensões inválidas para JPEG (0x4).");
  EXPECT_EQ(jpeg::encode(px, 4, 0, 80).error(), "Dimensões inválidas para JPEG (4x0).");
  const auto short_buffer = jpeg::encode(px, 5, 4, 80);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_TRUE(short_buffer.error().starts_with("Falha ao codificar JPEG: ")) << short_buffer.error();
  EXPECT_NE(short_buffer.error().find("64"), std::string::npos);
  EXPECT_NE(short_buffer.error().find("80"), std::string::npos);
  EXPECT_TRUE(jpeg::encode(px, 4, 4, 80).has_value());
  // One pixel, and quality above 100 acting as 100.
  EXPECT_EQ(jpeg::encode(px, 1, 1, 255, false, false), jpeg::encode(px, 1, 1, 100, false, false));
}

class SizeCap : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kW = 320, kH = 240;
  Buf px = textured(kW, kH, 3);
  std::size_t uncapped(int q, bool sub) {
    return jpeg::encode(px, kW, kH, static_cast<std::uint8_t>(q), sub, false)->size();
  }
};

TEST_F(SizeCap, HalfTheUncappedSizeFitsAtLowerQualityIn420) {
  for (const int quality : {100, 80, 60, 50}) {
    SCOPED_TRACE(quality);
    const std::uint64_t cap = uncapped(std::min(quality, 90), false) / 2;
    const jpeg::Capped r = jpeg::encode_capped(px, kW, kH, static_cast<std::uint8_t>(quality), cap);
    EXPECT_LE(r.bytes.size(), cap);
    EXPECT_LE(r.quality, quality);
    EXPECT_GE(r.quality, 1);
    EXPECT_TRUE(luma_subsampled(r.bytes));
    // The result is exactly the encoding at the quality it reports.
    EXPECT_EQ(r.bytes, *jpeg::encode(px, kW, kH, r.quality, true, false));
    // Not needlessly low: one step up no longer fits (or the search ended within 96.5%).
    if (r.quality < quality && r.bytes.size() < 0.965 * static_cast<double>(cap)) {
      EXPECT_GT(uncapped(r.quality + 1, true), cap);
    }
  }
}

TEST_F(SizeCap, FittingFirstAttemptKeepsFullChroma) {
  // Quality 60 fits at once: that single encoding is the answer.
  const std::size_t at60 = uncapped(60, false);
  const jpeg::Capped r = jpeg::encode_capped(px, kW, kH, 60, at60 + 10);
  EXPECT_EQ(r.quality, 60);
  EXPECT_EQ(r.bytes, *jpeg::encode(px, kW, kH, 60, false, false));

  // Quality 100 with a loose cap: the search probes up from 90 in full chroma and reaches 100.
  const jpeg::Capped top = jpeg::encode_capped(px, kW, kH, 100, uncapped(100, false) * 2);
  EXPECT_EQ(top.quality, 100);
  EXPECT_FALSE(luma_subsampled(top.bytes));

  // A cap between the sizes at 90 and 100: full chroma, quality in 90..99, within the cap.
  const std::uint64_t mid = (uncapped(90, false) + uncapped(100, false)) / 2;
  const jpeg::Capped between = jpeg::encode_capped(px, kW, kH, 100, mid);
  EXPECT_LE(between.bytes.size(), mid);
  EXPECT_GE(between.quality, 90);
  EXPECT_LT(between.quality, 100);
  EXPECT_FALSE(luma_subsampled(between.bytes));
}

TEST_F(SizeCap, FinishedFileWithMetadataStaysWithinTheCap) {
  // As the batch does it: the cap less what the metadata will add, then the metadata.
  jpeg::ExifFields f;
  f.make = "Canon";
  f.orientation = 6;
  const auto source = testing::make_jpeg(testing::JpegFixture().size(50, 40).marker(
      0xE1, testing::exif_payload(jpeg::build_exif(f))));
  const std::uint64_t overhead = jpeg::metadata_overhead(source);
  const std::uint64_t cap = (uncapped(90, false) + overhead) / 2;
  const jpeg::Capped r = jpeg::encode_capped(px, kW, kH, 90, cap > overhead ? cap - overhead : 0);
  const Buf file = jpeg::with_metadata(source, Buf(r.bytes));
  EXPECT_LE(file.size(), cap);
  EXPECT_EQ(file.size(), r.bytes.size() + overhead);
  EXPECT_EQ(exif::orientation(file), 6);
}

TEST_F(SizeCap, CapOfZeroGivesQualityOneAnd420) {
  const jpeg::Capped r = jpeg::encode_capped(px, kW, kH, 80, 0);
  EXPECT_EQ(r.quality, 1);
  EXPECT_TRUE(luma_subsampled(r.bytes));
  EXPECT_EQ(r.bytes, *jpeg::encode(px, kW, kH, 1, true, false));
}

TEST_F(SizeCap, KnownFitRules) {
  // A known fit at or above the requested quality is returned unchanged.
  const Buf fit = *jpeg::encode(px, kW, kH, 70, false, false);
  const jpeg::Capped same =
      jpeg::fit_quality(px, kW, kH, 70, fit.size(), false, 0, jpeg::Capped{fit, 70});
  EXPECT_EQ(same.quality, 70);
  EXPECT_EQ(same.bytes, fit);
  // Nothing fits and no fit is known: the fallback steps down to quality 1 and returns it.
  const jpeg::Capped floor = jpeg::fit_quality(px, kW, kH, 50, 10, true, 50, std::nullopt);
  EXPECT_EQ(floor.quality, 1);
  EXPECT_GT(floor.bytes.size(), 10u);
}

TEST_F(SizeCap, EncoderFaultsAreInternalErrors) {
  try {
    jpeg::encode_capped(std::span(px).subspan(0, 100), kW, kH, 80, 1000);
    FAIL() << "no fault";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("encode"));
  }
}

// ---- metadata -------------------------------------------------------------------------------

Buf app_segment(std::uint8_t marker, std::string_view payload) {
  Buf s = {0xFF, marker, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
           static_cast<std::uint8_t>(payload.size() + 2)};
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

std::string exif_payload(const Buf& tiff) { return testing::exif_payload(tiff); }

// Little-endian EXIF whose IFD1 (a thumbnail directory) follows all of IFD0's data, as cameras
// write it, with the thumbnail bytes after it.
Buf exif_with_thumbnail(bool strip_offsets_in_ifd0) {
  std::vector<jpeg::ExifEntry> root = {{271, std::string("Canon")},
                                       {274, std::uint16_t{6}},
                                       {34665, std::uint32_t{0}}};
  if (strip_offsets_in_ifd0) root.insert(root.begin() + 1, {273, std::uint32_t{0}});
  std::vector<jpeg::ExifEntry> sub = {{34855, std::uint16_t{800}},
                                      {40962, std::uint32_t{6000}},
                                      {40963, std::uint16_t{4000}}};
  const std::uint32_t a = static_cast<std::uint32_t>(root.size());
  const std::uint32_t exif_at = 8 + 2 + 12 * a + 4;
  root.back().value = exif_at;
  const std::uint32_t values_at = exif_at + 2 + 12 * static_cast<std::uint32_t>(sub.size()) + 4;
  const auto d0 = jpeg::write_ifd(root, values_at);
  const auto d1 = jpeg::write_ifd(sub, values_at + static_cast<std::uint32_t>(d0.values.size()));
  Buf tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  tiff.insert(tiff.end(), d0.directory.begin(), d0.directory.end());
  tiff.insert(tiff.end(), d1.directory.begin(), d1.directory.end());
  tiff.insert(tiff.end(), d0.values.begin(), d0.values.end());
  tiff.insert(tiff.end(), d1.values.begin(), d1.values.end());
  const auto ifd1_at = static_cast<std::uint32_t>(tiff.size());
  const std::uint32_t thumb_at = ifd1_at + 2 + 12 * 2 + 4;
  const std::vector<jpeg::ExifEntry> thumb_dir = {{513, thumb_at}, {514, std::uint32_t{3000}}};
  const auto d2 = jpeg::write_ifd(thumb_dir, 0);
  tiff.insert(tiff.end(), d2.directory.begin(), d2.directory.end());
  tiff.insert(tiff.end(), 3000, 0xAB);
  // IFD0's next-directory field: right after its entries.
  const std::size_t next_field = 8 + 2 + 12 * a;
  std::memcpy(tiff.data() + next_field, &ifd1_at, 4);  // little-endian host
  return tiff;
}

const tovira_tiff::Ifd& ifd0_of(const tovira_tiff::Tiff& t) { return t.ifds.front(); }

TEST(JpegMetadata, ExportCarriesExifWithThumbnailCutAndSizesPatched) {
  const Buf tiff = exif_with_thumbnail(false);
  const Buf xmp_payload = [] {
    std::string s("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>", 41);
    return Buf(s.begin(), s.end());
  }();
  const auto source = testing::make_jpeg(
      testing::JpegFixture()
          .size(60, 40)
          .marker(0xE1, exif_payload(tiff))
          .marker(0xE1, std::string(xmp_payload.begin(), xmp_payload.end()))
          .marker(0xFE, "a comment")
          .marker(0xED, std::string("Photoshop 3.0\0" "8BIM", 18)));
  const Buf pixels = textured(24, 36);
  Buf encoded = *jpeg::encode(pixels, 24, 36, 80, false, false);
  const std::size_t encoded_size = encoded.size();
  const Buf out = jpeg::with_metadata(source, std::move(encoded));

  const auto segs = header_segments(out);
  ASSERT_GE(segs.size(), 5u);
  EXPECT_EQ(segs[0].marker, 0xE0);
  EXPECT_EQ(segs[1].marker, 0xE1);
  EXPECT_EQ(segs[2].marker, 0xED);
  EXPECT_EQ(segs[3].marker, 0xE2);  // ours, the source has no profile
  EXPECT_EQ(segs[4].marker, 0xC0);
  for (const Segment& s : segs) EXPECT_NE(s.marker, 0xFE);
  EXPECT_EQ(std::count_if(segs.begin(), segs.end(), [](const Segment& s) { return s.marker == 0xE1; }), 1);

  // The EXIF segment ends where IFD1 began, its length field matching.
  const Segment& app1 = segs[1];
  std::uint32_t ifd1_at = 0;
  std::memcpy(&ifd1_at, tiff.data() + 8 + 2 + 12 * 3, 4);
  EXPECT_EQ(app1.length, ifd1_at + 8u);
  EXPECT_EQ(segs[2].at, app1.at + 2 + app1.length);
  const Buf exported(out.begin() + static_cast<long>(app1.at) + 10,
                     out.begin() + static_cast<long>(app1.at) + 2 + static_cast<long>(app1.length));
  const auto parsed = tovira_tiff::Tiff::parse(exported);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->ifds.size(), 1u);  // IFD1 unlinked
  EXPECT_EQ(ifd0_of(*parsed).get_u16(274), 6);
  EXPECT_EQ(ifd0_of(*parsed).get_string(271), "Canon");
  ASSERT_TRUE(parsed->exif_ifd());
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40962), 24u);
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40963), 36u);
  EXPECT_EQ(parsed->exif_ifd()->get_u32(34855), 800u);
  EXPECT_EQ(exif::orientation(out), 6);
  EXPECT_EQ(exif::iso(out), 800u);

  // The program's profile segment, whole, and the encoded image after it.
  const Bytes icc = jpeg::icc_segment();
  EXPECT_TRUE(std::equal(icc.begin(), icc.end(), out.begin() + static_cast<long>(segs[3].at)));
  EXPECT_EQ(out.size(), 2 + 18 + 2 + app1.length + 2 + segs[2].length + icc.size() +
                            (encoded_size - 20));
  EXPECT_EQ(jpeg::frame_size(out), (std::pair<std::uint32_t, std::uint32_t>{24, 36}));
  const auto back = jpeg::decode_limited(out);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->width, 24u);
  EXPECT_EQ(back->pixels.size(), 24u * 36 * 3);
}

TEST(JpegMetadata, ThumbnailKeptWhenIfd0PointsIntoTheData) {
  const Buf tiff = exif_with_thumbnail(true);
  const auto source = testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(tiff)));
  const Buf out = jpeg::with_metadata(source, *jpeg::encode(textured(8, 8), 8, 8, 80, false, false));
  const auto segs = header_segments(out);
  ASSERT_EQ(segs[1].marker, 0xE1);
  EXPECT_EQ(segs[1].length, tiff.size() + 8);  // nothing cut
  std::uint32_t next = 1;
  std::memcpy(&next, out.data() + segs[1].at + 10 + 8 + 2 + 12 * 4, 4);
  EXPECT_EQ(next, 0u);  // but IFD1 is unlinked
}

TEST(JpegMetadata, SourceProfileChunksStayAndNoneIsAdded) {
  // A big-endian EXIF (written by the TIFF writer) with the sizes in IFD0 too.
  namespace w = tovira_tiff::writer;
  w::IfdBuilder exif_dir;
  exif_dir.set(40962, tovira_tiff::TiffValue::Short{{4000}});
  exif_dir.set(40963, tovira_tiff::TiffValue::Long{{3000}});
  w::IfdBuilder root;
  root.set(256, tovira_tiff::TiffValue::Long{{4000}});
  root.set(257, tovira_tiff::TiffValue::Short{{3000}});
  root.children.emplace(34665, std::move(exif_dir));
  const w::IfdBuilder chain[] = {std::move(root)};
  const auto tiff = w::write_tiff(w::WriteOptions{.big_endian = true}, chain);
  ASSERT_TRUE(tiff.has_value());
  const std::string chunk1 = std::string("ICC_PROFILE\0\1\2", 14) + std::string(40, 'a');
  const std::string chunk2 = std::string("ICC_PROFILE\0\2\2", 14) + std::string(30, 'b');
  const auto source = testing::make_jpeg(testing::JpegFixture()
                                             .marker(0xE2, chunk1)
                                             .marker(0xE1, exif_payload(*tiff))
                                             .marker(0xE2, chunk2));
  const Buf out = jpeg::with_metadata(source, *jpeg::encode(textured(40, 30), 40, 30, 80, false, false));
  const auto segs = header_segments(out);
  ASSERT_GE(segs.size(), 5u);
  EXPECT_EQ(segs[1].marker, 0xE2);
  EXPECT_EQ(segs[2].marker, 0xE1);
  EXPECT_EQ(segs[3].marker, 0xE2);
  EXPECT_EQ(segs[4].marker, 0xC0);
  EXPECT_EQ(out[segs[1].at + 16], 1);  // chunk sequence numbers, in source order
  EXPECT_EQ(out[segs[3].at + 16], 2);
  const Buf exported(out.begin() + static_cast<long>(segs[2].at) + 10,
                     out.begin() + static_cast<long>(segs[2].at) + 2 + static_cast<long>(segs[2].length));
  const auto parsed = tovira_tiff::Tiff::parse(exported);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->big_endian);
  EXPECT_EQ(ifd0_of(*parsed).get_u32(256), 40u);
  EXPECT_EQ(ifd0_of(*parsed).get_u32(257), 30u);
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40962), 40u);
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40963), 30u);

  // The overhead is what with_metadata adds.
  const Buf enc = *jpeg::encode(textured(40, 30), 40, 30, 80, false, false);
  EXPECT_EQ(jpeg::metadata_overhead(source), out.size() - enc.size());
  const auto plain = testing::make_jpeg(testing::JpegFixture());
  EXPECT_EQ(jpeg::metadata_overhead(plain), jpeg::icc_segment().size());
  const Buf raw_like = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
  EXPECT_EQ(jpeg::metadata_overhead(raw_like), jpeg::icc_segment().size());
  EXPECT_EQ(jpeg::with_metadata(jpeg::empty_source(), Buf(enc)).size(),
            enc.size() + jpeg::icc_segment().size());
}

TEST(JpegMetadata, SegmentListerStopsAtWhatItCannotRead) {
  const auto good = app_segment(0xE1, std::string("Exif\0\0II*\0", 10));
  const auto short_icc = app_segment(0xE2, "ICC_PROFIL");     // payload under 11 bytes
  const auto exif_no_zero = app_segment(0xE1, "Exif!!abc");    // not "Exif\0\0"
  Buf file = {0xFF, 0xD8};
  for (const Buf* s : {&good, &short_icc, &exif_no_zero}) file.insert(file.end(), s->begin(), s->end());
  const Buf ps = app_segment(0xED, std::string("Photoshop 3.0\0", 14));
  file.insert(file.end(), ps.begin(), ps.end());
  file.push_back(0x00);  // not a marker: the walk ends here
  file.insert(file.end(), good.begin(), good.end());
  const auto segs = jpeg::segments(file);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0][1], 0xE1);
  EXPECT_EQ(segs[1][1], 0xED);
  // A segment running past the end stops the walk.
  Buf cut = {0xFF, 0xD8};
  cut.insert(cut.end(), good.begin(), good.end());
  cut.insert(cut.end(), {0xFF, 0xE1, 0x10, 0x00, 'E', 'x'});
  EXPECT_EQ(jpeg::segments(cut).size(), 1u);
}

TEST(JpegMetadata, BuiltExifLayout) {
  jpeg::ExifFields f;
  f.make = "Nikon";
  f.model = "Z 9";
  f.orientation = 8;
  const Buf tiff = jpeg::build_exif(f);
  // IFD0: Make, Model, Orientation and the pointer: the Exif IFD lies at 12 x 4 + 14.
  ASSERT_GE(tiff.size(), 62u + 2);
  EXPECT_EQ(tiff[8], 4);
  std::uint32_t pointer = 0;
  std::memcpy(&pointer, tiff.data() + 10 + 12 * 3 + 8, 4);
  EXPECT_EQ(pointer, 62u);
  EXPECT_EQ(tiff[62], 3);  // ColorSpace, PixelXDimension and PixelYDimension only
  // Model "Z 9" + NUL fits the entry's field; Make's value lies after both directories.
  EXPECT_EQ(std::memcmp(tiff.data() + 10 + 12 + 8, "Z 9", 4), 0);
  std::uint32_t make_at = 0;
  std::memcpy(&make_at, tiff.data() + 10 + 8, 4);
  EXPECT_EQ(make_at, 12u * 4 + 12 * 3 + 20);
  EXPECT_EQ(std::memcmp(tiff.data() + make_at, "Nikon\0", 6), 0);

  const auto block = jpeg::build_exif_block(f);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->size(), tiff.size() + 14);
  EXPECT_EQ(be16(*block, 4), tiff.size() + 8);
  EXPECT_EQ((*block)[block->size() - 1], 0xD9);

  // Far too long a text: no block at all.
  jpeg::ExifFields huge;
  huge.make = std::string(70000, 'x');
  EXPECT_TRUE(jpeg::build_exif(huge).empty());
  EXPECT_FALSE(jpeg::build_exif_block(huge));

  // ASCII padding: values that leave the list odd get a zero byte.
  const std::vector<jpeg::ExifEntry> texts = {{270, std::string("abcd")}, {271, std::string("xyz12")}};
  const auto ifd = jpeg::write_ifd(texts, 100);
  EXPECT_EQ(ifd.values.size(), 6u + 6u);
  std::uint32_t second = 0;
  std::memcpy(&second, ifd.directory.data() + 2 + 12 + 8, 4);
  EXPECT_EQ(second, 106u);
}

// The EXIF of a 30 x 20 export over a built block: the APP1 segment after the JFIF one, with the
// program's profile right behind it; none when the layout is not that.
std::optional<tovira_tiff::Tiff> exported_exif(const Buf& block) {
  const Buf out = jpeg::with_metadata(block, *jpeg::encode(textured(30, 20), 30, 20, 80, false, false));
  const auto segs = header_segments(out);
  if (segs.size() < 3 || segs[1].marker != 0xE1 || segs[2].marker != 0xE2) return std::nullopt;
  const Buf exported(out.begin() + static_cast<long>(segs[1].at) + 10,
                     out.begin() + static_cast<long>(segs[1].at) + 2 + static_cast<long>(segs[1].length));
  auto parsed = tovira_tiff::Tiff::parse(exported);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

TEST(JpegMetadata, RawExifAfterAssembly) {
  const auto block = jpeg::exif_for_raw("SONY   ", "  ", 9, std::nullopt);
  ASSERT_TRUE(block);
  const auto parsed = exported_exif(*block);
  ASSERT_TRUE(parsed.has_value());
  const auto& root = ifd0_of(*parsed);
  EXPECT_EQ(root.entries.size(), 3u);  // Make, Orientation, the pointer
  EXPECT_EQ(root.get_string(271), "SONY");
  EXPECT_EQ(root.get_u16(274), 1);
  EXPECT_EQ(parsed->exif_ifd()->entries.size(), 3u);
  EXPECT_EQ(parsed->exif_ifd()->get_u16(40961), 1);  // sRGB, as the profile after it says
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40962), 30u);
  EXPECT_EQ(parsed->exif_ifd()->get_u32(40963), 20u);
}

// The EXIF directory of an exported raw, from a written NEF and CR2 (their raw directories,
// Exif directories and the CR2 header): camera, capture date, serial and ISO carried, ColorSpace
// sRGB. A NEF that keeps its ISO in IFD0 gets the ISO the raw opening reads from its tags.
TEST(JpegMetadata, RawSourcesCarryTheirTags) {
  namespace rt = raw_test;
  const auto exif_tags = [](rt::IfdBuilder& exif) {
    exif.set(33434, rt::rationals({{1, 250}})).set(33437, rt::rationals({{28, 10}}));
    exif.set(34855, rt::shorts({1600}));
    exif.set(36867, rt::ascii("2024:05:10 14:03:07")).set(37521, rt::ascii("25"));
    exif.set(42033, rt::ascii("3012345")).set(42036, rt::ascii("24-70mm f/2.8"));
  };
  rt::IfdBuilder ifd0;
  ifd0.set(271, rt::ascii("NIKON CORPORATION")).set(272, rt::ascii("NIKON Z 6_2")).set(274, rt::shorts({6}));
  rt::IfdBuilder raw = rt::strip_ifd(16, 16, rt::Bytes(16 * 16 * 2, 0x10));
  raw.set(258, rt::shorts({16})).set(259, rt::shorts({1})).set(262, rt::shorts({32803})).set(277, rt::shorts({1}));
  raw.set(33421, rt::shorts({2, 2})).set(33422, rt::bytes({0, 1, 1, 2}));
  ifd0.sub_ifds.push_back(raw);
  exif_tags(ifd0.children[34665]);
  rt::IfdBuilder cr2_ifd0 = rt::strip_ifd(16, 16, rt::Bytes(16 * 16 * 2, 0x10));
  cr2_ifd0.set(271, rt::ascii("Canon")).set(272, rt::ascii("Canon EOS 5D Mark IV")).set(274, rt::shorts({1}));
  exif_tags(cr2_ifd0.children[34665]);
  rt::IfdBuilder iso_in_ifd0 = ifd0;
  iso_in_ifd0.children[34665].entries.erase(34855);
  iso_in_ifd0.set(34855, rt::shorts({1600}));

  struct Case {
    const char* name;
    rt::Bytes file;
    const char* make;
    const char* model;
    std::uint16_t orientation;
  };
  const Case cases[] = {
      {"NEF", rt::write({ifd0}), "NIKON CORPORATION", "NIKON Z 6_2", 6},
      {"CR2", canon_fixture::write_cr2({cr2_ifd0}), "Canon", "Canon EOS 5D Mark IV", 1},
      {"NEF, ISO in IFD0", rt::write({iso_in_ifd0}), "NIKON CORPORATION", "NIKON Z 6_2", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = jpeg::exif_from_source(c.file, tovira_metadata::exif::read(c.file).iso);
    ASSERT_TRUE(block);
    const auto parsed = exported_exif(*block);
    ASSERT_TRUE(parsed.has_value());
    const auto& root = ifd0_of(*parsed);
    EXPECT_EQ(root.get_string(271), c.make);
    EXPECT_EQ(root.get_string(272), c.model);
    EXPECT_EQ(root.get_u16(274), c.orientation);
    EXPECT_EQ(root.get_string(306), "2024:05:10 14:03:07");
    const auto* sub = parsed->exif_ifd();
    ASSERT_TRUE(sub);
    EXPECT_EQ(sub->get_u32(34855), 1600u);
    EXPECT_EQ(sub->get_string(36867), "2024:05:10 14:03:07");
    EXPECT_EQ(sub->get_string(37521), "25");
    EXPECT_EQ(sub->get_u16(40961), 1);
    EXPECT_EQ(sub->get_u32(40962), 30u);
    EXPECT_EQ(sub->get_u32(40963), 20u);
    EXPECT_EQ(sub->get_string(42033), "3012345");
  }
}

// Little-endian TIFF data of IFD0 and, when `sub` is not empty, an Exif directory right after
// it; `exif_at` is the value of IFD0's pointer (its last entry), none for the Exif directory's own
// place. `loop_at` adds an interoperability pointer with that value to the Exif directory.
Buf two_directories(std::vector<jpeg::ExifEntry> root, std::vector<jpeg::ExifEntry> sub,
                    std::optional<std::uint32_t> exif_at, std::optional<std::uint32_t> loop_at) {
  if (loop_at) sub.push_back({40965, *loop_at});
  const auto a = static_cast<std::uint32_t>(root.size()) + 1;
  const std::uint32_t sub_at = 8 + 2 + 12 * a + 4;
  root.push_back({34665, exif_at.value_or(sub_at)});
  const std::uint32_t values_at =
      sub_at + (sub.empty() ? 0 : 2 + 12 * static_cast<std::uint32_t>(sub.size()) + 4);
  const auto d0 = jpeg::write_ifd(root, values_at);
  const auto d1 = jpeg::write_ifd(sub, values_at + static_cast<std::uint32_t>(d0.values.size()));
  Buf tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  tiff.insert(tiff.end(), d0.directory.begin(), d0.directory.end());
  if (!sub.empty()) tiff.insert(tiff.end(), d1.directory.begin(), d1.directory.end());
  tiff.insert(tiff.end(), d0.values.begin(), d0.values.end());
  if (!sub.empty()) tiff.insert(tiff.end(), d1.values.begin(), d1.values.end());
  return tiff;
}

// A camera's EXIF as the TIFF writer lays it out: IFD0 with the photographer's tags, the Exif
// directory with exposure, lens and a maker note, a GPS directory, and a thumbnail directory
// (IFD1), or `chained` directories like it one after the other. The pixel sizes are those of the
// 24 x 36 exports below, so a block that travels as it is leaves byte for byte.
Buf camera_exif(bool big_endian, std::size_t chained = 1) {
  namespace w = tovira_tiff::writer;
  using V = tovira_tiff::TiffValue;
  w::IfdBuilder exif_dir;
  exif_dir.set(33434, V::Rational{{{1, 500}}});
  exif_dir.set(33437, V::Rational{{{28, 10}}});
  exif_dir.set(34855, V::Short{{1600}});
  exif_dir.set(36867, V::Ascii{"2024:05:10 14:03:07"});
  exif_dir.set(37500, V::Undefined{Buf(64, 0x5A)});
  exif_dir.set(40962, V::Long{{24}});
  exif_dir.set(40963, V::Long{{36}});
  exif_dir.set(42036, V::Ascii{"RF24-70mm F2.8 L IS USM"});
  w::IfdBuilder gps;
  gps.set(0, V::Byte{{2, 3, 0, 0}});
  gps.set(1, V::Ascii{"S"});
  gps.set(2, V::Rational{{{23, 1}, {33, 1}, {1234, 100}}});
  w::IfdBuilder root;
  root.set(271, V::Ascii{"Canon"});
  root.set(272, V::Ascii{"Canon EOS R6"});
  root.set(274, V::Short{{6}});
  root.set(306, V::Ascii{"2024:05:10 14:03:07"});
  root.set(315, V::Ascii{"Ana Lima"});
  root.set(33432, V::Ascii{"(c) Ana Lima"});
  root.children.emplace(34665, std::move(exif_dir));
  root.children.emplace(34853, std::move(gps));
  w::IfdBuilder thumb;
  thumb.set(259, V::Short{{6}});
  thumb.set(282, V::Rational{{{72, 1}}});
  std::vector<w::IfdBuilder> chain = {std::move(root)};
  chain.insert(chain.end(), chained, thumb);
  return *w::write_tiff(w::WriteOptions{.big_endian = big_endian}, chain);
}

// Where the 12-byte entry of `tag` lies in the TIFF data: in IFD0, the Exif or the GPS directory.
std::size_t entry_at(const Buf& tiff, std::uint16_t tag) {
  const auto parsed = tovira_tiff::Tiff::parse(tiff);
  for (const tovira_tiff::Ifd* dir : parsed->all_ifds()) {
    for (std::size_t i = 0; i < dir->entries.size(); ++i) {
      if (dir->entries[i].tag == tag) return static_cast<std::size_t>(dir->offset) + 2 + 12 * i;
    }
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

void put32_at(Buf& tiff, std::size_t at, std::uint32_t v) {
  const bool be = tiff[0] == 'M';
  for (int i = 0; i < 4; ++i) {
    tiff[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (be ? 24 - 8 * i : 8 * i));
  }
}
std::uint32_t get32_at(const Buf& tiff, std::size_t at) {
  const bool be = tiff[0] == 'M';
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{tiff[at + static_cast<std::size_t>(i)]} << (be ? 24 - 8 * i : 8 * i);
  return v;
}

// The camera's EXIF with its maker note's count running 400 bytes past the data.
Buf maker_note_past_the_end(bool big_endian, std::size_t chained = 1) {
  Buf tiff = camera_exif(big_endian, chained);
  const std::size_t e = entry_at(tiff, 37500);
  put32_at(tiff, e + 4, static_cast<std::uint32_t>(tiff.size() + 400 - get32_at(tiff, e + 8)));
  return tiff;
}

// The EXIF TIFF data of the exported file's one EXIF segment.
Buf exported_tiff(const Buf& out) {
  for (const Segment& s : header_segments(out)) {
    if (s.marker == 0xE1) {
      return Buf(out.begin() + static_cast<long>(s.at) + 10,
                 out.begin() + static_cast<long>(s.at) + 2 + static_cast<long>(s.length));
    }
  }
  return {};
}

// A source whose EXIF no reader could follow (a directory that leads back to one already read,
// or lies past the data) is exported with one EXIF segment written from the values read: it
// parses whole, keeps the camera, date, ISO and orientation, and names the exported size; the
// tags it does not hold are named for the log. The ICC and Photoshop segments around it stay
// where they were.
TEST(JpegMetadata, ExifThatCannotTravelAsItIsIsWrittenAnew) {
  const std::vector<jpeg::ExifEntry> root = {{271, std::string("Canon")},
                                             {272, std::string("Canon EOS R6")},
                                             {274, std::uint16_t{6}}};
  const std::vector<jpeg::ExifEntry> sub = {{34855, std::uint16_t{1600}},
                                            {36867, std::string("2024:05:10 14:03:07")}};
  Buf gps_loop = camera_exif(false);
  put32_at(gps_loop, entry_at(gps_loop, 34853) + 8, get32_at(gps_loop, 4));
  // A cut value before it in the same directory does not hide the loop.
  Buf cut_and_loop = gps_loop;
  put32_at(cut_and_loop, entry_at(cut_and_loop, 33432) + 8, static_cast<std::uint32_t>(cut_and_loop.size() + 8));
  const std::string again = "EXIF escrito de novo com o que foi lido (um diretório leva de volta a outro já lido)";
  struct Case {
    const char* name;
    Buf tiff;
    bool has_sub;  // the Exif directory is readable
    std::string logged;
  };
  const Case cases[] = {
      {"Exif pointer back to IFD0", two_directories(root, {}, 8, std::nullopt), false, again},
      {"interoperability pointer back to IFD0", two_directories(root, sub, std::nullopt, 8), true,
       again + ", ficam para trás as etiquetas Exif 40965"},
      {"Exif pointer past the data", two_directories(root, sub, 0xFFF0, std::nullopt), false,
       "EXIF escrito de novo com o que foi lido (um diretório fica além dos dados)"},
      {"a camera's GPS pointer back to IFD0", gps_loop, true,
       again + ", ficam para trás as etiquetas IFD0 315, 33432, 34853; Exif 33434, 33437, 37500, 42036"},
      {"a camera's copyright past the data and its GPS pointer back to IFD0", cut_and_loop, true,
       again + ", ficam para trás as etiquetas IFD0 315, 33432, 34853; Exif 33434, 33437, 37500, 42036"},
  };
  const std::string icc = std::string("ICC_PROFILE\0\1\1", 14) + std::string(40, 'a');
  const std::string photoshop("Photoshop 3.0\0" "8BIM", 18);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf source = testing::make_jpeg(testing::JpegFixture()
                                              .size(60, 40)
                                              .marker(0xE2, icc)
                                              .marker(0xE1, exif_payload(c.tiff))
                                              .marker(0xED, photoshop));
    const Buf encoded = *jpeg::encode(textured(24, 36), 24, 36, 80, false, false);
    const Buf out = jpeg::with_metadata(source, Buf(encoded));
    EXPECT_EQ(jpeg::metadata_overhead(source), out.size() - encoded.size());
    EXPECT_EQ(jpeg::metadata_left_behind(source), std::vector<std::string>{c.logged});

    const auto segs = header_segments(out);
    ASSERT_GE(segs.size(), 5u);
    EXPECT_EQ(segs[1].marker, 0xE2);
    EXPECT_EQ(segs[2].marker, 0xE1);
    EXPECT_EQ(segs[3].marker, 0xED);
    EXPECT_EQ(segs[4].marker, 0xC0);  // the source's profile is kept: none is added
    EXPECT_EQ(std::count_if(segs.begin(), segs.end(), [](const Segment& s) { return s.marker == 0xE1; }), 1);
    EXPECT_EQ(jpeg::exif_blocks(out).size(), 1u);
    const auto parsed = tovira_tiff::Tiff::parse(exported_tiff(out));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->complete);
    EXPECT_EQ(parsed->ifds.size(), 1u);
    EXPECT_EQ(ifd0_of(*parsed).get_string(271), "Canon");
    EXPECT_EQ(ifd0_of(*parsed).get_string(272), "Canon EOS R6");
    EXPECT_EQ(ifd0_of(*parsed).get_u16(274), 6);
    EXPECT_EQ(exif::orientation(out), 6);
    const auto* written = parsed->exif_ifd();
    ASSERT_TRUE(written);
    EXPECT_EQ(written->get_u32(40962), 24u);
    EXPECT_EQ(written->get_u32(40963), 36u);
    if (c.has_sub) {
      EXPECT_EQ(written->get_string(36867), "2024:05:10 14:03:07");
      EXPECT_EQ(written->get_u32(34855), 1600u);
      EXPECT_EQ(exif::iso(out), 1600u);
    }
    EXPECT_TRUE(jpeg::decode_limited(out).has_value());
  }

  // Without a profile of its own the source's estimate reads every carried segment, the written
  // one too.
  {
    const Buf source = testing::make_jpeg(
        testing::JpegFixture().marker(0xE1, exif_payload(two_directories(root, {}, 8, std::nullopt))));
    const Buf encoded = *jpeg::encode(textured(8, 8), 8, 8, 80, false, false);
    const Buf out = jpeg::with_metadata(source, Buf(encoded));
    EXPECT_EQ(jpeg::metadata_overhead(source), out.size() - encoded.size());
  }

  // One clean segment travels as its own bytes: only its sizes change.
  const Buf clean_tiff = two_directories(root, sub, std::nullopt, std::nullopt);
  const Buf source = testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(clean_tiff)));
  const Buf out = jpeg::with_metadata(source, *jpeg::encode(textured(8, 8), 8, 8, 80, false, false));
  const auto segs = header_segments(out);
  ASSERT_EQ(segs[1].marker, 0xE1);
  EXPECT_EQ(segs[1].length, clean_tiff.size() + 8);
  EXPECT_TRUE(std::equal(clean_tiff.begin(), clean_tiff.begin() + 8 + 2 + 12 * 4,
                         out.begin() + static_cast<long>(segs[1].at) + 10));
  EXPECT_TRUE(jpeg::metadata_left_behind(source).empty());
}

// A block whose only fault is a value cut by the segment's end (a maker note whose count runs
// past it, a GPS value placed beyond it) loses that value alone in any reader: it leaves as it
// came, without the thumbnail cut, and nothing of it is written anew.
TEST(JpegMetadata, ExifWithAValueCutByItsEndTravelsAsItIs) {
  const Buf encoded = *jpeg::encode(textured(24, 36), 24, 36, 80, false, false);
  {
    // The whole block leaves with its thumbnail directory unlinked.
    const Buf whole = camera_exif(false);
    const Buf out = jpeg::with_metadata(
        testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(whole))), Buf(encoded));
    const Buf exported = exported_tiff(out);
    ASSERT_GE(exported.size(), 8u);
    EXPECT_NE(exported, whole);
    EXPECT_EQ(tovira_tiff::Tiff::parse(exported)->ifds.size(), 1u);
  }
  Buf gps_value = camera_exif(false);
  put32_at(gps_value, entry_at(gps_value, 2) + 8, static_cast<std::uint32_t>(gps_value.size() + 8));
  const struct {
    const char* name;
    Buf tiff;
  } cases[] = {
      {"maker note 400 bytes past the end, II", maker_note_past_the_end(false)},
      {"maker note 400 bytes past the end, MM", maker_note_past_the_end(true)},
      {"GPS latitude past the end", gps_value},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf source = testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(c.tiff)));
    const Buf out = jpeg::with_metadata(source, Buf(encoded));
    EXPECT_EQ(exported_tiff(out), c.tiff);
    EXPECT_EQ(jpeg::metadata_overhead(source), out.size() - encoded.size());
    EXPECT_TRUE(jpeg::metadata_left_behind(source).empty());
    EXPECT_EQ(exif::iso(out), 1600u);
    EXPECT_EQ(exif::orientation(out), 6);
    EXPECT_TRUE(jpeg::decode_limited(out).has_value());
  }
}

// The offset of the next-directory field of the directory at `offset`.
std::size_t next_field_of(const Buf& tiff, std::uint32_t offset) {
  const bool be = tiff[0] == 'M';
  const std::size_t n = be ? (tiff[offset] << 8) | tiff[offset + 1] : (tiff[offset + 1] << 8) | tiff[offset];
  return offset + 2 + 12 * n;
}

// A block that leaves as it came (a value cut by its end) carries the directories chained after
// IFD0 too, so they are walked as IFD0's own are: a chain that leads back to a directory already
// read, or past the ninth directory, has the block written anew from the values read. A whole
// block leaves its chain behind with the thumbnail cut, loop or not, as before.
TEST(JpegMetadata, TheChainAfterIfd0IsWalkedWhenItLeavesWithTheBlock) {
  const auto with_chain_to = [](Buf tiff, std::size_t chained_dir, bool to_itself) {
    std::uint32_t at = get32_at(tiff, 4);
    const std::uint32_t ifd0 = at;
    for (std::size_t k = 0; k < chained_dir; ++k) at = get32_at(tiff, next_field_of(tiff, at));
    put32_at(tiff, next_field_of(tiff, at), to_itself ? at : ifd0);
    return tiff;
  };
  const std::string lost =
      ", ficam para trás as etiquetas IFD0 315, 33432, 34853; Exif 33434, 33437, 37500, 42036; GPS 0, 1, 2";
  const std::string loop = "EXIF escrito de novo com o que foi lido (um diretório leva de volta a outro já lido)" + lost;
  const std::string deep = "EXIF escrito de novo com o que foi lido (mais de nove diretórios)" + lost;
  // IFD0, its Exif and GPS directories and the chain share the count of nine.
  const struct {
    const char* name;
    Buf tiff;
    std::string logged;  // empty: the block leaves as it came
  } cases[] = {
      {"cut, IFD1 back to IFD0", with_chain_to(maker_note_past_the_end(false), 1, false), loop},
      {"cut, IFD1 back to itself, MM", with_chain_to(maker_note_past_the_end(true), 1, true), loop},
      {"cut, the third chained back to IFD0", with_chain_to(maker_note_past_the_end(false, 3), 3, false), loop},
      {"cut, six chained: nine in all", maker_note_past_the_end(false, 6), ""},
      {"cut, seven chained: ten in all", maker_note_past_the_end(false, 7), deep},
      {"cut, IFD1 past the data", [] {
         Buf t = maker_note_past_the_end(false);
         put32_at(t, next_field_of(t, get32_at(t, 4)), static_cast<std::uint32_t>(t.size() + 64));
         return t;
       }(), ""},
  };
  const Buf encoded = *jpeg::encode(textured(24, 36), 24, 36, 80, false, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf source = testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(c.tiff)));
    const Buf out = jpeg::with_metadata(source, Buf(encoded));
    EXPECT_EQ(jpeg::metadata_overhead(source), out.size() - encoded.size());
    if (c.logged.empty()) {
      EXPECT_EQ(exported_tiff(out), c.tiff);
      EXPECT_TRUE(jpeg::metadata_left_behind(source).empty());
      continue;
    }
    EXPECT_EQ(jpeg::metadata_left_behind(source), std::vector<std::string>{c.logged});
    const auto parsed = tovira_tiff::Tiff::parse(exported_tiff(out));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_TRUE(parsed->complete);
    EXPECT_EQ(parsed->ifds.size(), 1u);
    EXPECT_EQ(ifd0_of(*parsed).get_string(272), "Canon EOS R6");
    EXPECT_EQ(exif::iso(out), 1600u);
    EXPECT_EQ(exif::orientation(out), 6);
  }

  // Whole, its chain looping: IFD1 is unlinked and the block leaves as its own bytes.
  const Buf whole_loop = with_chain_to(camera_exif(false), 1, false);
  const Buf out = jpeg::with_metadata(
      testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(whole_loop))), Buf(encoded));
  const Buf exported = exported_tiff(out);
  Buf unlinked = whole_loop;
  put32_at(unlinked, next_field_of(unlinked, get32_at(unlinked, 4)), 0);
  EXPECT_EQ(exported, Buf(unlinked.begin(), unlinked.begin() + static_cast<long>(exported.size())));
  EXPECT_TRUE(jpeg::metadata_left_behind(
                  testing::make_jpeg(testing::JpegFixture().marker(0xE1, exif_payload(whole_loop))))
                  .empty());
}

// Of two EXIF segments the first that a reader can follow leaves, as it would alone; the other
// is named for the log.
TEST(JpegMetadata, OfTwoExifSegmentsTheFirstThatCanBeFollowedLeaves) {
  const std::vector<jpeg::ExifEntry> root = {{271, std::string("Canon")}, {274, std::uint16_t{6}}};
  const std::vector<jpeg::ExifEntry> sub = {{34855, std::uint16_t{1600}}};
  jpeg::ExifFields other;
  other.make = "Nikon";
  other.orientation = 3;
  const Buf nikon = jpeg::build_exif(other);
  const Buf camera = camera_exif(false);
  const auto bytes = [](const Buf& tiff) { return tiff.size() + 10; };
  const struct {
    const char* name;
    Buf first, second;
    bool second_leaves;
    std::string logged;
  } cases[] = {
      {"the first whole", camera, nikon, false,
       fmt::format("segmento EXIF 2 de 2 ({} bytes) fica para trás: só um EXIF sai", bytes(nikon))},
      {"the first with a value cut", maker_note_past_the_end(false), nikon, false,
       fmt::format("segmento EXIF 2 de 2 ({} bytes) fica para trás: só um EXIF sai", bytes(nikon))},
      {"the first looping", two_directories(root, sub, std::nullopt, 8), camera, true,
       fmt::format("segmento EXIF 1 de 2 ({} bytes) fica para trás: um diretório leva de volta a "
                   "outro já lido",
                   bytes(two_directories(root, sub, std::nullopt, 8)))},
      {"the first pointing past the data", two_directories(root, sub, 0xFFF0, std::nullopt), camera,
       true,
       fmt::format("segmento EXIF 1 de 2 ({} bytes) fica para trás: um diretório fica além dos dados",
                   bytes(two_directories(root, sub, 0xFFF0, std::nullopt)))},
  };
  const Buf encoded = *jpeg::encode(textured(24, 36), 24, 36, 80, false, false);
  const auto export_of = [&](const std::vector<Buf>& exif) {
    testing::JpegFixture f;
    for (const Buf& t : exif) f.marker(0xE1, exif_payload(t));
    const Buf source = testing::make_jpeg(f);
    Buf out = jpeg::with_metadata(source, Buf(encoded));
    // The estimate does not foresee the thumbnail cut.
    EXPECT_GE(jpeg::metadata_overhead(source), out.size() - encoded.size());
    return std::make_pair(std::move(out), jpeg::metadata_left_behind(source));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, logged] = export_of({c.first, c.second});
    const Buf& leaving = c.second_leaves ? c.second : c.first;
    EXPECT_EQ(jpeg::exif_blocks(out).size(), 1u);
    EXPECT_EQ(exported_tiff(out), exported_tiff(export_of({leaving}).first));
    EXPECT_EQ(logged, std::vector<std::string>{c.logged});
    if (c.second_leaves) {
      const auto parsed = tovira_tiff::Tiff::parse(exported_tiff(out));
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(ifd0_of(*parsed).get_string(315), "Ana Lima");
      EXPECT_TRUE(ifd0_of(*parsed).gps);
      EXPECT_EQ(exif::iso(out), 1600u);
    }
  }
}

TEST(JpegMetadata, IsoAndFrameSizeReaders) {
  const std::vector<jpeg::ExifEntry> sub = {{34855, std::uint16_t{65535}}, {34867, std::uint32_t{102400}}};
  const std::vector<jpeg::ExifEntry> root = {{34665, std::uint32_t{8 + 2 + 12 + 4}}};
  const auto d0 = jpeg::write_ifd(root, 0);
  const auto d1 = jpeg::write_ifd(sub, 0);
  Buf tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  tiff.insert(tiff.end(), d0.directory.begin(), d0.directory.end());
  tiff.insert(tiff.end(), d1.directory.begin(), d1.directory.end());
  EXPECT_EQ(exif::iso(tiff), 102400u);

  EXPECT_EQ(jpeg::frame_size(testing::make_jpeg(testing::JpegFixture().size(70, 9))),
            (std::pair<std::uint32_t, std::uint32_t>{70, 9}));
  Buf zero_width = {0xFF, 0xD8, 0xFF, 0xC0, 0, 11, 8, 0, 9, 0, 0, 1, 1, 0x11, 0};
  EXPECT_FALSE(jpeg::frame_size(zero_width));
  zero_width[10] = 5;
  EXPECT_EQ(jpeg::frame_size(zero_width), (std::pair<std::uint32_t, std::uint32_t>{5, 9}));
  const Buf sos_first = {0xFF, 0xD8, 0xFF, 0xDA, 0, 2, 0xFF, 0xC0, 0, 11, 8, 0, 9, 0, 5};
  EXPECT_FALSE(jpeg::frame_size(sos_first));
  EXPECT_FALSE(jpeg::frame_size(Buf{0xFF, 0xD8, 0xFF}));
}

TEST(JpegDecode, LimitedDecodeRefusesHugeImages) {
  const auto wide = testing::make_jpeg(testing::JpegFixture().size(16385, 1).grey());
  const auto r = jpeg::decode_limited(wide);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("16385"), std::string::npos);
  const auto ok = jpeg::decode_limited(testing::make_jpeg(testing::JpegFixture().size(16384, 1).grey()));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->pixels.size(), 16384u * 3);
  EXPECT_FALSE(jpeg::decode_limited(Buf{0xFF, 0xD8, 0xFF, 0xD9}).has_value());
  EXPECT_TRUE(ok->incomplete.empty());
}

// The decode hands on libjpeg-turbo's own pixels, as RGBA (opaque) or RGB, for a small photo, for
// one whose rows are sized while its pages are mapped ahead on the pool, and for a progressive one.
TEST(JpegDecode, GivesLibjpegsPixelsInBothLayouts) {
  struct Case {
    std::uint32_t w, h;
    int scans;
  };
  for (const Case c : {Case{61, 37, 0}, Case{1700, 1400, 0}, Case{300, 203, 6}}) {
    const Buf rgba = textured(c.w, c.h, c.w);
    Buf rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), &rgba[i], &rgba[i + 3]);
    const Buf file =
        testing::make_jpeg(testing::JpegFixture().size(c.w, c.h).with(rgb).progressive(c.scans));
    Buf want;
    std::uint32_t w = 0, h = 0;
    ASSERT_TRUE(libjpeg_decode(file, false, &want, &w, &h));
    jpeg::DecodeOptions options;
    const auto as_rgba = jpeg::decode_with_options(file, options);
    options.rgba = false;
    const auto as_rgb = jpeg::decode_with_options(file, options);
    ASSERT_TRUE(as_rgba.has_value() && as_rgb.has_value()) << c.w;
    EXPECT_EQ(as_rgb->pixels, want) << c.w;
    Buf opaque;
    for (std::size_t i = 0; i < want.size(); i += 3) {
      opaque.insert(opaque.end(), &want[i], &want[i + 3]);
      opaque.push_back(255);
    }
    EXPECT_EQ(as_rgba->pixels, opaque) << c.w;
  }
}

// A cut stream: the limited decode keeps its picture and says it is cut; the strict one refuses it,
// also halfway through a picture whose pages were being mapped ahead on the pool.
TEST(JpegDecode, ACutStreamIsToldApart) {
  for (const std::uint32_t side : {128u, 1600u}) {
    Buf texture(std::size_t{side} * side * 3);
    for (std::size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<std::uint8_t>(i * 2654435761u >> 24);
    auto cut = testing::make_jpeg(testing::JpegFixture().size(side, side).with(texture));
    cut.resize(cut.size() / 2);
    const auto limited = jpeg::decode_limited(cut);
    ASSERT_TRUE(limited.has_value()) << limited.error();
    EXPECT_EQ(limited->pixels.size(), std::size_t{side} * side * 3);
    EXPECT_TRUE(limited->incomplete.starts_with(jpeg::kIncompleteJpeg)) << limited->incomplete;
    const auto strict = jpeg::decode_with_options(cut, jpeg::DecodeOptions{});
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), limited->incomplete);
  }
}

TEST(JpegMetadata, EmbeddedSrgbProfile) {
  const Bytes seg = jpeg::icc_segment();
  const Bytes profile = jpeg::srgb_profile();
  ASSERT_EQ(seg.size(), profile.size() + 18);
  EXPECT_EQ(seg[0], 0xFF);
  EXPECT_EQ(seg[1], 0xE2);
  EXPECT_EQ((std::size_t{seg[2]} << 8 | seg[3]), seg.size() - 2);
  EXPECT_EQ(std::memcmp(seg.data() + 4, "ICC_PROFILE\0\1\1", 14), 0);
  EXPECT_TRUE(std::equal(profile.begin(), profile.end(), seg.begin() + 18));
  EXPECT_EQ((std::uint32_t{profile[0]} << 24 | std::uint32_t{profile[1]} << 16 |
             std::uint32_t{profile[2]} << 8 | profile[3]),
            profile.size());
  const Buf header_version = {0x02, 0x20, 0x00, 0x00};
  EXPECT_TRUE(std::equal(header_version.begin(), header_version.end(), profile.begin() + 8));
  EXPECT_EQ(std::memcmp(profile.data() + 12, "mntrRGB XYZ ", 12), 0);
  EXPECT_EQ(std::memcmp(profile.data() + 36, "acsp", 4), 0);
  EXPECT_EQ(profile[131], 9);  // tag count
  const char* order[] = {"desc", "cprt", "wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(std::memcmp(profile.data() + 132 + 12 * i, order[i], 4), 0) << order[i];
  }
  // The three curves are one.
  EXPECT_EQ(std::memcmp(profile.data() + 132 + 12 * 6 + 4, profile.data() + 132 + 12 * 7 + 4, 8), 0);
  EXPECT_EQ(std::memcmp(profile.data() + 132 + 12 * 6 + 4, profile.data() + 132 + 12 * 8 + 4, 8), 0);

  const auto parsed = tovira_cms::parse_icc_profile(profile);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->version_major, 2);
  EXPECT_EQ(parsed->version_minor, 0x20);
  EXPECT_EQ(parsed->intent, 0);
  EXPECT_FALSE(parsed->desc_text.empty());
  EXPECT_FALSE(parsed->cprt_text.empty());
  ASSERT_TRUE(parsed->colorants);
  ASSERT_TRUE(parsed->rgb_trc);
  // The curve: sRGB decoding at 1,024 points; mid grey 0.5 gives 0.214.
  EXPECT_NEAR((*parsed->rgb_trc)[1].eval(0.5), 0.21404, 2e-4);
  EXPECT_NEAR((*parsed->rgb_trc)[0].eval(0.02), 0.02 / 12.92, 1e-4);
  EXPECT_NEAR(parsed->media_white[0], 0.9642, 1e-4);
  EXPECT_NEAR(parsed->media_white[2], 0.8249, 1e-4);
}

}  // namespace
}  // namespace engine
