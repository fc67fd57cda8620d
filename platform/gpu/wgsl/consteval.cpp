/*
 * Builds, converts, reinterprets and compares constants stored as trees of Value nodes, in which
 * scalars are leaves and composites keep their parts in elems. The work is done by recursion over
 * those parts, with the target type choosing the rule at each level. A leaf uses only the field
 * that suits its type and leaves the others at zero or false, which the comparison functions rely
 * on. Errors are thrown through fail, so a caller never receives a half-converted value.
 */
#include "platform/gpu/wgsl/consteval.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/gpu/wgsl/ast.h"

namespace platform_gpu::wgsl {

// Counts leaves by recursion. Compare the result only with kMaxConstScalars, because large counts
// are cut short and are not exact.
std::uint64_t scalar_count(const TypeTable& types, TypeId t) {
  const Type& ty = types[t];
  switch (ty.kind) {
    case TypeKind::Vector: return ty.n;
    case TypeKind::Matrix: return std::uint64_t{ty.n} * ty.rows;
    case TypeKind::Array: {
      std::uint64_t e = scalar_count(types, ty.elem);
      std::uint64_t n = ty.n;
      // Dividing first keeps e * n from overflowing. With e = 4 the bound is 65537 / 4 + 1 =
      // 16385, so n = 16386 returns early, while n = 16385 multiplies to 65540, which is still
      // over the limit. An element count of zero skips the division.
      if (e != 0 && n > (kMaxConstScalars + 1) / e + 1) return kMaxConstScalars + 1;
      return e * n;
    }
    case TypeKind::Struct: {
      std::uint64_t total = 0;
      for (const auto& m : ty.st->members) {
        total += scalar_count(types, m.type);
        // Testing after each member stops the sum long before it could wrap.
        if (total > kMaxConstScalars) return kMaxConstScalars + 1;
      }
      return total;
    }
    default: return 1;
  }
}

Value scalar_value(TypeId t, double f, std::int64_t i, bool b) {
  Value v;
  v.type = t;
  v.f = f;
  v.i = i;
  v.b = b;
  return v;
}

Value zero_value(TypeTable& types, TypeId t, SrcPos pos) {
  // The size is tested before anything is allocated, so a huge array type fails here instead of
  // using up memory.
  if (scalar_count(types, t) > kMaxConstScalars) fail(pos, "constant value is too large");
  // Held by copy, so it does not depend on the table staying put while types.vec and the recursive
  // calls use it.
  const Type ty = types[t];
  Value v;
  v.type = t;
  switch (ty.kind) {
    case TypeKind::Vector:
      v.elems.assign(ty.n, zero_value(types, ty.elem, pos));
      break;
    case TypeKind::Matrix:
      // A matrix holds n columns, each a vector of rows components, and convert_value expects the
      // same layout.
      v.elems.assign(ty.n, zero_value(types, types.vec(ty.rows, ty.elem), pos));
      break;
    case TypeKind::Array:
      v.elems.assign(ty.n, zero_value(types, ty.elem, pos));
      break;
    case TypeKind::Struct:
      for (const auto& m : ty.st->members) v.elems.push_back(zero_value(types, m.type, pos));
      break;
    default: break;
  }
  return v;
}

// Composites are checked leaf by leaf. Bool and abstract int also reach the default case, where
// they have no elems and pass, since any 64-bit value is a valid abstract int.
void check_representable(const TypeTable& types, const Value& v, SrcPos pos) {
  switch (types.kind(v.type)) {
    case TypeKind::I32:
      if (v.i < std::numeric_limits<std::int32_t>::min() ||
          v.i > std::numeric_limits<std::int32_t>::max()) {
        fail(pos, "value cannot be represented as 'i32'");
      }
      break;
    case TypeKind::U32:
      if (v.i < 0 || v.i > std::numeric_limits<std::uint32_t>::max()) {
        fail(pos, "value cannot be represented as 'u32'");
      }
      break;
    case TypeKind::F32:
    case TypeKind::AbstractFloat:
      if (!std::isfinite(v.f)) {
        failf(pos, "value cannot be represented as '{}'", types.name(v.type));
      }
      break;
    default:
      for (const auto& e : v.elems) check_representable(types, e, pos);
      break;
  }
}

namespace {

// The expl flag matters only between integer types, where it chooses between keeping the bits and
// demanding that the value fits.
Value convert_scalar(TypeTable& types, const Value& v, TypeId to, SrcPos pos, bool expl) {
  TypeKind from = types.kind(v.type);
  TypeKind dst = types.kind(to);
  Value r;
  r.type = to;
  auto name_of = [&] { return types.name(to); };
  switch (dst) {
    case TypeKind::Bool:
      if (from == TypeKind::Bool) r.b = v.b;
      else if (types.is_float_scalar(v.type)) r.b = v.f != 0;
      else r.b = v.i != 0;
      return r;
    case TypeKind::AbstractFloat:
    case TypeKind::F32: {
      double f = 0;
      if (from == TypeKind::Bool) f = v.b ? 1.0 : 0.0;
      else if (types.is_float_scalar(v.type)) f = v.f;
      else f = static_cast<double>(v.i);
      if (dst == TypeKind::F32) {
        if (std::fabs(f) > static_cast<double>(std::numeric_limits<float>::max())) {
          // Values beyond the largest float round to it only when within half an ulp.
          double limit = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
          // The largest float is 2^128 - 2^104 and the next step would be 2^128, so the midpoint
          // is 2^128 - 2^103. A tie there rounds up out of range, hence >= and not >.
          if (std::fabs(f) >= limit) failf(pos, "value cannot be represented as '{}'", name_of());
        }
        // The trip through float drops the extra precision, so f stays an exact float: 16777217
        // becomes 16777216.
        f = static_cast<double>(static_cast<float>(f));
      }
      r.f = f;
      return r;
    }
    case TypeKind::AbstractInt:
    case TypeKind::I32:
    case TypeKind::U32: {
      std::int64_t lo = dst == TypeKind::I32   ? std::numeric_limits<std::int32_t>::min()
                        : dst == TypeKind::U32 ? 0
                                               : std::numeric_limits<std::int64_t>::min();
      std::int64_t hi = dst == TypeKind::I32   ? std::numeric_limits<std::int32_t>::max()
                        : dst == TypeKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                               : std::numeric_limits<std::int64_t>::max();
      if (from == TypeKind::Bool) {
        r.i = v.b ? 1 : 0;
      } else if (types.is_float_scalar(v.type)) {
        // Float to integer truncates toward zero and saturates; NaN cannot occur here.
        double t = std::trunc(v.f);
        // Saturating before the cast matters because casting an out-of-range double is undefined.
        // For abstract int, hi as a double rounds up to 2^63, which >= still catches. For u32,
        // -3.7 gives 0 and 3.9 gives 3.
        if (t <= static_cast<double>(lo)) r.i = lo;
        else if (t >= static_cast<double>(hi)) r.i = hi;
        else r.i = static_cast<std::int64_t>(t);
      } else if (from == TypeKind::AbstractInt || !expl) {
        // An abstract -1 converted to u32 fails here even in an explicit conversion, whereas an
        // i32 -1 converted explicitly becomes 4294967295 below.
        if (v.i < lo || v.i > hi) failf(pos, "value {} cannot be represented as '{}'", v.i, name_of());
        r.i = v.i;
      } else {
        // i32 <-> u32 keeps the bits.
        auto bits = static_cast<std::uint32_t>(v.i);
        r.i = dst == TypeKind::I32 ? static_cast<std::int64_t>(static_cast<std::int32_t>(bits))
                                   : static_cast<std::int64_t>(bits);
      }
      return r;
    }
    default: break;
  }
  fail(pos, "invalid conversion");
}

}  // namespace

Value convert_value(TypeTable& types, const Value& v, TypeId to, SrcPos pos,
                    bool explicit_conversion) {
  if (v.type == to) return v;
  const Type dst = types[to];
  if (types.is_scalar(to)) return convert_scalar(types, v, to, pos, explicit_conversion);
  Value r;
  r.type = to;
  switch (dst.kind) {
    case TypeKind::Vector:
    case TypeKind::Array: {
      for (const auto& e : v.elems) {
        r.elems.push_back(convert_value(types, e, dst.elem, pos, explicit_conversion));
      }
      return r;
    }
    case TypeKind::Matrix: {
      TypeId col = types.vec(dst.rows, dst.elem);
      for (const auto& e : v.elems) {
        r.elems.push_back(convert_value(types, e, col, pos, explicit_conversion));
      }
      return r;
    }
    default: break;
  }
  // Structures end up here, as they are accepted only when the type is already identical.
  fail(pos, "invalid conversion");
}

Value bitcast_value(TypeTable& types, const Value& v, TypeId to, SrcPos pos) {
  if (types.is_vector(to)) {
    Value r;
    r.type = to;
    TypeId e = types[to].elem;
    for (const auto& c : v.elems) r.elems.push_back(bitcast_value(types, c, e, pos));
    return r;
  }
  std::uint32_t bits = 0;
  switch (types.kind(v.type)) {
    case TypeKind::F32: bits = std::bit_cast<std::uint32_t>(static_cast<float>(v.f)); break;
    case TypeKind::I32:
    case TypeKind::U32: bits = static_cast<std::uint32_t>(v.i); break;
    default: fail(pos, "invalid bitcast");
  }
  Value r;
  r.type = to;
  switch (types.kind(to)) {
    case TypeKind::F32: {
      float f = std::bit_cast<float>(bits);
      if (!std::isfinite(f)) fail(pos, "bitcast of a constant gives a value that is not finite");
      r.f = f;
      break;
    }
    // The cast restores the sign, so 0xFFFFFFFF is stored as -1 here but as 4294967295 for u32.
    case TypeKind::I32: r.i = static_cast<std::int32_t>(bits); break;
    case TypeKind::U32: r.i = bits; break;
    default: fail(pos, "invalid bitcast");
  }
  return r;
}

// Negative zero does not count as zero, because its bits differ from those of zero_value. A
// composite without elements does.
bool is_zero(const Value& v) {
  if (!v.elems.empty()) {
    for (const auto& e : v.elems) {
      if (!is_zero(e)) return false;
    }
    return true;
  }
  return !v.b && v.i == 0 && v.f == 0 && !std::signbit(v.f);
}

bool values_equal(const Value& a, const Value& b) {
  if (a.type != b.type || a.b != b.b || a.i != b.i || a.elems.size() != b.elems.size()) {
    return false;
  }
  // Comparing bytes tells 0.0 from -0.0 and lets a NaN equal itself, neither of which == would do.
  if (std::memcmp(&a.f, &b.f, sizeof(double)) != 0) return false;
  for (std::size_t k = 0; k < a.elems.size(); ++k) {
    if (!values_equal(a.elems[k], b.elems[k])) return false;
  }
  return true;
}

}  // namespace platform_gpu::wgsl
