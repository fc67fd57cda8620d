/*
 * Decodes the tags of an ICC profile from big-endian bytes into text, XYZ values, curves and
 * lookup-table stages. The read_ functions find a tag by signature, get a bounds-checked view of
 * its bytes and pass it to a decoder chosen by the type code in the payload; an absent tag is an
 * empty optional, a malformed one an error. Large tables and curves also draw on two per-thread
 * budgets, which reset_parse_budgets has to refill before each new profile.
 */
#include "tovira/cms/tags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "tovira/cms/text.h"

namespace tovira_cms {
namespace {

// What is left for the profile being parsed on this thread. Being thread_local, the counters need
// no lock, but parsing two profiles alternately on one thread would make them share one allowance.
thread_local std::uint64_t t_lut_budget = kLutValueBudget;
thread_local std::uint64_t t_curve_budget = kCurveSampleBudget;

// None of these three readers checks bounds; the caller must have made sure that the two or four
// bytes at o exist.
std::uint16_t be16(Bytes b, std::uint64_t o) {
  return static_cast<std::uint16_t>((b[o] << 8) | b[o + 1]);
}
std::uint32_t be32(Bytes b, std::uint64_t o) {
  // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 as a plain
  // int would run into the sign bit.
  return (static_cast<std::uint32_t>(b[o]) << 24) | (static_cast<std::uint32_t>(b[o + 1]) << 16) |
         (static_cast<std::uint32_t>(b[o + 2]) << 8) | static_cast<std::uint32_t>(b[o + 3]);
}
double s15(Bytes b, std::uint64_t o) {
  // Signed 16.16 fixed point: 0x00018000 reads as 1.5 and 0xFFFF0000 as -1.0.
  return static_cast<double>(static_cast<std::int32_t>(be32(b, o))) / 65536.0;
}

// True when [offset, offset + length) lies inside the payload, without overflow.
bool fits(Bytes b, std::uint64_t offset, std::uint64_t length) {
  // Comparing with the remaining size avoids offset + length, which could wrap. In 100 bytes,
  // offset 96 with length 8 fails because only 4 remain; offset 100 with length 0 passes.
  return offset <= b.size() && length <= b.size() - offset;
}

std::uint64_t round_up4(std::uint64_t v) { return (v + 3) & ~std::uint64_t{3}; }

std::string text_from(std::u32string_view cps) { return text::encode_utf8(text::trim(cps)); }

// Takes the first record whose language is "en", else the first record of all. Malformed input
// gives an empty string and not an error, so a bad description does not stop a profile from
// loading.
std::string decode_mluc(Bytes p) {
  if (p.size() < 16) return {};
  const std::uint64_t count = be32(p, 8);
  const std::uint64_t record_size = be32(p, 12);
  if (count == 0) return {};
  std::optional<std::uint64_t> chosen;
  // The count comes from the file and may be huge, so the search stops after 256 records.
  const std::uint64_t examined = std::min<std::uint64_t>(count, 256);
  for (std::uint64_t i = 0; i < examined; ++i) {
    const std::uint64_t at = 16 + i * record_size;  // at most 16 + 255 * (2^32 - 1)
    // Secures the 12 bytes of a record, which the language test here and the length and offset
    // reads below rely on.
    if (!fits(p, at, 12)) break;
    if (!chosen) chosen = at;
    if (p[at] == 'e' && p[at + 1] == 'n') {
      chosen = at;
      break;
    }
  }
  if (!chosen) return {};
  const std::uint64_t length = be32(p, *chosen + 4);
  const std::uint64_t offset = be32(p, *chosen + 8);
  // The string's offset counts from the start of the tag, not from its record, so it needs a check
  // of its own.
  if (!fits(p, offset, length)) return {};
  std::u32string cps = text::decode_utf16be(p.subspan(offset, length));
  while (!cps.empty() && cps.back() == U'\0') cps.pop_back();
  return text_from(cps);
}

// Reads one lut8 or lut16 tag.
CmsResult<Lut> read_mft(Bytes tag, bool lut16, bool device_to_pcs) {
  // The three dimension bytes are checked before the rest of the header, so bad dimensions are
  // reported even for a tag that ends early.
  if (tag.size() < 11) return std::unexpected(CmsError::truncated(11));
  const std::uint64_t in = tag[8];
  const std::uint64_t out = tag[9];
  const std::uint64_t grid = tag[10];
  if (in < 1 || in > 15 || out < 1 || out > 15 || grid < 1) {
    return std::unexpected(CmsError::invalid("bad lut dimensions"));
  }
  if (tag.size() < 48) return std::unexpected(CmsError::truncated(48));
  std::array<double, 9> matrix{};
  for (std::size_t k = 0; k < 9; ++k) matrix[k] = s15(tag, 12 + 4 * k);
  // A lut8 has fixed 256-entry tables of single bytes starting at byte 48. A lut16 stores its two
  // table lengths there, so its two-byte data starts at 52.
  std::uint64_t in_entries = 256;
  std::uint64_t out_entries = 256;
  std::uint64_t element = 1;
  std::uint64_t offset = 48;
  if (lut16) {
    if (tag.size() < 52) return std::unexpected(CmsError::truncated(2));
    in_entries = be16(tag, 48);
    out_entries = be16(tag, 50);
    if (in_entries < 2 || in_entries > 4096 || out_entries < 2 || out_entries > 4096) {
      return std::unexpected(CmsError::invalid("bad lut16 table size"));
    }
    element = 2;
    offset = 52;
  }
  // Moves offset past the input tables, so from here on it points at the CLUT.
  auto input_tables = read_lut_tables(tag, offset, element, in, in_entries);
  if (!input_tables) return std::unexpected(input_tables.error());

  std::uint64_t values = out;
  for (std::uint64_t k = 0; k < in; ++k) {
    // Counts out * grid^in values and stops at the limit or on overflow. Four inputs, a grid of 9
    // and three outputs give 6561 * 3 = 19683.
    if (__builtin_mul_overflow(values, grid, &values) || values > kMaxClutValues) {
      return std::unexpected(CmsError::invalid("CLUT too large"));
    }
  }
  // Budget and bounds are both settled before the vector is allocated, so a short tag that claims
  // a huge grid costs no memory.
  if (auto ok = take_lut_value_budget(values); !ok) return std::unexpected(ok.error());
  if (!fits(tag, offset, values * element)) {
    return std::unexpected(CmsError::truncated(values * element));
  }
  std::vector<float> data(values);
  for (std::uint64_t k = 0; k < values; ++k) {
    data[k] = element == 1 ? static_cast<float>(tag[offset + k]) / 255.0f
                           : static_cast<float>(be16(tag, offset + 2 * k)) / 65535.0f;
  }
  offset += values * element;
  auto output_tables = read_lut_tables(tag, offset, element, out, out_entries);
  if (!output_tables) return std::unexpected(output_tables.error());

  Lut lut;
  lut.inputs = in;
  lut.outputs = out;
  lut.kind = lut16 ? LutKind::Lut16 : LutKind::Lut8;
  // The matrix applies to PCS input alone, so it is used for three-channel tables in the
  // PCS-to-device direction and ignored otherwise. An identity matrix, the usual content, adds no
  // stage.
  if (!device_to_pcs && in == 3) {
    bool identity = true;
    for (std::size_t k = 0; k < 9; ++k) {
      // In a row-major 3 x 3 matrix the diagonal is at 0, 4 and 8, the multiples of 4.
      if (std::fabs(matrix[k] - ((k % 4 == 0) ? 1.0 : 0.0)) >= 1e-6) identity = false;
    }
    if (!identity) lut.stages.push_back(Stage::matrix3(matrix));
  }
  // The push order is the processing order: optional matrix, input curves, CLUT, output curves.
  lut.stages.push_back(Stage::make_curves(std::move(*input_tables)));
  auto clut = Clut::create(std::vector<std::uint64_t>(in, grid), out, std::move(data));
  if (!clut) return std::unexpected(clut.error());
  lut.stages.push_back(Stage::make_clut(std::move(*clut)));
  lut.stages.push_back(Stage::make_curves(std::move(*output_tables)));
  return lut;
}

// Reads one lutAtoB ("mAB ") or lutBtoA ("mBA ") tag.
CmsResult<Lut> read_lut_ab(Bytes tag, bool a_to_b) {
  if (tag.size() < 10) return std::unexpected(CmsError::truncated(10));
  const std::uint64_t in = tag[8];
  const std::uint64_t out = tag[9];
  if (in < 1 || in > 15 || out < 1 || out > 15) {
    return std::unexpected(CmsError::invalid("bad lutAB dimensions"));
  }
  if (tag.size() < 32) return std::unexpected(CmsError::truncated(4));
  // Offsets count from the start of the tag. For the B curves, matrix, CLUT and A curves, zero
  // means that the element is absent.
  const std::uint64_t b_off = be32(tag, 12);
  const std::uint64_t matrix_off = be32(tag, 16);
  const std::uint64_t m_off = be32(tag, 20);
  const std::uint64_t clut_off = be32(tag, 24);
  const std::uint64_t a_off = be32(tag, 28);

  Lut lut;
  lut.inputs = in;
  lut.outputs = out;
  lut.kind = LutKind::LutAB;
  // Both helpers append to lut.stages, so the order of the calls below is the order in which a
  // colour passes through the stages.
  auto add_curves = [&](std::uint64_t off, std::uint64_t n) -> CmsResult<void> {
    auto curves = decode_curve_set(tag, off, n);
    if (!curves) return std::unexpected(curves.error());
    lut.stages.push_back(Stage::make_curves(std::move(*curves)));
    return {};
  };
  auto add_stage = [&](CmsResult<Stage> s) -> CmsResult<void> {
    if (!s) return std::unexpected(s.error());
    lut.stages.push_back(std::move(*s));
    return {};
  };

  // Device to PCS runs A curves, CLUT, M curves, matrix, B curves. The A curves work on the input
  // channels; everything after the CLUT works on the output channels.
  if (a_to_b) {
    if (clut_off != 0) {
      if (a_off == 0) return std::unexpected(CmsError::invalid("lutAtoB with CLUT but no A curves"));
      if (auto r = add_curves(a_off, in); !r) return std::unexpected(r.error());
      if (auto r = add_stage(decode_lut_clut(tag, clut_off, in, out)); !r) {
        return std::unexpected(r.error());
      }
    } else if (in != out) {
      return std::unexpected(CmsError::invalid("lutAtoB without CLUT changes channel count"));
    }
    // The M curves are read only together with a matrix; an M offset without one is ignored.
    if (matrix_off != 0) {
      if (auto r = add_curves(m_off, out); !r) return std::unexpected(r.error());
      if (auto r = add_stage(decode_lut_matrix(tag, matrix_off)); !r) {
        return std::unexpected(r.error());
      }
    }
    if (b_off == 0) return std::unexpected(CmsError::invalid("lutAtoB without B curves"));
    if (auto r = add_curves(b_off, out); !r) return std::unexpected(r.error());
    return lut;
  }

  // PCS to device is the mirror image: B curves, matrix, M curves, CLUT, A curves. Here the
  // elements before the CLUT have the input channel count and the A curves the output count.
  if (b_off == 0) return std::unexpected(CmsError::invalid("lutBtoA without B curves"));
  if (auto r = add_curves(b_off, in); !r) return std::unexpected(r.error());
  if (matrix_off != 0) {
    if (auto r = add_stage(decode_lut_matrix(tag, matrix_off)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = add_curves(m_off, in); !r) return std::unexpected(r.error());
  }
  if (clut_off != 0) {
    if (a_off == 0) return std::unexpected(CmsError::invalid("lutBtoA with CLUT but no A curves"));
    if (auto r = add_stage(decode_lut_clut(tag, clut_off, in, out)); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = add_curves(a_off, out); !r) return std::unexpected(r.error());
  } else if (in != out) {
    return std::unexpected(CmsError::invalid("lutBtoA without CLUT changes channel count"));
  }
  return lut;
}

}  // namespace

// Refills the allowances of the calling thread alone, so it has to run on the thread that does the
// parsing.
void reset_parse_budgets() {
  t_lut_budget = kLutValueBudget;
  t_curve_budget = kCurveSampleBudget;
}

CmsResult<void> take_lut_value_budget(std::uint64_t count) {
  // Comparing before subtracting keeps the unsigned counter from wrapping; a refused request
  // leaves it unchanged.
  if (count > t_lut_budget) {
    return std::unexpected(CmsError::invalid("the profile's lookup tables hold too many values"));
  }
  t_lut_budget -= count;
  return {};
}

CmsResult<void> take_curve_sample_budget(std::uint64_t count) {
  // Kept apart from the table budget. Sampled "curv" curves draw on it, while the tables inside
  // lut8 and lut16 tags do not.
  if (count > t_curve_budget) {
    return std::unexpected(CmsError::invalid("the profile's curves hold too many samples"));
  }
  t_curve_budget -= count;
  return {};
}

std::string signature_text(std::uint32_t signature) {
  // The highest byte is the first character, so 0x63757276 reads "curv". Going through the UTF-8
  // decoder lets arbitrary bytes from a file end up in an error message.
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(signature >> 24),
                             static_cast<std::uint8_t>(signature >> 16),
                             static_cast<std::uint8_t>(signature >> 8),
                             static_cast<std::uint8_t>(signature)};
  return text::encode_utf8(text::decode_utf8(b));
}

std::string decode_text_field(Bytes bytes) {
  // The text ends at the first zero byte, or at the end of the field if there is none, so a
  // missing terminator does no harm.
  const auto nul = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
  return text_from(text::decode_utf8(bytes.first(static_cast<std::size_t>(nul - bytes.begin()))));
}

std::string decode_text_tag(Bytes payload) {
  if (payload.size() < 4) return {};
  const std::uint32_t type = be32(payload, 0);
  if (type == signature_of("desc")) {
    // The length is at byte 8 and the text at 12. A payload too short to hold the length gets
    // count 0 and then fails the fits test, so it yields an empty string.
    const std::uint64_t count = payload.size() < 12 ? 0 : be32(payload, 8);
    if (!fits(payload, 12, count)) return {};
    return decode_text_field(payload.subspan(12, count));
  }
  if (type == signature_of("mluc")) return decode_mluc(payload);
  if (type == signature_of("text")) {
    if (payload.size() < 8) return {};
    return decode_text_field(payload.subspan(8));
  }
  return {};
}

// Returns the curve with the number of bytes it takes up, header included but without padding,
// which decode_curve_set needs to find the next one.
CmsResult<DecodedCurve> decode_curve(Bytes p) {
  if (p.size() < 4) return std::unexpected(CmsError::truncated(4));
  const std::uint32_t type = be32(p, 0);
  if (type == signature_of("curv")) {
    if (p.size() < 12) return std::unexpected(CmsError::truncated(4));
    const std::uint64_t count = be32(p, 8);
    // Checked before the count is used for any size or allocation.
    if (count > kMaxCurveEntries) return std::unexpected(CmsError::invalid("curve too long"));
    if (count == 0) return DecodedCurve{Curve::identity(), 12};
    // A single entry is not a sample but a gamma in 8.8 fixed point: 563 / 256 = 2.19921875.
    if (count == 1) {
      if (p.size() < 14) return std::unexpected(CmsError::truncated(2));
      return DecodedCurve{Curve::gamma(static_cast<double>(be16(p, 12)) / 256.0), 14};
    }
    if (!fits(p, 12, 2 * count)) return std::unexpected(CmsError::truncated(12 + 2 * count));
    // Charged after the bounds check, so only samples that are present in the tag use up budget.
    if (auto ok = take_curve_sample_budget(count); !ok) return std::unexpected(ok.error());
    std::vector<float> samples(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      samples[i] = static_cast<float>(be16(p, 12 + 2 * i)) / 65535.0f;
    }
    return DecodedCurve{Curve::sampled(std::move(samples)), 12 + 2 * count};
  }
  if (type == signature_of("para")) {
    if (p.size() <= 9) return std::unexpected(CmsError::truncated(2));
    const std::uint16_t function = be16(p, 8);
    static constexpr std::uint64_t kParamCount[5] = {1, 3, 4, 5, 7};
    // Must come before the lookup below, since the function number indexes a five-element table.
    if (function > 4) {
      return std::unexpected(
          CmsError::unsupported(fmt::format("parametric curve type {}", function)));
    }
    const std::uint64_t n = kParamCount[function];
    if (p.size() < 12 + 4 * n) return std::unexpected(CmsError::truncated(4));
    // Starts at zero, so parameters that the function type does not store are 0.
    CurveParams params{};
    for (std::uint64_t k = 0; k < n; ++k) params[k] = s15(p, 12 + 4 * k);
    Curve c = function == 0 ? Curve::gamma(params[0]) : Curve::parametric(function, params);
    // Twelve header bytes plus four per parameter: type 3 with five parameters takes 32.
    return DecodedCurve{std::move(c), 12 + 4 * n};
  }
  return std::unexpected(
      CmsError::unsupported(fmt::format("curve type {}", signature_text(type))));
}

CmsResult<std::vector<Curve>> decode_curve_set(Bytes payload, std::uint64_t offset,
                                               std::uint64_t count) {
  std::vector<Curve> curves;
  curves.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    // subspan requires an offset within the payload, and the padding added below can push it past
    // the end when the last bytes are missing. An offset exactly at the end gives an empty view,
    // which decode_curve rejects as truncated.
    if (offset > payload.size()) return std::unexpected(CmsError::truncated(offset));
    auto c = decode_curve(payload.subspan(offset));
    if (!c) return std::unexpected(c.error());
    // Curves follow each other on four-byte boundaries: a 14-byte gamma curve puts the next one 16
    // bytes on.
    offset += round_up4(c->size);
    curves.push_back(std::move(c->curve));
  }
  return curves;
}

