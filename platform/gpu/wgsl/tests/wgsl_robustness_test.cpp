// Hostile sources: every prefix of a real kernel, seeded random damage and deep nesting must
// give a module or a diagnostic, never a crash, a hang or an escaping exception.
#include <random>

#include <gtest/gtest.h>

#include "platform/gpu/wgsl.h"
#include "platform/gpu/wgsl/tests/wgsl_kernels.h"

namespace wgsl = platform_gpu::wgsl;

namespace {

// Either outcome of parsing is accepted, but a refusal must carry a message. A source that parses
// goes on through to_glsl for each entry point, so damage that the parser lets through also
// exercises the translator.
void try_all(const std::string& src) {
  auto m = wgsl::parse(src);
  if (!m) {
    EXPECT_FALSE(m.error().message.empty());
    return;
  }
  for (const auto& e : m->entry_points) {
    auto g = wgsl::to_glsl(*m, e.name, {});
    if (!g) {
      EXPECT_FALSE(g.error().message.empty());
    }
  }
}

TEST(WgslRobustness, EveryPrefixOfAKernel) {
  std::string src = wgsl_test::kColourKernel;
  // Lengths grow in steps of 3, from the empty source to just short of the whole kernel.
  for (std::size_t n = 0; n < src.size(); n += 3) try_all(src.substr(0, n));
}

TEST(WgslRobustness, RandomDamage) {
  // The fixed seed repeats the same number sequence on each run, so a failure can be reproduced.
  // An added or removed draw changes all the damage after it.
  std::mt19937 rng(12345);
  const std::string bases[] = {wgsl_test::kColourKernel, wgsl_test::kMedianTile, wgsl_test::kHistogram};
  // The last two bytes are not valid UTF-8 on their own. sizeof counts the terminating zero, which
  // the draw below leaves out by subtracting 1.
  const char alphabet[] = "(){}[]<>;:,.=+-*/%&|^!~@_0123456789aefuixyz \n\"\x80\xff";
  for (const std::string& base : bases) {
    for (int round = 0; round < 400; ++round) {
      std::string s = base;
      int edits = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < edits; ++k) {
        std::size_t at = rng() % s.size();
        switch (rng() % 3) {
          case 0: s[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
          // erase and substr clamp a length that runs past the end, so only the start position has
          // to be in range.
          case 1: s.erase(at, 1 + rng() % 8); break;
          default: s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 24)); break;
        }
        // An erase can take the last character, and the next edit would then compute rng() % 0.
        if (s.empty()) s = "x";
      }
      try_all(s);
    }
  }
}

TEST(WgslRobustness, DeepNestingIsRefused) {
  const std::string prefix = "@compute @workgroup_size(1) fn main() {\n var x = 1;\n";
  // The ASSERT inside the lambda leaves only the lambda, so the remaining shapes still run after
  // one fails. Each shape grows a different construct: parentheses, binary operators, unary
  // operators, blocks and type arguments.
  auto refused = [&](const std::string& body) {
    auto m = wgsl::parse(prefix + body + "\n}\n");
    ASSERT_FALSE(m.has_value());
    EXPECT_GT(m.error().line, 0u);
  };
  refused("x = " + std::string(100000, '(') + "1" + std::string(100000, ')') + ";");
  // A sum nests without any brackets: 1 + 1 + 1 groups as (1 + 1) + 1, one level deeper for each
  // operator.
  std::string chain = "x = 1";
  for (int i = 0; i < 50000; ++i) chain += " + 1";
  refused(chain + ";");
  std::string neg = "x = ";
  // The space keeps two minus signs from being read as the single token "--".
  for (int i = 0; i < 50000; ++i) neg += "- ";
  refused(neg + "1;");
  std::string blocks;
  for (int i = 0; i < 5000; ++i) blocks += "{";
  refused(blocks + std::string(5000, '}'));
  std::string ty = "var a: ";
  for (int i = 0; i < 5000; ++i) ty += "array<";
  refused(ty + "f32" + std::string(5000, '>') + ";");
  // Long but flat sources are fine.
  std::string flat;
  for (int i = 0; i < 3000; ++i) flat += "x = x + 1;\n";
  auto m = wgsl::parse(prefix + flat + "}\n");
  EXPECT_TRUE(m.has_value()) << wgsl::to_string(m.error());
}

TEST(WgslRobustness, ManyDeclarationsOutOfOrder) {
  // Declarations used before they are declared, in a long chain, resolve without deep recursion.
  std::string src;
  // Counting down puts c3000 first and c0 last, so each constant refers to one declared after it.
  for (int i = 3000; i > 0; --i) src += "const c" + std::to_string(i) + " = c" + std::to_string(i - 1) + " + 1;\n";
  src += "const c0 = 0;\n";
  src += "@group(0) @binding(0) var<storage, read_write> o: array<i32>;\n"
         "@compute @workgroup_size(1) fn main() { o[0] = c3000; }\n";
  auto m = wgsl::parse(src);
  ASSERT_TRUE(m.has_value()) << wgsl::to_string(m.error());
  auto g = wgsl::to_glsl(*m, "main", {});
  ASSERT_TRUE(g.has_value());
  // Each link adds 1 to c0 = 0, so c3000 must appear in the GLSL as the finished value 3000.
  EXPECT_NE(g->find("= 3000;"), std::string::npos);
}

}  // namespace
