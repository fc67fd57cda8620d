/*
 * Reads the colour side of a raw record: matrices, white balance, exposure, profile tables and
 * gain map. read_color_data gathers values by tag, in general from the raw directory first and
 * IFD0 second, and passes them to checkers that accept a value whole or return nothing. No error
 * is reported from here, so a malformed tag leaves its field empty, zero or at its default while
 * the rest is still read.
 */
#include "tovira/raw/dng_color.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "tovira/raw/unpack.h"
#include "tovira/tiff/tiff.h"

namespace tovira_raw::dng {

namespace {

using tovira_tiff::Ifd;
using tovira_tiff::TiffEntry;

const TiffEntry* color_entry(const Ifd& ifd0, const Ifd& raw, std::uint16_t tag) {
  if (const TiffEntry* e = raw.entry(tag)) return e;
  return ifd0.entry(tag);
}

// An absent tag gives an empty vector, which the size checks of the callers refuse like a
// malformed one.
std::vector<double> color_values(const Ifd& ifd0, const Ifd& raw, std::uint16_t tag) {
  const TiffEntry* e = color_entry(ifd0, raw, tag);
  return e ? e->to_f64_vec() : std::vector<double>{};
}

template <std::size_t N>
std::optional<std::array<double, N>> positive_values(const std::vector<double>& v) {
  if (v.size() != N) return std::nullopt;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Written as a negated comparison so that NaN is refused as well.
    if (!(v[i] > 0.0) || !std::isfinite(v[i])) return std::nullopt;
    out[i] = v[i];
  }
  return out;
}

double first_finite_or_zero(const std::vector<double>& v) {
  return !v.empty() && std::isfinite(v[0]) ? v[0] : 0.0;
}

// Unlike color_entry, this goes on to IFD0 when the raw directory's entry has no readable first
// value; 0 is the answer when neither has one.
std::uint16_t illuminant(const Ifd& ifd0, const Ifd& raw, std::uint16_t tag) {
  for (const Ifd* ifd : {&raw, &ifd0}) {
    if (const TiffEntry* e = ifd->entry(tag))
      if (auto v = e->get_u64(0)) return static_cast<std::uint16_t>(std::min<std::uint64_t>(*v, 65535));
  }
  return 0;
}

std::optional<DngHsvMap> read_hsv_map(const Ifd& ifd0, const Ifd& raw, std::uint16_t dims_tag,
                                      std::uint16_t data_tag, std::uint16_t encoding_tag) {
  // The directory with the dimensions also has to supply the data and the encoding, so a table is
  // never pieced together from two directories.
  const Ifd& ifd = raw.contains(dims_tag) ? raw : ifd0;
  const TiffEntry* dims = ifd.entry(dims_tag);
  const TiffEntry* data = ifd.entry(data_tag);
  if (!dims || !data) return std::nullopt;
  std::uint64_t encoding = 0;
  if (const TiffEntry* e = ifd.entry(encoding_tag)) encoding = e->get_u64(0).value_or(0);
  return build_hsv_map(dims->to_u64_vec(), data->to_f64_vec(), encoding);
}

// Callers must have checked that four bytes exist at `at`. Bytes 00 00 01 00 give 256 in
// big-endian order and 65536 in little-endian.
std::uint32_t gain_u32(std::span<const std::uint8_t> b, std::size_t at, bool be) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{b[at + i]} << (be ? 8 * (3 - i) : 8 * i);
  return v;
}
double gain_f64(std::span<const std::uint8_t> b, std::size_t at, bool be) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t{b[at + i]} << (be ? 8 * (7 - i) : 8 * i);
  // The bits are reinterpreted, not converted; building them by shifts keeps the result
  // independent of the host's byte order.
  return std::bit_cast<double>(v);
}
float gain_f32(std::span<const std::uint8_t> b, std::size_t at, bool be) {
  return std::bit_cast<float>(gain_u32(b, at, be));
}

std::optional<std::span<const std::uint8_t>> gain_bytes(const TiffEntry* e) {
  if (!e) return std::nullopt;
  return e->as_bytes();  // BYTE and UNDEFINED whole, ASCII up to its first NUL, else none
}

bool nine_finite(std::span<const double> v) {
  return v.size() == 9 &&
         std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// Nine values whose determinant keeps clear of 0.
bool invertible(std::span<const double> v) {
  // Row-major expansion along the first row; it indexes up to v[8], so nine_finite has to run
  // first.
  const double det = v[0] * (v[4] * v[8] - v[5] * v[7]) - v[1] * (v[3] * v[8] - v[5] * v[6]) +
                     v[2] * (v[3] * v[7] - v[4] * v[6]);
  return std::fabs(det) > 1e-12;
}

}  // namespace

