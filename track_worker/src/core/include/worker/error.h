#pragma once
// The worker's one error value: a message and the chain of its causes, shown
// short (replies, log fields), full (a job's error text) or as a report (the
// fatal start-up failure on standard error).
#include <exception>
#include <string>
#include <vector>

namespace zorvela::worker {

class WorkerError : public std::exception {
 public:
  WorkerError() = default;
  explicit WorkerError(std::string message, std::vector<std::string> causes = {})
      : message_(std::move(message)), causes_(std::move(causes)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }
  // For a failure of the HTTP client somewhere in the chain: "connect",
  // "timeout", "send", "body" or another kind word; empty otherwise.
  const std::string& transport() const { return transport_; }
  void set_transport(std::string kind) { transport_ = std::move(kind); }

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::string transport_;
};

WorkerError error_from_message(std::string text);
// An operating-system error by its code: the system's text and " (os error N)".
WorkerError error_from_io(int error_code);
// An input/output failure without a system code, or one already worded.
WorkerError error_from_io_text(std::string text);
// A JSON reading or writing error, its position already in the text.
WorkerError error_from_json(std::string text);
// Another library's error with its own chain.
WorkerError error_from_source(std::string message, std::vector<std::string> causes);
// A new error whose causes are the old message and the old causes.
WorkerError error_with_context(const WorkerError& error, std::string text);

// The operating system's text for a code, trailing white space removed, and " (os error N)".
std::string os_error_text(int error_code);
// The LAN service's failed read of one of its files.
std::string file_read_error_text(const std::string& path, int error_code);

std::string short_text(const WorkerError& error);
std::string full_text(const WorkerError& error);
std::string report_text(const WorkerError& error);

}  // namespace zorvela::worker
