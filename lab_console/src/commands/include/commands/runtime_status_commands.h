#pragma once
// The tracking compute mode, the outside-tool capability probes, and the
// media toolchain and runtime set-up status commands.
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace zorvela::commands {

class CommandTable;

void register_runtime_status_commands(CommandTable& table);

// "gpu" or "cpu" from the page's text, or none when it names neither.
std::optional<std::string> parse_tracking_compute_mode(const std::string& text);

// Runs the outside-tool probe module of the private runtime once: its JSON
// answer, or the failure text.
std::variant<json::Value, std::string> run_pipeline_capability_probe(const std::string& tool_id,
                                                                     const std::string& runtime_kind,
                                                                     const std::optional<std::string>& python_module,
                                                                     const std::optional<std::string>& executable_path,
                                                                     const std::optional<std::string>& import_path);

}  // namespace zorvela::commands
