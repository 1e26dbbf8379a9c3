#pragma once
// Runs one function of an installed, signed scenario package in a process of
// its own: the package is checked against its pinned manifest right before
// its folder enters the import path, and the process and every process it
// starts are refused the network. This library holds the checks; the binding
// drives the interpreter (audit hook, import path, module load and call).
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zorvela::scenario_runner {

// A refusal: its message is the bare reason code. cause, when set, is the
// underlying failure (raised by the interpreter as the refusal's __cause__).
class Refusal : public std::runtime_error {
 public:
  enum class Kind { Runtime, Permission };
  Refusal(const std::string& code, Kind kind = Kind::Runtime, std::string cause = {})
      : std::runtime_error(code), kind_(kind), cause_(std::move(cause)) {}
  Kind kind() const { return kind_; }
  const std::string& cause() const { return cause_; }

 private:
  Kind kind_;
  std::string cause_;
};

// A file that cannot be read, with its errno, as the interpreter's OSError reports it.
class FileError : public std::runtime_error {
 public:
  FileError(int error_number, const std::string& path);
  int error_number() const { return errno_; }
  const std::string& path() const { return path_; }

 private:
  int errno_;
  std::string path_;
};

std::string read_whole(const std::filesystem::path& path);

// Separators unified, empty and "." segments and a trailing separator dropped, ".." kept.
std::string normalized_relative(std::string_view path);
// root / relative, resolved; refuses absolute paths, ".." segments and escapes from root.
std::filesystem::path inside(const std::filesystem::path& root, const std::string& relative);
// Checks the manifest against its pin and every Python file of the module's
// folder against the manifest; returns that folder.
std::filesystem::path verified_runtime_directory(const std::filesystem::path& package_root,
                                                 const std::filesystem::path& module_path,
                                                 const std::string& expected_manifest_sha256);
// The import path after activation: the runtime folder, then every entry that
// resolves neither to the runner's own folder nor to the runtime folder.
std::vector<std::string> activated_path(const std::vector<std::string>& entries,
                                        const std::filesystem::path& own_folder,
                                        const std::filesystem::path& runtime_directory);

// Audit events the sandbox refuses, with their reason code; nullopt lets the event pass.
struct RefusedEvent {
  const char* code;
  Refusal::Kind kind;
};
std::optional<RefusedEvent> refused_event(std::string_view event);

// Moves the process into a user and network namespace of its own, whose only
// interface is a loopback that is down: no connection of any kind leaves it,
// whatever calls it (the audit hook sees only the interpreter's own socket
// calls), and processes it starts inherit it. Refuses with
// "scenario_module_network_confinement_unavailable" and the kernel's reason
// when the kernel does not allow it (a process with threads, a container
// without user namespaces).
void confine_network();

// "zorvela_scenario_module_" and the first 16 characters of the module's digest as given.
std::string loaded_module_name(const std::string& expected_sha256);
// Refuses a module file whose digest is not the expected one (letter case ignored).
void check_module_digest(const std::filesystem::path& module_path, const std::string& expected_sha256);

}  // namespace zorvela::scenario_runner
