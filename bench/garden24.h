// The 24 MP photo of the local-correction benchmarks: Garden.jpg of Debian's mate-backgrounds
// (read in place) scaled up to 6000 x 4000 and encoded by libjpeg-turbo, with the JPEG reading and
// writing the benchmarks share.
#pragma once

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

namespace bench::garden24 {

// Turns one JPEG on disk into a larger in-memory photo: the file's bytes are decoded to packed
// RGB, resampled to kW x kH, and can then be compressed back to JPEG bytes with an orientation of
// the caller's choice. The functions share no state; each libjpeg object lives within one call,
// and pixels and bytes are returned by value.
inline constexpr std::uint32_t kW = 6000;
inline constexpr std::uint32_t kH = 4000;
inline constexpr const char* kGarden = "/usr/share/backgrounds/mate/nature/Garden.jpg";

struct Rgb {
  // Rows are packed without padding, so pixel (x, y) starts at (y * w + x) * 3.
  std::vector<std::uint8_t> px;  // RGB
  std::uint32_t w = 0, h = 0;
};

inline std::optional<Rgb> decode(const std::vector<std::uint8_t>& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), bytes.size());
  if (jpeg_read_header(&d, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&d);
    return std::nullopt;
  }
  // Must be set between reading the header and starting: it makes a greyscale file also come out
  // as three components, which the buffer size below relies on.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  Rgb out{std::vector<std::uint8_t>(std::size_t{d.output_width} * d.output_height * 3), d.output_width,
          d.output_height};
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.px.data() + std::size_t{d.output_scanline} * out.w * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

// An EXIF block holding only the orientation.
inline std::vector<std::uint8_t> exif_orientation(std::uint16_t o) {
  // Big-endian (MM). The entry is tag 0x0112, type 3 (16-bit), count 1; the value sits at the
  // front of its four-byte field, so orientation 6 is stored as 0, 6, 0, 0.
  return {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,  // TIFF header, IFD at 8
          0, 1,                                                   // one entry
          0x01, 0x12, 0, 3, 0, 0, 0, 1, static_cast<std::uint8_t>(o >> 8), static_cast<std::uint8_t>(o), 0, 0,
          0, 0, 0, 0};                                            // no next IFD
}

inline std::vector<std::uint8_t> encode(const Rgb& img, int quality, std::uint16_t orientation) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = img.w;
  c.image_height = img.h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Orientation 1 is the upright default and needs no marker. A marker has to go in after
  // jpeg_start_compress and before the first scanline.
  if (orientation != 1) {
    const auto exif = exif_orientation(orientation);
    jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
  }
  while (c.next_scanline < img.h) {
    JSAMPROW row = const_cast<std::uint8_t*>(img.px.data()) + std::size_t{c.next_scanline} * img.w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer and its size are final only after jpeg_finish_compress; libjpeg allocated it with
  // malloc, so it is copied and then freed here.
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// Garden.jpg (2560 x 1600) scaled by 2.5 to 6400 x 4000, bilinear, and cut to its central 6000 x 4000.
inline Rgb garden_24mp() {
  std::ifstream in(kGarden, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto src = decode(bytes);
  if (!src) return {};
  // The larger ratio covers both sides: max(6000 / 2560, 4000 / 1600) = 2.5, giving x_off = 200
  // and y_off = 0.
  const double scale = std::max(static_cast<double>(kW) / src->w, static_cast<double>(kH) / src->h);
  const double x_off = (src->w * scale - kW) / 2.0, y_off = (src->h * scale - kH) / 2.0;
  Rgb out{std::vector<std::uint8_t>(std::size_t{kW} * kH * 3), kW, kH};
  for (std::uint32_t y = 0; y < kH; ++y) {
    // Maps pixel centres: y = 1 gives 1.5 / 2.5 - 0.5 = 0.1, while y = 0 gives -0.3 and is clamped
    // to the edge row.
    const double sy = std::clamp((y + y_off + 0.5) / scale - 0.5, 0.0, src->h - 1.0);
    const auto y0 = static_cast<std::uint32_t>(sy);
    const std::uint32_t y1 = std::min(y0 + 1, src->h - 1);
    const double fy = sy - y0;
    for (std::uint32_t x = 0; x < kW; ++x) {
      const double sx = std::clamp((x + x_off + 0.5) / scale - 0.5, 0.0, src->w - 1.0);
      const auto x0 = static_cast<std::uint32_t>(sx);
      const std::uint32_t x1 = std::min(x0 + 1, src->w - 1);
      const double fx = sx - x0;
      for (int ch = 0; ch < 3; ++ch) {
        const auto at = [&](std::uint32_t xx, std::uint32_t yy) {
          return static_cast<double>(src->px[(std::size_t{yy} * src->w + xx) * 3 + ch]);
        };
        const double v = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
        // The four weights sum to 1, so the rounded value stays within 0 to 255.
        out.px[(std::size_t{y} * kW + x) * 3 + ch] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

}  // namespace bench::garden24
