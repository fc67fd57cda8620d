// tovira/raw/tests/preview_test_jpeg.h -- small baseline JPEGs for the tests, encoded with
// libjpeg: given samples, or a flat picture of one value, grey or RGB.
#pragma once

#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace preview_fixture {

// A baseline JPEG of the given interleaved samples (1 or 3 components a pixel, rows top down).
inline std::vector<std::uint8_t> encode_test_jpeg_samples(const std::vector<std::uint8_t>& samples, std::uint32_t w,
                                                          std::uint32_t h, int components, int quality = 100) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  const std::size_t stride = std::size_t(w) * std::size_t(components);
  while (c.next_scanline < h) {
    JSAMPROW p = const_cast<std::uint8_t*>(samples.data()) + std::size_t(c.next_scanline) * stride;
    jpeg_write_scanlines(&c, &p, 1);
  }
  jpeg_finish_compress(&c);
  std::vector<std::uint8_t> result(out, out + size);
  jpeg_destroy_compress(&c);
  std::free(out);
  return result;
}

// A flat picture of one value, grey or RGB.
inline std::vector<std::uint8_t> encode_test_jpeg(std::uint32_t w, std::uint32_t h, int components,
                                                  std::uint8_t value) {
  return encode_test_jpeg_samples(std::vector<std::uint8_t>(std::size_t(w) * h * std::size_t(components), value), w, h,
                                  components);
}

}  // namespace preview_fixture
