/*
 * Converts decoded TIFF rows to output samples and then adjusts the finished pixels.
 * unpack_samples or palette_lookup fills the destination row by row, and post_process needs every
 * channel of its pixels in place, as it combines colour with alpha. The YCbCr and Lab conversions
 * work in place on a buffer of interleaved pixels, while split_extra_channels separates
 * interleaved extra samples into planes. The functions keep no state between calls, and short
 * input or output ends the copying loops early instead of raising an error.
 */
#include "tovira/image-codecs/codecs/tiff/bands.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "base/parallel.h"

namespace tovira_image_codecs::tiff {

// Rebuilds the bit pattern of a 32-bit float. Every half value is exactly representable, so
// nothing is rounded.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t(h & 0x8000) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1F, man = h & 0x3FF;
  std::uint32_t bits;
  if (exp == 0) {
    if (man == 0) {
      bits = sign;
    } else {
      // A subnormal half is man times 2^-24, which is a normal float, so ldexp works out the new
      // exponent. 0x0001 becomes 2^-24.
      float v = std::ldexp(float(man), -24);
      std::memcpy(&bits, &v, 4);
      bits |= sign;
    }
  } else if (exp == 31) {
    // Infinity and NaN keep the all-ones exponent, and a NaN keeps its mantissa bits.
    bits = sign | 0x7F800000u | (man << 13);
  } else {
    // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 the exponent 15 becomes
    // 127, giving 1.0.
    bits = sign | ((exp + 112) << 23) | (man << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// Rounds to the nearest half, with ties going to the even mantissa. Values that are too large
// become infinity and tiny ones become zero, both keeping the sign.
std::uint16_t float_to_half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint16_t sign = std::uint16_t((x >> 16) & 0x8000);
  const std::uint32_t exp = (x >> 23) & 0xFF;
  std::uint32_t man = x & 0x7FFFFF;
  // Any NaN maps to one quiet NaN per sign; its payload is dropped.
  if (exp == 0xFF) return std::uint16_t(sign | 0x7C00 | (man ? 0x200 : 0));
  const int e = int(exp) - 127 + 15;
  if (e >= 31) return std::uint16_t(sign | 0x7C00);
  if (e <= 0) {
    // Below 2^-25 the value is less than half of the smallest subnormal, so it rounds to zero.
    if (e < -10) return sign;
    // The implicit leading one must be made explicit before shifting, because a subnormal half
    // does not have one.
    man |= 0x800000;
    const int shift = 14 - e;
    std::uint32_t half = man >> shift;
    const std::uint32_t rem = man & ((1u << shift) - 1), mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) ++half;
    return std::uint16_t(sign | half);
  }
  std::uint32_t half = (std::uint32_t(e) << 10) | (man >> 13);
  const std::uint32_t rem = man & 0x1FFF;
  // The increment may carry from the mantissa into the exponent, which is the correct result:
  // 65520 lies halfway above 0x7BFF (65504) and becomes 0x7C00, infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) ++half;
  return std::uint16_t(sign | half);
}

namespace {
// Goes through memcpy because sample positions in a byte buffer need not be aligned for T.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
}  // namespace

namespace bands {
namespace {

// Samples are packed from the high bit down. bits must divide 8 so that no sample straddles two
// bytes. With 2 bits, index 5 starts at bit 10: byte 1, shift 8 - 2 - 2 = 4. A position past the
// row reads as 0.
std::uint32_t packed_at(std::span<const std::uint8_t> row, std::uint64_t index, std::uint32_t bits) {
  const std::uint64_t bit = index * bits;
  const std::uint64_t byte = bit / 8;
  const std::uint8_t b = byte < row.size() ? row[byte] : 0;
  const unsigned shift = unsigned(8 - bits - bit % 8);
  return (b >> shift) & ((1u << bits) - 1);
}

}  // namespace

// Steps and offsets count samples, not bytes. Interleaved data uses the samples per pixel as
// src_step, and a separate plane uses 1. type must have the size that class c writes, because the
// destination check relies on it. Pixels not reached keep what dst already held.
void unpack_samples(SampleClass c, std::uint32_t bits, std::span<const std::uint8_t> row,
                    std::uint64_t src_step, std::uint64_t src_offset, std::span<std::uint8_t> dst,
                    SampleType type, std::uint64_t dst_step, std::uint64_t dst_channel,
                    std::uint64_t pixels) {
  assert(src_step != 0 && "step != 0");
  const std::uint64_t out_bytes = tovira_image_codecs::bytes(type);
  const std::uint64_t in_bytes = class_bytes(c);
  for (std::uint64_t n = 0; n < pixels; ++n) {
    const std::uint64_t s = src_offset + n * src_step;
    const std::uint64_t d = (dst_channel + n * dst_step) * out_bytes;
    if (d + out_bytes > dst.size()) return;
    std::uint8_t* out = dst.data() + d;
    if (c == SampleClass::Packed) {
      // Measured in bits, so a partly used last byte still counts as available input.
      if (s * bits >= row.size() * 8) return;
      const std::uint32_t max = (1u << bits) - 1;
      *out = std::uint8_t(packed_at(row, s, bits) * 255 / max);
      continue;
    }
    if ((s + 1) * in_bytes > row.size()) return;
    const std::uint8_t* in = row.data() + s * in_bytes;
    switch (c) {
      case SampleClass::U8: *out = *in; break;
      case SampleClass::U16: case SampleClass::F16: std::memcpy(out, in, 2); break;
      // Wide integers keep their top 16 bits: 0x12345678 becomes 0x1234.
      case SampleClass::U32: store<std::uint16_t>(out, std::uint16_t(load<std::uint32_t>(in) >> 16)); break;
      case SampleClass::U64: store<std::uint16_t>(out, std::uint16_t(load<std::uint64_t>(in) >> 48)); break;
      case SampleClass::F32: std::memcpy(out, in, 4); break;
      case SampleClass::F64: store<float>(out, float(load<double>(in))); break;
      default: break;
    }
  }
}

// Writes three samples per pixel. An index missing from a short row counts as 0, and an index
// beyond the map gives black, so damaged data still fills the row.
void palette_lookup(SampleClass c, std::uint32_t bits, std::span<const std::uint8_t> row,
                    const std::vector<RgbEntry>& map, std::span<std::uint8_t> dst, SampleType type,
                    std::uint64_t pixels) {
  const bool wide = type == SampleType::U16;
  const std::uint64_t px = wide ? 6 : 3;
  for (std::uint64_t n = 0; n < pixels && (n + 1) * px <= dst.size(); ++n) {
    std::uint64_t index = 0;
    if (c == SampleClass::Packed) index = packed_at(row, n, bits);
    else if (c == SampleClass::U8) index = n < row.size() ? row[n] : 0;
    else index = 2 * n + 1 < row.size() ? load<std::uint16_t>(row.data() + 2 * n) : 0;
    const RgbEntry e = index < map.size() ? map[index] : RgbEntry{0, 0, 0};
    std::uint8_t* out = dst.data() + n * px;
    if (wide) {
      store(out, e.r);
      store(out + 2, e.g);
      store(out + 4, e.b);
    } else {
      // Map entries are 16 bits wide; for 8-bit output the high byte is kept, so 65535 becomes
      // 255.
      out[0] = std::uint8_t(e.r >> 8);
      out[1] = std::uint8_t(e.g >> 8);
      out[2] = std::uint8_t(e.b >> 8);
    }
  }
}

void post_process(std::span<std::uint8_t> out, ColorLayout layout, SampleType type, bool invert,
                  bool unassociate) {
  if (!invert && !unassociate) return;
  const std::uint32_t ch = channels(layout);
  // Alpha, when present, is the last channel and is never itself divided. unassociate therefore
  // requires a layout with alpha.
  const std::uint32_t colour = has_alpha(layout) ? ch - 1 : ch;
  const std::uint32_t sb = tovira_image_codecs::bytes(type);
  const std::size_t px = std::size_t(ch) * sb;
  for (std::size_t at = 0; at + px <= out.size(); at += px) {
    std::uint8_t* p = out.data() + at;
    if (type == SampleType::U8 || type == SampleType::U16) {
      const std::uint32_t max = type == SampleType::U8 ? 255 : 65535;
      auto get = [&](std::uint32_t i) -> std::uint32_t {
        return type == SampleType::U8 ? p[i] : load<std::uint16_t>(p + 2 * i);
      };
      auto put = [&](std::uint32_t i, std::uint32_t v) {
        if (type == SampleType::U8) p[i] = std::uint8_t(v);
        else store<std::uint16_t>(p + 2 * i, std::uint16_t(v));
      };
      // Only channel 0 is inverted, which leaves the alpha of a grey-alpha pixel alone.
      if (invert) put(0, max - get(0));
      if (unassociate) {
        const std::uint64_t a = get(ch - 1);
        // Adding a / 2 rounds to nearest: value 64 with alpha 128 gives (64 * 255 + 64) / 128 =
        // 128. A colour larger than its alpha is held at max, and zero alpha gives zero colour
        // instead of a division by zero.
        for (std::uint32_t i = 0; i < colour; ++i)
          put(i, a == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>(max, (get(i) * std::uint64_t(max) + a / 2) / a)));
      }
    } else {
      const bool half = type == SampleType::F16;
      auto get = [&](std::uint32_t i) {
        return half ? half_to_float(load<std::uint16_t>(p + 2 * i)) : load<float>(p + 4 * i);
      };
      auto put = [&](std::uint32_t i, float v) {
        if (half) store<std::uint16_t>(p + 2 * i, float_to_half(v));
        else store<float>(p + 4 * i, v);
      };
      if (invert) put(0, 1.0f - get(0));
      if (unassociate) {
        const float a = get(ch - 1);
        // Pixels whose alpha is zero, negative or NaN keep their colour as stored.
        if (a > 0)
          for (std::uint32_t i = 0; i < colour; ++i) put(i, get(i) / a);
      }
    }
  }
}

// extra interleaves samples.size() values per pixel, and plane k takes every k-th one. With 2
// extras of 2 bytes, pixel 3 of plane 1 is read from byte (3 * 2 + 1) * 2 = 14.
CodecResult<std::vector<ExtraPlane>> split_extra_channels(
    std::span<const std::uint8_t> extra, std::uint32_t width, std::uint32_t height,
    const std::vector<std::uint64_t>& samples, SampleType type, std::uint64_t colour_samples,
    const std::vector<std::uint64_t>& extra_values) {
  const std::size_t sb = tovira_image_codecs::bytes(type);
  const std::size_t count = std::size_t(width) * height;
  const std::size_t k_n = samples.size();
  std::vector<ExtraPlane> planes;
  for (std::size_t k = 0; k < k_n; ++k) {
    ExtraPlane plane;
    try {
      plane.data.resize(count * sb);
    } catch (const std::bad_alloc&) {
      return fail(CodecError::limit(fmt::format("cannot allocate {} bytes for the image", count * sb)));
    }
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t from = (i * k_n + k) * sb;
      if (from + sb > extra.size()) break;
      std::memcpy(plane.data.data() + i * sb, extra.data() + from, sb);
    }
    // extra_values describes only the samples after the colour ones, hence the subtraction. A
    // missing value, or one above 2, is recorded as kind 0.
    const std::uint64_t index = samples[k] - colour_samples;
    const std::uint64_t v = index < extra_values.size() ? extra_values[index] : 0;
    plane.kind = v <= 2 ? std::uint16_t(v) : 0;
    planes.push_back(std::move(plane));
  }
  return planes;
}

