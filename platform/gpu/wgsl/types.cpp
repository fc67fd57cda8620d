/*
 * Holds the type table: intern() turns a Type into a small id, and the builders, predicates and
 * layout functions all work on those ids. Composite types refer to their element by id and to a
 * struct by its declaration, so most queries recurse through elem or the struct's members. That
 * recursion ends only if no struct contains itself. Layout queries compute sizes and offsets anew
 * for a given rule, and same_layout() compares two rules by running the same code for both.
 * Interning can move the stored types, so a reference into the table must not be used after a call
 * that may add one.
 */
#include "platform/gpu/wgsl/types.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/gpu/wgsl/ast.h"

namespace platform_gpu::wgsl {
namespace {

// The alignment comes first. It need not be a power of two, and 0 leaves n as it is: round_up(16,
// 20) is 35 / 16 * 16 = 32.
std::uint64_t round_up(std::uint64_t align, std::uint64_t n) {
  return align == 0 ? n : (n + align - 1) / align * align;
}

// Sizes past this are refused long before; keeping arithmetic below it avoids any overflow.
constexpr std::uint64_t kSizeCap = std::uint64_t{1} << 48;

// Tests by division before multiplying, so the product cannot wrap. With a = 2^40 and b = 2^10,
// kSizeCap / a is 2^8, which b exceeds, and the result is the cap.
std::uint64_t capped_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kSizeCap / a) return kSizeCap;
  return std::min(a * b, kSizeCap);
}

}  // namespace

// The order is fixed: void_(), bool_() and the other accessors in the header return literal ids 1
// to 9, so moving or inserting a line here makes them name the wrong type.
TypeTable::TypeTable() {
  types_.push_back(Type{});  // 0: none
  intern(Type{TypeKind::Void});
  intern(Type{TypeKind::Bool});
  intern(Type{TypeKind::AbstractInt});
  intern(Type{TypeKind::AbstractFloat});
  intern(Type{TypeKind::I32});
  intern(Type{TypeKind::U32});
  intern(Type{TypeKind::F32});
  intern(Type{TypeKind::Sampler});
  Type tex{TypeKind::Texture2D};
  // f32() is the constant 7, valid here because F32 was interned above.
  tex.elem = f32();
  intern(tex);
}

// The key has to cover every field of Type; a field left out would merge types that differ only in
// it. An equal type gets its existing id, so ids can be compared in place of types.
TypeId TypeTable::intern(const Type& t) {
  Key key{static_cast<int>(t.kind), t.elem, t.n, t.rows, static_cast<int>(t.space),
          static_cast<int>(t.access), static_cast<int>(t.format), t.st};
  auto it = index_.find(key);
  if (it != index_.end()) return it->second;
  auto id = static_cast<TypeId>(types_.size());
  types_.push_back(t);
  index_.emplace(key, id);
  return id;
}

TypeId TypeTable::vec(std::uint32_t n, TypeId scalar) {
  Type t{TypeKind::Vector};
  t.elem = scalar;
  t.n = n;
  return intern(t);
}

TypeId TypeTable::mat(std::uint32_t cols, std::uint32_t rows, TypeId scalar) {
  Type t{TypeKind::Matrix};
  t.elem = scalar;
  t.n = cols;
  t.rows = rows;
  return intern(t);
}

// A count of 0 yields the runtime-sized array, not an empty one.
TypeId TypeTable::array(TypeId elem, std::uint32_t count) {
  Type t{TypeKind::Array};
  t.elem = elem;
  t.n = count;
  return intern(t);
}

TypeId TypeTable::atomic(TypeId scalar) {
  Type t{TypeKind::Atomic};
  t.elem = scalar;
  return intern(t);
}

TypeId TypeTable::ptr(AddressSpace space, TypeId store, Access access) {
  Type t{TypeKind::Pointer};
  t.elem = store;
  t.space = space;
  t.access = access;
  return intern(t);
}

TypeId TypeTable::storage_texture(TexelFormat format, Access access) {
  Type t{TypeKind::StorageTexture2D};
  t.format = format;
  t.access = access;
  return intern(t);
}

