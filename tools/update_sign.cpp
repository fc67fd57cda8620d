/*
 * Makes Ed25519 key pairs and writes minisign texts with libsodium. generate fills a KeyPair, the
 * two key text functions pack it as base64, and read_secret_key turns the secret form back into a
 * KeyPair for later signing. signature_text signs the file and then signs that signature together
 * with the trusted comment; manifest_signature wraps the whole text in base64 once more. Nothing
 * is kept between calls: the key travels as an argument.
 */
#include "tools/update_sign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

namespace update_sign {

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace

std::string to_base64(std::span<const std::uint8_t> bytes) {
  // The encoded length counts the terminating NUL, so the string is cut back to the text
  // afterwards: 42 bytes of public key data give 56 characters in a buffer of 57.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

KeyPair generate() {
  [[maybe_unused]] const int ready = sodium_init();
  KeyPair k;
  randombytes_buf(k.id.data(), k.id.size());
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  return k;
}

std::string public_key_text(const KeyPair& key) {
  std::vector<std::uint8_t> b = bytes_of("Ed");
  b.insert(b.end(), key.id.begin(), key.id.end());
  b.insert(b.end(), key.public_key.begin(), key.public_key.end());
  return to_base64(b);
}

std::string secret_key_text(const KeyPair& key) {
  std::vector<std::uint8_t> b = bytes_of("Ed");
  b.insert(b.end(), key.id.begin(), key.id.end());
  b.insert(b.end(), key.secret_key.begin(), key.secret_key.end());
  return to_base64(b);
}

bool read_secret_key(std::string_view text, KeyPair& key) {
  [[maybe_unused]] const int ready = sodium_init();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // 2 tag bytes, 8 id bytes and 64 secret key bytes.
  std::uint8_t raw[74];
  std::size_t n = 0;
  // With no ignored characters and no end pointer given, a leftover character makes decoding fail,
  // which is why trailing line ends are stripped first. key is written after these checks, so a
  // rejected text leaves it unchanged.
  if (sodium_base642bin(raw, sizeof raw, text.data(), text.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      n != 74 || raw[0] != 'E' || raw[1] != 'd') {
    return false;
  }
  std::memcpy(key.id.data(), raw + 2, 8);
  std::memcpy(key.secret_key.data(), raw + 10, 64);
  // The text holds no public key; it is recovered from the secret key.
  crypto_sign_ed25519_sk_to_pk(key.public_key.data(), key.secret_key.data());
  return true;
}

std::string signature_text(const KeyPair& key, std::span<const char> file, const SignOptions& options) {
  [[maybe_unused]] const int ready = sodium_init();
  std::uint8_t sig[64];
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  // "ED" signs the 64-byte BLAKE2b digest of the file; another tag signs the raw bytes. The tag is
  // copied into the signature line, which tells a verifier which way to check.
  if (options.algorithm == "ED") {
    std::uint8_t digest[64];
    crypto_generichash(digest, sizeof digest, data, file.size(), nullptr, 0);
    crypto_sign_detached(sig, nullptr, digest, sizeof digest, key.secret_key.data());
  } else {
    crypto_sign_detached(sig, nullptr, data, file.size(), key.secret_key.data());
  }
  std::vector<std::uint8_t> line = bytes_of(options.algorithm);
  line.insert(line.end(), key.id.begin(), key.id.end());
  line.insert(line.end(), sig, sig + 64);
  // The second signature covers the first one followed by the comment text without its "trusted
  // comment: " label, so changing either invalidates it.
  std::vector<std::uint8_t> covered(sig, sig + 64);
  covered.insert(covered.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::uint8_t global[64];
  crypto_sign_detached(global, nullptr, covered.data(), covered.size(), key.secret_key.data());
  return "untrusted comment: signature from the Dravik release signer\n" + to_base64(line) +
         "\ntrusted comment: " + options.trusted_comment + "\n" + to_base64(std::span(global)) + "\n";
}

std::string manifest_signature(const KeyPair& key, std::span<const char> file, std::string_view version) {
  // The algorithm keeps its default, so manifests carry digest signatures.
  SignOptions o;
  o.trusted_comment = "dravik " + std::string(version);
  const std::string text = signature_text(key, file, o);
  return to_base64(bytes_of(text));
}

}  // namespace update_sign
