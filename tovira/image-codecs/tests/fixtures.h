// Test fixtures made with the installed encoders: JPEG through libjpeg, PNG through libpng,
// TIFF through libtiff (written to a temporary file and read back).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "tovira/image-codecs/image.h"

namespace fixtures {

using Buffer = std::vector<std::uint8_t>;

// skip is passed on as the last field; the other bounds leave ample room for the small default
// images built here.
inline tovira_image_codecs::DecodeLimits limits(bool skip = true) {
  return {1u << 28, 1u << 30, 65535, 65535, skip};
}

// A smooth gradient so lossy codecs keep it close.
inline Buffer gradient(std::uint32_t w, std::uint32_t h, std::uint32_t ch) {
  // Widening w first keeps the product out of 32-bit arithmetic. Pixel (3, 2) of channel 1 is 3 *
  // 4 + 2 * 2 + 40 = 56. Values wrap at 256, so from x = 64 on there is a sharp step; the default
  // 32 x 16 RGB image peaks at 234.
  Buffer b(std::size_t(w) * h * ch);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (std::uint32_t c = 0; c < ch; ++c)
        b[(std::size_t(y) * w + x) * ch + c] = std::uint8_t((x * 4 + y * 2 + c * 40) & 0xFF);
  return b;
}

// components must agree with the colour space in, and pixels, when given, must hold width * height
// * components tightly packed bytes.
struct JpegSpec {
  std::uint32_t width = 32, height = 16;
  int components = 3;
  J_COLOR_SPACE in = JCS_RGB;
  J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN: libjpeg's default for `in`
  bool adobe = true;
  bool progressive = false;
  int quality = 95;
  std::vector<std::pair<int, Buffer>> markers;  // (marker code, payload)
  // A non-empty list replaces the script that progressive would set up.
  std::vector<jpeg_scan_info> scans;  // a custom progressive scan script
  Buffer pixels;  // empty: gradient
};

inline Buffer make_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  // The standard error handler ends the process on a fatal error, so an inconsistent spec stops
  // the whole test run.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // With a null buffer and zero size, libjpeg allocates the output itself and leaves it to the
  // caller to free. out and size are final only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  c.in_color_space = s.in;
  // Needs the input colour space set above and resets the other parameters, so every adjustment
  // has to follow it.
  jpeg_set_defaults(&c);
  if (s.stored != JCS_UNKNOWN) jpeg_set_colorspace(&c, s.stored);
  // jpeg_set_colorspace also sets this flag, so the spec's choice must come after it.
  c.write_Adobe_marker = s.adobe ? TRUE : FALSE;
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  if (!s.scans.empty()) {
    // libjpeg keeps this pointer rather than a copy, so s.scans must stay unchanged until
    // compression ends.
    c.scan_info = s.scans.data();
    c.num_scans = int(s.scans.size());
  }
  jpeg_start_compress(&c, TRUE);
  // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
  for (const auto& [code, payload] : s.markers)
    jpeg_write_marker(&c, code, payload.data(), unsigned(payload.size()));
  const Buffer px = s.pixels.empty() ? gradient(s.width, s.height, s.components) : s.pixels;
  while (c.next_scanline < c.image_height) {
    // The cast is needed because JSAMPROW is not const, though libjpeg only reads the row.
    // next_scanline is advanced by jpeg_write_scanlines, which is what ends the loop.
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + std::size_t(c.next_scanline) * s.width * s.components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The bytes are copied before the free; destroying the compressor does not release this buffer.
  Buffer result(out, out + size);
  std::free(out);
  return result;
}

// A little-endian EXIF block (with the "Exif" prefix) holding IFD0 Orientation.
inline Buffer exif_orientation(std::uint16_t o) {
  // Only the low byte of o is stored, which is enough for the defined orientations 1 to 8.
  return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
          0x12, 0x01, 3, 0, 1, 0, 0, 0, std::uint8_t(o), 0, 0, 0, 0, 0, 0, 0};
}

// trns holds one alpha byte per palette entry for palette images, otherwise a single grey value.
// phys is one density used for both axes, followed by its unit.
struct PngSpec {
  std::uint32_t width = 8, height = 4;
  int colour = PNG_COLOR_TYPE_RGB;
  int depth = 8;
  bool interlace = false;
  Buffer rows;  // packed rows as libpng takes them; empty: a pattern
  std::vector<png_color> palette;
  Buffer trns;
  Buffer icc;
  std::optional<std::pair<std::uint32_t, int>> phys;
  std::vector<png_text> text;
  // Raw chunks (type, data) inserted before IDAT.
  std::vector<std::pair<std::string, Buffer>> before_idat;
};

