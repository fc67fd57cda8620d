/*
 * Reads GIF data in two ways: a byte walk that finds frames, loop count and trailer without
 * decoding, and a giflib decoder that composites frames onto an RGBA canvas. read_gif_frames walks
 * first, checks the limits against what the walk found, then hands the walk's list of spent
 * graphic controls to the reader that feeds giflib. The reader blanks those bytes, so both ways
 * agree on which image a control belongs to. Two further helpers measure the first frame's
 * compressed data and the pixels it would decode to, without giflib.
 */
#include "tovira/gif/frames.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <gif_lib.h>

#include "base/saturate.h"

namespace tovira_gif {
namespace {

// Doubles as the value for no frame limit, which read_gif_frames must not increment.
constexpr std::uint64_t kSat = std::numeric_limits<std::uint64_t>::max();
// What the decoder may buffer of extension payloads (the colour profile) before the first image.
constexpr std::uint64_t kBufferLimit = 50000000;

using base::sat_mul;
using base::sat_add;

// Little-endian, without a bounds check of its own: callers make sure at + 1 is inside the data.
// The bytes 0x2C 0x01 give 300.
std::uint16_t le16(Bytes b, std::uint64_t at) {
  return std::uint16_t(b[at] | (std::uint16_t(b[at + 1]) << 8));
}

bool signature_ok(Bytes b) {
  return b.size() >= 6 && (std::memcmp(b.data(), "GIF87a", 6) == 0 ||
                           std::memcmp(b.data(), "GIF89a", 6) == 0);
}

std::uint64_t table_size(std::uint8_t flags) {
  // Bit 7 says whether a colour table follows and the low three bits give its size: 0x87 means 3
  // << 8, or 768 bytes for 256 colours.
  return (flags & 0x80) != 0 ? 3ull << ((flags & 7) + 1) : 0;
}

// What one walk found. The masked offsets rise strictly because the walk only moves forward, and
// MaskedReader::read needs that order for its binary search.
struct Walk {
  Scan scan;
  std::vector<std::uint64_t> masked;  // packed-field offsets of consumed graphic controls
};

// Skips data sub-blocks from q; false when the file ends first.
bool skip_sub_blocks(Bytes b, std::uint64_t& q) {
  const std::uint64_t n = b.size();
  for (;;) {
    if (q >= n) return false;
    const std::uint8_t size = b[q];
    // Steps over the size byte and its payload, so on success q stands just past the zero-size
    // block. A payload that runs past the end is noticed on the next round.
    q += std::uint64_t(size) + 1;
    if (size == 0) return true;
  }
}

// Only a bad header gives none. Truncated data or an unknown block ends the walk, and whatever was
// found up to there is returned.
std::optional<Walk> walk(Bytes b, std::uint64_t frame_limit) {
  if (!signature_ok(b) || b.size() < 13) return std::nullopt;
  const std::uint64_t n = b.size();
  Walk w;
  Scan& s = w.scan;
  s.screen_width = le16(b, 6);
  s.screen_height = le16(b, 8);
  s.global_colour_table = (b[10] & 0x80) != 0;
  // The 6-byte signature and 7-byte screen descriptor come first, then the global colour table if
  // there is one.
  std::uint64_t p = 13 + table_size(b[10]);
  FrameEntry pending;
  bool gce_pending = false;
  std::uint64_t gce_offset = 0, remembered = 0;
  bool consumed = false;
  const auto clear = [&] {
    pending = FrameEntry{};
    gce_pending = false;
  };
  while (p < n) {
    const std::uint8_t c = b[p];
    if (c == 0x21) {
      if (p + 1 >= n) break;
      const std::uint8_t label = b[p + 1];
      if (label == 0xF9) {
        if (p + 2 >= n) break;
        if (b[p + 2] == 4) {
          if (p + 3 >= n || p + 6 >= n) break;
          const std::uint8_t packed = b[p + 3];
          pending.disposal = std::uint8_t((packed >> 2) & 7);
          pending.transparent = (packed & 1) != 0;
          pending.delay = le16(b, p + 4);
          pending.transparent_index = pending.transparent ? b[p + 6] : 0;
          gce_pending = true;
          // Points at the packed field, the first of the four bytes (packed field, two delay
          // bytes, transparent index) that the reader may have to blank.
          gce_offset = p + 3;
          // A new control replaces a spent one, so the old one can no longer reach the next image
          // and needs no masking.
          consumed = false;
        }
      } else if (label == 0xFF) {
        // Introducer, label, size byte and 11 name bytes make 14 bytes, which must be present
        // before the comparison.
        if (p + 14 <= n && b[p + 2] == 11 &&
            (std::memcmp(b.data() + p + 3, "NETSCAPE2.0", 11) == 0 ||
             std::memcmp(b.data() + p + 3, "ANIMEXTS1.0", 11) == 0)) {
          if (p + 16 <= n && b[p + 14] == 3 && b[p + 15] == 1) {
            if (p + 18 <= n) {
              s.loop_count_present = true;
              s.loop_count = le16(b, p + 16);
            } else {
              // A loop block cut off inside its count also discards the count of an earlier block.
              s.loop_count_present = false;
              s.loop_count = 0;
            }
          }
        }
      } else if (label == 0x01 && gce_pending) {
        // A plain text extension uses up the control before it. The decoder does not track this,
        // so the offset is kept in case an image follows without a control of its own.
        remembered = gce_offset;
        consumed = true;
      }
      std::uint64_t q = p + 2;
      if (!skip_sub_blocks(b, q)) break;
      p = q;
      if (label == 0x01) clear();
    } else if (c == 0x2C) {
      // Stops at a further image instead of at the limit itself, so trailing blocks after the last
      // allowed frame are still inspected.
      if (s.frames.size() >= frame_limit) break;
      if (p + 9 >= n) break;
      FrameEntry e = pending;
      e.descriptor_offset = p;
      e.left = le16(b, p + 1);
      e.top = le16(b, p + 3);
      e.width = le16(b, p + 5);
      e.height = le16(b, p + 7);
      e.local_colour_table = (b[p + 9] & 0x80) != 0;
      // Recorded before its data is skipped, so a frame with truncated data still counts.
      s.frames.push_back(e);
      if (consumed) w.masked.push_back(remembered);
      consumed = false;
      // The descriptor takes 10 bytes with its introducer. The eleventh is the LZW minimum code
      // size, which follows the local colour table.
      std::uint64_t q = p + 11 + table_size(b[p + 9]);
      clear();
      if (!skip_sub_blocks(b, q)) break;
      p = q;
    } else {
      // Any byte that starts neither an extension nor an image ends the walk, but only the trailer
      // counts as a proper end.
      if (c == 0x3B) s.trailer_seen = true;
      break;
    }
  }
  return w;
}

// ---- the decoder over giflib ----

int read_input(GifFileType* g, GifByteType* out, int len) {
  auto* r = static_cast<MaskedReader*>(g->UserData);
  if (len <= 0) return 0;
  // At the end of the data the count falls short of len, which is how giflib learns that nothing
  // is left.
  return int(r->read({out, std::size_t(len)}));
}

struct GifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    if (g != nullptr) DGifCloseFile(g, &err);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

struct Control {
  std::uint16_t delay = 0;
  std::uint8_t disposal = 0;
  bool transparent = false;
  std::uint8_t index = 0;
};

// The limit flag selects ErrorKind::Limit over ErrorKind::Decode when read_gif_frames fails before
// keeping a frame.
struct DecoderError {
  bool limit = false;
  std::string text;
};

std::string gif_text(int code) {
  const char* t = GifErrorString(code);
  return t != nullptr ? t : fmt::format("GIF decoder error {}", code);
}

Control parse_control(const GifByteType* ext) {
  Control c;
  // The extension starts with its length byte, so the fields begin at ext[1]. A null pointer or
  // another length leaves the defaults: no delay, no disposal, no transparency.
  if (ext != nullptr && ext[0] == 4) {
    c.disposal = std::uint8_t((ext[1] >> 2) & 7);
    c.transparent = (ext[1] & 1) != 0;
    c.delay = std::uint16_t(ext[2] | (ext[3] << 8));
    c.index = ext[4];
  }
  return c;
}

// Pulls records from giflib and keeps the canvas between frames. open stops at the first image,
// the caller must then size the canvas to width * height * 4 bytes, and only after that may next
// be called.
struct Decoder {
  // On the heap, so the address holds when the Decoder is moved out of open. Declared before gif,
  // so it is destroyed after the handle that reads from it.
  std::unique_ptr<MaskedReader> reader;  // giflib keeps its address
  GifHandle gif;
  std::optional<std::vector<std::uint8_t>> icc;
  Control pending;
  bool image_next = false;  // the record type of an image has been read
  bool done = false;
  std::vector<std::uint8_t> canvas;
  std::uint32_t width = 0, height = 0;

