#pragma once
// The tracker's task as its start-up reads and checks it: the command line,
// the task file and the detector set-up values derived from them. Read in-process
// by read_task(), so the refusals can be checked without starting a process.
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

struct TrackerTask {
  std::string task_file;
  json::Value datatask;
  json::Value video_ident, project_ident;
  std::string tracking_subject_mode = "single_animal";
  long long expected_animal_count = 1;
  bool school_tracking_enabled = false;
  bool detector_candidate_overlay = false;
  std::string video_source, kerasmodel1, kerasmodel2;
  std::string mode_work;
  // The start frame as typed ("local") or "0" ("server"); unset for other mode words.
  std::optional<std::string> cnt_start_frame_str;
  bool enable_gui_window = false;
};

// A refusal: its lines have been written; the run ends with this status.
struct TaskRefusal {
  int status;
};

// From the argument line to the final check of the two required values,
// writing the start-up's lines to standard output (the start frame of "local"
// is read from standard input). The zone and tracking arena go into the set-up.
// Throws TaskRefusal when the task is refused.
TrackerTask read_task(const std::vector<std::string>& argv, DetectionSetUp& state);

}  // namespace zorvela::sidepair_tracker
