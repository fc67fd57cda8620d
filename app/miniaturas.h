// The folder thumbnails of the "Tratar" strip and the "Escolher" grids. The page asks for them a
// group at a time by position in the import folder's current reading; what one request finds in
// the process-wide cache comes back at once, the rest is made on a few short-lived worker
// threads that take the decode gate ahead of the burst analysis, so the photos the person is
// looking at appear first. The cache is bounded by bytes and drops the least recently used
// thumbnails; it belongs to one folder-reading generation and a newer one replaces it whole.
// Nothing here runs while a batch exports: the decode slots and the memory go to the batch.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/pasta.h"
#include "app/records.h"
#include "engine/cull/corrida.h"

namespace app::miniaturas {

inline constexpr std::string_view kTooMany =
    "Pedido de miniaturas grande demais (o máximo é 24 por vez).";
inline constexpr std::string_view kNotFound = "Foto não encontrada.";
inline constexpr std::string_view kTaskLost = "Não consegui abrir as miniaturas.";

inline constexpr std::size_t kMaxPerRequest = 24;
inline constexpr std::uint64_t kBudget = 167'772'160;
// What one entry costs beyond its JPEG bytes.
inline constexpr std::uint64_t kEntryOverhead = 128;

// Immutable once made; answers keep an entry alive after the cache has dropped it.
using Entry = std::shared_ptr<const engine::cull::corrida::BurstThumb>;

struct ThumbCache {
  explicit ThumbCache(std::uint64_t byte_budget = kBudget) : budget(byte_budget) {}

  const std::uint64_t budget;
  std::mutex lock;
  std::uint64_t generation = 0;
  std::uint64_t total = 0;
  std::uint64_t clock = 0;
  // Photo position -> (entry, last use).
  std::map<std::uint64_t, std::pair<Entry, std::uint64_t>> entries;
};

// The one cache of the process, with the budget above.
ThumbCache& cache();

// Drops every entry; the batch launcher calls it when a batch starts.
void clear_cache(ThumbCache& c = cache());

// The entry at `position` when the cache holds generation `gen`, stamped as just used.
std::optional<Entry> lookup(ThumbCache& c, std::uint64_t gen, std::uint64_t position);

// The workers' insertion rule: a newer generation empties the cache first, an older one is not
// kept; an entry already at the position is replaced; least recently used entries make room.
void insert(ThumbCache& c, std::uint64_t gen, std::uint64_t position, Entry entry);

// The burst analysis's rule for the thumbnails it makes while reading: a newer generation
// empties the cache first, an older one is not kept, a position already held keeps its entry,
// and an entry that does not fit in what is left of the budget is dropped (nothing is evicted
// for it). True when the entry was kept.
bool offer(ThumbCache& c, std::uint64_t gen, std::uint64_t position, Entry entry);

// The number of entries and their byte total.
std::pair<std::size_t, std::uint64_t> usage(ThumbCache& c);

// The bytes an entry counts for.
std::uint64_t entry_size(const Entry& entry);

// The blocking part of `photo_thumbs`: one answer entry per element of `positions`, in order,
// or a refusal sentence.
std::expected<std::vector<records::ThumbInfo>, std::string> photo_thumbs_blocking(
    std::span<const std::uint64_t> positions, const pasta::FolderReading& reading,
    const std::atomic<bool>& exporting, ThumbCache& c = cache());

}  // namespace app::miniaturas