  // The remaining sub-blocks of the current extension, appended to `sink` when given.
  std::optional<DecoderError> drain_extension(std::vector<std::uint8_t>* sink) {
    std::uint64_t buffered = 0;
    for (;;) {
      GifByteType* block = nullptr;
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
        return DecoderError{false, gif_text(gif->Error)};
      if (block == nullptr) return std::nullopt;
      if (sink != nullptr) {
        // The first byte of a block is its length. Blocks without a sink are dropped one by one
        // and do not count towards the limit.
        buffered += block[0];
        if (buffered > kBufferLimit)
          return DecoderError{false, fmt::format("an extension is larger than the {} bytes the "
                                                 "decoder buffers", kBufferLimit)};
        sink->insert(sink->end(), block + 1, block + 1 + block[0]);
      }
    }
  }

  // Reads records up to the next image; false at the trailer. `before_first` collects the
  // colour profile.
  std::expected<bool, DecoderError> advance(bool before_first) {
    // open already reads the first image's record type. Without this flag the first next would ask
    // giflib for another record in the middle of that image.
    if (image_next) return true;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
        // Data that ends before any image gets the same message as a trailer that comes too early.
        if (before_first && gif->Error == D_GIF_ERR_READ_FAILED)
          return std::unexpected(DecoderError{false, "file does not contain any image data"});
        return std::unexpected(DecoderError{false, gif_text(gif->Error)});
      }
      if (type == TERMINATE_RECORD_TYPE) {
        if (before_first)
          return std::unexpected(DecoderError{false, "file does not contain any image data"});
        return false;
      }
      if (type == IMAGE_DESC_RECORD_TYPE) {
        image_next = true;
        return true;
      }
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR)
        return std::unexpected(DecoderError{false, gif_text(gif->Error)});
      std::vector<std::uint8_t> payload;
      std::vector<std::uint8_t>* sink = nullptr;
      if (code == GRAPHICS_EXT_FUNC_CODE) {
        // A later control before the same image replaces this one.
        pending = parse_control(ext);
      } else if (before_first && code == APPLICATION_EXT_FUNC_CODE && ext != nullptr &&
                 ext[0] == 11 && std::memcmp(ext + 1, "ICCRGBG1012", 11) == 0) {
        sink = &payload;
      }
      // A null ext means that the extension has no data blocks, so there is nothing to drain.
      if (ext != nullptr)
        if (auto e = drain_extension(sink)) return std::unexpected(*e);
      if (sink != nullptr) icc = std::move(payload);
    }
  }

  static std::expected<Decoder, DecoderError> open(MaskedReader reader) {
    Decoder d;
    d.reader = std::make_unique<MaskedReader>(std::move(reader));
    int err = 0;
    d.gif.reset(DGifOpen(d.reader.get(), read_input, &err));
    if (!d.gif) return std::unexpected(DecoderError{false, gif_text(err)});
    d.width = std::uint32_t(std::max(0, d.gif->SWidth));
    d.height = std::uint32_t(std::max(0, d.gif->SHeight));
    if (auto r = d.advance(true); !r) return std::unexpected(r.error());
    return d;
  }

  // Skips the code blocks of an image that has no pixels to read.
  std::optional<DecoderError> skip_image_data() {
    int size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif.get(), &size, &block) == GIF_ERROR)
      return DecoderError{false, gif_text(gif->Error)};
    // giflib returns a null block once the image's data has ended, which leaves the stream at the
    // next record.
    while (block != nullptr)
      if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR)
        return DecoderError{false, gif_text(gif->Error)};
    return std::nullopt;
  }

  // The next composited frame with its delay in milliseconds; nothing after the last one.
  std::expected<std::optional<Frame>, DecoderError> next(std::uint64_t allocation_limit) {
    if (done) return std::nullopt;
    auto more = advance(false);
    if (!more) return std::unexpected(more.error());
    if (!*more) {
      done = true;
      return std::nullopt;
    }
    image_next = false;
    const Control control = pending;
    // A control applies to one image, so the next image without one starts from the defaults.
    pending = Control{};
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR)
      return std::unexpected(DecoderError{false, gif_text(gif->Error)});
    const GifImageDesc& desc = gif->Image;
    const std::uint64_t fw = std::uint64_t(std::max(0, desc.Width));
    const std::uint64_t fh = std::uint64_t(std::max(0, desc.Height));
    // Counted at four bytes per pixel and saturating, before the index buffer is allocated from
    // the same dimensions.
    const std::uint64_t frame_bytes = sat_mul(sat_mul(fw, fh), 4);
    if (frame_bytes > allocation_limit)
      return std::unexpected(DecoderError{
          true, fmt::format("a {}x{} frame needs {} bytes, over the {} byte allocation limit", fw,
                            fh, frame_bytes, allocation_limit)});
    // The image's own colour table takes precedence over the global one, and both may be missing.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    std::vector<std::uint8_t> indices(std::size_t(fw * fh));
    if (fw == 0 || fh == 0) {
      if (auto e = skip_image_data()) return std::unexpected(*e);
    } else {
      // Interlaced rows arrive in four passes. For a height of 10 these are rows 0 and 8, then 4,
      // then 2 and 6, then 1, 3, 5, 7 and 9.
      static constexpr std::uint64_t kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      const int passes = desc.Interlace ? 4 : 1;
      for (int pass = 0; pass < passes; ++pass) {
        const std::uint64_t start = desc.Interlace ? kStart[pass] : 0;
        const std::uint64_t step = desc.Interlace ? kStep[pass] : 1;
        for (std::uint64_t y = start; y < fh; y += step)
          if (DGifGetLine(gif.get(), indices.data() + y * fw, int(fw)) == GIF_ERROR)
            return std::unexpected(DecoderError{false, gif_text(gif->Error)});
      }
    }
    const std::uint64_t left = std::uint64_t(std::max(0, desc.Left));
    const std::uint64_t top = std::uint64_t(std::max(0, desc.Top));
    // The frame is clipped to the canvas: at width 100, a 20-pixel frame at left 90 ends at 100. A
    // frame that starts beyond the edge has x_end below left and draws nothing.
    const std::uint64_t x_end = std::min<std::uint64_t>(width, left + fw);
    const std::uint64_t y_end = std::min<std::uint64_t>(height, top + fh);
    std::vector<std::uint8_t> before;
    // Disposal 3 brings back the canvas as it was before this frame, so the copy must be taken
    // before drawing.
    if (control.disposal == 3) before = canvas;
    for (std::uint64_t y = top; y < y_end; ++y) {
      for (std::uint64_t x = left; x < x_end; ++x) {
        const std::uint8_t i = indices[(y - top) * fw + (x - left)];
        if (control.transparent && i == control.index) continue;
        if (map == nullptr || i >= map->ColorCount) continue;  // no colour: the canvas shows
        std::uint8_t* px = canvas.data() + (y * width + x) * 4;
        px[0] = map->Colors[i].Red;
        px[1] = map->Colors[i].Green;
        px[2] = map->Colors[i].Blue;
        px[3] = 255;
      }
    }
    Frame f;
    // Copied before disposal, which only shapes the canvas that the next frame is drawn on.
    f.pixels = canvas;
    // The delay travels as the ratio (hundredths x 10) / 1 milliseconds.
    const std::uint64_t numerator = std::uint64_t(control.delay) * 10, denominator = 1;
    f.delay_ms = std::uint32_t(numerator / denominator);
    // Disposal 2 clears the frame's rectangle to transparent black; the screen's background colour
    // is not used.
    if (control.disposal == 2) {
      for (std::uint64_t y = top; y < y_end; ++y)
        if (x_end > left)
          std::fill_n(canvas.data() + (y * width + left) * 4, (x_end - left) * 4, 0);
    } else if (control.disposal == 3) {
      canvas = std::move(before);
    }
    return f;
  }
};

}  // namespace

