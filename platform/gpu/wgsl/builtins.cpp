// Typing and constant evaluation of WGSL's built-in functions.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "platform/gpu/wgsl/check.h"

namespace platform_gpu::wgsl {
namespace {

// One row of the name table below. It ties the spelling used in WGSL source to the enumerator that
// the rest of the checker switches on.
struct Entry {
  std::string_view name;
  Builtin b;
};

// The table is read in both directions: find_builtin goes from spelling to enumerator and
// builtin_name goes back for messages. An enumerator without a row here cannot be found by name,
// and prints as "?". Both lookups scan linearly and take the first match, so each spelling should
// appear once.
constexpr Entry kTable[] = {
    {"acos", Builtin::Acos}, {"acosh", Builtin::Acosh}, {"asin", Builtin::Asin},
    {"asinh", Builtin::Asinh}, {"atan", Builtin::Atan}, {"atanh", Builtin::Atanh},
    {"ceil", Builtin::Ceil}, {"cos", Builtin::Cos}, {"cosh", Builtin::Cosh},
    {"degrees", Builtin::Degrees}, {"exp", Builtin::Exp}, {"exp2", Builtin::Exp2},
    {"floor", Builtin::Floor}, {"fract", Builtin::Fract}, {"inverseSqrt", Builtin::InverseSqrt},
    {"log", Builtin::Log}, {"log2", Builtin::Log2}, {"quantizeToF16", Builtin::QuantizeToF16},
    {"radians", Builtin::Radians}, {"round", Builtin::Round}, {"saturate", Builtin::Saturate},
    {"sin", Builtin::Sin}, {"sinh", Builtin::Sinh}, {"sqrt", Builtin::Sqrt},
    {"tan", Builtin::Tan}, {"tanh", Builtin::Tanh}, {"trunc", Builtin::Trunc},
    {"abs", Builtin::Abs}, {"sign", Builtin::Sign}, {"atan2", Builtin::Atan2},
    {"pow", Builtin::Pow}, {"step", Builtin::Step}, {"min", Builtin::Min}, {"max", Builtin::Max},
    {"clamp", Builtin::Clamp}, {"smoothstep", Builtin::Smoothstep}, {"fma", Builtin::Fma},
    {"mix", Builtin::Mix}, {"dot", Builtin::Dot}, {"cross", Builtin::Cross},
    {"length", Builtin::Length}, {"normalize", Builtin::Normalize},
    {"distance", Builtin::Distance}, {"faceForward", Builtin::FaceForward},
    {"reflect", Builtin::Reflect}, {"refract", Builtin::Refract},
    {"determinant", Builtin::Determinant}, {"transpose", Builtin::Transpose},
    {"ldexp", Builtin::Ldexp}, {"countLeadingZeros", Builtin::CountLeadingZeros},
    {"countOneBits", Builtin::CountOneBits}, {"countTrailingZeros", Builtin::CountTrailingZeros},
    {"firstLeadingBit", Builtin::FirstLeadingBit},
    {"firstTrailingBit", Builtin::FirstTrailingBit}, {"reverseBits", Builtin::ReverseBits},
    {"extractBits", Builtin::ExtractBits}, {"insertBits", Builtin::InsertBits},
    {"all", Builtin::All}, {"any", Builtin::Any}, {"select", Builtin::Select},
    {"pack4x8snorm", Builtin::Pack4x8Snorm}, {"pack4x8unorm", Builtin::Pack4x8Unorm},
    {"pack2x16snorm", Builtin::Pack2x16Snorm}, {"pack2x16unorm", Builtin::Pack2x16Unorm},
    {"pack2x16float", Builtin::Pack2x16Float}, {"unpack4x8snorm", Builtin::Unpack4x8Snorm},
    {"unpack4x8unorm", Builtin::Unpack4x8Unorm}, {"unpack2x16snorm", Builtin::Unpack2x16Snorm},
    {"unpack2x16unorm", Builtin::Unpack2x16Unorm},
    {"unpack2x16float", Builtin::Unpack2x16Float}, {"arrayLength", Builtin::ArrayLength},
    {"atomicLoad", Builtin::AtomicLoad}, {"atomicStore", Builtin::AtomicStore},
    {"atomicAdd", Builtin::AtomicAdd}, {"atomicSub", Builtin::AtomicSub},
    {"atomicMax", Builtin::AtomicMax}, {"atomicMin", Builtin::AtomicMin},
    {"atomicAnd", Builtin::AtomicAnd}, {"atomicOr", Builtin::AtomicOr},
    {"atomicXor", Builtin::AtomicXor}, {"atomicExchange", Builtin::AtomicExchange},
    {"workgroupBarrier", Builtin::WorkgroupBarrier}, {"storageBarrier", Builtin::StorageBarrier},
    {"textureDimensions", Builtin::TextureDimensions}, {"textureLoad", Builtin::TextureLoad},
    {"textureSampleLevel", Builtin::TextureSampleLevel}, {"textureStore", Builtin::TextureStore},
    {"textureNumLevels", Builtin::TextureNumLevels}, {"bitcast", Builtin::Bitcast},
};

// WGSL built-ins this layer does not offer; naming them gives a clear refusal instead of an
// "unresolved function".
constexpr std::string_view kUnsupported[] = {
    "modf", "frexp", "atomicCompareExchangeWeak", "workgroupUniformLoad", "textureBarrier",
    "textureSample", "textureSampleBias", "textureSampleCompare", "textureSampleCompareLevel",
    "textureSampleGrad", "textureSampleBaseClampToEdge", "textureGather", "textureGatherCompare",
    "textureNumLayers", "textureNumSamples", "dpdx", "dpdxCoarse", "dpdxFine", "dpdy",
    "dpdyCoarse", "dpdyFine", "fwidth", "fwidthCoarse", "fwidthFine", "dot4U8Packed",
    "dot4I8Packed", "pack4xI8", "pack4xU8", "pack4xI8Clamp", "pack4xU8Clamp", "unpack4xI8",
    "unpack4xU8", "subgroupAdd", "subgroupBallot", "subgroupBroadcast", "subgroupElect",
    "subgroupShuffle", "quadBroadcast",
};

// Builds the type list for the "no overload" message from the types the arguments have at that
// moment. For two arguments of types i32 and u32 it gives "i32, u32", and for no arguments an
// empty string.
std::string arg_list(const TypeTable& t, const std::vector<Expr*>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += t.name(args[i]->type);
  }
  return out;
}

// Checks a single call. run() picks a typing method by function family; that method checks the
// argument count, finds a common type, converts the arguments in place and sets result_. run()
// then writes the type and id to the call node and, when every argument is constant, lets
// evaluate() compute the value. The order matters: evaluate() reads the argument values after
// conversion, so it can assume that component types already agree. Errors leave through fail or
// failf, so the steps after a check can rely on it.
class Call {
 public:
  Call(Program& p, Expr* call, Builtin b) : p_(p), T(p.types), call_(call), b_(b), args_(call->args) {}

  void run();