void relabel_lab(std::span<std::uint8_t> buffer, std::uint32_t ch, SampleType type, bool cielab) {
  if (ch < 3) return;
  if (type == SampleType::U8) {
    if (!cielab) return;
    for (std::size_t at = 0; at + ch <= buffer.size(); at += ch) {
      // Flipping the top bit turns a signed byte into one offset by 128: -128 becomes 0 and 0
      // becomes 128. The first channel needs no change.
      buffer[at + 1] ^= 0x80;
      buffer[at + 2] ^= 0x80;
    }
  } else if (type == SampleType::U16) {
    for (std::size_t at = 0; at + 2 * ch <= buffer.size(); at += 2 * ch) {
      for (int k = 1; k <= 2; ++k) {
        std::uint8_t* p = buffer.data() + at + 2 * k;
        const std::uint16_t raw = load<std::uint16_t>(p);
        // CIELab stores signed values, while the other form is already offset by 32768. Both are
        // brought to a signed value before the common scaling.
        const double v = cielab ? double(std::int16_t(raw)) : double(raw) - 32768.0;
        // Rescales from 256 to 257 steps per unit and centres on 128 * 257 = 32896, so 0 maps to
        // 32896 and 256 to 33153. The top of the range would exceed 65535, hence the clamp.
        const double r = std::round(v * 257.0 / 256.0 + 32896.0);
        store<std::uint16_t>(p, std::uint16_t(std::clamp(r, 0.0, 65535.0)));
      }
    }
  }
}

}  // namespace bands

