// Pieces the checker's parts share: implicit conversion of expressions, WGSL's common-type rule
// for operands, the built-in function table and the flow analyses (behaviours, uniformity).
#pragma once

#include <optional>
#include <string_view>

#include "platform/gpu/wgsl/program.h"

namespace platform_gpu::wgsl {

enum class Builtin : int {
  // component-wise float functions of one argument
  Acos, Acosh, Asin, Asinh, Atan, Atanh, Ceil, Cos, Cosh, Degrees, Exp, Exp2, Floor, Fract,
  InverseSqrt, Log, Log2, QuantizeToF16, Radians, Round, Saturate, Sin, Sinh, Sqrt, Tan, Tanh,
  Trunc,
  Abs, Sign,
  Atan2, Pow, Step, Min, Max, Clamp, Smoothstep, Fma, Mix,
  Dot, Cross, Length, Normalize, Distance, FaceForward, Reflect, Refract, Determinant, Transpose,
  Ldexp,
  CountLeadingZeros, CountOneBits, CountTrailingZeros, FirstLeadingBit, FirstTrailingBit,
  ReverseBits, ExtractBits, InsertBits,
  All, Any, Select,
  Pack4x8Snorm, Pack4x8Unorm, Pack2x16Snorm, Pack2x16Unorm, Pack2x16Float,
  Unpack4x8Snorm, Unpack4x8Unorm, Unpack2x16Snorm, Unpack2x16Unorm, Unpack2x16Float,
  ArrayLength,
  AtomicLoad, AtomicStore, AtomicAdd, AtomicSub, AtomicMax, AtomicMin, AtomicAnd, AtomicOr,
  AtomicXor, AtomicExchange,
  WorkgroupBarrier, StorageBarrier,
  TextureDimensions, TextureLoad, TextureSampleLevel, TextureStore, TextureNumLevels,
  Bitcast,
  Count_,
};

// The built-in function of a name, if WGSL has one we support; unsupported WGSL built-ins fail
// with a message saying so.
std::optional<Builtin> find_builtin(std::string_view name, SrcPos pos);
std::string_view builtin_name(Builtin b);
bool is_atomic_builtin(Builtin b);
bool is_texture_builtin(Builtin b);
// Whether the result of a call must be used (WGSL's @must_use).
bool builtin_must_use(Builtin b);

// Types a call to a built-in (its arguments already checked), converting abstract arguments and
// evaluating it when every argument is constant.
void check_builtin_call(Program& p, Expr* call, Builtin b);

// Implicit conversion of an expression to `to` (only abstract values convert); fails when the
// types differ otherwise.
void convert_expr(Program& p, Expr* e, TypeId to);
// Gives an abstract expression its default concrete type.
void concretize_expr(Program& p, Expr* e);
// The common type of two types for an operator or built-in, or 0 when there is none.
TypeId common_type(TypeTable& t, TypeId a, TypeId b);
TypeId common_scalar(TypeTable& t, TypeId a, TypeId b);

// Constant evaluation of the operators; operands already have their final types (a scalar
// operand of a vector operation is applied to every component).
Value eval_binary(TypeTable& t, BinOp op, const Value& a, const Value& b, TypeId result, SrcPos pos);
Value eval_unary(TypeTable& t, UnOp op, const Value& a, SrcPos pos);

// Fails unless the expression may be used as a value (not an atomic, a runtime-sized array...).
void require_value(Program& p, const Expr* e);

// Behaviour analysis (missing returns, loops) and WGSL's uniformity analysis of one function,
// whose callees are already analysed.
void analyze_function_flow(Program& p, Function* f);

}  // namespace platform_gpu::wgsl
