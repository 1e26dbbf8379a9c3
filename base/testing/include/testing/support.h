#pragma once
// Helpers shared by the test binaries.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"

namespace zorvela::testing {

// A scratch folder removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The interpreter the modules are built for, and the runtime's local folder.
std::string python_executable();
std::string runtime_local_dir();

// Runs python3 -c code [args...] with the runtime's local folder on PYTHONPATH.
proc::RunResult run_python(const std::string& code, const std::vector<std::string>& args = {},
                           const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});

// Evaluates a Python expression with the plain interpreter (no modules) and
// returns what print() shows; for checking our Python-compatible routines.
std::string python_print(const std::string& expression);

// Starts a module through the launch line, as the programs do.
proc::RunResult run_module(const std::string& module, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {}, const std::string& cwd = {});

void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

}  // namespace zorvela::testing
