/*
 * Turns an uncompressed ORF file into a validated RawImage. decode checks the TIFF layout and the
 * strip table, then picks one of four sample layouts from the byte total, the strip count and the
 * tagged depth, and unpacks into one 16-bit buffer. That step also settles the bit depth, which
 * the black and white levels depend on, so levels come after it. The CFA comes from Exif or is
 * guessed from the unpacked samples, which is why a metadata-only call may still unpack. Olympus
 * maker-note tags supply crop, black level and white balance where present.
 */
#include "tovira/raw/orf_raw.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/orf.h"
#include "tovira/raw/pef.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::orf {

namespace {

// Stands for a byte total too large to count. The guards against kSaturated / 10 and kSaturated /
// 8 in decode keep such a total out of the multiplications.
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

RawError block_row_error() { return RawError::corrupt("ORF 12-bit block row has the wrong size"); }

RawResult<void> unpack_block_row(std::span<const std::uint8_t> row, std::span<std::uint16_t> out) {
  if (out.size() % 10 != 0 || row.size() != out.size() / 10 * 16) return std::unexpected(block_row_error());
  for (std::size_t b = 0; b < out.size() / 10; ++b) {
    const std::uint8_t* in = row.data() + 16 * b;
    std::uint16_t* dst = out.data() + 10 * b;
    // Three bytes hold two samples, low bits first: 0x34 0x12 0x56 gives 0x234 and 0x561. Five
    // such groups use 15 bytes, and the 16th is skipped because in is set afresh for each block.
    for (int g = 0; g < 5; ++g, in += 3) {
      dst[2 * g] = std::uint16_t(in[0] | (in[1] & 0x0F) << 8);
      dst[2 * g + 1] = std::uint16_t(in[1] >> 4 | in[2] << 4);
    }
  }
  return {};
}

// Unpacks one row on its own: the accumulator starts empty, so bits left over at the end of a row
// never reach the next one. Bytes past the end of row count as 0, so a short row ends in zero
// samples.
void unpack_word_row(std::span<const std::uint8_t> row, std::span<std::uint16_t> out) {
  std::uint64_t acc = 0;
  std::uint32_t held = 0;
  std::size_t pos = 0;
  for (std::uint16_t& s : out) {
    // Refilling only below 12 held bits keeps at most 11 + 32 = 43 live bits in the 64-bit
    // accumulator. Used bits stay above them and are masked off when a sample is taken. The count
    // runs 32, 20, 8, then 40 after a refill, so three words give eight samples.
    if (held < 12) {
      std::uint32_t word = 0;
      for (int k = 0; k < 4; ++k, ++pos)
        if (pos < row.size()) word |= std::uint32_t(row[pos]) << (8 * k);
      acc = acc << 32 | word;
      held += 32;
    }
    s = std::uint16_t(acc >> (held - 12) & 0xFFF);
    held -= 12;
  }
}

}  // namespace

RawResult<Samples::U16> unpack_12bit_rows(std::span<const std::uint8_t> strip,
                                                        std::uint64_t width, std::uint64_t height) {
  Samples::U16 out = Samples::zeroed_u16(width * height);
  const std::uint64_t row_bytes = width / 10 * 16;
  // Dividing the strip size avoids overflow in height * row_bytes, and the max avoids a division
  // by zero when width is 0. Passing this test means that each subspan below lies inside the
  // strip.
  if (width % 10 != 0 || strip.size() / std::max<std::uint64_t>(row_bytes, 1) < height)
    return std::unexpected(block_row_error());
  // Rows write to separate parts of out and need no lock; the flag is the one thing the workers
  // share, hence atomic.
  std::atomic<bool> failed = false;
  base::parallel::for_each(height, [&](std::size_t row) {
    if (!unpack_block_row(strip.subspan(row * row_bytes, row_bytes), std::span(out).subspan(row * width, width)))
      failed = true;
  });
  if (failed) return std::unexpected(block_row_error());
  return out;
}

