// Text formatting for the whole code base goes through {fmt}: libstdc++ 12 has no <format>. This
// header pulls in {fmt}'s full formatting API and names its entry points under base:: so that a
// later move to std::format touches one file. Libraries are free to call fmt:: directly; widely
// included headers should include <fmt/core.h> only when they must, or nothing at all.
#pragma once

#include <fmt/format.h>

namespace base {

using fmt::format;
using fmt::format_to;
using fmt::format_to_n;
using fmt::formatted_size;

}  // namespace base