 private:
  // Marked noreturn so that callers can use it as a plain guard: code after `if (...)
  // no_overload();` may assume that the condition was false.
  [[noreturn]] void no_overload() const {
    failf(call_->pos, "no overload of '{}' takes ({})", builtin_name(b_), arg_list(T, args_));
  }
  // Has to run before any method indexes args_, because the typing methods read args_[0], args_[1]
  // and so on without a bounds check of their own.
  void arity(std::size_t n) const {
    if (args_.size() != n) {
      failf(call_->pos, "'{}' takes {} argument{}, not {}", builtin_name(b_), n, n == 1 ? "" : "s",
            args_.size());
    }
  }
  void arity(std::size_t lo, std::size_t hi) const {
    if (args_.size() < lo || args_.size() > hi) {
      failf(call_->pos, "'{}' takes {} to {} arguments, not {}", builtin_name(b_), lo, hi,
            args_.size());
    }
  }
  // An argument is constant when the checker has given it a value. With no arguments the answer is
  // true, which is why the barriers have to clear evaluable_ themselves.
  bool all_const() const {
    for (const Expr* a : args_) {
      if (!a->value) return false;
    }
    return true;
  }
  void no_templates() const {
    if (!call_->targs.empty()) failf(call_->pos, "'{}' takes no template arguments", builtin_name(b_));
  }
  bool is_vec_or_scalar(TypeId t) const { return T.is_scalar(t) || T.is_vector(t); }
  // True for a float scalar or a vector of floats, abstract floats included if the type table
  // counts them as float scalars. Matrices fail the first test, so component-wise functions refuse
  // them.
  bool float_shape(TypeId t) const {
    return is_vec_or_scalar(t) && T.is_float_scalar(T.scalar_of(t));
  }
  bool numeric_shape(TypeId t) const {
    return is_vec_or_scalar(t) && T.is_numeric_scalar(T.scalar_of(t));
  }
  bool int_shape(TypeId t) const {
    return is_vec_or_scalar(t) && T.is_integer_scalar(T.scalar_of(t));
  }
  // Turns an abstract integer, or a composite of them, into the abstract float form and leaves
  // other types alone. This is what lets `sqrt(4)` through while `sqrt(4i)` keeps its i32 type and
  // is then refused by float_shape.
  TypeId floatify(TypeId t) {
    if (T.kind(T.scalar_of(t)) == TypeKind::AbstractInt) return T.with_scalar(t, T.abstract_float());
    return t;
  }
  // The common type of all arguments (for f(T, T, ...)), concretised unless all are constant.
  TypeId unify_all(std::size_t first, std::size_t count) {
    // Folds the argument types pairwise from the left. With `max(1, 2u)` the abstract 1 gives way
    // to u32; with `max(1i, 2u)` there is no common type, common_type yields 0 and the call is
    // refused. count must be at least 1. The result may still be abstract; settle() decides about
    // that.
    TypeId t = args_[first]->type;
    for (std::size_t i = first + 1; i < first + count; ++i) {
      t = common_type(T, t, args_[i]->type);
      if (!t) no_overload();
    }
    return t;
  }
  // An abstract type may survive only while the whole call is constant, since a value computed at
  // run time needs a concrete type. `min(1, 2)` therefore stays an abstract integer and can still
  // adapt to its context, whereas an abstract operand next to a run-time one is made concrete.
  TypeId settle(TypeId t) {
    if (T.is_abstract(t) && !all_const()) t = T.concretize(t);
    return t;
  }
  void convert_all(TypeId t, std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i) convert_expr(p_, args_[i], t);
  }

  void component_wise_float(std::size_t n);
  void numeric_same(std::size_t n, bool allow_unsigned, bool float_only);
  void mix();
  void geometric();
  void integer_bits();
  void logical();
  void pack();
  void array_length();
  void atomic();
  void texture();
  void bitcast();

  void evaluate();
  Value eval_scalar_float(TypeId st, const std::vector<const Value*>& a);
  Value eval_scalar_int(TypeId st, const std::vector<const Value*>& a);

  // The references point into the program and the call node, so conversions made through args_ are
  // seen by the emitter too. The object itself is short-lived and keeps nothing after run().
  Program& p_;
  TypeTable& T;
  Expr* call_;
  Builtin b_;
  std::vector<Expr*>& args_;
  // Set by the typing method on its way out; 0 stands for no type yet.
  TypeId result_ = 0;
  // Cleared by families whose calls get a type but no constant value, even when all their
  // arguments are constants.
  bool evaluable_ = true;
};

// The caller must have typed the arguments beforehand, since every family starts from
// args_[i]->type.
void Call::run() {
  if (b_ != Builtin::Bitcast) no_templates();
  // arrayLength, the atomics and the texture functions take a pointer or a texture first, so the
  // blanket require_value is skipped for them. atomic() and texture() call it themselves on the
  // later arguments that need it.
  for (Expr* a : args_) {
    if (b_ == Builtin::ArrayLength || is_atomic_builtin(b_)) break;
    if (is_texture_builtin(b_)) break;
    require_value(p_, a);
  }
  switch (b_) {
    case Builtin::Acos: case Builtin::Acosh: case Builtin::Asin: case Builtin::Asinh:
    case Builtin::Atan: case Builtin::Atanh: case Builtin::Ceil: case Builtin::Cos:
    case Builtin::Cosh: case Builtin::Degrees: case Builtin::Exp: case Builtin::Exp2:
    case Builtin::Floor: case Builtin::Fract: case Builtin::InverseSqrt: case Builtin::Log:
    case Builtin::Log2: case Builtin::QuantizeToF16: case Builtin::Radians: case Builtin::Round:
    case Builtin::Saturate: case Builtin::Sin: case Builtin::Sinh: case Builtin::Sqrt:
    case Builtin::Tan: case Builtin::Tanh: case Builtin::Trunc:
      component_wise_float(1);
      // Set after the typing step: the call has a concrete float type, but evaluate() is not run
      // for it and its result is not a const-expression.
      if (b_ == Builtin::QuantizeToF16) evaluable_ = false;
      break;
    case Builtin::Atan2: case Builtin::Pow: case Builtin::Step:
      component_wise_float(2);
      break;
    case Builtin::Smoothstep: case Builtin::Fma:
      component_wise_float(3);
      break;
    case Builtin::Abs: numeric_same(1, true, false); break;
    case Builtin::Sign: numeric_same(1, false, false); break;
    case Builtin::Min: case Builtin::Max: numeric_same(2, true, false); break;
    case Builtin::Clamp: numeric_same(3, true, false); break;
    case Builtin::Mix: mix(); break;
    case Builtin::Dot: case Builtin::Cross: case Builtin::Length: case Builtin::Normalize:
    case Builtin::Distance: case Builtin::FaceForward: case Builtin::Reflect:
    case Builtin::Refract: case Builtin::Determinant: case Builtin::Transpose:
    case Builtin::Ldexp:
      geometric();
      break;
    case Builtin::CountLeadingZeros: case Builtin::CountOneBits:
    case Builtin::CountTrailingZeros: case Builtin::FirstLeadingBit:
    case Builtin::FirstTrailingBit: case Builtin::ReverseBits: case Builtin::ExtractBits:
    case Builtin::InsertBits:
      integer_bits();
      break;
    case Builtin::All: case Builtin::Any: case Builtin::Select: logical(); break;
    case Builtin::Pack4x8Snorm: case Builtin::Pack4x8Unorm: case Builtin::Pack2x16Snorm:
    case Builtin::Pack2x16Unorm: case Builtin::Pack2x16Float: case Builtin::Unpack4x8Snorm:
    case Builtin::Unpack4x8Unorm: case Builtin::Unpack2x16Snorm: case Builtin::Unpack2x16Unorm:
    case Builtin::Unpack2x16Float:
      pack();
      break;
    case Builtin::ArrayLength: array_length(); break;
    case Builtin::AtomicLoad: case Builtin::AtomicStore: case Builtin::AtomicAdd:
    case Builtin::AtomicSub: case Builtin::AtomicMax: case Builtin::AtomicMin:
    case Builtin::AtomicAnd: case Builtin::AtomicOr: case Builtin::AtomicXor:
    case Builtin::AtomicExchange:
      atomic();
      break;
    case Builtin::WorkgroupBarrier: case Builtin::StorageBarrier:
      arity(0);
      result_ = T.void_();
      evaluable_ = false;
      break;
    case Builtin::TextureDimensions: case Builtin::TextureLoad: case Builtin::TextureSampleLevel:
    case Builtin::TextureStore: case Builtin::TextureNumLevels:
      texture();
      break;
    case Builtin::Bitcast: bitcast(); break;
    case Builtin::Count_: break;
  }
  // The node gets its type and id before evaluation. A call that is not evaluated keeps a null
  // value, which is how all_const() of an enclosing call learns that this argument is not
  // constant.
  call_->type = result_;
  call_->builtin = static_cast<int>(b_);
  if (evaluable_ && all_const() && result_ != T.void_()) evaluate();
}

