/*
 * Checks the shape of a page call and splits it into a name and arguments, which stay JSON text
 * for the handler to read.
 */
#include "platform/shell/envelope.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace platform_shell::envelope {

std::expected<Call, std::string> read_call(std::string_view text) {
  // With exceptions off, bad text yields a discarded value, which is no object and so fails the
  // next test.
  const nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    return std::unexpected(std::string("malformed command call"));
  }
  Call call;
  call.command = message["cmd"].get<std::string>();
  const auto args = message.find("args");
  if (args == message.end() || args->is_null()) {
    call.args = "{}";
  } else if (args->is_object()) {
    call.args = args->dump();
  } else {
    return std::unexpected(
        fmt::format("invalid args for command `{}`: expected an object", call.command));
  }
  return call;
}

}  // namespace platform_shell::envelope
