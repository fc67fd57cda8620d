// The tests' source of service settings, linked in place of the build's: the settings come from
// the JSON file the environment variable DRAVIK_TEST_SERVICE names ({"base", "manifest", "pubkey",
// "email", "token", "ca_file", "limit_ms"}, each optional), or from set_test_service.
#pragma once

#include <optional>

#include "app/service_settings.h"

namespace app_test {

// Replaces the settings for this process; none goes back to the environment's file.
void set_test_service(std::optional<app::ServiceSettings> settings);

}  // namespace app_test
