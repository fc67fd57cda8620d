/*
 * Checks the lookup of files embedded in the test program: the one sample must be found under its
 * full name, byte for byte, and other names must find nothing.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/tests/base_test_data.h"

namespace {

std::string_view text_of(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(Embed, FindsTheFileByNameWithItsExactBytes) {
  const auto bytes = base_test_data::find("data/sample.txt");
  ASSERT_TRUE(bytes.has_value());
  // The escaped bytes are UTF-8 and must arrive unconverted, as must both line ends.
  EXPECT_EQ(text_of(*bytes), "Dravik embeds this line.\nSegunda linha: a\xc3\xa7\xc3\xa3o!\n");
  // Aligned for vector loads, and followed by a NUL that is not part of the bytes.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes->data()) % 64, 0u);
  EXPECT_EQ(bytes->data()[bytes->size()], std::byte{0});
}

TEST(Embed, ListsEntriesAndRefusesUnknownNames) {
  ASSERT_EQ(base_test_data::entries().size(), 1u);
  EXPECT_EQ(base_test_data::entries()[0].name, "data/sample.txt");
  // Names match as a whole: a bare file name, an empty one or one extra character finds nothing.
  EXPECT_FALSE(base_test_data::find("sample.txt").has_value());
  EXPECT_FALSE(base_test_data::find("").has_value());
  EXPECT_FALSE(base_test_data::find("data/sample.txt2").has_value());
}

}  // namespace
