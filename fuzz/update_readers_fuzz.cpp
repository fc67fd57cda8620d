// Drives the self-updater's readers of outside text: the release manifest, the minisign
// signature text and public key, and the base64 they are carried in. The first byte picks the
// reader; the rest is the data. A signature and key that both read are also verified against
// each other over a digest of the data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/minisign.h"
#include "platform/net/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace ms = platform_net::minisign;
  switch (data[0] % 4) {
    case 0: {
      auto release = platform_net::update::read_manifest(text, "linux-x86_64");
      if (release) (void)platform_net::update::compare_versions(release->version, "6.0.0");
      break;
    }
    case 1: {
      auto signature = ms::read_signature(text);
      auto key = ms::read_public_key("RWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJico");
      if (signature && key) {
        ms::Hasher h;
        h.update(text);
        (void)ms::verify(*signature, *key, h.finish(), "dravik 6.0.1");
      }
      break;
    }
    case 2: (void)ms::read_public_key(text); break;
    default: {
      auto decoded = ms::from_base64(text);
      if (decoded) (void)ms::read_signature(*decoded);
      break;
    }
  }
  return 0;
}
