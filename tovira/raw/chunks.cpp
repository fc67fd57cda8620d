/*
 * Decodes the strips and tiles of a raw TIFF into 16-bit or float samples and puts them at their
 * place in the image. A context from make_context carries the layout and limits; a chunk is first
 * checked against the file and the limits, then handed to the decoder for its compression.
 * decode_chunk returns the samples in a buffer of their own, for place_chunks to copy in parallel
 * bands. decode_chunk_into writes to the image directly, unpacking uncompressed and deflated rows
 * in place and copying the others after decoding. Chunks may reach beyond the image, so sizes are
 * kept both for the whole chunk and for its in-image part.
 */
#include "tovira/raw/chunks.h"

#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/parallel.h"
#include "tovira/raw/adler32.h"
#include "tovira/raw/jxl.h"
#include "tovira/raw/ljpeg.h"

namespace tovira_raw::tiffraw {
namespace {


// The bytes of a chunk that lie inside the file (and the buffer).
std::span<const std::uint8_t> chunk_bytes(const ChunkContext& cx, const ImageChunk& chunk) {
  // A chunk that claims more bytes than the file has is shortened, not refused: offset 1000 with
  // 500 bytes in a file of 1200 gives 200 bytes. Whether that is enough is left to the decoders.
  const std::uint64_t end = std::min({sat_add(chunk.offset, chunk.byte_count), cx.file_length,
                                      std::uint64_t(cx.bytes.size())});
  if (chunk.offset >= end) return {};
  return cx.bytes.subspan(std::size_t(chunk.offset), std::size_t(end - chunk.offset));
}

struct ChunkSizes {
  std::uint64_t samples;       // P
  std::uint32_t in_width;      // S
  std::uint32_t in_height;     // R
  std::uint64_t row_bytes;     // of a whole chunk row
  std::uint64_t span_bytes;    // what the in-image samples need
};

// Works out the sizes with saturating arithmetic, so that absurd dimensions give a huge number for
// the later limit checks to refuse instead of a small wrapped one.
ChunkSizes sizes_of(const ChunkContext& cx, const ImageChunk& c) {
  const ImageLayout& l = *cx.layout;
  ChunkSizes s{};
  s.samples = sat_mul(sat_mul(c.width, c.height), cx.samples_per_chunk_pixel);
  // The comparison comes first because l.width - c.x would wrap for a chunk that starts right of
  // the image.
  s.in_width = c.x < l.width ? std::min(c.width, l.width - c.x) : 0;
  s.in_height = c.y < l.height ? std::min(c.height, l.height - c.y) : 0;
  const std::uint64_t spp = cx.samples_per_chunk_pixel;
  s.row_bytes = unpack::row_bytes(sat_mul(c.width, spp), cx.bits, cx.packing, cx.floating);
  const std::uint64_t in_row =
      unpack::row_bytes(sat_mul(s.in_width, spp), cx.bits, cx.packing, cx.floating);
  // Full rows lie before the last in-image row, but of that row just the in-image part is needed.
  // With 512-byte rows, 10 in-image rows and 200 bytes inside the image, this is 9 * 512 + 200 =
  // 4808 bytes.
  s.span_bytes = s.in_height == 0 ? in_row : sat_add(sat_mul(s.row_bytes, s.in_height - 1), in_row);
  return s;
}

// The predictor is a parameter rather than read from the layout, because uncompressed chunks are
// unpacked with predictor 1 whatever the layout says.
RawResult<Samples> unpack(const ChunkContext& cx, const ImageChunk& c,
                          std::span<const std::uint8_t> data, std::uint16_t predictor) {
  return unpack::unpack_chunk(data, cx.big_endian, cx.packing, c.width, c.height,
                              cx.samples_per_chunk_pixel, cx.bits, cx.floating, predictor);
}

RawResult<Samples> decode_lossless_jpeg(const ChunkContext& cx, const ImageChunk& c,
                                        const ChunkSizes& s, std::span<const std::uint8_t> data) {
  // Lossless JPEG gives integers; placing them in a float image would leave it all zero.
  if (cx.floating)
    return std::unexpected(RawError::unsupported("lossless JPEG tiles of floating-point samples"));
  // A frame of up to twice the expected samples is accepted, and the surplus is cut off below; the
  // cap bounds the memory a wrong header can claim.
  auto image = decode_ljpeg_frame(data, sat_mul(2, s.samples));
  if (!image) return std::unexpected(std::move(image).error());
  Samples::U16& v = image->samples;
  const std::uint64_t n = v.size();
  const std::uint64_t row = std::uint64_t(c.width) * cx.samples_per_chunk_pixel;
  // The frame is judged by its sample count, not by its shape: a frame 128 wide with two
  // components fills a tile 256 wide with one sample per pixel.
  if (n >= s.samples) {
    v.resize(std::size_t(s.samples));
  } else if (n > 0 && row > 0 && n % row == 0 && n / row >= s.in_height) {
    // A shorter frame passes if it has whole rows and reaches the last in-image row; the missing
    // rows are padding and become zeros. In a 256 x 256 tile with 180 rows inside the image, 51200
    // samples are 200 rows and pass; with 220 rows inside they would not.
    v.resize(std::size_t(s.samples), 0);
  } else {
    return std::unexpected(RawError::corrupt(
        base::format("lossless JPEG tile has {} samples, expected {}", n, s.samples)));
  }
  return Samples{std::move(v)};
}

// The zlib stream's two-byte header (RFC 1950) as zlib itself checks it; the error text, or
// nothing for a sound header. A preset dictionary, which no chunk can supply, is refused.
std::optional<std::string> zlib_header_error(std::uint8_t cmf, std::uint8_t flg) {
  // The two bytes read as a big-endian number must be a multiple of 31: 78 9C (hex) is 30876 = 31
  // * 996.
  if ((cmf * 256u + flg) % 31 != 0) return "incorrect header check";
  if ((cmf & 0x0F) != 8) return "unknown compression method";
  if ((cmf >> 4) > 7) return "invalid window size";
  if (flg & 0x20) return "invalid stream";
  return std::nullopt;
}

// Inflates a zlib stream into the first `cap` bytes of `out` (cap <= 2^30), giving how many it
// wrote. The buffer is not cleared first: only the bytes written are ever read. A stream that
// stops early yields what it gave; the caller checks that against what the chunk needs. The
// deflate data are inflated raw and the Adler-32 sum that ends the stream is checked here, a
// register at a time, over the bytes written; a stream cut before its sum is not checked.
RawResult<std::size_t> inflate_capped(std::span<const std::uint8_t> data, std::uint8_t* out,
                                      std::uint64_t cap) {
  // Too short for a header, so nothing was inflated; inflate_chunk then refuses the chunk if its
  // samples need bytes.
  if (data.size() < 2) return 0;
  if (auto bad = zlib_header_error(data[0], data[1]))
    return std::unexpected(RawError::corrupt(base::format("deflate: {}", *bad)));
  z_stream z{};
  // Negative window bits select raw deflate data with a 32 KiB window, without header or checksum
  // handling by zlib. The header has been checked above, so reading starts at byte 2.
  if (inflateInit2(&z, -15) != Z_OK)
    return std::unexpected(RawError::corrupt("deflate: cannot start the decompressor"));
  // zlib counts input in 32-bit units: feed it in slices.
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  std::size_t in_pos = 2;
  z.next_out = out;
  // The cap of 2^30 makes this conversion lossless.
  z.avail_out = uInt(cap);
  std::optional<RawError> failed;
  bool ended = false;
  for (;;) {
    z.next_in = const_cast<Bytef*>(data.data() + in_pos);
    z.avail_in = uInt(std::min(data.size() - in_pos, kSlice));
    const uInt given = z.avail_in;
    // With the last slice of input in hand, Z_FINISH: a stream that ends within this call is
    // inflated straight into the output, without zlib keeping a copy of its window.
    const bool last = data.size() - in_pos <= kSlice;
    const int rc = inflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
    // Moves on by what zlib consumed, which can be less than it was given; the checksum is later
    // read from this position.
    in_pos += given - z.avail_in;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Z_BUF_ERROR means that no further progress is possible with the input and output at hand. It
    // is not a damaged stream, and the checks below decide what it means.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      failed = RawError::corrupt(base::format("deflate: {}", z.msg ? z.msg : "invalid stream"));
      break;
    }
    if (z.avail_out == 0) {
      // The output is full: the stream must end here without another byte.
      std::uint8_t extra = 0;
      // A full output does not tell whether the stream has ended, since its end marker may still
      // be unread. One spare byte of output lets zlib read on: if the byte gets filled, the stream
      // is too long.
      z.next_in = const_cast<Bytef*>(data.data() + in_pos);
      z.avail_in = uInt(std::min(data.size() - in_pos, kSlice));
      const uInt left = z.avail_in;
      z.next_out = &extra;
      z.avail_out = 1;
      const int end = inflate(&z, Z_NO_FLUSH);
      in_pos += left - z.avail_in;
      if (z.avail_out == 0)
        failed = RawError::corrupt(
            base::format("deflate: the stream holds more than the {} bytes expected", cap));
      else if (end == Z_STREAM_END)
        ended = true;
      else if (end != Z_OK && end != Z_BUF_ERROR)
        failed = RawError::corrupt(base::format("deflate: {}", z.msg ? z.msg : "invalid stream"));
      break;
    }
    // Without new input another round would change nothing, so the bytes written so far are the
    // result. Otherwise the loop goes on with the next slice.
    if (rc == Z_BUF_ERROR || in_pos == data.size()) break;  // a cut stream
  }
  // The spare byte is counted in total_out as well, so the count is held to the real buffer.
  const auto size = std::size_t(std::min<std::uint64_t>(z.total_out, cap));
  // Reached from each way out of the loop, which is why errors are stored in failed instead of
  // being returned at once.
  inflateEnd(&z);
  if (failed) return std::unexpected(std::move(*failed));
  // The sum is stored with its high byte first. Bytes after it are ignored.
  if (ended && data.size() - in_pos >= 4) {
    const std::uint8_t* t = data.data() + in_pos;
    const std::uint32_t want = std::uint32_t(t[0]) << 24 | std::uint32_t(t[1]) << 16 |
                               std::uint32_t(t[2]) << 8 | t[3];
    if (adler32({out, size}) != want)
      return std::unexpected(RawError::corrupt("deflate: incorrect data check"));
  }
  return size;
}

// The size checks of a deflated chunk and its inflated bytes (in the scratch's buffer), which
// must span the in-image samples.
RawResult<std::span<const std::uint8_t>> inflate_chunk(const ChunkContext& cx, const ImageChunk& c,
                                                       const ChunkSizes& s,
                                                       std::span<const std::uint8_t> data,
                                                       ChunkScratch& scratch) {
  const std::uint64_t expected = sat_mul(s.row_bytes, c.height);
  // Keeps the size within the 2^30 that inflate_capped accepts and rules out an empty buffer.
  if (expected == 0 || expected > (std::uint64_t{1} << 30))
    return std::unexpected(RawError::corrupt("bad TIFF chunk dimensions"));
  const std::uint64_t spp = cx.samples_per_chunk_pixel;
  const std::uint64_t inside = sat_mul(sat_mul(s.in_width, s.in_height), spp);
  // The whole chunk must be inflated even if little of it is visible, so the padding is bounded.
  // With one sample per pixel and 100 x 100 samples inside, 320000 + 4194304 are allowed; a 4096 x
  // 4096 chunk would be refused.
  if (s.samples > sat_add(sat_mul(32, inside), sat_mul(spp, std::uint64_t{1} << 22)))
    return std::unexpected(RawError::limit("deflated chunk is mostly padding outside the image"));
  // Deflate cannot expand data by much more than 1000 to 1, so a chunk needing over 2048 to 1
  // cannot be complete. Checking this first avoids a large allocation for a tiny input: 1 MiB
  // expected needs at least 512 bytes.
  if (sat_mul(data.size(), 2048) < expected)
    return std::unexpected(RawError::corrupt(base::format(
        "a deflated chunk of {} bytes is packed into only {} bytes", expected, data.size())));
  if (scratch.capacity < expected) {
    // The old buffer is freed before the new one is allocated, to keep the peak low. The capacity
    // is zero in between, so that it still matches the buffer if the allocation throws.
    scratch.inflated.reset();
    scratch.capacity = 0;
    scratch.inflated.reset(new std::uint8_t[std::size_t(expected)]);
    scratch.capacity = std::size_t(expected);
  }
  auto inflated = inflate_capped(data, scratch.inflated.get(), expected);
  if (!inflated) return std::unexpected(std::move(inflated).error());
  if (*inflated < s.span_bytes)
    return std::unexpected(RawError::corrupt(
        base::format("a deflated chunk holds {} bytes, fewer than the {} bytes its in-image "
                     "samples span",
                     *inflated, s.span_bytes)));
  // The span points into the scratch buffer and holds until the next chunk is inflated with the
  // same scratch.
  return std::span<const std::uint8_t>(scratch.inflated.get(), *inflated);
}

RawResult<Samples> decode_deflate(const ChunkContext& cx, const ImageChunk& c, const ChunkSizes& s,
                                  std::span<const std::uint8_t> data) {
  // The buffer lasts for this call alone, which is enough because unpack runs before it is freed.
  // decode_chunk_into reuses the caller's scratch instead.
  ChunkScratch scratch;
  auto inflated = inflate_chunk(cx, c, s, data, scratch);
  if (!inflated) return std::unexpected(std::move(inflated).error());
  return unpack(cx, c, *inflated, cx.layout->predictor);
}

// libjpeg reports fatal errors through a callback that must not return: it jumps back here.
struct JpegErrors {
  // Must stay the first member: libjpeg holds a pointer to it, and jpeg_fail casts that pointer
  // back to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Formats the message into the struct before jumping, as the library's state is torn down after
// the jump.
void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Drops libjpeg's warnings, which it would otherwise print to standard error.
void jpeg_quiet(j_common_ptr) {}

// Rounds up to a multiple of 32: 250 gives 256, 256 stays, 0 stays 0.
std::uint64_t ceil32(std::uint64_t v) { return (v + 31) / 32 * 32; }

// Everything that must survive a jump out of libjpeg lives on the heap behind one pointer that
// is set before the jump point and never changed.
struct JpegJob {
  // Destroyed if created is set, on the normal path and after a jump alike.
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  std::vector<std::uint8_t> pixels;
  std::optional<RawError> error;
  std::uint64_t width = 0, height = 0;
  bool created = false;
};

RawResult<Samples> decode_lossy_jpeg(const ChunkContext& cx, const ImageChunk& c,
                                     const ChunkSizes& s, std::span<const std::uint8_t> data) {
  const std::uint32_t spp = cx.samples_per_chunk_pixel;
  const bool grey = spp == 1;
  const std::uint64_t components = grey ? 1 : 3;
  const std::uint64_t padded_w = ceil32(c.width), padded_h = ceil32(c.height);
  // The output may hold no more than the padded tile or the configured limit, whichever is
  // smaller; both are raised to at least 1.
  std::uint64_t allowance = sat_mul(sat_mul(padded_w, padded_h), components);
  if (allowance == 0) allowance = 1;
  allowance = std::min(std::max<std::uint64_t>(cx.limits.max_jpeg_samples, 1), allowance);

  const auto job = std::make_unique<JpegJob>();
  // The pointer is not changed after setjmp, so its value is still defined after a longjmp; a
  // modified local variable's would not be.
  JpegJob* const j = job.get();
  // The error handler must be in place before the decompressor is created, because creating it can
  // already fail through the handler.
  j->cinfo.err = jpeg_std_error(&j->errors.mgr);
  j->errors.mgr.error_exit = jpeg_fail;
  j->errors.mgr.output_message = jpeg_quiet;
  // Zero on the direct call. When jpeg_fail jumps, control comes back here with 1 and goes to the
  // last else branch, which records the message.
  if (setjmp(j->errors.jump) == 0) {
    jpeg_create_decompress(&j->cinfo);
    j->created = true;
    jpeg_mem_src(&j->cinfo, data.data(), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&j->cinfo, TRUE) != JPEG_HEADER_OK) {
      j->error = RawError::corrupt("lossy JPEG tile without a header");
    } else if (spp != 1 && spp != 3) {
      // Component counts and dimensions are compared after the header has been read and before
      // decompression starts, so a mismatched tile costs no pixel memory.
      j->error = RawError::unsupported(base::format("lossy JPEG with {} samples per pixel", spp));
    } else if (std::uint32_t(j->cinfo.num_components) != spp) {
      j->error = RawError::corrupt(base::format("lossy JPEG has {} components, expected {}",
                                                j->cinfo.num_components, spp));
    } else {
      j->width = j->cinfo.image_width;
      j->height = j->cinfo.image_height;
      const std::uint64_t w = j->width, h = j->height;
      // A JPEG smaller than its tile is fine as long as it covers the part inside the image.
      if (w < s.in_width || h < s.in_height) {
        j->error = RawError::corrupt(
            base::format("a lossy JPEG of {} x {} does not cover the {} x {} of its tile inside "
                         "the image",
                         w, h, s.in_width, s.in_height));
      } else if (padded_w < w || padded_h < h) {
        // Encoders may pad to whole blocks, so a tile 250 wide may hold a JPEG up to 256 wide.
        j->error = RawError::corrupt(
            base::format("a lossy JPEG of {} x {} exceeds its {} x {} MCU-padded tile dimensions",
                         w, h, padded_w, padded_h));
      } else if (w == 0 || h == 0 || sat_mul(sat_mul(spp, w), h) > allowance) {
        j->error = RawError::corrupt(
            base::format("a lossy JPEG of {} × {} × {} would exceed the {} output samples allowed",
                         w, h, spp, allowance));
      } else {
        // Reading the header sets a default output colour space, so the choice has to be made
        // after it and before decompression starts.
        j->cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
        jpeg_start_decompress(&j->cinfo);
        const std::size_t stride = std::size_t(w) * spp;
        if (std::uint64_t(j->cinfo.output_width) != w ||
            std::uint32_t(j->cinfo.output_components) != spp) {
          j->error = RawError::corrupt("lossy JPEG tile: short output");
        } else {
          // The buffer belongs to the job on the heap, so a jump out of the read loop does not
          // leak it.
          j->pixels.assign(stride * std::size_t(h), 0);
          while (j->cinfo.output_scanline < j->cinfo.output_height) {
            JSAMPROW row = j->pixels.data() + std::size_t(j->cinfo.output_scanline) * stride;
            // Zero lines mean that the source has run dry. Leaving the loop avoids spinning, and
            // the row count check below reports the error.
            if (jpeg_read_scanlines(&j->cinfo, &row, 1) != 1) break;
          }
          if (j->cinfo.output_scanline < h) j->error = RawError::corrupt("lossy JPEG tile: short output");
          else jpeg_finish_decompress(&j->cinfo);
        }
      }
    }
  } else {
    j->error = RawError::corrupt(base::format("lossy JPEG tile: {}", j->errors.message));
  }
  // After a jump this still releases libjpeg's memory; it is skipped when creation itself failed.
  if (j->created) jpeg_destroy_decompress(&j->cinfo);
  if (j->error) return std::unexpected(std::move(*j->error));
  const std::uint64_t w = j->width, h = j->height;

