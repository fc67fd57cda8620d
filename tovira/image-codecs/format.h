// Format codes and the sniffer that tells a still image's format from its first bytes (file names
// are never trusted), plus the two BMP helpers the image-loading code uses to judge BMP files
// before and after decoding. Everything here reads only the bytes it is given and never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace tovira_image_codecs {

using Bytes = std::span<const std::uint8_t>;

enum class CodecFormat : std::uint8_t {
  Png = 0, Jpeg, Tiff, WebP, Gif, Bmp, Tga, Ico, Pnm, Pcx, Xpm, Dds, Qoi, OpenExr, Hdr, Avif,
  Heif, Fits, Dpx, Jxl, Cineon, Dicom, Iff, Jp2, SunRaster, Sgi, JpegLs,
};

// "Png", "Jpeg", ...
std::string_view name(CodecFormat format);

// None when no test matches (the byte 255 where a code travels as a byte).
std::optional<CodecFormat> sniff_image_format(Bytes bytes);

enum class JpegLsScan : std::uint8_t { JpegLs, NotJpegLs, NotJpeg, Undecided };
// Walks JPEG markers from `cursor` (0 to start) and leaves the cursor where it stopped.
JpegLsScan scan_for_jpeg_ls(Bytes bytes, std::size_t& cursor);

bool has_avif_brand(Bytes bytes);
bool has_heif_brand(Bytes bytes);

namespace format {
bool is_bmp_header(Bytes bytes);
}  // namespace format

namespace bmp {

struct RunLength {
  std::uint64_t pixels = 0;
};
struct Stored {
  std::uint64_t available = 0;
  std::uint64_t needed = 0;
  std::uint64_t pixels = 0;
};
struct PixelDataExtent {
  bool run_length = false;
  RunLength rle;
  Stored stored;
};

PixelDataExtent pixel_data_extent(Bytes bytes, std::uint32_t width, std::uint32_t height);

}  // namespace bmp
}  // namespace tovira_image_codecs
