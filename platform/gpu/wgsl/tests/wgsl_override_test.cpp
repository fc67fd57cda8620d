// Overrides (pipeline-overridable constants): their declarations, what each entry point uses,
// their lowering to specialisation constants, and the values a pipeline's constants give them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "platform/gpu/wgsl.h"
#include "platform/gpu/wgsl/tests/wgsl_test_util.h"

namespace wgsl = platform_gpu::wgsl;
using ::testing::HasSubstr;
using ::testing::Not;
using wgsl::OverrideType;
using wgsl_test::glsl_ok;
using wgsl_test::parse_ok;

namespace {

// One override of each type, with and without @id and default; `shade` reaches three of them
// through a called function, `plain` none.
constexpr const char* kSource = R"(
@id(7) override GAIN: f32 = 1.5;
override ON = true;
override COUNT: u32;
@id(0) override BIAS: i32 = -3;
override LATER = 2.0;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
fn gained(x: f32) -> f32 { return x * GAIN + f32(BIAS); }
@compute @workgroup_size(8)
fn shade(@builtin(global_invocation_id) g: vec3<u32>) {
  var v = gained(f32(g.x));
  if (ON) { v = v + GAIN * 0.5; }
  out[g.x] = v;
}
@compute @workgroup_size(8)
fn plain(@builtin(global_invocation_id) g: vec3<u32>) { out[g.x] = LATER * 0.0 + 1.0; }
@compute @workgroup_size(8)
fn counted(@builtin(global_invocation_id) g: vec3<u32>) { out[g.x] = f32(COUNT); }
)";

// An override has two numbers that must not be mixed up. The key is what a pipeline uses to name
// it, the @id if given and otherwise the name; constant_id is its position among the declarations.
// GAIN has key 7 but constant_id 0, and BIAS has key 0 but constant_id 3.
TEST(WgslOverride, DeclarationsAreListedAndEachEntryPointKeepsThoseItUses) {
  const wgsl::Module m = parse_ok(kSource);
  ASSERT_EQ(m.overrides.size(), 5u);
  struct Want {
    const char* name;
    const char* key;
    OverrideType type;
    // Defaults are held as double whatever the type is, so true is 1.0. An empty optional means
    // that the pipeline has to supply the value.
    std::optional<double> default_value;
  };
  const Want want[] = {{"GAIN", "7", OverrideType::F32, 1.5},
                       {"ON", "ON", OverrideType::Bool, 1.0},
                       {"COUNT", "COUNT", OverrideType::U32, std::nullopt},
                       {"BIAS", "0", OverrideType::I32, -3.0},
                       {"LATER", "LATER", OverrideType::F32, 2.0}};
  for (std::uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(m.overrides[i].name, want[i].name);
    EXPECT_EQ(m.overrides[i].key(), want[i].key);
    EXPECT_EQ(m.overrides[i].type, want[i].type);
    EXPECT_EQ(m.overrides[i].default_value, want[i].default_value);
    EXPECT_EQ(m.overrides[i].constant_id, i);
  }
  // BIAS (3) is reached only through gained, so use is followed into called functions.
  EXPECT_EQ(m.find("shade")->overrides, (std::vector<std::uint32_t>{0, 1, 3}));
  // The product with 0.0 still counts as a use of LATER.
  EXPECT_EQ(m.find("plain")->overrides, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(m.find("counted")->overrides, (std::vector<std::uint32_t>{2}));

  // Each becomes a specialisation constant of its own id, used as a value rather than folded.
  const std::string shade = glsl_ok(m, "shade");
  EXPECT_THAT(shade, HasSubstr("layout(constant_id = 0) const float k_GAIN = 1.5;"));
  EXPECT_THAT(shade, HasSubstr("layout(constant_id = 1) const bool k_ON = true;"));
  EXPECT_THAT(shade, HasSubstr("layout(constant_id = 3) const int k_BIAS = -3;"));
  EXPECT_THAT(shade, Not(HasSubstr("k_COUNT")));
  EXPECT_THAT(shade, Not(HasSubstr("k_LATER")));
  // COUNT has no default, yet GLSL requires an initializer, so 0u is written. The absent default
  // is reported by pipeline_constants, not here.
  EXPECT_THAT(glsl_ok(m, "counted"), HasSubstr("layout(constant_id = 2) const uint k_COUNT = 0u;"));
}

TEST(WgslOverride, DeclarationErrorsNameTheirPosition) {
  struct Bad {
    const char* source;
    std::uint32_t line, column;
    const char* message;
  };
  const Bad cases[] = {
      {"override k;", 1, 1, "needs a type or an initializer"},
      {"override k: vec2<f32>;", 1, 10, "must be a bool, i32, u32 or f32"},
      {"override a = 1.0;\noverride b = a * 2.0;", 2, 16, "must be a const-expression"},
      {"override a = 1.0;\nconst c = a;", 2, 11, "must be a const-expression"},
      {"@id(3) override a = 1;\n@id(3) override b = 2;", 2, 17, "have the same @id(3)"},
      {"@id(65536) override a = 1;", 1, 5, "at most 65535"},
      {"@group(0) override a = 1;", 1, 2, "not valid on an override"},
      {"override k: f32 = 1;\noverride k = 2;", 2, 10, "redeclaration of 'k'"},
      {"override n = 4u;\nvar<private> a: array<f32, n>;", 2, 28, "const-expression"},
  };
  for (const Bad& b : cases) {
    SCOPED_TRACE(b.source);
    auto m = wgsl::parse(b.source);
    // Must stop the test, because error() may only be read when there is no value.
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().line, b.line) << wgsl::to_string(m.error());
    EXPECT_EQ(m.error().column, b.column) << wgsl::to_string(m.error());
    EXPECT_THAT(m.error().message, HasSubstr(b.message));
  }
}

