#pragma once
// What runs around the tracker: review overlays, the closing quality passes
// over the identities' rows, texture-flow evidence and identity colour profiles.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "base/json.h"
#include "dedor_view_runtime/joint_tracker.h"

namespace zorvela::dedor_view_runtime {

// Per identity id, the last drawn centres of one view, oldest first.
using Trails = std::map<std::string, std::vector<cv::Point>>;

// A copy of the frame with every row measured in this view drawn on it:
// trail, box, centre dot and label in the identity's colour.
cv::Mat draw_overlay(const cv::Mat& frame, const std::vector<Row>& rows, const std::string& view, Trails& trails);
// The same drawing on the frame itself.
void draw_overlay_onto(cv::Mat& frame, const std::vector<Row>& rows, const std::string& view, Trails& trails);

// Marks one-frame jumps of a view's centre, and world jumps that come with a
// change of camera support; changes no coordinate.
json::Value mark_implausible_measurement_transitions(std::vector<IdentityState>& identities, FrameSize side_size,
                                                     FrameSize top_size, double maximum_normalized_step = 0.04);

// Projection merges told apart from 3-D collapses over every identity pair.
json::Value summarize_volumetric_identity_qc(const std::vector<IdentityState>& identities, FrameSize side_size,
                                             FrameSize top_size);

// The current frame's grey image at the processing scale, and per identity the
// last observed centre moved by the median texture flow since the previous image.
std::pair<cv::Mat, std::map<std::string, ImagePoint>> optical_flow_identity_predictions(
    const std::optional<cv::Mat>& previous_gray, const cv::Mat& current_frame,
    const std::vector<IdentityState>& identities, const std::string& view, double scale);

// Identity colour profiles from a render scenario's fish tints: a list with one
// profile per fish, or null when colour cannot tell the identities apart.
json::Value load_colour_identity_profiles(const std::optional<std::string>& scenario_path,
                                          std::int64_t expected_animals);
// The same from a scenario document already read.
json::Value colour_identity_profiles(const json::Value& doc, std::int64_t expected_animals);

}  // namespace zorvela::dedor_view_runtime
