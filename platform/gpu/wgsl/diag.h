// Source positions and the error that unwinds the front end. Every stage stops at the first
// problem it finds; the error travels to wgsl::parse or wgsl::to_glsl, which turn it into the
// Diagnostic they return, so no exception ever leaves the front end.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace platform_gpu::wgsl {

struct SrcPos {
  std::uint32_t line = 0;    // 1-based
  std::uint32_t column = 0;  // 1-based, in code points
};

struct CompileError {
  SrcPos pos;
  std::string message;
};

[[noreturn]] inline void fail(SrcPos pos, std::string message) {
  throw CompileError{pos, std::move(message)};
}

template <class... Args>
[[noreturn]] void failf(SrcPos pos, fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError{pos, fmt::format(format, std::forward<Args>(args)...)};
}

}  // namespace platform_gpu::wgsl