  const std::size_t rows = std::size_t(std::min<std::uint64_t>(c.height, h));
  const std::size_t cols = std::size_t(std::min<std::uint64_t>(c.width, w));
  // Rows use the tile's width but just the rows the JPEG has, so the result can be shorter than
  // the tile. A 240 x 200 JPEG in a 256 x 256 tile gives 200 rows of 256, with the last 16 columns
  // zero.
  Samples out = Samples::zeros_u16(std::size_t(c.width) * rows * spp);
  std::uint16_t* dst = out.u16()->data();
  for (std::size_t r = 0; r < rows; ++r) {
    const std::uint8_t* src = j->pixels.data() + r * std::size_t(w) * spp;
    std::uint16_t* d = dst + r * std::size_t(c.width) * spp;
    // Source and destination have different strides, so columns beyond the tile's width are
    // dropped. The 8-bit values are widened without scaling.
    for (std::size_t i = 0; i < cols * spp; ++i) d[i] = src[i];
  }
  return out;
}

RawResult<Samples> decode_jpeg_xl(const ChunkContext& cx, const ImageChunk& c, const ChunkSizes& s,
                                  std::span<const std::uint8_t> data) {
  const std::uint32_t spp = cx.samples_per_chunk_pixel;
  const jxl::TileGeometry geometry{c.width, c.height, s.in_width, s.in_height, spp, cx.bits,
                                   cx.floating};
  auto tile = jxl::open_tile(data, geometry);
  if (!tile) return std::unexpected(std::move(tile).error());
  auto rendered = tile->render();
  if (!rendered) return std::unexpected(std::move(rendered).error());
  const std::uint32_t w = rendered->width, h = rendered->height, channels = rendered->channels;
  // A smaller rendering is accepted and its remainder stays zero. A larger one would write past
  // the tile's rows, and too few channels would leave samples undefined.
  if (w == 0 || h == 0 || w > c.width || h > c.height || channels < spp)
    return std::unexpected(RawError::corrupt(
        base::format("JPEG XL tile: rendered {}×{}×{}, expected {}×{}×{}", w, h, channels,
                     c.width, c.height, spp)));
  Samples out = Samples::zeros(cx.floating, std::size_t(c.width) * c.height * spp);
  const float scale = tile->scale();
  const jxl::JxlColourPlan& plan = tile->plan();
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t x = 0; x < w; ++x) {
      // The pixel is passed with its full channel count, which may exceed spp; the conversion
      // yields the spp samples stored here.
      const std::span<const float> pixel(rendered->values.data() + (r * w + x) * channels,
                                         channels);
      const auto v = jxl::convert_pixel(plan, pixel, spp);
      const std::size_t at = (r * c.width + x) * spp;
      for (std::size_t k = 0; k < spp; ++k) {
        if (auto* f = out.f32()) {
          (*f)[at + k] = v[k];
        } else {
          // Float images take the value as it is, integer ones are scaled, rounded and clamped.
          // With a scale of 4095, 0.5 becomes 2047.5 and is stored as 2048. NaN is turned into 0
          // explicitly because converting it to an integer is undefined.
          const float scaled = std::round(v[k] * scale);
          (*out.u16())[at + k] =
              std::isnan(scaled) ? 0 : std::uint16_t(std::clamp(scaled, 0.0f, 65535.0f));
        }
      }
    }
  }
  return out;
}

}  // namespace