std::size_t MaskedReader::read(std::span<std::uint8_t> out) {
  const std::uint64_t left = position < bytes.size() ? bytes.size() - position : 0;
  const std::size_t count = std::size_t(std::min<std::uint64_t>(out.size(), left));
  const std::uint64_t old = position;
  if (count != 0) std::memcpy(out.data(), bytes.data() + old, count);
  position += count;
  // Finds the first masked range that does not end before this read. It may have begun in an
  // earlier read.
  auto it = std::partition_point(masked.begin(), masked.end(),
                                 [&](std::uint64_t o) { return o + 4 <= old; });
  for (; it != masked.end() && *it < position; ++it)
    for (std::uint64_t k = std::max(*it, old); k < std::min(*it + 4, position); ++k)
      out[std::size_t(k - old)] = 0;
  return count;
}

std::optional<Scan> frame_offsets(Bytes bytes, std::uint64_t frame_limit) {
  auto w = walk(bytes, frame_limit);
  if (!w) return std::nullopt;
  return std::move(w->scan);
}

// Sums the payload of the first frame's sub-blocks, leaving out their size bytes and the LZW code
// size byte.
std::optional<std::uint64_t> first_frame_data_len(Bytes b) {
  const auto s = frame_offsets(b, 1);
  if (!s || s->frames.empty()) return std::nullopt;
  const std::uint64_t n = b.size(), d = s->frames[0].descriptor_offset;
  if (d + 9 >= n) return std::nullopt;
  std::uint64_t q = d + 11 + table_size(b[d + 9]);
  std::uint64_t total = 0;
  for (;;) {
    // Data that stops between blocks, with no terminator, gives none, whereas a block cut off in
    // its middle still counts, as below.
    if (q >= n) return std::nullopt;
    const std::uint64_t size = b[q];
    if (size == 0) return total;
    const std::uint64_t end = q + 1 + size;
    // For a block of 200 bytes with only 50 left in the data, this is 50.
    const std::uint64_t present = std::min(end, n) - (q + 1);
    if (total > kSat - present) return std::nullopt;
    total += present;
    if (end > n) return total;
    q = end;
  }
}

