/*
 * Turns a Pentax raw file into a checked image record, or into its metadata alone. decode parses
 * the TIFF and the maker note, then reads the samples as 16-bit words, packed bits or a Huffman
 * stream, depending on the compression tag. The white level comes from those samples; the image
 * area comes from the maker note or, failing that, from a border search that needs both samples
 * and white level. Black levels depend in turn on the area's origin and the colour pattern, so
 * these steps have to run in this order. Failures travel up as RawError values, while missing
 * optional tags lead to fallbacks.
 */
#include "tovira/raw/pef.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/memory.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/orf.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::pef {

namespace {

// Reads two bytes without a bounds check, so callers test the size first.
std::uint16_t pef_word(const std::uint8_t* p, bool big_endian) {
  return std::uint16_t(big_endian ? p[0] << 8 | p[1] : p[1] << 8 | p[0]);
}

// Most-significant-bit-first reader that counts every bit it hands out; bytes past the end are 0.
class PefBits {
 public:
  // Keeps a view of the bytes, which must outlive the reader.
  explicit PefBits(std::span<const std::uint8_t> data) : data_(data) {}

  // Looks at the next 12 bits without counting them, so looking past the end while decoding the
  // last codes is not yet an error.
  std::uint32_t peek12() {
    fill(12);
    return std::uint32_t(acc_ >> (held_ - 12)) & 0xFFF;
  }
  void skip(std::uint32_t n) {
    fill(n);
    held_ -= n;
    consumed_ += n;
  }
  std::uint32_t take(std::uint32_t n) {
    if (n == 0) return 0;
    fill(n);
    // Bits already handed out stay in acc_ above held_, so the mask is needed to drop them. n has
    // to stay below 32 for the shift; decode_compressed asks for at most 16.
    const auto v = std::uint32_t(acc_ >> (held_ - n)) & ((1u << n) - 1);
    held_ -= n;
    consumed_ += n;
    return v;
  }
  std::uint64_t consumed() const { return consumed_; }

 private:
  // Zero bytes stand in for missing data, so reading never fails here. The overrun shows up only
  // in consumed(), which the caller has to compare with the real bit count.
  void fill(std::uint32_t need) {
    while (held_ < need) {
      acc_ = acc_ << 8 | (pos_ < data_.size() ? data_[pos_] : 0);
      ++pos_;
      held_ += 8;
    }
  }
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  std::uint64_t acc_ = 0;
  std::uint32_t held_ = 0;
  std::uint64_t consumed_ = 0;
};

// Mean of the samples at start, start + step, ... (count of them); absent samples count as 0.
double strided_mean(std::span<const std::uint16_t> samples, std::uint64_t start, std::uint64_t step,
                    std::uint64_t count) {
  double sum = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = start + i * step;
    if (at < samples.size()) sum += samples[at];
  }
  // The divisor is the requested count even when some samples were absent, and a count of 0 gives
  // 0 instead of a division by zero.
  return count ? sum / double(count) : 0.0;
}

struct EdgeCut {
  std::uint64_t start = 0, length = 0;
};

