/*
 * Checks the WGSL to GLSL translator by parsing WGSL text into a module and looking at the GLSL
 * written for one entry point at a time. Most tests go through parse_ok and then glsl_ok, and
 * match fragments of the output instead of whole shaders, so unrelated changes in the text don't
 * break them. Where a failure is wanted or the raw result matters, wgsl::to_glsl is called
 * directly. Nothing is executed on a GPU: behaviour such as clamping or truncation is judged by
 * the expressions that appear in the output.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/wgsl.h"
#include "platform/gpu/wgsl/tests/wgsl_kernels.h"
#include "platform/gpu/wgsl/tests/wgsl_test_util.h"

namespace wgsl = platform_gpu::wgsl;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using wgsl_test::glsl_ok;
using wgsl_test::parse_ok;

namespace {

TEST(WgslGlsl, RepresentativeKernelsCompileWithoutContraction) {
  struct Case {
    const char* source;
    // Has to name as many entry points as the source declares, since the count is compared below.
    // A kernel that gains an entry point fails here until the new one is listed.
    std::vector<const char*> entries;
  };
  const Case cases[] = {
      {wgsl_test::kVectorAdd, {"main"}},
      {wgsl_test::kHistogram, {"histogram"}},
      {wgsl_test::kMedianTile, {"median3"}},
      {wgsl_test::kUniformBlock, {"main"}},
      {wgsl_test::kTextureCopy, {"sample_write", "load_only"}},
      {wgsl_test::kColourKernel, {"k_blur_h_m", "k_blur_v_l", "k_final"}},
      {wgsl_test::kContractionTraps, {"main"}},
  };
  for (const Case& c : cases) {
    wgsl::Module m = parse_ok(c.source);
    // The assertion ends the whole test, so a wrong count in one kernel also stops the kernels
    // after it.
    ASSERT_EQ(m.entry_points.size(), c.entries.size());
    for (const char* e : c.entries) {
      SCOPED_TRACE(e);
      glsl_ok(m, e);
      // The same entry point again with the first option off, which leaves out the zeroing of
      // workgroup memory, so both forms of the output go through the helper.
      glsl_ok(m, e, wgsl::GlslOptions{false, {}});
    }
  }
}

// The clearing is shared out among the invocations of a group: one starts at its own local index
// and steps by 256 through the 324 elements. Invocation 0 clears elements 0 and 256, invocation 67
// clears 67 and 323, and invocation 68 clears just 68, because 68 + 256 is already 324.
TEST(WgslGlsl, WorkgroupMemoryIsZeroedOnlyWhenAsked) {
  wgsl::Module m = parse_ok(wgsl_test::kMedianTile);
  std::string on = glsl_ok(m, "median3", {true, {}});
  std::string off = glsl_ok(m, "median3", {false, {}});
  EXPECT_THAT(on, HasSubstr("for (uint i = gl_LocalInvocationIndex; i < 324u; i += 256u) v_tile[i] = 0.0;"));
  // Matches the loop's start and bound without its body, so a clearing loop with another stride or
  // statement would still be caught.
  EXPECT_THAT(off, Not(HasSubstr("gl_LocalInvocationIndex; i < 324u")));
}

// A constant level 0 drops the level clamp of textureLoad and keeps the coordinate clamp.
TEST(WgslGlsl, LevelZeroLoadsSkipTheLevelClamp) {
  wgsl::Module m = parse_ok(wgsl_test::kTextureCopy);
  const std::string sampled = glsl_ok(m, "sample_write");
  // With signed coordinates both ends need the clamp: on a 16-texel axis, -1 reads texel 0 and 20
  // reads texel 15. The level is the literal 0.
  EXPECT_THAT(sampled, HasSubstr("texelFetch(t, clamp(c, ivec2(0), textureSize(t, 0) - 1), 0)"));
  EXPECT_THAT(sampled, HasSubstr("wgsl_texload0("));
  // Level 0 exists in any texture, so asking for the number of levels would be wasted work.
  EXPECT_THAT(sampled, Not(HasSubstr("textureQueryLevels")));
  const std::string loaded = glsl_ok(m, "load_only");
  // Unsigned coordinates can't fall below zero, so the upper bound alone is enough and min
  // replaces clamp.
  EXPECT_THAT(loaded, HasSubstr("min(c, uvec2(textureSize(t, 0)) - 1u)"));
  // Here the level comes from an invocation id and can't be known during translation, so the
  // general helper with its level clamp is needed.
  wgsl::Module runtime = parse_ok(R"(
@group(0) @binding(0) var src: texture_2d<f32>;
@group(0) @binding(1) var dst: texture_storage_2d<rgba8unorm, write>;
@compute @workgroup_size(1)
fn main(@builtin(global_invocation_id) g: vec3<u32>) {
  textureStore(dst, vec2<i32>(0), textureLoad(src, vec2<i32>(g.xy), i32(g.z)));
}
)");
  const std::string any_level = glsl_ok(runtime, "main");
  // With 5 levels the valid range is 0 to 4: level 9 reads level 4 and level -1 reads level 0.
  EXPECT_THAT(any_level, HasSubstr("clamp(l, 0, textureQueryLevels(t) - 1)"));
  EXPECT_THAT(any_level, Not(HasSubstr("wgsl_texload0")));
}

// WGSL's defined behaviours where GLSL leaves them open, as they appear in the output.
TEST(WgslGlsl, WgslSemanticsAreWrittenOut) {
  // One statement and one fragment of the GLSL it must produce. A body is repeated in several rows
  // when more than one fragment matters, such as the helper's call and a line inside the helper.
  struct Case {
    const char* body;
    const char* expected;
  };
  // For signed division, a divisor of 0, or -1 under the smallest i32, is replaced by 1, so the
  // quotient is the dividend: 7 / 0 gives 7. The remainder reuses that divisor, so 7 % 0 gives 7 -
  // 1 * 7 = 0. Shift counts keep their low five bits, making 33 act as 1. In extractBits, offset 4
  // and count 40 become 28 bits, as 32 - 4 are left. An unsigned index needs just min, a signed
  // one needs clamp, and findMSB(0) being -1 makes 31 - findMSB count 32 leading zeros.
  const Case cases[] = {
      {"fb[0] = fb[1] % fb[2];", "wgsl_fmod("},
      {"fb[0] = fb[1] % fb[2];", "precise float q = trunc(x / y);"},
      {"ib[0] = ib[1] / ib[2];", "int d = (b == 0 || (a == (-2147483647 - 1) && b == -1)) ? 1 : b;"},
      {"ib[0] = ib[1] % ib[2];", "return a - d * (a / d);"},
      {"ub[0] = ub[1] / ub[2];", "uint d = b == 0u ? 1u : b;"},
      {"ub[0] = ub[1] << ub[2];", "(v_ub.data[min(uint(1), uint(v_ub.data.length()) - 1u)] << (v_ub.data"},
      {"ub[0] = ub[1] << ub[2];", "& 31u))"},
      {"ib[0] = i32(fb[1]);", "if ((floatBitsToUint(x) & 0x7fffffffu) > 0x7f800000u) return 0;"},
      {"ib[0] = i32(fb[1]);", "if (x >= 2147483648.0) return 2147483647;"},
      {"ub[0] = u32(fb[1]);", "if (x >= 4294967296.0) return 4294967295u;"},
      {"var a: array<f32, 8>; a[ub[1]] = 1.0; fb[0] = a[ib[2]];", "l_a[min(v_ub.data[min(uint(1)"},
      {"var a: array<f32, 8>; a[ub[1]] = 1.0; fb[0] = a[ib[2]];", "1u)], 7u)]"},
      {"var a: array<f32, 8>; a[ub[1]] = 1.0; fb[0] = a[ib[2]];", ", 0, 7)]"},
      {"var v = vec3<f32>(1.0); v[ub[1]] = 2.0; fb[0] = v.y;", ", 2u)] = 2.0;"},
      {"fb[ub[3]] = 1.0;", "v_fb.data[min(uint(v_ub.data[min(uint(3), uint(v_ub.data.length()) - 1u)]), "
                           "uint(v_fb.data.length()) - 1u)] = 1.0;"},
      {"ib[0] = select(1, 2, fb[0] > 0.0);", "mix(1, 2, ("},
      {"fb[0] = clamp(fb[1], 0.0, 1.0);", "min(max(v_fb.data"},
      {"fb[0] = round(fb[1]);", "roundEven("},
      {"ub[0] = countLeadingZeros(ub[1]);", "uint(31 - findMSB(x))"},
      {"ub[0] = extractBits(ub[1], 4u, 40u);", "uint cc = min(c, 32u - oo);"},
      {"ib[0] = -ib[1] / 0;", "wgsl_div("},
  };
  for (const Case& c : cases) {
    // The phony assignments refer to the three buffers, so they count as used even when the body
    // touches just one. The operands are read from storage, which keeps the expressions from being
    // folded away before the run-time form is written.
    std::string src = std::string(R"(
@group(0) @binding(0) var<storage, read_write> fb: array<f32>;
@group(0) @binding(1) var<storage, read_write> ib: array<i32>;
@group(0) @binding(2) var<storage, read_write> ub: array<u32>;
@compute @workgroup_size(1) fn main() {
  _ = &fb; _ = &ib; _ = &ub;
  )") + c.body + "\n}\n";
    // Names the statement in a failure message, as the source around it is the same for the whole
    // table.
    SCOPED_TRACE(c.body);
    wgsl::Module m = parse_ok(src);
    EXPECT_THAT(glsl_ok(m, "main"), HasSubstr(c.expected));
  }
}

// Each built-in and construct, at run time, translates to GLSL that compiles.
TEST(WgslGlsl, EveryConstructTranslates) {
  // The bodies rely on names from the wrapper below: x, y, i and u are inputs read from storage,
  // and fo, io, uo and bo are results to assign. A body may leave results untouched, since they
  // start at zero or false. It may also declare its own locals, as long as they don't clash with
  // these names in the same scope.
  const char* bodies[] = {
      "let v = vec3(x, y, 1.0); fo = acos(v.x) + acosh(v.y + 1.0) + asin(v.x) + asinh(v.y) + atan(v.z) + atanh(v.x * 0.5);",
      "fo = ceil(x) + cos(x) + cosh(x) + degrees(x) + exp(x) + exp2(x) + floor(x) + fract(x) + inverseSqrt(x);",
      "fo = log(x) + log2(x) + quantizeToF16(x) + radians(x) + round(x) + saturate(x) + sin(x) + sinh(x);",
      "fo = sqrt(x) + tan(x) + tanh(x) + trunc(x) + abs(x) + sign(x) + atan2(x, y) + pow(x, y) + step(x, y);",
      "fo = min(x, y) + max(x, y) + clamp(x, 0.0, y) + smoothstep(0.0, 1.0, x) + fma(x, y, 1.0) + mix(x, y, 0.5);",
      "let v = vec4(x); fo = mix(v, v * 2.0, y).x + clamp(v, vec4(0.0), vec4(1.0)).y + quantizeToF16(v).z;",
      "let a = vec3(x, y, 1.0); let b = vec3(y, x, 2.0); fo = dot(a, b) + cross(a, b).x + length(a) + normalize(a).y + distance(a, b);",
      "let a = vec3(x, y, 1.0); fo = faceForward(a, a, a).x + reflect(a, a).y + refract(a, a, 0.5).z;",
      "let m = mat3x3<f32>(x, 0.0, 0.0, 0.0, y, 0.0, 0.0, 0.0, 1.0); fo = determinant(m) + transpose(m)[1][0] + (m * m)[2].z;",
      "let m = mat2x3<f32>(vec3(x), vec3(y)); let v = m * vec2(1.0, 2.0); let w = vec3(1.0) * m; fo = v.z + w.y + (m * 2.0)[1].x;",
      "fo = ldexp(x, 2) + ldexp(vec2(x), vec2(1, 2)).y;",
      "uo = countLeadingZeros(u) + countOneBits(u) + countTrailingZeros(u) + firstLeadingBit(u) + firstTrailingBit(u) + reverseBits(u);",
      "io = countLeadingZeros(i) + countOneBits(i) + countTrailingZeros(i) + firstLeadingBit(i) + firstTrailingBit(i) + reverseBits(i);",
      "let v = vec2(u, u + 1u); let w = countLeadingZeros(v) + countTrailingZeros(v) + countOneBits(v) + firstLeadingBit(v) + reverseBits(v); uo = w.x;",
      "uo = extractBits(u, 3u, 5u) + insertBits(u, 7u, 1u, 3u); io = extractBits(i, 2u, 9u) + insertBits(i, -1, 4u, 4u);",
      "uo = extractBits(vec2(u), 3u, 5u).y + insertBits(vec3(u), vec3(1u), 2u, 2u).z;",
      "let b = vec3(x > 0.0, y > 0.0, true); bo = all(b) || any(b) || all(x > y) || any(!b);",
      "fo = select(x, y, x > y) + select(vec2(x), vec2(y), vec2(true, false)).y + select(vec2(x), vec2(y), false).x;",
      "io = select(i, 2, x > y) + select(vec2(i), vec2(3), vec2(true, false)).y; uo = select(u, 1u, x < y) + select(vec3(u), vec3(2u), false).z;",
      "bo = select(x > 0.0, y > 0.0, x > y) && select(vec2(true), vec2(x > y), vec2(false, true)).y;",
      "uo = pack4x8snorm(vec4(x)) + pack4x8unorm(vec4(y)) + pack2x16snorm(vec2(x)) + pack2x16unorm(vec2(y)) + pack2x16float(vec2(x));",
      "fo = unpack4x8snorm(u).x + unpack4x8unorm(u).y + unpack2x16snorm(u).x + unpack2x16unorm(u).y + unpack2x16float(u).x;",
      "fo = bitcast<f32>(u) + bitcast<f32>(i) + f32(bitcast<u32>(x)) + f32(bitcast<i32>(x)) + bitcast<vec2<f32>>(vec2(u)).y;",
      "uo = bitcast<u32>(i) + u32(bitcast<i32>(u)) + bitcast<u32>(-1);",
      "io = i32(x) + i32(u) + i32(true); uo = u32(x) + u32(i) + u32(x > 0.0); fo = f32(i) + f32(u) + f32(false);",
      "let v = vec3<i32>(vec3(x)); let w = vec3<u32>(vec3(y)); let z = vec3<f32>(v) + vec3<f32>(w); bo = bool(z.x) && vec3<bool>(v).y;",
      "io = i / 3 + i % 3 + i / i + i % i + (-i) / -1; uo = u / 7u + u % 7u + (u >> 3u) + (u << (u & 7u));",
      "let v = vec3(i, 2, 3); let w = v / vec3(1, 0, -1) + v % 2 + (v << vec3(1u)) + (v >> vec3(u)); io = w.z;",
      "let v = vec2(x, y); fo = (v % 1.5).x + (v % vec2(0.5, 2.0)).y + (x % -0.75);",
      "var a = i; a /= 2; a %= 3; a <<= 1u; a >>= u; a &= 7; a |= 8; a ^= 1; a += 1; a -= 2; a *= 3; io = a;",
      "var f = x; f += 1.0; f -= y; f *= 2.0; f /= 3.0; f %= 0.7; var v = vec2(x); v *= 2.0; v /= vec2(3.0); v %= 0.5; fo = f + v.x;",
      "var b = x > 0.0; b &= y > 0.0; b |= false; bo = (b & (x < y)) | !b;",
      "var v = vec2(true); v &= vec2(x > 0.0); bo = v.x;",
      "var s = 0; for (var k = 0; k < 10; k++) { if (k == 3) { continue; } if (k == 8) { break; } s += k; } io = s;",
      "var k = 0u; while k < u { k += 2u; if (k > 100u) { break; } } uo = k;",
      "var n = 0; loop { n++; if n > 5 { break; } } io = n;",
      "var n = 0; loop { n++; continuing { break if n >= 5; } } io = n;",
      "switch i { case 0, 1: { io = 1; } case 2: { io = 2; } case default, 7: { io = 3; } }",
      "switch u { case 3u: { uo = 1u; } default { uo = 2u; } }",
      "var a: array<vec2<f32>, 3>; a[u % 3u] = vec2(x); let b = a; fo = b[i % 3].y + a[2].x;",
      "var m: mat3x3<f32>; m[u % 3u][i % 3] = x; fo = m[1].y;",
      "let c = array(1, 2, 3); io = c[u % 3u] + c[2];",
      "let p = &fa[u]; *p = x; fa[u + 1u] = (*p) * 2.0;",
      "var q = 1.0; let p = &q; *p += x; fo = *p;",
      "fo = f32(arrayLength(&fa)) + f32(arrayLength(&ua));",
      "_ = x; _ = &fa; let z = vec4<f32>(); let w = vec4<u32>(); let m = mat2x2<f32>(); fo = z.x + f32(w.y) + m[0].x;",
      "fo = vec4(vec2(x, y), vec2(1.0)).w + vec3(vec2(x), 2.0).z + vec4(x, vec3(y)).y;",
      "const K = 4; const V = vec2(K, 2 * K); io = V.y + i32(K); const_assert K == 4;",
      "let e = 0.5e1; let h = 0x1.8p1; let f = 1f; let g = .5; let k = 1e-3f; fo = e + h + f + g + k + 0x10 + 017.0;",
  };
  for (const char* body : bodies) {
    // The results are stored after the body, so what it computes has a visible effect. A bool
    // can't live in a storage buffer, so bo is converted and added to uo.
    std::string src = std::string(R"(
@group(0) @binding(0) var<storage, read_write> fa: array<f32>;
@group(0) @binding(1) var<storage, read_write> ia: array<i32>;
@group(0) @binding(2) var<storage, read_write> ua: array<u32>;
@compute @workgroup_size(1) fn main() {
  let x = fa[0]; let y = fa[1]; let i = ia[0]; let u = ua[0];
  var fo = 0.0; var io = 0; var uo = 0u; var bo = false;
  )") + body + R"(
  fa[2] = fo; ia[2] = io; ua[2] = uo + u32(bo);
}
)";
    SCOPED_TRACE(body);
    wgsl::Module m = parse_ok(src);
    // A module without a program has nothing to translate. Going on to the next body, instead of
    // ending the test, lets one run report several broken constructs.
    if (!m.program) continue;
    glsl_ok(m, "main");
  }
}

// Const-expressions are evaluated as WGSL evaluates them: abstract values in double precision
// and 64-bit integers, f32 values in f32.
TEST(WgslGlsl, ConstantsFollowWgslPrecision) {
  // 16777216 is 2^24, where f32 stops holding odd integers. In double precision, adding 1 and
  // subtracting 2^24 again leaves 1; with the f suffix the sum rounds back to 2^24 and leaves 0.
  // BIG needs more than 32 signed bits while it is abstract, then fits u32 as 2147483648.
  wgsl::Module m = parse_ok(R"(
const SIGMA_M: f32 = 3;
const BIG = 0x7fffffff + 1;
@group(0) @binding(0) var<storage, read_write> o: array<f32>;
@group(0) @binding(1) var<storage, read_write> u: array<u32>;
@compute @workgroup_size(1) fn main() {
  o[0] = (16777216.0 + 1.0) - 16777216.0;
  o[1] = (16777216.0f + 1.0f) - 16777216.0f;
  o[2] = SIGMA_M * 0.25;
  u[0] = BIG;
  u[1] = u32(-1.5e10);
  o[3] = f32(i32(1e10));
  o[4] = 1.0 / 3.0;
}
)");
  std::string g = glsl_ok(m, "main");
  // The fragments start at the tail of the index clamp, so they pin the printed value but not the
  // element it is stored in. The values in this shader therefore have to differ from one another
  // for a check to mean anything.
  EXPECT_THAT(g, HasSubstr("- 1u)] = 1.0;"));
  EXPECT_THAT(g, HasSubstr("- 1u)] = 0.0;"));
  EXPECT_THAT(g, HasSubstr("- 1u)] = 0.75;"));
  EXPECT_THAT(g, HasSubstr("- 1u)] = 2147483648u;"));
  // A negative value converted to u32 saturates at 0 and does not wrap.
  EXPECT_THAT(g, HasSubstr("- 1u)] = 0u;"));
  // As f32, 2147483647 rounds to 2147483648. The shorter decimal 2147483600 reads back as that
  // same float, because neighbouring floats are at least 128 apart here.
  EXPECT_THAT(g, HasSubstr("- 1u)] = 2147483600.0;"));  // i32 saturates to 2147483647
  // The quotient rounded to f32, printed with just enough digits to read back as the same float.
  EXPECT_THAT(g, HasSubstr("- 1u)] = 0.33333334;"));
}

// continue must still run the continuing block; from inside a switch its `break if` leaves the
// loop through a flag.
TEST(WgslGlsl, ContinueRunsTheContinuingBlock) {
  // The first loop continues both from inside a switch (i = 3, 6, 9 and so on) and from outside
  // one (i = 4), and both ways must add 100 and test the limit. The continuing block declares a
  // local of its own, so it needs its own scope wherever it is written out.
  wgsl::Module m = parse_ok(R"(
@group(0) @binding(0) var<storage, read_write> o: array<i32>;
@compute @workgroup_size(1) fn main() {
  var i = 0;
  var sum = 0;
  loop {
    i++;
    switch i % 3 {
      case 0: { continue; }
      default: {}
    }
    if (i == 4) { continue; }
    sum += i;
    continuing {
      let limit = 20;
      sum += 100;
      break if i >= limit;
    }
  }
  for (var k = 0; k < 10; k++) {
    if (k == 2) { continue; }
    sum += k;
  }
  o[0] = sum;
}
)");
  std::string g = glsl_ok(m, "main");
  // In GLSL a break inside a switch leaves just the switch, so the exit is recorded in b0 first.
  EXPECT_THAT(g, HasSubstr("{ b0 = true; break; }"));
  // The second half of that exit: the flag is tested where break belongs to the loop again.
  EXPECT_THAT(g, HasSubstr("if (b0) break;"));
  // For the for loop, the increment is written before continue. Without it k would stay at 2 and
  // the loop would never end.
  EXPECT_THAT(g, ContainsRegex("l_k\\+\\+;\\s+continue;"));
}

TEST(WgslGlsl, PointersStructsAndEntryParameterStructs) {
  // Covers pointers to function, private and storage memory, with members and elements reached
  // both through an explicit dereference and directly through the pointer, as in (*p)[i] and p[0].
  // It also has an atomic inside a struct that ends in a runtime-sized array.
  wgsl::Module m = parse_ok(R"(
struct Inputs {
  @builtin(global_invocation_id) gid: vec3<u32>,
  @builtin(local_invocation_index) li: u32,
  @builtin(num_workgroups) nw: vec3<u32>,
}
struct Pair { a: f32, b: vec2<f32> }
struct Buf { count: atomic<u32>, scale: f32, items: array<Pair> }
@group(0) @binding(0) var<storage, read_write> buf: Buf;
var<private> acc: array<f32, 4>;

fn swap(p: ptr<function, Pair>) { let t = (*p).a; (*p).a = (*p).b.x; (*p).b.x = t; }
fn add(p: ptr<private, array<f32, 4>>, i: u32, v: f32) { (*p)[i] += v; p[0] += 1.0; }

@compute @workgroup_size(8, 8)
fn main(inp: Inputs) {
  var pr = Pair(1.0, vec2(2.0, 3.0));
  swap(&pr);
  let i = inp.gid.x + inp.li;
  let item = &buf.items[i];
  (*item).a = pr.a * buf.scale;
  item.b = pr.b;
  add(&acc, i, 2.0);
  let n = atomicAdd(&buf.count, 1u);
  atomicMax(&buf.count, n + inp.nw.x);
  buf.items[arrayLength(&buf.items) - 1u].a = acc[i % 4u];
}
)");
  std::string g = glsl_ok(m, "main");
  // The struct constructor takes its arguments in member order, so the built-ins must follow the
  // declaration of Inputs.
  EXPECT_THAT(g, HasSubstr("f_main(S_Inputs(gl_GlobalInvocationID, gl_LocalInvocationIndex, gl_NumWorkGroups));"));
  // GLSL has no pointers, so a function-space pointer becomes an inout parameter, whose final
  // value is copied back to the caller's variable on return. Plain in would lose the swap.
  EXPECT_THAT(g, HasSubstr("precise inout S_Pair l_p"));
  // An atomic has to act on the buffer member itself; a local copy would not be shared between
  // invocations.
  EXPECT_THAT(g, HasSubstr("atomicAdd(v_buf.m_count, 1u)"));
  // The pointer's index is fixed where the pointer is made.
  EXPECT_THAT(g, HasSubstr("precise uint t0 = min(uint(l_i), uint(v_buf.m_items.length()) - 1u);"));
}

// One module is read by eight threads at once, so translation must neither change the module nor
// leave state behind that alters a later result.
TEST(WgslGlsl, EntryPointsAreTranslatedIndependently) {
  wgsl::Module m = parse_ok(wgsl_test::kColourKernel);
  std::string first = glsl_ok(m, "k_final");
  // Sized before the threads start: each thread writes its own element, and a vector that grew
  // meanwhile would move them.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    threads.emplace_back([&, i] {
      auto g = wgsl::to_glsl(m, i % 2 ? "k_final" : "k_blur_h_m", {});
      // A failed translation leaves its message in the slot, so the comparison below shows the
      // reason.
      outs[i] = g ? *g : wgsl::to_string(g.error());
    });
  }
  // The outputs may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  // Odd slots hold k_final and must equal the text made before any thread ran.
  for (std::size_t i = 1; i < outs.size(); i += 2) EXPECT_EQ(outs[i], first);
  EXPECT_THAT(outs[0], Not(HasSubstr("v_out8")));  // bindings of other entry points stay out

  // An unknown entry point is reported as an error value, with the requested name in the message.
  auto missing = wgsl::to_glsl(m, "k_nothing", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no compute entry point named 'k_nothing'");
}

}  // namespace

namespace {

// Read-only arrays of 32-bit scalars or of four-component vectors of them that are only indexed
// and measured may be read through texel buffers; any other use (a pointer to it or to an
// element) or any other element keeps the storage block.
constexpr const char* kTexelReads = R"(
struct S { n: u32, v: array<f32> }
@group(0) @binding(0) var<storage, read> f: array<f32>;
@group(0) @binding(1) var<storage, read> u: array<u32>;
@group(0) @binding(2) var<storage, read> s: array<i32>;
@group(0) @binding(3) var<storage, read> kept: array<f32>;
@group(0) @binding(4) var<storage, read> st: S;
@group(0) @binding(5) var<storage, read> v4: array<vec4<f32>>;
@group(0) @binding(6) var<storage, read_write> o: array<u32>;
@group(0) @binding(7) var<storage, read> whole: array<u32>;
@group(0) @binding(8) var<storage, read> v4i: array<vec4<i32>>;
@group(0) @binding(9) var<storage, read> v4kept: array<vec4<u32>>;
@group(0) @binding(10) var<storage, read> v3: array<vec3<f32>>;
@group(0) @binding(11) var<storage, read> v2: array<vec2<u32>>;
@compute @workgroup_size(1)
fn main() {
  let i = o[0];
  let j = bitcast<i32>(o[1]);
  o[2] = bitcast<u32>(f[i]) + u[i + 1u] + bitcast<u32>(s[j]) + arrayLength(&f) + arrayLength(&u)
       + arrayLength(&s) + u[3];
  let p = &kept[1];
  o[3] = bitcast<u32>(*p) + st.n + bitcast<u32>(st.v[i]) + bitcast<u32>(v4[i].x);
  let q = &whole;
  o[4] = q[i] + arrayLength(q);
  let c = &v4kept[i];
  o[5] = bitcast<u32>(v4i[j][i] + v4i[1].w) + arrayLength(&v4i) + (*c).z + v2[i].y +
         bitcast<u32>(v3[i].x);
}
)";

}  // namespace

TEST(WgslGlsl, ScalarArraysOnlyIndexedAndMeasuredReadThroughTexelBuffers) {
  wgsl::Module m = parse_ok(kTexelReads);
  const wgsl::EntryPoint* e = m.find("main");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->bindings.size(), 12u);
  using wgsl::TexelElement;
  // In binding order, 0 to 11. The refusals have different causes: 3 and 9 have a pointer taken to
  // an element, 7 to the whole array, 4 is a struct, 6 is writable, and 10 and 11 have three- and
  // two-component elements.
  const TexelElement want[] = {TexelElement::F32,     TexelElement::U32,  TexelElement::I32,
                               TexelElement::None,    TexelElement::None, TexelElement::Vec4F32,
                               TexelElement::None,    TexelElement::None, TexelElement::Vec4I32,
                               TexelElement::None,    TexelElement::None, TexelElement::None};
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(e->bindings[i].texel, want[i]) << i;

  // Being eligible changes nothing by itself; without a request in the options, the arrays stay
  // storage blocks.
  const std::string plain = glsl_ok(m, "main");
  EXPECT_THAT(plain, Not(HasSubstr("samplerBuffer")));

  wgsl::GlslOptions texel;
  // Pairs of group and binding. A pair that matches no binding of the entry point is ignored, so
  // one list can serve several entry points.
  texel.texel_buffers = {{0, 0}, {0, 1}, {0, 2}, {0, 5}, {0, 8}, {3, 9}};  // {3, 9}: not used
  const std::string g = glsl_ok(m, "main", texel);
  // The sampler is unsigned whatever the element type is, and the element is then rebuilt from the
  // fetched bits.
  for (int b : {0, 1, 2, 5, 8}) {
    EXPECT_THAT(g, ContainsRegex("layout\\(set = 0, binding = " + std::to_string(b) +
                                 "\\) uniform usamplerBuffer"));
  }
  // The storage path's clamp to the last element, against the view's texel count; the texel's
  // bits are the element's.
  EXPECT_THAT(g, ContainsRegex("uintBitsToFloat\\(texelFetch\\([a-z_0-9]+, int\\(min\\(uint\\("));
  // The i32 array: converting uint to int keeps the bit pattern, so negative elements survive.
  EXPECT_THAT(g, ContainsRegex("int\\(texelFetch\\("));
  EXPECT_THAT(g, ContainsRegex("uint\\(textureSize\\([a-z_0-9]+\\)\\) - 1u"));
  EXPECT_THAT(g, HasSubstr("+ uint(textureSize(v_s)))"));  // arrayLength
  // A vector element is the whole 128-bit texel, its bits unchanged.
  EXPECT_THAT(g, ContainsRegex("uintBitsToFloat\\(texelFetch\\(v_v4, int\\(min\\(uint\\([^;]*\\)\\)\\.x"));
  EXPECT_THAT(g, ContainsRegex("ivec4\\(texelFetch\\(v_v4i, "));
  EXPECT_THAT(g, HasSubstr("uint(textureSize(v_v4i))"));
  // The bindings that were not switched must still be declared as buffer blocks.
  for (int b : {3, 4, 6, 7, 9, 10, 11}) {
    EXPECT_THAT(g, ContainsRegex("binding = " + std::to_string(b) + "\\) .*buffer B_"));
  }

  wgsl::GlslOptions wrong;
  // Unlike an unmatched pair, a binding that is used but not eligible is refused, and the message
  // gives the variable's name.
  wrong.texel_buffers = {{0, 3}};
  auto bad = wgsl::to_glsl(m, "main", wrong);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, HasSubstr("'kept' cannot be read through a texel buffer"));
}

TEST(WgslGlsl, TheColourKernelsGridReadsThroughATexelBuffer) {
  wgsl::Module m = parse_ok(wgsl_test::kColourKernel);
  const wgsl::EntryPoint* fin = m.find("k_final");
  ASSERT_NE(fin, nullptr);
  wgsl::GlslOptions texel;
  // Finds the binding by name and takes its numbers from the module, so renumbering the kernel's
  // bindings doesn't affect this test.
  for (const wgsl::Binding& b : fin->bindings) {
    if (b.name == "grid") {
      EXPECT_EQ(b.texel, wgsl::TexelElement::F32);
      texel.texel_buffers.push_back({b.group, b.binding});
    }
  }
  // Guards against an empty list: if no binding were called grid, the check in the loop would
  // never have run.
  ASSERT_EQ(texel.texel_buffers.size(), 1u);
  const std::string g = glsl_ok(m, "k_final", texel);
  EXPECT_THAT(g, HasSubstr("texelFetch("));
}
