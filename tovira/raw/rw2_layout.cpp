/*
 * Reads and checks the tag lists that describe raw format 8, runs its strip decoder in parallel,
 * and holds the helpers for zero repair, white balance presets, lens warp and black levels.
 * format8_layout gathers the lists through tag_u16_values and format8_list, and returns a layout
 * only if the strips cover the image exactly once and the code table builds.
 * decode_format8_parallel depends on those checks: it cuts strip bytes out of the file without
 * testing bounds again and lets strips write to one shared buffer without a lock. The optional
 * extras return nothing on unusable tags instead of failing the decode.
 */
#include "tovira/raw/rw2_layout.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/parallel.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw::rw2 {

namespace {

constexpr std::uint16_t kTagCodeTable = 0x40;
constexpr std::uint16_t kTagTileRows = 0x43;
constexpr std::uint16_t kTagOffsets = 0x44;
constexpr std::uint16_t kTagOrigins = 0x45;
constexpr std::uint16_t kTagBitCounts = 0x46;
constexpr std::uint16_t kTagWidths = 0x47;
constexpr std::uint16_t kTagHeights = 0x48;
// Upper bound on the count a list may state, tested before a vector of that size is created.
constexpr std::size_t kMaxStrips = 64;

std::string tag_text(std::uint16_t tag) { return base::format("0x{:04x}", tag); }

std::string values_text(std::span<const std::uint16_t> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(values[i]);
  }
  return out + "]";
}

// The only values the fixed-parameter tags may hold.
struct FixedParameter {
  std::uint16_t tag;
  std::vector<std::uint16_t> accepted;
};
// Built once, on the first call. The whole list must match, length included; a tag that is absent
// is accepted by format8_layout.
const std::vector<FixedParameter>& fixed_parameters() {
  static const std::vector<FixedParameter> table = [] {
    std::vector<std::uint16_t> zeros13(13, 0), zeros18(18, 0);
    zeros13[0] = 6;
    zeros18[0] = 17;
    return std::vector<FixedParameter>{
        {0x39, {6, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {0x3A, zeros13},
        {0x3B, {65535}},
        {0x3C, {0}},
        {0x3D, {0}},
        {0x3E, {0}},
        {0x3F, {0}},
        {0x41, zeros18},
    };
  }();
  return table;
}

RawError bad_list(std::uint16_t tag) {
  return RawError::corrupt("RW2 format 8: bad list in tag " + tag_text(tag));
}

// Reads two bytes as a signed little-endian value, so FF FF gives -1. The caller must have checked
// that at + 1 is inside the span.
std::int16_t le_i16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::int16_t(b[at] | b[at + 1] << 8);
}

}  // namespace

// Gives a tag's values as 16-bit words whatever type it was stored with. An empty optional means
// the tag is absent; a tag that is present but has no usable content gives an empty vector, so
// callers check both.
std::optional<std::vector<std::uint16_t>> tag_u16_values(const tovira_tiff::Ifd& ifd0, std::uint16_t tag,
                                                         bool big_endian) {
  const tovira_tiff::TiffEntry* e = ifd0.entry(tag);
  if (!e) return std::nullopt;
  if (const auto* s = e->value.get<tovira_tiff::TiffValue::Short>()) return s->values;
  const std::vector<std::uint8_t>* raw = nullptr;
  if (const auto* b = e->value.get<tovira_tiff::TiffValue::Byte>()) raw = &b->values;
  if (const auto* u = e->value.get<tovira_tiff::TiffValue::Undefined>()) raw = &u->values;
  std::vector<std::uint16_t> out;
  if (raw) {
    out.reserve(raw->size() / 2);
    // Byte data is paired in the file's byte order: 01 02 becomes 513 in a little-endian file and
    // 258 in a big-endian one. An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < raw->size(); i += 2)
      out.push_back(std::uint16_t(big_endian ? (*raw)[i] << 8 | (*raw)[i + 1] : (*raw)[i + 1] << 8 | (*raw)[i]));
    return out;
  }
  // Wider integers are capped at 65535, not wrapped, so a large value cannot pass for a small one.
  for (std::uint64_t v : e->to_u64_vec()) out.push_back(std::uint16_t(std::min<std::uint64_t>(v, 65535)));
  return out;
}

