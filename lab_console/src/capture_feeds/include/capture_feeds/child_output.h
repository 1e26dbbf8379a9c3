#pragma once
// The desktop's long-lived children (capture feeds and tracking jobs): the
// end of a child's whole process tree, and the relays that copy a child's
// output lines to the console and its log files.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace zorvela::feeds {

// The output relays of one child. Its pipes reach end of file only once the
// child has gone and the relays have read every line; the log files are
// complete when all of them have finished.
class RelayDrain {
 public:
  explicit RelayDrain(int relays) : open_(relays) {}
  void finish_one();
  // false when the relays are still reading after the timeout (a grandchild
  // that kept the pipe open).
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int open_;
};

// Ends the process group and every descendant of pid; outcome ignored.
void kill_process_tree(std::uint32_t pid);

// ---- Output relays ----
void append_log_line(const std::filesystem::path& file, const std::string& line);
// Copies one pipe line by line: each valid UTF-8 line is echoed as
// prefix + line and appended to the log (when given). Closes the pipe at its end.
void relay_lines(int fd, const std::string& prefix, std::ostream& echo,
                 const std::optional<std::filesystem::path>& log);
// On a detached thread; the thread owns fd. The drain, when given, hears of its end.
void start_relay(int fd, std::string prefix, bool to_stderr, std::optional<std::filesystem::path> log,
                 std::shared_ptr<RelayDrain> drain = nullptr);

}  // namespace zorvela::feeds