std::uint32_t samples_per_chunk_pixel(const ImageLayout& layout) {
  // With separate planes a chunk holds one plane, so three samples per pixel count as 1 here;
  // interleaved they count as 3.
  return layout.planar_config == 2 && layout.samples_per_pixel > 1 ? 1 : layout.samples_per_pixel;
}

ChunkContext make_context(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                          const ImageLayout& layout, bool big_endian, unpack::Packing packing,
                          const RawDecodeLimits& limits) {
  ChunkContext cx;
  cx.bytes = bytes;
  cx.file_length = file_length;
  // The context keeps a pointer, so the layout must outlive it.
  cx.layout = &layout;
  cx.big_endian = big_endian;
  cx.packing = packing;
  cx.samples_per_chunk_pixel = samples_per_chunk_pixel(layout);
  // The first entry stands for the samples of a pixel together; an empty list counts as 1 bit.
  cx.bits = layout.bits_per_sample.empty() ? 1 : layout.bits_per_sample.front();
  cx.floating = layout.sample_format == 3;
  cx.limits = limits;
  return cx;
}

namespace {

// A chunk's sizes and bytes, once its offset lies in the file and its samples within the limits.
struct CheckedChunk {
  ChunkSizes sizes;
  std::span<const std::uint8_t> data;
};

// Runs ahead of the decoders, so that the sample limit is enforced before they allocate by the
// chunk's dimensions.
RawResult<CheckedChunk> checked_chunk(const ChunkContext& cx, const ImageChunk& chunk) {
  if (chunk.offset >= cx.file_length)
    return std::unexpected(RawError::corrupt("chunk offset past end of file"));
  const ChunkSizes s = sizes_of(cx, chunk);
  if (s.samples > std::min(cx.limits.max_samples, kMaxRawSamples))
    return std::unexpected(RawError::limit("chunk too large"));
  return CheckedChunk{s, chunk_bytes(cx, chunk)};
}

}  // namespace

