// Run diagnostics: what logs, error reports and timing lines need without giving away the user's
// files or swamping the computer. Photo names become keyed hashes that are stable within one
// process (lines about the same photo still match) and mean nothing after it; log lines start
// with a UTC stamp; the computer's facts are gathered for the start line and support reports;
// and one process-wide gate limits how many photos are decoded at once by the background
// analyses, letting the page's thumbnails go first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace engine {

namespace diag {

// "foto-" + 12 lower-case hex digits + "." + the lower-case extension; none when the extension
// is not one of a photo or media kind. A name already in that form is only lower-cased.
std::optional<std::string> anon_name(std::string_view file_name);

// "YYYY-MM-DD hh:mm:ss UTC" of seconds since 1970-01-01 00:00:00 UTC.
std::string utc_stamp(std::uint64_t seconds);

struct SystemInfo {
  std::string os;          // "linux"
  std::string os_version;  // distribution name and kernel release
  std::string arch;
  std::string cpu;         // empty when unknown
  std::uint32_t cores = 0;
  std::uint64_t ram_mb = 0;
  std::uint64_t ram_free_mb = 0;
};

SystemInfo system_info();
std::string os_version();
// The os_version text from its parts: the distribution's pretty name ("Linux" without one) and
// " (kernel {release})" when the release is known.
std::string os_version_from(const std::optional<std::string>& pretty_name,
                            const std::optional<std::string>& kernel_release);

}  // namespace diag

// Limits the photos decoded at the same time by the burst analysis (normal takers) and the
// thumbnail worker (urgent takers). A normal taker never takes a slot while an urgent one waits.
struct DecodeGate {
  // The one gate of this process; its limit is 2 until a burst analysis sets it.
  static DecodeGate& instance();

  void acquire();
  void acquire_urgent();
  void release();
  // A new limit (0 acts as 1); waiting takers re-check against it.
  void set_limit(std::uint32_t limit);
  std::uint32_t limit() const;
  std::uint32_t in_use() const;

  // The limit a burst analysis sets from the logical processor count (0 when unknown) and the
  // available memory in bytes (none when unknown).
  static std::uint32_t limit_for(std::uint32_t processors, std::optional<std::uint64_t> available);

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t limit_value = 2;
  std::uint32_t used = 0;
  std::uint32_t urgent_waiting = 0;
};

}  // namespace engine
