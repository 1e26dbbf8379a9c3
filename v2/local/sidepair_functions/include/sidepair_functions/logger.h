#pragma once
// The library's logger ("sidepair_functions"): its records go through the run
// logbook (the run log file and standard error, one shared line format), with
// the file, function and line of the call site.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace zorvela::run_logbook {
class Logger;
}

namespace zorvela::sidepair {

class Logger {
 public:
  using Sink = std::function<void(std::string_view level, std::string_view function, std::string_view message)>;

  explicit Logger(std::string name);
  const std::string& name() const { return name_; }

  void error(std::string_view message, const std::source_location& where = std::source_location::current()) const;
  void info(std::string_view message, const std::source_location& where = std::source_location::current()) const;
  // For callers that name the site themselves (the Python binding).
  void log_at(int level, std::string_view message, const std::string& filename, const std::string& function,
              int lineno) const;

  // Opens the run log for this logger (get_logger of the run logbook) on the
  // first call; later calls keep that one, as loading a module does once per
  // process. Throws when the log folder or file cannot be made or opened.
  run_logbook::Logger& open() const;

  // Replaces the output (tests capture records this way); an empty sink restores the run log.
  void set_sink(Sink sink);

 private:
  std::string name_;
  Sink sink_;
  mutable run_logbook::Logger* target_ = nullptr;
};

Logger& logger();

}  // namespace zorvela::sidepair
