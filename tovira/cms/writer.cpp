/*
 * Serializes a profile into ICC file bytes, with all numbers big-endian. write_icc_profile
 * collects tags from the tag writers, places their data behind the header and directory, fills in
 * the header and stamps the profile ID last. The LUT writers first match a stage list against the
 * fixed layout of their tag type and return nothing if it does not fit, in which case the profile
 * is written without that table. Offsets inside a tag count from the start of the tag, those in
 * the directory from the start of the file.
 */
#include "tovira/cms/writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "tovira/cms/text.h"

namespace tovira_cms {
namespace {

using Kind = Stage::Kind;

// Writes the low 16 bits only; higher bits of v are dropped.
void put16(ByteVector& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
void put32(ByteVector& o, std::uint32_t v) {
  o.push_back(static_cast<std::uint8_t>(v >> 24));
  o.push_back(static_cast<std::uint8_t>(v >> 16));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
  o.push_back(static_cast<std::uint8_t>(v));
}
// Overwrites four bytes that must already exist. It serves sizes and offsets that become known
// only after later data has been appended.
void set32(ByteVector& o, std::size_t at, std::uint32_t v) {
  o[at] = static_cast<std::uint8_t>(v >> 24);
  o[at + 1] = static_cast<std::uint8_t>(v >> 16);
  o[at + 2] = static_cast<std::uint8_t>(v >> 8);
  o[at + 3] = static_cast<std::uint8_t>(v);
}
void put_s15(ByteVector& o, double v) { put32(o, static_cast<std::uint32_t>(to_s15fixed16(v))); }
// Aligns relative to the start of the vector. Parts of a tag stay aligned in the file because
// write_icc_profile starts each data block at a multiple of four.
void pad4(ByteVector& o) {
  while (o.size() % 4 != 0) o.push_back(0);
}

// Rounds to the nearest of 65536 levels: 0.5 gives 32767.5 + 0.5 and so 32768. NaN is handled
// first, because clamp would let it through to the integer cast.
std::uint16_t sample16(double v) {
  if (std::isnan(v)) return 0;
  const double s = std::trunc(std::clamp(v, 0.0, 1.0) * 65535.0 + 0.5);
  return static_cast<std::uint16_t>(std::min(s, 65535.0));
}

// Like sample16, but for either sample width: 0.5 gives 128 with eight bits and 32768 with
// sixteen. Values outside 0..1 end at the nearest limit.
std::uint32_t lut_sample(double v, bool sixteen_bit) {
  if (std::isnan(v)) return 0;
  const double max = sixteen_bit ? 65535.0 : 255.0;
  const double s = std::trunc(v * max + 0.5);
  return static_cast<std::uint32_t>(std::clamp(s, 0.0, max));
}

// The table size a curve asks for in an mft2 tag.
std::size_t wanted_entries(const Curve& c) {
  // A stored table keeps its own size, an identity needs only its two end points, and computed
  // curves are sampled at 1024 points.
  switch (c.kind) {
    case Curve::Kind::Table: return c.table.size();
    case Curve::Kind::Identity: return 2;
    default: return 1024;
  }
}

// A table that already has n entries is written as stored, without resampling.
std::vector<float> entries_of(const Curve& c, std::size_t n) {
  if (c.kind == Curve::Kind::Table && c.table.size() == n) return c.table;
  return c.to_table(n);
}

bool is_curves(const Stage& s) { return s.kind == Kind::Curves; }

// Checks the vector lengths as well as the declared shape, since the LUT writers index nine
// coefficients and write three offsets.
bool is_matrix33(const Stage& s) {
  return s.kind == Kind::Matrix && s.matrix.rows == 3 && s.matrix.cols == 3 &&
         s.matrix.coefficients.size() == 9 && s.matrix.offsets.size() == 3;
}

// Grid counts of at most 16 dimensions of at most 255 points fit the element header.
bool clut_fits(const Clut& c) {
  return c.dims.size() <= 16 &&
         std::all_of(c.dims.begin(), c.dims.end(), [](std::uint64_t d) { return d <= 255; });
}

// Writes sixteen grid counts, with zeros for unused dimensions, a precision field and the samples.
// The caller must have checked clut_fits, as each count is cut to one byte. The end is padded
// because a curve set may follow.
void write_clut_element(ByteVector& o, const Clut& c) {
  for (std::size_t k = 0; k < 16; ++k) {
    o.push_back(k < c.dims.size() ? static_cast<std::uint8_t>(c.dims[k]) : 0);
  }
  // The precision is two bytes per sample, followed by three reserved zero bytes.
  o.push_back(2);
  o.push_back(0);
  o.push_back(0);
  o.push_back(0);
  for (float v : c.values) put16(o, sample16(v));
  pad4(o);
}

}  // namespace

// Converts to signed fixed point with 16 fraction bits, so 1.0 becomes 65536. Values out of range
// stop at the limits, 32768.0 giving the largest integer, and NaN gives 0; both are settled before
// the cast.
std::int32_t to_s15fixed16(double x) {
  if (std::isnan(x)) return 0;
  const double v = std::round(x * 65536.0);
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

ByteVector write_xyz_tag(const Xyz& xyz) {
  ByteVector o;
  put32(o, signature_of("XYZ "));
  put32(o, 0);
  for (double v : xyz) put_s15(o, v);
  return o;
}

// Writes a single en-US record. The text starts at byte 28: 16 bytes of header plus one 12-byte
// record. Its length is counted in bytes, so "AB" is recorded as 4, and an empty string gives a
// tag of just 28 bytes.
ByteVector write_mluc_tag(std::string_view s) {
  const ByteVector units = text::encode_utf16be(s);
  ByteVector o;
  put32(o, signature_of("mluc"));
  put32(o, 0);
  put32(o, 1);
  put32(o, 12);
  o.push_back('e');
  o.push_back('n');
  o.push_back('U');
  o.push_back('S');
  put32(o, static_cast<std::uint32_t>(units.size()));
  put32(o, 28);
  o.insert(o.end(), units.begin(), units.end());
  return o;
}

// Picks the most compact tag form for each kind of curve. The result is not padded;
// write_curve_set and write_icc_profile align what follows it.
ByteVector write_curve_tag(const Curve& c) {
  ByteVector o;
  switch (c.kind) {
    case Curve::Kind::Identity:
      // A curve count of zero stands for the identity.
      put32(o, signature_of("curv"));
      put32(o, 0);
      put32(o, 0);
      break;
    case Curve::Kind::Gamma:
      // A plain gamma is parametric function type 0 with the exponent as its only parameter; 2.2
      // is stored as 144179 / 65536.
      put32(o, signature_of("para"));
      put32(o, 0);
      put16(o, 0);
      put16(o, 0);
      put_s15(o, c.params[0]);
      break;
    case Curve::Kind::Parametric: {
      // Parameter counts for function types 0 to 3; type 4 takes seven. The count is not written,
      // so a reader derives it from the type.
      static constexpr std::size_t kCount[4] = {1, 3, 4, 5};
      const std::size_t n = c.function_type < 4 ? kCount[c.function_type] : 7;
      put32(o, signature_of("para"));
      put32(o, 0);
      put16(o, c.function_type);
      put16(o, 0);
      for (std::size_t k = 0; k < n; ++k) put_s15(o, c.params[k]);
      break;
    }
    case Curve::Kind::Table:
      put32(o, signature_of("curv"));
      put32(o, 0);
      put32(o, static_cast<std::uint32_t>(c.table.size()));
      for (float v : c.table) put16(o, sample16(v));
      break;
  }
  return o;
}

// The set has no directory of its own. A reader walks from one curve to the next, so the order
// must be that of the channels and each curve must start on a four-byte boundary.
void write_curve_set(ByteVector& out, std::span<const Curve> curves) {
  for (const Curve& c : curves) {
    const ByteVector t = write_curve_tag(c);
    out.insert(out.end(), t.begin(), t.end());
    pad4(out);
  }
}

// Accepts an optional 3x3 matrix followed by exactly curves, a CLUT and curves. Everything is
// checked before the first byte is written.
std::optional<ByteVector> write_lut_tag(std::span<const Stage> stages, bool sixteen_bit) {
  const Stage* matrix = nullptr;
  std::span<const Stage> rest = stages;
  if (!rest.empty() && rest[0].kind == Kind::Matrix) {
    if (!is_matrix33(rest[0])) return std::nullopt;
    matrix = &rest[0];
    rest = rest.subspan(1);
  }
  if (rest.size() != 3 || !is_curves(rest[0]) || rest[1].kind != Kind::Clut ||
      !is_curves(rest[2])) {
    return std::nullopt;
  }
  const Clut& clut = rest[1].clut;
  const auto& in_curves = rest[0].curves;
  const auto& out_curves = rest[2].curves;
  // The curve counts must equal the channel counts because the tag stores no separate count of
  // curves. A matrix requires three inputs.
  if (clut.dims.empty() || clut.inputs > 15 || clut.outputs > 15 ||
      in_curves.size() != clut.inputs || out_curves.size() != clut.outputs ||
      (matrix && clut.inputs != 3)) {
    return std::nullopt;
  }
  // The tag has one byte for a grid size shared by all dimensions, so 33, 33, 33 can be written
  // and 33, 33, 17 cannot.
  const std::uint64_t grid = clut.dims[0];
  if (grid > 255 || !std::all_of(clut.dims.begin(), clut.dims.end(),
                                 [&](std::uint64_t d) { return d == grid; })) {
    return std::nullopt;
  }
  // The eight-bit form has a fixed 256 entries per curve, while the sixteen-bit form states one
  // count for the input curves and one for the output curves.
  std::size_t n = 256;
  std::size_t m = 256;
  if (sixteen_bit) {
    // All curves of a set share one length, so the largest request wins, within 2 to 4096. An
    // identity, a 256-entry table and a gamma asking for 2, 256 and 1024 are all written with 1024
    // entries.
    auto size_of = [](const std::vector<Curve>& curves) {
      std::size_t l = 2;
      for (const Curve& c : curves) l = std::max(l, wanted_entries(c));
      return std::clamp<std::size_t>(l, 2, 4096);
    };
    n = size_of(in_curves);
    m = size_of(out_curves);
  }
  ByteVector o;
  put32(o, signature_of(sixteen_bit ? "mft2" : "mft1"));
  put32(o, 0);
  o.push_back(static_cast<std::uint8_t>(clut.inputs));
  o.push_back(static_cast<std::uint8_t>(clut.outputs));
  o.push_back(static_cast<std::uint8_t>(grid));
  o.push_back(0);
  for (std::size_t k = 0; k < 9; ++k) {
    // The matrix field is always present; without a matrix stage the indices 0, 4 and 8 get 1.0,
    // which makes it the identity.
    put_s15(o, matrix ? matrix->matrix.coefficients[k] : ((k % 4 == 0) ? 1.0 : 0.0));
  }
  auto put_sample = [&](double v) {
    const std::uint32_t s = lut_sample(v, sixteen_bit);
    if (sixteen_bit) {
      put16(o, s);
    } else {
      o.push_back(static_cast<std::uint8_t>(s));
    }
  };
  if (sixteen_bit) {
    put16(o, static_cast<std::uint32_t>(n));
    put16(o, static_cast<std::uint32_t>(m));
  }
  // Input curves, grid and output curves follow each other without offsets, so a reader finds them
  // only by this order and the counts above.
  for (const Curve& c : in_curves) {
    for (float v : entries_of(c, n)) put_sample(v);
  }
  for (float v : clut.values) put_sample(v);
  for (const Curve& c : out_curves) {
    for (float v : entries_of(c, m)) put_sample(v);
  }
  return o;
}

// Matches the stages against the layout for the direction: A curves, CLUT, M curves, matrix, B
// curves from device to PCS, and the reverse from PCS to device. The pointers refer into lut and
// stay null for absent parts.
std::optional<ByteVector> write_lut_ab_tag(const Lut& lut, bool a_to_b) {
  const std::vector<Curve>* b_curves = nullptr;
  const std::vector<Curve>* m_curves = nullptr;
  const std::vector<Curve>* a_curves = nullptr;
  const Stage* matrix = nullptr;
  const Clut* clut = nullptr;
  std::span<const Stage> s = lut.stages;
  const std::uint64_t in = lut.inputs;
  const std::uint64_t out = lut.outputs;
  if (in < 1 || in > 15 || out < 1 || out > 15) return std::nullopt;

  if (a_to_b) {
    // A curves and the CLUT are taken only as a pair. What remains must be B curves alone or M
    // curves, matrix and B curves.
    if (s.size() >= 2 && is_curves(s[0]) && s[1].kind == Kind::Clut) {
      a_curves = &s[0].curves;
      clut = &s[1].clut;
      s = s.subspan(2);
    }
    if (s.size() == 1 && is_curves(s[0])) {
      b_curves = &s[0].curves;
    } else if (s.size() == 3 && is_curves(s[0]) && s[1].kind == Kind::Matrix && is_curves(s[2])) {
      m_curves = &s[0].curves;
      matrix = &s[1];
      b_curves = &s[2].curves;
    } else {
      return std::nullopt;
    }
    // A curves work on the device side and so match the inputs here, while M and B curves work on
    // the PCS side and match the outputs. The other branch checks the mirrored counts.
    if (a_curves && a_curves->size() != in) return std::nullopt;
    if (b_curves->size() != out || (m_curves && m_curves->size() != out)) return std::nullopt;
    if (matrix && out != 3) return std::nullopt;
  } else {
    if (s.empty() || !is_curves(s[0])) return std::nullopt;
    b_curves = &s[0].curves;
    s = s.subspan(1);
    if (s.size() >= 2 && s[0].kind == Kind::Matrix && is_curves(s[1])) {
      matrix = &s[0];
      m_curves = &s[1].curves;
      s = s.subspan(2);
    }
    if (s.size() >= 2 && s[0].kind == Kind::Clut && is_curves(s[1])) {
      clut = &s[0].clut;
      a_curves = &s[1].curves;
      s = s.subspan(2);
    }
    // Stages left over at this point are in an order the tag cannot express.
    if (!s.empty()) return std::nullopt;
    if (b_curves->size() != in || (m_curves && m_curves->size() != in)) return std::nullopt;
    if (a_curves && a_curves->size() != out) return std::nullopt;
    if (matrix && in != 3) return std::nullopt;
  }
  if (matrix && !is_matrix33(*matrix)) return std::nullopt;
  if (clut) {
    if (clut->inputs != in || clut->outputs != out || !clut_fits(*clut)) return std::nullopt;
  } else if (in != out) {
    return std::nullopt;
  }

  ByteVector o;
  put32(o, signature_of(a_to_b ? "mAB " : "mBA "));
  put32(o, 0);
  o.push_back(static_cast<std::uint8_t>(in));
  o.push_back(static_cast<std::uint8_t>(out));
  put16(o, 0);
  // The five offsets sit at bytes 12 to 28 of this 32-byte header. The zero fill matters, since an
  // offset that is never set stays 0 and marks the part as absent.
  o.resize(32, 0);
  // Each offset is taken from the current size just before its part is appended, so the two steps
  // must stay together. The B curves always start at byte 32.
  set32(o, 12, static_cast<std::uint32_t>(o.size()));
  write_curve_set(o, *b_curves);
  if (matrix) {
    set32(o, 16, static_cast<std::uint32_t>(o.size()));
    // Nine coefficients come first, row by row, then the three offsets.
    for (double v : matrix->matrix.coefficients) put_s15(o, v);
    for (double v : matrix->matrix.offsets) put_s15(o, v);
  }
  if (m_curves) {
    set32(o, 20, static_cast<std::uint32_t>(o.size()));
    write_curve_set(o, *m_curves);
  }
  if (clut) {
    set32(o, 24, static_cast<std::uint32_t>(o.size()));
    write_clut_element(o, *clut);
  }
  if (a_curves) {
    set32(o, 28, static_cast<std::uint32_t>(o.size()));
    write_curve_set(o, *a_curves);
  }
  return o;
}

// Computes the MD5 profile ID with the flags, rendering intent and ID fields set to zero, so those
// can change without changing the ID. The work is done on a copy, and input shorter than the
// 128-byte header gives no result.
std::optional<std::array<std::uint8_t, 16>> profile_id(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 128) return std::nullopt;
  const std::uint64_t declared = (static_cast<std::uint64_t>(bytes[0]) << 24) |
                                 (static_cast<std::uint64_t>(bytes[1]) << 16) |
                                 (static_cast<std::uint64_t>(bytes[2]) << 8) | bytes[3];
  // The size in the header limits the hash if it is plausible: with 500 bytes given and 400
  // declared, only 400 are hashed. A declared size below 128 or beyond the buffer is ignored in
  // favour of the whole buffer.
  const std::size_t length =
      (declared >= 128 && declared <= bytes.size()) ? static_cast<std::size_t>(declared)
                                                    : bytes.size();
  ByteVector copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
  std::fill(copy.begin() + 44, copy.begin() + 48, 0);
  std::fill(copy.begin() + 64, copy.begin() + 68, 0);
  std::fill(copy.begin() + 84, copy.begin() + 100, 0);
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  if (EVP_Digest(copy.data(), copy.size(), digest.data(), &size, EVP_md5(), nullptr) != 1 ||
      size != 16) {
    return std::nullopt;
  }
  return digest;
}

// Writes a complete profile in two passes: all tag data first, then the layout, because the
// directory's size depends on the number of tags.
ByteVector write_icc_profile(const IccProfile& p) {
  struct Tag {
    std::uint32_t signature;
    ByteVector data;
  };
  std::vector<Tag> tags;
  tags.push_back({signature_of("desc"), write_mluc_tag(p.desc_text)});
  tags.push_back({signature_of("cprt"), write_mluc_tag(p.cprt_text)});
  tags.push_back({signature_of("wtpt"), write_xyz_tag(p.media_white)});
  if (p.black_point) tags.push_back({signature_of("bkpt"), write_xyz_tag(*p.black_point)});
  if (p.adaptation) {
    ByteVector o;
    put32(o, signature_of("sf32"));
    put32(o, 0);
    for (double v : p.adaptation->m) put_s15(o, v);
    tags.push_back({signature_of("chad"), std::move(o)});
  }
  if (p.colorants) {
    const std::uint32_t names[3] = {signature_of("rXYZ"), signature_of("gXYZ"),
                                    signature_of("bXYZ")};
    for (int c = 0; c < 3; ++c) {
      // The colorants are the columns of the matrix, so each tag collects one column over the
      // three rows.
      const Xyz column{p.colorants->at(0, c), p.colorants->at(1, c), p.colorants->at(2, c)};
      tags.push_back({names[c], write_xyz_tag(column)});
    }
  }
  if (p.rgb_trc) {
    tags.push_back({signature_of("rTRC"), write_curve_tag((*p.rgb_trc)[0])});
    tags.push_back({signature_of("gTRC"), write_curve_tag((*p.rgb_trc)[1])});
    tags.push_back({signature_of("bTRC"), write_curve_tag((*p.rgb_trc)[2])});
  }
  if (p.gray_trc) tags.push_back({signature_of("kTRC"), write_curve_tag(*p.gray_trc)});
  const std::uint32_t lut_tags[2][3] = {
      {signature_of("A2B0"), signature_of("A2B1"), signature_of("A2B2")},
      {signature_of("B2A0"), signature_of("B2A1"), signature_of("B2A2")}};
  for (int dir = 0; dir < 2; ++dir) {
    const auto& slots = dir == 0 ? p.a_to_b : p.b_to_a;
    for (int i = 0; i < 3; ++i) {
      if (!slots[i]) continue;
      const Lut& lut = *slots[i];
      // The direction matters only to the LutAB form; the older form has the same layout both
      // ways, and kinds other than Lut16 get eight-bit samples.
      std::optional<ByteVector> data =
          lut.kind == LutKind::LutAB ? write_lut_ab_tag(lut, dir == 0)
                                     : write_lut_tag(lut.stages, lut.kind == LutKind::Lut16);
      if (data) tags.push_back({lut_tags[dir][i], std::move(*data)});
    }
  }

  const std::size_t count = tags.size();
  // Reserves the 128-byte header, the four-byte tag count and 12 bytes per tag, so nine tags put
  // the first data at byte 240. Tags must not be added after this.
  ByteVector out(132 + 12 * count, 0);
  struct Block {
    std::size_t offset;
    const ByteVector* data;
  };
  // Blocks point into tags, so that vector must not grow while the loop runs.
  std::vector<Block> blocks;
  for (std::size_t t = 0; t < count; ++t) {
    const ByteVector& data = tags[t].data;
    std::size_t offset = 0;
    bool shared = false;
    // Tags with equal bytes share one block, for example three identical tone curves; their
    // directory entries then carry the same offset and size.
    for (const Block& b : blocks) {
      if (*b.data == data) {
        offset = b.offset;
        shared = true;
        break;
      }
    }
    if (!shared) {
      offset = out.size();
      out.insert(out.end(), data.begin(), data.end());
      pad4(out);
      blocks.push_back({offset, &data});
    }
    const std::size_t entry = 132 + 12 * t;
    set32(out, entry, tags[t].signature);
    set32(out, entry + 4, static_cast<std::uint32_t>(offset));
    // The directory records the size without the padding added by pad4.
    set32(out, entry + 8, static_cast<std::uint32_t>(data.size()));
  }

  // Set only now that all data and padding are in place, as profile_id reads this size back.
  set32(out, 0, static_cast<std::uint32_t>(out.size()));
  // The header states version 4.3 whatever version the profile in memory carries.
  set32(out, 8, 0x04300000u);
  set32(out, 12, profile_class_signature(p.profile_class, p.class_signature));
  set32(out, 16, p.color_space.to_signature());
  set32(out, 20, p.pcs_is_lab ? signature_of("Lab ") : signature_of("XYZ "));
  // The date is a constant, so it never makes two writes of the same profile differ.
  const std::uint16_t date[6] = {2026, 1, 1, 0, 0, 0};
  for (int k = 0; k < 6; ++k) {
    out[24 + 2 * k] = static_cast<std::uint8_t>(date[k] >> 8);
    out[25 + 2 * k] = static_cast<std::uint8_t>(date[k]);
  }
  set32(out, 36, signature_of("acsp"));
  set32(out, 64, p.intent);
  // The PCS illuminant in the same fixed-point form: 0xF6D6 is 63190 / 65536, about 0.9642, for X,
  // then 1.0 for Y and about 0.8249 for Z.
  set32(out, 68, 0x0000F6D6u);
  set32(out, 72, 0x00010000u);
  set32(out, 76, 0x0000D32Du);
  set32(out, 128, static_cast<std::uint32_t>(count));
  // Must come last, since the hash covers the header, directory and data. If no digest is
  // available, the ID bytes keep their initial zeros and the profile is still returned.
  if (auto id = profile_id(out)) std::copy(id->begin(), id->end(), out.begin() + 84);
  return out;
}

}  // namespace tovira_cms
