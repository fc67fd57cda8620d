// Implicit conversions, WGSL's common-type rule and constant evaluation of the operators.
#include <cmath>
#include <limits>

#include "platform/gpu/wgsl/check.h"

namespace platform_gpu::wgsl {

// Returns one of its two inputs or 0 and never builds a third type, so the result is the type the
// other operand must convert to. An abstract integer yields to a numeric scalar, while an abstract
// float yields to f32 but not to i32 or u32. Two different concrete types, such as i32 and u32,
// give 0.
TypeId common_scalar(TypeTable& t, TypeId a, TypeId b) {
  if (a == b) return a;
  TypeKind ka = t.kind(a);
  TypeKind kb = t.kind(b);
  if (ka == TypeKind::AbstractInt && t.is_numeric_scalar(b)) return b;
  if (kb == TypeKind::AbstractInt && t.is_numeric_scalar(a)) return a;
  if (ka == TypeKind::AbstractFloat && kb == TypeKind::F32) return b;
  if (kb == TypeKind::AbstractFloat && ka == TypeKind::F32) return a;
  return 0;
}

// Applies the scalar rule to element types and rebuilds the composite around the result: vec3 of
// abstract-int with vec3 of f32 gives vec3 of f32. The shapes must match exactly.
TypeId common_type(TypeTable& t, TypeId a, TypeId b) {
  if (a == b) return a;
  const Type ta = t[a];
  const Type tb = t[b];
  if (t.is_scalar(a) && t.is_scalar(b)) return common_scalar(t, a, b);
  // A scalar paired with a vector ends here with 0, so mixed operands such as 2 * v need handling
  // by the caller.
  if (ta.kind != tb.kind) return 0;
  switch (ta.kind) {
    case TypeKind::Vector:
      if (ta.n != tb.n) return 0;
      if (TypeId s = common_scalar(t, ta.elem, tb.elem)) return t.vec(ta.n, s);
      return 0;
    case TypeKind::Matrix:
      if (ta.n != tb.n || ta.rows != tb.rows) return 0;
      if (TypeId s = common_scalar(t, ta.elem, tb.elem)) return t.mat(ta.n, ta.rows, s);
      return 0;
    case TypeKind::Array:
      // Length 0 has no common type unless both types are identical, which returned earlier.
      // Elements recurse through common_type, so arrays of vectors or of arrays work too.
      if (ta.n != tb.n || ta.n == 0) return 0;
      if (TypeId e = common_type(t, ta.elem, tb.elem)) return t.array(e, ta.n);
      return 0;
    default: return 0;
  }
}

// Rewrites the expression in place, replacing both its value and its type. Only an abstract
// constant can pass the checks; a concrete mismatch or an expression without a value fails.
void convert_expr(Program& p, Expr* e, TypeId to) {
  if (e->type == to) return;
  TypeTable& t = p.types;
  // Requiring the common type to equal the target makes conversion one-way: abstract-int to f32
  // passes, but abstract-float to i32 has no common type and is refused.
  if (!e->value || !t.is_abstract(e->type) || common_type(t, e->type, to) != to) {
    failf(e->pos, "cannot use a value of type '{}' as '{}'", t.name(e->type), t.name(to));
  }
  // Conversions are cached by the source value's address and the target type, so expressions
  // sharing one constant also share its converted copy. The key must be built before e->value is
  // replaced.
  auto key = std::make_pair(e->value, to);
  auto found = p.converted.find(key);
  if (found != p.converted.end()) {
    e->value = found->second;
  } else {
    e->value = p.keep(convert_value(t, *e->value, to, e->pos, false), e->pos);
    p.converted.emplace(key, e->value);
  }
  e->type = to;
}

// Does nothing for concrete types. An abstract expression must carry a constant value, since
// convert_expr fails without one.
void concretize_expr(Program& p, Expr* e) {
  if (!p.types.is_abstract(e->type)) return;
  convert_expr(p, e, p.types.concretize(e->type));
}

namespace {

using I64 = std::int64_t;

[[noreturn]] void overflow(SrcPos pos, const TypeTable& t, TypeId ty) {
  failf(pos, "arithmetic overflow in a const-expression of type '{}'", t.name(ty));
}

// Range check for 32-bit results that were computed in 64 bits. An abstract-int result passes
// through unchecked, so its callers must detect 64-bit overflow first.
Value int_result(const TypeTable& t, TypeId ty, I64 r, SrcPos pos) {
  Value v = scalar_value(ty, 0, r, false);
  if (t.kind(ty) == TypeKind::I32 &&
      (r < std::numeric_limits<std::int32_t>::min() || r > std::numeric_limits<std::int32_t>::max())) {
    overflow(pos, t, ty);
  }
  if (t.kind(ty) == TypeKind::U32 && (r < 0 || r > std::numeric_limits<std::uint32_t>::max())) {
    overflow(pos, t, ty);
  }
  return v;
}

// Evaluates one operator on two scalars. The type of a selects the arithmetic for both operands,
// so they must already agree, except for shifts, where b is the count.
Value scalar_binary(TypeTable& t, BinOp op, const Value& a, const Value& b, SrcPos pos) {
  TypeId ty = a.type;
  TypeKind k = t.kind(ty);
  switch (op) {
    case BinOp::Eq:
    case BinOp::Ne:
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge: {
      bool r = false;
      if (k == TypeKind::Bool) {
        r = op == BinOp::Eq ? a.b == b.b : a.b != b.b;
      } else if (t.is_float_scalar(ty)) {
        double x = a.f, y = b.f;
        r = op == BinOp::Eq ? x == y : op == BinOp::Ne ? x != y : op == BinOp::Lt ? x < y
            : op == BinOp::Le ? x <= y : op == BinOp::Gt ? x > y : x >= y;
      } else {
        // Signed 64-bit comparison also orders u32 correctly as long as u32 values are held as
        // non-negative numbers: 4294967295 compares greater than 1.
        I64 x = a.i, y = b.i;
        r = op == BinOp::Eq ? x == y : op == BinOp::Ne ? x != y : op == BinOp::Lt ? x < y
            : op == BinOp::Le ? x <= y : op == BinOp::Gt ? x > y : x >= y;
      }
      return scalar_value(t.bool_(), 0, 0, r);
    }
    case BinOp::LogAnd: return scalar_value(ty, 0, 0, a.b && b.b);
    case BinOp::LogOr: return scalar_value(ty, 0, 0, a.b || b.b);
    default: break;
  }
  if (k == TypeKind::Bool) {
    bool r = op == BinOp::And ? (a.b && b.b) : op == BinOp::Or ? (a.b || b.b) : (a.b != b.b);
    return scalar_value(ty, 0, 0, r);
  }
  if (k == TypeKind::F32) {
    // Narrowing to float before the operation makes the result round at f32 precision rather than
    // at the precision of the stored double.
    auto x = static_cast<float>(a.f);
    auto y = static_cast<float>(b.f);
    float r = 0;
    switch (op) {
      case BinOp::Add: r = x + y; break;
      case BinOp::Sub: r = x - y; break;
      case BinOp::Mul: r = x * y; break;
      case BinOp::Div: r = x / y; break;
      // The remainder takes the sign of x: for -5.5 % 2, the quotient -2.75 truncates to -2, the
      // product is -4 and the result is -1.5.
      case BinOp::Mod: {
        float q = std::trunc(x / y);
        float m = y * q;
        r = x - m;
        break;
      }
      default: fail(pos, "invalid operator for 'f32'");
    }
    Value v = scalar_value(ty, r, 0, false);
    // Division by zero needs no test of its own, because the infinity or NaN it produces is
    // rejected here along with overflow.
    if (!std::isfinite(r)) fail(pos, "const-expression of type 'f32' is not a finite value");
    return v;
  }
  if (k == TypeKind::AbstractFloat) {
    double x = a.f, y = b.f, r = 0;
    switch (op) {
      case BinOp::Add: r = x + y; break;
      case BinOp::Sub: r = x - y; break;
      case BinOp::Mul: r = x * y; break;
      case BinOp::Div: r = x / y; break;
      case BinOp::Mod: r = x - y * std::trunc(x / y); break;
      default: fail(pos, "invalid operator for 'abstract-float'");
    }
    if (!std::isfinite(r)) fail(pos, "const-expression of type 'abstract-float' is not a finite value");
    return scalar_value(ty, r, 0, false);
  }
  // integers
  I64 x = a.i, y = b.i;
  I64 r = 0;
  auto bits = k == TypeKind::AbstractInt ? 64 : 32;
  switch (op) {
    case BinOp::Add:
      // The builtin catches overflow of 64 bits, the only limit for abstract-int; int_result then
      // applies the narrower i32 and u32 ranges.
      if (__builtin_add_overflow(x, y, &r)) overflow(pos, t, ty);
      return int_result(t, ty, r, pos);
    case BinOp::Sub:
      if (__builtin_sub_overflow(x, y, &r)) overflow(pos, t, ty);
      return int_result(t, ty, r, pos);
    case BinOp::Mul:
      if (__builtin_mul_overflow(x, y, &r)) overflow(pos, t, ty);
      return int_result(t, ty, r, pos);
    case BinOp::Div:
    case BinOp::Mod:
      if (y == 0) fail(pos, "integer division by zero in a const-expression");
      if (k == TypeKind::AbstractInt && x == std::numeric_limits<I64>::min() && y == -1) {
        overflow(pos, t, ty);
      }
      // Needed for the remainder: in 64 bits, -2147483648 % -1 is 0, which int_result would
      // accept. The quotient 2147483648 would be caught there anyway.
      if (k == TypeKind::I32 && x == std::numeric_limits<std::int32_t>::min() && y == -1) {
        overflow(pos, t, ty);
      }
      return int_result(t, ty, op == BinOp::Div ? x / y : x % y, pos);
    case BinOp::And: return scalar_value(ty, 0, x & y, false);
    case BinOp::Or: return scalar_value(ty, 0, x | y, false);
    case BinOp::Xor: return scalar_value(ty, 0, x ^ y, false);
    case BinOp::Shl:
    case BinOp::Shr: {
      // The shift count is u32; a constant count must be below the bit width.
      if (y >= bits) {
        failf(pos, "shift by {} is not less than the bit width of '{}'", y, t.name(ty));
      }
      if (op == BinOp::Shr) {
        // Unsigned values shift in zeros; the signed case below copies the sign bit, so -8 >> 1
        // gives -4.
        if (k == TypeKind::U32) return scalar_value(ty, 0, static_cast<I64>(static_cast<std::uint32_t>(x) >> y), false);
        return scalar_value(ty, 0, x >> y, false);
      }
      if (k == TypeKind::U32) {
        // A 32-bit value shifted by at most 31 fits in 64 bits, so no bit is lost before the
        // comparison and any bit above the low 32 is seen.
        std::uint64_t shifted = static_cast<std::uint64_t>(x) << y;
        if (shifted > 0xFFFFFFFFull) fail(pos, "left shift of a const-expression overflows");
        return scalar_value(ty, 0, static_cast<I64>(shifted), false);
      }
      // Signed: every bit shifted out, and the new sign bit, must equal the old sign bit.
      int width = bits;
      I64 lo = width == 64 ? std::numeric_limits<I64>::min() : std::numeric_limits<std::int32_t>::min();
      I64 hi = width == 64 ? std::numeric_limits<I64>::max() : std::numeric_limits<std::int32_t>::max();
      // Compares x with the limits shifted right, so the test itself cannot overflow. For i32 and
      // y = 1, x = 1073741824 exceeds 1073741823 and fails, while -1073741824 is allowed and gives
      // -2147483648.
      if (y > 0 && (x > (hi >> y) || x < (lo >> y))) fail(pos, "left shift of a const-expression overflows");
      // Shifting the unsigned bit pattern still gives the right negative result: -3 << 2 becomes
      // -12.
      return scalar_value(ty, 0, static_cast<I64>(static_cast<std::uint64_t>(x) << y), false);
    }
    default: break;
  }
  fail(pos, "invalid operator");
}

}  // namespace

// Splits composite operands until scalar_binary can take over. rt is the type of the whole result,
// and each recursive step passes down the matching component type.
Value eval_binary(TypeTable& t, BinOp op, const Value& a, const Value& b, TypeId rt, SrcPos pos) {
  const Type ta = t[a.type];
  const Type tb = t[b.type];
  // Only products of a matrix with a vector or another matrix take this path. Matrix times scalar,
  // and matrix sums, fall through to the component-wise code.
  if (op == BinOp::Mul && (ta.kind == TypeKind::Matrix || tb.kind == TypeKind::Matrix) &&
      !(t.is_scalar(a.type) || t.is_scalar(b.type))) {
    // Matrix products: columns of a times components of b, summed in order.
    auto col_times = [&](const Value& m, const Value& v) {
      // m: matrix (columns), v: vector of m's column count; result: vector of rows.
      Value r = m.elems[0];
      for (std::size_t row = 0; row < r.elems.size(); ++row) {
        // The sum starts from the first product instead of zero and adds columns in ascending
        // order, which fixes how floats round. Each intermediate step is checked, so an
        // overflowing partial sum fails.
        Value acc = scalar_binary(t, BinOp::Mul, m.elems[0].elems[row], v.elems[0], pos);
        for (std::size_t c = 1; c < m.elems.size(); ++c) {
          acc = scalar_binary(t, BinOp::Add, acc,
                              scalar_binary(t, BinOp::Mul, m.elems[c].elems[row], v.elems[c], pos), pos);
        }
        r.elems[row] = acc;
      }
      return r;
    };
    Value out;
    out.type = rt;
    if (ta.kind == TypeKind::Matrix && tb.kind == TypeKind::Vector) {
      out = col_times(a, b);
    } else if (ta.kind == TypeKind::Vector && tb.kind == TypeKind::Matrix) {
      // v * M: component c is dot(v, column c).
      out.elems.clear();
      for (const Value& col : b.elems) {
        Value acc = scalar_binary(t, BinOp::Mul, a.elems[0], col.elems[0], pos);
        for (std::size_t k = 1; k < col.elems.size(); ++k) {
          acc = scalar_binary(t, BinOp::Add, acc, scalar_binary(t, BinOp::Mul, a.elems[k], col.elems[k], pos), pos);
        }
        out.elems.push_back(acc);
      }
    } else {
      // Each column of the result is a applied to the matching column of b, so the result has as
      // many columns as b.
      for (const Value& col : b.elems) out.elems.push_back(col_times(a, col));
    }
    out.type = rt;
    for (Value& c : out.elems) {
      if (!c.elems.empty()) c.type = t.vec(static_cast<std::uint32_t>(c.elems.size()), t[rt].elem);
    }
    return out;
  }
  if (t.is_scalar(a.type) && t.is_scalar(b.type)) {
    Value r = scalar_binary(t, op, a, b, pos);
    r.type = rt;
    return r;
  }
  // Component-wise over vectors and matrices, a scalar operand applying to every component.
  Value out;
  out.type = rt;
  // The operand with components sets how many there are. With two composites a is used, so both
  // must have equal counts.
  const Value& shape = a.elems.empty() ? b : a;
  const Type& rtt = t[rt];
  // A matrix is split into columns first, and the recursion then splits each column into scalars.
  // For a vector comparison rt holds bool elements, so each component result becomes bool.
  TypeId comp_type = rtt.kind == TypeKind::Matrix ? t.vec(rtt.rows, rtt.elem) : rtt.elem;
  for (std::size_t k = 0; k < shape.elems.size(); ++k) {
    const Value& x = a.elems.empty() ? a : a.elems[k];
    const Value& y = b.elems.empty() ? b : b.elems[k];
    out.elems.push_back(eval_binary(t, op, x, y, comp_type, pos));
  }
  return out;
}

// Starts from a copy of the operand, so type and shape carry over and only the leaf scalars
// change.
Value eval_unary(TypeTable& t, UnOp op, const Value& a, SrcPos pos) {
  Value r = a;
  if (!a.elems.empty()) {
    for (Value& c : r.elems) c = eval_unary(t, op, c, pos);
    return r;
  }
  TypeKind k = t.kind(a.type);
  switch (op) {
    case UnOp::Neg:
      if (t.is_float_scalar(a.type)) {
        r.f = -a.f;
      } else {
        // The smallest value has no positive counterpart in its type. For 64 bits the negation
        // itself would be undefined in C++, so the test comes first.
        if (k == TypeKind::AbstractInt && a.i == std::numeric_limits<I64>::min()) overflow(pos, t, a.type);
        if (k == TypeKind::I32 && a.i == std::numeric_limits<std::int32_t>::min()) overflow(pos, t, a.type);
        r.i = -a.i;
      }
      return r;
    case UnOp::Not: r.b = !a.b; return r;
    case UnOp::BitNot:
      // Complementing at 32 bits keeps the stored u32 non-negative: ~0 gives 4294967295, where a
      // 64-bit complement would give -1. Signed values need no cut, as ~5 is -6 at either width.
      if (k == TypeKind::U32) r.i = static_cast<std::uint32_t>(~static_cast<std::uint32_t>(a.i));
      else r.i = ~a.i;
      return r;
    default: break;
  }
  fail(pos, "invalid operator");
}

}  // namespace platform_gpu::wgsl
