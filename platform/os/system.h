// Facts about this computer for the log's start line, support reports and the batch's memory
// plan: the operating system's name and kernel release, the processor's name, the logical
// processor count and the physical memory. They come from /etc/os-release, uname, /proc/cpuinfo
// and /proc/meminfo; "available" memory is the kernel's MemAvailable estimate (what can be used
// without swapping), not the commit limit, which under overcommit says little. Every reader
// answers "unknown" rather than failing; the text parsers are exposed for their tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform_os {

struct MemoryFacts {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release), else its NAME; nothing when neither
// file gives one.
std::optional<std::string> os_pretty_name();
// The running kernel's release ("6.1.0-18-amd64"), or nothing.
std::optional<std::string> kernel_release();
// The first processor's "model name" in /proc/cpuinfo, or nothing.
std::optional<std::string> cpu_name();
// Logical processors this process may run on; 0 when unknown.
std::uint32_t logical_processors();
// MemTotal and MemAvailable; nothing when /proc/meminfo lacks either or the total is 0.
std::optional<MemoryFacts> memory();

// --- parsers of the files above ---

// The value of a KEY=value line of an os-release text, with its shell quoting undone.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key);
std::optional<std::string> cpuinfo_model_name(std::string_view text);
std::optional<MemoryFacts> parse_meminfo(std::string_view text);

}  // namespace platform_os
