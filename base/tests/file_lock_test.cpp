/*
 * Tests byte-range file locks between two descriptors of one process, and the HTTP date text
 * against Python's. Each lock test opens the same file twice, so the two descriptors stand for two
 * independent holders.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/file_lock.h"
#include "base/time.h"
#include "testing/support.h"

namespace zt = zorvela::testing;

// Classic POSIX record locks belong to the process and would let both descriptors succeed; these
// locks must belong to the open file.
TEST(FileLock, SeparateOpensExcludeEachOtherInOneProcess) {
  zt::TempDir dir;
  const auto path = (dir / "lock").string();
  int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  int b = ::open(path.c_str(), O_RDWR, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_TRUE(zorvela::fs::try_lock_range(a, 0, 1));
  EXPECT_TRUE(zorvela::fs::try_lock_range(a, 0, 1));  // the holder may lock again
  EXPECT_FALSE(zorvela::fs::try_lock_range(b, 0, 1));
  EXPECT_TRUE(zorvela::fs::try_lock_range(b, 1, 1));  // other bytes are free
  ::close(a);                                         // closing drops the lock
  EXPECT_TRUE(zorvela::fs::try_lock_range(b, 0, 1));
  // b holds bytes 0 and 1 from two separate calls, and one range of length 2 releases both.
  EXPECT_TRUE(zorvela::fs::unlock_range(b, 0, 2));
  ::close(b);
  EXPECT_THROW(zorvela::fs::try_lock_range(-1, 0, 1), std::system_error);
}

TEST(FileLock, BlockingLockWaitsForTheHolder) {
  zt::TempDir dir;
  const auto path = (dir / "lock").string();
  int a = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  int b = ::open(path.c_str(), O_RDWR, 0600);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  zorvela::fs::lock_range(a, 0, 1);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    zorvela::fs::lock_range(b, 0, 1);
    got = true;
  });
  // Gives the waiter time to reach the lock; got must stay false while a holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got);
  ::close(a);
  // Returns only once the waiter has the lock, which closing a made possible.
  waiter.join();
  EXPECT_TRUE(got);
  ::close(b);
  EXPECT_THROW(zorvela::fs::lock_range(-1, 0, 1), std::system_error);
}

TEST(HttpDate, MatchesPythonFormatdate) {
  const auto t = zorvela::time::Clock::from_time_t(1797635724);
  // usegmt=True makes Python end the text in "GMT" rather than "-0000".
  EXPECT_EQ(zorvela::time::http_date(t),
            zt::python_print("__import__('email.utils').utils.formatdate(1797635724, usegmt=True)"));
}
