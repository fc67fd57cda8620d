/*
 * Turns photo names, times and machine facts into log-ready text, and paces photo decoding with a
 * counting gate. anon_name runs an extension check, then case folding, then a hash under a key
 * that is made once and shared by later calls. The gate keeps its counters under one mutex, and
 * after each change that could let a waiter through it wakes all of them to test their own
 * condition again. A taker must pair its acquire or acquire_urgent with one release, or the slot
 * stays used.
 */
#include "engine/diag.h"

#include "base/text.h"

#include <sys/random.h>

#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/siphash.h"
#include "base/utf8.h"
#include "platform/os/system.h"

namespace engine {
namespace diag {
namespace {

// Drawn from the kernel's random source the first time a name is hashed; never stored, so the
// same file gets a different name in every process.
const base::siphash::Key& process_key() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all hash with the same key.
  static const base::siphash::Key key = [] {
    std::array<std::uint64_t, 2> k{};
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<std::uint8_t*>(k.data());
    // getrandom may deliver fewer bytes than asked, so the loop continues from where it stopped;
    // an error ends it and leaves the key to the fallback.
    while (got < sizeof k) {
      const ssize_t n = getrandom(bytes + got, sizeof k - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got < sizeof k) {
      std::random_device rd;
      for (auto& word : k) word = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    }
    return base::siphash::Key{k[0], k[1]};
  }();
  return key;
}

bool known_extension(std::string_view ext) {
  static constexpr std::string_view kKinds[] = {
      "jpg", "png", "tif", "arw", "cr2", "cr3", "nef", "dng", "raf", "orf", "rw2",
      "raw", "xmp", "mp4", "mov", "mxf", "psd", "jpeg", "tiff", "heic", "heif", "webp"};
  return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

bool hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Full Unicode lower-casing (special casing and the final sigma included), so that names
// differing only in letter case hash alike whatever the script.
std::string unicode_lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; })) {
    return base::text::ascii_lower(text);
  }
  const std::string valid = base::utf8::lossy(text);
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // This sizing call has no buffer, so U_BUFFER_OVERFLOW_ERROR is the expected outcome and len16
  // receives the length. The status is reset before each later call because ICU functions do
  // nothing when handed a failure code.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return valid;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(src.data(), len16 + 1, &len16, valid.data(), static_cast<int32_t>(valid.size()),
                &err);
  if (U_FAILURE(err)) return valid;
  // Lower-casing can lengthen text: U+0130 becomes two units. The empty locale selects root rules,
  // so the result does not depend on the machine's language.
  std::vector<UChar> low(static_cast<std::size_t>(len16) * 3 + 4);
  err = U_ZERO_ERROR;
  const int32_t low_len = u_strToLower(low.data(), static_cast<int32_t>(low.size()), src.data(),
                                       len16, "", &err);
  if (U_FAILURE(err)) return valid;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(low_len) * 3 + 4, '\0');
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, low.data(), low_len, &err);
  if (U_FAILURE(err)) return valid;
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::optional<std::string> anon_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  const std::string ext = base::text::ascii_lower(name.substr(dot + 1));
  if (!known_extension(ext)) return std::nullopt;
  const std::string_view stem = name.substr(0, dot);
  // 17 is the five characters of "foto-" plus 12 digits. Passing such names through keeps an
  // already anonymised name from being hashed a second time.
  if (stem.size() == 17 && stem.starts_with("foto-") &&
      std::all_of(stem.begin() + 5, stem.end(), hex_digit)) {
    return base::text::ascii_lower(name);
  }
  base::siphash::Hasher h(1, 3, process_key());
  // Only the stem is hashed, so IMG_1.JPG and img_1.arw share their digits and differ in
  // extension.
  h.write(unicode_lower(stem));
  // The byte 0xFF never occurs in UTF-8, so it marks the end of the stem unambiguously.
  static constexpr std::uint8_t kEnd[] = {0xFF};
  h.write(std::span<const std::uint8_t>(kEnd));
  // The mask keeps 48 bits, which is 12 hex digits; zero padding holds the length that the check
  // above recognises.
  return fmt::format("foto-{:012x}.{}", h.finish() & 0xFFFFFFFFFFFFULL, ext);
}