// The first word is the entry count, from 1 to 64, and the entries follow; surplus words are
// ignored. Wide entries take two words, low word first whatever the file's byte order: {1, 0x5678,
// 0x0001} yields the single value 0x15678.
RawResult<std::vector<std::uint64_t>> format8_list(const tovira_tiff::Ifd& ifd0, std::uint16_t tag,
                                                   bool big_endian, bool wide) {
  const auto values = tag_u16_values(ifd0, tag, big_endian);
  if (!values) return std::unexpected(RawError::corrupt("RW2 format 8 without tag " + tag_text(tag)));
  if (values->empty()) return std::unexpected(bad_list(tag));
  const std::size_t count = (*values)[0], per = wide ? 2 : 1;
  if (count == 0 || count > kMaxStrips || values->size() < 1 + count * per) return std::unexpected(bad_list(tag));
  std::vector<std::uint64_t> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = wide ? std::uint64_t((*values)[1 + 2 * j]) | std::uint64_t((*values)[2 + 2 * j]) << 16
                  : (*values)[1 + j];
  return out;
}

// Distinct top edges in ascending order; their number is the count of tile rows, so tops 0, 0,
// 2000, 2000 give 2.
std::vector<std::uint64_t> strip_tops(std::span<const Format8Strip> strips) {
  std::vector<std::uint64_t> tops;
  for (const Format8Strip& s : strips) tops.push_back(s.top);
  std::sort(tops.begin(), tops.end());
  tops.erase(std::unique(tops.begin(), tops.end()), tops.end());
  return tops;
}

// Each pair is (length, code) and its index is the category the code stands for. Codes are
// left-aligned to 12 bits for the table builder: length 3 with code 5 (101) becomes 5 << 9 = 2560.
RawResult<huffman::HuffmanTable> format8_code_table(std::span<const std::pair<std::uint16_t, std::uint16_t>> pairs) {
  std::vector<huffman::HuffmanTable::Code> codes(pairs.size());
  for (std::size_t s = 0; s < pairs.size(); ++s) {
    const auto [length, code] = pairs[s];
    if (length > 12)
      return std::unexpected(RawError::unsupported(base::format("RW2 format 8: {}-bit code", length)));
    // Length 0 marks an unused category; its slot keeps the default entry so that later categories
    // keep their index.
    if (length == 0) continue;
    if (code >> length != 0) return std::unexpected(RawError::corrupt("RW2 format 8: code longer than its length"));
    // Equal pairs would make two categories indistinguishable. Unused entries never get here, so
    // several zero-length pairs are allowed.
    for (std::size_t t = 0; t < pairs.size(); ++t)
      if (t != s && pairs[t] == pairs[s])
        return std::unexpected(RawError::corrupt("RW2 format 8: two categories with the same code"));
    // A code whose leading bits equal a shorter code could not be reached, as the shorter one
    // matches first. With 101 present, 1011 is shadowed because 11 >> 1 = 5; its slot is left
    // empty and the table is still built.
    const bool shadowed = std::any_of(pairs.begin(), pairs.end(), [&](const auto& other) {
      return other.first != 0 && other.first < length && other.second == code >> (length - other.first);
    });
    if (shadowed) continue;
    codes[s] = {std::uint16_t(code << (12 - length)), std::uint8_t(length)};
  }
  return huffman::HuffmanTable::build(codes);
}

