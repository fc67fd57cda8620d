/*
 * Decodes Samsung raw files that store their samples as plain 16-bit words or as packed 12-bit
 * rows, and reports other layouts as unsupported. The decoder picks the raw directory, checks that
 * the single strip has exactly the expected size, and unpacks it after guessing the bit order from
 * the picture itself. Maker-note tags, some of them offset by a key held in the same note, then
 * supply the active area, white, black and white balance. Where a tag is absent or implausible,
 * values measured from the samples or fixed defaults take its place, so the active area has to be
 * settled before white, and white before black.
 */
#include "tovira/raw/srw.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/pef.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/image.h"

namespace tovira_raw::srw {

namespace {

constexpr std::uint16_t kTagSensorAreas = 0xA010;
constexpr std::uint16_t kTagKey = 0xA020;
constexpr std::uint16_t kTagWbLevels = 0xA021;
constexpr std::uint16_t kTagBlack = 0xA028;
constexpr std::uint16_t kTagWhite = 0xA048;

void unpack_srw_row(std::span<const std::uint8_t> row, bool lsb_first, std::span<std::uint16_t> out) {
  if (lsb_first) unpack::unpack_lsb_stream(row, 12, out);
  else unpack::unpack_msb_stream(row, 12, out);
}

// Sums the differences between samples two columns apart, which have the same filter colour in a
// 2x2 mosaic. Fewer than three samples give zero.
std::uint64_t neighbour_distance(std::span<const std::uint16_t> v) {
  std::uint64_t sum = 0;
  for (std::size_t x = 0; x + 2 < v.size(); ++x) sum += std::uint64_t(std::abs(int(v[x]) - int(v[x + 2])));
  return sum;
}

// Saturates at the ends of the 64-bit range and maps NaN to zero, because converting such a double
// directly would be undefined.
std::int64_t truncated(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  if (t >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  return std::int64_t(t);
}

// The longest run of consecutive dark lines among first..last (inclusive): (start, length).
template <class Dark>
std::pair<std::uint64_t, std::uint64_t> longest_dark_run(std::uint64_t first, std::uint64_t last, Dark dark) {
  std::pair<std::uint64_t, std::uint64_t> best{0, 0};
  std::uint64_t run_start = first, run = 0;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (dark(i)) {
      if (run == 0) run_start = i;
      // The strict comparison keeps the earliest of equally long runs. A length of zero means that
      // no line was dark.
      if (++run > best.second) best = {run_start, run};
    } else {
      run = 0;
    }
  }
  return best;
}

// A note that is absent or cannot be parsed gives none, not an error; decode then goes on with its
// fallbacks for area, levels and white balance.
std::optional<tovira_tiff::Ifd> samsung_maker_note(std::span<const std::uint8_t> file,
                                                   const tovira_tiff::Tiff& tiff) {
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  const tovira_tiff::TiffEntry* note = exif ? exif->entry(37500) : nullptr;
  if (!note) return std::nullopt;
  const tovira_tiff::TiffLimits limits = single_ifd_limits();
  auto parsed = tovira_tiff::parse_ifd_at(file, note->offset, tiff.big_endian, note->offset, false, limits);
  if (!parsed) return std::nullopt;
  return std::move(parsed->ifd);
}

}  // namespace

// Unpacks sample rows in both bit orders and picks the one whose same-colour neighbours differ
// less, since the wrong order scrambles the values. Returns true for least significant bit first;
// a tie, including the case where no row could be read, gives the other order.
bool detect_bit_order(std::span<const std::uint8_t> data, std::uint64_t width, std::uint64_t height) {
  const std::uint64_t row_bytes = width / 2 * 3;
  const std::uint64_t start = height / 5, end = 4 * height / 5;
  // Spreads about 64 rows over the middle three fifths of the image: for height 3200, rows 640 to
  // 2559 in steps of 30. Small images use each row there.
  const std::uint64_t step = std::max<std::uint64_t>(1, 3 * height / 320);
  std::uint64_t lsb_total = 0, msb_total = 0;
  std::vector<std::uint16_t> lsb(width), msb(width);
  for (std::uint64_t row = start; row < end; row += step) {
    const std::uint64_t at = row * row_bytes;
    if (at > data.size() || row_bytes > data.size() - at) break;
    const auto bytes = data.subspan(at, row_bytes);
    unpack::unpack_lsb_stream(bytes, 12, lsb);
    unpack::unpack_msb_stream(bytes, 12, msb);
    lsb_total += neighbour_distance(lsb);
    msb_total += neighbour_distance(msb);
  }
  return lsb_total < msb_total;
}

// Rows the strip does not reach keep their initial zeros.
Samples::U16 unpack_12bit_rows(std::span<const std::uint8_t> strip, std::uint64_t width,
                                             std::uint64_t height, bool lsb_first) {
  Samples::U16 out = Samples::zeroed_u16(width * height);
  const std::uint64_t row_bytes = width / 2 * 3;
  if (row_bytes == 0) return out;
  // Rounds up so that a partial last row is still unpacked: with 6-byte rows, a 10-byte strip
  // gives two rows, the second from 4 bytes.
  const std::uint64_t rows = std::min<std::uint64_t>(height, (strip.size() + row_bytes - 1) / row_bytes);
  // Each task writes only its own row of the output, so the rows can run in parallel without
  // locking.
  base::parallel::for_each(rows, [&](std::size_t row) {
    const std::uint64_t at = row * row_bytes;
    const auto bytes = strip.subspan(at, std::min<std::uint64_t>(row_bytes, strip.size() - at));
    unpack_srw_row(bytes, lsb_first, std::span(out).subspan(row * width, width));
  });
  return out;
}

// Removes the key from a maker-note tag: value i is combined with key number i modulo 11, added
// for a positive sign and subtracted for a negative one. Gives none unless both tags exist and the
// key has exactly 11 numbers. The caller checks how many values came back.
std::optional<std::vector<std::int64_t>> read_keyed_levels(const tovira_tiff::Ifd& maker,
                                                           std::uint16_t tag, int sign) {
  const tovira_tiff::TiffEntry* key_entry = maker.entry(kTagKey);
  const tovira_tiff::TiffEntry* entry = maker.entry(tag);
  if (!key_entry || !entry) return std::nullopt;
  const std::vector<std::uint64_t> key = key_entry->to_u64_vec();
  if (key.size() != 11) return std::nullopt;
  const std::vector<double> values = entry->to_f64_vec();
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Arithmetic is modulo 2^32 and the result is then read as signed, so with sign -1 a stored
    // 2148 and key 2100 give 48, while 5 and 7 give -2. Going through a signed integer first keeps
    // negative values defined.
    const auto v = std::uint32_t(std::uint64_t(truncated(values[i])));
    const auto k = std::uint32_t(key[i % 11]);
    out.push_back(std::int32_t(sign < 0 ? v - k : v + k));
  }
  return out;
}

