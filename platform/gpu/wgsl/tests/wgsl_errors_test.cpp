/*
 * Checks that invalid WGSL is refused with a diagnostic at the right place. Three tables of short
 * sources, covering syntax, function bodies and module-scope declarations, go row by row through
 * one helper that parses the source, demands a failure and compares position and message. The
 * remaining tests cover what a table row cannot show: the printed form of a diagnostic, a clash
 * that depends on which entry point uses a binding, and a module that parses but is refused on
 * translation to GLSL.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/wgsl.h"

namespace wgsl = platform_gpu::wgsl;
using ::testing::HasSubstr;

namespace {

struct Bad {
  const char* source;
  // Counted from 1, as is the column: an error at the very start of a source is 1, 1.
  std::uint32_t line;
  // Starts again at 1 after a newline, and leading spaces count. In "  let x = 012;" ten
  // characters precede the literal, so the column is 11.
  std::uint32_t column;
  // A fragment of the expected message, matched as a substring, so a row can leave out wording it
  // does not care about.
  const char* message;
};

// Sources wrapped in a one-line entry point: the body starts on line 2.
std::string in_main(const char* body) {
  // The newline after the brace and the lack of indentation let a row count columns from its own
  // text: in "let x: i32 = 1.5;" the literal is at column 14 both there and in the wrapped source.
  // The header must stay on one line, or each expected line number would shift.
  return std::string("@compute @workgroup_size(1) fn main() {\n") + body + "\n}\n";
}

// The trace adds the source to a failure report; without it, rows run from a loop would be hard to
// tell apart.
void expect_error(const std::string& src, std::uint32_t line, std::uint32_t column, const char* message) {
  SCOPED_TRACE(src);
  auto m = wgsl::parse(src);
  // Stops here if the source was accepted, since there is then no error to read. ASSERT returns
  // from this helper alone, so the calling loop still goes on to its next row.
  ASSERT_FALSE(m.has_value()) << "accepted";
  EXPECT_EQ(m.error().line, line) << wgsl::to_string(m.error());
  EXPECT_EQ(m.error().column, column) << wgsl::to_string(m.error());
  EXPECT_THAT(m.error().message, HasSubstr(message));
}

TEST(WgslErrors, LexicalAndSyntaxErrorsNameTheirPosition) {
  // The position is that of the offending token, not of the statement. In "1 & 2 | 3" it is the
  // second operator, at column 24, and for a missing ';' it is the token found instead. The
  // numeric rows sit just past a limit: 4294967296u is one more than the largest u32, and
  // 2147483648i one more than the largest i32.
  const Bad cases[] = {
      {"fn f() { let x = 1 }", 1, 20, "expected ';', found '}'"},
      {"fn f() {\n  let x = 012;\n}", 2, 11, "leading zeros"},
      {"fn f() {\n  let x = 1x;\n}", 2, 11, "invalid numeric literal"},
      {"/* open", 1, 1, "unterminated block comment"},
      {"fn f() { let s = \"text\"; }", 1, 18, "unexpected character"},
      {"fn f() { let x = 4294967296u; }", 1, 18, "cannot be represented as 'u32'"},
      {"fn f() { let x = 2147483648i; }", 1, 18, "cannot be represented as 'i32'"},
      {"fn f() { let x = 1e39f; }", 1, 18, "cannot be represented as 'f32'"},
      {"fn f() { let x = 1.0h; }", 1, 18, "f16 is not supported"},
      {"fn f() { let x = 1 & 2 | 3; }", 1, 24, "mixing '&' and '|' requires parentheses"},
      {"fn f() { let x = true && false || true; }", 1, 32, "mixing '&&' and '||' requires parentheses"},
      {"fn f() { let x = 1 < 2 < 3; }", 1, 24, "comparisons cannot be chained"},
      {"fn f() { let x = 1 << 2 + 3; }", 1, 25, "requires parentheses"},
      {"fn __f() {}", 1, 4, "must not start with two underscores"},
      {"fn f() { let shared = 1; }", 1, 14, "'shared' is a reserved word"},
      {"enable f16;", 1, 8, "extension 'f16' is not supported"},
      {"fn f() {} fn f() {}", 1, 14, "redeclaration of 'f'"},
      {"fn f() { discard; }", 1, 10, "'discard' is only allowed in fragment shaders"},
      {"fn f() \xff {}", 1, 8, "invalid UTF-8"},
      {"@vertex fn f() {}", 1, 2, "only compute shaders are supported"},
  };
  for (const Bad& b : cases) expect_error(b.source, b.line, b.column, b.message);
}

TEST(WgslErrors, TypeErrorsNameTheirPosition) {
  // Operator errors point at the operator and call errors at the start of the call. Several rows
  // test the first value out of range: index 4 of a four-element array, a shift by 32 on a 32-bit
  // value, and 0x7fffffffi + 1i, which is 2147483647 + 1.
  const Bad body_cases[] = {
      {"let x: i32 = 1.5;", 2, 14, "cannot use a value of type 'abstract-float' as 'i32'"},
      {"let a = 1u; let b = 1i; let c = a + b;", 2, 35, "no operator '+' for 'u32' and 'i32'"},
      {"let v = vec3<f32>(1.0, 2.0);", 2, 9, "no constructor of 'vec3<f32>' takes (f32, f32)"},
      {"let v = clamp(vec3<f32>(1.0), 0.0, 1.0);", 2, 9, "no overload of 'clamp' takes"},
      {"let x = y;", 2, 9, "unresolved identifier 'y'"},
      {"let x = foo(1);", 2, 9, "unresolved function 'foo'"},
      {"let x = textureSample(t, s, vec2(0.0));", 2, 9, "built-in function 'textureSample' is not supported"},
      {"let x = 1; x = 2;", 2, 12, "not a reference to memory"},
      {"var a: array<f32, 4>; let x = a[4];", 2, 33, "index 4 is out of bounds for 'array<f32, 4>'"},
      {"var v: vec3<f32>; let x = v.xq;", 2, 29, "invalid swizzle 'xq'"},
      {"var v: vec2<f32>; let x = v.z;", 2, 29, "reads past the end"},
      {"let x = 1u << 32u;", 2, 12, "shift by 32 is not less than the bit width"},
      {"let x = 5 / 0;", 2, 11, "division by zero"},
      {"let x = 0x7fffffffi + 1i;", 2, 21, "overflow"},
      {"const c = 1.0 / 0.0;", 2, 15, "not a finite value"},
      {"if (1) {}", 2, 5, "condition of 'if' must be bool"},
      {"break;", 2, 1, "'break' outside a loop or switch"},
      {"loop { continuing { continue; } }", 2, 21, "'continue' is not allowed in a continuing block"},
      {"loop { continuing { return; } }", 2, 21, "'return' is not allowed in a continuing block"},
      {"switch 1 { case 1: {} }", 2, 1, "a switch needs a default case"},
      {"switch 1 { case 1, 1: {} default: {} }", 2, 20, "duplicate case value 1"},
      {"let x = 1; let x = 2;", 2, 16, "redeclaration of 'x'"},
      {"let p = 1; let q = *p;", 2, 20, "'*' needs a pointer"},
      {"var v: vec2<f32>; let p = &v.x;", 2, 27, "address of a vector component"},
      {"max(1, 2);", 2, 1, "the result of 'max' must be used"},
      {"let x = bitcast<vec2<u32>>(1.0);", 2, 9, "cannot bitcast 'abstract-float' to 'vec2<u32>'"},
      {"let x: f16 = 1;", 2, 8, "f16 is not supported"},
      {"var x: texture_3d<f32>;", 2, 8, "type 'texture_3d' is not supported"},
      {"let x = array<f32, 0>();", 2, 20, "the array count must be greater than zero"},
  };
  for (const Bad& b : body_cases) expect_error(in_main(b.source), b.line, b.column, b.message);
}

TEST(WgslErrors, DeclarationErrorsNameTheirPosition) {
  // These sources are complete modules, so they are passed without the wrapper. Cycles are
  // reported at the reference that closes them: the 'a' in "const b = a", or the call of f inside
  // g. The private array needs 4096 * 4 = 16384 bytes against a limit of 8192, and the uniform
  // array of f32 has a stride of 4. A return inside "if (true)" does not count as returning on
  // every path, although the condition is constant.
  const Bad cases[] = {
      {"var<storage> b: array<f32>;", 1, 14, "needs @group and @binding"},
      {"@group(0) @binding(0) var<storage, write> b: array<f32>;", 1, 43, "cannot be write-only"},
      {"@group(0) @binding(0) var<storage> b: array<atomic<u32>>;", 1, 36, "need read_write access"},
      {"@group(0) @binding(0) var<uniform> u: array<f32, 4>;", 1, 36, "stride that is a multiple of 16"},
      {"@group(0) @binding(0) var<uniform> u: array<vec4<f32>>;", 1, 36, "uniform buffer cannot have type"},
      {"var x: f32;", 1, 5, "need an address space"},
      {"var<workgroup> w: array<f32>;", 1, 16, "cannot hold runtime-sized arrays"},
      {"var<workgroup> w: f32 = 1.0;", 1, 25, "cannot have an initializer"},
      {"var<private> p: array<f32, 4096>;", 1, 14, "at most 8192 bytes"},
      {"struct S { a: array<f32>, b: f32 }", 1, 12, "must be the last member"},
      {"struct S { @align(16) a: f32 }", 1, 13, "attribute '@align' is not supported"},
      {"struct S { a: f32, a: u32 }", 1, 20, "redeclaration of member 'a'"},
      {"const a = b; const b = a;", 1, 24, "cyclic dependency"},
      {"fn f() { g(); } fn g() { f(); }", 1, 26, "recursion is not allowed"},
      {"fn f() -> f32 { if (true) { return 1.0; } }", 1, 4, "must return a value on every path"},
      {"@compute fn f() {}", 1, 13, "needs '@workgroup_size'"},
      {"@compute @workgroup_size(0) fn f() {}", 1, 26, "must lie in 1..65535"},
      {"@compute @workgroup_size(8) fn f(x: u32) {}", 1, 34, "needs '@builtin'"},
      {"@compute @workgroup_size(8) fn f(@builtin(global_invocation_id) x: u32) {}", 1, 35,
       "must have type 'vec3<u32>'"},
      {"@compute @workgroup_size(8) fn f(@builtin(position) x: vec4<f32>) {}", 1, 43,
       "not a compute shader input"},
      {"@compute @workgroup_size(8) fn f() {} fn g() { f(); }", 1, 48, "entry point 'f' cannot be called"},
      {"fn f(p: ptr<workgroup, f32>) {}", 1, 6, "pointer parameters in the 'workgroup' address space"},
      {"@group(0) @binding(0) var t: texture_storage_2d<r32float, write>;", 1, 49,
       "storage texture format 'r32float' is not supported"},
      {"@group(0) @binding(0) var t: texture_storage_2d<rgba8unorm, read_write>;", 1, 61,
       "'read_write' storage textures are not supported"},
      {"@group(0) @binding(0) var t: texture_2d<u32>;", 1, 41, "only texture_2d<f32> is supported"},
      {"const_assert 1 > 2;", 1, 1, "const assertion failed"},
      {"@group(0) @binding(0) var<uniform> u: mat2x2<f32>;", 1, 36, "cannot be expressed in GLSL"},
  };
  for (const Bad& b : cases) expect_error(b.source, b.line, b.column, b.message);
}

TEST(WgslErrors, DiagnosticPrintsLineAndColumn) {
  auto m = wgsl::parse("fn f() {\n  let x = ;\n}");
  ASSERT_FALSE(m.has_value());
  // Compares the whole text, unlike the table rows, so the "line:column: message" layout is pinned
  // as well.
  EXPECT_EQ(wgsl::to_string(m.error()), "2:11: expected an expression, found ';'");
}

TEST(WgslErrors, BindingUsedTwiceByOneEntryPoint) {
  const char* src = R"(
@group(0) @binding(1) var<storage, read> a: array<f32>;
@group(0) @binding(1) var<storage, read> b: array<f32>;
@group(0) @binding(2) var<storage, read_write> o: array<f32>;
@compute @workgroup_size(1) fn only_a() { o[0] = a[0]; }
@compute @workgroup_size(1) fn both() { o[0] = a[0] + b[0]; }
)";
  expect_error(src, 3, 42, "'a' and 'b' both use @group(0) @binding(1) in entry point 'both'");
}

}  // namespace

namespace {

TEST(WgslErrors, TranslationRefusesOversizedWorkgroups) {
  // Each dimension is within its own limit, but 64 * 32 * 1 = 2048 invocations exceed 1024.
  // Parsing accepts the size, so the refusal has to come from to_glsl.
  auto m = wgsl::parse("@compute @workgroup_size(64, 32) fn big() {}");
  ASSERT_TRUE(m.has_value());
  auto g = wgsl::to_glsl(*m, "big", {});
  ASSERT_FALSE(g.has_value());
  // The position is that of the first size argument, and the omitted third dimension is printed as
  // 1.
  EXPECT_EQ(wgsl::to_string(g.error()),
            "1:26: workgroup size 64 x 32 x 1 exceeds what compute shaders allow (1024 x 1024 x 64, 1024 invocations)");
}

}  // namespace
