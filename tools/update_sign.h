// Signing of update packages, for the maker's release steps and for the tests' packages: a key
// pair whose public half goes into the build setting DRAVIK_UPDATE_PUBKEY, and the manifest's
// `signature` for a package (base64 of a minisign signature text whose trusted comment is
// "dravik <version>").
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace update_sign {

struct KeyPair {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
};

KeyPair generate();
// base64 of "Ed", the key id and the public key.
std::string public_key_text(const KeyPair& key);
// The secret key file's one line (base64 of "Ed", id, secret key) and back; false when malformed.
std::string secret_key_text(const KeyPair& key);
bool read_secret_key(std::string_view text, KeyPair& key);

struct SignOptions {
  std::string algorithm = "ED";  // "Ed" signs the file itself instead of its digest (tests)
  std::string trusted_comment;
};

// The signature text of `file` (four lines).
std::string signature_text(const KeyPair& key, std::span<const char> file, const SignOptions& options);
// The same as the manifest carries it: base64 of the text.
std::string manifest_signature(const KeyPair& key, std::span<const char> file, std::string_view version);

std::string to_base64(std::span<const std::uint8_t> bytes);

}  // namespace update_sign
