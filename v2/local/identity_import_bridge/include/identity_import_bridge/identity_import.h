#pragma once
// Identity results of outside trackers (idtracker.ai, TRex, DREEM) become the
// video's multi-identity track: tool choice, result location, the readers
// (long CSV, JSON rows, NumPy trajectories, TRex per-fish archives), the
// primary identity, and the import run that writes and records it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "common/ndarray.h"
#include "common/npy_file.h"

namespace zorvela::identity_import_bridge {

extern const std::set<std::string> SUPPORTED_IDENTITY_IMPORT_TOOLS;
extern const std::vector<std::string> FRAME_COLUMN_CANDIDATES;
extern const std::vector<std::string> IDENTITY_COLUMN_CANDIDATES;
extern const std::vector<std::string> X_COLUMN_CANDIDATES;
extern const std::vector<std::string> Y_COLUMN_CANDIDATES;
extern const std::vector<std::string> SCORE_COLUMN_CANDIDATES;
inline constexpr double FALLBACK_FPS = 30.0;

struct IdentityRow {
  std::int64_t frame_num = 0;
  std::string identity_id;
  double x = 0.0;
  double y = 0.0;
  std::optional<double> score;
};

struct IdentityParse {
  std::vector<IdentityRow> rows;
  json::Value metadata;  // "import_format" first
};

// Selection and location.
std::optional<std::string> get_selected_identity_import_tool(const json::Value& task_data);
std::vector<std::filesystem::path> _candidate_import_paths(const std::filesystem::path& video_path,
                                                           const std::string& tool_id, const json::Value& settings);
std::filesystem::path _resolve_import_path(const std::filesystem::path& video_path, const std::string& tool_id,
                                           const json::Value& settings);

// Value rules.
// A usable positive frame number rounded half to even, else fallback_index + 1;
// std::invalid_argument for NaN, +inf and numbers beyond 64 bits.
std::int64_t _coerce_frame_number(const json::Value& value, std::int64_t fallback_index);
// NumPy scalars of every element type as plain numbers.
std::optional<double> _coerce_numpy_float(const ndarray::Data& value);
std::string _identity_id_from_trex_path(const std::filesystem::path& path);
double _probe_video_fps(const std::filesystem::path& video_path);

// Readers: nullopt when the file is not of the reader's kind or yields no row.
std::optional<IdentityParse> _parse_identity_csv(const std::filesystem::path& path);
std::optional<IdentityParse> _parse_identity_json(const std::filesystem::path& path);
ndarray::Data _load_identity_numpy_payload(const std::filesystem::path& path);
const ndarray::Data* _read_npz_array(const npy_file::Loaded& payload, const std::vector<std::string>& candidates);
// (frames, identities, 2 or 3) doubles, or nullopt.
std::optional<ndarray::Array> _normalize_identity_numpy_array(const ndarray::Data& value);
std::optional<IdentityParse> _parse_identity_numpy(const std::filesystem::path& path);
std::optional<IdentityParse> _parse_trex_npz_file(const std::filesystem::path& path);
std::optional<IdentityParse> _parse_trex_directory(const std::filesystem::path& path);
// The first reader that accepts the path; std::runtime_error when none does.
IdentityParse _parse_identity_rows(const std::filesystem::path& path);

// Rows per identity, in order of first appearance.
using IdentityCounts = std::vector<std::pair<std::string, std::int64_t>>;
struct PrimaryIdentity {
  std::string identity_id;
  std::vector<IdentityRow> rows;
  IdentityCounts counts;
};
PrimaryIdentity _select_primary_identity(const std::vector<IdentityRow>& rows);
json::Value _build_identity_track_rows(const std::vector<IdentityRow>& rows, const std::string& tool_id,
                                       const std::string& import_format, double fps, const std::string& identity_id,
                                       const IdentityCounts& identity_counts);
struct Artifact {
  json::Value document;
  json::Value summary;
};
Artifact _build_multi_identity_artifact(const std::string& project_ident, const std::string& video_ident,
                                        const std::string& tool_id, const std::string& import_format, double fps,
                                        const std::string& selected_identity_id,
                                        const std::vector<IdentityRow>& imported_rows,
                                        const IdentityCounts& identity_counts);

// The document's JSON text (indent 2, non-ASCII as is), written row by row
// rather than built whole, with the given creation time; returns the summary.
json::Value write_multi_identity_track(std::ostream& out, const std::string& project_ident,
                                       const std::string& video_ident, const std::string& tool_id,
                                       const std::string& import_format, double fps,
                                       const std::string& selected_identity_id,
                                       const std::vector<IdentityRow>& imported_rows,
                                       const IdentityCounts& identity_counts, const std::string& created_at);

struct IdentityImportArgs {
  json::Value task_data;
  std::filesystem::path status_file;
  std::filesystem::path control_file;  // accepted, never read
  std::filesystem::path v2_root;
  std::optional<std::filesystem::path> analysis_manifest_path;
};
// The tool id of the import.
std::string run_external_identity_import(const IdentityImportArgs& args);

}  // namespace zorvela::identity_import_bridge
