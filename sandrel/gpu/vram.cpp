/*
 * Finds a card's free memory in two steps: collect a CardRecord per card, from sysfs files or from
 * the output of nvidia-smi, then let match_records pick the one that fits the key. query_free
 * chooses the source by vendor id. Failures travel up as empty optionals or an empty list, and a
 * card or line that does not parse is dropped without spoiling the others. The list behind
 * memory() is separate: query_free neither reads nor fills it, so that is up to the caller.
 */
#include "sandrel/gpu/vram.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/env.h"
#include "base/text.h"
#include "platform/os/process.h"

namespace sandrel_gpu::vram {

namespace {

// Takes one optional '+' and then 1 to 64 hex digits; a "0x" prefix fails at the 'x', so callers
// strip it first. "1f" gives 1 * 16 + 15 = 31.
std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 64) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + static_cast<std::uint64_t>(d);
    // Checked after each digit, so v stays below 2^36 and cannot wrap, while long runs of leading
    // zeros still pass.
    if (v > 0xFFFF'FFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::filesystem::path> find_on_path(std::string_view name) {
  auto path = base::env::get("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty PATH elements are skipped, not read as the current directory the way a shell does.
    if (!dir.empty()) {
      std::filesystem::path p = std::filesystem::path(dir) / name;
      if (::access(p.c_str(), X_OK) == 0) return p;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// "00000000:01:00.0, 0x268410DE, 20000" becomes bus 0:1:0.0, device id 0x2684 and 20000 * 1048576
// = 20971520000 bytes.
std::optional<CardRecord> parse_nvidia_line(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    auto comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  auto bus = parse_bus_id(fields[0]);
  if (!bus) return std::nullopt;
  std::string_view id = base::text::trim(fields[1]);
  while (id.starts_with("0x")) id.remove_prefix(2);
  while (id.starts_with("0X")) id.remove_prefix(2);
  auto dev = parse_hex_u32(id);
  if (!dev) return std::nullopt;
  auto mib = base::env::whole_number(base::text::trim(fields[2]));
  // 2^44 MiB times 2^20 would be 2^64 and wrap to 0; one MiB less still fits.
  if (!mib || *mib >= (std::uint64_t{1} << 44)) return std::nullopt;
  // The upper 16 bits hold the device id, the lower 16 the vendor id.
  return CardRecord{*mib * 1'048'576, bus, *dev >> 16};
}

}  // namespace

// Cuts at the first two colons and the next dot and reads the four parts as hex numbers, so
// "00000000:01:00.0" and "0000:01:00.0" compare equal. A further colon lands in the device part
// and is refused there.
std::optional<BusId> parse_bus_id(std::string_view text) {
  text = base::text::trim(text);
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  auto c2 = text.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(c2 + 1);
  auto dot = rest.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto part = [](std::string_view s) { return parse_hex_u32(base::text::trim(s)); };
  auto d = part(text.substr(0, c1));
  auto b = part(text.substr(c1 + 1, c2 - c1 - 1));
  auto dv = part(rest.substr(0, dot));
  auto f = part(rest.substr(dot + 1));
  if (!d || !b || !dv || !f) return std::nullopt;
  return BusId{*d, *b, *dv, *f};
}

std::optional<std::uint32_t> read_hex_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  std::string_view s = base::text::trim(*text);
  while (s.starts_with("0x")) s.remove_prefix(2);
  return parse_hex_u32(s);
}

std::optional<std::uint64_t> read_u64_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::nullopt;
  return base::env::whole_number(base::text::trim(*text));
}

std::vector<CardRecord> amd_records(const std::filesystem::path& drm_root) {
  std::vector<CardRecord> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(drm_root, ec);
  if (ec) return out;
  std::vector<std::filesystem::path> seen;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code e2;
    // Connector entries such as card0-DP-1 resolve to the same device directory as their card, so
    // comparing canonical paths counts each card once. An entry without a resolvable device link
    // is skipped.
    auto dir = std::filesystem::canonical(it->path() / "device", e2);
    if (e2) continue;
    if (std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    auto vendor = read_hex_file(dir / "vendor");
    // An unreadable vendor file gives an empty optional, which also compares unequal and skips the
    // card.
    if (vendor != kAmd) continue;
    auto device = read_hex_file(dir / "device");
    auto total = read_u64_file(dir / "mem_info_vram_total");
    auto used = read_u64_file(dir / "mem_info_vram_used");
    if (!device || !total || !used) continue;
    // Used can exceed total, hence the clamp to 0. A directory name that is no bus address leaves
    // bus empty but keeps the record for matching by device id.
    out.push_back({*used > *total ? 0 : *total - *used, parse_bus_id(dir.filename().string()),
                   *device});
  }
  return out;
}

// Polls the child every 5 ms, emptying its output each round, because a child blocked on a full
// pipe would not exit. Output is parsed after a clean exit with code 0; if no line parses, the
// result is an empty list, not none.
std::optional<std::vector<CardRecord>> nvidia_records(const std::filesystem::path& executable,
                                                      std::chrono::milliseconds limit) {
  const std::string args[] = {"--query-gpu=pci.bus_id,pci.device_id,memory.free",
                              "--format=csv,noheader,nounits"};
  auto child = platform_os::spawn_piped(executable, args, "/dev/null");
  if (!child) return std::nullopt;
  ::close(child->input);
  int fd = child->output;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string output;
  bool read_failed = false;
  // Reads until end of output or until nothing is waiting; the descriptor must be non-blocking, or
  // read would stall and the time limit would go unchecked.
  auto drain = [&] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) read_failed = true;
      return;
    }
  };
  auto start = std::chrono::steady_clock::now();
  std::optional<platform_os::ExitStatus> status;
  while (true) {
    drain();
    auto w = child->child.try_wait();
    // An empty outer optional means the wait itself failed, and status stays unset so the call
    // gives none; an empty inner one means the child is still running.
    if (!w) break;
    if (*w) {
      status = **w;
      break;
    }
    if (std::chrono::steady_clock::now() - start > limit) {
      (void)child->child.kill_and_wait();
      ::close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last drain and its exit.
  drain();
  ::close(fd);
  if (!status || status->signalled || status->code != 0 || read_failed) return std::nullopt;
  std::vector<CardRecord> out;
  std::string_view rest = output;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto r = parse_nvidia_line(line)) out.push_back(*r);
  }
  return out;
}

