/*
 * Locates the raw directory of a Mamiya file and unpacks its 12-bit strip into a RawImage. decode
 * parses the TIFF structure, lets find_raw_ifd choose the directory, and takes the crop from
 * largest_preview when that fits. The strip's bounds and length are checked before a sample is
 * unpacked. The chosen directory is a pointer tied to the parsed Tiff, which has to stay alive
 * while it is used.
 */
#include "tovira/raw/mef.h"

#include <algorithm>

#include "base/format.h"
#include "base/memory.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::mef {

const tovira_tiff::Ifd* find_raw_ifd(const tovira_tiff::Tiff& tiff, std::uint64_t file_length) {
  const std::string make = upper_make(tiff);
  if (make.size() <= 5 || !make.starts_with("MAMIYA")) return nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto layout = tovira_tiff::image::ImageLayout::from_ifd(*ifd);
    if (!layout) continue;
    // Here the tag itself must be present, whereas a directory without 259 is accepted as
    // uncompressed by the next test.
    if (!ifd->contains(262) || layout->photometric != 32803) continue;
    if (ifd->contains(259) && layout->compression != 1) continue;
    if (layout->bits_per_sample.front() != 12 || layout->width == 0 || layout->width % 2 != 0) continue;
    const auto chunks = layout->chunks(file_length);
    if (chunks.size() != 1) continue;
    // Two 12-bit samples fill three bytes, so a row of 4000 samples takes 6000. The even width
    // checked above makes this exact, and the strip must match it to the byte, which rules out
    // padded rows.
    const std::uint64_t row = std::uint64_t{layout->width} + layout->width / 2;
    if (chunks[0].byte_count == row * layout->height) return ifd;
  }
  return nullptr;
}

std::optional<FlatRgb8> largest_preview(const tovira_tiff::Tiff& tiff, std::span<const std::uint8_t> file) {
  std::optional<FlatRgb8> best;
  // A directory that gives no flat RGB image is passed over; if none does, decode keeps the full
  // frame as its crop.
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    auto image = flat_rgb8_image(file, *ifd);
    if (!image) continue;
    if (!best || std::uint64_t{image->width} * image->height >= std::uint64_t{best->width} * best->height)
      best = image;
  }
  return best;
}

}  // namespace tovira_raw::mef

namespace tovira_raw::mef {

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  const tovira_tiff::Ifd* raw = find_raw_ifd(tiff, file.size());
  if (!raw) return std::unexpected(RawError::unsupported("Mef raw image not found"));
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height, pixels = w * h;
  if (pixels == 0 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));

  auto cfa = plain_2x2_pattern(*raw);
  if (!cfa) return std::unexpected(RawError::unsupported("Mef raw without a 2x2 CFAPattern"));

  RawImage img;
  img.cfa = std::move(cfa);
  img.width = w;
  img.height = h;
  img.active_area = {0, 0, w, h};
  img.crop = {0, 0, w, h};
  if (auto preview = largest_preview(tiff, file)) {
    // The crop is four times the preview each way, placed 24 from the left and 12 from the top. A
    // 1000 x 750 preview gives 4000 x 3000 and needs a raw image of at least 4024 x 3012; a
    // smaller one keeps the full frame.
    const std::uint64_t cw = 4ull * preview->width, ch = 4ull * preview->height;
    if (h >= ch + 12 && w >= cw + 24 && cw != 0 && ch != 0) img.crop = {24, 12, cw, ch};
  }

  const auto chunks = layout->chunks(file.size());
  if (auto outside = tiffraw::check_data_offsets(*layout, file.size()); !outside)
    return std::unexpected(outside.error());
  // The offset is tested first so that the subtraction cannot wrap; adding offset and byte count
  // instead could overflow.
  if (chunks.empty() || chunks[0].offset >= file.size() ||
      chunks[0].byte_count > file.size() - chunks[0].offset)
    return std::unexpected(RawError::corrupt("Mef strip outside file"));
  // Three bytes for each pair of samples: 4000 x 3000 needs 18,000,000 bytes.
  if (chunks[0].byte_count < 3 * ((pixels + 1) / 2))
    return std::unexpected(RawError::corrupt(base::format(
        "a Mef strip of {} bytes cannot hold the declared {} samples", chunks[0].byte_count, pixels)));
  Samples::U16 samples = Samples::zeroed_u16(pixels);
  unpack::unpack_msb_stream(file.subspan(chunks[0].offset, chunks[0].byte_count), 12, samples);
  // The white level is estimated from the samples, so they are unpacked even for metadata only and
  // dropped just afterwards.
  img.white = {shared::estimate_white_level(samples, 12).second};
  if (metadata_only) samples.clear();
  img.samples = Samples{std::move(samples)};
  img.camera = CameraId::from_ifd(tiff.ifds.front());
  img.bits_per_sample = 12;
  // The raw directory's own orientation wins; the first directory's is the fallback.
  const auto orientation = raw->get_u16(274) ? raw->get_u16(274) : tiff.ifds.front().get_u16(274);
  img.orientation = orientation_from_exif(orientation);
  img.format = RawFormat::Mef;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::mef
