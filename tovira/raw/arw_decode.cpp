// tovira/raw/arw_decode.cpp -- the ARW branch of decode_raw: picks the raw directory and the
// Sony sample encoding, decodes the samples and fills the record with levels, crop, white
// balance and presets.
#include "tovira/raw/arw_decode.h"

#include <algorithm>
#include <cmath>

#include "tovira/raw/arw.h"
#include "tovira/raw/arw6.h"
#include "tovira/raw/arw_lens.h"
#include "tovira/raw/arw_meta.h"
#include "tovira/raw/arw_wb.h"
#include "tovira/raw/arw_ycbcr.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw::arw {

namespace {

using tovira_tiff::Ifd;
using tovira_tiff::image::ImageLayout;

// Chosen from the compression tag, the strip size and the photometric tag; it then selects the
// decoder and the depth on which the default levels rest.
enum class Encoding { Arw2, Packed12, Arw6, Uncompressed, YCbCr, LosslessTiles, Generic };

// Width times height from tags 256 and 257. A missing tag counts as area 0, and the product
// saturates, so a huge size cannot wrap to a small one.
std::uint64_t area_of(const Ifd& ifd) {
  const auto w = ifd.get_u64(256), h = ifd.get_u64(257);
  if (!w || !h) return 0;
  return tiffraw::sat_mul(*w, *h);
}

// Takes the largest directory that is marked as CFA (photometric 32803) or carries a tone curve.
// On equal areas the later one wins, and a candidate of area 0 is still taken when nothing else
// qualifies.
const Ifd* find_raw_directory(const tovira_tiff::Tiff& tiff) {
  const Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const Ifd* ifd : tiff.all_ifds()) {
    if (ifd->get_u64(262) != 32803u && !ifd->contains(28688)) continue;
    const std::uint64_t area = area_of(*ifd);
    if (!best || area >= best_area) best = ifd, best_area = area;
  }
  return best;
}

RawError strip_short_error() { return RawError::corrupt("raw strip shorter than its rows"); }

}  // namespace

