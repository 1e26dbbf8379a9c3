#pragma once
// Which outside pose tool a task selects, and where that tool's result file
// lies beside the video.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::pose_import_bridge {

extern const std::set<std::string> SUPPORTED_POSE_IMPORT_TOOLS;

std::optional<std::string> get_selected_pose_import_tool(const json::Value& task_data);

std::vector<std::filesystem::path> _candidate_import_paths(const std::filesystem::path& video_path,
                                                           const std::string& tool_id, const json::Value& settings);

// The result file to import; std::runtime_error with the user's message when none is found.
std::filesystem::path _resolve_import_path(const std::filesystem::path& video_path, const std::string& tool_id,
                                           const json::Value& settings);

// Ascending path order, part by part, case-sensitive.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);
// The entries directly inside a folder, unsorted; none for unreadable folders.
std::vector<std::filesystem::path> folder_entries(const std::filesystem::path& folder);
// Every entry at any depth whose name matches pattern, in path order; links
// to folders are not entered, unreadable folders are passed over.
std::vector<std::filesystem::path> tree_matches(const std::filesystem::path& folder, const std::string& pattern);
// File-name pattern match ("*", "?", bracket sets; backslash literal; leading dots plain).
bool name_matches(const std::string& name, const std::string& pattern);

}  // namespace zorvela::pose_import_bridge
