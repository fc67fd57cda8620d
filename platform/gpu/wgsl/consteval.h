// Values of WGSL const-expressions and the arithmetic on them. Const-expressions are evaluated
// here, at shader creation, with WGSL's rules: abstract integers are 64-bit and abstract floats
// are doubles, concrete types round to their own precision, and overflow, division by zero or a
// non-finite float is an error rather than a wrapped or undefined value.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gpu/wgsl/diag.h"
#include "platform/gpu/wgsl/types.h"

namespace platform_gpu::wgsl {

struct Value {
  TypeId type = 0;
  bool b = false;         // bool
  std::int64_t i = 0;     // i32, u32 (0 .. 2^32 - 1) and abstract int
  double f = 0;           // f32 (an exact float) and abstract float
  std::vector<Value> elems;  // vector components, matrix columns, array elements, struct members
};

// The largest number of scalars one constant may hold; bigger constants are refused.
inline constexpr std::uint64_t kMaxConstScalars = 1u << 16;

std::uint64_t scalar_count(const TypeTable& types, TypeId t);

// The zero value of a constructible type.
Value zero_value(TypeTable& types, TypeId t, SrcPos pos);

// A scalar value of a scalar type.
Value scalar_value(TypeId t, double f, std::int64_t i, bool b);

// Converts a value to another type of the same shape (abstract to concrete, or a value
// conversion such as f32(i32)). `explicit_conversion` allows the conversions only a conversion
// call makes (float to integer, bool to number); implicit ones must not lose an abstract value.
Value convert_value(TypeTable& types, const Value& v, TypeId to, SrcPos pos,
                    bool explicit_conversion);

// Reinterprets the bits of a 32-bit scalar or vector value as another of the same size.
Value bitcast_value(TypeTable& types, const Value& v, TypeId to, SrcPos pos);

// Checks that a scalar value fits its type (for values made by arithmetic).
void check_representable(const TypeTable& types, const Value& v, SrcPos pos);

bool is_zero(const Value& v);
bool values_equal(const Value& a, const Value& b);

}  // namespace platform_gpu::wgsl
