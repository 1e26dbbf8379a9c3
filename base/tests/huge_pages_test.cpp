// Huge-page advice over the whole huge pages inside a buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/huge_pages.h"

namespace zorvela {
namespace {

TEST(HugePages, AdviceCoversTheWholeHugePagesInsideAndKeepsTheBytes) {
  constexpr std::size_t huge = kHugePageBytes;
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  const std::unique_ptr<char, Free> block(static_cast<char*>(std::aligned_alloc(huge, 8 * huge)));
  ASSERT_NE(block, nullptr);
  char* const base = block.get();
  for (std::size_t i = 0; i < 8 * huge; i += 4096) base[i] = static_cast<char>(i / 4096);
  struct Case {
    std::size_t offset, bytes, advised;
  };
  // Aligned and whole, aligned with a tail, starting inside a huge page,
  // holding no whole huge page, too small, empty.
  const Case cases[] = {{0, 4 * huge, 4 * huge},   {0, 3 * huge + 5, 3 * huge},
                        {100, 3 * huge, 2 * huge}, {huge / 2, huge + 10, 0},
                        {0, huge - 1, 0},          {0, 0, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(advise_huge_pages(base + c.offset, c.bytes), c.advised) << c.offset << " " << c.bytes;
  EXPECT_EQ(advise_huge_pages(nullptr, 4 * huge), 0u);
  for (std::size_t i = 0; i < 8 * huge; i += 4096) ASSERT_EQ(base[i], static_cast<char>(i / 4096)) << i;
}

}  // namespace
}  // namespace zorvela
