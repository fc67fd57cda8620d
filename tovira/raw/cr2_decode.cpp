/*
 * Reads a Canon CR2 file into a RawImage. decode parses the TIFF structure, picks the raw
 * directory, bounds the strip and hands it to one of two paths: a lossless JPEG mosaic, or
 * subsampled YCbCr that ends as RGB. Both paths derive the image size from the JPEG frame and the
 * slice tag, undo the slices and look for the sensor borders in the maker note. A missing maker
 * note is not an error, since borders, levels and white balance have fallbacks. With metadata_only
 * no pixels are decoded, but the dimensions are still derived and the record is still validated.
 */
#include "tovira/raw/cr2_decode.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "base/format.h"
#include "tovira/raw/canon.h"
#include "tovira/raw/cr2.h"
#include "tovira/raw/cr2/sraw.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/ljpeg.h"
#include "tovira/raw/ljpeg_subsampled.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/tiff/maker_note.h"

namespace tovira_raw::cr2 {

namespace {

using tovira_tiff::Ifd;

// The directory holding the raw strip: the fourth of the chain, or among fewer the last one
// that carries the slice tag.
const Ifd* raw_directory(const tovira_tiff::Tiff& tiff) {
  // With four or more directories the position alone decides and the slice tag is not consulted.
  // The returned pointer refers into tiff, which must outlive it.
  if (tiff.ifds.size() >= 4) return &tiff.ifds[3];
  for (std::size_t i = tiff.ifds.size(); i-- > 0;)
    if (tiff.ifds[i].contains(50752)) return &tiff.ifds[i];
  return nullptr;
}

// Goes through the Exif directory to the MakerNote entry (37500). The entry gives only a position
// and a length, so the whole file is passed with them. If either lookup fails the result is empty
// and the callers use their fallbacks.
std::optional<tovira_tiff::MakerNote> canon_maker_note(std::span<const std::uint8_t> file,
                                                       const tovira_tiff::Tiff& tiff) {
  const Ifd* exif = tiff.exif_ifd();
  if (!exif) return std::nullopt;
  const tovira_tiff::TiffEntry* entry = exif->entry(37500);
  if (!entry) return std::nullopt;
  return tovira_tiff::parse_maker_note(file, entry->offset, entry->count(), tiff.big_endian);
}

// Values 5 to 8 of SensorInfo (224) as left, top, right, bottom.
std::optional<canon::Edges> sensor_edges(const tovira_tiff::MakerNote* note) {
  if (!note) return std::nullopt;
  const auto v = note->ifd.get_u64_vec(224);
  // Index 8 is read below, so nine values are the least that will do.
  if (!v || v->size() < 9) return std::nullopt;
  return canon::Edges{(*v)[5], (*v)[6], (*v)[7], (*v)[8]};
}

// The SensorInfo rectangle when it lies strictly inside a width x height image.
std::optional<RawRect> sensor_rect(const tovira_tiff::MakerNote* note, std::uint64_t width,
                                   std::uint64_t height) {
  const auto e = sensor_edges(note);
  if (!e || !(e->bottom < height && e->left < e->right && e->top < e->bottom && e->right < width))
    return std::nullopt;
  // Right and bottom are inclusive, hence the + 1: left 100 and right 5099 give a width of 5000.
  // The ordering tests above keep these unsigned subtractions from wrapping.
  return RawRect{e->left, e->top, e->right - e->left + 1, e->bottom - e->top + 1};
}

// An absent tag reads as 0 and, like a value above 4, gives nothing; decode_mosaic then chooses
// the layout from the camera model.
std::optional<CfaPattern> tagged_cfa(const Ifd& raw) {
  switch (raw.get_u64(50656).value_or(0)) {
    case 1: return CfaPattern::from_name("RGGB");
    case 2: return CfaPattern::from_name("BGGR");
    case 3: return CfaPattern::from_name("GBRG");
    case 4: return CfaPattern::from_name("GRBG");
    default: return std::nullopt;
  }
}

// Fills the fields both paths share from the first directory. The directory list must not be
// empty, which decode checks before it calls either path.
RawImage base_record(const tovira_tiff::Tiff& tiff) {
  RawImage img;
  const Ifd& ifd0 = tiff.ifds.front();
  img.orientation = orientation_of(ifd0);
  img.camera = CameraId::from_ifd(ifd0);
  img.format = RawFormat::Cr2;
  return img;
}

RawResult<RawImage> decode_mosaic(std::span<const std::uint8_t> file, bool metadata_only,
                                  const RawDecodeLimits& limits, const tovira_tiff::Tiff& tiff,
                                  const Ifd& raw, std::span<const std::uint8_t> strip) {
  auto info = ljpeg::frame_info(strip);
  if (!info) return std::unexpected(std::move(info).error());
  const std::optional<CfaPattern> own_cfa = tagged_cfa(raw);

  // The three factors come from the file, so each product is checked; a wrapped count could
  // otherwise pass the bound below.
  std::uint64_t frame_samples = 0;
  const bool overflow =
      __builtin_mul_overflow(std::uint64_t(info->width), std::uint64_t(info->height), &frame_samples) ||
      __builtin_mul_overflow(frame_samples, std::uint64_t(info->components), &frame_samples);
  const std::uint64_t bound = limits.sample_bound();
  Samples::U16 decoded;
  // Without decoding, the header's count stands in for the number of decoded samples, so rows and
  // width follow from the same arithmetic in both modes.
  std::uint64_t decoded_count = frame_samples;
  if (!metadata_only) {
    if (overflow || frame_samples == 0 || frame_samples > bound) return std::unexpected(bad_frame_size_error());
    auto frame = decode_ljpeg_frame(strip, frame_samples);
    if (!frame) return std::unexpected(std::move(frame).error());
    decoded = std::move(frame->samples);
    decoded_count = decoded.size();
  } else {
    if (overflow || frame_samples == 0) return std::unexpected(bad_frame_size_error());
    if (frame_samples > bound) return std::unexpected(RawError::limit("lossless JPEG frame larger than expected"));
  }

  // One row of the JPEG frame holds width x components samples, so 1000 columns of 4 components
  // count as 4000. The image's own width is not read from the header: it is the sample count
  // divided by the rows that the slice widths yield.
  const std::vector<std::size_t> widths =
      mosaic_slice_widths(slice_layout(raw.get_u64_vec(50752)), info->width * info->components);
  auto rows_or = slice_rows(widths, decoded_count);
  if (!rows_or) return std::unexpected(std::move(rows_or).error());
  const std::size_t rows = *rows_or;
  const std::size_t width = std::size_t(decoded_count / rows);
  Samples::U16 samples;
  if (!metadata_only) {
    samples = unslice(decoded, widths, rows);
    decoded = {};
  }

  const auto note_value = canon_maker_note(file, tiff);
  const tovira_tiff::MakerNote* note = note_value ? &*note_value : nullptr;
  RawImage img = base_record(tiff);
  if (const auto rect = sensor_rect(note, width, rows)) {
    img.active_area = *rect;
    // The crop counts from the corner of the active area, not from the corner of the sensor, so an
    // uncropped image starts at 0, 0.
    const RawRect whole{0, 0, rect->width, rect->height};
    img.crop = canon::aspect_crop(note ? &note->ifd : nullptr, whole).value_or(whole);
  } else {
    img.active_area = img.crop = RawRect{0, 0, width, rows};
  }

  std::optional<AsShotWb> from_color_data;
  if (note) {
    if (const auto values = canon::color_data(note->ifd, note->big_endian)) {
      img.color.wb_presets = color_data_wb_presets(*values);
      from_color_data = canon::as_shot_wb(*values);
    }
  }
  // The maker note carries its own byte order; that of the TIFF is used only when there is no
  // note.
  img.as_shot_wb = as_shot_wb(from_color_data, note ? &note->ifd : nullptr,
                              note ? note->big_endian : tiff.big_endian);

  const RawRect& a = img.active_area;
  // Only the active area is sampled, so border pixels do not affect the white estimate. White has
  // to come before black because the search for the masked columns takes it as an argument.
  const std::vector<std::uint16_t> white_rows =
      shared::sample_rows(samples, width, a.x, a.y, a.width, a.height);
  const float white = shared::estimate_white_level(white_rows, info->precision).second;
  img.white = {white};
  const auto [first, end] = strided_sample_means(samples, width, a.x, a.y, a.height, white);
  // At least two columns are needed to cover both columns of a 2 x 2 CFA cell. A narrower range
  // leaves nothing to measure and black becomes 0.
  if (end >= first + 2)
    img.black = shared::masked_area_levels(samples, width, first, end, a.y, a.y + a.height, a.x, a.y).first;
  else
    img.black = CellLevels::uniform(0.0f);

  // A layout stated by the file takes precedence; the model id (tag 16) is only the fallback, and
  // a missing id is passed on as absent with value 0.
  if (own_cfa) {
    img.cfa = *own_cfa;
  } else {
    const auto model = note ? note->ifd.get_u32(16) : std::nullopt;
    img.cfa = cfa_pattern(model.has_value(), model.value_or(0)).first;
  }
  img.width = width;
  img.height = rows;
  img.samples_per_pixel = 1;
  img.bits_per_sample = info->precision;
  img.samples = Samples{std::move(samples)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

// The mean of the four black values of an sRAW ColorData list, or 0 when the version has none
// or they do not look like a black level.
float sraw_black_mean(const tovira_tiff::MakerNote* note) {
  if (!note) return 0.0f;
  const tovira_tiff::TiffEntry* entry = note->ifd.entry(16385);
  if (!entry) return 0.0f;
  const auto values = entry_u16_values(*entry, note->big_endian);
  if (!values || values->empty()) return 0.0f;
  std::size_t at = 0;
  // The first value is the version of the list, and it fixes the index at which the four black
  // values start.
  switch ((*values)[0]) {
    case 6: case 7: case 9: at = 231; break;
    case 10: case 11: at = 276; break;
    case 12: case 13: case 15: at = 326; break;
    default: return 0.0f;
  }
  if (values->size() < at + 4) return 0.0f;
  const auto first = values->begin() + std::ptrdiff_t(at);
  const auto [lo, hi] = std::minmax_element(first, first + 4);
  // Four plausible blacks lie close together: 1023, 1024, 1024, 1025 pass and average 1024, while
  // a spread above 8 or a minimum outside 256 to 4096 suggests the index points at other data.
  if (*lo < 256 || *lo > 4096 || *hi - *lo > 8) return 0.0f;
  float sum = 0;
  for (auto it = first; it != first + 4; ++it) sum += float(*it);
  return sum * 0.25f;
}

// Settles and bounds all sizes before any pixel is decoded, so a bad slice layout is rejected in
// both modes.
RawResult<RawImage> decode_sraw(std::span<const std::uint8_t> file, bool metadata_only,
                                const RawDecodeLimits& limits, const tovira_tiff::Tiff& tiff,
                                const Ifd& raw, std::span<const std::uint8_t> strip) {
  auto info = ljpeg::subsampled_frame_info(strip);
  if (!info) return std::unexpected(std::move(info).error());
  const auto tag = raw.get_u64_vec(50752);
  if (!tag || tag->size() != 3) return std::unexpected(RawError::corrupt("sRAW without slice layout"));
  // The tag describes n slices of width w followed by one of width last. With n = 0 the last slice
  // is the whole row and w only has to be nonzero. The cap of 64 bounds the vector built below.
  const std::uint64_t n = (*tag)[0], w = (*tag)[1], last = (*tag)[2];
  if (n > 64 || w == 0 || last == 0) return std::unexpected(RawError::corrupt("sRAW slice layout"));
  // An MCU holds 2 x v luma samples and one each of Cb and Cr: 4 samples for v = 1, 6 for v = 2. A
  // slice that cut through an MCU could not be moved as whole units.
  const std::size_t v = info->v, unit = 2 * v + 2;
  if ((n > 0 && w % unit != 0) || last % unit != 0)
    return std::unexpected(RawError::corrupt("sRAW slice is not a whole number of MCUs"));

  // The two chroma planes together hold luma / v samples, so a 300 x 200 frame with v = 2 has
  // 60000 + 30000 = 90000.
  std::uint64_t luma = 0, frame = 0, total = 0;
  if (__builtin_mul_overflow(std::uint64_t(info->width), std::uint64_t(info->height), &luma) ||
      __builtin_add_overflow(luma, luma / v, &frame))
    return std::unexpected(RawError::limit("sRAW frame too large"));
  std::vector<std::size_t> widths(static_cast<std::size_t>(n), static_cast<std::size_t>(w));
  widths.push_back(std::size_t(last));
  for (const std::size_t s : widths)
    if (__builtin_add_overflow(total, std::uint64_t(s), &total))
      return std::unexpected(RawError::limit("sRAW slice widths"));
  if (frame == 0 || total == 0 || frame % total != 0)
    return std::unexpected(RawError::corrupt(base::format(
        "sRAW slices ({} samples per row) do not divide the frame ({} samples)", total, frame)));
  // One row of MCUs takes total samples. In the 90000-sample example, slices of 600 and 300 make
  // total 900, hence 100 MCU rows, a width of 2 x 150 = 300 and a height of 2 x 100 = 200.
  const std::uint64_t rows = frame / total;
  const std::uint64_t ow = 2 * (total / unit);
  std::uint64_t oh = 0, pixels = 0, out_samples = 0;
  if (__builtin_mul_overflow(std::uint64_t(v), rows, &oh) || __builtin_mul_overflow(ow, oh, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{3}, &out_samples) || out_samples > limits.sample_bound())
    return std::unexpected(RawError::limit("sRAW image too large"));

  const auto note_value = canon_maker_note(file, tiff);
  const tovira_tiff::MakerNote* note = note_value ? &*note_value : nullptr;
  RawImage img = base_record(tiff);
  if (const auto rect = sensor_rect(note, ow, oh)) {
    img.active_area = *rect;
    img.crop = RawRect{0, 0, rect->width, rect->height};
  } else {
    img.active_area = img.crop = RawRect{0, 0, ow, oh};
  }
  // Black is recorded as 0 and the maker note's black enters only through white: 1024 gives (16383
  // - 1024) x 0.875 = 13439.125, and no usable black gives 14335.125.
  img.white = {(16383.0f - sraw_black_mean(note)) * 0.875f};
  img.black = CellLevels::uniform(0.0f);
  img.as_shot_wb = AsShotWb{1.0f, 1.0f, 1.0f};

  Samples::U16 rgb;
  if (!metadata_only) {
    // The frame size computed from the header also caps the decoder's output, within the caller's
    // own limit.
    auto decoded = ljpeg::decode_subsampled(strip, std::min(limits.sample_bound(), frame), true);
    if (!decoded) return std::unexpected(std::move(decoded).error());
    const sraw::SrawLayout layout{widths, std::size_t(ow), std::size_t(oh), v, std::size_t(rows),
                                  unit, info->width, info->height};
    const SubsampledImage image = sraw::unslice(*decoded, layout);
    *decoded = {};
    // Both gains stay at 1 when the file has no usable reference image or when convert finds no
    // credible fit; neither case fails the decode.
    sraw::ChromaGains gains;
    if (const auto reference = tiffraw::decode_rgb16(file, tiff))
      gains = sraw::convert(image, img.active_area, *reference).value_or(sraw::ChromaGains{});
    rgb = sraw::to_rgb(image, gains.a, gains.b);
  }
  img.width = ow;
  img.height = oh;
  img.samples_per_pixel = 3;
  img.bits_per_sample = 14;
  img.samples = Samples{std::move(rgb)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without IFDs"));
  const Ifd* raw = raw_directory(tiff);
  if (!raw) return std::unexpected(RawError::corrupt("CR2 without raw IFD"));
  // An absent type counts as a mosaic, as does 1; 4 selects the sRAW path. Other types are refused
  // before the strip is touched.
  const std::optional<std::uint64_t> kind = raw->get_u64(50885);
  if (kind && *kind != 1 && *kind != 4)
    return std::unexpected(RawError::unsupported(base::format("Canon raw type {}", *kind)));
  const std::optional<std::uint64_t> offset = raw->get_u64(273);
  if (!offset) return std::unexpected(RawError::tiff(tovira_tiff::TiffError::missing_tag(273)));
  if (auto outside = tiffraw::check_data_offset(*offset); !outside) return std::unexpected(outside.error());
  if (*offset >= file.size()) return std::unexpected(RawError::corrupt("raw strip outside file"));
  // A missing or overflowing byte count means the strip runs to the end of the file, and one that
  // is too long is cut there: offset 1000 with count 5000 in a file of 4000 bytes leaves 3000. The
  // offset test above keeps the subspan in range.
  std::uint64_t end = file.size(), sum = 0;
  if (const auto count = raw->get_u64(279); count && !__builtin_add_overflow(*offset, *count, &sum))
    end = std::min<std::uint64_t>(sum, file.size());
  const std::span<const std::uint8_t> strip = file.subspan(std::size_t(*offset), std::size_t(end - *offset));
  if (kind == 4u) return decode_sraw(file, metadata_only, limits, tiff, *raw, strip);
  return decode_mosaic(file, metadata_only, limits, tiff, *raw, strip);
}

}  // namespace tovira_raw::cr2
