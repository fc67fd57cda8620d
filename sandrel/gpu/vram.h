// Free video memory of the render context's graphics card, asked of the driver side: the Linux
// sysfs files of AMD cards and NVIDIA's `nvidia-smi` tool, matched to the adapter by PCI bus
// address or device id. Any other vendor, and any failure, gives no answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace sandrel_gpu::vram {

struct BusId {
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t device = 0;
  std::uint32_t function = 0;
  bool operator==(const BusId&) const = default;
};

struct VramKey {
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::optional<BusId> bus;
  bool operator==(const VramKey&) const = default;
};

struct CardRecord {
  std::uint64_t free_bytes = 0;
  std::optional<BusId> bus;
  std::uint32_t device_id = 0;
};

inline constexpr std::uint32_t kAmd = 0x1002;
inline constexpr std::uint32_t kNvidia = 0x10de;

// Free bytes of the key's card, or none. Blocks for at most about 2 seconds.
std::optional<std::uint64_t> query_free(const VramKey& key);

// The pieces of the query, with the places they look at given.
std::vector<CardRecord> amd_records(const std::filesystem::path& drm_root);
// The records `nvidia-smi` at `executable` prints; none when it cannot run, fails or hangs
// beyond `limit`.
std::optional<std::vector<CardRecord>> nvidia_records(
    const std::filesystem::path& executable,
    std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
std::optional<std::uint64_t> match_records(std::span<const CardRecord> records,
                                           const VramKey& key);

std::optional<BusId> parse_bus_id(std::string_view text);
std::optional<std::uint32_t> read_hex_file(const std::filesystem::path& path);
std::optional<std::uint64_t> read_u64_file(const std::filesystem::path& path);

struct Answer {
  bool found = false;
  std::uint64_t free_bytes = 0;
};

struct Remembered {
  Answer answer;
  std::chrono::steady_clock::time_point stored;
  VramKey key;
};

// Recent answers, oldest first; at most 4 and never two for one key. The caller holds the mutex
// while it looks an answer up.
struct Memory {
  std::mutex mutex;
  std::vector<Remembered> entries;
};
Memory& memory();

void remember(const VramKey& key, Answer answer);

}  // namespace sandrel_gpu::vram
