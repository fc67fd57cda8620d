// Image-sized blocks of the program's own allocations. Every `new` of at least kLargeBlock bytes
// gets its own mapping, in whole 2 MiB steps on 2 MiB boundaries (where the system backs memory
// with huge pages on its own, such a block can have them). While a KeepFreedBlocks lives, a freed block is kept rather than unmapped and handed
// to a later allocation: a photo's stages free and ask again for a few image sizes, and the
// system clears every page it maps. Sizes count in whole 2 MiB steps. A request takes a kept
// block of its size. A request of a size that no kept block has takes the smallest larger one,
// cut to size (its rest stays kept as a block of its own), else the largest one, grown (its
// pages move with it, only the new ones are fresh), and where other blocks are kept, the
// largest of them joined to it one after the other in a new mapping (the last one cut to size,
// its rest kept) as far as they reach: their pages move with them, only the pages past them are
// fresh. Only a block that still lacks pages brings fresh ones, so only then do other kept
// blocks go, the smallest first, as many as keep the blocks in use and kept within the most
// that was in use at once since keeping began: the blocks of a stage that has ended, which,
// kept beyond that, would sit beside the next stage's memory. So keeping never holds more than
// the blocks the program had in use before, and blocks that one task freed serve another
// running beside it or after it. A block is mapped only when nothing is kept or to join kept
// ones. A block handed out again holds whatever it held: a new allocation's bytes are
// unspecified.
#pragma once

#include <cstddef>
#include <span>

namespace base {

inline constexpr std::size_t kLargeBlock = std::size_t{8} << 20;  // four 2 MiB steps

// What the program's operator new and delete call for large sizes; nullptr when the system
// refuses the mapping. release() of a pointer it did not hand out returns false and does
// nothing with it.
void* allocate_large_block(std::size_t bytes);
bool release_large_block(void* block);

// Blocks in use and kept now, mappings made and the bytes of fresh pages handed out (new
// mappings and the new ends of grown blocks), and the bytes in use now and at most since the
// start or the last restart (for tests and measurements of what a task holds).
struct LargeBlockCount {
  std::size_t live = 0, kept = 0, kept_bytes = 0, maps = 0, fresh_bytes = 0;
  std::size_t live_bytes = 0, peak_live_bytes = 0;
};
LargeBlockCount large_block_count();
void restart_large_block_peak();

// Unmaps the blocks kept now, for a task whose large buffers are done with while other memory
// follows; keeping goes on for the blocks freed after.
void release_kept_blocks();

// Unmaps the blocks kept now but those that serve requests of these sizes best (one a size, the
// largest size first, as a request would take it: cut to size, its rest unmapped too), for
// large buffers known to come while other memory comes first, beside which the rest would only
// sit. The blocks kept go by the pool's threads side by side, as a task's end does.
void keep_blocks_for(std::span<const std::size_t> sizes);

// Keeps freed large blocks for reuse while any instance lives; the last one to go unmaps them
// (their pages given back by the pool's threads side by side, as a task's end does).
class KeepFreedBlocks {
 public:
  KeepFreedBlocks();
  ~KeepFreedBlocks();
  KeepFreedBlocks(const KeepFreedBlocks&) = delete;
  KeepFreedBlocks& operator=(const KeepFreedBlocks&) = delete;
};

// A task whose image-sized buffers are done with when it ends, while other memory of its own
// follows (a photo's develop, before its encode). When the last of the tasks running at once
// ends, the blocks kept then are unmapped (in pieces, by the pool's threads side by side, before
// end() returns). While others run, blocks stay kept for them (and for
// the tasks that start while they run) as far as the blocks in use and kept hold no more than
// the running tasks' share of the most in use at once (the most over the most tasks that ran at
// once, times the tasks running), the smallest going first. end() ends it early; the
// destructor, if not.
class LargeBlockTask {
 public:
  LargeBlockTask();
  ~LargeBlockTask();
  LargeBlockTask(const LargeBlockTask&) = delete;
  LargeBlockTask& operator=(const LargeBlockTask&) = delete;
  void end();

 private:
  bool ended_ = false;
};

// A task to come, waiting for the running ones to hand their blocks over (a decode waiting for
// its turn while another decodes). When the last running task ends while a hand-over lives, the
// kept blocks are not unmapped but trimmed to one task's share of the most in use at once (the
// most over the most tasks that ran at once) and held for the task that starts next, whose
// start takes the hand-over; hand-overs are taken in the order they were made, one at each end
// of the last running task. A hand-over that ends holding the blocks, with no task running and
// no other hand-over to pass them to, unmaps them; one that ends untaken while tasks run, or
// before they ended, changes nothing. end() ends it early; the destructor, if not.
class LargeBlockHandOver {
 public:
  LargeBlockHandOver();
  ~LargeBlockHandOver();
  LargeBlockHandOver(const LargeBlockHandOver&) = delete;
  LargeBlockHandOver& operator=(const LargeBlockHandOver&) = delete;
  void end();

 private:
  bool ended_ = false;
};

}  // namespace base
