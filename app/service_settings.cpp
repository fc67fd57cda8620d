/*
 * Copies the build's settings into a fresh record; the fields not set here keep their declared
 * defaults.
 */
#include "app/service_settings.h"

namespace app {

ServiceSettings service_settings() {
  ServiceSettings s;
  s.service_base = DRAVIK_SERVICE_BASE;
  s.update_manifest = DRAVIK_UPDATE_MANIFEST;
  s.update_pubkey = DRAVIK_UPDATE_PUBKEY;
  s.contact_email = DRAVIK_CONTACT_EMAIL;
  s.service_token = DRAVIK_SERVICE_TOKEN;
  return s;
}

}  // namespace app