Samples::U16 unpack_packed_rows(std::span<const std::uint8_t> strip, std::uint64_t width,
                                              std::uint64_t height, std::uint64_t stride) {
  Samples::U16 out = Samples::zeroed_u16(width * height);
  base::parallel::for_each(height, [&](std::size_t row) {
    const std::uint64_t at = row * stride;
    // A row that starts past the strip gets an empty span and one cut off by its end gets a
    // shorter span. Both still yield width samples, with zeros for the absent bytes.
    const auto bytes = at < strip.size() ? strip.subspan(at, std::min(stride, strip.size() - at))
                                         : std::span<const std::uint8_t>{};
    unpack_word_row(bytes, std::span(out).subspan(row * width, width));
  });
  return out;
}

// Accepts strips only if together they hold exactly height packed rows and leave a single gap,
// right after the even rows. With height 5 the rows 0, 2, 4 come first, then the gap, then rows 1
// and 3, and the result has six entries: five row starts and the end of the last strip.
std::optional<std::vector<std::uint64_t>> field_row_offsets(std::span<const std::uint64_t> offsets,
                                                            std::span<const std::uint64_t> counts,
                                                            std::uint64_t width, std::uint64_t height,
                                                            std::uint64_t file_length) {
  const std::size_t strips = std::min(offsets.size(), counts.size());
  if (strips < 2 || width % 2 != 0 || height < 3 || height % 2 == 0) return std::nullopt;
  const std::uint64_t row = width / 2 * 3;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < strips; ++i)
    if (__builtin_add_overflow(total, counts[i], &total)) return std::nullopt;
  if (row == 0 || total != height * row) return std::nullopt;
  std::vector<std::uint64_t> rows;
  std::uint64_t previous_end = 0;
  int gaps = 0;
  for (std::size_t i = 0; i < strips; ++i) {
    const std::uint64_t start = offsets[i], count = counts[i];
    std::uint64_t end = 0;
    // Whole, non-empty strips inside the file keep each row start valid and make rows grow with
    // every strip, so the row count tested at a gap can match only once.
    if (count == 0 || count % row != 0 || __builtin_add_overflow(start, count, &end) || end > file_length)
      return std::nullopt;
    if (i > 0) {
      if (start < previous_end) return std::nullopt;
      // Adjoining strips of one field may touch. A jump is allowed only when the even rows, height
      // / 2 + 1 for an odd height, are complete.
      if (start > previous_end) {
        if (rows.size() != height / 2 + 1) return std::nullopt;
        ++gaps;
      }
    }
    for (std::uint64_t at = start; at < end; at += row) rows.push_back(at);
    previous_end = end;
  }
  // Strips without any gap are refused here, since their rows would not be two separate fields. At
  // least one more row's worth of bytes must also follow the last strip.
  if (gaps != 1 || rows.size() != height || file_length - previous_end < row) return std::nullopt;
  rows.push_back(previous_end);
  return rows;
}

Samples::U16 unpack_field_rows(std::span<const std::uint8_t> file,
                                             std::span<const std::uint64_t> rows, std::uint64_t width,
                                             std::uint64_t height) {
  Samples::U16 out = Samples::zeroed_u16(width * height);
  const std::uint64_t row_bytes = width / 2 * 3, first_field = (height + 1) / 2;
  base::parallel::for_each(height, [&](std::size_t y) {
    // Even rows index the first field and odd rows follow it: with height 5, first_field is 3, so
    // row 4 reads entry 2 and row 3 reads entry 1 + 3 = 4.
    const std::uint64_t entry = y % 2 == 0 ? y / 2 : y / 2 + first_field;
    if (entry >= rows.size()) return;
    const std::uint64_t at = rows[entry];
    // Subtracting after the first test avoids overflow in at + row_bytes. A row that fails stays
    // zero and the others are still unpacked.
    if (at > file.size() || row_bytes > file.size() - at) return;
    unpack::unpack_msb_stream(file.subspan(at, row_bytes), 12, std::span(out).subspan(y * width, width));
  });
  return out;
}

std::array<std::optional<std::uint64_t>, 4> crop_area(const tovira_tiff::Ifd& image_processing) {
  return {image_processing.get_u64(0x0612), image_processing.get_u64(0x0613),
          image_processing.get_u64(0x0614), image_processing.get_u64(0x0615)};
}