// Leading and trailing border of N lines with line means m.
template <class Mean>
EdgeCut search_borders(std::uint64_t n, Mean m, double g, double r, double t) {
  // n must be well above 64, or n - 1 - k - d below would wrap. border_crop calls this only with n
  // of at least 256.
  constexpr std::uint64_t kMaxLines = 64;
  const auto clipped = [&](std::uint64_t i) { return m(i) - g >= 0.98 * r; };
  // A small residue above black in the first unclipped line, under 1% of the range, is added to
  // the threshold so that a slightly raised border still counts as dark. A larger or negative
  // residue adds nothing.
  const auto base_at = [&](std::uint64_t i) {
    const double v = m(i) - g;
    return v > 0 && v < 0.01 * r ? v : 0.0;
  };

  // Clipped lines at the edge are passed over first; they belong to a border only if dark lines
  // follow them.
  std::uint64_t i = 0;
  while (i < kMaxLines && clipped(i)) ++i;
  std::uint64_t lead = 0;
  if (i < kMaxLines) {
    const double b = base_at(i);
    lead = kMaxLines;
    for (std::uint64_t j = i; j < kMaxLines; ++j) {
      if (!(t + b > m(j) - g)) {
        lead = j == i ? 0 : j;
        break;
      }
    }
  }

  // The same search from the far edge inwards, with k clipped lines and then d dark ones.
  std::uint64_t k = 0;
  while (k < kMaxLines && clipped(n - 1 - k)) ++k;
  std::uint64_t trail = 0;
  if (k < kMaxLines) {
    const double b = base_at(n - 1 - k);
    trail = kMaxLines;
    for (std::uint64_t d = 0; k + d < kMaxLines; ++d) {
      if (!(t + b > m(n - 1 - k - d) - g)) {
        trail = d == 0 ? 0 : k + d;
        break;
      }
    }
  }
  EdgeCut cut;
  // Start is rounded up and length down to even numbers, which keeps the 2 x 2 colour pattern in
  // phase. With n = 300, lead = 7 and trail = 5, start is 8, 287 lines remain and length becomes
  // 286.
  cut.start = (lead + 1) & ~std::uint64_t{1};
  const std::uint64_t rest = n - trail >= cut.start ? n - trail - cut.start : 0;
  cut.length = rest & ~std::uint64_t{1};
  return cut;
}

}  // namespace

RawResult<huffman::HuffmanTable> read_huffman_table(std::span<const std::uint8_t> bytes,
                                                    bool big_endian) {
  if (bytes.size() < 2) return std::unexpected(RawError::corrupt("PEF Huffman table too short"));
  const std::uint32_t d = pef_word(bytes.data(), big_endian);
  const std::uint64_t n = std::uint64_t{d} + 12;
  // Two bytes of d, twelve skipped bytes, 2n bytes of codes and n bytes of lengths make 3n + 14.
  // For d = 5, n is 17, the lengths begin at byte 48 and 65 bytes are needed. The indexing below
  // relies on this check.
  if (d > 5 || bytes.size() < 3 * n + 14)
    return std::unexpected(RawError::corrupt(
        base::format("PEF Huffman table: {} symbols in {} bytes", n, bytes.size())));
  std::vector<huffman::HuffmanTable::Code> codes(n);
  for (std::size_t i = 0; i < n; ++i) {
    codes[i].code = pef_word(bytes.data() + 14 + 2 * i, big_endian) & 0x0FFF;
    codes[i].length = bytes[14 + 2 * n + i];
  }
  return huffman::HuffmanTable::build(codes);
}