CmsResult<Stage> decode_lut_matrix(Bytes payload, std::uint64_t offset) {
  // Twelve four-byte numbers: the nine coefficients row by row, then at byte 36 the three offsets
  // added after the multiplication.
  if (!fits(payload, offset, 48)) return std::unexpected(CmsError::truncated(48));
  std::vector<double> coefficients(9);
  std::vector<double> offsets(3);
  for (std::size_t k = 0; k < 9; ++k) coefficients[k] = s15(payload, offset + 4 * k);
  for (std::size_t k = 0; k < 3; ++k) offsets[k] = s15(payload, offset + 36 + 4 * k);
  return Stage::make_matrix(3, 3, std::move(coefficients), std::move(offsets));
}

CmsResult<Stage> decode_lut_clut(Bytes payload, std::uint64_t offset, std::uint64_t inputs,
                                 std::uint64_t outputs) {
  // The 20-byte header has 16 bytes of grid sizes, one per input, then the precision byte and
  // three of padding. read_lut_ab limits inputs to 15, so the loop below stays inside the sizes.
  if (!fits(payload, offset, 20)) return std::unexpected(CmsError::truncated(20));
  std::vector<std::uint64_t> dims(inputs);
  std::uint64_t values = outputs;
  bool too_large = false;
  for (std::uint64_t k = 0; k < inputs; ++k) {
    dims[k] = payload[offset + k];
    if (dims[k] == 0) return std::unexpected(CmsError::invalid("zero grid points"));
    if (__builtin_mul_overflow(values, dims[k], &values) || values > kMaxClutValues) {
      // The loop goes on after the limit is passed, so that a zero grid size further along is
      // still the error reported. The product may have wrapped by then, but it is not used once
      // the flag is set.
      too_large = true;
    }
  }
  if (too_large) return std::unexpected(CmsError::invalid("CLUT too large"));
  if (auto ok = take_lut_value_budget(values); !ok) return std::unexpected(ok.error());
  const std::uint8_t precision = payload[offset + 16];
  // Precision is the number of bytes per value, which is why it can serve directly as a factor in
  // the size check below.
  if (precision != 1 && precision != 2) {
    return std::unexpected(CmsError::invalid(fmt::format("CLUT precision {}", precision)));
  }
  const std::uint64_t start = offset + 20;
  if (!fits(payload, start, values * precision)) {
    return std::unexpected(CmsError::truncated(values * precision));
  }
  std::vector<float> data(values);
  for (std::uint64_t k = 0; k < values; ++k) {
    data[k] = precision == 1 ? static_cast<float>(payload[start + k]) / 255.0f
                             : static_cast<float>(be16(payload, start + 2 * k)) / 65535.0f;
  }
  auto clut = Clut::create(std::move(dims), outputs, std::move(data));
  if (!clut) return std::unexpected(clut.error());
  return Stage::make_clut(std::move(*clut));
}

