#include "base/large_blocks.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>

#include <tbb/task_arena.h>

#include "base/memory.h"
#include "base/parallel.h"

namespace base {
// Named rather than anonymous: the file shares a translation unit with others in unity builds.
namespace large_block_detail {

constexpr std::size_t kHuge = kHugePage;
constexpr std::size_t kMax = ~std::size_t{0};

struct Block {
  void* at = nullptr;
  std::size_t bytes = 0;
};

// Fixed tables, so that the allocator never allocates; a block that finds the live table full
// comes from malloc instead.
template <std::size_t N>
struct Table {
  std::array<Block, N> blocks{};
  std::size_t size = 0;

  bool add(Block b) {
    if (size == N) return false;
    blocks[size++] = b;
    return true;
  }
  Block take(std::size_t i) {
    const Block b = blocks[i];
    blocks[i] = blocks[--size];
    return b;
  }
};

struct Blocks {
  std::mutex mutex;
  Table<4096> live;
  Table<256> kept;
  std::size_t kept_bytes = 0;
  std::size_t live_bytes = 0, peak_live_bytes = 0;
  std::size_t maps = 0, fresh_bytes = 0;
  // The most in use at once since keeping began: blocks in use and kept never hold more.
  std::size_t most_in_use = 0;
  int keeping = 0;
  int tasks = 0;       // LargeBlockTask instances
  int most_tasks = 0;  // running at once, since none ran
  // The hand-overs in the order they were made; the first holds the kept blocks once the last
  // running task has ended, until the next task starts.
  std::array<const LargeBlockHandOver*, 64> hand_overs{};
  std::size_t pending = 0;
  bool handing = false;
};

// Never destroyed: operator delete may run in other objects' destructors at exit.
Blocks& blocks() {
  alignas(Blocks) static unsigned char storage[sizeof(Blocks)];
  static Blocks* const b = new (storage) Blocks;
  return *b;
}

std::size_t round_up(std::size_t bytes) { return (bytes + kHuge - 1) & ~(kHuge - 1); }

// A mapping of `bytes` (a multiple of kHuge) at a kHuge boundary: more is mapped and the ends
// given back.
void* map_aligned(std::size_t bytes) {
  void* raw =
      ::mmap(nullptr, bytes + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t at = (start + kHuge - 1) & ~(kHuge - 1);
  if (at > start) ::munmap(raw, at - start);
  const std::uintptr_t end = start + bytes + kHuge;
  if (end > at + bytes) ::munmap(reinterpret_cast<void*>(at + bytes), end - (at + bytes));
  return reinterpret_cast<void*>(at);
}

// Takes every kept block out of the table (under the lock) into `out`.
std::size_t take_all_kept(Blocks& b, std::array<Block, 256>& out) {
  const std::size_t n = b.kept.size;
  for (std::size_t i = 0; i < n; ++i) out[i] = b.kept.blocks[i];
  b.kept.size = 0;
  b.kept_bytes = 0;
  return n;
}

// Takes kept blocks out of the table (under the lock) into `out`, the smallest first (a larger
// block serves more requests, cut to size), until the blocks in use, `coming` bytes more and the
// kept ones hold no more than `bound`. Returns how many were taken.
std::size_t take_kept_over(Blocks& b, std::size_t bound, std::size_t coming,
                           std::array<Block, 256>& out) {
  std::size_t n = 0;
  while (b.kept.size > 0 && b.live_bytes + coming + b.kept_bytes > bound) {
    std::size_t smallest = 0;
    for (std::size_t i = 1; i < b.kept.size; ++i)
      if (b.kept.blocks[i].bytes < b.kept.blocks[smallest].bytes) smallest = i;
    out[n] = b.kept.take(smallest);
    b.kept_bytes -= out[n].bytes;
    ++n;
  }
  return n;
}

// The kept block that serves a request of `want` bytes with the fewest fresh pages and the
// fewest left over: one of its size, else the smallest larger one (cut to size), else the
// largest one (grown); kept.size when none is kept.
std::size_t best_kept(const Table<256>& kept, std::size_t want) {
  std::size_t larger = kept.size, largest = kept.size;
  for (std::size_t i = 0; i < kept.size; ++i) {
    const std::size_t bytes = kept.blocks[i].bytes;
    if (bytes == want) return i;
    if (bytes > want && (larger == kept.size || bytes < kept.blocks[larger].bytes)) larger = i;
    if (largest == kept.size || bytes > kept.blocks[largest].bytes) largest = i;
  }
  return larger < kept.size ? larger : largest;
}

// Moves the pages of [from, from + bytes) to `to` (both on kHuge boundaries, bytes a multiple
// of kHuge) and returns how many bytes moved. A range that joined blocks made spans mappings of
// their own, which move one huge page at a time; a page that cannot move is unmapped.
std::size_t move_pages(char* from, std::size_t bytes, char* to) {
  if (::mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED, to) != MAP_FAILED) return bytes;
  std::size_t moved = 0;
  for (std::size_t at = 0; at < bytes; at += kHuge) {
    if (::mremap(from + at, kHuge, kHuge, MREMAP_MAYMOVE | MREMAP_FIXED, to + at) != MAP_FAILED) {
      moved += kHuge;
    } else {
      ::munmap(from + at, kHuge);
    }
  }
  return moved;
}

// The block grown to `want` bytes (a multiple of kHuge): its pages stay where they are, or move
// to a new kHuge boundary, and only the pages past its old end (and any that could not move)
// are fresh (`fresh`). nullptr, with the block as it was, when the system has no room for it.
void* grow(Block block, std::size_t want, std::size_t& fresh) {
  fresh = want - block.bytes;
  void* at = ::mremap(block.at, block.bytes, want, 0);
  if (at == MAP_FAILED) {
    char* room = static_cast<char*>(map_aligned(want));
    if (room == nullptr) return nullptr;
    fresh = want - move_pages(static_cast<char*>(block.at), block.bytes, room);
    at = room;
  }
  return at;
}

void unmap_all(const std::array<Block, 256>& list, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) ::munmap(list[i].at, list[i].bytes);
}

// As unmap_all, with the pages given back first by the pool's threads side by side, in pieces:
// the system frees a mapping's pages on the thread that unmaps it, which at the end of a photo's
// develop is a few hundred MB the calling thread would free alone while the others wait, and
// unmappings exclude each other, where dropping pages (MADV_DONTNEED) does not. The emptied
// mappings then go on the calling thread. Few bytes stay on the calling thread throughout.
void unmap_all_on_pool(const std::array<Block, 256>& list, std::size_t n) {
  constexpr std::size_t kPiece = std::size_t{32} << 20;  // a multiple of kHuge
  std::size_t pieces = 0, bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    pieces += (list[i].bytes + kPiece - 1) / kPiece;
    bytes += list[i].bytes;
  }
  if (pieces < 2 || bytes < 2 * kPiece || parallel::concurrency() < 2) {
    unmap_all(list, n);
    return;
  }
  parallel::for_each(pieces, [&](std::size_t p) {
    std::size_t i = 0;
    for (;; ++i) {
      const std::size_t own = (list[i].bytes + kPiece - 1) / kPiece;
      if (p < own) break;
      p -= own;
    }
    const std::size_t at = p * kPiece;
    (void)::madvise(static_cast<char*>(list[i].at) + at, std::min(kPiece, list[i].bytes - at),
                    MADV_DONTNEED);
  });
  unmap_all(list, n);
}