RawResult<Samples::U16> decode_compressed(std::span<const std::uint8_t> data,
                                                        const huffman::HuffmanTable& table,
                                                        std::uint32_t width, std::uint32_t height,
                                                        std::uint32_t bits) {
  const std::uint64_t count = std::uint64_t{width} * height;
  const std::uint64_t len = data.size();
  // Each sample takes at least one bit, so a stream with fewer bits than samples is refused before
  // the output is allocated: 6000 x 4000 samples need at least 3,000,000 bytes. The 2^61 test
  // keeps 8 * len from overflowing.
  if (len < (std::uint64_t{1} << 61) && 8 * len < count)
    return std::unexpected(RawError::corrupt(base::format(
        "PEF: {} x {} samples need more than the {} bytes of data there", width, height, len)));
  Samples::U16 out = Samples::zeroed_u16(count);
  // The output is 16 bits wide, so larger depths are capped: 12 bits give 4095, and 16 or more
  // give 65535.
  const std::int64_t max = (std::int64_t{1} << std::min<std::uint32_t>(bits, 16)) - 1;
  const std::uint64_t data_bits = len < (std::uint64_t{1} << 61) ? 8 * len
                                                                   : std::numeric_limits<std::uint64_t>::max();
  PefBits in(data);
  // Indexed by row parity and column: the first two samples of a row are predicted from the row
  // two above, which has the same filter colours. Rows 0 and 1 start from 0.
  std::int32_t vpred[2][2] = {{0, 0}, {0, 0}};
  for (std::uint32_t row = 0; row < height; ++row) {
    std::int32_t hpred[2] = {0, 0};
    std::uint16_t* dst = out.data() + std::uint64_t{row} * width;
    for (std::uint32_t col = 0; col < width; ++col) {
      const std::uint32_t e = table.lookup[in.peek12()];
      const std::uint32_t code_length = huffman::entry_code_length(e);
      if (code_length == 0)
        return std::unexpected(
            RawError::corrupt(base::format("PEF: invalid Huffman code at row {}", row)));
      std::int32_t diff = 0;
      // A non-zero total length means the entry already holds the finished difference, and code
      // and difference bits are skipped together. Otherwise the entry gives just the category, and
      // the difference bits are read separately.
      if (const std::uint32_t total = huffman::entry_total_length(e); total != 0) {
        diff = huffman::entry_difference(e);
        in.skip(total);
      } else {
        const std::uint32_t category = huffman::entry_symbol(e);
        // Checked before the bits are taken, because a larger category would break the shifts in
        // take and in the sign step below.
        if (category > 16)
          return std::unexpected(
              RawError::corrupt(base::format("PEF: invalid Huffman code at row {}", row)));
        in.skip(code_length);
        if (category != 0) {
          const auto v = std::int32_t(in.take(category));
          // The lower half of the values stands for negative differences. In category 3, the bits
          // 101 (5) give 5, while 010 (2) is below 4 and gives 2 - 8 + 1 = -5.
          diff = v < (1 << (category - 1)) ? v - (1 << category) + 1 : v;
        }
      }
      std::int32_t value = 0;
      std::int32_t& pred = col < 2 ? vpred[row & 1][col] : hpred[col & 1];
      // The predictors are not clamped, so a damaged stream can drive them out of 32 bits; that
      // ends decoding instead of overflowing a signed integer.
      if (__builtin_add_overflow(diff, pred, &value))
        return std::unexpected(
            RawError::corrupt(base::format("PEF: predictor out of range at row {}", row)));
      // The unclamped value is the one carried on; clamping it here would shift the samples
      // predicted from it.
      pred = value;
      // The first two columns seed the horizontal predictors, so column 2 builds on column 0 and
      // column 3 on column 1 of the same row.
      if (col < 2) hpred[col] = value;
      dst[col] = std::uint16_t(std::clamp<std::int64_t>(value, 0, max));
    }
    // Tested once a row, so at most one row is decoded from the padding zeros before the error is
    // returned.
    if (in.consumed() > data_bits)
      return std::unexpected(
          RawError::corrupt(base::format("PEF: data ends at row {} of {}", row, height)));
  }
  return out;
}

RawRect border_crop(std::span<const std::uint16_t> samples, std::uint64_t width,
                    std::uint64_t height, std::optional<double> black, float white) {
  const RawRect whole{0, 0, width, height};
  // Below 256 the strides sr and sc would be 0 and the divisions by them undefined; search_borders
  // also depends on this minimum.
  if (width < 256 || height < 256) return whole;
  const std::uint64_t sr = height / 256, sc = width / 256;
  // Rounded up so that a partial last stride is counted: height 4000 gives a stride of 15 and 267
  // rows, the last being row 3990.
  const std::uint64_t rows_taken = (height + sr - 1) / sr, cols_taken = (width + sc - 1) / sc;
  const auto column_mean = [&](std::uint64_t x) {
    return strided_mean(samples, x, sr * width, rows_taken);
  };
  const auto row_mean = [&](std::uint64_t y) { return strided_mean(samples, y * width, sc, cols_taken); };

  double centre_sum = 0;
  // Samples the middle half of the width, away from possible borders. For width 6400 it visits
  // columns 1600, 1700 and so on to 4700, which are 32 columns, and 0.03125 is 1/32.
  for (std::uint64_t x = width / 4; x < 3 * width / 4; x += width / 64) centre_sum += column_mean(x);
  const double centre = 0.03125 * centre_sum;
  const double g = black.value_or(0.0);
  // With a known black level the threshold is 1/256 of the range but at least 16: white 16383 and
  // black 1023 give 60. Without one it is 5% of the centre brightness.
  const double t = black ? std::max(16.0, (double(white) - g) / 256.0) : 0.05 * centre;
  // When the centre itself does not rise above the threshold, dark picture lines cannot be told
  // from a border, so nothing is cut.
  if (t >= centre - g) return whole;
  const double r = double(white) - g;
  const EdgeCut cols = search_borders(width, column_mean, g, r, t);
  const EdgeCut rows = search_borders(height, row_mean, g, r, t);
  return {cols.start, rows.start, cols.length, rows.length};
}

