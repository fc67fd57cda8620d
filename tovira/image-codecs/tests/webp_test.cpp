// WebP files made with libwebp's encoder and animation encoder, and container bytes written by
// hand for the size bound and the first-frame check.
#include <gtest/gtest.h>

#include <cstring>

#include <webp/encode.h>
#include <webp/mux.h>

#include "fixtures.h"
#include "tovira/image-codecs/codecs/webp.h"
#include "tovira/image-codecs/decode.h"
#include "tovira/image-codecs/probe.h"

namespace tovira_image_codecs {
namespace {

using fixtures::Buffer;

// A lossless animation of `frames` frames of w x h; frame i is filled with (40 i, 100, 200).
Buffer animation(int w, int h, int frames, bool alpha) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* enc = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  for (int i = 0; i < frames; ++i) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    pic.use_argb = 1;
    pic.width = w;
    pic.height = h;
    WebPPictureAlloc(&pic);
    for (int k = 0; k < w * h; ++k)
      pic.argb[k] = (std::uint32_t(alpha ? 128 : 255) << 24) | (std::uint32_t(40 * i) << 16) | (100u << 8) | 200u;
    WebPAnimEncoderAdd(enc, &pic, i * 100, &config);
    WebPPictureFree(&pic);
  }
  WebPAnimEncoderAdd(enc, nullptr, frames * 100, nullptr);
  WebPData data;
  WebPDataInit(&data);
  WebPAnimEncoderAssemble(enc, &data);
  Buffer out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(enc);
  return out;
}

// A still lossless RGBA picture with EXIF (orientation 6) and ICCP chunks added through the mux.
Buffer still_with_metadata(const Buffer& exif, const Buffer& icc) {
  const Buffer rgba = fixtures::gradient(3, 2, 4);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), 3, 2, 12, &out);
  WebPMux* mux = WebPMuxNew();
  const WebPData image{out, size};
  WebPMuxSetImage(mux, &image, 1);
  const WebPData e{exif.data(), exif.size()}, c{icc.data(), icc.size()};
  WebPMuxSetChunk(mux, "EXIF", &e, 1);
  WebPMuxSetChunk(mux, "ICCP", &c, 1);
  WebPData assembled;
  WebPMuxAssemble(mux, &assembled);
  Buffer file(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPFree(out);
  return file;
}

TEST(WebP, AnimationFirstFrameAndFrameCount) {
  for (bool alpha : {false, true}) {
    const Buffer file = animation(5, 3, 3, alpha);
    ASSERT_EQ(sniff_image_format(file), CodecFormat::WebP);
    auto r = decode_by_format(CodecFormat::WebP, file, fixtures::limits());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->width, 5u);
    EXPECT_EQ(r->height, 3u);
    // Without alpha the decoder's RGBA is repacked to RGB.
    EXPECT_EQ(r->layout, alpha ? ColorLayout::Rgba : ColorLayout::Rgb);
    const Buffer first = alpha ? Buffer{0, 100, 200, 128} : Buffer{0, 100, 200};
    EXPECT_TRUE(std::equal(first.begin(), first.end(), r->pixels.begin()));
    ASSERT_EQ(r->warnings.size(), 1u);
    const auto& w = std::get<warning::FramesSkipped>(r->warnings[0]);
    EXPECT_EQ(w.exact, 1u);
    EXPECT_EQ(w.count, 3u);
  }
}

TEST(WebP, StillWithMetadataAndProbe) {
  const Buffer icc{1, 2, 3, 4};
  const Buffer file = still_with_metadata(fixtures::exif_orientation(6), icc);
  auto r = decode_by_format(CodecFormat::WebP, file, fixtures::limits());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->layout, ColorLayout::Rgba);
  EXPECT_EQ(r->pixels, fixtures::gradient(3, 2, 4));
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_EQ(r->icc_profile, icc);
  EXPECT_EQ(r->metadata.exif, fixtures::exif_orientation(6));
  // Orientation 6 stands the 3 x 2 picture up.
  EXPECT_EQ(probe_image_size(file), (std::pair<std::uint32_t, std::uint32_t>{2, 3}));
}

Buffer le32(std::uint32_t v) { return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}; }

