/*
 * Collects facts about the machine from text files under /etc, /usr/lib and /proc, from uname and
 * from the scheduler, and turns a failed read into an empty optional or a 0. The file-based
 * readers load the text with read_text and hand it to parsers that open nothing themselves. Those
 * parsers share each_line, whose callback returns true to end the scan, and that choice decides
 * whether the first or the last matching line counts. Nothing is cached, so each call reads
 * afresh.
 */
#include "platform/os/system.h"

#include "base/text.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>

namespace platform_os {
namespace {

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // Reads to the end of the file instead of asking for its size first, because files under /proc
  // report a size of 0.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string_view trim(std::string_view s) { return base::text::trim_ascii(s, " \t\r\n"); }

// Calls f(line) for each line; stops when f returns true.
template <class F>
bool each_line(std::string_view text, F f) {
  // Blank lines reach f, but a final newline adds no extra one: "a\n\nb\n" gives "a", "" and "b".
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    if (f(line)) return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

// os-release values follow shell quoting: double quotes with backslash escapes of $ " \ `,
// single quotes taken literally, or a bare word.
std::string unquote(std::string_view v) {
  std::string out;
  // The quote character now open, or 0 outside quotes. Quoted and bare pieces join up, so "a
  // b"'c'd becomes a bcd.
  char quote = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0; else out += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < v.size() &&
                 std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos) {
        out += v[++i];
      } else {
        out += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '\\' && i + 1 < v.size()) {
      out += v[++i];
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key) {
  std::optional<std::uint64_t> found;
  each_line(text, [&](std::string_view line) {
    // The size test keeps line[key.size()] in range, and the colon stops a key from matching a
    // longer name that starts with it.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ':') {
      return false;
    }
    const std::string_view rest = trim(line.substr(key.size() + 1));
    std::uint64_t v = 0;
    const auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (ec != std::errc() || p == rest.data()) return true;
    const std::string_view unit = trim(rest.substr(static_cast<std::size_t>(p - rest.data())));
    // The bound lets parse_meminfo shift left by 10 without overflow. "MemTotal: 16384 kB" gives v
    // = 16384 and unit "kB", which becomes 16777216 bytes there.
    if (unit == "kB" && v <= (UINT64_MAX >> 10)) found = v;
    return true;
  });
  return found;
}

}  // namespace

std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> value;
  each_line(text, [&](std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() == '#') return false;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) return false;
    value = unquote(line.substr(eq + 1));
    return false;  // a later assignment wins, as when the file is sourced
  });
  return value;
}

std::optional<std::string> cpuinfo_model_name(std::string_view text) {
  std::optional<std::string> name;
  each_line(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || trim(line.substr(0, colon)) != "model name") return false;
    const std::string_view v = trim(line.substr(colon + 1));
    if (!v.empty()) name = std::string(v);
    // The first "model name" line settles it, even when its value is empty.
    return true;
  });
  return name;
}

std::optional<MemoryFacts> parse_meminfo(std::string_view text) {
  const auto total = meminfo_kib(text, "MemTotal");
  const auto available = meminfo_kib(text, "MemAvailable");
  if (!total || !available || *total == 0) return std::nullopt;
  return MemoryFacts{*total << 10, *available << 10};
}

std::optional<std::string> os_pretty_name() {
  // Both keys are tried in one file before the next is opened, so a NAME in /etc wins over a
  // PRETTY_NAME in /usr/lib.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    const auto text = read_text(path);
    if (!text) continue;
    for (const char* key : {"PRETTY_NAME", "NAME"}) {
      auto v = os_release_value(*text, key);
      if (v && !trim(*v).empty()) return std::string(trim(*v));
    }
  }
  return std::nullopt;
}

std::optional<std::string> kernel_release() {
  utsname u{};
  if (uname(&u) != 0) return std::nullopt;
  const std::string_view release = trim(u.release);
  if (release.empty()) return std::nullopt;
  return std::string(release);
}

std::optional<std::string> cpu_name() {
  const auto text = read_text("/proc/cpuinfo");
  if (!text) return std::nullopt;
  return cpuinfo_model_name(*text);
}

std::uint32_t logical_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the processors in the affinity mask. The call fails when the kernel's mask does
  // not fit cpu_set_t; the online count then stands in, ignoring affinity.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::uint32_t>(n);
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::uint32_t>(n) : 0;
}

std::optional<MemoryFacts> memory() {
  const auto text = read_text("/proc/meminfo");
  if (!text) return std::nullopt;
  return parse_meminfo(*text);
}

}  // namespace platform_os