// Identity is the address of the declaration, so two structs with equal members stay distinct. The
// declaration must stay alive and in place as long as the table is used, because its members are
// read through this pointer on each query.
TypeId TypeTable::struct_(const StructDecl* st) {
  Type t{TypeKind::Struct};
  t.st = st;
  return intern(t);
}

std::string TypeTable::name(TypeId id) const {
  const Type& t = types_[id];
  switch (t.kind) {
    case TypeKind::None: return "<none>";
    case TypeKind::Void: return "void";
    case TypeKind::Bool: return "bool";
    case TypeKind::AbstractInt: return "abstract-int";
    case TypeKind::AbstractFloat: return "abstract-float";
    case TypeKind::I32: return "i32";
    case TypeKind::U32: return "u32";
    case TypeKind::F32: return "f32";
    case TypeKind::Vector: return fmt::format("vec{}<{}>", t.n, name(t.elem));
    case TypeKind::Matrix: return fmt::format("mat{}x{}<{}>", t.n, t.rows, name(t.elem));
    case TypeKind::Array:
      if (t.n == 0) return fmt::format("array<{}>", name(t.elem));
      return fmt::format("array<{}, {}>", name(t.elem), t.n);
    case TypeKind::Struct: return std::string(t.st->name);
    case TypeKind::Atomic: return fmt::format("atomic<{}>", name(t.elem));
    case TypeKind::Pointer: {
      // Both arrays are indexed by enum value and must keep the order of AddressSpace and Access.
      static constexpr const char* kSpaces[] = {"",        "function", "private", "workgroup",
                                                "uniform", "storage",  "handle"};
      static constexpr const char* kAccess[] = {"", "read", "write", "read_write"};
      return fmt::format("ptr<{}, {}, {}>", kSpaces[static_cast<int>(t.space)], name(t.elem),
                         kAccess[static_cast<int>(t.access)]);
    }
    case TypeKind::Texture2D: return "texture_2d<f32>";
    case TypeKind::StorageTexture2D:
      return fmt::format("texture_storage_2d<{}, write>",
                         t.format == TexelFormat::Rgba8Unorm ? "rgba8unorm" : "rgba16float");
    case TypeKind::Sampler: return "sampler";
  }
  return "?";
}

bool TypeTable::is_scalar(TypeId id) const {
  switch (kind(id)) {
    case TypeKind::Bool:
    case TypeKind::AbstractInt:
    case TypeKind::AbstractFloat:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32: return true;
    default: return false;
  }
}

bool TypeTable::is_numeric_scalar(TypeId id) const {
  return is_scalar(id) && kind(id) != TypeKind::Bool;
}

bool TypeTable::is_integer_scalar(TypeId id) const {
  TypeKind k = kind(id);
  return k == TypeKind::I32 || k == TypeKind::U32 || k == TypeKind::AbstractInt;
}

bool TypeTable::is_float_scalar(TypeId id) const {
  TypeKind k = kind(id);
  return k == TypeKind::F32 || k == TypeKind::AbstractFloat;
}

// Looks through vectors, matrices and arrays only; a struct or pointer answers false without a
// look at what it holds.
bool TypeTable::is_abstract(TypeId id) const {
  const Type& t = types_[id];
  switch (t.kind) {
    case TypeKind::AbstractInt:
    case TypeKind::AbstractFloat: return true;
    case TypeKind::Vector:
    case TypeKind::Matrix:
    case TypeKind::Array: return is_abstract(t.elem);
    default: return false;
  }
}

bool TypeTable::is_handle(TypeId id) const {
  TypeKind k = kind(id);
  return k == TypeKind::Texture2D || k == TypeKind::StorageTexture2D || k == TypeKind::Sampler;
}

// Arrays, atomics and textures also have elem set but still give 0, so a caller cannot mistake an
// array's element for a component.
TypeId TypeTable::scalar_of(TypeId id) const {
  if (is_scalar(id)) return id;
  if (kind(id) == TypeKind::Vector || kind(id) == TypeKind::Matrix) return types_[id].elem;
  return 0;
}