const TagEntry* find_tag(std::span<const TagEntry> tags, std::uint32_t signature) {
  // If a signature occurs twice, the first entry wins. The pointer refers into the caller's tag
  // list.
  for (const TagEntry& t : tags) {
    if (t.signature == signature) return &t;
  }
  return nullptr;
}

// Three outcomes are kept apart: an empty optional for an absent tag, an error for an entry that
// points outside the data, and otherwise a view. The view copies nothing, so data must outlive it.
CmsResult<std::optional<Bytes>> tag_bytes(std::span<const TagEntry> tags, Bytes data,
                                          std::uint32_t signature) {
  const TagEntry* t = find_tag(tags, signature);
  if (!t) return std::optional<Bytes>{};
  if (!fits(data, t->offset, t->size)) return std::unexpected(CmsError::truncated(t->size));
  return std::optional<Bytes>{data.subspan(t->offset, t->size)};
}

CmsResult<std::optional<Xyz>> read_xyz_tag(std::span<const TagEntry> tags, Bytes data,
                                           std::uint32_t signature) {
  auto bytes = tag_bytes(tags, data, signature);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Xyz>{};
  const Bytes t = **bytes;
  // The size test comes first so that the type can be read; 20 bytes are the 8-byte type header
  // plus three four-byte numbers.
  if (t.size() < 20 || be32(t, 0) != signature_of("XYZ ")) {
    return std::unexpected(
        CmsError::invalid(fmt::format("tag {} is not XYZType", signature_text(signature))));
  }
  return std::optional<Xyz>{Xyz{s15(t, 8), s15(t, 12), s15(t, 16)}};
}

