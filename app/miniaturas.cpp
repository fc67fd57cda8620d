/*
 * Answers requests for photo thumbnails, addressed by position in a folder reading, from a memory
 * cache limited by size. photo_thumbs_blocking checks the request, looks each photo up and has
 * worker threads decode the missing ones; these share one work list, take a decode slot per photo
 * and put their results in both the list and the cache. The cache holds entries of one folder
 * generation at a time, and its functions take its lock themselves. An export in progress stops
 * the workers and turns the whole answer into an error.
 */
#include "app/miniaturas.h"

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch.h"
#include "app/main/log.h"
#include "engine/diag.h"
#include "engine/pipeline/pipeline.h"

namespace app::miniaturas {

namespace corrida = engine::cull::corrida;

namespace {

// Takes one decode slot for as long as it lives.
struct ThumbDecodeSlot {
  engine::DecodeGate& gate;
  explicit ThumbDecodeSlot(engine::DecodeGate& g) : gate(g) { gate.acquire_urgent(); }
  ~ThumbDecodeSlot() { gate.release(); }
  // A copy would release the same slot twice.
  ThumbDecodeSlot(const ThumbDecodeSlot&) = delete;
  ThumbDecodeSlot& operator=(const ThumbDecodeSlot&) = delete;
};

// Shared by the workers of one request. positions is fixed before the threads start and next hands
// out its indexes, so only made needs the lock.
struct ThumbWorkList {
  std::vector<std::uint64_t> positions;  // ascending
  std::atomic<std::size_t> next{0};
  std::mutex made_lock;
  std::map<std::uint64_t, Entry> made;
};

// Turns every failure into a text, including exceptions, because one that left a worker thread
// would end the program.
std::expected<Entry, std::string> make_thumb_entry(const std::filesystem::path& path) {
  try {
    auto file = engine::pipeline::read_photo_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    auto thumb = corrida::thumbnail(*file);
    // Checked before the decoder's own result: if the file was lost while being read, that is the
    // cause to report, even when a thumbnail came out.
    if (file->lost()) return std::unexpected(std::string(engine::pipeline::kFileLost));
    if (!thumb) return std::unexpected(std::move(thumb.error()));
    return std::make_shared<const corrida::BurstThumb>(std::move(*thumb));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(engine::pipeline::kNoMemoryToDecode));
  } catch (...) {
    return std::unexpected(std::string("erro interno ao ler esta foto"));
  }
}

void run_thumbnail_worker(ThumbWorkList& work, const pasta::FolderReading& reading,
                          const std::atomic<bool>& exporting, ThumbCache& c) {
  engine::DecodeGate& gate = engine::DecodeGate::instance();
  for (;;) {
    // Each index goes to one worker. The counter may run past the end, once per worker, which does
    // no harm.
    const std::size_t i = work.next.fetch_add(1);
    if (i >= work.positions.size()) return;
    if (exporting.load()) return;
    ThumbDecodeSlot slot(gate);
    // Asked again because an export may have begun while this worker waited for its slot.
    if (exporting.load()) return;
    const std::uint64_t position = work.positions[i];
    const std::filesystem::path& path = reading.photos[position];
    auto made = make_thumb_entry(path);
    if (!made) {
      const std::string name = path.filename().string();
      main::log_line(fmt::format("miniatura: não consegui abrir {}: {}",
                                 engine::diag::anon_name(name).value_or("foto"), made.error()));
      continue;
    }
    // Out of memory while keeping a made thumbnail loses only this one photo, not the program.
    try {
      // insert gets a copy of the shared pointer, so it must come before the move below. If it
      // throws, the photo is also missing from made and is answered without an image.
      if (!exporting.load()) insert(c, reading.gen, position, *made);
      std::lock_guard hold(work.made_lock);
      work.made.emplace(position, std::move(*made));
    } catch (const std::exception&) {
    }
  }
}

// A null entry means that no thumbnail could be made: the answer then has only the position, the
// name and a raw flag judged from the path.
records::ThumbInfo thumb_answer_for(std::uint64_t position, const std::filesystem::path& path,
                                    const Entry* entry) {
  records::ThumbInfo out;
  out.idx = position;
  out.name = path.filename().string();
  if (entry == nullptr) {
    out.raw = engine::pipeline::is_raw_path(path);
    return out;
  }
  const corrida::BurstThumb& t = **entry;
  out.image = records::jpeg_data_url(t.jpeg);
  out.w = t.width;
  out.h = t.height;
  out.raw = t.raw;
  out.iso = t.iso;
  // A zero means the full size is not known, and mp keeps its default.
  if (t.full_width != 0 && t.full_height != 0)
    out.mp = records::megapixels(t.full_width, t.full_height);
  if (t.time) {
    out.time = corrida::time_of_day(*t.time);
    out.date = corrida::capture_day(*t.time);
  }
  return out;
}

}  // namespace

ThumbCache& cache() {
  static ThumbCache the_cache;
  return the_cache;
}

// The generation stays, so results for the current folder are still accepted afterwards.
void clear_cache(ThumbCache& c) {
  std::lock_guard hold(c.lock);
  c.entries.clear();
  c.total = 0;
}

// Used for adding and for subtracting, so total stays exact; entries are immutable and their size
// cannot change in between. The entry must not be null.
std::uint64_t entry_size(const Entry& entry) { return entry->jpeg.size() + kEntryOverhead; }

