// The envelope of a page command: the one text the page's `invoke` posts, `{"cmd": name,
// "args": object or null}`, read into the command's name and its arguments' JSON text. Any other
// text is refused with the shell's own error, which the page gets as the rejection.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace platform_shell::envelope {

struct Call {
  std::string command;
  std::string args;  // a compact JSON object, "{}" for null or absent arguments
};

// "malformed command call" when the text is not an object with a string "cmd"; "invalid args
// for command `<name>`: expected an object" when "args" is neither an object nor null.
std::expected<Call, std::string> read_call(std::string_view text);

}  // namespace platform_shell::envelope
