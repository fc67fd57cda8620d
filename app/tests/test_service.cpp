// Linked into test programs only, before the app library, so the build's settings are never used.
#include "app/tests/test_service.h"

#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/env.h"

namespace app_test {
namespace {

// Guards the settings below, which a test may replace while a command asks for them.
std::mutex g_test_service_lock;
// Empty means that service_settings turns to the environment's file.
std::optional<app::ServiceSettings> g_test_service;

// A missing variable, an unreadable file or a text that is not a JSON object gives the default
// settings; parsing is told not to throw.
app::ServiceSettings from_environment() {
  app::ServiceSettings s;
  const auto file = base::env::get("DRAVIK_TEST_SERVICE");
  if (!file) return s;
  std::ifstream in(*file, std::ios::binary);
  const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
  if (!j.is_object()) return s;
  // Leaves the default in place when the key is absent or not a string.
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text("base", s.service_base);
  text("manifest", s.update_manifest);
  text("pubkey", s.update_pubkey);
  text("email", s.contact_email);
  text("token", s.service_token);
  text("ca_file", s.extra_ca_file);
  // A negative or fractional limit is ignored and the default limit stays.
  if (auto it = j.find("limit_ms"); it != j.end() && it->is_number_unsigned()) {
    s.http_limit = std::chrono::milliseconds(it->get<std::uint64_t>());
  }
  return s;
}

}  // namespace

void set_test_service(std::optional<app::ServiceSettings> settings) {
  std::lock_guard hold(g_test_service_lock);
  g_test_service = std::move(settings);
}

}  // namespace app_test

namespace app {

// The environment's file is read again on each call, outside the lock.
ServiceSettings service_settings() {
  {
    std::lock_guard hold(app_test::g_test_service_lock);
    if (app_test::g_test_service) return *app_test::g_test_service;
  }
  return app_test::from_environment();
}

}  // namespace app