RawResult<DecodedChunk> decode_chunk(const ChunkContext& cx, const ImageChunk& chunk) {
  auto checked = checked_chunk(cx, chunk);
  if (!checked) return std::unexpected(std::move(checked).error());
  const ChunkSizes s = checked->sizes;
  const std::span<const std::uint8_t> data = checked->data;
  // A placeholder, since the type needs a value; the cases below replace it or return.
  RawResult<Samples> samples = std::unexpected(RawError::not_recognised());
  switch (cx.layout->compression) {
    case 1:
      // Just the bytes up to the last in-image sample are required, so a chunk whose padding is
      // cut off at the end of the file still decodes.
      if (data.size() < s.span_bytes)
        return std::unexpected(RawError::corrupt(base::format(
            "an uncompressed chunk of {} samples has only {} bytes", s.samples, data.size())));
      samples = unpack(cx, chunk, data, 1);
      break;
    case 7:
      samples = decode_lossless_jpeg(cx, chunk, s, data);
      break;
    case 8:
    case 32946:
      samples = decode_deflate(cx, chunk, s, data);
      break;
    case 34892:
      samples = decode_lossy_jpeg(cx, chunk, s, data);
      break;
    case 52546:
      samples = decode_jpeg_xl(cx, chunk, s, data);
      break;
    default:
      return std::unexpected(
          RawError::unsupported(base::format("TIFF compression {}", cx.layout->compression)));
  }
  if (!samples) return std::unexpected(std::move(samples).error());
  return DecodedChunk{chunk, std::move(*samples)};
}

