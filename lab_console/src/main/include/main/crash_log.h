#pragma once
// The crash hook and "last-native-crash.txt", the lasting trace of a fatal
// failure of a program that has no console.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace zorvela::shell {

// An unrecoverable internal failure. Raised by panic() after the crash log
// has been written and the standard report printed.
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The log's folder base: the data root, else the temporary folder.
std::filesystem::path crash_log_path();

std::string crash_log_content(const std::string& location, const std::optional<std::string>& message,
                              const std::string& time_text);

// Writes the log for one failure; every failure to write is passed over.
void write_native_crash_log(const std::string& location, const std::optional<std::string>& message);

// The report on standard error: the program's name, "fatal error", where and what.
std::string standard_report_text(const std::string& location, const std::string& message);

// Logs, prints the standard report to standard error and throws Panic.
[[noreturn]] void panic(const std::string& message,
                        const std::source_location& where = std::source_location::current());

// Exit status of a program that ended through a fatal failure.
inline constexpr int kPanicExitCode = 101;

// Installs the terminate handler and the fatal-signal handlers; first thing at
// start-up. The signal handlers' log goes to the folder of that moment.
void install_crash_hook();

// time::utc_rfc3339's text without allocating, as the fatal-signal handler
// writes it: into out (terminated), its length, or 0 when it does not fit.
std::size_t signal_safe_utc_rfc3339(std::int64_t seconds, long nanos, char* out, std::size_t size);

}  // namespace zorvela::shell
