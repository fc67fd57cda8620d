/*
 * Advises the kernel to back the whole 2 MiB steps inside a buffer with huge pages.
 */
#include "base/memory.h"

#include <cstdint>

#include <sys/mman.h>

namespace base {

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = kHugePage;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  // Rounds inward: 5 MiB from address 1 MiB leaves 2 to 6 MiB.
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base
