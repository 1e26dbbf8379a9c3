#pragma once
// Body state of track rows: heading, speed, turn and a head/tail-tip axis,
// from an anatomical centre line the row carries or else a motion-axis proxy.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "posture_annotate/track_rows.h"

namespace zorvela::posture_annotate {

inline constexpr const char* NATIVE_BODY_STATE_VERSION = "zorvela-posture-annotate-v1";
inline constexpr const char* RESULT_SCHEMA = "zorvela-posture-annotate-result-v1";
inline constexpr const char* ENRICHMENT_SOURCE = "native_zorvela_tracker_postprocess";

struct Point {
  double x = 0.0, y = 0.0;
};

struct BodyAxisEstimate {
  std::optional<Point> head;
  std::optional<Point> tail;
  long long tail_point_count = 0;
  std::string source = "missing";
};

bool row_has_anatomical_tail_series(const Row& row);
BodyAxisEstimate head_tail_from_tail_series(const Row& row, std::optional<double> heading_deg);

struct Enriched {
  std::vector<Row> rows;
  json::Value summary;
};

// Enriched copies in frame order and the summary; the input is left as it is.
Enriched enrich_track_rows(const std::vector<Row>& rows, double fps_fallback = 30.0);

// The same a row at a time, the rows handed over already in frame order
// (`index` their place in it): a long track's rows need not be held at once.
class Enricher {
 public:
  explicit Enricher(double fps_fallback = 30.0);
  Row step(Row row, std::size_t index);
  json::Value summary() const;

 private:
  bool have_prev_ = false;
  double prev_x_ = 0.0, prev_y_ = 0.0, prev_time_ = 0.0;
  std::optional<double> prev_heading_;
  long long total_ = 0, usable_positions_ = 0, with_heading_ = 0, with_speed_ = 0, with_pose_ = 0, with_trail_ = 0,
            with_proxy_ = 0;
  double fps_;
};

struct EnrichFileOptions {
  std::optional<std::string> output_path;
  std::optional<std::string> manifest_path;
  double fps_fallback = 30.0;
};

// Enriches a track file and writes it back in its own form (or to
// output_path), then merges the summary into the analysis manifest. A file
// that would lose rows, or a manifest that is no readable JSON object, is
// refused before anything is written.
json::Value enrich_track_file(const std::string& track_path, const EnrichFileOptions& options = {});

// The command line; returns the exit status.
int main(const std::vector<std::string>& args, const std::string& prog);

}  // namespace zorvela::posture_annotate
