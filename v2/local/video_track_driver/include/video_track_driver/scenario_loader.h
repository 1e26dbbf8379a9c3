#pragma once
// The checks that stand between a task's scenario keys and running the
// package's tracking code: where the package lies, and that its entry file is
// the one its manifest declares, byte for byte.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/json.h"

namespace zorvela::video_track_driver {

inline constexpr const char* SCENARIO_TRACKING_ABI = "zorvela-tracking-python-v1";

// A refused scenario task: what() is exactly the snake_case code; cause()
// optionally says why (the interpreter attaches it as the error's cause).
class ScenarioCheckError : public std::runtime_error {
 public:
  explicit ScenarioCheckError(const std::string& code, std::string cause = {})
      : std::runtime_error(code), cause_(std::move(cause)) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

struct VerifiedScenarioEntry {
  std::filesystem::path package_root;  // resolved
  std::filesystem::path entry_path;    // resolved, a regular file inside the root
  std::string callable_name;
  std::string module_name;  // "zorvela_signed_scenario_" + 16 hex digits of the entry's SHA-256
};

// nullopt when the task asks for no scenario package. Otherwise throws
// ScenarioCheckError with one of the loader's codes, or the reading and
// parsing errors of the manifest unchanged. Reads no file of a package that
// does not lie in the scenario registry's installed folder.
std::optional<VerifiedScenarioEntry> verify_signed_scenario_entry(const json::Value& task_data);

// The task key as the loader reads it: falsy values give "", others str().
std::string scenario_key_text(const json::Value& task_data, const char* key);

// "a//./b" -> "a/b"; ".." kept; "" -> ".".
std::string normal_entry_form(const std::string& entry);

}  // namespace zorvela::video_track_driver
