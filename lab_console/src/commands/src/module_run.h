#pragma once
// Short-lived analysis-module runs of the commands: the private interpreter,
// the module entry, the module's options; run to the end with both output
// streams captured. Also the text helpers their failure messages need.
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::commands {

struct ModuleRun {
  // None when the process was ended by a signal.
  std::optional<int> exit_code;
  std::string out, err;
};

// Thrown when the module entry cannot be prepared (the launcher's text).
struct ModulePrepareError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Thrown when the process cannot be started; what() is the system's text.
struct ModuleStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs <interpreter> <module entry> <options...> with the runtime root as
// working folder and standard input closed. No time limit.
// env is added to the program's own environment.
ModuleRun run_analysis_module(const std::string& module, const std::vector<std::string>& options,
                              const std::map<std::string, std::string>& env = {});

// The exit code as failure texts write it: "Some(n)", or "None" for a signal.
std::string exit_code_text(const std::optional<int>& code);

// UTF-8 with invalid sequences replaced by U+FFFD, trimmed of Unicode white space.
std::string lossy_trimmed(std::string_view bytes);
// The last n bytes of a UTF-8 text, starting at a character boundary, after
// "…" when anything was cut.
std::string last_bytes_marked(std::string_view text, std::size_t n);

// Shortest decimal that reads back to the same value, positional, no ".0".
std::string plain_decimal(double value);

}  // namespace zorvela::commands