// Takes the second group of four as left, top, right, bottom. The caller must pass at least eight
// values.
std::array<std::uint64_t, 4> active_area_edges(std::span<const std::uint64_t> values) {
  return {values[4], values[5], values[6], values[7]};
}

std::pair<std::uint8_t, float> white_level(std::span<const std::uint16_t> samples, std::uint64_t width,
                                           const RawRect& rect, std::uint32_t bits) {
  std::vector<std::uint16_t> taken;
  std::uint64_t bottom = 0;
  if (rect.height != 0 && !__builtin_add_overflow(rect.y, rect.height, &bottom)) {
    // Reads every third row to save time; the odd step still visits both row parities of the
    // mosaic.
    for (std::uint64_t row = rect.y; row < bottom; row += 3) {
      std::uint64_t at = 0, end = 0;
      // A row whose position overflows or ends beyond the samples is skipped, so a rectangle that
      // does not fit the data contributes only its valid rows.
      if (__builtin_mul_overflow(row, width, &at) || __builtin_add_overflow(at, rect.x, &at) ||
          __builtin_add_overflow(at, rect.width, &end) || end > samples.size())
        continue;
      taken.insert(taken.end(), samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(end));
    }
  }
  return shared::estimate_white_level(taken, bits);
}

AsShotWb as_shot_wb(double red, double green1, double green2, double blue) {
  return pef::as_shot_wb(red, green1, green2, blue);
}