// Relies on the two greens of a 2 x 2 cell having nearly equal sums, so the diagonal with the
// smaller difference is taken as green. This finds the green diagonal but cannot tell red from
// blue, so GBRG and BGGR are never returned. A tie, as with no samples, gives RGGB.
CfaPattern guess_cfa(std::span<const std::uint16_t> samples, std::uint64_t width, std::uint64_t height,
                     const RawRect& crop) {
  constexpr std::uint64_t kBand = 128, kCell = 32;
  // Rounding up to even coordinates keeps r % 2 and c % 2 equal to the parity in the full frame,
  // so the pattern is named from the image origin and not from the crop corner.
  const std::uint64_t y0 = (crop.y + 1) & ~std::uint64_t{1}, x0 = (crop.x + 1) & ~std::uint64_t{1};
  const std::uint64_t y_end = std::min(crop.y + crop.height, height);
  const std::uint64_t x_end = std::min(crop.x + crop.width, width);
  // One 32-sample cell is read at the start of each 128-sample band, and a last partial band
  // counts if a whole cell fits: a span of 300 gives 2 full bands plus one for the remaining 44,
  // so 3.
  const auto bands = [&](std::uint64_t start, std::uint64_t end) -> std::uint64_t {
    if (end <= start) return 0;
    const std::uint64_t span = end - start;
    return span / kBand + (span % kBand >= kCell ? 1 : 0);
  };
  double d1 = 0, d2 = 0;
  for (std::uint64_t by = 0; by < bands(y0, y_end); ++by) {
    for (std::uint64_t bx = 0; bx < bands(x0, x_end); ++bx) {
      double sum[2][2] = {};
      for (std::uint64_t r = 0; r < kCell; ++r) {
        const std::uint64_t y = y0 + by * kBand + r;
        for (std::uint64_t c = 0; c < kCell; ++c) {
          const std::uint64_t x = x0 + bx * kBand + c, at = y * width + x;
          if (x < width && at < samples.size()) sum[r % 2][c % 2] += samples[at];
        }
      }
      // Differences are added up as absolute values per cell, so opposite signs in different parts
      // of the picture do not cancel out.
      d1 += std::fabs(sum[0][0] - sum[1][1]);
      d2 += std::fabs(sum[0][1] - sum[1][0]);
    }
  }
  return CfaPattern::from_name(d1 < d2 ? "GRBG" : "RGGB");
}

std::optional<float> read_level_tag(std::uint32_t bits, const tovira_tiff::Ifd& maker) {
  const auto levels = maker.get_f64_vec(0x1012);
  const auto valid = maker.get_u64(0x102C);
  if (!levels || levels->size() != 4 || !valid || *valid < 8 || *valid > bits) return std::nullopt;
  const double mean = ((*levels)[0] + (*levels)[1] + (*levels)[2] + (*levels)[3]) / 4.0;
  // Scales the level from its own depth to that of the samples: a mean of 64 at 10 valid bits
  // becomes 256 for 12-bit data. The valid range test above keeps the shift from going negative.
  const double level = std::ldexp(mean, int(bits - *valid));
  // The negated comparisons also reject NaN. A level of a quarter of full scale or more, 1024 for
  // 12 bits, is refused as well.
  if (!(level >= 0) || !(level < std::ldexp(1.0, int(bits)) / 4)) return std::nullopt;
  return float(level);
}

std::optional<std::pair<std::vector<double>, double>> read_f64_tags(const tovira_tiff::Ifd& image_processing) {
  auto levels = image_processing.get_f64_vec(0x0100);
  if (!levels) return std::nullopt;
  const auto green = image_processing.get_f64(0x011F);
  return std::pair{std::move(*levels), green && std::isfinite(*green) && *green > 0 ? *green : 256.0};
}

// Levels of 480 and 384 with a green of 256 give gains of 1.875, 1 and 1.5.
std::optional<AsShotWb> as_shot_wb(std::span<const double> levels, double green) {
  if (levels.size() < 2) return std::nullopt;
  return AsShotWb{float(levels[0] / green), 1.0f, float(levels[1] / green)};
}