// Typing for f(T, ...) -> T where T is a float scalar or vector. For `pow(2, x)` with x an f32,
// the common type is f32, so the literal is converted to f32 and the result is f32.
void Call::component_wise_float(std::size_t n) {
  arity(n);
  TypeId t = floatify(unify_all(0, n));
  if (!float_shape(t)) no_overload();
  // Forced to concrete even for constants, unlike the other functions of this family, which may
  // return an abstract float.
  if (b_ == Builtin::QuantizeToF16) t = T.concretize(t);
  t = settle(t);
  convert_all(t, 0, n);
  result_ = t;
}

// Typing for functions that accept integers as well as floats and return the type of their
// arguments.
void Call::numeric_same(std::size_t n, bool allow_unsigned, bool float_only) {
  arity(n);
  TypeId t = unify_all(0, n);
  if (float_only) t = floatify(t);
  if (!numeric_shape(t)) no_overload();
  // Only a concrete u32 is turned away here. `sign(3u)` is refused, but `sign(3)` is accepted
  // because its argument is an abstract integer.
  if (!allow_unsigned && T.kind(T.scalar_of(t)) == TypeKind::U32) no_overload();
  t = settle(t);
  convert_all(t, 0, n);
  result_ = t;
}

void Call::mix() {
  arity(3);
  // mix(T, T, T) or mix(vecN<F>, vecN<F>, F)
  TypeId t = floatify(unify_all(0, 2));
  if (!float_shape(t)) no_overload();
  TypeId third = args_[2]->type;
  // A scalar blend factor next to vectors has its own overload. The factor's type takes part in
  // choosing the component type: with two vectors of abstract floats and a factor of type f32, s
  // is f32 and the vectors are rebuilt as vec of f32. The factor itself stays a scalar and is
  // spread over the components later, in evaluate().
  if (T.is_vector(t) && T.is_scalar(third)) {
    TypeId s = common_scalar(T, T.scalar_of(t), floatify(third));
    if (!s || !T.is_float_scalar(s)) no_overload();
    t = T.with_scalar(t, s);
    t = settle(t);
    convert_all(t, 0, 2);
    convert_expr(p_, args_[2], T.scalar_of(t));
  } else {
    t = common_type(T, t, floatify(third));
    if (!t) no_overload();
    t = settle(t);
    convert_all(t, 0, 3);
  }
  result_ = t;
}

// These functions mix shapes: some reduce a vector to a scalar, some need an exact size, some take
// a scalar beside vectors. Each case therefore does its own checks, in the same order of arity,
// shape, settle, convert, result.
void Call::geometric() {
  switch (b_) {
    case Builtin::Dot: {
      arity(2);
      TypeId t = unify_all(0, 2);
      // dot skips floatify because it is also defined for integer vectors; the result then has the
      // integer component type.
      if (!T.is_vector(t) || !T.is_numeric_scalar(T.scalar_of(t))) no_overload();
      t = settle(t);
      convert_all(t, 0, 2);
      result_ = T.scalar_of(t);
      return;
    }
    case Builtin::Cross: {
      arity(2);
      TypeId t = floatify(unify_all(0, 2));
      if (!T.is_vector(t) || T[t].n != 3 || !float_shape(t)) no_overload();
      t = settle(t);
      convert_all(t, 0, 2);
      result_ = t;
      return;
    }
    case Builtin::Length:
    case Builtin::Normalize: {
      arity(1);
      TypeId t = floatify(args_[0]->type);
      // length accepts a plain scalar, where it amounts to the absolute value, but normalize
      // insists on a vector.
      if (!float_shape(t) || (b_ == Builtin::Normalize && !T.is_vector(t))) no_overload();
      t = settle(t);
      convert_all(t, 0, 1);
      result_ = b_ == Builtin::Length ? T.scalar_of(t) : t;
      return;
    }
    case Builtin::Distance: {
      arity(2);
      TypeId t = floatify(unify_all(0, 2));
      if (!float_shape(t)) no_overload();
      t = settle(t);
      convert_all(t, 0, 2);
      result_ = T.scalar_of(t);
      return;
    }
    case Builtin::FaceForward:
    case Builtin::Reflect: {
      std::size_t n = b_ == Builtin::FaceForward ? 3 : 2;
      arity(n);
      TypeId t = floatify(unify_all(0, n));
      if (!T.is_vector(t) || !float_shape(t)) no_overload();
      t = settle(t);
      convert_all(t, 0, n);
      result_ = t;
      return;
    }
    case Builtin::Refract: {
      arity(3);
      TypeId t = floatify(unify_all(0, 2));
      if (!T.is_vector(t) || !float_shape(t)) no_overload();
      // The ratio in the third argument joins in choosing the component type, as the factor does
      // in mix(). A concrete f32 ratio therefore makes abstract vectors concrete.
      TypeId s = common_scalar(T, T.scalar_of(t), floatify(args_[2]->type));
      if (!s || !T.is_scalar(args_[2]->type)) no_overload();
      t = settle(T.with_scalar(t, s));
      convert_all(t, 0, 2);
      convert_expr(p_, args_[2], T.scalar_of(t));
      result_ = t;
      return;
    }
    case Builtin::Determinant:
    case Builtin::Transpose: {
      arity(1);
      TypeId t = floatify(args_[0]->type);
      if (!T.is_matrix(t)) no_overload();
      // In a matrix type n is the number of columns and rows the number of rows, and only square
      // matrices have a determinant.
      if (b_ == Builtin::Determinant && T[t].n != T[t].rows) no_overload();
      t = settle(t);
      convert_all(t, 0, 1);
      // Transposing swaps the two sizes: a matrix of 2 columns by 3 rows gives one of 3 columns by
      // 2 rows. The component type is unchanged.
      result_ = b_ == Builtin::Determinant ? T.scalar_of(t) : T.mat(T[t].rows, T[t].n, T[t].elem);
      return;
    }
    case Builtin::Ldexp: {
      arity(2);
      TypeId t = floatify(args_[0]->type);
      TypeId e = args_[1]->type;
      // The exponent must match the first argument in shape, scalar with scalar or vectors of
      // equal width, and be signed or abstract. The two types are never unified, since one is a
      // float and the other an integer.
      if (!float_shape(t) || !int_shape(e) || T.width(t) != T.width(e) ||
          T.is_vector(t) != T.is_vector(e) || T.kind(T.scalar_of(e)) == TypeKind::U32) {
        no_overload();
      }
      // The two types are settled together. Both become concrete if anything is known only at run
      // time; in a constant call an abstract exponent becomes concrete when the float is already
      // concrete, so `ldexp(1.0f, 2)` has no abstract operand left.
      if (!all_const()) {
        t = T.concretize(t);
        e = T.concretize(e);
      } else if (!T.is_abstract(t)) {
        e = T.concretize(e);
      }
      convert_expr(p_, args_[0], t);
      convert_expr(p_, args_[1], e);
      result_ = t;
      return;
    }
    default: break;
  }
}