// Runs `pick` under the blocks' lock; it moves the blocks to let go into the list it is given and
// says how many, and they are unmapped once the lock is released.
template <class Pick>
void let_go(Blocks& b, Pick&& pick, bool on_pool = false) {
  std::array<Block, 256> drop;
  std::size_t dropped = 0;
  {
    const std::lock_guard lock(b.mutex);
    dropped = pick(drop);
  }
  if (on_pool) {
    unmap_all_on_pool(drop, dropped);
  } else {
    unmap_all(drop, dropped);
  }
}

// One block of `want` bytes (a multiple of kHuge) made of the n parts, moved one after the other
// to a new kHuge boundary with their pages (the system moves them, nothing is copied); the pages
// past them, and those of a part that cannot move, are fresh (`fresh`). nullptr, with the parts
// unmapped, when the system has no room.
void* join(const std::array<Block, 256>& parts, std::size_t n, std::size_t want,
           std::size_t& fresh) {
  char* room = static_cast<char*>(map_aligned(want));
  if (room == nullptr) {
    unmap_all(parts, n);
    return nullptr;
  }
  fresh = want;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    fresh -= move_pages(static_cast<char*>(parts[i].at), parts[i].bytes, room + offset);
    offset += parts[i].bytes;
  }
  return room;
}