std::optional<Entry> lookup(ThumbCache& c, std::uint64_t gen, std::uint64_t position) {
  std::lock_guard hold(c.lock);
  // An entry of another generation belongs to another folder reading, where the same position may
  // be a different photo.
  if (c.generation != gen) return std::nullopt;
  ++c.clock;
  auto it = c.entries.find(position);
  if (it == c.entries.end()) return std::nullopt;
  // A hit renews the use stamp, which is what insert compares when it evicts. The returned pointer
  // keeps the thumbnail alive even if it is evicted later.
  it->second.second = c.clock;
  return it->second.first;
}

void insert(ThumbCache& c, std::uint64_t gen, std::uint64_t position, Entry entry) {
  std::lock_guard hold(c.lock);
  // A newer generation empties the cache; a result that arrives late from an older one is dropped.
  if (gen > c.generation) {
    c.entries.clear();
    c.total = 0;
    c.generation = gen;
  } else if (gen < c.generation) {
    return;
  }
  if (auto it = c.entries.find(position); it != c.entries.end()) {
    c.total -= entry_size(it->second.first);
    c.entries.erase(it);
  }
  // Measured before the entry is moved into the map, after which it would be null.
  const std::uint64_t size = entry_size(entry);
  // Evicts the least recently used until the new entry fits: with a budget of 100, a total of 90
  // and a size of 30, entries go until the total is 70 or less. An entry larger than the whole
  // budget empties the cache and is stored all the same.
  while (c.budget < c.total + size && !c.entries.empty()) {
    auto oldest = std::min_element(
        c.entries.begin(), c.entries.end(),
        [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
    c.total -= entry_size(oldest->second.first);
    c.entries.erase(oldest);
  }
  ++c.clock;
  c.entries.emplace(position, std::make_pair(std::move(entry), c.clock));
  c.total += size;
}

// Like insert, but it neither evicts nor replaces: with a budget of 100 and a total of 90, a size
// of 30 is refused. A newer generation still empties the cache first.
bool offer(ThumbCache& c, std::uint64_t gen, std::uint64_t position, Entry entry) {
  std::lock_guard hold(c.lock);
  if (gen > c.generation) {
    c.entries.clear();
    c.total = 0;
    c.generation = gen;
  } else if (gen < c.generation) {
    return false;
  }
  if (c.entries.contains(position)) return false;
  const std::uint64_t after = c.total + entry_size(entry);
  if (after > c.budget) return false;
  c.total = after;
  ++c.clock;
  c.entries.emplace(position, std::make_pair(std::move(entry), c.clock));
  return true;
}

std::pair<std::size_t, std::uint64_t> usage(ThumbCache& c) {
  std::lock_guard hold(c.lock);
  return {c.entries.size(), c.total};
}

// Blocks until its workers have finished. Answers follow the order of the request, repeats
// included: for {5, 5, 2} there are three answers, but photo 5 is decoded at most once.
std::expected<std::vector<records::ThumbInfo>, std::string> photo_thumbs_blocking(
    std::span<const std::uint64_t> positions, const pasta::FolderReading& reading,
    const std::atomic<bool>& exporting, ThumbCache& c) {
  if (positions.size() > kMaxPerRequest) return std::unexpected(std::string(kTooMany));
  const std::uint64_t count = reading.photos.size();
  // All positions are checked before any work, since they later index reading.photos directly.
  for (std::uint64_t p : positions) {
    if (p >= count) return std::unexpected(std::string(kNotFound));
  }

  std::map<std::uint64_t, Entry> found;
  std::vector<std::uint64_t> missing;
  for (std::uint64_t p : positions) {
    if (found.contains(p) || std::find(missing.begin(), missing.end(), p) != missing.end())
      continue;
    if (auto hit = lookup(c, reading.gen, p)) {
      found.emplace(p, std::move(*hit));
    } else {
      missing.push_back(p);
    }
  }

  if (!missing.empty()) {
    ThumbWorkList work;
    std::sort(missing.begin(), missing.end());
    work.positions = missing;
    // No more threads than missing photos or than the gate's limit, and at least one: a limit of 4
    // with 2 missing gives 2, a limit of 0 gives 1.
    const std::size_t workers = std::min<std::size_t>(
        std::max<std::uint32_t>(engine::DecodeGate::instance().limit(), 1), missing.size());
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      threads.emplace_back([&] { run_thumbnail_worker(work, reading, exporting, c); });
    }
    // The threads hold references to work and to the arguments, so they must end before this block
    // does. After that made can be read without its lock.
    for (std::thread& t : threads) t.join();
    for (auto& [p, e] : work.made) found.emplace(p, std::move(e));
  }

  // Workers that stopped early leave photos undone, which must not pass for unreadable ones. The
  // check also refuses a request served wholly from the cache.
  if (exporting.load()) return std::unexpected(std::string(dispatch::kExportingWait));

  std::vector<records::ThumbInfo> out;
  out.reserve(positions.size());
  for (std::uint64_t p : positions) {
    auto it = found.find(p);
    out.push_back(
        thumb_answer_for(p, reading.photos[p], it == found.end() ? nullptr : &it->second));
  }
  return out;
}

}  // namespace app::miniaturas
