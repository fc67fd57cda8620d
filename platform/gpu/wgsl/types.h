// The WGSL types the front end knows, interned in a table so that a type is a small id and equal
// types have equal ids. Also the WGSL memory layout (size, alignment, offsets) and the GLSL
// std140/std430 layouts, which the checker compares so that a buffer the host fills by WGSL's
// rules reads the same through the GLSL block.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "platform/gpu/wgsl.h"

namespace platform_gpu::wgsl {

struct StructDecl;

using TypeId = std::uint32_t;  // 0 is "no type"

enum class TypeKind : std::uint8_t {
  None,
  Void,
  Bool,
  AbstractInt,
  AbstractFloat,
  I32,
  U32,
  F32,
  Vector,
  Matrix,
  Array,
  Struct,
  Atomic,
  Pointer,
  Texture2D,         // texture_2d<f32>
  StorageTexture2D,  // texture_storage_2d<format, write>
  Sampler,
};

enum class AddressSpace : std::uint8_t { None, Function, Private, Workgroup, Uniform, Storage, Handle };
enum class Access : std::uint8_t { None, Read, Write, ReadWrite };

struct Type {
  TypeKind kind = TypeKind::None;
  TypeId elem = 0;          // vector/matrix scalar, array/atomic element, pointer store type
  std::uint32_t n = 0;      // vector width, matrix columns, array count (0: runtime-sized)
  std::uint32_t rows = 0;   // matrix rows
  AddressSpace space = AddressSpace::None;  // pointer
  Access access = Access::None;             // pointer, storage texture
  TexelFormat format = TexelFormat::None;   // storage texture
  const StructDecl* st = nullptr;
};

struct Layout {
  std::uint64_t size = 0;
  std::uint64_t align = 0;
};

enum class LayoutRule : std::uint8_t { Wgsl, Std140, Std430 };

class TypeTable {
 public:
  TypeTable();

  const Type& operator[](TypeId id) const { return types_[id]; }
  TypeKind kind(TypeId id) const { return types_[id].kind; }

  TypeId intern(const Type& t);
  TypeId void_() const { return 1; }
  TypeId bool_() const { return 2; }
  TypeId abstract_int() const { return 3; }
  TypeId abstract_float() const { return 4; }
  TypeId i32() const { return 5; }
  TypeId u32() const { return 6; }
  TypeId f32() const { return 7; }
  TypeId sampler() const { return 8; }
  TypeId texture_2d() const { return 9; }
  TypeId vec(std::uint32_t n, TypeId scalar);
  TypeId mat(std::uint32_t cols, std::uint32_t rows, TypeId scalar);
  TypeId array(TypeId elem, std::uint32_t count);
  TypeId atomic(TypeId scalar);
  TypeId ptr(AddressSpace space, TypeId store, Access access);
  TypeId storage_texture(TexelFormat format, Access access);
  TypeId struct_(const StructDecl* st);

  // WGSL spelling, for messages.
  std::string name(TypeId id) const;

  bool is_scalar(TypeId id) const;          // bool, the integers and floats, abstract or not
  bool is_numeric_scalar(TypeId id) const;  // scalar but not bool
  bool is_integer_scalar(TypeId id) const;  // i32, u32, abstract int
  bool is_float_scalar(TypeId id) const;    // f32, abstract float
  bool is_abstract(TypeId id) const;        // holds an abstract scalar anywhere
  bool is_vector(TypeId id) const { return kind(id) == TypeKind::Vector; }
  bool is_matrix(TypeId id) const { return kind(id) == TypeKind::Matrix; }
  bool is_handle(TypeId id) const;
  // The scalar of a scalar, vector or matrix (the type itself for scalars), else 0.
  TypeId scalar_of(TypeId id) const;
  // Same shape with another scalar: vecN<T> -> vecN<S>, T -> S.
  TypeId with_scalar(TypeId id, TypeId scalar);
  std::uint32_t width(TypeId id) const;  // vector width, 1 for scalars
  // WGSL's concretisation: abstract int -> i32, abstract float -> f32, through composites.
  TypeId concretize(TypeId id);

  // Constructible types (may be values of let/var and function parameters/results).
  bool is_constructible(TypeId id) const;
  bool contains_runtime_array(TypeId id) const;
  bool contains_atomic(TypeId id) const;
  bool is_host_shareable(TypeId id) const;
  bool contains_float(TypeId id) const;

  Layout layout(TypeId id, LayoutRule rule) const;
  // Offsets of a struct's members under a rule.
  std::vector<std::uint64_t> member_offsets(const StructDecl* st, LayoutRule rule) const;
  // The bytes an array element takes.
  std::uint64_t stride(TypeId array, LayoutRule rule) const;
  std::uint64_t element_align(TypeId id, LayoutRule rule, bool in_array) const;
  // Whether every offset and stride inside the type is the same under WGSL's rules and `rule`.
  bool same_layout(TypeId id, LayoutRule rule) const;

 private:
  using Key = std::tuple<int, TypeId, std::uint32_t, std::uint32_t, int, int, int, const void*>;
  std::vector<Type> types_;
  std::map<Key, TypeId> index_;
};

}  // namespace platform_gpu::wgsl
