#pragma once
// One line per event on standard output: UTC time, level, target, message and
// fields. The filter comes from ZORVELA_WORKER_LOG ("level" or
// "target=level", comma-separated); colours unless NO_COLOR is non-empty.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorvela::worker {

enum class LogLevel { Trace = 0, Debug, Info, Warn, Error, Off };

struct LogFilter {
  LogLevel default_level = LogLevel::Info;
  std::vector<std::pair<std::string, LogLevel>> targets;  // most specific prefix wins
  bool enabled(std::string_view target, LogLevel level) const;
};

// Unset or any unparsable directive: "info". Set but empty: errors only.
LogFilter parse_log_filter(const std::optional<std::string>& value);

// Installs the process's one subscriber; throws std::runtime_error when one is already installed.
void install_logging();

using LogFields = std::vector<std::pair<std::string_view, std::string>>;
void log_event(LogLevel level, std::string_view target, std::string_view message, const LogFields& fields = {});

}  // namespace zorvela::worker
