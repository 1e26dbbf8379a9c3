#pragma once
// Advice that a large buffer's memory come in huge pages.
#include <cstddef>

namespace zorvela {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Asks the kernel to back the whole huge pages lying inside
// [data, data + bytes) with huge pages (transparent huge pages given on
// advice): a buffer of tens of megabytes read over and over then misses the
// processor's address caches far less, and is mapped in a few faults. Advice
// only: the memory and what it holds stay as they are, and where the kernel
// gives no huge pages nothing changes. Best advised before the buffer is
// first written. Returns the bytes advised (0 for a buffer that holds no
// whole huge page).
std::size_t advise_huge_pages(void* data, std::size_t bytes);

}  // namespace zorvela