// t is a reference into the table, but its fields are copied into the arguments before vec() or
// mat() can grow the table. A type that is neither vector nor matrix is replaced by the scalar
// itself.
TypeId TypeTable::with_scalar(TypeId id, TypeId scalar) {
  const Type& t = types_[id];
  if (t.kind == TypeKind::Vector) return vec(t.n, scalar);
  if (t.kind == TypeKind::Matrix) return mat(t.n, t.rows, scalar);
  return scalar;
}

std::uint32_t TypeTable::width(TypeId id) const {
  return kind(id) == TypeKind::Vector ? types_[id].n : 1;
}

TypeId TypeTable::concretize(TypeId id) {
  // A copy, not a reference: the inner concretize() may intern a type and move the storage while
  // t.n and t.rows are still needed.
  const Type t = types_[id];
  switch (t.kind) {
    case TypeKind::AbstractInt: return i32();
    case TypeKind::AbstractFloat: return f32();
    case TypeKind::Vector: return vec(t.n, concretize(t.elem));
    case TypeKind::Matrix: return mat(t.n, t.rows, concretize(t.elem));
    case TypeKind::Array: return array(concretize(t.elem), t.n);
    default: return id;
  }
}

// Atomics, pointers, textures and samplers fall to the default, so a struct or array that holds
// one is refused too. Runtime-sized arrays fail on their count of 0.
bool TypeTable::is_constructible(TypeId id) const {
  const Type& t = types_[id];
  switch (t.kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::AbstractInt:
    case TypeKind::AbstractFloat:
    case TypeKind::Vector:
    case TypeKind::Matrix: return true;
    case TypeKind::Array: return t.n != 0 && is_constructible(t.elem);
    case TypeKind::Struct:
      for (const auto& m : t.st->members) {
        if (!is_constructible(m.type)) return false;
      }
      return true;
    default: return false;
  }
}

// Pointers are not followed: a pointer to a runtime-sized array answers false. contains_atomic()
// treats them the same way.
bool TypeTable::contains_runtime_array(TypeId id) const {
  const Type& t = types_[id];
  if (t.kind == TypeKind::Array) return t.n == 0 || contains_runtime_array(t.elem);
  if (t.kind == TypeKind::Struct) {
    for (const auto& m : t.st->members) {
      if (contains_runtime_array(m.type)) return true;
    }
  }
  return false;
}

bool TypeTable::contains_atomic(TypeId id) const {
  const Type& t = types_[id];
  if (t.kind == TypeKind::Atomic) return true;
  if (t.kind == TypeKind::Array) return contains_atomic(t.elem);
  if (t.kind == TypeKind::Struct) {
    for (const auto& m : t.st->members) {
      if (contains_atomic(m.type)) return true;
    }
  }
  return false;
}

// A bool falls to the default, and a vector of bool is caught by its scalar. Arrays may be
// runtime-sized here, unlike in is_constructible().
bool TypeTable::is_host_shareable(TypeId id) const {
  const Type& t = types_[id];
  switch (t.kind) {
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Atomic: return true;
    case TypeKind::Vector:
    case TypeKind::Matrix: return kind(t.elem) != TypeKind::Bool;
    case TypeKind::Array: return is_host_shareable(t.elem);
    case TypeKind::Struct:
      for (const auto& m : t.st->members) {
        if (!is_host_shareable(m.type)) return false;
      }
      return true;
    default: return false;
  }
}

// Follows pointers, unlike contains_atomic(). A texture answers false even though its elem is f32.
bool TypeTable::contains_float(TypeId id) const {
  const Type& t = types_[id];
  switch (t.kind) {
    case TypeKind::F32:
    case TypeKind::AbstractFloat: return true;
    case TypeKind::Vector:
    case TypeKind::Matrix:
    case TypeKind::Array:
    case TypeKind::Pointer: return contains_float(t.elem);
    case TypeKind::Struct:
      for (const auto& m : t.st->members) {
        if (contains_float(m.type)) return true;
      }
      return false;
    default: return false;
  }
}

