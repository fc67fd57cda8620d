// The smart selection's preparation of a folder, which decodes no image: every photo's header
// record read in parallel, camera bodies numbered, photos grouped into bursts by capture time
// (and, when the analysis has them, by the colours of their subjects), the calibration bursts
// shown to the user before the analysis, and the folder's highest shooting rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "engine/cull/exif.h"
#include "engine/cull/metrics.h"

namespace engine::cull::bursts {

struct TimeEntry {
  bool has_time = false;
  std::int64_t time_ms = 0;
  std::uint32_t index = 0;
  std::uint16_t camera = 0;
  bool subsec = false;
};

struct Limits {
  std::int64_t gap_subsec_ms = 400;
  std::int64_t gap_ms = 1000;
  std::int64_t span_ms = 4000;
  float overlap_previous = 0.45f;
  float overlap_first = 0.3f;
};

using Group = std::vector<std::uint32_t>;

struct CullPreparation {
  std::vector<std::optional<exif::PhotoHead>> heads;  // none: unreadable
  std::vector<TimeEntry> entries;
  std::vector<Group> bursts;
  std::vector<std::size_t> calib;  // positions in bursts
  std::uint32_t peak_fps = 0;
  std::uint32_t with_subsec = 0;
};

CullPreparation find(std::span<const std::filesystem::path> photos, const std::atomic<bool>& cancel,
                     std::atomic<std::uint64_t>& progress);

// The entries without a time, and the unreadable ones, each form a group of their own, last.
// `descriptors` holds 32 bytes per photo (row i at 32 i), or is empty for none.
std::vector<Group> group(std::span<const TimeEntry> entries,
                         std::span<const std::uint8_t> descriptors, const Limits& limits);

std::uint32_t peak_per_second(std::span<const TimeEntry> entries, const Group& group);
// The same over capture times, none for a photo without one.
std::uint32_t peak_of_times(std::vector<std::int64_t> times);

std::vector<std::size_t> calibration_bursts(std::span<const Group> groups, std::size_t wanted);

std::optional<metrics::RegionColors> descriptor_at(std::span<const std::uint8_t> table,
                                                   std::size_t index);

}  // namespace engine::cull::bursts
