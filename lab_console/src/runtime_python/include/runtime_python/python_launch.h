#pragma once
// Finding the private interpreter and starting analysis modules through it.
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.h"

namespace zorvela::runtime {

struct PythonCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const PythonCommand&) const = default;
};

// "import sys; raise SystemExit(0 if sys.version_info[:2] == (3, 11) else 1)"
std::string version_gate_script();

// Candidates in the order they are tried; the last one is used untested.
std::vector<PythonCommand> python_candidates(const std::filesystem::path& runtime_root);
PythonCommand resolve_python(const std::filesystem::path& runtime_root);
bool passes_python_version_gate(const PythonCommand& command);

// A child-process command for the interpreter; the caller adds the rest.
proc::SpawnOptions python_command(const PythonCommand& command);

// Appends the module entry: the compiled module through the launch line (with
// PYTHONPATH starting at the protected folder), else the module's script.
// Throws std::runtime_error with the failure sentence.
void launch_protected_python(proc::SpawnOptions& command, const std::filesystem::path& protected_folder,
                             const std::string& module_name, const std::filesystem::path& script);

bool find_protected_module(const std::filesystem::path& folder, const std::string& module_name);

std::string arena_invalid_json_error(const std::string& detail, const std::string& parse_error);

}  // namespace zorvela::runtime