std::optional<Mat3> matrix3_from_values(std::span<const double> v) {
  if (!nine_finite(v) || !invertible(v)) return std::nullopt;
  Mat3 m;
  std::copy(v.begin(), v.end(), m.begin());
  return m;
}

std::optional<DngHsvMap> build_hsv_map(std::span<const std::uint64_t> dims, std::span<const double> values,
                                       std::uint64_t encoding) {
  if (dims.size() != 3) return std::nullopt;
  const std::uint64_t h = dims[0], s = dims[1], v = dims[2];
  if (h < 1 || h > 4096 || s < 2 || s > 4096 || v < 1 || v > 4096) return std::nullopt;
  // Each side is at most 4096, so h * s * v stays within 2^36 and cannot overflow.
  if (h * s > 1'048'576 || h * s * v > 1'048'576) return std::nullopt;
  const std::uint64_t points = h * s * v;
  if (values.size() != 3 * points) return std::nullopt;
  DngHsvMap map;
  map.entries.reserve(points);
  for (std::uint64_t i = 0; i < points; ++i) {
    const double hue = values[3 * i], sat = values[3 * i + 1], val = values[3 * i + 2];
    if (!std::isfinite(hue) || !std::isfinite(sat) || !std::isfinite(val)) return std::nullopt;
    // Negative saturation and value factors are raised to 0, while a hue shift may be negative.
    map.entries.push_back({static_cast<float>(hue), static_cast<float>(std::max(sat, 0.0)),
                           static_cast<float>(std::max(val, 0.0))});
  }
  map.hue_divisions = h;
  map.sat_divisions = s;
  map.val_divisions = v;
  map.srgb_value = v > 1 && encoding == 1;
  return map;
}

std::optional<std::vector<std::pair<float, float>>> read_tone_curve(std::span<const double> values) {
  if (values.size() % 2 != 0 || values.size() < 4 || values.size() > 131072) return std::nullopt;
  std::vector<std::pair<float, float>> curve;
  curve.reserve(values.size() / 2);
  for (std::size_t i = 0; i < values.size(); i += 2) {
    const float in = static_cast<float>(values[i]), out = static_cast<float>(values[i + 1]);
    for (float x : {in, out})
      if (!std::isfinite(x) || x < 0.0f || x > 1.0f) return std::nullopt;
    // Inputs must rise strictly, compared after the conversion to float, so two doubles that round
    // to the same float are refused.
    if (!curve.empty() && !(in > curve.back().first)) return std::nullopt;
    curve.emplace_back(in, out);
  }
  return curve;
}

// The order of checks matters: header length before any field is read, point counts before the
// product with pn, and exact total length before the data is unpacked.
std::optional<GainTableMap> parse_gain_table_map(std::span<const std::uint8_t> b, bool be, bool version_2) {
  const std::size_t header = version_2 ? 80 : 64;
  if (b.size() < header) return std::nullopt;
  GainTableMap m;
  const std::uint64_t pv = gain_u32(b, 0, be), ph = gain_u32(b, 4, be);
  m.spacing_v = gain_f64(b, 8, be);
  m.spacing_h = gain_f64(b, 16, be);
  m.origin_v = gain_f64(b, 24, be);
  m.origin_h = gain_f64(b, 32, be);
  const std::uint64_t pn = gain_u32(b, 40, be);
  // Both counts are 32-bit, so the product fits in 64 bits; the cap of 4096 then keeps pv * ph *
  // pn below 2^44.
  if (pv * ph < 1 || pv * ph > 4096) return std::nullopt;
  for (double d : {m.spacing_v, m.spacing_h, m.origin_v, m.origin_h})
    if (!std::isfinite(d)) return std::nullopt;
  // Spacing may be zero or negative along an axis with a single point, where there is no step to
  // take.
  if ((pv != 1 && !(m.spacing_v > 0)) || (ph != 1 && !(m.spacing_h > 0))) return std::nullopt;
  const std::uint64_t n = pv * ph * pn;
  if (n < 1 || n > 4'194'304) return std::nullopt;
  for (int i = 0; i < 5; ++i) {
    m.input_weights[i] = gain_f32(b, 44 + 4 * i, be);
    if (!std::isfinite(m.input_weights[i])) return std::nullopt;
  }
  // The shorter header has no type field; its values are 32-bit floats.
  std::uint32_t type = 3;
  float minimum = 0, maximum = 1;
  if (version_2) {
    type = gain_u32(b, 64, be);
    m.gamma = gain_f32(b, 68, be);
    minimum = gain_f32(b, 72, be);
    maximum = gain_f32(b, 76, be);
    if (type > 3 || !(m.gamma >= 0.25f && m.gamma <= 4.0f)) return std::nullopt;
  }
  const std::size_t element = type == 0 ? 1 : type == 3 ? 4 : 2;
  // For the 64-byte header with 8 × 8 points of 257 entries, 16448 floats need 64 + 65792 = 65856
  // bytes; a byte more or less is refused.
  if (b.size() != header + n * element) return std::nullopt;
  const auto data = b.subspan(header);
  switch (type) {
    case 0: m.values = unpack::u8_to_range_f32(data, minimum, maximum); break;
    case 1: m.values = unpack::u16_to_range_f32(data, be, minimum, maximum); break;
    case 2: m.values = unpack::half_to_f32(data, be); break;
    default: m.values = unpack::u32_words(data, be); break;
  }
  if (m.values.size() != n) return std::nullopt;
  // Checked after unpacking, because the range bounds of the longer header may themselves be
  // negative or not finite.
  for (float g : m.values)
    if (!std::isfinite(g) || g < 0.0f) return std::nullopt;
  m.points_v = pv;
  m.points_h = ph;
  m.points_n = pn;
  return m;
}

