/*
 * Pins which bytes the trimming functions remove or leave and how far ASCII case folding reaches,
 * with malformed UTF-8 and bytes next to the letter ranges among the inputs.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(Text, TrimTakesTheUnicodeWhiteSpaceSetAndStopsAtBrokenBytes) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\f\v", ""},
      {"\xC2\xA0 a b\xE3\x80\x80", "a b"},           // U+00A0 before, U+3000 after
      {"\xE2\x80\xAF" "x" "\xE2\x80\x8A", "x"},       // U+202F, U+200A
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},       // U+200B is not white space
      {"x\xC2", "x\xC2"},                              // a cut sequence stays
      {" \x80 ", "\x80"},                              // a lone continuation byte stays
      {"\xC2\x85y\xC2\x85", "y"},                      // U+0085
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::trim(c.in), c.out) << c.in;
}

TEST(Text, AsciiHelpers) {
  EXPECT_EQ(base::text::trim_ascii("  a b\t\n"), "a b");
  // With a set of one space the inner tabs become the ends and stay.
  EXPECT_EQ(base::text::trim_ascii(" \t a \t", " "), "\t a \t");
  EXPECT_EQ(base::text::trim_ascii("    ", " "), "");
  // '@' and '[' sit just before 'A' and just after 'Z', so an off-by-one range would change them.
  EXPECT_EQ(base::text::ascii_lower("AbZ\xC3\x89@["), "abz\xC3\x89@[");
  EXPECT_TRUE(base::text::iequals_ascii("Vulkan", "vULKAN"));
  EXPECT_FALSE(base::text::iequals_ascii("Vulkan", "Vulkan "));
  // These two differ only in bit 0x20, like a letter pair, yet are not letters.
  EXPECT_FALSE(base::text::iequals_ascii("@", "`"));
}

}  // namespace