CmsResult<std::optional<Curve>> read_curve_tag(std::span<const TagEntry> tags, Bytes data,
                                               std::uint32_t signature) {
  auto bytes = tag_bytes(tags, data, signature);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Curve>{};
  auto c = decode_curve(**bytes);
  if (!c) return std::unexpected(c.error());
  // The byte count is dropped, as a curve tag holds one curve and nothing after it is read.
  return std::optional<Curve>{std::move(c->curve)};
}

CmsResult<std::optional<Lut>> read_lut_tag(std::span<const TagEntry> tags, Bytes data,
                                           std::uint32_t signature, bool device_to_pcs) {
  auto bytes = tag_bytes(tags, data, signature);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<Lut>{};
  const Bytes t = **bytes;
  if (t.size() < 4) return std::unexpected(CmsError::truncated(4));
  const std::uint32_t type = be32(t, 0);
  CmsResult<Lut> lut;
  // The type inside the payload selects the reader. For "mAB " and "mBA " it also sets the
  // direction, so device_to_pcs matters just to the older lut8 and lut16 types, where it decides
  // whether the matrix is used.
  if (type == signature_of("mft1") || type == signature_of("mft2")) {
    lut = read_mft(t, type == signature_of("mft2"), device_to_pcs);
  } else if (type == signature_of("mAB ") || type == signature_of("mBA ")) {
    lut = read_lut_ab(t, type == signature_of("mAB "));
  } else {
    return std::unexpected(
        CmsError::unsupported(fmt::format("LUT type {}", signature_text(type))));
  }
  if (!lut) return std::unexpected(lut.error());
  return std::optional<Lut>{std::move(*lut)};
}

// Reads one table per channel, laid end to end, and advances offset past each, so on success the
// caller continues at the next element. read_mft bounds the work to 15 channels of 4096 entries.
CmsResult<std::vector<Curve>> read_lut_tables(Bytes tag, std::uint64_t& offset,
                                              std::uint64_t element_size, std::uint64_t channels,
                                              std::uint64_t entries) {
  std::vector<Curve> curves;
  curves.reserve(channels);
  for (std::uint64_t c = 0; c < channels; ++c) {
    if (!fits(tag, offset, entries * element_size)) {
      return std::unexpected(CmsError::truncated(entries * element_size));
    }
    std::vector<float> samples(entries);
    for (std::uint64_t i = 0; i < entries; ++i) {
      // Both widths are scaled so that the highest code becomes 1.0: 255 for one byte, 65535 for
      // two.
      samples[i] = element_size == 1 ? static_cast<float>(tag[offset + i]) / 255.0f
                                     : static_cast<float>(be16(tag, offset + 2 * i)) / 65535.0f;
    }
    offset += entries * element_size;
    curves.push_back(Curve::sampled(std::move(samples)));
  }
  return curves;
}

}  // namespace tovira_cms
