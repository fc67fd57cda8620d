// tovira/raw/raf_decode.cpp -- the RAF branch of decode_raw: reads the header and the Fujifilm raw
// directory, picks the uncompressed rows or the compressed stripes, and fills the record with the
// CFA pattern, levels, active area, white balance, presets, exposure bias, camera identity,
// orientation and lens opcodes.
#include "tovira/raw/raf_decode.h"

#include <algorithm>
#include "base/format.h"
#include <limits>

#include "tovira/raw/levels.h"
#include "tovira/raw/raf.h"
#include "tovira/raw/raf_lens.h"
#include "tovira/raw/rafc.h"
#include "tovira/raw/tiffraw.h"

namespace tovira_raw::raf {

namespace {

using tovira_tiff::Ifd;

// Returns true when the product does not fit in 64 bits; out then holds the wrapped value and must
// not be used.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

// There is no bounds check here, so the caller must know that b holds at least at + 2 bytes;
// active_area tests for 4 bytes before reading both pairs.
std::uint16_t be16(Bytes b, std::size_t at) { return std::uint16_t(b[at] << 8 | b[at + 1]); }

// The crop rectangle of directory tags 0x110 (top, left) and 0x111 (height, width); the whole
// image when either is missing or the rectangle would be empty.
RawRect active_area(std::span<const RafTag> tags, std::uint64_t w, std::uint64_t h) {
  const RafTag* origin = find_tag(tags, 0x0110);
  const RafTag* size = find_tag(tags, 0x0111);
  if (origin && size && origin->data.size() >= 4 && size->data.size() >= 4) {
    // Clamping the origin to the image keeps w - x and h - y below from wrapping around zero. An
    // origin of x = 6010 in an image 6000 wide becomes 6000, the width left is 0, and the whole
    // image is returned.
    const std::uint64_t y = std::min<std::uint64_t>(be16(origin->data, 0), h);
    const std::uint64_t x = std::min<std::uint64_t>(be16(origin->data, 2), w);
    const std::uint64_t hh = be16(size->data, 0), ww = be16(size->data, 2);
    if (hh != 0 && ww != 0) {
      const std::uint64_t ww2 = std::min(ww, w - x), hh2 = std::min(hh, h - y);
      if (ww2 != 0 && hh2 != 0) return {x, y, ww2, hh2};
    }
  }
  return {0, 0, w, h};
}

CellLevels black_levels(const Ifd& raw_ifd, const CfaPattern& cfa, const RawRect& area) {
  const auto values = raw_ifd.get_f64_vec(0xF00A).value_or(std::vector<double>{});
  const std::uint64_t cells = cfa.width * cfa.height;
  // Searches for the first neighbouring pair that differs; finding none means that the levels are
  // all equal, which also holds for an empty list.
  const bool all_equal = std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
  if (values.size() == cells && !all_equal) {
    CellLevels levels;
    // The levels are stored for the sensor's pattern from the image corner, while the record wants
    // them from the corner of the active area, so they are rotated by that area's origin.
    levels.values = black_levels_per_cell(values, cfa.width, cfa.height, area.x, area.y, 0, cells);
    levels.repeat_width = cfa.width;
    levels.repeat_height = cfa.height;
    return levels;
  }
  // Equal levels, or a count that does not match the CFA cells, collapse to the first value for
  // the whole image.
  if (!values.empty()) return CellLevels::uniform(float(values.front()));
  return CellLevels::zero();
}

// The checks and row geometry of an uncompressed strip of n bytes.
RawResult<RowLayout> row_layout(const Ifd& raw_ifd, Bytes raw, std::uint64_t n, std::uint64_t w, std::uint64_t h,
                                std::uint32_t b) {
  RowLayout layout;
  layout.packed = raw_ifd.get_u64(0xF006).value_or(0) != 0;
  std::uint64_t twice = 0;
  // A strip with at least two bytes per pixel is taken as 16-bit storage unless it is flagged as
  // packed, whatever depth the directory states. The product w * h was already checked for
  // overflow by decode.
  const bool wide = !mul_overflows(w * h, 2, twice) && n >= twice;
  layout.bits = wide && !layout.packed ? 16 : b;
  std::uint64_t row_bits = 0;
  if (mul_overflows(w, layout.bits, row_bits)) return std::unexpected(RawError::limit("RAF row too large"));
  const bool words = layout.packed || (layout.bits != 12 && layout.bits != 16);
  // Word storage rounds a row up to whole 32-bit words, the rest to whole bytes. A row of 6000
  // packed 14-bit samples has 84000 bits, so 2625 words or 10500 bytes; 6000 unpacked 12-bit
  // samples take 9000 bytes.
  layout.row_bytes = words ? 4 * ((row_bits + 31) / 32) : (row_bits + 7) / 8;
  layout.stride = layout.row_bytes;
  if (const std::uint64_t f005 = raw_ifd.get_u64(0xF005).value_or(0); f005 != 0) {
    std::uint64_t stride = 0;
    if (mul_overflows(f005, 4, stride)) return std::unexpected(RawError::limit("RAF stride too large"));
    // The tag counts units of four bytes. A stride shorter than the row's own data is raised to
    // row_bytes, so that rows cannot overlap.
    layout.stride = std::max(stride, layout.row_bytes);
  }
  std::uint64_t needed = 0;
  // The last row needs only its samples and not a full stride, hence h - 1 strides plus one row.
  // The caller has ruled out h = 0, which would wrap.
  if (mul_overflows(layout.stride, h - 1, needed) || add_overflows(needed, layout.row_bytes, needed))
    return std::unexpected(RawError::limit("RAF strip too large"));
  if (n < needed)
    return std::unexpected(
        RawError::unsupported(base::format("Fujifilm RAF packing ({} bytes for {}x{} {}-bit)", n, w, h, b)));
  layout.big_endian = raw.size() >= 2 && raw[0] == 'M' && raw[1] == 'M';
  return layout;
}

}  // namespace

RawResult<RawImage> decode(Bytes file, bool metadata_only, const RawDecodeLimits& limits) {
  auto header_or = parse_header(file);
  if (!header_or) return std::unexpected(std::move(header_or).error());
  const RafHeader& header = *header_or;
  if (!header.raw) return std::unexpected(RawError::corrupt("RAF without raw data"));
  const Bytes raw = *header.raw;
  auto raw_ifd_or = find_raw_ifd(raw);
  if (!raw_ifd_or) return std::unexpected(std::move(raw_ifd_or).error());
  const Ifd& raw_ifd = *raw_ifd_or;

  // Geometry and strip.
  const std::uint64_t w = raw_ifd.get_u64(0xF001).value_or(0), h = raw_ifd.get_u64(0xF002).value_or(0);
  // The depth stays 64 bits wide until its range is checked, so a huge value cannot be narrowed
  // into one that looks valid.
  const std::uint64_t bits64 = raw_ifd.get_u64(0xF003).value_or(0);
  if (w == 0 || h == 0 || bits64 < 8 || bits64 > 16)
    return std::unexpected(RawError::corrupt(base::format("RAF raw IFD: {}x{}, {} bits", w, h, bits64)));
  const auto b = std::uint32_t(bits64);
  std::uint64_t pixels = 0;
  if (mul_overflows(w, h, pixels) || pixels > limits.sample_bound())
    return std::unexpected(RawError::limit("image too large"));
  const std::uint64_t o = raw_ifd.get_u64(0xF007).value_or(0), n = raw_ifd.get_u64(0xF008).value_or(0);
  // The offset counts from the raw block, which opens with its own TIFF header.
  if (auto outside = tiffraw::check_data_offset(o); !outside) return std::unexpected(outside.error());
  std::uint64_t strip_end = 0;
  // The sum is tested for overflow first, because a wrapped end could pass the comparison with the
  // region's size.
  if (add_overflows(o, n, strip_end)) return std::unexpected(strip_size_overflow_error());
  if (strip_end > raw.size()) return std::unexpected(strip_outside_file_error());
  const Bytes strip = raw.subspan(std::size_t(o), std::size_t(n));

  auto cfa_or = cfa_layout(header.tags);
  if (!cfa_or) return std::unexpected(std::move(cfa_or).error());
  const CfaPattern& cfa = *cfa_or;

  // The compression mode is a big-endian 32-bit value at byte 108; a file too short to hold it
  // counts as mode 0, uncompressed.
  const std::uint32_t mode = file.size() >= 112 ? std::uint32_t(file[108]) << 24 | std::uint32_t(file[109]) << 16 |
                                                      std::uint32_t(file[110]) << 8 | file[111]
                                                : 0;
  if (mode != 0 && mode != 2 && mode != 3)
    return std::unexpected(RawError::unsupported(base::format("Fujifilm RAF compression mode {}", mode)));

  // Samples.
  Samples::U16 samples;
  if (mode == 0) {
    // The layout is worked out even for a metadata-only read, so a strip that is too short fails
    // in both cases.
    auto layout = row_layout(raw_ifd, raw, n, w, h, b);
    if (!layout) return std::unexpected(std::move(layout).error());
    if (!metadata_only) {
      samples.assign(pixels, 0);
      unpack_rows(samples, strip, *layout, w);
    }
  } else {
    if (!compressed_cfa_supported(cfa))
      return std::unexpected(RawError::unsupported("Fujifilm compressed RAF with an unsupported CFA layout"));
    if (strip.size() < 2 || strip[0] != 'I' || strip[1] != 'S')
      return std::unexpected(RawError::unsupported("Fujifilm compressed RAF without a supported IS signature"));
    // Mode 2 must come with stream flag 1 and mode 3 with flag 0, the flag that announces
    // quantizer tables to decode_compressed.
    if (strip.size() == 2 || strip[2] != (mode == 2 ? 1 : 0))
      return std::unexpected(RawError::corrupt("RAF container and stream compression modes disagree"));
    // A pattern six cells wide selects the X-Trans line layout. With metadata_only the stream's
    // header and stripe table are still checked, but the returned samples are empty.
    auto decoded = rafc::decode_compressed(strip, w, h, b, cfa.width == 6, metadata_only, limits.sample_bound());
    if (!decoded) return std::unexpected(std::move(decoded).error());
    samples = std::move(*decoded);
  }

  RawImage img;
  img.format = RawFormat::Raf;
  img.width = w;
  img.height = h;
  img.bits_per_sample = b;
  img.cfa = cfa;
  img.active_area = active_area(header.tags, w, h);
  // The crop is relative to the active area, so it starts at 0, 0 even when that area does not.
  img.crop = {0, 0, img.active_area.width, img.active_area.height};
  img.black = black_levels(raw_ifd, cfa, img.active_area);
  // This has to read the samples before they are moved into the record further down.
  img.white = {shared::estimate_white_level(samples, b).second};
  const auto wb_levels = raw_ifd.get_f64_vec(0xF00E).value_or(std::vector<double>{});
  img.as_shot_wb = as_shot_wb(wb_levels);
  img.color.wb_presets = wb_presets(raw_ifd);
  img.color.baseline_exposure = raw_exposure_bias(header.tags);
  std::optional<tovira_tiff::Tiff> exif;
  if (header.jpeg) exif = embedded_exif(*header.jpeg);
  // The preview's EXIF directory is preferred for the camera identity; the model text of the RAF
  // header is the fallback, and then the orientation keeps its default.
  if (exif && !exif->ifds.empty()) {
    img.camera = CameraId::from_ifd(exif->ifds.front());
    img.orientation = orientation_of(exif->ifds.front());
  } else {
    img.camera = header_camera_id(file);
  }
  img.opcode_list_3 =
      read_fuji_lens_distortion(header_model(file), raw_ifd, img.active_area.width, img.active_area.height);
  img.samples = Samples{std::move(samples)};
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace tovira_raw::raf
