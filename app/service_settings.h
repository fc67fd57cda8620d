// Where the program finds the maker's services: the support service's base address, the update
// manifest's address and the key that signs update packages, and the account's contact e-mail
// and authorization value. The shipped program takes them from its build settings (each empty
// unless the build names it; an empty address leaves that feature out). Test builds link their
// own source of settings in place of the build's.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app {

struct ServiceSettings {
  std::string service_base;     // https://host/api
  std::string update_manifest;  // https://host/.../latest.json
  std::string update_pubkey;    // base64 of a minisign public key
  std::string contact_email;
  std::string service_token;
  // A certificate file trusted besides the system's bundle (tests only; empty otherwise).
  std::string extra_ca_file;
  // The time limit of one blocking request.
  std::chrono::milliseconds http_limit{20'000};
  // In-process test runs: the file an installed update replaces (none: the running executable)
  // and what a restart does instead of replacing the process (none: the real restart).
  std::optional<std::filesystem::path> update_target;
  std::function<void()> restart_hook;
};

ServiceSettings service_settings();

}  // namespace app
