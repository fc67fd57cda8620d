// The program's version text, as the build gives it ("6.0.0"): written into the log's start
// line, support reports, the update check and the state files that only the same version may
// read back. It lives in an object of its own, so a build of the program for tests can carry
// another version and nothing else compiles twice.
#pragma once

#include <string_view>

namespace app::main {

std::string_view version();

}  // namespace app::main
