#pragma once
// The two-view run: a synchronised side/top pair of one tank in, one 3-D track
// document out; and its command line.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "dedor_view_runtime/records.h"

namespace zorvela::dedor_view_runtime {

inline constexpr const char* RUNTIME_ID = "zorvela-shoal-view-3d-v2";
inline constexpr const char* ARTIFACT_SCHEMA = "zorvela-multiview-school-track-3d-v2";

struct RunOptions {
  std::string side_video, top_video, output_json;
  std::optional<std::string> side_overlay, top_overlay;
  std::int64_t expected_animals = 2;
  bool mirrored_x = false;
  std::int64_t background_samples = 61;
  double processing_scale = 0.5;
  std::optional<std::string> unity_scenario_json;
  bool blind_identity_colours = false;
  bool use_optical_flow_identity = false;
  std::optional<std::string> center_model;
  double center_confidence = 0.2;
};

class JointTwoViewIdentityTracker;

// The view learned proposals may complete on a frame pair: the one that is
// short of expected_animals while the other is not ("top" is then authoritative
// for a short side view, and the reverse); none otherwise.
std::optional<std::string> view_needing_proposals(std::int64_t side_count, std::int64_t top_count,
                                                  std::int64_t expected_animals);
// The proposals of the short view that agree in x with a detection of the
// other view and lie near an identity's predicted position in their own view.
std::vector<ViewDetection> accepted_proposals(const std::vector<ViewDetection>& proposals,
                                              const JointTwoViewIdentityTracker& tracker, std::int64_t frame,
                                              const std::string& view, const std::vector<ViewDetection>& other_view);

// Tracks the pair, writes the document to output_json and returns it.
json::Value run_multiview_school_tracking(const RunOptions& options);

// The document's text as written to its file (no final newline).
std::string document_text(const json::Value& document);

// The command line: parses, runs, prints the document without its tracks.
int main(const std::vector<std::string>& args, const std::string& prog = "dedor_view_runtime");

}  // namespace zorvela::dedor_view_runtime
