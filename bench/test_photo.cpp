/*
 * Computes an RGB pattern one row at a time and compresses it with libjpeg into memory, returning
 * the file's bytes.
 */
#include "bench/test_photo.h"

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace bench {

std::vector<std::uint8_t> test_photo(unsigned width, unsigned height, Coding coding) {
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Given a null pointer and zero size, the library allocates the buffer itself and enlarges it as
  // needed.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = width;
  c.image_height = height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  // The coding is chosen after the defaults, which would reset it.
  if (coding == Coding::Progressive) jpeg_simple_progression(&c);
  if (coding == Coding::Arithmetic) c.arith_code = TRUE;
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < height) {
    const unsigned y = c.next_scanline;
    for (unsigned x = 0; x < width; ++x) {
      // The cast keeps the low eight bits: x = 600, y = 0 gives 262, stored as 6.
      row[x * 3] = static_cast<std::uint8_t>((x * 7 + y) >> 4);
      row[x * 3 + 1] = static_cast<std::uint8_t>((y * 5 + (x ^ y)) >> 4);
      row[x * 3 + 2] = static_cast<std::uint8_t>(((x * y) >> 10) + (x >> 5));
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> bytes(out, out + size);
  // Destroying the compressor leaves this buffer to the caller.
  std::free(out);
  return bytes;
}

}  // namespace bench
