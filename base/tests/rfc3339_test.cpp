/*
 * Checks that UTC timestamps are printed with no fraction or with 3, 6 or 9 digits, whichever is
 * the shortest that loses nothing.
 */
#include <gtest/gtest.h>

#include "base/time.h"

namespace {

using zorvela::time::Clock;

TEST(Rfc3339, UsesTheFewestFractionDigitsThatHoldTheValue) {
  // 2026-03-04T05:06:07 UTC
  const auto base = Clock::time_point(std::chrono::seconds(1772600767));
  struct Case {
    std::chrono::nanoseconds extra;
    const char* expected;
  } cases[] = {
      {std::chrono::nanoseconds(0), "2026-03-04T05:06:07+00:00"},
      {std::chrono::milliseconds(250), "2026-03-04T05:06:07.250+00:00"},
      {std::chrono::microseconds(250001), "2026-03-04T05:06:07.250001+00:00"},
      {std::chrono::nanoseconds(1), "2026-03-04T05:06:07.000000001+00:00"},
  };
  for (const auto& c : cases) {
    // A clock tick coarser than a nanosecond would truncate the 1 ns case to zero here.
    auto t = base + std::chrono::duration_cast<Clock::duration>(c.extra);
    EXPECT_EQ(zorvela::time::utc_rfc3339(t), c.expected);
  }
}

}  // namespace