// Works from the inside out: an array asks stride(), which asks for the layout of its element, and
// a struct asks member_offsets(), which asks for the layout of each member. Types without a memory
// layout, such as pointers and textures, report size 0 and alignment 1.
Layout TypeTable::layout(TypeId id, LayoutRule rule) const {
  const Type& t = types_[id];
  // std430 places everything as WGSL does; std140 rounds the alignment of arrays, structs and
  // matrix columns up to 16 bytes.
  const bool std140 = rule == LayoutRule::Std140;
  switch (t.kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Atomic: return {4, 4};
    // A vec3 takes 12 bytes but aligns to 16, so an f32 that follows it in a struct lands at
    // offset 12.
    case TypeKind::Vector: return {4ull * t.n, t.n == 2 ? 8ull : 16ull};
    case TypeKind::Matrix: {
      // Only two-row matrices differ between the rules: mat3x2<f32> has 8-byte columns and 24
      // bytes under WGSL, but 16-byte columns and 48 bytes under std140.
      std::uint64_t col_align = (t.rows == 2 && !std140) ? 8 : 16;
      std::uint64_t stride = round_up(col_align, 4ull * t.rows);
      return {stride * t.n, col_align};
    }
    case TypeKind::Array: {
      // A runtime-sized array counts as one element, which makes the size of its struct the
      // smallest usable buffer.
      std::uint64_t count = t.n == 0 ? 1 : t.n;
      return {capped_mul(stride(id, rule), count), element_align(t.elem, rule, true)};
    }
    case TypeKind::Struct: {
      std::uint64_t end = 0;
      std::uint64_t align = std140 ? 16 : 1;
      std::vector<std::uint64_t> offsets = member_offsets(t.st, rule);
      for (std::size_t i = 0; i < t.st->members.size(); ++i) {
        Layout ml = layout(t.st->members[i].type, rule);
        end = std::min(offsets[i] + ml.size, kSizeCap);
        align = std::max(align, ml.align);
      }
      // The size is padded to the struct's own alignment. For { u32, vec2<f32>, u32 } the offsets
      // are 0, 8 and 16, the end is 20 and the alignment 8, so the size is 24.
      return {round_up(align, end), align};
    }
    default: return {0, 1};
  }
}

std::uint64_t TypeTable::element_align(TypeId id, LayoutRule rule, bool in_array) const {
  std::uint64_t align = layout(id, rule).align;
  // Under std140 an element aligned to 4 or 8 is raised to 16, so array<f32, 4> takes 64 bytes
  // there instead of 16.
  if (rule == LayoutRule::Std140 && in_array) align = round_up(16, align);
  return align;
}

std::vector<std::uint64_t> TypeTable::member_offsets(const StructDecl* st, LayoutRule rule) const {
  std::vector<std::uint64_t> out;
  std::uint64_t offset = 0;
  for (const auto& m : st->members) {
    Layout ml = layout(m.type, rule);
    // Padding goes in before a member, never after: the next member starts at its own alignment
    // past the previous end. Padding after the last one is left to layout().
    offset = round_up(ml.align, offset);
    out.push_back(offset);
    offset = std::min(offset + ml.size, kSizeCap);
  }
  return out;
}

std::uint64_t TypeTable::stride(TypeId array, LayoutRule rule) const {
  const Type& t = types_[array];
  Layout e = layout(t.elem, rule);
  // The element's size is rounded up to its alignment, so a vec3<f32> of 12 bytes steps by 16.
  return round_up(element_align(t.elem, rule, true), e.size);
}

bool TypeTable::same_layout(TypeId id, LayoutRule rule) const {
  const Type& t = types_[id];
  switch (t.kind) {
    // Both sides have the same number of columns, so equal sizes mean equal column strides.
    case TypeKind::Matrix: return layout(id, LayoutRule::Wgsl).size == layout(id, rule).size;
    case TypeKind::Array:
      // The stride alone is not enough: a struct element can have the same stride under both rules
      // and still place its members differently.
      return stride(id, LayoutRule::Wgsl) == stride(id, rule) && same_layout(t.elem, rule);
    case TypeKind::Struct: {
      // This also catches a nested struct's larger std140 alignment. In { f32, S }, with S holding
      // one f32, S sits at 4 under WGSL and at 16 under std140.
      if (member_offsets(t.st, LayoutRule::Wgsl) != member_offsets(t.st, rule)) return false;
      for (const auto& m : t.st->members) {
        if (!same_layout(m.type, rule)) return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace platform_gpu::wgsl