void Call::integer_bits() {
  std::size_t n = b_ == Builtin::ExtractBits ? 3 : b_ == Builtin::InsertBits ? 4 : 1;
  arity(n);
  // insertBits has two operands of the value type, the base and the new bits; the others have one.
  // What follows them is an offset and a count.
  std::size_t same = b_ == Builtin::InsertBits ? 2 : 1;
  TypeId t = unify_all(0, same);
  if (!int_shape(t)) no_overload();
  // Made concrete even when everything is constant, because counting or reversing bits depends on
  // a fixed width. The evaluator works on 32 bits: countOneBits(-1) is 32.
  t = T.concretize(t);
  convert_all(t, 0, same);
  for (std::size_t i = same; i < n; ++i) {
    // Offset and count must be u32 or an abstract integer that converts to it; an i32 is refused
    // rather than converted.
    if (!T.is_integer_scalar(args_[i]->type) || T.kind(args_[i]->type) == TypeKind::I32) no_overload();
    convert_expr(p_, args_[i], T.u32());
  }
  result_ = t;
}

void Call::logical() {
  if (b_ == Builtin::Select) {
    arity(3);
    // Only the two alternatives are unified. The condition is a bool or a vector of bools and is
    // checked separately.
    TypeId t = unify_all(0, 2);
    TypeId c = args_[2]->type;
    if (!is_vec_or_scalar(t) || T.kind(T.scalar_of(c)) != TypeKind::Bool || T.is_matrix(c)) {
      no_overload();
    }
    // A scalar condition may choose between whole vectors, but a vector condition picks component
    // by component, so its width must equal that of the alternatives.
    if (T.is_vector(c) && (!T.is_vector(t) || T.width(c) != T.width(t))) no_overload();
    t = settle(t);
    convert_all(t, 0, 2);
    result_ = t;
    return;
  }
  arity(1);
  TypeId t = args_[0]->type;
  if (!is_vec_or_scalar(t) || T.kind(T.scalar_of(t)) != TypeKind::Bool) no_overload();
  result_ = T.bool_();
}

void Call::pack() {
  arity(1);
  // Calls of this family are typed only; constant arguments do not lead to a constant result.
  evaluable_ = false;
  switch (b_) {
    case Builtin::Pack4x8Snorm:
    case Builtin::Pack4x8Unorm:
    case Builtin::Pack2x16Snorm:
    case Builtin::Pack2x16Unorm:
    case Builtin::Pack2x16Float: {
      // The width follows from the packed layout: four 8-bit fields or two 16-bit fields fill the
      // u32.
      std::uint32_t w = (b_ == Builtin::Pack4x8Snorm || b_ == Builtin::Pack4x8Unorm) ? 4 : 2;
      TypeId want = T.vec(w, T.f32());
      TypeId t = floatify(args_[0]->type);
      if (!T.is_vector(t) || T.width(t) != w || !float_shape(t)) no_overload();
      convert_expr(p_, args_[0], want);
      result_ = T.u32();
      return;
    }
    // The unpacking direction. Comparing the kind of the type itself, not of its scalar, also
    // shuts out vectors.
    default: {
      std::uint32_t w = (b_ == Builtin::Unpack4x8Snorm || b_ == Builtin::Unpack4x8Unorm) ? 4 : 2;
      TypeId t = args_[0]->type;
      if (T.kind(t) != TypeKind::U32 && T.kind(t) != TypeKind::AbstractInt) no_overload();
      convert_expr(p_, args_[0], T.u32());
      result_ = T.vec(w, T.f32());
      return;
    }
  }
}

void Call::array_length() {
  arity(1);
  evaluable_ = false;
  const Expr* a = args_[0];
  // An element count of 0 in an array type marks it as runtime-sized, so arrays with a fixed size
  // are rejected here. Their length is known from the type.
  const Type& t = T[a->type];
  if (t.kind != TypeKind::Pointer || t.space != AddressSpace::Storage ||
      T.kind(t.elem) != TypeKind::Array || T[t.elem].n != 0) {
    failf(a->pos, "'arrayLength' takes a pointer to a runtime-sized array in storage, not '{}'",
          T.name(a->type));
  }
  result_ = T.u32();
}

void Call::atomic() {
  evaluable_ = false;
  // atomicLoad takes the pointer alone; the other functions handled here take a pointer and one
  // operand.
  std::size_t n = b_ == Builtin::AtomicLoad ? 1 : 2;
  arity(n);
  const Expr* a = args_[0];
  const Type& pt = T[a->type];
  if (pt.kind != TypeKind::Pointer || T.kind(pt.elem) != TypeKind::Atomic) {
    failf(a->pos, "'{}' takes a pointer to an atomic as its first argument, not '{}'",
          builtin_name(b_), T.name(a->type));
  }
  if (pt.space != AddressSpace::Storage && pt.space != AddressSpace::Workgroup) {
    failf(a->pos, "atomics must be in the 'storage' or 'workgroup' address space");
  }
  if (pt.access != Access::ReadWrite) {
    failf(a->pos, "atomics must be in a read_write variable");
  }
  // Two steps down: the pointer leads to the atomic type, and that leads to the integer inside.
  // The operand is converted to this integer, which is also the result type except for
  // atomicStore, which returns nothing.
  TypeId scalar = T[pt.elem].elem;
  if (n == 2) {
    require_value(p_, args_[1]);
    convert_expr(p_, args_[1], scalar);
  }
  result_ = b_ == Builtin::AtomicStore ? T.void_() : scalar;
}

