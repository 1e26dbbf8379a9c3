#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::commands {

// The five version strings, in their fixed order.
json::Value platform_format_versions();

// The first readable UTF-8 "THIRD_PARTY_NOTICES.txt" among the candidate
// folders (resource folder, program folder, its parent), or none.
std::optional<std::string> read_third_party_notices(const std::vector<std::filesystem::path>& folders);
std::vector<std::filesystem::path> notice_folders(const std::optional<std::filesystem::path>& resource_folder);

// "cpu" only when the tracking compute settings say so; "gpu" otherwise.
std::string load_tracking_compute_mode(const std::filesystem::path& app_data);

bool is_valid_utf8(std::string_view text);

}  // namespace zorvela::commands