// The order matters: the encoding sets the depth, the depth and samples feed the levels, and the
// lens geometry needs the final crop. With metadata_only the same path runs with the sample
// decoding skipped or cut down to checks.
RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only, const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without IFDs"));
  const Ifd& ifd0 = tiff.ifds.front();
  const Ifd* raw = find_raw_directory(tiff);
  if (!raw) return std::unexpected(RawError::unsupported("ARW without a CFA image IFD (old ARW or SR2)"));
  auto layout_or = ImageLayout::from_ifd(*raw);
  if (!layout_or) return std::unexpected(RawError::tiff(std::move(layout_or).error()));
  const ImageLayout& layout = *layout_or;
  const std::uint64_t w = layout.width, h = layout.height, pixels = tiffraw::sat_mul(w, h);
  // The product saturates, so an overflowing size fails this bound too. Later code multiplies w
  // and h plainly and relies on it.
  if (pixels < 1 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));
  const bool ycbcr = layout.compression == 7 && layout.photometric == 6;
  const auto chunks = layout.chunks(file.size());
  if (auto outside = tiffraw::check_data_offsets(layout, file.size()); !outside)
    return std::unexpected(outside.error());
  std::uint64_t total = 0;
  for (const auto& c : chunks) total = tiffraw::sat_add(total, c.byte_count);
  // ARW2 codes 16 samples in 16 bytes, so a 6000x4000 image needs one strip of exactly 24,000,000
  // bytes. Compression 32767 covers other layouts as well, and this size tells them apart.
  const bool one_byte_per_pixel = chunks.size() == 1 && total == pixels;
  const auto curve = raw->get_u64_vec(28688);
  const std::uint32_t bits = layout.bits_per_sample.front();

  Encoding encoding = Encoding::Generic;
  switch (layout.compression) {
    case 32767:
      if (one_byte_per_pixel) {
        // Only a curve that is present and invalid is refused; a missing one is replaced by the
        // default points when the strip is decoded.
        if (curve && !is_valid_tone_curve(*curve))
          return std::unexpected(RawError::unsupported("Sony ARW2 with an invalid tone curve"));
        encoding = Encoding::Arw2;
      } else if (w % 2 == 0 && chunks.size() == 1 && bits == 12 && total == tiffraw::sat_mul(pixels, 3) / 2) {
        // Two samples share three bytes, so 6000x4000 needs 36,000,000 bytes; an even width keeps
        // each row to whole groups of three.
        encoding = Encoding::Packed12;
      } else {
        return std::unexpected(RawError::unsupported(
            "Sony ARW version 1 / packed compressed variant (raw strip is not one byte per pixel)"));
      }
      break;
    case 32766: encoding = Encoding::Arw6; break;
    case 1: encoding = Encoding::Uncompressed; break;
    case 7:
      encoding = ycbcr ? Encoding::YCbCr : is_lossless_quad_tiles(file, layout) ? Encoding::LosslessTiles : Encoding::Generic;
      break;
    default: break;
  }

  // Clamps the strip to the end of the file, so a truncated file gives a shorter span. Call it
  // only when chunk0_inside holds: with an offset past the end, end - c.offset would wrap.
  const auto chunk0 = [&]() -> std::span<const std::uint8_t> {
    const auto& c = chunks.front();
    const std::uint64_t end = std::min<std::uint64_t>(tiffraw::sat_add(c.offset, c.byte_count), file.size());
    return file.subspan(static_cast<std::size_t>(c.offset), static_cast<std::size_t>(end - c.offset));
  };
  const bool chunk0_inside = !chunks.empty() && chunks.front().offset < file.size();

  Samples samples = Samples::zeros_u16(0);
  std::uint32_t depth = bits;
  bool sixteen_bit_storage = false;
  switch (encoding) {
    case Encoding::Arw2:
    case Encoding::Packed12: {
      // Tested before the metadata exit, so both modes report a strip that starts outside the
      // file; one that is cut short is found only when decoding.
      if (!chunk0_inside) return std::unexpected(strip_outside_file_error());
      if (metadata_only) break;
      const auto data = chunk0();
      if (data.size() != (encoding == Encoding::Arw2 ? pixels : total)) return std::unexpected(strip_short_error());
      samples = Samples{encoding == Encoding::Arw2
                            ? decode_arw2(data, layout.width, layout.height,
                                          tone_curve_lut(curve ? *curve : default_curve_points()))
                            : decode_packed12(data, layout.width, layout.height)};
      break;
    }
    case Encoding::Arw6:
      if (chunks.size() != 1) return std::unexpected(RawError::unsupported("ARW6 without exactly one strip"));
      if (bits != 14) return std::unexpected(RawError::unsupported("ARW6 12-bit mode (no sample to verify)"));
      if (!chunk0_inside) return std::unexpected(strip_outside_file_error());
      {
        // Here metadata_only becomes the structure check: the result is then empty, but a damaged
        // tile table or header is still an error.
        auto out = decode_arw6_tiles(chunk0(), w, h, metadata_only);
        if (!out) return std::unexpected(out.error());
        samples = Samples{std::move(*out)};
      }
      break;
    case Encoding::YCbCr: {
      auto rgb = decode_ycbcr(file, layout, *raw, metadata_only, limits.sample_bound());
      if (!rgb) return std::unexpected(rgb.error());
      samples = Samples{std::move(*rgb)};
      break;
    }
    case Encoding::LosslessTiles: {
      if (metadata_only) {
        // Makes the same chunk check that decode_lossless_tiles starts with, without decoding a
        // tile.
        if (auto n = tiffraw::read_chunks(file.size(), layout, limits.sample_bound()); !n)
          return std::unexpected(n.error());
        break;
      }
      auto out = decode_lossless_tiles(file, layout, limits.sample_bound());
      if (!out) return std::unexpected(out.error());
      samples = Samples{std::move(*out)};
      break;
    }
    case Encoding::Uncompressed:
    case Encoding::Generic: {
      bool big_endian = tiff.big_endian;
      unpack::Packing packing = unpack::Packing::MsbFirst;
      // Two or more bytes per pixel mean that each sample fills a 16-bit word, whatever the bits
      // tag says: 12-bit samples at 6000x4000 would then take 48,000,000 bytes, not 36,000,000.
      if (encoding == Encoding::Uncompressed && total >= tiffraw::sat_mul(2, pixels)) {
        sixteen_bit_storage = true;
        packing = unpack::Packing::Word16;
        // The declared order can be wrong. A 14-bit 0x0140 read the wrong way round is 0x4001,
        // over the 16384 limit; when over 1% of the sampled words do that and none do in the other
        // order, the order is flipped. Only the first chunk is examined.
        if (chunk0_inside) big_endian = detect_swapped_samples(chunk0(), bits, tiff.big_endian);
      }
      auto read = tiffraw::read_or_probe(metadata_only, file, file.size(), layout, big_endian, packing, limits);
      if (!read) return std::unexpected(read.error());
      if (read->f32()) return std::unexpected(RawError::unsupported("float ARW"));
      samples = std::move(*read);
      break;
    }
  }
  // From here depth describes the scale of the decoded values, not the stored bits. The ARW2 curve
  // table reaches 16383, hence 14.
  switch (encoding) {
    case Encoding::Arw2: depth = 14; break;
    case Encoding::Packed12: depth = 12; break;
    case Encoding::Arw6: depth = 16; break;
    case Encoding::YCbCr: depth = 14; break;
    default:
      // Samples of fewer than 14 bits in 16-bit words are put on the 14-bit scale, so their
      // default black is 512, not 128.
      if (sixteen_bit_storage && bits < 14) depth = 14;
      break;
  }

  RawImage img;
  img.format = RawFormat::Arw;
  img.width = w;
  img.height = h;
  img.active_area = {0, 0, w, h};
  img.bits_per_sample = depth;
  img.camera = CameraId::from_ifd(ifd0);
  img.orientation = orientation_of(ifd0);
  if (ycbcr) {
    img.samples_per_pixel = 3;
  } else {
    img.cfa = plain_2x2_pattern(*raw).value_or(CfaPattern::from_name("RGGB"));
  }

  Sr2Cell cell;
  // Keeps the addresses of cell and ifd0, so both must outlive it.
  const Sr2Access sr2{&cell, file, &ifd0, tiff.big_endian};
  const Ifd* exif = tiff.exif_ifd();
  std::optional<tovira_tiff::MakerNote> note;
  if (exif)
    if (const auto* e = exif->entry(37500)) note = parse_maker_note(file, tiff.big_endian, *e);
  // Points into note, which must therefore stay alive and unchanged to the end.
  const Ifd* note_ifd = note ? &note->ifd : nullptr;

  // Black and white levels; ARW6 levels are stored at half their sample scale.
  const float scale = layout.compression == 32766 ? 2.0f : 1.0f;
  float black = depth < 14 ? 128.0f : 512.0f;
  // The curve's black level replaces the default only for ARW2; a black tag or the SR2 data can
  // still override it below.
  if (encoding == Encoding::Arw2 && curve) black = curve_black_level(curve).value_or(black);
  const auto tag_black = raw->get_f64_vec(0x7310);
  if (ycbcr) {
    float level = black;
    // The tag's values are averaged whatever their count: four values of 512 give 512, and the
    // stored black is 1024.
    if (tag_black && !tag_black->empty()) {
      double sum = 0;
      for (double v : *tag_black) sum += v;
      level = static_cast<float>(sum / static_cast<double>(tag_black->size()));
    }
    img.black = CellLevels::uniform(level + 512.0f);
  } else if (tag_black && tag_black->size() == 4) {
    // Only a tag of exactly four values is used, one for each position of the 2x2 cell; other
    // counts fall through to the branches below.
    img.black = CellLevels{{static_cast<float>((*tag_black)[0]), static_cast<float>((*tag_black)[1]),
                            static_cast<float>((*tag_black)[2]), static_cast<float>((*tag_black)[3])},
                           {}, {}, 2, 2};
  } else if (depth >= 14) {
    img.black = CellLevels::uniform(sr2_black_levels(cell, file, ifd0, tiff.big_endian).value_or(black));
  } else {
    img.black = CellLevels::uniform(black);
  }
  // Applied after every branch, so defaults are scaled too: for ARW6 a black of 512 becomes 1024.
  img.black.values = scale_cell_levels(img.black.values, scale);

  const auto white_tag = raw->get_f64(50717);
  // A missing, zero or negative tag falls through to the defaults. For ARW6 a tag of 16383 gives
  // 32766, the same as the fixed value used without one.
  const float white_value = white_tag ? static_cast<float>(*white_tag) * scale : 0.0f;
  if (ycbcr) {
    img.white = {16895.0f};
  } else if (white_value > 0) {
    if (!metadata_only)
      if (auto ok = validate_white_range({&white_value, 1}, depth, "ARW: "); !ok)
        return std::unexpected(std::move(ok).error());
    img.white = {white_value};
  } else if (layout.compression == 32766) {
    img.white = {32766.0f};
  } else {
    const std::vector<std::uint16_t> none;
    const auto* u16 = samples.u16();
    // Needs the decoded samples, so they must not be moved into img before this. An ARW2 file read
    // for metadata only has none, and the estimate has just the depth to go on.
    img.white = {shared::estimate_white_level(u16 ? std::span<const std::uint16_t>(*u16) : std::span(none), depth).second};
  }

  // Crop.
  const auto sony_pair = crop_from_tag_pair(*raw, 29895, 29896);
  if (sony_pair && (*sony_pair)[2] != 0 && (*sony_pair)[3] != 0) {
    // The origin is clamped first so that w - x and h - y cannot wrap: at width 6000, an x of 16
    // with a size of 6000 leaves 5984.
    const std::uint64_t x = std::min((*sony_pair)[0], w), y = std::min((*sony_pair)[1], h);
    img.crop = {x, y, std::min((*sony_pair)[2], w - x), std::min((*sony_pair)[3], h - y)};
  } else {
    img.crop = crop_area(*raw, note_ifd, exif ? exif_pixel_size(*exif) : std::nullopt, w, h,
                         encoding == Encoding::Packed12);
    // A crop equal to the full frame counts as none found, and the SR2 data gets a chance to
    // narrow it.
    if (img.crop == RawRect{0, 0, w, h})
      if (const Sr2Private* data = sr2.get())
        if (const auto r = crop_from_sr2(w, h, *data)) img.crop = *r;
  }

  // Presets, body name and as-shot white balance.
  if (!ycbcr)
    if (const Sr2Private* data = sr2.get()) img.color.wb_presets = wb_presets(*data);
  const std::string model = sony_model_id(ifd0.get_string(271).value_or(""), ifd0.get_string(272).value_or(""),
                                          note_ifd);
  // The maker note's own byte order is passed when there is a note, since it need not be the
  // file's.
  img.as_shot_wb = ycbcr ? AsShotWb{1.0f, 1.0f, 1.0f}
                         : sony_as_shot_wb(*raw, sr2, note_ifd, note ? note->big_endian : tiff.big_endian, model);

  // Lens corrections: the lens tags as read with the fitted entry, then the body-and-lens table.
  const auto lens_rect = [](const RawRect& r) { return LensRect{r.x, r.y, r.width, r.height}; };
  // Gives the tag values as read, without the clamping that img.crop received.
  const auto pair_rect = [&](std::uint16_t origin, std::uint16_t size) -> std::optional<LensRect> {
    const auto p = crop_from_tag_pair(*raw, origin, size);
    if (!p) return std::nullopt;
    return LensRect{(*p)[0], (*p)[1], (*p)[2], (*p)[3]};
  };
  // Allows 0.005 either way: 6024x4024 is 1.497 and passes, 4:3 does not. A zero height is refused
  // before the division.
  const auto three_two = [](const LensRect& r) {
    return r.height != 0 && std::abs(static_cast<double>(r.width) / static_cast<double>(r.height) - 1.5) <= 0.005;
  };
  ArwCropInputs geometry;
  geometry.sony_crop = pair_rect(29895, 29896);
  geometry.default_crop = pair_rect(50719, 50720);
  geometry.width = w;
  geometry.height = h;
  geometry.crop = lens_rect(img.crop);
  geometry.default_crop_used = lens_rect(default_crop(*raw, w, h).value_or(img.crop));
  geometry.compression = layout.compression;
  geometry.ycbcr = ycbcr;
  geometry.three_two = three_two(geometry.crop) && three_two(geometry.default_crop_used);
  const std::string model_text = ifd0.get_string(272).value_or("");
  auto lens = read_sony_lens_correction(file, tiff.big_endian, tiff.bigtiff, *raw, sr2.get(), model_text, geometry);
  std::vector<DngOpcode> table_entries;
  if (!ycbcr && three_two(geometry.crop)) {
    std::optional<std::string> lens_model;
    if (exif)
      if (auto s = exif->get_string(42036)) {
        const auto first = s->find_first_not_of(" \t"), last = s->find_last_not_of(" \t");
        // Drops blanks at both ends; a name of blanks alone stays unset, as if the tag were
        // absent.
        if (first != std::string::npos) lens_model = s->substr(first, last - first + 1);
      }
    std::optional<double> focal = exif ? exif->get_f64(37386) : std::nullopt;
    if (!focal) focal = ifd0.get_f64(37386);
    // The flag, not the number, tells whether the focal length is usable: a missing one is passed
    // as 0.0, and zero, negative or non-finite values are passed on with the flag false.
    const bool focal_found = focal && std::isfinite(*focal) && *focal > 0;
    table_entries = arw_lens::model_specific_distortion(
        *raw, model_text, lens_model ? std::optional<std::string_view>(*lens_model) : std::nullopt, focal_found,
        focal.value_or(0.0), w, h, geometry.default_crop_used);
  }
  // Must run before the record is moved into img on the next line.
  if (!table_entries.empty() && lens.record) lens.record->fit_result = 0;
  img.sony_lens = std::move(lens.record);
  img.opcode_list_3 = append_lens_opcodes(std::move(lens.opcode), std::move(table_entries));

  img.samples = std::move(samples);
  // Passes metadata_only on because the samples may then be empty.
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::arw