RawResult<Format8Layout> format8_layout(const tovira_tiff::Ifd& ifd0, bool big_endian, Bytes file,
                                        std::uint64_t width, std::uint64_t height) {
  for (const FixedParameter& p : fixed_parameters()) {
    const auto values = tag_u16_values(ifd0, p.tag, big_endian);
    if (values && *values != p.accepted)
      return std::unexpected(RawError::unsupported(
          base::format("Panasonic raw format 8 with tag {} = {}", tag_text(p.tag), values_text(*values))));
  }
  auto offsets = format8_list(ifd0, kTagOffsets, big_endian, true);
  if (!offsets) return std::unexpected(std::move(offsets).error());
  const auto origins = tag_u16_values(ifd0, kTagOrigins, big_endian);
  if (!origins) return std::unexpected(RawError::corrupt("RW2 format 8 without tag " + tag_text(kTagOrigins)));
  // Origins hold two words per strip, left then top, so the list has its own size test and does
  // not go through format8_list.
  const std::size_t origin_count = origins->empty() ? 0 : (*origins)[0];
  if (origin_count == 0 || origin_count > kMaxStrips || origins->size() < 1 + 2 * origin_count)
    return std::unexpected(bad_list(kTagOrigins));
  auto bit_counts = format8_list(ifd0, kTagBitCounts, big_endian, true);
  if (!bit_counts) return std::unexpected(std::move(bit_counts).error());
  auto widths = format8_list(ifd0, kTagWidths, big_endian, false);
  if (!widths) return std::unexpected(std::move(widths).error());
  auto heights = format8_list(ifd0, kTagHeights, big_endian, false);
  if (!heights) return std::unexpected(std::move(heights).error());
  const std::size_t count = offsets->size();
  // The lists are parallel arrays indexed by strip number, so their counts must agree before the
  // loop below reads them together.
  if (origin_count != count || bit_counts->size() != count || widths->size() != count || heights->size() != count)
    return std::unexpected(RawError::corrupt("RW2 format 8: strip lists of different lengths"));

  Format8Layout layout;
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    Format8Strip s;
    s.data = (*offsets)[k];
    if (auto outside = tiffraw::check_data_offset(s.data); !outside) return std::unexpected(outside.error());
    s.left = (*origins)[1 + 2 * k];
    s.top = (*origins)[2 + 2 * k];
    s.width = (*widths)[k];
    s.height = (*heights)[k];
    s.bits = (*bit_counts)[k];
    s.byte_length = (s.bits + 7) / 8;
    std::uint64_t end = 0;
    // Edges come from 16-bit words and are summed in 64 bits, so those sums cannot wrap; the file
    // offset is added with an overflow check. Passing this test is what makes the later subspan of
    // the file valid.
    if (s.top + s.height > height || s.left + s.width > width || s.width == 0 || s.height == 0 ||
        __builtin_add_overflow(s.data, s.byte_length, &end) || end > file.size())
      return std::unexpected(RawError::corrupt(base::format("RW2 format 8: strip {} outside the image or file", k)));
    // At least one bit per sample is demanded, so a huge strip with almost no data is refused
    // before decoding starts.
    if (s.bits < s.width * s.height)
      return std::unexpected(RawError::corrupt(base::format("RW2 format 8: strip {} states {} bits for {} samples",
                                                            k, s.bits, s.width * s.height)));
    total += s.width * s.height;
    layout.strips.push_back(s);
  }
  // Strips that lie inside the image, do not overlap and add up to its area must cover each sample
  // exactly once. That leaves no gaps and gives each output sample a single writer in the parallel
  // decode.
  if (strips_overlap(layout.strips) || total != width * height)
    return std::unexpected(
        RawError::corrupt(base::format("RW2 format 8: strips cover {} of {} samples", total, width * height)));
  const std::size_t tile_rows = strip_tops(layout.strips).size();
  // The tile row tag is optional, but when present it must hold one value equal to the number of
  // distinct strip tops.
  if (const auto rows = tag_u16_values(ifd0, kTagTileRows, big_endian); rows && (rows->size() != 1 || (*rows)[0] != tile_rows))
    return std::unexpected(RawError::unsupported(base::format("Panasonic raw format 8 with tag {} = {} for {} tile rows",
                                                              tag_text(kTagTileRows), values_text(*rows), tile_rows)));
  // 17 pairs after the leading count take 1 + 2 x 17 = 35 words, hence the demand for more than
  // 34.
  const auto table = tag_u16_values(ifd0, kTagCodeTable, big_endian);
  if (!table || table->size() <= 34 || (*table)[0] != 17)
    return std::unexpected(RawError::corrupt("RW2 format 8: bad code table"));
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs(17);
  for (std::size_t s = 0; s < 17; ++s) pairs[s] = {(*table)[1 + 2 * s], (*table)[2 + 2 * s]};
  auto built = format8_code_table(pairs);
  if (!built) return std::unexpected(std::move(built).error());
  layout.table = *built;
  return layout;
}

