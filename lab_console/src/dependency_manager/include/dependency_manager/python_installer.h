#pragma once
// The verified fall-back interpreter installer, kept in the runtime cache.
#include <cstdint>
#include <filesystem>
#include <string>

#include "dependency_manager/setup_progress.h"

namespace zorvela::runtime {

struct PythonInstallerSettings {
  std::string url;        // https address of the installer
  std::string file_name;  // its name in <cache>/.bootstrap
  std::uint64_t size = 0;
  std::string sha256;   // lower-case hex
  std::string ca_file;  // extra trust anchor (tests); empty: the system's
  std::string site;     // the download site's domain, for the log note
};

// The build's settings.
PythonInstallerSettings python_installer_settings();

std::filesystem::path python_installer_location(const PythonInstallerSettings& settings);
// A verified copy, downloading it when missing or different; throws the failure sentence.
std::filesystem::path ensure_python_installer(const SetupProgressReporter& reporter,
                                              const PythonInstallerSettings& settings = python_installer_settings());
std::string run_python_installer(const std::filesystem::path& installer);

}  // namespace zorvela::runtime