void Call::texture() {
  evaluable_ = false;
  // Tested before the arity checks of the cases because the next line reads args_[0].
  if (args_.empty()) failf(call_->pos, "'{}' takes a texture as its first argument", builtin_name(b_));
  TypeId tex = args_[0]->type;
  TypeKind tk = T.kind(tex);
  for (std::size_t i = 1; i < args_.size(); ++i) {
    // A sampler is a handle and not a loadable value, so it is left out.
    if (T.kind(args_[i]->type) != TypeKind::Sampler) require_value(p_, args_[i]);
  }
  // Both i32 and u32 are valid here and are kept as written; only an abstract integer has to be
  // given a type, and i32 is the choice. coord_arg applies the same policy to two-component
  // coordinates.
  auto int_arg = [&](std::size_t i) {
    TypeId t = args_[i]->type;
    if (!T.is_integer_scalar(t)) no_overload();
    if (T.kind(t) == TypeKind::AbstractInt) convert_expr(p_, args_[i], T.i32());
  };
  auto coord_arg = [&](std::size_t i) {
    TypeId t = args_[i]->type;
    if (!T.is_vector(t) || T.width(t) != 2 || !T.is_integer_scalar(T.scalar_of(t))) no_overload();
    if (T.is_abstract(t)) convert_expr(p_, args_[i], T.vec(2, T.i32()));
  };
  switch (b_) {
    case Builtin::TextureDimensions:
      arity(1, 2);
      if (tk != TypeKind::Texture2D && tk != TypeKind::StorageTexture2D) no_overload();
      if (args_.size() == 2) {
        // A mip level can be asked for only with a sampled texture, so the second argument is
        // refused for a storage texture.
        if (tk != TypeKind::Texture2D) no_overload();
        int_arg(1);
      }
      result_ = T.vec(2, T.u32());
      return;
    case Builtin::TextureNumLevels:
      arity(1);
      if (tk != TypeKind::Texture2D) no_overload();
      result_ = T.u32();
      return;
    case Builtin::TextureLoad:
      // Comes before the arity check so that a call with a storage texture gets this explanation
      // instead of a complaint about the number of arguments.
      if (tk == TypeKind::StorageTexture2D) {
        fail(call_->pos, "'textureLoad' of a write-only storage texture is not allowed");
      }
      arity(3);
      if (tk != TypeKind::Texture2D) no_overload();
      coord_arg(1);
      int_arg(2);
      result_ = T.vec(4, T.f32());
      return;
    case Builtin::TextureSampleLevel: {
      arity(4, 5);
      if (tk != TypeKind::Texture2D || T.kind(args_[1]->type) != TypeKind::Sampler) no_overload();
      TypeId c = floatify(args_[2]->type);
      if (!T.is_vector(c) || T.width(c) != 2 || !float_shape(c)) no_overload();
      convert_expr(p_, args_[2], T.vec(2, T.f32()));
      if (!T.is_scalar(args_[3]->type)) no_overload();
      TypeId lt = floatify(args_[3]->type);
      if (!T.is_float_scalar(lt)) no_overload();
      convert_expr(p_, args_[3], T.f32());
      if (args_.size() == 5) {
        TypeId o = args_[4]->type;
        if (!T.is_vector(o) || T.width(o) != 2 || !T.is_integer_scalar(T.scalar_of(o)) ||
            T.kind(T.scalar_of(o)) == TypeKind::U32) {
          no_overload();
        }
        // The conversion to i32 components comes first, so the loop below can read each component
        // through its integer field. Both bounds are inclusive: vec2(-8, 7) passes and vec2(0, 8)
        // fails.
        convert_expr(p_, args_[4], T.vec(2, T.i32()));
        if (!args_[4]->value) fail(args_[4]->pos, "the texel offset must be a const-expression");
        for (const Value& v : args_[4]->value->elems) {
          if (v.i < -8 || v.i > 7) fail(args_[4]->pos, "texel offset components must lie in -8..7");
        }
      }
      result_ = T.vec(4, T.f32());
      return;
    }
    case Builtin::TextureStore: {
      arity(3);
      if (tk != TypeKind::StorageTexture2D) no_overload();
      coord_arg(1);
      TypeId v = floatify(args_[2]->type);
      if (!T.is_vector(v) || T.width(v) != 4 || !float_shape(v)) no_overload();
      convert_expr(p_, args_[2], T.vec(4, T.f32()));
      result_ = T.void_();
      return;
    }
    default: break;
  }
}

// Reinterprets bits without changing them. The component types allowed are 32 bits wide once
// concrete, so equal width and equal shape are enough for source and target to match in size.
void Call::bitcast() {
  if (call_->targs.size() != 1) fail(call_->pos, "'bitcast' takes one template argument, the result type");
  arity(1);
  // The target comes from the template list, and must already be stored in ctor when run() starts.
  TypeId to = call_->ctor;  // resolved by the checker
  TypeId from = args_[0]->type;
  auto ok32 = [&](TypeId t) {
    TypeKind k = T.kind(T.scalar_of(t));
    return is_vec_or_scalar(t) &&
           (k == TypeKind::I32 || k == TypeKind::U32 || k == TypeKind::F32 ||
            k == TypeKind::AbstractInt || k == TypeKind::AbstractFloat);
  };
  if (!ok32(to) || T.is_abstract(to)) {
    failf(call_->pos, "cannot bitcast to '{}'", T.name(to));
  }
  if (!ok32(from) || T.width(from) != T.width(to) || T.is_vector(from) != T.is_vector(to)) {
    failf(call_->pos, "cannot bitcast '{}' to '{}'", T.name(from), T.name(to));
  }
  if (T.is_abstract(from)) {
    TypeId c = T.concretize(from);
    // An abstract integer that only fits u32 bitcasts as a u32.
    if (T.kind(T.scalar_of(from)) == TypeKind::AbstractInt && args_[0]->value) {
      bool fits_i32 = true;
      std::vector<const Value*> comps;
      // A scalar value has no elems and stands for itself; a vector contributes each component.
      if (args_[0]->value->elems.empty()) comps.push_back(args_[0]->value);
      for (const Value& v : args_[0]->value->elems) comps.push_back(&v);
      for (const Value* v : comps) {
        // 2147483647 still fits i32, while `bitcast<f32>(3000000000)` does not and goes through
        // u32. One such component is enough to switch the whole vector, since a vector has a
        // single component type.
        if (v->i > std::numeric_limits<std::int32_t>::max()) fits_i32 = false;
      }
      if (!fits_i32) c = T.with_scalar(from, T.u32());
    }
    convert_expr(p_, args_[0], c);
  }
  result_ = to;
}

// ---- constant evaluation ----


