// The DNG record: the sample half (raw directory checks, image data, de-interleaving) and the
// record half (opcodes, linearisation, levels, areas, pattern, colour, identity, CinemaDNG).
#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "tovira/raw/dng.h"
#include "tovira/raw/dng_color.h"
#include "tovira/raw/detect.h"
#include "tovira/raw/shared_read.h"
#include "tovira/raw/tiffraw.h"
#include "tovira/tiff/image.h"

namespace tovira_raw {

namespace dng {

namespace {

using tovira_tiff::Ifd;
using tovira_tiff::TiffEntry;

// An absent tag and one that holds no bytes both give an empty list, so neither fails the decode;
// assemble_record and check_white_range treat empty as no opcodes.
std::vector<DngOpcode> opcode_list(const Ifd& raw, std::uint16_t tag) {
  const TiffEntry* e = raw.entry(tag);
  if (!e) return {};
  const auto bytes = e->as_bytes();
  return bytes ? parse_opcode_list(*bytes) : std::vector<DngOpcode>{};
}

std::vector<float> f32_values(const Ifd& ifd, std::uint16_t tag) {
  std::vector<float> out;
  if (const auto v = ifd.get_f64_vec(tag))
    for (double d : *v) out.push_back(static_cast<float>(d));
  return out;
}

// A crop value: finite, not negative, rounded half away from zero, below 2^64.
std::optional<std::uint64_t> crop_value(double v) {
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  const double r = std::round(v);
  // The bound is 2^64 itself as a double; casting a value at or above it to a 64-bit integer would
  // be undefined.
  if (r >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(r);
}

// Tells three cases apart: an absent tag yields `absent`, a valid pair its rounded values, and a
// malformed tag nullopt, on which default_crop gives up both tags.
std::optional<std::array<std::uint64_t, 2>> crop_pair(const Ifd& raw, std::uint16_t tag,
                                                      std::array<std::uint64_t, 2> absent) {
  if (!raw.contains(tag)) return absent;
  const auto v = raw.get_f64_vec(tag);
  if (!v || v->size() != 2) return std::nullopt;
  const auto a = crop_value((*v)[0]), b = crop_value((*v)[1]);
  if (!a || !b) return std::nullopt;
  return std::array<std::uint64_t, 2>{*a, *b};
}

// The crop is relative to the active area, not to the image, and falls back to the whole area when
// either tag is malformed or nothing is left after clamping.
RawRect default_crop(const Ifd& raw, const RawRect& area, std::uint64_t width, std::uint64_t height) {
  const RawRect whole{0, 0, area.width, area.height};
  if (!raw.contains(50719) && !raw.contains(50720)) return whole;
  const auto origin = crop_pair(raw, 50719, {0, 0});
  const auto size = crop_pair(raw, 50720, {width, height});
  if (!origin || !size) return whole;
  // The origin is clamped first so the subtractions below cannot wrap. With an area 6000 wide,
  // origin 12 and no size tag in an image 6048 wide, w is min(6048, 5988) = 5988.
  const std::uint64_t x = std::min((*origin)[0], area.width), y = std::min((*origin)[1], area.height);
  const std::uint64_t w = std::min((*size)[0], area.width - x), h = std::min((*size)[1], area.height - y);
  if (w == 0 || h == 0) return whole;
  return {x, y, w, h};
}

// Gives an empty optional for data that is not a mosaic, an error for a mosaic that cannot be
// used, and otherwise a pattern whose colours are 0, 1 and 2.
RawResult<std::optional<CfaPattern>> read_cfa(const Ifd& ifd0, const Ifd& raw, RawFormat format,
                                             std::uint64_t spp, const RawRect& area) {
  if (raw.get_u64(262) != std::optional<std::uint64_t>{32803}) return std::optional<CfaPattern>{};
  if (const auto layout = raw.get_u64(50711); raw.contains(50711) && layout != std::optional<std::uint64_t>{1})
    return std::unexpected(RawError::unsupported("non-rectangular CFA layout"));
  std::vector<std::uint64_t> dims{2, 2};
  if (raw.contains(33421)) dims = raw.entry(33421)->to_u64_vec();
  if (dims.size() != 2 || dims[0] < 1 || dims[0] > 16 || dims[1] < 1 || dims[1] > 16)
    return std::unexpected(RawError::corrupt("bad CFARepeatPatternDim"));
  const std::uint64_t rows = dims[0], cols = dims[1];
  std::vector<std::uint8_t> pattern;
  if (const auto bytes = raw.get_bytes(33422)) {
    pattern.assign(bytes->begin(), bytes->end());
  } else if (format == RawFormat::CfaTiff && rows == 2 && cols == 2) {
    // Only a CFA-TIFF may leave the pattern out; a 2 × 2 one is then taken as red, green, green,
    // blue.
    pattern = {0, 1, 1, 2};
  } else {
    return std::unexpected(RawError::corrupt("missing CFAPattern"));
  }
  if (pattern.size() != rows * cols) return std::unexpected(RawError::corrupt("CFAPattern size mismatch"));
  std::vector<std::uint8_t> planes{0, 1, 2};
  if (const auto p = raw.get_bytes(50710)) planes.assign(p->begin(), p->end());
  // Replaces each colour code by its position in the plane list: with planes {1, 0, 2}, code 1
  // becomes 0. A code outside the list or beyond its third place is refused.
  for (std::uint8_t& c : pattern) {
    const auto it = std::find(planes.begin(), planes.end(), c);
    if (it == planes.end() || it - planes.begin() > 2)
      return std::unexpected(RawError::unsupported("CFA with more than three colours"));
    c = static_cast<std::uint8_t>(it - planes.begin());
  }
  if (spp != 1) return std::unexpected(RawError::unsupported("CFA data with several samples per pixel"));
  CfaPattern stored{std::move(pattern), cols, rows, 0, 0};
  // A mosaic without one of the three colours cannot give a colour picture.
  for (std::uint8_t colour = 0; colour < 3; ++colour)
    if (std::find(stored.colors.begin(), stored.colors.end(), colour) == stored.colors.end())
      return std::unexpected(
          RawError::corrupt(base::format("CFA pattern {} lacks a colour", cfa_pattern_text(stored))));
  // Matching software keeps the pattern as stored, with no shift for the active area.
  if (software_matches(raw, ifd0)) return std::optional<CfaPattern>{std::move(stored)};
  // The stored pattern starts at the active area's corner, so image column 0 lies at -area.x
  // modulo cols: for cols = 6 and area.x = 8 that is (6 - 2) % 6 = 4. The outer modulo turns a
  // full period into 0.
  const std::uint64_t dx = (cols - area.x % cols) % cols, dy = (rows - area.y % rows) % rows;
  return std::optional<CfaPattern>{stored.offset_colors(dx, dy)};
}

const TiffEntry* cinema_entry(const Ifd& ifd0, const Ifd& raw, std::uint16_t tag) {
  if (const TiffEntry* e = ifd0.entry(tag)) return e;
  return raw.entry(tag);
}

// Row and column de-interleaving of the decoded samples.
RawResult<void> deinterleave(const Ifd& raw, RawSamples& samples, std::uint64_t width,
                             std::uint64_t height, std::uint64_t spp) {
  const std::uint64_t rf = std::min<std::uint64_t>(raw.get_u64(50975).value_or(1), 65535);
  const std::uint64_t cf = std::min<std::uint64_t>(raw.get_u64(52547).value_or(1), 65535);
  if (rf <= 1 && cf <= 1) return {};
  if (rf == 0 || rf > 16 || cf == 0 || cf > 16)
    return std::unexpected(RawError::unsupported(base::format("interleave factors {} × {}", rf, cf)));
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(width, height, &total) || __builtin_mul_overflow(total, spp, &total))
    return std::unexpected(RawError::corrupt("image too large"));
  // The index arithmetic below relies on the buffer holding exactly width × height × spp samples.
  if (total != samples.size()) return std::unexpected(RawError::corrupt("mosaic size does not match the image"));
  const auto rows = interleave_map(height, rf), cols = interleave_map(width, cf);
  std::visit(
      [&](auto& v) {
        // A separate buffer is needed because a sample's target may still hold one that has not
        // been moved. With a row factor of 2 and 5 rows, stored row 1 goes to image row 2 and
        // stored row 3 to row 1.
        std::remove_reference_t<decltype(v)> out(v.size());
        for (std::uint64_t r = 0; r < height; ++r)
          for (std::uint64_t c = 0; c < width; ++c) {
            const std::uint64_t from = (r * width + c) * spp, to = (rows[r] * width + cols[c]) * spp;
            for (std::uint64_t s = 0; s < spp; ++s) out[to + s] = v[from + s];
          }
        v = std::move(out);
      },
      samples.data);
  return {};
}

// Integer samples reach at most the range of their stored depth; a linearisation table or the
// first opcode list (which may map them) widens it to the 16 bits they are held in. Lossless JPEG
// and JPEG XL streams store at their own precision, which may be deeper than BitsPerSample; their
// headers are read again only for a white level the declared depth cannot hold.
RawResult<void> check_white_range(const RawImage& img, std::span<const std::uint8_t> file,
                                  const tovira_tiff::image::ImageLayout& layout, std::uint32_t bits) {
  if (img.samples.is_f32()) return {};
  // The table counts even when it has already been applied, since its output may use all 16 bits.
  const bool mapped = img.linearization || !img.opcode_list_1.empty();
  if (mapped) return validate_white_range(img.white, 16, "");
  auto ok = validate_white_range(img.white, bits, "");
  if (ok) return ok;
  const std::uint32_t stream = tiffraw::stream_depth(file, file.size(), layout);
  return stream > bits ? validate_white_range(img.white, stream, "") : ok;
}

}  // namespace

// One matching directory is enough; absent or unreadable text in the first just moves on to the
// other.
bool software_matches(const Ifd& raw, const Ifd& ifd0) {
  for (const Ifd* ifd : {&raw, &ifd0}) {
    const TiffEntry* e = ifd->entry(305);
    if (!e) continue;
    const auto text = e->to_string();
    if (!text) continue;
    if (trim_space(*text) == "Sandrel") return true;
  }
  return false;
}

// The three parts are independent: a malformed tag leaves its own field unset and raises no error.
CinemaDngInfo read_cinema_info(const Ifd& ifd0, const Ifd& raw) {
  CinemaDngInfo info;
  if (const TiffEntry* e = cinema_entry(ifd0, raw, 51044)) {
    std::optional<std::pair<std::int64_t, std::int64_t>> nd;
    if (const auto* r = e->value.get<tovira_tiff::TiffValue::Rational>(); r && !r->values.empty())
      nd = {{r->values[0].num, r->values[0].den}};
    if (const auto* r = e->value.get<tovira_tiff::TiffValue::SRational>(); r && !r->values.empty())
      nd = {{r->values[0].num, r->values[0].den}};
    // Cross-multiplying keeps the rate between 1/1000 and 1000 without a division, so 24000/1001
    // passes.
    if (nd && nd->first > 0 && nd->second > 0 && nd->first <= 1000 * nd->second &&
        nd->second <= 1000 * nd->first)
      info.frame_rate = std::array<std::int64_t, 2>{nd->first, nd->second};
  }
  if (const TiffEntry* e = cinema_entry(ifd0, raw, 51043)) {
    const auto bytes = e->as_bytes();
    if (bytes && bytes->size() >= 4) {
      const std::uint8_t* b = bytes->data();
      // Each byte is binary-coded decimal with flags in its high bits, which the masks drop: 0x59
      // in the second byte is 5 and 9, so 59 seconds. Bytes run frames, seconds, minutes, hours.
      const int fu = b[0] & 15, ft = (b[0] >> 4) & 3, su = b[1] & 15, st = (b[1] >> 4) & 7;
      const int mu = b[2] & 15, mt = (b[2] >> 4) & 7, hu = b[3] & 15, ht = (b[3] >> 4) & 3;
      const int h = ht * 10 + hu, m = mt * 10 + mu, s = st * 10 + su;
      // Units above 9 are not decimal digits and must be refused on their own, since tens 1 with
      // units 15 would otherwise pass as minute 25.
      if (fu <= 9 && su <= 9 && mu <= 9 && hu <= 9 && h <= 23 && m <= 59 && s <= 59)
        info.time_code = DngTimeCode{static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(m),
                                     static_cast<std::uint8_t>(s),
                                     static_cast<std::uint8_t>(ft * 10 + fu), (b[0] & 0x40) != 0};
    }
  }
  if (const TiffEntry* e = cinema_entry(ifd0, raw, 51081)) {
    if (auto text = e->to_string()) {
      // The view points into `text`, so the name is copied while `text` is alive.
      if (const std::string_view s = trim_space(*text); !s.empty()) info.reel_name = std::string(s);
    }
  }
  return info;
}

// Builds the record in an order the steps depend on: samples come before linearisation, white
// levels before the float clean-up that uses them, and the active area before crop and mosaic
// phase. Validation comes last, over the filled record.
RawResult<RawImage> assemble_record(std::span<const std::uint8_t> file, const tovira_tiff::Tiff& tiff,
                                    const Ifd& raw, bool metadata_only, RawFormat format,
                                    const RawDecodeLimits& limits) {
  if (tiff.ifds.empty()) return std::unexpected(RawError::corrupt("TIFF without an IFD"));
  const Ifd& ifd0 = tiff.ifds.front();
  // The refusal holds only when samples are wanted; a metadata-only read goes on.
  if (!metadata_only && raw.get_u64(259) == std::optional<std::uint64_t>{9})
    return std::unexpected(RawError::unsupported("DNG compression 9 (GoPro VC-5) is not decoded yet"));
  auto layout_or = tovira_tiff::image::ImageLayout::from_ifd(raw);
  if (!layout_or) return std::unexpected(RawError::tiff(std::move(layout_or).error()));
  tovira_tiff::image::ImageLayout layout = *std::move(layout_or);
  const std::uint16_t bits = layout.bits_per_sample.front();

  // A single uncompressed strip declared with the active width only is read with full rows.
  if (!layout.organisation.is_tiles() && layout.compression == 1 && layout.samples_per_pixel == 1 &&
      layout.planar_config != 2 && (layout.sample_format == 1 || layout.sample_format == 2) &&
      (bits == 8 || bits == 16) && layout.offsets.size() == 1 && layout.byte_counts.size() == 1) {
    const auto aa = raw.get_u64_vec(50829);
    if (aa && aa->size() == 4) {
      const std::uint64_t top = (*aa)[0], left = (*aa)[1], bottom = (*aa)[2], right = (*aa)[3];
      if (left == 0 && top < bottom && bottom <= layout.height && right > 0 && right < layout.width) {
        const std::uint64_t b = bits / 8;
        std::uint64_t full = 0, declared = 0, end = 0;
        // The count is raised only if it equals the active-width size exactly and the full rows
        // fit in the file. For 16-bit data 6048 wide, 4000 high and right = 6000, 48,000,000
        // becomes 48,384,000.
        if (!__builtin_mul_overflow(std::uint64_t{layout.width} * layout.height, b, &full) &&
            !__builtin_mul_overflow(right * layout.height, b, &declared) &&
            !__builtin_add_overflow(layout.offsets[0], full, &end) && end <= file.size() &&
            layout.byte_counts[0] == declared)
          layout.byte_counts[0] = full;
      }
    }
  }
  const std::uint64_t spp = layout.samples_per_pixel;
  if (spp != 1 && spp != 3 && spp != 4)
    return std::unexpected(RawError::unsupported(base::format("{} samples per pixel", spp)));
  if (layout.compression == 34892) {
    if (bits != 8)
      return std::unexpected(RawError::unsupported(
          base::format("lossy JPEG DNG with {}-bit samples (DNG allows only 8)", bits)));
    if (spp != 1 && spp != 3)
      return std::unexpected(RawError::unsupported(base::format("lossy JPEG DNG with {} samples per pixel", spp)));
  }
  auto samples_or = tiffraw::read_or_probe(metadata_only, file, file.size(), layout, tiff.big_endian,
                                           unpack::Packing::MsbFirst, limits);
  if (!samples_or) return std::unexpected(std::move(samples_or).error());
  if (auto ok = tiffraw::check_declared_depth(file.size(), layout); !ok)
    return std::unexpected(std::move(ok).error());
  RawImage img;
  img.samples = *std::move(samples_or);
  if (!metadata_only)
    if (auto ok = deinterleave(raw, img.samples, layout.width, layout.height, spp); !ok)
      return std::unexpected(std::move(ok).error());

  // Record half.
  img.opcode_list_1 = opcode_list(raw, 51008);
  img.opcode_list_2 = opcode_list(raw, 51009);
  img.opcode_list_3 = opcode_list(raw, 51022);

  // Float samples default to a white of 1. Integer samples take the table's maximum or, when there
  // is no table or it holds only zeros, the largest value of their depth, so 14 bits give 16383.
  float default_white = 1.0f;
  if (!img.samples.is_f32()) {
    if (const TiffEntry* e = raw.entry(50712)) {
      std::vector<std::uint16_t> table;
      for (std::uint64_t v : e->to_u64_vec()) table.push_back(static_cast<std::uint16_t>(std::min<std::uint64_t>(v, 65535)));
      // An empty table is not stored, which keeps t.size() - 1 below from wrapping.
      if (!table.empty()) img.linearization = std::move(table);
    }
    if (img.linearization) {
      const auto& t = *img.linearization;
      // Opcode list 1 applies to samples as stored, so with one present the table is only carried
      // in the record and `linearized` is not set here.
      if (img.opcode_list_1.empty()) {
        // Samples past the table's end take its last entry: with 4096 entries, 5000 reads t[4095].
        for (std::uint16_t& s : *img.samples.u16()) s = t[std::min<std::size_t>(s, t.size() - 1)];
        img.linearized = true;
      }
    }
    const std::uint16_t top = img.linearization ? *std::max_element(img.linearization->begin(), img.linearization->end()) : 0;
    default_white = top > 0 ? static_cast<float>(top)
                            : static_cast<float>((1u << std::min<std::uint32_t>(bits, 16)) - 1);
  }
  const std::vector<float> white_tag = f32_values(raw, 50717);
  for (float w : white_tag)
    if (w > 0 && std::isfinite(w)) img.white.push_back(w);
  // A white level of 0 lies below every black level. Passed over for the default, it would have
  // the photo developed against a white the file never stated.
  if (!metadata_only && !white_tag.empty() &&
      std::all_of(white_tag.begin(), white_tag.end(), [](float w) { return w == 0.0f; }))
    return std::unexpected(RawError::corrupt("WhiteLevel 0 leaves no range above black"));
  // Besides an absent tag, this covers zero levels in a metadata-only read and levels that are all
  // negative or not finite.
  if (img.white.empty()) img.white = {default_white};
  if (!metadata_only)
    if (auto ok = check_white_range(img, file, layout, bits); !ok) return std::unexpected(std::move(ok).error());

  if (auto* f = img.samples.f32()) {
    for (std::size_t i = 0; i < f->size(); ++i) {
      float& v = (*f)[i];
      // Positive infinity becomes the white level of its plane, found by i % spp because samples
      // are interleaved; NaN and negative infinity become 0. Infinity is tested first because the
      // isfinite test would catch it too.
      if (std::isinf(v) && v > 0) {
        const std::size_t plane = i % spp;
        v = plane < img.white.size() ? img.white[plane] : img.white[0];
      } else if (!std::isfinite(v)) {
        v = 0.0f;
      }
    }
  }

  std::uint64_t rep_rows = 1, rep_cols = 1;
  if (const auto dims = raw.get_u64_vec(50713);
      dims && dims->size() == 2 && (*dims)[0] >= 1 && (*dims)[0] <= 16 && (*dims)[1] >= 1 && (*dims)[1] <= 16) {
    rep_rows = (*dims)[0];
    rep_cols = (*dims)[1];
  }
  // A CFA-TIFF with four black levels and no repeat tag is read as one level for each cell of a 2
  // × 2 mosaic.
  std::vector<float> black = f32_values(raw, 50714);
  if (format == RawFormat::CfaTiff && spp == 1 && black.size() == 4 && !raw.contains(50713))
    rep_rows = rep_cols = 2;
  // The count must match exactly: a 2 × 2 repeat with one sample per pixel needs 4 values. Any
  // other count makes the first value, or 0 when there is none, the level everywhere.
  if (black.size() == rep_rows * rep_cols * spp) {
    img.black.values = std::move(black);
    img.black.repeat_height = rep_rows;
    img.black.repeat_width = rep_cols;
  } else {
    img.black = CellLevels::uniform(black.empty() ? 0.0f : black[0]);
  }
  img.black.delta_h = f32_values(raw, 50715);
  img.black.delta_v = f32_values(raw, 50716);

  const std::uint64_t width = layout.width, height = layout.height;
  if (width == 0 || height == 0) return std::unexpected(RawError::corrupt("raw image IFD without a size"));
  img.active_area = {0, 0, width, height};
  // The tag lists top, left, bottom, right: {16, 32, 4016, 6032} becomes x 32, y 16, 6000 wide,
  // 4000 high. An empty or outlying area is ignored and the whole image stays active.
  if (const auto aa = raw.get_u64_vec(50829); aa && aa->size() == 4) {
    const std::uint64_t top = (*aa)[0], left = (*aa)[1], bottom = (*aa)[2], right = (*aa)[3];
    if (top < bottom && left < right && right <= width && bottom <= height)
      img.active_area = {left, top, right - left, bottom - top};
  }
  img.crop = default_crop(raw, img.active_area, width, height);

  auto cfa = read_cfa(ifd0, raw, format, spp, img.active_area);
  if (!cfa) return std::unexpected(std::move(cfa).error());
  img.cfa = *std::move(cfa);

  img.color = read_color_data(ifd0, raw, tiff.big_endian);
  img.orientation = orientation_of(ifd0);
  if (const auto scale = raw.get_f64_vec(50718); scale && scale->size() == 2 && (*scale)[0] > 0 && (*scale)[1] > 0) {
    // Vertical over horizontal scale, so {1, 2} gives 2. Ratios outside 1.5 to 4 are passed over
    // and leave the field at its default.
    const double ratio = (*scale)[1] / (*scale)[0];
    if (ratio >= 1.5 && ratio <= 4) img.pixel_aspect = static_cast<float>(ratio);
  }
  img.camera = CameraId::from_ifd(ifd0);
  img.cinema = read_cinema_info(ifd0, raw);
  img.width = width;
  img.height = height;
  img.samples_per_pixel = spp;
  img.bits_per_sample = bits;
  img.format = format;
  if (auto ok = img.validate(metadata_only); !ok) return std::unexpected(std::move(ok).error());
  return img;
}

}  // namespace dng

RawResult<RawImage> decode_dng(std::span<const std::uint8_t> file, bool metadata_only, RawFormat format,
                               const RawDecodeLimits& limits) {
  auto tiff = tovira_tiff::parse_tiff(file, raw_tiff_limits());
  if (!tiff) return std::unexpected(RawError::tiff(std::move(tiff).error()));
  // `raw` points at a directory of `tiff`, which therefore has to outlive the assembly.
  const tovira_tiff::Ifd* raw = dng::find_raw_ifd(*tiff);
  if (!raw) return std::unexpected(RawError::corrupt("DNG without a raw image IFD"));
  return dng::assemble_record(file, *tiff, *raw, metadata_only, format, limits);
}

}  // namespace tovira_raw
