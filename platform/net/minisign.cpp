/*
 * Decodes base64 keys and signature texts into fixed-size fields, and checks a signature against a
 * BLAKE2b-512 digest with libsodium. Data flows from next_line and from_base64 through the two
 * readers into verify, while Hasher produces the digest from the file's bytes. The readers check
 * shape and lengths; whether a signature is genuine is decided in verify alone. Failures come back
 * as English texts.
 */
#include "platform/net/minisign.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <sodium.h>

namespace platform_net::minisign {

namespace {

void sodium_ready() {
  static std::once_flag once;
  std::call_once(once, [] { [[maybe_unused]] const int ready = sodium_init(); });
}

// The header reserves 384 raw bytes aligned to 64 instead of naming the libsodium type; a library
// whose state is larger stops the build here rather than overrunning the array.
static_assert(sizeof(crypto_generichash_state) <= 384);

crypto_generichash_state* as_state(std::array<unsigned char, 384>& bytes) {
  return reinterpret_cast<crypto_generichash_state*>(bytes.data());
}

std::unexpected<std::string> bad(std::string text) { return std::unexpected(std::move(text)); }

// The next line of `text` from `at`, without its line end ("\n" or "\r\n").
std::string_view next_line(std::string_view text, std::size_t& at) {
  // A missing line comes back empty, which the prefix and length checks in read_signature then
  // reject.
  if (at >= text.size()) {
    at = text.size() + 1;
    return {};
  }
  std::size_t end = text.find('\n', at);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(at, end - at);
  if (line.ends_with('\r')) line.remove_suffix(1);
  at = end + 1;
  return line;
}

}  // namespace

std::expected<std::string, std::string> from_base64(std::string_view base64) {
  sodium_ready();
  // Four characters hold three bytes, and the extra 3 covers an incomplete group: 56 characters
  // reserve 45 bytes, and a 42-byte key is then cut to its real length.
  std::string out(base64.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  // No characters are set to be ignored and no end pointer is taken, so a space or leftover text
  // after the data makes the decoding fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), base64.data(),
                        base64.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return bad("the signature data is not base64");
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view base64) {
  auto bytes = from_base64(base64);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The letters are "Ed" here even though
  // verify accepts "ED" signatures.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
    return bad("the signature public key is not a minisign Ed25519 key");
  }
  PublicKey key;
  std::memcpy(key.id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
  constexpr std::string_view kUntrusted = "untrusted comment: ";
  constexpr std::string_view kTrusted = "trusted comment: ";
  std::size_t at = 0;
  const std::string_view untrusted = next_line(text, at);
  const std::string_view sig_line = next_line(text, at);
  const std::string_view trusted = next_line(text, at);
  const std::string_view global_line = next_line(text, at);
  if (!untrusted.starts_with(kUntrusted) || !trusted.starts_with(kTrusted) || at > text.size() + 1) {
    return bad("the signature text is not in the minisign format");
  }
  // Nothing but line ends may follow the fourth line.
  for (std::size_t i = std::min(at, text.size()); i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') return bad("the signature text is not in the minisign format");
  }
  auto sig = from_base64(sig_line);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the copies below rely on this
  // check.
  if (!sig || sig->size() != 74) return bad("the signature line is not a minisign signature");
  auto global = from_base64(global_line);
  if (!global || global->size() != 64) return bad("the global signature is not a minisign signature");
  Signature out;
  out.algorithm = sig->substr(0, 2);
  std::memcpy(out.id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Stored without its prefix, because the global signature covers the bare comment text.
  out.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

std::expected<void, std::string> verify(const Signature& signature, const PublicKey& key,
                                        const Digest& blake2b_512, std::string_view comment) {
  sodium_ready();
  if (signature.algorithm != "ED") return bad("the signature algorithm is not the hashed Ed25519 one");
  if (signature.id != key.id) return bad("the signature was made with another key");
  if (crypto_sign_verify_detached(signature.signature.data(), blake2b_512.data(), blake2b_512.size(),
                                  key.key.data()) != 0) {
    return bad("the signature does not match the file");
  }
  // The signed message is the 64 raw signature bytes followed directly by the comment, with no
  // separator.
  std::string covered(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  covered += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return bad("the global signature does not match the trusted comment");
  }
  // Compared after the global signature has passed, so the text being matched is known to come
  // from the key's holder.
  if (signature.trusted_comment != comment) return bad("the signature's trusted comment names another release");
  return {};
}

Hasher::Hasher() {
  sodium_ready();
  // No key, and 64 output bytes: BLAKE2b mixes the output length into its start state, so it must
  // equal the Digest size that finish asks for.
  crypto_generichash_init(as_state(state_), nullptr, 0, crypto_generichash_BYTES_MAX);
}

void Hasher::update(std::span<const char> bytes) {
  crypto_generichash_update(as_state(state_), reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
}

// Call it once, after the last update: finalizing uses up the state, and the constructor is what
// sets up a fresh one.
Digest Hasher::finish() {
  Digest out{};
  crypto_generichash_final(as_state(state_), out.data(), out.size());
  return out;
}

}  // namespace platform_net::minisign
