#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/job_folder.h"
#include "capture_feeds/child_output.h"
#include "testing/support.h"

namespace feeds = zorvela::feeds;
using zorvela::testing::read_text;

TEST(Relays, CopyEveryReadableLine) {
  zorvela::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "abc\r\nbad \xff\xfe\nlast";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::ostringstream echo;
  feeds::relay_lines(fds[0], "[TRACKING v1] ", echo, dir / zorvela::job_folder::kStdoutLog);
  EXPECT_EQ(echo.str(), "[TRACKING v1] abc\n[TRACKING v1] last\n");
  EXPECT_EQ(read_text(dir / zorvela::job_folder::kStdoutLog), "abc\nlast\n");

  // A log that cannot be opened does not stop the echo.
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "x\n", 2), 2);
  ::close(fds[1]);
  std::ostringstream echo2;
  feeds::relay_lines(fds[0], "> ", echo2, dir / "no" / "such" / "log");
  EXPECT_EQ(echo2.str(), "> x\n");

  // An empty line keeps its tag; a carriage return is cut only before a line
  // feed, so the unended last line keeps its own.
  ASSERT_EQ(::pipe(fds), 0);
  const std::string cam = "a\r\n\nb\r";
  ASSERT_EQ(::write(fds[1], cam.data(), cam.size()), static_cast<ssize_t>(cam.size()));
  ::close(fds[1]);
  std::ostringstream echo3;
  feeds::relay_lines(fds[0], "[Camera Stream cam1] ", echo3, std::nullopt);
  EXPECT_EQ(echo3.str(), "[Camera Stream cam1] a\n[Camera Stream cam1] \n[Camera Stream cam1] b\r\n");
}

namespace {

// A console that keeps each write it is given as one piece.
struct WritesKept : std::streambuf {
  std::mutex m;
  std::vector<std::string> writes;
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard g(m);
    writes.emplace_back(s, static_cast<std::size_t>(n));
    return n;
  }
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(reinterpret_cast<const char*>(&c), 1);
    return c;
  }
};

}  // namespace

// Two relays on one console: every echo line reaches it in one write, so
// lines never mix.
TEST(Relays, EachEchoLineIsOneWrite) {
  WritesKept kept;
  std::ostream console(&kept);
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "line " + std::to_string(i) + "\n";
  std::vector<std::thread> relays;
  for (const char* tag : {"[Camera Stream a] ", "[Camera Stream b] "}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    relays.emplace_back([fd = fds[0], tag, &console] { feeds::relay_lines(fd, tag, console, std::nullopt); });
    std::thread([fd = fds[1], &lines] {
      for (std::size_t at = 0; at < lines.size();)
        at += static_cast<std::size_t>(::write(fd, lines.data() + at, lines.size() - at));
      ::close(fd);
    }).join();
  }
  for (auto& r : relays) r.join();
  ASSERT_EQ(kept.writes.size(), 4000u);
  for (const auto& w : kept.writes) {
    ASSERT_TRUE(w.starts_with("[Camera Stream ") && w.ends_with("\n") && w.find('\n') == w.size() - 1) << w;
  }
}

// A read that fails is passed over: a pipe left non-blocking reports "no data
// yet" between the feed's lines, and the relay goes on to the next line.
TEST(Relays, AFailedReadIsPassedOver) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  WritesKept kept;
  std::ostream console(&kept);
  std::mutex m;
  std::condition_variable changed;
  bool ended = false;
  std::thread relay([&] {
    feeds::relay_lines(fds[0], "[Camera Stream cam1] ", console, std::nullopt);
    std::lock_guard g(m);
    ended = true;
    changed.notify_all();
  });
  auto echoed = [&] {
    std::lock_guard g(kept.m);
    return kept.writes;
  };
  ASSERT_EQ(::write(fds[1], "a\n", 2), 2);
  {
    // Wait until the first line is out (or the relay gave up).
    std::unique_lock lock(m);
    while (!ended && echoed().empty()) changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  (void)!::write(fds[1], "b\n", 2);
  ::close(fds[1]);
  relay.join();
  EXPECT_EQ(echoed(), (std::vector<std::string>{"[Camera Stream cam1] a\n", "[Camera Stream cam1] b\n"}));
}
