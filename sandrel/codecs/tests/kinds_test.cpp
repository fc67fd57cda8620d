// The BMP, GIF and WebP roads of the decode entry: files written byte by byte (GIF through
// giflib's encoder, WebP through libwebp's) decoded end to end, and the guards that refuse
// pictures whose declared size their data cannot fill.
#include <gtest/gtest.h>

#include <webp/encode.h>

#include "sandrel/codecs/lib.h"
#include "tovira/gif/tests/gif_fixtures.h"
#include "tovira/image-codecs/tests/bmp_fixtures.h"

namespace sandrel_codecs {
inline void PrintTo(const DecodeError& e, std::ostream* os) { *os << '"' << e.text() << '"'; }
}  // namespace sandrel_codecs

namespace {

using namespace sandrel_codecs;
using Buffer = std::vector<std::uint8_t>;

std::array<std::uint8_t, 4> at(const sandrel_raster::Rgba8Image& img, std::uint64_t x, std::uint64_t y) {
  const std::uint8_t* p = img.data.data() + (y * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(BmpKind, RunLengthPictureEndToEnd) {
  const Buffer file = bmp_fixtures::make_bmp(bmp_fixtures::rle8_picture());
  ASSERT_EQ(sniff_format(file), ImageKind::Bmp);
  auto r = decode(file, DecodeOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->format, ImageKind::Bmp);
  EXPECT_EQ(r->width, 4u);
  EXPECT_EQ(r->height, 3u);
  EXPECT_FALSE(r->has_alpha);
  const auto srgb = r->to_srgb8();
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(at(srgb, 3, 0), (P{0, 255, 0, 255}));
  EXPECT_EQ(at(srgb, 0, 0), (P{0, 0, 0, 255}));  // skipped by the delta: stays zero
  EXPECT_EQ(at(srgb, 0, 1), (P{0, 0, 255, 255}));
  EXPECT_EQ(at(srgb, 1, 2), (P{255, 0, 0, 255}));
}

TEST(BmpKind, HeaderAndGuardRefusals) {
  const auto refuse = [](const Buffer& b) { return decode_kind(b, ImageKind::Bmp, DecodeOptions{}).error(); };
  bmp_fixtures::BmpSpec neg;
  neg.width = -2;
  neg.data.assign(16, 0);
  EXPECT_EQ(refuse(bmp_fixtures::make_bmp(neg)), DecodeError::invalid("invalid BMP header", ImageKind::Bmp));
  // Top-down rows are accepted with the absolute height.
  bmp_fixtures::BmpSpec top;
  top.height = -2;
  top.data.assign(16, 0);
  EXPECT_TRUE(decode(bmp_fixtures::make_bmp(top), DecodeOptions{}));
  // 100 x 100 at 24 bits with 1000 bytes of rows.
  bmp_fixtures::BmpSpec small;
  small.width = small.height = 100;
  small.data.assign(1000, 0);
  EXPECT_EQ(refuse(bmp_fixtures::make_bmp(small)),
            DecodeError::invalid("a 100 × 100 canvas is larger than its 1000 bytes of pixel data can hold "
                                 "(30000 needed)", ImageKind::Bmp));
  // A 3000 x 2000 run-length canvas whose runs fill 8 pixels.
  bmp_fixtures::BmpSpec blank = bmp_fixtures::rle8_picture();
  blank.width = 3000;
  blank.height = 2000;
  EXPECT_EQ(refuse(bmp_fixtures::make_bmp(blank)),
            DecodeError::invalid("a 3000 × 2000 canvas is mostly blank (its pixel data covers at most 8 "
                                 "pixels), and such pictures are limited to 4000000 pixels", ImageKind::Bmp));
  // At 4,000,000 pixels the same file passes the guard.
  blank.height = 1333;
  EXPECT_TRUE(check_plausible_size(ImageKind::Bmp, bmp_fixtures::make_bmp(blank), 3000, 1333));
  // The pixel limit comes first.
  DecodeOptions tight;
  tight.max_pixels = 11;
  EXPECT_EQ(decode_kind(bmp_fixtures::make_bmp(bmp_fixtures::rle8_picture()), ImageKind::Bmp, tight).error(),
            DecodeError::too_large(4, 3, ImageKind::Bmp));
}

TEST(GifKind, FirstFrameOfAnAnimation) {
  gif_fixtures::GifSpec spec = gif_fixtures::three_frames();
  const Buffer file = gif_fixtures::make_gif(spec);
  ASSERT_EQ(sniff_format(file), ImageKind::Gif);
  auto r = decode(file, DecodeOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->format, ImageKind::Gif);
  EXPECT_TRUE(r->has_alpha);
  EXPECT_EQ(r->width, 4u);
  const auto srgb = r->to_srgb8();
  using P = std::array<std::uint8_t, 4>;
  EXPECT_EQ(at(srgb, 2, 1), (P{255, 0, 0, 255}));
  EXPECT_EQ(at(srgb, 2, 3)[3], 0);  // the bottom half is not drawn until the second frame
  EXPECT_FALSE(r->icc);
}

// A GIF89a with a w x h screen and a fw x fh first frame whose data is `data_len` bytes of
// sub-blocks (a clear code, then zeros), padded to `file_len`.
Buffer declared(std::uint16_t w, std::uint16_t h, std::uint16_t fw, std::uint16_t fh, std::size_t data_len,
                std::size_t file_len) {
  Buffer b{'G', 'I', 'F', '8', '9', 'a', std::uint8_t(w), std::uint8_t(w >> 8), std::uint8_t(h), std::uint8_t(h >> 8),
           0x80, 0, 0, 0, 0, 0, 255, 255, 255,
           0x2C, 0, 0, 0, 0, std::uint8_t(fw), std::uint8_t(fw >> 8), std::uint8_t(fh), std::uint8_t(fh >> 8), 0, 2};
  std::size_t left = data_len;
  bool first = true;
  while (left != 0) {
    const std::size_t n = std::min<std::size_t>(left, 255);
    b.push_back(std::uint8_t(n));
    for (std::size_t i = 0; i < n; ++i) b.push_back(first && i == 0 ? 0x04 : 0);
    first = false;
    left -= n;
  }
  b.push_back(0);
  b.push_back(0x3B);
  if (b.size() < file_len) b.resize(file_len, 0);
  return b;
}

TEST(GifKind, PlausibilityGuards) {
  const auto refuse = [](const Buffer& b) { return decode_kind(b, ImageKind::Gif, DecodeOptions{}).error(); };
  EXPECT_EQ(refuse(declared(4000, 4000, 4000, 4000, 100, 0)),
            DecodeError::invalid("a 4000 × 4000 frame is far larger than its 100 bytes of pixel data can hold",
                                 ImageKind::Gif));
  EXPECT_TRUE(check_plausible_size(ImageKind::Gif, declared(1000, 1000, 4000, 4000, 5859, 0), 1000, 1000));
  // A 10 KB file: a 10 x 10 first frame on a 5000 x 5000 screen is mostly blank; on 2000 x 2000 not.
  EXPECT_EQ(check_plausible_size(ImageKind::Gif, declared(5000, 5000, 10, 10, 200, 10000), 5000, 5000).error(),
            DecodeError::invalid("a 5000 × 5000 canvas is mostly blank (its pixel data covers at most 100 pixels), "
                                 "and such pictures are limited to 4000000 pixels", ImageKind::Gif));
  EXPECT_TRUE(check_plausible_size(ImageKind::Gif, declared(2000, 2000, 10, 10, 200, 10000), 2000, 2000));
  EXPECT_EQ(refuse(declared(0, 5, 1, 1, 2, 0)), DecodeError::invalid("zero dimension", ImageKind::Gif));
  Buffer no_image{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0x3B};
  EXPECT_EQ(refuse(no_image), DecodeError::invalid("no readable first frame", ImageKind::Gif));
  EXPECT_EQ(refuse(Buffer{'G', 'I', 'F', '8', '9', 'a', 1, 0}), DecodeError::invalid("invalid GIF header", ImageKind::Gif));
  // A reader refusal keeps the reader's text behind the GIF prefix.
  DecodeOptions tight;
  tight.max_pixels = 3;
  EXPECT_EQ(decode_kind(declared(1, 1, 2, 2, 2, 0), ImageKind::Gif, tight).error(),
            DecodeError::too_large(2, 2, ImageKind::Gif));
  Buffer broken = declared(2, 2, 2, 2, 2, 0);
  broken[29] = 12;  // LZW code size
  const auto e = refuse(broken);
  ASSERT_TRUE(std::holds_alternative<DecodeError::Invalid>(e.value));
  EXPECT_EQ(std::get<DecodeError::Invalid>(e.value).message.rfind("GIF: ", 0), 0u) << e.text();
}

TEST(WebPKind, StillPicture) {
  Buffer rgb(6 * 4 * 3);
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = std::uint8_t(i * 5);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), 6, 4, 18, &out);
  const Buffer file(out, out + size);
  WebPFree(out);
  auto r = decode(file, DecodeOptions{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->format, ImageKind::WebP);
  EXPECT_FALSE(r->has_alpha);
  const auto srgb = r->to_srgb8();
  EXPECT_EQ(at(srgb, 1, 0), (std::array<std::uint8_t, 4>{15, 20, 25, 255}));
  Buffer cut = file;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(decode(cut, DecodeOptions{}));
}

}  // namespace
