// The one request the program makes to the maker's HTTPS service on behalf of features other
// than the error reports: a JSON body posted to a path under the service's base address, with the
// answer sorted into a success body, no answer at all, or a refusal with the service's code and
// message. Tests may install their own request in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace app::suporte {

struct ApiReply {
  enum class Kind { Ok, Unreachable, Refused } kind = Kind::Unreachable;
  nlohmann::json body;   // Ok: the answer's JSON (null when it was not JSON)
  std::string error;     // Refused: the answer's "error", or ""
  std::string message;   // Refused: the answer's "message", or the default below
  std::uint16_t status = 0;
};

inline constexpr std::string_view kDefaultMessage = "Não foi possível falar com o servidor.";

using ApiRequest = std::function<ApiReply(std::string_view base, std::string_view path,
                                          const std::optional<std::string>& authorization,
                                          const nlohmann::json& body)>;

// Posts `body` to base + path and sorts the answer. Blocks; run it on the blocking pool.
ApiReply api_request(std::string_view base, std::string_view path,
                     const std::optional<std::string>& authorization, const nlohmann::json& body);

// Replaces the request for this process (tests); an empty function puts the real one back.
void set_api_request(ApiRequest request);

}  // namespace app::suporte