std::uint32_t stream_depth(std::span<const std::uint8_t> bytes, std::uint64_t file_length,
                           const ImageLayout& layout) {
  if (layout.compression != 7 && layout.compression != 52546) return 0;
  // The context serves chunk_bytes alone, which reads the file bytes and length, so byte order and
  // packing have no effect here.
  const ChunkContext cx = make_context(bytes, file_length, layout, false, unpack::Packing::MsbFirst, {});
  std::uint32_t depth = 0;
  for (const auto& c : layout.chunks(file_length)) {
    const std::span<const std::uint8_t> data = chunk_bytes(cx, c);
    if (layout.compression == 7) {
      // A chunk whose header cannot be read is passed over, and the largest depth wins: chunks of
      // 12 and 14 bits give 14. The result is 0 if no header was readable.
      if (const auto frame = ljpeg::frame_info(data)) depth = std::max<std::uint32_t>(depth, frame->precision);
    } else if (const auto bits = jxl::integer_bits(data)) {
      depth = std::max(depth, *bits);
    }
  }
  return depth;
}

std::vector<RawResult<DecodedChunk>> decode_chunk_group(const ChunkContext& cx,
                                                        std::span<const ImageChunk> chunks) {
  std::vector<RawResult<DecodedChunk>> results(chunks.size(),
                                               std::unexpected(RawError::not_recognised()));
  // The results are sized beforehand and task i writes slot i alone, so no lock is needed and the
  // order matches the chunks. A failed chunk leaves the others untouched.
  base::parallel::for_each(chunks.size(),
                           [&](std::size_t i) { results[i] = decode_chunk(cx, chunks[i]); });
  return results;
}