// Under the lock, once no task runs: the first hand-over holds the kept blocks, trimmed to one
// task's share, or, with none, they all go and the count of tasks at once starts again.
std::size_t hand_over_or_release(Blocks& b, std::array<Block, 256>& out) {
  if (b.pending == 0) {
    b.handing = false;
    b.most_tasks = 0;
    return take_all_kept(b, out);
  }
  b.handing = true;
  const std::size_t share = b.most_in_use / static_cast<std::size_t>(std::max(b.most_tasks, 1));
  return take_kept_over(b, share, 0, out);
}

// Under the lock: the first hand-over leaves the table.
void take_first_hand_over(Blocks& b) {
  for (std::size_t i = 1; i < b.pending; ++i) b.hand_overs[i - 1] = b.hand_overs[i];
  --b.pending;
}

// Maps the fresh pages [at, at + bytes) (at on a kHuge boundary) by the pool's threads side by
// side, a 2 MiB step at a time, before the block is handed out: otherwise whoever writes the
// block takes a fault for every page, and a fault costs the system several times what mapping the
// page ahead costs (MADV_POPULATE_WRITE, which writes nothing the program can see). A request may
// come from a thread that holds a lock a pool task waits for, so while it waits here it runs
// these steps alone, never another task. Only a hint: a page the system does not map here is
// mapped when it is written.
void map_fresh(char* at, std::size_t bytes) {
  const std::size_t steps = (bytes + kHuge - 1) / kHuge;
  if (steps < 2 || parallel::concurrency() < 2) return;
  tbb::this_task_arena::isolate([&] {
    parallel::for_each(steps, [&](std::size_t s) {
      (void)::madvise(at + s * kHuge, std::min(kHuge, bytes - s * kHuge), MADV_POPULATE_WRITE);
    });
  });
}

}  // namespace large_block_detail

