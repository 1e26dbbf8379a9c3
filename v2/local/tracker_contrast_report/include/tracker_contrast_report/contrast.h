#pragma once
// Paired comparison of the tracks an older and a newer tracker made of the
// same recordings: per-track measurements, paired statistics, group and motif
// comparisons, the CSV tables and the Markdown report of one comparison run.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace zorvela::tracker_contrast {

using json::Value;

inline constexpr const char* REPORT_VERSION = "zorvela-tracker-cohort-comparison-v1";
inline constexpr std::array<const char*, 5> STATES = {"pause", "exploratory_swim", "cruise", "burst_swim",
                                                      "reorientation"};
inline constexpr std::uint64_t kDefaultSeed = 20260715;

// ---- track rows and trajectories ----

// Any stored value as a finite real: numbers, booleans (1.0 / 0.0) and
// numeric text (float() rules); null for everything else and for NaN or
// infinite results.
std::optional<double> finite(const Value& value);
// NumPy's linear percentile (q on 0..100); nullopt for no values.
std::optional<double> percentile(std::span<const double> values, double q);
bool row_is_detected(const Value& row);
// The (x, y) of a row in mode "legacy", "raw" or "analysis"; the analysis
// pair falls back to x/y as a whole, never mixed. std::invalid_argument
// "Unsupported coordinate mode: <mode>" for another mode.
std::optional<std::pair<double, double>> coordinate_for(const Value& row, std::string_view mode);
// ISO-8601 UTC with microseconds (left out when 0) and "+00:00".
std::string utc_now(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

Value trajectory_metrics(std::span<const Value> rows, std::string_view mode,
                         std::optional<std::int64_t> expected_frames = std::nullopt);
Value new_track_integrity_metrics(std::span<const Value> rows);

struct BehaviorMetrics {
  Value record;    // the compact behaviour figures
  Value sequence;  // the engine's sequence report
  Value qc;        // the engine's QC dashboard
};
BehaviorMetrics native_behavior_metrics(const std::string& track_path);
// The compact record from the engine's three answers (the rates are null
// when the analysis has no positive duration).
Value behavior_record(const Value& analysis, const Value& sequence, const Value& qc);

// ---- statistics ----

Value paired_statistics(const Value& old_values, const Value& new_values, std::uint64_t seed = kDefaultSeed);
// Benjamini-Hochberg q of every row's wilcoxonP (absent or null: 1.0), set in place as fdrQ.
void fdr_adjust(Value& rows);

Value group_aggregate(const Value& per_video, const std::vector<std::string>& metric_names);
Value group_rank_stability(const Value& group_rows, const std::vector<std::string>& metric_names);
Value group_integrity_summary(const Value& per_video);

Value motif_rows(const Value& report, const std::string& tracker);
Value compare_motif_rates(const Value& old_rows, const Value& new_rows);

// ---- text forms and writers ----

// str() of a stored value: text as is, integers in decimal, reals as repr,
// None, True/False, containers in literal notation.
std::string text_form(const Value& value);
// The CSV bytes of rows: sorted union of keys, CR LF, minimal quoting.
std::string csv_text(const Value& rows);
// Creates the parent folder; the file goes through a temporary sibling.
void write_csv(const std::filesystem::path& path, const Value& rows);

// Number formats of the texts; null shows "n/a".
std::string signed_fixed(const Value& value, int decimals);
std::string fixed(const Value& value, int decimals);
std::string four_significant(const Value& value);

std::string render_markdown(const Value& report);
// The six interpretation sentences of a run.
Value interpretation(const Value& metric_comparisons, const Value& group_comparisons);

// ---- the comparison run ----

// Rows of one track file, in file order.
using RowLoader = std::function<std::vector<Value>(const std::string& track_path)>;
RowLoader default_row_loader();

// The command line: progress and the summary line on standard output, a
// failure's text on standard error; returns the exit status.
int main(const std::vector<std::string>& args, const std::string& prog, const RowLoader& load_rows);

}  // namespace zorvela::tracker_contrast
