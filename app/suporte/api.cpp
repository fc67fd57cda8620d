#include "app/suporte/api.h"

#include <mutex>
#include <utility>

namespace app::suporte {

namespace {

std::mutex g_api_request_lock;
ApiRequest g_api_request;

ApiReply api_not_offered(std::string_view, std::string_view, const std::optional<std::string>&,
                     const nlohmann::json&) {
  ApiReply reply;
  reply.kind = ApiReply::Kind::Refused;
  reply.status = 404;
  reply.message = std::string(kDefaultMessage);
  return reply;
}

}  // namespace

ApiReply api_request(std::string_view base, std::string_view path,
                     const std::optional<std::string>& authorization, const nlohmann::json& body) {
  ApiRequest request;
  {
    std::lock_guard hold(g_api_request_lock);
    request = g_api_request;
  }
  if (!request) return api_not_offered(base, path, authorization, body);
  return request(base, path, authorization, body);
}

void set_api_request(ApiRequest request) {
  std::lock_guard hold(g_api_request_lock);
  g_api_request = std::move(request);
}

}  // namespace app::suporte
