#pragma once
// The library's logger ("sidepair_functions"). Only error-level lines are
// written here; each goes to the console and, when ZORVELA_LOG_PATH names a
// file, is appended there, in the shared log line format.
#include <functional>
#include <string>
#include <string_view>

namespace zorvela::sidepair {

class Logger {
 public:
  using Sink = std::function<void(std::string_view level, std::string_view function, std::string_view message)>;

  explicit Logger(std::string name);
  const std::string& name() const { return name_; }
  // function names the caller, for the line's funcName field.
  void error(std::string_view message, std::string_view function = "") const;
  // Replaces the output (tests capture lines this way); an empty sink restores the default.
  void set_sink(Sink sink);

 private:
  std::string name_;
  Sink sink_;
};

Logger& logger();

}  // namespace zorvela::sidepair
