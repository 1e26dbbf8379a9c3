#pragma once
// Which outside pose tool a task selects, and where that tool's result file
// lies beside the video.
#include <filesystem>
#include <functional>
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

// How one kind of outside result (pose, identity, behaviour) is looked for
// in each of the candidate places; the search itself is the same for all.
struct ResultSearch {
  std::string kind;       // "pose": "Could not resolve imported pose file for ..."
  std::string locations;  // "CSV": "... common video-adjacent CSV locations."
  std::string to_place;   // "an exported CSV": "... or place an exported CSV near the video."
  // Names tried in order directly inside a folder (patterns: the video's
  // stem in them acts as one); the first that matches decides.
  std::vector<std::string> exact_names;
  // Patterns searched below a folder, each one's matches in path order.
  std::vector<std::string> listed;
  // A folder whose own entries make it the result, before the exact names.
  std::function<bool(const std::vector<std::filesystem::path>& entries)> folder_is_result;
  // A listed entry that the tool's own rule takes besides one whose lowered
  // stem holds the video's: the entry, or the folder that holds it.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& entry,
                                                     const std::string& lowered_stem)>
      also_takes;
  // Lower-case starts of what may follow the video's stem in the tool's own
  // result names (DeepLabCut writes <video>DLC_<network>): such a stem is the
  // video's, as one that continues after a separator is.
  std::vector<std::string> own_continuations;
};

// The candidates of _candidate_import_paths searched by `search`: a file is
// the result; in a folder, the exact names, then the listed entries whose
// stem is the video's or continues it after a separator, then those that
// merely hold it or that `also_takes` takes. Each place is searched once.
std::filesystem::path resolve_outside_result(const std::filesystem::path& video_path, const std::string& tool_id,
                                             const json::Value& settings, const ResultSearch& search);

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
