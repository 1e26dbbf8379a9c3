#pragma once
#include <functional>
// The project's pattern catalog, pattern discovery, catalog detection and the
// behaviour sequence report.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"

namespace zorvela::ethology {

inline constexpr const char* CATALOG_VERSION = "zorvela-behavior-pattern-catalog-v1";
inline constexpr const char* DETECTION_VERSION = "zorvela-behavior-pattern-detection-v1";
inline constexpr const char* BEHAVIOR_SEQUENCE_REPORT_VERSION = "zorvela-behavior-sequence-report-v1";

// The absolute target of a project-relative path, links resolved, sure to lie
// inside the project; std::invalid_argument with "relative path must stay
// inside project" or "relative path escapes project" otherwise.
std::string resolve_project_relative_path(const std::string& project_path, const std::string& relative_path);
std::string default_catalog_path(const std::string& project_path);

// A fresh catalog when nothing exists at path; otherwise the parsed document,
// unvalidated. A file that is not UTF-8 or not JSON is an error and stays as it is.
json::Value read_catalog(const std::string& path);
// Writes a temporary sibling and renames it over path; returns the written map.
json::Value write_catalog(const std::string& path, const json::Value& catalog);
json::Value merge_catalog(const json::Value& existing, const json::Value& incoming);
// The catalog file's text: indent 2, UTF-8 as is, bare NaN, no trailing line break.
std::string catalog_text(const json::Value& catalog);

json::Value build_motion_pattern(const json::Value& track_id, const std::string& label,
                                 const std::vector<json::Value>& episodes, double total_duration);
json::Value build_zone_pattern(const json::Value& track_id, const std::string& label,
                               const std::vector<json::Value>& episodes, double total_duration);
// A window is the pair (left, right) of neighbouring motion episodes.
using EpisodeWindow = std::pair<const json::Value*, const json::Value*>;
json::Value build_sequence_pattern(const json::Value& track_id, const std::string& first, const std::string& second,
                                   const std::vector<EpisodeWindow>& windows, std::int64_t total_transition_count);
json::Value discover_patterns(const std::string& track_file, const json::Value& project_id = nullptr,
                              const json::Value& track_id = nullptr);
// The same over an analysis document already built.
json::Value discover_from_analysis(const json::Value& analysis, const std::string& track_file,
                                   const json::Value& project_id, const json::Value& track_id);

// {matched, score, evidence}.
json::Value episode_matches_definition(const json::Value& episode, const json::Value& definition,
                                       const std::string& pattern_type);
json::Value detect_catalog_patterns(const std::string& track_file, const json::Value& catalog,
                                    const json::Value& track_id = nullptr);
json::Value detect_in_analysis(const json::Value& analysis, const std::string& track_file, const json::Value& catalog,
                               const json::Value& track_id);

// std::invalid_argument("trackFile is required") without a usable trackFile.
json::Value build_sequence_report(const json::Value& request);
// Stand-ins for the label and the time stamp the report takes; an empty one
// is ours (label_sequence, utc_now_iso).
struct SequenceReportCalls {
  std::function<std::string(const std::vector<std::string>&)> label_sequence;
  std::function<std::string()> utc_now_iso;
};
json::Value sequence_report_from_analysis(const json::Value& analysis, const std::string& track_file,
                                          const std::string& track_id, const SequenceReportCalls& calls = {});
// The stem of the file name after the last "\" or "/".
std::string track_file_stem(const std::string& path);

}  // namespace zorvela::ethology