// Override values are compared as raw 32-bit words, so a float is turned into its bit pattern, not
// converted to an integer.
std::uint32_t f32_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(WgslOverride, PipelineConstantsConvertAsWebGpuDoesOverTheDefaults) {
  const wgsl::Module m = parse_ok(kSource);
  const wgsl::EntryPoint& shade = *m.find("shade");
  using Constants = std::vector<std::pair<std::string, double>>;
  using Values = std::vector<wgsl::ConstantValue>;
  const auto values = [&](const wgsl::EntryPoint& e, const Constants& c) {
    return wgsl::pipeline_constants(m, e, c);
  };

  // With nothing supplied, the defaults come back in declaration order as pairs of constant_id and
  // bits. COUNT has no default, but shade doesn't use it, so this is no error.
  EXPECT_EQ(*values(shade, {}),
            (Values{{0, f32_bits(1.5f)}, {1, 1}, {3, static_cast<std::uint32_t>(-3)}}));
  // Keys are the @id where there is one; COUNT is not used by `shade` but may still be given.
  EXPECT_EQ(*values(shade, {{"7", 0.1}, {"ON", 0.0}, {"0", -7.9}, {"COUNT", 4}}),
            (Values{{0, f32_bits(0.1f)}, {1, 0}, {3, static_cast<std::uint32_t>(-7)}}));
  // For a bool, NaN and zero are false and other numbers are true. The next case, -0.25, would
  // come out false if it were truncated to an integer first.
  EXPECT_EQ((*values(shade, {{"ON", std::nan("")}}))[1].bits, 0u);
  EXPECT_EQ((*values(shade, {{"ON", -0.25}}))[1].bits, 1u);
  // The fraction is dropped before the range is judged, so 4294967295.5 fits u32 while
  // 4294967296.0 is refused below.
  EXPECT_EQ(*values(*m.find("counted"), {{"COUNT", 4294967295.5}}),
            (Values{{2, 4294967295u}}));
  // The largest double that rounds to the largest float is taken.
  const double near_max = std::ldexp(1.0, 128) - std::ldexp(1.0, 104);
  // 2^128 - 2^104 equals (2 - 2^-23) * 2^127, the largest finite float, so its bits must come
  // through unchanged.
  EXPECT_EQ((*values(shade, {{"7", near_max}}))[0].bits,
            f32_bits(std::numeric_limits<float>::max()));

  struct Refused {
    const char* entry;
    Constants constants;
    const char* message;
  };
  // GAIN is refused by name because its @id makes 7 its only key. The numeric cases sit at or just
  // past the limits, such as 2^31 for i32, or are values the type can't hold, such as infinity and
  // NaN.
  const Refused refused[] = {
      {"shade", {{"GAIN", 1.0}}, "\"GAIN\" names no override"},
      {"shade", {{"ON", 1.0}, {"ON", 0.0}}, "\"ON\" is given twice"},
      {"counted", {}, "override 'COUNT' has no default"},
      {"counted", {{"COUNT", -1.0}}, "does not fit u32"},
      {"counted", {{"COUNT", 4294967296.0}}, "does not fit u32"},
      {"shade", {{"0", 2147483648.0}}, "does not fit i32"},
      {"shade", {{"0", INFINITY}}, "does not fit i32"},
      {"shade", {{"7", 1e39}}, "not a finite f32"},
      {"shade", {{"7", std::nan("")}}, "not a finite f32"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.message);
    auto v = values(*m.find(r.entry), r.constants);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error(), HasSubstr(r.message));
  }
}

}  // namespace
