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

TEST(Utf8, LastCharsCountsCharactersNotBytes) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string out;
  };
  for (const Case& c : {Case{"abc", 5, "abc"}, Case{"abcdef", 3, "def"}, Case{"abc", 0, ""}, Case{"", 2, ""},
                        // A multi-byte character is never split.
                        Case{"x\xc3\xa9\xe2\x82\xac", 2, "\xc3\xa9\xe2\x82\xac"},
                        Case{"x\xc3\xa9\xe2\x82\xac", 3, "x\xc3\xa9\xe2\x82\xac"}})
    EXPECT_EQ(last_chars(c.text, c.n), c.out) << c.text << " " << c.n;
}

}  // namespace
}  // namespace zorvela::utf8
