// Run diagnostics that may leave the machine (log lines, error reports) name photos without
// giving away the user's file names: a name becomes a keyed hash that is stable within one run,
// so lines about the same photo can still be matched, and means nothing after the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace engine::diag {

// "foto-" + 12 lower-case hex digits + "." + the lower-case extension; none when the extension
// is not one of a photo kind.
std::optional<std::string> anon_name(std::string_view file_name);

}  // namespace engine::diag
