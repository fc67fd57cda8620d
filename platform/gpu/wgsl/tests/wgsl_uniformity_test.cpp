/*
 * Checks the rule that a barrier may be reached only in uniform control flow, where all
 * invocations of a workgroup take the same path. kernel() wraps a short body in a fixed module
 * that offers uniform and non-uniform values to branch on. A table of bodies then runs through
 * wgsl::parse, each either accepted or refused with a given piece of message. A last test pins the
 * reported position, which depends on the exact line count of the wrapper.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/gpu/wgsl.h"

namespace wgsl = platform_gpu::wgsl;
using ::testing::HasSubstr;

namespace {

// body becomes the inside of main, while extra goes in at module scope before it, which is where
// helper functions belong. Both must be non-null, since they are appended as C strings.
std::string kernel(const char* body, const char* extra = "") {
  return std::string(R"(
@group(0) @binding(0) var<storage, read> ro: array<u32>;
@group(0) @binding(1) var<storage, read_write> rw: array<u32>;
@group(0) @binding(2) var<storage, read_write> counter: atomic<u32>;
var<workgroup> shared_v: u32;
)") + extra + R"(
@compute @workgroup_size(64)
fn main(@builtin(local_invocation_id) lid: vec3<u32>, @builtin(workgroup_id) wid: vec3<u32>,
        @builtin(global_invocation_id) gid: vec3<u32>) {
)" + body + "\n}\n";
}

// One row of the table. error is matched as a substring, so a row can stop before a part that
// varies, such as the position after "at".
struct Case {
  const char* name;
  const char* body;
  const char* extra;
  const char* error;  // nullptr: accepted
};

TEST(WgslUniformity, BarriersOnlyInUniformControlFlow) {
  // sync_if is legal by itself: its barrier depends on n, so the demand for uniformity passes to
  // the argument at each call. early returns at different points for different x, but its caller's
  // flow joins again after the call. store_to carries the uniformity of v into whatever p points
  // at.
  const char* helpers = R"(
fn sync() { workgroupBarrier(); }
fn sync_if(n: u32) { if (n > 0u) { workgroupBarrier(); } }
fn early(x: u32) -> u32 { if (x == 0u) { return 1u; } return 2u; }
fn store_to(p: ptr<function, u32>, v: u32) { *p = v; }
fn pass_through(x: u32) -> u32 { return x; }
)";
  // Workgroup ids and read-only storage count as uniform; invocation ids, writable storage,
  // workgroup memory and atomic results do not. Many rows come in pairs that differ only in wid
  // against lid, which shows that the value causes the refusal and not the shape of the code. A
  // non-uniform return spoils everything after it in main, a continue spoils the rest of the loop
  // body, and a break stops mattering once the loop has ended.
  const Case cases[] = {
      {"plain", "workgroupBarrier(); storageBarrier();", "", nullptr},
      {"uniform branch", "if (wid.x == 0u) { workgroupBarrier(); }", "", nullptr},
      {"read-only storage bound", "for (var i = 0u; i < ro[0]; i++) { workgroupBarrier(); }", "", nullptr},
      {"non-uniform branch", "if (lid.x < 8u) { workgroupBarrier(); }", "",
       "'workgroupBarrier' must only be called from uniform control flow"},
      {"after non-uniform return", "if (gid.x >= 100u) { return; }\nworkgroupBarrier();", "",
       "'workgroupBarrier' must only be called from uniform control flow"},
      {"return after barrier", "workgroupBarrier();\nif (gid.x >= 100u) { return; }", "", nullptr},
      {"non-uniform loop bound", "for (var i = 0u; i < lid.x; i++) { storageBarrier(); }", "",
       "'storageBarrier' must only be called from uniform control flow"},
      {"after loop with non-uniform break", "var i = 0u;\nloop { if (i >= lid.x) { break; } i++; }\nworkgroupBarrier();",
       "", nullptr},
      {"after non-uniform continue",
       "for (var i = 0u; i < 4u; i++) { if (lid.x == i) { continue; } workgroupBarrier(); }", "",
       "'workgroupBarrier' must only be called from uniform control flow"},
      {"variable set under non-uniform branch", "var k = 0u;\nif (lid.x == 0u) { k = 1u; }\nif (k == 0u) { workgroupBarrier(); }",
       "", "must only be called from uniform control flow"},
      {"variable set under uniform branch", "var k = 0u;\nif (wid.x == 0u) { k = 1u; }\nif (k == 0u) { workgroupBarrier(); }",
       "", nullptr},
      {"read-write storage", "if (rw[0] == 0u) { workgroupBarrier(); }", "", "must only be called from uniform control flow"},
      {"workgroup memory", "if (shared_v == 0u) { workgroupBarrier(); }", "", "must only be called from uniform control flow"},
      {"atomic result", "if (atomicLoad(&counter) == 0u) { workgroupBarrier(); }", "",
       "must only be called from uniform control flow"},
      {"switch", "switch lid.x { case 0u: { workgroupBarrier(); } default: {} }", "",
       "must only be called from uniform control flow"},
      {"short circuit", "if (wid.x == 0u && lid.x == 0u) { workgroupBarrier(); }", "",
       "must only be called from uniform control flow"},
      {"callee under non-uniform branch", "if (lid.x == 0u) { sync(); }", helpers,
       "'sync' must only be called from uniform control flow (it reaches 'workgroupBarrier' at"},
      {"callee in uniform flow", "sync();", helpers, nullptr},
      {"non-uniform argument", "sync_if(lid.x);", helpers, "argument 'n' of 'sync_if' must be uniform here"},
      {"uniform argument", "sync_if(wid.y);", helpers, nullptr},
      {"callee's own early return", "let r = early(lid.x);\nworkgroupBarrier();\nrw[0] = r;", helpers, nullptr},
      {"callee result", "if (pass_through(lid.x) == 0u) { workgroupBarrier(); }", helpers,
       "must only be called from uniform control flow"},
      {"uniform callee result", "if (pass_through(wid.x) == 0u) { workgroupBarrier(); }", helpers, nullptr},
      {"written through a pointer", "var c = 0u;\nstore_to(&c, lid.x);\nif (c == 0u) { workgroupBarrier(); }", helpers,
       "must only be called from uniform control flow"},
      {"uniform write through a pointer", "var c = 0u;\nstore_to(&c, wid.x);\nif (c == 0u) { workgroupBarrier(); }", helpers,
       nullptr},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto m = wgsl::parse(kernel(c.body, c.extra));
    if (!c.error) {
      // gtest evaluates the streamed text only when the check fails, so error() is not read from a
      // successful result.
      EXPECT_TRUE(m.has_value()) << wgsl::to_string(m.error());
    } else {
      // An ASSERT is needed because error() is read next; it also ends the whole test, so later
      // rows do not run.
      ASSERT_FALSE(m.has_value());
      EXPECT_THAT(m.error().message, HasSubstr(c.error));
      EXPECT_GT(m.error().line, 0u);
    }
  }
}

TEST(WgslUniformity, ErrorPointsAtTheBarrier) {
  auto m = wgsl::parse(kernel("if (lid.x == 0u) {\n  workgroupBarrier();\n}"));
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().line, 11u);
  EXPECT_EQ(m.error().column, 3u);
}

}  // namespace