void* allocate_large_block(std::size_t bytes) {
  namespace d = large_block_detail;
  const std::size_t want = d::round_up(bytes);
  if (want < bytes) return nullptr;
  d::Blocks& b = d::blocks();
  std::array<d::Block, 256> drop;
  std::size_t dropped = 0;
  d::Block chosen;
  // Where every kept block is smaller than the request, the largest ones, joined, serve it.
  std::array<d::Block, 256> parts;
  std::size_t joined = 0, gathered = 0;
  {
    const std::lock_guard lock(b.mutex);
    if (b.live.size == b.live.blocks.size()) return nullptr;
    const std::size_t pick = d::best_kept(b.kept, want);
    if (pick < b.kept.size) {
      chosen = b.kept.take(pick);
      b.kept_bytes -= chosen.bytes;
    }
    if (chosen.bytes > want) {
      // The rest past the request stays kept as a block of its own, pages and all; the blocks
      // in use and kept hold no more than before, so the other kept blocks stay too.
      b.kept.add({static_cast<char*>(chosen.at) + want, chosen.bytes - want});
      b.kept_bytes += chosen.bytes - want;
      chosen.bytes = want;
    } else if (chosen.bytes != want) {
      gathered = chosen.bytes;
      if (chosen.at != nullptr && b.kept.size > 0) {
        parts[joined++] = chosen;
        while (gathered < want && b.kept.size > 0) {
          d::Block next = b.kept.take(d::best_kept(b.kept, d::kMax));
          b.kept_bytes -= next.bytes;
          if (gathered + next.bytes > want) {
            const std::size_t used = want - gathered;
            b.kept.add({static_cast<char*>(next.at) + used, next.bytes - used});
            b.kept_bytes += next.bytes - used;
            next.bytes = used;
          }
          parts[joined++] = next;
          gathered += next.bytes;
        }
      }
      // A request that needs fresh pages: as many of the others go, smallest first, as keep
      // the blocks in use and kept within the most that was in use at once (this request
      // counted in use), as the blocks of a finished stage would sit beside the next one's.
      // Blocks another task still running freed are kept as long as that bound allows.
      if (gathered < want) {
        b.most_in_use = std::max(b.most_in_use, b.live_bytes + want);
        dropped = d::take_kept_over(b, b.most_in_use, want, drop);
      }
    }
  }
  d::unmap_all(drop, dropped);
  void* at = nullptr;
  std::size_t fresh = want;
  if (joined > 1) {
    at = d::join(parts, joined, want, fresh);
  } else if (chosen.at != nullptr && chosen.bytes == want) {
    at = chosen.at;
    fresh = 0;
  } else if (chosen.at != nullptr) {
    at = d::grow(chosen, want, fresh);
    if (at == nullptr) ::munmap(chosen.at, chosen.bytes);
  }
  const bool mapped = at == nullptr || joined > 1;
  if (at == nullptr) {
    at = d::map_aligned(want);
    fresh = want;
    if (at == nullptr) return nullptr;
  }
  // Only the fresh pages the request itself spans: those past it in its last 2 MiB step stay
  // unmapped until a later request of the block reaches them.
  const std::size_t asked = std::min(want, (bytes + 4095) & ~std::size_t{4095});
  if (asked > want - fresh)
    d::map_fresh(static_cast<char*>(at) + (want - fresh), asked - (want - fresh));
  {
    const std::lock_guard lock(b.mutex);
    if (mapped) ++b.maps;
    b.fresh_bytes += fresh;
    if (b.live.add({at, want})) {
      b.live_bytes += want;
      b.peak_live_bytes = std::max(b.peak_live_bytes, b.live_bytes);
      b.most_in_use = std::max(b.most_in_use, b.live_bytes);
      return at;
    }
  }
  ::munmap(at, want);
  return nullptr;
}

bool release_large_block(void* block) {
  if (block == nullptr ||
      (reinterpret_cast<std::uintptr_t>(block) & (large_block_detail::kHuge - 1)) != 0)
    return false;
  large_block_detail::Blocks& b = large_block_detail::blocks();
  large_block_detail::Block found;
  {
    const std::lock_guard lock(b.mutex);
    std::size_t i = 0;
    while (i < b.live.size && b.live.blocks[i].at != block) ++i;
    if (i == b.live.size) return false;
    found = b.live.take(i);
    b.live_bytes -= found.bytes;
    if (b.keeping > 0 && b.kept.add(found)) {
      b.kept_bytes += found.bytes;
      return true;
    }
  }
  ::munmap(found.at, found.bytes);
  return true;
}

LargeBlockCount large_block_count() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  const std::lock_guard lock(b.mutex);
  return {b.live.size,   b.kept.size,  b.kept_bytes,     b.maps,
          b.fresh_bytes, b.live_bytes, b.peak_live_bytes};
}

void restart_large_block_peak() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  const std::lock_guard lock(b.mutex);
  b.peak_live_bytes = b.live_bytes;
}

void release_kept_blocks() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  large_block_detail::let_go(b, [&](auto& drop) { return large_block_detail::take_all_kept(b, drop); });
}