std::optional<std::uint64_t> match_records(std::span<const CardRecord> records,
                                           const VramKey& key) {
  bool any_bus = std::any_of(records.begin(), records.end(), [](auto& r) { return r.bus.has_value(); });
  // Once both sides know bus addresses, the bus alone decides: a miss gives none and does not fall
  // back to the device id, which could name a twin card.
  if (key.bus && any_bus) {
    for (const auto& r : records) {
      if (r.bus == key.bus) return r.free_bytes;
    }
    return std::nullopt;
  }
  std::optional<std::uint64_t> hit;
  int hits = 0;
  for (const auto& r : records) {
    if (r.device_id == key.device_id) {
      ++hits;
      hit = r.free_bytes;
    }
  }
  if (hits == 1) return hit;
  // Two cards of one model cannot be told apart by device id, so no guess is made.
  if (hits >= 2) return std::nullopt;
  if (records.size() == 1) return records.front().free_bytes;
  return std::nullopt;
}

std::optional<std::uint64_t> query_free(const VramKey& key) {
  if (key.vendor_id == kAmd) {
    auto records = amd_records("/sys/class/drm");
    return match_records(records, key);
  }
  if (key.vendor_id == kNvidia) {
    auto exe = find_on_path("nvidia-smi");
    if (!exe) return std::nullopt;
    auto records = nvidia_records(*exe);
    if (!records) return std::nullopt;
    return match_records(*records, key);
  }
  return std::nullopt;
}

// Allocated once and not deleted, so the reference stays valid even while other statics are
// destroyed at exit.
Memory& memory() {
  static Memory* m = new Memory;
  return *m;
}

// Takes the mutex itself, so the caller must not hold it. Dropping the key's old entry first moves
// a repeated key to the back without pushing out another one.
void remember(const VramKey& key, Answer answer) {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  std::erase_if(m.entries, [&](const Remembered& r) { return r.key == key; });
  if (m.entries.size() > 3) m.entries.erase(m.entries.begin());
  m.entries.push_back({answer, std::chrono::steady_clock::now(), key});
}

}  // namespace sandrel_gpu::vram
