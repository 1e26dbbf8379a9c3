#include "capture_feeds/child_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/utf8.h"

namespace zorvela::feeds {

namespace fsys = std::filesystem;

// ---- Process trees ----

void kill_process_tree(std::uint32_t pid) {
  const pid_t p = static_cast<pid_t>(pid);
  if (p <= 1 || p == ::getpid()) return;
  proc::terminate_tree(p);
}

// ---- Relays ----

void append_log_line(const fsys::path& file, const std::string& line) {
  std::FILE* f = std::fopen(file.c_str(), "ab");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fclose(f);
}

static std::mutex& echo_lock(const std::ostream& stream) {
  static std::mutex guard;
  static std::map<const std::ostream*, std::unique_ptr<std::mutex>> locks;
  std::lock_guard g(guard);
  auto& lock = locks[&stream];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// Consecutive failed reads (other than "no data yet") before a relay gives up.
constexpr int kFailedReadLimit = 100;

void relay_lines(int fd, const std::string& prefix, std::ostream& echo, const std::optional<fsys::path>& log) {
  std::string pending;
  char buffer[8192];
  std::mutex& echo_mutex = echo_lock(echo);
  // A carriage return is dropped only before a line feed; the unended last
  // line keeps every byte.
  auto emit = [&](std::string line, bool ended) {
    if (ended && !line.empty() && line.back() == '\r') line.pop_back();
    if (!utf8::valid(line)) return;
    // The whole echo line in one write under the stream's lock: relays of
    // other feeds and jobs write to the same console.
    const std::string text = prefix + line + "\n";
    {
      std::lock_guard g(echo_mutex);
      echo.write(text.data(), static_cast<std::streamsize>(text.size()));
      echo.flush();
    }
    if (log) append_log_line(*log, line);
  };
  int failed_reads = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A failed read is passed over. "No data yet" on a pipe left
      // non-blocking waits for data; any other failure is tried again after a
      // pause, up to a limit, so a broken descriptor does not keep the thread.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      if (++failed_reads >= kFailedReadLimit) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    failed_reads = 0;
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      emit(pending.substr(0, pos), true);
      pending.erase(0, pos + 1);
    }
  }
  if (!pending.empty()) emit(pending, false);
  ::close(fd);
}

void RelayDrain::finish_one() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_ > 0 && --open_ == 0) done_.notify_all();
}

bool RelayDrain::wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, timeout, [this] { return open_ == 0; });
}

void start_relay(int fd, std::string prefix, bool to_stderr, std::optional<fsys::path> log,
                 std::shared_ptr<RelayDrain> drain) {
  std::thread([fd, prefix = std::move(prefix), to_stderr, log = std::move(log), drain = std::move(drain)] {
    relay_lines(fd, prefix, to_stderr ? std::cerr : std::cout, log);
    if (drain) drain->finish_one();
  }).detach();
}

}  // namespace zorvela::feeds
