/*
 * Sends a file held in memory to one reader, chosen by its format code, and then finishes each
 * decoded image in the same way. decode_by_format calls read first and passes its error straight
 * back; a decoded image goes on to the resolution fallback, the orientation lookup and the size
 * checks. find_orientation works on the raw file for TIFF, DPX and Cineon, and on the decoded EXIF
 * for the formats without a case of their own. No state is kept between calls, and the image is
 * moved, not copied, into the last step.
 */
#include "tovira/image-codecs/decode.h"

#include <string_view>

#include "tovira/image-codecs/backend.h"
#include "tovira/image-codecs/codecs/dds.h"
#include "tovira/image-codecs/codecs/dicom.h"
#include "tovira/image-codecs/codecs/dpx.h"
#include "tovira/image-codecs/codecs/exr.h"
#include "tovira/image-codecs/codecs/fits.h"
#include "tovira/image-codecs/codecs/iff.h"
#include "tovira/image-codecs/codecs/jp2.h"
#include "tovira/image-codecs/codecs/jpeg.h"
#include "tovira/image-codecs/codecs/jpegls.h"
#include "tovira/image-codecs/codecs/pcx.h"
#include "tovira/image-codecs/codecs/png.h"
#include "tovira/image-codecs/codecs/pnm.h"
#include "tovira/image-codecs/codecs/tiff/decode.h"
#include "tovira/image-codecs/codecs/webp.h"
#include "tovira/image-codecs/codecs/xpm.h"
#include "tovira/image-codecs/codecs/tiff/directory.h"
#include "tovira/metadata/quick.h"

namespace tovira_image_codecs {
namespace {

// Film headers count orientations from 0 and EXIF from 1, and the two order some entries
// differently, so adding one is not enough: code 2 becomes 4, while code 3 stays 3. A code above
// 7, such as a field filled with ones, gives 1, which leaves the image as it is.
std::uint16_t film_orientation(unsigned code) {
  static constexpr std::uint16_t kMap[8] = {1, 2, 4, 3, 5, 6, 8, 7};
  return code <= 7 ? kMap[code] : 1;
}

CodecResult<CodecImage> read(CodecFormat format, Bytes file, const DecodeLimits& limits) {
  switch (format) {
    case CodecFormat::Png: return png::decode(file, limits);
    case CodecFormat::Jpeg: return jpeg::decode(file, limits);
    case CodecFormat::Tiff: return tiff::decode(file, limits);
    case CodecFormat::Pnm: return pnm::decode(file, limits);
    case CodecFormat::Pcx: return pcx::decode(file, limits);
    case CodecFormat::Xpm: return xpm::decode(file, limits);
    case CodecFormat::WebP: return webp::decode(file, limits);
    case CodecFormat::OpenExr: return exr::decode_openexr(file, limits);
    case CodecFormat::Fits: return fits::decode_fits(file, limits);
    case CodecFormat::Dpx: return dpx::decode_dpx(file, limits);
    case CodecFormat::Cineon: return dpx::decode_cineon(file, limits);
    case CodecFormat::Iff: return iff::decode(file, limits);
    case CodecFormat::JpegLs: return jpegls::decode_jpeg_ls(file, limits);
    case CodecFormat::Dicom: return dicom::decode_dicom(file, limits);
    case CodecFormat::Jp2: return jp2::decode_jp2(file, limits);
    case CodecFormat::Dds: return dds::decode(file, limits);
    // The resolution is read from the file before the shared epilogue runs, so a value set here
    // takes precedence over XMP and EXIF.
    case CodecFormat::Bmp: {
      auto image = backend::decode(format, file, limits);
      if (image) bmp::read_resolution(file, *image);
      return image;
    }
    case CodecFormat::Gif:
    case CodecFormat::Tga:
    case CodecFormat::Ico:
    case CodecFormat::Qoi:
    case CodecFormat::Hdr: return backend::decode(format, file, limits);
    case CodecFormat::Avif:
    case CodecFormat::SunRaster:
    case CodecFormat::Sgi:
      return fail(CodecError::unsupported(format, "decoding is not available for this format"));
    case CodecFormat::Heif:
      return fail(CodecError::unsupported(format, "HEIC/HEIF support isn't included in this build"));
    case CodecFormat::Jxl:
      return fail(CodecError::unsupported(format, "JPEG XL support isn't included in this build"));
    default:
      // Readers of these formats come later; until then they are refused, never guessed at.
      return fail(CodecError::unsupported(format, "this format's reader is not available yet"));
  }
}

}  // namespace

std::uint16_t find_orientation(CodecFormat format, Bytes file, const CodecImage& image) {
  switch (format) {
    case CodecFormat::Tiff: return tiff::file_orientation(file);
    case CodecFormat::Dpx: {
      // The field occupies bytes 768 and 769, so 770 bytes are the least that hold it; this also
      // covers the four magic bytes read next.
      if (file.size() < 770) return 1;
      const std::string_view magic(reinterpret_cast<const char*>(file.data()), 4);
      // The magic gives the byte order too: after SDPX the high byte comes first, after XPDS the
      // low one. Bytes 00 02 after SDPX are code 2, hence orientation 4.
      if (magic == "SDPX") return film_orientation(unsigned(file[768] << 8 | file[769]));
      if (magic == "XPDS") return film_orientation(unsigned(file[769] << 8 | file[768]));
      return 1;
    }
    case CodecFormat::Cineon: return file.size() < 193 ? 1 : film_orientation(file[192]);
    case CodecFormat::Avif:
    case CodecFormat::Heif: return 1;
    default:
      return image.metadata.exif ? tovira_metadata::exif::orientation(*image.metadata.exif) : 1;
  }
}

CodecResult<CodecImage> decode_by_format(CodecFormat format, Bytes file,
                                         const DecodeLimits& limits) {
  auto image = read(format, file, limits);
  if (!image) return image;
  ImageMetadata& meta = image->metadata;
  // A resolution set by the reader wins, then XMP, then EXIF. TIFF is left out, so a TIFF whose
  // reader set none keeps none.
  if (!meta.resolution && format != CodecFormat::Tiff) {
    if (meta.xmp) {
      const std::string_view text(reinterpret_cast<const char*>(meta.xmp->data()),
                                  meta.xmp->size());
      meta.resolution = tovira_metadata::xmp::resolution(text);
    }
    if (!meta.resolution && meta.exif) meta.resolution = tovira_metadata::exif::resolution(*meta.exif);
  }
  const std::uint16_t orientation = find_orientation(format, file, *image);
  // Tested against the real layout and sample type of the result, and before the early return, so
  // images kept in their stored orientation are checked as well.
  if (auto ok = limits.check_image_size(image->width, image->height, image->layout,
                                        image->sample_type);
      !ok)
    return fail(std::move(ok.error()));
  if (limits.skip_orientation) return image;
  // Orientations 5 to 8 swap the sides, and the two side limits may differ: with a maximum of
  // 4000x2000, a 3000x1000 image passes above but fails here as 1000x3000.
  if (orientation >= 5 && orientation <= 8) {
    if (auto ok = limits.check_image_size(image->height, image->width, image->layout,
                                          image->sample_type);
        !ok)
      return fail(std::move(ok.error()));
  }
  return CodecImage::apply_orientation(std::move(*image), orientation);
}

}  // namespace tovira_image_codecs