// Counts the pixels that the first frame's LZW data decodes to, at most width * height, without
// producing them. Malformed or truncated codes end the count at what was reached.
std::optional<std::uint64_t> first_frame_info(Bytes b) {
  const auto s = frame_offsets(b, 1);
  if (!s || s->frames.empty()) return std::nullopt;
  const std::uint64_t n = b.size(), d = s->frames[0].descriptor_offset;
  if (d + 9 >= n) return std::nullopt;
  const std::uint64_t at = d + 10 + table_size(b[d + 9]);
  if (at >= n) return std::nullopt;
  const unsigned m = b[at];
  if (m < 1 || m > 11) return std::nullopt;
  const std::uint64_t target = std::uint64_t(s->frames[0].width) * s->frames[0].height;
  // Holds how many pixels each code expands to. That suffices for counting, so the strings
  // themselves are not kept; the single-pixel codes start out right at 1.
  std::vector<std::uint16_t> length(4096, 1);
  const unsigned clear = 1u << m, end_code = clear + 1;
  unsigned next_free = clear + 2, code_size = m + 1;
  // Negative means no code since the last clear, so there is no string to extend yet.
  int previous = -1;
  std::uint64_t count = 0;
  std::uint64_t bits = 0;
  unsigned nbits = 0;
  std::uint64_t q = at + 1;
  for (;;) {
    if (q >= n || b[q] == 0) return count;
    const std::uint64_t size = b[q];
    const std::uint64_t stop = std::min(q + 1 + size, n);
    for (std::uint64_t i = q + 1; i < stop; ++i) {
      // Codes are packed from the lowest bit up and may span bytes and sub-blocks, so leftover
      // bits carry over.
      bits |= std::uint64_t(b[i]) << nbits;
      nbits += 8;
      while (nbits >= code_size) {
        const unsigned code = unsigned(bits & ((1u << code_size) - 1));
        bits >>= code_size;
        nbits -= code_size;
        if (code == clear) {
          code_size = m + 1;
          next_free = clear + 2;
          previous = -1;
          continue;
        }
        if (code == end_code) return count;
        std::uint32_t len = 0;
        if (previous < 0) {
          // The first code after a clear must be a single pixel, and it adds no table entry.
          if (code >= clear) return count;
          len = 1;
        } else {
          const std::uint32_t prev_len = length[std::size_t(previous)];
          std::uint32_t entry = 0;
          if (code < next_free) {
            len = length[code];
            entry = std::min<std::uint32_t>(prev_len + 1, 65535);
          } else if (code == next_free) {
            // The code names the entry being defined right now: the previous string plus its own
            // first pixel, hence one longer.
            len = std::min<std::uint32_t>(prev_len + 1, 65535);
            entry = len;
          } else {
            return count;
          }
          // Once all 4096 entries are taken, codes still decode but the table stays as it is until
          // a clear.
          if (next_free <= 4095) {
            length[next_free] = std::uint16_t(entry);
            ++next_free;
            // Codes widen when the next entry no longer fits. With m = 2 they start at 3 bits with
            // entry 6 free; the second and third codes fill 6 and 7, next_free becomes 8 and the
            // width 4.
            if (next_free == (1u << code_size) && code_size < 12) ++code_size;
          }
        }
        count = sat_add(count, len);
        previous = int(code);
        if (count >= target) return target;
      }
    }
    if (q + 1 + size > n) return count;
    q += 1 + size;
  }
}

