#pragma once
// Identity audit of a multi-identity track document: tracklets, stitch
// candidates, close crossings, review targets, reliability, the publication
// gate, the suggested correction ledger and applying approved corrections.
// Every result is a new value; the document passed in is never changed.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace zorvela::identity_audit {

using json::Value;

inline constexpr const char* IDENTITY_QC_VERSION = "zorvela-identity-audit-v1";
inline constexpr const char* IDENTITY_CORRECTION_LEDGER_VERSION = "zorvela-native-identity-correction-ledger-v1";
inline constexpr const char* IDENTITY_CORRECTION_APPLICATION_VERSION =
    "zorvela-native-identity-correction-application-v1";

struct AnalyzeOptions {
  std::optional<std::int64_t> expected_animal_count;  // absent: the document's trackingConfig
  std::optional<double> occlusion_distance_px;        // absent: the document's, else 24.0
  std::int64_t max_tracklet_gap_frames = 1;
  std::int64_t max_stitch_gap_frames = 90;
  double max_stitch_distance_px = 120.0;
  std::int64_t review_window_frames = 20;
};

// The identity QC report "zorvela-identity-audit-v1" (16 members).
Value analyze_identity_artifact(const Value& artifact, const AnalyzeOptions& options = {});

// Whether the analysis reads a row member of that name: a reader of a long
// track may leave every other member unread, with the same report.
bool analysis_reads_row_member(std::string_view key);

// The same for a track file; writes the report to output_path when given.
Value analyze_identity_track_file(const std::string& track_path, const std::optional<std::string>& output_path = {},
                                  std::optional<std::int64_t> expected_animal_count = {},
                                  std::optional<double> occlusion_distance_px = {});

// The suggested correction ledger of a QC report already computed. The
// ledger's minStitchConfidence is the threshold as the caller gave it
// (`as_given`, a Python caller's int stays an int), else the number.
Value build_suggested_correction_ledger(const Value& artifact, const Value& qc, double min_stitch_confidence = 0.72,
                                        const std::optional<Value>& as_given = std::nullopt);
// Runs the QC analysis with its defaults, then builds the ledger.
Value build_identity_correction_ledger(const Value& artifact, double min_stitch_confidence = 0.72,
                                       const std::optional<Value>& as_given = std::nullopt);
Value build_identity_correction_ledger_file(const std::string& track_path, const std::string& output_path,
                                            double min_stitch_confidence = 0.72,
                                            const std::optional<Value>& as_given = std::nullopt);

// (corrected document, application report). Operations are resolved against
// the tracklets as the ledger saw them, before any move.
std::pair<Value, Value> apply_identity_correction_ledger(const Value& artifact, const Value& ledger,
                                                         bool approved_only = true);
// Writes the corrected track through a temporary sibling (never over the
// input track) and, when given, the report; returns the report.
Value apply_identity_correction_ledger_file(const std::string& track_path, const std::string& ledger_path,
                                            const std::string& output_track_path,
                                            const std::optional<std::string>& output_report_path = {},
                                            bool approved_only = true);

// A file that could not be read or written, with the system's errno when
// one is behind it (0 otherwise) and, for a read, the file it names.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  FileError(const std::string& message, int code, std::string path = {})
      : std::runtime_error(message), code_(code), path_(std::move(path)) {}
  int code() const noexcept { return code_; }
  const std::string& path() const noexcept { return path_; }

 private:
  int code_ = 0;
  std::string path_;
};

// The one reader of tracks and ledgers: UTF-8 JSON with NaN/Infinity tokens,
// a JSON object at the top; a byte-order mark is refused. `what` names the
// file in errors ("track", "ledger"). Unreadable: FileError; malformed:
// std::invalid_argument.
Value read_document(const std::string& path, const std::string& what);
// The text every audit file is written in: indent 2, non-ASCII as is,
// NaN/Infinity tokens, no final newline.
std::string document_text(const Value& value);

}  // namespace zorvela::identity_audit