namespace ycbcr {

// Computes each term once per possible sample value, so converting a pixel takes only lookups and
// additions. The reference pairs for Y, Cb and Cr must each hold two different values and lg must
// be non-zero, since they are divisors.
YCbCrTables build_tables(const YCbCrParams& params, double max) {
  const auto& rb = params.reference;
  const double lr = params.coefficients[0], lg = params.coefficients[1], lb = params.coefficients[2];
  // The chroma amplitude: 127 for 8 bits and 32767 for 16 bits.
  const double half = (max + 1) / 2 - 1;
  YCbCrTables t;
  t.max = max;
  const std::size_t n = std::size_t(max) + 1;
  t.luma.resize(n);
  t.red_from_cr.resize(n);
  t.green_from_cr.resize(n);
  t.green_from_cb.resize(n);
  t.blue_from_cb.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = double(i);
    t.luma[i] = (x - rb[0]) * max / (rb[1] - rb[0]);
    // Centres and scales chroma. With the pair 128, 255 at 8 bits this is x - 128, so a Cr of 228
    // gives 100, and with lr = 0.299 red rises by 140.2.
    const double cb = (x - rb[2]) * half / (rb[3] - rb[2]);
    const double cr = (x - rb[4]) * half / (rb[5] - rb[4]);
    t.red_from_cr[i] = cr * (2 - 2 * lr);
    t.green_from_cr[i] = cr * ((2 - 2 * lr) * (-lr)) / lg;
    t.green_from_cb[i] = cb * (-lb * (2 - 2 * lb)) / lg;
    t.blue_from_cb[i] = cb * (2 - 2 * lb);
  }
  return t;
}