Value Call::eval_scalar_float(TypeId st, const std::vector<const Value*>& a) {
  // The first operand is read eagerly, the others through lambdas, so that a function of one
  // argument never touches a[1] or a[2]. All arithmetic is done in double.
  double x = a.empty() ? 0 : a[0]->f;
  double r = 0;
  auto y = [&] { return a[1]->f; };
  auto z = [&] { return a[2]->f; };
  switch (b_) {
    case Builtin::Acos: r = std::acos(x); break;
    case Builtin::Acosh: r = std::acosh(x); break;
    case Builtin::Asin: r = std::asin(x); break;
    case Builtin::Asinh: r = std::asinh(x); break;
    case Builtin::Atan: r = std::atan(x); break;
    case Builtin::Atanh: r = std::atanh(x); break;
    case Builtin::Ceil: r = std::ceil(x); break;
    case Builtin::Cos: r = std::cos(x); break;
    case Builtin::Cosh: r = std::cosh(x); break;
    case Builtin::Degrees: r = x * 57.295779513082322865; break;
    case Builtin::Exp: r = std::exp(x); break;
    case Builtin::Exp2: r = std::exp2(x); break;
    case Builtin::Floor: r = std::floor(x); break;
    // The floor form keeps the result non-negative for negative input: fract(-0.25) is -0.25 -
    // (-1) = 0.75.
    case Builtin::Fract: r = x - std::floor(x); break;
    case Builtin::InverseSqrt: r = 1.0 / std::sqrt(x); break;
    case Builtin::Log: r = std::log(x); break;
    case Builtin::Log2: r = std::log2(x); break;
    case Builtin::Radians: r = x * 0.017453292519943295769; break;
    // Under the default rounding mode nearbyint sends ties to the even neighbour, so 2.5 gives 2
    // and 3.5 gives 4. std::round would give 3 for the first.
    case Builtin::Round: r = std::nearbyint(x); break;
    case Builtin::Saturate: r = std::min(std::max(x, 0.0), 1.0); break;
    case Builtin::Sin: r = std::sin(x); break;
    case Builtin::Sinh: r = std::sinh(x); break;
    case Builtin::Sqrt: r = std::sqrt(x); break;
    case Builtin::Tan: r = std::tan(x); break;
    case Builtin::Tanh: r = std::tanh(x); break;
    case Builtin::Trunc: r = std::trunc(x); break;
    case Builtin::Abs: r = std::fabs(x); break;
    case Builtin::Sign: r = x > 0 ? 1.0 : x < 0 ? -1.0 : 0.0; break;
    case Builtin::Atan2: r = std::atan2(x, y()); break;
    case Builtin::Pow: r = std::pow(x, y()); break;
    // The edge comes first: x holds the edge and y() the tested value, so step(2.0, 2.0) is 1.
    case Builtin::Step: r = y() >= x ? 1.0 : 0.0; break;
    case Builtin::Min: r = y() < x ? y() : x; break;
    case Builtin::Max: r = y() > x ? y() : x; break;
    case Builtin::Clamp: r = std::min(std::max(x, y()), z()); break;
    case Builtin::Smoothstep: {
      // The arguments are low edge, high edge, value. For smoothstep(0, 4, 1) t is 0.25 and the
      // result is 0.0625 * 2.5 = 0.15625.
      double t = std::min(std::max((z() - x) / (y() - x), 0.0), 1.0);
      r = t * t * (3.0 - 2.0 * t);
      break;
    }
    case Builtin::Fma: r = std::fma(x, y(), z()); break;
    case Builtin::Mix: r = x * (1.0 - z()) + y() * z(); break;
    default: fail(call_->pos, "cannot evaluate this call at shader creation");
  }
  // An f32 result is rounded to float precision before the finite check. exp(100.0f) is about
  // 2.7e43, finite as a double but beyond the range of f32, so it is refused; as an abstract float
  // the same call is accepted.
  if (T.kind(st) == TypeKind::F32) r = static_cast<double>(static_cast<float>(r));
  Value v = scalar_value(st, r, 0, false);
  if (!std::isfinite(r)) {
    failf(call_->pos, "'{}' of these constants is not a finite value", builtin_name(b_));
  }
  return v;
}

// Integer values of all kinds travel in a signed 64-bit field: i32 sign-extended, u32 as 0 to
// 4294967295. That is why min, max and clamp can compare directly for either signedness, and why
// results of bit operations must pass through wrap to restore this form.
Value Call::eval_scalar_int(TypeId st, const std::vector<const Value*>& a) {
  TypeKind k = T.kind(st);
  std::int64_t x = a.empty() ? 0 : a[0]->i;
  auto wrap = [&](std::int64_t r) -> std::int64_t {
    if (k == TypeKind::I32) return static_cast<std::int32_t>(static_cast<std::uint32_t>(r));
    if (k == TypeKind::U32) return static_cast<std::uint32_t>(r);
    return r;
  };
  auto u = static_cast<std::uint32_t>(x);
  std::int64_t r = 0;
  switch (b_) {
    case Builtin::Abs:
      // The smallest 64-bit value has no positive counterpart, so negating it would overflow. For
      // i32 the negation is done in 64 bits and wrapped: abs(-2147483648) comes back as
      // -2147483648.
      if (k == TypeKind::AbstractInt && x == std::numeric_limits<std::int64_t>::min()) {
        fail(call_->pos, "'abs' of this constant overflows");
      }
      r = k == TypeKind::U32 ? x : wrap(x < 0 ? -x : x);
      break;
    case Builtin::Sign: r = x > 0 ? 1 : x < 0 ? -1 : 0; break;
    case Builtin::Min: r = std::min(x, a[1]->i); break;
    case Builtin::Max: r = std::max(x, a[1]->i); break;
    case Builtin::Clamp: r = std::min(std::max(x, a[1]->i), a[2]->i); break;
    case Builtin::CountLeadingZeros: r = std::countl_zero(u); break;
    case Builtin::CountOneBits: r = std::popcount(u); break;
    case Builtin::CountTrailingZeros: r = std::countr_zero(u); break;
    case Builtin::FirstLeadingBit: {
      // For a negative i32 the wanted bit is the highest one that differs from the sign bit, found
      // by inverting first. 8 gives 3; -8 inverts to 7 and gives 2. With 0 or -1 no such bit
      // exists and the result is -1, which wrap turns into 4294967295 for u32.
      std::uint32_t w = (k == TypeKind::I32 && x < 0) ? ~u : u;
      r = w == 0 ? -1 : 31 - std::countl_zero(w);
      r = wrap(r);
      break;
    }
    case Builtin::FirstTrailingBit: r = wrap(u == 0 ? -1 : std::countr_zero(u)); break;
    case Builtin::ReverseBits: {
      std::uint32_t out = 0;
      // Bit i moves to position 31 - i, so 1 becomes 0x80000000. wrap then reads that as
      // -2147483648 for i32 and as 2147483648 for u32.
      for (int i = 0; i < 32; ++i) out |= ((u >> i) & 1u) << (31 - i);
      r = wrap(out);
      break;
    }
    case Builtin::ExtractBits: {
      // Offset and count are clamped so that the field ends at bit 31 at most: offset 28 with
      // count 10 becomes count 4.
      std::uint32_t o = static_cast<std::uint32_t>(std::min<std::int64_t>(a[1]->i, 32));
      std::uint32_t c = static_cast<std::uint32_t>(std::min<std::int64_t>(a[2]->i, 32 - o));
      // Leaves early because the code below shifts by o and by c - 1; with at least one bit to
      // take, o is at most 31 and both shifts are valid.
      if (c == 0) {
        r = 0;
        break;
      }
      // A count of 32 implies offset 0, so the whole word is taken; it needs its own branch
      // because shifting a 32-bit value by 32 is undefined.
      std::uint32_t bits = c == 32 ? u : (u >> o) & ((1u << c) - 1u);
      // Sign extension for i32. Taking 4 bits at offset 4 from 0xF0 gives 0xF with its top bit
      // set, so the upper bits are filled and the result is -1; for u32 it stays 15.
      if (k == TypeKind::I32 && c < 32 && ((bits >> (c - 1)) & 1u)) bits |= ~((1u << c) - 1u);
      r = wrap(bits);
      break;
    }
    case Builtin::InsertBits: {
      std::uint32_t o = static_cast<std::uint32_t>(std::min<std::int64_t>(a[2]->i, 32));
      std::uint32_t c = static_cast<std::uint32_t>(std::min<std::int64_t>(a[3]->i, 32 - o));
      std::uint32_t mask = c == 32 ? 0xFFFFFFFFu : (((1u << c) - 1u) << o);
      auto nb = static_cast<std::uint32_t>(a[1]->i);
      std::uint32_t shifted = o >= 32 ? 0u : (nb << o);
      // Keeps the base outside the mask and takes the new bits inside it. Inserting 5 into 0 at
      // offset 4 with count 3 gives mask 0x70, shifted bits 0x50 and the result 80.
      r = wrap((u & ~mask) | (shifted & mask));
      break;
    }
    default: fail(call_->pos, "cannot evaluate this call at shader creation");
  }
  return scalar_value(st, 0, r, false);
}

