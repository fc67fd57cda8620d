// The burst analysis behind the "Escolher" screen and the batch's burst options: every photo of
// a folder read and decoded on a private pool (under the process's decode gate), measured for
// sharpness and given a small signature and a page thumbnail; the photos grouped into bursts of
// one camera body, close in time and alike in picture; each burst's best frame; the photos kept
// per burst for a limit of 1 to 3 and the user's own choice of main photo; and the layout record
// the page draws each burst from.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace engine {
struct DecodeGate;
}

namespace engine::cull::corrida {

using Bytes = std::span<const std::uint8_t>;

struct DecodedImage {
  std::vector<std::uint8_t> pixels;  // RGB, 3 bytes a pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t orientation = 1;  // still to be applied
  bool raw = false;               // the raw route, else the JPEG route
  // A cut or damaged JPEG: its picture as far as it goes (a thumbnail may show it), and why it
  // does not count as read.
  std::string damaged{};
};

struct BurstThumb {
  std::optional<std::int64_t> time;
  std::vector<std::uint8_t> jpeg;
  std::optional<std::uint32_t> iso;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  bool raw = false;
};

enum class PhotoState { with_time, without_time, failed };

inline constexpr std::size_t kSignatureBytes = 3072;

struct BurstPhoto {
  PhotoState state = PhotoState::failed;
  std::int64_t time_ms = 0;
  std::string serial;
  std::vector<std::uint8_t> signature;  // kSignatureBytes, empty for a failed photo
  std::uint64_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float sharpness = 0;
  std::string failure;  // only for a failed photo
};

struct Burst {
  std::vector<std::uint32_t> frames;
  std::vector<float> sharp;
  std::uint32_t best = 0;
};

struct Limits {
  std::int64_t gap_ms = 400;
  std::int64_t span_ms = 4000;
  std::size_t frame_limit = 12;
  float like_previous = 0.8f;
  float like_first = 0.55f;
};

// Takes thumbnails from the pool's threads, concurrently.
using ThumbnailSink = std::function<void(std::uint64_t index, BurstThumb thumb)>;

std::expected<DecodedImage, std::string> decode(Bytes file);
std::expected<BurstThumb, std::string> make_thumbnail(const DecodedImage& image, Bytes file,
                                                      std::optional<std::int64_t> time);
std::expected<BurstThumb, std::string> thumbnail(Bytes file);
std::string time_of_day(std::int64_t time_ms);
// The calendar day of a capture time, "YYYY-MM-DD", on the same clock as `time_of_day`.
std::string capture_day(std::int64_t time_ms);

std::expected<std::vector<BurstPhoto>, std::string> read_all(
    std::span<const std::filesystem::path> photos, std::size_t workers,
    const std::atomic<bool>& cancel, std::atomic<std::uint64_t>& progress,
    const ThumbnailSink* sink, DecodeGate* gate);

struct ReadPhoto {
  BurstPhoto photo;
  std::optional<BurstThumb> thumb;
};

std::expected<ReadPhoto, std::string> read_photo(Bytes file, std::uint64_t index, bool want_thumb);

std::vector<std::uint8_t> signature(Bytes rgb, std::uint32_t width, std::uint32_t height);
float sharpness(Bytes luma, std::uint32_t width, std::uint32_t height);
float likeness(const BurstPhoto& a, const BurstPhoto& b);

std::vector<Burst> analyze(std::span<const BurstPhoto> records, const Limits& limits = {});

// Position of the best frame: among the frames at least 0.98 x the largest sharpness, the one
// nearest the middle (the earlier on a tie).
std::size_t pick_best(std::span<const float> sharp);

// (burst number, photo index) in the order the user made them.
using Override = std::pair<std::uint32_t, std::uint32_t>;

// The newest override of burst `number` naming one of its frames.
std::optional<std::uint32_t> override_for(std::span<const Override> overrides, std::size_t number,
                                          const Burst& burst);

std::vector<std::uint32_t> burst_picks(const Burst& burst, std::uint32_t k,
                                       std::optional<std::uint32_t> override_photo);
std::set<std::uint32_t> kept_set(std::span<const Burst> bursts, std::uint32_t k,
                                 std::span<const Override> overrides);

struct BurstLayout {
  std::size_t n = 0;
  std::vector<std::uint32_t> frames;
  std::vector<float> sharp;
  std::uint32_t best = 0;
  std::vector<std::uint32_t> picks;
  std::optional<std::uint32_t> forced;
  std::optional<std::string> t0;
  std::optional<double> span_s;
  std::optional<std::string> d0;  // the first frame's capture day
};

// `times` holds the capture time the app kept for every photo (none for a failed one).
BurstLayout layout(const Burst& burst, std::size_t number, std::uint32_t k,
                   std::span<const Override> overrides,
                   std::span<const std::optional<std::int64_t>> times);

}  // namespace engine::cull::corrida