// Decodes the strips on the shared pool into one buffer with rows of `width` samples. `file` must
// be the same bytes the layout was checked against. On failure the buffer may be partly written.
std::expected<void, RawError> decode_format8_parallel(const Format8Layout& layout, Bytes file,
                                                      std::uint64_t width, std::uint32_t bits,
                                                      std::span<std::uint16_t> out) {
  const std::uint32_t maximum = format8_maximum(std::min<std::uint32_t>(bits, 16));
  const std::uint64_t height = width == 0 ? 0 : out.size() / width;
  // A hint that lets strips not yet begun return at once; strips already running finish. The error
  // itself is guarded by the mutex, so relaxed loads are enough.
  std::atomic<bool> stop = false;
  std::mutex lock;
  std::optional<RawError> failure;
  base::parallel::for_each(layout.strips.size(), [&](std::size_t k) {
    if (stop.load(std::memory_order_relaxed)) return;
    const Format8Strip& s = layout.strips[k];
    RowSlices slices;
    // A strip that starts outside the buffer keeps empty slices: it is still decoded, so its
    // errors are still found, but it writes nothing.
    if (s.top < height && s.left < width) {
      slices.row_start = out.data() + s.top * width + s.left;
      slices.stride = width;
      slices.rows = std::min(s.height, height - s.top);
      slices.columns = std::min(s.width, width - s.left);
    }
    auto done = decode_format8_strip(file.subspan(std::size_t(s.data), std::size_t(s.byte_length)), s, slices,
                                     layout.table, maximum);
    if (!done) {
      stop = true;
      std::lock_guard guard(lock);
      // The first error recorded is kept; when several strips fail, which one that is can depend
      // on timing.
      if (!failure) failure = std::move(done).error();
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Replaces zeros in the area with the mean of the non-zero samples two steps left, right, up and
// down, which share the colour in a 2 x 2 pattern. Neighbours 100, 0, 103 and 104 give 307 / 3 =
// 102. The work is in place and in reading order, so values already filled to the left or above
// feed later ones. If all four are zero or missing, the sample stays zero.
void fill_zero_samples(std::span<std::uint16_t> samples, std::uint64_t row_width, const RawRect& area) {
  const std::uint64_t len = samples.size();
  for (std::uint64_t y = area.y; y < area.y + area.height; ++y) {
    std::uint64_t start = 0, end = 0;
    // Stops at the first row that would run past the buffer; rows before it stay repaired.
    if (__builtin_mul_overflow(y, row_width, &start) || __builtin_add_overflow(start, area.x, &start) ||
        __builtin_add_overflow(start, area.width, &end) || end > len)
      return;
    // Rows without a zero are passed over, which avoids the per-sample loop for them.
    if (!contains_u16(0, samples.subspan(start, area.width))) continue;
    const std::uint64_t row = y * row_width;
    for (std::uint64_t c = area.x; c < area.x + area.width; ++c) {
      if (samples[row + c] != 0) continue;
      std::uint64_t sum = 0, n = 0;
      const auto take = [&](std::uint64_t at) {
        if (const std::uint16_t v = samples[at]; v != 0) {
          sum += v;
          ++n;
        }
      };
      // The coordinates are unsigned, so c - 2 and the row two above are formed only after these
      // tests. Neighbours may lie outside the area as long as they are inside the row and the
      // buffer.
      if (c >= 2) take(row + c - 2);
      if (c + 2 < row_width) take(row + c + 2);
      if (y >= 2) take(row - 2 * row_width + c);
      if (const std::uint64_t down = row + 2 * row_width + c; down < len) take(down);
      if (n != 0) samples[row + c] = std::uint16_t(sum / n);
    }
  }
}

// Tag 39 holds a count, then groups of four words: a light source code and its red, green and blue
// levels. Both code 24 and code 20 must be present, and the first group of each wins.
std::optional<WbPresetData> wb_presets(const tovira_tiff::Ifd& ifd0, bool big_endian) {
  const auto values = tag_u16_values(ifd0, 39, big_endian);
  if (!values || values->empty()) return std::nullopt;
  const std::size_t n = (*values)[0];
  std::optional<std::array<double, 3>> warm, daylight;
  // The stated count is not relied on alone: with 9 words and a count of 10, only the groups at
  // words 1 and 5 are read.
  for (std::size_t j = 0; j < n && 1 + 4 * j + 4 <= values->size(); ++j) {
    const std::uint16_t* e = values->data() + 1 + 4 * j;
    const std::array<double, 3> gains{double(float(e[1])), double(float(e[2])), double(float(e[3]))};
    if (e[0] == 24 && !warm) warm = gains;
    if (e[0] == 20 && !daylight) daylight = gains;
  }
  if (!warm || !daylight) return std::nullopt;
  // The warm set goes first because channel_gains wants the first illuminant to have the lower red
  // and higher blue ratio; the chromaticity pairs are in the same order.
  return channel_gains({0.42318180676269535, 0.3990776851656569, 0.33242, 0.34743}, *warm, *daylight);
}

// Turns the lens record in tag 281 into a warp for an image of the given size. The 26-byte minimum
// covers the last field, at bytes 24 and 25. Fields are read as little-endian whatever the file's
// byte order.
std::optional<DngOpcode> read_distortion_info(const tovira_tiff::Ifd& ifd0, std::uint64_t width,
                                              std::uint64_t height) {
  const tovira_tiff::TiffEntry* e = ifd0.entry(281);
  const auto data = e ? e->as_bytes() : std::nullopt;
  if (!data || data->size() < 26) return std::nullopt;
  const std::span<const std::uint8_t> b(*data);
  if ((le_i16(b, 14) & 0xF) != 1) return std::nullopt;
  // Coefficients are signed fractions of 32768: a stored 16384 is 0.5, and for the scale 8192
  // means 1.25.
  const double k1 = le_i16(b, 16) / 32768.0, k2 = le_i16(b, 8) / 32768.0, k3 = le_i16(b, 22) / 32768.0;
  const double s = 1.0 + le_i16(b, 10) / 32768.0;
  const double n = double(std::uint16_t(b[24] | b[25] << 8));
  // No distortion and unit scale would be an identity warp, so no entry is made.
  if (k1 == 0 && k2 == 0 && k3 == 0 && s == 1.0) return std::nullopt;
  // Half the diagonal between the centres of the corner pixels: 4001 x 3001 gives hypot(4000,
  // 3000) / 2 = 2500, so n must lie between 1250 and 5000. The m >= 1 test also keeps the later n
  // / m from dividing by zero.
  const double m = std::hypot(double(width) - 1.0, double(height) - 1.0) / 2.0;
  if (!(m >= 1.0) || n < m / 2.0 || n > 2.0 * m || s < 0.75 || s > 1.25) return std::nullopt;
  const auto fit = shared::tabulate_polynomial(k1, k2, k3, n / m, s);
  if (!fit) return std::nullopt;
  opcode::WarpRectilinear warp;
  // A single plane is stored, so the colours share one correction; its last two terms, the
  // tangential ones, are zero and the centre is the middle of the image.
  warp.planes.push_back({(*fit)[0], (*fit)[1], (*fit)[2], (*fit)[3], 0.0, 0.0});
  warp.cx = 0.5;
  warp.cy = 0.5;
  return DngOpcode{std::move(warp)};
}

std::vector<DngOpcode> box_warp_entry(std::optional<DngOpcode> entry) {
  std::vector<DngOpcode> out;
  if (entry) out.push_back(std::move(*entry));
  return out;
}

// One level per pattern cell, in the order of `colors`. An index above 2 uses the third level,
// which keeps the lookup inside the array.
std::vector<float> black_levels_per_cell(std::span<const std::uint8_t> colors, const std::array<float, 3>& levels) {
  std::vector<float> out;
  out.reserve(colors.size());
  for (std::uint8_t c : colors) out.push_back(levels[std::min<std::size_t>(c, 2)]);
  return out;
}

}  // namespace tovira_raw::rw2
