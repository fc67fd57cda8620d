/*
 * Splits a big-endian opcode list into typed records. parse_opcode_list reads the announced count
 * and calls OpcodeReader::next until it returns nothing; next cuts out one opcode's parameter
 * bytes and hands them to parse_known. An opcode that parse_known cannot interpret is kept as raw
 * bytes rather than dropped, so the output keeps the order of the list. Polynomial::eval_clamped
 * works apart from parsing and evaluates a radial polynomial.
 */
#include "tovira/raw/opcodes.h"

#include <algorithm>
#include <cmath>

#include "tovira/raw/shared_read.h"

namespace tovira_raw {

namespace {

// Limits the calls to next() for one list, whatever count the list announces.
constexpr std::uint32_t kOpcodeBudget = 4096;

// Once a read fails, ok stays false and failed reads yield 0, so callers can read a group of
// fields and test ok once at the end. Values must not be used as sizes or loop bounds before that
// test.
struct ParamReader {
  ByteCursor c;
  bool ok = true;

  std::uint32_t u32() {
    auto v = c.be_u32();
    if (!v) ok = false;
    return v.value_or(0);
  }
  std::uint16_t u16() {
    auto v = c.be_u16();
    if (!v) ok = false;
    return v.value_or(0);
  }
  float f32() {
    auto v = c.be_f32();
    if (!v) ok = false;
    return v.value_or(0.0f);
  }
  double f64() {
    auto v = c.be_f64();
    if (!v) ok = false;
    return v.value_or(0.0);
  }
  double finite() {
    const double v = f64();
    if (!std::isfinite(v)) ok = false;
    return v;
  }
  // Takes eight words, 32 bytes. A pitch of 0 is turned into 1, so stepping through the area by
  // its pitch moves forward.
  OpcodeArea area() {
    OpcodeArea a;
    a.top = u32();
    a.left = u32();
    a.bottom = u32();
    a.right = u32();
    a.plane = u32();
    a.planes = u32();
    a.row_pitch = u32();
    a.col_pitch = u32();
    if (a.row_pitch == 0) a.row_pitch = 1;
    if (a.col_pitch == 0) a.col_pitch = 1;
    return a;
  }
  // count values of `size` bytes must fit in what is left; checked before allocating.
  bool fits(std::uint64_t count, std::uint64_t size) {
    // Dividing what is left avoids the overflow that count * size could have.
    if (!ok || count > c.remaining() / size) ok = false;
    return ok;
  }
};

template <class PerLineKind>
std::optional<DngOpcode> per_line(ParamReader& r) {
  PerLineKind k;
  k.area = r.area();
  const std::uint32_t n = r.u32();
  // Must come before reserve: a count of 4,294,967,295 in a short block would otherwise ask for
  // some 16 GB.
  if (!r.fits(n, 4)) return std::nullopt;
  k.values.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) k.values.push_back(r.f32());
  if (!r.ok) return std::nullopt;
  return DngOpcode{std::move(k)};
}

// Returns nothing both for an unknown id and for parameters that break a rule; next() treats the
// two alike. Surplus bytes after the expected fields are accepted except for id 14, whose size
// must match exactly.
std::optional<DngOpcode> parse_known(std::uint32_t id, std::uint32_t flags,
                                     std::span<const std::uint8_t> params) {
  ParamReader r{ByteCursor{params, 0}};
  switch (id) {
    case 1: {
      opcode::WarpRectilinear k;
      const std::uint32_t n = r.u32();
      if (!r.ok || n < 1 || n > 4) return std::nullopt;
      // The reads inside the braces happen from left to right, which the language guarantees for a
      // braced list but not for function arguments. Turning such a list into a call with
      // parentheses could scramble the fields.
      for (std::uint32_t i = 0; i < n && r.ok; ++i)
        k.planes.push_back({r.finite(), r.finite(), r.finite(), r.finite(), r.finite(), r.finite()});
      k.cx = r.finite();
      k.cy = r.finite();
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 2: {
      opcode::WarpFisheye k;
      const std::uint32_t n = r.u32();
      if (!r.ok || n < 1 || n > 4) return std::nullopt;
      for (std::uint32_t i = 0; i < n && r.ok; ++i)
        k.planes.push_back({r.finite(), r.finite(), r.finite(), r.finite()});
      k.cx = r.finite();
      k.cy = r.finite();
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 14: {
      opcode::WarpRectilinear2 k;
      const std::uint32_t n = r.u32();
      // The 24 bytes are the plane count, two doubles for the centre and the reciprocal word; each
      // plane adds 19 doubles, 152 bytes. Three planes therefore need 24 + 456 = 480 bytes.
      if (!r.ok || n < 1 || n > 4 || params.size() != 24 + 152 * std::uint64_t{n}) return std::nullopt;
      for (std::uint32_t i = 0; i < n; ++i) {
        Polynomial p;
        // The pointer array gives the 19 doubles their order in the data: 15 coefficients, then
        // kt0, kt1 and the two radii. All of them pass the same finite and magnitude tests.
        double* fields[19];
        for (int j = 0; j < 15; ++j) fields[j] = &p.kr[j];
        fields[15] = &p.kt0;
        fields[16] = &p.kt1;
        fields[17] = &p.min_radius;
        fields[18] = &p.max_radius;
        for (double* f : fields) {
          *f = r.finite();
          if (std::fabs(*f) > 1e9) r.ok = false;
        }
        // Requires a non-empty radius interval inside 0 to 1; equal radii are refused.
        if (!r.ok || !(0.0 <= p.min_radius && p.min_radius < p.max_radius && p.max_radius <= 1.0))
          return std::nullopt;
        k.planes.push_back(p);
      }
      k.cx = r.finite();
      k.cy = r.finite();
      if (std::fabs(k.cx) > 4 || std::fabs(k.cy) > 4) r.ok = false;
      k.reciprocal = r.u32() != 0;
      k.optional = (flags & 1u) != 0;
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 3: {
      opcode::FixVignetteRadial k{r.finite(), r.finite(), r.finite(), r.finite(),
                                  r.finite(), r.finite(), r.finite()};
      if (!r.ok) return std::nullopt;
      return DngOpcode{k};
    }
    case 4: {
      opcode::FixBadPixelsConstant k{r.u32(), r.u32()};
      if (!r.ok) return std::nullopt;
      return DngOpcode{k};
    }
    case 5: {
      opcode::FixBadPixelsList k;
      k.bayer_phase = r.u32();
      const std::uint32_t points = r.u32();
      const std::uint32_t rects = r.u32();
      // Computed in 64 bits so that two large counts cannot wrap, and checked before the reserves.
      // Two points and one rectangle need 12 + 16 + 16 = 44 bytes.
      if (!r.ok || 12 + 8 * std::uint64_t{points} + 16 * std::uint64_t{rects} > params.size())
        return std::nullopt;
      k.points.reserve(points);
      k.rects.reserve(rects);
      for (std::uint32_t i = 0; i < points; ++i) k.points.push_back({r.u32(), r.u32()});
      for (std::uint32_t i = 0; i < rects; ++i) k.rects.push_back({r.u32(), r.u32(), r.u32(), r.u32()});
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 6: {
      opcode::TrimBounds k{r.u32(), r.u32(), r.u32(), r.u32()};
      if (!r.ok) return std::nullopt;
      return DngOpcode{k};
    }
    case 7: {
      opcode::MapTable k;
      k.area = r.area();
      const std::uint32_t n = r.u32();
      if (!r.ok || n < 1 || n > 65536 || !r.fits(n, 2)) return std::nullopt;
      k.table.reserve(n);
      for (std::uint32_t i = 0; i < n; ++i) k.table.push_back(r.u16());
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 8: {
      opcode::MapPolynomial k;
      k.area = r.area();
      const std::uint32_t degree = r.u32();
      if (!r.ok || degree > 8) return std::nullopt;
      // The degree is one less than the number of coefficients: degree 2 reads three, and the
      // highest, 8, reads nine.
      for (std::uint32_t i = 0; i <= degree; ++i) k.coefficients.push_back(r.finite());
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 9: {
      opcode::GainMap k;
      k.area = r.area();
      k.points_v = r.u32();
      k.points_h = r.u32();
      k.spacing_v = r.finite();
      k.spacing_h = r.finite();
      k.origin_v = r.finite();
      k.origin_h = r.finite();
      k.map_planes = r.u32();
      if (!r.ok) return std::nullopt;
      const std::uint64_t vh = std::uint64_t{k.points_v} * k.points_h;
      if (vh == 0 || k.map_planes == 0) return std::nullopt;
      // The product of two 32-bit counts always fits in 64 bits, but multiplying by the planes may
      // not, so that is tested by division first.
      if (vh > UINT64_MAX / k.map_planes) return std::nullopt;
      const std::uint64_t n = vh * k.map_planes;
      // The fixed fields take 32 bytes for the area, 8 for the point counts, 32 for spacing and
      // origin and 4 for the plane count, 76 in all. A 2 x 3 map with one plane has 6 gains and
      // needs 76 + 24 = 100 bytes.
      if (n > (UINT64_MAX - 76) / 4 || 76 + 4 * n > params.size()) return std::nullopt;
      k.gains.reserve(n);
      for (std::uint64_t i = 0; i < n; ++i) k.gains.push_back(r.f32());
      if (!r.ok) return std::nullopt;
      return DngOpcode{std::move(k)};
    }
    case 10: return per_line<opcode::DeltaPerRow>(r);
    case 11: return per_line<opcode::DeltaPerColumn>(r);
    case 12: return per_line<opcode::ScalePerRow>(r);
    case 13: return per_line<opcode::ScalePerColumn>(r);
    default: return std::nullopt;
  }
}

}  // namespace

std::pair<bool, double> Polynomial::eval_clamped(bool reciprocal, double r) const {
  // A NaN bound takes the other one; two NaN bounds give a NaN result.
  const double a = std::isnan(min_radius) ? max_radius : min_radius;
  const double b = std::isnan(max_radius) ? min_radius : max_radius;
  // std::clamp requires its lower bound not to exceed the upper one, so the bounds are sorted
  // first.
  const double lo = std::min(a, b), hi = std::max(a, b);
  r = std::isnan(lo) ? lo : std::clamp(r, lo, hi);
  double v = 0.0;
  // Horner's scheme from the highest coefficient down, giving kr[0] + kr[1] * r + ... + kr[14] *
  // r^14.
  for (int i = 14; i >= 0; --i) v = v * r + kr[i];
  // A polynomial value of 0 becomes infinite here, and the flag in the result is then false.
  if (reciprocal) v = 1.0 / v;
  return {std::isfinite(v), v};
}

const char* DngOpcode::kind_name() const {
  // Indexed by the variant's alternative, not by opcode id: WarpRectilinear2 has id 14 but stands
  // third. The names must follow the order of the variant's types, and a new type needs its name
  // at the same position.
  static constexpr const char* kNames[] = {
      "WarpRectilinear", "WarpFisheye",   "WarpRectilinear2", "FixVignetteRadial",
      "FixBadPixelsConstant", "FixBadPixelsList", "TrimBounds", "MapTable",
      "MapPolynomial", "GainMap", "DeltaPerRow", "DeltaPerColumn",
      "ScalePerRow", "ScalePerColumn", "Opaque"};
  return kNames[v.index()];
}

std::optional<DngOpcode> OpcodeReader::next() {
  if (budget_ == 0) return std::nullopt;
  --budget_;
  if (announced_ == 0) return std::nullopt;
  ByteCursor c{data_, pos_};
  const auto id = c.be_u32();
  const auto version = c.be_u32();
  const auto flags = c.be_u32();
  const auto length = c.be_u32();
  if (!id || !version || !flags || !length || *length > c.remaining()) {
    // A header that is cut short or a length beyond the data leaves no known start for the next
    // opcode, so the count is cleared and later calls return nothing as well.
    announced_ = 0;
    return std::nullopt;
  }
  const auto params = data_.subspan(c.pos, *length);
  // Advances by the declared length, not by what parse_known reads, so an opcode with bad
  // parameters does not disturb the next one. From position 4, a 16-byte header and 56 parameter
  // bytes lead to position 76.
  pos_ = c.pos + *length;
  --announced_;
  if (auto known = parse_known(*id, *flags, params)) return known;
  // Keeps id, flags and a copy of the parameters; the version is not passed on.
  return DngOpcode{opcode::Opaque{*id, *flags, std::vector<std::uint8_t>(params.begin(), params.end())}};
}

std::vector<DngOpcode> parse_opcode_list(std::span<const std::uint8_t> list) {
  std::vector<DngOpcode> out;
  if (list.size() < 4) return out;
  ByteCursor c{list, 0};
  // The size test above guarantees that the count can be read, and the opcodes start right after
  // it at byte 4. If the list breaks off early, the opcodes read up to that point are still
  // returned.
  OpcodeReader reader(list, 4, *c.be_u32(), kOpcodeBudget);
  while (auto op = reader.next()) out.push_back(*std::move(op));
  return out;
}

}  // namespace tovira_raw
