/*
 * Turns a Nikon NEF or Coolpix NRW file into a RawImage. decode_nef drives everything: it parses
 * the TIFF, takes the largest CFA directory and the maker note, and picks a sample reader from the
 * compression tag, the maker note and the strip's size. The samples then pass through optional
 * field reordering or CMYG conversion before black, white, crop and lens correction are attached.
 * The order matters, because the levels and the trimmed width are measured on samples that a
 * metadata-only call clears at the end. The functions share no mutable state; the parallel loops
 * write disjoint rows.
 */
#include "tovira/raw/nef.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/memory.h"
#include "base/parallel.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/levels.h"
#include "tovira/raw/nef_layout.h"
#include "tovira/raw/nefc.h"
#include "tovira/raw/orf.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/raw/unpack.h"
#include "tovira/tiff/maker_note.h"

namespace tovira_raw::nef {

// Columns are model, stored width, stored height, bit depth, crop left, crop top, crop width, crop
// height and white level. The first four form the lookup key, so a body needs a row for each bit
// depth it is to match. A white level of 0 means none is listed and decode_nef finds one by other
// means.
const std::array<SensorCrop, 48> SENSOR_CROPS = {{
    {"NIKON D4", 4992, 3292, 14, 8, 6, 4928, 3280, 15520},
    {"NIKON D4", 4992, 3292, 12, 8, 6, 4928, 3280, 3880},
    {"NIKON D7100", 6036, 4020, 14, 18, 10, 6000, 4000, 0},
    {"NIKON D7100", 4812, 3212, 14, 6, 6, 4800, 3200, 0},
    {"NIKON D90", 4352, 2868, 12, 10, 10, 4288, 2848, 3830},
    {"NIKON D7000", 4992, 3280, 14, 8, 8, 4928, 3264, 0},
    {"NIKON D7000", 4992, 3280, 12, 8, 8, 4928, 3264, 0},
    {"NIKON D5100", 4992, 3280, 14, 8, 8, 4928, 3264, 0},
    {"COOLPIX A", 4992, 3280, 14, 8, 8, 4928, 3264, 0},
    {"NIKON D3", 4288, 2844, 12, 15, 6, 4256, 2832, 0},
    {"NIKON D3", 4288, 2844, 14, 15, 6, 4256, 2832, 0},
    {"NIKON D3S", 4288, 2844, 12, 15, 6, 4256, 2832, 0},
    {"NIKON D3S", 4288, 2844, 14, 15, 6, 4256, 2832, 0},
    {"NIKON D700", 4288, 2844, 12, 15, 6, 4256, 2832, 0},
    {"NIKON D700", 4288, 2844, 14, 15, 6, 4256, 2832, 0},
    {"NIKON D300", 4352, 2868, 12, 15, 10, 4288, 2848, 0},
    {"NIKON D300", 4352, 2868, 14, 15, 10, 4288, 2848, 0},
    {"NIKON D300S", 4352, 2868, 12, 15, 10, 4288, 2848, 0},
    {"NIKON D300S", 4352, 2868, 14, 15, 10, 4288, 2848, 0},
    {"NIKON D2Xs", 4320, 2868, 12, 16, 10, 4288, 2848, 0},
    {"NIKON D3000", 3904, 2616, 12, 14, 9, 3872, 2592, 0},
    {"NIKON D40X", 3904, 2616, 12, 14, 9, 3872, 2592, 0},
    {"NIKON D60", 3904, 2616, 12, 14, 9, 3872, 2592, 0},
    {"NIKON D80", 3904, 2616, 12, 14, 9, 3872, 2592, 0},
    {"NIKON D200", 3904, 2616, 12, 16, 12, 3872, 2592, 0},
    {"NIKON D3200", 6080, 4012, 12, 8, 6, 6016, 4000, 0},
    {"NIKON 1 V1", 3904, 2606, 12, 12, 6, 3872, 2592, 0},
    {"NIKON D3100", 4672, 3084, 12, 24, 6, 4608, 3072, 0},
    {"NIKON D5000", 4352, 2868, 12, 11, 10, 4288, 2848, 0},
    {"NIKON D40", 3040, 2014, 12, 16, 9, 3008, 2000, 0},
    {"NIKON D50", 3040, 2014, 12, 15, 7, 3008, 2000, 0},
    {"NIKON D70", 3040, 2014, 12, 15, 7, 3008, 2000, 0},
    {"NIKON D70s", 3040, 2014, 12, 15, 7, 3008, 2000, 0},
    {"NIKON D4S", 4936, 3288, 12, 4, 4, 4928, 3280, 0},
    {"NIKON D4S", 4936, 3288, 14, 4, 4, 4928, 3280, 0},
    {"NIKON D5600", 6016, 4016, 12, 8, 8, 6000, 4000, 0},
    {"NIKON D5600", 6016, 4016, 14, 8, 8, 6000, 4000, 0},
    {"NIKON D600", 6080, 4028, 12, 8, 6, 6016, 4016, 0},
    {"NIKON D600", 6080, 4028, 14, 8, 6, 6016, 4016, 0},
    {"NIKON D610", 6080, 4028, 12, 8, 6, 6016, 4016, 0},
    {"NIKON D610", 6080, 4028, 14, 8, 6, 6016, 4016, 0},
    {"NIKON D800", 7424, 4924, 12, 8, 6, 7360, 4912, 0},
    {"NIKON D800", 7424, 4924, 14, 8, 6, 7360, 4912, 0},
    {"NIKON D800E", 7424, 4924, 14, 8, 6, 7360, 4912, 0},
    {"NIKON D810", 7380, 4928, 12, 12, 8, 7360, 4912, 0},
    {"NIKON D810", 7380, 4928, 14, 12, 8, 7360, 4912, 0},
    {"NIKON Df", 4992, 3292, 12, 8, 6, 4928, 3280, 0},
    {"NIKON Df", 4992, 3292, 14, 8, 6, 4928, 3280, 0},
}};

namespace {

using tovira_tiff::Ifd;
using tovira_tiff::image::ImageLayout;
using Bytes = std::span<const std::uint8_t>;

// Upper limit of 2^30 samples that holds whatever limit the caller passes in.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 30;
constexpr std::uint16_t kTagCompression = 259;
constexpr std::uint16_t kNikonCompressed = 34713;

RawError unsupported(std::string what) { return RawError::unsupported(std::move(what)); }
RawError high_efficiency_error() {
  return unsupported(
      "Nikon High Efficiency NEF (HE / HE\u2605, a JPEG XS-based codec whose format is "
      "not published; shoot RAW Lossless compressed to edit the raw data)");
}
RawError incomplete_strip_error() { return RawError::corrupt("NEF: incomplete image strip"); }
RawError too_large_error() { return RawError::limit("image too large"); }
RawError no_table_error() {
  return unsupported("Nikon compressed NEF without a linearization table (maker note 0x96)");
}
RawError table_short_error(std::size_t length) {
  return RawError::corrupt(base::format("NEF: linearization table too short ({} bytes)", length));
}

// The caller's limit can lower the ceiling but not raise it: 1000 stays 1000, while 2^40 becomes
// 2^30.
std::uint64_t bound(std::uint64_t sample_limit) { return std::min(sample_limit, kMaxSamples); }

// The value bytes of an entry as they stand in the file.
std::optional<std::vector<std::uint8_t>> entry_bytes(const Ifd* ifd, std::uint16_t tag, bool big_endian) {
  if (!ifd) return std::nullopt;
  const tovira_tiff::TiffEntry* e = ifd->entry(tag);
  if (!e) return std::nullopt;
  std::vector<std::uint8_t> out = e->value.to_bytes(big_endian);
  // ASCII values lose their last byte, other types keep all of theirs. The empty test is needed
  // because pop_back on an empty vector is undefined.
  if (e->value.get<tovira_tiff::TiffValue::Ascii>() && !out.empty()) out.pop_back();
  return out;
}

// The size test comes first so that memcmp stays within b. The prefix carries its own length,
// which lets it contain a zero byte, as the "Nikon\0" check below needs.
bool starts_with(Bytes b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// Whether the strip [offset, offset + count) lies inside the file and starts before its end.
bool strip_inside(std::uint64_t offset, std::uint64_t count, std::uint64_t file_length) {
  std::uint64_t end = 0;
  // The sum is formed with an overflow check, so a huge count cannot wrap round to a small end. In
  // a 100-byte file, offset 90 with count 10 passes, while offset 100 with count 0 fails.
  return offset < file_length && !__builtin_add_overflow(offset, count, &end) && end <= file_length;
}

// The CFA directory with the largest area; the later one on equal areas.
const Ifd* cfa_directory(const tovira_tiff::Tiff& tiff) {
  const Ifd* best = nullptr;
  std::uint64_t best_area = 0;
  for (const Ifd* ifd : tiff.all_ifds()) {
    if (ifd->get_u64(262) != 32803) continue;
    std::uint64_t area = 0;
    // An area that overflows 64 bits counts as the largest possible, and a missing width or height
    // counts as 0.
    if (__builtin_mul_overflow(ifd->get_u64(256).value_or(0), ifd->get_u64(257).value_or(0), &area))
      area = std::numeric_limits<std::uint64_t>::max();
    // The null test lets a directory of area 0 be chosen when nothing better exists.
    if (!best || area >= best_area) {
      best = ifd;
      best_area = area;
    }
  }
  return best;
}

// The maker note's directory with its own byte order, which is kept apart from that of the
// enclosing TIFF. The pointer does not own the directory, so the parsed note must outlive the
// view; null means there is no maker note.
struct NoteView {
  const Ifd* ifd = nullptr;
  bool big_endian = false;
};

// Tag 147 takes precedence whenever it is present, even if its value does not read as an integer,
// in which case the result is empty. Tag 81 is consulted only when 147 is absent, and must hold 12
// bytes because the value occupies bytes 10 and 11.
std::optional<std::uint64_t> compression_value(const NoteView& note) {
  if (!note.ifd) return std::nullopt;
  if (note.ifd->contains(147)) return note.ifd->get_u64(147);
  if (const auto b = note.ifd->get_bytes(81); b && b->size() >= 12)
    return read_uint(*b, 10, 2, note.big_endian);
  return std::nullopt;
}

// The curve record of the linearisation table.
RawResult<nefc::NefParams> read_linearization(Bytes table, bool big_endian, std::uint32_t bits) {
  const std::size_t n_bytes = table.size();
  // Ten bytes cover the two version bytes and the four 16-bit predictor starts at offsets 2 to 9.
  if (n_bytes < 10) return std::unexpected(table_short_error(n_bytes));
  nefc::NefParams params;
  for (std::size_t i = 0; i < 4; ++i)
    params.vpred[i] = std::int32_t(read_uint(table, 2 + 2 * i, 2, big_endian));
  const std::uint8_t major = table[0], minor = table[1];
  // This version returns with the predictors alone and leaves the curve at its default.
  if (major == 0x46) return params;
  if (major != 0x44 || (minor != 0x10 && minor != 0x20 && minor != 0x40))
    return std::unexpected(unsupported(
        base::format("Nikon compressed NEF version 0x{:02x} 0x{:02x}", major, minor)));
  if (n_bytes < 12) return std::unexpected(table_short_error(n_bytes));
  const std::uint64_t n = read_uint(table, 10, 2, big_endian);
  auto points = read_u16_list(table, big_endian, 0, n);
  if (!points) return std::unexpected(table_short_error(n_bytes));
  // Two points are the minimum for a segment, and this test also keeps n - 1 from being zero in
  // the divisions below.
  if (n < 2)
    return std::unexpected(RawError::corrupt(base::format("NEF: linearization curve of {} points", n)));
  // In this version the points already are the whole curve, so no interpolation follows and split
  // keeps its default.
  if (minor == 0x10) {
    params.curve = std::move(*points);
    return params;
  }
  params.split = n_bytes >= 564 ? read_uint(table, 562, 2, big_endian) : 0;
  // Number of steps the expanded curve must span. For 14-bit data that is 16384 with minor 0x20
  // and 4096 with minor 0x40.
  const std::uint32_t max = minor == 0x20 ? 1u << bits : 1u << (bits - 2);
  // The points must divide the range evenly. With minor 0x20 and 12 bits, 257 points give 4096 /
  // 256 = 16 entries per segment; 258 points would leave a remainder and are refused.
  if (n - 1 > max || max % (n - 1) != 0)
    return std::unexpected(
        unsupported(base::format("NEF: {}-point lossy curve for {}-bit data", n, bits)));
  const std::uint32_t step = max / std::uint32_t(n - 1);
  std::vector<std::uint16_t> curve;
  curve.reserve(max + 1);
  for (std::size_t i = 0; i + 1 < points->size(); ++i) {
    const std::uint32_t a = (*points)[i], b = (*points)[i + 1];
    for (std::uint32_t e = 0; e < step; ++e)
      curve.push_back(std::uint16_t(((step - e) * a + e * b) / step));
  }
  // Each segment leaves out its right end, so the last point is added here and the curve ends up
  // with max + 1 entries.
  curve.push_back(points->back());
  params.curve = std::move(curve);
  return params;
}

// Reads the strips as one continuous stream, from the first strip's offset to the end of the last
// one, and hands it to the entropy decoder along with the curve from read_linearization. The
// sample limit is checked before any decoding starts.
RawResult<Samples::U16> decode_linearized(Bytes file, const ImageLayout& layout,
                                                        const NoteView& note, Bytes table,
                                                        std::uint64_t rows_wanted,
                                                        std::uint64_t sample_limit) {
  if (layout.samples_per_pixel != 1)
    return std::unexpected(unsupported(
        base::format("Nikon compressed NEF with {} samples per pixel", layout.samples_per_pixel)));
  if (std::uint64_t{layout.width} * layout.height > bound(sample_limit))
    return std::unexpected(too_large_error());
  const std::uint32_t bits = layout.bits_per_sample.front();
  if (bits != 12 && bits != 14)
    return std::unexpected(
        unsupported(base::format("Nikon compressed NEF with {}-bit samples", bits)));
  auto params = read_linearization(table, note.big_endian, bits);
  if (!params) return std::unexpected(std::move(params).error());
  if (layout.offsets.empty()) return std::unexpected(RawError::corrupt("NEF: no image data"));
  const std::size_t last = layout.offsets.size() - 1;
  const std::uint64_t start = layout.offsets.front();
  // A last strip without a byte count contributes 0 bytes rather than reading beyond the list.
  const std::uint64_t last_count = last < layout.byte_counts.size() ? layout.byte_counts[last] : 0;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(layout.offsets[last], last_count, &end))
    end = std::numeric_limits<std::uint64_t>::max();
  // Clipping to the file lets a truncated stream through to the decoder. It also makes the next
  // test catch a start beyond the end of the file, so the subspan stays in range.
  end = std::min<std::uint64_t>(end, file.size());
  if (end < start) return std::unexpected(data_outside_file_error());
  return nefc::decode_compressed(file.subspan(start, end - start), layout.width, layout.height,
                                 rows_wanted, bits, *params);
}

// Relies on is_small_raw having accepted the layout: there is exactly one chunk, and its byte
// count equals the count computed here, three samples per pixel.
RawResult<Samples> decode_small(Bytes file, const ImageLayout& layout, bool metadata_only,
                                std::uint64_t sample_limit) {
  const auto chunk = layout.chunks(file.size()).front();
  const std::uint64_t count = std::uint64_t{layout.width} * layout.height * 3;
  if (count > bound(sample_limit)) return std::unexpected(too_large_error());
  if (!strip_inside(chunk.offset, chunk.byte_count, file.size()))
    return std::unexpected(incomplete_strip_error());
  // Placed after the limit and range checks, so a metadata-only call reports the same errors
  // without allocating the image.
  if (metadata_only) return Samples::zeros_u16(0);
  Samples::U16 out = Samples::zeroed_u16(count);
  decode_small_raw(file.subspan(chunk.offset, chunk.byte_count), layout.width, out);
  return Samples{std::move(out)};
}

// Recognises the small format by size alone: one strip of exactly 3 bytes per pixel and no
// linearization table. At 100 x 50 pixels that is 15000 bytes, twice the 7500 of a packed 12-bit
// mosaic. The even width is required because decode_small_raw works on pixel pairs.
bool is_small_raw(Bytes file, const ImageLayout& layout, const NoteView& note) {
  if (layout.bits_per_sample.front() != 12 || layout.samples_per_pixel != 1) return false;
  if (note.ifd && note.ifd->contains(150)) return false;
  const auto chunks = layout.chunks(file.size());
  std::uint64_t bytes = 0;
  return chunks.size() == 1 && layout.width != 0 && layout.height != 0 && layout.width % 2 == 0 &&
         !__builtin_mul_overflow(std::uint64_t{layout.width} * layout.height, 3, &bytes) &&
         bytes == chunks[0].byte_count;
}

RawResult<RawImage> small_raw_record(Samples samples, const ImageLayout& layout, const Ifd& ifd0,
                                     bool metadata_only) {
  RawImage img;
  img.samples = std::move(samples);
  img.width = layout.width;
  img.height = layout.height;
  img.samples_per_pixel = 3;
  img.bits_per_sample = 14;
  // With neutral chroma, a luma of 1023 comes out of decode_small_raw as 16 * 1023 = 16368 in all
  // three channels.
  img.white = {16368.0f};
  img.as_shot_wb = AsShotWb{1.0f, 1.0f, 1.0f};
  img.active_area = {0, 0, img.width, img.height};
  img.crop = img.active_area;
  img.orientation = orientation_of(ifd0);
  img.camera = CameraId::from_ifd(ifd0);
  img.format = RawFormat::Nef;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

RawResult<Samples> decode_uncompressed(Bytes file, bool big_endian, const ImageLayout& layout,
                                       const NoteView& note, std::uint64_t rows_wanted,
                                       const RawDecodeLimits& limits) {
  const std::uint64_t c = std::uint64_t{layout.width} * layout.samples_per_pixel;
  const auto chunks = layout.chunks(file.size());
  // Bytes per row, judged from the first chunk; the max avoids a division by zero for a chunk of
  // height 0.
  const std::uint64_t b =
      chunks.empty() ? 0 : chunks[0].byte_count / std::max<std::uint64_t>(chunks[0].height, 1);
  const std::uint32_t bits = layout.bits_per_sample.front();
  unpack::Packing packing = unpack::Packing::MsbFirst;
  // The packing is inferred from bytes per row, not from the declared depth alone. Two or more
  // bytes per sample mean 16-bit words.
  if (b >= 2 * c) {
    packing = unpack::Packing::Word16;
  } else if (bits == 12 && 12 * c <= 8 * b && 8 * b < 13 * c) {
    const auto tag20 = note.ifd ? note.ifd->get_bytes(20) : std::nullopt;
    if (tag20 && starts_with(*tag20, "NRW ") && b % 4 == 0) packing = unpack::Packing::Word32;
  } else if (layout.compression == 1 && bits != 8 && bits != 16) {
    return std::unexpected(
        unsupported(base::format("NEF uncompressed packing ({} bytes per {}-sample row)", b, c)));
  }
  if (rows_wanted < layout.height) {
    // The complete layout is checked before the height is cut, so an error reported for the whole
    // image is not hidden when just the top rows are wanted.
    if (auto checked = tiffraw::read_chunks(file.size(), layout, limits.sample_bound()); !checked)
      return std::unexpected(std::move(checked).error());
    ImageLayout top = layout;
    top.height = std::uint32_t(rows_wanted);
    return tiffraw::read_image_data(file, file.size(), top, big_endian, packing, limits);
  }
  return tiffraw::read_image_data(file, file.size(), layout, big_endian, packing, limits);
}

// The width left after dropping up to 64 dark columns at the right edge, rounded down to even.
std::uint64_t trimmed_width(std::span<const std::uint16_t> s, std::uint64_t w, std::uint32_t bits) {
  // Narrow images, and sample sets shorter than one row, are left untouched, odd widths included.
  if (w < 128 || s.size() < w) return w;
  // At most 128 rows are averaged. A metadata-only call also decodes up to 128 rows, so both modes
  // measure the same part of the image; change the two numbers together.
  const std::uint64_t k = std::min<std::uint64_t>(s.size() / w, 128);
  const auto mean = [&](std::uint64_t x) {
    double sum = 0;
    for (std::uint64_t y = 0; y < k; ++y) sum += s[y * w + x];
    return sum / double(k);
  };
  const std::uint64_t step = w / 64;
  double reference = 0;
  // Adds up the means of about 32 columns from the middle half; at width 6400 these are columns
  // 1600 to 4700 in steps of 100.
  for (std::uint64_t x = w / 4; x < 3 * w / 4; x += step) reference += mean(x);
  const double full = bits == 0 ? 1.0 : double((std::uint64_t{1} << std::min(bits, 16u)) - 1);
  // The factor 0.03125 is 1/32 and turns the sum into an average, of which a tenth is taken,
  // capped at 1% of full scale. For 14-bit data with a middle level of 2000 the candidates are 200
  // and 163.83, so 163.83 applies.
  const double threshold = std::min(reference * 0.03125 * 0.1, 0.01 * full);
  std::uint64_t dark = 0;
  while (dark < 64 && dark < w && mean(w - 1 - dark) < threshold) ++dark;
  // Clearing the low bit keeps whole 2x2 cells: 6080 columns with 3 dark ones give 6077, then
  // 6076.
  return (w - dark) & ~std::uint64_t{1};
}

// Matches a 2x2 pattern of yellow, cyan over green, magenta in the TIFF/EP colour codes.
// cmyg_planes_to_rgb depends on exactly this cell order.
bool is_cygm(const Ifd& cfa) {
  const auto dims = cfa.get_u64_vec(33421);
  const auto pattern = cfa.get_bytes(33422);
  return dims && *dims == std::vector<std::uint64_t>{2, 2} && pattern && pattern->size() == 4 &&
         (*pattern)[0] == 5 && (*pattern)[1] == 3 && (*pattern)[2] == 1 && (*pattern)[3] == 4;
}

// Tries three sources in turn: the four per-cell levels of tag 61, the single level in an NRW tag
// 20 block, and finally an estimate from the samples.
CellLevels black_levels(const NoteView& note, std::uint32_t bits, const ImageLayout& layout,
                        std::uint64_t file_length, std::span<const std::uint16_t> samples) {
  if (note.ifd) {
    if (const auto v = note.ifd->get_f64_vec(61);
        v && v->size() == 4 && std::all_of(v->begin(), v->end(), [](double x) { return x < 16384; })) {
      CellLevels cells;
      // The tag's levels are used as they are except for 12-bit samples, where they are divided by
      // 4: 600 becomes 150.
      cells.values = scale_levels(*v, bits == 12 ? 0.25 : 1.0);
      cells.repeat_width = cells.repeat_height = 2;
      return cells;
    }
    if (const auto b = note.ifd->get_bytes(20); b && b->size() >= 36 && starts_with(*b, "NRW ")) {
      const std::uint64_t level = read_uint(*b, 32, 4, note.big_endian);
      // A level of a quarter of full scale or more is not believed, so 12-bit data accepts 0 to
      // 1023.
      if (level < (std::uint64_t{1} << std::min(bits, 16u)) / 4) return CellLevels::uniform(float(level));
    }
  }
  return CellLevels::uniform(darkest_sample_black(layout, file_length, note.ifd, samples));
}

// Prefers the table entry, then the rectangle in tag 69, then the whole trimmed area. Each
// candidate must fit into tw, not the stored width: the D7100 crop reaches column 18 + 6000 = 6018
// and is passed over if trimming leaves 6016.
RawRect nef_crop(const SensorCrop* entry, const NoteView& note, std::uint64_t tw, std::uint64_t h) {
  if (entry && std::uint64_t{entry->left} + entry->crop_width <= tw &&
      std::uint64_t{entry->top} + entry->crop_height <= h)
    return {entry->left, entry->top, entry->crop_width, entry->crop_height};
  if (note.ifd)
    if (const auto v = note.ifd->get_u64_vec(69); v && v->size() == 4) {
      const RawRect r{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
      std::uint64_t right = 0, bottom = 0;
      if (r.width != 0 && r.height != 0 && !__builtin_add_overflow(r.x, r.width, &right) &&
          !__builtin_add_overflow(r.y, r.height, &bottom) && right <= tw && bottom <= h)
        return r;
    }
  return {0, 0, tw, h};
}

float pixel_aspect(const Ifd& cfa) {
  const auto x = cfa.get_f64(282), y = cfa.get_f64(283);
  // Written as negated comparisons so that NaN is rejected together with zero and negative values.
  if (!x || !y || !(*x > 0) || !(*y > 0)) return 1.0f;
  const double ratio = *x / *y;
  // Resolutions of 300 by 150 give 2. Ratios outside 1.5 to 4, including those below 1, are
  // treated as square pixels.
  return ratio >= 1.5 && ratio <= 4 ? float(std::round(ratio)) : 1.0f;
}

bool z_lens_body(std::string_view model) {
  for (std::string_view m : {"NIKON Z 6_2", "NIKON Z 6", "NIKON Z 7", "NIKON Z 8", "NIKON Z f"})
    if (model == m) return true;
  return false;
}

// Going through uint32 preserves the sign bit, so 0xFFFFFFFF reads as -1.
std::optional<std::int64_t> i32_at(Bytes b, std::size_t at, bool big_endian) {
  if (b.size() < at + 4) return std::nullopt;
  return std::int32_t(std::uint32_t(read_uint(b, at, 4, big_endian)));
}

// The WarpRectilinear opcode of a Nikon Z body's distortion data; none when any check fails.
std::optional<DngOpcode> z_lens_opcode(const Ifd& cfa, bool file_big_endian, const RawRect& crop,
                                       std::uint64_t tw, std::uint64_t h) {
  // Clamping the origin first keeps tw - x0 and h - y0 from wrapping below zero.
  const std::uint64_t x0 = std::min(crop.x, tw), w0 = std::min(crop.width, tw - x0);
  const std::uint64_t y0 = std::min(crop.y, h), h0 = std::min(crop.height, h - y0);
  if (w0 < 2 || h0 < 2 || h < 2 || tw < 2) return std::nullopt;
  const double wd = double(w0), hd = double(h0), twd = double(tw), hh = double(h);
  // Accepts a crop close to 3:2 that covers at least 95% of the width; 6000 x 4000 out of 6016
  // columns qualifies.
  if (std::abs(wd / hd - 1.5) > 0.005 || wd < 0.95 * twd) return std::nullopt;

  const auto block = entry_bytes(&cfa, 51157, file_big_endian);
  if (!block || block->size() < 10 || !starts_with(*block, std::string_view("Nikon\0", 6)))
    return std::nullopt;
  // After a 10-byte prefix the block holds a small TIFF of its own, with its own byte order. The
  // directory offset read from it counts from the start of this stream, not of the file.
  const Bytes stream = Bytes(*block).subspan(10);
  const auto form = tovira_tiff::sniff_header(stream);
  if (!form || form->bigtiff || stream.size() < 8) return std::nullopt;
  const bool be = form->big_endian;
  tovira_tiff::TiffLimits limits;
  limits.follow_children = false;
  auto dir = tovira_tiff::parse_ifd_at(stream, read_uint(stream, 4, 4, be), be, 0, false, limits);
  if (!dir) return std::nullopt;
  const auto t5 = dir->ifd.get_bytes(5);
  if (!t5 || t5->size() < 20 || !starts_with(*t5, "0100") || ((*t5)[4] != 1 && (*t5)[4] != 3))
    return std::nullopt;
  const auto num = i32_at(*t5, 8, be), den = i32_at(*t5, 12, be);
  if (!num || !den || *den < 1) return std::nullopt;
  const double focal = double(*num) / double(*den);
  if (!std::isfinite(focal) || std::abs(focal - 21.6) > 0.05 || read_uint(*t5, 16, 4, be) != 4)
    return std::nullopt;
  const auto k7 = read_srational(*t5, 20, be), k5 = read_srational(*t5, 28, be);
  const auto k3 = read_srational(*t5, 36, be), d = read_srational(*t5, 64, be);
  // Keeping d within 0.5 of zero holds the divisor s = 1 + d between 0.5 and 1.5.
  if (!k7 || !k5 || !k3 || !d || !(std::abs(*k7) < 1) || !(std::abs(*k5) < 1) ||
      !(std::abs(*k3) < 1) || !(std::abs(*d) < 0.5))
    return std::nullopt;
  // The centre offset is optional: a missing or unreadable tag 8 leaves it at zero, whereas an
  // offset beyond 5% of the crop drops the whole correction.
  std::pair<double, double> offset{0.0, 0.0};
  if (const auto t8 = dir->ifd.get_bytes(8))
    if (const auto pair = read_ratio_pair(*t8, be)) offset = *pair;
  if (!(std::abs(offset.first) <= 0.05 * (wd - 1)) || !(std::abs(offset.second) <= 0.05 * (hd - 1)))
    return std::nullopt;

  // Half the crop's diagonal, the unit in which the file's coefficients are applied: about 3605
  // pixels for a 6000 x 4000 crop.
  const double radius = std::hypot(wd - 1, hd - 1) / 2;
  const double cx = (wd - 1) / 2 + double(x0) + offset.first;
  const double cy = (hd - 1) / 2 + double(y0) + offset.second;
  // Distance from the optical centre to the farthest corner of the full image, which is the unit
  // radius of the DNG opcode. The ratio m converts between the two units.
  const double far = std::hypot(std::max(cx, twd - 1 - cx), std::max(cy, hh - 1 - cy));
  const double m = far / radius, s = 1 + *d;
  double previous = -1;
  // Samples the mapping from the centre to that corner and demands that it rises strictly; a curve
  // that turned back would map two radii to one and fold the image. Starting previous at -1 lets
  // the value 0 at the centre pass.
  for (int i = 0; i <= 256; ++i) {
    const double r = i * m / 256, r2 = r * r;
    const double f = (r + *k3 * r * r2 + *k5 * r * r2 * r2 + *k7 * r * r2 * r2 * r2) / s;
    if (!std::isfinite(f) || !(f > previous)) return std::nullopt;
    previous = f;
  }
  const double m2 = m * m;
  opcode::WarpRectilinear warp;
  // Substituting r = m * r' gives each coefficient a power of m matching its degree, so k3 takes
  // m^2, k5 m^4 and k7 m^6. The two zeros are the tangential terms.
  warp.planes.push_back({1 / s, *k3 * m2 / s, *k5 * m2 * m2 / s, *k7 * m2 * m2 * m2 / s, 0, 0});
  warp.cx = cx / (twd - 1);
  warp.cy = cy / (hh - 1);
  return DngOpcode{std::move(warp)};
}

}  // namespace

RawError data_outside_file_error() { return RawError::corrupt("NEF: image data outside the file"); }
RawError bad_cygm_error() { return RawError::corrupt("Coolpix: bad CYGM mosaic"); }

// All four keys must match exactly, and null means the size is not listed. Depth is part of the
// key because levels differ with it: the D4 has 15520 at 14 bits and 3880 at 12. The result points
// into the static table, so it need not be freed.
const SensorCrop* find_sensor_crop(std::string_view model, std::uint64_t width, std::uint64_t height,
                                   std::uint32_t bits) {
  for (const SensorCrop& c : SENSOR_CROPS)
    if (c.model == model && c.width == width && c.height == height && c.bits == bits) return &c;
  return nullptr;
}

// The values are the red and blue gains relative to green. At least two must be present, which
// decode_nef checks before the call.
AsShotWb as_shot_wb(std::span<const double> values) {
  return {float(values[0]), 1.0f, float(values[1])};
}

// Works out the packing of a single strip from its byte count, since nothing else describes it
// here. The layouts are tried in a fixed order and the first that fits wins. With packed set, the
// maker note has already declared the data packed, so the width and padding rules are looser.
RawResult<Samples::U16> decode_strip(Bytes file, const ImageLayout& layout,
                                                   std::uint64_t rows_wanted, bool packed,
                                                   std::uint64_t sample_limit) {
  const auto chunks = layout.chunks(file.size());
  if (chunks.size() != 1 || layout.samples_per_pixel != 1) return std::unexpected(no_table_error());
  const std::uint64_t w = layout.width, h = layout.height, s = chunks[0].byte_count;
  const std::uint32_t b = layout.bits_per_sample.front();
  enum class Mode { LsbPacked, Blocks12, Words16 };
  std::optional<Mode> mode;
  std::uint64_t stride = 0;
  if (w != 0 && h != 0 && (b == 12 || b == 14) && s % h == 0) {
    const std::uint64_t r = s / h;
    const bool width_ok = packed || (b == 12 && w % 2 == 0) || (b == 14 && w % 4 == 0);
    // p is the tight row size and p16 the same rounded up to 16 bytes. A 14-bit row of 6036
    // samples takes 10563 bytes, or 10576 when padded.
    const std::uint64_t p = (w * b + 7) / 8, p16 = (p + 15) / 16 * 16;
    // For 14 bits, a row that is not padded to 16 bytes is accepted only when packed is set.
    const bool stride_ok = b == 12 ? (r == p || r == p16) : (r == p16 || (packed && r == p));
    if (width_ok && stride_ok) {
      mode = Mode::LsbPacked;
      stride = r;
    }
  }
  if (!mode && b == 12 && h != 0 && s % h == 0) {
    const std::uint64_t r = s / h;
    // Blocks of 16 bytes with 10 samples each, with less than one spare block allowed: 8000 bytes
    // hold 5000 samples, which suits a width of 4992.
    if (r % 16 == 0 && 10 * r / 16 >= w && 10 * r / 16 < w + 10) {
      mode = Mode::Blocks12;
      stride = r;
    }
  }
  if (!mode && b == 12 && w != 0 && h != 0 && s == w * h * 2) {
    mode = Mode::Words16;
    stride = 2 * w;
  }
  // No known layout fits, so the data would need the table that could not be used here.
  if (!mode) return std::unexpected(no_table_error());
  // Both checks precede the allocation, so a bad size or offset costs no memory.
  if (!strip_inside(chunks[0].offset, s, file.size())) return std::unexpected(incomplete_strip_error());
  if (w * h > bound(sample_limit)) return std::unexpected(too_large_error());

  const std::uint64_t rows = std::min(rows_wanted, h);
  Samples::U16 out = Samples::zeroed_u16(rows * w);
  const Bytes strip = file.subspan(chunks[0].offset, s);
  base::parallel::for_each(rows, [&](std::size_t r) {
    const std::uint64_t at = r * stride;
    if (at >= strip.size()) return;
    const Bytes row = strip.subspan(at, std::min<std::uint64_t>(stride, strip.size() - at));
    const std::span<std::uint16_t> dst(out.data() + r * w, w);
    switch (*mode) {
      case Mode::LsbPacked: unpack::unpack_lsb_stream(row, b, dst); break;
      case Mode::Blocks12:
        // The first 15 bytes of a block carry ten 12-bit samples and the sixteenth is skipped. The
        // last block is cut at the row's end: for width 4992, block 499 writes 2 samples.
        for (std::uint64_t k = 0; (k + 1) * 16 <= row.size() && k * 10 < w; ++k)
          unpack::unpack_msb_stream(row.subspan(k * 16, 15), 12,
                                    dst.subspan(k * 10, std::min<std::uint64_t>(10, w - k * 10)));
        break;
      case Mode::Words16:
        // Big-endian words with the sample in the upper 12 bits: bytes 0xAB 0xC0 become 0xABC.
        for (std::uint64_t x = 0; x < w && 2 * x + 1 < row.size(); ++x)
          dst[x] = std::uint16_t((row[2 * x] << 8 | row[2 * x + 1]) >> 4);
        break;
    }
  });
  return out;
}

// Converts luma and chroma pairs to RGB. Six bytes hold four 12-bit values, two lumas followed by
// the Cb and Cr that both pixels share. The row count comes from the size of out, and an odd or
// zero width leaves out unchanged.
void decode_small_raw(Bytes strip, std::uint32_t width, std::span<std::uint16_t> out) {
  const std::uint64_t w = width;
  if (w == 0 || w % 2 != 0) return;
  const std::uint64_t rows = out.size() / (3 * w);
  base::parallel::for_each(rows, [&](std::size_t r) {
    const std::uint64_t at = r * 3 * w;
    // A strip that ends early yields a short or empty row instead of a read past its end.
    const Bytes row = at < strip.size() ? strip.subspan(at, std::min<std::uint64_t>(3 * w, strip.size() - at))
                                        : Bytes{};
    std::vector<std::uint16_t> v(2 * w);
    unpack::unpack_lsb_stream(row, 12, v);
    std::uint16_t* dst = out.data() + r * 3 * w;
    const std::uint64_t pairs = w / 2;
    const auto store = [](float x) {
      // Clamping comes before the conversion because casting an out-of-range float to an integer
      // is undefined.
      return std::uint16_t(std::clamp(std::round(16.0f * x), 0.0f, 65535.0f));
    };
    for (std::uint64_t p = 0; p < pairs; ++p) {
      // The left pixel borrows chroma from the previous pair and the right one from the next; at
      // the row's ends a pair stands in as its own neighbour.
      const std::uint64_t prev = p == 0 ? 0 : p - 1, next = p + 1 < pairs ? p + 1 : p;
      // Chroma is centred on 2048 and mixed three parts own pair to one part neighbour. An own
      // value of 2148 beside a neutral neighbour gives 75.
      const float a = 0.75f * (float(v[4 * p + 2]) - 2048.0f);
      const float c = 0.75f * (float(v[4 * p + 3]) - 2048.0f);
      for (int half = 0; half < 2; ++half) {
        const std::uint64_t other = half == 0 ? prev : next;
        const float y = float(v[4 * p + std::uint64_t(half)]);
        const float cb = a + 0.25f * (float(v[4 * other + 2]) - 2048.0f);
        const float cr = c + 0.25f * (float(v[4 * other + 3]) - 2048.0f);
        const float red = y + 4.2f * cr, blue = y + 4.4f * cb;
        // Solves the luma equation Y = 0.299 R + 0.587 G + 0.114 B for green. With y 500, cr 10
        // and cb 0, red is 542, blue 500 and green about 478.6.
        const float green = (y - 0.299f * red - 0.114f * blue) / 0.587f;
        std::uint16_t* px = dst + 3 * (2 * p + std::uint64_t(half));
        px[0] = store(red);
        px[1] = store(green);
        px[2] = store(blue);
      }
    }
  });
}

// Rebuilds a frame stored as two half-height fields. With four rows and first_half_even set,
// output rows 0 to 3 come from stored rows 0, 2, 1, 3; otherwise from 2, 0, 3, 1. Returns nothing
// for an odd height or a sample count that does not match the size.
std::optional<Samples::U16> interleave_fields(std::span<const std::uint16_t> samples,
                                                            std::uint64_t width, std::uint64_t height,
                                                            bool first_half_even) {
  if (width == 0 || height < 2 || height % 2 != 0 || width > kMaxSamples / height ||
      samples.size() != width * height)
    return std::nullopt;
  const std::uint64_t half = height / 2;
  const std::uint16_t* a = samples.data() + (first_half_even ? 0 : half * width);
  const std::uint16_t* b = samples.data() + (first_half_even ? half * width : 0);
  Samples::U16 out = Samples::zeroed_u16(samples.size());
  for (std::uint64_t i = 0; i < half; ++i) {
    std::copy_n(a + i * width, width, out.data() + 2 * i * width);
    std::copy_n(b + i * width, width, out.data() + (2 * i + 1) * width);
  }
  return out;
}

// Splits the mosaic into four quarter-size planes by cell position, top left, top right, bottom
// left, bottom right, then interpolates them to full size. Even dimensions are required so that
// the planes are equally large.
std::optional<Samples::U16> cmyg_planes_to_rgb(std::span<const std::uint16_t> samples,
                                                             std::uint64_t width, std::uint64_t height) {
  if (width < 4 || height < 4 || width % 2 != 0 || height % 2 != 0 ||
      width > 357'913'941 / height || samples.size() != width * height)
    return std::nullopt;
  const std::uint64_t pw = width / 2, ph = height / 2;
  std::array<std::vector<float>, 4> planes;
  for (std::size_t k = 0; k < 4; ++k) {
    planes[k].reserve(pw * ph);
    for (std::uint64_t y = k / 2; y < height; y += 2)
      for (std::uint64_t x = k % 2; x < width; x += 2) planes[k].push_back(float(samples[y * width + x]));
    if (planes[k].size() != pw * ph) return std::nullopt;
  }
  Samples::U16 out = Samples::zeroed_u16(3 * width * height);
  convert_cmyg_rows(planes, width, out);
  return out;
}

// The planes must come in the order yellow, cyan, green, magenta, each with at least pw * ph
// values; otherwise the function returns with out untouched. The height is derived from the size
// of out.
void convert_cmyg_rows(const std::array<std::vector<float>, 4>& planes, std::uint64_t width,
                       std::span<std::uint16_t> out) {
  if (width < 2) return;
  constexpr float kGain[4] = {1.046f, 1.0f, 0.614f, 1.268f};
  const std::uint64_t height = out.size() / (3 * width);
  const std::uint64_t pw = width / 2, ph = height / 2;
  if (pw == 0 || ph == 0) return;
  for (const auto& p : planes)
    if (p.size() < pw * ph) return;
  struct Tap {
    std::uint64_t i0, i1;
    float w;
  };
  // Finds the two plane samples around an output position and the weight of the second. Position 5
  // in a plane with offset 0 lies halfway between samples 2 and 3, while with offset 1 it falls
  // exactly on sample 2. Positions beyond either edge repeat the edge sample.
  const auto tap = [](std::uint64_t pos, std::uint64_t offset, std::uint64_t size) {
    if (pos < offset) return Tap{0, 0, 0.0f};
    const std::uint64_t e = pos - offset;
    return Tap{std::min(e / 2, size - 1), std::min(e / 2 + 1, size - 1), e % 2 ? 0.5f : 0.0f};
  };
  base::parallel::for_each(height, [&](std::size_t y) {
    std::uint16_t* dst = out.data() + y * 3 * width;
    for (std::uint64_t x = 0; x < width; ++x) {
      float v[4];
      for (std::size_t j = 0; j < 4; ++j) {
        const Tap ty = tap(y, j / 2, ph), tx = tap(x, j % 2, pw);
        const float* p = planes[j].data();
        const float top = (1 - tx.w) * p[ty.i0 * pw + tx.i0] + tx.w * p[ty.i0 * pw + tx.i1];
        const float bottom = (1 - tx.w) * p[ty.i1 * pw + tx.i0] + tx.w * p[ty.i1 * pw + tx.i1];
        v[j] = kGain[j] * ((1 - ty.w) * top + ty.w * bottom);
      }
      const float ye = v[0], cy = v[1], gn = v[2], mg = v[3];
      // Treats yellow as R + G, cyan as G + B and magenta as R + B, so sums and differences
      // isolate each primary; green is averaged with its own plane. Equal inputs of 4095 give red
      // 4095 * 0.5 * 4 = 8190, the white level decode_nef sets.
      const float rgb[3] = {(ye + mg - cy) * 0.5f * 4.0f, ((ye + cy - mg) * 0.5f + gn) * 0.5f * 4.0f,
                            (cy + mg - ye) * 0.5f * 4.0f};
      for (int k = 0; k < 3; ++k)
        dst[3 * x + std::uint64_t(k)] = std::uint16_t(std::clamp(std::round(rgb[k]), 0.0f, 65535.0f));
    }
  });
}

// Comparing the remaining size avoids adding to the offset, which could overflow. A zero or
// negative denominator gives no value.
std::optional<double> read_srational(Bytes bytes, std::size_t offset, bool big_endian) {
  if (offset > bytes.size() || bytes.size() - offset < 8) return std::nullopt;
  const auto num = std::int32_t(std::uint32_t(read_uint(bytes, offset, 4, big_endian)));
  const auto den = std::int32_t(std::uint32_t(read_uint(bytes, offset + 4, 4, big_endian)));
  if (den <= 0) return std::nullopt;
  const double q = double(num) / double(den);
  if (!std::isfinite(q)) return std::nullopt;
  return q;
}

// Layout is a four-byte version followed by two 8-byte ratios at offsets 4 and 12, hence the
// minimum of 20 bytes. One bad ratio discards both.
std::optional<std::pair<double, double>> read_ratio_pair(Bytes bytes, bool big_endian) {
  if (bytes.size() < 20 || !starts_with(bytes, "0100")) return std::nullopt;
  const auto a = read_srational(bytes, 4, big_endian), b = read_srational(bytes, 12, big_endian);
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

std::vector<float> scale_levels(std::span<const double> values, double factor) {
  std::vector<float> out;
  out.reserve(values.size());
  for (double v : values) out.push_back(float(v * factor));
  return out;
}

RawResult<RawImage> decode_nef(Bytes file, bool metadata_only, const RawDecodeLimits& limits) {
  auto parsed = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!parsed) return std::unexpected(RawError::tiff(std::move(parsed).error()));
  const tovira_tiff::Tiff& tiff = *parsed;
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without IFDs"));
  const Ifd& ifd0 = tiff.ifds.front();
  const Ifd* cfa = cfa_directory(tiff);
  if (!cfa) return std::unexpected(unsupported("NEF without a CFA image IFD"));
  auto layout_value = ImageLayout::from_ifd(*cfa);
  if (!layout_value) return std::unexpected(RawError::tiff(std::move(layout_value).error()));
  const ImageLayout& layout = *layout_value;
  const auto note_value = orf::maker_note_ifd(file, tiff);
  const NoteView note{note_value ? &note_value->ifd : nullptr, note_value && note_value->big_endian};

  if (auto outside = tiffraw::check_data_offsets(layout, file.size()); !outside)
    return std::unexpected(outside.error());

  const std::uint64_t w = layout.width, h = layout.height;
  const std::uint32_t bits = layout.bits_per_sample.front();
  // The top 128 rows are enough for a metadata-only call to measure the dark right edge.
  const std::uint64_t rows_wanted = metadata_only ? std::min<std::uint64_t>(h, 128) : h;
  const std::uint64_t sample_limit = limits.max_samples;

  RawResult<Samples> read = Samples::zeros_u16(0);
  const bool compressed = layout.compression == kNikonCompressed;
  if (compressed) {
    // Tested before the other compressed forms, because such a strip would otherwise reach
    // decode_strip, which produces a single-channel mosaic.
    if (is_small_raw(file, layout, note)) {
      auto small = decode_small(file, layout, metadata_only, sample_limit);
      if (!small) return std::unexpected(std::move(small).error());
      return small_raw_record(std::move(*small), layout, ifd0, metadata_only);
    }
    const auto value = compression_value(note);
    // Confirms that four bytes exist before looking at them. The stream's opening marker
    // identifies the unsupported codec even when the maker note gives no compression value.
    if (!layout.offsets.empty() && layout.offsets.front() < file.size() &&
        file.size() - layout.offsets.front() >= 4) {
      const std::uint8_t* p = file.data() + layout.offsets.front();
      if (p[0] == 0xFF && p[1] == 0x10 && p[2] == 0xFF && p[3] == 0x50)
        return std::unexpected(high_efficiency_error());
    }
    if (value == 13 || value == 14) return std::unexpected(high_efficiency_error());
    RawResult<Samples::U16> samples = Samples::U16{};
    // An empty optional compares unequal to any number, so a file without a compression value
    // falls through to the table test and then to the size-based guess.
    if (value == 6 || value == 10) {
      const std::uint32_t expected = value == 6 ? 12 : 14;
      if (bits != expected)
        return std::unexpected(unsupported(
            base::format("Nikon packed {}-bit NEF with {}-bit samples", expected, bits)));
      samples = decode_strip(file, layout, rows_wanted, true, sample_limit);
    } else if (const auto table = entry_bytes(note.ifd, 150, note.big_endian)) {
      samples = decode_linearized(file, layout, note, *table, rows_wanted, sample_limit);
    } else {
      samples = decode_strip(file, layout, rows_wanted, false, sample_limit);
    }
    if (!samples) return std::unexpected(std::move(samples).error());
    read = Samples{std::move(*samples)};
  } else {
    read = decode_uncompressed(file, tiff.big_endian, layout, note, rows_wanted, limits);
  }
  if (!read) return std::unexpected(std::move(read).error());
  Samples samples = std::move(*read);

  Samples::U16* u16 = samples.u16();
  // Measured before the steps below rearrange the buffer: after the CMYG conversion it holds three
  // samples per pixel, and a column index would no longer mean the same thing.
  const std::uint64_t tw = u16 ? trimmed_width(*u16, w, bits) : w;
  const std::string model(trim_space(ifd0.get_string(272).value_or("")));

  // Reordering needs the complete frame, since one field starts halfway down; the top rows of a
  // metadata-only read are not enough.
  if (u16 && !metadata_only) {
    std::optional<bool> first_half_even;
    if (model == "E5400" || model == "E8400" || model == "E8800") first_half_even = true;
    if (model == "E5700") first_half_even = false;
    if (first_half_even && is_packed_12bit(layout, note.ifd, file.size()))
      if (auto fields = interleave_fields(*u16, w, h, *first_half_even)) *u16 = std::move(*fields);
  }

  bool cygm = false;
  if (is_cygm(*cfa) && !compressed && layout.samples_per_pixel == 1) {
    // Checked in both modes, so a metadata-only call refuses the same sizes as a full decode.
    if (w < 4 || h < 4 || w % 2 != 0 || h % 2 != 0) return std::unexpected(bad_cygm_error());
    cygm = true;
    if (!metadata_only && u16) {
      auto rgb = cmyg_planes_to_rgb(*u16, w, h);
      if (!rgb) return std::unexpected(bad_cygm_error());
      *u16 = std::move(*rgb);
    }
  }
  if (!u16) return std::unexpected(unsupported("float NEF"));

  RawImage img;
  img.black = black_levels(note, bits, layout, file.size(), *u16);
  if (cygm) {
    // The plane gains were already applied during the conversion to RGB, so no further balance is
    // asked for.
    img.as_shot_wb = AsShotWb{1.0f, 1.0f, 1.0f};
  } else if (note.ifd) {
    // Gains outside 0.1 to 10 are ignored, and the balance then keeps its default.
    if (const auto v = note.ifd->get_f64_vec(12);
        v && v->size() >= 2 && (*v)[0] > 0.1 && (*v)[0] < 10 && (*v)[1] > 0.1 && (*v)[1] < 10)
      img.as_shot_wb = as_shot_wb(*v);
  }
  if (!cygm) {
    auto own = plain_2x2_pattern(*cfa);
    img.cfa = own ? std::move(*own) : CfaPattern::from_name("RGGB");
  }
  const SensorCrop* entry = find_sensor_crop(model, w, h, bits);
  float white = 0;
  if (cygm) white = 8190.0f;
  else if (entry && entry->white != 0) white = float(entry->white);
  else if (metadata_only) white = bits == 0 ? 1.0f : float((std::uint64_t{1} << std::min(bits, 16u)) - 1);
  else white = shared::estimate_white_level(*u16, bits).second;
  img.white = {white};
  img.crop = nef_crop(entry, note, tw, h);
  img.pixel_aspect = pixel_aspect(*cfa);
  img.orientation = orientation_of(ifd0);
  // Must follow the crop assignment, since the correction is centred on img.crop.
  if (z_lens_body(model))
    if (auto warp = z_lens_opcode(*cfa, tiff.big_endian, img.crop, tw, h))
      img.opcode_list_3.push_back(std::move(*warp));

  // u16 points into samples, so clearing has to happen before the move, and after the black level
  // and trimmed width have been taken from the data.
  if (metadata_only) u16->clear();
  img.samples = std::move(samples);
  // The stored width is kept because it is the row stride of the samples; the trimmed width
  // appears only in the active area and crop.
  img.width = w;
  img.height = h;
  img.samples_per_pixel = cygm ? 3 : 1;
  img.bits_per_sample = bits;
  img.active_area = {0, 0, tw, h};
  img.camera = CameraId::from_ifd(ifd0);
  img.format = RawFormat::Nef;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::nef
