/*
 * Decodes a WebP file into an 8-bit RGB or RGBA image. open_decoder reads the features and applies
 * the size limits before decode allocates pixels; decode then takes either the animation decoder
 * or the one-shot still decoder, filling the same tightly packed buffer. Metadata chunks are
 * fetched last through a demuxer of their own, and failing to get them does not fail the image.
 * The layout, channel count and buffer size all follow from has_alpha and must stay in step.
 */
#include "tovira/image-codecs/codecs/webp.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>
#include <webp/decode.h>
#include <webp/demux.h>

namespace tovira_image_codecs::webp {
namespace {

constexpr std::uint64_t kSat = std::numeric_limits<std::uint64_t>::max();

// Does no bounds check: the caller must know that b[at] to b[at + 3] exist.
std::uint32_t le32(Bytes b, std::uint64_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) |
         (std::uint32_t(b[at + 2]) << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::uint32_t le24(Bytes b, std::uint64_t at) {
  return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16);
}

std::string status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "the decoder ran out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid decoding parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "the WebP data is truncated";
    default: return fmt::format("WebP decoder status {}", int(s));
  }
}

// Checks the form of each sequence and also the code point it yields. The bytes C0 80 are well
// formed as a pair but give code point 0, which needs one byte, so they are rejected as overlong.
// Surrogates and values above 0x10FFFF are refused too.
bool valid_utf8(const std::vector<std::uint8_t>& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

struct DemuxCloser {
  void operator()(WebPDemuxer* d) const { WebPDemuxDelete(d); }
};
struct AnimCloser {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// Copies the first chunk with this four-character code, since the iterator merely points at the
// demuxer's data. A missing chunk and one above size_limit both give nullopt, so the caller cannot
// tell them apart.
std::optional<std::vector<std::uint8_t>> chunk(WebPDemuxer* demux, const char* fourcc,
                                               std::uint64_t size_limit) {
  WebPChunkIterator it;
  if (!WebPDemuxGetChunk(demux, fourcc, 1, &it)) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  if (it.chunk.size <= size_limit)
    out = std::vector<std::uint8_t>(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
  WebPDemuxReleaseChunkIterator(&it);
  return out;
}

}  // namespace

CodecError map_decoder_error(const std::string& description) {
  return CodecError::malformed(CodecFormat::WebP, description);
}

CodecResult<std::pair<WebpDecoder, ColorLayout>> open_decoder(Bytes bytes, const DecodeLimits& limits) {
  WebPBitstreamFeatures f;
  const VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
  if (s != VP8_STATUS_OK) return fail(map_decoder_error(status_text(s)));
  WebpDecoder d;
  d.bytes = bytes;
  d.width = std::uint32_t(f.width);
  d.height = std::uint32_t(f.height);
  d.has_alpha = f.has_alpha != 0;
  d.animated = f.has_animation != 0;
  // The feature query tells that a file is animated but not how many frames it has, so the
  // container is demuxed for the count. Stills keep the default of 1.
  if (d.animated) {
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxCloser> demux(WebPDemux(&data));
    if (!demux) return fail(map_decoder_error("invalid WebP container"));
    d.frame_count = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
  }
  const std::uint64_t bpp = d.has_alpha ? 4 : 3;
  if (auto ok = limits.check_allocation(d.width, d.height, bpp); !ok) return fail(std::move(ok.error()));
  const std::uint64_t pixels = std::uint64_t(d.width) * d.height;
  // Saturates instead of wrapping, so a product too large for 64 bits is compared as a huge size
  // and not as a small one.
  const std::uint64_t needed = pixels > kSat / bpp ? kSat : pixels * bpp;
  if (auto ok = check_data_fits_file(needed, bytes.size(), 65536); !ok) return fail(std::move(ok.error()));
  // The allocation limit is used again in decode, for the animation decoder's canvases and for the
  // size of each metadata chunk.
  d.memory_limit = limits.max_alloc;
  return std::pair{d, d.has_alpha ? ColorLayout::Rgba : ColorLayout::Rgb};
}

// Walks the chunks after the 12-byte RIFF header and looks inside the ANMF ones. Just frames that
// begin with an ALPH chunk have their picture size compared; others are counted and passed over.
// An ANMF chunk whose length is odd, as stored or as cut off by the end of the file, is reported
// as a mismatch as well.
std::pair<bool, std::uint32_t> first_frame_mismatch(Bytes b) {
  const std::uint64_t n = b.size();
  if (n < 12) return {false, 0};
  std::uint64_t p = 12;
  std::uint32_t index = 0;
  const auto next_chunk = [&](std::uint64_t size) {
    // RIFF chunks are padded to even length: a size of 5 advances by 8 + 5 + 1 = 14. Clamping to n
    // ends the walk when a size runs past the file, and each step covers at least the 8-byte
    // header, so the loop terminates.
    const std::uint64_t step = 8 + size + (size & 1);
    p = step > n - p ? n : p + step;
  };
  while (true) {
    if (p > n || n - p < 8) return {false, index};
    const std::uint32_t size = le32(b, p + 4);
    if (std::memcmp(b.data() + p, "ANMF", 4) != 0) {
      next_chunk(size);
      continue;
    }
    const std::uint64_t remaining = n - p;
    const std::uint64_t length = std::min<std::uint64_t>(std::uint64_t(size) + 8, remaining);
    if (length % 2 == 1) return {remaining >= 8, index};
    // 32 bytes cover the chunk header (8), the frame header (16) and the header of the first inner
    // chunk (8), which are read below without further checks.
    if (length < 32) {
      ++index;
      next_chunk(size);
      continue;
    }
    // The frame header stores 24-bit width and height minus one, so 3F 01 00 means 320.
    const std::uint32_t fw = 1 + le24(b, p + 14), fh = 1 + le24(b, p + 17);
    if (std::memcmp(b.data() + p + 24, "ALPH", 4) == 0) {
      const std::uint64_t alph = le32(b, p + 28);
      const std::uint64_t sub = 32 + alph + (alph & 1);  // offset in the chunk
      // The chunk after ALPH needs a full header inside this frame. Testing sub <= length first
      // keeps the subtraction from wrapping.
      bool ok = sub <= length && length - sub >= 8;
      if (ok) {
        const std::uint64_t left = length - sub;
        const std::uint64_t sub_len = std::min<std::uint64_t>(std::uint64_t(le32(b, p + sub + 4)) + 8, left);
        // 18 bytes are the 8-byte chunk header and the 10-byte start of a VP8 key frame, the last
        // byte read below being b[q + 9].
        ok = sub_len >= 18;
        if (ok) {
          const std::uint64_t q = p + sub + 8;
          // A VP8 key frame has bit 0 of its first byte clear and the start code 9D 01 2A at
          // offset 3. Width and height follow in 14 bits each; the mask drops the two scaling bits
          // above them, so 40 01 reads as 320.
          ok = b[q + 3] == 0x9D && b[q + 4] == 0x01 && b[q + 5] == 0x2A && (b[q] & 1) == 0 &&
               (std::uint32_t(b[q + 6] | (b[q + 7] << 8)) & 0x3FFF) == fw &&
               (std::uint32_t(b[q + 8] | (b[q + 9] << 8)) & 0x3FFF) == fh;
        }
      }
      if (!ok) return {remaining >= 8, index};
    }
    ++index;
    next_chunk(size);
  }
}

CodecResult<CodecImage> decode(Bytes bytes, const DecodeLimits& limits) {
  auto opened = open_decoder(bytes, limits);
  if (!opened) return fail(std::move(opened.error()));
  const auto& [d, layout] = *opened;
  if (d.animated) {
    const auto [found, index] = first_frame_mismatch(bytes);
    // Later frames are never decoded here, so a mismatch in one of them does not matter.
    if (found && index == 0)
      return fail(CodecError::malformed(
          CodecFormat::WebP, "an animation frame's picture is not the size its frame header gives"));
  }
  const std::uint64_t ch = d.has_alpha ? 4 : 3;
  const std::uint64_t size = std::uint64_t(d.width) * d.height * ch;
  std::vector<std::uint8_t> buffer;
  try {
    // Fills the buffer to its full size up front, because the decoders write into it through raw
    // pointers.
    buffer.assign(std::size_t(size), 0);
  } catch (const std::bad_alloc&) {
    return fail(CodecError::limit(fmt::format("cannot allocate {} elements for the image", size)));
  }
  if (d.animated) {
    // The animation decoder holds the canvas and the previous one; that is what its memory
    // limit weighs.
    const std::uint64_t working = std::uint64_t(d.width) * d.height * 4 * 2;
    // For a 1920 x 1080 canvas the two RGBA copies come to 16,588,800 bytes.
    if (working > d.memory_limit)
      return fail(map_decoder_error(fmt::format(
          "the animation decoder needs {} bytes, over its memory limit of {}", working, d.memory_limit)));
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options)) return fail(map_decoder_error("the animation decoder cannot start"));
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPAnimDecoder, AnimCloser> anim(WebPAnimDecoderNew(&data, &options));
    if (!anim) return fail(map_decoder_error("invalid WebP animation"));
    // GetNext points this at a canvas owned by the animation decoder, so the pixels must be copied
    // out before anim is destroyed.
    std::uint8_t* frame = nullptr;
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(anim.get(), &frame, &timestamp))
      return fail(map_decoder_error("the first animation frame cannot be decoded"));
    const std::uint64_t pixels = std::uint64_t(d.width) * d.height;
    if (ch == 4) {
      std::memcpy(buffer.data(), frame, std::size_t(size));
    } else {
      // The canvas is RGBA whatever the file holds, so for an RGB image the fourth byte of each
      // pixel is dropped.
      for (std::uint64_t i = 0; i < pixels; ++i) std::memcpy(buffer.data() + i * 3, frame + i * 4, 3);
    }
  } else {
    const int stride = int(d.width * ch);
    const std::uint8_t* ok =
        ch == 4 ? WebPDecodeRGBAInto(bytes.data(), bytes.size(), buffer.data(), buffer.size(), stride)
                : WebPDecodeRGBInto(bytes.data(), bytes.size(), buffer.data(), buffer.size(), stride);
    // The decoding calls report failure just as null, so the features are read again in case they
    // give a more specific status.
    if (ok == nullptr) {
      WebPBitstreamFeatures f;
      const VP8StatusCode s = WebPGetFeatures(bytes.data(), bytes.size(), &f);
      return fail(map_decoder_error(s != VP8_STATUS_OK ? status_text(s) : "invalid WebP bitstream"));
    }
  }
  std::optional<std::vector<std::uint8_t>> icc, exif, xmp;
  {
    const WebPData data{bytes.data(), bytes.size()};
    std::unique_ptr<WebPDemuxer, DemuxCloser> demux(WebPDemux(&data));
    // If the container cannot be demuxed, the image is still returned, without metadata.
    if (demux) {
      icc = chunk(demux.get(), "ICCP", d.memory_limit);
      exif = chunk(demux.get(), "EXIF", d.memory_limit);
      xmp = chunk(demux.get(), "XMP ", d.memory_limit);
      // XMP that is not valid UTF-8 is dropped, while the ICC and EXIF bytes are passed on
      // unchecked.
      if (xmp && !valid_utf8(*xmp)) xmp.reset();
    }
  }
  auto image = CodecImage::create(d.width, d.height, layout, SampleType::U8, std::move(buffer));
  if (!image) return image;
  image->icc_profile = std::move(icc);
  image->metadata.exif = std::move(exif);
  image->metadata.xmp = std::move(xmp);
  if (d.animated && d.frame_count >= 2)
    image->warnings.push_back(warning::FramesSkipped{1, d.frame_count});
  return image;
}

}  // namespace tovira_image_codecs::webp
