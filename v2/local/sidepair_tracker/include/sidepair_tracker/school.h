#pragma once
// School mode: one CSV row per accepted detector box, with a five-number
// appearance signature and the provenance columns, in the detections sidecar.
#include <array>
#include <optional>
#include <string>

#include "base/json.h"
#include "sidepair_tracker/run_state.h"

namespace zorvela::sidepair_tracker {

// grey mean, grey std, red mean, green mean, blue mean (three decimals);
// nullopt stands for the five empty fields.
using AppearanceSignature = std::optional<std::array<double, 5>>;

AppearanceSignature detection_appearance_signature(const RunState& state, const cv::Mat* frame_image, double x,
                                                   double y, double w, double h);

// Appends one row; does nothing while the sidecar is not set; logs write errors.
void append_school_detection(const RunState& state, long long frame_number, long long x, long long y, long long w,
                             long long h, double score, const AppearanceSignature& signature);

// The same row from its eleven leading fields as given (the frame number, the
// box, the score and the five signature values), written to `file` when set.
void append_school_row(const RunState& state, std::vector<json::Value> fields);
void append_school_row(const DetectionSetUp& setup, const std::optional<std::string>& file, const sidepair::Logger& log,
                       std::vector<json::Value> fields);

// One CSV row in Python's csv form (QUOTE_MINIMAL, "\r\n"): None empty,
// bools True/False, floats by repr.
std::string csv_row(const std::vector<json::Value>& fields);

// Creates tracks/<project>/<video>.detections.csv with its header (emptying an
// old one), sets school_detections_file and prints the "[INIT]" line.
std::string create_school_detections_file(RunState& state, const std::string& project_ident,
                                          const std::string& video_ident);

}  // namespace zorvela::sidepair_tracker
