/*
 * Asks the kernel to back with huge pages the whole aligned pages inside a buffer, and returns the
 * bytes advised.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace zorvela {

std::size_t advise_huge_pages(void* data, std::size_t bytes) {
  if (data == nullptr || bytes < kHugePageBytes) return 0;
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  // The start rounds up and the end down: with 100-byte pages, 300 bytes at 150 give 200 to 400.
  const std::uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const std::uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (last <= first) return 0;
#if defined(MADV_HUGEPAGE)
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) != 0) return 0;
  return last - first;
#else
  return 0;
#endif
}

}  // namespace zorvela