void keep_blocks_for(std::span<const std::size_t> sizes) {
  namespace d = large_block_detail;
  d::Blocks& b = d::blocks();
  std::array<std::size_t, 16> wants{};
  const std::size_t n = std::min(sizes.size(), wants.size());
  for (std::size_t i = 0; i < n; ++i) wants[i] = d::round_up(sizes[i]);
  std::sort(wants.begin(), wants.begin() + n, std::greater<>());
  d::let_go(b, [&](auto& drop) -> std::size_t {
    d::Table<256> keep;
    for (std::size_t i = 0; i < n && b.kept.size > 0; ++i) {
      d::Block chosen = b.kept.take(d::best_kept(b.kept, wants[i]));
      b.kept_bytes -= chosen.bytes;
      if (chosen.bytes > wants[i]) {
        b.kept.add({static_cast<char*>(chosen.at) + wants[i], chosen.bytes - wants[i]});
        b.kept_bytes += chosen.bytes - wants[i];
        chosen.bytes = wants[i];
      }
      keep.add(chosen);
    }
    const std::size_t dropped = d::take_all_kept(b, drop);
    for (std::size_t i = 0; i < keep.size; ++i) {
      b.kept.add(keep.blocks[i]);
      b.kept_bytes += keep.blocks[i].bytes;
    }
    return dropped;
  }, true);
}

KeepFreedBlocks::KeepFreedBlocks() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  const std::lock_guard lock(b.mutex);
  if (b.keeping++ == 0) b.most_in_use = b.live_bytes;
}

KeepFreedBlocks::~KeepFreedBlocks() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  large_block_detail::let_go(b, [&](auto& drop) -> std::size_t {
    return --b.keeping == 0 ? large_block_detail::take_all_kept(b, drop) : 0;
  }, true);
}

LargeBlockTask::LargeBlockTask() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  const std::lock_guard lock(b.mutex);
  ++b.tasks;
  b.most_tasks = std::max(b.most_tasks, b.tasks);
  if (b.handing) {
    large_block_detail::take_first_hand_over(b);
    b.handing = false;
  }
}

void LargeBlockTask::end() {
  if (ended_) return;
  ended_ = true;
  large_block_detail::Blocks& b = large_block_detail::blocks();
  large_block_detail::let_go(b, [&](auto& drop) {
    if (--b.tasks == 0) return large_block_detail::hand_over_or_release(b, drop);
    // The tasks still running hold at most their share of the most in use at once: what is
    // kept beyond that only sits beside the memory that follows the ended one.
    const std::size_t share = b.most_in_use / static_cast<std::size_t>(b.most_tasks) *
                              static_cast<std::size_t>(b.tasks);
    return large_block_detail::take_kept_over(b, share, 0, drop);
  }, true);
}

LargeBlockTask::~LargeBlockTask() { end(); }

LargeBlockHandOver::LargeBlockHandOver() {
  large_block_detail::Blocks& b = large_block_detail::blocks();
  const std::lock_guard lock(b.mutex);
  // Past the table's room a hand-over holds nothing: the blocks go as if it were absent.
  if (b.pending < b.hand_overs.size()) {
    b.hand_overs[b.pending++] = this;
  } else {
    ended_ = true;
  }
}

void LargeBlockHandOver::end() {
  if (ended_) return;
  ended_ = true;
  large_block_detail::Blocks& b = large_block_detail::blocks();
  large_block_detail::let_go(b, [&](auto& drop) -> std::size_t {
    std::size_t i = 0;
    while (i < b.pending && b.hand_overs[i] != this) ++i;
    if (i == b.pending) return 0;  // taken by the task it waited for
    const bool holding = i == 0 && b.handing;
    for (std::size_t j = i + 1; j < b.pending; ++j) b.hand_overs[j - 1] = b.hand_overs[j];
    --b.pending;
    // The blocks it held pass to the next hand-over, or go.
    return holding ? large_block_detail::hand_over_or_release(b, drop) : 0;
  });
}

LargeBlockHandOver::~LargeBlockHandOver() { end(); }

}  // namespace base
