// Signatures and public keys in the minisign format, as the update packages carry them. A public
// key is the base64 of "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature text has
// four lines: an untrusted comment, the base64 of the algorithm ("ED": Ed25519 over the file's
// BLAKE2b-512 digest), the key id and the 64-byte signature, the trusted comment, and the base64
// of the global signature, which covers the signature and the trusted comment together.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace platform_net::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  std::string algorithm;  // two letters as written: "ED" or the unhashed "Ed"
  KeyId id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

using Digest = std::array<std::uint8_t, 64>;

// Errors are English texts; every one names the signature or the key.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64);
// The signature text itself (not its base64).
std::expected<Signature, std::string> read_signature(std::string_view text);
// base64 text to bytes; none when it is not base64.
std::expected<std::string, std::string> from_base64(std::string_view base64);

// Checks, in order: the algorithm "ED", the key id, the signature over the digest, the global
// signature over signature and trusted comment, and that the trusted comment is `comment`.
std::expected<void, std::string> verify(const Signature& signature, const PublicKey& key,
                                        const Digest& blake2b_512, std::string_view comment);

// Streaming BLAKE2b-512 of a file's bytes.
class Hasher {
 public:
  Hasher();
  void update(std::span<const char> bytes);
  Digest finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

}  // namespace platform_net::minisign
