/*
 * Hands out the text that the build defines as DRAVIK_VERSION.
 */
#include "app/main/version.h"

namespace app::main {

std::string_view version() { return DRAVIK_VERSION; }

}  // namespace app::main