namespace {

// Copies rows [row_first, row_end) of the image that a decoded chunk covers (the copy rule of
// place_chunks); a chunk of the other sample type, or outside the image, copies nothing. With
// `zero_rest`, the in-image samples of the chunk that its decoded samples do not reach (all of
// them for the other sample type) are written as zeros, so that the chunk writes every sample
// of its part of the image.
template <class T>
void copy_chunk_rows(T* image, const DecodedChunk& d, std::uint32_t width,
                     std::uint32_t height, std::uint32_t spp, bool separate_planes,
                     std::size_t row_first, std::size_t row_end, bool zero_rest = false) {
  const auto* src = [&] {
    if constexpr (std::is_same_v<T, float>) return d.samples.f32();
    else return d.samples.u16();
  }();
  // A null source means the samples have the other type; with zero_rest the rows are still
  // visited, to clear them.
  if (!src && !zero_rest) return;
  const ImageChunk& c = d.chunk;
  if (c.x >= width || c.y >= height) return;
  if (separate_planes && c.plane >= spp) return;
  const std::size_t g = std::size_t(c.width) * (separate_planes ? 1 : spp);
  const std::size_t in_w = std::min(c.width, width - c.x);
  const std::size_t first = std::max<std::size_t>(row_first, c.y);
  // The chunk's rows are cut at the image's bottom and then at the band's end. A band that misses
  // the chunk gives end <= first, and the loop does not run.
  const std::size_t end =
      std::min<std::size_t>(std::size_t(c.y) + std::min(c.height, height - c.y), row_end);
  const std::size_t size = src ? src->size() : 0;
  for (std::size_t r = first; r < end; ++r) {
    const std::size_t start = (r - c.y) * g;
    // The start grows with the row, so once it passes the data no later row has any. With
    // zero_rest the loop goes on and fills zeros.
    if (start >= size && !zero_rest) break;
    // The samples left from this row on, which may end in mid-row; the minimum with it below stops
    // the copy there.
    const std::size_t m = start < size ? size - start : 0;
    const T* from = m ? src->data() + start : nullptr;
    if (!separate_planes) {
      const std::size_t n = std::min(in_w * spp, m);
      T* to = image + (r * width + c.x) * spp;
      std::copy_n(from, n, to);
      if (zero_rest) std::fill(to + n, to + in_w * spp, T{});
    } else {
      const std::size_t n = std::min(in_w, m);
      // A plane's samples lie spp apart. With width 100, spp 3 and plane 1, pixel (10, 2) is at
      // (200 + 10) * 3 + 1 = 631 and its right neighbour at 634.
      T* to = image + (r * width + c.x) * spp + c.plane;
      for (std::size_t k = 0; k < n; ++k) to[k * spp] = from[k];
      if (zero_rest)
        for (std::size_t k = n; k < in_w; ++k) to[k * spp] = T{};
    }
  }
}

template <class V>
void place_typed(V& image, std::size_t band_length,
                 std::span<const DecodedChunk> chunks, std::uint32_t width, std::uint32_t height,
                 std::uint32_t spp, bool separate_planes) {
  const std::size_t row_samples = std::size_t(width) * spp;
  // Guards the division below; the image must otherwise hold width * height * spp samples.
  if (row_samples == 0 || image.empty()) return;
  // A band has whole rows, at least one. With 6000 samples per row, a band length of 100000 gives
  // 16 rows, and a height of 4000 makes 250 bands.
  const std::size_t band_rows = std::max<std::size_t>(1, band_length / row_samples);
  const std::size_t bands = (std::size_t(height) + band_rows - 1) / band_rows;
  base::parallel::for_each(bands, [&](std::size_t band) {
    const std::size_t band_first = band * band_rows;
    const std::size_t band_end = std::min<std::size_t>(height, band_first + band_rows);
    // The bands share no rows, so two tasks do not write the same sample even if chunks overlap.
    // Within a band the chunks are taken in list order, so where they overlap the later one wins.
    for (const DecodedChunk& d : chunks)
      copy_chunk_rows(image.data(), d, width, height, spp, separate_planes, band_first, band_end);
  });
}

bool separate_planes_of(const ImageLayout& l) {
  return l.planar_config == 2 && l.samples_per_pixel > 1;
}

// Where the in-image samples of a chunk go in the image: its in-image rows, of each its in-image
// columns; nothing for a chunk outside the image or of a plane the image does not have.
unpack::RowDestination destination_of(const ChunkContext& cx, const ImageChunk& c,
                                      const ChunkSizes& s, ImageSamples image) {
  const ImageLayout& l = *cx.layout;
  const bool separate = separate_planes_of(l);
  // Returned unfilled for a chunk that has no place in the image.
  unpack::RowDestination to;
  if (s.in_width == 0 || s.in_height == 0 || (separate && c.plane >= l.samples_per_pixel))
    return to;
  const std::size_t spp = l.samples_per_pixel;
  const std::size_t at = (std::size_t(c.y) * l.width + c.x) * spp + (separate ? c.plane : 0);
  if (image.u16) to.u16 = image.u16 + at;
  if (image.f32) to.f32 = image.f32 + at;
  to.rows = s.in_height;
  // The samples of one in-image row of the chunk. For a separate plane that is one per pixel,
  // written sample_step apart to skip the other planes.
  to.samples = std::size_t(s.in_width) * cx.samples_per_chunk_pixel;
  to.row_stride = std::size_t(l.width) * spp;
  to.sample_step = separate ? spp : 1;
  return to;
}

}  // namespace