// Measures black on a dark border outside the active area, trying right, left, bottom and top in
// that order; the first side with a long enough dark run decides. Without samples, as in a
// metadata-only decode, or without such a border, the result is zero.
CellLevels masked_black_levels(std::span<const std::uint16_t> samples, std::uint64_t width,
                               std::uint64_t height, const RawRect& active, float white) {
  if (samples.empty()) return CellLevels::zero();
  // A line counts as dark when its mean is below 1.5% of white, about 61.4 for a white level of
  // 4095.
  const double threshold = 0.015 * double(white);
  const auto strided_dark = [&](std::uint64_t first, std::uint64_t stride_step, std::uint64_t count) {
    if (count == 0) return false;
    double sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t at = first + i * stride_step;
      if (at < samples.size()) sum += samples[at];
    }
    return sum / double(count) < threshold;
  };
  // Probes one pixel in seven, rounded up: 15 rows give 3 probes, at 0, 7 and 14. The odd stride
  // alternates between the two colours along a line.
  const std::uint64_t rows_taken = (active.height + 6) / 7, cols_taken = (active.width + 6) / 7;
  const auto column_dark = [&](std::uint64_t x) {
    return strided_dark(active.y * width + x, 7 * width, rows_taken);
  };
  const auto row_dark = [&](std::uint64_t y) { return strided_dark(y * width + active.x, 7, cols_taken); };
  // Shorter runs are taken as too little evidence of a masked border.
  constexpr std::uint64_t kMinRun = 4;
  const std::uint64_t right_end = active.x + active.width, bottom_end = active.y + active.height;
  const auto measure_columns = [&](std::pair<std::uint64_t, std::uint64_t> run) {
    return shared::masked_area_levels(samples, width, run.first, run.first + run.second, active.y,
                                      bottom_end, active.x, active.y).first;
  };
  const auto measure_rows = [&](std::pair<std::uint64_t, std::uint64_t> run) {
    return shared::masked_area_levels(samples, width, active.x, right_end, run.first,
                                      run.first + run.second, active.x, active.y).first;
  };
  // The outermost two lines on each side are left out, so with width 100 and the area ending at
  // 90, columns 90 to 97 are tested. Checking width first keeps the subtraction from wrapping.
  if (width >= 3 && right_end <= width - 3)
    if (auto run = longest_dark_run(right_end, width - 3, column_dark); run.second >= kMinRun)
      return measure_columns(run);
  // Starts at column 2, so a left border must be at least 6 columns wide to hold a run of 4.
  if (active.x >= 3)
    if (auto run = longest_dark_run(2, active.x - 1, column_dark); run.second >= kMinRun)
      return measure_columns(run);
  if (height >= 3 && bottom_end <= height - 3)
    if (auto run = longest_dark_run(bottom_end, height - 3, row_dark); run.second >= kMinRun)
      return measure_rows(run);
  if (active.y >= 3)
    if (auto run = longest_dark_run(2, active.y - 1, row_dark); run.second >= kMinRun)
      return measure_rows(run);
  return CellLevels::zero();
}

// Gives one level per cell of the colour pattern: colour 0 takes the first level, colour 2 the
// last, and other colours the integer mean of the middle two, so 128 and 129 give 128.
std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors,
                                         const std::array<std::int64_t, 4>& levels) {
  std::vector<float> out;
  out.reserve(colors.size());
  for (std::uint8_t c : colors)
    out.push_back(float(c == 0 ? levels[0] : c == 2 ? levels[3] : (levels[1] + levels[2]) / 2));
  return out;
}

