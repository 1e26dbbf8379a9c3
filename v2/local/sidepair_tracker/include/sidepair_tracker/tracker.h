#pragma once
// The recorded-video single-fish tracker, from the command line to the
// published track: task checks, detector and classifier set-up, the frame loop
// with its detector pass and fall-backs, the track rows, preview frames and
// the end of run. Returns the process exit status.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "detection_core/profiles.h"

namespace zorvela::sidepair_tracker {

struct TrackerOptions {
  // The folder that holds the tracker (model folders "fishmodels" and
  // "detectors" beneath it); the runtime's local folder by default.
  std::optional<std::string> fish_dir;
  // Expected model digests; the shipped ones by default.
  std::optional<detection_core::ModelIntegrityTable> integrity;
};

// argv: program name, task-file path, mode word.
int run_tracker(const std::vector<std::string>& argv, const TrackerOptions& options = {});

}  // namespace zorvela::sidepair_tracker
