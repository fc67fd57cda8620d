// Text conversions for the text tags of profiles: lenient UTF-8 and UTF-16 decoding (invalid
// sequences become U+FFFD), white-space trimming and UTF-16BE encoding for the writer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovira_cms::text {

std::u32string decode_utf8(std::span<const std::uint8_t> bytes);
// Big-endian code units; an odd last byte is ignored, unpaired surrogates become U+FFFD.
std::u32string decode_utf16be(std::span<const std::uint8_t> bytes);
std::string encode_utf8(std::u32string_view code_points);
// Big-endian code units, surrogate pairs above U+FFFF, no terminator.
std::vector<std::uint8_t> encode_utf16be(std::string_view utf8);
// Removes Unicode white space at both ends.
std::u32string_view trim(std::u32string_view s);

}  // namespace tovira_cms::text