// The greens must not average to 0; decode calls this only when all four values are positive. Red
// 16384, greens 8192 and blue 12288 give 2, 1 and 1.5.
AsShotWb as_shot_wb(double red, double green1, double green2, double blue) {
  const double g = (green1 + green2) * 0.5;
  return {float(red / g), 1.0f, float(blue / g)};
}

std::optional<WbPresetData> wb_presets(const tovira_tiff::MakerNote* note) {
  if (!note) return std::nullopt;
  const auto bytes = note->ifd.get_bytes(0x0221);
  if (!bytes) return std::nullopt;
  constexpr std::uint32_t kTemperatureBase = 53190;
  constexpr float kGreenLevel = 8192.0f;
  constexpr std::size_t kMaxPresets = 32;
  const std::size_t words = bytes->size() / 2;
  const auto word = [&](std::size_t i) { return pef_word(bytes->data() + 2 * i, note->big_endian); };
  std::vector<WbPreset> found;
  // Word 0 is skipped and records of four words follow; the second word of each is not used. An
  // incomplete last record is ignored.
  for (std::size_t at = 1; at + 4 <= words && found.size() < kMaxPresets; at += 4) {
    const std::uint32_t k = word(at), red = word(at + 2), blue = word(at + 3);
    // k counts down from 53190, so 47690 means temperature 5500. Larger k would wrap the unsigned
    // subtraction, and zero levels would break the logarithms below.
    if (k == 0 || k >= kTemperatureBase || red == 0 || blue == 0) continue;
    found.push_back({float(kTemperatureBase - k), float(red), kGreenLevel, float(blue)});
  }
  // Stable, so among equal temperatures the one stored first comes first and, if kept, shuts out
  // the others.
  std::stable_sort(found.begin(), found.end(), [](const WbPreset& a, const WbPreset& b) {
    return a.temperature < b.temperature;
  });
  std::vector<WbPreset> kept;
  for (const WbPreset& p : found) {
    if (!kept.empty()) {
      const WbPreset& last = kept.back();
      // Each preset is compared with the last one kept, not the last one read. The kept list
      // therefore has strictly rising temperature and red ratio and a strictly falling blue ratio.
      const bool rising = p.temperature > last.temperature &&
                          std::log(p.red / p.green) > std::log(last.red / last.green) &&
                          std::log(p.blue / p.green) < std::log(last.blue / last.green);
      if (!rising) continue;
    }
    kept.push_back(p);
  }
  return normalize_wb_presets(std::move(kept));
}

std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors,
                                         const std::array<double, 4>& levels) {
  std::vector<float> out;
  out.reserve(colors.size());
  for (std::uint8_t c : colors) {
    // Any colour code other than 0 and 2 takes the green mean: levels 64, 66, 70, 60 give 68 for
    // it.
    const double v = c == 0 ? levels[0] : c == 2 ? levels[3] : (levels[1] + levels[2]) * 0.5;
    out.push_back(float(v));
  }
  return out;
}

RawError no_maker_note_error() { return RawError::corrupt("compressed PEF without maker note"); }
RawError no_huffman_table_error() {
  return RawError::unsupported("compressed PEF without a Huffman table");
}
RawError no_image_data_error() { return RawError::corrupt("PEF without image data"); }
RawError data_outside_file_error() { return RawError::corrupt("PEF data outside file"); }

}  // namespace tovira_raw::pef

