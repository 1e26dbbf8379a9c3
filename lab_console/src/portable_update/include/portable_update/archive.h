#pragma once
// Extracting a portable release from memory and checking it against its runtime manifest.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/path_id.h"

namespace zorvela::update {

using zorvela::is_safe_relative_path;
// The components of a safe relative path, without "." and empty ones.
std::vector<std::string> path_components(std::string_view path);

// Throws std::runtime_error with the sentence of the first failure; what was
// written before it stays.
void extract_update_archive(std::string_view archive, const std::filesystem::path& destination);
void verify_runtime_manifest(const std::filesystem::path& payload, const std::string& version);

}  // namespace zorvela::update