// Runs only when all arguments have values. Functions that work on each component alone share the
// default case; those that combine components or change shape have their own.
void Call::evaluate() {
  std::vector<const Value*> vals;
  for (const Expr* a : args_) vals.push_back(a->value);
  Value out;
  TypeId rt = result_;
  // Lets a scalar stand in for every component of a vector, as the blend factor of mix does.
  auto component = [](const Value* v, std::size_t k) -> const Value* {
    return v->elems.empty() ? v : &v->elems[k];
  };
  auto dot = [&](const Value& x, const Value& y, TypeId st) {
    if (T.is_float_scalar(st)) {
      double s = 0;
      for (std::size_t k = 0; k < x.elems.size(); ++k) s += x.elems[k].f * y.elems[k].f;
      // The sum is built in double and rounded to f32 once at the end, not after each term.
      if (T.kind(st) == TypeKind::F32) s = static_cast<float>(s);
      return scalar_value(st, s, 0, false);
    }
    std::int64_t s = 0;
    for (std::size_t k = 0; k < x.elems.size(); ++k) s += x.elems[k].i * y.elems[k].i;
    if (T.kind(st) == TypeKind::I32) s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s));
    if (T.kind(st) == TypeKind::U32) s = static_cast<std::uint32_t>(s);
    return scalar_value(st, 0, s, false);
  };
  switch (b_) {
    case Builtin::All:
    case Builtin::Any: {
      // Starts from the neutral element, true for all and false for any, so that the loop can fold
      // the components into it.
      bool r = b_ == Builtin::All;
      if (vals[0]->elems.empty()) {
        r = vals[0]->b;
      } else {
        for (const Value& c : vals[0]->elems) r = b_ == Builtin::All ? (r && c.b) : (r || c.b);
      }
      out = scalar_value(T.bool_(), 0, 0, r);
      break;
    }
    case Builtin::Select: {
      const Value& c = *vals[2];
      if (c.elems.empty()) {
        // The order is false value, true value, condition, so a true condition takes vals[1]. A
        // scalar condition copies the whole value, scalar or vector.
        out = c.b ? *vals[1] : *vals[0];
      } else {
        out.type = rt;
        for (std::size_t k = 0; k < c.elems.size(); ++k) {
          out.elems.push_back(c.elems[k].b ? vals[1]->elems[k] : vals[0]->elems[k]);
        }
      }
      break;
    }
    case Builtin::Dot: out = dot(*vals[0], *vals[1], rt); break;
    case Builtin::Length:
    case Builtin::Distance: {
      // distance is evaluated as the length of the difference, worked out on a copy since argument
      // values are const. A scalar takes the branch without elems: length(-3.0) is sqrt(9) = 3.
      Value d = *vals[0];
      if (b_ == Builtin::Distance) {
        if (d.elems.empty()) d.f -= vals[1]->f;
        for (std::size_t k = 0; k < d.elems.size(); ++k) d.elems[k].f -= vals[1]->elems[k].f;
      }
      double s = 0;
      if (d.elems.empty()) s = d.f * d.f;
      for (const Value& c : d.elems) s += c.f * c.f;
      s = std::sqrt(s);
      if (T.kind(rt) == TypeKind::F32) s = static_cast<float>(s);
      out = scalar_value(rt, s, 0, false);
      break;
    }
    case Builtin::Normalize: {
      double s = 0;
      for (const Value& c : vals[0]->elems) s += c.f * c.f;
      s = std::sqrt(s);
      out = *vals[0];
      for (Value& c : out.elems) {
        c.f = c.f / s;
        if (T.kind(c.type) == TypeKind::F32) c.f = static_cast<float>(c.f);
      }
      break;
    }
    case Builtin::Cross: {
      const auto& x = vals[0]->elems;
      const auto& y = vals[1]->elems;
      out = *vals[0];
      double r[3] = {x[1].f * y[2].f - x[2].f * y[1].f, x[2].f * y[0].f - x[0].f * y[2].f,
                     x[0].f * y[1].f - x[1].f * y[0].f};
      for (int k = 0; k < 3; ++k) {
        out.elems[k].f = T.kind(out.elems[k].type) == TypeKind::F32 ? static_cast<float>(r[k]) : r[k];
      }
      break;
    }
    case Builtin::FaceForward: {
      Value d = dot(*vals[1], *vals[2], T.scalar_of(rt));
      out = *vals[0];
      // The first vector is kept when the dot product of the other two is negative and is flipped
      // otherwise, including when the product is exactly 0.
      if (!(d.f < 0)) {
        for (Value& c : out.elems) c.f = -c.f;
      }
      break;
    }
    case Builtin::Reflect: {
      Value d = dot(*vals[1], *vals[0], T.scalar_of(rt));
      out = *vals[0];
      for (std::size_t k = 0; k < out.elems.size(); ++k) {
        // Computes e1 - 2 * dot(e2, e1) * e2. For e1 = (1, -1) and e2 = (0, 1) the dot product is
        // -1 and the result is (1, 1).
        double r = vals[0]->elems[k].f - 2.0 * d.f * vals[1]->elems[k].f;
        out.elems[k].f = T.kind(out.elems[k].type) == TypeKind::F32 ? static_cast<float>(r) : r;
      }
      break;
    }
    case Builtin::Transpose: {
      out.type = rt;
      const Type& mt = T[rt];
      TypeId col = T.vec(mt.rows, mt.elem);
      // mt is the result type, so c counts result columns. Column c collects component c from each
      // source column, which is why the inner index selects the source column.
      for (std::uint32_t c = 0; c < mt.n; ++c) {
        Value cv;
        cv.type = col;
        for (std::uint32_t r = 0; r < mt.rows; ++r) cv.elems.push_back(vals[0]->elems[r].elems[c]);
        out.elems.push_back(cv);
      }
      break;
    }
    case Builtin::Determinant: {
      const auto& m = vals[0]->elems;
      // Values of matrices are stored as a list of columns, hence column first and row second. For
      // columns (1, 2) and (3, 4) the determinant is 1 * 4 - 3 * 2 = -2.
      auto at = [&](int c, int r) { return m[c].elems[r].f; };
      std::size_t n = m.size();
      double d = 0;
      if (n == 2) {
        d = at(0, 0) * at(1, 1) - at(1, 0) * at(0, 1);
      } else if (n == 3) {
        d = at(0, 0) * (at(1, 1) * at(2, 2) - at(2, 1) * at(1, 2)) -
            at(1, 0) * (at(0, 1) * at(2, 2) - at(2, 1) * at(0, 2)) +
            at(2, 0) * (at(0, 1) * at(1, 2) - at(1, 1) * at(0, 2));
      } else {
        // Laplace expansion along the first column.
        for (int i = 0; i < 4; ++i) {
          // Holds what remains without column 0 and row i, again column first. rr advances only
          // for the rows kept, which closes the gap left by row i.
          double minor[3][3];
          for (int c = 1; c < 4; ++c) {
            int rr = 0;
            for (int r = 0; r < 4; ++r) {
              if (r == i) continue;
              minor[c - 1][rr++] = at(c, r);
            }
          }
          double md = minor[0][0] * (minor[1][1] * minor[2][2] - minor[2][1] * minor[1][2]) -
                      minor[1][0] * (minor[0][1] * minor[2][2] - minor[2][1] * minor[0][2]) +
                      minor[2][0] * (minor[0][1] * minor[1][2] - minor[1][1] * minor[0][2]);
          d += ((i % 2) ? -1.0 : 1.0) * at(0, i) * md;
        }
      }
      if (T.kind(rt) == TypeKind::F32) d = static_cast<float>(d);
      out = scalar_value(rt, d, 0, false);
      break;
    }
    case Builtin::Refract: {
      TypeId st = T.scalar_of(rt);
      Value d = dot(*vals[1], *vals[0], st);
      double eta = vals[2]->f;
      // A negative k means that there is no refracted ray, and the result is then the zero vector.
      // The same test keeps a negative number out of the square root below.
      double k = 1.0 - eta * eta * (1.0 - d.f * d.f);
      out = *vals[0];
      for (std::size_t i = 0; i < out.elems.size(); ++i) {
        double r = k < 0 ? 0.0
                         : eta * vals[0]->elems[i].f - (eta * d.f + std::sqrt(k)) * vals[1]->elems[i].f;
        out.elems[i].f = T.kind(st) == TypeKind::F32 ? static_cast<float>(r) : r;
      }
      break;
    }
    case Builtin::Ldexp: {
      auto one = [&](const Value* x, const Value* e) {
        // The exponent is clamped so that the cast to int cannot overflow. The limit does not
        // change results: a shift by 4000 already takes any nonzero finite double beyond its range
        // or down to zero.
        double r = std::ldexp(x->f, static_cast<int>(std::clamp<std::int64_t>(e->i, -4000, 4000)));
        if (T.kind(x->type) == TypeKind::F32) r = static_cast<float>(r);
        return scalar_value(x->type, r, 0, false);
      };
      if (vals[0]->elems.empty()) {
        out = one(vals[0], vals[1]);
      } else {
        out.type = rt;
        for (std::size_t k = 0; k < vals[0]->elems.size(); ++k) {
          out.elems.push_back(one(&vals[0]->elems[k], &vals[1]->elems[k]));
        }
      }
      break;
    }
    case Builtin::Bitcast: out = bitcast_value(T, *vals[0], rt, call_->pos); break;
    default: {
      // Component-wise functions over scalars and vectors (mix's third argument may be a scalar).
      TypeId st = T.scalar_of(rt);
      // n is 0 for a scalar result, and then the arguments are passed on whole. For vectors the
      // scalar evaluator is called once per component, so mix((0, 10), (10, 20), 0.5) gives (5,
      // 15).
      std::size_t n = T.is_vector(rt) ? T[rt].n : 0;
      auto apply = [&](std::size_t k) {
        std::vector<const Value*> comps;
        for (const Value* v : vals) comps.push_back(n ? component(v, k) : v);
        if (T.is_float_scalar(st)) return eval_scalar_float(st, comps);
        return eval_scalar_int(st, comps);
      };
      if (n == 0) {
        out = apply(0);
      } else {
        out.type = rt;
        for (std::size_t k = 0; k < n; ++k) out.elems.push_back(apply(k));
      }
      break;
    }
  }
  // Several cases start from a copy of an argument or leave the type unset, so it is fixed here
  // once. The value is then checked against its type and handed to the program, and the node keeps
  // only a pointer to it.
  out.type = rt;
  check_representable(T, out, call_->pos);
  call_->value = p_.keep(std::move(out), call_->pos);
}

}  // namespace

