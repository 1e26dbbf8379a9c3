#pragma once
// The agent command front end: one request object in, one reply envelope out.
// Every behaviour, group, analyser, pose and frame operation that outside
// callers (the desktop program, the agent bus, scripts) reach goes through
// run_agent_command.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* AGENT_API_VERSION = "zorvela-agent-control-v1";
inline constexpr const char* KEYPOINT_PROJECT_INPUT_VERSION = "zorvela-keypoint-project-input-v1";
inline constexpr const char* KEYPOINT_PROJECT_CREATE_VERSION = "zorvela-keypoint-project-create-v1";

// A module the command needs is not part of this build (Python's
// ModuleNotFoundError in the binding).
class ModuleNotFoundError : public std::runtime_error {
 public:
  explicit ModuleNotFoundError(const std::string& module)
      : std::runtime_error("No module named '" + module + "'"), module_(module) {}
  const std::string& module() const { return module_; }

 private:
  std::string module_;
};

// Runs one request; returns the success envelope, throws on every failure.
json::Value run_agent_command(const json::Value& request);
// Who answers "behavior.analyzers.*" (command name, request): the linked
// registry unless an interpreter's module search path is to find it.
using AnalyzerHandler = std::function<json::Value(const std::string&, const json::Value&)>;
void set_analyzer_handler(AnalyzerHandler handler);
// Who answers "behavior.group.*" (the request): the linked group comparison
// unless an interpreter loads it by its module name.
using GroupHandler = std::function<json::Value(const json::Value&)>;
void set_group_handler(GroupHandler handler);
// {ok: true, command, completedAt, result}.
json::Value command_result(const std::string& command, json::Value payload);
// {ok: false, command, completedAt, error}: command is the request's raw value.
json::Value command_error(const json::Value& request, const std::string& message);
// A fresh copy of the command catalogue.
json::Value schema();

// The data-set slug: letters and digits of any script, lower-cased, runs of
// anything else become "-"; "project-fish-pose" when nothing is left.
std::string dataset_slug(std::string_view name);

// Reads one frame (by index, else by time, else frame 0) and writes it as an
// image chosen by the output extension; returns the frame document.
json::Value extract_video_frame(const std::string& video_path, const std::string& output_path,
                                std::optional<double> time_sec = std::nullopt,
                                std::optional<std::int64_t> frame_index = std::nullopt);

}  // namespace zorvela::ethology