std::expected<Frames, Error> read_gif_frames(Bytes bytes, const Limits& limits) {
  if (limits.frame_limit == 0) return std::unexpected(Error{ErrorKind::Limit, "the frame limit is zero"});
  // The same test that walk makes, so w holds a value below.
  if (!signature_ok(bytes) || bytes.size() < 13)
    return std::unexpected(Error{ErrorKind::Decode, "not a GIF"});
  // One frame more than allowed is looked for, so that a file with further frames can be told from
  // one that ends exactly at the limit.
  auto w = walk(bytes, limits.frame_limit == kSat ? kSat : limits.frame_limit + 1);
  const Scan& scan = w->scan;
  const std::uint64_t sw = scan.screen_width, sh = scan.screen_height;
  const std::uint64_t canvas = sw * sh * 4;
  if (canvas > limits.canvas_bytes)
    return std::unexpected(Error{ErrorKind::Limit, fmt::format("a {}x{} canvas is over {} bytes",
                                                               sw, sh, limits.canvas_bytes)});
  // Also the limit for each single frame, passed to next below.
  const std::uint64_t s = limits.decode_allocation ? *limits.decode_allocation
                                                   : sat_mul(limits.canvas_bytes, 2);
  if (canvas > s)
    return std::unexpected(Error{
        ErrorKind::Limit,
        fmt::format("a {}x{} canvas is over the {} byte decode-allocation limit", sw, sh, s)});
  std::uint64_t required = canvas;
  if (!scan.frames.empty()) {
    const FrameEntry& f = scan.frames[0];
    // With a frame present, the requirement is the larger of the canvas beyond its first 268435456
    // bytes and the first frame's own pixels, so a big canvas with a small frame can pass.
    required = std::max(canvas > 268435456 ? canvas - 268435456 : 0,
                        std::uint64_t(f.width) * f.height * 4);
  }
  // Bounds the picture by the size of the file before the canvas is allocated. A 100-byte file may
  // claim 2686976 bytes, so a first frame of 800x800 (2560000) passes and one of 1000x1000
  // (4000000) does not.
  const std::uint64_t capacity = sat_add(sat_mul(bytes.size(), 16384), 1048576);
  if (required > capacity)
    return std::unexpected(Error{ErrorKind::Limit,
                                 fmt::format("a {} byte file cannot hold a {}x{} picture",
                                             bytes.size(), sw, sh)});
  if (canvas > limits.retained_bytes)
    return std::unexpected(Error{
        ErrorKind::Limit, fmt::format("the first frame needs {} retained bytes but the limit is {}",
                                      canvas, limits.retained_bytes)});
  // Chosen from the walk, but used only if the loop below ends by reaching the frame limit.
  Note preset = note::None{};
  if (scan.frames.size() > limits.frame_limit) preset = note::FrameLimit{};
  else if (!scan.trailer_seen) preset = note::Message{"could not inspect the blocks after the kept frames"};

  auto decoder = Decoder::open(MaskedReader{bytes, 0, std::move(w->masked)});
  if (!decoder) return std::unexpected(Error{ErrorKind::Decode, decoder.error().text});
  Frames out;
  out.canvas_width = decoder->width;
  out.canvas_height = decoder->height;
  const std::uint64_t frame_bytes = std::uint64_t(decoder->width) * decoder->height * 4;
  // next draws into this buffer without checking its size, so it has to be allocated before the
  // first call.
  decoder->canvas.assign(std::size_t(frame_bytes), 0);
  out.note = note::None{};
  std::uint64_t pulled = 0;
  bool stopped = false;
  while (pulled < limits.frame_limit) {
    auto item = decoder->next(s);
    if (item && !*item) break;  // no more frames
    // Counts merged frames too, so the limit bounds the decoding work and not just the frames
    // kept.
    ++pulled;
    if (!item) {
      // An error costs the whole result only while no frame has been kept; later it becomes a note
      // beside the frames so far.
      if (out.frames.empty())
        return std::unexpected(Error{item.error().limit ? ErrorKind::Limit : ErrorKind::Decode,
                                     item.error().text});
      out.note = note::Message{item.error().text};
      stopped = true;
      break;
    }
    Frame& f = **item;
    if (limits.merge_identical && !out.frames.empty() && f.pixels == out.frames.back().pixels) {
      std::uint32_t& d = out.frames.back().delay_ms;
      // The merged delay is added in 64 bits and stops at the 32-bit maximum instead of wrapping.
      d = std::uint32_t(std::min<std::uint64_t>(std::uint64_t(d) + f.delay_ms, 4294967295u));
      continue;
    }
    if (out.frames.size() >= limits.frame_limit) {
      out.note = note::FrameLimit{};
      stopped = true;
      break;
    }
    std::uint64_t kept = 0;
    // Counts this frame along with those kept. With 40000-byte frames and a limit of 100000, two
    // are kept and the third, needing 120000, ends the loop.
    if (__builtin_mul_overflow(frame_bytes, out.frames.size() + 1, &kept) ||
        kept > limits.retained_bytes) {
      out.note = note::RetainedLimit{};
      stopped = true;
      break;
    }
    out.frames.push_back(std::move(f));
  }
  if (!stopped && pulled == limits.frame_limit) out.note = preset;
  if (out.frames.empty()) return std::unexpected(Error{ErrorKind::Decode, "no frame"});
  return out;
}

// Returns the colour profile gathered ahead of the first image and decodes no pixels. No masks are
// passed because graphic controls have no bearing on the profile. None when opening fails or there
// is no profile.
std::optional<std::vector<std::uint8_t>> read_first_frame(Bytes bytes) {
  auto decoder = Decoder::open(MaskedReader{bytes, 0, {}});
  if (!decoder) return std::nullopt;
  return std::move(decoder->icc);
}

}  // namespace tovira_gif
