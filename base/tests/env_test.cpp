/*
 * Checks UTF-8 validation, environment lookups and whole-number parsing against fixed inputs. The
 * lookup tests set real process variables with setenv, query them, then in some cases remove them
 * and query again. Each of these tests has a variable name of its own, so a value left set by one
 * does not reach another.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/utf8.h"

namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
};

TEST(Utf8, StrictValidity) {
  // The entry with a zero byte needs its explicit length: built from the bare literal, the string
  // would end after "a" and test nothing new.
  const std::vector<Utf8Case> cases = {
      {"", true},
      {"plain ascii", true},
      {"a\xc3\xa7\xc3\xa3o", true},  // ação
      {"\xe2\x82\xac", true},        // €
      {"\xf0\x9f\x98\x80", true},    // U+1F600
      {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
      {std::string("a\0b", 3), true},
      {"\xff", false},
      {"\x80", false},  // lone continuation
      {"\xc3", false},  // cut short
      {"\xe2\x82", false},
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3\x28", false},  // bad continuation
  };
  for (const auto& c : cases) {
    // A mismatch alone would show two booleans; the trace adds the bytes that caused it.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(base::utf8::valid(c.bytes), c.valid);
  }
}

TEST(Env, ReadsTheRawValue) {
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_RAW", "  1 ação ", 1), 0);
  EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_RAW"), "  1 ação ");
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_RAW", "", 1), 0);
  EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_RAW"), "") << "an empty value is still set";
  ASSERT_EQ(unsetenv("DRAVIK_BASE_TEST_RAW"), 0);
  EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_RAW"), std::nullopt);
}

TEST(Env, AValueThatIsNotUtf8CountsAsAbsent) {
  // The second value begins with valid text, so a bad byte at the end must reject the whole value,
  // not shorten it to "ok".
  for (const char* bad : {"\xff", "ok\xc3", "\xed\xa0\x80"}) {
    ASSERT_EQ(setenv("DRAVIK_BASE_TEST_BAD", bad, 1), 0);
    EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_BAD"), std::nullopt);
  }
}

TEST(Env, PresenceCountsAnyValue) {
  // The last value is present here although get reports it as absent: presence does not depend on
  // the encoding.
  for (const char* value : {"1", "", "\xff"}) {
    ASSERT_EQ(setenv("DRAVIK_BASE_TEST_P", value, 1), 0);
    EXPECT_TRUE(base::env::present("DRAVIK_BASE_TEST_P")) << "value '" << value << "'";
  }
  ASSERT_EQ(unsetenv("DRAVIK_BASE_TEST_P"), 0);
  EXPECT_FALSE(base::env::present("DRAVIK_BASE_TEST_P"));
  EXPECT_FALSE(base::env::present(""));
  EXPECT_FALSE(base::env::present("DRAVIK_BASE_TEST_P=1"));
}

TEST(Env, UnusableNamesAreAbsent) {
  ASSERT_EQ(setenv("DRAVIK_BASE_TEST_A", "x", 1), 0);
  EXPECT_EQ(base::env::get(""), std::nullopt);
  EXPECT_EQ(base::env::get("DRAVIK_BASE_TEST_A=x"), std::nullopt);
  // Length 20 covers the 18 characters of the name set above, the zero byte and the B. A lookup
  // that stopped at the zero byte would wrongly find "x".
  EXPECT_EQ(base::env::get(std::string_view("DRAVIK_BASE_TEST_A\0B", 20)), std::nullopt);
}

}  // namespace

TEST(Env, WholeNumbers) {
  // An empty {} stands for nullopt. UINT64_MAX still parses, while the number one above it is
  // refused instead of wrapping to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"7", 7},         {"+7", 7},         {"0", 0},           {"18446744073709551615", UINT64_MAX},
      {"", {}},         {"+", {}},         {"-3", {}},         {"3x", {}},
      {" 3", {}},       {"3 ", {}},        {"++3", {}},        {"18446744073709551616", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(base::env::whole_number(text), want) << text;
}