std::string utc_stamp(std::uint64_t s) {
  const std::uint64_t days = s / 86400;
  const std::uint64_t sod = s % 86400;
  // Civil date from a day count, with eras of 400 years starting on 1 March of year 0.
  const std::uint64_t z = days + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day last in the year. Day 11016 gives z
  // 730484, era 4, doe 146096, yoe 399, doy 365 and mp 11: 2000-02-29.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  const std::uint64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::uint64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", year, month, day, sod / 3600,
                     sod / 60 % 60, sod % 60);
}

std::string os_version_from(const std::optional<std::string>& pretty_name,
                            const std::optional<std::string>& kernel_release) {
  std::string out = pretty_name && !pretty_name->empty() ? *pretty_name : std::string("Linux");
  if (kernel_release && !kernel_release->empty()) out += fmt::format(" (kernel {})", *kernel_release);
  return out;
}

std::string os_version() {
  return os_version_from(platform_os::os_pretty_name(), platform_os::kernel_release());
}

SystemInfo system_info() {
  SystemInfo info;
  info.os = "linux";
  info.os_version = os_version();
#if defined(__x86_64__)
  info.arch = "x86_64";
#elif defined(__aarch64__)
  info.arch = "aarch64";
#else
  info.arch = "unknown";
#endif
  info.cpu = platform_os::cpu_name().value_or("");
  info.cores = platform_os::logical_processors();
  if (const auto mem = platform_os::memory(); mem && mem->total_bytes > 0) {
    info.ram_mb = mem->total_bytes / 1048576;
    info.ram_free_mb = mem->available_bytes / 1048576;
  }
  return info;
}

}  // namespace diag

DecodeGate& DecodeGate::instance() {
  static DecodeGate gate;
  return gate;
}

void DecodeGate::acquire() {
  std::unique_lock lock(mutex);
  // A steady flow of urgent takers can hold normal ones back even while slots are free.
  changed.wait(lock, [&] { return used < std::max(limit_value, 1u) && urgent_waiting == 0; });
  ++used;
}

void DecodeGate::acquire_urgent() {
  {
    std::unique_lock lock(mutex);
    // Counted before the wait, so normal takers stand back from the next free slot; the count
    // drops under the same lock that takes the slot.
    ++urgent_waiting;
    changed.wait(lock, [&] { return used < std::max(limit_value, 1u); });
    --urgent_waiting;
    ++used;
  }
  // Normal takers held back by this one re-check now.
  changed.notify_all();
}

void DecodeGate::release() {
  {
    std::lock_guard lock(mutex);
    if (used > 0) --used;
  }
  // Waking just one waiter could pick a normal taker that must keep waiting for an urgent one, and
  // the free slot would go unnoticed.
  changed.notify_all();
}

void DecodeGate::set_limit(std::uint32_t limit) {
  {
    std::lock_guard lock(mutex);
    // Lowering the limit takes no slot back: used may exceed it until enough holders release.
    limit_value = limit;
  }
  changed.notify_all();
}

std::uint32_t DecodeGate::limit() const {
  std::lock_guard lock(mutex);
  return limit_value;
}

std::uint32_t DecodeGate::in_use() const {
  std::lock_guard lock(mutex);
  return used;
}

std::uint32_t DecodeGate::limit_for(std::uint32_t processors,
                                    std::optional<std::uint64_t> available) {
  std::uint32_t cap = 2;
  if (available) {
    // The steps are 2.5 GiB and 5 GiB. With 8 processors, 3 GiB available gives min(2, 4) = 2 and
    // 6 GiB gives 4.
    if (*available < 2684354560ULL) {
      cap = 1;
    } else if (*available < 5368709120ULL) {
      cap = 2;
    } else {
      cap = 4;
    }
  }
  if (processors == 1) return 1;
  const std::uint32_t half = processors == 0 ? 2 : processors / 2;
  return std::max(std::min(cap, half), 1u);
}

}  // namespace engine