RawError strip_outside_file_error() { return RawError::corrupt("ORF strip outside file"); }

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without IFDs"));
  const tovira_tiff::Ifd& ifd0 = tiff.ifds.front();
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd0);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height, pixels = w * h;
  if (pixels == 0 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));

  if (layout->compression == 1) {
    // Later code takes front() of both tables and indexes them together, so they must be non-empty
    // and equally long, with each strip non-empty and inside the file.
    bool usable = !layout->offsets.empty() && layout->offsets.size() == layout->byte_counts.size();
    for (std::size_t i = 0; usable && i < layout->offsets.size(); ++i) {
      std::uint64_t end = 0;
      usable = layout->byte_counts[i] != 0 &&
               !__builtin_add_overflow(layout->offsets[i], layout->byte_counts[i], &end) && end <= file.size();
    }
    if (!usable) return std::unexpected(RawError::corrupt("ORF strip table is missing or outside file"));
    if (auto outside = tiffraw::check_data_offsets(*layout, file.size()); !outside)
      return std::unexpected(outside.error());
  } else {
    return std::unexpected(RawError::unsupported(base::format("ORF compression {}", layout->compression)));
  }

  const std::optional<CfaPattern> exif_cfa = cfa_pattern(tiff);
  const auto note = maker_note_ifd(file, tiff);
  const auto processing = note ? image_processing_ifd(file, *note, 0x2040) : std::nullopt;

  const auto chunks = layout->chunks(file.size());
  std::uint64_t stored = 0;
  for (const auto& c : chunks)
    if (__builtin_add_overflow(stored, c.byte_count, &stored)) stored = kSaturated;
  const std::uint32_t tagged_bits = layout->bits_per_sample.front();
  const bool one_strip = layout->offsets.size() == 1;
  // Unpacking can be skipped only if Exif names the CFA, because guess_cfa needs samples.
  const bool skip = metadata_only && exif_cfa.has_value();
  const std::uint64_t first_offset = layout->offsets.front();
  const std::uint64_t available =
      first_offset < file.size() ? std::min<std::uint64_t>(layout->byte_counts.front(), file.size() - first_offset) : 0;

  Samples::U16 samples;
  std::uint32_t bits = 12;
  bool fields = false;
  // The tests run from the largest storage to the smallest. At two bytes or more per pixel the
  // data is read as 16-bit words, even for a metadata-only call, since the true depth shows only
  // in the sample values.
  if (stored / 2 >= pixels) {
    auto read = tiffraw::read_image_data(file, file.size(), *layout, tiff.big_endian, unpack::Packing::Word16, limits);
    if (!read) return std::unexpected(std::move(read).error());
    if (!read->u16()) return std::unexpected(RawError::unsupported("float ORF"));
    samples = std::move(*read->u16());
    // Few enough hits mean that the data sits in the upper 12 bits, and the shift brings it down:
    // 0xFFF0 becomes 0x0FFF.
    if (700 * std::uint64_t(shared::count_low_nibble(samples, 7)) <= pixels) {
      base::parallel::for_range(samples.size(), [&](std::size_t a, std::size_t b) {
        for (std::size_t i = a; i < b; ++i) samples[i] >>= 4;
      });
      bits = 12;
    } else {
      std::uint16_t top = 0;
      for (std::size_t i = 0; i < samples.size(); i += 31) top = std::max(top, samples[i]);
      // The depth follows the largest sampled value: 4095 gives 12 bits, 4096 gives 14 and 16384
      // gives 16.
      bits = top < 4096 ? 12 : top < 16384 ? 14 : 16;
    }
  } else if (one_strip && w % 10 == 0 && stored <= kSaturated / 10 && 10 * stored == 16 * pixels) {
    // This layout takes exactly 1.6 bytes per pixel, which also falls in the 1.5 to 1.625 range of
    // the next branch, so it has to be tested first. A width of 4000 gives rows of 6400 bytes.
    if (first_offset >= file.size()) return std::unexpected(strip_outside_file_error());
    if (available != stored || stored != h * (w / 10 * 16))
      return std::unexpected(RawError::corrupt("ORF strip shorter than its rows"));
    if (!skip) {
      auto rows = unpack_12bit_rows(file.subspan(first_offset, available), w, h);
      if (!rows) return std::unexpected(std::move(rows).error());
      samples = std::move(*rows);
    }
  } else if (tagged_bits == 12 && one_strip && stored <= kSaturated / 8 && 12 * pixels <= 8 * stored &&
             8 * stored < 13 * pixels) {
    if (first_offset >= file.size()) return std::unexpected(strip_outside_file_error());
    if (8 * available < 12 * pixels) return std::unexpected(RawError::corrupt("ORF strip shorter than its samples"));
    // The stride is derived from the strip size, so padding at the end of each row is stepped
    // over.
    if (!skip) samples = unpack_packed_rows(file.subspan(first_offset, available), w, h, available / h);
  } else {
    // Several strips of packed rows end up here, because the two branches above need a single
    // strip. If they do not form two fields, the file is reported as compressed, whatever its
    // compression tag says.
    std::optional<std::vector<std::uint64_t>> rows;
    if (tagged_bits == 12 && layout->samples_per_pixel == 1 && layout->planar_config != 2 &&
        layout->offsets.size() == layout->byte_counts.size())
      rows = field_row_offsets(layout->offsets, layout->byte_counts, w, h, file.size());
    if (!rows) return std::unexpected(RawError::unsupported("Olympus compressed ORF"));
    fields = true;
    if (!skip) samples = unpack_field_rows(file, *rows, w, h);
  }

  RawImage img;
  img.active_area = {0, 0, w, h};
  if (processing) {
    const auto [left, top, cw, ch] = crop_area(*processing);
    // The crop is used only if all four tags exist and the rectangle is non-empty and inside the
    // image; otherwise the full frame stays active. Testing left and top first keeps the
    // subtractions from wrapping.
    if (left && top && cw && ch && *cw != 0 && *ch != 0 && *left <= w && *top <= h && w - *left >= *cw &&
        h - *top >= *ch)
      img.active_area = {*left, *top, *cw, *ch};
  }
  const RawRect& active = img.active_area;
  // The CFA must be known before the black levels, which are assigned to cells by the colours
  // found at the corner of the active area.
  CfaPattern cfa = exif_cfa ? *exif_cfa : guess_cfa(samples, w, h, active);

  const auto black = processing ? processing->get_f64_vec(0x0600) : std::nullopt;
  if (black && black->size() == 4) {
    CellLevels cells;
    cells.values = pef::black_levels_per_cell(cfa.offset_colors(active.x, active.y).colors,
                                              {(*black)[0], (*black)[1], (*black)[2], (*black)[3]});
    cells.repeat_width = 2;
    cells.repeat_height = 2;
    img.black = std::move(cells);
  } else if (note && !processing) {
    // The maker note's own level is used only when there is no image-processing directory. If that
    // directory exists without four black values, img.black keeps its default.
    img.black = CellLevels::uniform(read_level_tag(bits, note->ifd).value_or(0.0f));
  }

  if (const auto wb = processing ? read_f64_tags(*processing) : std::nullopt;
      wb && wb->first.size() >= 2 && wb->first[0] > 0 && wb->first[1] > 0) {
    img.as_shot_wb = as_shot_wb(wb->first, wb->second);
  } else if (note && (fields || !processing)) {
    const auto red = note->ifd.get_f64(0x1017), blue = note->ifd.get_f64(0x1018);
    // After division by 256 these limits keep both gains strictly between 0.1 and 10. If either
    // value fails, no white balance is set.
    const auto in_range = [](const std::optional<double>& v) { return v && *v > 25.6 && *v < 2560.0; };
    if (in_range(red) && in_range(blue)) img.as_shot_wb = AsShotWb{float(*red / 256), 1.0f, float(*blue / 256)};
  }

  // Must run before samples is moved into img. With unpacking skipped, the white level is the
  // largest value of the depth, 4095 for 12 bits.
  img.white = {samples.empty() ? float((std::uint64_t{1} << bits) - 1)
                               : shared::estimate_white_level(samples, bits).second};
  img.cfa = std::move(cfa);
  img.format = RawFormat::Orf;
  img.width = w;
  img.height = h;
  img.samples_per_pixel = 1;
  img.bits_per_sample = bits;
  img.crop = {0, 0, active.width, active.height};
  img.orientation = orientation_from_exif(ifd0.get_u16(274));
  img.camera = CameraId::from_ifd(ifd0);
  img.samples = Samples{std::move(samples)};
  // The flag is passed on because a metadata-only record may have no samples.
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::orf
