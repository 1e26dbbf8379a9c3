#pragma once
// The loggers of the two-sided tracker and its tracking functions: every
// record at INFO or above goes, as one line of a fixed format, to the log file
// ($ZORVELA_LOG_PATH, else log/x.log under the working folder) and to stderr.
#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <vector>

namespace spdlog::sinks {
class sink;
}

namespace zorvela::run_logbook {

inline constexpr const char* _log_format =
    "%(asctime)s - [%(levelname)s] - %(name)s - (%(filename)s).%(funcName)s(%(lineno)d) - %(message)s";

enum Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

struct LogRecord {
  std::string name;
  int level = INFO;
  std::string filename;  // base name of the calling source file
  std::string func_name;
  int lineno = 0;
  std::string message;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
};

std::string level_name(int level);

// A destination of records (the log file or standard error) with its own
// level; spdlog writes the line.
class Handler {
 public:
  explicit Handler(std::shared_ptr<spdlog::sinks::sink> sink);
  int level = INFO;
  // Writes and flushes the record's line, whole, under the handler's own lock.
  void handle(const LogRecord& record);

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

// The log file's path as the variable or the default gives it, read at every call.
std::string log_file_path();
// log_file_path() with its folder made when missing: what both sides' file
// handlers open. Throws std::filesystem::filesystem_error when it cannot be made.
std::string prepared_log_file_path();
std::shared_ptr<Handler> get_file_handler();
std::shared_ptr<Handler> get_stream_handler();

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  int level() const;
  void set_level(int level);
  void add_handler(std::shared_ptr<Handler> handler);

  void log(int level, const std::string& message, const std::source_location& where = std::source_location::current());
  void debug(const std::string& m, const std::source_location& w = std::source_location::current()) {
    log(DEBUG, m, w);
  }
  void info(const std::string& m, const std::source_location& w = std::source_location::current()) { log(INFO, m, w); }
  void warning(const std::string& m, const std::source_location& w = std::source_location::current()) {
    log(WARNING, m, w);
  }
  void error(const std::string& m, const std::source_location& w = std::source_location::current()) {
    log(ERROR, m, w);
  }
  void critical(const std::string& m, const std::source_location& w = std::source_location::current()) {
    log(CRITICAL, m, w);
  }
  // For callers that name the site themselves (the Python binding).
  void log_at(int level, const std::string& message, const std::string& filename, const std::string& func_name,
              int lineno);

 private:
  std::string name_;
  mutable std::mutex mutex_;
  int level_ = 0;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The process's logger of that name, set to INFO, with one more file handler
// and one more stream handler attached at every call.
Logger& get_logger(const std::string& name);

// "void ns::Type::run(int)" -> "run", as the logging call site's function name.
std::string function_base_name(const char* pretty_function);

}  // namespace zorvela::run_logbook
