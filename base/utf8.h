// UTF-8 checks shared by the helpers that take text from outside: environment values, thread
// names cut to the kernel's limit, file contents read as text. Validity is the strict Unicode
// definition (no overlong forms, no surrogates, nothing above U+10FFFF), so that text accepted
// here can be handed to JSON writers and the page without further checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

// True when the bytes are well-formed UTF-8 (the empty text is).
bool valid(std::string_view bytes);

// The largest length n <= max_bytes (and <= bytes.size()) at which the text can be cut without
// splitting a multi-byte sequence: byte n is not a continuation byte.
std::size_t floor_boundary(std::string_view bytes, std::size_t max_bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal subpart (the Unicode standard's recommended practice), so that readers of outside
// text agree on where a broken sequence ends.
std::string lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point; surrogates and values past U+10FFFF become U+FFFD.
void append(std::string& out, char32_t c);

}  // namespace base::utf8
