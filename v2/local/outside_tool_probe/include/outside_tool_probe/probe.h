#pragma once
// Whether an outside research tool is usable: its module probed in the
// interpreter that would run it (never imported here), its executable or
// exported result file looked up, and one JSON report with an install hint.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::outside_tool_probe {

extern const std::vector<std::pair<std::string, std::string>> CAPABILITY_LABELS;
extern const std::vector<std::pair<std::string, std::string>> PYTHON_DISTRIBUTION_OVERRIDES;
extern const std::vector<std::pair<std::string, std::vector<std::string>>> RUNTIME_DEPENDENCY_MODULES;
// Run by the tool's interpreter as `<python> -c probe_script <tool> <module>`.
extern const char* const probe_script;

// The interpreter that runs this module (sys.executable); the binding sets it.
void set_own_interpreter(const std::string& path);
const std::string& own_interpreter();
// The runtime root: the parent of the folder that holds the analysis modules.
std::filesystem::path runtime_root();
// How long one child probe may take (45 s; tests shorten it).
void set_probe_limit(std::chrono::milliseconds limit);

std::optional<std::string> _normalize_text(const json::Value& value);
std::string _capability_label(const std::string& tool_id, const std::optional<std::string>& module_name = std::nullopt);
std::optional<std::string> _resolve_existing_path(const std::optional<std::string>& path_value);
// The tool's own interpreter environment under <root>/.external-tools/<tool>:
// bin/python, else .venv/bin/python. None for a tool id that is no plain
// path component.
std::optional<std::string> _default_sidecar_python(const std::string& tool_id);
// A tool's own executable in its sidecar environment: bin/<name>, nothing else.
std::optional<std::string> sidecar_executable(const std::string& tool_id, const std::string& name);
std::optional<std::string> _resolve_probe_python(const std::string& tool_id,
                                                 const std::optional<std::string>& executable_path);
json::Value _probe_python_module_with_subprocess(const std::string& tool_id, const std::string& module_name,
                                                 const std::string& python_executable);
json::Value _probe_python_module_details(const std::string& tool_id, const std::string& module_name,
                                         const std::optional<std::string>& executable_path = std::nullopt);
json::Value _probe_python_module(const std::string& tool_id, const std::string& module_name,
                                 const std::optional<std::string>& executable_path = std::nullopt);

json::Value _probe_executable(const std::string& tool_id, const std::string& runtime_kind,
                              const std::optional<std::string>& executable_path);
json::Value _probe_import_file(const std::string& tool_id, const std::optional<std::string>& import_path,
                               const std::optional<std::string>& module_name = std::nullopt,
                               const std::optional<std::string>& executable_path = std::nullopt);

// One report line: ", " and ": ", non-ASCII as is.
std::string report_line(const json::Value& report);
int main(const std::vector<std::string>& args, const std::string& prog);

}  // namespace zorvela::outside_tool_probe