namespace tovira_raw::pef {

namespace {

std::optional<RawRect> maker_area(const tovira_tiff::MakerNote* note, std::uint64_t width,
                                  std::uint64_t height) {
  if (!note) return std::nullopt;
  const auto origin = note->ifd.get_u64_vec(0x0038);
  const auto size = note->ifd.get_u64_vec(0x0039);
  if (!origin || !size || origin->size() != 2 || size->size() != 2) return std::nullopt;
  const RawRect area{(*origin)[0], (*origin)[1], (*size)[0], (*size)[1]};
  std::uint64_t right = 0, bottom = 0;
  // The sums are checked for overflow first, since a wrapped edge could pass the comparison with
  // the image size.
  if (area.width == 0 || area.height == 0 || __builtin_add_overflow(area.x, area.width, &right) ||
      __builtin_add_overflow(area.y, area.height, &bottom) || right > width || bottom > height)
    return std::nullopt;
  return area;
}

std::optional<std::array<double, 4>> four_values(const tovira_tiff::MakerNote* note,
                                                 std::uint16_t tag) {
  if (!note) return std::nullopt;
  const auto values = note->ifd.get_f64_vec(tag);
  // Exactly four values are required, so callers can index 0 to 3 without further checks.
  if (!values || values->size() != 4) return std::nullopt;
  return std::array<double, 4>{(*values)[0], (*values)[1], (*values)[2], (*values)[3]};
}

RawResult<Samples> read_compressed(std::span<const std::uint8_t> file,
                                   const tovira_tiff::image::ImageLayout& layout,
                                   const tovira_tiff::MakerNote* note, bool skip) {
  if (!note) return std::unexpected(no_maker_note_error());
  const auto table_bytes = note->ifd.get_bytes(0x0220);
  if (!table_bytes) return std::unexpected(no_huffman_table_error());
  auto table = read_huffman_table(*table_bytes, note->big_endian);
  if (!table) return std::unexpected(std::move(table).error());
  if (layout.offsets.empty()) return std::unexpected(no_image_data_error());
  const std::uint64_t offset = layout.offsets.front();
  if (auto outside = tiffraw::check_data_offset(offset); !outside) return std::unexpected(outside.error());
  if (offset > file.size()) return std::unexpected(data_outside_file_error());
  std::uint64_t total = 0;
  // The sum saturates: once it overflows it stays at the maximum and is cut to the file size
  // below.
  for (std::uint64_t c : layout.byte_counts)
    if (__builtin_add_overflow(total, c, &total)) total = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t first = layout.byte_counts.empty() ? 0 : layout.byte_counts.front();
  // The stream is read as one run from the first offset, limited to the end of the file. Without
  // byte counts the length is 0, which decode_compressed refuses as too short.
  const std::uint64_t length = std::min(std::max(first, total), file.size() - offset);
  // Comes after the note, table and offset checks, so a metadata-only read still reports those
  // errors.
  if (skip) return Samples{Samples::U16{}};
  auto samples = decode_compressed(file.subspan(offset, length), *table, layout.width,
                                   layout.height, layout.bits_per_sample.front());
  if (!samples) return std::unexpected(std::move(samples).error());
  return Samples{std::move(*samples)};
}

}  // namespace

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without IFDs"));
  const tovira_tiff::Ifd& ifd0 = tiff.ifds.front();
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(ifd0);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height;
  if (w == 0 || h == 0 || w * h > limits.sample_bound())
    return std::unexpected(RawError::limit("image too large"));
  const std::uint32_t bits = layout->bits_per_sample.front();

  const auto note_value = orf::maker_note_ifd(file, tiff);
  const tovira_tiff::MakerNote* note = note_value ? &*note_value : nullptr;
  const std::optional<RawRect> area = maker_area(note, w, h);
  // Samples can be left out only when the maker note gives the area; without it border_crop has to
  // measure them, even for a metadata-only call.
  const bool skip = metadata_only && area.has_value();

