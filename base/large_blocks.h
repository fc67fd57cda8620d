// Image-sized blocks of the program's own allocations. Every `new` of at least kLargeBlock bytes
// gets its own mapping, aligned to and advised for huge pages, so that the system maps such a
// buffer in 2 MiB steps instead of 4 KiB ones (a 24 MP float image in about 140 faults, not
// 70,000). While a KeepFreedBlocks lives, a freed block is kept rather than unmapped and handed
// to a later allocation: a photo's stages free and ask again for a few image sizes, and the
// system clears every page it maps. Sizes count in
// whole huge pages. A request takes a kept block of its size. A request of a size that no kept
// block has takes the smallest larger one, cut to size (its rest stays kept as a block of its
// own), else the largest one, grown (its pages move with it, only the new ones are fresh). Only
// the grown block brings fresh pages, so only then does it release every other kept block: the
// blocks of a stage that has ended, which, kept, would sit beside the next stage's memory. So
// keeping never holds more than the blocks the program had in use before. Only when nothing is
// kept is a block mapped. A block handed out again holds
// whatever it held: a new allocation's bytes are unspecified.
#pragma once

#include <cstddef>

namespace base {

inline constexpr std::size_t kLargeBlock = std::size_t{8} << 20;  // four huge pages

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

// Keeps freed large blocks for reuse while any instance lives; the last one to go unmaps them.
class KeepFreedBlocks {
 public:
  KeepFreedBlocks();
  ~KeepFreedBlocks();
  KeepFreedBlocks(const KeepFreedBlocks&) = delete;
  KeepFreedBlocks& operator=(const KeepFreedBlocks&) = delete;
};

}  // namespace base
