#pragma once
// School (social) metrics of a multi-identity track: identity rows, school
// geometry, per-frame records and states, bouts, the pair network with
// identity roles, the report with its saved files, and the cohort report
// over many such tracks.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/track_reader.h"

namespace zorvela::ethology {

inline constexpr const char* BEHAVIOR_SOCIAL_METRICS_VERSION = "zorvela-behavior-social-metrics-v2";
inline constexpr const char* BEHAVIOR_SOCIAL_COHORT_VERSION = "zorvela-behavior-social-cohort-v1";
inline constexpr const char* MULTI_IDENTITY_TRACK_FORMAT = track_reader::kMultiIdentityFormat.data();

// ---- intake ----
// The rows of every identity, each tagged with `identity_id`; empty for
// anything but a multi-identity document. std::invalid_argument for an
// identity or row list that cannot be walked (a number or true).
std::vector<json::Value> multi_identity_rows_from_artifact(const json::Value& value);
std::int64_t school_expected_animal_count(const json::Value& parsed, const json::Value& request, std::int64_t observed);

// ---- geometry ----
struct SchoolPoint {
  double x = 0.0, y = 0.0;
};
double cross(const SchoolPoint& origin, const SchoolPoint& left, const SchoolPoint& right);
// Monotone chain hull (edge points are no vertices) and the shoelace area.
double convex_hull_area(std::vector<SchoolPoint> points);
// Single-linkage groups of items whose coord_x/coord_y lie at most threshold_px apart.
std::int64_t school_component_count(const std::vector<json::Value>& items, double threshold_px);
std::int64_t school_component_count(std::span<const SchoolPoint> points, double threshold_px);

// ---- the report ----
json::Value build_social_metrics_report(const json::Value& request);
// The same for the agent command, which answers one track: a track file
// that cannot be read (missing, not a file, not UTF-8 or not JSON) is
// refused with std::runtime_error naming it, instead of a report that says so.
json::Value social_metrics_command(const json::Value& request);
// The report of a document already read; `parsed` absent when the file could
// not be read, with `read_error` saying why.
json::Value social_metrics_report_from_document(const json::Value& request, const std::string& track_file,
                                                const std::optional<json::Value>& parsed,
                                                const std::string& read_error = "");
// The report together with all of its frame records (kept when saving or when asked).
struct SocialMetrics {
  json::Value report;
  std::vector<json::Value> frame_rows;
};
SocialMetrics social_metrics_with_frames(const json::Value& request, const std::string& track_file,
                                         const std::optional<json::Value>& parsed, const std::string& read_error = "",
                                         bool keep_frames = false);

// ---- saved files ----
std::string social_report_safe_id(const std::string& report_id);
std::string social_report_markdown(const json::Value& report);
std::string social_report_csv(const std::vector<json::Value>& rows);
// Writes <safe id>.json, -timeseries.csv and .md into the project's
// .zorvela/reports/school-behavior, each through a temporary sibling; sets
// and returns `artifacts`.
json::Value write_social_report_artifacts(json::Value& report, const std::string& project_path,
                                          const std::string& report_id, const std::vector<json::Value>& frame_rows);

// ---- the cohort ----
json::Value build_social_cohort_report(const json::Value& request);

}  // namespace zorvela::ethology