// Centres the size stated in Exif within the given area and returns offsets relative to that area.
// In an area of 6000 by 4000, a stated 6000 by 3376 gives y = 312.
RawRect exif_default_crop(const tovira_tiff::Tiff& tiff, std::uint64_t area_width,
                          std::uint64_t area_height) {
  const RawRect whole{0, 0, area_width, area_height};
  const tovira_tiff::Ifd* exif = tiff.exif_ifd();
  if (!exif) return whole;
  const auto x = exif->get_u64(40962), y = exif->get_u64(40963);
  if (!x || !y) return whole;
  const std::uint64_t ew = std::min<std::uint64_t>(*x, 0xFFFFFFFFu), eh = std::min<std::uint64_t>(*y, 0xFFFFFFFFu);
  // At least one side must equal the area's, as in a crop to another aspect ratio. A size smaller
  // on both sides, or larger on either, leaves the whole area.
  if (ew == 0 || eh == 0 || ew > area_width || eh > area_height || (ew != area_width && eh != area_height))
    return whole;
  return {(area_width - ew) / 2, (area_height - eh) / 2, ew, eh};
}

RawError strip_outside_file_error() { return RawError::corrupt("SRW strip outside file"); }

RawResult<RawImage> decode(std::span<const std::uint8_t> file, bool metadata_only,
                           const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("SRW without IFDs"));
  const tovira_tiff::Ifd* raw = nullptr;
  for (const tovira_tiff::Ifd* ifd : tiff.all_ifds()) {
    const auto c = ifd->get_u16(259);
    // The first directory that has a width tag and a compression code from 32769 to 32773 is taken
    // as the raw image.
    if (c && *c >= 32769 && *c <= 32773 && ifd->contains(256)) {
      raw = ifd;
      break;
    }
  }
  if (!raw) return std::unexpected(RawError::unsupported("Samsung raw image not found"));
  auto layout = tovira_tiff::image::ImageLayout::from_ifd(*raw);
  if (!layout) return std::unexpected(RawError::tiff(std::move(layout).error()));
  const std::uint64_t w = layout->width, h = layout->height, pixels = w * h;
  if (pixels == 0 || pixels > limits.sample_bound()) return std::unexpected(RawError::limit("image too large"));

  std::uint64_t stored = 0;
  // Saturates on overflow, so an absurd total cannot wrap round to a size that looks right.
  for (std::uint64_t c : layout->byte_counts)
    if (__builtin_add_overflow(stored, c, &stored)) stored = std::numeric_limits<std::uint64_t>::max();
  const std::uint16_t compression = layout->compression;
  // The stored size must match exactly, because the compression code alone does not settle the
  // layout. For 24,000,000 pixels that means 48,000,000 bytes as words, or 36,000,000 as 12-bit
  // pairs.
  const bool plain16 = compression == 32769 && stored == 2 * pixels;
  const bool packed12 = compression == 32770 && w % 2 == 0 && stored == pixels * 3 / 2;
  if (layout->offsets.size() != 1 || !(plain16 || packed12))
    return std::unexpected(RawError::unsupported(
        base::format("Samsung compressed raw (compression {}, {:.2f} stored bits per sample)", compression,
                     double(stored) * 8.0 / double(pixels))));

  Samples::U16 samples;
  if (!metadata_only) {
    const std::uint64_t offset = layout->offsets.front();
    if (auto outside = tiffraw::check_data_offset(offset); !outside) return std::unexpected(outside.error());
    // Has to precede the length test, whose subtraction would wrap for an offset past the end.
    if (offset >= file.size()) return std::unexpected(strip_outside_file_error());
    if (file.size() - offset < stored)
      return std::unexpected(RawError::corrupt("SRW strip shorter than its rows"));
    const auto strip = file.subspan(offset, stored);
    if (plain16) {
      samples.resize(pixels);
      // The words are little-endian whatever byte order the TIFF header declares.
      for (std::uint64_t i = 0; i < pixels; ++i)
        samples[i] = std::uint16_t(strip[2 * i] | strip[2 * i + 1] << 8);
    } else {
      samples = unpack_12bit_rows(strip, w, h, detect_bit_order(strip, w, h));
    }
  }

  const std::optional<tovira_tiff::Ifd> maker = samsung_maker_note(file, tiff);
  RawImage img;
  img.active_area = {0, 0, w, h};
  if (const auto areas = maker ? maker->get_u64_vec(kTagSensorAreas) : std::nullopt; areas && areas->size() == 8) {
    const auto [l, t, r, b] = active_area_edges(*areas);
    // Edges that are empty, reversed or outside the image are ignored and the full frame stays
    // active.
    if (l < r && r <= w && t < b && b <= h) img.active_area = {l, t, r - l, b - t};
  }
  auto cfa = plain_2x2_pattern(*raw);
  if (!cfa) return std::unexpected(RawError::unsupported("Samsung raw without a 2x2 CFAPattern"));

  std::optional<std::int64_t> tagged_white;
  if (const auto v = maker ? read_keyed_levels(*maker, kTagWhite, +1) : std::nullopt; v && v->size() == 12) {
    const std::int64_t first = (*v)[4];
    // Values 4 to 11 must agree on one level between 255 and 65535; otherwise the tag counts as
    // absent.
    if (first >= 255 && first <= 65535 && std::all_of(v->begin() + 4, v->end(), [&](std::int64_t x) { return x == first; }))
      tagged_white = first;
  }
  // The depth is the number of bits the tagged white needs, 12 for 4095. Without a tag, the
  // directory's value is held to 8 to 16.
  const std::uint32_t bits = tagged_white ? std::uint32_t(std::bit_width(std::uint64_t(*tagged_white)))
                                          : std::clamp<std::uint32_t>(layout->bits_per_sample.front(), 8, 16);
  float white = tagged_white ? float(*tagged_white) : 4095.0f;
  if (!samples.empty()) {
    const float estimate = white_level(samples, w, img.active_area, bits).second;
    // The lower of tag and estimate wins. Without samples the tag is used alone, or 4095 when
    // there is none.
    white = tagged_white && float(*tagged_white) <= estimate ? float(*tagged_white) : estimate;
  }
  img.white = {white};

  const RawRect& active = img.active_area;
  const auto black = maker ? read_keyed_levels(*maker, kTagBlack, -1) : std::nullopt;
  // Four zeros are treated as no black tag, which leads to the measurement on the masked borders.
  if (black && black->size() == 4 &&
      std::all_of(black->begin(), black->end(), [](std::int64_t v) { return v >= 0 && v <= 65535; }) &&
      std::any_of(black->begin(), black->end(), [](std::int64_t v) { return v >= 1; })) {
    CellLevels cells;
    // The pattern is shifted to the active area's corner, so the first cell belongs to its
    // top-left pixel.
    cells.values = black_levels_per_cell(cfa->offset_colors(active.x, active.y).colors,
                                         {(*black)[0], (*black)[1], (*black)[2], (*black)[3]});
    cells.repeat_width = 2;
    cells.repeat_height = 2;
    img.black = std::move(cells);
  } else {
    img.black = masked_black_levels(samples, w, h, active, white);
  }
  if (const auto wb = maker ? read_keyed_levels(*maker, kTagWbLevels, -1) : std::nullopt;
      wb && wb->size() == 4 && std::all_of(wb->begin(), wb->end(), [](std::int64_t v) { return v > 0; }))
    img.as_shot_wb = as_shot_wb(double((*wb)[0]), double((*wb)[1]), double((*wb)[2]), double((*wb)[3]));
  img.crop = exif_default_crop(tiff, active.width, active.height);

  // Moved only now because the black levels above still read the pattern.
  img.cfa = std::move(cfa);
  img.format = RawFormat::Srw;
  img.width = w;
  img.height = h;
  img.samples_per_pixel = 1;
  img.bits_per_sample = bits;
  img.orientation = orientation_from_exif(tiff.ifds.front().get_u16(274));
  img.camera = CameraId::from_ifd(tiff.ifds.front());
  img.samples = Samples{std::move(samples)};
  // Runs last, once the fields it may look at are filled in; metadata_only tells it that empty
  // samples are intended.
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::srw