RawColorData read_color_data(const Ifd& ifd0, const Ifd& raw, bool big_endian) {
  RawColorData c;
  c.calibration_illuminant_1 = illuminant(ifd0, raw, 50778);
  c.calibration_illuminant_2 = illuminant(ifd0, raw, 50779);
  const auto matrix = [&](std::uint16_t tag) { return matrix3_from_values(color_values(ifd0, raw, tag)); };
  c.color_matrix_1 = matrix(50721);
  c.color_matrix_2 = matrix(50722);
  c.forward_matrix_1 = matrix(50964);
  c.forward_matrix_2 = matrix(50965);
  c.camera_calibration_1 = matrix(50723);
  c.camera_calibration_2 = matrix(50724);
  c.analog_balance = positive_values<3>(color_values(ifd0, raw, 50727));
  c.as_shot_neutral = positive_values<3>(color_values(ifd0, raw, 50728));
  if (const auto xy = color_values(ifd0, raw, 50729);
      xy.size() == 2 && xy[0] > 0 && xy[0] < 1 && xy[1] > 0 && xy[1] < 1)
    c.as_shot_white_xy = std::array<double, 2>{xy[0], xy[1]};
  // A missing or non-finite part counts as 0, so either tag alone works.
  c.baseline_exposure = first_finite_or_zero(color_values(ifd0, raw, 50730)) +
                        first_finite_or_zero(color_values(ifd0, raw, 51109));
  if (const auto s = color_values(ifd0, raw, 50732); !s.empty() && s[0] > 0 && std::isfinite(s[0]) && s[0] <= 16)
    c.baseline_sharpness = s[0];
  c.profile.hue_sat_map_1 = read_hsv_map(ifd0, raw, 50937, 50938, 51107);
  c.profile.hue_sat_map_2 = read_hsv_map(ifd0, raw, 50937, 50939, 51107);
  c.profile.look_table = read_hsv_map(ifd0, raw, 50981, 50982, 51108);
  if (const TiffEntry* e = color_entry(ifd0, raw, 50940)) c.profile.tone_curve = read_tone_curve(e->to_f64_vec());

  // Tried in this order until one parses: the longer layout (52544) goes before the shorter,
  // whichever directory holds it.
  const struct {
    const Ifd* ifd;
    std::uint16_t tag;
  } candidates[] = {{&ifd0, 52544}, {&raw, 52544}, {&raw, 52525}, {&ifd0, 52525}};
  for (const auto& cand : candidates) {
    const auto bytes = gain_bytes(cand.ifd->entry(cand.tag));
    if (!bytes) continue;
    const bool v2 = cand.tag == 52544;
    auto map = parse_gain_table_map(*bytes, big_endian, v2);
    // A little-endian file may still hold a big-endian map, so a failed parse is repeated in that
    // order.
    if (!map && !big_endian) map = parse_gain_table_map(*bytes, true, v2);
    if (map) {
      c.profile.gain_table_map = std::move(map);
      break;
    }
  }
  c.wb_presets.reset();
  return c;
}

}  // namespace tovira_raw::dng
