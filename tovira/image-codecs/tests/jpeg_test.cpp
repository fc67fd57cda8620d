/*
 * Checks JPEG decoding end to end, plus the helpers that read frame headers, marker segments and a
 * phone trailer, on streams built in memory. The fixture encoder supplies Huffman-coded files,
 * while make_arithmetic_jpeg supplies arithmetic-coded ones, so both decoding paths meet
 * comparable images. Tests then cut the bytes, patch them at a position from find_marker, or join
 * hand-built segments, and compare pixels, metadata, warnings or exact error text. Decoded pixels
 * are compared with a tolerance because the coding is lossy.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/jpeg.h"
#include "tovira/image-codecs/decode.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// The id has an explicit length, so names that contain or end in NUL are copied whole.
Buffer payload(std::string_view id, Buffer rest) {
  Buffer b(id.begin(), id.end());
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

CodecResult<CodecImage> decode(const Buffer& b, DecodeLimits l = fixtures::limits()) {
  return decode_by_format(CodecFormat::Jpeg, b, l);
}

// Searches raw bytes without walking segments, so the first FF m pair wins, even inside a payload;
// end() means no match. Entropy-coded data cannot imitate SOF or SOS, because an FF data byte
// there is followed by a stuffed 00.
Buffer::const_iterator find_marker(const Buffer& b, std::uint8_t m) {
  const std::uint8_t pat[2] = {0xFF, m};
  return std::search(b.begin(), b.end(), pat, pat + 2);
}

// The bytes are promoted to int before subtracting, so 3 and 5 differ by 2 instead of wrapping to
// 254.
int max_diff(const Buffer& a, const Buffer& b) {
  int d = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
  return d;
}

TEST(Jpeg, BaselineAndProgressiveDecodeCloseToTheSource) {
  for (bool progressive : {false, true}) {
    fixtures::JpegSpec s;
    s.progressive = progressive;
    auto r = decode(fixtures::make_jpeg(s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Rgb);
    EXPECT_EQ(r->sample_type, SampleType::U8);
    EXPECT_LE(max_diff(r->pixels, fixtures::gradient(32, 16, 3)), 12);
    EXPECT_TRUE(r->warnings.empty());
  }
  // The default image needs 32 * 16 * 3 = 1536 bytes, above the max_alloc of 1000, while its width
  // and height stay within their limits.
  auto limited = decode(fixtures::make_jpeg({}), DecodeLimits{1u << 20, 1000, 1000, 1000, true});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().text(), "limit exceeded: 1536 bytes exceed max_alloc 1000");
}

TEST(Jpeg, ProgressiveScanCountIsLimited) {
  // One DC scan, 63 first AC scans and 36 refinements make 1 + 63 + 36 = 100; the 37th refinement
  // makes 101.
  for (int refined : {36, 37}) {
    fixtures::JpegSpec s;
    s.components = 1;
    s.in = JCS_GRAYSCALE;
    s.scans.push_back({1, {0}, 0, 0, 0, 0});
    // The first pass sends coefficient k without its lowest bit (Al 1); the later pass (Ah 1, Al
    // 0) adds that bit, so it has to follow.
    for (int k = 1; k <= 63; ++k) s.scans.push_back({1, {0}, k, k, 0, 1});
    for (int k = 1; k <= refined; ++k) s.scans.push_back({1, {0}, k, k, 1, 0});
    auto r = decode(fixtures::make_jpeg(s));
    if (refined == 36) {
      EXPECT_TRUE(r) << r.error().text();  // exactly 100 scans
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "Jpeg: malformed data: progressive JPEG image has more than 100 scans");
    }
  }
}

TEST(Jpeg, ExifOrientationSixAndIccProfile) {
  fixtures::JpegSpec s;
  s.width = 100;
  s.height = 50;
  const Buffer icc(300, 0x5A);
  // After the NUL-ended ICC name come chunk number 1 and chunk count 1, so one segment carries the
  // whole profile.
  s.markers = {{JPEG_APP0 + 1, fixtures::exif_orientation(6)},
               {JPEG_APP0 + 2, payload(std::string_view("ICC_PROFILE\0\1\1", 14), icc)}};
  const Buffer file = fixtures::make_jpeg(s);
  auto stored = decode(file);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->width, 100u);
  EXPECT_EQ(stored->icc_profile, icc);
  ASSERT_TRUE(stored->metadata.exif);
  EXPECT_EQ((*stored->metadata.exif)[18], 6);
  // With false the pixels are turned, so 100x50 becomes 50x100, and the EXIF value becomes 1 so
  // that a viewer honouring it does not turn the image again.
  auto upright = decode(file, fixtures::limits(false));
  ASSERT_TRUE(upright);
  EXPECT_EQ(upright->width, 50u);
  EXPECT_EQ(upright->height, 100u);
  EXPECT_EQ((*upright->metadata.exif)[18], 1);
  // The stored 100x50 fits within 100x80 but the upright 50x100 does not, so the limit has to be
  // applied to the size after rotation.
  auto refused = decode(file, DecodeLimits{1u << 20, 1u << 24, 100, 80, false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "dimensions 50x100 exceed max 100x80");
}

TEST(Jpeg, CmykAndYcckComeOutWithZeroMeaningNoInk) {
  struct Case {
    J_COLOR_SPACE stored;
    bool adobe;
    bool inverted;
  } cases[] = {{JCS_CMYK, true, true}, {JCS_CMYK, false, false}, {JCS_YCCK, true, true}};
  for (const Case& c : cases) {
    fixtures::JpegSpec s;
    s.components = 4;
    s.in = JCS_CMYK;
    s.stored = c.stored;
    s.adobe = c.adobe;
    s.pixels.resize(32 * 16 * 4);
    // Each pixel is 10, 20, 30, 40, which exposes swapped channels as well as wrong inversion.
    for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = std::uint8_t(10 * (i % 4 + 1));
    auto r = decode(fixtures::make_jpeg(s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Cmyk);
    for (int k = 0; k < 4; ++k) {
      // With the Adobe marker, channel 0 must come out as 255 - 10 = 245; without it the stored 10
      // is kept.
      const int want = c.inverted ? 255 - 10 * (k + 1) : 10 * (k + 1);
      EXPECT_NEAR(r->pixels[100 * 4 + k], want, 3) << "channel " << k << " stored " << c.stored;
    }
  }
}

TEST(Jpeg, TruncationAndMissingScanData) {
  fixtures::JpegSpec s;
  // Size and quality are high so that a cut at two thirds of the file lands in scan data, not in
  // the headers.
  s.width = 256;
  s.height = 256;
  s.quality = 100;
  const Buffer file = fixtures::make_jpeg(s);
  const Buffer cut(file.begin(), file.begin() + std::ptrdiff_t(file.size() * 2 / 3));
  auto r = decode(cut);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->warnings.size(), 1u);
  EXPECT_EQ(kind(r->warnings[0]), 4);
  // Keep the headers and only a few bytes of scan data.
  const auto sos = find_marker(file, 0xDA);
  const Buffer stub(file.begin(), sos + 20);
  EXPECT_EQ(decode(stub).error().message, "the truncated scan is too short for the frame it declares");
  // The iterator points at the FF of SOS, so this prefix holds no scan header either.
  const Buffer headers(file.begin(), sos);
  EXPECT_EQ(decode(headers).error().message, "the file ends before any image data");
}

// The fixture encoder with arithmetic coding switched on.
Buffer make_arithmetic_jpeg(const fixtures::JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // The library allocates and grows this buffer; out and size are final only after
  // jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.in;
  // The defaults depend on the input colour space set above and overwrite the coding settings, so
  // each adjustment has to come after this call.
  jpeg_set_defaults(&c);
  if (s.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, s.stored);
  // Set after jpeg_set_colorspace, which chooses this flag itself and would undo the test's
  // choice.
  c.write_Adobe_marker = s.adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, s.quality, TRUE);
  c.arith_code = TRUE;
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const Buffer px = s.pixels.empty() ? fixtures::gradient(s.width, s.height, s.components) : s.pixels;
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(c.next_scanline) * s.width * s.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Buffer result(out, out + size);
  // The memory destination leaves its malloc buffer to the caller; destroying the compressor does
  // not release it.
  std::free(out);
  return result;
}

TEST(Jpeg, FramesOfTheOwnDecoderDecodeThere) {
  for (bool progressive : {false, true}) {
    fixtures::JpegSpec s;
    s.progressive = progressive;
    const Buffer file = make_arithmetic_jpeg(s);
    // C9 marks a sequential and CA a progressive arithmetic-coded frame, which confirms the stream
    // type before its pixels are judged.
    ASSERT_EQ(jpeg::frame_kind(file)->marker, progressive ? 0xCA : 0xC9);
    auto r = decode(file);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Rgb);
    EXPECT_EQ(r->sample_type, SampleType::U8);
    EXPECT_LE(max_diff(r->pixels, fixtures::gradient(32, 16, 3)), 12);
    EXPECT_TRUE(r->warnings.empty());
  }

  const Buffer file = fixtures::make_jpeg({});
  const auto sof = find_marker(file, 0xC0);
  ASSERT_NE(sof, file.end());
  // From the FF of the frame marker, offset 1 is the marker code, 2 and 3 the length, and 4 the
  // sample precision; the patches below rely on this layout.
  const std::size_t at = std::size_t(sof - file.begin());
  ASSERT_EQ(jpeg::frame_kind(file)->marker, 0xC0);
  // A precision other than 8 goes to the own decoder, which returns 16-bit samples.
  Buffer twelve = file;
  twelve[at + 4] = 12;
  auto t = decode(twelve);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(t->sample_type, SampleType::U16);
  EXPECT_EQ(t->pixels.size(), 32u * 16 * 3 * 2);
  Buffer lossless = file;
  lossless[at + 1] = 0xC3;
  auto l = decode(lossless);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(l.error().text(), "Jpeg: lossless JPEG is not supported");
  // A scan header with no frame header before it yields no frame kind.
  EXPECT_FALSE(jpeg::frame_kind(Buffer{0xFF, 0xD8, 0xFF, 0xDA, 0, 2}));

  // Cut inside its scan: the image with a truncation warning.
  fixtures::JpegSpec big;
  big.width = 256;
  big.height = 256;
  big.quality = 100;
  const Buffer whole = make_arithmetic_jpeg(big);
  const Buffer cut(whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * 2 / 3));
  auto c = decode(cut);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_EQ(c->warnings.size(), 1u);
  EXPECT_EQ(kind(c->warnings[0]), 4);
  const auto sos = find_marker(whole, 0xDA);
  // SOS with three components takes 2 + 12 = 14 bytes, so 20 bytes leave just 6 of scan data.
  EXPECT_EQ(decode(Buffer(whole.begin(), sos + 20)).error().message,
            "the truncated scan is too short for the frame it declares");
}

TEST(Jpeg, OwnDecoderCmykComesOutWithZeroMeaningNoInk) {
  struct Case {
    J_COLOR_SPACE stored;
    bool adobe;
    bool inverted;
  } cases[] = {{JCS_CMYK, true, true}, {JCS_CMYK, false, false}, {JCS_YCCK, true, true}};
  for (const Case& c : cases) {
    fixtures::JpegSpec s;
    s.components = 4;
    s.in = JCS_CMYK;
    s.stored = c.stored;
    s.adobe = c.adobe;
    s.pixels.resize(32 * 16 * 4);
    for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = std::uint8_t(10 * (i % 4 + 1));
    // The expected values equal those of the Huffman-coded CMYK test, so both decoders must agree
    // on ink polarity.
    auto r = decode(make_arithmetic_jpeg(s));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->layout, ColorLayout::Cmyk);
    for (int k = 0; k < 4; ++k) {
      const int want = c.inverted ? 255 - 10 * (k + 1) : 10 * (k + 1);
      EXPECT_NEAR(r->pixels[100 * 4 + k], want, 3) << "channel " << k << " stored " << c.stored;
    }
  }
}

Buffer segment(std::uint8_t marker, const Buffer& p) {
  // The big-endian length counts its own two bytes: a 17-byte payload is written as 19, 00 13.
  Buffer b{0xFF, marker, std::uint8_t((p.size() + 2) >> 8), std::uint8_t(p.size() + 2)};
  b.insert(b.end(), p.begin(), p.end());
  return b;
}

TEST(Jpeg, IccChunksJoinOnlyWhenComplete) {
  auto chunk = [](int seq, int count, std::uint8_t fill) {
    Buffer id = payload(std::string_view("ICC_PROFILE\0", 12), {std::uint8_t(seq), std::uint8_t(count)});
    id.insert(id.end(), 3, fill);
    return segment(0xE2, id);
  };
  auto stream = [&](std::vector<Buffer> segs) {
    Buffer b{0xFF, 0xD8};
    for (auto& s : segs) b.insert(b.end(), s.begin(), s.end());
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
  };
  // Chunks are joined by sequence number, not file order; with chunk 2 absent no profile is
  // returned at all.
  EXPECT_EQ(jpeg::scan_markers(stream({chunk(2, 3, 2), chunk(1, 3, 1), chunk(3, 3, 3)})).icc_profile,
            (Buffer{1, 1, 1, 2, 2, 2, 3, 3, 3}));
  EXPECT_FALSE(jpeg::scan_markers(stream({chunk(1, 3, 1), chunk(3, 3, 3)})).icc_profile);
  // A lone chunk is accepted as the whole profile even though it calls itself 5 of 9.
  EXPECT_EQ(jpeg::scan_markers(stream({chunk(5, 9, 7)})).icc_profile, (Buffer{7, 7, 7}));
  // Unit 2 means dots per centimetre, so 100 becomes 100 * 2.54 = 254 per inch.
  const Buffer jfif = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 2, 0, 100, 0, 100, 0, 0});
  EXPECT_EQ(jpeg::scan_markers(stream({jfif})).resolution, (std::pair{254.0f, 254.0f}));
  const std::string xmp = "<x:xmpmeta xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"><rdf:Description "
                          "tiff:XResolution=\"300\" tiff:YResolution=\"300\" tiff:ResolutionUnit=\"2\"/></x:xmpmeta>";
  const Buffer xmp_seg = segment(0xE1, payload(std::string_view("http://ns.adobe.com/xap/1.0/\0", 29),
                                               Buffer(xmp.begin(), xmp.end())));
  // When both are present, the XMP resolution takes precedence over the JFIF one.
  EXPECT_EQ(jpeg::scan_markers(stream({jfif, xmp_seg})).resolution, (std::pair{300.0f, 300.0f}));
}

TEST(Jpeg, ExtendedXmpIsCutOutOfTheDecoderInput) {
  fixtures::JpegSpec plain;
  fixtures::JpegSpec with = plain;
  for (int i = 0; i < 5; ++i)
    with.markers.push_back({JPEG_APP0 + 1, payload(std::string_view("http://ns.adobe.com/xmp/extension/\0", 35),
                                                   Buffer(4000, std::uint8_t('a' + i)))});
  auto a = decode(fixtures::make_jpeg(plain));
  auto b = decode(fixtures::make_jpeg(with));
  ASSERT_TRUE(a && b);
  // Five extension segments of over 4000 bytes each must leave the decoded pixels unchanged.
  EXPECT_EQ(a->pixels, b->pixels);
}

TEST(Jpeg, SamsungTrailerRepair) {
  const Buffer file = fixtures::make_jpeg({});
  Buffer broken(file.begin(), file.end() - 2);  // no EOI
  const std::size_t block = broken.size();
  const Buffer block_bytes{0, 0, 0x01, 0x0A, 'd', 'a', 't', 'a'};  // type 0x0A01 at bytes 2..3
  broken.insert(broken.end(), block_bytes.begin(), block_bytes.end());
  const std::size_t sefh = broken.size();
  auto le32 = [&](Buffer& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
  };
  for (char c : std::string("SEFH")) broken.push_back(std::uint8_t(c));
  le32(broken, 0x6B);
  le32(broken, 1);
  broken.insert(broken.end(), {0, 0, 0x01, 0x0A});
  // The directory entry locates its block by distance back from SEFH, here 8 bytes, followed by
  // the block's length, also 8.
  le32(broken, std::uint32_t(sefh - block));
  le32(broken, std::uint32_t(block_bytes.size()));
  // The argument is evaluated before the push, so the value is 24: the directory from SEFH up to,
  // but not including, this size field.
  le32(broken, std::uint32_t(broken.size() - sefh));
  for (char c : std::string("SEFT")) broken.push_back(std::uint8_t(c));
  auto repaired = read_samsung_trailer(broken);
  ASSERT_TRUE(repaired);
  // The repair drops block and directory and puts the two EOI bytes back, giving the original
  // file; a file without a trailer gives no result.
  EXPECT_EQ(*repaired, file);
  EXPECT_FALSE(read_samsung_trailer(file));
}

}  // namespace
}  // namespace tovira_image_codecs
