// The program's version text, as the build gives it ("6.0.0"): written into the log's start
// line, support reports and the state files that only the same version may read back.
#pragma once

#include <string_view>

namespace app::main {

inline constexpr std::string_view kVersion = DRAVIK_VERSION;

}  // namespace app::main
