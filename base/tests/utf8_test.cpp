#include "base/utf8.h"

#include <gtest/gtest.h>

namespace zorvela::utf8 {
namespace {

// The ASCII fast path must hand over to the decoder wherever a multi-byte
// sequence starts, also right at and across eight-byte boundaries.
TEST(Utf8, ValidAtEveryOffset) {
  const std::string good[] = {"é", "€", "\xF0\x9F\x90\x9F"};
  const std::string bad[] = {"\xC3", "\xC3\x28", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80", "\xFF"};
  for (std::size_t pad = 0; pad < 20; ++pad) {
    const std::string lead(pad, 'a');
    for (const auto& g : good) {
      EXPECT_TRUE(valid(lead + g + "tail-text")) << pad;
      EXPECT_TRUE(valid(lead + g));
    }
    for (const auto& b : bad) {
      EXPECT_FALSE(valid(lead + b + "tail-text")) << pad;
      EXPECT_FALSE(valid(lead + b));
    }
  }
  EXPECT_TRUE(valid(""));
  EXPECT_TRUE(valid(std::string(100, 'x')));
}

}  // namespace
}  // namespace zorvela::utf8
