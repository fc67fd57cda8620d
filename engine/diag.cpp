#include "engine/diag.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace engine::diag {
namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3: one compression round per word, three finalisation rounds.
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, std::string_view data) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(data[i + k]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xFF) << 56;
  for (std::size_t k = 0; i + k < n; ++k) {
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + k])) << (8 * k);
  }
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

const std::array<std::uint64_t, 2>& process_key() {
  static const std::array<std::uint64_t, 2> key = [] {
    std::array<std::uint64_t, 2> k{};
    if (getrandom(k.data(), sizeof k, 0) != static_cast<ssize_t>(sizeof k)) {
      std::random_device rd;
      for (auto& word : k) word = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }
    return k;
  }();
  return key;
}

bool photo_extension(std::string_view ext) {
  static constexpr std::string_view kKinds[] = {
      "jpg", "jpeg", "jpe", "png", "tif", "tiff", "webp", "heic", "heif", "avif",
      "dng", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "raf", "rw2", "srw",
      "orf", "pef", "dcr", "kdc", "mrw", "erf", "mef", "raw"};
  for (const std::string_view k : kKinds) {
    if (k == ext) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> anon_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(file_name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (!photo_extension(ext)) return std::nullopt;
  const std::uint64_t h = siphash13(process_key(), file_name) & 0xFFFFFFFFFFFFULL;
  return fmt::format("foto-{:012x}.{}", h, ext);
}

}  // namespace engine::diag
