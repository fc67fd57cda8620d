// Pixel decoding of the top-level image. pixel_data measures everything first (source stride,
// bytes needed, output size) so that once it passes no chunk can read outside the measured
// source; the chunks -- one output row, or one row of 4x4 blocks -- then run on the shared pool,
// each writing only its own rows. All arithmetic is unsigned integer arithmetic.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "base/parallel.h"
#include "tovira/dds/dds.h"

namespace tovira_dds {
namespace {

using Kind = Format::Kind;

std::unexpected<Error> malformed(std::string text) {
  return std::unexpected(Error{Error::Malformed{std::move(text)}});
}

// Defined by exclusion, so a kind added to the enum counts as block-compressed here until it is
// named.
bool is_block(Kind k) { return k != Kind::Masked && k != Kind::Uncompressed16; }

// Meaningful only once is_block has said yes: Masked and Uncompressed16 would also get 16.
std::uint64_t block_size(Kind k) { return k == Kind::Bc1 || k == Kind::Bc4 ? 8 : 16; }

// Turns a failed allocation into an error value instead of an exception. The division leaves no
// remainder, because pixel_data multiplied sizeof(T) into output_bytes as sample_bytes.
template <class T>
Result<std::vector<T>> allocate(std::uint64_t output_bytes) {
  try {
    return std::vector<T>(std::size_t(output_bytes / sizeof(T)));
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Both empty handlers fall through to here: bad_alloc when memory runs out, length_error when
  // the count exceeds what a vector can hold.
  return std::unexpected(Error{Error::AllocationFailed{output_bytes}});
}

// Assembles n bytes, lowest first, whatever the host byte order: {0x34, 0x12} with n = 2 gives
// 0x1234. n must not exceed 4, or the shift would reach the width of the 32-bit word.
std::uint32_t read_le(const std::uint8_t* p, std::uint64_t n) {
  std::uint32_t v = 0;
  for (std::uint64_t i = 0; i < n; ++i) v |= std::uint32_t(p[i]) << (8 * i);
  return v;
}

std::uint16_t read_u16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }

// The fields behind each output channel, in output order.
struct FieldOrder {
  std::array<const std::optional<ChannelField>*, 4> field{};
  std::uint32_t count = 0;
};

// The entries point into h.format, so the result must not outlive the header. For luminance the
// last two entries are null, which relies on color_layout() giving at most two channels there,
// since callers dereference the first `count` entries.
FieldOrder field_order(const Header& h) {
  const Format& f = h.format;
  FieldOrder o;
  if (f.luminance) {
    o.field = {&f.red, &f.alpha, nullptr, nullptr};
  } else {
    o.field = {&f.red, &f.green, &f.blue, &f.alpha};
  }
  o.count = channels(h.color_layout());
  return o;
}

// 8-bit fields on byte boundaries of a 4-byte RGBA pixel: the byte each output channel moves
// from, which turns the row into a copy or a shuffle.
std::optional<std::array<std::uint32_t, 4>> byte_positions(const Format& f) {
  // Luminance pixels have fewer output channels than the four-byte copy writes, so they stay on
  // the general loop.
  if (f.bytes_per_pixel != 4 || f.luminance) return std::nullopt;
  std::array<std::uint32_t, 4> at{};
  const std::optional<ChannelField>* fields[4] = {&f.red, &f.green, &f.blue, &f.alpha};
  for (int c = 0; c < 4; ++c) {
    // One absent, narrower or unaligned field rules out the shortcut for the whole format. Four
    // present fields also mean that alpha exists, so the output really has four channels.
    if (!*fields[c] || (*fields[c])->max != 255 || (*fields[c])->shift % 8 != 0)
      return std::nullopt;
    // A red mask of 0xff0000 has shift 16, so red is read from byte 2 of the pixel.
    at[c] = (*fields[c])->shift / 8;
  }
  return at;
}

// Decodes row r of the source into row r of the output. Source rows are row_stride apart and may
// carry padding; output rows are packed, so the two offsets are computed separately.
template <class T>
void masked_row(const Header& h, const PixelData& d, std::uint64_t r, T* out) {
  constexpr std::uint64_t kTop = std::numeric_limits<T>::max();
  const Format& f = h.format;
  const std::uint8_t* src = d.source.data() + r * d.row_stride;
  const FieldOrder order = field_order(h);
  T* row = out + r * std::uint64_t(h.width) * order.count;

  // The byte shortcuts hold only for 8-bit output; at 16 bits each byte still has to be scaled up.
  if constexpr (sizeof(T) == 1) {
    if (const auto at = byte_positions(f)) {
      if (*at == std::array<std::uint32_t, 4>{0, 1, 2, 3}) {
        std::memcpy(row, src, std::size_t(h.width) * 4);
        return;
      }
      for (std::uint32_t x = 0; x < h.width; ++x)
        for (int c = 0; c < 4; ++c) row[x * 4 + c] = src[x * 4 + (*at)[c]];
      return;
    }
  }

  for (std::uint32_t x = 0; x < h.width; ++x) {
    const std::uint32_t pixel = read_le(src + x * f.bytes_per_pixel, f.bytes_per_pixel);
    for (std::uint32_t c = 0; c < order.count; ++c) {
      const auto& field = *order.field[c];
      if (!field) {
        // An absent channel is written as 0, alpha included, and skipping the rest avoids reading
        // an empty optional.
        row[std::uint64_t(x) * order.count + c] = 0;
        continue;
      }
      const std::uint64_t m = field->max;
      const std::uint64_t v = (pixel >> field->shift) & field->max;
      // Rescales 0..m to 0..kTop, with m / 2 added so that the division rounds to nearest: a 5-bit
      // 16 becomes (16 * 255 + 15) / 31 = 132. The product needs 64 bits, as a field may be 32
      // bits wide and kTop 65535.
      row[std::uint64_t(x) * order.count + c] = T((v * kTop + m / 2) / m);
    }
  }
}

template <class T>
void uncompressed16_row(const Header& h, const PixelData& d, std::uint64_t r, T* out) {
  const std::uint64_t in_ch = h.format.channels;
  const std::uint64_t out_ch = channels(h.color_layout());
  const std::uint8_t* src = d.source.data() + r * d.row_stride;
  T* row = out + r * std::uint64_t(h.width) * out_ch;
  auto convert = [](std::uint16_t s) -> T {
    // 65535 is 255 * 257, so dividing by 257 maps the full range exactly, and adding 128 rounds to
    // nearest: 128 gives 0, 129 gives 1. The sum is taken in 32 bits because 65535 + 128 does not
    // fit in 16.
    if constexpr (sizeof(T) == 1) return T((std::uint32_t(s) + 128) / 257);
    else return s;
  };
  for (std::uint64_t x = 0; x < h.width; ++x) {
    for (std::uint64_t c = 0; c < in_ch; ++c)
      row[x * out_ch + c] = convert(read_u16(src + (x * in_ch + c) * 2));
    // Two-channel input is laid out as Rgb, so the third sample has no source and must be filled
    // here.
    if (in_ch == 2) row[x * out_ch + 2] = 0;
  }
}

// Decodes one block to four channels whatever the output layout. put_block then keeps the first
// `ch` of them, which is why BC4 puts its value in channel 0 and BC5 uses channels 0 and 1.
std::array<Rgba8, 16> block_pixels(Kind kind, const std::uint8_t* b) {
  std::array<Rgba8, 16> px{};
  switch (kind) {
    case Kind::Bc1: return decode_bc1_colour(b, true);
    case Kind::Bc2:
      // Alpha fills the first 8 bytes and colour the last 8. Passing false keeps the four-colour
      // palette whatever the endpoint order, so the colour half never brings in transparency of
      // its own.
      px = decode_bc1_colour(b + 8, false);
      // Two pixels share a byte, the even one in the low nibble. Multiplying by 17 maps 0..15
      // exactly onto 0..255.
      for (int i = 0; i < 16; ++i)
        px[i][3] = std::uint8_t(((b[i / 2] >> (4 * (i & 1))) & 15) * 17);
      return px;
    case Kind::Bc3: {
      px = decode_bc1_colour(b + 8, false);
      const auto alpha = decode_bc4_block(b);
      for (int i = 0; i < 16; ++i) px[i][3] = alpha[i];
      return px;
    }
    case Kind::Bc4: {
      const auto gray = decode_bc4_block(b);
      for (int i = 0; i < 16; ++i) px[i] = {gray[i], 0, 0, 255};
      return px;
    }
    case Kind::Bc5: {
      const auto red = decode_bc4_block(b), green = decode_bc4_block(b + 8);
      for (int i = 0; i < 16; ++i) px[i] = {red[i], green[i], 0, 255};
      return px;
    }
    default: return px;
  }
}

// Writes the pixels of one 4x4 block that lie inside the image; `pixel(i, c)` gives channel c of
// block pixel i.
template <class T, class Pixel>
void put_block(const Header& h, std::uint64_t bx, std::uint64_t by, std::uint32_t ch, T* out,
               Pixel&& pixel) {
  // Blocks on the right and bottom edges may overhang the image. With width 5, block 1 covers x =
  // 4 to 7 and writes only x = 4; without the breaks it would spill into the next row or past the
  // buffer.
  for (std::uint64_t py = 0; py < 4; ++py) {
    const std::uint64_t y = by * 4 + py;
    if (y >= h.height) break;
    for (std::uint64_t px = 0; px < 4; ++px) {
      const std::uint64_t x = bx * 4 + px;
      if (x >= h.width) break;
      T* dst = out + (y * h.width + x) * ch;
      for (std::uint32_t c = 0; c < ch; ++c) dst[c] = pixel(py * 4 + px, c);
    }
  }
}

void block_row_u8(const Header& h, const PixelData& d, std::uint64_t k, std::uint8_t* out) {
  const Kind kind = h.format.kind;
  const std::uint64_t bs = block_size(kind);
  const std::uint32_t ch = channels(h.color_layout());
  const std::uint64_t across = (std::uint64_t(h.width) + 3) / 4;
  const std::uint8_t* row = d.source.data() + k * d.row_stride;
  for (std::uint64_t bx = 0; bx < across; ++bx) {
    const auto px = block_pixels(kind, row + bx * bs);
    put_block(h, bx, k, ch, out, [&](std::uint64_t i, std::uint32_t c) { return px[i][c]; });
  }
}

// Handles BC4 and BC5 only: it reads the start of each block as a BC4 block, which would be wrong
// for BC1 to BC3. decode_u16 sends those through the 8-bit path before getting here.
void block_row_u16(const Header& h, const PixelData& d, std::uint64_t k, std::uint16_t* out) {
  const Kind kind = h.format.kind;
  const std::uint64_t bs = block_size(kind);
  const std::uint32_t ch = channels(h.color_layout());
  const std::uint64_t across = (std::uint64_t(h.width) + 3) / 4;
  const std::uint8_t* row = d.source.data() + k * d.row_stride;
  for (std::uint64_t bx = 0; bx < across; ++bx) {
    const std::uint8_t* b = row + bx * bs;
    const auto red = decode_bc4_block_u16(b);
    std::array<std::uint16_t, 16> green{};
    // BC4 blocks are 8 bytes long, so reading at b + 8 is valid for BC5 alone.
    if (kind == Kind::Bc5) green = decode_bc4_block_u16(b + 8);
    put_block(h, bx, k, ch, out, [&](std::uint64_t i, std::uint32_t c) -> std::uint16_t {
      return c == 0 ? red[i] : c == 1 ? green[i] : 0;
    });
  }
}

// Must agree with the row count in pixel_data: a larger value would send chunks past the measured
// source and output.
std::uint64_t chunk_count(const Header& h) {
  return is_block(h.format.kind) ? (std::uint64_t(h.height) + 3) / 4 : h.height;
}

}  // namespace

// The checks run from pitch and source overflow to output size, ceiling and finally file length. A
// texture that is both too large and truncated is therefore reported as over the limit.
Result<PixelData> pixel_data(const Header& h, std::uint32_t sample_bytes,
                             std::uint64_t max_alloc) {
  const Format& f = h.format;
  std::uint64_t stride = 0, rows = 0;
  if (is_block(f.kind)) {
    // Partial blocks are stored whole, hence the rounding up: a BC1 image 5 pixels wide has 2
    // blocks across and a stride of 16.
    stride = (std::uint64_t(h.width) + 3) / 4 * block_size(f.kind);
    rows = (std::uint64_t(h.height) + 3) / 4;
  } else {
    const std::uint64_t per_pixel =
        f.kind == Kind::Masked ? f.bytes_per_pixel : f.channels * 2;
    std::uint64_t row_bytes = 0;
    if (__builtin_mul_overflow(std::uint64_t(h.width), per_pixel, &row_bytes))
      return malformed("pixel data size overflow");
    stride = row_bytes;
    // Flag bit 0x8 makes the header word at offset 20 the row stride; without it rows are tightly
    // packed. Block formats never look at it.
    if (h.flags & 0x8) {
      auto pitch = read_u32(h.file, 20);
      if (!pitch) return std::unexpected(pitch.error());
      stride = *pitch;
    }
    // A pitch shorter than the pixels would let a row read beyond its stride, and the last one
    // beyond `needed`.
    if (stride < row_bytes)
      return malformed(
          fmt::format("row pitch {} is smaller than the {}-byte pixel row", stride, row_bytes));
    rows = h.height;
  }
  std::uint64_t needed = 0;
  // Counts the padding after the last row too, so a file that ends right after its last pixel is
  // refused if the pitch is wider.
  if (__builtin_mul_overflow(stride, rows, &needed)) return malformed("pixel data size overflow");
  std::uint64_t output = channels(h.color_layout());
  if (__builtin_mul_overflow(output, std::uint64_t(h.width), &output) ||
      __builtin_mul_overflow(output, std::uint64_t(sample_bytes), &output) ||
      __builtin_mul_overflow(output, std::uint64_t(h.height), &output))
    return malformed("pixel size overflow");
  if (output > max_alloc)
    return std::unexpected(Error{Error::LimitExceeded{output, max_alloc}});
  // The first comparison keeps the subtraction from wrapping, and subtracting avoids an overflow
  // that adding data_offset to needed could cause.
  if (h.file.size() < h.data_offset || h.file.size() - h.data_offset < needed)
    return malformed(fmt::format("truncated pixel data: {} bytes needed", needed));
  PixelData d;
  d.source = h.file.subspan(std::size_t(h.data_offset), std::size_t(needed));
  d.needed = needed;
  d.row_stride = stride;
  d.output_bytes = output;
  return d;
}

std::array<Rgba8, 16> decode_bc1_colour(const std::uint8_t* b, bool three_colour_allowed) {
  const std::uint32_t c0 = read_u16(b), c1 = read_u16(b + 2);
  auto expand = [](std::uint32_t c) -> Rgba8 {
    // Each 5- or 6-bit field is widened with rounding to nearest, so 31 and 63 both reach 255.
    return {std::uint8_t(((c >> 11) * 255 + 15) / 31),
            std::uint8_t((((c >> 5) & 63) * 255 + 31) / 63),
            std::uint8_t(((c & 31) * 255 + 15) / 31), 255};
  };
  std::array<Rgba8, 4> palette{expand(c0), expand(c1), Rgba8{}, Rgba8{}};
  const Rgba8& a = palette[0];
  const Rgba8& z = palette[1];
  // The mode depends on the order of the raw 16-bit colours, before expansion. Equal colours
  // select the three-colour palette.
  if (three_colour_allowed && c0 <= c1) {
    for (int c = 0; c < 3; ++c) palette[2][c] = std::uint8_t((a[c] + z[c] + 1) / 2);
    palette[2][3] = 255;
    palette[3] = {0, 0, 0, 0};
  } else {
    for (int c = 0; c < 3; ++c) {
      palette[2][c] = std::uint8_t((2 * a[c] + z[c] + 1) / 3);
      palette[3][c] = std::uint8_t((a[c] + 2 * z[c] + 1) / 3);
    }
    palette[2][3] = palette[3][3] = 255;
  }
  // Two bits per pixel, pixel 0 in the lowest: an index byte of 0xe4 gives pixels 0 to 3 the
  // entries 0, 1, 2 and 3.
  const std::uint32_t indices = read_le(b + 4, 4);
  std::array<Rgba8, 16> px{};
  for (int i = 0; i < 16; ++i) px[i] = palette[(indices >> (2 * i)) & 3];
  return px;
}

namespace {
// `scale` is 1 for bytes and 257 for 16-bit samples. Scaling the endpoints before interpolating
// keeps precision: two sevenths of the way down from 255 to 0 gives 46811 at 16 bits, where
// widening the byte 182 would give 46774.
template <class T>
std::array<T, 16> bc4(const std::uint8_t* b, std::uint32_t scale) {
  const std::uint32_t e0 = b[0] * scale, e1 = b[1] * scale;
  std::array<std::uint32_t, 8> p{e0, e1};
  // The stored bytes choose the mode: descending endpoints give six interpolated entries, equal or
  // ascending ones give four plus the constants 0 and full scale.
  if (b[0] > b[1]) {
    for (std::uint32_t i = 2; i < 8; ++i) p[i] = ((8 - i) * e0 + (i - 1) * e1 + 3) / 7;
  } else {
    for (std::uint32_t i = 2; i < 6; ++i) p[i] = ((6 - i) * e0 + (i - 1) * e1 + 2) / 5;
    p[6] = 0;
    p[7] = 255 * scale;
  }
  // Sixteen 3-bit indices take 48 bits, and some straddle two bytes, so the six bytes are joined
  // before indexing.
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t(b[2 + i]) << (8 * i);
  std::array<T, 16> out{};
  for (int i = 0; i < 16; ++i) out[i] = T(p[(bits >> (3 * i)) & 7]);
  return out;
}
}  // namespace

std::array<std::uint8_t, 16> decode_bc4_block(const std::uint8_t* b) {
  return bc4<std::uint8_t>(b, 1);
}

std::array<std::uint16_t, 16> decode_bc4_block_u16(const std::uint8_t* b) {
  return bc4<std::uint16_t>(b, 257);
}

// Measures, allocates, then fills. The chunks share `dst` and `data` by reference and need no
// lock, since chunk k writes only row k or the pixel rows of block row k.
Result<std::vector<std::uint8_t>> decode_u8(const Header& h, std::uint64_t max_alloc) {
  auto d = pixel_data(h, 1, max_alloc);
  if (!d) return std::unexpected(d.error());
  auto out = allocate<std::uint8_t>(d->output_bytes);
  if (!out) return out;
  std::uint8_t* dst = out->data();
  const PixelData& data = *d;
  base::parallel::for_each(std::size_t(chunk_count(h)), [&](std::size_t k) {
    switch (h.format.kind) {
      case Kind::Masked: masked_row(h, data, k, dst); break;
      case Kind::Uncompressed16: uncompressed16_row(h, data, k, dst); break;
      default: block_row_u8(h, data, k, dst); break;
    }
  });
  return out;
}

// Takes one of two routes: BC1 to BC3 are decoded to bytes and widened, while the other kinds are
// computed at 16 bits directly and keep precision that a byte would lose.
Result<std::vector<std::uint16_t>> decode_u16(const Header& h, std::uint64_t max_alloc) {
  auto d = pixel_data(h, 2, max_alloc);
  if (!d) return std::unexpected(d.error());
  const Kind kind = h.format.kind;
  if (kind == Kind::Bc1 || kind == Kind::Bc2 || kind == Kind::Bc3) {
    // The 16-bit size has passed max_alloc already, so the 8-bit pass runs unbounded.
    std::vector<std::uint16_t> out;
    {
      auto narrow = decode_u8(h, std::numeric_limits<std::uint64_t>::max());
      if (!narrow) return std::unexpected(narrow.error());
      auto wide = allocate<std::uint16_t>(d->output_bytes);
      if (!wide) return wide;
      // 257 maps 0..255 exactly onto 0..65535. Both buffers hold the same number of samples, as
      // they come from the same header.
      std::transform(narrow->begin(), narrow->end(), wide->begin(),
                     [](std::uint8_t v) { return std::uint16_t(v * 257); });
      out = std::move(*wide);
    }
    return out;
  }
  auto out = allocate<std::uint16_t>(d->output_bytes);
  if (!out) return out;
  std::uint16_t* dst = out->data();
  const PixelData& data = *d;
  base::parallel::for_each(std::size_t(chunk_count(h)), [&](std::size_t k) {
    switch (kind) {
      case Kind::Masked: masked_row(h, data, k, dst); break;
      case Kind::Uncompressed16: uncompressed16_row(h, data, k, dst); break;
      default: block_row_u16(h, data, k, dst); break;
    }
  });
  return out;
}

}  // namespace tovira_dds
