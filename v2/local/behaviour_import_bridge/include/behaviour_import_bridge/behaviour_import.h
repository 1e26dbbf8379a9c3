#pragma once
// Outside behaviour results summarised into the analysis manifest: a
// classifier's labels (SimBA, MARS, Bonsai) and a discovery tool's patterns
// (Keypoint-MoSeq), with a runtime record of the two import slots.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "common/csv.h"

namespace zorvela::behaviour_import_bridge {

extern const std::set<std::string> SUPPORTED_BEHAVIOR_CLASSIFICATION_TOOLS;
extern const std::set<std::string> SUPPORTED_BEHAVIOR_DISCOVERY_TOOLS;
inline constexpr const char* BEHAVIOR_IMPORT_RUNTIME_VERSION = "zorvela-external-behavior-import-runtime-v1";
extern const std::vector<std::string> FRAME_COLUMN_CANDIDATES;
extern const std::vector<std::string> LABEL_COLUMN_CANDIDATES;
extern const std::vector<std::string> PATTERN_ID_COLUMN_CANDIDATES;
extern const std::vector<std::string> PATTERN_LABEL_COLUMN_CANDIDATES;
extern const std::vector<std::string> COUNT_COLUMN_CANDIDATES;
extern const std::vector<std::string> SCORE_COLUMN_CANDIDATES;

std::optional<std::string> get_selected_behavior_classification_tool(const json::Value& task_data);
std::optional<std::string> get_selected_behavior_discovery_tool(const json::Value& task_data);
// slot is "behavior_classification" or "behavior_discovery": the discovery
// slot looks for its own file before the classification file.
std::filesystem::path _resolve_import_path(const std::filesystem::path& video_path, const std::string& tool_id,
                                           const json::Value& settings,
                                           const std::string& slot = "behavior_classification");

// Rounded half to even; nullopt for unreadable text and for NaN and the
// infinities; std::runtime_error beyond 64 bits.
std::optional<std::int64_t> _coerce_int(const json::Value& value);
std::string _normalize_behavior_label_from_column(const std::string& field);
bool _is_wide_behavior_metadata_column(const std::string& field);
bool _is_binaryish(const std::vector<double>& values);
bool _is_probabilityish(const std::vector<double>& values);

// A CSV table held whole: header and records.
struct Table {
  std::vector<std::string> fieldnames;
  std::vector<csv::Row> rows;
  // The cell under a header name (its last column of that name), or nullopt.
  std::optional<std::string_view> cell(const csv::Row& row, const std::string& field) const;
};
json::Value _parse_wide_behavior_classification_csv(const Table& table, const std::optional<std::string>& frame_key,
                                                    const std::string& tool_id);  // null when nothing is usable
// rows: objects with "label", "count", "score".
json::Value _summarize_label_rows(const json::Value& rows, const std::string& tool_id,
                                  const std::string& import_format);
json::Value _parse_behavior_classification_import(const std::filesystem::path& path, const std::string& tool_id);
// rows: objects with "pattern_id", "pattern_label", "count".
json::Value _summarize_pattern_rows(const json::Value& rows, const std::string& tool_id,
                                    const std::string& import_format);
json::Value _parse_behavior_discovery_import(const std::filesystem::path& path, const std::string& tool_id);

struct BehaviourImportArgs {
  json::Value task_data;
  std::filesystem::path status_file;
  std::filesystem::path control_file;  // accepted, never read
  std::filesystem::path v2_root;       // accepted, never used
  std::optional<std::filesystem::path> analysis_manifest_path;
  bool fail_on_error = false;
};
// The manifest updates, in their key order.
json::Value run_external_behavior_imports(const BehaviourImportArgs& args);

}  // namespace zorvela::behaviour_import_bridge