RawResult<void> decode_chunk_into(const ChunkContext& cx, const ImageChunk& chunk,
                                  ImageSamples image, ChunkScratch& scratch) {
  const std::uint16_t compression = cx.layout->compression;
  if (compression == 1 || compression == 8 || compression == 32946) {
    // Uncompressed and deflated rows are unpacked straight to their place in the image, the
    // inflated bytes still in cache: no buffer of the chunk's samples, no copy afterwards.
    auto checked = checked_chunk(cx, chunk);
    if (!checked) return std::unexpected(std::move(checked).error());
    const ChunkSizes s = checked->sizes;
    const std::span<const std::uint8_t> data = checked->data;
    // Worked out after the checks, so it rests on sizes within the limits.
    const unpack::RowDestination to = destination_of(cx, chunk, s, image);
    auto into = [&](std::span<const std::uint8_t> bytes, std::uint16_t predictor) {
      return unpack::unpack_chunk_into(bytes, cx.big_endian, cx.packing, chunk.width,
                                       chunk.height, cx.samples_per_chunk_pixel, cx.bits,
                                       cx.floating, predictor, to);
    };
    if (compression == 1) {
      if (data.size() < s.span_bytes)
        return std::unexpected(RawError::corrupt(base::format(
            "an uncompressed chunk of {} samples has only {} bytes", s.samples, data.size())));
      return into(data, 1);
    }
    // The scratch is reused from chunk to chunk to save allocations, so calls running at the same
    // time each need their own.
    auto inflated = inflate_chunk(cx, chunk, s, data, scratch);
    if (!inflated) return std::unexpected(std::move(inflated).error());
    return into(*inflated, cx.layout->predictor);
  }
  // The other compressions produce a sample buffer of their own, which is then copied into the
  // image.
  auto decoded = decode_chunk(cx, chunk);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  place_decoded_chunk(cx, *decoded, image);
  return {};
}