// RIFF/WEBP with an animated VP8X canvas of w x h, then `chunks`.
Buffer container(std::uint32_t w, std::uint32_t h, const Buffer& chunks) {
  Buffer vp8x{'V', 'P', '8', 'X', 10, 0, 0, 0, 0x12, 0, 0, 0,
              std::uint8_t(w - 1), std::uint8_t((w - 1) >> 8), std::uint8_t((w - 1) >> 16),
              std::uint8_t(h - 1), std::uint8_t((h - 1) >> 8), std::uint8_t((h - 1) >> 16)};
  Buffer anim{'A', 'N', 'I', 'M', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Buffer body{'W', 'E', 'B', 'P'};
  body.insert(body.end(), vp8x.begin(), vp8x.end());
  body.insert(body.end(), anim.begin(), anim.end());
  body.insert(body.end(), chunks.begin(), chunks.end());
  Buffer file{'R', 'I', 'F', 'F'};
  const Buffer size = le32(std::uint32_t(body.size()));
  file.insert(file.end(), size.begin(), size.end());
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

// An ANMF frame of w x h holding ALPH and a lossy key-frame header coded as cw x h.
Buffer frame(std::uint32_t w, std::uint32_t h, std::uint32_t cw) {
  Buffer alph{'A', 'L', 'P', 'H', 2, 0, 0, 0, 0, 0};
  Buffer vp8{'V', 'P', '8', ' ', 10, 0, 0, 0, 0x10, 0, 0, 0x9D, 0x01, 0x2A,
             std::uint8_t(cw), std::uint8_t(cw >> 8), std::uint8_t(h), std::uint8_t(h >> 8)};
  Buffer payload{0, 0, 0, 0, 0, 0,
                 std::uint8_t(w - 1), std::uint8_t((w - 1) >> 8), 0,
                 std::uint8_t(h - 1), std::uint8_t((h - 1) >> 8), 0, 100, 0, 0, 0};
  payload.insert(payload.end(), alph.begin(), alph.end());
  payload.insert(payload.end(), vp8.begin(), vp8.end());
  Buffer c{'A', 'N', 'M', 'F'};
  const Buffer size = le32(std::uint32_t(payload.size()));
  c.insert(c.end(), size.begin(), size.end());
  c.insert(c.end(), payload.begin(), payload.end());
  return c;
}

TEST(WebP, FirstFrameCheckAndBounds) {
  Buffer bad_first = frame(10, 8, 8);
  const Buffer good = frame(10, 8, 10);
  Buffer file = container(10, 8, [&] { Buffer b = bad_first; b.insert(b.end(), good.begin(), good.end()); return b; }());
  EXPECT_EQ(webp::first_frame_mismatch(file), (std::pair<bool, std::uint32_t>{true, 0}));
  auto r = decode_by_format(CodecFormat::WebP, file, fixtures::limits());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CodecError::malformed(CodecFormat::WebP,
                                             "an animation frame's picture is not the size its frame header gives"));
  // The same defect in the second frame is found but does not refuse the file.
  file = container(10, 8, [&] { Buffer b = good; b.insert(b.end(), bad_first.begin(), bad_first.end()); return b; }());
  EXPECT_EQ(webp::first_frame_mismatch(file), (std::pair<bool, std::uint32_t>{true, 1}));
  EXPECT_EQ(webp::first_frame_mismatch(container(10, 8, good)), (std::pair<bool, std::uint32_t>{false, 1}));

  // 1 KiB claiming 65535 x 65535 RGBA: a real animation on a patched canvas, padded by an
  // unknown chunk.
  Buffer huge = animation(5, 3, 2, true);
  ASSERT_EQ(std::memcmp(huge.data() + 12, "VP8X", 4), 0);
  huge[24] = huge[27] = 0xFE;  // width - 1 and height - 1 = 65534
  huge[25] = huge[28] = 0xFF;
  huge[26] = huge[29] = 0;
  ASSERT_LT(huge.size() + 8, 1024u);
  const std::uint32_t pad = std::uint32_t(1024 - huge.size() - 8);
  const Buffer head{'J', 'U', 'N', 'K', std::uint8_t(pad), std::uint8_t(pad >> 8), 0, 0};
  huge.insert(huge.end(), head.begin(), head.end());
  huge.resize(1024, 0);
  const Buffer riff = le32(1024 - 8);
  std::copy(riff.begin(), riff.end(), huge.begin() + 4);
  const DecodeLimits wide{1ull << 40, 1ull << 40, 65535, 65535, true};
  auto e = webp::open_decoder(huge, wide);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), CodecError::limit("a 1024 byte file cannot hold 17179344900 bytes of image data"));
  // Damaged data is the decoder's malformed error.
  Buffer cut = animation(5, 3, 2, false);
  cut.resize(20);
  r = decode_by_format(CodecFormat::WebP, cut, fixtures::limits());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Malformed);
  EXPECT_EQ(r.error().format, CodecFormat::WebP);
}

}  // namespace
}  // namespace tovira_image_codecs
