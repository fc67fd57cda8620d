/*
 * Sends one JSON request and folds the outcome into an ApiReply, so a failed connection and a
 * server failure look the same to the caller. api_request chooses between the installed
 * replacement and the real HTTPS post. The replacement is shared by the whole process and guarded
 * by a mutex.
 */
#include "app/suporte/api.h"

#include <mutex>
#include <utility>
#include <vector>

#include "app/main/version.h"
#include "app/service_settings.h"
#include "platform/net/https.h"

namespace app::suporte {

namespace {

std::mutex g_api_request_lock;
ApiRequest g_api_request;

// A missing member and one of another type both give the fallback, so an "error" sent as a number
// reads as "".
std::string member_text(const nlohmann::json& j, const char* name, std::string fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

ApiReply api_over_https(std::string_view base, std::string_view path,
                        const std::optional<std::string>& authorization, const nlohmann::json& body) {
  const ServiceSettings settings = service_settings();
  const std::string version(main::version());
  std::vector<platform_net::Header> headers{
      {"x-requested-with", "lyn"},
      {"user-agent", "Dravik/" + version},
      {"x-dravik-version", version},
      {"content-type", "application/json; charset=utf-8"},
  };
  if (authorization) headers.push_back({"authorization", "Bearer " + *authorization});
  platform_net::Options options;
  options.limit = settings.http_limit;
  options.extra_ca_file = settings.extra_ca_file;
  const std::string url = std::string(base) + std::string(path);
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = platform_net::post(url, headers, text, options);
  ApiReply reply;
  // No answer, a 5xx status and a status below 100 all return the untouched reply: Unreachable,
  // status 0, null body.
  if (!answer || answer->status >= 500 || answer->status < 100) return reply;
  // Parsing without exceptions marks bad text as discarded; that mark is turned into a plain null
  // before it reaches the caller.
  const nlohmann::json parsed = nlohmann::json::parse(answer->body, nullptr, false);
  const nlohmann::json value = parsed.is_discarded() ? nlohmann::json() : parsed;
  // Success is exactly 200. The other statuses from 100 to 499, 204 included, come back as
  // Refused.
  if (answer->status == 200) {
    reply.kind = ApiReply::Kind::Ok;
    reply.body = value;
    reply.status = 200;
    return reply;
  }
  reply.kind = ApiReply::Kind::Refused;
  reply.status = static_cast<std::uint16_t>(answer->status);
  reply.error = member_text(value, "error", "");
  reply.message = member_text(value, "message", std::string(kDefaultMessage));
  return reply;
}

}  // namespace

ApiReply api_request(std::string_view base, std::string_view path,
                     const std::optional<std::string>& authorization, const nlohmann::json& body) {
  ApiRequest request;
  {
    // The function is copied under the lock and called after its release, so a slow request does
    // not hold up set_api_request.
    std::lock_guard hold(g_api_request_lock);
    request = g_api_request;
  }
  if (!request) return api_over_https(base, path, authorization, body);
  return request(base, path, authorization, body);
}

void set_api_request(ApiRequest request) {
  std::lock_guard hold(g_api_request_lock);
  g_api_request = std::move(request);
}

}  // namespace app::suporte