// Zeros are written where the decoded samples fall short, so the in-image part of the chunk is
// filled completely and the image buffer need not be cleared first.
void place_decoded_chunk(const ChunkContext& cx, const DecodedChunk& d, ImageSamples image) {
  const ImageLayout& l = *cx.layout;
  const bool separate = separate_planes_of(l);
  if (image.u16)
    copy_chunk_rows(image.u16, d, l.width, l.height, l.samples_per_pixel, separate, 0, l.height,
                    true);
  else if (image.f32)
    copy_chunk_rows(image.f32, d, l.width, l.height, l.samples_per_pixel, separate, 0, l.height,
                    true);
}

void place_chunks(Samples& image, std::size_t band_length, std::span<const DecodedChunk> chunks,
                  std::uint32_t width, std::uint32_t height, std::uint32_t samples_per_pixel,
                  bool separate_planes) {
  // Unlike place_decoded_chunk, this leaves samples that a short chunk does not reach as they
  // were, so the image must already hold sensible values there. Chunks of the other sample type
  // are passed over.
  if (auto* u = image.u16())
    place_typed(*u, band_length, chunks, width, height, samples_per_pixel, separate_planes);
  else if (auto* f = image.f32())
    place_typed(*f, band_length, chunks, width, height, samples_per_pixel, separate_planes);
}

}  // namespace tovira_raw::tiffraw
