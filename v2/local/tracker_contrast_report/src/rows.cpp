#include "common/pyrepr.h"
#include "posture_annotate/track_rows.h"
#include "tracker_contrast_report/contrast.h"

namespace zorvela::tracker_contrast {

// The body-state module's reader: JSON track documents and legacy literal
// records alike, unreadable records skipped.
RowLoader default_row_loader() {
  return [](const std::string& path) {
    posture_annotate::TrackRows read = posture_annotate::load_track_rows(path);
    std::vector<Value> rows;
    rows.reserve(read.rows.size());
    for (const auto& row : read.rows) rows.push_back(pyrepr::to_json(row));
    return rows;
  };
}

}  // namespace zorvela::tracker_contrast