inline std::size_t png_rowbytes(const PngSpec& s) {
  // Grey and palette images fall through to one channel. Rows are rounded up to whole bytes: 10
  // pixels at depth 1 take (10 + 7) / 8 = 2.
  const int ch = s.colour == PNG_COLOR_TYPE_RGB ? 3 : s.colour == PNG_COLOR_TYPE_RGBA ? 4
               : s.colour == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  return (std::size_t(s.width) * ch * s.depth + 7) / 8;
}

inline Buffer make_png(const PngSpec& s) {
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  Buffer out;
  png_set_write_fn(
      p, &out,
      [](png_structp pp, png_bytep d, png_size_t n) {
        // The lambda captures nothing, so that it converts to a C function pointer; the output
        // buffer arrives through the io pointer instead.
        auto* o = static_cast<Buffer*>(png_get_io_ptr(pp));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(p, info, s.width, s.height, s.depth, s.colour,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(p, info, s.palette.data(), int(s.palette.size()));
  if (!s.trns.empty()) {
    if (s.colour == PNG_COLOR_TYPE_PALETTE) {
      png_set_tRNS(p, info, s.trns.data(), int(s.trns.size()), nullptr);
    } else {
      // Just the first byte is used, as the grey level to treat as transparent.
      png_color_16 t{};
      t.gray = s.trns[0];
      png_set_tRNS(p, info, nullptr, 0, &t);
    }
  }
  if (!s.icc.empty()) png_set_iCCP(p, info, "icc", 0, s.icc.data(), png_uint_32(s.icc.size()));
  if (s.phys) png_set_pHYs(p, info, s.phys->first, s.phys->first, s.phys->second);
  if (!s.text.empty()) png_set_text(p, info, s.text.data(), int(s.text.size()));
  // Writes the header and the chunks set so far, so the raw chunks that follow land after them and
  // before the image data.
  png_write_info(p, info);
  for (const auto& [type, data] : s.before_idat)
    png_write_chunk(p, reinterpret_cast<png_const_bytep>(type.c_str()), data.data(), data.size());
  const std::size_t rb = png_rowbytes(s);
  Buffer rows = s.rows;
  if (rows.empty()) {
    rows.resize(rb * s.height);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = std::uint8_t(i * 7 + 3);
  }
  std::vector<png_bytep> ptrs(s.height);
  // The pointers refer to the local copy, which must outlive the write. png_write_image takes the
  // whole image because Adam7 goes over the rows in several passes.
  for (std::uint32_t y = 0; y < s.height; ++y) ptrs[y] = rows.data() + y * rb;
  png_write_image(p, ptrs.data());
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// With separate planes, pixels holds spp full planes in a row; otherwise samples are interleaved.
// bits applies to every sample.
struct TiffSpec {
  std::uint32_t width = 20, height = 12;
  std::uint16_t spp = 3, bits = 8, photometric = PHOTOMETRIC_RGB, compression = COMPRESSION_NONE;
  std::uint16_t planar = PLANARCONFIG_CONTIG, predictor = 0, sample_format = SAMPLEFORMAT_UINT;
  bool big = false;
  std::uint32_t tile = 0;           // tile size (multiple of 16), 0: strips
  std::uint32_t rows_per_strip = 4;
  std::vector<std::uint16_t> extra;  // ExtraSamples
  std::vector<std::uint16_t> colour_map;  // 3 x 2^bits
  Buffer pixels;  // contig samples (or planes one after another when planar); empty: gradient
  std::string description;
  std::optional<float> xres;
  std::uint16_t res_unit = RESUNIT_INCH;
  std::uint16_t orientation = 0;
  int pages = 1;
  bool jpeg_rgb_input = false;  // JPEG + YCbCr: feed RGB and let libjpeg convert
};

// samples is passed separately because a row of a separate plane holds one sample per pixel: the
// default width gives 60 bytes interleaved and 20 per plane.
inline std::size_t tiff_bytes_per_row(const TiffSpec& s, std::uint16_t samples) {
  return (std::size_t(s.width) * samples * s.bits + 7) / 8;
}

inline Buffer make_tiff(const TiffSpec& s) {
  // The process id and the counter together keep paths apart between test processes and between
  // calls.
  static int counter = 0;
  const std::string path = "/tmp/codec-test-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".tif";
  TIFF* t = TIFFOpen(path.c_str(), s.big ? "w8" : "w");
  const bool planar = s.planar == PLANARCONFIG_SEPARATE;
  const std::uint16_t per_chunk = planar ? 1 : s.spp;
  const std::size_t row = tiff_bytes_per_row(s, per_chunk);
  Buffer px = s.pixels;
  if (px.empty()) {
    px.resize(row * s.height * (planar ? s.spp : 1));
    // The i / 97 term keeps the pattern from repeating every 256 bytes.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::uint8_t((i * 5 + i / 97) & 0xFF);
  }
  // Tags are set anew for each page, since TIFFWriteDirectory starts an empty directory. All pages
  // carry the same pixels.
  for (int page = 0; page < s.pages; ++page) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sample_format);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    // This tag belongs to the codec, so libtiff knows it only after a compression that supports it
    // has been set.
    if (s.predictor) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
    if (!s.extra.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, std::uint16_t(s.extra.size()), s.extra.data());
    if (!s.colour_map.empty()) {
      // libtiff takes three separate arrays, so the map must hold all reds, then all greens, then
      // all blues. Their length follows from BitsPerSample, which is why that is set earlier.
      const std::size_t n = s.colour_map.size() / 3;
      TIFFSetField(t, TIFFTAG_COLORMAP, s.colour_map.data(), s.colour_map.data() + n,
                   s.colour_map.data() + 2 * n);
    }
    if (!s.description.empty()) TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, s.description.c_str());
    if (s.xres) {
      TIFFSetField(t, TIFFTAG_XRESOLUTION, *s.xres);
      TIFFSetField(t, TIFFTAG_YRESOLUTION, *s.xres);
      TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, s.res_unit);
    }
    if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
    if (s.compression == COMPRESSION_JPEG) {
      // The JPEG tags likewise exist only once JPEG compression is selected.
      TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
      if (s.jpeg_rgb_input) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    if (s.pages > 1) TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
    const std::uint16_t planes = planar ? s.spp : 1;
    if (s.tile) {
      TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tile);
      TIFFSetField(t, TIFFTAG_TILELENGTH, s.tile);
      const std::size_t trow = (std::size_t(s.tile) * per_chunk * s.bits + 7) / 8;
      Buffer tilebuf(trow * s.tile);
      for (std::uint16_t pl = 0; pl < planes; ++pl)
        for (std::uint32_t ty = 0; ty < s.height; ty += s.tile)
          for (std::uint32_t tx = 0; tx < s.width; tx += s.tile) {
            // Clearing the buffer leaves zeros where an edge tile passes the image: at width 20
            // and tile 16, the second column has 4 real pixels.
            std::fill(tilebuf.begin(), tilebuf.end(), 0);
            for (std::uint32_t y = 0; y < s.tile && ty + y < s.height; ++y) {
              // Plane start, then row, then byte offset in the row. For default pixels with tile
              // 16, tx = 16 and image row 2 give 120 + 48 = 168, and n is min(48, 60 - 48) = 12.
              // Tile sizes in multiples of 16 keep the offset on a whole byte even at 1 bit.
              const std::size_t from = pl * row * s.height + (ty + y) * row + (std::size_t(tx) * per_chunk * s.bits) / 8;
              const std::size_t n = std::min(trow, row - (std::size_t(tx) * per_chunk * s.bits) / 8);
              std::copy_n(px.begin() + std::ptrdiff_t(from), n, tilebuf.begin() + std::ptrdiff_t(y * trow));
            }
            TIFFWriteTile(t, tilebuf.data(), tx, ty, 0, pl);
          }
    } else {
      TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip);
      // Rows go in order within a plane, and a plane is finished before the next begins, matching
      // the layout of px.
      for (std::uint16_t pl = 0; pl < planes; ++pl)
        for (std::uint32_t y = 0; y < s.height; ++y)
          TIFFWriteScanline(t, px.data() + pl * row * s.height + y * row, y, pl);
    }
    TIFFWriteDirectory(t);
  }
  // Closing flushes the file, so it must come before the read below.
  TIFFClose(t);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  Buffer bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  return bytes;
}

}  // namespace fixtures
