// The version object of the update tests' package: the program as the next version.
#include "app/main/version.h"

namespace app::main {

std::string_view version() { return "6.0.1"; }

}  // namespace app::main