// There are three outcomes: an enumerator for a supported name, an error at pos for a known but
// unsupported one, and nullopt for a name that is no built-in here, which leaves the decision to
// the caller.
std::optional<Builtin> find_builtin(std::string_view name, SrcPos pos) {
  for (const Entry& e : kTable) {
    if (e.name == name) return e.b;
  }
  for (std::string_view u : kUnsupported) {
    if (u == name) failf(pos, "built-in function '{}' is not supported", name);
  }
  return std::nullopt;
}

std::string_view builtin_name(Builtin b) {
  for (const Entry& e : kTable) {
    if (e.b == b) return e.name;
  }
  return "?";
}

// A range test on the enumerators, as in is_texture_builtin below. Both depend on the order of the
// enum: a new atomic has to be declared between these two ends, and nothing else may be.
bool is_atomic_builtin(Builtin b) {
  return b >= Builtin::AtomicLoad && b <= Builtin::AtomicExchange;
}

bool is_texture_builtin(Builtin b) {
  return b >= Builtin::TextureDimensions && b <= Builtin::TextureNumLevels;
}

// Tells whether dropping the result of a call is an error. atomicLoad must be tested first because
// it is itself an atomic; the remaining atomics have a side effect and may stand alone as
// statements.
bool builtin_must_use(Builtin b) {
  if (b == Builtin::AtomicLoad) return true;
  if (is_atomic_builtin(b)) return false;
  return b != Builtin::WorkgroupBarrier && b != Builtin::StorageBarrier &&
         b != Builtin::TextureStore;
}

// Everything a caller needs is left on the call node, so the checking object can be a temporary.
void check_builtin_call(Program& p, Expr* call, Builtin b) { Call(p, call, b).run(); }

}  // namespace platform_gpu::wgsl
