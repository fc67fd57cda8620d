/*
 * Identifies the format from the bytes, lets that format's header reader supply the stored size,
 * and reduces the answers to one record with an orientation that stays 1 unless a usable tag is
 * found. Every branch that yields a size either passes kProbeLimits to its reader or checks the
 * size against it afterwards. probe_image_size builds on that record and exchanges the sides for
 * quarter turns. The TIFF probe at the end is a separate path: its caller supplies the pixel cap,
 * it reports orientation as stored, and it has its own error variant, sharing only the tag lookup
 * with the general probe.
 */
#include "tovira/image-codecs/probe.h"

#include <algorithm>

#include "tovira/image-codecs/backend.h"
#include "tovira/image-codecs/codecs/exr.h"
#include "tovira/image-codecs/codecs/jpeg.h"
#include "tovira/image-codecs/codecs/png.h"
#include "tovira/image-codecs/codecs/tiff/directory.h"
#include "tovira/image-codecs/codecs/webp.h"
#include "tovira/metadata/quick.h"

#include <webp/demux.h>

namespace tovira_image_codecs {
namespace {

// Returns 0 for a missing tag, an unreadable value and a value too large alike, so callers cannot
// tell these from a stored 0.
std::uint32_t first_u32(const tiff::TiffSource& s, const tiff::Fields& f, std::uint16_t tag) {
  const tiff::TiffField* field = tiff::find(f, tag);
  if (field == nullptr) return 0;
  auto v = s.unsigned_at(*field, 0);
  // Without the range test the cast would wrap, and 4294967297 would pass for a width of 1.
  return v && *v < (std::uint64_t{1} << 32) ? std::uint32_t(*v) : 0;
}

}  // namespace

CodecResult<ProbedImage> probe_info(Bytes bytes) {
  const auto format = sniff_image_format(bytes);
  if (!format) return fail(CodecError::unrecognized());
  using F = CodecFormat;
  std::uint32_t w = 0, h = 0;
  std::uint16_t orientation = 1;
  switch (*format) {
    case F::Avif: case F::Heif: case F::Jxl: case F::SunRaster: case F::Sgi:
      return fail(CodecError::unsupported(*format, "decoding is not available for this format"));
    // Unlike the group above, these are refused for want of a header probe; the message makes no
    // claim about decoding.
    case F::Pnm: case F::Pcx: case F::Xpm: case F::Dds: case F::Fits: case F::Dpx:
    case F::Cineon: case F::Dicom: case F::Iff: case F::Jp2: case F::JpegLs:
      return fail(CodecError::unsupported(*format, "no header-only size probe"));
    case F::Png: {
      auto head = png::probe(bytes, kProbeLimits);
      if (!head) return fail(std::move(head.error()));
      w = head->width;
      h = head->height;
      orientation = head->orientation;
      break;
    }
    case F::Jpeg: {
      const jpeg::JpegMarkerScan scan = jpeg::scan_markers(bytes);
      // The scan returns a plain struct rather than an error, so frame_found has to be tested
      // before its width and height are used.
      if (!scan.frame_found)
        return fail(CodecError::malformed(F::Jpeg, "no frame header before the image data"));
      if (auto ok = kProbeLimits.check_dimensions(scan.width, scan.height); !ok)
        return fail(std::move(ok.error()));
      w = scan.width;
      h = scan.height;
      if (scan.exif) orientation = tovira_metadata::exif::orientation(*scan.exif);
      break;
    }
    case F::Tiff: {
      auto page = tiff::open_page(bytes);
      if (!page) return fail(std::move(page.error()));
      w = first_u32(page->source, page->fields, 256);
      h = first_u32(page->source, page->fields, 257);
      if (auto ok = kProbeLimits.check_dimensions(w, h); !ok) return fail(std::move(ok.error()));
      // Only a single value of field type 3 or 4 within 1 to 8 is accepted; anything else leaves
      // the orientation at 1 instead of failing the probe. A stored 9 therefore gives 1 here,
      // while tiff::probe reports 9.
      if (const tiff::TiffField* f = tiff::find(page->fields, 274);
          f && f->count == 1 && (f->field_type == 3 || f->field_type == 4)) {
        auto v = page->source.unsigned_at(*f, 0);
        if (v && *v >= 1 && *v <= 8) orientation = std::uint16_t(*v);
      }
      break;
    }
    case F::WebP: {
      auto opened = webp::open_decoder(bytes, kProbeLimits);
      if (!opened) return fail(std::move(opened.error()));
      w = opened->first.width;
      h = opened->first.height;
      // WebPData only borrows the pointer, so bytes must stay alive until the demuxer is deleted.
      const WebPData data{bytes.data(), bytes.size()};
      // The size is already known, and this second pass looks only for the first EXIF chunk. If
      // the demuxer cannot be made or no chunk exists, the orientation stays 1 and the probe still
      // succeeds.
      if (WebPDemuxer* demux = WebPDemux(&data)) {
        WebPChunkIterator it;
        if (WebPDemuxGetChunk(demux, "EXIF", 1, &it)) {
          orientation = tovira_metadata::exif::orientation(Bytes(it.chunk.bytes, it.chunk.size));
          // The chunk's bytes are read before the iterator is released, and libwebp requires that
          // release to come before WebPDemuxDelete.
          WebPDemuxReleaseChunkIterator(&it);
        }
        WebPDemuxDelete(demux);
      }
      break;
    }
    case F::Gif: case F::Bmp: case F::Tga: case F::Ico: case F::Qoi: case F::Hdr: {
      auto head = backend::probe(*format, bytes, kProbeLimits);
      if (!head) return fail(std::move(head.error()));
      w = std::get<0>(*head);
      h = std::get<1>(*head);
      if (const auto& exif = std::get<2>(*head)) orientation = tovira_metadata::exif::orientation(*exif);
      break;
    }
    case F::OpenExr: {
      auto meta = exr::read_exr_meta(bytes, kProbeLimits);
      if (!meta) return fail(std::move(meta.error()));
      if (meta->deep) return fail(CodecError::unsupported(F::OpenExr, "no header-only size probe for deep data"));
      // This must precede the indexing below, since an empty list has no part to choose.
      if (meta->parts.empty()) return fail(CodecError::malformed(F::OpenExr, "no parts"));
      const exr::ExrHeader& part = meta->parts[exr::choose_exr_part(meta->parts)];
      if (exr::score_exr_part(part) == 0)
        return fail(CodecError::unsupported(F::OpenExr, "no R/G/B or Y channels"));
      // Clamping before the cast keeps an oversized value large; 4294967301 would otherwise wrap
      // to 5.
      w = std::uint32_t(std::min<std::uint64_t>(part.data_width, 4294967295u));
      h = std::uint32_t(std::min<std::uint64_t>(part.data_height, 4294967295u));
      break;
    }
    default:
      // Probes of these formats come with their readers.
      return fail(CodecError::unsupported(*format, "this format's reader is not available yet"));
  }
  return ProbedImage{*format, w, h, orientation};
}

CodecResult<std::pair<std::uint32_t, std::uint32_t>> probe_image_size(Bytes bytes) {
  auto info = probe_info(bytes);
  if (!info) return fail(std::move(info.error()));
  // The range matches the swap in CodecImage::apply_orientation, so the reported size agrees with
  // the turned image: 4000 x 3000 stored with orientation 6 gives 3000 x 4000. Values above 8
  // leave the sides alone there and here.
  if (info->orientation >= 5 && info->orientation <= 8) return std::pair{info->height, info->width};
  return std::pair{info->width, info->height};
}

namespace tiff {

std::expected<ProbeInfo, ProbeError> probe(Bytes bytes, std::uint64_t max_pixels) {
  auto page = open_page(bytes);
  if (!page) {
    // Unsupported files keep their own variant with the bare message, so a caller can tell them
    // from other failures, which carry the full error text.
    if (page.error().kind == ErrorKind::Unsupported)
      return std::unexpected(ProbeUnsupported{page.error().message});
    return std::unexpected(ProbeMessage{page.error().text()});
  }
  ProbeInfo info;
  info.width = first_u32(page->source, page->fields, 256);
  info.height = first_u32(page->source, page->fields, 257);
  // Both factors are below 2^32, so the 64-bit product cannot overflow. Exactly max_pixels passes,
  // and so does a zero side.
  if (std::uint64_t(info.width) * info.height > max_pixels)
    return std::unexpected(ProbeTooLarge{info.width, info.height});
  if (const TiffField* f = find(page->fields, 274)) {
    if (auto v = page->source.unsigned_at(*f, 0)) {
      // Set for any readable value, even one outside 1 to 8, so judging the value is left to the
      // caller.
      info.orientation_present = true;
      // Clamped before narrowing, because 65537 would otherwise wrap to 1 and look upright.
      info.orientation = std::uint16_t(std::min<std::uint64_t>(*v, 65535));
    }
  }
  // A missing or unreadable tag leaves the default of 8 from ProbeInfo.
  if (const TiffField* f = find(page->fields, 258))
    if (auto v = page->source.unsigned_at(*f, 0)) info.bits_per_sample = *v;
  return info;
}

}  // namespace tiff
}  // namespace tovira_image_codecs
