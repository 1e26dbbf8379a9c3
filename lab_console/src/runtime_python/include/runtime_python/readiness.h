#pragma once
// Looking into the private runtime: the readiness record and the environment status.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace zorvela::runtime {

struct ExpectedPackage {
  std::string name;
  std::string import_name;
  std::string version;
};

// Debian's NumPy and the build's started modules at the build's version.
const std::vector<ExpectedPackage>& expected_runtime_packages();

struct DependencyItem {
  std::string name;
  std::string kind = "python-package";
  bool installed = false;
  std::optional<std::string> version;
  bool required = true;
  std::optional<std::string> detail;
  std::string expected_version;
};

struct DetectorRuntimeStatus {
  bool gpu_available = false;
  bool cuda_provider_offered = false;
  std::optional<std::string> active_provider;
  std::string device_name = "unknown";
  std::optional<std::string> onnxruntime_package;
  std::optional<std::string> onnxruntime_version;
  std::optional<std::string> detail;
};

struct RuntimeReadiness {
  bool ready = false;
  bool python_available = false;
  bool python_compatible = false;
  std::optional<std::string> python_version;
  std::optional<std::string> python_executable;
  bool virtual_environment = false;
  std::string runtime_root;
  std::vector<DependencyItem> dependencies;
  bool repair_supported = true;
  bool gpu_profile_available = false;
  DetectorRuntimeStatus detector_runtime;
  bool runtime_writable = false;
  std::optional<std::uint64_t> available_space_bytes;
  std::uint64_t base_setup_space_bytes = 6442450944ull;
  std::uint64_t gpu_setup_space_bytes = 17179869184ull;
};

std::string package_check_script(const std::vector<ExpectedPackage>& packages);
// folder: where detection_core is imported from (the protected module folder).
std::string detector_probe_script(const std::string& folder);
// contract: the dependency contract's text, spliced in as a string literal.
std::string environment_status_script(std::string_view contract);

RuntimeReadiness check_runtime_readiness();
RuntimeReadiness check_runtime_readiness(const std::vector<ExpectedPackage>& packages);
json::Value serialize_runtime_readiness(const RuntimeReadiness& readiness);

// The front-end command: the status script's JSON, or throws the failure sentence.
json::Value local_get_python_env_status();

}  // namespace zorvela::runtime
