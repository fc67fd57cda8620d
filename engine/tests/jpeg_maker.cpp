/*
 * Encodes the test fixtures in memory with libjpeg. make_jpeg turns a JpegFixture into a complete
 * file, extra segments included, and exif_payload prepares the contents for one such segment.
 */
#include "jpeg_maker.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>

namespace engine::testing {

std::vector<std::uint8_t> make_jpeg(const JpegFixture& want) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = want.width;
  c.image_height = want.height;
  c.input_components = want.components;
  c.in_color_space = want.components == 1   ? JCS_GRAYSCALE
                     : want.components == 4 ? JCS_CMYK
                                            : JCS_RGB;
  jpeg_set_defaults(&c);
  if (want.components == 4) {
    // Has to follow jpeg_set_defaults, which picks a colour space and Adobe flag of its own.
    jpeg_set_colorspace(&c, want.ycck ? JCS_YCCK : JCS_CMYK);
    c.write_Adobe_marker = want.adobe ? TRUE : FALSE;
  }
  jpeg_set_quality(&c, want.quality, TRUE);
  std::vector<jpeg_scan_info> script;
  if (want.scans > 0 && want.scans <= 10) {
    jpeg_simple_progression(&c);
  } else if (want.scans > 10) {
    // DC, then every AC coefficient alone, first at half precision and then refined.
    script.push_back({1, {0, 0, 0, 0}, 0, 0, 0, 0});
    // Scans come in pairs after the DC scan, so 11 means 1 + 5 * 2; an even number leaves the last
    // coefficient without its refinement.
    for (int k = 1; k < 64 && static_cast<int>(script.size()) < want.scans; ++k) {
      script.push_back({1, {0, 0, 0, 0}, k, k, 0, 1});
      if (static_cast<int>(script.size()) < want.scans) script.push_back({1, {0, 0, 0, 0}, k, k, 1, 0});
    }
    // The encoder keeps this pointer, so script has to outlive the compression.
    c.scan_info = script.data();
    c.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers between the start of compression and the first scanline.
  for (const auto& [marker, payload] : want.markers) {
    jpeg_write_marker(&c, marker, reinterpret_cast<const JOCTET*>(payload.data()),
                      static_cast<unsigned>(payload.size()));
  }
  const std::size_t row = static_cast<std::size_t>(want.width) * want.components;
  std::vector<std::uint8_t> samples = want.samples;
  if (samples.empty()) samples.assign(row * want.height, 128);
  // jpeg_write_scanlines advances next_scanline, which ends the loop.
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = samples.data() + row * c.next_scanline;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // libjpeg allocated the buffer with malloc, so it is copied first and then freed here.
  std::vector<std::uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

std::string exif_payload(const std::vector<std::uint8_t>& tiff) {
  // The length of 6 keeps both NULs.
  std::string s("Exif\0\0", 6);
  s.append(reinterpret_cast<const char*>(tiff.data()), tiff.size());
  return s;
}

}  // namespace engine::testing