  if (layout->sample_format == 3) return std::unexpected(RawError::unsupported("float PEF"));
  // A placeholder: each case below either assigns it or returns.
  RawResult<Samples> read = std::unexpected(RawError::unsupported(""));
  switch (layout->compression) {
    case 1: {
      std::uint64_t stored = 0;
      for (std::uint64_t c : layout->byte_counts)
        if (__builtin_add_overflow(stored, c, &stored)) stored = std::numeric_limits<std::uint64_t>::max();
      // The stored size picks the layout. For 4000 x 3000 samples, 24,000,000 bytes mean 16-bit
      // words, while 18,000,000 bytes mean bits packed from the top.
      const auto packing = stored / 2 >= w * h ? unpack::Packing::Word16 : unpack::Packing::MsbFirst;
      read = tiffraw::read_or_probe(skip, file, file.size(), *layout, tiff.big_endian, packing, limits);
      break;
    }
    case 32773: {
      if (!tiffraw::is_tightly_packed(*layout, file.size()))
        return std::unexpected(RawError::unsupported("PEF compression 32773"));
      // Tightly packed data under this tag is read as uncompressed, so a copy of the layout is
      // relabelled for the reader.
      auto plain = *layout;
      plain.compression = 1;
      read = tiffraw::read_or_probe(skip, file, file.size(), plain, tiff.big_endian,
                                    unpack::Packing::MsbFirst, limits);
      break;
    }
    case 65535: read = read_compressed(file, *layout, note, skip); break;
    default:
      return std::unexpected(
          RawError::unsupported(base::format("PEF compression {}", layout->compression)));
  }
  if (!read) return std::unexpected(std::move(read).error());
  Samples::U16 samples;
  if (auto* u16 = read->u16()) samples = std::move(*u16);
  else if (read->f32()) return std::unexpected(RawError::unsupported("float PEF"));

  RawImage img;
  // Without samples the white level is the nominal maximum of the bit depth, for example 16383 for
  // 14 bits, so it can differ from the estimate of a full decode.
  const float white = samples.empty() ? float((std::uint64_t{1} << std::min(bits, 16u)) - 1)
                                      : shared::estimate_white_level(samples, bits).second;
  img.white = {white};
  const auto black_tag = four_values(note, 0x0200);
  std::optional<double> known_black;
  if (black_tag) known_black = ((*black_tag)[0] + (*black_tag)[1] + (*black_tag)[2] + (*black_tag)[3]) / 4.0;
  img.active_area = area ? *area : border_crop(samples, w, h, known_black, white);

  CfaPattern cfa;
  if (auto own = plain_2x2_pattern(ifd0)) cfa = std::move(*own);
  else if (auto exif = orf::cfa_pattern(tiff)) cfa = std::move(*exif);
  else cfa = CfaPattern::from_name("BGGR");
  const RawRect& active = img.active_area;
  if (black_tag) {
    CellLevels cells;
    // The cells start at the corner of the active area, not of the sensor, so the pattern is
    // shifted by its origin first.
    cells.values = black_levels_per_cell(cfa.offset_colors(active.x, active.y).colors, *black_tag);
    cells.repeat_width = 2;
    cells.repeat_height = 2;
    img.black = std::move(cells);
  } else if (active.x < 4) {
    img.black = CellLevels::uniform(0.0f);
  } else {
    img.black =
        shared::masked_area_levels(samples, w, 0, active.x - 2, 0, h, active.x, active.y).first;
  }
  if (const auto wb = four_values(note, 0x0201);
      wb && std::all_of(wb->begin(), wb->end(), [](double v) { return v > 0; }))
    img.as_shot_wb = as_shot_wb((*wb)[0], (*wb)[1], (*wb)[2], (*wb)[3]);
  img.color.wb_presets = wb_presets(note);

  // Moved only now, because the black cells above still needed the pattern.
  img.cfa = std::move(cfa);
  img.format = RawFormat::Pef;
  img.width = w;
  img.height = h;
  img.samples_per_pixel = 1;
  img.bits_per_sample = bits;
  // The crop is relative to the active area, hence its origin of 0, 0.
  img.crop = {0, 0, active.width, active.height};
  img.orientation = orientation_from_exif(ifd0.get_u16(274));
  img.camera = CameraId::from_ifd(ifd0);
  img.samples = Samples{std::move(samples)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::pef