void ycbcr_to_rgb(const YCbCrParams& params, std::span<std::uint8_t> buffer, std::uint32_t ch,
                  SampleType type) {
  // Other sample types, and layouts with fewer than three channels, are left unchanged.
  if ((type != SampleType::U8 && type != SampleType::U16) || ch < 3) return;
  const bool wide = type == SampleType::U16;
  const YCbCrTables t = build_tables(params, wide ? 65535.0 : 255.0);
  const std::size_t px = std::size_t(ch) * (wide ? 2 : 1);
  const std::size_t pixels = buffer.size() / px;
  // Splits the work into blocks of 16384 pixels, the last one possibly shorter: 40000 pixels make
  // 3. Blocks do not overlap and the tables are only read, so no locking is needed.
  const std::size_t chunks = (pixels + 16383) / 16384;
  base::parallel::for_each(chunks, [&](std::size_t c) {
    const std::size_t end = std::min(pixels, (c + 1) * 16384);
    for (std::size_t i = c * 16384; i < end; ++i) {
      std::uint8_t* p = buffer.data() + i * px;
      std::uint32_t y, cb, cr;
      if (wide) {
        y = load<std::uint16_t>(p);
        cb = load<std::uint16_t>(p + 2);
        cr = load<std::uint16_t>(p + 4);
      } else {
        y = p[0];
        cb = p[1];
        cr = p[2];
      }
      const double r = t.red_from_cr[cr] + t.luma[y];
      const double g = t.green_from_cr[cr] + t.luma[y] + t.green_from_cb[cb];
      const double b = t.blue_from_cb[cb] + t.luma[y];
      // Sums can fall outside the range, so they are rounded and clamped before the narrowing
      // casts. A fourth channel is not touched.
      auto fix = [&](double v) { return std::uint32_t(std::clamp(std::round(v), 0.0, t.max)); };
      if (wide) {
        store<std::uint16_t>(p, std::uint16_t(fix(r)));
        store<std::uint16_t>(p + 2, std::uint16_t(fix(g)));
        store<std::uint16_t>(p + 4, std::uint16_t(fix(b)));
      } else {
        p[0] = std::uint8_t(fix(r));
        p[1] = std::uint8_t(fix(g));
        p[2] = std::uint8_t(fix(b));
      }
    }
  });
}

}  // namespace ycbcr
}  // namespace tovira_image_codecs::tiff
