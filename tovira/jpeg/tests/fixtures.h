// Fixtures for the decoder tests: JPEG files from libjpeg-turbo's encoder (Huffman or arithmetic,
// sequential or progressive, any sampling, restart intervals) with libjpeg-turbo's own decode of
// them as the reference, and a small encoder of our own for what libjpeg-turbo cannot write here:
// 12-bit sequential frames and lossless (SOF3) frames.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace fixtures {

using Buffer = std::vector<std::uint8_t>;

// A smooth pattern with some fine texture, so that blocks hold AC energy at every frequency.
inline Buffer pattern(std::uint32_t w, std::uint32_t h, int ch) {
  Buffer b(std::size_t(w) * h * ch);
  // The generator starts from the same seed on every call, so two calls with the same size and
  // channel count return the same bytes.
  std::uint32_t seed = 12345;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        seed = seed * 1103515245u + 12345u;
        // With up to four channels the value stays between 128 - 70 - 8 = 50 and 128 + 70 + 45 +
        // 16 - 8 = 251, so the clamp below does not flatten the pattern. The clamp matters for
        // more channels, because converting an out-of-range double to a byte is undefined.
        const double v = 128 + 70 * std::sin(x / (5.0 + c)) * std::cos(y / 7.0) + c * 15.0 +
                         double((seed >> 16) % 17) - 8;
        b[(std::size_t(y) * w + x) * ch + c] = std::uint8_t(std::clamp(v, 0.0, 255.0));
      }
  return b;
}

// The default size is a multiple of neither 8 nor 16, so the right and bottom blocks are partly
// padding. The limit tests depend on it too: 45 x 37 = 1665 pixels.
struct Spec {
  std::uint32_t width = 45, height = 37;
  int components = 3;
  J_COLOR_SPACE in = JCS_RGB;
  int h0 = 1, v0 = 1;  // sampling of the first component; the others are 1x1
  bool progressive = false;
  bool arithmetic = false;
  unsigned restart = 0;  // restart interval in MCUs
  int quality = 90;
  bool adobe = false;
  // When set, it must hold width x height x components interleaved bytes, since encode indexes it
  // by row without checking its size.
  Buffer pixels;  // empty: the pattern
};

inline Buffer encode(const Spec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The error manager must be in place before jpeg_create_compress, which may already report
  // through it. The standard handler exits the process on a fatal error, so a failed encode never
  // returns.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer the library allocates the output itself and may move it as it grows, so out
  // and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.in;
  // The defaults are derived from in_color_space and input_components, and they overwrite
  // sampling, coding mode and restart interval, so the first two are set before this call and the
  // rest after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  c.comp_info[0].h_samp_factor = s.h0;
  c.comp_info[0].v_samp_factor = s.v0;
  for (int i = 1; i < c.num_components; ++i)
    c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  c.arith_code = s.arithmetic ? TRUE : FALSE;
  c.restart_interval = s.restart;
  c.write_Adobe_marker = s.adobe ? TRUE : FALSE;
  if (s.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  const Buffer px = s.pixels.empty() ? pattern(s.width, s.height, s.components) : s.pixels;
  while (c.next_scanline < c.image_height) {
    // JSAMPROW points to non-const samples although the compressor only reads them, hence the
    // cast.
    JSAMPROW row = const_cast<JSAMPROW>(px.data() +
                                        std::size_t(c.next_scanline) * s.width * s.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Buffer result(out, out + size);
  std::free(out);
  return result;
}

// libjpeg-turbo's decode with its defaults (RGB for YCbCr, CMYK as stored).
inline Buffer reference(const Buffer& file) {
  jpeg_decompress_struct d;
  jpeg_error_mgr err;
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  // The source manager keeps a pointer into file and makes no copy, so file must stay alive until
  // decompression is finished.
  jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
  jpeg_read_header(&d, TRUE);
  jpeg_start_decompress(&d);
  // output_width and output_components hold their final values once jpeg_start_decompress has run,
  // so the stride cannot be computed earlier.
  const std::size_t stride = std::size_t(d.output_width) * d.output_components;
  Buffer out(stride * d.output_height);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.data() + std::size_t(d.output_scanline) * stride;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// ---- our own small encoder

struct BitWriter {
  // Between calls acc holds the `bits` pending bits, 0 to 7 of them, with the newest lowest.
  Buffer out;
  std::uint32_t acc = 0;
  int bits = 0;
  // Writes the low n bits of value, highest first. With n = 0 it writes nothing, which is what a
  // zero difference of category 0 needs.
  void put(std::uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((value >> i) & 1);
      if (++bits == 8) {
        out.push_back(std::uint8_t(acc));
        // A data byte 0xFF is followed by 0x00, so that a reader does not take it for the start of
        // a marker.
        if (acc == 0xFF) out.push_back(0);
        acc = 0;
        bits = 0;
      }
    }
  }
  // Pads the last byte with 1 bits; the loop ends because put resets `bits` to 0 when the byte is
  // complete.
  void flush() {
    while (bits != 0) put(1, 1);
  }
};

inline void segment(Buffer& f, std::uint8_t marker, const Buffer& payload) {
  f.push_back(0xFF);
  f.push_back(marker);
  // The stored length counts its own two bytes but not the marker, so the payload may be at most
  // 65533 bytes.
  f.push_back(std::uint8_t((payload.size() + 2) >> 8));
  f.push_back(std::uint8_t(payload.size() + 2));
  f.insert(f.end(), payload.begin(), payload.end());
}

// The number of bits in the absolute value: 0 gives 0, -3 gives 2, 5 gives 3.
inline int category(int v) {
  int m = v < 0 ? -v : v, s = 0;
  while (m) {
    ++s;
    m >>= 1;
  }
  return s;
}

// Negative values are shifted up so that their top bit is 0: with s = 2, the values -3, -2, 2, 3
// become 0, 1, 2, 3.
inline std::uint32_t magnitude_bits(int v, int s) {
  return v >= 0 ? std::uint32_t(v) : std::uint32_t(v + (1 << s) - 1);
}

// Flat tables: DC categories 0..15 as 5-bit codes, and every AC symbol a 12-bit frame can need
// (EOB, ZRL, run 0..15 with size 1..14) as 8-bit codes; the code of a symbol is its index.
inline Buffer dc_table_payload(std::uint8_t id) {
  Buffer p{id};
  // Sixteen codes of one length are numbered upwards from 0, so category s has the code s and
  // 11111 stays unused.
  for (int len = 1; len <= 16; ++len) p.push_back(len == 5 ? 16 : 0);
  for (int s = 0; s < 16; ++s) p.push_back(std::uint8_t(s));
  return p;
}
inline std::vector<std::uint8_t> ac_symbols() {
  std::vector<std::uint8_t> v{0x00, 0xF0};
  // Gives 2 + 16 x 14 = 226 symbols, which fits both a one-byte count and the 8-bit code space
  // without reaching the all-ones code.
  for (int r = 0; r < 16; ++r)
    for (int s = 1; s <= 14; ++s) v.push_back(std::uint8_t(r << 4 | s));
  return v;
}
inline Buffer ac_table_payload(std::uint8_t id) {
  const auto syms = ac_symbols();
  Buffer p{std::uint8_t(0x10 | id)};
  for (int len = 1; len <= 16; ++len) p.push_back(len == 8 ? std::uint8_t(syms.size()) : 0);
  p.insert(p.end(), syms.begin(), syms.end());
  return p;
}

// A 12-bit (SOF1) greyscale frame, every quantisation value `q`.
inline Buffer encode12(std::uint32_t w, std::uint32_t h, const std::vector<std::uint16_t>& px,
                       int q) {
  Buffer f{0xFF, 0xD8};
  Buffer dqt{0x00};
  for (int k = 0; k < 64; ++k) dqt.push_back(std::uint8_t(q));
  segment(f, 0xDB, dqt);
  segment(f, 0xC1, {12, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8),
                    std::uint8_t(w), 1, 1, 0x11, 0});
  Buffer dht = dc_table_payload(0);
  const Buffer ac = ac_table_payload(0);
  dht.insert(dht.end(), ac.begin(), ac.end());
  segment(f, 0xC4, dht);
  segment(f, 0xDA, {1, 1, 0x00, 0, 63, 0});
  // Maps a zigzag position to its row-major index: position 2 is index 8, the first coefficient of
  // the second row.
  static const int zz[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
  const auto syms = ac_symbols();
  auto ac_code = [&](std::uint8_t sym) {
    for (std::size_t i = 0; i < syms.size(); ++i)
      if (syms[i] == sym) return std::uint32_t(i);
    std::abort();
  };
  BitWriter bw;
  int pred = 0;
  for (std::uint32_t by = 0; by < (h + 7) / 8; ++by)
    for (std::uint32_t bx = 0; bx < (w + 7) / 8; ++bx) {
      double s[64];
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          // Positions past the edge repeat the last column or row: with w = 21, column 23 reads
          // column 20.
          const std::uint32_t sx = std::min(bx * 8 + x, w - 1), sy = std::min(by * 8 + y, h - 1);
          s[y * 8 + x] = double(px[std::size_t(sy) * w + sx]) - 2048;
        }
      int coef[64];
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          double sum = 0;
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
              sum += s[y * 8 + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                     std::cos((2 * y + 1) * v * M_PI / 16);
          const double cu = u == 0 ? M_SQRT1_2 : 1, cv = v == 0 ? M_SQRT1_2 : 1;
          // With this scaling a flat block has a DC of 8 times its offset from 2048: samples of
          // 4095 and q = 1 give 8 x 2047 = 16376.
          coef[v * 8 + u] = int(std::lround(0.25 * cu * cv * sum / q));
        }
      const int diff = coef[0] - pred;
      pred = coef[0];
      const int dcs = category(diff);
      bw.put(std::uint32_t(dcs), 5);
      bw.put(magnitude_bits(diff, dcs), dcs);
      int run = 0;
      for (int k = 1; k < 64; ++k) {
        const int v = coef[zz[k]];
        if (v == 0) {
          ++run;
          continue;
        }
        // A symbol can carry a run of at most 15, so longer runs first emit 0xF0 for 16 zeros: 20
        // zeros become one 0xF0 and a run of 4.
        while (run > 15) {
          bw.put(ac_code(0xF0), 8);
          run -= 16;
        }
        const int s = category(v);
        bw.put(ac_code(std::uint8_t(run << 4 | s)), 8);
        bw.put(magnitude_bits(v, s), s);
        run = 0;
      }
      // The end-of-block symbol is written only for trailing zeros; a block whose coefficient 63
      // is non-zero ends without it.
      if (run > 0) bw.put(ac_code(0x00), 8);
    }
  bw.flush();
  f.insert(f.end(), bw.out.begin(), bw.out.end());
  f.push_back(0xFF);
  f.push_back(0xD9);
  return f;
}

// A lossless (SOF3) 8-bit greyscale frame with predictor 1 (left neighbour; the first column
// from above, the first sample from 128).
inline Buffer encode_lossless(std::uint32_t w, std::uint32_t h, const Buffer& px) {
  Buffer f{0xFF, 0xD8};
  segment(f, 0xC3, {8, std::uint8_t(h >> 8), std::uint8_t(h), std::uint8_t(w >> 8),
                    std::uint8_t(w), 1, 1, 0x11, 0});
  segment(f, 0xC4, dc_table_payload(0));
  // In a lossless scan the fourth byte, the spectral start elsewhere, selects the predictor, here
  // 1.
  segment(f, 0xDA, {1, 1, 0x00, 1, 0, 0});
  BitWriter bw;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const int pred = x > 0 ? px[y * w + x - 1] : y > 0 ? px[(y - 1) * w] : 128;
      // The difference is taken modulo 65536 and folded back to a signed value: 10 - 200 becomes
      // 65346 and then -190.
      int diff = (int(px[y * w + x]) - pred) & 0xFFFF;
      if (diff >= 0x8000) diff -= 0x10000;
      const int s = category(diff);
      bw.put(std::uint32_t(s), 5);
      bw.put(magnitude_bits(diff, s), s);
    }
  bw.flush();
  f.insert(f.end(), bw.out.begin(), bw.out.end());
  f.push_back(0xFF);
  f.push_back(0xD9);
  return f;
}

}  // namespace fixtures
